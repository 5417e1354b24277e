/*
 * Builds and drives the tab on which rules are listed, edited, reordered and deleted. A control's
 * signal marks a field in FChanged, PublishRule copies the marked fields into the current rule
 * under RulesEditLock, and Published starts the timer that ends in SaveNow. Display runs the other
 * way: UpdateRuleDisplay refills the list from the global rule list, takes the current item's rule
 * as FRule and fills the pane from a copy of its fields. FRefreshing is raised during such
 * refills, so that the signals they cause are not taken for user edits. FChanged does not record
 * which rule its bits belong to, so staged edits have to be published before FRule moves to
 * another rule.
 */
#include "ui/rules/rules_tab.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "classify/framework/test_list.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "processing/action_list.h"
#include "processing/building_test_stats.h"
#include "processing/default_rule_set.h"
#include "ui/rules/rules_action_page.h"
#include "ui/rules/rules_test_page.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/memo_view_form.h"

namespace halvorn {

namespace {

constexpr const char* kRulesTabLog = "RulesTab";
constexpr const char* kBuiltInRuleText =
    "This Rule represents the rule on the \"Protection\" Tab.  If you do not want this default "
    "behavior you can disable the rule by unchecking it in the list on the left.";
constexpr const char* kNoRuleSelected =
    "No rule currently selected.\r\nClick on rule list to the left or press the \"New Rule\" "
    "button.";
constexpr const char* kNoRuleErrors = "No errors reported.  All rules valid.";
constexpr const char* kDeleteRuleQuestion = "Are you sure you want to delete this Rule?";
// Items keep the address of their TRule under this role, as a plain number. It serves as a lookup
// key for RuleOfItem and does not keep the rule alive.
constexpr int kRuleItemRole = Qt::UserRole + 1;

// The rule list: drops inside it move the current rule; Delete and
// Backspace act as the page's Delete button.
class TRulesCheckListBox : public QListWidget {
 public:
  TRulesCheckListBox(TRulesTab* tab, QWidget* parent) : QListWidget(parent), FTab(tab) {
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
  }

 protected:
  // Only an item of this list is taken (a synthetic drop carries no source
  // but the list's own data).
  bool Accepts(const QDropEvent* event) const {
    if (event->source() != nullptr) return event->source() == this;
    return event->mimeData() != nullptr &&
           event->mimeData()->hasFormat(QStringLiteral("application/x-qabstractitemmodeldatalist"));
  }
  // A drag has to be accepted on entry, or Qt sends the widget no move and drop events for it.
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (Accepts(event)) {
      event->setDropAction(Qt::MoveAction);
      event->accept();
    } else {
      event->ignore();
    }
  }
  void dragMoveEvent(QDragMoveEvent* event) override {
    if (Accepts(event)) {
      event->setDropAction(Qt::MoveAction);
      event->accept();
    } else {
      event->ignore();
    }
  }
  void dropEvent(QDropEvent* event) override {
    if (!Accepts(event)) {
      event->ignore();
      return;
    }
    // The list is rebuilt from the rule list: Qt moves no item itself.
    const QModelIndex at = indexAt(event->position().toPoint());
    // Below the last row indexAt gives an invalid index, and the drop then means the end: with
    // five rows the index is 5, which DropCurrentRule takes as beyond the last item.
    const int index = at.isValid() ? at.row() : count();
    // After a drag that ends as a move, the Qt item view removes the dragged rows itself.
    // Reporting IgnoreAction prevents that, so the row is still there when the list is refilled
    // from the rules.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
    // The dropped data is not read: the rule that moves is the tab's current one.
    FTab->DropCurrentRule(index);
  }
  void keyReleaseEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
      // Goes the same way as the button, so staged edits are published and the user is asked
      // before anything is removed.
      FTab->Delete2Click();
      return;
    }
    QListWidget::keyReleaseEvent(event);
  }

 private:
  TRulesTab* FTab;
};

}  // namespace

std::string NameInUseMessage(const std::string& name) {
  return "The name \"" + name + "\" is already in use.";
}

std::string CleanObjectName(const std::string& typed) {
  std::string name = typed;
  // The cast matters where char is signed: a code page 1252 letter such as 0xE9 would be -23
  // there, fall below 32 and be blanked.
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  // Trimming comes after the replacement, so control characters at the ends disappear as well: a
  // tab, "Spam" and a line break give "Spam".
  return TrimText(name);
}

std::string UniqueObjectName(const std::string& typed,
                             const std::function<bool(const std::string&)>& taken,
                             std::string& error) {
  // Cleared first, so a caller may pass a string that still holds an older message. Afterwards an
  // empty result and a non-empty error always come together.
  error.clear();
  const std::string name = CleanObjectName(typed);
  if (name.empty()) {
    error = kEmptyNameMessage;
    return {};
  }
  if (!taken(name)) return name;
  // The number follows the name without a blank. If "Spam" and "Spam1" are taken, k = 2 gives
  // "Spam2".
  for (int k = 1; k <= 100; ++k) {
    const std::string candidate = name + std::to_string(k);
    if (!taken(candidate)) return candidate;
  }
  error = NameInUseMessage(name);
  return {};
}

