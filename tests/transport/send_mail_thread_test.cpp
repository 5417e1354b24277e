// The send thread against scripted SMTP peers and aiosmtpd, each test in a
// network namespace of its own: what the peer got, what the message's
// "RcptTo", queue, failure count and send time became, and the notices the
// user's mailbox gets.
#include "transport/send_mail_thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/net/connection_checks.h"
#include "foundation/net/host_names.h"
#include "foundation/text/text_compression.h"
#include "foundation/time/clock.h"
#include "message/email_msg.h"
#include "message/store/mail_store.h"
#include "support/dns_test_servers.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

using test::kRecordedMessage;
using test::kSmtpPassword;
using test::PeerLog;
using test::SmtpPeer;
using SendThread = test::SendThreadFixture;

// An aiosmtpd sink (a script that takes its port, then `arguments`, and
// prints READY once it listens) on a free port of 127.0.0.1: the port, 0
// (the reason reported) when it did not start.
std::uint16_t StartSink(test::ChildProcess& server, const std::string& script,
                        const std::vector<std::string>& arguments) {
  const std::uint16_t port = test::FreeLocalPort();
  std::vector<std::string> argv = {test::PythonPath(), "-c", script, std::to_string(port)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string error;
  const std::string first = test::StartAndReadFirstLine(server, argv, {}, error);
  EXPECT_EQ(first, "READY") << error;
  return first == "READY" ? port : 0;
}

// One row: the peer's plan and what became of one message.
struct PeerRow {
  const char* Name;
  const char* Plan;
  // What the peer got: a line it must have got, and the message texts.
  const char* MustGet;
  int Bodies;
  // The message: still queued, its "RcptTo", its failure count, a later
  // send time; a permanent notice in the mailbox.
  bool Queued;
  const char* RcptTo;
  int Failures;
  bool Rescheduled;
  bool PermanentNotice;
};

TEST_F(SendThread, PeersTable) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const PeerRow rows[] = {
      {"accepted with login", "{}", "AUTH LOGIN", 1, false, "", 0, false, false},
      {"no AUTH offered", R"({"EHLO": "250 peer"})", "RSET", 1, false, "", 0, false, false},
      {"EHLO refused: HELO", R"({"EHLO": "502 no"})", "Helo ", 1, false, "", 0, false,
       false},
      {"banner without code", R"({"BANNER": "hello there"})", "", 0, true, "alice@example.com", 1,
       true, false},
      {"a POP3 greeting", R"({"BANNER": "+OK POP3 ready"})", "", 0, true, "alice@example.com", 1,
       true, false},
      {"accept and close", R"({"BANNER": "CLOSE"})", "", 0, true, "alice@example.com", 1, true,
       false},
      {"silence", R"({"BANNER": "SILENT"})", "", 0, true, "alice@example.com", 1, true, false},
      {"421 banner", R"({"BANNER": "421 busy"})", "", 0, true, "alice@example.com", 1, true, false},
      {"554 banner", R"({"BANNER": "554 go away"})", "", 0, false, "", 0, false, true},
      {"450 to MAIL", R"({"MAIL": "450 later"})", "Mail From:<bob@example.com>", 0, true,
       "alice@example.com", 1, true, false},
      {"550 to MAIL", R"({"MAIL": "550 no"})", "Mail From:<bob@example.com>", 0, false, "", 0, false,
       true},
      {"530 to MAIL (TLS wanted)", R"({"MAIL": "530 Must issue a STARTTLS command first"})", "", 0,
       false, "", 0, false, true},
      {"450 to RCPT", R"({"RCPT": "450 later"})", "RCPT TO:<alice@example.com>", 0, true,
       "alice@example.com", 1, true, false},
      {"550 to RCPT", R"({"RCPT": "550 unknown"})", "RCPT TO:<alice@example.com>", 0, false, "", 0,
       false, true},
      {"451 to DATA", R"({"DATA": "451 later"})", "DATA", 0, true, "alice@example.com", 1, true,
       false},
      {"554 to DATA", R"({"DATA": "554 no"})", "DATA", 0, false, "", 0, false, true},
      {"451 after the dot", R"({"DOT": "451 later"})", "DATA", 1, true, "alice@example.com", 1,
       true, false},
      {"garbled after the dot", R"({"DOT": "queued, thanks"})", "DATA", 1, true,
       "alice@example.com", 1, true, false},
      {"line dropped after the dot", R"({"DOT": "CLOSE"})", "DATA", 1, true, "alice@example.com",
       1, true, false},
      {"554 after the dot", R"({"DOT": "554 spam"})", "DATA", 1, false, "", 0, false, true},
  };
  for (const PeerRow& row : rows) {
    SCOPED_TRACE(row.Name);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    SmtpPeer peer(row.Plan);
    ASSERT_TRUE(peer.Ok());
    MakeSender(peer.Port());
    const TDateTime before = Now();
    const TEmailMsgRef msg = QueueMessage();
    ASSERT_TRUE(RunSend());
    const PeerLog got = peer.Log();
    EXPECT_EQ(got.Connects, 1);
    if (*row.MustGet) {
      EXPECT_TRUE(got.Got(row.MustGet));
    }
    ASSERT_EQ(static_cast<int>(got.Bodies.size()), row.Bodies);
    for (const std::string& body : got.Bodies) EXPECT_EQ(body, kRecordedMessage);
    EXPECT_EQ(Outgoing().Count(), row.Queued ? 1 : 0);
    if (row.Queued) {
      ASSERT_EQ(Outgoing().Count(), 1);
      const TEmailMsgRef queued = Outgoing().Snapshot().front();
      EXPECT_EQ(queued->GetProperty("RcptTo"), row.RcptTo);
      EXPECT_EQ(GetMailStore().SendFailures(*queued), row.Failures);
      if (row.Rescheduled) {
        EXPECT_GT(queued->GetSendTime(), before + 0.5 / 24);
      }
    }
    EXPECT_EQ(Notices().size(), row.PermanentNotice ? 1u : 0u);
    // The login never shows: neither the password nor its base64.
    for (const TEmailMsgRef& notice : Notices()) {
      const std::string text = TextOf(notice);
      EXPECT_NE(text.find("Subject: Message Failure Notice."), std::string::npos);
      EXPECT_EQ(text.find(kSmtpPassword), std::string::npos);
      EXPECT_EQ(text.find(Base64Encode(kSmtpPassword)), std::string::npos);
    }
  }
}

