// The Eudora and Netscape sources over a prefix that the real Wine made and
// wrote: its registry files as Wine writes them (escapes of letters beyond
// ASCII, quotes, its headers and options), and a folder Wine created with a
// name beyond ASCII. Skipped, saying why, where Wine is not installed or the
// prefix cannot be made within the time allowed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "addressbooks/eudora_netscape.h"
#include "platform/foreign_programs.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ScopedEnv;
using test::TempFolder;

// Making a prefix takes 15 to 25 s on a busy machine; each further Wine
// command a few seconds.
constexpr int kWineBootMs = 40000;
constexpr int kWineCommandsMs = 30000;

// Stops the prefix's server and takes away the socket folder Wine keeps for
// it under /tmp, before the prefix itself goes.
class TRealWineServerStopper {
 public:
  explicit TRealWineServerStopper(std::vector<std::string> environment)
      : FEnvironment(std::move(environment)) {}
  ~TRealWineServerStopper() {
    std::vector<std::string> argv = FEnvironment;
    argv.push_back("wineserver");
    argv.push_back("-k");
    RunCommand(argv, {}, 10000);
    if (!FSocketFolder.empty()) {
      std::error_code ignored;
      fs::remove_all(FSocketFolder, ignored);
    }
  }
  void SetPrefix(const std::string& prefix) {
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return;
    char name[96];
    std::snprintf(name, sizeof name, "/tmp/.wine-%u/server-%llx-%llx", static_cast<unsigned>(::getuid()),
                  static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
    FSocketFolder = name;
  }
  TRealWineServerStopper(const TRealWineServerStopper&) = delete;
  TRealWineServerStopper& operator=(const TRealWineServerStopper&) = delete;

 private:
  std::vector<std::string> FEnvironment;
  std::string FSocketFolder;
};

TStringList RealWineAddressList() {
  TStringList list;
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupIgnore);
  return list;
}

TEST(RealWinePrefix, WhatWineWritesIsReadBackAndTheEudoraBookIsFoundInItsFolder) {
  if (RunCommand({"sh", "-c", "command -v wineboot && command -v wine && command -v wineserver"}, {}, 10000)
          .ExitCode != 0)
    GTEST_SKIP() << "Wine is not installed (scripts/setup.sh test installs wine and wine64)";

  TempFolder temp;
  const std::string prefix = temp.Sub("prefix");
  // Headless and without the downloads of its browser and .NET parts; the
  // command line's letters beyond ASCII reach Wine as UTF-8.
  const std::vector<std::string> environment = {
      "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "WINEPREFIX=" + prefix,
      "WINEDLLOVERRIDES=mscoree,mshtml=", "WINEDEBUG=-all", "LC_ALL=C.UTF-8"};
  TRealWineServerStopper stopper(environment);
  auto wine = [&](std::vector<std::string> command) {
    std::vector<std::string> argv = environment;
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  };

  // The server writes the registry files when it ends.
  const test::CommandResult booted = RunCommand(wine({"sh", "-c", "wineboot -i && wineserver -w"}), {}, kWineBootMs);
  stopper.SetPrefix(prefix);
  if (booted.TimedOut) GTEST_SKIP() << "Wine could not make a prefix within " << kWineBootMs / 1000 << " s";
  if (booted.ExitCode != 0 || !fs::exists(prefix + "/user.reg"))
    GTEST_SKIP() << "Wine could not make a prefix here (wineboot -i ended with " << booted.ExitCode
                 << "): " << booted.Output;

  const std::string eudoraFolder = "C:\\Program Files\\Eud\xC3\xB6ra Mail";
  const std::string installDirectory = "C:\\Program Files\\Nets \"cape\" \xC3\x9Cn\xC3\xAF";
  const std::string netscapeKey = "Software\\Netscape\\Netscape Navigator\\Main";
  // The key and value texts reach Wine as arguments, untouched by a shell.
  const std::string script =
      "set -e\n"
      "wine reg add \"$1\" /f\n"
      "wine reg add \"$2\" /v \"Install Directory\" /t REG_SZ /d \"$3\" /f\n"
      "wine cmd /c mkdir \"$4\"\n"
      "wineserver -w\n";
  const test::CommandResult written =
      RunCommand(wine({"sh", "-c", script, "sh", "HKCU\\Software\\Qualcomm\\Eudora\\" + eudoraFolder,
                       "HKCU\\" + netscapeKey, installDirectory, eudoraFolder}),
                 {}, kWineCommandsMs);
  if (written.TimedOut) GTEST_SKIP() << "Wine's commands did not end within " << kWineCommandsMs / 1000 << " s";
  ASSERT_EQ(written.ExitCode, 0) << written.Output;

  // Both hives as Wine wrote them, every line understood.
  auto user = platform::LoadForeignRegistry(platform::TForeignHive::CurrentUser, prefix);
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->BrokenLines().empty()) << user->BrokenLines().front();
  auto machine = platform::LoadForeignRegistry(platform::TForeignHive::LocalMachine, prefix);
  ASSERT_NE(machine, nullptr);
  EXPECT_TRUE(machine->BrokenLines().empty()) << machine->BrokenLines().front();
  EXPECT_TRUE(machine->KeyExists("Software\\Microsoft\\Windows NT\\CurrentVersion"));

  std::string value;
  ASSERT_TRUE(user->ReadString(netscapeKey, "Install Directory", value));
  EXPECT_EQ(value, installDirectory);
  ASSERT_TRUE(user->ReadString("software\\NETSCAPE\\netscape navigator\\main", "install directory", value));
  EXPECT_EQ(value, installDirectory);
  const std::vector<std::string> chain = {"C:", "Program Files", "Eud\xC3\xB6ra Mail"};
  std::string key = "Software\\Qualcomm\\Eudora";
  for (const std::string& name : chain) {
    EXPECT_EQ(user->SubKeyNames(key), std::vector<std::string>{name}) << key;
    key += "\\" + name;
  }
  EXPECT_TRUE(user->SubKeyNames(key).empty());

  // The sources, through $WINEPREFIX: the key chain spells the folder Wine
  // made, and the book there is read.
  ScopedEnv prefixVariable("WINEPREFIX", prefix);
  EXPECT_EQ(GetEudoraFolder(), eudoraFolder);
  const std::string linuxFolder = platform::WindowsPathToLinux(eudoraFolder);
  ASSERT_TRUE(platform::ForeignFolderExists(linuxFolder)) << linuxFolder;
  ASSERT_TRUE(test::WriteFileBytes(linuxFolder + "/NNdbase.txt",
                                   std::string("alias pen pen.friend@example.org\r\n"
                                               "note pen <otheremail:pen@home.example.net>") +
                                       std::string(1, '\0') + "alias kai kai@example.com\r\n"));
  TStringList found = RealWineAddressList();
  ASSERT_TRUE(ReadEudoraAddressBook(found));
  std::vector<std::string> addresses;
  for (int i = 0; i < found.Count(); ++i) addresses.push_back(found[i]);
  EXPECT_EQ(addresses, (std::vector<std::string>{"kai@example.com", "pen.friend@example.org", "pen@home.example.net"}));

  // The install directory names a folder only once there is one.
  EXPECT_EQ(GetNetscapeFolder(), "");
  fs::create_directories(platform::WindowsPathToLinux(installDirectory));
  EXPECT_EQ(GetNetscapeFolder(), installDirectory);
}

}  // namespace
}  // namespace halvorn
