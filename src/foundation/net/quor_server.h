// The base of the program's local line servers: a listening TCP server on the
// main thread that makes one connection object per accepted client, splits
// what the client sends into lines and hands them to the subclass, sends
// reply lines, a banner and delayed lines, times idle clients out, answers the
// interception self-test line and logs every event under the server's name.
// It knows nothing of any mail protocol.
//
// Everything here runs on the main thread (the thread of the Qt event loop):
// socket events and timers arrive from that loop. Nothing is locked.
//
// No client can keep the others waiting, fill the memory or the log:
//   - a connection is served a share at a time (kLinesPerShare lines or
//     kShareBytes bytes); what it sent beyond waits for its next turn of the
//     event loop, taken in turn with every other connection that has lines
//     waiting, and a turn stops handing out shares after kTurnBudgetUs. A
//     client that sent what it had and waits for its reply (nothing more of
//     it waiting to be read, no share of the last turns) gets its first
//     share as soon as its line comes, and its replies go out at once; one
//     that keeps sending waits for the turns. A connection reads more only
//     once its lines are handed over, so what waits is bounded
//     (platform::TcpConnection::kReadBufferBytes and the system's socket
//     buffer). The lines of a peer that has gone are
//     handed over in the same shares before the connection is freed;
//   - while more than kMaxUnsentBytes of its replies wait to be sent, a
//     connection reads and handles nothing more; one whose replies stay so
//     for the server's TimeOut is closed without waiting for them to go out;
//   - a line longer than the connection's line limit (the server's
//     MaxLineLength, changed per connection by SetLineLimit) ends the
//     connection (LineTooLong);
//   - the log records of a connection are rationed (kConnectionRecordBurst
//     at once, then kConnectionRecordsPerSecond), and so are those of all
//     the connections of a server together; what is left out is counted in
//     a later record, written with a record the rations let through and at
//     most once every kLeftOutNoteIntervalMs for each ration (a
//     connection's last count at its end, when the server's ration lets it
//     through, else in the server's count). A line quoted in a record is cut
//     at kLoggedLineLength with its length said (QuotedForLog). The log
//     itself stops a day's file at its size limit (app/log.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/net/connection_set.h"
#include "foundation/net/line_buffer.h"

namespace halvorn {

namespace platform {
class TcpConnection;
class TcpListener;
class TcpMemoryPeer;
class Timer;
}  // namespace platform

class TQuorServer;
class TQuorServerSpawnedSocket;

// Called before each log record of a connection (null for a connection
// refused before it was made: TQuorServer::ScreenPeer); false suppresses the
// record.
using TServerLogEvent =
    std::function<bool(TQuorServer* server, TQuorServerSpawnedSocket* connection,
                       const std::string& text, std::uint8_t detail, bool error)>;

// The shares of the connections (the top of this file).
inline constexpr int kLinesPerShare = 16;
inline constexpr std::size_t kShareBytes = 16 * 1024;
inline constexpr std::int64_t kTurnBudgetUs = 100;
inline constexpr std::int64_t kMaxUnsentBytes = 64 * 1024;
// The rationing of log records.
inline constexpr int kConnectionRecordBurst = 1000;
inline constexpr int kConnectionRecordsPerSecond = 50;
inline constexpr int kServerRecordBurst = 2000;
inline constexpr int kServerRecordsPerSecond = 100;
inline constexpr std::int64_t kLeftOutNoteIntervalMs = 60000;
// A record's text is cut beyond this (a quoted line beyond kLoggedLineLength).
inline constexpr std::size_t kMaxRecordText = 2000;

inline constexpr std::size_t kLoggedLineLength = 200;
// A reply quotes at most this much of what the client sent.
inline constexpr std::size_t kEchoedLength = 100;

// The line in double quotes for a log record; a line longer than
// kLoggedLineLength is cut there, and its length follows:
// "NOOPNOOP..."... (10000000 bytes).
std::string QuotedForLog(const std::string& line);
// The start of what a client sent, for a reply that quotes it: at most
// kEchoedLength bytes, "..." after a cut.
std::string EchoedPart(const std::string& text);

// A ration of log records: `burst` at once, refilled at `perSecond`.
class TRecordRation {
 public:
  TRecordRation(int burst, int perSecond) : FBurst(burst), FPerSecond(perSecond), FTokens(burst) {}
  // Takes one record's place; false (and the record counted as left out)
  // when the ration is spent.
  bool Take(std::int64_t nowMs);
  // Records left out since the last TakeLeftOut, which answers and clears
  // the count.
  std::int64_t LeftOut() const { return FLeftOut; }
  std::int64_t TakeLeftOut();
  void AddLeftOut(std::int64_t count) { FLeftOut += count; }
  // Records were left out and their count was last taken by TakeNoteDue
  // `intervalMs` or more ago (or never): answers the count, clears it and
  // starts the interval again; else 0.
  std::int64_t TakeNoteDue(std::int64_t nowMs, std::int64_t intervalMs);