// A 450 to one of two recipients: the other gets the message, "RcptTo"
// keeps the refused one, and the message is offered again at once on the
// same connection to it alone; a second 450 there counts and reschedules.
TEST_F(SendThread, OneOfTwoRecipientsRefusedForNow) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  SmtpPeer peer(R"({"RCPT": ["250 ok", "450 later", "450 later"]})");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  const TDateTime before = Now();
  QueueMessage(kRecordedMessage, {{"RcptTo", "alice@example.com,carol@example.com"}});
  ASSERT_TRUE(RunSend());
  const PeerLog got = peer.Log();
  EXPECT_EQ(got.Connects, 1);
  EXPECT_EQ(got.Bodies.size(), 1u);
  EXPECT_EQ(std::count(got.Lines.begin(), got.Lines.end(), "RCPT TO:<carol@example.com>"), 2);
  // One RSET after the greeting; the second try follows the first
  // transaction at once.
  EXPECT_EQ(std::count(got.Lines.begin(), got.Lines.end(), "RSET"), 1);
  ASSERT_EQ(Outgoing().Count(), 1);
  const TEmailMsgRef queued = Outgoing().Snapshot().front();
  EXPECT_EQ(queued->GetProperty("RcptTo"), "carol@example.com");
  EXPECT_EQ(GetMailStore().SendFailures(*queued), 1);
  EXPECT_GT(queued->GetSendTime(), before + 0.5 / 24);
  // Durable: the file says so too.
  EXPECT_NE(test::ReadFileBytes(queued->GetFileName()).find("carol@example.com"),
            std::string::npos);
  EXPECT_EQ(test::ReadFileBytes(queued->GetFileName()).find("alice@example.com,"),
            std::string::npos);
}

// Several due messages go over one connection, one transaction after the
// other (no RSET between them: the reply to "." ended the last one).
TEST_F(SendThread, DueMessagesShareAConnection) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  SmtpPeer peer("{}");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  for (int i = 0; i < 3; ++i) QueueMessage();
  ASSERT_TRUE(RunSend());
  const PeerLog got = peer.Log();
  EXPECT_EQ(got.Connects, 1);
  EXPECT_EQ(got.Bodies.size(), 3u);
  EXPECT_EQ(std::count(got.Lines.begin(), got.Lines.end(), "RSET"), 1);
  EXPECT_EQ(Outgoing().Count(), 0);
}

// The next message is taken while the server takes in the text before it:
// when that text is refused, the connection ends and the next message,
// let go, goes out on a new one; nothing stays claimed or is lost.
TEST_F(SendThread, TheMessageTakenAheadOfARefusedOneIsStillSent) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  SmtpPeer peer(R"({"DOT": ["554 refused", "250 queued"]})");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  QueueMessage();
  QueueMessage();
  ASSERT_TRUE(RunSend());
  const PeerLog got = peer.Log();
  EXPECT_EQ(got.Connects, 2);
  EXPECT_EQ(got.Bodies.size(), 2u);
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_EQ(Notices().size(), 1u);
}

// Nobody listens: a counted failure while the network answers; none
// while it does not, and the message only waits.
TEST_F(SendThread, ARefusedConnectCountsOnlyWhileTheNetworkWorks) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const std::uint16_t closed = test::FreeLocalPort();
  MakeSender(closed);
  const TDateTime before = Now();
  const TEmailMsgRef msg = QueueMessage();
  TPingSettings unreachable;
  unreachable.Hosts = {"192.0.2.1"};  // no route in the namespace
  unreachable.UseIcmp = false;
  unreachable.ReplyTimeOutMs = 200;
  SetPingSettings(unreachable);
  ASSERT_TRUE(RunSend());
  EXPECT_EQ(GetMailStore().SendFailures(*msg), 0);
  EXPECT_GT(msg->GetSendTime(), before + 0.5 / 24);
  EXPECT_TRUE(Notices().empty());
}

