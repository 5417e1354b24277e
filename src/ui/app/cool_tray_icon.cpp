#include "ui/app/cool_tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include <atomic>

namespace halvorn {

namespace {

// The notification area keeps 63 characters of a tip.
constexpr int kTrayTipChars = 63;
// How often the component looks whether a notification area came or went
// (a panel started late at log-in, or restarted).
constexpr int kTrayWatchMs = 2000;

std::atomic<int> gTrayOverride{0};

}  // namespace

bool TCoolTrayIcon::TrayAvailable() {
  const int state = gTrayOverride.load();
  if (state != 0) return state > 0;
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void TCoolTrayIcon::OverrideTrayAvailable(int state) { gTrayOverride.store(state); }

TCoolTrayIcon::TCoolTrayIcon(QWidget* owner) : QObject(owner), FOwner(owner) {
  setObjectName(QStringLiteral("CoolTrayIcon1"));
  FCycleTimer = new QTimer(this);
  FCycleTimer->setInterval(0);
  connect(FCycleTimer, &QTimer::timeout, this, [this] { CycleTimerTimer(); });
  if (owner != nullptr) owner->installEventFilter(this);
  FTrayWasAvailable = TrayAvailable();
  FTrayWatch = new QTimer(this);
  FTrayWatch->setInterval(kTrayWatchMs);
  connect(FTrayWatch, &QTimer::timeout, this, [this] { WatchTray(); });
  FTrayWatch->start();
}

TCoolTrayIcon::~TCoolTrayIcon() {
  if (FOwner) FOwner->removeEventFilter(this);
  if (FTray != nullptr) FTray->hide();
}

void TCoolTrayIcon::EnsureSystemIcon() {
  if (FTray != nullptr) return;
  FTray = new QSystemTrayIcon(this);
  FTray->setObjectName(QStringLiteral("CoolTrayIcon1System"));
  FTray->setIcon(FIcon);
  FTray->setToolTip(QString::fromStdString(Tip()));
  if (FPopupMenu) FTray->setContextMenu(FPopupMenu.data());
  connect(FTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    switch (why) {
      case QSystemTrayIcon::Trigger:
        HandleTrigger();
        break;
      case QSystemTrayIcon::DoubleClick:
        HandleDoubleClick();
        break;
      case QSystemTrayIcon::MiddleClick:
        HandleMiddleClick();
        break;
      case QSystemTrayIcon::Context:
        HandleContext();
        break;
      default:
        break;
    }
  });
}

void TCoolTrayIcon::SetIconVisible(bool visible) {
  FIconVisible = visible;
  if (visible) {
    EnsureSystemIcon();
    ModifyIcon();
    FTray->show();
  } else if (FTray != nullptr) {
    FTray->hide();
  }
}

void TCoolTrayIcon::ModifyIcon() {
  if (FTray == nullptr) return;
  FTray->setIcon(FIcon);
  FTray->setToolTip(QString::fromStdString(Tip()));
}

void TCoolTrayIcon::SetIcon(const QIcon& icon) {
  FIcon = icon;
  ModifyIcon();
}

void TCoolTrayIcon::SetHint(const std::string& hint) {
  FHint = hint;
  ModifyIcon();
}

void TCoolTrayIcon::SetShowHint(bool show) {
  FShowHint = show;
  ModifyIcon();
}

std::string TCoolTrayIcon::Tip() const {
  if (!FShowHint || FHint.empty()) return {};
  QString tip = QString::fromStdString(FHint);
  int cut = 0;
  int chars = 0;
  // Characters, not UTF-16 units: a pair is never split.
  while (cut < tip.size() && chars < kTrayTipChars) {
    cut += (tip.at(cut).isHighSurrogate() && cut + 1 < tip.size()) ? 2 : 1;
    ++chars;
  }
  return tip.left(cut).toStdString();
}

void TCoolTrayIcon::SetCycleIcons(bool cycle) {
  FCycleIcons = cycle;
  if (cycle) {
    FCycleIndex = 0;
    FCycleTimer->start();
  } else {
    FCycleTimer->stop();
  }
}

void TCoolTrayIcon::SetCycleInterval(unsigned ms) {
  FCycleInterval = ms;
  FCycleTimer->setInterval(static_cast<int>(std::min<unsigned>(ms, INT32_MAX)));
}

QMenu* TCoolTrayIcon::PopupMenu() const { return FPopupMenu.data(); }

void TCoolTrayIcon::SetPopupMenu(QMenu* menu) {
  FPopupMenu = menu;
  if (FTray != nullptr) FTray->setContextMenu(menu);
}

void TCoolTrayIcon::Loaded() {
  if (StartMinimized && FOwner) FOwner->hide();
  Refresh();
}

void TCoolTrayIcon::Refresh() { SetIconVisible(FIconVisible); }

void TCoolTrayIcon::ShowMainForm() {
  if (!FOwner) return;
  FOwner->showNormal();
  FOwner->raise();
  FOwner->activateWindow();
}

void TCoolTrayIcon::HideMainForm() {
  if (FOwner) FOwner->hide();
}

void TCoolTrayIcon::CycleTimerTimer() {
  if (FIconList == nullptr || FIconList->empty()) return;
  if (FCycleIndex < 0 || FCycleIndex >= static_cast<int>(FIconList->size())) FCycleIndex = 0;
  const int shown = FCycleIndex;
  FIcon = (*FIconList)[static_cast<std::size_t>(shown)];
  if (OnCycle) OnCycle(shown);
  ModifyIcon();
  FCycleIndex = shown + 1 >= static_cast<int>(FIconList->size()) ? 0 : shown + 1;
}

void TCoolTrayIcon::HandleTrigger() {
  if (!FEnabled) return;
  if (OnMouseDown) OnMouseDown(TTrayMouseButton::Left);
  if (LeftPopup) PopupAtCursor();
  if (OnClick) OnClick();
  if (OnMouseUp) OnMouseUp(TTrayMouseButton::Left);
}

void TCoolTrayIcon::HandleDoubleClick() {
  if (!FEnabled) return;
  if (OnDblClick) OnDblClick();
  if (!LeftPopup && FPopupMenu) {
    if (QAction* item = FPopupMenu->defaultAction()) item->trigger();
  }
}

void TCoolTrayIcon::HandleMiddleClick() {
  if (!FEnabled) return;
  if (OnMouseDown) OnMouseDown(TTrayMouseButton::Middle);
  if (OnMouseUp) OnMouseUp(TTrayMouseButton::Middle);
}

void TCoolTrayIcon::HandleContext() {
  // The desktop opens the menu given to the icon itself.
  if (!FEnabled) return;
  if (OnMouseDown) OnMouseDown(TTrayMouseButton::Right);
  if (OnMouseUp) OnMouseUp(TTrayMouseButton::Right);
}

void TCoolTrayIcon::PopupAtCursor() {
  if (!FPopupMenu) return;
  if (FOwner) {
    FOwner->raise();
    FOwner->activateWindow();
  }
  FPopupMenu->popup(QCursor::pos());
}

void TCoolTrayIcon::WatchTray() {
  const bool available = TrayAvailable();
  if (available && !FTrayWasAvailable && FIconVisible && FTray != nullptr) {
    // The notification area is new or came back: the icon goes in again.
    FTray->hide();
    FTray->show();
  }
  FTrayWasAvailable = available;
}

bool TCoolTrayIcon::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FOwner.data() && event->type() == QEvent::WindowStateChange && MinimizeToTray &&
      FOwner->isMinimized() && TrayAvailable()) {
    // Hidden once the state change is done; a hide inside it would be undone.
    QPointer<QWidget> owner = FOwner;
    QTimer::singleShot(0, this, [this, owner] {
      if (!owner || !owner->isMinimized()) return;
      SetIconVisible(true);
      owner->hide();
    });
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace halvorn
