#include "lists/dnsbl/dnsrbl_probe.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/dns/dns_lookups.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/host_names.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/quor_thread.h"
#include "lists/dnsbl/asynch_dnsrbl_lookup.h"
#include "lists/dnsbl/dnsbl_servers.h"

namespace halvorn {

namespace {

constexpr const char* kDnsrblProbeLogService = "DnsrblProbe";

}  // namespace

struct TDnsrblProbeRun::TState {
  std::vector<std::string> Zones;
  std::string Address;
  TDelivery Deliver;
  int TimeoutMs = kDnsrblProbeWaitMs;
  // The cap on questions out: also the wave of silence that ends the run.
  int MaxOut = kDnsrblProbesOut;
  std::atomic<bool> Stopped{false};
  // Guards what follows and every delivery, so that none starts once Stop
  // returned.
  std::mutex Lock;
  // Signalled whenever a question ends and when the run stops.
  std::condition_variable Settled;
  std::size_t Next = 0;
  int Out = 0;            // questions being asked
  int TimedOut = 0;       // questions that ended without a reply in time
  bool Replied = false;   // the server replied to some question of the run
  bool GaveUp = false;    // the server is taken as unreachable

  // The next zone to ask; false when none is left or the run stopped or gave
  // up. While all that ended so far timed out unanswered, waits for the
  // questions still out before asking more: until then nobody knows whether
  // the server is there at all.
  bool Take(std::size_t& index) {
    std::unique_lock<std::mutex> guard(Lock);
    Settled.wait(guard, [this] {
      return Stopped.load() || GaveUp || Replied || TimedOut == 0 || Out == 0;
    });
    if (Stopped.load() || GaveUp || Next >= Zones.size()) return false;
    index = Next++;
    ++Out;
    return true;
  }

  // The end of the question Take gave out.
  void Hand(std::size_t index, const TDnsrblProbeResult& result) {
    std::lock_guard<std::mutex> guard(Lock);
    --Out;
    if (result.Replied) {
      Replied = true;
    } else if (result.Outcome == TDnsrblProbeOutcome::TimedOut) {
      ++TimedOut;
    }
    const bool giveUp = !Replied && !GaveUp && TimedOut >= MaxOut;
    if (giveUp) GaveUp = true;
    Settled.notify_all();
    if (Stopped.load() || !Deliver) return;
    Deliver(index, result);
    if (!giveUp) return;
    const std::size_t left = Zones.size() - Next;
    if (left > 0) {
      Log(kDnsrblProbeLogService,
          "The DNS server gave no answer to " + std::to_string(TimedOut) +
              " questions, so the other " + std::to_string(left) +
              " block lists were not asked",
          5, true);
    }
    for (; Next < Zones.size(); ++Next) Deliver(Next, TDnsrblProbeResult{});
  }

  // Fails every zone not yet asked, at once.
  void FailTheRest() {
    std::lock_guard<std::mutex> guard(Lock);
    for (; Next < Zones.size(); ++Next)
      if (!Stopped.load() && Deliver) Deliver(Next, TDnsrblProbeResult{});
  }
};

namespace {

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
      out.Replied = true;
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
    Log(kDnsrblProbeLogService, std::string("A block-list probe failed: ") + e.what(), 4, true);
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
  FState->MaxOut = std::max(1, maxOut);
  const std::size_t workers =
      std::min<std::size_t>(FState->Zones.size(), static_cast<std::size_t>(std::max(1, maxOut)));
  std::size_t started = 0;
  for (; started < workers; ++started) {
    try {
      auto* thread = CreateQuorThread<TDnsrblProbeThread>(true, FState);
      thread->SetFreeOnTerminate(true);
      thread->Resume();
    } catch (const std::exception& e) {
      Log(kDnsrblProbeLogService, std::string("No worker for a block-list test: ") + e.what(), 3, true);
      break;
    }
  }
  // Nobody will ask: what is left fails at once.
  if (started == 0) FState->FailTheRest();
}

TDnsrblProbeRun::~TDnsrblProbeRun() {
  Stop();
}

void TDnsrblProbeRun::Stop() {
  std::lock_guard<std::mutex> guard(FState->Lock);
  FState->Stopped.store(true);
  FState->Settled.notify_all();
}

}  // namespace halvorn
