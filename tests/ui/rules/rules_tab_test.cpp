// The Rules tab offscreen, driven by object names as a user drives it: the
// rule list's names, New, Delete, check marks, drops and keys; staging (a
// half-typed field never reaches the running rule or test); the test page's
// renames that rules and logical tests follow; class pages that write only
// what the user changed; the save that follows a publish.
#include "ui/rules/rules_tab.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>

#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classify/framework/logical_test.h"
#include "classify/simple/regular_expression_test.h"
#include "classify/test_factory.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "lists/phrases_list_form.h"
#include "lists/phrases_list_form_driver.h"
#include "message/accounts.h"
#include "message/dcc_checksums.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "processing/action_list.h"
#include "processing/building_test_stats.h"
#include "processing/default_rule_set.h"
#include "processing/processing_test_support.h"
#include "processing/rules_file.h"
#include "support/test_support.h"
#include "ui/list_drop.h"
#include "ui/rules/rules_action_page.h"
#include "ui/rules/rules_test_page.h"
#include "ui/rules/test_pages.h"
#include "ui/widgets/memo_view_form.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

using test::Lines;

// The stored value of a test's key.
std::string KeyOfTest(TTest& test, const std::string& key) {
  TQuorIniFile ini("", true);
  test.SaveToIni(ini);
  return ini.ReadString(test.SectionName(), key, "<none>");
}

// Base of the fixtures below. The tab is built late, by the first Tab() call, so a test fills the
// global rule, test and action lists first and the tab then opens on them. Dialogs and saves end
// in this object: the message hook notes the text in Asked and returns Answer, the save hook
// counts and keeps the bytes, and nothing here waits for a person or writes the rules file.
class RulesTabTest : public test::ProcessingTest {
 protected:
  // The Qt application has to exist before the first widget, and the tab comes later than this
  // constructor.
  RulesTabTest() {
    test::EnsureQtApplication();
    // The hook captures this object and reads Answer at the moment of the question, so a test may
    // switch from No to Yes between two clicks without setting the hook again.
    platform::SetMessageDlgAnswerHook([this](const std::string& text, int, platform::TMsgDlgButtons) {
      Asked.push_back(text);
      return Answer;
    });
  }
  // The hook holds a pointer to this fixture; left in place, a dialog in a later test would write
  // into a destroyed object. The members go after this body, so a question asked while the tab is
  // being destroyed no longer reaches the hook.
  ~RulesTabTest() override { platform::SetMessageDlgAnswerHook({}); }

  // The tab in a shown window, on its Rules page.
  TRulesTab& Tab() {
    // Built once and then kept. A test that has replaced the lists resets FTab, and the next call
    // builds a tab over the new ones. Since almost every helper goes through here, the first use
    // of any of them fixes the moment at which the tab is opened.
    if (!FTab) {
      TRulesTabHooks hooks;
      // Stands in for writing the file: the bytes are built from the running lists at the time of
      // the save, so SavedBytes shows what a file written then would hold. The returned text is
      // what SaveNow() hands back and what the failure message quotes.
      hooks.SaveRules = [this]() -> std::string {
        ++Saves;
        SavedBytes = TRulesFile::Build();
        return SaveError;
      };
      hooks.ShowProtectionTab = [this](bool visible) { ProtectionShown.push_back(visible); };
      FTab = std::make_unique<TRulesTab>(hooks);
      FTab->resize(900, 560);
      // A publish is saved after this delay. At 50 ms a test that waits for the save is quick, yet
      // an edit and its save remain two separate events, which is why tests ask SavePending(),
      // call Flush() or run events until Saves grows.
      FTab->FSaveDelayMs = 50;
      test::ShowActive(FTab.get());
      // Tells the tab it is being shown. The same call is used further down to make its pages take
      // up items that were put straight into the global lists after the tab was built.
      FTab->RulesTabSheetShow();
    }
    return *FTab;
  }
  // The names the user sees. Comparing them with RuleNames(), which reads the running list, shows
  // that widget and list hold the same rules in the same order.
  Lines Items() { return test::RowTexts(Tab().RulesCheckListBox); }
  static Lines RuleNames() {
    Lines names;
    for (const TRuleRef& rule : Rules().Snapshot()) names.push_back(rule->Name());
    return names;
  }
  // Rules must be in the global list before this is called for the first time, since that call may
  // build the tab. Events are run so that what the selection sets off is finished when the caller
  // looks at the fields.
  void SelectRow(int row) {
    Tab().RulesCheckListBox->setCurrentRow(row);
    QApplication::processEvents();
  }
  // Types the name into the field and leaves it with Tab.
  void Rename(const std::string& typed) {
    // Typing alone is just staged; it is leaving the field that publishes the name. A test that
    // wants the half-typed state therefore calls TypeInto itself and not this helper.
    test::TypeInto(Tab().RuleNameEdit, typed);
    test::LeaveField();
    QApplication::processEvents();
  }
  // A drop at the row (past the last item: below it), as Qt delivers it.
  void DropAt(int row) { test::DropOnListRow(Tab().RulesCheckListBox, row); }
  // Pictures for a person to look at. The check fails if the file cannot be written; the image is
  // compared with nothing.
  void Shot(QWidget* widget, const std::string& name) {
    EXPECT_TRUE(widget->grab().save(
        QString::fromStdString(test::OutputFolder("rules_tab") + "/" + name + ".png")));
  }

  std::vector<std::string> Asked;
  // Read at each question, so it must be set before the click that asks.
  int Answer = platform::mrYes;
  int Saves = 0;
  std::string SavedBytes;
  // Set by a test to make the saves that follow fail with this text.
  std::string SaveError;
  // The values the tab passed on for the Protection tab, oldest first; back() is the latest, and
  // the vector must be checked for being empty before that.
  std::vector<bool> ProtectionShown;
  // Declared last and so destroyed first: the tab's hooks write to the fields above, which must
  // still exist while the tab goes away.
  std::unique_ptr<TRulesTab> FTab;
};

// A clash is found ignoring case, yet the suffix goes on the name as typed: with "Other" in the
// list, "other" becomes "other1" and not "Other1". After each row the running rule, the list row
// and the field must agree, because all three are updated separately from one entry.
TEST_F(RulesTabTest, NamesAreTrimmedCleanAndUniqueIgnoringCase) {
  struct Row {
    std::string Typed;
    std::string Expected;  // the rule's name after leaving the field
    std::string Message;   // what the user is told; empty for nothing
  };
  const Row rows[] = {
      {"Other", "Other1", ""},                 // a clash: the first free suffix
      {"other", "other1", ""},                 // a clash by case alone
      {"  Spaced  ", "Spaced", ""},            // blanks trimmed
      {"   ", "Mine", kEmptyNameMessage},      // empty: the old name stays
      {"Fresh", "Fresh", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Typed);
    RestartWithEmptyLists();
    AddRule("Mine", "", "");
    AddRule("Other", "", "");
    Asked.clear();
    // The tab of the previous row was opened on lists that have since been emptied. Dropping it
    // makes SelectRow build a new one over the two rules just added.
    FTab.reset();
    SelectRow(0);
    Rename(row.Typed);
    EXPECT_EQ(Rules().Items(0)->Name(), row.Expected);
    EXPECT_EQ(Items()[0], row.Expected);
    EXPECT_EQ(test::TextOf(Tab().RuleNameEdit), row.Expected);
    EXPECT_EQ(Asked, row.Message.empty() ? Lines{} : Lines{row.Message});
    EXPECT_FALSE(Rules().HasDuplicateNames());
  }
}

TEST(RulesTabNames, ControlCharactersBecomeBlanks) {
  // A pasted name may carry them; the rules file could not keep them.
  EXPECT_EQ(CleanObjectName(" Tab\tIn\r\nName\x7f "), "Tab In  Name");
  std::string error;
  // Three control characters turn into three blanks and trim to nothing. The name is refused as
  // empty although the predicate says that no name is in use, so emptiness is a case of its own
  // and not a kind of clash.
  EXPECT_EQ(UniqueObjectName("\t\r\n", [](const std::string&) { return false; }, error), "");
  EXPECT_EQ(error, kEmptyNameMessage);
}

// The search for a free suffix has an end. "Busy" and "Busy1" to "Busy100" are taken, so the typed
// "busy" finds no place; the rule stays "Mine" and the message quotes the name as it was typed.
TEST_F(RulesTabTest, AClashWithEveryFreeSuffixKeepsTheOldName) {
  AddRule("Mine", "", "");
  AddRule("Busy", "", "");
  for (int k = 1; k <= 100; ++k) AddRule("Busy" + std::to_string(k), "", "");
  SelectRow(0);
  Rename("busy");
  EXPECT_EQ(Rules().Items(0)->Name(), "Mine");
  EXPECT_EQ(Asked, Lines{NameInUseMessage("busy")});
}

// A new rule's number is set off by a blank ("New Rule 1"), while a clash on renaming appends the
// digit directly ("Other1"). The names are part of the saved section headings, as the search for
// "Rule-New Rule 1" shows, so changing either form changes the file.
TEST_F(RulesTabTest, NewRulesAreNumberedAndTheSaveFollows) {
  RestartWithEmptyLists();
  Tab();
  test::ClickOn(Tab().NewRuleButton);
  Tab().NewRuleButton->click();
  EXPECT_EQ(RuleNames(), (Lines{"New Rule", "New Rule 1"}));
  EXPECT_EQ(Items(), RuleNames());
  EXPECT_EQ(Tab().CurrentRule()->Name(), "New Rule 1");
  EXPECT_EQ(Tab().CurrentRule()->Owner(), "Global");
  EXPECT_TRUE(Tab().SavePending());
  // The save runs from a timer, so the event loop has to turn until the hook has been called.
  // Checking SavedBytes straight after the click could find them still empty.
  ASSERT_TRUE(test::RunEventsUntil([&] { return Saves > 0; }, 10000));
  EXPECT_NE(SavedBytes.find("Rule-New Rule 1"), std::string::npos);
  EXPECT_FALSE(Tab().SavePending());
}

