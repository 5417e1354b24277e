#include "platform/x11_windows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace halvorn::platform {

namespace {

struct TXcbConnectionCloser {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using TXcbConnection = std::unique_ptr<xcb_connection_t, TXcbConnectionCloser>;

bool WaylandSession() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wayland != nullptr && *wayland != '\0') ||
         (type != nullptr && std::strcmp(type, "wayland") == 0);
}

TXcbConnection ConnectX11(xcb_window_t& root) {
  if (!X11DesktopKnown()) return nullptr;
  int screenNumber = 0;
  TXcbConnection connection(xcb_connect(nullptr, &screenNumber));
  if (!connection || xcb_connection_has_error(connection.get())) return nullptr;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) return nullptr;
  root = screens.data->root;
  return connection;
}

xcb_atom_t X11Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The property's bytes; empty when it is missing.
std::string X11Property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                        xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return {};
  xcb_get_property_cookie_t cookie =
      xcb_get_property(connection, 0, window, property, type, 0, 4096);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
      xcb_get_property_reply(connection, cookie, nullptr), &std::free);
  if (!reply) return {};
  const int length = xcb_get_property_value_length(reply.get());
  if (length <= 0) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<std::size_t>(length));
}

std::vector<std::uint32_t> X11Cardinals(const std::string& bytes) {
  std::vector<std::uint32_t> values(bytes.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

void X11FillFacts(xcb_connection_t* connection, xcb_window_t window, TX11WindowFacts& facts) {
  facts.Window = window;
  const std::vector<std::uint32_t> pid =
      X11Cardinals(X11Property(connection, window, X11Atom(connection, "_NET_WM_PID"),
                               XCB_ATOM_CARDINAL));
  facts.Pid = pid.empty() ? 0 : pid[0];
  facts.Title = X11Property(connection, window, X11Atom(connection, "_NET_WM_NAME"),
                            X11Atom(connection, "UTF8_STRING"));
  if (facts.Title.empty())
    facts.Title = X11Property(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
}

}  // namespace

bool X11DesktopKnown() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' && !WaylandSession();
}

bool X11ActiveWindow(TX11WindowFacts& facts) {
  facts = TX11WindowFacts{};
  xcb_window_t root = 0;
  TXcbConnection connection = ConnectX11(root);
  if (!connection) return false;
  const std::vector<std::uint32_t> active = X11Cardinals(X11Property(
      connection.get(), root, X11Atom(connection.get(), "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW));
  if (active.empty() || active[0] == 0) return false;
  X11FillFacts(connection.get(), active[0], facts);
  return true;
}

bool X11ActiveWindowNamed() {
  xcb_window_t root = 0;
  TXcbConnection connection = ConnectX11(root);
  if (!connection) return false;
  return !X11Cardinals(X11Property(connection.get(), root,
                                   X11Atom(connection.get(), "_NET_ACTIVE_WINDOW"),
                                   XCB_ATOM_WINDOW))
              .empty();
}

bool X11WindowOfProcess(std::uint32_t pid, TX11WindowFacts& facts) {
  facts = TX11WindowFacts{};
  if (pid == 0) return false;
  xcb_window_t root = 0;
  TXcbConnection connection = ConnectX11(root);
  if (!connection) return false;
  const std::vector<std::uint32_t> windows = X11Cardinals(X11Property(
      connection.get(), root, X11Atom(connection.get(), "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW));
  for (const std::uint32_t window : windows) {
    TX11WindowFacts found;
    X11FillFacts(connection.get(), window, found);
    if (found.Pid == pid) {
      facts = found;
      return true;
    }
  }
  return false;
}

bool X11DisplayOpens(std::string& why) {
  int screenNumber = 0;
  // xcb hands back a connection even when it failed; its error says why.
  TXcbConnection connection(xcb_connect(nullptr, &screenNumber));
  const int error = connection ? xcb_connection_has_error(connection.get()) : XCB_CONN_ERROR;
  switch (error) {
    case 0:
      return true;
    case XCB_CONN_CLOSED_PARSE_ERR:
      why = "the name cannot be read as a display";
      break;
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      why = "the display has no such screen";
      break;
    default:
      why = "no X server there took the connection";
      break;
  }
  return false;
}

}  // namespace halvorn::platform
