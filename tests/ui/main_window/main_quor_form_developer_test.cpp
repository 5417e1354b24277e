#include "ui/main_window/main_quor_form_developer.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QMenu>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "classify/framework/test_list.h"
#include "classify/quorvantis_test.h"
#include "foundation/app/debug_transcript.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/reboot_operations.h"
#include "foundation/files/registry_settings.h"
#include "foundation/intercept/lsp_binding.h"
#include "lists/phrases_list.h"
#include "message/store/store_files.h"
#include "platform/dialogs.h"
#include "processing/default_rule_set.h"
#include "support/qch_fake_in_use.h"
#include "support/scripted_tcp_server.h"
#include "transport/download_remote_mail_thread.h"
#include "ui/main_form_test_support.h"

namespace halvorn {
namespace {

using test::FindControl;

namespace fs = std::filesystem;

// The window with every question and message answered by the test.
class DeveloperMenuTest : public test::MainFormTest {
 protected:
  DeveloperMenuTest() {
    platform::SetMessageDlgAnswerHook(
        [this](const std::string& text, int, platform::TMsgDlgButtons) {
          FShown.push_back(text);
          return FAnswer;
        });
    LoadTranscriptSettings();
  }
  ~DeveloperMenuTest() override {
    platform::SetMessageDlgAnswerHook({});
    SetLspFolderForTests("");
    // The switches are the process's: the next test starts from the defaults.
    TrainNeuralNets = true;
    UpdateNNTestSets = true;
    BuildingTestStats = false;
    DetailedBayesianReporting = false;
    TrainOnError = true;
    StopTrainNNOnNoErr = true;
    SeperateTrainAndTestSets = false;
    BackgroundTrainNNs = false;
    SetLimitDownloadCount(true);
    SetTranscriptSettings(TTranscriptSettings{});
  }

  TDeveloperMenu& Menu() { return *FindControl<TDeveloperMenu>(Form(), "DeveloperMenu"); }
  void Click(const std::string& caption) {
    QAction* item = Menu().Item(caption);
    ASSERT_NE(item, nullptr) << caption;
    item->trigger();
  }

  // The registry file as Python's configparser reads it: "section|name" ->
  // value as stored.
  static std::map<std::string, std::string> RegistryValues() {
    const test::CommandResult run = test::RunPython(
        "import configparser, sys\n"
        "p = configparser.ConfigParser(interpolation=None, strict=False, delimiters=('=',))\n"
        "p.optionxform = str\n"
        "p.read(sys.stdin.readline().strip())\n"
        "for s in p.sections():\n"
        "    for k, v in p.items(s):\n"
        "        print(s.split('\\\\')[-1] + '|' + k + '=' + v)\n",
        GetRegistryFilePath() + "\n");
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    std::map<std::string, std::string> values;
    std::istringstream lines(run.Output);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
  }

  // A mail reader on the window's POP3 server, past its banner.
  std::unique_ptr<test::Pop3Reader> WindowPop3Reader() {
    TMainQuorForm& form = Form();
    form.Pop3Server1()->SetPort(0);
    EXPECT_EQ(form.Pop3Server1()->SetActive(true), "");
    auto reader = std::make_unique<test::Pop3Reader>(form.Pop3Server1()->BoundPort());
    EXPECT_EQ(reader->ReadLine(10000).rfind("+OK", 0), 0u);
    return reader;
  }

  // Sends NOOP and answers how long the reply took in milliseconds (the
  // window's event loop runs meanwhile), or -1 when none came.
  static std::int64_t NoopReplyMs(test::Pop3Reader& reader) {
    const std::int64_t start = SteadyMilliseconds();
    reader.Send("NOOP");
    const std::string reply = reader.ReadLine(20000);
    if (reply == "<none>") return -1;
    EXPECT_TRUE(reply.rfind("+", 0) == 0 || reply.rfind("-", 0) == 0) << reply;
    return test::ElapsedSince(start);
  }

