#include "platform/hint_pause.h"

#include <QApplication>
#include <QProxyStyle>
#include <QStyle>

namespace halvorn::platform {

namespace {

// Negative: the style's own pause.
int gHintPause = -1;

class THintPauseStyle : public QProxyStyle {
 public:
  // Takes over `base` as the style it answers for.
  explicit THintPauseStyle(QStyle* base) : QProxyStyle(base) {}

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_ToolTip_WakeUpDelay && gHintPause >= 0) return gHintPause;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

bool HaveWidgetApplication() {
  return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

}  // namespace

int HintPause() {
  if (!HaveWidgetApplication()) return gHintPause;
  return QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay);
}

int SetHintPause(int milliseconds) {
  const int before = gHintPause;
  gHintPause = milliseconds < 0 ? -1 : milliseconds;
  // Once in front, the style stays; it is put back in front only when
  // somebody replaced the application's style meanwhile.
  if (HaveWidgetApplication() && gHintPause >= 0 &&
      dynamic_cast<THintPauseStyle*>(QApplication::style()) == nullptr)
    QApplication::setStyle(new THintPauseStyle(QApplication::style()));
  return before;
}

}  // namespace halvorn::platform
