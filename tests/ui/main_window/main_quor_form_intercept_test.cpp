// The window's answers to the interception layer's requests, read from the
// library's redirect record as the library reads them: unchanged (the
// connection goes on), address and port 0 (blocked), or a 127.66 address and
// a local server's port (redirected, with the original destination in the
// mapping table). The requesting programs are real processes (sleep under
// names of their own), since their program files and identities decide.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app/processes.h"
#include "foundation/files/install_folders.h"
#include "foundation/intercept/ip_mapping.h"
#include "foundation/intercept/lsp_binding.h"
#include "foundation/intercept/lsp_test_support.h"
#include "foundation/net/own_connections.h"
#include "foundation/threads/heartbeat.h"
#include "platform/dialogs.h"
#include "platform/file_choosers.h"
#include "platform/message_dialog.h"
#include "support/child_process.h"
#include "support/dovecot_server.h"
#include "support/network_namespace.h"
#include "support/x_server.h"
#include "ui/list_editors/known_mail_programs_form.h"
#include "ui/main_form_test_support.h"
#include "ui/services/intercept_answers.h"
#include "ui/services/known_mail_programs.h"
#include "ui/window_layout_check.h"

namespace halvorn::test {
namespace {

constexpr const char* kFarServer = "192.0.2.10";

class InterceptRequests : public MainFormTest {
 protected:
  void SetUp() override {
    SetLspFolderForTests(HALVORN_LSP_FOLDER);
    MailProgramList().Clear();
    IPMapping().Clear();
    IgnoredProcessIds().Clear();
    RedirectedProcessIds().Clear();
    ASSERT_NE(LspGetRedirectTable(), nullptr) << "the interception library is not loaded";
    TMainQuorForm& form = Form();
    form.ESMTPServer1()->SetPort(0);
    ASSERT_EQ(form.ESMTPServer1()->SetActive(true), "");
    form.Pop3Server1()->SetPort(0);
    ASSERT_EQ(form.Pop3Server1()->SetActive(true), "");
  }
  void TearDown() override {
    for (const auto& child : FPrograms) child->Stop(500);
    MailProgramList().Clear();
    IPMapping().Clear();
    IgnoredProcessIds().Clear();
    RedirectedProcessIds().Clear();
    RemoveOutgoingSmtpConnection(inet_addr(kFarServer));
    SetLspFolderForTests("");
  }

  // A running program whose file is named `name` (a copy of sleep); its id.
  std::uint32_t StartProgram(const std::string& name) {
    const std::string file = FFolder.Sub(name);
    if (!std::filesystem::exists(file)) std::filesystem::copy_file("/bin/sleep", file);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    FPrograms.push_back(std::make_unique<ChildProcess>());
    EXPECT_TRUE(FPrograms.back()->Start({file, "60"})) << FPrograms.back()->Error();
    return static_cast<std::uint32_t>(FPrograms.back()->Pid());
  }
  std::string ProgramFile(const std::string& name) { return FFolder.Sub(name); }

  // The library's record holding the destination as it came.
  static void PutRecord(const std::string& address, int port) {
    TSockAddrIn record{};
    record.Family = AF_INET;
    record.Address = inet_addr(address.c_str());
    record.Port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(LspGetRedirectTable(), &record, sizeof record);
  }
  static TSockAddrIn Record() {
    TSockAddrIn record;
    std::memcpy(&record, LspGetRedirectTable(), sizeof record);
    return record;
  }