  std::vector<std::string> FShown;
  int FAnswer = platform::mrYes;
};

// Each switch: its flag follows, its value is written at once, and the
// menu's next opening shows it; a second click turns all back.
TEST_F(DeveloperMenuTest, SwitchesSetTheirFlagsAndWriteTheRegistryAtOnce) {
  const struct {
    const char* Caption;
    const char* Stored;  // "section|value", or null when not stored
    std::function<bool()> Flag;
  } rows[] = {
      {"Send Transcripts", "Transcript|TransSendAnything",
       [] { return GetTranscriptSettings().SendAnything; }},
      {"TransSendErrorsOnly", "Transcript|TransSendErrorsOnly",
       [] { return GetTranscriptSettings().SendErrorsOnly; }},
      {"TransSendMemory", "Transcript|TransSendMemory",
       [] { return GetTranscriptSettings().SendMemory; }},
      {"Trans send UDP", "Transcript|TransSendUDP", [] { return GetTranscriptSettings().SendUDP; }},
      {"StopTrainNNOnNoErr", nullptr, [] { return StopTrainNNOnNoErr.load(); }},
      {"Train On Error", nullptr, [] { return TrainOnError.load(); }},
      {"Seperate Train And TestSets", nullptr, [] { return SeperateTrainAndTestSets.load(); }},
      {"Background Train NNs", nullptr, [] { return BackgroundTrainNNs.load(); }},
      {"Train Neural Nets", "NeuralNets|TrainNeuralNets", [] { return TrainNeuralNets.load(); }},
      {"Update Training Sets", "NeuralNets|UpdateNNTestSets",
       [] { return UpdateNNTestSets.load(); }},
      {"BuildingTestStats", "NeuralNets|BuildingTestStats",
       [] { return BuildingTestStats.load(); }},
      {"Detailed Reporting", "Report|DetailedBayesianReporting",
       [] { return DetailedBayesianReporting.load(); }},
      {"Full Report Link Only", "Report|FullReportLinkOnly",
       [] { return RegReadBool("Report", "FullReportLinkOnly", false); }},
      {"Orig prob in subj", "Report|Origprobinsubj1",
       [] { return RegReadBool("Report", "Origprobinsubj1", false); }},
      {"Quor Report in Body", "Report|QuorReportinBody1",
       [] { return RegReadBool("Report", "QuorReportinBody1", false); }},
      {"Limit Downloads", "Download|LimitDownloadCount", [] { return LimitDownloadCount(); }},
  };
  Menu().DebugPopupMenuPopup();
  std::map<std::string, bool> before;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Caption);
    before[row.Caption] = row.Flag();
    EXPECT_EQ(Menu().Item(row.Caption)->isChecked(), before[row.Caption]);
    Click(row.Caption);
    EXPECT_EQ(row.Flag(), !before[row.Caption]);
  }
  std::map<std::string, std::string> stored = RegistryValues();
  Menu().DebugPopupMenuPopup();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Caption);
    EXPECT_EQ(Menu().Item(row.Caption)->isChecked(), !before[row.Caption]);
    if (row.Stored != nullptr) {
      EXPECT_EQ(stored[row.Stored], before[row.Caption] ? "d:0" : "d:1");
    }
  }
  for (const auto& row : rows) Click(row.Caption);
  stored = RegistryValues();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Caption);
    EXPECT_EQ(row.Flag(), before[row.Caption]);
    if (row.Stored != nullptr) {
      EXPECT_EQ(stored[row.Stored], before[row.Caption] ? "d:1" : "d:0");
    }
  }
  // Unstored switches leave no value behind.
  for (const char* name : {"StopTrainNNOnNoErr", "TrainOnError", "SeperateTrainAndTestSets"}) {
    for (const auto& [key, value] : stored) EXPECT_EQ(key.find(name), std::string::npos) << key;
  }
}

TEST_F(DeveloperMenuTest, BeepLevelAndMinimumLevel) {
  // Switched twice, the beep level is written as 10, then as 0.
  for (const int level : {10, 0}) {
    Click("BeepOnError");
    EXPECT_EQ(GetTranscriptSettings().BeepOnErrorLevel, level);
    EXPECT_EQ(RegReadInteger("Transcript", "TransBeepOnErrorLevel", -1), level);
  }
  // A number becomes the level; anything else keeps it, written again.
  std::vector<std::string> offered;
  const struct {
    const char* Answer;
    int Level;
  } rows[] = {{"7", 7}, {"abc", 7}, {"", 7}, {"8x", 7}, {"-3", -3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Answer);
    Menu().FInputHook = [&](const std::string& caption, const std::string& initial) {
      EXPECT_EQ(caption, "MinimumTranscriptLevel");
      offered.push_back(initial);
      return std::string(row.Answer);
    };
    ASSERT_TRUE(RegWriteInteger("Transcript", "MinimumTranscriptLevel", 99));
    Click("MinimumTranscriptLevel");
    EXPECT_EQ(GetTranscriptSettings().MinimumLevel, row.Level);
    EXPECT_EQ(RegReadInteger("Transcript", "MinimumTranscriptLevel", 0), row.Level);
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"0", "7", "7", "7", "7"}));
  std::map<std::string, std::string> stored = RegistryValues();
  EXPECT_EQ(stored["Transcript|TransBeepOnErrorLevel"], "d:0");
  EXPECT_EQ(stored["Transcript|MinimumTranscriptLevel"], "d:-3");
}