 private:
  int FBurst;
  int FPerSecond;
  double FTokens;
  std::int64_t FLastMs = -1;
  std::int64_t FLeftOut = 0;
  std::int64_t FLastNoteMs = -1;
};

// Takes one record's place in a connection's ration and then in its
// server's (null: none). False when one is spent (the record is counted
// there as left out); else true, and the notes of left-out counts due now
// (at most once every kLeftOutNoteIntervalMs for each ration, the server's
// first) are added to `notes`, to be written before the record.
bool TakeRecordPlace(TRecordRation& connection, TRecordRation* server, std::int64_t nowMs,
                     std::vector<std::string>& notes);
// At a connection's end: the note of its last left-out count when there is
// one and the server's ration lets it through; empty otherwise (the count
// then joins the server's, so that many short connections cannot write a
// note each past every ration).
std::string TakeLastLeftOutNote(TRecordRation& connection, TRecordRation* server,
                                std::int64_t nowMs);

// Texts of the line-server base.
inline constexpr const char* kInterceptCheckLine = "~~Intercept check~~";
inline constexpr const char* kInterceptConfirmedLine = "~~Intercept confirmed~~";
inline constexpr const char* kSignOffSuffix = " Halvorn server signing off";
inline constexpr const char* kTimedOutSignOff = "Sorry user timed out.";

// One accepted client. Made by the server's factory (CreateConnection of the
// subclass); owned by the server, which frees it from the event loop after it
// has ended (never under its own feet: a connection that ends itself inside
// ProcessLine lives on until that call has returned). Main thread only.
class TQuorServerSpawnedSocket {
 public:
  TQuorServerSpawnedSocket(TQuorServer* server, std::unique_ptr<platform::TcpConnection> socket);
  virtual ~TQuorServerSpawnedSocket();
  TQuorServerSpawnedSocket(const TQuorServerSpawnedSocket&) = delete;
  TQuorServerSpawnedSocket& operator=(const TQuorServerSpawnedSocket&) = delete;

  // Logs "User connection timed out." and signs off with "Sorry user timed out.".
  virtual void TimedOut();
  // Handles one received line (without its line end; CurrentLineEnd says
  // which it had).
  virtual void ProcessLine(const std::string& line) = 0;
  // Forgets the queued lines and the partial line.
  virtual void ResetInput();
  // The periodic tick (TickInterval of the server, 1000 ms by default): the
  // banner on the first tick, a stored error disconnects, the idle count.
  virtual void TickTimer();
  virtual bool CanSendBanner() { return true; }
  virtual void AfterBanner() {}
  // Sends the text + " Halvorn server signing off" (unless the text is empty)
  // and disconnects; only disconnects when already closed.
  virtual void SignOff(const std::string& text);
  // Called once, when the connection starts and before anything it received
  // is handled. A subclass that refuses the peer (for example a server
  // restricted to local peers, see RestrictToLocalHost) answers false after
  // signing off with its own text; the connection then handles nothing the
  // peer sent, not even the interception self-test line. The base accepts
  // every peer.
  virtual bool AcceptPeer() { return true; }
  // A line longer than the line limit came (the connection reads nothing
  // more): logs it and disconnects. A subclass answers the client first.
  virtual void LineTooLong();

