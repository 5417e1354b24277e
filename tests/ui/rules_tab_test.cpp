// The Rules tab offscreen, driven by object names as a user drives it: the
// rule list's names, New, Delete, check marks, drops and keys; staging (a
// half-typed field never reaches the running rule or test); the test page's
// renames that rules and logical tests follow; class pages that write only
// what the user changed; the save that follows a publish.
#include "ui/rules_tab.h"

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
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>

#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classify/framework/logical_test.h"
#include "classify/test_factory.h"
#include "foundation/files/quor_ini_file.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "processing/default_rule_set.h"
#include "processing/processing_test_support.h"
#include "processing/rules_file.h"
#include "support/test_support.h"
#include "ui/memo_view_form.h"
#include "ui/rules_test_page.h"
#include "ui/test_pages.h"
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

// Shared setup for both pages. Message boxes are answered by a hook and their texts kept in Asked;
// saves go to SavedBytes through the tab's own hook. A test fills the lists first and sets Answer
// or SaveError, then calls Tab(), which builds the tab on first use.
class RulesTabTest : public test::ProcessingTest {
 protected:
  // The application object must exist before any widget is made, so it comes first here, ahead of
  // the tab that Tab() builds later.
  RulesTabTest() {
    test::EnsureQtApplication();
    // Reads Answer at the moment of the question, so a test may change it between two clicks. The
    // lambda holds this, which is why the destructor takes the hook out again.
    platform::SetMessageDlgAnswerHook([this](const std::string& text, int, platform::TMsgDlgButtons) {
      Asked.push_back(text);
      return Answer;
    });
  }
  // Runs before the members are destroyed, so the hook is gone while Asked and Answer still exist.
  // Left in place, it would point into a dead fixture during the next test.
  ~RulesTabTest() override { platform::SetMessageDlgAnswerHook({}); }

  // The tab in a shown window, on its Rules page.
  TRulesTab& Tab() {
    // Built late so that rules and tests added beforehand are there when the page is first shown.
    // After FTab.reset() the next call builds a new tab over the lists as they are then.
    if (!FTab) {
      TRulesTabHooks hooks;
      // Stands in for the write to disk. The bytes are built at the time of the save and kept even
      // when SaveError is set; an empty result means the save succeeded.
      hooks.SaveRules = [this]() -> std::string {
        ++Saves;
        SavedBytes = TRulesFile::Build();
        return SaveError;
      };
      // Keeps the calls in order, so that back() is the latest state reported.
      hooks.ShowProtectionTab = [this](bool visible) { ProtectionShown.push_back(visible); };
      FTab = std::make_unique<TRulesTab>(hooks);
      FTab->resize(900, 560);
      // A short delay, in milliseconds, so a test that waits for the save after a change finishes
      // quickly.
      FTab->FSaveDelayMs = 50;
      test::ShowActive(FTab.get());
      FTab->RulesTabSheetShow();
    }
    return *FTab;
  }
  // The texts as the list shows them. Compared with RuleNames(), they prove that the widget and
  // the rule list agree in names and in order.
  Lines Items() { return test::RowTexts(Tab().RulesCheckListBox); }
  static Lines RuleNames() {
    Lines names;
    for (const TRuleRef& rule : Rules().Snapshot()) names.push_back(rule->Name());
    return names;
  }
  // Selecting the row that is already current emits no change signal in Qt, so this does not
  // reload a row that is selected already.
  void SelectRow(int row) {
    Tab().RulesCheckListBox->setCurrentRow(row);
    QApplication::processEvents();
  }
  // Types the name into the field and leaves it with Tab.
  void Rename(const std::string& typed) {
    // Both steps are needed: typing alone changes the field and the list's text, and the rule
    // takes the name when the field loses the focus.
    test::TypeInto(Tab().RuleNameEdit, typed);
    test::LeaveField();
    QApplication::processEvents();
  }
  // A drop at the row (past the last item: below it), as Qt delivers it.
  void DropAt(int row) {
    // The rule that moves is the selected one, so callers use SelectRow first. For a row past the
    // end the point lies 3 pixels above the viewport's lower edge, which is empty space as long as
    // the rows do not reach that far.
    QListWidget* list = Tab().RulesCheckListBox;
    QPoint at = row < list->count() ? list->visualItemRect(list->item(row)).center()
                                    : QPoint(10, list->viewport()->height() - 3);
    QMimeData data;
    // The format name is the one Qt's item views use for their own drags. The single byte is no
    // valid encoded item, so a move seen afterwards cannot have been decoded from it.
    data.setData(QStringLiteral("application/x-qabstractitemmodeldatalist"), QByteArray("x"));
    // Enter, move and drop go out in the order of a real drag, and to the viewport, since that is
    // the widget of an item view that receives drag events.
    QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &enter);
    QDragMoveEvent move(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &move);
    QDropEvent drop(QPointF(at), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &drop);
    QApplication::processEvents();
  }
  // Saves a picture of the widget for a person to look at. Nothing compares it; the test fails
  // only if the file cannot be written.
  void Shot(QWidget* widget, const std::string& name) {
    EXPECT_TRUE(widget->grab().save(
        QString::fromStdString(test::OutputFolder("rules_tab") + "/" + name + ".png")));
  }

  std::vector<std::string> Asked;
  int Answer = platform::mrYes;
  int Saves = 0;
  std::string SavedBytes;
  std::string SaveError;
  std::vector<bool> ProtectionShown;
  // Declared last and so destroyed first: the tab's hooks write to Saves, SavedBytes and
  // ProtectionShown, which must outlive it.
  std::unique_ptr<TRulesTab> FTab;
};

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
    // Drops the tab of the previous row, which was built over the old lists. SelectRow then builds
    // a new one that shows the two rules just added.
    FTab.reset();
    SelectRow(0);
    Rename(row.Typed);
    // The rule, the list row and the field must end up with the same name; correcting one and
    // leaving the typed text in another would mislead the user.
    EXPECT_EQ(Rules().Items(0)->Name(), row.Expected);
    EXPECT_EQ(Items()[0], row.Expected);
    EXPECT_EQ(test::TextOf(Tab().RuleNameEdit), row.Expected);
    EXPECT_EQ(Asked, row.Message.empty() ? Lines{} : Lines{row.Message});
    EXPECT_FALSE(Rules().HasDuplicateNames());
  }
}

