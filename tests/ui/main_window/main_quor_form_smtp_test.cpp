// The local ESMTP server as the main window applies its options: the port
// (with the automatic search when it is taken, the way port 25 is for an
// ordinary user), a new port while it listens, the restored defaults, the
// local domains, the idle time-out, the Status tab's line, and the shut-down
// that lets the commit in flight end. The ports are fixed, so the tests run
// in a network namespace of their own.
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>

#include <condition_variable>

#include "foundation/files/quor_ini_file.h"
#include "support/durability_recording.h"
#include "support/held_port.h"
#include "support/network_namespace.h"
#include "ui/main_form_test_support.h"
#include "ui/window_layout_check.h"

namespace halvorn::test {
namespace {

// The "Port" key of the section "SMTPServer" in what a save writes now;
// "<none>" when the save leaves it out.
std::string SavedSmtpPort(TMainQuorForm& form) {
  TQuorIniFile ini("");
  ini.LoadFromStream(form.BuildSettingsText());
  return ini.ReadString("SMTPServer", "Port", "<none>");
}

bool LogHasLineStarting(const std::string& text) {
  for (const LogRecorder::TRecord& record : LogRecorder::Records())
    if (record.Text.rfind(text, 0) == 0) return true;
  return false;
}

// Holds the first flush of a commit on a helper thread until Release; a
// flush of the main thread passes.
class CommitFlushGate {
 public:
  CommitFlushGate() {
    SetDurabilityRecorderForTests([this](const TDurabilityOp& op) {
      if (op.Kind != TDurabilityOp::Sync || std::this_thread::get_id() == FMainThread) return;
      std::unique_lock<std::mutex> guard(FLock);
      FFlushing = true;
      FChanged.wait(guard, [&] { return FReleased; });
    });
  }
  ~CommitFlushGate() {
    Release();
    SetDurabilityRecorderForTests(nullptr);
  }
  CommitFlushGate(const CommitFlushGate&) = delete;
  CommitFlushGate& operator=(const CommitFlushGate&) = delete;

  bool Flushing() {
    std::lock_guard<std::mutex> guard(FLock);
    return FFlushing;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(FLock);
    FReleased = true;
    FChanged.notify_all();
  }

