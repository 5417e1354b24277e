// 1 000 corpus messages downloaded from the scripted web-mail service with
// "mark read" into a real store (DownloadWebmail: a batch committed per 100
// messages, each marked read after its commit), against a plain client on
// the same service in the same run: Python's http.client making the same
// requests (the login's PROPFIND, the listings, a GET per message, a
// PROPPATCH per message after its file is durable), a connection each,
// Digest answered as ours answers it, a file per message and a flush of
// the file system per 100. Reported as the ratio of the two times, with the
// requests and the flushes per message each side makes. Traffic stays on
// 127.0.0.1. Needs the corpus. The data folders lie where bench_folder.h
// says: HALVORN_BENCH_DIR=/dev/shm gives the figures on tmpfs.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/qt_application.h"
#include "bench/ratio_reporter.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/install_folders.h"
#include "message/accounts.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "platform/main_thread.h"
#include "support/child_process.h"
#include "support/empty_queues.h"
#include "support/test_support.h"
#include "support/webmail_fake_service.h"
#include "transport/httpmail_session.h"
#include "transport/pop3_server.h"
#include "transport/webmail_download.h"

namespace halvorn {
namespace {

// Sizes both sides alike: the setup serves the first 1000 corpus files, each benchmark divides its
// counters by this number, and the download run fails unless exactly this many messages were
// stored. With fewer corpus files the setup records an error and both benchmarks are skipped.
constexpr int kWebmailBenchMessages = 1000;

// The plain client: argv host port user password folder. Prints the number
// of requests it made and the flushes, "REQUESTS n FLUSHES m".
constexpr const char* kWebmailBenchClient = R"PY(
import ctypes, hashlib, http.client, os, re, sys, urllib.parse
import xml.etree.ElementTree as ET
host, port, user, password, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
libc = ctypes.CDLL(None, use_errno=True)
digest = {"fields": None, "nc": 0, "cnonce": os.urandom(16).hex()}
counts = {"requests": 0, "flushes": 0}
def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()
def authorization(method, path):
    f = digest["fields"]
    if f is None:
        return None
    digest["nc"] += 1
    nc = "%08x" % digest["nc"]
    ha1 = md5("%s:%s:%s" % (user, f["realm"], password))
    ha2 = md5("%s:%s" % (method, path))
    answer = md5("%s:%s:%s:%s:auth:%s" % (ha1, f["nonce"], nc, digest["cnonce"], ha2))
    return ('Digest username="%s", realm="%s", qop="auth", algorithm="MD5", uri="%s", '
            'nonce="%s", nc=%s, cnonce="%s", response="%s"' % (
                user, f["realm"], path, f["nonce"], nc, digest["cnonce"], answer))
def request(method, path, body=b"", headers=None):
    for _ in range(2):
        conn = http.client.HTTPConnection(host, port, timeout=60)
        h = dict(headers or {})
        h["Content-Length"] = str(len(body))
        value = authorization(method, path)
        if value:
            h["Authorization"] = value
        conn.request(method, path, body=body, headers=h)
        counts["requests"] += 1
        r = conn.getresponse()
        data = r.read()
        conn.close()
        if r.status == 401:
            challenge = r.getheader("WWW-Authenticate", "")[7:]
            digest["fields"] = {k.lower(): v for k, v in
                                re.findall(r'(\w+)="?([^",]*)"?', challenge)}
            digest["nc"] = 0
            continue
        if r.status // 100 != 2:
            sys.exit("%s %s: %d" % (method, path, r.status))
        return data
    sys.exit("%s %s: refused" % (method, path))
NS = {"D": "DAV:", "hm": "urn:schemas:httpmail:"}
def path_of(url):
    return urllib.parse.urlsplit(url).path
login = request("PROPFIND", "/svcs/hotmail/httpmail.asp",
                b"<?xml version='1.0'?><D:propfind xmlns:D='DAV:' xmlns:hm='urn:schemas:httpmail:'>"
                b"<D:prop><hm:inbox/><hm:msgfolderroot/></D:prop></D:propfind>",
                {"Depth": "0", "Content-Type": "text/xml"})
props = ET.fromstring(login).find(".//D:prop", NS)
inbox = path_of(props.find("hm:inbox", NS).text)
root = path_of(props.find("hm:msgfolderroot", NS).text)
request("PROPFIND", root, b"<?xml version='1.0'?><D:propfind xmlns:D='DAV:'><D:prop/></D:propfind>",
        {"Depth": "0", "Content-Type": "text/xml"})
listing = request("PROPFIND", inbox,
                  b"<?xml version='1.0'?><D:propfind xmlns:D='DAV:'><D:prop/></D:propfind>",
                  {"Depth": "1,noroot", "Content-Type": "text/xml"})
hrefs = [path_of(e.text) for e in ET.fromstring(listing).iter("{DAV:}href")]
mark = (b"<?xml version='1.0'?><D:propertyupdate xmlns:D='DAV:' "
        b"xmlns:hm='urn:schemas:httpmail:'><D:set><D:prop><hm:read>1</hm:read>"
        b"</D:prop></D:set></D:propertyupdate>\r\n")
dirfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
for start in range(0, len(hrefs), 100):
    batch = hrefs[start:start + 100]
    for n, href in enumerate(batch, start):
        data = request("GET", href)
        with open(os.path.join(folder, "%d.eml" % n), "wb") as f:
            f.write(data)
    if libc.syncfs(dirfd) != 0:
        sys.exit("syncfs failed")
    counts["flushes"] += 1
    for href in batch:
        request("PROPPATCH", href, mark, {"Content-Type": "text/xml"})
print("REQUESTS %d FLUSHES %d" % (counts["requests"], counts["flushes"]), flush=True)
)PY";

// Puts the text in double quotes and sets a backslash before each quote or backslash, so a"b
// becomes "a\"b". Other characters pass unchanged, so the text must hold no control characters,
// which JSON does not allow raw in a string.
std::string WebmailBenchJson(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// What both benchmarks share. A non-empty Error means that the setup stopped early and that the
// members it had not reached are still null, so Error must be tested before any of them is used.
struct WebmailWorld {
  std::unique_ptr<test::TempFolder> Home;
  std::unique_ptr<test::WebmailFakeService> Service;
  std::unique_ptr<ScopedWebmailEndpointsForTests> Ends;
  TRemoteAccountRef Remote;
  std::string Error;
};

// Builds the world on the first call and returns the same one afterwards, so both benchmarks talk
// to one service and one account. The order inside matters: the data folder comes first, then the
// service, its endpoints, the modules and last the account.
WebmailWorld& WebmailSetup() {
  static WebmailWorld world = [] {
    WebmailWorld w;
    bench::BenchApplication("webmail_download_bench");
    platform::MarkMainThread();
    const std::vector<std::string> corpus = test::CorpusFiles();
    if (corpus.size() < static_cast<std::size_t>(kWebmailBenchMessages)) {
      w.Error = "no mail corpus";
      return w;
    }
    w.Home = bench::NewBenchFolder();
    // Set before the caches are reset and the modules started, so that folders looked up from here
    // on lie under the benchmark's own home. The final 1 replaces a value already in the
    // environment.
    setenv("HALVORN_HOME", w.Home->Path().c_str(), 1);
    ResetFolderCachesForTests();
    std::string inbox;
    // Each message but the first is preceded by a comma. The ids run from B10000 to B10999, so all
    // have the same width and none repeats.
    for (int i = 0; i < kWebmailBenchMessages; ++i)
      inbox += std::string(i ? "," : "") + "{\"id\": \"B" + std::to_string(10000 + i) +
               "\", \"file\": " + WebmailBenchJson(corpus[static_cast<std::size_t>(i)]) + "}";
    // The user and password here must equal those given to the remote account below and those
    // passed to the plain client on its command line.
    w.Service = std::make_unique<test::WebmailFakeService>(
        R"({"user": "benchuser", "password": "pw", "folders": {"inbox": [)" + inbox +
        R"(], "deleteditems": [], "sentitems": []}})");
    if (!w.Service->Ok()) {
      w.Error = "the service: " + w.Service->Error();
      return w;
    }
    // Leads the download to the local service, with the same login path that the plain client
    // requests. Kept in the world because the redirection has to last through every run.
    w.Ends = std::make_unique<ScopedWebmailEndpointsForTests>(
        w.Service->BaseUrl() + "/svcs/hotmail/httpmail.asp",
        w.Service->BaseUrl() + "/cgi-bin/hmdata", "127.0.0.1");
    StartAccountsModule();
    StartMessageRepositoryModule();
    TLocalAccountRef local = GlobalLocalAccounts().Add();
    local->SetUserId("bob");
    local->SetPassword("secret");
    w.Remote = local->RemoteAccounts->Add();
    w.Remote->SetHost("Hotmail", false);
    w.Remote->SetUserId("benchuser");
    w.Remote->SetPassword("pw");
    // For this account Port takes the mark-read constant; where the service listens comes from the
    // endpoints set above.
    w.Remote->Port = kWebmailMarkRead;
    return w;
  }();
  return world;
}

}  // namespace

// Frees the modules and the service while Qt is still whole.
void WebmailTeardown() {
  // Gives back the world that the benchmarks used; if a filter ran neither of them, it is built at
  // this point.
  WebmailWorld& w = WebmailSetup();
  // The account reference is dropped before the accounts module ends. The endpoints go before the
  // service whose address they hold, and the home folder goes last, when the modules that used it
  // have ended. After a failed setup, resetting a null member does nothing.
  w.Remote.reset();
  EndMessageRepositoryModule();
  EndAccountsModule();
  w.Ends.reset();
  w.Service.reset();
  w.Home.reset();
}

namespace {

// The service's running total over both benchmarks and all runs, so callers take the difference
// between two readings.
std::size_t WebmailRequestCount(const WebmailWorld& w) { return w.Service->Requests().size(); }

// The plain client, timed from its start to its end.
void BM_HttpClientToFiles(benchmark::State& state) {
  WebmailWorld& w = WebmailSetup();
  if (!w.Error.empty()) return state.SkipWithError(w.Error.c_str());
  test::TempFolder scripts;
  const std::string script = scripts.Sub("client.py");
  test::WriteFileBytes(script, kWebmailBenchClient);
  std::size_t requests = 0;
  std::string lastLine;
  for (auto _ : state) {
    // Making the fresh folder and settling earlier removals happen with the clock stopped, so one
    // run's cleaning up is not charged to the next.
    state.PauseTiming();
    auto folder = bench::NewBenchFolder();
    bench::SettleRemovals(folder->Path());
    const std::size_t before = WebmailRequestCount(w);
    state.ResumeTiming();
    test::ChildProcess client;
    test::ChildOptions options;
    // O_TRUNC empties the file, so a client that prints nothing cannot pass with the line of the
    // run before.
    const int out = open(scripts.Sub("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                         0600);
    options.StdoutFd = out;
    // The arguments follow the order in which the script reads sys.argv[1] to sys.argv[5]: host,
    // port, user, password, folder.
    const bool started = client.Start({test::PythonPath(), script, "127.0.0.1",
                                       std::to_string(w.Service->Port()), "benchuser", "pw",
                                       folder->Path()},
                                      options);
    if (started) client.Wait(600000);
    state.PauseTiming();
    if (out >= 0) close(out);
    lastLine = test::ReadFileBytes(scripts.Sub("out.txt"));
    // Tests the start, the exit code and the printed line, since the script leaves through
    // sys.exit with a message when a request fails. SkipWithError does not leave the loop body, so
    // the lines below still free the folder and restart the clock.
    if (!started || client.ExitCode() != 0 || lastLine.rfind("REQUESTS ", 0) != 0)
      state.SkipWithError(("the plain client failed: " + lastLine + client.Error()).c_str());
    // Counted by the service, not taken from the client's own line, so that both sides are
    // measured in the same way.
    requests += WebmailRequestCount(w) - before;
    folder.reset();
    state.ResumeTiming();
  }
  int flushes = 0;
  // Skips the request number and reads the flushes, which stay 0 if the line does not match. They
  // are those of the last run alone, hence the division by messages only: 1000 messages in batches
  // of 100 make 10 flushes, or 0.01 per message.
  std::sscanf(lastLine.c_str(), "REQUESTS %*d FLUSHES %d", &flushes);
  // The requests are summed over all runs, so the divisor is 1000 * 3 = 3000. If only the login is
  // challenged, a run makes 2 + 1 + 1 + 1000 + 1000 = 2004 requests, or 2.004 per message.
  state.counters["requests/msg"] = static_cast<double>(requests) /
                                   static_cast<double>(kWebmailBenchMessages * state.iterations());
  state.counters["flushes/msg"] = static_cast<double>(flushes) / kWebmailBenchMessages;
}
// Real time is needed because the work is done in a child process, whose processor time is not
// this thread's. The iteration count and the real-time setting become part of the run's name,
// which main spells out; change them together.
BENCHMARK(BM_HttpClientToFiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// DownloadWebmail with "mark read" into the unprocessed-incoming queue.
void BM_DownloadWebmailMarkRead(benchmark::State& state) {
  WebmailWorld& w = WebmailSetup();
  if (!w.Error.empty()) return state.SkipWithError(w.Error.c_str());
  TMessageRepository& repository = *GetMessageRepository(kSingleUserName);
  std::uint64_t flushes = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each run must start with empty queues and no UIDL remembered as downloaded, or the second
    // run would find nothing new to fetch.
    test::EmptyEveryQueue();
    for (const auto& [uidl, status] : w.Remote->Uidls())
      w.Remote->SetUidlStatus(uidl, us_NonExistant);
    bench::SettleRemovals(w.Home->Path());
    // Both counters only grow, so they are read just before the clock restarts and subtracted
    // after the download; flushes made while emptying the queues are left out.
    const std::uint64_t flushesBefore = DurabilityFlushCount();
    const std::size_t requestsBefore = WebmailRequestCount(w);
    state.ResumeTiming();
    const std::string error =
        DownloadWebmail(w.Remote, {}, {}, kWebmailBenchMessages + 10,
                        repository.UnProcessedIncoming());
    state.PauseTiming();
    if (!error.empty()) state.SkipWithError(("the download failed: " + error).c_str());
    flushes += DurabilityFlushCount() - flushesBefore;
    requests += WebmailRequestCount(w) - requestsBefore;
    state.ResumeTiming();
  }
  // The queue is emptied before each run, so after the loop it holds the last run's messages only:
  // 1000 are expected, not 3000.
  const int stored = repository.UnProcessedIncoming()->Count();
  if (stored != kWebmailBenchMessages) state.SkipWithError("not every message was stored");
  state.counters["messages"] = stored;
  // Flushes and requests were both summed over the runs, so both are divided by 1000 * 3 = 3000.
  const double runs = static_cast<double>(kWebmailBenchMessages * state.iterations());
  state.counters["requests/msg"] = static_cast<double>(requests) / runs;
  state.counters["flushes/msg"] = static_cast<double>(flushes) / runs;
}
BENCHMARK(BM_DownloadWebmailMarkRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Each pair names the measured run first and its reference second. The names must match the
  // registrations above letter for letter, suffixes included.
  halvorn::bench::TPairRatioReporter reporter(
      "Times relative to the plain http.client client:",
      {{"BM_DownloadWebmailMarkRead/iterations:3/real_time",
        "BM_HttpClientToFiles/iterations:3/real_time"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Called by hand because the world is a static object, which would otherwise be destroyed only
  // after main returns.
  halvorn::WebmailTeardown();
  return 0;
}
