// The local POP3 server's port as the main window applies it: port 110 when
// free, else (outside Power User mode) the first free one of 2000, 2010, ...
// up to 3010; past that the server stays inactive and the log says why. The
// ports are fixed, so the test runs in a network namespace of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/files/registry_settings.h"
#include "foundation/time/clock.h"
#include "message/message_checksums.h"
#include "message/page_texts.h"
#include "platform/dialogs.h"
#include "platform/message_dialog.h"
#include "platform/qt_text.h"
#include "platform/socket_owner.h"
#include "processing/link/link_server.h"
#include "processing/link/report_images.h"
#include "support/child_process.h"
#include "support/held_port.h"
#include "support/network_namespace.h"
#include "support/second_user.h"
#include "ui/main_form_test_support.h"
#include "ui/window_layout_check.h"

namespace halvorn::test {
namespace {

TEST_F(MainFormTest, ATakenPortMovesTheServerToTheFirstFreeAutomaticPort) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    std::vector<int> Held;
    int Mode;
    bool AutoSelect;
    int Port;  // 0: inactive
    bool Auto;
    const char* State;
  } rows[] = {
      {"110 free", {}, 0, true, 110, false, "POP3 server: listening on port 110"},
      {"110 taken",
       {110},
       0,
       true,
       2000,
       true,
       "POP3 server: listening on port 2000 (chosen automatically)"},
      {"110, 2000 and 2010 taken",
       {110, 2000, 2010},
       1,
       true,
       2020,
       true,
       "POP3 server: listening on port 2020 (chosen automatically)"},
      // A port the user fixed is never swapped, whatever the mode.
      {"Advanced mode, 110 fixed and taken",
       {110},
       1,
       false,
       0,
       false,
       "POP3 server: inactive (port 110 is held by root (uid 0); trying again every 30 s)"},
      {"Power User mode with automatic choice",
       {110},
       2,
       true,
       2000,
       true,
       "POP3 server: listening on port 2000 (chosen automatically)"},
      {"Power User mode, 110 fixed and taken",
       {110},
       2,
       false,
       0,
       false,
       "POP3 server: inactive (port 110 is held by root (uid 0); trying again every 30 s)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    UiMode.store(row.Mode);
    std::vector<std::unique_ptr<test::HeldPort>> held;
    for (int port : row.Held) held.push_back(std::make_unique<test::HeldPort>(port));
    TMainQuorForm& form = Form();
    form.AutoSelectPopPortCheckBox = row.AutoSelect;
    form.UpdatePop3Server(TUpdateSender::Window);
    EXPECT_EQ(form.Pop3Server1()->Active(), row.Port != 0);
    if (row.Port != 0) {
      EXPECT_EQ(form.Pop3Server1()->BoundPort(), row.Port);
    }
    // Off for a held port, the switch keeps the user's wish.
    EXPECT_TRUE(form.PopServerActiveCheckBox);
    EXPECT_EQ(form.Servers().PopPortAuto(), row.Auto);
    EXPECT_EQ(FindControl<QLabel>(form, "Pop3ServerStateLabel")->text().toStdString(), row.State);
  }
}

// The reader was set up against the automatic ports of the last start; a
// start that takes others says so in the state lines, the tray's note and
// the log, naming the old port and who listens there now, and saves the
// new ones for the next start. The other user's program takes the last
// start's POP3 port first.
TEST_F(MainFormTest, AnAutomaticPortOtherThanTheLastStartsIsToldWithItsHolder) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const SecondUnixUser other;
  if (!other.Made()) GTEST_SKIP() << other.Error();
  const std::string who = other.Name() + " (uid " + std::to_string(other.Uid()) + ")";
  std::vector<std::string> argv = other.As();
  argv.insert(argv.end(), {PythonPath(), "-c",
                           "import socket, time\ns = socket.socket()\n"
                           "s.bind(('127.0.0.1', 2000))\ns.listen()\ntime.sleep(300)\n"});
  ChildProcess holder;
  ASSERT_TRUE(holder.Start(argv)) << holder.Error();
  std::uint32_t uid = 0;
  ASSERT_TRUE(RunEventsUntil([&] { return platform::FindTcpListenerOwner(2000, uid); }, 30000))
      << "the second user's port 2000 never showed in the socket table";
  struct Row {
    const char* Name;
    const char* LastPop;  // as the settings file holds them; "" for a first start
    const char* LastSmtp;
    bool HolderRuns;
    int Pop;
    int Smtp;
    std::string PopMoved;  // after "not on the last start's port "; "" when not moved
    std::string SmtpMoved;
  } rows[] = {
      {"the other user holds the last start's POP3 port", "2000", "2010", true, 2010, 2020,
       "2000, where the reader still points; port 2000 is held by " + who,
       "2010, where the reader still points; port 2010 is this program's POP3 server now"},
      {"a lower port was freed since", "2010", "2020", false, 2000, 2010,
       "2010, where the reader still points; nothing listens on port 2010",
       "2020, where the reader still points; nothing listens on port 2020"},
      {"the same ports as the last start", "2000", "2010", false, 2000, 2010, "", ""},
      {"a first start", "", "", false, 2000, 2010, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    if (!row.HolderRuns && holder.Running()) {
      holder.Stop();
      ASSERT_TRUE(RunEventsUntil([&] { return !platform::FindTcpListenerOwner(2000, uid); }, 30000))
          << "port 2000 never left the socket table after the holder ended";
    }
    FForm.reset();
    UiMode.store(kUiModeLite);
    // Ports 110 and 25 are held as an ordinary user finds them.
    const test::HeldPort pop3Usual(110);
    const test::HeldPort smtpUsual(25);
    LogRecorder log;
    TMainQuorForm& form = Form();
    form.LastAutoPopPort = row.LastPop;
    form.LastAutoSmtpPort = row.LastSmtp;
    form.UpdatePop3Server(TUpdateSender::Window);
    form.UpdateSmtpServer(TUpdateSender::Window);
    ASSERT_TRUE(form.Pop3Server1()->Active());
    ASSERT_TRUE(form.ESMTPServer1()->Active());
    EXPECT_EQ(form.Pop3Server1()->BoundPort(), row.Pop);
    EXPECT_EQ(form.ESMTPServer1()->BoundPort(), row.Smtp);
    const auto state = [](const char* name, int port, const std::string& moved) {
      return std::string(name) + " server: listening on port " + std::to_string(port) +
             " (chosen automatically" +
             (moved.empty() ? "" : "; not on the last start's port " + moved) + ")";
    };
    EXPECT_EQ(FindControl<QLabel>(form, "Pop3ServerStateLabel")->text().toStdString(),
              state("POP3", row.Pop, row.PopMoved));
    std::string note;
    if (!row.PopMoved.empty())
      note = "POP3 server on port " + std::to_string(row.Pop) + ", not on the last start's port " +
             row.PopMoved;
    if (!row.SmtpMoved.empty())
      note += "\nESMTP server on port " + std::to_string(row.Smtp) +
              ", not on the last start's port " + row.SmtpMoved;
    // The tray's tip says the same note.
    EXPECT_EQ(form.HeldServersNote(), note);
    int told = 0;
    for (const LogRecorder::TRecord& record : LogRecorder::Records())
      if (record.Error && record.Text.find("chosen automatically, not on the last start's port ") !=
                              std::string::npos)
        ++told;
    EXPECT_EQ(told, (row.PopMoved.empty() ? 0 : 1) + (row.SmtpMoved.empty() ? 0 : 1));
    // The next start compares with this one's ports.
    EXPECT_EQ(form.LastAutoPopPort, std::to_string(row.Pop));
    EXPECT_EQ(form.LastAutoSmtpPort, std::to_string(row.Smtp));
    const std::string saved = form.BuildSettingsText();
    EXPECT_NE(saved.find("LastAutoPort=" + std::to_string(row.Pop) + "\r\n"), std::string::npos);
    EXPECT_NE(saved.find("LastAutoPort=" + std::to_string(row.Smtp) + "\r\n"), std::string::npos);
  }
}

// Past the last automatic port the server stays off without a question,
// names the port and the user holding it, keeps the user's wish to have it
// on, and comes up by itself once a port is freed.
TEST_F(MainFormTest, PastTheLastAutomaticPortTheServerStaysOffAndIsTriedAgain) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  std::vector<std::unique_ptr<test::HeldPort>> held;
  held.push_back(std::make_unique<test::HeldPort>(110));
  for (int port = 2000; port <= 3010; port += 10) held.push_back(std::make_unique<test::HeldPort>(port));
  LogRecorder log;
  int questions = 0;
  platform::SetMessageDlgAnswerHook([&](const std::string&, int, platform::TMsgDlgButtons) {
    ++questions;
    return platform::mrAbort;
  });
  TMainQuorForm& form = Form();
  form.UpdatePop3Server(TUpdateSender::Window);
  platform::SetMessageDlgAnswerHook({});
  EXPECT_EQ(questions, 0);
  EXPECT_FALSE(platform::ApplicationTerminating());
  EXPECT_FALSE(form.Pop3Server1()->Active());
  EXPECT_TRUE(form.PopServerActiveCheckBox);
  EXPECT_EQ(FindControl<QLabel>(form, "Pop3ServerStateLabel")->text().toStdString(),
            "POP3 server: inactive (no free port from 2000 to 3010; port 2000 is held by root "
            "(uid 0); trying again every 30 s)");
  EXPECT_EQ(form.Servers().HeldNote(), "POP3 server off: port 2000 is held by root (uid 0)");
  int searched = 0;
  int failed = 0;
  bool told = false;
  for (const LogRecorder::TRecord& record : LogRecorder::Records()) {
    if (record.Text.rfind("Port ", 0) == 0 &&
        record.Text.find("; looking for a free port") != std::string::npos)
      ++searched;
    if (record.Text.rfind("Could not aquire port ", 0) == 0) ++failed;
    told = told || record.Text.rfind("The POP3 server is off: no free port from 2000", 0) == 0;
  }
  // 110 and the 102 automatic ports: the search goes on past all but the
  // last, which alone is a failure.
  EXPECT_EQ(searched, 102);
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(told);
  // Once the ports are freed, the next try takes the first automatic one.
  held.clear();
  form.Servers().RetryHeldPortsNow();
  form.Servers().RetryHeldPorts(SteadyMilliseconds());
  EXPECT_TRUE(form.Pop3Server1()->Active());
  EXPECT_EQ(form.Pop3Server1()->BoundPort(), 2000);
  EXPECT_TRUE(form.Servers().PopPortAuto());
  EXPECT_EQ(form.Servers().HeldNote(), "");
}

