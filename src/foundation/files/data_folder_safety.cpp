#include "foundation/files/data_folder_safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace halvorn {

namespace {

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Judges one entry (by its own attributes, a link not followed); mends the
// mode of one of ours that others may read, write or enter.
std::string EntryProblem(const std::string& path, std::vector<std::string>* mended) {
  struct stat st {};
  // Not there (or below a file): nothing of anyone's to judge; the start-up
  // says why it cannot use the folder.
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? std::string()
                                               : path + ": " + std::strerror(errno);
  if (st.st_uid != ::geteuid())
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (S_ISLNK(st.st_mode)) return {};
  // The program makes its folders 0700 and its files 0600; a file written by
  // hand (the accounts file, with its passwords) comes with the user's umask.
  // A socket (the running program's, which a second start walks past) keeps
  // its owner's bits: only what others may do with it matters.
  const bool keepsOwnerBits = S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode);
  const mode_t mended_mode = keepsOwnerBits ? st.st_mode & 0700 : st.st_mode & 0600;
  if (mended_mode == (st.st_mode & 07777)) return {};
  if (::fchmodat(AT_FDCWD, path.c_str(), mended_mode, 0) != 0) {
    // Nobody writes on a read-only file system: the start-up says it cannot
    // write in the folder.
    if (errno == EROFS) return {};
    return path + " may be read or written by other users and its mode cannot be mended: " +
           std::strerror(errno);
  }
  if (mended != nullptr)
    mended->push_back(path + ": mode " + OctalMode(st.st_mode) + " made " +
                      OctalMode(mended_mode) + " (it was open to other users)");
  return {};
}

// A folder above the data folder: whoever may write it (or owns it, and so
// may make it writable) may move the data folder away and put their own in
// its place. Root's folders and the sticky ones (/tmp) keep others' entries
// apart.
std::string AncestorProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};  // not there yet: made by us
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) +
           "), who may replace the data folder in it";
  if ((st.st_mode & S_ISVTX) != 0) return {};
  const bool othersWrite =
      (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
  if (othersWrite) return path + ": other users may write in it, and it has no sticky bit";
  return {};
}

}  // namespace

std::string CheckDataFolderSafety(const std::string& folder, std::vector<std::string>* mended) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (!error) {
    std::filesystem::path own = absolute.lexically_normal();
    if (!own.has_filename()) own = own.parent_path();  // written with a trailing slash
    for (std::filesystem::path above = own.parent_path();; above = above.parent_path()) {
      if (const std::string problem = AncestorProblem(above.string()); !problem.empty())
        return problem;
      if (above == above.root_path() || above.empty()) break;
    }
  }
  if (const std::string problem = EntryProblem(folder, mended); !problem.empty()) return problem;
  std::filesystem::recursive_directory_iterator it(folder, error);
  if (error) return {};  // missing, or made later: the start-up says why it cannot use it
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) return folder + ": " + error.message();
    if (const std::string problem = EntryProblem(it->path().string(), mended); !problem.empty())
      return problem;
  }
  if (error) return folder + ": " + error.message();
  return {};
}

}  // namespace halvorn