// EnsureDefaultRule runs before AddRule, which puts the built-in rule on row 0 and "Mine" on row
// 1. For the built-in rule the editing pane gives way to page 1 of the notebook, with a text in
// Label168.
TEST_F(RulesTabTest, TheBuiltInRuleIsFixedAndItsMarkFollowsTheProtectionTab) {
  EnsureDefaultRule(false);
  AddRule("Mine", "", "");
  SelectRow(0);
  EXPECT_EQ(Tab().CurrentRule()->Name(), kDefaultRuleName);
  EXPECT_FALSE(Tab().DelRuleButton->isEnabled());
  EXPECT_FALSE(Tab().RulePane->isVisible());
  EXPECT_EQ(Tab().RuleNotebook->currentIndex(), 1);
  EXPECT_TRUE(Tab().Label168->isVisible());
  Shot(&Tab(), "rules-page-built-in-rule");
  test::ExpectControlsInsideAndApart(Tab());
  // The button is disabled, so the handler is called directly, as a menu entry or a key might
  // reach it. It has to refuse by itself: no question, and both rules still there.
  test::WithoutQuestion([&] { Tab().Delete2Click(); });
  EXPECT_EQ(Rules().Count(), 2);

  // The mark does two things at once: it switches the running rule and reports the new state
  // through ShowProtectionTab. Unticking must report false and ticking again true.
  Tab().RulesCheckListBox->item(0)->setCheckState(Qt::Unchecked);
  EXPECT_FALSE(Rules().FindByName(kDefaultRuleName)->Enabled());
  ASSERT_FALSE(ProtectionShown.empty());
  EXPECT_FALSE(ProtectionShown.back());
  Tab().RulesCheckListBox->item(0)->setCheckState(Qt::Checked);
  EXPECT_TRUE(ProtectionShown.back());
}

// While the developer switch BuildingTestStats is on, the built-in rule's
// page shows the incoming processing's two averages (whole numbers; 0 before
// anything was counted) instead of its text, refreshed whenever the rule is
// shown again; switched off, the text comes back.
TEST_F(RulesTabTest, TheBuiltInRulesPageShowsTheAveragesWhileBuildingTestStats) {
  EnsureDefaultRule(false);
  AddRule("Mine", "", "");
  const QString text = Tab().Label168->text();
  EXPECT_TRUE(text.startsWith(QStringLiteral("This Rule represents"))) << text.toStdString();
  // A process-wide switch that outlives this test. It is turned off again further down, which also
  // proves that the ordinary text returns.
  BuildingTestStats.store(true);
  // The text is worked out when the rule is shown, so the selection has to leave row 0 and come
  // back before a new value can be seen. The same pair of calls follows each change below.
  SelectRow(1);
  SelectRow(0);
  EXPECT_EQ(Tab().Label168->text().toStdString(), "Spam Average = 0\nPers Average = 0");
  AddVerdictPercentage(true, 90);
  AddVerdictPercentage(true, 71);
  AddVerdictPercentage(false, 60);
  SelectRow(1);
  SelectRow(0);
  // The averages are cut to whole numbers, not rounded up: 90 and 71 make 161, half of which is
  // 80.5, shown as 80. The single 60 is its own average, and the first argument decides which of
  // the two averages a value counts towards.
  EXPECT_EQ(Tab().Label168->text().toStdString(), "Spam Average = 80\nPers Average = 60");
  Shot(&Tab(), "rules-page-building-test-stats");
  test::ExpectControlsInsideAndApart(Tab());
  BuildingTestStats.store(false);
  SelectRow(1);
  SelectRow(0);
  EXPECT_EQ(Tab().Label168->text(), text);
}

TEST_F(RulesTabTest, ACheckMarkActsOnItsOwnRuleWhateverTheNames) {
  // Two rules whose names differ only by case (as an old file may hold).
  AddRule("Twin", "", "");
  // Added straight to the list, past the page's rule that names differ by more than case. A lookup
  // by name ignoring case would find "Twin" for either row, so unticking row 1 would switch off
  // the wrong rule; the row has to lead to its own rule.
  AddRule("twin", "", "");
  Tab();
  Tab().RulesCheckListBox->item(1)->setCheckState(Qt::Unchecked);
  EXPECT_TRUE(Rules().Items(0)->Enabled());
  EXPECT_FALSE(Rules().Items(1)->Enabled());
}

TEST_F(RulesTabTest, DeletingSelectsTheRuleBeforeAndTheLastEmptiesThePane) {
  AddRule("A", "", "");
  AddRule("B", "", "");
  SelectRow(1);
  // No comes first, so the same button is shown to leave the list alone before it is shown to
  // delete.
  Answer = platform::mrNo;
  Tab().DelRuleButton->click();
  EXPECT_EQ(RuleNames(), (Lines{"A", "B"}));
  Answer = platform::mrYes;
  Tab().DelRuleButton->click();
  EXPECT_EQ(Asked.back(), "Are you sure you want to delete this Rule?");
  EXPECT_EQ(RuleNames(), Lines{"A"});
  EXPECT_EQ(Tab().CurrentRule()->Name(), "A");
  // The Delete key and Backspace act as the button.
  test::SendKey(Tab().RulesCheckListBox, Qt::Key_Backspace);
  // Answer is still Yes from above, so the key deletes the last rule after the same question. From
  // here CurrentRule() is null and the notebook is hidden; code that follows the selection must
  // cope with both.
  EXPECT_EQ(Rules().Count(), 0);
  EXPECT_EQ(Tab().CurrentRule(), nullptr);
  EXPECT_FALSE(Tab().RuleNotebook->isVisible());
  EXPECT_FALSE(Tab().DelRuleButton->isEnabled());
  Shot(&Tab(), "rules-page-no-rule");
}

// The drop moves the current rule, and the row is counted in the list as it stands before the
// move. With A, B, C and A current, row 3 lies past the last item and gives B, C, A; then row 0
// brings A, still current though now last, back to the front.
TEST_F(RulesTabTest, ADropMovesTheRuleInOneStep) {
  for (const char* name : {"A", "B", "C"}) AddRule(name, "", "");
  SelectRow(0);
  DropAt(3);  // below the last item
  EXPECT_EQ(RuleNames(), (Lines{"B", "C", "A"}));
  EXPECT_EQ(Items(), RuleNames());
  EXPECT_EQ(Tab().CurrentRule()->Name(), "A");
  DropAt(0);
  EXPECT_EQ(RuleNames(), (Lines{"A", "B", "C"}));
  // Either answer is right: the delayed save may already have run while events were being
  // processed.
  EXPECT_TRUE(Tab().SavePending() || Saves > 0);
}

// The reference taken here stays valid throughout: a published field is written into the running
// rule itself, and so each check on it sees what mail processing would see. Name and comments wait
// for the field to be left; the combo boxes, the negate buttons and the check box publish on the
// click.
TEST_F(RulesTabTest, AHalfTypedFieldNeverReachesTheRunningRule) {
  AddTest("T1");
  AddTest("T2");
  AddAction<test::TTagAction>("Tag");
  const TRuleRef rule = AddRule("R", "T1", "Tag");
  rule->SetComments("old");
  SelectRow(0);
  Shot(&Tab(), "rules-page-user-rule");
  test::ExpectControlsInsideAndApart(Tab());
  // Typed, not yet left: the rule keeps what it had; the list shows the
  // typed name already.
  test::TypeInto(Tab().RuleNameEdit, "Renamed");
  EXPECT_EQ(rule->Name(), "R");
  EXPECT_EQ(Items()[0], "Renamed");
  // Escape drops the staged name. The list row had already followed the typing, so it has to be
  // put back along with the field.
  test::SendKey(Tab().RuleNameEdit, Qt::Key_Escape);
  EXPECT_EQ(test::TextOf(Tab().RuleNameEdit), "R");
  EXPECT_EQ(Items()[0], "R");

  test::TypeInto(Tab().RuleCommentsMemo, "new comment");
  EXPECT_EQ(rule->Comments(), "old");
  test::LeaveField();
  QApplication::processEvents();
  EXPECT_EQ(rule->Comments(), "new comment");

  // Clicks publish at once, and only their own field.
  rule->SetSkipIfWhitelisted(false);
  test::Choose(Tab().RuleTestComboBox, "T2");
  EXPECT_EQ(rule->TestName(), "T2");
  Tab().RuleNegateTestButtons->button(1)->click();
  EXPECT_EQ(rule->PerformOn(), po_TestNotTrue);
  Tab().RuleSkipWhitelistCheckBox->click();
  EXPECT_TRUE(rule->SkipIfWhitelisted());
  // Three clicks later the comment and the action are as they were. A publish that wrote the whole
  // page back, and not its own field, could overwrite values changed elsewhere in the meantime.
  EXPECT_EQ(rule->Comments(), "new comment");
  EXPECT_EQ(rule->ActionName(), "Tag");
}

