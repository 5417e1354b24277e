// What the interception library and the program say to each other over the
// program's Unix socket, and where that socket and the shared ignore-pid slot
// live. Included by the library (which links nothing of the program) and by
// the program's listener, so both sides compute the same names.
//
// Names: the socket is <runtime folder>/halvorn-lsp-<key>.sock (or, where that
// is too long for a socket address, the short path UnixSocketPath gives it),
// the shared memory object "/halvorn-lsp-ignore-<key>", where <key> is the
// install-folder key of the program instance. The runtime folder is the
// user's private one (PrivateRuntimeFolder, unix_socket_path.h):
// $XDG_RUNTIME_DIR when only the user may enter it, else
// "<temporary folder>/halvorn-<uid>", made 0700, else (when another user
// made that first) "<cache folder>/halvorn-run". A runtime folder that is
// another user's is never used: no key is read from it, no request goes
// there.
//
// The key. A preloaded library learns it, at each connection it asks about,
// from the first of:
//   - the environment variable HALVORN_LSP_KEY (the program sets it for its
//     own probe processes);
//   - with $HALVORN_HOME set, the key file "QuorLspV6.key" in that data
//     folder: the instance of that data folder;
//   - the user's key file <runtime folder>/halvorn-lsp-<uid>.key: the
//     instance the user started last.
// The program writes both key files each time it starts listening (and takes
// the user's away when it stops, unless a later instance replaced it), so a
// mail reader started under the wrapper command needs nothing set. A key
// file counts only when the user owns it and nobody else may write it.
// Without a key the library never asks anybody. It asks only a listener of
// its own user (SO_PEERCRED); another user's listener is never told a thing,
// and the program connects directly, as it does when Halvorn is not running.
//
// One request per connection: the library writes a TLspRequest and, except
// for a test acknowledgement, reads back a 16-byte socket address: the
// redirect record as the program's handler left it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/unix_socket_path.h"

namespace halvorn::lsp {

inline constexpr std::uint32_t kRequestMagic = 0x5053'4c51;  // "QLSP"
inline constexpr std::uint8_t kKindSmtp = 1;
inline constexpr std::uint8_t kKindPop = 2;
inline constexpr std::uint8_t kKindTestAck = 3;

// The library's version: the program's interception check needs 6.
inline constexpr int kLibraryVersion = 6;

// Wait for the program's answer; after it the connection goes through
// unchanged.
inline constexpr int kAnswerTimeOutMs = 60000;

inline constexpr const char* kKeyVariable = "HALVORN_LSP_KEY";
inline constexpr const char* kLibraryFileName = "libQuorLspV6.so";
inline constexpr const char* kWrapperFileName = "halvorn-intercept";
inline constexpr const char* kProbeFileName = "halvorn-lsp-probe";
inline constexpr const char* kKeyFileName = "QuorLspV6.key";

#pragma pack(push, 1)
struct TLspRequest {
  std::uint32_t Magic = kRequestMagic;
  std::uint8_t Kind = 0;
  std::uint8_t Reserved[3] = {};
  std::uint32_t ProcessId = 0;
  std::uint8_t Destination[16] = {};  // IPv4 socket address, network byte order
};
#pragma pack(pop)
static_assert(sizeof(TLspRequest) == 28);

// The user's private runtime folder (see the top); empty, with the reason in
// `why` when given, when there is none to use.
inline std::string RuntimeFolder(std::string* why = nullptr) {
  return platform::PrivateRuntimeFolder(why);
}

// The user's key file (see the top); empty without a runtime folder.
inline std::string UserKeyPath() {
  const std::string folder = RuntimeFolder();
  if (folder.empty()) return {};
  return folder + "/halvorn-lsp-" + std::to_string(static_cast<unsigned long>(geteuid())) + ".key";
}

// The channel's socket; empty without a runtime folder.
inline std::string SocketPath(const std::string& key) {
  const std::string folder = RuntimeFolder();
  if (folder.empty()) return {};
  return platform::UnixSocketPath(folder, "halvorn-lsp-" + key + ".sock");
}

// The user id of the process at the other end of a connected Unix socket;
// false when the system does not say.
inline bool PeerUser(int fd, uid_t& uid) {
  struct ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  uid = credentials.uid;
  return true;
}

inline std::string IgnorePidName(const std::string& key) {
  return "/halvorn-lsp-ignore-" + key;
}

// A key is safe in a file or object name: 1 to 64 letters, digits, '-', '_'.
inline bool IsValidKey(const std::string& key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The key a key file holds (its first line), when the file is the user's
// own, nobody else may write it, and the key is valid; else empty.
inline std::string ReadKeyFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st {};
  char buffer[80] = {};
  ssize_t got = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    got = read(fd, buffer, sizeof(buffer) - 1);
  close(fd);
  if (got <= 0) return {};
  std::string key(buffer, static_cast<std::size_t>(got));
  const std::size_t end = key.find_first_of("\r\n");
  if (end != std::string::npos) key.resize(end);
  return IsValidKey(key) ? key : std::string();
}

// Milliseconds of the monotonic clock, for deadlines.
inline std::int64_t MonotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Receives what is there (at most size bytes) once the socket is readable
// before the deadline. Answers the byte count; 0 at the end of the stream,
// on a time-out or an error.
inline ssize_t ReceiveBefore(int fd, void* data, size_t size, std::int64_t deadline) {
  for (;;) {
    std::int64_t left = deadline - MonotonicMs();
    if (left <= 0) return 0;
    struct pollfd pfd {
      fd, POLLIN, 0
    };
    int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

}  // namespace halvorn::lsp
