// The program's own modules for a benchmark that runs its servers or worker
// threads: a data folder of the run's own as HALVORN_HOME with the accounts
// and the message repository started in it, the local account its clients
// log in as, and a server log that keeps the benchmark's output quiet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bench/bench_folder.h"
#include "foundation/files/install_folders.h"
#include "foundation/net/quor_server.h"
#include "foundation/threads/heartbeat.h"
#include "message/accounts.h"
#include "message/email_msg.h"
#include "message/processing_options.h"
#include "message/store/message_repository.h"
#include "support/test_support.h"

namespace halvorn::bench {

// The accounts and the repository started, the single user's processing
// options at their defaults, for the object's lifetime; ended in the reverse
// order. HALVORN_HOME names the data folder before one is made.
class TRepositoryModules {
 public:
  TRepositoryModules() {
    ResetFolderCachesForTests();
    StartAccountsModule();
    StartMessageRepositoryModule();
    TProcessingOptions defaults;
    SetProcessingOptions(kSingleUserName, defaults);
  }
  ~TRepositoryModules() {
    EndMessageRepositoryModule();
    EndAccountsModule();
    ResetFolderCachesForTests();
  }
  TRepositoryModules(const TRepositoryModules&) = delete;
  TRepositoryModules& operator=(const TRepositoryModules&) = delete;
};

// `folder` (by default where bench_folder.h says) as HALVORN_HOME, not a
// first run, and the repository modules started in it, for the object's
// lifetime. Free it while Qt is still whole (before the benchmark's main
// returns), after the servers and threads that use the modules.
class TBenchMailHome {
 public:
  explicit TBenchMailHome(std::unique_ptr<test::TempFolder> folder = NewBenchFolder())
      : FFolder(std::move(folder)),
        FHome("HALVORN_HOME", FFolder->Path()) {
    // The servers made in it read this.
    FirstTimeRun = false;
  }
  TBenchMailHome(const TBenchMailHome&) = delete;
  TBenchMailHome& operator=(const TBenchMailHome&) = delete;

  const std::string& Path() const { return FFolder->Path(); }

 private:
  std::unique_ptr<test::TempFolder> FFolder;
  test::ScopedEnv FHome;
  TRepositoryModules FModules;
};

// Adds the local account the benchmarks' clients log in as: "bob", "secret".
inline TLocalAccountRef AddBenchLocalAccount() {
  TLocalAccountRef local = GlobalLocalAccounts().Add();
  local->SetUserId("bob");
  local->SetPassword("secret");
  return local;
}

// A server's OnLog that keeps every record out of the benchmark's output.
inline bool QuietServerLog(TQuorServer*, TQuorServerSpawnedSocket*, const std::string&,
                           std::uint8_t, bool) {
  return false;
}

}  // namespace halvorn::bench
