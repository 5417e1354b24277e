// The main window's hint pane: the long part of the hint of the control
// under the mouse (or of the page just shown) appears in a read-only memo
// below the tabs. A hint reads "short|long": the short part is the control's
// tooltip, the long part the pane's text, "#" a line break in both.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScreen>
#include <QTabWidget>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "foundation/text/text_helpers.h"
#include "platform/qt_main_thread.h"
#include "platform/qt_text.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn {

namespace {

constexpr const char* kHintProperty = "halvornHint";
constexpr std::size_t kHintPaneMaxChars = 9999;
constexpr const char* kHelpHintsOff =
    "Help hints are off.\nRight click to turn Help hints back on.";
// The pane's height when it shows nothing or a line or two.
constexpr int kHintPaneMinLines = 3;

void HintReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

int HintPaneFrame(const QPlainTextEdit* memo) {
  return 2 * memo->frameWidth() + static_cast<int>(2 * memo->document()->documentMargin()) + 2;
}

}  // namespace

void TMainQuorForm::BuildHintPane(QWidget* central, QVBoxLayout* centralLayout) {
  HintPanel = new QWidget(central);
  HintPanel->setObjectName(QStringLiteral("HintPanel"));
  auto* layout = new QVBoxLayout(HintPanel);
  layout->setContentsMargins(0, 0, 0, 0);
  HintMemo = new QPlainTextEdit(HintPanel);
  HintMemo->setObjectName(QStringLiteral("HintMemo"));
  HintMemo->setReadOnly(true);
  HintMemo->setFocusPolicy(Qt::NoFocus);
  HintMemo->setAccessibleName(QStringLiteral("Help"));
  HintMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  HintMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  HintMemo->setFixedHeight(kHintPaneMinLines * HintMemo->fontMetrics().lineSpacing() +
                           HintPaneFrame(HintMemo));
  layout->addWidget(HintMemo);
  // The pages take the window's room; the pane keeps the memo's height.
  HintPanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  centralLayout->setStretchFactor(MainPageControl, 1);
  centralLayout->addWidget(HintPanel);

  HintPopupMenu = new QMenu(this);
  HintPopupMenu->setObjectName(QStringLiteral("HintPopupMenu"));
  HideHelp1 = HintPopupMenu->addAction(QStringLiteral("Hide Help"));
  HideHelp1->setObjectName(QStringLiteral("HideHelp1"));
  HideHelp1->setCheckable(true);
  connect(HideHelp1, &QAction::triggered, this, [this](bool hidden) {
    if (hidden) HintMemo->setPlainText(QString::fromLatin1(kHelpHintsOff));
  });
  HintMemo->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(HintMemo, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { HintPopupMenu->popup(HintMemo->mapToGlobal(at)); });

  ClearHintTimer = new QTimer(this);
  ClearHintTimer->setObjectName(QStringLiteral("ClearHintTimer"));
  ClearHintTimer->setInterval(500);
  connect(ClearHintTimer, &QTimer::timeout, this, [this] { ClearHintTimerTimer(); });
  ClearHintTimer->start();
  qApp->installEventFilter(this);
}

std::string TMainQuorForm::HintPaneText(const std::string& hint) {
  const std::size_t bar = hint.find('|');
  std::string text = bar == std::string::npos ? hint : hint.substr(bar + 1);
  if (text.size() > kHintPaneMaxChars) text.resize(kHintPaneMaxChars);
  HintReplaceAll(text, "##", "(~)");
  HintReplaceAll(text, "#", "\r\n");
  HintReplaceAll(text, "(~)", "#");
  text.erase(std::remove(text.begin(), text.end(), '~'), text.end());
  HintReplaceAll(text, "Quorvantis", "Halvorn");
  return text;
}

