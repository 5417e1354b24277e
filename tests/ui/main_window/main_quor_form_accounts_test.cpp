// The Accounts tab as a new user works it: the POP page's tabs per mode,
// accounts entered box by box and found again in the saved accounts file
// and in a window opened afresh, refused input that leaves the file's bytes
// alone, the questions of leaving an incomplete tab and of unmasking, and
// the look-ups of a typed address or server against a DNS server of the
// test's own. Every test runs in a network namespace of its own, so no
// look-up leaves the machine.
#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>

#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "foundation/app/developer_mode.h"
#include "foundation/app/processes.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/autostart_entry.h"
#include "platform/dialogs.h"
#include "platform/message_dialog.h"
#include "platform/qt_test_app.h"
#include "platform/qt_text.h"
#include "support/configparser_keys.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "ui/keyboard_walk.h"
#include "ui/main_form_test_support.h"
#include "ui/started_window_test.h"
#include "ui/widgets/controls.h"
#include "ui/window_layout_check.h"

namespace halvorn::test {
namespace {

std::string ReadAccountsBytes() {
  std::ifstream in(GetAccountsFilePath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The saved accounts file as Python's configparser, an outside reader of the
// format, finds it.
class AcctSavedFile {
 public:
  static AcctSavedFile Read() {
    AcctSavedFile file;
    file.FKeys = ConfigparserKeys(GetAccountsFilePath());
    return file;
  }
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& missing) const {
    const auto found = FKeys.find(section + "|" + key);
    return found == FKeys.end() ? missing : found->second;
  }

 private:
  std::map<std::string, std::string> FKeys;
};

class AccountsTabTest : public StartedWindowTest {
 protected:
  AccountsTabTest() {
    FirstTimeRun.store(true);
    AnswerQuestionsWith([this] {
      if (Answers.empty()) return platform::mrOk;
      const int answer = Answers.front();
      Answers.pop_front();
      return answer;
    });
  }

  // The window with its accounts loaded (none on this first run) and the
  // Accounts tab shown in the mode.
  TMainQuorForm& Ready(int mode) {
    UiMode.store(mode);
    TMainQuorForm& form = Form();
    form.LoadAccounts();
    SetTiming(form, &TFormTimings::AccountsSaveDelayMs, 0);
    SetTiming(form, &TFormTimings::MxLookupMs, 3000);
    SetTiming(form, &TFormTimings::HostLookupMs, 3000);
    form.SingleUserAccountsTabSheetShow();
    return form;
  }

  static void Leave(QLineEdit* box, const QString& text) {
    box->setText(text);
    emit box->editingFinished();
  }
  static void Leave(TPasswordEdit* box, const QString& text) {
    box->setText(text);
    box->OnExit();
  }
  static void Leave(TIntEdit* box, const QString& text) {
    box->setText(text);
    box->OnExit();
  }

  // A second window on the same folder, as at the next start.
  TMainQuorForm& Restart(int mode) {
    FForm.reset();
    EndAccountsModule();
    StartAccountsModule();
    FirstTimeRun.store(false);
    return Ready(mode);
  }

  static QStringList TabCaptions(QTabBar* bar) {
    QStringList captions;
    for (int i = 0; i < bar->count(); ++i) captions << bar->tabText(i);
    return captions;
  }

  // Closes the window, which saves the accounts, and removes the file and
  // every account: a row of a table starts as a first run does.
  void StartTheRowWithoutAccounts() {
    FForm.reset();
    std::filesystem::remove(GetAccountsFilePath());
    std::filesystem::remove(GetDataDir() + "/QuorAccounts.txt.bak");
    GlobalLocalAccounts().Clear();
  }

  // An account strip (POP or web mail) shows the page `page` of its notebook
  // and the tabs `tabs` on its bar.
  static void ExpectStrip(TMainQuorForm& form, const char* notebook, const char* tabBar,
                          const std::string& page, const QStringList& tabs) {
    EXPECT_EQ(
        FindControl<QStackedWidget>(form, notebook)->currentWidget()->objectName().toStdString(),
        page);
    EXPECT_EQ(TabCaptions(FindControl<QTabBar>(form, tabBar)), tabs);
  }

  static int CurrentRemoteCount() {
    const TLocalAccountRef local = GlobalLocalAccounts().GetFirstAccount();
    return local ? local->RemoteAccounts->Count() : 0;
  }
  static TLocalAccount& CurrentLocalAccount() { return *GlobalLocalAccounts().GetFirstAccount(); }
  static TLocalAccount& CurrentLocalAccountOf() { return *GlobalLocalAccounts().GetFirstAccount(); }

  // The only account, at tab `at` of the bar `tabBar`, is incomplete and
  // nothing was asked yet. Leaving it for tab `other`: No keeps the tab;
  // Yes to All lets it go and silences the question. With the box `emptied`
  // cleared (the last filled one), leaving deletes the account without a
  // question and `newTab` is the only tab left.
  void ExpectLeavingAnIncompleteTabAsks(TMainQuorForm& form, const char* tabBar, int at, int other,
                                        const char* emptied, const char* newTab) {
    QTabBar* bar = FindControl<QTabBar>(form, tabBar);
    Answers = {platform::mrNo};
    bar->setCurrentIndex(other);
    EXPECT_EQ(bar->currentIndex(), at);
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0], "Not all required fields were filled would you like to continue?");
    Answers = {platform::mrYesToAll};
    bar->setCurrentIndex(other);
    EXPECT_EQ(bar->currentIndex(), other);
    bar->setCurrentIndex(at);
    bar->setCurrentIndex(other);
    EXPECT_EQ(Asked.size(), 2u);
    bar->setCurrentIndex(at);
    FindControl<QLineEdit>(form, emptied)->clear();
    bar->setCurrentIndex(other);
    EXPECT_EQ(CurrentRemoteCount(), 0);
    EXPECT_EQ(TabCaptions(bar), QStringList{QString::fromLatin1(newTab)});
    EXPECT_EQ(Asked.size(), 2u);
  }

