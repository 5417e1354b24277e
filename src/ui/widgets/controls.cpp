/*
 * Supplies the small input widgets and widget helpers of the Qt user interface: a coloured push
 * button, a whole-number box and a password box that asks for confirmation. Both boxes follow one
 * pattern: a focus loss that stays within the window ends in DoExit, which first settles the
 * content and then calls OnExit. Enter also leads there, directly in the password box and through
 * a focus change in the number box. Text passes between Qt strings and code page 1252 wherever the
 * program's own text routines are used.
 */
#include "ui/widgets/controls.h"

#include <qdrawutil.h>
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "platform/dialogs.h"
#include "platform/file_choosers.h"
#include "platform/qt_text.h"
#include "ui/widgets/password_confirmation_form.h"

namespace halvorn {

namespace {

// Qt's styles draw a password's characters as dots; the program's boxes
// show stars.
class TStarPasswordStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

// Counts decimal digits without the sign, so 0 gives 1 and -120 gives 3. The 64-bit parameter
// matters: the absolute value of INT32_MIN does not fit in 32 bits.
int DigitCount(std::int64_t value) {
  int digits = 1;
  for (value = std::llabs(value); value >= 10; value /= 10) ++digits;
  return digits;
}

}  // namespace

// Switching to another window or opening a popup, such as the context menu, also takes the focus,
// but the user is still in the control then, so the exit handling must not run.
bool FocusLeavesTheControl(const QFocusEvent* event) {
  return event->reason() != Qt::ActiveWindowFocusReason &&
         event->reason() != Qt::PopupFocusReason;
}

QCheckBox* NewCheckBox(QWidget* parent, QLayout* layout, const char* name, const char* caption,
                       bool checked) {
  auto* box = new QCheckBox(QString::fromLatin1(caption), parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setChecked(checked);
  layout->addWidget(box);
  return box;
}

QPushButton* NewPushButton(QWidget* parent, QLayout* layout, const char* name,
                           const char* caption) {
  auto* button = new QPushButton(QString::fromLatin1(caption), parent);
  button->setObjectName(QString::fromLatin1(name));
  // A null layout is allowed here, unlike in NewCheckBox; the button then has only its parent, and
  // the caller must place it.
  if (layout != nullptr) layout->addWidget(button);
  return button;
}

QString StoredTextForMemo(std::string stored) {
  ReplaceAll("\r\n", "\n", stored);
  return platform::FromCodePage1252(stored);
}

void ShowStarsForPassword(QLineEdit* box) {
  auto* style = new TStarPasswordStyle;
  // QWidget::setStyle does not take ownership, so the box is made the parent and deletes the style
  // along with itself.
  style->setParent(box);
  box->setStyle(style);
}

// ---------------------------------------------------------------------------
// TColorBtn

TColorBtn::TColorBtn(const QString& caption, QWidget* parent)
    : QPushButton(caption, parent), FButtonColor(palette().color(QPalette::Button)) {}

void TColorBtn::SetButtonColor(const QColor& color) {
  if (color == FButtonColor) return;
  FButtonColor = color;
  update();
}

// The second press of a quick pair counts as an ordinary press, so two fast clicks give two
// clicks.
void TColorBtn::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    mousePressEvent(event);
    return;
  }
  QPushButton::mouseDoubleClickEvent(event);
}

