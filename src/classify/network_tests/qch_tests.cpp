/*
 * Judges a message by the match records already kept on it: one test asks which category users or
 * staff gave to matching mail, the other how often such mail has been seen. Evaluate lets
 * BeginEvaluate settle the cases that need no judging, then takes one copy of the settings and one
 * of the records, each under its own lock, and judges from those copies. The judge step fills the
 * explanation lines and records standard tests on the way; the close step hands the answer and the
 * lines to CloseAnswer. The uniqueness test also stores its counts under the test's lock before
 * closing.
 */
#include "classify/network_tests/qch_tests.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "classify/framework/test_numbers.h"
#include "foundation/files/quor_ini_file.h"
#include "lists/qch/qch_records.h"
#include "message/email_msg.h"

namespace halvorn {

namespace {

constexpr int kQchLineLevel = 9;
// Strong matches: the uniqueness test's standard tests count their sightings.
constexpr double kStrongOverlap = 0.9;
// The overlap from which the users' votes are weighed.
constexpr double kWeightedVotesThreshold = 0.25;
// One test for each power of two from 2^0 to 2^14: 705 - 691 + 1 = 15 tests.
constexpr int kSeenPowers = TESTNUM_QUOR_SEEN_16384 - TESTNUM_QUOR_SEEN_1 + 1;

constexpr const char* kCategoryCheck = "Quorvantis Category Check";
constexpr const char* kUniquenessCheck = "Quorvantis Uniqueness Check";

void AddQchLine(TSimpleHtml& lines, const std::string& text) {
  lines.AddLine(text, kQchLineLevel, kHtmlKindAll, true);
}

// A stored setting held to a byte: a larger number reads as 255 rather than
// wrapping round to a small one.
std::uint8_t ByteSetting(std::int64_t value) {
  // The clamp works on the 64-bit value, before the cast: 300 gives 255 and -5 gives 0, where a
  // plain cast would give 44 and 251.
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

// Dividing by 100.0 keeps the fraction: a MinMatch of 50 asks for an overlap of 0.5, where integer
// division would ask for 0.
bool ReachesMinMatch(const TMsgSearchRec& record, std::uint8_t minMatch) {
  return QchMatchOverlap(record) >= minMatch / 100.0;
}

// The repetition factor without its fraction, held to 32 bits (a larger
// double has no integer to convert to).
std::int64_t TruncatedFactor(double factor) {
  // Both bounds are exact as doubles. 12.9 gives 12, -3.7 gives -3 and 5e9 gives 2147483647. The
  // result serves the explanation text; the verdict compares the full factor.
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(std::trunc(std::clamp(factor, low, high)));
}

}  // namespace

// ---------------------------------------------------------------------------
// TQchAnswerTest

TMsgSearchRecArray TQchAnswerTest::CopySearchRecs(TEmailMsg& msg) {
  // The returned array is built before the guard is destroyed, so the whole copy is made under the
  // message's lock and the caller can walk it without holding that lock.
  TCriticalSectionGuard guard(msg.MessageLock());
  return msg.SearchRecs();
}

// The order matters at the end: the headline goes in before SetEveryLevel so that it gets the
// common level too, and publishing comes last because it moves the lines away. The caller must not
// use its lines afterwards.
void TQchAnswerTest::CloseAnswer(TEmailMsg& msg, bool result, TSimpleHtml& lines,
                                 const std::string& check) {
  const std::string verdict = result ? "passed " : "failed ";
  RecordStandardTest(msg, result);
  CacheResult(msg, result);
  PutHeadlineFirst(lines, "email " + verdict + check + " \"" + Name() + "\".<br>", kQchLineLevel);
  LogEvaluation(msg, verdict + check);
  SetEveryLevel(lines, kQchLineLevel);
  PublishExplanation(std::move(lines));
}

// ---------------------------------------------------------------------------
// TQCHCategoryTest

TQCHCategoryTest::TSettings TQCHCategoryTest::Settings() const {
  // Hands out a copy, so a caller that reads several fields gets them all from the same
  // SetSettings call. Code that needs more than one field should call this once and keep the
  // result.
  TCriticalSectionGuard guard(TestLock());
  return FSettings;
}

void TQCHCategoryTest::SetSettings(const TSettings& settings) {
  TCriticalSectionGuard guard(TestLock());
  FSettings = settings;
}

void TQCHCategoryTest::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  const std::string section = SectionName();
  // One copy for all five keys, so an edit during the save cannot mix old and new values in the
  // section.
  const TSettings s = Settings();
  ini.WriteInteger(section, "MsgCategory", s.MsgCategory);
  ini.WriteInteger(section, "CategorizedBy", s.CategorizedBy);
  ini.WriteInteger(section, "MinWeight", s.MinWeight);
  ini.WriteInteger(section, "MinMatch", s.MinMatch);
  ini.WriteInteger(section, "MinVotes", s.MinVotes);
}

void TQCHCategoryTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  const std::string section = SectionName();
  TSettings s = Settings();
  // Both numbers stay 64-bit until their range is checked. A stored category of 257 is therefore
  // refused and becomes Mc_Virus; narrowed to a byte first, it would pass as category 1.
  const std::int64_t category = ini.ReadInteger(section, "MsgCategory", s.MsgCategory);
  const std::int64_t by = ini.ReadInteger(section, "CategorizedBy", s.CategorizedBy);
  s.MsgCategory = category >= Mc_Unknown && category <= Mc_Personal
                      ? static_cast<std::uint8_t>(category)
                      : std::uint8_t{Mc_Virus};
  s.CategorizedBy = by >= 0 && by <= kCategorizedByEither ? static_cast<std::uint8_t>(by)
                                                          : kCategorizedByEither;
  s.MinWeight = static_cast<std::int32_t>(ini.ReadInteger(section, "MinWeight", s.MinWeight));
  s.MinMatch = ByteSetting(ini.ReadInteger(section, "MinMatch", s.MinMatch));
  s.MinVotes = ByteSetting(ini.ReadInteger(section, "MinVotes", s.MinVotes));
  // The values are gathered in a local copy and put in place in one step, so an evaluation sees
  // either the old settings or the new ones, never half of each.
  SetSettings(s);
}