  std::deque<int> Answers;
};

TEST_F(AccountsTabTest, ThePopPageOffersANewAccountOnlyInPowerUserMode) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    int Mode;
    bool WithAccount;
    const char* Page;
    QStringList Tabs;
    bool SmtpAndLocalPages;
  } rows[] = {
      {"Lite, none", kUiModeLite, false, "NoAccounts", {}, false},
      {"Advanced, none", kUiModeAdvanced, false, "NoAccounts", {}, false},
      {"Lite, one", kUiModeLite, true, "Default", {"alice@pop.example.test"}, false},
      {"Power User, none", kUiModePowerUser, false, "Default", {"New Pop Account"}, true},
      {"Power User, one",
       kUiModePowerUser,
       true,
       "Default",
       {"alice@pop.example.test", "New Pop Account"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    StartTheRowWithoutAccounts();
    if (row.WithAccount) {
      TRemoteAccountRef account = MakeLocalAccount("alice", "pw")->RemoteAccounts->Add();
      account->SetUserId("alice");
      account->SetHost("pop.example.test", false);
    }
    TMainQuorForm& form = Ready(row.Mode);
    ExpectStrip(form, "PopAccountsNotebook", "PopAccountsTabControl", row.Page, row.Tabs);
    EXPECT_EQ(
        FindControl<QTabWidget>(form, "AccountsPageControl")
            ->isTabVisible(FindControl<QTabWidget>(form, "AccountsPageControl")
                               ->indexOf(FindControl<QWidget>(form, "SingleUserSMTPAccTabSheet"))),
        row.SmtpAndLocalPages);
    // Outside Power User mode a box of an empty page adds no account.
    if (!row.WithAccount && row.Mode != kUiModePowerUser) {
      Leave(FindControl<QLineEdit>(form, "SingleUserPopUseridEdit"), "mallory");
      EXPECT_EQ(CurrentRemoteCount(), 0);
    }
  }
}

TEST_F(AccountsTabTest, ANewUserSetsUpEveryAccountAndARestartShowsThem) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Ready(kUiModePowerUser);
  // The POP page: the "New Pop Account" tab becomes an account at the first
  // box left, and a new "New Pop Account" tab follows it.
  Leave(FindControl<QLineEdit>(form, "SingleUserPopUseridEdit"), "alice");
  Leave(FindControl<TPasswordEdit>(form, "SingleUserPopPasswordEdit"),
        QString::fromUtf8("p\xC3\xA4sswort"));
  Leave(FindControl<QLineEdit>(form, "SingleUserPopServerEdit"), "127.0.0.1");
  Leave(FindControl<TIntEdit>(form, "SingleUserPopPortIntEdit"), "1110");
  EXPECT_EQ(TabCaptions(FindControl<QTabBar>(form, "PopAccountsTabControl")),
            (QStringList{"alice@127.0.0.1", "New Pop Account"}));
  // The SMTP page was filled from the POP account where empty.
  form.SingleUserSMTPAccTabSheetShow();
  EXPECT_EQ(FindControl<QLineEdit>(form, "SingleUserSmptUseridEdit")->text(), "alice");
  EXPECT_EQ(FindControl<QLineEdit>(form, "SingleUserSmptServerEdit")->text(), "127.0.0.1");
  Leave(FindControl<QLineEdit>(form, "SingleUserSmptUseridEdit"), "sender");
  Leave(FindControl<TPasswordEdit>(form, "SingleUserSmptPasswordEdit"), "s3cret");
  Leave(FindControl<QLineEdit>(form, "SingleUserSmptServerEdit"), "smtp.example.test");
  Leave(FindControl<TIntEdit>(form, "SingleUserSmptPortIntEdit"), "2525");
  // The LocalHost page.
  form.SingleUserLocalAccTabSheetShow();
  Leave(FindControl<QLineEdit>(form, "SingleUserUseridEdit"), "bob");
  Leave(FindControl<TPasswordEdit>(form, "SingleUserPasswordEdit"), "secret");
  ASSERT_TRUE(Eventually([&] {
    QCoreApplication::processEvents();
    return !ReadAccountsBytes().empty() &&
           ReadAccountsBytes().find("2525") != std::string::npos &&
           ReadAccountsBytes().find("bob") != std::string::npos;
  }, 10000)) << ReadAccountsBytes();
  EXPECT_TRUE(Asked.empty()) << Asked.front();

  // The saved file, as any reader of the format sees it.
  const AcctSavedFile ini = AcctSavedFile::Read();
  const std::string local = ini.ReadString("LocalAccounts", "UniqueIds", "");
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(ini.ReadString(local, "UserId", ""), "bob");
  EXPECT_EQ(ini.ReadString(local, "SMTPServer", ""), "smtp.example.test");
  EXPECT_EQ(ini.ReadString(local, "SMTPPort", ""), "2525");
  EXPECT_EQ(ini.ReadString(local, "SMTPUserId", ""), "sender");
  const std::string remote = ini.ReadString(local, "RemoteAccounts", "");
  ASSERT_FALSE(remote.empty());
  EXPECT_EQ(ini.ReadString(remote, "UserId", ""), "alice");
  EXPECT_EQ(ini.ReadString(remote, "Port", ""), "1110");
  EXPECT_NE(ini.ReadString(remote, "Hosts", "").find("127.0.0.1"), std::string::npos);

  // The credentials reach the accounts byte for byte, as UTF-8.
  TMainQuorForm& again = Restart(kUiModePowerUser);
  const TRemoteAccountRef account = again.RemoteAccountByIndex(0);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->Password(), "p\xC3\xA4sswort");
  EXPECT_EQ(again.CurrentLocalAccount()->SMTPPassword(), "s3cret");
  EXPECT_EQ(again.CurrentLocalAccount()->Password(), "secret");
  EXPECT_EQ(FindControl<QLineEdit>(again, "SingleUserPopUseridEdit")->text(), "alice");
  EXPECT_EQ(FindControl<TPasswordEdit>(again, "SingleUserPopPasswordEdit")->text(),
            QString::fromUtf8("p\xC3\xA4sswort"));
  EXPECT_EQ(FindControl<TIntEdit>(again, "SingleUserPopPortIntEdit")->text().trimmed(), "1110");
  EXPECT_EQ(FindControl<QLineEdit>(again, "SingleUserSmptServerEdit")->text(), "smtp.example.test");
  EXPECT_EQ(FindControl<QLineEdit>(again, "SingleUserUseridEdit")->text(), "bob");
}

TEST_F(AccountsTabTest, StoredBytesThatAreNoUtf8GoBackUnchangedUnlessTheUserTypes) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TRemoteAccountRef account = MakeLocalAccount("bob", "secret")->RemoteAccounts->Add();
  account->SetUserId("alice");
  account->SetPassword("p\xE4sswort");  // code page 1252
  account->SetHost("pop.example.test", false);
  TMainQuorForm& form = Ready(kUiModePowerUser);
  EXPECT_EQ(FindControl<TPasswordEdit>(form, "SingleUserPopPasswordEdit")->text(),
            QString::fromUtf8("p\xC3\xA4sswort"));
  FindControl<TPasswordEdit>(form, "SingleUserPopPasswordEdit")->OnExit();
  EXPECT_EQ(account->Password(), "p\xE4sswort");
  Leave(FindControl<TPasswordEdit>(form, "SingleUserPopPasswordEdit"),
        QString::fromUtf8("n\xC3\xA9w"));
  EXPECT_EQ(account->Password(), "n\xC3\xA9w");
}

TEST_F(AccountsTabTest, RefusedInputNamesTheFieldAndLeavesTheFileAlone) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TRemoteAccountRef account = MakeLocalAccount("bob", "secret")->RemoteAccounts->Add();
  account->SetUserId("alice");
  account->SetPassword("pw");
  account->SetHost("pop.example.test", false);
  CurrentLocalAccountOf().SetSMTPServer("smtp.example.test");
  TMainQuorForm& form = Ready(kUiModePowerUser);
  form.SaveAccounts();
  const std::string before = ReadAccountsBytes();
  ASSERT_FALSE(before.empty());
  struct Row {
    const char* Name;
    std::function<void()> Act;
    const char* Says;
  } rows[] = {
      {"POP port 0", [&] { Leave(FindControl<TIntEdit>(form, "SingleUserPopPortIntEdit"), "0"); },
       "POP account's Port takes"},
      {"POP port 70000",
       [&] { Leave(FindControl<TIntEdit>(form, "SingleUserPopPortIntEdit"), "70000"); },
       "1 to 65535"},
      {"POP port empty",
       [&] { Leave(FindControl<TIntEdit>(form, "SingleUserPopPortIntEdit"), ""); }, "1 to 65535"},
      {"SMTP port 0", [&] { Leave(FindControl<TIntEdit>(form, "SingleUserSmptPortIntEdit"), "0"); },
       "SMTP account's Port"},
      {"server blank",
       [&] { Leave(FindControl<QLineEdit>(form, "SingleUserPopServerEdit"), "  "); },
       "Pop Server takes"},
      {"server @", [&] { Leave(FindControl<QLineEdit>(form, "SingleUserPopServerEdit"), "@"); },
       "Pop Server takes"},
      {"server :",
       [&] { Leave(FindControl<QLineEdit>(form, "SingleUserPopServerEdit"), "pop:110"); },
       "Pop Server takes"},
      {"server non-ASCII",
       [&] {
         Leave(FindControl<QLineEdit>(form, "SingleUserPopServerEdit"),
               QString::fromUtf8("p\xC3\xB6p.example"));
       },
       "enter the ASCII form"},
      {"SMTP server @",
       [&] { Leave(FindControl<QLineEdit>(form, "SingleUserSmptServerEdit"), "a@b"); },
       "SMTP Server takes"},
      {"user id CR LF",
       [&] { Leave(FindControl<QLineEdit>(form, "SingleUserPopUseridEdit"), "alice\r\nDELE 1"); },
       "User Id cannot hold control characters"},
      {"password NUL",
       [&] {
         Leave(FindControl<TPasswordEdit>(form, "SingleUserPopPasswordEdit"),
               QString::fromUtf8("pw\0x", 4));
       },
       "Password cannot hold"},
      {"local user id LF",
       [&] { Leave(FindControl<QLineEdit>(form, "SingleUserUseridEdit"), "bob\nx"); },
       "User Id cannot hold"},
      {"SMTP password tab",
       [&] { Leave(FindControl<TPasswordEdit>(form, "SingleUserSmptPasswordEdit"), "a\tb"); },
       "SMTP Password cannot hold"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    Asked.clear();
    row.Act();
    QCoreApplication::processEvents();
    form.SaveAccounts();
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_NE(Asked[0].find(row.Says), std::string::npos) << Asked[0];
    EXPECT_EQ(ReadAccountsBytes(), before);
  }
  // The boxes show the values in use again.
  EXPECT_EQ(FindControl<QLineEdit>(form, "SingleUserPopServerEdit")->text(), "pop.example.test");
  EXPECT_EQ(FindControl<TIntEdit>(form, "SingleUserPopPortIntEdit")->text().trimmed(), "110");
  EXPECT_EQ(FindControl<QLineEdit>(form, "SingleUserSmptServerEdit")->text(), "smtp.example.test");
  // An empty SMTP server is taken, with a note.
  Asked.clear();
  Leave(FindControl<QLineEdit>(form, "SingleUserSmptServerEdit"), "");
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_NE(Asked[0].find("no mail leaves through one until it is entered"), std::string::npos);
  EXPECT_EQ(CurrentLocalAccountOf().SMTPServer(), "");
}

