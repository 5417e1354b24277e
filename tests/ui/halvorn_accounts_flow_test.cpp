// A new user sets Halvorn up in its window alone, then uses it: on a fresh
// data folder the window is driven by its controls (Power User mode; the
// POP account's address typed and its server found from the MX, the
// password typed and confirmed; the SMTP page; the LocalHost page) and
// closed. The halvorn program (the test build's, offscreen) then runs on
// that folder, in a network namespace of the test's own: dnsmasq knows the
// MX of example.test and the provider's SMTP host, Dovecot holds alice's
// mail (a non-ASCII password, which Dovecot takes in UTF-8 only) and
// aiosmtpd wants AUTH LOGIN with the SMTP page's user id and password.
// Python's poplib reads alice's mail as bob through the program, and
// smtplib hands it a message that reaches the provider.
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "classify/classify_module.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/time/clock.h"
#include "lists/lists_module.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "processing/processing_module.h"
#include "support/dovecot_server.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"
#include "ui/main_form_test_support.h"
#include "ui/smtp_provider_support.h"
#include "ui/started_window_test.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/password_confirmation_form.h"

namespace halvorn::test {
namespace {

// Bounds that only end a hung run: a loaded machine may take minutes where
// an idle one takes seconds.
constexpr int kAccountsFlowStopMs = 120000;
constexpr int kAccountsFlowWaitMs = 180000;

// alice's mailbox password, in UTF-8 ("pässwort"); typed in code page 1252.
const std::string kAlicePassword = "p\xC3\xA4sswort";
const std::string kAlicePasswordTyped = "p\xE4sswort";
const std::string kSmtpLogin = "alice.sender";
const std::string kSmtpPassword = "s3nd-s3cret";
const std::string kSmtpHost = "smtp.example.test";

// The user's mail program: smtplib logs in as bob/secret on the program's
// ESMTP port and sends the message from stdin to the recipient.
constexpr const char* kAccountsFlowSender = R"PY(
import smtplib, sys
s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=120)
s.login('bob', 'secret')
s.sendmail(sys.argv[2], [sys.argv[3]], sys.stdin.buffer.read())
s.quit()
print('SENT')
)PY";

class AccountsFlowTest : public StartedWindowTest {
 protected:
  // The window as start-up leaves it on a fresh folder, its accounts
  // loaded, shown; every question is answered Yes and kept.
  TMainQuorForm& Started() {
    AnswerEveryQuestionYes();
    TMainQuorForm& form = StartedWithAccounts(780, 560);
    SetTiming(form, &TFormTimings::AccountsSaveDelayMs, 20);
    return form;
  }

  // Brings the pages that hold the control to the front, as the user's
  // clicks on their tabs do.
  static void ShowPageOf(QWidget* control) {
    for (QWidget* page = control; page != nullptr; page = page->parentWidget()) {
      QWidget* stack = page->parentWidget();
      auto* tabs = stack != nullptr ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
      if (tabs != nullptr && tabs->indexOf(page) >= 0) tabs->setCurrentWidget(page);
    }
    QCoreApplication::processEvents();
  }

  // Types the text into the box and leaves it with Tab, as the user does.
  static void TypeAndLeave(QWidget* box, const std::string& text) {
    TypeInto(box, text);
    LeaveField();
  }

  // Types a password into a masked box and leaves it; the confirmation
  // that opens is typed the same.
  static void TypePassword(TPasswordEdit* box, const std::string& text) {
    TypeInto(box, text);
    bool confirmed = false;
    WhenOpen<TPasswordConfirmationForm>([&confirmed, text](TPasswordConfirmationForm* dialog) {
      TypeInto(dialog->PasswordEdit, text);
      SendKey(dialog->PasswordEdit, Qt::Key_Return);
      confirmed = true;
    });
    LeaveField();
    EXPECT_TRUE(confirmed) << "no confirmation asked for " << box->objectName().toStdString();
  }
};

// A message of alice's at her provider.
std::string InboxMessage() {
  return "From: Carol <carol@example.org>\r\nTo: alice@example.test\r\n"
         "Subject: Seed swap on Sunday\r\nDate: Mon, 14 Dec 2026 09:00:00 +0000\r\n"
         "Message-ID: <swap-1@example.org>\r\n\r\n"
         "Bring the bean seeds; I have marigolds for you.\r\n";
}