  // Asks as the library does; answers "unchanged", "blocked" or
  // "redirected" (then checks the record and the mapping entry).
  std::string AskSmtp(std::uint32_t pid, const std::string& destination = kFarServer) {
    PutRecord(destination, 25);
    Form().WMLspSmtpRequest(pid, inet_addr(destination.c_str()));
    return Outcome(destination, 25, Form().ESMTPServer1()->BoundPort(), pid);
  }
  std::string AskPop(std::uint32_t pid, const std::string& destination) {
    PutRecord(destination.empty() ? "0.0.0.0" : destination, 110);
    Form().WMLspPopRequest(pid, destination.empty() ? 0 : inet_addr(destination.c_str()));
    return Outcome(destination.empty() ? "0.0.0.0" : destination, 110,
                   Form().Pop3Server1()->BoundPort(), pid);
  }
  std::string Outcome(const std::string& destination, int port, int serverPort,
                      std::uint32_t pid) {
    const TSockAddrIn record = Record();
    if (record.Address == inet_addr(destination.c_str()) && ntohs(record.Port) == port)
      return "unchanged";
    if (record.Address == 0 && record.Port == 0) return "blocked";
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&record.Address);
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[1], 66);
    EXPECT_EQ(ntohs(record.Port), serverPort);
    const std::optional<TIPMappingEntry> entry = IPMapping().Lookup(record);
    EXPECT_TRUE(entry.has_value());
    if (entry) {
      EXPECT_EQ(entry->Original.Address, inet_addr(destination.c_str()));
      EXPECT_EQ(ntohs(entry->Original.Port), port);
      EXPECT_EQ(entry->ProcessId, pid);
    }
    EXPECT_TRUE(RedirectedProcessIds().Contains(pid));
    return "redirected";
  }

  TempFolder FFolder;
  std::vector<std::unique_ptr<ChildProcess>> FPrograms;
};

