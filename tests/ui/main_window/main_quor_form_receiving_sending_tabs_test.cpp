// The Receiving and Sending tabs: each control writes its one processing
// option (InfoType from both radio groups, the hold time's sign, the days
// boxes' defaults), the tabs show what the options hold, and what a choice
// hides ("None" hides the location; outgoing processing off hides its
// options; the attachment option only in Power User mode).
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>

#include <filesystem>
#include <map>

#include "classify/classify_module.h"
#include "foundation/files/install_folders.h"
#include "lists/lists_module.h"
#include "processing/processing_module.h"
#include "processing/rules_file.h"
#include "support/configparser_keys.h"
#include "ui/main_form_test_support.h"
#include "ui/widgets/controls.h"

namespace halvorn::test {
namespace {

// Drives the tab controls through clicks and edits on a live form, then compares the result with
// the processing options in memory or with the keys in the saved files. The base fixture looks
// controls up by object name in the current form, and a test calls ShowReceivingOptions to load
// the options into the tabs before acting. The derived fixture adds starting and ending the
// modules, so a test can drop the form, end the modules and load everything again. The modules
// must run before a form is started and must outlive it.
class ReceivingTabsTest : public MainFormTest {
 protected:
  // findChild matches the type as well as the name, so a control of another class counts as
  // missing. A miss records a failure with the name and returns null, since a fatal assertion
  // cannot be used in a function that returns a value.
  template <typename T>
  T* Control(const QString& name) {
    T* control = Form().findChild<T*>(name);
    EXPECT_NE(control, nullptr) << name.toStdString();
    return control;
  }
  // isHidden looks at the widget's own hide state, so a control inside a window or page that is
  // not on screen still counts as visible unless it was itself hidden.
  bool Visible(const char* name) { return !Control<QWidget>(name)->isHidden(); }
  // Returns a fresh copy on each call; changing the copy has no effect until it is passed to
  // SetProcessingOptions.
  static TProcessingOptions Options() { return GetProcessingOptions(kSingleUserName); }
};

// The buttons choice counts only under item 1, where full gives 1 and basic gives 2. Items 0, 2
// and 3 give 0, 3 and 4 whatever it is, which the rows with basic buttons and item 3 or 0 show.
TEST_F(ReceivingTabsTest, InfoTypeComesFromBothRadioGroups) {
  TMainQuorForm& form = Form();
  form.ShowReceivingOptions();
  struct Row {
    int Item;     // "Summary Report", "Buttons", "Links", "None"
    int Buttons;  // "Full Buttons", "Basic Buttons"
    int InfoType;
    const char* Page;
    bool Location;
  } rows[] = {
      {0, 0, 0, "Small Report", true}, {1, 0, 1, "Buttons", true}, {1, 1, 2, "Buttons", true},
      {2, 0, 3, "Link only", true},    {3, 1, 4, "No Informaion", false},
      {0, 1, 0, "Small Report", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.InfoType);
    // Both groups are set before the check because the value belongs to the pair. Going from the
    // row for 2 to the row for 3, the pair after this first click is still "Buttons" with full
    // buttons, which stands for 1.
    Control<QRadioButton>(QStringLiteral("QuorInfoButtonsRadioGroupItem%1").arg(row.Buttons))
        ->click();
    Control<QRadioButton>(QStringLiteral("AddInfoTypeRadioGroupItem%1").arg(row.Item))->click();
    EXPECT_EQ(Options().InfoType, row.InfoType);
    // Comparing the page's object name keeps the test independent of page order; the spelling in
    // the table has to match the form's exactly.
    EXPECT_EQ(Control<QStackedWidget>("AddInfoTypeNotebook")->currentWidget()->objectName(),
              row.Page);
    EXPECT_EQ(Visible("InfoLocationGroupBox"), row.Location);
    // Shown again from the options, the groups say the same.
    form.ShowReceivingOptions();
    // Types 1 and 2 must both lead back to item 1, so this checks the mapping in the reverse
    // direction too.
    EXPECT_TRUE(Control<QRadioButton>(QStringLiteral("AddInfoTypeRadioGroupItem%1").arg(row.Item))
                    ->isChecked());
  }
}

// The steps share one form and build on each other: the hold box and the stored time left by one
// step are the starting point of the next.
TEST_F(ReceivingTabsTest, HoldTimeSignDaysDefaultsAndTheOtherOptions) {
  TMainQuorForm& form = Form();
  form.ShowReceivingOptions();
  auto* hold = Control<QCheckBox>("HoldMailCheckBox");
  auto* seconds = Control<TIntEdit>("HoldMailIntEdit");
  EXPECT_FALSE(hold->isChecked());
  EXPECT_FALSE(Visible("HoldMailIntEdit"));
  // A positive time means holding is on, and a negative one keeps the number while holding is off.
  // A stored 30 shows the box checked and a click makes it -30; -30 shows it clear and a click
  // makes it 30. Zero has no sign to flip and stays 0.
  struct Row {
    const char* Name;
    std::int32_t Stored;
    bool Click;
    std::int32_t After;
  } rows[] = {
      {"30 off", 30, true, -30}, {"-30 on", -30, true, 30}, {"0 on", 0, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TProcessingOptions options = Options();
    options.NumSecsDelay = row.Stored;
    // The options are stored behind the form's back, so the tab has to be shown again before the
    // box reflects them and the click starts from the right state.
    SetProcessingOptions(kSingleUserName, options);
    form.ShowReceivingOptions();
    EXPECT_EQ(hold->isChecked(), row.Stored > 0);
    hold->click();
    EXPECT_EQ(Options().NumSecsDelay, row.After);
  }
  // A hold time of 0 shows the box clear at the next showing.
  form.ShowReceivingOptions();
  // The last row's click left the box checked while the stored time stayed 0, so only reading the
  // options again can clear it.
  EXPECT_FALSE(hold->isChecked());
  // The time typed while holding is on.
  hold->click();
  EXPECT_TRUE(Visible("HoldMailIntEdit"));
  seconds->setText("45");
  // Setting the text does not commit it; OnExit stands in for the focus leaving the box. With the
  // hold box checked, 45 is stored as a positive number.
  seconds->OnExit();
  EXPECT_EQ(Options().NumSecsDelay, 45);
  // Empty days boxes store 10 and 2 days.
  auto* pendhold = Control<QLineEdit>("PendholdTimeMaskEdit");
  pendhold->setText("");
  // QLineEdit does not emit editingFinished for setText, so the test emits it by hand, here and
  // for the backups box.
  emit pendhold->editingFinished();
  EXPECT_EQ(Options().PendholdTime, 10.0);
  auto* backups = Control<QLineEdit>("BackupTimeMaskEdit");
  // Storing 9 first proves that the 2 below comes from emptying the box and not from a value that
  // was already there.
  backups->setText("9");
  emit backups->editingFinished();
  EXPECT_EQ(Options().DeleteMsgBackupsAfter, 9);
  backups->setText("");
  emit backups->editingFinished();
  EXPECT_EQ(Options().DeleteMsgBackupsAfter, 2);
  // Check boxes write their fields.
  Control<QCheckBox>("RemoveQuorInfoCheckBox")->click();
  EXPECT_FALSE(Options().DelInfoOnSend);
  Control<QCheckBox>("WhiteListMsgidsCheckBox")->click();
  EXPECT_FALSE(Options().WhitelistSentMsgIds);
  Control<QCheckBox>("AddMultipartAltCheckBox")->click();
  EXPECT_FALSE(Options().AddMultipartAlternative);
  Control<QComboBox>("QuorInfoLocationComboBox")->setCurrentIndex(2);
  EXPECT_EQ(Options().InfoLocation, 2);
  // Outgoing processing off hides its options and is a setting.
  Control<QCheckBox>("ProcessOutgoingCheckBox")->click();
  EXPECT_FALSE(form.ProcessOutgoingCheckBox);
  EXPECT_FALSE(Visible("SendingOptionsGroupBox"));
}

// Every key of the rules file ("R|section|key") and the settings file
// ("S|section|key") as Python's configparser reads them.
std::map<std::string, std::string> RecvSavedKeys() {
  // The prefixes keep equal section and key names of the two files from overwriting each other in
  // the one map.
  std::map<std::string, std::string> keys;
  for (const auto& [key, value] : ConfigparserKeys(GetRulesFilePath(kRulesFileOwner)))
    keys["R|" + key] = value;
  for (const auto& [key, value] : ConfigparserKeys(GetSettingsFilePath())) keys["S|" + key] = value;
  return keys;
}

// The window as start-up leaves it, with the processing modules whose rules
// file holds the processing options.
class ReceivingSavedTest : public ReceivingTabsTest {
 protected:
  ReceivingSavedTest() { StartModules(); }
  ~ReceivingSavedTest() override {
    // The base fixture is destroyed after this body runs, so the form is released here, while the
    // modules it works with are still up.
    FForm.reset();
    EndModules();
  }
  static void StartModules() {
    InitializeListsModule();
    InitializeClassifyModule();
    StartProcessingModule();
  }
  // Ends the modules in the reverse of their starting order.
  static void EndModules() {
    EndProcessingModule();
    FinalizeClassifyModule();
    FinalizeListsModule();
  }

  // Replays start-up in a fixed order: settings, the outgoing option's handler, rules, then the
  // mode. The mode comes from the argument, not from a file. The returned reference is good only
  // until the form is reset.
  TMainQuorForm& Started(int mode) {
    TMainQuorForm& form = Form();
    form.RunAsStartUp([&] {
      form.ReadSettingsFile();
      form.ProcessOutgoingCheckBoxClick();
      form.LoadRules();
      form.ModeRadioGroup = mode;
      form.ModeRadioGroupClick(TModeSender::Settings);
    });
    form.Files().MarkSettingsApplied();
    // With no delay a save is due as soon as events run, but it still goes through the timer, so
    // callers have to run the event loop before reading the files.
    SetTiming(form, &TFormTimings::OptionsSaveDelayMs, 0);
    form.ShowReceivingOptions();
    return form;
  }
  // Simulates closing and reopening the program on the same files. UiMode lives outside the form
  // and would carry the old mode over, so it is reset too. References and control pointers taken
  // from the earlier form are invalid afterwards.
  TMainQuorForm& Restarted(int mode) {
    FForm.reset();
    EndModules();
    UiMode.store(0);
    StartModules();
    return Started(mode);
  }

  // Uses click because setChecked does not emit the clicked signal. If the box already has the
  // wanted state nothing is clicked, so no handler runs.
  void SetBox(const char* name, bool checked) {
    auto* box = Control<QCheckBox>(name);
    if (box->isChecked() != checked) box->click();
  }
  template <typename Edit>
  void Type(const char* name, const QString& text) {
    auto* edit = Control<Edit>(name);
    edit->setText(text);
    // The two edit classes commit differently: TIntEdit through OnExit, plain line edits through
    // their signal.
    if constexpr (std::is_same_v<Edit, TIntEdit>) edit->OnExit();
    else emit edit->editingFinished();
  }
  // Asks the tab widget whether the tab is offered. The page's own hidden state would not do,
  // because pages of unselected tabs are hidden as well.
  bool TabShown(QWidget* page) {
    return FindControl<QTabWidget>(Form(), "MainPageControl")
        ->isTabVisible(FindControl<QTabWidget>(Form(), "MainPageControl")->indexOf(page));
  }
};

// Each control of the Receiving and Sending tabs, in each mode that shows
// them, reaches its key in the saved files (the processing options in the
// rules file, the rest in the settings file) and shows again after a
// restart.
TEST_F(ReceivingSavedTest, EachControlReachesItsSavedKeyInEveryModeThatShowsIt) {
  // Rows run in order on one form, and several write the same key, so the last one decides what
  // the restart finds: InfoType goes 3, 2, 4, 0 and ends at 0, and PendholdTime goes 4, 10.
  // Reordering rows changes the values expected after the restart.
  struct Row {
    const char* Name;
    int FromMode;  // the first mode whose tab holds the control
    // Looks its controls up when it runs, not when the table is built, so one table serves the new
    // form of each mode.
    std::function<void()> Act;
    const char* Key;  // "R|section|key" or "S|section|key"
    const char* Value;
  };
  const std::vector<Row> rows = {
      {"links", kUiModeAdvanced,
       [&] { Control<QRadioButton>("AddInfoTypeRadioGroupItem2")->click(); },
       "R|ProcessingOptions|InfoType", "3"},
      {"basic buttons", kUiModeAdvanced,
       [&] {
         // "Links" is still selected from the row before, so this click alone does not select type
         // 2; the click on "Buttons" completes the pair.
         Control<QRadioButton>("QuorInfoButtonsRadioGroupItem1")->click();
         Control<QRadioButton>("AddInfoTypeRadioGroupItem1")->click();
       },
       "R|ProcessingOptions|InfoType", "2"},
      {"none", kUiModeAdvanced,
       [&] { Control<QRadioButton>("AddInfoTypeRadioGroupItem3")->click(); },
       "R|ProcessingOptions|InfoType", "4"},
      {"report", kUiModeAdvanced,
       [&] { Control<QRadioButton>("AddInfoTypeRadioGroupItem0")->click(); },
       "R|ProcessingOptions|InfoType", "0"},
      {"detail", kUiModeAdvanced, [&] { Control<QSlider>("DetailTrackBar")->setValue(8); },
       "R|ProcessingOptions|DetailLevel", "8"},
      {"location", kUiModeAdvanced,
       [&] { Control<QComboBox>("QuorInfoLocationComboBox")->setCurrentIndex(2); },
       "R|ProcessingOptions|InfoLocation", "2"},
      {"category prompt off", kUiModeAdvanced, [&] { SetBox("CategoryPromptCheckBox", false); },
       "S|HttpServer|PromptForCategoryConfirmaion", "0"},
      {"multipart off", kUiModeAdvanced, [&] { SetBox("AddMultipartAltCheckBox", false); },
       "R|ProcessingOptions|AddMultipartAlternative", "0"},
      {"reports", kUiModeAdvanced, [&] { Type<TIntEdit>("DeleteReportsIntEdit", "12"); },
       "R|ProcessingOptions|DeleteReportAfter", "12"},
      {"pendhold", kUiModeAdvanced, [&] { Type<QLineEdit>("PendholdTimeMaskEdit", "4"); },
       "R|ProcessingOptions|PendholdTime", "4"},
      {"pendhold empty", kUiModeAdvanced, [&] { Type<QLineEdit>("PendholdTimeMaskEdit", ""); },
       "R|ProcessingOptions|PendholdTime", "10"},
      {"backups", kUiModeAdvanced, [&] { Type<QLineEdit>("BackupTimeMaskEdit", "9"); },
       "R|ProcessingOptions|DeleteMsgBackupsAfter", "9"},
      {"backups empty", kUiModeAdvanced, [&] { Type<QLineEdit>("BackupTimeMaskEdit", ""); },
       "R|ProcessingOptions|DeleteMsgBackupsAfter", "2"},
      {"attached files", kUiModePowerUser, [&] { SetBox("AttachedFilesCheckBox", true); },
       "R|ProcessingOptions|AttachedFiles", "1"},
      {"remove analysis off", kUiModePowerUser, [&] { SetBox("RemoveQuorInfoCheckBox", false); },
       "R|ProcessingOptions|DelInfoOnSend", "0"},
      {"message ids off", kUiModePowerUser, [&] { SetBox("WhiteListMsgidsCheckBox", false); },
       "R|ProcessingOptions|WhitelistSentMsgIds", "0"},
      {"hold 45 s", kUiModePowerUser,
       [&] {
         // Holding is switched on first so that 45 is stored as positive. The next row then only
         // flips the sign, giving -45.
         SetBox("HoldMailCheckBox", true);
         Type<TIntEdit>("HoldMailIntEdit", "45");
       },
       "R|ProcessingOptions|NumSecsDelay", "45"},
      {"hold off", kUiModePowerUser, [&] { SetBox("HoldMailCheckBox", false); },
       "R|ProcessingOptions|NumSecsDelay", "-45"},
      {"background prompt off", kUiModePowerUser, [&] { SetBox("BackgroundSmptCheckBox", false); },
       "S|LSP|AllowBackgroundSmpt", "0"},
      {"outgoing off", kUiModePowerUser, [&] { SetBox("ProcessOutgoingCheckBox", false); },
       "S|LSP|InterceptSMTP", "0"},
  };
  for (int mode : {kUiModeLite, kUiModeAdvanced, kUiModePowerUser}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    // Each mode starts on a fresh folder's files.
    FForm.reset();
    EndModules();
    std::filesystem::remove(GetSettingsFilePath());
    std::filesystem::remove(GetRulesFilePath(kRulesFileOwner));
    TProcessingOptions defaults;
    // Options and mode are also held in memory, where deleting the files does not reach them, so
    // both are reset before the modules start again.
    SetProcessingOptions(kSingleUserName, defaults);
    UiMode.store(0);
    StartModules();
    TMainQuorForm& form = Started(mode);
    EXPECT_EQ(TabShown(FindControl<QWidget>(form, "ReceivingOptionsTabSheet")),
              mode != kUiModeLite);
    EXPECT_EQ(TabShown(FindControl<QWidget>(form, "SendingOptionsTabSheet")),
              mode == kUiModePowerUser);
    // Lite mode shows neither tab, so there is no control to work and nothing to compare after a
    // restart.
    if (mode == kUiModeLite) continue;
    EXPECT_EQ(Visible("AttachedFilesCheckBox"), mode == kUiModePowerUser);
    for (const Row& row : rows) {
      // Relies on the mode constants rising from Lite to Power User: Advanced rows run in both
      // later modes, Power User rows only in the last.
      if (row.FromMode > mode) continue;
      SCOPED_TRACE(row.Name);
      row.Act();
      // An idle timer means the pending save has fired. Events must run for that to happen, and a
      // timeout ends the test before the file is read.
      ASSERT_TRUE(RunEventsUntil(
          [&] { return !FindControl<QTimer>(form, "OptionsSaveTimer")->isActive(); }, 10000));
      // The files are read again for each row. A key that was not written yields an empty string,
      // which differs from every expected value in the table.
      EXPECT_EQ(RecvSavedKeys()[row.Key], row.Value);
    }
    // "None" hid the location group; the report shows it again.
    EXPECT_TRUE(Visible("InfoLocationGroupBox"));

    // From here on the earlier form is gone, and the lookups below find the controls of the new
    // one.
    TMainQuorForm& again = Restarted(mode);
    EXPECT_TRUE(Control<QRadioButton>("AddInfoTypeRadioGroupItem0")->isChecked());
    EXPECT_EQ(Control<QSlider>("DetailTrackBar")->value(), 8);
    EXPECT_EQ(Control<QComboBox>("QuorInfoLocationComboBox")->currentIndex(), 2);
    EXPECT_FALSE(Control<QCheckBox>("CategoryPromptCheckBox")->isChecked());
    EXPECT_FALSE(Control<QCheckBox>("AddMultipartAltCheckBox")->isChecked());
    EXPECT_EQ(Control<TIntEdit>("DeleteReportsIntEdit")->Value(), 12);
    EXPECT_EQ(Control<QLineEdit>("PendholdTimeMaskEdit")->text().trimmed(), "10");
    EXPECT_EQ(Control<QLineEdit>("BackupTimeMaskEdit")->text().trimmed(), "2");
    // The remaining controls were changed only by Power User rows, so other modes would still show
    // their defaults.
    if (mode != kUiModePowerUser) continue;
    EXPECT_TRUE(Control<QCheckBox>("AttachedFilesCheckBox")->isChecked());
    EXPECT_FALSE(Control<QCheckBox>("RemoveQuorInfoCheckBox")->isChecked());
    EXPECT_FALSE(Control<QCheckBox>("WhiteListMsgidsCheckBox")->isChecked());
    EXPECT_FALSE(Control<QCheckBox>("HoldMailCheckBox")->isChecked());
    // The saved -45 splits into a clear box and a field showing 45, so the user's number survives
    // switching the hold off.
    EXPECT_EQ(Control<TIntEdit>("HoldMailIntEdit")->Value(), 45);
    EXPECT_FALSE(Control<QCheckBox>("BackgroundSmptCheckBox")->isChecked());
    EXPECT_FALSE(Control<QCheckBox>("ProcessOutgoingCheckBox")->isChecked());
    EXPECT_FALSE(Visible("SendingOptionsGroupBox"));
    EXPECT_FALSE(again.ProcessOutgoingCheckBox);
  }
}

TEST_F(ReceivingTabsTest, TheAttachmentOptionShowsOnlyInPowerUserMode) {
  for (int mode : {kUiModeLite, kUiModeAdvanced, kUiModePowerUser}) {
    SCOPED_TRACE(mode);
    UiMode.store(mode);
    // Sets the mode directly and calls the handler, without a start-up, to show that the handler
    // itself updates both controls for the current mode.
    Form().AttachedFilesCheckBoxClick();
    EXPECT_EQ(Visible("AttachedFilesCheckBox"), mode == kUiModePowerUser);
    EXPECT_EQ(Visible("FileExtensionsButton"), mode == kUiModePowerUser);
  }
}

}  // namespace
}  // namespace halvorn::test
