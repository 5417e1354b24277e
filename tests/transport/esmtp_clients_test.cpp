// The local ESMTP server under the mail programs a user points at it: msmtp
// (AUTH LOGIN with "tls off"; its automatic choice refuses a clear-text
// login) and swaks, each logged in and, as the user's own program, without
// a login. Both take the two-step AUTH LOGIN (the name asked for). The files
// stored are read back with Python's email package.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/text/scrambled_texts.h"
#include "message/own_trace.h"
#include "message/store/email_msg_list.h"
#include "message/store/repository_test_support.h"
#include "support/network_namespace.h"
#include "transport/esmtp_test_support.h"

namespace halvorn {
namespace {

// The message body as the programs are handed it: a lone dot, dot lines
// the programs stuff, and 8-bit bytes. The file has no line end after the
// last line: swaks adds one before its ".".
const char* const kClientsFixtureHead = "Subject: dots\nFrom: bob@local.test\n\n";
const char* const kClientsFixtureBody = "line\n.\n..\n.x\ncaf\xe9 \xff\nend";

// The body as the server must store it: CR LF line ends, every line as sent.
std::string ClientsExpectedBody() {
  std::string body;
  for (char c : std::string(kClientsFixtureBody))
    body += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return body + "\r\n";
}

struct ClientCase {
  const char* Program;  // "msmtp" or "swaks"
  bool Login;
};

class EsmtpClients : public test::EsmtpFixture {
 protected:
  // Sends the fixture to carol@far.example and bob@local.test with the
  // program, from bob@local.test, greeting as "sender.test".
  void Send(const ClientCase& c) {
    const int port = FSmtp->BoundPort();
    const std::string message = FFolder.Sub("message.txt");
    ASSERT_TRUE(
        test::WriteFileBytes(message, std::string(kClientsFixtureHead) + kClientsFixtureBody));
    if (std::string(c.Program) == "msmtp") {
      const std::string config = FFolder.Sub("msmtprc");
      std::string text = "defaults\ntls off\naccount default\nhost 127.0.0.1\nport " +
                         std::to_string(port) + "\nfrom bob@local.test\ndomain sender.test\n";
      text += c.Login ? "auth login\nuser bob@local.test\npassword secret\n" : "auth off\n";
      ASSERT_TRUE(test::WriteFileBytes(config, text));
      // msmtp reads no configuration others may read.
      ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
      RunSmtpClient({"/bin/sh", "-c",
                     "exec msmtp -C \"$0\" -a default carol@far.example bob@local.test < \"$1\"",
                     config, message});
    } else {
      std::vector<std::string> argv = {"swaks",
                                       "--server",
                                       "127.0.0.1",
                                       "--port",
                                       std::to_string(port),
                                       "--from",
                                       "bob@local.test",
                                       "--to",
                                       "carol@far.example,bob@local.test",
                                       "--helo",
                                       "sender.test",
                                       "--data",
                                       "@" + message};
      if (c.Login)
        argv.insert(argv.end(), {"--auth", "LOGIN", "--auth-user", "bob@local.test",
                                 "--auth-password", "secret"});
      RunSmtpClient(argv);
    }
  }

