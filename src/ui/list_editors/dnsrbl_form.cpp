/*
 * Edits a private copy of the block list table and runs lookups against its zones. UpdateValues
 * carries the fields into the selected row of FCopy and UpdateDisplay carries that row back into
 * the fields, while FUpdating keeps changes made by code from being taken for the user's. A test
 * goes out through StartRun, and its answers are posted to the main thread, where FLink and
 * FRunNumber decide whether they still count. OK and the reload button store the copy through
 * WriteBack; they, Cancel, Escape and the close box end in done, which also stops a running test.
 */
#include "ui/list_editors/dnsrbl_form.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <utility>

#include "foundation/app/log.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "lists/dnsbl/dnsbl_help.h"
#include "platform/desktop_help.h"
#include "platform/dialogs.h"
#include "platform/file_choosers.h"
#include "platform/hint_pause.h"
#include "platform/main_thread.h"
#include "platform/qt_text.h"
#include "ui/widgets/memo_view_form.h"

namespace halvorn {

namespace {

using platform::FromCodePage1252;
using platform::ToCodePage1252;

constexpr int kDnsrblFormWidth = 640;
constexpr int kDnsrblFormHeight = 470;

QPushButton* NewDnsrblButton(const char* caption, const char* name, QWidget* parent) {
  auto* button = new QPushButton(QString::fromLatin1(caption), parent);
  button->setObjectName(QString::fromLatin1(name));
  // A push button in a dialog is auto-default unless told otherwise, and while focused it would
  // take Enter away from OKButton, the one BuildControls makes the default.
  button->setAutoDefault(false);
  return button;
}

QLabel* NewDnsrblLabel(const char* caption, const char* name, QWidget* parent) {
  auto* label = new QLabel(QString::fromLatin1(caption), parent);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

QLineEdit* NewDnsrblEdit(const char* name, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  return edit;
}

// Rows hold Windows-1252 bytes while the fields hold Unicode, so text is converted here on its way
// into a row and in ShowInEdit on its way out.
std::string EditText(const QLineEdit* edit) {
  return ToCodePage1252(edit->text());
}

// Writes the text unless the field holds it already or is being typed in:
// storing a change while the user types must neither move the cursor nor
// trim away the blank just typed.
void ShowInEdit(QLineEdit* edit, const std::string& text) {
  const QString shown = FromCodePage1252(text);
  // setText does not emit textEdited, so this write does not come back through UpdateValues as if
  // the user had typed it.
  if (edit->text() != shown && !edit->hasFocus()) edit->setText(shown);
}

}  // namespace

// What the workers of a run reach the window through: cleared when the window
// goes, read and written on the main thread only.
struct TDnsrblFormLink {
  TDNSRBLForm* Form = nullptr;
};

TDnsrblAnswerKind DnsrblAnswerKindOf(const TDNSRBLServerRec& row) {
  if (row.Mask) return dakMask;
  return row.EndRange.empty() ? dakIP : dakRange;
}

// Works in two passes, because all kept numbers must be known before new ones are handed out.
// Example: the old table holds A with 5 and B with 8; the edited one holds A unchanged, B with a
// changed key, and a new row with 0. The first pass keeps 5 for A; the second gives B and the new
// row numbers picked with 5 and 8 both marked as taken.
void AssignDnsrblTestNumbers(const TDNSRBLServerRecArray& before, TDNSRBLServerRecArray& edited) {
  std::set<std::int32_t> taken;
  std::vector<bool> kept(edited.size(), false);
  for (std::size_t i = 0; i < edited.size(); ++i) {
    const std::int32_t number = edited[i].StandardTestNumber;
    // Zero counts as having no number. A number enters the set only when a row keeps it, so a row
    // whose key changed does not block a later row that still matches.
    if (number == 0 || taken.contains(number)) continue;
    const bool same = std::any_of(before.begin(), before.end(), [&](const TDNSRBLServerRec& old) {
      return old.StandardTestNumber == number && !DnsrblServerRecsDiffer(old, edited[i]);
    });
    if (!same) continue;
    kept[i] = true;
    taken.insert(number);
  }
  // A new number is held by no row of the table before or after, so no
  // test result kept under an old number is read as this row's.
  for (const TDNSRBLServerRec& old : before) taken.insert(old.StandardTestNumber);
  for (std::size_t i = 0; i < edited.size(); ++i) {
    if (kept[i]) continue;
    edited[i].StandardTestNumber = NewDnsrblTestNumber(taken);
    // Each number handed out joins the set at once, or the next row without one could be given the
    // same.
    taken.insert(edited[i].StandardTestNumber);
  }
}

TDNSRBLForm::TDNSRBLForm(QWidget* parent, bool mainWindow)
    : QDialog(parent), FMainWindow(mainWindow), FLink(std::make_shared<TDnsrblFormLink>()) {
  // Must be set before any test starts, since delivered answers find the window only through this
  // link.
  FLink->Form = this;
  setObjectName(QStringLiteral("DNSRBLForm"));
  setWindowTitle(QString::fromLatin1(kDnsrblFormCaption));
  FCopy = *GlobalDnsrblServers();
  BuildControls();
  FillList();
  resize(kDnsrblFormWidth, kDnsrblFormHeight);
  // Centres the window: with 1920x1080 available from (0,0), the centre (959,539) less the
  // window's own (319,234) puts its corner at (640,305). With no primary screen the position is
  // left to Qt.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  // An empty table opens with one new row ready to fill in, so the fields have a row to write to.
  // It exists only in FCopy until OK or the reload button stores it.
  if (FCopy.empty()) NewButtonClick();
  UpdateDisplay();
  // The window sees every key first.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
  // Hints wait half a second here, so that they do not pop up one after
  // another while the mouse crosses the window's many controls.
  FOldHintPause = platform::SetHintPause(kDnsrblHintPauseMs);
}

TDNSRBLForm::~TDNSRBLForm() {
  // Deliveries still queued share ownership of the link, so it outlives the window, and the null
  // pointer tells them there is no one left to take the answer.
  FLink->Form = nullptr;
  StopTest();
  platform::SetHintPause(FOldHintPause);
}

// Signals are connected last, after the default texts and the first radio choice are in place, so
// filling the controls here runs no handler. Controls are made with a parent, or get one from the
// layout or notebook they join, and are deleted with the window.
void TDNSRBLForm::BuildControls() {
  DNSCheckListBox = new QListWidget(this);
  DNSCheckListBox->setObjectName(QStringLiteral("DNSCheckListBox"));
  DNSCheckListBox->setToolTip(
      QStringLiteral("Only checked entries will be available for your use in the Tests section."));
  DNSCheckListBox->setMinimumWidth(180);
  NewButton = NewDnsrblButton("&New", "NewButton", this);
  DeleteButton = NewDnsrblButton("&Delete", "DeleteButton", this);
  OKButton = NewDnsrblButton("&OK", "OKButton", this);
  OKButton->setDefault(true);
  CancelButton = NewDnsrblButton("&Cancel", "CancelButton", this);

  SelectedGroupBox = new QGroupBox(QStringLiteral("Selected DNS service"), this);
  SelectedGroupBox->setObjectName(QStringLiteral("SelectedGroupBox"));
  NameLabel = NewDnsrblLabel("Name:", "NameLabel", SelectedGroupBox);
  NameEdit = NewDnsrblEdit("NameEdit", SelectedGroupBox);
  DomainLabel = NewDnsrblLabel("Domain:", "DomainLabel", SelectedGroupBox);
  DomainEdit = NewDnsrblEdit("DomainEdit", SelectedGroupBox);
  DomainEdit->setToolTip(QStringLiteral("The name of the DNS server.\nCannot be an IP."));
  WebsiteLabel = NewDnsrblLabel("Website:", "WebsiteLabel", SelectedGroupBox);
  WebsiteEdit = NewDnsrblEdit("WebsiteEdit", SelectedGroupBox);
  WebsiteEdit->setToolTip(QStringLiteral("Optional Url for more information."));
  ViewWebsiteButton = NewDnsrblButton("View Website", "ViewWebsiteButton", SelectedGroupBox);

  ResponseRadioGroup = new QGroupBox(QStringLiteral("Response"), SelectedGroupBox);
  ResponseRadioGroup->setObjectName(QStringLiteral("ResponseRadioGroup"));
  IPRadio = new QRadioButton(QStringLiteral("IP"), ResponseRadioGroup);
  IPRadio->setObjectName(QStringLiteral("IPRadio"));
  RangeRadio = new QRadioButton(QStringLiteral("Range"), ResponseRadioGroup);
  RangeRadio->setObjectName(QStringLiteral("RangeRadio"));
  MaskRadio = new QRadioButton(QStringLiteral("Mask"), ResponseRadioGroup);
  MaskRadio->setObjectName(QStringLiteral("MaskRadio"));
  FKinds = new QButtonGroup(this);
  // The button ids are the TDnsrblAnswerKind values, which UpdateDisplay also uses as page numbers
  // of ResponseNotebook. The enum, these ids and the order in which the pages are added must
  // therefore change together.
  FKinds->addButton(IPRadio, dakIP);
  FKinds->addButton(RangeRadio, dakRange);
  FKinds->addButton(MaskRadio, dakMask);
  IPRadio->setChecked(true);
  auto* kinds = new QVBoxLayout(ResponseRadioGroup);
  kinds->addWidget(IPRadio);
  kinds->addWidget(RangeRadio);
  kinds->addWidget(MaskRadio);

  ResponseNotebook = new QStackedWidget(SelectedGroupBox);
  ResponseNotebook->setObjectName(QStringLiteral("ResponseNotebook"));
  auto* ipPage = new QWidget;
  ipPage->setObjectName(QStringLiteral("IPPage"));
  ExpectedIPLabel = NewDnsrblLabel("Expected IP", "ExpectedIPLabel", ipPage);
  ExpectedIPEdit = NewDnsrblEdit("ExpectedIPEdit", ipPage);
  ExpectedIPEdit->setText(QString::fromLatin1(kDnsrblDefaultAnswer));
  auto* ipLayout = new QGridLayout(ipPage);
  ipLayout->addWidget(ExpectedIPLabel, 0, 0);
  ipLayout->addWidget(ExpectedIPEdit, 0, 1);
  ipLayout->setRowStretch(2, 1);
  auto* rangePage = new QWidget;
  rangePage->setObjectName(QStringLiteral("RangePage"));
  StartIPLabel = NewDnsrblLabel("Start IP", "StartIPLabel", rangePage);
  StartIPEdit = NewDnsrblEdit("StartIPEdit", rangePage);
  // Read-only because a range starts at the row's existing Response: the start address is entered
  // as the expected IP, and then the kind is switched to Range.
  StartIPEdit->setReadOnly(true);
  EndIPLabel = NewDnsrblLabel("End IP", "EndIPLabel", rangePage);
  EndIPEdit = NewDnsrblEdit("EndIPEdit", rangePage);
  auto* rangeLayout = new QGridLayout(rangePage);
  rangeLayout->addWidget(StartIPLabel, 0, 0);
  rangeLayout->addWidget(StartIPEdit, 0, 1);
  rangeLayout->addWidget(EndIPLabel, 1, 0);
  rangeLayout->addWidget(EndIPEdit, 1, 1);
  rangeLayout->setRowStretch(2, 1);
  auto* maskPage = new QWidget;
  maskPage->setObjectName(QStringLiteral("MaskPage"));
  IPMaskLabel = NewDnsrblLabel("IP Mask", "IPMaskLabel", maskPage);
  IPMaskEdit = NewDnsrblEdit("IPMaskEdit", maskPage);
  auto* maskLayout = new QGridLayout(maskPage);
  maskLayout->addWidget(IPMaskLabel, 0, 0);
  maskLayout->addWidget(IPMaskEdit, 0, 1);
  maskLayout->setRowStretch(2, 1);
  ResponseNotebook->addWidget(ipPage);
  ResponseNotebook->addWidget(rangePage);
  ResponseNotebook->addWidget(maskPage);

  auto* selected = new QGridLayout(SelectedGroupBox);
  selected->addWidget(NameLabel, 0, 0);
  selected->addWidget(NameEdit, 0, 1, 1, 2);
  selected->addWidget(DomainLabel, 1, 0);
  selected->addWidget(DomainEdit, 1, 1, 1, 2);
  selected->addWidget(WebsiteLabel, 2, 0);
  selected->addWidget(WebsiteEdit, 2, 1);
  selected->addWidget(ViewWebsiteButton, 2, 2);
  auto* response = new QHBoxLayout;
  response->addWidget(ResponseRadioGroup);
  response->addWidget(ResponseNotebook, 1);
  selected->addLayout(response, 3, 0, 1, 3);
  selected->setColumnStretch(1, 1);

  TestGroupBox = new QGroupBox(QStringLiteral("Test"), this);
  TestGroupBox->setObjectName(QStringLiteral("TestGroupBox"));
  IPLabel = NewDnsrblLabel("IP Address:", "IPLabel", TestGroupBox);
  IPEdit = NewDnsrblEdit("IPEdit", TestGroupBox);
  IPEdit->setText(QString::fromLatin1(kDnsrblDefaultAnswer));
  ResultLabel = NewDnsrblLabel("Result:", "ResultLabel", TestGroupBox);
  ResultEdit = NewDnsrblEdit("ResultEdit", TestGroupBox);
  ResultEdit->setReadOnly(true);
  TestResultsLabel = NewDnsrblLabel(kDnsrblTestResultsLabel, "TestResultsLabel", TestGroupBox);
  TestButton = NewDnsrblButton("Test Selected", "TestButton", TestGroupBox);
  TestAllButton = NewDnsrblButton("Test All...", "TestAllButton", TestGroupBox);
  auto* test = new QGridLayout(TestGroupBox);
  test->addWidget(IPLabel, 0, 0);
  test->addWidget(IPEdit, 0, 1);
  test->addWidget(TestButton, 0, 2);
  test->addWidget(ResultLabel, 1, 0);
  test->addWidget(ResultEdit, 1, 1);
  test->addWidget(TestAllButton, 1, 2);
  test->addWidget(TestResultsLabel, 2, 0, 1, 3);
  test->setColumnStretch(1, 1);

  ReloadDefaultsButton = NewDnsrblButton("Reload Default List of DNS Style Databases",
                                         "ReloadDefaultsButton", this);
  MoreInfoLabel =
      NewDnsrblLabel("For current information on available databases see:", "MoreInfoLabel", this);
  MoreInfoUrlLabel = NewDnsrblLabel("", "MoreInfoUrlLabel", this);
  const QString helpAddress =
      QUrl::fromLocalFile(QFile::decodeName(DnsBlockListsHelpPagePath().c_str())).toString();
  MoreInfoUrlLabel->setText(QStringLiteral("DNS block lists (Halvorn help)"));
  MoreInfoUrlLabel->setToolTip(helpAddress);
  MoreInfoUrlLabel->setCursor(Qt::PointingHandCursor);
  // This is a plain label dressed as a link; it has no click signal, so eventFilter watches for
  // the mouse release on it.
  QFont linkFont = MoreInfoUrlLabel->font();
  linkFont.setUnderline(true);
  MoreInfoUrlLabel->setFont(linkFont);
  QPalette linkPalette = MoreInfoUrlLabel->palette();
  linkPalette.setColor(QPalette::WindowText, Qt::blue);
  MoreInfoUrlLabel->setPalette(linkPalette);

  auto* listButtons = new QHBoxLayout;
  listButtons->addWidget(NewButton);
  listButtons->addWidget(DeleteButton);
  listButtons->addStretch();
  auto* left = new QVBoxLayout;
  left->addWidget(DNSCheckListBox, 1);
  left->addLayout(listButtons);
  auto* right = new QVBoxLayout;
  right->addWidget(SelectedGroupBox);
  right->addWidget(TestGroupBox);
  right->addWidget(ReloadDefaultsButton, 0, Qt::AlignLeft);
  right->addStretch();
  auto* middle = new QHBoxLayout;
  middle->addLayout(left, 2);
  middle->addLayout(right, 3);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(MoreInfoLabel);
  bottom->addWidget(MoreInfoUrlLabel);
  bottom->addStretch();
  bottom->addWidget(OKButton);
  bottom->addWidget(CancelButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->addLayout(middle, 1);
  layout->addLayout(bottom);

  // A change of row only needs the display refreshed, because each edit was already stored in its
  // row as it was typed. The guard skips the row changes FillList causes while it rebuilds the
  // list.
  connect(DNSCheckListBox, &QListWidget::currentRowChanged, this, [this] {
    if (!FUpdating) UpdateDisplay();
  });
  // Qt emits this for a changed caption as well as for a check mark, and also when code makes the
  // change; FUpdating filters out those made by FillList and UpdateDisplay.
  connect(DNSCheckListBox, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    if (FUpdating) return;
    // A click on a check mark: that row's Enabled, whichever row is selected.
    const int row = DNSCheckListBox->row(item);
    if (row < 0 || row >= static_cast<int>(FCopy.size())) return;
    FCopy[static_cast<std::size_t>(row)].Enabled = item->checkState() == Qt::Checked;
    UpdateDisplay();
  });
  // textEdited fires for typing but not for setText, so showing a row does not write it back.
  // IPEdit is left out because the address to test belongs to no row.
  for (QLineEdit* edit : {NameEdit, WebsiteEdit, ExpectedIPEdit, EndIPEdit, IPMaskEdit})
    connect(edit, &QLineEdit::textEdited, this, [this] { UpdateValues(); });
  // While the domain is typed, a "New Server" keeps its name: it takes the
  // whole domain once the field is left.
  connect(DomainEdit, &QLineEdit::textEdited, this, [this] {
    FDomainTyping = true;
    UpdateValues();
    FDomainTyping = false;
  });
  connect(DomainEdit, &QLineEdit::editingFinished, this, [this] { UpdateValues(); });
  // idClicked reports user clicks only; the setChecked call in UpdateDisplay does not raise it.
  connect(FKinds, &QButtonGroup::idClicked, this, [this] { UpdateValues(); });
  connect(NewButton, &QPushButton::clicked, this, [this] { NewButtonClick(); });
  connect(DeleteButton, &QPushButton::clicked, this, [this] { DeleteButtonClick(); });
  connect(TestButton, &QPushButton::clicked, this, [this] { TestButtonClick(); });
  connect(TestAllButton, &QPushButton::clicked, this, [this] { TestAllButtonClick(); });
  connect(ReloadDefaultsButton, &QPushButton::clicked, this,
          [this] { ReloadDefaultsButtonClick(); });
  connect(ViewWebsiteButton, &QPushButton::clicked, this, [this] { ViewWebsiteButtonClick(); });
  connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(platform::mrCancel); });
}

