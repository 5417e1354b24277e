// The header-value, body-text and relay tests on fixture messages made with
// Python's email package: answer, explanation, log record and standard-test
// trites per case; their words; following list renames; and the header-value
// test against Python's decoding of every corpus Subject.
#include "classify/framework/value_tests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "classify/framework/test_numbers.h"
#include "classify/simple/simple_tests_support.h"
#include "foundation/app/log_capture.h"

namespace halvorn {
namespace {

using test::ExplanationLines;
using test::Fixture;
using test::Lines;
using test::LogRecord;
using test::MessageFromBytes;
using test::ScopedPhraseLists;

// A list row of a table: the list's name and entries (no list when the name
// is empty).
struct TListSpec {
  const char* Name = "";
  Lines Entries;
  // Rows that give only a name and entries get a list of plain strings; address and IP lists have
  // to name their type.
  std::uint8_t Type = pltStrings;
};

void AddList(ScopedPhraseLists& lists, const TListSpec& spec) {
  // The first character is read without a null check, so Name must point to a string. The default
  // "" keeps a row written as {} valid, and such a row adds no list.
  if (*spec.Name != '\0') lists.Add(spec.Name, spec.Entries, spec.Type);
}

// One judgement: the answer, the explanation lines and the log record.
struct TOutcome {
  bool Answer;
  // The first line is the verdict and the last the detail, each written as "level <br>text".
  // ExpectJudgement takes the last line apart, so an expected outcome needs at least one line, and
  // its last line must hold a "<br>".
  Lines Explanation;
};

// Runs the message through the test twice and compares everything a judgement leaves behind. The
// log capture must exist before the call, or the record would not be in it. The test needs to be
// valid as well: an invalid one is not cached, and the last check would fail.
void ExpectJudgement(TTest& test, TEmailMsg& msg, const TOutcome& expected,
                     const test::LogCapture& log) {
  EXPECT_EQ(test.Evaluate(msg, nullptr), expected.Answer);
  EXPECT_EQ(ExplanationLines(test), expected.Explanation);
  // The record is "Msg " + the readable subject + " " + the detail line (without its
  // level and "<br>").
  const std::string detail =
      expected.Explanation.back().substr(expected.Explanation.back().find("<br>") + 4);
  // The expected record is built from the detail line. For "6 <br>The text ..." the cut falls four
  // characters after the start of "<br>", which leaves "The text ...".
  EXPECT_TRUE(
      log.Contains(LogRecord(test.Name(), "Msg " + msg.GetReadableSubject(true) + " " + detail)))
      << log.Text();
  // Judged once: the second call answers from the cache.
  EXPECT_EQ(test.Evaluate(msg, nullptr), expected.Answer);
  // The cache is keyed by the message's content id, so this shows that the judgement was stored
  // for this message.
  EXPECT_EQ(test.LastMsgKey(), msg.GetContentId());
}

// The headers come without a final line break. The one added here ends the last header, and the
// second makes the empty line before the body.
TEmailMsgRef Simple(const std::string& headers) {
  return MessageFromBytes(headers + "\r\n\r\nBody.\r\n");
}

// ---------------------------------------------------------------------------
// Header values

TEST(TagValueTest, JudgesTheValueOfAHeaderField) {
  // Prefixes go as long as a colon stands among the first four characters of what is left. "Re:
  // Fw: Meeting today" loses "Re:", leaving " Fw: Meeting today" with its colon fourth, so that
  // goes too and " Meeting today" remains. In " Fwd: Meeting today" the colon is fifth, so it
  // stays. The blank after a stripped prefix is kept, which is why "Gro?e*" fails on a value that
  // begins with a blank.
  struct Row {
    const char* What;
    // The messages are made while the table is built, before a row's log capture and lists exist.
    TEmailMsgRef Msg;
    // The field name is compared without regard to case: the row with "subject" finds the Subject
    // header and has its prefixes stripped as well.
    const char* Tag;
    // Either a pattern or the name of a list. It is taken as a list when the row's List has that
    // name, otherwise as the pattern itself.
    const char* Value;
    TListSpec List;
    TOutcome Expected;
  } rows[] = {
      // A blank that begins an encoded word right after another word goes
      // (the header's decoding rules).
      {"a folded, encoded Subject: both prefixes go, the blank before the text stays",
       Fixture("folded_subject"),
       "Subject",
       "*gro?e ausgabe*",
       {},
       {true,
        {"9 <br>email passed tag value test: \"Rule\".",
         "6 <br>The substring: \"\" of the read value: \" Gro\xdf"
         "e Ausgabeheute \xe2\x80\x93 billig\" "
         "matched the search value \"*gro?e ausgabe*\" for the tag \"Subject\"."}}},
      {"the value must match from its first character",
       Fixture("folded_subject"),
       "Subject",
       "Gro?e*",
       {},
       {false,
        {"5 <br>email failed tag value test: \"Rule\".",
         "5 <br>The value: \" Gro\xdf"
         "e Ausgabeheute \xe2\x80\x93 billig\" did not match the search "
         "value \"Gro?e*\" for the tag \"Subject\"."}}},
      {"'Re: Fw: Meeting today' reads ' Meeting today'",
       Fixture("alternative"),
       "subject",
       "*meeting*",
       {},
       {true,
        {"9 <br>email passed tag value test: \"Rule\".",
         "6 <br>The substring: \"\" of the read value: \" Meeting today\" matched the search "
         "value \"*meeting*\" for the tag \"subject\"."}}},
      {"a colon at position 5 is no prefix",
       Simple("Subject: Re: Fwd: Meeting today"),
       "Subject",
       "*Meeting*",
       {},
       {true,
        {"9 <br>email passed tag value test: \"Rule\".",
         "6 <br>The substring: \"\" of the read value: \" Fwd: Meeting today\" matched the "
         "search value \"*Meeting*\" for the tag \"Subject\"."}}},
      {"prefixes are stripped on Subject only",
       Fixture("alternative"),
       "CC",
       "Other*",
       {},
       {true,
        {"9 <br>email passed tag value test: \"Rule\".",
         "6 <br>The substring: \"\" of the read value: \"Other <other@example.net>\" matched "
         "the search value \"Other*\" for the tag \"CC\"."}}},
      {"an absent field fails even a lone star",
       Fixture("alternative"),
       "X-Absent",
       "*",
       {},
       {false,
        {"5 <br>email failed tag value test: \"Rule\".",
         "5 <br>The value: \"\" did not match the search value \"*\" for the tag \"X-Absent\"."}}},
      {"a plain entry of an address list",
       Fixture("alternative"),
       "From",
       "{Approved Senders}",
       {"{Approved Senders}", {"ann@example.org"}, pltEmailAddress},
       {true,
        {"9 <br>email passed tag value test: \"Rule\".",
         "6 <br>The substring: \"\" of the tag value: \"Ann Sender <ann@example.org>\" for the "
         "tag \"From\" was found in the list \"{Approved Senders}\"."}}},
      {"a wildcard entry gives the piece it matched",
       Fixture("alternative"),
       "From",
       "{Approved Senders}",
       {"{Approved Senders}", {"*@example.org"}, pltEmailAddress},
       {true,
        {"9 <br>email passed tag value test: \"Rule\".",
         "6 <br>The substring: \"ann@example.org\" of the tag value: \"Ann Sender "
         "<ann@example.org>\" for the tag \"From\" was found in the list \"{Approved "
         "Senders}\"."}}},
      {"a piece equal to the list's name",
       Simple("Subject: Cheap"),
       "Subject",
       "cheap",
       {"cheap", {"cheap*"}},
       {true,
        {"9 <br>email passed tag value test: \"Rule\".",
         "6 <br>The text: \"cheap\" for \"Subject\" was found in the list \"cheap\"."}}},
      {"the list's entries must match the whole value",
       Fixture("alternative"),
       "From",
       "{Banned Senders}",
       {"{Banned Senders}", {"example.org"}},
       {false,
        {"5 <br>email failed tag value test: \"Rule\".",
         "5 <br>The value: \"Ann Sender <ann@example.org>\" did not match any search values in "
         "the list \"{Banned Senders}\" for the tag \"From\"."}}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.What);
    test::LogCapture log;
    // Two rows use the name "{Approved Senders}" with different entries, so each row gets lists of
    // its own.
    ScopedPhraseLists lists;
    AddList(lists, row.List);
    TTagValueTest test;
    // The expected verdict lines quote this name.
    test.SetName("Rule");
    test.SetTag(row.Tag);
    test.SetValue(row.Value);
    ExpectJudgement(test, *row.Msg, row.Expected, log);
  }
}

// The built-in sender, subject and message-id lists record under their own
// numbers besides the test's; a list of another name, or one that only
// differs in case, does not.
TEST(TagValueTest, TheBuiltInListsAlsoRecordUnderTheirStandardNumbers) {
  struct Row {
    const char* List;
    const char* Tag;
    std::int32_t Number;  // -1: none besides the test's own
    bool Answer;
  } rows[] = {
      {"{Approved Senders}", "From", TESTNUM_APPROVED_SENDER, true},
      {"{Banned Senders}", "From", TESTNUM_BANNED_SENDER, true},
      {"{Approved Subject Lines}", "Subject", TESTNUM_APPROVED_SUBJECT, false},
      {"{Banned Subject Lines}", "Subject", TESTNUM_BANNED_SUBJECT, false},
      {"{Sent Message ids}", "Message-ID", TESTNUM_KNOWN_MSGID, false},
      {"{Friends}", "From", -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.List);
    ScopedPhraseLists lists;
    lists.Add(row.List, {"*ann@example.org*"});
    TTagValueTest test;
    test.SetName("Rule");
    // The test's own number must lie outside the range looped over below, where a result is
    // expected under the list's number alone.
    test.SetStandardTestNum(20);
    test.SetTag(row.Tag);
    test.SetValue(row.List);
    TEmailMsgRef msg = Fixture("alternative");
    EXPECT_EQ(test.Evaluate(*msg, nullptr), row.Answer);
    const TTrite expected = row.Answer ? kTriteYes : kTriteNo;
    // The test's own number gets the answer in each row, whether or not the list is a built-in
    // one.
    EXPECT_EQ(test::StandardTrite(*msg, 20), expected);
    // Walking the whole range, and not just the row's number, also catches a result stored under a
    // neighbouring list's number. For "{Friends}" the number is -1, which no n equals, so the
    // entire range must still be unknown.
    for (std::int32_t n = TESTNUM_APPROVED_SENDER; n <= TESTNUM_KNOWN_MSGID; ++n)
      EXPECT_EQ(test::StandardTrite(*msg, n), n == row.Number ? expected : kTriteUnknown) << n;
  }
}

// The Subject of every corpus message that decodes to ASCII in Python, with
// its prefixes stripped there and the wildcard characters made "?", is the
// whole value the test reads; one letter changed, it is not.
TEST(TagValueTest, CorpusSubjectsAgreeWithPython) {
  const std::vector<std::string> files = test::CorpusSample();
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  // Prints a line for each usable message: its path, a tab and the expected value in hexadecimal,
  // so that no tab or control character in a Subject can break the line format. Messages without a
  // Subject, or with one that does not decode to ASCII, are left out, and so are those with
  // nothing left after the prefixes, since an empty search value makes the test invalid. A
  // wildcard character in a Subject would act as a pattern; "?" stands for any one character and
  // so still matches it. The loop's limit of 3 counts from zero, the same four characters as
  // above.
  const char* const kScript = R"PY(
import email, re, sys
from email import policy
from email.header import decode_header
CTL = ''.join(map(chr, range(33)))
for path in sys.stdin.read().split('\n'):
    if not path:
        continue
    data = open(path, 'rb').read()
    if data.startswith(b'From '):
        data = data[data.find(b'\n') + 1:]
    msg = email.message_from_bytes(data, policy=policy.compat32)
    raw = msg.get('Subject')
    if raw is None or not isinstance(raw, str):
        continue
    # The header's reading: the stored value loses blanks and control
    # characters at both ends, and an unfolded line break goes with the
    # character after it.
    raw = re.sub(r'(\r\n|\r|\n).?', '', raw.strip(CTL), flags=re.S)
    try:
        text = ''
        for piece, charset in decode_header(raw):
            text += piece.decode(charset or 'ascii') if isinstance(piece, bytes) else piece
        text.encode('ascii')
    except (UnicodeError, LookupError):
        continue
    while 0 <= text.find(':') <= 3:
        text = text[text.find(':') + 1:]
    if not text:
        continue
    print(path + '\t' + re.sub(r'[*?#$^~]', '?', text).encode('ascii').hex())
)PY";
  std::string paths;
  // Each path ends in a line break, so the script's split gives an empty last item, which it
  // skips.
  for (const std::string& file : files) paths += file + "\n";
  const test::CommandResult python = test::RunPython(kScript, paths);
  ASSERT_EQ(python.ExitCode, 0) << python.Output;
  int compared = 0;
  for (const std::string& line : test::OutputLines(python.Output)) {
    // The first tab separates path and value; the hexadecimal text cannot contain one.
    const std::size_t tab = line.find('\t');
    const std::string path = line.substr(0, tab);
    const std::string value = test::BytesFromHex(line.substr(tab + 1));
    SCOPED_TRACE(path + ": " + value);
    TEmailMsgRef msg = MessageFromBytes(test::CorpusMessageBytes(path));
    TTagValueTest test;
    test.SetName("Subject check");
    test.SetTag("Subject");
    // The value has no star, so it must cover the Subject from its first to its last character. A
    // blank too many or a prefix left in place makes the match fail.
    test.SetValue(value);
    EXPECT_TRUE(test.Evaluate(*msg, nullptr)) << ExplanationLines(test).back();
    // Counted before the check for a letter, so a Subject made of digits or signs still counts as
    // compared.
    ++compared;
    const std::size_t letter =
        value.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    if (letter == std::string::npos) continue;
    std::string changed = value;
    // Matching ignores case, so the new letter must differ in more than case. Setting bit 0x20
    // turns a capital into its small letter: "Quick" and "quick" both get a "z", while any other
    // first letter becomes "q", as in "Hello" to "qello".
    changed[letter] = (changed[letter] | 0x20) == 'q' ? 'z' : 'q';
    TTagValueTest other;
    other.SetName("Changed");
    other.SetTag("Subject");
    other.SetValue(changed);
    EXPECT_FALSE(other.Evaluate(*msg, nullptr)) << changed;
  }
  // The script may skip messages, and with too few left the loop would prove little. More than
  // half must have been compared: with 10 files the limit is 5, so at least 6.
  EXPECT_GT(compared, static_cast<int>(files.size()) / 2);
}

// ---------------------------------------------------------------------------
// Body text

// A body-text test whose Validate sets the stop flag, which is asked next
// after the lines are collected.
class TStoppingBodyTextTest : public TBodyTextTest {
 public:
  // Only a reference to the flag is kept, so the flag must outlive the test.
  explicit TStoppingBodyTextTest(std::atomic<bool>& stop) : FStop(stop) {}
  std::string Validate() override {
    // Set before the inherited check runs, whose result is passed on unchanged. The test therefore
    // counts as valid, and it is the stop flag that ends the judgement.
    FStop = true;
    return TBodyTextTest::Validate();
  }

