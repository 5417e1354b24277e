// The web-mail download and sending against the scripted service: messages
// stored once with their UIDLs, marked read on the service only after their
// commit, the reader's deletions moved to the deleted-items folder, the
// options, the 402 at login, and a send that answers success only after the
// service's 2xx.
#include "transport/webmail_download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "foundation/intercept/ip_mapping.h"
#include "foundation/time/clock.h"
#include "message/email_msg.h"
#include "message/mail_providers.h"
#include "support/webmail_fake_service.h"
#include "transport/httpmail_session.h"
#include "transport/pop3_server.h"
#include "transport/pop3_test_support.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

using test::WebmailFakeService;

class WebmailDownload : public test::DownloadFixture {
 protected:
  // The service with three messages in its inbox: MSG2 read and starting
  // with a mailbox separator line.
  void StartService(const std::string& answers = "") {
    FService = std::make_unique<WebmailFakeService>(
        std::string(R"({"user": "bob", "password": "pw", "folders": {"inbox": [
          {"id": "MSG1", "text": "Subject: one\r\n\r\nbody one\r\n"},
          {"id": "MSG2", "text": "From alice Mon Jan  1 00:00:00 2026\r\nSubject: two\r\n\r\nx\r\n", "read": true},
          {"id": "MSG3", "text": "Subject: three\r\n\r\nbody three\r\n"}],
          "deleteditems": [], "sentitems": []})") +
        (answers.empty() ? "" : R"(, "answers": [)" + answers + "]") + "}");
    ASSERT_TRUE(FService->Ok()) << FService->Error();
    FEnds = std::make_unique<ScopedWebmailEndpointsForTests>(
        FService->BaseUrl() + "/svcs/hotmail/httpmail.asp",
        FService->BaseUrl() + "/cgi-bin/hmdata", "127.0.0.1");
  }

  TRemoteAccountRef WebmailAccount(int options) {
    TLocalAccountRef local = MakeLocalAccount("reader", "secret");
    TRemoteAccountRef remote = MakeRemoteAccount(local, "bob", "pw", "Hotmail", options);
    return remote;
  }

  std::string Download(const TRemoteAccountRef& account, int limit = 100) {
    return DownloadWebmail(account, {}, {}, limit, &Unprocessed());
  }

  // The stored messages by UIDL: their files without the property line.
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> stored;
    for (const TEmailMsgRef& msg : Unprocessed().Snapshot()) {
      std::string file = test::ReadFileBytes(msg->GetFileName());
      if (file.rfind(kPropertyLinePrefix, 0) == 0) file.erase(0, file.find("\r\n") + 2);
      stored[msg->GetInfoValue(TEmailInfoKey::UIDL)] += file;
    }
    return stored;
  }

  // The methods of the requests, in order ("G" GET, "P" PROPPATCH, "M" MOVE).
  std::string Methods() const {
    std::string methods;
    for (const std::string& line : FService->Requests()) {
      if (line.find("method=GET ") != std::string::npos) methods += 'G';
      if (line.find("method=PROPPATCH ") != std::string::npos) methods += 'P';
      if (line.find("method=MOVE ") != std::string::npos) methods += 'M';
    }
    return methods;
  }

  void TearDown() override {
    FEnds.reset();
    FService.reset();
    test::DownloadFixture::TearDown();
  }

  std::unique_ptr<WebmailFakeService> FService;
  std::unique_ptr<ScopedWebmailEndpointsForTests> FEnds;
};

TEST_F(WebmailDownload, StoresEachMessageOnceMarksReadAfterTheCommitAndDeletesLater) {
  StartService();
  TRemoteAccountRef account = WebmailAccount(kWebmailMarkRead);
  ASSERT_EQ(Download(account), "");
  std::map<std::string, std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored["MSG1"], "Subject: one\r\n\r\nbody one\r\n");
  EXPECT_EQ(stored["MSG2"],
            "Received: From alice Mon Jan  1 00:00:00 2026\r\nSubject: two\r\n\r\nx\r\n");
  for (const char* uidl : {"MSG1", "MSG2", "MSG3"})
    EXPECT_EQ(account->GetUidlStatus(uidl), us_Downloaded) << uidl;
  // Marked read only once the batch holding them was durable.
  EXPECT_EQ(Methods(), "GGGPPP");

  // A second pass fetches nothing; the reader's deletion moves the message.
  ASSERT_EQ(account->SetUidlStatus("MSG1", us_Deleted) >= 0, true);
  ASSERT_EQ(Download(account), "");
  EXPECT_EQ(Methods(), "GGGPPPM");
  EXPECT_EQ(Unprocessed().Count(), 3);
  EXPECT_EQ(FService->Breaches(), std::vector<std::string>{});
}

