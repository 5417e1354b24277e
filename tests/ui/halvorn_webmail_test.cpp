// Web-mail through the whole program, as a new user tries it, in a network
// and mount namespace of the test's own: a private /etc/hosts points the
// service's host names at 127.0.0.1, where the scripted web-mail service
// listens on port 80 with corpus messages; the halvorn program (the test
// build's, offscreen, on a data folder of its own) downloads them, and
// Python's poplib reads them from its POP3 server, each equal to the
// service's but for the lines the program adds, marked read on the service;
// the reader's deletions move them to the service's deleted items at the
// next check. In a fresh data folder a reader logging in as "carol_hotmail"
// makes the account and gets its mail. Python's smtplib hands the program
// mail for a local account without an SMTP server, posted through its
// web-mail account, and mail after an AUTH LOGIN as "carol_hotmail", posted
// through the service before the "250". A new user sets the account up on
// the window's web-mail tab (a picture of it kept in the test's output
// folder), and the program started on that data folder serves its mail.
// Every test asserts that the service saw no breach of what a client must
// send.
#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTabWidget>

#include <regex>

#include "foundation/files/install_folders.h"
#include "platform/dialogs.h"
#include "processing/rules_file.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/webmail_fake_service.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"
#include "ui/main_form_test_support.h"
#include "ui/widgets/controls.h"

namespace halvorn::test {
namespace {

// Bounds that only end a hung run: a loaded machine may take minutes where
// an idle one takes seconds.
constexpr int kWebmailFlowStopMs = 300000;

// Mounts the namespace's /etc/hosts (the service's names on the loopback)
// and starts its DNS server; skips without dnsmasq.
#define HALVORN_WEBMAIL_HOSTS(dns)                                                        \
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";                    \
  PrivateNetworkDns dns({}, {"127.0.0.1 webmail.halvorn.invalid",                         \
                             "127.0.0.1 msn.webmail.halvorn.invalid"});                   \
  ASSERT_TRUE(dns.Ok()) << dns.Error()

// The service on 127.0.0.1:80 with carol's inbox holding the messages (the
// corpus files as a mailbox holds them) as "W0", "W1", ...
std::unique_ptr<WebmailFakeService> StartWebmailFlowService(TempFolder& root,
                                                            const std::vector<std::string>& files) {
  std::string inbox;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = root.Sub("served-" + std::to_string(i) + ".eml");
    EXPECT_TRUE(WriteFileBytes(path, MailboxText(files[i])));
    inbox += std::string(i ? "," : "") + R"({"id": "W)" + std::to_string(i) + R"(", "file": ")" +
             path + "\"}";
  }
  auto service = std::make_unique<WebmailFakeService>(
      R"({"user": "carol", "password": "pw", "folders": {"inbox": [)" + inbox +
          R"(], "deleteditems": [], "sentitems": []}})",
      "127.0.0.1", 80);
  EXPECT_TRUE(service->Ok()) << service->Error();
  return service;
}

// A data folder under the root: the accounts file (when given), waits long
// enough for a loaded machine, outgoing mail sent at once and the built-in
// rule off, so that messages pass as they came.
std::string WebmailFlowDataFolder(TempFolder& root, const std::string& name,
                                  const std::string& accounts) {
  const std::string home = root.Sub(name);
  std::filesystem::create_directories(home);
  const bool written =
      (accounts.empty() || WriteFileBytes(home + "/QuorAccounts.txt", accounts)) &&
      WriteBuiltInRuleOffFiles(home, "", "[ProcessingOptions]\r\nNumSecsDelay=0\r\n\r\n");
  return written ? home : std::string();
}

