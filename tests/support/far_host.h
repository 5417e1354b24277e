// Another machine for a test that runs in a network namespace of its own
// (network_namespace.h): a second namespace joined to the test's by a pair
// of virtual links, this side <prefix>.1/24, the far side <prefix>.2/24 with
// its loopback up. It is removed when the object goes, however the test
// ends; one an interrupted run left behind is removed first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace halvorn::test {

class FarHost {
 public:
  // `prefix`: the first three bytes of the pair's addresses ("10.78.0");
  // `nearLink` and `farLink`: the names of the two links.
  FarHost(std::string name, std::string prefix, const std::string& nearLink = "near0",
          const std::string& farLink = "far0")
      : FName(std::move(name)), FPrefix(std::move(prefix)) {
    RunCommand({"ip", "netns", "del", FName});
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", FName},
             {"ip", "link", "add", nearLink, "type", "veth", "peer", "name", farLink, "netns",
              FName},
             {"ip", "addr", "add", NearAddress() + "/24", "dev", nearLink},
             {"ip", "link", "set", nearLink, "up"},
             {"ip", "netns", "exec", FName, "ip", "addr", "add", FarAddress() + "/24", "dev",
              farLink},
             {"ip", "netns", "exec", FName, "ip", "link", "set", farLink, "up"},
             {"ip", "netns", "exec", FName, "ip", "link", "set", "lo", "up"}}) {
      const CommandResult result = RunCommand(command);
      if (result.ExitCode != 0) {
        FError = command[2] + ": " + result.Output;
        return;
      }
    }
  }
  ~FarHost() { RunCommand({"ip", "netns", "del", FName}); }
  FarHost(const FarHost&) = delete;
  FarHost& operator=(const FarHost&) = delete;

  // Empty once the namespace stands; else the command that failed and what
  // it said.
  const std::string& Error() const { return FError; }
  std::string NearAddress() const { return FPrefix + ".1"; }
  std::string FarAddress() const { return FPrefix + ".2"; }
  // The command line that runs `argv` on the far side.
  std::vector<std::string> Command(const std::vector<std::string>& argv = {}) const {
    std::vector<std::string> command = {"ip", "netns", "exec", FName};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

 private:
  std::string FName;
  std::string FPrefix;
  std::string FError;
};

}  // namespace halvorn::test
