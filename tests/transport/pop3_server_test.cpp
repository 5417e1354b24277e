// The local POP3 server driven by real clients: scripted dialogues and
// Python's poplib on 127.0.0.1, clients of another user (setpriv), a peer in
// a second network namespace.
#include "transport/pop3_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/threads/heartbeat.h"
#include "message/accounts_file.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "message/store/store_files.h"
#include "message/uidl_states.h"
#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"
#include "support/child_process.h"
#include "support/far_host.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"
#include "transport/pop3_texts.h"
#include "transport/smtp/dot_stuffing.h"
#include "transport/webmail_download.h"

namespace halvorn {
namespace {

using test::LoginSteps;
using test::Pop3Step;

TEST(ParsePop3Command, WordsArePrefixesTriedInOrder) {
  struct Row {
    const char* Line;
    TPop3Command Code;
    const char* Argument;
  } rows[] = {
      {"user Bob", pcUser, "Bob"},
      {"  USER   Bob  ", pcUser, "Bob"},
      {"USER", pcUnknown, "USER"},
      {"PASS se cret", pcPass, "se cret"},
      {"PASS", pcUnknown, "PASS"},
      {"apop x y", pcApop, "x y"},
      {"QUIT", pcQuit, ""},
      {"stat", pcStat, ""},
      {"LISTX 3", pcList, "X 3"},
      {"LIST 2", pcList, "2"},
      {"RETR 1", pcRetr, "1"},
      {"TOP 1 0", pcTop, "1 0"},
      {"TOPS", pcTop, "S"},
      {"DELE 4", pcDele, "4"},
      {"NOOP", pcNoop, ""},
      {"LAST", pcLast, ""},
      {"RSET", pcRset, ""},
      {"AUTH PLAIN", pcAuth, "PLAIN"},
      {"uidl 7", pcUidl, "7"},
      {"capa", pcCapa, ""},
      {"CAPAX", pcCapa, "X"},
      {"", pcUnknown, ""},
      {"  ", pcUnknown, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Line);
    std::string argument = "unchanged";
    EXPECT_EQ(ParsePop3Command(row.Line, argument), row.Code);
    EXPECT_EQ(argument, row.Argument);
  }
}

class Pop3Server : public test::Pop3Fixture {
 protected:
  // bob's local account with one remote account behind it.
  TRemoteAccountRef BobsRemote(const std::string& remoteUser) {
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef remote = local->RemoteAccounts->Add();
    remote->SetUserId(remoteUser);
    return remote;
  }
  // Five messages, one per subject, with UIDLs u1 .. u5.
  std::vector<TEmailMsgRef> AddFive(const TRemoteAccountRef& source) {
    std::vector<TEmailMsgRef> messages;
    for (int i = 1; i <= 5; ++i)
      messages.push_back(AddProcessed(
          "Subject: m" + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) + "\r\n",
          "u" + std::to_string(i), source));
    return messages;
  }
};

const char* const kDotted =
    "Subject: one\r\nMessage-Id: <1@x>\r\n\r\nline\r\n.\r\n..\r\n.x\r\ncaf\xe9\r\nend\r\n";
const char* const kThreeLines = "Subject: two\r\n\r\nbody 1\r\nbody 2\r\nbody 3\r\n";

// Every reply of a session, with the edge cases of each command.
TEST_F(Pop3Server, AnswersEachCommandAsTheProtocolSays) {
  MakeLocalAccount("bob", "secret");
  AddProcessed(kDotted, "uid-1");
  AddProcessed(kThreeLines, "uid-2");
  StartServer();
  const std::string size1 = std::to_string(std::string(kDotted).size());
  const std::string size2 = std::to_string(std::string(kThreeLines).size());
  const std::string total =
      std::to_string(std::string(kDotted).size() + std::string(kThreeLines).size());
  const std::vector<std::string> capabilities = {
      "+OK Capability list follows", "USER", "TOP", "UIDL", "RESP-CODES", "PIPELINING",
      "IMPLEMENTATION Halvorn", "."};
  struct Row {
    Pop3Step Step;
    std::vector<std::string> Expected;
  } rows[] = {
      {{"NOOP", "1"}, {"-ERR Please wait for the welcome."}},
      {{std::nullopt, "1"}, {"+OK Halvorn POP3 server ready"}},
      {{"PASS x", "1"}, {"-ERR Awaiting user identification. Use USER command"}},
      // Before USER, as fetchmail asks: no STLS, so a client goes on with USER.
      {{"CAPA", "M"}, capabilities},
      {{"USER", "1"}, {"-ERR Awaiting user identification. Use USER command"}},
      {{"user bob", "1"}, {"+OK Always happy to see bob"}},
      {{"STAT", "1"}, {"-ERR Awaiting password. Use PASS command"}},
      {{"PASS secret", "1"}, {"+OK bob successfully logged in."}},
      {{"USER bob", "1"}, {"-ERR Already logged in"}},
      {{"PASS secret", "1"}, {"-ERR Already logged in"}},
      {{"STAT", "1"}, {"+OK 2 " + total + " Stat"}},
      {{"LIST", "M"}, {"+OK there are 2 messages in mail drop.", "1 " + size1, "2 " + size2, "."}},
      {{"UIDL", "M"},
       {"+OK there are 2 messages in mail drop. Unique-id listing follows.", "1 uid-1", "2 uid-2",
        "."}},
      {{"LIST abc", "1"}, {"-ERR No such Message \"abc\""}},
      {{"UIDL abc", "1"}, {"-ERR A message number is required. \"abc\""}},
      {{"LIST 3", "1"}, {"-ERR No such Message \"3\""}},
      {{"UIDL 2", "1"}, {"+OK 2 uid-2"}},
      {{"RETR 1", "M"},
       {"+OK ", "Subject: one", "Message-Id: <1@x>", "", "line", "..", "...", "..x", "caf\xe9",
        "end", "."}},
      {{"TOP 1", "1"}, {"-ERR bad arguments to TOP command \"1\" Should be TOP Message# LineCount"}},
      {{"TOP 0 1", "1"},
       {"-ERR bad arguments to TOP command \"0 1\" Should be TOP Message# LineCount"}},
      {{"TOP 2 0", "M"}, {"+OK ", "Subject: two", "", "."}},
      {{"TOP 2 1", "M"}, {"+OK ", "Subject: two", "", "body 1", "."}},
      {{"TOP 2 99999999", "M"}, {"+OK ", "Subject: two", "", "body 1", "body 2", "body 3", "."}},
      {{"TOP 3 1", "1"}, {"-ERR No such Message \"3\""}},
      {{"LAST", "1"}, {"+OK 2"}},
      {{"DELE 1", "1"}, {"+OK Message 1 marked deleted"}},
      {{"DELE 1", "1"}, {"-ERR Message \"1\" has already been deleted."}},
      {{"DELE 9", "1"}, {"-ERR No such Message \"9\""}},
      // RFC 1939: a message marked deleted is no longer counted.
      {{"STAT", "1"}, {"+OK 1 " + size2 + " Stat"}},
      {{"LIST", "M"}, {"+OK there are 2 messages in mail drop.", "2 " + size2, "."}},
      {{"LIST 1", "1"}, {"-ERR Message \"1\" has been marked deleted."}},
      {{"RETR 1", "1"}, {"-ERR Message \"1\" has been marked deleted."}},
      {{"TOP 1 0", "1"}, {"-ERR Message \"1\" has been marked deleted."}},
      {{"RSET", "1"}, {"+OK"}},
      {{"LAST", "1"}, {"+OK 0"}},
      {{"LIST 1", "1"}, {"+OK 1 " + size1}},
      {{"NOOP", "1"}, {"+OK"}},
      {{"APOP bob x", "1"}, {"-ERR Sorry, APOP is not allowed on this server"}},
      {{"AUTH", "1"}, {"-ERR Sorry, AUTH is not allowed on this server"}},
      {{"capa", "M"}, capabilities},
      {{"STLS", "1"}, {"-ERR Eh?? Command \"STLS\" not understood"}},
      {{"", "1"}, {"-ERR Empty string sent."}},
      {{"QUIT", "E"}, {"+OK ", "Halvorn POP3 server signing off", "<EOF>"}},
  };
  std::vector<Pop3Step> steps;
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    steps.push_back(row.Step);
    expected.insert(expected.end(), row.Expected.begin(), row.Expected.end());
  }
  EXPECT_EQ(Dialogue(steps), expected);
  // QUIT without deletions left both messages in the queue, released.
  ASSERT_EQ(Processed().Count(), 2);
  for (const TEmailMsgRef& msg : Processed().Snapshot()) EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
}

