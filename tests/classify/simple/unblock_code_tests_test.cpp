// The unblock-code tests against the keys of the processing options: codes
// in the Subject, in a delivery report's quoted bounce, in a base64
// attachment; codes that differ in case, stale codes the list still holds,
// short codes.
#include "classify/simple/unblock_code_tests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "classify/simple/simple_tests_support.h"
#include "foundation/app/log_capture.h"
#include "foundation/time/clock.h"
#include "message/processing_options.h"

namespace halvorn {
namespace {

using test::ExplanationLines;
using test::Fixture;
using test::Lines;
using test::LogRecord;
using test::MessageFromBytes;

// Ten hours past midnight on purpose: the fraction of a day lets the tests tell a key's age
// counted from midnight from an age counted from this moment.
const TDateTime kNow = EncodeDateTime(2024, 3, 15, 10, 0, 0);

// The clock at kNow and the options holding the issued keys with their ages
// in days (not culled: a key past PendholdTime is still in the list), for
// the object's lifetime.
class ScopedKeys {
 public:
  // FClock is built before the body runs, so the options are stored with the clock already frozen.
  explicit ScopedKeys(const std::vector<std::pair<std::string, int>>& keys) : FClock(kNow) {
    TProcessingOptions options;
    options.PendholdTime = 10;
    // floor drops the 10 hours and leaves the day number of today's midnight, so a key of age 9 is
    // dated nine whole days before that midnight.
    for (const auto& [key, age] : keys)
      options.Keys.AddNumber(key, static_cast<std::int64_t>(std::floor(kNow)) - age);
    SetProcessingOptions(kSingleUserName, options);
  }
  // Puts default options in place, not the ones found before, so two of these objects must not
  // overlap: the first to go would take the other's keys away. The clock is still frozen here, as
  // members go after this body.
  ~ScopedKeys() {
    TProcessingOptions defaults;
    SetProcessingOptions(kSingleUserName, defaults);
  }
  // A copy would reset the shared options when it ended, while the first object was still in use.
  ScopedKeys(const ScopedKeys&) = delete;
  ScopedKeys& operator=(const ScopedKeys&) = delete;

