#include "foundation/net/quor_server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "foundation/log/log_sink.h"
#include "foundation/net/host_names.h"
#include "foundation/text/text_helpers.h"
#include "foundation/time/clock.h"
#include "platform/peer_trust.h"
#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"

namespace halvorn {

namespace {

// Lines longer than this are logged as a possible overflow attempt (and
// handled all the same).
constexpr std::size_t kLongLineWarning = 1000;
// Stored when a tick fails, so that the next tick disconnects.
constexpr int kTickFailedError = 2147483647;

}  // namespace

std::string QuotedForLog(const std::string& line) {
  if (line.size() <= kLoggedLineLength) return DoubleQuoted(line);
  return DoubleQuoted(line.substr(0, kLoggedLineLength) + "...") + " (" +
         std::to_string(line.size()) + " bytes)";
}

std::string EchoedPart(const std::string& text) {
  if (text.size() <= kEchoedLength) return text;
  return text.substr(0, kEchoedLength) + "...";
}

bool TRecordRation::Take(std::int64_t nowMs) {
  if (FLastMs >= 0 && nowMs > FLastMs)
    FTokens = std::min<double>(FBurst, FTokens + (nowMs - FLastMs) * FPerSecond / 1000.0);
  FLastMs = nowMs;
  if (FTokens >= 1.0) {
    FTokens -= 1.0;
    return true;
  }
  ++FLeftOut;
  return false;
}

std::int64_t TRecordRation::TakeLeftOut() {
  const std::int64_t count = FLeftOut;
  FLeftOut = 0;
  return count;
}

std::int64_t TRecordRation::TakeNoteDue(std::int64_t nowMs, std::int64_t intervalMs) {
  if (FLeftOut == 0 || (FLastNoteMs >= 0 && nowMs - FLastNoteMs < intervalMs)) return 0;
  FLastNoteMs = nowMs;
  return TakeLeftOut();
}

namespace {

std::string ServerLeftOutNote(std::int64_t count) {
  return std::to_string(count) + " records of this server's connections left out (more than " +
         std::to_string(kServerRecordsPerSecond) + " a second)";
}

std::string ConnectionLeftOutNote(std::int64_t count) {
  return std::to_string(count) + " records of this connection left out (more than " +
         std::to_string(kConnectionRecordsPerSecond) + " a second)";
}

}  // namespace

bool TakeRecordPlace(TRecordRation& connection, TRecordRation* server, std::int64_t nowMs,
                     std::vector<std::string>& notes) {
  if (!connection.Take(nowMs)) return false;
  if (server != nullptr && !server->Take(nowMs)) return false;
  if (server != nullptr) {
    if (const std::int64_t count = server->TakeNoteDue(nowMs, kLeftOutNoteIntervalMs))
      notes.push_back(ServerLeftOutNote(count));
  }
  if (const std::int64_t count = connection.TakeNoteDue(nowMs, kLeftOutNoteIntervalMs))
    notes.push_back(ConnectionLeftOutNote(count));
  return true;
}

std::string TakeLastLeftOutNote(TRecordRation& connection, TRecordRation* server,
                                std::int64_t nowMs) {
  const std::int64_t count = connection.TakeLeftOut();
  if (count == 0) return std::string();
  if (server != nullptr && !server->Take(nowMs)) {
    server->AddLeftOut(count);
    return std::string();
  }
  return ConnectionLeftOutNote(count);
}

// The turns of the event loop in which connections with lines waiting are
// served, a share each, round the queue; a turn ends once kTurnBudgetUs have
// passed, and the next one comes after whatever else the loop has to do.
// Main thread only. A share may run a nested event loop (a blocking wait of
// a session): a turn from inside it serves the others, never the connection
// whose share is on the stack (it left the queue for its share).
class TServeTurns {
 public:
  static TServeTurns& Instance() {
    // Never freed: connections may end after static objects are gone.
    static TServeTurns* turns = new TServeTurns;
    return *turns;
  }

  void Want(TQuorServerSpawnedSocket* connection) {
    if (connection->FInTurns) return;
    connection->FInTurns = true;
    FQueue.push_back(connection);
    if (!FTimer) FTimer = std::make_unique<platform::Timer>([this] { Turn(); });
    if (!FTimer->IsActive()) FTimer->Start(0);
  }