// TOP ends the header where the message's parse does: at the empty line,
// or at the first line that is neither a field nor a continuation, which
// then counts as the body's first line. What comes is the header, an empty
// line and the body lines asked for; a well-formed message's TOP keeps its
// bytes.
TEST_F(Pop3Server, TopEndsTheHeaderWhereTheParseDoes) {
  MakeLocalAccount("bob", "secret");
  struct Row {
    const char* Case;
    std::string Text;
    // TOP 0, TOP 1 and TOP 3 after "+OK ", without the closing ".".
    std::vector<std::string> Top0, Top1, Top3;
  } rows[] = {
      {"well-formed, folded, mbox line first",
       "From someone  Thu Aug 22 12:46:39 2002\r\nSubject: a\r\n  folded\r\n\r\nb1\r\nb2\r\n",
       {"From someone  Thu Aug 22 12:46:39 2002", "Subject: a", "  folded", ""},
       {"From someone  Thu Aug 22 12:46:39 2002", "Subject: a", "  folded", "", "b1"},
       {"From someone  Thu Aug 22 12:46:39 2002", "Subject: a", "  folded", "", "b1", "b2"}},
      {"body right after the header",
       "Subject: b\r\nFrom: a@b.test\r\nfirst line\r\nsecond\r\n\r\nthird\r\n",
       {"Subject: b", "From: a@b.test", ""},
       {"Subject: b", "From: a@b.test", "", "first line"},
       {"Subject: b", "From: a@b.test", "", "first line", "second", ""}},
      {"a text line with a colon and a blank in its name",
       "Subject: c\r\nplain text: not a field\r\n.dotted\r\n",
       {"Subject: c", ""},
       {"Subject: c", "", "plain text: not a field"},
       {"Subject: c", "", "plain text: not a field", "..dotted"}},
      {"a continuation, then text",
       "Subject: d\r\n continued\r\nX-Field: x\r\nno colon\r\n\r\n",
       {"Subject: d", " continued", "X-Field: x", ""},
       {"Subject: d", " continued", "X-Field: x", "", "no colon"},
       {"Subject: d", " continued", "X-Field: x", "", "no colon", ""}},
      {"header lines only",
       "Subject: e\r\nFrom: a@b.test\r\n",
       {"Subject: e", "From: a@b.test", ""},
       {"Subject: e", "From: a@b.test", ""},
       {"Subject: e", "From: a@b.test", ""}},
  };
  std::vector<TEmailMsgRef> messages;
  for (const Row& row : rows) messages.push_back(AddProcessed(row.Text));
  StartServer();
  std::vector<Pop3Step> steps = LoginSteps("bob", "secret");
  std::vector<std::string> expected = {"+OK Halvorn POP3 server ready",
                                       "+OK Always happy to see bob",
                                       "+OK bob successfully logged in."};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string n = std::to_string(i + 1);
    for (const auto& [count, top] : {std::pair{"0", &rows[i].Top0}, std::pair{"1", &rows[i].Top1},
                                     std::pair{"3", &rows[i].Top3}}) {
      steps.push_back({"TOP " + n + " " + count, "M"});
      expected.push_back("+OK ");
      expected.insert(expected.end(), top->begin(), top->end());
      expected.push_back(".");
    }
  }
  steps.push_back({"QUIT", "E"});
  std::vector<std::string> lines = Dialogue(steps);
  ASSERT_GE(lines.size(), 3u);
  lines.resize(lines.size() - 3);  // the sign-off
  EXPECT_EQ(lines, expected);
  // The header TOP gives is the one the message's parse reads.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].Case);
    TStringList parsed;
    messages[i]->GetTopLines(0, parsed);
    std::vector<std::string> header = rows[i].Top0;
    header.pop_back();
    EXPECT_EQ(parsed.ToVector(), header);
  }
}

