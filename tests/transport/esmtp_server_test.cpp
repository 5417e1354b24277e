// The local ESMTP server driven by real clients on 127.0.0.1: scripted
// dialogues read byte for byte and Python's smtplib, with the stored files
// read back by Python's email package.
#include "transport/esmtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/intercept/ip_mapping.h"
#include "foundation/text/scrambled_texts.h"
#include "message/own_trace.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "support/network_namespace.h"
#include "transport/esmtp_test_support.h"
#include "transport/pop3_test_support.h"
#include "support/far_host.h"
#include "support/webmail_fake_service.h"
#include "transport/httpmail_session.h"
#include "transport/webmail_download.h"

namespace halvorn {
namespace {

using namespace test;

TEST(MatchSmtpCommand, WordsAreTriedInOrderOnTheUpperCasedLine) {
  struct Row {
    const char* Line;
    TSmtpCommand Code;
    const char* Argument;
  } rows[] = {
      {"HELO mail.example", scHelo, "mail.example"},
      {"  helo   Mixed.Case  ", scHelo, "Mixed.Case"},
      {"HELO", scUnknown, "HELO"},
      {"MAIL FROM:<Bob@Example.COM>", scMailFrom, "<Bob@Example.COM>"},
      {"mail from: <a@b>", scMailFrom, "<a@b>"},
      {"RCPT TO:<X@y>", scRcptTo, "<X@y>"},
      {"AUTH LOGIN Ym9iQEhvc3Q=", scAuthLogin, "Ym9iQEhvc3Q="},
      {"AUTH=LOGIN", scAuthEquals, ""},
      {"AUTH PLAIN xx", scAuthOther, "PLAIN xx"},
      {"EHLO", scEhlo, ""},
      {"QUITNOW", scQuit, "NOW"},
      {"VRFY bob", scVrfy, "bob"},
      {"XEXCH50 1 2", scXexch50, "1 2"},
      {"STARTTLS", scUnknown, "STARTTLS"},
      {"", scUnknown, ""},
  };
  for (const Row& row : rows) {
    std::string argument = "unchanged";
    EXPECT_EQ(MatchSmtpCommand(row.Line, argument), row.Code) << row.Line;
    EXPECT_EQ(argument, row.Argument) << row.Line;
  }
  // The message text and the lines awaited after AUTH LOGIN are not commands.
  std::string argument;
  EXPECT_EQ(ParseSmtpCommand(ssData, ".", argument, true), scEndOfData);
  // A "." with a bare LF or CR on either side is text.
  EXPECT_EQ(ParseSmtpCommand(ssData, ".", argument, false), scDataLine);
  EXPECT_EQ(ParseSmtpCommand(ssData, "QUIT", argument, true), scDataLine);
  EXPECT_EQ(argument, "QUIT");
  EXPECT_EQ(ParseSmtpCommand(ssData, "..", argument, true), scDataLine);
  EXPECT_EQ(ParseSmtpCommand(ssAwaitPassword, "QUIT", argument, true), scPassword);
  EXPECT_EQ(ParseSmtpCommand(ssAwaitUserName, "QUIT", argument, true), scUserName);
  EXPECT_EQ(ParseSmtpCommand(ssGreeted, "QUIT", argument, true), scQuit);
}

class EsmtpServer : public test::EsmtpFixture {};

std::string B64(const std::string& text) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += digits[(n >> s) & 63];
  }
  if (i + 1 == text.size()) {
    const unsigned n = static_cast<unsigned char>(text[i]) << 16;
    out += std::string() + digits[(n >> 18) & 63] + digits[(n >> 12) & 63] + "==";
  } else if (i + 2 == text.size()) {
    const unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8);
    out += std::string() + digits[(n >> 18) & 63] + digits[(n >> 12) & 63] + digits[(n >> 6) & 63] +
           "=";
  }
  return out;
}

struct DialogueRow {
  Pop3Step Step;
  std::vector<std::string> Expected;
};

std::vector<std::string> Expected(const std::vector<DialogueRow>& rows) {
  std::vector<std::string> all;
  for (const DialogueRow& row : rows)
    all.insert(all.end(), row.Expected.begin(), row.Expected.end());
  return all;
}

std::vector<Pop3Step> Steps(const std::vector<DialogueRow>& rows) {
  std::vector<Pop3Step> steps;
  for (const DialogueRow& row : rows) steps.push_back(row.Step);
  return steps;
}

const char* const kNullSenderRefused =
    "550 5.7.1 Halvorn sends no delivery reports for local programs: a message with an empty "
    "sender (MAIL FROM:<>) is not taken from this machine";

// The replies of one session, each command in and out of turn.
TEST_F(EsmtpServer, AnswersEachCommandByteForByte) {
  MakeLocalAccount("bob", "secret");
  TESMTPServer& server = StartSmtp();
  // The banner waits for the first tick: the NOOP sent at once comes first
  // however slow the machine (at 20 ms a loaded one sent the banner first).
  server.SetTickInterval(1500);
  std::int64_t number = 0;
  ASSERT_TRUE(ReadScrambledNumberText(server.IdentifierText(), number));
  EXPECT_EQ(number, SmtpInstallationNumber());
  const std::vector<DialogueRow> rows = {
      {{"NOOP", "1"}, {"554 Please wait for the greeting."}},
      {{std::nullopt, "1"}, {std::string(kSmtpBanner) + server.IdentifierText()}},
      {{"MAIL FROM:<bob@local.test>", "1"},
       {"503 \"Mail From\" command inappropriate at this time."}},
      {{"HELO", "1"}, {"500 Command \"HELO\" not recognized."}},
      {{"AUTH LOGIN", "1"}, {"503 Auth Login command inappropriate at this time."}},
      {{"EHLO client.test", "1"}, {"250-QuorvantisSMTP Hello [127.0.0.1]"}},
      {{std::nullopt, "1"}, {"250-HELP"}},
      {{std::nullopt, "1"}, {"250-AUTH LOGIN"}},
      {{std::nullopt, "1"}, {"250 AUTH=LOGIN"}},
      {{"HELO again", "1"}, {"503 Helo command inappropriate at this time."}},
      // A null reverse-path from this machine, before and after a login.
      {{"MAIL FROM:<>", "1"}, {kNullSenderRefused}},
      {{"EHLO again", "1"}, {"503 Ehlo command inappropriate at this time."}},
      {{"RCPT TO:<bob@local.test>", "1"}, {"503 \"Rcpt To\" command inappropriate at this time."}},
      {{"DATA", "1"}, {"503 \"Data\" command inappropriate at this time."}},
      {{"VRFY bob", "1"}, {"502 Command not implemented."}},
      {{"AUTH=LOGIN", "0"}, {}},
      {{"NOOP", "1"}, {"250 OK - Standing by."}},
      {{"HELP", "1"}, {"214- Supported commands are as follows:"}},
      {{std::nullopt, "1"}, {"214-     HELO     MAIL     RCPT     DATA     RSET"}},
      {{std::nullopt, "1"}, {"214-     NOOP     QUIT     HELP     AUTH     EHLO"}},
      {{std::nullopt, "1"}, {"214 Thats all."}},
      // A wrong password, then the name asked for and the right one.
      {{"AUTH LOGIN " + B64("bob@local.test"), "1"}, {"334 UGFzc3dvcmQ6"}},
      {{B64("wrong"), "1"}, {"535 LOGIN authentication failed"}},
      {{"AUTH LOGIN", "1"}, {"334 VXNlcm5hbWU6"}},
      {{B64("bob"), "1"}, {"334 UGFzc3dvcmQ6"}},
      {{B64("secret"), "1"}, {"235 LOGIN authentication successful"}},
      {{"MAIL FROM: <> SIZE=100", "1"}, {kNullSenderRefused}},
      {{"RCPT TO:<Carol@Far.Example>", "1"}, {"503 \"Rcpt To\" command inappropriate at this time."}},
      {{"MAIL FROM:<bob@local.test>", "1"}, {"250 OK - mail from \"<bob@local.test>\""}},
      {{"RCPT TO:<Carol@Far.Example>", "1"}, {"250 OK - Rcpt To \"<Carol@Far.Example>\""}},
      {{"RSET", "1"}, {"250 OK - Session reset"}},
      {{"DATA", "1"}, {"503 \"Data\" command inappropriate at this time."}},
      {{"QUIT", "E"}, {"221 OK Dropping line. Halvorn ESMTP server signing off", "<EOF>"}},
  };
  EXPECT_EQ(SmtpDialogue(Steps(rows)), Expected(rows));
  EXPECT_EQ(GlobalLocalAccounts().GetFirstAccount()->BadSmtpPasswordCount, 1);
}

