// A run of block-list probes on its workers: every zone answered once, in
// any order; a stopped run delivers nothing more, even while its workers are
// still in their waits. Also run under ThreadSanitizer (tests/tsan.list).
#include "lists/dnsbl/dnsrbl_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace halvorn
