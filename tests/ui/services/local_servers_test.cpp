// The local servers served without a window: the window's parts (state
// lines, the retry's timer) are stand-ins the test drives, so the order
// between the two servers' port searches shows step by step. The ports are
// fixed, so the tests run in a network namespace of their own.
#include <string>
#include <vector>

#include "foundation/time/clock.h"
#include "platform/qt_test_app.h"
#include "platform/socket_owner.h"
#include "support/child_process.h"
#include "support/held_port.h"
#include "support/network_namespace.h"
#include "support/second_user.h"
#include "ui/app/settings_file.h"
#include "ui/main_form_test_support.h"
#include "ui/services/local_servers.h"

namespace halvorn::test {
namespace {

TEST_F(MainFormTest, TheEsmtpSearchWaitsForThePop3RetryWithoutAWindow) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  UiMode.store(kUiModeLite);
  HeldPort pop(110);
  HeldPort smtp(25);
  TSettingsFields fields;
  fields.PopServerActiveCheckBox = true;
  fields.SMTPActiveCheckBox = true;
  std::string pop3State;
  std::string smtpState;
  int retryMs = 0;  // the stand-in timer: waiting while above 0
  TLocalServers::THooks hooks;
  hooks.ShowPop3State = [&](const std::string& text) { pop3State = text; };
  hooks.ShowSmtpState = [&](const std::string& text) { smtpState = text; };
  hooks.StartPop3Retry = [&](int ms) { retryMs = ms; };
  hooks.StopPop3Retry = [&] { retryMs = 0; };
  hooks.Pop3RetryPending = [&] { return retryMs > 0; };
  TLocalServers servers(fields, std::move(hooks));
  servers.SetPortRetryWaitMs(1234);

  servers.UpdatePop3(TUpdateSender::Window);
  EXPECT_EQ(retryMs, 1234);
  EXPECT_FALSE(servers.Pop3()->Active());
  EXPECT_EQ(pop3State, "POP3 server: inactive (port 110 is taken; trying again)");
  servers.UpdateSmtp(TUpdateSender::Window);
  EXPECT_FALSE(servers.Esmtp()->Active());
  EXPECT_EQ(smtpState, "ESMTP server: inactive (waiting for the POP3 server's port)");

  // The timer ends: the POP3 server takes the first automatic port, and the
  // ESMTP update that waited goes on to the next.
  retryMs = 0;
  servers.RetryPop3Port();
  EXPECT_EQ(servers.Pop3()->BoundPort(), 2000);
  EXPECT_EQ(servers.Esmtp()->BoundPort(), 2010);
  EXPECT_TRUE(servers.PopPortAuto());
  EXPECT_TRUE(servers.SmtpPortAuto());
  EXPECT_EQ(fields.PortEdit, "2000");
  EXPECT_EQ(fields.SmtpPortEdit, "2010");
  EXPECT_EQ(pop3State, "POP3 server: listening on port 2000 (chosen automatically)");
  EXPECT_EQ(smtpState, "ESMTP server: listening on port 2010 (chosen automatically)");
  EXPECT_EQ(servers.HeldNote(), "");

