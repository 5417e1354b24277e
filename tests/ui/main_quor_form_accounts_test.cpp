// The Accounts tab as a new user works it: the POP page's tabs per mode,
// accounts entered box by box and found again in the saved accounts file
// and in a window opened afresh, refused input that leaves the file's bytes
// alone, the questions of leaving an incomplete tab and of unmasking, and
// the look-ups of a typed address or server against a DNS server of the
// test's own. Every test runs in a network namespace of its own, so no
// look-up leaves the machine.
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>

#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/app/developer_mode.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "platform/autostart_entry.h"
#include "platform/dialogs.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "ui/controls.h"
#include "ui/main_form_test_support.h"

namespace halvorn::test {
namespace {

std::string ReadAccountsBytes() {
  std::ifstream in(GetAccountsFilePath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AccountsTabTest : public MainFormTest {
 protected:
  AccountsTabTest() {
    FirstTimeRun.store(true);
    platform::SetMessageDlgAnswerHook([this](const std::string& text, int, platform::TMsgDlgButtons) {
      Asked.push_back(text);
      if (Answers.empty()) return platform::mrOk;
      const int answer = Answers.front();
      Answers.pop_front();
      return answer;
    });
  }
  ~AccountsTabTest() override { platform::SetMessageDlgAnswerHook({}); }

  // The window with its accounts loaded (none on this first run) and the
  // Accounts tab shown in the mode.
  TMainQuorForm& Ready(int mode) {
    UiMode.store(mode);
    TMainQuorForm& form = Form();
    form.LoadAccounts();
    form.FAccountsSaveDelayMs = 0;
    form.FMxLookupMs = 3000;
    form.FHostLookupMs = 3000;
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

  static int CurrentRemoteCount() {
    const TLocalAccountRef local = GlobalLocalAccounts().GetFirstAccount();
    return local ? local->RemoteAccounts->Count() : 0;
  }
  static TLocalAccount& CurrentLocalAccount() { return *GlobalLocalAccounts().GetFirstAccount(); }
  static TLocalAccount& CurrentLocalAccountOf() { return *GlobalLocalAccounts().GetFirstAccount(); }

  std::vector<std::string> Asked;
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
    FForm.reset();  // which saves the accounts: the row starts without the file
    std::filesystem::remove(GetAccountsFilePath());
    std::filesystem::remove(GetDataDir() + "/QuorAccounts.txt.bak");
    GlobalLocalAccounts().Clear();
    if (row.WithAccount) {
      TRemoteAccountRef account = MakeLocalAccount("alice", "pw")->RemoteAccounts->Add();
      account->SetUserId("alice");
      account->SetHost("pop.example.test", false);
    }
    TMainQuorForm& form = Ready(row.Mode);
    EXPECT_EQ(form.PopAccountsNotebook->currentWidget()->objectName().toStdString(), row.Page);
    EXPECT_EQ(TabCaptions(form.PopAccountsTabControl), row.Tabs);
    EXPECT_EQ(form.AccountsPageControl->isTabVisible(
                  form.AccountsPageControl->indexOf(form.SingleUserSMTPAccTabSheet)),
              row.SmtpAndLocalPages);
    // Outside Power User mode a box of an empty page adds no account.
    if (!row.WithAccount && row.Mode != kUiModePowerUser) {
      Leave(form.SingleUserPopUseridEdit, "mallory");
      EXPECT_EQ(CurrentRemoteCount(), 0);
    }
  }
}

TEST_F(AccountsTabTest, ANewUserSetsUpEveryAccountAndARestartShowsThem) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Ready(kUiModePowerUser);
  // The POP page: the "New Pop Account" tab becomes an account at the first
  // box left, and a new "New Pop Account" tab follows it.
  Leave(form.SingleUserPopUseridEdit, "alice");
  Leave(form.SingleUserPopPasswordEdit, QString::fromUtf8("p\xC3\xA4sswort"));
  Leave(form.SingleUserPopServerEdit, "127.0.0.1");
  Leave(form.SingleUserPopPortIntEdit, "1110");
  EXPECT_EQ(TabCaptions(form.PopAccountsTabControl),
            (QStringList{"alice@127.0.0.1", "New Pop Account"}));
  // The SMTP page was filled from the POP account where empty.
  form.SingleUserSMTPAccTabSheetShow();
  EXPECT_EQ(form.SingleUserSmptUseridEdit->text(), "alice");
  EXPECT_EQ(form.SingleUserSmptServerEdit->text(), "127.0.0.1");
  Leave(form.SingleUserSmptUseridEdit, "sender");
  Leave(form.SingleUserSmptPasswordEdit, "s3cret");
  Leave(form.SingleUserSmptServerEdit, "smtp.example.test");
  Leave(form.SingleUserSmptPortIntEdit, "2525");
  // The LocalHost page.
  form.SingleUserLocalAccTabSheetShow();
  Leave(form.SingleUserUseridEdit, "bob");
  Leave(form.SingleUserPasswordEdit, "secret");
  ASSERT_TRUE(Eventually([&] {
    QCoreApplication::processEvents();
    return !ReadAccountsBytes().empty() &&
           ReadAccountsBytes().find("2525") != std::string::npos &&
           ReadAccountsBytes().find("bob") != std::string::npos;
  }, 10000)) << ReadAccountsBytes();
  EXPECT_TRUE(Asked.empty()) << Asked.front();

  // The saved file, as any reader of the format sees it.
  TQuorIniFile ini(GetAccountsFilePath());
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
  EXPECT_EQ(again.SingleUserPopUseridEdit->text(), "alice");
  EXPECT_EQ(again.SingleUserPopPasswordEdit->text(), QString::fromUtf8("p\xC3\xA4sswort"));
  EXPECT_EQ(again.SingleUserPopPortIntEdit->text().trimmed(), "1110");
  EXPECT_EQ(again.SingleUserSmptServerEdit->text(), "smtp.example.test");
  EXPECT_EQ(again.SingleUserUseridEdit->text(), "bob");
}

TEST_F(AccountsTabTest, StoredBytesThatAreNoUtf8GoBackUnchangedUnlessTheUserTypes) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TRemoteAccountRef account = MakeLocalAccount("bob", "secret")->RemoteAccounts->Add();
  account->SetUserId("alice");
  account->SetPassword("p\xE4sswort");  // code page 1252
  account->SetHost("pop.example.test", false);
  TMainQuorForm& form = Ready(kUiModePowerUser);
  EXPECT_EQ(form.SingleUserPopPasswordEdit->text(), QString::fromUtf8("p\xC3\xA4sswort"));
  form.SingleUserPopPasswordEdit->OnExit();
  EXPECT_EQ(account->Password(), "p\xE4sswort");
  Leave(form.SingleUserPopPasswordEdit, QString::fromUtf8("n\xC3\xA9w"));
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
      {"POP port 0", [&] { Leave(form.SingleUserPopPortIntEdit, "0"); }, "POP account's Port takes"},
      {"POP port 70000", [&] { Leave(form.SingleUserPopPortIntEdit, "70000"); }, "1 to 65535"},
      {"POP port empty", [&] { Leave(form.SingleUserPopPortIntEdit, ""); }, "1 to 65535"},
      {"SMTP port 0", [&] { Leave(form.SingleUserSmptPortIntEdit, "0"); }, "SMTP account's Port"},
      {"server blank", [&] { Leave(form.SingleUserPopServerEdit, "  "); }, "Pop Server takes"},
      {"server @", [&] { Leave(form.SingleUserPopServerEdit, "@"); }, "Pop Server takes"},
      {"server :", [&] { Leave(form.SingleUserPopServerEdit, "pop:110"); }, "Pop Server takes"},
      {"server non-ASCII",
       [&] { Leave(form.SingleUserPopServerEdit, QString::fromUtf8("p\xC3\xB6p.example")); },
       "enter the ASCII form"},
      {"SMTP server @", [&] { Leave(form.SingleUserSmptServerEdit, "a@b"); }, "SMTP Server takes"},
      {"user id CR LF",
       [&] { Leave(form.SingleUserPopUseridEdit, "alice\r\nDELE 1"); },
       "User Id cannot hold control characters"},
      {"password NUL",
       [&] { Leave(form.SingleUserPopPasswordEdit, QString::fromUtf8("pw\0x", 4)); },
       "Password cannot hold"},
      {"local user id LF",
       [&] { Leave(form.SingleUserUseridEdit, "bob\nx"); },
       "User Id cannot hold"},
      {"SMTP password tab",
       [&] { Leave(form.SingleUserSmptPasswordEdit, "a\tb"); },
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
  EXPECT_EQ(form.SingleUserPopServerEdit->text(), "pop.example.test");
  EXPECT_EQ(form.SingleUserPopPortIntEdit->text().trimmed(), "110");
  EXPECT_EQ(form.SingleUserSmptServerEdit->text(), "smtp.example.test");
  // An empty SMTP server is taken, with a note.
  Asked.clear();
  Leave(form.SingleUserSmptServerEdit, "");
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_NE(Asked[0].find("no mail leaves through one until it is entered"), std::string::npos);
  EXPECT_EQ(CurrentLocalAccountOf().SMTPServer(), "");
}

TEST_F(AccountsTabTest, LeavingAnIncompleteOrEmptyTab) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Ready(kUiModePowerUser);
  // An incomplete account: only a user id.
  Leave(form.SingleUserPopUseridEdit, "alice");
  ASSERT_EQ(CurrentRemoteCount(), 1);
  // No keeps the tab.
  Answers = {platform::mrNo};
  form.PopAccountsTabControl->setCurrentIndex(1);
  EXPECT_EQ(form.PopAccountsTabControl->currentIndex(), 0);
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0], "Not all required fields were filled would you like to continue?");
  // Yes to All lets it go and silences the question.
  Answers = {platform::mrYesToAll};
  form.PopAccountsTabControl->setCurrentIndex(1);
  EXPECT_EQ(form.PopAccountsTabControl->currentIndex(), 1);
  form.PopAccountsTabControl->setCurrentIndex(0);
  form.PopAccountsTabControl->setCurrentIndex(1);
  EXPECT_EQ(Asked.size(), 2u);
  EXPECT_FALSE(form.FAskIncompleteAccount);
  // All four boxes emptied: leaving deletes the account without a question.
  form.PopAccountsTabControl->setCurrentIndex(0);
  form.SingleUserPopUseridEdit->clear();
  form.PopAccountsTabControl->setCurrentIndex(1);
  EXPECT_EQ(CurrentRemoteCount(), 0);
  EXPECT_EQ(TabCaptions(form.PopAccountsTabControl), QStringList{"New Pop Account"});
  EXPECT_EQ(Asked.size(), 2u);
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
  form.MaskPopPassCheckBox->click();
  EXPECT_TRUE(form.MaskPopPassCheckBox->isChecked());
  EXPECT_TRUE(form.SingleUserPopPasswordEdit->Masked());
  EXPECT_EQ(form.SingleUserPopPasswordEdit->text(), "pw");
  // Yes unmasks and empties it; the account keeps its password.
  Answers = {platform::mrYes};
  form.MaskPopPassCheckBox->click();
  EXPECT_FALSE(form.SingleUserPopPasswordEdit->Masked());
  EXPECT_TRUE(form.SingleUserPopPasswordEdit->text().isEmpty());
  EXPECT_EQ(account->Password(), "pw");
  EXPECT_EQ(Asked.size(), 2u);
  // Deleting: No keeps the account, Yes removes it.
  Answers = {platform::mrNo};
  form.DelPopAccButton->click();
  EXPECT_EQ(CurrentRemoteCount(), 1);
  Answers = {platform::mrYes};
  form.DelPopAccButton->click();
  EXPECT_EQ(CurrentRemoteCount(), 0);
  EXPECT_EQ(TabCaptions(form.PopAccountsTabControl), QStringList{"New Pop Account"});
}

