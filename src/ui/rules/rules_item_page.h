// TRulesItemPage: the Rules tab's page of one item kind, written once for
// the "&Tests" page (rules_test_page.h) and the "A&ctions" page
// (rules_action_page.h). It lists the items of its kind (not the built-in
// one) and edits the selected item on the page of its class (test_pages.h,
// action_pages.h).
//
// Staging. The page edits a detached copy of the current item; the class
// page shows the copy's stored keys. A whole change of one control writes
// that control's keys, and the kind publishes them into the running item in
// one step under RulesEditLock (how is the kind's: PublishKeys). A
// multi-line field is whole when it is left or the page publishes what is
// staged; Escape in it shows the published value again. A rename is
// published on leaving the name field or on Enter, with the references that
// follow it; Escape in the field puts the published name back.
//
// Names follow the tab's rule (rules_tab.h): trimmed, not empty, unique
// among the items of the kind ignoring case; a clash takes the name the
// item had when the field was entered with the first free suffix 1 .. 100.
// A new item takes the kind's name (NewItemName), then that name + " 1",
// " 2", ...: the first no item has.
//
// TItem is the kind's class (TTest, TAction), TList its global list.
// Main thread only; the tab owns the page, the global list the items.
#pragma once

#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/rules/test_pages.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace halvorn {

class TRulesTab;

// The names and texts of one kind's page, byte for byte.
struct TRulesItemPageTexts {
  const char* SheetName;
  // The list's and the pane's shares of the page's width.
  int ListStretch;
  int PaneStretch;
  const char* ListBoxName;
  const char* NewButtonName;
  const char* NewButtonCaption;
  const char* DelButtonName;
  const char* DelButtonCaption;
  const char* NameLabelName;
  const char* NameLabelCaption;
  const char* NameEditName;
  const char* NotebookName;
  // The notebook's page without an item, and the page of an item whose
  // class this build cannot edit.
  const char* EmptyPageName;
  const char* PlaceholderPageName;
  const char* PlaceholderLabelName;
  const char* PlaceholderText;
  // The notebook's hint without an item.
  const char* NoItemHint;
  const char* DeleteQuestion;
  // The title of the description viewer.
  const char* DescriptionTitle;
  // The built-in item's class: the Protection tab edits it, the list leaves
  // it out.
  const char* BuiltInClassName;
};

// The keys of the object's section as it stores them (TTest, TAction).
template <class TObject>
TTestKeys StoredKeys(TObject& object);
// Loads the object from the keys as from its section (under its name now).
template <class TObject>
void LoadStoredKeys(TObject& object, const TTestKeys& keys);

template <class TItem, class TList>
class TRulesItemPage : public QWidget {
 public:
  using TItemRef = std::shared_ptr<TItem>;

  // Publishes what is staged: the typed name, a multi-line field being
  // typed in.
  void PublishStaged();
  // Stores and checks the typed name, then publishes the rename
  // (TestNameEditExit, ActionNameEditExit).
  void NameEditExit();
  // The description viewer of the notebook's hint, "#" a line break
  // (TestDiscriptionButtonClick, ActionDescriptionButtonClick).
  void DescriptionButtonClick();
  // The notebook's hint: the description of the current item.
  std::string HintText() const { return FHint; }
  // The class page (null for a class without one).
  TTestClassPage* PageOf(const std::string& className) const;

 protected:
  // Builds the list with "New" and "Delete" under it, and the pane: the
  // name's label and field, the notebook with a page per entry of
  // `classes`. The kind adds its own controls to FPane after. `texts` is
  // kept, not copied: a table that lives as long as the program.
  TRulesItemPage(TRulesTab* tab, QWidget* parent, const TRulesItemPageTexts& texts,
                 const std::vector<TClassPageEntry>& classes);
  bool eventFilter(QObject* watched, QEvent* event) override;

  // ---- What the kind says

  // The create dialog's item (not named yet); null when none was made.
  virtual TItemRef CreateNewItem() = 0;
  // The name a new item takes when no item has it yet.
  virtual std::string NewItemName(TItem& item) = 0;
  // A detached copy of the item; null when none can be made.
  virtual TItemRef MakeCopyOf(TItem& item) = 0;
  // Keys the item keeps beside its section (added to StoredKeys).
  virtual void AddUnstoredKeys(TItem& /*item*/, TTestKeys& /*keys*/) {}
  // Publishes the keys a control of the class page wrote. Answers whether
  // the controls show the item again (false: the control keeps what was
  // typed, and the focus).
  virtual bool PublishKeys(const TTestKeys& keys) = 0;
  // The notebook's hint for the shown item; `onClassPage` when its class
  // page shows.
  virtual std::string HintOf(TItem& shown, bool onClassPage) = 0;
  // Shows the kind's own controls beside the class page.
  virtual void ShowMore(TItem& /*shown*/) {}

  // ---- The shared routines (the kinds' Parts name them)

  // The display routine (UpdateTestDisplay, UpdateActionDisplay).
  void UpdateDisplay();
  void NewItem();
  void AddNewItem(TItemRef item);
  void DeleteItem();
  // The kind's global list (null before the rules are loaded).
  static std::shared_ptr<TList> ItemList();
  TItemRef ItemOf(const QListWidgetItem* item) const;

  void FillList();
  void SelectItem(const TItem* item);
  void ItemSelected();
  void MakeCopy();
  // The copy's keys, with the unstored ones.
  TTestKeys CopyKeys();
  // Shows the current item (the change events it fires are ignored).
  void ShowItem();
  void FieldChanged(int field);

  TRulesTab* FTab;
  const TRulesItemPageTexts& FTexts;
  TItemRef FItem;  // the current (running) item
  TItemRef FCopy;  // its detached copy, shown by the page
  QListWidget* FListBox = nullptr;
  QPushButton* FNewButton = nullptr;
  QPushButton* FDelButton = nullptr;
  QVBoxLayout* FPane = nullptr;
  QLabel* FNameLabel = nullptr;
  QLineEdit* FNameEdit = nullptr;
  QStackedWidget* FNotebook = nullptr;
  QLabel* FPlaceholderLabel = nullptr;
  // Visible, or enabled, only while there is a current item.
  std::vector<QWidget*> FShownWithItem;
  std::vector<QWidget*> FEnabledWithItem;
  bool FRefreshing = false;

 private:
  std::map<std::string, TTestClassPage*> FPages;
  QWidget* FEmptyPage = nullptr;
  QWidget* FPlaceholderPage = nullptr;
  std::string FHint;
  std::string FNameAtEntry;
};

}  // namespace halvorn