  servers.StopEsmtp();
  EXPECT_EQ(servers.Esmtp(), nullptr);
  EXPECT_EQ(smtpState, "ESMTP server: inactive (stopped)");
}

// A second Unix user holding the ports: a fixed port is never swapped for
// another, no free automatic port leaves the server off; either way the
// state names the port and the user holding it, the check box keeps the
// user's wish, and each server comes up on its own port once the ports are
// freed, without a restart.
TEST_F(MainFormTest, PortsAnotherUserHoldsAreNamedAndTakenOnceFreed) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const SecondUnixUser other;
  if (!other.Made()) GTEST_SKIP() << other.Error();
  struct TRow {
    const char* Label;
    bool Fixed;
    const char* Pop3Held;  // the state line while held, after "POP3 server: inactive ("
    int Pop3Port;          // where it comes up once freed
  };
  const std::string who = other.Name() + " (uid " + std::to_string(other.Uid()) + ")";
  const std::vector<TRow> rows = {
      {"fixed ports", true, "port 2100 is held by ", 2100},
      {"automatic ports, none free", false,
       "no free port from 2000 to 3010; port 2000 is held by ", 2000},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    UiMode.store(kUiModeLite);
    // The second user's program takes the ports first: the fixed ones, or
    // every automatic one.
    std::string ports = row.Fixed ? "[2100, 2110]" : "range(2000, 3011, 10)";
    std::vector<std::string> argv = other.As();
    argv.insert(argv.end(),
                {PythonPath(), "-c",
                 "import socket, time\nheld = []\nfor p in " + ports +
                     ":\n    s = socket.socket()\n    s.bind(('127.0.0.1', p))\n    s.listen()\n"
                     "    held.append(s)\ntime.sleep(300)\n"});
    ChildProcess holder;
    ASSERT_TRUE(holder.Start(argv)) << holder.Error();
    const int last = row.Fixed ? 2110 : 3010;
    std::uint32_t uid = 0;
    ASSERT_TRUE(RunEventsUntil(
        [&] { return platform::FindTcpListenerOwner(static_cast<std::uint16_t>(last), uid); },
        30000))
        << "the second user's ports never showed in the socket table";

    TSettingsFields fields;
    fields.PortEdit = row.Fixed ? "2100" : "2000";
    fields.SmtpPortEdit = row.Fixed ? "2110" : "2010";
    fields.AutoSelectPopPortCheckBox = !row.Fixed;
    fields.AutoSelectSmtpPortCheckBox = !row.Fixed;
    std::string pop3State, smtpState;
    TLocalServers::THooks hooks;
    hooks.ShowPop3State = [&](const std::string& text) { pop3State = text; };
    hooks.ShowSmtpState = [&](const std::string& text) { smtpState = text; };
    TLocalServers servers(fields, std::move(hooks));
    servers.SetPortRetryWaitMs(0);
    servers.UpdatePop3(TUpdateSender::Window);
    servers.UpdateSmtp(TUpdateSender::Window);
    EXPECT_FALSE(servers.Pop3()->Active());
    EXPECT_FALSE(servers.Esmtp()->Active());
    EXPECT_EQ(pop3State, std::string("POP3 server: inactive (") + row.Pop3Held + who +
                             "; trying again every 30 s)");
    EXPECT_NE(smtpState.find("is held by " + who), std::string::npos) << smtpState;
    // Never swapped: the reader's port stays what the user gave.
    if (row.Fixed) {
      EXPECT_EQ(fields.PortEdit, "2100");
      EXPECT_EQ(fields.SmtpPortEdit, "2110");
      EXPECT_FALSE(servers.PopPortAuto());
    }
    EXPECT_TRUE(fields.PopServerActiveCheckBox);
    EXPECT_TRUE(fields.SMTPActiveCheckBox);
    const std::string note = servers.HeldNote();
    EXPECT_NE(note.find("POP3 server off: port " + std::to_string(row.Pop3Port) +
                        " is held by " + who),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("ESMTP server off: "), std::string::npos) << note;

    // A try before the ports are freed changes nothing.
    servers.RetryHeldPortsNow();
    servers.RetryHeldPorts(SteadyMilliseconds());
    EXPECT_FALSE(servers.Pop3()->Active());

    holder.Stop();
    ASSERT_TRUE(RunEventsUntil(
        [&] { return !platform::FindTcpListenerOwner(static_cast<std::uint16_t>(last), uid); },
        30000))
        << "the second user's ports were never freed";
    // The first call arms the clock; a call 30 s later tries.
    const std::int64_t now = SteadyMilliseconds();
    servers.RetryHeldPorts(now);
    servers.RetryHeldPorts(now + kHeldPortRetryMs - 1);
    EXPECT_FALSE(servers.Pop3()->Active());
    servers.RetryHeldPorts(now + kHeldPortRetryMs);
    EXPECT_TRUE(servers.Pop3()->Active());
    EXPECT_TRUE(servers.Esmtp()->Active());
    EXPECT_EQ(servers.Pop3()->BoundPort(), row.Pop3Port);
    EXPECT_EQ(servers.Esmtp()->BoundPort(), row.Fixed ? 2110 : 2010);
    EXPECT_EQ(servers.HeldNote(), "");
    EXPECT_EQ(pop3State.rfind("POP3 server: listening on port " + std::to_string(row.Pop3Port), 0),
              0u)
        << pop3State;
  }
}

}  // namespace
}  // namespace halvorn::test
