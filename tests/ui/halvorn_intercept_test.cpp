// Mail readers started under halvorn-intercept through the whole program,
// in a network namespace of the test's own, set up for their provider only
// (Dovecot on 127.0.0.1:110, aiosmtpd on 127.0.0.1:25). fetchmail is handed
// to the running program's POP3 server, which fetches the mail from Dovecot,
// processes it and serves it: fetchmail gets each message as Dovecot has it
// but for the lines the program adds, and a second run finds nothing new.
// s-nail is relayed by the program's ESMTP server; msmtp, set to "never" in
// the settings file's known mail programs, reaches aiosmtpd directly. The
// readers run as the README tells a user to run them: the wrapper in front,
// and fetchmail's poll line without TLS (the program's POP3 server offers no
// STLS, which fetchmail 6.4 asks for by default).
#include <sys/stat.h>

#include "foundation/files/install_folders.h"
#include "platform/lsp/lsp_protocol.h"
#include "processing/rules_file.h"
#include "support/network_namespace.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

// Bounds that only end a hung run.
constexpr int kInterceptFlowWaitMs = 400000;
constexpr int kInterceptFlowStopMs = 120000;

// What Dovecot on port 110 holds for alice.
std::vector<ServerMessage> ProviderMessages() {
  const CommandResult result = RunCommand(
      {PythonPath(), DataPath("pop3_server_messages.py"), "127.0.0.1", "110", "alice", "pw"});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  std::vector<ServerMessage> messages;
  for (const std::string& line : OutputLines(result.Output)) {
    const std::size_t a = line.find(' ');
    const std::size_t b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    messages.push_back({0, line.substr(a + 1, b - a - 1), BytesFromHex(line.substr(b + 1))});
  }
  return messages;
}

// The sessions of the program's ESMTP server in its log so far.
int EsmtpSessions(const HalvornRun& program) {
  int count = 0;
  for (const std::string& line : OutputLines(program.LogText()))
    if (line.find("SmtpServer") != std::string::npos && line.find(" connected.") != std::string::npos)
      ++count;
  return count;
}

