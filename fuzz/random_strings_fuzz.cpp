// Fuzzed bytes into both random-string scores, with the built-in table and
// with a table made from the input's own first bytes. Checks: each score is
// -1 or within its range (the log score at least 0, the unseen score 0 or 1),
// and the two tests built on them agree with the scores.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "classify/content/random_strings.h"

using namespace halvorn;

namespace {

void CheckScores(std::string_view text, const TBigramTable& table) {
  const double log = LogBigramScore(text, table);
  const double unseen = UnseenBigramScore(text, table);
  if (log != -1 && !(log >= 0)) __builtin_trap();
  if (unseen != -1 && unseen != 0 && unseen != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckScores(text, BigramCounts);
  const double log = LogBigramScore(text, BigramCounts);
  if (IsRandomLogScore(text) != (log != -1 && log < 1)) __builtin_trap();
  if (IsRandomUnseenScore(text) != (UnseenBigramScore(text, BigramCounts) > 0)) __builtin_trap();

  // A table of the input's own: its first bytes are the counts.
  TBigramTable table{};
  std::memcpy(table.data(), data, std::min(size, sizeof(table)));
  CheckScores(text.substr(std::min(size, sizeof(table))), table);
  return 0;
}
