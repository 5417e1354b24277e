// The main() of every test program: it points the program's folders and
// outside tools at the build tree before any test runs, so a test never
// reads or writes the user's own settings, data or runtime files, whether it
// runs under CTest or by hand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The leak checker's suppressions. Fontconfig, loaded by Qt's font database,
// keeps a cache it never frees; so does libdbus, which Qt's X11 platform
// loads even where no session bus exists (the display tests).
constexpr const char* kLeakSuppressions = "leak:libfontconfig.so\nleak:libdbus-1.so\n";

// The runtime folder of this test process: short and private, under /tmp,
// because the sockets made in it must have names of at most 107 bytes
// wherever the build tree lies. Removed when the process that made it ends.
std::string gRuntimeFolder;
pid_t gRuntimeOwner = 0;

// The temporary folder of this test process (TMPDIR, unless the caller or
// a parent test gave one): files saved there, messages saved outside a
// queue among them, go when the process ends instead of piling up in /tmp.
// Others may pass through it (Dovecot's files, read as "nobody", lie below).
std::string gTempFolder;

// The install folder (HALVORN_HOME) of this test process and of the test
// programs it starts: test programs run side by side, and two of them
// writing one settings file or registry would see each other's values.
std::string gHomeFolder;

void RemoveRuntimeFolder() {
  // A forked child that ends must not take its parent's folders away.
  if (::getpid() != gRuntimeOwner) return;
  std::error_code ec;
  if (!gRuntimeFolder.empty()) std::filesystem::remove_all(gRuntimeFolder, ec);
  if (!gTempFolder.empty()) std::filesystem::remove_all(gTempFolder, ec);
  if (!gHomeFolder.empty()) std::filesystem::remove_all(gHomeFolder, ec);
}

// A test program started by a test (the same program in a network namespace,
// a child a kill test kills) shares its parent's install folder.
std::string TestHome(const std::string& scratch) {
  const char* inherited = std::getenv("HALVORN_TEST_HOME");
  if (inherited != nullptr && *inherited != '\0') return inherited;
  std::string pattern = scratch + "/home/XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return scratch + "/home";
  gHomeFolder = pattern;
  if (gRuntimeOwner != ::getpid()) {
    gRuntimeOwner = ::getpid();
    std::atexit(RemoveRuntimeFolder);
  }
  setenv("HALVORN_TEST_HOME", pattern.c_str(), 1);
  return pattern;
}

// A test program that a test starts (a child it kills on purpose, the same
// program in a network namespace) makes its runtime folder inside the first
// test program's: killed, it leaves nothing in /tmp, since that one's end
// removes the lot. One run of the suite started some thousand such children.
// A child running as another user cannot enter it and takes one of its own.
constexpr const char* kRuntimeParentVariable = "HALVORN_TEST_RUNTIME_PARENT";

std::string MakeRuntimeFolder(const std::string& fallback) {
  std::string pattern;
  const char* parent = std::getenv(kRuntimeParentVariable);
  if (parent != nullptr && *parent != '\0') {
    pattern = std::string(parent) + "/c-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) pattern.clear();
  }
  if (pattern.empty()) {
    pattern = "/tmp/hv-run-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return fallback;
    setenv(kRuntimeParentVariable, pattern.c_str(), 1);
  }
  gRuntimeFolder = pattern;
  gRuntimeOwner = ::getpid();
  std::atexit(RemoveRuntimeFolder);
  return gRuntimeFolder;
}

void MakeTempFolder() {
  const char* given = std::getenv("TMPDIR");
  if (given != nullptr && *given != '\0') return;
  std::string pattern = "/tmp/hv-tmp-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return;
  std::error_code ec;
  std::filesystem::permissions(pattern,
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::replace, ec);
  if (gRuntimeOwner != ::getpid()) {
    gRuntimeOwner = ::getpid();
    std::atexit(RemoveRuntimeFolder);
  }
  gTempFolder = pattern;
  setenv("TMPDIR", gTempFolder.c_str(), 1);
}

void SetDefault(const char* name, const std::string& value, bool overwrite) {
  setenv(name, value.c_str(), overwrite ? 1 : 0);
}

void PrepareTestEnvironment() {
  const std::string scratch = HALVORN_TEST_SCRATCH_DIR;
  std::error_code ec;
  for (const char* sub : {"home", "config", "data", "run"})
    std::filesystem::create_directories(scratch + "/" + sub, ec);
  std::filesystem::permissions(scratch + "/run", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  const std::string runtime = MakeRuntimeFolder(scratch + "/run");
  // Folders always move into the build tree; a test that needs others sets
  // them itself for its own duration.
  SetDefault("HALVORN_HOME", TestHome(scratch), true);
  SetDefault("XDG_CONFIG_HOME", scratch + "/config", true);
  SetDefault("XDG_DATA_HOME", scratch + "/data", true);
  SetDefault("XDG_RUNTIME_DIR", runtime, true);
  MakeTempFolder();
  // Windows are drawn off screen unless the caller asked for a display.
  SetDefault("QT_QPA_PLATFORM", "offscreen", false);
  SetDefault("HALVORN_PYTHON", "/usr/bin/python3", false);
  // The programs the tests start (halvorn itself, sanitizer builds too) get
  // the leak checker's suppressions of the test programs below: on a machine
  // without fonts Qt's font database leaves fontconfig's leak in every run.
  // Test programs run side by side: each writes its own copy and renames it
  // over the shared name, so a child never reads a half-written file.
  const std::string suppressions = scratch + "/lsan-suppressions.txt";
  const std::string own = suppressions + "." + std::to_string(::getpid());
  if (FILE* file = std::fopen(own.c_str(), "w")) {
    const bool written = std::fputs(kLeakSuppressions, file) >= 0;
    if (std::fclose(file) == 0 && written &&
        std::rename(own.c_str(), suppressions.c_str()) == 0)
      SetDefault("LSAN_OPTIONS", "suppressions=" + suppressions, false);
    else
      std::remove(own.c_str());
  }
}

}  // namespace

// The leak checker's suppressions for every test program.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return kLeakSuppressions;
}

// ThreadSanitizer's: Qt is not built for it, so the synchronisation inside
// Qt's own worker pools (the offscreen window's image conversions) is
// invisible to it, and the memory calls Qt makes there look like races. The
// same holds for GLib under Qt's event loop: its locks wait on futexes of its
// own, so a block one of Qt's threads allocated and another freed looks like
// a race. Calls from those libraries are left unwatched; our code stays
// watched.
extern "C" __attribute__((used)) const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n";
}

int main(int argc, char** argv) {
  // CTest runs a suite in one process and counts it skipped when this code
  // ends it: no test failed and none passed, but one skipped. The children a
  // test starts from this program (one test each) end as usual.
  int allSkippedExit = 0;
  if (const char* code = std::getenv("HALVORN_ALL_SKIPPED_EXIT")) {
    allSkippedExit = std::atoi(code);
    unsetenv("HALVORN_ALL_SKIPPED_EXIT");
  }
  PrepareTestEnvironment();
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (result == 0 && allSkippedExit != 0 && run.successful_test_count() == 0 &&
      run.skipped_test_count() > 0)
    return allSkippedExit;
  return result;
}