TEST_F(AccountsTabTest, LeavingAnIncompleteOrEmptyTab) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Ready(kUiModePowerUser);
  // An incomplete account: only a user id.
  Leave(FindControl<QLineEdit>(form, "SingleUserPopUseridEdit"), "alice");
  ASSERT_EQ(CurrentRemoteCount(), 1);
  // Cleared, the user id leaves all four boxes empty.
  ExpectLeavingAnIncompleteTabAsks(form, "PopAccountsTabControl", 0, 1, "SingleUserPopUseridEdit",
                                   "New Pop Account");
}

TEST_F(AccountsTabTest, DeletingAndUnmaskingAskFirst) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TRemoteAccountRef account = MakeLocalAccount("bob", "secret")->RemoteAccounts->Add();
  account->SetUserId("alice");
  account->SetPassword("pw");
  account->SetHost("pop.example.test", false);
  TMainQuorForm& form = Ready(kUiModePowerUser);
  // Unmasking a box with a password asks; No keeps it masked and filled.
  Answers = {platform::mrNo};
  FindControl<QCheckBox>(form, "MaskPopPassCheckBox")->click();
  EXPECT_TRUE(FindControl<QCheckBox>(form, "MaskPopPassCheckBox")->isChecked());
  EXPECT_TRUE(FindControl<TPasswordEdit>(form, "SingleUserPopPasswordEdit")->Masked());
  EXPECT_EQ(FindControl<TPasswordEdit>(form, "SingleUserPopPasswordEdit")->text(), "pw");
  // Yes unmasks and empties it; the account keeps its password.
  Answers = {platform::mrYes};
  FindControl<QCheckBox>(form, "MaskPopPassCheckBox")->click();
  EXPECT_FALSE(FindControl<TPasswordEdit>(form, "SingleUserPopPasswordEdit")->Masked());
  EXPECT_TRUE(FindControl<TPasswordEdit>(form, "SingleUserPopPasswordEdit")->text().isEmpty());
  EXPECT_EQ(account->Password(), "pw");
  EXPECT_EQ(Asked.size(), 2u);
  // Deleting: No keeps the account, Yes removes it.
  Answers = {platform::mrNo};
  FindControl<QPushButton>(form, "DelPopAccButton")->click();
  EXPECT_EQ(CurrentRemoteCount(), 1);
  Answers = {platform::mrYes};
  FindControl<QPushButton>(form, "DelPopAccButton")->click();
  EXPECT_EQ(CurrentRemoteCount(), 0);
  EXPECT_EQ(TabCaptions(FindControl<QTabBar>(form, "PopAccountsTabControl")),
            QStringList{"New Pop Account"});
}

TEST_F(AccountsTabTest, TheEncipheredFormIsKeptAndChosenOnTheLocalHostPage) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  MakeLocalAccount("bob", "secret");
  TMainQuorForm& form = Ready(kUiModePowerUser);
  form.SingleUserLocalAccTabSheetShow();
  EXPECT_FALSE(FindControl<QCheckBox>(form, "EncryptAccountInformationCheckBox")->isChecked());
  FindControl<QCheckBox>(form, "EncryptAccountInformationCheckBox")->click();
  ASSERT_TRUE(Eventually([&] {
    QCoreApplication::processEvents();
    return ReadAccountsBytes().rfind(std::string(kEncryptedIniHeader), 0) == 0;
  }, 10000));
  EXPECT_EQ(ReadAccountsBytes().find("bob"), std::string::npos);
  // A restart shows the form and saves it again so.
  TMainQuorForm& again = Restart(kUiModePowerUser);
  EXPECT_EQ(again.CurrentLocalAccount()->UserId(), "bob");
  EXPECT_TRUE(FindControl<QCheckBox>(again, "EncryptAccountInformationCheckBox")->isChecked());
  again.SaveAccounts();
  const std::string enciphered = ReadAccountsBytes();
  EXPECT_EQ(enciphered.rfind(std::string(kEncryptedIniHeader), 0), 0u);
  FindControl<QCheckBox>(again, "EncryptAccountInformationCheckBox")->click();
  again.SaveAccounts();
  const std::string plain = ReadAccountsBytes();
  EXPECT_NE(plain.find("bob"), std::string::npos);
  // The independent Blowfish deciphers the enciphered save to the plain one.
  TempFolder work;
  ASSERT_TRUE(WriteFileBytes(work.Sub("enciphered"), enciphered));
  ASSERT_TRUE(WriteFileBytes(work.Sub("plain"), plain));
  const CommandResult run = RunCommand(
      {PythonPath(), "-c",
       "import sys\nsys.path.insert(0, sys.argv[1])\nimport blowfish_oracle\n"
       "e = open(sys.argv[2], 'rb').read()\nh = b'Encrypted File v1.0\\r\\n'\n"
       "body = blowfish_oracle.BF(b'').ecb_decrypt(e[len(h):]).rstrip(b'\\0')\n"
       "print('SAME', int(e.startswith(h) and body == open(sys.argv[3], 'rb').read()))\n",
       DataPath(""), work.Sub("enciphered"), work.Sub("plain")});
  EXPECT_EQ(run.Output, "SAME 1\n") << run.Output.substr(0, 2000);
  // A restart shows the plain form.
  TMainQuorForm& third = Restart(kUiModePowerUser);
  EXPECT_FALSE(FindControl<QCheckBox>(third, "EncryptAccountInformationCheckBox")->isChecked());
}

TEST_F(AccountsTabTest, ATypedAddressFindsItsServerAndAnUnknownServerIsReported) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  PrivateNetworkDns dns({"mx-host=example.test,mail.example.test,10",
                         "host-record=mail.example.test,127.0.0.1"});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  TMainQuorForm& form = Ready(kUiModePowerUser);
  Leave(FindControl<QLineEdit>(form, "SingleUserPopAddrEdit"), "alice@example.test");
  EXPECT_EQ(FindControl<QLineEdit>(form, "SingleUserPopUseridEdit")->text(), "alice");
  ASSERT_TRUE(Eventually([&] {
    QCoreApplication::processEvents();
    return FindControl<QLineEdit>(form, "SingleUserPopServerEdit")->text() == "mail.example.test";
  }, 10000));
  const TRemoteAccountRef account = form.RemoteAccountByIndex(0);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->UserId(), "alice");
  EXPECT_EQ(account->GetHostText(false), "mail.example.test");
  EXPECT_EQ(FindControl<QTabBar>(form, "PopAccountsTabControl")->tabText(0), "alice@example.test");
  // A server no one knows is kept, and reported.
  Leave(FindControl<QLineEdit>(form, "SingleUserPopServerEdit"), "nohost.example.test");
  ASSERT_TRUE(Eventually([&] {
    QCoreApplication::processEvents();
    return !Asked.empty();
  }, 10000));
  EXPECT_EQ(Asked[0], "Could not locate POP server \"nohost.example.test\"");
  EXPECT_EQ(account->GetHostText(false), "nohost.example.test");
  // The same text left again looks nothing up. The DNS server's count is
  // read behind a question of the test's own: the server takes questions in
  // order and logs them in order, so a retry the look-up sent before (a slow
  // machine's) is in the log once the test's own is.
  const auto countBehindAFence = [&](const std::string& fence) {
    RunCommand({PythonPath(), "-c",
                "import socket, sys\ntry:\n    socket.gethostbyname(sys.argv[1])\n"
                "except OSError:\n    pass\n",
                fence});
    EXPECT_TRUE(Eventually([&] { return dns.QueriesFor("A", fence) > 0; }, 10000))
        << "the DNS server never logged the test's own question for " << fence;
    return dns.QueriesFor("A", "nohost.example.test");
  };
  ASSERT_TRUE(Eventually([&] {
    QCoreApplication::processEvents();
    return form.AccountLookupsRunning() == 0;
  }, 10000)) << "the look-up of nohost.example.test never ended";
  const int queries = countBehindAFence("fence-1.example.test");
  Leave(FindControl<QLineEdit>(form, "SingleUserPopServerEdit"), "nohost.example.test");
  EXPECT_EQ(form.AccountLookupsRunning(), 0);
  EXPECT_EQ(countBehindAFence("fence-2.example.test"), queries);
}

