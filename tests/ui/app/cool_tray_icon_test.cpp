// The tray icon component, offscreen: its tip, its cycle, its clicks and
// the menu's default item, and hiding its owner on minimise.
#include "ui/app/cool_tray_icon.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "platform/qt_test_app.h"

namespace halvorn {
namespace {

// Drives the tray icon component through its public handlers and setters, so no real notification
// area has to deliver the clicks. Callbacks append to local vectors, and the tests compare the
// whole sequence, which checks order as well as occurrence. The event loop runs just where a timer
// or a window state change has to be seen. Whether a tray exists is simulated through a static
// override that the fixture puts back after each test.
class CoolTrayIconTest : public ::testing::Test {
 protected:
  // The override is static and outlives the icon, so without this the 1 or -1 of the minimising
  // test would carry over into later tests.
  ~CoolTrayIconTest() override { TCoolTrayIcon::OverrideTrayAvailable(0); }
  // The application before any widget.
  struct TAppFirst {
    TAppFirst() { test::EnsureQtApplication(); }
  } FApp;
  // Must stay declared after FApp: members are built in declaration order, and Qt aborts when a
  // widget is made before the application object.
  QWidget Owner;
};

// Each call makes an icon with its own cacheKey, which copies keep; the cycle test recognises the
// shown icon by it.
QIcon Coloured(Qt::GlobalColor colour) {
  QPixmap pixmap(16, 16);
  pixmap.fill(colour);
  return QIcon(pixmap);
}

TEST_F(CoolTrayIconTest, TheTipIsTheHintCutTo63CharactersWhileShown) {
  TCoolTrayIcon icon(&Owner);
  struct Row {
    std::string Hint;
    bool ShowHint;
    std::string Tip;
  } rows[] = {
      {std::string(100, 'a'), true, std::string(63, 'a')},
      {std::string(63, 'b'), true, std::string(63, 'b')},
      {"Halvorn E-mail Filter.", true, "Halvorn E-mail Filter."},
      {"Halvorn E-mail Filter.", false, ""},
      {"", true, ""},
      // Characters, not bytes: 70 two-byte characters keep 63 of them.
      {[] {
         // Each pair of bytes is one character in UTF-8, so 140 bytes go in and 126 come out. A
         // cut at 63 bytes would keep 31 characters and half of the next.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "\xC3\xA4";
         return s;
       }(),
       true,
       [] {
         std::string s;
         for (int i = 0; i < 63; ++i) s += "\xC3\xA4";
         return s;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Hint);
    icon.SetShowHint(row.ShowHint);
    icon.SetHint(row.Hint);
    EXPECT_EQ(icon.Tip(), row.Tip);
  }
  // What the desktop gets is the tip.
  icon.SetShowHint(true);
  icon.SetHint(std::string(100, 'x'));
  icon.SetIconVisible(true);
  ASSERT_NE(icon.SystemIcon(), nullptr);
  EXPECT_EQ(icon.SystemIcon()->toolTip().toStdString(), std::string(63, 'x'));
}

TEST_F(CoolTrayIconTest, CyclingShowsEachIconOfTheListInTurn) {
  TCoolTrayIcon icon(&Owner);
  const std::vector<QIcon> list = {Coloured(Qt::red), Coloured(Qt::green), Coloured(Qt::blue)};
  std::vector<int> shown;
  icon.OnCycle = [&](int index) { shown.push_back(index); };
  icon.SetCycleInterval(10);
  EXPECT_FALSE(icon.CycleTimer()->isActive());

  // Without a list the timer's ticks do nothing.
  icon.CycleTimerTimer();
  EXPECT_TRUE(shown.empty());

  icon.SetIconList(&list);
  icon.SetCycleIcons(true);
  EXPECT_TRUE(icon.CycleTimer()->isActive());
  EXPECT_EQ(icon.CycleTimer()->interval(), 10);
  // The ticks are called by hand and no events run here, so the 10 ms timer cannot add its own.
  // Four ticks over three icons give 0, 1, 2 and then 0 again.
  for (int i = 0; i < 4; ++i) icon.CycleTimerTimer();
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 0}));
  EXPECT_EQ(icon.Icon().cacheKey(), list[0].cacheKey());

  // Switching it on again starts at the first icon; off stops the timer.
  icon.SetCycleIcons(true);
  // After four ticks the next icon would be 1; getting 0 shows that switching on restarts the
  // cycle even when it was already on.
  icon.CycleTimerTimer();
  EXPECT_EQ(shown.back(), 0);
  icon.SetCycleIcons(false);
  EXPECT_FALSE(icon.CycleTimer()->isActive());