// The reply to EHLO leaves as one write of its four lines: each "Sent:"
// record of the connection is one write to the socket, as it was handed
// over. (The loopback merges writes, so the reading side cannot tell.)
TEST_F(EsmtpServer, EhloRepliesWithItsFourLinesInOneWrite) {
  TESMTPServer& server = StartSmtp();
  std::vector<std::string> writes;
  server.OnLog = [&writes](TQuorServer*, TQuorServerSpawnedSocket*, const std::string& text,
                           std::uint8_t, bool) {
    const std::string sent = "Sent: \"";
    if (text.rfind(sent, 0) == 0 && text.size() > sent.size() && text.back() == '"')
      writes.push_back(text.substr(sent.size(), text.size() - sent.size() - 1));
    return true;
  };
  const std::vector<DialogueRow> rows = {
      {{std::nullopt, "1"}, {std::string(kSmtpBanner) + server.IdentifierText()}},
      {{"EHLO client.test", "1"}, {"250-QuorvantisSMTP Hello [127.0.0.1]"}},
      {{std::nullopt, "1"}, {"250-HELP"}},
      {{std::nullopt, "1"}, {"250-AUTH LOGIN"}},
      {{std::nullopt, "1"}, {"250 AUTH=LOGIN"}},
      {{"QUIT", "E"}, {"221 OK Dropping line. Halvorn ESMTP server signing off", "<EOF>"}},
  };
  EXPECT_EQ(SmtpDialogue(Steps(rows)), Expected(rows));
  const std::vector<std::string> expected = {
      std::string(kSmtpBanner) + server.IdentifierText(),
      "250-QuorvantisSMTP Hello [127.0.0.1]\r\n250-HELP\r\n250-AUTH LOGIN\r\n250 AUTH=LOGIN",
      "221 OK Dropping line. Halvorn ESMTP server signing off"};
  EXPECT_EQ(writes, expected);
}

TEST_F(EsmtpServer, RefusesLoginsItCannotMatch) {
  struct Case {
    const char* Name;
    bool Account;
    bool Enabled;
    const char* Password;
    const char* Reply;
  } cases[] = {
      {"no local account", false, true, "secret", "535 LOGIN authentication failed"},
      {"wrong password", true, true, "nope", "535 LOGIN authentication failed"},
      {"disabled account", true, false, "secret", "535 Account has been disabled"},
  };
  StartSmtp();
  for (const Case& c : cases) {
    GlobalLocalAccounts().Clear();
    if (c.Account) MakeLocalAccount("bob", "secret")->Enabled = c.Enabled;
    std::vector<DialogueRow> rows = {
        {{std::nullopt, "1"}, {std::string(kSmtpBanner) + FSmtp->IdentifierText()}},
        {{"HELO me", "1"}, {"250 Halvorn SMTP at your service \"me\""}},
        {{"AUTH LOGIN " + B64("bob"), "1"}, {"334 UGFzc3dvcmQ6"}},
        {{B64(c.Password), "1"}, {c.Reply}},
    };
    if (c.Account) {
      // Not logged in: relaying is refused, the local domain is served.
      rows.push_back(
          {{"MAIL FROM:<bob@local.test>", "1"}, {"250 OK - mail from \"<bob@local.test>\""}});
      rows.push_back({{"RCPT TO:<x@far.example>", "1"}, {"550 Relaying prohibited"}});
      rows.push_back(
          {{"RCPT TO:<bob@local.test>", "1"}, {"250 OK - Rcpt To \"<bob@local.test>\""}});
      rows.push_back(
          {{"QUIT", "E"}, {"221 OK Dropping line. Halvorn ESMTP server signing off", "<EOF>"}});
    } else {
      // No account at all to match the sender to.
      rows.push_back({{"MAIL FROM:<bob@local.test>", "1"},
                      {"530 5.7.0 Sorry, I cannot match an account to \"mail from\" address "
                       "\"<bob@local.test>\" please use authenticated logon."}});
      rows.push_back(
          {{"QUIT", "E"}, {"221 OK Dropping line. Halvorn ESMTP server signing off", "<EOF>"}});
    }
    EXPECT_EQ(SmtpDialogue(Steps(rows)), Expected(rows)) << c.Name;
  }
  EXPECT_EQ(Outgoing().Count(), 0);
}

