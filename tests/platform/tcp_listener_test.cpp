// The listener's queue: a crowd of clients connecting while the program is
// busy waits in the kernel's listen queue (the system's largest, as `ss`
// reports it) instead of being dropped, and one wake-up of the event loop
// takes every connection that waits.
#include "platform/tcp_line_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "platform/qt_test_app.h"

namespace halvorn::platform {
namespace {

constexpr int kCrowd = 200;

// The listen queue's size the kernel keeps for the listening port (the
// Send-Q column of `ss` for a listening socket); -1 when unknown.
int ListenQueueSize(std::uint16_t port) {
  const test::CommandResult result =
      test::RunCommand({"ss", "-ltnH", "sport = :" + std::to_string(port)});
  std::istringstream line(result.Output);
  std::string state, receive, send;
  if (!(line >> state >> receive >> send) || state != "LISTEN") return -1;
  return std::atoi(send.c_str());
}

// The kernel's cap on any listen queue.
int SystemQueueCap() {
  return std::atoi(test::ReadFileBytes("/proc/sys/net/core/somaxconn").c_str());
}

// A non-blocking connect to 127.0.0.1:port; the descriptor, -1 on failure.
int StartConnect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until every connect has completed (the kernel answered it); false
// when one failed or the bound, which only ends a hung test, passed.
bool AllConnected(const std::vector<int>& fds, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (const int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          end - std::chrono::steady_clock::now())
                                          .count());
    if (left <= 0 || ::poll(&p, 1, left) != 1) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  return true;
}

TEST(TcpListener, ACrowdWaitsInTheQueueAndOneWakeUpTakesItAll) {
  test::EnsureQtApplication();
  std::vector<std::unique_ptr<TcpConnection>> accepted;
  TcpListener listener;
  ASSERT_EQ(listener.Listen(
                0, [&](std::unique_ptr<TcpConnection> c) { accepted.push_back(std::move(c)); },
                "127.0.0.1"),
            "");
  const int cap = SystemQueueCap();
  ASSERT_GT(cap, 0);
  EXPECT_EQ(ListenQueueSize(listener.Port()), std::min(cap, SOMAXCONN));

  // The event loop does not run: the crowd can only wait in the queue. With
  // a short queue the connects beyond it would be dropped and never finish
  // until the program accepts.
  if (cap < kCrowd) GTEST_SKIP() << "the system caps listen queues at " << cap;
  std::vector<int> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    const int fd = StartConnect(listener.Port());
    ASSERT_GE(fd, 0);
    crowd.push_back(fd);
  }
  EXPECT_TRUE(AllConnected(crowd, 60000));
  // One pass of the event loop accepts every waiting connection.
  QCoreApplication::processEvents();
  EXPECT_EQ(static_cast<int>(accepted.size()), kCrowd);
  accepted.clear();
  for (const int fd : crowd) ::close(fd);
}

}  // namespace
}  // namespace halvorn::platform
