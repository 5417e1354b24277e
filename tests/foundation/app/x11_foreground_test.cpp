// The foreground facts on an X11 desktop of the test's own: Xvfb with
// openbox, two xmessage windows whose _NET_WM_PID names their processes,
// activated in turn with xdotool. What the program finds agrees with xprop;
// under Wayland or without a display nothing is known.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/app/processes.h"
#include "platform/x11_windows.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "support/x_server.h"

namespace halvorn {
namespace {

// Asks the shell for each tool with `command -v`, which exits non-zero when the name is not found;
// the first missing tool ends the search.
bool HaveX11Tools() {
  for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "xmessage"}) {
    const test::CommandResult found = test::RunCommand({"sh", "-c", std::string("command -v ") + tool});
    if (found.ExitCode != 0) return false;
  }
  return true;
}

std::string X11Trimmed(const std::string& text) {
  std::string out = text;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class X11Foreground : public ::testing::Test {
 protected:
  // The order matters: the server must run before its display name is known, and DISPLAY must be
  // set before openbox starts, since openbox finds its server through it. A skip returns before
  // anything is started, but gtest still calls TearDown, so the Stop calls there also meet
  // processes that never ran.
  void SetUp() override {
    if (!HaveX11Tools()) GTEST_SKIP() << "Xvfb, openbox, xdotool, xprop or xmessage missing";
    std::string error;
    FDisplay = test::StartXvfb(FServer, FFolder.Path(), "800x600x24", error);
    ASSERT_FALSE(FDisplay.empty()) << error;
    FDisplayEnv = std::make_unique<test::ScopedEnv>("DISPLAY", FDisplay);
    FWayland = std::make_unique<test::ScopedEnv>("WAYLAND_DISPLAY", "");
    FSession = std::make_unique<test::ScopedEnv>("XDG_SESSION_TYPE", "x11");
    ASSERT_EQ(test::StartOpenbox(FWindowManager, FFolder.Path()), "");
  }
  void TearDown() override {
    // Clients go first and the server last, so no window or window manager loses its display while
    // still running.
    for (const auto& window : FWindows) window->Stop(500);
    FWindowManager.Stop(1000);
    FServer.Stop(1000);
  }

  // An xmessage window titled `title`, its _NET_WM_PID set to its process;
  // its window id.
  std::string OpenWindow(const std::string& title, pid_t& pid) {
    FWindows.push_back(std::make_unique<test::ChildProcess>());
    EXPECT_TRUE(FWindows.back()->Start({"xmessage", "-title", title, "Halvorn test window"}));
    pid = FWindows.back()->Pid();
    // xdotool treats the name as a regular expression, so the anchors demand the whole title;
    // --sync waits until the window exists, as xmessage needs a moment to map it.
    const test::CommandResult found =
        test::RunCommand({"xdotool", "search", "--sync", "--name", "^" + title + "$"}, {}, 20000);
    // Keeps the first id if several lines come back. Without a newline, find gives npos and substr
    // takes the whole output.
    const std::string id = X11Trimmed(found.Output.substr(0, found.Output.find('\n')));
    EXPECT_FALSE(id.empty()) << found.Output;
    EXPECT_EQ(test::RunCommand({"xprop", "-id", id, "-f", "_NET_WM_PID", "32c", "-set",
                                "_NET_WM_PID", std::to_string(pid)})
                  .ExitCode,
              0);
    return id;
  }

  static void Activate(const std::string& id) {
    EXPECT_EQ(test::RunCommand({"xdotool", "windowactivate", "--sync", id}, {}, 20000).ExitCode, 0);
  }

  // The active window as xprop reads it (decimal).
  static unsigned long XpropActiveWindow() {
    const std::string text = test::RunCommand({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).Output;
    // xprop prints the id in hexadecimal after "# "; base 16 also accepts the 0x prefix, so "#
    // 0x1400003" gives 20971523. No "# " means no window was named, and the result is 0.
    const std::size_t hash = text.find("# ");
    return hash == std::string::npos ? 0 : std::stoul(text.substr(hash + 2), nullptr, 16);
  }

  std::string FDisplay;
  // Members are destroyed in reverse order, so the folder outlives the processes that were given
  // its path.
  test::TempFolder FFolder;
  test::ChildProcess FServer;
  test::ChildProcess FWindowManager;
  std::vector<std::unique_ptr<test::ChildProcess>> FWindows;
  std::unique_ptr<test::ScopedEnv> FDisplayEnv, FWayland, FSession;
};

TEST_F(X11Foreground, TheActiveWindowAndItsProcessAgreeWithXprop) {
  pid_t first = 0;
  pid_t second = 0;
  const std::string firstId = OpenWindow("halvorn-first", first);
  const std::string secondId = OpenWindow("halvorn-second", second);
  // Each window is activated in turn, with the other process as the counter-example, so an answer
  // that merely favours the newest or the oldest window fails in one of the rounds.
  for (const auto& [id, pid, title, other] :
       {std::tuple{firstId, first, "halvorn-first", second},
        std::tuple{secondId, second, "halvorn-second", first}}) {
    SCOPED_TRACE(title);
    Activate(id);
    platform::TX11WindowFacts active;
    ASSERT_TRUE(platform::X11ActiveWindow(active));
    // Two independent readings must match: the root window property in hexadecimal from xprop, and
    // the decimal id xdotool gave when the window was opened.
    EXPECT_EQ(active.Window, XpropActiveWindow());
    EXPECT_EQ(active.Window, std::stoul(id));
    EXPECT_EQ(active.Pid, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(active.Title, title);
    EXPECT_TRUE(IsProcessInForeground(pid));
    EXPECT_FALSE(IsProcessInForeground(other));
    TProcessWindowInfo foreground;
    GetForegroundWindowInfo(foreground);
    EXPECT_EQ(foreground.Caption, title);
    EXPECT_EQ(std::filesystem::path(foreground.ProgramFile).filename(), "xmessage");
    TProcessWindowInfo own;
    GetProcessWindowInfo(other, own);
    EXPECT_FALSE(own.Foreground);
    EXPECT_EQ(FirstAppWindowOfProcess(pid), std::stoul(id));
    EXPECT_TRUE(DesktopNamesActiveWindow());
  }
  // Without a display, or in a Wayland session, nothing is known.
  {
    // DISPLAY still names the live server here, so a refusal can come only from the Wayland
    // variable.
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    platform::TX11WindowFacts active;
    EXPECT_FALSE(platform::X11ActiveWindow(active));
    TProcessWindowInfo foreground;
    GetForegroundWindowInfo(foreground);
    EXPECT_EQ(foreground.Window, 0u);
    EXPECT_FALSE(IsProcessInForeground(second));
    EXPECT_FALSE(DesktopNamesActiveWindow());
  }
  // The Wayland override ended with its block; now the empty DISPLAY alone must make the lookup
  // fail.
  test::ScopedEnv noDisplay("DISPLAY", "");
  platform::TX11WindowFacts active;
  EXPECT_FALSE(platform::X11ActiveWindow(active));
  EXPECT_FALSE(DesktopNamesActiveWindow());
}

}  // namespace
}  // namespace halvorn
