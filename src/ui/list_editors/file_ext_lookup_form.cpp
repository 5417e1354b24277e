#include "ui/list_editors/file_ext_lookup_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "foundation/app/log.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/string_list.h"
#include "lists/file_extensions.h"
#include "platform/dialogs.h"
#include "platform/file_choosers.h"
#include "platform/qt_text.h"
#include "ui/widgets/controls.h"

namespace halvorn {

namespace {

using platform::FromCodePage1252;
using platform::ToCodePage1252;

// The risk list's items stand for the risks -1 to 3.
constexpr const char* kRiskNames[] = {"Unknown", "low", "moderate", "high", "very high"};

QString MemoTextOf(const TStringList& lines) {
  QString text;
  for (int i = 0; i < lines.Count(); ++i) {
    if (i > 0) text += QLatin1Char('\n');
    text += FromCodePage1252(lines[i]);
  }
  return text;
}

TStringList LinesOfMemo(const QPlainTextEdit* memo) {
  TStringList lines;
  lines.SetText(ToCodePage1252(memo->toPlainText()));
  return lines;
}

QLabel* NewFileExtLabel(const char* caption, const char* name, QWidget* parent) {
  auto* label = new QLabel(QString::fromLatin1(caption), parent);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

QPushButton* NewFileExtButton(const char* caption, const char* name, QWidget* parent) {
  auto* button = new QPushButton(QString::fromLatin1(caption), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoDefault(false);
  return button;
}

QPlainTextEdit* NewFileExtMemo(const char* name, QWidget* parent) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(QString::fromLatin1(name));
  memo->setTabChangesFocus(true);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  return memo;
}

}  // namespace

TFileExtLookupForm::TFileExtLookupForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName(QStringLiteral("FileExtLookupForm"));
  setWindowTitle(QString::fromLatin1(kFileExtLookupCaption));
  BuildControls();
  setFixedSize(460, 430);
  for (QWidget* child : {static_cast<QWidget*>(ExtComboBox), static_cast<QWidget*>(ExtComboBox->lineEdit())})
    child->installEventFilter(this);
}

TFileExtLookupForm::~TFileExtLookupForm() = default;

void TFileExtLookupForm::BuildControls() {
  Label1 = NewFileExtLabel("Please type or select the file extension:", "Label1", this);
  ExtComboBox = new QComboBox(this);
  ExtComboBox->setObjectName(QStringLiteral("ExtComboBox"));
  ExtComboBox->setEditable(true);
  // What is typed is looked up, never added as an item by Enter; no
  // completion changes it under the user's hands.
  ExtComboBox->setInsertPolicy(QComboBox::NoInsert);
  ExtComboBox->setCompleter(nullptr);
  ExtComboBox->setMaxVisibleItems(16);
  DeleteButton = NewFileExtButton("Delete...", "DeleteButton", this);

  Label2 = NewFileExtLabel("Risk associated with this file type is:", "Label2", this);
  RiskComboBox = new QComboBox(this);
  RiskComboBox->setObjectName(QStringLiteral("RiskComboBox"));
  for (const char* name : kRiskNames) RiskComboBox->addItem(QString::fromLatin1(name));
  RiskComboBox->setCurrentIndex(-1);

  Label3 = NewFileExtLabel("This file extension is the same as the file extention:", "Label3",
                           this);
  AliasEdit = new QLineEdit(this);
  AliasEdit->setObjectName(QStringLiteral("AliasEdit"));
  AliasEdit->setMaximumWidth(90);

  Label4 = NewFileExtLabel("Information", "Label4", this);
  InfoMemo = NewFileExtMemo("InfoMemo", this);
  InfoMemo->setPlainText(QString::fromLatin1(kSelectExtensionText));
  Label5 = NewFileExtLabel("References", "Label5", this);
  RefMemo = NewFileExtMemo("RefMemo", this);

  DontPromptCheckBox =
      new QCheckBox(QStringLiteral("Don't prompt me to save changes."), this);
  DontPromptCheckBox->setObjectName(QStringLiteral("DontPromptCheckBox"));
  SaveButton = NewFileExtButton("Save Changes", "SaveButton", this);
  SaveButton->setEnabled(false);
  ExitButton = NewFileExtButton("&Exit", "ExitButton", this);

  auto* extension = new QHBoxLayout;
  extension->addWidget(ExtComboBox, 1);
  extension->addWidget(DeleteButton);
  auto* risk = new QGridLayout;
  risk->addWidget(Label2, 0, 0);
  risk->addWidget(RiskComboBox, 0, 1);
  risk->addWidget(Label3, 1, 0);
  risk->addWidget(AliasEdit, 1, 1);
  risk->setColumnStretch(0, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(DontPromptCheckBox);
  bottom->addStretch();
  bottom->addWidget(SaveButton);
  bottom->addWidget(ExitButton);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(4);
  layout->addWidget(Label1);
  layout->addLayout(extension);
  layout->addLayout(risk);
  layout->addWidget(Label4);
  layout->addWidget(InfoMemo, 3);
  layout->addWidget(Label5);
  layout->addWidget(RefMemo, 1);
  layout->addLayout(bottom);

  connect(ExtComboBox, &QComboBox::editTextChanged, this, [this] { ExtComboBoxChange(); });
  connect(ExtComboBox, &QComboBox::activated, this, [this] { ExtComboBoxChange(); });
  connect(RiskComboBox, &QComboBox::currentIndexChanged, this, [this] { DataChange(); });
  connect(AliasEdit, &QLineEdit::textChanged, this, [this] { DataChange(); });
  connect(InfoMemo, &QPlainTextEdit::textChanged, this, [this] { DataChange(); });
  connect(RefMemo, &QPlainTextEdit::textChanged, this, [this] { DataChange(); });
  connect(DeleteButton, &QPushButton::clicked, this, [this] { DeleteButtonClick(); });
  connect(SaveButton, &QPushButton::clicked, this, [this] { SaveButtonClick(); });
  connect(ExitButton, &QPushButton::clicked, this, [this] { ExitButtonClick(); });
}

void TFileExtLookupForm::FSetFileExtensionList(std::shared_ptr<TFileExtensionList> table) {
  FTable = std::move(table);
  FillList();
}

void TFileExtLookupForm::FillList() {
  const std::string current = FCurrent ? FCurrent->Extension : std::string();
  const QString typed = ExtComboBox->currentText();
  FItemEntries.clear();
  QStringList items;
  int row = -1;
  const int count = FTable ? FTable->Count() : 0;
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<TFileExtension> entry = FTable->Items(i);
    if (!entry) continue;
    if (!current.empty() && entry->Extension == current) row = static_cast<int>(FItemEntries.size());
    FItemEntries.push_back(entry);
    items.append(FromCodePage1252(entry->Extension));
  }
  {
    // Refilling chooses nothing: the entry shown stays.
    const QSignalBlocker blocker(ExtComboBox);
    ExtComboBox->clear();
    ExtComboBox->addItems(items);
    ExtComboBox->setCurrentIndex(row);
    if (row < 0) ExtComboBox->setEditText(typed);
  }
  setWindowTitle(QString::fromLatin1(kFileExtLookupCaption) +
                 QStringLiteral(". Currently %1 known file extensions recorded.").arg(count));
}

std::string TFileExtLookupForm::TypedExtension() const {
  return NormalFileExtension(ToCodePage1252(ExtComboBox->currentText()));
}

void TFileExtLookupForm::ShowCurrent() {
  FUpdating = true;
  if (!FCurrent || FCurrent->IsEmpty()) {
    const std::string typed = TypedExtension();
    InfoMemo->setPlainText(typed.empty() ? QString()
                                         : FromCodePage1252("Sorry, no information found for \"." +
                                                            typed + "\""));
    RefMemo->clear();
    AliasEdit->clear();
    RiskComboBox->setCurrentIndex(0);
  } else {
    // A copy read under the table's lock: the processing may change the
    // entry meanwhile (the link server's risk change).
    std::unique_ptr<TFileExtension> entry = FTable->FindCopy(FCurrent->Extension);
    const TFileExtension shown = entry ? *entry : TFileExtension{};
    InfoMemo->setPlainText(MemoTextOf(shown.Descriptions));
    RefMemo->setPlainText(MemoTextOf(shown.URLs));
    RiskComboBox->setCurrentIndex(shown.Risk < kRiskNotSet || shown.Risk > kRiskVeryHigh
                                      ? -1
                                      : shown.Risk + 1);
    AliasEdit->setText(FromCodePage1252(shown.Alias));
  }
  FUpdating = false;
}

void TFileExtLookupForm::DataChange() {
  if (!FUpdating) SaveButton->setEnabled(true);
}

void TFileExtLookupForm::ExtComboBoxChange() {
  if (FUpdating || !FTable) return;
  const QString chosen = ExtComboBox->currentText();
  if (SavePendingChange()) {
    // The refill showed the saved entry; the box shows the choice again.
    const QSignalBlocker blocker(ExtComboBox);
    const int row = ExtComboBox->findText(chosen, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    ExtComboBox->setCurrentIndex(row);
    if (row < 0) ExtComboBox->setEditText(chosen);
  }
  SaveButton->setEnabled(false);
  const int row = ExtComboBox->findText(chosen, Qt::MatchFixedString | Qt::MatchCaseSensitive);
  if (row >= 0 && row < static_cast<int>(FItemEntries.size())) {
    FCurrent = FItemEntries[static_cast<std::size_t>(row)];
  } else {
    int index = 0;
    const std::string typed = TypedExtension();
    FCurrent = !typed.empty() && FTable->Find(typed, index) ? FTable->Items(index) : nullptr;
  }
  ShowCurrent();
}

void TFileExtLookupForm::ExtComboBoxExit() {
  if (!FTable) return;
  const std::string typed = TypedExtension();
  if (typed.empty()) return;
  if (FCurrent && FTable->IndexOf(FCurrent.get()) >= 0 &&
      NormalFileExtension(FCurrent->Extension) == typed)
    return;
  FCurrent = FTable->FindOrAdd(typed);
}

bool TFileExtLookupForm::SavePendingChange() {
  if (!SaveButton->isEnabled() || !FCurrent) return false;
  if (!DontPromptCheckBox->isChecked() &&
      platform::QuorMessageDlg(kSaveExtensionQuestion, platform::mtConfirmation,
                               platform::mbYes | platform::mbNo, "", 0, "", 0,
                               platform::mrNo) != platform::mrYes)
    return false;
  SaveButtonClick();
  return true;
}

void TFileExtLookupForm::SaveButtonClick() {
  SaveButton->setEnabled(false);
  if (!FCurrent || !FTable) return;
  const std::string alias = NormalFileExtension(ToCodePage1252(AliasEdit->text()));
  const std::int32_t risk = RiskComboBox->currentIndex() - 1;
  const TStringList descriptions = LinesOfMemo(InfoMemo);
  const TStringList references = LinesOfMemo(RefMemo);
  FTable->Update(FCurrent->Extension, [&](TFileExtension& entry) {
    entry.Alias = alias;
    entry.Risk = risk;
    entry.Descriptions = descriptions;
    entry.URLs = references;
  });
  // Update finds the entry by its extension: it is the current one, or the
  // one that took its place in the table.
  int index = 0;
  if (FTable->Find(FCurrent->Extension, index)) FCurrent = FTable->Items(index);
  FillList();
  FTableChanged = true;
}

void TFileExtLookupForm::DeleteButtonClick() {
  const int index = FCurrent && FTable ? FTable->IndexOf(FCurrent.get()) : -1;
  if (index < 0) {
    platform::Beep();
    return;
  }
  if (platform::QuorMessageDlg(kDeleteExtensionQuestion, platform::mtConfirmation,
                               platform::mbYes | platform::mbNo, "", 0, "", 0,
                               platform::mrNo) != platform::mrYes)
    return;
  FTable->Delete(index);
  FCurrent.reset();
  {
    const QSignalBlocker blocker(ExtComboBox);
    ExtComboBox->setCurrentIndex(-1);
    ExtComboBox->setEditText(QString());
  }
  ShowCurrent();
  SaveButton->setEnabled(false);
  FillList();
  FTableChanged = true;
}

void TFileExtLookupForm::ExitButtonClick() {
  if (FExiting) return;
  FExiting = true;
  // A change still pending is saved (or dropped) as choosing another
  // extension would.
  SavePendingChange();
  SaveButton->setEnabled(false);
  if (FTableChanged && FTable &&
      platform::QuorMessageDlg(kSaveTableQuestion, platform::mtConfirmation,
                               platform::mbYes | platform::mbNo, "", 0, "", 0,
                               platform::mrNo) == platform::mrYes) {
    const std::string path = GetFileExtensionsFilePath("Global");
    const std::string error = FTable->SaveToFile(path);
    if (!error.empty()) {
      // The table in memory keeps the changes; the user hears why the file
      // does not.
      Log("Main", "The file-extension table was not saved: " + error, 5, true);
      platform::QuorMessageDlg(error, platform::mtError, platform::mbOK, "", 0, "", 0,
                               platform::mrOk);
    }
  }
  FExiting = false;
  QDialog::done(platform::mrOk);
}

void TFileExtLookupForm::reject() {
  ExitButtonClick();
}

bool TFileExtLookupForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut &&
      (watched == ExtComboBox || watched == ExtComboBox->lineEdit()) &&
      FocusLeavesTheControl(static_cast<QFocusEvent*>(event)))
    ExtComboBoxExit();
  return QDialog::eventFilter(watched, event);
}

}  // namespace halvorn