// A port the user fixed (automatic choice off), taken at a start, is never
// swapped for another, in any mode and without a question: the reader points
// at it. The server stays off and says who holds the port.
TEST_F(MainFormTest, AFixedPortIsNeverSwapped) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    bool Pop;
    int Mode;
  } rows[] = {
      {"POP, Power User", true, kUiModePowerUser},
      {"SMTP, Power User", false, kUiModePowerUser},
      {"POP, Lite", true, kUiModeLite},
      {"SMTP, Advanced", false, kUiModeAdvanced},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    UiMode.store(row.Mode);
    test::HeldPort held(row.Pop ? 2100 : 2110);
    int questions = 0;
    platform::SetMessageDlgAnswerHook([&](const std::string&, int, platform::TMsgDlgButtons) {
      ++questions;
      return platform::mrYes;
    });
    TMainQuorForm& form = Form();
    form.AutoSelectPopPortCheckBox = false;
    form.AutoSelectSmtpPortCheckBox = false;
    if (row.Pop) {
      form.PortEdit = "2100";
      form.UpdatePop3Server(TUpdateSender::Window);
      EXPECT_FALSE(form.Pop3Server1()->Active());
      EXPECT_EQ(form.PortEdit, "2100");
      EXPECT_EQ(FindControl<QLabel>(form, "Pop3ServerStateLabel")->text().toStdString(),
                "POP3 server: inactive (port 2100 is held by root (uid 0); trying again every "
                "30 s)");
    } else {
      form.SmtpPortEdit = "2110";
      form.UpdateSmtpServer(TUpdateSender::Window);
      EXPECT_FALSE(form.ESMTPServer1()->Active());
      EXPECT_EQ(form.SmtpPortEdit, "2110");
      EXPECT_EQ(form.Servers().HeldNote(), "ESMTP server off: port 2110 is held by root (uid 0)");
    }
    platform::SetMessageDlgAnswerHook({});
    EXPECT_EQ(questions, 0);
  }
}

