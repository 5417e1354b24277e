/*
 * Judges a message by a points total over other tests' answers, or by the message's own category
 * percentage, and keeps the settings behind both. Evaluation takes one path in both classes:
 * BeginEvaluateUnvalidated may answer from the cache, the settings are copied under the test's
 * lock, and the judging then works on the copies. Explanation lines gather in a local TSimpleHtml,
 * the result is recorded and cached, and the headline goes in front before the lines are
 * published. Validate serves Describe and combining tests that ask about their parts; neither
 * Evaluate consults its own Validate.
 */
#include "classify/framework/sum_tests.h"

#include <algorithm>
#include <utility>

#include "classify/framework/test_list.h"
#include "foundation/files/quor_ini_file.h"
#include "message/email_msg.h"

namespace halvorn {

namespace {

constexpr int kSumTestsHeadlineLevel = 9;
constexpr int kPointsLevel = 6;
constexpr int kNoPointsLevel = 8;
constexpr int kTotalLevel = 8;
constexpr int kThresholdLevel = 9;

// What a section without more entries gives for "TestName" + i.
constexpr const char* kNoMoreEntries = "This is not valid";

// Points alone decide this: an entry with a name but 0 and 0 points counts as empty. Validate,
// Evaluate and RemoveEmptyEntries share this rule, so an entry dropped on saving could not have
// changed a total.
bool IsEmptyEntry(const TSumTestRec& entry) {
  return entry.SuccessPoints == 0 && entry.FailurePoints == 0;
}

// Describe's line for one number of points of an entry.
std::string PointsSentence(const char* outcome, const std::string& test, std::int32_t points) {
  // The sign goes into the wording and the number is shown without it: -20 reads as 20 points
  // subtracted. Zero would read as subtracted too, so Describe calls this for non-zero points
  // only. The outcome text brings its own trailing space.
  return "If email " + std::string(outcome) + "test \"" + test + "\", " +
         std::to_string(Magnitude64(points)) +
         (points > 0 ? " points will be added to  the total."
                     : " points will be subtracted from  the total.") +
         "\r\n";
}

// The explanation's line for one judged entry.
std::string PointsLine(bool passed, const std::string& test, std::int32_t points) {
  // For 30 points and a passed test X this gives: 30 points were added when email passed test "X".
  // Zero has its own sentence because neither added nor subtracted would fit.
  const std::string outcome = passed ? "passed" : "failed";
  if (points == 0) return "email " + outcome + " test \"" + test + "\" (no points).";
  return std::to_string(Magnitude64(points)) + " points were " +
         (points > 0 ? "added" : "subtracted") + " when email " + outcome + " test \"" + test +
         "\".";
}

}  // namespace

// ---------------------------------------------------------------------------
// TSumTest

std::int32_t TSumTest::Threshold() const {
  TCriticalSectionGuard guard(TestLock());
  return FThreshold;
}

void TSumTest::SetThreshold(std::int32_t threshold) {
  TCriticalSectionGuard guard(TestLock());
  FThreshold = threshold;
}

std::vector<TSumTestRec> TSumTest::Entries() const {
  TCriticalSectionGuard guard(TestLock());
  return FEntries;
}

void TSumTest::SetEntries(std::vector<TSumTestRec> entries) {
  TCriticalSectionGuard guard(TestLock());
  FEntries = std::move(entries);
}

int TSumTest::EntryCount() const {
  TCriticalSectionGuard guard(TestLock());
  return static_cast<int>(FEntries.size());
}

TSumTestRec TSumTest::Entry(int index) const {
  TCriticalSectionGuard guard(TestLock());
  if (index < 0 || index >= static_cast<int>(FEntries.size())) return {};
  return FEntries[static_cast<std::size_t>(index)];
}

// The range check and the write share one lock, because the index comes from an earlier call and
// the list may have become shorter since then.
bool TSumTest::SetEntry(int index, const TSumTestRec& entry) {
  TCriticalSectionGuard guard(TestLock());
  if (index < 0 || index >= static_cast<int>(FEntries.size())) return false;
  FEntries[static_cast<std::size_t>(index)] = entry;
  return true;
}

int TSumTest::FindEntry(const std::string& testName) const {
  TCriticalSectionGuard guard(TestLock());
  for (std::size_t i = 0; i < FEntries.size(); ++i)
    if (FEntries[i].TestName == testName) return static_cast<int>(i);
  return -1;
}

// The index is taken under the same lock as the append, so it belongs to this entry. The new entry
// counts as empty until it gets points: a save before that removes it and moves later entries down
// by one.
int TSumTest::AddEntry(const std::string& testName) {
  TCriticalSectionGuard guard(TestLock());
  FEntries.push_back({testName, 0, 0});
  return static_cast<int>(FEntries.size()) - 1;
}

void TSumTest::RemoveEmptyEntries() {
  TCriticalSectionGuard guard(TestLock());
  std::erase_if(FEntries, IsEmptyEntry);
}

// Saving changes the live test, since empty entries leave FEntries and not just the output.
// TTest::CopySettingsFrom saves both tests, so it has this effect on its source as well.
void TSumTest::SaveToIni(TQuorIniFile& ini) {
  RemoveEmptyEntries();
  TTest::SaveToIni(ini);
  std::int32_t threshold;
  std::vector<TSumTestRec> entries;
  {
    TCriticalSectionGuard guard(TestLock());
    threshold = FThreshold;
    entries = FEntries;
  }
  const std::string section = SectionName();
  ini.WriteInteger(section, "Threshold", threshold);
  // The numbers must run from 0 without a gap, because LoadFromIni stops at the first one it does
  // not find.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string n = std::to_string(i);
    ini.WriteString(section, "TestName" + n, entries[i].TestName);
    ini.WriteInteger(section, "SuccessPoints" + n, entries[i].SuccessPoints);
    ini.WriteInteger(section, "FailurePoints" + n, entries[i].FailurePoints);
  }
}

void TSumTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  const std::string section = SectionName();
  // A section without the key keeps the present threshold; Threshold() takes the lock for itself
  // here, ahead of the guard below.
  const auto threshold =
      static_cast<std::int32_t>(ini.ReadInteger(section, "Threshold", Threshold()));
  std::vector<TSumTestRec> loaded;
  for (std::size_t i = 0;; ++i) {
    const std::string n = std::to_string(i);
    std::string name = ini.ReadString(section, "TestName" + n, kNoMoreEntries);
    // With TestName0, TestName1 and TestName3 stored, two entries load: the search ends at the
    // missing 2. An empty name ends it in the same way.
    if (name.empty() || name == kNoMoreEntries) break;
    loaded.push_back({std::move(name),
                      static_cast<std::int32_t>(ini.ReadInteger(section, "SuccessPoints" + n, 0)),
                      static_cast<std::int32_t>(ini.ReadInteger(section, "FailurePoints" + n, 0))});
  }
  // Everything is read before the lock is taken, and both fields then change together, so an
  // evaluation cannot pair the new threshold with the old entries.
  TCriticalSectionGuard guard(TestLock());
  FThreshold = threshold;
  FEntries = std::move(loaded);
}

void TSumTest::PhraseListRenamed(const std::string&, const std::string&) {}

void TSumTest::TestRenamed(const std::string& newName, const std::string& oldName) {
  {
    TCriticalSectionGuard guard(TestLock());
    for (TSumTestRec& entry : FEntries) {
      if (entry.TestName == oldName) {
        entry.TestName = newName;
        break;
      }
    }
  }
  TTest::TestRenamed(newName, oldName);
}

// Calls itself through the entries' tests, so the guard has to be entered before any of them is
// asked; a second arrival at this test gets the refusal text instead of recursing without end.
std::string TSumTest::Validate() {
  TCombiningGuard guard(this, TCombiningStep::Validating);
  if (!guard.Entered()) return guard.Refusal();
  const std::vector<TSumTestRec> entries = Entries();
  // An empty list gives true here as well, so a test without entries and one with nothing but
  // empty entries get the same reason.
  if (std::all_of(entries.begin(), entries.end(), IsEmptyEntry)) return "no tests have been added";
  // A missing or invalid test is passed over when the message is judged;
  // a loop through the entries is not.
  for (const TSumTestRec& entry : entries) {
    if (IsEmptyEntry(entry)) continue;
    const std::shared_ptr<TTest> test = FindGlobalTest(entry.TestName);
    if (!test) continue;
    const std::string reason = test->Validate();
    // Searches within the reason because each level wraps the one below. If A names B and B names
    // A, the inner call on A is refused, B reports Test "A" is invalid because of that, and A
    // still finds the phrase inside B's longer text.
    if (reason.find(kRefersBackToItself) != std::string::npos ||
        reason.find(kNestedTooDeep) != std::string::npos)
      return "Test \"" + entry.TestName + "\" is invalid because " + reason;
  }
  return {};
}

