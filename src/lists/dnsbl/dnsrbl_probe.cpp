#include "lists/dnsbl/dnsrbl_probe.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "foundation/dns/dns_lookups.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/host_names.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/quor_thread.h"
#include "lists/dnsbl/asynch_dnsrbl_lookup.h"
#include "lists/dnsbl/dnsbl_servers.h"

namespace halvorn {

struct TDnsrblProbeRun::TState {
  std::vector<std::string> Zones;
  std::string Address;
  TDelivery Deliver;
  int TimeoutMs = kDnsrblProbeWaitMs;
  std::atomic<bool> Stopped{false};
  // Guards Next and every delivery, so that none starts once Stop returned.
  std::mutex Lock;
  std::size_t Next = 0;

  // The next zone to ask; false when none is left or the run stopped.
  bool Take(std::size_t& index) {
    std::lock_guard<std::mutex> guard(Lock);
    if (Stopped.load() || Next >= Zones.size()) return false;
    index = Next++;
    return true;
  }
  void Hand(std::size_t index, const TDnsrblProbeResult& result) {
    std::lock_guard<std::mutex> guard(Lock);
    if (!Stopped.load() && Deliver) Deliver(index, result);
  }
};

namespace {

constexpr const char* kProbeLogService = "DnsrblProbe";

class TDnsrblProbeThread : public TQuorThread {
 public:
  explicit TDnsrblProbeThread(std::shared_ptr<TDnsrblProbeRun::TState> state)
      : FState(std::move(state)) {}

 protected:
  void Execute() override {
    std::size_t index = 0;
    while (!CheckTerminated() && FState->Take(index)) {
      TDnsrblProbeResult result =
          DnsrblProbe(FState->Zones[index], FState->Address, &FState->Stopped, FState->TimeoutMs);
      FState->Hand(index, result);
    }
  }

 private:
  std::shared_ptr<TDnsrblProbeRun::TState> FState;
};

}  // namespace

std::string DnsrblProbeOutcomeText(TDnsrblProbeOutcome outcome) {
  switch (outcome) {
    case TDnsrblProbeOutcome::Answered:
      return {};
    case TDnsrblProbeOutcome::NoAddress:
      return "<Not in database>";
    case TDnsrblProbeOutcome::NoSuchName:
      return "<not in database>";
    case TDnsrblProbeOutcome::TimedOut:
      return "<Query timed out>";
    case TDnsrblProbeOutcome::Lost:
      return "<Error>";
    case TDnsrblProbeOutcome::Failed:
      break;
  }
  return "<Query failed>";
}

TDnsrblProbeResult DnsrblProbe(const std::string& zone, const std::string& address,
                               TDnsStopFlag stop, int timeoutMs) {
  TDnsrblProbeResult out;
  if (IsClosedDnsrblZone(zone)) return out;
  try {
    const std::string name = DnsrblQuestionName(StrToIP(address), zone);
    std::unique_ptr<TQueryResults> results;
    const int wait = GlobalDnsResolver().QueryAndWait(name, TQTypeSet{qA}, true, stop, timeoutMs,
                                                      true, results);
    if (wait == -1) {
      if (!results || (results->RCode != 0 && results->RCode != 3)) return out;
      if (results->RCode == 3) {
        out.Outcome = TDnsrblProbeOutcome::NoSuchName;
        return out;
      }
      const std::uint32_t listed = DnsrblListingAddress(*results, name);
      if (listed == 0) {
        out.Outcome = TDnsrblProbeOutcome::NoAddress;
        return out;
      }
      out.Outcome = TDnsrblProbeOutcome::Answered;
      out.Answer = IPToStr(listed);
    } else if (wait == -2) {
      out.Outcome = TDnsrblProbeOutcome::Lost;
    } else if (wait > 1) {
      out.Outcome = TDnsrblProbeOutcome::TimedOut;
    }
  } catch (const std::exception& e) {
    Log(kProbeLogService, std::string("A block-list probe failed: ") + e.what(), 4, true);
  }
  return out;
}

TDnsrblProbeRun::TDnsrblProbeRun(std::vector<std::string> zones, std::string address,
                                 TDelivery deliver, int maxOut, int timeoutMs)
    : FState(std::make_shared<TState>()) {
  FState->Zones = std::move(zones);
  FState->Address = std::move(address);
  FState->Deliver = std::move(deliver);
  FState->TimeoutMs = timeoutMs;
  const std::size_t workers =
      std::min<std::size_t>(FState->Zones.size(), static_cast<std::size_t>(std::max(1, maxOut)));
  std::size_t started = 0;
  for (; started < workers; ++started) {
    try {
      auto* thread = CreateQuorThread<TDnsrblProbeThread>(true, FState);
      thread->SetFreeOnTerminate(true);
      thread->Resume();
    } catch (const std::exception& e) {
      Log(kProbeLogService, std::string("No worker for a block-list test: ") + e.what(), 3, true);
      break;
    }
  }
  if (started == 0) {
    // Nobody will ask: what is left fails at once.
    std::size_t index = 0;
    while (FState->Take(index)) FState->Hand(index, TDnsrblProbeResult{});
  }
}

TDnsrblProbeRun::~TDnsrblProbeRun() {
  Stop();
}

void TDnsrblProbeRun::Stop() {
  std::lock_guard<std::mutex> guard(FState->Lock);
  FState->Stopped.store(true);
}

}  // namespace halvorn
