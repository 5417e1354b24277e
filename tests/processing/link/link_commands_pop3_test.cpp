// Link commands meeting the POP3 side. Against a real POP3 server (Dovecot)
// and the download thread, inside a network namespace of the test's own: a
// changed password posted from a failure notice's form lets the next
// download log in, and an account deleted while the thread downloads from it
// is left by the thread unharmed and by the accounts file at its next save.
// Released backups reach a mail reader (poplib) through the local POP3
// server, each release a message of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/crypto/md5.h"
#include "foundation/files/install_folders.h"
#include "foundation/threads/heartbeat.h"
#include "message/accounts.h"
#include "message/accounts_saver.h"
#include "processing/link/link_command_support.h"
#include "processing/link/serving_client.h"
#include "processing/link/link_report_commands.h"
#include "support/child_process.h"
#include "support/network_namespace.h"
#include "support/resident_memory.h"
#include "support/scripted_tcp_server.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

using test::LinkForm;
using test::LinkPath;

class LinkAccountDownload : public test::DownloadFixture {
 protected:
  // Dovecot with `count` small messages for alice, whose password is
  // `password`.
  void StartAlice(const std::string& password, int count) {
    StartMailServers({{"alice", password}});
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(FDovecot->AddMessage(
          "alice", std::to_string(10000 + i) + ".m",
          "Subject: n" + std::to_string(i) + "\nMessage-Id: <" + std::to_string(i) +
              "@test>\n\nbody " + std::to_string(i) + "\n"));
  }
};

// The notice's POP3 form, posted with the old password's digest, mends the
// account; its reply's "Message" link asks the window for a mail check, and
// the next download logs in with the new password.
TEST_F(LinkAccountDownload, ChangedPasswordLetsTheNextDownloadLogIn) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  ASSERT_NO_FATAL_FAILURE(StartAlice("new-pw", 3));
  const TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  const TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "old-pw");
  ASSERT_TRUE(RunDownload());
  EXPECT_EQ(Unprocessed().Count(), 0);

  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  const test::LinkReply reply =
      http.Fetch({{"/PopUserInfo", "POST",
                   LinkForm("PopUserInfo", {{"QuorUserId", "bob"},
                             {"UniqueId", remote->UniqueId()},
                             {"PasswordMD5", MD5HexUpper("old-pw")},
                             {"NewUserId", "alice"},
                             {"NewPassWord", "new-pw"},
                             {"NewServer", "127.0.0.1"},
                             {"NewPort", "110"}})}})
          .at(0);
  ASSERT_EQ(reply.Title(), "Account Information Successfully Changed") << reply.Body;
  const std::size_t href = reply.Body.find("HREF=http://");
  ASSERT_NE(href, std::string::npos);
  const std::size_t path = reply.Body.find('/', href + 12);
  const std::string link = reply.Body.substr(path, reply.Body.find(">here", path) - path);
  ASSERT_EQ(link.rfind("/Message?", 0), 0u) << link;
  EXPECT_EQ(http.Get(link).Title(), "Messages Checked");
  DeliverPosts();
  EXPECT_EQ(FRecorder->Count(kLinkMsgCheckMailNow), 1);

  ASSERT_TRUE(RunDownload());
  EXPECT_EQ(Subjects(Unprocessed()), (std::vector<std::string>{"n0", "n1", "n2"}));
  EXPECT_EQ(remote->LoginFailures.load(), 0);
}

// The failure notice's POP3 form in Chromium, on a page opened from a file
// (as a mail reader's message, Origin "null"), the new password typed in
// and sent as the form sends it: posted, so the password stands in no
// address. The page is any page's, so Halvorn's own page asks first;
// confirmed there, the account is mended and the next download logs in.
constexpr const char* kSubmitNoticeForm = R"PY(
chromium, page = sys.argv[2], sys.argv[3]
with cdp.Browser(chromium) as b:
    b.open("file://" + page)
    b.evaluate("document.forms[0].NewPassWord.value = 'new-pw'")
    b.click('input[type="Submit"][value="Change Account Information"]')
    print("asked " + b.evaluate("document.title"))
    print("address " + b.evaluate("location.href"))
    b.click('input[type="submit"][value="Confirm"]')
    print("changed " + b.evaluate("document.title"))
    print("address " + b.evaluate("location.href"))
)PY";