 private:
  const std::thread::id FMainThread = std::this_thread::get_id();
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FFlushing = false;
  bool FReleased = false;
};

// Reads the banner and greets; answers the banner.
std::string GreetEsmtpServer(Pop3Reader& client) {
  const std::string banner = client.ReadLine();
  client.Send("EHLO client.test");
  for (int i = 0; i < 4; ++i) client.ReadLine();
  return banner;
}

TEST_F(MainFormTest, EsmtpServerPortIsTheConfiguredOneOrTheFirstFreeAutomaticOne) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  std::vector<int> everyAutomaticPort = {25};
  for (int port = 2000; port <= 3010; port += 10) everyAutomaticPort.push_back(port);
  struct Row {
    const char* Name;
    std::vector<int> Held;
    int Mode;
    bool AutoSelect;
    bool Active;
    const char* State;
    const char* Saved;  // the port a save writes
    const char* Logged;  // the beginning of a log line
  } rows[] = {
      {"25 free", {}, 0, true, true, "ESMTP server: listening on port 25", "25",
       "The ESMTP server listens on port 25"},
      // The POP3 server usually holds 2000.
      {"25 and 2000 taken", {25, 2000}, 0, true, true,
       "ESMTP server: listening on port 2010 (chosen automatically)", "<none>",
       "The ESMTP server listens on port 2010"},
      {"Power User mode with automatic choice", {25}, 2, true, true,
       "ESMTP server: listening on port 2000 (chosen automatically)", "<none>",
       "The ESMTP server listens on port 2000"},
      // A fixed port is never swapped, and nobody is asked.
      {"a fixed port taken", {25}, 2, false, true,
       "ESMTP server: inactive (port 25 is held by root (uid 0); trying again every 30 s)", "25",
       "The ESMTP server is off: port 25 is held by root (uid 0)"},
      {"every automatic port taken", everyAutomaticPort, 0, true, true,
       "ESMTP server: inactive (no free port from 2000 to 3010; port 2000 is held by root (uid 0); "
       "trying again every 30 s)",
       "<none>", "The ESMTP server is off: no free port from 2000 to 3010"},
      {"switched off", {}, 0, true, false,
       "ESMTP server: inactive (switched off in the settings)", "25", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    UiMode.store(row.Mode);
    std::vector<std::unique_ptr<HeldPort>> held;
    for (int port : row.Held) held.push_back(std::make_unique<HeldPort>(port));
    LogRecorder log;
    TMainQuorForm& form = Form();
    form.AutoSelectSmtpPortCheckBox = row.AutoSelect;
    form.SMTPActiveCheckBox = row.Active;
    form.UpdateSmtpServer(TUpdateSender::Window);
    const std::string state = row.State;
    const bool listening = state.find("listening") != std::string::npos;
    EXPECT_EQ(form.ESMTPServer1()->Active(), listening);
    // Held, the switch keeps the user's wish.
    EXPECT_EQ(form.SMTPActiveCheckBox, row.Active);
    EXPECT_EQ(FindControl<QLabel>(form, "SmtpServerStateLabel")->text().toStdString(), state);
    EXPECT_EQ(SavedSmtpPort(form), row.Saved);
    if (row.Logged != nullptr) {
      EXPECT_TRUE(LogHasLineStarting(row.Logged)) << row.Logged;
    }
    if (listening) {
      Pop3Reader client(form.ESMTPServer1()->BoundPort());
      EXPECT_EQ(client.ReadLine(),
                std::string(kSmtpBanner) + form.ESMTPServer1()->IdentifierText());
    }
  }
}

// Start-up holds the server closed until the queues are loaded: the options
// apply, the server's switch stays on, and the update after the load opens it.
TEST_F(MainFormTest, EsmtpServerOpensOnlyOnceTheQueuesAreLoaded) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Form();
  form.Servers().SetSmtpWaitsForQueues(true);
  form.SmtpPortEdit = "2525";
  form.SmtpServerTimeoutEdit = "30";
  form.UpdateSmtpServer(TUpdateSender::Control);
  EXPECT_FALSE(form.ESMTPServer1()->Active());
  EXPECT_TRUE(form.SMTPActiveCheckBox);
  EXPECT_EQ(form.ESMTPServer1()->Port(), 2525);
  EXPECT_EQ(form.ESMTPServer1()->TimeOut(), 30000);
  EXPECT_EQ(FindControl<QLabel>(form, "SmtpServerStateLabel")->text().toStdString(),
            "ESMTP server: inactive (waiting for the mail queues to load)");
  form.Servers().SetSmtpWaitsForQueues(false);
  form.UpdateSmtpServer(TUpdateSender::Window);
  EXPECT_TRUE(form.ESMTPServer1()->Active());
  EXPECT_EQ(FindControl<QLabel>(form, "SmtpServerStateLabel")->text().toStdString(),
            "ESMTP server: listening on port 2525");
}

// A port the user types while the server listens moves it there at once; the
// session already open goes on, and the typed port is the one saved even
// after an automatic choice.
TEST_F(MainFormTest, APortTypedWhileTheEsmtpServerListensMovesItThere) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  std::unique_ptr<HeldPort> held = std::make_unique<HeldPort>(25);
  TMainQuorForm& form = Form();
  MakeLocalAccount("bob", "secret");
  form.UpdateSmtpServer(TUpdateSender::Window);
  ASSERT_EQ(form.ESMTPServer1()->BoundPort(), 2000);
  ASSERT_TRUE(form.Servers().SmtpPortAuto());
  Pop3Reader open(2000);
  GreetEsmtpServer(open);

  form.SmtpPortEdit = "2525";
  form.UpdateSmtpServer(TUpdateSender::SmtpPortEdit);
  EXPECT_TRUE(form.ESMTPServer1()->Active());
  EXPECT_EQ(form.ESMTPServer1()->BoundPort(), 2525);
  EXPECT_FALSE(form.Servers().SmtpPortAuto());
  EXPECT_EQ(FindControl<QLabel>(form, "SmtpServerStateLabel")->text().toStdString(),
            "ESMTP server: listening on port 2525");
  EXPECT_EQ(SavedSmtpPort(form), "2525");
  Pop3Reader moved(2525);
  EXPECT_EQ(moved.ReadLine(), std::string(kSmtpBanner) + form.ESMTPServer1()->IdentifierText());
  Pop3Reader old(2000);
  EXPECT_EQ(old.ReadLine(1000), "<none>");
  EXPECT_TRUE(old.Gone());
  open.Send("NOOP");
  EXPECT_EQ(open.ReadLine(), "250 OK - Standing by.");
}