// The look-up of a typed address runs beside the window: while it waits on
// a DNS server that never answers, the local POP3 server (on the window's
// thread) still answers a reader at once.
TEST_F(AccountsTabTest, ALookUpWaitingOnASilentDnsServerLeavesThePop3ServerAnswering) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  PrivateNetworkDns dns({"mx-host=example.test,mail.example.test,10"});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  TMainQuorForm& form = Ready(kUiModePowerUser);
  // Waits far longer than the reader's answer may take, so that the
  // look-up is surely still waiting when it comes.
  SetTiming(form, &TFormTimings::MxLookupMs, 60000);
  SetTiming(form, &TFormTimings::HostLookupMs, 60000);
  form.UpdatePop3Server(TUpdateSender::Window);
  ASSERT_TRUE(form.Pop3Server1()->Active());
  Pop3Reader reader(form.Pop3Server1()->BoundPort());
  ASSERT_EQ(reader.ReadLine().rfind("+OK", 0), 0u);
  ASSERT_TRUE(dns.Silence()) << dns.Error();
  Leave(FindControl<QLineEdit>(form, "SingleUserPopAddrEdit"), "alice@example.test");
  EXPECT_EQ(FindControl<QLineEdit>(form, "SingleUserPopUseridEdit")->text(), "alice");
  ASSERT_GT(form.AccountLookupsRunning(), 0);
  reader.Send("NOOP");
  EXPECT_NE(reader.ReadLine(10000), "<none>");
  EXPECT_GT(form.AccountLookupsRunning(), 0);
  EXPECT_TRUE(FindControl<QLineEdit>(form, "SingleUserPopServerEdit")->text().isEmpty());
  reader.Send("QUIT");
  EXPECT_EQ(reader.ReadLine().rfind("+OK", 0), 0u);
  // The window going away stops the waiting look-up (its stop flag).
  const auto before = std::chrono::steady_clock::now();
  FForm.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(50));
}

// "Process using Halvorn" cleared on an account with downloaded mail: the
// local copies (processed and held) go, in Power User mode after a question
// whose Cancel keeps everything; the server's copies are not marked for
// deletion but given back (their UIDLs forgotten), so the next download
// fetches them again, as the question promises; another account's mail
// stays.
TEST_F(AccountsTabTest, ProcessUsingHalvornClearedRemovesTheLocalCopies) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    int Mode;
    std::deque<int> Answers;
    std::size_t Asked;
    bool Processing;
    int CopiesLeft;  // of the account's two
  } rows[] = {
      {"Power User, Cancel", kUiModePowerUser, {platform::mrCancel}, 1, true, 2},
      {"Power User, Yes", kUiModePowerUser, {platform::mrYes}, 1, false, 0},
      {"Advanced, no question", kUiModeAdvanced, {}, 0, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    StartTheRowWithoutAccounts();
    const TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef account = local->RemoteAccounts->Add();
    account->SetUserId("alice");
    account->SetPassword("pw");
    account->SetHost("pop.example.test", false);
    TRemoteAccountRef other = local->RemoteAccounts->Add();
    other->SetUserId("dave");
    other->SetHost("pop.other.test", false);
    const auto downloaded = [](TEmailMsgList& queue, const std::string& subject,
                               const TRemoteAccountRef& from) {
      TEmailMsgRef msg = AddMessage(queue, subject);
      msg->FSetUidl("UIDL-" + subject);
      msg->FSetSourceRemoteAccount(from);
      EXPECT_TRUE(msg->SaveToFile());
    };
    downloaded(*Repository().ProcessedIncoming(), "processed", account);
    downloaded(*Repository().Pendhold(), "held", account);
    account->SetUidlStatus("UIDL-processed", us_Read);
    account->SetUidlStatus("UIDL-held", us_Downloaded);
    downloaded(*Repository().ProcessedIncoming(), "others", other);
    TMainQuorForm& form = Ready(row.Mode);
    ASSERT_EQ(FindControl<QTabBar>(form, "PopAccountsTabControl")->currentIndex(), 0);
    ASSERT_EQ(FindControl<QLineEdit>(form, "SingleUserPopUseridEdit")->text(), "alice");
    Asked.clear();
    Answers = row.Answers;
    FindControl<QCheckBox>(form, "EnablePopAccCheckBox")->click();
    EXPECT_EQ(Asked.size(), row.Asked);
    if (row.Asked > 0) {
      EXPECT_EQ(Asked[0],
                "Halvorn has downloaded 2 email from this account.\r\nWould you like to delete "
                "the local copies?\r\nNote: These email are still on your server and will be "
                "downloaded unprocessed next time you check your mail.");
    }
    EXPECT_EQ(FindControl<QCheckBox>(form, "EnablePopAccCheckBox")->isChecked(), row.Processing);
    EXPECT_EQ(account->ProcessUsingQuor.load(), row.Processing);
    std::vector<TEmailMsgRef> left;
    Repository().ProcessedIncoming()->CollectByRemoteAccount(account->UniqueId(), left);
    Repository().Pendhold()->CollectByRemoteAccount(account->UniqueId(), left);
    EXPECT_EQ(static_cast<int>(left.size()), row.CopiesLeft);
    const std::pair<const char*, TUidlStatus> states[] = {{"processed", us_Read},
                                                          {"held", us_Downloaded}};
    for (const auto& [subject, before] : states)
      EXPECT_EQ(account->GetUidlStatus(std::string("UIDL-") + subject),
                row.CopiesLeft > 0 ? before : us_NonExistant)
          << subject;
    std::vector<TEmailMsgRef> others;
    Repository().ProcessedIncoming()->CollectByRemoteAccount(other->UniqueId(), others);
    EXPECT_EQ(others.size(), 1u);
  }
}

TEST_F(AccountsTabTest, AutoStartWritesTheDesktopEntryAndRemovesItAfterAQuestion) {
  TempFolder config;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
  const std::string entry = config.Path() + "/autostart/halvorn.desktop";
  // The entry starts the running program (its quoting is the entry's own
  // test's).
  const std::string program = RunningProgramFile();
  {
    TMainQuorForm& form = Ready(kUiModeLite);
    // No entry: the item shows clear, whatever the menu started with.
    form.AutoStart1Click(false);
    EXPECT_FALSE(FindControl<QAction>(form, "AutoStart1")->isChecked());
    FindControl<QAction>(form, "AutoStart1")->trigger();
    EXPECT_TRUE(FindControl<QAction>(form, "AutoStart1")->isChecked());
    EXPECT_TRUE(platform::AutostartEntryNamesProgram(entry, program));
    EXPECT_TRUE(Asked.empty());
    // Turning it off asks; Cancel keeps it.
    Answers = {platform::mrCancel};
    FindControl<QAction>(form, "AutoStart1")->trigger();
    EXPECT_TRUE(FindControl<QAction>(form, "AutoStart1")->isChecked());
    EXPECT_TRUE(std::filesystem::exists(entry));
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0],
              "Turning this option off will prevent Halvorn from starting up when you start your "
              "machine.\r\nAre you sure you want to do this?");
    FindControl<QAction>(form, "AutoStart1")->trigger();  // answered Cancel again: still on
  }
  // A restart shows the entry; Yes removes it.
  FForm.reset();
  TMainQuorForm& again = Ready(kUiModeLite);
  FindControl<QAction>(again, "AutoStart1")->setChecked(false);
  again.AutoStart1Click(false);
  EXPECT_TRUE(FindControl<QAction>(again, "AutoStart1")->isChecked());
  Answers = {platform::mrYes};
  FindControl<QAction>(again, "AutoStart1")->trigger();
  EXPECT_FALSE(FindControl<QAction>(again, "AutoStart1")->isChecked());
  EXPECT_FALSE(std::filesystem::exists(entry));
  if (old != nullptr) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(AccountsTabTest, TheSelectiveOpenRelayNeedsDeveloperModeAndAYes) {
  TMainQuorForm& form = Ready(kUiModePowerUser);
  SelectiveOpenRelay.store(false);
  ::unsetenv("IsVostek");
  ASSERT_FALSE(IsDeveloperMode());
  // Outside developer mode the key does nothing and asks nothing.
  form.FormKeyUpSelectiveOpenRelay();
  EXPECT_FALSE(SelectiveOpenRelay.load());
  EXPECT_TRUE(Asked.empty());
  ::setenv("IsVostek", "Yes", 1);
  Answers = {platform::mrNo};
  form.FormKeyUpSelectiveOpenRelay();
  EXPECT_FALSE(SelectiveOpenRelay.load());
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0],
            "Act as a Selective Open Relay?\r\nHalvorn will relay probes for anyone. Internal use "
            "only.\r\nContinue?");
  Answers = {platform::mrYes};
  form.FormKeyUpSelectiveOpenRelay();
  ::unsetenv("IsVostek");
  EXPECT_TRUE(SelectiveOpenRelay.load());
  EXPECT_EQ(form.windowTitle(), "Selective Open Relay!");
  // Never stored.
  const std::string settings = form.BuildSettingsText();
  EXPECT_EQ(settings.find("Relay"), std::string::npos);
  EXPECT_EQ(settings.find("SOR"), std::string::npos);
  SelectiveOpenRelay.store(false);
}

