// The message model on the real mail corpus: the part tree and the decoded
// leaves against Python's email package (compat32), and the bytes and sizes
// of messages saved and read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "email_msg_fakes.h"
#include "foundation/crypto/md5.h"
#include "foundation/text/text_helpers.h"
#include "message/email_msg.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::MessageFolderTest;

// A corpus file's bytes without a first line beginning with "From ".
std::string CorpusMessage(const std::string& path) {
  std::string bytes = test::ReadFileBytes(path);
  if (bytes.rfind("From ", 0) == 0) {
    const std::size_t end = bytes.find('\n');
    bytes.erase(0, end == std::string::npos ? bytes.size() : end + 1);
  }
  return bytes;
}

// The bytes of a saved message without its property line.
std::string MessageBodyOf(const std::string& file) {
  const std::size_t end = file.find("\r\n");
  return end == std::string::npos ? std::string() : file.substr(end + 2);
}

// A message of the bytes (as a file the program did not write) that never
// writes a file when it goes.
TEmailMsgRef MessageOf(const std::string& bytes) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->LoadFromStream(bytes);
  msg->FSetFlaggedDeleted(true);
  return msg;
}

// What both sides compare of a decoded leaf: its bytes with every line break
// made LF and the last ones dropped (Python hands out a part's text without
// the line break that belongs to the boundary after it), as 12 hex digits of
// their MD5.
std::string LeafDigest(std::string bytes) {
  std::string norm;
  norm.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      norm += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      norm += bytes[i];
    }
  }
  while (!norm.empty() && norm.back() == '\n') norm.pop_back();
  std::string hex = MD5DigestToHex(MD5String(norm)).substr(0, 12);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
  return hex;
}

// The leaf's own Content-Type as Python's get_content_type() reads it: the
// value before its first ";", trimmed, A to Z lower-cased, "text/plain"
// unless it holds exactly one "/"; "-" for a header without one. Blanks and
// 8-bit bytes are written as %XX (the output is split at blanks). With the
// digest it ties each leaf to its own header: a part that carried the header
// of another would show here.
std::string LeafType(TEmailHeader& header) {
  std::string type;
  if (!header.GetValueUpToSemicolon("Content-Type", type)) return "-";
  type = TrimText(type);
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (std::count(type.begin(), type.end(), '/') != 1) type = "text/plain";
  std::string shown;
  for (const char c : type) {
    const auto u = static_cast<unsigned char>(c);
    if (u > 32 && u < 127) {
      shown += c;
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      shown += {'%', kHex[u >> 4], kHex[u & 15]};
    }
  }
  return shown;
}

// Python's reading: per file the digests and Content-Types of its leaves
// (the parts that are not multipart, in walk() order) and what it noticed.
const char* const kPythonLeaves = R"PY(
import sys, hashlib, email
from email import policy
def digest(payload):
    norm = payload.replace(b'\r\n', b'\n').replace(b'\r', b'\n').rstrip(b'\n')
    return hashlib.md5(norm).hexdigest()[:12]
def leaf_type(part):
    # The leaf's own Content-Type as get_content_type() reads it, '-' when it
    # has none (the default type is the parent's business).
    value = part.get('content-type')
    if value is None:
        return '-'
    ctype = str(value).split(';', 1)[0].strip().lower()
    if ctype.count('/') != 1:
        ctype = 'text/plain'
    # Blanks and 8-bit bytes as %XX: the output is split at blanks.
    return ''.join(chr(b) if 32 < b < 127 else '%%%02X' % b
                   for b in ctype.encode('ascii', 'surrogateescape'))
