// Which account a message handed to the local ESMTP server goes out
// through: without a login, the account whose e-mail address is the whole
// sender address (with one account, that one; otherwise a refusal that says
// to log in); after a login that names no account (the user's own program,
// several accounts), none. Each account has a scripted server of its own,
// so the provider login each one sees shows where the mail went.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/text_compression.h"
#include "message/accounts.h"
#include "message/email_msg.h"
#include "message/store/mail_store.h"
#include "transport/esmtp_server.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

using test::Pop3Step;

class SenderAccounts : public test::SendThreadFixture {
 protected:
  void TearDown() override {
    FSmtp.reset();
    FSinks.clear();
    SendThreadFixture::TearDown();
  }

  void StartSmtp() {
    FSmtp = std::make_unique<TESMTPServer>();
    FSmtp->SetPort(0);
    FSmtp->SetTickInterval(20);
    FSmtp->SetLocalDomains({"local.test"});
    FSmtp->SetAnyLocalHost(true);
    ASSERT_EQ(FSmtp->SetActive(true), "");
  }

  // A local account with a server of its own, whose provider login is
  // "prov-" + the user id; its one remote account has `remoteUser` as its
  // login and `address` as its e-mail address (none when empty).
  TLocalAccountRef AddAccount(const std::string& user, const std::string& remoteUser,
                              const std::string& address) {
    auto sink = std::make_unique<test::SmtpPeer>("{}");
    EXPECT_TRUE(sink->Ok());
    TLocalAccountRef local = MakeLocalAccount(user, "pw-" + user);
    local->SetSMTPServer("127.0.0.1");
    local->SMTPPort = sink->Port();
    local->SetSMTPUserId("prov-" + user);
    local->SetSMTPPassword(test::kSmtpPassword);
    TRemoteAccountRef remote = local->RemoteAccounts->Add();
    remote->SetUserId(remoteUser);
    remote->SetHost("pop.mail.example", false);
    if (!address.empty()) remote->SetEmailAddress(address);
    FSinks[user] = std::move(sink);
    return local;
  }

  std::vector<std::string> Dialogue(const std::vector<Pop3Step>& steps) {
    std::vector<std::string> lines =
        test::RunDialogue(FSmtp->BoundPort(), steps, {}, "127.0.0.1", "", FDialogueScript, 120000);
    test::RunEventsUntil(
        [&] { return FSmtp->ActiveConnections() == 0 && !FSmtp->CommitPending(); }, 5000);
    return lines;
  }

  // Passes every message of unprocessed-outgoing on for sending, as the
  // outgoing processing does.
  static void PassOnOutgoing() {
    for (;;) {
      const TScopedClaimOwner owner;
      TMailStore::TBatch batch(GetMailStore());
      const TEmailMsgRef msg =
          GetMailStore().Begin(batch, TMailStore::kOutgoingRoad, owner.Token(), "outgoing");
      if (!msg) return;
      ASSERT_TRUE(GetMailStore().CommitProcessed(batch, TMailStore::kOutgoingRoad, msg,
                                                 owner.Token(), "outgoing"));
      ASSERT_EQ(batch.Commit(), "");
    }
  }

  static TEmailMsgList& Unsent() { return *Repository().UnprocessedOutGoing(); }

  std::unique_ptr<TESMTPServer> FSmtp;
  std::map<std::string, std::unique_ptr<test::SmtpPeer>> FSinks;
};

// The steps of one message from `sender`, its subject naming the row.
std::vector<Pop3Step> MessageSteps(const std::string& sender, const std::string& subject) {
  return {{"MAIL FROM:<" + sender + ">", "1"},
          {"RCPT TO:<carol@far.example>", "1"},
          {"DATA", "1"},
          {"Subject: " + subject, "0"},
          {"", "0"},
          {"text", "0"},
          {".", "1"}};
}

std::string Refusal(const std::string& sender) {
  return "530 5.7.0 Sorry, I cannot match an account to \"mail from\" address \"<" + sender +
         ">\" please use authenticated logon.";
}

// Several accounts: the whole address names the account; its local part
// never does (the local-part match took another account's server and
// login), nor does an address no account has (the first account's).
TEST_F(SenderAccounts, WithoutALoginTheWholeSenderAddressNamesTheAccount) {
  AddAccount("alice", "r1", "alice@mail.example");
  AddAccount("bert", "r3", "r3@mail.example");
  AddAccount("u12", "carl@isp.example", "");  // a login that is an address
  // An account whose own names hold the web-mail markers inside a word.
  AddAccount("peter_msnyder", "pete_hotmailer", "peter_msnyder@mail.example");
  StartSmtp();
  struct Row {
    const char* Sender;
    const char* Account;  // empty: refused
  } rows[] = {
      {"alice@mail.example", "alice"},
      {"ALICE@Mail.Example", "alice"},
      {"r3@mail.example", "bert"},
      {"carl@isp.example", "u12"},
      {"peter_msnyder@mail.example", "peter_msnyder"},
      {"Peter_MSNyder@Mail.Example", "peter_msnyder"},
      // An account's login as the local part is no marker, nor its account.
      {"pete_hotmailer@mail.example", ""},
      {"peter_msnyder@other-provider.example", ""},
      {"r3@other-provider.example", ""},   // bert's remote login as a local part
      {"u12@somewhere-else.example", ""},  // a local account's user id as a local part
      {"alice@other.example", ""},
      {"nobody@x.example", ""},
      {"alice", ""},
      {"", ""},
  };
  // The accepted ones share one session: each message names its own.
  std::vector<Pop3Step> session = {{std::nullopt, "1"}, {"HELO me", "1"}};
  std::map<std::string, std::vector<std::string>> expected;
  int accepted = 0;
  for (const Row& row : rows) {
    if (*row.Account == 0) continue;
    ++accepted;
    for (const Pop3Step& step : MessageSteps(row.Sender, row.Sender)) session.push_back(step);
    expected[row.Account].push_back(row.Sender);
  }
  session.push_back({"QUIT", "E"});
  const std::vector<std::string> lines = Dialogue(session);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines)
    EXPECT_TRUE(line.rfind("2", 0) == 0 || line.rfind("3", 0) == 0 || line == "<EOF>") << line;
  for (const Row& row : rows) {
    if (*row.Account != 0) continue;
    SCOPED_TRACE(row.Sender);
    // A refusal of the sender, which no retry mends, and the session stays
    // open for a login, after which a message is taken.
    const std::vector<std::string> refused =
        Dialogue({{std::nullopt, "1"},
                  {"HELO me", "1"},
                  {"MAIL FROM:<" + std::string(row.Sender) + ">", "1"},
                  {"RCPT TO:<carol@far.example>", "1"},
                  {"AUTH LOGIN", "1"},
                  {Base64Encode("alice"), "1"},
                  {Base64Encode("pw-alice"), "1"},
                  {"MAIL FROM:<alice@mail.example>", "1"},
                  {"QUIT", "E"}});
    ASSERT_GE(refused.size(), 8u);
    // An empty sender is no one's: from this machine it is a delivery
    // report, which is never sent for a local program.
    EXPECT_EQ(refused[2], *row.Sender != 0
                              ? Refusal(row.Sender)
                              : std::string("550 5.7.1 Halvorn sends no delivery reports for "
                                            "local programs: a message with an empty sender "
                                            "(MAIL FROM:<>) is not taken from this machine"));
    EXPECT_EQ(refused[3].substr(0, 4), "503 ");
    EXPECT_EQ(refused[6].substr(0, 4), "235 ");
    EXPECT_EQ(refused[7].substr(0, 4), "250 ");
  }
  EXPECT_EQ(Unsent().Count(), accepted);
  PassOnOutgoing();
  ASSERT_TRUE(RunSend());
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_TRUE(Notices().empty());
  for (const auto& [user, sink] : FSinks) {
    SCOPED_TRACE(user);
    const test::PeerLog log = sink->Log();
    std::vector<std::string> subjects;
    for (const std::string& body : log.Bodies) {
      const std::size_t at = body.find("Subject: ");
      subjects.push_back(body.substr(at + 9, body.find("\r\n", at) - at - 9));
    }
    EXPECT_EQ(subjects, expected[user]);
    // Each server sees its own account's provider login and no other.
    std::string seen;
    for (const std::string& line : log.Lines) seen += line + "\n";
    for (const auto& [other, unused] : FSinks)
      EXPECT_EQ(seen.find(Base64Encode("prov-" + other)) != std::string::npos,
                other == user && !expected[user].empty())
          << other << "\n" << seen;
  }
}

// With one account, every sender is that account's.
TEST_F(SenderAccounts, WithOneAccountEverySenderIsItsOwn) {
  AddAccount("alice", "r1", "alice@mail.example");
  StartSmtp();
  std::vector<Pop3Step> session = {{std::nullopt, "1"}, {"HELO me", "1"}};
  for (const Pop3Step& step : MessageSteps("nobody@x.example", "one")) session.push_back(step);
  session.push_back({"QUIT", "E"});
  const std::vector<std::string> lines = Dialogue(session);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "250 OK - mail from \"<nobody@x.example>\"");
  ASSERT_EQ(Unsent().Count(), 1);
  EXPECT_EQ(Unsent().Snapshot().front()->GetProperty(kPropSendingAccount),
            GlobalLocalAccounts().GetFirstAccount()->UniqueId());
}

// The user's own program logs in (its allowance lets any login in): a login
// that is an account's names it, whatever the sender; among several
// accounts one that is no account's names none, and the message carries no
// account (the send thread then lends it no server or login). With a
// single account that one is meant.
TEST_F(SenderAccounts, AnOwnProgramsLoginThatNamesNoAccountNamesNone) {
  struct Row {
    const char* Case;
    int Accounts;
    const char* Login;
    const char* Account;  // the SendingAccount's user id; empty: none
  } rows[] = {
      {"an account's login", 2, "bert", "bert"},
      {"an account's login as an address", 2, "bert@local.test", "bert"},
      {"a remote login of one account", 2, "r3", "bert"},
      {"no account's, several accounts", 2, "stranger", ""},
      {"no account's address, several accounts", 2, "r3@other-provider.example", ""},
      {"no account's, one account", 1, "stranger", "alice"},
      // Names of an account that hold a web-mail marker inside a word are
      // the account's: its user id, its address, its remote login.
      {"a user id holding _msn", 3, "peter_msnyder", "peter_msnyder"},
      {"an address holding _msn", 3, "peter_msnyder@mail.example", "peter_msnyder"},
      {"a remote login holding _hotmail", 3, "pete_hotmailer", "peter_msnyder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    FSinks.clear();
    AddAccount("alice", "r1", "alice@mail.example");
    if (row.Accounts > 1) AddAccount("bert", "r3", "r3@mail.example");
    if (row.Accounts > 2) AddAccount("peter_msnyder", "pete_hotmailer", "peter_msnyder@mail.example");
    StartSmtp();
    std::vector<Pop3Step> session = {{std::nullopt, "1"},
                                     {"HELO me", "1"},
                                     {"AUTH LOGIN " + Base64Encode(row.Login), "1"},
                                     {Base64Encode("any password"), "1"}};
    // The sender is alice's: the login decides.
    for (const Pop3Step& step : MessageSteps("alice@mail.example", "login")) session.push_back(step);
    session.push_back({"QUIT", "E"});
    const std::vector<std::string> lines = Dialogue(session);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], "235 LOGIN authentication successful");
    ASSERT_EQ(Unsent().Count(), 1);
    const TEmailMsgRef stored = Unsent().Snapshot().front();
    std::string named;
    for (const TLocalAccountRef& local : GlobalLocalAccounts().Snapshot())
      if (local->UniqueId() == stored->GetProperty(kPropSendingAccount)) named = local->UserId();
    EXPECT_EQ(named, row.Account);
    EXPECT_EQ(stored->GetProperty("UserAuthenticated"), "1");
    if (*row.Account != 0) continue;
    // Sent: no account's server hears of it, and the user learns why.
    PassOnOutgoing();
    ASSERT_TRUE(RunSend());
    for (const auto& [user, sink] : FSinks) EXPECT_EQ(sink->Log().Connects, 0) << user;
    EXPECT_EQ(Outgoing().Count(), 0);
    ASSERT_EQ(Notices().size(), 1u);
    const std::string text = TextOf(Notices().front());
    EXPECT_NE(text.find("names none of your accounts"), std::string::npos) << text;
  }
}

// A message queued for an account that is gone since goes through no other
// account's server, even when only one account is left.
TEST_F(SenderAccounts, AMessageWhoseAccountIsGoneBorrowsNoOther) {
  for (const int accounts : {1, 2}) {
    SCOPED_TRACE(accounts);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    FSinks.clear();
    AddAccount("alice", "r1", "alice@mail.example");
    if (accounts > 1) AddAccount("bert", "r3", "r3@mail.example");
    QueueMessage(test::kRecordedMessage,
                 {{"RcptTo", "carol@far.example"}, {kPropSendingAccount, "GoneSince"}});
    ASSERT_TRUE(RunSend());
    for (const auto& [user, sink] : FSinks) EXPECT_EQ(sink->Log().Connects, 0) << user;
    EXPECT_EQ(Outgoing().Count(), 0);
    ASSERT_EQ(Notices().size(), 1u);
    const std::string text = TextOf(Notices().front());
    EXPECT_NE(text.find("has been removed from Halvorn"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace halvorn
