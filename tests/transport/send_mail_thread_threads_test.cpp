// The send thread while the window changes its time-out, retry limit and
// retry delay, and while the cancel link removes queued messages: each
// message is either received once by the peer or cancelled, never both.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "transport/send_mail_thread.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

class SendThreadThreads : public test::SendThreadFixture {};

TEST_F(SendThreadThreads, OptionsAndCancelsWhileSending) {
  test::SmtpPeer peer(R"({"DELAY": 0.005})");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  constexpr int kMessages = 12;
  std::vector<std::string> uidls;
  for (int i = 0; i < kMessages; ++i) {
    const std::string text = "From: bob@example.com\r\nTo: alice@example.com\r\nSubject: m" +
                             std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) + "\r\n";
    uidls.push_back(QueueMessage(text)->GetUidl());
  }
  auto* thread = CreateQuorThread<TSendMailThread>(true);
  thread->SetTimeOut(10000);
  const TThreadHandle handle = thread->Handle();
  thread->Resume();

  std::set<std::string> cancelled;
  // The window's side: options change under the thread's feet; every other
  // message is cancelled through the store as the cancel link does it.
  for (int round = 0; round < kMessages; ++round) {
    thread->SetTimeOut(9000 + round);
    thread->SetMaxRetrys(10 + round);
    SetSmtpRetryDelayMs(3600000 + round);
    if (round % 2 == 1) {
      const TEmailMsgRef msg = Outgoing().FindByUidl(uidls[static_cast<std::size_t>(round)]);
      TMailStore::TBatch batch(GetMailStore());
      if (msg && GetMailStore().CancelSend(batch, msg, "cancelled by the test") &&
          batch.Commit().empty())
        cancelled.insert(uidls[static_cast<std::size_t>(round)]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(test::Eventually([&] { return Outgoing().Count() == 0; }, 60000));
  ASSERT_TRUE(test::Eventually([&] { return thread->Suspended(); }, 60000));
  thread->SetStopRequested(true);
  thread->Resume();
  ASSERT_TRUE(test::Eventually([&] { return !ThreadHandleAlive(handle); }, 30000));

  const test::PeerLog got = peer.Log();
  std::set<std::string> subjects;
  for (const std::string& body : got.Bodies) {
    const std::size_t at = body.find("Subject: m");
    ASSERT_NE(at, std::string::npos);
    subjects.insert(body.substr(at + 9, body.find('\r', at) - at - 9));
  }
  EXPECT_EQ(subjects.size(), got.Bodies.size());
  EXPECT_EQ(got.Bodies.size() + cancelled.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    const bool sent = subjects.count("m" + std::to_string(i)) > 0;
    const bool gone = cancelled.count(uidls[static_cast<std::size_t>(i)]) > 0;
    EXPECT_NE(sent, gone) << i;
  }
}

}  // namespace
}  // namespace halvorn
