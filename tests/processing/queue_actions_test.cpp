#include "processing/queue_actions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "foundation/text/text_normalisation.h"
#include "message/email_info.h"
#include "message/store/repository_test_support.h"
#include "processing_test_support.h"
#include "support/list_text.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kPendholdNote =
    "\r\nThe Pendhold is a special folder within Halvorn where email are temporarily held.\r\n"
    "To view the email in the Pendhold press the \"View Pendhold\" button which you will find "
    "on the \"Status\" tab.";

// One explanation line as a test writes it.
struct TExplanationLine {
  std::string Text;
  int Level;
  int Kind;
};

// A test whose answer and explanation the test sets.
class TExplainedTest : public TTest {
 public:
  TExplainedTest(const std::string& name, bool answer, std::vector<TExplanationLine> lines,
                 std::string description = "the relay is listed")
      : FAnswer(answer), FLines(std::move(lines)), FDescription(std::move(description)) {
    SetName(name);
  }
  std::string ClassName() const override { return "TExplainedTest"; }
  std::string GetTypeName() override { return "Explained Test"; }
  std::string Validate() override { return {}; }
  std::string Describe() override { return FDescription; }
  std::string GetNote() override { return {}; }
  bool Evaluate(TEmailMsg& msg, const std::atomic<bool>*) override {
    TSimpleHtml lines;
    for (const TExplanationLine& line : FLines) {
      lines.AddNumber(line.Text, 0);
      lines.SetLevel(lines.Count() - 1, line.Level);
      lines.SetKind(lines.Count() - 1, line.Kind);
    }
    PublishExplanation(std::move(lines));
    CacheResult(msg, FAnswer);
    return FAnswer;
  }

 private:
  bool FAnswer;
  std::vector<TExplanationLine> FLines;
  std::string FDescription;
};

std::shared_ptr<TSendToPendholdAction> PendholdAction(const std::string& name,
                                                      const std::string& userText = {}) {
  auto action = std::make_shared<TSendToPendholdAction>();
  action->SetName(name);
  action->SetUserText(userText);
  return action;
}

Lines LinesOf(const TStringList& list) {
  return list.ToVector();
}

Lines CommaLines(const std::string& text) {
  TStringList lines;
  lines.SetCommaText(text);
  return lines.ToVector();
}

// Validity is only the name; the description never checks it, and quotes
// the user's text when there is one.
TEST(SendToPendholdAction, ValidateAndDescribe) {
  struct Row {
    std::string Name, UserText, Reason, Description;
  };
  const Row rows[] = {
      {"Hold", "", "",
       std::string("Send e-mail to the Pendhold with an automatically generated explanation.") +
           kPendholdNote},
      {"Hold", "Listed relay", "",
       std::string("Send e-mail to the Pendhold with the explanation:\r\n\"Listed relay\"") +
           kPendholdNote},
      {"", "Listed relay", "has no name",
       std::string("Send e-mail to the Pendhold with the explanation:\r\n\"Listed relay\"") +
           kPendholdNote},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name + "|" + row.UserText);
    auto action = PendholdAction(row.Name, row.UserText);
    EXPECT_EQ(action->Validate(), row.Reason);
    EXPECT_EQ(action->Describe(), row.Description);
  }
  // The table binds the class to its stored name.
  TActionRef made = CreateActionFromClassName("TSendToPendholdAction");
  EXPECT_NE(std::dynamic_pointer_cast<TSendToPendholdAction>(made), nullptr);
}

// "UserText" goes into the rules file and comes back; an empty text is not
// written, and a section without the key loads as empty, whatever the action
// held before.
TEST(SendToPendholdAction, UserTextRoundTripsThroughTheRulesFile) {
  TActionList list;
  list.Add(PendholdAction("Hold listed", "Listed relay: held, see the log"));
  list.Add(PendholdAction("Hold quietly"));
  const std::string saved = test::SaveListText(list);
  EXPECT_EQ(saved,
            "[ActionList]\r\nAction0=Action-Hold listed\r\nAction1=Action-Hold quietly\r\n\r\n"
            "[Action-Hold listed]\r\nClassName=TSendToPendholdAction\r\n"
            "AllowRepeatedApplications=0\r\nUserText=Listed relay: held, see the log\r\n\r\n"
            "[Action-Hold quietly]\r\nClassName=TSendToPendholdAction\r\n"
            "AllowRepeatedApplications=0\r\n\r\n");

  TQuorIniFile ini("");
  ini.LoadFromStream(saved);
  TActionList loaded;
  loaded.LoadFromIni(ini, "Global");
  ASSERT_EQ(loaded.Count(), 2);
  auto listed = std::dynamic_pointer_cast<TSendToPendholdAction>(loaded.Items(0));
  auto quiet = std::dynamic_pointer_cast<TSendToPendholdAction>(loaded.Items(1));
  ASSERT_NE(listed, nullptr);
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(listed->UserText(), "Listed relay: held, see the log");
  EXPECT_EQ(quiet->UserText(), "");
  EXPECT_EQ(test::SaveListText(loaded), saved);

  // A hand-written section: repeatable, no text; loaded over an action that
  // had one.
  TQuorIniFile hand("");
  hand.LoadFromStream(
      "[Action-Hold listed]\r\nClassName=TSendToPendholdAction\r\n"
      "AllowRepeatedApplications=1\r\n");
  listed->LoadFromIni(hand);
  EXPECT_EQ(listed->UserText(), "");
  EXPECT_TRUE(listed->AllowRepeatedApplications());
}

