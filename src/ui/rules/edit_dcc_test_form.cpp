/*
 * Edits a DCC test on a private copy: SetTest fills FCopy from the test, the controls write to
 * FCopy through UpdateTestValues or BrandsListBoxClick, and RefreshDisplay then draws the brand
 * and checksum controls anew from it. FRefreshing is on while the code itself fills controls, so
 * that signals raised by that don't write half-shown values back. The global server list is
 * outside the copy: host names and a server's timeout are changed in it at once. A changed host
 * list is queried in the background, and a timer polls until QueryEnded can add the new brands.
 */
#include "ui/rules/edit_dcc_test_form.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <vector>

#include "classify/framework/test_list.h"
#include "classify/network_tests/dcc_test.h"
#include "foundation/net/host_names.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "lists/dcc/dcc_server_list.h"
#include "message/dcc_checksums.h"
#include "platform/dialogs.h"
#include "platform/file_choosers.h"
#include "platform/qt_text.h"
#include "ui/rules/rules_tab.h"

namespace halvorn {

namespace {

// Holds the server id of a brand row; row 0 holds 0, which stands for no fixed brand.
constexpr int kDccBrandIdRole = Qt::UserRole + 1;
// How often the window looks whether the server list's thread is done.
constexpr int kDccQueryPollMs = 50;

constexpr const char* kDccServersInfo =
    "These are the names of servers that will supply a list of DCC \"Brands\" that allow queries "
    "from anonymous users for information on messages.\r\nHalvorn comes with a default set of "
    "servers.\r\nIf you know of any more you can add them here.";
constexpr const char* kDccBrandsInfo =
    "These are \"Brand\" names of servers that allow queries from anonymous users for information "
    "on messages.\r\nThese names are supplied by the servers listed to the left.The highlited "
    "brand will be queried.";

// Row k of the list, name k, explanation k and Condition(k) all mean the same kind, so this table,
// the next one and TDccTest must keep one order.
constexpr const char* kDccChecksumNames[TDccTest::kKinds] = {
    "IP Address of Sender", "From Tag", "Message-ID", "Received Line", "Body", "Fuz1", "Fuz2"};
constexpr const char* kDccChecksumExplanations[TDccTest::kKinds] = {
    "This checksum detects the number of messages that have been recieved from the same computer "
    "that sent the current message.",
    "This checksum detects the number of messages that have been received by the sender of the "
    "current message.",
    "This checksum detects the number of messages that have been received with the same Message "
    "ID as the current message.  Message ids are supposed to uniquely identify a message.",
    "This checksum detects the number of messages that have been received with the same last "
    "Received line as the current message.",
    "This checksum detects the number of messages that have been received with the same message "
    "body as the current message ignoreing white space.",
    "This checksum detects the number of messages that have been received with the same filtered "
    "or \"fuzzy\" message body as the current message.",
    "This checksum also detects the number of messages that have been received with the same "
    "filtered or \"fuzzy\" message body as the current message using a different filter."};
constexpr const char* kDccSeveralChecksums = "Select single checksum type for explanation";
constexpr const char* kDccNoChecksum =
    "Click on list to left to select checksum type.\r\nShift click or Ctrl click to select more "
    "than one checksum type.";

// Line breaks as a label shows them.
QString DccLabelText(std::string text) {
  // The memo's toPlainText gives plain \n too, so texts made here can be compared with it
  // directly.
  ReplaceAll("\r\n", "\n", text);
  return platform::FromCodePage1252(text);
}

// A peer's brand as a list item shows it: control characters as blanks.
QString DccBrandText(std::string brand) {
  // Without the cast, a byte such as 0xE9 is -23 where char is signed and would be blanked as if
  // it were a control character.
  for (char& c : brand)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  return platform::FromCodePage1252(brand);
}

// Makes a captioned row of radio buttons whose ids are their positions in items. Those ids are
// stored as they are in a condition, so for {"Or", "And", "Ignore"} a click on "And" sets Operator
// 1; reordering the captions would change what existing conditions mean. The box is handed back so
// that the whole group can be disabled.
QButtonGroup* DccRadioGroup(QWidget* parent, QVBoxLayout* layout, const char* name,
                            const char* caption, std::initializer_list<const char*> items,
                            QGroupBox*& box) {
  box = new QGroupBox(QString::fromLatin1(caption), parent);
  box->setObjectName(QString::fromLatin1(name) + QStringLiteral("Box"));
  auto* row = new QHBoxLayout(box);
  auto* group = new QButtonGroup(box);
  group->setObjectName(QString::fromLatin1(name));
  int i = 0;
  for (const char* item : items) {
    auto* radio = new QRadioButton(QString::fromLatin1(item), box);
    radio->setObjectName(QString::fromLatin1(name) + QStringLiteral("Item%1").arg(i));
    row->addWidget(radio);
    group->addButton(radio, i++);
  }
  layout->addWidget(box);
  return group;
}

QLabel* DccInfoLabel(QWidget* parent, QVBoxLayout* layout, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  layout->addWidget(label);
  return label;
}

}  // namespace

// Writes the three special counts as words, in the spelling the value box offers; DccValueOfText
// reads each back to the same value.
std::string DccValueText(std::uint32_t value) {
  switch (value) {
    case DCC_TGTS_TOO_MANY:
      return "Many";
    case DCC_TGTS_OK:
      return "OK";
    case DCC_TGTS_OK2:
      return "OK2";
    default:
      return std::to_string(value);
  }
}

// Case and outer blanks don't matter, and text that is neither a known word nor a number gives
// DCC_TGTS_OK. " 42 " gives 42; "-1", "12a" and empty text give DCC_TGTS_OK.
std::uint32_t DccValueOfText(const std::string& text) {
  const std::string value = TrimText(text);
  if (SameText1252(value, "ok")) return DCC_TGTS_OK;
  if (SameText1252(value, "ok2")) return DCC_TGTS_OK2;
  if (SameText1252(value, "many")) return DCC_TGTS_TOO_MANY;
  // Ten digits are enough for 4294967295, the largest 32-bit value, and keep the 64-bit sum below
  // from overflowing. The range is still tested after the loop, as 4294967296 has ten digits too.
  if (value.empty() || value.size() > 10) return DCC_TGTS_OK;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return DCC_TGTS_OK;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > std::numeric_limits<std::uint32_t>::max()) return DCC_TGTS_OK;
  return static_cast<std::uint32_t>(number);
}