  // Sends one line now (CR LF appended unless present). Does nothing when
  // closed or no longer connected; a failed send disconnects.
  void SendLine(const std::string& text);
  // Sends the line after delayMs; with delay 0 and nothing waiting, at once.
  // Lines always go out in the order they were queued.
  void SendLineDelayed(const std::string& text, int delayMs);
  // Sends every line (not logged one by one); false when closed.
  bool SendLines(const std::vector<std::string>& lines);
  // Ends the connection: stops reading, sends what is queued (for at most the
  // server's TimeOut) and closes.
  void Disconnect();
  // Marks the connection closed (nothing more is sent) and hands it to the
  // server to be freed later.
  void MarkClosed();
  // Paused: received lines are queued but not handed to ProcessLine (and
  // once some wait, nothing more is read). Resuming hands the first share of
  // the queued lines over at once (in a later turn when called from inside
  // ProcessLine) and the rest in later turns.
  void SetPaused(bool paused);
  bool Paused() const { return FPaused; }
  // Hands every complete line received to ProcessLine now (unless closed):
  // for the end of a connection, when nothing else may wait for it.
  void ProcessInput();
  // The longest line the client may send (line end not counted); beyond it
  // LineTooLong. Starts as the server's MaxLineLength.
  void SetLineLimit(std::size_t bytes) { FInput.SetMaxLineLength(bytes); }
  std::size_t LineLimit() const { return FInput.MaxLineLength(); }
  // How the line ProcessLine is handling ended.
  TLineEnd CurrentLineEnd() const { return FLineEnd; }
  // Whether NUL bytes the client sends from now on stay in the lines (off, as
  // at the start: dropped).
  void SetKeepNulBytes(bool keep) { FInput.SetKeepNul(keep); }
  // More than kMaxUnsentBytes of replies wait to be sent: input waits.
  bool OutputBlocked();
  // The user id owning the peer's end when the peer is on this machine
  // (platform::TcpConnection::PeerOwner); look it up while the connection is
  // fresh.
  bool PeerOwner(std::uint32_t& uid) const;
  // The peer is no program of this program's user (another user of this
  // machine, another machine, or one whose owner cannot be found): its
  // records are an outsider's (log_sink.h). Looked up once, at the first
  // record (when the connection starts).
  bool OutsiderPeer();
  void StartIdleTimer();
  void StopIdleTimer();
  void ResetIdleTime() { FIdleCount = 0; }
  int IdleCount() const { return FIdleCount; }
  bool HasPendingInput() const { return FInput.HasPendingInput(); }
  // Bytes of the lines sent so far (line ends included), and how many of
  // them the socket layer has handed to the system: a reply counts as handed
  // over once this reaches the count at its end.
  std::int64_t BytesQueued() const { return FBytesQueued; }
  std::int64_t BytesHandedToSystem();
  int GetSocketHandle() const;
  // The service name of the connection's log records: the server's
  // TranscriptFileName (cached on first use), "TQuorServerSpawnedSocket"
  // without a server.
  std::string GetLogSource();
  // Writes a log record "(<number>) <text>" under GetLogSource, after asking
  // the server's OnLog hook (which sees every record); the records that
  // would reach the log are rationed (the top of this file), and a text
  // longer than kMaxRecordText is cut.
  void Log(const std::string& text, std::uint8_t detail, bool error);
  // Answers "~~Intercept check~~" (exactly) with "~~Intercept confirmed~~";
  // true when the line was that check.
  bool AnswerInterceptCheck(const std::string& line);

  TQuorServer* Server() const { return FServer; }
  int ConnectionNumber() const { return FConnectionNumber; }
  bool RestrictToLocalHost() const { return FRestrictToLocalHost; }
  // The peer's IPv4 address (wire order) and its dotted form.
  std::uint32_t PeerAddress() const { return FPeerAddress; }
  const std::string& PeerIP() const { return FPeerIP; }
  std::uint16_t PeerPort() const { return FPeerPort; }
  bool Closed() const { return FClosed; }
  bool DisconnectRequested() const { return FDisconnectRequested; }
  bool PeerGone() const { return FPeerGone; }
  int ErrorCode() const { return FErrorCode; }
  void SetErrorCode(int code) { FErrorCode = code; }
  bool LogSentLines() const { return FLogSentLines; }
  void SetLogSentLines(bool on) { FLogSentLines = on; }
  // When on, each line sent to a peer on this machine waits 10 ms first.
  bool PaceSendsToLocalPeers() const { return FPaceSendsToLocalPeers; }
  void SetPaceSendsToLocalPeers(bool on) { FPaceSendsToLocalPeers = on; }

