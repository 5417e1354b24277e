// A Unix user of this machine that exists for one test: made with useradd
// (no home, no login shell) and removed with userdel when the object goes,
// so that "another user of this machine" is a real account with a name and
// a uid of its own, not a system account other programs may use.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace halvorn::test {

class SecondUnixUser {
 public:
  SecondUnixUser() {
    static std::atomic<int> made{0};
    FName = "hvt" + std::to_string(::getpid() % 100000) + "x" + std::to_string(made++);
    if (::geteuid() != 0) {
      FError = "needs root to make a user";
      return;
    }
    if (!Run({"useradd", "--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin",
              FName})) {
      FError = "useradd " + FName + " failed";
      return;
    }
    const passwd* entry = ::getpwnam(FName.c_str());
    if (entry == nullptr) {
      FError = "the new user " + FName + " is not found";
      return;
    }
    FUid = entry->pw_uid;
    FGid = entry->pw_gid;
    FMade = true;
  }
  ~SecondUnixUser() {
    if (FMade) Run({"userdel", FName});
  }
  SecondUnixUser(const SecondUnixUser&) = delete;
  SecondUnixUser& operator=(const SecondUnixUser&) = delete;

  bool Made() const { return FMade; }
  const std::string& Error() const { return FError; }
  const std::string& Name() const { return FName; }
  uid_t Uid() const { return FUid; }
  // The words that run a program as this user, before its own.
  std::vector<std::string> As() const {
    return {"setpriv", "--reuid=" + std::to_string(FUid), "--regid=" + std::to_string(FGid),
            "--clear-groups"};
  }

 private:
  // useradd and userdel fail at once while another program holds the
  // user database's lock (another test making its user): a few more tries.
  static bool Run(const std::vector<std::string>& argv) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      ChildProcess child;
      if (child.Start(argv) && child.Wait(60000) && child.ExitCode() == 0) return true;
      ::usleep(100000);
    }
    return false;
  }

  std::string FName;
  std::string FError;
  uid_t FUid = 0;
  gid_t FGid = 0;
  bool FMade = false;
};

}  // namespace halvorn::test
