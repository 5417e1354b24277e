// The Server Options and Client Options tabs as the user works them: each
// control, clicked or left with a new value, reaches its settings key in the
// saved file and shows again in a window opened afresh; a value out of range
// is refused with a message and changes no byte of the file; the parts of a
// page that show only in some states follow them. The servers bind ports,
// so the test runs in a network namespace of its own.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "platform/dialogs.h"
#include "support/configparser_keys.h"
#include "support/held_port.h"
#include "support/network_namespace.h"
#include "ui/main_form_test_support.h"
#include "ui/started_window_test.h"

namespace halvorn::test {
namespace {

std::string ReadSettingsBytes() {
  std::ifstream in(GetSettingsFilePath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The saved settings as Python's configparser reads them: "Section|Key" to
// its value.
std::map<std::string, std::string> OptionsSavedByConfigparser() {
  return ConfigparserKeys(GetSettingsFilePath());
}

class OptionTabsTest : public StartedWindowTest {
 protected:
  OptionTabsTest() {
    FirstTimeRun.store(true);
    AnswerQuestionsWith([] { return platform::mrOk; });
  }

  TMainQuorForm& Ready() {
    TMainQuorForm& form = Form();
    form.ReadSettingsFile();
    form.Files().MarkSettingsApplied();
    SetTiming(form, &TFormTimings::OptionsSaveDelayMs, 0);
    form.ShowOptionPages();
    return form;
  }

  template <typename T>
  T* Control(const char* name) {
    T* control = Form().findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  void Click(const char* name) { Control<QCheckBox>(name)->click(); }
  void Type(const char* name, const QString& text) {
    QLineEdit* edit = Control<QLineEdit>(name);
    edit->setText(text);
    emit edit->editingFinished();
  }
  bool Visible(const char* name) { return !Control<QWidget>(name)->isHidden(); }

  // Waits for the save the change scheduled.
  void SaveDone(const std::string& before) {
    EXPECT_TRUE(Eventually([&] {
      QCoreApplication::processEvents();
      return ReadSettingsBytes() != before;
    }, 10000));
  }
};

TEST_F(OptionTabsTest, EachControlReachesItsKeyAndARestartShowsIt) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Ready();
  // The option tabs show in Power User mode only: the table runs there.
  for (int mode : {kUiModeLite, kUiModeAdvanced, kUiModePowerUser}) {
    SCOPED_TRACE(mode);
    UiMode.store(mode);
    form.ShowModeLayout();
    for (QWidget* tab : {FindControl<QWidget>(form, "ServerOptionsTabSheet"),
                         FindControl<QWidget>(form, "ClientOptionsTabSheet")})
      EXPECT_EQ(FindControl<QTabWidget>(form, "MainPageControl")
                    ->isTabVisible(FindControl<QTabWidget>(form, "MainPageControl")->indexOf(tab)),
                mode == kUiModePowerUser);
  }
  form.ShowOptionPages();
  struct Row {
    const char* Name;
    std::function<void()> Act;
    const char* Section;
    const char* Key;
    const char* Value;
  } rows[] = {
      {"POP3 server inactive", [&] { Click("PopServerActiveCheckBox"); }, "POP3Server", "Active",
       "0"},
      {"POP3 local only", [&] { Click("RestrictToLocalCheckBox"); }, "POP3Server",
       "RestrictToLocal", "0"},
      {"POP3 connections", [&] { Type("MaxConnectEdit", "7"); }, "POP3Server", "MaxConnect", "7"},
      {"POP3 time-out", [&] { Type("PopServerTimeoutEdit", " 90 "); }, "POP3Server", "Timeout",
       "90"},
      {"POP3 direct", [&] { Click("PopReturnAllOnDirectCheckBox"); }, "POP3Server",
       "ReturnAllOnDirectConnect", "1"},
      {"wait for remote mail", [&] { Type("AutoPopDownloadIntEdit", "25"); }, "POP3Server",
       "AutoPopDownloadDelay", "25"},
      {"no remote check", [&] { Click("AutoPopDownloadCheckBox"); }, "POP3Server",
       "AutoPopDownload", "0"},
      {"SMTP server inactive", [&] { Click("SMTPActiveCheckBox"); }, "SMTPServer", "Active", "0"},
      {"SMTP size", [&] { Type("SMTPSizeLimitMaskEdit", "500"); }, "SMTPServer", "MaxKiloBytes",
       "500"},
      {"SMTP time-out", [&] { Type("SmtpServerTimeoutEdit", "30"); }, "SMTPServer", "Timeout",
       "30"},
      {"SMTP any host", [&] { Click("AnySmptLocalHostCheckBox"); }, "SMTPServer", "AcceptAnyLocal",
       "0"},
      {"SMTP destination", [&] { Click("CheckDestinationServerCheckBox"); }, "SMTPServer",
       "CheckDestinationServerBeforeAcceptingMsg", "0"},
      {"SMTP others", [&] { Click("LocalSmtpOnlyCheckBox"); }, "SMTPServer", "RestrictToLocal",
       "0"},
      {"local domains",
       [&] {
         auto* memo = Control<QPlainTextEdit>("LocalDomainsMemo");
         memo->setPlainText("a.test\n\n b.test \n");
         form.OptionControlChanged(memo);
       },
       "SMTPServer", "LocalDomains", "a.test,b.test"},
      {"download off", [&] { Click("Pop3ClientActiveCheckBox"); }, "POP3Client", "Active", "0"},
      {"check at start", [&] { Click("PopCheckAtStartCheckBox"); }, "POP3Client", "CheckAtStartup",
       "0"},
      {"check every", [&] { Type("CheckMailTimeEdit", "15"); }, "POP3Client", "CheckMailTime",
       "15"},
      {"download time-out", [&] { Type("PopClientTimeoutEdit", "120"); }, "POP3Client", "Timeout",
       "120"},
      {"sending off", [&] { Click("SmtpClientActiveCheckBox"); }, "SmtpClient", "Active", "0"},
      {"send at start", [&] { Click("SmtpSendAtStartCheckBox"); }, "SmtpClient", "SendAtStartup",
       "0"},
      {"retry every", [&] { Type("RetrySmtpSendEdit", "5"); }, "SmtpClient", "RetryEvery", "5"},
      {"retries", [&] { Type("SmtpMaxRetrysMaskEdit", "9"); }, "SmtpClient", "MaxRetrys", "9"},
      {"send time-out", [&] { Type("SmtpClientTimeoutEdit", "45"); }, "SmtpClient", "Timeout",
       "45"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string before = ReadSettingsBytes();
    row.Act();
    SaveDone(before);
    TQuorIniFile ini(GetSettingsFilePath());
    EXPECT_EQ(ini.ReadString(row.Section, row.Key, "<missing>"), row.Value);
  }
  EXPECT_TRUE(Asked.empty()) << Asked.front();
  // Any reader of the format finds every value in the last save.
  std::map<std::string, std::string> saved = OptionsSavedByConfigparser();
  for (const Row& row : rows)
    EXPECT_EQ(saved[std::string(row.Section) + "|" + row.Key], row.Value) << row.Name;
  // What each state hides.
  EXPECT_FALSE(Visible("AutoPopDownloadIntEdit"));
  EXPECT_FALSE(Visible("Pop3ClientOptionsGroupBox"));
  EXPECT_FALSE(Visible("SmtpClientOptionsGroupBox"));
  EXPECT_TRUE(Visible("IncommingSmtpGroupBox"));
  EXPECT_TRUE(Visible("ValidSmptUsersOnlyCheckBox"));
  EXPECT_TRUE(Visible("ActiveGroupBox"));  // the POP3 server is inactive
  EXPECT_FALSE(Visible("PortEdit"));       // chosen automatically
  // The warning counts are the user's processing options.
  Type("MaxPopFailuresMaskEdit", "4");
  Type("MaxSMTPFailuresMaskEdit", "3");
  EXPECT_EQ(GetProcessingOptions(kSingleUserName).PopFailureWarningCount, 4);
  EXPECT_EQ(GetProcessingOptions(kSingleUserName).SMTPFailureWarningCount, 3);

  // A window opened afresh shows what was saved.
  FForm.reset();
  TMainQuorForm& again = Ready();
  again.ShowModeLayout();
  ASSERT_TRUE(
      FindControl<QTabWidget>(again, "MainPageControl")
          ->isTabVisible(FindControl<QTabWidget>(again, "MainPageControl")
                             ->indexOf(FindControl<QWidget>(again, "ServerOptionsTabSheet"))));
  EXPECT_FALSE(Control<QCheckBox>("PopServerActiveCheckBox")->isChecked());
  EXPECT_EQ(Control<QLineEdit>("MaxConnectEdit")->text(), "7");
  EXPECT_EQ(Control<QLineEdit>("SMTPSizeLimitMaskEdit")->text(), "500");
  EXPECT_EQ(Control<QPlainTextEdit>("LocalDomainsMemo")->toPlainText(), "a.test\nb.test");
  EXPECT_EQ(Control<QLineEdit>("RetrySmtpSendEdit")->text(), "5");
  EXPECT_FALSE(Control<QCheckBox>("SmtpClientActiveCheckBox")->isChecked());
  EXPECT_FALSE(Visible("Pop3ClientOptionsGroupBox"));
  // An empty domain list hides the valid-users option.
  auto* memo = Control<QPlainTextEdit>("LocalDomainsMemo");
  memo->setPlainText("\n\n");
  again.OptionControlChanged(memo);
  EXPECT_FALSE(Visible("ValidSmptUsersOnlyCheckBox"));
}

TEST_F(OptionTabsTest, ValuesOutOfRangeAreRefusedAndChangeNoByte) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Ready();
  form.SaveSettings();
  const std::string before = ReadSettingsBytes();
  ASSERT_FALSE(before.empty());
  Click("AutoSelectPopPortCheckBox");  // shows the port box (the choice is not saved)
  form.SaveSettings();
  const std::string shown = ReadSettingsBytes();
  EXPECT_TRUE(Visible("PortEdit"));
  struct Row {
    const char* Name;
    const char* Control;
    const char* Text;
    const char* Says;
  } rows[] = {
      {"POP3 port 0", "PortEdit", "0", "The Port takes a whole number from 1 to 65535"},
      {"POP3 port 70000", "PortEdit", "70000", "from 1 to 65535"},
      {"SMTP port empty", "SmtpPortEdit", "", "from 1 to 65535"},
      {"connections 0", "MaxConnectEdit", "0", "Maximum connections takes"},
      {"time-out that would overflow", "PopServerTimeoutEdit", "9999999", "Time-out (seconds) takes"},
      {"size that would overflow", "SMTPSizeLimitMaskEdit", "3000000", "Largest message (kB) takes"},
      {"retry not a number", "RetrySmtpSendEdit", "soon", "from 1 to 1440"},
      {"check every -1", "CheckMailTimeEdit", "-1", "from 1 to 1440"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    Asked.clear();
    const QString old = Control<QLineEdit>(row.Control)->text();
    Type(row.Control, row.Text);
    QCoreApplication::processEvents();
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_NE(Asked[0].find(row.Says), std::string::npos) << Asked[0];
    EXPECT_EQ(Control<QLineEdit>(row.Control)->text(), old);
    form.SaveSettings();
    EXPECT_EQ(ReadSettingsBytes(), shown);
  }
  EXPECT_EQ(before, shown);
}

TEST_F(OptionTabsTest, BothRestoreButtonsGiveOneConnection) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Ready();
  Click("PopServerActiveCheckBox");
  Click("SMTPActiveCheckBox");
  ASSERT_TRUE(Visible("RestoreOptionDefaultsButton"));
  Control<QPushButton>("RestoreOptionDefaultsButton")->click();
  Control<QPushButton>("RestoreSmtpDefaultsButton")->click();
  EXPECT_EQ(form.MaxConnectEdit, "1");
  EXPECT_EQ(form.MaxSmtpConnectionsEdit, "1");
  EXPECT_EQ(form.PortEdit, "110");
  EXPECT_EQ(form.SmtpPortEdit, "25");
  EXPECT_EQ(Control<QLineEdit>("MaxConnectEdit")->text(), "1");
  EXPECT_EQ(Control<QLineEdit>("MaxSmtpConnectionsEdit")->text(), "1");
}

// A taken port at start-up: the automatic search takes the first free
// port, which the saved file does not keep; a port the user then types on
// the server's page is the user's, and saved.
TEST_F(OptionTabsTest, ATypedPortIsSavedAfterAnAutomaticOne) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    bool Pop;
    int Held;
    const char* Section;
    const char* Edit;
  } rows[] = {
      {"POP3", true, 110, "POP3Server", "PortEdit"},
      {"ESMTP", false, 25, "SMTPServer", "SmtpPortEdit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    std::filesystem::remove(GetSettingsFilePath());
    test::HeldPort held(row.Held);
    Asked.clear();
    // Start-up in Lite mode: the search asks nothing.
    TMainQuorForm& form = Ready();
    if (row.Pop) form.UpdatePop3Server(TUpdateSender::Window);
    else form.UpdateSmtpServer(TUpdateSender::Window);
    UiMode.store(kUiModePowerUser);
    form.ShowOptionPages();
    const auto server = [&]() -> TQuorServer* {
      if (row.Pop) return form.Pop3Server1();
      return form.ESMTPServer1();
    };
    ASSERT_TRUE(server()->Active());
    EXPECT_EQ(server()->BoundPort(), 2000);
    EXPECT_TRUE(row.Pop ? form.Servers().PopPortAuto() : form.Servers().SmtpPortAuto());
    form.SaveSettings();
    EXPECT_EQ(TQuorIniFile(GetSettingsFilePath()).ReadString(row.Section, "Port", "<none>"),
              "<none>");
    // The page shows the port in use; the user types another.
    EXPECT_EQ(Control<QLineEdit>(row.Edit)->text(), "2000");
    const std::string before = ReadSettingsBytes();
    Type(row.Edit, "2525");
    SaveDone(before);
    EXPECT_EQ(server()->BoundPort(), 2525);
    EXPECT_FALSE(row.Pop ? form.Servers().PopPortAuto() : form.Servers().SmtpPortAuto());
    EXPECT_EQ(TQuorIniFile(GetSettingsFilePath()).ReadString(row.Section, "Port", "<none>"),
              "2525");
    EXPECT_TRUE(Asked.empty()) << Asked.front();
  }
}

}  // namespace
}  // namespace halvorn::test