class SendToPendholdPerform : public test::ProcessingTest {
 protected:
  // A saved message in the unprocessed-incoming queue.
  TEmailMsgRef Queued(const std::string& subject, const std::string& uidl) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText("From: Sender <sender@example.com>\r\nTo: user@example.com\r\nSubject: " +
                 subject + "\r\nMessage-ID: <" + subject +
                 "@example.com>\r\nDate: Fri, 15 Mar 2024 10:00:00 +0000\r\n\r\nBody.\r\n");
    msg->SetInfoValue(TEmailInfoKey::UIDL, uidl);
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }

  static Lines RuleReport(TEmailMsg& msg) {
    TCriticalSectionGuard guard(msg.MessageLock());
    return LinesOf(msg.RuleInfo());
  }

  // The inserted notes, each as its lines.
  static std::vector<Lines> Notes(TEmailMsg& msg) {
    TCriticalSectionGuard guard(msg.MessageLock());
    std::vector<Lines> notes;
    for (int i = 0; i < msg.AdditionalInfo().Count(); ++i)
      notes.push_back(LinesOf(msg.AdditionalInfo().Items(i)));
    return notes;
  }

  static std::vector<TExplanationLine> Explanation() {
    return {
        {"<br>email passed DNS database test: \"Relays\"", 9, kHtmlKindAll},
        {"<br>See <a href=\"x\">the list</a>", 5, kHtmlKindHtml},
        {"", 5, kHtmlKindAll},
        {"<br>Listed by z5.walk.test", 5, kHtmlKindPlainText},
        {"<br>", 5, kHtmlKindAll},
    };
  }
};

// The held message's reason is the user's text, or the comments and the
// plain rendering of the test's explanation; its note has the user's text,
// the comments (escaped) and the explanation without blank lines; the rule
// report gets the rule's table (names and descriptions escaped, the
// explanation as the test wrote it); the log names the UIDL and the action.
TEST_F(SendToPendholdPerform, HoldsWithReasonNoteRuleTableAndLogLine) {
  struct Row {
    std::string UserText;
    Lines Reason;
    Lines NoteHead;  // the note's lines before the explanation's
  };
  const Row rows[] = {
      {"",
       {"Held: a < b", "second line", "email passed DNS database test: \"Relays\"",
        "Listed by z5.walk.test"},
       {"<br>Held: a &lt; b", "<br>second line"}},
      {"Listed relay\r\n<see the log>",
       {"Listed relay", "<see the log>"},
       {"<br>Listed relay", "<br>&lt;see the log&gt;", "<br>Held: a &lt; b", "<br>second line"}},
  };
  const Lines explanationNote = {"<br>email passed DNS database test: \"Relays\"",
                                 "<br>See <a href=\"x\">the list</a>",
                                 "<br>Listed by z5.walk.test"};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.UserText);
    const std::string uidl = "UIDL-" + std::to_string(++n);
    TEmailMsgRef msg = Queued("Walk " + std::to_string(n), uidl);
    TExplainedTest test("Relays <DNS>", true, Explanation());
    ASSERT_TRUE(test.Evaluate(*msg, nullptr));
    auto action = PendholdAction("Hold & tell", row.UserText);
    test::LogRecorder log;

    EXPECT_TRUE(action->Perform(*msg, test, "Held: a < b\r\nsecond line", "Listed <relay>"));

    EXPECT_TRUE(msg->IsInPendhold());
    EXPECT_EQ(CommaLines(msg->GetInfoValue(TEmailInfoKey::PendholdText)), row.Reason);
    Lines note = row.NoteHead;
    note.insert(note.end(), explanationNote.begin(), explanationNote.end());
    EXPECT_EQ(Notes(*msg), std::vector<Lines>{note});
    {
      TCriticalSectionGuard guard(msg->MessageLock());
      const TSimpleHtml& inserted = msg->AdditionalInfo().Items(0);
      // The explanation's lines keep their output kinds.
      EXPECT_EQ(inserted.GetKind(inserted.Count() - 2), kHtmlKindHtml);
      EXPECT_EQ(inserted.GetKind(inserted.Count() - 1), kHtmlKindPlainText);
    }
    std::string escapedDescription = action->Describe();
    HtmlEscape(escapedDescription);
    EXPECT_EQ(
        RuleReport(*msg),
        (Lines{"<p><table border=\"1\" bgcolor=\"white\">",
               "<tr> <th colspan=\"3\"> Listed &lt;relay&gt;</th> </tr>",
               "<tr><td>Test</td><td>Name</td><td>Relays &lt;DNS&gt;</td></tr>",
               "<tr><td>&nbsp;</td><td>Description</td><td>the relay is listed</td></tr>",
               "<tr><td>&nbsp;</td><td>Result</td><td><i>Passed</i> test</td></tr>",
               "<tr><td>&nbsp;</td><td>Explanation</td><td><br>email passed DNS database "
               "test: \"Relays\"\r\n<br>See <a href=\"x\">the list</a>\r\n\r\n<br>Listed by "
               "z5.walk.test\r\n<br></td></tr>",
               "<tr><td colspan=\"3\">&nbsp;</td></tr>",
               "<tr><td>Action</td><td>Name</td><td>Hold &amp; tell</td></tr>",
               "<tr><td>&nbsp;</td><td>Description</td><td>" + escapedDescription + "</td></tr>",
               "<tr><td>&nbsp;</td><td>Result</td><td><i>Performed</i> action</td></tr>",
               "</table></p><br>"}));
    bool logged = false;
    for (const auto& record : test::LogRecorder::Records())
      if (record.Text == "Sending e-mail with Uidl: " + uidl +
                             " to the Pendhold. According to action Hold & tell") {
        logged = true;
        EXPECT_EQ(record.Service, "Rules");
        EXPECT_EQ(record.Detail, 5);
        EXPECT_FALSE(record.Error);
      }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(action->Explanation().Empty());
  }
  EXPECT_EQ(test::EmlFiles(Repository().Pendhold()->Folder()).size(), 2u);
  EXPECT_TRUE(test::EmlFiles(Repository().UnProcessedIncoming()->Folder()).empty());
}