// The accounts file as the README has it: the local reader bob/secret
// without an SMTP server, and carol's Hotmail account with "mark read"
// (Port bit 2), used in the last run so that the start-up check takes it.
constexpr const char* kWebmailFlowAccounts =
    "[LocalAccounts]\r\nUniqueIds=LOCAL1\r\n\r\n"
    "[LOCAL1]\r\nUserId=bob\r\nPassWord=secret\r\nRemoteAccounts=REMOTE1\r\n\r\n"
    "[REMOTE1]\r\nUserId=carol\r\nPassWord=pw\r\nHosts=Hotmail\r\nPort=2\r\n"
    "InterceptedLastRun=1\r\n\r\n";

// poplib as kPoplibReader, logging in with the user and password given.
std::vector<ReaderMessage> ReadWebmailFlow(const std::string& user, const std::string& password,
                                           const std::string& deleteUidls = "") {
  std::string script = kPoplibReader;
  script.replace(script.find("p.user(\"bob\")"), 13, "p.user(os.environ[\"READER_USER\"])");
  script.replace(script.find("p.pass_(\"secret\")"), 17,
                 "p.pass_(os.environ[\"READER_PASSWORD\"])");
  std::vector<std::string> argv = {"env", "POP3_READER_TIMEOUT=300", "READER_USER=" + user,
                                   "READER_PASSWORD=" + password, PythonPath(), "-c", script,
                                   "110"};
  if (!deleteUidls.empty()) argv.push_back(deleteUidls);
  const CommandResult result = RunCommand(argv, {}, 400000);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  return ParseReaderOutput(result.Output);
}

// Empty when every message read is one of the served texts (order aside)
// with added lines only, and each served text was read once.
std::string MatchWebmailFlow(const std::vector<std::string>& served,
                             const std::vector<ReaderMessage>& read) {
  if (served.size() != read.size())
    return "served " + std::to_string(served.size()) + ", read " + std::to_string(read.size());
  std::vector<bool> used(served.size(), false);
  std::string problems;
  for (const ReaderMessage& message : read) {
    std::string closest;
    bool found = false;
    for (std::size_t i = 0; i < served.size() && !found; ++i) {
      if (used[i]) continue;
      const std::string difference = MailDifference(served[i], message.Text);
      found = difference.empty();
      if (found)
        used[i] = true;
      else
        closest += " [" + std::to_string(i) + "] " + difference;
    }
    if (!found) problems += message.Uidl + ": matches no served message (" + closest + ")\n";
  }
  return problems;
}

std::vector<std::string> WebmailServedTexts(const std::vector<std::string>& files) {
  std::vector<std::string> texts;
  for (const std::string& file : files) texts.push_back(MailboxText(file));
  return texts;
}

// The ids of the service's messages asked for with the method ("W0", ...),
// sorted, each once.
std::set<std::string> WebmailRequested(const WebmailFakeService& service,
                                       const std::string& method) {
  std::set<std::string> ids;
  const std::string mark = "method=" + method + " path=/mail/inbox/";
  for (const std::string& line : service.Requests()) {
    const std::size_t at = line.find(mark);
    if (at != std::string::npos)
      ids.insert(line.substr(at + mark.size(), line.find(' ', at + mark.size()) - at - mark.size()));
  }
  return ids;
}

std::set<std::string> WebmailIds(std::size_t count) {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.insert("W" + std::to_string(i));
  return ids;
}

// What each test of the flow sets up: a folder of its own, the service
// with corpus messages in carol's inbox, the program on a data folder
// under the folder. Destroyed in reverse: the program first, the folder
// last.
class WebmailFlowParts {
 protected:
  // The service with the first `count` corpus messages (Files) in carol's
  // inbox; skips the test when the corpus has fewer. Use it under
  // ASSERT_NO_FATAL_FAILURE, and return when the test IsSkipped().
  void ServeCorpus(std::size_t count) {
    if (count > 0) {
      const std::vector<std::string> corpus = CorpusFiles();
      if (corpus.size() < count) GTEST_SKIP() << "the mail corpus is not there";
      Files.assign(corpus.begin(), corpus.begin() + count);
    }
    Service = StartWebmailFlowService(Root, Files);
    ASSERT_TRUE(Service->Ok());
  }

