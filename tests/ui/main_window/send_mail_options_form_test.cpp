#include "ui/main_window/send_mail_options_form.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QPushButton>
#include <QTabBar>
#include <QTimeEdit>

#include <map>
#include <string>
#include <vector>

#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "lists/phrases_list_form_driver.h"
#include "message/email_msg.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "message/store/repository_test_support.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "support/test_support.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

const TDateTime kSendOptionsNow = EncodeDateTime(2024, 3, 15, 10, 0, 0);

// Reads each message file named on its own input line with Python's email
// package and answers, per file: the decoded subject (empty when none) and
// the properties of its property line, SendTime as the date and time its
// DOS form packs.
constexpr const char* kReadSendOptions = R"PY(
import csv, email, email.policy, sys
for path in sys.stdin.read().split("\n"):
    if not path:
        continue
    data = open(path, "rb").read()
    first, _, rest = data.partition(b"\r\n")
    assert first.startswith(b"X-SMTP: "), first
    fields = {}
    for item in next(csv.reader([first[8:].decode("latin-1")])):
        name, _, value = item.partition("=")
        fields[name] = value
    message = email.message_from_bytes(rest, policy=email.policy.default)
    out = ["subject=" + str(message["Subject"] or "")]
    for name in ("SendTime", "SendAnon", "RemoveQuorInfoOnSend"):
        if name not in fields:
            out.append(name + " absent")
            continue
        value = fields[name]
        if name == "SendTime":
            packed = int(value) & 0xFFFFFFFF
            day, time = packed >> 16, packed & 0xFFFF
            value = "%04d-%02d-%02d %02d:%02d:%02d" % (
                1980 + (day >> 9), (day >> 5) & 15, day & 31,
                time >> 11, (time >> 5) & 63, (time & 31) * 2)
        out.append(name + "=" + value)
    print("|".join(out))
)PY";

std::vector<std::string> ReadWithPython(const std::vector<TEmailMsgRef>& messages) {
  std::string input;
  for (const TEmailMsgRef& msg : messages) input += msg->GetFileName() + "\n";
  const test::CommandResult result = test::RunPython(kReadSendOptions, input);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  return test::OutputLines(result.Output);
}

class SendMailOptionsFormTest : public test::RepositoryTest {
 protected:
  SendMailOptionsFormTest() : FClock(kSendOptionsNow) { test::EnsureQtApplication(); }

  // A message waiting in unprocessed-outgoing with the send time, saved.
  TEmailMsgRef Waiting(const std::string& subject, TDateTime sendTime) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnprocessedOutGoing());
    msg->SetText(test::MailText(subject, "m" + std::to_string(++FMade) + "@example.com"));
    msg->FSetSendTime(sendTime);
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }

  static void ClickTab(QTabBar* tabs, int index) {
    const QPoint at = tabs->tabRect(index).center();
    test::Click(tabs, QEvent::MouseButtonPress, at);
    test::Click(tabs, QEvent::MouseButtonRelease, at);
  }

  // A click on the box's square (its centre may lie beyond its text).
  static void ClickBox(QCheckBox* box) {
    const QPoint at(8, box->height() / 2);
    test::Click(box, QEvent::MouseButtonPress, at);
    test::Click(box, QEvent::MouseButtonRelease, at);
  }

  static std::vector<std::string> TabCaptions(const TSendMailOptionsForm& form) {
    std::vector<std::string> captions;
    for (int i = 0; i < form.TabControl1->count(); ++i)
      captions.push_back(form.TabControl1->tabText(i).toStdString());
    return captions;
  }

  ScopedClockForTests FClock;
  test::TDesktopStandIns FDesktop;
  int FMade = 0;
};

