/*
 * Implements the list, name field and notebook that the test and action pages share, with the
 * differences between the kinds left to overloads and virtual methods. FItem is the running object
 * and FCopy a detached copy whose keys fill the controls. A control change goes through
 * FieldChanged, which edits a key map taken from the copy and hands it to PublishKeys; ShowItem
 * then displays whatever stands. Typed names and multi-line texts wait in their controls until
 * focus leaves them or PublishStaged runs, so that must come before the selection changes or an
 * item is deleted. FRefreshing marks changes made by the page itself, and the handlers ignore
 * events while it is set.
 */
#include "ui/rules/rules_item_page.h"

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

#include "classify/framework/test_list.h"
#include "classify/test_factory.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_normalisation.h"
#include "platform/qt_text.h"
#include "processing/action_list.h"
#include "processing/rule_list.h"
#include "ui/rules/rules_tab.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/memo_view_form.h"

namespace halvorn {

namespace {

// The role under which a list row carries its item. FillList writes with it and ItemOf reads with
// it, so both must use the same value.
constexpr int kItemRole = Qt::UserRole + 1;

// What the two kinds' lists call the same things.
std::shared_ptr<TTestList> GlobalListOf(const TTest*) { return GlobalTestList(); }
// The pointer only selects the overload and is never read; ItemList passes a null one.
std::shared_ptr<TActionList> GlobalListOf(const TAction*) { return GlobalActionList(); }
void AddToList(TTestList& tests, std::shared_ptr<TTest> test) { tests.AddTest(std::move(test)); }
void AddToList(TActionList& actions, TActionRef action) { actions.Add(std::move(action)); }
void RemoveFromList(TTestList& tests, const TTest* test) { tests.RemoveTest(test); }
void RemoveFromList(TActionList& actions, const TAction* action) { actions.Remove(action); }
// An item whose class this build cannot make.
bool IsPlaceholder(const TTest& test) { return dynamic_cast<const TPlaceholderTest*>(&test) != nullptr; }
bool IsPlaceholder(const TAction& action) {
  return dynamic_cast<const TPlaceholderAction*>(&action) != nullptr;
}
// An item of the list other than `self` has the name (ignoring case); never
// for an empty name.
template <class TList>
bool NameTaken(TList& list, const std::string& name, const void* self = nullptr) {
  if (name.empty()) return false;
  // The item itself is skipped by address, so changing only the case of its own name, such as
  // "spam" to "Spam", is no clash. With a null `self` the whole list is checked.
  for (const auto& item : list.Snapshot())
    if (item.get() != self && item->HasName(name)) return true;
  return false;
}
// After a rename, under RulesEditLock: the rules (none before they are
// loaded) and the items that named the old name follow.
void RenameReferences(TTestList& tests, TRuleList* rules, const std::string& name,
                      const std::string& old) {
  if (rules != nullptr) rules->RenameTestReferences(name, old);
  tests.TestRenamed(name, old);
}
// Just one of the two calls runs. Without a rule list the combinations still have to follow the
// new name, so the action list does it itself.
void RenameReferences(TActionList& actions, TRuleList* rules, const std::string& name,
                      const std::string& old) {
  // The rule list renames in the combinations too.
  if (rules != nullptr) {
    rules->RenameActionReferences(name, old);
  } else {
    actions.RenameActionReferences(name, old);
  }
}

}  // namespace

// Saves the object into a scratch ini file and reads its section back as a map. Only that one
// section is read, and a key that occurs twice keeps its last value.
template <class TObject>
TTestKeys StoredKeys(TObject& object) {
  TQuorIniFile scratch("", true);
  object.SaveToIni(scratch);
  TStringList lines;
  scratch.ReadSectionValues(object.SectionName(), lines);
  TTestKeys keys;
  for (int i = 0; i < lines.Count(); ++i) keys[lines.Names(i)] = lines.ValueFromIndex(i);
  return keys;
}

// The reverse of StoredKeys. The section name is asked of the target object, not taken from the
// source of the keys, so keys of one object can be loaded into another with a different name.
template <class TObject>
void LoadStoredKeys(TObject& object, const TTestKeys& keys) {
  TQuorIniFile scratch("", true);
  for (const auto& [key, value] : keys) scratch.WriteString(object.SectionName(), key, value);
  object.LoadFromIni(scratch);
}

// Builds the widgets the derived constructors rely on: they insert into FPane and append to
// FShownWithItem, both filled here. Nothing is displayed yet; the items appear with the first
// UpdateDisplay.
template <class TItem, class TList>
TRulesItemPage<TItem, TList>::TRulesItemPage(TRulesTab* tab, QWidget* parent,
                                             const TRulesItemPageTexts& texts,
                                             const std::vector<TClassPageEntry>& classes)
    : QWidget(parent), FTab(tab), FTexts(texts) {
  setObjectName(QString::fromLatin1(texts.SheetName));
  auto* page = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  page->addLayout(left, texts.ListStretch);
  FListBox = new QListWidget(this);
  FListBox->setObjectName(QString::fromLatin1(texts.ListBoxName));
  FListBox->setContextMenuPolicy(Qt::CustomContextMenu);
  left->addWidget(FListBox);
  auto* buttons = new QHBoxLayout;
  left->addLayout(buttons);
  FNewButton = NewPushButton(this, buttons, texts.NewButtonName, texts.NewButtonCaption);
  FDelButton = NewPushButton(this, buttons, texts.DelButtonName, texts.DelButtonCaption);

  FPane = new QVBoxLayout;
  page->addLayout(FPane, texts.PaneStretch);
  FNameLabel = new QLabel(QString::fromLatin1(texts.NameLabelCaption), this);
  FNameLabel->setObjectName(QString::fromLatin1(texts.NameLabelName));
  FPane->addWidget(FNameLabel);
  FNameEdit = new QLineEdit(this);
  FNameEdit->setObjectName(QString::fromLatin1(texts.NameEditName));
  FNameLabel->setBuddy(FNameEdit);
  FPane->addWidget(FNameEdit);
  FNotebook = new QStackedWidget(this);
  FNotebook->setObjectName(QString::fromLatin1(texts.NotebookName));
  FPane->addWidget(FNotebook, 1);
  // Added first, so it is the page the stacked widget shows until ShowItem chooses another.
  FEmptyPage = new QWidget(FNotebook);
  FEmptyPage->setObjectName(QString::fromLatin1(texts.EmptyPageName));
  FNotebook->addWidget(FEmptyPage);
  FPlaceholderPage = new QWidget(FNotebook);
  FPlaceholderPage->setObjectName(QString::fromLatin1(texts.PlaceholderPageName));
  auto* placeholder = new QVBoxLayout(FPlaceholderPage);
  FPlaceholderLabel = new QLabel(QString::fromLatin1(texts.PlaceholderText), FPlaceholderPage);
  FPlaceholderLabel->setObjectName(QString::fromLatin1(texts.PlaceholderLabelName));
  placeholder->addWidget(FPlaceholderLabel);
  placeholder->addStretch();
  FNotebook->addWidget(FPlaceholderPage);
  for (const TClassPageEntry& entry : classes) {
    TTestClassPage* classPage = entry.MakePage(FNotebook);
    // The number passed is the control's position in the page's Fields, which FieldChanged uses as
    // an index.
    classPage->OnChanged = [this](int field) { FieldChanged(field); };
    classPage->OnRefused = [](int, const std::string& message) { InformInRulesTab(message); };
    // Taken once while the page is built, so the tab must have its hooks in place before it
    // creates this page.
    classPage->OnEditFileExtensions = FTab->FHooks.EditFileExtensions;
    for (QWidget* child : classPage->findChildren<QWidget*>())
      if (child->property(kMemoFieldProperty).isValid()) child->installEventFilter(this);
    FNotebook->addWidget(classPage);
    // ShowItem and FieldChanged find the page again by the item's class name, so the names in the
    // class table must be unique.
    FPages[entry.ClassName] = classPage;
  }
  FShownWithItem = {FNameLabel, FNameEdit, FNotebook};
  FEnabledWithItem = {FDelButton};

  // The buttons and the Delete key act on this page, after what every page
  // staged is published.
  connect(FNewButton, &QPushButton::clicked, this, [this] {
    FTab->PublishStaged();
    NewItem();
  });
  connect(FDelButton, &QPushButton::clicked, this, [this] {
    // For actions, publishing can put a new object into FItem. DeleteItem reads FItem afterwards
    // and so removes the object that is in the list now.
    FTab->PublishStaged();
    DeleteItem();
  });
  connect(FListBox, &QListWidget::currentRowChanged, this, [this] { ItemSelected(); });
  connect(FListBox, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    FTab->NewDeletePopupMenu->popup(FListBox->mapToGlobal(at));
  });
  // NameEditExit clears the modified flag, so leaving the field after Enter does not publish the
  // name a second time.
  connect(FNameEdit, &QLineEdit::returnPressed, this, [this] { NameEditExit(); });
  FNameEdit->installEventFilter(this);
  FListBox->installEventFilter(this);
}

