// The attachment danger analysis by hand-worked cases: hidden extensions,
// blank runs, missing names and types, inline risk after the clamp, the
// numbering of several attachments, that every attachment's danger counts,
// and that names from the message never become markup; then 1 000
// generated parts against a model written in Python from the description.
#include "processing/attachment_danger.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "lists/file_extensions.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/email_msg_part.h"
#include "message/msg_search_rec.h"
#include "foundation/files/file_helpers.h"
#include "foundation/text/trite_array.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// The tests pass raw risk numbers through key 3, so .txt is the harmless end at 0 and .exe the
// dangerous end at 3. The hand-worked dangers below depend on these four entries.
std::shared_ptr<TFileExtensionList> Table() {
  auto table = std::make_shared<TFileExtensionList>();
  table->SetText("1=exe,3=3\r\n1=txt,3=0\r\n1=doc,3=1\r\n1=js,3=2\r\n");
  table->LoadBuiltIn();
  return table;
}

// A message of a text part and the given attachment parts.
TEmailMsgRef WithAttachments(const std::vector<std::string>& parts, const std::string& subject = "s") {
  // The plain text part comes first, so the attachment parts stay at the end of the part list and
  // the tests find the last one at Count() - 1. Each entry of parts holds header lines without a
  // trailing line break, because the blank line and a small body are appended here.
  std::string text = "From: a@example.com\r\nSubject: " + subject +
                     "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
                     "--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
  for (const std::string& part : parts) text += "--B\r\n" + part + "\r\n\r\nAAAA\r\n";
  text += "--B--\r\n";
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetText(text);
  return msg;
}

// Returns the header lines of a part, not a danger value. The name goes between the quotes
// unescaped, so a quote inside it would end the filename early.
std::string AttachmentDangerOf(const std::string& name) {
  return "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
         name + "\"";
}

TEST(AttachmentDanger, HandWorkedCases) {
  const auto table = Table();
  struct Row {
    std::string Part;
    int Danger;  // the part's danger after the analysis
    const char* Found;
  } rows[] = {
      {AttachmentDangerOf("invoice.txt.exe"), 100,
       "Total danger level associated with this attachment is 110."},
      {AttachmentDangerOf("notes    x.txt"), 16, "4 consecutive spaces found"},
      {"Content-Disposition: attachment", 50, "There is no file type information at all"},
      {"Content-Type: application/x-js; name=\"run.js\"\r\nContent-Disposition: inline; "
       "filename=\"run.js\"",
       70, "Unsafe file asked to be displayed inline"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Part);
    TEmailMsgRef msg = WithAttachments({row.Part});
    CheckAttachedFiles(*msg, table.get());
    // The message has a single attachment, which is its last part.
    TEmailMsgPart* part = msg->GetParts().Items(msg->GetParts().Count() - 1);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->DangerPoints, row.Danger);
    const std::string info = msg->AttachmentInfo().Text();
    EXPECT_NE(info.find(row.Found), std::string::npos) << info;
    // The score follows the part's danger, which is itself capped: invoice.txt.exe reports a total
    // of 110 in the text, but both DangerPoints and the score are 100.
    EXPECT_EQ(msg->GetScore(), std::min(100, row.Danger));
  }
}

TEST(AttachmentDanger, EveryAttachmentCountsAndIsNumbered) {
  const auto table = Table();
  TEmailMsgRef msg =
      WithAttachments({AttachmentDangerOf("letter.doc"), AttachmentDangerOf("<script>x&.exe")});
  CheckAttachedFiles(*msg, table.get());
  const std::string info = msg->AttachmentInfo().Text();
  EXPECT_NE(info.find("number 1 of 2 \"letter.doc\""), std::string::npos) << info;
  // The second name loses its angle brackets and has its ampersand escaped, so <script>x&.exe must
  // appear as scriptx&amp;.exe.
  EXPECT_NE(info.find("number 2 of 2 &quot;scriptx&amp;.exe&quot;"), std::string::npos) << info;
  EXPECT_EQ(info.find("<script>"), std::string::npos);
  // The harmless ".doc" first does not hide the ".exe": the entry keeps the
  // larger danger.
  EXPECT_EQ(msg->GetScore(), 50);
  // Collects the twelve entries from 742 to 753 as letters. The two literals below join into one
  // string, so 743 and 745 are yes and the other ten are no.
  std::string entries;
  msg->WithInfo([&](TEmailInfo& record) {
    for (int i = 742; i <= 753; ++i) entries += TriteToChar(record.StandardTest(i));
  });
  EXPECT_EQ(entries, "nyny" "nnnnnnnn");
}

