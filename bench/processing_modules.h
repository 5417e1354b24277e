// A throw-away install folder (HALVORN_HOME, with TMPDIR inside it) and the
// modules the incoming thread needs, started in it for the object's lifetime
// (default processing options for the single user), and ended in the
// reverse order before the folder goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "bench/mail_modules.h"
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