TEST_F(LinkAccountDownload, ChromiumSubmitsTheNoticesForm) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  const std::string chromium = "/usr/bin/chromium";
  if (test::RunCommand({"test", "-x", chromium}).ExitCode != 0) GTEST_SKIP() << "no chromium";
  ASSERT_NO_FATAL_FAILURE(StartAlice("new-pw", 2));
  const TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  const TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "old-pw");
  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  // The form leads to the configured port: this server's.
  const std::int32_t configured = CategoryRequestPort.exchange(http.Server.BoundPort());
  struct TRestore {
    std::int32_t Port;
    ~TRestore() { CategoryRequestPort = Port; }
  } restore{configured};
  test::TempFolder pages;
  ASSERT_TRUE(test::WriteFileBytes(pages.Sub("notice.html"),
                                   "<html><body>" + remote->PopInfoForm() + "</body></html>"));
  const test::CommandResult result = test::RunWhileServing(test::PythonModuleCommand(
      "chromium_pipe", "cdp", kSubmitNoticeForm, {chromium, pages.Sub("notice.html")}));
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  const std::string server = "http://127.0.0.1:" + std::to_string(http.Server.BoundPort());
  EXPECT_EQ(result.Output, "asked Halvorn - Please Confirm\naddress " + server +
                               "/PopUserInfo\nchanged Account Information Successfully Changed\n"
                               "address " + server + "/ConfirmRequest\n")
      << ::testing::PrintToString(http.Logs);
  EXPECT_EQ(remote->Password(), "new-pw");
  // Nor does the password stand in the log.
  for (const std::string& line : http.Logs)
    EXPECT_EQ(line.find("new-pw"), std::string::npos) << line;
  ASSERT_TRUE(RunDownload());
  EXPECT_EQ(Subjects(Unprocessed()), (std::vector<std::string>{"n0", "n1"}));
}

// A POP3 server of five messages that holds RETR 3 back (saying so by the
// file FLAG.held) until the file FLAG exists, so that the test acts while
// the pass is half-way.
constexpr const char* kHoldingPop3 = R"PY(
import os
FLAG = sys.argv[-1]
def handle(conn):
    f = conn.makefile("rb")
    msgs = [b"Subject: n%d\r\nMessage-Id: <%d@test>\r\n\r\nbody %d\r\n" % (i, i, i)
            for i in range(1, 6)]
    conn.sendall(b"+OK ready\r\n")
    while True:
        line = f.readline()
        if not line:
            return
        words = line.strip().split(b" ")
        c = words[0].upper()
        if c == b"RETR":
            n = int(words[1])
            if n == 3:
                open(FLAG + ".held", "w").close()
            while n == 3 and not os.path.exists(FLAG):
                time.sleep(0.02)
            conn.sendall(b"+OK\r\n" + msgs[n - 1] + b".\r\n")
        elif c == b"STAT":
            conn.sendall(b"+OK 5 %d\r\n" % sum(map(len, msgs)))
        elif c in (b"UIDL", b"LIST") and len(words) > 1:
            n = int(words[1])
            conn.sendall(b"+OK %d %s\r\n" % (n, b"u%d" % n if c == b"UIDL" else b"%d" % len(msgs[n - 1])))
        elif c in (b"UIDL", b"LIST"):
            rows = b"".join(b"%d %s\r\n" % (n, b"u%d" % n if c == b"UIDL" else b"%d" % len(m))
                            for n, m in enumerate(msgs, 1))
            conn.sendall(b"+OK\r\n" + rows + b".\r\n")
        elif c == b"QUIT":
            conn.sendall(b"+OK bye\r\n")
            return
        elif c == b"CAPA":
            conn.sendall(b"-ERR no\r\n")
        else:
            conn.sendall(b"+OK\r\n")
)PY";