// The owner types another port while a fixed one is held, and the other
// program frees or keeps its ports meanwhile: the server goes to the typed
// port at once when it is free, the held one is forgotten (a retry never
// goes back to it), and once every port is free the retry takes the typed
// one.
TEST_F(MainFormTest, APortTypedWhileTheFixedOneIsHeldIsWhereTheServerGoes) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    bool Pop;
    bool OldFreedFirst;  // the held port is freed before the owner types the new one
    bool NewHeld;        // the typed port is held too
  } rows[] = {
      {"POP, the old port still held, the new one free", true, false, false},
      {"POP, the old port freed meanwhile, the new one held too", true, true, true},
      {"SMTP, the old port freed meanwhile, the new one free", false, true, false},
      {"SMTP, both held", false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    const int oldPort = row.Pop ? 2100 : 2110;
    const int newPort = row.Pop ? 2150 : 2160;
    auto oldHeld = std::make_unique<test::HeldPort>(oldPort);
    std::unique_ptr<test::HeldPort> newHeld;
    if (row.NewHeld) newHeld = std::make_unique<test::HeldPort>(newPort);
    TMainQuorForm& form = Form();
    form.AutoSelectPopPortCheckBox = false;
    form.AutoSelectSmtpPortCheckBox = false;
    std::string& edit = row.Pop ? form.PortEdit : form.SmtpPortEdit;
    const auto update = [&](TUpdateSender sender) {
      if (row.Pop)
        form.UpdatePop3Server(sender);
      else
        form.UpdateSmtpServer(sender);
    };
    const auto server = [&]() -> TQuorServer& {
      if (row.Pop) return *form.Pop3Server1();
      return *form.ESMTPServer1();
    };
    edit = std::to_string(oldPort);
    update(TUpdateSender::Window);
    ASSERT_FALSE(server().Active());
    if (row.OldFreedFirst) oldHeld.reset();
    edit = std::to_string(newPort);
    update(row.Pop ? TUpdateSender::PortEdit : TUpdateSender::SmtpPortEdit);
    EXPECT_EQ(server().Active(), !row.NewHeld);
    const std::string name = row.Pop ? "POP3" : "ESMTP";
    EXPECT_EQ(form.Servers().HeldNote(),
              row.NewHeld ? name + " server off: port " + std::to_string(newPort) +
                                " is held by root (uid 0)"
                          : "");
    // Every port freed: the retry takes the typed one.
    oldHeld.reset();
    newHeld.reset();
    form.Servers().RetryHeldPortsNow();
    form.RetryHeldServers();
    ASSERT_TRUE(server().Active());
    EXPECT_EQ(server().BoundPort(), newPort);
    EXPECT_EQ(edit, std::to_string(newPort));
    EXPECT_EQ(form.Servers().HeldNote(), "");
  }
}