  test::TempFolder FFolder;
};

TEST_F(EsmtpClients, MsmtpAndSwaksSendWithAndWithoutLogin) {
  for (const char* program : {"msmtp", "swaks"})
    if (test::RunCommand({"sh", "-c", std::string("command -v ") + program}).ExitCode != 0)
      FAIL() << program << " is not installed (scripts/setup.sh test installs it)";
  TLocalAccountRef bob = MakeLocalAccount("bob", "secret");
  StartSmtp().SetAnyLocalHost(true);
  const ClientCase cases[] = {{"msmtp", true}, {"msmtp", false}, {"swaks", true}, {"swaks", false}};
  std::set<std::string> receivedIds;
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(std::string(c.Program) + (c.Login ? " with AUTH LOGIN" : " without a login"));
    ClearQueues();
    ASSERT_NO_FATAL_FAILURE(Send(c));
    // One local copy, one for the outside recipient.
    ASSERT_EQ(Unprocessed().Count(), 1);
    ASSERT_EQ(Outgoing().Count(), 1);
    const TEmailMsgRef local = Unprocessed().Snapshot().front();
    const TEmailMsgRef outside = Outgoing().Snapshot().front();
    EXPECT_EQ(outside->GetProperty("RcptTo"), "<carol@far.example>");
    EXPECT_EQ(local->GetProperty("RcptTo"), "<carol@far.example>,<bob@local.test>");
    EXPECT_EQ(local->GetInfoValue(TEmailInfoKey::MailBox), "<bob@local.test>");
    std::set<std::string> messageIds;
    for (const TEmailMsgRef& msg : {local, outside}) {
      const test::StoredSmtpMessage stored = test::ReadStoredSmtpMessage(msg->GetFileName());
      EXPECT_EQ(stored.FirstField, "Received");
      EXPECT_EQ(stored.ReceivedCount, 1);
      // A trace id of this installation, another in each message (its two
      // copies share the line).
      EXPECT_TRUE(IsOwnTraceId(stored.ReceivedId)) << stored.ReceivedId;
      messageIds.insert(stored.ReceivedId);
      // In their order; those without a value are not written. The login
      // stays behind: it was the local account's, for this server only.
      const std::vector<std::string> names = {"MailFrom", "HeloName", "SendingAccount",
                                              "UserAuthenticated", "RcptTo"};
      // The store's own properties (its record's key) may follow.
      const std::set<std::string> session = {"MailFrom",     "TargetIP",          "HeloName",
                                             "AuthName",     "AuthPassword",      "SendingAccount",
                                             "UserAuthenticated", "RcptTo"};
      std::vector<std::string> smtp;
      for (const std::string& name : stored.Properties)
        if (session.count(name)) smtp.push_back(name);
      EXPECT_EQ(smtp, names);
      ASSERT_GE(stored.Properties.size(), names.size());
      EXPECT_EQ(std::vector<std::string>(
                    stored.Properties.begin(),
                    stored.Properties.begin() + static_cast<std::ptrdiff_t>(names.size())),
                names);
      EXPECT_EQ(test::HexOf(stored.Body), test::HexOf(ClientsExpectedBody()));
      EXPECT_EQ(msg->GetProperty("MailFrom"), "<bob@local.test>");
      EXPECT_EQ(msg->GetProperty("HeloName"), "sender.test");
      EXPECT_EQ(msg->GetProperty("UserAuthenticated"), c.Login ? "1" : "0");
      EXPECT_EQ(msg->GetProperty("AuthName"), "");
      EXPECT_EQ(msg->GetProperty("AuthPassword"), "");
      EXPECT_EQ(msg->GetProperty("SendingAccount"), bob->UniqueId());
    }
    ASSERT_EQ(messageIds.size(), 1u);
    EXPECT_TRUE(receivedIds.insert(*messageIds.begin()).second) << "the id repeats";
  }
  EXPECT_EQ(bob->BadSmtpPasswordCount.load(), 0);
  // The local login never becomes the provider's.
  EXPECT_EQ(bob->SMTPUserId(), "");
  EXPECT_EQ(bob->SMTPPassword(), "");
}

// s-nail asks for AUTH PLAIN unless told otherwise: the server's "504"
// names the cause, and with smtp-auth=login (as the README says) the
// message goes.
TEST_F(EsmtpClients, SnailSendsWithSmtpAuthLogin) {
  if (test::RunCommand({"sh", "-c", "command -v s-nail"}).ExitCode != 0)
    FAIL() << "s-nail is not installed (scripts/setup.sh test installs it)";
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  const std::string message = FFolder.Sub("body.txt");
  ASSERT_TRUE(test::WriteFileBytes(message, "hello from s-nail\n"));
  for (const bool login : {false, true}) {
    SCOPED_TRACE(login ? "smtp-auth=login" : "the default");
    ClearQueues();
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "exec s-nail -:/ -Sv15-compat -Ssendwait -Sttycharset=utf-8 "
        "-Smta=smtp://bob%40local.test:secret@127.0.0.1:\"$0\" -Sfrom=bob@local.test "
        "-Shostname=sender.test \"$2\" -s hello carol@far.example < \"$1\"",
        std::to_string(FSmtp->BoundPort()), message, login ? "-Ssmtp-auth=login" : "-Sv15-compat"};
    const test::ProgramRun run = test::RunHandlingEvents(argv, {"HOME=" + FFolder.Path()}, 120000);
    WaitForSessionsAndCommits();
    if (login) {
      EXPECT_EQ(run.ExitCode, 0) << run.Output;
      ASSERT_EQ(Outgoing().Count(), 1);
      EXPECT_EQ(Outgoing().Snapshot().front()->GetProperty("RcptTo"), "<carol@far.example>");
    } else {
      EXPECT_NE(run.ExitCode, 0) << run.Output;
      EXPECT_NE(run.Output.find("504"), std::string::npos) << run.Output;
      EXPECT_EQ(Outgoing().Count(), 0);
    }
  }
}

