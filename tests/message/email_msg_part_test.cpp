#include "message/email_msg_part.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "message/email_msg.h"
#include "message/header_errors.h"
#include "support/string_list_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::Lines;
using test::ListOf;

// A message of the text that never writes a file when it goes. These tests
// read the parser's tree, so the parse adds no text part to a body without
// one (the body restructuring's step, tested with it).
TEmailMsgRef ScratchMessage(const std::string& text) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetEnsureTextPart(false);
  msg->SetText(text);
  msg->FSetFlaggedDeleted(true);
  return msg;
}

std::string Joined(const TStringList& lines) {
  std::string text;
  for (int i = 0; i < lines.Count(); ++i) text += (i ? "|" : "") + lines[i];
  return text;
}

// One line per part, in tree order: indentation by level, the content type,
// the part's own body lines and its boundary line.
void DescribeParts(TEmailMsgPartCollection& parts, std::vector<std::string>& out) {
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    // A nested part without Content-Type has none (only a direct part of the
    // message is plain text by default).
    std::string type;
    if (part->Header() != nullptr) part->Header()->GetContentType(type);
    if (type.empty()) type = "-";
    out.push_back(std::string(2 * static_cast<std::size_t>(part->Level()), ' ') + type + " [" +
                  Joined(part->FGetRawText()) + "] " + part->BoundaryText());
    DescribeParts(part->Children(), out);
  }
}

std::vector<std::string> TreeOf(TEmailMsg& msg) {
  std::vector<std::string> out;
  TCriticalSectionGuard guard(msg.MessageLock());
  DescribeParts(msg.GetParts(), out);
  return out;
}

std::string RawTextOf(TEmailMsg& msg) {
  TStringList lines;
  msg.GetRawText(lines, true);
  return lines.Text();
}

// ---------------------------------------------------------------------------
// Splitting bodies into parts