// The retry of a taken port waits on a timer, not in a sleep: the update
// returns at once with the server waiting, the window's events run
// meanwhile, and a port freed in the wait is taken.
TEST_F(MainFormTest, TheRetryOfATakenPortWaitsWithoutBlockingTheWindow) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  auto held = std::make_unique<test::HeldPort>(110);
  TMainQuorForm& form = Form();
  form.Servers().SetPortRetryWaitMs(60000);
  form.UpdatePop3Server(TUpdateSender::Window);
  EXPECT_FALSE(form.Pop3Server1()->Active());
  EXPECT_TRUE(form.Pop3PortRetryPending());
  EXPECT_EQ(FindControl<QLabel>(form, "Pop3ServerStateLabel")->text().toStdString(),
            "POP3 server: inactive (port 110 is taken; trying again)");
  bool ran = false;
  QTimer::singleShot(0, [&] { ran = true; });
  EXPECT_TRUE(RunEventsUntil([&] { return ran; }, 10000));
  EXPECT_TRUE(form.Pop3PortRetryPending());
  // The retry takes the freed port (its wait shortened by the test).
  held.reset();
  form.Servers().SetPortRetryWaitMs(50);
  form.UpdatePop3Server(TUpdateSender::Window);
  EXPECT_TRUE(RunEventsUntil([&] { return form.Pop3Server1()->Active(); }, 10000));
  EXPECT_EQ(form.Pop3Server1()->BoundPort(), 110);
  EXPECT_FALSE(form.Servers().PopPortAuto());
  EXPECT_FALSE(form.Pop3PortRetryPending());
}

// The interception's start-up check probes the POP3 server: while a taken
// port waits for its retry (another program still leaving port 110, a slow
// start on a busy machine), the status tick leaves the check for a later
// tick instead of telling the user the interception failed.
TEST_F(MainFormTest, TheInterceptionCheckWaitsForThePop3ServersPortRetry) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  platform::SetApplicationTerminating(false);
  ShuttingDown.store(false);
  // As the program makes it: the interception not yet checked.
  FForm = std::make_unique<TMainQuorForm>(StandInWorkers(Download, Incoming, Outgoing));
  TMainQuorForm& form = *FForm;
  FindControl<QTimer>(form, "CheckForMailTimer")->stop();
  form.ShutDownSequence().SetWaits(400, 400);
  test::HeldPort held(110);
  form.Servers().SetPortRetryWaitMs(60000);
  form.UpdatePop3Server(TUpdateSender::Window);
  ASSERT_TRUE(form.Pop3PortRetryPending());
  std::vector<std::string> questions;
  platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons) {
    questions.push_back(text);
    return platform::mrAbort;
  });
  form.StatusTabSheetShow();
  platform::SetMessageDlgAnswerHook({});
  EXPECT_EQ(questions, std::vector<std::string>{});
  EXPECT_FALSE(form.Intercept().Verified());
}

// With the POP3 server off (its Active box unticked, or a taken port and the
// port search declined) the interception's check, which probes that server,
// waits: no start asks about a failure that is none. Once the server
// listens, the next tick checks.
TEST_F(MainFormTest, TheInterceptionIsCheckedOnlyWhileThePop3ServerListens) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    bool ActiveBox;
    bool PortTaken;
  } rows[] = {
      {"the Active box unticked", false, false},
      {"port 110 taken and the search declined", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    platform::SetApplicationTerminating(false);
    ShuttingDown.store(false);
    UiMode.store(kUiModePowerUser);
    std::unique_ptr<test::HeldPort> held;
    if (row.PortTaken) held = std::make_unique<test::HeldPort>(110);
    // As the program makes it: the interception not yet checked.
    FForm = std::make_unique<TMainQuorForm>(StandInWorkers(Download, Incoming, Outgoing));
    TMainQuorForm& form = *FForm;
    FindControl<QTimer>(form, "CheckForMailTimer")->stop();
    form.ShutDownSequence().SetWaits(400, 400);
    form.Servers().SetPortRetryWaitMs(0);
    form.AutoSelectPopPortCheckBox = false;
    form.PopServerActiveCheckBox = row.ActiveBox;
    form.UpdatePop3Server(TUpdateSender::Window);
    ASSERT_FALSE(form.Pop3Server1()->Active());
    ASSERT_FALSE(form.Pop3PortRetryPending());
    LogRecorder log;
    std::vector<std::string> questions;
    platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons) {
      questions.push_back(text);
      return platform::mrAbort;
    });
    form.StatusTabSheetShow();
    form.StatusTabSheetShow();
    platform::SetMessageDlgAnswerHook({});
    EXPECT_EQ(questions, std::vector<std::string>{});
    EXPECT_FALSE(form.Intercept().Verified());
    EXPECT_FALSE(platform::ApplicationTerminating());
    int told = 0;
    for (const LogRecorder::TRecord& record : LogRecorder::Records())
      if (record.Text ==
          "The POP3 server does not listen: the interception is checked once it does")
        ++told;
    EXPECT_EQ(told, 1);
    // Switched on, it listens, and the next tick checks (here the library's
    // probe of a window under test does not pass: it asks).
    held.reset();
    form.PopServerActiveCheckBox = true;
    form.UpdatePop3Server(TUpdateSender::Control);
    ASSERT_TRUE(form.Pop3Server1()->Active());
    platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons) {
      questions.push_back(text);
      return platform::mrAbort;
    });
    form.StatusTabSheetShow();
    platform::SetMessageDlgAnswerHook({});
    EXPECT_TRUE(form.Intercept().Verified() || !questions.empty());
  }
}

