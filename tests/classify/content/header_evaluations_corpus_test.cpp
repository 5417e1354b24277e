// The header evaluations over corpus messages (every 5th by default, every
// one with HALVORN_FULL_CORPUS set): every evaluation runs twice with the
// same answers; Python transcriptions recompute the date evaluations
// (email.utils.parsedate_tz), the message-id shapes of In-Reply-To and
// References, and the mail-program fingerprints of the boundary and the
// Message-Id (re, whole matches: the first match must be the whole text).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "classify/content/header_evaluations.h"
#include "classify/simple/simple_tests_support.h"
#include "foundation/text/text_helpers.h"
#include "foundation/time/date_time.h"
#include "support/header_evaluation_runs.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// Input lines: "<file>\t<In-Reply-To conforms>\t<References conform>".
// The nine id shapes as the program reads them: the first match, lazy, must
// be the whole text. Prints the disagreements and "checked N".
constexpr const char* kIdShapesOracle = R"PY(
import email, re, sys
SHAPES = [
    r'<[0-9a-f]{8}\$[0-9a-f]{8}\$[0-9a-f]{8}@[A-Za-z0-9\.]+?>',
    r'<[0-9a-f]{12}\$[0-9a-f]{8}\$[0-9a-f]{8}@[A-Za-z0-9\.]+?>',
    r'<[A-Z]{28}\..+?@.+?>',
    r'<[0-9A-F]{38}@.+?>',
    r'<[0-9A-F]{40}@.+?>',
    r'<[0-9A-F]{8}\.[0-9]{5,7}?@.+?>',
    r'<[0-9A-F]{8}\.[0-9A-F]{3}%[0-9]{5,7}?@.+?>',
    r'<0[0-9a-f]{5}c[0-9a-f]{5}\$[0-9a-f]{8}\$[0-9a-f]{8}@.+?>',
    r'<[0-9A-F]{35,45}?@.+?>',
]
def known(text):
    for shape in SHAPES:
        m = re.search(shape, text)
        if m and m.span() == (0, len(text)):
            return True
    return False
def value(msg, name):
    v = msg.get(name)
    return None if v is None else re.sub(r'\r?\n', '', str(v)).strip(' \t')
checked = 0
for row in sys.stdin.read().splitlines():
    path, reply, refs = row.split('\t')
    with open(path, 'rb') as f:
        data = f.read()
    if data.startswith(b'From '):
        data = data[data.find(b'\n') + 1:]
    msg = email.message_from_bytes(data)
    r = value(msg, 'In-Reply-To')
    want_reply = r is not None and known(r)
    v = value(msg, 'References')
    want_refs = v is not None and any(known(p.strip()) for p in v.split(','))
    checked += 1
    if int(reply) != want_reply:
        print('%s\tIn-Reply-To\t%s\t%r' % (path, reply, r))
    if int(refs) != want_refs:
        print('%s\tReferences\t%s\t%r' % (path, refs, v))
print('checked', checked)
)PY";

TEST(HeaderEvaluationsCorpus, IdShapesAgreeWithPython) {
  const std::vector<std::string> files = test::CorpusSample(5);
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  std::string ids;
  std::string mailers;
  int conforming = 0;
  int fingerprinted = 0;
  for (const std::string& file : files) {
    // The header alone: these evaluations read nothing else.
    TEmailHeader header;
    header.ParseText(test::HeaderBytes(test::CorpusMessageBytes(file)));
    const bool reply = InReplyToConforms(header);
    conforming += reply;
    ids += file + "\t" + std::to_string(reply) + "\t" +
           std::to_string(ReferencesConform(header)) + "\n";
    const int answers[] = {MsBoundaryCheck(header),       ImsBoundaryCheck(header),
                           MsBoundaryNonMsCheck(header),  BoundaryMatchesMailer(header),
                           OutlookExpressMsgIdCheck(header), ImsMsgIdCheck(header),
                           OutlookMsgIdCheck(header)};
    mailers += file + "\t" + std::to_string(header.IsKnownMailingList());
    for (int answer : answers) mailers += "\t" + std::to_string(answer);
    mailers += "\n";
    fingerprinted += answers[3] == 1 || answers[4] == kTriteYes;
  }
  const std::string checked = "checked " + std::to_string(files.size()) + "\n";
  const test::CommandResult idOracle = test::RunPython(kIdShapesOracle, ids);
  ASSERT_EQ(idOracle.ExitCode, 0) << idOracle.Output;
  EXPECT_EQ(idOracle.Output, checked);
  EXPECT_GT(conforming, 0);
  const test::CommandResult mailerOracle = test::RunPython(
      test::ReadFileBytes(test::DataPath("mailer_shapes_oracle.py")), mailers);
  ASSERT_EQ(mailerOracle.ExitCode, 0) << mailerOracle.Output;
  EXPECT_EQ(mailerOracle.Output, checked);
  EXPECT_GT(fingerprinted, 0);
}

