/*
 * Offers the action classes as radio buttons and turns the chosen one into an action when the
 * dialog closes with OK. A button's id is the link between the parts: ChosenClassName uses it to
 * look up the class name, which RadioGroup1Click needs for the description and done for creating
 * the action. Double clicks on the description come in through eventFilter and open it in a window
 * of its own.
 */
#include "ui/create_new_action_form.h"

#include <QButtonGroup>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "foundation/text/text_normalisation.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "ui/action_pages.h"
#include "ui/controls.h"
#include "ui/memo_view_form.h"

namespace halvorn {

namespace {


}  // namespace

TCreateNewActionForm::TCreateNewActionForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CreateNewActionForm"));
  setWindowTitle(QStringLiteral("Create New Action"));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  layout->addLayout(top, 1);
  RadioGroup1 = new QGroupBox(QStringLiteral("Select Action Type"), this);
  RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
  auto* radios = new QVBoxLayout(RadioGroup1);
  RadioGroup1Buttons = new QButtonGroup(RadioGroup1);
  int index = 0;
  for (const TActionClassEntry* entry : OfferedActionClasses()) {
    auto* radio = new QRadioButton(QString::fromLatin1(entry->Choice), RadioGroup1);
    radio->setObjectName(QStringLiteral("RadioGroup1Item%1").arg(index));
    radios->addWidget(radio);
    // Ids count up from 0 in step with FClassNames, so a checked id is also the index of its class
    // name. Leaving out one of the two for an entry would shift every later choice to the wrong
    // class.
    RadioGroup1Buttons->addButton(radio, index++);
    FClassNames.push_back(entry->ClassName);
  }
  top->addWidget(RadioGroup1);
  auto* right = new QVBoxLayout;
  top->addLayout(right, 1);
  const TDescribedChoiceControls made = NewDescribedChoiceControls(this, right, layout, this);
  Memo1 = made.Memo1;
  OKButton = made.OKButton;
  CancelButton = made.CancelButton;
  connect(RadioGroup1Buttons, &QButtonGroup::idClicked, this, [this] { RadioGroup1Click(); });
  // The first choice is made when the dialog opens.
  if (QAbstractButton* first = RadioGroup1Buttons->button(0)) first->setChecked(true);
  // setChecked does not emit idClicked, so the first description has to be filled in by hand.
  RadioGroup1Click();
}

std::string TCreateNewActionForm::ChosenClassName() const {
  const int chosen = RadioGroup1Buttons->checkedId();
  // checkedId is -1 when no button is checked, which gives the empty name.
  if (chosen < 0 || chosen >= static_cast<int>(FClassNames.size())) return {};
  return FClassNames[static_cast<std::size_t>(chosen)];
}

void TCreateNewActionForm::RadioGroup1Click() {
  const TActionClassEntry* entry = FindActionClassEntry(ChosenClassName());
  ShowDescription(Memo1, entry != nullptr ? StoredTextForMemo(entry->Description) : QString());
}

void TCreateNewActionForm::Memo1DblClick() {
  ShowTextToRead(this, QStringLiteral("Description of Action"),
                 platform::ToCodePage1252(Memo1->toPlainText()));
}

void TCreateNewActionForm::done(int result) {
  // Only OK makes the action; Escape and the close box come here as
  // rejections.
  FResult = nullptr;
  // The action is made before QDialog::done, which closes the dialog and emits its signals, so
  // Result() is ready for whoever handles them. Clearing FResult first keeps an action from an
  // earlier run out of a cancelled one.
  if (result == platform::mrOk) {
    const std::string className = ChosenClassName();
    if (!className.empty()) FResult = CreateActionFromClassName(className);
  }
  // Callers see two results only: whatever is not mrOk is reported as mrCancel.
  QDialog::done(result == platform::mrOk ? platform::mrOk : platform::mrCancel);
}

bool TCreateNewActionForm::eventFilter(QObject* watched, QEvent* event) {
  // A text edit gets its mouse events on the viewport, not on the widget itself. Answering true
  // also stops the memo from selecting the word under the pointer.
  if (watched == Memo1->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    Memo1DblClick();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace halvorn
