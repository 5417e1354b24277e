// A check for the screenshots of a window: every named control that shows
// lies inside the window and overlaps no other, and every label and tab that
// shows has room for its whole text. Qt's own inner widgets (named "qt_..."
// or not at all) are left out of the first part; a control that holds other
// named controls (a panel, a group) only has to lie inside the window. The
// tab bars of tab widgets are Qt's own, so every tab bar is checked for its
// texts, named or not.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLabel>
#include <QRect>
#include <QStyle>
#include <QStyleOptionTab>
#include <QTabBar>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

namespace halvorn::test {

// What a control is called in a failure: its name, else its class.
inline std::string LayoutCheckName(const QWidget* control) {
  const QString name = control->objectName();
  return name.isEmpty() ? std::string(control->metaObject()->className()) : name.toStdString();
}

// Every label and tab bar of the window that shows, with room for its text:
// - a label that does not wrap is at least as wide and as high as its text
//   needs (its size hint: the text, its margins and frame);
// - a label that wraps is at least as high as its text needs at its width;
// - every tab of a tab bar is on show (the bar shows no scroll arrows, so
//   no tab waits behind them) and at least as wide as its caption with the
//   style's space around it (narrower, Qt elides it: "Receivin...").
// A label showing a picture, or with no text, has nothing to cut.
inline void ExpectTextsWhole(QWidget& window) {
  for (QLabel* label : window.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&window) || label->text().isEmpty()) continue;
    if (!label->pixmap().isNull()) continue;
    const std::string name = LayoutCheckName(label);
    const std::string text = label->text().toStdString();
    if (label->wordWrap()) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width()))
          << name << " is too low for its text: \"" << text << "\"";
      continue;
    }
    const QSize needed = label->sizeHint();
    EXPECT_GE(label->width(), needed.width())
        << name << " is narrower than its text: \"" << text << "\"";
    EXPECT_GE(label->height(), needed.height())
        << name << " is too low for its text: \"" << text << "\"";
  }
  for (QTabBar* bar : window.findChildren<QTabBar*>()) {
    if (!bar->isVisibleTo(&window)) continue;
    const std::string name =
        bar->objectName().startsWith(QLatin1String("qt_")) && bar->parentWidget() != nullptr
            ? LayoutCheckName(bar->parentWidget()) + ".tabs"
            : LayoutCheckName(bar);
    bool arrows = false;
    for (QAbstractButton* arrow : bar->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
      arrows = arrows || arrow->isVisibleTo(bar);
    EXPECT_FALSE(arrows) << name << " does not show all its tabs (scroll arrows)";
    const QFontMetrics metrics(bar->font());
    for (int i = 0; i < bar->count(); ++i) {
      if (!bar->isTabVisible(i)) continue;
      const QString caption = bar->tabText(i);
      QStyleOptionTab option;
      option.initFrom(bar);
      option.shape = bar->shape();
      option.text = caption;
      const int space = bar->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, &option, bar);
      const int needed = metrics.size(Qt::TextShowMnemonic, caption).width() + space;
      const QRect at = bar->tabRect(i);
      EXPECT_GE(at.width(), needed)
          << name << " tab \"" << caption.toStdString() << "\" is narrower than its caption";
      EXPECT_TRUE(bar->rect().contains(at))
          << name << " tab \"" << caption.toStdString() << "\" lies outside its bar";
    }
  }
}

inline void ExpectControlsInsideAndApart(QWidget& window) {
  std::vector<QWidget*> named;
  for (QWidget* child : window.findChildren<QWidget*>()) {
    const QString name = child->objectName();
    if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || !child->isVisibleTo(&window))
      continue;
    // A tab bar's own scroll arrows (shown when its tabs do not fit) lie
    // side by side in one corner by Qt's design; ExpectTextsWhole fails
    // them.
    if (qobject_cast<QTabBar*>(child->parentWidget()) != nullptr) continue;
    named.push_back(child);
  }
  std::vector<std::pair<std::string, QRect>> leaves;
  const QRect inside = window.rect();
  for (QWidget* control : named) {
    const QRect at(control->mapTo(&window, QPoint(0, 0)), control->size());
    const std::string name = control->objectName().toStdString();
    EXPECT_TRUE(inside.contains(at)) << name << " lies outside the window";
    EXPECT_FALSE(at.isEmpty()) << name << " has no room";
    bool holdsAnother = false;
    for (QWidget* other : named) holdsAnother = holdsAnother || (other != control && control->isAncestorOf(other));
    if (!holdsAnother) leaves.emplace_back(name, at);
  }
  for (std::size_t i = 0; i < leaves.size(); ++i)
    for (std::size_t j = i + 1; j < leaves.size(); ++j)
      EXPECT_FALSE(leaves[i].second.intersects(leaves[j].second))
          << leaves[i].first << " overlaps " << leaves[j].first;
  ExpectTextsWhole(window);
}

}  // namespace halvorn::test
