// fetchmail, a mail reader of its own, fetches from the local POP3 server: the
// messages it hands its delivery program are the stored ones line for line,
// with UIDL bookkeeping over two runs, and deletions. Left to choose (TLS
// when the server offers it), it asks CAPA first and, as no STLS is
// offered, goes on with USER; poplib's capa() reads the same list.
// (fetchmail 6.4's own default, "sslcertck", insists on TLS from any server,
// this machine's too: a poll line for Halvorn says "sslproto ''" or "no
// sslcertck".)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "message/accounts_saver.h"
#include "message/store/repository_test_support.h"
#include "support/network_namespace.h"
#include "support/store_test_support.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

// The lines of a text (line ends dropped).
std::vector<std::string> FetchedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// fetchmail as a user runs it against the local server: a run with the poll
// line `poll` in its rc file (mode 0600) and the options `extra`, delivering
// each message to a file of its own under `work`'s "mail" folder.
class FetchmailReader {
 public:
  // The exit code (0: mail fetched, 1: none); `Output` keeps what it said.
  int Fetch(TPop3Server& server, const std::string& poll, std::vector<std::string> extra) {
    const std::string rc = FWork.Sub("fetchmailrc");
    test::WriteFileBytes(rc, "poll 127.0.0.1 protocol pop3 port " +
                                 std::to_string(server.BoundPort()) + " " + poll + "\n");
    ::chmod(rc.c_str(), 0600);
    std::filesystem::create_directories(FWork.Sub("mail"));
    std::vector<std::string> argv = {"fetchmail", "-N", "-f", rc, "--pidfile", FWork.Sub("pid")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"--mda", test::PythonPath() + " " + test::DataPath("mda_writer.py") +
                                          " " + FWork.Sub("mail")});
    const test::ProgramRun run =
        test::RunHandlingEvents(argv, {"FETCHMAILHOME=" + FWork.Path()}, 60000);
    test::RunEventsUntil([&] { return server.ActiveConnections() == 0; }, 5000);
    Output = run.Output;
    return run.ExitCode;
  }

  // The messages delivered so far, as lines, sorted.
  std::vector<std::vector<std::string>> Delivered() {
    std::vector<std::vector<std::string>> messages;
    for (const auto& entry : std::filesystem::directory_iterator(FWork.Sub("mail")))
      messages.push_back(FetchedLines(test::ReadFileBytes(entry.path().string())));
    std::sort(messages.begin(), messages.end());
    return messages;
  }

  static bool Installed() { return test::RunCommand({"fetchmail", "--version"}, {}, 20000).ExitCode >= 0; }

  test::TempFolder FWork;
  std::string Output;
};

class Pop3Fetchmail : public test::Pop3Fixture {
 protected:
  void SetUp() override {
    test::Pop3Fixture::SetUp();
    if (!FetchmailReader::Installed()) GTEST_SKIP() << "fetchmail is not installed";
  }

  // One fetchmail run as bob with the password; the exit code (0: mail
  // fetched, 1: none). With `opportunistic` fetchmail gets only the poll
  // line, with "no sslcertck", and where to deliver: it uses TLS when the
  // server offers it and chooses the rest itself.
  int Fetch(const std::string& password, bool keep, bool opportunistic = false) {
    std::vector<std::string> extra;
    if (!opportunistic)
      extra = {"-n", "--invisible", "--sslproto", "", "-i", FReader.FWork.Sub("ids"), "--uidl"};
    if (keep) extra.push_back("--keep");
    const int code = FReader.Fetch(
        *FServer, "user bob password " + password + (opportunistic ? " no sslcertck" : ""), extra);
    FLastOutput = FReader.Output;
    return code;
  }

  std::vector<std::vector<std::string>> Delivered() { return FReader.Delivered(); }
  static std::vector<std::string> Lines(const std::string& text) { return FetchedLines(text); }

  FetchmailReader FReader;
  test::TempFolder& FWork = FReader.FWork;
  std::string FLastOutput;
};

