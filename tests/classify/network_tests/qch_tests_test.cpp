// The category and uniqueness checks on match records: hand-computed tables
// (thresholds met exactly, staff categories as standard tests, attachments,
// weighted and counted votes, sightings past 32 bits), a model of both
// judgements in Python (tests/data/qch_answer_model.py) on random record
// arrays, the rules file, and the corpus with records of its own checksums.
#include "classify/network_tests/qch_tests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classify/framework/test_list.h"
#include "classify/framework/test_numbers.h"
#include "classify/network_tests/qch_tests_support.h"
#include "foundation/app/log_capture.h"
#include "foundation/files/quor_ini_file.h"
#include "support/list_text.h"

namespace halvorn {
namespace {

using test::Explained;
using test::Lines;
using test::Rec;
using test::StandardLetters;

using CategorySettings = TQCHCategoryTest::TSettings;
using UniquenessSettings = TQCHUniquenessTest::TSettings;

// Both names are compared as whole strings: in the headline that Explained builds, in the log
// records and against GetTypeName. A change of wording in the checks has to be made here too.
constexpr const char* kCategoryCheck = "Quorvantis Category Check";
constexpr const char* kUniquenessCheck = "Quorvantis Uniqueness Check";
// The largest 32-bit count. Two records seen this often add up to 4294967294, which only a wider
// sum can hold.
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
// Stands for the picture's checksum in the rows below.
constexpr std::int32_t kPictureItem = -777;

// The braces fill the settings in field order, so the arguments must keep the order of TSettings.
// The sign of minWeight picks the judgement: above 0 votes are weighted by overlap, at 0 or below
// they are counted and held against minMatch and minVotes.
CategorySettings CategoryOf(std::uint8_t category, std::uint8_t by, std::int32_t minWeight,
                            std::uint8_t minMatch, std::uint8_t minVotes) {
  return {category, by, minWeight, minMatch, minVotes};
}

// The name is part of the expected headline, and a test without a name is invalid and judges
// nothing, so a name has to be set before Evaluate.
std::shared_ptr<TQCHCategoryTest> MakeCategoryTest(const CategorySettings& settings,
                                                   const std::string& name = "Cat") {
  auto test = std::make_shared<TQCHCategoryTest>();
  test->SetName(name);
  test->SetSettings(settings);
  return test;
}

// As for the category test, but under another default name, which the uniqueness rows expect in
// their headline.
std::shared_ptr<TQCHUniquenessTest> MakeUniquenessTest(const UniquenessSettings& settings,
                                                       const std::string& name = "Seen") {
  auto test = std::make_shared<TQCHUniquenessTest>();
  test->SetName(name);
  test->SetSettings(settings);
  return test;
}

// The records of a row on the message, the picture's checksum put in.
TEmailMsgRef RowMessage(bool picture, std::vector<TMsgSearchRec> records) {
  // A row that uses kPictureItem has to ask for the picture: the plain message has no image,
  // PictureChecksum then gives 0, and the record would carry item 0.
  TEmailMsgRef msg = picture ? test::PictureMessage() : test::PlainMessage();
  const std::int32_t checksum = test::PictureChecksum(*msg);
  // The records came in by value, so the table keeps its placeholder. Other items stay as they
  // are: 12345 belongs to no attachment, and its row expects an empty attachment name.
  for (TMsgSearchRec& record : records)
    if (record.ItemId == kPictureItem) record.ItemId = checksum;
  test::SetRecords(*msg, records);
  return msg;
}

// The attachment rows rest on this: exactly one image checksum, from which the message finds the
// name pic.gif again.
TEST(QchTestsFixture, ThePictureIsTheMessagesOneImageAttachment) {
  auto msg = test::PictureMessage();
  TCheckSumArray images;
  msg->GetImageChecksums(images);
  ASSERT_EQ(images.size(), 1u);
  std::string name;
  msg->GetAttachmentNameByCheckSum(images[0], name);
  EXPECT_EQ(name, test::kPictureName);
  // Emptied first, so that the check on the plain message does not depend on whether the call
  // clears the array itself.
  images.clear();
  test::PlainMessage()->GetImageChecksums(images);
  EXPECT_TRUE(images.empty());
}

// One judgement: the settings and records that go in, then the answer, the standard tests and the
// explanation that must come out.
struct CategoryRow {
  const char* What;
  CategorySettings Settings;
  bool Picture;
  std::vector<TMsgSearchRec> Records;
  bool Result;
  // One letter for each of eight tests, chain letter first and spam last. The rows expect u
  // throughout when no message match reaches MinMatch; otherwise n, with y at the best match's
  // staff category. So nnnnnnny is a staff verdict of commercial spam.
  const char* Staff;  // standard tests 682 to 689
  // The bare texts in the order they are published. Explained puts the headline before them and
  // adds the level and the line break.
  Lines Details;
};

// Overlap is common / (common + extra + missing), so counts of 1, 1, 0 give exactly 0.5 and pass
// at MinMatch 50, while 49, 51, 0 give 0.49 and fail. In the MinWeight 0 row the overlaps are 1.0,
// 0.75 and 0.25: the first two count with 2 + 1 = 3 votes, the ten votes of the third are left
// out.
TEST(QchCategoryTest, JudgesTheRecordsAsComputedByHand) {
  // The defaults look for a virus named by users or staff, with MinWeight -100, MinMatch 50 and
  // MinVotes 1, so these rows judge by counted votes.
  const CategorySettings defaults;
  // The weight of 350 comes from 10 votes at overlap 0.25 and 1 vote at 1.0: 10 * 0.25 + 1 = 3.5,
  // times 100. The record with 100 votes has an overlap of 1/5 = 0.2, below the 0.25 from which
  // votes are weighted, and adds nothing. The same records pass at MinWeight 100 and fail at 400.
  const CategoryRow rows[] = {
      {"no records", defaults, false, {}, false, "uuuuuuuu", {kNoQchInformation}},
      {"an overlap of exactly 0.5 reaches MinMatch 50",
       defaults,
       false,
       {Rec().Counts(1, 1, 0).Votes(Mc_Virus, 1)},
       true,
       "nnnnnnnn",
       {"No attachment information was found.",
        "This email has been categorized by users as a Virus 1 times.",
        "There were a total of 1 email that matched this email within 50%"}},
      {"an overlap just below 0.5 does not",
       defaults,
       false,
       {Rec().Counts(49, 51, 0).Votes(Mc_Virus, 9)},
       false,
       "uuuuuuuu",
       {"No attachment information was found.",
        "This email has been categorized by users as a Virus 0 times, which is below the "
        "minimum threshold value of 1.",
        "This email has NOT been categorized by Quorvantis as a Virus."}},
      {"the best match's staff category 8 as standard tests",
       CategoryOf(Mc_CommercialSpam, kCategorizedByStaff, -100, 50, 1),
       false,
       {Rec().Counts(95, 5, 0).Staff(Mc_CommercialSpam), Rec().Counts(60, 40, 0).Staff(Mc_Bulk)},
       true,
       "nnnnnnny",
       {"This email has been categorized by Quorvantis as a Commercial Spam."}},
      {"a staff category with its flag bit names no category",
       CategoryOf(Mc_CommercialSpam, kCategorizedByStaff, -100, 50, 1),
       false,
       {Rec().Counts(1, 0, 0).Staff(0x80 | Mc_CommercialSpam)},
       false,
       "nnnnnnnn",
       {"This email has NOT been categorized by Quorvantis as a Commercial Spam."}},
      {"MinWeight 0 counts votes of the good matches",
       CategoryOf(Mc_CommercialSpam, kCategorizedByUsers, 0, 50, 3),
       false,
       {Rec().Counts(1, 0, 0).Votes(Mc_CommercialSpam, 2),
        Rec().Counts(3, 1, 0).Votes(Mc_CommercialSpam, 1).Votes(Mc_Personal, 5),
        Rec().Counts(1, 3, 0).Votes(Mc_CommercialSpam, 10)},
       true,
       "nnnnnnnn",
       {"This email has been categorized by users as a Commercial Spam 3 times.",
        "There were a total of 2 email that matched this email within 50%"}},
      {"one virus vote on a matched attachment passes with the defaults",
       defaults,
       true,
       {Rec(kMatchAttachment).Item(kPictureItem).Votes(Mc_Virus, 1)},
       true,
       "uuuuuuuu",
       {"Attachment \"pic.gif\" has been categorized by users as a virus 1 times."}},
      {"the staff's virus on an attachment, users' votes not asked",
       CategoryOf(Mc_Virus, kCategorizedByStaff, -100, 50, 1),
       true,
       {Rec(kMatchAttachment).Item(kPictureItem).Votes(Mc_Virus, 5).Staff(Mc_Virus)},
       true,
       "uuuuuuuu",
       {"Attachment \"pic.gif\" has been categorized by Quorvantis as a virus."}},
      {"attachments without enough votes are listed, then users and staff",
       CategoryOf(Mc_Virus, kCategorizedByEither, -100, 50, 2),
       true,
       {Rec(kMatchAttachment).Item(kPictureItem).Votes(Mc_Virus, 1),
        Rec(kMatchAttachment).Item(12345).Staff(Mc_Bulk)},
       false,
       "uuuuuuuu",
       {"Attachment \"pic.gif\"", "Attachment \"\"",
        "This email has been categorized by users as a Virus 0 times, which is below the "
        "minimum threshold value of 2.",
        "This email has NOT been categorized by Quorvantis as a Virus."}},
      {"votes weighted by overlap from 0.25",
       CategoryOf(Mc_CommercialSpam, kCategorizedByUsers, 100, 50, 1),
       false,
       {Rec().Counts(1, 3, 0).Votes(Mc_CommercialSpam, 10),
        Rec().Counts(1, 4, 0).Votes(Mc_CommercialSpam, 100),
        Rec().Counts(2, 0, 0).Votes(Mc_CommercialSpam, 1)},
       true,
       "nnnnnnnn",
       {"This email has been categorized by users as a Commercial Spam with a weight of 350."}},
      {"a weight below MinWeight",
       CategoryOf(Mc_CommercialSpam, kCategorizedByUsers, 400, 50, 1),
       false,
       {Rec().Counts(1, 3, 0).Votes(Mc_CommercialSpam, 10),
        Rec().Counts(1, 4, 0).Votes(Mc_CommercialSpam, 100),
        Rec().Counts(2, 0, 0).Votes(Mc_CommercialSpam, 1)},
       false,
       "nnnnnnnn",
       {"This weight given to category Commercial Spam by users is 350, which is below the "
        "minimum threshold value of 400."}},
      {"category 0 has no votes; MinVotes 0 passes; MinMatch 0 takes every record",
       CategoryOf(Mc_Unknown, kCategorizedByEither, -100, 0, 0),
       false,
       {Rec().Counts(0, 1, 0).Votes(Mc_CommercialSpam, 3), Rec(kMatchRepetition)},
       true,
       "nnnnnnnn",
       {"This email has been categorized by users as a Unknown 0 times.",
        "There were a total of 2 email that matched this email within 0%"}},
  };
  for (const CategoryRow& row : rows) {
    SCOPED_TRACE(row.What);
    // A new test and a new message for each row, so that no kept answer or standard test of an
    // earlier row can show up in this one.
    auto test = MakeCategoryTest(row.Settings);
    auto msg = RowMessage(row.Picture, row.Records);
    // Evaluate has to run first: the standard tests, the explanation and the result code read
    // below are what it leaves behind.
    EXPECT_EQ(test->Evaluate(*msg, nullptr), row.Result);
    EXPECT_EQ(StandardLetters(*msg, TESTNUM_QUOR_CHAINLETTER, TESTNUM_QUOR_SPAM), row.Staff);
    // The standard test for personal mail lies outside the eight letters above and stays unset in
    // every row, even where a record has votes for Mc_Personal.
    EXPECT_EQ(StandardLetters(*msg, TESTNUM_QUOR_PERSONAL, TESTNUM_QUOR_PERSONAL), "u");
    EXPECT_EQ(test::ExplanationLines(*test), Explained(row.Result, kCategoryCheck, "Cat", row.Details));
    EXPECT_EQ(test->GetResultCode(msg->GetContentId()), row.Result ? "Pa=y" : "Pa=n");
  }
}

// Like CategoryRow, for the sightings. The settings are MinWeight, MinMatch and MinVotes in that
// order, so {10, 50, 1} asks for a repetition factor of at least 10.
struct UniquenessRow {
  const char* What;
  UniquenessSettings Settings;
  std::vector<TMsgSearchRec> Records;
  bool Result;
  // Fifteen letters for the steps 1, 2, 4 and so on, doubling up to 16384. A total of 1000 strong
  // sightings reaches the ten steps up to 512 but not 1024: ten y, then five n.
  const char* Seen;  // standard tests 691 to 705
  Lines Details;
  // 64 bits wide, because the sum of two records at kIntMax is expected in full.
  std::int64_t StrongSightings;
};

// In the row with 1000 strong sightings, overlaps of 0.9 and 1.0 give 600 + 400. The third record,
// at 0.5, reaches MinMatch and so counts in the 6000 of the explanation, but not as strong. The
// factor 23 agrees with item 95 divided by 4 sightings, 23.75, cut to a whole number: it meets
// MinWeight 10 and misses 24.
TEST(QchUniquenessTest, JudgesTheRecordsAsComputedByHand) {
  const UniquenessSettings defaults;
  const UniquenessRow rows[] = {
      {"no records", defaults, {}, false, "uuuuuuuuuuuuuuu", {kNoQchInformation}, 0},
      {"strong sightings of 1000",
       defaults,
       {Rec().Counts(9, 1, 0).Seen(600), Rec().Counts(1, 0, 0).Seen(400),
        Rec().Counts(1, 1, 0).Seen(5000)},
       true,
       "yyyyyyyyyynnnnn",
       {"6000 email have been seen that match this email within 50% (3 different email total)"},
       1000},
      {"negative sightings",
       defaults,
       {Rec().Counts(1, 0, 0).Seen(-5)},
       false,
       "nnnnnnnnnnnnnnn",
       {"This email has been seen -5 times, which is below the minimum threshold value of 1."},
       -5},
      {"sightings past 32 bits do not wrap",
       defaults,
       {Rec().Counts(1, 0, 0).Seen(kIntMax), Rec().Counts(1, 0, 0).Seen(kIntMax)},
       true,
       "yyyyyyyyyyyyyyy",
       {"4294967294 email have been seen that match this email within 50% (2 different email "
        "total)"},
       4294967294LL},
      {"a repetition factor that reaches MinWeight",
       {10, 50, 1},
       {Rec(kMatchRepetition).Item(95).Seen(4)},
       true,
       "nnnnnnnnnnnnnnn",
       {"This email has a repetition factor of 23."},
       0},
      {"a repetition factor below MinWeight",
       {24, 50, 1},
       {Rec(kMatchRepetition).Item(95).Seen(4)},
       false,
       "nnnnnnnnnnnnnnn",
       {"This email has a repetition factor of 23, which is below the minimum threshold value of "
        "24."},
       0},
      {"MinWeight 0 counts sightings",
       {0, 50, 2},
       {Rec().Counts(1, 0, 0).Seen(1), Rec(kMatchRepetition).Item(1000).Seen(1)},
       false,
       "ynnnnnnnnnnnnnn",
       {"This email has been seen 1 times, which is below the minimum threshold value of 2."},
       1},
  };
  for (const UniquenessRow& row : rows) {
    SCOPED_TRACE(row.What);
    auto test = MakeUniquenessTest(row.Settings);
    // No row here refers to the picture, so the plain message will do for all of them.
    auto msg = RowMessage(false, row.Records);
    EXPECT_EQ(test->Evaluate(*msg, nullptr), row.Result);
    EXPECT_EQ(StandardLetters(*msg, TESTNUM_QUOR_SEEN_1, TESTNUM_QUOR_SEEN_16384), row.Seen);
    EXPECT_EQ(test::ExplanationLines(*test),
              Explained(row.Result, kUniquenessCheck, "Seen", row.Details));
    // Read after Evaluate. This sum decides the Seen letters, while the explanation reports every
    // sighting that reaches MinMatch, so the two may differ as 1000 and 6000 do.
    EXPECT_EQ(test->Counts().StrongSightings, row.StrongSightings);
  }
}

// The protocol's steps: the test's own standard test, the cache, the log
// record, an invalid test, a message judged before.
TEST(QchTests, FollowTheEvaluationProtocol) {
  // The capture has to exist before the first Evaluate, or the log records looked for below would
  // not be in it.
  test::LogCapture log;
  auto category = MakeCategoryTest({});
  // Besides the standard tests for staff categories, a test writes its own answer to the number
  // set here; it is read back below as yes.
  category->SetStandardTestNum(42);
  // A name of its own tells its log record apart from that of the category test.
  auto uniqueness = MakeUniquenessTest({}, "Unique");
  // One record that parts the two tests: a virus vote on the attachment is enough for the category
  // test, but it is no sighting of the message, so the uniqueness test fails.
  auto msg = RowMessage(true, {Rec(kMatchAttachment).Item(kPictureItem).Votes(Mc_Virus, 1)});
  EXPECT_TRUE(category->Evaluate(*msg, nullptr));
  EXPECT_FALSE(uniqueness->Evaluate(*msg, nullptr));
  EXPECT_EQ(test::StandardTrite(*msg, 42), kTriteYes);
  EXPECT_TRUE(log.Contains(test::LogRecord("Cat", "Msg Picture passed Quorvantis Category Check")));
  EXPECT_TRUE(
      log.Contains(test::LogRecord("Unique", "Msg Picture failed Quorvantis Uniqueness Check")));

  // Judged once: new records change nothing for the same message.
  const Lines before = test::ExplanationLines(*category);
  // Without records a fresh judgement would be false, as the first row of the category table
  // shows. The answer therefore stays true only if it is the kept one.
  test::SetRecords(*msg, {});
  EXPECT_TRUE(category->Evaluate(*msg, nullptr));
  EXPECT_EQ(test::ExplanationLines(*category), before);

  // Both tests are driven through their base class, since refusing an invalid test and stopping on
  // abort must work alike for them.
  for (TTest* test : std::initializer_list<TTest*>{category.get(), uniqueness.get()}) {
    SCOPED_TRACE(test->Name());
    test->SetName("");
    // A message neither test has judged, so that the answer kept for the earlier one cannot hide
    // the refusal.
    auto other = test::PlainMessage();
    EXPECT_FALSE(test->Evaluate(*other, nullptr));
    EXPECT_EQ(test::ExplanationLines(*test), (Lines{"9 <br>Test is invalid because the Test has no name."}));
    // A refused judgement must not be recorded as the last message, or the test would go on giving
    // that answer once it had a name again.
    EXPECT_NE(test->LastMsgKey(), other->GetContentId());
    std::atomic<bool> abort{true};
    // The name has to come back before the next call; otherwise the test would be refused as
    // invalid and the abort flag would not be what stops it.
    test->SetName("Back");
    // The flag is already set when Evaluate begins. The false it returns is no judgement, so again
    // the message is not recorded.
    EXPECT_FALSE(test->Evaluate(*other, &abort));
    EXPECT_NE(test->LastMsgKey(), other->GetContentId());
  }
}

// The texts are compared letter for letter. A staff-only test mentions neither overlap nor votes,
// and for users' votes the wording turns between MinWeight -1, which speaks of matches and times,
// and 0, which speaks of weight.
TEST(QchTests, DescribeTheirSettings) {
  const std::pair<CategorySettings, const char*> categories[] = {
      {{},
       "The email has been flagged as a Virus by either Quorvantis or by other users where the "
       "email matches at least 50%, and has been categorized at least 1 times."},
      {CategoryOf(Mc_CommercialSpam, kCategorizedByStaff, -100, 50, 1),
       "The email has been flagged as a Commercial Spam by Quorvantis."},
      // Judging counts votes at MinWeight 0; the description speaks of weight.
      {CategoryOf(Mc_Personal, kCategorizedByUsers, 0, 80, 3),
       "The email has been flagged as a Personal by other users with a weight of at least 0."},
      {CategoryOf(Mc_Bulk, kCategorizedByUsers, -1, 80, 3),
       "The email has been flagged as a Bulk by other users where the email matches at least "
       "80%, and has been categorized at least 3 times."},
      {CategoryOf(Mc_Hoax, kCategorizedByEither, 250, 50, 1),
       "The email has been flagged as a Hoax by either Quorvantis or by other users with a weight "
       "of at least 250."},
  };
  for (const auto& [settings, text] : categories) EXPECT_EQ(MakeCategoryTest(settings)->Describe(), text);
  // The wording turns at the same point here: at MinWeight 0 the description names a factor,
  // although judging at 0 counts sightings.
  const std::pair<UniquenessSettings, const char*> uniqueness[] = {
      {{}, "The total of email matching your email at least 50%, have been seen at least 1 times."},
      {{0, 50, 1}, "email has a uniquness factor of at least 0."},
      {{7, 90, 2}, "email has a uniquness factor of at least 7."},
  };
  for (const auto& [settings, text] : uniqueness)
    EXPECT_EQ(MakeUniquenessTest(settings)->Describe(), text);
  EXPECT_EQ(MakeCategoryTest({})->GetTypeName(), kCategoryCheck);
  EXPECT_EQ(MakeUniquenessTest({})->GetTypeName(), kUniquenessCheck);
}

// ---------------------------------------------------------------------------
// Against the Python model

std::string RecordJson(const TMsgSearchRec& r) {
  std::string counts;
  // The model gets the votes as a plain list, so the position stands for the category: the first
  // entry is Mc_ChainLetter, the last Mc_Personal.
  for (std::uint8_t c = Mc_ChainLetter; c <= Mc_Personal; ++c)
    counts += (counts.empty() ? "" : ",") + std::to_string(CategoryCount(r.Counts, c));
  // The small integer fields go through std::to_string, which prints them as numbers; added to the
  // text directly they would become single characters. The item is written signed, while CaseJson
  // writes the attachment's key unsigned, so the two texts differ for a checksum with the top bit
  // set.
  return "{\"kind\":" + std::to_string(r.Kind) + ",\"times\":" + std::to_string(r.TimesEncountered) +
         ",\"counts\":[" + counts + "],\"staff\":" + std::to_string(r.Counts.StaffCategory) +
         ",\"item\":" + std::to_string(r.ItemId) + ",\"extra\":" + std::to_string(r.ExtraCount) +
         ",\"common\":" + std::to_string(r.CommonCount) +
         ",\"missing\":" + std::to_string(r.MissingCount) + "}";
}

// One message that both tests judge, each with its own settings. Picture says which of the two
// fixture messages carries the records.
struct ModelCase {
  CategorySettings Category;
  UniquenessSettings Uniqueness;
  bool Picture = false;
  std::vector<TMsgSearchRec> Records;
};

// Random record arrays and settings, with the values where the judgements
// turn: thresholds met exactly, negative and huge counts, every kind.
class CaseMaker {
 public:
  // A fixed seed repeats the same cases on every run with one standard library. Another library
  // may draw other numbers from it, which does no harm, as the model answers whatever was drawn.
  explicit CaseMaker(std::uint32_t seed) : FRandom(seed) {}

