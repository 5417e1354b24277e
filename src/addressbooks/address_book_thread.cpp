#include "addressbooks/address_book_thread.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <thread>

#include "addressbooks/address_collectors.h"
#include "addressbooks/eudora_netscape.h"
#include "addressbooks/mapi_sources.h"
#include "addressbooks/netscape_profiles.h"
#include "addressbooks/outlook_express.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/app/module_startup.h"
#include "foundation/files/registry_settings.h"
#include "foundation/log/log_sink.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "platform/foreign_programs.h"
#include "platform/scan_lock.h"

namespace halvorn {

namespace {

constexpr const char* kScanLog = "AddressBook";
constexpr const char* kScanLockSuffix = "-ScanningAddressbooks";

std::vector<std::string> LinesOf(const TStringList& list) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(list.Count()));
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  return lines;
}

TStringList ScanWorkingList() {
  TStringList list;
  list.SetCaseSensitive(false);
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupIgnore);
  return list;
}

}  // namespace

std::string AddressScanLockName() { return SingleInstanceName(ApplicationTitle()) + kScanLockSuffix; }

bool AddressScanRunning() { return platform::NamedFileLockTaken(AddressScanLockName()); }

TOutlookExpressSources& OutlookExpressSources() {
  static TOutlookExpressSources sources = ProgramOutlookExpressSources();
  return sources;
}

TMapiSources& MapiSources() {
  static TMapiSources sources = ProgramMapiSources();
  return sources;
}

// ---------------------------------------------------------------------------
// TAddressScanState

bool TAddressScanState::Push(const std::string& text, int position, int maximum) {
  std::lock_guard<std::mutex> guard(FLock);
  const bool wasEmpty = FQueue.empty();
  if (!FQueue.empty() && FQueue.back().Text == text) {
    FQueue.back().Position = position;
    FQueue.back().Maximum = maximum;
  } else {
    FQueue.push_back({text, position, maximum});
  }
  return wasEmpty;
}

std::vector<TScanProgress> TAddressScanState::Drain() {
  std::lock_guard<std::mutex> guard(FLock);
  std::vector<TScanProgress> items(FQueue.begin(), FQueue.end());
  FQueue.clear();
  return items;
}

void TAddressScanState::SetClosed() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FClosed = true;
  }
  FChanged.notify_all();
}

bool TAddressScanState::Closed() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FClosed;
}

bool TAddressScanState::WaitClosed(const std::function<bool()>& stop, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> guard(FLock);
  while (!FClosed) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    guard.unlock();
    const bool stopped = stop && stop();
    guard.lock();
    if (stopped) return FClosed;
    FChanged.wait_for(guard, std::chrono::milliseconds(50));
  }
  return true;
}

std::uint64_t TAddressScanState::NewSaveTicket() {
  std::lock_guard<std::mutex> guard(FLock);
  return ++FNextTicket;
}

void TAddressScanState::SaveDone(std::uint64_t ticket, bool saved) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (ticket < FSavedTicket) return;
    FSavedTicket = ticket;
    FSavedOk = saved;
  }
  FChanged.notify_all();
}

bool TAddressScanState::WaitSaved(std::uint64_t ticket, const std::function<bool()>& stop, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> guard(FLock);
  while (FSavedTicket < ticket) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    guard.unlock();
    const bool stopped = stop && stop();
    guard.lock();
    if (stopped) return false;
    FChanged.wait_for(guard, std::chrono::milliseconds(50));
  }
  return FSavedTicket == ticket && FSavedOk;
}

// ---------------------------------------------------------------------------
// TAddressBookThread

TAddressBookThread::TAddressBookThread(bool showStatus, std::shared_ptr<TAddressScanView> view,
                                       std::shared_ptr<TAddressScanState> state)
    : FShowStatus(showStatus),
      FView(std::move(view)),
      FState(state ? std::move(state) : std::make_shared<TAddressScanState>()) {
  SetFreeOnTerminate(true);
}

TThreadClass TAddressBookThread::Class() { return TThreadClass::Of<TAddressBookThread>(); }

bool TAddressBookThread::StopNow() { return CheckTerminated() || FState->Cancelled(); }

bool TAddressBookThread::Status(const std::string& text, int position, int maximum) {
  return Heartbeat(text, position, maximum) || FState->Cancelled();
}

