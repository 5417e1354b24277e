// TPasswordConfirmationForm: the question a password box (TPasswordEdit)
// asks after the user changed a masked password: "Please retype password."
//
//   TPasswordConfirmationForm form;
//   if (form.exec() == platform::mrOk && form.Text() == typed) ...
//
// Enter answers OK and Escape Cancel, wherever the focus is. Main thread.
#pragma once

#include <QDialog>

#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace halvorn {

inline constexpr const char* kPasswordConfirmationCaption = "Password Confirmation";
inline constexpr const char* kRetypePasswordText = "Please retype password.";

class TPasswordConfirmationForm : public QDialog {
 public:
  explicit TPasswordConfirmationForm(QWidget* parent = nullptr);

  // What the user typed, as the box's text.
  QString Text() const;

  QLabel* PromptLabel = nullptr;
  QLineEdit* PasswordEdit = nullptr;
  QPushButton* OkButton = nullptr;
  QPushButton* CancelButton = nullptr;

  // Escape and the close button answer mrCancel.
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace halvorn
