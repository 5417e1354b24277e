/*
 * Shows the actions of the global list in a list box and lets the user add, rename, edit and
 * delete them. A selected row sets FAction, MakeCopy rebuilds it as the detached FCopy by way of a
 * key map, and ShowAction fills the controls from that copy. An edit goes the other way: the
 * changed control alters the copy's keys and PublishKeys puts a fresh action in FAction's place,
 * after which copy, list and controls are renewed. FRefreshing is shared by the handlers and marks
 * work done by the code itself, so that signals raised while filling widgets are not taken for
 * user input. Text still being typed has to go through PublishStaged before FAction changes.
 */
#include "ui/rules_action_page.h"

#include <QCheckBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "classify/framework/test_list.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_normalisation.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "processing/default_rule_set.h"
#include "processing/editing_actions.h"
#include "processing/queue_actions.h"
#include "processing/rule_list.h"
#include "ui/controls.h"
#include "ui/create_new_action_form.h"
#include "ui/memo_view_form.h"
#include "ui/rules_tab.h"

namespace halvorn {

namespace {

// ShowNamedObjects fills the rows with this role and ActionOfItem reads them back with it; both
// must use the same one, or a row no longer leads to its action.
constexpr int kActionItemRole = Qt::UserRole + 1;
// The leading bar is part of the hint format: ShowAction cuts it off with substr(1) before the
// text becomes a tooltip.
constexpr const char* kNoActionHint =
    "|Click on \"New Action\" button or Right Click on box to left and select \"New...\" to create "
    "a new Action.";
constexpr const char* kDeleteActionQuestion = "Are you sure you want to delete this Action?";

// The two classes keep their explanation in memory only: the page edits it
// as a key of their own.
bool KeepsTextInMemory(const TAction& action) {
  return dynamic_cast<const TDeleteAttachmentsAction*>(&action) != nullptr ||
         dynamic_cast<const TMakePlainTextAction*>(&action) != nullptr;
}
// Gives an empty text for other classes, which cannot be told from an empty explanation; callers
// therefore ask KeepsTextInMemory first.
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
  // Gives null when the class name yields no action, and the callers test for that. Name and owner
  // are set before the section name is asked for, so writing the keys and LoadFromIni work with
  // the same identity.
  TActionRef made = CreateActionFromClassName(className);
  if (!made) return nullptr;
  made->SetName(name);
  made->SetOwner(owner);
  TQuorIniFile scratch("", true);
  for (const auto& [key, value] : keys) scratch.WriteString(made->SectionName(), key, value);
  made->LoadFromIni(scratch);
  if (KeepsTextInMemory(*made)) {
    // Set after LoadFromIni, so loading cannot overwrite the text. A map without this key leaves
    // the action's text as it was made.
    const auto found = keys.find(kMemoryUserTextKey);
    if (found != keys.end()) SetMemoryText(*made, found->second);
  }
  return made;
}

}  // namespace