void TColorBtn::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QPalette& colours = palette();
  const bool pressed = isDown();
  const bool enabled = isEnabled();
  const bool marked = isDefault() || hasFocus();
  QRect area = rect();

  if (marked) {
    // The frame of the default (or focused) button, inside the client area.
    painter.setPen(colours.color(QPalette::WindowText));
    painter.setBrush(Qt::NoBrush);
    // A one-pixel pen draws on the far edge as well, so the rectangle is made one smaller to stay
    // inside the area.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    area.adjust(1, 1, -1, -1);
  }
  if (!pressed) {
    qDrawWinButton(&painter, area, colours, false, nullptr);
    area.adjust(2, 2, -2, -2);
  } else {
    painter.setPen(colours.color(QPalette::Dark));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    area.adjust(1, 1, -1, -1);
    if (FFrame3D) {
      qDrawWinButton(&painter, area, colours, true, nullptr);
      area.adjust(2, 2, -2, -2);
    }
  }
  painter.fillRect(area, FButtonColor);
  // The caption is centred in the face grown back by a pixel.
  area.adjust(-1, -1, 1, 1);
  // Worked example: a marked 75 by 25 button that is up has its text area at 2,2 with size 71 by
  // 21, so a 31 by 13 caption starts at 22,6. Pressed, it starts at 23,7, with or without
  // FFrame3D, because both frames are symmetrical.
  if (pressed) area.translate(1, 1);

  const int flags = Qt::TextShowMnemonic;
  const QSize size = fontMetrics().size(flags, text());
  const QRect caption(area.left() + (area.width() - size.width()) / 2,
                      area.top() + (area.height() - size.height()) / 2, size.width(),
                      size.height());
  painter.setFont(font());
  if (enabled) {
    painter.setPen(colours.color(QPalette::ButtonText));
    painter.drawText(caption, flags, text());
  } else {
    // The disabled caption looks engraved: a light copy one pixel down and right, then the dark
    // text over it. The order matters, as the light copy would otherwise cover the dark one.
    painter.setPen(colours.color(QPalette::Light));
    painter.drawText(caption.translated(1, 1), flags, text());
    painter.setPen(colours.color(QPalette::Dark));
    painter.drawText(caption, flags, text());
  }

  if (isDefault() && hasFocus()) {
    // A dotted rectangle, every other pixel, four pixels inside.
    QPen dots(colours.color(QPalette::ButtonText));
    dots.setWidth(0);
    dots.setDashPattern({1, 1});
    painter.setPen(dots);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(4, 4, -5, -5));
  }
}

// ---------------------------------------------------------------------------
// TIntEdit

TIntEdit::TIntEdit(QWidget* parent) : QLineEdit(parent) {
  setInputMask(QString::fromLatin1(kInitialMask));
}

void TIntEdit::SetMin(std::int32_t value) {
  FMin = value;
  RebuildMask();
}

void TIntEdit::SetMax(std::int32_t value) {
  FMax = value;
  RebuildMask();
}

void TIntEdit::RebuildMask() {
  // The longer limit sets the width. With FMin -5 and FMax 120 the mask is "#000; ": an optional
  // sign or digit, three optional digits, and a space as the blank character.
  const int digits = std::max(DigitCount(FMin), DigitCount(FMax));
  std::string mask = FMin < 0 ? "#" : "";
  mask.append(static_cast<std::size_t>(digits), '0');
  mask += "; ";
  // The mask drops what does not fit it: the value goes through.
  const QString kept = text();
  setInputMask(QString::fromLatin1(mask.c_str()));
  setText(kept.trimmed());
}

bool TIntEdit::IsValid() const {
  const std::string trimmed = TrimText(platform::ToCodePage1252(text()));
  std::int64_t number = 0;
  // "0" itself, or a text that reads as another number: "00" and "-0" are
  // no numbers the box takes.
  if (trimmed != "0" &&
      (!ParseSignedDecimal(trimmed, INT32_MIN, INT32_MAX, number) || number == 0))
    return false;
  return !RangeCheckOn() || (number >= FMin && number <= FMax);
}

// Never reports a failure: text that is not valid yields FDefaultValue, so a caller who must tell
// the two apart asks IsValid first.
std::int32_t TIntEdit::Value() const {
  if (!IsValid()) return FDefaultValue;
  std::int32_t number = 0;
  return TryStrToInt(platform::ToCodePage1252(text()), number) ? number : FDefaultValue;
}

void TIntEdit::SetValue(std::int32_t value) {
  setText(QString::number(value));
}

