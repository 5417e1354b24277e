// The held-mail viewer over 10 000 held messages of the mail corpus (the
// mbox "From " line stripped; the corpus has about 6 000, so some are held
// twice), held through the store's own road and then loaded as at start-up:
//  - listing the Pendhold folder (readdir and stat of every file), the
//    reference;
//  - the first opening of the viewer (made, filled, sorted, shown, first
//    item focused), then five more after it;
//  - the resident memory per held message the load takes.
// After the table each opening's median is printed as a ratio to the
// listing's (goal: at most 2).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTreeView>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/ratio_reporter.h"
#include "bench/resident_memory.h"
#include "foundation/files/install_folders.h"
#include "message/accounts.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/qt_test_app.h"
#include "support/test_support.h"
#include "ui/held_mail/view_pendhold_form.h"

namespace {

using namespace halvorn;

constexpr int kHeld = 10000;

struct TViewerWorld {
  std::unique_ptr<test::TempFolder> Root;
  std::unique_ptr<test::ScopedEnv> Home;
  std::string Folder;  // the Pendhold folder
  double MegabytesPerThousand = 0;
  bool Ready = false;
};

TViewerWorld& ViewerWorld() {
  static TViewerWorld world;
  if (world.Ready) return world;
  const std::vector<std::string> files = test::CorpusFiles();
  if (files.empty()) return world;
  world.Root = bench::NewBenchFolder();
  world.Home = std::make_unique<test::ScopedEnv>("HALVORN_HOME", world.Root->Sub("home"));
  ResetFolderCachesForTests();
  StartMessageRepositoryModule();
  TMessageRepository& repo = GetMailStore().Repository();
  for (int i = 0; i < kHeld; ++i) {
    std::string bytes = test::ReadFileBytes(files[i % files.size()]);
    if (bytes.rfind("From ", 0) == 0) bytes.erase(0, bytes.find('\n') + 1);
    TEmailMsgRef msg = TEmailMsg::Create(repo.ProcessedIncoming());
    msg->SetText(bytes);
    if (!msg->SaveToFile() || !msg->SendToPendhold("Held for the benchmark") || !msg->SaveToFile())
      return world;
    msg->ReleaseText();
  }
  world.Folder = repo.Pendhold()->Folder();
  // As at start-up: the queues read from their folders.
  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  const double before = bench::ResidentMegabytes();
  if (GetMailStore().Repository().Pendhold()->Count() != kHeld) return world;
  world.MegabytesPerThousand = (bench::ResidentMegabytes() - before) * 1000.0 / kHeld;
  world.Ready = true;
  return world;
}

bool NeedViewerWorld(benchmark::State& state) {
  if (ViewerWorld().Ready) return true;
  state.SkipWithError("no mail corpus");
  return false;
}

void BM_ListPendholdFolder(benchmark::State& state) {
  if (!NeedViewerWorld(state)) return;
  for (auto _ : state) {
    std::uintmax_t total = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(ViewerWorld().Folder, error))
      total += entry.status(error).type() == std::filesystem::file_type::regular
                   ? entry.file_size(error)
                   : 0;
    benchmark::DoNotOptimize(total);
  }
}

// One opening as the user sees it: made (the list filled from the index),
// sorted, shown, the first item focused; then closed and freed, untimed.
void OpenViewerOnce(benchmark::State& state) {
  auto form = std::make_unique<TViewPendholdForm>();
  form->SortList();
  form->show();
  QApplication::processEvents();
  if (!form->ListView1->currentIndex().isValid()) state.SkipWithError("no item focused");
  state.PauseTiming();
  form->close();
  form.reset();
  state.ResumeTiming();
}

void BM_FirstViewerOpening(benchmark::State& state) {
  if (!NeedViewerWorld(state)) return;
  for (auto _ : state) OpenViewerOnce(state);
  state.counters["MB per 1000 held"] = ViewerWorld().MegabytesPerThousand;
}

void BM_ViewerOpening(benchmark::State& state) {
  if (!NeedViewerWorld(state)) return;
  for (auto _ : state) OpenViewerOnce(state);
}

}  // namespace

// The first opening runs once, before the five measured (it is their
// warm-up); the listing is measured in the same run.
BENCHMARK(BM_ListPendholdFolder)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_FirstViewerOpening)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ViewerOpening)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  halvorn::test::EnsureQtApplication();
  halvorn::StartAccountsModule();
  halvorn::bench::TPairRatioReporter reporter(
      "Opening the viewer relative to listing the folder (goal: median at most 2):",
      {{"BM_ViewerOpening/iterations:1/repeats:5_median",
        "BM_ListPendholdFolder/iterations:1/repeats:5_median"},
       {"BM_FirstViewerOpening/iterations:1",
        "BM_ListPendholdFolder/iterations:1/repeats:5_median"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  halvorn::EndMessageRepositoryModule();
  halvorn::EndAccountsModule();
  return 0;
}