  // The turn being served now (or the last one).
  std::uint64_t CurrentTurn() const { return FTurn; }
  // The connection had a share of the turns in this one or the one before.
  bool RecentlyServed(const TQuorServerSpawnedSocket* connection) const {
    return connection->FServedTurn != 0 && connection->FServedTurn + 1 >= FTurn;
  }

  void Forget(TQuorServerSpawnedSocket* connection) {
    if (!connection->FInTurns) return;
    connection->FInTurns = false;
    FQueue.erase(std::remove(FQueue.begin(), FQueue.end(), connection), FQueue.end());
  }

 private:
  void Turn() {
    ++FTurn;
    const std::int64_t start = SteadyMicroseconds();
    std::size_t left = FQueue.size();
    while (left-- > 0 && !FQueue.empty()) {
      TQuorServerSpawnedSocket* connection = FQueue.front();
      FQueue.pop_front();
      connection->FInTurns = false;
      connection->ServeShare();
      if (SteadyMicroseconds() - start >= kTurnBudgetUs) break;
    }
    if (FQueue.empty() && FTimer) FTimer->Stop();
  }

  std::deque<TQuorServerSpawnedSocket*> FQueue;
  std::unique_ptr<platform::Timer> FTimer;
  std::uint64_t FTurn = 1;
};

// ---------------------------------------------------------------------------
// Connection

TQuorServerSpawnedSocket::TQuorServerSpawnedSocket(TQuorServer* server,
                                                   std::unique_ptr<platform::TcpConnection> socket)
    : FServer(server), FSocket(std::move(socket)) {
  if (FServer) {
    FConnectionNumber = FServer->TakeConnectionNumber();
    FRestrictToLocalHost = FServer->RestrictToLocalHost();
    FTickInterval = std::max(FServer->TickInterval(), 1);
    FInput.SetMaxLineLength(FServer->MaxLineLength());
  }
  FTickTimer = std::make_unique<platform::Timer>([this] { TickTimerEvent(); });
  FDelayedTimer = std::make_unique<platform::Timer>([this] {
    if (FDestroying) return;
    TBusy busy(FBusy);
    DelayedSendTimer();
  });
  if (FSocket) {
    FPeerAddress = FSocket->PeerAddress();
    FPeerPort = FSocket->PeerPort();
  }
  // The listener's text of the peer: an IPv6 peer (the reader told
  // "localhost", at [::1]) has no IPv4 address, and judged as 0.0.0.0 it
  // would be refused as another host.
  FPeerIP = FSocket && !FSocket->PeerText().empty() ? FSocket->PeerText() : IPToStr(FPeerAddress);
  if (FServer) FServer->FPeerAddresses.push_back(FPeerAddress);
}

TQuorServerSpawnedSocket::~TQuorServerSpawnedSocket() {
  // No flush and no virtual calls here: the close step (FinalClose) has done
  // them. What is left is to keep the server's peer list right when the
  // server frees a connection without that step.
  FDestroying = true;
  TServeTurns::Instance().Forget(this);
  if (!FFinalClosed && FServer) {
    auto& peers = FServer->FPeerAddresses;
    auto it = std::find(peers.begin(), peers.end(), FPeerAddress);
    if (it != peers.end()) peers.erase(it);
  }
  FTickTimer.reset();
  FDelayedTimer.reset();
  FSocket.reset();  // aborts a socket still open
  FServer = nullptr;
  FConnectionNumber = -1;
}

void TQuorServerSpawnedSocket::Start() {
  if (FStarted) return;
  FStarted = true;
  TBusy busy(FBusy);
  Log("User connected. IP = " + FPeerIP, 8, false);
  platform::TcpConnection::Events events;
  events.OnData = [this](std::string_view bytes) { OnData(bytes); };
  events.OnDisconnected = [this] { OnDisconnected(); };
  events.OnError = [this](int code) { OnSocketError(code); };
  // Bytes taken by the peer count as activity while the idle count runs; they
  // do not start it while the connection waits on work of its own (paused).
  events.OnWritten = [this] {
    if (FDestroying) return;
    NoteBytesHanded();
    if (FTickTimer->IsActive()) FIdleCount = 0;
    // Replies went out: input that waited for them goes on.
    if (FOutputWasBlocked && !OutputBlocked()) {
      TBusy busy(FBusy);
      Settle();
    }
  };
  // The handlers first: a refusal below closes the socket, and its end may
  // come inside that close. A connection whose end goes unheard is never
  // freed, and its timers run on.
  if (FSocket) FSocket->SetEvents(std::move(events));
  FRefused = !AcceptPeer();
  if (FRefused) {
    // Refused before anything the peer sent is looked at.
    FTickTimer->Stop();
    Disconnect();
  } else if (!FDestroying && !FPeerGone) {
    FIdleCount = 0;
    FTickTimer->Start(FTickInterval);
  }
}

void TQuorServerSpawnedSocket::FinalClose() {
  if (FFinalClosed) return;
  FFinalClosed = true;
  TBusy busy(FBusy);
  FDestroying = true;
  TServeTurns::Instance().Forget(this);
  Log("Disconnected. IP = " + FPeerIP, 4, false);
  Log("", 1, false);
  // What the ration left out of this connection's records is said at its
  // end at the latest.
  WriteLastLeftOutRecord(SteadyMilliseconds());
  FTickTimer->Stop();
  FDelayedTimer->Stop();
  // Lines that arrived complete are still handed over (the peer may have
  // sent "QUIT" and closed at once).
  FInput.EndOfInput();
  if (!FRefused) ProcessInput();
  if (FServer) {
    auto& peers = FServer->FPeerAddresses;
    auto it = std::find(peers.begin(), peers.end(), FPeerAddress);
    if (it != peers.end()) peers.erase(it);
  }
}

void TQuorServerSpawnedSocket::OnData(std::string_view bytes) {
  if (FDestroying || FRefused) return;
  TBusy busy(FBusy);
  if (FDisconnectRequested || FClosed || FLineTooLong) return;
  const std::size_t before = FInput.LineCount();
  const bool ok = FInput.Append(bytes);
  // Only a completed line is the client's turn ending: half a line followed
  // by silence keeps the idle count running.
  if (FInput.LineCount() > before) StopIdleTimer();
  if (!ok) {
    // Nothing more is read; the lines before it are not handled either (the
    // client is not one that speaks the protocol).
    FLineTooLong = true;
    FInput.Clear();
    if (FSocket) FSocket->SetReading(false);
    LineTooLong();
    return;
  }
  // The first share at once for a client that sent what it had and waits
  // for its reply: its command is answered in the turn its bytes came. One
  // that keeps sending (more is waiting to be read, or it was served in the
  // last turns) waits for the turns, which bound what they hand out.
  const bool waits = FSocket != nullptr && !FSocket->MoreWaiting() &&
                     !TServeTurns::Instance().RecentlyServed(this);
  if (FInput.LineCount() > 0 && waits) DispatchLines(kLinesPerShare);
  Settle();
}

void TQuorServerSpawnedSocket::LineTooLong() {
  Log("Line longer than " + std::to_string(FInput.MaxLineLength()) +
          " characters.  Connection closed.",
      10, true);
  Disconnect();
}

void TQuorServerSpawnedSocket::OnDisconnected() {
  if (FDestroying) return;
  TBusy busy(FBusy);
  FPeerGone = true;
  // A last line held for its CR will not learn more.
  FInput.EndOfInput();
  StopIdleTimer();
  FDelayedTimer->Stop();
  FDelayed.clear();
  // What the peer sent before it left is still handed over (a QUIT it sent
  // must commit), in the same shares as ever; the connection is freed once
  // that is done.
  Settle();
}

void TQuorServerSpawnedSocket::ServeShare() {
  if (FDestroying) return;
  TBusy busy(FBusy);
  FServedTurn = TServeTurns::Instance().CurrentTurn();
  DispatchLines(kLinesPerShare);
  Settle();
}

bool TQuorServerSpawnedSocket::OutputBlocked() {
  return FSocket && FSocket->IsConnected() && FSocket->PendingWriteBytes() > kMaxUnsentBytes;
}

void TQuorServerSpawnedSocket::Settle() {
  if (FDestroying) return;
  const bool blocked = OutputBlocked();
  if (blocked && !FOutputWasBlocked) {
    FBlockedSinceMs = SteadyMilliseconds();
    // The tick watches how long the replies stay unsent.
    if (!FTickTimer->IsActive()) FTickTimer->Start(FTickInterval);
  }
  FOutputWasBlocked = blocked;
  if (!blocked) FBlockedSinceMs = 0;
  const bool ended = FClosed || FDisconnectRequested || FLineTooLong;
  const bool mayHandOver = !FPaused && !ended && !blocked;
  const bool linesWait = FInput.LineCount() > 0;
  if (linesWait && mayHandOver) TServeTurns::Instance().Want(this);
  if (FSocket) {
    FSocket->SetReading(!linesWait && !blocked && !ended);
    // The replies of what was handed over leave now, not a turn later.
    FSocket->Flush();
  }
  if (FPeerGone) {
    // Freed once nothing more can be handed over: a paused or ended
    // connection keeps its lines (FinalClose hands over what it still can).
    if (!(linesWait && mayHandOver) && FServer) FServer->FConnections.ScheduleFree(this);
    return;
  }
  // Waiting for the client again: count its silence from now (also when the
  // subclass answered nothing, as during a message's data).
  if (!linesWait && !FPaused && !ended && !FTickTimer->IsActive()) StartIdleTimer();
}

void TQuorServerSpawnedSocket::OnSocketError(int code) {
  if (FDestroying) return;
  TBusy busy(FBusy);
  SocketError(0, code);
}

void TQuorServerSpawnedSocket::SocketError(int operation, int code) {
  Log("Socket error:" + std::to_string(operation), 8, true);
  FErrorCode = code;
  Disconnect();
}

void TQuorServerSpawnedSocket::TimedOut() {
  Log("User connection timed out.", 9, true);
  SignOff(kTimedOutSignOff);
}

void TQuorServerSpawnedSocket::ResetInput() {
  FInput.ResetInput();
}

void TQuorServerSpawnedSocket::TickTimerEvent() {
  if (FDestroying) return;
  TBusy busy(FBusy);
  if (FOutputWasBlocked && !OutputBlocked()) Settle();
  if (FBlockedSinceMs != 0 && !FDisconnectRequested && !FClosed) {
    // A peer that takes none of its replies for the idle time is not waited
    // for: it may go on sending and never be idle.
    const std::int64_t blockedMs = SteadyMilliseconds() - FBlockedSinceMs;
    if (blockedMs > (FServer ? FServer->TimeOut() : 60000)) {
      Log("Replies not taken for " + std::to_string(blockedMs / 1000) +
              " s.  Connection closed.",
          9, true);
      FAbortOnClose = true;
      Disconnect();
      return;
    }
  }
  try {
    TickTimer();
  } catch (const std::exception& e) {
    Log(std::string("Tick failed: ") + e.what(), 8, true);
    FErrorCode = kTickFailedError;
  } catch (...) {
    Log("Tick failed with an unknown error", 8, true);
    FErrorCode = kTickFailedError;
  }
}

void TQuorServerSpawnedSocket::TickTimer() {
  if (!FBannerDone) {
    FBannerDone = true;
    if (FServer && !FServer->Banner().empty()) {
      if (!CanSendBanner()) return;
      SendLineDelayed(FServer->Banner(), 0);
      AfterBanner();
    }
  }
  if (FErrorCode != 0) Disconnect();
  FIdleCount += FTickInterval;
  const int timeOut = FServer ? FServer->TimeOut() : 60000;
  if (FIdleCount > timeOut && !FDisconnectRequested && !FClosed) {
    TimedOut();
    FTickTimer->Stop();
  }
}

void TQuorServerSpawnedSocket::SignOff(const std::string& text) {
  if (FClosed) {
    Disconnect();
    return;
  }
  if (!text.empty()) SendLineDelayed(text + kSignOffSuffix, 0);
  Disconnect();
}

void TQuorServerSpawnedSocket::SendLine(const std::string& text) {
  if (FClosed || !FSocket) return;
  if (FPaceSendsToLocalPeers && IsLocalHost(FPeerAddress))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!FSocket->IsConnected()) return;
  if (FLogSentLines) Log("Sent: \"" + text + "\"", 2, false);
  std::string data = text;
  if (data.size() < 2 || data.compare(data.size() - 2, 2, "\r\n") != 0) data += "\r\n";
  // The socket layer queues what the peer does not take at once; a peer that
  // stops reading is timed out by the idle count, and a close that cannot
  // flush is aborted after TimeOut.
  if (!FSocket->Write(data)) {
    Disconnect();
    return;
  }
  FBytesQueued += static_cast<std::int64_t>(data.size());
  NoteBytesHanded();
  StartIdleTimer();
}

