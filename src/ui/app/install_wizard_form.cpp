#include "ui/app/install_wizard_form.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <initializer_list>

#include "platform/desktop_help.h"

namespace halvorn {

namespace {

QLabel* WizardText(QWidget* parent, QLayout* layout, const char* text, bool bold = false) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setWordWrap(true);
  if (bold) {
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    label->setFont(font);
  }
  layout->addWidget(label);
  return label;
}

QGroupBox* WizardGroup(QWidget* parent, QLayout* layout, const char* name, const char* caption,
                       std::initializer_list<const char*> answers) {
  auto* group = new QGroupBox(QString::fromUtf8(caption), parent);
  group->setObjectName(QString::fromLatin1(name));
  auto* column = new QVBoxLayout(group);
  auto* buttons = new QButtonGroup(group);
  int index = 0;
  for (const char* answer : answers) {
    auto* radio = new QRadioButton(QString::fromUtf8(answer), group);
    radio->setObjectName(QString::fromLatin1(name) + QString::number(index));
    buttons->addButton(radio, index);
    column->addWidget(radio);
    if (index == 0) radio->setChecked(true);
    ++index;
  }
  layout->addWidget(group);
  return group;
}

}  // namespace

TInstallWizardForm::TInstallWizardForm()
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("InstallWizardForm"));
  setWindowTitle(QStringLiteral("Halvorn Setup Wizard"));
  auto* outer = new QVBoxLayout(this);
  PageControl = new QStackedWidget(this);
  PageControl->setObjectName(QStringLiteral("PageControl"));
  outer->addWidget(PageControl, 1);

  const auto page = [this]() {
    auto* sheet = new QWidget(PageControl);
    auto* layout = new QVBoxLayout(sheet);
    PageControl->addWidget(sheet);
    return std::make_pair(sheet, layout);
  };
  {
    auto [sheet, layout] = page();
    WizardText(sheet, layout, "Welcome to Halvorn!", true);
    WizardText(sheet, layout, "Halvorn comes preconfigured with settings suitable for most users.");
    WizardText(sheet, layout,
               "Answering the questions in this wizard will customize Halvorn to suit your "
               "individual needs.");
    layout->addStretch();
  }
  {
    auto [sheet, layout] = page();
    WizardText(sheet, layout, "What level of control would you like?", true);
    LevelRadioGroup = WizardGroup(sheet, layout, "LevelRadioGroup", "Level",
                                  {"&Keep it simple (Lite Mode)", "&More options (Advanced Mode)",
                                   "&Full options (Power User)"});
    layout->addStretch();
  }
  {
    auto [sheet, layout] = page();
    WizardText(sheet, layout, "Do you subscribe to any mailing lists?", true);
    BulkMailRadioGroup = WizardGroup(sheet, layout, "BulkMailRadioGroup", "Bulk mail",
                                     {"&Yes", "&No", "&I Don't Know"});
    layout->addStretch();
  }
  {
    auto [sheet, layout] = page();
    WizardText(sheet, layout, "Do you want Halvorn to block images from unapproved senders?",
               true);
    PicturesRadioGroup = WizardGroup(
        sheet, layout, "PicturesRadioGroup", "Pictures",
        {"&Yes - Only From People I Have Approved.", "&No - Never Block Images"});
    WizardText(sheet, layout,
               "Viewing images from Spammers can confirm your address resulting in more spam "
               "and/or leak private information.");
    layout->addStretch();
  }
  {
    auto [sheet, layout] = page();
    WizardText(sheet, layout, "Do you want protection from viruses and other dangerous content?",
               true);
    SecurityRadioGroup = WizardGroup(
        sheet, layout, "SecurityRadioGroup", "Security",
        {"&High - Protect me against anything suspicious.",
         "&Medium - Warn against dangerous files.", "&Low - Only clear dangers.",
         "&Off - All virus protection off."});
    layout->addStretch();
  }
  {
    auto [sheet, layout] = page();
    WizardText(sheet, layout,
               "Would you like Halvorn to scan your Address book and existing emails to create a "
               "list of people who's mail you never want to block?",
               true);
    WizardText(sheet, layout, "(This takes a little while but is strongly recommended.)");
    WhitelistRadioGroup = WizardGroup(sheet, layout, "WhitelistRadioGroup", "Whitelist",
                                      {"&Yes - Scan now", "&No - Scan later"});
    layout->addStretch();
  }

  auto* buttons = new QHBoxLayout();
  const auto button = [&](const char* name, const char* text) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    buttons->addWidget(b);
    return b;
  };
  HelpButton = button("HelpButton", "&Help");
  buttons->addStretch();
  CancelButton = button("CancelButton", "&Close");
  BackButton = button("BackButton", "&<< Back");
  NextButton = button("NextButton", "Next &>>");
  Button1 = button("Button1", "&Finish");
  outer->addLayout(buttons);
  connect(NextButton, &QPushButton::clicked, this, [this] { NextButtonClick(); });
  connect(BackButton, &QPushButton::clicked, this, [this] { BackButtonClick(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
  connect(HelpButton, &QPushButton::clicked, this, [this] { HelpButtonClick(); });

  resize(480, 320);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // FormCreate: page 1, and every other window waits for the answers.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window == this || !window->isEnabled()) continue;
    window->setEnabled(false);
    FDisabled.emplace_back(window);
  }
  ShowPage(1);
}

TInstallWizardForm::~TInstallWizardForm() { ReleaseWindows(); }

void TInstallWizardForm::ReleaseWindows() {
  for (const QPointer<QWidget>& window : FDisabled)
    if (window) window->setEnabled(true);
  FDisabled.clear();
}

int TInstallWizardForm::CurrentPage() const { return PageControl->currentIndex() + 1; }

void TInstallWizardForm::ShowPage(int page) {
  PageControl->setCurrentIndex(std::clamp(page, 1, kPageCount) - 1);
  UpdateButtons();
}

void TInstallWizardForm::UpdateButtons() {
  const int page = CurrentPage();
  const bool last = page == kPageCount;
  BackButton->setEnabled(page > 1);
  NextButton->setVisible(!last);
  Button1->setVisible(last);
  // Return answers Next, or Finish on the last page.
  NextButton->setDefault(!last);
  Button1->setDefault(last);
  // The focus follows into the page, so the keyboard reaches its answers.
  if (QWidget* sheet = PageControl->currentWidget()) {
    for (QWidget* child : sheet->findChildren<QRadioButton*>())
      if (static_cast<QRadioButton*>(child)->isChecked()) {
        child->setFocus();
        return;
      }
  }
  (last ? Button1 : NextButton)->setFocus();
}

int TInstallWizardForm::ItemIndex(const QGroupBox* group) {
  if (group == nullptr) return -1;
  const auto* buttons = group->findChild<QButtonGroup*>();
  return buttons != nullptr ? buttons->checkedId() : -1;
}

void TInstallWizardForm::SetItemIndex(QGroupBox* group, int index) {
  if (group == nullptr) return;
  auto* buttons = group->findChild<QButtonGroup*>();
  if (buttons == nullptr) return;
  if (QAbstractButton* radio = buttons->button(index)) radio->setChecked(true);
}

void TInstallWizardForm::NextButtonClick() {
  if (CurrentPage() < kPageCount) ShowPage(CurrentPage() + 1);
}

void TInstallWizardForm::BackButtonClick() {
  if (CurrentPage() > 1) ShowPage(CurrentPage() - 1);
}

void TInstallWizardForm::Button1Click() { Finish(kResultOk); }

void TInstallWizardForm::CancelButtonClick() { Finish(kResultCancel); }

void TInstallWizardForm::HelpButtonClick() {
  platform::CallHelpHandler(HelpContextOf(CurrentPage()));
}

void TInstallWizardForm::Finish(int result) {
  if (FResult != 0) return;
  FResult = result;
  // "&Finish" counts as moving past the last page.
  FClosedOnPage = result == kResultOk ? kPageCount + 1 : CurrentPage();
  hide();
  if (OnClose) OnClose();
}

void TInstallWizardForm::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    QPushButton* button = focused != nullptr && focused->isVisible() && focused->isEnabled()
                              ? focused
                              : (CurrentPage() == kPageCount ? Button1 : NextButton);
    event->accept();
    button->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TInstallWizardForm::closeEvent(QCloseEvent* event) {
  // The close box is "&Close".
  event->ignore();
  Finish(kResultCancel);
}

}  // namespace halvorn
