// The send thread against a scripted SMTP server that answers each step of
// the dialogue as real servers do (2xx, 4xx, 5xx, a line cut before or after
// the reply, a stall past the time-out, a malformed or multi-line reply).
// Every row of one table checks the same promise: each recipient the server
// takes gets the message once (however often and in whatever case the
// message names it, however the server splits the list); each other
// recipient is retried (4xx) or given up (5xx) and named in one notice with
// the server's words and the right advice; nothing is retried for ever; the
// mail goes only through its own account's server and login.
#include "transport/send_mail_thread.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/text_compression.h"
#include "foundation/threads/quor_thread.h"
#include "foundation/time/clock.h"
#include "lists/learn_from_sent_mail.h"
#include "message/email_msg.h"
#include "message/store/mail_store.h"
#include "support/network_namespace.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

using test::kRecordedMessage;
using test::PeerLog;
using test::SmtpPeer;

constexpr const char* kAlice = "alice@example.com";
constexpr const char* kBert = "bert@example.com";
constexpr const char* kCarol = "carol@example.com";

// The advice a permanent notice gives, by the words that mark it.
enum class RepliesAdvice { None, Settings, Recipients, Size, Message };

const char* AdviceWords(RepliesAdvice advice) {
  switch (advice) {
    case RepliesAdvice::Settings:
      return "recheck your default SMTP server information";
    case RepliesAdvice::Recipients:
      return "The server refused the recipients named above";
    case RepliesAdvice::Size:
      return "The message is too large for the server";
    case RepliesAdvice::Message:
      return "refused the message itself";
    case RepliesAdvice::None:
      break;
  }
  return "";
}

// The recipients a permanent notice says the message did not reach.
std::vector<std::string> NotReached(const std::string& notice) {
  std::vector<std::string> named;
  const std::string heading = "Did not reach the following recipients:\r\n";
  std::size_t at = notice.find(heading);
  if (at == std::string::npos) return named;
  at += heading.size();
  while (at < notice.size() && notice[at] == ' ') {
    const std::size_t end = notice.find("\r\n", at);
    named.push_back(notice.substr(at + 1, end - at - 1));
    at = end + 2;
  }
  return named;
}

// A message with 8-bit text (Latin-1 bytes in its body).
constexpr const char* kEightBitMessage =
    "From: bob@example.com\r\n"
    "To: alice@example.com\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "Subject: caf\xe9\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "Un caf\xe9 cr\xe8me.\r\n";

// The distinct recipients of a "RcptTo" text, each as first spelled (a
// repeat in another case is the same recipient).
std::vector<std::string> DistinctRecipients(const std::string& rcptTo) {
  std::vector<std::string> distinct;
  std::vector<std::string> keys;
  for (const std::string& recipient : SplitRecipients(rcptTo)) {
    const std::string key = RecipientKey(recipient);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    distinct.push_back(RecipientAddress(recipient));
  }
  return distinct;
}

// One row: the server's plan for the message (to alice, bert and carol
// unless it names others, repeats among them), and what each distinct
// recipient must end with: 'T' taken once, 'G' given up after one offer
// (refused for good), 'R' given up after retries, 'N' named in the notice
// and never offered; the words of the server that the notice naming them
// carries, the advice it gives, and a line the server must have got.
struct RepliesRow {
  const char* Name;
  const char* Plan;
  const char* Outcome;  // alice, bert, carol
  const char* Words;
  RepliesAdvice Advice;
  const char* MustGet;
  // The account the message names: "bob"; "gone", one removed since; "none"
  // (a login that named no account, with bob and dave both there). Only
  // bob's server may get it, and only when it is bob's.
  const char* Account = "bob";
  // A temporary failure notice came before the outcome (it must be gone
  // once the message is sent or given up).
  bool WarnedBefore = false;
  // The message's "RcptTo", when not alice, bert and carol.
  const char* RcptTo = nullptr;
  // The message, when not kRecordedMessage.
  const char* Text = nullptr;
  // A line (its beginning) the server must never get.
  const char* MustNotGet = "";
  // Words the notice must not carry.
  const char* NotWords = "";
  // Connections opened at once beyond one a turn of the thread.
  int ExtraConnects = 0;
};