TEST_F(SendMailOptionsFormTest, ChangesReachTheFilesAndShowingChangesNothingItMeans) {
  // The user's option says the information stays: a message without its
  // own choice shows the box unchecked.
  SetOptions([](TProcessingOptions& o) { o.DelInfoOnSend = false; });
  const double minute = 1.0 / (24 * 60);
  const TEmailMsgRef due = Waiting("Due report", kSendOptionsNow - 5 * minute);
  const TEmailMsgRef scheduled =
      Waiting("=?ISO-8859-1?Q?Gr=FC=DFe_&_more?=", EncodeDateTime(2024, 3, 17, 9, 15, 0));
  const TEmailMsgRef soon = Waiting("", kSendOptionsNow + 0.5 * minute);
  const std::string output = test::OutputFolder("small_dialogs");

  TSendMailOptionsForm form;
  form.LoadUserQueue(kSingleUserName);
  EXPECT_EQ(form.windowTitle().toStdString(), kSendMailOptionsCaption);
  // The subjects as Python decodes them; "&" doubled so it shows.
  const std::vector<std::string> read = ReadWithPython({due, scheduled, soon});
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1].substr(0, read[1].find('|')), "subject=Grüße & more");
  EXPECT_EQ(TabCaptions(form),
            (std::vector<std::string>{"Due report", "Grüße && more", "No Subject"}));

  test::RunModal(form, [&] {
    // The due message: not scheduled, so it goes now.
    EXPECT_EQ(form.TabControl1->currentIndex(), 0);
    EXPECT_FALSE(form.ScheduleMessageCheckBox->isChecked());
    EXPECT_FALSE(form.ScheduleGroupBox->isVisible());
    EXPECT_FALSE(form.RemoveQuorInfoCheckBox->isChecked());
    EXPECT_FALSE(form.AnonCheckBox->isChecked());
    EXPECT_NEAR(due->GetSendTime(), kSendOptionsNow, 1e-6);
    ClickBox(form.AnonCheckBox);
    EXPECT_TRUE(form.grab().save(QString::fromStdString(output + "/send-options-due.png")));
    test::ExpectControlsInsideAndApart(form);

    // The scheduled one shows its time; a new time reaches it when the
    // picker is left.
    ClickTab(form.TabControl1, 1);
    EXPECT_EQ(form.CurrentMessage(), scheduled);
    EXPECT_TRUE(form.ScheduleMessageCheckBox->isChecked());
    EXPECT_TRUE(form.ScheduleGroupBox->isVisible());
    EXPECT_EQ(form.DateDateTimePicker->date(), QDate(2024, 3, 17));
    EXPECT_EQ(form.TimeDateTimePicker->time(), QTime(9, 15, 0));
    EXPECT_FALSE(form.AnonCheckBox->isChecked());
    EXPECT_TRUE(
        form.grab().save(QString::fromStdString(output + "/send-options-scheduled.png")));
    test::ExpectControlsInsideAndApart(form);
    test::Focus(form.TimeDateTimePicker);
    form.TimeDateTimePicker->setTime(QTime(18, 30, 0));
    // Tab steps through the picker's fields: the user leaves it for
    // another control.
    test::Focus(form.AnonCheckBox);
    ClickBox(form.RemoveQuorInfoCheckBox);
    EXPECT_TRUE(form.RemoveQuorInfoCheckBox->isChecked());

    // Due within the minute: not scheduled, sent now; scheduling it shows
    // the pickers, and the date picked is its day.
    ClickTab(form.TabControl1, 2);
    EXPECT_FALSE(form.ScheduleMessageCheckBox->isChecked());
    EXPECT_NEAR(soon->GetSendTime(), kSendOptionsNow, 1e-6);
    ClickBox(form.ScheduleMessageCheckBox);
    EXPECT_TRUE(form.ScheduleGroupBox->isVisible());
    test::Focus(form.DateDateTimePicker);
    form.DateDateTimePicker->setDate(QDate(2024, 4, 1));
    test::Focus(form.AnonCheckBox);

    // Back on the first tab its own choices show again.
    ClickTab(form.TabControl1, 0);
    EXPECT_TRUE(form.AnonCheckBox->isChecked());
    EXPECT_FALSE(form.RemoveQuorInfoCheckBox->isChecked());
    test::ClickOn(form.CloseBitBtn);
  });

  EXPECT_EQ(ReadWithPython({due, scheduled, soon}),
            (std::vector<std::string>{
                "subject=Due report|SendTime=2024-03-15 10:00:00|SendAnon=Yes|"
                "RemoveQuorInfoOnSend absent",
                "subject=Grüße & more|SendTime=2024-03-17 18:30:00|SendAnon absent|"
                "RemoveQuorInfoOnSend=Yes",
                "subject=|SendTime=2024-04-01 10:00:00|SendAnon absent|"
                "RemoveQuorInfoOnSend absent"}));
}

TEST_F(SendMailOptionsFormTest, DontSendAsksCancelsThroughTheStoreAndTheLastClosesTheWindow) {
  {
    // Nothing waits: the window answers Cancel without showing.
    TSendMailOptionsForm empty;
    empty.LoadUserQueue(kSingleUserName);
    EXPECT_EQ(empty.exec(), platform::mrCancel);
  }
  const TEmailMsgRef first = Waiting("First", kSendOptionsNow + 1);
  const TEmailMsgRef second = Waiting("Second", kSendOptionsNow + 2);
  const std::string firstFile = first->GetFileName();
  TSendMailOptionsForm form;
  form.LoadUserQueue(kSingleUserName);
  const int result = test::RunModal(form, [&] {
    std::string question;
    test::AnswerQuestion("&No", &question);
    test::ClickOn(form.DeleteBitBtn);
    EXPECT_EQ(question, kCancelMessageQuestion);
    EXPECT_EQ(form.TabControl1->count(), 2);
    test::AnswerQuestion("&Yes");
    test::ClickOn(form.DeleteBitBtn);
    EXPECT_EQ(TabCaptions(form), std::vector<std::string>{"Second"});
    EXPECT_EQ(Repository().UnprocessedOutGoing()->IndexOf(first), -1);
    EXPECT_FALSE(std::filesystem::exists(firstFile));
    EXPECT_EQ(form.CurrentMessage(), second);
    test::AnswerQuestion("&Yes");
    test::ClickOn(form.DeleteBitBtn);
  });
  EXPECT_EQ(result, platform::mrCancel);
  EXPECT_EQ(Repository().UnprocessedOutGoing()->Count(), 0);
}

}  // namespace
}  // namespace halvorn
