// The send thread against Python's smtplib: 1 000 corpus messages go to an
// aiosmtpd on 127.0.0.1 whose handler only counts them. Once sent by the
// real send thread from processed-outgoing (stored through the mail store,
// as the thread's tests place them), and once by one smtplib connection
// sending the same files, in the same run and against a fresh server of the
// same kind each time. Both without AUTH.
//
// Reported: messages per second of each and their ratio (goal on tmpfs: the
// send thread at least 0.7x smtplib), and the send thread's flushes per
// message (DurabilityFlushCount). Each pair runs with the data folder on the
// work disk (the tests' scratch folder) and on tmpfs (/dev/shm). Runs in a
// network namespace of its own when it can (as root). Needs the corpus and
// python3-aiosmtpd.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/corpus_messages.h"
#include "bench/mail_modules.h"
#include "bench/own_network.h"
#include "bench/piped_child.h"
#include "bench/qt_application.h"
#include "foundation/files/durability_batch.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/quor_thread.h"
#include "message/accounts.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/main_thread.h"
#include "platform/qt_main_thread.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "transport/send_mail_thread.h"

namespace halvorn {
namespace {

constexpr int kSendBenchMessages = 1000;
constexpr const char* kMailFrom = "bob@local.test";
constexpr const char* kRcptTo = "carol@far.example";

// The counting server: aiosmtpd on 127.0.0.1 (a free port, printed first);
// when its count reaches argv[2] it writes the count to the file argv[1].
const char* const kSendBenchAiosmtpd = R"PY(
import asyncio, logging, sys
from aiosmtpd.smtp import SMTP
logging.getLogger("mail.log").setLevel(logging.ERROR)
done_file, expected = sys.argv[1], int(sys.argv[2])
class Handler:
    count = 0
    async def handle_DATA(self, server, session, envelope):
        Handler.count += 1
        if Handler.count == expected:
            with open(done_file, "w") as f:
                f.write("%d\n" % Handler.count)
        return "250 OK"
handler = Handler()
async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(handler, hostname="bench"), "127.0.0.1", 0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()
asyncio.run(main())
)PY";

// The reference sender: argv port, the file listing the message files. Reads
// them all first (a first "From " line taken off, as the store's copies
// have it, and the line ends made CRLF), then times one connection: EHLO,
// every message by sendmail, QUIT. Prints "elapsed COUNT SECONDS" or "failed ...".
const char* const kSmtplib = R"PY(
import smtplib, sys, time
port, listing = int(sys.argv[1]), sys.argv[2]
messages = []
for path in [p for p in open(listing).read().split("\n") if p]:
    data = open(path, "rb").read()
    if data.startswith(b"From "):
        data = data.split(b"\n", 1)[1]
    # smtplib sends bytes as they are: the line ends made CRLF here, as
    # the send thread sends them.
    messages.append(b"\r\n".join(data.replace(b"\r\n", b"\n").split(b"\n")))
try:
    start = time.perf_counter()
    s = smtplib.SMTP("127.0.0.1", port, local_hostname="bench.sender", timeout=60)
    for data in messages:
        s.sendmail("bob@local.test", ["carol@far.example"], data)
    s.quit()
    elapsed = time.perf_counter() - start
except Exception as e:
    print("failed %r" % (e,))
    sys.exit(1)
print("elapsed %d %.6f" % (len(messages), elapsed))
)PY";

// Whether every line of the message keeps within SMTP's limit of 998 bytes,
// which aiosmtpd enforces.
bool WithinLineLimit(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    if (length > 998) return false;
    start = end + 1;
  }
  return true;
}

// The data folder of one location: the work disk or tmpfs.
const char* LocationName(int location) { return location == 0 ? "work disk" : "tmpfs"; }

struct SendWorld {
  std::string Error;
  std::vector<std::size_t> Chosen;  // corpus indexes of the messages sent
  std::unique_ptr<test::TempFolder> Lists;
  std::string Listing;
  int Location = -1;
  std::unique_ptr<bench::TBenchMailHome> Home;
};

