// The autostart entry against the desktop's own tools: desktop-file-validate
// accepts it for awkward program paths, and GLib's launcher (gio launch)
// starts exactly the program it names with "-Minimize", also through env
// with the install folder. Whether an entry names the program follows the
// file: missing, Hidden, another program.
#include "platform/autostart_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"

namespace halvorn::test {
namespace {

bool HaveTool(const char* name) {
  return RunCommand({"sh", "-c", std::string("command -v ") + name}).ExitCode == 0;
}

// A script at the path that writes each argument it got (and HALVORN_HOME)
// on a line of its own into the record file.
void WriteRecordingScript(const std::string& path, const std::string& record) {
  ASSERT_TRUE(WriteFileBytes(path, "#!/bin/sh\n{ printf '%s\\n' \"HOME=$HALVORN_HOME\"; for a in \"$@\"; "
                                   "do printf '%s\\n' \"$a\"; done; } > '" + record + "'\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

const char* const kAwkwardNames[] = {
    "plain", "with blank", "100% sure", "say \"hi\"", "back\\slash", "dollar $HOME", "tick `x`",
};

TEST(AutostartEntryTest, TheDesktopsValidatorAcceptsTheEntry) {
  if (!HaveTool("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  TempFolder folder;
  for (const char* name : kAwkwardNames) {
    SCOPED_TRACE(name);
    const std::string entry = folder.Path() + "/halvorn.desktop";
    ASSERT_TRUE(WriteFileBytes(
        entry, platform::AutostartEntryText("/opt/" + std::string(name) + "/halvorn",
                                            "/home/u/" + std::string(name))));
    const CommandResult result = RunCommand({"desktop-file-validate", entry}, {}, 60000);
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_EQ(result.Output, "");
  }
}

TEST(AutostartEntryTest, GlibStartsExactlyTheNamedProgramMinimised) {
  if (!HaveTool("gio")) GTEST_SKIP() << "gio is not installed";
  TempFolder folder;
  struct Row {
    const char* Folder;
    const char* Home;
  } rows[] = {
      {"with blank", ""},
      {"say \"hi\" 100%", "/data/a \"b\" $c"},
      {"back\\slash `x`", "/h"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Folder);
    const std::string dir = folder.Path() + "/" + row.Folder;
    std::filesystem::create_directories(dir);
    const std::string program = dir + "/halvorn";
    const std::string record = folder.Path() + "/record.txt";
    std::filesystem::remove(record);
    WriteRecordingScript(program, record);
    const std::string entry = folder.Path() + "/halvorn.desktop";
    ASSERT_TRUE(WriteFileBytes(entry, platform::AutostartEntryText(program, row.Home)));
    // The launched program is a child of the command, which RunCommand
    // stops when the command ends: the command waits for the record.
    const CommandResult result = RunCommand(
        {"sh", "-c",
         "env -u HALVORN_HOME gio launch \"$0\" || exit 1; i=0; while ! grep -q -- -Minimize "
         "\"$1\" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done",
         entry, record},
        {}, 60000);
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_EQ(ReadFileBytes(record), "HOME=" + std::string(row.Home) + "\n-Minimize\n");
    EXPECT_TRUE(platform::AutostartEntryNamesProgram(entry, program));
  }
}

TEST(AutostartEntryTest, AnEntryStartsThisProgramOnlyWhenItNamesItAndIsNotHidden) {
  TempFolder folder;
  const std::string entry = folder.Path() + "/halvorn.desktop";
  const std::string program = "/opt/a b/halvorn";
  EXPECT_FALSE(platform::AutostartEntryNamesProgram(entry, program));  // missing
  ASSERT_TRUE(WriteFileBytes(entry, platform::AutostartEntryText(program, "")));
  EXPECT_TRUE(platform::AutostartEntryNamesProgram(entry, program));
  EXPECT_FALSE(platform::AutostartEntryNamesProgram(entry, "/opt/other/halvorn"));
  ASSERT_TRUE(WriteFileBytes(entry, platform::AutostartEntryText(program, "") + "Hidden=true\n"));
  EXPECT_FALSE(platform::AutostartEntryNamesProgram(entry, program));
  EXPECT_EQ(platform::RemoveAutostartEntry(entry), "");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(platform::RemoveAutostartEntry(entry), "");  // already gone
}

}  // namespace
}  // namespace halvorn::test
