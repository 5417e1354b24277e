// TViewPendholdForm: "The Pendhold", the window in which the user reviews
// held mail, reads why each message was held, corrects its category, and
// releases or deletes it. TCourierHintWindow: the fixed-pitch hint the list
// shows in developer mode, so that the report header keeps its columns.
//
// The list is a table model (held_mail_model.h) made from the held
// messages' rows in the store's index (message/store/held_row.h): opening
// reads no message file and no side record; only the focused message is
// read, for its pages. The commands gather the selected rows and hand their
// messages to THeldMailCommands (held_mail_commands.h), which does the mail
// work through the store's verbs, one batch per command, committed before
// any row leaves the list. A failed commit of a release or a category
// leaves the messages held, their rows listed and selected, and says so; so
// does a delete whose accounts could not be saved first (nothing deleted).
// A failed commit of a delete finds them gone from the Pendhold already (the
// store removes their files at once), so their rows go and the window says
// they may come back at the next start.
//
// While a viewer is open the held-mail expiry waits (SetHeldMailViewerOpen).
//
// Main thread only.
#pragma once

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message/email_msg.h"
#include "message/store/held_row.h"
#include "ui/held_mail/held_mail_commands.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTimer;
class QToolButton;
class QTreeView;

namespace halvorn {

class TEmailMsgList;
class THeldMailModel;
class TIntEdit;

// The main window hands each queue-changed notice (WM_QUEUE_CHANGED) here:
// when it is the Pendhold's and a viewer is open, the viewer brings its list
// up to date (messages gone another way leave it, newly held ones join it)
// as soon as the notices already posted are handled, rather than at its
// next refresh. The queue is only compared, never touched. Main thread.
void PendholdQueueChanged(const TEmailMsgList* queue);

class TViewPendholdForm : public QDialog {
 public:
  // Builds the list from every held message's row and restores the
  // placement ("Interface\TViewPendholdForm"). Main thread.
  explicit TViewPendholdForm(QWidget* parent = nullptr);
  // Writes the placement and "Sort".
  ~TViewPendholdForm() override;
  TViewPendholdForm(const TViewPendholdForm&) = delete;
  TViewPendholdForm& operator=(const TViewPendholdForm&) = delete;

  // Sorts, then shows the window modally until it closes.
  int ShowModal();
  // Messages deleted during this showing (releases do not count).
  int DeletedCount() const { return FDeletedCount; }

  // The commands, as the buttons, menus and keys run them. A command that
  // finds nothing to act on (no message selected, none of the group's
  // category) says so in a message that tells what it acts on and how to
  // mark mail for it, and leaves the selection as it was.
  void DeleteSelected();
  void ReleaseSelected();
  void DeleteAllNonPersonal();
  void DeleteAllSpam();
  void ReleaseAllPersonal();
  void SelectAll();
  void CategorizeSelected(std::int32_t category);
  void ViewReport(bool fullReport);
  void SortList();
  void ColumnClick(int column);
  // The refresh timer's tick: the focused message fills the pages.
  void RefreshDisplay();
  // Brings the list up to date with the Pendhold: rows of messages that
  // left it go, messages held since join at their sorted place (from their
  // rows: no file is read). While a command runs (it may hold rows across
  // a question to the user) it waits for the command's end.
  void SyncWithPendhold();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildControls();
  void BuildMenus();
  void RestorePlacement();
  void SavePlacement();
  void FillList();
  void ResizeColumns();
  // Widens the Category column to its longest text when it is narrower.
  void KeepCategoryReadable();
  // The selected rows, in list order.
  std::vector<int> SelectedRows() const;
  // Makes the row current and the one selected, as a click does.
  void SelectRow(int row);
  void SelectWhere(const std::function<bool(std::int32_t)>& wanted);
  // A group command's selection: exactly the rows of the wanted
  // categories; none there, the user is told `nothing` and false answers.
  bool SelectForGroupCommand(const std::function<bool(std::int32_t)>& wanted,
                             const std::string& nothing);
  void TellNothingToActOn(const std::string& text);
  // Asks about each pick in `askAbout` (THeldMailCommands::Confirm); Yes
  // makes it `yesCategory`, shown at once. False when the user cancelled or
  // a category could not be stored (the window says so).
  bool ConfirmPass(std::vector<THeldPick>& picks, std::int32_t askAbout, std::int32_t yesCategory,
                   const std::string& marked, const std::string& change);
  // The selected messages with the categories shown, in list order.
  std::vector<THeldPick> SelectedPicks() const;
  void RemoveGone(const std::vector<TEmailMsgRef>& msgs);
  void AfterCommand();
  // Logs the failed commit and shows "<what>: <error>. <outcome>" above the
  // list; `outcome` says where the messages are now.
  void CommitFailed(const std::string& what, const std::string& error,
                    const std::string& outcome = "The messages stay in the Pendhold.");
  void DropLeftItems();
  void FillInformation();
  void FillExplanation();
  void FillSecurity();
  void FillPlainText();
  void FillRawText();
  void FillOptions();
  void ShowPage();
  void ShowTextWindow(const std::string& caption, const QString& text);
  void WriteOptions();

