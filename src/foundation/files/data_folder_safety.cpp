#include "foundation/files/data_folder_safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace halvorn {

namespace {

// Judges one entry (by its own attributes, a link not followed); mends the
// mode of one of ours that others may write.
std::string EntryProblem(const std::string& path) {
  struct stat st {};
  // Not there (or below a file): nothing of anyone's to judge; the start-up
  // says why it cannot use the folder.
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? std::string()
                                               : path + ": " + std::strerror(errno);
  if (st.st_uid != ::geteuid())
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  // A folder others could write goes back to the program's own 0700; a file
  // loses only the write bits.
  const mode_t mended = S_ISDIR(st.st_mode) ? st.st_mode & 07700 : st.st_mode & 07755;
  if (::fchmodat(AT_FDCWD, path.c_str(), mended, 0) != 0)
    return path + " may be written by other users and its mode cannot be mended: " +
           std::strerror(errno);
  return {};
}

}  // namespace

std::string CheckDataFolderSafety(const std::string& folder) {
  if (const std::string problem = EntryProblem(folder); !problem.empty()) return problem;
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(folder, error);
  if (error) return {};  // missing, or made later: the start-up says why it cannot use it
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) return folder + ": " + error.message();
    if (const std::string problem = EntryProblem(it->path().string()); !problem.empty())
      return problem;
  }
  if (error) return folder + ": " + error.message();
  return {};
}

}  // namespace halvorn