// The settings hold numbers only and name no phrase list, so a rename changes nothing here.
void TQCHCategoryTest::PhraseListRenamed(const std::string&, const std::string&) {}

std::string TQCHCategoryTest::Validate() {
  return Name().empty() ? std::string(kTestHasNoName) : std::string();
}

// Staff-only tests end the sentence early, since neither MinWeight nor MinVotes plays a part in
// the staff's verdict. With the default settings the sentence ends "by either Quorvantis or by
// other users where the email matches at least 50%, and has been categorized at least 1 times."
std::string TQCHCategoryTest::Describe() {
  const TSettings s = Settings();
  std::string text = "The email has been flagged as a " + MsgCategoryToName(s.MsgCategory);
  if (s.CategorizedBy == kCategorizedByStaff) return text + " by Quorvantis.";
  text += s.CategorizedBy == kCategorizedByUsers ? " by other users"
                                                 : " by either Quorvantis or by other users";
  // The sentence follows a negative MinWeight, while judging counts votes
  // from 0 down: MinWeight 0 counts votes but is described by its weight.
  if (s.MinWeight < 0)
    return text + " where the email matches at least " + std::to_string(s.MinMatch) +
           "%, and has been categorized at least " + std::to_string(s.MinVotes) + " times.";
  return text + " with a weight of at least " + std::to_string(s.MinWeight) + ".";
}