  // The program started on WebmailFlowDataFolder(`name`, `accounts`). Use
  // it under ASSERT_NO_FATAL_FAILURE.
  void StartProgramOn(const std::string& name, const std::string& accounts) {
    Home = WebmailFlowDataFolder(Root, name, accounts);
    ASSERT_FALSE(Home.empty());
    Program = StartProgram(Home);
  }

  TempFolder Root;
  std::vector<std::string> Files;
  std::unique_ptr<WebmailFakeService> Service;
  std::string Home;
  std::unique_ptr<HalvornRun> Program;
};

class HalvornWebmail : public ::testing::Test, protected WebmailFlowParts {};

TEST_F(HalvornWebmail, AccountsFileMailIsServedMarkedReadAndDeletionsMoveIt) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  HALVORN_WEBMAIL_HOSTS(dns);
  ASSERT_NO_FATAL_FAILURE(ServeCorpus(3));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartProgramOn("data", kWebmailFlowAccounts));
  ASSERT_TRUE(Program->Running());

  // The start-up check downloads the mail; the login waits until the
  // download and the processing are idle.
  const std::vector<ReaderMessage> first = ReadWebmailFlow("bob", "secret");
  EXPECT_EQ(MatchWebmailFlow(WebmailServedTexts(Files), first), "") << Program->LogText();
  EXPECT_EQ(WebmailRequested(*Service, "PROPPATCH"), WebmailIds(Files.size()))
      << "each message is marked read on the service";

  // The reader deletes them all; the next check (the next login asks for
  // it) moves them to the deleted items.
  std::string uidls;
  for (const ReaderMessage& message : first) uidls += (uidls.empty() ? "" : ",") + message.Uidl;
  ReadWebmailFlow("bob", "secret", uidls);
  EXPECT_TRUE(Eventually(
      [&] {
        ReadWebmailFlow("bob", "secret");
        return WebmailRequested(*Service, "MOVE") == WebmailIds(Files.size());
      },
      kWebmailFlowStopMs))
      << Program->LogText();
  StopProgram(*Program, Home, kWebmailFlowStopMs);
  EXPECT_NE(ReadFileBytes(Home + "/QuorAccounts.txt").find("Hosts=Hotmail"), std::string::npos);
  EXPECT_EQ(Service->Breaches(), std::vector<std::string>{});
}

TEST_F(HalvornWebmail, AFreshDataFolderMakesTheAccountOfAHotmailLogin) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  HALVORN_WEBMAIL_HOSTS(dns);
  ASSERT_NO_FATAL_FAILURE(ServeCorpus(2));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartProgramOn("fresh", ""));
  ASSERT_TRUE(Program->Running());

  // A wrong password is the service's to refuse; the right one makes the
  // account, whose mail the next sessions get.
  const CommandResult refused = RunCommand(
      {PythonPath(), "-c",
       "import poplib\np = poplib.POP3('127.0.0.1', 110, timeout=120)\np.user('carol_hotmail')\n"
       "try:\n    p.pass_('wrong')\nexcept poplib.error_proto as e:\n    print(e.args[0].decode())\n"},
      {}, 180000);
  EXPECT_NE(refused.Output.find("-ERR Sorry, webmail rejected credentails with "),
            std::string::npos)
      << refused.Output;
  std::vector<ReaderMessage> read;
  EXPECT_TRUE(Eventually(
      [&] {
        read = ReadWebmailFlow("carol_hotmail", "pw");
        return read.size() >= Files.size();
      },
      kWebmailFlowStopMs))
      << Program->LogText();
  EXPECT_EQ(MatchWebmailFlow(WebmailServedTexts(Files), read), "") << Program->LogText();
  StopProgram(*Program, Home, kWebmailFlowStopMs);
  const std::string accounts = ReadFileBytes(Home + "/QuorAccounts.txt");
  EXPECT_NE(accounts.find("UserId=carol\r\n"), std::string::npos) << accounts;
  EXPECT_EQ(Service->Breaches(), std::vector<std::string>{});
}