TEST_F(AccountsTabTest, TheEncipheredFormIsKeptAndChosenOnTheLocalHostPage) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  MakeLocalAccount("bob", "secret");
  TMainQuorForm& form = Ready(kUiModePowerUser);
  form.SingleUserLocalAccTabSheetShow();
  EXPECT_FALSE(form.EncryptAccountInformationCheckBoxWidget->isChecked());
  form.EncryptAccountInformationCheckBoxWidget->click();
  ASSERT_TRUE(Eventually([&] {
    QCoreApplication::processEvents();
    return ReadAccountsBytes().rfind(std::string(kEncryptedIniHeader), 0) == 0;
  }, 10000));
  EXPECT_EQ(ReadAccountsBytes().find("bob"), std::string::npos);
  // A restart shows the form and saves it again so.
  TMainQuorForm& again = Restart(kUiModePowerUser);
  EXPECT_EQ(again.CurrentLocalAccount()->UserId(), "bob");
  EXPECT_TRUE(again.EncryptAccountInformationCheckBoxWidget->isChecked());
  again.SaveAccounts();
  EXPECT_EQ(ReadAccountsBytes().rfind(std::string(kEncryptedIniHeader), 0), 0u);
  again.EncryptAccountInformationCheckBoxWidget->click();
  again.SaveAccounts();
  EXPECT_NE(ReadAccountsBytes().find("bob"), std::string::npos);
}

