// Where the benchmarks that write mail keep their data folders: under
// HALVORN_BENCH_DIR when it is set (HALVORN_BENCH_DIR=/dev/shm measures on
// tmpfs), else in the tests' scratch folder on the work disk.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/files/install_folders.h"
#include "support/test_support.h"

namespace halvorn::bench {

inline std::unique_ptr<test::TempFolder> NewBenchFolder() {
  const char* root = std::getenv("HALVORN_BENCH_DIR");
  if (root == nullptr || *root == '\0') return std::make_unique<test::TempFolder>();
  return test::TempFolder::Under(root);
}

// Points HALVORN_HOME at a fresh folder of the run's own for the object's
// lifetime, so that what the benchmarks store (side records) never reaches
// the user's data folder. Make it first in main, before any folder is asked.
class TScopedBenchHome {
 public:
  TScopedBenchHome() {
    setenv("HALVORN_HOME", FFolder.Path().c_str(), 1);
    ResetFolderCachesForTests();
  }
  ~TScopedBenchHome() {
    unsetenv("HALVORN_HOME");
    ResetFolderCachesForTests();
  }
  TScopedBenchHome(const TScopedBenchHome&) = delete;
  TScopedBenchHome& operator=(const TScopedBenchHome&) = delete;

 private:
  test::TempFolder FFolder;
};

}  // namespace halvorn::bench
