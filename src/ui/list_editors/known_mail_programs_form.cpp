#include "ui/list_editors/known_mail_programs_form.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "platform/file_choosers.h"
#include "platform/qt_text.h"

namespace halvorn {

namespace {

constexpr const char* kMailProgramModeTexts[] = {
    "Intercept connections.", "Never Intercept connections.", "Block Internet access."};

QGroupBox* MakeMailProgramModeGroup(QWidget* parent, const char* name, const char* caption,
                         QButtonGroup*& buttons) {
  auto* group = new QGroupBox(QString::fromLatin1(caption), parent);
  group->setObjectName(QString::fromLatin1(name));
  buttons = new QButtonGroup(group);
  auto* layout = new QVBoxLayout(group);
  for (int mode = 0; mode < 3; ++mode) {
    auto* radio = new QRadioButton(QString::fromLatin1(kMailProgramModeTexts[mode]), group);
    radio->setObjectName(QString::fromLatin1(name) + QString::number(mode));
    buttons->addButton(radio, mode);
    layout->addWidget(radio);
  }
  return group;
}

bool MailProgramFolderExists(const std::string& folder) {
  std::error_code error;
  return !folder.empty() && std::filesystem::is_directory(folder, error);
}

}  // namespace

TKnownMailProgramsForm::TKnownMailProgramsForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("KnownMailProgramsForm"));
  setWindowTitle(QString::fromLatin1(kKnownMailProgramsCaption));
  ListLabel = new QLabel(QStringLiteral("Known Mail Progams:"), this);
  ListLabel->setObjectName(QStringLiteral("ListLabel"));
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->setMinimumWidth(320);
  CheckBox1 = new QCheckBox(QStringLiteral("Allow background sends."), this);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  PopRadioGroup = MakeMailProgramModeGroup(this, "PopRadioGroup", "Downloading Mail (POP)", PopButtons);
  SmtpRadioGroup = MakeMailProgramModeGroup(this, "SmtpRadioGroup", "Sending Mail (SMTP)", SmtpButtons);
  AddButton = new QPushButton(QStringLiteral("Add..."), this);
  AddButton->setObjectName(QStringLiteral("AddButton"));
  OkButton = new QPushButton(QStringLiteral("&OK"), this);
  OkButton->setObjectName(QStringLiteral("OkButton"));
  OkButton->setDefault(true);
  CancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));

  auto* decisions = new QVBoxLayout;
  decisions->addWidget(CheckBox1);
  decisions->addWidget(PopRadioGroup);
  decisions->addWidget(SmtpRadioGroup);
  decisions->addStretch(1);
  auto* middle = new QHBoxLayout;
  middle->addWidget(ListBox1, 1);
  middle->addLayout(decisions);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(AddButton);
  buttons->addStretch(1);
  buttons->addWidget(OkButton);
  buttons->addWidget(CancelButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(ListLabel);
  layout->addLayout(middle, 1);
  layout->addLayout(buttons);

  connect(ListBox1, &QListWidget::currentRowChanged, this, [this] {
    if (!FRefreshing) ListBox1Click();
  });
  connect(CheckBox1, &QCheckBox::clicked, this, [this] { CheckBox1Click(); });
  connect(PopButtons, &QButtonGroup::idClicked, this, [this] { PopRadioGroupClick(); });
  connect(SmtpButtons, &QButtonGroup::idClicked, this, [this] { SmtpRadioGroupClick(); });
  connect(AddButton, &QPushButton::clicked, this, [this] { AddButtonClick(); });
  connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

  FCopy.Assign(MailProgramList());
  FillList();
  ListBox1Click();
}

TKnownMailProgramsForm::~TKnownMailProgramsForm() = default;

void TKnownMailProgramsForm::done(int result) {
  if (result == QDialog::Accepted) MailProgramList().Assign(FCopy);
  QDialog::done(result);
}

void TKnownMailProgramsForm::FillList() {
  FRefreshing = true;
  ListBox1->clear();
  for (int i = 0; i < FCopy.Count(); ++i)
    ListBox1->addItem(platform::FromCodePage1252(FCopy.Items(i).Path));
  FRefreshing = false;
}

TMailProgramInfo* TKnownMailProgramsForm::Selected() {
  const int row = ListBox1->currentRow();
  if (row < 0 || row >= FCopy.Count()) return nullptr;
  return &FCopy.Items(row);
}

void TKnownMailProgramsForm::ListBox1Click() {
  const bool any = FCopy.Count() > 0;
  CheckBox1->setVisible(any);
  PopRadioGroup->setVisible(any);
  SmtpRadioGroup->setVisible(any);
  if (!any) return;
  if (ListBox1->currentRow() < 0) {
    FRefreshing = true;
    ListBox1->setCurrentRow(0);
    FRefreshing = false;
  }
  const TMailProgramInfo* info = Selected();
  if (info == nullptr) return;
  FRefreshing = true;
  CheckBox1->setChecked(info->AllowBackgroundSends);
  if (QAbstractButton* pop = PopButtons->button(info->PopMode)) pop->setChecked(true);
  if (QAbstractButton* smtp = SmtpButtons->button(info->SmtpMode)) smtp->setChecked(true);
  FRefreshing = false;
}

void TKnownMailProgramsForm::CheckBox1Click() {
  if (FRefreshing) return;
  if (TMailProgramInfo* info = Selected()) info->AllowBackgroundSends = CheckBox1->isChecked();
}

void TKnownMailProgramsForm::PopRadioGroupClick() {
  if (FRefreshing) return;
  TMailProgramInfo* info = Selected();
  const int mode = PopButtons->checkedId();
  if (info != nullptr && mode >= 0) info->PopMode = static_cast<std::uint8_t>(mode);
}

void TKnownMailProgramsForm::SmtpRadioGroupClick() {
  if (FRefreshing) return;
  TMailProgramInfo* info = Selected();
  const int mode = SmtpButtons->checkedId();
  if (info != nullptr && mode >= 0) info->SmtpMode = static_cast<std::uint8_t>(mode);
}

void TKnownMailProgramsForm::AddButtonClick() {
  platform::TFileChoice choice;
  choice.Filter = "All files (*)";
  if (!FChooserUsed) {
    // Later choices start where the chooser was left.
    if (MailProgramFolderExists(kKnownMailProgramsFolder)) {
      choice.Folder = kKnownMailProgramsFolder;
    } else if (const TMailProgramInfo* info = Selected()) {
      const std::string folder = std::filesystem::path(info->Path).parent_path().string();
      if (MailProgramFolderExists(folder)) choice.Folder = folder;
    }
  }
  FChooserUsed = true;
  const std::string path = platform::ChooseFileToOpen(choice);
  if (path.empty()) return;
  auto info = std::make_unique<TMailProgramInfo>();
  info->Path = path;
  FCopy.Add(std::move(info));
  FillList();
  FRefreshing = true;
  ListBox1->setCurrentRow(FCopy.Count() - 1);
  FRefreshing = false;
  ListBox1Click();
}

}  // namespace halvorn