bool TAddressBookThread::SaveRules() {
  if (FView == nullptr) return false;
  const std::uint64_t ticket = FState->NewSaveTicket();
  FView->PostSaveRules(ticket);
  const bool saved = FState->WaitSaved(ticket, [this] { return CheckTerminated(); }, SaveWaitMs);
  if (!saved) Log(kScanLog, "The rules file was not saved in time: the scan's marks stay unwritten", 5, true);
  return saved;
}

bool TAddressBookThread::AddFound(const std::vector<std::string>& found, const std::string& status,
                                  const std::string& source) {
  bool stopped = false;
  ApproveFoundAddresses(found, status, source, &stopped);
  return stopped || FState->Cancelled();
}

bool TAddressBookThread::ScanEudora() {
  if (Status("Checking for Eudora Email...")) return true;
  const std::string folder = GetEudoraFolder();
  if (folder.empty()) return Status("No Eudora addresses found.");
  TStringList list = ScanWorkingList();
  if (Status("Looking for Eudora address book...")) return true;
  if (!ReadEudoraAddressBook(list)) return Status("Failed to find Eudora address store.");
  if (Status("Found Eudora address store.")) return true;
  if (list.Count() == 0) return Status("No Address found in Eudora address store.");
  if (Status(std::to_string(list.Count()) + " Addresses found in Eudora address book.")) return true;
  return AddFound(LinesOf(list), "Adding addresses from Eudora's Sent Items folder", "Eudora");
}

namespace {

// One Netscape store: its books and its sent mail, read with the texts of
// the Windows program.
struct TNetscapeStore {
  std::function<bool(TStringList&)> ReadBook;
  std::function<bool()> SentExists;
  std::function<bool(TStringList&)> ReadSent;
};

}  // namespace

static bool ScanNetscapeStore(const TNetscapeStore& store,
                              const std::function<bool(const std::string&, int, int)>& status,
                              const std::function<bool(const std::vector<std::string>&, const std::string&)>& add) {
  TStringList list = ScanWorkingList();
  if (status("Looking for Netscape address book...", -1, -1)) return true;
  if (!store.ReadBook(list)) {
    if (status("Skipping Netscape address store.", -1, -1)) return true;
  } else {
    if (status("Found Netscape address store.", -1, -1)) return true;
    if (list.Count() == 0) {
      if (status("No Address found in Netscape address store.", -1, -1)) return true;
    } else {
      if (status(std::to_string(list.Count()) + " Addresses found in Netscape address book.", -1, -1)) return true;
      if (add(LinesOf(list), "Adding addresses from Netscape's address book")) return true;
    }
  }
  list.Clear();
  if (status("Looking for Netscape Sent Items folder...", -1, -1)) return true;
  if (!store.SentExists()) return status("Failed to find Netscape Sent Items folder", -1, -1);
  if (status("Checking Netscape's sent items folder for addresses of people you have already sent to.", -1, -1))
    return true;
  if (!store.ReadSent(list)) return status("Failed to find Netscape Sent Items folder", -1, -1);
  if (list.Count() == 0) return status("No addresses found in Netscape's Sent Items.", -1, -1);
  if (status(std::to_string(list.Count()) + " Addresses found in Netscape's Sent Items.", -1, -1)) return true;
  return add(LinesOf(list), "Adding addresses from Netscape's Sent Items folder");
}

bool TAddressBookThread::ScanWindowsNetscape() {
  if (Status("Checking for Netscape Email...")) return true;
  const std::string folder = GetNetscapeFolder();
  if (folder.empty()) return Status("Netscape mail not found");
  TNetscapeStore store;
  store.ReadBook = [](TStringList& list) { return ReadNetscapeAddressBook(list); };
  store.SentExists = [] { return platform::ForeignFileExists(platform::WindowsPathToLinux(GetNetscapeSentPath())); };
  store.ReadSent = [](TStringList& list) { return ReadNetscapeSentItems(list); };
  return ScanNetscapeStore(
      store, [this](const std::string& text, int p, int m) { return Status(text, p, m); },
      [this](const std::vector<std::string>& found, const std::string& text) {
        return AddFound(found, text, "Netscape");
      });
}