for path in sys.stdin.read().split('\n'):
    if not path:
        continue
    data = open(path, 'rb').read()
    if data.startswith(b'From '):
        end = data.find(b'\n')
        data = data[end + 1:] if end >= 0 else b''
    msg = email.message_from_bytes(data, policy=policy.compat32)
    leaves, noticed = [], set()
    for part in msg.walk():
        for defect in part.defects:
            noticed.add(type(defect).__name__)
        cte = str(part.get('content-transfer-encoding', '')).strip().lower()
        if cte in ('uuencode', 'x-uuencode', 'uue', 'x-uue'):
            noticed.add('uuencode')
        if part.get_content_type() in ('message/delivery-status', 'message/disposition-notification'):
            noticed.add('status-blocks')
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True)
        leaves.append(digest(payload if isinstance(payload, bytes) else b'') + '/' +
                      leaf_type(part))
    print(path + '\t' + ' '.join(leaves) + '\t' + ' '.join(sorted(noticed)))
)PY";

struct TReading {
  std::vector<std::string> Leaves;
  std::set<std::string> Noticed;
};

std::map<std::string, TReading> PythonLeaves(const std::vector<std::string>& files) {
  std::string input;
  for (const std::string& file : files) input += file + "\n";
  const test::CommandResult py =
      test::RunCommand({test::PythonPath(), "-c", kPythonLeaves}, input);
  EXPECT_EQ(py.ExitCode, 0);
  std::map<std::string, TReading> readings;
  for (const std::string& line : test::OutputLines(py.Output)) {
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
    TReading reading;
    std::istringstream leaves(line.substr(tab1 + 1, tab2 - tab1 - 1));
    for (std::string word; leaves >> word;) reading.Leaves.push_back(word);
    std::istringstream noticed(line.substr(tab2 + 1));
    for (std::string word; noticed >> word;) reading.Noticed.insert(word);
    readings[line.substr(0, tab1)] = reading;
  }
  return readings;
}

// Base64 lines with other text among them (a mailing list's footer), or
// whose last group is incomplete.
bool IrregularBase64(const TStringList& lines) {
  std::size_t values = 0;
  for (int i = 0; i < lines.Count(); ++i) {
    for (const char c : lines[i]) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')
        ++values;
      else if (c != '=' && c != ' ' && c != '\t')
        return true;
    }
  }
  return values % 4 != 0;
}

// Our reading: the digests and Content-Types of the parts without children
// that are no preamble parts, in tree order, and what our parse shows of the
// listed differences.
void OurLeaves(TEmailMsgPartCollection& parts, std::vector<std::string>& leaves,
               std::set<std::string>& shown) {
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    if (part->Children().Count() > 0) {
      OurLeaves(part->Children(), leaves, shown);
      continue;
    }
    if (part->IsPreamble()) continue;
    TMIMEDecoderClass decoder = nullptr;
    const bool named = part->Header()->GetDecoderClass(decoder);
    if (!named && decoder->EncodingName() == "base64") shown.insert("base64 without encoding");
    if (named && decoder->EncodingName() == "base64" && IrregularBase64(part->FGetRawText()))
      shown.insert("irregular base64");
    if (named && decoder->EncodingName() == "quoted-printable" &&
        part->FGetRawText().Text().find("==") != std::string::npos)
      shown.insert("qp double equals");
    if (!named && decoder->EncodingName() == "default") {
      const std::string text = part->FGetRawText().Text();
      if (!TDefaultDecoder::ChooseDecoder(text)->IsBinaryKind()) shown.insert("guessed encoding");
    }
    std::string decoded;
    part->DecodeToStream(decoded, false);
    leaves.push_back(LeafDigest(decoded) + "/" + LeafType(*part->Header()));
  }
}

// Occurrences of a delimiter that Python does not take for one: not at the
// start of a line, or followed by more than "--" and blanks.
bool DelimiterOffALine(const std::string& text, const std::string& delimiter) {
  for (std::size_t at = text.find(delimiter); at != std::string::npos;
       at = text.find(delimiter, at + 1)) {
    if (at > 0 && text[at - 1] != '\n' && text[at - 1] != '\r') return true;
    std::size_t end = at + delimiter.size();
    if (text.compare(end, 2, "--") == 0) end += 2;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    if (end < text.size() && text[end] != '\r' && text[end] != '\n') return true;
  }
  return false;
}

