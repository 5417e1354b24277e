// A link server with the program's link commands bound, listening on
// 127.0.0.1 with a test key, and a Python http.client that sends it a batch
// of requests while the test thread runs the event loop.
#pragma once

#include <QCoreApplication>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text/list_helpers.h"
#include "message/link_key.h"
#include "message/link_nonces.h"
#include "message/quor_url.h"
#include "foundation/time/clock.h"
#include "processing/link/link_command_pages.h"
#include "processing/link/link_server.h"
#include "processing/link/serving_client.h"
#include "support/test_support.h"

namespace halvorn::test {

inline constexpr char kLinkTestKey[] = "0123456789abcdef0123456789abcdef";

struct LinkRequest {
  LinkRequest(std::string path, std::string method = "GET", std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {})
      : Path(std::move(path)), Method(std::move(method)), Body(std::move(body)),
        Headers(std::move(headers)) {}
  std::string Path;  // from "/" on
  std::string Method;
  std::string Body;  // a POST's form
  std::vector<std::pair<std::string, std::string>> Headers;
};

struct LinkReply {
  int Status = -1;           // -1: no reply within the client's wait
  std::string Headers;       // "name: value" lines, names lower-case, each ending "\n"
  std::string Body;

  // The standard page's title and body; empty for another reply.
  std::string Title() const { return Between("<title>", "</title>"); }
  std::string PageBody() const { return Between("</title></head><body>", "</body></html>"); }
  std::string Header(const std::string& lowerName) const {
    const std::string key = "\n" + lowerName + ": ";
    const std::string all = "\n" + Headers;
    const std::size_t at = all.find(key);
    if (at == std::string::npos) return "\x01none";
    const std::size_t from = at + key.size();
    return all.substr(from, all.find('\n', from) - from);
  }