// "DeleteAccount" while the thread downloads from the account: the thread
// ends its pass on its own reference (no crash under ASan), the collection
// has lost the account at once and the next save leaves it out.
TEST_F(LinkAccountDownload, DeleteAccountWhileItsDownloadRuns) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  ASSERT_NO_FATAL_FAILURE(StartMailServers({}));
  test::TempFolder flags;
  const std::string flag = flags.Sub("go");
  std::string script = kHoldingPop3;
  script.replace(script.find("sys.argv[-1]"), 12, "\"" + flag + "\"");
  test::ScriptedTcpServer pop3(script);
  ASSERT_TRUE(pop3.Ok()) << pop3.Error();
  const TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", pop3.Port());
  const std::string uniqueId = remote->UniqueId();
  ASSERT_EQ(SaveAccountsNow(), "");
  ASSERT_NE(test::ReadFileBytes(GetAccountsFilePath()).find(uniqueId), std::string::npos);
  remote.reset();  // the collection and the thread hold it from here

  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  TDownloadRemoteMailThread* thread = StartDownload();
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(flag + ".held"); }, 60000));
  const test::LinkReply reply = http.Get(LinkPath(
      "DeleteAccount",
      {{"QuorUserId", "bob"}, {"UniqueId", uniqueId}, {"PasswordMD5", MD5HexUpper("pw")}}));
  EXPECT_EQ(reply.Title(), "Account Successfully Deleted");
  EXPECT_EQ(local->RemoteAccounts->Count(), 0);
  ASSERT_TRUE(test::WriteFileBytes(flag, ""));
  ASSERT_TRUE(FinishDownload(thread));
  EXPECT_EQ(Subjects(Unprocessed()), (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
  ASSERT_EQ(SaveAccountsNow(), "");
  EXPECT_EQ(test::ReadFileBytes(GetAccountsFilePath()).find(uniqueId), std::string::npos);
}

class LinkReleasePop3 : public test::Pop3Fixture {};

// Two releases of one backup: poplib fetches two messages holding the
// backup's bytes; DELE of one leaves the other, its file and its text whole;
// the backup itself is never touched.
TEST_F(LinkReleasePop3, TwoReleasesAreTwoMessagesOfTheirOwn) {
  MakeLocalAccount("bob", "secret");
  const std::string backups = GetBackupsDir(kSingleUserName);
  std::filesystem::create_directories(backups);
  const std::string backup =
      "From: a@example.com\r\nTo: bob@example.com\r\nSubject: Held\r\nMessage-ID: "
      "<9@x>\r\n\r\nFirst line\r\n.dotted line\r\n";
  ASSERT_TRUE(test::WriteFileBytes(backups + "/Held.eml", backup));
  {
    test::LinkCommandServer http;
    ASSERT_TRUE(http.Active);
    const std::vector<test::LinkReply> replies =
        http.Fetch({{LinkPath("ReleaseBackup", {{"File", "Held.eml"}})},
                    {LinkPath("ReleaseBackup", {{"File", "Held.eml"}})}});
    ASSERT_EQ(replies[0].Title(), "Backup Released");
    ASSERT_EQ(replies[1].Title(), "Backup Released");
  }
  ASSERT_EQ(Processed().Count(), 2);
  StartServer();
  const std::vector<test::ReaderMessage> both =
      test::ParseReaderOutput(RunClient(test::kPoplibReader));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0].Uidl, both[1].Uidl);
  for (const test::ReaderMessage& m : both) {
    SCOPED_TRACE(m.Uidl);
    EXPECT_NE(m.Text.find(backup), std::string::npos) << m.Text;
    EXPECT_EQ(m.Octets, m.Size);
  }
  const std::vector<std::string> files = {Processed().Snapshot()[0]->GetFileName(),
                                          Processed().Snapshot()[1]->GetFileName()};
  EXPECT_NE(files[0], files[1]);

  test::ParseReaderOutput(RunClient(test::kPoplibReader, {both[0].Uidl}));
  const std::vector<test::ReaderMessage> left =
      test::ParseReaderOutput(RunClient(test::kPoplibReader));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Uidl, both[1].Uidl);
  EXPECT_EQ(left[0].Text, both[1].Text);
  ASSERT_EQ(Processed().Count(), 1);
  EXPECT_TRUE(std::filesystem::exists(Processed().Snapshot()[0]->GetFileName()));
  EXPECT_EQ(test::ReadFileBytes(backups + "/Held.eml"), backup);
}