TEST_F(AccountsTabTest, TheWebmailPageShowsNoAccountsOnlyInLiteMode) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    int Mode;
    bool WithAccount;
    const char* Page;
    QStringList Tabs;
  } rows[] = {
      {"Lite, none", kUiModeLite, false, "NoAccounts", {}},
      {"Lite, one", kUiModeLite, true, "Default", {"carol@msn.com"}},
      {"Advanced, none", kUiModeAdvanced, false, "Default", {"New Webmail Account"}},
      {"Power User, one", kUiModePowerUser, true, "Default", {"New Webmail Account", "carol@msn.com"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    StartTheRowWithoutAccounts();
    const TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    // A POP account never shows here.
    local->RemoteAccounts->Add()->SetHost("pop.example.test", false);
    if (row.WithAccount) {
      TRemoteAccountRef account = local->RemoteAccounts->Add();
      account->SetUserId("carol");
      account->SetHost("msn", false);
    }
    TMainQuorForm& form = Ready(row.Mode);
    ExpectStrip(form, "WebmailAccountsNotebook", "WebmailAccountsTabControl", row.Page, row.Tabs);
    // Lite mode shows the accounts but edits none.
    const bool lite = row.Mode == kUiModeLite;
    EXPECT_EQ(FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->isEnabled(), !lite);
    EXPECT_EQ(FindControl<QCheckBox>(form, "WebmailAccEnabledCheckBox")->isHidden(), lite);
    if (row.WithAccount) {
      FindControl<QTabBar>(form, "WebmailAccountsTabControl")
          ->setCurrentIndex(static_cast<int>(row.Tabs.size()) - 1);
      EXPECT_EQ(FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->text(), "carol@msn.com");
    }
  }
}

TEST_F(AccountsTabTest, ANewUserEntersWebmailAccountsAndARestartShowsThem) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Ready(kUiModeAdvanced);
  // Typing renames the tab; an address without "@" is of the first service.
  FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->setText("carol");
  emit FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->textEdited("carol");
  EXPECT_EQ(FindControl<QTabBar>(form, "WebmailAccountsTabControl")->tabText(0), "carol");
  emit FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->editingFinished();
  EXPECT_EQ(FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->text(), "carol@hotmail.com");
  Leave(FindControl<TPasswordEdit>(form, "WebmailPasswordEdit"), QString::fromUtf8("p\xC3\xA4ss"));
  EXPECT_EQ(TabCaptions(FindControl<QTabBar>(form, "WebmailAccountsTabControl")),
            (QStringList{"New Webmail Account", "carol@hotmail.com"}));
  // The options are written at once.
  FindControl<QCheckBox>(form, "WebmailAccountsUnreadOnlyCheckBox")->click();
  FindControl<QCheckBox>(form, "WebmailAccountsMarkReadCheckBox")->click();
  // A second account on the "New Webmail Account" tab, of the second
  // service whatever the case of its domain.
  FindControl<QTabBar>(form, "WebmailAccountsTabControl")->setCurrentIndex(0);
  EXPECT_TRUE(FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->text().isEmpty());
  EXPECT_TRUE(FindControl<QCheckBox>(form, "WebmailAccountsMarkReadCheckBox")->isChecked());
  Leave(FindControl<QLineEdit>(form, "WebmailEmailAddressEdit"), "Dave@MSN.com");
  EXPECT_EQ(FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->text(), "Dave@msn.com");
  Leave(FindControl<TPasswordEdit>(form, "WebmailPasswordEdit"), "pw2");
  FindControl<QCheckBox>(form, "WebmailAccEnabledCheckBox")->click();
  EXPECT_TRUE(Asked.empty()) << Asked.front();
  // The local account took the first account's credentials; the POP page
  // shows no web-mail account.
  EXPECT_EQ(CurrentLocalAccount().UserId(), "carol");
  EXPECT_EQ(CurrentLocalAccount().Password(), "p\xC3\xA4ss");
  form.SingleUserPopAccTabSheetShow();
  EXPECT_EQ(TabCaptions(FindControl<QTabBar>(form, "PopAccountsTabControl")), QStringList{});

  form.SaveAccounts();
  const AcctSavedFile ini = AcctSavedFile::Read();
  const std::string local = ini.ReadString("LocalAccounts", "UniqueIds", "");
  ASSERT_FALSE(local.empty());
  TStringList ids;
  ids.SetCommaText(ini.ReadString(local, "RemoteAccounts", ""));
  ASSERT_EQ(ids.Count(), 2);
  struct Saved {
    std::string UserId, Hosts, Port, Enabled;  // Port holds the option bits
  } expected[] = {{"carol", "Hotmail", "1", "1"}, {"Dave", "msn", "2", "0"}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].UserId);
    EXPECT_EQ(ini.ReadString(ids[i], "UserId", ""), expected[i].UserId);
    EXPECT_EQ(ini.ReadString(ids[i], "Hosts", "").rfind(expected[i].Hosts, 0), 0u)
        << ini.ReadString(ids[i], "Hosts", "");
    EXPECT_EQ(ini.ReadString(ids[i], "Port", ""), expected[i].Port);
    EXPECT_EQ(ini.ReadString(ids[i], "ProcessUsingQuor", ""), expected[i].Enabled);
  }

  TMainQuorForm& again = Restart(kUiModeAdvanced);
  EXPECT_EQ(TabCaptions(FindControl<QTabBar>(again, "WebmailAccountsTabControl")),
            (QStringList{"New Webmail Account", "carol@hotmail.com", "Dave@msn.com"}));
  FindControl<QTabBar>(again, "WebmailAccountsTabControl")->setCurrentIndex(1);
  EXPECT_TRUE(FindControl<QCheckBox>(again, "WebmailAccountsUnreadOnlyCheckBox")->isChecked());
  EXPECT_FALSE(FindControl<QCheckBox>(again, "WebmailAccountsMarkReadCheckBox")->isChecked());
  EXPECT_TRUE(FindControl<QCheckBox>(again, "WebmailAccEnabledCheckBox")->isChecked());
  EXPECT_TRUE(FindControl<QCheckBox>(again, "MaskWebmailPassCheckBox")->isChecked());
  FindControl<QTabBar>(again, "WebmailAccountsTabControl")->setCurrentIndex(2);
  EXPECT_FALSE(FindControl<QCheckBox>(again, "WebmailAccEnabledCheckBox")->isChecked());
  const TRemoteAccountRef carol = again.CurrentLocalAccount()->RemoteAccounts->FindByUserId("carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->Password(), "p\xC3\xA4ss");
  EXPECT_TRUE(carol->IsHotmail());
}

TEST_F(AccountsTabTest, LeavingAnIncompleteOrEmptiedWebmailTab) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Ready(kUiModeAdvanced);
  Leave(FindControl<QLineEdit>(form, "WebmailEmailAddressEdit"), "carol");
  ASSERT_EQ(CurrentRemoteCount(), 1);
  // A control character is refused; the account keeps its password.
  Leave(FindControl<TPasswordEdit>(form, "WebmailPasswordEdit"), "a\nb");
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_NE(Asked[0].find("Password cannot hold"), std::string::npos) << Asked[0];
  EXPECT_TRUE(FindControl<TPasswordEdit>(form, "WebmailPasswordEdit")->text().isEmpty());
  // Only the address: No keeps the tab; Yes to All leaves it and silences
  // the POP page's question too; cleared, it leaves both boxes empty.
  Asked.clear();
  ASSERT_NO_FATAL_FAILURE(ExpectLeavingAnIncompleteTabAsks(
      form, "WebmailAccountsTabControl", 1, 0, "WebmailEmailAddressEdit", "New Webmail Account"));
  // The delete button asks first.
  Leave(FindControl<QLineEdit>(form, "WebmailEmailAddressEdit"), "erin");
  Answers = {platform::mrNo};
  FindControl<QPushButton>(form, "DelWebmailAccButton")->click();
  EXPECT_EQ(CurrentRemoteCount(), 1);
  Answers = {platform::mrYes};
  FindControl<QPushButton>(form, "DelWebmailAccButton")->click();
  EXPECT_EQ(CurrentRemoteCount(), 0);
  EXPECT_EQ(Asked.back(), "Are you sure you want to delete this account?");
  // The POP page no longer asks about an incomplete account either (a new
  // one is made there in Power User mode).
  Asked.clear();
  UiMode.store(kUiModePowerUser);
  QCoreApplication::processEvents();
  form.SingleUserAccountsTabSheetShow();
  Leave(FindControl<QLineEdit>(form, "SingleUserPopUseridEdit"), "alice");
  ASSERT_EQ(CurrentRemoteCount(), 1);
  FindControl<QTabBar>(form, "PopAccountsTabControl")->setCurrentIndex(1);
  EXPECT_EQ(FindControl<QTabBar>(form, "PopAccountsTabControl")->currentIndex(), 1);
  EXPECT_TRUE(Asked.empty());
}

