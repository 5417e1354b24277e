#include "ui/widgets/password_confirmation_form.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/dialogs.h"
#include "ui/widgets/controls.h"

namespace halvorn {

TPasswordConfirmationForm::TPasswordConfirmationForm(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("PasswordConfirmationForm"));
  setWindowTitle(QString::fromLatin1(kPasswordConfirmationCaption));
  PromptLabel = new QLabel(QString::fromLatin1(kRetypePasswordText), this);
  PromptLabel->setObjectName(QStringLiteral("PromptLabel"));
  PasswordEdit = new QLineEdit(this);
  PasswordEdit->setObjectName(QStringLiteral("PasswordEdit"));
  PasswordEdit->setEchoMode(QLineEdit::Password);
  ShowStarsForPassword(PasswordEdit);
  OkButton = new QPushButton(QStringLiteral("&OK"), this);
  OkButton->setObjectName(QStringLiteral("OkButton"));
  OkButton->setDefault(true);
  CancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));
  CancelButton->setAutoDefault(false);
  connect(OkButton, &QPushButton::clicked, this, [this] { done(platform::mrOk); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(platform::mrCancel); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OkButton);
  buttons->addWidget(CancelButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PromptLabel);
  layout->addWidget(PasswordEdit);
  layout->addLayout(buttons);
  resize(260, sizeHint().height());
  PasswordEdit->setFocus();
}

QString TPasswordConfirmationForm::Text() const {
  return PasswordEdit->text();
}

void TPasswordConfirmationForm::reject() {
  done(platform::mrCancel);
}

void TPasswordConfirmationForm::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      done(platform::mrCancel);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      done(platform::mrOk);
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

}  // namespace halvorn
