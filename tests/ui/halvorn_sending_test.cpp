// Sending through the whole program as the README tells a new user, in a
// network namespace of the test's own: the halvorn program (the test
// build's, offscreen, on a data folder of its own) with two local accounts,
// bob and dave, each with its outgoing server: aiosmtpd sinks that want
// AUTH LOGIN, bob's provider on 127.0.0.2:25 and dave's on 127.0.0.3:25
// (dave's answers 554 to the first message's final "." once). msmtp and
// s-nail send as bob, swaks as dave, each a message with a 10 MB
// attachment, one with an inline image and one with a message/rfc822 part;
// msmtp under halvorn-intercept, with nothing set, talks to bob's provider
// itself. A rule forwards mail to the user's own address.
//
// Shown: every message arrives whole (read by Python's email, and by bytes
// where the mail program's bytes are known) exactly once, through its own
// account's server with its own provider login; the refused one comes back
// as a failure notice whose attachment is the message; the forward to the
// user's own address comes back once and is held, not forwarded again; no
// password, nor a digest of one, reaches a sink or a notice.
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/crypto/md5.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_compression.h"
#include "platform/lsp/lsp_protocol.h"
#include "support/network_namespace.h"
#include "support/sending_fixtures.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"
#include "ui/smtp_provider_support.h"

namespace halvorn::test {
namespace {

// Bounds that only end a hung run: the program is the sanitizers' build and
// the machine may be loaded.
constexpr int kSendingWaitMs = 600000;
constexpr int kSendingStopMs = 120000;

const char* const kBobsProvider = "127.0.0.2";
const char* const kDavesProvider = "127.0.0.3";

// The accounts: bob (its mailbox alice at Dovecot) and dave, each sending
// through its provider with its provider login.
std::string TwoAccountsText() {
  return "[LocalAccounts]\r\nUniqueIds=LOCAL1,LOCAL2\r\n\r\n"
         "[LOCAL1]\r\nUserId=bob\r\nPassWord=secret\r\nSMTPServer=" +
         std::string(kBobsProvider) +
         "\r\nSMTPPort=25\r\nSMTPUserId=bob-provider\r\nSMTPPassword=bob-provider-pw\r\n"
         "RemoteAccounts=REMOTE1\r\n\r\n"
         "[LOCAL2]\r\nUserId=dave\r\nPassWord=dave-secret\r\nSMTPServer=" +
         std::string(kDavesProvider) +
         "\r\nSMTPPort=25\r\nSMTPUserId=dave-provider\r\nSMTPPassword=dave-provider-pw\r\n\r\n"
         "[REMOTE1]\r\nUserId=alice\r\nPassWord=pw\r\nHosts=127.0.0.1\r\nPort=" +
         std::to_string(kMailFlowRemotePort) +
         "\r\nEmailAddress=alice@example.com\r\nInterceptedLastRun=1\r\n\r\n";
}

// The user's rule: mail that says "forward-me-please" goes to the user's own
// address (a forward of mail the user reads elsewhere too).
constexpr const char* kForwardRule =
    "[RuleList]\r\nRule0=Rule-To my other mailbox\r\nRule1=Rule-Quorvantis Rule\r\n\r\n"
    "[Rule-To my other mailbox]\r\nTest=Asks to be forwarded\r\nAction=Forward home\r\n"
    "Enabled=1\r\nPerformOn=0\r\nTime=1\r\n\r\n"
    "[Rule-Quorvantis Rule]\r\nEnabled=0\r\nPerformOn=2\r\n\r\n"
    "[TestList]\r\nTest0=Test-Asks to be forwarded\r\n\r\n"
    "[Test-Asks to be forwarded]\r\nClassName=TRegularExpressionTest\r\n"
    "Expression=forward-me-please\r\nArea=0\r\n\r\n"
    "[ActionList]\r\nAction0=Action-Forward home\r\n\r\n"
    "[Action-Forward home]\r\nClassName=TForwardAction\r\nAddress=alice@example.com\r\n\r\n";

// The attachments of a message (as Python's email reads it) whose decoded
// bytes equal the file's: "FILENAME same" per file given.
std::string AttachmentsEqual(const std::string& text, const std::vector<std::string>& files) {
  const char* script = R"PY(
import email, sys
from email import policy
def reading(inner):
    # An attached message as its fields and its decoded body read.
    body = inner.get_payload(decode=True) or b''
    return (inner['Subject'], inner['From'], inner['Message-ID'],
            body.replace(b'\r\n', b'\n').rstrip(b'\n'))
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.compat32)
parts = {}
for part in msg.walk():
    name = part.get_filename()
    if name:
        if part.get_content_type() == 'message/rfc822':
            parts[name] = reading(part.get_payload()[0])
        else:
            parts[name] = part.get_payload(decode=True)
for path in sys.argv[2:]:
    name = path.rsplit('/', 1)[1]
    data = open(path, 'rb').read()
    got = parts.get(name)
    if isinstance(got, tuple):
        data = reading(email.message_from_bytes(data, policy=policy.compat32))
    elif got is not None:
        got, data = got.rstrip(b'\r\n'), data.rstrip(b'\r\n')
    print(name, 'same' if got is not None and got == data else
          'missing' if got is None else 'differs')
)PY";
  TempFolder folder;
  WriteFileBytes(folder.Sub("m.eml"), text);
  std::vector<std::string> argv = {PythonPath(), "-c", script, folder.Sub("m.eml")};
  argv.insert(argv.end(), files.begin(), files.end());
  return RunCommand(argv, {}, 300000).Output;
}