// SMTPFailureWarningCount 2, MaxRetrys 3: the first failure is only
// logged, the second brings the temporary notice (with its cancel link),
// the third none while it is unread, the fourth the permanent notice with
// the message attached, which replaces it. poplib fetches them from the
// local POP3 server; Python's email and html5lib read them: the hostile
// reply leaves no element of its own, no password anywhere.
TEST_F(SendThread, NoticesOfRepeatedFailures) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  SmtpPeer peer(R"({"MAIL": "451 <img src=x onerror=alert(1)> try later"})");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  const TEmailMsgRef msg = QueueMessage();
  const std::string script = std::string(R"PY(
import email, email.utils, hashlib, html5lib, poplib, sys
from email import policy
p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=30)
p.user('bob')
p.pass_('secret')
sent = bytes.fromhex(sys.argv[2])
for n in range(1, len(p.list()[1]) + 1):
    raw = b'\r\n'.join(p.retr(n)[1]) + b'\r\n'
    m = email.message_from_bytes(raw, policy=policy.compat32)
    html = None
    for part in m.walk():
        if part.get_content_type() == 'text/html':
            html = part.get_payload(decode=True).decode('latin-1')
        if part.get_content_type() == 'message/rfc822':
            inner = part.get_payload()[0].as_bytes(policy=policy.compat32.clone(linesep='\r\n'))
            # The line end before the closing boundary belongs to the boundary.
            same = inner.rstrip(b'\r\n') == sent.rstrip(b'\r\n')
            print('ATTACHED', same, '' if same else inner.hex())
    doc = html5lib.parse(html, namespaceHTMLElements=False)
    print('MESSAGE', m.get_content_type(), m['Subject'])
    print('IMG', len(list(doc.iter('img'))))
    print('LINKS', ' '.join(a.get('href') for a in doc.iter('a')))
    print('PASSWORD', ('s3cret' in raw.decode('latin-1')) or (b'czNjcmV0LXB3' in raw))
    # Nothing made from the local password, and the program's own words.
    local = hashlib.md5(b'secret').hexdigest()
    print('DIGEST', local in raw.decode('latin-1').lower() or b'PasswordMD5' in raw)
    print('INTERNAL', any(w in raw for w in (b'Quorvantis said', b'TIndyClientSocket', b'port to from')))
    print('HEAD', m['MIME-Version'], email.utils.parseaddr(m['From'])[1],
          email.utils.parseaddr(m['To'])[1], m['Date'][-5:], m['Auto-Submitted'])
p.quit()
)PY");
  // The mailbox is read after the third try (the temporary notice) and
  // after the fourth (the permanent one, which replaces it).
  StartServer();
  std::vector<int> notices;
  std::string output;
  for (int turn = 0; turn < 4; ++turn) {
    if (turn > 0) MakeDue();
    ASSERT_TRUE(RunSend(3));
    notices.push_back(static_cast<int>(Notices().size()));
    if (turn >= 2) output += RunClient(script, {test::HexOf(kRecordedMessage)});
  }
  EXPECT_EQ(notices, (std::vector<int>{0, 1, 1, 1}));
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_EQ(peer.Log().Connects, 4);
  const std::size_t temporary =
      output.find("MESSAGE text/html Halvorn temporarily failed to send message.");
  const std::size_t permanent = output.find("MESSAGE multipart/mixed Message Failure Notice.");
  EXPECT_NE(temporary, std::string::npos) << output;
  EXPECT_NE(permanent, std::string::npos) << output;
  // Once given up, only the permanent notice is left.
  EXPECT_LT(temporary, permanent) << output;
  EXPECT_EQ(output.find("MESSAGE text/html Halvorn temporarily", permanent), std::string::npos)
      << output;

  EXPECT_NE(output.find("ATTACHED True"), std::string::npos) << output;
  EXPECT_EQ(output.find("ATTACHED False"), std::string::npos) << output;
  EXPECT_EQ(output.find("IMG 1"), std::string::npos) << output;
  EXPECT_EQ(output.find("PASSWORD True"), std::string::npos) << output;
  EXPECT_NE(output.find("/CancelSend?"), std::string::npos) << output;
  EXPECT_NE(output.find("UIDL=" + msg->GetUidl()), std::string::npos) << output;
  EXPECT_EQ(output.find("DIGEST True"), std::string::npos) << output;
  EXPECT_EQ(output.find("INTERNAL True"), std::string::npos) << output;
  // Both notices: MIME, an address of their own and the user's (the failed
  // message's sender), a date of a known zone, marked as automatic.
  std::size_t heads = 0;
  for (const std::string& line : test::OutputLines(output)) {
    if (line.rfind("HEAD ", 0) != 0) continue;
    ++heads;
    EXPECT_EQ(line.rfind("HEAD 1.0 sending@halvorn.invalid bob@example.com ", 0), 0u) << line;
    EXPECT_EQ(line.find("-0000"), std::string::npos) << line;
    EXPECT_NE(line.find(" auto-generated"), std::string::npos) << line;
  }
  EXPECT_EQ(heads, 2u) << output;
}

