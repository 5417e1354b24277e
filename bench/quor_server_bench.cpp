// 200 concurrent clients each send 1 000 lines to an echo server and read the
// echoes. The line server (one event loop on this thread) is compared with a
// reference echo server of plain blocking sockets, one thread per client, in
// the same process; counters give lines per second and the peak resident
// memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_client.h"
#include "bench/qt_application.h"
#include "bench/resident_memory.h"
#include "foundation/net/line_buffer.h"
#include "foundation/net/quor_server.h"
#include "foundation/time/clock.h"
#include "platform/tcp_line_server.h"

namespace halvorn {
namespace {

constexpr int kClients = 200;
// Keep this a multiple of 100, the batch size in RunClient: 1050 would still give 10 batches and
// so 1 000 lines, while the check for lost lines would expect 1 050.
constexpr int kLinesPerClient = 1000;

class EchoConnection : public TQuorServerSpawnedSocket {
 public:
  using TQuorServerSpawnedSocket::TQuorServerSpawnedSocket;
  // Calls SendLine once per line, where the reference server below joins the replies to one read
  // into a single send.
  void ProcessLine(const std::string& line) override { SendLine(line); }
};

class EchoServer : public TQuorServer {
 public:
  EchoServer() {
    // Port 0 leaves the choice of a free port to the system; the benchmark asks BoundPort for the
    // number once the server is active.
    SetPort(0);
    OnLog = [](TQuorServer*, TQuorServerSpawnedSocket*, const std::string&, std::uint8_t, bool) {
      return false;
    };
  }

 protected:
  std::unique_ptr<TQuorServerSpawnedSocket> CreateConnection(
      std::unique_ptr<platform::TcpConnection> socket) override {
    auto c = std::make_unique<EchoConnection>(this, std::move(socket));
    c->SetLogSentLines(false);
    return c;
  }
};

// One client: sends its lines in batches of 100 and reads the echoes of each
// batch. Answers the number of lines echoed.
int RunClient(int port, int id) {
  int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(port), 30);
  if (fd < 0) return 0;
  int echoed = 0;
  TLineBuffer in;
  std::string line;
  char buf[65536];
  for (int batch = 0; batch < kLinesPerClient / 100; ++batch) {
    std::string out;
    for (int i = 0; i < 100; ++i)
      out += "client " + std::to_string(id) + " line " + std::to_string(batch * 100 + i) +
             " some text to make it longer\r\n";
    // The whole batch goes out before any echo is read. It stays small, at most 49 bytes a line
    // and so 4 900 in all. MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE,
    // which would end the process.
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    // echoed counts over all batches, so the target is cumulative: 100 after batch 0, 1 000 after
    // batch 9. The next batch waits for it, which keeps at most 100 lines per client under way.
    int want = (batch + 1) * 100;
    while (echoed < want) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        close(fd);
        return echoed;
      }
      // A read can end in the middle of a line, so the buffer lives across reads and batches.
      in.Append(std::string_view(buf, static_cast<std::size_t>(n)));
      while (in.TakeLine(line)) ++echoed;
    }
  }
  close(fd);
  return echoed;
}

// Runs the clients on their own threads while the calling thread repeats pump until *done is true.
// The caller passes *done as false; the answer is the number of lines echoed to all clients
// together.
int RunAllClients(int port, const std::function<void()>& pump, std::atomic<bool>* done) {
  std::atomic<int> total{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { total += RunClient(port, i); });
  // The joins need a thread of their own: made on the calling thread they would block the event
  // loop that has to send the echoes the clients are waiting for.
  std::thread joiner([&] {
    for (auto& t : clients) t.join();
    *done = true;
  });
  while (!*done) pump();
  joiner.join();
  return total;
}

void BM_QuorServerEcho(benchmark::State& state) {
  // Comes before the server is built, since the server needs the Qt application object.
  bench::BenchApplication("quor_server_bench");
  EchoServer server;
  server.SetMaxConnections(kClients);
  if (!server.SetActive(true).empty()) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::int64_t lines = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    lines += RunAllClients(
        server.BoundPort(), [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); },
        &done);
    // Gives the server up to 20 rounds of at most 5 ms to handle the clients' disconnects before
    // the next iteration connects another 200 against a limit of 200. This lies inside the timed
    // loop.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["peak_rss_kb"] = static_cast<double>(bench::PeakResidentKilobytes());
  // Three iterations must give 3 * 200 * 1 000 = 600 000 lines; a client that could not connect or
  // stopped early makes the sum smaller.
  if (lines != static_cast<std::int64_t>(state.iterations()) * kClients * kLinesPerClient)
    state.SkipWithError("lines lost");
}
// Real time, because the clients work on other threads, which this thread's CPU time would leave
// out.
BENCHMARK(BM_QuorServerEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Reference: a blocking echo server, one thread per accepted client.
void BM_ReferenceThreadEcho(benchmark::State& state) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 512) != 0) {
    state.SkipWithError("cannot listen");
    return;
  }
  // The address was bound with port 0, so the port the system chose has to be read back.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  std::int64_t lines = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::vector<std::thread> servers;
    std::thread acceptor([&] {
      // Takes one connection per client and then ends, so that each iteration starts a new
      // acceptor on the same listening socket.
      for (int i = 0; i < kClients; ++i) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) break;
        servers.emplace_back([fd] {
          TLineBuffer in;
          std::string line;
          char buf[65536];
          for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.Append(std::string_view(buf, static_cast<std::size_t>(n)));
            std::string out;
            while (in.TakeLine(line)) out += line + "\r\n";
            if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
          }
          close(fd);
        });
      }
    });
    lines += RunAllClients(
        port, [] { std::this_thread::yield(); }, &done);
    // The acceptor fills servers, so it must have ended before the vector is walked. The echo
    // threads end when their clients close and recv answers 0.
    acceptor.join();
    for (auto& t : servers) t.join();
  }
  close(lfd);
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["peak_rss_kb"] = static_cast<double>(bench::PeakResidentKilobytes());
}
BENCHMARK(BM_ReferenceThreadEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace halvorn
