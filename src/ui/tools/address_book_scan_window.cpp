#include "ui/tools/address_book_scan_window.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "foundation/log/log_sink.h"
#include "foundation/threads/mutex_critical_section.h"
#include "foundation/threads/quor_thread.h"
#include "platform/dialogs.h"
#include "platform/main_thread.h"
#include "ui/app/ask_user.h"

namespace halvorn {

namespace {

constexpr const char* kScanCaptionBase = "Scanning Address Stores";
constexpr const char* kScanHint = "Press close to scan in background.";
constexpr const char* kScanUpperLabel = "Scanning for Addresses. Press close to scan in background.";
constexpr const char* kScanQuestion = "Continue to scan in background?";

}  // namespace

TAddressScanWindow::TAddressScanWindow(std::shared_ptr<TAddressScanState> state, std::function<bool()> saveRules)
    : FState(std::move(state)), FSaveRules(std::move(saveRules)) {}

TAddressScanWindow::~TAddressScanWindow() {
  // The last holder may be the thread: the widgets are the main thread's.
  if (FWindow != nullptr) FWindow->deleteLater();
}

void TAddressScanWindow::Post(std::function<void(TAddressScanWindow&)> work) {
  std::weak_ptr<TAddressScanWindow> weak = weak_from_this();
  platform::PostToMainThread([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void TAddressScanWindow::PostOpen() {
  Post([](TAddressScanWindow& self) { self.Open(); });
}

void TAddressScanWindow::PostDrain() {
  Post([](TAddressScanWindow& self) { self.DrainNow(); });
}

void TAddressScanWindow::PostFinished() {
  Post([](TAddressScanWindow& self) { self.Finish(); });
}

void TAddressScanWindow::PostSaveRules(std::uint64_t ticket) {
  std::shared_ptr<TAddressScanState> state = FState;
  Post([ticket, state](TAddressScanWindow& self) {
    bool saved = false;
    try {
      saved = self.FSaveRules && self.FSaveRules();
    } catch (const std::exception& e) {
      Log("AddressBook", std::string("Saving the rules failed: ") + e.what(), 8, true);
    }
    state->SaveDone(ticket, saved);
  });
}

void TAddressScanWindow::Open() {
  if (FWindow != nullptr || FClosed) return;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->isEnabled()) {
      widget->setEnabled(false);
      FDisabled.emplace_back(widget);
    }
  }
  auto* window = new TStatusFrm;
  window->setObjectName(QStringLiteral("AddressBookScanStatusFrm"));
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  FWindow = window;
  window->Button1->setText(QStringLiteral("&Close"));
  window->CaptionBase = kScanCaptionBase;
  window->setWindowTitle(QString::fromLatin1(kScanCaptionBase));
  window->setToolTip(QString::fromLatin1(kScanHint));
  window->Label1->setText(QString::fromLatin1(kScanUpperLabel));
  window->AppendLines = true;
  std::weak_ptr<TAddressScanWindow> weak = weak_from_this();
  window->OnButtonClick = [weak] {
    if (auto self = weak.lock()) self->StatusCloseClick();
  };
  window->OnCancel = [weak] {
    if (auto self = weak.lock()) self->Cancel(false);
  };
  window->show();
  window->StartBusyBar();
}

void TAddressScanWindow::DrainNow() {
  if (FDraining) return;  // the running drain takes what came meanwhile
  FDraining = true;
  for (std::vector<TScanProgress> items = FState->Drain(); !items.empty(); items = FState->Drain()) {
    for (const TScanProgress& item : items) {
      if (FWindow == nullptr) continue;
      FWindow->Progress(item.Text, item.Position, item.Maximum);
    }
  }
  FDraining = false;
}

void TAddressScanWindow::Finish() {
  DrainNow();
  EnableWindows();
  if (FWindow == nullptr || FClosed) {
    FState->SetClosed();
    return;
  }
  // Cancelled: no wait.
  if (FState->Cancelled()) {
    Close();
    return;
  }
  FWindow->StopBusyBar();
  QFont bold = FWindow->Button1->font();
  bold.setBold(true);
  FWindow->Button1->setFont(bold);
  FWindow->Button1->setText(QStringLiteral("&Close"));
  FWindow->ProgressBar1->hide();
  if (FWindow->isVisible()) {
    FWindow->raise();
    FWindow->activateWindow();
  }
  std::weak_ptr<TAddressScanWindow> weak = weak_from_this();
  QTimer::singleShot(FinishedCloseMs, FWindow, [weak] {
    if (auto self = weak.lock()) self->Close();
  });
}

void TAddressScanWindow::Close() {
  if (FClosed) return;
  FClosed = true;
  EnableWindows();
  if (FWindow != nullptr) {
    FWindow->OnButtonClick = nullptr;
    FWindow->OnCancel = nullptr;
    FWindow->hide();
    FWindow->deleteLater();
    FWindow = nullptr;
  }
  FState->SetClosed();
}

void TAddressScanWindow::Cancel(bool fromButton) {
  // Escape comes through Button1Click, which already said "Canceling".
  if (fromButton && FWindow != nullptr) {
    FWindow->Button1->setText(QString::fromLatin1(kStatusFrmCanceling));
    FWindow->AddStatusLine(kStatusFrmCanceling);
  }
  FState->SetCancelled();
  TCriticalSectionGuard guard(ThreadListLock());
  TQuorThread* thread = nullptr;
  if (FindThreadByHandle(FThread, thread) && thread != nullptr) thread->Terminate();
  if (FState->Finished()) Close();
}

void TAddressScanWindow::StatusCloseClick() {
  if (FState->Finished()) {
    Close();
    return;
  }
  const int answer = AskUser(kScanQuestion, platform::mtConfirmation,
                             platform::mbYes | platform::mbNo | platform::mbCancel);
  if (answer == platform::mrYes) {
    if (FWindow != nullptr) FWindow->hide();
    EnableWindows();
    TCriticalSectionGuard guard(ThreadListLock());
    TQuorThread* thread = nullptr;
    if (FindThreadByHandle(FThread, thread) && thread != nullptr) thread->SetPriority(TThreadPriority::tpLowest);
  } else if (answer == platform::mrNo) {
    Cancel(true);
  }
}

void TAddressScanWindow::EnableWindows() {
  for (QPointer<QWidget>& widget : FDisabled)
    if (widget != nullptr) widget->setEnabled(true);
  FDisabled.clear();
}

std::shared_ptr<TAddressScanWindow> StartAddressBookScanWithWindow(std::function<bool()> saveRules) {
  auto state = std::make_shared<TAddressScanState>();
  auto window = std::make_shared<TAddressScanWindow>(state, std::move(saveRules));
  window->SetThread(StartAddressBookScan(true, window, state));
  return window;
}

}  // namespace halvorn
