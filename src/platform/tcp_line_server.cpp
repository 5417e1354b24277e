#include "platform/tcp_line_server.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <vector>

#include "platform/peer_trust.h"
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

// A ration of work a turn of the event loop: at most `perTurn` takes in one
// turn; a take beyond it waits in line and runs in a later turn (having its
// place in that turn's count), in the order they came, unless its owner has
// gone by then. Main thread only.
class TTurnRation {
 public:
  explicit TTurnRation(int perTurn) : FPerTurn(perTurn) {}

  // True when the work may be done now; otherwise `later` waits in line.
  bool Take(const std::shared_ptr<bool>& alive, std::function<void()> later) {
    const bool now = FTaken < FPerTurn;
    if (now)
      ++FTaken;
    else
      FWaiting.push_back({alive, std::move(later)});
    // The count starts again at the next turn, which also serves the line.
    PostTurn();
    return now;
  }

 private:
  void PostTurn() {
    if (FTurnPosted) return;
    FTurnPosted = true;
    QTimer::singleShot(0, QCoreApplication::instance(), [this] { NextTurn(); });
  }

  void NextTurn() {
    FTurnPosted = false;
    FTaken = 0;
    while (FTaken < FPerTurn && !FWaiting.empty()) {
      TWaiting w = std::move(FWaiting.front());
      FWaiting.pop_front();
      const std::shared_ptr<bool> alive = w.Alive.lock();
      if (!alive || !*alive) continue;
      ++FTaken;
      w.Later();
    }
    if (!FWaiting.empty()) PostTurn();
  }

  struct TWaiting {
    std::weak_ptr<bool> Alive;
    std::function<void()> Later;
  };
  const int FPerTurn;
  int FTaken = 0;
  bool FTurnPosted = false;
  std::deque<TWaiting> FWaiting;
};

// The connections every listener takes from its listen queue: a listener
// that finds the turn's taken waits in line (its notifier off) and takes one
// in a later turn, so however many listeners a crowd floods, a turn stays
// short and each of them is served in turn. Never freed, as above.
TTurnRation& AcceptTurns() {
  static TTurnRation* turns = new TTurnRation(TcpListener::kAcceptsPerTurn);
  return *turns;
}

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
    if (Ended) return;
    if (Reading && Handlers.OnData && Available() > 0) {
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
      PostDelivery();
      return;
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

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl, const TcpPeer* peer)
    : FImpl(std::move(impl)) {
  Impl* impl_ = FImpl.get();
  if (!FImpl->Socket) {
    // In memory: a peer on this machine's loopback.
    FPeerAddress = 0x0100007Fu;
    FPeerText = "127.0.0.1";
    FPeerIsLoopback = true;
    return;
  }
  // The peer as the listener found it.
  FPeerAddress = peer->Address();
  FPeerPort = peer->Port();
  FPeerText = peer->Text();
  FPeerIsLoopback = peer->IsLoopback();
  QTcpSocket* s = FImpl->Socket;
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
  return std::unique_ptr<TcpConnection>(new TcpConnection(std::move(impl), nullptr));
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

}  // namespace

bool TcpPeer::Owner(std::uint32_t& uid) const {
  if (FOwnerState < 0) FOwnerState = FindTcpPeerOwner(FHandle, FOwner) ? 1 : 0;
  uid = FOwner;
  return FOwnerState == 1;
}

namespace {

// The peer of an accepted socket as TcpConnection shows it: an IPv4-mapped
// peer is shown and judged in its IPv4 form.
void DescribePeer(const sockaddr_storage& address, std::uint32_t& v4, std::uint16_t& port,
                  std::string& text, bool& loopback) {
  char buffer[INET6_ADDRSTRLEN] = {};
  v4 = 0;
  port = 0;
  loopback = false;
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    v4 = a.sin_addr.s_addr;
    port = ntohs(a.sin_port);
    ::inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer);
    loopback = (ntohl(v4) >> 24) == 127;
  } else if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      std::memcpy(&v4, a.sin6_addr.s6_addr + 12, 4);
      in_addr four{};
      four.s_addr = v4;
      ::inet_ntop(AF_INET, &four, buffer, sizeof buffer);
      loopback = (ntohl(v4) >> 24) == 127;
    } else {
      ::inet_ntop(AF_INET6, &a.sin6_addr, buffer, sizeof buffer);
      loopback = IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
    }
  }
  text = buffer;
}