using SendReplies = test::SendThreadFixture;

TEST_F(SendReplies, EveryRecipientTakenOnceOrNamedInOneNotice) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  // 500 recipients, 20 of them named again in capitals, for a server that
  // takes 100 a transaction.
  std::string many;
  for (int i = 1; i <= 500; ++i) many += (i > 1 ? ",r" : "r") + std::to_string(i) + "@remote.test";
  for (int i = 1; i <= 500; i += 25) many += ",R" + std::to_string(i) + "@Remote.TEST";
  const std::string manyTaken(500, 'T');
  const RepliesRow rows[] = {
      {"all taken", "{}", "TTT", "", RepliesAdvice::None, "AUTH LOGIN"},
      {"550 to the first", R"({"RCPT alice@example.com": "550 5.1.1 <alice@example.com>: User unknown"})",
       "GTT", "User unknown", RepliesAdvice::Recipients, ""},
      {"550 to the middle one", R"({"RCPT bert@example.com": "550 5.1.1 User unknown"})", "TGT",
       "550 5.1.1 User unknown", RepliesAdvice::Recipients, ""},
      {"550 to the last", R"({"RCPT carol@example.com": "550 5.1.1 User unknown"})", "TTG",
       "User unknown", RepliesAdvice::Recipients, ""},
      {"550 to all", R"({"RCPT": "550 5.1.1 User unknown"})", "GGG", "User unknown",
       RepliesAdvice::Recipients, ""},
      {"550 and 450 mixed",
       R"({"RCPT bert@example.com": "550 5.1.1 No such user", "RCPT carol@example.com": "450 4.2.1 Mailbox busy"})",
       "TGR", "No such user", RepliesAdvice::Recipients, ""},
      {"550 and 450, none taken",
       R"({"RCPT alice@example.com": "550 5.1.1 No such user", "RCPT bert@example.com": "450 4.2.1 Mailbox busy", "RCPT carol@example.com": "450 4.2.1 Mailbox busy"})",
       "GRR", "No such user", RepliesAdvice::Recipients, ""},
      {"552 to RCPT: too many recipients for now",
       R"({"RCPT carol@example.com": ["552 4.5.3 Too many recipients", "250 ok"]})", "TTT", "",
       RepliesAdvice::None, ""},
      {"greylisted, then taken", R"({"RCPT bert@example.com": ["450 4.7.1 Greylisted", "250 ok"]})",
       "TTT", "", RepliesAdvice::None, ""},
      {"450 for ever", R"({"RCPT bert@example.com": "451 4.3.0 Try later"})", "TRT", "Try later",
       RepliesAdvice::Recipients, "", "bob", true},
      // Carol is taken at once; the 450s to the others are counted until
      // the temporary notice is given; then alice is taken and a 550 gives
      // bert up in the same transaction.
      {"450s, then 250 to one and 550 to another",
       R"({"RCPT alice@example.com": ["450 4.2.1 Mailbox busy", "450 4.2.1 Mailbox busy", "450 4.2.1 Mailbox busy", "250 ok"],
           "RCPT bert@example.com": ["450 4.2.1 Mailbox busy", "450 4.2.1 Mailbox busy", "450 4.2.1 Mailbox busy", "550 5.1.1 User unknown"]})",
       "TRT", "User unknown", RepliesAdvice::Recipients, "", "bob", true},
      {"552 to MAIL: too large", R"({"MAIL": "552 5.3.4 Message size exceeds fixed limit"})", "GGG",
       "Message size exceeds", RepliesAdvice::Size, ""},
      {"552 after the dot", R"({"DOT": "552 5.3.4 Message too big for system"})", "GGG",
       "Message too big", RepliesAdvice::Size, ""},
      {"554 after the dot", R"({"DOT": "554 5.7.1 Spam message rejected"})", "GGG",
       "Spam message rejected", RepliesAdvice::Message, ""},
      {"554 to DATA", R"({"DATA": "554 5.5.1 No valid recipients"})", "GGG", "No valid recipients",
       RepliesAdvice::Message, ""},
      {"535 to the login", R"({"AUTHPASS": "535 5.7.8 Authentication credentials invalid"})", "GGG",
       "credentials invalid", RepliesAdvice::Settings, ""},
      // The server answered on that port: no other port would help.
      {"554 greeting", R"({"BANNER": "554 5.3.2 no service for you"})", "GGG",
       "refused the connection: \"554 5.3.2 no service for you", RepliesAdvice::Settings, "",
       "bob", false, nullptr, nullptr, "", "Port 25 is the usual SMTP port"},
      {"421 to MAIL for ever", R"({"MAIL": "421 4.3.2 Closing"})", "RRR", "Closing",
       RepliesAdvice::Settings, ""},
      {"line cut before a RCPT reply", R"({"RCPT bert@example.com": ["CLOSE", "250 ok"]})", "TTT", "",
       RepliesAdvice::None, ""},
      {"line cut after the reply to the dot", R"({"DOT": "250 queued|CLOSE"})", "TTT", "",
       RepliesAdvice::None, ""},
      // The one window RFC 5321 leaves: the reply to the dot is lost, the
      // server may hold the text, and the message goes again.
      {"line cut before the reply to the dot", R"({"DOT": ["CLOSE", "250 queued"]})", "TTT", "",
       RepliesAdvice::None, ""},
      {"stall at DATA past the time-out", R"({"DATA": ["SILENT", "354 go ahead"]})", "TTT", "",
       RepliesAdvice::None, ""},
      {"malformed RCPT reply", R"({"RCPT carol@example.com": ["25O ok", "250 ok"]})", "TTT", "",
       RepliesAdvice::None, ""},
      {"multi-line reply, two codes, after the dot",
       R"({"DOT": ["251-queued\r\n250 as 1", "250 queued"]})", "TTT", "", RepliesAdvice::None, ""},
      {"multi-line RCPT reply", R"({"RCPT": "250-recipient\r\n250 ok"})", "TTT", "",
       RepliesAdvice::None, ""},
      {"stall at the greeting", R"({"BANNER": ["SILENT", "220 peer ESMTP"]})", "TTT", "",
       RepliesAdvice::None, ""},
      {"greeting without a code", R"({"BANNER": "hello there"})", "RRR", "hello there",
       RepliesAdvice::Settings, ""},
      {"EHLO refused: HELO without a login", R"({"EHLO": "502 5.5.2 Command not recognized"})",
       "TTT", "", RepliesAdvice::None, "Helo "},
      // 421 ends the session (RFC 5321 3.8), even where the server keeps the
      // line open: no HELO after it; the next
      // turn goes through.
      {"421 to EHLO", R"({"EHLO": ["421 4.3.2 Service shutting down", "250-peer\r\n250 AUTH LOGIN"]})",
       "TTT", "", RepliesAdvice::None, "AUTH LOGIN", "bob", false, nullptr, nullptr, "Helo "},
      // RSET is a command every server takes: a refusal is this
      // connection's fault, and a fresh one goes on at once.
      {"5xx to RSET, then taken", R"({"RSET": ["554 5.5.1 Error: command failed", "250 ok"]})",
       "TTT", "", RepliesAdvice::None, "RSET", "bob", false, nullptr, nullptr, "", "", 1},
      {"5xx to RSET on every connection", R"({"RSET": "502 5.5.2 Error: command not recognized"})",
       "RRR", "refused RSET", RepliesAdvice::Settings, "RSET", "bob", true, nullptr, nullptr, "",
       "", 6},
      // Each recipient once: repeats, in any case, are dropped before the
      // server's per-transaction limit splits the list.
      {"452 past 2 a transaction, repeated recipients", R"({"RCPT LIMIT": 2})", "TTTTT", "",
       RepliesAdvice::None, "", "bob", false,
       "alice@example.com,bert@example.com,carol@example.com,dave@example.com,erin@example.com,"
       "Bert@Example.COM,<CAROL@EXAMPLE.COM>"},
      {"452 past 100 a transaction, 500 recipients with repeats", R"({"RCPT LIMIT": 100})",
       manyTaken.c_str(), "", RepliesAdvice::None, "", "bob", false, many.c_str()},
      {"452 past 2 a transaction, a 550 and a repeat of the refused",
       R"({"RCPT LIMIT": 2, "RCPT bert@example.com": "550 5.1.1 User unknown"})", "TGTT",
       "User unknown", RepliesAdvice::Recipients, "", "bob", false,
       "alice@example.com,bert@example.com,carol@example.com,BERT@example.com,dave@example.com"},
      // A server that counts recipients per connection refuses every later
      // transaction: a fresh connection takes the rest, and no retry is
      // spent on it (two retries would not reach all five).
      {"452 past 1 recipient a connection", R"({"RCPT CONNECTION LIMIT": 1})", "TTTTT", "",
       RepliesAdvice::None, "", "bob", false,
       "alice@example.com,bert@example.com,carol@example.com,dave@example.com,erin@example.com",
       nullptr, "", "", 4},
      // One refused for good stays refused when the text then fails for
      // now: the retry does not offer it again, and the notice names it.
      {"4xx to the dot after a 5xx RCPT",
       R"({"RCPT bert@example.com": ["550 5.1.1 User unknown", "250 ok"], "DOT": ["451 4.3.0 Try again later", "250 queued"]})",
       "TGT", "User unknown", RepliesAdvice::Recipients, ""},
      {"8-bit text to a server with 8BITMIME",
       R"({"EHLO": "250-peer\r\n250-8BITMIME\r\n250 AUTH LOGIN"})", "TTT", "", RepliesAdvice::None,
       "Mail From:<bob@example.com> BODY=8BITMIME", "bob", false, nullptr, kEightBitMessage},
      // Without 8BITMIME the text goes as it is; a refusal's notice says so.
      {"8-bit text to a server without 8BITMIME that refuses it",
       R"({"DOT": "554 5.6.1 8-bit text not accepted"})", "GGG", "sent the text as it is",
       RepliesAdvice::Message, "", "bob", false, nullptr, kEightBitMessage,
       "Mail From:<bob@example.com> "},
      {"an address outside ASCII to a server without SMTPUTF8", "{}", "TNT",
       "offers no SMTPUTF8", RepliesAdvice::Recipients, "", "bob", false,
       "alice@example.com,j\xc3\xb6rg@example.com,carol@example.com"},
      {"an address outside ASCII to a server with SMTPUTF8",
       R"({"EHLO": "250-peer\r\n250-SMTPUTF8\r\n250 AUTH LOGIN"})", "TTT", "", RepliesAdvice::None,
       "Mail From:<bob@example.com> SMTPUTF8", "bob", false,
       "alice@example.com,j\xc3\xb6rg@example.com,carol@example.com"},
      {"451 to RSET: the transaction goes on", R"({"RSET": "451 4.3.0 busy"})", "TTT", "",
       RepliesAdvice::None, "RSET"},
      {"stall at a RCPT past the time-out", R"({"RCPT carol@example.com": ["SILENT", "250 ok"]})",
       "TTT", "", RepliesAdvice::None, ""},
      {"multi-line 450 to a RCPT, then taken",
       R"({"RCPT bert@example.com": ["450-4.2.1 Mailbox busy\r\n450 4.2.1 Try later", "250 ok"]})",
       "TTT", "", RepliesAdvice::None, ""},
      {"554 to QUIT", R"({"QUIT": "554 5.0.0 no"})", "TTT", "", RepliesAdvice::None, "QUIT"},
      {"line cut instead of the reply to QUIT", R"({"QUIT": "CLOSE"})", "TTT", "",
       RepliesAdvice::None, "QUIT"},
      {"EHLO keywords separated by a TAB",
       "{\"EHLO\": \"250-peer\\r\\n250-AUTH\\tPLAIN LOGIN\\r\\n250 8BITMIME\"}", "TTT", "",
       RepliesAdvice::None, "AUTH PLAIN"},
      // Mail with no account of its own borrows none: it stops at once with
      // a notice that says why.
      {"its account is gone", "{}", "GGG", "has been removed from Halvorn", RepliesAdvice::None, "",
       "gone"},
      {"its login named no account", "{}", "GGG", "names none of your accounts",
       RepliesAdvice::None, "", "none"},
  };
  for (const RepliesRow& row : rows) {
    SCOPED_TRACE(row.Name);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    SmtpPeer peer(row.Plan);
    // Another account's server, which must never be asked.
    SmtpPeer otherServer("{}");
    ASSERT_TRUE(peer.Ok() && otherServer.Ok());
    const TLocalAccountRef other = MakeLocalAccount("dave", "dave-pw");
    other->SetSMTPServer("127.0.0.1");
    other->SMTPPort = otherServer.Port();
    other->SetSMTPUserId("dave-at-provider");
    other->SetSMTPPassword("dave-provider-pw");
    const TLocalAccountRef bob = MakeSender(peer.Port(), "bob-at-provider");
    const std::string rcptTo =
        row.RcptTo != nullptr ? row.RcptTo : std::string(kAlice) + "," + kBert + "," + kCarol;
    const std::vector<std::string> recipients = DistinctRecipients(rcptTo);
    ASSERT_EQ(recipients.size(), std::string(row.Outcome).size());
    const std::string text = row.Text != nullptr ? row.Text : kRecordedMessage;
    std::map<std::string, std::string> properties = {{"RcptTo", rcptTo}};
    const std::string account = row.Account;
    if (account != "none")
      properties[kPropSendingAccount] = account == "bob" ? bob->UniqueId() : "GoneSince";
    QueueMessage(text, properties);
    // Each round is one turn of the thread and the retry delay's end; two
    // retries are allowed, so the third counted failure gives up.
    int rounds = 0;
    bool warned = false;
    for (; rounds < 6 && Outgoing().Count() > 0; ++rounds) {
      ASSERT_TRUE(RunSend(2));
      MakeDue();
      for (const TEmailMsgRef& notice : Notices())
        warned = warned || notice->GetProperty(kPropFailureKind) == kTemporaryFailureKind;
    }
    if (row.WarnedBefore) {
      EXPECT_TRUE(warned);
    }
    // Nothing is retried for ever.
    EXPECT_EQ(Outgoing().Count(), 0);
    const PeerLog got = peer.Log();
    EXPECT_LE(got.Connects, rounds + row.ExtraConnects);
    EXPECT_EQ(otherServer.Log().Connects, 0);
    if (account != "bob") {
      EXPECT_EQ(got.Connects, 0);
    }
    if (*row.MustGet) {
      EXPECT_TRUE(got.Got(row.MustGet));
    }
    if (*row.MustNotGet) {
      EXPECT_FALSE(got.Got(row.MustNotGet));
    }
    for (const std::string& line : got.Lines) {
      EXPECT_EQ(line.find(Base64Encode("dave-at-provider")), std::string::npos);
    }
    for (const std::string& body : got.Bodies) EXPECT_EQ(body, text);

    std::vector<std::string> permanent;
    for (const TEmailMsgRef& notice : Notices())
      if (notice->GetProperty(kPropFailureKind) == kPermanentFailureKind)
        permanent.push_back(TextOf(notice));
    bool anyGivenUp = false;
    for (std::size_t i = 0; i < recipients.size(); ++i) {
      const std::string& recipient = recipients[i];
      SCOPED_TRACE(recipient);
      const char outcome = row.Outcome[i];
      EXPECT_EQ(got.CopiesTo(RecipientKey(recipient)), outcome == 'T' ? 1 : 0);
      int named = 0;
      for (const std::string& notice : permanent) {
        const std::vector<std::string> list = NotReached(notice);
        // As the notice's HTML shows it: a character past ASCII as its
        // code point's reference.
        std::string shown = recipient;
        for (std::size_t at = shown.find("\xc3\xb6"); at != std::string::npos; at = shown.find("\xc3\xb6"))
          shown.replace(at, 2, "&#246;");
        if (std::find(list.begin(), list.end(), shown) == list.end()) continue;
        ++named;
        EXPECT_NE(notice.find(row.Words), std::string::npos) << notice;
      }
      EXPECT_EQ(named, outcome == 'T' ? 0 : 1);
      const auto offers = std::count_if(got.Lines.begin(), got.Lines.end(), [&](const std::string& line) {
        return line.rfind("RCPT TO:", 0) == 0 && RecipientKey(line.substr(8)) == RecipientKey(recipient);
      });
      if (outcome == 'N') {
        EXPECT_EQ(offers, 0);
      }
      if (outcome == 'G' && row.Advice == RepliesAdvice::Recipients) {
        EXPECT_EQ(offers, 1);
      }
      if (outcome == 'R' && row.Advice == RepliesAdvice::Recipients) {
        EXPECT_GT(offers, 1);
      }
      anyGivenUp = anyGivenUp || outcome != 'T';
    }
    // A message sent or given up leaves no notice of an earlier try.
    EXPECT_EQ(Notices().size(), permanent.size());
    // One notice about the message; its advice follows the failure: only a
    // login, server or connection failure sends the user to the settings.
    EXPECT_EQ(permanent.size(), anyGivenUp ? 1u : 0u);
    for (const std::string& notice : permanent) {
      EXPECT_NE(notice.find(AdviceWords(row.Advice)), std::string::npos) << notice;
      if (*row.NotWords) {
        EXPECT_EQ(notice.find(row.NotWords), std::string::npos) << notice;
      }
      const bool settings = notice.find("SMTP server information") != std::string::npos;
      EXPECT_EQ(settings, row.Advice == RepliesAdvice::Settings) << notice;
      EXPECT_EQ(notice.find(test::kSmtpPassword), std::string::npos);
    }
  }
}