  // Every draw moves the one generator on, so adding, dropping or reordering a Pick changes all
  // later cases.
  ModelCase Make(std::int32_t picture) {
    ModelCase c;
    // The virus category comes up in about 40 of 100 cases, a third outright and a tenth of the
    // rest, so that virus votes on attachments often matter.
    const auto category = static_cast<std::uint8_t>(Pick(0, 2) == 0 ? Mc_Virus : Pick(0, 9));
    c.Category = {category, static_cast<std::uint8_t>(Pick(0, 2)), Weight(), Byte(), Threshold()};
    c.Uniqueness = {Weight(), Byte(), Threshold()};
    c.Picture = Pick(0, 2) > 0;
    const int count = Pick(0, 9) == 0 ? 0 : Pick(1, 12);
    // Records are aimed at the category test's MinMatch. The uniqueness test has a MinMatch drawn
    // separately and meets it exactly only by chance.
    for (int i = 0; i < count; ++i) c.Records.push_back(Record(picture, c.Category.MinMatch));
    return c;
  }

 private:
  // Both ends are included, so an array of nine values needs Pick(0, 8). A value added to one of
  // the lists below is drawn only if the bound beside it grows too.
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(FRandom); }

  std::int32_t Any() {
    return std::uniform_int_distribution<std::int32_t>(std::numeric_limits<std::int32_t>::min(),
                                                       kIntMax)(FRandom);
  }