// The user's mail program: smtplib logs in with the user and password on
// the port and sends the message from the sender to the recipient; prints
// "SENT" once the server took it, or the refusal.
constexpr const char* kWebmailFlowSender = R"PY(
import smtplib, sys
port, user, password, sender, recipient = sys.argv[1:6]
text = sys.stdin.buffer.read()
s = smtplib.SMTP('127.0.0.1', int(port), timeout=120)
s.login(user, password)
try:
    s.sendmail(sender, [recipient], text)
    print('SENT')
except smtplib.SMTPException as e:
    print('REFUSED', e)
s.quit()
)PY";

std::string WebmailFlowMail(const std::string& subject) {
  return "From: Bob <bob@example.com>\r\nTo: amy@example.org\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello,\r\n.\r\n..and a dot\r\n";
}

std::string SendWithWebmailFlowSender(int port, const std::string& user,
                                      const std::string& password, const std::string& subject) {
  const CommandResult result =
      RunCommand({PythonPath(), "-c", kWebmailFlowSender, std::to_string(port), user, password,
                  "bob@example.com", "amy@example.org"},
                 WebmailFlowMail(subject), 180000);
  return result.Output;
}

// The posts the service took whose text carries the subject.
int WebmailPostsWith(const WebmailFakeService& service, const std::string& subject) {
  int posts = 0;
  for (const std::string& line : service.Requests()) {
    if (line.find(" method=POST ") == std::string::npos) continue;
    const std::string sent = service.SentBytes(std::atoi(line.c_str() + line.find(" n=") + 3));
    if (sent.find("Subject: " + subject + "\r\n") != std::string::npos) ++posts;
  }
  return posts;
}

TEST_F(HalvornWebmail, SmtplibMailIsPostedThroughTheService) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  HALVORN_WEBMAIL_HOSTS(dns);
  ASSERT_NO_FATAL_FAILURE(ServeCorpus(0));
  ASSERT_NO_FATAL_FAILURE(StartProgramOn("data", kWebmailFlowAccounts));
  ASSERT_TRUE(Program->WaitForLog("The ESMTP server listens on port ")) << Program->LogText();
  std::smatch match;
  const std::string log = Program->LogText();
  ASSERT_TRUE(std::regex_search(log, match, std::regex("The ESMTP server listens on port (\\d+)")));
  const int port = std::stoi(match[1].str());

  // The local account has no SMTP server: the send thread posts the mail
  // through its web-mail account, and processed-outgoing empties.
  EXPECT_NE(SendWithWebmailFlowSender(port, "bob", "secret", "through the account").find("SENT"),
            std::string::npos);
  EXPECT_TRUE(Eventually([&] { return WebmailPostsWith(*Service, "through the account") == 1; },
                         kWebmailFlowStopMs))
      << Program->LogText();
  // The ESMTP route: logged in as carol_hotmail, the "250" comes after the
  // service's answer to the post.
  const std::string direct = SendWithWebmailFlowSender(port, "carol_hotmail", "pw", "direct");
  EXPECT_NE(direct.find("SENT"), std::string::npos) << direct << Program->LogText();
  EXPECT_EQ(WebmailPostsWith(*Service, "direct"), 1);
  // A wrong password is refused at the log-on, nothing posted.
  const std::string refused = SendWithWebmailFlowSender(port, "carol_hotmail", "bad", "refused");
  EXPECT_EQ(refused.find("SENT"), std::string::npos) << refused;
  EXPECT_EQ(WebmailPostsWith(*Service, "refused"), 0);

  StopProgram(*Program, Home, kWebmailFlowStopMs);
  ScopedEnv env("HALVORN_HOME", Home);
  ResetFolderCachesForTests();
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(GetProcessedOutgoingDir(kSingleUserName), error))
    EXPECT_NE(entry.path().extension(), ".eml") << "still queued: " << entry.path();
  ResetFolderCachesForTests();
  EXPECT_EQ(WebmailPostsWith(*Service, "through the account"), 1);
  EXPECT_EQ(Service->Breaches(), std::vector<std::string>{});
}