// Rebuilds the list so that item i stands for FCopy[i]; the handlers use the list row directly as
// an index, so the list must not be sorted or filtered on its own. Choosing the current row is
// left to the caller.
void TDNSRBLForm::FillList() {
  // The former value is put back rather than false, so a call made while another update is under
  // way does not end that update's guard early.
  const bool updating = FUpdating;
  FUpdating = true;
  DNSCheckListBox->clear();
  for (const TDNSRBLServerRec& row : FCopy) {
    auto* item = new QListWidgetItem(FromCodePage1252(TrimText(row.Name)), DNSCheckListBox);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(row.Enabled ? Qt::Checked : Qt::Unchecked);
  }
  FUpdating = updating;
}

// The row is checked against FCopy and not against the list, because adding and deleting change
// FCopy before FillList brings the list into line.
int TDNSRBLForm::SelectedRow() const {
  const int row = DNSCheckListBox->currentRow();
  return row >= 0 && row < static_cast<int>(FCopy.size()) ? row : -1;
}

TDnsrblAnswerKind TDNSRBLForm::SelectedKind() const {
  const int id = FKinds->checkedId();
  // With no button checked the id is -1, which falls through to dakIP.
  return id == dakRange ? dakRange : id == dakMask ? dakMask : dakIP;
}

