// The user-interface modes and the Protection tab, worked as a user works
// them: controls found by object name, keys and clicks through Qt's event
// delivery, questions and the entry dialog answered once they are open. What
// a change writes is read back from the saved files by Python's
// configparser, an outside reader of the files' format.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDeadlineTimer>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "classify/classify_module.h"
#include "foundation/files/install_folders.h"
#include "foundation/threads/heartbeat.h"
#include "lists/lists_module.h"
#include "lists/phrases_list.h"
#include "lists/phrases_list_form_driver.h"
#include "message/processing_options.h"
#include "platform/dialogs.h"
#include "platform/message_dialog.h"
#include "platform/qt_text.h"
#include "processing/action_list.h"
#include "processing/default_rule_set.h"
#include "processing/processing_module.h"
#include "processing/protection_action.h"
#include "processing/rule_list.h"
#include "processing/rules_file.h"
#include "processing/security_tests.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/test_support.h"
#include "transport/pop3_test_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/keyboard_walk.h"
#include "ui/main_form_test_support.h"
#include "ui/main_window/lite_security_form.h"
#include "ui/started_window_test.h"
#include "ui/tools/status_form.h"
#include "ui/window_layout_check.h"

namespace halvorn::test {
namespace {

using ProtKeys = std::map<std::string, std::string>;

// Every key of the rules file ("R|section|key") and the settings file
// ("S|section|key") as configparser reads them.
ProtKeys ProtReadSavedKeys() {
  // The reader is set up so that it alters as little as possible: "=" is the one delimiter, no
  // prefix starts a comment, interpolation is off, and optionxform keeps the case of key names.
  // Duplicate keys or sections do not raise, since strict is off; the later value wins. Latin-1
  // decodes any byte. Line breaks inside a value become spaces, so that each key is printed as
  // exactly one line.
  const std::string script =
      "import configparser\n"
      "def load(path):\n"
      "    c = configparser.RawConfigParser(delimiters=('=',), comment_prefixes=(),\n"
      "        inline_comment_prefixes=(), strict=False, interpolation=None)\n"
      "    c.optionxform = str\n"
      "    with open(path, encoding='latin-1') as f:\n"
      "        c.read_file(f)\n"
      "    return c\n"
      "for tag, path in (('R', r'''" +
      GetRulesFilePath(kRulesFileOwner) + "'''), ('S', r'''" + GetSettingsFilePath() +
      "''')):\n"
      "    c = load(path)\n"
      "    for s in c.sections():\n"
      "        for k, v in c.items(s, raw=True):\n"
      "            print(tag + '|' + s + '|' + k + '|' + v.replace('\\n', ' '))\n";
  // Both paths are pasted into the script text, so the files are read afresh at every call. A file
  // that cannot be opened makes the script exit with an error, which the next line reports
  // together with Python's output.
  const CommandResult result = RunPython(script);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  ProtKeys keys;
  for (const std::string& line : OutputLines(result.Output)) {
    // The split is at the third bar: "R|ProcessingOptions|WhitelistFriends|0" gives the key
    // "R|ProcessingOptions|WhitelistFriends" and the value "0". Bars further on stay in the value.
    // Each search runs only if the one before found a bar, because npos + 1 wraps to 0 and would
    // start again at the front of the line.
    std::size_t third = line.find('|');
    if (third != std::string::npos) third = line.find('|', third + 1);
    if (third != std::string::npos) third = line.find('|', third + 1);
    if (third == std::string::npos) continue;
    keys[line.substr(0, third)] = line.substr(third + 1);
  }
  return keys;
}

// Both prefixes end in a bar, so a test appends the bare key name to get a full key of the map
// that ProtReadSavedKeys returns.
constexpr const char* kProtAction = "R|Action-Quorvantis Action|";
constexpr const char* kProtOptions = "R|ProcessingOptions|";

// The fixture adds to the started window the ways a user reaches a control: show its page, give it
// the focus, send the key. Lookups go through Form(), the window of the moment, so the helpers
// keep working after Restarted has put a new window in place of the old.
class ProtectionTabTest : public StartedWindowTest {
 protected:
  // Hides the base's Started, which takes two numbers, so that first starts and restarts in these
  // tests use the same pair.
  TMainQuorForm& Started() { return StartedWindowTest::Started(780, 560); }
  // A new window on the same folder, as the next start makes it.
  TMainQuorForm& Restarted() {
    // The old window and the modules have to end first, so that the new ones take their state from
    // the files and not from memory. References and control pointers taken before this call belong
    // to the old window; use the returned one afterwards.
    EndWindowAndModules();
    return Started();
  }

  // Changes the mode as the program's own settings do, not as a click: with this sender no
  // question is asked, which the tests that compare Asked rely on. The handler receives only the
  // sender, so the wanted mode has to be in ModeRadioGroup before the call.
  void SetMode(int mode) {
    Form().ModeRadioGroup = mode;
    Form().ModeRadioGroupClick(TModeSender::Settings);
  }

  // Shows the Protection page the control lies on, so it can be worked.
  void ShowControl(QWidget* control) {
    // The outer tab comes first, then the page inside it. A page is recognised by ancestry, which
    // follows the parent chain and so also works for pages not shown yet. A control that lies on
    // none of the listed pages leaves the inner page controls where they are.
    TMainQuorForm& form = Form();
    ShowTabPages(form, {"ProtectionTabSheet"});
    for (QWidget* page : {FindControl<QWidget>(form, "LiteSpamTabSheet"),
                          FindControl<QWidget>(form, "LiteSecurityTabSheet"),
                          FindControl<QWidget>(form, "LiteSendersTabSheet"),
                          FindControl<QWidget>(form, "LiteSubjectLinesTabSheet"),
                          FindControl<QWidget>(form, "LiteContentTabSheet"),
                          FindControl<QWidget>(form, "LiteUnwantedPhrasesTabSheet")})
      if (page->isAncestorOf(control))
        FindControl<QTabWidget>(form, "ProtectionPageControl")->setCurrentWidget(page);
    // These four pages are nested one level deeper, inside the content page that the loop above
    // has just brought up. Both levels have to be switched, or the control would stay invisible on
    // a page that is current only within its hidden parent.
    for (const char* name :
         {"LitePornoTabSheet", "LiteSexualTabSheet", "LiteProfanityTabSheet", "LiteMiscTabSheet"}) {
      QWidget* page = FindControl<QWidget>(form, name);
      if (page->isAncestorOf(control))
        FindControl<QTabWidget>(form, "LiteContentPageControl")->setCurrentWidget(page);
    }
    // Lets the page changes and the layout take effect before a caller focuses or clicks the
    // control.
    QApplication::processEvents();
  }

  // Presses a key on the control as the user does once it has the focus;
  // `beforeKey` runs once the control is shown and focused (the place to
  // arrange the answer to a dialog the key opens).
  void Press(QWidget* control, int key, const std::function<void()>& beforeKey = {}) {
    // The order matters. Showing the page may itself run handlers, so it precedes beforeKey; and a
    // dialog opened by the key runs its own event loop inside SendKey, so whatever answers that
    // dialog has to be in place before the key is sent.
    ShowControl(control);
    Focus(control);
    if (beforeKey) beforeKey();
    SendKey(control, key);
  }

  // Every question the window asks is answered FAnswer and kept in Asked.
  void AnswerQuestionsHere() {
    // The hook looks at FAnswer when a question comes, not when it is installed, so a test may
    // change the answer between two questions. It ignores which buttons are offered: the test has
    // to pick an answer that fits the question, such as mrOk or mrCancel where Yes and No are not
    // meant.
    SetAskUserOffscreenForTests(true);
    platform::SetMessageDlgAnswerHook(
        [this](const std::string& text, int, platform::TMsgDlgButtons) {
          Asked.push_back(text);
          return FAnswer;
        });
  }
  // No by default: a test that gives no answer of its own sees the questioned change refused.
  int FAnswer = platform::mrNo;