TEST_F(Pop3Fetchmail, GetsTheStoredMessagesLineForLine) {
  MakeLocalAccount("bob", "secret");
  std::vector<std::vector<std::string>> expected;
  std::vector<std::string> texts = {
      "Subject: one\r\nMessage-Id: <1@x>\r\n\r\nline\r\n.\r\n..\r\n.x\r\ncaf\xe9\r\nend\r\n",
      "Subject: two\r\n\r\nbody 1\r\nbody 2\r\n"};
  const std::vector<std::string> corpus = test::CorpusFiles();
  for (std::size_t i = 0; i < corpus.size() && i < 400; i += 100) {
    std::string text = test::ReadFileBytes(corpus[i]);
    if (text.rfind("From ", 0) == 0) text.erase(0, text.find('\n') + 1);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    TEmailMsgRef msg = AddProcessed(text);
    expected.push_back(
        Lines(test::MessagePartOf(test::ReadFileBytes(msg->GetFileName()))));
  }
  std::sort(expected.begin(), expected.end());
  StartServer();

  // Kept, with UIDLs: the second run fetches nothing. Keeping, fetchmail
  // asks for whole messages with TOP, which counts as a download.
  test::LogRecorder log;
  EXPECT_EQ(Fetch("secret", true), 0) << FLastOutput;
  EXPECT_EQ(Delivered(), expected);
  int tops = 0;
  for (const auto& record : log.Records())
    if (record.Text.find("Received TOP Request with \"1 99999999\"") != std::string::npos) ++tops;
  EXPECT_EQ(tops, 1);
  // The session's summary: a TOP that gave the whole message is a download.
  const std::string count = std::to_string(texts.size());
  auto summarised = [&](const std::string& summary) {
    for (const auto& record : log.Records())
      if (record.Text.find(summary) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(summarised("bob(bob) downloaded " + count + " messages, and deleted 0 messages."));
  EXPECT_EQ(Fetch("secret", true), 1) << FLastOutput;
  EXPECT_EQ(Delivered().size(), texts.size());
  EXPECT_EQ(Processed().Count(), static_cast<int>(texts.size()));

  // A wrong password is refused.
  EXPECT_EQ(Fetch("wrong", false), 3) << FLastOutput;

  // Fetched and deleted: the queue is empty afterwards.
  std::filesystem::remove_all(FWork.Sub("mail"));
  std::filesystem::remove(FWork.Sub("ids"));
  EXPECT_EQ(Fetch("secret", false), 0) << FLastOutput;
  EXPECT_EQ(Delivered(), expected);
  EXPECT_EQ(Processed().Count(), 0);
  EXPECT_TRUE(summarised(" and deleted " + count + " messages."));
}

TEST_F(Pop3Fetchmail, LeftToChooseTlsItReadsAndDeletesInPlainPop3) {
  MakeLocalAccount("bob", "secret");
  std::vector<std::vector<std::string>> expected;
  for (const std::string& text :
       {std::string("Subject: one\r\n\r\nfirst\r\n"), std::string("Subject: two\r\n\r\nsecond\r\n")}) {
    TEmailMsgRef msg = AddProcessed(text);
    expected.push_back(Lines(test::MessagePartOf(test::ReadFileBytes(msg->GetFileName()))));
  }
  std::sort(expected.begin(), expected.end());
  StartServer();
  test::LogRecorder log;
  EXPECT_EQ(Fetch("secret", false, true), 0) << FLastOutput;
  // Not invisible, fetchmail puts a Received line of its own on top.
  std::vector<std::vector<std::string>> delivered = Delivered();
  for (std::vector<std::string>& lines : delivered) {
    const auto subject = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("Subject:", 0) == 0;
    });
    lines.erase(lines.begin(), subject);
  }
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, expected) << FLastOutput;
  EXPECT_EQ(Processed().Count(), 0) << FLastOutput;
  EXPECT_EQ(FLastOutput.find("upgrade to TLS failed"), std::string::npos) << FLastOutput;
  bool asked = false, stls = false;
  for (const auto& record : log.Records()) {
    asked = asked || record.Text.find("Received CAPA Request") != std::string::npos;
    stls = stls || record.Text.find("\"STLS\"") != std::string::npos;
  }
  EXPECT_TRUE(asked);
  EXPECT_FALSE(stls);

  // poplib reads the list before and after the login.
  const test::ProgramRun capa = test::RunHandlingEvents(
      {test::PythonPath(), "-c",
       "import poplib, sys\n"
       "p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=30)\n"
       "before = p.capa()\n"
       "p.user('bob'); p.pass_('secret')\n"
       "after = p.capa()\n"
       "p.quit()\n"
       "assert before == after, (before, after)\n"
       "print(' '.join(sorted(before)))\n",
       std::to_string(FServer->BoundPort())},
      {}, 60000);
  EXPECT_EQ(capa.ExitCode, 0) << capa.Output;
  EXPECT_EQ(test::OutputLines(capa.Output),
            std::vector<std::string>{"IMPLEMENTATION PIPELINING RESP-CODES TOP UIDL USER"});
}