SendWorld& SendCommon() {
  static SendWorld world = [] {
    SendWorld w;
    bench::BenchApplication("send_thread_bench");
    platform::MarkMainThread();
    platform::InstallQtMainThreadHooks();
    const bench::TCorpusMessages& corpus = bench::CorpusMessages();
    for (std::size_t i = 0; i < corpus.Messages.size() && w.Chosen.size() < kSendBenchMessages; ++i)
      if (WithinLineLimit(corpus.Messages[i])) w.Chosen.push_back(i);
    if (w.Chosen.size() < static_cast<std::size_t>(kSendBenchMessages)) {
      w.Error = "no mail corpus (HALVORN_CORPUS_DIR)";
      return w;
    }
    w.Lists = std::make_unique<test::TempFolder>();
    w.Listing = w.Lists->Sub("messages.txt");
    std::string listing;
    for (std::size_t i : w.Chosen) listing += corpus.Files[i] + "\n";
    test::WriteFileBytes(w.Listing, listing);
    return w;
  }();
  return world;
}


// The program's data folder on the location, its modules started, one
// local account sending through the port.
SendWorld& SendSetup(int location, int port) {
  SendWorld& w = SendCommon();
  if (!w.Error.empty()) return w;
  if (w.Location != location) {
    w.Home.reset();
    if (location == 0) {
      w.Home = std::make_unique<bench::TBenchMailHome>(std::make_unique<test::TempFolder>());
    } else {
      struct stat info {};
      if (stat("/dev/shm", &info) != 0) {
        w.Error = "no /dev/shm";
        return w;
      }
      w.Home = std::make_unique<bench::TBenchMailHome>(test::TempFolder::Under("/dev/shm"));
    }
    w.Location = location;
  }
  GlobalLocalAccounts().Clear();
  TLocalAccountRef local = bench::AddBenchLocalAccount();
  local->SetSMTPServer("127.0.0.1");
  local->SMTPPort = port;
  local->SetSMTPUserId("");
  local->SetSMTPPassword("");
  return w;
}

struct TServer {
  test::TempFolder Folder;
  test::ChildProcess Child;
  int Port = 0;
  std::string Error;
  std::string DoneFile() const { return Folder.Sub("done"); }
  bool Start() {
    const std::string script = Folder.Sub("server.py");
    test::WriteFileBytes(script, kSendBenchAiosmtpd);
    Port = bench::StartPortServer(
        Child, {"/usr/bin/python3", script, DoneFile(), std::to_string(kSendBenchMessages)},
        Error);
    if (Port == 0) {
      Error = "aiosmtpd did not start: " + Error;
      return false;
    }
    return true;
  }
  // The count it reached, once it reached kSendBenchMessages (waits a little).
  int Count() const {
    test::Eventually([&] { return !test::ReadFileBytes(DoneFile()).empty(); }, 10000);
    return std::atoi(test::ReadFileBytes(DoneFile()).c_str());
  }
};

struct TSendFigures {
  double Seconds = 0;
  double Flushes = -1;  // per message; the send thread only
};
std::map<std::string, TSendFigures>& SendFigures() {
  static std::map<std::string, TSendFigures> figures;
  return figures;
}
std::string Key(const char* who, int location) {
  return std::string(who) + " (" + LocationName(location) + ")";
}

