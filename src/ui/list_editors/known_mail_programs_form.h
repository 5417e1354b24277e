// TKnownMailProgramsForm ("Known Mail Programs"): the modal window in which
// the user reviews the mail programs that the interception layer has asked
// about and decides for each whether it may send from the background and
// what becomes of its POP3 and SMTP connections, and adds programs by hand.
//
// The window edits a copy of MailProgramList (known_mail_programs.h); every
// control writes into the selected entry of the copy at once. Closed with
// "&OK", the copy takes the list's place; "&Cancel", Escape or the close box
// leave the list as it was.
//
// How an opener uses it (main thread only):
//   TKnownMailProgramsForm form(parent);
//   form.exec();
// "Add..." asks through the platform's file chooser, which tests answer.
#pragma once

#include <QDialog>

#include <string>

#include "ui/services/known_mail_programs.h"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace halvorn {

inline constexpr const char* kKnownMailProgramsCaption = "Known Mail Programs";
// The folder "Add..." starts in the first time, when it exists.
inline constexpr const char* kKnownMailProgramsFolder = "/usr/bin";

class TKnownMailProgramsForm : public QDialog {
 public:
  explicit TKnownMailProgramsForm(QWidget* parent = nullptr);
  ~TKnownMailProgramsForm() override;

  // The copy the window edits.
  const TMailProgramInfoList& WorkingCopy() const { return FCopy; }

  QLabel* ListLabel = nullptr;         // "Known Mail Progams:"
  QListWidget* ListBox1 = nullptr;     // the programs' paths
  QCheckBox* CheckBox1 = nullptr;      // "Allow background sends."
  QGroupBox* PopRadioGroup = nullptr;  // "Downloading Mail (POP)"
  QGroupBox* SmtpRadioGroup = nullptr; // "Sending Mail (SMTP)"
  QButtonGroup* PopButtons = nullptr;
  QButtonGroup* SmtpButtons = nullptr;
  QPushButton* AddButton = nullptr;    // "Add..."
  QPushButton* OkButton = nullptr;     // "&OK"
  QPushButton* CancelButton = nullptr; // "&Cancel"

  // The handlers, as the controls call them.
  void ListBox1Click();
  void CheckBox1Click();
  void PopRadioGroupClick();
  void SmtpRadioGroupClick();
  void AddButtonClick();

  void done(int result) override;

 private:
  void FillList();
  // The entry of the copy that is selected; null when none.
  TMailProgramInfo* Selected();

  TMailProgramInfoList FCopy;
  bool FRefreshing = false;
  bool FChooserUsed = false;
};

}  // namespace halvorn
