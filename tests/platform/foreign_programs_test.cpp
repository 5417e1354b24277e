/*
 * Builds small Wine prefixes in temporary folders and checks what is read from them. The path
 * tests lay out drive links by hand and compare mapped paths; the registry round trip lets a
 * Python helper write the hives, then looks values up in the loaded registry. Two more tests feed
 * damaged text straight to LoadText and put things other than regular files where the hives
 * belong. A miss shows as an empty path, a null pointer or false, and is checked beside the hits.
 */
#include "platform/foreign_programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace halvorn::platform {
namespace {

namespace fs = std::filesystem;
using test::RunPythonModule;
using test::TempFolder;

// A mapped path keeps the drive link's own name and takes the case of each part from the disk
// where it finds a match: "c:\PROGRAM FILES\eudora" becomes dosdevices/c:/Program Files/Eudora.
// Parts that are not found stay as written.
TEST(ForeignProgramsPaths, WindowsPathsMapThroughTheDriveLinks) {
  TempFolder temp;
  const std::string prefix = temp.Sub("prefix");
  fs::create_directories(prefix + "/drive_c/Program Files/Eudora");
  fs::create_directories(prefix + "/dosdevices");
  fs::create_directories(temp.Sub("other/Mail"));
  // A relative target counts from the folder that holds the link, so this leads to prefix/drive_c.
  fs::create_symlink("../drive_c", prefix + "/dosdevices/c:");
  fs::create_symlink(temp.Path(), prefix + "/dosdevices/z:");
  // Resolving this link can only fail, yet the mapping must still end and give a path, which then
  // counts as not existing.
  fs::create_symlink("e:", prefix + "/dosdevices/e:");  // a link loop
  const std::string c = prefix + "/dosdevices/c:";
  // No link is made for d:, so its row shows that an unknown drive is still mapped by name.
  const std::string d = prefix + "/dosdevices/d:";

  // An empty linux field marks input without a drive letter: a relative path, a network share, a
  // digit before the colon, nothing at all. In "C:\..\..\Program Files\x\..\Eudora" the leading
  // ".." parts stop at the drive root, and "x\.." cancels out although x does not exist.
  struct Row {
    const char* windows;
    std::string linux;
    bool exists;
  } rows[] = {
      {"C:\\Program Files\\Eudora", c + "/Program Files/Eudora", true},
      {"c:\\PROGRAM FILES\\eudora", c + "/Program Files/Eudora", true},
      {"C:/Program Files/Eudora/", c + "/Program Files/Eudora", true},
      {"C:\\Program Files\\.\\Eudora", c + "/Program Files/Eudora", true},
      {"C:\\..\\..\\Program Files\\x\\..\\Eudora", c + "/Program Files/Eudora", true},
      {"C:\\Missing\\Eudora", c + "/Missing/Eudora", false},
      {"D:\\Program Files\\Eudora", d + "/Program Files/Eudora", false},
      {"Z:\\other\\mail", prefix + "/dosdevices/z:/other/Mail", true},
      {"E:\\x", prefix + "/dosdevices/e:/x", false},
      {"C:", c, true},
      {"Program Files\\Eudora", "", false},
      {"\\\\server\\share\\x", "", false},
      {"1:\\x", "", false},
      {"", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.windows);
    const std::string mapped = WindowsPathToLinux(row.windows, prefix);
    EXPECT_EQ(mapped, row.linux);
    // The rows that map to "" also check that an empty path is not taken for an existing folder.
    EXPECT_EQ(ForeignFolderExists(mapped), row.exists);
  }
  EXPECT_EQ(WindowsPathToLinux("C:\\x", ""), "");
}

// This prefix has no dosdevices folder, so C: can only be found as drive_c; "Windows" still
// matches the lower-case folder on disk.
TEST(ForeignProgramsPaths, DriveCFallsBackToDriveCFolderAndThePrefixComesFromTheEnvironment) {
  TempFolder temp;
  fs::create_directories(temp.Sub("drive_c/windows"));
  EXPECT_EQ(WindowsPathToLinux("C:\\Windows", temp.Path()), temp.Sub("drive_c/windows"));

  {
    // The inner scope ends this override before the next one for the same variable begins.
    test::ScopedEnv prefix("WINEPREFIX", temp.Path());
    EXPECT_EQ(WinePrefix(), temp.Path());
    EXPECT_EQ(WindowsPathToLinux("C:\\Windows"), temp.Sub("drive_c/windows"));
  }
  // An empty WINEPREFIX counts as unset, so the prefix is .wine under HOME. That folder is never
  // created: the path is only put together.
  test::ScopedEnv prefix("WINEPREFIX", "");
  test::ScopedEnv home("HOME", temp.Sub("home"));
  EXPECT_EQ(WinePrefix(), temp.Sub("home/.wine"));
}

TEST(ForeignProgramsRegistry, ReadsBackWhatWinesWriterWrites) {
  TempFolder temp;
  const std::string prefix = temp.Sub("prefix");
  const test::CommandResult made = RunPythonModule("wine_registry", "wr", R"PY(
user = wr.eudora_keys("C:\\Program Files\\Eudora")
user["Software\\Netscape\\Netscape Navigator\\Main"] = {
    "Install Directory": "C:\\Program Files\\Net \"scape\" \u00e9t\u00e9 \U0001F600 1a",
    "Count": 0x1234abcd,
    "Blob": bytes(range(60)),
    "Path": ("expand", "%USERPROFILE%\\Mail"),
    "List": ("multi", ["first", "second"]),
    "Wide": ("hex2", "C:\\w\u00e9"),
    "": "default [value]",
}
user["Software\\Odd [brackets]\\Key"] = {"Tab": "a\tb\nc\x01d"}
machine = {"Software\\Wow6432Node\\Clients\\Mail": {"": "Microsoft Outlook"}}
wr.make_prefix(sys.argv[2], user, machine)
)PY",
                                                   {}, {prefix});
  ASSERT_EQ(made.ExitCode, 0) << made.Output;

