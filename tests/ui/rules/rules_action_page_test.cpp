// The Rules tab's "A&ctions" page offscreen, driven by object names as a
// user drives it, over the full rules fixture (an action of every class):
// each class page's controls and the keys they store, read back by
// Python's configparser with every other key unchanged; names of new
// actions, renames that rules and combinations follow, a deleted action
// leaving a shown combination, the combination's order and its loop check;
// the create-action dialog.
#include "ui/rules/rules_action_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "processing/editing_actions.h"
#include "processing/processing_test_support.h"
#include "processing/queue_actions.h"
#include "processing/rules_file.h"
#include "support/test_support.h"
#include "ui/rules/create_new_action_form.h"
#include "ui/rules/rules_tab.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using test::Lines;
using ActionFileKeys = std::map<std::string, std::string>;

// Every key of the saved rules file as configparser reads it:
// "section|key" -> value.
ActionFileKeys ReadActionFileKeys() {
  // The parser is set to leave the file as it stands: "=" alone splits key from value, so a colon
  // stays in the text; no line counts as a comment; a repeated section or key does not raise; "%"
  // is not expanded; and optionxform = str keeps the case of keys, which configparser would
  // otherwise lower. Latin-1 decodes any byte, so no content can stop the reading. A value of
  // several lines is joined with blanks, which keeps one key to one line of output.
  const std::string script =
      "import configparser\n"
      "c = configparser.RawConfigParser(delimiters=('=',), comment_prefixes=(),\n"
      "    inline_comment_prefixes=(), strict=False, interpolation=None)\n"
      "c.optionxform = str\n"
      "with open(r'''" + GetRulesFilePath("Global") + "''', encoding='latin-1') as f:\n"
      "    c.read_file(f)\n"
      "for s in c.sections():\n"
      "    for k, v in c.items(s, raw=True):\n"
      "        print(s + '|' + k + '|' + v.replace('\\n', ' '))\n";
  const test::CommandResult result = test::RunPython(script);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  ActionFileKeys keys;
  for (const std::string& line : test::OutputLines(result.Output)) {
    // The cut is at the second bar: "Action-Action TDeleteAction|DeleteRemote|1" gives the key
    // "Action-Action TDeleteAction|DeleteRemote" and the value "1". Later bars stay in the value,
    // so section names and keys must hold none themselves. A line with fewer than two bars is
    // skipped.
    std::size_t second = line.find('|');
    if (second != std::string::npos) second = line.find('|', second + 1);
    if (second == std::string::npos) continue;
    keys[line.substr(0, second)] = line.substr(second + 1);
  }
  return keys;
}

// The keys of one section: key -> value.
ActionFileKeys SectionKeys(const ActionFileKeys& all, const std::string& section) {
  ActionFileKeys out;
  // The comparison takes in the bar after the section's name, so "Rule-Rule 1" does not also
  // collect the keys of "Rule-Rule 14". A section that is not in the file gives an empty map, not
  // a failure; callers have to check for that.
  for (const auto& [key, value] : all)
    if (key.compare(0, section.size() + 1, section + "|") == 0) out[key.substr(section.size() + 1)] = value;
  return out;
}

// The members are public because the table of the first test holds lambdas that reach them through
// a RulesActionPageTest&. From the class TEST_F derives, protected members could not be reached
// through a reference to the base.
class RulesActionPageTest : public test::ProcessingTest {
 public:
  RulesActionPageTest() {
    test::EnsureQtApplication();
    // Message boxes are answered here instead of waiting for a user. Answer is read when the
    // question comes, so a test can change it between two clicks, and the texts gather in Asked in
    // the order they were put.
    platform::SetMessageDlgAnswerHook([this](const std::string& text, int, platform::TMsgDlgButtons) {
      Asked.push_back(text);
      return Answer;
    });
    LoadFixture();
  }
  ~RulesActionPageTest() override {
    // The tab goes first, while the hook can still answer anything it asks on its way out. The
    // hook holds this fixture's address, so it must be taken away before the fixture is gone.
    FTab.reset();
    platform::SetMessageDlgAnswerHook({});
  }

