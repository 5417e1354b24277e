// Arbitrary bytes as a sent-mail file (an mbox of Netscape or Thunderbird),
// read by the scan's sent-mail reader. The first byte says how many times
// the rest is repeated to make the file (so that the reader's 64 KiB reads
// end anywhere in it, lines across them included) and whether the list is
// a sorted one that takes each address once, as the scan's is, or a plain
// list. Property: the reader finds exactly what reading the whole text at
// once finds (a reference here): for each line (split at line feeds, the
// last one without), its first 64 KiB without a final CR, when it begins
// with "To: ", "CC: " or "BCC: " (any case), the addresses of that piece,
// in order; a sorted list takes each once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "addressbooks/eudora_netscape.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "fuzz_support.h"

namespace {
namespace sent_mail_fuzz {

using namespace halvorn;
using halvorn_fuzz::Check;

constexpr std::size_t kLineKept = 64 * 1024;

bool StartsWithNoCase(std::string_view line, std::string_view start) {
  return line.size() >= start.size() && SameText1252(std::string(line.substr(0, start.size())),
                                                     std::string(start));
}

void ReferenceReading(std::string_view text, TStringList& list) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    line = line.substr(0, std::min(line.size(), kLineKept));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (StartsWithNoCase(line, "To: ") || StartsWithNoCase(line, "CC: ") ||
        StartsWithNoCase(line, "BCC: ")) {
      TStringList found;
      ExtractAddressesOfText(std::string(line), found);
      for (int i = 0; i < found.Count(); ++i) list.Add(found[i]);
    }
    if (last) break;
    start = end + 1;
  }
}

TStringList MakeList(bool sorted) {
  TStringList list;
  if (sorted) {
    list.SetSorted(true);
    list.SetDuplicates(TDuplicates::dupIgnore);
  }
  return list;
}

}  // namespace sent_mail_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sent_mail_fuzz;
  if (size < 1) return 0;
  const bool sorted = (data[0] & 1) != 0;
  const int repeats = 1 + (data[0] >> 1) % 24;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text;
  for (int i = 0; i < repeats && (i == 0 || !rest.empty()); ++i) text += rest;

  const std::string path = halvorn_fuzz::ScratchFolder("sent-mail-fuzz") + "/Sent";
  halvorn_fuzz::WriteWholeFile(path, text);

  TStringList read = MakeList(sorted);
  bool stopped = true;
  std::string error;
  Check(ReadSentMailFile(path, read, &stopped, &error));
  Check(!stopped);

  TStringList expected = MakeList(sorted);
  ReferenceReading(text, expected);
  Check(read.Text() == expected.Text());
  return 0;
}