  auto user = LoadForeignRegistry(TForeignHive::CurrentUser, prefix);
  ASSERT_NE(user, nullptr);
  // front() is evaluated only when the expectation fails, that is, when the list has an entry.
  EXPECT_TRUE(user->BrokenLines().empty()) << user->BrokenLines().front();
  const std::string main = "Software\\Netscape\\Netscape Navigator\\Main";
  // Names match without regard to case, text comes back as UTF-8, an expandable string keeps its
  // %USERPROFILE%, a list gives its first item, and the empty name reads the key's default value.
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"Install Directory", "C:\\Program Files\\Net \"scape\" \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 1a"},
      {"install directory", "C:\\Program Files\\Net \"scape\" \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 1a"},
      {"Path", "%USERPROFILE%\\Mail"},
      {"List", "first"},
      {"Wide", "C:\\w\xC3\xA9"},
      {"", "default [value]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string value;
    ASSERT_TRUE(user->ReadString(main, row.name, value));
    EXPECT_EQ(value, row.text);
  }
  TWineRegValue raw;
  ASSERT_TRUE(user->ReadValue(main, "Count", raw));
  // Type holds the registry's own type number: 4 for a DWORD, and 3 for the binary value below.
  EXPECT_EQ(raw.Type, 4u);
  EXPECT_EQ(raw.Number, 0x1234abcdu);
  ASSERT_TRUE(user->ReadValue(main, "Blob", raw));
  EXPECT_EQ(raw.Type, 3u);
  ASSERT_EQ(raw.Bytes.size(), 60u);
  // The blob was written as the bytes 0 to 59, so the last one equals its index.
  EXPECT_EQ(raw.Bytes[59], 59);
  std::string value;
  // A number is not turned into text: ReadString fails on it just as on a missing name.
  EXPECT_FALSE(user->ReadString(main, "Count", value));
  EXPECT_FALSE(user->ReadString(main, "Missing", value));
  ASSERT_TRUE(user->ReadString("software\\odd [brackets]\\KEY", "Tab", value));
  // The literal is split because \x takes in every hex digit that follows: "\x01d" would be the
  // single character 0x1D.
  EXPECT_EQ(value, "a\tb\nc\x01" "d");

  // The chain of keys that spells a folder, as the Eudora source walks it.
  EXPECT_TRUE(user->KeyExists("Software\\Qualcomm"));
  // Each part of the folder is one key below the other, so the walk goes from "C:" to "Program
  // Files" to "Eudora", which has no keys below it.
  EXPECT_EQ(user->SubKeyNames("Software\\Qualcomm\\Eudora"), std::vector<std::string>{"C:"});
  EXPECT_EQ(user->SubKeyNames("software\\qualcomm\\eudora\\c:"), std::vector<std::string>{"Program Files"});
  EXPECT_TRUE(user->SubKeyNames("Software\\Qualcomm\\Eudora\\C:\\Program Files\\Eudora").empty());
  EXPECT_FALSE(user->KeyExists("Software\\Qualcomm\\Eudora\\D:"));

  auto machine = LoadForeignRegistry(TForeignHive::LocalMachine, prefix);
  ASSERT_NE(machine, nullptr);
  // The helper was given this key only under Wow6432Node, so that node is inserted after the first
  // part while the caller's spelling "SOFTWARE" stays. A key found in neither place comes back
  // unchanged, as checked below.
  const std::string key = MachineKeyPath(*machine, "SOFTWARE\\Clients\\Mail");
  EXPECT_EQ(key, "SOFTWARE\\Wow6432Node\\Clients\\Mail");
  ASSERT_TRUE(machine->ReadString(key, "", value));
  EXPECT_EQ(value, "Microsoft Outlook");
  EXPECT_EQ(MachineKeyPath(*machine, "Software\\None"), "Software\\None");

  EXPECT_EQ(LoadForeignRegistry(TForeignHive::CurrentUser, temp.Sub("none")), nullptr);
  EXPECT_EQ(LoadForeignRegistry(TForeignHive::CurrentUser, ""), nullptr);
}