void TQuorServerSpawnedSocket::NoteBytesHanded() {
  // Counted as the system took the bytes: what it took before the line
  // dropped still counts, what was still queued with us does not.
  if (!FSocket) return;
  FBytesHanded = std::max(FBytesHanded, FSocket->BytesHanded());
}

std::int64_t TQuorServerSpawnedSocket::BytesHandedToSystem() {
  NoteBytesHanded();
  return FBytesHanded;
}

void TQuorServerSpawnedSocket::SendLineDelayed(const std::string& text, int delayMs) {
  if (delayMs <= 0 && FDelayed.empty()) {
    SendLine(text);
    return;
  }
  FDelayed.push_back({text, SteadyMilliseconds() + std::max(delayMs, 0)});
  ScheduleDelayed();
}

void TQuorServerSpawnedSocket::ScheduleDelayed() {
  if (FDelayed.empty()) {
    FDelayedTimer->Stop();
    return;
  }
  const std::int64_t left = FDelayed.front().Due - SteadyMilliseconds();
  FDelayedTimer->Start(static_cast<int>(std::clamp<std::int64_t>(left, 0, 120000)));
}

void TQuorServerSpawnedSocket::DelayedSendTimer() {
  // Lines go out strictly in queue order: one queued with a short delay
  // behind one with a long delay waits for it.
  const std::int64_t now = SteadyMilliseconds();
  while (!FDelayed.empty() && FDelayed.front().Due <= now) {
    std::string text = std::move(FDelayed.front().Text);
    FDelayed.pop_front();
    SendLine(text);
  }
  ScheduleDelayed();
  if (FDelayed.empty() && FClosePending) {
    FClosePending = false;
    CloseSocket();
  }
}