// Builds one editor page for each entry of the class table up front and files it in FPages under
// the class name; ShowAction later just switches between them. The handlers are connected last,
// when the widgets they use exist.
TRulesActionPage::TRulesActionPage(TRulesTab* tab, QWidget* parent) : QWidget(parent), FTab(tab) {
  setObjectName(QStringLiteral("ActionTabSheet"));
  auto* page = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  page->addLayout(left, 2);
  ActionsListBox = new QListWidget(this);
  ActionsListBox->setObjectName(QStringLiteral("ActionsListBox"));
  ActionsListBox->setContextMenuPolicy(Qt::CustomContextMenu);
  left->addWidget(ActionsListBox);
  auto* buttons = new QHBoxLayout;
  left->addLayout(buttons);
  NewActionButton = NewPushButton(this, buttons, "NewActionButton", "&New Action");
  DelActionButton = NewPushButton(this, buttons, "DelActionButton", "&Delete Action");

  auto* right = new QVBoxLayout;
  // The pane takes seven parts of nine: the probability page's nine
  // category tabs show whole in the main window's default width.
  page->addLayout(right, 7);
  Label72 = new QLabel(QStringLiteral("Na&me of Action:"), this);
  Label72->setObjectName(QStringLiteral("Label72"));
  right->addWidget(Label72);
  ActionNameEdit = new QLineEdit(this);
  ActionNameEdit->setObjectName(QStringLiteral("ActionNameEdit"));
  Label72->setBuddy(ActionNameEdit);
  right->addWidget(ActionNameEdit);
  ActionRepititionCheckBox =
      new QCheckBox(QStringLiteral("Allo&w more than one repetition of this action."), this);
  ActionRepititionCheckBox->setObjectName(QStringLiteral("ActionRepititionCheckBox"));
  right->addWidget(ActionRepititionCheckBox);
  ActionsNotebook = new QStackedWidget(this);
  ActionsNotebook->setObjectName(QStringLiteral("ActionsNotebook"));
  right->addWidget(ActionsNotebook, 1);
  FEmptyPage = new QWidget(ActionsNotebook);
  FEmptyPage->setObjectName(QStringLiteral("NoActionPage"));
  ActionsNotebook->addWidget(FEmptyPage);
  FPlaceholderPage = new QWidget(ActionsNotebook);
  FPlaceholderPage->setObjectName(QStringLiteral("PlaceholderActionPage"));
  auto* placeholder = new QVBoxLayout(FPlaceholderPage);
  auto* placeholderLabel =
      new QLabel(QStringLiteral("This action cannot be edited here."), FPlaceholderPage);
  placeholderLabel->setObjectName(QStringLiteral("PlaceholderActionLabel"));
  placeholder->addWidget(placeholderLabel);
  placeholder->addStretch();
  ActionsNotebook->addWidget(FPlaceholderPage);
  for (const TActionClassEntry& entry : ActionClassTable()) {
    TActionClassPage* classPage = entry.MakePage(ActionsNotebook);
    classPage->OnChanged = [this](int field) { FieldChanged(field); };
    classPage->OnRefused = [](int, const std::string& message) { InformInRulesTab(message); };
    // Only widgets carrying this property need the filter: they publish when left, not on each
    // change. The property's value is the field index that eventFilter and PublishStaged pass to
    // FieldChanged.
    for (QWidget* child : classPage->findChildren<QWidget*>())
      if (child->property(kActionMemoProperty).isValid()) child->installEventFilter(this);
    ActionsNotebook->addWidget(classPage);
    FPages[entry.ClassName] = classPage;
  }
  ActionDescriptionButton = new QPushButton(QStringLiteral("View Action Description..."), this);
  ActionDescriptionButton->setObjectName(QStringLiteral("ActionDescriptionButton"));
  auto* viewers = new QHBoxLayout;
  viewers->addWidget(ActionDescriptionButton);
  viewers->addStretch();
  right->addLayout(viewers);

  connect(NewActionButton, &QPushButton::clicked, this, [this] {
    // Staged text goes out while FAction is still the action it was typed for; NewAction makes
    // another one current.
    PublishStaged();
    NewAction();
  });
  connect(DelActionButton, &QPushButton::clicked, this, [this] {
    PublishStaged();
    DeleteAction();
  });
  connect(ActionDescriptionButton, &QPushButton::clicked, this,
          [this] { ActionDescriptionButtonClick(); });
  // This signal also comes when code refills the list or sets the row; ActionSelected tells the
  // cases apart by FRefreshing.
  connect(ActionsListBox, &QListWidget::currentRowChanged, this, [this] { ActionSelected(); });
  connect(ActionsListBox, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    FTab->NewDeletePopupMenu->popup(ActionsListBox->mapToGlobal(at));
  });
  connect(ActionNameEdit, &QLineEdit::returnPressed, this, [this] { ActionNameEditExit(); });
  connect(ActionRepititionCheckBox, &QCheckBox::clicked, this, [this] { RepetitionChanged(); });
  ActionNameEdit->installEventFilter(this);
  ActionsListBox->installEventFilter(this);
}

TActionRef TRulesActionPage::ActionOfItem(const QListWidgetItem* item) const {
  return EntryOfItem<TAction>(item, kActionItemRole, GlobalActionList());
}

// Null for a class without a page; ShowAction then falls back to the placeholder page and
// FieldChanged does nothing.
TActionClassPage* TRulesActionPage::PageOf(const std::string& className) const {
  const auto found = FPages.find(className);
  return found == FPages.end() ? nullptr : found->second;
}

