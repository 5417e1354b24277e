// The categorisation worker tells the central service's fake and trains
// while the main thread deletes the very messages whose records it reads:
// no race on the records, the queue or the socket, and nothing lost of what
// it was handed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lists/qch/qch_messages.h"
#include "lists/qch/qch_service.h"
#include "message/email_info.h"
#include "message/msg_category.h"
#include "message/store/mail_store.h"
#include "processing/categorisation_worker.h"
#include "processing_test_support.h"
#include "support/qch_fake_in_use.h"
#include "support/qch_fake_service.h"

namespace halvorn {
namespace {

class CategorisationWorkerThreads : public test::ProcessingTest {};

TEST_F(CategorisationWorkerThreads, TheWorkerReportsWhileTheHeldMailIsDeleted) {
  constexpr int kMessages = 40;
  TLocalAccountRef account = GlobalLocalAccounts().Add();
  account->SetUserId(kSingleUserName);
  std::unique_ptr<test::QchFakeService> fake;
  std::unique_ptr<ScopedQchServiceForTests> scope;
  test::StartQchFake("{}", fake, scope);
  auto trained = AddTest("Worker threads");
  trained->SetUniqueId("UidWt");
  std::vector<TEmailMsgRef> held;
  for (int i = 0; i < kMessages; ++i) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().Pendhold());
    msg->SetText("Subject: held " + std::to_string(i) + "\r\n\r\nbody\r\n");
    msg->SetInfoValue(TEmailInfoKey::StatData, "UidWt=" + std::to_string(i));
    ASSERT_TRUE(msg->SaveToFile());
    held.push_back(msg);
  }
  TCategorisationWorker worker;
  worker.SetRetryMs(5);
  for (int i = 0; i < kMessages; ++i)
    worker.Add({held[static_cast<std::size_t>(i)]->GetContentId(),
                static_cast<std::uint8_t>(i % 2 == 0 ? Mc_CommercialSpam : Mc_Personal), 100 + i,
                true, i % 3 == 0});
  // Meanwhile the user deletes them, five at a time.
  for (int i = 0; i < kMessages; i += 5) {
    TMailStore::TBatch batch(GetMailStore());
    const std::vector<TEmailMsgRef> some(held.begin() + i, held.begin() + i + 5);
    EXPECT_EQ(GetMailStore().DeleteHeld(batch, some, false, "Deleted by the user").Removed, 5);
    EXPECT_EQ(batch.Commit(), "");
  }
  held.clear();
  ASSERT_TRUE(test::Eventually(
      [&] { return worker.Pending() == 0 && worker.AwaitingTraining() == 0; }, 60000));
  EXPECT_TRUE(
      test::Eventually([&] { return fake->Count("tcp", Qch_CategorizeReq) == kMessages; }, 30000))
      << fake->Count("tcp", Qch_CategorizeReq);
  worker.Stop();
  EXPECT_EQ(Repository().Pendhold()->Count(), 0);
}

}  // namespace
}  // namespace halvorn