// Builds the controls and connects them, but shows no test: until SetTest makes FCopy,
// RefreshDisplay, UpdateTestValues and BrandsListBoxClick return at once.
TEditDccTestForm::TEditDccTestForm(QWidget* parent) : TTestEditorForm(parent) {
  setObjectName(QStringLiteral("EditDccTestForm"));
  auto* layout = new QVBoxLayout(this);
  DccPageControl = new QTabWidget(this);
  DccPageControl->setObjectName(QStringLiteral("DccPageControl"));
  layout->addWidget(DccPageControl, 1);

  // ---- Servers
  auto* servers = new QWidget;
  servers->setObjectName(QStringLiteral("ServersTabSheet"));
  auto* serversLayout = new QVBoxLayout(servers);
  auto* top = new QHBoxLayout;
  serversLayout->addLayout(top, 1);
  auto* hosts = new QGroupBox(QStringLiteral("Dcc Servers"), servers);
  hosts->setObjectName(QStringLiteral("DccServersGroupBox"));
  auto* hostsLayout = new QVBoxLayout(hosts);
  ServersMemo = new QPlainTextEdit(hosts);
  ServersMemo->setObjectName(QStringLiteral("ServersMemo"));
  // Tab leaves the memo, which takes its hosts, and puts no tab character in a host name.
  ServersMemo->setTabChangesFocus(true);
  hostsLayout->addWidget(ServersMemo, 1);
  UpdateButton = new QPushButton(QStringLiteral("&Update"), hosts);
  UpdateButton->setObjectName(QStringLiteral("UpdateButton"));
  hostsLayout->addWidget(UpdateButton);
  top->addWidget(hosts, 1);
  auto* brands = new QGroupBox(QStringLiteral("Dcc Brands"), servers);
  brands->setObjectName(QStringLiteral("DccBrandsGroupBox"));
  auto* brandsLayout = new QVBoxLayout(brands);
  BrandsListBox = new QListWidget(brands);
  BrandsListBox->setObjectName(QStringLiteral("BrandsListBox"));
  brandsLayout->addWidget(BrandsListBox);
  top->addWidget(brands, 1);
  BrandInfoGroupBox = new QGroupBox(QStringLiteral("Dcc Brand Information"), servers);
  BrandInfoGroupBox->setObjectName(QStringLiteral("BrandInfoGroupBox"));
  auto* info = new QVBoxLayout(BrandInfoGroupBox);
  ServerIPLabel = DccInfoLabel(BrandInfoGroupBox, info, "ServerIPLabel");
  QueriesSentLabel = DccInfoLabel(BrandInfoGroupBox, info, "QueriesSentLabel");
  ChecksumsSentLabel = DccInfoLabel(BrandInfoGroupBox, info, "ChecksumsSentLabel");
  KnownChecksumsLabel = DccInfoLabel(BrandInfoGroupBox, info, "KnownChecksumsLabel");
  ResponseRateLabel = DccInfoLabel(BrandInfoGroupBox, info, "ResponseRateLabel");
  QueueDelayLabel = DccInfoLabel(BrandInfoGroupBox, info, "QueueDelayLabel");
  ServerIdLabel = DccInfoLabel(BrandInfoGroupBox, info, "ServerIdLabel");
  MaxPacketVersionLabel = DccInfoLabel(BrandInfoGroupBox, info, "MaxPacketVersionLabel");
  auto* timeoutRow = new QHBoxLayout;
  auto* timeoutLabel = new QLabel(QStringLiteral("Timeout (MilliSeconds):"), BrandInfoGroupBox);
  timeoutLabel->setObjectName(QStringLiteral("TimeoutLabel"));
  timeoutRow->addWidget(timeoutLabel);
  TimeoutIntEdit = new QLineEdit(BrandInfoGroupBox);
  TimeoutIntEdit->setObjectName(QStringLiteral("TimeoutIntEdit"));
  // Nine digits at most, so the number fits an int: 999999999 is below 2147483647.
  TimeoutIntEdit->setMaxLength(9);
  TimeoutIntEdit->setMaximumWidth(100);
  timeoutRow->addWidget(TimeoutIntEdit);
  timeoutRow->addStretch();
  info->addLayout(timeoutRow);
  serversLayout->addWidget(BrandInfoGroupBox);
  ServerInfoLabel = new QLabel(servers);
  ServerInfoLabel->setObjectName(QStringLiteral("ServerInfoLabel"));
  ServerInfoLabel->setWordWrap(true);
  ServerInfoLabel->setMinimumHeight(3 * ServerInfoLabel->fontMetrics().lineSpacing());
  ServerInfoLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  serversLayout->addWidget(ServerInfoLabel);
  DccPageControl->addTab(servers, QStringLiteral("Servers"));

  // ---- Checksums
  auto* checksums = new QWidget;
  checksums->setObjectName(QStringLiteral("ChecksumsTabSheet"));
  auto* checksumsLayout = new QHBoxLayout(checksums);
  auto* left = new QVBoxLayout;
  auto* available = new QLabel(QStringLiteral("Available Checksums:"), checksums);
  available->setObjectName(QStringLiteral("ChecksumListLabel"));
  left->addWidget(available);
  ChecksumListBox = new QListWidget(checksums);
  ChecksumListBox->setObjectName(QStringLiteral("ChecksumListBox"));
  ChecksumListBox->setSelectionMode(QAbstractItemView::ExtendedSelection);
  for (const char* name : kDccChecksumNames) ChecksumListBox->addItem(QString::fromLatin1(name));
  left->addWidget(ChecksumListBox, 1);
  checksumsLayout->addLayout(left, 1);
  auto* right = new QVBoxLayout;
  ChecksumOperatorRadioGroup =
      DccRadioGroup(checksums, right, "ChecksumOperatorRadioGroup", "Combine with other checksums",
                    {"Or", "And", "Ignore"}, ChecksumOperatorGroupBox);
  ReturnedValueRadioGroup =
      DccRadioGroup(checksums, right, "ReturnedValueRadioGroup", "Returned Value",
                    {"Greater Than", "Less Than", "Equal to"}, ReturnedValueGroupBox);
  auto* valueRow = new QHBoxLayout;
  auto* valueLabel = new QLabel(QStringLiteral("Value:"), checksums);
  valueLabel->setObjectName(QStringLiteral("ChecksumValueLabel"));
  valueRow->addWidget(valueLabel);
  ChecksumValueComboBox = new QComboBox(checksums);
  ChecksumValueComboBox->setObjectName(QStringLiteral("ChecksumValueComboBox"));
  ChecksumValueComboBox->setEditable(true);
  ChecksumValueComboBox->setInsertPolicy(QComboBox::NoInsert);
  ChecksumValueComboBox->addItems(
      {QStringLiteral("OK"), QStringLiteral("OK2"), QStringLiteral("Many")});
  valueRow->addWidget(ChecksumValueComboBox, 1);
  right->addLayout(valueRow);
  ChecksumExplainationLabel = new QLabel(checksums);
  ChecksumExplainationLabel->setObjectName(QStringLiteral("ChecksumExplainationLabel"));
  ChecksumExplainationLabel->setWordWrap(true);
  ChecksumExplainationLabel->setMinimumHeight(
      3 * ChecksumExplainationLabel->fontMetrics().lineSpacing());
  ChecksumExplainationLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  right->addWidget(ChecksumExplainationLabel);
  auto* description = new QLabel(QStringLiteral("Description:"), checksums);
  description->setObjectName(QStringLiteral("ExplanationLabel"));
  right->addWidget(description);
  ExplanationMemo = new QPlainTextEdit(checksums);
  ExplanationMemo->setObjectName(QStringLiteral("ExplanationMemo"));
  ExplanationMemo->setReadOnly(true);
  right->addWidget(ExplanationMemo, 1);
  checksumsLayout->addLayout(right, 2);
  DccPageControl->addTab(checksums, QStringLiteral("Checksums"));

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  AddOkAndCancel(buttons);
  OKButton->setDefault(true);
  layout->addLayout(buttons);

  // Runs only while a host query is going on: ServersMemoExit starts it and QueryEnded stops it.
  FQueryTimer = new QTimer(this);
  FQueryTimer->setInterval(kDccQueryPollMs);
  connect(FQueryTimer, &QTimer::timeout, this, [this] { QueryEnded(); });
  // Focus events reach the memo itself, but mouse events its viewport, so both are watched. Mouse
  // tracking makes moves arrive with no button held down; without it the hint would change only on
  // entering or dragging.
  ServersMemo->installEventFilter(this);
  ServersMemo->viewport()->setMouseTracking(true);
  ServersMemo->viewport()->installEventFilter(this);
  BrandsListBox->viewport()->setMouseTracking(true);
  BrandsListBox->viewport()->installEventFilter(this);
  connect(UpdateButton, &QPushButton::clicked, this, [this] { ServersMemoExit(); });
  connect(BrandsListBox, &QListWidget::itemClicked, this, [this] { BrandsListBoxClick(); });
  // This signal also comes when SetTest changes the selection; the FRefreshing test in
  // RefreshDisplay drops those.
  connect(ChecksumListBox, &QListWidget::itemSelectionChanged, this, [this] { RefreshDisplay(); });
  connect(ChecksumOperatorRadioGroup, &QButtonGroup::idClicked, this,
          [this] { UpdateTestValues(); });
  connect(ReturnedValueRadioGroup, &QButtonGroup::idClicked, this, [this] { UpdateTestValues(); });
  connect(ChecksumValueComboBox, &QComboBox::activated, this, [this] { UpdateTestValues(); });
  connect(ChecksumValueComboBox->lineEdit(), &QLineEdit::editingFinished, this, [this] {
    // editingFinished comes on Return and on loss of focus even if nothing was typed. Leaving an
    // untouched field must not write the shown value to every selected checksum.
    if (!ChecksumValueComboBox->lineEdit()->isModified()) return;
    ChecksumValueComboBox->lineEdit()->setModified(false);
    UpdateTestValues();
  });
  connect(TimeoutIntEdit, &QLineEdit::editingFinished, this, [this] {
    if (!TimeoutIntEdit->isModified()) return;
    TimeoutIntEdit->setModified(false);
    UpdateTestValues(true);
  });
  resize(680, 500);
}