  template <class Control>
  Control* Named(const char* name) {
    // Looks the control up at the time of the call, in the current window. The check is an EXPECT
    // because an ASSERT needs a function returning void; after a failure the caller therefore
    // still gets the null pointer.
    auto* control = Form().findChild<Control*>(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }

  // Null when no built-in action can be made, as after EndProcessingModule. The shared pointer
  // keeps the action alive for a test that holds on to it while the window changes it.
  std::shared_ptr<TQuorvantisAction> Action() { return Form().BuiltInAction(); }
  static TRuleRef BuiltInRule() { return GlobalRuleList()->FindByName(kDefaultRuleName); }
};

// ---------------------------------------------------------------------------
// Texts

TEST(ProtectionTexts, SecurityLabelForEveryLevel) {
  const std::string low = "Protection level is Low.";
  const std::string moderate = "Protection level is Moderate.";
  const std::string high = "Protection level is High.";
  const std::string extreme =
      "Protection level is Extreme.  Warning: This setting is higher than most people would be "
      "choose.";
  // One expected label: the number of the highest test, the words for that level, whether they are
  // red, and the percentage shown.
  struct Row {
    int N;
    std::string Words;
    bool Red;
    int Percent;
  };
  // The percentage is N * 100 / 24 rounded down: 5 gives 500 / 24 = 20, 19 gives 79 and 23 gives
  // 95, so only 24 reaches 100. The words change at 1, 3, 18 and 23. Red marks both ends,
  // everything off and the two Extreme levels.
  const Row rows[] = {
      {0, "All security protection is OFF.", true, 0},
      {1, low, false, 4}, {2, low, false, 8}, {3, moderate, false, 12},
      {4, moderate, false, 16}, {5, moderate, false, 20}, {6, moderate, false, 25},
      {7, moderate, false, 29}, {8, moderate, false, 33}, {9, moderate, false, 37},
      {10, moderate, false, 41}, {11, moderate, false, 45}, {12, moderate, false, 50},
      {13, moderate, false, 54}, {14, moderate, false, 58}, {15, moderate, false, 62},
      {16, moderate, false, 66}, {17, moderate, false, 70}, {18, high, false, 75},
      {19, high, false, 79}, {20, high, false, 83}, {21, high, false, 87},
      {22, high, false, 91}, {23, extreme, true, 95}, {24, extreme, true, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.N);
    EXPECT_EQ(SecurityLevelWords(row.N).Words, row.Words);
    EXPECT_EQ(SecurityLevelWords(row.N).Red, row.Red);
    // The expected text takes the description from the same function the program has, so this loop
    // checks how the label is put together, not what each test is called. The literal text for 19
    // after the loop pins one description as well.
    EXPECT_EQ(TMainQuorForm::SecurityLabelText(row.N),
              row.Words + " (" + std::to_string(row.Percent) +
                  "%)\nAdditional check added to list of checks: " +
                  SecurityTestDescription(row.N));
  }
  EXPECT_EQ(TMainQuorForm::SecurityLabelText(19),
            "Protection level is High. (79%)\nAdditional check added to list of checks: E-mail "
            "contains an inline attachment that is moderately dangerous");
}

// The dialog shares the level's words with the tab but shows neither a percentage nor an added
// check. Level 0 has a further line telling that mail passes unmodified; 5 and 24 end after the
// words.
TEST(ProtectionTexts, SecurityDialogLabel) {
  EXPECT_EQ(LiteSecurityLabelText(0),
            "Below are the security tests that Quorvantis will perform.\nAll security protection "
            "is OFF.\nAll mail will be let through unmodified due to security concerns");
  EXPECT_EQ(LiteSecurityLabelText(24),
            "Below are the security tests that Quorvantis will perform.\nProtection level is "
            "Extreme.  Warning: This setting is higher than most people would be choose.");
  EXPECT_EQ(LiteSecurityLabelText(5),
            "Below are the security tests that Quorvantis will perform.\nProtection level is "
            "Moderate.");
}

// Pins how a control's hint string becomes the text of the pane, without a window: HintPaneText is
// called on plain strings.
TEST(ProtectionTexts, HintPaneText) {
  struct Row {
    std::string Hint;
    std::string Shown;
  };
  // In the first row the part up to the first bar is dropped, "##" becomes one "#", a single "#" a
  // line break, and "~" vanishes: "a##b#c~d" gives "a#b", break, "cd". Without a bar the whole
  // string is used. A second bar is ordinary text, and the product name is replaced. The last row
  // shows the limit: 10000 characters are cut to 9999.
  const Row rows[] = {
      {"Short|a##b#c~d", "a#b\r\ncd"},
      {"no bar at all#second", "no bar at all\r\nsecond"},
      {"x|Quorvantis checks|more", "Halvorn checks|more"},
      {"|", ""},
      {"|" + std::string(10000, 'q'), std::string(9999, 'q')},
  };
  for (const Row& row : rows) {
    // Only the start of the hint goes into the trace; the last row is over ten thousand characters
    // long and would bury a failure message.
    SCOPED_TRACE(row.Hint.substr(0, 40));
    EXPECT_EQ(TMainQuorForm::HintPaneText(row.Hint), row.Shown);
  }
}

// The label, the action box and the bulk mail box all follow the slider's value change, so no save
// or page change is needed between the steps.
TEST_F(ProtectionTabTest, SpamLabelAtTheSliderEnds) {
  TMainQuorForm& form = Started();
  struct Row {
    int Position;
    std::string Text;
    bool Enabled;
  };
  // The percentage in the label is 101 minus the position: 29 gives 72, 30 gives 71 and 50 gives
  // 51. Position 0 gives 101, which no probability can reach, and so means off. Rows 29 and 30
  // stand on either side of the place where "only if" turns into "even if".
  const Row rows[] = {
      {0, "All spam protection is OFF", false},
      {29,
       "Send the e-mail to the Pendhold\nonly if there is a 72% probability that an e-mail is "
       "spam.",
       true},
      {30,
       "Send the e-mail to the Pendhold\neven if there is a 71% probability that an e-mail is "
       "spam.",
       true},
      {50,
       "Send the e-mail to the Pendhold\neven if there is a 51% probability that an e-mail is "
       "spam.",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Position);
    // The slider starts at 25, so the first row's 0 is a real change; setting a QSlider to the
    // value it already has emits nothing and would leave the label untouched.
    FindControl<QSlider>(form, "LiteSpamThresholdTrackBar")->setValue(row.Position);
    EXPECT_EQ(platform::ToCodePage1252(FindControl<QLabel>(form, "SpamLabel")->text()), row.Text);
    // With spam protection off there is nothing to do with spam, so the choice of action and the
    // bulk mail box are disabled together.
    EXPECT_EQ(FindControl<QComboBox>(form, "LiteSpamActionComboBox")->isEnabled(), row.Enabled);
    EXPECT_EQ(FindControl<QCheckBox>(form, "LiteBulkMailCheckBox")->isEnabled(), row.Enabled);
  }
}

// ---------------------------------------------------------------------------
// Controls -> saved files

TEST_F(ProtectionTabTest, EachControlReachesTheSavedFiles) {
  TMainQuorForm& form = Started();
  // The controls start as a new action holds it, and a new folder's action
  // is a new action.
  EXPECT_EQ(FindControl<QSlider>(form, "LiteSpamThresholdTrackBar")->value(), 25);
  // The rows below build on these starting values: one Left from 20 gives the 19 of the "security
  // slider 19" row.
  EXPECT_EQ(FindControl<QSlider>(form, "SecurityTrackBar")->value(), 20);
  ASSERT_NE(Action(), nullptr);
  // Compares all settings at once with a default-constructed action, so that showing the window is
  // known not to have changed any of them before the first control is worked.
  EXPECT_EQ(Action()->Settings(), TQuorvantisAction().Settings());

  // One user step: the mode it is done in, the step itself, and the saved keys it has to lead to.
  // The step is a function so that its controls are looked up and used only after the row's mode
  // has been set.
  struct Row {
    const char* Name;
    int Mode;
    std::function<void()> Act;
    std::vector<std::pair<std::string, std::string>> Keys;
  };
  // The rows share one window and run in order, and their effects add up: "the bulk label" undoes
  // the row that ticked the bulk box, the tag dialog needs the row that chose tagging, and the
  // checks after the restart expect the sum of them all. Moving or removing a row can therefore
  // break later ones. The modes go from Lite through Advanced to Power User, so each control is
  // worked in a mode that shows it.
  const Row rows[] = {
      {"web bugs off",
       kUiModeLite,
       [&] { Press(Named<QCheckBox>("LiteRulesWebBugsCheckBox"), Qt::Key_Space); },
       {{std::string(kProtAction) + "WebBugs", "0"}}},
      {"spam slider 0",
       kUiModeLite,
       [&] { Press(Named<QSlider>("LiteSpamThresholdTrackBar"), Qt::Key_Home); },
       {{std::string(kProtAction) + "SpamThreshold", "101"}}},
      {"spam slider 50",
       kUiModeLite,
       [&] { Press(Named<QSlider>("LiteSpamThresholdTrackBar"), Qt::Key_End); },
       {{std::string(kProtAction) + "SpamThreshold", "51"}}},
      {"porno check box off",
       kUiModeLite,
       [&] { Press(Named<QCheckBox>("LitePornoCheckBox"), Qt::Key_Space); },
       {{std::string(kProtAction) + "PornoAction", "2"}}},
      {"misc check box on",
       kUiModeLite,
       [&] { Press(Named<QCheckBox>("LiteMiscPhrasesCheckBox"), Qt::Key_Space); },
       {{std::string(kProtAction) + "MiscPhrasesAction", "0"}}},
      {"block all attachments",
       kUiModeLite,
       [&] { Press(Named<QRadioButton>("AttachBlockRadioGroupItem0"), Qt::Key_Space); },
       {{std::string(kProtAction) + "AttachmentBlocking", "0"}}},
      {"do not screen web content",
       kUiModeLite,
       [&] { Press(Named<QRadioButton>("HtmlBlockRadioGroupItem2"), Qt::Key_Space); },
       {{std::string(kProtAction) + "HtmlBlocking", "2"}}},
      {"banned senders deleted",
       kUiModeAdvanced,
       [&] { Press(Named<QRadioButton>("LiteBannedSendersActRadioGroupItem1"), Qt::Key_Space); },
       {{std::string(kProtAction) + "DelBannedSender", "1"}}},
      {"banned subjects deleted",
       kUiModeAdvanced,
       [&] { Press(Named<QRadioButton>("LiteBannedSubjRadioGroupItem1"), Qt::Key_Space); },
       {{std::string(kProtAction) + "DelBannedSubj", "1"}}},
      {"profanity deleted",
       kUiModeAdvanced,
       [&] { Press(Named<QRadioButton>("LiteProfanityRadioGroupItem1"), Qt::Key_Space); },
       {{std::string(kProtAction) + "ProfanityAction", "1"}}},
      {"unsubscribed bulk is spam",
       kUiModeAdvanced,
       [&] { Press(Named<QCheckBox>("LiteBulkMailCheckBox"), Qt::Key_Space); },
       {{std::string(kProtAction) + "OnlySubscribedBulk", "1"}}},
      {"the bulk label toggles it back",
       kUiModeAdvanced,
       [&] {
         // The click goes to the label, not to the check box, and has to turn the box ticked by
         // the row before off again; the key therefore returns from 1 to 0.
         ShowControl(FindControl<QLabel>(form, "Label140"));
         ClickOn(FindControl<QLabel>(form, "Label140"));
       },
       {{std::string(kProtAction) + "OnlySubscribedBulk", "0"}}},
      {"friends not approved",
       kUiModeAdvanced,
       [&] { Press(Named<QCheckBox>("LiteAddWhiteListedCheckBox"), Qt::Key_Space); },
       {{std::string(kProtOptions) + "WhitelistFriends", "0"}}},
      {"spam deleted",
       kUiModeAdvanced,
       [&] {
         // The choice is made by its visible text while the file holds a number: deleting is saved
         // as 2, tagging as 0.
         ShowControl(FindControl<QComboBox>(form, "LiteSpamActionComboBox"));
         Choose(FindControl<QComboBox>(form, "LiteSpamActionComboBox"), "Delete the e-mail");
       },
       {{std::string(kProtAction) + "SpamAction", "2"}}},
      {"spam tagged",
       kUiModeAdvanced,
       [&] {
         // Besides its own key this row prepares the next one: the button that edits the tag is
         // shown only while tagging is the chosen action.
         ShowControl(FindControl<QComboBox>(form, "LiteSpamActionComboBox"));
         Choose(FindControl<QComboBox>(form, "LiteSpamActionComboBox"),
                "Add \"[SPAM]\" to the subject line of the e-mail");
       },
       {{std::string(kProtAction) + "SpamAction", "0"}}},
      {"the tag through its dialog",
       kUiModeAdvanced,
       [&] {
         // The answer is typed with blanks around it, and the saved tag has none: "  [JUNK] "
         // becomes "[JUNK]". The record of what the dialog showed proves that it opened with the
         // current tag, and the first entry of the action box has to be reworded at once, before
         // any save.
         TEntrySeen seen;
         Press(Named<QPushButton>("LiteSpamModifierButton"), Qt::Key_Space,
               [&] { AnswerEntry("  [JUNK] ", &seen); });
         EXPECT_EQ(seen.Caption, "Enter text you would like to be added to the subject line of spam");
         EXPECT_EQ(seen.Initial, "[SPAM]");
         EXPECT_EQ(platform::ToCodePage1252(
                       FindControl<QComboBox>(form, "LiteSpamActionComboBox")->itemText(0)),
                   "Add \"[JUNK]\" to the subject line of the e-mail");
       },
       {{std::string(kProtAction) + "SpamSubjModifier", "[JUNK]"},
        {std::string(kProtAction) + "SpamAction", "0"}}},
      {"security slider 19",
       kUiModePowerUser,
       [&] { Press(Named<QSlider>("SecurityTrackBar"), Qt::Key_Left); },
       {{std::string(kProtAction) + "SecurityTest1", "1"},
        {std::string(kProtAction) + "SecurityTest19", "1"},
        {std::string(kProtAction) + "SecurityTest20", "0"},
        {"S|MainForm|Mode", "2"}}},
      {"security slider 0",
       kUiModePowerUser,
       [&] { Press(Named<QSlider>("SecurityTrackBar"), Qt::Key_Home); },
       {{std::string(kProtAction) + "SecurityTest1", "0"},
        {std::string(kProtAction) + "SecurityTest19", "0"}}},
  };
  // For the two slider rows at the end, a position means a run of tests from the first on: 19
  // saves tests 1 to 19 as 1 and test 20 as 0, and position 0 saves test 1 and test 19 as 0.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    SetMode(row.Mode);
    row.Act();
    // Changes are written by a timer some time later, not by the control itself. Reading the files
    // before that save would show the row before.
    WaitForSave();
    const ProtKeys keys = ProtReadSavedKeys();
    for (const auto& [key, value] : row.Keys) {
      const auto found = keys.find(key);
      // Fatal, because the next line dereferences the iterator; a missing key ends the test here
      // with its name.
      ASSERT_NE(found, keys.end()) << key;
      EXPECT_EQ(found->second, value) << key;
    }
    // None of the steps may switch the built-in rule off, whatever the mode. A missing key makes
    // at() throw, which the test framework reports as a failure.
    EXPECT_EQ(keys.at("R|Rule-Quorvantis Rule|Enabled"), "1");
  }
  // The first 31 characters are exactly the level's sentence; the percentage and the added check
  // that follow are left out of the comparison.
  EXPECT_EQ(
      platform::ToCodePage1252(FindControl<QLabel>(form, "SecurityLabel")->text()).substr(0, 31),
      "All security protection is OFF.");

