/*
 * Scores a message with a rule program: each rule that says yes adds its points, and the rounded
 * total is held against a threshold kept in tenths of a point. Evaluate gives the program a
 * TEvaluation as its sink, then writes the total into the message's header, the rule outcomes into
 * its side record, and the outcomes, answer and explanation into the test. The neural network has
 * no part in that answer. GetResultCode packs the rule outcomes into a text, from which
 * BuildNNInputs later rebuilds the network's inputs for ShowCategoryProbabilities.
 */
#include "classify/network_tests/spam_assassin_test.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "classify/content/header_evaluations.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/regex/pcre_reg_expr.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "lists/network_tests.h"
#include "message/email_info.h"
#include "message/email_msg.h"

namespace halvorn {

namespace {

// The order is a contract with BuildNNInputs: name i belongs to rule i, and the total comes last,
// at index kRuleCount.
std::vector<std::string> SpamAssassinInputNames() {
  std::vector<std::string> names;
  names.reserve(TSpamAssassinTest::kInputs);
  for (int i = 0; i < kRuleCount; ++i) names.push_back(GetSATestName(static_cast<std::uint16_t>(i)));
  names.emplace_back("Total points");
  return names;
}

}  // namespace

// Fifteen significant digits hide the noise of binary sums: 0.1 + 0.2 reads "0.3", and 5.0 reads
// "5". to_chars writes no terminating zero, so the string's end comes from written.ptr.
std::string SpamAssassinPointsText(double points) {
  char text[64];
  const auto written =
      std::to_chars(text, text + sizeof text, points, std::chars_format::general, 15);
  return std::string(text, written.ptr);
}

// One evaluation: the rule program's sink. It owns the matcher, the running
// total, the rule trites and the explanation lines until they are published.
class TSpamAssassinTest::TEvaluation : public IRuleResultSink {
 public:
  // Keeps a reference to the callback, not a copy, so the function passed in must outlive the
  // evaluation and must not be replaced while it runs.
  explicit TEvaluation(const std::function<void(bool, std::uint16_t)>& onRuleResult)
      : FOnRuleResult(onRuleResult) {}

  void HandleTestResult(bool outcome, std::uint16_t rule) override {
    // A rule's yes is final: when the same rule reports again, its points are not added twice, the
    // callback is not called and a later no takes nothing back.
    if (TriteGet(Trites, rule) == kTriteYes) return;
    if (FOnRuleResult) FOnRuleResult(outcome, rule);
    TriteSetBool(Trites, rule, outcome, false);
    if (!outcome) return;
    const double points = GetSATestScore(rule);
    Lines.AddLine(SpamAssassinPointsText(points) + " points added for test " + GetSATestName(rule),
                  10, kHtmlKindAll, true);
    Lines.AddLine("(" + GetSATestDescription(rule) + ").", 10, kHtmlKindAll, false);
    Total += points;
  }
  // A note only adds to the explanation; the total and the outcomes stay as they are.
  void AddRuleNote(std::uint16_t /*rule*/, const std::string& line) override {
    Lines.AddLine(line, 10, kHtmlKindAll, true);
  }

  TPcreRegExpr Matcher;
  TTriteArray Trites;
  TSimpleHtml Lines;
  double Total = 0;