// Two local accounts, each with its own server and provider login: each
// message goes through the account that handed it in ("SendingAccount"),
// a forward's through the account whose mail it is, and the notices name
// the account they are about.
TEST_F(SendThread, EachMessageGoesThroughItsOwnAccount) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  SmtpPeer bobsServer("{}");
  SmtpPeer davesServer(R"({"RCPT": "550 no such user"})");
  ASSERT_TRUE(bobsServer.Ok() && davesServer.Ok());
  const TLocalAccountRef bob = MakeSender(bobsServer.Port(), "bob-at-provider");
  const TLocalAccountRef dave = MakeLocalAccount("dave", "dave-pw");
  dave->SetSMTPServer("127.0.0.1");
  dave->SMTPPort = davesServer.Port();
  dave->SetSMTPUserId("dave-at-provider");
  dave->SetSMTPPassword("dave-provider-pw");
  const TRemoteAccountRef davesMailbox = dave->RemoteAccounts->Add();
  davesMailbox->SetUserId("dave-remote");
  davesMailbox->SetEmailAddress("dave@dave.example");
  // Dave's first (the scan would pair the first account with it), then bob's,
  // then a forward of mail from dave's remote account without a sender of
  // its own (an earlier version's): it goes from dave's address.
  QueueMessage(kRecordedMessage, {{"RcptTo", "x@example.com"}, {kPropSendingAccount, dave->UniqueId()}});
  QueueMessage(kRecordedMessage, {{"RcptTo", "y@example.com"}, {kPropSendingAccount, bob->UniqueId()}});
  const TEmailMsgRef forward =
      QueueMessage(kRecordedMessage, {{"RcptTo", "z@example.com"}, {"MailFrom", ""}});
  forward->FSetSourceRemoteAccount(davesMailbox);
  ASSERT_TRUE(forward->SaveToFile());
  ASSERT_TRUE(RunSend());

  const PeerLog bobs = bobsServer.Log();
  const PeerLog daves = davesServer.Log();
  EXPECT_TRUE(bobs.Got("RCPT TO:<y@example.com>"));
  EXPECT_FALSE(bobs.Got("RCPT TO:<x@example.com>"));
  EXPECT_FALSE(bobs.Got("RCPT TO:<z@example.com>"));
  EXPECT_TRUE(bobs.Got(Base64Encode("bob-at-provider")));
  EXPECT_TRUE(daves.Got("RCPT TO:<x@example.com>"));
  EXPECT_TRUE(daves.Got("RCPT TO:<z@example.com>"));
  EXPECT_TRUE(daves.Got("Mail From:<dave@dave.example>"));
  EXPECT_TRUE(daves.Got(Base64Encode("dave-at-provider")));
  EXPECT_FALSE(daves.Got(Base64Encode("bob-at-provider")));
  EXPECT_EQ(bobs.Bodies.size(), 1u);
  // Dave's server refused both of its recipients: two notices, each about
  // dave's account and its server (no account form: the settings are not
  // the cause of a refused recipient).
  const std::vector<TEmailMsgRef> notices = Notices();
  ASSERT_EQ(notices.size(), 2u);
  for (const TEmailMsgRef& notice : notices) {
    const std::string text = TextOf(notice);
    EXPECT_NE(text.find("To: \"dave\""), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("550 no such user"), std::string::npos);
    EXPECT_EQ(text.find("value=\"bob\""), std::string::npos);
  }
}

// The local login is not the provider's: an account without a provider
// login greets with EHLO and sends without AUTH, whatever the mail program logged in with, and a
// server that wants one brings a notice that says what to set. A server
// that wants TLS first (RFC 3207's 530) is no call for a login: its notice
// says that no login would help.
TEST_F(SendThread, WithoutAProviderLoginNoAuthAndANoticeThatSaysWhatToSet) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Plan;
    const char* Says;
    std::vector<const char*> NeverSays;
  };
  // A TLS demand is one message: no login helps, so the notice neither asks
  // to recheck the settings nor offers the login form.
  const std::vector<const char*> tlsNeverSays = {"wants a login", "recheck",
                                                 "enter the correct information below"};
  const Row rows[] = {
      {R"({"MAIL": "530 5.7.0 Authentication required"})",
       "wants a login. Halvorn logs in to it only with the SMTP user id and password you give for "
       "account \"bob\"",
       {"STARTTLS"}},
      {R"({"MAIL": "530 5.7.0 Must issue a STARTTLS command first"})",
       "takes mail only over an encrypted connection (STARTTLS)", tlsNeverSays},
      {R"({"RCPT": "550 5.7.1 TLS required for this recipient"})",
       "takes mail only over an encrypted connection (STARTTLS)", tlsNeverSays},
      // RFC 3207's server answers every command but EHLO, STARTTLS and
      // QUIT so, RSET (the first after the greeting) among them.
      {R"({"RSET": "530 5.7.0 Must issue a STARTTLS command first"})",
       "takes mail only over an encrypted connection (STARTTLS)", tlsNeverSays},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Plan);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    SmtpPeer peer(row.Plan);
    ASSERT_TRUE(peer.Ok());
    MakeSender(peer.Port(), "");
    QueueMessage(kRecordedMessage, {{"RcptTo", "alice@example.com"}, {"HeloName", "localhost"}});
    ASSERT_TRUE(RunSend());
    const PeerLog got = peer.Log();
    EXPECT_FALSE(got.Got("AUTH"));
    EXPECT_FALSE(got.Got(Base64Encode("bob")));
    EXPECT_FALSE(got.Got(Base64Encode("secret")));
    // "localhost" is no name to greet a server with: this machine's instead;
    // and EHLO, though no login follows (RFC 5321 4.1.1.1): the server
    // offers AUTH, and still none is given.
    EXPECT_FALSE(got.Got("Ehlo localhost"));
    EXPECT_TRUE(got.Got("Ehlo "));
    EXPECT_FALSE(got.Got("Helo "));
    ASSERT_EQ(Notices().size(), 1u);
    const std::string text = TextOf(Notices().front());
    const std::size_t body = text.find("Permanent error encountered");
    ASSERT_NE(body, std::string::npos) << text;
    EXPECT_NE(text.find(row.Says), std::string::npos) << text;
    // The words Halvorn adds, not the server's reply quoted in them.
    const std::size_t transcript = text.find("Your Server said:");
    for (const char* never : row.NeverSays)
      EXPECT_EQ(text.substr(body, transcript - body).find(never), std::string::npos)
          << never << "\n" << text;
  }
}

