// TCreateNewActionForm ("Create New Action"): the create dialog
// (create_new_item_form.h) for actions: a radio group of the thirteen
// classes a user may create (action_pages.h), the first chosen when the
// dialog opens. OK makes an action of the chosen class.
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "processing/action_list.h"
#include "ui/rules/create_new_item_form.h"

class QButtonGroup;
class QGroupBox;

namespace halvorn {

class TCreateNewActionForm : public TCreateNewItemForm {
 public:
  explicit TCreateNewActionForm(QWidget* parent = nullptr);

  // The action made on OK; null otherwise (and before the dialog closes).
  TActionRef Result() const { return FResult; }
  // The class of the chosen item; empty for none.
  std::string ChosenClassName() const;

  void RadioGroup1Click();

  QGroupBox* RadioGroup1 = nullptr;
  QButtonGroup* RadioGroup1Buttons = nullptr;

 protected:
  void MakeChosen(bool ok) override;

 private:
  std::vector<std::string> FClassNames;
  TActionRef FResult;
};

}  // namespace halvorn