// The README's fetchmail set-ups, run as printed (only the port is this
// server's, and HOME a folder of the test's): every listing there that polls
// 127.0.0.1. Each delivers every message into its mbox file exactly once, a
// "From " line of the body quoted, and hands nothing to a mail server of
// this machine; a second poll brings nothing more. Without "keep" the
// messages are gone from Halvorn afterwards; with it they stay.
TEST_F(Pop3Fetchmail, TheReadmesSetUpsDeliverEveryMessageOnceIntoTheirMbox) {
  std::vector<std::string> listings;
  for (const std::string& line : test::OutputLines(test::ReadFileBytes(test::DataPath("../../README.md"))))
    if (line.rfind("    poll 127.0.0.1 ", 0) == 0) listings.push_back(test::ReadmeListing(line.substr(4)));
  ASSERT_EQ(listings.size(), 2u);
  MakeLocalAccount("bob", "secret");
  StartServer();
  for (std::string listing : listings) {
    SCOPED_TRACE(listing);
    ClearQueues();
    for (int i = 0; i < 3; ++i)
      AddProcessed("Subject: n" + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) +
                   "\r\nFrom the start of a line\r\n");
    const std::size_t port = listing.find(" port 2000 ");
    ASSERT_NE(port, std::string::npos);
    listing.replace(port, 11, " port " + std::to_string(FServer->BoundPort()) + " ");
    const bool keep = listing.find(" keep") != std::string::npos;
    test::TempFolder home;
    const std::string rc = home.Sub(".fetchmailrc");
    ASSERT_TRUE(test::WriteFileBytes(rc, listing));
    ASSERT_EQ(::chmod(rc.c_str(), 0600), 0);
    auto poll = [&] {
      const test::ProgramRun run = test::RunHandlingEvents(
          {"fetchmail", "-N", "-f", rc}, {"HOME=" + home.Path()}, 60000);
      test::RunEventsUntil([&] { return FServer->ActiveConnections() == 0; }, 5000);
      FLastOutput = run.Output;
      return run.ExitCode;
    };
    ASSERT_EQ(poll(), 0) << FLastOutput;
    EXPECT_EQ(poll(), 1) << FLastOutput;

    // The mbox: each message starts with a "From " line after a blank one.
    const std::vector<std::string> lines = Lines(test::ReadFileBytes(home.Sub("halvorn.mbox")));
    std::vector<std::string> subjects;
    int starts = 0, quoted = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("From ", 0) == 0) {
        EXPECT_TRUE(i == 0 || lines[i - 1].empty()) << i;
        ++starts;
      }
      if (lines[i].rfind("Subject: ", 0) == 0) subjects.push_back(lines[i].substr(9));
      if (lines[i] == ">From the start of a line") ++quoted;
    }
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"n0", "n1", "n2"}));
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(quoted, 3);
    EXPECT_EQ(Processed().Count(), keep ? 3 : 0);
  }
}