// What decides an SMTP request, step by step, for one program.
TEST_F(InterceptRequests, SmtpRequestsFollowTheOptionsAndTheProgramsMode) {
  const std::uint32_t reader = StartProgram("msmtp");
  const std::string file = ProgramFile("msmtp");
  struct Row {
    const char* name;
    bool self;  // asked for this program's own process
    std::function<void()> arrange;
    const char* outcome;
  } rows[] = {
      {"intercepted by default", false, [] {}, "redirected"},
      {"this program itself is never redirected", true, [] {}, "unchanged"},
      {"outgoing mail not processed", false, [&] { Form().ProcessOutgoingCheckBox = false; },
       "unchanged"},
      {"no outgoing work asked for", false,
       [&] {
         TProcessingOptions options;
         options.WhitelistRecipients = options.WhitelistFriends = false;
         options.WhitelistSentSubjectLines = options.DelInfoOnSend = false;
         options.WhitelistSentMsgIds = false;
         options.NumSecsDelay = 0;
         SetProcessingOptions(kSingleUserName, options);
       },
       "unchanged"},
      {"never intercepted", false,
       [&] { MailProgramList().FindOrAdd(file).SmtpMode = kNeverInterceptConnections; },
       "unchanged"},
      {"blocked", false, [&] { MailProgramList().FindOrAdd(file).SmtpMode = kBlockInternetAccess; },
       "blocked"},
      {"server inactive", false, [&] { Form().ESMTPServer1()->SetActive(false); }, "unchanged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Form().ProcessOutgoingCheckBox = true;
    TProcessingOptions defaults;
    SetProcessingOptions(kSingleUserName, defaults);
    MailProgramList().Clear();
    if (!Form().ESMTPServer1()->Active()) Form().ESMTPServer1()->SetActive(true);
    row.arrange();
    EXPECT_EQ(AskSmtp(row.self ? static_cast<std::uint32_t>(::getpid()) : reader), row.outcome);
  }
  // A program seen is kept with the default decisions.
  MailProgramList().Clear();
  Form().ESMTPServer1()->SetActive(true);
  AskSmtp(reader);
  ASSERT_EQ(MailProgramList().Count(), 1);
  EXPECT_EQ(MailProgramList().Items(0).Path, file);
}

// Two connections at the same time get two 127.66 addresses and entries.
TEST_F(InterceptRequests, TwoRedirectsGetAddressesOfTheirOwn) {
  const std::uint32_t reader = StartProgram("s-nail");
  ASSERT_EQ(AskSmtp(reader), "redirected");
  const TSockAddrIn first = Record();
  ASSERT_EQ(AskSmtp(reader), "redirected");
  EXPECT_NE(Record().Address, first.Address);
  EXPECT_EQ(IPMapping().Count(), 2);
}

// The answers work without a window, from the settings fields and the
// server the hooks name: counted but left alone while ignoring, redirected
// to that server, unchanged (and logged) without one.
TEST_F(InterceptRequests, TheAnswersServeWithoutAWindow) {
  const std::uint32_t reader = StartProgram("msmtp");
  TESMTPServer server;
  server.SetPort(0);
  ASSERT_EQ(server.SetActive(true), "");
  TSettingsFields fields;
  bool ignoring = true;
  const TQuorServer* given = &server;
  TInterceptAnswers::THooks hooks;
  hooks.Ignoring = [&] { return ignoring; };
  hooks.EsmtpServer = [&] { return given; };
  TInterceptAnswers answers(fields, std::move(hooks));
  const auto ask = [&] {
    PutRecord(kFarServer, 25);
    answers.SmtpRequest(reader, inet_addr(kFarServer));
    return Outcome(kFarServer, 25, server.BoundPort(), reader);
  };
  EXPECT_FALSE(answers.Verified());
  EXPECT_EQ(ask(), "unchanged");
  EXPECT_TRUE(answers.Verified());
  ignoring = false;
  EXPECT_EQ(ask(), "redirected");
  given = nullptr;
  LogRecorder log;
  EXPECT_EQ(ask(), "unchanged");
  bool logged = false;
  for (const LogRecorder::TRecord& record : LogRecorder::Records())
    logged = logged || record.Text == "Asked to intercept connections but SMTP Server is inactive.";
  EXPECT_TRUE(logged);
  fields.ProcessOutgoingCheckBox = false;
  given = &server;
  EXPECT_EQ(ask(), "unchanged");
}

// A program that reaches a server while this program's own sending is
// connected to it is let through from then on, unless it is a known mail
// reader; the verdict is kept in the list and the settings.
TEST_F(InterceptRequests, ALoopSuspectIsLetThroughButAMailReaderIsNot) {
  const std::uint32_t reader = StartProgram("msmtp");
  const std::uint32_t other = StartProgram("python3");
  AddOutgoingSmtpConnection(inet_addr(kFarServer));
  LogRecorder log;
  EXPECT_EQ(AskSmtp(reader), "redirected");
  EXPECT_EQ(AskSmtp(other), "unchanged");
  EXPECT_TRUE(IgnoredProcessIds().Contains(other));
  EXPECT_FALSE(IgnoredProcessIds().Contains(reader));
  const int index = MailProgramList().IndexOfPath(ProgramFile("python3"));
  ASSERT_GE(index, 0);
  EXPECT_EQ(MailProgramList().Items(index).SmtpMode, kNeverInterceptConnections);
  bool logged = false;
  for (const LogRecorder::TRecord& record : LogRecorder::Records())
    logged = logged || record.Text.find(ProgramFile("python3")) != std::string::npos;
  EXPECT_TRUE(logged);
  // Asked again, it stays let through; the settings keep the verdict.
  EXPECT_EQ(AskSmtp(other), "unchanged");
  Form().Files().MarkSettingsApplied();
  const std::string saved = Form().BuildSettingsText();
  EXPECT_NE(saved.find(ProgramFile("python3") + ",1,0,1"), std::string::npos) << saved;
}

// A verdict belongs to the process, not to its id: once the process has
// ended, the id is free of it.
TEST_F(InterceptRequests, AVerdictEndsWithItsProcess) {
  const std::uint32_t other = StartProgram("python3");
  IgnoredProcessIds().Add(other);
  EXPECT_EQ(AskSmtp(other), "unchanged");
  FPrograms.back()->Stop(500);
  EXPECT_FALSE(IgnoredProcessIds().Contains(other));
}

// Inside a pid namespace of the test's own, ids are handed out again at
// will: the loop check's suspect ends, the next program is given its id,
// and it is redirected like any new program.
TEST_F(InterceptRequests, AReusedIdDoesNotInheritAVerdict) {
  constexpr const char* kInside = "HALVORN_TEST_IN_OWN_PIDNS";
  if (const char* inside = std::getenv(kInside); inside == nullptr || std::string(inside) != "1") {
    const std::vector<std::string> unshare = {"unshare", "--pid", "--fork", "--mount-proc"};
    std::vector<std::string> probe = unshare;
    probe.push_back("true");
    if (::geteuid() != 0 || RunCommand(probe).ExitCode != 0)
      GTEST_SKIP() << "pid namespaces are not allowed here (needs root and unshare --pid)";
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> argv = unshare;
    argv.insert(argv.end(), {std::filesystem::read_symlink("/proc/self/exe").string(),
                             std::string("--gtest_filter=") + info->test_suite_name() + "." +
                                 info->name(),
                             "--gtest_color=no"});
    ScopedEnv child(kInside, "1");
    const CommandResult result = RunCommand(argv, {}, 120000);
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_NE(result.Output.find("[  PASSED  ] 1 test."), std::string::npos) << result.Output;
    return;
  }
  const std::uint32_t suspect = StartProgram("python3");
  AddOutgoingSmtpConnection(inet_addr(kFarServer));
  ASSERT_EQ(AskSmtp(suspect), "unchanged");
  ASSERT_TRUE(IgnoredProcessIds().Contains(suspect));
  RemoveOutgoingSmtpConnection(inet_addr(kFarServer));
  FPrograms.back()->Stop(500);
  // The kernel hands out the id after the one written; threads starting
  // meanwhile may take it first, so it is tried again.
  std::uint32_t next = 0;
  for (int attempt = 0; attempt < 100 && next != suspect; ++attempt) {
    if (next != 0) FPrograms.back()->Stop(500);
    std::ofstream(std::string("/proc/sys/kernel/ns_last_pid")) << suspect - 1;
    next = StartProgram("newreader");
  }
  ASSERT_EQ(next, suspect);
  EXPECT_FALSE(IgnoredProcessIds().Contains(next));
  EXPECT_EQ(AskSmtp(next), "redirected");
}

TEST_F(InterceptRequests, PopRequestsWithAndWithoutADestination) {
  const std::uint32_t reader = StartProgram("fetchmail");
  const std::string file = ProgramFile("fetchmail");
  EXPECT_EQ(AskPop(reader, kFarServer), "redirected");
  MailProgramList().FindOrAdd(file).PopMode = kBlockInternetAccess;
  EXPECT_EQ(AskPop(reader, kFarServer), "blocked");
  // Without a destination the modes do not apply.
  EXPECT_EQ(AskPop(reader, ""), "redirected");
  MailProgramList().FindOrAdd(file).PopMode = kNeverInterceptConnections;
  EXPECT_EQ(AskPop(reader, kFarServer), "unchanged");
  MailProgramList().FindOrAdd(file).PopMode = kInterceptConnections;
  Form().Pop3Server1()->SetActive(false);
  EXPECT_EQ(AskPop(reader, kFarServer), "unchanged");
}

// The background-send question of Power User mode, on an Xvfb desktop with
// openbox: a program whose window is active sends without a question; from
// behind another window it is asked about (question B), and the answer
// decides; no answer blocks it and says so in the log.
TEST_F(InterceptRequests, ABackgroundSendIsAskedAbout) {
  for (const char* tool : {"Xvfb", "openbox", "xdotool", "xmessage"})
    if (RunCommand({"sh", "-c", std::string("command -v ") + tool}).ExitCode != 0)
      GTEST_SKIP() << tool << " is missing";
  ChildProcess xServer;
  ChildProcess windowManager;
  std::string error;
  const std::string display = StartXvfb(xServer, FFolder.Path(), "1280x1024x24", error);
  ASSERT_FALSE(display.empty()) << error;
  ScopedEnv displayEnv("DISPLAY", display);
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  ScopedEnv session("XDG_SESSION_TYPE", "x11");
  ASSERT_EQ(StartOpenbox(windowManager, FFolder.Path()), "");
  // Two windows, each naming its process.
  std::vector<std::string> ids;
  std::vector<std::uint32_t> pids;
  for (const char* title : {"halvorn-sender", "halvorn-other"}) {
    FPrograms.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(FPrograms.back()->Start({"xmessage", "-title", title, "window"}));
    pids.push_back(static_cast<std::uint32_t>(FPrograms.back()->Pid()));
    const CommandResult found =
        RunCommand({"xdotool", "search", "--sync", "--name", std::string("^") + title + "$"}, {},
                   20000);
    ids.push_back(found.Output.substr(0, found.Output.find('\n')));
    ASSERT_EQ(RunCommand({"xprop", "-id", ids.back(), "-f", "_NET_WM_PID", "32c", "-set",
                          "_NET_WM_PID", std::to_string(pids.back())})
                  .ExitCode,
              0);
  }
  const std::string sender = GetProcessFileName(static_cast<TProcessId>(pids[0]));
  UiMode.store(kUiModePowerUser);
  Form().BackgroundSmptCheckBox = true;
  std::vector<std::string> asked;
  int answer = platform::mrNone;
  platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons) {
    asked.push_back(text);
    return answer;
  });
  auto activate = [&](const std::string& id) {
    ASSERT_EQ(RunCommand({"xdotool", "windowactivate", "--sync", id}, {}, 20000).ExitCode, 0);
  };
  // In front: no question, whatever its decision says.
  MailProgramList().FindOrAdd(sender).AllowBackgroundSends = false;
  activate(ids[0]);
  EXPECT_EQ(AskSmtp(pids[0]), "redirected");
  EXPECT_TRUE(asked.empty());
  // No window active (both minimized; the same as while the focus moves from
  // one window to another): the desktop still tells, so it is asked about.
  for (const std::string& id : ids)
    ASSERT_EQ(RunCommand({"xdotool", "windowminimize", "--sync", id}, {}, 20000).ExitCode, 0);
  ASSERT_TRUE(Eventually(
      [] {
        return RunCommand({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).Output.find("# 0x0") !=
               std::string::npos;
      },
      20000));
  EXPECT_TRUE(DesktopNamesActiveWindow());
  answer = platform::mrNo;
  EXPECT_EQ(AskSmtp(pids[0]), "blocked");
  EXPECT_EQ(asked.size(), 1u);
  // Behind the other window.
  activate(ids[1]);
  LogRecorder log;
  const struct {
    int answer;
    const char* outcome;
  } answers[] = {{platform::mrNone, "blocked"},
                 {platform::mrNo, "blocked"},
                 {platform::mrYes, "redirected"},
                 {platform::mrYesToAll, "redirected"}};
  for (const auto& row : answers) {
    SCOPED_TRACE(row.answer);
    answer = row.answer;
    asked.clear();
    EXPECT_EQ(AskSmtp(pids[0]), row.outcome);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("\"" + sender + "\" (halvorn-sender) is trying to send a message while "
                            "it is not the currently active program."),
              std::string::npos)
        << asked[0];
  }
  bool timedOutLogged = false;
  for (const LogRecorder::TRecord& record : LogRecorder::Records())
    timedOutLogged = timedOutLogged ||
                     record.Text == sender +
                                        " tried to send from background but was blocked because "
                                        "user prompt timed out.";
  EXPECT_TRUE(timedOutLogged);
  // "Yes to All" allowed it for good.
  EXPECT_TRUE(MailProgramList().FindOrAdd(sender).AllowBackgroundSends);
  asked.clear();
  EXPECT_EQ(AskSmtp(pids[0]), "redirected");
  EXPECT_TRUE(asked.empty());
  platform::SetMessageDlgAnswerHook({});
  // The question as the user sees it.
  platform::TQuorMsgDlg question(
      "\"" + sender + "\" (halvorn-sender) is trying to send a message while it is not the "
      "currently active program.\r\nBackground sending of messages is sometimes indicative of a "
      "virus.\r\nWould you like Halvorn to allow the message(s) through?\r\n(Press \"Yes to "
      "All\" to always allow background sends by this program)\r\n(Press \"Ignore\" to disable "
      "this check)",
      platform::mtCustom,
      platform::mbYes | platform::mbNo | platform::mbIgnore | platform::mbYesToAll, "", 30, "", 0,
      platform::mrNone);
  question.show();
  QApplication::processEvents();
  EXPECT_TRUE(question.grab().save(
      QString::fromStdString(OutputFolder("known-mail-programs") + "/background-question.png")));
  ExpectControlsInsideAndApart(question);
  for (const auto& program : FPrograms) program->Stop(500);
  windowManager.Stop(1000);
  xServer.Stop(1000);
}