// The viewer (a Python datagram socket at its path) gets what the switches
// let through, and nothing else.
TEST_F(DeveloperMenuTest, TranscriptSwitchesDecideWhatTheViewerGets) {
  test::TempFolder runtime = test::TempFolder::ForSockets();
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path());
  LoadTranscriptSettings();
  const std::string path = TranscriptViewerSocketPath();
  const std::string ready = runtime.Sub("ready");
  test::CommandResult received;
  std::thread viewer([&] {
    received = test::RunPython(
        "import socket, sys, re\n"
        "path, ready = sys.stdin.readline().strip(), sys.stdin.readline().strip()\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
        "s.bind(path)\n"
        "open(ready, 'w').close()\n"
        "s.settimeout(20)\n"
        "while True:\n"
        "    data = s.recv(65536).decode('latin-1')\n"
        "    m = re.search(r'T=([A-Za-z]+)', data)\n"
        "    if not m: continue\n"
        "    print(m.group(1))\n"
        "    if m.group(1) == 'End': break\n",
        path + "\n" + ready + "\n");
  });
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(ready); }, 20000));
  auto line = [](const char* text, int level, bool error) {
    TranscriptLog("Test", text, static_cast<std::uint8_t>(level), error);
  };
  Click("Send Transcripts");  // off
  line("Silenced", 5, false);
  Click("Send Transcripts");  // on
  line("Plain", 5, false);
  Click("TransSendErrorsOnly");
  line("NotAnError", 5, false);
  line("AnError", 5, true);
  Click("TransSendErrorsOnly");
  Menu().FInputHook = [](const std::string&, const std::string&) { return std::string("7"); };
  Click("MinimumTranscriptLevel");
  line("TooLow", 6, false);
  line("HighEnough", 7, false);
  line("End", 9, false);
  viewer.join();
  EXPECT_EQ(received.Output, "Plain\nAnError\nHighEnough\nEnd\n");
}

TEST_F(DeveloperMenuTest, ItemsThatDoNothingAreDisabledAndDeveloperItemsNeedDeveloperMode) {
  test::ScopedEnv noDeveloper("IsVostek", "No");
  Menu().DebugPopupMenuPopup();
  for (const char* caption :
       {"Dump stats to file", "VIEW statdata and NNs", "StartAddrBookThread", "Edit SA stats",
        "Generate Help", "TabSheetAsForm", "Dump Spam Dictionary to file",
        "Dump Pers Dictionary to file", "Do standard test run", "Sleep 2 Minutes",
        "Replace QuorLsp on Reboot", "LspDllReachable", "LspGetDllVersion", "LspQuorInstalled",
        "LspQuorInstall", "LspQuorUnInstall", "LspQuorEmergencyUnInstall"})
    EXPECT_FALSE(Menu().Item(caption)->isEnabled()) << caption;
  // Called directly all the same, they show and do nothing.
  Menu().FSleepMs = 60000;
  Menu().Sleep2Minutes1Click();
  Menu().Dostandardtestrun1Click();
  Menu().ReplaceQuorLsponReboot1Click();
  Menu().LspDllReachable1Click();
  Menu().LspGetDllVersion1Click();
  Menu().LspQuorInstalled1Click();
  Menu().LspQuorInstall1Click();
  Menu().LspQuorUnInstall1Click();
  Menu().LspQuorEmergencyUnInstall1Click();
  EXPECT_TRUE(FShown.empty());

  test::ScopedEnv developer("IsVostek", "Yes");
  Menu().DebugPopupMenuPopup();
  for (const char* caption : {"Do standard test run", "Sleep 2 Minutes", "LspQuorInstall"})
    EXPECT_TRUE(Menu().Item(caption)->isEnabled()) << caption;
  // "Obliterate All" asks, and destroys nothing whatever the answer.
  AddMessage(*Repository().UnProcessedIncoming(), "kept");
  Click("Obliterate All");
  EXPECT_EQ(FShown, (std::vector<std::string>{"Destroy all messages?"}));
  EXPECT_EQ(Repository().UnProcessedIncoming()->Count(), 1);
}

