// The rule-set test over corpus messages (every 25th by default, every one
// with HALVORN_FULL_CORPUS set), the clock frozen and the network tests off:
// Python's email package reads "X-Quor-Spam-Assassin-Points" from each
// message written, and it equals the sum, in Python's decimal arithmetic, of
// the points of the rules the result code marks as fired. Also a hostile
// header (10 000 Received lines, broken dates) through the whole test. And
// the same bytes from every evaluation under a comma-decimal locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "classify/network_tests/spam_assassin_test.h"
#include "classify/rules/rule_catalogue.h"
#include "classify/simple/simple_tests_support.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/list_helpers.h"
#include "foundation/time/clock.h"
#include "lists/network_tests.h"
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

// Sets LC_NUMERIC to German (a comma before the decimals) for its life. A
// system without that locale gets one made by localedef in the test's own
// folder (LOCPATH). False when neither works.
class TScopedCommaLocale {
 public:
  TScopedCommaLocale() {
    FOld = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, kName) != nullptr) return;
    const std::string folder = test::OutputFolder("CommaLocale");
    const int made =
        test::RunCommand({"localedef", "-i", "de_DE", "-f", "UTF-8", folder + "/" + kName}).ExitCode;
    if (made != 0 && made != 1) return;  // 1: made, with warnings
    ::setenv("LOCPATH", folder.c_str(), 1);
    std::setlocale(LC_NUMERIC, kName);
  }
  ~TScopedCommaLocale() { std::setlocale(LC_NUMERIC, FOld.c_str()); }
  bool Active() const { return std::localeconv()->decimal_point[0] == ','; }

 private:
  static constexpr const char* kName = "de_DE.UTF-8";
  std::string FOld;
};

// Everything an evaluation writes (the points header, the explanation, the
// result code, the description, the network report and the stored section)
// for some corpus messages and one with fractional points.
std::string EverythingWritten(const std::vector<std::string>& messages) {
  TSpamAssassinTest test;
  test.SetName("Rules");
  test.SetUniqueId("Fixed");
  test.SetThreshold(25);
  test.SetProgramClock([] { return std::int64_t{0}; });
  std::string all = test.Describe() + "\n";
  for (const std::string& bytes : messages) {
    TEmailMsgRef msg = test::MessageFromBytes(bytes);
    test.Evaluate(*msg, nullptr);
    std::string saved;
    EXPECT_TRUE(msg->SaveToStream(saved));
    const std::string code = test.GetResultCode(msg->GetContentId());
    TSimpleHtml report;
    test.ShowCategoryProbabilities(code, report);
    // The header as written, less the property line (its ContentId is new
    // for every message).
    const std::size_t head = saved.find("\r\n") + 2;
    all += saved.substr(head, saved.find("\r\n\r\n") - head) + test.Explanation().Text() + code +
           report.Text();
  }
  const std::string path = test::OutputFolder("CommaLocaleIni") + "/rules.ini";
  {
    TQuorIniFile ini(path);
    test.SaveToIni(ini);
    ini.UpdateFile();
  }
  return all + test::ReadFileBytes(path);
}

TEST(SpamAssassinCorpus, SameBytesUnderACommaDecimalLocale) {
  TScopedNetworkTests offline(false);
  ScopedClockForTests clock(EncodeDateTime(2003, 1, 1), 0);
  std::vector<std::string> messages = {
      "From: BEST OFFERS <xq7zk@offers.test>\r\nSubject: FREE MONEY NOW!!! 1234567\r\n"
      "X-Mailer: Microsoft Outlook Express 6.00.2600.0000\r\n\r\n"
      "Click here to be removed. 100% FREE! Act now! No cost, no obligation.\r\n"};
  for (const std::string& file : test::CorpusSample(300))
    messages.push_back(test::CorpusMessageBytes(file));
  const std::string plain = EverythingWritten(messages);
  ASSERT_NE(plain.find("Total points = "), std::string::npos);
  TScopedCommaLocale comma;
  if (!comma.Active()) GTEST_SKIP() << "no German locale and localedef could not make one";
  const std::string german = EverythingWritten(messages);
  EXPECT_EQ(german, plain);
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