 private:
  std::string Between(const std::string& open, const std::string& close) const {
    const std::size_t a = Body.find(open);
    if (a == std::string::npos) return {};
    const std::size_t b = Body.rfind(close);
    return b == std::string::npos || b < a + open.size() ? std::string()
                                                         : Body.substr(a + open.size(), b - a - open.size());
  }
};

// A form of the command as the program's own form submits it: the pairs
// URL-encoded, a fresh form nonce of the command first unless left out.
inline std::string LinkForm(const std::string& command,
                            const std::vector<std::pair<std::string, std::string>>& pairs,
                            bool withNonce = true) {
  TQuorUrl url;
  url.Signed = false;
  if (withNonce) url.Add(std::string(kLinkNonceName) + "=" + IssueFormNonce(command));
  for (const auto& [name, value] : pairs) url.Add(name + "=" + value);
  return url.GetQuery();
}

// The path of a local link to the command with the pairs, signed as the
// program signs its links unless `signed_` is false (then it carries no
// credential at all).
inline std::string LinkPath(const std::string& command,
                            const std::vector<std::pair<std::string, std::string>>& pairs,
                            bool signed_ = true) {
  TQuorUrl url;
  url.Document = command;
  url.Signed = signed_;
  for (const auto& [name, value] : pairs) url.Add(name + "=" + value);
  const std::string query = url.GetQuery();
  return "/" + command + (query.empty() ? "" : "?" + query);
}

// The query as written, with the signature of its pairs (decoded as the
// server decodes them) appended: for a query written by hand.
inline std::string SignedQuery(const std::string& command, const std::string& query) {
  TStringList pairs;
  SplitAmpersandList(query, pairs);
  return query + "&LinkSig=" + LinkSignature(command, pairs);
}

// curl's options for a GET of the pairs ("name=value", decoded) that curl
// encodes itself, and their signature.
inline std::vector<std::string> SignedCurlQuery(const std::string& command,
                                                const std::vector<std::string>& pairs) {
  std::vector<std::string> options = {"-G"};
  TStringList decoded;
  for (const std::string& pair : pairs) {
    options.push_back("--data-urlencode");
    options.push_back(pair);
    decoded.Add(pair);
  }
  options.push_back("--data-urlencode");
  options.push_back(std::string(kLinkSigName) + "=" + LinkSignature(command, decoded));
  return options;
}

// The path of a link as mail delivered before signatures carries it: the
// installation's old key first, no signature.
inline std::string OldLinkPath(const std::string& command,
                               const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> withKey = {{kLinkKeyName, kLinkTestKey}};
  withKey.insert(withKey.end(), pairs.begin(), pairs.end());
  return LinkPath(command, withKey, false);
}

// What html5lib reads in a page: its title, and the faults it finds in it.
struct ParsedPage {
  std::string Title;
  std::vector<std::string> Problems;  // script, an event handler, a link of another
                                      // scheme than http, https or mailto, a form
                                      // without a nonce, the old key anywhere
};

// Reads each page with html5lib, as a browser would.
inline std::vector<ParsedPage> ParsePagesWithHtml5lib(const std::vector<std::string>& pages) {
  std::string input;
  for (const std::string& page : pages) input += test::HexOf(page) + "\n";
  const test::CommandResult result = test::RunCommand({test::PythonPath(), "-c", R"PY(
import sys, html5lib, urllib.parse
key = sys.argv[1]
for line in sys.stdin:
    tree = html5lib.parse(bytes.fromhex(line.strip()).decode("latin-1"),
                          namespaceHTMLElements=False)
    title = tree.find("head/title")
    print("title=" + ("" if title is None else title.text or "").encode("latin-1").hex())
    for el in tree.iter():
        if not isinstance(el.tag, str):
            continue
        if el.tag in ("script", "iframe", "object", "embed", "style", "svg", "math", "base"):
            print("element " + el.tag)
        for name, value in el.attrib.items():
            if name.lower().startswith("on"):
                print("handler %s %s" % (el.tag, name))
            if name.lower() in ("href", "src", "action"):
                scheme = urllib.parse.urlsplit(value.strip()).scheme.lower()
                if scheme not in ("http", "https", "mailto"):
                    print("scheme %s %r" % (el.tag, value))
        if el.tag == "form":
            nonces = [i.get("value") for i in el.iter("input") if i.get("name") == "LinkNonce"]
            if len(nonces) != 1 or len(nonces[0]) != 32 or not all(c in "0123456789abcdef" for c in nonces[0]):
                print("form without a nonce")
        for value in el.attrib.values():
            if key in value:
                print("the old key in %s" % el.tag)
    print("end")
)PY", kLinkTestKey}, input);
  std::vector<ParsedPage> parsed(1);
  for (const std::string& line : test::OutputLines(result.Output)) {
    if (line == "end")
      parsed.emplace_back();
    else if (line.rfind("title=", 0) == 0)
      parsed.back().Title = test::BytesFromHex(line.substr(6));
    else
      parsed.back().Problems.push_back(line);
  }
  parsed.pop_back();
  if (parsed.size() != pages.size()) {
    parsed.assign(pages.size(), ParsedPage{});
    for (ParsedPage& page : parsed) page.Problems = {"html5lib failed: " + result.Output};
  }
  return parsed;
}

// A link server with the program's commands bound, listening on a free port
// with the test key for its lifetime.
class LinkCommandServer {
 public:
  LinkCommandServer() {
    ServingApp();
    SetLinkKeyForTesting(kLinkTestKey);
    Server.SetPort(0);
    BindLinkCommands(Server);
    Server.OnWriteToLog = [this](TMiniHttpServerSpawnedSocket*, const std::string& text, bool) {
      Logs.push_back(text);
    };
    const std::string why = Server.SetActive(true);
    Active = why.empty();
    if (!Active) ADD_FAILURE() << "the link server did not start: " << why;
  }
  ~LinkCommandServer() {
    Server.SetActive(false);
    SetLinkKeyForTesting("");
  }

  // Runs the event loop until `done` answers true (at most 90 s).
  void RunUntil(const std::function<bool()>& done) {
    const std::int64_t start = SteadyMilliseconds();
    while (!done() && SteadyMilliseconds() - start < 90000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  // Sends each request with http.client on a connection of its own, waiting
  // `waitSeconds` for its reply, and answers the replies in order. With
  // `serveFolder`, Python's http.server serves that folder on 127.0.0.1
  // meanwhile, and "%ORIGIN%" in a path (plain or URL-encoded) stands for its
  // "http://127.0.0.1:port". `together` sends them all at once, each from
  // a thread of its own.
  std::vector<LinkReply> Fetch(const std::vector<LinkRequest>& requests, double waitSeconds = 20,
                               const std::string& serveFolder = {}, bool together = false) {
    std::string input;
    for (const LinkRequest& r : requests) {
      std::string headers;
      for (const auto& [n, v] : r.Headers) headers += n + ": " + v + "\n";
      input += test::HexOf(r.Method) + " " + test::HexOf(r.Path) + " " + test::HexOf(r.Body) +
               " " + test::HexOf(headers) + "\n";
    }
    const test::CommandResult result = test::RunWhileServing(
        {test::PythonPath(), "-c", kClient, std::to_string(Server.BoundPort()),
         std::to_string(waitSeconds), serveFolder, together ? "1" : "0"},
        {}, input);
    std::vector<LinkReply> replies;
    for (const std::string& line : test::OutputLines(result.Output)) {
      const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      LinkReply reply;
      reply.Status = std::stoi(line.substr(0, a));
      const auto field = [](const std::string& hex) {
        return hex == "-" ? std::string() : test::BytesFromHex(hex);
      };
      reply.Headers = field(line.substr(a + 1, b - a - 1));
      reply.Body = field(line.substr(b + 1));
      replies.push_back(reply);
    }
    replies.resize(requests.size());
    return replies;
  }
  LinkReply Get(const std::string& path) { return Fetch({LinkRequest(path)}).at(0); }

  // One request by curl: `path` (from "/" on) as given, `options` before it
  // (-d for a POST form, --path-as-is, -G --data-urlencode ...).
  LinkReply Curl(const std::string& path, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(Server.BoundPort()) + path);
    const test::CommandResult result = test::RunWhileServing(argv);
    LinkReply reply;
    const std::string& out = result.Output;
    const std::size_t end = out.find("\r\n\r\n");
    if (result.ExitCode != 0 || out.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
      return reply;
    reply.Status = std::stoi(out.substr(9, 3));
    for (std::size_t at = out.find("\r\n") + 2; at < end;) {
      const std::size_t eol = out.find("\r\n", at);
      std::string line = out.substr(at, eol - at);
      const std::size_t colon = line.find(':');
      for (std::size_t i = 0; i < colon && colon != std::string::npos; ++i)
        line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
      reply.Headers += line + "\n";
      at = eol + 2;
    }
    reply.Body = out.substr(end + 4);
    return reply;
  }

  TCategorizeHttpServer Server;
  bool Active = false;
  std::vector<std::string> Logs;

 private:
  static constexpr const char* kClient = R"PY(
import sys, http.client, socket, threading, functools, urllib.parse, http.server
port = int(sys.argv[1]); wait = float(sys.argv[2]); folder = sys.argv[3]
origin = ""
if folder:
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *a):
            pass
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                          functools.partial(Quiet, directory=folder))
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % srv.server_address[1]
together = sys.argv[4] == "1"
def one(line):
    m, p, b, h = [bytes.fromhex(x) for x in (line.split(" ") + ["", "", ""])[:4]]
    p = p.replace(b"%25ORIGIN%25", urllib.parse.quote(origin, safe="").encode())
    p = p.replace(b"%ORIGIN%", origin.encode())
    headers = {}
    for l in h.decode("latin-1").splitlines():
        n, v = l.split(": ", 1)
        headers[n] = v
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=wait)
    try:
        c.putrequest(m.decode(), p.decode("latin-1"), skip_accept_encoding=True)
        for n, v in headers.items():
            c.putheader(n, v)
        if b or m == b"POST":
            c.putheader("Content-Type", "application/x-www-form-urlencoded")
            c.putheader("Content-Length", str(len(b)))
        c.endheaders(b if b else None)
        r = c.getresponse()
        body = r.read()
        hs = "".join("%s: %s\n" % (k.lower(), v) for k, v in r.getheaders())
        result = "%d %s %s" % (r.status, hs.encode("latin-1").hex() or "-", body.hex() or "-")
    except (socket.timeout, TimeoutError, http.client.RemoteDisconnected, ConnectionResetError):
        result = "-1 - -"
    c.close()
    return result
lines = sys.stdin.read().splitlines()
results = [None] * len(lines)
def run(i):
    results[i] = one(lines[i])
if together:
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(lines))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
else:
    for i in range(len(lines)):
        run(i)
for r in results:
    print(r)
)PY";
};

}  // namespace halvorn::test