void Delimiters(TEmailMsgPartCollection& parts, std::set<std::string>& delimiters) {
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    if (part->Header() != nullptr && part->Header()->IsMultipart()) {
      const std::string boundary = part->Header()->GetBoundary();
      if (!boundary.empty()) delimiters.insert(boundary);
    }
    Delimiters(part->Children(), delimiters);
  }
}

// The differences the message model makes on purpose, and how each shows:
// by what Python noticed, or by what our parse shows. Some never show in the
// leaves compared here: the preamble kept as a child part and the
// epilogue of the message are no leaves (both readings skip them); header
// lines trimmed and rewritten change no leaf's type (the header's own test
// compares whole headers with Python); and the text part parsing adds to a
// message without one comes with the body restructuring, which is not
// installed here.
struct TKnownDifference {
  const char* Name;
  std::vector<std::string> Signs;
};
const TKnownDifference kKnownDifferences[] = {
    // A delimiter is found anywhere in the text, also inside a line or with
    // text after it; Python wants it alone on its line.
    {"boundaries matched anywhere",
     {"delimiter off a line", "StartBoundaryNotFoundDefect", "CloseBoundaryNotFoundDefect"}},
    // A multipart body without a boundary: ours guesses one at the top level
    // and keeps the body as a preamble below it; Python keeps one leaf.
    {"multipart without boundary", {"NoBoundaryInMultipartDefect"}},
    // Attachments that are not text and name no transfer encoding are taken
    // for base64; text without one goes through the guessing codec.
    {"attachments without a transfer encoding decoded as base64", {"base64 without encoding"}},
    {"text without a transfer encoding decoded as guessed", {"guessed encoding"}},
    // Python decodes uuencoded parts and reads delivery reports as blocks of
    // headers; ours keeps both as they are.
    {"uuencoded parts kept", {"uuencode"}},
    {"delivery reports kept as text", {"status-blocks"}},
    // Line breaks: a lone CR ends a line as CR LF and LF do.
    {"a lone CR ends a line", {"lone CR"}},
    // Quoted-printable "==" is kept as it stands; Python's decoder makes it
    // one "=".
    {"quoted-printable '==' kept", {"qp double equals"}},
    // Base64 is decoded over every character of its alphabet, other text
    // skipped, and an incomplete last group dropped; Python gives up on such
    // a body (handing out the text) or stops early, and pads a short group.
    {"irregular base64 decoded throughout", {"irregular base64"}},
};

struct TComparison {
  int Agreed = 0;
  std::map<std::string, int> Explained;
  std::vector<std::string> Problems;
};

// Compares our leaves of each file with Python's; a file whose leaves differ
// must show a sign of a known difference.
TComparison CompareWithPython(const std::vector<std::string>& files) {
  TComparison result;
  const std::map<std::string, TReading> python = PythonLeaves(files);
  EXPECT_EQ(python.size(), files.size());
  for (const std::string& file : files) {
    if (python.count(file) == 0) continue;
    const TReading& theirs = python.at(file);
    const std::string bytes = CorpusMessage(file);
    TEmailMsgRef msg = MessageOf(bytes);
    std::vector<std::string> leaves;
    std::set<std::string> shown = theirs.Noticed;
    {
      TCriticalSectionGuard guard(msg->MessageLock());
      OurLeaves(msg->GetParts(), leaves, shown);
      std::set<std::string> delimiters;
      Delimiters(msg->GetParts(), delimiters);
      for (const std::string& delimiter : delimiters)
        if (DelimiterOffALine(bytes, delimiter)) shown.insert("delimiter off a line");
      for (std::size_t at = bytes.find('\r'); at != std::string::npos; at = bytes.find('\r', at + 1))
        if (at + 1 == bytes.size() || bytes[at + 1] != '\n') shown.insert("lone CR");
    }
    if (leaves == theirs.Leaves) {
      ++result.Agreed;
      continue;
    }
    bool known = false;
    for (const TKnownDifference& difference : kKnownDifferences) {
      for (const std::string& sign : difference.Signs) {
        if (shown.count(sign) == 0) continue;
        ++result.Explained[difference.Name];
        known = true;
        break;
      }
    }
    if (known) continue;
    // The file, then both readings, so that a failure shows what differs.
    std::string shownLeaves = file + "\n  ours:  ";
    for (const std::string& leaf : leaves) shownLeaves += " " + leaf;
    shownLeaves += "\n  Python:";
    for (const std::string& leaf : theirs.Leaves) shownLeaves += " " + leaf;
    result.Problems.push_back(shownLeaves);
  }
  return result;
}