TEST_F(RulesTabTest, TheViewersShowTheDescriptionAndTheErrors) {
  AddTest("T1");
  AddAction<test::TTagAction>("Tag");
  AddRule("Good", "T1", "Tag");
  AddRule("Broken", "", "Tag");
  SelectRow(0);
  std::string title, text;
  // Set before the click: the handler reads the viewer as it opens and closes it, so title and
  // text are filled by the time click() returns. It serves one opening, and is set again for the
  // second viewer.
  test::WhenOpen<TMemoViewForm>([&](TMemoViewForm* form) {
    title = platform::ToCodePage1252(form->windowTitle());
    text = form->Text();
    Shot(form, "rule-description");
    form->reject();
  });
  Tab().ViewRuleDiscriptionButton->click();
  EXPECT_EQ(title, "Description of Rule \"Good\"");
  EXPECT_EQ(text, Rules().Items(0)->Describe());

  test::WhenOpen<TMemoViewForm>([&](TMemoViewForm* form) {
    title = platform::ToCodePage1252(form->windowTitle());
    text = form->Text();
    Shot(form, "rule-errors");
    form->reject();
  });
  Tab().ViewRuleErrorsButton->click();
  EXPECT_EQ(title, "Rule Errors");
  EXPECT_EQ(text, Rules().GetErrors());
  EXPECT_NE(text.find("Rule \"Broken\" Reported error:"), std::string::npos);

  // Taken out of the running list behind the tab's back. The errors are asked for afresh on each
  // click, so with "Broken" gone a message appears where the viewer opened before.
  Rules().Remove(Rules().Items(1).get());
  Tab().ViewRuleErrorsButton->click();
  EXPECT_EQ(Asked.back(), "No errors reported.  All rules valid.");
}

// Both calls to SaveNow() return the error, but the user is told the first time alone. The check
// compares the whole of Asked, so a second message would fail it.
TEST_F(RulesTabTest, AFailedSaveIsShownOncePerRun) {
  SaveError = "disk full";
  Tab().NewRuleButton->click();
  EXPECT_EQ(Tab().SaveNow(), "disk full");
  Tab().NewRuleButton->click();
  EXPECT_EQ(Tab().SaveNow(), "disk full");
  EXPECT_EQ(Asked, Lines{"The rules could not be saved: disk full"});
}

// A seeded random run of the page's operations: after each step the bytes
// saved name the same rules in the same order, with the same fields, and
// no two names are equal ignoring case.
TEST_F(RulesTabTest, ARandomRunSavesWhatTheListHolds) {
  AddTest("T1");
  AddAction<test::TTagAction>("Tag");
  // The seed is fixed, and the standard fixes what mt19937 yields from it, so a failing step,
  // named by the trace, comes again on the next run. Adding or reordering random() calls changes
  // all steps after that point.
  std::mt19937 random(20261215);
  // Chosen to collide: pairs that differ by case, a name with blanks to trim, an empty one that
  // must be refused, and two that meet the names the New button gives out.
  const char* names[] = {"Alpha", "alpha", "  Beta ", "New Rule", "new rule 1", "", "Gamma"};
  Tab();
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    const int count = Tab().RulesCheckListBox->count();
    switch (random() % 5) {
      case 0:
        Tab().NewRuleButton->click();
        break;
      case 1:
        if (count > 0) {
          SelectRow(static_cast<int>(random() % count));
          Rename(names[random() % std::size(names)]);
        }
        break;
      case 2:
        // Asking for more than one rule keeps the list from becoming empty again once it has been
        // filled, so later steps still have something to work on. Emptying it is covered by the
        // deletion test.
        if (count > 1) {
          SelectRow(static_cast<int>(random() % count));
          Tab().DelRuleButton->click();
        }
        break;
      case 3:
        if (count > 0) {
          SelectRow(static_cast<int>(random() % count));
          // One more value than there are rows, so that the drop below the last item comes up too.
          DropAt(static_cast<int>(random() % (count + 1)));
        }
        break;
      default:
        if (count > 0) {
          QListWidgetItem* item = Tab().RulesCheckListBox->item(static_cast<int>(random() % count));
          item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
    }
    // Brings the pending save forward, so SavedBytes belongs to this step and not to an earlier
    // one.
    Tab().Flush();
    EXPECT_FALSE(Rules().HasDuplicateNames());
    EXPECT_EQ(Items(), RuleNames());
    TQuorIniFile saved("", true);
    saved.LoadFromStream(SavedBytes);
    const auto rules = Rules().Snapshot();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const TRuleFields fields = rules[i]->Fields();
      EXPECT_EQ(saved.ReadString("RuleList", "Rule" + std::to_string(i), ""), "Rule-" + fields.Name);
      // The default passed in is the opposite of what is expected; a missing key therefore fails
      // instead of passing by luck.
      EXPECT_EQ(saved.ReadBool("Rule-" + fields.Name, "Enabled", !fields.Enabled), fields.Enabled);
    }
    // The entry after the last must be missing. Otherwise a deleted rule could linger at the end
    // of the saved list while the loop above still passed.
    EXPECT_EQ(saved.ReadString("RuleList", "Rule" + std::to_string(rules.size()), ""), "");
  }
}

// ---- The Tests page

class RulesTestPageTest : public RulesTabTest {
 protected:
  // Turns the tab to the Tests page on every call, not just the first, so that visibility checks
  // and typed keys meet controls that are really shown. Control() does not do this; call Page() or
  // SelectTest() before it.
  TRulesTestPage& Page() {
    Tab().RulesPageControl->setCurrentWidget(Tab().TestTabSheet);
    QApplication::processEvents();
    return *Tab().TestPage;
  }
  // Goes through the list as a user does, by the shown name. A name that is not listed leaves the
  // old selection, which the assertion then catches; being an ASSERT in a helper, it ends the
  // helper but not the test that called it.
  void SelectTest(const std::string& name) {
    QListWidget* list = Page().TestListBox;
    for (int i = 0; i < list->count(); ++i)
      if (platform::ToCodePage1252(list->item(i)->text()) == name) list->setCurrentRow(i);
    QApplication::processEvents();
    ASSERT_EQ(Page().CurrentTest()->Name(), name);
  }
  template <class T>
  T* Control(const char* name) {
    // Looks by object name and by type, so a control that was renamed or swapped for another class
    // is reported here by its name.
    T* control = Tab().findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  // Puts the test into the running list without the page. Call it before the tab is built, or let
  // the tab be shown again afterwards, or the page will not list it.
  static std::shared_ptr<TTest> NewTestOf(const std::string& className, const std::string& name) {
    std::shared_ptr<TTest> test = CreateTestFromClassName(className);
    test->SetName(name);
    Tests().AddTest(test);
    return test;
  }
};

// The default class is the one exception and must have no entry. The loop proves that the other
// classes have one, and the final count, one less than the number of classes, rules out extra
// entries in the table, so a new class fails here until it gets its page.
TEST_F(RulesTestPageTest, EveryStoredClassHasAPage) {
  for (const std::string& name : TestClassNames()) {
    SCOPED_TRACE(name);
    if (name == kDefaultTestClassName) {
      EXPECT_EQ(FindTestClassEntry(name), nullptr);
      continue;
    }
    const TTestClassEntry* entry = FindTestClassEntry(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->Heading).rfind("Test Type is: ", 0), 0u);
    EXPECT_NE(Page().PageOf(name), nullptr);
  }
  EXPECT_EQ(TestClassTable().size(), TestClassNames().size() - 1);
}

// Rules and logical tests refer to a test by its name, so a rename has to be carried into both, or
// they would point at nothing. It is carried over when the field is left, in the same step in
// which the test takes its new name.
TEST_F(RulesTestPageTest, ARenameIsFollowedByRulesAndLogicalTests) {
  const auto used = NewTestOf("TTagValueTest", "Used");
  NewTestOf("TTagValueTest", "Taken");
  const auto logical = std::dynamic_pointer_cast<TLogicalTest>(NewTestOf("TLogicalTest", "Both"));
  logical->SetTerms({{kLogicalAnd, "Used"}});
  AddAction<test::TTagAction>("Tag");
  const TRuleRef rule = AddRule("R", "Used", "Tag");
  SelectTest("Used");
  test::TypeInto(Page().TestNameEdit, "Half");
  EXPECT_EQ(used->Name(), "Used");  // typed, not left
  test::LeaveField();
  QApplication::processEvents();
  EXPECT_EQ(used->Name(), "Half");
  EXPECT_EQ(rule->TestName(), "Half");
  EXPECT_EQ(logical->Terms()[0].TestName, "Half");

  // A clash takes the name at entry with a suffix.
  test::TypeInto(Page().TestNameEdit, "TAKEN");
  test::LeaveField();
  QApplication::processEvents();
  // The suffix goes on the name the field held when it was entered, not on what was typed: "TAKEN"
  // clashes with "Taken", and "Half" becomes "Half1". On the Rules page the typed name gets the
  // suffix.
  EXPECT_EQ(used->Name(), "Half1");
  EXPECT_EQ(rule->TestName(), "Half1");
  EXPECT_FALSE(Tests().HasDuplicateNames());
}