// Takes the test to edit and shows it. Changes go to FCopy; FTest isn't written to here. A null
// test leaves an empty copy and the controls as they are.
void TEditDccTestForm::SetTest(std::shared_ptr<TDccTest> test) {
  FTest = std::move(test);
  FCopy = std::make_shared<TDccTest>();
  if (!FTest) return;
  FCopy->SetName(FTest->Name());
  FCopy->SetServerId(FTest->ServerId());
  for (int k = 0; k < TDccTest::kKinds; ++k) FCopy->SetCondition(k, FTest->Condition(k));
  setWindowTitle(platform::FromCodePage1252(FTest->Name()));
  std::string lines;
  if (std::shared_ptr<TDccServerList> list = GlobalDccServerList()) lines = list->Hosts().Text();
  ServersMemo->setPlainText(DccLabelText(lines).trimmed());
  // Filling the lists raises selection signals; with the flag on they don't redraw a half-filled
  // window. It must be off again before RefreshDisplay below, which would otherwise return at
  // once.
  FRefreshing = true;
  BrandsListBox->clear();
  auto* best = new QListWidgetItem(QString::fromLatin1(kChooseBestServer), BrandsListBox);
  best->setData(kDccBrandIdRole, 0);
  FillBrands();
  ChecksumListBox->clearSelection();
  ChecksumListBox->item(0)->setSelected(true);
  ChecksumListBox->setCurrentRow(0, QItemSelectionModel::Current);
  FRefreshing = false;
  RefreshDisplay();
  // Without hosts there are no servers to ask, so the window opens on the Servers tab (0) and not
  // on Checksums (1).
  DccPageControl->setCurrentIndex(ServersMemo->toPlainText().isEmpty() ? 0 : 1);
}

