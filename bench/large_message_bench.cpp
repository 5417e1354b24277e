// The memory one very large message takes on its way to the mail reader: a
// 100 MB message (a short note with a base64 attachment) and three small
// ones behind it in the same mailbox, fetched from Dovecot by the download
// thread, then read by a mail reader through the local POP3 server.
//  - processing off: download and store alone (the account's mail goes
//    straight to the reader). Goal: peak resident memory at most 2 times the
//    message plus 40 MB.
//  - processing on: the download, then the incoming thread judges and
//    restructures the mail (default options and rules). Goal: at most 8
//    times the message plus 40 MB, as halvorn_classify_bench asks of judging
//    a large message alone.
// Each mode runs in a process of its own (this program started again with
// "off" or "on"), so one mode's heap never counts in the other's peak. The
// peak is VmHWM of /proc/self/status, reset once the mailbox is filled (the
// benchmark's own copy of the message is gone by then). Also printed: how
// long after the check began the large message and the small ones behind it
// were stored, and whether the attachment reached the reader byte for byte.
// HALVORN_LARGE_MESSAGE_MB sets the size (100); HALVORN_BENCH_LOG=1 prints the log. Needs root
// (Dovecot drops to "nobody"); traffic stays on 127.0.0.1.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/loopback_client.h"
#include "bench/mail_modules.h"
#include "bench/processing_modules.h"
#include "bench/qt_application.h"
#include "foundation/log/log_sink.h"
#include "foundation/threads/quor_thread.h"
#include "message/accounts.h"
#include "message/dcc_checksums.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "platform/main_thread.h"
#include "platform/qt_main_thread.h"
#include "processing/processing_test_support.h"
#include "support/dns_test_servers.h"
#include "support/dovecot_server.h"
#include "support/test_support.h"
#include "transport/download_remote_mail_thread.h"
#include "transport/pop3_server.h"

