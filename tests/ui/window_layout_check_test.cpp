// The layout check itself: a window whose texts all have room passes, and
// each way of cutting a text short (a label narrower or lower than its
// text, a wrapped label too low, tabs behind scroll arrows, a tab too
// narrow for its caption) fails it.
#include "ui/window_layout_check.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "platform/qt_test_app.h"

namespace halvorn::test {
namespace {

constexpr const char* kLongText = "A label whose text needs far more room than it is given";

// A shown window of 600 x 400 with a layout, filled by the case.
struct TCheckedWindow {
  // Must stay declared before Layout, whose initializer uses it. The window owns the layout and
  // what is added to it, so the raw pointers end with it.
  std::unique_ptr<QWidget> Window = std::make_unique<QWidget>();
  QVBoxLayout* Layout = new QVBoxLayout(Window.get());
  // Call it after the case has filled the layout. Handling the pending events lets the layout
  // settle the sizes that the check then measures.
  void Show() {
    Window->resize(600, 400);
    Window->show();
    QApplication::processEvents();
  }
};

QLabel* AddLabel(TCheckedWindow& window, const char* text) {
  auto* label = new QLabel(QString::fromLatin1(text), window.Window.get());
  label->setObjectName(QStringLiteral("CheckedLabel"));
  window.Layout->addWidget(label);
  return label;
}

// Each caption gets its index, so "&Tab " with a count of 3 gives "&Tab 0" to "&Tab 2". The inner
// tab bar has a "qt_" name of Qt's own, so failures call it "CheckedTabs.tabs", after this widget.
QTabWidget* AddTabs(TCheckedWindow& window, int count, const char* caption) {
  auto* tabs = new QTabWidget(window.Window.get());
  tabs->setObjectName(QStringLiteral("CheckedTabs"));
  for (int i = 0; i < count; ++i) {
    auto* page = new QWidget(tabs);
    page->setObjectName(QStringLiteral("CheckedPage%1").arg(i));
    tabs->addTab(page, QString::fromLatin1(caption) + QString::number(i));
  }
  window.Layout->addWidget(tabs);
  return tabs;
}

// Each case fills a fresh window, runs the check with its failures caught, and searches their
// messages for the expected phrase. One match is enough, since a squeezed control may fail in more
// than one way.
TEST(WindowLayoutCheck, ATextCutShortFailsTheCheck) {
  EnsureQtApplication();
  struct Case {
    const char* What;
    std::function<void(TCheckedWindow&)> Fill;
    const char* Failure;  // a failure says this; empty: the check passes
  };
  const Case cases[] = {
      {"texts with room",
       [](TCheckedWindow& w) {
         AddLabel(w, "Short");
         AddLabel(w, kLongText)->setWordWrap(true);
         AddTabs(w, 3, "&Tab ");
       },
       ""},
      {"a label narrower than its text",
       [](TCheckedWindow& w) { AddLabel(w, kLongText)->setFixedWidth(60); },
       "CheckedLabel is narrower than its text"},
      {"a label lower than its text",
       [](TCheckedWindow& w) { AddLabel(w, "First line\nSecond line")->setFixedHeight(8); },
       "CheckedLabel is too low for its text"},
      {"a wrapped label too low for its lines",
       [](TCheckedWindow& w) {
         // Wrapping sends the check to its heightForWidth branch: at 80 pixels the text needs
         // several lines, which 16 pixels of height cannot hold.
         QLabel* label = AddLabel(w, kLongText);
         label->setWordWrap(true);
         label->setFixedSize(80, 16);
       },
       "CheckedLabel is too low for its text"},
      {"tabs behind scroll arrows",
       [](TCheckedWindow& w) {
         // Without eliding the tabs keep their full width, so 30 of them overrun the 600 pixel
         // window and the bar shows its arrows.
         AddTabs(w, 30, "Receiving ")->tabBar()->setElideMode(Qt::ElideNone);
       },
       "CheckedTabs.tabs does not show all its tabs"},
      {"tabs narrower than their captions",
       [](TCheckedWindow& w) {
         // With no scroll buttons to fall back on, the bar squeezes its 12 tabs and elides the
         // captions.
         QTabWidget* tabs = AddTabs(w, 12, "&Receiving ");
         tabs->tabBar()->setElideMode(Qt::ElideRight);
         tabs->tabBar()->setUsesScrollButtons(false);
       },
       "is narrower than its caption"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TCheckedWindow window;
    c.Fill(window);
    window.Show();
    testing::TestPartResultArray failures;
    {
      // While this object lives, failures on this thread go into the array instead of failing the
      // test. The block must end before the expectations below, or theirs would be swallowed too.
      const testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      ExpectControlsInsideAndApart(*window.Window);
    }
    std::string said;
    bool found = false;
    for (int i = 0; i < failures.size(); ++i) {
      const std::string message = failures.GetTestPartResult(i).message();
      said += message + "\n";
      found = found || message.find(c.Failure) != std::string::npos;
    }
    // An empty phrase would be found in any message, so the passing case is judged by the number
    // of failures instead.
    if (*c.Failure == '\0') {
      EXPECT_EQ(failures.size(), 0) << said;
    } else {
      EXPECT_TRUE(found) << "expected \"" << c.Failure << "\"; the check said:\n" << said;
    }
  }
}

}  // namespace
}  // namespace halvorn::test