// Adds a row for each server id not listed yet and removes none, so it can run again after a query
// without losing the current row. Two servers with the same id get one row, under the brand met
// first. With no server list nothing is added.
void TEditDccTestForm::FillBrands() {
  std::shared_ptr<TDccServerList> list = GlobalDccServerList();
  if (!list) return;
  // Put back at the end, not cleared: SetTest calls with the flag already on and needs it to stay
  // on.
  const bool refreshing = FRefreshing;
  FRefreshing = true;
  for (const TDccServerRef& server : *list->Servers()) {
    const std::int32_t id = server->ServerId();
    bool listed = false;
    for (int i = 1; i < BrandsListBox->count() && !listed; ++i)
      listed = BrandsListBox->item(i)->data(kDccBrandIdRole).toInt() == id;
    if (listed) continue;
    auto* item = new QListWidgetItem(DccBrandText(server->Brand()), BrandsListBox);
    item->setData(kDccBrandIdRole, id);
  }
  FRefreshing = refreshing;
}

// Looks the server up by id each time, since the list may have changed after the row was made.
// Null for row 0, for no list and for an id the list no longer has.
std::shared_ptr<TDccServer> TEditDccTestForm::ShownServer() const {
  const QListWidgetItem* item = BrandsListBox->currentItem();
  if (item == nullptr || BrandsListBox->row(item) == 0) return nullptr;
  std::shared_ptr<TDccServerList> list = GlobalDccServerList();
  if (!list) return nullptr;
  const int at = list->IndexOfServerId(item->data(kDccBrandIdRole).toInt());
  return at >= 0 ? list->Items(at) : nullptr;
}