// fetchmail set up as the README says, while another program deletes a
// message at the provider (Dovecot) that Halvorn had fetched and the reader
// had not: the download meets the deletion, and the next poll must not count
// the message (STAT) while leaving it out of the listing (LIST). Every poll
// ends with 0 or 1, and every message the provider still had reaches the
// reader once.
class Pop3FetchmailProvider : public test::DownloadFixture {
 protected:
  void SetUp() override {
    test::DownloadFixture::SetUp();
    if (!FetchmailReader::Installed()) GTEST_SKIP() << "fetchmail is not installed";
  }

  // A poll with exactly the README's poll line.
  int Poll() { return FReader.Fetch(*FServer, "user bob password secret sslproto ''", {}); }

  // The subjects fetchmail delivered so far, sorted.
  std::vector<std::string> DeliveredSubjects() {
    std::vector<std::string> subjects;
    for (const std::vector<std::string>& lines : FReader.Delivered())
      for (const std::string& line : lines)
        if (line.rfind("Subject: ", 0) == 0) subjects.push_back(line.substr(9));
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }

  static std::string Message(int i) {
    return "Subject: n" + std::to_string(i) + "\nMessage-Id: <" + std::to_string(i) +
           "@provider.test>\n\nbody " + std::to_string(i) + "\n";
  }

  FetchmailReader FReader;
};

TEST_F(Pop3FetchmailProvider, AProviderSideDeletionBetweenPollsLeavesEveryPollWhole) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({{"alice", "pw"}});
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  MakeRemoteAccount(local, "alice", "pw");
  for (int i : {0, 1}) ASSERT_TRUE(FDovecot->AddMessage("alice", "m" + std::to_string(i), Message(i)));
  ASSERT_TRUE(RunDownload());
  ASSERT_EQ(MoveToProcessed(), 2);
  // A reader of this machine gets every message ("AcceptAnyLocal", on by
  // default).
  StartServer().SetAcceptAnyLocal(true);
  EXPECT_EQ(Poll(), 0) << FReader.Output;
  EXPECT_EQ(DeliveredSubjects(), (std::vector<std::string>{"n0", "n1"}));

  for (int i : {2, 3, 4}) ASSERT_TRUE(FDovecot->AddMessage("alice", "m" + std::to_string(i), Message(i)));
  ASSERT_TRUE(RunDownload());
  ASSERT_EQ(MoveToProcessed(), 3);
  // Another program (a web-mail page, a second reader) deletes n3 there.
  const test::CommandResult deleted = test::RunCommand(
      {test::PythonPath(), "-c",
       "import poplib\n"
       "p = poplib.POP3('127.0.0.1', 110, timeout=30)\n"
       "p.user('alice'); p.pass_('pw')\n"
       "for n in range(1, len(p.list()[1]) + 1):\n"
       "    if b'Subject: n3' in p.retr(n)[1]:\n"
       "        p.dele(n)\n"
       "p.quit()\n"});
  ASSERT_EQ(deleted.ExitCode, 0) << deleted.Output;
  ASSERT_TRUE(FDovecot->AddMessage("alice", "m5", Message(5)));
  ASSERT_TRUE(RunDownload());
  ASSERT_EQ(MoveToProcessed(), 1);

  // n3 was fetched before it went: the reader still gets it, once.
  EXPECT_EQ(Poll(), 0) << FReader.Output;
  EXPECT_EQ(DeliveredSubjects(), (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "n5"}));
  EXPECT_EQ(Poll(), 1) << FReader.Output;
  EXPECT_EQ(Processed().Count(), 0);
}