TEST(HalvornIntercept, ReadersUnderTheWrapperNeedNoSetUp) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  if (RunCommand({"sh", "-c", "command -v fetchmail"}).ExitCode != 0)
    GTEST_SKIP() << "fetchmail is not installed";
  std::unique_ptr<DovecotServer> dovecot;
  {
    // Dovecot's unprivileged processes must reach its folder.
    ScopedEnv temp("TMPDIR", "/tmp");
    dovecot = std::make_unique<DovecotServer>(110, std::vector<DovecotServer::User>{{"alice", "pw"}});
  }
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  ASSERT_TRUE(dovecot->AddMessage("alice", "m1",
                                  "From: Carol <carol@example.org>\nTo: alice@example.com\n"
                                  "Subject: lunch\nMessage-ID: <lunch-1@example.org>\n\n"
                                  "Lunch at noon?\n.a dot\n"));
  ASSERT_TRUE(dovecot->AddMessage("alice", "m2",
                                  "From: Dave <dave@example.net>\nTo: alice@example.com\n"
                                  "Subject: minutes\nMessage-ID: <minutes-1@example.net>\n\n"
                                  "The minutes are attached.\n"));
  const std::vector<ServerMessage> served = ProviderMessages();
  ASSERT_EQ(served.size(), 2u);
  TempFolder root;
  const std::string sent = root.Sub("provider-smtp.log");
  ChildProcess provider;
  std::string error;
  ASSERT_EQ(StartAndReadFirstLine(
                provider,
                {PythonPath(), "-u", DataPath("smtp_hex_recorder.py"), sent, "provider.test"}, {},
                error),
            "PORT 25")
      << error;

  // The program, with alice's account at Dovecot; Dovecot and aiosmtpd hold
  // ports 110 and 25, so the program's servers take others. msmtp is never
  // intercepted.
  const std::string home = root.Sub("data");
  std::filesystem::create_directories(home);
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText(110)));
  // The mail's way through the program, not its judging.
  ASSERT_TRUE(WriteBuiltInRuleOffFiles(
      home, "[Security]\r\nMailPrograms=\"/usr/bin/msmtp,1,0,1\"\r\n\r\n"));
  HalvornRun program(home);
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(program.WaitForLog("The POP3 server listens on port"))
      << program.LogText() << program.Output();
  // The readers run as the README tells a user: under the wrapper, nothing
  // set for the program. The program made its key known where the wrapper's
  // library looks.
  ASSERT_EQ(getenv(lsp::kKeyVariable), nullptr);
  EXPECT_EQ(lsp::ReadKeyFile(lsp::UserKeyPath()), ProgramKey(home));
  EXPECT_EQ(lsp::ReadKeyFile(home + "/" + lsp::kKeyFileName), ProgramKey(home));

  // fetchmail knows nothing of the program: its provider only, the poll line
  // the README gives.
  const std::string work = root.Sub("fetchmail");
  const std::string mail = work + "/mail";
  std::filesystem::create_directories(mail);
  const std::string rc = work + "/fetchmailrc";
  ASSERT_TRUE(WriteFileBytes(
      rc, "poll 127.0.0.1 protocol pop3 port 110 user alice password pw sslproto ''\n"));
  ::chmod(rc.c_str(), 0600);
  auto fetch = [&] {
    return RunCommand(
        {"env", "FETCHMAILHOME=" + work,
         std::string(HALVORN_LSP_FOLDER) + "/" + lsp::kWrapperFileName, "fetchmail", "-N", "-n",
         "--invisible", "-f", rc, "--pidfile", work + "/pid", "-i",
         work + "/ids", "--uidl", "--mda", PythonPath() + " " + DataPath("mda_writer.py") + " " + mail},
        {}, kInterceptFlowWaitMs);
  };
  const CommandResult first = fetch();
  EXPECT_EQ(first.ExitCode, 0) << first.Output << program.LogText();
  std::vector<ReaderMessage> got;
  for (const auto& entry : std::filesystem::directory_iterator(mail))
    got.push_back({"", 0, 0, ReadFileBytes(entry.path().string())});
  EXPECT_EQ(MatchMailFlow(served, got), "") << program.LogText();
  for (const ReaderMessage& message : got)
    EXPECT_NE(message.Text.find("\nX-Quor-"), std::string::npos) << message.Text;
  EXPECT_NE(program.LogText().find("connected."), std::string::npos);

  // fetchmail deleted what it got: the next run finds nothing new.
  const CommandResult second = fetch();
  EXPECT_EQ(second.ExitCode, 1) << second.Output << program.LogText();
  EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(mail),
                                                   std::filesystem::directory_iterator())),
            got.size());

  // The senders, each with the same message: s-nail through the program's
  // ESMTP server, msmtp past it.
  const struct {
    const char* name;
    std::string command;
    bool relayed;
  } senders[] = {
      {"s-nail",
       "s-nail -: / -S v15-compat -S mta=smtp://127.0.0.1:25 -S smtp-auth=none "
       "-S from=alice@example.com -S sendwait -S nosave -s 'Re: lunch' carol@example.org",
       true},
      {"msmtp",
       "(printf 'From: alice@example.com\nTo: carol@example.org\nSubject: Re: lunch\n\n'; cat) | "
       "msmtp --host=127.0.0.1 --port=25 --auth=off --tls=off --from=alice@example.com "
       "carol@example.org",
       false},
  };
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.name);
    if (RunCommand({"sh", "-c", std::string("command -v ") + sender.name}).ExitCode != 0) continue;
    const std::size_t before = OutputLines(ReadFileBytes(sent)).size();
    const int sessions = EsmtpSessions(program);
    const CommandResult run = RunCommand(
        {std::string(HALVORN_LSP_FOLDER) + "/" + lsp::kWrapperFileName, "sh", "-c",
         sender.command},
        "Yes, at noon.\n..dotted\n", kInterceptFlowWaitMs);
    EXPECT_EQ(run.ExitCode, 0) << run.Output << program.LogText();
    const std::vector<std::string> lines = OutputLines(ReadFileBytes(sent));
    ASSERT_EQ(lines.size(), before + 1);
    const std::string text = BytesFromHex(lines.back());
    EXPECT_NE(text.find("Subject: Re: lunch\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find("\r\n\r\n")), "\r\n\r\nYes, at noon.\r\n..dotted\r\n") << text;
    // A relayed session is the ESMTP server's, which logs the reader's
    // connection.
    if (sender.relayed) {
      EXPECT_TRUE(Eventually([&] { return EsmtpSessions(program) > sessions; }, 30000))
          << program.LogText();
    } else {
      EXPECT_EQ(EsmtpSessions(program), sessions) << program.LogText();
    }
  }

  StopProgram(program, home, kInterceptFlowStopMs);
}

}  // namespace
}  // namespace halvorn::test
