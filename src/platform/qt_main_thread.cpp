#include "platform/qt_main_thread.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/dialogs.h"
#include "platform/main_thread.h"

namespace halvorn::platform {
namespace {

std::atomic<bool> GTerminating{false};

// Work queued for the main thread. Qt's own queued calls with a function
// (QMetaObject::invokeMethod) drop their last reference on whichever thread
// comes last, through a count ThreadSanitizer cannot see, so the poster may
// free what the main thread just used. Here the event is made and published
// by the poster, then read, run and freed by the main thread only.
class TPostedWork : public QEvent {
 public:
  explicit TPostedWork(std::function<void()> work) : QEvent(Type()), FWork(std::move(work)) {}

  static QEvent::Type Type() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }

  void Run() {
    if (FWork) FWork();
  }

 private:
  std::function<void()> FWork;
};

// Released by every post from another thread once its event is made,
// acquired before the main thread touches one (PublishPostedWork,
// AcquirePostedWork).
std::atomic<std::uint64_t> GWorkPublished{0};

// The receiver of posted work: a child of the application, made when the
// application is, on its thread. Posting happens under the lock, so once the
// receiver is gone nothing more is queued for it.
class TPostedWorkReceiver;
std::mutex GReceiverLock;
TPostedWorkReceiver* GReceiver = nullptr;

class TPostedWorkReceiver : public QObject {
 public:
  explicit TPostedWorkReceiver(QObject* parent) : QObject(parent) {}

  ~TPostedWorkReceiver() override {
    // Work still queued is freed by QObject's destructor, on this thread.
    std::lock_guard<std::mutex> guard(GReceiverLock);
    if (GReceiver == this) GReceiver = nullptr;
  }

  bool event(QEvent* event) override {
    if (event->type() != TPostedWork::Type()) return QObject::event(event);
    AcquirePostedWork();
    static_cast<TPostedWork*>(event)->Run();
    return true;
  }
};

void MakeWorkReceiver() {
  QCoreApplication* app = QCoreApplication::instance();
  auto* receiver = new TPostedWorkReceiver(app);
  std::lock_guard<std::mutex> guard(GReceiverLock);
  GReceiver = receiver;
}

}  // namespace

// Every application gets its receiver as it is made (or at once, when one
// exists already).
Q_COREAPP_STARTUP_FUNCTION(MakeWorkReceiver)

bool PostToMainThread(std::function<void()> work) {
  auto event = std::make_unique<TPostedWork>(std::move(work));
  std::lock_guard<std::mutex> guard(GReceiverLock);
  if (GReceiver == nullptr) return false;
  PublishPostedWork();
  QCoreApplication::postEvent(GReceiver, event.release());
  return true;
}

void PublishPostedWork() {
  GWorkPublished.fetch_add(1, std::memory_order_release);
}

void AcquirePostedWork() { GWorkPublished.load(std::memory_order_acquire); }

void InstallQtMainThreadHooks() {
  MainThreadHooks hooks;
  hooks.ProcessMessages = [] {
    if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
  };
  hooks.ShowMessage = [](const std::string& text) {
    QuorMessageDlg(text, mtCustom, mbOK, std::string(), 0, std::string(), 0, mrNone);
  };
  SetMainThreadHooks(std::move(hooks));
  if (QCoreApplication* app = QCoreApplication::instance())
    QObject::connect(app, &QCoreApplication::aboutToQuit, app,
                     [] { SetApplicationTerminating(true); });
}

bool ApplicationTerminating() {
  return GTerminating.load();
}

void SetApplicationTerminating(bool terminating) {
  GTerminating.store(terminating);
}

}  // namespace halvorn::platform
