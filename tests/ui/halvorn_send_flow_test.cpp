// Sending through the whole program, as a new user tries it, in a network
// namespace of the test's own: the halvorn program (the test build's,
// offscreen, on a data folder of its own) takes the user's mail from
// Python's smtplib on its ESMTP server, holds it for the hold time of the
// rules file, learns from it and sends it through the account's SMTP
// server, an aiosmtpd that wants AUTH LOGIN (without TLS) and records what
// it got. What the provider got for the user's own address the test puts
// into the user's Dovecot mailbox; the program downloads it and Python's
// poplib reads it, whitelisted by what the program learned when it went
// out. The interception library's test message ("Test.eml", asked for by
// WM_MAKE_TEST_MESSAGE) travels the same road; a message to the
// confirmation address never leaves. Then a provider that keeps answering
// 451: the second failure brings the temporary notice to the user's inbox,
// and its cancel link, clicked in headless Chromium, removes the message
// unsent (after a restart too); or the user mends the server's port in the
// notice's form and the message goes. Last, the "Send Now" button of the main window (made in the
// test's process with the real outgoing processing and send threads, since
// nothing outside the running program can click it) sends held mail at
// once.
#include <unistd.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <tuple>

#include "foundation/app/main_window_notifications.h"
#include "foundation/app/module_startup.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "platform/single_instance.h"
#include "processing/rules_file.h"
#include "support/dns_test_servers.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"
#include "transport/send_test_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"
#include "ui/main_form_test_support.h"
#include "ui/smtp_provider_support.h"

namespace halvorn::test {
namespace {

// Bounds that only end a hung run: a loaded machine may take minutes where
// an idle one takes seconds.
constexpr int kSendFlowStopMs = 120000;
constexpr int kSendFlowWaitMs = 180000;
// The hold time of outgoing mail, in seconds.
constexpr int kHoldSeconds = 2;

const std::string kOwnAddress = "alice@example.com";
const std::string kOwnMessageId = "Message-ID: <seedlings-1@example.com>\r\n";
const char* const kProviderLogin = "alice";
const char* const kProviderPassword = "provider-pw";
const char* const kChromium = "/usr/bin/chromium";

// The provider's SMTP server, wanting the account's login.
class Provider : public SmtpProvider {
 public:
  Provider() : SmtpProvider(kProviderLogin, kProviderPassword) {}
};

// The user's mail program: smtplib logs in as bob/secret on the program's
// ESMTP port and sends the message to the recipient; prints "SENT <time>"
// with the time just before it handed the message over.
constexpr const char* kSenderScript = R"PY(
import smtplib, sys, time
port, sender, recipient = int(sys.argv[1]), sys.argv[2], sys.argv[3]
text = sys.stdin.buffer.read().decode()
s = smtplib.SMTP('127.0.0.1', port, timeout=120)
s.login('bob', 'secret')
at = time.time()
s.sendmail(sender, [recipient], text.encode())
s.quit()
print('SENT %r' % at)
)PY";

// Sends the message with smtplib; answers the time just before, or 0 when
// it failed.
// The message the user's mail program sends, with CR LF line ends; its
// text has lines a dot begins.
std::string MailText(const std::string& recipient, const std::string& subject,
                     const std::string& extraHeaders = "") {
  return "From: Alice <" + kOwnAddress + ">\r\nTo: " + recipient + "\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n" + extraHeaders +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
         "Hello,\r\n\r\nthe seedlings are ready; come and take some on Saturday.\r\n.\r\n"
         "..and bring a box\r\nAlice\r\n";
}

// Sends the message with smtplib; answers the time just before, or 0 when
// it failed.
double SendWithSmtplib(int port, const std::string& recipient, const std::string& subject,
                       const std::string& extraHeaders = "") {
  const CommandResult result = RunCommand(
      {"/usr/bin/python3", "-c", kSenderScript, std::to_string(port), kOwnAddress, recipient},
      MailText(recipient, subject, extraHeaders), 180000);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  const std::size_t at = result.Output.find("SENT ");
  return at == std::string::npos ? 0 : std::stod(result.Output.substr(at + 5));
}

// The accounts file: the local reader bob/secret sending through the
// provider as alice, and alice's account at Dovecot when `withDovecot`.
std::string SendingAccountsText(int providerPort, bool withDovecot) {
  std::string text =
      "[LocalAccounts]\r\nUniqueIds=LOCAL1\r\n\r\n"
      "[LOCAL1]\r\nUserId=bob\r\nPassWord=secret\r\nSMTPServer=127.0.0.1\r\nSMTPPort=" +
      std::to_string(providerPort) + "\r\nSMTPUserId=" + kProviderLogin +
      "\r\nSMTPPassword=" + kProviderPassword + "\r\n";
  if (!withDovecot) return text + "\r\n";
  return text +
         "RemoteAccounts=REMOTE1\r\n\r\n"
         "[REMOTE1]\r\nUserId=alice\r\nPassWord=pw\r\nHosts=127.0.0.1\r\nPort=" +
         std::to_string(kMailFlowRemotePort) + "\r\nEmailAddress=" + kOwnAddress +
         "\r\nInterceptedLastRun=1\r\n\r\n";
}

// A data folder under the root with the accounts, the settings (the
// program's own waits long enough for a loaded machine; a failed message
// waits an hour for its next try) and the rules file's processing options
// (the hold time, the failure count that brings the notice).
std::string SendingDataFolder(TempFolder& root, int providerPort, bool withDovecot) {
  const std::string home = root.Sub("data");
  std::filesystem::create_directories(home);
  const std::string rules = "[ProcessingOptions]\r\nNumSecsDelay=" +
                            std::to_string(kHoldSeconds) +
                            "\r\nSMTPFailureWarningCount=2\r\n\r\n" + CategoryCountsAtZero();
  const bool written =
      WriteFileBytes(home + "/QuorAccounts.txt", SendingAccountsText(providerPort, withDovecot)) &&
      WriteFileBytes(home + "/QuorSettings.txt", std::string(kLoadedMachineWaits) +
                                                     "[SmtpClient]\r\nRetryEvery=60\r\n\r\n") &&
      WriteFileBytes(home + "/QuorRules.txt", rules + "\r\n");
  return written ? home : std::string();
}

// Posts the bare message to the running program's main window, as a second
// start of the program or the interception library reaches it.
bool PostToProgram(const std::string& home, std::uint32_t msg) {
  ScopedEnv env("HALVORN_HOME", home);
  ResetFolderCachesForTests();
  const std::string name = SingleInstanceName(ApplicationTitle());
  const bool posted = platform::PostToInstance(name, kMainFormClassName, msg, 20000);
  platform::SetSingleInstanceFolder("");
  ResetFolderCachesForTests();
  return posted;
}

// The message files of a queue folder of the data folder.
std::vector<std::string> QueueTexts(const std::string& home, const std::string& queue) {
  std::vector<std::string> texts;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(home + "/Users/SingleUser/Messages/" + queue, error))
    if (entry.path().extension() == ".eml") texts.push_back(ReadFileBytes(entry.path().string()));
  return texts;
}

// The entries of a phrase list in the saved rules file, lower case.
std::set<std::string> SavedListEntries(const std::string& rulesText, const std::string& listName) {
  TQuorIniFile ini("", true);
  ini.LoadFromStream(rulesText);
  TStringList lines;
  ini.ReadSectionValues(listName, lines);
  std::set<std::string> entries;
  for (int i = 0; i < lines.Count(); ++i) {
    TStringList item;
    item.SetCommaText(lines.ValueFromIndex(i));
    std::string value = item.Values("Phrase");
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!value.empty()) entries.insert(value);
  }
  return entries;
}

// Reads the reader's mailbox (poplib on the program's port 110) until a
// message with the subject is there; answers its text, empty when none came.
std::string ReadUntilSubject(const std::string& subject) {
  std::string found;
  Eventually(
      [&] {
        for (const ReaderMessage& message : ReadMailFlow())
          if (HeaderOf(message.Text, "Subject") == subject) found = message.Text;
        return !found.empty();
      },
      kSendFlowWaitMs);
  return found;
}

TEST(HalvornSendFlow, HeldSentLearnedAndBackThroughDovecotTestMessageAndConfirmation) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  if (RunCommand({"/usr/bin/python3", "-c", "import aiosmtpd"}).ExitCode != 0)
    GTEST_SKIP() << "aiosmtpd is not installed";
  // The built-in rule judges the mail; its network look-ups stay in the
  // namespace, whose DNS server knows no names.
  std::unique_ptr<PrivateNetworkDns> dns;
  if (DnsmasqInstalled()) {
    dns = std::make_unique<PrivateNetworkDns>(std::vector<std::string>{});
    ASSERT_TRUE(dns->Ok()) << dns->Error();
  }
  const std::unique_ptr<DovecotServer> dovecot = AlicesDovecot();
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  Provider provider;
  ASSERT_TRUE(provider.Ok()) << provider.Error();

  TempFolder root;
  const std::string home = SendingDataFolder(root, provider.Port(), true);
  ASSERT_FALSE(home.empty());
  std::unique_ptr<HalvornRun> running = StartProgram(home);
  HalvornRun& program = *running;
  ASSERT_TRUE(program.WaitForLog("The ESMTP server listens on port ")) << program.LogText();
  const int smtpPort = LoggedServerPort(program.LogText(), "ESMTP");
  ASSERT_NE(smtpPort, 0) << program.LogText();

  // Three messages from the user's mail program: to a friend, to the user's
  // own address, to the confirmation address.
  const std::string friendSubject = "Seedlings for Carol";
  const std::string ownSubject = "Seedlings list for myself";
  const double friendSent = SendWithSmtplib(smtpPort, "carol@example.org", friendSubject);
  const double ownSent = SendWithSmtplib(smtpPort, kOwnAddress, ownSubject, kOwnMessageId);
  SendWithSmtplib(smtpPort, std::string("Confirm@Halvorn.invalid"), "Checking the set-up");

  // Each is held for the hold time, then sent through the provider with the
  // account's login.
  ProviderMessage toFriend, toOwn;
  EXPECT_TRUE(Eventually(
      [&] { return provider.Find(friendSubject, toFriend) && provider.Find(ownSubject, toOwn); },
      kSendFlowWaitMs))
      << program.LogText();
  // The bytes are the mail program's, under the Received line of the
  // program's ESMTP server.
  for (const auto& [delivered, sent, recipient, text] :
       {std::make_tuple(&toFriend, friendSent, std::string("carol@example.org"),
                        MailText("carol@example.org", friendSubject)),
        std::make_tuple(&toOwn, ownSent, kOwnAddress,
                        MailText(kOwnAddress, ownSubject, kOwnMessageId))}) {
    SCOPED_TRACE(recipient);
    EXPECT_GE(delivered->At - sent, kHoldSeconds) << "sent before its hold time was over";
    EXPECT_EQ(delivered->MailFrom, kOwnAddress);
    EXPECT_EQ(delivered->RcptTo, recipient);
    EXPECT_EQ(delivered->Login, kProviderLogin);
    const std::size_t eol = delivered->Text.find("\r\n");
    EXPECT_EQ(delivered->Text.rfind("Received: from [127.0.0.1] ", 0), 0u) << delivered->Text;
    EXPECT_EQ(eol == std::string::npos ? std::string() : delivered->Text.substr(eol + 2), text);
  }

  // The confirmation never leaves: it is taken for the proof that the mail
  // program sends through Halvorn.
  EXPECT_TRUE(
      program.WaitForLog("Your email program is correctly configured to send and receive "
                         "mail through Halvorn.",
                         kSendFlowWaitMs))
      << program.LogText();

  // The provider delivers the user's own message to the user's mailbox; the
  // program downloads it and it is whitelisted by what it learned sending it.
  ASSERT_TRUE(dovecot->AddMessage("alice", "m1", toOwn.Text));
  const std::string ownRead = ReadUntilSubject(ownSubject);
  ASSERT_FALSE(ownRead.empty()) << program.LogText();
  EXPECT_NE(ownRead.find("This email was whitelisted because it's messageid (unique identifier) "
                         "was whitelisted."),
            std::string::npos)
      << ownRead;
  EXPECT_EQ(HeaderOf(ownRead, "X-Quor-Personal"), "100") << ownRead;

  // The interception library's test message, to the user's address, goes
  // the same way.
  ASSERT_TRUE(WriteFileBytes(home + "/Users/SingleUser/Test.eml",
                             "X-SMTP: MailFrom=<" + kOwnAddress + ">,RcptTo=<" + kOwnAddress +
                                 ">\r\nFrom: Halvorn set-up <" + kOwnAddress +
                                 ">\r\nTo: " + kOwnAddress +
                                 "\r\nSubject: Configuration test\r\n"
                                 "Date: Mon, 1 Jan 2001 00:00:00 +0000\r\n\r\n"
                                 "Testing the way out and back.\r\n"));
  ASSERT_TRUE(PostToProgram(home, WM_MAKE_TEST_MESSAGE));
  ProviderMessage test;
  EXPECT_TRUE(Eventually([&] { return provider.Find("Test Message1", test); }, kSendFlowWaitMs))
      << program.LogText();
  EXPECT_EQ(test.RcptTo, kOwnAddress);
  ASSERT_TRUE(dovecot->AddMessage("alice", "m2", test.Text));
  const std::string testRead = ReadUntilSubject("Test Message1");
  EXPECT_NE(testRead.find("Testing the way out and back."), std::string::npos)
      << testRead << program.LogText();

  // The interception library's own check: its test message to the
  // confirmation address goes straight to the send thread, which keeps it
  // home as the outgoing processing did.
  ASSERT_TRUE(WriteFileBytes(home + "/Users/SingleUser/Test.eml",
                             "X-SMTP: RcptTo=<confirm@halvorn.invalid>\r\n"
                             "From: Halvorn set-up <" +
                                 kOwnAddress +
                                 ">\r\nTo: confirm@halvorn.invalid\r\nSubject: Configuration "
                                 "test\r\n\r\nDoes the mail program send through Halvorn?\r\n"));
  ASSERT_TRUE(PostToProgram(home, WM_MAKE_TEST_MESSAGE));
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = program.LogText();
        const std::string confirmed = "Your email program is correctly configured";
        const std::size_t first = log.find(confirmed);
        return first != std::string::npos && log.find(confirmed, first + 1) != std::string::npos &&
               QueueTexts(home, "ProcessedOutGoing").empty();
      },
      kSendFlowWaitMs))
      << program.LogText();

  // The provider got those three and nothing else; nothing waits to go.
  const std::vector<ProviderMessage> all = provider.Messages();
  EXPECT_EQ(all.size(), 3u);
  for (const ProviderMessage& message : all)
    EXPECT_EQ(message.RcptTo.find("halvorn.invalid"), std::string::npos) << message.RcptTo;
  EXPECT_TRUE(QueueTexts(home, "UnprocessedOutGoing").empty());
  EXPECT_TRUE(QueueTexts(home, "ProcessedOutGoing").empty());

  StopProgram(program, home, kSendFlowStopMs);
  // What sending taught: the friend is approved, the user's own address is
  // not; the own message's Message-ID is kept.
  const std::string rules = ReadFileBytes(home + "/QuorRules.txt");
  const std::set<std::string> approved = SavedListEntries(rules, "{Approved Senders}");
  EXPECT_EQ(approved.count("carol@example.org"), 1u) << rules;
  EXPECT_EQ(approved.count(kOwnAddress), 0u) << rules;
  EXPECT_EQ(SavedListEntries(rules, "{Sent Message ids}").count("<seedlings-1@example.com>"), 1u)
      << rules;
}

// The program sending through an SMTP server that answers 451 to MAIL
// (as `plan` says) until the user's message has failed twice: the first
// failure is only logged, the user makes the failed mail go again (the
// window's retry), and the second brings the temporary notice, which the
// reader fetches. The notice's HTML is saved as "notice.html" under the root.
class NoticeRoad {
 public:
  explicit NoticeRoad(const std::string& plan) : FPeer(plan) {}

  // Fatal failures return early.
  void Run(const std::string& subject) {
    ASSERT_TRUE(FPeer.Ok());
    Home = SendingDataFolder(FRoot, FPeer.Port(), false);
    ASSERT_FALSE(Home.empty());
    FRunning = StartProgram(Home);
    ASSERT_TRUE(Program().WaitForLog("The ESMTP server listens on port ")) << Program().LogText();
    SmtpPort = LoggedServerPort(Program().LogText(), "ESMTP");
    ASSERT_NE(SmtpPort, 0) << Program().LogText();

    ASSERT_GT(SendWithSmtplib(SmtpPort, "carol@example.org", subject), 0);
    ASSERT_TRUE(Program().WaitForLog("for the 1th time.", kSendFlowWaitMs)) << Program().LogText();
    EXPECT_TRUE(QueueTexts(Home, "ProcessedIncoming").empty());
    ASSERT_TRUE(PostToProgram(Home, WM_RETRY_FAILED));
    ASSERT_TRUE(
        Program().WaitForLog("Sending NON-permanent failure notice back to user.", kSendFlowWaitMs))
        << Program().LogText();
    EXPECT_EQ(FPeer.Log().Connects, 2);
    ASSERT_EQ(QueueTexts(Home, "ProcessedOutGoing").size(), 1u);

    Notice = ReadUntilSubject("Halvorn temporarily failed to send message.");
    ASSERT_FALSE(Notice.empty()) << Program().LogText();
    EXPECT_NE(Notice.find("451 4.3.0 Try again later"), std::string::npos) << Notice;
    // No password, in clear or as the AUTH LOGIN line sent it.
    EXPECT_EQ(Notice.find(kProviderPassword), std::string::npos) << Notice;
    EXPECT_EQ(Notice.find("cHJvdmlkZXItcHc="), std::string::npos) << Notice;
    Page = FRoot.Sub("notice.html");
    ASSERT_TRUE(WriteFileBytes(Page, HtmlPartOf(Notice))) << Notice;
  }