bool ConfirmInRulesTab(const std::string& question, bool defaultNo) {
  // With no one to answer, the result is No, so an unattended run never carries out the action
  // that needed consent.
  if (!platform::CanAskUser()) {
    Log(kRulesTabLog, "No one can answer; answered No: " + question, 10, true);
    return false;
  }
  // Only an explicit Yes gives true; every other result of the dialog counts as No. defaultNo
  // merely chooses the preset button.
  return platform::QuorMessageDlg(
             question, platform::mtConfirmation,
             static_cast<platform::TMsgDlgButtons>(platform::mbYes | platform::mbNo), std::string(),
             0, std::string(), 0, platform::mrNone,
             defaultNo ? platform::mrNo : platform::mrNone) == platform::mrYes;
}

void InformInRulesTab(const std::string& text) {
  if (!platform::CanAskUser()) {
    Log(kRulesTabLog, text, 10, true);
    return;
  }
  platform::QuorMessageDlg(text, platform::mtInformation, platform::mbOK, std::string(), 0,
                           std::string(), 0, platform::mrNone);
}

// ---------------------------------------------------------------------------
// Construction

TRulesTab::TRulesTab(TRulesTabHooks hooks, QWidget* parent)
    : QWidget(parent), FHooks(std::move(hooks)) {
  setObjectName(QStringLiteral("RulesTabSheet"));
  auto* layout = new QVBoxLayout(this);
  RulesPageControl = new QTabWidget(this);
  RulesPageControl->setObjectName(QStringLiteral("RulesPageControl"));
  layout->addWidget(RulesPageControl);

  RuleTabSheet = new QWidget(RulesPageControl);
  RuleTabSheet->setObjectName(QStringLiteral("RuleTabSheet"));
  RulesPageControl->addTab(RuleTabSheet, QStringLiteral("&Rules"));
  // The pages receive this tab while it is still being constructed. The rule controls, created in
  // BuildRulesPage, and RulesSaveTimer are null at this point, so the page constructors must not
  // rely on them.
  TestPage = new TRulesTestPage(this, RulesPageControl);
  TestTabSheet = TestPage;
  RulesPageControl->addTab(TestTabSheet, QStringLiteral("&Tests"));
  ActionPage = new TRulesActionPage(this, RulesPageControl);
  ActionTabSheet = ActionPage;
  RulesPageControl->addTab(ActionTabSheet, QStringLiteral("A&ctions"));

  NewDeletePopupMenu = new QMenu(this);
  NewDeletePopupMenu->setObjectName(QStringLiteral("NewDeletePopupMenu"));
  NewDeletePopupMenu->addAction(QStringLiteral("New..."), this, [this] { New2Click(); });
  NewDeletePopupMenu->addAction(QStringLiteral("Delete..."), this, [this] { Delete2Click(); });

  ViewPendholdButton = new QPushButton(QStringLiteral("&View Pendhold..."), this);
  ViewPendholdButton->setObjectName(QStringLiteral("ViewPendholdButton"));
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(ViewPendholdButton);
  layout->addLayout(bottom);
  connect(ViewPendholdButton, &QPushButton::clicked, this, [this] {
    // A hook may be left empty, and calling an empty std::function throws, hence the test before
    // each hook call.
    if (FHooks.ViewPendhold) FHooks.ViewPendhold();
  });

  BuildRulesPage();

  RulesSaveTimer = new QTimer(this);
  RulesSaveTimer->setObjectName(QStringLiteral("RulesSaveTimer"));
  RulesSaveTimer->setSingleShot(true);
  connect(RulesSaveTimer, &QTimer::timeout, this, [this] { SaveNow(); });

  // Another page: what the page that is left staged is published first.
  connect(RulesPageControl, &QTabWidget::currentChanged, this, [this] {
    // This connection is made last on purpose of order: adding the first tab also emits
    // currentChanged, and PublishStaged needs the controls and both pages to exist. The signal
    // comes after the switch, so all pages are published instead of working out which one was
    // left.
    PublishStaged();
    RulesTabSheetShow();
  });
}

TRulesTab::~TRulesTab() = default;

