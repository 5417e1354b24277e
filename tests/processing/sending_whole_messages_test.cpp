// Every road out sends the message whole, attachments and all: a binary
// attachment of 1 MB (10 MB in the end-to-end test of the program,
// halvorn_sending_test.cpp), a PDF, an inline image in multipart/related, a
// message/rfc822 part, 8-bit and base64 parts, nested multiparts (made by
// Python's email, tests/data/sending_fixtures.py). Each arrives at a
// recording SMTP peer as the mail program gave it: through the ESMTP server,
// the outgoing processing and the send thread (its bytes under Halvorn's
// Received line); as a rule's forward (under the resend's fields); and as the
// attachment of the permanent failure notice (the user's last copy). Python's
// email package reads each the same as what was given; the bytes are
// compared too where nothing was to change.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/intercept/lsp_test_support.h"
#include "message/email_info.h"
#include "message/own_trace.h"
#include "message/processing_options.h"
#include "message/store/mail_store.h"
#include "processing/process_outgoing_thread.h"
#include "processing/sending_actions.h"
#include "support/scripted_test.h"
#include "support/sending_fixtures.h"
#include "support/test_support.h"
#include "transport/esmtp_server.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

// The mail program: logs in as bob/secret on the port (argv[1]) and sends
// each file (argv[2:]) to carol@example.org.
constexpr const char* kWholeSender = R"PY(
import smtplib, sys
s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=300)
s.login('bob', 'secret')
for path in sys.argv[2:]:
    s.sendmail('alice@example.com', ['carol@example.org'], open(path, 'rb').read())
s.quit()
print('SENT')
)PY";

class WholeMessages : public test::SendThreadFixture {
 protected:
  void SetUp() override {
    SendThreadFixture::SetUp();
    ASSERT_EQ(test::MakeSendingFixtures(FFixtures.Path(), 1 << 20), "");
  }
  void TearDown() override {
    FSmtp.reset();
    SendThreadFixture::TearDown();
  }

  std::string FixturePath(const std::string& name) const { return FFixtures.Sub(name + ".eml"); }
  std::string Fixture(const std::string& name) const {
    return test::ReadFileBytes(FixturePath(name));
  }

  // The peer's message whose Subject header is `subject`.
  static std::string BodyWithSubject(const test::PeerLog& log, const std::string& subject) {
    for (const std::string& body : log.Bodies)
      if (body.find("\r\nSubject: " + subject + "\r\n") != std::string::npos ||
          body.rfind("Subject: " + subject + "\r\n", 0) == 0)
        return body;
    return {};
  }

  // Runs the outgoing processing until unprocessed-outgoing is empty.
  void ProcessOutgoing() {
    auto* thread = CreateQuorThread<TProcessOutgoingThread>(true);
    const TThreadHandle handle = thread->Handle();
    thread->Resume();
    EXPECT_TRUE(test::Eventually(
        [&] { return thread->Suspended() && Repository().UnprocessedOutGoing()->Count() == 0; },
        300000));
    thread->SetStopRequested(true);
    thread->Resume();
    EXPECT_TRUE(test::Eventually([&] { return thread->HasFinished(); }, 60000));
    FreeThreadByHandle(handle);
  }

  test::TempFolder FFixtures;
  std::unique_ptr<TESMTPServer> FSmtp;
};

const std::map<std::string, std::string>& FixtureSubjects() {
  static const std::map<std::string, std::string> subjects = {
      {"big_binary", "a big attachment"}, {"pdf", "a pdf"},
      {"inline_image", "an inline image"}, {"rfc822", "a message inside"},
      {"eight_bit_and_base64", "eight bits"}, {"nested", "nested parts"}};
  return subjects;
}

// The mail program's messages through the ESMTP server, the outgoing
// processing and the send thread: each arrives as it was given, under one
// Received line of Halvorn's, whose id differs from message to message.
TEST_F(WholeMessages, ThroughTheEsmtpServerAndTheSendThread) {
  test::SmtpPeer peer("{}");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  FSmtp = std::make_unique<TESMTPServer>();
  FSmtp->SetPort(0);
  FSmtp->SetTickInterval(20);
  ASSERT_EQ(FSmtp->SetActive(true), "");
  test::TempFolder scripts;
  ASSERT_TRUE(test::WriteFileBytes(scripts.Sub("sender.py"), kWholeSender));
  std::vector<std::string> argv = {test::PythonPath(), scripts.Sub("sender.py"),
                                   std::to_string(FSmtp->BoundPort())};
  for (const char* name : test::kSendingFixtureNames) argv.push_back(FixturePath(name));
  const test::ProgramRun run = test::RunHandlingEvents(argv, {}, 600000);
  ASSERT_EQ(run.ExitCode, 0) << run.Output;
  ASSERT_EQ(Repository().UnprocessedOutGoing()->Count(), 6);

  ProcessOutgoing();
  ASSERT_TRUE(RunSend(15, 120000));
  const test::PeerLog log = peer.Log();
  EXPECT_EQ(log.Bodies.size(), 6u);
  std::set<std::string> ids;
  for (const char* name : test::kSendingFixtureNames) {
    SCOPED_TRACE(name);
    const std::string body = BodyWithSubject(log, FixtureSubjects().at(name));
    ASSERT_FALSE(body.empty()) << "not sent";
    ASSERT_EQ(body.rfind("Received: from ", 0), 0u) << body.substr(0, 200);
    const std::string received = body.substr(0, body.find("\r\n"));
    const std::string rest = body.substr(received.size() + 2);
    EXPECT_TRUE(rest == Fixture(name)) << "the bytes differ; " << rest.size() << " bytes arrived of "
                                       << Fixture(name).size();
    EXPECT_EQ(test::EmailReadsAlike(Fixture(name), body), "same");
    const std::size_t id = received.find(" id ");
    ASSERT_NE(id, std::string::npos);
    const std::string token = received.substr(id + 4, received.find(';', id) - id - 4);
    EXPECT_TRUE(IsOwnTraceId(token)) << received;
    ids.insert(token);
  }
  EXPECT_EQ(ids.size(), 6u) << "the Received ids repeat";
  EXPECT_EQ(Repository().ProcessedOutGoing()->Count(), 0);
}