// A server that takes two recipients a connection while the reader sends
// more: a message to four (one named twice) on its way, a second message
// queued once the first text reached the server. The rest of each goes on
// a fresh connection at once; every recipient gets each message once, and
// no failure is counted (with no retries allowed, one would give a message
// up with a notice; a rescheduled one would still wait in the queue).
TEST_F(SendReplies, APerConnectionLimitWhileTheReaderSendsMore) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  SmtpPeer peer(R"({"RCPT CONNECTION LIMIT": 2})");
  ASSERT_TRUE(peer.Ok());
  const TLocalAccountRef bob = MakeSender(peer.Port(), "bob-at-provider");
  QueueMessage(kRecordedMessage,
               {{"RcptTo", "alice@example.com,bert@example.com,Alice@Example.COM,carol@example.com,"
                           "dave@example.com"},
                {kPropSendingAccount, bob->UniqueId()}});
  std::thread reader([&] {
    const bool textCame = test::Eventually([&] { return !peer.Log().Bodies.empty(); }, 60000);
    EXPECT_TRUE(textCame) << "waited for the first text to reach the server";
    QueueMessage(kEightBitMessage, {{"RcptTo", "erin@example.com,carol@example.com,ERIN@example.com"},
                                    {kPropSendingAccount, bob->UniqueId()}});
  });
  // The second message may come after the thread has gone idle: it then
  // goes at the next turn, due at once.
  for (int turn = 0; turn < 3 && (turn == 0 || Outgoing().Count() > 0); ++turn) {
    const bool ran = RunSend(0);
    if (turn == 0) reader.join();
    ASSERT_TRUE(ran);
  }
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_TRUE(Notices().empty());
  const PeerLog got = peer.Log();
  for (const auto& [recipient, copies] : std::map<std::string, int>{
           {"alice@example.com", 1}, {"bert@example.com", 1}, {"carol@example.com", 2},
           {"dave@example.com", 1}, {"erin@example.com", 1}}) {
    SCOPED_TRACE(recipient);
    EXPECT_EQ(got.CopiesTo(recipient), copies);
  }
  int eightBit = 0;
  for (const std::string& body : got.Bodies) {
    EXPECT_TRUE(body == kRecordedMessage || body == kEightBitMessage);
    eightBit += body == kEightBitMessage ? 1 : 0;
  }
  EXPECT_GE(eightBit, 1);
}

