// The one SMTP reply reader and the dot-stuffing of every SMTP and POP3 side:
// a reply ends at its first line that does not continue it, nothing beyond is
// read, its code is the one all its lines share as RFC 5321 writes it (so
// "250x" and "2501 ok" are garbled, 0, on every route), and a server that
// never ends its reply fills no memory. Python's smtplib, an outside reader
// of the same grammar, reads the same replies.
#include "transport/smtp/smtp_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "transport/smtp/dot_stuffing.h"

namespace halvorn {
namespace {

struct ReplyRow {
  std::vector<std::string> Lines;  // what the server sends; then reads fail
  TSmtpReply::TEnd End;
  int Code;
  std::string Text;
  std::size_t Read;  // lines the reader took
};

const std::vector<ReplyRow>& ReplyRows() {
  static const std::vector<ReplyRow> rows = {
      {{"250 ok", "next"}, TSmtpReply::Whole, 250, "250 ok", 1},
      {{"250", "next"}, TSmtpReply::Whole, 250, "250", 1},
      {{"250-a", "250-b", "250 c", "220 next"}, TSmtpReply::Whole, 250, "250-a\r\n250-b\r\n250 c", 3},
      {{"250-", "250 b"}, TSmtpReply::Whole, 250, "250-\r\n250 b", 2},
      {{"554 5.7.1 no"}, TSmtpReply::Whole, 554, "554 5.7.1 no", 1},
      // Not replies as RFC 5321 writes them: garbled, whatever the digits.
      {{"250x"}, TSmtpReply::Whole, 0, "250x", 1},
      {{"2501 ok"}, TSmtpReply::Whole, 0, "2501 ok", 1},
      {{"25"}, TSmtpReply::Whole, 0, "25", 1},
      {{""}, TSmtpReply::Whole, 0, "", 1},
      {{"160 x"}, TSmtpReply::Whole, 0, "160 x", 1},
      {{"260 x"}, TSmtpReply::Whole, 0, "260 x", 1},
      {{"+OK POP3 ready"}, TSmtpReply::Whole, 0, "+OK POP3 ready", 1},
      {{"25x-a", "250 b"}, TSmtpReply::Whole, 0, "25x-a", 1},
      // A garbled line ends a reply; lines of two codes make a garbled one.
      {{"250-a", "250x", "250 c"}, TSmtpReply::Whole, 0, "250-a\r\n250x", 2},
      {{"250-a", "451 b"}, TSmtpReply::Whole, 0, "250-a\r\n451 b", 2},
      {{"251-queued", "250 as 1"}, TSmtpReply::Whole, 0, "251-queued\r\n250 as 1", 2},
      // The server stops in the middle: not a whole reply.
      {{"250-a", "250-b"}, TSmtpReply::ReadFailed, 0, "250-a\r\n250-b", 2},
      {{}, TSmtpReply::ReadFailed, 0, "", 0},
  };
  return rows;
}

TSmtpReply ReadRow(const ReplyRow& row, std::size_t& next) {
  next = 0;
  return ReadSmtpReply([&](std::string& line) {
    if (next >= row.Lines.size()) return false;
    line = row.Lines[next++];
    return true;
  });
}

TEST(SmtpReply, ReadsUpToTheLastLineWithTheCodeAsRfc5321WritesIt) {
  for (const ReplyRow& row : ReplyRows()) {
    SCOPED_TRACE(row.Text);
    std::size_t next = 0;
    const TSmtpReply reply = ReadRow(row, next);
    EXPECT_EQ(reply.End, row.End);
    EXPECT_EQ(reply.Code, row.Code);
    EXPECT_EQ(reply.Text, row.Text);
    EXPECT_EQ(next, row.Read) << "read beyond the reply";
    EXPECT_EQ(reply.Positive(), row.End == TSmtpReply::Whole && row.Code >= 200 && row.Code < 400);
  }
}

// Python's smtplib reads the same replies with the same codes: a whole reply
// here is one smtplib takes, with its code (smtplib answers -1 for what it
// cannot read as a code, which is 0 here).
TEST(SmtpReply, SmtplibReadsTheSameCodes) {
  const char* script = R"PY(
import io, smtplib, sys
class Fake(smtplib.SMTP):
    def __init__(self, data):
        smtplib.SMTP.__init__(self)
        self.file = io.BytesIO(data)
for hexed in sys.stdin.read().split():
    try:
        code, _ = Fake(bytes.fromhex(hexed)).getreply()
    except smtplib.SMTPServerDisconnected:
        code = 'gone'
    print(code)
)PY";
  std::string input;
  std::vector<const ReplyRow*> whole;
  for (const ReplyRow& row : ReplyRows()) {
    if (row.End != TSmtpReply::Whole) continue;
    std::string bytes;
    for (const std::string& line : row.Lines) bytes += line + "\r\n";
    input += test::HexOf(bytes) + "\n";
    whole.push_back(&row);
  }
  const test::CommandResult result = test::RunPython(script, input);
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  const std::vector<std::string> codes = test::OutputLines(result.Output);
  ASSERT_EQ(codes.size(), whole.size()) << result.Output;
  // Where smtplib is laxer than the grammar it reads a code anyway; those
  // rows are listed, so that the table fails when the difference goes.
  const std::vector<std::string> laxer = {"250x", "2501 ok", "25", "160 x", "260 x",
                                          "250-a\r\n250x", "250-a\r\n451 b",
                                          "251-queued\r\n250 as 1"};
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const ReplyRow& row = *whole[i];
    SCOPED_TRACE(row.Text);
    const bool isLaxer = std::find(laxer.begin(), laxer.end(), row.Text) != laxer.end();
    if (isLaxer) {
      EXPECT_NE(codes[i], "-1") << "smtplib no longer reads a code here: drop the row from laxer";
      continue;
    }
    EXPECT_EQ(codes[i], row.Code == 0 ? std::string("-1") : std::to_string(row.Code));
  }
}