 private:
  const std::function<void(bool, std::uint16_t)>& FOnRuleResult;
};

TSpamAssassinTest::TSpamAssassinTest()
    : TNNTest(kInputs, "SpamAssassinTest NN", SpamAssassinInputNames()) {
  Net().SetAutoInit(false);
  LoadDefaultWeights();
  TTestStats stats;
  // Seeds the statistics with one true positive in category 8. The qualified call below goes
  // straight to TTest's SetStatsText, past any override.
  stats.Category(8).TruePositives = 1;
  TTest::SetStatsText(stats.SaveToText());
}

std::int32_t TSpamAssassinTest::Threshold() const {
  TCriticalSectionGuard guard(TestLock());
  return FThreshold;
}

void TSpamAssassinTest::SetThreshold(std::int32_t threshold) {
  TCriticalSectionGuard guard(TestLock());
  FThreshold = threshold;
}

TTriteArray TSpamAssassinTest::RuleResults() const {
  TCriticalSectionGuard guard(TestLock());
  return FRuleResults;
}

void TSpamAssassinTest::SetOnRuleResult(std::function<void(bool, std::uint16_t)> callback) {
  FOnRuleResult = std::move(callback);
}

// An empty program is allowed: Evaluate then runs RunRuleProgram.
void TSpamAssassinTest::SetProgram(TProgram program) { FProgram = std::move(program); }

void TSpamAssassinTest::SetProgramClock(std::function<std::int64_t()> clock) {
  FClock = std::move(clock);
}

// Rounds to thousandths, so 2.3456 becomes 2.346 and a sum of 4.9999999 becomes 5.
double TSpamAssassinTest::RoundedTotal(double total) {
  // + 0.0 turns a -0 (a tiny negative sum) into 0.
  return std::round(total * 1000.0) / 1000.0 + 0.0;
}

// A threshold of 0 never passes, whatever the total. Otherwise 50 means 5 points: a total of
// 4.9996 rounds to 5 and passes, while 4.9994 rounds to 4.999 and fails.
bool TSpamAssassinTest::TotalReaches(double total, std::int32_t threshold) {
  return threshold != 0 && RoundedTotal(total) >= static_cast<double>(threshold) / 10.0;
}

void TSpamAssassinTest::SaveToIni(TQuorIniFile& ini) {
  TNNTest::SaveToIni(ini);
  ini.WriteInteger(SectionName(), "Threshold", Threshold());
}

void TSpamAssassinTest::LoadFromIni(TQuorIniFile& ini) {
  TNNTest::LoadFromIni(ini);
  SetThreshold(static_cast<std::int32_t>(ini.ReadInteger(SectionName(), "Threshold", Threshold())));
}

std::string TSpamAssassinTest::Describe() {
  const std::string reason = Validate();
  if (!reason.empty()) return IncompleteTestText(reason);
  return "the number of points the email accumulates is greater than " +
         SpamAssassinPointsText(static_cast<double>(Threshold()) / 10.0);
}

bool TSpamAssassinTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluateUnvalidated(msg, abort, answer)) return answer;
  TEvaluation evaluation(FOnRuleResult);
  TRuleHeaderEvaluations headerEvaluations;
  TRuleProgramRun run;
  run.Abort = abort;
  run.Clock = FClock;
  run.HeaderEvaluations = &headerEvaluations;
  TRuleProgramStats stats;
  run.Stats = &stats;
  bool outcome = false;
  std::exception_ptr error;
  CatchAllButAbandonment(
      [&] {
        const TRuleProgramEnd end = FProgram
                                        ? FProgram(msg, evaluation, evaluation.Matcher, run)
                                        : RunRuleProgram(msg, evaluation, evaluation.Matcher, run);
        // Only a finished run has a total worth judging. Any other end writes no header and no
        // total line and leaves the outcome false, but the rules that did report are still
        // recorded below.
        if (end == TRuleProgramEnd::Finished) {
          const std::string total = SpamAssassinPointsText(RoundedTotal(evaluation.Total));
          {
            TCriticalSectionGuard guard(msg.MessageLock());
            // Without a header the total is simply not written there; the verdict does not depend
            // on it.
            if (TEmailHeader* header = msg.GetHeader()) header->SetValue(kPointsHeader, total);
          }
          evaluation.Lines.AddLine("Total points = " + total, 9, kHtmlKindAll, true);
          outcome = TotalReaches(evaluation.Total, Threshold());
        }
      },
      // Still inside the handler: the error goes on whole after the statistics.
      [&](const std::string&) {
        error = std::current_exception();
        outcome = false;
      });
  // Counts messages, not hits: a run with several budget hits adds 1. Relaxed order is enough, as
  // the increment itself is atomic and publishes no other data.
  if (stats.BudgetHits > 0) FBudgetMessages.fetch_add(1, std::memory_order_relaxed);
  // The rule outcomes and this test's answer go into the side record in one
  // step, under one taking of its lock: a rule set has hundreds.
  const std::int32_t number = StandardTestNum();
  msg.WithInfo([&](TEmailInfo& info) {
    std::vector<std::pair<int, TTrite>> outcomes;
    outcomes.reserve(evaluation.Trites.size() + 1);
    // Rule i is standard test i. Unknown outcomes are left out, so yes, unknown, no becomes the
    // pairs (0, yes) and (2, no), and test 1 is not written.
    for (std::size_t i = 0; i < evaluation.Trites.size(); ++i)
      if (evaluation.Trites[i] != kTriteUnknown)
        outcomes.emplace_back(static_cast<int>(i), evaluation.Trites[i]);
    // The test's own number may lie outside the range the record can hold; its answer is then left
    // out while the rules' outcomes still go in.
    if (number >= 0 && number <= kTriteMaxIndex)
      outcomes.emplace_back(number, TriteFromBool(outcome));
    info.SetStandardTestsAt(outcomes);
  });
  PutHeadlineFirst(evaluation.Lines,
                   std::string(outcome ? "email passed" : "email failed") +
                       " Spam Assassan Test: \"" + Name() + "\".",
                   9);
  {
    // One taking of the lock covers all three, so GetResultCode cannot pair one message's answer
    // with another's rules. This must follow the side record step, which still reads the outcomes
    // moved away here.
    TCriticalSectionGuard guard(TestLock());
    FRuleResults = std::move(evaluation.Trites);
    CacheResult(msg, outcome);
    PublishExplanation(std::move(evaluation.Lines));
  }
  // Raised only now, so a failed run still leaves its partial outcomes, its explanation and a
  // false answer behind.
  if (error) std::rethrow_exception(error);
  return outcome;
}