 private:
  friend class TQuorServer;
  friend class TServeTurns;
  void Start();       // called by the server once the object is complete
  // One share of the queued lines (from a turn of the event loop).
  void ServeShare();
  // Hands over at most `maxLines` lines (and about kShareBytes); negative:
  // every line.
  void DispatchLines(int maxLines);
  // After lines were handed over or the connection's state changed: asks
  // for the next turn when lines wait and may be handed over, reads more
  // only when none wait and the replies go out, and lets a connection whose
  // peer has gone be freed once nothing is left to hand over.
  void Settle();
  // At the connection's end: its last count, through the server's ration.
  void WriteLastLeftOutRecord(std::int64_t nowMs);
  void WriteRecord(const std::string& text, std::uint8_t detail, bool error);
  void FinalClose();  // the close step before the object is freed
  void OnData(std::string_view bytes);
  void OnDisconnected();
  void OnSocketError(int code);
  void SocketError(int operation, int code);
  void DelayedSendTimer();
  void ScheduleDelayed();
  void CloseSocket();
  void TickTimerEvent();

  TQuorServer* FServer;
  std::unique_ptr<platform::TcpConnection> FSocket;
  int FConnectionNumber = -1;
  bool FRestrictToLocalHost = false;
  std::uint32_t FPeerAddress = 0;
  std::uint16_t FPeerPort = 0;
  std::string FPeerIP;
  TLineBuffer FInput;
  TLineEnd FLineEnd = TLineEnd::CrLf;
  std::unique_ptr<platform::Timer> FTickTimer;
  int FTickInterval = 1000;
  int FIdleCount = 0;
  struct TDelayedLine {
    std::string Text;
    std::int64_t Due;  // steady-clock milliseconds
  };
  std::deque<TDelayedLine> FDelayed;
  std::unique_ptr<platform::Timer> FDelayedTimer;
  int FErrorCode = 0;
  std::string FLogSource;
  bool FDestroying = false;
  bool FBannerDone = false;
  bool FPeerGone = false;
  bool FLogSentLines = true;
  bool FClosed = false;
  bool FDisconnectRequested = false;
  bool FPaused = false;
  bool FPaceSendsToLocalPeers = false;
  bool FStarted = false;
  bool FRefused = false;
  int FOutsider = -1;  // OutsiderPeer: -1 not yet looked up
  bool FFinalClosed = false;
  bool FClosePending = false;  // close once the delayed lines are out
  int FBusy = 0;               // depth of our own handlers on the stack
  std::int64_t FBytesQueued = 0;
  std::int64_t FBytesHanded = 0;
  bool FInTurns = false;        // waits in the turns' queue
  std::uint64_t FServedTurn = 0;  // the turn of its last share of the turns (0: none)
  bool FDispatching = false;    // DispatchLines is on the stack
  bool FOutputWasBlocked = false;
  bool FLineTooLong = false;
  bool FAbortOnClose = false;   // a close does not wait for unsent replies
  std::int64_t FBlockedSinceMs = 0;  // 0: replies are not blocked
  TRecordRation FRecords{kConnectionRecordBurst, kConnectionRecordsPerSecond};
  void NoteBytesHanded();
};

// The listening server. A subclass provides CreateConnection. Main thread
// only; needs a Qt application object (the event loop) to be running.
class TQuorServer {
 public:
  TQuorServer();
  virtual ~TQuorServer();
  TQuorServer(const TQuorServer&) = delete;
  TQuorServer& operator=(const TQuorServer&) = delete;

