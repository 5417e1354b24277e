/*
 * Holds what the create dialogs share: the layout, the description memo and the way out. A derived
 * constructor makes its choice widget and passes it to Build; only after that may it call
 * ShowDescription, which needs the memo Build makes. Both buttons end in done, which has the
 * derived class make or drop its item through MakeChosen before the dialog ends.
 */
#include "ui/rules/create_new_item_form.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/memo_view_form.h"

namespace halvorn {

// Keeps only the pointer to descriptionTitle, so the text must outlive the dialog; string literals
// do.
TCreateNewItemForm::TCreateNewItemForm(QWidget* parent, const char* objectName, const char* title,
                                       const char* descriptionTitle)
    : QDialog(parent), FDescriptionTitle(descriptionTitle) {
  setObjectName(QString::fromLatin1(objectName));
  setWindowTitle(QString::fromLatin1(title));
}

void TCreateNewItemForm::Build(QWidget* choices) {
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  layout->addLayout(top, 1);
  top->addWidget(choices);
  auto* right = new QVBoxLayout;
  top->addLayout(right, 1);
  auto* label = new QLabel(QStringLiteral("Description:"), this);
  label->setObjectName(QStringLiteral("Label1"));
  right->addWidget(label);
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  Memo1->setMinimumWidth(320);
  // A text edit's mouse events go to its viewport, so the filter sits there and not on Memo1.
  Memo1->viewport()->installEventFilter(this);
  right->addWidget(Memo1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  OKButton = NewPushButton(this, buttons, "OKButton", "&OK");
  OKButton->setDefault(true);
  CancelButton = NewPushButton(this, buttons, "CancelButton", "&Cancel");
  layout->addLayout(buttons);
  connect(OKButton, &QPushButton::clicked, this, [this] { done(platform::mrOk); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(platform::mrCancel); });
}

void TCreateNewItemForm::ShowDescription(const QString& text) {
  Memo1->setPlainText(text);
  QTextCursor cursor = Memo1->textCursor();
  cursor.movePosition(QTextCursor::Start);
  Memo1->setTextCursor(cursor);
  Memo1->ensureCursorVisible();
}

void TCreateNewItemForm::Memo1DblClick() {
  ShowTextToRead(this, QString::fromLatin1(FDescriptionTitle),
                 platform::ToCodePage1252(Memo1->toPlainText()));
}

void TCreateNewItemForm::done(int result) {
  // Escape and the close box come here as rejections.
  MakeChosen(result == platform::mrOk);
  // The item is ready by now, so a caller woken by the end of the dialog can read it at once.
  QDialog::done(result == platform::mrOk ? platform::mrOk : platform::mrCancel);
}

bool TCreateNewItemForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Memo1->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    Memo1DblClick();
    // Swallows the double click, which would otherwise also select a word in the memo.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace halvorn