TEST_F(WebmailDownload, UnreadOnlyLeavesReadMessagesUnknown) {
  StartService();
  TRemoteAccountRef account = WebmailAccount(kWebmailUnreadOnly);
  ASSERT_EQ(Download(account), "");
  const std::map<std::string, std::string> stored = Stored();
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.count("MSG2"), 0u);
  EXPECT_EQ(account->GetUidlStatus("MSG2"), us_NonExistant);
  EXPECT_EQ(Methods(), "GG");  // nothing marked read without the option
  EXPECT_EQ(FService->Breaches(), std::vector<std::string>{});
}

TEST_F(WebmailDownload, LoginRefusalsAndTheLimit) {
  StartService(R"({"status": 402, "reason": "Payment Required"})");
  TRemoteAccountRef account = WebmailAccount(0);
  const std::string error = Download(account);
  EXPECT_EQ(error, "402 - Hotmail requested payment: Payment Required");
  EXPECT_EQ(error.rfind(kWebmailPaymentRequired, 0), 0u);
  EXPECT_EQ(account->LoginFailures.load(), 1);
  EXPECT_EQ(Unprocessed().Count(), 0);

  // A queue over the limit: nothing fetched.
  EXPECT_EQ(Download(account, -1), "");
  EXPECT_EQ(Unprocessed().Count(), 0);
  EXPECT_EQ(Methods(), "");
}

TEST_F(WebmailDownload, AServiceSilentAfterItsListingEndsThePassAtOnce) {
  // Each request waits 1.5 s: a pass that went on asking a silent service
  // would take that again for every message, mark and move.
  ScopedWebmailRequestTimeForTests requestTime(1500);
  // Silence for whatever comes after the listing.
  std::string silence;
  for (int i = 0; i < 4; ++i)
    for (const char* method : {"GET", "PROPPATCH", "MOVE"})
      silence += R"(, {"silent": true, "when": ")" + std::string(method) + "\"}";
  struct Row {
    const char* Name;
    int Options;
    std::vector<std::string> Deleted;  // UIDLs the reader deleted
    std::string Answers;
    std::string Methods;
    std::size_t Stored;
  };
  const Row rows[] = {
      // The first message comes, then silence: its mark waits for a pass
      // that finds the service answering.
      {"fetching", kWebmailMarkRead, {}, R"({"pass": true, "when": "GET"})" + silence, "GG", 1},
      {"moving", 0, {"MSG1", "MSG2"}, R"({"pass": true, "when": "nothing"})" + silence, "M", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    StartService(row.Answers);
    TRemoteAccountRef account = WebmailAccount(row.Options);
    for (const std::string& uidl : row.Deleted) account->SetUidlStatus(uidl, us_Deleted);
    const int before = Unprocessed().Count();
    const std::int64_t start = SteadyMilliseconds();
    EXPECT_EQ(Download(account), "");
    const std::int64_t elapsed = SteadyMilliseconds() - start;
    EXPECT_EQ(Methods(), row.Methods);
    EXPECT_EQ(static_cast<std::size_t>(Unprocessed().Count() - before), row.Stored);
    EXPECT_LT(elapsed, 2 * 1500 + 1000);
    EXPECT_EQ(FService->Breaches(), std::vector<std::string>{});
    FEnds.reset();
    FService.reset();
  }
}

TEST_F(WebmailDownload, SendingAnswersSuccessOnlyAfterTheService) {
  StartService(R"({"status": 402, "reason": "<b>pay</b>", "when": "PROPFIND"},
                  {"status": 412, "reason": "Limit", "when": "POST"})");
  TRemoteAccountRef account = WebmailAccount(0);
  account->SetEmailAddress("bob@hotmail.com");
  TEmailMsgRef msg = TEmailMsg::Create(nullptr);
  TStringList lines;
  lines.SetText("Subject: out\r\n\r\nhello\r\n");
  msg->SetRawMail(lines);
  msg->SetProperty("RcptTo", "amy@example.com");
  // The service's words are escaped for the notice; its "<br>" stays.
  EXPECT_EQ(SendViaWebmail(account, *msg, {}, {}),
            "Failed log in to webmail account bob@hotmail.com.<br> server replied with "
            "\"402 - Hotmail requested payment: &lt;b&gt;pay&lt;/b&gt;\"");
  EXPECT_EQ(SendViaWebmail(account, *msg, {}, {}),
            "Logged in but failed to send message through webmail account bob@hotmail.com\r\n. "
            "server replied with \"Sending limits imposed by Hotmail exceeded\"");
  EXPECT_EQ(SendViaWebmail(account, *msg, {}, {}), "");
  EXPECT_EQ(msg->GetProperty("MailFrom"), "bob@" + std::string(kHotmailMailDomain));
  EXPECT_NE(FService->LogText().find("method=POST"), std::string::npos);
  EXPECT_EQ(FService->Breaches(), std::vector<std::string>{});
}

TEST_F(WebmailDownload, APop3LoginOfAWebmailUserIsCheckedAtTheService) {
  StartService();
  TLocalAccountRef local = MakeLocalAccount("reader", "secret");
  StartServer();
  struct Row {
    const char* User;
    const char* Password;
    std::string Reply;
  } rows[] = {
      {"bob_hotmail", "px",
       "-ERR Sorry, webmail rejected credentails with 401 - Hotmail rejected password"},
      {"bob_hotmail", "pw", "+OK reader successfully logged in."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Password);
    std::vector<test::Pop3Step> steps = test::LoginSteps(row.User, row.Password);
    steps.push_back({"QUIT", "1"});
    const std::vector<std::string> lines = Dialogue(steps);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], row.Reply);
  }
  // The accepted login made the account, its mail to be fetched.
  ASSERT_EQ(local->RemoteAccounts->Count(), 1);
  TRemoteAccountRef made = local->RemoteAccounts->Items(0);
  EXPECT_TRUE(made->IsHotmail());
  EXPECT_EQ(made->UserId(), "bob");
  EXPECT_TRUE(made->HasOption(kWebmailMarkRead));
  ASSERT_EQ(Download(made), "");
  EXPECT_EQ(Unprocessed().Count(), 3);
  EXPECT_EQ(FService->Breaches(), std::vector<std::string>{});
}

// A reader whose connection the interception layer redirected from the MSN
// marker address logs in with a bare name: the login is an MSN web-mail
// login ("name@msn.com" at the MSN endpoint), and the accepted one makes an
// MSN account.
TEST_F(WebmailDownload, APop3LoginToTheMsnMarkerIsAnMsnLogin) {
  FService = std::make_unique<WebmailFakeService>(
      R"({"user": "bob@msn.com", "password": "pw", "folders": {"inbox": [
          {"id": "M1", "text": "Subject: one\r\n\r\nbody\r\n"}],
          "deleteditems": [], "sentitems": []}})");
  ASSERT_TRUE(FService->Ok()) << FService->Error();
  // The Hotmail endpoint answers nothing: only the MSN one may be asked.
  FEnds = std::make_unique<ScopedWebmailEndpointsForTests>(
      "http://127.0.0.1:1/svcs/hotmail/httpmail.asp", FService->BaseUrl() + "/cgi-bin/hmdata",
      "127.0.0.1");
  TLocalAccountRef local = MakeLocalAccount("reader", "secret");
  StartServer();
  int source = 0;
  for (const char* password : {"wrong", "pw"}) {
    SCOPED_TRACE(password);
    const std::string from = "127.67.0." + std::to_string(++source);
    TIPMappingEntry entry;
    entry.Redirected.Address = inet_addr(from.c_str());
    entry.Original.Address = inet_addr(kMsnMarkerAddress);
    entry.Original.Port = htons(110);
    IPMapping().Add(entry);
    std::vector<test::Pop3Step> steps = test::LoginSteps("bob", password);
    steps.push_back({"QUIT", "1"});
    const std::vector<std::string> lines = Dialogue(steps, {}, "127.0.0.1", from);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], std::string(password) == "pw"
                            ? "+OK reader successfully logged in."
                            : "-ERR Sorry, webmail rejected credentails with 401 - Hotmail "
                              "rejected password");
  }
  ASSERT_EQ(local->RemoteAccounts->Count(), 1);
  TRemoteAccountRef made = local->RemoteAccounts->Items(0);
  EXPECT_TRUE(made->IsMsn());
  EXPECT_EQ(made->UserId(), "bob");
  ASSERT_EQ(Download(made), "");
  EXPECT_EQ(Unprocessed().Count(), 1);
  EXPECT_EQ(FService->Breaches(), std::vector<std::string>{});
}

