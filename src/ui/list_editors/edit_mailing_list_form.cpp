#include "ui/list_editors/edit_mailing_list_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/trite_array.h"
#include "lists/mailing_list_edits.h"
#include "lists/mailing_lists.h"
#include "message/mailing_list.h"
#include "platform/dialogs.h"
#include "platform/file_choosers.h"
#include "platform/qt_text.h"

namespace halvorn {

const char* const kMailingListPropertyLabels[kMailingListGridRows] = {
    "Name",           "Description",      "List-ID",          "Sender",
    "X-BeenThere",    "Mailing-List",     "List-Post",        "X-Return-Path",
    "List-Owner",     "Errors-To",        "List-Subscribe",   "List-Unsubscribe",
    "List-Help",      "Subject Line Contains", "List-Archive", "List-Digest",
    "Precedence",     "List-Software",    "Last Subject Line", "MsgCount"};

namespace {

using platform::FromCodePage1252;
using platform::ToCodePage1252;

constexpr int kMailListFormWidth = 520;
constexpr int kMailListNameRow = 0;
constexpr int kMailListDescriptionRow = 1;
constexpr int kMailListLastSubjectRow = 18;
constexpr int kMailListCountRow = 19;

// The fields of rows 3 to 18 (index 2 to 17), in grid order.
constexpr std::string TMailingListFields::*kMailListGridFields[] = {
    &TMailingListFields::List_ID,        &TMailingListFields::Sender,
    &TMailingListFields::X_BeenThere,    &TMailingListFields::Mailing_List,
    &TMailingListFields::List_Post,      &TMailingListFields::X_Return_Path,
    &TMailingListFields::List_Owner,     &TMailingListFields::Errors_To,
    &TMailingListFields::List_Subscribe, &TMailingListFields::List_Unsubscribe,
    &TMailingListFields::List_Help,      &TMailingListFields::SubjectLineSubstring,
    &TMailingListFields::List_Archive,   &TMailingListFields::List_Digest,
    &TMailingListFields::Precedence,     &TMailingListFields::List_Software};
constexpr int kMailListFirstFieldRow = 2;

QPushButton* NewMailListButton(const char* caption, const char* name, QWidget* parent) {
  auto* button = new QPushButton(QString::fromLatin1(caption), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoDefault(false);
  return button;
}

}  // namespace

bool EditMailingLists(QWidget* parent) {
  std::shared_ptr<TMailingListList> table = GlobalMailingListList();
  if (!table) return false;
  TEditMailingListForm form(table, parent);
  return form.exec() == platform::mrOk;
}

TEditMailingListForm::TEditMailingListForm(std::shared_ptr<TMailingListList> table,
                                           QWidget* parent)
    : QDialog(parent), FTable(table ? std::move(table) : GlobalMailingListList()) {
  setObjectName(QStringLiteral("EditMailingListForm"));
  setWindowTitle(QString::fromLatin1(kKnownMailingListsCaption));
  BuildControls();
  if (FTable) {
    FBefore = CopyMailingLists(*FTable);
    FCopy = CopyMailingLists(*FTable);
  }
  // The details are hidden at first: the window is the grid's height
  // shorter.
  StringGrid1->hide();
  resize(kMailListFormWidth, sizeHint().height());
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  FReloadListComboBox();
  if (ListComboBox->count() > 0) {
    const QSignalBlocker blocker(ListComboBox);
    ListComboBox->setCurrentIndex(0);
  }
  FUpdateMailListDisplay();
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

TEditMailingListForm::~TEditMailingListForm() = default;

void TEditMailingListForm::BuildControls() {
  Label1 = new QLabel(QStringLiteral("Current List"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  ListComboBox = new QComboBox(this);
  ListComboBox->setObjectName(QStringLiteral("ListComboBox"));
  ListComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  ListComboBox->setMinimumContentsLength(16);
  ListComboBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  AddNewButton = NewMailListButton("Add New", "AddNewButton", this);
  DeleteButton = NewMailListButton("Delete", "DeleteButton", this);
  SubscribedCheckBox = new QCheckBox(QString::fromLatin1(kSubscribedCheckBoxText), this);
  SubscribedCheckBox->setObjectName(QStringLiteral("SubscribedCheckBox"));
  DetailsCheckBox = new QCheckBox(QString::fromLatin1(kDetailsCheckBoxText), this);
  DetailsCheckBox->setObjectName(QStringLiteral("DetailsCheckBox"));

  StringGrid1 = new QTableWidget(kMailingListGridRows, 2, this);
  StringGrid1->setObjectName(QStringLiteral("StringGrid1"));
  StringGrid1->setHorizontalHeaderLabels({QStringLiteral("Property"), QStringLiteral("Value")});
  StringGrid1->verticalHeader()->hide();
  StringGrid1->verticalHeader()->setDefaultSectionSize(StringGrid1->fontMetrics().height() + 6);
  StringGrid1->horizontalHeader()->setStretchLastSection(false);
  StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  StringGrid1->setEditTriggers(QAbstractItemView::DoubleClicked |
                               QAbstractItemView::EditKeyPressed |
                               QAbstractItemView::AnyKeyPressed);
  StringGrid1->setMinimumHeight(80);
  StringGrid1->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  for (int row = 0; row < kMailingListGridRows; ++row) {
    auto* label = new QTableWidgetItem(QString::fromLatin1(kMailingListPropertyLabels[row]));
    label->setFlags(Qt::ItemIsEnabled);  // the "Property" column is read-only
    StringGrid1->setItem(row, 0, label);
    StringGrid1->setItem(row, 1, new QTableWidgetItem);
  }

  OKButton = NewMailListButton("&OK", "OKButton", this);
  OKButton->setDefault(true);
  CancelButton = NewMailListButton("&Cancel", "CancelButton", this);

  auto* listRow = new QHBoxLayout;
  listRow->addWidget(Label1);
  listRow->addWidget(ListComboBox, 1);
  listRow->addWidget(AddNewButton);
  listRow->addWidget(DeleteButton);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OKButton);
  buttons->addWidget(CancelButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(6);
  layout->addLayout(listRow);
  layout->addWidget(SubscribedCheckBox);
  layout->addWidget(DetailsCheckBox);
  layout->addWidget(StringGrid1, 1);
  layout->addLayout(buttons);

  connect(ListComboBox, &QComboBox::currentIndexChanged, this, [this] {
    if (!FUpdating) ListComboBoxChange();
  });
  connect(SubscribedCheckBox, &QCheckBox::clicked, this, [this] { FUpdateMailListValues(); });
  connect(DetailsCheckBox, &QCheckBox::clicked, this, [this] { DetailsCheckBoxClick(); });
  connect(StringGrid1, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    if (!FUpdating && item->column() == 1) StringGrid1SetEditText(item->row());
  });
  connect(AddNewButton, &QPushButton::clicked, this, [this] { AddNewButtonClick(); });
  connect(DeleteButton, &QPushButton::clicked, this, [this] { DeleteButtonClick(); });
  connect(OKButton, &QPushButton::clicked, this, [this] { done(platform::mrOk); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(platform::mrCancel); });
}

std::shared_ptr<TMailingList> TEditMailingListForm::FindInCopy(std::uint32_t id) const {
  for (const auto& list : FCopy)
    if (list->UniqueId == id) return list;
  return nullptr;
}

std::uint32_t TEditMailingListForm::SelectedId() const {
  const int index = ListComboBox->currentIndex();
  return index < 0 ? 0 : ListComboBox->itemData(index).toUInt();
}

std::shared_ptr<TMailingList> TEditMailingListForm::CurrentList() const {
  const std::uint32_t id = SelectedId();
  return id == 0 ? nullptr : FindInCopy(id);
}

void TEditMailingListForm::SelectId(std::uint32_t id) {
  const int index = ListComboBox->findData(QVariant::fromValue(id));
  const bool updating = FUpdating;
  FUpdating = true;
  ListComboBox->setCurrentIndex(index);
  FUpdating = updating;
}

void TEditMailingListForm::FReloadListComboBox() {
  const int selected = ListComboBox->currentIndex();
  const bool updating = FUpdating;
  FUpdating = true;
  ListComboBox->clear();
  for (const auto& list : FCopy)
    ListComboBox->addItem(FromCodePage1252(list->GetDisplayName()),
                          QVariant::fromValue(list->UniqueId));
  // The same position; none when it is past the end.
  ListComboBox->setCurrentIndex(selected < ListComboBox->count() ? selected : -1);
  FUpdating = updating;
}

void TEditMailingListForm::ShowSubscribedColour() {
  QPalette palette = SubscribedCheckBox->palette();
  const QColor colour = SubscribedCheckBox->isChecked() ? QColor(0, 128, 0) : QColor(255, 0, 0);
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::ButtonText, colour);
  SubscribedCheckBox->setPalette(palette);
}

void TEditMailingListForm::FUpdateMailListDisplay() {
  const bool updating = FUpdating;
  FUpdating = true;
  const std::shared_ptr<TMailingList> list = CurrentList();
  StringGrid1->setEnabled(list != nullptr);
  SubscribedCheckBox->setEnabled(list != nullptr);
  if (list) {
    // A list of unknown state shows as subscribed.
    SubscribedCheckBox->setChecked(list->Subscribed() != kTriteNo);
    std::string values[kMailingListGridRows];
    values[kMailListNameRow] = list->GetDisplayName();
    values[kMailListDescriptionRow] = list->GetDescription();
    for (int i = 0; i < static_cast<int>(std::size(kMailListGridFields)); ++i)
      values[kMailListFirstFieldRow + i] = list.get()->*kMailListGridFields[i];
    values[kMailListLastSubjectRow] = list->FLastSubject;
    values[kMailListCountRow] = std::to_string(list->MsgCount);
    for (int row = 0; row < kMailingListGridRows; ++row)
      StringGrid1->item(row, 1)->setText(FromCodePage1252(values[row]));
  } else {
    SubscribedCheckBox->setChecked(false);
    for (int row = 0; row < kMailingListGridRows; ++row) StringGrid1->item(row, 1)->setText({});
  }
  ShowSubscribedColour();
  FUpdating = updating;
}

void TEditMailingListForm::FUpdateMailListValues() {
  if (FUpdating) return;
  const std::shared_ptr<TMailingList> list = CurrentList();
  if (!list) {
    platform::Beep();
    return;
  }
  list->SetSubscribed(SubscribedCheckBox->isChecked() ? kTriteYes : kTriteNo);
  auto cell = [this](int row) { return ToCodePage1252(StringGrid1->item(row, 1)->text()); };
  list->UserSuppliedName = cell(kMailListNameRow);
  list->UserSuppliedDiscription = cell(kMailListDescriptionRow);
  for (int i = 0; i < static_cast<int>(std::size(kMailListGridFields)); ++i)
    list.get()->*kMailListGridFields[i] = cell(kMailListFirstFieldRow + i);
  list->FLastSubject = cell(kMailListLastSubjectRow);
  std::int32_t count = 0;
  if (TryStrToInt(TrimText(cell(kMailListCountRow)), count)) list->MsgCount = count;
  FUpdateMailListDisplay();
}

void TEditMailingListForm::StringGrid1SetEditText(int row) {
  if (FUpdating) return;
  if (row == kMailListNameRow) {
    if (const std::shared_ptr<TMailingList> list = CurrentList()) {
      list->UserSuppliedName = ToCodePage1252(StringGrid1->item(row, 1)->text());
      FReloadListComboBox();
    }
  }
  FUpdateMailListValues();
}

void TEditMailingListForm::AddNewButtonClick() {
  if (platform::QuorMessageDlg(kAddNewMailingListQuestion, platform::mtConfirmation,
                               platform::mbYes | platform::mbNo, "", 0, "", 0,
                               platform::mrNo) != platform::mrYes)
    return;
  const std::string name = TrimText(platform::EditString(kNewMailingListCaption, ""));
  if (name.empty()) return;
  DetailsCheckBox->setChecked(true);
  DetailsCheckBoxClick();
  auto list = std::make_shared<TMailingList>();
  // Ids are random: one the copy has already is drawn again.
  while (FindInCopy(list->UniqueId)) list = std::make_shared<TMailingList>();
  list->UserSuppliedName = name;
  FCopy.push_back(list);
  FReloadListComboBox();
  SelectId(list->UniqueId);
  FUpdateMailListDisplay();
}

void TEditMailingListForm::DeleteButtonClick() {
  const std::shared_ptr<TMailingList> list = CurrentList();
  if (!list) {
    platform::Beep();
    return;
  }
  std::erase(FCopy, list);
  FReloadListComboBox();
  FUpdateMailListDisplay();
}

void TEditMailingListForm::DetailsCheckBoxClick() {
  const bool show = DetailsCheckBox->isChecked();
  if (show == !StringGrid1->isHidden()) return;
  // The grid's room includes the spacing above it.
  const int change =
      show ? kMailingListDetailsHeight : -(StringGrid1->height() + layout()->spacing());
  const int target = height() + change;
  StringGrid1->setVisible(show);
  // The layout settles first, so that its own adjustment does not undo ours.
  QCoreApplication::sendPostedEvents(this, QEvent::LayoutRequest);
  layout()->activate();
  resize(width(), std::max(minimumSizeHint().height(), target));
}

void TEditMailingListForm::SizeColumns() {
  const int width = StringGrid1->viewport()->width();
  const int first = 135 + width / 10;
  StringGrid1->setColumnWidth(0, first);
  StringGrid1->setColumnWidth(1, std::max(0, width - first - 2));
}

void TEditMailingListForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  SizeColumns();
}

bool TEditMailingListForm::FormKeyDown(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape) return false;
  done(platform::mrCancel);
  return true;
}

bool TEditMailingListForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && FormKeyDown(static_cast<QKeyEvent*>(event)))
    return true;
  if (event->type() == QEvent::Resize && watched == StringGrid1) SizeColumns();
  return QDialog::eventFilter(watched, event);
}

void TEditMailingListForm::reject() {
  done(platform::mrCancel);
}

void TEditMailingListForm::done(int result) {
  if (!FClosed) {
    FClosed = true;
    if (result == platform::mrOk && FTable) {
      // A cell still being typed in counts: leaving it commits the typing.
      QWidget* focused = focusWidget();
      if (focused != nullptr && StringGrid1->viewport()->isAncestorOf(focused))
        StringGrid1->setCurrentItem(nullptr);
      ApplyMailingListEdits(*FTable, FBefore, FCopy);
    }
  }
  QDialog::done(result);
}

}  // namespace halvorn
