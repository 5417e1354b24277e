// TCP listening server, accepted connections and timers on the main thread's
// event loop, without Qt in the header: the line-server base of the Foundation
// builds on these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace halvorn::platform {

class TcpMemoryPeer;
class TcpPeer;

// One accepted TCP connection. Create, use and destroy on the thread that
// runs the event loop (the main thread). Events are delivered from that event
// loop; OnDisconnected may also come from inside Close (nothing left to send).
//
// Reading is bounded and fair: at most kReadBufferBytes wait in the
// connection's own buffer (beyond them the peer's bytes stay in the system's
// socket buffer, and the peer's sends block), and OnData gets at most
// kReadShareBytes at a time, one share per turn of the event loop, so a peer
// that sends without pause cannot keep the loop from other work. The owner
// may stop reading altogether (SetReading); OnDisconnected comes only once
// every byte the peer sent before it left has been handed over, or once the
// owner closes its end (Close), which gives up what was not.
class TcpConnection {
 public:
  static constexpr std::int64_t kReadBufferBytes = 64 * 1024;
  static constexpr std::int64_t kReadShareBytes = 16 * 1024;
  // Written bytes wait for Flush (or the next turn of the event loop) up to
  // this many; more go to the system at once.
  static constexpr std::int64_t kStagedBytes = 64 * 1024;

  struct Events {
    std::function<void(std::string_view)> OnData;  // bytes received
    std::function<void()> OnDisconnected;          // the connection has ended
    std::function<void(int)> OnError;              // socket error, with its code
    std::function<void()> OnWritten;               // queued bytes went out
  };

  // A connection whose peer is the returned object's, in memory: no socket,
  // no system call, the same events from the event loop. `peerUid` is what
  // PeerOwner answers (none: the peer is not on this machine). For tests and
  // fuzz targets that drive a server's sessions fast.
  static std::unique_ptr<TcpConnection> InMemory(std::shared_ptr<TcpMemoryPeer>& peer,
                                                 std::int64_t peerUid = -1);

  ~TcpConnection();  // aborts the connection when still open (no flush)
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Installs the event handlers; data received before is delivered at once
  // (from the event loop). A connection that ended before (closed by its
  // owner while it had no handlers) reports its end from the event loop, so
  // its owner always hears it, whatever the order. Install them before
  // anything may close the connection all the same.
  void SetEvents(Events events);

  // Reading on (the default) or off. Off, nothing more is handed to OnData
  // (and the end of the connection is not reported) until it is on again;
  // what the peer sends meanwhile waits in the buffers and then holds the
  // peer back.
  void SetReading(bool on);
  bool Reading() const;
  // Bytes received wait in the connection's buffer beyond what OnData was
  // given (the peer sent more than one share before it paused).
  bool MoreWaiting() const;

  // Queues bytes for sending. Answers false when the connection cannot send
  // (closed or failed).
  bool Write(std::string_view bytes);
  // Hands what is queued to the system now, as far as it takes it, instead
  // of at the next turn of the event loop: a reply reaches its peer within
  // the turn it was made in.
  void Flush();
  // Bytes queued and not yet handed to the system.
  std::int64_t PendingWriteBytes() const;
  // Bytes the system has taken for sending since the connection began,
  // also after it ended.
  std::int64_t BytesHanded() const;
  bool IsConnected() const;
  // Ends the connection after the queued bytes went out; when they have not
  // gone out within flushTimeoutMs (the peer does not read), it is aborted
  // (at once for 0). OnDisconnected follows from the event loop, also for a
  // connection that has ended below us with received bytes still unread
  // (they are dropped).
  void Close(int flushTimeoutMs);

  // The peer's IPv4 address in wire order (first dotted byte lowest); 0 when
  // it is no IPv4 peer.
  std::uint32_t PeerAddress() const { return FPeerAddress; }
  std::uint16_t PeerPort() const { return FPeerPort; }
  // The peer's address as text ("127.0.0.1", "::1"; an IPv4-mapped IPv6
  // address in its IPv4 form).
  const std::string& PeerText() const { return FPeerText; }
  // The peer is this machine's loopback: 127.0.0.0/8 or ::1 (mapped forms
  // converted).
  bool PeerIsLoopback() const { return FPeerIsLoopback; }
  // The socket descriptor (-1 once closed, and for a connection in memory).
  int Handle() const;
  // The user id that owns the peer's end, when the peer is on this machine
  // (socket_owner.h); false when it cannot be found. Asks the kernel each
  // time: look it up while the connection is fresh.
  bool PeerOwner(std::uint32_t& uid) const;

  struct Impl;

 private:
  friend class TcpListener;
  // `peer`: as the listener found it (null for a connection in memory).
  TcpConnection(std::unique_ptr<Impl> impl, const TcpPeer* peer);
  std::unique_ptr<Impl> FImpl;
  std::uint32_t FPeerAddress = 0;
  std::uint16_t FPeerPort = 0;
  std::string FPeerText;
  bool FPeerIsLoopback = false;
};

// The far end of a connection made by TcpConnection::InMemory. Main thread
// only; it may outlive the connection (and the other way round).
class TcpMemoryPeer {
 public:
  // Bytes for the connection, delivered from the event loop as a socket's.
  void Send(std::string_view bytes);
  // Hangs up: the connection reads what was sent and then ends.
  void Close();
  // What the connection has written so far (and takes it out).
  std::string TakeReceived();
  const std::string& Received() const { return FReceived; }
  // The connection has ended (closed its end, or was destroyed).
  bool Ended() const { return FEnded; }
  // Bytes sent and not yet read by the connection.
  std::size_t Unread() const { return FToConnection.size() - FReadOffset; }

