// The parent's side of a kill test: this test program run again as the
// child, killed with SIGKILL at a moment of the test's choosing, and how
// many times to do it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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

// How many times a kill test kills its child: `quick` by default (a child
// starts in one to three seconds under the sanitizers), `full` with
// HALVORN_FULL_KILLS=1 set, for the long run before a change to the store
// lands.
inline int KillCount(int quick, int full) {
  const char* value = std::getenv("HALVORN_FULL_KILLS");
  return value != nullptr && std::string(value) == "1" ? full : quick;
}

}  // namespace halvorn::test
