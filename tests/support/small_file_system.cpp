/*
 * Mounts a size-limited tmpfs over a temporary folder and uses up its space on demand. The
 * constructor records either the mounted state or an error text, and the destructor detaches only
 * what was mounted. The folder member is destroyed after that, so its removal meets the bare
 * directory.
 */
#include "support/small_file_system.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvorn::test {

SmallFileSystem::SmallFileSystem(std::int64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", FFolder.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
    FError = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
    return;
  }
  FMounted = true;
}

SmallFileSystem::~SmallFileSystem() {
  if (FMounted) ::umount2(FFolder.Path().c_str(), MNT_DETACH);
}

bool SmallFileSystem::Fill(const std::string& name) const {
  const int fd = ::open(Sub(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  std::int64_t written = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += n;
  }
  // The last partial page too.
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ++written;
  }
  ::close(fd);
  // Being able to create the file is not enough: with no byte stored the answer is false.
  return written > 0;
}

}  // namespace halvorn::test