void TRulesTab::BuildRulesPage() {
  auto* page = new QHBoxLayout(RuleTabSheet);
  auto* left = new QVBoxLayout;
  page->addLayout(left, 1);
  RulesCheckListBox = new TRulesCheckListBox(this, RuleTabSheet);
  RulesCheckListBox->setObjectName(QStringLiteral("RulesCheckListBox"));
  RulesCheckListBox->setContextMenuPolicy(Qt::CustomContextMenu);
  left->addWidget(RulesCheckListBox);
  auto* buttons = new QHBoxLayout;
  left->addLayout(buttons);
  NewRuleButton = NewPushButton(RuleTabSheet, buttons, "NewRuleButton", "&New Rule");
  DelRuleButton = NewPushButton(RuleTabSheet, buttons, "DelRuleButton", "&Delete Rule");
  auto* viewers = new QHBoxLayout;
  left->addLayout(viewers);
  ViewRuleErrorsButton =
      NewPushButton(RuleTabSheet, viewers, "ViewRuleErrorsButton", "View Rule Errors...");
  ViewRuleDiscriptionButton = NewPushButton(RuleTabSheet, viewers, "ViewRuleDiscriptionButton",
                                            "&View Rule Description...");

  // ShowRuleFields picks the pages of this stack by number: 0 is the editing pane and 1 the
  // built-in rule's text, so the two addWidget calls have to stay in this order.
  RuleNotebook = new QStackedWidget(RuleTabSheet);
  RuleNotebook->setObjectName(QStringLiteral("RuleNotebook"));
  page->addWidget(RuleNotebook, 2);

  RulePane = new QWidget(RuleNotebook);
  RulePane->setObjectName(QStringLiteral("RulePane"));
  RuleNotebook->addWidget(RulePane);
  auto* pane = new QVBoxLayout(RulePane);
  auto* nameLabel = new QLabel(QStringLiteral("Rule Name:"), RulePane);
  nameLabel->setObjectName(QStringLiteral("RuleNameLabel"));
  pane->addWidget(nameLabel);
  RuleNameEdit = new QLineEdit(RulePane);
  RuleNameEdit->setObjectName(QStringLiteral("RuleNameEdit"));
  pane->addWidget(RuleNameEdit);
  auto* testLabel = new QLabel(QStringLiteral("Test:"), RulePane);
  testLabel->setObjectName(QStringLiteral("RuleTestLabel"));
  pane->addWidget(testLabel);
  RuleTestComboBox = new QComboBox(RulePane);
  RuleTestComboBox->setObjectName(QStringLiteral("RuleTestComboBox"));
  pane->addWidget(RuleTestComboBox);
  auto* actionLabel = new QLabel(QStringLiteral("Action:"), RulePane);
  actionLabel->setObjectName(QStringLiteral("RuleActionLabel"));
  pane->addWidget(actionLabel);
  RuleActionComboBox = new QComboBox(RulePane);
  RuleActionComboBox->setObjectName(QStringLiteral("RuleActionComboBox"));
  pane->addWidget(RuleActionComboBox);

  RuleNegateTestRadioGroup = new QGroupBox(QStringLiteral("Perform Action If Message"), RulePane);
  RuleNegateTestRadioGroup->setObjectName(QStringLiteral("RuleNegateTestRadioGroup"));
  pane->addWidget(RuleNegateTestRadioGroup);
  auto* radios = new QHBoxLayout(RuleNegateTestRadioGroup);
  RuleNegateTestButtons = new QButtonGroup(RuleNegateTestRadioGroup);
  // The position in this array becomes the button id, and the id is what PublishRule stores as
  // PerformOn. Reordering the captions would change the meaning of rules already saved.
  const char* choices[] = {"&PASSES Test", "&FAILS Test", "&Either"};
  for (int i = 0; i < 3; ++i) {
    auto* radio = new QRadioButton(QString::fromLatin1(choices[i]), RuleNegateTestRadioGroup);
    radio->setObjectName(QStringLiteral("RuleNegateTestRadio%1").arg(i));
    radios->addWidget(radio);
    RuleNegateTestButtons->addButton(radio, i);
  }
  RuleSkipWhitelistCheckBox =
      new QCheckBox(QStringLiteral("Skip Rule if E-mail Whitelisted."), RulePane);
  RuleSkipWhitelistCheckBox->setObjectName(QStringLiteral("RuleSkipWhitelistCheckBox"));
  pane->addWidget(RuleSkipWhitelistCheckBox);
  auto* commentsLabel = new QLabel(QStringLiteral("Comments:"), RulePane);
  commentsLabel->setObjectName(QStringLiteral("RuleCommentsLabel"));
  pane->addWidget(commentsLabel);
  RuleCommentsMemo = new QPlainTextEdit(RulePane);
  RuleCommentsMemo->setObjectName(QStringLiteral("RuleCommentsMemo"));
  // Tab moves the focus on instead of entering a tab character, and the loss of focus is what
  // publishes the comments.
  RuleCommentsMemo->setTabChangesFocus(true);
  pane->addWidget(RuleCommentsMemo, 1);

  auto* builtIn = new QWidget(RuleNotebook);
  builtIn->setObjectName(QStringLiteral("BuiltInRulePage"));
  RuleNotebook->addWidget(builtIn);
  auto* builtInLayout = new QVBoxLayout(builtIn);
  Label168 = new QLabel(QString::fromLatin1(kBuiltInRuleText), builtIn);
  Label168->setObjectName(QStringLiteral("Label168"));
  Label168->setWordWrap(true);
  Label168->setTextFormat(Qt::PlainText);
  builtInLayout->addWidget(Label168);
  builtInLayout->addStretch();

  connect(NewRuleButton, &QPushButton::clicked, this, [this] { New2Click(); });
  connect(DelRuleButton, &QPushButton::clicked, this, [this] { Delete2Click(); });
  connect(ViewRuleErrorsButton, &QPushButton::clicked, this,
          [this] { ViewRuleErrorsButtonClick(); });
  connect(ViewRuleDiscriptionButton, &QPushButton::clicked, this,
          [this] { ViewRuleDiscriptionButtonClick(); });
  // itemChanged reports any change to an item, its text and stored data included, not only the
  // check mark. RuleChecked sorts out the rest by FRefreshing and by comparing the state with the
  // rule's.
  connect(RulesCheckListBox, &QListWidget::itemChanged, this,
          [this](QListWidgetItem* item) { RuleChecked(item); });
  connect(RulesCheckListBox, &QListWidget::currentRowChanged, this, [this] { RuleSelected(); });
  connect(RulesCheckListBox, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { NewDeletePopupMenu->popup(RulesCheckListBox->mapToGlobal(at)); });
  // The typed name shows in the list at once; the rule takes it when the
  // field is left.
  connect(RuleNameEdit, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (QListWidgetItem* item = RulesCheckListBox->currentItem()) {
      // The old value is put back instead of plain false, so the guard also holds when this runs
      // inside a refresh that raised it already.
      const bool was = FRefreshing;
      FRefreshing = true;
      item->setText(text);
      FRefreshing = was;
    }
  });
  connect(RuleNameEdit, &QLineEdit::returnPressed, this, [this] { RuleNameEditExit(); });
  // activated, idClicked and clicked are emitted for user actions only, so filling the controls in
  // ShowRuleFields stages nothing through them.
  connect(RuleTestComboBox, &QComboBox::activated, this, [this] { StageRule(rfTest); });
  connect(RuleActionComboBox, &QComboBox::activated, this, [this] { StageRule(rfAction); });
  connect(RuleNegateTestButtons, &QButtonGroup::idClicked, this,
          [this] { StageRule(rfPerformOn); });
  connect(RuleSkipWhitelistCheckBox, &QCheckBox::clicked, this, [this] { StageRule(rfSkip); });
  connect(RuleCommentsMemo, &QPlainTextEdit::textChanged, this, [this] {
    // Unlike those signals, textChanged also fires when setPlainText fills the memo, hence the
    // FRefreshing test. Only the bit is set here; the text is read when the memo loses the focus
    // or something else publishes.
    if (!FRefreshing && FRule) FChanged |= rfComments;
  });
  RuleNameEdit->installEventFilter(this);
  RuleCommentsMemo->installEventFilter(this);
}

