// Categorisation round trips through the link server on 127.0.0.1: a fresh
// categorisation (content id 0, never kept) and a kept one (a second click
// on the same message answers the kept reply), one client after another and
// 50 clients at once, against a reference responder of plain blocking
// sockets that answers the same number of bytes. Counters give requests per
// second, the resident memory after 1 000 and 10 000 kept round trips, and
// the bytes of one kept reply.
//
// A registered picture ("Image", as a notice's pictures are fetched) by 50
// clients at once, each on one kept-alive connection and each with a
// connection per request, against the same reference responder sending the
// same reply bytes; the resident memory after 1 000 and 10 000 pictures.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/loopback_client.h"
#include "bench/qt_application.h"
#include "bench/ratio_reporter.h"
#include "bench/resident_memory.h"
#include "lists/lists_module.h"
#include "message/accounts.h"
#include "message/email_info.h"
#include "message/email_msg.h"  // kSingleUserName
#include "message/link_key.h"
#include "message/quor_url.h"
#include "processing/link/categorize_commands.h"
#include "processing/link/link_command_pages.h"
#include "processing/link/link_server.h"

namespace halvorn {
namespace {

constexpr int kConcurrentClients = 50;

// The data folder, the lists, the one account and a started server, made
// once for the program.
struct TBenchServer {
  TBenchServer() {
    bench::BenchApplication("link_server_bench");
    Folder = bench::NewBenchFolder();
    ::setenv("HALVORN_HOME", Folder->Path().c_str(), 1);
    InitializeListsModule();
    SetLinkKeyForTesting("00112233445566778899aabbccddeeff");
    GlobalLocalAccounts().Add()->SetUserId(kSingleUserName);
    Server.SetPort(0);
    Server.SetTemplates(StandardLinkPageTemplates());
    Server.PromptForCategory = false;
    BindCategorizeCommands(Server);
    BindLinkCommands(Server);
    Server.AddImage(&Picture, "Bench.gif");
    Ok = Server.SetActive(true).empty();
    TEmailInfo record;
    record.SetValue(TEmailInfoKey::MailBox, kSingleUserName);
    record.Save();
    KeptId = record.Id();
  }
  std::string Request(std::int32_t contentId) const {
    const std::string link =
        LocalLink("Categorize", {{"MsgId", "-1"},
                                 {"UserId", kSingleUserName},
                                 {"ContentId", std::to_string(contentId)},
                                 {"Category", "9"}});
    return "GET " + link.substr(link.find('/', 8)) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(Server.BoundPort()) + "\r\n\r\n";
  }
  // The picture link, kept alive or closed after its reply.
  std::string ImageRequest(bool close) const {
    return "GET /Image?Name=Bench.gif HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(Server.BoundPort()) + "\r\n" + (close ? "Connection: close\r\n" : "") +
           "\r\n";
  }
  std::unique_ptr<test::TempFolder> Folder;
  // A picture of the size of the notice's buttons (about 2 KB).
  THttpNamedObject Picture{"GIF89a" + std::string(2042, '\x5a'), "gif"};
  TCategorizeHttpServer Server;
  bool Ok = false;
  std::int32_t KeptId = 0;
};

TBenchServer& Bench() {
  static TBenchServer* bench = new TBenchServer();
  return *bench;
}

// One request on a new connection, read to the server's close. Answers the
// bytes read.
std::size_t RoundTrip(int port, const std::string& request) {
  const int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(port), 30);
  if (fd < 0) return 0;
  std::size_t got = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got;
}

// Reads one reply (header and a body of its Content-Length) from the
// kept-alive connection; answers its bytes, empty when the peer closed or
// the reply broke off.
std::string ReadOneReply(int fd, std::string& pending) {
  char buf[16384];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  const std::size_t at = pending.find("Content-Length: ");
  if (at != std::string::npos && at < end) length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
  const std::size_t total = end + 4 + length;
  while (pending.size() < total) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::string reply = pending.substr(0, total);
  pending.erase(0, total);
  return reply;
}

// `count` requests one after the other on one kept-alive connection.
// Answers the replies read.
std::int64_t KeptAliveRequests(int port, const std::string& request, int count) {
  const int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(port), 30);
  if (fd < 0) return 0;
  std::int64_t answered = 0;
  std::string pending;
  for (int i = 0; i < count; ++i) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) ||
        ReadOneReply(fd, pending).empty())
      break;
    ++answered;
  }
  ::close(fd);
  return answered;
}

