// The keyboard checks of the main window's tabs: which controls Tab visits on
// a page, and the "&" letter of a caption.
#pragma once

#include <QApplication>
#include <QString>
#include <QTabBar>
#include <QWidget>

#include <algorithm>
#include <string>
#include <vector>

#include "lists/phrases_list_form_driver.h"

namespace halvorn::test {

// The name a control of the walk is known by: a tab widget's bar by its
// widget's name and ".tabs".
inline std::string KeyboardFocusName(QWidget* control) {
  if (qobject_cast<QTabBar*>(control) != nullptr && control->parentWidget() != nullptr)
    return control->parentWidget()->objectName().toStdString() + ".tabs";
  return control->objectName().toStdString();
}

// The controls Tab visits on `page`, starting from the tab bar `from`, until
// the focus leaves the page (a control met twice ends the walk).
inline std::vector<std::string> KeyboardTabWalk(QTabBar* from, QWidget* page) {
  std::vector<std::string> visited;
  Focus(from);
  for (int step = 0; step < 60; ++step) {
    QWidget* focused = QApplication::focusWidget();
    if (focused == nullptr) break;
    SendKey(focused, Qt::Key_Tab);
    focused = QApplication::focusWidget();
    if (focused == nullptr || !page->isAncestorOf(focused)) break;
    const std::string name = KeyboardFocusName(focused);
    if (std::find(visited.begin(), visited.end(), name) != visited.end()) break;
    visited.push_back(name);
  }
  return visited;
}

// The mnemonic letter of a caption ("Pass&word:" gives 'w'; "&&" is an
// ampersand), or 0.
inline char CaptionMnemonic(const QString& caption) {
  for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != QLatin1Char('&')) continue;
    if (caption[i + 1] == QLatin1Char('&')) {
      ++i;
      continue;
    }
    return static_cast<char>(caption[i + 1].toLower().toLatin1());
  }
  return 0;
}

// The key of Alt+letter for a mnemonic letter.
inline int MnemonicKey(char letter) {
  return letter >= 'a' && letter <= 'z' ? Qt::Key_A + (letter - 'a') : static_cast<int>(letter);
}

}  // namespace halvorn::test
