// The halvorn program on an X desktop of the test's own, as a new user
// meets it: Xvfb with openbox and trayer (the notification area), started
// by the test in its network namespace without a session bus, so that Qt's
// tray icon docks in trayer. The user works the program with the keyboard
// and mouse through xdotool; `import` keeps shots of the screen in the
// tests' output folder; configparser reads what the program saved.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "support/child_process.h"
#include "support/configparser_keys.h"
#include "support/test_support.h"
#include "support/x_server.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {

inline constexpr int kDisplayWaitMs = 60000;

inline std::string DisplayTrimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
    text.pop_back();
  return text;
}

inline bool DisplayToolPresent(const std::string& tool) {
  return RunCommand({"sh", "-c", "command -v " + tool}).ExitCode == 0;
}

// xdotool's answer, its X errors apart. xdotool ends at its first X error,
// and a window that goes between xdotool's listing and its question about
// that window (the splash closing, a menu) gives one (BadWindow): such an
// answer says nothing.
struct TXdoAnswer {
  bool Answered = false;  // ran to its end (a search that found nothing too)
  int ExitCode = -1;
  std::vector<std::string> Lines;
};
inline TXdoAnswer Xdo(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"sh", "-c", "xdotool \"$@\" 2>&1; echo \"xdotool-exit $?\"",
                                   "sh"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  TXdoAnswer answer;
  bool xError = false;
  for (const std::string& line : OutputLines(RunCommand(argv, {}, 30000).Output)) {
    if (line.rfind("xdotool-exit ", 0) == 0)
      answer.ExitCode = std::atoi(line.c_str() + 13);
    else if (line.find("X Error") != std::string::npos)
      xError = true;
    else
      answer.Lines.push_back(line);
  }
  answer.Answered = !xError && answer.ExitCode >= 0;
  return answer;
}

// The ids of the windows `xdotool search` finds with these options, asked
// again while an X error spoils the listing: a window that went meanwhile
// is then absent from it, and a window that stays is never missed.
inline std::vector<std::string> SearchWindows(const std::vector<std::string>& options) {
  std::vector<std::string> search = {"search"};
  search.insert(search.end(), options.begin(), options.end());
  std::vector<std::string> ids;
  EXPECT_TRUE(Eventually(
      [&] {
        const TXdoAnswer answer = Xdo(search);
        if (!answer.Answered) return false;
        ids.clear();
        for (const std::string& line : answer.Lines)
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            ids.push_back(line);
        return true;
      },
      kDisplayWaitMs))
      << "xdotool cannot list windows";
  return ids;
}

// What xdotool says of one window (or of the desktop); empty when the
// window is gone (or there is none).
inline std::string XdoQuery(const std::vector<std::string>& arguments) {
  const TXdoAnswer answer = Xdo(arguments);
  if (!answer.Answered || answer.ExitCode != 0) return {};
  std::string text;
  for (const std::string& line : answer.Lines) text += line + "\n";
  return text;
}

// The ids of the mapped windows whose title is exactly `title`.
inline std::vector<std::string> VisibleWindows(const std::string& title) {
  return SearchWindows({"--onlyvisible", "--name", "^" + title + "$"});
}

// A window's size as xdotool reads it ("412x224").
inline std::string WindowSize(const std::string& id) {
  const std::string text = XdoQuery({"getwindowgeometry", id});
  const std::size_t at = text.find("Geometry: ");
  if (at == std::string::npos) return {};
  return DisplayTrimmed(text.substr(at + 10, text.find('\n', at) - at - 10));
}

// A window's position on the screen and its size; all 0 when it is gone.
struct TDisplayRect {
  int X = 0, Y = 0, Width = 0, Height = 0;
};
inline TDisplayRect WindowRect(const std::string& id) {
  TDisplayRect rect;
  const std::string text = XdoQuery({"getwindowgeometry", id});
  const std::size_t position = text.find("Position: ");
  const std::size_t geometry = text.find("Geometry: ");
  if (position != std::string::npos)
    std::sscanf(text.c_str() + position + 10, "%d,%d", &rect.X, &rect.Y);
  if (geometry != std::string::npos)
    std::sscanf(text.c_str() + geometry + 10, "%dx%d", &rect.Width, &rect.Height);
  return rect;
}
inline std::pair<int, int> WindowExtent(const std::string& id) {
  const TDisplayRect rect = WindowRect(id);
  return {rect.Width, rect.Height};
}