  void LoadFixture() {
    // The tab shows the lists that are about to be replaced, so it is dropped before they change;
    // the next call of Tab() builds a new one over the loaded rules. This lets a test call
    // LoadFixture again in its middle.
    FTab.reset();
    const std::string folder =
        (fs::path(GetRulesFilePath("Global")).parent_path() / "lists").string();
    fs::create_directories(folder);
    test::WriteFileBytes(folder + "/keywords.txt", "alpha\r\nbeta\r\n");
    // The fixture names its folder as "@FOLDER@", since the real path is known only at run time.
    // The 8 is the length of that mark. The search goes on from the start of the inserted path, so
    // it ends as long as the path does not hold the mark itself.
    std::string fixture = test::ReadFileBytes(test::DataPath("rules_file_full.txt"));
    for (std::size_t at = fixture.find("@FOLDER@"); at != std::string::npos;
         at = fixture.find("@FOLDER@", at))
      fixture.replace(at, 8, folder);
    ASSERT_TRUE(test::WriteFileBytes(GetRulesFilePath("Global"), fixture));
    RestartWithEmptyLists();
    TRulesFile file;
    file.Load(true, "Global");
    // At least 15 actions must have loaded, so a file read in part is reported here and not as a
    // puzzling lookup later. A fatal failure leaves this function but not its caller: the
    // constructor and the test body carry on.
    ASSERT_GT(Actions().Count(), 14);
  }

  // The tab in a shown window, on its Actions page.
  TRulesTab& Tab() {
    // The tab is built at its first use, not in the constructor, so a test can change the running
    // actions beforehand and find them on the page, as the combination test does with "Inner".
    if (!FTab) {
      TRulesTabHooks hooks;
      // Saving writes the running lists to the very path ReadActionFileKeys opens. A test that
      // reads the file after an edit therefore has to bring the save about first, with
      // Tab().Flush().
      hooks.SaveRules = [this]() -> std::string {
        ++Saves;
        test::WriteFileBytes(GetRulesFilePath("Global"), TRulesFile::Build());
        return {};
      };
      FTab = std::make_unique<TRulesTab>(hooks);
      // The width the tab has in the main window at its default size on a
      // screen 1024 wide.
      FTab->resize(980, 600);
      FTab->FSaveDelayMs = 50;
      // The tab is really shown because isVisible() is false for any widget whose window is
      // hidden, and the tests rest on it; leaving a field also needs an active window for the
      // focus to move in.
      test::ShowActive(FTab.get());
      FTab->RulesPageControl->setCurrentWidget(FTab->ActionTabSheet);
      QApplication::processEvents();
    }
    return *FTab;
  }
  TRulesActionPage& Page() { return *Tab().ActionPage; }
  template <class T>
  T* Find(const char* name) {
    // The search is by object name and type, below the Actions page alone. A miss is recorded as a
    // failure and null is still returned, which is why ClickRadio tests the pointer before it
    // clicks.
    T* found = Page().findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  void SelectAction(const std::string& name) {
    // Row i of the texts is row i of the list, and the match is exact, case included. Choosing the
    // row that is already current makes QListWidget signal no change, so a test that wants a page
    // filled afresh must select another action in between.
    Lines items = test::RowTexts(Page().ActionsListBox);
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i] == name) {
        Page().ActionsListBox->setCurrentRow(static_cast<int>(i));
        QApplication::processEvents();
        return;
      }
    ADD_FAILURE() << "no action " << name;
  }
  void ClickRadio(const char* group, int item) {
    // Items count from 0: ("BlackWhiteActionRadioGroup", 1) clicks
    // "BlackWhiteActionRadioGroupItem1". The temporary string behind c_str() lives until the whole
    // statement ends, so it outlasts the search.
    auto* radio = Find<QRadioButton>((std::string(group) + "Item" + std::to_string(item)).c_str());
    if (radio != nullptr) radio->click();
    QApplication::processEvents();
  }
  void Shot(QWidget* widget, const std::string& name) {
    EXPECT_TRUE(widget->grab().save(
        QString::fromStdString(test::OutputFolder("rules_action_page") + "/" + name + ".png")));
  }

  std::vector<std::string> Asked;
  int Answer = platform::mrYes;
  int Saves = 0;
  // Null until Tab() is first called and again after LoadFixture, so a TRulesTab& or a control's
  // pointer taken earlier does not survive a reload.
  std::unique_ptr<TRulesTab> FTab;
};

