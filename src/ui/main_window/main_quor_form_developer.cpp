// The developer menu (main_quor_form_developer.h) and the small handlers
// beside it: the one-account pop-up of "&Check for Mail Now".
#include "ui/main_window/main_quor_form_developer.h"

#include <QAction>
#include <QCoreApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "classify/framework/test_list.h"
#include "classify/network_tests/nn_test.h"
#include "classify/quorvantis_test.h"
#include "foundation/app/debug_transcript.h"
#include "foundation/app/developer_mode.h"
#include "foundation/crypto/random_source.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/reboot_operations.h"
#include "foundation/files/registry_settings.h"
#include "foundation/files/unique_paths.h"
#include "foundation/intercept/lsp_binding.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/quor_thread.h"
#include "lists/phrases_list.h"
#include "lists/qch/qch_client_socket.h"
#include "message/accounts.h"
#include "message/email_msg.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "message/store/store_files.h"
#include "platform/dialogs.h"
#include "platform/main_thread.h"
#include "processing/default_rule_set.h"
#include "transport/download_remote_mail_thread.h"
#include "ui/main_window/main_quor_form.h"
#include "ui/rules/rules_tab.h"
#include "ui/rules/rules_test_page.h"
#include "ui/tools/view_stats_form.h"

namespace halvorn {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDeveloperMenuLog = "Developer menu";
constexpr const char* kTranscriptSection = "Transcript";
constexpr const char* kReportSection = "Report";

// One stored or unstored switch of the menu: the flag's reader and writer
// and, when stored, its registry value.
struct TDevSwitch {
  const char* Caption;
  std::function<bool()> Get;
  std::function<void(bool)> Set;
  const char* Section;  // null: not stored
  const char* Value;
};

void ChangeTranscript(const std::function<void(TTranscriptSettings&)>& change) {
  TTranscriptSettings settings = GetTranscriptSettings();
  change(settings);
  SetTranscriptSettings(settings);
}

std::function<bool()> AtomicGet(std::atomic<bool>& flag) {
  return [&flag] { return flag.load(); };
}
std::function<void(bool)> AtomicSet(std::atomic<bool>& flag) {
  return [&flag](bool on) { flag.store(on); };
}

// The switches whose only work is the flag and its value. "BeepOnError",
// "Quor Report in Body", "Download Thead Enabled" and "Background Train NNs"
// have handlers of their own.
const std::vector<TDevSwitch>& DevSwitches() {
  static const std::vector<TDevSwitch> switches = {
      {"Send Transcripts", [] { return GetTranscriptSettings().SendAnything; },
       [](bool on) { ChangeTranscript([on](TTranscriptSettings& s) { s.SendAnything = on; }); },
       kTranscriptSection, "TransSendAnything"},
      {"TransSendErrorsOnly", [] { return GetTranscriptSettings().SendErrorsOnly; },
       [](bool on) { ChangeTranscript([on](TTranscriptSettings& s) { s.SendErrorsOnly = on; }); },
       kTranscriptSection, "TransSendErrorsOnly"},
      {"TransSendMemory", [] { return GetTranscriptSettings().SendMemory; },
       [](bool on) { ChangeTranscript([on](TTranscriptSettings& s) { s.SendMemory = on; }); },
       kTranscriptSection, "TransSendMemory"},
      {"Trans send UDP", [] { return GetTranscriptSettings().SendUDP; },
       [](bool on) { ChangeTranscript([on](TTranscriptSettings& s) { s.SendUDP = on; }); },
       kTranscriptSection, "TransSendUDP"},
      {"StopTrainNNOnNoErr", AtomicGet(StopTrainNNOnNoErr), AtomicSet(StopTrainNNOnNoErr), nullptr,
       nullptr},
      {"Train On Error", AtomicGet(TrainOnError), AtomicSet(TrainOnError), nullptr, nullptr},
      {"Seperate Train And TestSets", AtomicGet(SeperateTrainAndTestSets),
       AtomicSet(SeperateTrainAndTestSets), nullptr, nullptr},
      {"Train Neural Nets", AtomicGet(TrainNeuralNets), AtomicSet(TrainNeuralNets), "NeuralNets",
       "TrainNeuralNets"},
      {"Update Training Sets", AtomicGet(UpdateNNTestSets), AtomicSet(UpdateNNTestSets),
       "NeuralNets", "UpdateNNTestSets"},
      {"BuildingTestStats", AtomicGet(BuildingTestStats), AtomicSet(BuildingTestStats),
       "NeuralNets", "BuildingTestStats"},
      {"Detailed Reporting", AtomicGet(DetailedBayesianReporting),
       AtomicSet(DetailedBayesianReporting), kReportSection, "DetailedBayesianReporting"},
      {"Full Report Link Only", nullptr, nullptr, kReportSection, "FullReportLinkOnly"},
      {"Orig prob in subj", nullptr, nullptr, kReportSection, "Origprobinsubj1"},
      {"Limit Downloads", [] { return LimitDownloadCount(); },
       [](bool on) { SetLimitDownloadCount(on); }, "Download", "LimitDownloadCount"},
  };
  return switches;
}

const TDevSwitch* FindDevSwitch(const std::string& caption) {
  for (const TDevSwitch& entry : DevSwitches())
    if (caption == entry.Caption) return &entry;
  return nullptr;
}

// The items that act only in developer mode.
const char* const kDeveloperOnlyItems[] = {
    "Do standard test run", "Sleep 2 Minutes",   "Replace QuorLsp on Reboot",
    "LspDllReachable",      "LspGetDllVersion",  "LspQuorInstalled",
    "LspQuorInstall",       "LspQuorUnInstall", "LspQuorEmergencyUnInstall"};

// A worker of the menu: runs its work once and frees itself.
class TDeveloperWork : public TQuorThread {
 public:
  explicit TDeveloperWork(std::function<void()> work) : FWork(std::move(work)) {
    SetFreeOnTerminate(true);
  }

