// The Accounts tab edits the accounts while other threads use them: a
// reader that walks them as the download thread does, and the look-up
// threads the POP page starts, whose answers come back to the window. The
// option pages change the local servers' settings while readers hold
// sessions on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>

#include <atomic>
#include <string>
#include <thread>

#include "platform/dialogs.h"
#include "support/network_namespace.h"
#include "ui/main_form_test_support.h"
#include "ui/widgets/controls.h"

namespace halvorn::test {
namespace {

class AccountsTabThreads : public MainFormTest {
 protected:
  AccountsTabThreads() {
    platform::SetMessageDlgAnswerHook(
        [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrYes; });
  }
  ~AccountsTabThreads() override { platform::SetMessageDlgAnswerHook({}); }

  static void Leave(QLineEdit* box, const std::string& text) {
    box->setText(QString::fromStdString(text));
    emit box->editingFinished();
  }
  static void Leave(TPasswordEdit* box, const std::string& text) {
    box->setText(QString::fromStdString(text));
    box->OnExit();
  }
};

// Every account the reader meets is whole: its texts readable, a web-mail
// account's kind and options those the page gave it.
TEST_F(AccountsTabThreads, PagesEditTheAccountsWhileAReaderWalksThemAndLookUpsAnswer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  UiMode.store(kUiModePowerUser);
  TMainQuorForm& form = Form();
  form.LoadAccounts();
  SetTiming(form, &TFormTimings::AccountsSaveDelayMs, 0);
  SetTiming(form, &TFormTimings::MxLookupMs, 100);
  SetTiming(form, &TFormTimings::HostLookupMs, 100);
  form.SingleUserAccountsTabSheetShow();

  std::atomic<bool> done{false};
  std::atomic<int> walks{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const TLocalAccountRef& local : GlobalLocalAccounts().Snapshot()) {
        for (const TRemoteAccountRef& account : local->RemoteAccounts->Snapshot()) {
          const std::string user = account->UserId();
          const std::string address = account->GetEmailAddress();
          const std::string host = account->GetHostText(false);
          account->Hosts();
          account->Password();
          if (account->IsWebmail() && (host != "Hotmail" && host != "msn")) broken.fetch_add(1);
          if (!user.empty() && address.rfind(user, 0) != 0 && account->IsWebmail())
            broken.fetch_add(1);
        }
      }
      walks.fetch_add(1);
    }
  });

  for (int round = 0; round < 15; ++round) {
    const std::string n = std::to_string(round);
    // A POP account: its address starts a look-up thread.
    FindControl<QTabBar>(form, "PopAccountsTabControl")
        ->setCurrentIndex(FindControl<QTabBar>(form, "PopAccountsTabControl")->count() - 1);
    Leave(FindControl<QLineEdit>(form, "SingleUserPopAddrEdit"), "user" + n + "@example.test");
    Leave(FindControl<TPasswordEdit>(form, "SingleUserPopPasswordEdit"), "pw" + n);
    Leave(FindControl<QLineEdit>(form, "SingleUserPopServerEdit"), "pop" + n + ".example.test");
    // A web-mail account of either kind.
    FindControl<QTabBar>(form, "WebmailAccountsTabControl")->setCurrentIndex(0);
    Leave(FindControl<QLineEdit>(form, "WebmailEmailAddressEdit"),
          "web" + n + (round % 2 == 0 ? "" : "@msn.com"));
    Leave(FindControl<TPasswordEdit>(form, "WebmailPasswordEdit"), "pw" + n);
    FindControl<QCheckBox>(form, "WebmailAccountsUnreadOnlyCheckBox")->click();
    QCoreApplication::processEvents();
    // Every other round both go again, while their look-ups may still run.
    if (round % 2 == 1) {
      FindControl<QPushButton>(form, "DelPopAccButton")->click();
      FindControl<QPushButton>(form, "DelWebmailAccButton")->click();
    }
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(Eventually([&] {
    QCoreApplication::processEvents();
    return form.AccountLookupsRunning() == 0;
  }, 20000));
  EXPECT_TRUE(Eventually([&] { return walks.load() > 20; }, 10000));
  done = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  // The rounds that kept their accounts: one POP and one web-mail account
  // each.
  const TLocalAccountRef local = GlobalLocalAccounts().GetFirstAccount();
  ASSERT_TRUE(local);
  int webmail = 0, pop = 0;
  for (const TRemoteAccountRef& account : local->RemoteAccounts->Snapshot())
    ++(account->IsWebmail() ? webmail : pop);
  EXPECT_EQ(webmail, 8);
  EXPECT_EQ(pop, 8);
}

// A POP3 reader connects again and again while the POP3 server's page
// changes its time-out and connection limit and applies them; each session
// is answered, and the server stays on its port.
TEST_F(AccountsTabThreads, ServerOptionsChangeWhileReadersUseTheServer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Form();
  form.UpdatePop3Server(TUpdateSender::Window);
  ASSERT_TRUE(form.Pop3Server1()->Active());
  const int port = form.Pop3Server1()->BoundPort();

  std::atomic<bool> done{false};
  std::atomic<bool> ended{false};
  std::atomic<int> banners{0};
  std::thread client([&] {
    struct TEnded {
      std::atomic<bool>& Flag;
      ~TEnded() { Flag.store(true); }
    } markEnd{ended};
    while (!done.load()) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      timeval wait{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        char line[256];
        const ssize_t got = ::recv(fd, line, sizeof line, 0);
        // A greeting, or the refusal of a session over the limit.
        if (got > 3 && (std::string(line, 3) == "+OK" || std::string(line, 4) == "-ERR"))
          banners.fetch_add(1);
        const char quit[] = "QUIT\r\n";
        ::send(fd, quit, sizeof quit - 1, MSG_NOSIGNAL);
        ::recv(fd, line, sizeof line, 0);
      }
      ::close(fd);
    }
  });
  for (int round = 0; round < 200 && banners.load() < 5; ++round) {
    form.MaxConnectEdit = std::to_string(1 + round % 5);
    form.PopServerTimeoutEdit = std::to_string(30 + round % 7);
    form.UpdatePop3Server(TUpdateSender::Control);
    RunEventsUntil([&] { return false; }, 10);
  }
  EXPECT_TRUE(RunEventsUntil([&] { return banners.load() >= 5; }, 20000));
  done = true;
  // The client's last session needs the window's events to end.
  EXPECT_TRUE(RunEventsUntil([&] { return ended.load(); }, 10000));
  client.join();
  EXPECT_TRUE(form.Pop3Server1()->Active());
  EXPECT_EQ(form.Pop3Server1()->Port(), port);
}

}  // namespace
}  // namespace halvorn::test
