// Forward and bounce end to end, in a network namespace of the test's own:
// Dovecot holds the fixtures, the download, incoming-processing and send
// threads run with rules loaded from a rules file, and aiosmtpd receives
// what leaves. A later message carrying the bounce's key passes the
// unblock-code test and reaches a poplib reader.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classify/framework/test_list.h"
#include "classify/test_factory.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/net/connection_checks.h"
#include "message/email_info.h"
#include "message/processing_options.h"
#include "processing/processing_test_support.h"
#include "support/dns_test_servers.h"
#include "support/loopback_network.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"
#include "transport/send_mail_thread.h"

namespace halvorn {
namespace {

using test::IncomingThreadHarness;

// The rules: a forward to two recipients, a bounce that keeps a copy.
constexpr const char* kSendingRulesFile =
    "[TestList]\r\nTest0=Test-Forwarded\r\nTest1=Test-Bounced\r\n"
    "[Test-Forwarded]\r\nClassName=TScriptedTest\r\n"
    "[Test-Bounced]\r\nClassName=TScriptedTest\r\n"
    "[ActionList]\r\nAction0=Action-Forward\r\nAction1=Action-Bounce\r\n"
    "[Action-Forward]\r\nClassName=TForwardAction\r\nAllowRepeatedApplications=0\r\n"
    "Address=boss@example.net,Second <second@example.org>\r\n"
    "[Action-Bounce]\r\nClassName=TBounceWithKeyAction\r\nAllowRepeatedApplications=0\r\n"
    "SendToPendhold=1\r\n"
    "[RuleList]\r\nRule0=Rule-Forward\r\nRule1=Rule-Bounce\r\n"
    "[Rule-Forward]\r\nTest=Forwarded\r\nAction=Forward\r\nEnabled=1\r\nPerformOn=0\r\nTime=0\r\n"
    "[Rule-Bounce]\r\nTest=Bounced\r\nAction=Bounce\r\nEnabled=1\r\nPerformOn=0\r\nTime=1\r\n";

// aiosmtpd, logging each envelope and the bytes it received, and answering
// the text with the reply given (argv[3]).
constexpr const char* kSendingSink = R"PY(
import sys, time
from aiosmtpd.controller import Controller
log = open(sys.argv[2], 'a')
reply = sys.argv[3]
class Handler:
    async def handle_DATA(self, server, session, envelope):
        log.write('MAIL %s RCPT %s BODY %s\n' % (envelope.mail_from, ','.join(envelope.rcpt_tos),
                                                 envelope.original_content.hex()))
        log.flush()
        return reply
c = Controller(Handler(), hostname='127.0.0.1', port=int(sys.argv[1]))
c.start()
print('READY', flush=True)
while True:
    time.sleep(60)
)PY";

std::string NamedFixture(const std::string& name, const std::string& subject) {
  const test::CommandResult made = test::RunPythonModule(
      "sending_action_fixtures", "f", "sys.stdout.buffer.write(f.fixture(sys.argv[2]))\n", {},
      {name});
  EXPECT_EQ(made.ExitCode, 0) << made.Output;
  std::string text = made.Output;
  const std::size_t line = text.find("Subject: Plain subject\r\n");
  if (line != std::string::npos) text.replace(line + 9, 13, subject);
  // A Message-ID of its own: the letters of the subject's first word and
  // the subject's length.
  std::string id;
  for (const char c : subject.substr(0, subject.find(' ')))
    if (std::isalnum(static_cast<unsigned char>(c))) id += c;
  const std::size_t at = text.find("<sending@example.org>");
  if (at != std::string::npos) text.replace(at + 1, 7, id + std::to_string(subject.size()));
  return text;
}

std::vector<std::string> SinkPythonReading(const std::string& bytes) {
  const test::CommandResult read = test::RunPythonModule(
      "sending_action_fixtures", "f",
      "sys.stdout.buffer.write('\\n'.join(f.read(sys.stdin.buffer.read())).encode('utf-8'))\n",
      bytes);
  EXPECT_EQ(read.ExitCode, 0) << read.Output;
  return test::OutputLines(read.Output);
}

class SendingActionsThreads : public test::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    FModules = std::make_unique<test::ProcessingModules>();
    SetSmtpRetryDelayMs(3600000);
    test::CountLoopbackAsTheNetwork();
  }
  void TearDown() override {
    SetSmtpRetryDelayMs(120000);
    SetPingSettings(TPingSettings());
    FModules.reset();
    DownloadFixture::TearDown();
  }

  // One turn of the send thread: it runs until nothing is due, then stops.
  bool RunSend() {
    auto* thread = CreateQuorThread<TSendMailThread>(true);
    thread->SetTimeOut(5000);
    const TThreadHandle handle = thread->Handle();
    thread->Resume();
    const bool idle = test::Eventually(
        [&] { return !ThreadHandleAlive(handle) || (thread->Suspended() && !thread->Finished()); },
        60000);
    if (ThreadHandleAlive(handle)) {
      thread->SetStopRequested(true);
      thread->Resume();
      test::Eventually([&] { return !ThreadHandleAlive(handle); }, 30000);
    }
    return idle && !ThreadHandleAlive(handle);
  }

  // The rules of kSendingRulesFile, their tests passing the subjects given.
  static void LoadRules(const std::vector<std::string>& forward,
                        const std::vector<std::string>& bounce) {
    TQuorIniFile rules("");
    rules.LoadFromStream(kSendingRulesFile);
    GlobalRuleList()->LoadFromIni(rules, "Global");
    ASSERT_EQ(GlobalRuleList()->Count(), 2);
    test::TScriptedStep yes;
    yes.Answer = true;
    auto forwarded = std::dynamic_pointer_cast<test::TScriptedTest>(
        GlobalTestList()->FindTestByName("Forwarded"));
    auto bounced = std::dynamic_pointer_cast<test::TScriptedTest>(
        GlobalTestList()->FindTestByName("Bounced"));
    ASSERT_TRUE(forwarded && bounced);
    for (const std::string& subject : forward) forwarded->Script(subject, yes);
    for (const std::string& subject : bounce) bounced->Script(subject, yes);
  }

  // Starts the sink (its reply to a message's text `reply`) and makes it the
  // local account's server, without a provider login; its log is FSinkLog.
  void StartSink(const TLocalAccountRef& local, const std::string& reply = "250 OK") {
    FSinkLog = FSinkFolder.Sub("sink.log");
    const std::uint16_t port = test::FreeLocalPort();
    std::string error;
    ASSERT_EQ(test::StartAndReadFirstLine(FSink, {test::PythonPath(), "-c", kSendingSink,
                                                  std::to_string(port), FSinkLog, reply},
                                          {}, error),
              "READY")
        << error;
    local->SetSMTPServer("127.0.0.1");
    local->SMTPPort = port;
    local->SetSMTPUserId("");
  }

  // The messages of a queue by subject, their files' message parts.
  static std::map<std::string, std::string> TextsBySubject(TEmailMsgList& queue) {
    std::map<std::string, std::string> texts;
    for (const TEmailMsgRef& msg : queue.Snapshot())
      texts[msg->GetSubject()] = test::MessagePartOf(test::ReadFileBytes(msg->GetFileName()));
    return texts;
  }

  test::TScriptedTestBinding FScripted;
  std::unique_ptr<test::ProcessingModules> FModules;
  test::TempFolder FSinkFolder;
  std::string FSinkLog;
  test::ChildProcess FSink;
};

TEST_F(SendingActionsThreads, ForwardAndBounceLeaveThroughTheSendThread) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({{"alice", "pw"}});
  const std::map<std::string, std::string> fixtures = {
      {"Forward me", "alternative"},
      {"Bounce me", "mixed"},
      {"Bounce own", "own"},
      {"Bounce robot", "autosubmitted"},
  };
  int n = 0;
  for (const auto& [subject, fixture] : fixtures)
    ASSERT_TRUE(FDovecot->AddMessage("alice", "m" + std::to_string(++n), NamedFixture(fixture, subject)));
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "pw");
  remote->SetEmailAddress("me@example.com");

  ASSERT_NO_FATAL_FAILURE(LoadRules({"Forward me"}, {"Bounce me", "Bounce own", "Bounce robot"}));

  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(RunDownload());
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  TEmailMsgList& outgoing = *Repository().ProcessedOutGoing();
  const std::map<std::string, std::string> leaving = TextsBySubject(outgoing);
  ASSERT_EQ(leaving.size(), 2u);
  for (const auto& [subject, text] : leaving) {
    TStringList lines;
    lines.SetText(text);
    for (int i = 0; i < lines.Count(); ++i)
      EXPECT_LE(lines[i].size(), 998u) << subject << ": " << lines[i].substr(0, 200);
  }
  ASSERT_EQ(leaving.count("Forward me") + leaving.count("Bounce me"), 2u);
  // Held: the bounce's copy with its key, and the two it must not answer.
  std::map<std::string, TEmailMsgRef> held;
  for (const TEmailMsgRef& msg : Held().Snapshot()) held[msg->GetSubject()] = msg;
  ASSERT_EQ(held.size(), 3u);
  const std::string key = held["Bounce me"]->GetProperty("Key");
  ASSERT_EQ(key.size(), 12u);
  EXPECT_NE(held["Bounce me"]->GetInfoValue(TEmailInfoKey::PendholdText).find(
                "The sender of this e-mail was sent the unblock code \"\"" + key + "\"\"."),
            std::string::npos)
      << held["Bounce me"]->GetInfoValue(TEmailInfoKey::PendholdText);
  EXPECT_EQ(SinkPythonReading(test::ReadFileBytes(held["Bounce me"]->GetFileName())),
            SinkPythonReading(NamedFixture("mixed", "Bounce me")));
  EXPECT_NE(held["Bounce own"]->GetInfoValue(TEmailInfoKey::PendholdText).find("is one of your own"),
            std::string::npos);
  EXPECT_NE(held["Bounce robot"]->GetInfoValue(TEmailInfoKey::PendholdText).find("sent automatically"),
            std::string::npos);
  EXPECT_TRUE(GetGlobalProcessingOptions(kSingleUserName)->HoldsValidKey(key));

  // The send thread hands both to the sink.
  ASSERT_NO_FATAL_FAILURE(StartSink(local));
  ASSERT_TRUE(RunSend());
  std::string notices;
  for (const TEmailMsgRef& msg : Processed().Snapshot())
    if (msg->GetProperty(kPropFailureNotice) == "SMTP")
      notices += test::MessagePartOf(test::ReadFileBytes(msg->GetFileName()));
  ASSERT_TRUE(notices.empty()) << notices;
  ASSERT_TRUE(test::Eventually([&] { return outgoing.Count() == 0; }, 30000));
  std::map<std::string, std::string> bodies;
  for (const std::string& line : test::OutputLines(test::ReadFileBytes(FSinkLog))) {
    const std::size_t rcpt = line.find(" RCPT ");
    const std::size_t body = line.find(" BODY ");
    ASSERT_TRUE(rcpt != std::string::npos && body != std::string::npos) << line;
    const std::string recipients = line.substr(rcpt + 6, body - rcpt - 6);
    EXPECT_EQ(line.rfind("MAIL me@example.com RCPT ", 0), 0u) << line.substr(0, body);
    EXPECT_EQ(bodies.count(recipients), 0u) << "sent twice: " << recipients;
    bodies[recipients] = test::BytesFromHex(line.substr(body + 6));
  }
  ASSERT_EQ(bodies.size(), 2u);
  // The forward: both recipients, the message as it left processing.
  std::string envelopes;
  for (const auto& [recipients, body] : bodies) envelopes += recipients + "\n";
  ASSERT_EQ(bodies.count("boss@example.net,second@example.org"), 1u) << envelopes;
  EXPECT_EQ(bodies["boss@example.net,second@example.org"], leaving.at("Forward me"));
  EXPECT_EQ(SinkPythonReading(bodies["boss@example.net,second@example.org"]),
            SinkPythonReading(NamedFixture("alternative", "Forward me")));
  // The bounce: to the sender, the header turned round, the request alone.
  ASSERT_EQ(bodies.count("ann@example.org"), 1u);
  const std::vector<std::string> bounce =
      test::OwnMessageIdsNamed(SinkPythonReading(bodies["ann@example.org"]));
  EXPECT_NE(bodies["ann@example.org"].find("\r\nIn-Reply-To: <Bounce9@example.org>\r\n"),
            std::string::npos);
  EXPECT_EQ(bounce,
            (std::vector<std::string>{
                "From: me@example.com", "Reply-To: me@example.com", "Return-Path: -",
                "To: ann@example.org", "Cc: -",
                "Auto-Submitted: auto-replied", "Message-ID: <own>",
                "Subject: Bounce me", "defects: 0", "part text/plain",
                "| Please re-send your e-mail with the key \"" + key +
                    "\" in the SUBJECT LINE of your email.",
                "| Sorry for the inconvenience, but due to security concerns we ask that you kindly "
                "re-submit your e-mail according to the above instructions.",
                "| Thank you for your understanding.", "| "}));
  EXPECT_EQ(bodies["ann@example.org"].find("4711"), std::string::npos);

  // The sender sends again with the key: the unblock test passes, and the
  // reader gets the message.
  ASSERT_TRUE(FDovecot->AddMessage("alice", "m9",
                                   NamedFixture("plain", "Re: Bounce me " + key)));
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(RunDownload());
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  TEmailMsgRef again;
  for (const TEmailMsgRef& msg : Processed().Snapshot())
    if (msg->GetSubject() == "Re: Bounce me " + key) again = msg;
  ASSERT_NE(again, nullptr);
  auto unblock = CreateTestFromClassName("TContainsUnblockCodeTest");
  ASSERT_NE(unblock, nullptr);
  unblock->SetName("Unblock");
  EXPECT_TRUE(unblock->Evaluate(*again, nullptr));
  StartServer().SetAcceptAnyLocal(true);
  const std::string read = RunClient(test::kPoplibReader);
  bool got = false;
  for (const test::ReaderMessage& message : test::ParseReaderOutput(read))
    got = got || message.Text.find("Subject: Re: Bounce me " + key + "\r\n") != std::string::npos;
  EXPECT_TRUE(got) << test::ParseReaderOutput(read).size() << " messages: " << read.substr(0, 300);
}