// Small messages that show the differences the corpus may lack. (The text
// part that parsing adds to a message without one comes with the body
// restructuring, which these tests do not install.)
const char* const kDifferenceFixtures[] = {
    "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/"
    "alternative\r\n\r\ninner\r\n--o--\r\n",
    "Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 "
    "a.txt\r\n#86)C\r\n`\r\nend\r\n",
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nsome text--b\r\n\r\nx\r\n--b--\r\n",
};

TEST(EmailMsgCorpus, PartsAndLeavesAgreeWithPython) {
  test::TempFolder fixtures;
  std::vector<std::string> files = test::CorpusFiles();
  const bool withCorpus = !files.empty();
  for (std::size_t i = 0; i < std::size(kDifferenceFixtures); ++i) {
    files.push_back(fixtures.Sub("fixture" + std::to_string(i) + ".eml"));
    ASSERT_TRUE(test::WriteFileBytes(files.back(), kDifferenceFixtures[i]));
  }
  const TComparison result = CompareWithPython(files);
  std::cout << result.Agreed << " of " << files.size() << " messages agree; known differences:\n";
  for (const auto& [name, count] : result.Explained) std::cout << "  " << name << ": " << count << "\n";
  EXPECT_TRUE(result.Problems.empty()) << result.Problems.size() << " unexplained, the first: "
                                       << (result.Problems.empty() ? "" : result.Problems[0]);
  for (std::size_t i = 1; i < result.Problems.size() && i < 15; ++i)
    std::cout << result.Problems[i] << "\n";
  if (!withCorpus) return;
  EXPECT_GT(result.Agreed, static_cast<int>(files.size()) * 9 / 10);
  // Every listed difference still shows somewhere: a stale entry fails.
  for (const TKnownDifference& difference : kKnownDifferences)
    EXPECT_GT(result.Explained.count(difference.Name), 0u) << difference.Name;
}