// A rule's forward of a downloaded message sends it whole: what arrives is
// the message under the resend's fields.
TEST_F(WholeMessages, AsARulesForward) {
  test::SmtpPeer peer("{}");
  ASSERT_TRUE(peer.Ok());
  const TLocalAccountRef local = MakeSender(peer.Port());
  // The mail comes from the user's mailbox, whose address it goes from.
  const TRemoteAccountRef mailbox = local->RemoteAccounts->Add();
  mailbox->SetUserId("alice");
  mailbox->SetEmailAddress("alice@example.com");
  auto action = std::make_shared<TForwardAction>();
  action->SetName("Fwd");
  action->SetAddress("boss@example.net");
  const std::shared_ptr<test::TScriptedTest> always = test::MakeScriptedTest("Always", true);
  for (const char* name : test::kSendingFixtureNames) {
    TEmailMsgRef msg = TEmailMsg::Create(nullptr);
    TStringList lines;
    lines.SetText(Fixture(name));
    msg->SetRawMail(lines);
    msg->SetInfoValue(TEmailInfoKey::MailBox, "alice@example.com");
    msg->FSetSourceRemoteAccount(mailbox);
    ASSERT_TRUE(GetMailStore().StoreNotice(msg, Repository().UnProcessedIncoming()));
    ASSERT_TRUE(action->Perform(*msg, *always, "", "Rule"));
  }
  ASSERT_EQ(Repository().ProcessedOutGoing()->Count(), 6);
  ASSERT_TRUE(RunSend(15, 120000));
  const test::PeerLog log = peer.Log();
  for (const char* name : test::kSendingFixtureNames) {
    SCOPED_TRACE(name);
    const std::string body = BodyWithSubject(log, FixtureSubjects().at(name));
    ASSERT_FALSE(body.empty()) << "not sent";
    ASSERT_EQ(body.rfind("Resent-Date: ", 0), 0u) << body.substr(0, 300);
    std::size_t at = 0;
    for (const char* field : {"Resent-Date: ", "Resent-From: <alice@example.com>", "Resent-Message-ID: <"}) {
      EXPECT_EQ(body.compare(at, std::string(field).size(), field), 0) << body.substr(at, 80);
      at = body.find("\r\n", at) + 2;
    }
    EXPECT_TRUE(body.substr(at) == Fixture(name))
        << "the bytes differ; " << body.size() - at << " bytes arrived of " << Fixture(name).size();
    EXPECT_EQ(test::EmailReadsAlike(Fixture(name), body), "same");
  }
}

// The permanent failure's notice carries the user's last copy whole, 8-bit
// as 8bit, in a notice a mail reader reads as any mail: a date of a known
// zone, addresses in From and To, MIME-Version.
TEST_F(WholeMessages, InThePermanentFailureNotice) {
  test::SmtpPeer peer(R"({"DOT": "554 5.7.1 refused"})");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  for (const char* name : {"pdf", "eight_bit_and_base64", "inline_image"})
    QueueMessage(Fixture(name), {{"RcptTo", "carol@example.org"}, {"MailFrom", "alice@example.com"}});
  ASSERT_TRUE(RunSend());
  const std::vector<TEmailMsgRef> notices = Notices();
  ASSERT_EQ(notices.size(), 3u);
  for (const TEmailMsgRef& notice : notices) {
    const std::string text = TextOf(notice);
    const std::string name = text.find("eight bits") != std::string::npos ? "eight_bit_and_base64"
                             : text.find("a pdf") != std::string::npos    ? "pdf"
                                                                          : "inline_image";
    SCOPED_TRACE(name);
    const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nFrom: Halvorn SMTP Client <sending@halvorn.invalid>\r\n"),
              std::string::npos)
        << head;
    EXPECT_NE(head.find("\r\nTo: \"bob\" <alice@example.com>\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("-0000"), std::string::npos) << head;
    const std::string disposition =
        "Content-Disposition: attachment; filename=\"Failed message.eml\"\r\n\r\n";
    const std::size_t start = text.find(disposition);
    ASSERT_NE(start, std::string::npos);
    const std::size_t from = start + disposition.size();
    const std::size_t end = text.rfind("\r\n--");
    ASSERT_NE(end, std::string::npos);
    const std::string attached = text.substr(from, end + 2 - from);
    EXPECT_TRUE(attached == Fixture(name))
        << attached.size() << " bytes attached of " << Fixture(name).size();
    EXPECT_EQ(test::EmailReadsAlike(Fixture(name), attached), "same");
    const std::string encoding = name == "eight_bit_and_base64" ? "8bit" : "7bit";
    EXPECT_NE(text.find("Content-Transfer-Encoding: " + encoding + "\r\n" + disposition),
              std::string::npos);
  }
  EXPECT_EQ(Repository().ProcessedOutGoing()->Count(), 0);
}

}  // namespace
}  // namespace halvorn