// Shows the selected row, choosing the first one if none is selected, or blanks the fields when
// the table is empty. It changes no row, so it can be called after any change to FCopy or to the
// selection.
void TDNSRBLForm::UpdateDisplay() {
  if (SelectedRow() < 0 && DNSCheckListBox->count() > 0) {
    // Without the blocker, choosing the row would emit currentRowChanged and run this method a
    // second time from inside itself.
    const QSignalBlocker blocker(DNSCheckListBox);
    DNSCheckListBox->setCurrentRow(0);
  }
  const bool updating = FUpdating;
  FUpdating = true;
  const int selected = SelectedRow();
  if (selected < 0) {
    for (QLineEdit* edit : {NameEdit, DomainEdit, WebsiteEdit, ExpectedIPEdit, StartIPEdit,
                            EndIPEdit, IPMaskEdit})
      edit->clear();
    NameEdit->setToolTip({});
    IPRadio->setChecked(true);
  } else {
    const TDNSRBLServerRec& row = FCopy[static_cast<std::size_t>(selected)];
    ShowInEdit(NameEdit, row.Name);
    NameEdit->setToolTip(FromCodePage1252(row.Name));
    ShowInEdit(DomainEdit, row.Domain);
    ShowInEdit(WebsiteEdit, row.WebSite);
    if (QListWidgetItem* item = DNSCheckListBox->item(selected)) {
      const QString name = FromCodePage1252(TrimText(row.Name));
      if (item->text() != name) item->setText(name);
      const Qt::CheckState check = row.Enabled ? Qt::Checked : Qt::Unchecked;
      if (item->checkState() != check) item->setCheckState(check);
    }
    const TDnsrblAnswerKind kind = DnsrblAnswerKindOf(row);
    FKinds->button(kind)->setChecked(true);
    ShowInEdit(IPMaskEdit, kind == dakMask ? row.Response : std::string());
    ShowInEdit(StartIPEdit, kind == dakRange ? row.Response : std::string());
    ShowInEdit(EndIPEdit, kind == dakRange ? row.EndRange : std::string());
    ShowInEdit(ExpectedIPEdit, kind == dakIP ? row.Response : std::string());
  }
  ViewWebsiteButton->setEnabled(!WebsiteEdit->text().isEmpty());
  ResponseNotebook->setCurrentIndex(SelectedKind());
  FUpdating = updating;
}

