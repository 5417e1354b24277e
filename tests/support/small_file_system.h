// A file system of a few kilobytes, for tests of what the program does when
// the disk is full: a tmpfs of the given size mounted on a fresh folder.
// Mounting needs root and a mount namespace of the test's own, so a test
// makes one first (HALVORN_IN_OWN_NETWORK_NAMESPACE, network_namespace.h)
// and the mount goes with the namespace whatever becomes of the test.
#pragma once

#include <cstdint>
#include <string>

#include "support/test_support.h"

namespace halvorn::test {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::int64_t bytes);
  // Unmounts it (lazily: a file the program still holds open does not keep
  // it).
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Empty when mounted, else why not.
  const std::string& Error() const { return FError; }
  const std::string& Path() const { return FFolder.Path(); }
  std::string Sub(const std::string& name) const { return FFolder.Sub(name); }
  // Fills what room is left with a file of this name (the disk is then
  // full); false when nothing could be written.
  bool Fill(const std::string& name) const;

 private:
  TempFolder FFolder;
  std::string FError;
  bool FMounted = false;
};

}  // namespace halvorn::test
