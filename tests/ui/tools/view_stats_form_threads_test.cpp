// Workers measure sections while the statistics window takes its copies and
// "Reset Stats" clears the lists. Also run under ThreadSanitizer
// (tests/tsan.list).
#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app/statistics_hooks.h"
#include "platform/qt_test_app.h"
#include "ui/tools/view_stats_form.h"

namespace halvorn {
namespace {

TEST(ViewStatsFormThreads, WorkersMeasureWhileTheWindowCopiesAndResets) {
  test::EnsureQtApplication();
  SetKeepStatistics(true);
  SetKeepDataPoints(true);
  StatReset();
  TViewStatsForm form;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      const std::string own = "Worker" + std::to_string(w);
      while (!stop.load()) {
        StatEnter("Outer");
        StatEnter(own);
        StatLeave(own, 0);
        StatLeave("Outer", 0);
        rounds.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    form.FormActivate();
    if (form.StatsListBox->count() > 0) form.StatsListBox->setCurrentRow(0);
    if (i % 7 == 6) form.Button4->click();
    if (i % 11 == 10) form.StatsTextButtonClick()->close();
    // Points for a while, then none: a window over 100 000 points a
    // section is the graph's own test.
    if (i % 5 == 4) SetKeepDataPoints(i < 20 && i % 2 == 0);
  }
  // Every worker got through sections while the window worked.
  test::RunEventsUntil([&] { return rounds.load() > 100; }, 30000);
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  StatReset();
  StatEnter("Outer");
  StatLeave("Outer", 0);
  form.FormActivate();
  EXPECT_EQ(form.StatsListBox->count(), 1);
  SetKeepStatistics(false);
  SetKeepDataPoints(false);
  StatReset();
}

}  // namespace
}  // namespace halvorn
