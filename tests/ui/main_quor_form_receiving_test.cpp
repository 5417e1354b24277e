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
#include <QStackedWidget>

#include "ui/controls.h"
#include "ui/main_form_test_support.h"

namespace halvorn::test {
namespace {

class ReceivingTabsTest : public MainFormTest {
 protected:
  template <typename T>
  T* Control(const QString& name) {
    T* control = Form().findChild<T*>(name);
    EXPECT_NE(control, nullptr) << name.toStdString();
    return control;
  }
  bool Visible(const char* name) { return !Control<QWidget>(name)->isHidden(); }
  static TProcessingOptions Options() { return GetProcessingOptions(kSingleUserName); }
};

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
    Control<QRadioButton>(QStringLiteral("QuorInfoButtonsRadioGroupItem%1").arg(row.Buttons))->click();
    Control<QRadioButton>(QStringLiteral("AddInfoTypeRadioGroupItem%1").arg(row.Item))->click();
    EXPECT_EQ(Options().InfoType, row.InfoType);
    EXPECT_EQ(Control<QStackedWidget>("AddInfoTypeNotebook")->currentWidget()->objectName(),
              row.Page);
    EXPECT_EQ(Visible("InfoLocationGroupBox"), row.Location);
    // Shown again from the options, the groups say the same.
    form.ShowReceivingOptions();
    EXPECT_TRUE(
        Control<QRadioButton>(QStringLiteral("AddInfoTypeRadioGroupItem%1").arg(row.Item))->isChecked());
  }
}

TEST_F(ReceivingTabsTest, HoldTimeSignDaysDefaultsAndTheOtherOptions) {
  TMainQuorForm& form = Form();
  form.ShowReceivingOptions();
  auto* hold = Control<QCheckBox>("HoldMailCheckBox");
  auto* seconds = Control<TIntEdit>("HoldMailIntEdit");
  EXPECT_FALSE(hold->isChecked());
  EXPECT_FALSE(Visible("HoldMailIntEdit"));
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
    SetProcessingOptions(kSingleUserName, options);
    form.ShowReceivingOptions();
    EXPECT_EQ(hold->isChecked(), row.Stored > 0);
    hold->click();
    EXPECT_EQ(Options().NumSecsDelay, row.After);
  }
  // A hold time of 0 shows the box clear at the next showing.
  form.ShowReceivingOptions();
  EXPECT_FALSE(hold->isChecked());
  // The time typed while holding is on.
  hold->click();
  EXPECT_TRUE(Visible("HoldMailIntEdit"));
  seconds->setText("45");
  seconds->OnExit();
  EXPECT_EQ(Options().NumSecsDelay, 45);
  // Empty days boxes store 10 and 2 days.
  auto* pendhold = Control<QLineEdit>("PendholdTimeMaskEdit");
  pendhold->setText("");
  emit pendhold->editingFinished();
  EXPECT_EQ(Options().PendholdTime, 10.0);
  auto* backups = Control<QLineEdit>("BackupTimeMaskEdit");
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

TEST_F(ReceivingTabsTest, TheAttachmentOptionShowsOnlyInPowerUserMode) {
  for (int mode : {kUiModeLite, kUiModeAdvanced, kUiModePowerUser}) {
    SCOPED_TRACE(mode);
    UiMode.store(mode);
    Form().AttachedFilesCheckBoxClick();
    EXPECT_EQ(Visible("AttachedFilesCheckBox"), mode == kUiModePowerUser);
    EXPECT_EQ(Visible("FileExtensionsButton"), mode == kUiModePowerUser);
  }
}

}  // namespace
}  // namespace halvorn::test