TEST_F(EsmtpServer, ElevenBadCommandsInARowEndTheSession) {
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  std::vector<DialogueRow> rows = {
      {{std::nullopt, "1"}, {std::string(kSmtpBanner) + FSmtp->IdentifierText()}}};
  for (int i = 0; i < 10; ++i)
    rows.push_back({{"BAD" + std::to_string(i), "1"},
                    {"500 Command \"BAD" + std::to_string(i) + "\" not recognized."}});
  // A recognised command starts the count again.
  rows.push_back({{"NOOP", "1"}, {"250 OK - Standing by."}});
  for (int i = 0; i < 10; ++i)
    rows.push_back({{"X" + std::to_string(i), "1"},
                    {"500 Command \"X" + std::to_string(i) + "\" not recognized."}});
  rows.push_back({{"X10", "E"},
                  {"500 Sorry, too many bad commands. Disconnecting Halvorn ESMTP server "
                   "signing off",
                   "<EOF>"}});
  EXPECT_EQ(SmtpDialogue(Steps(rows)), Expected(rows));
}

// AUTH with a mechanism the EHLO reply did not offer is refused with 504
// (RFC 4954), so the reader's error names the cause; such a refusal is no
// unknown command and does not bring the session nearer its end. Out of
// turn it is refused as AUTH LOGIN is.
TEST_F(EsmtpServer, AuthWithAMechanismNotOfferedIsRefusedWith504) {
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  const std::string notOffered =
      "504 5.5.4 Unrecognized authentication type: this server offers AUTH LOGIN only";
  std::vector<DialogueRow> rows = {
      {{std::nullopt, "1"}, {std::string(kSmtpBanner) + FSmtp->IdentifierText()}},
      {{"AUTH PLAIN AGJvYgBzZWNyZXQ=", "1"}, {"503 Auth command inappropriate at this time."}},
      {{"EHLO me", "1"}, {"250-QuorvantisSMTP Hello [127.0.0.1]"}},
      {{std::nullopt, "1"}, {"250-HELP"}},
      {{std::nullopt, "1"}, {"250-AUTH LOGIN"}},
      {{std::nullopt, "1"}, {"250 AUTH=LOGIN"}}};
  for (int i = 0; i < 10; ++i)
    rows.push_back({{"BAD" + std::to_string(i), "1"},
                    {"500 Command \"BAD" + std::to_string(i) + "\" not recognized."}});
  for (const char* line : {"AUTH PLAIN AGJvYgBzZWNyZXQ=", "auth plain", "AUTH CRAM-MD5",
                           "AUTH X-UNKNOWN-MECHANISM abc"})
    rows.push_back({{line, "1"}, {notOffered}});
  for (int i = 0; i < 10; ++i)
    rows.push_back({{"X" + std::to_string(i), "1"},
                    {"500 Command \"X" + std::to_string(i) + "\" not recognized."}});
  // The login offered still works after the refusals.
  rows.push_back({{"AUTH LOGIN " + B64("bob"), "1"}, {"334 UGFzc3dvcmQ6"}});
  rows.push_back({{B64("secret"), "1"}, {"235 LOGIN authentication successful"}});
  EXPECT_EQ(SmtpDialogue(Steps(rows)), Expected(rows));
}

// The body as sent: dot lines, 8-bit bytes, a long line.
const char* const kBody =
    "Subject: dots\r\nFrom: bob@local.test\r\nTo: carol@far.example\r\n\r\n"
    "line\r\n.\r\n..\r\n.x\r\ncaf\xe9 \xff\r\nend\r\n";

// smtplib sends with AUTH LOGIN and, from the user's own program, without; a
// local and an outside recipient give two copies.
const char* const kSmtplibSender = R"PY(
import smtplib, sys
port, mode, body = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3])
s = smtplib.SMTP("127.0.0.1", port, timeout=60)
s.ehlo("sender.test")
if mode == "auth":
    s.login("bob@local.test", "secret")
refused = s.sendmail("bob@local.test", ["carol@far.example", "bob@local.test"], body)
print("refused", len(refused))
s.quit()
)PY";

// Reads a stored message file with Python's email package: the first header
// field's name, the Received line's "id" token, the X-SMTP property names in
// order with the values of some, and the body as hexadecimal digits.
const char* const kStoredReader = R"PY(
import email, email.policy, sys
with open(sys.argv[2], "rb") as f:
    data = f.read()
first, rest = data.split(b"\r\n", 1)
assert first.startswith(b"X-SMTP: "), first
msg = email.message_from_bytes(rest, policy=email.policy.compat32)
print("first", msg.items()[0][0])
received = msg.get_all("Received")
print("received", len(received))
words = received[0].split()
print("id", words[words.index("id") + 1].rstrip(";"))
print("props", first[8:].decode("latin-1"))
body = rest.split(b"\r\n\r\n", 1)[1]
print("body", body.hex())
)PY";

std::string Field(const std::string& output, const std::string& name) {
  for (const std::string& line : OutputLines(output))
    if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
  return {};
}