// Messages of two accounts under one UIDL, as two providers may number
// them: every UIDL listed is unique and stays the same at every session,
// through a reload of the queues in another order and once the message
// that shared it is gone; a message whose UIDL no other has lists it
// unchanged; the UIDL at the provider, which the download deletes by, never
// changes.
TEST_F(Pop3Server, SharedUidlsAreListedUniquelyAndKept) {
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef first = local->RemoteAccounts->Add();
  TRemoteAccountRef second = local->RemoteAccounts->Add();
  // As an earlier build stored them, without a listed form.
  auto stored = [&](const std::string& subject, const std::string& uidl,
                    const TRemoteAccountRef& source) {
    TEmailMsgRef msg = TEmailMsg::Create(&Processed());
    msg->SetText("Subject: " + subject + "\r\n\r\nbody\r\n");
    msg->SetInfoValue(TEmailInfoKey::UIDL, uidl);
    msg->FSetSourceRemoteAccount(source);
    EXPECT_TRUE(msg->SaveToFile());
  };
  // Downloaded from the second account, as the download stores it.
  auto downloaded = [&](const std::string& subject, const std::string& uidl) {
    TMailStore::TBatch batch(GetMailStore());
    TDownloadedMessage message;
    message.Lines.SetText("Subject: " + subject + "\r\n\r\nbody\r\n");
    message.Unprocessed = true;
    message.Uidl = uidl;
    message.Account = second;
    return GetMailStore().StoreDownloaded(batch, std::move(message)) != nullptr &&
           batch.Commit().empty();
  };
  stored("m-first", "X", first);
  stored("m-own", "Z", first);
  // Of two sharing Y, the reader took the later one whole already.
  stored("m-unread", "Y", first);
  stored("m-read", "Y", second);
  second->SetUidlStatus("Y", us_Read);
  StartServer().SetAcceptAnyLocal(true);
  // A first opening that cannot be made durable lists nothing; what it
  // made is written by the next.
  CrashNextCommitForTests(1);
  std::vector<std::string> refused = Dialogue(LoginSteps("bob", "secret"));
  CrashNextCommitForTests(0);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[2], kPop3MailboxNotOpened);
  std::map<std::string, std::string> listed = UidlsBySubject();
  EXPECT_TRUE(ListedUniquely(listed));
  EXPECT_EQ(listed["m-first"], "X");
  EXPECT_EQ(listed["m-own"], "Z");
  EXPECT_EQ(listed["m-read"], "Y");
  EXPECT_EQ(listed["m-unread"].rfind("Y-", 0), 0u) << listed["m-unread"];
  // On the disk before it was listed, as a crash would find it.
  for (const TEmailMsgRef& msg : Processed().Snapshot()) {
    if (msg->GetSubject() != "m-unread") continue;
    EXPECT_NE(test::ReadFileBytes(SideRecordPath(msg->GetContentId()))
                  .find("\r\nListedUidl=" + listed["m-unread"] + "\r\n"),
              std::string::npos);
  }
  EXPECT_EQ(UidlsBySubject(), listed);

  // Downloaded from the second account under the first's X, which the
  // reader has seen listed (only its top read): the newcomer lists a form
  // of its own from the start, also when the queues are read again from
  // their folders before the next session, in the order of the files'
  // names (the newcomer's first).
  ASSERT_TRUE(downloaded("a-newcomer", "X"));
  FServer.reset();
  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  ASSERT_EQ(Processed().Items(0)->GetSubject(), "a-newcomer");
  StartServer().SetAcceptAnyLocal(true);
  std::map<std::string, std::string> now = UidlsBySubject();
  EXPECT_EQ(now["a-newcomer"].rfind("X-", 0), 0u) << now["a-newcomer"];
  listed["a-newcomer"] = now["a-newcomer"];
  EXPECT_EQ(now, listed);
  EXPECT_TRUE(ListedUniquely(now));
  EXPECT_EQ(UidlsBySubject(), listed);

  // The messages whose UIDLs they shared are deleted.
  EXPECT_EQ(UidlsBySubject("m-first,m-read"), listed);
  listed.erase("m-first");
  listed.erase("m-read");
  EXPECT_EQ(UidlsBySubject(), listed);
  EXPECT_EQ(first->GetUidlStatus("X"), us_Deleted);
  EXPECT_EQ(second->GetUidlStatus("Y"), us_Deleted);
  std::map<std::string, std::string> atProvider;
  for (const TEmailMsgRef& msg : Processed().Snapshot())
    atProvider[msg->GetSubject()] = msg->GetInfoValue(TEmailInfoKey::UIDL);
  EXPECT_EQ(atProvider, (std::map<std::string, std::string>{
                            {"a-newcomer", "X"}, {"m-own", "Z"}, {"m-unread", "Y"}}));

  // The second account's Y fetched again (its file was damaged and set
  // aside): the one other message under Y lists a form of its own, so the
  // newcomer is listed as Y, as the reader took it before, not as a
  // message it never saw.
  ASSERT_TRUE(downloaded("m-read-again", "Y"));
  listed["m-read-again"] = "Y";
  EXPECT_EQ(UidlsBySubject(), listed);
}

TEST_F(Pop3Server, QuitInTheFirstStateSignsOff) {
  StartServer();
  EXPECT_EQ(Dialogue({{std::nullopt, "1"}, {"QUIT", "E"}}),
            (std::vector<std::string>{"+OK Halvorn POP3 server ready", "+OK ",
                                      "Halvorn POP3 server signing off", "<EOF>"}));
}


// QUIT records the reader's deletions at the source account and saves the
// accounts before any file goes; then the files go.
TEST_F(Pop3Server, QuitRecordsDeletionsBeforeTheFilesGo) {
  TRemoteAccountRef remote = BobsRemote("bob");
  std::vector<TEmailMsgRef> messages = AddFive(remote);
  const std::string file2 = messages[1]->GetFileName();
  std::vector<std::string> atSave;
  SetAccountsSaver([&] {
    atSave.push_back(std::string(UidlStatusName(remote->GetUidlStatus("u2"))) + " " +
                     (std::filesystem::exists(file2) ? "file" : "no file"));
    return std::string();
  });
  StartServer().SetAcceptAnyLocal(true);
  std::vector<Pop3Step> steps = LoginSteps("bob", "secret");
  steps.push_back({"DELE 2", "1"});
  steps.push_back({"QUIT", "E"});
  const std::vector<std::string> lines = Dialogue(steps);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], "+OK Message 2 marked deleted");
  EXPECT_EQ(atSave, (std::vector<std::string>{"us_Deleted file"}));
  EXPECT_EQ(remote->GetUidlStatus("u2"), us_Deleted);
  EXPECT_FALSE(std::filesystem::exists(file2));
  EXPECT_EQ(Subjects(Processed()), (std::vector<std::string>{"m1", "m3", "m4", "m5"}));
  EXPECT_EQ(Held().Count(), 0);
}