// A failed test without description, explanation or comments: the table
// says so and leaves the description row out, and no empty note is added.
// A message in no queue stays where it is; the action still consumes it.
TEST_F(SendToPendholdPerform, AMessageInNoQueueIsNotMovedAndAnEmptyNoteIsNotAdded) {
  TEmailMsgRef msg = test::MakeTestMessage("Loose");
  TExplainedTest test("Quiet", false, {{"<br>", 5, kHtmlKindAll}, {"", 5, kHtmlKindAll}}, "");
  EXPECT_FALSE(test.Evaluate(*msg, nullptr));
  auto action = PendholdAction("Hold");
  EXPECT_TRUE(action->Perform(*msg, test, "", "Rule"));
  EXPECT_FALSE(msg->IsInPendhold());
  EXPECT_EQ(msg->GetList(), nullptr);
  EXPECT_TRUE(Notes(*msg).empty());
  const Lines report = RuleReport(*msg);
  ASSERT_EQ(report.size(), 10u);
  EXPECT_EQ(report[2], "<tr><td>Test</td><td>Name</td><td>Quiet</td></tr>");
  EXPECT_EQ(report[3], "<tr><td>&nbsp;</td><td>Result</td><td><i>Failed</i> test</td></tr>");
  EXPECT_TRUE(test::EmlFiles(Repository().Pendhold()->Folder()).empty());
}

// In the rule engine: the hold ends the pass. The table of the rule before
// it stays, the hold's own table follows it, and the rule after it is not
// applied.
TEST_F(SendToPendholdPerform, TheRuleEngineStopsAfterTheHold) {
  AddTest("Always", true);
  auto tag = AddAction<test::TTagAction>("Tag", "[T] ");
  auto after = AddAction<test::TConsumeAction>("After");
  Actions().Add(PendholdAction("Hold"));
  AddRule("Tag it", "Always", "Tag");
  AddRule("Hold it", "Always", "Hold");
  AddRule("After it", "Always", "After");
  TEmailMsgRef msg = Queued("Ruled", "UIDL-R");

  EXPECT_TRUE(Rules().ApplyRules(*msg, Rt_ReceiveAfterProcessing, nullptr));

  EXPECT_EQ(tag->Performed(), 1);
  EXPECT_EQ(after->Performed(), 0);
  EXPECT_TRUE(msg->IsInPendhold());
  Lines tables;
  for (const std::string& line : RuleReport(*msg))
    if (line.find("<th colspan") != std::string::npos) tables.push_back(line);
  EXPECT_EQ(tables, (Lines{"<tr> <th colspan=\"3\"> Tag it</th> </tr>",
                           "<tr> <th colspan=\"3\"> Hold it</th> </tr>"}));
  EXPECT_EQ(RuleReport(*msg).back(), "</table></p><br>");
}

}  // namespace
}  // namespace halvorn