  // Runs the Chromium script on the notice's page with the arguments after
  // it; answers its "tag=value" lines by tag.
  std::map<std::string, std::string> Click(const char* script,
                                           const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {kChromium, Page};
    arguments.insert(arguments.end(), more.begin(), more.end());
    const CommandResult run = RunPythonModule("chromium_pipe", "cdp", script, {}, arguments);
    EXPECT_EQ(run.ExitCode, 0) << run.Output << Notice;
    std::map<std::string, std::string> values = OutputValues(run.Output);
    values["output"] = run.Output;
    return values;
  }

  // The user stops the program and starts it again.
  void Restart() {
    StopProgram(Program(), Home, kSendFlowStopMs);
    FRunning = StartProgram(Home);
  }

  HalvornRun& Program() { return *FRunning; }
  SmtpPeer& Peer() { return FPeer; }

  std::string Home;
  int SmtpPort = 0;
  std::string Notice;
  std::string Page;

 private:
  SmtpPeer FPeer;
  TempFolder FRoot;
  std::unique_ptr<HalvornRun> FRunning;
};

// Chromium shows the notice as a mail reader does and opens its cancel
// link as the reader opens a link. Prints "tag=value" lines.
constexpr const char* kCancelClick = R"PY(
chromium, page = sys.argv[2], sys.argv[3]
def out(tag, value):
    print(tag + "=" + str(value).replace("\n", " "))
