// Where the benchmarks that write mail keep their data folders: under
// HALVORN_BENCH_DIR when it is set (HALVORN_BENCH_DIR=/dev/shm measures on
// tmpfs), else in the tests' scratch folder on the work disk; and the wait
// that lets a folder's removed files settle between two timed runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "foundation/files/install_folders.h"
#include "support/test_support.h"

namespace halvorn::bench {

inline std::unique_ptr<test::TempFolder> NewBenchFolder() {
  const char* root = std::getenv("HALVORN_BENCH_DIR");
  if (root == nullptr || *root == '\0') return std::make_unique<test::TempFolder>();
  return test::TempFolder::Under(root);
}

// Waits until the files a benchmark removed between two timed runs are old
// enough for the file system to give their inodes out again: ext4 without
// a journal skips every inode freed in the last 5 s (10 s while its table
// block is dirty) when it makes a file, so a timed run that follows the
// removal of thousands of files in the same folders spends most of its time
// scanning past them. `folder` names the file system to flush first. Call it
// before each side of a ratio, so that neither pays for the run before.
inline void SettleRemovals(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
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