bool TQuorServerSpawnedSocket::SendLines(const std::vector<std::string>& lines) {
  if (FClosed) return false;
  const bool old = FLogSentLines;
  FLogSentLines = false;
  for (const std::string& line : lines) SendLineDelayed(line, 0);
  FLogSentLines = old;
  return true;
}

void TQuorServerSpawnedSocket::Disconnect() {
  FDisconnectRequested = true;
  if (FPeerGone || !FSocket) return;
  if (!FSocket->IsConnected()) {
    // Ended below us while what the peer sent waited unread (input paused,
    // or held back behind unsent replies): the end is told only once that
    // is handed over, and nothing is handed over now. Closing our end gives
    // it up, so the end comes and the connection is freed.
    FSocket->Close(0);
    return;
  }
  // Lines still waiting for their time (a sign-off behind delayed lines) go
  // out before the socket is closed.
  if (!FDelayed.empty()) {
    FClosePending = true;
    return;
  }
  CloseSocket();
}

void TQuorServerSpawnedSocket::CloseSocket() {
  if (!FSocket) {
    MarkClosed();
    return;
  }
  // A peer that takes none of its replies gets no more time to take them.
  const bool abort = FAbortOnClose || OutputBlocked();
  FSocket->Close(abort ? 0 : (FServer ? FServer->TimeOut() : 60000));
}

