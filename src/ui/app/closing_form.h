// TClosingForm: the small window that shows what the program waits for
// while it stops ("Halting Downloads", ...), with a bar that keeps moving
// and the button "Close NOW" that cuts the waits short.
//
// One at a time, kept in a global. While it exists it is the main thread's
// progress callback (heartbeat.h), so the heartbeat texts of the stop reach
// its label; it takes that slot from the splash window. Main thread only.
#pragma once

#include <QWidget>

#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace halvorn {

class TClosingForm : public QWidget {
 public:
  // Frameless, on top, centred on the screen, captioned "Closing", with the
  // label "Completing Unfinished Transactions...". Registers itself as the
  // main thread's progress callback; its destructor releases the slot.
  TClosingForm();
  ~TClosingForm() override;
  TClosingForm(const TClosingForm&) = delete;
  TClosingForm& operator=(const TClosingForm&) = delete;

  // The progress callback: a new text goes into the label and the bar to 0;
  // a position or maximum of -1 steps the bar, else sets it; the window is
  // shown and repainted. Answers false (never asks to stop).
  bool Progress(const std::string& text, int position, int maximum);
  // Every 100 ms: the bar keeps moving. Never raises.
  void Timer1Timer();
  // "Close NOW": posts WM_STOP_AND_EXIT to the main window, shows
  // "Shutting Down..." and disables the button.
  void CloseNowButtonClick();

  QLabel* Label1 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QPushButton* CloseNowButton = nullptr;
  QTimer* Timer1 = nullptr;
};

// Creates, shows and repaints the closing window when none exists.
void ShowClosingForm();
// Forgets, hides and frees the closing window when one exists, then handles
// pending events. Nothing without one.
void CloseClosingForm();
// The closing window, or null.
TClosingForm* ClosingForm();

}  // namespace halvorn