TEST_F(DeveloperMenuTest, ReplaceTheLibraryAtTheNextStart) {
  test::ScopedEnv developer("IsVostek", "Yes");
  test::TempFolder lib;
  SetLspFolderForTests(lib.Path());
  ASSERT_TRUE(test::WriteFileBytes(LspDllPath(), "old library"));
  Click("Replace QuorLsp on Reboot");
  ASSERT_EQ(FShown.size(), 1u);
  EXPECT_NE(FShown[0].find("Developer\\LspReplacement"), std::string::npos) << FShown[0];
  EXPECT_NE(FShown[0].find("is not set"), std::string::npos) << FShown[0];

  const std::string replacement = lib.Sub("new.so");
  ASSERT_TRUE(test::WriteFileBytes(replacement, std::string("new\0library", 11)));
  ASSERT_TRUE(RegWriteString(kDeveloperSection, kLspReplacementValue, replacement));
  Click("Replace QuorLsp on Reboot");
  ASSERT_EQ(FShown.size(), 2u);
  EXPECT_EQ(FShown[1], "MoveFileOnReboot worked");
  EXPECT_EQ(test::ReadFileBytes(LspDllPath()), "old library");
  EXPECT_EQ(ApplyRebootOperations(), 1);
  EXPECT_EQ(test::ReadFileBytes(LspDllPath()), std::string("new\0library", 11));
}

// Files put into the queue's folder behind the program's back join it once,
// each with a backup of its own bytes; an existing backup is never replaced.
TEST_F(DeveloperMenuTest, ScanningTheIncomingFolderTakesNewFilesOnce) {
  TEmailMsgList& queue = *Repository().UnProcessedIncoming();
  const std::string backups = StoreBackupsFolder(kSingleUserName);
  fs::create_directories(backups);
  ASSERT_TRUE(test::WriteFileBytes(backups + "/dropped.eml", "an older backup"));
  const std::string text = test::MailText("dropped in", "someone@example.org");
  ASSERT_TRUE(test::WriteFileBytes(queue.Folder() + "/dropped.eml", text));
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    Click("Scan UNprocessed Incoming");
    ASSERT_EQ(queue.Count(), 1);
    const std::vector<std::string> names = Entries(backups);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(test::ReadFileBytes(backups + "/dropped.eml"), "an older backup");
    const std::string recorded = queue.Items(0)->GetInfoValue(TEmailInfoKey::BackupFile);
    EXPECT_NE(recorded, "dropped.eml");
    EXPECT_EQ(test::ReadFileBytes(backups + "/" + recorded), text);
  }
  // The other two queues take theirs too.
  ASSERT_TRUE(test::WriteFileBytes(Repository().ProcessedIncoming()->Folder() + "/a.eml", text));
  ASSERT_TRUE(test::WriteFileBytes(Repository().Pendhold()->Folder() + "/b.eml", text));
  Click("Scan Processed Incoming");
  Click("Scan Pendhold");
  EXPECT_EQ(Repository().ProcessedIncoming()->Count(), 1);
  EXPECT_EQ(Repository().Pendhold()->Count(), 1);
}

TEST_F(DeveloperMenuTest, DownloadThreadItemTurnsTheClientBoxOver) {
  auto* box = Form().findChild<QCheckBox*>(QStringLiteral("Pop3ClientActiveCheckBox"));
  ASSERT_NE(box, nullptr);
  const bool before = Form().Pop3ClientActiveCheckBox;
  Menu().DebugPopupMenuPopup();
  EXPECT_EQ(Menu().Item("Download Thead Enabled")->isChecked(), before);
  Click("Download Thead Enabled");
  EXPECT_EQ(Form().Pop3ClientActiveCheckBox, !before);
  EXPECT_EQ(box->isChecked(), !before);
  EXPECT_EQ(Menu().Item("Download Thead Enabled")->isChecked(), !before);
  Click("Download Thead Enabled");
  EXPECT_EQ(Form().Pop3ClientActiveCheckBox, before);
}