// A reader that drops the line: what it deleted or took whole goes to the
// held-mail queue as a duplicate; what it only looked at, or skipped, stays.
TEST_F(Pop3Server, ADroppedLineHoldsWhatTheReaderTook) {
  struct Row {
    const char* Case;
    std::vector<std::string> Commands;
    std::vector<std::string> Held;
    std::vector<std::string> Reasons;
  } rows[] = {
      {"two retrieved, one looked at",
       {"RETR 1", "RETR 2", "TOP 3 0"},
       {"m1", "m2"},
       {kPop3DroppedRetrievedReason, kPop3DroppedRetrievedReason}},
      // A TOP past the body's end hands the message over whole, as RETR does.
      {"one retrieved, one read whole by TOP",
       {"RETR 1", "TOP 3 99999999"},
       {"m1", "m3"},
       {kPop3DroppedRetrievedReason, kPop3DroppedRetrievedReason}},
      {"and the fourth deleted",
       {"RETR 1", "RETR 2", "DELE 4"},
       {"m1", "m2", "m4"},
       {kPop3DroppedRetrievedReason, kPop3DroppedRetrievedReason, kPop3DroppedDeletedReason}},
      // Read whole, and nothing after it: its reply reached the system before the drop.
      {"the last command a retrieval",
       {"RETR 1", "RETR 3"},
       {"m1", "m3"},
       {kPop3DroppedRetrievedReason, kPop3DroppedRetrievedReason}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    GlobalLocalAccounts().Clear();
    ClearQueues();
    FRecorder->Messages.clear();
    MakeLocalAccount("bob", "secret");
    AddFive(nullptr);
    StartServer();
    std::vector<Pop3Step> steps = LoginSteps("bob", "secret");
    for (const std::string& command : row.Commands)
      steps.push_back({command, command.rfind("DELE", 0) == 0 ? "1" : "M"});
    steps.push_back({std::nullopt, "drop"});
    Dialogue(steps);
    std::vector<std::string> remaining;
    for (const char* subject : {"m1", "m2", "m3", "m4", "m5"})
      if (std::find(row.Held.begin(), row.Held.end(), subject) == row.Held.end())
        remaining.push_back(subject);
    EXPECT_EQ(Subjects(Held()), row.Held);
    EXPECT_EQ(Subjects(Processed()), remaining);
    std::vector<TEmailMsgRef> held = Held().Snapshot();
    std::sort(held.begin(), held.end(), [](const TEmailMsgRef& a, const TEmailMsgRef& b) {
      return a->GetSubject() < b->GetSubject();
    });
    ASSERT_EQ(held.size(), row.Reasons.size());
    for (std::size_t i = 0; i < held.size(); ++i)
      EXPECT_NE(held[i]->GetInfoValue(TEmailInfoKey::PendholdText).find(row.Reasons[i]),
                std::string::npos);
    for (const TEmailMsgRef& msg : held) {
      EXPECT_EQ(msg->GetInfoValue(TEmailInfoKey::POPDuplicate), "1");
      EXPECT_FALSE(msg->IsFlaggedDeleted());
      EXPECT_TRUE(std::filesystem::exists(msg->GetFileName()));
    }
    for (const TEmailMsgRef& msg : Processed().Snapshot()) {
      EXPECT_FALSE(msg->IsFlaggedDeleted());
      EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
    }
    DeliverPosts();
    EXPECT_EQ(FRecorder->Count(WM_CHECK_MAIL_WHEN_IDLE), 1);
    // The next login is served only what stayed.
    std::vector<Pop3Step> again = LoginSteps("bob", "secret");
    again.push_back({"STAT", "1"});
    again.push_back({"QUIT", "1"});
    const std::vector<std::string> lines = Dialogue(again);
    const std::string stat = "+OK " + std::to_string(remaining.size()) + " ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind(stat, 0) == 0;
    })) << stat;
    FServer.reset();
  }
}

// A retrieval whose reply the system had not all taken when the line
// dropped was not had by the reader: the message stays to be served.
TEST_F(Pop3Server, ARetrievalCutShortByADroppedLineStays) {
  MakeLocalAccount("bob", "secret");
  // Far more than the system's buffers on both ends hold.
  std::string text = "Subject: big\r\n\r\n";
  const std::string line(998, 'x');
  while (text.size() < 48u * 1024 * 1024) text += line + "\r\n";
  AddProcessed(text);
  AddProcessed(kThreeLines);
  StartServer();
  std::vector<Pop3Step> steps = LoginSteps("bob", "secret");
  steps.push_back({"RETR 1", "1"});
  steps.push_back({std::nullopt, "drop"});
  Dialogue(steps);
  EXPECT_EQ(FServer->ActiveConnections(), 0);
  EXPECT_EQ(Held().Count(), 0);
  EXPECT_EQ(Subjects(Processed()), (std::vector<std::string>{"big", "two"}));
  for (const TEmailMsgRef& msg : Processed().Snapshot())
    EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
}

// A held login answers nothing, and handles nothing the reader sends, until
// the window releases it; the mailbox it then gets is the queue as it stands.
TEST_F(Pop3Server, AHeldLoginWaitsForItsRelease) {
  MakeLocalAccount("bob", "secret");
  AddProcessed(kThreeLines);
  TPop3Server& server = StartServer();
  TPop3SessionHandle held;
  int raised = 0;
  server.OnUserConnectedButNoWaitingMail = [&](TPop3ServerSpawnedSocket* session, bool& wait) {
    ++raised;
    EXPECT_FALSE(wait);
    wait = true;
    held = session->Handle();
  };
  bool released = false;
  platform::Timer release([&] {
    if (released || !held) return;
    TPop3ServerSpawnedSocket* session = held.Get();
    // Nothing was answered meanwhile and the session is not idle.
    EXPECT_TRUE(session->LoginHeld());
    EXPECT_EQ(session->MailboxCount(), 0);
    AddProcessed(kDotted);
    released = true;
    session->ReleaseWaitingLogin();
  });
  release.Start(400);
  const std::vector<std::string> lines =
      Dialogue({{std::nullopt, "1"},
                {"USER bob", "1"},
                {"PASS secret", "0"},
                {"STAT", "0"},
                {std::nullopt, "1"},
                {std::nullopt, "1"},
                {"QUIT", "1"}});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "+OK bob successfully logged in.");
  EXPECT_EQ(lines[3], "+OK 2 " +
                          std::to_string(std::string(kDotted).size() +
                                         std::string(kThreeLines).size()) +
                          " Stat");
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(released);
  // The session has gone: the handle reads empty.
  EXPECT_FALSE(held);
  EXPECT_EQ(held.Get(), nullptr);
}

// One reader at a time per mailbox. A second reader of the same user used to
// get "+OK" and an empty mailbox (the first held every message), and so
// believed there was no mail; now it is told to come back (RFC 2449's
// IN-USE), and once the first has quit the next sees every message. Fifty
// readers at once each get the whole mailbox or "[IN-USE]", never a part.
TEST_F(Pop3Server, ASecondReaderOfTheMailboxIsToldItIsInUse) {
  MakeLocalAccount("bob", "secret");
  AddFive(nullptr);
  StartServer();
  const char* const kTwoReaders = R"PY(
import poplib, sys
port = int(sys.argv[1])
def login():
    p = poplib.POP3("127.0.0.1", port, timeout=30)
    p.user("bob")
    p.pass_("secret")
    return p
first = login()
print("first", first.stat()[0])
try:
    login()
    print("second logged in")
except poplib.error_proto as e:
    print("second", e.args[0].decode())
print("first still", len(first.uidl()[1]))
first.quit()
third = login()
print("third", " ".join(sorted(l.decode().split()[1] for l in third.uidl()[1])))
third.quit()
)PY";
  EXPECT_EQ(test::OutputLines(RunClient(kTwoReaders)),
            (std::vector<std::string>{"first 5", std::string("second ") + kPop3InUse,
                                      "first still 5", "third u1 u2 u3 u4 u5"}));

  const char* const kFiftyReaders = R"PY(
