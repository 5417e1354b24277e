// What the X11 desktop tells about its windows: the active window, the
// process that owns a window (_NET_WM_PID) and its title (_NET_WM_NAME, else
// WM_NAME), through a connection of its own to $DISPLAY for each question.
//
// Under Wayland (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland") or
// without a display nothing is known: every question answers false. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace halvorn::platform {

struct TX11WindowFacts {
  std::uint32_t Window = 0;
  std::uint32_t Pid = 0;  // 0 when the window does not name its process
  std::string Title;
};

// An X11 desktop can be asked (a display, not a Wayland session).
bool X11DesktopKnown();
// The active window (_NET_ACTIVE_WINDOW of the root window).
bool X11ActiveWindow(TX11WindowFacts& facts);
// The desktop names its active window: the root window has
// _NET_ACTIVE_WINDOW, even while it is None (no window has the focus, or the
// focus is on its way from one window to another).
bool X11ActiveWindowNamed();
// The first window of the window manager's client list (_NET_CLIENT_LIST)
// that names the process as its own.
bool X11WindowOfProcess(std::uint32_t pid, TX11WindowFacts& facts);

// Whether the X display that $DISPLAY names takes a connection; when not,
// `why` says what failed. Asked before the window toolkit starts, which
// would abort on such a display rather than return.
bool X11DisplayOpens(std::string& why);

}  // namespace halvorn::platform