  // The timer itself drives the cycle.
  shown.clear();
  icon.SetCycleIcons(true);
  // More ticks may arrive before the condition is looked at, hence "at least 3" here and a
  // comparison of just the first three below.
  EXPECT_TRUE(test::RunEventsUntil([&] { return shown.size() >= 3; }, 10000));
  EXPECT_EQ((std::vector<int>(shown.begin(), shown.begin() + 3)), (std::vector<int>{0, 1, 2}));
}

TEST_F(CoolTrayIconTest, ClicksFireTheirEventsAndADoubleClickTheDefaultItem) {
  TCoolTrayIcon icon(&Owner);
  QMenu menu;
  QAction* first = menu.addAction(QStringLiteral("Other"));
  QAction* restore = menu.addAction(QStringLiteral("Restore"));
  menu.setDefaultAction(restore);
  icon.SetPopupMenu(&menu);
  std::vector<std::string> events;
  icon.OnClick = [&] { events.push_back("click"); };
  icon.OnDblClick = [&] { events.push_back("double"); };
  icon.OnMouseDown = [&](TTrayMouseButton b) {
    events.push_back("down" + std::to_string(static_cast<int>(b)));
  };
  icon.OnMouseUp = [&](TTrayMouseButton b) {
    events.push_back("up" + std::to_string(static_cast<int>(b)));
  };
  QObject::connect(first, &QAction::triggered, [&] { events.push_back("other"); });
  QObject::connect(restore, &QAction::triggered, [&] { events.push_back("restore"); });

  // A double click arrives as the first press's click, then the double.
  icon.HandleTrigger();
  icon.HandleDoubleClick();
  // The click falls between the press and the release, and the menu's default action follows
  // OnDblClick. "Other" stays silent although it comes first in the menu.
  EXPECT_EQ(events, (std::vector<std::string>{"down0", "click", "up0", "double", "restore"}));

  events.clear();
  icon.HandleMiddleClick();
  icon.HandleContext();
  EXPECT_EQ(events, (std::vector<std::string>{"down2", "up2", "down1", "up1"}));

  // Disabled, nothing fires; a menu destroyed elsewhere is forgotten.
  events.clear();
  icon.SetEnabled(false);
  icon.HandleTrigger();
  icon.HandleDoubleClick();
  EXPECT_TRUE(events.empty());
  icon.SetEnabled(true);
  {
    // The icon is not told of the deletion. If it kept the bare pointer, the double click below
    // would reach into a destroyed menu; with the menu forgotten, the event fires and no default
    // item follows.
    auto* gone = new QMenu;
    icon.SetPopupMenu(gone);
    delete gone;
  }
  EXPECT_EQ(icon.PopupMenu(), nullptr);
  icon.HandleDoubleClick();
  EXPECT_EQ(events, (std::vector<std::string>{"double"}));
}

TEST_F(CoolTrayIconTest, MinimisingHidesTheOwnerOnlyWithATrayAndTheOption) {
  struct Row {
    const char* Name;
    bool MinimizeToTray;
    int Tray;
    bool Hidden;
  } rows[] = {
      {"option on, tray present", true, 1, true},
      {"option off", false, 1, false},
      {"no notification area", true, -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TCoolTrayIcon::OverrideTrayAvailable(row.Tray);
    QWidget owner;
    TCoolTrayIcon icon(&owner);
    icon.MinimizeToTray = row.MinimizeToTray;
    owner.show();
    owner.showMinimized();
    // Where hiding is expected the wait ends as soon as it happens, within 10 seconds. Otherwise
    // the 300 ms give a wrong hide time to show itself. The verdict is the next line's, so the
    // result is not used here.
    test::RunEventsUntil([&] { return !owner.isVisible(); }, row.Hidden ? 10000 : 300);
    EXPECT_EQ(!owner.isVisible(), row.Hidden);
    if (row.Hidden) {
      // Nothing here called SetIconVisible: hiding the owner must bring up the icon, or the user
      // would have no way back to the window.
      EXPECT_TRUE(icon.IconVisible());
      // Shown again from the icon: restored, not minimised.
      icon.ShowMainForm();
      EXPECT_TRUE(owner.isVisible());
      EXPECT_FALSE(owner.isMinimized());
    }
  }
}

}  // namespace
}  // namespace halvorn