TEST(AttachmentDanger, NoAttachmentsLeavesTheEntriesUnknown) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetText("Subject: plain\r\n\r\nhello\r\n");
  // The temporary table lives until the end of this statement, so the raw pointer stays valid for
  // the whole call.
  CheckAttachedFiles(*msg, Table().get());
  EXPECT_NE(msg->AttachmentInfo().Text().find("No attachments found."), std::string::npos);
  // Unknown differs from no here: with nothing to analyse, the entry must not claim that the test
  // ran and found nothing.
  msg->WithInfo([](TEmailInfo& record) { EXPECT_EQ(record.StandardTest(742), kTriteUnknown); });
}

TEST(AttachmentDanger, ServiceVotesWarn) {
  TEmailMsgRef msg = WithAttachments({AttachmentDangerOf("a.txt")});
  // The votes are written straight into the part's record, and this has to happen before the
  // analysis that reads them. The .txt file has risk 0 in the table, yet the danger expected with
  // five votes is 15.
  msg->GetParts().Items(msg->GetParts().Count() - 1)->SearchRec.Counts.Virus = 5;
  CheckAttachedFiles(*msg, Table().get());
  EXPECT_NE(msg->AttachmentInfo().Text().find("Warning: 5 users have flagged this attached file as a virus."),
            std::string::npos)
      << msg->AttachmentInfo().Text();
  EXPECT_EQ(msg->GetParts().Items(msg->GetParts().Count() - 1)->DangerPoints, 15);
}


// The table the model scores against: the built-in one and a few entries
// with an alias, several descriptions and risks below low.
std::shared_ptr<TFileExtensionList> ModelTable() {
  auto table = std::make_shared<TFileExtensionList>();
  table->LoadBuiltIn();
  // Key 2 is the alias, 4 the descriptions and 5 the addresses. Lists such as "One,Two" are quoted
  // because a bare comma separates the keys.
  table->SetText("1=neg,3=-2,4=\"Less than low\"\r\n1=rsk,2=exe,3=2,4=\"One,Two\",5=http://example.org/rsk\r\n"
                 "1=zip,3=1,4=\"Zip archive\",5=\"http://a.example/zip,http://b.example/zip\"\r\n");
  table->LoadBuiltIn();
  return table;
}

// The table as the model reads it, and the content-type map this machine
// answers with for its extensions and types.
void ExportForModel(TFileExtensionList& table, const std::string& tablePath,
                    const std::string& mimePath) {
  // List items are joined by a control character, since tabs already separate the columns and line
  // breaks the rows.
  auto joined = [](const TStringList& list) {
    std::string out;
    for (int i = 0; i < list.Count(); ++i) out += (i ? "\x1f" : "") + list[i];
    return out;
  };
  std::string text, mime;
  // The two made-up types give the model cases that should have no known extension. The set drops
  // duplicates when several extensions share a type.
  std::set<std::string> types = {"application/octet-stream", "text/plain",
                                 "application/x-nothing-known", "image/x-nothing-known"};
  for (int i = 0; i < table.Count(); ++i) {
    const auto e = table.Items(i);
    // An unset risk is written as an empty column, so the model can tell it from a real risk of 0.
    text += e->Extension + "\t" + e->Alias + "\t" +
            (e->Risk == kRiskNotSet ? std::string() : std::to_string(e->Risk)) + "\t" +
            joined(e->Descriptions) + "\t" + joined(e->URLs) + "\n";
    std::string type;
    if (ContentTypeForExtension(e->Extension, type)) {
      mime += "E " + e->Extension + " " + type + "\n";
      types.insert(type);
    }
  }
  // Asks the reverse question for the seeded types and those found above. A "T" row carries the
  // extension found, a "U" row says that the type has none.
  for (const std::string& type : types) {
    std::string extension;
    mime += ExtensionForContentType(type, extension) ? "T " + type + " " + extension + "\n"
                                                     : "U " + type + "\n";
  }
  // A failed ASSERT returns from this function only, which is why it has to return void.
  ASSERT_TRUE(test::WriteFileBytes(tablePath, text));
  ASSERT_TRUE(test::WriteFileBytes(mimePath, mime));
}

// The letters come in a fixed order because whole lines are compared as text. A part with several
// extensions, a hidden one and a run of 4 spaces gives "xhb4"; no flag at all gives "-".
std::string FlagsOf(const TEmailMsgPart& part) {
  std::string flags;
  if (part.MultipleFileNames) flags += 'n';
  if (part.DifferingExtensions) flags += 'd';
  if (part.MultipleExtensions) flags += 'x';
  if (part.HiddenExtension) flags += 'h';
  if (part.NoFileName) flags += 'o';
  if (part.QchVirus) flags += 'v';
  if (part.SafeMimeUnsafeType) flags += 'm';
  if (part.ConsecutiveSpaces) flags += "b" + std::to_string(part.LongestSpaceRun);
  return flags.empty() ? "-" : flags;
}

// One generated message, its service records and what the model expects.
struct ModelCase {
  std::string Bytes;
  // Setup holds one "P" line for each attachment part, and its size is used to locate those parts.
  // Expected holds the model's other lines in the order they were printed.
  std::vector<std::string> Setup, Expected;
};