TEST_F(AccountsTabTest, ATypedAddressFindsItsServerAndAnUnknownServerIsReported) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  PrivateNetworkDns dns({"mx-host=example.test,mail.example.test,10",
                         "host-record=mail.example.test,127.0.0.1"});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  TMainQuorForm& form = Ready(kUiModePowerUser);
  Leave(form.SingleUserPopAddrEdit, "alice@example.test");
  EXPECT_EQ(form.SingleUserPopUseridEdit->text(), "alice");
  ASSERT_TRUE(Eventually([&] {
    QCoreApplication::processEvents();
    return form.SingleUserPopServerEdit->text() == "mail.example.test";
  }, 10000));
  const TRemoteAccountRef account = form.RemoteAccountByIndex(0);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->UserId(), "alice");
  EXPECT_EQ(account->GetHostText(false), "mail.example.test");
  EXPECT_EQ(form.PopAccountsTabControl->tabText(0), "alice@example.test");
  // A server no one knows is kept, and reported.
  Leave(form.SingleUserPopServerEdit, "nohost.example.test");
  ASSERT_TRUE(Eventually([&] {
    QCoreApplication::processEvents();
    return !Asked.empty();
  }, 10000));
  EXPECT_EQ(Asked[0], "Could not locate POP server \"nohost.example.test\"");
  EXPECT_EQ(account->GetHostText(false), "nohost.example.test");
  // The same text left again looks nothing up.
  const int queries = dns.QueriesFor("A", "nohost.example.test");
  Leave(form.SingleUserPopServerEdit, "nohost.example.test");
  EXPECT_EQ(form.AccountLookupsRunning(), 0);
  EXPECT_EQ(dns.QueriesFor("A", "nohost.example.test"), queries);
}