// Stores the fields in the selected row and then redraws it, so the caption, the answer page and
// the website button follow each edit. It does nothing while UpdateDisplay is filling the fields
// or when no row is selected.
void TDNSRBLForm::UpdateValues() {
  const int selected = SelectedRow();
  if (FUpdating || selected < 0) return;
  // A row still called "New Server" takes its domain as its name. If this ran during typing, the
  // first letter alone would become the name, and the rest would not follow because the name would
  // no longer match.
  if (!FDomainTyping && NameEdit->text() == QLatin1String(kDnsrblNewServerName) &&
      !DomainEdit->text().isEmpty()) {
    const QSignalBlocker blocker(NameEdit);
    NameEdit->setText(DomainEdit->text());
  }
  TDNSRBLServerRec& row = FCopy[static_cast<std::size_t>(selected)];
  if (QListWidgetItem* item = DNSCheckListBox->item(selected))
    row.Enabled = item->checkState() == Qt::Checked;
  // The stored name is trimmed, yet a trailing blank stays visible while NameEdit has the focus,
  // so a name of several words can be typed.
  row.Name = TrimText(EditText(NameEdit));
  row.Domain = EditText(DomainEdit);
  row.WebSite = EditText(WebsiteEdit);
  switch (SelectedKind()) {
    case dakIP:
      row.Response = EditText(ExpectedIPEdit);
      row.EndRange.clear();
      row.Mask = false;
      break;
    case dakRange:
      if (!StartIPEdit->text().isEmpty()) row.Response = EditText(StartIPEdit);
      row.EndRange = EditText(EndIPEdit);
      if (row.EndRange.empty()) row.EndRange = row.Response;
      // The end must not stay empty, even when Response is: DnsrblAnswerKindOf would read the row
      // as an IP row and the display would jump back from Range.
      if (row.EndRange.empty()) row.EndRange = kDnsrblDefaultAnswer;
      row.Mask = false;
      break;
    case dakMask:
      row.Response = EditText(IPMaskEdit);
      row.EndRange.clear();
      row.Mask = true;
      break;
  }
  UpdateDisplay();
}

