// Shared by the main window's tests: a throw-away install folder with the
// account and repository modules started, the program clock under the
// test's hand, stand-in mail workers the test steers, and a POP3 reader on
// this thread's event loop.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTabWidget>
#include <QTcpSocket>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/random_source.h"
#include "foundation/files/install_folders.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/quor_thread.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "message/accounts.h"
#include "message/accounts_saver.h"
#include "message/email_msg.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "message/store/repository_test_support.h"
#include "platform/main_thread.h"
#include "platform/qt_main_thread.h"
#include "platform/qt_test_app.h"
#include "support/test_support.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn::test {

// The window's control (or menu, menu item, timer) of class T named `name`,
// found as a user finds it: by what it is, not by the window's fields.
// Throws (failing the test) unless exactly one object of that class carries
// the name.
template <class T>
T* FindControl(QObject& window, const char* name) {
  T* control = nullptr;
  for (QObject* found : window.findChildren<QObject*>(QString::fromLatin1(name))) {
    auto* candidate = dynamic_cast<T*>(found);
    if (candidate == nullptr) continue;
    if (control != nullptr) throw std::logic_error(std::string("two controls named ") + name);
    control = candidate;
  }
  if (control == nullptr) throw std::logic_error(std::string("no control named ") + name);
  return control;
}

// The application's shown top-level window of class T named `name` (a
// status window, a wizard), found as a user finds it on the screen; null
// while none shows. Throws (failing the test) when two show.
template <class T>
T* FindShownWindow(const char* name) {
  T* shown = nullptr;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* candidate = dynamic_cast<T*>(window);
    if (candidate == nullptr || !candidate->isVisible() ||
        candidate->objectName() != QLatin1String(name))
      continue;
    if (shown != nullptr) throw std::logic_error(std::string("two windows named ") + name);
    shown = candidate;
  }
  return shown;
}

// Brings each named page to the front of the tab control that holds it, in
// the order given, as the user's clicks on their tabs do (name the outer
// page first to reach one inside another). Throws (failing the test) when a
// name is no tab page.
inline void ShowTabPages(QObject& window, std::initializer_list<const char*> pages) {
  for (const char* name : pages) {
    QWidget* page = FindControl<QWidget>(window, name);
    // A tab control keeps its pages in a stack of its own.
    QWidget* stack = page->parentWidget();
    auto* tabs = stack != nullptr ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
    if (tabs == nullptr || tabs->indexOf(page) < 0)
      throw std::logic_error(std::string(name) + " is no tab page");
    tabs->setCurrentWidget(page);
  }
}

// Sets one of the window's waits.
inline void SetTiming(TMainQuorForm& form, int TFormTimings::*wait, int ms) {
  TFormTimings timings = form.Timings();
  timings.*wait = ms;
  form.SetTimings(timings);
}

// What the test tells a stand-in worker, and what the worker did. Shared by
// the test and every worker made from it (a worker frees itself when it
// ends, so the test never keeps its pointer).
struct StandInState {
  std::mutex Lock;
  std::vector<int> Reasons;  // each start of a download, with its reason code
  std::atomic<int> Created{0};
  std::atomic<int> StopRequests{0};
  std::atomic<int> Cancels{0};
  // While set, a started worker stays at work (running, not suspended).
  std::atomic<bool> Busy{false};
  // While set, a busy worker shows no life: it neither stamps its last-alive
  // time nor looks at its terminate flag.
  std::atomic<bool> Hung{false};
  // The worker does not end at its stop request (only at its terminate flag).
  std::atomic<bool> IgnoreStopRequest{false};
  // A busy worker goes on working when the window asks it to pause.
  std::atomic<bool> IgnorePause{false};
  // How many workers are at work now (in their busy loop).
  std::atomic<int> AtWork{0};
  // The file-extension table the window gave the last incoming worker it
  // made (under Lock); not kept alive by the stand-in.
  std::weak_ptr<TFileExtensionList> FileExtensions;

  std::shared_ptr<TFileExtensionList> GivenFileExtensions() {
    std::lock_guard<std::mutex> guard(Lock);
    return FileExtensions.lock();
  }

  std::vector<int> TakeReasons() {
    std::lock_guard<std::mutex> guard(Lock);
    std::vector<int> reasons;
    reasons.swap(Reasons);
    return reasons;
  }
};

class StandInWorker : public TQuorThread {
 public:
  explicit StandInWorker(std::shared_ptr<StandInState> state) : FState(std::move(state)) {
    SetFreeOnTerminate(true);
    FState->Created.fetch_add(1);
  }
  std::atomic<bool> StopRequested{false};
  // The window's pause request: the worker leaves its work and suspends.
  std::atomic<bool> PauseRequested{false};