// Every class page: a control action and the keys it stores, as the saved
// file holds them; every other key of the section stays as it was, and the
// running action is a new object at the same place of the list.
TEST_F(RulesActionPageTest, EachClassPageStoresWhatItsControlsSay) {
  // An empty Expected stands for an entry the page refuses. Such a row must leave the section as
  // it was and keep the same action object, besides telling the user the Message.
  struct Row {
    const char* Action;
    std::function<void(RulesActionPageTest&)> Do;
    ActionFileKeys Expected;  // the keys that change
    const char* Message;      // what the user is told; null for nothing
  };
  const Row rows[] = {
      {"Action TModifyTagAction",
       [](RulesActionPageTest& t) {
         test::TypeInto(t.Find<QComboBox>("ActionTagModComboBox"), "X-Invoice");
         test::LeaveField();
       },
       {{"TagToModify", "X-Invoice"}}, nullptr},
      {"Action TModifyTagAction",
       [](RulesActionPageTest& t) {
         // A header name can hold neither a colon nor a blank, so this entry is refused when the
         // field is left, and the stored TagToModify stays.
         test::TypeInto(t.Find<QComboBox>("ActionTagModComboBox"), "Bad: tag");
         test::LeaveField();
       },
       {}, "\"Bad: tag\" is not a header name."},
      {"Action TModifyTagAction",
       [](RulesActionPageTest& t) {
         test::TypeInto(t.Find<QLineEdit>("ActionTagValEdit"), "new value");
         test::LeaveField();
         t.ClickRadio("ActionTagModRadioGroup", 1);
       },
       {{"Value", "new value"}, {"Append", "1"}}, nullptr},
      {"Action TModifySubjectLineAction",
       [](RulesActionPageTest& t) {
         test::TypeInto(t.Find<QLineEdit>("ActionSubjModEdit"), "[INV]");
         test::LeaveField();
         t.ClickRadio("ModSubjectLineLocRadioGroup", 0);
       },
       {{"Value", "[INV]"}, {"Append", "0"}}, nullptr},
      {"Action TForwardAction",
       [](RulesActionPageTest& t) {
         test::TypeInto(t.Find<QLineEdit>("ActionForwardEdit"), "desk@example.org");
         test::LeaveField();
       },
       {{"Address", "desk@example.org"}}, nullptr},
      {"Action TReportAction",
       [](RulesActionPageTest& t) {
         // The slider runs against the stored number: 9 on the slider is kept as DetailLevel 2,
         // and the next test reads 2 back as 9.
         t.Find<QSlider>("ActionReportDetailTrackBar")->setValue(9);  // a key press
         test::Choose(t.Find<QComboBox>("ActionReportLocationComboBox"), "Attachment information");
         t.Find<QCheckBox>("ReportActionCheckBox")->click();
         test::TypeInto(t.Find<QPlainTextEdit>("ReportActionMemo"), "See below");
         test::LeaveField();
       },
       {{"DetailLevel", "2"}, {"Location", "1"}, {"IncludeTestText", "1"}, {"UserText", "See below"}},
       nullptr},
      {"Action TMakeAttachmentAction",
       [](RulesActionPageTest& t) { t.Find<QCheckBox>("ActionInclPlainTextCheckBox")->click(); },
       {{"IncludePlainText", "1"}}, nullptr},
      {"Action TBounceWithKeyAction",
       [](RulesActionPageTest& t) { t.ClickRadio("UnblockActionRadioGroup", 0); },
       {{"SendToPendhold", "1"}}, nullptr},
      {"Action TSendToPendholdAction",
       [](RulesActionPageTest& t) {
         test::TypeInto(t.Find<QPlainTextEdit>("PendholdActionMemo"), "Held for review");
         test::LeaveField();
       },
       {{"UserText", "Held for review"}}, nullptr},
      {"Action TDeleteAction",
       [](RulesActionPageTest& t) { t.Find<QCheckBox>("ActionDelRemoteCheckBox")->click(); },
       {{"DeleteRemote", "1"}}, nullptr},
      {"Action TSubmitAction", [](RulesActionPageTest& t) { t.ClickRadio("SubmitSendTextRadioGroup", 1); },
       {{"SendFullText", "1"}}, nullptr},
      {"Action TAdjustProbability",
       [](RulesActionPageTest& t) {
         // The order matters: the tab picks the category whose keys are written
         // (ChainLetterAction, ChainLetterProb), and the percent field is on show only from choice
         // 2 upwards, so the choice has to come before the typing.
         t.Find<QTabBar>("CatProbTabControl")->setCurrentIndex(2);  // Chain Letter
         t.ClickRadio("AddSubProbRadioGroup", 2);
         test::TypeInto(t.Find<QLineEdit>("PercentProbMaskEdit"), "42");
         test::LeaveField();
       },
       {{"ChainLetterAction", "2"}, {"ChainLetterProb", "42"}}, nullptr},
      {"Action TBlackWhiteAction", [](RulesActionPageTest& t) { t.ClickRadio("BlackWhiteActionRadioGroup", 0); },
       {{"Value", "y"}}, nullptr},
      {"Action TBlackWhiteAction",
       [](RulesActionPageTest& t) { t.Find<QCheckBox>("WhitelistActionExplainCheckBox")->click(); },
       {{"AddExplanation", "1"}}, nullptr},
      {"Action TTrainAction",
       [](RulesActionPageTest& t) {
         // The number stored for a category is not its place on the probability page: Chain Letter
         // is tab 2 there but is stored as Category 1 here.
         test::Choose(t.Find<QComboBox>("TrainActionCategoryComboBox"), "Chain Letter");
       },
       {{"Category", "1"}}, nullptr},
      {"Action TDeleteAttachmentsAction",
       [](RulesActionPageTest& t) { t.Page().ActionRepititionCheckBox->click(); },
       {{"AllowRepeatedApplications", "0"}}, nullptr},
  };
  for (const Row& row : rows) {
    // A refused entry changes no key: its trace names the message instead.
    SCOPED_TRACE(std::string(row.Action) + " " +
                 (row.Expected.empty() ? std::string(row.Message ? row.Message : "(no change)")
                                       : row.Expected.begin()->first));
    // Several rows work on the same action, so the rules are loaded afresh for each row and no row
    // sees what an earlier one stored.
    LoadFixture();
    Asked.clear();
    const std::string section = std::string("Action-") + row.Action;
    // Holding this reference keeps the old object alive through the edit. A new action can then
    // not be given the same address, which the comparison of before and after at the end of the
    // loop depends on.
    const TActionRef before = Actions().FindByName(row.Action);
    const int index = Actions().IndexOf(before.get());
    SelectAction(row.Action);
    ASSERT_EQ(Page().CurrentAction(), before);
    // The file is written again by TRulesFile::Build before the first reading, so both readings
    // come from the same writer. Otherwise a difference between the hand-kept fixture and the
    // program's own output would look like a change made by the page.
    ASSERT_TRUE(test::WriteFileBytes(GetRulesFilePath("Global"), TRulesFile::Build()));
    const ActionFileKeys old = SectionKeys(ReadActionFileKeys(), section);
    // Without this, a misspelt section would give two empty maps, and a row that expects no change
    // would pass without having looked at anything.
    ASSERT_FALSE(old.empty());
    row.Do(*this);
    Tab().Flush();
    // Starting from the old keys and laying the changes over them makes the comparison cover the
    // whole section: a key that is lost, added or altered beside the expected ones fails the row.
    ActionFileKeys expected = old;
    for (const auto& [key, value] : row.Expected) expected[key] = value;
    EXPECT_EQ(SectionKeys(ReadActionFileKeys(), section), expected);
    EXPECT_EQ(Asked, row.Message == nullptr ? Lines{} : Lines{row.Message});
    const TActionRef after = Actions().FindByName(row.Action);
    EXPECT_EQ(Actions().IndexOf(after.get()), index);
    EXPECT_EQ(after != before, !row.Expected.empty());
    EXPECT_EQ(Page().CurrentAction(), after);
  }
}

