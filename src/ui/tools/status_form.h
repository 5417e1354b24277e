// TStatusFrm: the status window of long operations. It shows a list of
// status lines, an upper and a bold lower label, a progress bar and one
// button ("&Cancel" unless the caller renames it), and serves as the
// progress callback that Heartbeat calls on the thread that owns it:
//
//   TStatusFrm status;
//   status.show();
//   RegisterThreadCallback([&status](const std::string& text, int position, int maximum) {
//     return status.Progress(text, position, maximum);
//   });
//   ... long work calling Heartbeat(...), stopping when it answers true ...
//   UnregisterThreadCallback();
//
// The button (and Escape, even when the caller replaced the button's click)
// sets the cancelled flag and ends the window's own event loop with mrCancel.
// A window is used only by the thread that created it; on Linux that is the
// main thread, since Qt widgets live there.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

#include "foundation/time/date_time.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;

namespace halvorn {

inline constexpr const char* kStatusFrmCaption = "Status";
inline constexpr const char* kStatusFrmStarting = "Starting...";
inline constexpr const char* kStatusFrmCanceling = "Canceling";

class TStatusFrm : public QDialog {
 public:
  explicit TStatusFrm(QWidget* parent = nullptr);
  TStatusFrm(const TStatusFrm&) = delete;
  TStatusFrm& operator=(const TStatusFrm&) = delete;

  // The progress callback. A text that begins with "|" only changes the
  // caption to the caption base + " - " + the rest, at most every 500 ms of
  // the program clock. Any other text becomes a status line (AppendLines) or
  // the lower label; position and maximum, both 0 or more, move the bar;
  // pending events are handled on the main thread. Answers the cancelled
  // flag.
  bool Progress(const std::string& text, int position, int maximum);
  // A text that differs from the lower label (exactly) is added to the list
  // of lines and shown in the lower label; the bar goes back to 0. The same
  // text again changes nothing.
  void AddStatusLine(const std::string& text);
  // Shows the text in the lower label when it differs, at once.
  void SetStatusText(const std::string& text);
  void StartBusyBar();
  void StopBusyBar();
  // Empties the lower label and the list of lines.
  void Clear();
  // The button's own click: "Canceling" as caption and status line, the
  // cancelled flag, and the modal result mrCancel.
  void Button1Click();
  // Every 100 ms while busy: the bar advances by its step and wraps.
  void Timer1Timer();

  bool Cancelled() const { return FCancelled; }
  bool Busy() const { return FBusy; }
  // Every status text of Progress also goes to the list of lines.
  bool AppendLines = false;
  // The caption's first part, shown alone when the window is activated.
  std::string CaptionBase = kStatusFrmCaption;
  // Replaces what a click of the button does (Escape still acts as
  // Button1Click). Empty: Button1Click.
  std::function<void()> OnButtonClick;
  // Called at the end of Button1Click (so also at Escape): the owner learns
  // of the cancel on the window's own thread.
  std::function<void()> OnCancel;

  QListWidget* StatusListBox = nullptr;
  QLabel* Label1 = nullptr;  // the upper label
  QLabel* Label2 = nullptr;  // the lower label, in bold
  QProgressBar* ProgressBar1 = nullptr;
  QPushButton* Button1 = nullptr;
  QTimer* Timer1 = nullptr;

  // The window's own event loop ends with mrCancel; the window stays.
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void ResetBar();

  bool FBusy = true;
  bool FCancelled = false;
  TDateTime FLastCaptionTime = 0;
};

}  // namespace halvorn