// Each control character turns into one blank and then the ends are trimmed. So "\r\n" leaves two
// blanks inside the name, while the "\x7f" at the end disappears with the blank after it.
TEST(RulesTabNames, ControlCharactersBecomeBlanks) {
  // A pasted name may carry them; the rules file could not keep them.
  EXPECT_EQ(CleanObjectName(" Tab\tIn\r\nName\x7f "), "Tab In  Name");
  std::string error;
  // The callback reports no name as taken, so the empty result and the message come from the
  // cleaning alone: three control characters become blanks and trim to nothing.
  EXPECT_EQ(UniqueObjectName("\t\r\n", [](const std::string&) { return false; }, error), "");
  EXPECT_EQ(error, kEmptyNameMessage);
}

TEST_F(RulesTabTest, AClashWithEveryFreeSuffixKeepsTheOldName) {
  AddRule("Mine", "", "");
  AddRule("Busy", "", "");
  // With "Busy" itself this takes the suffixes 1 to 100. The rename is refused, so the search for
  // a free suffix gives up by then; going on to 101 would have found "busy101".
  for (int k = 1; k <= 100; ++k) AddRule("Busy" + std::to_string(k), "", "");
  SelectRow(0);
  Rename("busy");
  EXPECT_EQ(Rules().Items(0)->Name(), "Mine");
  // The message quotes the name as typed, "busy", not the spelling of the rule that holds it.
  EXPECT_EQ(Asked, Lines{NameInUseMessage("busy")});
}