TEST(MimeParts, TreeShapes) {
  struct Row {
    const char* what;
    std::string text;
    Lines tree;
  } rows[] = {
      {"preamble, two parts, an epilogue (the message's, no part's)",
       "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\npre\r\n--b\r\nContent-Type: "
       "text/plain\r\n\r\none\r\n--b\r\nContent-Type: text/html\r\n\r\n<b>two</b>\r\n--b--\r\n"
       "epilogue\r\n",
       {"multipart/mixed [pre] --b", "text/plain [one] --b", "text/html [<b>two</b>] --b--"}},
      {"no closing boundary: the last part takes the rest, and none is made up for it",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\nthree\r\n",
       {"multipart/mixed [] --b", "text/plain [one] --b", "text/plain [two|three] "}},
      {"a nested part keeps its epilogue",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/"
       "alternative; boundary=i\r\n\r\n--i\r\n\r\nplain\r\n--i--\r\ninner epilogue\r\n--o--\r\n",
       {"multipart/mixed [] --o", "multipart/alternative [inner epilogue] --o--",
        "  multipart/alternative [] --i", "  - [plain] --i--"}},
      // A reader splits only at lines that begin with the boundary: split
      // elsewhere, the part would be written back as another tree.
      {"a boundary in the middle of a line is no delimiter",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nbody text--b\r\n\r\nnext--b--\r\n",
       {"multipart/mixed [] --b", "text/plain [body text--b||next--b--] "}},
      {"an attached message gets the header of its own",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: message/rfc822\r\n\r\n"
       "Subject: inner\r\nContent-Type: text/plain\r\n\r\nhello\r\n--o--\r\n",
       {"multipart/mixed [] --o", "message/rfc822 [] --o--", "  text/plain [hello] "}},
      {"an attached multipart message splits at its own boundary",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: message/rfc822\r\n\r\n"
       "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n\r\nx\r\n--i--\r\n--o--\r\n",
       {"multipart/mixed [] --o", "message/rfc822 [] --o--", "  multipart/alternative [] --i",
        "  - [x] --i--"}},
      {"a base64 multipart body is decoded before it is split",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/mixed; "
       "boundary=i\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "LS1pDQoNCmhpZGRlbg0KLS1pLS0NCg==\r\n--o--\r\n",
       {"multipart/mixed [] --o", "multipart/mixed [] --o--", "  multipart/mixed [] --i",
        "  - [hidden] --i--"}},
      {"a single part has no boundary line", "Subject: s\r\n\r\nline 1\r\nline 2\r\n",
       {"text/plain [line 1|line 2] "}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TEmailMsgRef msg = ScratchMessage(row.text);
    EXPECT_EQ(TreeOf(*msg), row.tree);
  }
}

// What follows the message's closing boundary (a mailing list's footer, the
// blank line some servers add) is written back after it; a closing boundary
// the sender left out stays out.
TEST(MimeParts, TheMessagesEpilogueIsWrittenBack) {
  const char* const kTexts[] = {
      "Content-Type: multipart/signed; boundary=b\r\n\r\n--b\r\n\r\nsigned\r\n--b--\r\n\r\n\r\n"
      "_____\r\nA-list mailing list\r\nhttps://lists.example.org/a-list\r\n\r\n",
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b--\r\n\r\n",
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b--\r\n",
      // No closing delimiter: none is added.
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n",
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/"
      "alternative; boundary=i\r\n\r\n--i\r\n\r\nplain\r\n--o--\r\n",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    TEmailMsgRef msg = ScratchMessage(text);
    EXPECT_EQ(RawTextOf(*msg), text);
    // Parsed again from what it wrote, it writes the same.
    EXPECT_EQ(RawTextOf(*ScratchMessage(RawTextOf(*msg))), text);
  }
}

TEST(MimeParts, MissingBoundarySetsTheHeaderFlag) {
  TEmailMsgRef msg = ScratchMessage(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "no end\r\n");
  TEmailMsgPart* last = msg->GetParts().Items(1);
  ASSERT_NE(last, nullptr);
  EXPECT_NE(last->Header()->GetFlags() & HeaderErrorBit(heMissingEndBoundary), 0u);
  EXPECT_EQ(msg->GetParts().Items(0)->Header()->GetFlags() & HeaderErrorBit(heMissingEndBoundary),
            0u);
  TEmailMsgPart* root = msg->GetParts().Items(0);
  EXPECT_NE(CollectPartHeaderFlags(last) & HeaderErrorBit(heMissingEndBoundary), 0u);
  EXPECT_EQ(CollectPartHeaderFlags(root) & HeaderErrorBit(heMissingEndBoundary), 0u);
}

// The plain reading of a section, literally: join the lines, search the
// boundary at the start of each line, split the text before it and the
// rest. A match that letters, digits or dashes continue ("--bb", "--b-x",
// "--b--b") is a longer boundary and passed over; "--b--" and "--b" before
// a tab or a line break are delimiters; a match in the middle of a line is
// none. A boundary never found leaves the section without one: no closing
// delimiter is made up.
struct ReferenceSection {
  Lines Body, Rest;
  std::string BoundaryLine;
  bool Last = true;
};

ReferenceSection ReferenceParse(const Lines& lines, const std::string& boundary) {
  ReferenceSection out;
  const std::string text = ListOf(lines).Text();
  auto longer = [&](std::size_t after) {
    auto word = [&](std::size_t at) {
      return at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '-');
    };
    if (text.compare(after, 2, "--") == 0) return word(after + 2);
    return word(after);
  };
  auto lineStart = [&](std::size_t at) { return at == 0 || text[at - 1] == '\n'; };
  std::size_t found = text.find(boundary);
  while (found != std::string::npos && (!lineStart(found) || longer(found + boundary.size())))
    found = text.find(boundary, found + 1);
  TStringList body, rest;
  if (found == std::string::npos) {
    body.SetText(text);
    out.Body = body.ToVector();
    return out;
  }
  body.SetText(text.substr(0, found));
  rest.SetText(text.substr(found));
  out.Body = body.ToVector();
  out.BoundaryLine = rest[0];
  rest.Delete(0);
  out.Rest = rest.ToVector();
  out.Last = out.BoundaryLine == boundary + "--";
  return out;
}

// The forward scan gives what the joined-text search gives, boundaries in
// the middle of lines (none), at their ends and repeated included.
TEST(MimeParts, ForwardScanEqualsTheJoinedSearch) {
  std::mt19937 random(20240513);
  const std::vector<std::string> pieces = {"--b", "--b--", "x", "", "-", "b", "--", "text --b", "\t", " "};
  TEmailMsgRef msg = ScratchMessage("Content-Type: text/plain\r\n\r\n");
  for (int round = 0; round < 3000; ++round) {
    Lines lines;
    const int count = static_cast<int>(random() % 7);
    for (int i = 0; i < count; ++i) {
      std::string line;
      const int parts = static_cast<int>(random() % 4);
      for (int p = 0; p < parts; ++p) line += pieces[random() % pieces.size()];
      lines.push_back(line);
    }
    SCOPED_TRACE(Joined(ListOf(lines)));
    const ReferenceSection expected = ReferenceParse(lines, "--b");
    TCriticalSectionGuard guard(msg->MessageLock());
    TEmailMsgPart* part = msg->GetParts().Add();
    part->SetHeader(msg->GetParts().Items(0)->Header(), false);
    TStringList list = ListOf(lines);
    const bool last = part->ParseBody(list, "--b", false);
    if (lines.empty()) {
      EXPECT_TRUE(last);
      continue;
    }
    EXPECT_EQ(part->FGetRawText().ToVector(), expected.Body);
    EXPECT_EQ(part->BoundaryText(), expected.BoundaryLine);
    EXPECT_EQ(list.ToVector(), expected.Rest);
    EXPECT_EQ(last, expected.Last);
    msg->GetParts().Delete(msg->GetParts().Count() - 1);
  }
}