void TDNSRBLForm::NewButtonClick() {
  TDNSRBLServerRec row;
  row.Name = kDnsrblNewServerName;
  row.Enabled = true;
  row.Response = kDnsrblDefaultAnswer;
  FCopy.push_back(row);
  FillList();
  {
    // The selection moves silently so that the single UpdateDisplay below does the redraw.
    const QSignalBlocker blocker(DNSCheckListBox);
    DNSCheckListBox->setCurrentRow(static_cast<int>(FCopy.size()) - 1);
  }
  UpdateDisplay();
}

void TDNSRBLForm::DeleteButtonClick() {
  const int selected = SelectedRow();
  if (selected < 0) {
    platform::Beep();
    return;
  }
  if (FConfirmDeletes) {
    const int answer = platform::QuorMessageDlg(
        kDnsrblDeleteQuestion, platform::mtConfirmation,
        platform::mbYes | platform::mbNo | platform::mbYesToAll, "", 0, "", 0, platform::mrNo);
    if (answer == platform::mrYesToAll) {
      // "Yes to all" holds for the rest of this window's life; a new window asks again.
      FConfirmDeletes = false;
    } else if (answer != platform::mrYes) {
      return;
    }
  }
  FCopy.erase(FCopy.begin() + selected);
  FillList();
  {
    const QSignalBlocker blocker(DNSCheckListBox);
    // The row that moved up into the gap is selected, or the last one if the end was deleted:
    // removing row 2 of 0 to 2 gives min(2, 1) = 1. Removing the only row gives -1, and
    // UpdateDisplay then blanks the fields.
    DNSCheckListBox->setCurrentRow(std::min(selected, DNSCheckListBox->count() - 1));
  }
  UpdateDisplay();
}