TEST_F(RulesTabTest, NewRulesAreNumberedAndTheSaveFollows) {
  RestartWithEmptyLists();
  Tab();
  test::ClickOn(Tab().NewRuleButton);
  Tab().NewRuleButton->click();
  // The first name has no number and the second starts at 1, the same first free suffix a rename
  // gets.
  EXPECT_EQ(RuleNames(), (Lines{"New Rule", "New Rule 1"}));
  EXPECT_EQ(Items(), RuleNames());
  EXPECT_EQ(Tab().CurrentRule()->Name(), "New Rule 1");
  EXPECT_EQ(Tab().CurrentRule()->Owner(), "Global");
  // The click only schedules the save. The event loop must run until the delay is over and the
  // hook has been called; the 10000 ms are an upper limit, not a fixed wait.
  EXPECT_TRUE(Tab().SavePending());
  ASSERT_TRUE(test::RunEventsUntil([&] { return Saves > 0; }, 10000));
  EXPECT_NE(SavedBytes.find("Rule-New Rule 1"), std::string::npos);
  EXPECT_FALSE(Tab().SavePending());
}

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
  // The button is disabled, so the handler is called directly. It must refuse the built-in rule by
  // itself, without asking, because the Delete key can get there without the button.
  test::WithoutQuestion([&] { Tab().Delete2Click(); });
  EXPECT_EQ(Rules().Count(), 2);

  Tab().RulesCheckListBox->item(0)->setCheckState(Qt::Unchecked);
  EXPECT_FALSE(Rules().FindByName(kDefaultRuleName)->Enabled());
  // Clearing the mark must do two things: disable the rule and report false to the hook. Setting
  // it again reports true.
  ASSERT_FALSE(ProtectionShown.empty());
  EXPECT_FALSE(ProtectionShown.back());
  Tab().RulesCheckListBox->item(0)->setCheckState(Qt::Checked);
  EXPECT_TRUE(ProtectionShown.back());
}

TEST_F(RulesTabTest, ACheckMarkActsOnItsOwnRuleWhateverTheNames) {
  // Two rules whose names differ only by case (as an old file may hold).
  AddRule("Twin", "", "");
  AddRule("twin", "", "");
  Tab();
  // The item must lead to its rule by position or identity. A lookup by name that ignores case
  // could stop at "Twin" and switch off the wrong rule.
  Tab().RulesCheckListBox->item(1)->setCheckState(Qt::Unchecked);
  EXPECT_TRUE(Rules().Items(0)->Enabled());
  EXPECT_FALSE(Rules().Items(1)->Enabled());
}

TEST_F(RulesTabTest, DeletingSelectsTheRuleBeforeAndTheLastEmptiesThePane) {
  AddRule("A", "", "");
  AddRule("B", "", "");
  SelectRow(1);
  // Answering No comes first and must leave both rules in place; the same click with Yes then
  // deletes row 1 and moves the selection to row 0.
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
  // Answer is still Yes here, so the key removes the last rule. With no rule left the current rule
  // is null, and the pane and the Delete button must cope with that.
  EXPECT_EQ(Rules().Count(), 0);
  EXPECT_EQ(Tab().CurrentRule(), nullptr);
  EXPECT_FALSE(Tab().RuleNotebook->isVisible());
  EXPECT_FALSE(Tab().DelRuleButton->isEnabled());
  Shot(&Tab(), "rules-page-no-rule");
}

TEST_F(RulesTabTest, ADropMovesTheRuleInOneStep) {
  for (const char* name : {"A", "B", "C"}) AddRule(name, "", "");
  SelectRow(0);
  // Rows are 0 to 2, so 3 means the empty space below them: A, B, C becomes B, C, A. The selection
  // moves with A, so the next drop on row 0 carries A back to the front.
  DropAt(3);  // below the last item
  EXPECT_EQ(RuleNames(), (Lines{"B", "C", "A"}));
  EXPECT_EQ(Items(), RuleNames());
  EXPECT_EQ(Tab().CurrentRule()->Name(), "A");
  DropAt(0);
  EXPECT_EQ(RuleNames(), (Lines{"A", "B", "C"}));
  // Either state will do, since DropAt runs the event loop and the short delay may already have
  // ended there.
  EXPECT_TRUE(Tab().SavePending() || Saves > 0);
}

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
  // Escape must undo both places that showed the typed text, the field and the list row; the rule
  // itself never had it.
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
  // The comment and the action still stand after three clicks on other controls, which shows that
  // a click does not write the whole page back.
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
  // Registered before the click, because the viewer opens during it. Title and text are copied
  // while the form is open, and reject() closes it so that the test can go on.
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

  // "Broken" names no test, which made it the reported error. Without it the same button has
  // nothing to list and shows a message instead of the viewer.
  Rules().Remove(Rules().Items(1).get());
  Tab().ViewRuleErrorsButton->click();
  EXPECT_EQ(Asked.back(), "No errors reported.  All rules valid.");
}

