// TSplashForm: the borderless start-up window with the program's picture and
// a status line. While it exists it is the main thread's progress callback
// (heartbeat.h), so the texts of the loading steps appear in it, with dots
// that grow while a step takes its time. Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <string>

#include "foundation/time/date_time.h"

class QLabel;
class QTimer;

namespace halvorn {

class TSplashForm : public QWidget {
 public:
  // 412 x 224 pixels, centred, without a border, shown at once; registers
  // the status procedure as the main thread's progress callback (taking the
  // slot of whatever held it) and releases the slot when destroyed.
  TSplashForm();
  ~TSplashForm() override;
  TSplashForm(const TSplashForm&) = delete;
  TSplashForm& operator=(const TSplashForm&) = delete;

  // The status procedure: a new text shows at once; otherwise, more than
  // 250 ms (program clock) after the last update, the shown text grows a
  // dot (a blank before it keeps it centred), and every tenth time the plain
  // text comes back. Repaints at once. Answers false.
  bool Status(const std::string& text, int position, int maximum);
  // Every 500 ms: an empty heartbeat, so the dots move while a step works.
  void Timer1Timer();
  // A click hides the window.
  void FormClick();

  std::string StatusText() const { return FStatus; }
  // What the status line shows now.
  std::string ShownText() const;

  QLabel* Image1 = nullptr;
  QLabel* StatusPanel = nullptr;
  QTimer* Timer1 = nullptr;

  // Called with each text the status line shows (tests record them).
  static std::function<void(const std::string&)> OnShown;

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void Show(const QString& text);

  std::string FStatus;
  TDateTime FLastUpdate = 0;
  int FTicks = 0;
};

// Creates the splash window when none exists.
void ShowSplash();
// Forgets, hides and frees the splash window; nothing without one.
void CloseSplash();
// The splash window, or null.
TSplashForm* SplashForm();

}  // namespace halvorn