// The window made in the test's process, on a data folder of the test's
// own, then the program on a copy of what it saved.
class HalvornWebmailTab : public MainFormTest, protected WebmailFlowParts {
 protected:
  HalvornWebmailTab() {
    platform::SetMessageDlgAnswerHook([this](const std::string& text, int, platform::TMsgDlgButtons) {
      Asked.push_back(text);
      return platform::mrOk;
    });
  }
  ~HalvornWebmailTab() override { platform::SetMessageDlgAnswerHook({}); }

  std::vector<std::string> Asked;
};

TEST_F(HalvornWebmailTab, AnAccountSetUpOnTheTabIsServedAfterARestart) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  HALVORN_WEBMAIL_HOSTS(dns);
  ASSERT_NO_FATAL_FAILURE(ServeCorpus(2));
  if (IsSkipped()) return;

  // A new user on the web-mail page: the address typed without its
  // domain, the password, the boxes as they come.
  FirstTimeRun.store(true);
  UiMode.store(kUiModeAdvanced);
  TMainQuorForm& form = Form();
  form.LoadAccounts();
  SetTiming(form, &TFormTimings::AccountsSaveDelayMs, 0);
  form.SingleUserAccountsTabSheetShow();
  form.resize(720, 560);
  form.show();
  ShowTabPages(form, {"SingleUserAccountsTabSheet", "WebmailAccTabSheet"});
  QCoreApplication::processEvents();
  ASSERT_TRUE(FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->isVisible());
  FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->setText("carol");
  emit FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->textEdited("carol");
  emit FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->editingFinished();
  FindControl<TPasswordEdit>(form, "WebmailPasswordEdit")->setText("pw");
  FindControl<TPasswordEdit>(form, "WebmailPasswordEdit")->OnExit();
  EXPECT_EQ(FindControl<QLineEdit>(form, "WebmailEmailAddressEdit")->text(), "carol@hotmail.com");
  EXPECT_TRUE(FindControl<QCheckBox>(form, "WebmailAccEnabledCheckBox")->isChecked());
  QCoreApplication::processEvents();
  EXPECT_TRUE(form.grab().save(
      QString::fromStdString(OutputFolder("webmail-tab") + "/webmail-account.png")));
  form.SaveAccounts();
  EXPECT_TRUE(Asked.empty()) << Asked.front();
  const std::string accounts = ReadFileBytes(GetAccountsFilePath());
  ASSERT_NE(accounts.find("Hosts=Hotmail"), std::string::npos) << accounts;
  FForm.reset();

  // The program's start on a data folder holding what the window saved;
  // the local account took the web-mail account's credentials.
  ASSERT_NO_FATAL_FAILURE(StartProgramOn("data", accounts));
  ASSERT_TRUE(Program->Running());
  std::vector<ReaderMessage> read;
  EXPECT_TRUE(Eventually(
      [&] {
        read = ReadWebmailFlow("carol", "pw");
        return read.size() >= Files.size();
      },
      kWebmailFlowStopMs))
      << Program->LogText();
  EXPECT_EQ(MatchWebmailFlow(WebmailServedTexts(Files), read), "") << Program->LogText();
  // "Mark read" came ticked.
  EXPECT_EQ(WebmailRequested(*Service, "PROPPATCH"), WebmailIds(Files.size()));
  StopProgram(*Program, Home, kWebmailFlowStopMs);
  EXPECT_EQ(Service->Breaches(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvorn::test