TEST_F(DeveloperMenuTest, SlowItemsRunOnAWorkerAndShowTheirOutcome) {
  SetGlobalTestList(nullptr);
  FAnswer = platform::mrNo;
  Click("Recompute Vector Files");
  EXPECT_EQ(FShown, (std::vector<std::string>{"RecomputeVectorFiles are you sure?"}));
  FAnswer = platform::mrYes;
  Click("Recompute Vector Files");
  ASSERT_TRUE(test::RunEventsUntil([&] { return !Menu().WorkRunning() && FShown.size() == 3; },
                                   20000));
  EXPECT_EQ(FShown[2], "Recompute Vector Files: there is no built-in test.");
  EXPECT_TRUE(Menu().Item("Recompute Vector Files")->isEnabled());
}

// While the recompute's worker runs (held at the training lock the test
// keeps), the window's own POP3 server answers a mail reader at once.
TEST_F(DeveloperMenuTest, RecomputeLeavesThePop3ServerAnswering) {
  const std::shared_ptr<TTestList> oldList = GlobalTestList();
  auto list = std::make_shared<TTestList>();
  auto builtIn = std::make_shared<TQuorvantisTest>();
  builtIn->SetName(kDefaultTestName);
  list->AddTest(builtIn);
  SetGlobalTestList(list);
  struct TRestore {
    std::shared_ptr<TTestList> List;
    ~TRestore() { SetGlobalTestList(List); }
  } restore{oldList};

  std::unique_ptr<test::Pop3Reader> reader = WindowPop3Reader();
  list->TrainLock().Enter();
  Click("Recompute Vector Files");
  ASSERT_TRUE(Menu().WorkRunning());
  EXPECT_FALSE(Menu().Item("Recompute Vector Files")->isEnabled());
  const std::int64_t took = NoopReplyMs(*reader);
  // Still at work after the reply: the window answered beside it. The reply
  // comes in a few milliseconds; the bound is loose for a loaded machine.
  EXPECT_TRUE(Menu().WorkRunning());
  list->TrainLock().Leave();
  EXPECT_GE(took, 0);
  EXPECT_LT(took, 5000);
  ASSERT_TRUE(test::RunEventsUntil([&] { return !Menu().WorkRunning() && FShown.size() == 2; },
                                   60000));
  EXPECT_EQ(FShown[0], "RecomputeVectorFiles are you sure?");
  // The built-in test has no text sets here: it fails with that reason.
  EXPECT_EQ(FShown[1].rfind("Recompute Vector Files failed: The text sets ", 0), 0u) << FShown[1];
  EXPECT_TRUE(Menu().Item("Recompute Vector Files")->isEnabled());
  EXPECT_LT(NoopReplyMs(*reader), 5000);
}

