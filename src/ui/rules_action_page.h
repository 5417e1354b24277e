// TRulesActionPage: the "A&ctions" page of the Rules tab (object name
// "ActionTabSheet"). It lists the actions (not the built-in one) and edits
// the selected action on the page of its class (action_pages.h).
//
// Staging. The page edits a detached copy of the current action (made by
// its class name and loaded from the action's section); the controls show
// the copy. A whole change of one control writes that control's keys and
// publishes: a new action of the class, made from the keys, takes the
// running one's place in the list in one step (TActionList::Replace under
// RulesEditLock), so a rule performs the action wholly before or wholly
// after the change. A combination that would then perform itself is
// refused before anything is stored. A rename is published on leaving the
// name field or on Enter, with the rules and combinations that follow it;
// Escape in the field puts the published name back.
//
// Names follow the tab's rule (rules_tab.h): trimmed, not empty, unique
// among the actions ignoring case, the name at entry + k on a clash. New
// actions are "New Action", then "New Action 1", ....
//
// Main thread only; the tab owns the page.
#pragma once

#include <QWidget>

#include <map>
#include <memory>
#include <string>

#include "processing/action_list.h"
#include "ui/action_pages.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;

namespace halvorn {

class TRulesTab;

inline constexpr const char* kNewActionName = "New Action";

class TRulesActionPage : public QWidget {
 public:
  TRulesActionPage(TRulesTab* tab, QWidget* parent);

  void UpdateActionDisplay();
  void ActionNameEditExit();
  // Publishes the staged name and memo (the other controls publish at once).
  void PublishStaged();
  // The create-action dialog, then the new action named, listed, selected.
  void NewAction();
  // Publishes the action the create dialog made (named here).
  void AddNewAction(TActionRef action);
  void DeleteAction();
  void ActionDescriptionButtonClick();
  // The notebook's hint: "|Action to perform is:#" ...
  std::string HintText() const { return FHint; }
  TActionRef CurrentAction() const { return FAction; }
  TActionRef ActionOfItem(const QListWidgetItem* item) const;
  TActionClassPage* PageOf(const std::string& className) const;

  QListWidget* ActionsListBox = nullptr;
  QLabel* Label72 = nullptr;
  QLineEdit* ActionNameEdit = nullptr;
  QCheckBox* ActionRepititionCheckBox = nullptr;
  QStackedWidget* ActionsNotebook = nullptr;
  QPushButton* ActionDescriptionButton = nullptr;
  QPushButton* NewActionButton = nullptr;
  QPushButton* DelActionButton = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FillActionList();
  void SelectAction(const TAction* action);
  void ActionSelected();
  void ShowAction();
  void MakeCopy();
  TActionKeys CopyKeys() const;
  void FieldChanged(int field);
  void RepetitionChanged();
  // Makes the new action from the keys and puts it in the running one's
  // place; false (nothing stored, the user told) when it is refused.
  bool PublishKeys(const TActionKeys& keys);

  TRulesTab* FTab;
  TActionRef FAction;  // the current (running) action
  TActionRef FCopy;    // its detached copy, shown by the page
  std::map<std::string, TActionClassPage*> FPages;
  QWidget* FEmptyPage = nullptr;
  QWidget* FPlaceholderPage = nullptr;
  std::string FHint;
  std::string FNameAtEntry;
  bool FRefreshing = false;
};

}  // namespace halvorn
