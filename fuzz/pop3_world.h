// What the POP3 fuzz targets share: one install folder of the run's own (under
// TMPDIR), the Qt event loop of this thread, the accounts and the queues of
// the single user with the local account bob/secret, and a blocking-free
// loopback client socket. Everything is made on first use and kept for the
// whole run, as a fuzzer calls the target again and again in one process.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/threads/heartbeat.h"
#include "message/accounts.h"
#include "message/processing_options.h"
#include "message/store/message_repository.h"
#include "platform/main_thread.h"
#include "platform/qt_main_thread.h"

namespace halvorn::fuzz {

inline constexpr const char* kLocalUser = "bob";
inline constexpr const char* kLocalPassword = "secret";

// Sets the world up once; later calls do nothing.
inline void EnsurePop3World() {
  static const bool made = [] {
    const char* temp = std::getenv("TMPDIR");
    std::string home = std::string(temp != nullptr && *temp == '/' ? temp : "/tmp") +
                       "/pop3-fuzz-XXXXXX";
    if (mkdtemp(home.data()) == nullptr) std::abort();
    setenv("HALVORN_HOME", home.c_str(), 1);
    // The first run would queue a welcome message of the program's own.
    FirstTimeRun = false;
    static int argc = 1;
    static char name[] = "halvorn-fuzz";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    platform::MarkMainThread();
    platform::InstallQtMainThreadHooks();
    ResetFolderCachesForTests();
    StartAccountsModule();
    StartMessageRepositoryModule();
    TProcessingOptions defaults;
    SetProcessingOptions(kSingleUserName, defaults);
    TLocalAccountRef account = GlobalLocalAccounts().Add();
    account->SetUserId(kLocalUser);
    account->SetPassword(kLocalPassword);
    return true;
  }();
  (void)made;
}

inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Handles events until `done` answers true or `timeoutMs` has passed;
// answers `done`'s last answer.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const std::int64_t end = NowMs() + timeoutMs;
  while (!done()) {
    if (NowMs() > end) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// A non-blocking TCP client of 127.0.0.1:port whose reads and writes never
// wait, so that the server on this thread's event loop runs in between.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port) {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) std::abort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connect completes in the kernel, accepted or not.
    if (connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      std::abort();
    fcntl(FSocket, F_SETFL, fcntl(FSocket, F_GETFL) | O_NONBLOCK);
  }
  ~LoopbackClient() { close(FSocket); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Queues bytes to send; Pump sends what the socket takes.
  void Send(std::string_view bytes) { FOut.append(bytes); }
  // Sends and receives what can be without waiting.
  void Pump() {
    while (!FOut.empty()) {
      const ssize_t sent = send(FSocket, FOut.data(), FOut.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        FOut.clear();  // the server has gone: what is left is never read
        break;
      }
      FOut.erase(0, static_cast<std::size_t>(sent));
    }
    char buffer[65536];
    for (;;) {
      const ssize_t got = recv(FSocket, buffer, sizeof buffer, 0);
      if (got > 0) {
        FIn.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) FEnded = true;
      break;
    }
  }
  const std::string& Received() const { return FIn; }
  bool Ended() const { return FEnded; }
  bool AllSent() const { return FOut.empty(); }

 private:
  int FSocket = -1;
  std::string FOut;
  std::string FIn;
  bool FEnded = false;
};

// The lines of a byte stream as the line splitters cut them: CR LF, a bare
// CR or a bare LF ends a line; bytes after the last line end are a last line
// (a line end after the last line makes no empty line). The server's
// splitter also drops zero bytes (`dropZeroBytes`).
inline std::vector<std::string> SplitStreamLines(std::string_view stream, bool dropZeroBytes) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const char c = stream[i];
    if (c == '\0' && dropZeroBytes) continue;
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    if (c == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n') ++i;
    lines.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace halvorn::fuzz
