// The event loop's timers and an accepted connection's writes: a timer
// restarted while it runs keeps to its new due time (earlier or later), and
// bytes written without a flush still reach the peer whole and in order,
// also behind bytes the system would not take at once.
#include "platform/tcp_line_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/qt_test_app.h"

namespace halvorn::platform {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Lower bounds are what a timer promises; upper bounds here only end a test
// whose timer never fires, so they are loose.
TEST(PlatformTimer, ARestartKeepsToTheNewDueTime) {
  test::EnsureQtApplication();
  struct Case {
    const char* name;
    int first;         // the interval started with
    int restartAfter;  // when it is started again
    int second;        // with this interval
  };
  const Case cases[] = {
      {"later", 60, 30, 150},   // the first wake-up finds its due time moved
      {"sooner", 5000, 20, 40},  // the armed wake-up would come too late
      {"same", 80, 40, 80},      // each restart counts from itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<long long> fired;
    const Clock::time_point start = Clock::now();
    Timer timer([&] { fired.push_back(MsSince(start)); });
    timer.Start(c.first);
    ASSERT_TRUE(test::RunEventsUntil([&] { return MsSince(start) >= c.restartAfter; }, 5000));
    ASSERT_TRUE(fired.empty());
    const long long restartedAt = MsSince(start);
    timer.Start(c.second);
    ASSERT_TRUE(test::RunEventsUntil([&] { return !fired.empty(); }, 4000));
    EXPECT_GE(fired.front(), restartedAt + c.second);
    EXPECT_LT(fired.front(), restartedAt + c.second + 2000);
    EXPECT_TRUE(timer.IsActive());  // it repeats
    EXPECT_EQ(timer.Interval(), c.second);
    // The next one comes an interval after the first.
    ASSERT_TRUE(test::RunEventsUntil([&] { return fired.size() >= 2; }, 4000));
    EXPECT_GE(fired[1], fired[0] + c.second);
  }
}

TEST(PlatformTimer, AStoppedTimerStaysSilentAndMayBeStartedOrDestroyedFromItsCallback) {
  test::EnsureQtApplication();
  int calls = 0;
  Timer stopped([&] { ++calls; });
  stopped.Start(20);
  stopped.Stop();
  EXPECT_FALSE(stopped.IsActive());
  const Clock::time_point start = Clock::now();
  test::RunEventsUntil([&] { return MsSince(start) >= 120; }, 2000);
  EXPECT_EQ(calls, 0);

  // Stopped and started again before the armed wake-up: one call, at the
  // new due time.
  const Clock::time_point again = Clock::now();
  long long at = -1;
  Timer restarted([&] {
    at = MsSince(again);
    ++calls;
  });
  restarted.Start(100);
  restarted.Stop();
  restarted.Start(150);
  ASSERT_TRUE(test::RunEventsUntil([&] { return calls > 0; }, 4000));
  EXPECT_GE(at, 150);
  restarted.Stop();

  // A callback that destroys its own timer, and one that stops it.
  auto own = std::make_unique<std::unique_ptr<Timer>>();
  bool destroyed = false;
  *own = std::make_unique<Timer>([&] {
    own->reset();
    destroyed = true;
  });
  (*own)->Start(10);
  ASSERT_TRUE(test::RunEventsUntil([&] { return destroyed; }, 4000));
  int once = 0;
  Timer* self = nullptr;
  Timer stopsItself([&] {
    ++once;
    self->Stop();
  });
  self = &stopsItself;
  stopsItself.Start(10);
  const Clock::time_point later = Clock::now();
  test::RunEventsUntil([&] { return MsSince(later) >= 150; }, 2000);
  EXPECT_EQ(once, 1);
}

// A client of a listener on 127.0.0.1 and the server's end of it.
struct TConnected {
  TcpListener Listener;
  std::unique_ptr<TcpConnection> Server;
  int Client = -1;
  ~TConnected() {
    if (Client >= 0) ::close(Client);
  }
};

void Connect(TConnected& c) {
  ASSERT_EQ(c.Listener.Listen(0, [&](std::unique_ptr<TcpConnection> s) { c.Server = std::move(s); },
                              "127.0.0.1"),
            "");
  c.Client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(c.Listener.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c.Client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(test::RunEventsUntil([&] { return c.Server != nullptr; }, 5000));
  c.Server->SetEvents({});
}

// What the client can read now, without waiting.
std::string ReadNow(int fd) {
  std::string got;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads while the event loop runs, until `size` bytes or the end came.
std::string ReadAll(int fd, std::size_t size) {
  std::string got;
  test::RunEventsUntil(
      [&] {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) {
          char buffer[65536];
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) return true;
          got.append(buffer, static_cast<std::size_t>(n));
        }
        return got.size() >= size;
      },
      10000);
  return got;
}

TEST(TcpConnectionWrites, UnflushedBytesGoOutAtTheNextTurnWholeAndInOrder) {
  test::EnsureQtApplication();
  TConnected c;
  Connect(c);
  ASSERT_TRUE(c.Server->Write("+OK one\r\n"));
  ASSERT_TRUE(c.Server->Write("+OK two\r\n"));
  // Waiting for the writer's flush or the next turn, and counted as unsent.
  EXPECT_EQ(c.Server->PendingWriteBytes(), 18);
  EXPECT_EQ(ReadNow(c.Client), "");
  EXPECT_EQ(ReadAll(c.Client, 18), "+OK one\r\n+OK two\r\n");
  EXPECT_EQ(c.Server->PendingWriteBytes(), 0);

  // A flush sends at once, within the turn.
  ASSERT_TRUE(c.Server->Write("+OK three\r\n"));
  c.Server->Flush();
  pollfd p{c.Client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(ReadNow(c.Client), "+OK three\r\n");

  // A close sends what was written before it, then ends.
  ASSERT_TRUE(c.Server->Write("+OK bye\r\n"));
  c.Server->Close(5000);
  EXPECT_EQ(ReadAll(c.Client, 1 << 20), "+OK bye\r\n");
}

// A connection that ends before its owner listens for the end (a refusal
// written and closed at once, its end reported inside Close) tells it once
// the handler is set, and only once: an owner never misses the end of what
// it owns.
TEST(TcpConnectionEnd, AnEndBeforeTheHandlerIsToldOnceItIsSet) {
  test::EnsureQtApplication();
  TConnected c;
  Connect(c);
  ASSERT_TRUE(c.Server->Write("-ERR refused\r\n"));
  c.Server->Close(5000);
  EXPECT_EQ(ReadAll(c.Client, 1 << 20), "-ERR refused\r\n");
  test::RunEventsUntil([] { return false; }, 100);
  int ends = 0;
  TcpConnection::Events events;
  events.OnDisconnected = [&] { ++ends; };
  c.Server->SetEvents(std::move(events));
  EXPECT_TRUE(test::RunEventsUntil([&] { return ends > 0; }, 5000));
  test::RunEventsUntil([] { return false; }, 100);
  EXPECT_EQ(ends, 1);
}

TEST(TcpConnectionWrites, BytesBehindWhatThePeerDidNotTakeKeepTheirOrder) {
  test::EnsureQtApplication();
  TConnected c;
  Connect(c);
  // Numbered lines, far more than the socket buffers hold while the client
  // reads nothing, some flushed and some not.
  std::string expected;
  for (int i = 0; i < 60000; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the reply, padded to be long\r\n";
    expected += line;
    ASSERT_TRUE(c.Server->Write(line));
    if (i % 7 == 0) c.Server->Flush();
  }
  EXPECT_GT(c.Server->PendingWriteBytes(), 0);
  const std::string got = ReadAll(c.Client, expected.size());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(c.Server->PendingWriteBytes(), 0);
}

}  // namespace
}  // namespace halvorn::platform
