// The random-string scores of every sampled corpus subject (every 5th
// message by default, every one with HALVORN_FULL_CORPUS set) recomputed by
// Python from the committed table: M, L and both scores, within 1e-9.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "classify/content/random_strings.h"
#include "classify/simple/simple_tests_support.h"
#include "message/email_header.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// argv[1]: the table's source. Input: "M L" on the first line, then
// "<subject in hex>\t<log score>\t<unseen score>". Prints the disagreements
// and "checked N".
constexpr const char* kScoresOracle = R"PY(
import math, re, sys
source = open(sys.argv[1]).read()
table = [int(v) for v in re.findall(r'\d+', source[source.index('= {') + 3:source.index('};')])]
assert len(table) == 96 * 96
M = sum(table) / 9025
L = sum(math.log(v + 1) for v in table) / 9025
lines = sys.stdin.read().splitlines()
ours_m, ours_l = map(float, lines[0].split())
if abs(ours_m - M) > 1e-9 or abs(ours_l - L) > 1e-9:
    print('M, L', ours_m, ours_l, 'want', M, L)
def mapped(c):
    if c in (9, 10, 13):
        return 32
    return 127 if c < 32 or c > 126 else c
def scores(text):
    pairs = scored = unseen = 0
    total = 0.0
    for a, b in zip(text, text[1:]):
        if a == 13 and b == 13:
            continue
        pairs += 1
        a, b = mapped(a), mapped(b)
        if 32 in (a, b) or 127 in (a, b):
            continue
        v = table[(a - 32) * 96 + (b - 32)]
        scored += 1
        total += math.log(v + 1)
        unseen += v == 0
    if pairs == 0:
        return -1.0, -1.0
    log = (total / pairs) / L if scored else -1.0
    x = unseen / pairs * M * M + 1
    return log, 1.0 if x * x > 10 else 0.0
for row in lines[1:]:
    hex_text, log, unseen = row.split('\t')
    want = scores(bytes.fromhex(hex_text))
    if abs(want[0] - float(log)) > 1e-9 or want[1] != float(unseen):
        print(repr(bytes.fromhex(hex_text)), log, unseen, 'want', want)
print('checked', len(lines) - 1)
)PY";

TEST(RandomStringsCorpus, SubjectScoresAgreeWithPython) {
  const std::vector<std::string> files = test::CorpusSample(5);
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  char constants[64];
  std::snprintf(constants, sizeof constants, "%.17g %.17g\n", BigramTableMean(BigramCounts),
                BigramTableLogMean(BigramCounts));
  std::string input = constants;
  std::size_t subjects = 0;
  for (const std::string& file : files) {
    // The header alone: the subject is all the scores read.
    const std::string bytes = test::CorpusMessageBytes(file);
    TEmailHeader header;
    header.ParseText(test::HeaderBytes(bytes));
    std::string subject;
    if (!header.GetSubject(subject)) continue;
    char scores[64];
    std::snprintf(scores, sizeof scores, "\t%.17g\t%.17g\n", LogBigramScore(subject, BigramCounts),
                  UnseenBigramScore(subject, BigramCounts));
    input += test::HexOf(subject) + scores;
    ++subjects;
  }
  const test::CommandResult oracle = test::RunCommand(
      {test::PythonPath(), "-c", kScoresOracle,
       test::DataPath("../../src/classify/content/bigram_counts.cpp")},
      input);
  ASSERT_EQ(oracle.ExitCode, 0) << oracle.Output;
  EXPECT_EQ(oracle.Output, "checked " + std::to_string(subjects) + "\n");
  EXPECT_GT(subjects, files.size() / 2);
}

}  // namespace
}  // namespace halvorn