// As start-up does it: the POP3 server's update, then the ESMTP server's
// while the POP3 retry waits. Each server ends on the port it takes when the
// retry blocks: the POP3 server the first free automatic port, the ESMTP
// server the next one, not the other way round.
TEST_F(MainFormTest, EachServerKeepsItsOwnPortAcrossARetry) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    std::vector<int> Held;
    int PopPort;
    int SmtpPort;
  } rows[] = {
      {"110 and 25 taken", {110, 25}, 2000, 2010},
      {"110, 25 and 2000 taken", {110, 25, 2000}, 2010, 2020},
      {"only 110 taken", {110}, 2000, 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    UiMode.store(kUiModeLite);
    std::vector<std::unique_ptr<test::HeldPort>> held;
    for (int port : row.Held) held.push_back(std::make_unique<test::HeldPort>(port));
    TMainQuorForm& form = Form();
    form.Servers().SetPortRetryWaitMs(100);
    form.UpdatePop3Server(TUpdateSender::Window);
    ASSERT_TRUE(form.Pop3PortRetryPending());
    form.UpdateSmtpServer(TUpdateSender::Window);
    EXPECT_FALSE(form.ESMTPServer1()->Active());
    EXPECT_EQ(FindControl<QLabel>(form, "SmtpServerStateLabel")->text().toStdString(),
              "ESMTP server: inactive (waiting for the POP3 server's port)");
    EXPECT_TRUE(RunEventsUntil(
        [&] { return form.Pop3Server1()->Active() && form.ESMTPServer1()->Active(); }, 30000));
    EXPECT_EQ(form.Pop3Server1()->BoundPort(), row.PopPort);
    EXPECT_EQ(form.ESMTPServer1()->BoundPort(), row.SmtpPort);
    EXPECT_EQ(form.PortEdit, std::to_string(row.PopPort));
    EXPECT_EQ(form.SmtpPortEdit, std::to_string(row.SmtpPort));
    EXPECT_TRUE(form.PopServerActiveCheckBox);
    EXPECT_TRUE(form.SMTPActiveCheckBox);
  }
}

// A port typed while the server listens moves it there at once; the
// reader's open session goes on.
TEST_F(MainFormTest, APortTypedWhileThePop3ServerListensMovesItThere) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  test::HeldPort held(110);
  TMainQuorForm& form = Form();
  form.UpdatePop3Server(TUpdateSender::Window);
  ASSERT_EQ(form.Pop3Server1()->BoundPort(), 2000);
  Pop3Reader open(2000);
  ASSERT_EQ(open.ReadLine().rfind("+OK", 0), 0u);

  form.PortEdit = "2525";
  form.UpdatePop3Server(TUpdateSender::PortEdit);
  EXPECT_TRUE(form.Pop3Server1()->Active());
  EXPECT_EQ(form.Pop3Server1()->BoundPort(), 2525);
  EXPECT_FALSE(form.Servers().PopPortAuto());
  EXPECT_EQ(FindControl<QLabel>(form, "Pop3ServerStateLabel")->text().toStdString(),
            "POP3 server: listening on port 2525");
  Pop3Reader moved(2525);
  EXPECT_EQ(moved.ReadLine().rfind("+OK", 0), 0u);
  Pop3Reader old(2000);
  EXPECT_EQ(old.ReadLine(1000), "<none>");
  EXPECT_TRUE(old.Gone());
  open.Send("QUIT");
  EXPECT_EQ(open.ReadLine().rfind("+OK", 0), 0u);
}

