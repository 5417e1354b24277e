// Texts of mail for people, against Python's email package: header values
// with encoded words of many charsets, 8-bit bytes written straight into a
// header (read in the body's charset, as Python's decode of those bytes),
// and the subject of a held message as the viewer lists it.
#include "message/readable_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/email_msg.h"
#include "message/store/held_row.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// Each input line: a raw header value and the fallback charset, hex, blank
// between. Each output line: Python's reading in UTF-8, hex. Encoded words
// as decode_header and make_header read them; a value of 8-bit bytes as
// its bytes decoded in the fallback charset (windows-1252 when none).
const char* const kPythonReading = R"PY(
import sys
from email.header import decode_header, make_header
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    value, charset = (bytes.fromhex(x) for x in line.split(" "))
    if all(b < 128 for b in value):
        text = str(make_header(decode_header(value.decode("ascii"))))
    else:
        text = value.decode(charset.decode() or "cp1252")
    print(text.encode("utf-8").hex())
)PY";

TEST(ReadableTexts, HeaderValuesReadAsPythonReadsThem) {
  struct Row {
    std::string Value;
    std::string Fallback;
  } rows[] = {
      // The attachment name of corpus hard-ham-1/00039.
      {"=?iso-2022-jp?B?GyRCJV4lJCVrJTklSCE8JXNJPTwoGyhCLmJtcA==?=", ""},
      {"=?ISO-2022-JP?B?GyRCMnE1RCROJCo0aiQkGyhC?=", ""},
      {"=?iso-8859-1?q?caf=E9_au_lait?=", ""},
      {"Re: =?koi8-r?b?8NLJ18XU?= again", ""},
      {"=?utf-8?b?5p2x5Lqs?= =?utf-8?b?6YO9?=", ""},
      {"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=", ""},
      {"=?shift_jis?B?k4yLnpNzgsyTVotD?=", ""},
      {"=?euc-kr?B?vsiz58fPvLy/5A==?=", ""},
      {"=?big5?B?pKSk5bT6uNU=?=", ""},
      {"plain ASCII text", ""},
      // 8-bit bytes in the header, read in the body's charset.
      {"\xa4\xa4\xa4\xe5\xb4\xfa\xb8\xd5", "big5"},
      {"\xf0\xd2\xc9\xd7\xc5\xd4", "koi8-r"},
      {"Caf\xe9 \x93quoted\x94", ""},
  };
  std::string input;
  for (const Row& row : rows)
    input += test::HexOf(row.Value) + " " + test::HexOf(row.Fallback) + "\n";
  const test::CommandResult python = test::RunPython(kPythonReading, input);
  ASSERT_EQ(python.ExitCode, 0) << python.Output;
  const std::vector<std::string> read = test::OutputLines(python.Output);
  ASSERT_EQ(read.size(), std::size(rows));
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(rows[i].Value);
    EXPECT_EQ(HeaderValueAsUtf8(rows[i].Value, rows[i].Fallback), test::BytesFromHex(read[i]));
  }
  // What Python cannot read either: a word of a charset nobody knows keeps
  // its bytes, read as the program's code page; a word cut short stays as
  // written; valid UTF-8 needs no charset.
  EXPECT_EQ(HeaderValueAsUtf8("=?x-unknown?q?caf=E9?=", ""), "caf\xc3\xa9");
  EXPECT_EQ(HeaderValueAsUtf8("=?utf-8?q?cut", ""), "=?utf-8?q?cut");
  EXPECT_EQ(HeaderValueAsUtf8("T\xc3\xa9l\xc3\xa9", ""), "T\xc3\xa9l\xc3\xa9");
}

// The subject the viewer lists and the log records: a raw Big5 subject
// read in the body's charset, not shown as replacement characters.
// UTF-8 text for HTML in us-ascii, against Python's escape with character
// references for every character past ASCII; bytes that are no UTF-8 stay
// escaped one by one.
TEST(ReadableTexts, Utf8EscapedForHtmlAsPythonEscapesIt) {
  const std::vector<std::string> texts = {
      "j\xc3\xb6rg@example.com", "<Zo\xc3\xab & Ann> \"x\"", "\xe2\x82\xac 5",
      "\xf0\x9d\x84\x9e clef", "\xe6\x97\xa5\xe6\x9c\xac@\xe4\xbe\x8b.jp", "plain"};
  std::string input;
  for (const std::string& text : texts) input += test::HexOf(text) + "\n";
  const test::CommandResult python = test::RunPython(R"PY(
import html, sys
for line in sys.stdin.read().split("\n")[:-1]:
    text = bytes.fromhex(line).decode("utf-8")
    print(html.escape(text).encode("ascii", "xmlcharrefreplace").hex())
)PY",
                                                     input);
  ASSERT_EQ(python.ExitCode, 0) << python.Output;
  std::vector<std::string> escaped;
  for (const std::string& line : test::OutputLines(python.Output))
    escaped.push_back(test::BytesFromHex(line));
  ASSERT_EQ(escaped.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(Utf8HtmlEscaped(texts[i]), escaped[i]);
  }
  // Windows-1252 bytes, no UTF-8: each byte its own reference.
  EXPECT_EQ(Utf8HtmlEscaped("caf\xe9 <b>"), "caf&#233; &lt;b&gt;");
  EXPECT_EQ(Utf8HtmlEscaped(""), "");
}

TEST(ReadableTexts, TheSubjectOfAMessageInItsBodysCharset) {
  const std::string text =
      "Subject: \xa4\xa4\xa4\xe5\xb4\xfa\xb8\xd5\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=big5\r\n\r\n\xa4\xa4\xa4\xe5\r\n";
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->LoadFromStream(text);
  msg->FSetFlaggedDeleted(true);
  const std::string expected = "\xe4\xb8\xad\xe6\x96\x87\xe6\xb8\xac\xe8\xa9\xa6";
  EXPECT_EQ(msg->GetReadableSubject(), expected);
  EXPECT_EQ(MakeHeldRow(*msg).Subject, expected);
  EXPECT_TRUE(IsPlainUtf8(msg->GetReadableSubject()));
  TEmailMsgRef none = TEmailMsg::Create();
  none->LoadFromStream("From: a@b.example\r\n\r\nbody\r\n");
  none->FSetFlaggedDeleted(true);
  EXPECT_EQ(none->GetReadableSubject(), "");
  EXPECT_EQ(none->GetReadableSubject(true), "No subject");
}

}  // namespace
}  // namespace halvorn
