// The window's side of the interception answers (intercept_answers.h): the
// requests the window messages carry, and the "Known Mail Programs" button.
#include <QPushButton>

#include "ui/list_editors/known_mail_programs_form.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn {

void TMainQuorForm::WMLspSmtpRequest(std::uintptr_t wParam, std::uintptr_t lParam) {
  FIntercept->SmtpRequest(static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam));
}

void TMainQuorForm::WMLspPopRequest(std::uintptr_t wParam, std::uintptr_t lParam) {
  FIntercept->PopRequest(static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam));
}

void TMainQuorForm::KnownMailProgramsButtonClick() {
  TKnownMailProgramsForm form(this);
  form.exec();
}

}  // namespace halvorn
