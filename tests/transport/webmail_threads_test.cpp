// The web-mail calls across threads, as the program makes them: a download
// on its thread while another sets the stop or terminate flag, a send that
// is cancelled while the service holds its post, and login checks of
// several readers at once. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/time/clock.h"
#include "message/email_msg.h"
#include "message/mail_providers.h"
#include "support/webmail_fake_service.h"
#include "transport/httpmail_session.h"
#include "transport/pop3_test_support.h"
#include "transport/webmail_download.h"

namespace halvorn {
namespace {

using test::WebmailFakeService;

// The requests of the method the service has logged.
int WebmailRequestsOf(const WebmailFakeService& service, const std::string& method) {
  int count = 0;
  for (const std::string& line : service.Requests())
    count += line.find("method=" + method + " ") != std::string::npos ? 1 : 0;
  return count;
}

// Waits (without a fixed sleep) until the service has logged more than
// `seen` requests of the method, at most `ms`.
bool WaitForWebmailRequest(const WebmailFakeService& service, const std::string& method,
                           int seen = 0, int ms = 30000) {
  const std::int64_t end = SteadyMilliseconds() + ms;
  while (SteadyMilliseconds() < end) {
    if (WebmailRequestsOf(service, method) > seen) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class WebmailThreads : public test::DownloadFixture {
 protected:
  std::unique_ptr<WebmailFakeService> StartInbox(int messages, const std::string& answers = "") {
    std::string inbox;
    for (int n = 0; n < messages; ++n)
      inbox += std::string(n ? "," : "") + R"({"id": "T)" + std::to_string(n) +
               R"(", "text": "Subject: )" + std::to_string(n) + R"(\r\n\r\nbody\r\n"})";
    auto service = std::make_unique<WebmailFakeService>(
        R"({"user": "bob", "password": "pw", "folders": {"inbox": [)" + inbox +
        R"(], "deleteditems": []}, "answers": [)" + answers + "]}");
    EXPECT_TRUE(service->Ok()) << service->Error();
    FEnds = std::make_unique<ScopedWebmailEndpointsForTests>(
        service->BaseUrl() + "/svcs/hotmail/httpmail.asp", service->BaseUrl() + "/cgi-bin/hmdata",
        "127.0.0.1");
    return service;
  }

  // The stored messages by UIDL: how many of each.
  std::map<std::string, int> StoredUidls() {
    std::map<std::string, int> stored;
    for (const TEmailMsgRef& msg : Unprocessed().Snapshot())
      ++stored[msg->GetInfoValue(TEmailInfoKey::UIDL)];
    return stored;
  }

  void TearDown() override {
    FEnds.reset();
    test::DownloadFixture::TearDown();
  }

  std::unique_ptr<ScopedWebmailEndpointsForTests> FEnds;
};

TEST_F(WebmailThreads, AStopOrTerminateDuringADownloadLeavesEachMessageOnce) {
  constexpr int kMessages = 30;
  std::unique_ptr<WebmailFakeService> service = StartInbox(kMessages);
  ASSERT_TRUE(service->Ok());
  TRemoteAccountRef account =
      MakeRemoteAccount(MakeLocalAccount("reader", "secret"), "bob", "pw", "Hotmail",
                        kWebmailMarkRead);
  for (const bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "terminate" : "stop");
    std::atomic<bool> flag{false};
    const TOwnerFlag set = [&flag] { return flag.load(); };
    std::string error = "unset";
    const int fetched = WebmailRequestsOf(*service, "GET");
    std::thread download([&] {
      error = DownloadWebmail(account, terminate ? set : TOwnerFlag(),
                              terminate ? TOwnerFlag() : set, 100, &Unprocessed());
    });
    ASSERT_TRUE(WaitForWebmailRequest(*service, "GET", fetched));
    flag = true;
    download.join();
    EXPECT_EQ(error, "");
  }
  // A pass without a flag brings the rest; nothing came twice.
  ASSERT_EQ(DownloadWebmail(account, {}, {}, 100, &Unprocessed()), "");
  const std::map<std::string, int> stored = StoredUidls();
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [uidl, count] : stored) EXPECT_EQ(count, 1) << uidl;
  EXPECT_EQ(service->Breaches(), std::vector<std::string>{});
}

TEST_F(WebmailThreads, ACancelledSendEndsWhileTheServiceHoldsThePost) {
  std::unique_ptr<WebmailFakeService> service =
      StartInbox(0, R"({"silent": true, "when": "POST"})");
  ASSERT_TRUE(service->Ok());
  TRemoteAccountRef account =
      MakeRemoteAccount(MakeLocalAccount("reader", "secret"), "bob", "pw", "Hotmail", 0);
  account->SetEmailAddress("bob@hotmail.com");
  TEmailMsgRef msg = TEmailMsg::Create(nullptr);
  TStringList lines;
  lines.SetText("Subject: out\r\n\r\nhello\r\n");
  msg->SetRawMail(lines);
  msg->SetProperty("RcptTo", "amy@example.com");
  std::atomic<bool> cancel{false};
  std::string error;
  const std::int64_t start = SteadyMilliseconds();
  std::thread send([&] {
    error = SendViaWebmail(account, *msg, [&cancel] { return cancel.load(); }, {});
  });
  ASSERT_TRUE(WaitForWebmailRequest(*service, "POST"));
  cancel = true;
  send.join();
  // Not success: the service may or may not have the message, and the send
  // thread keeps it queued.
  EXPECT_NE(error, "");
  EXPECT_LT(SteadyMilliseconds() - start, 30000);
  std::size_t posts = 0;
  for (const std::string& line : service->Requests())
    posts += line.find("method=POST") != std::string::npos ? 1 : 0;
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(service->Breaches(), std::vector<std::string>{});
}

TEST_F(WebmailThreads, LoginChecksOfSeveralReadersAtOnce) {
  std::unique_ptr<WebmailFakeService> service = StartInbox(0);
  ASSERT_TRUE(service->Ok());
  std::vector<std::thread> checks;
  std::vector<std::string> results(6);
  for (std::size_t i = 0; i < results.size(); ++i)
    checks.emplace_back([&results, i] {
      results[i] = CheckWebmailLogin("bob", i % 2 ? "pw" : "wrong", true);
    });
  for (std::thread& check : checks) check.join();
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], i % 2 ? "" : "401 - Hotmail rejected password") << i;
  EXPECT_EQ(service->Breaches(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvorn
