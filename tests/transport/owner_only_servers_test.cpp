// The local POP3 and ESMTP servers on a port any user could have taken:
// another user's reader (a second Unix user made for the test) is refused
// in the greeting, on 127.0.0.1 and on [::1], so it never sends its login;
// the owner's reader is served on both. A server whose [::1] port another
// user holds stays off rather than leave a reader told "localhost" to that
// user.
#include <sys/stat.h>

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

TEST_F(OwnerOnlyServers, AServerWhoseIPv6PortAnotherUserHoldsStaysOff) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const test::SecondUnixUser other;
  if (!other.Made()) GTEST_SKIP() << other.Error();
  std::vector<std::string> argv = other.As();
  argv.insert(argv.end(), {test::PythonPath(), "-c",
                           "import socket, time\ns = socket.socket(socket.AF_INET6)\n"
                           "s.bind(('::1', 2040))\ns.listen()\ntime.sleep(120)\n"});
  test::ChildProcess holder;
  ASSERT_TRUE(holder.Start(argv)) << holder.Error();
  std::uint32_t uid = 0;
  ASSERT_TRUE(test::RunEventsUntil([&] { return platform::FindTcpListenerOwner(2040, uid); },
                                   30000))
      << "the second user's listener on [::1]:2040 never showed in the socket table";
  TPop3Server server;
  server.SetPort(2040);
  const std::string error = server.SetActive(true);
  EXPECT_EQ(error.rfind("[::1]: ", 0), 0u) << error;
  EXPECT_FALSE(server.Active());
  // Nothing of it stays on 127.0.0.1 either.
  TPop3Server second;
  second.SetPort(2040);
  holder.Stop();
  EXPECT_EQ(second.SetActive(true), "");
  EXPECT_TRUE(second.Active());
}

}  // namespace
}  // namespace halvorn