  // MinMatch.
  std::uint8_t Byte() {
    // 101 and 255 ask for more than a complete overlap; 0 lets every record in.
    const std::uint8_t usual[] = {0, 1, 2, 5, 50, 90, 100, 101, 255};
    return Pick(0, 1) ? usual[Pick(0, 8)] : static_cast<std::uint8_t>(Pick(0, 255));
  }

  // MinVotes.
  std::uint8_t Threshold() {
    // Three in four are at most 5, the range in which most of the drawn votes lie, so that passing
    // and failing both occur.
    return static_cast<std::uint8_t>(Pick(0, 3) ? Pick(0, 5) : Pick(0, 255));
  }

  std::int32_t Weight() {
    // Values at which votes and sightings are counted, drawn half the time; the positive ones in
    // the next list bring in the weight and the repetition factor.
    const std::int32_t counting[] = {-100, -1, 0};
    const std::int32_t usual[] = {1, 2, 23, 100, 350, 65535, 65536, kIntMax};
    const int pick = Pick(0, 5);
    return pick < 3 ? counting[Pick(0, 2)] : pick < 5 ? usual[Pick(0, 7)] : Any();
  }

  std::int32_t Times() {
    // 511 and 512 lie on either side of a step of the Seen tests, and 16384 is the last step. The
    // two extremes make sums leave the 32-bit range.
    const std::int32_t usual[] = {0, 1, -1, 511, 512, 1000, 16384, kIntMax,
                                  std::numeric_limits<std::int32_t>::min()};
    return Pick(0, 1) ? usual[Pick(0, 8)] : Pick(0, 3) ? Pick(-50, 5000) : Any();
  }