// fetchmail with the README's "keep" line reads each message by TOP with a
// line count past its end, never by RETR. Such a TOP hands the reader the
// whole message, so it counts as taken: once the provider expires mail the
// reader took, the cull lets it go from Halvorn too, and the mailbox does
// not grow without end. What the provider still lists stays, and nothing
// reaches the reader twice.
TEST_F(Pop3FetchmailProvider, KeepingReadersTakeMailSoWhatTheProviderExpiresLeaves) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({{"alice", "pw"}});
  test::LogRecorder log;
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  MakeRemoteAccount(local, "alice", "pw");
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(FDovecot->AddMessage("alice", "m" + std::to_string(i), Message(i)));
  ASSERT_TRUE(RunDownload());
  ASSERT_EQ(MoveToProcessed(), 6);
  StartServer().SetAcceptAnyLocal(true);
  auto pollKeeping = [&] {
    return FReader.Fetch(*FServer, "uidl user bob password secret sslproto '' keep", {});
  };
  const std::vector<std::string> all = {"n0", "n1", "n2", "n3", "n4", "n5"};
  EXPECT_EQ(pollKeeping(), 0) << FReader.Output;
  EXPECT_EQ(DeliveredSubjects(), all);

  // The provider expires n1 and n4 (its own retention; a program of its own).
  const test::CommandResult expired = test::RunCommand(
      {test::PythonPath(), "-c",
       "import poplib\n"
       "p = poplib.POP3('127.0.0.1', 110, timeout=30)\n"
       "p.user('alice'); p.pass_('pw')\n"
       "for n in range(1, len(p.list()[1]) + 1):\n"
       "    top = b'\\n'.join(p.top(n, 0)[1])\n"
       "    if b'Subject: n1' in top or b'Subject: n4' in top:\n"
       "        p.dele(n)\n"
       "p.quit()\n"});
  ASSERT_EQ(expired.ExitCode, 0) << expired.Output;
  // The check meets the shorter listing; the reader's next login opens the
  // mailbox without them.
  ASSERT_TRUE(RunDownload());
  EXPECT_EQ(pollKeeping(), 1) << FReader.Output;
  EXPECT_EQ(DeliveredSubjects(), all);
  EXPECT_EQ(Processed().Count(), 4) << "the messages the provider expired stay in Halvorn";

  // A new message is read once; the four the provider keeps stay.
  ASSERT_TRUE(FDovecot->AddMessage("alice", "m6", Message(6)));
  ASSERT_TRUE(RunDownload());
  ASSERT_EQ(MoveToProcessed(), 1);
  EXPECT_EQ(pollKeeping(), 0) << FReader.Output;
  EXPECT_EQ(DeliveredSubjects(),
            (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "n5", "n6"}));
  ASSERT_TRUE(RunDownload());
  EXPECT_EQ(Processed().Count(), 5);
  // The provider's expiry is logged once, each UIDL in one line only, though
  // the reader's session records a state again for the copies Halvorn held.
  std::map<std::string, int> told;
  const std::string gone = "were removed from the server by another program (alice):";
  for (const test::LogRecorder::TRecord& record : test::LogRecorder::Records()) {
    const std::size_t at = record.Text.find(gone);
    if (at == std::string::npos) continue;
    std::istringstream uidls(record.Text.substr(at + gone.size()));
    for (std::string uidl; uidls >> uidl;) ++told[uidl];
  }
  EXPECT_EQ(told.size(), 2u) << "the UIDLs the provider expired, in the log";
  for (const auto& [uidl, times] : told) EXPECT_EQ(times, 1) << uidl << " told as removed";
}