bool TAddressBookThread::ScanLinuxProfiles() {
  const char* home = std::getenv("HOME");
  std::vector<std::string> problems;
  const std::vector<std::string> folders =
      FindNetscapeProfileFolders(home != nullptr ? std::string(home) : std::string(), &problems);
  for (const std::string& problem : problems) {
    Log(kScanLog, problem, 5, false);
    if (Status(problem)) return true;
  }
  if (folders.empty()) return Status("No Netscape profiles found.");
  for (const std::string& folder : folders) {
    if (Status("Checking Netscape profile " + folder)) return true;
    const TNetscapeProfile profile = ReadNetscapeProfileLayout(folder);
    TNetscapeStore store;
    store.ReadBook = [this, &profile](TStringList& list) {
      bool any = false;
      for (const std::string& book : profile.AddressBooks) {
        std::string error;
        if (ReadProfileAddressBook(book, list, error)) {
          any = true;
        } else {
          Log(kScanLog, "Address book " + book + " not read: " + error, 5, false);
          Status("Could not read address book " + book + ": " + error);
        }
        if (StopNow()) break;
      }
      return any;
    };
    store.SentExists = [&profile] { return !profile.SentFiles.empty(); };
    store.ReadSent = [this, &profile](TStringList& list) {
      bool any = false;
      for (const std::string& file : profile.SentFiles) {
        std::string error;
        bool stopped = false;
        if (ReadSentMailFile(file, list, &stopped, &error)) {
          any = true;
        } else {
          Log(kScanLog, "Sent mail " + file + " not read: " + error, 5, false);
          Status("Could not read sent mail " + file + ": " + error);
        }
        if (stopped || StopNow()) break;
      }
      return any;
    };
    if (ScanNetscapeStore(
            store, [this](const std::string& text, int p, int m) { return Status(text, p, m); },
            [this, &folder](const std::vector<std::string>& found, const std::string& text) {
              return AddFound(found, text, folder);
            }))
      return true;
  }
  return false;
}

bool TAddressBookThread::ScanOutlookExpress(bool addressBook, bool sentItems, bool received) {
  const TOutlookExpressSources& sources = OutlookExpressSources();
  bool result = false;
  if (addressBook || sentItems) {
    TStringListStringCollector collector;
    const auto& collect = addressBook ? sources.CollectWabAddresses : sources.CollectSentItems;
    if (collect) result = collect(collector);
    if (AddFound(LinesOf(collector.List),
                 addressBook ? "Adding Contents of Outlook Express Address Book to Approved Senders"
                             : "Adding people you sent mail to to Approved Senders",
                 "Outlook Express"))
      return true;
    return result;
  }
  if (received && sources.ReadReceivedMail) {
    TFriendsStringCollector collector;
    std::string folders;
    RegTryReadString(kAddressBooksSection, "Outlook Express", folders);
    collector.FoldersRead.SetCommaText(folders);
    result = sources.ReadReceivedMail(collector);
    // The folders count as read only once their approvals are on disk.
    if (SaveRules()) RegWriteString(kAddressBooksSection, "Outlook Express", collector.FoldersRead.CommaText());
  }
  return result;
}

bool TAddressBookThread::ScanMapiStep(bool addressBook, bool sentItems, bool received) {
  const TMapiSources& mapi = MapiSources();
  // Each step initialises MAPI and frees it again; the count keeps the
  // outermost pair the one that frees the library.
  bool initialised = false;
  try {
    initialised = mapi.LoadAndInitialize && mapi.LoadAndInitialize() == 0;
  } catch (const std::exception& e) {
    Log(kScanLog, std::string("MAPI could not be initialised: ") + e.what(), 5, true);
  }
  if (!initialised) return false;
  ++FMapiInitialisations;
  bool result = false;
  try {
    if (addressBook || sentItems) {
      TStringListStringCollector collector;
      const auto& collect = addressBook ? mapi.CollectAddressBooks : mapi.CollectSentAddresses;
      if (collect) result = collect(collector);
      if (AddFound(LinesOf(collector.List),
                   addressBook ? "Adding Contents of Address Book to Approved Senders"
                               : "Adding people you sent mail to to Approved Senders",
                   "MAPI"))
        result = true;
    } else if (received && mapi.ReadMessageHeaders) {
      TFriendsStringCollector collector;
      std::string folders;
      RegTryReadString(kAddressBooksSection, "MAPI", folders);
      collector.FoldersRead.SetCommaText(folders);
      result = mapi.ReadMessageHeaders(collector);
      if (SaveRules()) RegWriteString(kAddressBooksSection, "MAPI", collector.FoldersRead.CommaText());
    }
  } catch (...) {
    if (--FMapiInitialisations == 0 && mapi.UninitializeAndFree) mapi.UninitializeAndFree();
    throw;
  }
  if (--FMapiInitialisations == 0 && mapi.UninitializeAndFree) mapi.UninitializeAndFree();
  return result;
}

