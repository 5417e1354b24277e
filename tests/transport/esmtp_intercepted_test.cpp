// Intercepted sessions of the local ESMTP server: smtplib runs under the
// interception library and connects to its real server on port 25 inside a
// network namespace of the test's own; a stand-in of the main window's
// request handler redirects it to the local server, as the main window
// does, and records the original destination in the mapping table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/intercept/ip_mapping.h"
#include "foundation/intercept/lsp_binding.h"
#include "foundation/intercept/lsp_requests.h"
#include "foundation/net/host_names.h"
#include "foundation/text/numbers.h"
#include "foundation/text/scrambled_texts.h"
#include "support/network_namespace.h"
#include "transport/esmtp_test_support.h"

namespace halvorn {
namespace {

class EsmtpIntercepted : public test::EsmtpFixture {
 protected:
  // Redirects every SMTP connection of a program under the library to the
  // local ESMTP server; the process ids asked for go to FAskedFor.
  void RedirectToSmtpServer() {
    ASSERT_TRUE(StartLspListener());
    const std::uint16_t port = static_cast<std::uint16_t>(FSmtp->BoundPort());
    SetLspRequestHandler([this, port](std::uint32_t msg, std::uintptr_t wParam, std::uintptr_t) {
      if (msg != WM_LSP_SMTP_REQUEST) return;
      auto* record = static_cast<std::uint8_t*>(LspGetRedirectTable());
      if (record == nullptr) return;
      TIPMappingEntry entry;
      std::memcpy(&entry.Original, record, 16);
      entry.Redirected = entry.Original;
      entry.Redirected.Address = (RandomLoopbackAddress() & 0xFFFF00FFu) | (66u << 8);
      entry.Redirected.Port = htons(port);
      entry.ProcessId = static_cast<std::uint32_t>(wParam);
      FAskedFor.push_back(entry.ProcessId);
      std::memcpy(record, &entry.Redirected, 16);
      IPMapping().Add(entry);
    });
  }

  // A listener on 127.0.0.9:25 that never answers: the kernel completes
  // the handshake, which is all the destination check asks.
  int ListenAtDestination() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(25);
    address.sin_addr.s_addr = inet_addr("127.0.0.9");
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 8), 0);
    return listener;
  }

  // Outgoing mail is held, so intercepted sessions are received here
  // rather than relayed to their destination.
  static void HoldOutgoingMail() {
    TProcessingOptions options = GetProcessingOptions(kSingleUserName);
    options.NumSecsDelay = 60;
    SetProcessingOptions(kSingleUserName, options);
  }

  std::vector<std::uint32_t> FAskedFor;
};

// smtplib, intercepted on its way to 127.0.0.9:25, sends a message that
// carries a Received line with the given id token. A verdict on a process
// holds only while it lives, so the sender is a child that stays alive
// (30 s at most) after it has sent; the parent prints its process id and
// what it got, then ends.
const char* const kInterceptedSender = R"PY(
import os, smtplib, sys, time
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read_end)
    s = smtplib.SMTP("127.0.0.9", 25, timeout=60)
    s.ehlo("reader.test")
    body = ("Received: from relay.test by hop.test id %s; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
            "Subject: intercepted\r\n\r\nbody\r\n" % sys.argv[1]).encode()
    refused = len(s.sendmail("bob@local.test", ["bob@local.test"], body))
    s.quit()
    os.write(write_end, ("refused %d\n" % refused).encode())
    os.close(write_end)
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    time.sleep(30)
    os._exit(0)
os.close(write_end)
print("pid", pid)
print(os.read(read_end, 100).decode().strip())
)PY";

