/*
 * Checks the rule actions on three levels: their settings and descriptions, their form in the
 * rules file, and what performing them does to a message. The performing tests share one path: a
 * message is saved in the unprocessed-incoming queue, a test evaluates it, and then the action
 * gets the message together with that test. Evaluating comes first because it publishes the
 * explanation and caches the result that the action uses. Two small test classes stand in for real
 * ones, one with a fixed explanation and one that records what training asks of it. Other cases go
 * through the rule engine, where names are looked up in the fixture's lists, and some compare
 * stored messages with Python's reading of them.
 */
#include "processing/queue_actions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/text/trite_array.h"
#include "message/category_probability.h"
#include "message/email_info.h"
#include "message/store/repository_test_support.h"
#include "processing_test_support.h"
#include "support/list_text.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using Lines = std::vector<std::string>;

// The fixed ending of every hold description, whether the explanation is automatic or the user's
// own; it is compared byte for byte.
constexpr const char* kPendholdNote =
    "\r\nThe Pendhold is a special folder within Halvorn where email are temporarily held.\r\n"
    "To view the email in the Pendhold press the \"View Pendhold\" button which you will find "
    "on the \"Status\" tab.";

// One explanation line as a test writes it.
struct TExplanationLine {
  std::string Text;
  int Level;
  // Decides which output shows the line. In the hold test an HTML-only line is in the message's
  // note but not in its plain-text reason, while a plain-text line is in both.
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
  // Builds the lines, publishes them and caches the answer for this message. A caller has to run
  // it before an action's Perform, since the rule's table reports the result and the explanation
  // left here.
  bool Evaluate(TEmailMsg& msg, const std::atomic<bool>*) override {
    TSimpleHtml lines;
    for (const TExplanationLine& line : FLines) {
      lines.AddNumber(line.Text, 0);
      // Level and kind go to the line just appended, which is the last one, hence Count() - 1.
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

// An empty user text selects the automatically generated explanation; any other text is used as
// the explanation.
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

// Undoes the comma text form: the hold reason is kept as a single info value, and this gives back
// its lines for comparison.
Lines CommaLines(const std::string& text) {
  TStringList lines;
  lines.SetCommaText(text);
  return lines.ToVector();
}

// Validity is only the name; the description never checks it, and quotes
// the user's text when there is one.
TEST(SendToPendholdAction, ValidateAndDescribe) {
  // Reason is what Validate returns, and an empty string there means that the action is valid.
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
  // The cast checks the class as well as the existence: it gives null both for no object and for
  // an object of another class.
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
  // Comparing the whole file fixes the order of sections and keys as well as their values. A
  // section is named "Action-" plus the action's name, and the second one ends without a UserText
  // line.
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
  // Saving what was loaded has to give the same bytes again, so nothing is lost or added on the
  // way through the file.
  EXPECT_EQ(test::SaveListText(loaded), saved);

  // A hand-written section: repeatable, no text; loaded over an action that
  // had one.
  TQuorIniFile hand("");
  hand.LoadFromStream(
      "[Action-Hold listed]\r\nClassName=TSendToPendholdAction\r\n"
      "AllowRepeatedApplications=1\r\n");
  // The action finds its section by its own name, "Hold listed". It still holds a text from the
  // first load, which shows that a missing key clears the old value and does not keep it.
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
    // Saved so that there is a file for the action to move. EXPECT_TRUE is used because the ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }

  static Lines RuleReport(TEmailMsg& msg) {
    // The lock covers the copying only; the caller compares its own copy without it.
    TCriticalSectionGuard guard(msg.MessageLock());
    return LinesOf(msg.RuleInfo());
  }

  // The inserted notes, each as its lines.
  static std::vector<Lines> Notes(TEmailMsg& msg) {
    // One hold of the lock covers both the count and the items, so the list cannot change between
    // the two.
    TCriticalSectionGuard guard(msg.MessageLock());
    std::vector<Lines> notes;
    for (int i = 0; i < msg.AdditionalInfo().Count(); ++i)
      notes.push_back(LinesOf(msg.AdditionalInfo().Items(i)));
    return notes;
  }

  static std::vector<TExplanationLine> Explanation() {
    // One line for each case: shown everywhere, empty, bare line break, HTML only and plain text
    // only. The empty line and the bare "<br>" are left out of the note and the reason but stay in
    // the rule's table.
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
  // With no user text the reason is made of the comments and the explanation. With one, the reason
  // is that text alone, while the note still has the comments and the explanation after it.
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
    // The brackets in the test's name, like those in the rule's name and the comments below, must
    // come out escaped in the report, while the explanation is taken over as HTML.
    TExplainedTest test("Relays <DNS>", true, Explanation());
    // Comes before Perform: the result row and the explanation row of the table are taken from
    // this evaluation.
    ASSERT_TRUE(test.Evaluate(*msg, nullptr));
    auto action = PendholdAction("Hold & tell", row.UserText);
    // A recorder for each row, so that the search for the log line below concerns this row's hold.
    test::LogRecorder log;

    // True means that the action consumed the message, which has now left its queue.
    EXPECT_TRUE(action->Perform(*msg, test, "Held: a < b\r\nsecond line", "Listed <relay>"));

    EXPECT_TRUE(msg->IsInPendhold());
    EXPECT_EQ(CommaLines(msg->GetInfoValue(TEmailInfoKey::PendholdText)), row.Reason);
    Lines note = row.NoteHead;
    note.insert(note.end(), explanationNote.begin(), explanationNote.end());
    EXPECT_EQ(Notes(*msg), std::vector<Lines>{note});
    {
      // The block gives the message lock back before RuleReport takes it again below.
      TCriticalSectionGuard guard(msg->MessageLock());
      // The note ends with the three explanation lines, so Count() - 2 is the HTML-only link and
      // Count() - 1 the plain-text line.
      const TSimpleHtml& inserted = msg->AdditionalInfo().Items(0);
      // The explanation's lines keep their output kinds.
      EXPECT_EQ(inserted.GetKind(inserted.Count() - 2), kHtmlKindHtml);
      EXPECT_EQ(inserted.GetKind(inserted.Count() - 1), kHtmlKindPlainText);
    }
    // The expected cell is made from the action's own description. HtmlEscape changes its argument
    // in place, so it works on a copy.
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
    // Other records may be in the log, so the line is searched for, and the flag makes sure that
    // it was found at least once. The UIDL in the text ties it to this row.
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
    // The hold puts its explanation into the note and the reason and leaves its own explanation
    // list empty.
    EXPECT_TRUE(action->Explanation().Empty());
  }
  // One file for each of the two rows, and none left in the folder they came from: the files were
  // moved, not copied.
  EXPECT_EQ(test::EmlFiles(Repository().Pendhold()->Folder()).size(), 2u);
  EXPECT_TRUE(test::EmlFiles(Repository().UnProcessedIncoming()->Folder()).empty());
}

// A failed test without description, explanation or comments: the table
// says so and leaves the description row out, and no empty note is added.
// A message in no queue stays where it is; the action still consumes it.
TEST_F(SendToPendholdPerform, AMessageInNoQueueIsNotMovedAndAnEmptyNoteIsNotAdded) {
  TEmailMsgRef msg = test::MakeTestMessage("Loose");
  // Both lines are blank, so after blank lines are dropped nothing is left for a note.
  TExplainedTest test("Quiet", false, {{"<br>", 5, kHtmlKindAll}, {"", 5, kHtmlKindAll}}, "");
  EXPECT_FALSE(test.Evaluate(*msg, nullptr));
  auto action = PendholdAction("Hold");
  // Returns true although nothing was moved: the answer says that the rule pass is to end, not
  // that the message is in the Pendhold.
  EXPECT_TRUE(action->Perform(*msg, test, "", "Rule"));
  EXPECT_FALSE(msg->IsInPendhold());
  EXPECT_EQ(msg->GetList(), nullptr);
  EXPECT_TRUE(Notes(*msg).empty());
  const Lines report = RuleReport(*msg);
  // The full table of the test above has eleven lines. Without the description row it is ten, and
  // the result row moves up to index 3.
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
  // Performed only if the pass goes on after the hold, so its counter staying at 0 proves that the
  // pass ended.
  auto after = AddAction<test::TConsumeAction>("After");
  Actions().Add(PendholdAction("Hold"));
  AddRule("Tag it", "Always", "Tag");
  AddRule("Hold it", "Always", "Hold");
  AddRule("After it", "Always", "After");
  TEmailMsgRef msg = Queued("Ruled", "UIDL-R");

  // True because a rule consumed the message; the tag action before it did not, or the hold would
  // never have been reached.
  EXPECT_TRUE(Rules().ApplyRules(*msg, Rt_ReceiveAfterProcessing, nullptr));

  EXPECT_EQ(tag->Performed(), 1);
  EXPECT_EQ(after->Performed(), 0);
  EXPECT_TRUE(msg->IsInPendhold());
  Lines tables;
  // Each rule's table has one heading cell that spans the columns, so these lines give the applied
  // rules in order.
  for (const std::string& line : RuleReport(*msg))
    if (line.find("<th colspan") != std::string::npos) tables.push_back(line);
  EXPECT_EQ(tables, (Lines{"<tr> <th colspan=\"3\"> Tag it</th> </tr>",
                           "<tr> <th colspan=\"3\"> Hold it</th> </tr>"}));
  // The last line is the closing one: the hold's table is written to its end even though the pass
  // stops there.
  EXPECT_EQ(RuleReport(*msg).back(), "</table></p><br>");
}

// ===========================================================================
// Delete, black/white list, train, adjust and combination.

template <class T>
std::shared_ptr<T> NamedAction(const std::string& name) {
  // Sets the name and nothing else, so every other setting is the one a new object of the class
  // has.
  auto action = std::make_shared<T>();
  action->SetName(name);
  return action;
}

std::shared_ptr<TCombinationAction> Combination(const std::string& name,
                                                std::vector<std::string> names) {
  auto action = NamedAction<TCombinationAction>(name);
  // The names are stored unchecked; they are looked up only when the combination is validated or
  // performed. That is what lets the tests build loops and name actions that do not exist.
  action->SetActionNames(std::move(names));
  return action;
}

std::shared_ptr<TBlackWhiteAction> BlackWhite(const std::string& name, TTrite value,
                                              bool overrideYes, bool addNote) {
  auto action = NamedAction<TBlackWhiteAction>(name);
  // Takes values beyond the three named ones: the table below passes 7, and the description treats
  // it as clearing the verdict.
  action->SetValue(value);
  action->SetOverrideYes(overrideYes);
  action->SetAddNote(addNote);
  return action;
}

std::shared_ptr<TAdjustProbability> Adjust(
    const std::string& name, std::vector<std::tuple<std::uint8_t, int, int>> categories) {
  auto action = NamedAction<TAdjustProbability>(name);
  // Each tuple is category, code and value. By the descriptions tested below, code 1 adjusts
  // automatically, 2 sets, 3 adds and 4 subtracts; a category not listed keeps code 0, which
  // changes nothing.
  for (const auto& [category, code, value] : categories) action->SetCategory(category, code, value);
  return action;
}

std::shared_ptr<TTrainAction> Train(const std::string& name, int category) {
  auto action = NamedAction<TTrainAction>(name);
  // Takes numbers outside the categories too. The tests use 0 and 10 to make the action invalid,
  // while 1, 8 and 9 are accepted.
  action->SetCategory(category);
  return action;
}

// A test that records what the training asks of it.
class TLearningTest : public TTest {
 public:
  explicit TLearningTest(const std::string& name, bool answer = true) : FAnswer(answer) {
    SetName(name);
  }
  std::string ClassName() const override { return "TLearningTest"; }
  std::string GetTypeName() override { return "Learning Test"; }
  std::string Validate() override { return {}; }
  std::string Describe() override { return "it learns"; }
  std::string GetNote() override { return {}; }
  bool Evaluate(TEmailMsg& msg, const std::atomic<bool>*) override {
    // An empty explanation, so whatever explanation the tests find afterwards comes from the
    // action.
    PublishExplanation({});
    CacheResult(msg, FAnswer);
    return FAnswer;
  }
  // Keeps each call as one text, such as "9:Pa=y" for category 9 after a test that answered true.
  // The order of the calls is kept, so a check sees repeated or missing ones.
  void UserCategorised(std::uint8_t category, const std::string& resultCode) override {
    Learned.push_back(std::to_string(category) + ":" + resultCode);
  }
  // Counted apart from the categorising calls, so a test can require that one performed train
  // action leads to exactly one training.
  void Train() override { ++Trainings; }
  // A fixed judgement for every message (percentage, weight per category).
  void GetCategoryProbability(const std::string&, TCategoryProbability& probability) override {
    for (std::uint8_t c = 1; c <= 9; ++c) {
      // Every category gets ten times its number, so Joke, which is 6, has 60 with weight 6.
      // Personal gets 140 on purpose: it lies above 100 and shows that the adjustment limits the
      // figure.
      probability.SetPercentage(c, c == Mc_Personal ? 140 : c * 10);
      probability.SetWeight(c, c);
    }
  }
  std::vector<std::string> Learned;
  int Trainings = 0;

 private:
  bool FAnswer;
};

// Every branch of Validate and Describe of the five classes. The
// combination's names are looked up in the program's action list.
class QueueActionsDescribed : public test::ProcessingTest {};

TEST_F(QueueActionsDescribed, ValidateAndDescribeEveryBranch) {
  Actions().Add(NamedAction<TDeleteAction>("Delete"));
  // Loop A leads to Loop B, that to Loop C and that back to Loop A. Validating Loop A has to
  // follow the names through two other combinations to find the way back.
  Actions().Add(Combination("Loop A", {"Delete", "Loop B"}));
  Actions().Add(Combination("Loop B", {"Loop C"}));
  Actions().Add(Combination("Loop C", {"Loop A"}));
  // Named "Self" but listing "self": the lookup ignores case, so the action must still be
  // recognised as its own member.
  Actions().Add(Combination("Self", {"Delete", "self"}));
  // A loop that a combination containing it is not part of. The outer one is valid, and checking
  // it must still come to an end.
  Actions().Add(Combination("Inner loop", {"Inner loop"}));
  struct Row {
    std::string Label;
    TActionRef Action;
    std::string Reason, Description;
  };
  auto keptDelete = NamedAction<TDeleteAction>("Keep here");
  keptDelete->SetDeleteRemote(false);
  // An action without a name is valid in these classes, unlike the hold. For the adjustment, an
  // unknown code such as 9 makes the action valid but adds no sentence, and so does adding or
  // subtracting 0; only code 0 in every category makes it invalid. A combination reports the first
  // name that fails, so "Gone" is named and "Also gone" is not.
  const Row rows[] = {
      {"delete", NamedAction<TDeleteAction>("D"), "", "Permanently delete the e-mail"},
      {"delete here only", keptDelete, "", "Permanently delete the e-mail"},
      {"delete unnamed", NamedAction<TDeleteAction>(""), "", "Permanently delete the e-mail"},
      {"whitelist, note", BlackWhite("W", kTriteYes, false, true), "",
       "Whitelist e-mail (flag as wanted) and add and explation to the e-mail."},
      {"whitelist", BlackWhite("", kTriteYes, true, false), "",
       "Whitelist e-mail (flag as wanted)."},
      {"blacklist, override", BlackWhite("B", kTriteNo, true, true), "",
       "Blacklist e-mail (flag as unwanted) even if e-mail was previously whitelisted and add "
       "and explation to the e-mail."},
      {"blacklist", BlackWhite("B", kTriteNo, false, false), "",
       "Blacklist e-mail (flag as unwanted)."},
      {"clear", BlackWhite("C", kTriteUnknown, false, false), "", "Clear Black/WhiteList value."},
      {"clear, note", BlackWhite("C", 7, true, true), "",
       "Clear Black/WhiteList value and add and explation to the e-mail."},
      {"train spam", Train("T", 8), "",
       "Email will be used to train the test to recognize Commercial Spam"},
      {"train personal", Train("", 9), "",
       "Email will be used to train the test to recognize Personal"},
      {"train chain letter", Train("T", 1), "",
       "Email will be used to train the test to recognize Chain Letter"},
      {"train none", Train("T", 0), "You must choose a category.",
       "This action is invalid because You must choose a category.."},
      {"train out of range", Train("T", 10), "You must choose a category.",
       "This action is invalid because You must choose a category.."},
      {"adjust nothing", Adjust("A", {{Mc_Bulk, 0, 50}}),
       "no change in probability was specified in any category",
       "This action is invalid because no change in probability was specified in any "
       "category."},
      {"adjust spam set", Adjust("A", {{Mc_CommercialSpam, 2, 90}}), "",
       "Permanently set the probability of the email being a CommercialSpam to 90"},
      // Described in the order spam, personal, chain letter ... virus; an
      // addition or subtraction of 0 says nothing.
      {"adjust all codes",
       Adjust("A", {{Mc_Virus, 4, 10},
                    {Mc_Bulk, 3, 5},
                    {Mc_Hoax, 3, 0},
                    {Mc_Joke, 4, 0},
                    {Mc_ChainLetter, 1, 7},
                    {Mc_Personal, 2, -3},
                    {Mc_UrbanLegend, 9, 1}}),
       "",
       "Permanently set the probability of the email being a Personal to -3\r\n"
       "Automatically adjust the probability of the email being a Chain Letter based on "
       "previous performance\r\n"
       "Add 5 to the probability of the email being a Bulk\r\n"
       "Subtract 10 from the probability of the email being a Virus"},
      {"adjust to nothing said", Adjust("A", {{Mc_Petition, 3, 0}}), "", ""},
      {"combination empty", Combination("K", {}), "no actions were specified",
       "Perform the following actions:"},
      {"combination", Combination("K", {"Delete", "delete"}), "",
       "Perform the following actions:  Delete, delete"},
      {"combination missing", Combination("K", {"Delete", "Gone", "Also gone"}),
       "requested action \"Gone\" does not exist",
       "Perform the following actions:  Delete, Gone, Also gone"},
      {"combination self", Actions().FindByName("Self"),
       "requested action \"self\" leads back to this action",
       "Perform the following actions:  Delete, self"},
      {"combination indirect", Actions().FindByName("Loop A"),
       "requested action \"Loop B\" leads back to this action",
       "Perform the following actions:  Delete, Loop B"},
      {"combination through a loop that is not its own", Combination("K", {"Inner loop"}), "",
       "Perform the following actions:  Inner loop"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    // Some rows take their action from FindByName, so a null has to stop the test before it is
    // used.
    ASSERT_NE(row.Action, nullptr);
    EXPECT_EQ(row.Action->Validate(), row.Reason);
    EXPECT_EQ(row.Action->Describe(), row.Description);
  }
  // The table binds the classes to their stored names.
  EXPECT_NE(std::dynamic_pointer_cast<TDeleteAction>(CreateActionFromClassName("TDeleteAction")),
            nullptr);
  EXPECT_NE(
      std::dynamic_pointer_cast<TBlackWhiteAction>(CreateActionFromClassName("TBlackWhiteAction")),
      nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TTrainAction>(CreateActionFromClassName("TTrainAction")),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TAdjustProbability>(
                CreateActionFromClassName("TAdjustProbability")),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TCombinationAction>(
                CreateActionFromClassName("TCombinationAction")),
            nullptr);
}

// New objects, sections without the keys ("missing": the table's values,
// or the current value where it keeps), and values that are not numbers.
TEST(QueueActionsSettings, BareSectionsLoadTheMissingValuesAndSaveThem) {
  const std::string bare =
      "[ActionList]\r\nAction0=Action-Del\r\nAction1=Action-BW\r\nAction2=Action-Train\r\n"
      "Action3=Action-Adjust\r\nAction4=Action-Combo\r\n\r\n"
      "[Action-Del]\r\nClassName=TDeleteAction\r\n\r\n"
      "[Action-BW]\r\nClassName=TBlackWhiteAction\r\n\r\n"
      "[Action-Train]\r\nClassName=TTrainAction\r\n\r\n"
      "[Action-Adjust]\r\nClassName=TAdjustProbability\r\n\r\n"
      "[Action-Combo]\r\nClassName=TCombinationAction\r\n\r\n";
  TActionList list;
  test::LoadListText(list, bare);
  ASSERT_EQ(list.Count(), 5);
  // The expected adjustment section: first the Prob keys of all categories, then their Action
  // keys, both in the order of the category numbers with Personal last.
  std::string adjustKeys;
  for (const char* word : {"ChainLetter", "Petition", "UrbanLegend", "Bulk", "Hoax", "Joke",
                           "Virus", "CommercialSpam", "Personal"})
    adjustKeys += std::string(word) + "Prob=100\r\n";
  for (const char* word : {"ChainLetter", "Petition", "UrbanLegend", "Bulk", "Hoax", "Joke",
                           "Virus", "CommercialSpam", "Personal"})
    adjustKeys += std::string(word) + "Action=0\r\n";
  // The adjustment is the only one of the five whose missing AllowRepeatedApplications loads as 1.
  const std::string saved =
      "[ActionList]\r\nAction0=Action-Del\r\nAction1=Action-BW\r\nAction2=Action-Train\r\n"
      "Action3=Action-Adjust\r\nAction4=Action-Combo\r\n\r\n"
      "[Action-Del]\r\nClassName=TDeleteAction\r\nAllowRepeatedApplications=0\r\n"
      "DeleteRemote=1\r\n\r\n"
      "[Action-BW]\r\nClassName=TBlackWhiteAction\r\nAllowRepeatedApplications=0\r\n"
      "Value=y\r\nOverrideYes=0\r\nAddExplanation=1\r\n\r\n"
      "[Action-Train]\r\nClassName=TTrainAction\r\nAllowRepeatedApplications=0\r\n"
      "Category=0\r\n\r\n"
      "[Action-Adjust]\r\nClassName=TAdjustProbability\r\nAllowRepeatedApplications=1\r\n" +
      adjustKeys +
      "\r\n"
      "[Action-Combo]\r\nClassName=TCombinationAction\r\nAllowRepeatedApplications=0\r\n\r\n";
  EXPECT_EQ(test::SaveListText(list), saved);

  // New objects: a train action is ready to train spam.
  EXPECT_EQ(TTrainAction().Category(), 8);
  EXPECT_TRUE(TAdjustProbability().AllowRepeatedApplications());
  EXPECT_FALSE(TDeleteAction().AllowRepeatedApplications());

  // Loaded over changed settings: delete and black/white keep theirs, train,
  // adjust and combination take the missing values.
  auto del = std::dynamic_pointer_cast<TDeleteAction>(list.Items(0));
  auto bw = std::dynamic_pointer_cast<TBlackWhiteAction>(list.Items(1));
  auto train = std::dynamic_pointer_cast<TTrainAction>(list.Items(2));
  auto adjust = std::dynamic_pointer_cast<TAdjustProbability>(list.Items(3));
  auto combo = std::dynamic_pointer_cast<TCombinationAction>(list.Items(4));
  ASSERT_TRUE(del && bw && train && adjust && combo);
  // Every setting is moved away from its missing value, so that keeping it and resetting it give
  // different results: the category 5 has to become 0, while DeleteRemote has to stay false.
  del->SetDeleteRemote(false);
  bw->SetValue(kTriteNo);
  bw->SetOverrideYes(true);
  bw->SetAddNote(false);
  train->SetCategory(5);
  adjust->SetCategory(Mc_Joke, 2, 7);
  combo->SetActionNames({"Del"});
  TQuorIniFile again("");
  again.LoadFromStream(bare +
                       "[Action-Junk]\r\nClassName=TTrainAction\r\nCategory=nine\r\n"
                       "AllowRepeatedApplications=maybe\r\n"
                       "[Action-JunkAdjust]\r\nClassName=TAdjustProbability\r\nJokeProb=x\r\n"
                       "JokeAction=2\r\n");
  // Each action reads the section that bears its own name. The two junk sections are in the same
  // file but belong to no action in the list; they are read further down.
  for (const TActionRef& action : list.Snapshot()) action->LoadFromIni(again);
  EXPECT_FALSE(del->DeleteRemote());
  EXPECT_EQ(bw->Value(), kTriteNo);
  EXPECT_TRUE(bw->OverrideYes());
  EXPECT_FALSE(bw->AddNote());
  EXPECT_EQ(train->Category(), 0);
  // Compares the whole settings object with a new one, so a value left over in any category would
  // show, not just the Joke set above.
  EXPECT_EQ(adjust->Settings(), TAdjustProbability::TSettings{});
  EXPECT_TRUE(combo->ActionNames().empty());
  // Malformed numbers read as the missing value.
  auto junk = NamedAction<TTrainAction>("Junk");
  junk->LoadFromIni(again);
  EXPECT_EQ(junk->Category(), 0);
  EXPECT_FALSE(junk->AllowRepeatedApplications());
  auto junkAdjust = NamedAction<TAdjustProbability>("JunkAdjust");
  junkAdjust->LoadFromIni(again);
  // The arrays begin with category 1 at index 0, hence the minus one. The unreadable JokeProb
  // becomes 100, while the good JokeAction beside it is still read as 2.
  EXPECT_EQ(junkAdjust->Settings().Prob[Mc_Joke - 1], 100);
  EXPECT_EQ(junkAdjust->Settings().Action[Mc_Joke - 1], 2);
}

// Non-default values of every key go into the file and come back the same,
// byte for byte; a combination's names skip nothing and keep their order.
TEST(QueueActionsSettings, EveryKeyRoundTrips) {
  TActionList list;
  auto del = NamedAction<TDeleteAction>("Del");
  del->SetDeleteRemote(false);
  // The opposite of the default for a delete action; the adjustment below gets the opposite of its
  // own default, false.
  del->SetAllowRepeatedApplications(true);
  list.Add(del);
  list.Add(BlackWhite("BW", kTriteUnknown, true, false));
  list.Add(Train("Train", 3));
  // The lowest int, written as a subtraction because 2147483648 does not fit an int and cannot
  // simply be negated. It checks that the sign and all digits survive the file.
  auto adjust = Adjust("Adjust", {{Mc_Bulk, 4, 10}, {Mc_CommercialSpam, 2, -2147483647 - 1}});
  adjust->SetAllowRepeatedApplications(false);
  list.Add(adjust);
  // "Del" stands here twice: a combination may repeat a name, and the file gives each entry its
  // own key, from Action1 to Action4.
  list.Add(Combination("Combo", {"Del", "BW", "Del", "Train"}));
  const std::string saved = test::SaveListText(list);
  EXPECT_NE(saved.find("[Action-BW]\r\nClassName=TBlackWhiteAction\r\n"
                       "AllowRepeatedApplications=0\r\nValue=u\r\nOverrideYes=1\r\n"
                       "AddExplanation=0\r\n"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("[Action-Combo]\r\nClassName=TCombinationAction\r\n"
                       "AllowRepeatedApplications=0\r\nAction1=Del\r\nAction2=BW\r\n"
                       "Action3=Del\r\nAction4=Train\r\n"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("BulkProb=10\r\n"), std::string::npos);
  EXPECT_NE(saved.find("CommercialSpamProb=-2147483648\r\n"), std::string::npos);
  EXPECT_NE(saved.find("BulkAction=4\r\n"), std::string::npos);
  TActionList loaded;
  test::LoadListText(loaded, saved);
  EXPECT_EQ(test::SaveListText(loaded), saved);
  auto loadedCombo = std::dynamic_pointer_cast<TCombinationAction>(loaded.Items(4));
  ASSERT_NE(loadedCombo, nullptr);
  EXPECT_EQ(loadedCombo->ActionNames(), (Lines{"Del", "BW", "Del", "Train"}));
}

// Renaming an action reaches every entry of every combination that names
// it (exactly, case and all); other entries stay.
TEST(QueueActionsSettings, RenamesReachEveryEntry) {
  TActionList list;
  // "A" occurs twice, so stopping at the first match would show, and the lower-case "a" shows that
  // the comparison is exact, unlike the lookup by name.
  auto first = Combination("First", {"A", "B", "A", "a"});
  auto second = Combination("Second", {"C", "A"});
  list.Add(first);
  list.Add(second);
  // The new name comes first and the old one second: every "A" becomes "D".
  list.RenameActionReferences("D", "A");
  EXPECT_EQ(first->ActionNames(), (Lines{"D", "B", "D", "a"}));
  EXPECT_EQ(second->ActionNames(), (Lines{"C", "D"}));
}

// ---------------------------------------------------------------------------
// Perform, over messages Python's email wrote.

// The fixtures: name, then the message bytes in hexadecimal, one per line.
const char* const kQueueFixtureScript = R"PY(
import sys
from email import policy
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.application import MIMEApplication
from email.mime.message import MIMEMessage
from email.header import Header

def base(msg, subject=True):
    msg['From'] = 'Sender <sender@example.com>'
    msg['To'] = 'user@example.com'
    if subject is True:
        msg['Subject'] = 'Plain walk'
    elif subject is not None:
        msg['Subject'] = subject
    msg['Message-ID'] = '<%d@example.com>' % len(out)
    msg['Date'] = 'Fri, 15 Mar 2024 10:00:00 +0000'
    return msg

out = []
m = base(MIMEText('Hello,\nplain text.\n', 'plain', 'utf-8'))
out.append(('plain', m))
out.append(('html', base(MIMEText('<p>Hello <b>there</b></p>\n', 'html', 'utf-8'))))
alt = base(MIMEMultipart('alternative'))
alt.attach(MIMEText('Plain side\n', 'plain'))
alt.attach(MIMEText('<p>HTML side</p>\n', 'html'))
out.append(('alternative', alt))
mixed = base(MIMEMultipart('mixed'))
inner = MIMEMultipart('alternative')
inner.attach(MIMEText('Body text\n', 'plain'))
inner.attach(MIMEText('<p>Body</p>\n', 'html'))
mixed.attach(inner)
top = MIMEApplication(b'%PDF-1.4 top', 'pdf')
top.add_header('Content-Disposition', 'attachment', filename='top.pdf')
mixed.attach(top)
nested = MIMEMultipart('mixed')
nested.attach(MIMEText('Nested note\n', 'plain'))
deep = MIMEApplication(b'PK\x03\x04zip', 'zip')
deep.add_header('Content-Disposition', 'attachment', filename='deep.zip')
nested.attach(deep)
mixed.attach(nested)
fwd = MIMEText('Forwarded body\n', 'plain')
fwd['Subject'] = 'Inner'
mixed.attach(MIMEMessage(fwd))
out.append(('mixed', mixed))
out.append(('utf8-b', base(MIMEText('Grüße\n', 'plain', 'utf-8'),
                            Header('Grüße aus Köln — 東京', 'utf-8').encode())))
out.append(('latin1-q', base(MIMEText('Caf\xe9\n', 'plain', 'latin-1'),
                              '=?iso-8859-1?q?Caf=E9_cr=E8me?=')))
out.append(('no-subject', base(MIMEText('No subject here\n', 'plain'), None)))
missing = base(MIMEText('No sender line\n', 'plain'), 'Missing From')
del missing['From']
out.append(('missing-header', missing))
for name, msg in out:
    print(name + ' ' + msg.as_bytes(policy=policy.SMTP).hex())
)PY";

// Python's reading of message files (their property lines taken off), one
// line each: the decoded subject, the sender, and every part's type, file
// name and decoded text, as one text to compare.
const char* const kQueueReadScript = R"PY(
import sys, json
from email import policy
from email.parser import BytesParser
for line in sys.stdin.read().split():
    data = bytes.fromhex(line)
    if data.startswith(b'X-SMTP: '):
        data = data.split(b'\r\n', 1)[1]
    msg = BytesParser(policy=policy.default).parsebytes(data)
    parts = []
    for part in msg.walk():
        item = [part.get_content_type(), part.get_filename()]
        if part.get_content_maintype() == 'text':
            item.append(part.get_content())
        elif not part.is_multipart() and part.get_content_type() != 'message/rfc822':
            item.append(part.get_payload(decode=True).hex())
        parts.append(item)
    print(json.dumps({'subject': msg['Subject'], 'from': msg['From'],
                      'defects': len(msg.defects), 'parts': parts},
                     ensure_ascii=True, sort_keys=True))
)PY";

// Runs the fixture script and returns name and message bytes in the order it printed them. The
// caller has to check the number, since a failed script is recorded here but still gives a list,
// perhaps an empty one.
std::vector<std::pair<std::string, std::string>> QueueFixtures() {
  const test::CommandResult result = test::RunPython(kQueueFixtureScript);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  std::vector<std::pair<std::string, std::string>> fixtures;
  for (const std::string& line : test::OutputLines(result.Output)) {
    // The name ends at the first blank and the rest is the message in hexadecimal. Lines without a
    // blank are passed over.
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    fixtures.emplace_back(line.substr(0, blank), test::BytesFromHex(line.substr(blank + 1)));
  }
  return fixtures;
}

// One line of hexadecimal goes in for each file and one line of JSON comes back, in the same
// order, so callers can compare by index. An empty file would give no line and shift the ones
// after it, which is why callers check the sizes as well.
Lines PythonReadings(const Lines& files) {
  std::string input;
  for (const std::string& bytes : files) input += test::HexOf(bytes) + "\n";
  const test::CommandResult result = test::RunPython(kQueueReadScript, input);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  return test::OutputLines(result.Output);
}

class QueueActionsPerform : public test::ProcessingTest {
 protected:
  TEmailMsgRef QueuedBytes(const std::string& bytes, const std::string& uidl) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText(bytes);
    // The UIDL is set before saving, so the message already has it when it is first written.
    msg->SetInfoValue(TEmailInfoKey::UIDL, uidl);
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }
  // The queue whose folder holds the message's file.
  std::string QueueOf(TEmailMsg& msg) {
    const std::string path = msg.GetFileName();
    const std::pair<const char*, TEmailMsgList*> queues[] = {
        {"unprocessed", Repository().UnProcessedIncoming()},
        {"trash", Repository().Trash()},
        {"pendhold", Repository().Pendhold()}};
    // The message's list and the folder of its file have to agree; if only one of them changed,
    // the result is "elsewhere" and the path. The slash after the folder keeps a folder whose name
    // merely begins with the same letters from matching.
    for (const auto& [name, queue] : queues)
      if (msg.GetList() == queue && path.rfind(queue->Folder() + "/", 0) == 0) return name;
    return "elsewhere: " + path;
  }
  static std::vector<Lines> NotesOf(TEmailMsg& msg) {
    // Held while the notes are copied; the comparison then works on the copies.
    TCriticalSectionGuard guard(msg.MessageLock());
    std::vector<Lines> notes;
    for (int i = 0; i < msg.AdditionalInfo().Count(); ++i)
      notes.push_back(msg.AdditionalInfo().Items(i).ToVector());
    return notes;
  }
};

// One table of rows over the fixtures: each row performs one action on a
// fresh message (the fixtures taken in turn) and checks the consumed flag,
// the queue, the explanation byte for byte, the notes, the verdict and the
// delete-on-server flag, and that Python's email reads the stored message
// as it read the fixture.
TEST_F(QueueActionsPerform, TableOfCasesOverPythonWrittenMessages) {
  const auto fixtures = QueueFixtures();
  // Stops the test on a wrong number, also because the rows below take the remainder by this size,
  // which must not be zero.
  ASSERT_EQ(fixtures.size(), 8u);
  // The members of the combination in the last row, which finds them by these names in the action
  // list.
  Actions().Add(BlackWhite("Whitelist", kTriteYes, false, true));
  Actions().Add(NamedAction<TDeleteAction>("Delete"));
  Actions().Add(Train("Train", 8));
  struct Row {
    std::string Label;
    TActionRef Action;
    TTrite WantedBefore;  // kTriteUnknown: as it came
    // What Perform returns: true ends the rule pass. Only the rows that delete expect it, the
    // combination among them because its second member deletes.
    bool Consumed;
    std::string Queue;
    Lines Explanation;
    std::vector<Lines> Notes;
    TTrite WantedAfter;
    int DeleteCode;  // -1: not deleted
  };
  // Brackets and a line break together: the note has the brackets escaped and the break turned
  // into "<br>" inside a single line, where the hold's note has a line for each.
  const std::string comments = "Known <friend>\r\nsecond line";
  // A message already whitelisted is neither blacklisted nor cleared unless the action overrides,
  // and a refused change adds no note even when notes are on. The combination wraps the
  // explanation of each member it performed; it stops at the delete, so "Train" appears nowhere.
  const Row rows[] = {
      {"delete on the server too",
       NamedAction<TDeleteAction>("Del"),
       kTriteUnknown,
       true,
       "trash",
       {},
       {},
       kTriteUnknown,
       1},
      {"delete here only",
       [] {
         auto a = NamedAction<TDeleteAction>("Del");
         a->SetDeleteRemote(false);
         return a;
       }(),
       kTriteUnknown,
       true,
       "trash",
       {},
       {},
       kTriteUnknown,
       0},
      {"whitelist with a note",
       BlackWhite("W", kTriteYes, false, true),
       kTriteUnknown,
       false,
       "unprocessed",
       {"<br>The message was whitelisted."},
       {{"<br>This message was whitelisted due to the rule \"Friends &amp; family\":",
         "<br>Known &lt;friend&gt;<br>second line"}},
       kTriteYes,
       -1},
      {"blacklist without a note",
       BlackWhite("B", kTriteNo, false, false),
       kTriteUnknown,
       false,
       "unprocessed",
       {"<br>The message was blacklisted."},
       {},
       kTriteNo,
       -1},
      {"blacklist refused",
       BlackWhite("B", kTriteNo, false, true),
       kTriteYes,
       false,
       "unprocessed",
       {"<br>The message was not blacklisted because it has previously been whitelisted."},
       {},
       kTriteYes,
       -1},
      {"blacklist overriding",
       BlackWhite("B", kTriteNo, true, true),
       kTriteYes,
       false,
       "unprocessed",
       {"<br>The message was blacklisted."},
       {{"<br>This message was blacklisted due to the rule \"Friends &amp; family\":",
         "<br>Known &lt;friend&gt;<br>second line"}},
       kTriteNo,
       -1},
      {"clear refused",
       BlackWhite("C", kTriteUnknown, false, true),
       kTriteYes,
       false,
       "unprocessed",
       {"<br>The message's black/white list value was not cleared because it has previously "
        "been whitelisted."},
       {},
       kTriteYes,
       -1},
      {"clear",
       BlackWhite("C", kTriteUnknown, true, true),
       kTriteNo,
       false,
       "unprocessed",
       {"<br>The message's black/white list value was cleared."},
       {{"<br>This message's black/white list value was cleared due to the rule \"Friends &amp; "
         "family\":",
         "<br>Known &lt;friend&gt;<br>second line"}},
       kTriteUnknown,
       -1},
      {"train", Train("T", 9), kTriteUnknown, false, "unprocessed", {}, {}, kTriteUnknown, -1},
      {"adjust",
       Adjust("A", {{Mc_CommercialSpam, 2, 90}}),
       kTriteUnknown,
       false,
       "unprocessed",
       {"<br>Commercial Spam probability set to 90%"},
       {},
       kTriteUnknown,
       -1},
      {"combination stops at the delete",
       Combination("K", {"Whitelist", "Delete", "Train"}),
       kTriteUnknown,
       true,
       "trash",
       {"<br>Performed the action \"Whitelist\" <blockquote><br>The message was "
        "whitelisted.<blockquote>",
        "<br>Performed the action \"Delete\" <blockquote><blockquote>"},
       {{"<br>This message was whitelisted due to the rule \"Friends &amp; family\":",
         "<br>Known &lt;friend&gt;<br>second line"}},
       kTriteYes,
       1},
  };
  // Filled together, one entry for each row, so that the same index means the same message in all
  // three after the loop.
  Lines stored, written, labels;
  int n = 0;
  for (const Row& row : rows) {
    // Eleven rows over eight fixtures: the ninth row, at index 8, starts again with the first
    // fixture. The index is taken before n is counted up for the UIDL.
    const auto& [fixtureName, bytes] = fixtures[static_cast<std::size_t>(n) % fixtures.size()];
    SCOPED_TRACE(row.Label + " on " + fixtureName);
    const std::string uidl = "UIDL-Q" + std::to_string(++n);
    TEmailMsgRef msg = QueuedBytes(bytes, uidl);
    // Set before the evaluation, so the action meets a message that already has a verdict.
    if (row.WantedBefore != kTriteUnknown) {
      ASSERT_TRUE(msg->SetUserWanted(row.WantedBefore, true));
    }
    // A new test for each row, so what it has learned comes from this row alone.
    TLearningTest test("Learner");
    ASSERT_TRUE(test.Evaluate(*msg, nullptr));

    EXPECT_EQ(row.Action->Perform(*msg, test, comments, "Friends & family"), row.Consumed);

    EXPECT_EQ(QueueOf(*msg), row.Queue);
    // A refused or successful change is told apart here as well as by the verdict, since the
    // action explains both.
    EXPECT_EQ(row.Action->Explanation().ToVector(), row.Explanation);
    EXPECT_EQ(NotesOf(*msg), row.Notes);
    EXPECT_EQ(msg->GetUserWanted(), row.WantedAfter);
    // 1 means that the message is to go from the server too and 0 that it goes here only. In the
    // combination the code comes from its delete member.
    if (row.DeleteCode >= 0) {
      EXPECT_EQ(msg->DeleteCode(), row.DeleteCode);
      EXPECT_EQ(msg->DeleteReason(), "Rules");
    }
    // Decided by the class of the row's own action. The combination also names a train action but
    // ends before it, so it is rightly expected to have taught the test nothing.
    const bool trains = std::dynamic_pointer_cast<TTrainAction>(row.Action) != nullptr;
    EXPECT_EQ(test.Learned, trains ? Lines{"9:Pa=y"} : Lines{});
    EXPECT_EQ(test.Trainings, trains ? 1 : 0);
    // Saved again so that the file contains what the action changed in memory before its bytes are
    // read.
    ASSERT_TRUE(msg->SaveToFile());
    stored.push_back(test::ReadFileBytes(msg->GetFileName()));
    written.push_back(bytes);
    labels.push_back(row.Label + " on " + fixtureName);
  }
  // Python's email reads each stored message as it read what it wrote.
  const Lines after = PythonReadings(stored);
  const Lines before = PythonReadings(written);
  ASSERT_EQ(after.size(), labels.size());
  ASSERT_EQ(before.size(), labels.size());
  // The reading covers the subject, the sender, the number of defects and the parts, so it shows
  // that writing the notes and verdicts left the content as it was.
  for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(after[i], before[i]) << labels[i];
  // The two delete rows and the combination.
  EXPECT_EQ(test::EmlFiles(Repository().Trash()->Folder()).size(), 3u);
}

// The category probability the adjustment adds, per code: left out (0 and
// weight 0), the test's own figure limited to 0..100 (1), fixed (2, the
// largest weight), added (3) and subtracted (4) with weight -1; the
// explanation in the order spam, personal, chain letter ... virus.
// Holding a message stores it written from its parts. Two shapes that used
// to change on the way: a nested boundary that begins with its parent's, and
// a multipart message without a boundary whose delimiter holds a double
// quote (the header gets it, escaped). Python reads the held file as it
// read the message.
TEST_F(QueueActionsPerform, HeldMessagesKeepTheirParts) {
  // In the first text the inner boundary "=_oAA" begins with the outer "=_o", so a delimiter has
  // to be compared as a whole line; matching its beginning alone would end the outer part too
  // early.
  const std::string texts[] = {
      "Subject: nested\r\nContent-Type: multipart/mixed; boundary=\"=_o\"\r\n\r\n--=_o\r\n"
      "Content-Type: multipart/alternative; boundary=\"=_oAA\"\r\n\r\n--=_oAA\r\n"
      "Content-Type: text/plain\r\n\r\nplain\r\n--=_oAA\r\nContent-Type: text/html\r\n\r\n"
      "<p>html</p>\r\n--=_oAA--\r\n--=_o\r\nContent-Type: text/plain\r\n\r\nlast\r\n--=_o--\r\n",
      "Subject: guessed\r\nContent-Type: multipart/mixed\r\n\r\n--a\"b\r\nContent-Type: text/plain\r\n"
      "\r\none\r\n--a\"b\r\nContent-Type: multipart/alternative\r\n\r\ntwo\r\n--a\"b--\r\n",
  };
  // One action object holds both messages, so nothing left from the first may affect the second.
  auto hold = std::make_shared<TSendToPendholdAction>();
  hold->SetName("Hold");
  Lines stored, written;
  int n = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TEmailMsgRef msg = QueuedBytes(text, "UIDL-H" + std::to_string(++n));
    TLearningTest test("Learner");
    ASSERT_TRUE(test.Evaluate(*msg, nullptr));
    EXPECT_TRUE(hold->Perform(*msg, test, "held", "Hold rule"));
    EXPECT_EQ(QueueOf(*msg), "pendhold");
    ASSERT_TRUE(msg->SaveToFile());
    stored.push_back(test::ReadFileBytes(msg->GetFileName()));
    // The guessed delimiter is in the header now, so Python reads the parts
    // it could not read before: compare with the text that names it.
    std::string named = text;
    // The line end is part of the pattern, so only a multipart header that stops without a
    // boundary matches. The first text names its boundary and stays as it is.
    const std::string bare = "multipart/mixed\r\n";
    if (named.find(bare) != std::string::npos)
      named.replace(named.find(bare), bare.size(), "multipart/mixed; boundary=\"a\\\"b\"\r\n");
    written.push_back(named);
  }
  const Lines after = PythonReadings(stored);
  const Lines before = PythonReadings(written);
  ASSERT_EQ(after.size(), std::size(texts));
  EXPECT_EQ(after, before);
}

// Performs one adjustment that uses every code and checks the single probability entry it adds to
// the message, category by category, and then the explanation.
TEST_F(QueueActionsPerform, AdjustedProbabilityPerCode) {
  TEmailMsgRef msg = QueuedBytes(test::MailText("Adjust", "adjust@example.com"), "UIDL-A");
  TLearningTest test("Learner");
  ASSERT_TRUE(test.Evaluate(*msg, nullptr));
  // The categories are given out of order on purpose, since the explanation has an order of its
  // own. Code 8 is not one of the known codes: Urban Legend still takes the test's figure, 30 with
  // weight 3, but gets no line in the explanation.
  auto action = Adjust("A", {{Mc_Bulk, 4, 10},
                             {Mc_Personal, 1, 0},
                             {Mc_ChainLetter, 3, 25},
                             {Mc_Hoax, 2, 60},
                             {Mc_Joke, 1, 0},
                             {Mc_Virus, 4, -2147483647 - 1},
                             {Mc_UrbanLegend, 8, 0}});
  EXPECT_FALSE(action->Perform(*msg, test, "", "Rule"));
  TCategoryProbability added;
  {
    TCriticalSectionGuard guard(msg->MessageLock());
    // Must hold before the first item is read: one performed adjustment adds exactly one entry.
    // The entry is copied out under the lock and checked after it is released.
    ASSERT_EQ(msg->Probabilities().Count(), 1);
    added = msg->Probabilities().Items(0);
  }
  // The entry bears the name of the test that judged the message, not that of the action.
  EXPECT_EQ(added.Name, "Learner");
  struct Expected {
    std::uint8_t Category;
    int Percentage, Weight;
  };
  // Personal comes from the test as 140 and is limited to 100, keeping its weight 9. Bulk has 10
  // subtracted, so it is stored as -10. Virus subtracts the lowest int, whose negative does not
  // fit an int, so the highest one is stored. Commercial Spam is not named and stays at 0 with
  // weight 0.
  const Expected expected[] = {
      {Mc_CommercialSpam, 0, 0}, {Mc_Personal, 100, 9},   {Mc_ChainLetter, 25, -1},
      {Mc_Petition, 0, 0},       {Mc_UrbanLegend, 30, 3}, {Mc_Bulk, -10, -1},
      {Mc_Hoax, 60, 2147483647}, {Mc_Joke, 60, 6},        {Mc_Virus, 2147483647, -1},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(static_cast<int>(e.Category));
    EXPECT_EQ(added.Percentage(e.Category), e.Percentage);
    EXPECT_EQ(added.Weight(e.Category), e.Weight);
  }
  EXPECT_EQ(
      action->Explanation().ToVector(),
      (Lines{"<br>100% Personal probability will be factored in with a weight of 9 based on "
             "previous categorizations.",
             "<br>25%  will be added to probability Chain Letter",
             "<br>-10%  will be subtracted to probability Bulk", "<br>Hoax probability set to 60%",
             "<br>60% Joke probability will be factored in with a weight of 6 based on "
             "previous categorizations.",
             "<br>2147483647%  will be subtracted to probability Virus"}));
  EXPECT_EQ(action->Explanation().GetLevel(0), 11);
}

// The combination that reaches itself is refused by the rule engine, and
// performed anyway (a loop made after the check) it ends: an action already
// running in its chain is skipped with a log line, and nesting stops at
// sixteen combinations.
TEST_F(QueueActionsPerform, CombinationsNeverRecurse) {
  // Adds no note, so the verdict is the visible sign that it was performed. The test clears that
  // verdict between its steps for this reason.
  auto whitelist = BlackWhite("Whitelist", kTriteYes, false, false);
  Actions().Add(whitelist);
  Actions().Add(Combination("Loop A", {"Whitelist", "Loop B"}));
  Actions().Add(Combination("Loop B", {"Loop A", "Whitelist"}));
  AddTest("Always", true);
  AddRule("Looping", "Always", "Loop A");
  TEmailMsgRef msg = QueuedBytes(test::MailText("Loop", "loop@example.com"), "UIDL-L");
  // Lives to the end of the test, so the log lines of all the later steps are found in it.
  test::LogRecorder log;
  EXPECT_FALSE(Rules().ApplyRules(*msg, Rt_ReceiveAfterProcessing, nullptr));
  bool refused = false;
  {
    TCriticalSectionGuard guard(msg->MessageLock());
    for (const std::string& line : msg->RuleInfo().ToVector())
      refused |= line ==
                 "<tr><td>Invalid Rule</td><td colspan=\"2\">the action &quot;Loop A&quot; is "
                 "invalid because requested action &quot;Loop B&quot; leads back to this "
                 "action</td></tr>";
  }
  EXPECT_TRUE(refused);
  // Whitelist is the first member of Loop A, so an unchanged verdict shows that no part of the
  // refused combination was performed.
  EXPECT_EQ(msg->GetUserWanted(), kTriteUnknown);

  TLearningTest test("Learner");
  ASSERT_TRUE(test.Evaluate(*msg, nullptr));
  auto loopA = Actions().FindByName("Loop A");
  // Performed directly, past the check of the rule engine. Loop A performs Whitelist and then Loop
  // B; Loop B finds Loop A still running, skips it and goes on with its own Whitelist.
  EXPECT_FALSE(loopA->Perform(*msg, test, "", "Rule"));
  EXPECT_EQ(msg->GetUserWanted(), kTriteYes);
  bool skipped = false;
  for (const auto& record : test::LogRecorder::Records())
    skipped |= record.Text ==
               "The combination \"Loop B\" skipped the action \"Loop A\": it leads back to a "
               "combination that is running";
  EXPECT_TRUE(skipped);

  // A chain of distinct combinations deeper than sixteen: the seventeenth
  // is not performed, and nothing below it.
  for (int i = 0; i < 20; ++i)
    Actions().Add(Combination("Deep " + std::to_string(i),
                              {i == 19 ? "Whitelist" : "Deep " + std::to_string(i + 1)}));
  // Twenty combinations in a row are valid because none leads back to itself. The depth is limited
  // when they are performed, not when they are validated.
  EXPECT_EQ(Actions().FindByName("Deep 0")->Validate(), "");
  ASSERT_TRUE(msg->SetUserWanted(kTriteUnknown, true));
  // Deep 0 to Deep 15 are the sixteen that may run. Deep 16 would be the seventeenth, so
  // Whitelist, which only Deep 19 names, is never reached and the verdict stays unknown.
  EXPECT_FALSE(Actions().FindByName("Deep 0")->Perform(*msg, test, "", "Rule"));
  EXPECT_EQ(msg->GetUserWanted(), kTriteUnknown);
  bool stopped = false;
  for (const auto& record : test::LogRecorder::Records())
    stopped |= record.Text ==
               "The combination \"Deep 16\" was not performed: combinations are nested more "
               "than 16 deep";
  EXPECT_TRUE(stopped);
  // Sixteen deep is performed.
  EXPECT_FALSE(Actions().FindByName("Deep 4")->Perform(*msg, test, "", "Rule"));
  // From Deep 4 to Deep 19 there are exactly sixteen combinations, so this chain reaches Whitelist
  // at its end.
  EXPECT_EQ(msg->GetUserWanted(), kTriteYes);

  // A name the list no longer holds is skipped at perform time.
  Actions().Add(Combination("Outer", {"Inner"}));
  // "Removed" was never added to the list. Whitelist after it still has to run, so a missing
  // member does not end the combination.
  Actions().Add(Combination("Inner", {"Removed", "Whitelist"}));
  ASSERT_TRUE(msg->SetUserWanted(kTriteUnknown, true));
  EXPECT_FALSE(Actions().FindByName("Outer")->Perform(*msg, test, "", "Rule"));
  EXPECT_EQ(msg->GetUserWanted(), kTriteYes);
  EXPECT_EQ(QueueOf(*msg), "unprocessed");
}

// The "AutoCat" file name decides the category only in developer mode: the
// file name is made from the subject, which the sender writes.
TEST_F(QueueActionsPerform, AutoCatFileNamesDecideOnlyInDeveloperMode) {
  // Joke is the action's own category and thus the answer whenever the file name decides nothing.
  auto action = Train("T", Mc_Joke);
  struct Row {
    std::string FileName;
    bool Developer;
    int Category;
  };
  // In developer mode the letter after "AutoCat" decides, with or without a blank before it: p
  // gives Personal and s Commercial Spam. Another letter, no letter at all, an empty name or the
  // word in the folder's name leaves the action's own category.
  const Row rows[] = {
      {"/q/AutoCatp.eml", false, Mc_Joke},    {"/q/AutoCats.eml", false, Mc_Joke},
      {"/q/AutoCatp.eml", true, Mc_Personal}, {"/q/x AutoCat s.eml", true, Mc_CommercialSpam},
      {"/q/AutoCatx.eml", true, Mc_Joke},     {"/AutoCatp/mail.eml", true, Mc_Joke},
      {"/q/AutoCat", true, Mc_Joke},          {"", true, Mc_Joke},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.FileName + (row.Developer ? " developer" : ""));
    // Made anew for every row, so that each row is judged under its own setting.
    test::ScopedEnv developer("IsVostek", row.Developer ? "Yes" : "No");
    EXPECT_EQ(action->CategoryFor(row.FileName), row.Category);
  }
  // A file named after a sender's subject.
  TEmailMsgRef msg = QueuedBytes(test::MailText("Cheap AutoCatp", "auto@example.com"), "UIDL-C");
  // The name is set by hand, so the test does not depend on how a file name is made from the
  // subject.
  msg->SetFileName(Repository().UnProcessedIncoming()->Folder() + "/Cheap AutoCatp.eml");
  // Answers false, so the code handed to the training ends in "n" where the tests above have "y".
  TLearningTest test("Learner", false);
  ASSERT_FALSE(test.Evaluate(*msg, nullptr));
  {
    test::ScopedEnv developer("IsVostek", "No");
    EXPECT_FALSE(action->Perform(*msg, test, "", "Rule"));
  }
  {
    test::ScopedEnv developer("IsVostek", "Yes");
    EXPECT_FALSE(action->Perform(*msg, test, "", "Rule"));
  }
  // Two performances of the same action on the same file: category 6, its own Joke, outside
  // developer mode, and 9, Personal, from the file name within it.
  EXPECT_EQ(test.Learned, (Lines{"6:Pa=n", "9:Pa=n"}));
}

// A train action without a category is invalid: the rule engine reports
// the rule and never performs it; with one, the rule's test learns.
TEST_F(QueueActionsPerform, TheRuleEngineSkipsATrainActionWithoutCategory) {
  auto learner = std::make_shared<TLearningTest>("Learner");
  Tests().AddTest(learner);
  // Category 0 is no category, which makes the action invalid while its name is still found.
  auto train = Train("Learn", 0);
  Actions().Add(train);
  AddRule("Learning", "Learner", "Learn");
  TEmailMsgRef msg = QueuedBytes(test::MailText("Learn", "learn@example.com"), "UIDL-T");
  EXPECT_FALSE(Rules().ApplyRules(*msg, Rt_ReceiveAfterProcessing, nullptr));
  EXPECT_TRUE(learner->Learned.empty());
  {
    TCriticalSectionGuard guard(msg->MessageLock());
    const Lines report = msg->RuleInfo().ToVector();
    // Only this line is searched for. The names in it are in quotes, which the report has in
    // escaped form.
    EXPECT_NE(std::find(report.begin(), report.end(),
                        "<tr><td>Invalid Rule</td><td colspan=\"2\">the action &quot;Learn&quot; "
                        "is invalid because You must choose a category.</td></tr>"),
              report.end());
  }
  // Changes the very object that the action list holds. The next pass has to validate it afresh,
  // so a remembered refusal would make the checks below fail.
  train->SetCategory(Mc_CommercialSpam);
  EXPECT_FALSE(Rules().ApplyRules(*msg, Rt_ReceiveAfterProcessing, nullptr));
  // Exactly one entry for the two passes: the valid one taught the test once and the refused one
  // not at all.
  EXPECT_EQ(learner->Learned, Lines{"8:Pa=y"});
  EXPECT_EQ(learner->Trainings, 1);
}

}  // namespace
}  // namespace halvorn
