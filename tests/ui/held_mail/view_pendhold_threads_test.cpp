// The held-mail viewer on the main thread beside the threads that touch
// held mail meanwhile (run under ThreadSanitizer too):
//   - the categorisation worker tells the central service's fake and
//     trains on the records of the very messages the viewer deletes;
//   - the incoming processing thread holds new mail while the viewer is
//     open and the user releases, deletes and categorises.
// Nothing is lost or doubled, and the list never shows a message that is
// no longer held.
#include "ui/held_mail/view_pendhold_form.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lists/qch/qch_messages.h"
#include "lists/qch/qch_service.h"
#include "message/email_info.h"
#include "message/msg_category.h"
#include "message/store/mail_store.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "processing/categorisation_worker.h"
#include "processing/processing_test_support.h"
#include "support/qch_fake_in_use.h"
#include "support/qch_fake_service.h"
#include "ui/held_list_support.h"

namespace halvorn {
namespace {

class ViewPendholdThreads : public test::ProcessingTest {
 protected:
  ViewPendholdThreads() {
    test::EnsureQtApplication();
    TLocalAccountRef account = GlobalLocalAccounts().Add();
    account->SetUserId(kSingleUserName);
    // Whatever the guess, the user goes on without changing it.
    platform::SetMessageDlgAnswerHook(
        [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrNoToAll; });
  }
  ~ViewPendholdThreads() override {
    platform::SetMessageDlgAnswerHook({});
    GlobalCategorisationWorker().Stop();
  }

  // Held by the store's road, each with a service number and the training
  // data of the test "UidVt".
  std::vector<TEmailMsgRef> Hold(int count, const std::string& stem) {
    std::vector<TEmailMsgRef> held;
    for (int i = 0; i < count; ++i) {
      TEmailMsgRef msg = TEmailMsg::Create(Repository().ProcessedIncoming());
      msg->SetText("Subject: " + stem + " " + std::to_string(i) + "\r\nMessage-Id: <" + stem +
                   std::to_string(i) + "@threads>\r\n\r\nbody\r\n");
      msg->WithInfo([&](TEmailInfo& info) {
        info.SetQCHMsgId(100 + i);
        info.SetValue(TEmailInfoKey::StatData, "UidVt=" + std::to_string(i));
      });
      EXPECT_TRUE(msg->SaveToFile());
      EXPECT_TRUE(msg->SendToPendhold("Held by the threads test"));
      EXPECT_TRUE(msg->SaveToFile());
      held.push_back(msg);
    }
    return held;
  }

  // Selects the first `count` items (fewer when the list is shorter).
  static int SelectFirst(TViewPendholdForm& form, int count) {
    form.ListView1->clearSelection();
    int selected = 0;
    for (int i = 0; i < count && i < test::HeldRowCount(form); ++i, ++selected)
      test::SetHeldRowSelected(form, test::HeldRowAt(form, i), true);
    if (selected > 0) test::ClickHeldRow(form, test::HeldRowAt(form, 0));
    return selected;
  }

