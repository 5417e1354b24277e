// TDNSRBLForm ("Edit list of DNS style databases"): the modal window in which
// the user edits the table of DNS block lists: which lists exist, which are
// enabled for the tests, the zone each is asked under and which answer
// counts as "listed". It can test one list or every enabled list for an
// address, and add the built-in lists back.
//
// The window edits a copy of the global table (dnsbl_servers.h) and writes
// it back with one ChangeGlobalDnsrblServers on "&OK" (or the reload
// button). Its tests never wait on the main thread: the questions go to a
// TDnsrblProbeRun, the click returns to the event loop at once, and the
// answers come back as events. "&Cancel", Escape and the close box work
// while questions are out; answers that come after the window closed or
// after its run was replaced are dropped.
//
// How an opener uses it (main thread only):
//   TDNSRBLForm form(parent);
//   form.exec();
// What the window asks goes through the platform's dialogs, beep and URL
// opener, which tests answer.
#pragma once

#include <QDialog>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/dnsbl/dnsrbl_probe.h"

class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace halvorn {

class TMemoViewForm;
struct TDnsrblFormLink;

inline constexpr const char* kDnsrblFormCaption = "Edit list of DNS style databases";
inline constexpr const char* kDnsrblNewServerName = "New Server";
inline constexpr const char* kDnsrblDefaultAnswer = "127.0.0.2";
inline constexpr const char* kDnsrblDeleteQuestion = "Are you sure you want to delete this entry?";
inline constexpr const char* kDnsrblTestResultsLabel = "Test Results:";
inline constexpr const char* kDnsrblPassedLabel = "Test Results: IP PASSED test";
inline constexpr const char* kDnsrblFailedLabel = "Test Results: IP FAILED test";
inline constexpr const char* kDnsrblTestingText = "Testing...";
inline constexpr const char* kDnsrblLookupCaption = "DNS Database Lookup for ";
// The application's hint pause while the window exists, in ms; the one
// before comes back when it goes.
inline constexpr int kDnsrblHintPauseMs = 500;
// The width the aligned lines of "Test All..." take at most.
inline constexpr int kDnsrblAlignColumn = 50;

// The answer kinds of the "Response" group, in its order.
enum TDnsrblAnswerKind { dakIP = 0, dakRange = 1, dakMask = 2 };
// The kind a row shows as: Mask when it masks, else Range when it has a
// range end, else IP.
TDnsrblAnswerKind DnsrblAnswerKindOf(const TDNSRBLServerRec& row);

// The test numbers the rows of `edited` take when they replace `before`: a
// row keeps its number when `before` holds a row with that number whose key
// (DnsrblServerRecsDiffer) is the same and no earlier row kept it; every
// other row gets NewDnsrblTestNumber. Pure; any thread.
void AssignDnsrblTestNumbers(const TDNSRBLServerRecArray& before, TDNSRBLServerRecArray& edited);

class TDNSRBLForm : public QDialog {
 public:
  // `mainWindow` says the dialog was opened by the main window, which alone
  // may reload the built-in lists. Main thread.
  explicit TDNSRBLForm(QWidget* parent = nullptr, bool mainWindow = true);
  ~TDNSRBLForm() override;
  TDNSRBLForm(const TDNSRBLForm&) = delete;
  TDNSRBLForm& operator=(const TDNSRBLForm&) = delete;

  // The copy the window edits.
  const TDNSRBLServerRecArray& Copy() const { return FCopy; }
  // The selected row; -1 for none.
  int SelectedRow() const;
  TDnsrblAnswerKind SelectedKind() const;
  // A test's questions are out.
  bool Testing() const { return FRun != nullptr; }
  // The lines of the last "Test All..." as shown in its window.
  const std::string& LastTestAllText() const { return FLastTestAllText; }