// Without a server the labels keep their captions with nothing after them, and the timeout field
// is emptied and disabled, as there is no server to hold the value.
void TEditDccTestForm::ShowBrandInformation() {
  const std::shared_ptr<TDccServer> server = ShownServer();
  auto show = [](QLabel* label, const char* text, const std::string& value) {
    label->setText(platform::FromCodePage1252(text + value));
  };
  auto number = [&server](auto value) { return server ? std::to_string(value) : std::string(); };
  show(ServerIPLabel, "Server IP: ", server ? IPToStr(server->Address()) : "");
  show(QueriesSentLabel, "Number of Queries Sent: ", server ? number(server->QueriesSent()) : "");
  show(ChecksumsSentLabel,
       "Number of checksums sent: ", server ? number(server->ChecksumsSent()) : "");
  show(KnownChecksumsLabel,
       "Total number of known checksums: ", server ? number(server->CountsNonZero()) : "");
  show(ResponseRateLabel, "Known response rate: ", server ? number(server->ReplyRatio()) : "");
  show(QueueDelayLabel, "Queue Delay: ", server ? number(server->WaitMs()) : "");
  show(ServerIdLabel, "Server Id: ", server ? number(server->ServerId()) : "");
  show(MaxPacketVersionLabel,
       "Max Packet Version: ", server ? number(server->MaxPacketVersion()) : "");
  TimeoutIntEdit->setText(server ? QString::number(server->QueryTimeoutMs()) : QString());
  TimeoutIntEdit->setModified(false);
  TimeoutIntEdit->setEnabled(server != nullptr);
}