  // Every item's message is still held.
  void ExpectListedAreHeld(TViewPendholdForm& form) {
    for (int i = 0; i < test::HeldRowCount(form); ++i) {
      const TEmailMsgRef msg = form.ListModel->MessageAt(i);
      ASSERT_NE(msg, nullptr);
      EXPECT_EQ(msg->GetList(), Repository().Pendhold()) << msg->GetFileName();
    }
  }
};

TEST_F(ViewPendholdThreads, TheWorkerReportsAndTrainsWhileTheViewerDeletes) {
  constexpr int kMessages = 40;
  std::unique_ptr<test::QchFakeService> fake;
  std::unique_ptr<ScopedQchServiceForTests> scope;
  test::StartQchFake("{}", fake, scope);
  ASSERT_FALSE(HasFatalFailure());
  auto trained = AddTest("Viewer threads");
  trained->SetUniqueId("UidVt");
  const std::vector<TEmailMsgRef> held = Hold(kMessages, "held");
  TViewPendholdForm form;
  form.show();
  ASSERT_EQ(test::HeldRowCount(form), kMessages);
  // The user's categories first: each is trained by the worker (as the
  // expiry and the categorisation dialog hand it theirs) while the viewer
  // goes on.
  SelectFirst(form, kMessages);
  form.CategorizeSelected(Mc_CommercialSpam);
  for (const TEmailMsgRef& msg : held)
    GlobalCategorisationWorker().Add(
        {msg->GetContentId(), static_cast<std::uint8_t>(Mc_CommercialSpam), 0, true, false});
  // Meanwhile the user deletes them, five at a time; each deletion hands
  // the worker its message's verdict for the service.
  while (SelectFirst(form, 5) > 0) {
    form.RefreshDisplay();
    form.DeleteSelected();
    QApplication::processEvents();
  }
  EXPECT_EQ(form.DeletedCount(), kMessages);
  EXPECT_EQ(Repository().Pendhold()->Count(), 0);
  ASSERT_TRUE(test::Eventually(
      [] {
        return GlobalCategorisationWorker().Pending() == 0 &&
               GlobalCategorisationWorker().AwaitingTraining() == 0;
      },
      60000));
  EXPECT_TRUE(
      test::Eventually([&] { return fake->Count("tcp", Qch_CategorizeReq) == kMessages; }, 30000))
      << fake->Count("tcp", Qch_CategorizeReq);
}

TEST_F(ViewPendholdThreads, TheIncomingThreadHoldsMailWhileTheViewerIsOpen) {
  constexpr int kHeldBefore = 12;
  constexpr int kArriving = 30;
  // Whatever arrives is held.
  AddTest("Hold everything", true);
  AddAction<test::THoldAction>("Hold");
  AddRule("Hold everything", "Hold everything", "Hold");
  // The verdicts stay here: only the incoming thread works beside the
  // viewer.
  std::vector<TPendholdCategorisation> verdicts;
  SetPendholdCategoriser([&](const TPendholdCategorisation& entry) { verdicts.push_back(entry); });
  Hold(kHeldBefore, "before");
  for (int i = 0; i < kArriving; ++i) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText("Subject: arriving " + std::to_string(i) + "\r\nMessage-Id: <arriving" +
                 std::to_string(i) + "@threads>\r\n\r\nbody\r\n");
    ASSERT_TRUE(msg->SaveToFile());
  }
  TViewPendholdForm form;
  form.show();
  ASSERT_EQ(test::HeldRowCount(form), kHeldBefore);
  test::IncomingThreadHarness harness;
  harness.Thread().Resume();
  // The user starts once the thread holds new mail, and works through the
  // list while it holds the rest: reads, categorises, releases one,
  // deletes one, again and again.
  ASSERT_TRUE(test::Eventually([&] {
    harness.Tick();
    return Repository().Pendhold()->Count() > kHeldBefore;
  }));
  int released = 0;
  int deleted = 0;
  for (int round = 0; round < 4 * kHeldBefore && !HasFailure(); ++round) {
    harness.Tick();
    QApplication::processEvents();
    if (SelectFirst(form, 1) == 0) break;
    form.RefreshDisplay();
    switch (round % 3) {
      case 0:
        form.CategorizeSelected(Mc_Personal);
        break;
      case 1: {
        const int before = test::HeldRowCount(form);
        form.ReleaseSelected();
        released += before - test::HeldRowCount(form);
        break;
      }
      default: {
        const int before = form.DeletedCount();
        form.DeleteSelected();
        deleted += form.DeletedCount() - before;
        break;
      }
    }
    ExpectListedAreHeld(form);
  }
  ASSERT_TRUE(harness.RunUntilIdle());
  harness.Stop();
  SetPendholdCategoriser({});
  EXPECT_EQ(released + deleted, kHeldBefore);
  EXPECT_EQ(Repository().ProcessedIncoming()->Count(), released);
  // Every message that arrived is held once.
  std::set<std::string> subjects;
  for (const TEmailMsgRef& msg : Repository().Pendhold()->Snapshot())
    EXPECT_TRUE(subjects.insert(msg->GetSubject()).second) << msg->GetSubject();
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kArriving));
  // The next opening lists them all from their rows.
  TViewPendholdForm again;
  EXPECT_EQ(test::HeldRowCount(again), kArriving);
}

}  // namespace
}  // namespace halvorn