// A message without an envelope sender of its own (a rule's forward or
// bounce queued by an earlier version) goes from the address of the account
// it came through: its EmailAddress, else its login when that is an
// address. Without one it is not sent at all: a permanent notice says what
// to set, and no address made of a login and the server's name reaches the
// server.
TEST_F(SendThread, WithoutASenderOfItsOwnAMessageGoesFromItsAccountsAddress) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  SmtpPeer peer("{}");
  ASSERT_TRUE(peer.Ok());
  const TLocalAccountRef bob = MakeSender(peer.Port());
  struct Row {
    const char* Login;
    const char* Address;
    const char* Recipient;
    const char* MailFrom;  // what the server gets; empty: not sent
  };
  const Row rows[] = {
      {"alice", "alice@mail.example", "one@example.com", "Mail From:<alice@mail.example>"},
      {"carol@mail.example", "", "two@example.com", "Mail From:<carol@mail.example>"},
      {"erin", "", "three@example.com", ""},
  };
  for (const Row& row : rows) {
    const TRemoteAccountRef mailbox = bob->RemoteAccounts->Add();
    mailbox->SetUserId(row.Login);
    mailbox->SetHost("127.0.0.1", false);
    mailbox->SetEmailAddress(row.Address);
    const TEmailMsgRef msg =
        QueueMessage(kRecordedMessage, {{"RcptTo", row.Recipient}, {"MailFrom", ""}});
    msg->FSetSourceRemoteAccount(mailbox);
    ASSERT_TRUE(msg->SaveToFile());
  }
  ASSERT_TRUE(RunSend());
  const PeerLog got = peer.Log();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Login);
    EXPECT_EQ(got.Got(std::string("RCPT TO:<") + row.Recipient + ">"), *row.MailFrom != 0);
    if (*row.MailFrom) {
      EXPECT_TRUE(got.Got(row.MailFrom));
    }
  }
  for (const std::string& line : got.Lines)
    EXPECT_EQ(line.find("@127.0.0.1"), std::string::npos) << line;
  EXPECT_EQ(Outgoing().Count(), 0);
  ASSERT_EQ(Notices().size(), 1u);
  const std::string text = TextOf(Notices().front());
  EXPECT_NE(text.find("Message Failure Notice."), std::string::npos);
  EXPECT_NE(text.find("No address to send the message from"), std::string::npos) << text;
  EXPECT_NE(text.find("account &quot;erin&quot; on 127.0.0.1 has none. Set the account's E-Mail "
                      "Address on the Accounts tab of Halvorn"),
            std::string::npos)
      << text;
}

// Only the failing message's own unread temporary notice keeps it from
// getting another: another message's notice, temporary or permanent, never
// does, nor does its own once the reader has deleted it. The notice names
// the message: its date, subject and recipients.
TEST_F(SendThread, OneUnreadTemporaryNoticePerFailingMessage) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  SmtpPeer peer(R"({"MAIL": "451 try later"})");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  // Another message's notices, unread: a permanent one and a temporary one.
  TMailStore& store = GetMailStore();
  const TScopedClaimOwner owner;
  for (const bool permanent : {true, false}) {
    QueueMessage(kRecordedMessage, {{"RcptTo", "other@example.com"}});
    TMailStore::TBatch batch(store);
    const TEmailMsgRef other = store.TakeForSending(batch, owner.Token(), "test");
    ASSERT_NE(other, nullptr);
    TStringList notice;
    notice.SetText("Subject: another message's notice\r\n\r\nabout another message\r\n");
    if (permanent) {
      ASSERT_TRUE(store.GiveUp(batch, other, notice));
    } else {
      TMailStore::TSendFailure later;
      later.SendTime = Now() + 1;
      later.Notice = notice;
      ASSERT_EQ(store.Requeue(batch, other, later), 1);
    }
    ASSERT_EQ(batch.Commit(), "");
  }
  ASSERT_EQ(Notices().size(), 2u);
  const TEmailMsgRef msg = QueueMessage(
      kRecordedMessage, {{"RcptTo", "alice@example.com,\"<carol@example.com> NOTIFY=NEVER\""}});
  auto about = [&] {
    std::vector<TEmailMsgRef> found;
    for (const TEmailMsgRef& notice : Notices())
      if (notice->GetProperty(kPropFailedUidl) == msg->GetUidl()) found.push_back(notice);
    return found;
  };
  // SMTPFailureWarningCount 2: the first failure is only logged, the second
  // brings the notice, the third none while it is unread.
  std::vector<std::size_t> counts;
  for (int turn = 0; turn < 3; ++turn) {
    if (turn > 0) MakeDue();
    ASSERT_TRUE(RunSend());
    counts.push_back(about().size());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{0, 1, 1}));
  const std::string text = TextOf(about().front());
  EXPECT_NE(text.find("Subject: Halvorn temporarily failed to send message."), std::string::npos);
  EXPECT_NE(text.find("The message:<br> Sent Mon, 14 Dec 2026 10:00:00 +0000 with subject "
                      "\"hello &lt;b&gt;there&lt;/b&gt;\"<br>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Not yet delivered to: alice@example.com, carol@example.com<br>"),
            std::string::npos)
      << text;
  // The reader deleted it: the next failure brings a new one.
  {
    TMailStore::TBatch batch(store);
    ASSERT_TRUE(store.Remove(batch, about().front(), "read"));
    ASSERT_EQ(batch.Commit(), "");
  }
  MakeDue();
  ASSERT_TRUE(RunSend());
  EXPECT_EQ(about().size(), 1u);
  EXPECT_EQ(Notices().size(), 3u);
}

// A message delivered after a temporary notice removes that notice.
TEST_F(SendThread, ALaterSuccessRemovesTheTemporaryNotice) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  SmtpPeer refusing(R"({"BANNER": "421 busy"})");
  SmtpPeer accepting("{}");
  ASSERT_TRUE(refusing.Ok() && accepting.Ok());
  const TLocalAccountRef local = MakeSender(refusing.Port());
  QueueMessage();
  ASSERT_TRUE(RunSend());
  MakeDue();
  ASSERT_TRUE(RunSend());
  ASSERT_EQ(Notices().size(), 1u);
  local->SMTPPort = accepting.Port();
  MakeDue();
  ASSERT_TRUE(RunSend());
  EXPECT_EQ(accepting.Log().Bodies.size(), 1u);
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_TRUE(Notices().empty());
}

