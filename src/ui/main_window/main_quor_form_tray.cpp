// The main window's tray menu, its options, and the set-up wizard's
// answers.
#include <QAction>
#include <QCheckBox>
#include <QFont>
#include <QMenu>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>

#include "foundation/app/log.h"
#include "foundation/threads/message_loop.h"
#include "message/accounts.h"
#include "processing/protection_action.h"
#include "ui/app/cool_tray_icon.h"
#include "ui/app/install_wizard_form.h"
#include "ui/main_window/main_quor_form.h"
#include "ui/tools/address_book_scan_window.h"

namespace halvorn {

namespace {

constexpr const char* kTrayMenuLog = "Main";
// The security slider's positions for the wizard's High, Medium, Low, Off.
constexpr int kWizardSecurityLevels[] = {20, 16, 11, 0};

}  // namespace

void TMainQuorForm::BuildTrayMenu() {
  TrayPopupMenu = new QMenu(this);
  TrayPopupMenu->setObjectName(QStringLiteral("TrayPopupMenu"));
  Restore1 = TrayPopupMenu->addAction(QStringLiteral("Restore"));
  Restore1->setObjectName(QStringLiteral("Restore1"));
  QFont bold = Restore1->font();
  bold.setBold(true);
  Restore1->setFont(bold);
  TrayPopupMenu->setDefaultAction(Restore1);
  AutoStart1 = TrayPopupMenu->addAction(QStringLiteral("Auto Start"));
  AutoStart1->setObjectName(QStringLiteral("AutoStart1"));
  AutoStart1->setCheckable(true);
  ClosetoTray1Item = TrayPopupMenu->addAction(QStringLiteral("Close to Tray"));
  ClosetoTray1Item->setObjectName(QStringLiteral("ClosetoTray1"));
  ClosetoTray1Item->setCheckable(true);
  MinimizeToTray1Item = TrayPopupMenu->addAction(QStringLiteral("MinimizeToTray"));
  MinimizeToTray1Item->setObjectName(QStringLiteral("MinimizeToTray1"));
  MinimizeToTray1Item->setCheckable(true);
  TrayPopupMenu->addSeparator();
  Close1 = TrayPopupMenu->addAction(QStringLiteral("EXIT Halvorn"));
  Close1->setObjectName(QStringLiteral("Close1"));
  connect(Restore1, &QAction::triggered, this, [this] { CoolTrayIcon1Click(); });
  connect(AutoStart1, &QAction::triggered, this, [this] { AutoStart1Click(true); });
  connect(ClosetoTray1Item, &QAction::triggered, this, [this] { ClosetoTray1Click(); });
  connect(MinimizeToTray1Item, &QAction::triggered, this, [this] { MinimizeToTray1Click(); });
  // Queued: the menu closes before the window does.
  connect(Close1, &QAction::triggered, this, [this] { Close1Click(); }, Qt::QueuedConnection);
  SyncTrayMenu();
}

void TMainQuorForm::SyncTrayMenu() {
  if (ClosetoTray1Item != nullptr) ClosetoTray1Item->setChecked(ClosetoTray1);
  if (MinimizeToTray1Item != nullptr) MinimizeToTray1Item->setChecked(MinimizeToTray1);
  if (CoolTrayIcon1 != nullptr) CoolTrayIcon1->MinimizeToTray = MinimizeToTray1;
}

void TMainQuorForm::Close1Click() {
  FShutDownSequence->RequestExit();
  close();
}

void TMainQuorForm::ToggleTrayOption(bool& option) {
  option = !option;
  SyncTrayMenu();
  if (FStartupPending || FShutDownSequence->ShutDownDone()) return;
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    Log(kTrayMenuLog, std::string("Saving the settings failed: ") + e.what(), 10, true);
  }
}

void TMainQuorForm::ClosetoTray1Click() { ToggleTrayOption(ClosetoTray1); }

void TMainQuorForm::MinimizeToTray1Click() { ToggleTrayOption(MinimizeToTray1); }