// The standard test run, as a developer starts it: the question names what
// goes; No changes nothing; Yes keeps "Test.eml", deletes the other mail and
// reports of the user folder, empties the built-in lists (not in Power User
// mode) and stores the samples with their categories and backups.
TEST_F(DeveloperMenuTest, StandardTestRunAsksThenReplacesTheSamples) {
  test::ScopedEnv developer("IsVostek", "Yes");
  const std::string samples = FRoot.Sub("samples");
  const test::CommandResult made = test::RunPython(
      "import email.message, os, sys\n"
      "root = sys.stdin.readline().strip()\n"
      "for kind, count in (('personal', 3), ('spam', 2)):\n"
      "    os.makedirs(os.path.join(root, kind))\n"
      "    for i in range(count):\n"
      "        m = email.message.EmailMessage()\n"
      "        m['From'] = 'a%d@example.org' % i\n"
      "        m['To'] = 'user@example.org'\n"
      "        m['Subject'] = '%s sample %d' % (kind, i)\n"
      "        m.set_content('Sample %s number %d.' % (kind, i))\n"
      "        open(os.path.join(root, kind, '%s%d.eml' % (kind, i)), 'wb').write(m.as_bytes())\n",
      samples + "\n");
  ASSERT_EQ(made.ExitCode, 0) << made.Output;

  // Unset folders: a message names the value, nothing happens.
  Click("Do standard test run");
  ASSERT_EQ(FShown.size(), 1u);
  EXPECT_NE(FShown[0].find("Developer\\PersonalSamples"), std::string::npos) << FShown[0];
  ASSERT_TRUE(RegWriteString(kDeveloperSection, kPersonalSamplesValue, samples + "/personal"));
  ASSERT_TRUE(RegWriteString(kDeveloperSection, kSpamSamplesValue, samples + "/spam"));

  for (const int mode : {kUiModeLite, kUiModePowerUser}) {
    SCOPED_TRACE(mode);
    UiMode.store(mode);
    auto lists = std::make_shared<TPhrasesList>();
    SetGlobalPhrasesList(lists);
    lists->GetBuiltInList(bplApprovedSenders)->Add("friend@example.org");
    lists->GetBuiltInList(bplSpamChecksums)->Add("1234");
    const std::string user = GetUserDir(kSingleUserName);
    ASSERT_TRUE(test::WriteFileBytes(user + "/Test.eml", "the self-test's message"));
    ASSERT_TRUE(test::WriteFileBytes(user + "/old.eml", "x"));
    ASSERT_TRUE(test::WriteFileBytes(user + "/report.htm", "x"));
    ASSERT_TRUE(test::WriteFileBytes(user + "/notes.txt", "x"));

    FShown.clear();
    FAnswer = platform::mrNo;
    Click("Do standard test run");
    ASSERT_EQ(FShown.size(), 1u);
    const std::string& question = FShown[0];
    EXPECT_NE(question.find("old.eml"), std::string::npos) << question;
    EXPECT_NE(question.find("report.htm"), std::string::npos) << question;
    EXPECT_NE(question.find("Test.eml stays"), std::string::npos) << question;
    EXPECT_EQ(question.find("notes.txt"), std::string::npos) << question;
    EXPECT_EQ(question.find("{Approved Senders}") != std::string::npos, mode != kUiModePowerUser)
        << question;
    EXPECT_TRUE(fs::exists(user + "/old.eml"));
    EXPECT_EQ(Repository().UnProcessedIncoming()->Count(), 0);

    FAnswer = platform::mrYes;
    Click("Do standard test run");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(user))
      if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"Test.eml", "notes.txt"}));
    EXPECT_EQ(test::ReadFileBytes(user + "/Test.eml"), "the self-test's message");
    EXPECT_EQ(lists->GetBuiltInList(bplApprovedSenders)->Count(), mode == kUiModePowerUser ? 1 : 0);
    EXPECT_EQ(lists->GetBuiltInList(bplSpamChecksums)->Count(), mode == kUiModePowerUser ? 1 : 0);

    TEmailMsgList& queue = *Repository().UnProcessedIncoming();
    ASSERT_EQ(queue.Count(), 5);
    std::map<int, int> categories;
    for (const TEmailMsgRef& msg : queue.Snapshot()) {
      const int category = msg->GetQuorCategory();
      ++categories[category];
      const std::string backup = msg->GetInfoValue(TEmailInfoKey::BackupFile);
      EXPECT_TRUE(backup.ends_with(category == 9 ? " p.eml" : " s.eml")) << backup;
      const std::string bytes =
          test::ReadFileBytes(StoreBackupsFolder(kSingleUserName) + "/" + backup);
      EXPECT_NE(bytes.find(category == 9 ? "Sample personal" : "Sample spam"), std::string::npos);
    }
    EXPECT_EQ(categories, (std::map<int, int>{{8, 2}, {9, 3}}));
    // The next round starts from an empty queue.
    for (const TEmailMsgRef& msg : queue.Snapshot()) queue.Obliterate(msg, false, "test");
  }
  SetGlobalPhrasesList(nullptr);
}

// Shots of the menu and its "Transcript" group, with the marks as set.
TEST_F(DeveloperMenuTest, MenuShots) {
  test::ScopedEnv developer("IsVostek", "Yes");
  Menu().DebugPopupMenuPopup();
  const std::string folder = test::OutputFolder("developer-menu");
  QMenu* top = Menu().DebugPopupMenu;
  top->adjustSize();
  EXPECT_TRUE(top->grab().save(QString::fromStdString(folder + "/menu.png")));
  for (QAction* action : top->actions()) {
    if (action->menu() == nullptr) continue;
    action->menu()->adjustSize();
    EXPECT_TRUE(action->menu()->grab().save(
        QString::fromStdString(folder + "/" + action->text().toStdString() + ".png")));
  }
}