// "Restore Defaults" brings back local peers only, 10000 kB, port 25 and one
// connection; with port 25 out of reach the search starts again at 2000, also
// when an automatic port was chosen before (not at the ports above 25).
TEST_F(MainFormTest, RestoredEsmtpDefaultsSearchFromTheFirstAutomaticPort) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  HeldPort held(25);
  TMainQuorForm& form = Form();
  form.UpdateSmtpServer(TUpdateSender::Window);
  ASSERT_EQ(form.ESMTPServer1()->BoundPort(), 2000);
  form.LocalSmtpOnlyCheckBox = false;
  form.SMTPSizeLimitMaskEdit = "5";
  form.MaxSmtpConnectionsEdit = "7";
  form.SmtpPortEdit = "2600";
  form.UpdateSmtpServer(TUpdateSender::SmtpPortEdit);
  ASSERT_EQ(form.ESMTPServer1()->BoundPort(), 2600);
  EXPECT_FALSE(form.ESMTPServer1()->RestrictToLocalHost());
  EXPECT_EQ(form.ESMTPServer1()->MaxMessageSize(), 5000);
  EXPECT_EQ(form.ESMTPServer1()->MaxConnections(), 7);

  for (bool automaticBefore : {false, true}) {
    SCOPED_TRACE(automaticBefore ? "after an automatic choice" : "after a typed port");
    form.Servers().SetSmtpPortAuto(automaticBefore);
    form.RestoreSmtpDefaultsButtonClick();
    EXPECT_TRUE(form.ESMTPServer1()->Active());
    EXPECT_EQ(form.ESMTPServer1()->BoundPort(), 2000);
    EXPECT_TRUE(form.Servers().SmtpPortAuto());
    EXPECT_TRUE(form.LocalSmtpOnlyCheckBox);
    EXPECT_TRUE(form.ESMTPServer1()->RestrictToLocalHost());
    EXPECT_EQ(form.ESMTPServer1()->MaxMessageSize(), 10000000);
    EXPECT_EQ(form.ESMTPServer1()->MaxConnections(), 1);
    EXPECT_EQ(form.SMTPSizeLimitMaskEdit, "10000");
    EXPECT_EQ(form.MaxSmtpConnectionsEdit, "1");
    form.SmtpPortEdit = "2600";
    form.UpdateSmtpServer(TUpdateSender::SmtpPortEdit);
  }
}

// The local-domains list loses its empty lines and decides at once which
// recipients are delivered locally; an empty list delivers none.
TEST_F(MainFormTest, LocalDomainsChangeDecidesLocalDeliveryAtOnce) {
  TMainQuorForm& form = Form();
  MakeLocalAccount("bob", "secret");
  TESMTPServer& server = *form.ESMTPServer1();
  EXPECT_EQ(server.GetLocalMailboxMsgList("bob@local.test"), nullptr);

  form.LocalDomainsMemo = "\"\",local.test,\" \",*.example.org,";
  form.LocalDomainsMemoChange();
  EXPECT_EQ(form.LocalDomainsMemo, "local.test,*.example.org");
  EXPECT_EQ(server.LocalDomains(), (std::vector<std::string>{"local.test", "*.example.org"}));
  TEmailMsgList* incoming = Repository().UnProcessedIncoming();
  struct Row {
    const char* Recipient;
    bool Local;
  } rows[] = {
      {"bob@local.test", true},        {"<Bob@LOCAL.test>", true},
      {"bob@mail.example.org", true},  {"bob@other.test", false},
      {"carol@local.test", false},  // valid users only
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Recipient);
    EXPECT_EQ(server.GetLocalMailboxMsgList(row.Recipient), row.Local ? incoming : nullptr);
  }
  form.ValidSmptUsersOnlyCheckBox = false;
  form.UpdateSmtpServer(TUpdateSender::Control);
  EXPECT_EQ(server.GetLocalMailboxMsgList("carol@local.test"), incoming);

  form.LocalDomainsMemo = ",";
  form.LocalDomainsMemoChange();
  EXPECT_EQ(form.LocalDomainsMemo, "");
  EXPECT_TRUE(server.LocalDomains().empty());
  EXPECT_EQ(server.GetLocalMailboxMsgList("bob@local.test"), nullptr);
}

// The idle time-out in seconds reaches the server (a text that is no number
// leaves it), and an idle session is signed off after it.
TEST_F(MainFormTest, EsmtpTimeOutEndsAnIdleSession) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TMainQuorForm& form = Form();
  form.SmtpPortEdit = "2525";
  form.UpdateSmtpServer(TUpdateSender::Window);
  ASSERT_TRUE(form.ESMTPServer1()->Active());
  EXPECT_EQ(form.ESMTPServer1()->TimeOut(), 60000);
  struct Row {
    const char* Text;
    int TimeOut;
  } rows[] = {{"120", 120000}, {" 2 ", 2000}, {"two", 2000}, {"", 2000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Text);
    form.SmtpServerTimeoutEdit = row.Text;
    form.SmtpServerTimeoutEditChange();
    EXPECT_EQ(form.ESMTPServer1()->TimeOut(), row.TimeOut);
  }
  Pop3Reader idle(2525);
  EXPECT_NE(idle.ReadLine(), "<none>");
  EXPECT_EQ(idle.ReadLine(15000), "421 - Sorry user timed out. Halvorn ESMTP server signing off");
  EXPECT_TRUE(RunEventsUntil([&] { return idle.Gone(); }, 5000));
}

