// The return-address check as the incoming thread uses it: Preprocess of 11
// messages (each starts its check thread), then Evaluate of each at level 9,
// against an aiosmtpd server that accepts every address, a mail server whose
// port 25 is black-holed, one that refuses the connection, and a DNS server
// that never answers. Reports per message the wall time (mean over the
// batch, p99 and max of the time Evaluate holds the caller), the CPU time of
// the whole program, the peak of live check threads and the resident memory;
// messages per CPU-second, and the batch's time relative to parsing the same
// 11 messages (printed after the table). Besides: searching and filing in a
// full address cache (10 000 entries).
//
// It needs a network of its own (run as root: it starts itself again under
// "unshare -n -m"), where it puts TEST-NET addresses on the loopback and
// starts dnsmasq and aiosmtpd; elsewhere it says so and measures nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/cpu_time.h"
#include "bench/own_network.h"
#include "bench/ratio_reporter.h"
#include "bench/resident_memory.h"
#include "classify/network_tests/address_check_support.h"
#include "classify/network_tests/valid_email_addr.h"
#include "classify/network_tests/valid_ret_addr_test.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/dns/dns_resolver.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/quor_thread.h"
#include "foundation/time/clock.h"
#include "message/email_msg.h"
#include "support/dns_test_servers.h"
#include "support/test_support.h"

namespace {

using namespace halvorn;

constexpr int kBatch = 11;

struct Peers {
  std::unique_ptr<test::DnsmasqServer> Dns;
  std::unique_ptr<test::ScriptedUdpServer> Silent;
  std::unique_ptr<test::ScriptedUdpServer> Smtp;
  std::string Error;
};

Peers& ThePeers() {
  static Peers peers = [] {
    Peers p;
    if (!test::AddTestNetAddresses(7) ||  // every aiosmtpd peer binds its own
        test::RunCommand({"ip", "addr", "add", "203.0.113.9/32", "dev", "lo"}).ExitCode != 0 ||
        test::RunCommand({"ip", "route", "add", "198.51.100.0/24", "dev", "lo"}).ExitCode != 0) {
      p.Error = "could not set up the loopback addresses";
      return p;
    }
    p.Dns = std::make_unique<test::DnsmasqServer>(std::vector<std::string>{
        "mx-host=accept.test,mx.accept.test,10", "host-record=mx.accept.test,203.0.113.1",
        "mx-host=hole.test,mx.hole.test,10", "host-record=mx.hole.test,198.51.100.1",
        "mx-host=refused.test,mx.refused.test,10", "host-record=mx.refused.test,203.0.113.9"});
    if (!p.Dns->Ok()) p.Error = "dnsmasq: " + p.Dns->Error();
    p.Silent = std::make_unique<test::ScriptedUdpServer>(
        "import socket\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('127.0.0.1', 0))\n"
        "print('PORT', s.getsockname()[1], flush=True)\n"
        "while True:\n"
        "    s.recvfrom(4096)\n");
    if (!p.Silent->Ok()) p.Error = "silent DNS: " + p.Silent->Error();
    p.Smtp = std::make_unique<test::ScriptedUdpServer>(test::kSmtpPeers);
    if (!p.Smtp->Ok()) p.Error = "aiosmtpd: " + p.Smtp->Error();
    SetExternalHostName("bench.test");
    return p;
  }();
  return peers;
}

void UseDns(std::uint16_t port) {
  GlobalDnsResolver().SetPort(port);
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
}

int LiveChecks() {
  return CountRunningThreadsOfClass(TThreadClass::Of<TValidEmailAddrThread2>());
}

// "u<run>_<i>@<domain>", appended piece by piece: g++ 12 warns falsely
// about "u" + std::string.
std::string BatchSender(int run, int i, const std::string& domain) {
  std::string sender = "u";
  sender += std::to_string(run);
  sender += '_';
  sender += std::to_string(i);
  sender += '@';
  sender += domain;
  return sender;
}

std::string MessageFrom(const std::string& sender, int i) {
  return "From: " + sender + "\r\nTo: user@example.com\r\nSubject: Batch message " +
         std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) +
         "@example.test>\r\nDate: Fri, 11 Dec 2026 10:00:00 +0000\r\n\r\nBody\r\n";
}

TEmailMsgRef Parse(const std::string& bytes) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->LoadFromStream(bytes);
  msg->FSetFlaggedDeleted(true);
  return msg;
}

enum Scenario { kAccepting, kBlackHole, kRefused, kDnsSilent };