import poplib, sys, threading
port = int(sys.argv[1])
results = []
lock = threading.Lock()
start = threading.Barrier(50)
def read():
    start.wait()
    try:
        p = poplib.POP3("127.0.0.1", port, timeout=60)
        p.user("bob")
        try:
            p.pass_("secret")
        except poplib.error_proto as e:
            result = "in use" if e.args[0].startswith(b"-ERR [IN-USE] ") else e.args[0].decode()
            p.close()
        else:
            uidls = sorted(l.decode().split()[1] for l in p.uidl()[1])
            for n in range(1, len(uidls) + 1):
                p.retr(n)
            p.quit()
            result = " ".join(uidls)
    except Exception as e:
        result = "failed: %r" % (e,)
    with lock:
        results.append(result)
threads = [threading.Thread(target=read) for _ in range(50)]
for t in threads: t.start()
for t in threads: t.join()
for r in results: print(r)
)PY";
  const std::vector<std::string> results = test::OutputLines(RunClient(kFiftyReaders));
  ASSERT_EQ(results.size(), 50u);
  int whole = 0;
  for (const std::string& result : results) {
    if (result == "in use") continue;
    EXPECT_EQ(result, "u1 u2 u3 u4 u5");
    ++whole;
  }
  EXPECT_GE(whole, 1);
  EXPECT_EQ(Processed().Count(), 5);
  for (const TEmailMsgRef& msg : Processed().Snapshot()) EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
}

// On the first run the first login gets the welcome reply and no wait, but
// asks for the mail check all the same; the welcome message waits for the
// next session.
TEST_F(Pop3Server, TheFirstRunWelcomesTheReaderOnce) {
  FirstTimeRun = true;
  MakeLocalAccount("bob", "secret");
  AddProcessed(kThreeLines);
  TPop3Server& server = StartServer();
  FirstTimeRun = false;
  int raised = 0;
  server.OnUserConnectedButNoWaitingMail = [&](TPop3ServerSpawnedSocket*, bool&) { ++raised; };
  int checks = 0;
  server.OnFirstRunLogin = [&](TPop3ServerSpawnedSocket* session) {
    ++checks;
    EXPECT_EQ(session->State(), 3);
  };
  std::vector<Pop3Step> steps = LoginSteps("bob", "secret");
  steps.push_back({"STAT", "1"});
  steps.push_back({"QUIT", "1"});
  std::vector<std::string> first = Dialogue(steps);
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[2], "+OK Successfully logged in.");
  EXPECT_EQ(first[3].rfind("+OK 1 ", 0), 0u) << first[3];
  EXPECT_EQ(raised, 0);
  EXPECT_EQ(checks, 1);
  steps[3] = {"TOP 2 0", "M"};
  std::vector<std::string> second = Dialogue(steps);
  EXPECT_EQ(second[2], "+OK bob successfully logged in.");
  EXPECT_NE(std::find(second.begin(), second.end(), "Subject: Welcome to Halvorn"), second.end());
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(server.WelcomeAdded());
}

// Which passwords a direct login accepts, and what a login may write into
// the local account: only peers of this program's user get the exemptions.
// Other users reach a login at all only on a port root alone can take (a
// root installation serving every user): port 110, in a network namespace
// of the test's own.
TEST_F(Pop3Server, PasswordExemptionsHoldOnlyForThisUsersPeers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                             "--clear-groups"};
  // Nobody may not read the source tree (a clone in /root): the client runs
  // from a copy in a folder anyone can read.
  const test::TempFolder readable = test::TempFolder::ForSockets();
  ASSERT_EQ(::chmod(readable.Path().c_str(), 0755), 0);
  FDialogueScript = readable.Sub("pop3_dialogue.py");
  ASSERT_TRUE(test::WriteFileBytes(FDialogueScript,
                                   test::ReadFileBytes(test::DataPath("pop3_dialogue.py"))));
  ASSERT_EQ(::chmod(FDialogueScript.c_str(), 0644), 0);
  struct Row {
    const char* Case;
    bool AnyLocal;
    bool OtherUser;
    const char* StoredUser;
    const char* StoredPassword;
    const char* Given;
    bool Accepted;
    const char* UserAfter;
    const char* PasswordAfter;
  } rows[] = {
      {"right password", false, false, "bob", "secret", "secret", true, "bob", "secret"},
      {"wrong password", false, false, "bob", "secret", "wrong", false, "bob", "secret"},
      {"wrong password, any local peer", true, false, "bob", "secret", "wrong", true, "bob",
       "secret"},
      {"wrong password of another user", true, true, "bob", "secret", "wrong", false, "bob",
       "secret"},
      {"right password of another user", false, true, "bob", "secret", "secret", true, "bob",
       "secret"},
      {"no password yet", false, false, "bob", "", "new", true, "bob", "new"},
      {"no password yet, another user", false, true, "bob", "", "new", false, "bob", ""},
      {"the first login names the account", false, false, kSingleUserName, "", "pw", true, "bob",
       "pw"},
      {"another user names nothing", false, true, kSingleUserName, "", "pw", false,
       kSingleUserName, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    GlobalLocalAccounts().Clear();
    TLocalAccountRef account = MakeLocalAccount(row.StoredUser, row.StoredPassword);
    StartServer(110).SetAcceptAnyLocal(row.AnyLocal);
    std::vector<Pop3Step> steps = LoginSteps("bob", row.Given);
    steps.push_back({"QUIT", "1"});
    const std::vector<std::string> lines =
        Dialogue(steps, row.OtherUser ? asNobody : std::vector<std::string>{});
    ASSERT_GE(lines.size(), 3u);
    if (row.Accepted)
      EXPECT_EQ(lines[2], "+OK " + std::string(row.UserAfter) + " successfully logged in.");
    else
      EXPECT_EQ(lines[2], "-ERR Sorry bob bad user id or password");
    EXPECT_EQ(account->UserId(), row.UserAfter);
    EXPECT_EQ(account->Password(), row.PasswordAfter);
    FServer.reset();
  }
}

// A server restricted to local peers refuses a peer of another network
// namespace before its banner; over the connection limit only peers of other
// machines are refused. Runs in a network namespace of its own with a
// second one behind a veth pair.
TEST_F(Pop3Server, PeersOfOtherMachinesAreRefusedBeforeTheBanner) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const test::FarHost farHost("pop3far", "10.77.0", "near0", "far0");
  ASSERT_EQ(farHost.Error(), "");
  const std::vector<std::string> far = farHost.Command();
  MakeLocalAccount("bob", "secret");
  // This machine's own addresses count as local, even on another interface.
  TPop3Server& server = StartServer();
  server.SetRestrictToLocalHost(true);
  EXPECT_EQ(Dialogue({{std::nullopt, "E"}}, far, "10.77.0.1"),
            (std::vector<std::string>{std::string(kPop3Refused), "<EOF>"}));
  EXPECT_EQ(Dialogue({{std::nullopt, "1"}, {"QUIT", "1"}}, {}, "10.77.0.1"),
            (std::vector<std::string>{kPop3Banner, "+OK "}));
  server.SetRestrictToLocalHost(false);
  server.SetMaxConnections(0);
  EXPECT_EQ(Dialogue({{std::nullopt, "E"}}, far, "10.77.0.1"),
            (std::vector<std::string>{std::string(kPop3MaxConnections), kPop3SignOffLine,
                                      "<EOF>"}));
  EXPECT_EQ(Dialogue({{std::nullopt, "1"}, {"QUIT", "1"}}),
            (std::vector<std::string>{kPop3Banner, "+OK "}));
  test::RunCommand({"ip", "netns", "del", "pop3far"});
}