// The date reader's verdicts the date oracle needs: "<Date regular>\t<walk>\t
// <zones understood>" (see tests/data/received_dates_oracle.py).
std::string DateVerdicts(TEmailHeader& header) {
  const auto regular = [](std::uint16_t flags) { return (flags & kDateIrregular) == 0; };
  const auto zoned = [](std::uint16_t flags) {
    return (flags & (kDateEmpty | kDateNoZone | kDateZoneUnknown)) == 0;
  };
  TDateTime date = 0;
  TDateTime zone = 0;
  const bool hasDate = header.IndexOfName("Date") >= 0;
  const std::uint16_t dateFlags =
      hasDate ? header.GetDate(date, zone) : static_cast<std::uint16_t>(kDateEmpty);
  std::vector<std::string> lines;
  header.GetReceivedLines(lines);
  int walk = 0;
  while (walk < 10 && walk < static_cast<int>(lines.size()) &&
         regular(header.GetReceivedDate(-(walk + 1), date, zone)))
    ++walk;
  bool zonesUnderstood = false;
  for (int n = static_cast<int>(lines.size()); n >= 1; --n) {
    if (IsLocalReceivedLine(lines[std::size_t(n - 1)])) continue;
    // Index n from the top is line -n.
    zonesUnderstood = zoned(dateFlags) && zoned(header.GetReceivedDate(-n, date, zone));
    break;
  }
  return std::to_string(hasDate && regular(dateFlags)) + "\t" + std::to_string(walk) + "\t" +
         std::to_string(zonesUnderstood);
}

// Every evaluation that asks no network, over the sample (under the address
// sanitizer in the test command): no error, trits 0 to 2, the same answers
// twice; and the two date evaluations against email.utils.
TEST(HeaderEvaluationsCorpus, EveryEvaluationRunsAndDatesAgreeWithPython) {
  const std::vector<std::string> files = test::CorpusSample(5);
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  std::string dates;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    TEmailMsgRef msg = test::MessageFromBytes(test::CorpusMessageBytes(file));
    TEmailHeader& header = *msg->GetHeader();
    const std::vector<int> answers = EveryHeaderEvaluation(header);
    EXPECT_EQ(EveryHeaderEvaluation(header), answers);
    for (int index : kEveryHeaderEvaluationTrits)
      EXPECT_TRUE(answers[std::size_t(index)] >= 0 && answers[std::size_t(index)] <= 2);
    dates += file + "\t" + std::to_string(answers[8]) + "\t" + std::to_string(answers[9]) + "\t" +
             DateVerdicts(header) + "\n";
  }
  const test::CommandResult oracle = test::RunPython(
      test::ReadFileBytes(test::DataPath("received_dates_oracle.py")), dates);
  ASSERT_EQ(oracle.ExitCode, 0) << oracle.Output;
  // No disagreement, and most messages compared.
  std::size_t checked = 0;
  std::size_t hours = 0;
  std::size_t zones = 0;
  ASSERT_EQ(std::sscanf(oracle.Output.c_str(), "checked %zu compared %zu %zu", &checked, &hours,
                        &zones),
            3)
      << oracle.Output;
  EXPECT_EQ(checked, files.size());
  EXPECT_GT(hours, files.size() / 2);
  EXPECT_GT(zones, files.size() / 2);
}

}  // namespace
}  // namespace halvorn