// The message's own Received line marks a loop through this server: the
// sending process is let through from then on and no second Received line
// goes in. Another installation's token is only a hop: the process stays
// redirected and our line goes first. Either way "TargetIP" is stored.
TEST_F(EsmtpIntercepted, ALoopIsCaughtByTheReceivedIdOfThisInstallation) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  MakeLocalAccount("bob", "secret");
  HoldOutgoingMail();
  StartSmtp();
  const int listener = ListenAtDestination();
  RedirectToSmtpServer();
  const std::int64_t own = SmtpInstallationNumber();
  test::TempFolder scripts;
  const std::string script = scripts.Sub("sender.py");
  ASSERT_TRUE(test::WriteFileBytes(script, kInterceptedSender));
  // Ours: a trace id, and the installation's number of earlier versions;
  // another installation's of either kind is only a hop.
  const struct {
    bool Mine;
    std::string Token;
    const char* Name;
  } tokens[] = {{true, MakeOwnTraceId(), "this installation's trace id"},
                {true, MakeScrambledNumberText(own), "this installation's older token"},
                {false, "0123456789abcdef0123456789abcdef", "another installation's trace id"},
                {false, MakeScrambledNumberText(own ^ 0x2A2A), "another installation's token"}};
  for (const auto& row : tokens) {
    SCOPED_TRACE(row.Name);
    const bool mine = row.Mine;
    ClearQueues();
    FAskedFor.clear();
    const std::string& token = row.Token;
    const std::string output =
        RunSmtpClient({Wrapper(), test::PythonPath(), script, token}, KeyEnvironment());
    std::uint32_t pid = 0;
    for (const std::string& line : test::OutputLines(output))
      if (line.rfind("pid ", 0) == 0) pid = static_cast<std::uint32_t>(std::stoul(line.substr(4)));
    ASSERT_NE(pid, 0u) << output;
    EXPECT_NE(output.find("refused 0"), std::string::npos) << output;
    EXPECT_EQ(FAskedFor, std::vector<std::uint32_t>{pid});
    EXPECT_EQ(IgnoredProcessIds().Contains(pid), mine);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_EQ(Unprocessed().Count(), 1);
    const TEmailMsgRef msg = Unprocessed().Snapshot().front();
    EXPECT_EQ(msg->GetProperty("TargetIP"), "127.0.0.9");
    const test::StoredSmtpMessage stored = test::ReadStoredSmtpMessage(msg->GetFileName());
    EXPECT_EQ(stored.ReceivedCount, mine ? 1 : 2);
    // The first Received line: the sender's own, or ours naming the
    // destination.
    const std::string text = test::ReadFileBytes(msg->GetFileName());
    const std::string first = text.substr(text.find("\r\n") + 2);
    if (mine) {
      EXPECT_EQ(first.rfind("Received: from relay.test by hop.test id " + token, 0), 0u) << text;
    } else {
      EXPECT_EQ(first.rfind("Received: from reader.test (", 0), 0u) << text;
      EXPECT_NE(first.find(" for 127.0.0.9 with ESMTP"), std::string::npos) << text;
    }
  }
  ::close(listener);
}

// A destination that never answers holds the intercepted reader's banner
// for the 10 s of the check, then the reader is told; a line it sends
// meanwhile is asked to wait for the greeting; and the main thread serves:
// a POP3 reader's NOOPs are answered within a second.
const char* const kSilentDestinationProbe = R"PY(
import binascii, poplib, socket, sys, threading, time
smtp_port, pop_port = int(sys.argv[1]), int(sys.argv[2])
result = {}
def smtp():
    s = socket.socket()
    s.settimeout(30)
    s.bind(("127.66.0.8", 0))
    start = time.monotonic()
    s.connect(("127.0.0.1", smtp_port))
    # A line before the banner is answered, and the banner still waits.
    s.sendall(b"NOOP\r\n")
    f = s.makefile("rb")
    result["early"] = f.readline()
    line = f.readline()
    result["banner"] = (time.monotonic() - start, line)
    s.close()
t = threading.Thread(target=smtp)
t.start()
p = poplib.POP3("127.0.0.1", pop_port, timeout=30)
p.user("bob")
p.pass_("secret")
slowest, count = 0.0, 0
while t.is_alive():
    start = time.monotonic()
    p.noop()
    slowest = max(slowest, time.monotonic() - start)
    count += 1
    time.sleep(0.2)
p.quit()
t.join()
elapsed, line = result["banner"]
print("early %s" % binascii.hexlify(result["early"]).decode())
print("banner %.3f %s" % (elapsed, binascii.hexlify(line).decode()))
print("noops %d %.3f" % (count, slowest))
)PY";

TEST_F(EsmtpIntercepted, ASilentDestinationHoldsTheBannerWhileThePop3ServerServes) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  // 127.0.0.10:25 takes one connection into its queue and never accepts
  // it: the handshakes of any more go unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(25);
  address.sin_addr.s_addr = inet_addr("127.0.0.10");
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  MakeLocalAccount("bob", "secret");
  HoldOutgoingMail();
  StartSmtp();
  StartServer();
  TIPMappingEntry entry;
  entry.Redirected.Address = inet_addr("127.66.0.8");
  entry.Original.Address = inet_addr("127.0.0.10");
  entry.Original.Port = htons(25);
  entry.ProcessId = 4250;
  IPMapping().Add(entry);
  const std::string output =
      RunSmtpScript(kSilentDestinationProbe, {std::to_string(FServer->BoundPort())}, 60000);
  double elapsed = 0;
  std::string banner;
  std::string early;
  int noops = 0;
  double slowest = 99;
  for (const std::string& line : test::OutputLines(output)) {
    char hex[512] = {};
    if (std::sscanf(line.c_str(), "banner %lf %511s", &elapsed, hex) == 2)
      banner = test::BytesFromHex(hex);
    std::sscanf(line.c_str(), "noops %d %lf", &noops, &slowest);
    if (line.rfind("early ", 0) == 0) early = test::BytesFromHex(line.substr(6));
  }
  EXPECT_EQ(early, "554 Please wait for the greeting.\r\n") << output;
  EXPECT_EQ(banner,
            "420 Could not establish a connection to your mail server at 127.0.0.10 Halvorn ESMTP "
            "server signing off\r\n")
      << output;
  EXPECT_GE(elapsed, 9.5) << output;
  EXPECT_LT(elapsed, 20.0) << output;
  EXPECT_GE(noops, 10) << output;
  EXPECT_LT(slowest, 1.0) << output;
  ::close(queued);
  ::close(listener);
}

}  // namespace
}  // namespace halvorn
