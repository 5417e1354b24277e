/*
 * Drives TStatusFrm with fixed texts, positions and clock times and reads the result back from its
 * public widgets. A text takes one of two paths: with a leading bar character it goes to the
 * window caption; without it, it goes to the label, and also to the list of lines when AppendLines
 * is set. Cancelling is followed from the button and Escape to the modal result, and through a
 * registered callback to what Heartbeat returns. EnsureQtApplication comes first in each test,
 * since Qt widgets need an application object.
 */
#include "ui/tools/status_form.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <string>
#include <vector>

#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "platform/qt_text.h"
#include "support/test_support.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

// Rows of StatusListBox from top to bottom, converted to code page 1252 bytes so that they compare
// with plain string literals.
std::vector<std::string> StatusFrmLines(const TStatusFrm& form) {
  std::vector<std::string> lines;
  for (int i = 0; i < form.StatusListBox->count(); ++i)
    lines.push_back(platform::ToCodePage1252(form.StatusListBox->item(i)->text()));
  return lines;
}

std::string StatusFrmLower(const TStatusFrm& form) {
  return platform::ToCodePage1252(form.Label2->text());
}

TEST(StatusFrmTest, StartsAsTheStatusWindowAndLooksRight) {
  test::EnsureQtApplication();
  TStatusFrm form;
  EXPECT_EQ(form.windowTitle().toStdString(), "Status");
  EXPECT_EQ(form.size(), QSize(483, 199));
  EXPECT_EQ(StatusFrmLines(form), std::vector<std::string>{"Starting..."});
  EXPECT_EQ(form.Label1->text().toStdString(), "");
  EXPECT_EQ(StatusFrmLower(form), "Starting...");
  EXPECT_TRUE(form.Label2->font().bold());
  EXPECT_EQ(form.Button1->text().toStdString(), "&Cancel");
  EXPECT_TRUE(form.Busy());
  EXPECT_FALSE(form.Cancelled());
  form.AddStatusLine("Halting Processing To Change Mode");
  test::ShowActive(&form);
  EXPECT_TRUE(form.grab().save(
      QString::fromStdString(test::OutputFolder("status_form") + "/status-window.png")));
  test::ExpectControlsInsideAndApart(form);
}

TEST(StatusFrmTest, StatusTextsGoToTheLabelOrTheLinesAndMoveTheBar) {
  test::EnsureQtApplication();
  TStatusFrm form;
  form.StopBusyBar();
  EXPECT_FALSE(form.Progress("Reading", 3, 10));
  EXPECT_EQ(StatusFrmLower(form), "Reading");
  // AppendLines is still off here, so the text went to the label but not into the list.
  EXPECT_EQ(StatusFrmLines(form), std::vector<std::string>{"Starting..."});
  EXPECT_EQ(form.ProgressBar1->maximum(), 10);
  EXPECT_EQ(form.ProgressBar1->value(), 3);
  // No position: the bar stays.
  form.Progress("Still reading", -1, -1);
  EXPECT_EQ(form.ProgressBar1->value(), 3);

  form.AppendLines = true;
  form.Progress("Found one", 7, 10);
  EXPECT_EQ(StatusFrmLines(form), (std::vector<std::string>{"Starting...", "Found one"}));
  EXPECT_EQ(form.ProgressBar1->value(), 7);
  // The same text again adds no line and leaves the bar alone.
  form.ProgressBar1->setValue(5);
  form.AddStatusLine("Found one");
  EXPECT_EQ(StatusFrmLines(form).size(), 2u);
  EXPECT_EQ(form.ProgressBar1->value(), 5);
  // A new line starts the bar again.
  form.AddStatusLine("Found two");
  EXPECT_EQ(form.ProgressBar1->value(), 0);
  EXPECT_EQ(StatusFrmLower(form), "Found two");

  form.Clear();
  EXPECT_EQ(StatusFrmLower(form), "");
  EXPECT_TRUE(StatusFrmLines(form).empty());
}

