// The halvorn program on an X desktop of the test's own, as a new user
// meets it: Xvfb with openbox and trayer (the notification area), started
// by the test in its network namespace without a session bus, so that Qt's
// tray icon docks in trayer. The program runs on a fresh data folder; the
// user works it with the keyboard and mouse through xdotool; `import`
// keeps shots of the screen in the tests' scratch folder; configparser
// reads what it saved.
#include <gtest/gtest.h>

#include <QString>
#include <QUrl>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "support/child_process.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/test_support.h"
#include "support/x_server.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

constexpr int kDisplayWaitMs = 60000;

std::string DisplayTrimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
    text.pop_back();
  return text;
}

bool DisplayToolPresent(const std::string& tool) {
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
TXdoAnswer Xdo(const std::vector<std::string>& arguments) {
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

// The windows an xdotool search lists (their ids), asked again while an X
// error spoils the listing: a window that went meanwhile is then absent
// from it, and a window that stays is never missed.
std::vector<std::string> XdoWindows(const std::vector<std::string>& search) {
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
std::string XdoQuery(const std::vector<std::string>& arguments) {
  const TXdoAnswer answer = Xdo(arguments);
  if (!answer.Answered || answer.ExitCode != 0) return {};
  std::string text;
  for (const std::string& line : answer.Lines) text += line + "\n";
  return text;
}

// The ids of the mapped windows whose title is exactly `title`.
std::vector<std::string> VisibleWindows(const std::string& title) {
  return XdoWindows({"search", "--onlyvisible", "--name", "^" + title + "$"});
}

// A window's size as xdotool reads it ("412x224").
std::string WindowSize(const std::string& id) {
  const std::string text = XdoQuery({"getwindowgeometry", id});
  const std::size_t at = text.find("Geometry: ");
  if (at == std::string::npos) return {};
  return DisplayTrimmed(text.substr(at + 10, text.find('\n', at) - at - 10));
}

// A window's position on the screen and its size; all 0 when it is gone.
struct TDisplayRect {
  int X = 0, Y = 0, Width = 0, Height = 0;
};
TDisplayRect WindowRect(const std::string& id) {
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
std::pair<int, int> WindowExtent(const std::string& id) {
  const TDisplayRect rect = WindowRect(id);
  return {rect.Width, rect.Height};
}

std::string ActiveWindow() {
  return DisplayTrimmed(XdoQuery({"getactivewindow"}));
}

std::vector<std::string> FileLines(const std::string& path) {
  return OutputLines(ReadFileBytes(path));
}

// The window ids of one line of `xprop -spy _NET_CLIENT_LIST`.
std::vector<std::string> ListedWindows(const std::string& line) {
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
void PressKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  EXPECT_EQ(RunCommand(argv, {}, 30000).ExitCode, 0);
}

// Text typed as the user types it, into the control that has the focus.
void TypeText(const std::string& text) {
  EXPECT_EQ(RunCommand({"xdotool", "type", "--delay", "60", text}, {}, 30000).ExitCode, 0);
}

// Waits until the active window has the title; false when it never does.
bool WaitForActiveTitle(const std::string& title) {
  return Eventually(
      [&] {
        const std::string active = ActiveWindow();
        return !active.empty() &&
               DisplayTrimmed(XdoQuery({"getwindowname", active})) == title;
      },
      kDisplayWaitMs);
}

// The accounts file as configparser reads it: the local account's user id
// and, for its first remote account, the user id, address, servers and
// port, as "Name=value" lines.
std::map<std::string, std::string> DisplaySavedAccount(const std::string& home) {
  const CommandResult result = RunCommand(
      {PythonPath(), "-c",
       R"PY(
import configparser, sys
c = configparser.RawConfigParser(delimiters=("=",), comment_prefixes=(),
                                 inline_comment_prefixes=(), strict=False)
c.optionxform = str
with open(sys.argv[1] + "/QuorAccounts.txt", encoding="latin-1") as f:
    c.read_file(f)
local = c[c.get("LocalAccounts", "UniqueIds").split(",")[0]]
print("LocalUserId=" + local.get("UserId", ""))
remote = c[local.get("RemoteAccounts").split(",")[0]]
for name in ("UserId", "EmailAddress", "Hosts", "Port", "ProcessUsingQuor"):
    print("Remote" + name + "=" + remote.get(name, ""))
)PY",
       home});
  EXPECT_EQ(result.ExitCode, 0) << result.Output << ReadFileBytes(home + "/QuorAccounts.txt");
  std::map<std::string, std::string> values;
  for (const std::string& line : OutputLines(result.Output)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The keys of the settings and rules files the first start's answers set,
// as configparser reads them.
std::map<std::string, std::string> DisplaySavedKeys(const std::string& home) {
  const CommandResult result = RunCommand(
      {PythonPath(), "-c",
       R"PY(
import configparser, sys
def read(path):
    c = configparser.RawConfigParser(delimiters=("=",), comment_prefixes=(),
                                     inline_comment_prefixes=(), strict=False)
    c.optionxform = str
    with open(path, encoding="latin-1") as f:
        c.read_file(f)
    return c
settings = read(sys.argv[1] + "/QuorSettings.txt")
print("Mode=" + settings.get("MainForm", "Mode"))
rules = read(sys.argv[1] + "/QuorRules.txt")
action = rules["Action-Quorvantis Action"]
print("OnlySubscribedBulk=" + action.get("OnlySubscribedBulk"))
print("WebBugs=" + action.get("WebBugs"))
print("Security=" + "".join(action.get("SecurityTest%d" % n) for n in range(1, 25)))
)PY",
       home});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  return OutputValues(result.Output);
}

// Counts of the pixels in the rectangle of a screen shot that have the
// shield's blue and the held-mail mark's red (the program's tray pictures),
// as PIL reads the shot; {-1, -1} when it cannot be read.
struct TDisplayIconColours {
  int Blue = -1;
  int Red = -1;
  int Pixels = 0;
};
TDisplayIconColours DisplayIconColours(const std::string& shot, const TDisplayRect& rect) {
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
std::size_t DisplayGoneClients(const std::string& path) {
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
std::string DisplayDataFolder(TempFolder& root, const std::string& banned) {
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
void ExpectDisplayProgramSaved(HalvornRun& program) {
  const std::string log = program.LogText();
  EXPECT_NE(log.find("Stopped"), std::string::npos) << log;
  for (const char* failure : {"Saving the accounts failed", "Saving the settings failed"})
    EXPECT_EQ(log.find(failure), std::string::npos) << log;
}

// A short personal message to alice from the sender.
std::string DisplayTestMail(int number, const std::string& from, const std::string& subject) {
  return kNumberHeader + std::to_string(number) + "\r\nDelivered-To: alice@home.example\r\nFrom: " +
         from + "\r\nTo: alice@home.example\r\nSubject: " + subject +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <display-" +
         std::to_string(number) +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
         "See you on Friday.\r\n";
}

class HalvornDisplay : public ::testing::Test {
 protected:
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
  // trayer, the notification area, at the top right; empty, or why it does
  // not show.
  std::string StartTray() {
    if (!FTray.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                      "--width", "48", "--heighttype", "pixel", "--height", "32",
                      "--SetDockType", "true", "--transparent", "false", "--expand", "false"}))
      return "trayer cannot start: " + FTray.Error();
    const auto trayShown = [&] { return !TrayWindow().empty() || !FTray.Running(); };
    if (!Eventually(trayShown, kDisplayWaitMs) || !FTray.Running())
      return "trayer does not start";
    return {};
  }
  void TearDown() override {
    FTray.Stop(1000);
    FWindowManager.Stop(1000);
    FServer.Stop(1000);
  }

  static std::string TrayWindow() {
    const std::vector<std::string> found = XdoWindows({"search", "--onlyvisible", "--class", "trayer"});
    return found.empty() ? "" : found.front();
  }

  // The program's window docked in trayer: the icon.
  static std::string IconWindow() {
    const std::string tray = TrayWindow();
    if (tray.empty()) return {};
    const TDisplayRect area = WindowRect(tray);
    for (const std::string& id : XdoWindows({"search", "--classname", "halvorn"})) {
      const TDisplayRect rect = WindowRect(id);
      if (rect.Width > 0 && rect.Width <= area.Width && rect.X >= area.X &&
          rect.X < area.X + area.Width && rect.Y >= area.Y && rect.Y < area.Y + area.Height)
        return id;
    }
    return {};
  }

  void Shot(const std::string& name) {
    EXPECT_EQ(RunCommand({"import", "-window", "root",
                          OutputFolder("halvorn_display") + "/" + name + ".png"},
                         {}, 30000)
                  .ExitCode,
              0);
  }

  // A shot of the screen, and the colours of the icon's rectangle in it.
  TDisplayIconColours IconShot(const std::string& name) {
    const std::string icon = IconWindow();
    if (icon.empty()) return {};
    const TDisplayRect rect = WindowRect(icon);
    const std::string path = OutputFolder("halvorn_display") + "/" + name + ".png";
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

  // A left click in the middle of the tray icon.
  static void ClickIcon(int button) {
    const std::string icon = IconWindow();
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
  std::string WaitForActiveWizard(HalvornRun& program) {
    std::string wizard;
    EXPECT_TRUE(Eventually(
        [&] {
          const std::vector<std::string> found = VisibleWindows("Halvorn Setup Wizard");
          wizard = found.empty() ? "" : found.front();
          return (!wizard.empty() && ActiveWindow() == wizard) || !program.Running();
        },
        kDisplayWaitMs))
        << program.LogText() << program.Output();
    return program.Running() ? wizard : "";
  }

  TempFolder FRoot;
  std::string FDisplay;
  ChildProcess FServer;
  ChildProcess FWindowManager;
  ChildProcess FTray;
  std::unique_ptr<ScopedEnv> FDisplayEnv;
};

// First start on a fresh folder: the splash shows while it loads and is
// gone when the wizard opens (the window manager's client list, watched);
// the wizard is the active window and stays so after a click on the main
// window; the keyboard alone answers Power User, No, Yes, Medium, No,
// Finish. The Accounts tab follows, on its new POP account, and the keyboard
// alone enters alice's address (her server found from the MX), password
// (confirmed) and port, then the mail reader's LocalHost login; the reader
// gets alice's mail from Dovecot through the program. "EXIT Halvorn" in the
// tray icon's menu ends the program with code 0, the answers and the
// accounts saved.
TEST_F(HalvornDisplay, FirstStartWizardAndAccountsByKeyboardThenExitFromTheTray) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  const std::string skip = StartDesktop();
  if (!skip.empty()) GTEST_SKIP() << skip;
  PrivateNetworkDns dns({"mx-host=example.test,mail.example.test,10",
                         "host-record=mail.example.test,127.0.0.1"});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  std::unique_ptr<DovecotServer> dovecot = AlicesDovecot();
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  ASSERT_TRUE(
      dovecot->AddMessage("alice", "m1", DisplayTestMail(1, "Carol <carol@pals.example>", "Seeds")));
  const std::string home = FRoot.Sub("data");
  // The window manager's list of client windows, at each change.
  const std::string clientsPath = FRoot.Sub("clients.txt");
  ChildProcess clients;
  {
    ChildOptions options;
    options.StdoutFd = ::open(clientsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(clients.Start({"xprop", "-root", "-spy", "_NET_CLIENT_LIST"}, options));
    ::close(options.StdoutFd);
  }
  ASSERT_TRUE(Eventually([&] { return FileLines(clientsPath).size() >= 1; }, kDisplayWaitMs));
  HalvornRun program(home);
  ASSERT_TRUE(program.StartOn(FDisplay));

  const std::string wizard = WaitForActiveWizard(program);
  ASSERT_FALSE(wizard.empty());
  // The splash (412 x 224) showed while the program loaded: a window the
  // window manager listed and no longer lists now that the wizard shows.
  ASSERT_TRUE(Eventually([&] { return FileLines(clientsPath).size() > 2; }, kDisplayWaitMs));
  const std::vector<std::string> lists = FileLines(clientsPath);
  std::set<std::string> listed;
  for (const std::string& line : lists)
    for (const std::string& id : ListedWindows(line)) listed.insert(id);
  const std::vector<std::string> now = ListedWindows(lists.back());
  std::size_t gone = 0;
  for (const std::string& id : listed)
    gone += std::find(now.begin(), now.end(), id) == now.end();
  EXPECT_EQ(gone, 1u) << "no splash window came and went before the wizard";
  for (const std::string& id : VisibleWindows("Halvorn"))
    EXPECT_NE(WindowSize(id), "412x224") << "the splash is still shown";
  Shot("wizard-first-page");
  // A click on the main window leaves the wizard active.
  for (const std::string& id : VisibleWindows("Halvorn")) {
    EXPECT_EQ(RunCommand({"xdotool", "mousemove", "--window", id, "200", "200", "click", "1"})
                  .ExitCode,
              0);
  }
  EXPECT_TRUE(Eventually([&] { return ActiveWindow() == wizard; }, kDisplayWaitMs));
  RunCommand({"xdotool", "windowactivate", "--sync", wizard}, {}, 20000);

  // Welcome; Full options; No; Yes; Medium; No, then Finish (Return takes
  // the default button, Next or Finish).
  PressKeys({"Return", "alt+f", "Return", "alt+n", "Return", "alt+y", "Return", "alt+m", "Return",
             "alt+n"});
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
  TypeText("pw");
  PressKeys({"Tab"});
  ASSERT_TRUE(WaitForActiveTitle("Password Confirmation")) << program.LogText();
  TypeText("pw");
  PressKeys({"Return"});
  ASSERT_TRUE(WaitForActiveTitle("Halvorn")) << program.LogText();
  PressKeys({"Tab", "ctrl+a"});
  TypeText(std::to_string(kMailFlowRemotePort));
  PressKeys({"Tab"});
  Shot("pop-account-typed");
  // The LocalHost page, two pages on (Ctrl+Tab): its user id has the
  // focus; the reader's login typed over what the POP account put there.
  PressKeys({"ctrl+Tab", "ctrl+Tab", "ctrl+a"});
  TypeText("bob");
  PressKeys({"Tab", "ctrl+a"});
  TypeText("secret");
  PressKeys({"Tab"});
  ASSERT_TRUE(WaitForActiveTitle("Password Confirmation")) << program.LogText();
  TypeText("secret");
  PressKeys({"Return"});
  ASSERT_TRUE(WaitForActiveTitle("Halvorn")) << program.LogText();
  Shot("localhost-account-typed");
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string text = ReadFileBytes(accountsPath);
        return text.find("UserId=bob") != std::string::npos &&
               text.find("Port=" + std::to_string(kMailFlowRemotePort)) != std::string::npos;
      },
      kDisplayWaitMs))
      << ReadFileBytes(accountsPath);

  // The mail reader, as bob, gets alice's message through the program.
  std::set<std::string> subjects;
  EXPECT_TRUE(Eventually(
      [&] {
        for (const std::string& line : OutputLines(RunReader(110).Output))
          if (line.rfind("SUBJECT ", 0) == 0) subjects.insert(line.substr(8));
        return subjects.count("Seeds") == 1 || !program.Running();
      },
      kDisplayWaitMs * 3))
      << program.LogText();
  // Besides the program's own welcome notice.
  subjects.erase("Welcome to Halvorn");
  EXPECT_EQ(subjects, std::set<std::string>{"Seeds"}) << program.LogText();

  // "EXIT Halvorn", the last item of the icon's menu, by the right button
  // on the icon and the keys.
  std::string icon;
  EXPECT_TRUE(Eventually([&] { return !(icon = IconWindow()).empty(); }, kDisplayWaitMs));
  ASSERT_FALSE(icon.empty()) << "no icon in the notification area";
  const auto programWindows = [] {
    return XdoWindows({"search", "--onlyvisible", "--classname", "halvorn"}).size();
  };
  const std::size_t before = programWindows();
  const auto [width, height] = WindowExtent(icon);
  EXPECT_EQ(RunCommand({"xdotool", "mousemove", "--window", icon, std::to_string(width / 2),
                        std::to_string(height / 2), "click", "3"})
                .ExitCode,
            0);
  // The menu is one more mapped window of the program.
  EXPECT_TRUE(Eventually([&] { return programWindows() > before; }, kDisplayWaitMs));
  Shot("tray-menu");
  PressKeys({"Up", "Return"});
  EXPECT_EQ(program.Wait(kDisplayWaitMs), 0) << program.LogText() << program.Output();

  const std::map<std::string, std::string> saved = DisplaySavedKeys(home);
  EXPECT_EQ(saved.count("Mode") ? saved.at("Mode") : "", "2");
  EXPECT_EQ(saved.count("OnlySubscribedBulk") ? saved.at("OnlySubscribedBulk") : "", "1");
  EXPECT_EQ(saved.count("WebBugs") ? saved.at("WebBugs") : "", "1");
  EXPECT_EQ(saved.count("Security") ? saved.at("Security") : "",
            std::string(16, '1') + std::string(8, '0'));
  const std::map<std::string, std::string> account = DisplaySavedAccount(home);
  const std::map<std::string, std::string> typed = {
      {"LocalUserId", "bob"},
      {"RemoteUserId", "alice"},
      {"RemoteEmailAddress", "alice@example.test"},
      {"RemoteHosts", "mail.example.test"},
      {"RemotePort", std::to_string(kMailFlowRemotePort)},
      {"RemoteProcessUsingQuor", "1"}};
  EXPECT_EQ(account, typed) << ReadFileBytes(accountsPath);
  ExpectDisplayProgramSaved(program);
  RemoveIgnoreRecord(home);
}

// SIGTERM while the wizard is open: the program ends with code 0, its
// files saved, nothing applied from the wizard (its pages moved past
// included).
TEST_F(HalvornDisplay, SigtermWhileTheWizardIsOpenAppliesNothing) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  const std::string skip = StartDesktop();
  if (!skip.empty()) GTEST_SKIP() << skip;
  PrivateNetworkDns dns({});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  const std::string home = FRoot.Sub("data");
  HalvornRun program(home);
  ASSERT_TRUE(program.StartOn(FDisplay));
  const std::string wizard = WaitForActiveWizard(program);
  ASSERT_FALSE(wizard.empty());
  PressKeys({"Return", "alt+f", "Return", "alt+n", "Return"});
  Shot("wizard-before-sigterm");
  EXPECT_EQ(program.Signal(SIGTERM, kDisplayWaitMs), 0) << program.LogText() << program.Output();
  EXPECT_NE(program.LogText().find("nothing applied"), std::string::npos) << program.LogText();
  const std::map<std::string, std::string> saved = DisplaySavedKeys(home);
  EXPECT_EQ(saved.count("Mode") ? saved.at("Mode") : "", "0");
  EXPECT_EQ(saved.count("OnlySubscribedBulk") ? saved.at("OnlySubscribedBulk") : "", "0");
  RemoveIgnoreRecord(home);
}

// A later start with -Minimize, as the autostart entry starts it: no window
// shows, only the shield in the notification area. The reader gets
// Dovecot's mail through the program; a message the protection holds puts
// the red mark on the icon. A click on the icon shows the window,
// minimising hides it again; the icon comes back when trayer restarts; a
// second start shows the window. With "Close to Tray" unticked in the
// icon's menu, the close box asks: Yes hides the window, No ends the
// program with code 0 and its files saved.
TEST_F(HalvornDisplay, MinimizedStartTrayIconMailAndTheCloseQuestion) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  const std::string skip = StartDesktop();
  if (!skip.empty()) GTEST_SKIP() << skip;
  PrivateNetworkDns dns({});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  const std::string banned = "offers@banned.example";
  const std::string home = DisplayDataFolder(FRoot, banned);
  ASSERT_FALSE(home.empty());
  std::unique_ptr<DovecotServer> dovecot = AlicesDovecot();
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  ASSERT_TRUE(dovecot->AddMessage("alice", "m1", DisplayTestMail(1, "Fred <fred@pals.example>", "Dinner")));
  ASSERT_TRUE(dovecot->AddMessage("alice", "m2", DisplayTestMail(2, "Pat <pat@pals.example>", "Walk")));

  const std::string clientsPath = FRoot.Sub("clients.txt");
  ChildProcess clients;
  SpyClients(clientsPath, clients);
  if (HasFatalFailure()) return;
  HalvornRun program(home);
  ASSERT_TRUE(program.StartOn(FDisplay, {"-Minimize"}));
  ASSERT_TRUE(program.WaitForLog("Start-up done")) << program.LogText() << program.Output();

  // Only the icon: the splash came and went, and no other window of the
  // program was ever mapped.
  std::string icon;
  EXPECT_TRUE(Eventually([&] { return !(icon = IconWindow()).empty(); }, kDisplayWaitMs));
  ASSERT_FALSE(icon.empty()) << "no icon in the notification area";
  EXPECT_TRUE(Eventually([&] { return MainWindow().empty(); }, kDisplayWaitMs));
  EXPECT_EQ(DisplayGoneClients(clientsPath), 1u)
      << "the window showed before it went to the tray: " << ReadFileBytes(clientsPath);
  const TDisplayIconColours shield = IconShot("minimized-start");
  EXPECT_GE(shield.Blue * 5, shield.Pixels) << "the shield is not in the icon's rectangle";
  EXPECT_EQ(shield.Red, 0);

  // The local reader gets the two personal messages; the banned sender's,
  // fetched at that login, is held, and the next ticks put the red mark on
  // the icon.
  ASSERT_TRUE(dovecot->AddMessage("alice", "m3", DisplayTestMail(3, banned, "Our offers")));
  std::set<std::string> subjects;
  EXPECT_TRUE(Eventually(
      [&] {
        const CommandResult read = RunReader(110);
        for (const std::string& line : OutputLines(read.Output))
          if (line.rfind("SUBJECT ", 0) == 0) subjects.insert(line.substr(8));
        return subjects.count("Dinner") + subjects.count("Walk") == 2 || !program.Running();
      },
      kDisplayWaitMs * 3))
      << program.LogText();
  EXPECT_EQ(subjects, (std::set<std::string>{"Dinner", "Walk"})) << program.LogText();
  EXPECT_TRUE(Eventually([&] { return HeldReasons(home).count(3) == 1; }, kDisplayWaitMs))
      << program.LogText();
  TDisplayIconColours marked;
  EXPECT_TRUE(Eventually(
      [&] {
        marked = IconShot("held-mail-mark");
        return marked.Red * 40 >= marked.Pixels;
      },
      kDisplayWaitMs))
      << "red " << marked.Red << " of " << marked.Pixels;
  EXPECT_GT(marked.Blue, 0);

  // A click on the icon shows the window; minimising hides it.
  ClickIcon(1);
  std::string window;
  EXPECT_TRUE(Eventually([&] { return !(window = MainWindow()).empty(); }, kDisplayWaitMs))
      << program.LogText();
  ASSERT_FALSE(window.empty());
  Shot("restored-by-click");
  EXPECT_EQ(RunCommand({"xdotool", "windowminimize", "--sync", window}, {}, 30000).ExitCode, 0);
  EXPECT_TRUE(Eventually([&] { return MainWindow().empty(); }, kDisplayWaitMs));

  // trayer killed and started again: the icon docks in the new one.
  FTray.Stop(1000);
  EXPECT_TRUE(Eventually([&] { return TrayWindow().empty(); }, kDisplayWaitMs));
  ASSERT_EQ(StartTray(), "");
  EXPECT_TRUE(Eventually([&] { return !IconWindow().empty(); }, kDisplayWaitMs))
      << "the icon did not come back";
  EXPECT_TRUE(program.Running());

  // A second start hands over to the running one, which shows its window.
  {
    HalvornRun second(home);
    ASSERT_TRUE(second.StartOn(FDisplay));
    EXPECT_EQ(second.Wait(kDisplayWaitMs), 0);
  }
  EXPECT_TRUE(Eventually([&] { return !MainWindow().empty(); }, kDisplayWaitMs))
      << program.LogText();

  // "Close to Tray" unticked in the icon's menu (its third item).
  ClickIcon(3);
  Shot("tray-menu-close-to-tray");
  PressKeys({"Down", "Down", "Down", "Return"});
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadFileBytes(home + "/QuorSettings.txt").find("AlwaysCloseToTray=0") !=
               std::string::npos;
      },
      kDisplayWaitMs));

  // The close box asks; Yes hides the window to the tray.
  ASSERT_FALSE(CloseBoxAsks(program).empty());
  Shot("close-question");
  PressKeys({"alt+y"});
  EXPECT_TRUE(Eventually([&] { return MainWindow().empty(); }, kDisplayWaitMs));
  EXPECT_TRUE(program.Running());
  EXPECT_FALSE(IconWindow().empty());

  // Shown again by a click; the close box and No end the program.
  ClickIcon(1);
  EXPECT_TRUE(Eventually([&] { return !MainWindow().empty(); }, kDisplayWaitMs));
  ASSERT_FALSE(CloseBoxAsks(program).empty());
  PressKeys({"alt+n"});
  EXPECT_EQ(program.Wait(kDisplayWaitMs), 0) << program.LogText() << program.Output();
  EXPECT_NE(ReadFileBytes(home + "/QuorSettings.txt").find("AlwaysCloseToTray=0"),
            std::string::npos);
  EXPECT_NE(ReadFileBytes(home + "/QuorAccounts.txt").find("UserId=alice"), std::string::npos);
  ExpectDisplayProgramSaved(program);
  RemoveIgnoreRecord(home);
}

