// TInstallWizardForm ("Halvorn Setup Wizard"): the first-run set-up wizard.
// Six pages of questions, moved through with its buttons only; the main
// window applies the answers when it closes (TMainQuorForm::
// InstallWizardDone).
//
// It is shown without being modal and stays on top; from its creation to
// its destruction every other top-level window of the program is disabled.
// Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace halvorn {

class TInstallWizardForm : public QWidget {
 public:
  // The pages, 1-based as the user counts them.
  static constexpr int kPageCount = 6;
  // What CloseResult reads after "&Finish" and after "&Close" or the close
  // box.
  static constexpr int kResultOk = 1;
  static constexpr int kResultCancel = 2;

  // Shows page 1 and disables every other top-level window that is enabled.
  TInstallWizardForm();
  // Enables again the windows it disabled (those still there).
  ~TInstallWizardForm() override;
  TInstallWizardForm(const TInstallWizardForm&) = delete;
  TInstallWizardForm& operator=(const TInstallWizardForm&) = delete;

  // The close event: called once when "&Finish", "&Close" or the close box
  // closes the wizard (the wizard is hidden then, not freed).
  std::function<void()> OnClose;

  // 1 to 6.
  int CurrentPage() const;
  void ShowPage(int page);
  // kResultOk, kResultCancel, or 0 while open.
  int CloseResult() const { return FResult; }
  // The page the wizard was closed on; 7 after "&Finish".
  int ClosedOnPage() const { return FClosedOnPage; }
  // The chosen index of a radio group (0 = first answer).
  static int ItemIndex(const QGroupBox* group);
  static void SetItemIndex(QGroupBox* group, int index);
  // The help context of a page (4 to 9).
  static int HelpContextOf(int page) { return page + 3; }
  // Enables the windows disabled at creation (also run by the destructor).
  void ReleaseWindows();

  void NextButtonClick();
  void BackButtonClick();
  void Button1Click();
  void CancelButtonClick();
  void HelpButtonClick();

  QStackedWidget* PageControl = nullptr;
  QGroupBox* LevelRadioGroup = nullptr;
  QGroupBox* BulkMailRadioGroup = nullptr;
  QGroupBox* PicturesRadioGroup = nullptr;
  QGroupBox* SecurityRadioGroup = nullptr;
  QGroupBox* WhitelistRadioGroup = nullptr;
  QPushButton* CancelButton = nullptr;
  QPushButton* BackButton = nullptr;
  QPushButton* NextButton = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* HelpButton = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Return and Enter press the focused push button, else the default one
  // ("Next &>>", or "&Finish" on the last page).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Finish(int result);
  void UpdateButtons();

  int FResult = 0;
  int FClosedOnPage = 0;
  std::vector<QPointer<QWidget>> FDisabled;
};

}  // namespace halvorn
