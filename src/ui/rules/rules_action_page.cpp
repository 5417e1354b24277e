/*
 * Supplies the action-specific half of the shared item page: creating, copying, publishing and
 * describing actions. A change arrives as a key map holding the whole action, not just the changed
 * key. PublishKeys builds a fresh action from that map, checks it for a loop, swaps it into the
 * global list and then points the page at the new object. The running action is therefore
 * replaced, not edited, when keys are published. The repetition check box sits outside the class
 * pages and feeds the same path through its own handler.
 */
#include "ui/rules/rules_action_page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "classify/framework/test_list.h"
#include "platform/dialogs.h"
#include "processing/default_rule_set.h"
#include "processing/editing_actions.h"
#include "processing/queue_actions.h"
#include "processing/rule_list.h"
#include "ui/rules/create_new_action_form.h"
#include "ui/rules/rules_tab.h"

namespace halvorn {

namespace {

// The entries are positional and must keep the order of the fields in TRulesItemPageTexts. The
// hint starts with "|" because ShowItem drops the first character before it sets the tool tip.
const TRulesItemPageTexts kActionPageTexts = {
    "ActionTabSheet",
    // The pane takes seven parts of nine: the probability page's nine
    // category tabs show whole in the main window's default width.
    2,
    7,
    "ActionsListBox",
    "NewActionButton",
    "&New Action",
    "DelActionButton",
    "&Delete Action",
    "Label72",
    "Na&me of Action:",
    "ActionNameEdit",
    "ActionsNotebook",
    "NoActionPage",
    "PlaceholderActionPage",
    "PlaceholderActionLabel",
    "This action cannot be edited here.",
    "|Click on \"New Action\" button or Right Click on box to left and select \"New...\" to create "
    "a new Action.",
    "Are you sure you want to delete this Action?",
    "Description of action",
    kDefaultActionClassName,
};

// The two classes keep their explanation in memory only: the page edits it
// as a key of their own.
bool KeepsTextInMemory(const TAction& action) {
  // A class added here also needs its branch in MemoryText and SetMemoryText, or its text is lost
  // when the action is copied or published.
  return dynamic_cast<const TDeleteAttachmentsAction*>(&action) != nullptr ||
         dynamic_cast<const TMakePlainTextAction*>(&action) != nullptr;
}
std::string MemoryText(const TAction& action) {
  if (const auto* del = dynamic_cast<const TDeleteAttachmentsAction*>(&action)) return del->UserText();
  if (const auto* plain = dynamic_cast<const TMakePlainTextAction*>(&action)) return plain->UserText();
  return {};
}
void SetMemoryText(TAction& action, const std::string& text) {
  if (auto* del = dynamic_cast<TDeleteAttachmentsAction*>(&action)) del->SetUserText(text);
  if (auto* plain = dynamic_cast<TMakePlainTextAction*>(&action)) plain->SetUserText(text);
}

// A new action of the class made from the keys; the name and owner given.
TActionRef ActionFromKeys(const std::string& className, const std::string& name,
                          const std::string& owner, const TActionKeys& keys) {
  // Name and owner are set before the keys are loaded, because LoadStoredKeys files the keys under
  // the section name the object has at that moment.
  TActionRef made = CreateActionFromClassName(className);
  if (!made) return nullptr;
  made->SetName(name);
  made->SetOwner(owner);
  LoadStoredKeys(*made, keys);
  // The memory text travels in the same map under its own key. When the key is absent, the text
  // stays as the class created it.
  if (KeepsTextInMemory(*made)) {
    const auto found = keys.find(kMemoryUserTextKey);
    if (found != keys.end()) SetMemoryText(*made, found->second);
  }
  return made;
}

}  // namespace

TRulesActionPage::TRulesActionPage(TRulesTab* tab, QWidget* parent)
    : TRulesItemPage(tab, parent, kActionPageTexts, ActionClassTable()) {
  ActionRepititionCheckBox =
      new QCheckBox(QStringLiteral("Allo&w more than one repetition of this action."), this);
  ActionRepititionCheckBox->setObjectName(QStringLiteral("ActionRepititionCheckBox"));
  // Under the name, above the class page; Tab goes there from the name.
  FPane->insertWidget(FPane->indexOf(FNotebook), ActionRepititionCheckBox);
  setTabOrder(ActionNameEdit, ActionRepititionCheckBox);
  ActionDescriptionButton = new QPushButton(QStringLiteral("View Action Description..."), this);
  ActionDescriptionButton->setObjectName(QStringLiteral("ActionDescriptionButton"));
  auto* viewers = new QHBoxLayout;
  viewers->addWidget(ActionDescriptionButton);
  viewers->addStretch();
  FPane->addLayout(viewers);
  // ShowItem hides the widgets in this list while no action is selected, so the page's own
  // controls must be added to it.
  FShownWithItem.insert(FShownWithItem.end(), {ActionRepititionCheckBox, ActionDescriptionButton});
  connect(ActionDescriptionButton, &QPushButton::clicked, this,
          [this] { DescriptionButtonClick(); });
  // The clicked signal comes from the user only; setChecked in ShowMore does not emit it, so
  // showing an action publishes nothing.
  connect(ActionRepititionCheckBox, &QCheckBox::clicked, this, [this] { RepetitionChanged(); });
}

TActionRef TRulesActionPage::CreateNewItem() {
  TCreateNewActionForm form(this);
  if (form.exec() != platform::mrOk) return nullptr;
  return form.Result();
}

std::string TRulesActionPage::NewItemName(TAction&) { return kNewActionName; }

// Copies by way of the keys, so a setting that is neither stored nor added by AddUnstoredKeys does
// not reach the copy. Null when the class cannot be created; the page then shows its placeholder.
TActionRef TRulesActionPage::MakeCopyOf(TAction& action) {
  TActionKeys keys = StoredKeys(action);
  AddUnstoredKeys(action, keys);
  return ActionFromKeys(action.ClassName(), action.Name(), action.Owner(), keys);
}

void TRulesActionPage::AddUnstoredKeys(TAction& action, TActionKeys& keys) {
  if (KeepsTextInMemory(action)) keys[kMemoryUserTextKey] = MemoryText(action);
}

// Returns true on each path, so FieldChanged shows the item again afterwards. After a refusal
// FCopy is untouched, and that redisplay puts the old values back into the controls.
bool TRulesActionPage::PublishKeys(const TActionKeys& keys) {
  std::shared_ptr<TActionList> actions = GlobalActionList();
  if (!FItem || !actions) return true;
  TActionRef fresh = ActionFromKeys(FItem->ClassName(), FItem->Name(), FItem->Owner(), keys);
  if (!fresh) return true;
  const std::string loop = ActionLoopRefusal(*actions, *fresh);
  if (!loop.empty()) {
    InformInRulesTab(loop);
    return true;
  }
  TActionRef replaced;
  {
    // The fresh action is complete before the lock is taken, so the lock covers just the swap.
    TCriticalSectionGuard edit(RulesEditLock());
    replaced = actions->Replace(FItem.get(), fresh);
  }
  if (!replaced) return true;
  // FItem must change before MakeCopy and SelectItem, since both work from it. The list is
  // refilled with FRefreshing set so that the row changes do not start ItemSelected.
  FItem = fresh;
  MakeCopy();
  FTab->Published();
  const bool was = FRefreshing;
  FRefreshing = true;
  FillList();
  SelectItem(FItem.get());
  FRefreshing = was;
  return true;
}

// In the hint "#" stands for a line break and the leading "|" is cut off for the tool tip. A class
// without a description ends the hint after the last heading.
std::string TRulesActionPage::HintOf(TAction& shown, bool) {
  std::string hint = "|Action to perform is:#" + shown.Describe() + "#General Description of Action:#";
  const TActionClassEntry* entry = FindActionClassEntry(FItem->ClassName());
  if (entry != nullptr && entry->Description[0] != '\0') hint += entry->Description;
  return hint;
}

void TRulesActionPage::ShowMore(TAction& shown) {
  ActionRepititionCheckBox->setChecked(shown.AllowRepeatedApplications());
}

// Starts from the full keys of the copy and overwrites one of them, so the other settings survive.
// ShowItem then sets the box from FCopy, which clears a tick that was refused.
void TRulesActionPage::RepetitionChanged() {
  if (FRefreshing || !FItem || !FCopy) return;
  TActionKeys keys = CopyKeys();
  keys["AllowRepeatedApplications"] = ActionRepititionCheckBox->isChecked() ? "1" : "0";
  PublishKeys(keys);
  ShowItem();
}

}  // namespace halvorn