std::string HexDigits(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST_F(EsmtpServer, SmtplibSendsWithAndWithoutLoginAndTheFilesReadBack) {
  MakeLocalAccount("bob", "secret");
  StartSmtp().SetAnyLocalHost(true);
  for (const char* mode : {"auth", "own"}) {
    SCOPED_TRACE(mode);
    ClearQueues();
    const std::string sent = RunSmtpScript(kSmtplibSender, {mode, HexDigits(kBody)});
    EXPECT_EQ(Field(sent, "refused"), "0") << sent;
    ASSERT_EQ(Unprocessed().Count(), 1);
    ASSERT_EQ(Outgoing().Count(), 1);
    const bool auth = std::string(mode) == "auth";
    for (TEmailMsgList* queue : {&Unprocessed(), &Outgoing()}) {
      const TEmailMsgRef msg = queue->Snapshot().front();
      const std::string read = RunSmtpScript(kStoredReader, {msg->GetFileName()});
      EXPECT_EQ(Field(read, "first"), "Received");
      EXPECT_EQ(Field(read, "received"), "1");
      EXPECT_TRUE(IsOwnTraceId(Field(read, "id"))) << read;
      // The body exactly as sent (smtplib stuffs the dots; the server
      // takes them off again).
      const std::string body = std::string(kBody).substr(std::string(kBody).find("\r\n\r\n") + 4);
      EXPECT_EQ(Field(read, "body"), HexDigits(body));
      EXPECT_EQ(msg->GetProperty("MailFrom"), "<bob@local.test>");
      EXPECT_EQ(msg->GetProperty("HeloName"), "sender.test");
      // The local login stays here: it is for this server alone.
      EXPECT_EQ(msg->GetProperty("AuthName"), "");
      EXPECT_EQ(msg->GetProperty("AuthPassword"), "");
      EXPECT_EQ(msg->GetProperty("UserAuthenticated"), auth ? "1" : "0");
      const std::string props = Field(read, "props");
      // In order; those without a value are left out.
      const std::vector<const char*> names = {"MailFrom=", "HeloName=", "SendingAccount=",
                                              "UserAuthenticated=", "RcptTo="};
      std::size_t at = 0;
      for (const char* name : names) {
        const std::size_t found = props.find(name, at);
        EXPECT_NE(found, std::string::npos) << name << " in " << props;
        if (found != std::string::npos) at = found;
      }
      EXPECT_EQ(props.find("AuthName="), std::string::npos) << props;
      EXPECT_EQ(props.find("AuthPassword="), std::string::npos) << props;
    }
    // The outside copy names only its recipient; the local one all of them.
    EXPECT_EQ(Outgoing().Snapshot().front()->GetProperty("RcptTo"), "<carol@far.example>");
    EXPECT_EQ(Unprocessed().Snapshot().front()->GetProperty("RcptTo"),
              "<carol@far.example>,<bob@local.test>");
    EXPECT_EQ(Unprocessed().Snapshot().front()->GetInfoValue(TEmailInfoKey::MailBox),
              "<bob@local.test>");
  }
  // The reader's login to this server never becomes the provider's.
  EXPECT_EQ(GlobalLocalAccounts().GetFirstAccount()->SMTPUserId(), "");
  EXPECT_EQ(GlobalLocalAccounts().GetFirstAccount()->SMTPPassword(), "");
}

// Without the any-local-host option an unauthenticated local program may
// send to the local domains only.
TEST_F(EsmtpServer, RelayingNeedsALoginWithoutTheOwnProgramsOption) {
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  const std::string sent = RunSmtpScript(R"PY(
import smtplib, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=60)
s.ehlo("me")
try:
    s.sendmail("bob@local.test", ["carol@far.example"], b"Subject: x\r\n\r\nx\r\n")
except smtplib.SMTPRecipientsRefused as e:
    print("refused", e.recipients["carol@far.example"][0], e.recipients["carol@far.example"][1].decode())
print("local", len(s.sendmail("bob@local.test", ["bob@local.test"], b"Subject: y\r\n\r\ny\r\n")))
s.quit()
)PY");
  EXPECT_EQ(Field(sent, "refused"), "550 Relaying prohibited") << sent;
  EXPECT_EQ(Field(sent, "local"), "0") << sent;
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_EQ(Unprocessed().Count(), 1);
}

// Mail for this machine's users would go out through the provider and never
// come back: each recipient at this machine is refused with a 550, after a
// login and from the own programs too; other recipients in the same
// transaction still go out, and a local mailbox that serves such a domain
// still takes its mail.
TEST_F(EsmtpServer, RecipientsAtThisMachineAreRefused) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const struct {
    std::string Address;
    bool Here;
  } rows[] = {
      {"root@localhost", true},
      {"Root@LocalHost.", true},
      {"x@localhost.localdomain", true},
      {"x@mail.localhost", true},
      {std::string("x@") + host, true},
      {"x@[127.0.0.1]", true},
      {"x@[127.1.2.3]", true},
      {"x@[IPv6:::1]", true},
      {"x@[ipv6:0:0:0:0:0:0:0:1]", true},
      {"x@[IPv6:::ffff:127.0.0.1]", true},
      {"carol@far.example", false},
      {"x@localhost.example", false},
      {"x@notlocalhost", false},
      {"x@[192.0.2.1]", false},
      {"x@[IPv6:2001:db8::1]", false},
      {"root", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Address);
    EXPECT_EQ(RecipientAtThisMachine("<" + row.Address + "> SIZE=10"), row.Here);
  }

  MakeLocalAccount("bob", "secret");
  StartSmtp().SetAnyLocalHost(true);
  const std::string sent = RunSmtpScript(R"PY(
import smtplib, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=60)
s.ehlo("me")
s.login("bob", "secret")
for rcpt in sys.argv[2:]:
    try:
        s.sendmail("bob@local.test", [rcpt], b"Subject: x\r\n\r\nx\r\n")
        print("sent", rcpt)
    except smtplib.SMTPRecipientsRefused as e:
        print("refused", rcpt, e.recipients[rcpt][0], e.recipients[rcpt][1].decode())
refused = s.sendmail("bob@local.test", ["root@localhost", "carol@far.example"], b"Subject: y\r\n\r\ny\r\n")
print("mixed", " ".join(sorted(refused)))
s.quit()
)PY",
                                         {"root@localhost", "x@[127.0.0.1]", "x@[IPv6:::1]",
                                          "carol@far.example"});
  EXPECT_NE(sent.find("refused root@localhost 550 5.1.1 \"root@localhost\" is an address at this "
                      "machine"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("refused x@[127.0.0.1] 550 "), std::string::npos) << sent;
  EXPECT_NE(sent.find("refused x@[IPv6:::1] 550 "), std::string::npos) << sent;
  EXPECT_NE(sent.find("sent carol@far.example"), std::string::npos) << sent;
  EXPECT_EQ(Field(sent, "mixed"), "root@localhost") << sent;
  ASSERT_EQ(Outgoing().Count(), 2);
  for (const TEmailMsgRef& msg : Outgoing().Snapshot())
    EXPECT_EQ(msg->GetProperty("RcptTo"), "<carol@far.example>");
  EXPECT_EQ(Unprocessed().Count(), 0);

  // A local domain that names this machine is the user's mailbox: kept.
  FSmtp->SetLocalDomains({"localhost"});
  const std::string local = RunSmtpScript(R"PY(
import smtplib, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=60)
s.ehlo("me")
print("refused", len(s.sendmail("bob@local.test", ["bob@localhost"], b"Subject: z\r\n\r\nz\r\n")))
s.quit()
)PY");
  EXPECT_EQ(Field(local, "refused"), "0") << local;
  EXPECT_EQ(Unprocessed().Count(), 1);
}

// Local recipients share one copy, which the last of them names as its
// mailbox; the outside ones share the outgoing copy.
TEST_F(EsmtpServer, LocalRecipientsShareOneCopyNamedAfterTheLast) {
  MakeLocalAccount("bob", "secret");
  TESMTPServer& server = StartSmtp();
  server.SetAnyLocalHost(true);
  server.SetValidUsersOnly(false);  // ann's mail goes to the one account too
  const std::string sent = RunSmtpScript(R"PY(
import smtplib, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=60)
s.ehlo("me")
to = ["ann@local.test", "carol@far.example", "bob@local.test", "dan@far.example"]
print("refused", len(s.sendmail("bob@local.test", to, b"Subject: x\r\n\r\nx\r\n")))
s.quit()
)PY");
  EXPECT_EQ(Field(sent, "refused"), "0") << sent;
  ASSERT_EQ(Unprocessed().Count(), 1);
  EXPECT_EQ(Unprocessed().Snapshot().front()->GetInfoValue(TEmailInfoKey::MailBox),
            "<bob@local.test>");
  ASSERT_EQ(Outgoing().Count(), 1);
  EXPECT_EQ(Outgoing().Snapshot().front()->GetProperty("RcptTo"),
            "<carol@far.example>,<dan@far.example>");
}