  std::uint16_t Votes() {
    // A quarter of the draws spans all 16 bits, three in twenty are 0, and the remaining three in
    // five are 1 to 5.
    return static_cast<std::uint16_t>(Pick(0, 3) == 0 ? Pick(0, 65535) : Pick(0, 4) == 0 ? 0
                                                                                       : Pick(1, 5));
  }

  TMsgSearchRec Record(std::int32_t picture, std::uint8_t minMatch) {
    const int kind = Pick(0, 5);
    // Half the records are message matches and a sixth attachments. The last third takes any kind
    // from 0 to 6, whatever that number means to the checks.
    Rec r(static_cast<std::uint8_t>(kind < 3 ? kMatchMessage : kind < 4 ? kMatchAttachment : Pick(0, 6)));
    switch (Pick(0, 4)) {
      case 0:  // exactly at the category test's MinMatch
        // With MinMatch 75 this gives 75 common and 25 extra, an overlap of exactly 0.75. Above
        // 100 the extra count is held at 0 rather than going negative, so 255 gives 255 of 255,
        // which is 1.0.
        r.Counts(minMatch, 100 - std::min<int>(minMatch, 100), 0);
        break;
      case 1:
        // Overlaps of 9/9, 9/10, 10/10 and 10/11: exactly 0.9 and a little above it.
        r.Counts(Pick(9, 10), Pick(0, 1), 0);  // about the strong overlap
        break;
      case 2:
        // Small and partly negative counts, among them 0, 0, 0, where the overlap would have a
        // divisor of zero.
        r.Counts(Pick(-2, 3), Pick(-1, 3), Pick(0, 3));
        break;
      case 3:
        // Three counts from the full range, whose sum often does not fit in 32 bits.
        r.Counts(Any(), Any(), Any());
        break;
      default:
        r.Counts(Pick(0, 20), Pick(0, 20), Pick(0, 20));
    }
    r.Seen(Times());
    for (std::uint8_t c = Mc_ChainLetter; c <= Mc_Personal; ++c)
      if (Pick(0, 2) == 0) r.Votes(c, Votes());
    // 0x87 is the virus category 7 with the flag bit set, which names no category. The repeated
    // zeros make a record without a staff category more likely.
    const std::uint8_t staff[] = {0, 0, 0, 7, 8, 9, 1, 0x87, 255};
    r.Staff(Pick(0, 1) ? staff[Pick(0, 8)] : static_cast<std::uint8_t>(Pick(0, 10)));
    const int item = Pick(0, 3);
    // A quarter of the items is the picture's checksum. In a case built on the plain message it
    // matches no attachment, which is wanted as well.
    r.Item(item == 0 ? picture : item == 1 ? Pick(-1000, 1000) : Any());
    return r;
  }