 protected:
  void Execute() override { FWork(); }

 private:
  std::function<void()> FWork;
};

// The built-in test, when the list holds it as its own class.
std::shared_ptr<TQuorvantisTest> BuiltInTest() {
  return std::dynamic_pointer_cast<TQuorvantisTest>(FindGlobalTest(kDefaultTestName));
}

// A registry path of the developer's machine; empty (after telling the user
// through `show`) when unset or missing.
std::string DeveloperPath(const char* value, bool folder,
                          const std::function<void(const std::string&)>& show) {
  const std::string path = RegReadString(kDeveloperSection, value, "");
  std::error_code error;
  const bool there = !path.empty() && (folder ? fs::is_directory(path, error)
                                              : fs::is_regular_file(path, error));
  if (there) return path;
  show(std::string("The registry value \"") + kDeveloperSection + "\\" + value + "\" " +
       (path.empty() ? "is not set" : "names \"" + path + "\", which does not exist") +
       ": it should name " + (folder ? "a folder." : "a file."));
  return {};
}

// The "*.eml" files of a folder, in name order, at most `limit`.
std::vector<std::string> SampleFiles(const std::string& folder, int limit) {
  TStringList list;
  ListFilesInDir(folder, "*.eml", false, limit, list);
  std::vector<std::string> files;
  for (int i = 0; i < list.Count(); ++i) files.push_back(list[i]);
  return files;
}

// The files the standard test run deletes: "*.eml" (but the interception
// self-test's message) and "*.htm" directly in the user folder.
std::vector<std::string> TestRunDeletions(const std::string& userFolder) {
  std::vector<std::string> files;
  for (const char* mask : {"*.eml", "*.htm"}) {
    TStringList list;
    ListFilesInDir(userFolder, mask, false, 100000, list);
    for (int i = 0; i < list.Count(); ++i) {
      const std::string& path = list[i];
      if (fs::path(path).filename() == kKeptTestMessage) continue;
      files.push_back(path);
    }
  }
  return files;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building

TDeveloperMenu::TDeveloperMenu(TMainQuorForm& form) : QObject(&form), FForm(form) { Build(); }

TDeveloperMenu::~TDeveloperMenu() = default;

QAction* TDeveloperMenu::Item(const std::string& caption) const {
  const auto found = FItems.find(caption);
  return found == FItems.end() ? nullptr : found->second;
}

QAction* TDeveloperMenu::AddItem(QMenu* menu, const char* caption, std::function<void()> click,
                                 bool checkable) {
  QAction* action = menu->addAction(QString::fromLatin1(caption));
  action->setObjectName(QString::fromLatin1(caption));
  action->setCheckable(checkable);
  if (click) {
    connect(action, &QAction::triggered, this, [click = std::move(click)] { click(); });
  } else {
    action->setEnabled(false);  // an item with nothing to do
  }
  FItems[caption] = action;
  return action;
}

void TDeveloperMenu::Build() {
  DebugPopupMenu = new QMenu(&FForm);
  DebugPopupMenu->setObjectName(QStringLiteral("DebugPopupMenu"));
  auto toggle = [this](const char* caption) {
    return [this, caption] { SwitchClick(caption); };
  };
  QMenu* top = DebugPopupMenu;
  AddItem(top, "Scan UNprocessed Incoming", [this] { ScanUNprocessedIncoming1Click(); });
  AddItem(top, "Scan Processed Incoming", [this] { ScanProcessedIncoming1Click(); });
  AddItem(top, "Scan Pendhold", [this] { ScanPendhold1Click(); });
  AddItem(top, "Obliterate All", [this] { ObliterateAll1Click(); });
  AddItem(top, "Show Stats Form", [this] { ShowStatsForm1Click(); });
  top->addSeparator();
  AddItem(top, "Limit Downloads", toggle("Limit Downloads"), true);
  AddItem(top, "Download Thead Enabled", [this] { DownloadTheadEnabled1Click(); }, true);

  QMenu* training = top->addMenu(QStringLiteral("Training"));
  AddItem(training, "StopTrainNNOnNoErr", toggle("StopTrainNNOnNoErr"), true);
  AddItem(training, "Train On Error", toggle("Train On Error"), true);
  AddItem(training, "Seperate Train And TestSets", toggle("Seperate Train And TestSets"), true);
  AddItem(training, "Background Train NNs", [this] { BackgroundTrainNNs1Click(); }, true);
  AddItem(training, "Train Neural Nets", toggle("Train Neural Nets"), true);
  AddItem(training, "Update Training Sets", toggle("Update Training Sets"), true);
  QAction* testStats = AddItem(training, "BuildingTestStats", toggle("BuildingTestStats"), true);
  // A switch that throws mail away says so where it is switched.
  testStats->setToolTip(QString::fromLatin1(kBuildingTestStatsWarning));
  training->setToolTipsVisible(true);
  AddItem(training, "Reset Weights", [this] { ResetWeights1Click(); });

  QMenu* nets = top->addMenu(QStringLiteral("Neural Nets"));
  AddItem(nets, "Dump stats to file", nullptr);
  AddItem(nets, "VIEW statdata and NNs", nullptr);
  AddItem(nets, "Recompute Vector Files", [this] { RecomputeVectorFiles1Click(); });

  QMenu* report = top->addMenu(QStringLiteral("Report"));
  AddItem(report, "Detailed Reporting", toggle("Detailed Reporting"), true);
  AddItem(report, "Full Report Link Only", toggle("Full Report Link Only"), true);
  AddItem(report, "Orig prob in subj", toggle("Orig prob in subj"), true);
  AddItem(report, "Quor Report in Body", [this] { QuorReportinBody1Click(); }, true);

  QMenu* transcript = top->addMenu(QStringLiteral("Transcript"));
  AddItem(transcript, "Send Transcripts", toggle("Send Transcripts"), true);
  AddItem(transcript, "TransSendErrorsOnly", toggle("TransSendErrorsOnly"), true);
  AddItem(transcript, "TransSendMemory", toggle("TransSendMemory"), true);
  AddItem(transcript, "Trans send UDP", toggle("Trans send UDP"), true);
  AddItem(transcript, "BeepOnError", [this] { BeepOnError1Click(); }, true);
  AddItem(transcript, "MinimumTranscriptLevel", [this] { MinimumTranscriptLevel1Click(); });
  transcript->addSeparator();
  AddItem(transcript, "Trans Curr test Stats", [this] { TransCurrtestStats1Click(); });
  AddItem(transcript, "Trans all test stats", [this] { Transallteststats1Click(); });
  AddItem(transcript, "DumpAccoutsToTranscript", [this] { DumpAccoutsToTranscript1Click(); });

  QMenu* weird = top->addMenu(QStringLiteral("Weird"));
  AddItem(weird, "StartAddrBookThread", nullptr);
  AddItem(weird, "Edit SA stats", nullptr);
  AddItem(weird, "Generate Help", nullptr);
  AddItem(weird, "TabSheetAsForm", nullptr);
  AddItem(weird, "Do standard test run", [this] { Dostandardtestrun1Click(); });
  AddItem(weird, "Sleep 2 Minutes", [this] { Sleep2Minutes1Click(); });
  AddItem(weird, "QCHOpenThenClose", [this] { QCHOpenThenClose1Click(); });
  AddItem(weird, "FActivateProcessIncomingThread",
          [this] { FActivateProcessIncomingThread1Click(); });
  AddItem(weird, "FActivateSendMailThread", [this] { FActivateSendMailThread1Click(); });

  QMenu* lsp = top->addMenu(QStringLiteral("LSP"));
  AddItem(lsp, "Replace QuorLsp on Reboot", [this] { ReplaceQuorLsponReboot1Click(); });
  AddItem(lsp, "LspDllReachable", [this] { LspDllReachable1Click(); });
  AddItem(lsp, "LspGetDllVersion", [this] { LspGetDllVersion1Click(); });
  AddItem(lsp, "LspQuorInstalled", [this] { LspQuorInstalled1Click(); });
  AddItem(lsp, "LspQuorInstall", [this] { LspQuorInstall1Click(); });
  AddItem(lsp, "LspQuorUnInstall", [this] { LspQuorUnInstall1Click(); });
  AddItem(lsp, "LspQuorEmergencyUnInstall", [this] { LspQuorEmergencyUnInstall1Click(); });

  QMenu* bayes = top->addMenu(QStringLiteral("Baysian"));
  AddItem(bayes, "Dump Spam Dictionary to file", nullptr);
  AddItem(bayes, "Dump Pers Dictionary to file", nullptr);

  connect(DebugPopupMenu, &QMenu::aboutToShow, this, [this] { DebugPopupMenuPopup(); });
}

// ---------------------------------------------------------------------------
// The marks

void TDeveloperMenu::DebugPopupMenuPopup() {
  for (const TDevSwitch& entry : DevSwitches()) {
    QAction* action = Item(entry.Caption);
    if (action == nullptr) continue;
    if (entry.Get) {
      action->setChecked(entry.Get());
    } else {
      action->setChecked(RegReadBool(entry.Section, entry.Value, action->isChecked()));
    }
  }
  const TTranscriptSettings transcript = GetTranscriptSettings();
  Item("BeepOnError")->setChecked(transcript.BeepOnErrorLevel > 0);
  Item("Quor Report in Body")
      ->setChecked(RegReadBool(kReportSection, "QuorReportinBody1",
                               Item("Quor Report in Body")->isChecked()));
  Item("Download Thead Enabled")->setChecked(FForm.Pop3ClientActiveCheckBox);
  Item("Background Train NNs")->setChecked(BackgroundTrainNNs.load());
  const bool developer = IsDeveloperMode();
  for (const char* caption : kDeveloperOnlyItems) Item(caption)->setEnabled(developer);
  // A worker's item stays off until the worker ends.
  if (WorkRunning()) {
    Item("Recompute Vector Files")->setEnabled(false);
    Item("QCHOpenThenClose")->setEnabled(false);
  }
}

void TDeveloperMenu::SwitchClick(const std::string& caption) {
  const TDevSwitch* entry = FindDevSwitch(caption);
  QAction* action = Item(caption);
  if (entry == nullptr || action == nullptr) return;
  // The flag (or the stored value) decides, not the mark, which a click
  // has turned over already.
  const bool on = entry->Get ? !entry->Get() : !RegReadBool(entry->Section, entry->Value, false);
  action->setChecked(on);
  if (entry->Set) entry->Set(on);
  if (entry->Section != nullptr) RegWriteBool(entry->Section, entry->Value, on);
  Log(kDeveloperMenuLog, caption + (on ? " on" : " off"), 5, false);
}

void TDeveloperMenu::BeepOnError1Click() {
  const bool on = GetTranscriptSettings().BeepOnErrorLevel == 0;
  const std::int32_t level = on ? 10 : 0;
  ChangeTranscript([level](TTranscriptSettings& s) { s.BeepOnErrorLevel = level; });
  RegWriteInteger(kTranscriptSection, "TransBeepOnErrorLevel", level);
  Item("BeepOnError")->setChecked(on);
}

void TDeveloperMenu::MinimumTranscriptLevel1Click() {
  const std::int32_t current = GetTranscriptSettings().MinimumLevel;
  const std::string initial = std::to_string(current);
  const std::string answer = FInputHook
                                 ? FInputHook("MinimumTranscriptLevel", initial)
                                 : platform::EditString("MinimumTranscriptLevel", initial);
  std::int32_t level = current;
  try {
    std::size_t used = 0;
    const long value = std::stol(answer, &used);
    if (used == answer.size() && value >= INT32_MIN && value <= INT32_MAX)
      level = static_cast<std::int32_t>(value);
  } catch (const std::exception&) {
    // Not a number: the level stays.
  }
  ChangeTranscript([level](TTranscriptSettings& s) { s.MinimumLevel = level; });
  RegWriteInteger(kTranscriptSection, "MinimumTranscriptLevel", level);
}

void TDeveloperMenu::QuorReportinBody1Click() {
  QAction* action = Item("Quor Report in Body");
  const bool on = !RegReadBool(kReportSection, "QuorReportinBody1", false);
  RegWriteBool(kReportSection, "QuorReportinBody1", on);
  action->setChecked(RegReadBool(kReportSection, "QuorReportinBody1", on));
}

void TDeveloperMenu::DownloadTheadEnabled1Click() {
  // The box's own handler applies and saves the change.
  if (auto* box = FForm.findChild<QCheckBox*>(QStringLiteral("Pop3ClientActiveCheckBox"))) {
    // The box shows the setting only once its page was shown.
    box->setChecked(FForm.Pop3ClientActiveCheckBox);
    box->click();
  } else {
    FForm.Pop3ClientActiveCheckBox = !FForm.Pop3ClientActiveCheckBox;
  }
  Item("Download Thead Enabled")->setChecked(FForm.Pop3ClientActiveCheckBox);
}

void TDeveloperMenu::BackgroundTrainNNs1Click() {
  const bool on = !BackgroundTrainNNs.load();
  BackgroundTrainNNs.store(on);
  Item("Background Train NNs")->setChecked(on);
  FForm.StartProcessIncomingThread();
}

// ---------------------------------------------------------------------------
// Queues

void TDeveloperMenu::ScanUNprocessedIncoming1Click() {
  TMessageRepository* repo = GetMessageRepository(kSingleUserName);
  if (repo == nullptr) return;
  TEmailMsgList* queue = repo->UnProcessedIncoming();
  queue->LoadFolder(queue->Folder());
  int made = 0;
  // A message with its backup keeps it: a second scan copies nothing.
  for (const TEmailMsgRef& msg : queue->Snapshot())
    if (BackupMessageFile(repo, *msg)) ++made;
  Log(kDeveloperMenuLog,
      "Scanned the unprocessed incoming mail: " + std::to_string(made) + " new backups", 5, false);
  FForm.StartProcessIncomingThread();
}

void TDeveloperMenu::ScanProcessedIncoming1Click() {
  if (TMessageRepository* repo = GetMessageRepository(kSingleUserName))
    repo->ProcessedIncoming()->LoadFolder(repo->ProcessedIncoming()->Folder());
}

void TDeveloperMenu::ScanPendhold1Click() {
  if (TMessageRepository* repo = GetMessageRepository(kSingleUserName))
    repo->Pendhold()->LoadFolder(repo->Pendhold()->Folder());
}

void TDeveloperMenu::ObliterateAll1Click() {
  // Asked, and nothing is destroyed whatever the answer.
  Ask("Destroy all messages?");
}

void TDeveloperMenu::ShowStatsForm1Click() {
  if (FStatsForm == nullptr) {
    FStatsForm = new TViewStatsForm(&FForm);
    FStatsForm->setObjectName(QStringLiteral("ViewStatsForm"));
  }
  FStatsForm->show();
  FStatsForm->raise();
}

// ---------------------------------------------------------------------------
// Training and the tests

void TDeveloperMenu::ResetWeights1Click() {
  if (!Ask("ResetWeights are you sure?")) return;
  if (std::shared_ptr<TQuorvantisTest> test = BuiltInTest()) test->ResetWeights();
}

void TDeveloperMenu::RecomputeVectorFiles1Click() {
  if (WorkRunning()) return;
  if (!Ask("RecomputeVectorFiles are you sure?")) return;
  RunOnWorker("Recompute Vector Files", [] {
    std::shared_ptr<TQuorvantisTest> test = BuiltInTest();
    std::shared_ptr<TTestList> list = GlobalTestList();
    if (!test || !list) return std::string("Recompute Vector Files: there is no built-in test.");
    // Training and the users' categorisations write the same files.
    TMutexCriticalSection& lock = list->TrainLock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!lock.TryEnter()) {
      if (std::chrono::steady_clock::now() > until || ShuttingDown.load())
        return std::string("Recompute Vector Files: the training lock stayed busy.");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    struct TLeave {
      TMutexCriticalSection& Lock;
      ~TLeave() { Lock.Leave(); }
    } leave{lock};
    try {
      return std::string(test->RecomputeVectorFiles() ? "Recompute Vector Files: done."
                                                      : "Recompute Vector Files: stopped.");
    } catch (const EThreadAbandoned&) {
      throw;
    } catch (const std::exception& e) {
      return std::string("Recompute Vector Files failed: ") + e.what();
    }
  });
}

void TDeveloperMenu::TransCurrtestStats1Click() {
  if (FForm.RulesTabSheet == nullptr || FForm.RulesTabSheet->TestPage == nullptr) return;
  if (std::shared_ptr<TTest> test = FForm.RulesTabSheet->TestPage->CurrentTest())
    test->TransStats();
}

void TDeveloperMenu::Transallteststats1Click() {
  if (std::shared_ptr<TTestList> list = GlobalTestList())
    for (const std::shared_ptr<TTest>& test : list->Snapshot()) test->TransStats();
}

void TDeveloperMenu::DumpAccoutsToTranscript1Click() { GlobalLocalAccounts().DumpToLog(); }

// ---------------------------------------------------------------------------
// The standard test run

void TDeveloperMenu::Dostandardtestrun1Click() {
  if (!IsDeveloperMode()) return;
  auto show = [this](const std::string& text) { Show(text); };
  const std::string personal = DeveloperPath(kPersonalSamplesValue, true, show);
  if (personal.empty()) return;
  const std::string spam = DeveloperPath(kSpamSamplesValue, true, show);
  if (spam.empty()) return;
  TMessageRepository* repo = GetMessageRepository(kSingleUserName);
  if (repo == nullptr) return;

  const std::string userFolder = GetUserDir(kSingleUserName);
  const std::vector<std::string> deletions = TestRunDeletions(userFolder);
  const bool emptyLists = UiMode.load() != kUiModePowerUser;
  static constexpr int kEmptiedLists[] = {bplApprovedSubjectLines, bplBannedSubjectLines,
                                          bplApprovedSenders,      bplBannedSenders,
                                          bplSentMessageIds,       bplSpamChecksums};
  std::string question = "Do a standard test run?\r\n\r\n";
  question += "These " + std::to_string(deletions.size()) + " files of " + userFolder +
              " are deleted (" + kKeptTestMessage + " stays):";
  for (const std::string& path : deletions) question += "\r\n  " + fs::path(path).filename().string();
  if (emptyLists) {
    question += "\r\n\r\nThese lists are emptied:";
    for (int index : kEmptiedLists)
      question += std::string("\r\n  ") + BuiltInPhraseListInfo(index)->Name;
  }
  question += "\r\n\r\nThen the samples of " + personal + " and " + spam +
              " are processed as new mail.";
  if (!Ask(question)) return;

  // 1. The tests' statistics start afresh.
  if (std::shared_ptr<TTestList> list = GlobalTestList())
    for (const std::shared_ptr<TTest>& test : list->Snapshot()) test->ResetStats();
  // 2. The built-in lists, kept in Power User mode.
  if (emptyLists) {
    if (std::shared_ptr<TPhrasesList> lists = GlobalPhrasesList()) {
      for (int index : kEmptiedLists) {
        try {
          if (std::shared_ptr<TPhrases> list = lists->GetBuiltInList(index)) list->Clear();
        } catch (const std::exception& e) {
          Log(kDeveloperMenuLog, std::string("Emptying a list failed: ") + e.what(), 5, true);
        }
      }
      FForm.ScheduleChangeSave();
    }
  }
  // 3. The files named in the question.
  for (const std::string& path : deletions) {
    std::error_code error;
    fs::remove(path, error);
  }
  // 4. The samples, each with its backup, through the mail store.
  int stored = 0;
  const struct {
    const std::string& Folder;
    int Limit;
    std::uint8_t Category;
    const char* Suffix;
  } kinds[] = {{personal, kMaxPersonalSamples, 9, " p.eml"},
               {spam, kMaxSpamSamples, 8, " s.eml"}};
  for (const auto& kind : kinds) {
    for (const std::string& file : SampleFiles(kind.Folder, kind.Limit)) {
      std::string bytes;
      const std::string readError = ReadFileBytes(file, 64u << 20, bytes);
      if (!readError.empty()) {
        Log(kDeveloperMenuLog, "Sample " + file + ": " + readError, 5, true);
        continue;
      }
      const std::string backup = SaveBackupBytes(repo, bytes, [&] {
        return std::to_string(RandomRange(0, 2147483646)) + kind.Suffix;
      });
      if (backup.empty()) continue;
      TEmailMsgRef msg = TEmailMsg::Create(nullptr);
      msg->SetText(bytes);
      msg->SetQuorCategory(kind.Category);
      msg->SetInfoValue(TEmailInfoKey::BackupFile, backup);
      if (GetMailStore().StoreNotice(msg, repo->UnProcessedIncoming())) ++stored;
    }
  }
  Log(kDeveloperMenuLog, "Standard test run: " + std::to_string(stored) + " samples stored", 5,
      false);
  // 5. The incoming thread takes them.
  FForm.StartProcessIncomingThread();
}

// ---------------------------------------------------------------------------
// The rest of "Weird"

void TDeveloperMenu::Sleep2Minutes1Click() {
  // The window and the local servers stop answering meanwhile: a
  // developer's tool only.
  if (!IsDeveloperMode()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(FSleepMs));
}

void TDeveloperMenu::QCHOpenThenClose1Click() {
  if (WorkRunning()) return;
  RunOnWorker("QCHOpenThenClose", [] {
    QCHOpenThenClose();
    return std::string("QCHOpenThenClose: done.");
  });
}

void TDeveloperMenu::FActivateProcessIncomingThread1Click() { FForm.StartProcessIncomingThread(); }

void TDeveloperMenu::FActivateSendMailThread1Click() { FForm.StartSendMailThread(); }

// ---------------------------------------------------------------------------
// The interception library

void TDeveloperMenu::ReplaceQuorLsponReboot1Click() {
  if (!IsDeveloperMode()) return;
  const std::string source =
      DeveloperPath(kLspReplacementValue, false, [this](const std::string& text) { Show(text); });
  if (source.empty()) return;
  Show(MoveFileAtReboot(source, LspDllPath()) ? "MoveFileOnReboot worked"
                                              : "MoveFileOnReboot Failed");
}

void TDeveloperMenu::LspDllReachable1Click() {
  if (IsDeveloperMode()) Show(LoadLspDll() ? "True" : "False");
}

void TDeveloperMenu::LspGetDllVersion1Click() {
  if (IsDeveloperMode()) Show(std::to_string(LspVersion()));
}

void TDeveloperMenu::LspQuorInstalled1Click() {
  if (IsDeveloperMode()) Show(LspInstalled() != 0 ? "True" : "False");
}

void TDeveloperMenu::LspQuorInstall1Click() {
  if (IsDeveloperMode()) Show(std::to_string(LspInstall()));
}

void TDeveloperMenu::LspQuorUnInstall1Click() {
  if (IsDeveloperMode()) Show(std::to_string(LspUninstall()));
}

void TDeveloperMenu::LspQuorEmergencyUnInstall1Click() {
  if (IsDeveloperMode()) Show(RunLspInstaller() ? "True" : "False");
}

// ---------------------------------------------------------------------------
// Helpers

void TDeveloperMenu::RunOnWorker(const char* caption, std::function<std::string()> work) {
  QAction* action = Item(caption);
  action->setEnabled(false);
  FWorkRunning.fetch_add(1);
  QPointer<TDeveloperMenu> self(this);
  std::atomic<int>* running = &FWorkRunning;
  const std::string name = caption;
  auto body = [self, running, name, work = std::move(work)] {
    std::string outcome;
    try {
      outcome = work();
    } catch (const EThreadAbandoned&) {
      throw;
    } catch (const std::exception& e) {
      outcome = name + " failed: " + e.what();
    }
    Log(kDeveloperMenuLog, outcome, 5, false);
    platform::PostToMainThread([self, running, name, outcome] {
      if (!self) return;
      running->fetch_sub(1);
      if (QAction* item = self->Item(name)) item->setEnabled(true);
      self->Show(outcome);
    });
  };
  try {
    CreateQuorThread<TDeveloperWork>(false, std::move(body));
  } catch (const std::exception& e) {
    FWorkRunning.fetch_sub(1);
    action->setEnabled(true);
    Show(name + " could not start: " + e.what());
  }
}

void TDeveloperMenu::Show(const std::string& text) { FForm.ShowUserMessage(text); }

bool TDeveloperMenu::Ask(const std::string& text) {
  return AskUser(text, platform::mtConfirmation, platform::mbYes | platform::mbNo) ==
         platform::mrYes;
}

// ---------------------------------------------------------------------------
// The window's side

void TMainQuorForm::BuildDeveloperMenu() {
  DeveloperMenu = new TDeveloperMenu(*this);
  DeveloperMenu->setObjectName(QStringLiteral("DeveloperMenu"));
  ModeRadioGroupBox->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ModeRadioGroupBox, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    DeveloperMenu->DebugPopupMenu->popup(ModeRadioGroupBox->mapToGlobal(at));
  });
  CheckMailNowPopupMenu = new QMenu(this);
  CheckMailNowPopupMenu->setObjectName(QStringLiteral("CheckMailNowPopupMenu"));
  connect(CheckMailNowPopupMenu, &QMenu::aboutToShow, this, [this] { CheckMailNowPopupMenuPopup(); });
  CheckForMailNowButton->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(CheckForMailNowButton, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) {
            CheckMailNowPopupMenu->popup(CheckForMailNowButton->mapToGlobal(at));
          });
}

void TMainQuorForm::CheckMailNowPopupMenuPopup() {
  CheckMailNowPopupMenu->clear();
  TLocalAccountRef local = GlobalLocalAccounts().FindByUserId(kSingleUserName);
  if (!local) local = CurrentLocalAccount();
  if (!local) return;
  for (const TRemoteAccountRef& account : local->RemoteAccounts->Snapshot()) {
    if (!account || !account->ProcessUsingQuor.load()) continue;
    QAction* item =
        CheckMailNowPopupMenu->addAction(QString::fromStdString(account->GetEmailAddress()));
    const std::string id = account->UniqueId();
    connect(item, &QAction::triggered, this, [this, id] {
      // The download takes only the accounts marked waiting.
      if (TRemoteAccountRef chosen = GlobalLocalAccounts().FindRemoteAccountById(id)) {
        chosen->ReaderWaiting = true;
        CheckForMailNowButtonClick(TCheckMailSender::AccountMenuItem);
      }
    });
  }
}

}  // namespace halvorn