// A message carrying this installation's Received line gets no second one;
// another installation's does.
TEST_F(EsmtpServer, ALoopIsRecognisedByTheReceivedId) {
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  const std::int64_t own = SmtpInstallationNumber();
  for (const bool mine : {true, false}) {
    ClearQueues();
    const std::string token = MakeScrambledNumberText(mine ? own : own ^ 0x77);
    const std::vector<Pop3Step> steps = {
        {std::nullopt, "1"},
        {"HELO me", "1"},
        {"MAIL FROM:<bob@local.test>", "1"},
        {"RCPT TO:<bob@local.test>", "1"},
        {"DATA", "1"},
        {"Received: from x by y id " + token + "; Mon, 1 Jan 2024 10:00:00 +0000", "0"},
        {"Subject: loop", "0"},
        {"", "0"},
        {"body", "0"},
        {".", "1"},
        {"QUIT", "E"},
    };
    const std::vector<std::string> got = SmtpDialogue(steps);
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[5], "250 OK - message Received.");
    ASSERT_EQ(Unprocessed().Count(), 1);
    const std::string text = ReadFileBytes(Unprocessed().Snapshot().front()->GetFileName());
    const std::string header = text.substr(0, text.find("\r\n\r\n"));
    int received = 0;
    for (std::size_t at = header.find("\nReceived: "); at != std::string::npos;
         at = header.find("\nReceived: ", at + 1))
      ++received;
    EXPECT_EQ(received, mine ? 1 : 2) << text;
  }
}

// Past the hard cap nothing more is kept; the peer hears 552 at the final "."
// and may go on.
TEST_F(EsmtpServer, AMessageOverTheHardCapIsRefusedAndTheSessionGoesOn) {
  MakeLocalAccount("bob", "secret");
  StartSmtp().SetMaxMessageSize(1000);
  const std::string sent = RunSmtpScript(R"PY(
import smtplib, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=120)
s.ehlo("me")
line = b"x" * 998 + b"\r\n"
big = b"Subject: big\r\n\r\n" + line * 50200
try:
    s.sendmail("bob@local.test", ["bob@local.test"], big)
except smtplib.SMTPDataError as e:
    print("big", e.smtp_code, e.smtp_error.decode())
print("small", len(s.sendmail("bob@local.test", ["bob@local.test"], b"Subject: small\r\n\r\nx\r\n")))
s.quit()
)PY");
  EXPECT_EQ(Field(sent, "big"), "552 Sorry message size exceded maximum of 50000000") << sent;
  EXPECT_EQ(Field(sent, "small"), "0") << sent;
  EXPECT_EQ(Subjects(Unprocessed()), std::vector<std::string>{"small"});
}

