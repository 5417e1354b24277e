/*
 * Walks a text once, tallying its adjacent character pairs against a bigram table, and derives two
 * independent scores from that tally. One sets the average log count against the table's own log
 * mean, the other weighs the share of pairs the table has never seen. Both use -1 for "no
 * verdict", which the two yes/no functions turn into false.
 */
#include "classify/content/random_strings.h"

#include <cmath>

namespace halvorn {

namespace {

constexpr double kBigramDivisor = 9025.0;

int MapBigramChar(unsigned char c) {
  if (c == '\t' || c == '\n' || c == '\r') return 32;
  if (c < 32 || c > 126) return 127;
  return c;
}

// Unseen <= Scored <= Pairs holds throughout; both scores divide by Pairs, so unscored pairs
// dilute them.
struct TPairTally {
  std::int64_t Pairs = 0;
  std::int64_t Scored = 0;
  std::int64_t Unseen = 0;
  double LogSum = 0;
};

TPairTally TallyPairs(std::string_view text, const TBigramTable& table) {
  TPairTally tally;
  // Written as i + 1 < size because size() - 1 would wrap around on an empty text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(text[i + 1]);
    // Tested on the raw bytes, since mapping turns a CR into a blank and the two could no longer
    // be told apart.
    if (a == '\r' && b == '\r') continue;
    ++tally.Pairs;
    const int ma = MapBigramChar(a);
    const int mb = MapBigramChar(b);
    if (ma == 32 || ma == 127 || mb == 32 || mb == 127) continue;
    // Both codes are 33 to 126 here, so the index stays within 97 to 9118. For "ab" it is 65 * 96
    // + 66 = 6306.
    const std::uint16_t v = table[static_cast<std::size_t>((ma - 32) * 96 + (mb - 32))];
    ++tally.Scored;
    if (v == 0) ++tally.Unseen;
    // The added 1 lets an unseen pair contribute ln 1 = 0 instead of minus infinity.
    tally.LogSum += std::log(static_cast<double>(v) + 1.0);
  }
  return tally;
}

// The built-in table's constants, computed once (a function-local static is
// initialised by one thread while the others wait).
double BuiltInMean() {
  static const double mean = BigramTableMean(BigramCounts);
  return mean;
}
double BuiltInLogMean() {
  static const double logMean = BigramTableLogMean(BigramCounts);
  return logMean;
}

double MeanOf(const TBigramTable& table) {
  // Recognised by address, so a copy of the built-in table is summed afresh on each call.
  return &table == &BigramCounts ? BuiltInMean() : BigramTableMean(table);
}
double LogMeanOf(const TBigramTable& table) {
  return &table == &BigramCounts ? BuiltInLogMean() : BigramTableLogMean(table);
}

}  // namespace

double BigramTableMean(const TBigramTable& table) {
  double sum = 0;
  for (std::uint16_t v : table) sum += v;
  return sum / kBigramDivisor;
}

double BigramTableLogMean(const TBigramTable& table) {
  double sum = 0;
  for (std::uint16_t v : table) sum += std::log(static_cast<double>(v) + 1.0);
  return sum / kBigramDivisor;
}

double LogBigramScore(std::string_view text, const TBigramTable& table) {
  const TPairTally tally = TallyPairs(text, table);
  if (tally.Pairs == 0 || tally.Scored == 0) return -1;
  const double l = LogMeanOf(table);
  // A table of zeros has a log mean of 0, which must not become the divisor.
  if (!(l > 0)) return -1;
  return (tally.LogSum / static_cast<double>(tally.Pairs)) / l;
}

double UnseenBigramScore(std::string_view text, const TBigramTable& table) {
  const TPairTally tally = TallyPairs(text, table);
  if (tally.Pairs == 0) return -1;
  const double m = MeanOf(table);
  const double x =
      (static_cast<double>(tally.Unseen) / static_cast<double>(tally.Pairs)) * m * m + 1.0;
  // With a mean of 3, one unseen pair in four gives x = 3.25 and 10.56, hence 1; one in five gives
  // 2.8 and 7.84, hence 0.
  return x * x > 10.0 ? 1.0 : 0.0;
}

bool IsRandomLogScore(std::string_view text) {
  const double score = LogBigramScore(text, BigramCounts);
  return score != -1 && score < 1;
}

bool IsRandomUnseenScore(std::string_view text) {
  const double score = UnseenBigramScore(text, BigramCounts);
  return score != -1 && score > 0;
}

}  // namespace halvorn