// ---------------------------------------------------------------------------
// Hostile structure

// Boundaries "=_0_=", "=_1_=", ...: none is a part of another.
std::string Nested(int depth) {
  auto boundary = [](int i) { return "=_" + std::to_string(i) + "_="; };
  std::string text = "Content-Type: multipart/mixed; boundary=\"" + boundary(0) + "\"\r\n\r\n";
  for (int i = 1; i < depth; ++i)
    text += "--" + boundary(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"" + boundary(i) +
            "\"\r\n\r\n";
  text += "--" + boundary(depth - 1) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
  for (int i = depth - 1; i >= 0; --i) text += "--" + boundary(i) + "--\r\n";
  return text;
}

int DeepestLevel(TEmailMsgPartCollection& parts) {
  int deepest = -1;
  for (int i = 0; i < parts.Count(); ++i)
    deepest = std::max({deepest, parts.Items(i)->Level(), DeepestLevel(parts.Items(i)->Children())});
  return deepest;
}

int PartCount(TEmailMsgPartCollection& parts) {
  int count = parts.Count();
  for (int i = 0; i < parts.Count(); ++i) count += PartCount(parts.Items(i)->Children());
  return count;
}

// Past the caps the text stays body lines of the deepest part and is written
// back as it came.
TEST(MimeParts, NestingAndPartCapsKeepTheText) {
  {
    const std::string text = Nested(kMaxMimeNesting + 50);
    TEmailMsgRef msg = ScratchMessage(text);
    TCriticalSectionGuard guard(msg->MessageLock());
    EXPECT_EQ(DeepestLevel(msg->GetParts()), kMaxMimeNesting);
    EXPECT_TRUE(RawTextOf(*msg) == text);
  }
  {
    std::string text = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int i = 0; i < kMaxMimeParts + 500; ++i) text += "--b\r\n\r\n" + std::to_string(i) + "\r\n";
    text += "--b--\r\n";
    TEmailMsgRef msg = ScratchMessage(text);
    TCriticalSectionGuard guard(msg->MessageLock());
    EXPECT_EQ(PartCount(msg->GetParts()), kMaxMimeParts);
    EXPECT_TRUE(RawTextOf(*msg) == text);
  }
}

// ---------------------------------------------------------------------------
// Writing back

TEST(MimeParts, ParsedMessagesWriteBackTheirBytes) {
  const std::string texts[] = {
      "Subject: single\r\n\r\nbody\r\n",
      "Subject: no body\r\n\r\n",
      // No header: the first paragraph stays body, however often it is saved.
      "\r\nfirst paragraph\r\nline two\r\n\r\nsecond paragraph\r\n",
      "Content-Type: multipart/mixed; boundary=b\r\n\r\npreamble\r\n--b\r\nContent-Type: "
      "text/plain\r\n\r\none\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b--\r\n",
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/"
      "alternative; boundary=i\r\n\r\n--i\r\n\r\nplain\r\n--i--\r\nepilogue\r\n--o\r\n"
      "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n--o--\r\n",
      // A nested multipart with a transfer encoding: its header stays outside
      // the encoded body, so its "=" is not written as "=3D".
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/"
      "alternative; boundary=i\r\nContent-Transfer-Encoding: quoted-printable\r\n"
      "Content-Description: x=y\r\n\r\n--i\r\n\r\nplain\r\n--i--\r\n--o--\r\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TEmailMsgRef msg = ScratchMessage(text);
    msg->GetParts();
    EXPECT_EQ(RawTextOf(*msg), text);
  }
}

// Python's reading of each text (one hex line each): the number of defects
// and the content types in walk order, with each leaf's body lines.
const char* const kPythonParts = R"PY(
import email, sys
from email import policy
for line in sys.stdin.read().split():
    msg = email.message_from_bytes(bytes.fromhex(line), policy=policy.compat32)
    fields = [str(sum(len(part.defects) for part in msg.walk()))]
    for part in msg.walk():
        payload = part.get_payload()
        body = '' if isinstance(payload, list) else '/'.join(payload.splitlines())
        fields.append(part.get_content_type() + '[' + body + ']')
    print(' '.join(fields))
)PY";

std::vector<std::string> PythonParts(const std::vector<std::string>& texts) {
  std::string input;
  for (const std::string& text : texts) input += test::HexOf(text) + "\n";
  const test::CommandResult py = test::RunPython(kPythonParts, input);
  EXPECT_EQ(py.ExitCode, 0) << py.Output;
  return test::OutputLines(py.Output);
}