// A server that wants TLS before a login: a 538, an enhanced code X.7.11 or
// words asking for (START)TLS, to any step of the login, end the login at
// once (no second form of AUTH), the notice says no login would help, and
// the login is not remembered as refused: the next message gives it again.
// A 535 is a refused login, never given again; a 454 a login that could not
// be checked now.
TEST_F(SendReplies, ALoginAnsweredWithADemandForTls) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const struct {
    const char* Name;
    const char* Plan;
    bool Tls;
    bool Permanent;
    bool GivenAgain;  // the next message gives the login again
  } rows[] = {
      {"535 to the password", R"({"AUTHPASS": "535 5.7.8 Authentication credentials invalid"})",
       false, true, false},
      {"530 STARTTLS to AUTH", R"({"AUTH": "530 5.7.0 Must issue a STARTTLS command first"})", true,
       true, true},
      {"538 to AUTH", R"({"AUTH": "538 5.7.11 Encryption required for requested authentication mechanism"})",
       true, true, true},
      {"5.7.11 to the user name", R"({"AUTHUSER": "535 5.7.11 Encryption required"})", true, true,
       true},
      {"454 to AUTH", R"({"AUTH": "454 4.7.0 Temporary authentication failure"})", false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    SmtpPeer peer(row.Plan);
    ASSERT_TRUE(peer.Ok());
    MakeSender(peer.Port(), "bob-at-provider");
    // One thread for both messages: a refusal is remembered by the thread.
    auto* thread = CreateQuorThread<TSendMailThread>(true);
    thread->SetTimeOut(2000);
    const TThreadHandle handle = thread->Handle();
    QueueMessage();
    thread->Resume();
    ASSERT_TRUE(test::Eventually([&] { return thread->Suspended() || !ThreadHandleAlive(handle); },
                                 60000));
    const PeerLog first = peer.Log();
    const auto auths = std::count_if(first.Lines.begin(), first.Lines.end(), [](const std::string& line) {
      return line.rfind("AUTH ", 0) == 0;
    });
    // The TLS demand ends the login at the first AUTH.
    if (row.Tls) {
      EXPECT_EQ(auths, 1);
    }
    ASSERT_EQ(Notices().size(), row.Permanent ? 1u : 0u);
    if (row.Permanent) {
      const std::string notice = TextOf(Notices().front());
      EXPECT_EQ(notice.find("no login set in Halvorn gets mail through it") != std::string::npos,
                row.Tls)
          << notice;
      EXPECT_EQ(notice.find("Correct the SMTP user id and password") != std::string::npos, !row.Tls)
          << notice;
      // One message: nothing after it asks to recheck the settings or
      // offers the login form it just said would not help.
      if (row.Tls) {
        EXPECT_EQ(notice.find("recheck"), std::string::npos) << notice;
        EXPECT_EQ(notice.find("enter the correct information below"), std::string::npos) << notice;
      }
    }
    EXPECT_EQ(Outgoing().Count(), row.Permanent ? 0 : 1);
    ClearQueues();
    QueueMessage();
    WakeThread(handle);
    thread->Resume();
    ASSERT_TRUE(test::Eventually(
        [&] {
          if (Outgoing().Count() == 0 || !ThreadHandleAlive(handle)) return true;
          return thread->Suspended() && Outgoing().Snapshot().front()->GetSendTime() > Now();
        },
        60000));
    thread->SetStopRequested(true);
    thread->Resume();
    ASSERT_TRUE(test::Eventually([&] { return !ThreadHandleAlive(handle); }, 30000));
    EXPECT_EQ(peer.Log().Connects, row.GivenAgain ? 2 : 1);
  }
}

// A provider that stores the text before it answers the final "." (RFC 5321
// gives it 10 minutes): answered after 70 s and after 300 s, with the
// worker watchdog running as the program runs it, the message goes once and
// no notice comes; the claim on the message never lapses meanwhile. The
// program's clock runs 20 times as fast as the real one here, and so do the
// send thread's waits (its reply time-out of 60 s, its 10 minutes for the
// dot, its stamp every 30 s).
TEST_F(SendReplies, ASlowAcceptanceOfTheTextIsAwaited) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  constexpr double kSpeed = 20;
  const std::int64_t realStart = SteadyMilliseconds();
  const TDateTime programStart = Now();
  SetClockForTests([=] {
    return programStart + (SteadyMilliseconds() - realStart) * kSpeed / 86400000.0;
  });
  SetSendWaitsForTests(static_cast<int>(600000 / kSpeed), static_cast<int>(30000 / kSpeed));
  for (const int seconds : {70, 300}) {
    SCOPED_TRACE(seconds);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    SmtpPeer peer("{\"DELAY DOT\": " + std::to_string(seconds / kSpeed) + "}");
    ASSERT_TRUE(peer.Ok());
    MakeSender(peer.Port());
    const TEmailMsgRef msg = QueueMessage();
    std::atomic<bool> done{false};
    std::atomic<int> hung{0};
    std::atomic<int> lapsed{0};
    // The window's watchdog, every second of the program's time; and
    // another thread's look at the message's claim.
    // The claim is looked at while the server holds back its reply (from
    // half a second after the text came to half a second before the reply).
    const std::int64_t holdMs = static_cast<std::int64_t>(seconds * 1000 / kSpeed);
    std::thread watchdog([&] {
      std::int64_t textCame = -1;
      while (!done.load()) {
        hung += CountHungThreads(120, true);
        const std::int64_t now = SteadyMilliseconds();
        if (textCame < 0 && !peer.Log().Bodies.empty()) textCame = now;
        if (textCame >= 0 && now > textCame + 500 && now < textCame + holdMs - 500 &&
            !msg->IsLockedByOther())
          ++lapsed;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const bool ran = RunSend(15, static_cast<int>(60000 / kSpeed));
    done = true;
    watchdog.join();
    ASSERT_TRUE(ran);
    const PeerLog got = peer.Log();
    EXPECT_EQ(hung.load(), 0);
    EXPECT_EQ(lapsed.load(), 0);
    EXPECT_EQ(got.Bodies.size(), 1u);
    EXPECT_EQ(got.CopiesTo("alice@example.com"), 1);
    EXPECT_EQ(Outgoing().Count(), 0);
    EXPECT_TRUE(Notices().empty());
  }
  SetSendWaitsForTests(0, 0);
  ResetClock();
}

}  // namespace
}  // namespace halvorn
