/*
 * Holds what tests have in common: identity, stored settings, a cache for the last judged message,
 * the explanation and the statistics. An evaluation starts with BeginEvaluate or its unvalidated
 * form, which either supplies the answer or clears the explanation for new lines, and ends by
 * recording and caching the result. GetResultCode turns that cached result into a short text, from
 * which AdjustStats and GetCategoryProbability later recover the verdict. Fields are reached under
 * FLock, which is recursive, so a method holding it may call others that take it. TCombiningGuard
 * separately tracks, per thread, which tests are being validated or evaluated, to stop loops.
 */
#include "classify/framework/test_base.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/random_texts.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/abandonment.h"
#include "message/email_msg.h"

namespace halvorn {

namespace {

// Must stay equal to the length of kTestSectionPrefix, since SetNameFromSection cuts off this many
// characters without looking at them.
constexpr std::size_t kSectionPrefixLength = 5;  // "Test-"

}  // namespace

// Reads back what GetResultCode writes: Pa=y or Pa=n. On false the verdict is left untouched, and
// callers here pass it uninitialised, so they must check the answer before using it.
bool ResultCodeVerdict(const std::string& resultCode, TTrite& verdict) {
  if (resultCode.empty()) return false;
  const std::string pa = CommaTextValue(resultCode, "Pa");
  if (pa.size() != 1) return false;
  verdict = CharToTrite(pa[0]);
  return true;
}

// A new test gets a random id of five characters, which stays until SetUniqueId or a stored
// UniqueId replaces it.
TTest::TTest() : FUniqueId(RandomPrintable(5)) {}

TTest::~TTest() = default;

// ---- Fields

std::string TTest::Name() const {
  TCriticalSectionGuard guard(FLock);
  return FName;
}

void TTest::SetName(const std::string& name) {
  TCriticalSectionGuard guard(FLock);
  FName = name;
}

bool TTest::HasName(std::string_view name) const {
  TCriticalSectionGuard guard(FLock);
  return SameText1252(FName, name);
}

std::string TTest::OldName() const {
  TCriticalSectionGuard guard(FLock);
  return FOldName;
}

void TTest::SetOldName(const std::string& name) {
  TCriticalSectionGuard guard(FLock);
  FOldName = name;
}

std::string TTest::UniqueId() const {
  TCriticalSectionGuard guard(FLock);
  return FUniqueId;
}

void TTest::SetUniqueId(const std::string& id) {
  TCriticalSectionGuard guard(FLock);
  FUniqueId = id;
}

std::string TTest::Owner() const {
  TCriticalSectionGuard guard(FLock);
  return FOwner;
}

void TTest::SetOwner(const std::string& owner) {
  TCriticalSectionGuard guard(FLock);
  FOwner = owner;
}

std::int32_t TTest::StandardTestNum() const {
  TCriticalSectionGuard guard(FLock);
  return FStandardTestNum;
}

void TTest::SetStandardTestNum(std::int32_t number) {
  TCriticalSectionGuard guard(FLock);
  FStandardTestNum = number;
}

std::int32_t TTest::LastMsgKey() const {
  TCriticalSectionGuard guard(FLock);
  return FLastMsgKey;
}

bool TTest::LastResult() const {
  TCriticalSectionGuard guard(FLock);
  return FLastResult;
}

TSimpleHtml TTest::Explanation() const {
  TCriticalSectionGuard guard(FLock);
  return FExplanation;
}

TTestStats TTest::Stats() const {
  TCriticalSectionGuard guard(FLock);
  return FStats;
}

// The section follows the current name, so after a rename the test reads and writes under a
// different section.
std::string TTest::SectionName() const {
  return kTestSectionPrefix + Name();
}

// The reverse of SectionName: "Test-Foo" gives "Foo", while "Test-" or anything shorter gives an
// empty name.
void TTest::SetNameFromSection(const std::string& section) {
  SetName(section.size() > kSectionPrefixLength ? section.substr(kSectionPrefixLength) : "");
}

// ---- Settings

void TTest::SaveToIni(TQuorIniFile& ini) {
  std::string section;
  std::string uniqueId;
  std::int32_t standardTestNum;
  {
    // Name, id and number are copied in one step so that they belong together; the virtual calls
    // and the writing happen after the lock is released.
    TCriticalSectionGuard guard(FLock);
    section = kTestSectionPrefix + FName;
    uniqueId = FUniqueId;
    standardTestNum = FStandardTestNum;
  }
  const std::string stats = GetStatsText();
  ini.WriteString(section, "ClassName", ClassName());
  // A negative number means none. The key is then left out, and LoadFromIni reads its absence back
  // as -1.
  if (standardTestNum >= 0) ini.WriteInteger(section, "StandardTestNum", standardTestNum);
  ini.WriteString(section, "UniqueId", uniqueId);
  ini.WriteString(section, "TestStats", stats);
}

void TTest::LoadFromIni(TQuorIniFile& ini) {
  const std::string section = SectionName();
  const auto number = static_cast<std::int32_t>(ini.ReadInteger(section, "StandardTestNum", -1));
  // Without a stored id the test keeps the one it has. The statistics differ: SetStatsText
  // replaces them even when the key is missing.
  const std::string uniqueId = ini.ReadString(section, "UniqueId", UniqueId());
  const std::string stats = ini.ReadString(section, "TestStats", "");
  {
    TCriticalSectionGuard guard(FLock);
    FStandardTestNum = number;
    FUniqueId = uniqueId;
  }
  SetStatsText(stats);
}

namespace {

// The keys every test writes through TTest::SaveToIni: identity, not
// settings.
bool IsBaseTestKey(const std::string& key) {
  // Must match the keys written by TTest::SaveToIni. A key added there but not here would be taken
  // from the other test by CopySettingsFrom. A class must not use these names for settings of its
  // own, as they would not be copied.
  return SameText1252(key, "ClassName") || SameText1252(key, "StandardTestNum") ||
         SameText1252(key, "UniqueId") || SameText1252(key, "TestStats");
}

}  // namespace

// Refuses itself and a test of another class, whose keys would mean nothing here. This test keeps
// its own name, id, standard number and statistics.
bool TTest::CopySettingsFrom(TTest& source) {
  if (&source == this || source.ClassName() != ClassName()) return false;
  // The copy's class keys go through the class's own stored form, so that a
  // class needs no copy of its own to be edited: its section is written,
  // its class keys replaced by the copy's, and read back, all while the
  // lock (recursive) keeps the judging thread out.
  TQuorIniFile scratch("", true);
  // The source is written out before this test's lock is taken, so the method does not hold both
  // tests' locks at once, and two copies in opposite directions cannot block each other.
  source.SaveToIni(scratch);
  TStringList from;
  scratch.ReadSectionValues(source.SectionName(), from);
  TCriticalSectionGuard guard(FLock);
  TQuorIniFile own("", true);
  SaveToIni(own);
  const std::string section = SectionName();
  TStringList current;
  own.ReadSectionValues(section, current);
  TStringList merged;
  for (int i = 0; i < current.Count(); ++i)
    if (IsBaseTestKey(current.Names(i))) merged.Add(current[i]);
  for (int i = 0; i < from.Count(); ++i)
    if (!IsBaseTestKey(from.Names(i))) merged.Add(from[i]);
  // Erased first so that no old setting outlives the merge. If a weighted test with three entries
  // receives one, a leftover TestName1 would otherwise be loaded as a second entry.
  own.EraseSection(section);
  own.WriteSectionValues(section, merged);
  // This reads the statistics back too. They were written under the same lock, so no count made by
  // another thread in between can be lost.
  LoadFromIni(own);
  return true;
}

// This and the four methods below do nothing by default; a class overrides those that concern it,
// as TSumTest does for renamed tests.
void TTest::PhraseListRenamed(const std::string&, const std::string&) {}

void TTest::TestRenamed(const std::string&, const std::string&) {}

void TTest::Preprocess(TEmailMsg&) {}

void TTest::Train() {}

void TTest::TransStats() {}

// ---- Evaluation protocol

bool TTest::BeginEvaluateUnvalidated(TEmailMsg& msg, const std::atomic<bool>* abort, bool& answer) {
  // False tells the caller to return the answer as it stands; true tells it to judge. A stop
  // request gives false without looking at the cache.
  answer = false;
  if (Aborted(abort)) return false;
  const std::int32_t key = msg.GetContentId();
  TCriticalSectionGuard guard(FLock);
  // One message is remembered at a time. On a hit the explanation stays, because it still belongs
  // to this result.
  if (FLastMsgKey == key) {
    answer = FLastResult;
    return false;
  }
  FExplanation.Clear();
  return true;
}

bool TTest::BeginEvaluate(TEmailMsg& msg, const std::atomic<bool>* abort, bool& answer,
                          std::string_view invalidEnding) {
  // An invalid test answers false but caches nothing, so it is validated again at the next call
  // and can succeed once its settings are corrected. GetResultCode then has no result for this
  // message either.
  if (!BeginEvaluateUnvalidated(msg, abort, answer)) return false;
  const std::string reason = Validate();
  if (!reason.empty()) {
    AddExplanation("Test is invalid because " + reason + std::string(invalidEnding),
                   kInvalidTestLevel, true);
    return false;
  }
  return true;
}

void TTest::RecordStandardTest(TEmailMsg& msg, bool result) {
  RecordStandardTestAt(msg, StandardTestNum(), result);
}

void TTest::RecordStandardTestAt(TEmailMsg& msg, std::int32_t number, bool result) {
  // Numbers outside the range are ignored, which lets a test without a standard number (-1) go
  // through the same calls.
  if (number < 0 || number > kTriteMaxIndex) return;
  msg.WithInfo([&](TEmailInfo& info) { info.SetStandardTest(number, TriteFromBool(result)); });
}

void TTest::RecordStandardTestNoIfUnknown(TEmailMsg& msg, std::int32_t number) {
  if (number < 0 || number > kTriteMaxIndex) return;
  msg.WithInfo([&](TEmailInfo& info) { info.SetStandardTest(number, kTriteNo, true); });
}

// Key and result change under one lock, so a reader cannot match the new message with the previous
// result. The key is fetched before the lock is taken.
void TTest::CacheResult(TEmailMsg& msg, bool result) {
  const std::int32_t key = msg.GetContentId();
  TCriticalSectionGuard guard(FLock);
  FLastMsgKey = key;
  FLastResult = result;
}

void TTest::AddExplanation(const std::string& text, int level, bool addBreak, int kind) {
  TCriticalSectionGuard guard(FLock);
  // Here the kind comes before the break flag, the reverse of this method's own parameters. Both
  // convert silently between int and bool, so a swap would compile.
  FExplanation.AddLine(text, level, kind, addBreak);
}

void TTest::InsertExplanation(int index, const std::string& text, int level, bool addBreak,
                              int kind) {
  TCriticalSectionGuard guard(FLock);
  FExplanation.InsertLine(index, text, level, kind, addBreak);
}

void TTest::ClearExplanation() {
  TCriticalSectionGuard guard(FLock);
  FExplanation.Clear();
}

// Replaces the explanation in one step, so a reader does not see lines that are still being
// gathered.
void TTest::PublishExplanation(TSimpleHtml lines) {
  TCriticalSectionGuard guard(FLock);
  FExplanation = std::move(lines);
}

std::string IncompleteTestText(const std::string& reason) {
  return kIncompleteTestPrefix + reason + ".";
}

// With a reason, the text follows on a new line; without one it is returned unchanged.
std::string DescriptionWithReason(const std::string& reason, const std::string& text) {
  return reason.empty() ? text : IncompleteTestText(reason) + "\r\n" + text;
}

void PutHeadlineFirst(TSimpleHtml& lines, const std::string& headline, int level) {
  lines.InsertLine(0, headline, level, kHtmlKindAll, true);
}

void SetEveryLevel(TSimpleHtml& lines, int level) {
  for (int i = 0; i < lines.Count(); ++i) lines.SetLevel(i, level);
}

// ---- Combining tests

namespace {

// The step is part of the mark because a test may be validated while it is being evaluated, and
// that is not a loop.
struct TCombiningMark {
  const TTest* Test;
  TCombiningStep Step;
};

// The steps under way on this thread, innermost last.
thread_local std::vector<TCombiningMark> combiningMarks;

}  // namespace

// The loop check comes before the depth check, so a loop met at full depth is still reported as a
// loop. Marks belong to the thread, so two threads judging the same test do not refuse each other.
TCombiningGuard::TCombiningGuard(const TTest* test, TCombiningStep step) {
  for (const TCombiningMark& mark : combiningMarks)
    if (mark.Test == test && mark.Step == step) return;
  if (combiningMarks.size() >= static_cast<std::size_t>(kMaxCombiningDepth)) {
    FTooDeep = true;
    return;
  }
  combiningMarks.push_back({test, step});
  FEntered = true;
}

// A refused guard added no mark and must remove none. Removing the last mark is right only while
// guards end in the reverse order of their creation, so keep them as local variables.
TCombiningGuard::~TCombiningGuard() {
  if (FEntered) combiningMarks.pop_back();
}

std::string TCombiningGuard::Refusal() const {
  if (FEntered) return {};
  return FTooDeep ? kNestedTooDeep : kRefersBackToItself;
}

void TTest::LogEvaluation(TEmailMsg& msg, const std::string& detail) {
  const std::string subject = msg.GetReadableSubject(true);
  Log(Name(), "Msg " + subject + " " + detail, kEvaluationLogLevel, false);
}

// The closing steps for a test that was really judged. The headline is added before the detail,
// and the same detail text also goes to the log.
void TTest::CloseEvaluation(TEmailMsg& msg, bool result, const std::string& headline,
                            int headlineLevel, const std::string& detail, int detailLevel) {
  RecordStandardTest(msg, result);
  CacheResult(msg, result);
  AddExplanation(headline, headlineLevel, true);
  AddExplanation(detail, detailLevel, true);
  LogEvaluation(msg, detail);
}

// ---- Result code and statistics

std::string TTest::GetResultCode(std::int32_t msgKey) {
  bool result;
  {
    TCriticalSectionGuard guard(FLock);
    // -1 stands for no cached result. A msgKey of 0 accepts whichever message was judged last; any
    // other key must match it, or the code is empty.
    if (FLastMsgKey == -1) return {};
    if (msgKey != 0 && msgKey != FLastMsgKey) return {};
    result = FLastResult;
  }
  TStringList code;
  code.Add(std::string("Pa=") + (result ? "y" : "n"));
  return code.CommaText();
}

void TTest::AdjustStats(const TCategoryProbability& probability, const std::string& resultCode) {
  TTrite verdict;
  // A code without a usable verdict, such as the empty one of a test that was not judged, changes
  // no counts.
  if (!ResultCodeVerdict(resultCode, verdict)) return;
  TCriticalSectionGuard guard(FLock);
  FStats.AddVerdict(probability, verdict, 1.0);
}

void TTest::UserCategorised(std::uint8_t category, const std::string& resultCode) {
  // An error here ends as a log line under the test's name instead of stopping the caller.
  CatchAllButAbandonment(
      [&] {
        TCategoryProbability probability("UserAdjustStats");
        probability.SetCategory(category);
        AdjustStats(probability, resultCode);
      },
      [&](const std::string& error) {
        Log(Name(), "The categorisation did not reach the statistics: " + error, 5, true);
      });
}

void TTest::GetCategoryProbability(const std::string& resultCode,
                                   TCategoryProbability& probability) {
  TTrite verdict;
  // Leaves early without touching the probability or the global counts, so a test without a result
  // has no effect on the tests asked after it.
  if (!ResultCodeVerdict(resultCode, verdict)) return;
  const TTestStats stats = Stats();
  // The probability is measured against the counts the test asked before
  // left; this test's own sums replace them afterwards.
  stats.GetProbability(verdict, probability);
  for (std::uint8_t category = 1; category <= kMsgCategoryCount; ++category) {
    const TTestCategoryStats& counts = stats.Category(category);
    // Widened before adding, then capped: 4,000,000,000 plus 1,000,000,000 gives 4,294,967,295,
    // where 32-bit addition would wrap to 705,032,704.
    const std::uint64_t sum =
        std::uint64_t{counts.TruePositives} + std::uint64_t{counts.TrueNegatives};
    SetGlobalCategoryCount(category, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                         sum, std::numeric_limits<std::uint32_t>::max())));
  }
}