// A changed message is written from its parts. A nested boundary that begins
// with its parent's ("=_o" and "=_o_i") is no delimiter of the parent, so
// every boundary line stays where it stood: the text reads as it came, with
// only the new header line added, and Python finds no defect in it. A part
// declared multipart without a boundary keeps its body as one piece.
TEST(MimeParts, AChangedMessageKeepsEveryBoundaryLine) {
  const std::string kHead = "Subject: nested\r\n";
  const std::string texts[] = {
      "Content-Type: multipart/related; boundary=\"=_o\"\r\n\r\npreamble\r\n--=_o\r\n"
      "Content-Type: multipart/alternative; boundary=\"=_o_i\"\r\n\r\n--=_o_i\r\n"
      "Content-Type: text/plain\r\n\r\nplain\r\n--=_o_i\r\nContent-Type: text/html\r\n\r\n"
      "<p>html</p>\r\n--=_o_i--\r\n--=_o\r\nContent-Type: application/octet-stream\r\n\r\n"
      "AAEC\r\n--=_o--\r\n",
      // The nested level's closing line is the last before the parent's.
      "Content-Type: multipart/mixed; boundary=\"=_o\"\r\n\r\n--=_o\r\n"
      "Content-Type: multipart/alternative; boundary=\"=_oAA\"\r\n\r\n--=_oAA\r\n"
      "Content-Type: text/html\r\n\r\n<p>html</p>\r\n--=_oAA--\r\n--=_o--\r\n",
      // A nested boundary that is the parent's with "--" and more after it.
      "Content-Type: multipart/mixed; boundary=\"=_o\"\r\n\r\n--=_o\r\n"
      "Content-Type: multipart/alternative; boundary=\"=_o--x\"\r\n\r\n--=_o--x\r\n"
      "Content-Type: text/plain\r\n\r\nplain\r\n--=_o--x--\r\n--=_o--\r\n",
      // A part declared multipart without a boundary.
      "Content-Type: multipart/mixed; boundary=\"=_o\"\r\n\r\n--=_o\r\n"
      "Content-Type: multipart/alternative\r\n\r\n--=_o_i\r\nContent-Type: text/plain\r\n\r\n"
      "plain\r\n--=_o\r\nContent-Type: text/plain\r\n\r\nlast\r\n--=_o--\r\n",
  };
  std::vector<std::string> originals;
  std::vector<std::string> written;
  for (const std::string& body : texts) {
    SCOPED_TRACE(body);
    TEmailMsgRef msg = ScratchMessage(kHead + body);
    msg->GetHeader()->SetValue("X-Rule-Tag", "changed");
    const std::string text = RawTextOf(*msg);
    std::string expected = kHead + body;
    expected.insert(expected.find("\r\n\r\n") + 2, "X-Rule-Tag: changed\r\n");
    EXPECT_EQ(text, expected);
    // Read again, it has the same tree.
    TEmailMsgRef again = ScratchMessage(text);
    EXPECT_EQ(TreeOf(*again), TreeOf(*msg));
    originals.push_back(kHead + body);
    written.push_back(text);
  }
  const std::vector<std::string> before = PythonParts(originals);
  const std::vector<std::string> after = PythonParts(written);
  ASSERT_EQ(after.size(), std::size(texts));
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(after[i], before[i]);
    // Python counts the missing boundary of the last text as a defect.
    if (i + 1 < after.size()) {
      EXPECT_TRUE(after[i].starts_with("0 ")) << after[i];
    }
  }
}

// A multipart message without a boundary parameter gets the delimiter its
// body seems to use written into its header. Read back from there, it is the
// same delimiter, whatever it holds (a double quote and a backslash are
// written escaped), so the written text parses to the same parts.
TEST(MimeParts, AGuessedBoundaryReadsBackFromTheHeader) {
  const std::string delimiters[] = {"--a\"b", "--a\\b", "--a\\\"b", "--b c", "--a;b", "--=?x", "--b"};
  for (const std::string& delimiter : delimiters) {
    SCOPED_TRACE(delimiter);
    const std::string text = "Content-Type: multipart/mixed\r\n\r\n" + delimiter +
                             "\r\nContent-Type: text/plain\r\n\r\none\r\n" + delimiter +
                             "\r\nContent-Type: multipart/alternative\r\n\r\ntwo\r\n" + delimiter +
                             "--\r\n";
    TEmailMsgRef msg = ScratchMessage(text);
    const std::vector<std::string> tree = TreeOf(*msg);
    ASSERT_EQ(tree.size(), 4u);  // the empty preamble, two sections, the second one's body
    EXPECT_EQ(msg->GetHeader()->GetBoundary(), delimiter);
    const std::string written = RawTextOf(*msg);
    EXPECT_EQ(written.substr(written.find("\r\n\r\n")), text.substr(text.find("\r\n\r\n")));
    TEmailMsgRef again = ScratchMessage(written);
    EXPECT_EQ(TreeOf(*again), tree);
    EXPECT_EQ(RawTextOf(*again), written);
  }
}