// `clients` threads each make `perClient` requests, each on a connection of
// its own or all on one kept alive, while this thread runs the event loop
// (`pump`). Answers the requests answered.
std::int64_t RunClients(int clients, int perClient, int port, const std::string& request,
                        const std::function<void()>& pump, bool keepAlive = false) {
  std::atomic<std::int64_t> answered{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      if (keepAlive)
        answered.fetch_add(KeptAliveRequests(port, request, perClient));
      else
        for (int i = 0; i < perClient; ++i)
          if (RoundTrip(port, request) > 0) answered.fetch_add(1);
      finished.fetch_add(1);
    });
  while (finished.load() < clients) pump();
  for (auto& t : threads) t.join();
  return answered.load();
}

void Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }

void Report(benchmark::State& state, std::int64_t answered, std::int64_t expected) {
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  if (answered != expected) state.SkipWithError("requests lost");
}

void BM_CategorizeFresh(benchmark::State& state) {
  TBenchServer& bench = Bench();
  if (!bench.Ok) return state.SkipWithError("cannot listen");
  const std::string request = bench.Request(0);
  std::int64_t answered = 0;
  for (auto _ : state)
    answered += RunClients(static_cast<int>(state.range(0)), 20, bench.Server.BoundPort(),
                           request, Pump);
  Report(state, answered, state.iterations() * state.range(0) * 20);
}
BENCHMARK(BM_CategorizeFresh)->Arg(1)->Arg(kConcurrentClients)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CategorizeKept(benchmark::State& state) {
  TBenchServer& bench = Bench();
  if (!bench.Ok) return state.SkipWithError("cannot listen");
  const std::string request = bench.Request(bench.KeptId);
  RoundTrip(bench.Server.BoundPort(), request);  // keeps the reply
  std::int64_t answered = 0;
  for (auto _ : state)
    answered += RunClients(static_cast<int>(state.range(0)), 20, bench.Server.BoundPort(),
                           request, Pump);
  Report(state, answered, state.iterations() * state.range(0) * 20);
  if (const std::string* kept = bench.Server.FindCategorizedPage(bench.KeptId))
    state.counters["kept_reply_bytes"] = static_cast<double>(kept->size());
}
BENCHMARK(BM_CategorizeKept)->Arg(1)->Arg(kConcurrentClients)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident memory after 1 000 and 10 000 kept round trips: flat, as a kept
// message is answered from one stored reply.
void BM_KeptRoundTripMemory(benchmark::State& state) {
  TBenchServer& bench = Bench();
  if (!bench.Ok) return state.SkipWithError("cannot listen");
  const std::string request = bench.Request(bench.KeptId);
  for (auto _ : state) {
    RunClients(10, 100, bench.Server.BoundPort(), request, Pump);
    state.counters["rss_mb_after_1000"] = bench::ResidentMegabytes();
    RunClients(10, 900, bench.Server.BoundPort(), request, Pump);
    state.counters["rss_mb_after_10000"] = bench::ResidentMegabytes();
  }
}
BENCHMARK(BM_KeptRoundTripMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference: a responder of plain blocking sockets, one thread per accepted
// connection, reading each request's header and answering `reply`; it
// closes after each reply, or, kept alive, when the client closes. Runs the
// clients against it as the server's benchmarks do.
void RunPlainResponder(benchmark::State& state, const std::string& reply,
                       const std::string& request, bool keepAlive, int perClient) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 512) != 0) {
    ::close(listener);
    return state.SkipWithError("cannot listen");
  }
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop.load()) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread([fd, &reply, keepAlive] {
        std::string in;
        char buf[4096];
        for (;;) {
          std::size_t end;
          while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
          }
          if (end == std::string::npos) break;
          in.erase(0, end + 4);
          ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          if (!keepAlive) break;
        }
        ::close(fd);
      }).detach();
    }
  });
  std::int64_t answered = 0;
  for (auto _ : state)
    answered += RunClients(static_cast<int>(state.range(0)), perClient, port, request,
                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                           keepAlive);
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  const int wake = bench::ConnectLoopback(static_cast<std::uint16_t>(port), 1);
  if (wake >= 0) ::close(wake);
  acceptor.join();
  Report(state, answered, state.iterations() * state.range(0) * perClient);
}