// The link server starts with the window on the category-request port,
// with its templates and the categorisation commands, and passes its
// self-test; a port another program holds is a logged failure.
TEST_F(MainFormTest, TheLinkServerStartsOnItsPortOrSaysWhyNot) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  CategoryRequestPort.store(6173);
  {
    TMainQuorForm& form = Form();
    ASSERT_TRUE(form.StartLinkServer());
    ASSERT_NE(form.LinkServer(), nullptr);
    EXPECT_EQ(form.LinkServer()->BoundPort(), 6173);
    EXPECT_NE(form.LinkServer()->Templates[lptConfirmPrompt], kTemplateFallbackPage);
    const TLinkCommandHandler* categorize = form.LinkServer()->FindCommand("Categorize");
    ASSERT_NE(categorize, nullptr);
    EXPECT_TRUE(static_cast<bool>(*categorize));
  }
  FForm.reset();
  // Held: the program goes on with the server off, says who holds the port,
  // and takes it once it is freed.
  auto held = std::make_unique<test::HeldPort>(6173);
  LogRecorder log;
  TMainQuorForm& form = Form();
  EXPECT_TRUE(form.StartLinkServer());
  ASSERT_NE(form.LinkServer(), nullptr);
  EXPECT_FALSE(form.LinkServer()->Active());
  bool told = false;
  for (const LogRecorder::TRecord& record : LogRecorder::Records())
    told = told || (record.Text.rfind("The link server cannot serve on port 6173", 0) == 0 &&
                    record.Text.find("port 6173 is held by root (uid 0)") != std::string::npos);
  EXPECT_TRUE(told);
  EXPECT_EQ(form.HeldServersNote(), "Link server off: port 6173 is held by root (uid 0)");
  // The Status tab says it as it says a held POP3 or ESMTP port.
  const QLabel* state = FindControl<QLabel>(form, "LinkServerStateLabel");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->text().toStdString(),
            "Link server: inactive (port 6173 is held by root (uid 0); trying again every 30 s). "
            "The links in Halvorn's notices work again once it listens.");
  EXPECT_FALSE(state->isHidden());
  // Notices written meanwhile say their links wait for it.
  EXPECT_TRUE(LinkServerOff.load());
  held.reset();
  form.RetryHeldServers();  // arms the clock
  EXPECT_FALSE(form.LinkServer()->Active());
  form.ExpireLinkRetryForTests();
  form.RetryHeldServers();
  EXPECT_TRUE(form.LinkServer()->Active());
  EXPECT_EQ(form.LinkServer()->BoundPort(), 6173);
  EXPECT_EQ(form.HeldServersNote(), "");
  EXPECT_TRUE(state->isHidden());
  EXPECT_FALSE(LinkServerOff.load());
}

// The settings file's link port is where the server starts, so a default
// port another program holds is no obstacle. Where the named port is the
// one held, it is never swapped for the default (another data folder's
// server, given that port, would get this user's links): the server stays
// off on the named port, the links name it, the settings' load leaves it
// waiting, and it listens there once the port is freed.
TEST_F(MainFormTest, TheLinkServerStartsOnThePortTheSettingsFileNames) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_TRUE(WriteFileBytes(GetSettingsFilePath(),
                             "[RemoteOptions]\r\nCategoryRequestPort=6199\r\n"));
  for (const int heldPort : {6173, 6199}) {
    const bool namedHeld = heldPort == 6199;
    SCOPED_TRACE(namedHeld ? "the named port held" : "the default port held");
    CategoryRequestPort.store(6173);
    FForm.reset();
    auto held = std::make_unique<test::HeldPort>(heldPort);
    LogRecorder log;
    TMainQuorForm& form = Form();
    ASSERT_TRUE(form.StartLinkServer());
    EXPECT_EQ(form.LinkServer()->Active(), !namedHeld);
    EXPECT_EQ(CategoryRequestPort.load(), 6199);
    EXPECT_EQ(form.HeldServersNote(),
              namedHeld ? "Link server off: port 6199 is held by root (uid 0)" : "");
    form.CategoryRequestPortEdit = "6199";
    EXPECT_TRUE(form.ApplyCategoryRequestPort());
    EXPECT_EQ(form.LinkServer()->Active(), !namedHeld);
    EXPECT_EQ(CategoryRequestPort.load(), 6199);
    for (const LogRecorder::TRecord& record : LogRecorder::Records()) {
      EXPECT_EQ(record.Text.find("port 6173"), std::string::npos) << record.Text;
      EXPECT_EQ(record.Text.find("could not move"), std::string::npos) << record.Text;
    }
    held.reset();
    form.ExpireLinkRetryForTests();
    form.RetryHeldServers();
    EXPECT_TRUE(form.LinkServer()->Active());
    EXPECT_EQ(form.LinkServer()->BoundPort(), 6199);
    EXPECT_TRUE(form.LinkServer()->CheckAlive());
    EXPECT_EQ(form.HeldServersNote(), "");
  }
  FForm.reset();
  CategoryRequestPort.store(6173);
}

