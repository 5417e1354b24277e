#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/qt_test_app.h"
#include "platform/qt_window_messages.h"
#include "platform/unix_socket_path.h"
#include "support/test_support.h"

namespace halvorn::platform {
namespace {

std::string OwnUserName() {
  passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : std::to_string(geteuid());
}

bool CloseOnExec(std::intptr_t fd) {
  int flags = fcntl(static_cast<int>(fd), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Sends raw bytes to the socket and answers what comes back before the
// other side hangs up (empty when it closes without answering).
std::string RawExchange(const std::string& path, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "<no connection>";
  }
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply;
  for (;;) {
    pollfd waiter{fd, POLLIN, 0};
    if (poll(&waiter, 1, 5000) != 1) {
      reply += "<time-out>";
      break;
    }
    char buffer[64];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return reply;
}

class Counter : public QObject {
 public:
  std::vector<std::uint32_t> Msgs;
  bool event(QEvent* event) override {
    if (event->type() != WindowMessageEvent::EventType()) return QObject::event(event);
    auto* message = static_cast<WindowMessageEvent*>(event);
    EXPECT_EQ(message->WParam(), 0u);
    EXPECT_EQ(message->LParam(), 0u);
    Msgs.push_back(message->Msg());
    return true;
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { test::EnsureQtApplication(); }
  test::TempFolder FRuntime = test::TempFolder::ForSockets();
  test::ScopedEnv FEnv{"XDG_RUNTIME_DIR", FRuntime.Path()};
};

TEST_F(SingleInstanceTest, NameKeepsOnlySafeBytes) {
  const std::string user = OwnUserName();
  struct Row {
    const char* Title;
    const char* Key;
    std::string Expected;
  } rows[] = {
      {"Halvorn", "0123456789ab", "Halvorn-" + user + "-0123456789ab"},
      {"Hal vorn/../x", "k", "Hal_vorn_.._x-" + user + "-k"},
      {"\xE9t\xE9", "", "_t_-" + user + "-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Title);
    EXPECT_EQ(MakeSingleInstanceName(row.Title, row.Key), row.Expected);
  }
}

// The guard's folder is one only this user may enter: the runtime folder
// when it is so, else "halvorn-<uid>" in the temporary folder, made 0700 (or
// mended to it when it is ours). Another user's folder is never used: the
// guard goes to "halvorn-run" in the user's cache folder instead, where a
// second start finds it, or, when that cannot serve either, fails with the
// reason, instead of taking another user's lock for a running instance or
// running without one.
TEST_F(SingleInstanceTest, OnlyAFolderOfTheUsersOwnHoldsTheGuard) {
  const std::string temp = FRuntime.Sub("tmp");
  ASSERT_TRUE(std::filesystem::create_directories(temp));
  test::ScopedEnv tmp("TMPDIR", temp + "/");
  const std::string own = temp + "/halvorn-" + std::to_string(geteuid());
  const std::string open = FRuntime.Sub("open");
  ASSERT_TRUE(std::filesystem::create_directories(open));
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  // The cache folder is made when missing: it is not there beforehand.
  const std::string cache = FRuntime.Sub("cache");
  const std::string fallback = cache + "/halvorn-run";
  const passwd* nobody = getpwnam("nobody");
  const bool root = geteuid() == 0 && nobody != nullptr;
  struct Row {
    const char* Case;
    std::string Runtime;
    mode_t OwnMode;         // the mode "halvorn-<uid>" has beforehand (0: missing)
    bool OwnIsAnotherUsers; // ... and another user owns it
    std::string Cache;      // $XDG_CACHE_HOME ($HOME is left relative)
    std::string Expected;   // "" when there is none to use
  } rows[] = {
      {"a private runtime folder", FRuntime.Path(), 0, false, cache, FRuntime.Path()},
      {"a runtime folder others may enter", open, 0, false, cache, own},
      {"a missing runtime folder", FRuntime.Sub("not/yet"), 0, false, cache, own},
      {"a relative runtime folder", "relative/run", 0, false, cache, own},
      {"no runtime folder", "", 0, false, cache, own},
      {"ours, open to all: mended", "", 0777, false, cache, own},
      {"another user's: the cache folder's instead", "", 0700, true, cache, fallback},
      {"another user's, open to all: the cache folder's instead", "", 0777, true, cache, fallback},
      {"another user's, and no cache folder either", "", 0700, true, "", ""},
      {"another user's, and a cache folder others may write", "", 0700, true, open, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    if (row.OwnIsAnotherUsers && !root) continue;
    std::filesystem::remove_all(own);
    std::filesystem::remove_all(cache);
    if (row.Cache == open) {
      ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    }
    if (row.OwnMode != 0) {
      ASSERT_EQ(mkdir(own.c_str(), row.OwnMode), 0);
      ASSERT_EQ(chmod(own.c_str(), row.OwnMode), 0);
      if (row.OwnIsAnotherUsers) {
        ASSERT_EQ(chown(own.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      }
    }
    test::ScopedEnv env("XDG_RUNTIME_DIR", row.Runtime);
    test::ScopedEnv cacheEnv("XDG_CACHE_HOME", row.Cache);
    test::ScopedEnv homeEnv("HOME", "relative/home");
    EXPECT_EQ(SingleInstanceFolder(), row.Expected);
    std::string why;
    EXPECT_EQ(PrivateRuntimeFolder(&why), row.Expected);
    if (row.OwnIsAnotherUsers) {
      EXPECT_NE(why.find(own + " belongs to another user (uid " + std::to_string(nobody->pw_uid) +
                         ")"),
                std::string::npos)
          << why;
    }
    if (row.Expected == fallback) {
      EXPECT_NE(why.find("using " + fallback + " instead"), std::string::npos) << why;
    }
    {
      SingleInstanceGuard guard("folder-test");
      EXPECT_EQ(guard.Acquire(), !row.Expected.empty()) << guard.ErrorText();
      EXPECT_FALSE(guard.AlreadyExists());
      if (row.Expected.empty()) {
        EXPECT_NE(guard.ErrorText().find(own + " belongs to another user"), std::string::npos)
            << guard.ErrorText();
        EXPECT_FALSE(std::filesystem::exists(own + "/folder-test.lock"));
        if (row.Cache == open) {
          ASSERT_EQ(chmod(open.c_str(), 0755), 0);
        }
        continue;
      }
      EXPECT_EQ(guard.LockPath(), row.Expected + "/folder-test.lock");
      // A second start of the same environment meets the first there.
      SingleInstanceGuard second("folder-test");
      EXPECT_FALSE(second.Acquire());
      EXPECT_TRUE(second.AlreadyExists()) << second.ErrorText();
    }
    struct stat st {};
    ASSERT_EQ(lstat(row.Expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  std::filesystem::remove_all(own);
}

// A lock file in the folder that is not the user's own (only root could put
// one there) is no running instance: the guard fails and says why.
TEST_F(SingleInstanceTest, ALockFileOfAnotherUserIsNoInstance) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to make another user's file";
  SingleInstanceGuard probe("foreign-test");
  ASSERT_TRUE(test::WriteFileBytes(probe.LockPath(), "1\n"));
  ASSERT_EQ(chown(probe.LockPath().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const int held = open(probe.LockPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_SH), 0);  // and held, as a squatter would
  SingleInstanceGuard guard("foreign-test");
  EXPECT_FALSE(guard.Acquire());
  EXPECT_FALSE(guard.AlreadyExists());
  EXPECT_NE(guard.ErrorText().find("not this user's own file"), std::string::npos)
      << guard.ErrorText();
  close(held);
}

TEST_F(SingleInstanceTest, OneHolderAtATimeAndTheLockOutlivesNoHolder) {
  std::string name = "guard-test";
  auto first = std::make_unique<SingleInstanceGuard>(name);
  ASSERT_TRUE(first->Acquire()) << first->ErrorText();
  EXPECT_TRUE(first->Held());
  EXPECT_FALSE(first->AlreadyExists());
  EXPECT_TRUE(first->ErrorText().empty()) << first->ErrorText();
  EXPECT_TRUE(CloseOnExec(first->LockDescriptor()));
  ASSERT_GE(first->ServerDescriptor(), 0);
  EXPECT_TRUE(CloseOnExec(first->ServerDescriptor()));
  EXPECT_EQ(test::ReadFileBytes(first->LockPath()), std::to_string(getpid()) + "\n");

  SingleInstanceGuard second(name);
  EXPECT_FALSE(second.Acquire());
  EXPECT_TRUE(second.AlreadyExists());
  EXPECT_FALSE(second.Held());
  EXPECT_FALSE(second.Acquire()) << "a second call answers the first result";

  std::string socketPath = first->SocketPath();
  first.reset();
  EXPECT_NE(access(socketPath.c_str(), F_OK), 0) << "socket file removed";
  // A file left where the socket goes (a crashed holder's) does not stop
  // the next holder from listening.
  ASSERT_TRUE(test::WriteFileBytes(socketPath, "stale"));
  SingleInstanceGuard third(name);
  ASSERT_TRUE(third.Acquire());
  EXPECT_GE(third.ServerDescriptor(), 0) << third.ErrorText();
}

// Data folders too deep for a socket beside them: each guard listens in a
// short folder of the user's own, under a name of its folder's, so a second
// start of the same folder reaches its first and never another folder's.
TEST_F(SingleInstanceTest, FoldersTooDeepForASocketStillHandOver) {
  const std::string deep = FRuntime.Sub(std::string(60, 'd') + "/" + std::string(60, 'e'));
  const std::string folders[] = {deep + "/one", deep + "/two"};
  Counter counter;
  WindowHandle window = RegisterWindow(&counter, "TMainQuorForm");
  std::vector<std::unique_ptr<SingleInstanceGuard>> holders;
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    SetSingleInstanceFolder(folder);
    holders.push_back(std::make_unique<SingleInstanceGuard>("deep-test"));
    SingleInstanceGuard& first = *holders.back();
    ASSERT_TRUE(first.Acquire());
    EXPECT_TRUE(first.ErrorText().empty()) << first.ErrorText();
    EXPECT_GE(first.ServerDescriptor(), 0);
    EXPECT_EQ(first.LockPath(), folder + "/deep-test.lock");
    EXPECT_EQ(UnixSocketPathError(first.SocketPath()), "");
    EXPECT_EQ(first.SocketPath().rfind(FRuntime.Path() + "/halvorn-", 0), 0u) << first.SocketPath();

    SingleInstanceGuard second("deep-test");
    EXPECT_FALSE(second.Acquire());
    EXPECT_EQ(second.SocketPath(), first.SocketPath());
    auto posted = std::async(std::launch::async, PostToInstance, std::string("deep-test"),
                             std::string("TMainQuorForm"), std::uint32_t{1170}, 20000);
    ASSERT_TRUE(test::RunEventsUntil(
        [&] { return posted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        30000));
    EXPECT_TRUE(posted.get());
  }
  SetSingleInstanceFolder("");
  EXPECT_NE(holders[0]->SocketPath(), holders[1]->SocketPath());
  QCoreApplication::sendPostedEvents(&counter);
  EXPECT_EQ(counter.Msgs, (std::vector<std::uint32_t>{1170, 1170}));
  UnregisterWindow(window);
}

// With no short folder to be had either (the runtime folder deep, the
// temporary folder's own taken by somebody else's folder), the program runs
// alone, and the reason names the path instead of a bare "name error".
TEST_F(SingleInstanceTest, ASocketPathTooLongIsReportedWithThePath) {
  const std::string deep = FRuntime.Sub(std::string(120, 'r'));
  const std::string temp = FRuntime.Sub("tmp");
  const std::string taken = temp + "/halvorn-" + std::to_string(geteuid());
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to make another user's folder";
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  ASSERT_EQ(chmod(deep.c_str(), 0700), 0);
  ASSERT_TRUE(std::filesystem::create_directories(taken));
  ASSERT_EQ(chown(taken.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", deep);
  test::ScopedEnv tmp("TMPDIR", temp);
  test::ScopedEnv cache("XDG_CACHE_HOME", "");
  test::ScopedEnv home("HOME", "relative/home");
  SingleInstanceGuard guard("long-test");
  EXPECT_TRUE(guard.Acquire());
  EXPECT_TRUE(guard.Held());
  EXPECT_LT(guard.ServerDescriptor(), 0);
  EXPECT_EQ(guard.SocketPath(), deep + "/long-test.sock");
  EXPECT_NE(guard.ErrorText().find("too long"), std::string::npos) << guard.ErrorText();
  EXPECT_NE(guard.ErrorText().find(guard.SocketPath()), std::string::npos) << guard.ErrorText();
}

TEST_F(SingleInstanceTest, ServerPostsOnlyWellFormedUserMessages) {
  SingleInstanceGuard guard("server-test");
  ASSERT_TRUE(guard.Acquire());
  Counter counter;
  WindowHandle window = RegisterWindow(&counter, "TMainQuorForm");
  struct Row {
    const char* Name;
    std::string Request;
    std::string Reply;
  } rows[] = {
      {"restore", "POST TMainQuorForm 1170\n", "OK\n"},
      {"unknown class", "POST TOtherForm 1170\n", "NONE\n"},
      {"below user messages", "POST TMainQuorForm 16\n", ""},
      {"above user messages", "POST TMainQuorForm 32768\n", ""},
      {"not a number", "POST TMainQuorForm 11x0\n", ""},
      {"huge number", "POST TMainQuorForm 99999999999999999999\n", ""},
      {"bad verb", "SEND TMainQuorForm 1170\n", ""},
      {"bad class bytes", "POST TMain/Form 1170\n", ""},
      {"no line end, too long", std::string(300, 'P'), ""},
      {"line end after 128 bytes", "POST TMainQuorForm 1170" + std::string(200, ' ') + "\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    auto reply = std::async(std::launch::async, RawExchange, guard.SocketPath(), row.Request);
    ASSERT_TRUE(test::RunEventsUntil(
        [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        10000));
    EXPECT_EQ(reply.get(), row.Reply);
  }
  QCoreApplication::sendPostedEvents(&counter);
  EXPECT_EQ(counter.Msgs, std::vector<std::uint32_t>{1170});

  // A client that says nothing is dropped after its time-out.
  auto silent = std::async(std::launch::async, RawExchange, guard.SocketPath(), std::string());
  ASSERT_TRUE(test::RunEventsUntil(
      [&] { return silent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      10000));
  EXPECT_EQ(silent.get(), "");
  UnregisterWindow(window);
}

TEST_F(SingleInstanceTest, NobodyToPostTo) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(PostToInstance("nobody-runs", "TMainQuorForm", 0x492, 120000));
  // Without a lock holder there is nothing to wait for: the answer comes
  // long before the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60000));

  // A process holding the guard never reaches itself through its socket.
  SingleInstanceGuard guard("self-test");
  ASSERT_TRUE(guard.Acquire());
  EXPECT_FALSE(PostToWindowClass("TMainQuorForm", 0x492));
}

}  // namespace
}  // namespace halvorn::platform