// What a page shows: the detail level turned round on the slider; the
// override box only with "BlackList" (a cleared value selects neither);
// the probability labels following the choice.
TEST_F(RulesActionPageTest, PagesShowTheStoredValues) {
  auto report = std::dynamic_pointer_cast<TReportAction>(Actions().FindByName("Action TReportAction"));
  ASSERT_NE(report, nullptr);
  // The settings are a copy, so the change counts only once SetSettings hands it back. It is made
  // before the first SelectAction builds the tab, so the page meets the value when it first shows
  // the action.
  TReportSettings settings = report->Settings();
  settings.DetailLevel = 2;
  report->SetSettings(settings);
  SelectAction("Action TReportAction");
  EXPECT_EQ(Find<QSlider>("ActionReportDetailTrackBar")->value(), 9);
  Shot(&Tab(), "report");

  SelectAction("Action TBlackWhiteAction");  // stored "n", override on
  auto* override = Find<QCheckBox>("BlackWhiteActionCheckBox");
  EXPECT_TRUE(Find<QRadioButton>("BlackWhiteActionRadioGroupItem1")->isChecked());
  EXPECT_TRUE(override->isVisible());
  EXPECT_TRUE(override->isChecked());
  Shot(&Tab(), "blacklist");
  ClickRadio("BlackWhiteActionRadioGroup", 0);
  EXPECT_FALSE(override->isVisible());
  Shot(&Tab(), "whitelist");
  auto blackWhite = std::dynamic_pointer_cast<TBlackWhiteAction>(Actions().FindByName("Action TBlackWhiteAction"));
  blackWhite->SetValue(kTriteUnknown);
  // The value was set on the action behind the page's back. Going to another action and returning
  // makes the list change its row twice, so the page is filled again from the stored value.
  SelectAction("Action TReportAction");
  SelectAction("Action TBlackWhiteAction");
  EXPECT_FALSE(Find<QRadioButton>("BlackWhiteActionRadioGroupItem0")->isChecked());
  EXPECT_FALSE(Find<QRadioButton>("BlackWhiteActionRadioGroupItem1")->isChecked());
  EXPECT_FALSE(override->isVisible());
  // An unrelated change keeps the cleared value.
  Find<QCheckBox>("WhitelistActionExplainCheckBox")->click();
  // The action is looked up again because an edit puts a new object in the list. The earlier
  // pointer would still answer with the value set by hand above, whatever the page had stored.
  blackWhite = std::dynamic_pointer_cast<TBlackWhiteAction>(Actions().FindByName("Action TBlackWhiteAction"));
  EXPECT_EQ(blackWhite->Value(), kTriteUnknown);

  SelectAction("Action TAdjustProbability");
  auto* tabs = Find<QTabBar>("CatProbTabControl");
  tabs->setCurrentIndex(0);  // Commercial Spam
  struct Choice {
    int Item;
    const char* Label1;
    const char* Label2;
  };
  const Choice choices[] = {
      {0, "", "Leave the probability that the messages is a Commercial Spam unchanged"},
      {1, "", "Automatically adjust the probability that the messages is a Commercial Spam"},
      {2, "Set the probability  that the messages is a Commercial Spam to:", "percent"},
      {3, "Add:", "percent to the probability  that the messages is a Commercial Spam"},
      {4, "Subtract:", "percent from the probability that the messages is a Commercial Spam"},
  };
  for (const Choice& choice : choices) {
    SCOPED_TRACE(choice.Item);
    ClickRadio("AddSubProbRadioGroup", choice.Item);
    EXPECT_EQ(Find<QLabel>("ProbLabel1")->text().toStdString(), choice.Label1);
    EXPECT_EQ(Find<QLabel>("ProbLabel2")->text().toStdString(), choice.Label2);
    // Choices 0 and 1 take no number, so their first label is empty and the field is hidden; from
    // 2 on the two labels read as one sentence around the field, as in "Add:" 42 "percent to the
    // probability...".
    EXPECT_EQ(Find<QLineEdit>("PercentProbMaskEdit")->isVisible(), choice.Item >= 2);
    Shot(&Tab(), "probability-" + std::to_string(choice.Item));
  }
  Page().ActionDescriptionButton->setFocus();
  for (const TActionClassEntry& entry : ActionClassTable()) {
    SCOPED_TRACE(entry.ClassName);
    SelectAction(std::string("Action ") + entry.ClassName);
    // With 0 as its start, rfind can match nowhere but at the beginning, so this says that the
    // hint begins with the text.
    EXPECT_EQ(Page().HintText().rfind("|Action to perform is:#", 0), 0u);
    EXPECT_NE(Page().HintText().find(std::string("#General Description of Action:#") + entry.Description),
              std::string::npos);
    Shot(&Tab(), std::string("page-") + entry.ClassName);
    test::ExpectControlsInsideAndApart(Tab());
  }
}

