// Arbitrary bytes as the stored pieces of a split message: the input cut at
// each "\n--piece--\n" into up to eight piece files of one id, the first
// piece's total the number of pieces. The join never crashes, never gives
// more bytes than its pieces hold, and the pieces are gone after the
// deletion.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "foundation/files/atomic_file.h"
#include "fuzz_support.h"
#include "message/store/partial_messages.h"

namespace {

const std::string& PiecesFolder() {
  return halvorn_fuzz::ScratchFolder("partials-fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kCut = "\n--piece--\n";
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; pieces.size() < 8;) {
    const std::size_t cut = input.find(kCut, at);
    pieces.push_back(input.substr(at, cut == std::string_view::npos ? cut : cut - at));
    if (cut == std::string_view::npos) break;
    at = cut + kCut.size();
  }
  const std::string id = "fuzz/1";
  const auto total = static_cast<std::int64_t>(pieces.size());
  std::size_t stored = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string path =
        PiecesFolder() + "/" + PartialMessageFileName(id, static_cast<std::int64_t>(i + 1), total);
    if (!WriteFileAtomically(path, std::string(pieces[i])).empty()) std::abort();
    stored += pieces[i].size();
  }
  TStringList lines;
  if (ReassemblePartialMessage(PiecesFolder(), id, lines)) {
    std::size_t joined = 0;
    for (int i = 0; i < lines.Count(); ++i) joined += lines[i].size();
    if (joined > stored) std::abort();
  } else if (lines.Count() != 0) {
    std::abort();
  }
  if (!DeletePartialMessage(PiecesFolder(), id)) std::abort();
  if (!std::filesystem::is_empty(PiecesFolder())) std::abort();
  return 0;
}
