// The listener's queue: a crowd of clients connecting while the program is
// busy waits in the kernel's listen queue (the system's largest, as `ss`
// reports it) instead of being dropped, and the event loop takes it a few at
// a time, so that the connections it serves get their turns in between. The
// screen: a refused connection gets its refusal whole, whether it spoke
// first or not, and nothing is made for it.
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

#include "platform/qt_test_app.h"
#include "platform/socket_owner.h"
#include "support/test_support.h"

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

TEST(TcpListener, ACrowdWaitsInTheQueueAndIsTakenAFewAtATime) {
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
  // A pass of the event loop takes a few; the passes after it take the rest.
  QCoreApplication::processEvents();
  EXPECT_GE(static_cast<int>(accepted.size()), 1);
  EXPECT_LE(static_cast<int>(accepted.size()), TcpListener::kAcceptsPerTurn);
  for (int pass = 0; pass < 100 * kCrowd && static_cast<int>(accepted.size()) < kCrowd; ++pass)
    QCoreApplication::processEvents();
  EXPECT_EQ(static_cast<int>(accepted.size()), kCrowd);
  accepted.clear();
  for (const int fd : crowd) ::close(fd);
}

// Reads until the peer closes: what it sent, and whether the end was a reset.
std::string ReadToEnd(int fd, bool& reset) {
  std::string bytes;
  reset = false;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return bytes + "<no end>";
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return bytes;
    if (got < 0) {
      reset = errno == ECONNRESET;
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(TcpListener, TheScreenRefusesWithItsWordsAndKeepsNothing) {
  test::EnsureQtApplication();
  struct TRow {
    const char* Label;
    std::string Sent;  // by the client before the listener looks at it
    bool Refuse;
  };
  const std::vector<TRow> rows = {
      {"silent client refused", "", true},
      {"client that sent a request first refused", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"client that sent 32 KiB first refused", std::string(32 * 1024, 'x'), true},
      {"client let in", "hello", false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    std::vector<std::unique_ptr<TcpConnection>> accepted;
    std::vector<std::string> screened;
    TcpListener listener;
    listener.SetScreen([&](const TcpPeer& peer) {
      screened.push_back(peer.Text());
      EXPECT_TRUE(peer.IsLoopback());
      std::uint32_t uid = 0;
      EXPECT_TRUE(peer.Owner(uid));
      EXPECT_EQ(uid, CurrentUserId());
      return row.Refuse ? std::string("-ERR go away\r\n") : std::string();
    });
    ASSERT_EQ(listener.Listen(
                  0, [&](std::unique_ptr<TcpConnection> c) { accepted.push_back(std::move(c)); },
                  "127.0.0.1"),
              "");
    const int fd = StartConnect(listener.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(AllConnected({fd}, 10000));
    std::size_t sent = 0;
    while (sent < row.Sent.size()) {
      const ssize_t n = ::send(fd, row.Sent.data() + sent, row.Sent.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
    }
    for (int pass = 0; pass < 1000 && screened.empty(); ++pass) QCoreApplication::processEvents();
    ASSERT_EQ(screened, std::vector<std::string>{"127.0.0.1"});
    if (!row.Refuse) {
      EXPECT_EQ(accepted.size(), 1u);
      EXPECT_EQ(listener.Refused(), 0u);
      ::close(fd);
      continue;
    }
    EXPECT_TRUE(accepted.empty());
    EXPECT_EQ(listener.Refused(), 1u);
    bool reset = false;
    EXPECT_EQ(ReadToEnd(fd, reset), "-ERR go away\r\n");
    EXPECT_FALSE(reset);
    ::close(fd);
  }
}

// Refused connections cost the accept and the refusal alone, and are
// drained in the turn they are met: a crowd of them ahead of a served one in
// the listen queue does not hold it back a turn each (a churn of another
// user's connections would keep the user's own waiting behind it).
TEST(TcpListener, RefusalsAheadOfAServedConnectionAreDrainedInOneTurn) {
  test::EnsureQtApplication();
  constexpr int kRefused = 40;
  static_assert(kRefused < TcpListener::kRefusalsPerTurn);
  std::vector<std::unique_ptr<TcpConnection>> accepted;
  int screened = 0;
  TcpListener listener;
  listener.SetScreen(
      [&](const TcpPeer&) { return ++screened <= kRefused ? std::string("NO\r\n") : std::string(); });
  ASSERT_EQ(listener.Listen(
                0, [&](std::unique_ptr<TcpConnection> c) { accepted.push_back(std::move(c)); },
                "127.0.0.1"),
            "");
  std::vector<int> fds;
  for (int i = 0; i <= kRefused; ++i) fds.push_back(StartConnect(listener.Port()));
  ASSERT_TRUE(AllConnected(fds, 10000));
  int turns = 0;
  while (accepted.empty() && turns < 1000) {
    QCoreApplication::processEvents();
    ++turns;
  }
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(listener.Refused(), static_cast<std::uint64_t>(kRefused));
  EXPECT_LE(turns, 3) << "each refusal took a turn of its own";
  for (const int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace halvorn::platform