// New names, a rename that the rules and combinations follow, a clash, and
// Delete leaving the combination that named the action.
TEST_F(RulesActionPageTest, NamesRenamesAndDeletes) {
  Page().AddNewAction(CreateActionFromClassName("TDeleteAction"));
  Page().AddNewAction(CreateActionFromClassName("TForwardAction"));
  const Lines items = test::RowTexts(Page().ActionsListBox);
  ASSERT_GE(items.size(), 2u);
  // New actions go to the end of the list. The first finds "New Action" free; the second meets it
  // there and takes "New Action 1".
  EXPECT_EQ(items[items.size() - 2], "New Action");
  EXPECT_EQ(items.back(), "New Action 1");
  EXPECT_EQ(Page().CurrentAction()->Name(), "New Action 1");
  EXPECT_EQ(Page().CurrentAction()->Owner(), "Global");

  SelectAction("Action TDeleteAction");
  test::TypeInto(Page().ActionNameEdit, "Bin it");
  test::LeaveField();
  EXPECT_EQ(Actions().FindByName("Bin it")->ClassName(), "TDeleteAction");
  // Rules and combinations refer to an action by its name, not by its object. A rename that missed
  // one of them would leave it pointing at an action that no longer exists.
  EXPECT_EQ(Rules().FindByName("Rule 8")->Fields().ActionName, "Bin it");
  auto combo = std::dynamic_pointer_cast<TCombinationAction>(Actions().FindByName("Action TCombinationAction"));
  EXPECT_EQ(combo->ActionNames(), (Lines{"Action TBlackWhiteAction", "Action TTrainAction", "Bin it"}));
  // A clash by case alone takes the name at entry with a suffix.
  test::TypeInto(Page().ActionNameEdit, "new action");
  test::LeaveField();
  // The typed text is given up, not numbered: the result is "Bin it1", not "new action1".
  EXPECT_EQ(Page().CurrentAction()->Name(), "Bin it1");
  EXPECT_FALSE(Actions().HasDuplicateNames());
  Tab().Flush();
  const ActionFileKeys keys = ReadActionFileKeys();
  // The keys are "section|key", and at() throws when one is missing, which fails the test. A
  // combination numbers its actions from 1 in the file, so Action3 is the third name, the one
  // renamed twice.
  EXPECT_EQ(keys.at("Rule-Rule 8|Action"), "Bin it1");
  EXPECT_EQ(keys.at("Action-Action TCombinationAction|Action3"), "Bin it1");

  // Deleted: the shown combination leaves it out; the rule lists an error.
  SelectAction("Action TTrainAction");
  Asked.clear();
  Page().DelActionButton->click();
  EXPECT_EQ(Asked, Lines{"Are you sure you want to delete this Action?"});
  EXPECT_EQ(Actions().FindByName("Action TTrainAction"), nullptr);
  SelectAction("Action TCombinationAction");
  const Lines shown = test::RowTexts(Find<QListWidget>("ComboActionCheckListBox"));
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "Action TTrainAction"), 0);
  // The combination held Action TBlackWhiteAction, Action TTrainAction and Bin it1. With the
  // second gone the others close up and keep their order.
  EXPECT_EQ(shown[0], "Action TBlackWhiteAction");
  EXPECT_EQ(shown[1], "Bin it1");
  EXPECT_NE(Rules().GetErrors().find("Rule \"Rule 14\""), std::string::npos);
  // No deletes without Yes.
  Answer = platform::mrNo;
  Page().DelActionButton->click();
  EXPECT_NE(Actions().FindByName("Action TCombinationAction"), nullptr);
}

