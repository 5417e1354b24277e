#include "ui/main_window/lite_security_form.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>

#include "foundation/log/log_sink.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "processing/protection_action.h"
#include "processing/security_tests.h"

namespace halvorn {

TSecurityLevelWords SecurityLevelWords(int n) {
  if (n <= 0) return {"All security protection is OFF.", true};
  if (n <= 2) return {"Protection level is Low.", false};
  if (n <= 17) return {"Protection level is Moderate.", false};
  if (n <= 22) return {"Protection level is High.", false};
  return {"Protection level is Extreme.  Warning: This setting is higher than most people would "
          "be choose.",
          true};
}

std::string LiteSecurityLabelText(int highest) {
  if (highest <= 0)
    return std::string(kLiteSecurityIntro) + "\n" + SecurityLevelWords(0).Words + "\n" +
           kLiteSecurityNone;
  return std::string(kLiteSecurityIntro) + "\n" + SecurityLevelWords(highest).Words;
}

TLiteSecurityForm::TLiteSecurityForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("LiteSecurityForm"));
  setWindowTitle(QString::fromLatin1(kLiteSecurityCaption));
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  CheckListBox1 = new QListWidget(this);
  CheckListBox1->setObjectName(QStringLiteral("CheckListBox1"));
  CheckListBox1->setAccessibleName(QStringLiteral("Security checks"));
  CheckListBox1->setWordWrap(true);
  ApplyButton = new QPushButton(QStringLiteral("&Apply"), this);
  ApplyButton->setObjectName(QStringLiteral("ApplyButton"));
  ApplyButton->setAutoDefault(false);
  OKButton = new QPushButton(QStringLiteral("&OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setDefault(true);
  CancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));
  CancelButton->setAutoDefault(false);
  connect(CheckListBox1, &QListWidget::itemChanged, this, [this](QListWidgetItem*) {
    if (!FFilling) CheckListBox1ClickCheck();
  });
  connect(ApplyButton, &QPushButton::clicked, this, [this] { ApplyButtonClick(); });
  connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(platform::mrCancel); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ApplyButton);
  buttons->addWidget(OKButton);
  buttons->addWidget(CancelButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  layout->addWidget(CheckListBox1, 1);
  layout->addLayout(buttons);
  resize(660, 560);
}

TLiteSecurityForm::~TLiteSecurityForm() {
  // The states go to the action once more after OK.
  if (FClosedWithOk && FAction) {
    try {
      ApplyButtonClick();
    } catch (const std::exception& e) {
      Log("Error", std::string("Applying the security checks failed: ") + e.what(), 10, true);
    }
  }
}

int TLiteSecurityForm::Execute(std::shared_ptr<TQuorvantisAction> action) {
  FAction = std::move(action);
  if (!FAction) {
    setResult(platform::mrAbort);
    return platform::mrAbort;
  }
  const TProtectionSettings settings = FAction->Settings();
  FFilling = true;
  CheckListBox1->clear();
  for (int n = 1; n <= kSecurityTestCount; ++n) {
    auto* item = new QListWidgetItem(platform::FromCodePage1252(SecurityTestDescription(n)),
                                     CheckListBox1);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(settings.SecurityTests[n - 1] ? Qt::Checked : Qt::Unchecked);
  }
  FFilling = false;
  UpdateLabel();
  ApplyButton->setEnabled(false);
  if (CheckListBox1->count() > 0) CheckListBox1->setCurrentRow(0);
  return exec();
}

void TLiteSecurityForm::UpdateLabel() {
  int highest = 0;
  for (int i = 0; i < CheckListBox1->count(); ++i)
    if (CheckListBox1->item(i)->checkState() == Qt::Checked) highest = i + 1;
  Label1->setText(platform::FromCodePage1252(LiteSecurityLabelText(highest)));
}

void TLiteSecurityForm::CheckListBox1ClickCheck() {
  ApplyButton->setEnabled(true);
  UpdateLabel();
}

void TLiteSecurityForm::ApplyButtonClick() {
  if (!FAction) return;
  std::array<bool, kSecurityTestCount> states{};
  for (int i = 0; i < CheckListBox1->count() && i < kSecurityTestCount; ++i)
    states[i] = CheckListBox1->item(i)->checkState() == Qt::Checked;
  FAction->ChangeSettings([&states](TProtectionSettings& settings) {
    for (int i = 0; i < kSecurityTestCount; ++i) settings.SecurityTests[i] = states[i];
  });
  ApplyButton->setEnabled(false);
}

void TLiteSecurityForm::OKButtonClick() {
  ApplyButtonClick();
  FClosedWithOk = true;
  done(platform::mrOk);
}

void TLiteSecurityForm::reject() {
  done(platform::mrCancel);
}

void TLiteSecurityForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    done(platform::mrCancel);
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace halvorn
