// The developer menu of the main window: opened with the right mouse button
// on the mode group of the Status tab. It switches the diagnostic and
// training flags other parts read (each stored switch is written to the
// registry at once), reloads queues from their folders, shows the timing
// statistics, probes the interception library and prepares a standard test
// run over sample messages.
//
// Everyone can open the menu; the items that change the machine or the mail
// store in larger ways ("Do standard test run", "Sleep 2 Minutes", the LSP
// items) act only in developer mode and are shown disabled otherwise. Items
// that do nothing are shown disabled. The two slow items ("Recompute Vector
// Files", "QCHOpenThenClose") run on a worker; the item is disabled until
// it ends, and its outcome is logged and shown.
//
// The paths a developer machine supplies come from the registry section
// "Developer": "PersonalSamples" and "SpamSamples" (folders of "*.eml"
// samples) and "LspReplacement" (a library file).
//
// Main thread only, except the two workers, which hand their outcome back to
// the main thread.
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QAction;
class QMenu;

namespace halvorn {

class TMainQuorForm;
class TViewStatsForm;

inline constexpr const char* kDeveloperSection = "Developer";
// The tool tip of "BuildingTestStats": the switch discards the mail the
// user's lists decide (processing/black_white_lists.h).
inline constexpr const char* kBuildingTestStatsWarning =
    "Measures the tests against your lists. While it is on, every message your lists "
    "decide is DISCARDED: whitelisted mail is thrown away (kept on the server), "
    "blacklisted mail is deleted on the server too. Never for daily use.";
inline constexpr const char* kPersonalSamplesValue = "PersonalSamples";
inline constexpr const char* kSpamSamplesValue = "SpamSamples";
inline constexpr const char* kLspReplacementValue = "LspReplacement";
// The most samples of each kind a standard test run takes.
inline constexpr int kMaxPersonalSamples = 15;
inline constexpr int kMaxSpamSamples = 10;
// The interception self-test's message, kept by the standard test run.
inline constexpr const char* kKeptTestMessage = "Test.eml";

class TDeveloperMenu : public QObject {
 public:
  explicit TDeveloperMenu(TMainQuorForm& form);
  ~TDeveloperMenu() override;
  TDeveloperMenu(const TDeveloperMenu&) = delete;
  TDeveloperMenu& operator=(const TDeveloperMenu&) = delete;

  // The pop-up menu (object name "DebugPopupMenu").
  QMenu* DebugPopupMenu = nullptr;
  // The item of the caption; null when there is none.
  QAction* Item(const std::string& caption) const;

  // Sets the check marks from the flags and which items may act.
  void DebugPopupMenuPopup();
  // A switch item by its caption: the mark turns over, the flag follows it
  // and the registry value is written (the special cases below included).
  void SwitchClick(const std::string& caption);

  // The items with more than a switch to do.
  void BeepOnError1Click();
  void MinimumTranscriptLevel1Click();
  void QuorReportinBody1Click();
  void DownloadTheadEnabled1Click();
  void BackgroundTrainNNs1Click();
  void ScanUNprocessedIncoming1Click();
  void ScanProcessedIncoming1Click();
  void ScanPendhold1Click();
  void ObliterateAll1Click();
  void ShowStatsForm1Click();
  void ResetWeights1Click();
  void RecomputeVectorFiles1Click();
  void TransCurrtestStats1Click();
  void Transallteststats1Click();
  void DumpAccoutsToTranscript1Click();
  // Asks first, naming what goes; see the source for the steps.
  void Dostandardtestrun1Click();
  void Sleep2Minutes1Click();
  void QCHOpenThenClose1Click();
  void FActivateProcessIncomingThread1Click();
  void FActivateSendMailThread1Click();
  void ReplaceQuorLsponReboot1Click();
  void LspDllReachable1Click();
  void LspGetDllVersion1Click();
  void LspQuorInstalled1Click();
  void LspQuorInstall1Click();
  void LspQuorUnInstall1Click();
  void LspQuorEmergencyUnInstall1Click();

  // The statistics window, made at its first showing; it stays.
  TViewStatsForm* StatsForm() const { return FStatsForm; }
  // A worker of the menu still runs.
  bool WorkRunning() const { return FWorkRunning.load() > 0; }

  // Test seams: the answer of the level's input dialog (unset: the dialog);
  // how long "Sleep 2 Minutes" sleeps.
  std::function<std::string(const std::string& caption, const std::string& initial)> FInputHook;
  int FSleepMs = 120000;

 private:
  void Build();
  QAction* AddItem(QMenu* menu, const char* caption, std::function<void()> click,
                   bool checkable = false);
  // Runs `work` on a worker with the item disabled; the text it answers is
  // logged and shown once it ends.
  void RunOnWorker(const char* caption, std::function<std::string()> work);
  void Show(const std::string& text);
  bool Ask(const std::string& text);

  TMainQuorForm& FForm;
  std::map<std::string, QAction*> FItems;
  TViewStatsForm* FStatsForm = nullptr;
  std::atomic<int> FWorkRunning{0};
};

}  // namespace halvorn