  // The next start shows every control as saved, and saving again changes
  // nothing in either file.
  const std::string rules = ReadFileBytes(GetRulesFilePath(kRulesFileOwner));
  // Taken before the restart, so that the comparison at the end spans both loading the files and
  // saving them again.
  const ProtKeys before = ProtReadSavedKeys();
  TMainQuorForm& again = Restarted();
  EXPECT_EQ(UiMode.load(), kUiModePowerUser);
  EXPECT_TRUE(FindControl<QRadioButton>(again, "ModePowerUserRadioButton")->isChecked());
  EXPECT_FALSE(FindControl<QCheckBox>(again, "LiteRulesWebBugsCheckBox")->isChecked());
  EXPECT_EQ(FindControl<QSlider>(again, "LiteSpamThresholdTrackBar")->value(), 50);
  EXPECT_EQ(FindControl<QSlider>(again, "SecurityTrackBar")->value(), 0);
  // The id of a button in its group is the number at the end of its object name, and also the
  // number saved: the first choice is 0, the third 2.
  EXPECT_EQ(FindControl<QButtonGroup>(again, "AttachBlockRadioGroupButtons")->checkedId(), 0);
  EXPECT_EQ(FindControl<QButtonGroup>(again, "HtmlBlockRadioGroupButtons")->checkedId(), 2);
  EXPECT_EQ(FindControl<QButtonGroup>(again, "LiteBannedSendersActRadioGroupButtons")->checkedId(),
            1);
  EXPECT_EQ(FindControl<QButtonGroup>(again, "LiteBannedSubjRadioGroupButtons")->checkedId(), 1);
  EXPECT_EQ(FindControl<QButtonGroup>(again, "LitePornoRadioGroupButtons")->checkedId(),
            2);  // pornographic: nothing
  EXPECT_EQ(FindControl<QButtonGroup>(again, "LiteProfanityRadioGroupButtons")->checkedId(),
            1);  // profanity: delete
  EXPECT_EQ(FindControl<QButtonGroup>(again, "LiteMiscRadioGroupButtons")->checkedId(),
            0);  // miscellaneous: Pendhold
  EXPECT_FALSE(FindControl<QCheckBox>(again, "LiteBulkMailCheckBox")->isChecked());
  EXPECT_FALSE(FindControl<QCheckBox>(again, "LiteAddWhiteListedCheckBox")->isChecked());
  // No row touched this box, so it still has to show its starting value; the one beside it was
  // cleared by the "friends not approved" row.
  EXPECT_TRUE(FindControl<QCheckBox>(again, "LiteAddRecipCheckBox")->isChecked());
  EXPECT_EQ(FindControl<QComboBox>(again, "LiteSpamActionComboBox")->currentIndex(), 0);
  EXPECT_EQ(FindControl<QComboBox>(again, "LiteSpamActionComboBox")->itemText(0).toStdString(),
            "Add \"[JUNK]\" to the subject line of the e-mail");
  // Saves straight away instead of waiting for a change, since nothing has changed. The rules file
  // then has to match byte for byte, while the comparison of keys covers the settings file too.
  again.SaveSettings();
  EXPECT_EQ(ReadFileBytes(GetRulesFilePath(kRulesFileOwner)), rules);
  EXPECT_EQ(ProtReadSavedKeys(), before);
}

// Approving recipients or sent subject lines needs outgoing processing: OK
// turns it on, Cancel gives the approval up.
TEST_F(ProtectionTabTest, ApprovingRecipientsAsksForOutgoingProcessing) {
  TMainQuorForm& form = Started();
  AnswerQuestionsHere();
  SetMode(kUiModeAdvanced);
  struct Row {
    const char* Box;
    int Answer;
    const char* Intercept;
    const char* Recipients;
    const char* Subjects;
  };
  // The rows follow one another. OK turns interception on and keeps both approvals. Cancel on the
  // same box leaves outgoing processing off, and with it the approval of sent subject lines goes
  // as well, so all three keys are 0. The third row starts from there: OK on the subject box
  // brings back interception and subjects, while recipients stay 0 because that box was not
  // touched.
  const Row rows[] = {
      {"LiteAddRecipCheckBox", platform::mrOk, "1", "1", "1"},
      {"LiteAddRecipCheckBox", platform::mrCancel, "0", "0", "0"},
      {"LiteApprSubjCheckBox", platform::mrOk, "1", "0", "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Box) + " " + std::to_string(row.Answer));
    auto* box = Named<QCheckBox>(row.Box);
    if (box->isChecked()) Press(box, Qt::Key_Space);  // clearing asks nothing
    EXPECT_TRUE(Asked.empty());
    // Sets up the case the question is about: outgoing processing is off when the box gets ticked.
    // A row answered with OK leaves it on, so this has to be done anew for each row.
    form.ProcessOutgoingCheckBox = false;
    FAnswer = row.Answer;
    Press(box, Qt::Key_Space);
    EXPECT_EQ(Asked, std::vector<std::string>{
                         "This option requires that Halvorn process outgoing email which is "
                         "currently disabled\r\nWould you like to re-enable it?"});
    // Emptied so that the next row compares its own questions and not the sum of all so far.
    Asked.clear();
    WaitForSave();
    const ProtKeys keys = ProtReadSavedKeys();
    // The answer shows in two files: interception is kept in the settings file, the two approvals
    // among the processing options of the rules file.
    EXPECT_EQ(keys.at("S|LSP|InterceptSMTP"), row.Intercept);
    EXPECT_EQ(keys.at(std::string(kProtOptions) + "WhitelistRecipients"), row.Recipients);
    EXPECT_EQ(keys.at(std::string(kProtOptions) + "WhitelistSentSubjectLines"), row.Subjects);
  }
  // Turning outgoing processing off while sent subject lines are approved
  // asks to give that up: Cancel keeps processing on, OK clears both boxes.
  form.ProcessOutgoingCheckBox = false;
  FAnswer = platform::mrCancel;
  // The field is set first and the handler called after it, in the order a click would have: the
  // handler finds the box already cleared and has to tick it again when the user cancels.
  form.ProcessOutgoingCheckBoxClick();
  EXPECT_EQ(Asked, std::vector<std::string>{"You have requested that Halvorn whitelist subject "
                                            "lines you send.\r\nWould you like to disable this "
                                            "feature?"});
  EXPECT_TRUE(form.ProcessOutgoingCheckBox);
  EXPECT_TRUE(FindControl<QCheckBox>(form, "LiteApprSubjCheckBox")->isChecked());
  form.ProcessOutgoingCheckBox = false;
  FAnswer = platform::mrOk;
  form.ProcessOutgoingCheckBoxClick();
  EXPECT_FALSE(form.ProcessOutgoingCheckBox);
  EXPECT_FALSE(FindControl<QCheckBox>(form, "LiteApprSubjCheckBox")->isChecked());
  // Read from memory, without waiting for a save: the option itself has to change with the box,
  // since mail processing goes by the option.
  EXPECT_FALSE(GetProcessingOptions(kSingleUserName).WhitelistSentSubjectLines);
}

// ---------------------------------------------------------------------------
// Modes

TEST_F(ProtectionTabTest, EachModeShowsItsControls) {
  TMainQuorForm& form = Started();
  // Lite mode hides these, and both other modes show them. They lie on several different pages.
  const std::vector<std::string> advancedOnly = {
      "LiteAddRecipCheckBox", "AddSendersLabel", "LiteAddWhiteListedCheckBox",
      "FriendsOfRecipLabel", "LiteApprSubjCheckBox", "AddSubjectLineLabel",
      "LiteBannedSendersActRadioGroup", "LiteBannedSubjRadioGroup", "LiteSecurityButton",
      "LiteViewFileTypesButton", "BulkIsSpamGroupBox"};
  struct Row {
    int Mode;
    bool Content;  // LiteContentTabSheet, else LiteUnwantedPhrasesTabSheet
    const char* SecurityPage;
  };
  // Lite comes both first and last, so that what the richer modes showed is also proved to be
  // hidden again on the way back.
  const Row rows[] = {{kUiModeLite, false, "SecurityBlockingPage"},
                      {kUiModeAdvanced, true, "SecurityBlockingPage"},
                      {kUiModePowerUser, true, "SecuritySliderPage"},
                      {kUiModeLite, false, "SecurityBlockingPage"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Mode);
    SetMode(row.Mode);
    // The button ids in the mode group are the mode numbers themselves, so the checked id can be
    // compared directly with the mode.
    EXPECT_EQ(FindControl<QButtonGroup>(form, "ModeRadioGroupButtons")->checkedId(), row.Mode);
    EXPECT_TRUE(
        FindControl<QTabWidget>(form, "MainPageControl")
            ->isTabVisible(FindControl<QTabWidget>(form, "MainPageControl")
                               ->indexOf(FindControl<QWidget>(form, "ProtectionTabSheet"))));
    for (const std::string& name : advancedOnly) {
      auto* control = form.findChild<QWidget*>(QString::fromStdString(name));
      ASSERT_NE(control, nullptr) << name;
      // isHidden asks whether the control itself was hidden. isVisible would be false for
      // everything on a page that is not the current one and could not tell the modes apart here.
      EXPECT_EQ(!control->isHidden(), row.Mode != kUiModeLite) << name;
    }
    // The two pages for unwanted phrases take each other's place: the simple one in Lite, the one
    // with nested pages in the other modes.
    EXPECT_EQ(FindControl<QTabWidget>(form, "ProtectionPageControl")
                  ->isTabVisible(FindControl<QTabWidget>(form, "ProtectionPageControl")
                                     ->indexOf(FindControl<QWidget>(form, "LiteContentTabSheet"))),
              row.Content);
    EXPECT_EQ(FindControl<QTabWidget>(form, "ProtectionPageControl")
                  ->isTabVisible(
                      FindControl<QTabWidget>(form, "ProtectionPageControl")
                          ->indexOf(FindControl<QWidget>(form, "LiteUnwantedPhrasesTabSheet"))),
              !row.Content);
    EXPECT_EQ(FindControl<QStackedWidget>(form, "SecurityNotebook")
                  ->currentWidget()
                  ->objectName()
                  .toStdString(),
              row.SecurityPage);
    const std::string checkHint =
        TMainQuorForm::HintOf(FindControl<QPushButton>(form, "CheckForMailNowButton"));
    EXPECT_NE(checkHint.find(row.Mode == kUiModePowerUser ? "\"Client\" tab"
                                                          : "automatically check"),
              std::string::npos);
    // Every tab and page the hint sends the user to is one of the window's.
    std::set<std::string> captions;
    // Captions are collected without the "&" that marks the mnemonic, because the hint names tabs
    // the way the user reads them.
    for (QTabWidget* tabs : form.findChildren<QTabWidget*>())
      for (int i = 0; i < tabs->count(); ++i)
        captions.insert(tabs->tabText(i).remove(QLatin1Char('&')).toStdString());
    for (const char* kind : {"\" tab", "\" page"}) {
      for (std::size_t at = checkHint.find(kind); at != std::string::npos;
           at = checkHint.find(kind, at + 1)) {
        // The match starts at the closing quote, so the search backwards for the opening one
        // begins a character before it. In "Client" tab the name between the quotes is Client, six
        // characters long.
        const std::size_t open = checkHint.rfind('"', at - 1);
        const std::string named = checkHint.substr(open + 1, at - open - 1);
        EXPECT_EQ(captions.count(named), 1u) << named << " in " << checkHint;
      }
    }
    // The Receiving tab's attachment option is the Power User's, without
    // that tab having to be opened after the change.
    auto* attached = form.findChild<QWidget*>(QStringLiteral("AttachedFilesCheckBox"));
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(!attached->isHidden(), row.Mode == kUiModePowerUser);
    // The held-mail count shows once on the Status tab.
    EXPECT_NE(FindControl<QLabel>(form, "SpamOnlyPendLabel")->isHidden(),
              FindControl<QLabel>(form, "PendholdLabel")->isHidden());
  }
}

// Runs `act` on the status window once it is the open modal window.
void WhenStatusOpen(std::function<void(TStatusFrm*)> act) {
  // Needed because the status window runs its own event loop inside the call that opens it: only a
  // timer already running can act on it. The timer stops before `act`, since `act` may process
  // events and would otherwise be entered again, and it deletes itself later because it is still
  // inside its own signal. If no status window opens, `act` is not run, so callers keep a flag to
  // check that it was.
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    if (auto* status = dynamic_cast<TStatusFrm*>(QApplication::activeModalWidget())) {
      poll->stop();
      poll->deleteLater();
      act(status);
    }
  });
  poll->start();
}

// Three ways a change of mode can go are played in order in one window: refused at the question,
// given up while the incoming thread is being halted, and carried through. The first two have to
// leave mode, button, thread and file as they were.
TEST_F(ProtectionTabTest, TheUsersClickAsksAndNoOrACancelledHaltChangesNothing) {
  TMainQuorForm& form = Started();
  AnswerQuestionsHere();
  // The bytes of the file before any click, to compare with after both refusals.
  const std::string settings = ReadFileBytes(GetSettingsFilePath());
  struct Question {
    QRadioButton* Button;
    const char* Text;
  };
  const Question questions[] = {
      {FindControl<QRadioButton>(form, "ModeAdvancedRadioButton"),
       "You are switching Advanced Mode which is more powerful but a bit more complicated.\r\n"
       "Do you wish to continue?"},
      {FindControl<QRadioButton>(form, "ModePowerUserRadioButton"),
       "You are switching Power User Mode which is the most powerful but more complicated.\r\n"
       "Do you wish to continue?"},
  };
  FAnswer = platform::mrNo;
  for (const Question& question : questions) {
    SCOPED_TRACE(question.Text);
    Press(question.Button, Qt::Key_Space);
    EXPECT_EQ(Asked, std::vector<std::string>{question.Text});
    Asked.clear();
    EXPECT_EQ(UiMode.load(), kUiModeLite);
    // The click had already moved the mark to the other button, so a refusal has to put it back;
    // otherwise the group and the real mode would disagree.
    EXPECT_TRUE(FindControl<QRadioButton>(form, "ModeLiteRadioButton")->isChecked());
  }
  // The same mode asks nothing.
  Press(FindControl<QRadioButton>(form, "ModeLiteRadioButton"), Qt::Key_Space);
  EXPECT_TRUE(Asked.empty());
  EXPECT_EQ(UiMode.load(), kUiModeLite);

  // Yes, but the incoming thread does not halt and the user cancels the
  // wait in the status window.
  Incoming->IgnorePause = true;
  Incoming->Busy = true;
  form.StartProcessIncomingThread();
  // The worker has to be seen at work first: if the change of mode came earlier, there might be
  // nothing to halt and the status window might not open.
  ASSERT_TRUE(AtWork(Incoming));
  // The poll interval for the halt is set to 20 so that the wait reacts quickly.
  SetTiming(form, &TFormTimings::HaltPollMs, 20);
  FAnswer = platform::mrYes;
  bool statusSeen = false;
  // The watcher for the status window is started in beforeKey: the key press returns only after
  // question and halt are over, too late to cancel anything.
  Press(FindControl<QRadioButton>(form, "ModeAdvancedRadioButton"), Qt::Key_Space, [&] {
    WhenStatusOpen([&](TStatusFrm* status) {
      statusSeen = true;
      EXPECT_EQ(platform::ToCodePage1252(status->Label2->text()),
                "Halting Processing To Change Mode");
      EXPECT_TRUE(status->grab().save(QString::fromStdString(
          OutputFolder("protection_tab") + "/mode-halt-status.png")));
      ClickOn(status->Button1);
    });
  });
  EXPECT_TRUE(statusSeen);
  EXPECT_EQ(Asked.size(), 1u);
  Asked.clear();
  EXPECT_EQ(UiMode.load(), kUiModeLite);
  EXPECT_TRUE(FindControl<QRadioButton>(form, "ModeLiteRadioButton")->isChecked());
  {
    TCriticalSectionGuard guard(ThreadListLock());
    TQuorThread* thread = nullptr;
    ASSERT_TRUE(FindThreadByHandle(form.Supervisor().Handle(TMailWorker::Incoming), thread));
    // Cancelling has to take the pause request back too. Left standing, it would stop the thread
    // at its next check although the mode was never changed.
    EXPECT_FALSE(static_cast<StandInWorker*>(thread)->PauseRequested.load());
  }
  // Gives a save that might still be queued the chance to be announced, so that the idle timer and
  // the unchanged file really show that nothing was to be saved.
  QApplication::processEvents();
  EXPECT_FALSE(FindControl<QTimer>(form, "ChangeSaveTimer")->isActive());
  EXPECT_EQ(ReadFileBytes(GetSettingsFilePath()), settings);

  // A thread that halts: the mode changes once it has suspended itself.
  Incoming->IgnorePause = false;
  Press(FindControl<QRadioButton>(form, "ModeAdvancedRadioButton"), Qt::Key_Space);
  EXPECT_EQ(UiMode.load(), kUiModeAdvanced);
  // The thread stays suspended after the change, while the request itself is gone again, as the
  // next check shows; so a later resume lets it go on instead of pausing at once.
  EXPECT_TRUE(WorkerSuspended(form.Supervisor().Handle(TMailWorker::Incoming)));
  {
    TCriticalSectionGuard guard(ThreadListLock());
    TQuorThread* thread = nullptr;
    ASSERT_TRUE(FindThreadByHandle(form.Supervisor().Handle(TMailWorker::Incoming), thread));
    EXPECT_FALSE(static_cast<StandInWorker*>(thread)->PauseRequested.load());
  }
  WaitForSave();
  EXPECT_EQ(ProtReadSavedKeys().at("S|MainForm|Mode"), "1");
  Incoming->Busy = false;
}

// A resting incoming thread is asked to pause too: arriving mail wakes it
// from another thread at any moment, and it must find the request until the
// mode is set.
TEST_F(ProtectionTabTest, ARestingIncomingThreadIsPausedWhileTheModeChanges) {
  // Shared with the factory by pointer, not by reference to a local: the window is a member of the
  // fixture and outlives the test body, and its closing may still call the function below.
  auto requests = std::make_shared<std::vector<std::pair<bool, int>>>();  // pause, mode then
  TMailWorkerFactory workers = StandInWorkers(Download, Incoming);
  workers.SetIncomingPauseRequest = [requests](TQuorThread& thread, bool pause) {
    requests->emplace_back(pause, UiMode.load());
    static_cast<StandInWorker&>(thread).PauseRequested = pause;
  };
  // The window is made here, and before Started, because the factory with the recording function
  // has to be given to its constructor.
  FForm = std::make_unique<TMainQuorForm>(workers);
  // Stopped so that the timer does not start a check for mail in the middle of the test.
  FindControl<QTimer>(*FForm, "CheckForMailTimer")->stop();
  FForm->Intercept().MarkVerified();
  FForm->ShutDownSequence().SetWaits(400, 400);
  TMainQuorForm& form = Started();
  form.StartProcessIncomingThread();
  ASSERT_TRUE(
      Eventually([&] { return WorkerSuspended(form.Supervisor().Handle(TMailWorker::Incoming)); }));
  SetMode(kUiModeAdvanced);
  EXPECT_EQ(UiMode.load(), kUiModeAdvanced);
  // Asked to pause while the mode is still Lite, released when it is already Advanced: the new
  // mode is set strictly between the two. Comparing the whole list also rules out further
  // requests.
  const std::vector<std::pair<bool, int>> expected = {{true, kUiModeLite},
                                                      {false, kUiModeAdvanced}};
  EXPECT_EQ(*requests, expected);
}

// Lite and Advanced switch the built-in rule on when they are entered, while Power User takes it
// as it is. The Protection tab is hidden when the rule is off, as its settings would then have no
// effect.
TEST_F(ProtectionTabTest, PowerUserKeepsADisabledBuiltInRuleDisabled) {
  TMainQuorForm& form = Started();
  SetMode(kUiModePowerUser);
  BuiltInRule()->SetEnabled(false);
  // Changing the rule alone does not touch the tabs; the window is laid out anew here with the
  // mode unchanged.
  form.ShowModeLayout();
  // The index stays good for the whole test: hiding a tab does not renumber the others.
  const int tab = FindControl<QTabWidget>(form, "MainPageControl")
                      ->indexOf(FindControl<QWidget>(form, "ProtectionTabSheet"));
  EXPECT_FALSE(FindControl<QTabWidget>(form, "MainPageControl")->isTabVisible(tab));
  EXPECT_TRUE(form.grab().save(QString::fromStdString(
      OutputFolder("protection_tab") + "/power-user-rule-disabled.png")));
  SetMode(kUiModeLite);
  SetMode(kUiModePowerUser);
  EXPECT_TRUE(BuiltInRule()->Enabled());  // Lite enabled it again
  BuiltInRule()->SetEnabled(false);
  SetMode(kUiModeAdvanced);
  EXPECT_TRUE(BuiltInRule()->Enabled());
  EXPECT_TRUE(FindControl<QTabWidget>(form, "MainPageControl")->isTabVisible(tab));
}

// Without the built-in action the options are still written, and the
// security dialog answers Abort.
TEST_F(ProtectionTabTest, WithoutTheBuiltInActionOnlyTheOptionsChange) {
  TMainQuorForm& form = Started();
  // Advanced, because the check box used below is hidden in Lite.
  SetMode(kUiModeAdvanced);
  // No action list: nothing can make the built-in action.
  EndProcessingModule();
  ASSERT_EQ(form.BuiltInAction(), nullptr);
  TLiteSecurityForm dialog(&form);
  // Called directly with the null action. It has to return by itself: no one is arranged to answer
  // a dialog here, so one that opened would wait for input.
  EXPECT_EQ(dialog.Execute(form.BuiltInAction()), platform::mrAbort);
  // The action cannot take this change, but the option is kept apart from it and still has to be
  // written.
  FindControl<QCheckBox>(form, "LiteAddWhiteListedCheckBox")->click();
  EXPECT_FALSE(GetProcessingOptions(kSingleUserName).WhitelistFriends);
  StartProcessingModule();
}

// A phrase list's page shows its description, as text, and showing it
// makes no list: a list made there would start judging mail.
TEST_F(ProtectionTabTest, PhrasePagesShowTheListsDescriptionWithoutMakingIt) {
  TMainQuorForm& form = Started();
  SetMode(kUiModeAdvanced);
  ShowTabPages(form, {"ProtectionTabSheet", "LiteContentTabSheet"});
  // The description comes from the fixed table of built-in lists, so the page can show it before
  // any list of that name exists.
  const TBuiltInPhraseListInfo* sexual = BuiltInPhraseListInfo(bplSexualWordList);
  ASSERT_NE(sexual, nullptr);
  FindControl<QTabWidget>(form, "LiteContentPageControl")->setCurrentIndex(1);
  EXPECT_EQ(platform::ToCodePage1252(
                FindControl<QLabel>(form, "LiteSexualTabSheetDescriptionLabel")->text()),
            sexual->Description);
  // Still null after the page was shown, which proves that the text came from the table and not
  // from a list made on the way.
  EXPECT_EQ(GlobalPhrasesList()->FindList(sexual->Name), nullptr);
  // GetBuiltInList, unlike FindList, makes the list. From here on the page has to prefer the
  // list's own description over the table's.
  GlobalPhrasesList()->GetBuiltInList(bplSexualWordList)->SetDescription("Mine <b>not bold</b>");
  // The page is left and entered again because the text is refreshed when the page is shown;
  // selecting the index that is already current would do nothing.
  FindControl<QTabWidget>(form, "LiteContentPageControl")->setCurrentIndex(0);
  FindControl<QTabWidget>(form, "LiteContentPageControl")->setCurrentIndex(1);
  EXPECT_EQ(platform::ToCodePage1252(
                FindControl<QLabel>(form, "LiteSexualTabSheetDescriptionLabel")->text()),
            "Mine <b>not bold</b>");
  // A QLabel left to guess the format would take the tags for rich text and show the words in
  // bold.
  EXPECT_EQ(FindControl<QLabel>(form, "LiteSexualTabSheetDescriptionLabel")->textFormat(),
            Qt::PlainText);
}

// ---------------------------------------------------------------------------
// The security dialog

TEST_F(ProtectionTabTest, SecurityDialogSetsEveryTestInOneChange) {
  TMainQuorForm& form = Started();
  SetMode(kUiModePowerUser);
  // Held for the whole test, so that the checks inside the dialog and after it look at the same
  // object that the window works on.
  const std::shared_ptr<TQuorvantisAction> action = Action();
  ASSERT_NE(action, nullptr);
  // The checks sit inside the callback because the dialog exists only while the key press is being
  // handled.
  Press(FindControl<QPushButton>(form, "LiteSecurityButton"), Qt::Key_Space, [&] {
    WhenOpen<TLiteSecurityForm>([&](TLiteSecurityForm* dialog) {
      EXPECT_EQ(dialog->windowTitle().toStdString(), "Current Security Checks");
      ASSERT_EQ(dialog->CheckListBox1->count(), 24);
      // Rows count from 0 and tests from 1: row 0 is test 1, and row 23, the one left checked
      // below, is test 24.
      EXPECT_EQ(platform::ToCodePage1252(dialog->CheckListBox1->item(0)->text()),
                SecurityTestDescription(1));
      EXPECT_FALSE(dialog->ApplyButton->isEnabled());
      // Only test 24 checked: the Extreme words, although 23 tests are off.
      for (int i = 0; i < 24; ++i)
        dialog->CheckListBox1->item(i)->setCheckState(i == 23 ? Qt::Checked : Qt::Unchecked);
      EXPECT_TRUE(dialog->ApplyButton->isEnabled());
      // The words go by the highest checked test and not by how many are checked: one test out of
      // 24 is enough for Extreme if it is the last.
      EXPECT_EQ(platform::ToCodePage1252(dialog->Label1->text()), LiteSecurityLabelText(24));
      EXPECT_TRUE(dialog->grab().save(
          QString::fromStdString(OutputFolder("protection_tab") + "/security-dialog.png")));
      ExpectControlsInsideAndApart(*dialog);
      // Nothing reaches the action before Apply.
      EXPECT_TRUE(action->SecurityTest(1));
      // OK applies the pending changes by itself; Apply is not pressed before it.
      ClickOn(dialog->OKButton);
    });
  });
  for (int n = 1; n <= 24; ++n) EXPECT_EQ(action->SecurityTest(n), n == 24) << n;
  // The tab shows what the dialog set.
  EXPECT_EQ(FindControl<QSlider>(form, "SecurityTrackBar")->value(), 24);
  // The slider can only stand for a run of tests, so it shows the highest one, 24, although the
  // other 23 are off; the label goes red as for the full set.
  EXPECT_EQ(FindControl<QLabel>(form, "SecurityLabel")->styleSheet().toStdString(), "color: red;");
  WaitForSave();
  const ProtKeys keys = ProtReadSavedKeys();
  EXPECT_EQ(keys.at(std::string(kProtAction) + "SecurityTest24"), "1");
  EXPECT_EQ(keys.at(std::string(kProtAction) + "SecurityTest1"), "0");

  // Escape keeps the action as it was.
  Press(FindControl<QPushButton>(form, "LiteSecurityButton"), Qt::Key_Space, [&] {
    // Test 1 was just switched off, so checking it is a real pending change that Escape has to
    // throw away.
    WhenOpen<TLiteSecurityForm>([&](TLiteSecurityForm* dialog) {
      dialog->CheckListBox1->item(0)->setCheckState(Qt::Checked);
      SendKey(dialog, Qt::Key_Escape);
    });
  });
  EXPECT_FALSE(action->SecurityTest(1));
}

// ---------------------------------------------------------------------------
// The spam tag

TEST_F(ProtectionTabTest, ASpamTagWithACharacterSubjectsCannotCarryIsRefused) {
  TMainQuorForm& form = Started();
  AnswerQuestionsHere();
  // The refusal comes as a message through the same hook as the questions, so its text lands in
  // Asked.
  FAnswer = platform::mrOk;
  struct Row {
    // Kept as Qt text, since one of the characters does not exist in the code page that the
    // program's own strings use.
    QString Typed;
    std::string Refusal;
  };
  // Two reasons for refusal with their own wording: a tab, which is a control character, and a
  // character outside the code page. Both messages name the code point, because neither can be
  // counted on to be readable in the text.
  const Row rows[] = {
      {QStringLiteral("[SP\tAM]"),
       "The tag cannot hold the control character U+0009; it stays as it was."},
      {QString::fromUtf8("[\xe2\x98\x83]"),
       "The tag cannot hold the character U+2603, which e-mail subject lines here cannot carry; "
       "it stays as it was."},
  };
  // The button shows while spam is tagged.
  ShowControl(FindControl<QComboBox>(form, "LiteSpamActionComboBox"));
  Choose(FindControl<QComboBox>(form, "LiteSpamActionComboBox"),
         "Add \"[SPAM]\" to the subject line of the e-mail");
  ASSERT_FALSE(FindControl<QPushButton>(form, "LiteSpamModifierButton")->isHidden());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Refusal);
    Press(FindControl<QPushButton>(form, "LiteSpamModifierButton"), Qt::Key_Space, [&] {
      // The text is put into the edit field directly, since a Tab sent as a key would move the
      // focus instead of being typed.
      WhenOpen<platform::TEditStringForm>([&](platform::TEditStringForm* dialog) {
        dialog->StringEdit()->setText(row.Typed);
        dialog->OkButton()->click();
      });
    });
    EXPECT_EQ(Asked, std::vector<std::string>{row.Refusal});
    Asked.clear();
    // Action and action box both have to keep the old tag. The second row therefore starts from
    // the same state as the first.
    EXPECT_EQ(Action()->Settings().SpamSubjModifier, "[SPAM]");
    EXPECT_EQ(FindControl<QComboBox>(form, "LiteSpamActionComboBox")->itemText(0).toStdString(),
              "Add \"[SPAM]\" to the subject line of the e-mail");
  }
  // The code page holds these.
  EXPECT_TRUE(
      TMainQuorForm::SpamTagRefusal(QString::fromUtf8("[Sp\xc3\xa4m \xe2\x82\xac]")).isEmpty());
}

