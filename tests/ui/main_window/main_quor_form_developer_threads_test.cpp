// The developer menu's slow items on their workers while the window goes on:
// "Recompute Vector Files" waits for the training lock another thread keeps
// taking, "QCHOpenThenClose" talks to the fake QCH service, and meanwhile the
// window turns switches and reads its items. Each outcome reaches the window
// on its own thread and the items come back. Also run under ThreadSanitizer
// (tests/tsan.list).
#include <gtest/gtest.h>

#include <QAction>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classify/framework/test_list.h"
#include "classify/quorvantis_test.h"
#include "platform/dialogs.h"
#include "processing/default_rule_set.h"
#include "support/qch_fake_in_use.h"
#include "ui/main_form_test_support.h"
#include "ui/main_window/main_quor_form_developer.h"

namespace halvorn {
namespace {

using test::FindControl;

class DeveloperMenuThreads : public test::MainFormTest {
 protected:
  DeveloperMenuThreads() {
    platform::SetMessageDlgAnswerHook([this](const std::string& text, int, platform::TMsgDlgButtons) {
      FShown.push_back(text);
      return platform::mrYes;
    });
    FOldList = GlobalTestList();
    auto builtIn = std::make_shared<TQuorvantisTest>();
    builtIn->SetName(kDefaultTestName);
    FList->AddTest(builtIn);
    SetGlobalTestList(FList);
  }
  ~DeveloperMenuThreads() override {
    platform::SetMessageDlgAnswerHook({});
    SetGlobalTestList(FOldList);
    BuildingTestStats = false;
  }

  bool Shown(const std::string& start) const {
    for (const std::string& text : FShown)
      if (text.rfind(start, 0) == 0) return true;
    return false;
  }

  std::shared_ptr<TTestList> FList = std::make_shared<TTestList>();
  std::shared_ptr<TTestList> FOldList;
  std::vector<std::string> FShown;
};

TEST_F(DeveloperMenuThreads, SlowItemsRunWhileTheWindowGoesOn) {
  std::unique_ptr<test::QchFakeService> fake;
  std::unique_ptr<ScopedQchServiceForTests> scope;
  test::StartQchFake("{}", fake, scope);
  if (HasFatalFailure()) return;
  TDeveloperMenu& menu = *FindControl<TDeveloperMenu>(Form(), "DeveloperMenu");

  // A trainer that keeps taking the training lock for a moment at a time.
  std::atomic<bool> stop{false};
  std::atomic<int> trainings{0};
  std::thread trainer([&] {
    while (!stop.load()) {
      FList->TrainLock().Enter();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      FList->TrainLock().Leave();
      trainings.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The window answers meanwhile: a switch turned and turned back, the
  // menu's items read, its events served.
  int turns = 0;
  const auto runUntilShown = [&](const std::string& outcome) {
    return test::RunEventsUntil(
        [&] {
          if (++turns % 10 == 0) menu.Item("BuildingTestStats")->trigger();
          (void)menu.Item("Recompute Vector Files")->isEnabled();
          return !menu.WorkRunning() && Shown(outcome);
        },
        60000);
  };
  menu.Item("Recompute Vector Files")->trigger();
  EXPECT_FALSE(menu.Item("Recompute Vector Files")->isEnabled());
  // One slow item at a time: a second one meanwhile starts nothing.
  menu.Item("QCHOpenThenClose")->trigger();
  EXPECT_TRUE(menu.Item("QCHOpenThenClose")->isEnabled());
  bool ended = runUntilShown("Recompute Vector Files");
  menu.Item("QCHOpenThenClose")->trigger();
  EXPECT_FALSE(menu.Item("QCHOpenThenClose")->isEnabled());
  ended = runUntilShown("QCHOpenThenClose") && ended;
  stop.store(true);
  trainer.join();
  ASSERT_TRUE(ended);
  EXPECT_GT(trainings.load(), 0);
  EXPECT_GT(turns, 1);

  // The question, then the two outcomes: the built-in test has no text sets
  // here, so the recompute fails with that reason, after the lock.
  ASSERT_EQ(FShown.size(), 3u);
  EXPECT_EQ(FShown[0], "RecomputeVectorFiles are you sure?");
  EXPECT_TRUE(Shown("Recompute Vector Files failed: The text sets ")) << FShown[1] << FShown[2];
  EXPECT_TRUE(Shown("QCHOpenThenClose: done."));
  EXPECT_TRUE(menu.Item("Recompute Vector Files")->isEnabled());
  EXPECT_TRUE(menu.Item("QCHOpenThenClose")->isEnabled());
  EXPECT_TRUE(test::Eventually([&] { return fake->Count("close") >= 1; }, 10000))
      << fake->LogText();
  EXPECT_EQ(fake->Count("open"), 1) << fake->LogText();
}

}  // namespace
}  // namespace halvorn
