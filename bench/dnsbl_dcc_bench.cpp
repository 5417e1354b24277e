// The block-list, DCC, URI block-list and dictionary-attack tests over corpus
// messages, as the incoming thread runs them: a batch of 11 messages is
// prepared (each test's Preprocess posts its questions), then each message
// is judged by the four tests in turn.
//
// Peers, all on this machine: dnsmasq answering the block lists' zones (one
// lists every address, one none) and the URI list's zone, or a DNS server
// that never answers, or a DNS port where nothing listens (refused); the
// fake DCC server answering counts, or answering only its NOPs.
//
// Counters: wall ms per message (its preparation and its judgement: mean,
// p99, max), messages per CPU-second (every thread of the process), DNS and
// DCC datagrams per message as the servers logged them. After the table,
// each scenario's CPU time per message as a ratio to parsing the same
// messages (BM_ParseNoNetworkTests). Then the dictionary-attack test alone
// on a message of 200 recipients.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/corpus_messages.h"
#include "bench/cpu_time.h"
#include "bench/ratio_reporter.h"
#include "classify/network_tests/black_hole_test.h"
#include "classify/network_tests/dcc_test.h"
#include "classify/network_tests/dictionary_attack_test.h"
#include "classify/network_tests/surbl_test.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/dns/dns_resolver.h"
#include "lists/dcc/dcc_server_list.h"
#include "lists/dnsbl/asynch_dnsrbl_lookup.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "message/dcc_checksums.h"
#include "message/email_msg.h"
#include "support/dcc_fake_server.h"
#include "support/dns_test_servers.h"
#include "support/test_support.h"

namespace {

using namespace halvorn;

constexpr int kPreparedBatch = 11;
// Every n-th corpus message: silent peers cost a wait per batch.
constexpr std::size_t kNetworkSampleStep = 60;

std::vector<std::string> NetworkSample() {
  std::vector<std::string> sample;
  const auto& messages = bench::CorpusMessages().Messages;
  for (std::size_t i = 0; i < messages.size(); i += kNetworkSampleStep)
    sample.push_back(messages[i]);
  return sample;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int LogLines(const std::string& text, const std::string& marker) {
  int count = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(marker) != std::string::npos) ++count;
  return count;
}

TEmailMsgRef Parsed(const std::string& bytes) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->LoadFromStream(bytes);
  msg->FSetFlaggedDeleted(true);
  return msg;
}

// Our checksum library from the build's folder (beside the program's).
void UseBuiltDccLibrary() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  SetDccFolderForTests((self.parent_path().parent_path() / "src" / "ui").string());
}

enum class TDns { Answering, Silent, Refused };

// The benchmark's name, in lower-case letters and digits, prefixes the
// zones: the resolver keeps the answers of a pass, and each pass must ask
// afresh.
void Pass(benchmark::State& state, const std::string& name, TDns dns, bool dccAnswers) {
  std::string scenario;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)))
      scenario += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> sample = NetworkSample();
  if (sample.empty()) {
    state.SkipWithError("no mail corpus");
    return;
  }
  UseBuiltDccLibrary();
  if (!LoadDccLibrary()) {
    state.SkipWithError("the checksum library was not built");
    return;
  }
  // The peers.
  std::unique_ptr<test::DnsmasqServer> dnsmasq;
  std::unique_ptr<test::ScriptedUdpServer> silent;
  std::uint16_t port = 0;
  if (dns == TDns::Answering) {
    dnsmasq = std::make_unique<test::DnsmasqServer>(std::vector<std::string>{
        "address=/listed.bench.test/127.0.0.2", "address=/surbl.bench.test/127.0.0.64"});
    if (!dnsmasq->Ok()) {
      state.SkipWithError(dnsmasq->Error().c_str());
      return;
    }
    port = dnsmasq->Port();
  } else if (dns == TDns::Silent) {
    silent = std::make_unique<test::ScriptedUdpServer>(test::kSilentUdpServerScript);
    if (!silent->Ok()) {
      state.SkipWithError(silent->Error().c_str());
      return;
    }
    port = silent->Port();
  } else {
    port = test::FreeLocalPort();
  }
  GlobalDnsResolver().SetPort(port);
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
  InstallDnsrblLookups();
  const std::string dccAddress = dccAnswers ? "127.0.29.201" : "127.0.29.202";
  test::ScriptedUdpServer dcc(
      test::DccFakeServerScript(dccAddress, dccAnswers ? "counts" : "silent", "Bench"));
  if (!dcc.Ok()) {
    state.SkipWithError(dcc.Error().c_str());
    return;
  }
  auto servers = std::make_shared<TDccServerList>();
  servers->SetServerCommaText(false, dccAddress);
  const auto oldServers = GlobalDccServerList();
  SetGlobalDccServerList(servers);
  TDNSRBLServerRecArray rows;
  for (const char* list : {"listed", "clean"}) {
    const std::string zone = scenario + "." + list + ".bench.test";
    TDNSRBLServerRec row;
    row.Name = zone;
    row.Domain = zone;
    row.Response = "127.0.0.2";
    row.Enabled = true;
    row.StandardTestNumber = 831 + static_cast<std::int32_t>(rows.size());
    rows.push_back(row);
  }
  SetGlobalDnsrblServers(rows);
  const TScopedSurblZoneForTests zone(scenario + ".surbl.bench.test");

  for (auto _ : state) {
    TBlackHoleTest blackHole;
    blackHole.SetServerName(TBlackHoleTest::kAnyEnabled);
    blackHole.SetIPNumber(TBlackHoleTest::kEveryRelay);
    TDccTest dccTest;
    TSURBLTest surbl;
    TDictionaryAttackTest dictionary;
    TTest* tests[] = {&blackHole, &dccTest, &surbl, &dictionary};
    for (TTest* t : tests) t->SetName(t->ClassName());

    std::vector<double> ms(sample.size(), 0.0);
    const double cpu0 = bench::ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (std::size_t first = 0; first < sample.size(); first += kPreparedBatch) {
      const std::size_t end = std::min(sample.size(), first + kPreparedBatch);
      std::vector<TEmailMsgRef> batch;
      for (std::size_t i = first; i < end; ++i) {
        batch.push_back(Parsed(sample[i]));
        const auto start = std::chrono::steady_clock::now();
        for (TTest* t : tests) t->Preprocess(*batch.back());
        ms[i] += MsSince(start);
      }
      for (std::size_t i = first; i < end; ++i) {
        const auto start = std::chrono::steady_clock::now();
        for (TTest* t : tests) benchmark::DoNotOptimize(t->Evaluate(*batch[i - first], nullptr));
        ms[i] += MsSince(start);
      }
    }
    const double cpu = bench::ProcessCpuSeconds() - cpu0;
    const double wall = MsSince(wall0);
    const double n = static_cast<double>(sample.size());
    state.SetIterationTime(cpu / n);
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    double total = 0;
    for (double m : ms) total += m;
    state.counters["messages"] = n;
    state.counters["mean_ms"] = total / n;
    state.counters["p99_ms"] = sorted[static_cast<std::size_t>(0.99 * (n - 1))];
    state.counters["max_ms"] = sorted.back();
    state.counters["pass_wall_ms"] = wall;
    state.counters["msg_per_cpu_s"] = cpu > 0 ? n / cpu : 0;
    int dnsDatagrams = 0;
    if (dnsmasq) dnsDatagrams = LogLines(dnsmasq->LogText(), "query[");
    if (silent) dnsDatagrams = LogLines(silent->Output(), "q");
    state.counters["dns_datagrams/msg"] = dns == TDns::Refused ? -1 : dnsDatagrams / n;
    state.counters["dcc_datagrams/msg"] = LogLines(dcc.Output(), " ") / n;
  }
  SetGlobalDnsrblServers({});
  SetGlobalDccServerList(oldServers);
}

