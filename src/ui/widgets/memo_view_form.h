// TMemoViewForm: a general text window. The caller sets the caption, the
// text and whether it may be edited, then runs it modally:
//
//   TMemoViewForm form;
//   form.setWindowTitle("View Text");
//   form.SetText(text);
//   form.Memo1->setReadOnly(readOnly);
//   if (form.exec() == platform::mrOk && !readOnly) text = form.Text();
//
// The text shows in a fixed-pitch font, as plain text (markup in mail never
// renders). "&Cancel" shows only while the text may be edited: for a
// read-only text "&OK" is the only answer. Escape answers Cancel. Main
// thread.
#pragma once

#include <QDialog>

#include <string>

class QPlainTextEdit;
class QPushButton;

namespace halvorn {

inline constexpr const char* kMemoViewCaption = "View Text";

class TMemoViewForm : public QDialog {
 public:
  explicit TMemoViewForm(QWidget* parent = nullptr);

  // The memo's text, in the program's code page; line ends as CR LF on the
  // way out, any of CR LF, CR or LF on the way in.
  void SetText(const std::string& text);
  std::string Text() const;

  QPlainTextEdit* Memo1 = nullptr;
  QPushButton* OKBtn = nullptr;
  QPushButton* CancelBtn = nullptr;

  // Escape and the close button answer mrCancel.
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

// Shows `text` (in the program's code page) read-only under `caption`,
// modally, with "&OK" alone.
void ShowTextToRead(QWidget* parent, const QString& caption, const std::string& text);

}  // namespace halvorn