// Two providers that number their mail alike (Dovecot's default UIDLs, one
// UIDVALIDITY) behind one local account. A reader that keeps its mail on the
// server and tracks it by UIDL (the README's poll line with "keep", and
// "uidl": without it fetchmail goes by LAST, which counts only what its own
// session touched, and takes every message again) reads every message once,
// also after a restart that brings the queue back in another order; poplib
// sees the UIDLs unique and the same at every session, also once the
// message that shared one is gone; and the download still deletes a message
// at its provider by the provider's UIDL.
TEST_F(Pop3FetchmailProvider, TwoProvidersNumberingAlikeAreReadOnceEach) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  ASSERT_NO_FATAL_FAILURE(StartMailServers({{"alice", "pw"}, {"carol", "pw"}}));
  for (const char* user : {"alice", "carol"})
    ASSERT_TRUE(FDovecot->SetUidValidity(user, 1700000000));
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  MakeRemoteAccount(local, "alice", "pw");
  MakeRemoteAccount(local, "carol", "pw");
  // Named so that the queue's file names put carol's mail first.
  auto arrive = [&](const std::string& user, const std::string& subject) {
    return FDovecot->AddMessage(user, subject,
                                "Subject: " + subject + "\nMessage-Id: <" + subject +
                                    "@provider.test>\n\nbody of " + subject + "\n");
  };
  auto fetch = [&] {
    const bool done = RunDownload();
    MoveToProcessed();
    return done;
  };
  auto pollKeeping = [&] {
    return FReader.Fetch(*FServer, "uidl user bob password secret sslproto '' keep", {});
  };
  const std::vector<std::string> all = {"a-carol-1", "a-carol-2", "b-alice-1", "b-alice-2"};

  // Alice's first message, read and kept.
  ASSERT_TRUE(arrive("alice", "b-alice-1"));
  ASSERT_TRUE(fetch());
  StartServer().SetAcceptAnyLocal(true);
  EXPECT_EQ(pollKeeping(), 0) << FReader.Output;
  // Carol's mailbox numbers its first message as alice's; a second each.
  ASSERT_TRUE(arrive("carol", "a-carol-1"));
  ASSERT_TRUE(arrive("alice", "b-alice-2"));
  ASSERT_TRUE(arrive("carol", "a-carol-2"));
  ASSERT_TRUE(fetch());
  const std::vector<test::ServerMessage> alice = ServerMessages("alice", "pw");
  const std::vector<test::ServerMessage> carol = ServerMessages("carol", "pw");
  ASSERT_EQ(alice.size(), 2u);
  ASSERT_EQ(carol.size(), 2u);
  ASSERT_EQ(alice[0].Uidl, carol[0].Uidl);
  ASSERT_EQ(alice[1].Uidl, carol[1].Uidl);
  EXPECT_EQ(pollKeeping(), 0) << FReader.Output;
  EXPECT_EQ(DeliveredSubjects(), all);

  std::map<std::string, std::string> listed = UidlsBySubject();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_TRUE(ListedUniquely(listed));
  // The message the reader read first keeps the UIDL it read it under.
  EXPECT_EQ(listed["b-alice-1"], alice[0].Uidl);
  EXPECT_EQ(UidlsBySubject(), listed);

  // A restart: the queue comes back in the order of its file names.
  FServer.reset();
  ASSERT_EQ(SaveAccountsNow(), "");
  test::RestartStoreOverDataFolder();
  StartServer().SetAcceptAnyLocal(true);
  EXPECT_EQ(UidlsBySubject(), listed);
  EXPECT_EQ(pollKeeping(), 1) << FReader.Output;
  EXPECT_EQ(DeliveredSubjects(), all);

  // The reader deletes alice's first message: carol's first keeps the UIDL
  // it was listed under.
  EXPECT_EQ(UidlsBySubject("b-alice-1"), listed);
  listed.erase("b-alice-1");
  EXPECT_EQ(UidlsBySubject(), listed);
  EXPECT_EQ(pollKeeping(), 1) << FReader.Output;
  EXPECT_EQ(DeliveredSubjects(), all);

  // Deleted by the reader under its listed form, carol's first goes at its
  // provider too, by the provider's UIDL.
  UidlsBySubject("a-carol-1");
  ASSERT_TRUE(fetch());
  auto uidlsOf = [](const std::vector<test::ServerMessage>& messages) {
    std::vector<std::string> uidls;
    for (const test::ServerMessage& m : messages) uidls.push_back(m.Uidl);
    return uidls;
  };
  EXPECT_EQ(uidlsOf(ServerMessages("alice", "pw")), uidlsOf({alice[1]}));
  EXPECT_EQ(uidlsOf(ServerMessages("carol", "pw")), uidlsOf({carol[1]}));
}

}  // namespace
}  // namespace halvorn