// Handles the list box, the name field and the memos of the class pages in turn. Returning true
// swallows the event, as for Escape and the delete keys; other events still reach the widget.
bool TRulesActionPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ActionsListBox) {
    if (event->type() == QEvent::KeyRelease) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
        PublishStaged();
        DeleteAction();
        return true;
      }
    }
    return QWidget::eventFilter(watched, event);
  }
  if (watched == ActionNameEdit) {
    // Remembers the name at the start of the visit to the field, because a later clash builds its
    // replacement from this name and not from the typed one.
    if (event->type() == QEvent::FocusIn && FAction) FNameAtEntry = FAction->Name();
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      if (FAction) ActionNameEdit->setText(platform::FromCodePage1252(FAction->Name()));
      // With the flag clear, the focus loss that follows finds nothing to publish.
      ActionNameEdit->setModified(false);
      return true;
    }
    if (event->type() == QEvent::FocusOut && ActionNameEdit->isModified()) ActionNameEditExit();
    return QWidget::eventFilter(watched, event);
  }
  // A multi-line field of a class page: whole when left; Escape shows the
  // published value again.
  auto* memo = qobject_cast<QPlainTextEdit*>(watched);
  if (memo != nullptr && FAction) {
    const QVariant field = memo->property(kActionMemoProperty);
    if (field.isValid()) {
      if (event->type() == QEvent::KeyPress &&
          static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // FAction was never touched by the typing, so rebuilding the copy from it and showing that
        // copy drops the unpublished text.
        MakeCopy();
        ShowAction();
        return true;
      }
      if (event->type() == QEvent::FocusOut && memo->document()->isModified()) {
        // Cleared before FieldChanged, which can bring up a message; a PublishStaged or second
        // focus loss during that time then does not store the same text again.
        memo->document()->setModified(false);
        FieldChanged(field.toInt());
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Leaves out actions of the default class, so rows and list positions do not correspond; code must
// go from a row to its action through ActionOfItem. Without a global list the box is given no
// actions.
void TRulesActionPage::FillActionList() {
  std::shared_ptr<TActionList> actions = GlobalActionList();
  std::vector<TActionRef> shown;
  if (actions)
    for (const TActionRef& action : actions->Snapshot())
      if (action->ClassName() != kDefaultActionClassName) shown.push_back(action);
  ShowNamedObjects(ActionsListBox, shown, kActionItemRole, platform::FromCodePage1252);
}

// Compares by object, not by name, and leaves the row alone when the action is not listed.
// Changing the row raises currentRowChanged, so callers that do not want ActionSelected to run set
// FRefreshing beforehand.
void TRulesActionPage::SelectAction(const TAction* action) {
  for (int i = 0; i < ActionsListBox->count(); ++i)
    if (ActionOfItem(ActionsListBox->item(i)).get() == action) {
      ActionsListBox->setCurrentRow(i);
      return;
    }
}

// Brings list, current action and controls into line with the global list. The flag stops the row
// changes made here from entering this method again through ActionSelected.
void TRulesActionPage::UpdateActionDisplay() {
  if (FRefreshing) return;
  FRefreshing = true;
  setUpdatesEnabled(false);
  FillActionList();
  // With no row selected the first one is taken, so FAction is null only if the list is empty or
  // the row leads to no action.
  if (ActionsListBox->currentRow() < 0 && ActionsListBox->count() > 0)
    ActionsListBox->setCurrentRow(0);
  const TActionRef current = ActionOfItem(ActionsListBox->currentItem());
  // The copy is renewed only when another action became current. Clearing the modified flag
  // matters here: ShowAction leaves a modified name field alone, so the previous action's typed
  // name would stay on show.
  if (current != FAction) {
    FAction = current;
    MakeCopy();
    ActionNameEdit->setModified(false);
  }
  ShowAction();
  setUpdatesEnabled(true);
  FRefreshing = false;
}

void TRulesActionPage::ActionSelected() {
  if (FRefreshing) return;
  const TActionRef next = ActionOfItem(ActionsListBox->currentItem());
  if (FAction && next != FAction) {
    // Publishing belongs to the old FAction and may refill the list and select that action again.
    // The action the user clicked is therefore looked up first and selected again afterwards.
    PublishStaged();
    SelectAction(next.get());
  }
  UpdateActionDisplay();
}

// Goes through the same keys that PublishKeys uses, so the copy holds what a saved and reloaded
// action would hold. FCopy stays null when there is no action or its class cannot be created.
void TRulesActionPage::MakeCopy() {
  FCopy = nullptr;
  if (!FAction) return;
  TQuorIniFile scratch("", true);
  FAction->SaveToIni(scratch);
  TStringList lines;
  scratch.ReadSectionValues(FAction->SectionName(), lines);
  TActionKeys keys;
  for (int i = 0; i < lines.Count(); ++i) keys[lines.Names(i)] = lines.ValueFromIndex(i);
  // The section does not carry this text, so it is added by hand; otherwise each new copy, and
  // each publish made from it, would lose the explanation.
  if (KeepsTextInMemory(*FAction)) keys[kMemoryUserTextKey] = MemoryText(*FAction);
  FCopy = ActionFromKeys(FAction->ClassName(), FAction->Name(), FAction->Owner(), keys);
}

// Turns the copy back into a complete key map, the starting point of each edit: one control
// overwrites its own keys and the others go along unchanged. Empty without a copy.
TActionKeys TRulesActionPage::CopyKeys() const {
  TActionKeys keys;
  if (!FCopy) return keys;
  TQuorIniFile scratch("", true);
  FCopy->SaveToIni(scratch);
  TStringList lines;
  scratch.ReadSectionValues(FCopy->SectionName(), lines);
  for (int i = 0; i < lines.Count(); ++i) keys[lines.Names(i)] = lines.ValueFromIndex(i);
  if (KeepsTextInMemory(*FCopy)) keys[kMemoryUserTextKey] = MemoryText(*FCopy);
  return keys;
}

void TRulesActionPage::ShowAction() {
  const bool have = FAction != nullptr;
  Label72->setVisible(have);
  ActionNameEdit->setVisible(have);
  ActionsNotebook->setVisible(have);
  ActionRepititionCheckBox->setVisible(have);
  ActionDescriptionButton->setVisible(have);
  DelActionButton->setEnabled(have);
  if (!have) {
    FHint = kNoActionHint;
    ActionsNotebook->setCurrentWidget(FEmptyPage);
    ActionsNotebook->setToolTip(platform::FromCodePage1252(FHint.substr(1)));
    return;
  }
  // Restored at the end instead of set to false, because callers such as UpdateActionDisplay
  // already hold the flag and still need it afterwards.
  const bool was = FRefreshing;
  FRefreshing = true;
  // A name being typed survives a redisplay caused by another control, such as the repetition box.
  if (!ActionNameEdit->isModified())
    ActionNameEdit->setText(platform::FromCodePage1252(FAction->Name()));
  TAction& shown = FCopy ? *FCopy : *FAction;
  ActionRepititionCheckBox->setChecked(shown.AllowRepeatedApplications());
  // The hash signs stand for line breaks, which ActionDescriptionButtonClick puts in when the hint
  // is shown as text.
  FHint = "|Action to perform is:#" + shown.Describe() + "#General Description of Action:#";
  const TActionClassEntry* entry = FindActionClassEntry(FAction->ClassName());
  if (entry != nullptr && entry->Description[0] != '\0') FHint += entry->Description;
  TActionClassPage* page = PageOf(FAction->ClassName());
  // Editing needs a page for the class and a copy to take keys from; a placeholder action is kept
  // out even if its class has a page.
  if (page == nullptr || !FCopy || dynamic_cast<TPlaceholderAction*>(FAction.get()) != nullptr) {
    ActionsNotebook->setCurrentWidget(FPlaceholderPage);
  } else {
    page->setProperty(kShownActionProperty, QString::fromStdString(FAction->Name()));
    page->ShowKeys(CopyKeys());
    ActionsNotebook->setCurrentWidget(page);
  }
  ActionsNotebook->setToolTip(platform::FromCodePage1252(FHint.substr(1)));
  FRefreshing = was;
}

void TRulesActionPage::FieldChanged(int field) {
  if (FRefreshing || !FAction || !FCopy) return;
  TActionClassPage* page = PageOf(FAction->ClassName());
  if (page == nullptr || field < 0 || field >= static_cast<int>(page->Fields.size())) return;
  // The keys are a local map, so when Store or PublishKeys refuses, FCopy is unchanged and
  // ShowAction puts the old value back in the control.
  TActionKeys keys = CopyKeys();
  if (page->Fields[static_cast<std::size_t>(field)].Store(keys)) PublishKeys(keys);
  // Refused or published: the controls show the value that stands.
  FRefreshing = true;
  ShowAction();
  FRefreshing = false;
}

void TRulesActionPage::RepetitionChanged() {
  if (FRefreshing || !FAction || !FCopy) return;
  TActionKeys keys = CopyKeys();
  // Goes through the keys like a page field. If the publish is refused, the ShowAction below sets
  // the box again from the unchanged copy.
  keys["AllowRepeatedApplications"] = ActionRepititionCheckBox->isChecked() ? "1" : "0";
  PublishKeys(keys);
  FRefreshing = true;
  ShowAction();
  FRefreshing = false;
}

bool TRulesActionPage::PublishKeys(const TActionKeys& keys) {
  std::shared_ptr<TActionList> actions = GlobalActionList();
  if (!FAction || !actions) return false;
  TActionRef fresh = ActionFromKeys(FAction->ClassName(), FAction->Name(), FAction->Owner(), keys);
  if (!fresh) return false;
  // An empty text means no loop. The check comes before Replace, so a refused action never enters
  // the list.
  const std::string loop = ActionLoopRefusal(*actions, *fresh);
  if (!loop.empty()) {
    InformInRulesTab(loop);
    return false;
  }
  TActionRef replaced;
  {
    TCriticalSectionGuard edit(RulesEditLock());
    replaced = actions->Replace(FAction.get(), fresh);
  }
  // No replaced action means FAction was not found in the list; the page then keeps its state and
  // announces nothing.
  if (!replaced) return false;
  // From here on the old object is out of the list. FAction must be the new one before the list is
  // refilled, since SelectAction looks for that very object.
  FAction = fresh;
  MakeCopy();
  FTab->Published();
  const bool was = FRefreshing;
  FRefreshing = true;
  FillActionList();
  SelectAction(FAction.get());
  FRefreshing = was;
  return true;
}

// Does nothing when neither name nor memo was changed, so it can be called before any step that
// switches, deletes or describes the action.
void TRulesActionPage::PublishStaged() {
  if (FAction && ActionNameEdit->isModified()) ActionNameEditExit();
  // A memo being typed in is whole when the page is left.
  if (!FAction) return;
  if (TActionClassPage* page = PageOf(FAction->ClassName()))
    for (QPlainTextEdit* memo : page->findChildren<QPlainTextEdit*>())
      if (memo->document()->isModified() && memo->property(kActionMemoProperty).isValid()) {
        memo->document()->setModified(false);
        FieldChanged(memo->property(kActionMemoProperty).toInt());
      }
}

void TRulesActionPage::ActionNameEditExit() {
  if (!FAction) return;
  // Cleared at once, so that leaving the field after Enter does not run the rename a second time.
  ActionNameEdit->setModified(false);
  const std::string old = FAction->Name();
  if (FNameAtEntry.empty()) FNameAtEntry = old;
  std::shared_ptr<TActionList> actions = GlobalActionList();
  const TAction* self = FAction.get();
  // The action itself is skipped, so changing just the case of its own name is no clash.
  auto taken = [&](const std::string& candidate) {
    for (const TActionRef& action : actions->Snapshot())
      if (action.get() != self && action->HasName(candidate)) return true;
    return false;
  };
  std::string error;
  const std::string typed = CleanObjectName(platform::ToCodePage1252(ActionNameEdit->text()));
  std::string name = typed;
  if (name.empty()) {
    error = kEmptyNameMessage;
  } else if (taken(name)) {
    // A clash takes the name the action had when the field was entered,
    // with the first free suffix.
    const std::string base = CleanObjectName(FNameAtEntry);
    // Empty now means that no free name was found yet. If the name was "Mark" on entry and the
    // typed "Save" is in use, "Mark1" is tried, then "Mark2", up to "Mark100"; after that the
    // error is reported.
    name.clear();
    for (int k = 1; k <= 100 && name.empty(); ++k)
      if (!taken(base + std::to_string(k))) name = base + std::to_string(k);
    if (name.empty()) error = NameInUseMessage(typed);
  }
  // An empty or unresolvable name falls back to the old one: nothing is published, but the field
  // is still reset and the message shown.
  if (name.empty()) name = old;
  if (name != old) {
    std::shared_ptr<TRuleList> rules = GlobalRuleList();
    // Renaming the action and the references to it share one lock, so code that takes this lock
    // never sees references to a name that is gone.
    TCriticalSectionGuard edit(RulesEditLock());
    FAction->SetName(name);
    if (rules) {
      rules->RenameActionReferences(name, old);
    } else {
      actions->RenameActionReferences(name, old);
    }
  }
  FNameAtEntry = name;
  ActionNameEdit->setText(platform::FromCodePage1252(name));
  ActionNameEdit->setModified(false);
  if (name != old) {
    // The copy still bears the old name, so it is rebuilt before ShowAction reads it.
    MakeCopy();
    FTab->Published();
    FRefreshing = true;
    FillActionList();
    FRefreshing = false;
    ShowAction();
  }
  if (!error.empty()) InformInRulesTab(error);
}

void TRulesActionPage::NewAction() {
  TCreateNewActionForm form(this);
  if (form.exec() != platform::mrOk || !form.Result()) return;
  AddNewAction(form.Result());
}

void TRulesActionPage::AddNewAction(TActionRef action) {
  std::shared_ptr<TActionList> actions = GlobalActionList();
  if (!actions || !action) return;
  // "New Action", then "New Action 1", ...: the first name no action has
  // (ignoring case).
  std::string name = kNewActionName;
  // With "New Action" and "New Action 1" in the list, the loop stops at n = 2 and leaves "New
  // Action 2".
  for (int n = 1; actions->FindByName(name) != nullptr; ++n)
    name = std::string(kNewActionName) + " " + std::to_string(n);
  action->SetName(name);
  action->SetOwner("Global");
  {
    // Name and owner are complete before the action enters the shared list.
    TCriticalSectionGuard edit(RulesEditLock());
    actions->Add(action);
  }
  FTab->Published();
  FRefreshing = true;
  FillActionList();
  FRefreshing = false;
  // Set together with its copy before UpdateActionDisplay, which then finds the selected row equal
  // to FAction and keeps this copy.
  FAction = action;
  MakeCopy();
  ActionNameEdit->setModified(false);
  FRefreshing = true;
  SelectAction(action.get());
  FRefreshing = false;
  UpdateActionDisplay();
}

void TRulesActionPage::DeleteAction() {
  if (ActionsListBox->currentRow() < 0 || !FAction) return;
  if (!ConfirmInRulesTab(kDeleteActionQuestion)) return;
  const int row = ActionsListBox->currentRow();
  {
    TCriticalSectionGuard edit(RulesEditLock());
    GlobalActionList()->Remove(FAction.get());
  }
  // Cleared before the list is refilled, so nothing can be published to the removed action, and
  // UpdateActionDisplay takes the newly selected one as a change.
  FAction = nullptr;
  FCopy = nullptr;
  ActionNameEdit->setModified(false);
  FTab->Published();
  FRefreshing = true;
  FillActionList();
  // Selects the row above the deleted one: deleting row 3 of 5 leaves four rows and selects row 2,
  // deleting row 0 selects the new row 0. The empty list needs its own case, because std::clamp
  // requires a lower bound not above the upper one.
  ActionsListBox->setCurrentRow(ActionsListBox->count() == 0 ? -1 : std::clamp(row - 1, 0, ActionsListBox->count() - 1));
  FRefreshing = false;
  UpdateActionDisplay();
}

void TRulesActionPage::ActionDescriptionButtonClick() {
  // Publishing rebuilds FHint through ShowAction, so the text shown below describes the edits just
  // made.
  PublishStaged();
  std::string text = FHint;
  ReplaceAll("#", "\r\n", text);
  ShowTextToRead(this, QStringLiteral("Description of action"), text);
}

}  // namespace halvorn
