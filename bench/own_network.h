// Benchmarks that want the loopback to themselves (their servers' listen
// queues, addresses they put on it) run in a network and mount namespace of
// their own: as root, the program starts itself again there with the same
// arguments.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/test_support.h"

namespace halvorn::bench {

enum class TOwnNetwork {
  Inside,        // in a namespace of its own, its loopback up
  NotAllowed,    // not root, or no unshare: still in the machine's namespace
  LoopbackDown,  // in its own namespace, but the loopback could not be brought up
};

// Outside, as root, starts this program again inside fresh namespaces and
// does not come back; inside, brings the loopback up. Answers where the
// program now runs.
inline TOwnNetwork EnterOwnNetworkNamespace(char** argv) {
  constexpr const char* kInside = "HALVORN_BENCH_OWN_NETWORK";
  if (std::getenv(kInside) != nullptr)
    return test::RunCommand({"ip", "link", "set", "lo", "up"}).ExitCode == 0
               ? TOwnNetwork::Inside
               : TOwnNetwork::LoopbackDown;
  if (::geteuid() != 0 || test::RunCommand({"unshare", "-n", "-m", "true"}).ExitCode != 0)
    return TOwnNetwork::NotAllowed;
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return TOwnNetwork::NotAllowed;
  ::setenv(kInside, "1", 1);
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"),
                             const_cast<char*>("-m"), const_cast<char*>("--"), self};
  for (char** arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
  args.push_back(nullptr);
  ::execvp("unshare", args.data());
  ::unsetenv(kInside);
  return TOwnNetwork::NotAllowed;
}

}  // namespace halvorn::bench