class LinkFloodPop3 : public test::Pop3Fixture {};

// Another user (nobody) attacks the link server while the user reads mail
// and follows links: first it opens thousands of connections, over
// 127.0.0.1 and ::1 (each refused), then sends from 60 keep-alive
// connections requests of 12 000 header lines (each refused before it is
// read, and closed). The user's link, over both loopbacks, is served all the
// while; refused connections are freed as they come. The reader's and the
// link's times before, during each attack and after are recorded as
// figures, with the memory (not judged: the machine may be loaded).
TEST_F(LinkFloodPop3, AnotherUsersFloodsLeaveTheReaderAndTheLinksAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  MakeLocalAccount("bob", "secret");
  for (int i = 0; i < 145; ++i)
    AddProcessed("Subject: m" + std::to_string(i) + "\r\n\r\n" + std::string(2000, 'b') + "\r\n");
  StartServer();
  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  const test::TempFolder folder = test::TempFolder::ForSockets();
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0777), 0);
  const std::string readerPath = folder.Sub("reader.py");
  ASSERT_TRUE(test::WriteFileBytes(readerPath, test::kPoplibReader));
  const auto readerSeconds = [&] {
    const std::int64_t start = SteadyMilliseconds();
    const test::ProgramRun run = test::RunHandlingEvents(
        {test::PythonPath(), readerPath, std::to_string(FServer->BoundPort()), ""}, {}, 300000);
    const double seconds = (SteadyMilliseconds() - start) / 1000.0;
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(test::ParseReaderOutput(run.Output).size(), 145u);
    return seconds;
  };
  // The user's link over each loopback: served, and its seconds.
  const std::string link = LinkPath("GetUserId", {});
  const auto linkSeconds = [&](const std::string& host) {
    const std::int64_t start = SteadyMilliseconds();
    const test::ProgramRun run = test::RunHandlingEvents(
        {"curl", "-s", "-g", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
         "http://" + host + ":" + std::to_string(http.Server.BoundPort()) + link},
        {}, 90000);
    EXPECT_EQ(run.Output, "200") << host;
    return (SteadyMilliseconds() - start) / 1000.0;
  };
  struct Figures {
    double Reader, Link4, Link6;
    long Rss;
  };
  const auto measure = [&] {
    return Figures{readerSeconds(), linkSeconds("127.0.0.1"), linkSeconds("[::1]"),
                   test::ResidentKilobytes()};
  };
  const Figures before = measure();

  const std::string script = R"PY(
import os, socket, sys, threading, time
PORT = int(sys.argv[1]); DIR = sys.argv[2]; HELD = int(sys.argv[3])
def mark(n): open(os.path.join(DIR, n), "w").write(n)
def told(n): return os.path.exists(os.path.join(DIR, n))
def rest(s):
    data = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                return data
            data += d
    except (OSError, socket.timeout):
        return data
held = [socket.create_connection(("127.0.0.1", PORT), timeout=30) for i in range(HELD)]
time.sleep(1)
refused = other = 0
i = 0
while not told("refusals-done") or refused < 3000:
    s = socket.create_connection(("127.0.0.1" if i % 2 else "::1", PORT), timeout=30)
    if b"Connection refused" in rest(s):
        refused += 1
    else:
        other += 1
    s.close()
    i += 1
    if i == 200:
        mark("refusing")
