// The program's own edit and button controls, shared by the main window and
// the dialogs:
//   TColorBtn      a push button painted in a colour of its own (the status
//                  buttons of the main window);
//   TIntEdit       a masked box for whole numbers with limits and a default;
//   TPasswordEdit  a password box that asks for the password a second time
//                  when the user has changed it.
//
// All three live on the main thread. What they ask or signal goes through
// the platform's hooks (Beep) and the password confirmation dialog, which
// tests answer. Openers react to a box being left through OnExit, which
// runs after the control's own checks, as the box's exit event.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QLineEdit>
#include <QListWidgetItem>
#include <QPushButton>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QFocusEvent;

namespace halvorn {

// Whether a focus loss is the user leaving the control: focus that moves
// because another window came or went (a question, a confirmation, a
// calendar pop-up) is none.
bool FocusLeavesTheControl(const QFocusEvent* event);

// Makes the password box show "*" for each character (Qt's style shows a
// dot). The style made for it belongs to the box.
void ShowStarsForPassword(QLineEdit* box);

// A check box named `name` with the caption, checked or not, added to the
// layout.
QCheckBox* NewCheckBox(QWidget* parent, QLayout* layout, const char* name, const char* caption,
                       bool checked);

// A push button named `name` with the caption, added to the layout when
// one is given.
QPushButton* NewPushButton(QWidget* parent, QLayout* layout, const char* name, const char* caption);

// A stored multi-line text (lines ending in CR LF) as a memo shows it
// (lines ending in LF).
QString StoredTextForMemo(std::string stored);

// The entry of `list` (a list with Snapshot()) that a list box's item
// stands for: the one whose address the item keeps under `role`. Null for
// no item, no list, or an entry the list no longer holds.
template <class TEntry, class TList>
std::shared_ptr<TEntry> EntryOfItem(const QListWidgetItem* item, int role,
                                    const std::shared_ptr<TList>& list) {
  if (item == nullptr || !list) return nullptr;
  const auto* wanted = reinterpret_cast<const TEntry*>(item->data(role).template value<quintptr>());
  for (const auto& entry : list->Snapshot())
    if (entry.get() == wanted) return entry;
  return nullptr;
}

// ---------------------------------------------------------------------------
// TColorBtn

class TColorBtn : public QPushButton {
 public:
  explicit TColorBtn(const QString& caption = {}, QWidget* parent = nullptr);

  // The face colour; the system's button-face colour at creation. A new
  // colour repaints the button.
  QColor ButtonColor() const { return FButtonColor; }
  void SetButtonColor(const QColor& color);
  // A pressed button also gets a sunken bevel inside its shadow frame.
  // Only stored: the next paint shows it.
  bool Frame3D() const { return FFrame3D; }
  void SetFrame3D(bool flag) { FFrame3D = flag; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // A second click that arrives as a double click still presses the
  // button.
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QColor FButtonColor;
  bool FFrame3D = false;
};

// ---------------------------------------------------------------------------
// TIntEdit

class TIntEdit : public QLineEdit {
 public:
  // Three optional digit places, blanks where none is typed.
  static constexpr const char* kInitialMask = "000; ";

  explicit TIntEdit(QWidget* parent = nullptr);

  // The limits. Setting either rebuilds the mask: as many optional digit
  // places as the longer limit has digits, after a place that also takes a
  // sign when Min is negative. The range check is on only while Min < Max:
  // the defaults (0 and 0) mean no limits, and Min > Max switches it off.
  std::int32_t Min() const { return FMin; }
  std::int32_t Max() const { return FMax; }
  void SetMin(std::int32_t value);
  void SetMax(std::int32_t value);
  // What an empty or invalid text stands for.
  std::int32_t DefaultValue() const { return FDefaultValue; }
  void SetDefaultValue(std::int32_t value) { FDefaultValue = value; }

  // The trimmed text as a number when it is valid ("0", or a whole number
  // other than 0, within the limits), else DefaultValue.
  std::int32_t Value() const;
  // Writes the number's decimal text.
  void SetValue(std::int32_t value);
  // Whether the text holds a valid number.
  bool IsValid() const;

  // What a window description gives a box, applied in this order; the mask
  // stays kInitialMask whatever the limits, and Text, applied last, decides
  // what the box shows.
  struct TDesign {
    std::optional<std::int32_t> Min, Max, DefaultValue, Value;
    std::optional<std::string> Text;
  };
  void ApplyDesign(const TDesign& design);

  // Leaving the box: an invalid text is replaced by DefaultValue (with a
  // beep when something was typed: an empty box takes its default
  // silently), then OnExit runs. Run by the box's focus loss; openers call
  // it to finish an edit that is still under way (OK pressed with Enter).
  void DoExit();
  std::function<void()> OnExit;

 protected:
  // Enter moves the focus to the parent when the text is valid, and beeps
  // otherwise; the key goes no further (it is no click of a default
  // button).
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void RebuildMask();
  bool RangeCheckOn() const { return FMin < FMax; }

  std::int32_t FMin = 0;
  std::int32_t FMax = 0;
  std::int32_t FDefaultValue = 0;
};

// ---------------------------------------------------------------------------
// TPasswordEdit

class TPasswordEdit : public QLineEdit {
 public:
  explicit TPasswordEdit(QWidget* parent = nullptr);

  // Masked shows "*" for each character. Unmasking shows the text plainly
  // and empties the box first, so that a stored password is never shown.
  bool Masked() const { return FMasked; }
  void SetMasked(bool flag);

  // The text changed since the box got the focus.
  bool ChangedSinceEnter() const { return FChanged; }

  // Leaving the box (or Enter) after a change of a masked, non-empty text
  // asks for the password again (TPasswordConfirmationForm) until the two
  // agree (a beep for each that does not) or the user cancels, which puts
  // back the text the box had when it got the focus. Then OnExit runs,
  // unless the user cancelled. Escape in the box puts that text back at
  // once.
  void DoExit();
  std::function<void()> OnExit;

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Answers false when the user cancelled.
  bool Confirm();
  void PutBack();

  bool FMasked = true;
  bool FChanged = false;
  bool FConfirming = false;
  // The box has the focus, or lost it only to another window.
  bool FEntered = false;
  QString FEnterText;
};

}  // namespace halvorn