with cdp.Browser(chromium) as b:
    b.open("file://" + page)
    out("host", b.evaluate("new URL(document.querySelector('a[href*=\"CancelSend\"]').href).host"))
    # Opened as a mail reader opens a link: its address handed to the
    # browser.
    b.open(b.evaluate("document.querySelector('a[href*=\"CancelSend\"]').href"))
    out("title", b.evaluate("document.title"))
    out("text", b.evaluate("document.body.innerText"))
)PY";

TEST(HalvornSendFlow, TheTemporaryNoticesCancelLinkClickedInChromiumRemovesTheMessageUnsent) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // The provider is busy twice, then takes mail.
  NoticeRoad road(R"({"MAIL": ["451 4.3.0 Try again later", "451 4.3.0 Try again later",
                               "250 ok"]})");
  const std::string subject = "Plans for the allotment";
  road.Run(subject);
  if (HasFatalFailure()) return;

  std::map<std::string, std::string> v = road.Click(kCancelClick);
  EXPECT_EQ(v["host"], "127.0.0.1:6173");
  EXPECT_EQ(v["title"], "Message Canceled") << v["output"];
  EXPECT_NE(v["text"].find("E-mail was successfully canceled."), std::string::npos) << v["output"];
  EXPECT_TRUE(QueueTexts(road.Home, "ProcessedOutGoing").empty());

  // Failed mail goes again and a new message follows; the provider, which
  // takes mail now, gets the new one only.
  ASSERT_TRUE(PostToProgram(road.Home, WM_RETRY_FAILED));
  ASSERT_GT(SendWithSmtplib(road.SmtpPort, "carol@example.org", "After the cancel"), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        return !road.Peer().Log().Bodies.empty() &&
               QueueTexts(road.Home, "UnprocessedOutGoing").empty() &&
               QueueTexts(road.Home, "ProcessedOutGoing").empty();
      },
      kSendFlowWaitMs))
      << road.Program().LogText();
  const PeerLog got = road.Peer().Log();
  ASSERT_EQ(got.Bodies.size(), 1u);
  EXPECT_EQ(HeaderOf(got.Bodies.front(), "Subject"), "After the cancel");
  for (const std::string& body : got.Bodies)
    EXPECT_EQ(body.find(subject), std::string::npos) << body;
  StopProgram(road.Program(), road.Home, kSendFlowStopMs);
}

