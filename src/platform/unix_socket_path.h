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

#include <fcntl.h>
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

inline std::string TemporaryFolder() {
  const char* given = std::getenv("TMPDIR");
  return given != nullptr && given[0] == '/' ? WithoutTrailingSlash(given) : std::string("/tmp");
}

// "halvorn-<uid>" in the temporary folder, or in /tmp when `fits` says the
// temporary folder's is too long.
template <typename Fits>
inline std::string SharedTemporaryFolder(const Fits& fits) {
  std::string own = TemporaryFolder() + "/halvorn-" + std::to_string(::geteuid());
  if (!fits(own)) own = "/tmp/halvorn-" + std::to_string(::geteuid());
  return own;
}

// "halvorn-run" in the user's cache folder ($XDG_CACHE_HOME when absolute,
// else $HOME/.cache): a place no other user can make first, for when the
// temporary folder's "halvorn-<uid>" is taken. The cache folder is made 0700
// when missing; it must be the user's own and not writable by others, or
// the folder in it could be swapped. Empty when there is no such folder.
inline std::string HomeRuntimeFolder() {
  std::string cache;
  if (const char* given = std::getenv("XDG_CACHE_HOME"); given != nullptr && given[0] == '/') {
    cache = WithoutTrailingSlash(given);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    cache = WithoutTrailingSlash(home);
    if (cache == "/") cache.clear();
    cache += "/.cache";
  } else {
    return {};
  }
  ::mkdir(cache.c_str(), 0700);
  struct stat st {};
  if (::stat(cache.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0)
    return {};
  return cache + "/halvorn-run";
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

// Makes the folder 0700 when missing and checks it: a folder (not a link to
// one) of this user's. One of ours that others may enter is mended to 0700;
// what another user put there while it was open is judged where it is used.
// Empty when the folder serves; else why not, naming it ("<folder> belongs to
// another user (uid 1001)"). Safe from any thread.
inline std::string MakePrivateFolder(const std::string& folder) {
  ::mkdir(folder.c_str(), 0700);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return folder + " is not a folder of its own (or cannot be made)";
  }
  std::string problem;
  if (st.st_uid != ::geteuid())
    problem = folder + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    problem = folder + " may be entered by other users and its mode cannot be mended";
  ::close(fd);
  return problem;
}

// Where the socket `fileName` of the folder is made and found: folder/fileName
// when that fits a socket address. Otherwise "halvorn-<hash>.sock", the hash
// taken of that long path (so two folders never share one, and the same
// folder always finds its own), in the first short folder of the user's own:
// $XDG_RUNTIME_DIR (absolute), else "halvorn-<uid>" (made 0700 when missing)
// in $TMPDIR (absolute) or, when that would be too long, in /tmp, else the
// cache folder's "halvorn-run" (HomeRuntimeFolder). A folder that others
// could enter or change is passed over. When none serves, the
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
  const std::string own = SharedTemporaryFolder(fits);
  if (MakePrivateFolder(own).empty()) return own + "/" + shortName;
  const std::string home = HomeRuntimeFolder();
  if (!home.empty() && fits(home) && MakePrivateFolder(home).empty())
    return home + "/" + shortName;
  return beside;
}

// The folder of the user's runtime files: the interception channel and the
// user's key file, and the single-instance lock and socket where no data
// folder is named. $XDG_RUNTIME_DIR when it is an absolute path to a folder
// of this user's that nobody else may enter; otherwise "halvorn-<uid>" in the
// temporary folder ($TMPDIR when absolute, else /tmp), made 0700 when missing
// (MakePrivateFolder). Another user can make that one first (where the user
// has no runtime folder): then "halvorn-run" in the user's cache folder
// (HomeRuntimeFolder), made and checked the same way, and `why`, when given,
// says which folder was passed over and which is used. Empty when none can
// serve, with the reason in `why`: nothing is then put or looked for there.
// The program, its second start and the interception library all come here,
// so the same environment gives them the same folder. Safe from any thread.
inline std::string PrivateRuntimeFolder(std::string* why = nullptr) {
  using namespace socket_path_detail;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    const std::string own = WithoutTrailingSlash(runtime);
    if (IsPrivateFolder(own)) return own;
  }
  const std::string own = TemporaryFolder() + "/halvorn-" + std::to_string(::geteuid());
  const std::string problem = MakePrivateFolder(own);
  if (problem.empty()) return own;
  const std::string home = HomeRuntimeFolder();
  const std::string homeProblem =
      home.empty() ? "no cache folder of this user's to use instead" : MakePrivateFolder(home);
  if (homeProblem.empty()) {
    if (why != nullptr) *why = problem + ": using " + home + " instead";
    return home;
  }
  if (why != nullptr) *why = problem + "; " + homeProblem;
  return {};
}

}  // namespace halvorn::platform