// The kept reply's bytes, closing after each.
void BM_ReferencePlainResponder(benchmark::State& state) {
  TBenchServer& bench = Bench();
  const std::string* kept = bench.Server.FindCategorizedPage(bench.KeptId);
  if (kept == nullptr) {
    RoundTrip(bench.Server.BoundPort(), bench.Request(bench.KeptId));
    for (int i = 0; i < 20; ++i) Pump();
    kept = bench.Server.FindCategorizedPage(bench.KeptId);
  }
  const std::string reply = kept ? *kept : std::string(4000, 'x');
  RunPlainResponder(state, reply, bench.Request(bench.KeptId), false, 20);
}
BENCHMARK(BM_ReferencePlainResponder)->Arg(1)->Arg(kConcurrentClients)->UseRealTime()->Unit(benchmark::kMillisecond);

// The picture: range(1) 1 keeps each client's connection alive for its 100
// requests, 0 opens one per request (20 each).
void BM_ImageServed(benchmark::State& state) {
  TBenchServer& bench = Bench();
  if (!bench.Ok) return state.SkipWithError("cannot listen");
  const bool keepAlive = state.range(1) == 1;
  const int perClient = keepAlive ? 100 : 20;
  const std::string request = bench.ImageRequest(!keepAlive);
  std::int64_t answered = 0;
  for (auto _ : state)
    answered += RunClients(static_cast<int>(state.range(0)), perClient, bench.Server.BoundPort(),
                           request, Pump, keepAlive);
  Report(state, answered, state.iterations() * state.range(0) * perClient);
}
BENCHMARK(BM_ImageServed)->Args({kConcurrentClients, 1})->Args({kConcurrentClients, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference for the picture: the server's own reply bytes for it.
void BM_ImageReferencePlainResponder(benchmark::State& state) {
  TBenchServer& bench = Bench();
  const bool keepAlive = state.range(1) == 1;
  std::string reply;
  std::atomic<bool> fetched{false};
  std::thread fetch([&] {
    const int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(bench.Server.BoundPort()), 30);
    const std::string request = bench.ImageRequest(false);
    std::string pending;
    if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0)
      reply = ReadOneReply(fd, pending);
    if (fd >= 0) ::close(fd);
    fetched = true;
  });
  while (!fetched.load()) Pump();
  fetch.join();
  if (reply.empty()) return state.SkipWithError("no reply to copy");
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  RunPlainResponder(state, reply, bench.ImageRequest(!keepAlive), keepAlive, keepAlive ? 100 : 20);
}
BENCHMARK(BM_ImageReferencePlainResponder)->Args({kConcurrentClients, 1})->Args({kConcurrentClients, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident memory after 1 000 and 10 000 pictures on kept-alive
// connections: flat, as nothing is kept per request.
void BM_ImageMemory(benchmark::State& state) {
  TBenchServer& bench = Bench();
  if (!bench.Ok) return state.SkipWithError("cannot listen");
  const std::string request = bench.ImageRequest(false);
  for (auto _ : state) {
    RunClients(10, 100, bench.Server.BoundPort(), request, Pump, true);
    state.counters["rss_mb_after_1000"] = bench::ResidentMegabytes();
    RunClients(10, 900, bench.Server.BoundPort(), request, Pump, true);
    state.counters["rss_mb_after_10000"] = bench::ResidentMegabytes();
  }
}
BENCHMARK(BM_ImageMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvorn
