// Sessions of the local POP3 and ESMTP servers with peers in memory, owned by
// this program's user, by another user of this machine or by nobody known:
// commands sent in one write are answered in their order (behind a password
// that waits its login turn, behind RSET), a login names an account unless
// the peer is the user's own program, the time-out is a reply of each
// protocol, and the POP3 session's summary counts what the reader did.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/net/quor_server.h"
#include "foundation/text/text_compression.h"
#include "foundation/time/clock.h"
#include "message/store/repository_test_support.h"
#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"
#include "transport/esmtp_test_support.h"
#include "transport/login_turns.h"

namespace halvorn {
namespace {

// The peers a session may have.
enum class Peer { OwnUser, OtherUser, Unknown };

std::int64_t PeerUid(Peer peer) {
  const std::int64_t own = platform::CurrentUserId();
  switch (peer) {
    case Peer::OwnUser:
      return own;
    case Peer::OtherUser:
      return own + 1;
    case Peer::Unknown:
      break;
  }
  return -1;
}

const char* PeerName(Peer peer) {
  return peer == Peer::OwnUser ? "own user" : peer == Peer::OtherUser ? "other user" : "unknown";
}

std::vector<std::string> ReplyLines(const std::string& received) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(received.substr(start) + "<no line end>");
      break;
    }
    lines.push_back(received.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

class LocalSessions : public test::EsmtpFixture {
 protected:
  void SetUp() override {
    test::EsmtpFixture::SetUp();
    FBob = MakeLocalAccount("bob", "secret");
    StartServer();
    StartSmtp();
  }
  void TearDown() override {
    TLoginTurns::Instance().Clear();
    test::EsmtpFixture::TearDown();
  }

  // A session of a peer in memory: after the banner, `lines` in one write;
  // every reply line until the server ends the connection (the banner
  // first). A session that does not end within the wait is cut off there.
  std::vector<std::string> Session(TQuorServer& server, Peer peer, const std::string& lines,
                                   int waitMs = 30000) {
    std::shared_ptr<platform::TcpMemoryPeer> client = server.AcceptInMemory(PeerUid(peer));
    EXPECT_TRUE(test::RunEventsUntil(
        [&] { return client->Received().find("\r\n") != std::string::npos || client->Ended(); },
        10000));
    client->Send(lines);
    EXPECT_TRUE(test::RunEventsUntil([&] { return client->Ended(); }, waitMs))
        << client->Received();
    if (!client->Ended()) client->Close();
    test::RunEventsUntil([&] { return server.ActiveConnections() == 0; }, 10000);
    return ReplyLines(client->Received());
  }

  TLocalAccountRef FBob;
};

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Three wrong passwords make the fourth attempt wait its turn; the commands
// sent behind it are answered after it, in order, whether it is right or
// wrong. RSET keeps what was sent behind it.
TEST_F(LocalSessions, PipelinedCommandsAreAnsweredInTheirOrder) {
  auto popTries = [](const std::string& last) {
    std::vector<std::string> lines;
    for (const char* wrong : {"one", "two", "three"}) {
      lines.push_back("USER bob");
      lines.push_back(std::string("PASS ") + wrong);
    }
    lines.push_back("USER bob");
    lines.push_back("PASS " + last);
    return lines;
  };
  auto smtpTries = [](const std::string& last) {
    std::vector<std::string> lines = {"EHLO reader"};
    for (const std::string& password :
         {std::string("one"), std::string("two"), std::string("three"), last}) {
      lines.push_back("AUTH LOGIN " + Base64Encode("bob"));
      lines.push_back(Base64Encode(password));
    }
    return lines;
  };
  const std::vector<std::string> popRefusals = {
      "+OK Always happy to see bob", "-ERR Sorry bob bad user id or password",
      "+OK Always happy to see bob", "-ERR Sorry bob bad user id or password",
      "+OK Always happy to see bob", "-ERR Sorry bob bad user id or password",
      "+OK Always happy to see bob"};
  const std::vector<std::string> smtpRefusals = {"250-QuorvantisSMTP Hello [127.0.0.1]",
                                                 "250-HELP",
                                                 "250-AUTH LOGIN",
                                                 "250 AUTH=LOGIN",
                                                 "334 UGFzc3dvcmQ6",
                                                 "535 LOGIN authentication failed",
                                                 "334 UGFzc3dvcmQ6",
                                                 "535 LOGIN authentication failed",
                                                 "334 UGFzc3dvcmQ6",
                                                 "535 LOGIN authentication failed",
                                                 "334 UGFzc3dvcmQ6"};
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Row {
    const char* Name;
    bool Pop;
    Peer From;
    std::vector<std::string> Sent;
    std::vector<std::string> Replies;  // after the banner
  } rows[] = {
      {"POP3, the right password in its turn", true, Peer::OwnUser,
       concat(popTries("secret"), {"STAT", "NOOP", "QUIT"}),
       concat(popRefusals, {"+OK bob successfully logged in.", "+OK 0 0 Stat", "+OK", "+OK ",
                            "Halvorn POP3 server signing off"})},
      {"POP3, the right password of another user in its turn", true, Peer::OtherUser,
       concat(popTries("secret"), {"STAT", "NOOP", "QUIT"}),
       concat(popRefusals, {"+OK bob successfully logged in.", "+OK 0 0 Stat", "+OK", "+OK ",
                            "Halvorn POP3 server signing off"})},
      {"POP3, a wrong password in its turn", true, Peer::OwnUser,
       concat(popTries("four"), {"STAT", "USER bob", "QUIT"}),
       concat(popRefusals,
              {"-ERR Sorry bob bad user id or password",
               "-ERR Awaiting user identification. Use USER command", "+OK Always happy to see bob",
               "+OK ", "Halvorn POP3 server signing off"})},
      {"ESMTP, the right password in its turn", false, Peer::OwnUser,
       concat(smtpTries("secret"), {"NOOP", "QUIT"}),
       concat(smtpRefusals, {"235 LOGIN authentication successful", "250 OK - Standing by.",
                             "221 OK Dropping line. Halvorn ESMTP server signing off"})},
      {"ESMTP, commands behind RSET",
       false,
       Peer::OwnUser,
       {"EHLO reader", "RSET", "NOOP", "RSET", "HELO again", "QUIT"},
       {"250-QuorvantisSMTP Hello [127.0.0.1]", "250-HELP", "250-AUTH LOGIN", "250 AUTH=LOGIN",
        "250 OK - Session reset", "250 OK - Standing by.", "250 OK - Session reset",
        "503 Helo command inappropriate at this time.",
        "221 OK Dropping line. Halvorn ESMTP server signing off"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TLoginTurns::Instance().Clear();
    std::vector<std::string> replies =
        Session(row.Pop ? static_cast<TQuorServer&>(*FServer) : *FSmtp, row.From, Lines(row.Sent));
    ASSERT_FALSE(replies.empty());
    replies.erase(replies.begin());  // the banner
    EXPECT_EQ(replies, row.Replies);
  }
}

// A login names an account: only this program's user may give any name (the
// first account stands in). Any other peer giving a name no account has is
// refused as with a wrong password, and the refusal counts towards its login
// turns. User ids compare without regard to case.
TEST_F(LocalSessions, OnlyTheUsersOwnProgramsLogInWithoutAName) {
  const std::string longName(675, 'A');
  struct Row {
    const char* Name;
    Peer From;
    bool Accepted;
  } rows[] = {
      {"bob", Peer::OwnUser, true},
      {"bob", Peer::OtherUser, true},
      {"bob", Peer::Unknown, true},
      {"BOB", Peer::OtherUser, true},
      {"mallory", Peer::OwnUser, true},
      {"mallory", Peer::OtherUser, false},
      {"mallory", Peer::Unknown, false},
      {"", Peer::OwnUser, true},
      {"", Peer::OtherUser, false},
      {longName.c_str(), Peer::OwnUser, true},
      {longName.c_str(), Peer::OtherUser, false},
  };
  for (const Row& row : rows) {
    const std::string name = row.Name;
    SCOPED_TRACE(name.substr(0, 10) + " from " + PeerName(row.From));
    const std::string key =
        row.From == Peer::OtherUser ? "uid:" + std::to_string(PeerUid(row.From)) : "ip:127.0.0.1";
    // POP3 takes no empty name: "USER" alone is no USER command.
    if (!name.empty()) {
      TLoginTurns::Instance().Clear();
      const std::vector<std::string> pop =
          Session(*FServer, row.From, "USER " + name + "\r\nPASS secret\r\nQUIT\r\n");
      ASSERT_GE(pop.size(), 3u);
      EXPECT_EQ(pop[2], row.Accepted ? "+OK bob successfully logged in."
                                     : "-ERR Sorry " + EchoedPart(name) +
                                           " bad user id or password");
      if (row.From != Peer::OwnUser) {
        EXPECT_EQ(TLoginTurns::Instance().Failures(key, SteadyMilliseconds()),
                  row.Accepted ? 0 : 1);
      }
    }
    TLoginTurns::Instance().Clear();
    const std::vector<std::string> smtp =
        Session(*FSmtp, row.From,
                "EHLO reader\r\nAUTH LOGIN\r\n" + Base64Encode(name) + "\r\n" +
                    Base64Encode("secret") + "\r\nQUIT\r\n");
    ASSERT_GE(smtp.size(), 8u);
    EXPECT_EQ(smtp[7], row.Accepted ? "235 LOGIN authentication successful"
                                    : "535 LOGIN authentication failed");
    if (row.From != Peer::OwnUser) {
      EXPECT_EQ(TLoginTurns::Instance().Failures(key, SteadyMilliseconds()), row.Accepted ? 0 : 1);
    }
  }
  // A name no account has says nothing of the account's password.
  EXPECT_EQ(FBob->BadSmtpPasswordCount.load(), 0);
}

// A session idle past the time-out is signed off with an error reply of its
// protocol.
TEST_F(LocalSessions, TheTimeOutIsAReplyOfEachProtocol) {
  FServer->SetTimeOut(300);
  FSmtp->SetTimeOut(300);
  EXPECT_EQ(Session(*FServer, Peer::OwnUser, ""),
            (std::vector<std::string>{"+OK Halvorn POP3 server ready", "-ERR Sorry user timed out.",
                                      "Halvorn POP3 server signing off"}));
  const std::vector<std::string> smtp = Session(*FSmtp, Peer::OwnUser, "");
  ASSERT_EQ(smtp.size(), 2u);
  EXPECT_EQ(smtp[1], "421 - Sorry user timed out. Halvorn ESMTP server signing off");
}

// The summary of a POP3 session counts what its QUIT deleted, TOP apart
// from RETR (but a TOP that gave the whole message is a download); a session
// that drops the line deleted nothing.
TEST_F(LocalSessions, ThePop3SummaryCountsWhatTheReaderDid) {
  struct Row {
    const char* Name;
    std::string Sent;
    const char* LastReply;  // the reader hangs up once it has come
    const char* Summary;
  } rows[] = {
      // A TOP past the body's end hands the message over whole: a download.
      {"TOP and DELE, as fetchmail keeps mail",
       "TOP 1 99999999\r\nDELE 1\r\nTOP 2 0\r\nDELE 2\r\nQUIT\r\n", nullptr,
       "bob(bob) downloaded 1 messages, read the top of 1 messages, and deleted 2 messages."},
      {"RETR and DELE", "RETR 1\r\nDELE 1\r\nRETR 2\r\nQUIT\r\n", nullptr,
       "bob(bob) downloaded 2 messages, and deleted 1 messages."},
      {"DELE, then the line drops", "RETR 1\r\nDELE 2\r\n", "+OK Message 2 marked deleted",
       "bob(bob) downloaded 1 messages, and deleted 0 messages."},
      {"nothing", "STAT\r\nQUIT\r\n", nullptr,
       "bob(bob) connected but neither downloaded nor deleted any messages."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    ClearQueues();
    AddProcessed("Subject: one\r\n\r\nfirst\r\n");
    AddProcessed("Subject: two\r\n\r\nsecond\r\n");
    test::LogRecorder log;
    std::shared_ptr<platform::TcpMemoryPeer> client =
        FServer->AcceptInMemory(PeerUid(Peer::OwnUser));
    ASSERT_TRUE(test::RunEventsUntil(
        [&] { return client->Received().find("\r\n") != std::string::npos; }, 10000));
    client->Send("USER bob\r\nPASS secret\r\n" + row.Sent);
    ASSERT_TRUE(test::RunEventsUntil(
        [&] {
          return client->Ended() || (row.LastReply != nullptr &&
                                     client->Received().find(row.LastReply) != std::string::npos);
        },
        10000));
    if (!client->Ended()) client->Close();
    ASSERT_TRUE(test::RunEventsUntil([&] { return FServer->ActiveConnections() == 0; }, 10000));
    std::vector<std::string> summaries;
    for (const auto& record : log.Records()) {
      const std::size_t at = record.Text.find("bob(bob) ");
      if (at != std::string::npos && record.Text.find("dropped the line") == std::string::npos)
        summaries.push_back(record.Text.substr(at));
    }
    EXPECT_EQ(summaries, std::vector<std::string>{row.Summary});
  }
}

}  // namespace
}  // namespace halvorn