// Messages whose "." came during a commit share the next one, and each
// sender hears "250" only once its message is durable.
TEST_F(EsmtpServer, ConcurrentSendersShareCommits) {
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  const std::string sent = RunSmtpScript(R"PY(
import smtplib, sys, threading
port = int(sys.argv[1])
results = []
def send(i):
    s = smtplib.SMTP("127.0.0.1", port, timeout=60)
    s.ehlo("me")
    for j in range(5):
        s.sendmail("bob@local.test", ["bob@local.test"], ("Subject: m%d-%d\r\n\r\nx\r\n" % (i, j)).encode())
    s.quit()
    results.append(i)
threads = [threading.Thread(target=send, args=(i,)) for i in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print("done", len(results))
)PY");
  EXPECT_EQ(Field(sent, "done"), "8") << sent;
  EXPECT_EQ(Unprocessed().Count(), 40);
  // Every message of a session carries its greeting, the first as the last.
  for (const TEmailMsgRef& msg : Unprocessed().Snapshot()) {
    EXPECT_EQ(msg->GetProperty("HeloName"), "me");
    EXPECT_EQ(ReadFileBytes(msg->GetFileName()).find("\r\nReceived: from me ("),
              ReadFileBytes(msg->GetFileName()).find("\r\n"));
  }
  EXPECT_GE(FSmtp->CommitCount(), 1);
  EXPECT_LE(FSmtp->CommitCount(), 40);
}

// The exemptions of the user's own programs (the any-local-host option): a
// peer of another user of this machine gets none of them. Other users are
// served at all only on port 25 (a root installation; the test's own
// network namespace).
TEST_F(EsmtpServer, OnlyThisUsersProgramsSkipTheLogin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                             "--clear-groups"};
  const TempFolder readable = TempFolder::ForSockets();
  ASSERT_EQ(::chmod(readable.Path().c_str(), 0755), 0);
  FDialogueScript = readable.Sub("pop3_dialogue.py");
  ASSERT_TRUE(WriteFileBytes(FDialogueScript, ReadFileBytes(DataPath("pop3_dialogue.py"))));
  ASSERT_EQ(::chmod(FDialogueScript.c_str(), 0644), 0);
  TLocalAccountRef account = MakeLocalAccount("bob", "secret");
  StartSmtp(25).SetAnyLocalHost(true);
  // The own programs may give any name; others name the account.
  struct Row {
    const char* Case;
    bool OtherUser;
    const char* Name;
    const char* Password;  // null: no AUTH
    const char* AuthReply;
    const char* RcptReply;
  } rows[] = {
      {"own program without login", false, nullptr, nullptr, nullptr,
       "250 OK - Rcpt To \"<carol@far.example>\""},
      {"other user without login", true, nullptr, nullptr, nullptr, "550 Relaying prohibited"},
      {"own program, wrong password", false, "someone@else", "wrong",
       "235 LOGIN authentication successful", "250 OK - Rcpt To \"<carol@far.example>\""},
      {"other user, wrong password", true, "bob@else", "wrong", "535 LOGIN authentication failed",
       "550 Relaying prohibited"},
      {"other user, right password", true, "bob@else", "secret",
       "235 LOGIN authentication successful", "250 OK - Rcpt To \"<carol@far.example>\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    std::vector<Pop3Step> steps = {{std::nullopt, "1"}, {"HELO me", "1"}};
    if (row.Password) {
      steps.push_back({"AUTH LOGIN " + B64(row.Name), "1"});
      steps.push_back({B64(row.Password), "1"});
    }
    steps.push_back({"MAIL FROM:<bob@local.test>", "1"});
    steps.push_back({"RCPT TO:<carol@far.example>", "1"});
    steps.push_back({"QUIT", "E"});
    const std::vector<std::string> lines =
        SmtpDialogue(steps, row.OtherUser ? asNobody : std::vector<std::string>{});
    const std::size_t auth = row.Password ? 2 : 0;
    ASSERT_GE(lines.size(), 5 + auth);
    if (row.Password) {
      EXPECT_EQ(lines[3], row.AuthReply);
    }
    EXPECT_EQ(lines[2 + auth], "250 OK - mail from \"<bob@local.test>\"");
    EXPECT_EQ(lines[3 + auth], row.RcptReply);
  }
  // No login, accepted or not, became the account's login at its provider.
  EXPECT_EQ(account->SMTPUserId(), "");
  EXPECT_EQ(account->SMTPPassword(), "");
  EXPECT_EQ(account->BadSmtpPasswordCount.load(), 1);
}

// Peers of another machine (a second network namespace behind a veth pair):
// refused before the banner when the server is restricted or full, refused
// relaying without a login, and signed off past the configured size.
TEST_F(EsmtpServer, PeersOfOtherMachinesGetNoneOfTheLocalAllowances) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const test::FarHost farHost("esmtpfar", "10.77.0", "near0", "far0");
  ASSERT_EQ(farHost.Error(), "");
  const std::vector<std::string> far = farHost.Command();
  MakeLocalAccount("bob", "secret");
  TESMTPServer& server = StartSmtp();
  server.SetAnyLocalHost(true);
  server.SetRestrictToLocalHost(true);
  const std::string signOff = " Halvorn ESMTP server signing off";
  // The refusal says no more than that: nothing names the program.
  EXPECT_EQ(SmtpDialogue({{std::nullopt, "E"}}, far, "10.77.0.1"),
            (std::vector<std::string>{"554 Connection refused", "<EOF>"}));
  server.SetRestrictToLocalHost(false);
  server.SetMaxConnections(0);
  EXPECT_EQ(SmtpDialogue({{std::nullopt, "E"}}, far, "10.77.0.1"),
            (std::vector<std::string>{
                "421 : Maximum Connections exceded. Please try again later." + signOff, "<EOF>"}));
  server.SetMaxConnections(10);
  server.SetMaxMessageSize(100);
  const std::vector<std::string> lines = SmtpDialogue({{std::nullopt, "1"},
                                                   {"EHLO far", "1"},
                                                   {std::nullopt, "1"},
                                                   {std::nullopt, "1"},
                                                   {std::nullopt, "1"},
                                                   {"MAIL FROM:<bob@local.test>", "1"},
                                                   {"RCPT TO:<carol@far.example>", "1"},
                                                   {"RCPT TO:<bob@local.test>", "1"},
                                                   {"DATA", "1"},
                                                   {"Subject: big", "0"},
                                                   {"", "0"},
                                                   {std::string(120, 'x'), "E"}},
                                                  far, "10.77.0.1");
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[1], "250-QuorvantisSMTP Hello [10.77.0.2]");
  EXPECT_EQ(lines[6], "550 Relaying prohibited");
  EXPECT_EQ(lines[7], "250 OK - Rcpt To \"<bob@local.test>\"");
  EXPECT_EQ(lines[8], "354 OK - Waiting for message text");
  EXPECT_EQ(lines[9], "500 Sorry message size exceded maximum of 100" + signOff);
  EXPECT_EQ(Unprocessed().Count(), 0);
  // Mail for the local domain is taken; its Received line names the peer.
  const std::vector<std::string> stored = SmtpDialogue({{std::nullopt, "1"},
                                                    {"HELO far", "1"},
                                                    {"MAIL FROM:<someone@far.example>", "1"},
                                                    {"RCPT TO:<bob@local.test>", "1"},
                                                    {"DATA", "1"},
                                                    {"Subject: from afar", "0"},
                                                    {"", "0"},
                                                    {".", "1"},
                                                    {"QUIT", "E"}},
                                                   far, "10.77.0.1");
  ASSERT_GE(stored.size(), 6u);
  EXPECT_EQ(stored[5], "250 OK - message Received.");
  ASSERT_EQ(Unprocessed().Count(), 1);
  const std::string text = ReadFileBytes(Unprocessed().Snapshot().front()->GetFileName());
  EXPECT_NE(text.find("\r\nReceived: from far (unverified [10.77.0.2]) by "), std::string::npos)
      << text;
  RunCommand({"ip", "netns", "del", "esmtpfar"});
}

// A sender that drops the line right after its "." never hears "250"; its
// message is stored whole all the same (SMTP's own window: it may send it
// again), and the session, gone meanwhile, is not touched.
TEST_F(EsmtpServer, ASenderGoneBeforeTheCommitEndedLeavesItsMessageWhole) {
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  const std::vector<std::string> lines = SmtpDialogue({{std::nullopt, "1"},
                                                   {"HELO me", "1"},
                                                   {"MAIL FROM:<bob@local.test>", "1"},
                                                   {"RCPT TO:<bob@local.test>", "1"},
                                                   {"DATA", "1"},
                                                   {"Subject: gone", "0"},
                                                   {"", "0"},
                                                   {"body", "0"},
                                                   {".", "drop"}});
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_TRUE(RunEventsUntil([&] { return Unprocessed().Count() == 1; }, 5000));
  EXPECT_EQ(Subjects(Unprocessed()), std::vector<std::string>{"gone"});
  const std::string text = ReadFileBytes(Unprocessed().Snapshot().front()->GetFileName());
  EXPECT_NE(text.find("\r\n\r\nbody\r\n"), std::string::npos) << text;
}

// A commit that fails answers the temporary failure and stores nothing; the
// session goes on and its next message is stored.
TEST_F(EsmtpServer, AFailedCommitAnswers451AndStoresNothing) {
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  // The queue's folder becomes a file: no message can be written there.
  const std::string folder = Unprocessed().Folder();
  const std::string aside = folder + ".aside";
  std::filesystem::rename(folder, aside);
  ASSERT_TRUE(WriteFileBytes(folder, "not a folder"));
  std::vector<Pop3Step> steps = {{std::nullopt, "1"},
                                 {"HELO me", "1"},
                                 {"MAIL FROM:<bob@local.test>", "1"},
                                 {"RCPT TO:<bob@local.test>", "1"},
                                 {"DATA", "1"},
                                 {"Subject: first", "0"},
                                 {"", "0"},
                                 {".", "1"}};
  std::vector<std::string> lines = SmtpDialogue(steps);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], "451 Sorry, internal error please try again.");
  EXPECT_EQ(Unprocessed().Count(), 0);
  std::filesystem::remove(folder);
  std::filesystem::rename(aside, folder);
  steps.push_back({"MAIL FROM:<bob@local.test>", "1"});
  steps.push_back({"RCPT TO:<bob@local.test>", "1"});
  steps.push_back({"DATA", "1"});
  steps.push_back({"Subject: second", "0"});
  steps.push_back({"", "0"});
  steps.push_back({".", "1"});
  lines = SmtpDialogue(steps);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[5], "250 OK - message Received.");
  EXPECT_EQ(lines[9], "250 OK - message Received.");
  EXPECT_EQ(Unprocessed().Count(), 2);
}