inline std::string ActiveWindow() {
  return DisplayTrimmed(XdoQuery({"getactivewindow"}));
}

inline std::vector<std::string> FileLines(const std::string& path) {
  return OutputLines(ReadFileBytes(path));
}

// The window ids of one line of `xprop -spy _NET_CLIENT_LIST`.
inline std::vector<std::string> ListedWindows(const std::string& line) {
  std::vector<std::string> ids;
  std::size_t at = line.find('#');
  while (at != std::string::npos && (at = line.find("0x", at)) != std::string::npos) {
    const std::size_t end = line.find_first_of(", ", at);
    ids.push_back(line.substr(at, end - at));
    at = end;
  }
  return ids;
}

// Keys pressed as the user presses them, to the window that has the focus.
inline void PressKeys(const std::vector<std::string>& keys, int delayMs = 60) {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", std::to_string(delayMs)};
  argv.insert(argv.end(), keys.begin(), keys.end());
  EXPECT_EQ(RunCommand(argv, {}, 30000).ExitCode, 0);
}

// Text typed as the user types it, into the control that has the focus.
inline void TypeText(const std::string& text) {
  EXPECT_EQ(RunCommand({"xdotool", "type", "--delay", "60", text}, {}, 30000).ExitCode, 0);
}

// Waits until the active window has the title; false when it never does.
inline bool WaitForActiveTitle(const std::string& title) {
  return Eventually(
      [&] {
        const std::string active = ActiveWindow();
        return !active.empty() &&
               DisplayTrimmed(XdoQuery({"getwindowname", active})) == title;
      },
      kDisplayWaitMs);
}

// A key configparser finds in the file's keys ("Section|Key"); a failure
// when it is missing.
inline std::string DisplaySavedKey(const std::map<std::string, std::string>& keys,
                                   const std::string& key) {
  const auto found = keys.find(key);
  if (found != keys.end()) return found->second;
  ADD_FAILURE() << "configparser finds no " << key;
  return {};
}

// The accounts file as configparser reads it: the local account's user id
// and, for its first remote account, the user id, address, servers and
// port, as "Name=value" lines.
inline std::map<std::string, std::string> DisplaySavedAccount(const std::string& home) {
  const std::map<std::string, std::string> keys = ConfigparserKeys(home + "/QuorAccounts.txt");
  const auto first = [](const std::string& ids) { return ids.substr(0, ids.find(',')); };
  const std::string local = first(DisplaySavedKey(keys, "LocalAccounts|UniqueIds"));
  const std::string remote = first(DisplaySavedKey(keys, local + "|RemoteAccounts"));
  std::map<std::string, std::string> values;
  const auto value = [&](const std::string& key) {
    const auto found = keys.find(key);
    return found == keys.end() ? std::string() : found->second;
  };
  values["LocalUserId"] = value(local + "|UserId");
  for (const char* name : {"UserId", "EmailAddress", "Hosts", "Port", "ProcessUsingQuor"})
    values[std::string("Remote") + name] = value(remote + "|" + name);
  return values;
}

// The keys of the settings and rules files the first start's answers set,
// as configparser reads them.
inline std::map<std::string, std::string> DisplaySavedKeys(const std::string& home) {
  const std::map<std::string, std::string> settings =
      ConfigparserKeys(home + "/QuorSettings.txt");
  const std::map<std::string, std::string> rules = ConfigparserKeys(home + "/QuorRules.txt");
  const std::string action = "Action-Quorvantis Action|";
  std::map<std::string, std::string> values;
  values["Mode"] = DisplaySavedKey(settings, "MainForm|Mode");
  values["OnlySubscribedBulk"] = DisplaySavedKey(rules, action + "OnlySubscribedBulk");
  values["WebBugs"] = DisplaySavedKey(rules, action + "WebBugs");
  for (int n = 1; n <= 24; ++n)
    values["Security"] += DisplaySavedKey(rules, action + "SecurityTest" + std::to_string(n));
  return values;
}