// SIGTERM while the close question is open: the question goes as No, and
// the program ends with code 0, its files saved.
TEST_F(HalvornDisplay, SigtermWhileTheCloseQuestionIsOpenEndsTheProgram) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  const std::string skip = StartDesktop();
  if (!skip.empty()) GTEST_SKIP() << skip;
  PrivateNetworkDns dns({});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  const std::string home = DisplayDataFolder(FRoot, "");
  ASSERT_FALSE(home.empty());
  // Unticked before the start: the close box asks.
  {
    const std::string settingsPath = home + "/QuorSettings.txt";
    TQuorIniFile settings(settingsPath);
    settings.WriteBool("MainForm", "AlwaysCloseToTray", false);
    settings.SaveToFile(settingsPath);
  }
  HalvornRun program(home);
  ASSERT_TRUE(program.StartOn(FDisplay));
  ASSERT_TRUE(program.WaitForLog("Start-up done")) << program.LogText() << program.Output();
  // The setting starts minimised after the first start: the icon shows it.
  ClickIcon(1);
  EXPECT_TRUE(Eventually([&] { return !MainWindow().empty(); }, kDisplayWaitMs))
      << program.LogText();
  ASSERT_FALSE(CloseBoxAsks(program).empty());
  Shot("close-question-before-sigterm");
  EXPECT_EQ(program.Signal(SIGTERM, kDisplayWaitMs), 0) << program.LogText() << program.Output();
  EXPECT_NE(program.LogText().find("while the close question is open"), std::string::npos)
      << program.LogText();
  ExpectDisplayProgramSaved(program);
  EXPECT_NE(ReadFileBytes(home + "/QuorSettings.txt").find("AlwaysCloseToTray=0"),
            std::string::npos);
  RemoveIgnoreRecord(home);
}

