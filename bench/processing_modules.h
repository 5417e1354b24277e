// A throw-away install folder (HALVORN_HOME, with TMPDIR inside it) and the
// modules the incoming thread needs, started in it for the object's lifetime
// (default processing options for the single user), and ended in the
// reverse order before the folder goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "processing/processing_test_support.h"

namespace halvorn::bench {

class TProcessingModules {
 public:
  explicit TProcessingModules(std::unique_ptr<test::TempFolder> root)
      : FRoot(std::move(root)),
        FHome("HALVORN_HOME", FRoot->Sub("home")),
        FTemp("TMPDIR", MadeFolder(FRoot->Sub("tmp"))) {}
  TProcessingModules(const TProcessingModules&) = delete;
  TProcessingModules& operator=(const TProcessingModules&) = delete;

  const test::TempFolder& Root() const { return *FRoot; }

 private:
  // What the thread's modules stand on: the folder caches reset, the
  // accounts and the repository started, the options at their defaults.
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

  static std::string MadeFolder(const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
  }

  std::unique_ptr<test::TempFolder> FRoot;
  test::ScopedEnv FHome;
  test::ScopedEnv FTemp;
  TRepositoryModules FRepository;
  test::ProcessingModules FModules;
};

}  // namespace halvorn::bench
