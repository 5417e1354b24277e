// The status window of the address-book scan, on the main thread: the
// scan thread's TAddressScanView (address_book_thread.h). Every call of the
// thread posts its work here; the window, the question "Continue to scan in
// background?" and the disabling of the program's other windows all stay on
// the main thread.
//
// Lifetime: made by StartAddressBookScanWithWindow and shared with the
// thread; the window itself is deleted when it closes (the button at the
// end, Escape after a cancel, or 30 s after the end).
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "addressbooks/address_book_thread.h"
#include "ui/tools/status_form.h"

class QTimer;

namespace halvorn {

class TAddressScanWindow : public TAddressScanView,
                           public std::enable_shared_from_this<TAddressScanWindow> {
 public:
  // `saveRules` saves the rules file on the main thread (true when saved).
  TAddressScanWindow(std::shared_ptr<TAddressScanState> state, std::function<bool()> saveRules);
  ~TAddressScanWindow() override;

  // The thread's calls: each posts to the main thread.
  void PostOpen() override;
  void PostDrain() override;
  void PostFinished() override;
  void PostSaveRules(std::uint64_t ticket) override;

  // Main thread. The scan's thread, for the question's answers.
  void SetThread(TThreadHandle handle) { FThread = std::move(handle); }
  // The status window while it is open; null otherwise.
  TStatusFrm* Window() const { return FWindow.data(); }
  // The button's handler: closes at the end; before it asks whether to go
  // on in the background.
  void StatusCloseClick();
  // How long the window stays after the end (tests shorten it).
  int FinishedCloseMs = 30000;

 private:
  void Open();
  void DrainNow();
  void Finish();
  void Close();
  void Cancel(bool fromButton);
  void EnableWindows();
  // Runs `work` on the main thread while this object lives.
  void Post(std::function<void(TAddressScanWindow&)> work);

  std::shared_ptr<TAddressScanState> FState;
  std::function<bool()> FSaveRules;
  TThreadHandle FThread;
  QPointer<TStatusFrm> FWindow;
  std::vector<QPointer<QWidget>> FDisabled;
  bool FDraining = false;
  bool FClosed = false;
};

// Starts a scan with its status window; the window object (shared with the
// thread). Main thread.
std::shared_ptr<TAddressScanWindow> StartAddressBookScanWithWindow(std::function<bool()> saveRules);

}  // namespace halvorn