// Counts of the pixels in the rectangle of a screen shot that have the
// shield's blue and the held-mail mark's red (the program's tray pictures),
// as PIL reads the shot; {-1, -1} when it cannot be read.
struct TDisplayIconColours {
  int Blue = -1;
  int Red = -1;
  int Pixels = 0;
};
inline TDisplayIconColours DisplayIconColours(const std::string& shot, const TDisplayRect& rect) {
  const CommandResult result = RunCommand(
      {PythonPath(), "-c",
       R"PY(
import sys
from PIL import Image
x, y, w, h = (int(v) for v in sys.argv[2:6])
image = Image.open(sys.argv[1]).convert("RGB").crop((x, y, x + w, y + h))
def near(p, c):
    return all(abs(a - b) < 48 for a, b in zip(p, c))
pixels = list(image.getdata())
print(sum(near(p, (0x1F, 0x5F, 0xA8)) for p in pixels), sum(near(p, (0xE0, 0x40, 0x20)) for p in pixels))
)PY",
       shot, std::to_string(rect.X), std::to_string(rect.Y), std::to_string(rect.Width),
       std::to_string(rect.Height)});
  TDisplayIconColours colours;
  colours.Pixels = rect.Width * rect.Height;
  if (result.ExitCode != 0 || std::sscanf(result.Output.c_str(), "%d %d", &colours.Blue,
                                          &colours.Red) != 2) {
    ADD_FAILURE() << "PIL cannot read " << shot << ": " << result.Output;
    colours.Blue = colours.Red = -1;
  }
  return colours;
}

// How many windows the window manager listed in the spy's file at some
// time and no longer lists at its last line.
inline std::size_t DisplayGoneClients(const std::string& path) {
  const std::vector<std::string> lists = FileLines(path);
  if (lists.empty()) return 0;
  std::set<std::string> listed;
  for (const std::string& line : lists)
    for (const std::string& id : ListedWindows(line)) listed.insert(id);
  const std::vector<std::string> now = ListedWindows(lists.back());
  std::size_t gone = 0;
  for (const std::string& id : listed)
    gone += std::find(now.begin(), now.end(), id) == now.end();
  return gone;
}

// A data folder as the program leaves it after its first start (made
// offscreen, where no wizard opens), then given the README's accounts for
// alice's Dovecot and, when named, a sender in {Banned Senders}. Empty when
// it could not be made.
inline std::string DisplayDataFolder(TempFolder& root, const std::string& banned) {
  const std::string home = root.Sub("data");
  {
    HalvornRun first(home);
    if (!first.Start() || !first.WaitForLog("Start-up done")) {
      ADD_FAILURE() << first.LogText() << first.Output();
      return {};
    }
    EXPECT_EQ(first.Signal(SIGTERM, kDisplayWaitMs), 0) << first.Output();
    RemoveIgnoreRecord(home);
  }
  if (!WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText(kMailFlowRemotePort)))
    return {};
  if (!banned.empty()) {
    const std::string rulesPath = home + "/QuorRules.txt";
    TQuorIniFile rules(rulesPath);
    TStringList entries;
    rules.ReadSectionValues("{Banned Senders}", entries);
    if (!rules.SectionExists("{Banned Senders}")) {
      ADD_FAILURE() << "the first start saved no {Banned Senders}";
      return {};
    }
    rules.WriteString("{Banned Senders}", std::to_string(entries.Count()), "Phrase=" + banned);
    rules.SaveToFile(rulesPath);
  }
  return home;
}