// What a page shown offers a user: nothing visible lies outside it or
// overlaps; every visible input is named for assistive technology and
// taken by Tab; a masked box reads as a password field.
void ExpectPageUsable(QWidget& page) {
  ExpectControlsInsideAndApart(page);
  for (QWidget* control : page.findChildren<QWidget*>()) {
    const std::string name = control->objectName().toStdString();
    if (!control->isVisible() || name.empty() || name.rfind("qt_", 0) == 0) continue;
    auto* box = qobject_cast<QLineEdit*>(control);
    const bool input = box != nullptr || qobject_cast<QAbstractButton*>(control) != nullptr ||
                       qobject_cast<QComboBox*>(control) != nullptr ||
                       qobject_cast<QTabBar*>(control) != nullptr;
    if (!input) continue;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    ASSERT_NE(accessible, nullptr) << name;
    EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << name;
    EXPECT_TRUE(control->focusPolicy() & Qt::TabFocus) << name;
    if (box != nullptr && box->echoMode() == QLineEdit::Password) {
      EXPECT_TRUE(accessible->state().passwordEdit) << name;
    }
  }
}

// Shows the server page of Server Options that holds the named control.
void ServerPageOf(TMainQuorForm& form, const char* name) {
  for (int i = 0; i < FindControl<QTabWidget>(form, "ServerOptionsPageControl")->count(); ++i)
    if (FindControl<QTabWidget>(form, "ServerOptionsPageControl")
            ->widget(i)
            ->findChild<QWidget*>(QString::fromLatin1(name)))
      FindControl<QTabWidget>(form, "ServerOptionsPageControl")->setCurrentIndex(i);
  QCoreApplication::processEvents();
}

std::string ReachedNames(const std::vector<QWidget*>& reached) {
  std::string names;
  for (QWidget* widget : reached)
    names += " [" + (widget != nullptr ? KeyboardFocusName(widget) : std::string("nothing")) + "]";
  return names;
}

// The mnemonics of the main window's current tab. A letter may be shared
// (with a shown tab of any tab bar on screen, or another control): the focus
// then moves among the page's sharers on repeated Alt+letter presses before
// it goes to a main tab of that letter, so each control of the page that
// takes it must be reached within as many presses as there are sharers, and
// before the page is left. A letter of
// one control alone puts the focus on it at once (a label's buddy; a lone
// push button would open its dialog, so it is not pressed). Every letter
// starts from the page as shown.
void ExpectMnemonicsReachTheirControls(TMainQuorForm& form, const std::function<void()>& show) {
  QWidget* page = FindControl<QTabWidget>(form, "MainPageControl")->currentWidget();
  std::map<char, std::vector<std::string>> sharers;
  std::map<char, std::vector<std::pair<std::string, QWidget*>>> targets;
  for (QTabWidget* tabs : form.findChildren<QTabWidget*>()) {
    if (!tabs->isVisible()) continue;
    for (int i = 0; i < tabs->count(); ++i)
      if (tabs->isTabVisible(i) && CaptionMnemonic(tabs->tabText(i)) != 0)
        sharers[CaptionMnemonic(tabs->tabText(i))].push_back(
            "the tab " + platform::ToCodePage1252(tabs->tabText(i)));
  }
  for (QWidget* control : page->findChildren<QWidget*>()) {
    if (!control->isVisible()) continue;
    QWidget* target = nullptr;
    QString caption;
    if (auto* label = qobject_cast<QLabel*>(control)) {
      caption = label->text();
      target = label->buddy();
      if (CaptionMnemonic(caption) != 0) {
        EXPECT_NE(target, nullptr) << caption.toStdString() << " has no buddy";
      }
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      caption = button->text();
      target = button;
    } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
      caption = group->title();
    }
    const char letter = CaptionMnemonic(caption);
    if (letter == 0) continue;
    const std::string name = platform::ToCodePage1252(caption);
    sharers[letter].push_back(name);
    if (target != nullptr && target->isEnabled()) targets[letter].emplace_back(name, target);
  }
  for (const auto& [letter, wanted] : targets) {
    const std::size_t shared = sharers[letter].size();
    if (shared == 1 && qobject_cast<QPushButton*>(wanted.front().second) != nullptr) continue;
    const int key = MnemonicKey(letter);
    // A press that switched tabs is undone before the next letter. A letter
    // of one check box alone clicks it once Qt's animation of the press ends
    // (turning a server off disables the controls of later letters): that
    // click is awaited, and only controls still enabled are looked for.
    show();
    const auto pressed = [page] {
      const QList<QAbstractButton*> buttons = page->findChildren<QAbstractButton*>();
      return std::any_of(buttons.begin(), buttons.end(),
                         [](const QAbstractButton* button) { return button->isDown(); });
    };
    for (int wait = 0; wait < 500 && pressed(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      QApplication::processEvents();
    }
    QApplication::processEvents();
    std::vector<std::pair<std::string, QWidget*>> live;
    for (const auto& [name, target] : wanted)
      if (target->isEnabled() && target->isVisible()) live.emplace_back(name, target);
    if (live.empty()) continue;
    Focus(FindControl<QTabWidget>(form, "MainPageControl")->tabBar());
    std::vector<QWidget*> reached;
    // The page's own controls come before a main tab of the same letter:
    // what is reached once the page is left does not count.
    for (std::size_t press = 0; press < shared; ++press) {
      QWidget* from = QApplication::focusWidget();
      SendKey(from != nullptr ? from : FindControl<QTabWidget>(form, "MainPageControl")->tabBar(),
              key, Qt::AltModifier, QString(QLatin1Char(letter)));
      QApplication::processEvents();
      if (FindControl<QTabWidget>(form, "MainPageControl")->currentWidget() != page) break;
      reached.push_back(QApplication::focusWidget());
    }
    std::string among;
    for (const std::string& sharer : sharers[letter]) among += " [" + sharer + "]";
    for (const auto& [name, target] : live) {
      EXPECT_NE(std::find(reached.begin(), reached.end(), target), reached.end())
          << "Alt+" << letter << " of " << name << " is not reached in " << shared
          << " presses; shared by" << among << "; reached " << ReachedNames(reached);
    }
  }
}