void TQuorServerSpawnedSocket::MarkClosed() {
  FClosed = true;
  if (FServer) FServer->FConnections.ScheduleFree(this);
}

void TQuorServerSpawnedSocket::SetPaused(bool paused) {
  FPaused = paused;
  if (FDestroying) return;
  TBusy busy(FBusy);
  // From inside ProcessLine the lines wait for the next turn: never a
  // dispatch within a dispatch.
  if (!paused && !FDispatching) DispatchLines(kLinesPerShare);
  Settle();
}

void TQuorServerSpawnedSocket::ProcessInput() {
  if (FClosed) return;
  DispatchLines(-1);
}

void TQuorServerSpawnedSocket::DispatchLines(int maxLines) {
  if (FClosed || FDisconnectRequested || FDispatching) return;
  TBusy busy(FBusy);
  FDispatching = true;
  std::string line;
  int lines = 0;
  std::size_t bytes = 0;
  while (!FPaused && !FClosed && !FDisconnectRequested && !OutputBlocked()) {
    if (maxLines >= 0 && (lines >= maxLines || bytes >= kShareBytes)) break;
    if (!FInput.TakeLine(line, FLineEnd)) break;
    ++lines;
    bytes += line.size() + 2;
    // The program's fixed wording: "exceding" and the two spaces are kept
    // byte for byte.
    if (line.size() > kLongLineWarning)
      Log("Line read exceding 1000 characters.  Possible buffer overflow attempt.", 10, true);
    if (!AnswerInterceptCheck(line)) ProcessLine(line);
  }
  FDispatching = false;
}

