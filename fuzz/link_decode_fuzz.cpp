// Any query of a "Decode" link through the link server, its first byte
// choosing whether the side record's id leads it and the key follows it.
// The record stores links of ours, a "Decode" link of its own and outside
// addresses. Property: every command that runs is one the record stored
// (compared as the server reads it, "Hint" removed), never "Decode" again
// and never an outside address.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "foundation/text/numbers.h"
#include "message/email_info.h"
#include "message/link_key.h"
#include "message/quor_url.h"
#include "processing/link/link_command_pages.h"
#include "processing/link/link_server.h"

namespace {

using namespace halvorn;

constexpr char kDecodeKey[] = "00112233445566778899aabbccddeeff";

struct TFixture {
  TCategorizeHttpServer Server;
  std::string IdHex;
  std::set<std::string> Allowed;  // the stored local links, as the server reads them
  std::vector<std::string> Ran;
};

TFixture& Fixture() {
  static TFixture* fixture = [] {
    char home[] = "/tmp/hv-fuzz-XXXXXX";
    if (::mkdtemp(home) == nullptr) std::abort();
    ::setenv("HALVORN_HOME", home, 1);
    SetLinkKeyForTesting(kDecodeKey);
    auto* made = new TFixture;
    BindLinkCommands(made->Server);
    for (const std::string& name : LinkCommandNames())
      if (name != "Decode")
        made->Server.BindCommand(name, [made](TCategorizeHttpServerSpawnedSocket&,
                                              const TQuorUrl& link, const TStringList&) {
          made->Ran.push_back(link.GetUrl());
        });
    TEmailInfo* record = nullptr;
    AcquireNewEmailInfo(record, {});
    record->SetValue(TEmailInfoKey::MailBox, "reader@example.com");
    std::string link, nested;
    const std::string targets[] = {
        LocalLink("GetUserId", {}),
        LocalLink("AddAddrToList", {{"Address", "a@b.example"}, {"List", "2"}}),
        "http://www.example.com/ListAddress?Address=x",
        "javascript:alert(1)",
    };
    for (const std::string& target : targets) {
      record->MakeDecodeLink(target, link);
      TQuorUrl url;
      url.SetUrl(target);
      if (url.IsValid() && url.IsLocalLinkHost()) {
        url.SetValue("Hint", "");
        made->Allowed.insert(url.GetUrl());
      }
    }
    record->MakeDecodeLink(link, nested);  // a Decode link stored as a target
    made->IdHex = IntToHexDigits(static_cast<std::uint32_t>(record->Id()), 8);
    if (!record->Save().empty()) std::abort();
    ReleaseEmailInfo(record);
    return made;
  }();
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TFixture& fixture = Fixture();
  if (size == 0) return 0;
  std::string query(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) query = fixture.IdHex + query;
  if (data[0] & 2) query += std::string("&") + kLinkKeyName + "=" + kDecodeKey;
  fixture.Ran.clear();
  TCategorizeHttpServerSpawnedSocket connection(&fixture.Server, nullptr);
  connection.HandleRequest("GET", "/Decode?" + query, {}, {});
  if (fixture.Ran.size() > 1) std::abort();
  for (const std::string& ran : fixture.Ran)
    if (fixture.Allowed.count(ran) == 0) std::abort();
  return 0;
}