// Tab from the main tab bar walks every account and option page of each mode
// that shows it in reading order, exactly (in Power User mode the tabs do not
// fit and the bar shows its scroll arrows, which are no Tab stops); each
// mnemonic of the page lands on its control, before a main tab's.
TEST_F(AccountsTabTest, TabAndMnemonicsReachEveryControlInReadingOrder) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    int Mode;
    bool WithAccount;
    std::function<void(TMainQuorForm&)> Show;
    std::vector<std::string> Order;
  };
  const auto accounts = [](const char* page) {
    return [page](TMainQuorForm& form) {
      ShowTabPages(form, {"SingleUserAccountsTabSheet", page});
    };
  };
  const auto tab = [](const char* page, int inner = -1) {
    return [page, inner](TMainQuorForm& form) {
      ShowTabPages(form, {page});
      if (inner < 0) return;
      QTabWidget* pages = FindControl<QTabWidget>(form, "MainPageControl")
                              ->currentWidget()
                              ->findChild<QTabWidget*>();
      pages->setCurrentIndex(inner);
    };
  };
  const std::vector<Row> rows = {
      {"Lite POP none",
       kUiModeLite,
       false,
       accounts("SingleUserPopAccTabSheet"),
       {"AccountsPageControl.tabs"}},
      {"Lite POP one",
       kUiModeLite,
       true,
       accounts("SingleUserPopAccTabSheet"),
       {"AccountsPageControl.tabs", "Default.tabs", "SingleUserPopAddrEdit",
        "SingleUserPopUseridEdit", "SingleUserPopPasswordEdit", "SingleUserPopServerEdit",
        "SingleUserPopPortIntEdit", "EnablePopAccCheckBox", "MaskPopPassCheckBox",
        "DelPopAccButton"}},
      {"Lite webmail",
       kUiModeLite,
       false,
       accounts("WebmailAccTabSheet"),
       {"AccountsPageControl.tabs", "WebmailHelpButton"}},
      {"Advanced webmail",
       kUiModeAdvanced,
       false,
       accounts("WebmailAccTabSheet"),
       {"AccountsPageControl.tabs", "Default.tabs", "WebmailEmailAddressEdit",
        "WebmailPasswordEdit", "MaskWebmailPassCheckBox", "WebmailAccountsUnreadOnlyCheckBox",
        "WebmailAccountsMarkReadCheckBox", "WebmailAccEnabledCheckBox", "DelWebmailAccButton"}},
      {"Advanced receiving",
       kUiModeAdvanced,
       false,
       tab("ReceivingOptionsTabSheet"),
       {"AddInfoTypeRadioGroupItem0", "QuorInfoButtonsRadioGroupItem0", "QuorInfoLocationComboBox",
        "CategoryPromptCheckBox", "AddMultipartAltCheckBox", "DeleteReportsIntEdit",
        "PendholdTimeMaskEdit", "BackupTimeMaskEdit"}},
      {"Power User POP one",
       kUiModePowerUser,
       true,
       accounts("SingleUserPopAccTabSheet"),
       {"AccountsPageControl.tabs", "Default.tabs", "SingleUserPopAddrEdit",
        "SingleUserPopUseridEdit", "SingleUserPopPasswordEdit", "SingleUserPopServerEdit",
        "SingleUserPopPortIntEdit", "EnablePopAccCheckBox", "MaskPopPassCheckBox",
        "DelPopAccButton"}},
      {"Power User SMTP",
       kUiModePowerUser,
       true,
       accounts("SingleUserSMTPAccTabSheet"),
       {"AccountsPageControl.tabs", "SingleUserSmptUseridEdit", "SingleUserSmptPasswordEdit",
        "SingleUserSmptServerEdit", "SingleUserSmptPortIntEdit", "SingleUserSmptMaskCheckBox"}},
      {"Power User LocalHost",
       kUiModePowerUser,
       true,
       accounts("SingleUserLocalAccTabSheet"),
       {"AccountsPageControl.tabs", "SingleUserUseridEdit", "SingleUserPasswordEdit",
        "SingleUserMaskPasswordCheckBox", "EncryptAccountInformationCheckBox"}},
      {"Power User webmail",
       kUiModePowerUser,
       true,
       accounts("WebmailAccTabSheet"),
       {"AccountsPageControl.tabs", "Default.tabs", "WebmailEmailAddressEdit",
        "WebmailPasswordEdit", "MaskWebmailPassCheckBox", "WebmailAccountsUnreadOnlyCheckBox",
        "WebmailAccountsMarkReadCheckBox", "WebmailAccEnabledCheckBox", "DelWebmailAccButton"}},
      {"Power User receiving",
       kUiModePowerUser,
       true,
       tab("ReceivingOptionsTabSheet"),
       {"AddInfoTypeRadioGroupItem0", "QuorInfoButtonsRadioGroupItem0", "QuorInfoLocationComboBox",
        "CategoryPromptCheckBox", "AddMultipartAltCheckBox", "DeleteReportsIntEdit",
        "PendholdTimeMaskEdit", "BackupTimeMaskEdit", "AttachedFilesCheckBox",
        "FileExtensionsButton"}},
      {"Power User sending",
       kUiModePowerUser,
       true,
       tab("SendingOptionsTabSheet"),
       {"ProcessOutgoingCheckBox", "RemoveQuorInfoCheckBox", "WhiteListMsgidsCheckBox",
        "HoldMailCheckBox", "BackgroundSmptCheckBox"}},
      {"POP3 server",
       kUiModePowerUser,
       true,
       tab("ServerOptionsTabSheet", 0),
       {"ServerOptionsPageControl.tabs", "PopServerActiveCheckBox", "AutoSelectPopPortCheckBox",
        "RestrictToLocalCheckBox", "MaxConnectEdit", "AnyPopLocalHostCheckBox",
        "PopReturnAllOnDirectCheckBox", "PopServerTimeoutEdit", "AutoPopDownloadCheckBox",
        "AutoPopDownloadIntEdit", "RestoreOptionDefaultsButton"}},
      {"SMTP server",
       kUiModePowerUser,
       true,
       tab("ServerOptionsTabSheet", 1),
       {"ServerOptionsPageControl.tabs", "SMTPActiveCheckBox", "AutoSelectSmtpPortCheckBox",
        "LocalSmtpOnlyCheckBox", "MaxSmtpConnectionsEdit", "AnySmptLocalHostCheckBox",
        "SMTPSizeLimitMaskEdit", "SmtpServerTimeoutEdit", "CheckDestinationServerCheckBox",
        "RestoreSmtpDefaultsButton"}},
      {"POP3 client",
       kUiModePowerUser,
       true,
       tab("ClientOptionsTabSheet", 0),
       {"ClientOptionsPageControl.tabs", "Pop3ClientActiveCheckBox", "PopCheckAtStartCheckBox",
        "CheckMailTimeEdit", "PopClientTimeoutEdit", "MaxPopFailuresMaskEdit"}},
      {"SMTP client",
       kUiModePowerUser,
       true,
       tab("ClientOptionsTabSheet", 1),
       {"ClientOptionsPageControl.tabs", "SmtpClientActiveCheckBox", "SmtpSendAtStartCheckBox",
        "RetrySmtpSendEdit", "SmtpMaxRetrysMaskEdit", "SmtpClientTimeoutEdit",
        "MaxSMTPFailuresMaskEdit"}},
  };
  for (const bool mnemonics : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.Name) + (mnemonics ? " mnemonics" : " walk"));
      FForm.reset();
      // The closing save made the backup too: a start without the file
      // would load it.
      std::filesystem::remove(GetAccountsFilePath());
      std::filesystem::remove(GetDataDir() + "/QuorAccounts.txt.bak");
      EndAccountsModule();
      StartAccountsModule();
      if (row.WithAccount) {
        TRemoteAccountRef account = MakeLocalAccount("bob", "secret")->RemoteAccounts->Add();
        account->SetUserId("alice");
        account->SetPassword("pw");
        account->SetHost("pop.example.test", false);
      }
      TMainQuorForm& form = Ready(row.Mode);
      form.ShowModeLayout();
      // The Protection tab shows while the built-in rule is on, as it is
      // in a running program.
      FindControl<QTabWidget>(form, "MainPageControl")
          ->setTabVisible(FindControl<QTabWidget>(form, "MainPageControl")
                              ->indexOf(FindControl<QWidget>(form, "ProtectionTabSheet")),
                          true);
      form.ShowOptionPages();
      form.ShowReceivingOptions();
      form.resize(720, 560);
      ShowActive(&form);
      row.Show(form);
      QApplication::processEvents();
      if (mnemonics) {
        ExpectMnemonicsReachTheirControls(form, [&] { row.Show(form); });
      } else {
        EXPECT_EQ(
            KeyboardTabWalk(FindControl<QTabWidget>(form, "MainPageControl")->tabBar(),
                            FindControl<QTabWidget>(form, "MainPageControl")->currentWidget()),
            row.Order);
      }
      form.hide();
    }
  }
}