namespace halvorn {
namespace {

constexpr int kSmallMessages = 3;
constexpr int kAttachmentLine = 76;

std::size_t MessageMegabytes() {
  const char* value = std::getenv("HALVORN_LARGE_MESSAGE_MB");
  const long megabytes = value != nullptr ? std::atol(value) : 0;
  return megabytes > 0 ? static_cast<std::size_t>(megabytes) : 100;
}

// FNV-1a over the attachment's lines, as both ends see them.
struct TLineDigest {
  std::uint64_t Hash = 1469598103934665603ull;
  std::uint64_t Lines = 0;
  void Add(const std::string& line) {
    for (const char c : line) Hash = (Hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    ++Lines;
  }
  bool operator==(const TLineDigest&) const = default;
};

// A line of the attachment: all base64 digits, the full width.
bool AttachmentLine(const std::string& line) {
  if (line.size() != kAttachmentLine) return false;
  for (const char c : line)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  return true;
}

std::string LargeMessage(std::size_t bytes, TLineDigest& digest) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string message =
      "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: The whole archive\r\n"
      "Date: Tue, 20 Aug 2002 10:00:00 +0100\r\nMessage-Id: <large@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
      "--XYZ\r\nContent-Type: text/plain\r\n\r\nThe archive is attached.\r\n\r\n"
      "--XYZ\r\nContent-Type: application/octet-stream; name=\"archive.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"archive.bin\"\r\n\r\n";
  message.reserve(bytes + 4096);
  std::uint32_t state = 12345;
  std::string line(kAttachmentLine, 'A');
  while (message.size() < bytes) {
    for (char& c : line) {
      state = state * 1103515245u + 12345u;
      c = kDigits[(state >> 16) & 63];
    }
    digest.Add(line);
    message += line;
    message += "\r\n";
  }
  return message + "--XYZ--\r\n";
}

std::string SmallMessage(int n) {
  return "From: Carl <carl@example.org>\r\nTo: bob@example.org\r\nSubject: Note " +
         std::to_string(n) + "\r\nDate: Tue, 20 Aug 2002 10:0" + std::to_string(n) +
         ":00 +0100\r\nMessage-Id: <small" + std::to_string(n) +
         "@example.org>\r\n\r\nA short note.\r\n";
}

// A field of /proc/self/status in kilobytes (VmHWM, VmRSS).
long StatusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// From now on VmHWM counts from the resident size of this moment.
void ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double SecondsFrom(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reader: logs in, retrieves and deletes every message. Counts them and
// digests the attachment's lines; false when a command failed.
bool ReadAsReader(std::uint16_t port, int& messages, TLineDigest& digest) {
  const int fd = bench::ConnectLoopback(port, 300);
  if (fd < 0) return false;
  bench::TLoopbackLines pop3(fd);
  std::string reply;
  int count = 0;
  bool ok = pop3.Line(reply) && pop3.Command("USER bob", reply) &&
            pop3.Command("PASS secret", reply) && pop3.Command("LIST", reply);
  while (ok && pop3.Line(reply) && reply != ".") ++count;
  for (int n = 1; ok && n <= count; ++n) {
    ok = pop3.Command("RETR " + std::to_string(n), reply);
    while (ok && (ok = pop3.Line(reply)) && reply != ".")
      if (AttachmentLine(reply)) digest.Add(reply);
    ok = ok && pop3.Command("DELE " + std::to_string(n), reply);
    if (ok) ++messages;
  }
  if (ok) ok = pop3.Command("QUIT", reply);
  ::close(fd);
  return ok;
}

// One mode, in this process: prints its figures; false when the mail did not
// arrive whole.
bool RunMode(bool processing) {
  const std::size_t megabytes = MessageMegabytes();
  // HALVORN_BENCH_LOG=1: the program's log lines on the error output.
  if (std::getenv("HALVORN_BENCH_LOG") != nullptr) {
    SetLogReceiver(
        [](const std::string& service, const std::string& text, std::uint8_t, bool error) {
          std::fprintf(stderr, "%s%s: %s\n", error ? "! " : "", service.c_str(), text.c_str());
        });
  }
  bench::BenchApplication("large_message_bench");
  // The checksum library the program loads beside it: its sums of the
  // message's lines are part of judging it (a set of every distinct word
  // once took a gigabyte here, unseen while the benchmark went without).
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  SetDccFolderForTests((self.parent_path().parent_path() / "src" / "ui").string());
  if (processing && !LoadDccLibrary()) {
    std::printf("  the checksum library did not load from %s\n",
                (self.parent_path().parent_path() / "src" / "ui").c_str());
    return false;
  }
  platform::MarkMainThread();
  platform::InstallQtMainThreadHooks();
  auto dovecot = std::make_unique<test::DovecotServer>(
      test::FreeLocalPort(), std::vector<test::DovecotServer::User>{{"benchuser", "pw"}});
  if (!dovecot->Ok()) {
    std::printf("  Dovecot did not start: %s\n", dovecot->Error().c_str());
    return false;
  }
  TLineDigest sent;
  {
    const std::string large = LargeMessage(megabytes * 1024 * 1024, sent);
    dovecot->AddMessage("benchuser", "1-large", large);
  }
  for (int i = 1; i <= kSmallMessages; ++i)
    dovecot->AddMessage("benchuser", std::to_string(1 + i) + "-small", SmallMessage(i));

  // After Dovecot: its folders lie in the temporary folder, which the
  // modules make private to this program.
  auto modules = std::make_unique<bench::TProcessingModules>(bench::NewBenchFolder());
  FirstTimeRun = false;
  TLocalAccountRef local = bench::AddBenchLocalAccount();
  TRemoteAccountRef remote = local->RemoteAccounts->Add();
  remote->SetHost("127.0.0.1", false);
  remote->SetUserId("benchuser");
  remote->SetPassword("pw");
  remote->Port = dovecot->Port();
  remote->ProcessUsingQuor = processing;
  SetLimitDownloadCount(false);
  auto server = std::make_unique<TPop3Server>();
  server->SetPort(0);
  server->SetAcceptAnyLocal(true);
  server->OnLog = bench::QuietServerLog;
  if (!server->SetActive(true).empty()) {
    std::printf("  the local POP3 server did not start\n");
    return false;
  }
  TMessageRepository& repository = *GetMessageRepository(kSingleUserName);
  TEmailMsgList* landing =
      processing ? repository.UnProcessedIncoming() : repository.ProcessedIncoming();
  const long baseKb = StatusKilobytes("VmRSS");
  ResetPeak();

  // The check: when the first message (the large one) and the last of the
  // small ones behind it were stored.
  const auto start = std::chrono::steady_clock::now();
  double largeStored = -1, allStored = -1;
  auto* thread = CreateQuorThread<TDownloadRemoteMailThread>(true);
  const TThreadHandle handle = thread->Handle();
  thread->SetTimeOut(300000);
  thread->StartWithMode(dmCheckNow);
  while (!(thread->Suspended() && !thread->Finished())) {
    const int stored = landing->Count();
    if (largeStored < 0 && stored >= 1) largeStored = SecondsFrom(start);
    if (allStored < 0 && stored >= 1 + kSmallMessages) allStored = SecondsFrom(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double checkSeconds = SecondsFrom(start);
  if (landing->Count() >= 1 + kSmallMessages && allStored < 0) allStored = checkSeconds;
  if (largeStored < 0 && landing->Count() >= 1) largeStored = checkSeconds;
  thread->FStopRequested = true;
  thread->StartWithMode(dmShutDown);
  WaitThreadWithTimeout(handle, 60000, false);
  const long downloadPeakKb = StatusKilobytes("VmHWM");

  // The incoming thread, driven as the status tick drives it, until the
  // mail is processed: when the first and the last message reached the
  // reader's queue.
  double processSeconds = 0, firstProcessed = -1;
  if (processing) {
    const auto processStart = std::chrono::steady_clock::now();
    test::IncomingThreadHarness harness;
    TEmailMsgList* processed = repository.ProcessedIncoming();
    while (processed->Count() < 1 + kSmallMessages && SecondsFrom(processStart) < 600) {
      harness.Tick();
      if (firstProcessed < 0 && processed->Count() > 0) firstProcessed = SecondsFrom(processStart);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    processSeconds = SecondsFrom(processStart);
    if (firstProcessed < 0) firstProcessed = processSeconds;
    harness.WaitSuspended();
    harness.Stop();
  }

  int read = 0;
  TLineDigest received;
  std::atomic<bool> done{false};
  bool readOk = false;
  std::thread reader([&] {
    readOk = ReadAsReader(static_cast<std::uint16_t>(server->BoundPort()), read, received);
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  reader.join();
  const long peakKb = StatusKilobytes("VmHWM");

  const double message = static_cast<double>(megabytes);
  const double bound = (processing ? 8.0 : 2.0) * message + 40;
  const double peak = static_cast<double>(peakKb) / 1024.0;
  const bool whole = readOk && read == 1 + kSmallMessages && received == sent;
  const bool within = peak <= bound;
  std::printf(
      "  processing %-3s: peak %7.1f MB = %4.1f x the message (bound %6.1f MB, %s); "
      "the download's own peak %7.1f MB; resident before the check %5.1f MB\n",
      processing ? "on" : "off", peak, peak / message, bound, within ? "within" : "OVER",
      static_cast<double>(downloadPeakKb) / 1024.0, static_cast<double>(baseKb) / 1024.0);
  std::printf(
      "    the check took %.1f s: the large message stored after %.1f s, the %d small "
      "ones behind it after %.1f s%s\n",
      checkSeconds, largeStored, kSmallMessages, allStored,
      processing ? "" : " (then the reader's)");
  if (processing)
    std::printf(
        "    judging and restructuring: the first message in the reader's queue after "
        "%.1f s, all %d after %.1f s\n",
        firstProcessed, 1 + kSmallMessages, processSeconds);
  std::printf("    the reader got %d of %d messages, the attachment %s\n", read, 1 + kSmallMessages,
              received == sent ? "byte for byte" : "CHANGED OR MISSING");
  // The provider's own account, as asked for.
  if (std::getenv("HALVORN_BENCH_LOG") != nullptr) std::fputs(dovecot->LogText().c_str(), stderr);
  server.reset();
  remote.reset();
  local.reset();
  dovecot.reset();
  modules.reset();
  // A bound passed is printed; mail that did not arrive whole fails the run.
  return whole;
}

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "off" || std::string(argv[1]) == "on"))
    return halvorn::RunMode(std::string(argv[1]) == "on") ? 0 : 1;
  std::printf("Peak resident memory for a %zu MB message, and three small ones behind it:\n",
              halvorn::MessageMegabytes());
  std::fflush(stdout);
  bool ok = true;
  for (const char* mode : {"off", "on"}) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/proc/self/exe", argv[0], mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ok = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0 && ok;
  }
  return ok ? 0 : 1;
}