void TSpamAssassinTest::Preprocess(TEmailMsg& msg) {
  TNNTest::Preprocess(msg);
  if (!NetworkTestsOn()) return;
  TEmailHeader* header = nullptr;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    header = msg.GetHeader();
  }
  if (header == nullptr) return;
  PrefetchBlockListQueries(*header);
  // The returned value is dropped: this call is made for its effect, and nothing is scored here.
  FromDomainHasNoMX(*header, 0);
}

std::string TSpamAssassinTest::GetResultCode(std::int32_t msgKey) {
  TCriticalSectionGuard guard(TestLock());
  std::string code = TNNTest::GetResultCode(msgKey);
  // An empty code stays empty, and without rule outcomes no "VA" entry is added.
  if (code.empty() || FRuleResults.empty()) return code;
  CommaTextSetValue("VA", TriteArrayToCompressedText(FRuleResults), code);
  return code;
}

// Yes gives 1, while no and unknown both give 0. The total is not carried in the code but summed
// again from the rules' present scores, so a changed score also changes this input for older
// codes.
TVectorFloat TSpamAssassinTest::BuildNNInputs(const std::string& resultCode) {
  const TTriteArray outcomes = TriteArrayFromText(CommaTextValue(resultCode, "VA"));
  TVectorFloat inputs(kInputs, 0.0);
  double total = 0;
  for (int i = 0; i < kRuleCount; ++i) {
    if (TriteGet(outcomes, i) != kTriteYes) continue;
    inputs[static_cast<std::size_t>(i)] = 1.0;
    total += GetSATestScore(static_cast<std::uint16_t>(i));
  }
  inputs[kRuleCount] = RampScore(1, total, 0, 40);
  return inputs;
}

bool TSpamAssassinTest::ShowCategoryProbabilities(const std::string& resultCode,
                                                  TSimpleHtml& html) {
  TVectorFloat inputs = BuildNNInputs(resultCode);
  // The inputs must be evaluated before WriteReport, which reports on the network's state.
  Net().EvaluateInputs(inputs, false);
  html.AddLine("<font face=\"Courier New\">", -1, kHtmlKindAll, true);
  html.AddLine("<pre>", -1, kHtmlKindAll, true);
  TStringList report;
  Net().WriteReport(0x33, 0, report);
  html.AddStrings(report);
  html.AddLine("</pre>", -1, kHtmlKindAll, false);
  html.AddLine("</font>", -1, kHtmlKindAll, true);
  return true;
}

// Init comes before the weights are set. A failure is logged and not raised, since the constructor
// also calls this and the test's own verdict needs no network.
void TSpamAssassinTest::LoadDefaultWeights() {
  Net().Init();
  if (!Net().SetWeightText(TrimText(ShippedSpamAssassinTestWeights())))
    Log(GetTypeName(), "The default weights did not load; the network starts at 0", 5, true);
}

// Resets more than the statistics: the network's weights go back to the shipped ones, so anything
// it had learned is lost.
void TSpamAssassinTest::ResetStats() {
  TTest::ResetStats();
  LoadDefaultWeights();
}

bool TSpamAssassinTest::FitSettings(TNetworkFitSettings& settings) const {
  // Clears whatever the caller left in the structure, so the fit runs with the defaults.
  settings = {};
  return true;
}

}  // namespace halvorn