TEST_F(RulesTabTest, AFailedSaveIsShownOncePerRun) {
  SaveError = "disk full";
  Tab().NewRuleButton->click();
  EXPECT_EQ(Tab().SaveNow(), "disk full");
  // A second change gives the next save something to do. It fails again and SaveNow still returns
  // the error, yet Asked holds one message, not two.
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
  // The seed is fixed and the standard defines the output of mt19937, so a failing step can be
  // repeated. Plain remainders are used below because the results of the library's distributions
  // differ between implementations.
  std::mt19937 random(20261215);
  // Chosen to collide: two spellings of one name, blanks to trim, an empty name, and the names
  // that the New button gives out itself.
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
        // Needs two rules, so this step never empties the list; the test for deleting covers that
        // case.
        if (count > 1) {
          SelectRow(static_cast<int>(random() % count));
          Tab().DelRuleButton->click();
        }
        break;
      case 3:
        if (count > 0) {
          SelectRow(static_cast<int>(random() % count));
          // The remainder by count + 1 makes the space below the last row one of the targets.
          DropAt(static_cast<int>(random() % (count + 1)));
        }
        break;
      default:
        if (count > 0) {
          QListWidgetItem* item = Tab().RulesCheckListBox->item(static_cast<int>(random() % count));
          item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
    }
    // Brings SavedBytes up to date without waiting for the delay; the comparison below would
    // otherwise read the bytes of an earlier step.
    Tab().Flush();
    EXPECT_FALSE(Rules().HasDuplicateNames());
    EXPECT_EQ(Items(), RuleNames());
    TQuorIniFile saved("", true);
    saved.LoadFromStream(SavedBytes);
    const auto rules = Rules().Snapshot();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const TRuleFields fields = rules[i]->Fields();
      EXPECT_EQ(saved.ReadString("RuleList", "Rule" + std::to_string(i), ""), "Rule-" + fields.Name);
      // The default is the opposite of the expected value, so a key missing from the file fails
      // the check instead of passing by luck.
      EXPECT_EQ(saved.ReadBool("Rule-" + fields.Name, "Enabled", !fields.Enabled), fields.Enabled);
    }
    // The entry after the last must be missing, which catches a deleted rule that is still listed.
    EXPECT_EQ(saved.ReadString("RuleList", "Rule" + std::to_string(rules.size()), ""), "");
  }
}

// ---- The Tests page