TEST_F(AccountsTabTest, AutoStartWritesTheDesktopEntryAndRemovesItAfterAQuestion) {
  TempFolder config;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
  const std::string entry = config.Path() + "/autostart/halvorn.desktop";
  const std::string program = "/opt/with blank/say \"hi\"/halvorn";
  {
    TMainQuorForm& form = Ready(kUiModeLite);
    form.FAutoStartProgram = program;
    // No entry: the item shows clear, whatever the menu started with.
    form.AutoStart1Click(false);
    EXPECT_FALSE(form.AutoStart1->isChecked());
    form.AutoStart1->trigger();
    EXPECT_TRUE(form.AutoStart1->isChecked());
    EXPECT_TRUE(platform::AutostartEntryNamesProgram(entry, program));
    EXPECT_TRUE(Asked.empty());
    // Turning it off asks; Cancel keeps it.
    Answers = {platform::mrCancel};
    form.AutoStart1->trigger();
    EXPECT_TRUE(form.AutoStart1->isChecked());
    EXPECT_TRUE(std::filesystem::exists(entry));
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0],
              "Turning this option off will prevent Halvorn from starting up when you start your "
              "machine.\r\nAre you sure you want to do this?");
    form.AutoStart1->trigger();  // answered Cancel again: still on
  }
  // A restart shows the entry; Yes removes it.
  FForm.reset();
  TMainQuorForm& again = Ready(kUiModeLite);
  again.FAutoStartProgram = program;
  again.AutoStart1->setChecked(false);
  again.AutoStart1Click(false);
  EXPECT_TRUE(again.AutoStart1->isChecked());
  Answers = {platform::mrYes};
  again.AutoStart1->trigger();
  EXPECT_FALSE(again.AutoStart1->isChecked());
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

