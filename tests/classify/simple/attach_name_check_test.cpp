// The attachment check: the names it matches and the headers it names, set
// against Python's reading of messages that Python's email package made;
// the lines each finding of the attachment scoring gives; its description,
// its section and its phrase-list search.
#include "classify/simple/attach_name_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "classify/simple/simple_tests_support.h"
#include "classify/test_factory.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/time/clock.h"
#include "message/email_msg_part.h"

namespace halvorn {
namespace {

using test::ExplanationLines;
using test::Lines;
using test::MessageFromBytes;

// What Python read of one top-level part after the first.
struct PythonNames {
  int Index = 0;
  // Empty when the script wrote "-" for the field, which is not the same as a name that is there
  // but blank.
  std::optional<std::string> Disposition, Type, ContentId;
  // Set when the script put "*" before the hex, marking a name given in RFC 2231 form. The message
  // model does not read such names, so the comparison passes over them to the part's next source.
  bool Disposition2231 = false, Type2231 = false;
};

// Both maps are keyed by the fixture's name. A message for which the script printed no "A" line
// has an entry in Bytes but none in Parts, so Parts is searched with find and a miss means that no
// name is expected.
struct AttachmentFixtureSet {
  std::map<std::string, std::string> Bytes;
  std::map<std::string, std::vector<PythonNames>> Parts;
};

// The script runs on the first call and its output is kept in a function static, so later calls
// cost nothing and the returned reference stays valid for the tests that hold it.
const AttachmentFixtureSet& AttachmentFixtures() {
  static const AttachmentFixtureSet fixtures = [] {
    AttachmentFixtureSet made;
    const test::CommandResult result =
        test::RunCommand({test::PythonPath(), test::DataPath("attachment_fixtures.py")});
    // An ASSERT cannot be used in a lambda that returns a value, so parsing goes on after a failed
    // run and the maps may come back empty. The size check in CitesTheNameAndHeaderPythonReads
    // catches that.
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    // Names travel as hex because the fields are split at white space and a file name may hold
    // blanks. "-" gives no value, "612e62" gives "a.b", and "*612e62" gives "a.b" too, since the
    // star is only a mark, read separately below.
    auto value = [](const std::string& field) -> std::optional<std::string> {
      if (field == "-") return std::nullopt;
      return test::BytesFromHex(field[0] == '*' ? field.substr(1) : field);
    };
    // A line is either "M name hex", the bytes of a whole message, or "A name index disposition
    // type cid", one part of it. Lines of another kind are ignored.
    for (const std::string& line : test::OutputLines(result.Output)) {
      std::istringstream in(line);
      std::string kind, name;
      in >> kind >> name;
      if (kind == "M") {
        std::string hex;
        in >> hex;
        made.Bytes[name] = test::BytesFromHex(hex);
      } else if (kind == "A") {
        PythonNames part;
        std::string disposition, type, cid;
        in >> part.Index >> disposition >> type >> cid;
        part.Disposition = value(disposition);
        part.Type = value(type);
        part.Disposition2231 = disposition[0] == '*';
        part.Type2231 = type[0] == '*';
        part.ContentId = value(cid);
        // The parts keep the order in which the script printed them. The search for the first name
        // relies on it.
        made.Parts[name].push_back(part);
      }
    }
    return made;
  }();
  return fixtures;
}

TEmailMsgRef AttachmentFixture(const std::string& name) {
  const auto& bytes = AttachmentFixtures().Bytes;
  const auto found = bytes.find(name);
  // An unknown name fails the test but does not end it, so the next line must not dereference the
  // end iterator and builds a message from an empty string instead.
  EXPECT_NE(found, bytes.end()) << name;
  return MessageFromBytes(found == bytes.end() ? std::string() : found->second);
}

// A test that only searches names: every switch and threshold off.
std::shared_ptr<TAttachNameCheck> NameSearch(const std::string& pattern) {
  auto test = std::make_shared<TAttachNameCheck>();
  test->SetName("AC");
  test->SetAttachmentName(pattern);
  // The cast relies on the switches being numbered from 0 to kSwitchCount - 1 without gaps.
  for (int i = 0; i < TAttachNameCheck::kSwitchCount; ++i)
    test->SetSwitch(static_cast<TAttachNameCheck::TSwitch>(i), false);
  // For the three thresholds 0 means off, not "met by any attachment": a search with an empty
  // pattern has to evaluate to false on a message that has attachments.
  test->SetWarningLevel(0);
  test->SetDangerLevel(0);
  test->SetUserFlaggedAsVirus(0);
  return test;
}

// The headline, with "<br>" before it when lines follow.
std::string AttachHeadline(bool passed, bool lines) {
  // The name "AC" is fixed here, so a test must be given that name before its explanation is
  // compared with this line.
  return std::string("10 ") + (lines ? "<br>" : "") + "email " + (passed ? "passed" : "failed") +
         " Attachment Check \"AC\".<br>";
}

// The first attachment's findings, as the attachment scoring would leave
// them.
void SetFindings(TEmailMsg& msg, const std::function<void(TEmailMsgPart&)>& set) {
  // The lock is held while the parts are walked and while the callback changes one of them. It is
  // released on return, before the caller evaluates the message.
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailMsgPartCollection& parts = msg.GetParts();
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailHeader* header = parts.Items(i)->Header();
    // A part may have no header, and such a part is skipped. Inline attachments count as
    // attachments here, which the "inline" rows need.
    if (header != nullptr && (header->IsAttachment() || header->IsInlineAttachment())) {
      set(*parts.Items(i));
      return;
    }
  }
  // Without this failure a row that expects no lines would pass on a message whose findings were
  // never set.
  ADD_FAILURE() << "no attachment";
}

// Where the first name of the first named attachment comes from, as Python
// read it, and the name the test cites; apart from the differences below,
// each a rule of the message model's names (email_header.h).
TEST(AttachNameCheck, CitesTheNameAndHeaderPythonReads) {
  const AttachmentFixtureSet& fixtures = AttachmentFixtures();
  // An empty or short set would let the loop below pass without having compared much.
  ASSERT_GE(fixtures.Bytes.size(), 10u);
  // Collects the differences the fixtures really show. At the end each key of the map below must
  // be in it, so an exception that no fixture needs any more fails as stale.
  std::set<std::string> seen;
  const std::map<std::string, std::string> differences = {
      {"rfc2231", "RFC 2231 parameters (filename*=) are not read: no name"},
      {"cleaned", "< > ? * : | \" / \\ are dropped from names: \"<logo@x>\" reads \"logo@x\""},
  };
  auto cleaned = [](std::string name) {
    std::erase_if(name, [](char c) { return std::string_view("<>?*:|\"/\\").find(c) != std::string_view::npos; });
    return name;
  };
  for (const auto& [name, bytes] : fixtures.Bytes) {
    SCOPED_TRACE(name);
    std::string cited, header;
    const auto parts = fixtures.Parts.find(name);
    if (parts != fixtures.Parts.end()) {
      // Within one part the file name of Content-Disposition comes first, then the name of
      // Content-Type, then Content-ID; only a part with none of them leads on to the next part. A
      // part with a starred disposition name and a plain type name is thus expected to cite
      // Content-Type.
      for (const PythonNames& part : parts->second) {
        if (part.Disposition2231 || part.Type2231) seen.insert("rfc2231");
        if (part.Disposition && !part.Disposition2231) {
          cited = *part.Disposition;
          header = "Content-Disposition";
        } else if (part.Type && !part.Type2231) {
          cited = *part.Type;
          header = "Content-Type";
        } else if (part.ContentId) {
          cited = cleaned(*part.ContentId);
          if (cited != *part.ContentId) seen.insert("cleaned");
          header = "Content-ID";
        }
        // The header is tested, not the name, because a name that was found could still be an
        // empty string.
        if (!header.empty()) break;
      }
    }
    // "*" matches whatever name there is, so the result tells whether a name was found and the
    // explanation tells which one was taken first.
    const auto test = NameSearch("*");
    const TEmailMsgRef msg = AttachmentFixture(name);
    const bool named = !header.empty();
    EXPECT_EQ(test->Evaluate(*msg, nullptr), named);
    // The whole list is compared, so one match line is expected even for a message with several
    // named attachments: the search stops at its first hit.
    Lines expected{AttachHeadline(named, named)};
    if (named)
      expected.push_back("5 <br>The search name \"*\" matched the name \"" + cited +
                         "\" specified in the " + header + " tag of the attachment.");
    EXPECT_EQ(ExplanationLines(*test), expected);
  }
  for (const auto& [kind, why] : differences) EXPECT_TRUE(seen.count(kind)) << "stale: " << why;
  // A pattern on the disposition's name of one of two attachments.
  const auto exe = NameSearch("*.BAT");
  // The pattern is in capitals and the name is "run.bat", so this also requires the match to
  // ignore case.
  EXPECT_TRUE(exe->Evaluate(*AttachmentFixture("two"), nullptr));
  EXPECT_EQ(ExplanationLines(*exe)[1],
            "5 <br>The search name \"*.BAT\" matched the name \"run.bat\" specified in the "
            "Content-Disposition tag of the attachment.");
  // An empty pattern searches for nothing; it does not match all names.
  EXPECT_FALSE(NameSearch("")->Evaluate(*AttachmentFixture("two"), nullptr));
  EXPECT_FALSE(NameSearch("*.exe")->Evaluate(*AttachmentFixture("two"), nullptr));
}

// Each row sets findings by hand on the first attachment and evaluates a test with default
// settings, unless the row changes them: all switches on, warning level 3, danger level 50, two
// users. A row without lines expects the test to fail. The pairs around a threshold, such as 50
// and 49 danger points, show that reaching the threshold is enough.
TEST(AttachNameCheck, EachFindingOfTheScoringGivesItsLine) {
  using Set = std::function<void(TEmailMsgPart&)>;
  const std::string invoice = "\"invoice.txt.exe\"";
  struct Row {
    std::string fixture;
    Set set;
    std::function<void(TAttachNameCheck&)> settings;
    Lines lines;
  } rows[] = {
      {"invoice", [](TEmailMsgPart&) {}, nullptr, {}},
      {"differing", [](TEmailMsgPart& p) { p.MultipleFileNames = true; }, nullptr,
       {"Multiple file names found for attachment \"report.pdf.exe\"/\"report.pdf\"."}},
      {"invoice", [](TEmailMsgPart& p) { p.NoFileName = true; }, nullptr,
       {"No file name found for attachment."}},
      // An attached message without a name is not suspicious for it.
      {"rfc822", [](TEmailMsgPart& p) { p.NoFileName = true; }, nullptr, {}},
      {"invoice", [](TEmailMsgPart& p) { p.MultipleExtensions = true; }, nullptr,
       {"Multiple file extensions found in name of attachment " + invoice + "."}},
      {"invoice", [](TEmailMsgPart& p) { p.HiddenExtension = true; }, nullptr,
       {"Benign file extension found hiding dangerous file extension in attachment " + invoice +
        "."}},
      {"invoice", [](TEmailMsgPart& p) { p.QchVirus = true; }, nullptr,
       {"Quorvantis has categorized attachment " + invoice + " as a virus."}},
      {"invoice", [](TEmailMsgPart& p) { p.DifferingExtensions = true; }, nullptr,
       {"More than one name was supplied for attachment " + invoice +
        ", and these names had different file extensions."}},
      {"invoice", [](TEmailMsgPart& p) { p.SafeMimeUnsafeType = true; }, nullptr,
       {"Attachment " + invoice + ", had a safe MIME type for an unsafe file type."}},
      {"invoice", [](TEmailMsgPart& p) { p.ClassIdFileType = "Package"; }, nullptr,
       {"Attachment " + invoice +
        ", had a class id indicating it's file type rather than a file extension."}},
      {"invoice", [](TEmailMsgPart& p) { p.FileRiskLevel = 3; }, nullptr,
       {"Warning level of very high matched or exceded threshold of very high for attachment " +
        invoice + "."}},
      {"invoice", [](TEmailMsgPart& p) { p.FileRiskLevel = 2; },
       [](TAttachNameCheck& t) { t.SetWarningLevel(1); },
       {"Warning level of high matched or exceded threshold of moderate for attachment " +
        invoice + "."}},
      // A warning level of 0 ("low") never judges.
      {"invoice", [](TEmailMsgPart& p) { p.FileRiskLevel = 3; },
       [](TAttachNameCheck& t) { t.SetWarningLevel(0); }, {}},
      {"invoice", [](TEmailMsgPart& p) { p.DangerPoints = 50; }, nullptr,
       {"Danger level of 50 matched or exceded threshold of 50 for attachment " + invoice + "."}},
      {"invoice", [](TEmailMsgPart& p) { p.DangerPoints = 49; }, nullptr, {}},
      {"invoice", [](TEmailMsgPart& p) { p.AttachmentValue = 2; }, nullptr,
       {"2 users categorized this attachment as a virus. Passes threshold of 2 for attachment " +
        invoice + "."}},
      {"inline", [](TEmailMsgPart& p) { p.FileRiskLevel = 3; }, nullptr,
       {"Attachment \"photo.gif\", was set to be opened when the email was viewed (i.e. Inline).",
        "The risk level of attachment \"photo.gif\" is very high and it was set to be opened when "
        "the email was viewed.",
        "Warning level of very high matched or exceded threshold of very high for attachment "
        "\"photo.gif\"."}},
      {"inline", [](TEmailMsgPart& p) { p.FileRiskLevel = 1; },
       [](TAttachNameCheck& t) { t.SetSwitch(TAttachNameCheck::swIsInline, false); },
       {"The risk level of attachment \"photo.gif\" is moderate and it was set to be opened when "
        "the email was viewed."}},
      {"blanks",
       [](TEmailMsgPart& p) {
         // Two lines come from these two values: one for the spaces alone and one for spaces
         // together with risk level 2. The warning threshold adds none, as 2 is below the default
         // of 3.
         p.ConsecutiveSpaces = true;
         p.FileRiskLevel = 2;
       },
       nullptr,
       {"Multiple spaces found in name of attachment \"readme.txt            .exe\".",
        "The risk level of attachment \"readme.txt            .exe\" is high and it has multiple "
        "spaces in the file name."}},
      {"blanks",
       [](TEmailMsgPart& p) {
         p.ConsecutiveSpaces = true;
         p.FileRiskLevel = 3;
       },
       [](TAttachNameCheck& t) {
         // Risk level 3 would otherwise add two more lines, one for the combination with spaces
         // and one for the default warning threshold of 3. With both turned off only the line for
         // the spaces is left.
         t.SetSwitch(TAttachNameCheck::swMultipleSpacesAndVeryHigh, false);
         // A negative level turns the threshold off as 0 does; compared as a plain number it would
         // be met by risk level 3.
         t.SetWarningLevel(-1);
       },
       {"Multiple spaces found in name of attachment \"readme.txt            .exe\"."}},
  };
  for (const Row& row : rows) {
    const TEmailMsgRef msg = AttachmentFixture(row.fixture);
    SetFindings(*msg, row.set);
    // A new test for each row, so that switches and levels set by one row do not reach the next.
    TAttachNameCheck test;
    test.SetName("AC");
    // Rows with nullptr hold an empty std::function, and calling one throws.
    if (row.settings) row.settings(test);
    SCOPED_TRACE(row.fixture + ": " + (row.lines.empty() ? "nothing" : row.lines[0]));
    const bool passes = !row.lines.empty();
    EXPECT_EQ(test.Evaluate(*msg, nullptr), passes);
    Lines expected{AttachHeadline(passes, passes)};
    for (const std::string& line : row.lines) expected.push_back("5 <br>" + line);
    // Comparing whole lists also checks the order of the findings and that no other finding adds a
    // line.
    EXPECT_EQ(ExplanationLines(test), expected);
  }
  // No attachment: nothing can make it pass.
  TAttachNameCheck test;
  test.SetName("AC");
  EXPECT_FALSE(test.Evaluate(*AttachmentFixture("plain"), nullptr));
  // A set abort flag ends the walk before the next attachment.
  const TEmailMsgRef msg = AttachmentFixture("invoice");
  SetFindings(*msg, [](TEmailMsgPart& p) { p.QchVirus = true; });
  // The flag is set before the walk begins, so not even the first attachment is judged. The same
  // test then passes on the same message without a flag, which shows that the flag alone caused
  // the no.
  const std::atomic<bool> stop{true};
  EXPECT_FALSE(test.Evaluate(*msg, &stop));
  EXPECT_TRUE(test.Evaluate(*msg, nullptr));
}

TEST(AttachNameCheck, SearchesAPhraseListPurgedOnce) {
  test::ScopedPhraseLists lists;
  const auto names = lists.Add("{Attachment Names}", {"old.scr", "older.pif", "*.exe"});
  names->SetDaysToExpire(30);
  // An access date 400 days back is past the 30 days allowed, so the first two entries are due to
  // be purged. "*.exe" stays, and it is the entry that matches "invoice.txt.exe".
  names->SetAccessDate(0, Now() - 400);
  names->SetAccessDate(1, Now() - 400);
  const auto test = NameSearch("{Attachment Names}");
  EXPECT_TRUE(test->Evaluate(*AttachmentFixture("invoice"), nullptr));
  EXPECT_EQ(ExplanationLines(*test),
            (Lines{AttachHeadline(true, true),
                   "5 <br>The search name \"*.exe\" from the list \"{Attachment Names}\" matched "
                   "the name \"invoice.txt.exe\" specified in the Content-Disposition tag of the "
                   "attachment."}));
  // Three entries went in and one is left: evaluating the test is what purged the list.
  EXPECT_EQ(names->Count(), 1);
  // The first 66 characters are the clause about the name with its line break; what follows
  // depends on other settings.
  EXPECT_EQ(test->Describe().substr(0, 66),
            "Attachment name matchs any text in the list \"{Attachment Names}\"\r\n");
  // A renamed list is followed; a name that is no list is a pattern.
  test->PhraseListRenamed("{Names}", "{attachment names}");
  // The new name comes first and the old one second. Here the old name differs from the setting in
  // case only, and the setting must stay, so the comparison is exact.
  EXPECT_EQ(test->Settings().AttachmentName, "{Attachment Names}");
  test->PhraseListRenamed("{Names}", "{Attachment Names}");
  EXPECT_EQ(test->Settings().AttachmentName, "{Names}");
  // No list called "{Names}" was added, so the braces alone do not make it a list and the wording
  // changes from "any text in the list" to "the text".
  EXPECT_EQ(test->Describe().substr(0, 43), "Attachment name matchs the text \"{Names}\"\r\n");
}

TEST(AttachNameCheck, DescriptionSectionAndInvalidTest) {
  TAttachNameCheck test;
  const std::string all =
      "Attachment has multiple file names or attachment has no file name or attachment has "
      "multiple file extensions or attachment has multiple spaces in it's file name or "
      "attachment has a benign file extension hiding a dangerous one or attachment has been "
      "flagged as a virus by Quorvantis or attachment has more than one name with differing file "
      "extensions or attachment will be activated as soon as the message is viewed or attachment "
      "has a MIME risk level lower than it's file extension would indicate or attachment will be "
      "activated as soon as the message is viewed and is very dangerous or attachment has "
      "multiple spaces in it's file name and the risk level of the file type is very high or "
      "attachment has multiple spaces in it's file name and the risk level of the file type is "
      "high or attachment has multiple spaces in it's file name and the risk level of the file "
      "type is moderate or attachment will be activated as soon as the message is viewed and is "
      "dangerous or attachment will be activated as soon as the message is viewed and is "
      "moderately risky or attachment type is identified by class id rather than file extension"
      "\r\n or the risk level for the attachment file type is greater than or equal to very high"
      "\r\n or the overall danger level for the attachment file type is greater than or equal to "
      "50\r\n or more than 2 users have categorized this attachment as a virus.";
  // The description of a nameless test is the full one with the reason put in front, not the
  // reason alone.
  EXPECT_EQ(test.Describe(), "This Test IS INCOMPLETE/INVALID because the Test has no name.\r\n" + all);
  test.SetName("AC");
  EXPECT_EQ(test.Describe(), all);
  const auto bare = NameSearch("");
  bare->SetWarningLevel(0);
  // A warning level of 0 still gets its clause although it judges nothing, while the other two
  // thresholds at 0 give none. As the only clause it starts with a capital and has no line break
  // after it.
  EXPECT_EQ(bare->Describe(),
            "The risk level for the attachment file type is greater than or equal to low");
  EXPECT_EQ(test.GetNote().substr(0, 23), "\r\n\"Wild Card\" character");

  // Without a name it judges nothing and says why.
  TAttachNameCheck nameless;
  const TEmailMsgRef msg = AttachmentFixture("invoice");
  // Risk level 3 meets the default threshold, so a named test would pass here and the no below
  // comes from the missing name.
  SetFindings(*msg, [](TEmailMsgPart& p) { p.FileRiskLevel = 3; });
  EXPECT_FALSE(nameless.Evaluate(*msg, nullptr));
  EXPECT_EQ(ExplanationLines(nameless),
            Lines{"9 <br>Test is invalid because the Test has no name."});

  // The section, in the order of its keys; damaged values keep the defaults.
  test.SetAttachmentName("*.exe");
  // A switch and a level are moved off their defaults, so that the reload below cannot succeed by
  // leaving everything at its default.
  test.SetSwitch(TAttachNameCheck::swIsInline, false);
  test.SetWarningLevel(2);
  TQuorIniFile ini("", true);
  test.SaveToIni(ini);
  const std::string saved = ini.SaveToStream();
  EXPECT_NE(saved.find("AttachmentName=*.exe\r\nWarningLevel=2\r\nDangerLevel=50\r\n"
                       "UserFlaggedAsVirus=2\r\nMultipleFileNames=1\r\nNoFileName=1\r\n"
                       "MultipleFileExt=1\r\nMultipleSpacesInFileName=1\r\n"
                       "BenignFileExtDangerousFileExt=1\r\nQuorFlaggedAsVirus=1\r\n"
                       "DifExtOnDifNames=1\r\nIsInline=0\r\nMimeRiskLowerThanExtRisk=1\r\n"
                       "InlineAndVeryHigh=1\r\nMultipleSpacesAndVeryHigh=1\r\n"
                       "MultipleSpacesAndHigh=1\r\nMultipleSpacesAndModerate=1\r\n"
                       "InlineAndHigh=1\r\nInlineAndModerate=1\r\nCLSIDFileExtension=1\r\n"),
            std::string::npos)
      << saved;
  const auto loaded = CreateTestFromClassName("TAttachNameCheck");
  ASSERT_NE(loaded, nullptr);
  // The name must be set before loading, because the section is found by it: "AC" is stored under
  // "[Test-AC]".
  loaded->SetName("AC");
  loaded->LoadFromIni(ini);
  TQuorIniFile again("", true);
  loaded->SaveToIni(again);
  // Saving the reloaded test into an empty file must give the same bytes, so a key that is written
  // but not read back shows up here if its value was not the default.
  EXPECT_EQ(again.SaveToStream(), saved);

  TQuorIniFile damaged("", true);
  // None of the three values is a number: a word for a level, a word for a switch and an empty
  // string. Each setting falls back to its own default, 3, on and 50.
  damaged.LoadFromStream("[Test-AC]\r\nWarningLevel=high\r\nIsInline=yes\r\nDangerLevel=\r\n");
  TAttachNameCheck fromDamaged;
  fromDamaged.SetName("AC");
  // Set beforehand to show that loading replaces the name even when the section has no such key.
  fromDamaged.SetAttachmentName("kept?");
  fromDamaged.LoadFromIni(damaged);
  const TAttachNameCheck::TSettings s = fromDamaged.Settings();
  EXPECT_EQ(s.AttachmentName, "");  // a missing name reads empty
  EXPECT_EQ(s.WarningLevel, 3);
  EXPECT_EQ(s.DangerLevel, 50);
  EXPECT_TRUE(s.Switches[TAttachNameCheck::swIsInline]);
}

}  // namespace
}  // namespace halvorn
