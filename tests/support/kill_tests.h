// The parent's side of a kill test: this test program run again as the
// child, killed with SIGKILL at a moment of the test's choosing, the loop
// of runs of a child that works until its work is done, what a killed
// child leaves in a folder, and how many times to kill.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace halvorn::test {

// Starts a kill test's child: this test program again, with `filter` as its
// gtest filter. Waits until the child has made `readyPath` or ended
// (`readyMs` only ends a hang: a loaded machine is slow to start a child);
// whether it still runs is the caller's to ask. Use it under
// ASSERT_NO_FATAL_FAILURE.
inline void StartKillChild(ChildProcess& child, const std::string& filter,
                           const ChildOptions& options, const std::string& readyPath, int readyMs) {
  std::filesystem::remove(readyPath);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_TRUE(child.Start({self, "--gtest_filter=" + filter}, options)) << child.Error();
  ASSERT_TRUE(
      Eventually([&] { return std::filesystem::exists(readyPath) || !child.Running(); }, readyMs));
}

// One run of a kill test's child, started as StartKillChild does; then,
// with a `pause`, kills it after that pause if it still runs (`killed` says
// whether it did); and waits up to `endMs` for its end. Use it under
// ASSERT_NO_FATAL_FAILURE.
inline void RunKillChild(ChildProcess& child, const std::string& filter,
                         const ChildOptions& options, const std::string& readyPath,
                         std::optional<std::chrono::microseconds> pause, int readyMs, int endMs,
                         bool& killed) {
  killed = false;
  ASSERT_NO_FATAL_FAILURE(StartKillChild(child, filter, options, readyPath, readyMs));
  if (pause && child.Running()) {
    std::this_thread::sleep_for(*pause);
    ::kill(child.Pid(), SIGKILL);
    killed = true;
  }
  ASSERT_TRUE(child.Wait(endMs));
}

// A server's kill-test child in one call: this test program again with
// `filter`, its environment setting `variable` to the install folder, ready
// once that folder holds "ready". Without a `pause` it is left running (it
// must not have ended); with one it is killed after that pause (it must not
// have ended by itself first). Use it under ASSERT_NO_FATAL_FAILURE.
inline void RunOrStartKillChild(ChildProcess& child, const std::string& filter,
                                const std::string& variable, const std::string& installDir,
                                std::optional<std::chrono::microseconds> pause) {
  ChildOptions options;
  options.Environment = {variable + "=" + installDir};
  const std::string ready = installDir + "/ready";
  if (!pause) {
    ASSERT_NO_FATAL_FAILURE(StartKillChild(child, filter, options, ready, 30000));
    ASSERT_TRUE(child.Running()) << "the child ended by itself: " << child.ExitCode();
    return;
  }
  bool killed = false;
  ASSERT_NO_FATAL_FAILURE(RunKillChild(child, filter, options, ready, pause, 30000, 10000, killed));
  ASSERT_TRUE(killed) << "the child ended by itself: " << child.ExitCode();
}

// The options of a child that is killed again and again: its output goes
// to /dev/null (hundreds of runs would bury the test's own), and
// `variable` names the test's folder `root`, which tells the child that it
// is one (KillChild).
inline ChildOptions QuietKillChildOptions(const std::string& variable, const std::string& root) {
  static const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ChildOptions options;
  options.StdoutFd = options.StderrFd = quiet;
  options.Environment = {variable + "=" + root};
  return options;
}

// What the runs of RunKilledUntilFinished came to.
struct KillRuns {
  int Kills = 0;            // runs ended by SIGKILL
  bool Finished = false;    // a run ended by itself, with exit code 0
  std::vector<pid_t> Pids;  // every run's child, in order
  std::vector<bool> Killed;  // per run: it ended by SIGKILL
};

// The parent's loop of a kill test whose child works until its work is
// done: the child (this test program again with `filter` and `options`,
// ready once it has made `readyPath`) runs again and again. Each of the
// first `kills` runs is killed after `pause(run)` (asked as the run
// starts, so it may depend on what the runs before left) unless it ends
// first; the run after them is left to finish. A run that ends by itself
// must end with exit code 0, and ends the loop. After every run `check(run)`
// looks at what the run left (its failures stop the loop). Each run's
// failures carry its number. Use it under ASSERT_NO_FATAL_FAILURE.
inline void RunKilledUntilFinished(const std::string& filter, const ChildOptions& options,
                                   const std::string& readyPath, int kills,
                                   const std::function<std::chrono::microseconds(int run)>& pause,
                                   const std::function<void(int run)>& check, KillRuns& runs) {
  for (int run = 0; run <= kills && !runs.Finished && !::testing::Test::HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ChildProcess child;
    std::optional<std::chrono::microseconds> wait;
    if (run < kills) wait = pause(run);
    bool killed = false;
    ASSERT_NO_FATAL_FAILURE(
        RunKillChild(child, filter, options, readyPath, wait, 120000, 600000, killed));
    runs.Pids.push_back(child.Pid());
    runs.Killed.push_back(child.ExitCode() == 128 + SIGKILL);
    if (runs.Killed.back()) {
      ++runs.Kills;
    } else {
      ASSERT_EQ(child.ExitCode(), 0);
      runs.Finished = true;
    }
    check(run);
  }
}

// The names of the ".eml" files a killed child left in the folder, sorted;
// the hidden ones (what an interrupted write leaves, which the next start
// removes) are removed.
inline std::vector<std::string> MessageFilesAfterKill(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".eml") != 0) continue;
    if (name[0] == '.')
      std::filesystem::remove(entry.path(), error);
    else
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// How many times a kill test kills its child: `quick` by default (a child
// starts in one to three seconds under the sanitizers), `full` with
// HALVORN_FULL_KILLS=1 set, for the long run before a change to the store
// lands.
inline int KillCount(int quick, int full) {
  const char* value = std::getenv("HALVORN_FULL_KILLS");
  return value != nullptr && std::string(value) == "1" ? full : quick;
}

}  // namespace halvorn::test