// ---------------------------------------------------------------------------
// The hint pane

TEST_F(ProtectionTabTest, TheHintPaneShowsHidesAndNeverOutgrowsTheScreen) {
  TMainQuorForm& form = Started();
  form.ShowHintText("x|first##line#second");
  // HintPaneText breaks lines with carriage return and line feed; the text control gives them back
  // as a single line feed.
  EXPECT_EQ(platform::ToCodePage1252(FindControl<QPlainTextEdit>(form, "HintMemo")->toPlainText()),
            "first#line\nsecond");
  EXPECT_TRUE(FindControl<QPlainTextEdit>(form, "HintMemo")->isReadOnly());
  // A long hint: the window grows, never past the screen.
  const int before = form.height();
  std::string lines = "|";
  for (int i = 0; i < 200; ++i) lines += "Line " + std::to_string(i) + " of a long hint#";
  form.ShowHintText(lines);
  EXPECT_GT(form.height(), before);
  // Measured with the window's frame against the free area of the screen, since title bar and
  // borders also have to fit.
  EXPECT_LE(form.frameGeometry().height(), form.screen()->availableGeometry().height());
  EXPECT_TRUE(form.grab().save(
      QString::fromStdString(OutputFolder("protection_tab") + "/long-hint.png")));
  // A short one lets it shrink back to the height the user gave it.
  form.ShowHintText("|short");
  // Exactly the earlier height, not merely a smaller one: growing for a hint must not replace the
  // size the user chose.
  EXPECT_EQ(form.height(), before);

  // "Hide Help" keeps the pane on its notice.
  form.HideHelp1Click();
  EXPECT_EQ(platform::ToCodePage1252(FindControl<QPlainTextEdit>(form, "HintMemo")->toPlainText()),
            "Help hints are off.\nRight click to turn Help hints back on.");
  form.ShowHintText("|ignored");
  EXPECT_EQ(platform::ToCodePage1252(FindControl<QPlainTextEdit>(form, "HintMemo")->toPlainText()),
            "Help hints are off.\nRight click to turn Help hints back on.");
  // The same command switches hints on again. The hint sent while they were off is not made up
  // for; the next one shows as usual.
  form.HideHelp1Click();
  form.ShowHintText("|back");
  EXPECT_EQ(FindControl<QPlainTextEdit>(form, "HintMemo")->toPlainText().toStdString(), "back");

  // The pane empties when the mouse leaves the window.
  QCursor::setPos(form.frameGeometry().center());
  // The timer's handler is called directly, so the test need not wait for it. With the pointer
  // inside the window the hint has to stay.
  form.ClearHintTimerTimer();
  EXPECT_EQ(FindControl<QPlainTextEdit>(form, "HintMemo")->toPlainText().toStdString(), "back");
  QCursor::setPos(form.frameGeometry().bottomRight() + QPoint(40, 40));
  // Not every display lets the pointer go beyond the window, for instance when the window reaches
  // the screen's corner. The emptying is checked only if the pointer really left.
  if (!form.frameGeometry().contains(QCursor::pos())) {
    form.ClearHintTimerTimer();
    EXPECT_EQ(FindControl<QPlainTextEdit>(form, "HintMemo")->toPlainText().toStdString(), "");
  }

  // A page's hint shows when the page does; stored texts show as text.
  ShowTabPages(form, {"ProtectionTabSheet", "LiteSendersTabSheet"});
  EXPECT_NE(FindControl<QPlainTextEdit>(form, "HintMemo")
                ->toPlainText()
                .toStdString()
                .find("approved senders"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Screenshots, layout, keyboard and accessibility

TEST_F(ProtectionTabTest, EveryPageInEveryModeLaysOutAndIsReachable) {
  TMainQuorForm& form = Started();
  const std::string folder = OutputFolder("protection_tab");
  // The mode radio group on the Status tab.
  ShowTabPages(form, {"StatusTabSheet"});
  QApplication::processEvents();
  EXPECT_TRUE(form.grab().save(QString::fromStdString(folder + "/status-tab-mode.png")));
  ExpectControlsInsideAndApart(*FindControl<QGroupBox>(form, "ModeRadioGroup"));
  ShowTabPages(form, {"ProtectionTabSheet"});
  // Indexed by the mode number, so the names have to stay in the order Lite 0, Advanced 1, Power
  // User 2.
  const char* modeNames[] = {"lite", "advanced", "power-user"};
  for (int mode : {kUiModeLite, kUiModeAdvanced, kUiModePowerUser}) {
    SetMode(mode);
    for (int i = 0; i < FindControl<QTabWidget>(form, "ProtectionPageControl")->count(); ++i) {
      // Hidden pages keep their index, so the loop meets them too; they are passed over because
      // the mode does not offer them to the user.
      if (!FindControl<QTabWidget>(form, "ProtectionPageControl")->isTabVisible(i)) continue;
      FindControl<QTabWidget>(form, "ProtectionPageControl")->setCurrentIndex(i);
      QApplication::processEvents();
      QWidget* page = FindControl<QTabWidget>(form, "ProtectionPageControl")->widget(i);
      const std::string name = page->objectName().toStdString();
      SCOPED_TRACE(std::string(modeNames[mode]) + " " + name);
      EXPECT_TRUE(form.grab().save(QString::fromStdString(
          folder + "/" + modeNames[mode] + "-" + name + ".png")));
      // Every visible input is named for assistive technology, and every
      // enabled one can take the focus by Tab.
      for (QWidget* control : page->findChildren<QWidget*>()) {
        // Names starting with "qt_" belong to helper widgets that Qt makes inside its own
        // controls, not to inputs of this window.
        if (!control->isVisible() || control->objectName().startsWith(QLatin1String("qt_")))
          continue;
        // QAbstractButton covers push buttons, check boxes and radio buttons alike; labels, frames
        // and group boxes are not inputs and are left out.
        const bool input = qobject_cast<QAbstractButton*>(control) != nullptr ||
                           qobject_cast<QSlider*>(control) != nullptr ||
                           qobject_cast<QComboBox*>(control) != nullptr;
        if (!input) continue;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty())
            << control->objectName().toStdString();
        // TabFocus is one bit of the policy, so controls that also take the focus by click or
        // wheel pass as well.
        EXPECT_TRUE(control->focusPolicy() & Qt::TabFocus) << control->objectName().toStdString();
      }
    }
  }
  // Spam off and the Extreme level, in red.
  SetMode(kUiModePowerUser);
  ShowTabPages(form, {"LiteSpamTabSheet"});
  FindControl<QSlider>(form, "LiteSpamThresholdTrackBar")->setValue(0);
  EXPECT_EQ(FindControl<QLabel>(form, "SpamLabel")->styleSheet().toStdString(), "color: red;");
  EXPECT_TRUE(form.grab().save(QString::fromStdString(folder + "/spam-off.png")));
  ShowTabPages(form, {"LiteSecurityTabSheet"});
  FindControl<QSlider>(form, "SecurityTrackBar")->setValue(24);
  EXPECT_EQ(FindControl<QLabel>(form, "SecurityLabel")->styleSheet().toStdString(), "color: red;");
  EXPECT_TRUE(form.grab().save(QString::fromStdString(folder + "/security-extreme.png")));

  // At the window's minimum size nothing visible lies outside or overlaps.
  form.resize(form.minimumSizeHint());
  QApplication::processEvents();
  // The mode is still Power User here, with spam off and the security level at Extreme, whose
  // label has the longest words: a hard case for the smallest window.
  for (QWidget* page : {FindControl<QWidget>(form, "LiteSpamTabSheet"),
                        FindControl<QWidget>(form, "LiteSecurityTabSheet"),
                        FindControl<QWidget>(form, "LiteSendersTabSheet"),
                        FindControl<QWidget>(form, "LiteSubjectLinesTabSheet")}) {
    SCOPED_TRACE(page->objectName().toStdString());
    FindControl<QTabWidget>(form, "ProtectionPageControl")->setCurrentWidget(page);
    QApplication::processEvents();
    ExpectControlsInsideAndApart(*page);
  }

  // The mnemonics of the labels reach their controls.
  ShowTabPages(form, {"LiteSpamTabSheet"});
  EXPECT_EQ(FindControl<QLabel>(form, "LiteSpamThresholdLabel")->buddy(),
            FindControl<QSlider>(form, "LiteSpamThresholdTrackBar"));
  EXPECT_EQ(FindControl<QLabel>(form, "LiteSpamActionLabel")->buddy(),
            FindControl<QComboBox>(form, "LiteSpamActionComboBox"));
  EXPECT_EQ(FindControl<QLabel>(form, "SecurityTrackBarLabel")->buddy(),
            FindControl<QSlider>(form, "SecurityTrackBar"));
  // The sliders tell their label's text.
  EXPECT_EQ(FindControl<QSlider>(form, "SecurityTrackBar")->accessibleDescription(),
            FindControl<QLabel>(form, "SecurityLabel")->text());
}

// Tab reaches every visible control of each page in reading order (top to
// bottom, left to right within a row) and no hidden one; a radio group is
// one stop, entered at its first button (the arrows move within it). Each
// page's mnemonics are its own, and each one's Alt+letter puts the focus on
// its control.
TEST_F(ProtectionTabTest, TabAndMnemonicsReachEveryControlInReadingOrder) {
  // The rows are walked twice, once for the Tab order and once for the mnemonics, because the
  // second walk changes settings that decide what is shown or enabled.
  TMainQuorForm& form = Started();
  ShowTabPages(form, {"ProtectionTabSheet"});
  struct Row {
    int Mode;
    const char* Page;  // a page of ProtectionPageControl or LiteContentPageControl
    std::vector<std::string> Order;
  };
  // A radio group appears by its first button alone, since the arrows move within it. The button
  // for the spam tag is in no row, because a new folder's action does not tag spam and the button
  // then stays hidden.
  const std::vector<Row> rows = {
      {kUiModeLite, "LiteSpamTabSheet",
       {"LiteSpamThresholdTrackBar", "LiteSpamActionComboBox"}},
      {kUiModeLite, "LiteSecurityTabSheet",
       {"AttachBlockRadioGroupItem0", "HtmlBlockRadioGroupItem0", "LiteRulesWebBugsCheckBox"}},
      {kUiModeLite, "LiteSendersTabSheet",
       {"LiteApprovedSendersButton", "LiteBannedSendersButton", "AddAddrBookButton"}},
      {kUiModeLite, "LiteSubjectLinesTabSheet",
       {"LiteApprovedSubjButton", "LiteBannedSubjButton"}},
      {kUiModeLite, "LiteUnwantedPhrasesTabSheet",
       {"LitePornoCheckBox", "LitePornoCheckBoxEditButton", "LiteSexCheckBox",
        "LiteSexCheckBoxEditButton", "LiteProfanityCheckBox", "LiteProfanityCheckBoxEditButton", "LiteMiscPhrasesCheckBox",
        "LiteMiscPhrasesCheckBoxEditButton"}},
      {kUiModeAdvanced, "LiteSpamTabSheet",
       {"LiteSpamThresholdTrackBar", "LiteSpamActionComboBox", "LiteBulkMailCheckBox"}},
      {kUiModeAdvanced, "LiteSecurityTabSheet",
       {"AttachBlockRadioGroupItem0", "HtmlBlockRadioGroupItem0", "LiteRulesWebBugsCheckBox",
        "LiteSecurityButton", "LiteViewFileTypesButton"}},
      {kUiModeAdvanced, "LiteSendersTabSheet",
       {"LiteApprovedSendersButton", "LiteBannedSendersButton", "AddAddrBookButton", "LiteAddRecipCheckBox",
        "LiteAddWhiteListedCheckBox", "LiteBannedSendersActRadioGroupItem0"}},
      {kUiModeAdvanced, "LiteSubjectLinesTabSheet",
       {"LiteApprovedSubjButton", "LiteBannedSubjButton", "LiteApprSubjCheckBox",
        "LiteBannedSubjRadioGroupItem0"}},
      {kUiModeAdvanced, "LitePornoTabSheet",
       {"LitePornoRadioGroupItem0", "LitePornoTabSheetEditButton"}},
      {kUiModeAdvanced, "LiteSexualTabSheet",
       {"LiteSexualRadioGroupItem0", "LiteSexualTabSheetEditButton"}},
      {kUiModeAdvanced, "LiteProfanityTabSheet",
       {"LiteProfanityRadioGroupItem0", "LiteProfanityTabSheetEditButton"}},
      {kUiModeAdvanced, "LiteMiscTabSheet",
       {"LiteMiscRadioGroupItem0", "LiteMiscTabSheetEditButton"}},
      {kUiModePowerUser, "LiteSpamTabSheet",
       {"LiteSpamThresholdTrackBar", "LiteSpamActionComboBox", "LiteBulkMailCheckBox"}},
      {kUiModePowerUser, "LiteSecurityTabSheet",
       {"SecurityTrackBar", "LiteRulesWebBugsCheckBox", "LiteSecurityButton",
        "LiteViewFileTypesButton"}},
      {kUiModePowerUser, "LiteSendersTabSheet",
       {"LiteApprovedSendersButton", "LiteBannedSendersButton", "AddAddrBookButton", "LiteAddRecipCheckBox",
        "LiteAddWhiteListedCheckBox", "LiteBannedSendersActRadioGroupItem0"}},
      {kUiModePowerUser, "LiteSubjectLinesTabSheet",
       {"LiteApprovedSubjButton", "LiteBannedSubjButton", "LiteApprSubjCheckBox",
        "LiteBannedSubjRadioGroupItem0"}},
      {kUiModePowerUser, "LitePornoTabSheet",
       {"LitePornoRadioGroupItem0", "LitePornoTabSheetEditButton"}},
      {kUiModePowerUser, "LiteSexualTabSheet",
       {"LiteSexualRadioGroupItem0", "LiteSexualTabSheetEditButton"}},
      {kUiModePowerUser, "LiteProfanityTabSheet",
       {"LiteProfanityRadioGroupItem0", "LiteProfanityTabSheetEditButton"}},
      {kUiModePowerUser, "LiteMiscTabSheet",
       {"LiteMiscRadioGroupItem0", "LiteMiscTabSheetEditButton"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.Mode) + " " + row.Page);
    SetMode(row.Mode);
    auto* page = form.findChild<QWidget*>(QString::fromLatin1(row.Page));
    ASSERT_NE(page, nullptr);
    QTabWidget* pages = FindControl<QTabWidget>(form, "ProtectionPageControl");
    // A page found in the nested control can be seen only when the content page around it is
    // current, so that one is brought up first and the walk then starts from the inner tab bar.
    if (FindControl<QTabWidget>(form, "LiteContentPageControl")->indexOf(page) >= 0) {
      ShowTabPages(form, {"LiteContentTabSheet"});
      pages = FindControl<QTabWidget>(form, "LiteContentPageControl");
    }
    pages->setCurrentWidget(page);
    QApplication::processEvents();
    // The walk starts at the tab bar the user would come from, and the whole list is compared, so
    // a control too many fails as surely as one missing or out of order.
    EXPECT_EQ(KeyboardTabWalk(pages->tabBar(), page), row.Order);
  }
  // The mnemonics (pressing them changes settings: after the walks, which
  // show a new folder's choices).
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.Mode) + " " + row.Page + " mnemonics");
    SetMode(row.Mode);
    auto* page = form.findChild<QWidget*>(QString::fromLatin1(row.Page));
    QTabWidget* pages = FindControl<QTabWidget>(form, "ProtectionPageControl");
    if (FindControl<QTabWidget>(form, "LiteContentPageControl")->indexOf(page) >= 0) {
      ShowTabPages(form, {"LiteContentTabSheet"});
      pages = FindControl<QTabWidget>(form, "LiteContentPageControl");
    }
    pages->setCurrentWidget(page);
    QApplication::processEvents();

    // The page's mnemonics: one control each, none a shown tab's; Alt+letter
    // reaches it (a label's buddy). Push buttons would open their dialogs:
    // their letters count for the uniqueness only.
    std::map<char, std::string> owner;
    // For an outer page `pages` is ProtectionPageControl again; emplace keeps the first entry, so
    // going through the same tabs twice changes nothing. A clash between two tabs is not reported
    // here; the tabs are entered so that controls can clash with them.
    for (QTabWidget* tabs : {FindControl<QTabWidget>(form, "MainPageControl"),
                             FindControl<QTabWidget>(form, "ProtectionPageControl"), pages}) {
      for (int i = 0; i < tabs->count(); ++i)
        if (tabs->isTabVisible(i) && CaptionMnemonic(tabs->tabText(i)) != 0)
          owner.emplace(CaptionMnemonic(tabs->tabText(i)),
                        "the tab " + platform::ToCodePage1252(tabs->tabText(i)));
    }
    for (QWidget* control : page->findChildren<QWidget*>()) {
      if (!control->isVisible()) continue;
      // Stays null for push buttons and group boxes: their letter is entered as taken, but no key
      // is sent for it.
      QWidget* target = nullptr;
      QString caption;
      if (auto* label = qobject_cast<QLabel*>(control)) {
        caption = label->text();
        target = label->buddy();
        // A label with a mnemonic but no buddy would swallow a letter without leading anywhere.
        if (CaptionMnemonic(caption) != 0) {
          EXPECT_NE(target, nullptr) << label->objectName().toStdString() << " has no buddy";
        }
      } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        caption = button->text();
        if (qobject_cast<QPushButton*>(button) == nullptr) target = button;
      } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
        caption = group->title();
      }
      const char letter = CaptionMnemonic(caption);
      if (letter == 0) continue;
      const std::string name = control->objectName().toStdString();
      // When the letter is already taken, emplace leaves the first owner in the map, so the
      // message can name both sides.
      EXPECT_TRUE(owner.emplace(letter, name).second)
          << "'" << letter << "' is both " << owner[letter] << " and " << name;
      // Qt gives no focus to a disabled control, so there is nothing to press; its letter has been
      // counted all the same.
      if (target == nullptr || !target->isEnabled()) continue;
      // A button pressed by its letter clicks about 100 ms later and ignores
      // its letter until then: a later row may press it again, so each
      // press waits for its click.
      auto* button = qobject_cast<QAbstractButton*>(target);
      bool clicked = false;
      // The slot writes to a local variable of this turn of the loop, which is why the connection
      // is cut again at the end. For targets that are not buttons it stays an empty connection,
      // and cutting that does nothing.
      const QMetaObject::Connection seen =
          button == nullptr
              ? QMetaObject::Connection()
              : QObject::connect(button, &QAbstractButton::clicked, [&] { clicked = true; });
      // The focus goes back to the tab bar before each letter, so that finding it on the target
      // afterwards is the work of the letter and not left over from the control before.
      Focus(pages->tabBar());
      const int key = MnemonicKey(letter);
      SendKey(pages->tabBar(), key, Qt::AltModifier, QString(QLatin1Char(letter)));
      QApplication::processEvents();
      EXPECT_EQ(QApplication::focusWidget(), target)
          << "Alt+" << letter << " of " << name << " reaches "
          << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                          : std::string("nothing"));
      if (button != nullptr && QApplication::focusWidget() == target) {
        // Waits for the delayed click in short slices of events, for ten seconds at most. If the
        // focus did not arrive, the wait is skipped, as that failure has been reported already.
        const QDeadlineTimer deadline(10000);
        while (!clicked && !deadline.hasExpired())
          QApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_TRUE(clicked) << name << " was not clicked by its letter";
      }
      QObject::disconnect(seen);
    }
  }
}