// Mail whose header sections end without their empty line: the header ends
// at the first line that is no field nor continuation, and that line begins
// the body, at the top and in every part. Each message's leaves (their text
// and the type their header gives them) as Python's email reads them, and
// the message written back as it came. Then the readings we keep on
// purpose, each of which must still differ.
TEST(EmailMsgCorpus, HeaderSectionsEndWherePythonEndsThem) {
  struct TRow {
    const char* What;
    std::string Text;
  };
  const TRow agreeing[] = {
      {"the body right after the header",
       "Subject: s\r\nFrom: a@example.com\r\nHello Bob,\r\nsecond line\r\n"},
      {"a first body line with a colon after words", "Subject: s\r\nDear Bob: hi\r\n\r\nmore\r\n"},
      {"fields after the first line of text are body",
       "Subject: s\r\nThis line has no colon\r\nX-A: b\r\n\r\nbody\r\n"},
      {"a folded field, then text", "Subject: a\r\n b\r\ntext\r\n"},
      {"no header at all", "Just text\r\nX-A: b\r\n"},
      {"an mbox line, then a header ended by text",
       "From a@example.com  Thu Aug 22 12:46:39 2002\r\nSubject: s\r\nbody\r\n"},
      {"a part whose text begins right after its delimiter",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nPart text\r\nline 2\r\n"
       "--b\r\nContent-Type: text/html\r\n<p>no empty line</p>\r\n--b--\r\n"},
      {"a part header and no body before the next delimiter",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--b--\r\n"},
      {"a boundary with a colon in it",
       "Content-Type: multipart/mixed; boundary=\"x:y\"\r\n\r\n--x:y\r\n"
       "Content-Type: text/html\r\n--x:y\r\nContent-Type: text/plain\r\ntext\r\n--x:y--\r\n"},
      {"an attached message whose body follows its header",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
       "see below\r\n--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n"
       "inner body\r\n--b--\r\n"},
      {"nested: an alternative whose parts lack their empty lines",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
       "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n"
       "Content-Type: text/plain\r\nplain\r\n--i\r\nContent-Type: text/html\r\n<b>html</b>\r\n"
       "--i--\r\n--o--\r\n"},
  };
  // An obsolete field form (blanks before the colon) is a field to us, text
  // to Python; an indented first line is dropped by Python, kept whole (as
  // body) by us.
  const TRow differing[] = {
      {"a blank before the colon", "Subject : s\r\nbody\r\n"},
      {"an indented first line", " lead\r\nSubject: s\r\n\r\nbody\r\n"},
  };
  test::TempFolder folder;
  std::vector<std::string> files;
  for (const TRow& row : agreeing) {
    files.push_back(folder.Sub("agree" + std::to_string(files.size()) + ".eml"));
    ASSERT_TRUE(test::WriteFileBytes(files.back(), row.Text));
  }
  for (const TRow& row : differing) {
    files.push_back(folder.Sub("differ" + std::to_string(files.size()) + ".eml"));
    ASSERT_TRUE(test::WriteFileBytes(files.back(), row.Text));
  }
  const std::map<std::string, TReading> python = PythonLeaves(files);
  std::size_t file = 0;
  const auto ours = [](const std::string& text) {
    TEmailMsgRef msg = MessageOf(text);
    TCriticalSectionGuard guard(msg->MessageLock());
    std::vector<std::string> leaves;
    std::set<std::string> shown;
    OurLeaves(msg->GetParts(), leaves, shown);
    return leaves;
  };
  for (const TRow& row : agreeing) {
    SCOPED_TRACE(row.What);
    const std::string& path = files[file++];
    ASSERT_EQ(python.count(path), 1u);
    const std::vector<std::string> leaves = ours(CorpusMessage(path));
    EXPECT_EQ(leaves, python.at(path).Leaves);
    // Written back as it came, and read again the same.
    TEmailMsgRef msg = MessageOf(row.Text);
    msg->GetParts();
    TStringList lines;
    msg->GetRawText(lines, true);
    const std::string written = lines.Text();
    EXPECT_EQ(written, TextAsLines(row.Text));
    EXPECT_EQ(ours(written), leaves);
  }
  for (const TRow& row : differing) {
    SCOPED_TRACE(row.What);
    const std::string& path = files[file++];
    ASSERT_EQ(python.count(path), 1u);
    EXPECT_NE(ours(CorpusMessage(path)), python.at(path).Leaves)
        << "agrees with Python now: take it into the other table";
  }
}

// The lines of a joined text: each ends at a CR LF, a lone CR or a lone LF.
std::vector<std::string> JoinedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t stop; (stop = FindLineBreak(text, start)) != std::string::npos;) {
    lines.push_back(text.substr(start, stop - start));
    start = stop + (text.compare(stop, 2, "\r\n") == 0 ? 2 : 1);
  }
  EXPECT_EQ(start, text.size()) << "the joined text ends with a line break";
  return lines;
}

