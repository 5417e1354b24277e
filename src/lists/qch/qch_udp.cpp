#include "lists/qch/qch_udp.h"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>

#include "foundation/log/log_sink.h"
#include "foundation/net/host_names.h"
#include "foundation/net/udp_client.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/mutex_critical_section.h"
#include "foundation/time/clock.h"
#include "lists/qch/qch_service.h"

namespace halvorn {

namespace {

constexpr const char* kQchUdpLog = "QCH";
constexpr int kDefaultPollIntervalMs = 5000;
// A redirect-free name of the service is looked up within this time.
constexpr int kResolveTimeOutMs = 1000;
// A host that could not be found is not looked up again for this long: on a
// user's machine no send ever finds it, and each message sends.
constexpr std::int64_t kUnresolvedMemoryMs = 5000;

struct TUdpState {
  TMutexCriticalSection UdpLock{"QchUdpCriticalSection"};
  TMutexCriticalSection QueueLock{"QchUdpListCriticalSection"};
  // Under QueueLock.
  std::deque<std::unique_ptr<TQchUdpMsg>> Queue;
  bool QueueFullLogged = false;
  // Under UdpLock.
  std::unique_ptr<TUdpClient> Client;
  std::string UnresolvedHost;  // the host last not found, and when
  std::int64_t UnresolvedAt = 0;
  std::atomic<bool> Polling{true};
  std::atomic<bool> HavePolled{false};
  std::atomic<std::int64_t> LastPoll{0};
  std::atomic<int> PollIntervalMs{kDefaultPollIntervalMs};
};

// Made on first use and never freed: a sender on another thread may still
// reach it while the process ends.
TUdpState& UdpState() {
  static TUdpState* state = new TUdpState;
  return *state;
}

struct TStopCodesState {
  std::mutex Lock;  // a leaf
  std::shared_ptr<const TStopCodesQchUdpMsg> Current;
};

TStopCodesState& StopCodesState() {
  static TStopCodesState* state = new TStopCodesState;
  return *state;
}

// The client for the service's current address; under the UDP lock. Null
// when the host is not known (logged once per run, not at every send): on a
// user's machine that is every send, so it is an answer, not an exception.
TUdpClient* UdpClientOf(TUdpState& state) {
  const std::string host = QchServiceHost();
  const std::int64_t now = SteadyMilliseconds();
  if (!state.UnresolvedHost.empty() && host == state.UnresolvedHost &&
      now - state.UnresolvedAt < kUnresolvedMemoryMs)
    return nullptr;
  const std::uint32_t address = ResolveQchHost(host, kResolveTimeOutMs);
  if (address == 0) {
    state.UnresolvedHost = host;
    state.UnresolvedAt = now;
    ReportQchHostNotFound();
    return nullptr;
  }
  state.UnresolvedHost.clear();
  const std::string dotted = IPToStr(address);
  const int port = QchUdpPort();
  if (!state.Client || state.Client->Address() != dotted || state.Client->Port() != port)
    state.Client = std::make_unique<TUdpClient>(dotted, port);
  return state.Client.get();
}

// A send that failed stops the sending of some datagrams.
void StopSendingSome() {
  auto stopCodes = QchStopCodes();
  if (stopCodes->TransSendSomeUdp()) {
    auto reset = std::make_shared<TStopCodesQchUdpMsg>(*stopCodes);
    reset->ResetTransUdpMin();
    SetQchStopCodes(std::move(reset));
  }
}

void SendFailed(const std::string& error) {
  StopSendingSome();
  Log(kQchUdpLog, "A report to the central service was not sent: " + error, 3, true);
}

// Runs a send; `work` answers false when the service host cannot be found
// (reported already), which ends the send as a failed one.
template <class Work>
void Sending(Work work) {
  CatchAllButAbandonment(
      [&] {
        if (!work()) StopSendingSome();
      },
      SendFailed);
}

// Sends what waits in the queue when its lock is free at once; under the UDP
// lock. A failure drops the rest: nothing is retried. False when the host
// cannot be found (what waited is dropped).
bool FlushQueue(TUdpState& state) {
  std::deque<std::unique_ptr<TQchUdpMsg>> waiting;
  {
    TTryEnterGuard guard(state.QueueLock);
    if (!guard.Taken()) return true;
    waiting.swap(state.Queue);
    state.QueueFullLogged = false;
  }
  if (waiting.empty()) return true;
  TUdpClient* client = UdpClientOf(state);
  if (client == nullptr) return false;
  for (const auto& datagram : waiting) client->Send(datagram->Bytes());
  return true;
}

void Enqueue(TUdpState& state, std::unique_ptr<TQchUdpMsg> datagram) {
  TCriticalSectionGuard guard(state.QueueLock);
  if (state.Queue.size() >= kMaxQchUdpQueue) {
    if (!state.QueueFullLogged)
      Log(kQchUdpLog, "The queue of reports to the central service is full; reports are dropped", 3,
          true);
    state.QueueFullLogged = true;
    return;
  }
  state.Queue.push_back(std::move(datagram));
}

void PollStopCodes(TUdpState& state) {
  if (!state.Polling.load()) return;
  const std::int64_t now = SteadyMilliseconds();
  const int interval = state.PollIntervalMs.load();
  if (state.HavePolled.load() && interval > 0 && now - state.LastPoll.load() <= interval) return;
  state.LastPoll.store(now);
  state.HavePolled.store(true);
  std::unique_ptr<TQchUdpMsg> received = QchUdpReceive(1);
  if (!received) return;
  if (received->Kind() == kQchUdpStopCodes) {
    ReplaceQchStopCodes(received->Bytes(), "a polled datagram");
  } else {
    Log(kQchUdpLog,
        "A datagram of kind " + std::to_string(received->Kind()) +
            " from the central service is dropped",
        3, true);
  }
}

}  // namespace

void QchUdpSend(std::unique_ptr<TQchUdpMsg> datagram) {
  if (!datagram) return;
  TUdpState& state = UdpState();
  Sending([&] {
    TTryEnterGuard guard(state.UdpLock);
    if (!guard.Taken()) {
      Enqueue(state, std::move(datagram));
      return true;
    }
    PollStopCodes(state);
    if (!FlushQueue(state)) return false;
    TUdpClient* client = UdpClientOf(state);
    if (client == nullptr) return false;
    client->Send(datagram->Bytes());
    return true;
  });
}

std::unique_ptr<TQchUdpMsg> QchUdpReceive(int waitMs) {
  TUdpState& state = UdpState();
  TTryEnterGuard guard(state.UdpLock);
  if (!guard.Taken()) return nullptr;
  Sending([&] { return FlushQueue(state); });
  return CatchAllButAbandonment(
      [&]() -> std::unique_ptr<TQchUdpMsg> {
        TUdpClient* client = UdpClientOf(state);
        if (client == nullptr) return nullptr;
        std::optional<std::string> bytes = client->Receive(waitMs);
        if (!bytes) return nullptr;
        return QchUdpParse(*bytes);
      },
      [](const std::string& error) -> std::unique_ptr<TQchUdpMsg> {
        Log(kQchUdpLog, "Reading from the central service failed: " + error, 3, true);
        return nullptr;
      });
}

std::shared_ptr<const TStopCodesQchUdpMsg> QchStopCodes() {
  TStopCodesState& state = StopCodesState();
  std::lock_guard<std::mutex> guard(state.Lock);
  if (!state.Current) state.Current = std::make_shared<const TStopCodesQchUdpMsg>();
  return state.Current;
}

void SetQchStopCodes(std::shared_ptr<const TStopCodesQchUdpMsg> stopCodes) {
  if (!stopCodes) stopCodes = std::make_shared<const TStopCodesQchUdpMsg>();
  TStopCodesState& state = StopCodesState();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Current = std::move(stopCodes);
}

bool ReplaceQchStopCodes(std::string_view bytes, const std::string& source) {
  const std::int32_t kind = TQchUdpMsg(std::string(bytes)).Kind();
  if (kind != kQchUdpStopCodes || bytes.size() < TStopCodesQchUdpMsg::kMinReceivedSize) {
    Log(kQchUdpLog,
        "Stop codes from " + source + " are not taken: kind " + std::to_string(kind) + ", " +
            std::to_string(bytes.size()) + " bytes",
        5, true);
    return false;
  }
  SetQchStopCodes(std::make_shared<const TStopCodesQchUdpMsg>(std::string(bytes)));
  return true;
}

void SetQchUdpPolling(bool on) {
  UdpState().Polling.store(on);
}

std::size_t QchUdpQueueCount() {
  TUdpState& state = UdpState();
  TCriticalSectionGuard guard(state.QueueLock);
  return state.Queue.size();
}

void StartQchUdp() {
  TUdpState& state = UdpState();
  SetQchStopCodes(nullptr);
  state.Polling.store(true);
  state.HavePolled.store(false);
  state.LastPoll.store(0);
}

void EndQchUdp() {
  TUdpState& state = UdpState();
  CatchAllButAbandonment(
      [&] {
        {
          TCriticalSectionGuard guard(state.UdpLock);
          state.Client.reset();
          state.UnresolvedHost.clear();
        }
        TCriticalSectionGuard guard(state.QueueLock);
        state.Queue.clear();
        state.QueueFullLogged = false;
      },
      [](const std::string& error) {
        Log(kQchUdpLog, "The UDP report path did not end cleanly: " + error, 5, true);
      });
}

void SetQchUdpPollIntervalForTests(int ms) {
  UdpState().PollIntervalMs.store(ms < 0 ? kDefaultPollIntervalMs : ms);
}

TMutexCriticalSection& QchUdpLockForTests() {
  return UdpState().UdpLock;
}

}  // namespace halvorn