// A Power User's start (the mode saved before) on the desktop: the window,
// shown from the icon, turns to the Log tab by its key, and F1 there hands
// the Log page's file address to the help opener (a recording xdg-open
// first on the program's PATH); the page is the one the program installed.
TEST_F(HalvornDisplay, F1OnTheLogTabOpensTheLogPage) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  const std::string skip = StartDesktop();
  if (!skip.empty()) GTEST_SKIP() << skip;
  PrivateNetworkDns dns({});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  const std::string home = DisplayDataFolder(FRoot, "");
  ASSERT_FALSE(home.empty());
  {
    const std::string settingsPath = home + "/QuorSettings.txt";
    TQuorIniFile settings(settingsPath);
    settings.WriteInteger("MainForm", "Mode", 2);
    settings.SaveToFile(settingsPath);
  }
  const std::string bin = FRoot.Sub("bin");
  const std::string opened = FRoot.Sub("opened.txt");
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(WriteFileBytes(bin + "/xdg-open",
                             "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n"));
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);

  HalvornRun program(home);
  ASSERT_TRUE(program.StartOn(FDisplay, {}, {"PATH=" + bin + ":" + std::getenv("PATH")}));
  ASSERT_TRUE(program.WaitForLog("Start-up done")) << program.LogText() << program.Output();
  // It starts minimised after the first start: the icon shows the window.
  ClickIcon(1);
  std::string window;
  EXPECT_TRUE(Eventually([&] { return !(window = MainWindow()).empty(); }, kDisplayWaitMs))
      << program.LogText();
  ASSERT_FALSE(window.empty());
  RunCommand({"xdotool", "windowactivate", "--sync", window}, {}, 20000);
  EXPECT_TRUE(Eventually([&] { return ActiveWindow() == window; }, kDisplayWaitMs));
  // The window opens on the Status tab, where Alt+L reaches the mode's
  // "&Lite" button rather than the "&Log" tab: the user goes to another tab
  // first (Alt+R, "&Receiving"). F1 on each gives that tab's page.
  const auto address = [&](const std::string& page) {
    return QUrl::fromLocalFile(QString::fromStdString(home + "/Help/html/Help/PowerUser/" + page))
        .toString(QUrl::FullyEncoded)
        .toStdString();
  };
  std::size_t seen = 0;
  const auto nextOpened = [&] {
    EXPECT_TRUE(
        Eventually([&] { return ReadFileBytes(opened).size() > seen; }, kDisplayWaitMs))
        << program.LogText();
    const std::string all = ReadFileBytes(opened);
    std::string line = all.substr(std::min(seen, all.size()));
    seen = all.size();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  };
  PressKeys({"alt+r", "F1"});
  EXPECT_EQ(nextOpened(), address("ReceivingTab.htm"));
  PressKeys({"alt+l", "F1"});
  EXPECT_EQ(nextOpened(), address("LogTab.htm"));
  Shot("log-tab-help");
  const std::string page = home + "/Help/html/Help/PowerUser/LogTab.htm";
  EXPECT_NE(ReadFileBytes(page).find("<title>"), std::string::npos) << page;
  EXPECT_EQ(program.Signal(SIGTERM, kDisplayWaitMs), 0) << program.LogText() << program.Output();
  RemoveIgnoreRecord(home);
}

}  // namespace
}  // namespace halvorn::test