void TTest::CategoryProbabilityForMsg(TCategoryProbability& probability, std::int32_t msgKey) {
  GetCategoryProbability(GetResultCode(msgKey), probability);
}

bool TTest::ShowStats(TSimpleHtml& html, std::int32_t msgKey) {
  const std::string code = GetResultCode(msgKey);
  if (!code.empty()) {
    ShowCategoryProbabilities(code, html);
  } else {
    html.AddLine("No stat data available for test " + Name(), -1, kHtmlKindAll, true);
  }
  return true;
}

bool TTest::ShowCategoryProbabilities(const std::string& resultCode, TSimpleHtml& html) {
  TCategoryProbability probability;
  // Showing the figures goes through the same calculation as judging, so it also replaces the
  // global category counts.
  GetCategoryProbability(resultCode, probability);
  html.AddLine("Category Probabilities for Test" + Name(), -1, kHtmlKindAll, true);
  html.AddLine(probability.ToDisplayText(), -1, kHtmlKindAll, true);
  return true;
}

void TTest::ResetStats() {
  TCriticalSectionGuard guard(FLock);
  FStats.Clear();
}

std::string TTest::GetStatsText() {
  TCriticalSectionGuard guard(FLock);
  return FStats.SaveToText();
}

void TTest::SetStatsCounters(const std::vector<TStatsCounterValue>& values) {
  TCriticalSectionGuard guard(FLock);
  // Works on a copy, so an error partway leaves the counts as they were. Counters that are not
  // named in the values keep theirs.
  TTestStats stats = FStats;
  for (const TStatsCounterValue& value : values)
    stats.Category(value.Category).Counter(value.Counter) = value.Value;
  FStats = stats;
}

void TTest::SetStatsText(const std::string& text) {
  TTestStats stats;
  // The text is read into a fresh object before the lock is taken; the old counts are replaced
  // whole, not added to.
  stats.LoadFromText(text);
  TCriticalSectionGuard guard(FLock);
  FStats = stats;
}

}  // namespace halvorn