TEST(ForeignProgramsRegistry, BrokenLinesAreSkippedAndNamed) {
  TWineRegistry registry;
  // The "\r\n" ending and the hex value continued after a backslash are both valid here and must
  // not count as broken.
  registry.LoadText(
      "WINE REGISTRY Version 2\n"
      "\"orphan\"=\"before any key\"\n"
      "[Software\\\\Good] 1\n"
      "\"a\"=\"1\"\n"
      "\"unclosed=\"x\"\n"
      "\"b\"=dword:xyz\n"
      "\"c\"=hex:0g\n"
      "garbage\n"
      "\"d\"=\"2\"\r\n"
      "\"e\"=hex:01,02,\\\n"
      "   03\n"
      "[Software\\\\Cut\n"
      "\"f\"=\"lost\"\n"
      "[Software\\\\Good]\n"
      "\"a\"=-\n"
      "\"g\"=\"tail\\");
  std::string value;
  // The second [Software\\Good] header opens the same key again, so its "-" removes the value set
  // under the first.
  EXPECT_FALSE(registry.ReadString("Software\\Good", "a", value));  // deleted by "-"
  ASSERT_TRUE(registry.ReadString("Software\\Good", "d", value));
  EXPECT_EQ(value, "2");
  TWineRegValue raw;
  ASSERT_TRUE(registry.ReadValue("Software\\Good", "e", raw));
  EXPECT_EQ(raw.Bytes, std::string("\x01\x02\x03"));
  EXPECT_FALSE(registry.KeyExists("Software\\Cut"));
  EXPECT_FALSE(registry.ReadString("Software\\Good", "g", value));
  // The eight are the orphan, the unclosed name, the bad dword, the bad hex, garbage, the cut
  // header, "f" and the unended "g". "f" counts because a broken header leaves no key open, so it
  // does not land in Software\Good.
  EXPECT_EQ(registry.BrokenLineCount(), 8u);
  ASSERT_FALSE(registry.BrokenLines().empty());
  EXPECT_EQ(registry.BrokenLines().front(), "line 2: value outside a key");
}

TEST(ForeignProgramsRegistry, OnlyRegularFilesAreRead) {
  TempFolder temp;
  // A plain open of a FIFO for reading waits until a writer comes, so a loader that did not look
  // at the file type first would hang here.
  ASSERT_EQ(::mkfifo(temp.Sub("user.reg").c_str(), 0600), 0);
  fs::create_directories(temp.Sub("system.reg"));
  EXPECT_EQ(LoadForeignRegistry(TForeignHive::CurrentUser, temp.Path()), nullptr);
  EXPECT_EQ(LoadForeignRegistry(TForeignHive::LocalMachine, temp.Path()), nullptr);
}

}  // namespace
}  // namespace halvorn::platform