// The combination page: checked actions in order, Up and Down at the ends,
// a check appending, and a loop refused with nothing stored.
TEST_F(RulesActionPageTest, CombinationOrderAndLoops) {
  auto inner = std::make_shared<TCombinationAction>();
  inner->SetName("Inner");
  // "Inner" refers to the combination under test, which does not refer back yet, so there is no
  // loop until the page is asked to check "Inner" below.
  inner->SetActionNames({"Action TCombinationAction"});
  Actions().Add(inner);
  SelectAction("Action TCombinationAction");
  auto* list = Find<QListWidget>("ComboActionCheckListBox");
  auto* up = Find<QPushButton>("UpComboActionBitBtn");
  auto* down = Find<QPushButton>("DownComboActionBitBtn");
  // The combination is fetched by name at each call, since an edit on the page replaces the object
  // in the list and a kept pointer would go on showing the old order.
  auto names = [] {
    return std::dynamic_pointer_cast<TCombinationAction>(Actions().FindByName("Action TCombinationAction"))
        ->ActionNames();
  };
  list->setCurrentRow(0);
  EXPECT_FALSE(up->isEnabled());
  EXPECT_TRUE(down->isEnabled());
  Shot(&Tab(), "combination-first");
  // The checked actions stand first, here in rows 0 to 2. Down is off at row 2 although unchecked
  // actions follow, because the order has a meaning only among the checked ones.
  list->setCurrentRow(2);  // the last checked item
  EXPECT_TRUE(up->isEnabled());
  EXPECT_FALSE(down->isEnabled());
  up->click();
  EXPECT_EQ(names(), (Lines{"Action TBlackWhiteAction", "Action TDeleteAction", "Action TTrainAction"}));
  // The selection goes along with the moved action, from row 2 to row 1. That is what lets the
  // click on Down below undo this one without selecting again.
  EXPECT_EQ(list->currentItem()->text().toStdString(), "Action TDeleteAction");
  EXPECT_EQ(list->currentRow(), 1);
  down->click();
  EXPECT_EQ(names(), (Lines{"Action TBlackWhiteAction", "Action TTrainAction", "Action TDeleteAction"}));
  // Checking appends; unchecking removes.
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->text() == "Action TForwardAction") list->item(i)->setCheckState(Qt::Checked);
  EXPECT_EQ(names(), (Lines{"Action TBlackWhiteAction", "Action TTrainAction", "Action TDeleteAction",
                            "Action TForwardAction"}));
  list->item(0)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(names(), (Lines{"Action TTrainAction", "Action TDeleteAction", "Action TForwardAction"}));
  // "Inner" performs this combination: checking it would make a loop.
  Asked.clear();
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->text() == "Inner") list->item(i)->setCheckState(Qt::Checked);
  EXPECT_EQ(Asked, Lines{"\"Action TCombinationAction\" would then depend on itself."});
  EXPECT_EQ(names(), (Lines{"Action TTrainAction", "Action TDeleteAction", "Action TForwardAction"}));
  // The refusal has to show on the screen as well: a box left checked would claim an action that
  // the combination does not hold.
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->text() == "Inner") {
      EXPECT_EQ(list->item(i)->checkState(), Qt::Unchecked);
    }
  }
  Shot(&Tab(), "combination");
}

