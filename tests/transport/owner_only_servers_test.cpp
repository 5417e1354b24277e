// The local POP3 and ESMTP servers on a port any user could have taken:
// another user's reader (a second Unix user made for the test) is refused
// in the greeting, on 127.0.0.1 and on [::1], so it never sends its login;
// the owner's reader is served on both. A server whose [::1] port another
// user holds stays off rather than leave a reader told "localhost" to that
// user.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/qt_test_app.h"
#include "platform/socket_owner.h"
#include "support/child_process.h"
#include "support/network_namespace.h"
#include "support/second_user.h"
#include "transport/esmtp_test_support.h"
#include "transport/login_turns.h"
#include "transport/pop3_server.h"
#include "transport/pop3_texts.h"

namespace halvorn {
namespace {

using test::Pop3Step;

class OwnerOnlyServers : public test::EsmtpFixture {
 protected:
  // The dialogue client from a folder the second user may read.
  void UseReadableDialogueScript() {
    ASSERT_EQ(::chmod(FReadable.Path().c_str(), 0755), 0);
    FDialogueScript = FReadable.Sub("pop3_dialogue.py");
    ASSERT_TRUE(test::WriteFileBytes(FDialogueScript,
                                     test::ReadFileBytes(test::DataPath("pop3_dialogue.py"))));
    ASSERT_EQ(::chmod(FDialogueScript.c_str(), 0644), 0);
  }
  test::TempFolder FReadable = test::TempFolder::ForSockets();
};

TEST_F(OwnerOnlyServers, AnotherUsersReaderIsRefusedInTheGreetingOnBothLoopbacks) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const test::SecondUnixUser other;
  if (!other.Made()) GTEST_SKIP() << other.Error();
  UseReadableDialogueScript();
  MakeLocalAccount("bob", "secret");
  // Local connections only, as the program's settings have it: the owner's
  // reader at [::1] is of this machine as at 127.0.0.1.
  StartServer().SetRestrictToLocalHost(true);
  StartSmtp().SetRestrictToLocalHost(true);
  struct TRow {
    const char* Label;
    bool Pop;
    const char* Host;
    bool AsOther;
  };
  const std::vector<TRow> rows = {
      {"POP3, another user", true, "127.0.0.1", true},
      {"POP3, another user on [::1]", true, "::1", true},
      {"POP3, the owner on [::1]", true, "::1", false},
      {"ESMTP, another user", false, "127.0.0.1", true},
      {"ESMTP, another user on [::1]", false, "::1", true},
      {"ESMTP, the owner on [::1]", false, "::1", false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TLoginTurns::Instance().Clear();
    const std::vector<std::string> as = row.AsOther ? other.As() : std::vector<std::string>{};
    if (row.AsOther) {
      // The refusal is the greeting: a reader reads it before its login and
      // sends nothing more.
      const std::vector<Pop3Step> steps = {{std::nullopt, "E"}};
      const std::vector<std::string> lines =
          row.Pop ? Dialogue(steps, as, row.Host) : SmtpDialogue(steps, as, row.Host);
      EXPECT_EQ(lines, (std::vector<std::string>{row.Pop ? "-ERR Connection refused"
                                                         : "554 Connection refused",
                                                 "<EOF>"}));
      continue;
    }
    if (row.Pop) {
      const std::vector<std::string> lines =
          Dialogue({{std::nullopt, "1"}, {"USER bob", "1"}, {"PASS secret", "1"}, {"QUIT", "1"}},
                   as, row.Host);
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], kPop3Banner);
      EXPECT_EQ(lines[2], "+OK bob successfully logged in.");
    } else {
      const std::vector<std::string> lines =
          SmtpDialogue({{std::nullopt, "1"}, {"QUIT", "1"}}, as, row.Host);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].rfind("220 ", 0), 0u) << lines[0];
    }
  }
}

// Whether a connection to `host` (a numeric address) at `port` is taken.
bool Reaches(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool reached = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(found);
  return reached;
}

// Another user holds one loopback of the port: the server stays off on both,
// so the owner's reader at the other loopback meets nothing of ours rather
// than half a server, and once the port is freed the server takes both.
TEST_F(OwnerOnlyServers, AServerWhosePortAnotherUserHoldsOnOneLoopbackStaysOff) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const test::SecondUnixUser other;
  if (!other.Made()) GTEST_SKIP() << other.Error();
  struct TRow {
    const char* Label;
    const char* Held;        // the loopback the other user's program listens on
    const char* Family;      // its socket's family, as Python names it
    const char* Prefix;      // the start of the server's error
    const char* OwnerReader; // the loopback the owner's reader tries meanwhile
  };
  const std::vector<TRow> rows = {
      {"another user on [::1], the owner's reader on 127.0.0.1", "::1", "AF_INET6", "[::1]: ",
       "127.0.0.1"},
      {"another user on 127.0.0.1, the owner's reader on [::1]", "127.0.0.1", "AF_INET", "",
       "::1"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    std::vector<std::string> argv = other.As();
    argv.insert(argv.end(), {test::PythonPath(), "-c",
                             std::string("import socket, time\ns = socket.socket(socket.") +
                                 row.Family + ")\ns.bind(('" + row.Held +
                                 "', 2040))\ns.listen()\ntime.sleep(120)\n"});
    test::ChildProcess holder;
    ASSERT_TRUE(holder.Start(argv)) << holder.Error();
    std::uint32_t uid = 0;
    ASSERT_TRUE(test::RunEventsUntil([&] { return platform::FindTcpListenerOwner(2040, uid); },
                                     30000))
        << "the second user's listener on " << row.Held << " never showed in the socket table";
    TPop3Server server;
    server.SetPort(2040);
    const std::string error = server.SetActive(true);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.rfind(row.Prefix, 0), 0u) << error;
    EXPECT_FALSE(server.Active());
    EXPECT_FALSE(Reaches(row.OwnerReader, 2040)) << "a half of the server listens";
    // Nothing of it stays on the other loopback either: once freed, the
    // port is taken on both.
    TPop3Server second;
    second.SetPort(2040);
    holder.Stop();
    ASSERT_TRUE(test::RunEventsUntil([&] { return !platform::FindTcpListenerOwner(2040, uid); },
                                     30000))
        << "port 2040 never left the socket table after the holder ended";
    EXPECT_EQ(second.SetActive(true), "");
    EXPECT_TRUE(second.Active());
    EXPECT_TRUE(Reaches(row.Held, 2040));
    EXPECT_TRUE(Reaches(row.OwnerReader, 2040));
  }
}

}  // namespace
}  // namespace halvorn