// The message text joined reads back as its lines (without attachments):
// corpus messages (every tenth, every one with HALVORN_FULL_CORPUS), and
// hand-made ones with line breaks inside header values and bodies,
// attachments, and a multipart body under a transfer encoding.
TEST(EmailMsgJoinedText, ReadsBackAsTheLines) {
  std::vector<std::string> texts = {
      "Subject: a\r\n folded\r\nX-Bare: v\r\n\r\nbody\rmore\nend\r\n",
      "Subject: m\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\npre\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\nContent-Type: application/pdf; "
      "name=\"a.pdf\"\r\nContent-Disposition: attachment; filename=\"a.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b\r\nContent-Type: image/gif\r\n"
      "Content-Disposition: inline\r\n\r\nGIF\r\n--b--\r\nepilogue\r\n",
      "Subject: q\r\nContent-Type: multipart/alternative; boundary=\"c\"\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n--c\r\nContent-Type: text/plain\r\n\r\n"
      "caf=E9 =\r\nsoft\r\n--c--\r\n",
  };
  for (const std::string& file : test::CorpusSample()) texts.push_back(CorpusMessage(file));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i < 3 ? texts[i] : "corpus message " + std::to_string(i));
    TEmailMsgRef msg = MessageOf(texts[i]);
    if (i == 0) {
      msg->GetHeader()->SetValue("X-Inner", "one\r\n two\nthree\r");
      msg->GetHeader()->SetValue("X-Last", "ends\n");
    }
    TStringList lines;
    const bool all = msg->GetRawText(lines, false);
    std::string joined;
    EXPECT_EQ(msg->GetRawTextJoined(joined), all);
    ASSERT_EQ(JoinedLines(joined), lines.ToVector());
  }
}

class EmailMsgCorpusFiles : public MessageFolderTest {};

// Load, parse and save, then again: the second save gives the bytes of the
// first. An unparsed message saves the lines it loaded. A saved message has
// one size parsed, loaded and as a file. Every tenth corpus message, every
// one with HALVORN_FULL_CORPUS.
TEST_F(EmailMsgCorpusFiles, SavedMessagesAreByteStableAndKeepTheirSize) {
  const std::vector<std::string> files = test::CorpusSample();
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  const std::string path = FRoot.Sub("saved.eml");
  int unstable = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = CorpusMessage(files[i]);
    SCOPED_TRACE(files[i]);
    TEmailMsgRef unparsed = MessageOf(bytes);
    std::string saved;
    ASSERT_TRUE(unparsed->SaveToStream(saved));
    TStringList lines;
    lines.SetText(bytes);
    const std::size_t lineEnd = saved.find("\r\n");
    ASSERT_EQ(saved.rfind(kPropertyLinePrefix, 0), 0u);
    EXPECT_TRUE(saved.compare(lineEnd + 2, std::string::npos, lines.Text()) == 0);

    TEmailMsgRef first = MessageOf(bytes);
    first->GetParts();
    std::string once;
    ASSERT_TRUE(first->SaveToStream(once));
    TEmailMsgRef second = MessageOf(once);
    second->GetParts();
    std::string twice;
    ASSERT_TRUE(second->SaveToStream(twice));
    TEmailMsgRef third = MessageOf(twice);
    third->GetParts();
    std::string thrice;
    ASSERT_TRUE(third->SaveToStream(thrice));
    if (MessageBodyOf(twice) != MessageBodyOf(thrice)) {
      ++unstable;
      ADD_FAILURE() << "not byte-stable";
    }

    // Sizes: every tenth message also as a file (the others through the
    // same computations in memory).
    const std::int32_t expected = static_cast<std::int32_t>(MessageBodyOf(thrice).size());
    EXPECT_EQ(third->GetSize(), expected);
    EXPECT_EQ(MessageOf(thrice)->GetSize(), expected);
    if (i % 10 == 0) {
      ASSERT_TRUE(test::WriteFileBytes(path, thrice));
      TEmailMsgRef onlyFile = TEmailMsg::Create();
      onlyFile->SetFileName(path);
      EXPECT_EQ(onlyFile->GetSize(), expected);
      EXPECT_FALSE(onlyFile->IsLoaded());
      onlyFile->FSetFlaggedDeleted(true);
    }
    if (unstable > 10) break;
  }
}

}  // namespace
}  // namespace halvorn
