// The size test against message sizes Python counted, its size texts, and
// the own-address test on the recorded mailbox.
#include "classify/simple/size_and_address_tests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classify/simple/simple_tests_support.h"
#include "foundation/app/log_capture.h"
#include "foundation/files/quor_ini_file.h"

namespace halvorn {
namespace {

using test::ExplanationLines;
using test::Fixture;
using test::Lines;
using test::LogRecord;
using test::MessageFromBytes;

// Messages of exactly the sizes asked for, made and counted by Python.
const char* const kSizedMessages = R"PY(
import sys
for size in map(int, sys.argv[1:]):
    head = b'Subject: Size %d\r\nFrom: a@example.org\r\n\r\n' % size
    rest = size - len(head)
    lines = (rest - 3) // 80
    rest -= 80 * lines
    data = head + (b'x' * 78 + b'\r\n') * lines + b'x' * (rest - 2) + b'\r\n'
    sys.stdout.write('%d %s\n' % (len(data), data.hex()))
)PY";

// Sizes, output lines and rows are matched by index, so the three must stay in the same order.
TEST(MsgSizeTest, PassesAboveTheLimit) {
  const std::vector<std::string> sizes = {"999", "1234", "100000", "100001", "1000001"};
  // The sizes become the script's arguments. For 999 the headers take 42 bytes, leaving 957; (957
  // - 3) // 80 gives 11 full lines, and the last 77 bytes are 75 letters and a line end.
  // Subtracting 3 keeps at least one letter in that last line.
  std::vector<std::string> argv = {test::PythonPath(), "-c", kSizedMessages};
  argv.insert(argv.end(), sizes.begin(), sizes.end());
  const test::CommandResult python = test::RunCommand(argv);
  ASSERT_EQ(python.ExitCode, 0) << python.Output;
  const std::vector<std::string> lines = test::OutputLines(python.Output);
  // Stops here on a short output, since the loop indexes the lines by size.
  ASSERT_EQ(lines.size(), sizes.size());
  const struct Row {
    bool Result;
    const char* Detail;
  } rows[] = {
      {false, "email size is 999 bytes (aprox. 999 bytes)"},
      {false, "email size is 1234 bytes (aprox. 1 Kilobytes)"},
      {false, "email size is 100 Kilobytes (aprox. 100 Kilobytes)"},
      {true, "email size is 100001 bytes (aprox. 100 Kilobytes)"},
      {true, "email size is 1000001 bytes (aprox. 1 Megabytes)"},
  };
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    // The length Python counted must be the one asked for before the message is used to judge
    // anything.
    ASSERT_EQ(lines[i].substr(0, lines[i].find(' ')), sizes[i]);
    // A new capture for each size, so a record from an earlier round can't satisfy the check.
    test::LogCapture log;
    TEmailMsgRef msg =
        MessageFromBytes(test::BytesFromHex(lines[i].substr(lines[i].find(' ') + 1)));
    EXPECT_EQ(msg->GetSize(), std::stoi(sizes[i]));
    TMsgSizeTest test;
    test.SetName("Big");
    // The limit itself still fails: 100000 bytes is not above it, 100001 is.
    test.SetMaxBytes(100000);
    test.SetStandardTestNum(70);
    EXPECT_EQ(test.Evaluate(*msg, nullptr), rows[i].Result);
    // The passed and failed headlines differ in wording and in the closing full stop, so each is
    // compared in full.
    EXPECT_EQ(ExplanationLines(test),
              (Lines{rows[i].Result ? "9 <br>email passed Message Size Check \"Big\"."
                                    : "9 <br>email failed Message Size Code Check \"Big\"",
                     std::string("9 <br>") + rows[i].Detail}));
    // "Size 1234" in the record is the message's subject, which the script wrote, not a size text.
    // The log says "Code Check" for both outcomes, unlike the explanation.
    EXPECT_TRUE(log.Contains(LogRecord("Big", "Msg Size " + sizes[i] +
                                                  (rows[i].Result ? " passed" : " failed") +
                                                  " Message Size Code Check")))
        << log.Text();
    // The answer is also stored on the message, under the number given to SetStandardTestNum.
    EXPECT_EQ(test::StandardTrite(*msg, 70), rows[i].Result ? kTriteYes : kTriteNo);
  }
}

