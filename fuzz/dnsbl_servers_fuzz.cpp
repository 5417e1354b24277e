// Reads the block-list table ("DNSDatabase" sections) and the block-list
// test's own section out of arbitrary settings text. It must never crash, and
// whatever loads must save, load again and save to the same bytes (a row
// without a test number draws one at the first load; the saved form keeps
// it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "classify/network_tests/black_hole_test.h"
#include "foundation/files/quor_ini_file.h"
#include "lists/dnsbl/dnsbl_servers.h"

namespace {

std::string TableRoundTrip(std::string_view text) {
  halvorn::TQuorIniFile in("");
  in.LoadFromStream(text);
  halvorn::TDNSRBLServerRecArray table;
  halvorn::LoadDnsrblServersFromIni(in, table);
  halvorn::TQuorIniFile out("");
  halvorn::SaveDnsrblServersToIni(out, table);
  return out.SaveToStream();
}

std::string TestRoundTrip(std::string_view text) {
  halvorn::TQuorIniFile in("");
  in.LoadFromStream(text);
  halvorn::TBlackHoleTest test;
  test.SetName("Lists");
  test.LoadFromIni(in);
  halvorn::TQuorIniFile out("");
  test.SaveToIni(out);
  return out.SaveToStream();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string table = TableRoundTrip(input);
  if (TableRoundTrip(table) != table) std::abort();
  const std::string test = TestRoundTrip(input);
  if (TestRoundTrip(test) != test) std::abort();
  return 0;
}
