// TCreateNewActionForm ("Create New Action"): chooses the class of a new
// action among the thirteen a user may create (action_pages.h), showing
// each choice's description. OK makes an action of the chosen class (not
// named yet); Cancel, Escape and the close box make nothing. The action
// page names the new action, publishes it and selects it.
//
// Main thread only.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

#include "processing/action_list.h"

class QButtonGroup;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;

namespace halvorn {

class TCreateNewActionForm : public QDialog {
 public:
  explicit TCreateNewActionForm(QWidget* parent = nullptr);

  // The action made on OK; null otherwise (and before the dialog closes).
  TActionRef Result() const { return FResult; }
  // The class of the chosen item; empty for none.
  std::string ChosenClassName() const;

  void RadioGroup1Click();
  void Memo1DblClick();

  QGroupBox* RadioGroup1 = nullptr;
  QButtonGroup* RadioGroup1Buttons = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

  void done(int result) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::vector<std::string> FClassNames;
  TActionRef FResult;
};

}  // namespace halvorn
