// The body restructuring against Python's email package: after each change
// Python reads the message as the tree intended (types, order, charsets,
// transfer encodings, decoded payloads) without a defect, and our own parse
// of the written text gives the tree we changed in memory.
#include "message/body_restructuring.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "email_msg_fakes.h"
#include "foundation/text/text_normalisation.h"
#include "message/email_msg.h"
#include "support/string_list_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::Lines;

// Python's reading of each message (hex, one per input line): per part, in
// tree order, its depth as indentation, its type, and for a leaf its
// charset, transfer encoding and decoded payload (line ends made "|", the
// last ones dropped); then the defects Python noticed, after "!".
const char* const kPythonTree = R"PY(
import sys, email
from email import policy
out = sys.stdout.buffer
def walk(part, depth):
    pad = b'  ' * depth
    out.write(pad + part.get_content_type().encode() + b'\n')
    for defect in part.defects:
        out.write(b'! ' + type(defect).__name__.encode() + b'\n')
    payload = part.get_payload()
    if isinstance(payload, list):
        for child in payload:
            walk(child, depth + 1)
        return
    data = part.get_payload(decode=True) or b''
    data = data.replace(b'\r\n', b'\n').replace(b'\r', b'\n').rstrip(b'\n').replace(b'\n', b'|')
    charset = part.get_content_charset() or '-'
    cte = str(part.get('content-transfer-encoding', '-')).strip().lower()
    out.write(pad + b'  ' + charset.encode() + b' ' + cte.encode() + b' [' + data + b']\n')
for line in sys.stdin.read().split('\n'):
    if line:
        walk(email.message_from_bytes(bytes.fromhex(line), policy=policy.compat32), 0)
        out.write(b'==\n')
)PY";

// Python's reading of each text.
std::vector<Lines> PythonTrees(const std::vector<std::string>& texts) {
  std::string input;
  for (const std::string& text : texts) input += test::HexOf(text) + "\n";
  const test::CommandResult py = test::RunPython(kPythonTree, input);
  EXPECT_EQ(py.ExitCode, 0) << py.Output;
  std::vector<Lines> trees(1);
  for (const std::string& line : test::OutputLines(py.Output)) {
    if (line == "==")
      trees.emplace_back();
    else
      trees.back().push_back(line);
  }
  trees.pop_back();
  return trees;
}

Lines PythonTree(const std::string& text) {
  std::vector<Lines> trees = PythonTrees({text});
  return trees.empty() ? Lines{} : trees[0];
}

// Our own tree: per part its level, type, own body lines and boundary line.
void DescribeRestructured(TEmailMsgPartCollection& parts, Lines& out) {
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    std::string type;
    if (part->Header() != nullptr) part->Header()->GetContentType(type);
    std::string body;
    const TStringList& raw = part->FGetRawText();
    for (int l = 0; l < raw.Count(); ++l) body += (l ? "|" : "") + raw[l];
    out.push_back(std::string(2 * static_cast<std::size_t>(part->Level()), ' ') + type + " [" +
                  body + "] " + part->BoundaryText());
    DescribeRestructured(part->Children(), out);
  }
}

Lines OurTree(TEmailMsg& msg) {
  Lines out;
  TCriticalSectionGuard guard(msg.MessageLock());
  DescribeRestructured(msg.GetParts(), out);
  return out;
}

std::string RestructuredText(TEmailMsg& msg) {
  TStringList lines;
  msg.GetRawText(lines, true);
  return lines.Text();
}

// A message read from the text (as from its file) and parsed; it never
// writes a file.
TEmailMsgRef RestructuredScratch(const std::string& text) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->LoadFromStream(text);
  msg->FSetFlaggedDeleted(true);
  msg->GetParts();
  return msg;
}

// The written text parsed again gives the tree that stands in memory.
void ExpectReparsesAlike(TEmailMsg& msg) {
  const Lines before = OurTree(msg);
  TEmailMsgRef again = RestructuredScratch(RestructuredText(msg));
  EXPECT_EQ(OurTree(*again), before);
}