// The answering hook is left out on purpose of this test's set-up: the real question dialog opens,
// is pictured, and is answered through its own button.
TEST_F(ProtectionTabTest, AModeQuestionAsTheUserSeesIt) {
  TMainQuorForm& form = Started();
  SetAskUserOffscreenForTests(true);
  Press(FindControl<QRadioButton>(form, "ModePowerUserRadioButton"), Qt::Key_Space, [&] {
    WhenOpen<platform::TQuorMsgDlg>([&](platform::TQuorMsgDlg* dialog) {
      EXPECT_TRUE(dialog->grab().save(QString::fromStdString(
          OutputFolder("protection_tab") + "/mode-question.png")));
      // The button is found by its caption, mnemonic mark included. Clicking it closes the dialog,
      // and only then does the key press return.
      dialog->Button("&No")->click();
    });
  });
  EXPECT_EQ(UiMode.load(), kUiModeLite);
}

// ---------------------------------------------------------------------------
// End to end: the window's settings protect real mail

// The value of a message's first "Message-ID: " header line.
std::string ProtMessageId(const std::string& text) {
  // The leading line feed ties the match to the start of a line, so the words inside another
  // header do not count. A message that has the header as its very first line gives an empty
  // result.
  const std::size_t at = text.find("\nMessage-ID: ");
  if (at == std::string::npos) return {};
  // 13 is the length of the searched text: the line feed, the 11 characters up to and with the
  // colon, and the blank.
  const std::size_t start = at + 13;
  // With no line feed after it, the length becomes a huge number and substr stops at the end of
  // the text. The carriage return is cut off next, so that copies of a message with either kind of
  // line end give the same id.
  std::string id = text.substr(start, text.find('\n', start) - start);
  if (!id.empty() && id.back() == '\r') id.pop_back();
  return id;
}

