// Shared by the tests of the mail store and its users: the queue folders on
// the disk, a count of the copies each message has there, the start of a
// child that a kill test runs and kills again and again, an account set
// of one local and one remote account, and held mail of a remote account.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/files/disk_full.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "message/accounts.h"
#include "message/accounts_file.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "support/child_process.h"
#include "support/crash_states.h"
#include "support/kill_tests.h"
#include "support/numbered_fixtures.h"
#include "support/test_support.h"

namespace halvorn::test {

// The program's start over the data folder HALVORN_HOME names now (a crash
// state written there): the accounts and the queues' modules started again,
// the accounts file loaded and the store recovered.
inline void RestartStoreOverDataFolder() {
  ResetFolderCachesForTests();
  EndMessageRepositoryModule();
  EndAccountsModule();
  StartAccountsModule();
  {
    TQuorIniFile ini(GetAccountsFilePath());
    GlobalLocalAccounts().Load(ini);
  }
  StartMessageRepositoryModule();
  GetMailStore().Recover();
}

// The queues over another data folder (one on a small file system a test
// fills) for as long as this lives: HALVORN_HOME names it and the queues'
// module starts there with the disk-full state cleared; at its end the
// module stops there and starts again over the data folder in use before.
class StoreOver {
 public:
  explicit StoreOver(const std::string& home) : FHome(std::in_place, "HALVORN_HOME", home) {
    ResetFolderCachesForTests();
    EndMessageRepositoryModule();
    StartMessageRepositoryModule();
    ResetDiskFullForTests();
  }
  ~StoreOver() {
    EndMessageRepositoryModule();
    FHome.reset();
    ResetFolderCachesForTests();
    StartMessageRepositoryModule();
    ResetDiskFullForTests();
  }
  StoreOver(const StoreOver&) = delete;
  StoreOver& operator=(const StoreOver&) = delete;

 private:
  std::optional<ScopedEnv> FHome;
};

// A fresh start over a crash state: the files written to a scratch data
// folder, the program started over it (RestartStoreOverDataFolder), `check`
// run there with that folder, and the modules started again over the data
// folder in use before. Answers what `check` found, each problem followed by
// " (" + at + ")".
inline std::vector<std::string> CheckRecoveredState(
    const TFiles& files, const std::string& at,
    const std::function<void(const std::string& home, std::vector<std::string>& problems)>&
        check) {
  TempFolder folder;
  WriteFiles(files, folder.Path());
  std::vector<std::string> problems;
  {
    ScopedEnv env("HALVORN_HOME", folder.Path());
    RestartStoreOverDataFolder();
    check(folder.Path(), problems);
    EndMessageRepositoryModule();
    EndAccountsModule();
  }
  ResetFolderCachesForTests();
  StartAccountsModule();
  StartMessageRepositoryModule();
  for (std::string& problem : problems) problem += " (" + at + ")";
  return problems;
}

// The six queue folders of the data folder now in use.
inline std::vector<std::string> QueueFolders() {
  std::vector<std::string> folders;
  for (int i = 0; i < kQueueCount; ++i)
    folders.push_back(QueueDescription(i).Folder(kSingleUserName));
  return folders;
}

// Per number (what `numberOf` reads from a message file; below 0: none),
// the message files of the six queues that hold it: hidden files (what
// interrupted writes leave) are not counted. With `home`, of that data
// folder instead of the one in use.
inline std::map<int, int> QueuedCopies(const std::function<int(const std::string&)>& numberOf,
                                       const std::string& home = {}) {
  std::unique_ptr<ScopedEnv> env;
  if (!home.empty()) {
    env = std::make_unique<ScopedEnv>("HALVORN_HOME", home);
    ResetFolderCachesForTests();
  }
  std::map<int, int> copies;
  for (const std::string& folder : QueueFolders()) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".eml" || name[0] == '.') continue;
      const int number = numberOf(ReadFileBytes(entry.path().string()));
      if (number >= 0) ++copies[number];
    }
  }
  if (env) {
    env.reset();
    ResetFolderCachesForTests();
  }
  return copies;
}

// The start of a kill test's child (this test program run again): the
// parent names its folder in `variable`; the child's data folder is
// "<folder>/home" (or the folder itself with `homeIsRoot`), its accounts
// and repository modules start, and the mail store recovers from the last
// kill, as the program's start does. Started() is false (the test skips)
// when the variable is missing: the test runs only as a child.
class KillChild {
 public:
  // `beforeRecover` (may be empty) runs once the accounts module has
  // started, before the repository loads: a child loads its accounts there.
  explicit KillChild(const char* variable, bool homeIsRoot = false,
                     const std::function<void()>& beforeRecover = {}) {
    const char* root = std::getenv(variable);
    if (root == nullptr) return;
    FRoot = root;
    FHome = std::make_unique<ScopedEnv>("HALVORN_HOME",
                                        homeIsRoot ? FRoot : FRoot + "/home");
    ResetFolderCachesForTests();
    StartAccountsModule();
    if (beforeRecover) beforeRecover();
    StartMessageRepositoryModule();
    GetMailStore().Recover();
  }
  bool Started() const { return FHome != nullptr; }
  const std::string& Root() const { return FRoot; }

 private:
  std::string FRoot;
  std::unique_ptr<ScopedEnv> FHome;
};

// A local account "user" with one remote account, in the global accounts.
struct OneRemoteAccount {
  OneRemoteAccount() {
    Local = GlobalLocalAccounts().Add();
    Local->SetUserId("user");
    Remote = Local->RemoteAccounts->Add();
  }
  TLocalAccountRef Local;
  TRemoteAccountRef Remote;
};

// The remote account "alice" at 127.0.0.1 of the local account "bob", in
// the global accounts, known from an earlier run: the account whose held
// mail the cut and kill tests act on (their accounts are saved as bob's).
inline TRemoteAccountRef AddBobsAliceAccount() {
  TLocalAccountRef local = GlobalLocalAccounts().Add();
  local->SetUserId("bob");
  TRemoteAccountRef remote = local->RemoteAccounts->Add();
  remote->SetHost("127.0.0.1", false);
  remote->SetUserId("alice");
  remote->NewThisRun = false;
  return remote;
}

// Fixture `n` of NumberedFixture (`bodyLines`, `tag`, CR LF lines) from
// `remote` with `uidl`, held by the store's road with `reason` (so it has
// its side record and row), its UIDL recorded as `state`. `prepare` may
// change the message before its first save. A failed step fails the test
// fatally: call it under ASSERT_NO_FATAL_FAILURE.
inline void HoldNumberedFixture(const TRemoteAccountRef& remote, int n, int bodyLines,
                                const std::string& tag, const std::string& uidl, TUidlStatus state,
                                const std::string& reason,
                                const std::function<void(TEmailMsg&)>& prepare = {}) {
  TEmailMsgRef msg = TEmailMsg::Create(GetMailStore().Repository().ProcessedIncoming());
  msg->SetText(NumberedFixture(n, bodyLines, tag, "\r\n"));
  msg->FSetUidl(uidl);
  msg->FSetSourceRemoteAccount(remote);
  if (prepare) prepare(*msg);
  ASSERT_TRUE(msg->SaveToFile());
  ASSERT_TRUE(msg->SendToPendhold(reason));
  ASSERT_TRUE(msg->SaveToFile());
  remote->SetUidlStatus(uidl, state);
}

}  // namespace halvorn::test