// The link still cancels the next day: the program was stopped and started
// again in between.
TEST(HalvornSendFlow, TheCancelLinkStillWorksAfterARestart) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  NoticeRoad road(R"({"MAIL": "451 4.3.0 Try again later"})");
  road.Run("Bean poles");
  if (HasFatalFailure()) return;
  road.Restart();
  std::map<std::string, std::string> v = road.Click(kCancelClick);
  EXPECT_EQ(v["title"], "Message Canceled") << v["output"] << road.Program().LogText();
  EXPECT_TRUE(QueueTexts(road.Home, "ProcessedOutGoing").empty());
  EXPECT_EQ(road.Peer().Log().Connects, 2);
  StopProgram(road.Program(), road.Home, kSendFlowStopMs);
}

// Chromium opens the notice, types the port given into the form's "Port"
// field as a user does (the password field left empty), changes the
// account (confirming it on Halvorn's page: the notice's page is a file's),
// and follows the resend link of the page that answers.
constexpr const char* kFixPortInForm = R"PY(
chromium, page, port = sys.argv[2], sys.argv[3], sys.argv[4]
def out(tag, value):
    print(tag + "=" + str(value).replace("\n", " "))
with cdp.Browser(chromium) as b:
    b.open("file://" + page)
    out("password", b.evaluate("document.querySelector('input[name=NewPassWord]').value"))
    b.click('input[name="NewPort"]', navigates=False)
    b.evaluate("document.querySelector('input[name=\"NewPort\"]').select()")
    b.page("Input.insertText", {"text": port})
    b.click('input[type="Submit"][value="Change Account Information"]')
    # Posted from a page of a file (an opaque origin): the change is
    # confirmed on Halvorn's own page first.
    out("asked.title", b.evaluate("document.title"))
    b.click('input[type="submit"][value="Confirm"]')
    out("changed.title", b.evaluate("document.title"))
    b.click('a[href*="Message"]')
    out("resent.title", b.evaluate("document.title"))
    out("resent.text", b.evaluate("document.body.innerText"))
)PY";

TEST(HalvornSendFlow, TheNoticesFormMendsTheServerPortAndTheMessageGoesWithTheKeptPassword) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  if (RunCommand({"/usr/bin/python3", "-c", "import aiosmtpd"}).ExitCode != 0)
    GTEST_SKIP() << "aiosmtpd is not installed";
  // The account names a server that is always busy; the provider, which
  // wants the account's login and password, is on another port.
  Provider provider;
  ASSERT_TRUE(provider.Ok()) << provider.Error();
  NoticeRoad road(R"({"MAIL": "451 4.3.0 Try again later"})");
  const std::string subject = "Tomato stakes";
  road.Run(subject);
  if (HasFatalFailure()) return;

  std::map<std::string, std::string> v =
      road.Click(kFixPortInForm, {std::to_string(provider.Port())});
  EXPECT_EQ(v["password"], "");
  EXPECT_EQ(v["asked.title"], "Halvorn - Please Confirm") << v["output"];
  EXPECT_EQ(v["changed.title"], "Account Information Successfully Changed") << v["output"];
  EXPECT_EQ(v["resent.title"], "Messages Resent") << v["output"];

  // The message goes to the provider at once, with the password the
  // account had.
  ProviderMessage sent;
  EXPECT_TRUE(Eventually([&] { return provider.Find(subject, sent); }, kSendFlowWaitMs))
      << road.Program().LogText();
  EXPECT_EQ(sent.Login, kProviderLogin);
  EXPECT_EQ(sent.RcptTo, "carol@example.org");
  EXPECT_EQ(road.Peer().Log().Connects, 2);
  EXPECT_TRUE(Eventually([&] { return QueueTexts(road.Home, "ProcessedOutGoing").empty(); }));

  // The stop saves the account with its new port and its password.
  StopProgram(road.Program(), road.Home, kSendFlowStopMs);
  const std::string accounts = ReadFileBytes(road.Home + "/QuorAccounts.txt");
  EXPECT_NE(accounts.find("SMTPPort=" + std::to_string(provider.Port())), std::string::npos)
      << accounts;
}