// "&Reset Test Stats" resets the current test after its question (No the
// default answer). The right button released on it with Ctrl alone asks
// about all tests and, on Yes, resets every test of the list, the ones not
// shown too; the right button alone, or with Ctrl and Shift, asks nothing.
TEST_F(RulesTestPageTest, CtrlAndTheRightButtonResetEveryTestsStatistics) {
  const auto shown = NewTestOf("TMsgSizeTest", "Shown");
  const auto other = NewTestOf("TTagValueTest", "Other");
  // Taken before anything is counted, because the text of a fresh test is what a reset must bring
  // back; the counted texts are taken below. Comparing with both tells "was reset" from "was left
  // alone" for either test.
  const std::string freshShown = shown->GetStatsText();
  const std::string freshOther = other->GetStatsText();
  auto count = [](const std::shared_ptr<TTest>& test) {
    test->SetStatsCounters({{Mc_Personal, 0, 700}});
    EXPECT_NE(test->GetStatsText(), "");
  };
  count(shown);
  count(other);
  const std::string countedShown = shown->GetStatsText();
  const std::string countedOther = other->GetStatsText();
  SelectTest("Shown");
  QPushButton* reset = Page().ResetTestStatsButton;
  // The events are built by hand so that the modifiers can be chosen. On the release the last
  // button argument is NoButton, since Qt lists there the buttons still held down, while the press
  // names the right button in both places.
  auto release = [&](Qt::KeyboardModifiers modifiers) {
    const QPoint at = reset->rect().center();
    QMouseEvent press(QEvent::MouseButtonPress, at, reset->mapToGlobal(at), Qt::RightButton,
                      Qt::RightButton, modifiers);
    QApplication::sendEvent(reset, &press);
    QMouseEvent up(QEvent::MouseButtonRelease, at, reset->mapToGlobal(at), Qt::RightButton,
                   Qt::NoButton, modifiers);
    QApplication::sendEvent(reset, &up);
    QApplication::processEvents();
  };
  const std::string allQuestion = "Are you sure you want to reset the statistics for all stats?";
  struct Row {
    const char* What;
    Qt::KeyboardModifiers Modifiers;
    int Answer;
    bool Asked;
    bool Reset;
  };
  // The order matters: the first three rows expect the counted texts to survive, so the row that
  // really resets has to be the last. No comes before Yes for the same reason.
  const Row rows[] = {
      {"the right button alone", Qt::NoModifier, platform::mrYes, false, false},
      {"with Ctrl and Shift", Qt::ControlModifier | Qt::ShiftModifier, platform::mrYes, false,
       false},
      {"with Ctrl, answered No", Qt::ControlModifier, platform::mrNo, true, false},
      {"with Ctrl, answered Yes", Qt::ControlModifier, platform::mrYes, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    Asked.clear();
    Answer = row.Answer;
    release(row.Modifiers);
    EXPECT_EQ(Asked, row.Asked ? Lines{allQuestion} : Lines{});
    EXPECT_EQ(shown->GetStatsText(), row.Reset ? freshShown : countedShown);
    EXPECT_EQ(other->GetStatsText(), row.Reset ? freshOther : countedOther);
  }

  // The button's own click resets the current test only.
  count(shown);
  // The last row above wiped both tests, so they are counted again; otherwise the untouched one
  // could not be told from a reset one.
  count(other);
  Asked.clear();
  Answer = platform::mrYes;
  reset->click();
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0].rfind("Are you sure you want to reset the statistics for Shown?", 0), 0u);
  EXPECT_EQ(shown->GetStatsText(), freshShown);
  EXPECT_EQ(other->GetStatsText(), countedOther);
}

// The page splits the stored bytes into a number and a unit: 1500000 is shown as 1500 with item 1,
// the thousands. Writing back on a mere rename would pass the value through that split for no
// reason, so the key must stay exactly as loaded.
TEST_F(RulesTestPageTest, TheSizePageWritesOnlyWhatTheUserChanged) {
  const auto size = NewTestOf("TMsgSizeTest", "Size");
  TQuorIniFile ini("", true);
  ini.WriteString("Test-Size", "MaxBytes", "1500000");
  size->LoadFromIni(ini);
  SelectTest("Size");
  auto* edit = Control<QLineEdit>("MsgSizeTestMaskEdit");
  auto* units = Control<QGroupBox>("MsgSizeUnitTestRadioGroup");
  EXPECT_EQ(test::TextOf(edit), "1500");
  EXPECT_TRUE(units->findChild<QRadioButton*>("MsgSizeUnitTestRadioGroupItem1")->isChecked());
  Shot(&Tab(), "test-page-size");

  // A rename leaves the size as stored.
  test::TypeInto(Page().TestNameEdit, "Big");
  test::LeaveField();
  QApplication::processEvents();
  EXPECT_EQ(KeyOfTest(*size, "MaxBytes"), "1500000");

  struct Row {
    std::string Typed;
    int Unit;
    std::string Stored;
    std::string Shown;
  };
  // Number times unit gives the bytes: 10 with item 1 stores 10000, 500 with item 2 stores 500,
  // 999 with item 0 stores 999000000. 3000 with item 0 would be 3000000000, more than a signed
  // 32-bit number holds (2147483647), so the value of the row before stays. The rows build on one
  // another and cannot be reordered freely.
  const Row rows[] = {
      {"10", 1, "10000", "10"},
      {"500", 2, "500", "500"},
      {"999", 0, "999000000", "999"},
      {"3000", 0, "999000000", "999"},  // beyond 32 bits: refused
      {"x", 1, "10000000", "10"},       // not a number: the unit's default
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Typed);
    units->findChild<QRadioButton*>(QStringLiteral("MsgSizeUnitTestRadioGroupItem%1").arg(row.Unit))
        ->click();
    test::TypeInto(edit, row.Typed);
    test::LeaveField();
    QApplication::processEvents();
    EXPECT_EQ(KeyOfTest(*size, "MaxBytes"), row.Stored);
    EXPECT_EQ(test::TextOf(edit), row.Shown);
  }
}

TEST_F(RulesTestPageTest, BetweenKeystrokesTheRunningTestKeepsItsValue) {
  const auto tag = NewTestOf("TTagValueTest", "Tag Value");
  TQuorIniFile ini("", true);
  ini.WriteString("Test-Tag Value", "Tag", "Subject");
  ini.WriteString("Test-Tag Value", "Value", "viagra");
  tag->LoadFromIni(ini);
  SelectTest("Tag Value");
  auto* value = Control<QComboBox>("TestTagValueValueComboBox");
  EXPECT_EQ(platform::ToCodePage1252(value->currentText()), "viagra");
  Shot(&Tab(), "test-page-tag-value");
  test::ExpectControlsInsideAndApart(Tab());
  test::TypeInto(value->lineEdit(), "*invoice*");
  // The field already shows the new pattern, yet the running test still looks for the old one.
  // Without this a mail judged between two keystrokes would be tested against "*inv".
  EXPECT_EQ(KeyOfTest(*tag, "Value"), "viagra");
  test::LeaveField();
  QApplication::processEvents();
  EXPECT_EQ(KeyOfTest(*tag, "Value"), "*invoice*");
  EXPECT_EQ(KeyOfTest(*tag, "Tag"), "Subject");
  // The save comes 50 ms after the publish; a slow run may have made it already.
  EXPECT_TRUE(Tab().SavePending() || Saves > 0);
}

TEST_F(RulesTestPageTest, ATestOfAClassThisBuildCannotMakeKeepsItsSection) {
  const auto tag = NewTestOf("TTagValueTest", "Kept");
  TQuorIniFile ini("", true);
  tag->SaveToIni(ini);
  // The placeholder made below takes the same name, so the real test has to leave the list first.
  Tests().RemoveTest(tag.get());
  {
    TScopedTestClassBinding unbound("TTagValueTest", nullptr);
    auto placeholder = CreateTestFromClassName("TTagValueTest");
    placeholder->SetName("Kept");
    placeholder->LoadFromIni(ini);
    Tests().AddTest(placeholder);
    SelectTest("Kept");
    EXPECT_TRUE(Page().PlaceholderLabel->isVisible());
    EXPECT_EQ(platform::ToCodePage1252(Page().PlaceholderLabel->text()), kTestCannotBeEdited);
  }
}

// Unlike a rename, a deletion is not carried into the rules. The rule goes on naming "Second", and
// GetErrors() reports it, so the user learns of the gap and no rule is silently changed or
// removed.
TEST_F(RulesTestPageTest, DeletingATestLeavesItsRulesNamingIt) {
  NewTestOf("TMyAddrTest", "First");
  NewTestOf("TMyAddrTest", "Second");
  AddAction<test::TTagAction>("Tag");
  const TRuleRef rule = AddRule("R", "Second", "Tag");
  SelectTest("Second");
  test::SendKey(Page().TestListBox, Qt::Key_Delete);
  EXPECT_EQ(Asked.back(), "Are you sure you want to delete this Test?");
  EXPECT_EQ(Tests().FindTestByName("Second"), nullptr);
  EXPECT_EQ(Page().CurrentTest()->Name(), "First");
  EXPECT_EQ(rule->TestName(), "Second");
  EXPECT_NE(Rules().GetErrors().find("Rule \"R\""), std::string::npos);
}

