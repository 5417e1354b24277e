// TEditMailingListForm ("Known Mailing Lists"): the modal window in which the
// user reviews the mailing lists the program learned from incoming mail,
// marks one as knowingly subscribed (whitelisted) or not, edits its header
// fingerprint, makes one by hand or deletes one.
//
// The window edits private copies of the lists. On "&OK" only what the user
// did reaches the table (lists/mailing_list_edits.h: changed fields by UniqueId, added and
// deleted lists), so lists the incoming thread learns while the window is
// open, and subscriptions the link server sets meanwhile, stay. "&Cancel",
// Escape and the close box change nothing.
//
// How an opener uses it (main thread only):
//   EditMailingLists(parent);          // the program's table; true after OK
// or, for a table of the caller's own:
//   TEditMailingListForm form(table, parent);
//   form.exec();                        // platform::mrOk or mrCancel
//
// What the window asks goes through the platform's dialogs (QuorMessageDlg,
// EditString, Beep), which tests answer.
#pragma once

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace halvorn {

class TMailingList;
class TMailingListList;

// The window's fixed texts.
inline constexpr const char* kKnownMailingListsCaption = "Known Mailing Lists";
inline constexpr const char* kSubscribedCheckBoxText =
    "I have knowingly subscribed to this mailing list (whitelist it)";
inline constexpr const char* kDetailsCheckBoxText =
    "View details.  (Note: Quorvantis automatically generates this information.)";
inline constexpr const char* kAddNewMailingListQuestion =
    "Halvorn normally creates a new mailing list entry automatically the first time you get an "
    "e-mail from the mailing list.\r\nTo create an entry manually, you need to enter properties "
    "of the mailing list so that Halvorn can recognise messages comming from the list.\r\nWould "
    "you like to continue?";
inline constexpr const char* kNewMailingListCaption = "Name for new Mailing List";

// The detail grid's rows, in order.
inline constexpr int kMailingListGridRows = 20;
extern const char* const kMailingListPropertyLabels[kMailingListGridRows];
// How much taller the window grows when the details show.
inline constexpr int kMailingListDetailsHeight = 241;

// Opens the editor modally over the program's table (GlobalMailingListList);
// answers true when it closed with OK. Nothing happens (false) while the
// lists module has no table. Main thread.
bool EditMailingLists(QWidget* parent = nullptr);

class TEditMailingListForm : public QDialog {
 public:
  // The window over the table, or the program's table when none is given.
  // Main thread.
  explicit TEditMailingListForm(std::shared_ptr<TMailingListList> table = nullptr,
                                QWidget* parent = nullptr);
  ~TEditMailingListForm() override;
  TEditMailingListForm(const TEditMailingListForm&) = delete;
  TEditMailingListForm& operator=(const TEditMailingListForm&) = delete;

  // The list the list box has selected in the copy; null for none.
  std::shared_ptr<TMailingList> CurrentList() const;
  // The window's copy of the lists, in order (private to the window).
  const std::vector<std::shared_ptr<TMailingList>>& Copy() const { return FCopy; }

  // ---- Controls, named as the rest of the program knows them.
  QLabel* Label1 = nullptr;  // "Current List"
  QComboBox* ListComboBox = nullptr;
  QPushButton* AddNewButton = nullptr;
  QPushButton* DeleteButton = nullptr;
  QCheckBox* SubscribedCheckBox = nullptr;
  QCheckBox* DetailsCheckBox = nullptr;
  QTableWidget* StringGrid1 = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

  // ---- Event handlers, each run by its control (public for the openers'
  // tests; they act as the user's action would).
  void FUpdateMailListDisplay();
  void FUpdateMailListValues();
  void FReloadListComboBox();
  void ListComboBoxChange() { FUpdateMailListDisplay(); }
  void StringGrid1SetEditText(int row);
  void AddNewButtonClick();
  void DeleteButtonClick();
  void DetailsCheckBoxClick();
  // Escape closes the window with mrCancel; answers whether it acted.
  bool FormKeyDown(QKeyEvent* event);

  // OK applies the user's changes to the table, then the modal run ends.
  void done(int result) override;
  void reject() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildControls();
  void SizeColumns();
  std::shared_ptr<TMailingList> FindInCopy(std::uint32_t id) const;
  std::uint32_t SelectedId() const;
  void SelectId(std::uint32_t id);
  void ShowSubscribedColour();

  std::shared_ptr<TMailingListList> FTable;
  // The lists as the copy began, and the copy the user edits.
  std::vector<std::shared_ptr<TMailingList>> FBefore;
  std::vector<std::shared_ptr<TMailingList>> FCopy;
  bool FUpdating = false;
  bool FClosed = false;
};

}  // namespace halvorn