// The service sees one connection open and close; the item is off while the
// worker runs and the window keeps answering.
TEST_F(DeveloperMenuTest, QchOpenThenCloseReachesTheService) {
  std::unique_ptr<test::QchFakeService> fake;
  std::unique_ptr<ScopedQchServiceForTests> scope;
  test::StartQchFake("{}", fake, scope);
  if (HasFatalFailure()) return;
  Click("QCHOpenThenClose");
  EXPECT_FALSE(Menu().Item("QCHOpenThenClose")->isEnabled());
  ASSERT_TRUE(test::RunEventsUntil([&] { return !Menu().WorkRunning() && !FShown.empty(); },
                                   30000));
  EXPECT_EQ(FShown, (std::vector<std::string>{"QCHOpenThenClose: done."}));
  EXPECT_TRUE(Menu().Item("QCHOpenThenClose")->isEnabled());
  EXPECT_TRUE(test::Eventually([&] { return fake->Count("close") >= 1; }, 10000))
      << fake->LogText();
  EXPECT_EQ(fake->Count("open"), 1) << fake->LogText();
}

// Against a service whose connect hangs (its SYN dropped), the worker waits
// out its connect time-out while the window's POP3 server goes on answering;
// the outcome is shown and the item comes back.
TEST_F(DeveloperMenuTest, QchOpenThenCloseAgainstABlackHoleLeavesTheWindowAnswering) {
  test::HangingTcpListener blackHole;
  ScopedQchServiceForTests scope("127.0.0.1", blackHole.Port(), blackHole.Port());
  std::unique_ptr<test::Pop3Reader> reader = WindowPop3Reader();
  const std::int64_t start = SteadyMilliseconds();
  Click("QCHOpenThenClose");
  ASSERT_TRUE(Menu().WorkRunning());
  EXPECT_FALSE(Menu().Item("QCHOpenThenClose")->isEnabled());
  const std::int64_t took = NoopReplyMs(*reader);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, 5000);
  // The connect takes at least its budget (well over a second), so the
  // worker is at it still when a prompt reply has come.
  if (test::ElapsedSince(start) < 1000) {
    EXPECT_TRUE(Menu().WorkRunning());
  }
  ASSERT_TRUE(test::RunEventsUntil([&] { return !Menu().WorkRunning() && !FShown.empty(); },
                                   60000));
  EXPECT_GE(test::ElapsedSince(start), 1000);
  EXPECT_EQ(FShown, (std::vector<std::string>{"QCHOpenThenClose: done."}));
  EXPECT_TRUE(Menu().Item("QCHOpenThenClose")->isEnabled());
  EXPECT_LT(NoopReplyMs(*reader), 5000);
}

TEST_F(DeveloperMenuTest, StatisticsWindowIsMadeOnce) {
  Click("Show Stats Form");
  TViewStatsForm* first = Menu().StatsForm();
  ASSERT_NE(first, nullptr);
  Click("Show Stats Form");
  EXPECT_EQ(Menu().StatsForm(), first);
}

// The Check-for-Mail menu lists the processed accounts; an item checks that
// account only.
TEST_F(DeveloperMenuTest, CheckMailMenuChecksOnlyTheChosenAccount) {
  TLocalAccountRef local = Form().CurrentLocalAccount();
  TRemoteAccountRef first = local->RemoteAccounts->Add();
  first->SetEmailAddress("first@example.org");
  TRemoteAccountRef skipped = local->RemoteAccounts->Add();
  skipped->SetEmailAddress("skipped@example.org");
  skipped->ProcessUsingQuor = false;
  TRemoteAccountRef second = local->RemoteAccounts->Add();
  second->SetEmailAddress("second@example.org");
  Form().CheckMailNowPopupMenuPopup();
  const QList<QAction*> items = FindControl<QMenu>(Form(), "CheckMailNowPopupMenu")->actions();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0]->text().toStdString(), "first@example.org");
  EXPECT_EQ(items[1]->text().toStdString(), "second@example.org");
  items[1]->trigger();
  EXPECT_EQ(Download->TakeReasons(), (std::vector<int>{dmOneAccount}));
  EXPECT_TRUE(second->ReaderWaiting.load());
  EXPECT_FALSE(first->ReaderWaiting.load());
}

}  // namespace
}  // namespace halvorn
