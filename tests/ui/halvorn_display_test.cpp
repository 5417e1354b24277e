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
#include "ui/halvorn_desktop_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

class HalvornDisplay : public HalvornDesktop {
 protected:
  HalvornDisplay() : HalvornDesktop("halvorn_display") {}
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
  EXPECT_EQ(DisplayGoneClients(clientsPath), 1u)
      << "no splash window came and went before the wizard";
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

  AnswerTheWizardAndTypeTheAccount(program, home);
  if (HasFatalFailure()) return;
  const std::string accountsPath = home + "/QuorAccounts.txt";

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
    return SearchWindows({"--onlyvisible", "--classname", "halvorn"}).size();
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
