// TRulesActionPage: the "A&ctions" page of the Rules tab (object name
// "ActionTabSheet"): the item page (rules_item_page.h) for actions. It
// lists the actions (not the built-in one) and edits the selected action on
// the page of its class (action_pages.h).
//
// Publishing. A new action of the class, made from the keys a control
// wrote, takes the running one's place in the list in one step
// (TActionList::Replace under RulesEditLock), so a rule performs the action
// wholly before or wholly after the change. A combination that would then
// perform itself is refused before anything is stored. A rename carries
// the rules and combinations that named the action. New actions are "New
// Action", then "New Action 1", ....
//
// Main thread only; the tab owns the page.
#pragma once

#include <memory>
#include <string>

#include "processing/action_list.h"
#include "ui/rules/action_pages.h"
#include "ui/rules/rules_item_page.h"

class QCheckBox;

namespace halvorn {

inline constexpr const char* kNewActionName = "New Action";

class TRulesActionPage : public TRulesItemPage<TAction, TActionList> {
 public:
  TRulesActionPage(TRulesTab* tab, QWidget* parent);

  void UpdateActionDisplay() { UpdateDisplay(); }
  // The create-action dialog, then the new action named, listed, selected.
  void NewAction() { NewItem(); }
  // Publishes the action the create dialog made (named here).
  void AddNewAction(TActionRef action) { AddNewItem(std::move(action)); }
  void DeleteAction() { DeleteItem(); }
  TActionRef CurrentAction() const { return FItem; }

  // The shared controls under their names on this page.
  QListWidget* const& ActionsListBox = FListBox;
  QLineEdit* const& ActionNameEdit = FNameEdit;
  QPushButton* const& NewActionButton = FNewButton;
  QPushButton* const& DelActionButton = FDelButton;
  QCheckBox* ActionRepititionCheckBox = nullptr;
  QPushButton* ActionDescriptionButton = nullptr;

 protected:
  TActionRef CreateNewItem() override;
  std::string NewItemName(TAction& action) override;
  TActionRef MakeCopyOf(TAction& action) override;
  void AddUnstoredKeys(TAction& action, TActionKeys& keys) override;
  // Makes the new action from the keys and puts it in the running one's
  // place; a refusal stores nothing and tells the user. The controls show
  // the action that stands either way.
  bool PublishKeys(const TActionKeys& keys) override;
  std::string HintOf(TAction& shown, bool onClassPage) override;
  void ShowMore(TAction& shown) override;

 private:
  void RepetitionChanged();
};

}  // namespace halvorn