std::string TSumTest::Describe() {
  const std::string reason = Validate();
  if (!reason.empty()) return IncompleteTestText(reason);
  std::string text;
  for (const TSumTestRec& entry : Entries()) {
    // An entry can give two lines, one or none, since each outcome is described separately when
    // its points are not zero.
    if (entry.SuccessPoints != 0)
      text += PointsSentence("passes ", entry.TestName, entry.SuccessPoints);
    if (entry.FailurePoints != 0)
      text += PointsSentence("Fails ", entry.TestName, entry.FailurePoints);
  }
  return text;
}

std::string TSumTest::GetNote() {
  for (const TSumTestRec& entry : Entries())
    if (!FindGlobalTest(entry.TestName))
      return "Warning:\r\nThe referenced test \"" + entry.TestName + "\" no longer exists.";
  return kEndlessLoopWarning;
}

bool TSumTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  // Comes before the cache check, so a loop back to this test returns without clearing the
  // explanation. The entry that led back here sees false and therefore counts its FailurePoints.
  TCombiningGuard guard(this, TCombiningStep::Evaluating);
  if (!guard.Entered()) return false;
  bool answer = false;
  if (!BeginEvaluateUnvalidated(msg, abort, answer)) return answer;
  const std::string name = Name();
  std::int32_t threshold;
  std::vector<TSumTestRec> entries;
  // Runs parallel to entries, with null for an empty entry or a test that was not found. The
  // shared pointers keep the found tests alive through the walk even if the list lets go of them.
  std::vector<std::shared_ptr<TTest>> entryTests;
  {
    // The entries and the tests they name are found in one step (see
    // RulesEditLock).
    TCriticalSectionGuard edit(RulesEditLock());
    {
      // Taken inside the edit lock and released before the lookups; both locks are gone by the
      // time another test evaluates.
      TCriticalSectionGuard lock(TestLock());
      threshold = FThreshold;
      entries = FEntries;
    }
    for (const TSumTestRec& entry : entries)
      entryTests.push_back(IsEmptyEntry(entry) ? nullptr : FindGlobalTest(entry.TestName));
  }
  TSimpleHtml lines;
  std::int64_t total = 0;
  UndoOnFailure(
      [&] {
        // The index is unsigned, so it is compared before it is lowered: three entries are visited
        // as 2, 1, 0, and an empty list is not entered.
        for (std::size_t i = entries.size(); i-- > 0;) {
          // Leaves just the lambda; the second check after the walk turns the stop into the
          // method's answer.
          if (Aborted(abort)) return;
          const TSumTestRec& entry = entries[i];
          if (IsEmptyEntry(entry)) continue;
          const std::shared_ptr<TTest>& test = entryTests[i];
          if (!test) continue;
          const bool passed = test->Evaluate(msg, abort);
          const std::int32_t points = passed ? entry.SuccessPoints : entry.FailurePoints;
          // For example, 70 for a pass, -20 for a failure and 60 for a pass make 110, which passes
          // a threshold of 100.
          total += points;
          lines.AddLine(PointsLine(passed, entry.TestName, points),
                        points == 0 ? kNoPointsLevel : kPointsLevel, kHtmlKindAll, true);
        }
      },
      [&] { PublishExplanation(std::move(lines)); });
  // A stop request (also during the last entry's judgement, which leaves its
  // answer unfinished) caches nothing.
  if (Aborted(abort)) {
    // The lines gathered so far are still shown. As no result is cached, the next call for this
    // message judges it again.
    PublishExplanation(std::move(lines));
    return false;
  }
  // Strictly greater: with a threshold of 100, a total of 100 fails and 101 passes.
  const bool result = threshold < total;
  lines.AddLine("Total points accumulated for this email was " + std::to_string(total), kTotalLevel,
                kHtmlKindAll, true);
  lines.AddLine("Threshold is " + std::to_string(threshold), kThresholdLevel, kHtmlKindAll, true);
  RecordStandardTest(msg, result);
  CacheResult(msg, result);
  // The headline states the result, which is known only after the walk, so it is inserted in front
  // of finished lines.
  PutHeadlineFirst(lines,
                   std::string("email ") + (result ? "passed" : "failed") +
                       " Weighted Combination Test: \"" + name + "\".",
                   kSumTestsHeadlineLevel);
  PublishExplanation(std::move(lines));
  return result;
}

