// The held-mail viewer follows the Pendhold at the main window's queue
// notices: a message that leaves it another way (a link's release) drops
// out of the list and one the incoming thread holds joins it at its sorted
// place, as soon as the posted notices are handled, not at the next
// refresh. A notice that comes while a command asks the user waits for the
// command's end, so the command never works on an item freed under it.
#include <QCoreApplication>
#include <QTimer>

#include <string>
#include <thread>
#include <vector>

#include "foundation/app/main_window_notifications.h"
#include "lists/phrases_list_form_driver.h"
#include "message/msg_category.h"
#include "message/store/mail_store.h"
#include "platform/qt_test_app.h"
#include "platform/qt_text.h"
#include "platform/window_messages.h"
#include "ui/held_list_support.h"
#include "ui/held_mail/view_pendhold_form.h"
#include "ui/main_form_test_support.h"

namespace halvorn::test {
namespace {

class PendholdNoticeTest : public MainFormTest {
 protected:
  // The window, with its handle stored so that the queues' notices reach it.
  void PostingForm() {
    Form();
    SetMainWindowHandle(platform::FindWindowByClass(kMainFormClassName));
  }
  ~PendholdNoticeTest() override { SetMainWindowHandle(0); }

  // A message held as processing holds one.
  static TEmailMsgRef Hold(const std::string& subject) {
    TEmailMsgRef msg = AddMessage(*Repository().ProcessedIncoming(), subject);
    EXPECT_TRUE(msg->SendToPendhold("Held by the test"));
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }

  // The link server's release: the store's verb in a batch of its own.
  static void ReleaseAsALinkDoes(const TEmailMsgRef& msg) {
    TMailStore::TBatch batch(GetMailStore());
    ASSERT_TRUE(GetMailStore().Release(batch, msg));
    ASSERT_EQ(batch.Commit(), "");
  }

  // Hands the posted notices to the window, then the one update of the
  // list they queued; timers do not run, the viewer's refresh neither.
  static void HandleNotices() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
  }

  static std::vector<std::string> Subjects(const TViewPendholdForm& viewer) {
    std::vector<std::string> subjects;
    for (int i = 0; i < test::HeldRowCount(viewer); ++i)
      subjects.push_back(test::HeldCell(viewer, i, 5));
    return subjects;
  }

  static QPersistentModelIndex ItemOf(const TViewPendholdForm& viewer, const std::string& subject) {
    for (int i = 0; i < test::HeldRowCount(viewer); ++i)
      if (test::HeldCell(viewer, i, 5) == subject) return test::HeldRowAt(viewer, i);
    return {};
  }
};

TEST_F(PendholdNoticeTest, TheListFollowsThePendholdAtTheNotice) {
  PostingForm();
  Hold("Alpha offer");
  const TEmailMsgRef bravo = Hold("Bravo offer");
  Hold("Charlie offer");
  HandleNotices();
  TViewPendholdForm viewer;
  viewer.ColumnClick(6);  // by Subject
  test::ClickHeldRow(viewer, ItemOf(viewer, "Bravo offer"));
  viewer.RefreshDisplay();
  ASSERT_EQ(Subjects(viewer),
            (std::vector<std::string>{"Alpha offer", "Bravo offer", "Charlie offer"}));

  // The incoming thread holds a new message; a link releases the focused one.
  std::thread incoming([] { Hold("Baker offer"); });
  incoming.join();
  ReleaseAsALinkDoes(bravo);
  EXPECT_EQ(Subjects(viewer),
            (std::vector<std::string>{"Alpha offer", "Bravo offer", "Charlie offer"}));
  HandleNotices();
  EXPECT_EQ(Subjects(viewer),
            (std::vector<std::string>{"Alpha offer", "Baker offer", "Charlie offer"}));
  // The joined message can be acted on like the others.
  ASSERT_TRUE(ItemOf(viewer, "Baker offer").isValid());
  viewer.ListView1->clearSelection();
  test::SetHeldRowSelected(viewer, ItemOf(viewer, "Baker offer"), true);
  viewer.DeleteSelected();
  EXPECT_EQ(viewer.DeletedCount(), 1);
  EXPECT_EQ(Subjects(viewer), (std::vector<std::string>{"Alpha offer", "Charlie offer"}));
  EXPECT_EQ(Repository().Pendhold()->Count(), 2);
}

TEST_F(PendholdNoticeTest, ANoticeDuringAQuestionWaitsForTheCommandsEnd) {
  PostingForm();
  Hold("Alpha offer");
  const TEmailMsgRef bravo = Hold("Bravo offer");
  Hold("Charlie offer");
  Hold("Delta offer");
  HandleNotices();
  TViewPendholdForm viewer;
  viewer.ColumnClick(6);
  viewer.show();
  // Alpha and Bravo personal: deleting them asks first.
  viewer.ListView1->clearSelection();
  test::SetHeldRowSelected(viewer, ItemOf(viewer, "Alpha offer"), true);
  test::SetHeldRowSelected(viewer, ItemOf(viewer, "Bravo offer"), true);
  viewer.CategorizeSelected(Mc_Personal);
  test::SetHeldRowSelected(viewer, ItemOf(viewer, "Charlie offer"), true);

  bool bravoListedDuringTheQuestion = false;
  WhenOpen<platform::TQuorMsgDlg>([&](platform::TQuorMsgDlg* dialog) {
    // While the user reads the question a link releases Bravo, and the
    // notices are handled by the question's own event loop.
    ReleaseAsALinkDoes(bravo);
    HandleNotices();
    bravoListedDuringTheQuestion = ItemOf(viewer, "Bravo offer").isValid();
    dialog->Button("N&o to All")->click();
  });
  viewer.DeleteSelected();
  EXPECT_TRUE(bravoListedDuringTheQuestion);
  // Alpha and Charlie are deleted; Bravo, released meanwhile, is not, and
  // its item is gone once the command has ended.
  EXPECT_EQ(viewer.DeletedCount(), 2);
  EXPECT_EQ(Subjects(viewer), std::vector<std::string>{"Delta offer"});
  EXPECT_EQ(Repository().Pendhold()->Count(), 1);
  EXPECT_GE(Repository().ProcessedIncoming()->IndexOf(bravo), 0);
}

}  // namespace
}  // namespace halvorn::test
