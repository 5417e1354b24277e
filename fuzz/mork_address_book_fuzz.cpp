// Arbitrary bytes as a Thunderbird address book in Mork form (abook.mab), with
// one address planted in a cell after them. The first byte says how the
// planted address is written: which of its bytes are "$XX" escapes or
// backslash escapes, and where a backslash and a line end cut it (the
// continuations Mork writes for long values). The book is read from its
// file as the scan reads it. Properties:
//  - the planted address is found, however it was written;
//  - every address found is one the search text (MorkSearchText) holds as
//    written, and the file's reading gives what the text's does;
//  - the search text is never longer than the book.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "addressbooks/eudora_netscape.h"
#include "addressbooks/netscape_profiles.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "fuzz_support.h"

namespace {
namespace mork_address_book_fuzz {

using namespace halvorn;
using halvorn_fuzz::Check;

// The planted address: its local part and domain from the input's bytes
// (letters and digits only: a valid address whatever they are).
std::string PlantedAddress(std::string_view seed) {
  static const char* const kAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string local = "p";
  std::string domain = "h";
  for (std::size_t i = 0; i < seed.size() && i < 12; ++i) {
    const unsigned char c = static_cast<unsigned char>(seed[i]);
    (i % 2 == 0 ? local : domain) += kAlnum[c % 36];
  }
  return local + "@" + domain + ".example";
}

// The address as Mork may write it: bytes chosen by `how` as "$XX" or
// "\" escapes, and a continuation ("\" and a line end) at one place.
std::string MorkWritten(const std::string& address, std::uint8_t how) {
  std::string out;
  const std::size_t cut = how % (address.size() + 1);
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i == cut && (how & 0x40) != 0) out += (how & 0x80) != 0 ? "\\\r\n" : "\\\n";
    const unsigned char c = static_cast<unsigned char>(address[i]);
    if ((how + i) % 5 == 0) {
      static const char* const kHex = "0123456789ABCDEF";
      out += '$';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if ((how + i) % 7 == 0) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace mork_address_book_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mork_address_book_fuzz;
  if (size < 1) return 0;
  const std::uint8_t how = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string planted = PlantedAddress(rest.substr(rest.size() > 12 ? rest.size() - 12 : 0));
  // After whatever the book holds: a line end (one escaped by a trailing
  // backslash continues the line, as in any book), then a row of one cell.
  const std::string book =
      std::string(rest) + "\n <(^80=" + MorkWritten(planted, how) + ")(^81=Name)>\n";

  const std::string text = MorkSearchText(book);
  Check(text.size() <= book.size());
  TStringList fromText;
  ExtractAddressesOfText(text, fromText);
  bool found = false;
  for (int i = 0; i < fromText.Count(); ++i) {
    Check(text.find(fromText[i]) != std::string::npos);
    found = found || SameText1252(fromText[i], planted);
  }
  Check(found);

  // The file, read as the scan reads it, gives the same.
  const std::string path = halvorn_fuzz::ScratchFolder("mork-fuzz") + "/abook.mab";
  halvorn_fuzz::WriteWholeFile(path, book);
  TStringList fromFile;
  std::string error;
  Check(ReadMorkAddressBook(path, fromFile, error));
  Check(fromFile.Text() == fromText.Text());
  return 0;
}