// "Known Mail Programs..." shows on the Status tab in Power User mode only
// and opens the dialog over the program's list.
TEST_F(InterceptRequests, TheButtonShowsInPowerUserModeAndOpensTheDialog) {
  TMainQuorForm& form = Form();
  for (const int mode : {kUiModeLite, kUiModeAdvanced, kUiModePowerUser}) {
    form.ModeRadioGroup = mode;
    form.ModeRadioGroupClick();
    EXPECT_EQ(FindControl<QPushButton>(form, "KnownMailProgramsButton")->isHidden(),
              mode != kUiModePowerUser)
        << mode;
  }
  form.show();
  ShowTabPages(form, {"StatusTabSheet"});
  QApplication::processEvents();
  EXPECT_TRUE(form.grab().save(
      QString::fromStdString(OutputFolder("known-mail-programs") + "/status-tab.png")));
  MailProgramList().FindOrAdd("/usr/bin/msmtp");
  bool opened = false;
  WhenOpen<TKnownMailProgramsForm>([&](TKnownMailProgramsForm* dialog) {
    opened = dialog->WorkingCopy().Count() == 1;
    dialog->CancelButton->click();
  });
  FindControl<QPushButton>(form, "KnownMailProgramsButton")->click();
  EXPECT_TRUE(opened);
  form.hide();
}

