// The local servers served without a window: the window's parts (state
// lines, questions, the retry's timer) are stand-ins the test drives, so
// the order between the two servers' port searches shows step by step.
// The ports are fixed, so the test runs in a network namespace of its own.
#include <string>
#include <vector>

#include "support/held_port.h"
#include "support/network_namespace.h"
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
  int noFreePort = 0;
  TLocalServers::THooks hooks;
  hooks.ShowPop3State = [&](const std::string& text) { pop3State = text; };
  hooks.ShowSmtpState = [&](const std::string& text) { smtpState = text; };
  hooks.StartPop3Retry = [&](int ms) { retryMs = ms; };
  hooks.StopPop3Retry = [&] { retryMs = 0; };
  hooks.Pop3RetryPending = [&] { return retryMs > 0; };
  hooks.NoFreePortFound = [&](bool) {
    ++noFreePort;
    return TNoFreePortAnswer::Ignore;
  };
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
  EXPECT_EQ(noFreePort, 0);

  servers.StopEsmtp();
  EXPECT_EQ(servers.Esmtp(), nullptr);
  EXPECT_EQ(smtpState, "ESMTP server: inactive (stopped)");
}

}  // namespace
}  // namespace halvorn::test