// The program went through its whole shut-down, and its saves did not fail.
inline void ExpectDisplayProgramSaved(HalvornRun& program) {
  const std::string log = program.LogText();
  EXPECT_NE(log.find("Stopped"), std::string::npos) << log;
  for (const char* failure : {"Saving the accounts failed", "Saving the settings failed"})
    EXPECT_EQ(log.find(failure), std::string::npos) << log;
}

// A short personal message to alice from the sender.
inline std::string DisplayTestMail(int number, const std::string& from, const std::string& subject) {
  return kNumberHeader + std::to_string(number) + "\r\nDelivered-To: alice@home.example\r\nFrom: " +
         from + "\r\nTo: alice@home.example\r\nSubject: " + subject +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <display-" +
         std::to_string(number) +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
         "See you on Friday.\r\n";
}

class HalvornDesktop : public ::testing::Test {
 protected:
  // `shots` names the folder of the tests' output the shots go to.
  explicit HalvornDesktop(std::string shots) : FShots(std::move(shots)) {}

  // Xvfb, openbox and trayer on a display nobody uses; a skip text when a
  // tool is missing. A desktop that does not come up fails the test (the
  // text then says why, and the test ends).
  std::string StartDesktop() {
    for (const char* tool : {"Xvfb", "openbox", "trayer", "xdotool", "xprop", "import"})
      if (!DisplayToolPresent(tool)) return std::string(tool) + " is not installed";
    std::string failed;
    FDisplay = StartXvfb(FServer, FRoot.Path(), "1024x768x24", failed);
    if (!FDisplay.empty()) {
      FDisplayEnv = std::make_unique<ScopedEnv>("DISPLAY", FDisplay);
      failed = StartOpenbox(FWindowManager, FRoot.Path());
      if (failed.empty()) failed = StartTray();
    }
    if (!failed.empty()) ADD_FAILURE() << failed;
    return failed;
  }
  // trayer, the notification area, at the top right; a skip text when it
  // cannot start.
  std::string StartTray() {
    // Under load trayer now and then stays with its first window and never
    // maps its panel: it is started again, three times at most.
    std::string windows;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) FTray.Stop(1000);
      if (!FTray.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                        "--width", "48", "--heighttype", "pixel", "--height", "32",
                        "--SetDockType", "true", "--transparent", "false", "--expand", "false"}))
        return "trayer cannot start: " + FTray.Error();
      const auto trayShown = [&] { return !TrayWindow().empty() || !FTray.Running(); };
      if (Eventually(trayShown, kDisplayWaitMs / 3) && FTray.Running()) return {};
      windows.clear();
      for (const std::string& id : SearchWindows({"--class", "trayer"})) windows += id + " ";
    }
    return "trayer does not start (running " + std::to_string(FTray.Running()) +
           "; windows of its class: " + windows + ")";
  }
  void TearDown() override {
    FTray.Stop(1000);
    FWindowManager.Stop(1000);
    FServer.Stop(1000);
  }

  static std::string TrayWindow() {
    const std::vector<std::string> found = SearchWindows({"--onlyvisible", "--class", "trayer"});
    return found.empty() ? "" : found.front();
  }

  // The program's window docked in trayer: the icon.
  static std::string IconWindow() {
    const std::string tray = TrayWindow();
    if (tray.empty()) return {};
    const TDisplayRect area = WindowRect(tray);
    for (const std::string& id : SearchWindows({"--classname", "halvorn"})) {
      const TDisplayRect rect = WindowRect(id);
      if (rect.Width > 0 && rect.Width <= area.Width && rect.X >= area.X &&
          rect.X < area.X + area.Width && rect.Y >= area.Y && rect.Y < area.Y + area.Height)
        return id;
    }
    return {};
  }

  void Shot(const std::string& name) {
    EXPECT_EQ(RunCommand({"import", "-window", "root",
                          OutputFolder(FShots) + "/" + name + ".png"},
                         {}, 30000)
                  .ExitCode,
              0);
  }

  // A shot of the screen, and the colours of the icon's rectangle in it.
  TDisplayIconColours IconShot(const std::string& name) {
    const std::string icon = IconWindow();
    if (icon.empty()) return {};
    const TDisplayRect rect = WindowRect(icon);
    const std::string path = OutputFolder(FShots) + "/" + name + ".png";
    if (RunCommand({"import", "-window", "root", path}, {}, 30000).ExitCode != 0) return {};
    return DisplayIconColours(path, rect);
  }

  // xprop writing the window manager's list of client windows to the file
  // at each change, from now on.
  void SpyClients(const std::string& path, ChildProcess& spy) {
    ChildOptions options;
    options.StdoutFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(spy.Start({"xprop", "-root", "-spy", "_NET_CLIENT_LIST"}, options));
    ::close(options.StdoutFd);
    ASSERT_TRUE(Eventually([&] { return FileLines(path).size() >= 1; }, kDisplayWaitMs));
  }

  // A click in the middle of the tray icon, once it is there (the tray
  // may still be placing it on a loaded machine).
  static void ClickIcon(int button) {
    std::string icon;
    Eventually([&] { return !(icon = IconWindow()).empty(); }, kDisplayWaitMs);
    ASSERT_FALSE(icon.empty()) << "no icon in the notification area";
    const auto [width, height] = WindowExtent(icon);
    EXPECT_EQ(RunCommand({"xdotool", "mousemove", "--window", icon, std::to_string(width / 2),
                          std::to_string(height / 2), "click", std::to_string(button)})
                  .ExitCode,
              0);
  }

  // The program's main window, mapped; empty when there is none.
  static std::string MainWindow() {
    const std::vector<std::string> found = VisibleWindows("Halvorn");
    return found.empty() ? "" : found.front();
  }

  // The close box of the main window, as the window manager presses it; the
  // close question that opens, active, or empty.
  std::string CloseBoxAsks(HalvornRun& program) {
    const std::string window = MainWindow();
    EXPECT_FALSE(window.empty());
    if (window.empty()) return {};
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(window));
    EXPECT_EQ(RunCommand({"wmctrl", "-i", "-c", hex}).ExitCode, 0);
    std::string question;
    EXPECT_TRUE(Eventually(
        [&] {
          const std::vector<std::string> found = VisibleWindows("\\(Halvorn\\)  Warning");
          question = found.empty() ? "" : found.front();
          return !question.empty() || !program.Running();
        },
        kDisplayWaitMs))
        << program.LogText();
    if (question.empty()) return {};
    RunCommand({"xdotool", "windowactivate", "--sync", question}, {}, 20000);
    EXPECT_TRUE(Eventually([&] { return ActiveWindow() == question; }, kDisplayWaitMs));
    return question;
  }

  // The set-up wizard's window, once it is shown and active.
  //
  // The activation settles first: the main window shown beside the wizard
  // takes it for a moment and hands it back, and a key pressed meanwhile is
  // lost (one lost Return shifted every later answer a page). The wizard
  // counts as active once it has stayed so for two seconds.
  std::string WaitForActiveWizard(HalvornRun& program) {
    using Clock = std::chrono::steady_clock;
    std::string wizard;
    std::optional<Clock::time_point> activeSince;
    EXPECT_TRUE(Eventually(
        [&] {
          const std::vector<std::string> found = VisibleWindows("Halvorn Setup Wizard");
          const std::string now = found.empty() ? "" : found.front();
          if (now.empty() || now != wizard || ActiveWindow() != now)
            activeSince.reset();
          else if (!activeSince)
            activeSince = Clock::now();
          wizard = now;
          return (activeSince && Clock::now() - *activeSince >= std::chrono::seconds(2)) ||
                 !program.Running();
        },
        kDisplayWaitMs))
        << program.LogText() << program.Output();
    return program.Running() ? wizard : "";
  }

  // Types a password into the box with the focus and leaves it: the
  // confirmation that opens takes it again.
  void TypePasswordAndConfirm(HalvornRun& program, const std::string& password) {
    TypeText(password);
    PressKeys({"Tab"});
    ASSERT_TRUE(WaitForActiveTitle("Password Confirmation")) << program.LogText();
    TypeText(password);
    PressKeys({"Return"});
    ASSERT_TRUE(WaitForActiveTitle("Halvorn")) << program.LogText();
  }

  // The first start's answers and the account, as a new user types them
  // (the wizard active): Power User, No, Yes, Medium, No, Finish; then on
  // the Accounts tab the wizard leaves open alice's address (her server found
  // from the MX of example.test), password (confirmed) and Dovecot's port,
  // and the reader's LocalHost login bob/secret; the accounts file saved
  // with them. Shots of each step.
  void AnswerTheWizardAndTypeTheAccount(HalvornRun& program, const std::string& home) {
    // Welcome; Full options; No; Yes; Medium; No, then Finish (Return takes
    // the default button, Next or Finish). A page is a window's worth of
    // work for a loaded machine: the keys come slowly.
    PressKeys({"Return", "alt+f", "Return", "alt+n", "Return", "alt+y", "Return", "alt+m", "Return",
               "alt+n"},
              300);
    Shot("wizard-last-page");
    PressKeys({"Return"});
    EXPECT_TRUE(Eventually(
        [&] { return VisibleWindows("Halvorn Setup Wizard").empty() || !program.Running(); },
        kDisplayWaitMs));
    EXPECT_TRUE(program.Running()) << program.LogText() << program.Output();

    // The answers are saved, then the window turns to the Accounts tab, on
    // its new POP account, and is active: the keys below reach that page
    // without the test choosing it (Alt+E finds the address box only there).
    std::string window;
    ASSERT_TRUE(Eventually([&] { return !(window = MainWindow()).empty(); }, kDisplayWaitMs));
    EXPECT_TRUE(Eventually(
        [&] {
          return ReadFileBytes(home + "/QuorSettings.txt").find("\nMode=2") != std::string::npos &&
                 ActiveWindow() == window;
        },
        kDisplayWaitMs))
        << program.LogText();
    Shot("accounts-after-wizard");
    // The address finds the user id and, from the MX, the server: the
    // account is saved with them.
    const std::string accountsPath = home + "/QuorAccounts.txt";
    PressKeys({"alt+e"});
    TypeText("alice@example.test");
    PressKeys({"Tab"});
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string text = ReadFileBytes(accountsPath);
          return text.find("UserId=alice") != std::string::npos &&
                 text.find("Hosts=mail.example.test") != std::string::npos;
        },
        kDisplayWaitMs))
        << ReadFileBytes(accountsPath) << program.LogText();
    // The password, typed again in the confirmation that leaving its box
    // opens; the focus goes on to the server, then the port.
    PressKeys({"Tab"});
    TypePasswordAndConfirm(program, "pw");
    if (HasFatalFailure()) return;
    PressKeys({"Tab", "ctrl+a"});
    TypeText(std::to_string(kMailFlowRemotePort));
    PressKeys({"Tab"});
    Shot("pop-account-typed");
    // The LocalHost page, two pages on (Ctrl+Tab): its user id has the
    // focus; the reader's login typed over what the POP account put there.
    PressKeys({"ctrl+Tab", "ctrl+Tab", "ctrl+a"});
    TypeText("bob");
    PressKeys({"Tab", "ctrl+a"});
    TypePasswordAndConfirm(program, "secret");
    if (HasFatalFailure()) return;
    Shot("localhost-account-typed");
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string text = ReadFileBytes(accountsPath);
          return text.find("UserId=bob") != std::string::npos &&
                 text.find("Port=" + std::to_string(kMailFlowRemotePort)) != std::string::npos;
        },
        kDisplayWaitMs))
        << ReadFileBytes(accountsPath);
  }

  std::string FShots;
  TempFolder FRoot;
  std::string FDisplay;
  ChildProcess FServer;
  ChildProcess FWindowManager;
  ChildProcess FTray;
  std::unique_ptr<ScopedEnv> FDisplayEnv;
};


}  // namespace halvorn::test
