#include "ui/widgets/memo_view_form.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/dialogs.h"
#include "platform/qt_text.h"

namespace halvorn {

TMemoViewForm::TMemoViewForm(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("MemoViewForm"));
  setWindowTitle(QString::fromLatin1(kMemoViewCaption));
  setSizeGripEnabled(true);
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  // "Courier New" where it is installed, else the system's fixed font.
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setFamilies({QStringLiteral("Courier New"), font.family()});
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  Memo1->setFont(font);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo1->setTabChangesFocus(true);
  OKBtn = new QPushButton(QStringLiteral("&OK"), this);
  OKBtn->setObjectName(QStringLiteral("OKBtn"));
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QStringLiteral("&Cancel"), this);
  CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
  CancelBtn->setAutoDefault(false);
  connect(OKBtn, &QPushButton::clicked, this, [this] { done(platform::mrOk); });
  connect(CancelBtn, &QPushButton::clicked, this, [this] { done(platform::mrCancel); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->addWidget(Memo1, 1);
  layout->addLayout(buttons);
  resize(520, 380);
}

void TMemoViewForm::SetText(const std::string& text) {
  QString shown = platform::FromCodePage1252(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  Memo1->setPlainText(shown);
}

std::string TMemoViewForm::Text() const {
  QString text = Memo1->toPlainText();
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return platform::ToCodePage1252(text);
}

void TMemoViewForm::showEvent(QShowEvent* event) {
  CancelBtn->setVisible(!Memo1->isReadOnly());
  QDialog::showEvent(event);
}

void TMemoViewForm::reject() {
  done(platform::mrCancel);
}

void TMemoViewForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    done(platform::mrCancel);
    return;
  }
  QDialog::keyPressEvent(event);
}

void ShowTextToRead(QWidget* parent, const QString& caption, const std::string& text) {
  TMemoViewForm form(parent);
  form.setWindowTitle(caption);
  form.SetText(text);
  form.Memo1->setReadOnly(true);
  form.exec();
}

}  // namespace halvorn
