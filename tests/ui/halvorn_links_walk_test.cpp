// The links, the link server and the block lists of the real program, used
// as a new user would, in a network namespace of the test's own: Dovecot
// holds alice's mail, the halvorn program (the test build's, offscreen, its
// own data folder) fetches and judges it and serves it to Python's poplib,
// and Chromium opens what the reader got.
//
// - The reader opens a notice's report (which names the message's backup,
//   a file that exists) and clicks its link that adds the sender to the
//   approved senders: it acts. A page of another origin replays that link,
//   alters its address and sends the same request the old way (the
//   installation's old key, no signature): the replay changes nothing new,
//   the others answer the confirmation page (which no frame shows) and
//   change nothing. Mail then delivered from the three addresses shows it:
//   only the first sender's message is whitelisted. A picture of its
//   notice at a reader's width is kept in test-scratch/output/
//   halvorn_links_walk/ (and in the folder HALVORN_KEEP_SHOTS names).
// - A thousand silent connections to the link server do not keep a click
//   of the reader's waiting.
// - dnsmasq lists a relay, and the user's own rule (hand-written into the
//   rules file beside the built-in one) holds mail whose last external
//   relay any enabled block list names. The DNS server goes silent while
//   three messages ask some 300 block-list questions: they are delivered,
//   not held. It answers again: the next message from the listed relay is
//   found listed at once and held in the Pendhold with the listing as its
//   reason; one from an unlisted relay is delivered, and its full report
//   says it is not listed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "foundation/files/install_folders.h"
#include "foundation/files/registry_settings.h"
#include "foundation/text/text_normalisation.h"
#include "message/quor_url.h"
#include "processing/rules_file.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

constexpr int kLinksStopMs = 30000;
constexpr int kLinkPort = 6173;
// The old key an earlier version wrote into the links of delivered mail.
constexpr char kOldKey[] = "00112233445566778899aabbccddeeff";
// Block-list rows the rules file holds (zones under "walk.test"), and the
// row whose zone lists the relay kListedRelay.
constexpr int kZones = 100;
constexpr int kListingZone = 5;
constexpr char kListedRelay[] = "203.0.113.7";

std::string Zone(int row) {
  return "z" + std::to_string(row) + ".walk.test";
}

// A plain-text message from the sender that came through the relays (the
// first the nearest to the sender).
std::string WalkMessage(int number, const std::string& from, const std::vector<std::string>& relays) {
  std::string text = kNumberHeader + std::to_string(number) + "\r\n";
  for (std::size_t i = relays.size(); i-- > 0;)
    text += "Received: from relay" + std::to_string(i) + ".example (relay" + std::to_string(i) +
            ".example [" + relays[i] + "])\r\n\tby mx" + std::to_string(i) +
            ".example.test; Fri, 11 Dec 2026 10:0" + std::to_string(i % 10) + ":00 +0000\r\n";
  return text + "From: " + from + "\r\nTo: alice@example.com\r\nSubject: Walk " +
         std::to_string(number) +
         "\r\nDate: Fri, 11 Dec 2026 10:10:00 +0000\r\nMessage-ID: <walk" + std::to_string(number) +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
         "Hello Alice,\r\n\r\nthe minutes of Tuesday's meeting are on the shared drive; the "
         "next meeting is on the 18th at ten, in the small room.\r\n\r\nRegards,\r\nAnn\r\n";
}

// The user's rule that holds mail from a listed relay, as a user writes it
// by hand: its test asks every enabled block list about the relay that
// handed the message to the user's network.
constexpr char kHoldRuleName[] = "Hold listed relays";
constexpr char kHoldRuleComment[] = "Mail from a relay on a block list waits in the Pendhold.";
constexpr char kHoldRules[] =
    "[RuleList]\r\nRule0=Rule-Hold listed relays\r\n\r\n"
    "[Rule-Hold listed relays]\r\nTest=Listed relay\r\nAction=Hold it\r\nEnabled=1\r\n"
    "PerformOn=0\r\nTime=1\r\n"
    "Comments=\"Mail from a relay on a block list waits in the Pendhold.\"\r\n\r\n"
    "[TestList]\r\nTest0=Test-Listed relay\r\n\r\n"
    "[Test-Listed relay]\r\nClassName=TBlackHoleTest\r\nServerName=Any enabled DNS database\r\n"
    "IPNumber=2147483647\r\n\r\n"
    "[ActionList]\r\nAction0=Action-Hold it\r\n\r\n"
    "[Action-Hold it]\r\nClassName=TSendToPendholdAction\r\n\r\n";

