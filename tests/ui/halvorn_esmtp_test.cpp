// A new user's outgoing mail through the whole program, in a network
// namespace of the test's own: the halvorn program (the test build's,
// offscreen, on a data folder of its own) finds ports 25 and 110 taken, as an
// ordinary user does, and names the ports it took in its log; msmtp, set up
// as the README says (127.0.0.1, that port, AUTH LOGIN with the local
// account, no TLS), sends three messages. The two for outside recipients
// are kept with their envelope (the outgoing processing passes them on to
// processed-outgoing); the one for the local domain is processed and
// reaches Python's poplib through the POP3 server.

#include "processing/rules_file.h"
#include "support/held_port.h"
#include "support/network_namespace.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

constexpr int kEsmtpFlowStopMs = 60000;

// The first line of every message file in the folder (the message's
// properties).
std::vector<std::string> MessagePropertyLines(const std::string& folder) {
  std::vector<std::string> lines;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".eml") continue;
    const std::string text = ReadFileBytes(entry.path().string());
    lines.push_back(text.substr(0, text.find("\r\n")));
  }
  return lines;
}

TEST(HalvornEsmtp, MsmtpSendsThroughTheProgramLikeANewUsersReader) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (RunCommand({"sh", "-c", "command -v msmtp"}).ExitCode != 0)
    GTEST_SKIP() << "msmtp is not installed";
  // What an ordinary user cannot have.
  HeldPort held25(25);
  HeldPort held110(110);

  TempFolder root;
  const std::string home = root.Sub("data");
  std::filesystem::create_directories(home);
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText()));
  ASSERT_TRUE(WriteFileBytes(home + "/QuorSettings.txt",
                             "[SMTPServer]\r\nLocalDomains=local.test\r\n\r\n"));
  // The mail's way, not its judging: the built-in rule is off, so the local
  // message passes as it came. A day's hold keeps the outside mail waiting
  // where the server stored it (the account has no SMTP server to send to).
  ASSERT_TRUE(WriteFileBytes(
      home + "/QuorRules.txt",
      BuiltInRuleOffRules("[ProcessingOptions]\r\nNumSecsDelay=86400\r\n\r\n")));

  HalvornRun program(home);
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(program.WaitForLog("The ESMTP server listens on port "))
      << program.LogText() << program.Output();
  const std::string log = program.LogText();
  const int popPort = LoggedServerPort(log, "POP3");
  const int smtpPort = LoggedServerPort(log, "ESMTP");
  EXPECT_EQ(popPort, 2000) << log;
  EXPECT_EQ(smtpPort, 2010) << log;
  // 25 and 2000 taken (the latter by its own POP3 server) are steps of an
  // ordinary start's port search, not errors.
  EXPECT_NE(log.find("Port 25 is taken ("), std::string::npos) << log;
  EXPECT_EQ(log.find("Could not aquire port"), std::string::npos) << log;

  // The reader's set-up, as the README gives it.
  const std::string config = root.Sub("msmtprc");
  ASSERT_TRUE(WriteFileBytes(config,
                             "account halvorn\n"
                             "host 127.0.0.1\n"
                             "port " + std::to_string(smtpPort) + "\n"
                             "auth login\n"
                             "user bob\n"
                             "password secret\n"
                             "tls off\n"
                             "from bob@local.test\n"
                             "account default : halvorn\n"));
  std::filesystem::permissions(config, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  struct Sent {
    const char* Recipient;
    const char* Subject;
  } sent[] = {{"carol@example.org", "For Carol"},
              {"dave@example.net", "For Dave"},
              {"bob@local.test", "For Bob himself"}};
  for (const Sent& mail : sent) {
    SCOPED_TRACE(mail.Recipient);
    const std::string text = std::string("From: bob@local.test\nTo: ") + mail.Recipient +
                             "\nSubject: " + mail.Subject + "\n\nHello from msmtp.\n";
    const CommandResult result =
        RunCommand({"sh", "-c", "exec msmtp -C \"$0\" \"$1\" 2>&1", config, mail.Recipient}, text,
                   120000);
    EXPECT_EQ(result.ExitCode, 0) << result.Output << program.LogText();
  }

  // The outside mail waits out its hold with its envelope.
  std::vector<std::string> outgoing;
  EXPECT_TRUE(Eventually(
      [&] {
        outgoing = MessagePropertyLines(home + "/Users/SingleUser/Messages/UnprocessedOutGoing");
        return outgoing.size() == 2u;
      },
      60000));
  ASSERT_EQ(outgoing.size(), 2u) << program.LogText();
  for (const std::string& line : outgoing) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind("X-SMTP: MailFrom=<bob@local.test>,", 0), 0u);
    // The account that handed it in, and no login: the local one never
    // goes with the mail (the account's server gets the provider login).
    EXPECT_NE(line.find(",SendingAccount="), std::string::npos);
    EXPECT_EQ(line.find("AuthName"), std::string::npos);
    EXPECT_EQ(line.find("AuthPassword"), std::string::npos);
    EXPECT_NE(line.find(",UserAuthenticated=1,"), std::string::npos);
  }
  for (const char* recipient : {"carol@example.org", "dave@example.net"}) {
    const std::string rcptTo = std::string("RcptTo=<") + recipient + ">";
    EXPECT_EQ(std::count_if(outgoing.begin(), outgoing.end(),
                            [&](const std::string& line) {
                              return line.find(rcptTo) != std::string::npos;
                            }),
              1)
        << rcptTo;
  }

  // The local mail is processed and served to the reader.
  std::vector<std::string> lines;
  EXPECT_TRUE(Eventually(
      [&] {
        lines = OutputLines(RunReader(2000).Output);
        return std::find(lines.begin(), lines.end(), "SUBJECT For Bob himself") != lines.end();
      },
      120000))
      << ::testing::PrintToString(lines) << program.LogText();

  EXPECT_EQ(program.Signal(SIGTERM, kEsmtpFlowStopMs), 0) << program.Output();
  const std::string all = program.LogText();
  EXPECT_EQ(all.find("answered Abort"), std::string::npos) << all;
  // The automatic port is not saved: the next start tries 25 again.
  EXPECT_EQ(ReadFileBytes(home + "/QuorSettings.txt").find("\nPort=2010"), std::string::npos);
  RemoveIgnoreRecord(home);
}

}  // namespace
}  // namespace halvorn::test