// ---------------------------------------------------------------------------
// Shared

void TRulesTab::New2Click() {
  // Creating an object changes the current one, so edits staged for the old one have to go out
  // first.
  PublishStaged();
  if (RulesPageControl->currentWidget() == TestTabSheet) {
    TestPage->NewTest();
  } else if (RulesPageControl->currentWidget() == ActionTabSheet) {
    ActionPage->NewAction();
  } else if (RulesPageControl->currentWidget() == RuleTabSheet) {
    NewRule();
  }
}

void TRulesTab::Delete2Click() {
  PublishStaged();
  if (RulesPageControl->currentWidget() == TestTabSheet) {
    TestPage->DeleteTest();
  } else if (RulesPageControl->currentWidget() == ActionTabSheet) {
    ActionPage->DeleteAction();
  } else if (RulesPageControl->currentWidget() == RuleTabSheet) {
    DeleteRule();
  }
}

void TRulesTab::RulesTabSheetShow() {
  if (RulesPageControl->currentWidget() == TestTabSheet) {
    TestPage->UpdateTestDisplay();
  } else if (RulesPageControl->currentWidget() == ActionTabSheet) {
    ActionPage->UpdateActionDisplay();
  } else {
    UpdateRuleDisplay();
  }
}

void TRulesTab::PublishStaged() {
  // The name has no bit in FChanged: the line edit's own modified flag marks it as staged.
  // RuleNameEditExit ends with PublishRule itself, and the call that follows then returns at once
  // because no bits are left.
  if (FRule && RuleNameEdit->isModified()) RuleNameEditExit();
  PublishRule();
  TestPage->PublishStaged();
  ActionPage->PublishStaged();
}