for s in held:
    s.close()
request = b"GET /GetUserId HTTP/1.1\r\n" + b"X:y\r\n" * 12000 + b"\r\n"
counts = {"sent": 0, "413": 0}
stop = []
def flooder():
    while not stop:
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
            while not stop:
                s.sendall(request)
                counts["sent"] += 1
                r = s.recv(65536)
                if r.startswith(b"HTTP/1.1 403"):
                    counts["413"] += 1
                if not r or b"403" in r[:13]:
                    break
            s.close()
        except OSError:
            pass
threads = [threading.Thread(target=flooder) for _ in range(60)]
for t in threads:
    t.start()
time.sleep(1)
mark("flooding")
while not told("flood-done"):
    time.sleep(0.05)
stop.append(1)
for t in threads:
    t.join()
print("refused=%d other=%d sent=%d toolarge=%d" % (refused, other, counts["sent"], counts["413"]))
)PY";
  const std::string scriptPath = folder.Sub("flood.py");
  ASSERT_TRUE(test::WriteFileBytes(scriptPath, script));
  ASSERT_EQ(::chmod(scriptPath.c_str(), 0644), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  test::ChildOptions options;
  options.StdoutFd = pipeFds[1];
  test::ChildProcess flood;
  ASSERT_TRUE(flood.Start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           test::PythonPath(), scriptPath, std::to_string(http.Server.BoundPort()),
                           folder.Path(), "0"},
                          options))
      << flood.Error();
  ::close(pipeFds[1]);
  const auto waitFor = [&](const std::string& name) {
    return test::RunEventsUntil(
        [&] { return std::filesystem::exists(folder.Sub(name)) || !flood.Running(); }, 300000) &&
           std::filesystem::exists(folder.Sub(name));
  };
  ASSERT_TRUE(waitFor("refusing"));
  const Figures refusing = measure();
  EXPECT_LE(http.Server.ConnectionObjects(), 20u);
  test::WriteFileBytes(folder.Sub("refusals-done"), "");
  ASSERT_TRUE(waitFor("flooding"));
  const Figures flooding = measure();
  test::WriteFileBytes(folder.Sub("flood-done"), "");
  ASSERT_TRUE(test::RunEventsUntil([&] { return !flood.Running(); }, 300000));
  char buffer[4096];
  std::string output;
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(got));
  ::close(pipeFds[0]);
  int refused = 0, other = -1, sent = 0, tooLarge = 0;
  ASSERT_EQ(std::sscanf(output.c_str(), "refused=%d other=%d sent=%d toolarge=%d", &refused, &other,
                        &sent, &tooLarge),
            4)
      << output;
  EXPECT_GE(refused, 3000);
  EXPECT_EQ(other, 0);
  EXPECT_GT(tooLarge, 0);
  // A refused connection may be reset before its refusal is read (the
  // request was not read): refusals, never an answer to the request.
  EXPECT_LE(tooLarge, sent);
  EXPECT_TRUE(test::RunEventsUntil([&] { return http.Server.ConnectionObjects() == 0; }, 30000))
      << http.Server.ConnectionObjects();
  const Figures after = measure();
  for (const auto& [name, f] : {std::pair<const char*, Figures>{"before", before},
                                {"refusing", refusing},
                                {"flooding", flooding},
                                {"after", after}}) {
    RecordProperty(std::string("Figures_") + name,
                   std::to_string(f.Reader) + " s reader, " + std::to_string(f.Link4) + "/" +
                       std::to_string(f.Link6) + " s link, " + std::to_string(f.Rss) + " KiB");
    std::printf("%s: reader %.2f s, link %.3f/%.3f s, RSS %ld KiB\n", name, f.Reader, f.Link4,
                f.Link6, f.Rss);
  }
}

}  // namespace
}  // namespace halvorn