void BM_Smtplib(benchmark::State& state) {
  const int location = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TServer server;
    if (!server.Start()) return state.SkipWithError(server.Error.c_str());
    SendWorld& w = SendSetup(location, server.Port);
    if (!w.Error.empty()) return state.SkipWithError(w.Error.c_str());
    test::TempFolder scripts;
    const std::string script = scripts.Sub("sender.py");
    test::WriteFileBytes(script, kSmtplib);
    const test::CommandResult run = test::RunCommand(
        {"/usr/bin/python3", script, std::to_string(server.Port), w.Listing});
    int count = 0;
    double seconds = 0;
    if (run.ExitCode != 0 ||
        std::sscanf(run.Output.c_str(), "elapsed %d %lf", &count, &seconds) != 2 ||
        count != kSendBenchMessages)
      return state.SkipWithError(("smtplib failed: " + run.Output).c_str());
    if (server.Count() != kSendBenchMessages)
      return state.SkipWithError("aiosmtpd did not count them all");
    server.Child.Stop();
    state.SetIterationTime(seconds);
    SendFigures()[Key("smtplib", location)].Seconds = seconds;
    state.counters["msgs_per_s"] = kSendBenchMessages / seconds;
  }
}
BENCHMARK(BM_Smtplib)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void BM_SendThread(benchmark::State& state) {
  const int location = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TServer server;
    if (!server.Start()) return state.SkipWithError(server.Error.c_str());
    SendWorld& w = SendSetup(location, server.Port);
    if (!w.Error.empty()) return state.SkipWithError(w.Error.c_str());
    // Nothing fails here; a failure waits an hour rather than repeating.
    SetSmtpRetryDelayMs(3600000);
    TEmailMsgList& outgoing = *GetMessageRepository(kSingleUserName)->ProcessedOutGoing();
    {
      const bench::TCorpusMessages& corpus = bench::CorpusMessages();
      TMailStore::TBatch batch(GetMailStore());
      for (std::size_t i : w.Chosen) {
        TEmailMsgRef msg = TEmailMsg::Create(nullptr);
        TStringList lines;
        lines.SetText(corpus.Messages[i]);
        msg->SetRawMail(lines);
        msg->SetProperty("RcptTo", kRcptTo);
        msg->SetProperty("MailFrom", kMailFrom);
        if (!GetMailStore().StoreOutgoing(batch, msg))
          return state.SkipWithError("a message could not be stored");
      }
      const std::string error = batch.Commit();
      if (!error.empty()) return state.SkipWithError(("storing failed: " + error).c_str());
    }
    if (outgoing.Count() != kSendBenchMessages)
      return state.SkipWithError("not every message was queued");
    const std::uint64_t flushes = DurabilityFlushCount();
    auto* thread = CreateQuorThread<TSendMailThread>(true);
    thread->SetTimeOut(60000);
    const TThreadHandle handle = thread->Handle();
    const auto start = std::chrono::steady_clock::now();
    thread->Resume();
    const auto deadline = start + std::chrono::minutes(10);
    while (outgoing.Count() > 0 && ThreadHandleAlive(handle) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int left = outgoing.Count();
    const double perMessage =
        static_cast<double>(DurabilityFlushCount() - flushes) / kSendBenchMessages;
    if (ThreadHandleAlive(handle)) {
      thread->SetStopRequested(true);
      thread->Resume();
      test::Eventually([&] { return !ThreadHandleAlive(handle); }, 60000);
    }
    if (left != 0)
      return state.SkipWithError(
          (std::to_string(left) + " messages were not sent").c_str());
    if (server.Count() != kSendBenchMessages)
      return state.SkipWithError("aiosmtpd did not count them all");
    server.Child.Stop();
    state.SetIterationTime(seconds);
    TSendFigures& figures = SendFigures()[Key("send thread", location)];
    figures.Seconds = seconds;
    figures.Flushes = perMessage;
    state.counters["msgs_per_s"] = kSendBenchMessages / seconds;
    state.counters["flushes_per_msg"] = perMessage;
  }
}
BENCHMARK(BM_SendThread)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void SendPrintSummary() {
  std::printf("\n%d corpus messages to aiosmtpd (a counting handler), one connection each\n",
              kSendBenchMessages);
  for (const auto& [name, figures] : SendFigures()) {
    std::printf("  %-26s %8.0f msgs/s", name.c_str(), kSendBenchMessages / figures.Seconds);
    if (figures.Flushes >= 0) std::printf("   %.3f flushes per message", figures.Flushes);
    std::printf("\n");
  }
  for (int location : {0, 1}) {
    const auto sent = SendFigures().find(Key("send thread", location));
    const auto reference = SendFigures().find(Key("smtplib", location));
    if (sent == SendFigures().end() || reference == SendFigures().end()) continue;
    std::printf("  send thread / smtplib on the %s: %.2fx%s\n", LocationName(location),
                reference->second.Seconds / sent->second.Seconds,
                location == 1 ? " (goal >= 0.7)" : "");
  }
}

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) {
  const halvorn::bench::TOwnNetwork network = halvorn::bench::EnterOwnNetworkNamespace(argv);
  if (network == halvorn::bench::TOwnNetwork::LoopbackDown) {
    std::printf("send_thread_bench: the loopback of its network namespace could not be brought up\n");
    return 1;
  }
  std::printf("send_thread_bench: %s\n", network == halvorn::bench::TOwnNetwork::Inside
                                             ? "in a network namespace of its own"
                                             : "in the machine's network namespace");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  halvorn::SendPrintSummary();
  benchmark::Shutdown();
  halvorn::SendCommon().Home.reset();
  return 0;
}
