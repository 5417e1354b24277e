/*
 * Fills the create dialog with one radio button per offered action class and turns the checked one
 * into an action on OK. A button's id is its index in FClassNames. The description shown and the
 * action made both go through ChosenClassName, so they can't disagree about the class.
 */
#include "ui/rules/create_new_action_form.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ui/rules/action_pages.h"
#include "ui/widgets/controls.h"

namespace halvorn {

TCreateNewActionForm::TCreateNewActionForm(QWidget* parent)
    : TCreateNewItemForm(parent, "CreateNewActionForm", "Create New Action",
                         "Description of Action") {
  RadioGroup1 = new QGroupBox(QStringLiteral("Select Action Type"), this);
  RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
  auto* radios = new QVBoxLayout(RadioGroup1);
  RadioGroup1Buttons = new QButtonGroup(RadioGroup1);
  int index = 0;
  for (const TActionClassEntry* entry : OfferedActionClasses()) {
    auto* radio = new QRadioButton(QString::fromLatin1(entry->Choice), RadioGroup1);
    radio->setObjectName(QStringLiteral("RadioGroup1Item%1").arg(index));
    radios->addWidget(radio);
    // The id must match the position the class name gets in FClassNames: the third button has id 2
    // and finds its class at FClassNames[2].
    RadioGroup1Buttons->addButton(radio, index++);
    FClassNames.push_back(entry->ClassName);
  }
  Build(RadioGroup1);
  connect(RadioGroup1Buttons, &QButtonGroup::idClicked, this, [this] { RadioGroup1Click(); });
  // The first choice is made when the dialog opens.
  if (QAbstractButton* first = RadioGroup1Buttons->button(0)) first->setChecked(true);
  // setChecked doesn't emit idClicked, so the first description is shown by hand; Build has
  // already made the memo it needs.
  RadioGroup1Click();
}

std::string TCreateNewActionForm::ChosenClassName() const {
  const int chosen = RadioGroup1Buttons->checkedId();
  if (chosen < 0 || chosen >= static_cast<int>(FClassNames.size())) return {};
  return FClassNames[static_cast<std::size_t>(chosen)];
}

void TCreateNewActionForm::RadioGroup1Click() {
  const TActionClassEntry* entry = FindActionClassEntry(ChosenClassName());
  ShowDescription(entry != nullptr ? StoredTextForMemo(entry->Description) : QString());
}

void TCreateNewActionForm::MakeChosen(bool ok) {
  FResult = nullptr;
  const std::string className = ok ? ChosenClassName() : std::string();
  if (!className.empty()) FResult = CreateActionFromClassName(className);
}

}  // namespace halvorn