bool TAddressBookThread::ScanMapi() {
  const TMapiSources& mapi = MapiSources();
  if (!mapi.Reachable || !mapi.Reachable()) return Status("Microsoft Outlook (MAPI) not found.");
  if (!mapi.IsOutlookDefaultMailClient || !mapi.IsOutlookDefaultMailClient())
    return Status("Microsoft Outlook is not the default mail client.");
  if (!mapi.LoadAndInitialize || mapi.LoadAndInitialize() != 0)
    return Status("Could not initialize Microsoft Outlook (MAPI)");
  ++FMapiInitialisations;
  bool stopped = Status("Checking Outlook Address book...");
  try {
    if (!stopped) stopped = ScanMapiStep(true, false, false);
    if (!stopped) stopped = ScanMapiStep(false, true, false);
    if (!stopped) stopped = ScanMapiStep(false, false, true);
  } catch (...) {
    if (--FMapiInitialisations == 0 && mapi.UninitializeAndFree) mapi.UninitializeAndFree();
    throw;
  }
  if (--FMapiInitialisations == 0 && mapi.UninitializeAndFree) mapi.UninitializeAndFree();
  return stopped;
}

void TAddressBookThread::Execute() {
  platform::TNamedFileLock lock(AddressScanLockName());
  if (!lock.TryAcquire()) {
    if (!lock.ErrorText().empty()) Log(kScanLog, "The scan's lock: " + lock.ErrorText(), 5, true);
    return;
  }
  Log(kScanLog, "The address-book scan begins", 5, false);
  const bool withWindow = FShowStatus && FView != nullptr;
  if (withWindow) {
    FView->PostOpen();
    std::shared_ptr<TAddressScanView> view = FView;
    RegisterThreadCallback([state = FState, view](const std::string& text, int position, int maximum) {
      if (state->Push(text, position, maximum)) view->PostDrain();
      return state->Cancelled();
    });
  }

  bool stopped = false;
  try {
    stopped = ScanEudora();
    if (!stopped) stopped = Status("");
    if (!stopped) stopped = ScanWindowsNetscape();
    if (!stopped) stopped = ScanLinuxProfiles();
    if (!stopped) stopped = Status("");
    if (!stopped) stopped = Status("Checking for Outlook Express...");
    if (!stopped) stopped = Status("Checking Outlook Express Address book...");
    if (!stopped) stopped = ScanOutlookExpress(true, false, false);
    if (!stopped) stopped = ScanOutlookExpress(false, true, false);
    if (!stopped) stopped = ScanOutlookExpress(false, false, true);
    if (!stopped) stopped = Status("");
    if (!stopped) stopped = Status("Checking for Microsoft Outlook (MAPI)...");
    if (!stopped) stopped = ScanMapi();
    if (!stopped) stopped = Status("Finished.");
    if (!stopped) {
      if (SaveRules()) {
        RegWriteInteger(kAddressBooksSection, kLastFullScanValue, static_cast<std::int32_t>(std::floor(Now())));
        Log(kScanLog, "The address-book scan ran to its end", 5, false);
      }
    } else {
      SaveRules();
      Log(kScanLog, "The address-book scan was stopped", 5, false);
    }
  } catch (const std::exception& e) {
    Log(kScanLog, std::string("The address-book scan ended on an error: ") + e.what(), 8, true);
    SaveRules();
  } catch (...) {
    Log(kScanLog, "The address-book scan ended on an unknown error", 8, true);
    SaveRules();
  }

  if (withWindow) {
    UnregisterThreadCallback();
    FState->SetFinished();
    FView->PostFinished();
    FState->WaitClosed([this] { return CheckTerminated(); }, CloseWaitMs);
  } else {
    FState->SetFinished();
  }
  // The lock goes last, with `lock`.
}

TThreadHandle StartAddressBookScan(bool showStatus, std::shared_ptr<TAddressScanView> view,
                                   std::shared_ptr<TAddressScanState> state) {
  // Made suspended: a thread that frees itself may be gone before its
  // handle is taken otherwise.
  TAddressBookThread* thread =
      CreateQuorThread<TAddressBookThread>(true, showStatus, std::move(view), std::move(state));
  TThreadHandle handle = thread->Handle();
  thread->Resume();
  return handle;
}

}  // namespace halvorn