// A new user sets the protection in the window, by its controls, on a fresh
// data folder: in Lite mode web bugs and spam filtering off (what the
// classifier makes of these few fixtures is not this test's question); in
// Advanced mode the banned sender added through the list's editor and
// banned senders deleted; in Power User mode every security test off. The
// halvorn program then runs on that folder in the test's network namespace,
// Dovecot holding the protection fixtures, and poplib reads what it serves:
// the banned sender's message is deleted (logged with its reason), neither
// served nor held; the executable attachment arrives whole; the web bug
// stays as it was. A window opened again shows the settings.
TEST_F(ProtectionTabTest, TheWindowsSettingsProtectMailInTheProgram) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  // The window and the program keep one clock: the list entry the window
  // adds is stamped with today, and the program drops banned senders unused
  // for 14 days when it loads them.
  ResetClock();
  const std::string home = DataFolderInUse();
  TMainQuorForm& form = Started();
  AnswerQuestionsHere();
  // Both mode questions below are answered Yes; the count of two after the steps shows that
  // nothing else was asked on the way.
  FAnswer = platform::mrYes;
  ASSERT_EQ(UiMode.load(), kUiModeLite);
  Press(Named<QCheckBox>("LiteRulesWebBugsCheckBox"), Qt::Key_Space);
  Press(FindControl<QSlider>(form, "LiteSpamThresholdTrackBar"), Qt::Key_Home);
  Press(FindControl<QRadioButton>(form, "ModeAdvancedRadioButton"), Qt::Key_Space);
  ASSERT_EQ(UiMode.load(), kUiModeAdvanced);
  bool edited = false;
  // The editor is worked inside the callback, and the entry's answer is arranged before Add is
  // clicked, because Add opens a further dialog. The result is only noted there and checked after
  // the editor has closed.
  Press(FindControl<QPushButton>(form, "LiteBannedSendersButton"), Qt::Key_Space, [&] {
    WhenOpen<TPhrasesListForm>([&](TPhrasesListForm* editor) {
      AnswerEntry("foe@banned.example");
      editor->AddButton->click();
      edited = RowTexts(editor->PhrasesListBox) == Lines{"foe@banned.example"};
      editor->Button3->click();
    });
  });
  EXPECT_TRUE(edited);
  Press(Named<QRadioButton>("LiteBannedSendersActRadioGroupItem1"), Qt::Key_Space);
  Press(FindControl<QRadioButton>(form, "ModePowerUserRadioButton"), Qt::Key_Space);
  ASSERT_EQ(UiMode.load(), kUiModePowerUser);
  // Home takes the slider to 0, so all security tests go off in one step, as the loop over the
  // saved keys confirms.
  Press(FindControl<QSlider>(form, "SecurityTrackBar"), Qt::Key_Home);
  EXPECT_EQ(Asked.size(), 2u);  // the two mode questions
  // The save has to be finished and the window gone before the program starts, since both work on
  // the same folder and the program takes its settings from these files.
  WaitForSave();
  FForm.reset();

  // configparser finds the settings in both files.
  ProtKeys keys = ProtReadSavedKeys();
  // The index operator gives an empty string for a missing key, so a missing key fails its
  // comparison and the others are still checked.
  EXPECT_EQ(keys[std::string(kProtAction) + "WebBugs"], "0");
  EXPECT_EQ(keys[std::string(kProtAction) + "SpamThreshold"], "101");
  EXPECT_EQ(keys[std::string(kProtAction) + "DelBannedSender"], "1");
  for (int n = 1; n <= kSecurityTestCount; ++n)
    EXPECT_EQ(keys[std::string(kProtAction) + "SecurityTest" + std::to_string(n)], "0") << n;
  EXPECT_EQ(keys["S|MainForm|Mode"], "2");
  EXPECT_EQ(keys["R|Rule-Quorvantis Rule|Enabled"], "1");
  // The list's entry is searched for as plain bytes: the banned address is kept in the rules file
  // too, and without it the program would have no one to ban.
  EXPECT_NE(ReadFileBytes(GetRulesFilePath(kRulesFileOwner)).find("foe@banned.example"),
            std::string::npos);

  // The program on that folder, Dovecot holding the fixtures.
  PrivateNetworkDns dns({});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  std::unique_ptr<DovecotServer> dovecot = AlicesDovecot();
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  std::map<std::string, std::string> fixtureOfId;
  std::map<std::string, std::string> fixtures;
  for (const auto& entry : std::filesystem::directory_iterator(DataPath("protection_flow")))
    fixtures[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
  // The count is fixed because the end condition below works with it; a fixture added to the
  // folder makes the test stop here until the expectations are looked at again.
  ASSERT_EQ(fixtures.size(), 6u);
  for (const auto& [name, text] : fixtures) {
    ASSERT_TRUE(dovecot->AddMessage("alice", name, text));
    // The Message-ID ties each copy of a message to its fixture: the program may change other
    // parts on the way, so whole texts cannot be compared. Each fixture therefore needs an id of
    // its own.
    fixtureOfId[ProtMessageId(text)] = name;
  }
  // Read back from the server, so the later comparison starts from what the program was really
  // given and not from the files on disk.
  const std::vector<ServerMessage> served = DovecotMessages();
  ASSERT_EQ(served.size(), fixtures.size());
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText(kMailFlowRemotePort)));
  std::unique_ptr<HalvornRun> program = StartProgram(home);
  // Starting the program reports its failures without ending this test; without this line a failed
  // start would cost the full waiting time below.
  if (HasFailure()) return;
  // Every fixture but the banned sender's reaches the reader (or the
  // Pendhold queue, which fails below); the banned one is deleted.
  const char* kBannedDeleted = "From banned sender";
  std::map<std::string, std::string> read;
  // Asked again and again until it holds. Messages are entered under their fixture's name, so
  // reading the same one twice does not count twice, and mail with an unknown id is ignored. With
  // six fixtures, five have to be read or held, and the log has to tell of the deletion.
  const auto done = [&] {
    for (const ReaderMessage& message : ReadMailFlow()) {
      const auto found = fixtureOfId.find(ProtMessageId(message.Text));
      if (found != fixtureOfId.end()) read[found->second] = message.Text;
    }
    // Held messages count towards the end so that one held by mistake stops the wait early; the
    // loop after it then reports the reason.
    return read.size() + HeldReasons(home).size() >= fixtures.size() - 1 &&
           program->LogText().find(kBannedDeleted) != std::string::npos;
  };
  EXPECT_TRUE(Eventually(done, 240000)) << program->LogText();
  // Copied while the program still runs, so what stopping it adds to the log plays no part in the
  // checks.
  const std::string log = program->LogText();
  StopProgram(*program, home, 30000);

  for (const auto& [number, reason] : HeldReasons(home))
    ADD_FAILURE() << "held: " << reason;
  EXPECT_EQ(read.count("3-banned-sender.eml"), 0u);
  // The line is cut from the phrase to its end, so that the words about removal have to belong to
  // this deletion and not to some other line of the log.
  const std::size_t deleted = log.find(kBannedDeleted);
  ASSERT_NE(deleted, std::string::npos) << log;
  const std::string deletedLine = log.substr(deleted, log.find('\n', deleted) - deleted);
  EXPECT_NE(deletedLine.find("for removal from remote account"), std::string::npos) << deletedLine;
  // The check script gets pairs of files: "<fixture>.served" as the server held it and
  // "<fixture>.read" as the reader got it. The banned sender's message has only the first of the
  // two.
  TempFolder work;
  for (const ServerMessage& message : served) {
    const std::string name = fixtureOfId[ProtMessageId(message.Text)];
    // Fatal, since a message that belongs to no fixture would be written under a name the script
    // cannot match.
    ASSERT_FALSE(name.empty()) << message.Text;
    ASSERT_TRUE(WriteFileBytes(work.Sub(name + ".served"), message.Text));
  }
  for (const auto& [name, text] : read) ASSERT_TRUE(WriteFileBytes(work.Sub(name + ".read"), text));
  const CommandResult check = RunCommand({PythonPath(), DataPath("protection_flow_check.py"),
                                          work.Path(), GetBackupsDir(kSingleUserName), "window"});
  EXPECT_EQ(check.ExitCode, 0) << check.Output;

  // A window opened again shows the settings.
  TMainQuorForm& again = Restarted();
  // By now the program has run on the folder as well, so these checks also show that it left the
  // user's settings as the first window saved them.
  EXPECT_EQ(UiMode.load(), kUiModePowerUser);
  EXPECT_TRUE(FindControl<QRadioButton>(again, "ModePowerUserRadioButton")->isChecked());
  EXPECT_FALSE(FindControl<QCheckBox>(again, "LiteRulesWebBugsCheckBox")->isChecked());
  EXPECT_EQ(FindControl<QSlider>(again, "LiteSpamThresholdTrackBar")->value(), 0);
  EXPECT_EQ(FindControl<QSlider>(again, "SecurityTrackBar")->value(), 0);
  EXPECT_EQ(FindControl<QButtonGroup>(again, "LiteBannedSendersActRadioGroupButtons")->checkedId(),
            1);
}

}  // namespace
}  // namespace halvorn::test
