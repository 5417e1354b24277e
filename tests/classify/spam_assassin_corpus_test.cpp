// The rule-set test over corpus messages (every 25th by default, every one
// with HALVORN_FULL_CORPUS set), the clock frozen and the network tests off:
// Python's email package reads "X-Quor-Spam-Assassin-Points" from each
// message written, and it equals the sum, in Python's decimal arithmetic, of
// the points of the rules the result code marks as fired. Also a hostile
// header (10 000 Received lines, broken dates) through the whole test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classify/rule_catalogue.h"
#include "classify/spam_assassin_test.h"
#include "foundation/text/list_helpers.h"
#include "foundation/time/clock.h"
#include "lists/network_tests.h"
#include "simple_tests_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// Input lines: "<message file>\t<points of each fired rule, blank-separated>".
// Prints one line per disagreement.
constexpr const char* kPointsOracle = R"PY(
import email, sys
from decimal import Decimal
for line in sys.stdin.read().splitlines():
    path, _, points = line.partition('\t')
    with open(path, 'rb') as f:
        header = email.message_from_binary_file(f)['X-Quor-Spam-Assassin-Points']
    expected = sum((Decimal(p) for p in points.split()), Decimal(0))
    if header is None or Decimal(header.strip()) != expected:
        print('%s: header %r, rules %s' % (path, header, expected))
)PY";

TEST(SpamAssassinCorpus, PointsHeaderIsTheSumOfTheFiredRules) {
  const std::vector<std::string> files = test::CorpusSample(25);
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  TScopedNetworkTests offline(false);
  ScopedClockForTests clock(EncodeDateTime(2003, 1, 1), 0);
  TSpamAssassinTest test;
  test.SetName("Rules");
  test.SetProgramClock([] { return std::int64_t{0}; });
  const std::string folder = test::OutputFolder("SpamAssassinCorpus");
  std::string input;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    TEmailMsgRef msg = test::MessageFromBytes(test::CorpusMessageBytes(files[i]));
    test.Evaluate(*msg, nullptr);
    const TTriteArray fired =
        TriteArrayFromText(CommaTextValue(test.GetResultCode(msg->GetContentId()), "VA"));
    std::string points;
    for (int rule = 0; rule < kRuleCount; ++rule)
      if (TriteGet(fired, rule) == kTriteYes)
        points += SpamAssassinPointsText(GetSATestScore(static_cast<std::uint16_t>(rule))) + " ";
    std::string bytes;
    ASSERT_TRUE(msg->SaveToStream(bytes));
    const std::string path = folder + "/" + std::to_string(i) + ".eml";
    test::WriteFileBytes(path, bytes);
    input += path + "\t" + points + "\n";
  }
  const test::CommandResult oracle = test::RunPython(kPointsOracle, input);
  ASSERT_EQ(oracle.ExitCode, 0) << oracle.Output;
  EXPECT_EQ(oracle.Output, "");
}

TEST(SpamAssassinCorpus, HostileHeaderThroughTheWholeTest) {
  TScopedNetworkTests offline(false);
  std::string text = "From: a@b.test\r\nSubject: \xff\xfe\r\nDate: 99 Foo 99999 99:99:99 +9999\r\n";
  for (int i = 0; i < 10000; ++i)
    text += "Received: from h" + std::to_string(i) + " (d" + std::to_string(i) +
            ".dyn.test [10.0.0.1]) by x; " + (i % 2 ? "broken date" : "Mon, 32 Foo 2002") + "\r\n";
  text += "\r\nbody\r\n";
  TSpamAssassinTest test;
  test.SetName("Rules");
  // The rule program's own time budget stays on (the steady clock): the
  // test must come back, whatever it decides, without a crash.
  TEmailMsgRef msg = test::MessageFromBytes(text);
  const bool answer = test.Evaluate(*msg, nullptr);
  EXPECT_EQ(test.GetResultCode(msg->GetContentId()).rfind(answer ? "Pa=y" : "Pa=n", 0), 0u);
}

}  // namespace
}  // namespace halvorn