// The rules file: the user's hold rule and the block-list rows of the walk
// (the built-in rule, test and action are made at the start, after the
// user's rule, with the built-in rows).
std::string RulesFileText() {
  std::string text = kHoldRules;
  for (int row = 0; row < kZones; ++row)
    text += "[DNSDatabase" + std::to_string(row) + "]\r\nName=Walk list " + std::to_string(row) +
            "\r\nDomain=" + Zone(row) + "\r\nResponse=127.0.0.2\r\nMask=0\r\nEnabled=1\r\n"
            "StandardTestNumber=" + std::to_string(831 + row) + "\r\n\r\n";
  text += "[CategoryCounts]\r\n";
  for (std::size_t i = 0; i + 1 < CategoryCountKeys().size(); ++i)
    text += std::string(CategoryCountKeys()[i].Name) + "=0\r\n";
  return text + "\r\n";
}

// Every byte but letters, digits and "-._~" as %XX.
std::string Escaped(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The path of a link to the command with the pairs ("name=value",
// decoded), each escaped as a browser would send it.
std::string PathOf(const std::string& command, const std::vector<std::string>& pairs) {
  std::string path = "/" + command;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::size_t eq = pairs[i].find('=');
    path += (i == 0 ? "?" : "&") + Escaped(pairs[i].substr(0, eq)) + "=" +
            Escaped(eq == std::string::npos ? std::string() : pairs[i].substr(eq + 1));
  }
  return path;
}

// The links to the command in the page, as a browser reads them (entities
// decoded), in order.
std::vector<std::string> LinksTo(const std::string& page, const std::string& command) {
  std::vector<std::string> links;
  const std::regex href("href=\"?(http://[A-Za-z0-9.]+:" + std::to_string(kLinkPort) + "/" + command +
                        "\\?[^\" >]*)");
  for (std::sregex_iterator it(page.begin(), page.end(), href), end; it != end; ++it) {
    std::string link = (*it)[1];
    HtmlDecodeEntitiesInPlace(link);
    links.push_back(link);
  }
  return links;
}

// The path and query of a link.
std::string PathOfLink(const std::string& link) {
  const std::size_t host = link.find("://");
  return link.substr(link.find('/', host == std::string::npos ? 0 : host + 3));
}

// Opens the delivered message from a file, clicks its report button and on
// the report the link given (the one that approves the sender); then opens a page of another
// origin (served on 127.0.0.1 from a port of its own) that replays, alters
// and frames the links as it likes. Prints "tag=value" lines.
constexpr const char* kApproveAndAttack = R"PY(
import json
chromium, message, link, attack = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
def out(tag, value):
    print(tag + "=" + str(value).replace("\n", " "))
origin = cdp.serve_page(open(attack, "rb").read())
until = cdp.until
def frame(b, name):
    for child in b.page("Page.getFrameTree")["frameTree"].get("childFrames", []):
        if child["frame"].get("name") == name and child["frame"]["url"] != "about:blank":
            return child["frame"]
    return None
with cdp.Browser(chromium) as b:
    b.open("file://" + message)
    b.click('a[href*="/GetAnalysis?"]')
    out("report.title", b.evaluate("document.title"))
    out("links", b.evaluate("[...document.querySelectorAll('a')].filter(a => a.getAttribute('href') === %s)"
                            ".map(a => a.id = 'approve').length" % json.dumps(link)))
    b.click("#approve")
    out("approved.title", b.evaluate("document.title"))
    out("approved.text", b.evaluate("document.body.innerText"))
    b.open(origin + "/attack")
    until(lambda: b.evaluate("document.title") == "fetched")
    until(lambda: b.evaluate("[...document.images].every(i => i.complete)"))
    until(lambda: frame(b, "framed"))
    framed = frame(b, "framed")
    out("framed", "%s %s" % (framed["url"], framed.get("unreachableUrl", "-")) if framed else "none")
    box = b.rect("iframe[name=framed]")
    w, h, pixel = cdp.png_pixels(b.screenshot())
    out("framed.colours", len(cdp.colours(pixel, box[0] + 2, box[1] + 2,
                                          box[0] + box[2] - 2, box[1] + box[3] - 2, 2)))
)PY";