const std::string kPlain = "From: a@b.example\r\nSubject: plain\r\n\r\nHello there.\r\n";
const std::string kHtml =
    "From: a@b.example\r\nSubject: html\r\nContent-Type: text/html; charset=\"ISO-8859-1\"\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\n<html><body><p>Caf=E9 &amp; tea</p>"
    "</body></html>\r\n";
const std::string kImage =
    "Subject: image\r\nContent-Type: image/gif; name=\"a.gif\"\r\nContent-Transfer-Encoding: "
    "base64\r\nContent-Disposition: attachment; filename=\"a.gif\"\r\n\r\nR0lGODlh\r\n";
const std::string kMixedHtml =
    "Subject: mixed\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
    "preamble\r\n--m\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<p>Body "
    "<b>text</b></p>\r\n"
    "--m\r\nContent-Type: application/pdf; name=\"x.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"x.pdf\"\r\n\r\nJVBERg==\r\n--m--\r\n";
const std::string kRestructuredAlternative =
    "Subject: alt\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "plain =C3=A9\r\n--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<b>html</b>\r\n--a--\r\n";

// ---------------------------------------------------------------------------
// Adding text parts

TEST(BodyRestructuring, AddedPartsGiveTheIntendedTrees) {
  struct Row {
    const char* what;
    std::string text;
    TEmailMsgPart* (TEmailMsg::*op)();
    bool adds;
    Lines python;
  } rows[] = {
      {"a plain message given an HTML alternative",
       kPlain,
       &TEmailMsg::AddHtmlTextAlternative,
       true,
       {"multipart/alternative", "  text/plain", "    - - [Hello there.]", "  text/html",
        "    us-ascii 7bit [<html><body>|Hello there.<br>|</body></html>]"}},
      {"an HTML message given a plain alternative (8-bit text, labelled as its source)",
       kHtml,
       &TEmailMsg::AddPlainTextAlternative,
       true,
       {"multipart/alternative", "  text/plain", "    iso-8859-1 8bit [|Caf\xe9 & tea]",
        "  text/html",
        "    iso-8859-1 quoted-printable [<html><body><p>Caf\xe9 &amp; tea</p></body></html>]"}},
      {"a mixed HTML message gets a group holding the plain part and the moved HTML part",
       kMixedHtml,
       &TEmailMsg::AddPlainTextAlternative,
       true,
       {"multipart/mixed", "  multipart/alternative", "    text/plain",
        "      us-ascii 7bit [|Body text]", "    text/html",
        "      us-ascii - [<p>Body <b>text</b></p>]", "  application/pdf", "    - base64 [%PDF]"}},
      {"an alternative message that has its plain part gets none",
       kRestructuredAlternative,
       &TEmailMsg::AddPlainTextPart,
       false,
       {"multipart/alternative", "  text/plain", "    utf-8 quoted-printable [plain \xc3\xa9]",
        "  text/html", "    utf-8 - [<b>html</b>]"}},
      {"an alternative message given a new empty HTML part goes after its plain part",
       "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: "
       "text/plain\r\n\r\n"
       "p\r\n--a--\r\n",
       &TEmailMsg::FAddHtmlTextPart,
       true,
       {"multipart/alternative", "  text/plain", "    - - [p]", "  text/html",
        "    us-ascii 7bit []"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TEmailMsgRef msg = RestructuredScratch(row.text);
    msg->GetParts();
    const std::string before = RestructuredText(*msg);
    msg->SetChanged(false);
    TEmailMsgPart* added = (msg.get()->*row.op)();
    EXPECT_EQ(added != nullptr, row.adds);
    EXPECT_EQ(msg->IsChanged(), row.adds);
    if (!row.adds) {
      EXPECT_EQ(RestructuredText(*msg), before);
    }
    EXPECT_EQ(PythonTree(RestructuredText(*msg)), row.python) << RestructuredText(*msg);
    ExpectReparsesAlike(*msg);
  }
}

// The parse itself gives a body without a text part an empty plain one; a
// partial message is left as it is.
TEST(BodyRestructuring, ParsingAddsATextPartWhereThereIsNone) {
  TEmailMsgRef image = RestructuredScratch(kImage);
  EXPECT_EQ(PythonTree(RestructuredText(*image)),
            (Lines{"multipart/mixed", "  text/plain", "    us-ascii 7bit []", "  image/gif",
                   "    - base64 [GIF89a]"}));
  EXPECT_TRUE(image->IsChanged());
  TEmailMsgPart* plain = nullptr;
  TEmailMsgPart* html = nullptr;
  image->GetTextParts(plain, html);
  EXPECT_NE(plain, nullptr);
  ExpectReparsesAlike(*image);

  const std::string partial =
      "Subject: part 1\r\nContent-Type: message/partial; id=\"x\"; number=1; "
      "total=2\r\n\r\nabc\r\n";
  TEmailMsgRef piece = RestructuredScratch(partial);
  EXPECT_EQ(RestructuredText(*piece), partial);
  EXPECT_FALSE(piece->IsChanged());
  EXPECT_EQ(piece->EnsureTextPart(), nullptr);

  // A message that is one attached message keeps it whole beside the new
  // text part.
  TEmailMsgRef forwarded = RestructuredScratch(
      "Subject: fwd\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: "
      "image/png\r\n\r\nxx\r\n");
  EXPECT_EQ(PythonTree(RestructuredText(*forwarded)),
            (Lines{"multipart/mixed", "  text/plain", "    us-ascii 7bit []", "  message/rfc822",
                   "    image/png", "      - - [xx]"}));
  ExpectReparsesAlike(*forwarded);

  // An empty transfer encoding is taken off the top header with the
  // others (removing it once looped for ever).
  TEmailMsgRef blank = RestructuredScratch(
      "Subject: zip\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding:\r\n\r\n"
      "UEsDBA==\r\n");
  EXPECT_EQ(PythonTree(RestructuredText(*blank)),
            (Lines{"multipart/mixed", "  text/plain", "    us-ascii 7bit []", "  application/zip",
                   "    - - [UEsDBA==]"}));
  ExpectReparsesAlike(*blank);
}

// Parts a caller took before a part is added stay the parts they were.
TEST(BodyRestructuring, PartsTakenBeforeAChangeStayValid) {
  TEmailMsgRef msg = RestructuredScratch(kPlain);
  TCriticalSectionGuard guard(msg->MessageLock());
  TEmailMsgPart* plain = nullptr;
  TEmailMsgPart* html = nullptr;
  msg->GetTextParts(plain, html);
  ASSERT_NE(plain, nullptr);
  TEmailMsgPart* added = msg->FAddHtmlTextPart();
  ASSERT_NE(added, nullptr);
  TEmailMsgPart* plainAfter = nullptr;
  TEmailMsgPart* htmlAfter = nullptr;
  msg->GetTextParts(plainAfter, htmlAfter);
  EXPECT_EQ(plainAfter, plain);
  EXPECT_EQ(htmlAfter, added);
  EXPECT_EQ(plain->FGetRawText().ToVector(), Lines{"Hello there."});
}

TEST(BodyRestructuring, MissingAlternatives) {
  struct Row {
    const char* what;
    std::string text;
    Lines types;  // Python's content types in walk order
  } rows[] = {
      {"HTML only", kHtml, {"multipart/alternative", "text/plain", "text/html"}},
      {"plain only", kPlain, {"multipart/alternative", "text/plain", "text/html"}},
      {"no text part",
       kImage,
       {"multipart/mixed", "multipart/alternative", "text/plain", "text/html", "image/gif"}},
      {"both", kRestructuredAlternative, {"multipart/alternative", "text/plain", "text/html"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TEmailMsgRef msg = RestructuredScratch(row.text);
    msg->AddMissingAlternative();
    Lines types;
    for (const std::string& line : PythonTree(RestructuredText(*msg))) {
      EXPECT_NE(line.rfind("! ", 0), 0u) << line;
      if (line.find('/') != std::string::npos && line.find('[') == std::string::npos)
        types.push_back(line.substr(line.find_first_not_of(' ')));
    }
    EXPECT_EQ(types, row.types);
    ExpectReparsesAlike(*msg);
    const TEmailMsg::TBodyFlags flags = msg->GetBodyFlags();
    EXPECT_TRUE(flags.HasHtmlPart);
    EXPECT_TRUE(flags.IsAlternative);
  }
}

// An HTML alternative worked out ahead (as the look-ahead of the incoming
// processing does) is the one the message gets, and only while the plain
// text it was made of is still the message's: a body changed since gets the
// HTML of its new text.
TEST(BodyRestructuring, APreparedAlternativeServesOnlyTheTextItWasMadeOf) {
  std::string text = "From: a@b.example\r\nSubject: plain\r\n\r\n";
  for (int i = 0; i < 20; ++i)
    text += "Line " + std::to_string(i) + " of a letter that is long enough to be cut in two "
            "at its sentence end.  And more  words <here> & there.\r\n";
  // The written text with its drawn boundary named alike.
  const auto written = [](TEmailMsg& msg) {
    std::string out = RestructuredText(msg);
    const std::size_t at = out.find("boundary=\"");
    if (at == std::string::npos) return out;
    const std::size_t start = at + 10;
    ReplaceAll(out.substr(start, out.find('"', start) - start), "BOUNDARY", out);
    return out;
  };
  TEmailMsgRef fresh = RestructuredScratch(text);
  fresh->AddMissingAlternative();
  TEmailMsgRef prepared = RestructuredScratch(text);
  prepared->PrepareHtmlAlternative();
  prepared->AddMissingAlternative();
  EXPECT_EQ(written(*prepared), written(*fresh));

  TEmailMsgRef changed = RestructuredScratch(text);
  changed->PrepareHtmlAlternative();
  {
    TCriticalSectionGuard guard(changed->MessageLock());
    TEmailMsgPart* plain = nullptr;
    TEmailMsgPart* html = nullptr;
    changed->GetTextParts(plain, html);
    ASSERT_NE(plain, nullptr);
    plain->SetRawText(TStringList{"A new body."});
  }
  changed->AddMissingAlternative();
  const std::string after = RestructuredText(*changed);
  EXPECT_NE(after.find("A new body.<br>"), std::string::npos) << after;
  EXPECT_EQ(after.find("Line 3 of a letter"), std::string::npos) << after;
}

// The plain messages of every charset the table names, as Python's email
// writes them (hex, one a line): the text in the charset, labelled, with
// the transfer encoding Python chooses; and ISO-2022-JP unlabelled, as old
// Japanese mail programs send it.
const char* const kCharsetMessages = R"PY(
import sys
from email.message import EmailMessage
texts = [
    ("iso-2022-jp", "\u3088\u308d\u3057\u304f\u304a\u9858\u3044\u3057\u307e\u3059\u3002\n"
                    "\u4f1a\u8b70\u306f\u660e\u65e5\u306e\u5348\u5f8c\u4e09\u6642\u304b\u3089\u3067\u3059 a<b & c\n"),
    ("shift_jis", "\u6771\u4eac\u90fd\u306e\u5929\u6c17\u306f\u6674\u308c\u3067\u3059\u3002 x > y\n"),
    ("euc-kr", "\uc548\ub155\ud558\uc138\uc694 \ubc18\uac11\uc2b5\ub2c8\ub2e4\n"),
    ("big5", "\u4e2d\u6587\u6e2c\u8a66 \u7e41\u9ad4\u5b57 \"quoted\"\n"),
    ("koi8-r", "\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440, \u044d\u0442\u043e \u043f\u0440\u043e\u0432\u0435\u0440\u043a\u0430\n"),
    ("utf-8", "Gr\u00fc\u00dfe aus K\u00f6ln \u2014 \u6771\u4eac\n"),
    ("windows-1252", "Caf\u00e9 \u201cquoted\u201d \u2013 na\u00efve \u20ac price\n"),
]
encodings = {"euc-kr": "base64", "koi8-r": "quoted-printable"}
for charset, text in texts:
    m = EmailMessage()
    m["Subject"] = "Charset " + charset
    m.set_content(text, charset=charset, cte=encodings.get(charset))
    sys.stdout.write(m.as_bytes(policy=m.policy.clone(linesep="\r\n")).hex() + "\n")
jis = texts[0][1].encode("iso-2022-jp")
sys.stdout.write((b"Subject: unlabelled\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n"
                  b"Content-Transfer-Encoding: 7bit\r\n\r\n" + jis.replace(b"\n", b"\r\n")).hex() + "\n")
)PY";

// Each message (hex, one a line) read by Python: its plain part's text in
// its declared charset (iso-2022-jp when it declares none), its HTML
// part's text in the charset that part declares, tags and entities aside,
// blanks taken as one; "same" when the two read alike, else both.
const char* const kAlternativeReads = R"PY(
import html, re, sys, email
for line in sys.stdin.read().split():
    m = email.message_from_bytes(bytes.fromhex(line))
    plain = next(p for p in m.walk() if p.get_content_type() == "text/plain")
    page = next(p for p in m.walk() if p.get_content_type() == "text/html")
    charset = plain.get_content_charset() or "iso-2022-jp"
    want = plain.get_payload(decode=True).decode(charset)
    got = page.get_payload(decode=True).decode(page.get_content_charset() or "us-ascii")
    got = html.unescape(re.sub(r"<[^>]*>", " ", got))
    want, got = " ".join(want.split()), " ".join(got.split())
    label = "%s %s" % (charset, page.get_content_charset())
    print(label + (" same" if want == got else " differ: %r / %r" % (want, got)))
)PY";

// The HTML alternative of a plain text in any charset the program reads
// says the charset of what it holds: a browser (Python here) reads in it
// the plain part's text. Before, an ISO-2022-JP text went into a part of
// us-ascii as it stood (a reader showed "$B$h$m$7$/..."), and the 8-bit
// bytes of the others became entities of Latin-1 letters.
TEST(BodyRestructuring, TheHtmlAlternativeReadsAsThePlainTextInEveryCharset) {
  const test::CommandResult made = test::RunPython(kCharsetMessages);
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  std::string withAlternatives;
  for (const std::string& hex : test::OutputLines(made.Output)) {
    TEmailMsgRef msg = RestructuredScratch(test::BytesFromHex(hex));
    ASSERT_NE(msg->AddMissingAlternative(), nullptr);
    withAlternatives += test::HexOf(RestructuredText(*msg)) + "\n";
    // Worked out ahead on another thread, the same.
    TEmailMsgRef prepared = RestructuredScratch(test::BytesFromHex(hex));
    prepared->PrepareHtmlAlternative();
    prepared->AddMissingAlternative();
    EXPECT_EQ(PythonTree(RestructuredText(*prepared)), PythonTree(RestructuredText(*msg)));
  }
  const test::CommandResult read = test::RunPython(kAlternativeReads, withAlternatives);
  ASSERT_EQ(read.ExitCode, 0) << read.Output;
  EXPECT_EQ(test::OutputLines(read.Output),
            (Lines{"iso-2022-jp utf-8 same", "shift_jis utf-8 same", "euc-kr utf-8 same",
                   "big5 utf-8 same", "koi8-r utf-8 same", "utf-8 utf-8 same",
                   "windows-1252 utf-8 same", "iso-2022-jp utf-8 same"}));
}

// ---------------------------------------------------------------------------
// Conversion to plain text

TEST(BodyRestructuring, ConversionToPlainText) {
  struct Row {
    const char* what;
    std::string text;
    bool converts;
    Lines python;
  } rows[] = {
      {"plain stays plain", kPlain, false, {"text/plain", "  - - [Hello there.]"}},
      {"HTML keeps its charset and becomes plain 8bit",
       kHtml,
       true,
       {"text/plain", "  iso-8859-1 8bit [|Caf\xe9 & tea]"}},
      {"an alternative message becomes its plain part",
       kRestructuredAlternative,
       true,
       {"text/plain", "  utf-8 quoted-printable [plain \xc3\xa9]"}},
      {"a mixed message's HTML part becomes plain in place",
       kMixedHtml,
       true,
       {"multipart/mixed", "  text/plain", "    us-ascii 8bit [|Body text]", "  application/pdf",
        "    - base64 [%PDF]"}},
      {"a base64 HTML part inside an alternative group is decoded, not relabelled",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: "
       "multipart/alternative; "
       "boundary=a\r\n\r\n--a\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nPGI+aMOpPC9iPg==\r\n--a--\r\n--m\r\n"
       "Content-Type: image/png\r\nContent-Disposition: attachment\r\n\r\nxx\r\n--m--\r\n",
       true,
       {"multipart/mixed", "  text/plain", "    utf-8 8bit [h\xc3\xa9]", "  image/png",
        "    - - [xx]"}},
      {"a mixed message without HTML has nothing to convert",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\n"
       "p\r\n--m--\r\n",
       false,
       {"multipart/mixed", "  text/plain", "    - - [p]"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TEmailMsgRef msg = RestructuredScratch(row.text);
    msg->GetParts();
    EXPECT_EQ(msg->ConvertToPlainText(), row.converts);
    EXPECT_EQ(msg->ConvertedToPlain.load(), row.converts);
    EXPECT_EQ(PythonTree(RestructuredText(*msg)), row.python) << RestructuredText(*msg);
    ExpectReparsesAlike(*msg);
  }
}

// An attached message converts the message inside it.
TEST(BodyRestructuring, ConversionOfAnAttachedMessage) {
  // Without the text part a parse would add beside it (as the held-mail
  // viewer reads messages), the message stays one attached message.
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetEnsureTextPart(false);
  msg->SetText(
      "Subject: outer\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: "
      "text/html\r\n\r\n<p>in <i>side</i></p>\r\n");
  msg->FSetFlaggedDeleted(true);
  EXPECT_TRUE(msg->ConvertToPlainText());
  EXPECT_EQ(PythonTree(RestructuredText(*msg)),
            (Lines{"message/rfc822", "  text/plain", "    - 8bit [|in side]"}));
}

// ---------------------------------------------------------------------------
// Wrapping

TEST(BodyRestructuring, WrappingReplacesTheWholeContentTypeField) {
  const std::string original =
      "From: a@b.example\r\nSubject: About Content-Type: headers\r\n"
      "X-Original-Content-Type: text/plain\r\nMIME-Version: 1.0\r\n"
      "content-type: text/plain;\r\n\tcharset=\"iso-8859-1\";\r\n\tformat=flowed\r\n"
      "Content-Transfer-Encoding: base64\r\nContent-Disposition: inline\r\n\r\n"
      "Q2Fm6SBib2R5Lg==\r\n";
  TEmailMsgRef msg = RestructuredScratch(original);
  msg->WrapAsAttachment(true, "Held by a rule.");
  const std::string text = RestructuredText(*msg);
  EXPECT_EQ(PythonTree(text),
            (Lines{"multipart/mixed", "  text/plain",
                   "    iso-8859-1 8bit [Held by a rule.|Caf\xe9 body.]", "  message/rfc822",
                   "    text/plain", "      iso-8859-1 base64 [Caf\xe9 body.]"}))
      << text;
  // The other header fields stay, once each.
  const std::string header = text.substr(0, text.find("\r\n\r\n"));
  EXPECT_NE(header.find("Subject: About Content-Type: headers"), std::string::npos);
  EXPECT_NE(header.find("X-Original-Content-Type: text/plain"), std::string::npos);
  EXPECT_EQ(header.find("format=flowed"), std::string::npos);
  EXPECT_EQ(header.find("Content-Transfer-Encoding"), std::string::npos);
  ExpectReparsesAlike(*msg);
  EXPECT_TRUE(msg->IsChanged());
}

TEST(BodyRestructuring, WrappingWithoutTextKeepsTheIntroOnly) {
  TEmailMsgRef msg = RestructuredScratch(kPlain);
  msg->WrapAsAttachment(false, "");
  EXPECT_EQ(PythonTree(RestructuredText(*msg)),
            (Lines{"multipart/mixed", "  text/plain", "    us-ascii 7bit []", "  message/rfc822",
                   "    text/plain", "      - - [Hello there.]"}));
}

// ---------------------------------------------------------------------------
// Structure flags and small changes

TEST(BodyRestructuring, StructureFlags) {
  struct Row {
    const char* what;
    std::string text;
    bool html, plain, alternative, noAttachments, topPlain;
  } rows[] = {
      {"plain", kPlain, false, true, false, false, true},
      {"html", kHtml, true, false, false, false, false},
      {"alternative", kRestructuredAlternative, true, true, true, false, false},
      {"mixed html with attachment", kMixedHtml, true, false, false, false, false},
      {"mixed alternative without attachments",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: "
       "multipart/alternative;"
       " boundary=a\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\np\r\n--a--\r\n--m--\r\n",
       false, true, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TEmailMsgRef msg = RestructuredScratch(row.text);
    msg->GetParts();
    const TEmailMsg::TBodyFlags flags = msg->GetBodyFlags();
    EXPECT_EQ(flags.HasHtmlPart, row.html);
    EXPECT_EQ(flags.HasPlainPart, row.plain);
    EXPECT_EQ(flags.IsAlternative, row.alternative);
    EXPECT_EQ(flags.NoAttachments, row.noAttachments);
    EXPECT_EQ(flags.TopIsPlainText, row.topPlain);
  }
}

TEST(BodyRestructuring, SenderInfoAndAttachmentNames) {
  TEmailMsgRef msg = RestructuredScratch(
      "From: a@b.example\r\nReply-To: c@d.example\r\nFrom: e@f.example\r\nTo: g@h.example\r\n"
      "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: "
      "text/plain\r\n\r\np\r\n"
      "--m\r\nContent-Type: application/octet-stream; name=\"re<port>.pdf..\"\r\n"
      "Content-Disposition: attachment; filename=\"re<port>.pdf..\"\r\n\r\nxx\r\n--m--\r\n");
  msg->DoRemoveSenderInfo();
  TEmailHeader* header = msg->GetHeader();
  std::string value;
  EXPECT_FALSE(header->GetRawValue("From", value, true));
  EXPECT_FALSE(header->GetRawValue("Reply-To", value, true));
  EXPECT_TRUE(header->GetRawValue("To", value, true));
  EXPECT_TRUE(msg->FixAttachmentNameLengths());
  EXPECT_TRUE(msg->CleanAttachmentNames());
  EXPECT_FALSE(msg->CleanAttachmentNames());
  TCriticalSectionGuard guard(msg->MessageLock());
  std::string name;
  ASSERT_TRUE(msg->GetParts().Items(2)->Header()->GetAttachmentName(name));
  EXPECT_EQ(name, "report.pdf");
}

// ---------------------------------------------------------------------------
// Malformed multiparts

// The decoded bytes of each leaf that is not a preamble, written as the
// Python reading writes them.
void CollectPayloads(TEmailMsgPartCollection& parts, std::vector<std::string>& out) {
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    CollectPayloads(part->Children(), out);
    if (part->Children().Count() > 0 || part->IsPreamble()) continue;
    if (part->Header() != nullptr && part->Header()->IsMultipart()) continue;
    std::string data;
    part->DecodeToStream(data, false);
    ReplaceAll("\r\n", "\n", data);
    ReplaceAll("\r", "\n", data);
    while (!data.empty() && data.back() == '\n') data.pop_back();
    ReplaceAll("\n", "|", data);
    if (!data.empty()) out.push_back(data);
  }
}

std::vector<std::string> LeafPayloads(TEmailMsg& msg) {
  std::vector<std::string> out;
  TCriticalSectionGuard guard(msg.MessageLock());
  CollectPayloads(msg.GetParts(), out);
  return out;
}

// Every edit of a multipart whose delimiters are broken writes a text that
// parses back to the tree it left, and that Python reads with every payload.
TEST(BodyRestructuring, EditsOfMalformedMultipartsReparse) {
  const std::string html = "Content-Type: text/html\r\n\r\n<p>Hi <b>you</b></p>\r\n";
  const std::string file =
      "Content-Type: application/pdf; name=\"x.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"x.pdf\"\r\n\r\nJVBERg==\r\n";
  // Python takes a type it cannot read for text/plain, and so reads the
  // mistyped multipart as one text: only our own reading is checked there.
  struct Input {
    const char* what;
    std::string text;
    bool python = true;
  } inputs[] = {
      {"no boundary parameter",
       "Subject: s\r\nContent-Type: multipart/alternative\r\n\r\n<html><body>Hi</body></html>\r\n"},
      {"no boundary and a delimiter-like line",
       "Subject: s\r\nContent-Type: multipart/mixed\r\n\r\n--B\r\n" + html + "--B--\r\n"},
      {"no boundary, only a closing line",
       "Subject: s\r\nContent-Type: multipart/alternative\r\n\r\n<html><body><img "
       "src=\"http://t.example/b.gif\"><script>x()</script></body></html>\r\n--B--\r\n"},
      {"a type naming text/html after a mistyped multipart, no boundary (the boundary "
       "guessed keeps its case)",
       "Subject: s\r\nContent-Type: multipart/alternatnt-Type: text/html\r\n\r\n"
       "<p>Hi</p>\r\n--B--\r\n",
       false},
      {"an empty boundary",
       "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\n" + html +
           "----\r\n"},
      {"a boundary never closed",
       "Subject: s\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n" + html + "--m\r\n" +
           file},
      {"a nested multipart without boundary",
       "Subject: s\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
       "Content-Type: multipart/alternative\r\n\r\n" +
           html + "--m\r\n" + file + "--m--\r\n"},
      // "text/html" in a multipart's type does not make the message one
      // HTML body: converting it so rewrote the boundary.
      {"a boundary naming text/html",
       "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b-text/html\"\r\n\r\nx\r\n"
       "--b-text/html\r\n" +
           html + "--b-text/html--\r\n"},
      {"no boundary and a delimiter-like line naming text/html",
       "Subject: s\r\nContent-Type: multipart/mixed\r\n\r\nx\r\n--b Type: text/html\r\n" + html},
  };
  struct Edit {
    const char* what;
    std::function<void(TEmailMsg&)> run;
  } edits[] = {
      {"convert", [](TEmailMsg& m) { m.ConvertToPlainText(); }},
      {"add alternative", [](TEmailMsg& m) { m.AddHtmlTextAlternative(); }},
      {"wrap", [](TEmailMsg& m) { m.WrapAsAttachment(true, "Held."); }},
      {"convert and wrap",
       [](TEmailMsg& m) {
         m.ConvertToPlainText();
         m.WrapAsAttachment(true, "Held.");
       }},
      {"ensure text", [](TEmailMsg& m) { m.EnsureTextPart(); }},
      {"remove the last part (as the action does, a text part made up for)",
       [](TEmailMsg& m) {
         TCriticalSectionGuard guard(m.MessageLock());
         TEmailMsgPartCollection& parts = m.GetParts();
         TEmailMsgPartCollection* level = &parts;
         while (level->Count() > 0 && level->Items(level->Count() - 1)->Children().Count() > 0)
           level = &level->Items(level->Count() - 1)->Children();
         if (level->Count() > 1) parts.RemovePart(level->Items(level->Count() - 1));
         m.EnsureTextPart();
       }},
  };
  std::vector<std::string> cases, texts;
  std::vector<std::vector<std::string>> payloads;
  for (const Input& input : inputs) {
    for (const Edit& edit : edits) {
      const std::string what = std::string(input.what) + " / " + edit.what;
      SCOPED_TRACE(what);
      TEmailMsgRef msg = RestructuredScratch(input.text);
      ExpectReparsesAlike(*msg);
      edit.run(*msg);
      ExpectReparsesAlike(*msg);
      if (!input.python) continue;
      cases.push_back(what);
      texts.push_back(RestructuredText(*msg));
      payloads.push_back(LeafPayloads(*msg));
    }
  }
  const std::vector<Lines> trees = PythonTrees(texts);
  ASSERT_EQ(trees.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    std::string python;
    for (const std::string& line : trees[i]) python += line + "\n";
    for (const std::string& payload : payloads[i])
      EXPECT_NE(python.find("[" + payload + "]"), std::string::npos)
          << payload << "\n" << texts[i] << python;
  }
}

}  // namespace
}  // namespace halvorn
