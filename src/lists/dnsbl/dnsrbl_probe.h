// Asking block lists about one address for the user, away from the main
// thread: the block-list editor's "Test Selected" and "Test All...".
//
// A probe is one A question for the address in one zone, waited for at most
// kDnsrblProbeWaitMs. A run asks many zones side by side on worker threads
// of its own, at most kDnsrblProbesOut questions out at a time, and hands
// each outcome to a delivery function as it comes. The window that started
// a run never waits for it: stopping a run only sets its stop flag, the
// questions out are given up at once, and outcomes that come later are not
// delivered.
//
// A run whose first wave of questions all go unanswered takes the DNS
// server as unreachable: once kDnsrblProbesOut (the run's cap) questions
// have timed out and the server has sent no reply of any kind to any
// question of the run, the zones not yet asked are not asked and end Failed
// at once. Any reply (an address, no address, no such name, a refusal)
// keeps every zone asked.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dns/dns_resolver.h"

namespace halvorn {

inline constexpr int kDnsrblProbeWaitMs = 5000;
inline constexpr int kDnsrblProbesOut = 16;

enum class TDnsrblProbeOutcome {
  Answered,    // an address came back (Answer)
  NoAddress,   // answered, but without an address
  NoSuchName,  // the zone has no record for the address (NXDOMAIN)
  TimedOut,    // nothing came within the wait
  Lost,        // the resolver lost the question
  Failed,      // anything else: a closed zone, a bad zone name, a refusal
};

struct TDnsrblProbeResult {
  TDnsrblProbeOutcome Outcome = TDnsrblProbeOutcome::Failed;
  std::string Answer;  // dotted; empty unless Answered
  // The DNS server sent a reply of any kind (also an error code).
  bool Replied = false;
};

// The text the editor shows for an outcome without an address:
// "<Not in database>", "<not in database>", "<Query timed out>", "<Error>"
// or "<Query failed>"; empty for Answered.
std::string DnsrblProbeOutcomeText(TDnsrblProbeOutcome outcome);

// Asks the zone about the dotted address (an invalid text is asked as
// "0.0.0.0") and waits up to `timeoutMs`, or until `stop` turns true, for
// the answer. A closed zone (IsClosedDnsrblZone) is never asked: Failed.
// Blocks the caller: never on the main thread. Never raises.
TDnsrblProbeResult DnsrblProbe(const std::string& zone, const std::string& address,
                               TDnsStopFlag stop, int timeoutMs = kDnsrblProbeWaitMs);

// One run of probes of one address.
class TDnsrblProbeRun {
 public:
  // Called once per zone that ends before the run is stopped, with the
  // zone's index, on a worker thread (several at once); it must not block.
  using TDelivery = std::function<void(std::size_t index, const TDnsrblProbeResult& result)>;

  // Starts asking the zones about the address at once, in order, at most
  // `maxOut` at a time. Returns without waiting. A run whose workers cannot
  // be made delivers Failed for the zones left. While every question that
  // ended so far timed out without a reply, no new question goes out until
  // the questions still out have ended; when `maxOut` of them timed out
  // that way, the zones left are delivered Failed (one log line says so).
  // Main thread or any.
  TDnsrblProbeRun(std::vector<std::string> zones, std::string address, TDelivery deliver,
                  int maxOut = kDnsrblProbesOut, int timeoutMs = kDnsrblProbeWaitMs);
  // Stops the run (Stop); never waits.
  ~TDnsrblProbeRun();
  TDnsrblProbeRun(const TDnsrblProbeRun&) = delete;
  TDnsrblProbeRun& operator=(const TDnsrblProbeRun&) = delete;

  // Gives up the questions out and delivers nothing more; the workers end
  // by themselves. Never waits, never raises. Any thread.
  void Stop();

  // The state the workers share; it outlives the run while they end.
  struct TState;

 private:
  std::shared_ptr<TState> FState;
};

}  // namespace halvorn
