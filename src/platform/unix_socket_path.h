// The names of the Unix sockets the program makes, and the one length check
// for them. A socket address holds at most 107 bytes of path; a longer name
// cannot be bound or reached, and the kernel would only say "invalid
// argument". A data folder or runtime folder deep in the tree would leave
// such a socket without a channel, so UnixSocketPath moves the socket to a
// short folder of the user's own instead.
//
// Header only: the interception library, which links nothing of the program,
// must find the same socket as the program's listener.
#pragma once

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace halvorn::platform {

inline constexpr std::size_t kMaxUnixSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// Empty when the path fits a socket address; otherwise the error text to log,
// naming the path: "Socket path too long (<n> bytes, at most 107): <path>".
inline std::string UnixSocketPathError(const std::string& path) {
  if (path.size() <= kMaxUnixSocketPath) return {};
  return "Socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
         std::to_string(kMaxUnixSocketPath) + "): " + path;
}

namespace socket_path_detail {

inline std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A folder only this user can enter or change: a socket found there is one
// of ours, never one another user put in our way.
inline bool IsPrivateFolder(const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// 64-bit FNV-1a, written out as 16 hex digits: short, and the same in every
// process that hashes the same path.
inline std::string PathHash(const std::string& path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) hex[static_cast<std::size_t>(i)] = kDigits[hash & 15];
  return hex;
}

}  // namespace socket_path_detail

// Where the socket `fileName` of the folder is made and found: folder/fileName
// when that fits a socket address. Otherwise "halvorn-<hash>.sock", the hash
// taken of that long path (so two folders never share one, and the same
// folder always finds its own), in the first short folder of the user's own:
// $XDG_RUNTIME_DIR (absolute), else "halvorn-<uid>" (made 0700 when missing)
// in $TMPDIR (absolute) or, when that would be too long, in /tmp. A folder
// that others could enter or change is passed over. When none serves, the
// long path is answered and UnixSocketPathError reports it. Safe from any
// thread.
inline std::string UnixSocketPath(const std::string& folder, const std::string& fileName) {
  using namespace socket_path_detail;
  const std::string beside = WithoutTrailingSlash(folder) + "/" + fileName;
  if (beside.size() <= kMaxUnixSocketPath) return beside;
  const std::string shortName = "halvorn-" + PathHash(beside) + ".sock";
  const auto fits = [&](const std::string& candidate) {
    return candidate.size() + 1 + shortName.size() <= kMaxUnixSocketPath;
  };
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    const std::string own = WithoutTrailingSlash(runtime);
    if (fits(own) && IsPrivateFolder(own)) return own + "/" + shortName;
  }
  std::string temp = "/tmp";
  if (const char* given = std::getenv("TMPDIR"); given != nullptr && given[0] == '/')
    temp = WithoutTrailingSlash(given);
  std::string own = temp + "/halvorn-" + std::to_string(::geteuid());
  if (!fits(own)) own = "/tmp/halvorn-" + std::to_string(::geteuid());
  ::mkdir(own.c_str(), 0700);
  if (IsPrivateFolder(own)) return own + "/" + shortName;
  return beside;
}

}  // namespace halvorn::platform