// Callers change the copy or the selection first and then call this. It does nothing while
// FRefreshing is on, so it can't call itself through a signal.
void TEditDccTestForm::RefreshDisplay() {
  if (FRefreshing || !FCopy) return;
  FRefreshing = true;
  // The brand item of the copy's brand.
  const std::int32_t id = FCopy->ServerId();
  // Row 0 stands unless a brand row has the copy's id, so id 0 and an unlisted id both show the
  // first row.
  int brandRow = 0;
  for (int i = 1; i < BrandsListBox->count(); ++i)
    if (BrandsListBox->item(i)->data(kDccBrandIdRole).toInt() == id && id != 0) brandRow = i;
  // The current row must be set before ShowBrandInformation, which reads the server from it.
  if (BrandsListBox->count() > 0) BrandsListBox->setCurrentRow(brandRow);
  ShowBrandInformation();

  std::vector<int> selected;
  for (int k = 0; k < TDccTest::kKinds; ++k)
    if (ChecksumListBox->item(k)->isSelected()) selected.push_back(k);
  const bool any = !selected.empty();
  if (any) {
    // With several kinds selected, the controls show the last one: with rows 0 and 4 selected, the
    // settings of kind 4.
    const TDccTest::TCondition shown = FCopy->Condition(selected.back());
    // Only ids 0 to 2 have a button; the clamp keeps button() from giving null.
    ChecksumOperatorRadioGroup->button(std::clamp(shown.Operator, 0, 2))->setChecked(true);
    if (QAbstractButton* button = ReturnedValueRadioGroup->button(shown.ValueOperator)) {
      button->setChecked(true);
    } else {
      // An exclusive group doesn't let its checked button be unchecked, so exclusivity is lifted
      // for the moment. With none checked, checkedId is -1 and UpdateTestValues leaves
      // ValueOperator alone.
      ReturnedValueRadioGroup->setExclusive(false);
      for (QAbstractButton* b : ReturnedValueRadioGroup->buttons()) b->setChecked(false);
      ReturnedValueRadioGroup->setExclusive(true);
    }
    ChecksumValueComboBox->setEditText(QString::fromStdString(DccValueText(shown.Value)));
  } else {
    ChecksumValueComboBox->setEditText(QString());
  }
  ChecksumValueComboBox->lineEdit()->setModified(false);
  // Read from the buttons, so it must come after they are set above. An ignored kind loses its
  // comparison and value controls but keeps the operator group, or it could not be set back to
  // "Or" or "And".
  const bool ignored = any && ChecksumOperatorRadioGroup->checkedId() == TDccTest::kIgnored;
  ChecksumOperatorGroupBox->setEnabled(any);
  ReturnedValueGroupBox->setEnabled(any && !ignored);
  ChecksumValueComboBox->setEnabled(any && !ignored);
  ChecksumExplainationLabel->setText(DccLabelText(selected.size() == 1
                                                      ? kDccChecksumExplanations[selected.front()]
                                                  : any ? kDccSeveralChecksums
                                                        : kDccNoChecksum));
  ExplanationMemo->setPlainText(DccLabelText("Test will return true if " + FCopy->Describe()));
  FRefreshing = false;
}

// Writes what the controls show to the server and to FCopy, then redraws. Every selected kind gets
// all three settings, not only the one just changed: with rows 0 and 4 selected and the settings
// of 4 shown, a click on "And" also gives kind 0 the comparison and value of kind 4.
void TEditDccTestForm::UpdateTestValues(bool fromTimeout) {
  if (FRefreshing || !FCopy) return;
  if (const std::shared_ptr<TDccServer> server = ShownServer()) {
    bool ok = false;
    // Must be read before RefreshDisplay, which rewrites the field with the server's own timeout.
    // A number of 0 or less is dropped that way without a beep.
    const int timeout = TimeoutIntEdit->text().trimmed().toInt(&ok);
    if (ok && timeout > 0) {
      // The timeout goes to the listed server itself and not to the copy, so it doesn't wait for
      // OK.
      server->SetQueryTimeoutMs(timeout);
    } else if (!ok && fromTimeout) {
      platform::Beep();
    }
  }
  const QListWidgetItem* brand = BrandsListBox->currentItem();
  FCopy->SetServerId(
      brand != nullptr && BrandsListBox->row(brand) > 0 ? brand->data(kDccBrandIdRole).toInt() : 0);
  const int op = ChecksumOperatorRadioGroup->checkedId();
  const int valueOp = ReturnedValueRadioGroup->checkedId();
  const std::uint32_t value =
      DccValueOfText(platform::ToCodePage1252(ChecksumValueComboBox->currentText()));
  for (int k = 0; k < TDccTest::kKinds; ++k) {
    if (!ChecksumListBox->item(k)->isSelected()) continue;
    // Starts from the old condition, so a group with no button checked (-1) keeps its setting.
    TDccTest::TCondition condition = FCopy->Condition(k);
    if (op >= 0) condition.Operator = op;
    if (valueOp >= 0) condition.ValueOperator = valueOp;
    condition.Value = value;
    FCopy->SetCondition(k, condition);
  }
  RefreshDisplay();
}

