// The Status tab's "Send Options" button and the send options it opens.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <string>

#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "lists/phrases_list_form_driver.h"
#include "message/store/repository_test_support.h"
#include "ui/main_form_test_support.h"
#include "ui/main_window/send_mail_options_form.h"

namespace halvorn {
namespace {

using SendOptionsButtonTest = test::MainFormTest;

TEST_F(SendOptionsButtonTest, OpensOnlyForWaitingMailAndALocalAccountAndHoldsTheOutgoingBack) {
  const TDateTime now = EncodeDateTime(2024, 3, 15, 10, 0, 0);
  ScopedClockForTests clock(now);
  TMainQuorForm& form = Form();
  const TEmailMsgRef later = AddMessage(*Repository().UnprocessedOutGoing(), "later");
  later->FSetSendTime(now + 1);
  ASSERT_TRUE(later->SaveToFile());
  const TEmailMsgRef due = AddMessage(*Repository().UnprocessedOutGoing(), "due");
  due->FSetSendTime(now - 1.0 / 24);
  ASSERT_TRUE(due->SaveToFile());

  // No local account: nothing opens.
  ASSERT_EQ(GlobalLocalAccounts().Count(), 0);
  bool opened = false;
  // A window that opens anyway is closed again: the test fails, not hangs.
  QTimer::singleShot(0, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      opened = true;
      modal->close();
    }
  });
  form.SendMailOptionsButtonClick();
  QApplication::processEvents();
  EXPECT_FALSE(opened);

  MakeLocalAccount("someone", "pw");
  std::vector<std::string> tabs;
  test::WhenOpen<TSendMailOptionsForm>([&](TSendMailOptionsForm* options) {
    for (int i = 0; i < options->TabControl1->count(); ++i)
      tabs.push_back(options->TabControl1->tabText(i).toStdString());
    // While it is open the outgoing processing does not start.
    form.StartProcessOutgoingThread();
    EXPECT_EQ(Outgoing->Created.load(), 0);
    test::ClickOn(options->CloseBitBtn);
  });
  form.SendMailOptionsButtonClick();
  EXPECT_EQ(tabs, (std::vector<std::string>{"later", "due"}));
  form.StartProcessOutgoingThread();
  EXPECT_EQ(Outgoing->Created.load(), 1);
  EXPECT_TRUE(form.Supervisor().Handle(TMailWorker::Outgoing) &&
              ThreadHandleAlive(form.Supervisor().Handle(TMailWorker::Outgoing)));
}

}  // namespace
}  // namespace halvorn