// "DirectToMX" = "1" goes to the direct delivery: the recipients it
// reports reached leave "RcptTo" durably before it goes on; its failure is
// counted and rescheduled like any other; its success removes the message.
TEST_F(SendThread, DirectDeliveryThroughItsSeam) {
  MakeSender(25);
  using TRecord = std::function<bool(const std::string&)>;
  std::vector<std::string> fileAtRecord;
  SetDirectDelivery([&](TEmailMsg& msg, bool, std::string& error, const std::atomic<bool>&,
                        bool& permanent, const TRecord& record) {
    msg.SetProperty("RcptTo", "b@two.example");
    if (!record("b@two.example")) return false;
    fileAtRecord.push_back(test::ReadFileBytes(msg.GetFileName()));
    error = "MX Lookup on two.example failed <b>";
    permanent = false;
    return false;
  });
  const TDateTime before = Now();
  const TEmailMsgRef msg = QueueMessage(
      kRecordedMessage, {{"RcptTo", "a@one.example,b@two.example"}, {"DirectToMX", "1"}});
  ASSERT_TRUE(RunSend());
  ASSERT_EQ(fileAtRecord.size(), 1u);
  EXPECT_EQ(fileAtRecord[0].find("a@one.example"), std::string::npos);
  EXPECT_NE(fileAtRecord[0].find("b@two.example"), std::string::npos);
  ASSERT_EQ(Outgoing().Count(), 1);
  EXPECT_EQ(msg->GetProperty("RcptTo"), "b@two.example");
  EXPECT_EQ(GetMailStore().SendFailures(*msg), 1);
  EXPECT_GT(msg->GetSendTime(), before + 0.5 / 24);

  SetDirectDelivery([](TEmailMsg&, bool, std::string&, const std::atomic<bool>&, bool&,
                       const TRecord&) { return true; });
  MakeDue();
  ASSERT_TRUE(RunSend());
  EXPECT_EQ(Outgoing().Count(), 0);
  SetDirectDelivery({});
}

TEST_F(SendThread, TheTestMessageIsConfirmedAndNeverSent) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  SmtpPeer peer("{}");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  QueueMessage(kRecordedMessage, {{"RcptTo", "<CONFIRM@halvorn.invalid>"}});
  ASSERT_TRUE(RunSend());
  DeliverPosts();
  EXPECT_EQ(peer.Log().Connects, 0);
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_EQ(FRecorder->Count(WM_INTERCEPT_CONFIRMED), 1);
}

// Beside real recipients the confirmation address is only left out: the
// message goes to the others, the address is never offered to a server.
TEST_F(SendThread, TheConfirmationAddressBesideOthersIsLeftOut) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  SmtpPeer peer("{}");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  QueueMessage(kRecordedMessage,
               {{"RcptTo", "alice@example.com,<CONFIRM@halvorn.invalid>,<confirm@halvorn.invalid.example>"}});
  ASSERT_TRUE(RunSend());
  EXPECT_EQ(Outgoing().Count(), 0);
  const test::PeerLog log = peer.Log();
  EXPECT_EQ(log.Bodies.size(), 1u);
  EXPECT_TRUE(log.Got("RCPT TO:<alice@example.com>"));
  EXPECT_TRUE(log.Got("RCPT TO:<confirm@halvorn.invalid.example>"));
  for (const std::string& line : log.Lines)
    EXPECT_EQ(line.find("CONFIRM@"), std::string::npos) << line;
}

// aiosmtpd with AUTH LOGIN in clear (auth_require_tls off) and without a
// login: the envelope and the bytes it received.
TEST_F(SendThread, AiosmtpdWithAndWithoutLogin) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const std::string script = R"PY(
import sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
log = open(sys.argv[2], 'a')
class Handler:
    async def handle_DATA(self, server, session, envelope):
        log.write('MAIL %s\n' % envelope.mail_from)
        for r in envelope.rcpt_tos:
            log.write('RCPT %s\n' % r)
        log.write('AUTH %s\n' % (session.auth_data.login.decode() if session.authenticated else '-'))
        log.write('BODY %s\n' % envelope.original_content.hex())
        log.flush()
        return '250 OK'
def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b'bob' and auth_data.password == b's3cret-pw'
    return AuthResult(success=ok, auth_data=auth_data)
c = Controller(Handler(), hostname='127.0.0.1', port=int(sys.argv[1]), authenticator=authenticator,
               auth_require_tls=False, auth_required=sys.argv[3] == '1')