// ---- Tests

void TDNSRBLForm::SetTestButtons(bool enabled) {
  TestButton->setEnabled(enabled);
  TestAllButton->setEnabled(enabled);
}

// Ends the current run and frees the test buttons. It also works with no run out, which done and
// the destructor rely on.
void TDNSRBLForm::StopTest() {
  if (FRun) FRun->Stop();
  FRun.reset();
  // Answers already posted by the old run still carry its number; moving on makes them fail the
  // check in StartRun's delivery.
  ++FRunNumber;
  if (TestButton) SetTestButtons(true);
}

// Expects FTestAddress and FTestRows to be set already, with zones[i] belonging to FTestRows[i],
// since an answer comes back with nothing but its index.
void TDNSRBLForm::StartRun(std::vector<std::string> zones, bool all) {
  const std::uint64_t number = ++FRunNumber;
  // The worker's callback holds the link and not the window itself, so it stays valid if the
  // window is destroyed while a question is out.
  std::shared_ptr<TDnsrblFormLink> link = FLink;
  // Runs on a worker: it only posts the answer to the main thread, where
  // the window (if it is still there and still waits for this run) takes it.
  auto deliver = [link, number, all](std::size_t index, const TDnsrblProbeResult& result) {
    platform::PostToMainThread([link, number, all, index, result] {
      // The pointer is read here, on the main thread and not on the worker, so the window cannot
      // be destroyed between this check and the use below.
      TDNSRBLForm* form = link->Form;
      if (form == nullptr || form->FRunNumber != number || !form->FRun) return;
      if (all) {
        form->TakeAllResult(index, result);
      } else {
        form->TakeSelectedResult(result);
      }
    });
  };
  SetTestButtons(false);
  // An answer may be posted before this assignment is done, but it waits for the event loop, and
  // by then FRun is set.
  FRun = std::make_unique<TDnsrblProbeRun>(std::move(zones), FTestAddress, deliver);
}

