// TCreateNewItemForm: the dialog that chooses the class of a new test or
// action, written once for both (create_new_test_form.h,
// create_new_action_form.h). The kind's choices stand on the left,
// "Description:" (Label1) over the read-only Memo1 on the right, "&OK" (the
// default) and "&Cancel" at the foot. A double click on the memo shows its
// text in a read-only window. Only OK makes an item (of the chosen class,
// not named yet); Cancel, Escape and the close box end the dialog with
// mrCancel and make nothing. The page that opened it names the item,
// publishes it and selects it.
//
// Main thread only.
#pragma once

#include <QDialog>

class QPlainTextEdit;
class QPushButton;

namespace halvorn {

class TCreateNewItemForm : public QDialog {
 public:
  void Memo1DblClick();

  QPlainTextEdit* Memo1 = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

  void done(int result) override;

 protected:
  // `title` is the window's, `descriptionTitle` the memo's read-only
  // window's. The kind makes its choices, then calls Build.
  TCreateNewItemForm(QWidget* parent, const char* objectName, const char* title,
                     const char* descriptionTitle);
  bool eventFilter(QObject* watched, QEvent* event) override;

  // Lays out the kind's choices, the description and the buttons (made
  // after the choices, so that the choices come first in the focus chain).
  void Build(QWidget* choices);
  // Shows the text in the memo from its start.
  void ShowDescription(const QString& text);
  // Makes the chosen item when `ok`; forgets any otherwise.
  virtual void MakeChosen(bool ok) = 0;

 private:
  const char* FDescriptionTitle;
};

}  // namespace halvorn