TEST(StatusFrmTest, CaptionTextsChangeTheCaptionAtMostTwiceASecond) {
  test::EnsureQtApplication();
  TStatusFrm form;
  form.CaptionBase = "Scanning Address Stores";
  TDateTime now = EncodeDateTime(2026, 3, 1, 10, 0, 0, 0);
  ScopedClockForTests clock(now);
  // AtMs counts from the fixed start time, not from the row before. Caption is what the window
  // shows after the call, whether or not this row's text was let through.
  struct Row {
    double AtMs;
    const char* Text;
    const char* Caption;
  };
  // The half second runs from the last caption shown, not from the last text offered: 900 is 399
  // ms after 501 and is dropped, while 1100 is 599 ms after 501 and passes, though it follows 900
  // by only 200. A dropped text is not kept for later: at 501 the caption takes d, not c.
  const Row rows[] = {
      {0, "|Found Address: a@x.example", "Scanning Address Stores - Found Address: a@x.example"},
      {200, "|Found Address: b@x.example", "Scanning Address Stores - Found Address: a@x.example"},
      {499, "|Found Address: c@x.example", "Scanning Address Stores - Found Address: a@x.example"},
      {501, "|Found Address: d@x.example", "Scanning Address Stores - Found Address: d@x.example"},
      {900, "|Found Address: e@x.example", "Scanning Address Stores - Found Address: d@x.example"},
      {1100, "|Found Address: f@x.example", "Scanning Address Stores - Found Address: f@x.example"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Text);
    SetClockForTests(now + MsToDateTime(row.AtMs));
    EXPECT_FALSE(form.Progress(row.Text, 5, 10));
    EXPECT_EQ(form.windowTitle().toStdString(), row.Caption);
    // A caption text is no status: no line, no label, no bar.
    EXPECT_EQ(StatusFrmLower(form), "Starting...");
    EXPECT_EQ(form.ProgressBar1->value(), 0);
  }
}

TEST(StatusFrmTest, CancelAndEscapeEndTheModalRunAsCancelled) {
  test::EnsureQtApplication();
  {
    TStatusFrm form;
    const int result = test::RunModal(form, [&] { test::ClickOn(form.Button1); });
    EXPECT_EQ(result, platform::mrCancel);
    EXPECT_TRUE(form.Cancelled());
    EXPECT_EQ(form.Button1->text().toStdString(), "Canceling");
    // The line is added although AppendLines was never set.
    EXPECT_EQ(StatusFrmLines(form).back(), "Canceling");
    EXPECT_EQ(StatusFrmLower(form), "Canceling");
  }
  {
    // A caller's own click handler replaces the button's, not Escape's.
    TStatusFrm form;
    int ownClicks = 0;
    form.OnButtonClick = [&] { ++ownClicks; };
    const int result = test::RunModal(form, [&] {
      test::ClickOn(form.Button1);
      EXPECT_FALSE(form.Cancelled());
      test::SendKey(&form, Qt::Key_Escape);
    });
    // One click only: Escape cancelled without passing through OnButtonClick.
    EXPECT_EQ(ownClicks, 1);
    EXPECT_EQ(result, platform::mrCancel);
    EXPECT_TRUE(form.Cancelled());
  }
}

TEST(StatusFrmTest, AsTheHeartbeatsCallbackItAnswersTheCancel) {
  test::EnsureQtApplication();
  // Callbacks registered earlier are removed, so that only this form decides what Heartbeat
  // returns.
  ClearThreadCallbacks();
  TStatusFrm form;
  // The callback holds the form by reference, so it has to be unregistered before the form is
  // destroyed at the end of the test.
  RegisterThreadCallback([&form](const std::string& text, int position, int maximum) {
    return form.Progress(text, position, maximum);
  });
  EXPECT_FALSE(Heartbeat("Scanning", 1, 4));
  EXPECT_EQ(StatusFrmLower(form), "Scanning");
  form.Button1Click();
  EXPECT_TRUE(Heartbeat("Scanning more", 2, 4));
  UnregisterThreadCallback();
}

TEST(StatusFrmTest, TheBusyBarAdvancesByTwoAndWraps) {
  test::EnsureQtApplication();
  TStatusFrm form;
  // With the timer stopped, only the direct calls of Timer1Timer move the bar.
  form.Timer1->stop();
  form.ProgressBar1->setRange(0, 5);  // too narrow to show movement
  form.Timer1Timer();
  EXPECT_EQ(form.ProgressBar1->minimum(), 1);
  EXPECT_EQ(form.ProgressBar1->maximum(), 100);
  const int first = form.ProgressBar1->value();
  form.Timer1Timer();
  EXPECT_EQ(form.ProgressBar1->value(), first + 2);
  // 99 + 2 would be 101, past the maximum of 100, so the next tick takes the bar back to its
  // minimum of 1.
  form.ProgressBar1->setValue(99);
  form.Timer1Timer();
  EXPECT_EQ(form.ProgressBar1->value(), 1);
  form.StopBusyBar();
  // A tick after StopBusyBar has no effect; if it still counted, the bar would stand at 3.
  form.Timer1Timer();
  EXPECT_EQ(form.ProgressBar1->value(), 1);  // the start of its range
}

}  // namespace
}  // namespace halvorn