void TMainQuorForm::ShowHintText(const std::string& hint) {
  if (HintMemo == nullptr || HideHelp1->isChecked()) return;
  QString shown = platform::FromCodePage1252(HintPaneText(hint));
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (shown == HintMemo->toPlainText()) return;
  HintMemo->setPlainText(shown);
  // The lines the text takes at the pane's width, wrapping included.
  const QFontMetrics metrics = HintMemo->fontMetrics();
  const int textWidth = std::max(40, HintMemo->viewport()->width() -
                                     static_cast<int>(2 * HintMemo->document()->documentMargin()));
  const int textHeight =
      metrics.boundingRect(QRect(0, 0, textWidth, 1 << 20), Qt::TextWordWrap, shown).height();
  const int lines = std::max(kHintPaneMinLines, (textHeight + metrics.lineSpacing() - 1) /
                                                     std::max(1, metrics.lineSpacing()));
  const int wanted = lines * metrics.lineSpacing() + HintPaneFrame(HintMemo);
  const int extra = wanted - HintMemo->height();
  FResizingForHint = true;
  int newHeight = height();
  if (extra < 1) {
    newHeight = std::max(height() + extra, FMinWindowHeight);
  } else {
    newHeight = height() + extra;
  }
  // Never past the screen's available height: the pane scrolls instead.
  if (const QScreen* screen = this->screen()) {
    const int frame = std::max(0, frameGeometry().height() - geometry().height());
    newHeight = std::min(newHeight, screen->availableGeometry().height() - frame);
  }
  const int memoHeight = std::max(
      kHintPaneMinLines * metrics.lineSpacing() + HintPaneFrame(HintMemo),
      std::min(wanted, HintMemo->height() + (newHeight - height())));
  HintMemo->setFixedHeight(memoHeight);
  if (newHeight != height()) resize(width(), newHeight);
  repaint();
  FResizingForHint = false;
}

void TMainQuorForm::SetHint(QWidget* control, const std::string& hint) {
  if (control == nullptr) return;
  control->setProperty(kHintProperty, platform::FromCodePage1252(hint));
  const std::size_t bar = hint.find('|');
  std::string tip = bar == std::string::npos ? hint : hint.substr(0, bar);
  HintReplaceAll(tip, "#", "\n");
  control->setToolTip(platform::FromCodePage1252(tip));
  if (control->accessibleDescription().isEmpty() && bar != std::string::npos)
    control->setAccessibleDescription(
        platform::FromCodePage1252(HintPaneText(hint)).replace(QStringLiteral("\r\n"), " "));
}

std::string TMainQuorForm::HintOf(const QWidget* control) {
  if (control == nullptr) return {};
  return platform::ToCodePage1252(control->property(kHintProperty).toString());
}

void TMainQuorForm::AppHint(QWidget* control) {
  // The nearest control with a hint of its own, inside this window.
  for (QWidget* at = control; at != nullptr && at != this; at = at->parentWidget()) {
    if (at->property(kHintProperty).isValid()) {
      ShowHintText(HintOf(at));
      return;
    }
  }
}

void TMainQuorForm::ShowHintPageControlChange(QTabWidget* pages) {
  if (pages == nullptr || pages->currentWidget() == nullptr) return;
  // A page control on a tab that is not showing (the start-up sets the
  // Protection tab's pages while the Status tab shows) speaks for nothing on
  // screen: the pane keeps the hint of what shows.
  for (QWidget* at = pages->parentWidget(); at != nullptr && at != this; at = at->parentWidget())
    if (auto* around = qobject_cast<QTabWidget*>(at))
      if (around->currentWidget() == nullptr || !around->currentWidget()->isAncestorOf(pages))
        return;
  ShowHintText(HintOf(pages->currentWidget()));
}

void TMainQuorForm::HideHelp1Click() {
  HideHelp1->trigger();
}

void TMainQuorForm::ClearHintTimerTimer() {
  if (!isVisible() || HideHelp1->isChecked()) return;
  if (!frameGeometry().contains(QCursor::pos())) HintMemo->clear();
}

bool TMainQuorForm::eventFilter(QObject* watched, QEvent* event) {
  // Work posted by a worker passes here first.
  platform::AcquirePostedWork();
  // The hint shows at once while the window is active; a tooltip still
  // waits for the style's pause.
  if (event->type() == QEvent::Enter && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->window() == this && isActiveWindow()) AppHint(widget);
  }
  return QMainWindow::eventFilter(watched, event);
}

void TMainQuorForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (!FResizingForHint) FMinWindowHeight = event->size().height();
}

}  // namespace halvorn
