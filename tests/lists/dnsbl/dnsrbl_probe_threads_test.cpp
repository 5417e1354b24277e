// A run of block-list probes on its workers: every zone answered once, in
// any order; a stopped run delivers nothing more, even while its workers are
// still in their waits; a server silent for a whole wave ends the run, while
// any reply keeps every zone asked. Also run under ThreadSanitizer
// (tests/tsan.list).
#include "lists/dnsbl/dnsrbl_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app/log_capture.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/text/string_list.h"
#include "support/dns_test_servers.h"

namespace halvorn {
namespace {

// "slow" zones answer 127.0.0.2 after 0.2 s, "quiet" ones never.
const std::string kProbeRunServer = test::UdpServerScript(R"PY(
import threading, time
import dns.message, dns.rrset

def later(wire, addr):
    time.sleep(0.2)
    s.sendto(wire, addr)

while True:
    data, addr = s.recvfrom(4096)
    try:
        q = dns.message.from_wire(data)
    except Exception:
        continue
    name = q.question[0].name.to_text(omit_final_dot=True).lower()
    log.write(name + '\n')
    if name.endswith('quiet.test'):
        continue
    r = dns.message.make_response(q)
    r.answer.append(dns.rrset.from_text(name + '.', 0, 'IN', 'A', '127.0.0.2'))
    threading.Thread(target=later, args=(r.to_wire(), addr), daemon=True).start()
)PY");

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(DnsrblProbeRunThreads, EveryZoneOnceAndNothingAfterStop) {
  test::ScriptedUdpServer server(kProbeRunServer);
  ASSERT_TRUE(server.Ok()) << server.Error();
  GlobalDnsResolver().SetPort(server.Port());
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});

  std::mutex lock;
  std::multiset<std::size_t> delivered;
  std::vector<std::string> answers;
  std::vector<std::string> zones;
  for (int i = 0; i < 12; ++i) zones.push_back("z" + std::to_string(i) + ".slow.test");
  {
    TDnsrblProbeRun run(zones, "127.0.0.2",
                        [&](std::size_t index, const TDnsrblProbeResult& result) {
                          std::lock_guard<std::mutex> guard(lock);
                          delivered.insert(index);
                          answers.push_back(result.Answer);
                        },
                        4);
    EXPECT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> guard(lock);
          return delivered.size() == zones.size();
        },
        10000));
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    for (std::size_t i = 0; i < zones.size(); ++i) EXPECT_EQ(delivered.count(i), 1u) << i;
    for (const std::string& answer : answers) EXPECT_EQ(answer, "127.0.0.2");
  }

  // Stopped with every question out: its workers give up, and nothing is
  // delivered, neither now nor when the run's object is long gone.
  std::atomic<int> late{0};
  std::vector<std::string> quiet;
  for (int i = 0; i < 6; ++i) quiet.push_back("q" + std::to_string(i) + ".quiet.test");
  {
    TDnsrblProbeRun run(quiet, "127.0.0.2",
                        [&](std::size_t, const TDnsrblProbeResult&) { ++late; }, 16, 2000);
    EXPECT_TRUE(WaitFor([&] { return server.Output().find("quiet.test") != std::string::npos; },
                        5000));
    run.Stop();
  }
  std::vector<std::string> slowAgain = {"again.slow.test"};
  {
    TDnsrblProbeRun run(slowAgain, "127.0.0.3",
                        [&](std::size_t, const TDnsrblProbeResult&) { ++late; });
  }  // gone before its answer comes
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(late.load(), 0);
}

// Silent for every zone but those under "answer.wave.test" (an address at
// once), "refuse.wave.test" (REFUSED) and "nx.wave.test" (NXDOMAIN). Every
// name asked is written to the file.
const std::string kWaveServer = test::UdpServerScript(R"PY(
import dns.message, dns.rcode, dns.rrset

while True:
    data, addr = s.recvfrom(4096)
    try:
        q = dns.message.from_wire(data)
    except Exception:
        continue
    name = q.question[0].name.to_text(omit_final_dot=True).lower()
    log.write(name + '\n')
    r = dns.message.make_response(q)
    if name.endswith('.answer.wave.test'):
        r.answer.append(dns.rrset.from_text(name + '.', 0, 'IN', 'A', '127.0.0.2'))
    elif name.endswith('.refuse.wave.test'):
        r.set_rcode(dns.rcode.REFUSED)
    elif name.endswith('.nx.wave.test'):
        r.set_rcode(dns.rcode.NXDOMAIN)
    else:
        continue
    s.sendto(r.to_wire(), addr)
)PY");