 private:
  ScopedClockForTests FClock;
};

// The body holds no code, so one that is found can only come from the Subject. The text goes into
// the header as it is and must not contain a line break.
TEmailMsgRef WithSubject(const std::string& subject) {
  return MessageFromBytes("Subject: " + subject + "\r\nFrom: a@example.org\r\n\r\nBody\r\n");
}

// With a limit of 10 days, the key of age 9 runs out at the coming midnight, 14 hours ahead, and
// the key of age 10 ran out at 00:00 today. Letter case is ignored, but the whole key must match:
// "Key=Fresh00" is only the front of a held key and fails.
TEST(UnblockCodeTests, HoldsValidKeyUsesTheCullRule) {
  // Valid until PendholdTime (10) days after the midnight that began the
  // key's day; the clock stands at 10:00.
  ScopedKeys keys({{"Key=Fresh001", 0}, {"Key=Edge0009", 9}, {"Key=Stale010", 10}});
  const auto options = GetGlobalProcessingOptions(kSingleUserName);
  EXPECT_TRUE(options->HoldsValidKey("KEY=FRESH001"));
  EXPECT_TRUE(options->HoldsValidKey("Key=Edge0009"));
  EXPECT_FALSE(options->HoldsValidKey("Key=Stale010"));
  EXPECT_FALSE(options->HoldsValidKey("Key=Fresh00"));
  EXPECT_FALSE(options->HoldsValidKey(""));
  // Culling works on a copy, leaving the stored options alone. The two keys left are those
  // HoldsValidKey accepted, so both follow one rule.
  TProcessingOptions culled = *options;
  culled.CullKeys();
  EXPECT_EQ(culled.Keys.Count(), 2);
}

TEST(UnblockCodeTests, ContainsUnblockCodeReadsTheSubject) {
  const char* const kPassed = "9 <br>email passed Contains Unblock Code Check \"Code\".";
  const char* const kFailed = "9 <br>email failed Contains Unblock Code Check \"Code\"";
  // Detail serves twice, in the explanation and in the log record. It quotes the code as the
  // Subject spells it, not as the list does, and names the first code where there are two. A code
  // that was never issued gets the same words as an expired one.
  struct Row {
    const char* Subject;
    bool Result;
    const char* Detail;
  } rows[] = {
      {"Re: your mail KEY=ab3de5f7", true, "email contains unblock code \"KEY=ab3de5f7\"."},
      {"Key=Ab3dE5f7 again, key=Stale011", true, "email contains unblock code \"Key=Ab3dE5f7\"."},
      {"Resent key=Stale011", false,
       "The invalid/expired unblock code \"key=Stale011\" was found in this email."},
      {"Only key=Ab3", false,
       "The invalid/expired unblock code \"key=Ab3\" was found in this email."},
      {"Keys are lost", false, "No unblock code was found in this email."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Subject);
    test::LogCapture log;
    // Against the limit of 10 days, age 2 is valid and age 11 is stale though still listed.
    ScopedKeys keys({{"Key=Ab3dE5f7", 2}, {"Key=Stale011", 11}});
    TContainsUnblockCodeTest test;
    test.SetName("Code");
    // Ties the test to standard number 60, from which the answer is read back off the message at
    // the end of the loop.
    test.SetStandardTestNum(60);
    auto msg = WithSubject(row.Subject);
    EXPECT_EQ(test.Evaluate(*msg, nullptr), row.Result);
    EXPECT_EQ(ExplanationLines(test),
              (Lines{row.Result ? kPassed : kFailed, std::string("9 <br>") + row.Detail}));
    EXPECT_TRUE(
        log.Contains(LogRecord("Code", "Msg " + std::string(row.Subject) + " " + row.Detail)))
        << log.Text();
    EXPECT_EQ(test::StandardTrite(*msg, 60), row.Result ? kTriteYes : kTriteNo);
  }
}

TEST(UnblockCodeTests, BouncedUnblockCodeReadsTheBodyPartsAndAttachedMessages) {
  const char* const kPassed = "9 <br>email passed Bounced Unblock Code Check \"Bounce\".";
  const char* const kFailed = "9 <br>email failed Bounced Unblock Code Check \"Bounce\"";
  const char* const kNone = "9 <br>No unblock code was found in this email.";
  // Explanation is a full list because its length varies: a valid code in the Subject makes the
  // test fail with four lines, the failed heading standing twice. Log can quote a code even on
  // failure, as for the stale one, and has empty quotes where none was picked up. In the last row
  // the first part's stale code hides the valid one after it, and the second part then decides.
  struct Row {
    const char* What;
    TEmailMsgRef Msg;
    std::vector<std::pair<std::string, int>> Keys;
    bool Result;
    Lines Explanation;
    const char* Log;
  } rows[] = {
      {"the bounce quoted in a delivery report",
       Fixture("delivery_report"),
       {{"key=AB3DE5F7", 1}},
       true,
       {kPassed, "9 <br>email contains unblock code \"Key=Ab3dE5f7\"."},
       "contains unblock code \"Key=Ab3dE5f7\"."},
      {"a stale code in the report",
       Fixture("delivery_report"),
       {{"Key=Ab3dE5f7", 11}},
       false,
       {kFailed, kNone},
       "contains no unblock code \"Key=Ab3dE5f7\"."},
      {"a code inside a base64 attachment",
       Fixture("base64_key"),
       {{"Key=Ab3dE5f7", 1}},
       false,
       {kFailed, kNone},
       "contains no unblock code \"\"."},
      {"a valid code in the Subject",
       WithSubject("Re: Key=Ab3dE5f7"),
       {{"Key=Ab3dE5f7", 1}},
       false,
       {kFailed, "9 <br>email contains valid unblock code: \"Key=Ab3dE5f7\"", kFailed, kNone},
       "contains no unblock code \"Key=Ab3dE5f7\"."},
      {"only the first code of a part is taken",
       MessageFromBytes("Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                        "Content-Type: text/plain\r\n\r\nold Key=Stale011 new Key=Ab3dE5f7\r\n"
                        "--b\r\nContent-Type: text/plain\r\n\r\nnew KEY=ab3de5f7\r\n--b--\r\n"),
       {{"Key=Ab3dE5f7", 1}, {"Key=Stale011", 12}},
       true,
       {kPassed, "9 <br>email contains unblock code \"KEY=ab3de5f7\"."},
       "contains unblock code \"KEY=ab3de5f7\"."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    test::LogCapture log;
    // The messages were built with the table, before these keys exist; the keys matter only once
    // Evaluate runs.
    ScopedKeys keys(row.Keys);
    TBouncedUnblockCodeTest test;
    test.SetName("Bounce");
    EXPECT_EQ(test.Evaluate(*row.Msg, nullptr), row.Result);
    EXPECT_EQ(ExplanationLines(test), row.Explanation);
    EXPECT_TRUE(log.Contains(LogRecord("Bounce", "Msg " + row.Msg->GetSubject() + " " + row.Log)))
        << log.Text();
    // The message is remembered after a false answer as well as after a true one.
    EXPECT_EQ(test.LastMsgKey(), row.Msg->GetContentId());
  }
}

TEST(UnblockCodeTests, WordsAndValidation) {
  TContainsUnblockCodeTest contains;
  TBouncedUnblockCodeTest bounced;
  EXPECT_EQ(contains.GetTypeName(), "Contains Unblock Code");
  EXPECT_EQ(bounced.GetTypeName(), "Bounced Unblock Code");
  EXPECT_EQ(contains.Describe(), "The message contains a valid unblock code.");
  EXPECT_EQ(bounced.Describe(), "The email contains a INVALID unblock code.");
  EXPECT_EQ(contains.GetNote(), "");
  // Without a name, Evaluate gives false and a single line with the reason from Validate, although
  // the Subject holds a code. An empty text from Validate means the test is valid.
  for (TTest* test : std::vector<TTest*>{&contains, &bounced}) {
    EXPECT_EQ(test->Validate(), "the Test has no name");
    auto msg = WithSubject("Key=Ab3dE5f7");
    EXPECT_FALSE(test->Evaluate(*msg, nullptr));
    EXPECT_EQ(ExplanationLines(*test),
              Lines{"9 <br>Test is invalid because the Test has no name."});
    test->SetName("N");
    EXPECT_EQ(test->Validate(), "");
  }
}

}  // namespace
}  // namespace halvorn