void TEditDccTestForm::BrandsListBoxClick() {
  if (FRefreshing || !FCopy) return;
  const QListWidgetItem* item = BrandsListBox->currentItem();
  FCopy->SetServerId(
      item != nullptr && BrandsListBox->row(item) > 0 ? item->data(kDccBrandIdRole).toInt() : 0);
  RefreshDisplay();
}

// Runs when the memo loses focus and when Update is clicked. Each line is one host; outer blanks
// and empty lines are dropped, and a list equal to the present one starts no query.
void TEditDccTestForm::ServersMemoExit() {
  std::shared_ptr<TDccServerList> list = GlobalDccServerList();
  if (!list) return;
  TStringList lines;
  for (const QString& line : ServersMemo->toPlainText().split(QLatin1Char('\n'))) {
    const std::string host = TrimText(platform::ToCodePage1252(line));
    if (!host.empty()) lines.Add(host);
  }
  const QString shown = DccLabelText(lines.Text()).trimmed();
  // Written back only if cleaning changed something, as setPlainText resets the cursor and the
  // undo history.
  if (ServersMemo->toPlainText() != shown) ServersMemo->setPlainText(shown);
  if (lines.Text() == list->Hosts().Text()) return;
  setWindowTitle(QString::fromLatin1(kQueryingServersCaption));
  FQuerying = true;
  list->SetServerCommaText(true, lines.CommaText());
  // Starting a timer that already runs only restarts its interval, so a second change during a
  // query is polled by the same timer.
  FQueryTimer->start();
}

// Called on each timer tick and returns early until the list is done. A list that is gone counts
// as done, so the timer stops in that case too.
void TEditDccTestForm::QueryEnded() {
  std::shared_ptr<TDccServerList> list = GlobalDccServerList();
  if (list && list->SettingServers()) return;
  FQueryTimer->stop();
  FQuerying = false;
  setWindowTitle(platform::FromCodePage1252(FTest ? FTest->Name() : std::string()));
  // The list's own hosts (the built-in ones for none), unless the user is
  // typing new ones.
  if (list && !ServersMemo->hasFocus())
    ServersMemo->setPlainText(DccLabelText(list->Hosts().Text()).trimmed());
  // The brands come first: RefreshDisplay can make the copy's brand current only when it has a
  // row.
  FillBrands();
  RefreshDisplay();
}

// Takes a value typed but not yet finished with Return or a change of focus. It can't fail:
// unreadable text becomes DCC_TGTS_OK, so the answer is true each time.
bool TEditDccTestForm::TakeFields() {
  if (ChecksumValueComboBox->lineEdit()->isModified()) {
    ChecksumValueComboBox->lineEdit()->setModified(false);
    UpdateTestValues();
  }
  return true;
}

// Watches without consuming: the base's answer is returned, so the widgets still get their events.
// Moving over the hosts or the brands changes the hint under them; focus leaving the memo takes
// its hosts.
bool TEditDccTestForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter) {
    if (watched == ServersMemo->viewport()) ServerInfoLabel->setText(DccLabelText(kDccServersInfo));
    if (watched == BrandsListBox->viewport())
      ServerInfoLabel->setText(DccLabelText(kDccBrandsInfo));
  }
  if (watched == ServersMemo && event->type() == QEvent::FocusOut) ServersMemoExit();
  return QDialog::eventFilter(watched, event);
}

}  // namespace halvorn