// A message whose UIDL its account records as deleted is what a QUIT left
// behind when it was cut off after saving the states: every mailbox walk and
// the store's start-up recovery remove it, keeping the state for the
// download.
TEST_F(Pop3Server, LeftoversOfAnInterruptedQuitAreRemovedNotListed) {
  TRemoteAccountRef remote = BobsRemote("bob");
  std::vector<TEmailMsgRef> messages = AddFive(remote);
  remote->SetUidlStatus("u2", us_Deleted);
  remote->SetUidlStatus("u4", us_Deleted);
  // One of them had been held already.
  ASSERT_TRUE(Repository().SendToPendhold(messages[3], "held"));
  StartServer().SetAcceptAnyLocal(true);
  std::vector<Pop3Step> steps = LoginSteps("bob", "secret");
  steps.push_back({"UIDL", "M"});
  steps.push_back({"QUIT", "1"});
  const std::vector<std::string> lines = Dialogue(steps);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end() - 1),
            (std::vector<std::string>{
                "+OK there are 3 messages in mail drop. Unique-id listing follows.", "1 u1",
                "2 u3", "3 u5", "."}));
  EXPECT_EQ(Subjects(Processed()), (std::vector<std::string>{"m1", "m3", "m5"}));
  EXPECT_EQ(remote->GetUidlStatus("u2"), us_Deleted);
  EXPECT_EQ(Held().Count(), 1);
  EXPECT_EQ(GetMailStore().Recover(), 1);
  EXPECT_EQ(Held().Count(), 0);
  EXPECT_FALSE(std::filesystem::exists(messages[3]->GetFileName()));
  EXPECT_EQ(remote->GetUidlStatus("u4"), us_Deleted);
}

// A QUIT whose deletions cannot be made durable says what is true. When the
// accounts cannot be saved (a full disk) nothing is removed and the message
// stays, its state as it was: RFC 1939's "-ERR some deleted messages not
// removed" (the reader used to get "+OK" all the same). When only the
// commit of the removal fails, the message is gone from the mailbox and its
// state says deleted, durably, so the start-up recovery and the download
// finish it: "+OK", saying the files go later (not an "-ERR" that would
// have the reader keep what is gone).
TEST_F(Pop3Server, AQuitWhoseDeletionsAreNotDurableIsAnsweredWhatIsTrue) {
  struct Row {
    const char* Case;
    bool AccountsFull;
    std::vector<std::string> Left;
    TUidlStatus StateAfter;
    const char* Reply;
  } rows[] = {
      {"the accounts cannot be saved", true, {"m1", "m2", "m3", "m4", "m5"}, us_Read,
       kPop3DeletionsNotMade},
      {"the commit fails", false, {"m1", "m3", "m4", "m5"}, us_Deleted,
       kPop3DeletionsFinishedLater},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    GlobalLocalAccounts().Clear();
    ClearQueues();
    TRemoteAccountRef remote = BobsRemote("alice");
    std::vector<TEmailMsgRef> messages = AddFive(remote);
    remote->SetUidlStatus("u2", us_Read);
    if (row.AccountsFull) {
      SetAccountsSaver([] {
        FailNextAtomicWriteForTests(AtomicWriteStep::Write, ENOSPC);
        return SaveAccountsFile(GetAccountsFilePath(), "bob", false);
      });
    } else {
      // Nothing else commits before the QUIT's removal (no accounts file is
      // written here): its commit is the next.
      CrashNextCommitForTests(1);
    }
    StartServer().SetAcceptAnyLocal(true);
    std::vector<Pop3Step> steps = LoginSteps("bob", "secret");
    steps.push_back({"DELE 2", "1"});
    steps.push_back({"QUIT", "E"});
    const std::vector<std::string> lines = Dialogue(steps);
    CrashNextCommitForTests(0);
    SetAccountsSaver({});
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{"+OK Message 2 marked deleted", row.Reply,
                                        kPop3SignOffLine, "<EOF>"}));
    EXPECT_EQ(Subjects(Processed()), row.Left);
    EXPECT_EQ(remote->GetUidlStatus("u2"), row.StateAfter);
    for (const TEmailMsgRef& msg : Processed().Snapshot()) {
      EXPECT_FALSE(msg->IsFlaggedDeleted());
      EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
    }
    EXPECT_EQ(std::filesystem::exists(messages[1]->GetFileName()), row.AccountsFull);
    EXPECT_EQ(Held().Count(), 0);
    FServer.reset();
  }
}

// A login whose mailbox opening removed something (a message flagged
// deleted) that could not be made durable is refused with "-ERR
// [SYS/TEMP]" and serves nothing; the reader's next login gets the mailbox.
TEST_F(Pop3Server, ALoginWhoseMailboxCannotBeOpenedDurablyServesNothing) {
  MakeLocalAccount("bob", "secret");
  std::vector<TEmailMsgRef> messages = AddFive(nullptr);
  messages[2]->FSetFlaggedDeleted(true);
  StartServer();
  CrashNextCommitForTests(1);
  std::vector<Pop3Step> steps = LoginSteps("bob", "secret");
  steps.push_back({"STAT", "1"});
  steps.push_back({"USER bob", "1"});
  steps.push_back({"PASS secret", "1"});
  steps.push_back({"STAT", "1"});
  steps.push_back({"QUIT", "1"});
  const std::vector<std::string> lines = Dialogue(steps);
  CrashNextCommitForTests(0);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], kPop3MailboxNotOpened);
  EXPECT_EQ(lines[3], "-ERR Awaiting user identification. Use USER command");
  EXPECT_EQ(lines[5], "+OK bob successfully logged in.");
  EXPECT_EQ(lines[6].rfind("+OK 4 ", 0), 0u) << lines[6];
  EXPECT_EQ(Subjects(Processed()), (std::vector<std::string>{"m1", "m2", "m4", "m5"}));
}

