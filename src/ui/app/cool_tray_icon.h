// TCoolTrayIcon: the program's icon in the desktop's notification area.
//
// It keeps the icon there (also when the notification area appears after
// the program started, or comes back after its panel restarted), turns clicks
// on the icon into events and its pop-up menu, can cycle the icon through a
// list of icons, and can hide its owner window when that is minimised.
//
// The desktop reports a left click, a double click, the middle button and a
// request for the menu; it reports no separate press, release or move. So
// OnMouseDown and OnMouseUp fire together for the middle button and around
// the menu of the right button, and no event reports a move.
//
// Main thread only; all work happens in Qt's events and the timers.
#pragma once

#include <QObject>
#include <QIcon>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace halvorn {

enum class TTrayMouseButton { Left, Right, Middle };

class TCoolTrayIcon : public QObject {
 public:
  // The icon of `owner` (the main window, which it shows and hides; not
  // owned, and it must outlive the component, which is usually its child).
  // Made with the defaults: visible, enabled, an empty hint shown, no
  // cycling. Nothing shows until the first SetIconVisible(true) or Refresh.
  explicit TCoolTrayIcon(QWidget* owner);
  ~TCoolTrayIcon() override;
  TCoolTrayIcon(const TCoolTrayIcon&) = delete;
  TCoolTrayIcon& operator=(const TCoolTrayIcon&) = delete;

  // The desktop has a notification area now. Tests may pretend either way
  // (OverrideTrayAvailable); 0 returns to the desktop's answer.
  static bool TrayAvailable();
  static void OverrideTrayAvailable(int state);  // 1 present, -1 absent, 0 real

  // ---- Properties ---------------------------------------------------------
  bool IconVisible() const { return FIconVisible; }
  // Shows or hides the icon (ShowIcon / HideIcon).
  void SetIconVisible(bool visible);
  bool Enabled() const { return FEnabled; }
  // While disabled, clicks on the icon fire nothing and open no menu.
  void SetEnabled(bool enabled) { FEnabled = enabled; }
  const QIcon& Icon() const { return FIcon; }
  void SetIcon(const QIcon& icon);
  const std::string& Hint() const { return FHint; }
  void SetHint(const std::string& hint);
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool show);
  // What the notification area shows as the tip: the hint's first 63
  // characters while ShowHint is on, else nothing.
  std::string Tip() const;
  // The icons to cycle through; not owned (the caller keeps the list alive
  // while it is set). Null or empty: the cycle timer does nothing.
  void SetIconList(const std::vector<QIcon>* list) { FIconList = list; }
  bool CycleIcons() const { return FCycleIcons; }
  // On: the cycle starts again at the list's first icon and the timer runs;
  // off: the timer stops.
  void SetCycleIcons(bool cycle);
  unsigned CycleInterval() const { return FCycleInterval; }
  void SetCycleInterval(unsigned ms);
  QTimer* CycleTimer() const { return FCycleTimer; }
  // The menu of the icon (not owned; forgotten when destroyed elsewhere).
  // Its default item (QMenu::defaultAction) answers a double click.
  QMenu* PopupMenu() const;
  void SetPopupMenu(QMenu* menu);
  // The menu opens on the left button too (instead of OnClick's default).
  bool LeftPopup = false;
  // Loaded hides the owner at start.
  bool StartMinimized = false;
  // Minimising the owner hides it while a notification area exists.
  bool MinimizeToTray = false;

  // ---- Events (main thread) -----------------------------------------------
  std::function<void()> OnClick;
  std::function<void()> OnDblClick;
  std::function<void(TTrayMouseButton)> OnMouseDown;
  std::function<void(TTrayMouseButton)> OnMouseUp;
  // After the icon at the index was shown by the cycle.
  std::function<void(int)> OnCycle;

  // ---- Operations ---------------------------------------------------------
  // The owner's settings are read: hides it when StartMinimized is set, then
  // applies IconVisible.
  void Loaded();
  void ShowIcon() { SetIconVisible(true); }
  void HideIcon() { SetIconVisible(false); }
  // Hands the icon and the tip to the notification area again.
  void ModifyIcon();
  // Applies IconVisible again (the notification area came back).
  void Refresh();
  // Restores the owner window and brings it to the front; hides it.
  void ShowMainForm();
  void HideMainForm();
  // One tick of the cycle (the timer's handler).
  void CycleTimerTimer();

  // The desktop's reports, as Qt gives them (tests call these).
  void HandleTrigger();
  void HandleDoubleClick();
  void HandleMiddleClick();
  void HandleContext();

  // The icon as the desktop sees it (null until first shown).
  QSystemTrayIcon* SystemIcon() const { return FTray; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void EnsureSystemIcon();
  void PopupAtCursor();
  void WatchTray();

  QPointer<QWidget> FOwner;
  QSystemTrayIcon* FTray = nullptr;
  QTimer* FCycleTimer = nullptr;
  QTimer* FTrayWatch = nullptr;
  bool FTrayWasAvailable = false;
  bool FIconVisible = true;
  bool FEnabled = true;
  bool FShowHint = true;
  bool FCycleIcons = false;
  unsigned FCycleInterval = 0;
  int FCycleIndex = 0;
  QIcon FIcon;
  std::string FHint;
  const std::vector<QIcon>* FIconList = nullptr;
  QPointer<QMenu> FPopupMenu;
};

}  // namespace halvorn