// Web-mail log-ons, on AUTH and by the sender's web-mail account: a refused
// one ends the session with the service's answer.
TEST_F(EsmtpServer, RefusedWebmailLogOnsEndTheSessionWithTheServicesAnswer) {
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef joe = local->RemoteAccounts->Add();
  joe->SetHost("Hotmail", false);
  joe->SetUserId("joe");
  joe->SetPassword("pw");
  // Its address is the sender a message without a login names it by.
  joe->SetEmailAddress("joe@hotmail.example");
  StartSmtp();
  const std::string signOff = " Halvorn ESMTP server signing off";
  // The service's host is looked up in /etc/hosts only, which has no line
  // for it here.
  const char* const kNoService =
      "Login request failed with:Host lookup failed. Host webmail.halvorn.invalid doesnt exist";
  struct Row {
    const char* Case;
    std::vector<Pop3Step> Steps;
    std::string Last;
  } rows[] = {
      {"AUTH as a web-mail user",
       {{"AUTH LOGIN " + B64("joe_hotmail"), "1"}, {B64("pw"), "E"}},
       std::string("535 Failed to log on to webmail with ") + kNoService + signOff},
      {"sender of a web-mail account",
       {{"MAIL FROM:<joe@hotmail.example>", "E"}},
       std::string("535 Failed to log on to Webmail with ") + kNoService + signOff},
      {"sender naming web-mail without an account",
       {{"MAIL FROM:<amy_msn@local.test>", "E"}},
       "535 could not find webmail account, Please modify your account settings to use "
       "authentication" +
           signOff},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.Case);
    std::vector<Pop3Step> steps = {{std::nullopt, "1"}, {"HELO me", "1"}};
    steps.insert(steps.end(), row.Steps.begin(), row.Steps.end());
    const std::vector<std::string> lines = SmtpDialogue(steps);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], row.Last);
    EXPECT_EQ(lines.back(), "<EOF>");
  }
  EXPECT_EQ(Outgoing().Count(), 0);
}

// Mail of a web-mail session goes out through the service: "250" only after
// its 2xx to the POST, "451" with its refusal; nothing is stored here.
TEST_F(EsmtpServer, AWebmailSessionPostsItsMailThroughTheService) {
  WebmailFakeService service(R"({"user": "joe", "password": "pw", "answers": [
      {"status": 412, "reason": "Limit", "when": "POST"}]})");
  ASSERT_TRUE(service.Ok()) << service.Error();
  ScopedWebmailEndpointsForTests ends(service.BaseUrl() + "/svcs/hotmail/httpmail.asp",
                                     service.BaseUrl() + "/cgi-bin/hmdata", "127.0.0.1");
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef joe = local->RemoteAccounts->Add();
  joe->SetHost("Hotmail", false);
  joe->SetUserId("joe");
  joe->SetPassword("pw");
  // Its address is the sender a message without a login names it by.
  joe->SetEmailAddress("joe@hotmail.example");
  StartSmtp();
  int sent = 0;  // numbers the messages' subjects
  const auto message = [&sent] {
    const std::vector<Pop3Step> steps = {{"RCPT TO:<amy@example.com>", "1"},
                                         {"DATA", "1"},
                                         {"Subject: out " + std::to_string(sent++), "0"},
                                         {"", "0"},
                                         {"..dotted", "0"},
                                         {".", "1"}};
    return steps;
  };
  struct Row {
    const char* Case;
    std::vector<Pop3Step> LogOn;
    std::vector<std::string> Replies;  // to the log-on
  } rows[] = {
      {"AUTH LOGIN as joe_hotmail",
       {{"AUTH LOGIN " + B64("joe_hotmail"), "1"}, {B64("pw"), "1"},
        {"MAIL FROM:<joe@hotmail.example>", "1"}},
       {"334 UGFzc3dvcmQ6", "235 LOGIN authentication successful",
        "250 OK - mail from \"<joe@hotmail.example>\""}},
      {"the sender of a web-mail account",
       {{"MAIL FROM:<joe@hotmail.example>", "1"}},
       {"250 OK - mail from \"<joe@hotmail.example>\""}},
  };
  bool refusedOnce = false;  // the service's limit meets the first post only
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    std::vector<Pop3Step> steps = {{std::nullopt, "1"}, {"HELO me", "1"}};
    steps.insert(steps.end(), row.LogOn.begin(), row.LogOn.end());
    for (const Pop3Step& step : message()) steps.push_back(step);
    steps.push_back({"MAIL FROM:<joe@hotmail.example>", "1"});
    for (const Pop3Step& step : message()) steps.push_back(step);
    steps.push_back({"QUIT", "E"});
    const std::vector<std::string> lines = SmtpDialogue(steps);
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> expected = {lines[0], "250 Halvorn SMTP at your service \"me\""};
    expected.insert(expected.end(), row.Replies.begin(), row.Replies.end());
    const std::string rcpt = "250 OK - Rcpt To \"<amy@example.com>\"";
    const std::string data = "354 OK - Waiting for message text";
    for (const std::string& reply :
         {rcpt, data,
          refusedOnce ? std::string("250 OK - message Received.")
                      : std::string("451 hotmail send failed with: Sending limits imposed by "
                                    "Hotmail exceeded"),
          std::string("250 OK - mail from \"<joe@hotmail.example>\""), rcpt, data,
          std::string("250 OK - message Received."),
          std::string("221 OK Dropping line. Halvorn ESMTP server signing off"),
          std::string("<EOF>")})
      expected.push_back(reply);
    EXPECT_EQ(lines, expected);
    refusedOnce = true;
  }
  // Each message the service took, once: its envelope and the text as the
  // reader meant it (the dot-stuffing undone). The first met the limit.
  std::vector<std::string> taken;
  for (const std::string& request : service.Requests()) {
    if (request.find("method=POST") == std::string::npos) continue;
    const std::string body = service.SentBytes(std::stoi(request.substr(request.find("n=") + 2)));
    if (!body.empty()) taken.push_back(body);
  }
  std::vector<std::string> expectedTaken;
  for (int n = 1; n < sent; ++n)
    expectedTaken.push_back(
        "MAIL FROM:<joe@hotmail.example>\r\nRCPT TO:<amy@example.com>\r\n\r\n"
        "Subject: out " + std::to_string(n) + "\r\n\r\n.dotted\r\n");
  EXPECT_EQ(taken, expectedTaken);
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_EQ(Unprocessed().Count(), 0);
}