// Writes the refusal and closes, keeping nothing: the close sends the end
// after the refusal. What the peer sent before is read first: a close with
// unread bytes resets the connection instead, and the refusal may be lost.
void RefuseAtOnce(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char sink[4096];
  for (int i = 0; i < 16; ++i)
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  ::close(fd);
}

std::string ListenErrorText(int error) {
  // The wording Qt's own server gave (the program's log shows it).
  switch (error) {
    case EADDRINUSE:
      return "The bound address is already in use";
    case EACCES:
      return "The address is protected";
    case EADDRNOTAVAIL:
      return "The address is not available";
    default:
      return std::strerror(error);
  }
}

}  // namespace

struct TcpListener::Impl {
  int Fd = -1;
  std::uint16_t Port = 0;
  QSocketNotifier* Notifier = nullptr;  // owned
  AcceptHandler OnAccept;
  ScreenHandler Screen;
  bool OwnerOnly = false;
  std::string OwnerOnlyRefusal;
  std::function<void(const TcpPeer&)> OnOwnerOnlyRefused;
  std::function<void(const std::string&)> OnAcceptError;
  QTimer ResumeTimer;          // single shot: accept again after a failure
  bool ErrorReported = false;  // until the next accept succeeds
  std::uint64_t Refused = 0;
  // The handler may destroy the listener: the loop stops when this goes.
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);

  ~Impl() { *Alive = false; }

  bool InLine = false;  // waiting for a turn among the listeners

  // The listen queue has a connection waiting: taken now, or in a later
  // turn when this one's are taken.
  void OnReadable() {
    if (InLine || Fd < 0) return;
    const bool now = AcceptTurns().Take(Alive, [this] {
      InLine = false;
      const std::shared_ptr<bool> alive = Alive;
      AcceptOne();
      // Listening again, unless it was closed or is resting after a failure.
      if (*alive && Notifier != nullptr && Fd >= 0 && !ResumeTimer.isActive())
        Notifier->setEnabled(true);
    });
    if (now) {
      AcceptOne();
      return;
    }
    InLine = true;
    Notifier->setEnabled(false);
  }

  // Takes one connection from the listen queue (if one is there), screens
  // it and hands it over; the refused ones before it are drained in the same
  // turn, up to kRefusalsPerTurn.
  void AcceptOne() {
    // A connection gone before it was taken costs a try; a few more may
    // wait behind it in the queue, and the rest wait for the next turn.
    constexpr int kTriesPerTurn = 8;
    const std::shared_ptr<bool> alive = Alive;
    int tries = 0;
    int refusals = 0;
    while (tries < kTriesPerTurn && refusals <= kRefusalsPerTurn && Fd >= 0) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = ::accept4(Fd, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) {
          ++tries;
          continue;  // that connection is gone; others may wait
        }
        // Out of descriptors or memory: the socket stays readable, so the
        // notifier would wake the loop without pause. Off for a second.
        const int error = errno;
        Notifier->setEnabled(false);
        if (!ResumeTimer.isActive()) ResumeTimer.start(1000);
        if (!ErrorReported && OnAcceptError) {
          ErrorReported = true;
          OnAcceptError("Accepting a connection failed: " + std::string(std::strerror(error)) +
                        "; accepting again each second");
        }
        return;
      }
      ErrorReported = false;
      std::uint32_t v4 = 0;
      std::uint16_t port = 0;
      std::string text;
      bool loopback = false;
      DescribePeer(address, v4, port, text, loopback);
      const TcpPeer peer(fd, v4, port, std::move(text), loopback);
      if (OwnerOnly && JudgePeer(peer, Port) == TPeerStanding::Refused) {
        ++Refused;
        ++refusals;
        if (OnOwnerOnlyRefused) OnOwnerOnlyRefused(peer);
        if (!*alive) {
          ::close(fd);
          return;
        }
        RefuseAtOnce(fd, OwnerOnlyRefusal);
        continue;
      }
      if (Screen) {
        const std::string refusal = Screen(peer);
        if (!*alive) {
          ::close(fd);
          return;
        }
        if (!refusal.empty()) {
          ++Refused;
          ++refusals;
          RefuseAtOnce(fd, refusal);
          continue;
        }
      }
      auto* socket = new QTcpSocket();
      if (!socket->setSocketDescriptor(fd)) {
        delete socket;
        ::close(fd);
        ++tries;
        continue;
      }
      auto impl = std::make_unique<TcpConnection::Impl>();
      impl->Socket = socket;
      std::unique_ptr<TcpConnection> c(new TcpConnection(std::move(impl), &peer));
      if (OnAccept) OnAccept(std::move(c));
      return;
    }
  }
};