 private:
  std::atomic<bool>& FStop;
};

// The piece shown is the wildcard match, a leading star reaching back to the
// start of the line.
TEST(BodyTextTest, SearchesTheSentencesOrTheDecodedParts) {
  // The verdict line is the same for all rows that pass, and likewise for those that fail; the
  // rows differ in the detail line only.
  const char* const kPassed = "9 <br>email passed \"Message Contains Text\" test: \"Words\".";
  const char* const kFailed = "5 <br>email failed \"Message Contains Text\" test: \"Words\".";
  struct Row {
    const char* What;
    const char* Fixture;
    const char* Value;
    bool InlineOnly;
    // An entry needs its own stars to match within a sentence: "* free money *" is found and "free
    // money" is not. The piece reported for the list entry has one blank more in front than the
    // one for the direct search, and ends with the blank that the entry asks for.
    TListSpec List;
    // A trailing star adds nothing to the reported piece. "*free money*" ends at "money", although
    // the text goes on with "today".
    TOutcome Expected;
  } rows[] = {
      {"a phrase across a line break of quoted-printable text",
       "alternative",
       "*free money*",
       true,
       {},
       {true,
        {kPassed,
         "9 <br>The search text \"*free money*\" matched the message text \" dear "
         "friend, you can get free money\"."}}},
      {"the decoded Subject is one more line",
       "alternative",
       "*meeting today*",
       true,
       {},
       {true,
        {kPassed,
         "9 <br>The search text \"*meeting today*\" matched the message text "
         "\"Re: Fw: Meeting today\"."}}},
      {"an HTML-only body is read as text",
       "html_only",
       "*cheap pills*",
       true,
       {},
       {true,
        {kPassed,
         "9 <br>The search text \"*cheap pills*\" matched the message text "
         "\" only html here: cheap pills\"."}}},
      {"addresses are cut out of the sentences",
       "alternative",
       "*offers@example.com*",
       true,
       {},
       {false,
        {kFailed,
         "5 <br>Could not match the search value \"*offers@example.com*\" to the "
         "email text."}}},
      {"the decoded parts keep the address",
       "alternative",
       "*offers@example.com*",
       false,
       {},
       {true,
        {kPassed,
         "9 <br>The search text \"*offers@example.com*\" matched the message text "
         "\"money today.  Write to offers@example.com\"."}}},
      {"the decoded parts keep their line breaks",
       "alternative",
       "*free money*",
       false,
       {},
       {false,
        {kFailed,
         "5 <br>Could not match the search value \"*free money*\" to the email "
         "text."}}},
      {"the HTML part is searched as its source",
       "alternative",
       "*free <b>money*",
       false,
       {},
       {true,
        {kPassed,
         "9 <br>The search text \"*free <b>money*\" matched the message text "
         "\"<html><body><p>Get free <b>money\"."}}},
      {"a list's wildcard entry between blanks",
       "alternative",
       "{Body Text List}",
       true,
       {"{Body Text List}", {"* free money *", "nothing like it"}},
       {true,
        {kPassed,
         "9 <br>The search text \"* free money *\" from the list \"{Body Text "
         "List}\" matched the message text \"  dear friend, you can get free "
         "money \"."}}},
      {"a plain entry never matches a sentence",
       "alternative",
       "{Body Text List}",
       true,
       {"{Body Text List}", {"free money"}},
       {false,
        {kFailed,
         "5 <br>Could not match any search values in the list \"{Body Text "
         "List}\" to the email text."}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    test::LogCapture log;
    ScopedPhraseLists lists;
    AddList(lists, row.List);
    TBodyTextTest test;
    test.SetName("Words");
    // The value may be a text or a list's name; the detail line for a list quotes both the
    // matching entry and the list.
    test.SetValue(row.Value);
    test.SetInlineOnly(row.InlineOnly);
    TEmailMsgRef msg = Fixture(row.Fixture);
    ExpectJudgement(test, *msg, row.Expected, log);
  }
}

// A stop request after the text was collected judges false, and that answer
// is cached for the message.
TEST(BodyTextTest, AStopAfterCollectingTheTextCachesFalse) {
  // The sentences and the decoded parts are collected in different ways, so the stop is tried with
  // both.
  for (const bool inlineOnly : {true, false}) {
    SCOPED_TRACE(inlineOnly);
    std::atomic<bool> stop{false};
    TStoppingBodyTextTest test(stop);
    test.SetName("Words");
    // The text is present in both kinds of search, as the rows of the table above show, so without
    // the stop the answer would be true.
    test.SetValue("*money*");
    test.SetInlineOnly(inlineOnly);
    TEmailMsgRef msg = Fixture("alternative");
    // The same flag is handed to Evaluate and set by Validate. It is still false when the call
    // begins, so the judgement gets as far as Validate.
    EXPECT_FALSE(test.Evaluate(*msg, &stop));
    // An invalid test would leave -1 here. The content id shows that the stopped judgement was
    // stored like a finished one.
    EXPECT_EQ(test.LastMsgKey(), msg->GetContentId());
    stop = false;
    EXPECT_FALSE(test.Evaluate(*msg, &stop));
  }
}

// ---------------------------------------------------------------------------
// Relays

TEST(IPCheckTest, MatchesTheRelaysOfTheReceivedLines) {
  const char* const kPassed = "9 <br>email passed Sender IP Check test \"Relays\".";
  const char* const kFailed = "5 <br>email failed Sender IP Check test \"Relays\".";
  struct Row {
    const char* What;
    int Relays;  // received_N: relays 192.0.2.10, 110.1.2.3, 198.51.100.7, 127.0.0.1,
                 // 203.0.113.99 from the origin on
    const char* Range;
    std::int32_t Number;
    TListSpec List;
    TOutcome Expected;
  } rows[] = {
      {"a pattern is found anywhere in the address",
       3,
       "10.1.*",
       0,
       {},
       {true,
        {kPassed,
         "9 <br>The search IP address \"10.1.*\" matched the IP address "
         "\"110.1.2.3\" from the email."}}},
      {"the first relay from the origin on",
       5,
       "*",
       0,
       {},
       {true,
        {kPassed,
         "9 <br>The search IP address \"*\" matched the IP address \"192.0.2.10\" "
         "from the email."}}},
      {"this machine is never matched",
       5,
       "127.*",
       0,
       {},
       {false,
        {kFailed,
         "5 <br>Could not match the search IP address \"127.*\" to any server(s) "
         "this email passed through."}}},
      {"not at a numbered relay either",
       4,
       "127.*",
       -1,
       {},
       {false,
        {kFailed,
         "5 <br>Could not match the search IP address \"127.*\" to any server(s) "
         "this email passed through."}}},
      {"-1 is the relay that handed the message to us",
       3,
       "198.51.100.*",
       -1,
       {},
       {true,
        {kPassed,
         "9 <br>The search IP address \"198.51.100.*\" matched the IP address "
         "\"198.51.100.7\" from the email."}}},
      {"and only that one",
       3,
       "192.0.2.*",
       -1,
       {},
       {false,
        {kFailed,
         "5 <br>Could not match the search IP address \"192.0.2.*\" to any "
         "server(s) this email passed through."}}},
      {"1 is the origin",
       3,
       "192.0.2.*",
       1,
       {},
       {true,
        {kPassed,
         "9 <br>The search IP address \"192.0.2.*\" matched the IP address "
         "\"192.0.2.10\" from the email."}}},
      {"fewer Received lines than asked for",
       1,
       "*",
       -2,
       {},
       {false,
        {kFailed,
         "5 <br>Could not match the search IP address \"*\" to any server(s) "
         "this email passed through."}}},
      {"no Received line",
       0,
       "*",
       0,
       {},
       {false,
        {kFailed,
         "5 <br>Could not match the search IP address \"*\" to any server(s) "
         "this email passed through."}}},
      {"the largest relay numbers",
       5,
       "*",
       -2147483647 - 1,
       {},
       {false,
        {kFailed,
         "5 <br>Could not match the search IP address \"*\" to any server(s) "
         "this email passed through."}}},
      {"a list's entries in order",
       5,
       "{New IP List}",
       0,
       {"{New IP List}", {"203.0.113.*", "10.1.*", "10.9.8.7"}, pltIPList},
       {true,
        {kPassed,
         "9 <br>The search IP address \"10.1.*\" from the list \"{New IP List}\" "
         "matched the IP address \"110.1.2.3\" from the email."}}},
      {"no entry matches",
       2,
       "{New IP List}",
       0,
       {"{New IP List}", {"203.0.113.*", "127.0.0.1"}, pltIPList},
       {false,
        {kFailed,
         "5 <br>Could not match any search IP addresses in the list \"{New IP "
         "List}\" to any server(s) this email passed through."}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    test::LogCapture log;
    ScopedPhraseLists lists;
    AddList(lists, row.List);
    TIPCheckTest test;
    test.SetName("Relays");
    test.SetIPRange(row.Range);
    // The smallest 32-bit number is among the rows. It has no positive counterpart in 32 bits, so
    // counting back from the end must not simply negate it in that type.
    test.SetIPNumber(row.Number);
    // The fixture's name carries the count, so a row with 3 reads "received_3".
    TEmailMsgRef msg = Fixture("received_" + std::to_string(row.Relays));
    ExpectJudgement(test, *msg, row.Expected, log);
  }
}

// ---------------------------------------------------------------------------
// Words, validation and renames

TEST(ValueTests, ValidateDescribeAndNote) {
  // One list has a description and the other has none, so the rows show that the description is
  // added only when there is one.
  ScopedPhraseLists lists;
  lists.Add("{Words}", {"x"}, pltStrings, "Words we dislike.\r\nSecond line.");
  lists.Add("{Quiet}", {"x"});
  const std::string listText =
      "\r\n\r\nDescription of the list is as follows:\r\nWords we "
      "dislike.\r\nSecond line.";
  // A relay test puts the wildcard note into its description as well. The note starts with a line
  // break of its own, and substr(2) drops those two characters because the sentence before it
  // already ends with one.
  const std::string ipNote =
      "\r\nNote: This test will return False for local (127.*) IP "
      "addresses.\r\n" +
      kWildcardNote.substr(2);
  // Each of these helpers returns the base type, so that the three classes share one table and are
  // called through TTest.
  auto tag = [](const char* name, const char* field, const char* value) {
    auto test = std::make_shared<TTagValueTest>();
    test->SetName(name);
    test->SetTag(field);
    test->SetValue(value);
    return std::shared_ptr<TTest>(test);
  };
  auto body = [](const char* value, bool inlineOnly) {
    auto test = std::make_shared<TBodyTextTest>();
    test->SetName("B");
    test->SetValue(value);
    test->SetInlineOnly(inlineOnly);
    return std::shared_ptr<TTest>(test);
  };
  auto ip = [](const char* name, const char* range, std::int32_t number) {
    auto test = std::make_shared<TIPCheckTest>();
    test->SetName(name);
    test->SetIPRange(range);
    // The sign selects the wording: -3 reads "3 hop(s) before we received it" and 2 reads "2
    // hop(s) from the email's origin". For the smallest number the text must say 2147483648, which
    // a 32-bit integer cannot hold.
    test->SetIPNumber(number);
    return std::shared_ptr<TTest>(test);
  };
  const struct Row {
    std::shared_ptr<TTest> Test;
    // Empty for a valid test. Otherwise the same text follows "IS INCOMPLETE/INVALID because" at
    // the start of the description, and the usual sentence comes after it even when the setting is
    // empty.
    std::string Reason;
    // A list is found without regard to case, but the words keep the spelling of the setting:
    // "{quiet}" finds "{Quiet}" and is still shown as "{quiet}".
    std::string Words;
  } rows[] = {
      {tag("T", "From", "{Words}"), "",
       "email has one of the phrases in the list\"{Words}\" as the value for \"From\"" + listText},
      {tag("T", "From", "{quiet}"), "",
       "email has one of the phrases in the list\"{quiet}\" as the value for \"From\""},
      {tag("T", "From", "x*"), "", "email has \"x*\" as the value for \"From\""},
      {tag("", "From", "x"), "the Test has no name",
       "This Test IS INCOMPLETE/INVALID because the Test has no name.\r\nemail has \"x\" as the "
       "value for \"From\""},
      {tag("T", "", "x"), "tag is not specified",
       "This Test IS INCOMPLETE/INVALID because tag is not specified.\r\nemail has \"x\" as the "
       "value for \"\""},
      {tag("T", "To", ""), "value is not specified",
       "This Test IS INCOMPLETE/INVALID because value is not specified.\r\nemail has \"\" as the "
       "value for \"To\""},
      {body("{Words}", true), "",
       "email contains one of the phrases in the list \"{Words}\" in the body of the email." +
           listText},
      {body("{Words}", false), "",
       "Search for the phrases contained in the list \"{Words}\" in formatted email text." +
           listText},
      {body("cheap", true), "", "Search for the text \"cheap\" in the body of the email."},
      {body("cheap", false), "", "Search for the text \"cheap\" in formatted email text."},
      {body("", true), "no text to search for has been specified",
       "This Test IS INCOMPLETE/INVALID because no text to search for has been specified.\r\n"
       "Search for the text \"\" in the body of the email."},
      {ip("I", "{Words}", 0), "",
       "Any server this email passed through matches an IP address in the list \"{Words}\"." +
           listText + ipNote},
      {ip("I", "{Quiet}", -3), "",
       "The server 3 hop(s) before we received it matches an IP address in the list "
       "\"{Quiet}\"." +
           ipNote},
      {ip("I", "{Quiet}", 2), "",
       "The server 2 hop(s) from the email's origin matches an IP address in the list "
       "\"{Quiet}\"." +
           ipNote},
      {ip("I", "10.*", 0), "", "Any server this email passed through matches \"10.*\"." + ipNote},
      {ip("I", "10.*", -2147483647 - 1), "",
       "The server 2147483648 hop(s) before we received it matches \"10.*\"." + ipNote},
      {ip("I", "10.*", 7), "",
       "The server 7 hop(s) from the email's origin matches \"10.*\"." + ipNote},
      {ip("I", "", 0), "no IP range specified",
       "This Test IS INCOMPLETE/INVALID because no IP range specified.\r\nAny server this email "
       "passed through matches \"\"." +
           ipNote},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Words);
    EXPECT_EQ(row.Test->Validate(), row.Reason);
    EXPECT_EQ(row.Test->Describe(), row.Words);
    // All three classes give the same note, whether or not the test is valid.
    EXPECT_EQ(row.Test->GetNote(), kWildcardNote);
  }
  // Only the two ends of the note are compared. The first 22 characters stop inside the word
  // "characters", which is why the expected text looks cut off.
  EXPECT_EQ(kWildcardNote.substr(0, 22), "\r\n\"Wild Card\" characte");
  const std::string last = "\r\n  \"~\" = match any non-alphanumeric, non-space character";
  EXPECT_EQ(kWildcardNote.substr(kWildcardNote.size() - last.size()), last);
}

// Invalid tests explain why, ending in "." for the body-text and relay tests.
TEST(ValueTests, InvalidTestsAreExplainedAndNotCached) {
  // Neither tag nor value is set here, and the reason given is the tag, so the tag is checked
  // before the value.
  TTagValueTest tag;
  tag.SetName("T");
  TBodyTextTest body;
  body.SetName("B");
  TIPCheckTest ip;
  ip.SetName("I");
  const struct Row {
    // Points to the tests declared above, which outlive the table.
    TTest* Test;
    const char* Line;
  } rows[] = {
      {&tag, "9 <br>Test is invalid because tag is not specified"},
      {&body, "9 <br>Test is invalid because no text to search for has been specified."},
      {&ip, "9 <br>Test is invalid because no IP range specified."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Line);
    TEmailMsgRef msg = Fixture("alternative");
    EXPECT_FALSE(row.Test->Evaluate(*msg, nullptr));
    EXPECT_EQ(ExplanationLines(*row.Test), Lines{row.Line});
    // The key keeps its starting value of -1, so a test completed later will judge this message
    // instead of answering from the cache.
    EXPECT_EQ(row.Test->LastMsgKey(), -1);
  }
}

// A list renamed in the editor: a setting equal to the old name follows it;
// one that only differs in case keeps its text.
TEST(ValueTests, SettingsFollowAListRenamedExactly) {
  TTagValueTest tag;
  tag.SetValue("{Old}");
  TBodyTextTest body;
  body.SetValue("{old}");
  TIPCheckTest ip;
  ip.SetIPRange("{Old}");
  // PhraseListRenamed takes the new name first and the old one second. The vector's type is
  // spelled out because pointers to three different classes have no common type to deduce.
  for (TTest* test : std::vector<TTest*>{&tag, &body, &ip})
    test->PhraseListRenamed("{New}", "{Old}");
  EXPECT_EQ(tag.Value(), "{New}");
  EXPECT_EQ(body.Value(), "{old}");
  EXPECT_EQ(ip.IPRange(), "{New}");
}

// A new body-text test searches the sentences; a new relay test every relay.
TEST(ValueTests, NewTestsHaveTheClassDefaults) {
  EXPECT_TRUE(TBodyTextTest().InlineOnly());
  // Zero is the number that accepts any relay.
  EXPECT_EQ(TIPCheckTest().IPNumber(), 0);
  // "Message Contains Text" and "Sender IP Check" also appear in the verdict lines expected above,
  // so a change to either wording needs both places looked at.
  EXPECT_EQ(TTagValueTest().GetTypeName(), "Header Tag Value");
  EXPECT_EQ(TBodyTextTest().GetTypeName(), "Message Contains Text");
  EXPECT_EQ(TIPCheckTest().GetTypeName(), "Sender IP Check");
}

}  // namespace
}  // namespace halvorn
