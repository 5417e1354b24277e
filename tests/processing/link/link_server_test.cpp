// The local link server driven by real clients on 127.0.0.1 (Python's
// http.client and raw sockets, curl) while the test runs the event loop: the
// HTTP core's parsing, replies and limits, and the checks that keep other
// machines, other pages and clients without the installation's key out.
#include "processing/link/link_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/version_info.h"
#include "foundation/net/quor_server.h"
#include "foundation/time/clock.h"
#include "message/link_key.h"
#include "message/link_nonces.h"
#include "support/child_process.h"
#include "support/network_namespace.h"
#include "support/test_support.h"
#include "serving_client.h"

namespace halvorn {
namespace {

constexpr char kServerKey[] = "0123456789abcdef0123456789abcdef";

// A link server whose every command records its call and answers a page
// naming the command and the values it saw.
class RecordingServer : public TCategorizeHttpServer {
 public:
  RecordingServer() {
    SetPort(0);
    for (const std::string& name : LinkCommandNames())
      BindCommand(name, [this, name](TCategorizeHttpServerSpawnedSocket& c, const TQuorUrl& link,
                                     const TStringList& form) {
        Calls.push_back(name + "|" + link.Values("CId") + "|" + link.Values("Hint") + "|" +
                        form.Text());
        c.SendHtml(200, name, "done " + name);
      });
    OnWriteToLog = [this](TMiniHttpServerSpawnedSocket*, const std::string& text, bool) {
      Logs.push_back(text);
    };
  }
  std::vector<std::string> Calls;
  std::vector<std::string> Logs;
};

class LinkServer : public testing::Test {
 protected:
  void SetUp() override {
    test::ServingApp();
    SetLinkKeyForTesting(kServerKey);
    ASSERT_EQ(Server.SetActive(true), "");
    ASSERT_NE(Server.BoundPort(), 0);
  }
  void TearDown() override { SetLinkKeyForTesting(""); }