void TQuorServerSpawnedSocket::StartIdleTimer() {
  FIdleCount = 0;
  if (FDestroying) return;
  FTickTimer->Start(FTickInterval);
}

void TQuorServerSpawnedSocket::StopIdleTimer() {
  FIdleCount = 0;
  FTickTimer->Stop();
}

int TQuorServerSpawnedSocket::GetSocketHandle() const {
  return FSocket ? FSocket->Handle() : -1;
}

std::string TQuorServerSpawnedSocket::GetLogSource() {
  if (!FLogSource.empty()) return FLogSource;
  if (!FServer) return "TQuorServerSpawnedSocket";
  FLogSource = FServer->TranscriptFileName();
  return FLogSource;
}

bool TQuorServerSpawnedSocket::OutsiderPeer() {
  if (FOutsider < 0) {
    std::uint32_t uid = 0;
    FOutsider = PeerOwner(uid) && uid == platform::CurrentUserId() ? 0 : 1;
  }
  return FOutsider == 1;
}

void TQuorServerSpawnedSocket::Log(const std::string& text, std::uint8_t detail, bool error) {
  if (FServer && FServer->OnLog && !FServer->OnLog(FServer, this, text, detail, error)) return;
  // Records of another user's or another machine's connection have their
  // share of the day's log (app/log.h).
  std::optional<TOutsiderRecords> outsider;
  if (OutsiderPeer()) outsider.emplace();
  // Only records the log would write count against the ration.
  if (!LogWouldKeep(detail)) return;
  const std::int64_t now = SteadyMilliseconds();
  std::vector<std::string> notes;
  if (!TakeRecordPlace(FRecords, FServer ? &FServer->FRecords : nullptr, now, notes)) return;
  for (const std::string& note : notes) WriteRecord(note, 8, false);
  WriteRecord(text, detail, error);
}

void TQuorServerSpawnedSocket::WriteRecord(const std::string& text, std::uint8_t detail,
                                           bool error) {
  std::optional<TOutsiderRecords> outsider;
  if (OutsiderPeer()) outsider.emplace();
  std::string cut = text.size() <= kMaxRecordText
                        ? text
                        : text.substr(0, kMaxRecordText) + "... (" +
                              std::to_string(text.size()) + " characters)";
  halvorn::Log(GetLogSource(), "(" + std::to_string(FConnectionNumber) + ") " + cut, detail,
               error);
}

void TQuorServerSpawnedSocket::WriteLastLeftOutRecord(std::int64_t nowMs) {
  const std::string note =
      TakeLastLeftOutNote(FRecords, FServer ? &FServer->FRecords : nullptr, nowMs);
  if (!note.empty()) WriteRecord(note, 8, false);
}

bool TQuorServerSpawnedSocket::PeerOwner(std::uint32_t& uid) const {
  return FSocket != nullptr && FSocket->PeerOwner(uid);
}

bool TQuorServerSpawnedSocket::AnswerInterceptCheck(const std::string& line) {
  if (line != kInterceptCheckLine) return false;
  SendLineDelayed(kInterceptConfirmedLine, 0);
  return true;
}

// ---------------------------------------------------------------------------
// Server

TQuorServer::TQuorServer()
    : FConnections([](const TQuorServerSpawnedSocket* c) { return c->FBusy > 0; },
                   [](TQuorServerSpawnedSocket* c) { c->FinalClose(); }),
      FListener(std::make_unique<platform::TcpListener>()),
      FListener6(std::make_unique<platform::TcpListener>()) {
  for (platform::TcpListener* listener : {FListener.get(), FListener6.get()})
    listener->SetScreen([this](const platform::TcpPeer& peer) { return ScreenPeer(peer); });
}

std::string TQuorServer::OutsiderRefusal() const {
  return {};
}

