// The probability combination against mpmath at 50 digits, over a table that
// reaches below the smallest double (products far under 1e-308), the clamps
// at 0 and 1, and the fixed values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "classify/framework/combine_probabilities.h"
#include "support/neural_net_support.h"

namespace halvorn {
namespace {

struct CombineRow {
  long double A, B, C, D;
};

// Written with 25 significant digits because the oracle reads its arguments as text from standard
// input; too few would hand it a slightly different number than the one under test.
std::string ValueText(long double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.25Lg", value);
  return buffer;
}

TEST(CombineProbabilities, FixedValues) {
  EXPECT_EQ(CombineProbabilities(0, 0, 0, 0), 0.5L);
  EXPECT_NEAR(static_cast<double>(CombineTwoProbabilities(0.9L, 0.1L)), 0.756, 1e-15);
  EXPECT_EQ(CombineTwoProbabilities(0.5L, 0.5L), 0.5L);
  // Only the absence of NaN is pinned for these inputs, not the value that comes back.
  EXPECT_FALSE(std::isnan(CombineProbabilities(NAN, NAN, 0.5L, 0.5L)));
  EXPECT_FALSE(std::isnan(CombineProbabilities(INFINITY, 1, INFINITY, 1)));
}

TEST(CombineProbabilities, AgreesWithMpmath) {
  const std::vector<CombineRow> rows = {
      {0.9L, 0.5L, 0.1L, 0.5L},
      {0.5L, 0.5L, 0.5L, 0.5L},
      {0, 0, 0, 0},
      {1, 1, 1, 1},
      {1, 1, 0, 0},
      {0, 0, 1, 1},
      {1e-300L, 1e-300L, 1e-301L, 1e-302L},  // products near 1e-600
      {1e-320L, 1e-310L, 1e-200L, 1e-200L},
      {5e-324L, 5e-324L, 5e-324L, 1e-10L},
      {0.3L, 0.7L, 0.2L, 0.3L},
      {0.01L, 0.99L, 0.02L, 0.01L},
      {0.999999L, 0.5L, 0.000001L, 0.5L},
      {2.0L, 0.5L, -1.0L, 0.5L},
      {0.25L, 0.75L, 0.75L, 0.25L},
      {1e-5L, 0.9L, 3e-5L, 0.1L},
  };
  std::string input;
  for (const CombineRow& row : rows)
    input += ValueText(row.A) + " " + ValueText(row.B) + " " + ValueText(row.C) + " " +
             ValueText(row.D) + "\n";
  // One line in gives one line out, in row order, which is what lets the results be matched by
  // index below. The snippet relies on RunNetOracle to supply sys and o.
  const auto result = test::RunNetOracle(
      "import mpmath\n"
      "for line in sys.stdin:\n"
      "    print(mpmath.nstr(o.combine(*map(mpmath.mpf, line.split())), 30))\n",
      input);
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  const std::vector<std::string> expected = test::OutputLines(result.Output);
  ASSERT_EQ(expected.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CombineRow& row = rows[i];
    SCOPED_TRACE(ValueText(row.A) + " " + ValueText(row.B) + " " + ValueText(row.C) + " " +
                 ValueText(row.D));
    const long double got = CombineProbabilities(row.A, row.B, row.C, row.D);
    // strtold keeps digits and exponent range that a double could lose.
    const long double want = std::strtold(expected[i].c_str(), nullptr);
    // The tolerance is relative: for an expected 1e-300 it is 1e-315, where a fixed 1e-15 would
    // accept even 0. An expected 0 must be met exactly, and a NaN result fails because its
    // comparison is false.
    EXPECT_LE(std::fabs(got - want), 1e-15L * std::fabs(want))
        << ValueText(got) << " vs " << expected[i];
  }
}

}  // namespace
}  // namespace halvorn