// A wave of silence: 24 zones, 16 out at a time. The server that never
// replies sees the first 16 questions only; the other zones end Failed at
// once and one log line says why. A single reply of any kind among the first
// 16 keeps every zone asked.
TEST(DnsrblProbeRunThreads, SilentWaveEndsTheRunAndAnyReplyKeepsItGoing) {
  test::ScriptedUdpServer server(kWaveServer);
  ASSERT_TRUE(server.Ok()) << server.Error();
  GlobalDnsResolver().SetPort(server.Port());
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});

  constexpr std::size_t kZones = 24;
  constexpr std::size_t kReplying = 5;  // the zone that replies, if any
  struct TCase {
    const char* Label;
    const char* ReplyingKind;  // the replying zone's kind; empty: none
    TDnsrblProbeOutcome ReplyOutcome;
    std::size_t Asked;
  };
  const TCase cases[] = {
      {"silent", "", TDnsrblProbeOutcome::Failed, 16},
      {"answer", "answer", TDnsrblProbeOutcome::Answered, kZones},
      {"refuse", "refuse", TDnsrblProbeOutcome::Failed, kZones},
      {"nx", "nx", TDnsrblProbeOutcome::NoSuchName, kZones},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    test::LogCapture log;
    const std::string tag = std::string(c.Label) + "-run";
    std::vector<std::string> zones;
    for (std::size_t i = 0; i < kZones; ++i) {
      const bool replies = *c.ReplyingKind != '\0' && i == kReplying;
      zones.push_back("z" + std::to_string(i) + "." + tag + "." +
                      (replies ? std::string(c.ReplyingKind) : std::string("quiet")) +
                      ".wave.test");
    }
    std::mutex lock;
    std::vector<int> deliveries(kZones, 0);
    std::vector<TDnsrblProbeOutcome> outcomes(kZones, TDnsrblProbeOutcome::Answered);
    std::size_t delivered = 0;
    TDnsrblProbeRun run(zones, "127.0.0.2",
                        [&](std::size_t index, const TDnsrblProbeResult& result) {
                          std::lock_guard<std::mutex> guard(lock);
                          ++deliveries[index];
                          outcomes[index] = result.Outcome;
                          ++delivered;
                        },
                        kDnsrblProbesOut, 2000);
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> guard(lock);
          return delivered == kZones;
        },
        30000));

    // The distinct names the server saw for this run (re-sends count once).
    std::set<std::string> asked;
    std::istringstream lines(server.Output());
    for (std::string line; std::getline(lines, line);)
      if (line.find("." + tag + ".") != std::string::npos) asked.insert(line);
    EXPECT_EQ(asked.size(), c.Asked);

    std::lock_guard<std::mutex> guard(lock);
    for (std::size_t i = 0; i < kZones; ++i) {
      EXPECT_EQ(deliveries[i], 1) << i;
      TDnsrblProbeOutcome expected = TDnsrblProbeOutcome::TimedOut;
      if (i >= c.Asked) expected = TDnsrblProbeOutcome::Failed;
      if (*c.ReplyingKind != '\0' && i == kReplying) expected = c.ReplyOutcome;
      EXPECT_EQ(static_cast<int>(outcomes[i]), static_cast<int>(expected)) << i;
    }
    EXPECT_EQ(log.Contains("The DNS server gave no answer to 16 questions, so the other 8 "
                           "block lists were not asked"),
              c.Asked < kZones);
  }
}

// Closed zones (never asked, Failed at once) do not count towards a wave:
// 6 silent zones among 6 closed ones, 8 out at a time, are all asked.
TEST(DnsrblProbeRunThreads, ShortSilentRunAsksEveryZone) {
  test::ScriptedUdpServer server(kWaveServer);
  ASSERT_TRUE(server.Ok()) << server.Error();
  GlobalDnsResolver().SetPort(server.Port());
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});

  std::vector<std::string> zones;
  for (int i = 0; i < 6; ++i) {
    zones.push_back("z" + std::to_string(i) + ".short.quiet.wave.test");
    zones.push_back("closed" + std::to_string(i) + ".invalid");
  }
  std::mutex lock;
  std::vector<TDnsrblProbeOutcome> outcomes(zones.size(), TDnsrblProbeOutcome::Answered);
  std::size_t delivered = 0;
  TDnsrblProbeRun run(zones, "127.0.0.2",
                      [&](std::size_t index, const TDnsrblProbeResult& result) {
                        std::lock_guard<std::mutex> guard(lock);
                        outcomes[index] = result.Outcome;
                        ++delivered;
                      },
                      8, 1500);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        return delivered == zones.size();
      },
      30000));
  std::lock_guard<std::mutex> guard(lock);
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const TDnsrblProbeOutcome expected =
        i % 2 == 0 ? TDnsrblProbeOutcome::TimedOut : TDnsrblProbeOutcome::Failed;
    EXPECT_EQ(static_cast<int>(outcomes[i]), static_cast<int>(expected)) << i;
  }
  std::set<std::string> asked;
  std::istringstream lines(server.Output());
  for (std::string line; std::getline(lines, line);)
    if (line.find(".short.quiet.") != std::string::npos) asked.insert(line);
  EXPECT_EQ(asked.size(), 6u);
}

}  // namespace
}  // namespace halvorn