// The owner types another link port in the options while the held one
// keeps the server off, and the other program frees or keeps its ports
// meanwhile: the server goes to the typed port at once when it is free,
// never back to the old one, and the links name the typed port throughout.
TEST_F(MainFormTest, ALinkPortTypedWhileTheHeldOneIsOffIsWhereTheServerGoes) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    bool OldFreedFirst;  // the held port is freed before the owner types the new one
    bool NewHeld;        // the typed port is held too
  } rows[] = {
      {"the old port still held, the new one free", false, false},
      {"the old port freed meanwhile, the new one free", true, false},
      {"the old port freed meanwhile, the new one held too", true, true},
      {"both held", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    CategoryRequestPort.store(6199);
    auto oldHeld = std::make_unique<test::HeldPort>(6199);
    std::unique_ptr<test::HeldPort> newHeld;
    if (row.NewHeld) newHeld = std::make_unique<test::HeldPort>(6210);
    TMainQuorForm& form = Form();
    ASSERT_TRUE(form.StartLinkServer());
    ASSERT_FALSE(form.LinkServer()->Active());
    if (row.OldFreedFirst) oldHeld.reset();
    form.CategoryRequestPortEdit = "6210";
    EXPECT_TRUE(form.ApplyCategoryRequestPort());
    EXPECT_EQ(CategoryRequestPort.load(), 6210);
    EXPECT_EQ(form.LinkServer()->Active(), !row.NewHeld);
    EXPECT_EQ(form.HeldServersNote(),
              row.NewHeld ? "Link server off: port 6210 is held by root (uid 0)" : "");
    EXPECT_EQ(LinkServerOff.load(), row.NewHeld);
    // Every port freed: the next try takes the typed one.
    oldHeld.reset();
    newHeld.reset();
    form.ExpireLinkRetryForTests();
    form.RetryHeldServers();
    ASSERT_TRUE(form.LinkServer()->Active());
    EXPECT_EQ(form.LinkServer()->BoundPort(), 6210);
    EXPECT_EQ(form.HeldServersNote(), "");
    EXPECT_FALSE(LinkServerOff.load());
  }
  FForm.reset();
  CategoryRequestPort.store(6173);
}

// The start-up registers the program's pictures and logo with the link
// server; the settings' link port moves server, links and pictures, and a
// port another program holds keeps them where they were.
TEST_F(MainFormTest, PicturesAreServedAndTheLinkPortMoves) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  CategoryRequestPort.store(6173);
  TMainQuorForm& form = Form();
  ASSERT_TRUE(form.StartLinkServer());
  const THttpNamedObject* spam = form.LinkServer()->FindNamedImage("Spam.gif");
  ASSERT_NE(spam, nullptr);
  EXPECT_EQ(spam->Bytes, ShippedReportPicture(7));
  const THttpNamedObject* logo = form.LinkServer()->FindNamedImage("Quor.jpg");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->Bytes, ShippedLogoPicture());
  EXPECT_EQ(OwnImageChecksums().size(), static_cast<std::size_t>(kReportPictureCount));
  // The file-extension table the start-up makes is the server's too: the
  // links change the table the incoming thread reads.
  form.LoadFileExtensions();
  AddMessage(*Repository().UnProcessedIncoming(), "waiting");
  form.StartProcessIncomingThread();
  ASSERT_NE(Incoming->GivenFileExtensions(), nullptr);
  EXPECT_EQ(form.LinkServer()->FileExtensions, Incoming->GivenFileExtensions());

  form.CategoryRequestPortEdit = "6200";
  EXPECT_TRUE(form.ApplyCategoryRequestPort());
  EXPECT_EQ(CategoryRequestPort.load(), 6200);
  EXPECT_EQ(form.LinkServer()->BoundPort(), 6200);
  EXPECT_NE(OnCategoryRequestPort(FullButtonsTemplateMemo()).find("http://127.0.0.1:6200/Image?Name="),
            std::string::npos);

  test::HeldPort held(6300);
  form.CategoryRequestPortEdit = "6300";
  EXPECT_FALSE(form.ApplyCategoryRequestPort());
  EXPECT_EQ(CategoryRequestPort.load(), 6200);
  EXPECT_EQ(form.LinkServer()->BoundPort(), 6200);
  EXPECT_TRUE(form.LinkServer()->CheckAlive());
  CategoryRequestPort.store(6173);
}

}  // namespace
}  // namespace halvorn::test