void BM_ParseNoNetworkTests(benchmark::State& state) {
  const std::vector<std::string> sample = NetworkSample();
  if (sample.empty()) {
    state.SkipWithError("no mail corpus");
    return;
  }
  for (auto _ : state) {
    const double cpu0 = bench::ProcessCpuSeconds();
    for (const std::string& bytes : sample) {
      TEmailMsgRef msg = Parsed(bytes);
      benchmark::DoNotOptimize(msg->GetParts().Count());
    }
    state.SetIterationTime((bench::ProcessCpuSeconds() - cpu0) /
                           static_cast<double>(sample.size()));
  }
}
BENCHMARK(BM_ParseNoNetworkTests)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

#define NETWORK_BENCH(name, dns, dcc)         \
  void name(benchmark::State& state) {        \
    Pass(state, #name, dns, dcc);             \
  }                                           \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond)
NETWORK_BENCH(BM_DnsAnsweringDccAnswering, TDns::Answering, true);
NETWORK_BENCH(BM_DnsSilentDccAnswering, TDns::Silent, true);
NETWORK_BENCH(BM_DnsRefusedDccAnswering, TDns::Refused, true);
NETWORK_BENCH(BM_DnsAnsweringDccSilent, TDns::Answering, false);
#undef NETWORK_BENCH

// A message to 200 made-up recipients.
std::string TwoHundredRecipients() {
  std::string to;
  for (int i = 0; i < 200; ++i)
    to += (to.empty() ? "" : ",\r\n ") + std::string("jsmith") + std::to_string(i) + "@example.test";
  return "From: a@sender.test\r\nTo: " + to + "\r\nSubject: Hi\r\n\r\nHello\r\n";
}

// The dictionary-attack test on it, and parsing it alone.
void BM_DictionaryAttack200(benchmark::State& state) {
  const std::string bytes = TwoHundredRecipients();
  TDictionaryAttackTest test;
  test.SetName("Dict");
  for (auto _ : state) {
    TEmailMsgRef msg = Parsed(bytes);
    benchmark::DoNotOptimize(test.Evaluate(*msg, nullptr));
  }
}
BENCHMARK(BM_DictionaryAttack200)->Unit(benchmark::kMicrosecond);

void BM_Parse200Recipients(benchmark::State& state) {
  const std::string bytes = TwoHundredRecipients();
  for (auto _ : state) benchmark::DoNotOptimize(Parsed(bytes)->GetParts().Count());
}
BENCHMARK(BM_Parse200Recipients)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The messages' side records go to a folder of the run's own.
  const halvorn::bench::TScopedBenchHome home;
  const std::string parse = "BM_ParseNoNetworkTests/iterations:20/manual_time";
  return halvorn::bench::RunBenchmarksWithPairRatios(
      argc, argv, "CPU time per message relative to parsing the same messages:",
      {{"BM_DnsAnsweringDccAnswering/iterations:1/manual_time", parse},
       {"BM_DnsSilentDccAnswering/iterations:1/manual_time", parse},
       {"BM_DnsRefusedDccAnswering/iterations:1/manual_time", parse},
       {"BM_DnsAnsweringDccSilent/iterations:1/manual_time", parse},
       {"BM_DictionaryAttack200", "BM_Parse200Recipients"}});
}
