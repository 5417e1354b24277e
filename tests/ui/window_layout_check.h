// A check for the screenshots of a window: every named control that shows
// lies inside the window and overlaps no other. Qt's own inner widgets
// (named "qt_..." or not at all) are left out; a control that holds other
// named controls (a panel, a group) only has to lie inside the window.
#pragma once

#include <gtest/gtest.h>

#include <QRect>
#include <QTabBar>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

namespace halvorn::test {

inline void ExpectControlsInsideAndApart(QWidget& window) {
  std::vector<QWidget*> named;
  for (QWidget* child : window.findChildren<QWidget*>()) {
    const QString name = child->objectName();
    if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || !child->isVisibleTo(&window))
      continue;
    // A tab bar's own scroll arrows (shown when its tabs do not fit) lie
    // side by side in one corner by Qt's design.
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
}

}  // namespace halvorn::test
