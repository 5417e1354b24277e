// Opens any bytes as a folder file through the library's C interface, asks
// every query at every index with several buffer sizes, and closes it. The
// bounds must hold: at most one message per 12 bytes of file, no text longer
// than the file, the same text whatever the buffer size (a prefix of it, NUL
// filled after), nothing written past a buffer's size, and no descriptor
// left open.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trovix/trovix_exports.h"

namespace {

// The text at one index through one function, checked at sizes 0, 1, a
// middle one, the length and the length + 1 against the full copy.
void CheckDbxText(TGetTextFn fn, void* handle, int index, std::size_t fileLength) {
  const int length = fn(handle, index, nullptr, 0);
  if (length < 0) {
    if (length != -1) std::abort();
    return;
  }
  if (static_cast<std::size_t>(length) > fileLength) std::abort();
  const std::size_t n = static_cast<std::size_t>(length);
  std::string full(n + 1 + 8, '\x5A');
  if (fn(handle, index, full.data(), length + 1) != length) std::abort();
  if (full[n] != '\0' || full.compare(n + 1, 8, std::string(8, '\x5A')) != 0) std::abort();
  if (std::memchr(full.data(), 0, n) != nullptr) std::abort();  // the text ends at its first NUL
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, n / 2, n}) {
    std::string part(size + 8, '\x5A');
    if (fn(handle, index, part.data(), static_cast<int>(size)) != length) std::abort();
    const std::size_t copied = size < n ? size : n;
    if (part.compare(0, copied, full, 0, copied) != 0) std::abort();
    for (std::size_t i = copied; i < size; ++i)
      if (part[i] != '\0') std::abort();
    if (part.compare(size, 8, std::string(8, '\x5A')) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("dbx", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) {
      ::close(fd);
      return 0;
    }
    written += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = OpenDbx(path.c_str());
  if (handle != nullptr) {
    const int type = GetType(handle);
    const int count = GetItemCount(handle);
    if (type < 0 || type > 3) std::abort();
    if (count < 0 || (type != 0 && count != 0)) std::abort();
    if (static_cast<std::size_t>(count) * 12 > size) std::abort();
    for (int index = -1; index <= count; ++index) {
      const int offset = GetIndex(handle, index);
      const bool inside = index >= 0 && index < count;
      if ((offset == -1) == inside) std::abort();
      if (inside && static_cast<std::size_t>(offset) >= size) std::abort();
      for (TGetTextFn fn : {GetSubject, GetSender, GetSenderAddress, GetMsgText}) {
        if (!inside) {
          char untouched[4] = {1, 2, 3, 4};
          if (fn(handle, index, untouched, 4) != -1 || untouched[0] != 1) std::abort();
          continue;
        }
        CheckDbxText(fn, handle, index, size);
      }
    }
    CloseDbx(handle);
  }
  ::close(fd);
  return 0;
}