std::string TQuorServer::ScreenPeer(const platform::TcpPeer&) {
  return {};
}

void TQuorServer::LogRefused(const std::string& text, std::uint8_t detail, bool error,
                             bool outsider) {
  const int number = TakeConnectionNumber();
  if (OnLog && !OnLog(this, nullptr, text, detail, error)) return;
  std::optional<TOutsiderRecords> outsiders;
  if (outsider) outsiders.emplace();
  if (!LogWouldKeep(detail)) return;
  // The connection's own ration has room for its one record; the server's
  // decides.
  TRecordRation single{1, 1};
  std::vector<std::string> notes;
  if (!TakeRecordPlace(single, &FRecords, SteadyMilliseconds(), notes)) return;
  const std::string prefix = "(" + std::to_string(number) + ") ";
  for (const std::string& note : notes) halvorn::Log(FTranscriptFileName, prefix + note, 8, false);
  halvorn::Log(FTranscriptFileName, prefix + text, detail, error);
}

TQuorServer::~TQuorServer() {
  // The subclass that set the hook is gone already.
  OnLog = nullptr;
  FListener->Close();
  FListener6->Close();
  // The subclass is gone already: connections are freed without handing
  // them more lines.
  for (auto& c : FConnections.Items()) {
    c->FDestroying = true;
    c->Log("Disconnected. IP = " + c->FPeerIP, 4, false);
    c->Log("", 1, false);
  }
  FConnections.Clear();
  FPeerAddresses.clear();
}

std::string TQuorServer::SetActive(bool active) {
  if (!active) {
    FListener->Close();
    FListener6->Close();
    return {};
  }
  if (FListener->IsListening()) return {};
  if (FPort < 0 || FPort > 65535) return "Invalid port " + std::to_string(FPort);
  const std::string refusal = OutsiderRefusal();
  for (platform::TcpListener* listener : {FListener.get(), FListener6.get()})
    listener->SetOwnerOnly(refusal, [this](const platform::TcpPeer& peer) {
      LogRefused(platform::kOutsiderRefusedRecord + peer.Text(), 9, true, true);
    });
  auto accept = [this](std::unique_ptr<platform::TcpConnection> socket) {
    Accept(std::move(socket));
  };
  std::string error = FListener->Listen(static_cast<std::uint16_t>(FPort), accept);
  if (!error.empty()) return error;
  // The same port of the IPv6 loopback too: a reader told "localhost" may
  // try it first, and another user must not be able to take it there.
  error = FListener6->Listen(FListener->Port(), accept, "::1");
  if (error.empty() || !platform::ListenFailureMeansNoAddress(error)) {
    if (!error.empty()) FListener->Close();
    return error.empty() ? error : "[::1]: " + error;
  }
  // A machine without the IPv6 loopback: nobody can take it either.
  return {};
}

bool TQuorServer::Active() const {
  return FListener->IsListening();
}

int TQuorServer::BoundPort() const {
  return FListener->Port();
}

void TQuorServer::Accept(std::unique_ptr<platform::TcpConnection> socket) {
  std::unique_ptr<TQuorServerSpawnedSocket> connection = CreateConnection(std::move(socket));
  if (!connection) return;
  FConnections.Add(std::move(connection))->Start();
}

int TQuorServer::CountConnectionsFrom(std::uint32_t address) const {
  return static_cast<int>(std::count(FPeerAddresses.begin(), FPeerAddresses.end(), address));
}

void TQuorServer::CleanupTimer() {
  FConnections.FreeEnded();
}

void TQuorServer::ClientError(TQuorServerSpawnedSocket* connection, int errorCode) {
  if (!connection) return;
  connection->FErrorCode = errorCode;
  if (connection->FSocket && connection->FSocket->IsConnected()) connection->Disconnect();
}

std::shared_ptr<platform::TcpMemoryPeer> TQuorServer::AcceptInMemory(std::int64_t peerUid) {
  std::shared_ptr<platform::TcpMemoryPeer> peer;
  Accept(platform::TcpConnection::InMemory(peer, peerUid));
  return peer;
}

std::vector<TQuorServerSpawnedSocket*> TQuorServer::Connections() const {
  std::vector<TQuorServerSpawnedSocket*> result;
  for (const auto& c : FConnections.Items()) result.push_back(c.get());
  return result;
}

}  // namespace halvorn
