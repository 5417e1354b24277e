// The main window as a new user first sees it, in each mode, at its default
// size on a 1024 x 768 screen: its tabs in their order, all on show and
// whole, and every page of every tab (and the pages of the tab widgets on
// them) with its texts whole. Shots of each page are kept in
// test-scratch/output/main_window/ for review.
#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "classify/framework/test_list.h"
#include "classify/test_factory.h"
#include "processing/action_list.h"
#include "processing/default_rule_set.h"
#include "ui/rules/action_pages.h"
#include "ui/rules/rules_action_page.h"
#include "ui/rules/rules_tab.h"
#include "ui/rules/rules_test_page.h"
#include "ui/started_window_test.h"
#include "ui/window_layout_check.h"

namespace halvorn::test {
namespace {

class MainWindowLayout : public StartedWindowTest {};

std::string PlainCaption(QString caption) {
  return caption.remove('&').toStdString();
}

// The captions of the tabs on show, in order.
std::vector<std::string> ShownTabs(QTabWidget* tabs) {
  std::vector<std::string> shown;
  for (int i = 0; i < tabs->count(); ++i)
    if (tabs->isTabVisible(i)) shown.push_back(PlainCaption(tabs->tabText(i)));
  return shown;
}

// The Rules tab's Tests and Actions pages at the window's default size,
// with a test and an action of every class, each on its class's page.
void ExpectEveryClassPageWhole(TMainQuorForm& form, const std::string& folder) {
  for (const std::string& name : TestClassNames()) {
    if (name == kDefaultTestClassName) continue;
    std::shared_ptr<TTest> test = CreateTestFromClassName(name);
    test->SetName("Test " + name);
    GlobalTestList()->AddTest(test);
  }
  for (const TActionClassEntry& entry : ActionClassTable()) {
    TActionRef action = CreateActionFromClassName(entry.ClassName);
    action->SetName(std::string("Action ") + entry.ClassName);
    GlobalActionList()->Add(action);
  }
  TRulesTab& rules = *FindControl<TRulesTab>(form, "RulesTabSheet");
  FindControl<QTabWidget>(form, "MainPageControl")->setCurrentWidget(&rules);
  const std::pair<QWidget*, QListWidget*> pages[] = {
      {rules.TestTabSheet, rules.TestPage->TestListBox},
      {rules.ActionTabSheet, rules.ActionPage->ActionsListBox}};
  for (const auto& [page, list] : pages) {
    rules.RulesPageControl->setCurrentWidget(page);
    QApplication::processEvents();
    for (int i = 0; i < list->count(); ++i) {
      const std::string item = list->item(i)->text().toStdString();
      SCOPED_TRACE(item);
      list->setCurrentRow(i);
      QApplication::processEvents();
      EXPECT_TRUE(
          form.grab().save(QString::fromStdString(folder + "/poweruser-Rules-" + item + ".png")));
      ExpectControlsInsideAndApart(form);
    }
  }
}

TEST_F(MainWindowLayout, EveryTabShowsItsTextsWholeAtTheDefaultSize) {
  const QRect screen(0, 0, 1024, 768);
  const std::string folder = OutputFolder("main_window");
  const struct {
    int Mode;
    const char* Name;
    std::vector<std::string> Tabs;
  } rows[] = {
      {kUiModeLite, "lite", {"Status", "Accounts", "Protection", "Help"}},
      {kUiModeAdvanced, "advanced", {"Status", "Receiving", "Accounts", "Protection", "Help"}},
      {kUiModePowerUser,
       "poweruser",
       {"Status", "Sending", "Receiving", "Rules", "Accounts", "Server", "Client", "Log",
        "Protection", "Help"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    TMainQuorForm& form = Form();
    form.RunAsStartUp([&] {
      form.ReadSettingsFile();
      form.ProcessOutgoingCheckBoxClick();
      form.LoadRules();
      form.ModeRadioGroup = row.Mode;
      form.ModeRadioGroupClick();
    });
    form.InstallHelp();
    form.FitToPages(screen);
    // The start-up's first pages: the Status tab, and the Protection tab's
    // second page and then its first, behind it.
    ShowTabPages(form, {"StatusTabSheet"});
    form.MainPageControlChange();
    const std::string statusHint =
        FindControl<QPlainTextEdit>(form, "HintMemo")->toPlainText().toStdString();
    FindControl<QTabWidget>(form, "ProtectionPageControl")->setCurrentIndex(1);
    FindControl<QTabWidget>(form, "ProtectionPageControl")->setCurrentIndex(0);
    EXPECT_EQ(FindControl<QPlainTextEdit>(form, "HintMemo")->toPlainText().toStdString(),
              statusHint)
        << "the hint pane speaks of another tab";
    ShowActive(&form);
    QApplication::processEvents();
    EXPECT_LE(form.width(), screen.width());
    EXPECT_LE(form.height(), screen.height());
    EXPECT_EQ(ShownTabs(FindControl<QTabWidget>(form, "MainPageControl")), row.Tabs);

    QTabWidget* tabs = FindControl<QTabWidget>(form, "MainPageControl");
    for (int i = 0; i < tabs->count(); ++i) {
      if (!tabs->isTabVisible(i)) continue;
      tabs->setCurrentIndex(i);
      QApplication::processEvents();
      const std::string tab = PlainCaption(tabs->tabText(i));
      // The tab widgets of the page, each through its pages on show.
      std::vector<std::pair<std::string, std::function<void()>>> views{{tab, [] {}}};
      for (QTabWidget* inner : tabs->widget(i)->findChildren<QTabWidget*>()) {
        if (!inner->isVisibleTo(tabs->widget(i))) continue;
        for (int j = 0; j < inner->count(); ++j)
          if (inner->isTabVisible(j))
            views.emplace_back(tab + "-" + PlainCaption(inner->tabText(j)),
                               [inner, j] { inner->setCurrentIndex(j); });
      }
      for (const auto& [name, show] : views) {
        SCOPED_TRACE(name);
        show();
        QApplication::processEvents();
        EXPECT_TRUE(form.grab().save(
            QString::fromStdString(folder + "/" + row.Name + "-" + name + ".png")));
        ExpectControlsInsideAndApart(form);
      }
    }
    if (row.Mode == kUiModePowerUser) ExpectEveryClassPageWhole(form, folder);
    form.hide();
  }
}

// A change of mode on the shown window grows it to the tabs the new mode
// shows (here within the test's screen), and a change back keeps its size.
TEST_F(MainWindowLayout, AChangeOfModeGrowsTheWindowToItsTabs) {
  TMainQuorForm& form = Form();
  form.RunAsStartUp([&] {
    form.ReadSettingsFile();
    form.LoadRules();
    form.ModeRadioGroup = kUiModeLite;
    form.ModeRadioGroupClick();
  });
  ShowActive(&form);
  QApplication::processEvents();
  const QSize lite = form.size();
  form.ModeRadioGroup = kUiModePowerUser;
  form.ModeRadioGroupClick();
  QApplication::processEvents();
  EXPECT_GT(form.width(), lite.width());
  EXPECT_GE(form.width(),
            FindControl<QTabWidget>(form, "MainPageControl")->tabBar()->sizeHint().width());
  const QSize power = form.size();
  form.ModeRadioGroup = kUiModeLite;
  form.ModeRadioGroupClick();
  QApplication::processEvents();
  EXPECT_EQ(form.size(), power);
}

}  // namespace
}  // namespace halvorn::test