// No password of the test, nor its base64 or MD5 digest, in the text.
std::string SecretIn(const std::string& text) {
  for (const char* secret : {"secret", "dave-secret", "bob-provider-pw", "dave-provider-pw"}) {
    const std::string s = secret;
    for (const std::string& form : {s, Base64Encode(s), MD5HexUpper(s), LowerCase1252(MD5HexUpper(s))})
      if (text.find(form) != std::string::npos) return form;
  }
  return {};
}

TEST(HalvornSending, EveryMessageWholeThroughItsOwnAccountAndNothingGivenAway) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  for (const char* program : {"msmtp", "swaks", "s-nail"})
    if (RunCommand({"sh", "-c", std::string("command -v ") + program}).ExitCode != 0)
      FAIL() << program << " is not installed (scripts/setup.sh test installs it)";
  const std::unique_ptr<DovecotServer> dovecot = AlicesDovecot();
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  ASSERT_TRUE(dovecot->AddMessage("alice", "f1",
                                  "From: Ann <ann@example.org>\r\nTo: alice@example.com\r\n"
                                  "Subject: minutes\r\nMessage-ID: <minutes-89@example.org>\r\n\r\n"
                                  "The minutes; forward-me-please to the other mailbox.\r\n"));
  if (!AiosmtpdInstalled()) FAIL() << "aiosmtpd is not installed (scripts/setup.sh test installs it)";
  SmtpProvider bobs(kBobsProvider, 25, "bob-provider", "bob-provider-pw", false);
  SmtpProvider daves(kDavesProvider, 25, "dave-provider", "dave-provider-pw", true);
  ASSERT_TRUE(bobs.Ok()) << bobs.Error();
  ASSERT_TRUE(daves.Ok()) << daves.Error();

  TempFolder root;
  const std::string fixtures = root.Sub("fixtures");
  ASSERT_EQ(MakeSendingFixtures(fixtures), "");
  const auto fixture = [&](const std::string& name) { return fixtures + "/" + name; };
  const std::string home = root.Sub("data");
  std::filesystem::create_directories(home);
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", TwoAccountsText()));
  ASSERT_TRUE(WriteFileBytes(home + "/QuorSettings.txt", std::string(kLoadedMachineWaits)));
  ASSERT_TRUE(WriteFileBytes(home + "/QuorRules.txt", std::string(kForwardRule) +
                                                          CategoryCountsAtZero() + "\r\n"));
  std::unique_ptr<HalvornRun> running = StartProgram(home);
  HalvornRun& program = *running;
  ASSERT_TRUE(program.WaitForLog("The ESMTP server listens on port ")) << program.LogText();
  const int port = LoggedServerPort(program.LogText(), "ESMTP");
  ASSERT_NE(port, 0) << program.LogText();
  const std::string portText = std::to_string(port);

  // The readers, as the README sets them up: plain SMTP to Halvorn with the
  // local login.
  const std::vector<std::string> messages = {"big_binary.eml", "inline_image.eml", "rfc822.eml"};
  const std::string subjects[] = {"a big attachment", "an inline image", "a message inside"};
  for (const std::size_t i : {std::size_t{1}, std::size_t{0}, std::size_t{2}}) {
    // swaks as dave: the inline image first, which dave's provider refuses once.
    const CommandResult swaks = RunCommand(
        {"swaks", "--server", "127.0.0.1:" + portText, "--auth", "LOGIN", "--auth-user", "dave",
         "--auth-password", "dave-secret", "--from", "dave@example.net", "--to",
         "carol+swaks@example.org", "--data", "@" + fixture(messages[i])},
        {}, kSendingWaitMs);
    ASSERT_EQ(swaks.ExitCode, 0) << swaks.Output.substr(0, 4000);
  }
  for (const std::string& name : messages) {
    const CommandResult msmtp =
        RunCommand({"sh", "-c",
                    "msmtp --file=/dev/null --host=127.0.0.1 --port=" + portText +
                        " --auth=login --user=bob --passwordeval='echo secret' --tls=off "
                        "--from=alice@example.com carol+msmtp@example.org < " + fixture(name)},
                   {}, kSendingWaitMs);
    ASSERT_EQ(msmtp.ExitCode, 0) << msmtp.Output;
  }
  const std::vector<std::string> attached = {"archive.bin", "garden.png", "original.eml"};
  for (std::size_t i = 0; i < attached.size(); ++i) {
    const CommandResult snail = RunCommand(
        {"s-nail", "-:/", "-S", "v15-compat", "-S", "mta=smtp://bob:secret@127.0.0.1:" + portText,
         "-S", "smtp-auth=login", "-S", "from=alice@example.com", "-S", "sendwait", "-S",
         "nosave", "-s", "s-nail " + attached[i], "-a", fixture(attached[i]),
         "carol+snail@example.org"},
        "The file is attached.\n", kSendingWaitMs);
    ASSERT_EQ(snail.ExitCode, 0) << snail.Output;
  }
  // msmtp under the wrapper, nothing set, talking to bob's provider itself
  // with bob's provider login: the interception hands it to Halvorn, which
  // relays it there.
  ASSERT_EQ(getenv(lsp::kKeyVariable), nullptr);
  const CommandResult intercepted =
      RunCommand({"sh", "-c",
                  std::string(HALVORN_LSP_FOLDER) + "/" + lsp::kWrapperFileName +
                      " msmtp --file=/dev/null --host=" + kBobsProvider +
                      " --port=25 --auth=login --user=bob-provider "
                      "--passwordeval='echo bob-provider-pw' --tls=off --from=alice@example.com "
                      "carol+intercepted@example.org < " + fixture("inline_image.eml")},
                 {}, kSendingWaitMs);
  ASSERT_EQ(intercepted.ExitCode, 0) << intercepted.Output << program.LogText();

  // Every message at its account's provider, with that account's login,
  // exactly once, whole (the refused one aside).
  const auto arrived = [&] {
    std::size_t count = 0;
    for (const char* rcpt : {"carol+msmtp@example.org", "carol+intercepted@example.org",
                             "carol+snail@example.org"})
      for (const ProviderMessage& d : bobs.Messages()) count += d.RcptTo == rcpt ? 1 : 0;
    return count == 7 && daves.Messages().size() == 2;
  };
  EXPECT_TRUE(Eventually(arrived, kSendingWaitMs)) << program.LogText();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i]);
    const std::string sent = ReadFileBytes(fixture(messages[i]));
    const struct {
      const SmtpProvider& At;
      std::string Rcpt;
      std::string Login;
      bool Expected;
    } roads[] = {{bobs, "carol+msmtp@example.org", "bob-provider", true},
                 {daves, "carol+swaks@example.org", "dave-provider", i != 1},
                 {bobs, "carol+intercepted@example.org", "bob-provider", i == 1}};
    for (const auto& road : roads) {
      SCOPED_TRACE(road.Rcpt);
      const std::vector<ProviderMessage> got = road.At.For(road.Rcpt, subjects[i]);
      ASSERT_EQ(got.size(), road.Expected ? 1u : 0u);
      if (!road.Expected) continue;
      EXPECT_EQ(got[0].Login, road.Login);
      EXPECT_EQ(SecretIn(got[0].Text), "");
      EXPECT_EQ(EmailReadsAlike(sent, got[0].Text), "same");
      // Under Halvorn's Received line, the mail program's bytes (the
      // relayed one as it was sent; swaks ends the text with one line
      // end more).
      const std::string body = road.Rcpt == "carol+intercepted@example.org"
                                   ? got[0].Text
                                   : got[0].Text.substr(got[0].Text.find("\r\n") + 2);
      const std::string given = road.Rcpt == "carol+swaks@example.org" ? sent + "\r\n" : sent;
      EXPECT_TRUE(body == given) << body.size() << " bytes of " << given.size();
    }
  }
  for (const std::string& file : attached) {
    SCOPED_TRACE(file);
    const std::vector<ProviderMessage> got = bobs.For("carol+snail@example.org", "s-nail " + file);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Login, "bob-provider");
    EXPECT_EQ(SecretIn(got[0].Text), "");
    EXPECT_EQ(AttachmentsEqual(got[0].Text, {fixture(file)}), file + " same\n");
  }

  // The refused message comes back as the permanent notice, about dave's
  // account, carrying the message whole.
  std::string notice;
  EXPECT_TRUE(Eventually(
      [&] {
        for (const ReaderMessage& message : ReadMailFlow())
          if (HeaderOf(message.Text, "Subject") == "Message Failure Notice.") notice = message.Text;
        return !notice.empty();
      },
      kSendingWaitMs))
      << program.LogText();
  EXPECT_NE(notice.find("\r\nTo: \"dave\" <dave@example.net>\r\n"), std::string::npos) << notice;
  EXPECT_NE(notice.find("554 5.6.0 Refused once"), std::string::npos);
  EXPECT_EQ(SecretIn(notice), "") << notice;
  const std::string disposition =
      "Content-Disposition: attachment; filename=\"Failed message.eml\"\r\n\r\n";
  const std::size_t from = notice.find(disposition);
  ASSERT_NE(from, std::string::npos) << notice;
  const std::string tail = notice.substr(from + disposition.size());
  const std::string failed = tail.substr(0, tail.rfind("\r\n--") + 2);
  ASSERT_EQ(failed.rfind("Received: from ", 0), 0u) << failed.substr(0, 200);
  EXPECT_TRUE(failed.substr(failed.find("\r\n") + 2) ==
              ReadFileBytes(fixture("inline_image.eml")) + "\r\n");

  // The forward to the user's own address went out once, through bob's
  // account (whose mail it was); back in the mailbox, it is held rather than
  // forwarded again.
  std::vector<ProviderMessage> forwarded;
  EXPECT_TRUE(Eventually(
      [&] {
        forwarded = bobs.For("alice@example.com", "minutes");
        return !forwarded.empty();
      },
      kSendingWaitMs))
      << program.LogText();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].Login, "bob-provider");
  EXPECT_NE(forwarded[0].Text.find("Resent-Message-ID: <"), std::string::npos);
  ASSERT_TRUE(dovecot->AddMessage("alice", "f2", forwarded[0].Text));
  EXPECT_TRUE(Eventually(
      [&] {
        ReadMailFlow();
        for (const auto& [number, reason] : HeldReasons(home))
          if (reason.find("passed through Halvorn before") != std::string::npos) return true;
        return false;
      },
      kSendingWaitMs))
      << program.LogText();
  StopProgram(program, home, kSendingStopMs);
  EXPECT_EQ(bobs.For("alice@example.com", "minutes").size(), 1u) << "forwarded again";
  for (const SmtpProvider* provider : {&bobs, &daves})
    for (const ProviderMessage& d : provider->Messages()) EXPECT_EQ(SecretIn(d.Text), "") << d.RcptTo;
}

}  // namespace
}  // namespace halvorn::test