void TRulesTab::Flush() {
  PublishStaged();
  // Published sets the flag during the line above, so an edit that was still staged is included in
  // this save.
  if (FSavePending) SaveNow();
}

void TRulesTab::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  Flush();
}

void TRulesTab::Published() {
  FSavePending = true;
  // Starting a running timer restarts it, so a series of edits ends in one save. With the default
  // 2000 ms, publishes at 0 s and 1.5 s lead to a save at 3.5 s.
  RulesSaveTimer->start(FSaveDelayMs);
}

std::string TRulesTab::SaveNow() {
  // Stopped because SaveNow is also called directly, from Flush; otherwise the timer would still
  // fire later for a save already made.
  RulesSaveTimer->stop();
  if (!FSavePending) return {};
  // Cleared before the hook runs, so a publish that arrives during the save marks a new one as
  // due. After a failure the flag stays cleared, and the next attempt comes with the next publish.
  FSavePending = false;
  if (!FHooks.SaveRules) return {};
  const std::string error = FHooks.SaveRules();
  if (!error.empty()) {
    Log(kRulesTabLog, kRulesSaveFailedPrefix + error, 10, true);
    if (!FSaveFailureShown) {
      // Set before the message opens: the dialog handles events while it waits, and a second
      // failing save in that time must not open another one.
      FSaveFailureShown = true;
      InformInRulesTab(kRulesSaveFailedPrefix + error);
    }
  }
  return error;
}