void TIntEdit::ApplyDesign(const TDesign& design) {
  if (design.Min) FMin = *design.Min;
  if (design.Max) FMax = *design.Max;
  if (design.DefaultValue) FDefaultValue = *design.DefaultValue;
  if (design.Value) SetValue(*design.Value);
  // Text comes after Value and so wins when a design gives both. Absent entries leave the present
  // setting alone.
  if (design.Text) setText(platform::FromCodePage1252(*design.Text));
}

void TIntEdit::DoExit() {
  if (!IsValid()) {
    // Must be read before SetValue overwrites the text. An empty box takes the default silently;
    // only something typed earns a beep. OnExit runs afterwards and so finds the replaced value.
    const bool typed = !text().trimmed().isEmpty();
    SetValue(FDefaultValue);
    if (typed) platform::Beep();
  }
  if (OnExit) OnExit();
}

void TIntEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  if (FocusLeavesTheControl(event)) DoExit();
}

void TIntEdit::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    if (!IsValid()) {
      platform::Beep();
    } else if (QWidget* parent = parentWidget()) {
      // Moving the focus to the parent makes focusOutEvent run DoExit, so OnExit is not called
      // here. An invalid entry keeps the focus for correction.
      parent->setFocus(Qt::OtherFocusReason);
    }
    return;
  }
  QLineEdit::keyPressEvent(event);
}

// ---------------------------------------------------------------------------
// TPasswordEdit

TPasswordEdit::TPasswordEdit(QWidget* parent) : QLineEdit(parent) {
  ShowStarsForPassword(this);
  setEchoMode(QLineEdit::Password);
  // Fires for setText and clear as well as for typing, so code that restores a text has to reset
  // FChanged afterwards.
  connect(this, &QLineEdit::textChanged, this, [this] { FChanged = true; });
}

void TPasswordEdit::SetMasked(bool flag) {
  FMasked = flag;
  if (!flag) {
    // Cleared before the echo mode changes, so a password entered under stars never becomes
    // readable. Masking again keeps the text.
    clear();
    setEchoMode(QLineEdit::Normal);
  } else {
    setEchoMode(QLineEdit::Password);
  }
}

void TPasswordEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  // Another window coming and going is no entering: only the first focus
  // after the box was left remembers the text.
  if (FEntered) return;
  FEntered = true;
  FEnterText = text();
  FChanged = false;
}

void TPasswordEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  if (!FocusLeavesTheControl(event)) return;
  FEntered = false;
  DoExit();
}

void TPasswordEdit::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      PutBack();
      event->accept();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      DoExit();
      return;
    default:
      QLineEdit::keyPressEvent(event);
  }
}

void TPasswordEdit::PutBack() {
  setText(FEnterText);
  // Reset after setText, whose change signal has just set the flag; otherwise the restored text
  // would need confirming at the next exit.
  FChanged = false;
}

// Asks until the repeated password equals the text of the box or the form is closed without OK. A
// mismatch beeps and opens a fresh, empty-handed form; only giving up returns false.
bool TPasswordEdit::Confirm() {
  // The form runs its own event loop, in which this box can receive focus events. The flag makes
  // DoExit return at once, so no second form opens over the first.
  FConfirming = true;
  bool agreed = false;
  for (;;) {
    TPasswordConfirmationForm form(this);
    if (form.exec() != platform::mrOk) break;
    if (form.Text() == text()) {
      agreed = true;
      break;
    }
    platform::Beep();
  }
  FConfirming = false;
  return agreed;
}

void TPasswordEdit::DoExit() {
  if (FConfirming) return;
  // Only a changed, masked, non-empty text is confirmed. Refusal restores the text from entry and
  // skips OnExit.
  if (FChanged && FMasked && !text().isEmpty()) {
    if (!Confirm()) {
      PutBack();
      return;
    }
    // Once agreed, the text counts as unchanged, so pressing Enter and then leaving the box asks
    // only once.
    FChanged = false;
  }
  if (OnExit) OnExit();
}

}  // namespace halvorn