TEST(SmtpReply, AServerThatNeverEndsItsReplyIsCutOff) {
  for (const std::size_t length : {std::size_t{10}, std::size_t{5000}}) {
    SCOPED_TRACE(length);
    int read = 0;
    const TSmtpReply reply = ReadSmtpReply([&](std::string& line) {
      ++read;
      line = "250-" + std::string(length, 'x');
      return true;
    });
    EXPECT_EQ(reply.End, TSmtpReply::TooLong);
    EXPECT_EQ(reply.Code, 0);
    EXPECT_LE(reply.Text.size(), kMaxSmtpReplyBytes + length + 6);
    EXPECT_LE(read, kMaxSmtpReplyLines);
  }
  // The first line read apart: the same limits.
  const TSmtpReply apart = ContinueSmtpReply("250-first", [](std::string& line) {
    line = "250-more";
    return true;
  }, {1000, 3});
  EXPECT_EQ(apart.End, TSmtpReply::TooLong);
  EXPECT_EQ(apart.Text, "250-first\r\n250-more\r\n250-more");
}

// The mechanisms of an EHLO reply's AUTH line, in both spellings, without
// case; the greeting line and look-alike keywords offer nothing. A keyword
// without parameters (8BITMIME, a bare AUTH) is offered all the same.
TEST(SmtpReply, EhloKeywordParameters) {
  const struct {
    const char* Reply;
    std::vector<std::string> Auth;
    bool OffersAuth;
    bool Offers8BitMime;
  } rows[] = {
      {"250-mx.example\r\n250-SIZE 1000\r\n250 AUTH LOGIN PLAIN", {"LOGIN", "PLAIN"}, true, false},
      {"250-mx.example\r\n250-auth  plain\r\n250 HELP", {"PLAIN"}, true, false},
      {"250-mx.example\r\n250-AUTH=LOGIN\r\n250 8BITMIME", {"LOGIN"}, true, true},
      {"250-mx.example\r\n250-AUTH CRAM-MD5\r\n250 AUTH=LOGIN", {"CRAM-MD5", "LOGIN"}, true, false},
      {"250-AUTH LOGIN greets 8BITMIME\r\n250 HELP", {}, false, false},
      // A TAB between the words is a blank.
      {"250-mx.example\r\n250-AUTH\tLOGIN\tPLAIN\r\n250 HELP", {"LOGIN", "PLAIN"}, true, false},
      {"250-mx.example\r\n250-AUTH \tCRAM-MD5 \t PLAIN\r\n250 HELP", {"CRAM-MD5", "PLAIN"}, true,
       false},
      {"250-mx.example\r\n250-AUTHX PLAIN\r\n250-XAUTH LOGIN\r\n250 AUTH", {}, true, false},
      {"250-mx.example\r\n250-8bitmime\r\n250-X8BITMIME\r\n250 SMTPUTF8", {}, false, true},
      {"250-mx.example\r\n250 8BITMIMEX", {}, false, false},
      {"250 mx.example", {}, false, false},
      {"", {}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Reply);
    EXPECT_EQ(EhloKeywordParameters(row.Reply, "auth"), row.Auth);
    EXPECT_EQ(EhloOffers(row.Reply, "auth"), row.OffersAuth);
    EXPECT_EQ(EhloOffers(row.Reply, "8BITMIME"), row.Offers8BitMime);
  }
}

TEST(DotStuffing, EachLineAndAWholeText) {
  const struct {
    std::string Line;
    std::string Stuffed;
  } rows[] = {{"", ""}, {".", ".."}, {"..", "..."}, {".a", "..a"}, {"a.", "a."}, {"x", "x"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Line);
    EXPECT_EQ(DotStuffed(row.Line), row.Stuffed);
    EXPECT_EQ(DotUnstuffed(row.Stuffed), row.Line);
  }
  TStringList lines;
  for (const char* line : {"Subject: x", "", ".", "..two", "end"}) lines.Add(line);
  EXPECT_EQ(DotStuffedText(lines), "Subject: x\r\n\r\n..\r\n...two\r\nend\r\n.\r\n");
  EXPECT_EQ(DotStuffedText(std::vector<std::string>{}), ".\r\n");
}

}  // namespace
}  // namespace halvorn
