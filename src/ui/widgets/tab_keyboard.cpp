#include "ui/widgets/tab_keyboard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QShortcutEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include <algorithm>
#include <vector>

#include "platform/qt_main_thread.h"

namespace halvorn {
namespace {

// A control of the page that answers a letter: the widget that takes the
// focus, and for a tab of a tab bar on the page the tab's index.
struct TMnemonicTarget {
  QWidget* Target = nullptr;
  int TabIndex = -1;
};

bool TakesMnemonicFocus(const QWidget* widget) {
  return widget != nullptr && widget->isVisible() && widget->isEnabled() &&
         widget->focusPolicy() != Qt::NoFocus;
}

// The first control inside `group` that Tab would stop at, as Qt's group box
// gives its letter to.
QWidget* FirstFocusInside(QGroupBox* group) {
  for (QWidget* w = group->nextInFocusChain(); w != group && group->isAncestorOf(w);
       w = w->nextInFocusChain())
    if (TakesMnemonicFocus(w) && (w->focusPolicy() & Qt::TabFocus)) return w;
  return nullptr;
}

// The controls of `page` whose caption has the letter `key`, in the order
// the letter visits them.
std::vector<TMnemonicTarget> PageControlsWithLetter(QWidget* page, const QKeySequence& key) {
  std::vector<std::pair<QWidget*, TMnemonicTarget>> found;  // caption widget, target
  for (QWidget* control : page->findChildren<QWidget*>()) {
    if (!control->isVisible() || !control->isEnabled()) continue;
    if (auto* label = qobject_cast<QLabel*>(control)) {
      if (QKeySequence::mnemonic(label->text()) == key && TakesMnemonicFocus(label->buddy()))
        found.push_back({label->buddy(), {label->buddy()}});
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      if (QKeySequence::mnemonic(button->text()) == key && TakesMnemonicFocus(button))
        found.push_back({button, {button}});
    } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
      if (QKeySequence::mnemonic(group->title()) != key) continue;
      QWidget* inside = group->isCheckable() ? group : FirstFocusInside(group);
      if (TakesMnemonicFocus(inside)) found.push_back({inside, {inside}});
    } else if (auto* bar = qobject_cast<QTabBar*>(control)) {
      for (int i = 0; i < bar->count(); ++i)
        if (bar->isTabVisible(i) && bar->isTabEnabled(i) &&
            QKeySequence::mnemonic(bar->tabText(i)) == key && TakesMnemonicFocus(bar))
          found.push_back({bar, {bar, i}});
    }
  }
  // Tab order: the focus chain from the page on.
  std::vector<QWidget*> chain;
  for (QWidget* w = page->nextInFocusChain(); w != page && chain.size() < 100000;
       w = w->nextInFocusChain())
    chain.push_back(w);
  const auto rank = [&chain](QWidget* w) {
    return std::find(chain.begin(), chain.end(), w) - chain.begin();
  };
  // The page's own controls before the tabs of its tab bars: a tab would
  // hide the control that shares its letter.
  std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    const bool aTab = a.second.TabIndex >= 0, bTab = b.second.TabIndex >= 0;
    if (aTab != bTab) return bTab;
    return rank(a.first) < rank(b.first);
  });
  std::vector<TMnemonicTarget> targets;
  for (const auto& [widget, target] : found) targets.push_back(target);
  return targets;
}

// Watches the whole application, because Qt hands a shared letter to its
// sharers in turn: the press may reach the tab bar or any control of the
// page, and each must be answered the same way.
class TPageMnemonicsFilter : public QObject {
 public:
  TPageMnemonicsFilter(QTabWidget* tabs, QTabBar* bar) : QObject(bar), FTabs(tabs), FBar(bar) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    platform::AcquirePostedWork();
    if (event->type() != QEvent::Shortcut || !watched->isWidgetType()) return false;
    if (static_cast<QWidget*>(watched)->window() != FTabs->window()) return false;
    const QKeySequence key = static_cast<QShortcutEvent*>(event)->key();
    // The next tab of that letter after the current one, as the tab bar
    // would go round its own sharers.
    int tab = -1;
    for (int k = 1; k <= FBar->count() && tab < 0; ++k) {
      const int i = (FBar->currentIndex() + k) % FBar->count();
      if (FBar->isTabVisible(i) && FBar->isTabEnabled(i) &&
          QKeySequence::mnemonic(FBar->tabText(i)) == key)
        tab = i;
    }
    QWidget* page = FTabs->currentWidget();
    if (tab < 0 || page == nullptr) return false;
    const std::vector<TMnemonicTarget> targets = PageControlsWithLetter(page, key);
    if (targets.empty()) return false;
    // Round the sharers: the one after the control that has the focus; after
    // the last of them the tab itself, so every caption's letter still works.
    QWidget* focused = QApplication::focusWidget();
    std::size_t next = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      QWidget* target = targets[i].Target;
      if (focused != nullptr && (focused == target || target->isAncestorOf(focused)) &&
          (targets[i].TabIndex < 0 ||
           static_cast<QTabBar*>(target)->currentIndex() == targets[i].TabIndex))
        next = i + 1;
    }
    if (next == targets.size()) {
      FBar->setCurrentIndex(tab);
      return true;
    }
    const TMnemonicTarget& chosen = targets[next];
    if (chosen.TabIndex >= 0)
      static_cast<QTabBar*>(chosen.Target)->setCurrentIndex(chosen.TabIndex);
    chosen.Target->setFocus(Qt::ShortcutFocusReason);
    chosen.Target->window()->setAttribute(Qt::WA_KeyboardFocusChange);
    return true;
  }

 private:
  QTabWidget* FTabs;
  QTabBar* FBar;
};

}  // namespace

void GiveKeyboardToPages(QTabWidget* tabs) {
  QTabBar* bar = tabs->tabBar();
  for (QToolButton* arrow : bar->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
    arrow->setFocusPolicy(Qt::NoFocus);
  if (QCoreApplication* app = QCoreApplication::instance())
    app->installEventFilter(new TPageMnemonicsFilter(tabs, bar));
}

}  // namespace halvorn
