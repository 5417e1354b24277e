// "Test All..." of the block-list editor over the built-in table (every row
// enabled; the closed ones are never asked) plus 20 rows of dnsmasq zones,
// the resolver asking one server on 127.0.0.1 only:
//  - with dnsmasq answering, as a ratio to one answered look-up;
//  - with a silent server, as a ratio to one look-up waiting its 5 s out
//    (goal: at most 2; the first 16 questions going unanswered end the run,
//    so it takes about one wait).
// Each run is timed from the click to the results window.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPushButton>
#include <QLineEdit>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/text/string_list.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/dnsbl/dnsrbl_probe.h"
#include "platform/qt_test_app.h"
#include "support/dns_test_servers.h"
#include "ui/list_editors/dnsrbl_form.h"
#include "ui/widgets/memo_view_form.h"

namespace {

using namespace halvorn;

constexpr int kDnsmasqRows = 20;

struct TBenchServers {
  std::unique_ptr<test::DnsmasqServer> Dnsmasq;
  std::unique_ptr<test::ScriptedUdpServer> Silent;
  bool Ready = false;
};

TBenchServers& Servers() {
  static TBenchServers servers;
  if (servers.Ready) return servers;
  std::vector<std::string> records;
  for (int i = 0; i < kDnsmasqRows; ++i)
    records.push_back("host-record=2.0.0.127.z" + std::to_string(i) + ".bench.test,127.0.0.2");
  servers.Dnsmasq = std::make_unique<test::DnsmasqServer>(records);
  servers.Silent = std::make_unique<test::ScriptedUdpServer>(test::kSilentUdpServerScript);
  servers.Ready = servers.Dnsmasq->Ok() && servers.Silent->Ok();
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
  TDNSRBLServerRecArray table = BuiltInDnsrblRows();
  for (TDNSRBLServerRec& row : table) row.Enabled = true;
  for (int i = 0; i < kDnsmasqRows; ++i) {
    TDNSRBLServerRec row;
    row.Name = "Bench " + std::to_string(i);
    row.Domain = "z" + std::to_string(i) + ".bench.test";
    row.Response = "127.0.0.2";
    row.Enabled = true;
    row.StandardTestNumber = -1 - i;
    table.push_back(row);
  }
  SetGlobalDnsrblServers(table);
  return servers;
}

bool NeedServers(benchmark::State& state) {
  if (Servers().Ready) return true;
  state.SkipWithError("dnsmasq or the silent server did not start");
  return false;
}

// A different address each run, so that no answer comes from the resolver's
// store of earlier answers.
std::string NextAddress() {
  static int next = 0;
  ++next;
  return "127.0." + std::to_string(1 + next / 250) + "." + std::to_string(2 + next % 250);
}

// Times the click on "Test All..." until its results window shows; making
// the window beforehand is not part of it.
void TestAllOnce(benchmark::State& state) {
  state.PauseTiming();
  TDNSRBLForm form;
  form.IPEdit->setText(QString::fromStdString(NextAddress()));
  state.ResumeTiming();
  bool shown = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* window = dynamic_cast<TMemoViewForm*>(QApplication::activeModalWidget());
    if (window == nullptr || shown) return;
    shown = true;
    window->reject();
  });
  poll.start(1);
  form.TestAllButton->click();
  if (!test::RunEventsUntil([&] { return shown; }, 60000)) state.SkipWithError("no results");
}

void BM_OneAnsweredLookup(benchmark::State& state) {
  if (!NeedServers(state)) return;
  GlobalDnsResolver().SetPort(Servers().Dnsmasq->Port());
  for (auto _ : state) benchmark::DoNotOptimize(DnsrblProbe("z0.bench.test", NextAddress(), nullptr));
}

void BM_TestAllAnswered(benchmark::State& state) {
  if (!NeedServers(state)) return;
  GlobalDnsResolver().SetPort(Servers().Dnsmasq->Port());
  for (auto _ : state) TestAllOnce(state);
}

void BM_OneSilentLookup(benchmark::State& state) {
  if (!NeedServers(state)) return;
  GlobalDnsResolver().SetPort(Servers().Silent->Port());
  for (auto _ : state) benchmark::DoNotOptimize(DnsrblProbe("z0.bench.test", NextAddress(), nullptr));
}

void BM_TestAllSilent(benchmark::State& state) {
  if (!NeedServers(state)) return;
  GlobalDnsResolver().SetPort(Servers().Silent->Port());
  for (auto _ : state) TestAllOnce(state);
}

}  // namespace

BENCHMARK(BM_OneAnsweredLookup)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TestAllAnswered)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OneSilentLookup)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TestAllSilent)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  halvorn::test::EnsureQtApplication();
  return halvorn::bench::RunBenchmarksWithPairRatios(
      argc, argv,
      "\"Test All...\" relative to one look-up (goal for the silent run: at most 2):",
      {{"BM_TestAllAnswered/iterations:5", "BM_OneAnsweredLookup/iterations:20"},
       {"BM_TestAllSilent/iterations:1", "BM_OneSilentLookup/iterations:1"}});
}