std::string OutgoingMessage() {
  return "From: Alice <alice@example.test>\r\nTo: carol@example.org\r\n"
         "Subject: Re: Seed swap on Sunday\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
         "\r\nThe beans are packed.\r\n";
}

TEST_F(AccountsFlowTest, ANewUserSetsUpTheAccountsInTheWindowAndTheProgramCarriesTheMail) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  if (!AiosmtpdInstalled()) GTEST_SKIP() << "aiosmtpd is not installed";
  // The window and the program keep one clock.
  ResetClock();
  PrivateNetworkDns dns({"mx-host=example.test,mail.example.test,10",
                         "host-record=mail.example.test,127.0.0.1",
                         "host-record=" + kSmtpHost + ",127.0.0.1"});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  std::unique_ptr<DovecotServer> dovecot;
  {
    // Its unprivileged processes must reach its folder.
    ScopedEnv temp("TMPDIR", "/tmp");
    dovecot = std::make_unique<DovecotServer>(
        kMailFlowRemotePort, std::vector<DovecotServer::User>{{"alice", kAlicePassword}});
  }
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  ASSERT_TRUE(dovecot->AddMessage("alice", "m1", InboxMessage()));
  SmtpProvider provider(kSmtpLogin, kSmtpPassword);
  ASSERT_TRUE(provider.Ok()) << provider.Error();
  const std::string home = DataFolderInUse();

  // The window on the fresh folder: Power User mode, answered Yes.
  TMainQuorForm& form = Started();
  ShowPageOf(FindControl<QRadioButton>(form, "ModePowerUserRadioButton"));
  Focus(FindControl<QRadioButton>(form, "ModePowerUserRadioButton"));
  SendKey(FindControl<QRadioButton>(form, "ModePowerUserRadioButton"), Qt::Key_Space);
  ASSERT_EQ(UiMode.load(), kUiModePowerUser);
  ShowTabPages(form, {"SingleUserAccountsTabSheet", "SingleUserPopAccTabSheet"});
  QCoreApplication::processEvents();
  ASSERT_EQ(FindControl<QTabBar>(form, "PopAccountsTabControl")->count(), 1);
  EXPECT_EQ(FindControl<QTabBar>(form, "PopAccountsTabControl")->tabText(0).toStdString(),
            "New Pop Account");

  // The POP page: the address finds the user id and the server.
  TypeAndLeave(FindControl<QLineEdit>(form, "SingleUserPopAddrEdit"), "alice@example.test");
  EXPECT_EQ(FindControl<QLineEdit>(form, "SingleUserPopUseridEdit")->text().toStdString(), "alice");
  EXPECT_TRUE(RunEventsUntil(
      [&] {
        return FindControl<QLineEdit>(form, "SingleUserPopServerEdit")->text() ==
               "mail.example.test";
      },
      30000))
      << FindControl<QLineEdit>(form, "SingleUserPopServerEdit")->text().toStdString();
  TypePassword(FindControl<TPasswordEdit>(form, "SingleUserPopPasswordEdit"), kAlicePasswordTyped);
  TypeAndLeave(FindControl<TIntEdit>(form, "SingleUserPopPortIntEdit"),
               std::to_string(kMailFlowRemotePort));
  EXPECT_EQ(FindControl<QTabBar>(form, "PopAccountsTabControl")->tabText(0).toStdString(),
            "alice@example.test");

  // The SMTP page, filled from the POP account where empty, then typed over.
  ShowTabPages(form, {"SingleUserSMTPAccTabSheet"});
  QCoreApplication::processEvents();
  EXPECT_EQ(FindControl<QLineEdit>(form, "SingleUserSmptServerEdit")->text().toStdString(),
            "mail.example.test");
  TypeAndLeave(FindControl<QLineEdit>(form, "SingleUserSmptUseridEdit"), kSmtpLogin);
  TypePassword(FindControl<TPasswordEdit>(form, "SingleUserSmptPasswordEdit"), kSmtpPassword);
  TypeAndLeave(FindControl<QLineEdit>(form, "SingleUserSmptServerEdit"), kSmtpHost);
  TypeAndLeave(FindControl<TIntEdit>(form, "SingleUserSmptPortIntEdit"),
               std::to_string(provider.Port()));

  // The LocalHost page: the mail reader's login.
  ShowTabPages(form, {"SingleUserLocalAccTabSheet"});
  QCoreApplication::processEvents();
  TypeAndLeave(FindControl<QLineEdit>(form, "SingleUserUseridEdit"), "bob");
  TypePassword(FindControl<TPasswordEdit>(form, "SingleUserPasswordEdit"), "secret");
  // The mode question only.
  EXPECT_EQ(Asked.size(), 1u) << Asked.back();

  // Saved within seconds, before the window closes.
  const std::string accountsPath = GetAccountsFilePath();
  EXPECT_TRUE(RunEventsUntil(
      [&] {
        const std::string text = ReadFileBytes(accountsPath);
        return text.find("UserId=bob") != std::string::npos &&
               text.find("SMTPPort=" + std::to_string(provider.Port())) != std::string::npos;
      },
      10000))
      << ReadFileBytes(accountsPath);
  FForm.reset();

  // The file, as a reader of the format sees it.
  {
    TQuorIniFile ini(accountsPath);
    const std::string local = ini.ReadString("LocalAccounts", "UniqueIds", "");
    ASSERT_FALSE(local.empty()) << ReadFileBytes(accountsPath);
    EXPECT_EQ(ini.ReadString(local, "UserId", ""), "bob");
    EXPECT_EQ(ini.ReadString(local, "SMTPServer", ""), kSmtpHost);
    EXPECT_EQ(ini.ReadString(local, "SMTPUserId", ""), kSmtpLogin);
    const std::string remote = ini.ReadString(local, "RemoteAccounts", "");
    ASSERT_FALSE(remote.empty()) << ReadFileBytes(accountsPath);
    EXPECT_EQ(ini.ReadString(remote, "UserId", ""), "alice");
    EXPECT_EQ(ini.ReadString(remote, "Port", ""), std::to_string(kMailFlowRemotePort));
    EXPECT_NE(ini.ReadString(remote, "Hosts", "").find("mail.example.test"), std::string::npos);
  }

  // The program on that folder.
  std::unique_ptr<HalvornRun> program = StartProgram(home);
  if (HasFailure()) return;
  ASSERT_TRUE(program->WaitForLog("The ESMTP server listens on port ")) << program->LogText();
  std::smatch match;
  const std::string log = program->LogText();
  ASSERT_TRUE(std::regex_search(log, match, std::regex("The ESMTP server listens on port (\\d+)")));
  const int smtpPort = std::stoi(match[1].str());

  // The reader, as bob, gets alice's message from Dovecot.
  std::string read;
  EXPECT_TRUE(Eventually(
      [&] {
        for (const ReaderMessage& message : ReadMailFlow())
          if (HeaderOf(message.Text, "Message-ID") == "<swap-1@example.org>") read = message.Text;
        return !read.empty();
      },
      kAccountsFlowWaitMs))
      << program->LogText();
  // Dovecot's bytes, under the Received line of the download from the
  // server the MX named, with the lines the processing adds.
  ASSERT_EQ(read.rfind("Received: from mail.example.test by ", 0), 0u) << read;
  EXPECT_EQ(MailDifference(InboxMessage(), read.substr(read.find("\r\n") + 2)), "") << read;

  // The mail program hands the program a message; the provider gets it
  // after AUTH LOGIN with the SMTP page's user id and password.
  const CommandResult sent =
      RunCommand({"/usr/bin/python3", "-c", kAccountsFlowSender, std::to_string(smtpPort),
                  "alice@example.test", "carol@example.org"},
                 OutgoingMessage(), 180000);
  EXPECT_EQ(sent.ExitCode, 0) << sent.Output;
  ProviderMessage delivered;
  EXPECT_TRUE(Eventually([&] { return provider.Find("Re: Seed swap on Sunday", delivered); },
                         kAccountsFlowWaitMs))
      << program->LogText();
  EXPECT_EQ(delivered.Login, kSmtpLogin);
  EXPECT_EQ(delivered.MailFrom, "alice@example.test");
  EXPECT_EQ(delivered.RcptTo, "carol@example.org");
  EXPECT_NE(delivered.Text.find("The beans are packed."), std::string::npos) << delivered.Text;
  StopProgram(*program, home, kAccountsFlowStopMs);
}

}  // namespace
}  // namespace halvorn::test