// Root's Halvorn holds port 25, where fetchmail hands what it fetched when
// its poll line names no mda (the README's poll line without its mda line):
// the recipient at this machine is refused, and so is the bounce fetchmail
// then sends (MAIL FROM:<>) to the message's sender. Nothing is queued to
// go out through the provider at any poll, and the message stays in
// Halvorn, fetched again at the next.
TEST_F(EsmtpClients, FetchmailWithoutAnMdaAsRootSendsNothingOut) {
  if (test::RunCommand({"sh", "-c", "command -v fetchmail"}).ExitCode != 0)
    FAIL() << "fetchmail is not installed (scripts/setup.sh test installs it)";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  MakeLocalAccount("bob", "secret");
  AddProcessed("From: Ann <ann@example.org>\r\nTo: bob@example.com\r\nSubject: for root\r\n"
               "Message-ID: <root@example.org>\r\n\r\nhello\r\n");
  StartServer();
  FSmtp = std::make_unique<TESMTPServer>();
  FSmtp->SetPort(25);
  FSmtp->SetTickInterval(20);
  FSmtp->SetAnyLocalHost(true);
  ASSERT_EQ(FSmtp->SetActive(true), "");
  // The README's first poll line, its mda line left out.
  std::string listing;
  for (const std::string& line :
       test::OutputLines(test::ReadFileBytes(test::DataPath("../../README.md"))))
    if (listing.empty() && line.rfind("    poll 127.0.0.1 ", 0) == 0) listing = line.substr(4) + "\n";
  const std::size_t port = listing.find(" port 2000 ");
  ASSERT_NE(port, std::string::npos) << listing;
  ASSERT_EQ(listing.find(" mda "), std::string::npos) << listing;
  listing.replace(port, 11, " port " + std::to_string(FServer->BoundPort()) + " ");
  const std::string rc = FFolder.Sub(".fetchmailrc");
  ASSERT_TRUE(test::WriteFileBytes(rc, listing));
  ASSERT_EQ(::chmod(rc.c_str(), 0600), 0);
  test::LogRecorder log;
  for (int poll = 1; poll <= 2; ++poll) {
    SCOPED_TRACE(poll);
    const test::ProgramRun run = test::RunHandlingEvents(
        {"fetchmail", "-N", "-f", rc, "--pidfile", FFolder.Sub("pid")},
        {"HOME=" + FFolder.Path()}, 120000);
    WaitForSessionsAndCommits();
    test::RunEventsUntil([&] { return FServer->ActiveConnections() == 0; }, 5000);
    EXPECT_EQ(Outgoing().Count(), 0) << run.Output;
    EXPECT_EQ(Unprocessed().Count(), 0) << run.Output;
    EXPECT_EQ(Subjects(Processed()), std::vector<std::string>{"for root"}) << run.Output;
    EXPECT_NE(run.Output.find("can't even send to postmaster"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("not flushed"), std::string::npos) << run.Output;
  }
  int refusedBounces = 0;
  for (const auto& record : log.Records())
    if (record.Text.find("Refused MAIL FROM with an empty reverse-path") != std::string::npos)
      ++refusedBounces;
  EXPECT_EQ(refusedBounces, 2);
}

}  // namespace
}  // namespace halvorn