  // ---- Controls, named as the rest of the program knows them.
  QListWidget* DNSCheckListBox = nullptr;
  QPushButton* NewButton = nullptr;
  QPushButton* DeleteButton = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;
  QGroupBox* SelectedGroupBox = nullptr;
  QLabel* NameLabel = nullptr;
  QLineEdit* NameEdit = nullptr;
  QLabel* DomainLabel = nullptr;
  QLineEdit* DomainEdit = nullptr;
  QLabel* WebsiteLabel = nullptr;
  QLineEdit* WebsiteEdit = nullptr;
  QPushButton* ViewWebsiteButton = nullptr;
  QGroupBox* ResponseRadioGroup = nullptr;
  QRadioButton* IPRadio = nullptr;
  QRadioButton* RangeRadio = nullptr;
  QRadioButton* MaskRadio = nullptr;
  QStackedWidget* ResponseNotebook = nullptr;
  QLabel* ExpectedIPLabel = nullptr;
  QLineEdit* ExpectedIPEdit = nullptr;
  QLabel* StartIPLabel = nullptr;
  QLineEdit* StartIPEdit = nullptr;
  QLabel* EndIPLabel = nullptr;
  QLineEdit* EndIPEdit = nullptr;
  QLabel* IPMaskLabel = nullptr;
  QLineEdit* IPMaskEdit = nullptr;
  QGroupBox* TestGroupBox = nullptr;
  QLabel* IPLabel = nullptr;
  QLineEdit* IPEdit = nullptr;
  QLabel* ResultLabel = nullptr;
  QLineEdit* ResultEdit = nullptr;
  QLabel* TestResultsLabel = nullptr;
  QPushButton* TestButton = nullptr;
  QPushButton* TestAllButton = nullptr;
  QPushButton* ReloadDefaultsButton = nullptr;
  QLabel* MoreInfoLabel = nullptr;
  QLabel* MoreInfoUrlLabel = nullptr;
  // The results window of the last "Test All..." while it shows.
  TMemoViewForm* ResultsWindow() const { return FResultsWindow; }

  // ---- Event handlers, each run by its control (public for the tests;
  // they act as the user's action would).
  void UpdateDisplay();
  void UpdateValues();
  void NewButtonClick();
  void DeleteButtonClick();
  void TestButtonClick();
  void TestAllButtonClick();
  void OKButtonClick();
  void ReloadDefaultsButtonClick();
  void ViewWebsiteButtonClick();
  void MoreInfoUrlLabelClick();
  // Escape closes the window with mrCancel; answers whether it acted.
  bool FormKeyDown(QKeyEvent* event);

  void done(int result) override;
  void reject() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void FillList();
  void StopTest();
  void SetTestButtons(bool enabled);
  // One answer of the current run (main thread).
  void TakeSelectedResult(const TDnsrblProbeResult& result);
  void TakeAllResult(std::size_t index, const TDnsrblProbeResult& result);
  void FinishTestAll();
  void ShowTestAllZone();
  void WriteBack();
  // Starts a run whose answers come back to this window as events.
  void StartRun(std::vector<std::string> zones, bool all);

  TDNSRBLServerRecArray FCopy;
  bool FMainWindow = true;
  bool FUpdating = false;
  bool FConfirmDeletes = true;
  bool FClosed = false;
  bool FDomainTyping = false;
  int FOldHintPause = -1;
  QButtonGroup* FKinds = nullptr;
  std::shared_ptr<TDnsrblFormLink> FLink;

  // The test in progress: its run, a number that tells its answers from an
  // earlier run's, the rows it judges and what came back.
  std::unique_ptr<TDnsrblProbeRun> FRun;
  std::uint64_t FRunNumber = 0;
  std::string FTestAddress;
  std::vector<TDNSRBLServerRec> FTestRows;
  std::vector<bool> FDone;
  std::vector<TDnsrblProbeResult> FResults;
  std::size_t FLeft = 0;
  std::string FLastTestAllText;
  TMemoViewForm* FResultsWindow = nullptr;
};

}  // namespace halvorn