void BM_PrepareAndJudgeBatch(benchmark::State& state) {
  Peers& peers = ThePeers();
  if (!peers.Error.empty()) {
    state.SkipWithError(peers.Error.c_str());
    return;
  }
  const auto scenario = static_cast<Scenario>(state.range(0));
  const char* const domains[] = {"accept.test", "hole.test", "refused.test", "silent.test"};
  UseDns(scenario == kDnsSilent ? peers.Silent->Port() : peers.Dns->Port());
  TValidRetAddrTest check;
  check.SetName("Return address");
  check.SetTestLevel(acl_Data);
  std::vector<double> held;  // ms each Evaluate held the caller
  double wallMs = 0;
  double cpu = 0;
  int peakThreads = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ClearAddressCache();  // every sender new, every server unknown
    std::vector<TEmailMsgRef> batch;
    for (int i = 0; i < kBatch; ++i)
      batch.push_back(Parse(MessageFrom(BatchSender(run, i, domains[scenario]), i)));
    ++run;
    state.ResumeTiming();
    const std::int64_t start = SteadyMilliseconds();
    const double cpuStart = bench::ProcessCpuSeconds();
    for (const TEmailMsgRef& msg : batch) check.Preprocess(*msg);
    peakThreads = std::max(peakThreads, LiveChecks());
    for (const TEmailMsgRef& msg : batch) {
      const std::int64_t at = SteadyMilliseconds();
      benchmark::DoNotOptimize(check.Evaluate(*msg, nullptr));
      held.push_back(static_cast<double>(SteadyMilliseconds() - at));
    }
    cpu += bench::ProcessCpuSeconds() - cpuStart;
    wallMs += static_cast<double>(SteadyMilliseconds() - start);
    // A message's destructor waits up to a second for an unfinished check:
    // not part of the judging.
    state.PauseTiming();
    batch.clear();
    state.ResumeTiming();
  }
  // Abandoned checks end on their own; the next run starts without them.
  const std::int64_t until = SteadyMilliseconds() + 60000;
  while (LiveChecks() > 0 && SteadyMilliseconds() < until) usleep(50000);
  const double messages = static_cast<double>(kBatch) * static_cast<double>(run);
  std::sort(held.begin(), held.end());
  state.counters["wall_ms_mean"] = wallMs / messages;
  state.counters["held_ms_p99"] = held[static_cast<std::size_t>(0.99 * (held.size() - 1))];
  state.counters["held_ms_max"] = held.back();
  state.counters["cpu_ms_per_msg"] = cpu * 1000 / messages;
  state.counters["msgs_per_cpu_s"] = cpu > 0 ? messages / cpu : 0;
  state.counters["peak_checks"] = peakThreads;
  state.counters["rss_MB"] = bench::ResidentMegabytes();
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
}
BENCHMARK(BM_PrepareAndJudgeBatch)
    ->ArgName("scenario")
    ->Arg(kAccepting)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_PrepareAndJudgeBatch)
    ->ArgName("scenario")
    ->Arg(kBlackHole)
    ->Arg(kRefused)
    ->Arg(kDnsSilent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The reference: reading the same 11 messages from their bytes.
void BM_ParseBatch(benchmark::State& state) {
  std::vector<std::string> bytes;
  for (int i = 0; i < kBatch; ++i)
    bytes.push_back(MessageFrom(BatchSender(0, i, "accept.test"), i));
  for (auto _ : state)
    for (const std::string& b : bytes) {
      TEmailMsgRef msg = Parse(b);
      std::string from;
      benchmark::DoNotOptimize(msg->GetHeader()->GetValue("From", from));
    }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ParseBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A full cache: 10 000 entries with transcripts of a usual size.
void FillCache() {
  std::vector<TValidEmailAddrRec> entries(kAddressCacheCapacity);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].Address = "sender" + std::to_string(i) + "@d" + std::to_string(i % 500) + ".test";
    entries[i].MailServer = "mx.d" + std::to_string(i % 500) + ".test";
    entries[i].Transcript = std::string(600, 't');
    entries[i].Level = acl_Data;
    entries[i].Result = ear_Valid;
  }
  SetAddressCacheEntries(entries);
}

// Searching from the newest entry: the oldest is the worst case, an
// unknown address the usual one for a new sender.
void BM_CacheSearch(benchmark::State& state) {
  FillCache();
  const std::string address = state.range(0) == 0 ? "sender0@d0.test" : "nobody@nowhere.test";
  for (auto _ : state) {
    TValidEmailAddrRec entry;
    benchmark::DoNotOptimize(FindCachedAddress(address, entry));
  }
  ClearAddressCache();
}
BENCHMARK(BM_CacheSearch)->ArgName("unknown")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Filing a new sender's record when full: a search ignoring case, then the
// oldest entry goes.
void BM_CacheFiling(benchmark::State& state) {
  FillCache();
  TValidEmailAddrRec record;
  record.Transcript = std::string(600, 't');
  record.Level = acl_Data;
  int n = 0;
  for (auto _ : state) {
    record.Address = "new" + std::to_string(++n) + "@fresh.test";
    FileAddressCacheEntry(record.Address, acl_Data, record);
  }
  state.counters["rss_MB"] = bench::ResidentMegabytes();
  ClearAddressCache();
}
BENCHMARK(BM_CacheFiling)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  switch (halvorn::bench::EnterOwnNetworkNamespace(argv)) {
    case halvorn::bench::TOwnNetwork::Inside:
      break;
    case halvorn::bench::TOwnNetwork::NotAllowed:
      std::printf(
          "address_check_bench: skipped: it needs a network namespace of its own "
          "(run as root, with unshare)\n");
      return 0;
    case halvorn::bench::TOwnNetwork::LoopbackDown:
      std::printf("address_check_bench: skipped: the loopback could not be brought up\n");
      return 0;
  }
  return halvorn::bench::RunBenchmarksWithRatios(
      argc, argv, "BM_ParseBatch/real_time",
      "Time of a batch of 11 relative to parsing the 11 messages alone");
}