 protected:
  void Execute() override {
    for (;;) {
      if (CheckTerminated() || Stopping()) return;
      if (FState->Busy.load() && !Paused()) {
        struct TAtWork {
          std::atomic<int>& Count;
          explicit TAtWork(std::atomic<int>& count) : Count(count) { Count.fetch_add(1); }
          ~TAtWork() { Count.fetch_sub(1); }
        } atWork(FState->AtWork);
        while (FState->Busy.load() && !Paused()) {
          if (!FState->Hung.load() && (CheckTerminated() || Stopping())) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      if (CheckTerminated() || Stopping()) return;
      Suspend();
    }
  }

 private:
  bool Stopping() const { return StopRequested.load() && !FState->IgnoreStopRequest.load(); }
  bool Paused() const { return PauseRequested.load() && !FState->IgnorePause.load(); }
  std::shared_ptr<StandInState> FState;
};

// The window's worker factory with stand-ins for the download and the
// incoming processing thread, and for the outgoing processing thread when
// given.
inline TMailWorkerFactory StandInWorkers(const std::shared_ptr<StandInState>& download,
                                         const std::shared_ptr<StandInState>& incoming,
                                         const std::shared_ptr<StandInState>& outgoing = {}) {
  TMailWorkerFactory workers;
  workers.NewDownload = [download]() -> TQuorThread* {
    return CreateQuorThread<StandInWorker>(true, download);
  };
  workers.SetDownloadTimeOut = [](TQuorThread&, int) {};
  workers.StartDownload = [download](TQuorThread& thread, std::uint8_t reason) {
    {
      std::lock_guard<std::mutex> guard(download->Lock);
      download->Reasons.push_back(reason);
    }
    thread.Resume();
  };
  workers.RequestDownloadStop = [download](TQuorThread& thread) {
    download->StopRequests.fetch_add(1);
    static_cast<StandInWorker&>(thread).StopRequested = true;
  };
  workers.CancelDownload = [download](TQuorThread&) { download->Cancels.fetch_add(1); };
  workers.DownloadClass = TThreadClass::Of<StandInWorker>();
  workers.NewIncoming = [incoming]() -> TQuorThread* {
    return CreateQuorThread<StandInWorker>(true, incoming);
  };
  workers.RequestIncomingStop = [incoming](TQuorThread& thread) {
    incoming->StopRequests.fetch_add(1);
    static_cast<StandInWorker&>(thread).StopRequested = true;
  };
  workers.SetIncomingPauseRequest = [](TQuorThread& thread, bool pause) {
    static_cast<StandInWorker&>(thread).PauseRequested = pause;
  };
  workers.SetIncomingFileExtensions = [incoming](TQuorThread&,
                                                 std::shared_ptr<TFileExtensionList> table) {
    std::lock_guard<std::mutex> guard(incoming->Lock);
    incoming->FileExtensions = table;
  };
  workers.IncomingClass = TThreadClass::Of<StandInWorker>();
  if (outgoing) {
    workers.NewOutgoing = [outgoing]() -> TQuorThread* {
      return CreateQuorThread<StandInWorker>(true, outgoing);
    };
    workers.RequestOutgoingStop = [outgoing](TQuorThread& thread) {
      outgoing->StopRequests.fetch_add(1);
      static_cast<StandInWorker&>(thread).StopRequested = true;
    };
  }
  return workers;
}

// The worker of the handle is registered and suspended.
inline bool WorkerSuspended(const TThreadHandle& handle) {
  TCriticalSectionGuard guard(ThreadListLock());
  TQuorThread* thread = nullptr;
  return handle && FindThreadByHandle(handle, thread) && thread->Suspended();
}

// A clock the test moves by hand.
class TestClock {
 public:
  TestClock() : FNow(EncodeDateTime(2026, 3, 2, 12)) {
    SetClockForTests([this] { return FNow.load(); });
  }
  ~TestClock() { ResetClock(); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  TDateTime Now() const { return FNow.load(); }
  void AdvanceSeconds(double seconds) { FNow.store(FNow.load() + seconds / 86400.0); }
  void AdvanceMinutes(double minutes) { AdvanceSeconds(minutes * 60); }

 private:
  std::atomic<TDateTime> FNow;
};

// The main window's fixture: a fresh install folder, the modules, the clock,
// stand-in workers, and the window with its start-up's first-tick self-test
// counted as passed (the tests call the handlers themselves).
class MainFormTest : public MessageFolderTest {
 protected:
  MainFormTest() {
    EnsureQtApplication();
    platform::MarkMainThread();
    platform::InstallQtMainThreadHooks();
    platform::SetApplicationTerminating(false);
    ShuttingDown.store(false);
    FirstTimeRun.store(false);
    UiMode.store(0);
    StartAccountsModule();
    StartMessageRepositoryModule();
    TProcessingOptions defaults;
    SetProcessingOptions(kSingleUserName, defaults);
    SeedRandomForThisThread(20);
  }

  ~MainFormTest() override {
    FForm.reset();
    // Workers the test left behind end before the modules go.
    Download->Busy = false;
    Download->Hung = false;
    Incoming->Busy = false;
    Incoming->Hung = false;
    StopThreadsOfClassWait(5000);
    SetAccountsSaver({});
    EndMessageRepositoryModule();
    EndAccountsModule();
    TProcessingOptions defaults;
    SetProcessingOptions(kSingleUserName, defaults);
    platform::SetApplicationTerminating(false);
    ShuttingDown.store(false);
    FirstTimeRun.store(false);
    UiMode.store(0);
  }

  // Makes the window (once the test has set the first-run flag and the
  // like) without running its start-up.
  TMainQuorForm& Form() {
    if (!FForm) {
      // A window freed before ended the application and began the shut-down.
      platform::SetApplicationTerminating(false);
      ShuttingDown.store(false);
      FForm = std::make_unique<TMainQuorForm>(StandInWorkers(Download, Incoming, Outgoing));
      FindControl<QTimer>(*FForm, "CheckForMailTimer")->stop();
      FForm->Intercept().MarkVerified();
      FForm->ShutDownSequence().SetWaits(400, 400);
      FForm->Servers().SetPortRetryWaitMs(0);
    }
    return *FForm;
  }

  static TMessageRepository& Repository() { return *GetMessageRepository(kSingleUserName); }

  // A message saved in the queue.
  static TEmailMsgRef AddMessage(TEmailMsgList& queue, const std::string& subject) {
    TEmailMsgRef msg = TEmailMsg::Create(&queue);
    msg->SetText(MailText(subject, subject + "@example.org"));
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }

  static TLocalAccountRef MakeLocalAccount(const std::string& user, const std::string& password) {
    TLocalAccountRef account = GlobalLocalAccounts().Add();
    account->SetUserId(user);
    account->SetPassword(password);
    return account;
  }

  // Waits until a worker of the state is at work: resumed is not enough, as
  // its thread may not have run yet.
  static bool AtWork(const std::shared_ptr<StandInState>& state) {
    return Eventually([&] { return state->AtWork.load() > 0; }, 10000);
  }

  // Waits until the worker has shown life since the clock was last moved.
  bool ShowsLife(const TThreadHandle& worker) {
    return Eventually([&] {
      TCriticalSectionGuard guard(ThreadListLock());
      TQuorThread* thread = nullptr;
      return FindThreadByHandle(worker, thread) && thread->LastAlive() >= FClock.Now();
    });
  }

  // Waits until the download stand-in (made by the window) has suspended
  // itself again after a start.
  bool DownloadIdle() {
    return Eventually(
        [&] { return WorkerSuspended(Form().Supervisor().Handle(TMailWorker::Download)); }, 10000);
  }

  TestClock FClock;
  std::shared_ptr<StandInState> Download = std::make_shared<StandInState>();
  std::shared_ptr<StandInState> Incoming = std::make_shared<StandInState>();
  std::shared_ptr<StandInState> Outgoing = std::make_shared<StandInState>();
  std::unique_ptr<TMainQuorForm> FForm;
};

// A mail reader on this thread: a socket to the local POP3 server, read
// while the event loop runs.
class Pop3Reader {
 public:
  explicit Pop3Reader(int port) {
    FSocket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
  }

  // The next line (without CR LF), or "<none>" when none comes in time.
  std::string ReadLine(int timeoutMs = 5000) {
    RunEventsUntil([&] { return FSocket.canReadLine() || Gone(); }, timeoutMs);
    if (!FSocket.canReadLine()) return "<none>";
    std::string line = FSocket.readLine().toStdString();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // No line arrives within the time (the event loop runs meanwhile).
  bool Silent(int ms) {
    RunEventsUntil([&] { return FSocket.canReadLine(); }, ms);
    return !FSocket.canReadLine();
  }
  void Send(const std::string& line) {
    FSocket.write(QByteArray::fromStdString(line + "\r\n"));
    FSocket.flush();
  }
  // Sends USER and PASS after the banner; answers the banner.
  std::string Login(const std::string& user, const std::string& password) {
    const std::string banner = ReadLine();
    Send("USER " + user);
    ReadLine();
    Send("PASS " + password);
    return banner;
  }
  void Drop() { FSocket.abort(); }
  bool Gone() const { return FSocket.state() == QAbstractSocket::UnconnectedState; }

 private:
  QTcpSocket FSocket;
};

}  // namespace halvorn::test
