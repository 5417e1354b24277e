// A message's failures are counted with the message, as its send time is:
// a server that refuses it for now, tries spread over restarts of the
// program, and the retry limit still ends it with its notice.
#include <gtest/gtest.h>

#include <string>

#include "message/processing_options.h"
#include "message/store/mail_store.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

class SendRestarts : public test::SendThreadFixture {};

TEST_F(SendRestarts, TheRetryLimitHoldsAcrossRestarts) {
  test::SmtpPeer peer(R"({"RCPT": "450 4.2.1 mailbox busy, try later"})");
  ASSERT_TRUE(peer.Ok());
  TProcessingOptions options;
  options.SMTPFailureWarningCount = 2;
  SetProcessingOptions(kSingleUserName, options);
  MakeSender(peer.Port());
  QueueMessage();
  constexpr int kMaxRetrys = 3;
  // Each try in a run of its own: the queues are read from the disk anew.
  for (int attempt = 1; attempt <= kMaxRetrys; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(RunSend(kMaxRetrys));
    ASSERT_EQ(Outgoing().Count(), 1);
    EXPECT_EQ(GetMailStore().SendFailures(*Outgoing().Snapshot().front()), attempt);
    EndMessageRepositoryModule();
    StartMessageRepositoryModule();
    ASSERT_EQ(Outgoing().Count(), 1);
    EXPECT_EQ(GetMailStore().SendFailures(*Outgoing().Snapshot().front()), attempt);
    MakeDue();
  }
  // The try past the limit gives the message up, with it in the notice.
  ASSERT_TRUE(RunSend(kMaxRetrys));
  EXPECT_EQ(Outgoing().Count(), 0);
  int permanent = 0;
  for (const TEmailMsgRef& notice : Notices()) {
    const std::string text = TextOf(notice);
    if (text.find("Subject: Message Failure Notice.") == std::string::npos) continue;
    ++permanent;
    EXPECT_NE(text.find("Retrys exausted."), std::string::npos) << text;
    EXPECT_NE(text.find("Failed message.eml"), std::string::npos) << text;
  }
  EXPECT_EQ(permanent, 1);
  EXPECT_EQ(peer.Log().Connects, kMaxRetrys + 1);
}

}  // namespace
}  // namespace halvorn