TcpListener::TcpListener() : FImpl(std::make_unique<Impl>()) {
  FImpl->ResumeTimer.setSingleShot(true);
  QObject::connect(&FImpl->ResumeTimer, &QTimer::timeout, [impl = FImpl.get()] {
    if (impl->Notifier) impl->Notifier->setEnabled(true);
  });
}

TcpListener::~TcpListener() {
  Close();
}

std::string TcpListener::Listen(std::uint16_t port, AcceptHandler onAccept,
                                const std::string& address) {
  Close();
  FImpl->OnAccept = std::move(onAccept);
  sockaddr_storage bind{};
  socklen_t bindLength = 0;
  if (address.empty()) {
    auto& a = reinterpret_cast<sockaddr_in&>(bind);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bindLength = sizeof(sockaddr_in);
  } else if (auto& a = reinterpret_cast<sockaddr_in&>(bind);
             ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1) {
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bindLength = sizeof(sockaddr_in);
  } else if (auto& a6 = reinterpret_cast<sockaddr_in6&>(bind);
             ::inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    bindLength = sizeof(sockaddr_in6);
  } else {
    return "Invalid address " + address;
  }
  const int fd = ::socket(bind.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int on = 1;
  // A restart finds its port again while the last run's connections linger.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind), bindLength) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return ListenErrorText(error);
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  FImpl->Port = ntohs(bound.ss_family == AF_INET6
                          ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                          : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  FImpl->Fd = fd;
  FImpl->ErrorReported = false;
  FImpl->Notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
  QObject::connect(FImpl->Notifier, &QSocketNotifier::activated,
                   [impl = FImpl.get()] { impl->OnReadable(); });
  return {};
}

bool ListenFailureMeansNoAddress(const std::string& error) {
  return error == ListenErrorText(EADDRNOTAVAIL) || error == ListenErrorText(EAFNOSUPPORT);
}

void TcpListener::SetAcceptErrorHandler(std::function<void(const std::string&)> onError) {
  FImpl->OnAcceptError = std::move(onError);
}

void TcpListener::SetScreen(ScreenHandler screen) {
  FImpl->Screen = std::move(screen);
}

void TcpListener::SetOwnerOnly(std::string refusal,
                               std::function<void(const TcpPeer&)> onRefused) {
  FImpl->OwnerOnly = true;
  FImpl->OwnerOnlyRefusal = std::move(refusal);
  FImpl->OnOwnerOnlyRefused = std::move(onRefused);
}

void TcpListener::Close() {
  FImpl->ResumeTimer.stop();
  if (FImpl->Notifier) {
    FImpl->Notifier->setEnabled(false);
    // From inside its own activation (a handler that closes the listener):
    // freed once that has returned.
    FImpl->Notifier->deleteLater();
    FImpl->Notifier = nullptr;
  }
  if (FImpl->Fd >= 0) ::close(FImpl->Fd);
  FImpl->Fd = -1;
  FImpl->Port = 0;
}

bool TcpListener::IsListening() const {
  return FImpl->Fd >= 0;
}

std::uint16_t TcpListener::Port() const {
  return FImpl->Port;
}

std::uint64_t TcpListener::Refused() const {
  return FImpl->Refused;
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
