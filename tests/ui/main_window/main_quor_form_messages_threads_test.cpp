// Posts from worker threads while the main window handles them: progress
// with texts, queue changes, payment requests for an account the workers
// also change, and expiry refreshes while the options change. Every post
// arrives once, in each poster's order, and what the window shows at the end
// is what the last posts said. Also run under ThreadSanitizer.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app/main_window_notifications.h"
#include "platform/dialogs.h"
#include "ui/main_form_test_support.h"
#include "ui/widgets/controls.h"

namespace halvorn::test {
namespace {

using MainFormMessagesThreads = MainFormTest;

TEST_F(MainFormMessagesThreads, PostsFromWorkersArriveWhileTheWindowHandlesThem) {
  TMainQuorForm& form = Form();
  form.LoadAccounts();
  SetMainWindowHandle(platform::FindWindowByClass(kMainFormClassName));
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef webmail = local->RemoteAccounts->Add();
  webmail->SetUserId("bob.web");
  webmail->SetHost("Hotmail", false);
  const std::string webmailId = webmail->UniqueId();
  std::vector<std::string> shown;
  platform::SetMessageDlgAnswerHook([&](const std::string& text, int, std::uint16_t) {
    shown.push_back(text);
    return platform::mrOk;
  });

  constexpr int kRounds = 150;
  std::atomic<int> running{3};
  std::vector<std::thread> workers;
  // A download: its states, counts and mailbox texts.
  workers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      PostStatus(2);
      PostStatusText("box" + std::to_string(i) + "@example.org");
      PostStatusNumbers(10, i, kRounds);
    }
    running.fetch_sub(1);
  });
  // A web-mail download that is asked for payment, while the account pages
  // turn its processing on again.
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      webmail->ProcessUsingQuor.store(true);
      PostTextToMainWindow(WM_WEBMAIL_PAYMENT_REQUIRED, 0, webmailId);
      PostMsgListChanged(Repository().UnProcessedIncoming(), 1);
    }
    running.fetch_sub(1);
  });
  // Link commands changing the expiry days.
  workers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      TProcessingOptions options = GetProcessingOptions(kSingleUserName);
      options.DeleteReportAfter = i;
      SetProcessingOptions(kSingleUserName, options);
      PostMainMessage(WM_REFRESH_REPORT_DAYS);
      PostProgressPercent(i, kRounds);
    }
    running.fetch_sub(1);
  });
  // The main thread handles what arrives meanwhile.
  const bool ended = RunEventsUntil([&] { return running.load() == 0; }, 60000);
  for (std::thread& worker : workers) worker.join();
  ASSERT_TRUE(ended);
  QCoreApplication::sendPostedEvents();

  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kRounds));
  EXPECT_FALSE(webmail->ProcessUsingQuor.load());
  EXPECT_EQ(FindControl<QGroupBox>(form, "PopStatusGroupBox")->title().toStdString(),
            "&Incoming Messages (POP) (MailBox = box" + std::to_string(kRounds) + "@example.org)");
  EXPECT_EQ(FindControl<QLabel>(form, "DownloadingMessagesLabel")->text().toStdString(),
            "Downloading Message " + std::to_string(kRounds) + " of " + std::to_string(kRounds) +
                " Total Messages.");
  EXPECT_EQ(FindControl<TIntEdit>(form, "DeleteReportsIntEdit")->Value(), kRounds);
  EXPECT_EQ(FindControl<QLabel>(form, "SendingMessagesLabel")->text().toStdString(),
            "Sending Message Body 100%");
  EXPECT_TRUE(FindControl<QTimer>(form, "StatusShowShortTimer")->isActive());
  platform::SetMessageDlgAnswerHook({});
  SetMainWindowHandle(0);
}

}  // namespace
}  // namespace halvorn::test