// A message flagged deleted before the session opens (the download found it
// deleted on the server, or a reader's DELE was undone) is not in the
// session at all: STAT, LIST and UIDL agree and number the rest 1 to N. A
// reader on this machine given every message once got a STAT that counted
// it while LIST left it out and RETR refused it, and fetchmail gave up.
TEST_F(Pop3Server, MessagesFlaggedDeletedBeforeTheSessionAreNotInIt) {
  struct Row {
    const char* Case;
    bool AnyLocal;  // a reader on this machine gets every message
    bool OfAnAccount;
  } rows[] = {
      {"every message, deleted on the server", true, true},
      {"every message, of no account", true, false},
      {"the messages of no account", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    GlobalLocalAccounts().Clear();
    ClearQueues();
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef remote;
    if (row.OfAnAccount) {
      remote = local->RemoteAccounts->Add();
      remote->SetUserId("alice");
      for (int i = 1; i <= 5; ++i) remote->SetUidlStatus("u" + std::to_string(i), us_Downloaded);
    }
    std::vector<TEmailMsgRef> messages = AddFive(remote);
    if (row.OfAnAccount) {
      // A reader took them before: only such mail goes once its server lists
      // it no more.
      for (const TEmailMsgRef& msg : messages) msg->SetInfoValue(TEmailInfoKey::Taken, "1");
      TStringList listed, removed;
      for (const char* uidl : {"u1", "u3", "u5"}) listed.Add(uidl);
      TMailStore::TBatch batch(GetMailStore());
      ASSERT_EQ(GetMailStore().CullUidls(batch, remote, listed, removed), 2);
    } else {
      messages[1]->FSetFlaggedDeleted(true);
      messages[3]->FSetFlaggedDeleted(true);
    }
    StartServer().SetAcceptAnyLocal(row.AnyLocal);
    std::vector<Pop3Step> steps = LoginSteps("bob", "secret");
    for (const Pop3Step& step : std::vector<Pop3Step>{
             {"STAT", "1"}, {"LIST", "M"}, {"UIDL", "M"}, {"RETR 3", "M"}, {"LAST", "1"}})
      steps.push_back(step);
    steps.push_back({"QUIT", "1"});
    const std::vector<std::string> lines = Dialogue(steps);
    const std::string size = std::to_string(messages[0]->GetSize());
    const std::vector<std::string> expected = {
        "+OK 3 " + std::to_string(3 * messages[0]->GetSize()) + " Stat",
        "+OK there are 3 messages in mail drop.", "1 " + size, "2 " + size, "3 " + size, ".",
        "+OK there are 3 messages in mail drop. Unique-id listing follows.", "1 u1", "2 u3",
        "3 u5", ".", "+OK ", "Subject: m5", "", "body 5", ".", "+OK 3", "+OK "};
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), expected);
    EXPECT_EQ(Subjects(Processed()), (std::vector<std::string>{"m1", "m3", "m5"}));
    FServer.reset();
  }
}

// Readers that pipeline thousands of RETRs, read none of the replies (a
// small receive buffer) and leave: each session is held back behind its
// unsent replies with its input unread, and times out. Every session must go
// and let the mailbox go with it. Once, a session that timed out so kept
// every message claimed until the program stopped, and each later login
// found an empty mailbox.
TEST_F(Pop3Server, SessionsTimedOutBehindUnreadRepliesLetTheMailboxGo) {
  MakeLocalAccount("bob", "secret");
  std::string body;
  for (int line = 0; line < 400; ++line)
    body += "A line of a long message to fill the buffers, number " + std::to_string(line) + "\r\n";
  for (int i = 1; i <= 10; ++i) AddProcessed("Subject: m" + std::to_string(i) + "\r\n\r\n" + body);
  TPop3Server& server = StartServer();
  server.SetTimeOut(2000);
  test::ChildProcess readers;
  ASSERT_TRUE(readers.Start({test::PythonPath(), "-c", R"PY(
import socket, sys, threading, time
port = int(sys.argv[1])
def read_nothing():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    banner = b""
    while not banner.endswith(b"\r\n"):
        banner += s.recv(1)
    data = b"USER bob\r\nPASS secret\r\n" + b"".join(b"RETR %d\r\n" % (i % 10 + 1) for i in range(4000))
    s.settimeout(0.2)
    sent, end = 0, time.time() + 1
    while time.time() < end and sent < len(data):
        try:
            sent += s.send(data[sent:])
        except socket.timeout:
            pass
    time.sleep(max(0, end - time.time()))
    s.close()
threads = [threading.Thread(target=read_nothing) for _ in range(5)]
for t in threads: t.start()
for t in threads: t.join()
)PY",
                             std::to_string(server.BoundPort())}));
  EXPECT_TRUE(test::RunEventsUntil([&] { return !readers.Running(); }, 30000));
  EXPECT_TRUE(test::RunEventsUntil([&] { return server.ActiveConnections() == 0; }, 20000));
  for (const TEmailMsgRef& msg : Processed().Snapshot()) EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
  // What the readers may have taken is held; nothing is lost, and the next
  // reader gets the rest.
  EXPECT_EQ(Processed().Count() + Held().Count(), 10);
  const std::string stat = RunClient(R"PY(
import poplib, sys
p = poplib.POP3("127.0.0.1", int(sys.argv[1]), timeout=30)
p.user("bob")
p.pass_("secret")
print(p.stat()[0])
p.quit()
)PY");
  EXPECT_EQ(test::OutputLines(stat), std::vector<std::string>{std::to_string(Processed().Count())});
}

// A web-mail login is judged by the service: a new account is made only
// after its test login, and a known account's password is replaced only
// after the service accepted the new one. The service's hosts are names
// under "invalid", looked up in /etc/hosts only: without a line for them
// the check fails at once and nothing leaves the machine.
TEST_F(Pop3Server, WebmailLoginsAreJudgedByTheService) {
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  // An account whose own name holds a marker inside a word.
  MakeLocalAccount("peter_msnyder", "pw-p");
  TRemoteAccountRef known = local->RemoteAccounts->Add();
  known->SetHost("Hotmail", false);
  known->SetUserId("joe");
  known->SetPassword("old");
  StartServer();
  const std::string refused = "-ERR Sorry, webmail rejected credentails with Login request failed "
                              "with:Host lookup failed. Host webmail.halvorn.invalid doesnt exist";
  const std::string refusedMsn =
      "-ERR Sorry, webmail rejected credentails with Login request failed with:Host lookup "
      "failed. Host msn.webmail.halvorn.invalid doesnt exist";
  struct Row {
    const char* User;
    const char* Password;
    std::string Reply;
  } rows[] = {
      {"joe_hotmail", "new", refused},
      {"amy_msn", "pw", refusedMsn},
      {"joe_hotmail", "old", "+OK bob successfully logged in."},
      // A suffix in the first two characters is no web-mail suffix.
      {"j_hotmail", "secret", "+OK bob successfully logged in."},
      // An account's own name is its login, whatever it holds.
      {"peter_msnyder", "pw-p", "+OK peter_msnyder successfully logged in."},
      {"Peter_MSNyder", "pw-p", "+OK peter_msnyder successfully logged in."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.User);
    std::vector<Pop3Step> steps = LoginSteps(row.User, row.Password);
    steps.push_back({"QUIT", "1"});
    const std::vector<std::string> lines = Dialogue(steps);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], row.Reply);
  }
  EXPECT_EQ(known->Password(), "old");
  EXPECT_EQ(local->RemoteAccounts->Count(), 1);
}