// The main window with the real outgoing processing and send threads (the
// download and the incoming processing stand in): mail held for an hour
// waits through the window's ticks until the user clicks "Send Now"; then
// it is processed and sent through the provider at once.
class HalvornSendNow : public MainFormTest {
 protected:
  static std::string WorkerLog(const LogRecorder& log) {
    std::string text;
    for (const LogRecorder::TRecord& record : log.Records())
      text += "[" + record.Service + "] " + record.Text + "\n";
    return text;
  }
};

TEST_F(HalvornSendNow, SendMailNowButtonSendsHeldMailAtOnce) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (RunCommand({"/usr/bin/python3", "-c", "import aiosmtpd"}).ExitCode != 0)
    GTEST_SKIP() << "aiosmtpd is not installed";
  Provider provider;
  ASSERT_TRUE(provider.Ok()) << provider.Error();
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  local->SetSMTPServer("127.0.0.1");
  local->SMTPPort = provider.Port();
  local->SetSMTPUserId(kProviderLogin);
  local->SetSMTPPassword(kProviderPassword);

  // As the ESMTP server stores the user's message with an hour's hold.
  TProcessingOptions options;
  options.NumSecsDelay = 3600;
  SetProcessingOptions(kSingleUserName, options);
  const std::string subject = "Held until Send Now";
  TMailStore::TSubmission submission;
  submission.Lines.SetText("From: " + kOwnAddress +
                           "\r\nTo: carol@example.org\r\nSubject: " + subject +
                           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"
                           "Sent when the user says so.\r\n");
  submission.Properties.Add("MailFrom=<" + kOwnAddress + ">");
  submission.Properties.Add("RcptTo=<carol@example.org>");
  submission.OutgoingRecipients = "<carol@example.org>";
  submission.SendTime = FClock.Now() + 3590.0 / 86400;
  {
    TMailStore::TBatch batch(GetMailStore());
    TMailStore::TSubmitted stored;
    ASSERT_TRUE(GetMailStore().StoreSubmitted(batch, submission, stored));
    ASSERT_EQ(batch.Commit(), "");
    // The commit let its text go, as it does in the program: the tick
    // still reads it as held.
    ASSERT_FALSE(stored.Outgoing->IsLoaded());
  }

  TMailWorkerFactory workers = StandInWorkers(Download, Incoming);
  const TMailWorkerFactory real = RealMailWorkers();
  workers.NewOutgoing = real.NewOutgoing;
  workers.RequestOutgoingStop = real.RequestOutgoingStop;
  workers.OutgoingClass = real.OutgoingClass;
  AddSendWorker(workers);
  UiMode.store(kUiModePowerUser);
  FForm = std::make_unique<TMainQuorForm>(workers);
  TMainQuorForm& form = *FForm;
  FindControl<QTimer>(form, "CheckForMailTimer")->stop();
  form.Intercept().MarkVerified();
  form.ShutDownSequence().SetWaits(400, 400);
  form.Servers().SetPortRetryWaitMs(0);

  // The tick shows it held and starts nothing.
  form.StatusTabSheetShow();
  EXPECT_EQ(FindControl<QLabel>(form, "SMTPDelayedCountLabel")->text().toStdString(),
            "Messages Being Held: 1");
  EXPECT_FALSE(form.Supervisor().Handle(TMailWorker::Outgoing));
  EXPECT_FALSE(form.Supervisor().Handle(TMailWorker::Send));
  ASSERT_TRUE(FindControl<QPushButton>(form, "SendMailNowButton")->isEnabled());

  LogRecorder log;
  FindControl<QPushButton>(form, "SendMailNowButton")->click();
  // "Now" has passed by the next tick (the test's clock stands still).
  FClock.AdvanceSeconds(1);
  ProviderMessage sent;
  EXPECT_TRUE(Eventually(
      [&] {
        form.StatusTabSheetShow();
        QCoreApplication::processEvents();
        return provider.Find(subject, sent);
      },
      kSendFlowWaitMs))
      << WorkerLog(log) << " unprocessed " << Repository().UnprocessedOutGoing()->Count()
      << " processed " << Repository().ProcessedOutGoing()->Count();
  EXPECT_EQ(sent.RcptTo, "carol@example.org");
  EXPECT_EQ(sent.Login, kProviderLogin);
  EXPECT_EQ(Repository().UnprocessedOutGoing()->Count(), 0);
  EXPECT_TRUE(Eventually([&] { return Repository().ProcessedOutGoing()->Count() == 0; }));
  UiMode.store(0);
}

}  // namespace
}  // namespace halvorn::test