// Alt+P is both the Protection tab's letter and the LocalHost page's
// "&Password:". On that page it reaches the password box and the page
// stays, and pressed again (after the page's other sharer) shows the
// Protection tab; on a page with no
// control of that letter it shows the Protection tab at once, as every
// tab's letter does.
TEST_F(AccountsTabTest, ALetterOfAMainTabReachesThePageThatSharesItFirst) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  MakeLocalAccount("bob", "secret");
  TMainQuorForm& form = Ready(kUiModePowerUser);
  form.ShowModeLayout();
  FindControl<QTabWidget>(form, "MainPageControl")
      ->setTabVisible(FindControl<QTabWidget>(form, "MainPageControl")
                          ->indexOf(FindControl<QWidget>(form, "ProtectionTabSheet")),
                      true);
  ShowActive(&form);
  const auto altP = [&form] {
    Focus(FindControl<QTabWidget>(form, "MainPageControl")->tabBar());
    SendKey(FindControl<QTabWidget>(form, "MainPageControl")->tabBar(), Qt::Key_P, Qt::AltModifier,
            QStringLiteral("p"));
    QApplication::processEvents();
  };

  ShowTabPages(form, {"SingleUserAccountsTabSheet", "SingleUserLocalAccTabSheet"});
  altP();
  EXPECT_EQ(QApplication::focusWidget(),
            FindControl<TPasswordEdit>(form, "SingleUserPasswordEdit"));
  EXPECT_EQ(FindControl<QTabWidget>(form, "MainPageControl")->currentWidget(),
            FindControl<QWidget>(form, "SingleUserAccountsTabSheet"));
  EXPECT_EQ(FindControl<QTabWidget>(form, "AccountsPageControl")->currentWidget(),
            FindControl<QWidget>(form, "SingleUserLocalAccTabSheet"));
  // Pressed again it goes round the page's sharers, the "&POP Accounts" tab
  // of the page last, then on to the main tab.
  SendKey(FindControl<TPasswordEdit>(form, "SingleUserPasswordEdit"), Qt::Key_P, Qt::AltModifier,
          QStringLiteral("p"));
  QApplication::processEvents();
  EXPECT_EQ(FindControl<QTabWidget>(form, "MainPageControl")->currentWidget(),
            FindControl<QWidget>(form, "SingleUserAccountsTabSheet"));
  EXPECT_NE(FindControl<QTabWidget>(form, "AccountsPageControl")->currentWidget(),
            FindControl<QWidget>(form, "SingleUserLocalAccTabSheet"));
  SendKey(QApplication::focusWidget(), Qt::Key_P, Qt::AltModifier, QStringLiteral("p"));
  QApplication::processEvents();
  EXPECT_EQ(FindControl<QTabWidget>(form, "MainPageControl")->currentWidget(),
            FindControl<QWidget>(form, "ProtectionTabSheet"));

  ShowTabPages(form, {"HelpTabSheet"});
  altP();
  EXPECT_EQ(FindControl<QTabWidget>(form, "MainPageControl")->currentWidget(),
            FindControl<QWidget>(form, "ProtectionTabSheet"));
  form.hide();
}

// Pictures of every page for review (the test's output folder): the POP page
// with no account, one account and the "New Pop Account" tab, the SMTP and
// LocalHost pages, both option tabs (servers listening and switched off),
// the Receiving tab in Advanced and Power User mode with each page of the
// added information, and the Sending tab; each page laid out and usable.
TEST_F(AccountsTabTest, ScreenshotsOfThePages) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const std::string folder = OutputFolder("accounts-pages");
  TMainQuorForm& form = Ready(kUiModeLite);
  form.resize(720, 560);
  form.show();
  const auto shoot = [&](QWidget* tab, const std::string& name) {
    SCOPED_TRACE(name);
    FindControl<QTabWidget>(form, "MainPageControl")->setCurrentWidget(tab);
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.grab().save(QString::fromStdString(folder + "/" + name + ".png")));
    ExpectPageUsable(*tab);
  };
  shoot(FindControl<QWidget>(form, "SingleUserAccountsTabSheet"), "pop-lite-none");
  TRemoteAccountRef account = CurrentLocalAccount().RemoteAccounts->Add();
  account->SetUserId("alice");
  account->SetPassword("pw");
  account->SetEmailAddress("alice@example.test");
  account->SetHost("pop.example.test", false);
  UiMode.store(kUiModePowerUser);
  QCoreApplication::processEvents();
  form.SingleUserAccountsTabSheetShow();
  shoot(FindControl<QWidget>(form, "SingleUserAccountsTabSheet"), "pop-power-one");
  // The account tabs are shown above the fields.
  EXPECT_TRUE(FindControl<QTabBar>(form, "PopAccountsTabControl")->isVisible());
  EXPECT_GT(FindControl<QTabBar>(form, "PopAccountsTabControl")->height(), 10)
      << FindControl<QTabBar>(form, "PopAccountsTabControl")->geometry().height() << " "
      << FindControl<QTabBar>(form, "PopAccountsTabControl")->sizeHint().height();
  FindControl<QTabBar>(form, "PopAccountsTabControl")->setCurrentIndex(1);
  shoot(FindControl<QWidget>(form, "SingleUserAccountsTabSheet"), "pop-power-new");
  ShowTabPages(form, {"SingleUserSMTPAccTabSheet"});
  shoot(FindControl<QWidget>(form, "SingleUserAccountsTabSheet"), "smtp");
  ShowTabPages(form, {"SingleUserLocalAccTabSheet"});
  shoot(FindControl<QWidget>(form, "SingleUserAccountsTabSheet"), "localhost");
  ShowTabPages(form, {"WebmailAccTabSheet"});
  shoot(FindControl<QWidget>(form, "SingleUserAccountsTabSheet"), "webmail-power-new");
  UiMode.store(kUiModeLite);
  form.SingleUserAccountsTabSheetShow();
  shoot(FindControl<QWidget>(form, "SingleUserAccountsTabSheet"), "webmail-lite-none");
  UiMode.store(kUiModeAdvanced);
  form.SingleUserAccountsTabSheetShow();
  shoot(FindControl<QWidget>(form, "ReceivingOptionsTabSheet"), "receiving-advanced");
  UiMode.store(kUiModePowerUser);
  QCoreApplication::processEvents();
  form.SingleUserAccountsTabSheetShow();
  // Each page of the information the processing adds.
  for (int i = 0; i < 4; ++i) {
    auto* radio = form.findChild<QAbstractButton*>(QStringLiteral("AddInfoTypeRadioGroupItem%1").arg(i));
    ASSERT_NE(radio, nullptr) << i;
    ShowTabPages(form, {"ReceivingOptionsTabSheet"});
    radio->click();
    shoot(FindControl<QWidget>(form, "ReceivingOptionsTabSheet"),
          "receiving-power-user-info-" + std::to_string(i));
  }
  shoot(FindControl<QWidget>(form, "SendingOptionsTabSheet"), "sending");
  // The server pages with the servers listening, then switched off.
  form.UpdatePop3Server(TUpdateSender::Window);
  form.UpdateSmtpServer(TUpdateSender::Window);
  for (const bool active : {true, false}) {
    if (!active) {
      ShowTabPages(form, {"ServerOptionsTabSheet"});
      for (const char* box : {"PopServerActiveCheckBox", "SMTPActiveCheckBox"}) {
        ServerPageOf(form, box);
        form.findChild<QAbstractButton*>(QString::fromLatin1(box))->click();
      }
    }
    for (int i = 0; i < FindControl<QTabWidget>(form, "ServerOptionsPageControl")->count(); ++i) {
      FindControl<QTabWidget>(form, "ServerOptionsPageControl")->setCurrentIndex(i);
      shoot(
          FindControl<QWidget>(form, "ServerOptionsTabSheet"),
          std::string("server-options-") + (active ? "active-" : "inactive-") + std::to_string(i));
    }
  }
  for (int i = 0; i < FindControl<QTabWidget>(form, "ClientOptionsPageControl")->count(); ++i) {
    FindControl<QTabWidget>(form, "ClientOptionsPageControl")->setCurrentIndex(i);
    shoot(FindControl<QWidget>(form, "ClientOptionsTabSheet"),
          "client-options-" + std::to_string(i));
  }
  // The question of leaving an incomplete account, as the user sees it.
  ShowTabPages(form, {"SingleUserAccountsTabSheet", "SingleUserPopAccTabSheet"});
  FindControl<QTabBar>(form, "PopAccountsTabControl")
      ->setCurrentIndex(FindControl<QTabBar>(form, "PopAccountsTabControl")->count() - 1);
  Leave(FindControl<QLineEdit>(form, "SingleUserPopUseridEdit"), "carol");
  platform::SetMessageDlgAnswerHook({});
  SetAskUserOffscreenForTests(true);
  std::string asked;
  WhenOpen<platform::TQuorMsgDlg>([&](platform::TQuorMsgDlg* dialog) {
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->grab().save(QString::fromStdString(folder + "/incomplete-question.png")));
    ExpectControlsInsideAndApart(*dialog);
    asked = platform::ToCodePage1252(dialog->MessageLabel()->text());
    QPushButton* no = dialog->Button("&No");
    ASSERT_NE(no, nullptr);
    no->click();
  });
  FindControl<QTabBar>(form, "PopAccountsTabControl")->setCurrentIndex(0);
  SetAskUserOffscreenForTests(false);
  EXPECT_EQ(asked, "Not all required fields were filled would you like to continue?");
  form.hide();
}

}  // namespace
}  // namespace halvorn::test