bool TQCHCategoryTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  // A false return means there is nothing left to judge: answer then already holds the result, and
  // none of the closing steps below run.
  if (!BeginEvaluate(msg, abort, answer, ".")) return answer;
  const TSettings s = Settings();
  const TMsgSearchRecArray records = CopySearchRecs(msg);
  const std::string category = MsgCategoryToName(s.MsgCategory);
  TSimpleHtml lines;
  // The checks run in a fixed order: attachments, users' votes, staff. The first that holds ends
  // judging with true; one that fails leaves its line and lets the next try. With
  // kCategorizedByEither the explanation can thus show the users' shortfall above the staff line
  // that passed the test.
  auto judge = [&] {
    if (records.empty()) {
      AddQchLine(lines, kNoQchInformation);
      return false;
    }
    // The staff's category of the first good match, as standard tests.
    for (const TMsgSearchRec& record : records) {
      if (Aborted(abort)) return false;
      if (!ReachesMinMatch(record, s.MinMatch)) continue;
      // Recorded whatever category this test asks for. Staff category 7 sets test 688 to yes and
      // the other seven to no; a staff category outside the loop's range sets all eight to no. The
      // break keeps later records from overwriting this, and when no record reaches MinMatch none
      // of the eight is touched.
      for (int c = Mc_ChainLetter; c <= Mc_CommercialSpam; ++c)
        RecordStandardTestAt(msg, TESTNUM_QUOR_CHAINLETTER - 1 + c,
                             record.Counts.StaffCategory == c);
      break;
    }
    // Only a virus test looks at single attachments. Finding none, or none that was called a
    // virus, does not settle the answer: the checks on the whole message still follow.
    if (s.MsgCategory == Mc_Virus) {
      TCheckSumArray attachments;
      msg.GetImageChecksums(attachments);
      if (attachments.empty()) {
        AddQchLine(lines, "No attachment information was found.");
      } else {
        for (const TMsgSearchRec& record : records) {
          // Attachment records are taken whatever their overlap; MinMatch is not consulted in this
          // loop.
          if (record.Kind != kMatchAttachment) continue;
          std::string attachment;
          // An attachment record's ItemId serves as the checksum by which the name is found. The
          // name appears only in the explanation and has no effect on the verdict.
          msg.GetAttachmentNameByCheckSum(static_cast<std::uint32_t>(record.ItemId), attachment);
          const std::string line = "Attachment \"" + attachment + "\"";
          const std::uint16_t votes = CategoryCount(record.Counts, Mc_Virus);
          // Each attachment has to reach MinVotes by itself; votes are not added up across
          // attachments as they are across records further down.
          if (s.CategorizedBy != kCategorizedByStaff && votes >= s.MinVotes) {
            AddQchLine(lines, line + " has been categorized by users as a virus " +
                                  std::to_string(votes) + " times.");
            return true;
          }
          if (s.CategorizedBy != kCategorizedByUsers && record.Counts.StaffCategory == Mc_Virus) {
            AddQchLine(lines, line + " has been categorized by Quorvantis as a virus.");
            return true;
          }
          AddQchLine(lines, line);
        }
      }
    }
    if (s.CategorizedBy != kCategorizedByStaff) {
      // MinWeight chooses the way of counting. At 0 or below, each record that reaches MinMatch
      // gives its plain votes; above 0, the votes are weighed by overlap from
      // kWeightedVotesThreshold up, and MinMatch and MinVotes have no say.
      if (s.MinWeight <= 0) {
        std::int64_t matches = 0;
        std::int64_t votes = 0;
        for (const TMsgSearchRec& record : records) {
          if (!ReachesMinMatch(record, s.MinMatch)) continue;
          ++matches;
          votes += CategoryCount(record.Counts, s.MsgCategory);
        }
        const std::string counted =
            "This email has been categorized by users as a " + category + " " +
            std::to_string(votes) + " times";
        // The sum over all counted records is compared: two records with 2 and 3 votes reach a
        // MinVotes of 5. With MinVotes 0 a sum of 0 passes, even when no record reached MinMatch.
        if (votes >= s.MinVotes) {
          AddQchLine(lines, counted + ".");
          AddQchLine(lines, "There were a total of " + std::to_string(matches) +
                                " email that matched this email within " +
                                std::to_string(s.MinMatch) + "%");
          return true;
        }
        AddQchLine(lines, counted + ", which is below the minimum threshold value of " +
                              std::to_string(s.MinVotes) + ".");
      } else {
        TMsgCategoryCounts weighted;
        WeightedQchCategoryCounts(records, weighted, kWeightedVotesThreshold);
        const std::int32_t weight = CategoryCount(weighted, s.MsgCategory);
        if (weight >= s.MinWeight) {
          AddQchLine(lines, "This email has been categorized by users as a " + category +
                                " with a weight of " + std::to_string(weight) + ".");
          return true;
        }
        AddQchLine(lines, "This weight given to category " + category + " by users is " +
                              std::to_string(weight) +
                              ", which is below the minimum threshold value of " +
                              std::to_string(s.MinWeight) + ".");
      }
    }
    // Reached by staff-only tests and by "either" tests whose users' votes fell short. Every
    // record that reaches MinMatch is tried here, not just the one that set the standard tests, so
    // a later record can still pass the test.
    if (s.CategorizedBy != kCategorizedByUsers) {
      for (const TMsgSearchRec& record : records) {
        if (ReachesMinMatch(record, s.MinMatch) && record.Counts.StaffCategory == s.MsgCategory) {
          AddQchLine(lines, "This email has been categorized by Quorvantis as a " + category + ".");
          return true;
        }
      }
      AddQchLine(lines, "This email has NOT been categorized by Quorvantis as a " + category + ".");
    }
    return false;
  };
  auto close = [&](bool result) { CloseAnswer(msg, result, lines, kCategoryCheck); };
  return JudgeThenClose(judge, close);
}

// ---------------------------------------------------------------------------
// TQCHUniquenessTest

TQCHUniquenessTest::TSettings TQCHUniquenessTest::Settings() const {
  TCriticalSectionGuard guard(TestLock());
  return FSettings;
}

void TQCHUniquenessTest::SetSettings(const TSettings& settings) {
  TCriticalSectionGuard guard(TestLock());
  FSettings = settings;
}

// The counts are replaced as a whole at the end of an evaluation, so a copy taken under the lock
// never mixes two messages.
TQCHUniquenessTest::TCounts TQCHUniquenessTest::Counts() const {
  TCriticalSectionGuard guard(TestLock());
  return FCounts;
}