// The web-mail road reads the text as every other: a "." after a lone LF or
// CR is text, and a second transaction hidden behind it is posted as text
// of the one message, never as a message to the stranger.
TEST_F(EsmtpServer, AWebmailSessionPostsATextWithLoneLineEndsWhole) {
  WebmailFakeService service(R"({"user": "joe", "password": "pw"})");
  ASSERT_TRUE(service.Ok()) << service.Error();
  ScopedWebmailEndpointsForTests ends(service.BaseUrl() + "/svcs/hotmail/httpmail.asp",
                                      service.BaseUrl() + "/cgi-bin/hmdata", "127.0.0.1");
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef joe = local->RemoteAccounts->Add();
  joe->SetHost("Hotmail", false);
  joe->SetUserId("joe");
  joe->SetPassword("pw");
  joe->SetEmailAddress("joe@hotmail.example");
  StartSmtp();
  const std::vector<std::string> lines = SmtpDialogue(
      {{std::nullopt, "1"},
       {"HELO me", "1"},
       {"MAIL FROM:<joe@hotmail.example>", "1"},
       {"RCPT TO:<amy@example.com>", "1"},
       {"DATA", "1"},
       {"Subject: lone\r\n\r\nfirst part\n.\nMAIL FROM:<joe@hotmail.example>\n"
        "RCPT TO:<stranger@far.example>\nDATA\nsmuggled\r.\r\nlast",
        "0"},
       {".", "1"},
       {"QUIT", "E"}});
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5], "250 OK - message Received.");
  std::vector<std::string> taken;
  for (const std::string& request : service.Requests()) {
    if (request.find("method=POST") == std::string::npos) continue;
    const std::string body = service.SentBytes(std::stoi(request.substr(request.find("n=") + 2)));
    if (!body.empty()) taken.push_back(body);
  }
  EXPECT_EQ(taken, std::vector<std::string>{
                       "MAIL FROM:<joe@hotmail.example>\r\nRCPT TO:<amy@example.com>\r\n\r\n"
                       "Subject: lone\r\n\r\nfirst part\r\n.\r\nMAIL FROM:<joe@hotmail.example>\r\n"
                       "RCPT TO:<stranger@far.example>\r\nDATA\r\nsmuggled\r\n.\r\nlast\r\n"});
}

// Connections the interception layer redirected (a mapping entry made here,
// keyed by the client's source address): the original destination must
// answer before the banner; it is stored as "TargetIP"; a message that comes
// back through this server lets its sender's process through from then on.
TEST_F(EsmtpServer, InterceptedConnectionsCheckTheirDestinationAndCatchLoops) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  MakeLocalAccount("bob", "secret");
  // Held outgoing mail: intercepted sessions are received here, not relayed.
  TProcessingOptions options;
  options.NumSecsDelay = 60;
  SetProcessingOptions(kSingleUserName, options);
  StartSmtp();
  auto redirect = [](const char* source, const char* destination, std::uint32_t pid) {
    TIPMappingEntry entry;
    entry.Redirected.Address = inet_addr(source);
    entry.Original.Address = inet_addr(destination);
    entry.Original.Port = htons(25);
    entry.ProcessId = pid;
    IPMapping().Add(entry);
  };
  // Nothing listens at the destination.
  redirect("127.66.0.5", "127.0.0.9", 4241);
  EXPECT_EQ(SmtpDialogue({{std::nullopt, "E"}}, {}, "127.0.0.1", "127.66.0.5"),
            (std::vector<std::string>{"420 Could not establish a connection to your mail "
                                      "server at 127.0.0.9 Halvorn ESMTP server signing off",
                                      "<EOF>"}));
  // A destination that answers (the kernel completes the handshake).
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(25);
  address.sin_addr.s_addr = inet_addr("127.0.0.9");
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  const std::int64_t own = SmtpInstallationNumber();
  for (const bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "came back" : "first pass");
    ClearQueues();
    const std::uint32_t pid = loop ? 4243 : 4242;
    redirect("127.66.0.6", "127.0.0.9", pid);
    std::vector<Pop3Step> steps = {{std::nullopt, "1"},
                                   {"HELO me", "1"},
                                   {"MAIL FROM:<bob@local.test>", "1"},
                                   {"RCPT TO:<bob@local.test>", "1"},
                                   {"DATA", "1"}};
    if (loop)
      steps.push_back(
          {"Received: from a by b id " + MakeScrambledNumberText(own) + "; Mon, 1 Jan 2024", "0"});
    for (const char* line : {"Subject: intercepted", "", "body"}) steps.push_back({line, "0"});
    steps.push_back({".", "1"});
    steps.push_back({"QUIT", "E"});
    const std::vector<std::string> lines = SmtpDialogue(steps, {}, "127.0.0.1", "127.66.0.6");
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], std::string(kSmtpBanner) + FSmtp->IdentifierText());
    EXPECT_EQ(lines[5], "250 OK - message Received.");
    ASSERT_EQ(Unprocessed().Count(), 1);
    const TEmailMsgRef msg = Unprocessed().Snapshot().front();
    EXPECT_EQ(msg->GetProperty("TargetIP"), "127.0.0.9");
    const std::string text = ReadFileBytes(msg->GetFileName());
    const std::string header = text.substr(0, text.find("\r\n\r\n"));
    int received = 0;
    for (std::size_t at = header.find("\nReceived: "); at != std::string::npos;
         at = header.find("\nReceived: ", at + 1))
      ++received;
    EXPECT_EQ(received, 1) << text;
    if (!loop) {
      EXPECT_NE(header.find(" for 127.0.0.9 with ESMTP"), std::string::npos) << header;
    }
    EXPECT_EQ(IgnoredProcessIds().Contains(pid), loop);
  }
  // A login on an intercepted connection names the account's SMTP server
  // after the destination (no DNS here: the address itself).
  redirect("127.66.0.7", "127.0.0.9", 4244);
  const std::vector<std::string> login = SmtpDialogue({{std::nullopt, "1"},
                                                   {"HELO me", "1"},
                                                   {"AUTH LOGIN " + B64("bob"), "1"},
                                                   {B64("secret"), "1"},
                                                   {"QUIT", "E"}},
                                                  {}, "127.0.0.1", "127.66.0.7");
  ASSERT_GE(login.size(), 4u);
  EXPECT_EQ(login[3], "235 LOGIN authentication successful");
  EXPECT_TRUE(RunEventsUntil(
      [] { return GlobalLocalAccounts().GetFirstAccount()->SMTPServer() == "127.0.0.9"; }, 8000));
  ::close(listener);
}

}  // namespace
}  // namespace halvorn
