// The splash window and the closing window, offscreen: one at a time, the
// progress texts they show while they hold the main thread's callback, the
// growing dots, and "Close NOW".
#include "ui/app/splash_form.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "foundation/app/main_window_notifications.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "platform/main_thread.h"
#include "platform/qt_test_app.h"
#include "platform/window_messages.h"
#include "support/test_support.h"
#include "ui/app/closing_form.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

class SplashFormTest : public ::testing::Test {
 protected:
  SplashFormTest() {
    test::EnsureQtApplication();
    platform::MarkMainThread();
    ClearThreadCallbacks();
    SetClockForTests([this] { return FNow; });
  }
  ~SplashFormTest() override {
    CloseSplash();
    CloseClosingForm();
    TSplashForm::OnShown = nullptr;
    ClearThreadCallbacks();
    ResetClock();
  }
  void AdvanceMs(int ms) { FNow += ms / 86400000.0; }
  TDateTime FNow = EncodeDateTime(2026, 3, 2, 12);
};

TEST_F(SplashFormTest, OneSplashAtATimeAndClosingWithoutOneDoesNothing) {
  CloseSplash();
  EXPECT_EQ(SplashForm(), nullptr);
  ShowSplash();
  TSplashForm* first = SplashForm();
  ASSERT_NE(first, nullptr);
  ShowSplash();
  EXPECT_EQ(SplashForm(), first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->size(), QSize(412, 224));
  EXPECT_TRUE(first->windowFlags().testFlag(Qt::FramelessWindowHint));
  first->grab().save(QString::fromStdString(test::OutputFolder("tray-and-wizard") + "/splash.png"));
  test::ExpectTextsWhole(*first);
  // A click hides it; it stays the progress display until closed.
  first->FormClick();
  EXPECT_FALSE(first->isVisible());
  CloseSplash();
  EXPECT_EQ(SplashForm(), nullptr);
  // Its callback went with it.
  EXPECT_FALSE(Heartbeat("after", -1, -1));
}

TEST_F(SplashFormTest, TheStatusGrowsDotsAndShowsThePlainTextEveryTenthTick) {
  ShowSplash();
  TSplashForm& splash = *SplashForm();
  std::vector<std::string> shown;
  TSplashForm::OnShown = [&](const std::string& text) { shown.push_back(text); };

  // The heartbeat of a loading step reaches the splash.
  Heartbeat("Loading Settings", -1, -1);
  EXPECT_EQ(splash.ShownText(), "Loading Settings");
  // The same text again within 250 ms changes nothing on screen.
  AdvanceMs(100);
  splash.Status("Loading Settings", -1, -1);
  splash.Status("", -1, -1);
  EXPECT_EQ(shown.size(), 1u);

  // Each later tick: the first tick plain, nine with one more dot, plain.
  std::vector<std::string> expected;
  std::string grown = "Loading Settings";
  expected.push_back(grown);
  for (int tick = 1; tick <= 11; ++tick) {
    if (tick % 10 == 0) {
      grown = "Loading Settings";
    } else {
      grown = " " + grown + ".";
    }
    expected.push_back(grown);
  }
  shown.clear();
  for (int tick = 0; tick <= 11; ++tick) {
    AdvanceMs(300);
    splash.Status("", -1, -1);
  }
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(expected[3], "   Loading Settings...");

  // A new text starts again.
  shown.clear();
  splash.Status("Done", -1, -1);
  AdvanceMs(300);
  splash.Status("", -1, -1);
  AdvanceMs(300);
  splash.Status("", -1, -1);
  EXPECT_EQ(shown, (std::vector<std::string>{"Done", "Done", " Done."}));

  // The 500 ms timer keeps the dots moving while nothing is reported.
  shown.clear();
  EXPECT_TRUE(test::RunEventsUntil(
      [&] {
        AdvanceMs(50);
        return shown.size() >= 2;
      },
      10000));
}

TEST_F(SplashFormTest, TheClosingWindowShowsTheStopAndCloseNowCutsItShort) {
  ShowSplash();
  ShowClosingForm();
  TClosingForm* form = ClosingForm();
  ASSERT_NE(form, nullptr);
  ShowClosingForm();
  EXPECT_EQ(ClosingForm(), form);
  EXPECT_EQ(form->windowTitle().toStdString(), "Closing");
  EXPECT_TRUE(form->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(form->Label1->text().toStdString(), "Completing Unfinished Transactions...");

  // It took the main thread's progress slot from the splash.
  const std::string splashText = SplashForm()->ShownText();
  Heartbeat("Halting Downloads", -1, -1);
  EXPECT_EQ(form->Label1->text().toStdString(), "Halting Downloads");
  EXPECT_EQ(SplashForm()->ShownText(), splashText);
  EXPECT_EQ(form->ProgressBar1->value(), 2);  // set to 0, then one step
  form->Progress("", 30, 60);
  EXPECT_EQ(form->ProgressBar1->maximum(), 60);
  EXPECT_EQ(form->ProgressBar1->value(), 30);
  form->Progress("", -1, -1);
  EXPECT_EQ(form->ProgressBar1->value(), 32);
  // The timer keeps the bar moving.
  const int before = form->ProgressBar1->value();
  EXPECT_TRUE(test::RunEventsUntil([&] { return form->ProgressBar1->value() != before; }, 10000));

  // "Close NOW" asks the main window to stop now.
  std::vector<std::uint32_t> posted;
  const platform::WindowHandle window = platform::CreateMessageWindow(
      [&](std::uint32_t msg, platform::MessageParam, platform::MessageParam) {
        posted.push_back(msg);
      });
  SetMainWindowHandle(window);
  form->CloseNowButton->click();
  EXPECT_EQ(form->Label1->text().toStdString(), "Shutting Down...");
  EXPECT_FALSE(form->CloseNowButton->isEnabled());
  EXPECT_TRUE(test::RunEventsUntil([&] { return !posted.empty(); }, 10000));
  EXPECT_EQ(posted, (std::vector<std::uint32_t>{WM_STOP_AND_EXIT}));
  SetMainWindowHandle(0);
  platform::DestroyMessageWindow(window);

  CloseClosingForm();
  EXPECT_EQ(ClosingForm(), nullptr);
  CloseClosingForm();
}

}  // namespace
}  // namespace halvorn
