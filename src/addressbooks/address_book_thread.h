// The address-book scan: a worker that fills {Approved Senders} from the
// user's other mail programs, in the order Eudora, Netscape (the Windows
// program in the Wine prefix, then the Linux profiles of Thunderbird and
// Netscape), Outlook Express, MAPI. Every address goes through
// ApproveAutomatically (address_collectors.h).
//
// One scan runs per user and data folder: the thread takes the named lock
// "<guard name>-ScanningAddressbooks" (platform/scan_lock.h) first, and a
// second scan ends at once without a window or a registry change.
//
// Threads. No widget is made or touched off the main thread: the scan sees
// its status window through TAddressScanView, which src/ui implements by
// posting each call to the main thread, and through TAddressScanState,
// which both threads share:
//   - the thread's progress callback queues (text, position, maximum), a
//     text equal to the last queued one only moving its position, and
//     answers the window's cancel flag; the main thread drains the queue;
//   - at its end the thread saves the rules through the window (at most
//     10 s, a stop ends the wait), posts "finished" and waits until the
//     window is closed (a stop ends that wait too), and lets go of the lock
//     last.
// Additions live in memory until the rules file is saved: a folders-read
// value or "LastFullScan" is written only after a save that succeeded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/threads/quor_thread.h"

namespace halvorn {

class TStringListStringCollector;
class TFriendsStringCollector;

inline constexpr const char* kAddressBooksSection = "AddressBooks";
inline constexpr const char* kLastFullScanValue = "LastFullScan";

// The lock's name for this user and data folder.
std::string AddressScanLockName();
// A scan holds the lock now (in this process or another).
bool AddressScanRunning();

// One queued status.
struct TScanProgress {
  std::string Text;
  int Position = -1;
  int Maximum = -1;
};

// What the scan thread and the main thread share. Every operation is safe
// from any thread.
class TAddressScanState {
 public:
  // Queues a status; true when the queue was empty (a drain is to be posted).
  bool Push(const std::string& text, int position, int maximum);
  // Takes every queued status, oldest first.
  std::vector<TScanProgress> Drain();

  // The user cancelled (No to the question, Escape): the scan stops at its
  // next heartbeat.
  void SetCancelled() { FCancelled.store(true); }
  bool Cancelled() const { return FCancelled.load(); }

  // The scan has ended; the window's button now closes it.
  void SetFinished() { FFinished.store(true); }
  bool Finished() const { return FFinished.load(); }

  // The window is gone; the thread's last wait ends.
  void SetClosed();
  bool Closed() const;
  // Waits until closed, `stop` answers true, or `timeoutMs` passed; true
  // when closed.
  bool WaitClosed(const std::function<bool()>& stop, int timeoutMs);

  // The rules-file save the thread asked for: a ticket per request, the
  // main thread's answer, and the thread's bounded wait for it.
  std::uint64_t NewSaveTicket();
  void SaveDone(std::uint64_t ticket, bool saved);
  // True when the save of that ticket succeeded within `timeoutMs`; false
  // when it failed, `stop` answered true, or time ran out.
  bool WaitSaved(std::uint64_t ticket, const std::function<bool()>& stop, int timeoutMs);

 private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TScanProgress> FQueue;
  std::atomic<bool> FCancelled{false};
  std::atomic<bool> FFinished{false};
  bool FClosed = false;
  std::uint64_t FNextTicket = 0;
  std::uint64_t FSavedTicket = 0;
  bool FSavedOk = false;
};

// The window side of the scan, implemented in src/ui. Every call comes from
// the scan thread and only posts work to the main thread.
class TAddressScanView {
 public:
  virtual ~TAddressScanView() = default;
  // Disables the program's other windows and shows the status window.
  virtual void PostOpen() = 0;
  // The state's queue has news.
  virtual void PostDrain() = 0;
  // The scan has ended: the window shows so, raises itself once and closes
  // at its button, at Escape or 30 s later (then calling SetClosed).
  virtual void PostFinished() = 0;
  // Saves the rules file and answers SaveDone(ticket, ok) on the state.
  virtual void PostSaveRules(std::uint64_t ticket) = 0;
};

// The Outlook Express sources and the Windows Address Book
// (outlook_express.h); tests replace them. Each answers true when the scan
// must stop; unset ones find nothing.
struct TOutlookExpressSources {
  std::function<bool(TStringListStringCollector&)> CollectWabAddresses;
  std::function<bool(TStringListStringCollector&)> CollectSentItems;
  std::function<bool(TFriendsStringCollector&)> ReadReceivedMail;
};
// The MAPI sources: the binding's (mapi_sources.h) at first; unset ones mean
// MAPI is not reachable.
struct TMapiSources {
  std::function<bool()> Reachable;
  std::function<bool()> IsOutlookDefaultMailClient;
  std::function<int()> LoadAndInitialize;
  std::function<void()> UninitializeAndFree;
  std::function<bool(TStringListStringCollector&)> CollectAddressBooks;
  std::function<bool(TStringListStringCollector&)> CollectSentAddresses;
  std::function<bool(TFriendsStringCollector&)> ReadMessageHeaders;
};
// The program's sources, set once at start-up (before any scan).
TOutlookExpressSources& OutlookExpressSources();
TMapiSources& MapiSources();

class TAddressBookThread : public TQuorThread {
 public:
  // `view` may be null: the scan then runs without a window and without
  // saving the rules itself (the program saves them at its end), so it
  // writes no "LastFullScan".
  TAddressBookThread(bool showStatus, std::shared_ptr<TAddressScanView> view,
                     std::shared_ptr<TAddressScanState> state);

  // Matches every scan thread (for shut-down's stop).
  static TThreadClass Class();

  const std::shared_ptr<TAddressScanState>& State() const { return FState; }

  // How long the thread waits for a save of the rules, and at most for the
  // window to close after the end (tests shorten them).
  int SaveWaitMs = 10000;
  int CloseWaitMs = 40000;

 protected:
  void Execute() override;

 private:
  bool StopNow();
  bool Status(const std::string& text, int position = -1, int maximum = -1);
  bool SaveRules();
  bool ScanEudora();
  bool ScanWindowsNetscape();
  bool ScanLinuxProfiles();
  bool ScanOutlookExpress(bool addressBook, bool sentItems, bool received);
  bool ScanMapi();
  bool ScanMapiStep(bool addressBook, bool sentItems, bool received);
  bool AddFound(const std::vector<std::string>& found, const std::string& status, const std::string& source);

  bool FShowStatus;
  std::shared_ptr<TAddressScanView> FView;
  std::shared_ptr<TAddressScanState> FState;
  int FMapiInitialisations = 0;
};

// Starts a scan (the thread frees itself at its end); its handle.
TThreadHandle StartAddressBookScan(bool showStatus, std::shared_ptr<TAddressScanView> view,
                                   std::shared_ptr<TAddressScanState> state);

}  // namespace halvorn