// The Status tab names both servers' ports, one line each, inside the
// window and apart from the other controls.
TEST_F(MainFormTest, StatusTabNamesTheEsmtpServersPort) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  HeldPort held25(25);
  HeldPort held110(110);
  TMainQuorForm& form = Form();
  form.UpdatePop3Server(TUpdateSender::Window);
  form.UpdateSmtpServer(TUpdateSender::Window);
  EXPECT_EQ(FindControl<QLabel>(form, "Pop3ServerStateLabel")->text().toStdString(),
            "POP3 server: listening on port 2000 (chosen automatically)");
  EXPECT_EQ(FindControl<QLabel>(form, "SmtpServerStateLabel")->text().toStdString(),
            "ESMTP server: listening on port 2010 (chosen automatically)");
  EXPECT_EQ(FindControl<QLabel>(form, "SmtpServerStateLabel")->parentWidget(),
            FindControl<QGroupBox>(form, "SmtpStatusGroupBox"));
  ShowTabPages(form, {"StatusTabSheet"});
  form.show();
  form.resize(form.minimumSizeHint().expandedTo(QSize(480, 360)));
  RunEventsUntil([] { return false; }, 50);
  const std::string shot = OutputFolder("main_window") + "/status-tab.png";
  EXPECT_TRUE(form.grab().save(QString::fromStdString(shot)));
  EXPECT_TRUE(FindControl<QLabel>(form, "SmtpServerStateLabel")->isVisible());
  EXPECT_GE(FindControl<QLabel>(form, "SmtpServerStateLabel")->width(),
            FindControl<QLabel>(form, "SmtpServerStateLabel")
                ->fontMetrics()
                .horizontalAdvance(FindControl<QLabel>(form, "SmtpServerStateLabel")->text()));
  ExpectControlsInsideAndApart(form);
  form.hide();
}

// Shut-down stops taking mail and lets the commit in flight end: its sender
// is answered when the commit ends within the wait (a loaded disk may take
// seconds to flush), and its message is stored in any case.
TEST_F(MainFormTest, ShutDownLetsTheEsmtpCommitInFlightEnd) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    int AnswerWaitMs;
    const char* Answer;
  } rows[] = {{30000, "250 OK - message Received."}, {0, "<none>"}};
  MakeLocalAccount("bob", "secret");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.AnswerWaitMs);
    FForm.reset();
    TMainQuorForm& form = Form();
    form.Servers().SetSmtpAnswerWaitMs(row.AnswerWaitMs);
    form.SmtpPortEdit = "2525";
    form.UpdateSmtpServer(TUpdateSender::Window);
    ASSERT_TRUE(form.ESMTPServer1()->Active());
    const std::string subject = "Stored at shut-down " + std::to_string(row.AnswerWaitMs);
    Pop3Reader sender(2525);
    GreetEsmtpServer(sender);
    for (const char* line : {"MAIL FROM:<bob@local.test>", "RCPT TO:<carol@example.org>", "DATA"}) {
      sender.Send(line);
      sender.ReadLine();
    }
    sender.Send("Subject: " + subject + "\r\n\r\nbody");

    // The commit's first flush waits until the test lets it go.
    std::thread release;
    {
      CommitFlushGate gate;
      sender.Send(".");
      ASSERT_TRUE(RunEventsUntil([&] { return gate.Flushing(); }, 20000));
      release = std::thread([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gate.Release();
      });
      form.ShutDown();
      release.join();
    }
    EXPECT_EQ(form.ESMTPServer1(), nullptr);
    EXPECT_EQ(FindControl<QLabel>(form, "SmtpServerStateLabel")->text().toStdString(),
              "ESMTP server: inactive (stopped)");
    EXPECT_EQ(sender.ReadLine(2000), row.Answer);
    int stored = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             GetUnprocessedOutgoingDir(kSingleUserName)))
      if (ReadFileBytes(entry.path().string()).find(subject) != std::string::npos) ++stored;
    EXPECT_EQ(stored, 1);
  }
}

}  // namespace
}  // namespace halvorn::test