// ---------------------------------------------------------------------------
// TCategoryProbabilityTest

std::int32_t TCategoryProbabilityTest::Threshold() const {
  TCriticalSectionGuard guard(TestLock());
  return FThreshold;
}

void TCategoryProbabilityTest::SetThreshold(std::int32_t threshold) {
  TCriticalSectionGuard guard(TestLock());
  FThreshold = threshold;
}

std::uint8_t TCategoryProbabilityTest::MsgCategory() const {
  TCriticalSectionGuard guard(TestLock());
  return FMsgCategory;
}

void TCategoryProbabilityTest::SetMsgCategory(std::uint8_t category) {
  TCriticalSectionGuard guard(TestLock());
  FMsgCategory = category;
}

void TCategoryProbabilityTest::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  const std::int32_t threshold = Threshold();
  const std::uint8_t category = MsgCategory();
  const std::string section = SectionName();
  ini.WriteInteger(section, "Threshold", threshold);
  ini.WriteInteger(section, "MsgCategory", category);
}

void TCategoryProbabilityTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  const std::string section = SectionName();
  const auto threshold =
      static_cast<std::int32_t>(ini.ReadInteger(section, "Threshold", Threshold()));
  // Keeps the value within the byte that holds the category: a stored 258 becomes 2.
  const auto category =
      static_cast<std::uint8_t>(ini.ReadInteger(section, "MsgCategory", MsgCategory()) & 0xff);
  TCriticalSectionGuard guard(TestLock());
  FThreshold = threshold;
  FMsgCategory = category;
}

std::string TCategoryProbabilityTest::Validate() {
  // Describe relies on this, but Evaluate does not, so a threshold of 0 is still judged and any
  // percentage from 0 up passes.
  if (Threshold() == 0) return "there is no threshold probability specified.";
  return {};
}

std::string TCategoryProbabilityTest::Describe() {
  const std::string reason = Validate();
  if (!reason.empty()) return IncompleteTestText(reason);
  return "the probability of the email being a " + MsgCategoryToName(MsgCategory()) +
         " is at least " + std::to_string(Magnitude64(Threshold())) + " percent.";
}

bool TCategoryProbabilityTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  // No TCombiningGuard is needed, as this test asks no other test. A cached answer stands for the
  // same content id even if the message's percentage has changed since it was given.
  if (!BeginEvaluateUnvalidated(msg, abort, answer)) return answer;
  const std::string name = Name();
  std::int32_t threshold;
  std::uint8_t category;
  {
    TCriticalSectionGuard lock(TestLock());
    threshold = FThreshold;
    category = FMsgCategory;
  }
  const std::int32_t percent = msg.GetCategoryProbability(category, false);
  const std::string categoryName = MsgCategoryToName(category);
  TSimpleHtml lines;
  lines.AddLine("The probability that this email is a " + categoryName + " is " +
                    std::to_string(percent) + " percent",
                kTotalLevel, kHtmlKindAll, true);
  lines.AddLine("Test threshold is " + std::to_string(threshold) + " percent.", kThresholdLevel,
                kHtmlKindAll, true);
  // Equality passes here, unlike in TSumTest: 75 percent meets a threshold of 75.
  const bool result = percent >= threshold;
  RecordStandardTest(msg, result);
  CacheResult(msg, result);
  PutHeadlineFirst(lines,
                   std::string("email ") + (result ? "passed" : "failed") +
                       " Category Probability Test: \"" + name + "\".",
                   kSumTestsHeadlineLevel);
  PublishExplanation(std::move(lines));
  return result;
}

}  // namespace halvorn
