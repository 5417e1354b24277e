// Arbitrary bytes as the address book of Eudora (NNdbase.txt) or of Netscape
// (pab.na2, a .nab of ~/.netscape), read from its file as the scan reads
// it. The first byte chooses the program (bit 0) and how many times the
// rest is repeated to make the file (the rest of the byte, so that the
// reader's 64 KiB reads end anywhere in it); an address is planted after
// it, as the program writes one (Eudora: in a note, after "otheremail:";
// Netscape: between zero bytes). Properties:
//  - the file is read whole, and gives what its text gives;
//  - the planted address is found;
//  - Eudora's addresses never keep "otheremail:"; Netscape's are each
//    written in the text as found.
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
namespace eudora_netscape_fuzz {

using namespace halvorn;
using halvorn_fuzz::Check;

bool Holds(const TStringList& list, const std::string& address) {
  for (int i = 0; i < list.Count(); ++i)
    if (SameText1252(list[i], address)) return true;
  return false;
}

}  // namespace eudora_netscape_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace eudora_netscape_fuzz;
  if (size < 1) return 0;
  const bool eudora = (data[0] & 1) != 0;
  const int repeats = 1 + (data[0] >> 1) % 24;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text;
  for (int i = 0; i < repeats && (i == 0 || !rest.empty()); ++i) text += rest;
  const std::string planted = "planted.one@book.example";
  text += eudora ? "\r\nnote x <otheremail:" + planted + ">\r\n"
                 : std::string("\0\0", 2) + planted + std::string("\0", 1);

  const std::string path = halvorn_fuzz::ScratchFolder("eudora-netscape-fuzz") + "/book.txt";
  halvorn_fuzz::WriteWholeFile(path, text);

  std::string bytes;
  Check(ReadAddressBookBytes(path, bytes));
  Check(bytes == text);

  TStringList found;
  std::string error;
  Check(ReadAddressBookFile(path, found, eudora, &error));
  Check(Holds(found, planted));
  std::string searched = text;
  for (char& c : searched)
    if (c == '\0' || c == ',') c = ' ';
  for (int i = 0; i < found.Count(); ++i) {
    Check(found[i].find('@') != std::string::npos);
    if (eudora)
      Check(found[i].find("otheremail:") == std::string::npos);
    else
      Check(searched.find(found[i]) != std::string::npos);
  }
  if (!eudora) {
    TStringList fromText;
    ExtractAddressesOfText(text, fromText);
    Check(fromText.Text() == found.Text());
  }
  return 0;
}
