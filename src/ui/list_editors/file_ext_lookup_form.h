// TFileExtLookupForm: the editor of the attachment file-extension risk
// table ("File Extension Information"). It edits the table it is given in
// place, entry by entry; on "&Exit" it offers to write the table to the
// user's file (FileExtensionsInfo.txt in the install folder).
//
//   TFileExtLookupForm form;
//   form.FSetFileExtensionList(table);   // shared with the processing
//   form.exec();                          // always platform::mrOk
//
// The table is shared with the incoming processing and the link server
// meanwhile: entries are read through the table and changed only through
// its Update, under the table's lock. Questions go through
// platform::QuorMessageDlg (tests answer them). Main thread.
#pragma once

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace halvorn {

class TFileExtension;
class TFileExtensionList;

inline constexpr const char* kFileExtLookupCaption = "File Extension Information";
inline constexpr const char* kSelectExtensionText =
    "Select a file extenstion from the combo box above.";
inline constexpr const char* kSaveExtensionQuestion =
    "Would you like to save your changes to this file extention information?";
inline constexpr const char* kDeleteExtensionQuestion =
    "Are you sure you want to delete this file extention information?";
inline constexpr const char* kSaveTableQuestion = "Would you like to save your changes to disk?";

class TFileExtLookupForm : public QDialog {
 public:
  explicit TFileExtLookupForm(QWidget* parent = nullptr);
  ~TFileExtLookupForm() override;
  TFileExtLookupForm(const TFileExtLookupForm&) = delete;
  TFileExtLookupForm& operator=(const TFileExtLookupForm&) = delete;

  // Gives the window the table: the extension list shows its entries in
  // order, the current entry is chosen again by its extension, and the
  // caption counts the entries.
  void FSetFileExtensionList(std::shared_ptr<TFileExtensionList> table);
  std::shared_ptr<TFileExtensionList> FileExtensionList() const { return FTable; }
  // The entry shown (one of the table's), null when none.
  std::shared_ptr<TFileExtension> CurrentEntry() const { return FCurrent; }
  // The table was changed while the window was open.
  bool TableChanged() const { return FTableChanged; }

  // ---- Controls.
  QLabel* Label1 = nullptr;
  QComboBox* ExtComboBox = nullptr;
  QPushButton* DeleteButton = nullptr;
  QLabel* Label2 = nullptr;
  QComboBox* RiskComboBox = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* AliasEdit = nullptr;
  QLabel* Label4 = nullptr;
  QPlainTextEdit* InfoMemo = nullptr;
  QLabel* Label5 = nullptr;
  QPlainTextEdit* RefMemo = nullptr;
  QCheckBox* DontPromptCheckBox = nullptr;
  QPushButton* SaveButton = nullptr;
  QPushButton* ExitButton = nullptr;

  // ---- Event handlers (public for tests; each acts as the user's action).
  void ExtComboBoxChange();
  void ExtComboBoxExit();
  void DataChange();
  void SaveButtonClick();
  void DeleteButtonClick();
  void ExitButtonClick();

  // Escape and the close button end as "&Exit" does.
  void reject() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  // Refills the extension list from the table (each item's entry kept
  // beside it) and counts the entries in the caption.
  void FillList();
  // Shows the current entry, the guard on.
  void ShowCurrent();
  // The extension typed or chosen, as the table keys it.
  std::string TypedExtension() const;
  // A change still pending on the current entry is saved when the user
  // wants it (or asked not to be prompted); true when it was saved.
  bool SavePendingChange();

  std::shared_ptr<TFileExtensionList> FTable;
  std::shared_ptr<TFileExtension> FCurrent;
  // The entries of the list's items, by row.
  std::vector<std::shared_ptr<TFileExtension>> FItemEntries;
  bool FUpdating = false;
  bool FTableChanged = false;
  bool FExiting = false;
};

}  // namespace halvorn