// The "&Tests" and "A&ctions" pages are one page for two kinds, and alike
// on both: a right click on the list opens the tab's New/Delete menu, the
// notebook's hint without an item says how to make one, and a multi-line
// field typed in but not left yet is published when the tab flushes (the
// window closing).
TEST_F(RulesTestPageTest, TheTestAndActionPagesAreAlike) {
  struct Row {
    const char* What;
    QWidget* Sheet;
    QListWidget* List;
    const char* Notebook;
    const char* Hint;
    const char* Memo;
    // Makes the item the memo belongs to; answers the memo's key as the
    // running item stores it.
    std::function<std::function<std::string()>()> Make;
  };
  // Filling this table calls Tab(), so the tab is opened while the lists are still empty; the hint
  // for an empty notebook can be checked first, and Make adds the item afterwards.
  const Row rows[] = {
      {"tests", Tab().TestTabSheet, Tab().TestPage->TestListBox, "TestNotebook",
       "Click on \"New Test\" button or Right Click on box to left and select \"New...\" to "
       "create a new Test.",
       "RegExMemo",
       [] {
         // The test is changed in place, so holding on to it is enough. The action below has to be
         // found again by name at each reading, since a held reference would go on showing the
         // replaced one.
         const auto regex = NewTestOf("TRegularExpressionTest", "Expression");
         return std::function<std::string()>([regex] { return KeyOfTest(*regex, "Expression"); });
       }},
      {"actions", Tab().ActionTabSheet, Tab().ActionPage->ActionsListBox, "ActionsNotebook",
       "Click on \"New Action\" button or Right Click on box to left and select \"New...\" to "
       "create a new Action.",
       "ReportActionMemo",
       [] {
         const TActionRef report = CreateActionFromClassName("TReportAction");
         report->SetName("Report");
         Actions().Add(report);
         // A publish puts a new action in the running one's place.
         return std::function<std::string()>([] {
           TQuorIniFile ini("", true);
           const TActionRef running = Actions().FindByName("Report");
           running->SaveToIni(ini);
           return ini.ReadString(running->SectionName(), "UserText", "<none>");
         });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    Tab().RulesPageControl->setCurrentWidget(row.Sheet);
    QApplication::processEvents();
    ASSERT_EQ(row.List->count(), 0);
    EXPECT_EQ(platform::ToCodePage1252(Control<QStackedWidget>(row.Notebook)->toolTip()), row.Hint);

    // The signal is sent directly, in place of a right click. The menu is hidden again at once so
    // that it does not take the keys typed later.
    emit row.List->customContextMenuRequested(QPoint(2, 2));
    EXPECT_TRUE(Tab().NewDeletePopupMenu->isVisible());
    Tab().NewDeletePopupMenu->hide();

    const std::function<std::string()> stored = row.Make();
    // Make put the item straight into the global list; without this call the page would have no
    // row 0 to select.
    Tab().RulesTabSheetShow();
    row.List->setCurrentRow(0);
    QApplication::processEvents();
    test::TypeInto(Control<QPlainTextEdit>(row.Memo), "invoice");
    // Still staged: nothing has left the field. The flush that follows must publish it first and
    // save after that, or text typed just before the window closes would be lost.
    EXPECT_NE(stored(), "invoice");
    Tab().Flush();
    EXPECT_EQ(stored(), "invoice");
  }
}

// ---- The class pages over the full rules file

// Keys of a section as written.
using TSectionKeys = std::map<std::string, std::string>;

// Runs the class pages against a complete rules file with a test named "Test " plus the class name
// for each class the rows use. Helpers are public here because the rows get the fixture as
// TestClassPagesTest&, and C++ lets a derived test class reach protected members through its own
// type alone, not through the base.
class TestClassPagesTest : public RulesTestPageTest {
 public:
  // The rows' actions reach these through the fixture.
  using RulesTabTest::Shot;
  using RulesTabTest::Tab;
  using RulesTestPageTest::Control;
  using RulesTestPageTest::Page;
  using test::ProcessingTest::Tests;

  // The order counts: the list folder and its file exist first, then the fixture with its folder
  // mark filled in is written to the data folder, then the lists are emptied, and then the file is
  // loaded into them. Loading before the restart would lose what was read.
  TestClassPagesTest() {
    const std::string folder =
        (std::filesystem::path(GetRulesFilePath("Global")).parent_path() / "lists").string();
    std::filesystem::create_directories(folder);
    test::WriteFileBytes(folder + "/keywords.txt", "alpha\r\nbeta\r\n");
    std::string fixture = test::ReadFileBytes(test::DataPath("rules_file_full.txt"));
    // Replaces all marks. The 8 is the length of "@FOLDER@"; change both together if the mark in
    // the data file changes.
    for (std::size_t at = fixture.find("@FOLDER@"); at != std::string::npos;
         at = fixture.find("@FOLDER@", at))
      fixture.replace(at, 8, folder);
    EXPECT_TRUE(test::WriteFileBytes(GetRulesFilePath("Global"), fixture));
    RestartWithEmptyLists();
    TRulesFile file;
    file.Load(true, "Global");
  }
  // The local accounts are global, and the mailbox row adds some. Cleared here so that the next
  // test does not find them.
  ~TestClassPagesTest() override { GlobalLocalAccounts().Clear(); }

  // The test's section in the rules file as saved now, read by Python's
  // configparser.
  static TSectionKeys SavedSection(const std::string& testName) {
    // The first line names the test; the file follows.
    const test::CommandResult result = test::RunPython(R"PY(
import configparser, sys
name, data = sys.stdin.buffer.read().decode("latin-1").split("\n", 1)
parser = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",),
                                   comment_prefixes=(), inline_comment_prefixes=())
parser.optionxform = str
parser.read_string(data)
for key, value in parser.items("Test-" + name):
    print(key + "=" + value)
)PY",
                                                       testName + "\n" + TRulesFile::Build());
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    TSectionKeys keys;
    // Split at the first "=", so a value that contains one stays whole. The parser is told to
    // leave the case of the keys alone, so they compare exactly as written in the file.
    for (const std::string& line : test::OutputLines(result.Output))
      keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    return keys;
  }

  // What the page's controls show: texts, choices, marks and which are
  // visible and enabled.
  std::string PageState(const std::string& className) {
    // One line of text for each named control, so two states compare as strings and a difference
    // names the control in the failure output. Visibility and enabling are included because many
    // choices on these pages hide or disable other fields.
    std::string state;
    QWidget* page = Page().PageOf(className);
    for (QWidget* child : page->findChildren<QWidget*>()) {
      std::string line = platform::ToCodePage1252(child->objectName()) +
                         (child->isVisible() ? " shown" : " hidden") +
                         (child->isEnabled() ? "" : " disabled");
      if (auto* edit = qobject_cast<QLineEdit*>(child)) line += " '" + test::TextOf(edit) + "'";
      if (auto* combo = qobject_cast<QComboBox*>(child))
        line += " '" + platform::ToCodePage1252(combo->currentText()) + "'";
      if (auto* button = qobject_cast<QAbstractButton*>(child))
        line += button->isChecked() ? " checked" : "";
      if (auto* label = qobject_cast<QLabel*>(child))
        line += " '" + platform::ToCodePage1252(label->text()) + "'";
      if (auto* slider = qobject_cast<QSlider*>(child)) line += " " + std::to_string(slider->value());
      // Takes the marks and not the item texts; a list whose items are reworded but marked alike
      // gives the same state.
      if (auto* list = qobject_cast<QListWidget*>(child))
        for (int i = 0; i < list->count(); ++i)
          line += list->item(i)->checkState() == Qt::Checked ? " +" : " -";
      // Unnamed children are parts Qt makes for its own widgets and would add lines that name
      // nothing.
      if (!child->objectName().isEmpty()) state += line + "\n";
    }
    return state;
  }

  // Radio buttons are found as the group's name, "Item" and a number from 0: group
  // "IPTestRadioGroup" and 1 give "IPTestRadioGroupItem1".
  void Click(const std::string& radioGroup, int item) {
    auto* radio = Control<QRadioButton>((radioGroup + "Item" + std::to_string(item)).c_str());
    ASSERT_NE(radio, nullptr);
    radio->click();
    QApplication::processEvents();
  }
  void Type(const char* field, const std::string& text) {
    auto* edit = Control<QLineEdit>(field);
    ASSERT_NE(edit, nullptr);
    test::TypeInto(edit, text);
    test::LeaveField();
    QApplication::processEvents();
  }
  void Pick(const char* combo, const std::string& text) {
    test::Choose(Control<QComboBox>(combo), text);
    QApplication::processEvents();
  }
  // Turns the mark over and does not set it: called twice on one item it restores the first state,
  // and some Check functions below rely on that.
  void Tick(const char* list, const std::string& item) {
    QListWidget* box = Control<QListWidget>(list);
    const auto found = box->findItems(platform::FromCodePage1252(item), Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << item;
    found[0]->setCheckState(found[0]->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    QApplication::processEvents();
  }

  // A row: what the user does on the class's page, and the keys that then
  // differ from the fixture's section (every other key stays as it was).
  struct PageRow {
    std::string ClassName;
    std::string What;
    // Runs before the flush and the comparison of the saved section; it should leave the page as
    // the user would.
    std::function<void(TestClassPagesTest&)> Act;
    // Every key that may differ, with its new value. Left empty, the row says that the action
    // changes nothing in the file, as after a refused number.
    TSectionKeys Changed;
    Lines Told;  // messages shown
    // Runs after the saved section has been compared, so edits made here are not held against
    // Changed. They do count for the comparison of the page's look that follows.
    std::function<void(TestClassPagesTest&)> Check;  // what else to look at; may be empty
  };
  // Compares the whole section before and after, so a page that writes a key the user did not
  // touch fails even though the intended key is right. An ASSERT that fails in here ends the
  // remaining rows as well.
  void RunRows(const std::vector<PageRow>& rows) {
    for (const PageRow& row : rows) {
      SCOPED_TRACE(row.ClassName + ": " + row.What);
      FTab.reset();
      const std::string name = "Test " + row.ClassName;
      // Every row starts from the fixture's section.
      std::shared_ptr<TTest> running = Tests().FindTestByName(name);
      ASSERT_NE(running, nullptr);
      // Read from a saved file and not from the object, and used twice: as the basis of the
      // expected keys and, at the end, to put the test back.
      TSectionKeys before = SavedSection(name);
      ASSERT_FALSE(before.empty());
      Asked.clear();
      SelectTest(name);
      row.Act(*this);
      Tab().Flush();
      TSectionKeys expected = before;
      for (const auto& [key, value] : row.Changed) expected[key] = value;
      EXPECT_EQ(SavedSection(name), expected);
      EXPECT_EQ(Asked, row.Told);
      if (row.Check) row.Check(*this);
      // Shown again from the running test, the page looks the same.
      const std::string shown = PageState(row.ClassName);
      // Another test has to be selected in between, or the page would not be filled again. A row
      // for TMyAddrTest itself would not leave its page here.
      SelectTest("Test TMyAddrTest");
      SelectTest(name);
      EXPECT_EQ(PageState(row.ClassName), shown);
      // The next row starts from the fixture again.
      TQuorIniFile ini("", true);
      for (const auto& [key, value] : before) ini.WriteString(running->SectionName(), key, value);
      std::shared_ptr<TTest> fresh = CreateTestFromClassName(row.ClassName);
      fresh->SetName(name);
      fresh->LoadFromIni(ini);
      // The settings are copied into the running test, so the object in the list stays the same
      // one. Nothing else is undone: phrase lists, mailing lists, accounts and servers changed by
      // a row are still there for the rows after it.
      running->CopySettingsFrom(*fresh);
    }
  }
};

TEST_F(TestClassPagesTest, ServerChoicesStoreTheSignedPosition) {
  // One signed number holds the position: 0 means all, 12 the twelfth from the start, -3 the third
  // from the end. A 0 typed with "from the end" would therefore turn into "all"; it is taken as
  // the first and stored as -1.
  RunRows({
      {"TBlackHoleTest", "All", [](auto& t) { t.Click("SendertoTestRadioGroup", 1); },
       {{"IPNumber", "0"}}, {}, {}},
      {"TBlackHoleTest", "from the end, 3",
       [](auto& t) {
         t.Click("SendertoTestRadioGroup", 3);
         t.Type("BlackHoleIPNumberIntEdit", "3");
       },
       {{"IPNumber", "-3"}}, {},
       [](auto& t) {
         EXPECT_EQ(platform::ToCodePage1252(t.template Control<QLabel>("Label70")->text()),
                   "counting backwards");
       }},
      {"TBlackHoleTest", "from the end, 0 is the first",
       [](auto& t) {
         t.Click("SendertoTestRadioGroup", 3);
         t.Type("BlackHoleIPNumberIntEdit", "0");
       },
       {{"IPNumber", "-1"}}, {}, {}},
      {"TBlackHoleTest", "from the start, 12",
       [](auto& t) {
         t.Click("SendertoTestRadioGroup", 2);
         t.Type("BlackHoleIPNumberIntEdit", "12");
       },
       {{"IPNumber", "12"}}, {}, {}},
      {"TBlackHoleTest", "a database by name",
       [](auto& t) {
         // The servers are global and the page was filled before they were set, so the display is
         // refreshed before one can be picked.
         SetGlobalDnsrblServers({{"Open Relays", "relays.example.invalid", "", "127.0.0.2", "", false,
                                  true, 831}});
         t.Page().UpdateTestDisplay();
         t.Pick("TestDatabaseComboBox", "Open Relays");
       },
       {{"ServerName", "Open Relays"}}, {},
       [](auto& t) {
         EXPECT_NE(platform::ToCodePage1252(t.template Control<QComboBox>("TestDatabaseComboBox")->toolTip())
                       .find("Selected Database is: Open Relays"),
                   std::string::npos);
       }},
      {"TIPCheckTest", "from the start, 2",
       [](auto& t) {
         t.Click("IPTestRadioGroup", 1);
         t.Type("CheckIPNumberIntEdit", "2");
       },
       {{"IPNumber", "2"}}, {}, {}},
      {"TIPCheckTest", "a range typed in",
       [](auto& t) {
         // Typed into the combo box's own edit field, since a range need not be one of its
         // entries. It is published when the field is left, like other typed text.
         test::TypeInto(t.template Control<QComboBox>("TestIPCheckComboBox")->lineEdit(), "10.0.0.0-10.0.0.255");
         test::LeaveField();
       },
       {{"IPRange", "10.0.0.0-10.0.0.255"}}, {}, {}},
  });
}

TEST_F(TestClassPagesTest, HtmlAndAttachmentPagesStoreTheirFlags) {
  const char* const html[] = {"CheckJavaScript", "CheckVBS", "CheckPerlScript", "Checkwmlscript",
                              "CheckExternalRefs", "CheckImbeddedObjects", "CheckIFrames"};
  TSectionKeys allOff, allOn, perlOff;
  // "Any inline HTML" has no key of its own: it is stored as all seven content flags being off.
  // The expected change therefore names each of them.
  for (const char* key : html) {
    allOff[key] = "0";
    allOn[key] = "1";
  }
  perlOff["CheckPerlScript"] = "0";
  // Numbers are read leniently but not guessed: " 75 " is stored as 75, while "x" changes nothing,
  // and the field shows the stored 2 again without a message. For the risk, "high" is stored as 2
  // and "Do not check" as -1.
  RunRows({
      {"THTMLCheck", "any inline HTML", [](auto& t) { t.Click("AnyHTMLTestRadioGroup", 1); }, allOff, {},
       [](auto& t) {
         // With any HTML enough, the single boxes mean nothing and are disabled, so the flags
         // cannot be set while they would be ignored.
         EXPECT_FALSE(t.template Control<QCheckBox>("HTMLJavaCheckBox")->isEnabled());
         t.Shot(&t.Tab(), "test-page-html-any");
         // Back to the contents: every flag on.
         t.Click("AnyHTMLTestRadioGroup", 0);
         // Going back to the contents would be of no use with every flag off, so the flags come
         // back on; CheckIFrames is looked at for all. Afterwards the group is set to item 1
         // again, the state the row itself produced.
         t.Tab().Flush();
         EXPECT_EQ(KeyOfTest(*t.Tests().FindTestByName("Test THTMLCheck"), "CheckIFrames"), "1");
         t.Click("AnyHTMLTestRadioGroup", 1);
       }},
      {"THTMLCheck", "one box", [](auto& t) { t.template Control<QCheckBox>("HTMLPerlCheckBox")->click(); },
       perlOff, {}, [](auto& t) { t.Shot(&t.Tab(), "test-page-html-contents"); }},
      {"TAttachNameCheck", "no file name unticked",
       [](auto& t) { t.Tick("AttachmentTestCheckListBox", "Has no file name"); }, {{"NoFileName", "0"}}, {},
       {}},
      {"TAttachNameCheck", "risk high",
       [](auto& t) { t.Pick("AttachRiskTestComboBox", "high"); }, {{"WarningLevel", "2"}}, {}, {}},
      {"TAttachNameCheck", "do not check the risk",
       [](auto& t) { t.Pick("AttachRiskTestComboBox", "Do not check"); }, {{"WarningLevel", "-1"}}, {}, {}},
      {"TAttachNameCheck", "danger level", [](auto& t) { t.Type("AttachTestDangerMaskEdit", " 75 "); },
       {{"DangerLevel", "75"}}, {}, {}},
      {"TAttachNameCheck", "no number keeps the level",
       [](auto& t) { t.Type("AttachTestVirusMaskEdit", "x"); }, {}, {},
       [](auto& t) { EXPECT_EQ(test::TextOf(t.template Control<QLineEdit>("AttachTestVirusMaskEdit")), "2"); }},
  });
}

TEST_F(TestClassPagesTest, AttachmentRisksTickTheirOwnKeys) {
  // Untick then tick again: only the item's key moves.
  RunRows({
      {"TAttachNameCheck", "very high and inline",
       [](auto& t) {
         t.Tick("AttachmentTestCheckListBox", "Risk is very high and attachment is inline");
       },
       {{"InlineAndVeryHigh", "0"}}, {},
       [](auto& t) {
         // Tick turns the mark over, so this second call brings the key back to "1", and the
         // third, after the check, leaves the box unticked as the row's own action did.
         t.Tick("AttachmentTestCheckListBox", "Risk is very high and attachment is inline");
         t.Tab().Flush();
         EXPECT_EQ(KeyOfTest(*t.Tests().FindTestByName("Test TAttachNameCheck"), "InlineAndVeryHigh"), "1");
         t.Tick("AttachmentTestCheckListBox", "Risk is very high and attachment is inline");
       }},
      {"TAttachNameCheck", "CLSID",
       [](auto& t) { t.Tick("AttachmentTestCheckListBox", "CLSID as file extension"); },
       {{"CLSIDFileExtension", "0"}}, {}, [](auto& t) { t.Shot(&t.Tab(), "test-page-attachment"); }},
  });
}

TEST_F(TestClassPagesTest, ServicePagesStoreWeightsMatchesAndVotes) {
  // A changed way of selecting decides both what is shown and what is stored. Choosing weight on
  // the uniqueness page stores MinWeight 100 before anything is typed; "75%" is stored as 75 and
  // shown with its sign; 300 lies outside 0 to 255, so the user gets a message and no key changes.
  RunRows({
      {"TQCHCategoryTest", "a category by name, by weight",
       [](auto& t) {
         t.Pick("QCHTestCategoryComboBox", "Commercial Spam");
         t.Click("QCHTestSelectByRadioGroup", 1);
         t.Type("QCHTestWeightMaskEdit", "40");
       },
       {{"MsgCategory", "8"}, {"MinWeight", "40"}}, {},
       [](auto& t) {
         // One of the two limits is in force at a time, and the field of the other is hidden so
         // that it cannot be filled in without effect.
         EXPECT_TRUE(t.template Control<QLineEdit>("QCHTestWeightMaskEdit")->isVisible());
         EXPECT_FALSE(t.template Control<QLineEdit>("QCHTestPercentMaskEdit")->isVisible());
         t.Shot(&t.Tab(), "test-page-service-category-weight");
       }},
      {"TQCHCategoryTest", "by the service", [](auto& t) { t.Click("QCHTestWhoRadioGroup", 0); },
       {{"CategorizedBy", "0"}}, {},
       [](auto& t) {
         // A virus by the service: nothing more to choose.
         for (const char* name : {"QCHTestPercentMaskEdit", "QCHTestVotesMaskEdit", "QCHTestWeightMaskEdit"})
           EXPECT_FALSE(t.template Control<QLineEdit>(name)->isVisible()) << name;
         // When the service alone decides, the choice between the limits goes too, along with the
         // three number fields checked above.
         EXPECT_FALSE(t.template Control<QGroupBox>("QCHTestSelectByRadioGroup")->isVisible());
       }},
      {"TQCHCategoryTest", "votes of a virus by either", [](auto& t) { t.Type("QCHTestVotesMaskEdit", "7"); },
       {{"MinVotes", "7"}}, {},
       [](auto& t) { EXPECT_TRUE(t.template Control<QLineEdit>("QCHTestVotesMaskEdit")->isVisible()); }},
      {"TQCHUniquenessTest", "weight", [](auto& t) { t.Click("UniqueTestMethodRadioGroup", 1); },
       {{"MinWeight", "100"}}, {},
       [](auto& t) {
         EXPECT_TRUE(t.template Control<QLineEdit>("UniqueTestRepetitionMaskEdit")->isVisible());
         EXPECT_FALSE(t.template Control<QLineEdit>("UniqueTestTimesMaskEdit")->isVisible());
       }},
      {"TQCHUniquenessTest", "match with a percent sign",
       [](auto& t) { t.Type("UniqueTestMatchMaskEdit", "75%"); }, {{"MinMatch", "75"}}, {},
       [](auto& t) { EXPECT_EQ(test::TextOf(t.template Control<QLineEdit>("UniqueTestMatchMaskEdit")), "75%"); }},
      {"TQCHUniquenessTest", "times beyond what is kept",
       [](auto& t) { t.Type("UniqueTestTimesMaskEdit", "300"); }, {},
       {"The number must lie between 0 and 255."}, {}},
  });
}

TEST_F(TestClassPagesTest, ThresholdCategoryListAndMailboxPages) {
  RunRows({
      {"TDictionaryAttackTest", "the slider moved by a key",
       [](auto& t) {
         auto* slider = t.template Control<QSlider>("DTThresholdTrackBar");
         // Set directly, which gives the page the same value change as a key on the slider. Label
         // and explanation are both worked out from the value, so both must show 45.
         slider->setValue(45);
       },
       {{"Threshold", "45"}}, {},
       [](auto& t) {
         EXPECT_EQ(platform::ToCodePage1252(t.template Control<QLabel>("DTThresholdLabel")->text()),
                   "Return true if recipient names are more than 45 percent similar.");
         EXPECT_EQ(platform::ToCodePage1252(t.template Control<QLabel>("DTDiscriptLabel")->text()),
                   "The probability that a message with recipient names matching more than 45 percent "
                   "being part of a dictionary attack is 98.33 percent.");
       }},
      {"TCategoryProbabilityTest", "threshold and category",
       [](auto& t) {
         t.Type("ProbThresholdIntEdit", "60");
         // Picked by name and stored by number, here 4. The threshold row that follows shows the
         // limits: 0 lies below 1, so it is refused with a message and the section stays as it
         // was.
         t.Pick("ProbTestCategoryComboBox", "Bulk");
       },
       {{"Threshold", "60"}, {"MsgCategory", "4"}}, {}, {}},
      {"TCategoryProbabilityTest", "a threshold out of range",
       [](auto& t) { t.Type("ProbThresholdIntEdit", "0"); }, {}, {"The number must lie between 1 and 100."},
       {}},
      {"TMailingListTest", "subscribed only", [](auto& t) { t.Click("MailingListTestRadioGroup", 1); },
       {{"SubscribedOnly", "y"}}, {}, {}},
      {"TMailingListTest", "a specific list",
       [](auto& t) {
         // The group comes first: the list box belongs to this choice and is shown with it. What
         // is stored is the list's UniqueId, not its name. The expected id is read while the table
         // is being built, before the next row clears the lists.
         t.Click("MailingListTestRadioGroup", 3);
         t.Pick("MailingListTestComboBox", "team.example.net");
       },
       {{"UniqueListId", std::to_string(GlobalMailingListList()->Items(1)->UniqueId)}}, {},
       [](auto& t) {
         EXPECT_TRUE(t.template Control<QComboBox>("MailingListTestComboBox")->isVisible());
         t.Shot(&t.Tab(), "test-page-specific-mailing-list");
       }},
      {"TMailingListTest", "a specific list with none known",
       [](auto& t) {
         // Without a known list there is nothing to choose, so the page explains that and falls
         // back to the first item; the section stays unchanged. The lists remain empty for the
         // rest of this test.
         GlobalMailingListList()->Clear();
         t.Click("MailingListTestRadioGroup", 3);
       },
       {}, {kNoMailingLists},
       [](auto& t) {
         EXPECT_TRUE(t.template Control<QRadioButton>("MailingListTestRadioGroupItem0")->isChecked());
       }},
      {"TMailBoxTest", "two accounts, one ticked",
       [](auto& t) {
         TLocalAccountRef local = GlobalLocalAccounts().Add();
         // The id contains a comma on purpose. UniqueIds is a list separated by commas, so the id
         // must be stored in quotes, or "acc,one" would be read back as two accounts.
         local->RemoteAccounts->Add("acc,one")->SetEmailAddress("one@example.org");
         local->RemoteAccounts->Add("acc2")->SetEmailAddress("two@example.org");
         // The accounts were added after the page had been filled, so it has to be filled again
         // before one can be ticked.
         t.Page().UpdateTestDisplay();
         t.Tick("MailBoxTestCheckListBox", "one@example.org");
       },
       {{"UniqueIds", "\"acc,one\""}}, {}, {}},
  });
}
TEST_F(TestClassPagesTest, PhraseListChoicesCreateAndEditLists) {
  auto count = [] { return GlobalPhrasesList()->Count(); };
  // Counted before the rows run. The lists that rows add are not taken away again, so later rows
  // count from here: the cancelled one leaves the number alone, and the kept one expects two more,
  // the list added to take the name and the one created.
  const int lists = count();
  RunRows({
      {"TBodyTextTest", "Create New List... cancelled",
       [](auto& t) {
         // Button4 cancels the editor and Button3 keeps the list. The handler must be set before
         // the choice is picked, because picking the entry is what opens the editor.
         test::WhenOpen<TPhrasesListForm>([](TPhrasesListForm* form) { form->Button4->click(); });
         t.Pick("TestBodyTextComboBox", kCreateNewList);
       },
       {}, {},
       [lists, count](auto& t) {
         // A cancelled list must not remain under its provisional name, and the entry "Create New
         // List..." must not stay in the box, where it would be taken for the text to look for.
         EXPECT_EQ(count(), lists);
         EXPECT_EQ(GlobalPhrasesList()->FindList("{Body Text List}"), nullptr);
         // The fixture's test has no text: the box shows none again.
         EXPECT_EQ(platform::ToCodePage1252(t.template Control<QComboBox>("TestBodyTextComboBox")->currentText()),
                   "");
       }},
      {"TBodyTextTest", "Create New List... kept",
       [](auto& t) {
         // A list of that name is there already: the next free one.
         auto taken = std::make_shared<TPhrases>();
         taken->SetName("{Body Text List}");
         GlobalPhrasesList()->Add(taken);
         test::WhenOpen<TPhrasesListForm>([](TPhrasesListForm* form) {
           // "{Body Text List}" is taken, so the number goes inside the braces. The braces mark a
           // value as the name of a list, so a suffix after them would break the reference stored
           // under Value.
           EXPECT_EQ(form->EditedListName(), "{Body Text List 1}");
           form->Button3->click();
         });
         t.Pick("TestBodyTextComboBox", kCreateNewList);
       },
       {{"Value", "{Body Text List 1}"}}, {},
       [lists, count](auto&) {
         EXPECT_EQ(count(), lists + 2);
         ASSERT_NE(GlobalPhrasesList()->FindList("{Body Text List 1}"), nullptr);
         EXPECT_EQ(GlobalPhrasesList()->FindList("{Body Text List 1}")->Owner(), "Global");
       }},
      {"TIPCheckTest", "a new address list",
       [](auto& t) {
         // From the address test the new list gets its own name and the type pltIPList, so its
         // entries are treated as addresses and not as phrases.
         test::WhenOpen<TPhrasesListForm>([](TPhrasesListForm* form) { form->Button3->click(); });
         t.Pick("TestIPCheckComboBox", kCreateNewList);
       },
       {{"IPRange", "{New IP List}"}}, {},
       [](auto&) { EXPECT_EQ(GlobalPhrasesList()->FindList("{New IP List}")->ListType(), pltIPList); }},
  });
}

TEST_F(TestClassPagesTest, TheDccPageFollowsTheChecksumLibrary) {
  const std::string name = "Test TDccTest";
  SelectTest(name);
  auto* warning = Control<QLabel>("DccWarningLabel");
  auto* button = Control<QPushButton>("EditDccTestButton");
  // Whether the library is there depends on the machine, so a run covers one of the two branches.
  // The same button edits the test in one case and offers the installation in the other, where a
  // click just shows a message.
  if (LoadDccLibrary()) {
    EXPECT_FALSE(warning->isVisible());
    EXPECT_EQ(platform::ToCodePage1252(button->text()), "Edit Test...");
    Shot(&Tab(), "test-page-dcc-library");
  } else {
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(platform::ToCodePage1252(warning->text()), kDccLibraryMissing);
    EXPECT_EQ(platform::ToCodePage1252(button->text()), "Install Dcc");
    Shot(&Tab(), "test-page-dcc-no-library");
    button->click();
    EXPECT_EQ(Asked, Lines{kDccLibraryReinstall});
  }
}

// Every class page of the full file, shown: nothing outside the window,
// nothing overlapping.
TEST_F(TestClassPagesTest, EveryClassPageFitsItsWindow) {
  for (const std::string& className : TestClassNames()) {
    if (className == kDefaultTestClassName) continue;
    SCOPED_TRACE(className);
    // Relies on the fixture holding a test for each class under this name; a class added without
    // one fails at the selection.
    SelectTest("Test " + className);
    test::ExpectControlsInsideAndApart(Tab());
    Shot(&Tab(), "test-page-" + className);
  }
}
TEST_F(TestClassPagesTest, AnExpressionOnTwoLinesIsExtended) {
  const std::shared_ptr<TTest> regex = Tests().FindTestByName("Test TRegularExpressionTest");
  SelectTest("Test TRegularExpressionTest");
  auto* memo = Control<QPlainTextEdit>("RegExMemo");
  auto* extended = Control<QCheckBox>("RegExExtendedCheckBox");
  // Not extended: Enter makes no line break.
  test::TypeInto(memo, "in\nvoice");
  // Without the extended modifier a line break would be part of the pattern, so the break is left
  // out and the two halves join up.
  EXPECT_EQ(platform::ToCodePage1252(memo->toPlainText()), "invoice");
  test::LeaveField();
  QApplication::processEvents();
  EXPECT_EQ(KeyOfTest(*regex, "Expression"), "invoice");

  extended->click();
  QApplication::processEvents();
  // The box publishes on the click, before any text is typed, so the memo accepts line breaks from
  // here on.
  EXPECT_EQ(KeyOfTest(*regex, "ModifierX"), "1");
  test::TypeInto(memo, " in\nvoice ");
  test::LeaveField();
  QApplication::processEvents();
  std::string lines = std::dynamic_pointer_cast<TRegularExpressionTest>(regex)->Expression();
  // CRs are dropped before comparing, so the check does not depend on how the lines are joined.
  // The blanks at both ends are gone as well, while the break between the lines stays.
  std::erase(lines, '\r');
  EXPECT_EQ(lines, "in\nvoice");
  // Unticking now would leave a pattern on two lines that is not extended, so the box is locked
  // until the text is on one line again.
  EXPECT_FALSE(extended->isEnabled());
  EXPECT_EQ(platform::ToCodePage1252(memo->toPlainText()), "in\nvoice");
  Shot(&Tab(), "test-page-regex-lines");
  // Back on one line, the box is free again and the lines' copy is gone.
  test::TypeInto(memo, "single");
  test::LeaveField();
  QApplication::processEvents();
  EXPECT_EQ(KeyOfTest(*regex, "Expression"), "single");
  EXPECT_TRUE(extended->isEnabled());

  // An expression that does not compile is not published.
  test::TypeInto(memo, "(open");
  test::LeaveField();
  QApplication::processEvents();
  // The last pattern that compiled stays in force. The memo may hold a broken text, but the
  // running test must not, since mail is judged with it in the meantime.
  EXPECT_EQ(KeyOfTest(*regex, "Expression"), "single");
  ASSERT_EQ(Asked.size(), 1u);
  // Just the beginning is compared, as the rest is the reason given for the failure.
  EXPECT_EQ(Asked[0].rfind("The regular expression does not compile: ", 0), 0u) << Asked[0];
}
// A user's rule made on the tab, on the full rules file: the saved file
// reads back in Python, and halvorn-classify, judging with it, finds the
// renamed test's match in one message only; deleting the rule leaves the
// test in the file.
TEST_F(TestClassPagesTest, ARuleMadeOnTheTabJudgesMailFromTheSavedFile) {
  // The new rule becomes the current one, and the calls that follow fill in its fields. The rule
  // names the test by its old name here; the rename further down must reach it.
  Tab().NewRuleButton->click();
  Rename("Invoices");
  test::Choose(Tab().RuleTestComboBox, "Test TTagValueTest");
  test::Choose(Tab().RuleActionComboBox, "Action TModifyTagAction");
  Tab().RuleNegateTestButtons->button(1)->click();
  test::TypeInto(Tab().RuleCommentsMemo, "Bills to pay");
  test::LeaveField();
  QApplication::processEvents();
  // New rules go to the end, so the last row is the one just made, and a drop at row 0 puts it
  // before the built-in rule.
  SelectRow(Tab().RulesCheckListBox->count() - 1);
  DropAt(0);  // above the built-in rule
  EXPECT_EQ(Rules().Items(0)->Name(), "Invoices");

  SelectTest("Test TTagValueTest");
  // Kept across the rename, after which the old name would no longer find it.
  const std::shared_ptr<TTest> tag = Page().CurrentTest();
  test::TypeInto(Control<QComboBox>("TestTagValueTagComboBox")->lineEdit(), "Subject");
  test::LeaveField();
  QApplication::processEvents();
  EXPECT_EQ(KeyOfTest(*tag, "Tag"), "Subject");
  test::TypeInto(Control<QComboBox>("TestTagValueValueComboBox")->lineEdit(), "*invoice*");
  test::LeaveField();
  QApplication::processEvents();
  EXPECT_EQ(KeyOfTest(*tag, "Value"), "*invoice*");
  test::TypeInto(Page().TestNameEdit, "Invoice Subject");
  test::LeaveField();
  QApplication::processEvents();
  Tab().Flush();

  const std::string path = GetRulesFilePath("Global");
  // The tab's save hook keeps its bytes in memory, so the file for the two outside programs has to
  // be written here.
  ASSERT_TRUE(test::WriteFileBytes(path, TRulesFile::Build()));
  const test::CommandResult read = test::RunPython(R"PY(
import configparser, sys
parser = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",),
                                   comment_prefixes=(), inline_comment_prefixes=())
parser.optionxform = str
parser.read_string(sys.stdin.buffer.read().decode("latin-1"))
print(parser.get("RuleList", "Rule0"))
for key in ("Test", "Action", "PerformOn", "Comments"):
    print(key + "=" + parser.get("Rule-Invoices", key))
for key in ("Tag", "Value"):
    print(key + "=" + parser.get("Test-Invoice Subject", key))
)PY",
                                                   test::ReadFileBytes(path));
  // Rule0 proves the order, Test that the rename reached the rule, and PerformOn=1 is the second
  // negate button. The comment is stored in quotes because the parser returns the raw value.
  EXPECT_EQ(test::OutputLines(read.Output),
            (Lines{"Rule-Invoices", "Test=Invoice Subject", "Action=Action TModifyTagAction",
                   "PerformOn=1", "Comments=\"Bills to pay\"", "Tag=Subject",
                   "Value=*invoice*"}))
      << read.Output;

  const std::string folder = std::filesystem::path(path).parent_path().string();
  ASSERT_TRUE(test::WriteFileBytes(folder + "/invoice.eml",
                                   "From: a@example.com\r\nTo: b@example.org\r\nSubject: Your invoice "
                                   "42\r\nMessage-ID: <1@example.com>\r\n\r\nPlease pay.\r\n"));
  ASSERT_TRUE(test::WriteFileBytes(folder + "/hello.eml",
                                   "From: a@example.com\r\nTo: b@example.org\r\nSubject: Hello "
                                   "there\r\nMessage-ID: <2@example.com>\r\n\r\nHi.\r\n"));
  const test::CommandResult judged =
      test::RunCommand({HALVORN_CLASSIFY_PROGRAM, "--data", folder, "--explain", "--detail", "9",
                        folder + "/invoice.eml", folder + "/hello.eml"},
                       {}, 120000);
  ASSERT_GE(judged.ExitCode, 0) << judged.Output;
  // Each message's block: its verdict line, then its explanation lines.
  std::map<std::string, std::string> blocks;
  std::string current;
  for (const std::string& line : test::OutputLines(judged.Output)) {
    // A line that does not start with two blanks opens a new block, and the file's path follows
    // its last tab: a line ending in a tab and "/data/hello.eml" gives the key "hello.eml". The
    // explanation lines after it go to the same key.
    if (line.rfind("  ", 0) != 0) current = std::filesystem::path(line.substr(line.rfind('\t') + 1)).filename();
    blocks[current] += line + "\n";
  }
  const std::string passed = "passed";
  // Gives the first line of a file's block that names the test in quotes, or an empty string,
  // which the last check uses to see that the test was mentioned at all.
  auto mentions = [&](const std::string& file) {
    for (const std::string& line : test::OutputLines(blocks[file]))
      if (line.find("\"Invoice Subject\"") != std::string::npos) return line;
    return std::string();
  };
  EXPECT_NE(mentions("invoice.eml").find(passed), std::string::npos) << judged.Output;
  EXPECT_EQ(mentions("hello.eml").find(passed), std::string::npos) << judged.Output;
  // Needed beside the check before it: a missing line does not contain "passed" either, so that
  // check alone would also hold if the test had never been run on this message.
  EXPECT_NE(mentions("hello.eml"), "") << judged.Output;

  // The rule deleted: gone from the file, its test stays.
  Tab().RulesPageControl->setCurrentWidget(Tab().RuleTabSheet);
  QApplication::processEvents();
  // The rule was moved to the top earlier, so row 0 is the one to delete; Answer is Yes by
  // default.
  SelectRow(0);
  Tab().DelRuleButton->click();
  Tab().Flush();
  const std::string after = TRulesFile::Build();
  // Searched with brackets, so the section heading itself is meant and not some other line that
  // contains the name. A test belongs to no rule and may be used by several, so it stays when one
  // of them goes.
  EXPECT_EQ(after.find("[Rule-Invoices]"), std::string::npos);
  EXPECT_NE(after.find("[Test-Invoice Subject]"), std::string::npos);
}
}  // namespace
}  // namespace halvorn