// A multipart type that only an encoded word spells, decoding to another
// encoded word ("=?us-ascii?b?multipart?="): setting a boundary stores the
// type decoded, and decoded again it is no multipart. Neither the boundary
// the parse guesses nor the one a text part added on reading needs is set
// then, and the saved text parses to the tree held.
TEST(MimeParts, ABoundaryThatWouldUnmakeTheMultipartTypeIsNotSet) {
  const std::string type =
      "Content-Type: =?us-ascii?q?=3D=3Fus-ascii=3Fb=3Fmultipart/alternative=3F=3D?=\r\n\r\n";
  const std::string bodies[] = {"--b\r\n\r\none\r\n--b--\r\n", "one\r\n", "<p>one</p>\r\n"};
  for (const std::string& body : bodies) {
    for (const bool ensureTextPart : {false, true}) {
      SCOPED_TRACE(body + (ensureTextPart ? " with a text part ensured" : ""));
      TEmailMsgRef msg = TEmailMsg::Create();
      msg->SetEnsureTextPart(ensureTextPart);
      msg->SetText(type + body);
      msg->FSetFlaggedDeleted(true);
      const std::vector<std::string> tree = TreeOf(*msg);
      EXPECT_EQ(tree.size(), 1u);
      EXPECT_TRUE(msg->GetHeader()->IsMultipart());
      const std::string written = RawTextOf(*msg);
      EXPECT_EQ(written, type + body);
      EXPECT_EQ(TreeOf(*ScratchMessage(written)), tree);
    }
  }
}