// Replays one message and builds the same lines the model printed, so that a plain comparison of
// two string lists decides the result.
void RunModelCase(const ModelCase& c, TFileExtensionList& table, int& failures) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetText(c.Bytes);
  // The model counts the attachment parts from 1; they are the last parts.
  const int first = msg->GetParts().Count() - static_cast<int>(c.Setup.size()) - 1;
  for (const std::string& line : c.Setup) {
    std::istringstream in(line);
    std::string kind;
    int index = 0, votes = 0, staff = 0, times = 0;
    in >> kind >> index >> votes >> staff >> times;
    TEmailMsgPart* part = msg->GetParts().Items(first + index);
    ASSERT_NE(part, nullptr) << line;
    part->SearchRec.Counts.Virus = static_cast<std::uint16_t>(votes);
    part->SearchRec.Counts.StaffCategory = static_cast<std::uint8_t>(staff);
    part->SearchRec.TimesEncountered = times;
  }
  CheckAttachedFiles(*msg, &table);
  std::vector<std::string> got;
  // The model's lines decide which values are asked for and in what order. "L" lines are passed
  // over here, as the report is read in full below.
  for (const std::string& line : c.Expected) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "R") {
      int index = 0;
      in >> index;
      const TEmailMsgPart* part = msg->GetParts().Items(first + index);
      ASSERT_NE(part, nullptr) << line;
      got.push_back("R " + std::to_string(index) + " " + std::to_string(part->DangerPoints) + " " +
                    std::to_string(part->FileRiskLevel) + " " + FlagsOf(*part));
    } else if (kind == "E") {
      std::string entries;
      msg->WithInfo([&](TEmailInfo& record) {
        for (int i = 742; i <= 753; ++i) entries += TriteToChar(record.StandardTest(i));
      });
      got.push_back("E " + entries);
    } else if (kind == "S") {
      got.push_back("S " + std::to_string(msg->GetScore()));
    }
  }
  // Reads all report lines whatever the model expects, so a missing or extra line also makes the
  // lists differ.
  const TSimpleHtml& info = msg->AttachmentInfo();
  for (int i = 0; i < info.Count(); ++i)
    got.push_back("L " + std::to_string(info.GetLevel(i)) + " " + std::to_string(info.GetKind(i)) +
                  " " + test::HexOf(info[i]));
  // Moves the "L" lines behind the others to match the order in which got was filled; within each
  // group the order is kept.
  std::vector<std::string> expected;
  for (const std::string& line : c.Expected)
    if (line[0] != 'L') expected.push_back(line);
  for (const std::string& line : c.Expected)
    if (line[0] == 'L') expected.push_back(line);
  if (got == expected) return;
  // All differing messages are counted, but details are printed for the first five only.
  if (++failures > 5) return;
  std::string diff;
  for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
    const std::string g = i < got.size() ? got[i] : "(none)";
    const std::string e = i < expected.size() ? expected[i] : "(none)";
    if (g == e) continue;
    // The last field of an "L" line is hex and is decoded for reading: "L 1 2 6869" is shown as "L
    // 1 2 hi".
    auto shown = [](const std::string& line) {
      return line[0] == 'L' ? line.substr(0, line.rfind(' ') + 1) +
                                  test::BytesFromHex(line.substr(line.rfind(' ') + 1))
                            : line;
    };
    diff += "  model: " + shown(e) + "\n  ours:  " + shown(g) + "\n";
    // One difference is enough, because a missing line would shift all those after it.
    break;
  }
  ADD_FAILURE() << c.Bytes << "\n" << diff << "\n" << msg->AttachmentInfo().GetText();
}

TEST(AttachmentDanger, AgreesWithTheModelOnGeneratedParts) {
  const auto table = ModelTable();
  test::TempFolder folder;
  ExportForModel(*table, folder.Sub("table.txt"), folder.Sub("mime.txt"));
  const test::CommandResult result =
      test::RunCommand({test::PythonPath(), test::DataPath("attachment_danger_model.py"),
                        folder.Sub("table.txt"), folder.Sub("mime.txt"), "1000", "35"});
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  std::vector<ModelCase> cases;
  // An "M" line opens a new case, and the lines up to the next "M" belong to it. The message is
  // sent as hex so that its own line breaks do not split the output.
  for (const std::string& line : test::OutputLines(result.Output)) {
    if (line.rfind("M ", 0) == 0) {
      cases.push_back({test::BytesFromHex(line.substr(2)), {}, {}});
    } else if (!cases.empty()) {
      (line[0] == 'P' ? cases.back().Setup : cases.back().Expected).push_back(line);
    }
  }
  // Without this lower bound, a model that printed almost nothing would let the loop below pass
  // with little checked.
  ASSERT_GT(cases.size(), 300u);
  int failures = 0;
  for (const ModelCase& c : cases) RunModelCase(c, *table, failures);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace halvorn