  // Runs the command on a thread while this thread runs the event loop (and
  // `eachTurn`, when given, after each turn of it); answers its standard
  // output.
  std::string Run(const std::vector<std::string>& argv,
                  const std::function<void(std::int64_t elapsedMs)>& eachTurn = {}) {
    const test::CommandResult result = test::RunWhileServing(argv, eachTurn);
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    return result.Output;
  }
  std::string RunPython(const std::string& script) {
    return Run({test::PythonPath(), "-c", std::string(kHelpers) + script,
                std::to_string(Server.BoundPort()), kServerKey, Nonce});
  }
  bool HasLog(const std::string& part) const {
    for (const std::string& l : Server.Logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  RecordingServer Server;
  // A form nonce of "PopUserInfo", NONCE to the scripts.
  const std::string Nonce = IssueFormNonce("PopUserInfo");

  static constexpr const char* kHelpers = R"PY(
import socket, sys, time, http.client, email.utils
PORT = int(sys.argv[1]); KEY = sys.argv[2]; NONCE = sys.argv[3] if len(sys.argv) > 3 else ""
def conn():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s
def response(s):
    """One reply: (status line, header lines, body); None at EOF."""
    data = b""
    while b"\r\n\r\n" not in data:
        d = s.recv(1)
        if not d:
            return None if not data else (data, [], b"")
        data += d
    lines = data[:-4].split(b"\r\n")
    length = 0
    for l in lines[1:]:
        if l.lower().startswith(b"content-length:"):
            length = int(l.split(b":", 1)[1])
    body = b""
    while len(body) < length:
        d = s.recv(length - len(body))
        if not d:
            break
        body += d
    return lines[0], lines[1:], body
def rest(s):
    data = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                return data + b"<EOF>"
            data += d
    except socket.timeout:
        return data + b"<OPEN>"
    except ConnectionResetError:
        return data + b"<EOF>"
def out(tag, value):
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    print(tag + "=" + str(value).replace("\r", "\\r").replace("\n", "\\n"))
)PY";
};

std::map<std::string, std::string> Tagged(const std::string& output) {
  std::map<std::string, std::string> values;
  for (const std::string& line : test::OutputLines(output)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

TEST(LinkServerChecks, HostOriginAndRefererHeaders) {
  struct Row {
    const char* Value;
    bool Host;
    bool Origin;
    bool Referer;
  } rows[] = {
      {"localhost:6173", true, false, false},
      {"LocalHost:6173", true, false, false},
      {"127.0.0.1:6173", true, false, false},
      // Another loopback address is not where the server listens: some
      // other server's (another user's), whatever its port.
      {"127.1.2.3:6173", false, false, false},
      {"http://127.0.0.2:6173", false, false, false},
      {"http://127.0.0.2:6173/Categorize", false, false, false},
      {"[::1]:6173", true, false, false},
      {" localhost:6173 ", true, false, false},
      {"localhost", false, false, false},
      {"localhost:6174", false, false, false},
      {"attacker.example:6173", false, false, false},
      {"128.0.0.1:6173", false, false, false},
      {"127.0.0.256:6173", false, false, false},
      {"127.0.0:6173", false, false, false},
      {"127.0.0.1.5:6173", false, false, false},
      {"localhost.attacker.example:6173", false, false, false},
      {"http://localhost:6173", false, true, true},
      {"HTTP://127.0.0.1:6173", false, true, true},
      {"http://[::1]:6173", false, true, true},
      // An opaque origin may be any page's (a file, a sandboxed frame).
      {"null", false, false, false},
      {"https://localhost:6173", false, false, false},
      {"http://localhost:8080", false, false, false},
      {"http://attacker.example", false, false, false},
      {"http://localhost:6173/x", false, false, true},
      {"http://localhost:6173?LinkNonce=1", false, false, true},
      {"http://localhost:6173.attacker.example/x", false, false, false},
      {"http://attacker.example/http://localhost:6173/", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Value);
    EXPECT_EQ(IsOwnHostHeader(row.Value, 6173), row.Host);
    EXPECT_EQ(IsOwnOrigin(row.Value, 6173), row.Origin);
    EXPECT_EQ(IsOwnReferer(row.Value, 6173), row.Referer);
  }
}

// Another user holds [::1] on the link server's port before it starts (a
// browser told "localhost" may try [::1] first, and would hand that user
// every link, picture and form): the server does not start, saying which
// address is held, and leaves 127.0.0.1 free too, as where 127.0.0.1 is
// held; once [::1] is free again it listens on both and says so.
TEST(LinkServerChecks, AHeldIpv6LoopbackKeepsTheServerOff) {
  if (!TMiniHttpServer::MachineHasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  test::ServingApp();
  // A port free on both loopbacks now.
  int port = 0;
  {
    TCategorizeHttpServer probe;
    probe.SetPort(0);
    ASSERT_EQ(probe.SetActive(true), "");
    port = probe.BoundPort();
  }
  const test::TempFolder markers = test::TempFolder::ForSockets();
  ASSERT_EQ(::chmod(markers.Path().c_str(), 0777), 0);
  const std::string ready = markers.Sub("ready");
  const std::string done = markers.Sub("done");
  const std::string holder = R"PY(
import os, socket, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(("::1", int(sys.argv[1])))
s.listen(8)
open(sys.argv[2], "w").write("ready")
while not os.path.exists(sys.argv[3]):
    time.sleep(0.05)
)PY";
  std::vector<std::string> argv = {test::PythonPath(), "-c", holder, std::to_string(port), ready,
                                   done};
  // Another user where one can be had; this user's own program shows the
  // same otherwise (the server cannot tell whose the socket is).
  if (geteuid() == 0)
    argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  test::ChildProcess held;
  ASSERT_TRUE(held.Start(argv)) << held.Error();
  const std::int64_t start = SteadyMilliseconds();
  while (!std::filesystem::exists(ready) && held.Running() && SteadyMilliseconds() - start < 60000)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the other user's program never held [::1]";

  std::vector<std::string> logs;
  TCategorizeHttpServer server;
  server.OnWriteToLog = [&logs](TMiniHttpServerSpawnedSocket*, const std::string& text, bool) {
    logs.push_back(text);
  };
  server.SetPort(port);
  const std::string error = server.SetActive(true);
  EXPECT_EQ(error, "[::1] port " + std::to_string(port) + ": The bound address is already in use");
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ListeningText(), "nowhere");
  // 127.0.0.1 was given back: nothing answers there for the owner to trust.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(probe);

  test::WriteFileBytes(done, "done");
  ASSERT_TRUE(held.Wait(60000));
  EXPECT_EQ(server.SetActive(true), "");
  EXPECT_EQ(server.ListeningText(),
            "port " + std::to_string(port) + " of the loopback (127.0.0.1, [::1])");
  EXPECT_TRUE(server.CheckAlive());
  EXPECT_TRUE(logs.empty()) << ::testing::PrintToString(logs);
}

TEST(LinkServerChecks, CategorizedPagesNeverKeepContentIdZero) {
  test::ServingApp();
  TCategorizeHttpServer server;
  server.AddCategorizedPage(0, "first");
  EXPECT_EQ(server.FindCategorizedPage(0), nullptr);
  server.AddCategorizedPage(7, "seven");
  server.AddCategorizedPage(7, "again");
  ASSERT_NE(server.FindCategorizedPage(7), nullptr);
  EXPECT_EQ(*server.FindCategorizedPage(7), "seven");
  EXPECT_EQ(server.MaxConnections, 999);
  EXPECT_EQ(server.Templates[lptConfirmPrompt], kTemplateFallbackPage);
  EXPECT_FALSE(server.BindCommand("categorize", nullptr));
}

// Status line and headers byte for byte (Date read by Python's own parser),
// the standard page, NOOP without a handler, keep-alive and Close.
TEST_F(LinkServer, RepliesHeadersAndKeepAlive) {
  const std::string out = RunPython(R"PY(
s = conn()
s.sendall(b"GET NOOP HTTP/1.1\r\n\r\n")
st, hs, body = response(s)
out("noop", st); out("noopbody", body)
date = [h for h in hs if h.startswith(b"Date: ")][0][6:].decode()
out("date", email.utils.parsedate_to_datetime(date).year == time.gmtime().tm_year)
out("headers", b"|".join(h for h in hs if not h.startswith(b"Date: ")))
s.sendall(b"GET /GetUserId?LinkKey=" + KEY.encode() + b" HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
st, hs, body = response(s)
out("second", st); out("secondbody", body)
s.sendall(b"GET /GetUserId?LinkKey=" + KEY.encode() + b" HTTP/1.1\r\nConnection: close\r\nConnection: Keep-Alive\r\n\r\n")
out("keepbeats", response(s)[0])
s.sendall(b"GET /GetUserId?LinkKey=" + KEY.encode() + b" HTTP/1.1\r\nConnection: close\r\n\r\n")
out("closed", response(s)[0]); out("after", rest(s))
s = conn()
s.sendall(b"GET /GetUserId?LinkKey=" + KEY.encode() + b" HTTP/1.0\r\n\r\n")
out("http10", response(s)[0]); out("http10after", rest(s))
s = conn()
s.sendall(b"GET /GetUserId?LinkKey=" + KEY.encode() + b" HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
response(s)
s.sendall(b"GET /GetUserId?LinkKey=" + KEY.encode() + b" HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
out("http10kept", response(s)[0])
c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
c.request("HEAD", "/AddAddrToList?LinkKey=" + KEY)
r = c.getresponse(); out("head", r.status); out("headlen", r.getheader("Content-Length")); out("headbody", r.read())
c.request("GET", "/AddAddrToList?LinkKey=" + KEY + "&Hint=SPAM")
r = c.getresponse(); out("afterhead", r.read())
)PY");
  auto v = Tagged(out);
  EXPECT_EQ(v["noop"], "HTTP/1.1 201 Created");
  EXPECT_EQ(v["noopbody"],
            "<html><head><meta name=\"GENERATOR\" content=\"Quorvantis\"><title></title></head>"
            "<body></body></html>");
  EXPECT_EQ(v["date"], "True");
  EXPECT_EQ(v["headers"], std::string("Server: Quorvantis Halvorn") + GetVersionText() +
                              "|Content-Type: text/html|Content-Length: " +
                              std::to_string(v["noopbody"].size()) +
                              "|Accept-Ranges: none|Referrer-Policy: same-origin"
                              "|X-Frame-Options: DENY"
                              "|Content-Security-Policy: frame-ancestors 'none'");
  EXPECT_EQ(v["second"], "HTTP/1.1 200 OK");
  EXPECT_NE(v["secondbody"].find("done GetUserId"), std::string::npos);
  EXPECT_EQ(v["keepbeats"], "HTTP/1.1 200 OK");
  EXPECT_EQ(v["closed"], "HTTP/1.1 200 OK");
  EXPECT_EQ(v["after"], "<EOF>");
  // An HTTP/1.0 client that does not ask to keep the connection waits for
  // its close to end the reply.
  EXPECT_EQ(v["http10"], "HTTP/1.1 200 OK");
  EXPECT_EQ(v["http10after"], "<EOF>");
  EXPECT_EQ(v["http10kept"], "HTTP/1.1 200 OK");
  // HEAD: the header (with the length the body would have) and nothing else,
  // so the next reply on the connection is read whole.
  EXPECT_EQ(v["head"], "200");
  EXPECT_NE(v["headlen"], "0");
  EXPECT_EQ(v["headbody"], "");
  EXPECT_NE(v["afterhead"].find("done AddAddrToList"), std::string::npos);
  // "Hint" is dropped before the command sees the link.
  EXPECT_EQ(Server.Calls.back(), "AddAddrToList|||");
}

// Requests split at every byte, a body in a later read, a body holding
// CR LF CR LF, a POST of a form, and malformed requests.
TEST_F(LinkServer, ParsesSplitRequestsAndBodies) {
  const std::string out = RunPython(R"PY(
s = conn()
for b in b"GET /MsgInfo?MsgId=5&LinkKey=" + KEY.encode() + b" HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % PORT:
    s.sendall(bytes([b]))
out("bytewise", response(s)[2])
form = b"NewUserId=a%20b&LinkNonce=" + NONCE.encode() + b"&X=1\r\n\r\nY=2"
s.sendall(b"POST /PopUserInfo?LinkKey=wrong HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(form))
time.sleep(0.2)
s.sendall(form)
out("post", response(s)[2])
def whole(r):
    return r[0] + b" " + r[2]
s.sendall(b"POST /Categorize?LinkKey=" + KEY.encode() + b" HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
out("postother", whole(response(s)))
s.sendall(b"GET /categorize?LinkKey=" + KEY.encode() + b" HTTP/1.1\r\n\r\n")
out("case", whole(response(s)))
s.sendall(b"GET /Nothing?LinkKey=" + KEY.encode() + b" HTTP/1.1\r\n\r\n")
out("unknown", whole(response(s)))
s.sendall(b"GET /Categorize\r\n\r\n")
out("noversion", whole(response(s)))
s2 = conn(); s2.sendall(b"x\r\n\r\n\r\n\r\n")
out("garbage", whole(response(s2)))
s3 = conn(); s3.sendall(b"\r\n\r\n\r\n\r\n")
r = response(s3); out("empty", r[0]); out("emptybody", r[2]); out("emptyafter", rest(s3))
)PY");
  auto v = Tagged(out);
  EXPECT_NE(v["bytewise"].find("done MsgInfo"), std::string::npos);
  EXPECT_NE(v["post"].find("done PopUserInfo"), std::string::npos);
  // An error page comes with an error status.
  const std::string bad = std::string("HTTP/1.1 400 Bad Request <html><head><meta "
                                      "name=\"GENERATOR\" content=\"Quorvantis\">"
                                      "<title>Bad URL error</title></head><body>") +
                          kBadUrlBody + "</body></html>";
  EXPECT_EQ(v["postother"], bad);
  EXPECT_EQ(v["case"], bad);
  EXPECT_EQ(v["unknown"], bad);
  EXPECT_EQ(v["noversion"], bad);
  EXPECT_EQ(v["garbage"], bad);
  EXPECT_EQ(v["empty"], "HTTP/1.1 400 Bad Request");
  EXPECT_NE(v["emptybody"].find(kMalformedHeaderBody), std::string::npos);
  EXPECT_EQ(v["emptyafter"], "<EOF>");
  ASSERT_EQ(Server.Calls.size(), 2u);
  EXPECT_EQ(Server.Calls[0], "MsgInfo|||");
  // The whole body, CR LF CR LF and all, reaches the account command.
  EXPECT_EQ(Server.Calls[1], "PopUserInfo|||NewUserId=a%20b&LinkNonce=" + Nonce +
                                 "&X=1\r\n\r\nY=2\r\n");
}

// Every command refuses a missing or wrong key, a foreign Host and another
// port's Origin: 403, and the command never runs. Pictures need no key but
// lose what they would record.
TEST_F(LinkServer, RefusesLinksWithoutThisInstallationsKey) {
  const std::string out = RunPython(std::string("names = [") + [] {
    std::string list;
    for (const std::string& n : LinkCommandNames()) list += "\"" + n + "\",";
    return list;
  }() + R"PY(]
c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
def status(path, headers={}, method="GET", body=None):
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse(); data = r.read()
    return r.status, data
good = "LinkKey=" + KEY
for n in names:
    if n == "Image":
        continue
    out(n + ".nokey", status("/" + n + "?A=1")[0])
    out(n + ".wrong", status("/" + n + "?LinkKey=" + KEY[:-1] + "0")[0])
    out(n + ".host", status("/" + n + "?" + good, {"Host": "attacker.example"})[0])
    out(n + ".origin", status("/" + n + "?" + good, {"Origin": "http://127.0.0.1:%d" % (PORT + 1)})[0])
out("post.nokey", status("/PopUserInfo?" + good, method="POST", body="NewUserId=x")[0])
out("page", status("/Categorize?A=1")[1])
out("image", status("/Image?Name=Quor.jpg&CId=12&OrigUrl=http://x/")[0])
out("imagetwice", status("/Image?Name=Quor.jpg&CId=12&Hint=x&CId=13&OrigUrl=a&OrigUrl=b")[0])
out("imagehost", status("/Image?Name=Quor.jpg", {"Host": "attacker.example:%d" % PORT})[0])
out("imagekey", status("/Image?Name=Quor.jpg&CId=12&" + good)[0])
)PY");
  auto v = Tagged(out);
  for (const std::string& name : LinkCommandNames()) {
    if (name == "Image") continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(v[name + ".nokey"], "403");
    EXPECT_EQ(v[name + ".wrong"], "403");
    EXPECT_EQ(v[name + ".host"], "403");
    EXPECT_EQ(v[name + ".origin"], "403");
  }
  EXPECT_EQ(v["post.nokey"], "403");
  EXPECT_EQ(v["page"], std::string("<html><head><meta name=\"GENERATOR\" content=\"Quorvantis\">"
                                   "<title>403 Error</title></head><body>") +
                           kForbiddenBody + "</body></html>");
  EXPECT_EQ(v["image"], "200");
  EXPECT_EQ(v["imagehost"], "403");
  EXPECT_EQ(v["imagekey"], "200");
  ASSERT_EQ(Server.Calls.size(), 3u);
  EXPECT_EQ(Server.Calls[0], "Image|||");
  // A repeated name is dropped whole.
  EXPECT_EQ(Server.Calls[1], "Image|||");
  EXPECT_EQ(Server.Calls[2], "Image|12||");
  // Refusals are logged without the query.
  EXPECT_TRUE(HasLog("Refused a request for \"Categorize\""));
  for (const std::string& l : Server.Logs) EXPECT_EQ(l.find(kServerKey), std::string::npos) << l;
}

// Oversized requests are answered once and closed; a client that drips its
// request is cut off after the request time.
TEST_F(LinkServer, BoundsRequests) {
  Server.RequestTimeOut = 1500;
  Server.TickInterval = 100;
  const std::string out = RunPython(R"PY(
def one(data):
    s = conn()
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass
    r = response(s)
    return (r[0] + b" " + r[2]) if r else b"none", rest(s)
q = b"GET /GetUserId?LinkKey=" + KEY.encode() + b"&A=" + b"x" * 10000 + b" HTTP/1.1\r\n\r\n"
out("query", b"|".join(one(q)))
ok = b"GET /GetUserId?LinkKey=" + KEY.encode() + b"&A=" + b"x" * 9900 + b" HTTP/1.1\r\nConnection: close\r\n\r\n"
out("querylimit", one(ok)[0][:15])
out("header", b"|".join(one(b"GET /x HTTP/1.1\r\nX: " + b"y" * 70000 + b"\r\n\r\n")))
out("length", b"|".join(one(b"POST /PopUserInfo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n")))
out("length2", b"|".join(one(b"POST /PopUserInfo HTTP/1.1\r\nContent-Length: 70000\r\n\r\n")))
s = conn()
start = time.time()
# Drip for a while (each byte well inside the idle time), then fall silent
# before the request time ends, so the close is the server's doing.
for b in b"GET /GetUserId HTTP/1.1\r\nX: " + b"y" * 100:
    if time.time() - start > 1.0:
        break
    s.sendall(bytes([b])); time.sleep(0.05)
r = response(s)
out("drip", r[0] + b" " + r[2] if r else b"none")
)PY");
  auto v = Tagged(out);
  EXPECT_NE(v["query"].find("HTTP/1.1 414 Request-URL Too Large <html>"), std::string::npos);
  EXPECT_NE(v["query"].find(HttpErrorBody("414 Error", "the requested URL was too long.")),
            std::string::npos);
  EXPECT_NE(v["query"].find("|<EOF>"), std::string::npos);
  EXPECT_EQ(v["querylimit"], "HTTP/1.1 200 OK");
  EXPECT_NE(v["header"].find("HTTP/1.1 413 Request Entity Too Large"), std::string::npos);
  EXPECT_NE(v["header"].find("your request was too large."), std::string::npos);
  EXPECT_NE(v["length"].find("HTTP/1.1 413"), std::string::npos);
  EXPECT_NE(v["length2"].find("HTTP/1.1 413"), std::string::npos);
  EXPECT_NE(v["drip"].find("HTTP/1.1 408 Request Time-Out"), std::string::npos);
  EXPECT_NE(v["drip"].find("your request took too long."), std::string::npos);
  EXPECT_TRUE(HasLog("Request not complete in time"));
}

// The count in each "N records of ... left out" note of the server's records.
std::int64_t LeftOutInNotes(const std::vector<std::string>& logs, const std::string& phrase) {
  std::int64_t count = 0;
  for (const std::string& text : logs)
    if (text.find(phrase) != std::string::npos) count += std::stoll(text);
  return count;
}

// Refusals (a foreign Host header each) from eight clients asking as fast as
// they can, then one more once the ration has refilled a little: the server
// writes no more than its ration lets through whatever the clients' pace,
// and counts what it left out in notes (a connection's at its end, the
// server's with a later record let through), never more than was left out.
TEST_F(LinkServer, AFloodOfRefusalsIsRationedInTheLog) {
  const std::int64_t start = SteadyMilliseconds();
  const std::string out = RunPython(R"PY(
import threading
REQUEST = b"GET /Decode?x HTTP/1.1\r\nHost: attacker.example\r\n\r\n"
refused = []
def reply(s, pending):
    """One whole reply (each is asked for alone): its status line."""
    while b"\r\n\r\n" not in pending[0]:
        d = s.recv(65536)
        if not d:
            return None
        pending[0] += d
    head, _, body = pending[0].partition(b"\r\n\r\n")
    length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
    got = [body]
    have = len(body)
    while have < length:
        d = s.recv(65536)
        if not d:
            break
        got.append(d)
        have += len(d)
    body = b"".join(got)
    pending[0] = body[length:]
    return head.split(b"\r\n")[0]
def ask(times):
    s = conn()
    pending = [b""]
    for _ in range(times):
        s.sendall(REQUEST)
        status = reply(s, pending)
        if status is None:
            break
        refused.append(status == b"HTTP/1.1 403 Forbidden")
    s.close()
threads = [threading.Thread(target=ask, args=(500,)) for _ in range(8)]
[t.start() for t in threads]
[t.join() for t in threads]
time.sleep(0.3)
ask(1)
out("refused", sum(refused))
)PY");
  const std::int64_t seconds = (SteadyMilliseconds() - start) / 1000 + 1;
  // The last connection's end is seen by the event loop after the client left.
  const std::int64_t settle = SteadyMilliseconds();
  while (Server.ActiveConnections() > 0 && SteadyMilliseconds() - settle < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  constexpr std::int64_t kOffered = 4001;
  EXPECT_EQ(Tagged(out)["refused"], std::to_string(kOffered)) << out;
  const std::int64_t written =
      std::count_if(Server.Logs.begin(), Server.Logs.end(), [](const std::string& text) {
        return text.find("Refused a request") != std::string::npos;
      });
  const std::int64_t noted =
      LeftOutInNotes(Server.Logs, " records of this connection left out") +
      LeftOutInNotes(Server.Logs, " records of this server's connections left out");
  EXPECT_LE(written, kServerRecordBurst + kServerRecordsPerSecond * seconds);
  // The server's count is noted at most once a minute: what it left out
  // after its note waits for the next one.
  EXPECT_LE(written + noted, kOffered);
  if (written < kOffered) {
    EXPECT_GT(noted, 0);
  }
}

// Not counting the thread's socket to the kernel's socket diagnostics, which
// the owner look-ups keep open once they have asked.
int OpenDescriptors() {
  int open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int domain = 0;
    socklen_t size = sizeof domain;
    const int fd = std::atoi(entry.path().filename().c_str());
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_NETLINK)
      continue;
    ++open;
  }
  return open;
}

// Raises the soft descriptor limit for a crowd of connections on both ends,
// and restores it when it goes.
class RaisedDescriptorLimit {
 public:
  RaisedDescriptorLimit() {
    getrlimit(RLIMIT_NOFILE, &FOld);
    if (FOld.rlim_cur < 4096 && FOld.rlim_max > FOld.rlim_cur) {
      rlimit raised = FOld;
      raised.rlim_cur = std::min<rlim_t>(FOld.rlim_max, 4096);
      setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  ~RaisedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &FOld); }
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;

 private:
  rlimit FOld{};
};

// A crowd of clients against the real limit (999), run by a Python client
// while the test serves. The program's clock stands still unless the client
// asks for it to move on (a file "advance" in the folder: six seconds, then a
// file "advanced"); the server's open count is kept in the file "count",
// with the idle ones after it; the crowd paces itself by them, so that the
// listen queue never overflows and the server has read what was sent.
class LinkServerCrowd : public LinkServer {
 protected:
  static constexpr const char* kCrowdHelpers = R"PY(
import os, subprocess, resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
FOLDER = sys.argv[3]
def server_counts():
    """The server's open and idle connections; -1 for each while unknown."""
    try:
        open_count, idle = open(os.path.join(FOLDER, "count")).read().split()
        return int(open_count), int(idle)
    except (OSError, ValueError):
        return -1, -1
def server_count():
    return server_counts()[0]
def wait_for(check):
    end = time.time() + 60
    while not check() and time.time() < end:
        time.sleep(0.002)
    return check()
def open_crowd(n, first_bytes):
    crowd = []
    for i in range(n):
        s = conn()
        if first_bytes:
            s.sendall(first_bytes)
        crowd.append(s)
        if i % 25 == 24 or i == n - 1:
            expected = min(i + 1, 999)
            if not wait_for(lambda: server_count() == expected):
                out("stuck", "%d at %d" % (server_count(), i))
    # Every first byte read: the server knows which requests are arriving.
    idle = 0 if first_bytes else min(n, 999)
    if not wait_for(lambda: server_counts() == (min(n, 999), idle)):
        out("stuck", "%s at the end" % (server_counts(),))
    return crowd
def advance_clock():
    open(os.path.join(FOLDER, "advance"), "w").close()
    wait_for(lambda: os.path.exists(os.path.join(FOLDER, "advanced")))
def curl():
    """Up to five tries; the tries it took to be served, 0 for none. (The
    refusal page would come with status 200 too: the page tells.)"""
    for tries in range(1, 6):
        r = subprocess.run(["curl", "-sS", "-m", "10",
                            "http://127.0.0.1:%d/GetUserId?LinkKey=%s" % (PORT, KEY)],
                           capture_output=True, text=True)
        if "done GetUserId" in r.stdout:
            return tries
    return 0
def closed(s):
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
)PY";

  std::string RunCrowd(const std::string& script) {
    const test::TempFolder folder;
    const TDateTime start = Now();
    ScopedClockForTests clock(start);
    std::string reported;
    const std::string countPath = folder.Path() + "/count";
    const test::CommandResult result = test::RunWhileServing(
        {test::PythonPath(), "-c", std::string(kHelpers) + kCrowdHelpers + script,
         std::to_string(Server.BoundPort()), kServerKey, folder.Path()},
        [&](std::int64_t) {
          const std::string count = std::to_string(Server.ActiveConnections()) + " " +
                                    std::to_string(Server.IdleConnections());
          if (count != reported) {
            test::WriteFileBytes(countPath + ".new", count);
            std::filesystem::rename(countPath + ".new", countPath);
            reported = count;
          }
          if (std::filesystem::exists(folder.Path() + "/advance") &&
              !std::filesystem::exists(folder.Path() + "/advanced")) {
            SetClockForTests(start + 6.0 / 86400.0);
            test::WriteFileBytes(folder.Path() + "/advanced", "");
          }
        });
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    return result.Output;
  }

  RaisedDescriptorLimit Limit;
};

// 1 000 silent clients: the last of them, and then curl, each take the
// place of the longest idle one instead of being refused; the rest stay.
// Once the crowd leaves, the server's descriptors come back.
TEST_F(LinkServerCrowd, ANewClientClosesTheLongestIdleAtTheLimit) {
  ASSERT_EQ(Server.MaxConnections, 999);
  const int before = OpenDescriptors();
  const std::string out = RunCrowd(R"PY(
crowd = open_crowd(1000, b"")
out("tries", curl())
out("closed", ",".join(str(i) for i, s in enumerate(crowd) if closed(s)))
for s in crowd:
    s.close()
)PY");
  auto v = Tagged(out);
  EXPECT_EQ(v.count("stuck"), 0u) << out;
  EXPECT_NE(v["tries"], "0") << "curl was never served";
  EXPECT_EQ(v["closed"], "0,1");
  EXPECT_FALSE(HasLog("Maximum connections exceeded"));
  EXPECT_TRUE(HasLog("the longest idle connection was closed"));
  // The connections the crowd left are freed from the event loop.
  const std::int64_t start = SteadyMilliseconds();
  while ((Server.ActiveConnections() > 0 || OpenDescriptors() > before) &&
         SteadyMilliseconds() - start < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(Server.ActiveConnections(), 0);
  EXPECT_LE(OpenDescriptors(), before);
}

// 1 100 silent connections of another user (nobody), more than a desktop's
// usual 1 024 descriptors: each gets the refusal (403) and is closed at
// once, so the program's descriptors do not grow with them; the user's own
// client is served meanwhile.
TEST_F(LinkServerCrowd, AnotherUsersCrowdHoldsNoDescriptors) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const int before = OpenDescriptors();
  const test::TempFolder markers = test::TempFolder::ForSockets();
  ASSERT_EQ(::chmod(markers.Path().c_str(), 0777), 0);
  const std::string ready = markers.Sub("ready");
  const std::string done = markers.Sub("done");
  const std::string script = std::string(kHelpers) + R"PY(
import os, select, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
crowd = []
for i in range(1100):
    try:
        crowd.append(conn())
    except OSError as e:
        out("failed", e)
        break
    if i % 50 == 49:
        time.sleep(0.05)
# A refused connection gets the page; a held one hears nothing.
poller = select.poll()
for s in crowd:
    poller.register(s, select.POLLIN)
answered = set()
quiet_since = time.time()
while time.time() - quiet_since < 2:
    events = poller.poll(200)
    for fd, _ in events:
        answered.add(fd)
        poller.unregister(fd)
    if events:
        quiet_since = time.time()
out("held", len(crowd) - len(answered))
by_fd = {s.fileno(): s for s in crowd}
out("refusals", "|".join(sorted({by_fd[fd].recv(64).split(b"\r\n")[0].decode() for fd in answered})))
sys.stdout.flush()
open(sys.argv[3], "w").write("ready")
while not os.path.exists(sys.argv[4]):
    time.sleep(0.05)
)PY";
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  test::ChildOptions options;
  options.StdoutFd = pipeFds[1];
  test::ChildProcess crowd;
  ASSERT_TRUE(crowd.Start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           test::PythonPath(), "-c", script, std::to_string(Server.BoundPort()),
                           kServerKey, ready, done},
                          options))
      << crowd.Error();
  ::close(pipeFds[1]);
  const std::int64_t start = SteadyMilliseconds();
  while (!std::filesystem::exists(ready) && crowd.Running() &&
         SteadyMilliseconds() - start < 120000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(std::filesystem::exists(ready));
  const int held = Server.ActiveConnections();
  const int grown = OpenDescriptors() - before;
  const std::string own = RunPython(R"PY(
s = conn()
s.sendall(b"GET NOOP HTTP/1.1\r\n\r\n")
out("noop", response(s)[0])
)PY");
  test::WriteFileBytes(done, "done");
  while (crowd.Running() && SteadyMilliseconds() - start < 180000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  char buffer[4096];
  std::string output;
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(got));
  ::close(pipeFds[0]);
  auto v = Tagged(output);
  EXPECT_EQ(v.count("failed"), 0u) << output;
  EXPECT_EQ(v["held"], "0") << output;
  EXPECT_EQ(v["refusals"], "HTTP/1.1 403 Forbidden") << output;
  EXPECT_EQ(held, 0);
  EXPECT_LE(grown, 8);
  EXPECT_EQ(Tagged(own)["noop"], "HTTP/1.1 201 Created") << own;
  EXPECT_TRUE(HasLog("Refused: not this program's user"));
  RecordProperty("DescriptorsOfTheCrowd", std::to_string(grown));
}

// 999 clients that send their requests a byte at a time: while the requests
// are young, they are not idle, and a further client gets the page and is
// closed. Once they have taken over five seconds they count as idle: the
// longest idle are closed down to 900 open, and curl is served.
TEST_F(LinkServerCrowd, SlowRequestsCountAsIdleAfterFiveSeconds) {
  const std::string out = RunCrowd(R"PY(
crowd = open_crowd(999, b"G")
extra = conn()
r = response(extra)
out("page", r[0] + b" " + r[2] if r else b"none")
out("extra", rest(extra))
advance_clock()
for s in crowd:
    try:
        s.sendall(b"E")
    except OSError:
        pass  # closed meanwhile
out("tries", curl())
closed_ones = [i for i, s in enumerate(crowd) if closed(s)]
out("closed", len(closed_ones))
out("oldest", closed_ones == list(range(len(closed_ones))))
for s in crowd:
    s.close()
)PY");
  auto v = Tagged(out);
  EXPECT_EQ(v.count("stuck"), 0u) << out;
  EXPECT_EQ(v["page"], std::string("HTTP/1.1 503 Out of Resources <html><head><meta name=\"GENERATOR\" "
                                   "content=\"Quorvantis\"><title>Maximum Connections "
                                   "Exceeded</title></head><body>") +
                           kMaxConnectionsBody + "</body></html>");
  // The page's heading names the status it came with.
  EXPECT_NE(v["page"].find("<b>503 Error</b>"), std::string::npos) << v["page"];
  EXPECT_EQ(v["extra"], "<EOF>");
  EXPECT_TRUE(HasLog("Maximum connections exceeded"));
  EXPECT_NE(v["tries"], "0") << "curl was never served";
  // Down to 900 open; one more when a sweep came while curl's own
  // connection was open.
  EXPECT_TRUE(v["closed"] == "99" || v["closed"] == "100") << v["closed"];
  EXPECT_EQ(v["oldest"], "True");
}

// Out of descriptors, the listener does not go deaf: once descriptors come
// back, clients are served again.
TEST_F(LinkServer, RecoversFromRunningOutOfDescriptors) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The limit bounds descriptor numbers, not their count: a new descriptor
  // takes the lowest free number, so the limit goes just past the eighth free
  // one. Descriptors inherited at high numbers (as a test runner may pass)
  // then leave no more room than eight.
  int free = 0;
  int fd = 0;
  for (; free < 8; ++fd)
    if (fcntl(fd, F_GETFD) == -1) ++free;
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The client is a child process: the limit above is this process's, and
  // the client runs with its own (restored below before it starts). Its
  // crowd holds its connections until the listener has run out of
  // descriptors and the test has given them back (the file `release`
  // appears), however long a loaded machine takes to get there. The crowd
  // outnumbers every descriptor number under the limit: descriptors this
  // process's other threads close meanwhile leave it no way out.
  const test::TempFolder folder;
  const std::string release = folder.Sub("release");
  const std::string script = std::string(kHelpers) + R"PY(
import os
crowd = []
for _ in range(int(sys.argv[4])):
    crowd.append(conn())
for _ in range(8000):
    if os.path.exists(sys.argv[3]):
        break
    time.sleep(0.01)
for s in crowd:
    s.close()
c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
c.request("GET", "/GetUserId?LinkKey=" + KEY)
out("later", c.getresponse().status)
)PY";
  bool released = false;
  // When this process first found itself out of descriptors; -1 before.
  std::int64_t ranOutAt = -1;
  const std::string out =
      Run({"prlimit", "--nofile=1024", test::PythonPath(), "-c", script,
           std::to_string(Server.BoundPort()), kServerKey, release, std::to_string(fd + 8)},
          [&](std::int64_t elapsedMs) {
            if (released) return;
            const int spare = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
            if (spare >= 0)
              ::close(spare);
            else if (errno == EMFILE && ranOutAt < 0)
              ranOutAt = elapsedMs;
            // Descriptors come back once the listener has reported running
            // out of them, or the process has been out of them for a while
            // (the listener's accept does not always come round to failing
            // first). The bound only ends a test that never runs out.
            if (HasLog("Accepting a connection failed") ||
                (ranOutAt >= 0 && elapsedMs - ranOutAt > 5000) || elapsedMs > 60000) {
              setrlimit(RLIMIT_NOFILE, &old);
              released = test::WriteFileBytes(release, "");
            }
          });
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(ranOutAt >= 0 || HasLog("Accepting a connection failed")) << out;
  EXPECT_EQ(Tagged(out)["later"], "200") << out;
}

TEST_F(LinkServer, CurlAndSelfTest) {
  EXPECT_TRUE(Server.CheckAlive());
  const std::string port = std::to_string(Server.BoundPort());
  const std::string out =
      Run({"curl", "-sS", "-i", "http://127.0.0.1:" + port + "/MsgInfo?LinkKey=" + kServerKey,
           "http://localhost:" + port + "/MsgInfo", "-H", "Origin: http://localhost:" + port});
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 403 Forbidden"), std::string::npos) << out;
  EXPECT_EQ(out.find("Access-Control"), std::string::npos);
}

// Pictures fetched from elsewhere (here a Python server on 127.0.0.1) come
// back as plain pictures: no script type, no other scheme, no unbounded wait.
TEST_F(LinkServer, RepliesWithFetchedPictures) {
  Server.BindCommand("ImagePrompt", [](TCategorizeHttpServerSpawnedSocket& c, const TQuorUrl& link,
                                       const TStringList&) {
    c.ReplyWithUrlContent(link.Values("EncUrl"));
  });
  const std::string out = RunPython(R"PY(
import http.server, threading, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/moved.png":
            self.send_response(302); self.send_header("Location", "/a.png"); self.end_headers(); return
        if self.path.startswith("/missing"):
            self.send_error(404); return
        if self.path == "/slow.png":
            hits.append(1); time.sleep(0.5)
        self.send_response(200); self.end_headers()
        self.wfile.write(b"PIC" + self.path.encode() + b"|" + self.headers.get("User-Agent", "").encode())
    def log_message(self, *a): pass
hits = []
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
threading.Thread(target=srv.serve_forever, daemon=True).start()
base = "http://127.0.0.1:%d" % srv.server_address[1]
c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=40)
for tag, url in [("png", base + "/a.png"), ("svg", base + "/x.svg+xml"), ("moved", base + "/moved.png"),
                 ("none", base + "/dir/"), ("missing", base + "/missing.gif"), ("file", "file:///etc/passwd")]:
    c.request("GET", "/ImagePrompt?LinkKey=" + KEY + "&EncUrl=" + urllib.parse.quote(url, safe=""))
    r = c.getresponse()
    out(tag, "%d %s %s" % (r.status, r.getheader("Content-Type"), r.read()[:60].decode("latin-1")))
# Bytes that come while a fetched picture is on its way do not run the
# request again.
s = conn()
ask = b"GET /ImagePrompt?LinkKey=" + KEY.encode() + b"&EncUrl=" + urllib.parse.quote(base + "/slow.png", safe="").encode() + b" HTTP/1.1\r\n\r\n"
s.sendall(ask)
time.sleep(0.1)
s.sendall(b"X-Late: 1\r\n\r\n")
out("slow", response(s)[0])
s.settimeout(1.5)
out("slowafter", rest(s)); out("hits", len(hits))
)PY");
  auto v = Tagged(out);
  EXPECT_EQ(v["png"], "200 image/png PIC/a.png|Quorvantis");
  EXPECT_EQ(v["svg"], "200 image/jpg PIC/x.svg+xml|Quorvantis");
  EXPECT_EQ(v["moved"], "200 image/png PIC/a.png|Quorvantis");
  EXPECT_EQ(v["none"], "200 image/jpg PIC/dir/|Quorvantis");
  EXPECT_EQ(v["missing"].substr(0, 18), "404 text/html <htm");
  EXPECT_EQ(v["file"].substr(0, 18), "404 text/html <htm");
  EXPECT_EQ(v["slow"], "HTTP/1.1 200 OK");
  EXPECT_EQ(v["slowafter"], "<OPEN>");
  EXPECT_EQ(v["hits"], "1");
}

// Only loopback peers: inside a namespace of its own, a second address of
// this machine reaches nothing.
TEST_F(LinkServer, SecondAddressIsRefused) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_EQ(test::RunCommand({"ip", "addr", "add", "10.91.0.1/24", "dev", "lo"}).ExitCode, 0);
  const std::string out = RunPython(R"PY(
try:
    socket.create_connection(("10.91.0.1", PORT), timeout=5).recv(10)
    out("second", "connected")
except OSError:
    out("second", "refused")
try:
    s = socket.create_connection(("::1", PORT), timeout=5)
    s.sendall(b"GET NOOP HTTP/1.1\r\n\r\n"); out("v6", response(s)[0])
except OSError as e:
    out("v6", "noipv6")
)PY");
  auto v = Tagged(out);
  EXPECT_EQ(v["second"], "refused");
  EXPECT_TRUE(v["v6"] == "HTTP/1.1 201 Created" || v["v6"] == "noipv6") << v["v6"];
}

}  // namespace
}  // namespace halvorn
