#include "platform/unix_socket_path.h"

#include <pwd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace halvorn::platform {
namespace {

// Where a socket of a folder too deep for one goes, as the runtime and
// temporary folders stand: the runtime folder when it is short and private,
// else a private folder of the user's own in the temporary folder (in /tmp
// when that one is deep too), else one in the user's cache folder; beside
// the folder when none of them serves.
TEST(UnixSocketPathTest, ASocketTooDeepGoesToAShortFolderOfTheUsersOwn) {
  test::TempFolder root = test::TempFolder::ForSockets();
  const std::string uid = std::to_string(::geteuid());
  const std::string deepName(120, 'x');
  const std::string privateRun = root.Sub("run");
  const std::string openRun = root.Sub("open-run");
  const std::string temp = root.Sub("tmp");
  const std::string squatted = root.Sub("squatted");
  const std::string openOwn = root.Sub("open-own");
  const std::string deepTemp = root.Sub(deepName);
  for (const std::string& folder : {privateRun, openRun, temp, squatted + "/halvorn-" + uid,
                                    openOwn + "/halvorn-" + uid, deepTemp})
    ASSERT_TRUE(std::filesystem::create_directories(folder)) << folder;
  ASSERT_EQ(::chmod(privateRun.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(openRun.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((squatted + "/halvorn-" + uid).c_str(), 0777), 0);
  ASSERT_EQ(::chmod((openOwn + "/halvorn-" + uid).c_str(), 0777), 0);
  // Somebody else's folder where ours would be (only root can make one).
  const passwd* nobody = ::getpwnam("nobody");
  const bool squat = ::geteuid() == 0 && nobody != nullptr;
  if (squat) {
    ASSERT_EQ(::chown((squatted + "/halvorn-" + uid).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const std::string deep = root.Sub(deepName + "/data");
  const std::string shallow = root.Sub("data");
  const std::string cache = root.Sub("cache");

  const struct {
    const char* Name;
    std::string Folder, Runtime, Temp;
    std::string Within;  // the folder the socket lands in
    std::string Cache = {};  // $XDG_CACHE_HOME ($HOME is left relative)
  } rows[] = {
      {"fits beside its folder", shallow, privateRun, temp, shallow},
      {"the runtime folder", deep, privateRun, temp, privateRun},
      {"the runtime folder, given with a slash", deep, privateRun + "/", temp, privateRun},
      {"a runtime folder others may enter", deep, openRun, temp, temp + "/halvorn-" + uid},
      {"a relative runtime folder", deep, "run", temp, temp + "/halvorn-" + uid},
      {"a deep runtime folder", deep, deepTemp, temp, temp + "/halvorn-" + uid},
      {"a deep temporary folder", deep, "", deepTemp, "/tmp/halvorn-" + uid},
      {"our own folder there, open to all: mended", deep, "", openOwn,
       openOwn + "/halvorn-" + uid},
      {"somebody's folder in the temporary folder, no cache folder", deep, "", squatted, deep},
      {"somebody's folder in the temporary folder: the cache folder's", deep, "", squatted,
       cache + "/halvorn-run", cache},
      {"somebody's folder in the temporary folder, a deep cache folder", deep, "", squatted, deep,
       deepTemp},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    if (row.Temp == squatted && !squat) continue;
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", row.Runtime);
    test::ScopedEnv tmp("TMPDIR", row.Temp);
    test::ScopedEnv cacheHome("XDG_CACHE_HOME", row.Cache);
    test::ScopedEnv home("HOME", "relative/home");
    const std::string path = UnixSocketPath(row.Folder, "name.sock");
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), row.Within) << path;
    EXPECT_EQ(UnixSocketPath(row.Folder + "/", "name.sock"), path) << "the same folder, the same socket";
    if (row.Within == row.Folder) {
      EXPECT_EQ(path, row.Folder + "/name.sock");
      EXPECT_EQ(UnixSocketPathError(path).empty(), path.size() <= kMaxUnixSocketPath);
      continue;
    }
    EXPECT_EQ(UnixSocketPathError(path), "");
    struct stat st {};
    ASSERT_EQ(::lstat(row.Within.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder only the user enters";
    // Another folder, or another socket of the same folder, gets its own.
    EXPECT_NE(UnixSocketPath(row.Folder + "x", "name.sock"), path);
    EXPECT_NE(UnixSocketPath(row.Folder, "other.sock"), path);
  }
  EXPECT_NE(UnixSocketPathError(deep + "/name.sock").find("Socket path too long ("),
            std::string::npos);
}

}  // namespace
}  // namespace halvorn::platform