void TDNSRBLForm::TestButtonClick() {
  if (Testing()) return;
  // Brings the row up to date before it is copied for judging, including the name a new row takes
  // from its domain.
  UpdateValues();
  ResultEdit->setText(QString::fromLatin1(kDnsrblTestingText));
  TestResultsLabel->setText(QString::fromLatin1(kDnsrblTestResultsLabel));
  const int selected = SelectedRow();
  // The answer is judged against a copy of the row as it was at the click, so editing or deleting
  // the row during the lookup does not change the verdict.
  FTestRows.assign(1, selected < 0 ? TDNSRBLServerRec{} : FCopy[static_cast<std::size_t>(selected)]);
  FTestAddress = TrimText(EditText(IPEdit));
  StartRun({EditText(DomainEdit)}, false);
}

void TDNSRBLForm::TakeSelectedResult(const TDnsrblProbeResult& result) {
  // The result belongs to the posted call and not to the run, so it is still valid after the run
  // is gone.
  StopTest();
  const bool answered = result.Outcome == TDnsrblProbeOutcome::Answered;
  ResultEdit->setText(FromCodePage1252(answered ? result.Answer
                                                : DnsrblProbeOutcomeText(result.Outcome)));
  // A pass needs both an answer and a match with the row's expected response. No listing, or a
  // failed lookup, therefore shows as FAILED, with the reason in ResultEdit.
  const bool passed =
      answered && !FTestRows.empty() && DnsrblAnswerMatches(result.Answer, FTestRows.front());
  TestResultsLabel->setText(QString::fromLatin1(passed ? kDnsrblPassedLabel : kDnsrblFailedLabel));
}

void TDNSRBLForm::TestAllButtonClick() {
  if (Testing()) return;
  UpdateValues();
  ResultEdit->setText(QString::fromLatin1(kDnsrblTestingText));
  TestResultsLabel->setText(QString::fromLatin1(kDnsrblTestResultsLabel));
  FTestAddress = TrimText(EditText(IPEdit));
  FTestRows.clear();
  std::vector<std::string> zones;
  // Both lists skip disabled rows in step. With A enabled, B disabled and C enabled, index 1 means
  // C, so answers must be looked up in FTestRows and not in FCopy.
  for (const TDNSRBLServerRec& row : FCopy) {
    if (!row.Enabled) continue;
    FTestRows.push_back(row);
    zones.push_back(row.Domain);
  }
  FDone.assign(FTestRows.size(), false);
  FResults.assign(FTestRows.size(), TDnsrblProbeResult{});
  FLeft = FTestRows.size();
  // With no row enabled no answer would ever arrive to end the test, so it finishes at once with
  // "Found in 0" and an empty results window.
  if (FLeft == 0) {
    FinishTestAll();
    return;
  }
  StartRun(std::move(zones), true);
  ShowTestAllZone();
}

// Shows the first zone still waiting, whatever order the answers come in: with zones 0 and 2 of
// four answered, it shows zone 1.
void TDNSRBLForm::ShowTestAllZone() {
  for (std::size_t i = 0; i < FDone.size(); ++i) {
    if (FDone[i]) continue;
    ResultEdit->setText(FromCodePage1252(FTestRows[i].Domain));
    return;
  }
}

void TDNSRBLForm::TakeAllResult(std::size_t index, const TDnsrblProbeResult& result) {
  // Each index counts once. A repeated answer would lower FLeft again and end the test while
  // another zone was still out.
  if (index >= FDone.size() || FDone[index]) return;
  FDone[index] = true;
  FResults[index] = result;
  if (--FLeft > 0) {
    ShowTestAllZone();
    return;
  }
  FinishTestAll();
}