template <class TItem, class TList>
std::shared_ptr<TList> TRulesItemPage<TItem, TList>::ItemList() {
  return GlobalListOf(static_cast<const TItem*>(nullptr));
}

template <class TItem, class TList>
typename TRulesItemPage<TItem, TList>::TItemRef TRulesItemPage<TItem, TList>::ItemOf(
    const QListWidgetItem* item) const {
  return EntryOfItem<TItem>(item, kItemRole, ItemList());
}

template <class TItem, class TList>
TTestClassPage* TRulesItemPage<TItem, TList>::PageOf(const std::string& className) const {
  const auto found = FPages.find(className);
  return found == FPages.end() ? nullptr : found->second;
}

// Serves three kinds of watched widget: the list, the name field and the multi-line fields.
// Returning true swallows the key; focus events are passed on so that the widgets still handle
// them.
template <class TItem, class TList>
bool TRulesItemPage<TItem, TList>::eventFilter(QObject* watched, QEvent* event) {
  const bool escape = event->type() == QEvent::KeyPress &&
                      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
  if (watched == FListBox) {
    if (event->type() == QEvent::KeyRelease) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
        FTab->PublishStaged();
        DeleteItem();
        return true;
      }
    }
    return QWidget::eventFilter(watched, event);
  }
  if (watched == FNameEdit) {
    // Remembers the published name on entry; NameEditExit builds its numbered alternatives from it
    // when the typed name is taken.
    if (event->type() == QEvent::FocusIn && FItem) FNameAtEntry = FItem->Name();
    if (escape) {
      if (FItem) FNameEdit->setText(platform::FromCodePage1252(FItem->Name()));
      // With the flag clear, the FocusOut that follows finds no typed name to publish.
      FNameEdit->setModified(false);
      return true;
    }
    if (event->type() == QEvent::FocusOut && FNameEdit->isModified()) NameEditExit();
    return QWidget::eventFilter(watched, event);
  }
  // A watched widget that is not a plain text edit leaves `field` invalid and falls through to the
  // default handling.
  auto* memo = qobject_cast<QPlainTextEdit*>(watched);
  const QVariant field = memo != nullptr ? memo->property(kMemoFieldProperty) : QVariant();
  if (field.isValid() && FItem) {
    if (escape) {
      // Typed text has not reached the running item, so a new copy of that item brings back the
      // published value.
      MakeCopy();
      ShowItem();
      return true;
    }
    if (event->type() == QEvent::FocusOut && memo->document()->isModified()) {
      // Cleared before publishing, so that another FocusOut or a PublishStaged reached meanwhile
      // does not publish the same text again.
      memo->document()->setModified(false);
      FieldChanged(field.toInt());
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Without a global list the box is filled from an empty vector. Callers set FRefreshing around
// this, because refilling can change the current row.
template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::FillList() {
  std::shared_ptr<TList> list = ItemList();
  std::vector<TItemRef> shown;
  if (list)
    for (const TItemRef& item : list->Snapshot())
      if (item->ClassName() != FTexts.BuiltInClassName) shown.push_back(item);
  ShowNamedObjects(FListBox, shown, kItemRole, platform::FromCodePage1252);
}

// Compares objects, not names. If the item is not listed, the current row stays as it is.
template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::SelectItem(const TItem* item) {
  for (int i = 0; i < FListBox->count(); ++i)
    if (ItemOf(FListBox->item(i)).get() == item) {
      FListBox->setCurrentRow(i);
      return;
    }
}

template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::UpdateDisplay() {
  if (FRefreshing) return;
  FRefreshing = true;
  setUpdatesEnabled(false);
  FillList();
  if (FListBox->currentRow() < 0 && FListBox->count() > 0) FListBox->setCurrentRow(0);
  const TItemRef current = ItemOf(FListBox->currentItem());
  // The copy is rebuilt only when another object has become current. A plain refresh keeps a name
  // that is still being typed, because its modified flag stays set and ShowItem respects it.
  if (current != FItem) {
    FItem = current;
    MakeCopy();
    FNameEdit->setModified(false);
  }
  ShowItem();
  setUpdatesEnabled(true);
  FRefreshing = false;
}

template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::ItemSelected() {
  if (FRefreshing) return;
  // The new choice is resolved to an object before publishing, because publishing can refill the
  // list and select the old item again. If B is clicked while A has a typed text, the text goes to
  // A, which is still FItem, and SelectItem then returns to B.
  const TItemRef next = ItemOf(FListBox->currentItem());
  if (FItem && next != FItem) {
    PublishStaged();
    SelectItem(next.get());
  }
  UpdateDisplay();
}

// The copy may be null although there is an item; ShowItem then displays the running item itself
// on the placeholder page, and FieldChanged does nothing.
template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::MakeCopy() {
  FCopy = FItem ? MakeCopyOf(*FItem) : nullptr;
}

template <class TItem, class TList>
TTestKeys TRulesItemPage<TItem, TList>::CopyKeys() {
  if (!FCopy) return {};
  TTestKeys keys = StoredKeys(*FCopy);
  AddUnstoredKeys(*FCopy, keys);
  return keys;
}

// Brings the controls in line with FItem and FCopy without publishing anything. It also rebuilds
// FHint, so the hint is as current as the last call.
template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::ShowItem() {
  const bool have = FItem != nullptr;
  for (QWidget* widget : FShownWithItem) widget->setVisible(have);
  for (QWidget* widget : FEnabledWithItem) widget->setEnabled(have);
  if (!have) {
    FHint = FTexts.NoItemHint;
    FNotebook->setCurrentWidget(FEmptyPage);
    // The first character of the hint is a marker and is cut off. A hint must therefore never be
    // empty, as substr(1) throws on an empty string; this holds for HintOf too.
    FNotebook->setToolTip(platform::FromCodePage1252(FHint.substr(1)));
    return;
  }
  const bool was = FRefreshing;
  FRefreshing = true;
  // A name still being typed is left alone, so publishing another control does not wipe it out.
  if (!FNameEdit->isModified()) FNameEdit->setText(platform::FromCodePage1252(FItem->Name()));
  TItem& shown = FCopy ? *FCopy : *FItem;
  ShowMore(shown);
  TTestClassPage* page = PageOf(FItem->ClassName());
  // The class page needs a page for the class, a copy to take keys from and an item that is not a
  // placeholder; if one is missing, the placeholder page shows.
  const bool onClassPage = page != nullptr && FCopy && !IsPlaceholder(*FItem);
  FHint = HintOf(shown, onClassPage);
  if (onClassPage) {
    page->setProperty(kShownItemProperty, QString::fromStdString(FItem->Name()));
    page->ShowKeys(CopyKeys());
    FNotebook->setCurrentWidget(page);
  } else {
    FNotebook->setCurrentWidget(FPlaceholderPage);
  }
  FNotebook->setToolTip(platform::FromCodePage1252(FHint.substr(1)));
  // Put back rather than cleared, because UpdateDisplay calls this with the flag already set and
  // still needs it afterwards.
  FRefreshing = was;
}

template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::FieldChanged(int field) {
  if (FRefreshing || !FItem || !FCopy) return;
  TTestClassPage* page = PageOf(FItem->ClassName());
  if (page == nullptr || field < 0 || field >= static_cast<int>(page->Fields.size())) return;
  // The map is a separate value with all keys of the copy, and Store changes it, not FCopy. If
  // Store refuses, PublishKeys is skipped and ShowItem restores the old value; if PublishKeys
  // answers false, the typed value stays in the control.
  TTestKeys keys = CopyKeys();
  // Refused by the control or by the kind, or published: the controls show
  // the value that stands, unless the kind keeps what was typed.
  if (page->Fields[static_cast<std::size_t>(field)].Store(keys) && !PublishKeys(keys)) return;
  ShowItem();
}

template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::PublishStaged() {
  // The name goes first. Publishing a text afterwards builds on FItem, which by then has its new
  // name.
  if (FItem && FNameEdit->isModified()) NameEditExit();
  if (!FItem) return;
  // A memo being typed in is whole when the page is left.
  if (TTestClassPage* page = PageOf(FItem->ClassName()))
    for (QPlainTextEdit* memo : page->findChildren<QPlainTextEdit*>())
      if (memo->document()->isModified() && memo->property(kMemoFieldProperty).isValid()) {
        memo->document()->setModified(false);
        FieldChanged(memo->property(kMemoFieldProperty).toInt());
      }
}

template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::NameEditExit() {
  std::shared_ptr<TList> list = ItemList();
  if (!FItem || !list) return;
  // Cleared at once, so that a focus change during the rest of this method does not enter it
  // again.
  FNameEdit->setModified(false);
  const std::string old = FItem->Name();
  // Without a recorded entry name, the present name serves as the base for the suffixes.
  if (FNameAtEntry.empty()) FNameAtEntry = old;
  const TItem* self = FItem.get();
  auto taken = [&](const std::string& candidate) { return NameTaken(*list, candidate, self); };
  std::string error;
  const std::string typed = CleanObjectName(platform::ToCodePage1252(FNameEdit->text()));
  std::string name = typed;
  if (name.empty()) {
    error = kEmptyNameMessage;
  } else if (taken(name)) {
    // A clash takes the name the item had when the field was entered, with
    // the first free suffix.
    const std::string base = CleanObjectName(FNameAtEntry);
    // If "Spam" is renamed to a taken "Junk", the candidates are "Spam1", "Spam2" and so on up to
    // "Spam100", without a space, and the first free one is used without a message. Only when all
    // hundred are taken does the name stay empty, which leads to the message and the old name
    // below.
    name.clear();
    for (int k = 1; k <= 100 && name.empty(); ++k)
      if (!taken(base + std::to_string(k))) name = base + std::to_string(k);
    if (name.empty()) error = NameInUseMessage(typed);
  }
  if (name.empty()) name = old;
  if (name != old) {
    std::shared_ptr<TRuleList> rules = GlobalRuleList();
    // Item, copy and references change under one lock, so code that takes the same lock never
    // meets a rule that names the old name beside a renamed item.
    TCriticalSectionGuard edit(RulesEditLock());
    FItem->SetName(name);
    if (FCopy) FCopy->SetName(name);
    RenameReferences(*list, rules.get(), name, old);
  }
  // Enter leaves the focus in the field, so no new FocusIn will record the name; the next clash
  // has to start from this one.
  FNameAtEntry = name;
  // The result can differ from what was typed, through trimming, a suffix or a return to the old
  // name.
  FNameEdit->setText(platform::FromCodePage1252(name));
  FNameEdit->setModified(false);
  if (name != old) {
    FTab->Published();
    FRefreshing = true;
    FillList();
    FRefreshing = false;
    ShowItem();
  }
  // The message comes last, when the name, the list and the field already agree.
  if (!error.empty()) InformInRulesTab(error);
}

template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::NewItem() {
  if (TItemRef made = CreateNewItem()) AddNewItem(std::move(made));
}

template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::AddNewItem(TItemRef item) {
  std::shared_ptr<TList> list = ItemList();
  if (!list || !item) return;
  const std::string base = NewItemName(*item);
  std::string name = base;
  // Unlike a rename, this numbering has a space and no upper limit: with "New Action" and "New
  // Action 1" taken, the result is "New Action 2". The item gets its name and owner before it
  // joins the list.
  for (int n = 1; NameTaken(*list, name); ++n) name = base + " " + std::to_string(n);
  item->SetName(name);
  item->SetOwner("Global");
  {
    TCriticalSectionGuard edit(RulesEditLock());
    AddToList(*list, item);
  }
  FTab->Published();
  FRefreshing = true;
  FillList();
  SelectItem(item.get());
  FRefreshing = false;
  // FItem is set by hand because ItemSelected was held off while the row was chosen. UpdateDisplay
  // then finds the same object current and keeps the copy made here.
  FItem = item;
  MakeCopy();
  FNameEdit->setModified(false);
  UpdateDisplay();
}

template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::DeleteItem() {
  std::shared_ptr<TList> list = ItemList();
  if (FListBox->currentRow() < 0 || !FItem || !list) return;
  if (!ConfirmInRulesTab(FTexts.DeleteQuestion)) return;
  // Kept for choosing the next row: deleting row 3 of five selects row 2, deleting row 0 selects
  // the new row 0, and an emptied list gets -1.
  const int row = FListBox->currentRow();
  {
    TCriticalSectionGuard edit(RulesEditLock());
    RemoveFromList(*list, FItem.get());
  }
  // FItem keeps the object alive through the removal above. Both references and the typed name are
  // dropped before the list is refilled, so nothing can be published into a deleted item.
  FItem = nullptr;
  FCopy = nullptr;
  FNameEdit->setModified(false);
  FTab->Published();
  FRefreshing = true;
  FillList();
  // The selection moves one item up.
  FListBox->setCurrentRow(FListBox->count() == 0 ? -1 : std::clamp(row - 1, 0, FListBox->count() - 1));
  FRefreshing = false;
  UpdateDisplay();
}

template <class TItem, class TList>
void TRulesItemPage<TItem, TList>::DescriptionButtonClick() {
  // Publishing first lets ShowItem rebuild the hint, so the text shown includes the latest edits.
  PublishStaged();
  std::string text = FHint;
  ReplaceAll("#", "\r\n", text);
  ShowTextToRead(this, QString::fromLatin1(FTexts.DescriptionTitle), text);
}

// The template bodies live in this source file, so the page classes elsewhere link only through
// these instantiations. A further item kind needs its own lines here and its own overloads of the
// list helpers at the top.
template TTestKeys StoredKeys<TTest>(TTest&);
template TTestKeys StoredKeys<TAction>(TAction&);
template void LoadStoredKeys<TTest>(TTest&, const TTestKeys&);
template void LoadStoredKeys<TAction>(TAction&, const TTestKeys&);
template class TRulesItemPage<TTest, TTestList>;
template class TRulesItemPage<TAction, TActionList>;

}  // namespace halvorn