// Pictures of every page for review (the test's output folder): the POP page
// with no account, one account and the "New Pop Account" tab, the SMTP and
// LocalHost pages, both option tabs and the Receiving and Sending tabs.
TEST_F(AccountsTabTest, ScreenshotsOfThePages) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const std::string folder = OutputFolder("accounts-pages");
  TMainQuorForm& form = Ready(kUiModeLite);
  form.resize(720, 560);
  form.show();
  const auto shoot = [&](QWidget* tab, const std::string& name) {
    form.MainPageControl->setCurrentWidget(tab);
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.grab().save(QString::fromStdString(folder + "/" + name + ".png")));
  };
  shoot(form.SingleUserAccountsTabSheet, "pop-lite-none");
  TRemoteAccountRef account = CurrentLocalAccount().RemoteAccounts->Add();
  account->SetUserId("alice");
  account->SetPassword("pw");
  account->SetEmailAddress("alice@example.test");
  account->SetHost("pop.example.test", false);
  UiMode.store(kUiModePowerUser);
  form.SingleUserAccountsTabSheetShow();
  shoot(form.SingleUserAccountsTabSheet, "pop-power-one");
  // The account tabs are shown above the fields.
  EXPECT_TRUE(form.PopAccountsTabControl->isVisible());
  EXPECT_GT(form.PopAccountsTabControl->height(), 10)
      << form.PopAccountsTabControl->geometry().height() << " "
      << form.PopAccountsTabControl->sizeHint().height();
  form.PopAccountsTabControl->setCurrentIndex(1);
  shoot(form.SingleUserAccountsTabSheet, "pop-power-new");
  form.AccountsPageControl->setCurrentWidget(form.SingleUserSMTPAccTabSheet);
  shoot(form.SingleUserAccountsTabSheet, "smtp");
  form.AccountsPageControl->setCurrentWidget(form.SingleUserLocalAccTabSheet);
  shoot(form.SingleUserAccountsTabSheet, "localhost");
  shoot(form.ReceivingOptionsTabSheet, "receiving");
  shoot(form.SendingOptionsTabSheet, "sending");
  for (int i = 0; i < form.ServerOptionsPageControl->count(); ++i) {
    form.ServerOptionsPageControl->setCurrentIndex(i);
    shoot(form.ServerOptionsTabSheet, "server-options-" + std::to_string(i));
  }
  for (int i = 0; i < form.ClientOptionsPageControl->count(); ++i) {
    form.ClientOptionsPageControl->setCurrentIndex(i);
    shoot(form.ClientOptionsTabSheet, "client-options-" + std::to_string(i));
  }
  form.hide();
}

}  // namespace
}  // namespace halvorn::test