  THeldMailCommands FCommands;
  int FDeletedCount = 0;
  TEmailMsgRef FCurrentMsg;
  bool FDeveloper = false;
  std::int32_t FUiMode = 0;
  int FDesignWidth = 760;
  int FDesignHeight = 560;
  bool FFillingOptions = false;
  // Commands under way (one may open a question and so run the event
  // loop), and a sync that waits for their end or is already queued.
  int FCommandDepth = 0;
  bool FSyncWanted = false;
  bool FSyncQueued = false;
  friend class TViewerCommandScope;
  friend void PendholdQueueChanged(const TEmailMsgList* queue);

 public:
  // The list: the held messages' rows (in the order shown) and their view.
  THeldMailModel* ListModel = nullptr;
  // The controls, named as their object names.
  QTreeView* ListView1 = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QWidget* InformationTabSheet = nullptr;
  QWidget* ExplanationTabSheet = nullptr;
  QWidget* SecurityTabSheet = nullptr;
  QWidget* PlainTextTabSheet = nullptr;
  QWidget* RawTextTabSheet = nullptr;
  QWidget* OptionsTabSheet = nullptr;
  QLabel* SenderLabel = nullptr;
  QLabel* SenderWarningImage = nullptr;
  QLabel* MsgIdLabel = nullptr;
  QLabel* SubjectLabel = nullptr;
  QLabel* SubjectWarningImage = nullptr;
  QLabel* DangerLabel = nullptr;
  QGroupBox* SecurityGroupBox = nullptr;
  QLabel* SecurityTextLabel = nullptr;
  QLabel* WebBugLabel = nullptr;
  QLabel* BulkLabel = nullptr;
  QPlainTextEdit* ExplanationMemo = nullptr;
  QPlainTextEdit* SecurityMemo = nullptr;
  QPlainTextEdit* PlainTextMemo = nullptr;
  QPlainTextEdit* RawTextMemo = nullptr;
  QGroupBox* OnReleaseRadioGroup = nullptr;
  QGroupBox* OnDeleteRadioGroup = nullptr;
  QRadioButton* ReleaseRadio[3] = {};
  QRadioButton* DeleteRadio[3] = {};
  TIntEdit* PendholdTimeEdit = nullptr;
  QCheckBox* RemoveFromServerCheckBox = nullptr;
  QPushButton* DeleteBadButton = nullptr;
  QToolButton* DeleteBadArrowButton = nullptr;
  QPushButton* ReleaseGoodButton = nullptr;
  QToolButton* ReleaseGoodArrowButton = nullptr;
  QPushButton* ViewReportButton = nullptr;
  QComboBox* CategoryComboBox = nullptr;
  QPushButton* CloseButton = nullptr;
  QLabel* StatusLabel = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QMenu* CategorizeSelectedEmailas1 = nullptr;
  QMenu* DeleteBadPopupMenu = nullptr;
  QMenu* ReleaseGoodPopupMenu = nullptr;
  QTimer* RefreshDisplayTimer = nullptr;
};

// The viewer's hint: a fixed-pitch tool-tip font for the application, kept
// after the viewer closes. Main thread.
class TCourierHintWindow {
 public:
  static void Install();
};

}  // namespace halvorn
