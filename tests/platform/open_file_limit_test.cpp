#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>

namespace halvorn::platform {
namespace {

// The program takes the whole of what the system lets it: a soft limit
// below the hard one is raised to it, and the answer is the limit in force.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 512) GTEST_SKIP() << "a hard limit too low to lower the soft one";
  struct rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::string error;
  const std::uint64_t answer = RaiseOpenFileLimit(error);
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(error, "");
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(answer, static_cast<std::uint64_t>(after.rlim_cur));
  // Already there: nothing to do.
  EXPECT_EQ(RaiseOpenFileLimit(error), static_cast<std::uint64_t>(before.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace halvorn::platform