 private:
  friend class TcpConnection;
  friend struct TcpConnection::Impl;
  std::string FToConnection;
  std::size_t FReadOffset = 0;
  std::string FReceived;
  bool FClosed = false;
  bool FEnded = false;
  TcpConnection::Impl* FConnection = nullptr;
};

// A connection a listener has just accepted, before anything is made for it
// (TcpListener::SetScreen): its descriptor and its peer, enough to refuse it
// at the cost of a few system calls.
class TcpPeer {
 public:
  TcpPeer(int handle, std::uint32_t address, std::uint16_t port, std::string text, bool loopback)
      : FHandle(handle),
        FAddress(address),
        FPort(port),
        FText(std::move(text)),
        FIsLoopback(loopback) {}
  int Handle() const { return FHandle; }
  // As TcpConnection's.
  std::uint32_t Address() const { return FAddress; }
  std::uint16_t Port() const { return FPort; }
  const std::string& Text() const { return FText; }
  bool IsLoopback() const { return FIsLoopback; }
  // The user id that owns the peer's end (socket_owner.h), looked up once.
  bool Owner(std::uint32_t& uid) const;

 private:
  int FHandle = -1;
  std::uint32_t FAddress = 0;
  std::uint16_t FPort = 0;
  std::string FText;
  bool FIsLoopback = false;
  mutable int FOwnerState = -1;  // -1 not looked up, 0 not found, 1 found
  mutable std::uint32_t FOwner = 0;
};

// A listening socket, on all local IPv4 addresses unless Listen names one.
// Main thread only.
class TcpListener {
 public:
  using AcceptHandler = std::function<void(std::unique_ptr<TcpConnection>)>;
  // Answers the bytes a new connection is refused with, or nothing: it is
  // served.
  using ScreenHandler = std::function<std::string(const TcpPeer&)>;

  // Connections taken from the listen queues of all listeners together in
  // one turn of the event loop; the rest wait for later turns, each listener
  // in its turn. A crowd that connects without pause, to one listener or to
  // many, then costs each turn a bounded time, and the connections being
  // served get their turns in between.
  static constexpr int kAcceptsPerTurn = 1;
  // Connections refused (by the rule or the screen) that one listener's
  // turn takes besides: a refusal costs the accept, one owner look-up and a
  // close, so a crowd of them is drained at once instead of holding the
  // user's own connection behind it in the listen queue, while a turn
  // stays within a few milliseconds.
  static constexpr int kRefusalsPerTurn = 64;

  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Starts listening on the port (0: a free port the system picks). Each
  // accepted connection is handed to onAccept from the event loop. Answers an
  // error text, empty on success.
  // `address` is a numeric address to bind to ("127.0.0.1", "::1"); empty
  // means every local IPv4 address.
  //
  // The listen queue is the system's largest (SOMAXCONN), so a crowd of
  // clients connecting at once waits there instead of being dropped and
  // retrying for seconds; it is taken kAcceptsPerTurn a turn.
  //
  // When accepting fails (the process is out of descriptors), the system
  // stops offering new connections to this socket; the listener reports the
  // first such failure through the accept-error handler and tries again each
  // second, so it never stays deaf once descriptors come back.
  std::string Listen(std::uint16_t port, AcceptHandler onAccept, const std::string& address = {});
  // Receives a text for the first failed accept after a good one (a log line
  // for the owner; the platform layer logs nothing itself).
  void SetAcceptErrorHandler(std::function<void(const std::string&)> onError);
  // Looks at each accepted connection before anything is made for it. A
  // refusal is written to the peer as it stands (as far as the system takes
  // it at once) and the connection closed there and then, after what the
  // peer sent already was read and dropped (a close with unread bytes would
  // reset the connection and lose the refusal): nothing of it is kept, and
  // no timer or object is made for it.
  void SetScreen(ScreenHandler screen);
  // Applies the program's rule on who may connect at all (peer_trust.h) to
  // each accepted connection, before the screen: one the rule refuses gets
  // `refusal` and is closed as a screened one is, and `onRefused` hears of
  // it (for a rationed log record). The peers the rule lets through go on
  // to the screen. Off until set.
  void SetOwnerOnly(std::string refusal, std::function<void(const TcpPeer&)> onRefused);
  void Close();
  bool IsListening() const;
  // The port listened on (useful after Listen(0)); 0 when not listening.
  std::uint16_t Port() const;
  // Connections refused by the screen since the listener was made.
  std::uint64_t Refused() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// Listen's error text says the address does not exist on this machine (an
// IPv6 address on a system without IPv6), rather than that it is taken.
bool ListenFailureMeansNoAddress(const std::string& error);

// A repeating timer of the event loop of the thread that made it. The
// callback runs from the event loop; the timer may be stopped, restarted or
// destroyed from inside it.
class Timer {
 public:
  explicit Timer(std::function<void()> onTimer);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Start(int intervalMs);  // restarts when running
  void Stop();
  bool IsActive() const;
  int Interval() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// Runs the function once from the event loop of the calling thread, after the
// current event has been handled. Needs a Qt application object.
void RunLater(std::function<void()> fn);

}  // namespace halvorn::platform