TEST(MsgSizeTest, SizeTextsLimitAndWords) {
  const struct Row {
    std::int64_t Size;
    const char* Exact;
    const char* Approximate;
  } rows[] = {
      {999, "999 bytes", "999 bytes"},
      {1234, "1234 bytes", "1 Kilobytes"},
      {100000, "100 Kilobytes", "100 Kilobytes"},
      {1000001, "1000001 bytes", "1 Megabytes"},
      {2000000000, "2 Gigabytes", "2 Gigabytes"},
      {2147483647, "2147483647 bytes", "2 Gigabytes"},
  };
  // Units go by thousands. The exact text uses a unit only when nothing is left over, so 100000 is
  // 100 Kilobytes but 1234 stays in bytes; the approximate text drops the remainder and gives 1
  // Kilobytes.
  for (const Row& row : rows) {
    EXPECT_EQ(SizeText(row.Size, false), row.Exact) << row.Size;
    EXPECT_EQ(SizeText(row.Size, true), row.Approximate) << row.Size;
  }

  TMsgSizeTest test;
  test.SetName("Big");
  EXPECT_EQ(test.GetTypeName(), "Message Size Check");
  EXPECT_EQ(test.MaxBytes(), 0);
  // A new test has the limit 0, which doesn't validate, so it must be given a limit before it can
  // pass a message.
  EXPECT_EQ(test.Validate(), "Maximun size must be greater than zero.");
  auto msg = Fixture("html_only");
  EXPECT_FALSE(test.Evaluate(*msg, nullptr));
  // The reason already ends in a full stop and the explanation adds another, hence the two.
  EXPECT_EQ(ExplanationLines(test),
            Lines{"9 <br>Test is invalid because Maximun size must be greater than zero.."});
  test.SetMaxBytes(100000);
  // The description uses the exact size text, so a limit of 1234 is not shortened to 1 Kilobytes.
  EXPECT_EQ(test.Describe(), "The total email size is greater than 100 Kilobytes.");
  test.SetMaxBytes(1234);
  EXPECT_EQ(test.Describe(), "The total email size is greater than 1234 bytes.");
  // Saving keeps the limit.
  TQuorIniFile ini("");
  test.SaveToIni(ini);
  EXPECT_EQ(test.MaxBytes(), 1234);
  // The section is named after the test, so the name must be set before saving.
  EXPECT_EQ(ini.ReadString("Test-Big", "MaxBytes", ""), "1234");
  // The limit is still a valid 1234, which leaves the missing name as the only complaint.
  test.SetName("");
  EXPECT_EQ(test.Validate(), "the Test has no name");
}

// ---------------------------------------------------------------------------
// Own address

TEST(MyAddrTest, LooksForTheMailboxInToAndCC) {
  struct Row {
    const char* What;
    const char* Mailbox;  // empty: none recorded
    bool Result;
    const char* Headline;
    const char* Log;  // empty: no record
  } rows[] = {
      {"in capitals in To", "me@example.com", true,
       "9 <br>email passed Contains My Address Check \"Mine\".\"me@example.com\" found in To: "
       "Tag.",
       ""},
      {"in CC", "other@EXAMPLE.net", true,
       "9 <br>email passed Contains My Address Check \"Mine\".\"other@EXAMPLE.net\" found in CC: "
       "Tag.",
       ""},
      {"in neither", "stranger@example.com", false,
       "9 <br>email failed Contains My Address Check \"Mine\".",
       "failed Contains My Address Check."},
      {"no mailbox known", "", true,
       "9 <br>email passed Contains My Address Check \"Mine\" by default, as we couldn't find what "
       "mailbox the email came from.",
       "passed Contains My Address Check."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    test::LogCapture log;
    // Each row needs a fresh message, because both the mailbox and the stored answer are kept on
    // it.
    auto msg = Fixture("alternative");  // To: ME@EXAMPLE.COM, CC: Other <other@example.net>
    // The last row leaves the value unset, which is the case that passes by default.
    if (*row.Mailbox != '\0') msg->SetInfoValue(TEmailInfoKey::MailBox, row.Mailbox);
    TMyAddrTest test;
    test.SetName("Mine");
    test.SetStandardTestNum(80);
    // Case is ignored both ways: a small-letter mailbox matches the capitals in To, and one with
    // capitals matches the small letters in CC. The explanation quotes the mailbox as recorded,
    // not as the header spells it.
    EXPECT_EQ(test.Evaluate(*msg, nullptr), row.Result);
    EXPECT_EQ(ExplanationLines(test), Lines{row.Headline});
    EXPECT_EQ(test::StandardTrite(*msg, 80), row.Result ? kTriteYes : kTriteNo);
    // Finding the address writes no log record; failing, or passing by default, does.
    if (*row.Log != '\0') {
      EXPECT_TRUE(
          log.Contains(LogRecord("Mine", "Msg Re: Fw: Meeting today " + std::string(row.Log))))
          << log.Text();
    } else {
      // The phrase is searched without "passed" or "failed", so a record of either outcome would
      // be noticed.
      EXPECT_FALSE(log.Contains("Contains My Address")) << log.Text();
    }
  }
  TMyAddrTest test;
  EXPECT_EQ(test.GetTypeName(), "Contains My Address");
  EXPECT_EQ(test.Describe(), "The incoming email has my address in either the To or the CC tags.");
  EXPECT_EQ(test.Validate(), "the Test has no name");
  auto msg = Fixture("alternative");
  // This message has no mailbox recorded, which would pass by default in a named test. The answer
  // is false because validation comes first.
  EXPECT_FALSE(test.Evaluate(*msg, nullptr));
  EXPECT_EQ(ExplanationLines(test), Lines{"9 <br>Test is invalid because the Test has no name"});
}

}  // namespace
}  // namespace halvorn