class RulesTestPageTest : public RulesTabTest {
 protected:
  // Switches to the Tests page on each call, so the controls read through it are on the visible
  // page.
  TRulesTestPage& Page() {
    Tab().RulesPageControl->setCurrentWidget(Tab().TestTabSheet);
    QApplication::processEvents();
    return *Tab().TestPage;
  }
  // A name that is not in the list leaves the selection alone and fails the check at the end. That
  // ASSERT leaves this helper only; the calling test runs on.
  void SelectTest(const std::string& name) {
    QListWidget* list = Page().TestListBox;
    for (int i = 0; i < list->count(); ++i)
      if (platform::ToCodePage1252(list->item(i)->text()) == name) list->setCurrentRow(i);
    QApplication::processEvents();
    ASSERT_EQ(Page().CurrentTest()->Name(), name);
  }
  template <class T>
  T* Control(const char* name) {
    T* control = Tab().findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  // Adds the test to the shared list and returns the same object, so a test can watch the page
  // change it.
  static std::shared_ptr<TTest> NewTestOf(const std::string& className, const std::string& name) {
    std::shared_ptr<TTest> test = CreateTestFromClassName(className);
    test->SetName(name);
    Tests().AddTest(test);
    return test;
  }
};

TEST_F(RulesTestPageTest, EveryStoredClassHasAPage) {
  for (const std::string& name : TestClassNames()) {
    SCOPED_TRACE(name);
    if (name == kDefaultTestClassName) {
      EXPECT_EQ(FindTestClassEntry(name), nullptr);
      continue;
    }
    const TTestClassEntry* entry = FindTestClassEntry(name);
    ASSERT_NE(entry, nullptr);
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(std::string(entry->Heading).rfind("Test Type is: ", 0), 0u);
    EXPECT_NE(Page().PageOf(name), nullptr);
  }
  // The loop finds an entry for each class but the default one; equal sizes then rule out extra
  // entries for classes that do not exist.
  EXPECT_EQ(TestClassTable().size(), TestClassNames().size() - 1);
}

TEST_F(RulesTestPageTest, ARenameIsFollowedByRulesAndLogicalTests) {
  const auto used = NewTestOf("TTagValueTest", "Used");
  NewTestOf("TTagValueTest", "Taken");
  const auto logical = std::dynamic_pointer_cast<TLogicalTest>(NewTestOf("TLogicalTest", "Both"));
  // The logical test and the rule both refer to "Used" by name, so a rename that missed either
  // would leave it pointing at nothing.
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
  // Unlike a rule, where typing "Other" gives "Other1", the suffix here goes on the name the field
  // had when it was entered: "TAKEN" clashes with "Taken" ignoring case, and "Half" becomes
  // "Half1".
  EXPECT_EQ(used->Name(), "Half1");
  EXPECT_EQ(rule->TestName(), "Half1");
  EXPECT_FALSE(Tests().HasDuplicateNames());
}

TEST_F(RulesTestPageTest, TheSizePageWritesOnlyWhatTheUserChanged) {
  const auto size = NewTestOf("TMsgSizeTest", "Size");
  TQuorIniFile ini("", true);
  ini.WriteString("Test-Size", "MaxBytes", "1500000");
  size->LoadFromIni(ini);
  SelectTest("Size");
  auto* edit = Control<QLineEdit>("MsgSizeTestMaskEdit");
  auto* units = Control<QGroupBox>("MsgSizeUnitTestRadioGroup");
  // 1500000 bytes divide evenly by 1000, so the page shows 1500 with unit 1 selected.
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
  // Units 0, 1 and 2 multiply by 1000000, 1000 and 1. The rows share one test and run in order:
  // 3000 in unit 0 would be 3000000000, above the signed 32-bit limit of 2147483647, so the
  // 999000000 of the row before stays and the field goes back to 999.
  const Row rows[] = {
      {"10", 1, "10000", "10"},
      {"500", 2, "500", "500"},
      {"999", 0, "999000000", "999"},
      {"3000", 0, "999000000", "999"},  // beyond 32 bits: refused
      {"x", 1, "10000000", "10"},       // not a number: the unit's default
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Typed);
    // The unit is chosen before typing, so the number is read in the new unit when the field is
    // left.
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
  // The text is in the combo box but the field still has the focus, so the running test must go on
  // matching the old value.
  EXPECT_EQ(KeyOfTest(*tag, "Value"), "viagra");
  test::LeaveField();
  QApplication::processEvents();
  EXPECT_EQ(KeyOfTest(*tag, "Value"), "*invoice*");
  // The other key of the same page is unchanged: leaving one field does not disturb its neighbour.
  EXPECT_EQ(KeyOfTest(*tag, "Tag"), "Subject");
  EXPECT_TRUE(Tab().SavePending());
}

TEST_F(RulesTestPageTest, ATestOfAClassThisBuildCannotMakeKeepsItsSection) {
  const auto tag = NewTestOf("TTagValueTest", "Kept");
  TQuorIniFile ini("", true);
  tag->SaveToIni(ini);
  // Taken out of the list first, so that "Kept" can name only the placeholder added below. Its
  // saved section stays in ini.
  Tests().RemoveTest(tag.get());
  {
    // While this binding lives the class name has no maker, so the factory returns a placeholder
    // for it. The inner braces limit that to this block.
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
  // Unlike a rename, a deletion is not carried into the rules: the rule keeps the missing name,
  // and GetErrors reports it.
  EXPECT_EQ(rule->TestName(), "Second");
  EXPECT_NE(Rules().GetErrors().find("Rule \"R\""), std::string::npos);
}

}  // namespace
}  // namespace halvorn
