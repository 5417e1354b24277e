#include "platform/tcp_line_server.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <vector>

#include "platform/socket_owner.h"

namespace halvorn::platform {

namespace {

// Bytes written and not flushed by their writer go out at the next turn of
// the event loop, for every connection at once: one zero timer, started at
// most once a turn, instead of a wake-up of the loop for each reply.
class TStagedFlusher {
 public:
  static TStagedFlusher& Instance() {
    // Never freed: connections may end after static objects are gone.
    static TStagedFlusher* flusher = new TStagedFlusher;
    return *flusher;
  }

  void Want(TcpConnection::Impl* connection, const std::shared_ptr<bool>& alive) {
    FWaiting.push_back({alive, connection});
    if (!FTimer.isActive()) FTimer.start(0);
  }

 private:
  TStagedFlusher() {
    FTimer.setSingleShot(true);
    QObject::connect(&FTimer, &QTimer::timeout, &FTimer, [this] { FlushAll(); });
  }
  void FlushAll();

  struct TWaiting {
    std::weak_ptr<bool> Alive;
    TcpConnection::Impl* Connection;
  };
  std::vector<TWaiting> FWaiting;
  QTimer FTimer;
};

// The shares of yielding connections (SetYielding): a count of those read in
// this turn of the event loop, and the connections waiting for a later turn.
class TYieldingShares {
 public:
  static TYieldingShares& Instance() {
    // Never freed: connections may end after static objects are gone.
    static TYieldingShares* shares = new TYieldingShares;
    return *shares;
  }

  // True when the connection may read a share now; otherwise it waits in
  // line and its delivery comes from a later turn.
  bool Take(TcpConnection::Impl* connection, const std::shared_ptr<bool>& alive);

 private:
  void NextTurn();

  struct TWaiting {
    std::weak_ptr<bool> Alive;
    TcpConnection::Impl* Connection;
  };
  int FTaken = 0;
  bool FTurnPosted = false;
  std::deque<TWaiting> FWaiting;
};

}  // namespace

struct TcpConnection::Impl {
  QTcpSocket* Socket = nullptr;  // owned; deleted with deleteLater
  // Or the far end in memory (no socket); the peer points back at us.
  std::shared_ptr<TcpMemoryPeer> Memory;
  std::int64_t MemoryPeerUid = -1;
  bool MemoryClosed = false;     // our end of the memory connection closed
  QTimer* FlushTimer = nullptr;  // aborts a close that cannot flush
  Events Handlers;
  bool Ended = false;        // the end reached (and told, once there is a handler)
  bool EndUntold = false;    // reached before any OnDisconnected was installed
  bool PeerGone = false;     // the connection has ended below us
  bool Closing = false;      // our own Close: unread bytes are nobody's now
  bool Reading = true;
  bool DeliveryPosted = false;
  bool Yielding = false;  // shares read in turn with the other yielding ones
  bool InLine = false;    // waiting among them for a later turn
  // Written with nothing queued before it and not yet handed to the system:
  // the writer's Flush (or the next turn of the event loop) sends it in one
  // call. Qt would queue each reply and switch its write watch on and off
  // around it, and every switch wakes the event loop for another turn over
  // all its sockets.
  std::string Staged;
  // Bytes the system took from us, as its calls answered: still true after
  // the line dropped, when Qt has thrown its own queue away.
  std::int64_t Handed = 0;
  bool StagedWanted = false;  // a next-turn flush is on its way
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);  // for posted calls

  ~Impl() {
    *Alive = false;
    if (FlushTimer) {
      FlushTimer->stop();
      FlushTimer->deleteLater();
    }
    if (Memory) {
      Memory->FConnection = nullptr;
      Memory->FEnded = true;
    }
    if (Socket) {
      QObject::disconnect(Socket, nullptr, nullptr, nullptr);
      Socket->abort();
      Socket->deleteLater();
    }
  }