// A silent service: the login check of a web-mail user ends within its 30
// seconds, while the server goes on answering another reader's NOOPs.
const char* const kSilentServiceProbe = R"PY(
import poplib, sys, threading, time
port = int(sys.argv[1])
result = {}
def webmail():
    p = poplib.POP3("127.0.0.1", port, timeout=60)
    p.user("bob_hotmail")
    start = time.monotonic()
    try:
        p.pass_("pw")
        result["reply"] = "accepted"
    except poplib.error_proto as e:
        result["reply"] = e.args[0].decode()
    result["elapsed"] = time.monotonic() - start
t = threading.Thread(target=webmail)
t.start()
p = poplib.POP3("127.0.0.1", port, timeout=30)
p.user("reader")
p.pass_("secret")
slowest, count = 0.0, 0
while t.is_alive():
    start = time.monotonic()
    p.noop()
    slowest = max(slowest, time.monotonic() - start)
    count += 1
    time.sleep(0.2)
p.quit()
t.join()
print("reply %s" % result["reply"])
print("elapsed %.3f" % result["elapsed"])
print("noops %d %.3f" % (count, slowest))
)PY";

TEST_F(WebmailDownload, ASilentServiceEndsTheLoginCheckWhileOtherReadersAreServed) {
  std::string silent;
  for (int i = 0; i < 4; ++i) silent += std::string(i ? "," : "") + R"({"silent": true})";
  StartService(silent);
  MakeLocalAccount("reader", "secret");
  StartServer();
  const std::string output = RunClient(kSilentServiceProbe);
  EXPECT_NE(output.find("reply -ERR Sorry, webmail rejected credentails with The web-mail "
                        "service did not answer in time"),
            std::string::npos)
      << output;
  double elapsed = 0;
  int noops = 0;
  double slowest = 99;
  const std::size_t at = output.find("elapsed ");
  ASSERT_NE(at, std::string::npos) << output;
  std::sscanf(output.c_str() + at, "elapsed %lf\nnoops %d %lf", &elapsed, &noops, &slowest);
  EXPECT_LT(elapsed, 40.0);
  EXPECT_GE(elapsed, 25.0);
  EXPECT_GT(noops, 10);
  EXPECT_LT(slowest, 1.0);
}

// The service's refusal carries markup: the send thread's notices of the
// failed message (read as Python's email and html5lib read them) show it
// as text, no element of its own.
using WebmailSendNotice = test::SendThreadFixture;

TEST_F(WebmailSendNotice, TheServicesHostileWordsLeaveNoElementInTheNotice) {
  std::string refusals;
  for (int i = 0; i < 6; ++i)
    refusals += std::string(i ? "," : "") +
                R"({"status": 402, "reason": "<img src=x onerror=alert(1)>", "when": "PROPFIND"})";
  WebmailFakeService service(R"({"user": "bob", "password": "pw", "folders": {"inbox": [],
      "deleteditems": [], "sentitems": []}, "answers": [)" + refusals + "]}");
  ASSERT_TRUE(service.Ok()) << service.Error();
  ScopedWebmailEndpointsForTests ends(service.BaseUrl() + "/svcs/hotmail/httpmail.asp",
                                      service.BaseUrl() + "/cgi-bin/hmdata", "127.0.0.1");
  // No SMTP server: the web-mail account sends.
  TLocalAccountRef local = MakeLocalAccount("reader", "secret");
  TRemoteAccountRef remote = local->RemoteAccounts->Add();
  remote->SetHost("Hotmail", false);
  remote->SetUserId("bob");
  remote->SetPassword("pw");
  remote->SetEmailAddress("bob@hotmail.com");
  QueueMessage();
  for (int turn = 0; turn < 5 && Notices().empty(); ++turn) {
    if (turn > 0) MakeDue();
    ASSERT_TRUE(RunSend(3));
  }
  ASSERT_FALSE(Notices().empty());
  for (const TEmailMsgRef& notice : Notices()) {
    const test::CommandResult result = test::RunCommand({test::PythonPath(), "-c", R"PY(
import email, html5lib, sys
from email import policy
m = email.message_from_bytes(sys.stdin.buffer.read(), policy=policy.compat32)
for part in m.walk():
    if part.get_content_type() == 'text/html':
        doc = html5lib.parse(part.get_payload(decode=True).decode('latin-1'),
                             namespaceHTMLElements=False)
        print('IMG', len(list(doc.iter('img'))))
        print('TEXT', 'onerror=alert(1)' in ''.join(doc.itertext()))
)PY"},
                                                        TextOf(notice));
    EXPECT_NE(result.Output.find("IMG 0"), std::string::npos) << result.Output;
    EXPECT_NE(result.Output.find("TEXT True"), std::string::npos) << result.Output;
  }
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvorn
