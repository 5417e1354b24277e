// TLiteSecurityForm: "Current Security Checks", the dialog in which the user
// turns the 24 security tests of the built-in protection action on and off
// one by one. The label names the level of the highest test checked.
//
//   TLiteSecurityForm form(this);
//   form.Execute(action);   // modal; mrOk, mrCancel, or mrAbort without action
//
// "&Apply" and "&OK" write every test's state to the action in one change,
// so the incoming processing thread never performs with half of them; OK
// writes them once more when the dialog goes. Escape closes with Cancel and
// keeps what Apply wrote. Main thread.
#pragma once

#include <QDialog>

#include <memory>
#include <string>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace halvorn {

class TQuorvantisAction;

inline constexpr const char* kLiteSecurityCaption = "Current Security Checks";
inline constexpr const char* kLiteSecurityIntro =
    "Below are the security tests that Quorvantis will perform.";
inline constexpr const char* kLiteSecurityNone =
    "All mail will be let through unmodified due to security concerns";

// The words of security level n (0 to 24) and whether they show in red.
struct TSecurityLevelWords {
  std::string Words;
  bool Red = false;
};
TSecurityLevelWords SecurityLevelWords(int n);

// The text of the dialog's label for the highest checked test (0: none).
std::string LiteSecurityLabelText(int highest);

class TLiteSecurityForm : public QDialog {
 public:
  explicit TLiteSecurityForm(QWidget* parent = nullptr);
  ~TLiteSecurityForm() override;
  TLiteSecurityForm(const TLiteSecurityForm&) = delete;
  TLiteSecurityForm& operator=(const TLiteSecurityForm&) = delete;

  // Lists tests 1 to 24, each checked as the action holds it, and runs the
  // dialog modally. Without an action: mrAbort at once, nothing shown.
  int Execute(std::shared_ptr<TQuorvantisAction> action);

  // The check list's click: "&Apply" enabled, the label updated.
  void CheckListBox1ClickCheck();
  // Every item's state to the action, in one change; "&Apply" disabled.
  void ApplyButtonClick();
  void OKButtonClick();

  QLabel* Label1 = nullptr;
  QListWidget* CheckListBox1 = nullptr;
  QPushButton* ApplyButton = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void UpdateLabel();

  std::shared_ptr<TQuorvantisAction> FAction;
  bool FFilling = false;
  bool FClosedWithOk = false;
};

}  // namespace halvorn