c.start()
print('READY', flush=True)
while True:
    time.sleep(60)
)PY";
  for (const bool login : {true, false}) {
    SCOPED_TRACE(login ? "login" : "no login");
    ClearQueues();
    GlobalLocalAccounts().Clear();
    test::TempFolder folder;
    const std::string logPath = folder.Sub("aiosmtpd.log");
    test::ChildProcess server;
    const std::uint16_t port = StartSink(server, script, {logPath, login ? "1" : "0"});
    ASSERT_NE(port, 0);
    MakeSender(port, login ? "bob" : "");
    QueueMessage(kRecordedMessage, {{"RcptTo", "alice@example.com,<carol@example.com>"},
                                    {"MailFrom", "bob@example.com"}});
    ASSERT_TRUE(RunSend());
    ASSERT_TRUE(test::Eventually(
        [&] { return test::ReadFileBytes(logPath).find("BODY") != std::string::npos; }, 10000))
        << (Notices().empty() ? std::string("no notice") : TextOf(Notices().front()))
        << " queued " << Outgoing().Count();
    const std::string got = test::ReadFileBytes(logPath);
    EXPECT_NE(got.find("MAIL bob@example.com\n"), std::string::npos) << got;
    EXPECT_NE(got.find("RCPT alice@example.com\nRCPT carol@example.com\n"), std::string::npos)
        << got;
    EXPECT_NE(got.find(login ? "AUTH bob\n" : "AUTH -\n"), std::string::npos) << got;
    EXPECT_NE(got.find("BODY " + test::HexOf(kRecordedMessage)), std::string::npos) << got;
    EXPECT_EQ(Outgoing().Count(), 0);
  }
}

// aiosmtpd offering the login mechanisms its third argument lists (NONE: no
// AUTH line at all), wanting a login when its fourth is 1, and taking the
// login bob / s3cret-pw alone. It logs every login it was given and every
// message it took, with whose login, to the file its second argument names.
const char* const kLoginSink = R"PY(
import sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
offered = sys.argv[3].split(',')
log = open(sys.argv[2], 'a', buffering=1)
class Handler:
    async def handle_DATA(self, server, session, envelope):
        log.write('DELIVERED %s\n' % (session.auth_data.login.decode() if session.authenticated else '-'))
        return '250 OK'
    # Offered where asked for, never given by Halvorn.
    async def auth_CRAM__MD5(self, server, args):
        return None
def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b'bob' and auth_data.password == b's3cret-pw'
    log.write('AUTH %s %s %s\n' % (mechanism, auth_data.login.decode(), 'ok' if ok else 'refused'))
    # Not handled: aiosmtpd answers a refusal with its 535.
    return AuthResult(success=ok, handled=False, auth_data=auth_data)
c = Controller(Handler(), hostname='127.0.0.1', port=int(sys.argv[1]), authenticator=authenticator,
               auth_require_tls=offered == ['NONE'], auth_required=sys.argv[4] == '1',
               auth_exclude_mechanism=[m for m in ('LOGIN', 'PLAIN', 'CRAM-MD5') if m not in offered])
c.start()
print('READY', flush=True)
while True:
    time.sleep(60)
)PY";