// A multipart or attached-message part whose body is empty gets its first
// part whether the text ends there or a delimiter follows. Otherwise the
// part at the end of the text had none, and once something wrote a
// delimiter after it (the text part the reading adds sets the delimiters
// anew), the saved text read back as another tree than the one held.
TEST(MimeParts, AnEmptyBodyAtTheEndParsesAsOneADelimiterFollows) {
  const auto shape = [](TEmailMsg& msg) {
    std::vector<std::string> lines = TreeOf(msg);
    for (std::string& line : lines) line.erase(line.find(" ["));
    return lines;
  };
  struct Row {
    const char* what;
    std::string text;  // ends with the empty body
    Lines tree;
  } rows[] = {
      {"a multipart part whose header never ends",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
       "Content-Type: multipart/alternative; boundary=i\r\n",
       {"multipart/mixed", "multipart/alternative", "  multipart/alternative"}},
      {"a multipart part with an empty body",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
       "Content-Type: multipart/alternative; boundary=i\r\n\r\n",
       {"multipart/mixed", "multipart/alternative", "  multipart/alternative"}},
      {"a nested multipart without a boundary",
       "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n"
       "Content-Type: multipart/alternative\r\n",
       {"multipart/alternative", "multipart/alternative", "  multipart/alternative"}},
      {"an attached message with an empty body",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
       "Content-Type: message/rfc822\r\n\r\n",
       {"multipart/mixed", "message/rfc822", "  -"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TEmailMsgRef atTheEnd = ScratchMessage(row.text);
    EXPECT_EQ(shape(*atTheEnd), row.tree);
    EXPECT_EQ(shape(*ScratchMessage(row.text + "--o--\r\n--a--\r\n")), row.tree);
    // As mail is read: a text part is added in front, and what is held is
    // what the saved text gives.
    TEmailMsgRef read = TEmailMsg::Create();
    read->SetText(row.text);
    read->FSetFlaggedDeleted(true);
    const std::vector<std::string> held = TreeOf(*read);  // parses it
    EXPECT_EQ(TreeOf(*ScratchMessage(RawTextOf(*read))), held);
  }
}

TEST(MimeParts, DeletingTheLastPartKeepsTheClosingBoundary) {
  TEmailMsgRef msg = ScratchMessage(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\n");
  TCriticalSectionGuard guard(msg->MessageLock());
  TEmailMsgPartCollection& parts = msg->GetParts();
  parts.Delete(5);
  parts.Delete(-1);
  parts.Delete(2);
  EXPECT_EQ(parts.Count(), 2);
  EXPECT_EQ(parts.Items(1)->BoundaryText(), "--b--");
  EXPECT_EQ(RawTextOf(*msg),
            "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b--\r\n");
  EXPECT_TRUE(parts.RemovePart(parts.Items(1)));
  EXPECT_FALSE(parts.RemovePart(nullptr));
}

TEST(MimeParts, ReplacedContentIsEncodedWithThePartsCodec) {
  TEmailMsgRef msg = ScratchMessage(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/gif\r\n"
      "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=a.gif\r\n\r\n"
      "R0lG\r\n--b--\r\n");
  TCriticalSectionGuard guard(msg->MessageLock());
  TEmailMsgPart* image = msg->GetParts().Items(1);
  msg->SetChanged(false);
  msg->SetCachedCheckSums({1, 2});
  const std::uint32_t before = image->CheckSum();
  EXPECT_EQ(CheckSumType(before), cstImage);

  TStringList content = ListOf({std::string(100, 'x')});
  EXPECT_TRUE(image->EncodeFromStringList(content, false));
  EXPECT_TRUE(msg->IsChanged());
  EXPECT_TRUE(msg->GetCachedCheckSums().empty());
  const TStringList& raw = image->FGetRawText();
  ASSERT_EQ(raw.Count(), 3);
  EXPECT_EQ(raw[0].size(), 60u);
  TStringList decoded;
  EXPECT_TRUE(image->DecodeToStringList(decoded, false));
  EXPECT_EQ(decoded.ToVector(), Lines{std::string(100, 'x')});
  EXPECT_NE(image->CheckSum(), before);

  // Written without attachments, the image is a snip line.
  TStringList text;
  msg->GetRawText(text, false);
  EXPECT_NE(text.IndexOf(kEncodedAttachmentSnip), -1);
}

// A part that keeps its content as the decoded text takes a text of lines
// (EncodeDecodedText) as it takes those lines (EncodeFromStringList): the
// same message bytes, decoded text and change flag, for every codec of
// that kind; the others do not keep decoded text.
TEST(MimeParts, ADecodedTextIsEncodedAsItsLinesAre) {
  const std::string text = TextAsLines(std::string("first caf\xE9 line\r\n") + std::string(90, 'y') +
                                       " =3D <b>\rlone\nend");
  struct Row {
    std::string Type, Encoding;
    bool Keeps;
  };
  for (const Row& row : std::vector<Row>{{"text/plain", "", true},
                                         {"text/plain", "8bit", false},
                                         {"text/plain", "quoted-printable", true},
                                         {"text/html", "base64", true},
                                         {"multipart/mixed; boundary=b", "", false}}) {
    SCOPED_TRACE(row.Type + " " + row.Encoding);
    const std::string source =
        "Subject: s\r\nContent-Type: " + row.Type + "\r\n" +
        (row.Encoding.empty() ? "" : "Content-Transfer-Encoding: " + row.Encoding + "\r\n") +
        "\r\nold\r\n";
    TEmailMsgRef byLines = ScratchMessage(source);
    TEmailMsgRef byText = ScratchMessage(source);
    TCriticalSectionGuard lines(byLines->MessageLock());
    TCriticalSectionGuard texts(byText->MessageLock());
    TEmailMsgPart* listPart = byLines->GetParts().Items(0);
    TEmailMsgPart* textPart = byText->GetParts().Items(0);
    EXPECT_EQ(textPart->KeepsDecodedText(), row.Keeps);
    if (!row.Keeps) continue;
    byLines->SetChanged(false);
    byText->SetChanged(false);
    TStringList list;
    list.SetText(text);
    EXPECT_EQ(listPart->EncodeFromStringList(std::move(list), false),
              textPart->EncodeDecodedText(text));
    EXPECT_EQ(RawTextOf(*byText), RawTextOf(*byLines));
    EXPECT_EQ(textPart->DecodedLinesText(), listPart->DecodedLinesText());
    EXPECT_EQ(textPart->DecodedLinesText(), text);
    EXPECT_TRUE(byText->IsChanged());
  }
}

// A body sent as it is (a codec of the binary kind) takes added lines and
// an inserted text into its own lines, touching only the line the text goes
// into: the same bytes as the lists cut from the whole text and encoded
// again, for every place of the text and bodies with and without an empty
// last line.
TEST(MimeParts, BodyLinesTakeTextsAsTheWholeTextWould) {
  const std::vector<std::string> bodies = {"one\r\n", "<html><body>\r\nb\r\n\r\n</body></html>\r\n",
                                           "\r\n\r\nx\r\n", "a\r\nb"};
  const std::vector<std::string> texts = {"<n>\r\n<m>\r\n", "x", "", "a\rb\nc\r\n\r\n", "\r\n"};
  for (const std::string& type : {std::string("text/html"), std::string("text/plain")}) {
    for (const std::string& body : bodies) {
      const std::string source = "Subject: s\r\nContent-Type: " + type +
                                 "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body;
      for (const std::string& text : texts) {
        // Lines beside the body's, at the top and at the bottom.
        for (const bool atTop : {true, false}) {
          SCOPED_TRACE(type + " " + body + " lines " + text);
          TEmailMsgRef whole = ScratchMessage(source);
          TEmailMsgRef added = ScratchMessage(source);
          TCriticalSectionGuard wholeGuard(whole->MessageLock());
          TCriticalSectionGuard addedGuard(added->MessageLock());
          TEmailMsgPart* wholePart = whole->GetParts().Items(0);
          TEmailMsgPart* addedPart = added->GetParts().Items(0);
          TStringList lines;
          lines.SetText(text);
          TStringList list;
          wholePart->DecodeToStringList(list, false);
          TStringList result = atTop ? lines : list;
          result.AddStrings(atTop ? list : lines);
          wholePart->EncodeFromStringList(std::move(result), false);
          added->SetChanged(false);
          ASSERT_TRUE(addedPart->AddBodyLines(lines, atTop));
          EXPECT_EQ(RawTextOf(*added), RawTextOf(*whole));
          EXPECT_TRUE(added->IsChanged());
        }
        const std::string joined = ScratchMessage(source)->GetParts().Items(0)->DecodedLinesText();
        for (std::size_t at = 0; at <= joined.size() + 1; ++at) {
          SCOPED_TRACE(type + " " + body + " text " + text + " at " + std::to_string(at));
          TEmailMsgRef whole = ScratchMessage(source);
          TEmailMsgRef inserted = ScratchMessage(source);
          TCriticalSectionGuard wholeGuard(whole->MessageLock());
          TCriticalSectionGuard insertedGuard(inserted->MessageLock());
          inserted->SetChanged(false);
          const std::string before = RawTextOf(*inserted);
          if (!inserted->GetParts().Items(0)->InsertIntoBodyLines(at, text)) {
            // Only a place inside a line's CR LF, or past the end, is left to
            // the whole text.
            EXPECT_TRUE(at > joined.size() || (at > 0 && joined[at - 1] == '\r'));
            EXPECT_EQ(RawTextOf(*inserted), before);
            continue;
          }
          std::string changed = joined;
          changed.insert(at, text);
          TStringList list;
          list.SetText(changed);
          whole->GetParts().Items(0)->EncodeFromStringList(std::move(list), false);
          EXPECT_EQ(RawTextOf(*inserted), RawTextOf(*whole));
          EXPECT_TRUE(inserted->IsChanged());
        }
      }
    }
  }
  // A body that keeps a decoded text instead is left to the lists.
  TEmailMsgRef decoded = ScratchMessage("Subject: s\r\nContent-Type: text/html\r\n\r\nold\r\n");
  TCriticalSectionGuard guard(decoded->MessageLock());
  TStringList lines = ListOf({"x"});
  EXPECT_FALSE(decoded->GetParts().Items(0)->AddBodyLines(lines, false));
  EXPECT_EQ(lines.Count(), 1);
  EXPECT_FALSE(decoded->GetParts().Items(0)->InsertIntoBodyLines(0, "x"));
}

// A message file's text is written from the parse in one piece, breaks
// inside lines written as the split list (SplitLineBreaks) holds them: for
// every kind of line, the same bytes as that list joined, and measured
// without writing at exactly the size it then takes.
TEST(MimeParts, JoinedLinesWithBreaksReadAsTheSplitList) {
  std::vector<std::string> lines = {"",     "plain", "a\nb",     "a\rb",   "a\r\nb",
                                    "end\n", "end\r", "end\r\n", "\n",     "\r\n\r\n",
                                    "\r\r\n", "\n\r", std::string("nul\0\nx", 7)};
  std::mt19937 random(7);
  const std::string alphabet("ab\r\n\0 ", 6);
  for (int i = 0; i < 400; ++i) {
    std::string line;
    for (std::size_t n = random() % 9; n > 0; --n) line += alphabet[random() % alphabet.size()];
    lines.push_back(line);
  }
  for (const std::string& prefix : {std::string(), std::string("X-Note: ")}) {
    TStringList split;
    for (const std::string& line : lines) split.Add(prefix + line);
    SplitLineBreaks(split);
    TJoinedLines measured;
    measured.BreaksAsCrLf = true;
    measured.CountOnly = true;
    TJoinedLines joined;
    joined.BreaksAsCrLf = true;
    for (const std::string& line : lines) {
      measured.Add(prefix, line);
      joined.Add(prefix, line);
      SCOPED_TRACE(::testing::PrintToString(line));
      ASSERT_EQ(measured.Counted, joined.Text.size());
    }
    EXPECT_TRUE(measured.Text.empty());
    EXPECT_EQ(joined.Text, split.Text());
  }
}

// A parsed message saves the text it writes out (GetRawText), its property
// line giving that text's length: as read, and with a header field added
// and a decoded text of lone line breaks, beside an attachment.
TEST(MimeParts, AParsedMessageSavesTheTextItWrites) {
  const std::string source =
      "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nold\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "eHh4eHh4eHh4eA==\r\n--b--\r\n";
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited" : "as read");
    TEmailMsgRef msg = ScratchMessage(source);
    if (edited) {
      TCriticalSectionGuard guard(msg->MessageLock());
      msg->GetHeader()->SetValue("X-Note", "one\ntwo\r");
      msg->GetParts().Items(1)->EncodeDecodedText("first\rsecond\nthird");
      msg->BodyEdited();
    }
    TStringList written;
    ASSERT_TRUE(msg->GetRawText(written, true));
    const std::string text = written.Text();
    std::string stream = "before";
    msg->SaveToStream(stream);
    ASSERT_EQ(stream.rfind("before", 0), 0u);
    const std::size_t lineEnd = stream.find("\r\n");
    ASSERT_NE(lineEnd, std::string::npos);
    const std::string propertyLine = stream.substr(6, lineEnd - 6);
    EXPECT_NE(propertyLine.find(std::string(kPropTextLength) + "=" + std::to_string(text.size())),
              std::string::npos)
        << propertyLine;
    EXPECT_EQ(stream.substr(lineEnd + 2), text);
    EXPECT_EQ(msg->GetSize(), static_cast<std::int32_t>(text.size()));
    if (edited) {
      EXPECT_NE(text.find("\r\nfirst\r\nsecond\r\nthird\r\n"), std::string::npos) << text;
    }
  }
}

// A part re-parsed from new lines frees the headers of its old children.
TEST(MimeParts, ReparsingFreesTheOldChildren) {
  TEmailMsgRef msg = ScratchMessage(
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/mixed; "
      "boundary=i\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\nold\r\n--i--\r\n--o--\r\n");
  TCriticalSectionGuard guard(msg->MessageLock());
  TEmailMsgPart* inner = msg->GetParts().Items(1);
  ASSERT_EQ(inner->Children().Count(), 2);
  inner->EncodeFromStringList(
      ListOf({"--i", "Content-Type: text/html", "", "<p>new</p>", "--i", "", "x", "--i--"}), true);
  std::vector<std::string> tree;
  DescribeParts(msg->GetParts(), tree);
  EXPECT_EQ(tree, (Lines{"multipart/mixed [] --o", "multipart/mixed [] --o--",
                         "  multipart/mixed [] --i", "  text/html [<p>new</p>] --i",
                         "  - [x] --i--"}));
}

// ---------------------------------------------------------------------------
// Views of parts

TEST(MimeParts, TextPartsAndTexts) {
  TEmailMsgRef msg = ScratchMessage(
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: text/plain\r\n"
      "Content-Disposition: attachment; filename=a.txt\r\n\r\nattached\r\n--o\r\n"
      "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\nContent-Type: text/plain\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9\r\n--i\r\n"
      "Content-Type: text/html\r\nContent-Location: http://a/ b\r\n\r\n<p>caf&eacute;</p>\r\n"
      "--i--\r\n--o--\r\n");
  TCriticalSectionGuard guard(msg->MessageLock());
  TEmailMsgPartCollection& parts = msg->GetParts();
  TEmailMsgPart* alternative = parts.Items(2);
  EXPECT_EQ(parts.FindAlternative(), alternative);
  TEmailMsgPart* plain = nullptr;
  TEmailMsgPart* html = nullptr;
  for (int i = 0; i < parts.Count(); ++i) FindTextParts(parts.Items(i), plain, html);
  EXPECT_EQ(plain, alternative->Children().Items(1));
  EXPECT_EQ(html, alternative->Children().Items(2));

  TStringList text;
  EXPECT_TRUE(plain->AppendPlainText(text, false));
  EXPECT_EQ(text.ToVector(), Lines{"caf\xE9"});
  // The HTML child of a decoded multipart part is made plain.
  TStringList decoded;
  EXPECT_FALSE(alternative->AppendDecodedText(decoded, true));
  ASSERT_GE(decoded.Count(), 2);
  EXPECT_EQ(decoded[0], "caf\xE9");
  EXPECT_EQ(decoded.IndexOf("<p>caf&eacute;</p>"), -1);
  TStringList htmlText;
  EXPECT_TRUE(alternative->Children().Items(2)->AppendDecodedText(htmlText, false));
  EXPECT_EQ(htmlText.ToVector(), Lines{"<p>caf&eacute;</p>"});
  TStringList locations;
  CollectContentLocations(alternative, locations);
  EXPECT_EQ(locations.ToVector(), Lines{"http://a/b"});
  EXPECT_EQ(plain->MaxLineLength(false), 6);
  EXPECT_EQ(plain->MaxLineLength(true), 4);
  EXPECT_EQ(plain->RawSize(), 6);
}

}  // namespace
}  // namespace halvorn