void TDNSRBLForm::FinishTestAll() {
  // The run ends before the results window opens, because that window's exec processes events
  // while this method is still on the stack.
  StopTest();
  TStringList lines;
  int found = 0;
  for (std::size_t i = 0; i < FTestRows.size(); ++i) {
    const TDNSRBLServerRec& row = FTestRows[i];
    const TDnsrblProbeResult& result = FResults[i];
    if (result.Outcome == TDnsrblProbeOutcome::Answered) {
      // Counts every zone that answered, matching or not: one pass, one wrong answer and one
      // without an answer give "Found in 2".
      ++found;
      // The tilde marks where AlignTildeColumns splits the line, so that the results line up in a
      // column behind the names.
      lines.Add(row.Name + (DnsrblAnswerMatches(result.Answer, row)
                                ? "~ | IP PASSED test"
                                : "~ | IP FAILED test. Returned " + result.Answer));
    } else {
      lines.Add(row.Name + "~ | " + DnsrblProbeOutcomeText(result.Outcome));
    }
  }
  ResultEdit->setText(QStringLiteral("Found in %1").arg(found));
  AlignTildeColumns(lines, kDnsrblAlignColumn);
  FLastTestAllText.clear();
  for (int i = 0; i < lines.Count(); ++i) {
    if (i > 0) FLastTestAllText += "\r\n";
    FLastTestAllText += lines[i];
  }
  TMemoViewForm window(this);
  window.setWindowTitle(FromCodePage1252(kDnsrblLookupCaption + FTestAddress));
  window.Memo1->setReadOnly(true);
  window.Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  window.Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  window.Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  window.SetText(FLastTestAllText);
  // The window lives on this stack frame, so the pointer is valid only during exec and is cleared
  // right after it.
  FResultsWindow = &window;
  window.exec();
  FResultsWindow = nullptr;
}

// ---- Closing and the rest

void TDNSRBLForm::WriteBack() {
  // Numbers are assigned on a second copy, so FCopy itself is left as the user edited it.
  TDNSRBLServerRecArray edited = FCopy;
  ChangeGlobalDnsrblServers([&edited](TDNSRBLServerRecArray& rows) {
    // Runs before the rows are replaced, because it compares the edited rows with the table as it
    // stands now, which need not be the one copied when the window opened.
    AssignDnsrblTestNumbers(rows, edited);
    rows = edited;
  });
}

void TDNSRBLForm::OKButtonClick() {
  // Once the window has been closed in any way, a late click must not write the table again.
  if (FClosed) return;
  UpdateValues();
  WriteBack();
  done(platform::mrOk);
}

void TDNSRBLForm::ReloadDefaultsButtonClick() {
  if (!FMainWindow) {
    platform::Beep();
    return;
  }
  // The edits are stored first, so the built-in rows are added to what the user sees and not to
  // the older table. This button thus acts as OK as well, and Cancel cannot undo it.
  UpdateValues();
  WriteBack();
  // The built-in rows the table lacks join it; the user's rows, names and
  // checks stay.
  ChangeGlobalDnsrblServers([](TDNSRBLServerRecArray& rows) {
    for (const TDNSRBLServerRec& row : BuiltInDnsrblRows()) AddDnsrblServer(rows, row);
  });
  // The window closes because FCopy may lack the rows just added, and a later OK would write the
  // table back without them.
  done(platform::mrOk);
}

void TDNSRBLForm::ViewWebsiteButtonClick() {
  const QUrl url(WebsiteEdit->text().trimmed(), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  // Only web addresses with a host are opened. Text typed without a scheme parses as a relative
  // path with no host, so it ends in the beep, as do other schemes such as ftp.
  if (!url.isValid() || url.host().isEmpty() ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    platform::Beep();
    return;
  }
  platform::OpenUrl(url.toString(QUrl::FullyEncoded).toStdString());
}

void TDNSRBLForm::MoreInfoUrlLabelClick() {
  const std::string error = InstallDnsBlockListsHelpPage();
  // A failed install is only logged and the page is opened regardless, since a copy from an
  // earlier install may still be there.
  if (!error.empty()) Log("Lists", "The block-list help page is not installed: " + error, 3, true);
  platform::OpenUrl(QUrl::fromLocalFile(QFile::decodeName(DnsBlockListsHelpPagePath().c_str()))
                        .toString(QUrl::FullyEncoded)
                        .toStdString());
}

bool TDNSRBLForm::FormKeyDown(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape) return false;
  done(platform::mrCancel);
  return true;
}

// Installed on every control the constructor created, so it sees their keys and clicks before they
// do; returning true keeps the event from the control.
bool TDNSRBLForm::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (FormKeyDown(key)) return true;
      // Enter in the address field starts the test. It is swallowed even while a test is running,
      // or it would go on to the default button and close the window with OK.
      if (watched == IPEdit && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
        if (TestButton->isEnabled()) TestButtonClick();
        return true;
      }
      break;
    }
    case QEvent::MouseButtonRelease:
      if (watched == MoreInfoUrlLabel &&
          static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        MoreInfoUrlLabelClick();
        return true;
      }
      break;
    default:
      break;
  }
  return QDialog::eventFilter(watched, event);
}

// Qt calls this for the close box and for an Escape that reaches the dialog itself, so those also
// end in done with mrCancel.
void TDNSRBLForm::reject() {
  done(platform::mrCancel);
}

void TDNSRBLForm::done(int result) {
  // Never set back, so a window that has closed once ignores OK from then on.
  FClosed = true;
  // Questions still out are given up; their answers find no run.
  StopTest();
  QDialog::done(result);
}

}  // namespace halvorn