// A message whose file cannot be read whole is answered with an error by
// RETR and by TOP, and nothing of it is served, marked read or taken: with
// the program out of descriptors, its file removed, its file cut short. The
// session goes on (the next message is served), and a reader that then
// drops the line leaves only what it did take in the Pendhold.
TEST_F(Pop3Server, AMessageThatCannotBeReadWholeIsRefusedAndNotTaken) {
  enum class Harm { Descriptors, Removed, Cut };
  struct Row {
    const char* Case;
    Harm What;
    const char* Command;
  } rows[] = {
      {"out of descriptors, RETR", Harm::Descriptors, "RETR 2"},
      {"out of descriptors, TOP", Harm::Descriptors, "TOP 2 1"},
      {"file removed, RETR", Harm::Removed, "RETR 2"},
      {"file removed, TOP", Harm::Removed, "TOP 2 0"},
      {"file cut, RETR", Harm::Cut, "RETR 2"},
      {"file cut, TOP", Harm::Cut, "TOP 2 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    GlobalLocalAccounts().Clear();
    ClearQueues();
    TRemoteAccountRef remote = BobsRemote("bob");
    std::vector<TEmailMsgRef> five = AddFive(remote);
    for (std::size_t i = 0; i < five.size(); ++i) {
      remote->SetUidlStatus("u" + std::to_string(i + 1), us_Downloaded);
      // As the queue keeps a message nobody works on: its text on the disk.
      ASSERT_TRUE(five[i]->ReleaseText());
    }
    const std::string file = five[1]->GetFileName();
    StartServer().SetAcceptAnyLocal(true);
    std::shared_ptr<platform::TcpMemoryPeer> peer =
        FServer->AcceptInMemory(platform::CurrentUserId());
    auto replies = [&](std::size_t count) {
      EXPECT_TRUE(test::RunEventsUntil(
          [&] {
            return static_cast<std::size_t>(std::count(peer->Received().begin(),
                                                       peer->Received().end(), '\n')) >= count;
          },
          10000));
      return peer->TakeReceived();
    };
    replies(1);
    peer->Send("USER bob\r\nPASS secret\r\n");
    EXPECT_NE(replies(2).find("successfully logged in"), std::string::npos);

    std::vector<int> held;
    if (row.What == Harm::Removed) std::filesystem::remove(file);
    if (row.What == Harm::Cut)
      std::filesystem::resize_file(file, std::filesystem::file_size(file) - 12);
    if (row.What == Harm::Descriptors) {
      for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
      }
      ASSERT_EQ(errno, EMFILE);
    }
    peer->Send(std::string(row.Command) + "\r\n");
    const std::string refused = replies(1);
    for (int fd : held) ::close(fd);
    EXPECT_EQ(refused, std::string(kPop3UnreadableMessage) + "\r\n");

    peer->Send("RETR 3\r\n");
    const std::string third = replies(5);
    EXPECT_EQ(third.rfind("+OK", 0), 0u) << third;
    EXPECT_NE(third.find("body 3"), std::string::npos);
    peer->Close();
    ASSERT_TRUE(test::RunEventsUntil([&] { return FServer->ActiveConnections() == 0; }, 10000));

    EXPECT_EQ(remote->GetUidlStatus("u2"), us_Downloaded);
    EXPECT_EQ(remote->GetUidlStatus("u3"), us_Read);
    EXPECT_EQ(Subjects(Held()), (std::vector<std::string>{"m3"}));
    if (row.What == Harm::Descriptors) {
      TStringList text;
      std::string why;
      EXPECT_TRUE(five[1]->ReadWholeText(text, why)) << why;
      EXPECT_EQ(text.Text(), "Subject: m2\r\n\r\nbody 2\r\n");
    }
    FServer.reset();
  }
}

// RETR sends a message its file holds in pieces: whatever the pieces'
// size, the reader gets the lines a load of the whole file gives (every
// CR LF, lone CR and lone LF ends a line, a last line without its end is
// ended), each dot-stuffed, and the closing "." once.
TEST_F(Pop3Server, RetrFromTheFileInPiecesSendsTheLinesOfTheWhole) {
  struct PieceSizeBack {
    ~PieceSizeBack() { SetRetrPieceBytesForTests(0); }
  } back;
  const std::string texts[] = {
      "Subject: a\r\n\r\nplain\r\n.dot\r\n..two\r\nlast\r\n",
      "Subject: b\r\n\r\nlone\rcr\r\nlone\nlf\r\r\nboth\n\rend\r",
      "Subject: c\r\n\r\n.\r\n.\rno end at all",
      "Subject: d\r\n\r\n" + std::string(3000, 'x') + "\r\n.y\n\n\r\r\n",
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                  std::size_t{64}, std::size_t{0}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    SetRetrPieceBytesForTests(piece);
    GlobalLocalAccounts().Clear();
    ClearQueues();
    MakeLocalAccount("bob", "secret");
    std::string expected;
    for (const std::string& text : texts) {
      // The file holds the text as it came (a file of another writer): its
      // lone line ends are the file's, not a save's.
      TEmailMsgRef msg = AddProcessed("Subject: placeholder\r\n\r\nx\r\n");
      const std::string path = msg->GetFileName();
      const std::string saved = test::ReadFileBytes(path);
      TStringList properties = test::FilePropertiesOf(saved);
      properties.SetValue(kPropTextLength, std::to_string(text.size()));
      ASSERT_TRUE(
          test::WriteFileBytes(path, kPropertyLinePrefix + properties.CommaText() + "\r\n" + text));
      ASSERT_TRUE(msg->DropChanges());
      ASSERT_TRUE(msg->ReleaseText());
      TStringList lines;
      lines.SetText(text);
      expected += "+OK \r\n";
      for (int i = 0; i < lines.Count(); ++i) expected += DotStuffed(lines[i]) + "\r\n";
      expected += ".\r\n";
    }
    StartServer().SetAcceptAnyLocal(true);
    std::shared_ptr<platform::TcpMemoryPeer> peer =
        FServer->AcceptInMemory(platform::CurrentUserId());
    auto until = [&](const std::string& end) {
      EXPECT_TRUE(test::RunEventsUntil(
          [&] {
            const std::string& got = peer->Received();
            return got.size() >= end.size() &&
                   got.compare(got.size() - end.size(), end.size(), end) == 0;
          },
          10000))
          << "waited for " << test::HexOf(end);
      return peer->TakeReceived();
    };
    until("\r\n");
    peer->Send("USER bob\r\nPASS secret\r\n");
    until("logged in.\r\n");
    std::string got;
    for (std::size_t n = 1; n <= std::size(texts); ++n) {
      peer->Send("RETR " + std::to_string(n) + "\r\n");
      got += until("\r\n.\r\n");
    }
    EXPECT_EQ(test::HexOf(got), test::HexOf(expected));
    peer->Close();
    ASSERT_TRUE(test::RunEventsUntil([&] { return FServer->ActiveConnections() == 0; }, 10000));
    FServer.reset();
  }
}

}  // namespace
}  // namespace halvorn