// The delivered message at a reader's width of 800 pixels: how many lines
// the whitelisted sentence takes, and a picture of it.
constexpr const char* kWhitelistedView = R"PY(
chromium, message, shot = sys.argv[2], sys.argv[3], sys.argv[4]
with cdp.Browser(chromium, width=800, height=600) as b:
    b.open("file://" + message)
    lines = b.font_lines("whitelisted because", "center")
    print("lines=%d" % lines)
    png = b.screenshot()
    open(shot, "wb").write(png)
    w, h, pixel = cdp.png_pixels(png)
    print("colours=%d" % len(cdp.colours(pixel, 0, 0, w, h, 4)))
)PY";

class HalvornLinksWalk : public testing::Test {
 protected:
  // Inside the namespace: dnsmasq listing kListedRelay in one zone, Dovecot
  // for alice, and a data folder with the accounts, the rules and the old
  // link key in registry.ini.
  void Prepare() {
    const std::string reversed = "7.113.0.203";
    FDns = std::make_unique<PrivateNetworkDns>(std::vector<std::string>{
        "local-ttl=300", "host-record=" + reversed + "." + Zone(kListingZone) + ",127.0.0.2"});
    ASSERT_TRUE(FDns->Ok()) << FDns->Error();
    FDovecot = AlicesDovecot();
    ASSERT_TRUE(FDovecot->Ok()) << FDovecot->Error();
    FHome = DataFolderWithAccounts(FRoot, kMailFlowRemotePort);
    ASSERT_FALSE(FHome.empty());
    ASSERT_TRUE(WriteFileBytes(FHome + "/QuorSettings.txt", ""));
    ASSERT_TRUE(WriteFileBytes(FHome + "/QuorRules.txt", RulesFileText()));
    ScopedEnv env("HALVORN_HOME", FHome);
    ResetFolderCachesForTests();
    ASSERT_TRUE(RegWriteString("HttpServer", "LinkKey", kOldKey));
    ResetFolderCachesForTests();
  }

  void AddMail(int number, const std::string& from, const std::vector<std::string>& relays) {
    EXPECT_TRUE(FDovecot->AddMessage("alice", "m" + std::to_string(100 + number),
                                     WalkMessage(number, from, relays)));
  }

  // The numbers of the messages the Pendhold holds.
  std::set<int> Held() {
    ScopedEnv env("HALVORN_HOME", FHome);
    ResetFolderCachesForTests();
    std::set<int> held;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(GetPendholdDir(kSingleUserName), error)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".eml" && name[0] != '.')
        held.insert(MessageNumber(ReadFileBytes(entry.path().string())));
    }
    ResetFolderCachesForTests();
    return held;
  }

  // Logs in until every message of `numbers` was read or is held, then
  // deletes what was read in a last session. Answers the text of each
  // message read, by number.
  std::map<int, std::string> ReadAll(const std::vector<int>& numbers) {
    std::vector<ReaderMessage> read;
    const auto arrived = [&] {
      std::set<int> seen = Held();
      for (const ReaderMessage& message : read) seen.insert(MessageNumber(message.Text));
      return std::all_of(numbers.begin(), numbers.end(),
                         [&](int number) { return seen.count(number) > 0; });
    };
    // A login waits at most 10 s for the download and the processing.
    EXPECT_TRUE(Eventually(
        [&] {
          read = ReadMailFlow();
          return arrived();
        },
        120000))
        << FProgram->LogText();
    std::string uidls;
    for (const ReaderMessage& message : read) uidls += (uidls.empty() ? "" : ",") + message.Uidl;
    std::map<int, std::string> byNumber;
    for (const ReaderMessage& message : ReadMailFlow(uidls))
      byNumber[MessageNumber(message.Text)] = message.Text;
    return byNumber;
  }

  // How many lines of the program's log hold the text.
  int LogCount(const std::string& text) {
    const std::string log = FProgram->LogText();
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++count;
    return count;
  }

  TempFolder FRoot;
  std::string FHome;
  std::unique_ptr<PrivateNetworkDns> FDns;
  std::unique_ptr<DovecotServer> FDovecot;
  std::unique_ptr<HalvornRun> FProgram;
};