void TMainQuorForm::ApplyWizardProtection(int bulk, int pictures, int security) {
  if (BuiltInAction() == nullptr) {
    Log(kTrayMenuLog, "The set-up answers find no protection action; not applied", 8, true);
    return;
  }
  // The answers go through the Protection tab's controls and handlers, as
  // the user's own clicks would: the controls first show the action as it is.
  ShowLiteOptions();
  // "Do you subscribe to any mailing lists?": Yes lets all bulk mail
  // through, No treats unlisted bulk mail as spam, I Don't Know leaves it.
  if (bulk == 0) LiteBulkMailCheckBox->setChecked(false);
  if (bulk == 1) LiteBulkMailCheckBox->setChecked(true);
  if (pictures == 0) LiteRulesWebBugsCheckBox->setChecked(true);
  if (pictures == 1) LiteRulesWebBugsCheckBox->setChecked(false);
  LiteOptionsChange(nullptr);
  if (security >= 0 && security < static_cast<int>(std::size(kWizardSecurityLevels))) {
    // The slider's own change sets the tests, even where the slider already
    // stands at the answer's level (no change signal then).
    {
      const QSignalBlocker quiet(SecurityTrackBar);
      SecurityTrackBar->setValue(kWizardSecurityLevels[security]);
    }
    SecurityTrackBarChange();
    LiteOptionsChange(SecurityTrackBar);
  }
}

void TMainQuorForm::AddAddrBookButtonClick() {
  ++FAddressBookScansAsked;
  // Probed, not held: the scan's thread takes the lock itself.
  if (AddressScanRunning()) {
    ShowUserMessage("Currently scanning address books in background.");
    return;
  }
  FSupervisor->Factory().AddressBookClass = TAddressBookThread::Class();
  FAddressScan = StartAddressBookScanWithWindow([this] { return SaveRulesForScan(); });
}

void TMainQuorForm::InstallWizardDone(bool apply) {
  TInstallWizardForm* wizard = FInstallWizard;
  if (wizard == nullptr) return;
  // An answer counts only once the user moved past its page ("&Finish"
  // counts as page 7).
  const int page = wizard->ClosedOnPage();
  bool applied = false;
  bool scan = false;
  if (!apply) {
    Log(kTrayMenuLog, "The program ends while the set-up wizard is open: nothing applied", 8,
        false);
  } else if (page > 2) {
    ModeRadioGroup = std::clamp(TInstallWizardForm::ItemIndex(wizard->LevelRadioGroup), 0, 2);
    ModeRadioGroupClick();
    applied = true;
    if (page > 3) {
      const int bulk = TInstallWizardForm::ItemIndex(wizard->BulkMailRadioGroup);
      const int pictures = page > 4 ? TInstallWizardForm::ItemIndex(wizard->PicturesRadioGroup) : -1;
      const int security = page > 5 ? TInstallWizardForm::ItemIndex(wizard->SecurityRadioGroup) : -1;
      ApplyWizardProtection(bulk, pictures, security);
    }
    scan = page > 6 && TInstallWizardForm::ItemIndex(wizard->WhitelistRadioGroup) == 0;
  }
  // The wizard goes first: the windows it held are free again.
  FInstallWizard = nullptr;
  wizard->OnClose = nullptr;
  wizard->ReleaseWindows();
  wizard->hide();
  setEnabled(true);
  if (!apply) {
    // Not from the wizard's own event: it can go at once.
    delete wizard;
    return;
  }
  wizard->deleteLater();
  ProcessMessagesIfMain();
  if (IsClosing()) return;
  if (applied) {
    try {
      SaveSettings();
    } catch (const std::exception& e) {
      Log(kTrayMenuLog, std::string("Saving the set-up answers failed: ") + e.what(), 10, true);
    }
  }
  if (scan) AddAddrBookButtonClick();
  // A new user enters the account next, so that mail is fetched.
  const TLocalAccountRef account = CurrentLocalAccount();
  if (SingleUserAccountsTabSheet != nullptr && (!account || !RemoteAccountByIndex(0))) {
    MainPageControl->setCurrentWidget(SingleUserAccountsTabSheet);
    SingleUserAccountsTabSheetShow();
  }
  if (isVisible()) {
    raise();
    activateWindow();
  }
}

}  // namespace halvorn
