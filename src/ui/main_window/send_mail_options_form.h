// TSendMailOptionsForm: the options of the outgoing mail that still waits
// in a user's unprocessed-outgoing queue ("Send Mail Options"), one tab per
// message: when it may be sent, whether the program's information block is
// removed and whether it goes anonymously; "&Don't Send Message" cancels
// it.
//
//   TSendMailOptionsForm form;
//   form.LoadUserQueue(userId);
//   form.exec();   // mrCancel at once when the queue holds nothing
//
// Every change reaches the message at once, through its own property verbs
// and its file; a cancelled message leaves the queue through the store's
// CancelSend, committed before the tabs are made again. The opener keeps
// the outgoing processing from starting while the window is open, so no
// worker takes a message under the user's hands. Showing a message changes
// nothing it means: the boxes are only written by the user's clicks.
// Main thread.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

#include "foundation/time/date_time.h"
#include "message/email_msg_links.h"

class QCheckBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QPushButton;
class QTabBar;
class QTimeEdit;

namespace halvorn {

class TEmailMsgList;

inline constexpr const char* kSendMailOptionsCaption = "Send Mail Options";
inline constexpr const char* kNoSubjectTab = "No Subject";
inline constexpr const char* kCancelMessageQuestion =
    "Are you sure you want to cancel this message?\n(It will still be in your sent items folder)";

class TSendMailOptionsForm : public QDialog {
 public:
  explicit TSendMailOptionsForm(QWidget* parent = nullptr);

  // Makes one tab per message of the user's unprocessed-outgoing queue, in
  // queue order, and shows the first. With none the window closes with
  // mrCancel (at once when it is open).
  void LoadUserQueue(const std::string& userId);
  // The message shown; null when none.
  TEmailMsgRef CurrentMessage() const { return FCurrent; }
  // The messages of the tabs, in tab order.
  const std::vector<TEmailMsgRef>& Messages() const { return FMessages; }

  // Shows nothing and answers mrCancel when there is no message.
  int exec() override;

  // ---- Controls.
  QTabBar* TabControl1 = nullptr;
  QCheckBox* RemoveQuorInfoCheckBox = nullptr;
  QCheckBox* AnonCheckBox = nullptr;
  QCheckBox* ScheduleMessageCheckBox = nullptr;
  QGroupBox* ScheduleGroupBox = nullptr;
  QDateEdit* DateDateTimePicker = nullptr;
  QLabel* AtLabel = nullptr;
  QTimeEdit* TimeDateTimePicker = nullptr;
  QPushButton* NowButton = nullptr;
  QPushButton* DeleteBitBtn = nullptr;
  QPushButton* CloseBitBtn = nullptr;

  // ---- Event handlers (public for tests; each acts as the user's action).
  void TabControl1Change();
  void ScheduleMessageCheckBoxClick();
  void NowButtonClick();
  void DateDateTimePickerExit();
  void RemoveQuorInfoCheckBoxClick();
  void AnonCheckBoxClick();
  void DeleteBitBtnClick();

  // Escape and the close button close the window as "&Close" does.
  void reject() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  // The pickers show the time.
  void ShowTime(TDateTime time);

  std::string FUserId;
  TEmailMsgList* FQueue = nullptr;
  std::vector<TEmailMsgRef> FMessages;
  TEmailMsgRef FCurrent;
  bool FShowing = false;
};

}  // namespace halvorn