// A forward and a bounce whose server refuses them for good (554) are
// tried once each and noticed once each, however often the mail is checked
// afterwards: given up, the mail they were made of stays handled at its
// account (as mail sent stays), so the download does not fetch it again and
// the rules do not send it again.
TEST_F(SendingActionsThreads, ARefusedForwardOrBounceIsTriedAndNoticedOnce) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({{"alice", "pw"}});
  ASSERT_TRUE(FDovecot->AddMessage("alice", "m1", NamedFixture("alternative", "Forward me")));
  ASSERT_TRUE(FDovecot->AddMessage("alice", "m2", NamedFixture("mixed", "Bounce me")));
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "pw");
  remote->SetEmailAddress("me@example.com");
  ASSERT_NO_FATAL_FAILURE(LoadRules({"Forward me"}, {"Bounce me"}));
  ASSERT_NO_FATAL_FAILURE(StartSink(local, "554 5.7.1 Refused for good"));

  // The first check, then three more.
  for (int check = 0; check < 4; ++check) {
    SCOPED_TRACE(check);
    {
      IncomingThreadHarness harness;
      harness.Thread().Resume();
      ASSERT_TRUE(RunDownload());
      ASSERT_TRUE(harness.RunUntilIdle());
    }
    ASSERT_TRUE(RunSend());
  }

  std::vector<std::string> attempts;
  for (const std::string& line : test::OutputLines(test::ReadFileBytes(FSinkLog)))
    attempts.push_back(line.substr(0, line.find(" BODY ")));
  EXPECT_EQ(attempts, (std::vector<std::string>{
                          "MAIL me@example.com RCPT boss@example.net,second@example.org",
                          "MAIL me@example.com RCPT ann@example.org"}));
  std::vector<std::string> notices;
  for (const TEmailMsgRef& msg : Processed().Snapshot())
    if (msg->GetProperty(kPropFailureNotice) == "SMTP") notices.push_back(msg->GetSubject());
  EXPECT_EQ(notices, (std::vector<std::string>{"Message Failure Notice.", "Message Failure Notice."}));
  EXPECT_EQ(Processed().Count(), 2);
  EXPECT_EQ(Held().Count(), 1) << "the bounce's copy, once";
  EXPECT_EQ(Repository().ProcessedOutGoing()->Count(), 0);
  for (const test::ServerMessage& message : ServerMessages("alice", "pw"))
    EXPECT_EQ(remote->GetUidlStatus(message.Uidl), us_DeletedLocal) << message.Uidl;
}

}  // namespace
}  // namespace halvorn