  std::mt19937 FRandom;
};

std::string CaseJson(const ModelCase& c, const std::string& pictureChecksum) {
  std::string records;
  for (const TMsgSearchRec& r : c.Records) records += (records.empty() ? "" : ",") + RecordJson(r);
  const CategorySettings& s = c.Category;
  const UniquenessSettings& u = c.Uniqueness;
  // The attachments object stays empty for the plain message. The name Model has to be the one
  // given to both tests, because the headlines in the model's answer carry it.
  return "{\"records\":[" + records + "],\"attachments\":{" +
         (c.Picture ? "\"" + pictureChecksum + "\":\"" + test::kPictureName + "\"" : "") +
         "},\"category\":{\"MsgCategory\":" + std::to_string(s.MsgCategory) +
         ",\"CategorizedBy\":" + std::to_string(s.CategorizedBy) +
         ",\"MinWeight\":" + std::to_string(s.MinWeight) +
         ",\"MinMatch\":" + std::to_string(s.MinMatch) +
         ",\"MinVotes\":" + std::to_string(s.MinVotes) +
         "},\"uniqueness\":{\"MinWeight\":" + std::to_string(u.MinWeight) +
         ",\"MinMatch\":" + std::to_string(u.MinMatch) +
         ",\"MinVotes\":" + std::to_string(u.MinVotes) + "},\"name\":\"Model\"}";
}

// What the model prints for one case, made from the tests' own answers.
std::string Rendered(TTest& test, TEmailMsg& msg, const char* tag, std::int32_t from,
                     std::int32_t to) {
  // Evaluate comes first, since the letters and the explanation are its results. The text starts
  // with a line such as "C 1 nnnnnnny", followed by one L line for each line of the explanation.
  const bool result = test.Evaluate(msg, nullptr);
  std::string text = std::string(tag) + " " + (result ? "1" : "0") + " " +
                     StandardLetters(msg, from, to) + "\n";
  const TSimpleHtml lines = test.Explanation();
  for (int i = 0; i < lines.Count(); ++i) {
    // The printed text leaves the level out, so it is checked here and not by the comparison with
    // the model.
    EXPECT_EQ(lines.GetLevel(i), 9);
    text += "L " + lines[i] + "\n";
  }
  return text;
}

TEST(QchTests, AgreeWithAModelOfTheirJudgementOnRandomRecords) {
  constexpr int kCases = 1000;
  const std::uint32_t picture = static_cast<std::uint32_t>(
      test::PictureChecksum(*test::PictureMessage()));
  // 0 is what PictureChecksum returns for a message without images; the records aimed at the
  // attachment would then miss it.
  ASSERT_NE(picture, 0u);
  CaseMaker maker(20240315);
  std::vector<ModelCase> cases;
  std::string json = "[";
  for (int i = 0; i < kCases; ++i) {
    cases.push_back(maker.Make(static_cast<std::int32_t>(picture)));
    // The cases enter the array in index order, and the model's blocks are matched to them by
    // position alone.
    json += (i ? "," : "") + CaseJson(cases.back(), std::to_string(picture));
  }
  json += "]";
  // One run of the model answers the whole array, instead of starting Python once for each case.
  const test::CommandResult model =
      test::RunCommand({test::PythonPath(), test::DataPath("qch_answer_model.py")}, json);
  ASSERT_EQ(model.ExitCode, 0) << model.Output;
  std::vector<std::string> expected;
  std::string block;
  for (const std::string& line : test::OutputLines(model.Output)) {
    // A line with a single equals sign ends a case. The other lines get their line break back, so
    // that a block can equal the text from Rendered. Anything after the last sign would be
    // dropped.
    if (line == "=") {
      expected.push_back(block);
      block.clear();
    } else {
      block += line + "\n";
    }
  }
  // Must hold before the loop below, which uses one index for both vectors.
  ASSERT_EQ(expected.size(), cases.size());

  auto category = MakeCategoryTest({}, "Model");
  auto uniqueness = MakeUniquenessTest({}, "Model");
  int differences = 0;
  // Stops after five differing cases, because each failure prints its complete case and a common
  // cause would otherwise print up to a thousand.
  for (std::size_t i = 0; i < cases.size() && differences < 5; ++i) {
    const ModelCase& c = cases[i];
    auto msg = c.Picture ? test::PictureMessage() : test::PlainMessage();
    test::SetRecords(*msg, c.Records);
    category->SetSettings(c.Category);
    uniqueness->SetSettings(c.Uniqueness);
    // The two calls may run in either order. Each test fills its own range of standard tests and
    // its own explanation, and the joined text has the category part first in any case.
    const std::string judged =
        Rendered(*category, *msg, "C", TESTNUM_QUOR_CHAINLETTER, TESTNUM_QUOR_SPAM) +
        Rendered(*uniqueness, *msg, "U", TESTNUM_QUOR_SEEN_1, TESTNUM_QUOR_SEEN_16384);
    if (judged != expected[i]) ++differences;
    // The JSON in the message is the case as the model received it, so a failure can be replayed
    // with the model alone.
    EXPECT_EQ(judged, expected[i]) << "case " << i << ": " << CaseJson(c, std::to_string(picture));
  }
}

// ---------------------------------------------------------------------------
// The rules file

TEST(QchTestsStorage, SectionsRoundTripByteForByte) {
  // The stored numbers differ from the defaults, so a key that is not read shows up. MinVotes 200
  // also needs the whole unsigned byte: read as a signed one it would be -56.
  const std::string rules =
      "[TestList]\r\nTest0=Test-Spam by staff\r\nTest1=Test-Seen often\r\n\r\n"
      "[Test-Spam by staff]\r\nClassName=TQCHCategoryTest\r\nStandardTestNum=700\r\n"
      "UniqueId=QcAt1\r\nMsgCategory=8\r\nCategorizedBy=0\r\nMinWeight=-5\r\nMinMatch=75\r\n"
      "MinVotes=3\r\n\r\n"
      "[Test-Seen often]\r\nClassName=TQCHUniquenessTest\r\nUniqueId=QcUn2\r\nMinWeight=12\r\n"
      "MinMatch=90\r\nMinVotes=200\r\n\r\n";
  TTestList list;
  test::LoadListText(list, rules);
  ASSERT_EQ(list.Count(), 2);
  auto category = std::dynamic_pointer_cast<TQCHCategoryTest>(list.Items(0));
  auto uniqueness = std::dynamic_pointer_cast<TQCHUniquenessTest>(list.Items(1));
  ASSERT_TRUE(category && uniqueness);
  const CategorySettings c = category->Settings();
  EXPECT_EQ(c.MsgCategory, Mc_CommercialSpam);
  EXPECT_EQ(c.CategorizedBy, kCategorizedByStaff);
  EXPECT_EQ(c.MinWeight, -5);
  EXPECT_EQ(c.MinMatch, 75);
  EXPECT_EQ(c.MinVotes, 3);
  EXPECT_EQ(uniqueness->Settings().MinVotes, 200);
  // Nothing has been judged or trained yet, so saving has to give back the same bytes, with the
  // keys in the same order and the same line ends.
  EXPECT_EQ(test::SaveListText(list), rules);

  // Statistics come back after a restart: saved, loaded by a new list.
  category->UserCategorised(Mc_CommercialSpam, "Pa=y");
  uniqueness->UserCategorised(Mc_Personal, "Pa=n");
  const std::string saved = test::SaveListText(list);
  // The counts just recorded are now part of the saved text; if it still equalled the rules, the
  // reload below would show nothing.
  EXPECT_NE(saved, rules);
  TTestList restarted;
  test::LoadListText(restarted, saved);
  EXPECT_EQ(restarted.Items(0)->GetStatsText(), category->GetStatsText());
  EXPECT_EQ(restarted.Items(1)->GetStatsText(), uniqueness->GetStatsText());
  // Guards the two comparisons above, which would also hold if the statistics texts were empty.
  EXPECT_FALSE(restarted.Items(0)->GetStatsText().empty());
  EXPECT_EQ(test::SaveListText(restarted), saved);
}

// Values out of range load held to what the fields can mean; a value that
// is no 32-bit number leaves the current one.
TEST(QchTestsStorage, OutOfRangeValuesLoadClamped) {
  // Each row stores one key and lists all five values expected afterwards; those not stored stay
  // at 7, 2, -100, 50 and 1. MinMatch and MinVotes go to the nearest bound, 500 to 255 and -3 to
  // 0. A category of 10 does not become 9 but leaves 7. MinWeight 4294967296 is 2 to the power 32:
  // cut to 32 bits it would be 0, but -100 stays.
  const struct Row {
    const char* Key;
    const char* Stored;
    int Category, By, MinWeight, MinMatch, MinVotes;
  } rows[] = {
      {"MsgCategory", "9", 9, 2, -100, 50, 1},      {"MsgCategory", "10", 7, 2, -100, 50, 1},
      {"MsgCategory", "-1", 7, 2, -100, 50, 1},     {"MsgCategory", "0", 0, 2, -100, 50, 1},
      {"CategorizedBy", "3", 7, 2, -100, 50, 1},    {"CategorizedBy", "-1", 7, 2, -100, 50, 1},
      {"CategorizedBy", "1", 7, 1, -100, 50, 1},    {"MinMatch", "500", 7, 2, -100, 255, 1},
      {"MinMatch", "-3", 7, 2, -100, 0, 1},         {"MinVotes", "500", 7, 2, -100, 50, 255},
      {"MinVotes", "256", 7, 2, -100, 50, 255},     {"MinWeight", "-2147483648", 7, 2, -2147483647 - 1, 50, 1},
      {"MinWeight", "4294967296", 7, 2, -100, 50, 1}, {"MinWeight", "many", 7, 2, -100, 50, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Key) + "=" + row.Stored);
    TTestList list;
    // The same key goes into both sections. For the uniqueness test MsgCategory and CategorizedBy
    // are no settings, and its own three values must come through unchanged.
    test::LoadListText(list,
                       "[TestList]\r\nTest0=Test-A\r\nTest1=Test-B\r\n[Test-A]\r\n"
                       "ClassName=TQCHCategoryTest\r\n" +
                           std::string(row.Key) + "=" + row.Stored +
                           "\r\n[Test-B]\r\nClassName=TQCHUniquenessTest\r\n" + row.Key + "=" +
                           row.Stored + "\r\n");
    ASSERT_EQ(list.Count(), 2);
    const CategorySettings c = std::dynamic_pointer_cast<TQCHCategoryTest>(list.Items(0))->Settings();
    EXPECT_EQ(c.MsgCategory, row.Category);
    EXPECT_EQ(c.CategorizedBy, row.By);
    EXPECT_EQ(c.MinWeight, row.MinWeight);
    EXPECT_EQ(c.MinMatch, row.MinMatch);
    EXPECT_EQ(c.MinVotes, row.MinVotes);
    const UniquenessSettings u =
        std::dynamic_pointer_cast<TQCHUniquenessTest>(list.Items(1))->Settings();
    EXPECT_EQ(u.MinWeight, row.MinWeight);
    EXPECT_EQ(u.MinMatch, row.MinMatch);
    EXPECT_EQ(u.MinVotes, row.MinVotes);
  }
}

// ---------------------------------------------------------------------------
// The corpus

// Records made of the message's own checksums: a kind-2 record for each
// (those of its image attachments name them), message matches of every
// overlap, and records no service should send.
std::vector<TMsgSearchRec> CorpusRecords(TEmailMsg& msg) {
  TCheckSumArray checksums;
  msg.GetCheckSums(checksums, false);
  std::vector<TMsgSearchRec> records;
  const int n = static_cast<int>(checksums.size());
  // Overlaps climb from 0 as i grows. With ten checksums, i = 8 gives 8 common and 2 extra, 0.8,
  // and i = 9 gives 9 common, 1 extra and 1 missing, 9/11. The attachment records go through 0 to
  // 2 virus votes and staff categories 0 to 9.
  for (int i = 0; i < n; ++i) {
    records.push_back(Rec(kMatchAttachment)
                          .Item(static_cast<std::int32_t>(checksums[static_cast<std::size_t>(i)]))
                          .Votes(Mc_Virus, static_cast<std::uint16_t>(i % 3))
                          .Staff(static_cast<std::uint8_t>(i % 10)));
    // 65535 is the most a 16-bit vote count can hold, so a few records already take the sum of
    // votes far past 16 bits.
    records.push_back(
        Rec().Counts(i, n - i, i % 4).Seen(i * 1000).Votes(Mc_CommercialSpam, 65535).Staff(8));
  }
  // The counts add up to 4294967293, past 32 bits, with a negative common count on top.
  records.push_back(Rec().Counts(-1, kIntMax, kIntMax).Seen(std::numeric_limits<std::int32_t>::min()));
  records.push_back(Rec().Counts(kIntMax, kIntMax, kIntMax).Seen(kIntMax).Staff(255));
  records.push_back(Rec(kMatchRepetition).Item(std::numeric_limits<std::int32_t>::min()).Seen(1));
  records.push_back(Rec(200).Counts(1, 0, 0).Seen(-1).Item(0));
  // Sorted only once the odd records are in, so that they take their places among the others.
  SortMsgSearchRecs(records);
  return records;
}

// No expected answers exist for these messages. What is checked is that each judgement is
// finished, agrees with its own result code and explains itself.
TEST(QchTestsCorpus, EveryMessageWithRecordsOfItsOwnChecksums) {
  const std::vector<std::string> files = test::CorpusSample();
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  // Counted and weighted votes, counted sightings and a repetition factor, with MinMatch at 0 and
  // 100 and MinVotes at 0 and 255. The same four tests go through all messages, so each has to
  // move on from the answer it holds.
  std::vector<std::shared_ptr<TTest>> tests = {
      MakeCategoryTest({}), MakeCategoryTest(CategoryOf(Mc_CommercialSpam, 1, 50, 0, 255)),
      MakeUniquenessTest({}), MakeUniquenessTest({5, 100, 0})};
  int judged = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    TEmailMsgRef msg = test::MessageFromBytes(test::CorpusMessageBytes(file));
    test::SetRecords(*msg, CorpusRecords(*msg));
    for (const auto& test : tests) {
      const bool answer = test->Evaluate(*msg, nullptr);
      EXPECT_EQ(test->GetResultCode(msg->GetContentId()), answer ? "Pa=y" : "Pa=n");
      // The headline and at least one line of detail; even a message without records has the line
      // that there is no information.
      EXPECT_GE(test->Explanation().Count(), 2);
      ++judged;
    }
  }
  EXPECT_GT(judged, 0);
}

}  // namespace
}  // namespace halvorn