void TQCHUniquenessTest::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  const std::string section = SectionName();
  const TSettings s = Settings();
  ini.WriteInteger(section, "MinWeight", s.MinWeight);
  ini.WriteInteger(section, "MinMatch", s.MinMatch);
  ini.WriteInteger(section, "MinVotes", s.MinVotes);
}

void TQCHUniquenessTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  const std::string section = SectionName();
  TSettings s = Settings();
  s.MinWeight = static_cast<std::int32_t>(ini.ReadInteger(section, "MinWeight", s.MinWeight));
  s.MinMatch = ByteSetting(ini.ReadInteger(section, "MinMatch", s.MinMatch));
  s.MinVotes = ByteSetting(ini.ReadInteger(section, "MinVotes", s.MinVotes));
  SetSettings(s);
}

// As in the category test, there is no phrase list name to follow.
void TQCHUniquenessTest::PhraseListRenamed(const std::string&, const std::string&) {}

std::string TQCHUniquenessTest::Validate() {
  return Name().empty() ? std::string(kTestHasNoName) : std::string();
}

// The default MinWeight of -100 gives the sentence about sightings, with 50% and 1 times; a
// MinWeight of 20 gives "a uniquness factor of at least 20".
std::string TQCHUniquenessTest::Describe() {
  const TSettings s = Settings();
  // As the category test's: MinWeight 0 counts but is described by weight.
  if (s.MinWeight < 0)
    return "The total of email matching your email at least " + std::to_string(s.MinMatch) +
           "%, have been seen at least " + std::to_string(s.MinVotes) + " times.";
  return "email has a uniquness factor of at least " + std::to_string(s.MinWeight) + ".";
}

bool TQCHUniquenessTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluate(msg, abort, answer, ".")) return answer;
  const TSettings s = Settings();
  const TMsgSearchRecArray records = CopySearchRecs(msg);
  TSimpleHtml lines;
  // Declared outside judge so that close can publish it. It starts at zero for each message, so a
  // message without records replaces the previous counts with zeros.
  TCounts counts;
  auto judge = [&] {
    if (records.empty()) {
      AddQchLine(lines, kNoQchInformation);
      return false;
    }
    for (const TMsgSearchRec& record : records) {
      if (QchMatchOverlap(record) < kStrongOverlap) continue;
      ++counts.StrongMatches;
      counts.StrongSightings += record.TimesEncountered;
    }
    // The tests are cumulative: 5 strong sightings set 691, 692 and 693 to yes (1, 2 and 4 are
    // reached) and the other twelve to no. This comes before the MinWeight choice, so they are
    // recorded in both modes.
    for (int k = 0; k < kSeenPowers; ++k)
      RecordStandardTestAt(msg, TESTNUM_QUOR_SEEN_1 + k,
                           counts.StrongSightings >= (std::int64_t{1} << k));
    counts.RepetitionFactor = RepetitionFactor(records);
    if (s.MinWeight > 0) {
      const std::string factor =
          "This email has a repetition factor of " +
          std::to_string(TruncatedFactor(counts.RepetitionFactor));
      // Compares the factor with its fraction, while the line shows it without: 9.9 against a
      // MinWeight of 10 fails and reads as 9. Both returns in this branch leave the counted pair
      // at 0.
      if (counts.RepetitionFactor >= s.MinWeight) {
        AddQchLine(lines, factor + ".");
        return true;
      }
      AddQchLine(lines, factor + ", which is below the minimum threshold value of " +
                            std::to_string(s.MinWeight) + ".");
      return false;
    }
    for (const TMsgSearchRec& record : records) {
      if (!ReachesMinMatch(record, s.MinMatch)) continue;
      ++counts.CountedMatches;
      counts.CountedSightings += record.TimesEncountered;
    }
    // The sightings decide, not the number of records: one record seen 40 times passes a MinVotes
    // of 40. With MinVotes 0, a sum of 0 passes as well.
    if (counts.CountedSightings < s.MinVotes) {
      AddQchLine(lines, "This email has been seen " + std::to_string(counts.CountedSightings) +
                            " times, which is below the minimum threshold value of " +
                            std::to_string(s.MinVotes) + ".");
      return false;
    }
    AddQchLine(lines, std::to_string(counts.CountedSightings) +
                          " email have been seen that match this email within " +
                          std::to_string(s.MinMatch) + "% (" +
                          std::to_string(counts.CountedMatches) + " different email total)");
    return true;
  };
  // The inner block limits the test's lock to the assignment, so it is released before the closing
  // steps begin.
  auto close = [&](bool result) {
    {
      TCriticalSectionGuard guard(TestLock());
      FCounts = counts;
    }
    CloseAnswer(msg, result, lines, kUniquenessCheck);
  };
  return JudgeThenClose(judge, close);
}

}  // namespace halvorn