bool TRulesTab::eventFilter(QObject* watched, QEvent* event) {
  if (watched == RuleNameEdit || watched == RuleCommentsMemo) {
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      // Escape is consumed by returning true, so it does not travel on to the window. The focus
      // event below is passed on, because the control needs it for its own handling.
      RestoreRuleField(watched);
      return true;
    }
    if (event->type() == QEvent::FocusOut) {
      if (watched == RuleNameEdit) {
        if (RuleNameEdit->isModified()) RuleNameEditExit();
      } else {
        PublishRule();
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// The Rules page

TRuleRef TRulesTab::RuleOfItem(const QListWidgetItem* item) const {
  if (item == nullptr) return nullptr;
  // The address is only compared with the rules in the list and never dereferenced. An item whose
  // rule has been removed therefore gives null, and the reference returned otherwise keeps the
  // rule alive for the caller.
  const auto* wanted = reinterpret_cast<const TRule*>(item->data(kRuleItemRole).value<quintptr>());
  std::shared_ptr<TRuleList> rules = GlobalRuleList();
  if (!rules) return nullptr;
  for (const TRuleRef& rule : rules->Snapshot())
    if (rule.get() == wanted) return rule;
  return nullptr;
}

void TRulesTab::FollowBuiltInRule() {
  std::shared_ptr<TRuleList> rules = GlobalRuleList();
  if (!rules) return;
  // The Protection tab is visible exactly while the built-in rule is enabled; without such a rule
  // it is left as it is.
  if (const TRuleRef builtIn = rules->FindByName(kDefaultRuleName))
    if (FHooks.ShowProtectionTab) FHooks.ShowProtectionTab(builtIn->Enabled());
}

void TRulesTab::FillRuleList() {
  std::shared_ptr<TRuleList> rules = GlobalRuleList();
  const std::vector<TRuleRef> list = rules ? rules->Snapshot() : std::vector<TRuleRef>{};
  // Rows are matched by position and reused, so the current row survives a refill, though it may
  // then carry another rule. Callers raise FRefreshing around this, since the item changes emit
  // itemChanged and removing rows can move the selection.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int row = static_cast<int>(i);
    QListWidgetItem* item = RulesCheckListBox->item(row);
    if (item == nullptr) {
      item = new QListWidgetItem(RulesCheckListBox);
      // Items can be dragged but have no drop flag, as a rule is placed among the others and never
      // into one.
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable |
                     Qt::ItemIsDragEnabled);
    }
    const TRuleFields fields = list[i]->Fields();
    item->setData(kRuleItemRole, QVariant::fromValue(reinterpret_cast<quintptr>(list[i].get())));
    const QString text = platform::FromCodePage1252(fields.Name);
    if (item->text() != text) item->setText(text);
    const Qt::CheckState state = fields.Enabled ? Qt::Checked : Qt::Unchecked;
    if (item->checkState() != state) item->setCheckState(state);
  }
  // takeItem hands the item over to the caller, so it has to be deleted here. If five rules became
  // four, rows 0 to 3 were rewritten above and the last row goes.
  while (RulesCheckListBox->count() > static_cast<int>(list.size()))
    delete RulesCheckListBox->takeItem(RulesCheckListBox->count() - 1);
}

void TRulesTab::SelectRule(const TRule* rule) {
  for (int i = 0; i < RulesCheckListBox->count(); ++i) {
    if (RuleOfItem(RulesCheckListBox->item(i)).get() == rule) {
      // Unless FRefreshing is set, a change of row runs RuleSelected and with it a full refresh. A
      // rule that no item carries leaves the selection alone.
      RulesCheckListBox->setCurrentRow(i);
      return;
    }
  }
}

void TRulesTab::UpdateRuleDisplay() {
  // Also stops recursion: choosing a row below emits currentRowChanged, whose handler would
  // otherwise come back here.
  if (FRefreshing) return;
  FRefreshing = true;
  setUpdatesEnabled(false);
  // The built-in rule set is made sure of once the rules were loaded.
  EnsureDefaultRule(true);
  FillRuleList();
  if (RulesCheckListBox->currentRow() < 0 && RulesCheckListBox->count() > 0)
    RulesCheckListBox->setCurrentRow(0);
  const TRuleRef current = RuleOfItem(RulesCheckListBox->currentItem());
  // Bits left from another rule are dropped, as they would otherwise write this pane's values into
  // the rule shown next.
  if (current != FRule) FChanged = 0;
  FRule = current;
  ShowRuleFields();
  FRefreshing = false;
  setUpdatesEnabled(true);
  FollowBuiltInRule();
}

void TRulesTab::ShowBuiltInRuleText() {
  std::string text = kBuiltInRuleText;
  // The developer switch's measure of the tests against the user's lists.
  if (BuildingTestStats.load()) {
    const TVerdictAverages averages = VerdictAverages();
    text = "Spam Average = " + std::to_string(averages.SpamAverage()) +
           "\r\nPers Average = " + std::to_string(averages.PersAverage());
  }
  Label168->setText(StoredTextForMemo(text));
}

void TRulesTab::ShowRuleFields() {
  const bool builtIn = FRule && FRule->HasName(kDefaultRuleName);
  // Three cases follow from here: no rule hides the whole notebook, the built-in rule shows its
  // text and cannot be deleted, and any other rule gets the editing pane.
  RuleNotebook->setCurrentIndex(builtIn ? 1 : 0);
  RuleNotebook->setVisible(FRule != nullptr);
  RulePane->setVisible(FRule && !builtIn);
  DelRuleButton->setEnabled(FRule && !builtIn);
  if (builtIn) ShowBuiltInRuleText();
  if (!FRule || builtIn) return;
  const TRuleFields fields = FRule->Fields();
  // Both boxes are filled anew each time because tests and actions can be added, renamed or
  // removed on the other pages. Objects of the default classes are not offered.
  RuleTestComboBox->clear();
  if (std::shared_ptr<TTestList> tests = GlobalTestList())
    for (const auto& test : tests->Snapshot())
      if (test->ClassName() != kDefaultTestClassName)
        RuleTestComboBox->addItem(platform::FromCodePage1252(test->Name()));
  // Adding to an empty combo box selects its first entry. Resetting to -1 leaves the box blank
  // when the rule names a test that does not exist, instead of showing one it does not use.
  RuleTestComboBox->setCurrentIndex(-1);
  for (int i = 0; i < RuleTestComboBox->count(); ++i)
    if (SameText1252(platform::ToCodePage1252(RuleTestComboBox->itemText(i)), fields.TestName))
      RuleTestComboBox->setCurrentIndex(i);
  RuleActionComboBox->clear();
  if (std::shared_ptr<TActionList> actions = GlobalActionList())
    for (const auto& action : actions->Snapshot())
      if (action->ClassName() != kDefaultActionClassName)
        RuleActionComboBox->addItem(platform::FromCodePage1252(action->Name()));
  RuleActionComboBox->setCurrentIndex(-1);
  for (int i = 0; i < RuleActionComboBox->count(); ++i)
    if (SameText1252(platform::ToCodePage1252(RuleActionComboBox->itemText(i)), fields.ActionName))
      RuleActionComboBox->setCurrentIndex(i);
  // Staged fields keep what the user set.
  if (!RuleNameEdit->isModified()) RuleNameEdit->setText(platform::FromCodePage1252(fields.Name));
  // A stored PerformOn above 2 has no button and is shown as the last choice: 7 becomes 2,
  // "Either". The stored value changes only if the user clicks.
  if (!(FChanged & rfPerformOn))
    if (QAbstractButton* radio = RuleNegateTestButtons->button(std::min<int>(fields.PerformOn, 2)))
      radio->setChecked(true);
  if (!(FChanged & rfSkip)) RuleSkipWhitelistCheckBox->setChecked(fields.SkipIfWhitelisted);
  if (!(FChanged & rfComments)) {
    RuleCommentsMemo->setPlainText(StoredTextForMemo(fields.Comments));
  }
}

void TRulesTab::RuleSelected() {
  if (FRefreshing) return;
  // Another item: what the last one staged is published first.
  const TRuleRef next = RuleOfItem(RulesCheckListBox->currentItem());
  // FRule is still the rule that was left, while the list already stands on the new item.
  if (FRule && next != FRule) {
    // RuleNameEditExit writes the name to the list's current item, which is already the newly
    // picked one. The refresh at the end puts that row right again, as FillRuleList sets each text
    // from its own rule.
    if (RuleNameEdit->isModified()) RuleNameEditExit();
    PublishRule();
    SelectRule(next.get());
  }
  // With the flag cleared, ShowRuleFields replaces the name field with the new rule's name instead
  // of keeping it as a staged edit.
  RuleNameEdit->setModified(false);
  UpdateRuleDisplay();
}

void TRulesTab::RuleChecked(QListWidgetItem* item) {
  if (FRefreshing) return;
  // The rule comes from the item and not from FRule, since a check box can be clicked on a row
  // that is not the current one.
  const TRuleRef rule = RuleOfItem(item);
  if (!rule) return;
  const bool enabled = item->checkState() == Qt::Checked;
  if (rule->Enabled() == enabled) return;
  {
    TCriticalSectionGuard edit(RulesEditLock());
    rule->SetEnabled(enabled);
  }
  Published();
  FollowBuiltInRule();
}

void TRulesTab::StageRule(unsigned field) {
  if (FRefreshing || !FRule) return;
  // Whatever else is staged goes out along with the click: comments being edited (16) and the
  // whitelist box (8) make 24, and both fields are published together.
  FChanged |= field;
  // Clicks are whole at once.
  PublishRule();
}

void TRulesTab::PublishRule() {
  if (!FRule || FChanged == 0) return;
  const unsigned changed = FChanged;
  // Cleared at the start, so a nested call finds nothing to do and an edit made later stages
  // itself afresh.
  FChanged = 0;
  std::string comments = platform::ToCodePage1252(RuleCommentsMemo->toPlainText());
  // The memo separates lines with a single line feed, while the rule stores carriage return and
  // line feed: "a\nb" becomes "a\r\nb".
  ReplaceAll("\n", "\r\n", comments);
  const std::string testName = platform::ToCodePage1252(RuleTestComboBox->currentText());
  const std::string actionName = platform::ToCodePage1252(RuleActionComboBox->currentText());
  // checkedId is -1 when no button is checked; max turns that into 0, a value PerformOn can hold.
  const int performOn = std::max(0, RuleNegateTestButtons->checkedId());
  const bool skip = RuleSkipWhitelistCheckBox->isChecked();
  {
    TCriticalSectionGuard edit(RulesEditLock());
    // The fields are read again inside the lock, and only those whose bit is set are overwritten.
    // Controls are read beforehand, which keeps the lock short.
    TRuleFields fields = FRule->Fields();
    if (changed & rfTest) fields.TestName = testName;
    if (changed & rfAction) fields.ActionName = actionName;
    if (changed & rfPerformOn) fields.PerformOn = static_cast<std::uint8_t>(performOn);
    if (changed & rfSkip) fields.SkipIfWhitelisted = skip;
    if (changed & rfComments) fields.Comments = comments;
    FRule->SetFields(fields);
  }
  Published();
}

void TRulesTab::RestoreRuleField(QObject* field) {
  if (!FRule) return;
  const TRuleFields fields = FRule->Fields();
  const bool was = FRefreshing;
  FRefreshing = true;
  if (field == RuleNameEdit) {
    RuleNameEdit->setText(platform::FromCodePage1252(fields.Name));
    RuleNameEdit->setModified(false);
    // The list row has been following the typing, so it needs the published name back as well.
    if (QListWidgetItem* item = RulesCheckListBox->currentItem())
      item->setText(platform::FromCodePage1252(fields.Name));
  } else if (field == RuleCommentsMemo) {
    RuleCommentsMemo->setPlainText(StoredTextForMemo(fields.Comments));
    // Only the comments bit is removed: 24 (comments and whitelist box) would become 8, leaving
    // the other edit staged.
    FChanged &= ~static_cast<unsigned>(rfComments);
  }
  FRefreshing = was;
}

void TRulesTab::RuleNameEditExit() {
  if (!FRule) return;
  const std::string typed = platform::ToCodePage1252(RuleNameEdit->text());
  // Cleared before anything else, because a message shown below takes the focus from the field,
  // and its FocusOut would otherwise start this method again.
  RuleNameEdit->setModified(false);
  const std::string old = FRule->Name();
  std::shared_ptr<TRuleList> rules = GlobalRuleList();
  const TRule* self = FRule.get();
  std::string error;
  std::string name;
  if (FRule->HasName(kDefaultRuleName)) {
    error = "";  // the built-in rule keeps its name
    name = old;
  } else {
    name = UniqueObjectName(
        typed,
        [&](const std::string& candidate) {
          // The rule itself is left out of the comparison, so keeping its name or changing only
          // the case, "spam" to "Spam", is no clash.
          for (const TRuleRef& rule : rules->Snapshot())
            if (rule.get() != self && rule->HasName(candidate)) return true;
          return false;
        },
        error);
  }
  // Covers both failures of UniqueObjectName, an empty name and no free suffix; the message waits
  // in error until the end.
  if (name.empty()) name = old;
  if (name != old) {
    TCriticalSectionGuard edit(RulesEditLock());
    FRule->SetName(name);
  }
  {
    const bool was = FRefreshing;
    FRefreshing = true;
    RuleNameEdit->setText(platform::FromCodePage1252(name));
    // Done even when the name stays the same, because the row may show rejected or untrimmed text
    // from typing.
    if (QListWidgetItem* item = RulesCheckListBox->currentItem())
      item->setText(platform::FromCodePage1252(name));
    FRefreshing = was;
  }
  if (name != old) Published();
  PublishRule();
  // Comes last, when the lock is released and the name and staged fields are published, since the
  // dialog handles events while it is open.
  if (!error.empty()) InformInRulesTab(error);
}

void TRulesTab::NewRule() {
  std::shared_ptr<TRuleList> rules = GlobalRuleList();
  if (!rules) return;
  // "New Rule", then "New Rule 1", "New Rule 2", ...: the first name no
  // rule has (ignoring case).
  std::string name = kNewRuleName;
  for (int n = 1; rules->FindByName(name) != nullptr; ++n)
    name = std::string(kNewRuleName) + " " + std::to_string(n);
  auto rule = std::make_shared<TRule>();
  rule->SetName(name);
  rule->SetOwner("Global");
  {
    TCriticalSectionGuard edit(RulesEditLock());
    rules->Add(rule);
  }
  Published();
  FRefreshing = true;
  FillRuleList();
  FRefreshing = false;
  // Set before the row is selected, so RuleSelected finds the rule already current and publishes
  // nothing from the old pane.
  FRule = rule;
  FChanged = 0;
  RuleNameEdit->setModified(false);
  SelectRule(rule.get());
  // Needed although SelectRule usually refreshes: no signal comes if the rule's row is already the
  // current one.
  UpdateRuleDisplay();
}

void TRulesTab::DeleteRule() {
  if (RulesCheckListBox->currentRow() < 0 || !FRule || FRule->HasName(kDefaultRuleName)) return;
  if (!ConfirmInRulesTab(kDeleteRuleQuestion)) return;
  std::shared_ptr<TRuleList> rules = GlobalRuleList();
  const int row = RulesCheckListBox->currentRow();
  {
    TCriticalSectionGuard edit(RulesEditLock());
    rules->Remove(FRule.get());
  }
  // Dropped only after Remove, which needs the address. Cleared along with the staged marks, so no
  // later publish writes to the removed rule.
  FRule = nullptr;
  FChanged = 0;
  RuleNameEdit->setModified(false);
  Published();
  FRefreshing = true;
  FillRuleList();
  // The rule that moves up into the gap becomes current, or the new last one: deleting row 4 of
  // five leaves four rows, and min(4, 3) gives 3. An empty list gives -1, no selection.
  RulesCheckListBox->setCurrentRow(std::min(row, RulesCheckListBox->count() - 1));
  FRefreshing = false;
  UpdateRuleDisplay();
}

void TRulesTab::DropCurrentRule(int index) {
  PublishStaged();
  if (!FRule) return;
  std::shared_ptr<TRuleList> rules = GlobalRuleList();
  bool moved = false;
  {
    TCriticalSectionGuard edit(RulesEditLock());
    moved = rules->Move(FRule.get(), index);
  }
  if (moved) Published();
  const TRuleRef rule = FRule;
  // After the move the current row may carry a different rule. Without the guard, signals from the
  // refill could make that one current before SelectRule finds the moved rule again.
  FRefreshing = true;
  FillRuleList();
  FRefreshing = false;
  SelectRule(rule.get());
  UpdateRuleDisplay();
}

void TRulesTab::ViewRuleDiscriptionButtonClick() {
  // Publishing first makes the description include what was just typed. It may also change what is
  // current, so FRule is tested afterwards.
  PublishStaged();
  if (!FRule) {
    InformInRulesTab(kNoRuleSelected);
    return;
  }
  ShowTextToRead(this, platform::FromCodePage1252("Description of Rule \"" + FRule->Name() + "\""),
                 FRule->Describe());
}

void TRulesTab::ViewRuleErrorsButtonClick() {
  PublishStaged();
  std::shared_ptr<TRuleList> rules = GlobalRuleList();
  // A missing rule list is treated like one without errors and gives the same message.
  const std::string errors = rules ? rules->GetErrors() : std::string();
  if (errors.empty()) {
    InformInRulesTab(kNoRuleErrors);
    return;
  }
  ShowTextToRead(this, QStringLiteral("Rule Errors"), errors);
}

}  // namespace halvorn