  bool Write(std::string_view bytes) {
    if (Socket->bytesToWrite() > 0) {
      // Behind bytes the system did not take yet: in their queue.
      return Socket->write(bytes.data(), static_cast<qint64>(bytes.size())) ==
             static_cast<qint64>(bytes.size());
    }
    Staged.append(bytes);
    if (Staged.size() >= static_cast<std::size_t>(kStagedBytes)) {
      FlushStaged();
    } else if (!StagedWanted) {
      StagedWanted = true;
      TStagedFlusher::Instance().Want(this, Alive);
    }
    return true;
  }

  // Hands the staged bytes to the system, as far as it takes them at once;
  // the rest (or all of it, after an error, which Qt then finds and reports)
  // goes to Qt's queue.
  void FlushStaged() {
    if (Staged.empty() || !Socket) return;
    std::string_view rest(Staged);
    if (Socket->bytesToWrite() == 0 && Socket->state() == QAbstractSocket::ConnectedState) {
      const ssize_t sent = ::send(static_cast<int>(Socket->socketDescriptor()), rest.data(),
                                  rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        Handed += static_cast<std::int64_t>(sent);
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
    }
    if (!rest.empty()) Socket->write(rest.data(), static_cast<qint64>(rest.size()));
    Staged.clear();
  }

  std::int64_t Available() const {
    if (Socket) return Socket->bytesAvailable();
    if (Memory) return static_cast<std::int64_t>(Memory->Unread());
    return 0;
  }

  std::string ReadShare() {
    if (Socket) {
      const QByteArray bytes = Socket->read(kReadShareBytes);
      return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    if (!Memory) return {};
    const std::size_t n =
        std::min<std::size_t>(Memory->Unread(), static_cast<std::size_t>(kReadShareBytes));
    std::string bytes = Memory->FToConnection.substr(Memory->FReadOffset, n);
    Memory->FReadOffset += n;
    if (Memory->FReadOffset == Memory->FToConnection.size()) {
      Memory->FToConnection.clear();
      Memory->FReadOffset = 0;
    }
    return bytes;
  }

  // One share to the owner, then the next one is posted (or the end
  // reported once nothing is left).
  void Deliver() {
    if (Ended || InLine) return;
    if (Reading && Handlers.OnData && Available() > 0) {
      if (Yielding && !TYieldingShares::Instance().Take(this, Alive)) return;
      const std::string bytes = ReadShare();
      if (!bytes.empty()) {
        const std::shared_ptr<bool> alive = Alive;
        Handlers.OnData(bytes);
        if (!*alive) return;
      }
    }
    Continue();
  }

  void Continue() {
    if (Ended || DeliveryPosted) return;
    if (Reading && Handlers.OnData && Available() > 0) {
      // Waiting in line: its turn delivers, unless its owner has closed it
      // and its peer has gone, when what waits is nobody's.
      if (!InLine) {
        PostDelivery();
        return;
      }
      if (!(PeerGone && Closing)) return;
    }
    if (PeerGone && (Closing || Available() == 0 || !Handlers.OnData)) ReportEnd();
  }

  // Continue from the next turn of the event loop, unless the connection
  // has gone by then.
  void PostContinue() {
    std::weak_ptr<bool> alive = Alive;
    QTimer::singleShot(0, QCoreApplication::instance(), [this, alive] {
      const std::shared_ptr<bool> a = alive.lock();
      if (a && *a) Continue();
    });
  }

  void PostDelivery() {
    if (DeliveryPosted) return;
    DeliveryPosted = true;
    std::weak_ptr<bool> alive = Alive;
    // A posted call waits for the next turn of the event loop: what else is
    // due runs first.
    QTimer::singleShot(0, QCoreApplication::instance(), [this, alive] {
      const std::shared_ptr<bool> a = alive.lock();
      if (!a || !*a) return;
      DeliveryPosted = false;
      Deliver();
    });
  }

  void ReportEnd() {
    if (Ended) return;
    Ended = true;
    if (FlushTimer) FlushTimer->stop();
    if (Handlers.OnDisconnected)
      Handlers.OnDisconnected();
    else
      EndUntold = true;  // told as soon as its owner listens (SetEvents)
  }

  // An end reached before the owner's handlers existed (a close flushes at
  // once and ends the connection inside Close) is told from the event loop.
  void TellUntoldEnd() {
    if (!EndUntold || !Handlers.OnDisconnected) return;
    EndUntold = false;
    std::weak_ptr<bool> alive = Alive;
    QTimer::singleShot(0, QCoreApplication::instance(), [this, alive] {
      const std::shared_ptr<bool> a = alive.lock();
      if (a && *a && Handlers.OnDisconnected) Handlers.OnDisconnected();
    });
  }

  // The socket (or the memory peer) has ended below us.
  void Gone() {
    PeerGone = true;
    Continue();
  }
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : FImpl(std::move(impl)) {
  Impl* impl_ = FImpl.get();
  if (!FImpl->Socket) {
    // In memory: a peer on this machine's loopback.
    FPeerAddress = 0x0100007Fu;
    FPeerText = "127.0.0.1";
    FPeerIsLoopback = true;
    return;
  }
  QTcpSocket* s = FImpl->Socket;
  QHostAddress peer = s->peerAddress();
  bool ok = false;
  quint32 v4 = peer.toIPv4Address(&ok);
  if (ok) {
    // Qt gives host order with the first dotted byte highest.
    FPeerAddress = ((v4 >> 24) & 0xFF) | (((v4 >> 16) & 0xFF) << 8) | (((v4 >> 8) & 0xFF) << 16) |
                   ((v4 & 0xFF) << 24);
    // An IPv4-mapped peer is shown and judged in its IPv4 form.
    peer = QHostAddress(v4);
  }
  FPeerPort = s->peerPort();
  FPeerText = peer.toString().toStdString();
  FPeerIsLoopback = peer.isLoopback();
  // Replies are written line by line: without this, the tail of a reply
  // waits for the peer's delayed acknowledgement of the part before it.
  s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // What the peer sends beyond this waits in the system's buffer, and then
  // holds the peer back: a peer cannot fill our memory.
  s->setReadBufferSize(kReadBufferBytes);
  QObject::connect(s, &QTcpSocket::readyRead, s, [impl_] {
    // A share is already on its way: it reads what came.
    if (!impl_->DeliveryPosted) impl_->Deliver();
  });
  QObject::connect(s, &QTcpSocket::disconnected, s, [impl_] { impl_->Gone(); });
  QObject::connect(s, &QTcpSocket::errorOccurred, s, [impl_](QAbstractSocket::SocketError e) {
    // The peer closing is a plain disconnect, reported through OnDisconnected.
    if (e == QAbstractSocket::RemoteHostClosedError) return;
    if (impl_->Handlers.OnError) impl_->Handlers.OnError(static_cast<int>(e));
  });
  QObject::connect(s, &QTcpSocket::bytesWritten, s, [impl_](qint64 written) {
    impl_->Handed += written;
    if (impl_->Handlers.OnWritten) impl_->Handlers.OnWritten();
  });
}

std::unique_ptr<TcpConnection> TcpConnection::InMemory(std::shared_ptr<TcpMemoryPeer>& peer,
                                                       std::int64_t peerUid) {
  peer = std::make_shared<TcpMemoryPeer>();
  auto impl = std::make_unique<Impl>();
  impl->Memory = peer;
  impl->MemoryPeerUid = peerUid;
  peer->FConnection = impl.get();
  return std::unique_ptr<TcpConnection>(new TcpConnection(std::move(impl)));
}

TcpConnection::~TcpConnection() = default;

void TcpConnection::SetEvents(Events events) {
  FImpl->Handlers = std::move(events);
  if (FImpl->Ended) {
    FImpl->TellUntoldEnd();
    return;
  }
  // Bytes that came before the handlers existed.
  FImpl->PostDelivery();
}

void TcpConnection::SetYielding(bool on) {
  FImpl->Yielding = on;
  // One share waits in our buffer, the rest in the system's: a crowd of
  // such peers costs a share's copy and memory each, not a whole buffer's.
  if (FImpl->Socket) FImpl->Socket->setReadBufferSize(on ? kReadShareBytes : kReadBufferBytes);
}

void TcpConnection::SetReading(bool on) {
  if (FImpl->Reading == on) return;
  FImpl->Reading = on;
  if (on) FImpl->PostDelivery();
}

bool TcpConnection::Reading() const {
  return FImpl->Reading;
}

bool TcpConnection::MoreWaiting() const {
  return FImpl->Available() > 0;
}

bool TcpConnection::Write(std::string_view bytes) {
  if (FImpl->Memory) {
    if (!IsConnected()) return false;
    FImpl->Memory->FReceived.append(bytes);
    FImpl->Handed += static_cast<std::int64_t>(bytes.size());
    return true;
  }
  QTcpSocket* s = FImpl->Socket;
  if (!s || s->state() != QAbstractSocket::ConnectedState) return false;
  return FImpl->Write(bytes);
}

void TcpConnection::Flush() {
  if (!FImpl->Socket) return;
  FImpl->FlushStaged();
  if (FImpl->Socket->bytesToWrite() > 0) FImpl->Socket->flush();
}

std::int64_t TcpConnection::PendingWriteBytes() const {
  return FImpl->Socket
             ? FImpl->Socket->bytesToWrite() + static_cast<std::int64_t>(FImpl->Staged.size())
             : 0;
}

std::int64_t TcpConnection::BytesHanded() const {
  return FImpl->Handed;
}

bool TcpConnection::IsConnected() const {
  if (FImpl->Memory) return !FImpl->MemoryClosed && !FImpl->PeerGone;
  return FImpl->Socket && FImpl->Socket->state() == QAbstractSocket::ConnectedState;
}

void TcpConnection::Close(int flushTimeoutMs) {
  if (FImpl->Ended) return;
  FImpl->Closing = true;
  if (FImpl->Memory) {
    if (FImpl->MemoryClosed) return;
    FImpl->MemoryClosed = true;
    FImpl->Memory->FEnded = true;
    // As a socket's: the end is reported from the event loop.
    FImpl->PeerGone = true;
    FImpl->PostContinue();
    return;
  }
  QTcpSocket* s = FImpl->Socket;
  if (!s) return;
  if (FImpl->PeerGone) {
    // Ended below us already, and its end not reported only because bytes
    // wait unread: they are nobody's now, so the end comes.
    FImpl->PostContinue();
    return;
  }
  FImpl->FlushStaged();
  if (!FImpl->FlushTimer) {
    FImpl->FlushTimer = new QTimer();
    FImpl->FlushTimer->setSingleShot(true);
    QPointer<QTcpSocket> ps = s;
    QObject::connect(FImpl->FlushTimer, &QTimer::timeout, [ps] {
      if (ps) ps->abort();
    });
    FImpl->FlushTimer->start(std::max(flushTimeoutMs, 0));
  }
  s->disconnectFromHost();  // flushes first; emits disconnected when done
}

int TcpConnection::Handle() const {
  return FImpl->Socket ? static_cast<int>(FImpl->Socket->socketDescriptor()) : -1;
}

bool TcpConnection::PeerOwner(std::uint32_t& uid) const {
  if (FImpl->Memory) {
    if (FImpl->MemoryPeerUid < 0) return false;
    uid = static_cast<std::uint32_t>(FImpl->MemoryPeerUid);
    return true;
  }
  return FindTcpPeerOwner(Handle(), uid);
}

void TcpMemoryPeer::Send(std::string_view bytes) {
  if (FClosed) return;
  FToConnection.append(bytes);
  if (FConnection) FConnection->PostDelivery();
}

void TcpMemoryPeer::Close() {
  if (FClosed) return;
  FClosed = true;
  if (!FConnection) return;
  FConnection->PeerGone = true;
  FConnection->PostDelivery();
}

std::string TcpMemoryPeer::TakeReceived() {
  std::string bytes = std::move(FReceived);
  FReceived.clear();
  return bytes;
}

namespace {

void TStagedFlusher::FlushAll() {
  std::vector<TWaiting> waiting;
  waiting.swap(FWaiting);
  for (const TWaiting& w : waiting) {
    const std::shared_ptr<bool> alive = w.Alive.lock();
    if (!alive || !*alive) continue;
    w.Connection->StagedWanted = false;
    w.Connection->FlushStaged();
  }
}

bool TYieldingShares::Take(TcpConnection::Impl* connection, const std::shared_ptr<bool>& alive) {
  const bool now = FTaken < TcpConnection::kYieldingSharesPerTurn;
  if (now)
    ++FTaken;
  else {
    connection->InLine = true;
    FWaiting.push_back({alive, connection});
  }
  // The count starts again at the next turn, which also serves the line.
  if (!FTurnPosted) {
    FTurnPosted = true;
    QTimer::singleShot(0, QCoreApplication::instance(), [this] { NextTurn(); });
  }
  return now;
}

void TYieldingShares::NextTurn() {
  FTurnPosted = false;
  FTaken = 0;
  while (FTaken < TcpConnection::kYieldingSharesPerTurn && !FWaiting.empty()) {
    const TWaiting w = FWaiting.front();
    FWaiting.pop_front();
    const std::shared_ptr<bool> alive = w.Alive.lock();
    if (!alive || !*alive) continue;
    w.Connection->InLine = false;
    w.Connection->Deliver();  // takes its share from this turn's count
  }
  if (!FWaiting.empty() && !FTurnPosted) {
    FTurnPosted = true;
    QTimer::singleShot(0, QCoreApplication::instance(), [this] { NextTurn(); });
  }
}

}  // namespace

struct TcpListener::Impl {
  QTcpServer Server;
  AcceptHandler OnAccept;
  std::function<void(const std::string&)> OnAcceptError;
  QTimer ResumeTimer;         // single shot: accept again after a failure
  bool ErrorReported = false;  // until the next accept succeeds
};

TcpListener::TcpListener() : FImpl(std::make_unique<Impl>()) {
  QObject::connect(&FImpl->Server, &QTcpServer::newConnection, &FImpl->Server, [this] {
    while (FImpl->Server.hasPendingConnections()) {
      QTcpSocket* s = FImpl->Server.nextPendingConnection();
      if (!s) break;
      s->setParent(nullptr);
      FImpl->ErrorReported = false;
      auto impl = std::make_unique<TcpConnection::Impl>();
      impl->Socket = s;
      std::unique_ptr<TcpConnection> c(new TcpConnection(std::move(impl)));
      if (FImpl->OnAccept) FImpl->OnAccept(std::move(c));
    }
  });
  // Qt stops accepting after a failed accept (EMFILE and the like); without a
  // resume the socket would stay deaf for good.
  FImpl->ResumeTimer.setSingleShot(true);
  QObject::connect(&FImpl->ResumeTimer, &QTimer::timeout, &FImpl->Server, [this] {
    if (FImpl->Server.isListening()) FImpl->Server.resumeAccepting();
  });
  QObject::connect(&FImpl->Server, &QTcpServer::acceptError, &FImpl->Server,
                   [this](QAbstractSocket::SocketError) {
                     FImpl->Server.pauseAccepting();
                     if (!FImpl->ErrorReported && FImpl->OnAcceptError) {
                       FImpl->ErrorReported = true;
                       FImpl->OnAcceptError("Accepting a connection failed: " +
                                            FImpl->Server.errorString().toStdString() +
                                            "; accepting again each second");
                     }
                     if (!FImpl->ResumeTimer.isActive()) FImpl->ResumeTimer.start(1000);
                   });
}

TcpListener::~TcpListener() {
  Close();
}

std::string TcpListener::Listen(std::uint16_t port, AcceptHandler onAccept,
                                const std::string& address) {
  Close();
  FImpl->OnAccept = std::move(onAccept);
  QHostAddress bind(QHostAddress::AnyIPv4);
  if (!address.empty() && !bind.setAddress(QString::fromStdString(address)))
    return "Invalid address " + address;
  // The system's largest listen queue: a crowd of clients connecting at
  // once waits there instead of being dropped and retrying for seconds.
  // Every wake-up accepts until the queue is empty (Qt's accept loop, each
  // connection taken at once by the handler above).
  FImpl->Server.setListenBacklogSize(SOMAXCONN);
  if (!FImpl->Server.listen(bind, port))
    return FImpl->Server.errorString().toStdString();
  return {};
}

void TcpListener::SetAcceptErrorHandler(std::function<void(const std::string&)> onError) {
  FImpl->OnAcceptError = std::move(onError);
}

void TcpListener::Close() {
  FImpl->ResumeTimer.stop();
  if (FImpl->Server.isListening()) FImpl->Server.close();
}

bool TcpListener::IsListening() const {
  return FImpl->Server.isListening();
}

std::uint16_t TcpListener::Port() const {
  return FImpl->Server.isListening() ? FImpl->Server.serverPort() : 0;
}

// A restart does not touch the event loop's timers while the armed wake-up
// comes no later than the new due time (as when a connection's idle count
// starts again at each reply): the wake-up finds its due time moved and waits
// again for the rest. Every restart of a Qt timer takes it out of the loop's
// list of timers and puts it back, a walk of the list, hundreds of timers long
// with as many connections.
struct Timer::Impl {
  using Clock = std::chrono::steady_clock;

  QTimer Q;  // single shot: the next wake-up
  // Shared with the call in progress: a callback that destroys its timer
  // runs on to its end.
  std::shared_ptr<const std::function<void()>> OnTimer;
  bool Active = false;
  int Interval = 0;
  Clock::time_point Due;    // when the callback is to run next
  Clock::time_point Armed;  // when Q wakes up (while it is active)

  void Arm(Clock::time_point at, Clock::time_point now) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    Armed = at;
    Q.start(static_cast<int>(std::clamp<std::int64_t>(wait, 0, std::numeric_limits<int>::max())));
  }

  void WakeUp() {
    if (!Active) return;
    const Clock::time_point now = Clock::now();
    if (now < Due) {
      Arm(Due, now);  // restarted meanwhile: the rest of the wait
      return;
    }
    Due = now + std::chrono::milliseconds(Interval);
    Arm(Due, now);
    // Last: the callback may stop, restart or destroy the timer.
    const std::shared_ptr<const std::function<void()>> call = OnTimer;
    (*call)();
  }
};

Timer::Timer(std::function<void()> onTimer) : FImpl(std::make_unique<Impl>()) {
  FImpl->OnTimer = std::make_shared<const std::function<void()>>(std::move(onTimer));
  FImpl->Q.setSingleShot(true);
  // A coarse timer may wake a little early, and then only to wait again.
  FImpl->Q.setTimerType(Qt::PreciseTimer);
  Impl* impl = FImpl.get();
  QObject::connect(&FImpl->Q, &QTimer::timeout, &FImpl->Q, [impl] { impl->WakeUp(); });
}

Timer::~Timer() = default;

void Timer::Start(int intervalMs) {
  Impl& t = *FImpl;
  const Impl::Clock::time_point now = Impl::Clock::now();
  t.Active = true;
  t.Interval = std::max(intervalMs, 0);
  t.Due = now + std::chrono::milliseconds(t.Interval);
  if (!t.Q.isActive() || t.Armed > t.Due) t.Arm(t.Due, now);
}
void Timer::Stop() {
  // The armed wake-up, if any, finds the timer stopped and does nothing.
  FImpl->Active = false;
}
bool Timer::IsActive() const {
  return FImpl->Active;
}
int Timer::Interval() const {
  return FImpl->Interval;
}

void RunLater(std::function<void()> fn) {
  QTimer::singleShot(0, QCoreApplication::instance(), std::move(fn));
}

}  // namespace halvorn::platform