// msmtp started under the wrapper, unconfigured but for its server: while
// it is intercepted, its session runs through the local ESMTP server on to
// its server; set to "never", it reaches its server directly.
TEST_F(InterceptRequests, MsmtpUnderTheWrapperGoesThroughTheLocalServerOrPast) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (RunCommand({"sh", "-c", "command -v msmtp"}).ExitCode != 0) GTEST_SKIP() << "no msmtp";
  const std::string log = FFolder.Sub("server.log");
  ChildProcess server;
  std::string error;
  ASSERT_EQ(StartAndReadFirstLine(
                server, {PythonPath(), "-u", DataPath("smtp_hex_recorder.py"), log, "real.test"},
                {}, error),
            "PORT 25")
      << error;
  ASSERT_TRUE(WriteFileBytes(FFolder.Sub("mail.txt"),
                             "From: me@mine.test\r\nTo: friend@far.test\r\nSubject: through\r\n"
                             "\r\n..dotted\r\nhello\r\n"));
  Form().Intercept().InstallRequestHandler();
  ASSERT_TRUE(StartLspListener());
  const std::string wrapper = std::string(HALVORN_LSP_FOLDER) + "/" + lsp::kWrapperFileName;
  const std::string key = std::string(lsp::kKeyVariable) + "=" + GetInstallDirKey();
  for (const std::uint8_t mode : {kInterceptConnections, kNeverInterceptConnections}) {
    SCOPED_TRACE(static_cast<int>(mode));
    MailProgramList().FindOrAdd("/usr/bin/msmtp").SmtpMode = mode;
    const std::size_t before = OutputLines(ReadFileBytes(log)).size();
    LogRecorder records;
    const ProgramRun run = RunHandlingEvents(
        {wrapper, "sh", "-c",
         "msmtp --host=127.0.0.1 --port=25 --auth=off --tls=off --from=me@mine.test "
         "friend@far.test < " + FFolder.Sub("mail.txt")},
        {key}, 60000);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    const std::vector<std::string> got = OutputLines(ReadFileBytes(log));
    ASSERT_EQ(got.size(), before + 1);
    // msmtp may add a Date or Message-ID; the rest is the file's.
    const std::string text = BytesFromHex(got.back());
    EXPECT_NE(text.find("Subject: through\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find("\r\n\r\n")), "\r\n\r\n..dotted\r\nhello\r\n") << text;
    EXPECT_TRUE(RunEventsUntil([&] { return Form().ESMTPServer1()->ActiveConnections() == 0; },
                               10000));
    bool session = false;
    for (const LogRecorder::TRecord& record : LogRecorder::Records())
      session = session || (record.Service == "SmtpServer" &&
                            record.Text.find("connected.") != std::string::npos);
    EXPECT_EQ(session, mode == kInterceptConnections);
  }
  server.Stop(1000);
}


// s-nail and fetchmail under the wrapper, unconfigured but for their
// servers (aiosmtpd on 127.0.0.1:25, Dovecot on 127.0.0.1:110). s-nail is
// relayed through the local ESMTP server until the user sets it to "block"
// in "Known Mail Programs"; fetchmail, added there with "Add...", is set to
// "block" for POP3. Blocked, each fails its connect and says so, and its
// server hears nothing of it.
TEST_F(InterceptRequests, ReadersBlockedThroughTheDialogCannotConnect) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  for (const char* tool : {"s-nail", "fetchmail"})
    if (RunCommand({"sh", "-c", std::string("command -v ") + tool}).ExitCode != 0)
      GTEST_SKIP() << tool << " is missing";
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  const std::string log = FFolder.Sub("server.log");
  ChildProcess server;
  std::string error;
  ASSERT_EQ(StartAndReadFirstLine(
                server, {PythonPath(), "-u", DataPath("smtp_hex_recorder.py"), log, "real.test"},
                {}, error),
            "PORT 25")
      << error;
  std::unique_ptr<DovecotServer> dovecot;
  {
    // Dovecot's unprivileged processes must reach its folder.
    ScopedEnv temp("TMPDIR", "/tmp");
    dovecot = std::make_unique<DovecotServer>(110, std::vector<DovecotServer::User>{{"alice", "pw"}});
  }
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  ASSERT_TRUE(dovecot->AddMessage("alice", "m1", "Subject: waiting\n\nbody\n"));
  Form().Intercept().InstallRequestHandler();
  ASSERT_TRUE(StartLspListener());
  Form().ModeRadioGroup = kUiModePowerUser;
  Form().ModeRadioGroupClick();
  ASSERT_FALSE(FindControl<QPushButton>(Form(), "KnownMailProgramsButton")->isHidden());
  const std::string wrapper = std::string(HALVORN_LSP_FOLDER) + "/" + lsp::kWrapperFileName;
  const std::string key = std::string(lsp::kKeyVariable) + "=" + GetInstallDirKey();
  const std::string rc = FFolder.Sub("fetchmailrc");
  ASSERT_TRUE(WriteFileBytes(rc, "poll 127.0.0.1 protocol pop3 port 110 user alice password pw\n"));
  std::filesystem::permissions(rc, std::filesystem::perms::owner_read |
                                       std::filesystem::perms::owner_write);
  std::filesystem::create_directories(FFolder.Sub("mail"));
  const std::vector<std::string> sNail = {
      wrapper, "sh", "-c",
      "printf 'hello\\n..dotted\\n' | s-nail -: / -S v15-compat -S mta=smtp://127.0.0.1:25 "
      "-S smtp-auth=none -S from=me@mine.test -S sendwait -S nosave -s through friend@far.test"};
  const std::vector<std::string> fetchmail = {
      wrapper, "fetchmail", "-N", "-n", "--invisible", "--sslproto", "", "-f", rc, "--pidfile",
      FFolder.Sub("fetchmail.pid"), "-i", FFolder.Sub("fetchmail.ids"), "--uidl", "--keep",
      "--mda", PythonPath() + " " + DataPath("mda_writer.py") + " " + FFolder.Sub("mail")};
  const std::vector<std::string> environment = {key, "FETCHMAILHOME=" + FFolder.Path()};

  // Intercepted, s-nail's message goes through the local server on to its
  // server, dot-stuffing undone and redone.
  {
    LogRecorder records;
    const ProgramRun run = RunHandlingEvents(sNail, environment, 60000);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    const std::vector<std::string> got = OutputLines(ReadFileBytes(log));
    ASSERT_EQ(got.size(), 1u);
    const std::string text = BytesFromHex(got.back());
    EXPECT_NE(text.find("Subject: through\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find("\r\n\r\n")), "\r\n\r\nhello\r\n..dotted\r\n") << text;
    EXPECT_TRUE(RunEventsUntil([&] { return Form().ESMTPServer1()->ActiveConnections() == 0; },
                               10000));
    bool session = false;
    for (const LogRecorder::TRecord& record : LogRecorder::Records())
      session = session || (record.Service == "SmtpServer" &&
                            record.Text.find("connected.") != std::string::npos);
    EXPECT_TRUE(session);
  }
  ASSERT_GE(MailProgramList().IndexOfPath("/usr/bin/s-nail"), 0);

  const struct {
    const char* program;  // its file
    const char* group;    // the decision's radio group in the dialog
    const std::vector<std::string>* run;
  } rows[] = {{"/usr/bin/s-nail", "SmtpRadioGroup", &sNail},
              {"/usr/bin/fetchmail", "PopRadioGroup", &fetchmail}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    platform::SetOpenFileChooser([&](const platform::TFileChoice&) { return std::string(row.program); });
    bool set = false;
    WhenOpen<TKnownMailProgramsForm>([&](TKnownMailProgramsForm* dialog) {
      QListWidget* list = dialog->ListBox1;
      const QList<QListWidgetItem*> found =
          list->findItems(QString::fromStdString(row.program), Qt::MatchExactly);
      if (found.isEmpty())
        dialog->AddButton->click();
      else
        list->setCurrentItem(found.front());
      auto* block = dialog->findChild<QRadioButton*>(QString::fromLatin1(row.group) + "2");
      if (block != nullptr && list->currentItem() != nullptr &&
          list->currentItem()->text().toStdString() == row.program) {
        block->click();
        set = true;
      }
      dialog->OkButton->click();
    });
    FindControl<QPushButton>(Form(), "KnownMailProgramsButton")->click();
    platform::SetOpenFileChooser({});
    ASSERT_TRUE(set);
    const int index = MailProgramList().IndexOfPath(row.program);
    ASSERT_GE(index, 0);
    const TMailProgramInfo& info = MailProgramList().Items(index);
    EXPECT_EQ(std::string(row.group) == "SmtpRadioGroup" ? info.SmtpMode : info.PopMode,
              kBlockInternetAccess);

    const std::size_t before = OutputLines(ReadFileBytes(log)).size();
    const ProgramRun run = RunHandlingEvents(*row.run, environment, 60000);
    EXPECT_NE(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("Connection refused"), std::string::npos) << run.Output;
    EXPECT_EQ(OutputLines(ReadFileBytes(log)).size(), before);
    EXPECT_TRUE(std::filesystem::is_empty(FFolder.Sub("mail")));
  }
  EXPECT_EQ(dovecot->LogText().find("user=<alice>"), std::string::npos) << dovecot->LogText();
  server.Stop(1000);
}

}  // namespace
}  // namespace halvorn::test