// A socket connected to the link server, or -1; it never sends.
int SilentConnection() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kLinkPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many connections wait in the link server's queue of the loopback's
// IPv4 address, not yet taken in by the program (/proc/net/tcp: the
// listening socket's receive queue); -1 when it does not listen.
int ListenQueue() {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", kLinkPort);
  for (const std::string& line : OutputLines(ReadFileBytes("/proc/net/tcp"))) {
    std::istringstream fields(line);
    std::string number, address, remote, state, queues;
    fields >> number >> address >> remote >> state >> queues;
    if (address == local && state == "0A" && queues.find(':') != std::string::npos)
      return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return -1;
}

// Whether the server closed the connection (its end read, or reset).
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The descriptor limit raised for the crowd of connections; put back when
// it goes.
class RaisedDescriptorLimit {
 public:
  RaisedDescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &FOld);
    rlimit raised = FOld;
    if (raised.rlim_cur < 4096) raised.rlim_cur = std::min<rlim_t>(4096, raised.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~RaisedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &FOld); }

 private:
  rlimit FOld{};
};

TEST_F(HalvornLinksWalk, LinksDoWhatTheySayTheServerServesACrowdAndBlockListsRecover) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  const std::string chromium = "/usr/bin/chromium";
  if (::access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  if (RunCommand({"curl", "--version"}).ExitCode != 0) GTEST_SKIP() << "curl is not installed";
  Prepare();
  if (HasFatalFailure()) return;
  const std::string ann = "ann@example.org";
  const std::string mallory = "mallory@example.net";
  const std::string oldie = "oldie@example.net";
  const std::vector<std::string> unlisted = {"198.51.100.1"};

  // 1. Ann's first message; the program fetches it at its start.
  AddMail(1, "Ann Example <" + ann + ">", unlisted);
  FProgram = std::make_unique<HalvornRun>(FHome);
  {
    // Started as a desktop session starts programs: 1024 descriptors unless
    // the program asks for more.
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit desktop = old;
    desktop.rlim_cur = std::min<rlim_t>(1024, old.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &desktop);
    const bool started = FProgram->Start();
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(started);
  }
  ASSERT_TRUE(FProgram->WaitForLog("The POP3 server listens on port 110"))
      << FProgram->LogText() << FProgram->Output();
  std::map<int, std::string> read = ReadAll({1});
  ASSERT_EQ(read.count(1), 1u) << FProgram->LogText();
  const std::string html = HtmlPartOf(read[1]);
  const std::string target = "http://127.0.0.1:" + std::to_string(kLinkPort);

  // The notice's report, as its "View Report" button opens it: it names the
  // backup of the message, which exists, and has the link that approves Ann.
  const std::vector<std::string> reportLinks = LinksTo(html, "GetAnalysis");
  ASSERT_EQ(reportLinks.size(), 1u) << html;
  const CommandResult report = RunCommand(
      {"curl", "-sS", "--max-time", "20", target + PathOfLink(reportLinks.front())}, {}, 30000);
  ASSERT_EQ(report.ExitCode, 0) << report.Output;
  std::smatch stored;
  ASSERT_TRUE(std::regex_search(report.Output, stored,
                                std::regex("The message is stored locally at: ([^<\r\n]*)")))
      << report.Output;
  std::string backup = stored[1];
  HtmlDecodeEntitiesInPlace(backup);
  EXPECT_EQ(backup.find('\\'), std::string::npos) << backup;
  EXPECT_TRUE(std::filesystem::is_regular_file(backup)) << backup;
  std::string link;
  TQuorUrl parsed;
  for (const std::string& candidate : LinksTo(report.Output, "ListAddress")) {
    TQuorUrl url;
    url.SetUrl(candidate);
    if (url.Values("ListName") == "{Approved Senders}") {
      link = candidate;
      parsed = url;
    }
  }
  ASSERT_FALSE(link.empty()) << report.Output;
  EXPECT_EQ(parsed.Values("Addresses"), ann) << link;
  ASSERT_FALSE(parsed.Values("LinkSig").empty()) << link;
  EXPECT_EQ(link.find("LinkKey"), std::string::npos) << link;
  EXPECT_EQ(html.find(kOldKey), std::string::npos);
  EXPECT_EQ(report.Output.find(kOldKey), std::string::npos);
  const std::vector<std::string> pairs = {
      "UserId=" + parsed.Values("UserId"), "Addresses=" + parsed.Values("Addresses"),
      "ListName=" + parsed.Values("ListName"), "RemoveListName=" + parsed.Values("RemoveListName")};

  // 2. The reader opens the report from the notice and approves Ann there;
  // another origin replays the link, alters its address to Mallory's and
  // sends Oldie's the old way, with the old key and no signature.
  const std::string path = PathOfLink(link);
  std::vector<std::string> alteredPairs = pairs;
  alteredPairs[1] = "Addresses=" + mallory;
  alteredPairs.push_back("LinkSig=" + parsed.Values("LinkSig"));
  const std::string altered = PathOf("ListAddress", alteredPairs);
  std::vector<std::string> oldPairs = pairs;
  oldPairs[1] = "Addresses=" + oldie;
  oldPairs.insert(oldPairs.begin(), std::string("LinkKey=") + kOldKey);
  const std::string old = PathOf("ListAddress", oldPairs);
  const std::string attack =
      "<html><body>\n<img src=\"" + target + path + "\">\n<img src=\"" + target + altered +
      "\">\n<script>fetch(\"" + target + old +
      "\", {mode: \"no-cors\"}).catch(() => {}).finally(() => { document.title = \"fetched\"; });"
      "</script>\n<iframe name=\"framed\" src=\"" + target + altered +
      "\" width=\"600\" height=\"400\"></iframe></body></html>";
  const std::string view = FRoot.Sub("view");
  std::filesystem::create_directories(view);
  ASSERT_TRUE(WriteFileBytes(view + "/message1.html", html));
  ASSERT_TRUE(WriteFileBytes(view + "/attack.html", attack));
  const CommandResult clicked =
      RunPythonModule("chromium_pipe", "cdp", kApproveAndAttack, {},
                      {chromium, view + "/message1.html", link, view + "/attack.html"});
  ASSERT_EQ(clicked.ExitCode, 0) << clicked.Output << FProgram->LogText();
  std::map<std::string, std::string> v = OutputValues(clicked.Output);
  EXPECT_EQ(v["links"], "1") << clicked.Output;
  EXPECT_NE(v["approved.text"].find(ann), std::string::npos) << clicked.Output;
  EXPECT_EQ(v["approved.title"].find("Confirm"), std::string::npos) << clicked.Output;
  // The frame holds the browser's blank error page, not the server's.
  EXPECT_EQ(v["framed"].rfind("chrome-error://chromewebdata/ " + target + "/ListAddress?", 0), 0u)
      << clicked.Output;
  EXPECT_LE(std::atoi(v["framed.colours"].c_str()), 3) << clicked.Output;

  // The altered and the old link, read as a person would open them: the
  // confirmation page, which says what it would do and may not be framed.
  for (const auto& [request, address] :
       {std::pair<std::string, std::string>{altered, mallory}, {old, oldie}}) {
    const CommandResult page =
        RunCommand({"curl", "-sS", "-D", "-", "--max-time", "20", target + request}, {}, 30000);
    SCOPED_TRACE(request);
    ASSERT_EQ(page.ExitCode, 0) << page.Output;
    EXPECT_EQ(page.Output.rfind("HTTP/1.1 200", 0), 0u) << page.Output;
    EXPECT_NE(page.Output.find("X-Frame-Options: DENY"), std::string::npos) << page.Output;
    EXPECT_NE(page.Output.find("frame-ancestors 'none'"), std::string::npos) << page.Output;
    EXPECT_NE(page.Output.find("<title>Halvorn - Please Confirm</title>"), std::string::npos)
        << page.Output;
    EXPECT_NE(page.Output.find("add addresses to a list or remove them from one"),
              std::string::npos);
    EXPECT_NE(page.Output.find(address), std::string::npos);
    EXPECT_EQ(page.Output.find(kOldKey), std::string::npos);
  }

  // The other origin's page loaded each as a part of itself (the replay and
  // the altered link as pictures, the old one by a script, the altered one
  // in a frame): each refused, signed or not; the altered and the old link
  // asked first here. (The log is written behind.)
  const std::string waits =
      "Link server: A request for \"\"ListAddress\"\" without a valid signature waits for "
      "confirmation";
  const std::string parts =
      "Refused a request for \"\"ListAddress\"\": requested as a part of a page";
  Eventually([&] { return LogCount(waits) >= 2 && LogCount(parts) >= 4; }, 15000);
  EXPECT_EQ(LogCount(waits), 2) << FProgram->LogText();
  EXPECT_EQ(LogCount(parts), 4) << FProgram->LogText();
  EXPECT_EQ(LogCount("Refused a request"), 4) << FProgram->LogText();

  // 3. Mail from the three: only Ann's is whitelisted.
  AddMail(2, "Ann Example <" + ann + ">", unlisted);
  AddMail(3, "Mallory <" + mallory + ">", unlisted);
  AddMail(4, "Oldie <" + oldie + ">", unlisted);
  read = ReadAll({2, 3, 4});
  const std::string whitelisted = "This email was whitelisted because it is from an Approved Sender.";
  for (const int number : {2, 3, 4}) {
    SCOPED_TRACE("message " + std::to_string(number));
    ASSERT_EQ(read.count(number), 1u) << FProgram->LogText();
    EXPECT_EQ(HtmlPartOf(read[number]).find(whitelisted) != std::string::npos, number == 2)
        << HtmlPartOf(read[number]);
  }
  // Ann's notice at a reader's width: the sentence wraps at the page's
  // width, not a word a line. The picture is kept for review.
  ASSERT_TRUE(WriteFileBytes(view + "/message2.html", HtmlPartOf(read[2])));
  const std::string shot = OutputFolder("halvorn_links_walk") + "/whitelisted.png";
  const CommandResult shown = RunPythonModule("chromium_pipe", "cdp", kWhitelistedView, {},
                                              {chromium, view + "/message2.html", shot});
  ASSERT_EQ(shown.ExitCode, 0) << shown.Output;
  v = OutputValues(shown.Output);
  EXPECT_GE(std::atoi(v["lines"].c_str()), 1) << shown.Output;
  EXPECT_LE(std::atoi(v["lines"].c_str()), 3) << shown.Output;
  EXPECT_GT(std::atoi(v["colours"].c_str()), 2) << shown.Output;
  if (const char* keep = std::getenv("HALVORN_KEEP_SHOTS"))
    std::filesystem::copy_file(shot, std::string(keep) + "/whitelisted.png",
                               std::filesystem::copy_options::overwrite_existing);

  // 4. A thousand connections that never send; the reader's click is
  // still served at once (5 tries of a second), the longest idle
  // connection closed for it.
  {
    RaisedDescriptorLimit limit;
    std::vector<int> crowd;
    for (int i = 0; i < 1000; ++i) {
      const int fd = SilentConnection();
      ASSERT_GE(fd, 0) << std::strerror(errno);
      crowd.push_back(fd);
    }
    // Every one connected and taken in by the program (the bound only ends
    // a hung test).
    EXPECT_TRUE(Eventually(
        [&] {
          return std::all_of(crowd.begin(), crowd.end(),
                             [](int fd) {
                               pollfd p{fd, POLLOUT, 0};
                               return ::poll(&p, 1, 0) == 1;
                             }) &&
                 ListenQueue() == 0;
        },
        60000))
        << ListenQueue();
    std::string served;
    for (int attempt = 0; attempt < 5 && served.rfind("200 ", 0) != 0; ++attempt) {
      served = RunCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                           "--max-time", "1", target + path},
                          {}, 10000)
                   .Output;
    }
    EXPECT_EQ(served.rfind("200 ", 0), 0u) << served << "\n" << FProgram->LogText();
    int closed = 0;
    EXPECT_TRUE(Eventually(
        [&] {
          closed = static_cast<int>(std::count_if(crowd.begin(), crowd.end(), ClosedByServer));
          return closed > 0;
        },
        10000));
    for (const int fd : crowd) ::close(fd);
  }

  // 5. The DNS server goes silent while three messages ask their
  // block-list questions (105 lists each, over 300 in all, left unanswered
  // once their messages are judged); the messages pass, unlisted, and are
  // delivered. The server answers again, and the next message from the
  // listed relay is found listed at once and held by the user's rule (the
  // rule pass ends there, so the built-in rule never sees it); the same
  // from an unlisted relay is not listed and is delivered.
  ASSERT_TRUE(FDns->Silence()) << FDns->Error();
  std::vector<int> silent;
  for (int number = 5; number <= 7; ++number) {
    AddMail(number, "Bulk Sender <bulk@example.com>",
            {"198.51.100." + std::to_string(100 + number)});
    silent.push_back(number);
  }
  read = ReadAll(silent);
  for (const int number : silent) EXPECT_EQ(read.count(number), 1u) << number;
  EXPECT_TRUE(Held().empty()) << FProgram->LogText();
  ASSERT_TRUE(FDns->Restart()) << FDns->Error();
  AddMail(12, "Bulk Sender <bulk@example.com>", {kListedRelay});
  AddMail(13, "Bulk Sender <bulk@example.com>", {"198.51.100.3"});
  read = ReadAll({12, 13});
  EXPECT_GE(FDns->QueriesFor("A", "7.113.0.203." + Zone(kListingZone)), 1) << FDns->LogText();
  // 12 is held, not delivered; its reason is the rule's comment and the
  // test's finding.
  EXPECT_EQ(read.count(12), 0u) << HtmlPartOf(read[12]);
  const std::map<int, std::string> held = HeldReasons(FHome);
  EXPECT_EQ(held.size(), 1u);
  ASSERT_EQ(held.count(12), 1u) << FProgram->LogText();
  EXPECT_NE(held.at(12).find(kHoldRuleComment), std::string::npos) << held.at(12);
  EXPECT_NE(held.at(12).find("It was found to have come from a server listed in 1 databases"),
            std::string::npos)
      << held.at(12);
  EXPECT_GE(LogCount("Walk 12 was listed in 1 databases"), 1) << FProgram->LogText();
  EXPECT_EQ(LogCount("Walk 13was listed"), 0) << FProgram->LogText();
  // 13 is delivered; its full report (from the notice's report) says it
  // is not listed.
  ASSERT_EQ(read.count(13), 1u) << FProgram->LogText();
  const std::vector<std::string> links = LinksTo(HtmlPartOf(read[13]), "GetAnalysis");
  ASSERT_EQ(links.size(), 1u);
  const CommandResult summary = RunCommand(
      {"curl", "-sS", "--max-time", "20", target + PathOfLink(links.front())}, {}, 30000);
  const std::vector<std::string> full = LinksTo(summary.Output, "GetReport");
  ASSERT_EQ(full.size(), 1u) << summary.Output;
  const CommandResult page =
      RunCommand({"curl", "-sS", "--max-time", "20", target + PathOfLink(full.front())}, {}, 30000);
  EXPECT_NE(page.Output.find(std::string("<th colspan=\"3\"> ") + kHoldRuleName + "</th>"),
            std::string::npos)
      << page.Output;
  EXPECT_NE(page.Output.find("did <i>not</i> perform Action"), std::string::npos) << page.Output;
  EXPECT_EQ(page.Output.find("come from a server listed in"), std::string::npos) << page.Output;

  EXPECT_EQ(FProgram->Signal(SIGTERM, kLinksStopMs), 0) << FProgram->Output();
  EXPECT_EQ(FProgram->LogText().find("answered Abort"), std::string::npos) << FProgram->LogText();
  RemoveIgnoreRecord(FHome);
}

}  // namespace
}  // namespace halvorn::test