// The create-action dialog: each of the thirteen choices makes its class
// and shows its description; Cancel and the close box make nothing.
TEST_F(RulesActionPageTest, TheCreateDialogMakesTheChosenClass) {
  struct Row {
    const char* Choice;
    const char* ClassName;
    const char* Begins;
  };
  // The rows stand in the dialog's order, since row i is matched with the button "RadioGroup1Item"
  // plus i. The texts are compared letter by letter, so a change of wording in the program has to
  // be made here too.
  const Row rows[] = {
      {"Send to Pendhold", "TSendToPendholdAction", "This action sends the message to the the Pendhold mail queue where the user can check it at their leasure.\nMessages are eventually deleted"},
      {"Modify Subject Line", "TModifySubjectLineAction", "This action appends text to the subject line"},
      {"Delete Message", "TDeleteAction", "This action PERMANENTLY deletes the message.  This is not recomended."},
      {"Make Contents into an Attachment", "TMakeAttachmentAction", "This action will convert the message to an attachment."},
      {"Report Fact", "TReportAction", "This action adds information to the text of the message."},
      {"Forward Message", "TForwardAction", "This action forwards the message to an address that you supply."},
      {"Modify Header Tag", "TModifyTagAction", "This action creates a new, or modifies an existing tag in the email header."},
      {"Bounce With Unblock Code", "TBounceWithKeyAction", "This action sends the email back to the sender along with a key code."},
      {"Combination Action", "TCombinationAction", "This action simply performs a list of other actions."},
      {"Adjust Category Probability", "TAdjustProbability", "Use this action to adjust the probability that a message belongs in one of the Quorvantis categories."},
      {"Black/White List E-mail", "TBlackWhiteAction", "Use this action to flag the e-mail as definitely wanted or definitely unwanted."},
      {"Delete Attachments", "TDeleteAttachmentsAction", "This action will cause any attachments to the e-mail to be permanently deleted."},
      {"Make Plain Text", "TMakePlainTextAction", "This action will remove any formatting (HTML) and convert the contents of the e-mail into plain text"},
  };
  // A class newly offered by the dialog fails here until it has a row. TSubmitAction and
  // TTrainAction have pages of their own but are not among the choices.
  ASSERT_EQ(OfferedActionClasses().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].Choice);
    TCreateNewActionForm form;
    form.resize(640, 460);
    auto* radio = form.findChild<QRadioButton*>(QStringLiteral("RadioGroup1Item%1").arg(i));
    ASSERT_NE(radio, nullptr);
    EXPECT_EQ(radio->text().toStdString(), rows[i].Choice);
    const int result = test::RunModal(form, [&] {
      radio->click();
      EXPECT_EQ(form.Memo1->toPlainText().toStdString().rfind(rows[i].Begins, 0), 0u);
      // The cursor at the start keeps a long description showing its first lines.
      EXPECT_EQ(form.Memo1->textCursor().position(), 0);
      if (i == 0) {
        Shot(&form, "create-action");
        test::ExpectControlsInsideAndApart(form);
      }
      form.OKButton->click();
    });
    EXPECT_EQ(result, platform::mrOk);
    ASSERT_NE(form.Result(), nullptr);
    EXPECT_EQ(form.Result()->ClassName(), rows[i].ClassName);
  }
  for (const bool closeBox : {false, true}) {
    TCreateNewActionForm form;
    // The first choice is made when it opens.
    EXPECT_EQ(form.ChosenClassName(), "TSendToPendholdAction");
    test::RunModal(form, [&] {
      if (closeBox) {
        form.close();
      } else {
        form.CancelButton->click();
      }
    });
    // Since a choice is already made at opening, a null result shows that it is OK, not the
    // choice, that creates the action.
    EXPECT_EQ(form.Result(), nullptr);
  }
  // Through the page: the new action is named, listed and selected.
  const int before = Actions().Count();
  // The click on NewActionButton does not return while the dialog is open, so the answer must come
  // from a timer started before it. The ticks find nothing until the dialog is the active modal
  // window; the timer then stops before OK is clicked.
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&answer] {
    auto* form = dynamic_cast<TCreateNewActionForm*>(QApplication::activeModalWidget());
    if (form == nullptr) return;
    answer.stop();
    // Item 1 is picked because it is not the choice made at opening: the class checked below can
    // then come only from this click.
    form->findChild<QRadioButton*>(QStringLiteral("RadioGroup1Item1"))->click();
    form->OKButton->click();
  });
  answer.start(10);
  Page().NewActionButton->click();
  EXPECT_EQ(Actions().Count(), before + 1);
  EXPECT_EQ(Page().CurrentAction()->ClassName(), "TModifySubjectLineAction");
  EXPECT_EQ(Page().CurrentAction()->Name(), "New Action");
}

}  // namespace
}  // namespace halvorn