// The provider's login goes by what its EHLO reply offers: PLAIN, else
// LOGIN; neither: the message goes without one, and the server's answer
// decides. A refused login is given once, never again nor followed by the
// mail without it: the message comes back at once with a notice that says
// whose login was refused and where it is set. aiosmtpd logs every login it
// was given.
TEST_F(SendThread, ProviderLoginByTheOfferedMechanism) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* What;
    const char* Offered;  // the mechanisms, or NONE: no AUTH line at all
    bool Required;
    bool RightPassword;
    const char* Log;      // what the sink logged
    const char* Notice;   // a text of the permanent notice; empty: none
  };
  const Row rows[] = {
      {"PLAIN only", "PLAIN", true, true, "AUTH PLAIN bob ok\nDELIVERED bob\n", ""},
      {"LOGIN only", "LOGIN", true, true, "AUTH LOGIN bob ok\nDELIVERED bob\n", ""},
      {"both: PLAIN", "LOGIN,PLAIN", true, true, "AUTH PLAIN bob ok\nDELIVERED bob\n", ""},
      {"none, and none wanted", "NONE", false, true, "DELIVERED -\n", ""},
      {"none Halvorn uses, and a login wanted", "CRAM-MD5", true, true, "",
       "offered no way of logging in that Halvorn uses (AUTH PLAIN or AUTH LOGIN; it offered "
       "CRAM-MD5)"},
      {"a wrong password by PLAIN", "LOGIN,PLAIN", true, false, "AUTH PLAIN bob refused\n",
       "refused the login given for account \"bob\" (SMTP user id \"bob\")"},
      {"a wrong password by LOGIN", "LOGIN", true, false, "AUTH LOGIN bob refused\n",
       "refused the login given for account \"bob\" (SMTP user id \"bob\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    test::TempFolder folder;
    const std::string logPath = folder.Sub("aiosmtpd.log");
    test::ChildProcess server;
    const std::uint16_t port =
        StartSink(server, kLoginSink, {logPath, row.Offered, row.Required ? "1" : "0"});
    ASSERT_NE(port, 0);
    const TLocalAccountRef local = MakeSender(port);
    if (!row.RightPassword) local->SetSMTPPassword("wrong-pw");
    QueueMessage();
    ASSERT_TRUE(RunSend());
    EXPECT_EQ(test::ReadFileBytes(logPath), row.Log);
    EXPECT_EQ(Outgoing().Count(), 0);
    ASSERT_EQ(Notices().size(), *row.Notice ? 1u : 0u);
    if (!*row.Notice) continue;
    const std::string text = TextOf(Notices().front());
    EXPECT_NE(text.find("Subject: Message Failure Notice."), std::string::npos);
    EXPECT_NE(text.find(row.Notice), std::string::npos) << text;
    if (!row.RightPassword) {
      // Where to mend it; never "set them" as if none were given.
      EXPECT_NE(text.find("<i>SMTP Account</i> page of the <i>Accounts</i> tab"),
                std::string::npos);
      EXPECT_EQ(text.find("wants a login"), std::string::npos);
    }
    const std::string plain = std::string(1, '\0') + "bob" + '\0' + "wrong-pw";
    for (const std::string& secret : {std::string("wrong-pw"), std::string(kSmtpPassword),
                                      Base64Encode("wrong-pw"), Base64Encode(plain)})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// A refused login is given once for all the mail that would go with it: the
// account's next messages fail at once, each with its notice, and the
// provider counts no second refusal. The corrected login goes at once, on
// the thread that remembers the refusal.
TEST_F(SendThread, ARefusedLoginIsNotGivenAgainForTheNextMessages) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  test::TempFolder folder;
  const std::string logPath = folder.Sub("aiosmtpd.log");
  test::ChildProcess server;
  const std::uint16_t port = StartSink(server, kLoginSink, {logPath, "LOGIN,PLAIN", "1"});
  ASSERT_NE(port, 0);
  const TLocalAccountRef local = MakeSender(port);
  local->SetSMTPPassword("wrong-pw");
  for (const char* to : {"one@example.com", "two@example.com", "three@example.com"})
    QueueMessage(kRecordedMessage, {{"RcptTo", to}});
  auto* thread = CreateQuorThread<TSendMailThread>(true);
  thread->SetTimeOut(2000);
  const TThreadHandle handle = thread->Handle();
  const auto idle = [&] { return thread->Suspended() && !thread->Finished(); };
  thread->Resume();
  ASSERT_TRUE(test::Eventually(idle, 60000));
  EXPECT_EQ(test::ReadFileBytes(logPath), "AUTH PLAIN bob refused\n");
  EXPECT_EQ(Outgoing().Count(), 0);
  const std::vector<TEmailMsgRef> notices = Notices();
  EXPECT_EQ(notices.size(), 3u);
  for (const TEmailMsgRef& notice : notices) {
    const std::string text = TextOf(notice);
    EXPECT_NE(text.find("refused the login given for account \"bob\" (SMTP user id \"bob\")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("535 5.7.8 Authentication credentials invalid"), std::string::npos);
  }

  local->SetSMTPPassword(test::kSmtpPassword);
  QueueMessage(kRecordedMessage, {{"RcptTo", "four@example.com"}});
  GetMailStore().Wake(TMailStore::TWaker::Sending);
  EXPECT_TRUE(test::Eventually(
      [&] { return test::ReadFileBytes(logPath).find("DELIVERED") != std::string::npos; }, 60000));
  EXPECT_EQ(test::ReadFileBytes(logPath),
            "AUTH PLAIN bob refused\nAUTH PLAIN bob ok\nDELIVERED bob\n");
  thread->SetStopRequested(true);
  thread->Resume();
  EXPECT_TRUE(test::Eventually([&] { return !ThreadHandleAlive(handle); }, 30000));
}

// What the provider is told: the greeting names this machine as a server
// outside can read it (the reader's name when it is a full domain name, else
// this machine's full name, else this end of the connection as an address
// literal, never the reader's literal nor a bare host name), and the
// envelope holds the addresses alone, without the parameters a reader gave
// and the message still carries from before they were refused. The host
// name is the test's own (a UTS namespace of its own) and the hosts file
// gives it a full name or none.
TEST_F(SendThread, GreetingAndEnvelopeAsAServerOutsideReadsThem) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  if (!test::DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  ASSERT_EQ(::unshare(CLONE_NEWUTS), 0);
  const std::string host = "halvorn-box";
  ASSERT_EQ(::sethostname(host.c_str(), host.size()), 0);
  TStringList recipients;
  recipients.Add("<alice@example.com> NOTIFY=NEVER ORCPT=rfc822;alice@example.com");
  recipients.Add("carol@example.com");
  struct Row {
    const char* Reader;     // the reader's HELO name
    const char* HostsLine;  // what the hosts file says of this machine
    const char* Greeting;
  };
  const Row rows[] = {
      {"reader.example.org", "127.0.0.1 halvorn-box", "Ehlo reader.example.org"},
      {"[127.0.0.1]", "127.0.0.1 halvorn-box.example.test halvorn-box",
       "Ehlo halvorn-box.example.test"},
      {"[10.9.8.7]", "127.0.0.1 halvorn-box", "Ehlo [127.0.0.1]"},
      {"laptop", "127.0.0.1 halvorn-box", "Ehlo [127.0.0.1]"},
      {"", "127.0.0.1 halvorn-box", "Ehlo [127.0.0.1]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Reader) + " / " + row.HostsLine);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    test::PrivateNetworkDns dns({}, {row.HostsLine});
    ASSERT_TRUE(dns.Ok()) << dns.Error();
    FinalizeHostNames();
    SmtpPeer peer("{}");
    ASSERT_TRUE(peer.Ok());
    MakeSender(peer.Port());
    QueueMessage(kRecordedMessage,
                 {{"RcptTo", recipients.CommaText()},
                  {"MailFrom", "<bob@example.com> SIZE=123 BODY=8BITMIME AUTH=<>"},
                  {"HeloName", row.Reader}});
    ASSERT_TRUE(RunSend());
    const PeerLog got = peer.Log();
    ASSERT_FALSE(got.Lines.empty());
    EXPECT_EQ(got.Lines.front(), row.Greeting);
    std::vector<std::string> envelope;
    for (const std::string& line : got.Lines)
      if (line.rfind("Mail From:", 0) == 0 || line.rfind("RCPT TO:", 0) == 0)
        envelope.push_back(line);
    EXPECT_EQ(envelope, (std::vector<std::string>{"Mail From:<bob@example.com>",
                                                  "RCPT TO:<alice@example.com>",
                                                  "RCPT TO:<carol@example.com>"}));
    EXPECT_EQ(got.Bodies.size(), 1u);
  }
  FinalizeHostNames();
}

}  // namespace
}  // namespace halvorn