  // Listening on Port (all local IPv4 addresses, and the same port of [::1])
  // or not. Every connection first meets the program's rule on who may
  // connect at all (platform/peer_trust.h). Activating answers an error
  // text (empty on success; "[::1]: " before it when only that address
  // failed) and stays inactive on failure; making
  // the server inactive closes the listening socket (live connections go on).
  // A subclass that owns workers of its own stops them here too.
  virtual std::string SetActive(bool active);
  bool Active() const;
  int Port() const { return FPort; }
  void SetPort(int port) { FPort = port; }
  // The port actually listened on (Port, or the one the system chose for 0).
  int BoundPort() const;
  int TimeOut() const { return FTimeOut; }
  void SetTimeOut(int ms) { FTimeOut = ms; }
  bool RestrictToLocalHost() const { return FRestrictToLocalHost; }
  void SetRestrictToLocalHost(bool on) { FRestrictToLocalHost = on; }
  int MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int n) { FMaxConnections = n; }
  int ActiveConnections() const { return GetActiveConnections(); }
  int GetActiveConnections() const { return static_cast<int>(FPeerAddresses.size()); }
  const std::string& Banner() const { return FBanner; }
  void SetBanner(const std::string& text) { FBanner = text; }
  const std::string& TranscriptFileName() const { return FTranscriptFileName; }
  void SetTranscriptFileName(const std::string& name) { FTranscriptFileName = name; }
  TServerLogEvent OnLog;
  // The longest line a client may send; beyond it the connection is logged
  // and closed (LineTooLong). Copied into each new connection.
  std::size_t MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(std::size_t n) { FMaxLineLength = n; }
  // Interval of each connection's tick (banner, idle count), 1000 ms.
  int TickInterval() const { return FTickInterval; }
  void SetTickInterval(int ms) { FTickInterval = ms; }

  // Number of live connections from the IPv4 address (wire order).
  int CountConnectionsFrom(std::uint32_t address) const;
  // Frees the connections that have ended and are not busy now. Not needed
  // for their freeing: the connection set frees them from the event loop and
  // retries a busy one by its own timer.
  void CleanupTimer();
  // Marks a connection's socket error handled: stores the code in it and
  // closes it.
  void ClientError(TQuorServerSpawnedSocket* connection, int errorCode);
  // The live connection objects, oldest first.
  std::vector<TQuorServerSpawnedSocket*> Connections() const;
  // Accepts a connection whose peer is in memory (platform::TcpConnection::
  // InMemory; `peerUid` is the peer's owner, -1 for none) as if it came
  // through the listener, and answers that peer: for tests and fuzz targets
  // that drive sessions without sockets. Needs the event loop as ever.
  std::shared_ptr<platform::TcpMemoryPeer> AcceptInMemory(std::int64_t peerUid = -1);

 protected:
  // Looks at a new connection before anything is made for it, from its peer
  // alone: answers the bytes it is refused with (what its SignOff would
  // send), or nothing to serve it (the session's AcceptPeer still judges it then). A crowd of
  // refused connections costs a few system calls each and leaves nothing.
  virtual std::string ScreenPeer(const platform::TcpPeer& peer);
  // The bytes a connection gets that the program's rule on who may connect
  // refuses (platform/peer_trust.h): one line that says only that the
  // connection is refused. The base's: nothing (the connection is closed).
  virtual std::string OutsiderRefusal() const;
  // A record for a connection ScreenPeer refused, "(<number>) <text>", under
  // TranscriptFileName: through OnLog (with no connection) and the server's
  // ration, and as the records of an outsider's connection when `outsider`
  // (app/log.h).
  void LogRefused(const std::string& text, std::uint8_t detail, bool error, bool outsider);

  // Constructs the connection object for an accepted socket (the subclass's
  // factory); null refuses the socket. Subclasses also set TranscriptFileName
  // to their class name in their constructor (the base's is "TQuorServer").
  virtual std::unique_ptr<TQuorServerSpawnedSocket> CreateConnection(
      std::unique_ptr<platform::TcpConnection> socket) = 0;

 private:
  friend class TQuorServerSpawnedSocket;
  void Accept(std::unique_ptr<platform::TcpConnection> socket);
  int TakeConnectionNumber() { return FConnectionCounter++; }

  int FPort = 25;
  int FTimeOut = 60000;
  bool FRestrictToLocalHost = false;
  int FMaxConnections = 1;
  std::string FBanner;
  std::string FTranscriptFileName = "TQuorServer";
  std::size_t FMaxLineLength = TLineBuffer::kDefaultMaxLineLength;
  int FTickInterval = 1000;
  int FConnectionCounter = 1;
  std::vector<std::uint32_t> FPeerAddresses;
  TRecordRation FRecords{kServerRecordBurst, kServerRecordsPerSecond};
  TConnectionSet<TQuorServerSpawnedSocket> FConnections;
  std::unique_ptr<platform::TcpListener> FListener;
  // The same port on [::1].
  std::unique_ptr<platform::TcpListener> FListener6;
};

}  // namespace halvorn
