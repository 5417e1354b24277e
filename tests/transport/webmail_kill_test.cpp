// Kill safety of the web-mail download: a child process (this test program
// run again) downloads a web-mail account with "mark read" from the scripted
// service, a few messages a pass with a mover standing in for processing,
// and is killed with SIGKILL at random moments. The service outlives the
// children and keeps its read marks. After every kill no message lies twice
// in the queues, and every message the service was asked to mark read is
// in them; in the end, after a run left alone, every message of the service
// is there once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "message/accounts_file.h"
#include "message/accounts_saver.h"
#include "message/mail_providers.h"
#include "support/kill_tests.h"
#include "support/numbered_fixtures.h"
#include "support/store_test_support.h"
#include "support/webmail_fake_service.h"
#include "transport/httpmail_session.h"
#include "transport/pop3_test_support.h"
#include "transport/webmail_download.h"

namespace halvorn {
namespace {

constexpr const char* kWebmailKillChild = "HALVORN_WEBMAIL_KILL_CHILD";
constexpr const char* kWebmailKillUrl = "HALVORN_WEBMAIL_KILL_URL";
constexpr int kWebmailKillMessages = 80;
constexpr int kWebmailKillPerPass = 6;
const int kWebmailKills = test::KillCount(12, 60);

int WebmailKillLines(int n) { return 10 + n % 5 * 40; }

// The child: the accounts as the program loads them, the store recovered,
// then passes of the download until the store holds every message.
TEST(WebmailKillChild, DownloadsUntilKilled) {
  test::KillChild child(kWebmailKillChild, true, [] {
    {
      TQuorIniFile ini(GetAccountsFilePath());
      GlobalLocalAccounts().Load(ini);
    }
    if (GlobalLocalAccounts().Count() == 0) {
      TLocalAccountRef local = GlobalLocalAccounts().Add();
      local->SetUserId("reader");
      local->SetPassword("secret");
      TRemoteAccountRef remote = local->RemoteAccounts->Add();
      remote->SetHost("Hotmail", false);
      remote->SetUserId("bob");
      remote->SetPassword("pw");
      remote->Port = kWebmailMarkRead;
    }
    SetAccountsSaver([] { return SaveAccountsFile(GetAccountsFilePath(), "reader", false); });
  });
  if (!child.Started()) GTEST_SKIP() << "runs only as the kill test's child";
  ASSERT_EQ(SaveAccountsNow(), "");
  const std::string base = std::getenv(kWebmailKillUrl);
  ScopedWebmailEndpointsForTests ends(base + "/svcs/hotmail/httpmail.asp",
                                      base + "/cgi-bin/hmdata", "127.0.0.1");
  TMessageRepository& repository = *GetMessageRepository(kSingleUserName);
  TRemoteAccountRef account = GlobalLocalAccounts().GetFirstAccount()->RemoteAccounts->Items(0);
  ASSERT_TRUE(test::WriteFileBytes(GetInstallDir() + "/ready", ""));
  const auto holdsAll = [&] {
    for (int n = 0; n < kWebmailKillMessages; ++n)
      if (!GetMailStore().HoldsUidl(account->UniqueId(), "K" + std::to_string(n))) return false;
    return true;
  };
  for (int pass = 0; pass < 100 && !holdsAll(); ++pass) {
    // A pass stops once the queue and what it staged pass the limit.
    ASSERT_EQ(DownloadWebmail(account, {}, {}, kWebmailKillPerPass - 1,
                              repository.UnProcessedIncoming()),
              "");
    ASSERT_EQ(SaveAccountsNow(), "");
    for (const TEmailMsgRef& msg : repository.UnProcessedIncoming()->Snapshot())
      repository.MoveMailMessage(msg, repository.UnProcessedIncoming(),
                                 repository.ProcessedIncoming());
  }
  ASSERT_TRUE(holdsAll());
}

class WebmailKill : public test::DownloadFixture {};

TEST_F(WebmailKill, EveryMessageOnceAndEveryOneMarkedReadStored) {
  // The repository and the accounts belong to the child.
  EndMessageRepositoryModule();
  std::string inbox;
  for (int n = 0; n < kWebmailKillMessages; ++n)
    inbox += std::string(n ? "," : "") + R"({"id": "K)" + std::to_string(n) + R"(", "text": )" +
             test::JsonText(test::NumberedFixture(n, WebmailKillLines(n), "wmkill", "\r\n")) + "}";
  test::WebmailFakeService service(R"({"user": "bob", "password": "pw", "folders": {"inbox": [)" +
                                   inbox + R"(], "deleteditems": []}})");
  ASSERT_TRUE(service.Ok()) << service.Error();
  const std::string root = GetInstallDir();
  test::ChildOptions options = test::QuietKillChildOptions(kWebmailKillChild, root);
  options.Environment.push_back(std::string(kWebmailKillUrl) + "=" + service.BaseUrl());

  const auto copies = [] { return test::QueuedCopies(test::NumberedFixtureOf); };
  // The messages the service was asked to mark read so far.
  const auto marked = [&] {
    std::set<int> numbers;
    for (const std::string& line : service.Requests()) {
      const std::size_t at = line.find("method=PROPPATCH path=/mail/inbox/K");
      if (at != std::string::npos) numbers.insert(std::atoi(line.c_str() + at + 35));
    }
    return numbers;
  };
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> life(5, 400);
  test::KillRuns runs;
  ASSERT_NO_FATAL_FAILURE(test::RunKilledUntilFinished(
      "WebmailKillChild.DownloadsUntilKilled", options, root + "/ready", kWebmailKills,
      [&](int) { return std::chrono::microseconds(life(random) * 1000); },
      [&](int) {
        const std::map<int, int> now = copies();
        for (const auto& [n, count] : now) ASSERT_EQ(count, 1) << "message " << n;
        for (int n : marked()) ASSERT_EQ(now.count(n), 1u) << "marked read, not stored: " << n;
      },
      runs));
  ASSERT_TRUE(runs.Finished);
  std::printf("%d kills\n", runs.Kills);
  const std::map<int, int> stored = copies();
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kWebmailKillMessages));
  for (const auto& [n, count] : stored) EXPECT_EQ(count, 1) << n;
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvorn
