// Direct delivery against real peers. The test runs in a network namespace of
// its own; dnsmasq there names the exchangers, and the exchangers (aiosmtpd,
// and a few raw peers for what aiosmtpd never does) listen on port 25 of
// TEST-NET addresses in a second namespace behind a veth pair, so that they
// are another machine's addresses, as real exchangers are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "classify/network_tests/address_check_support.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/dns/dns_resolver.h"
#include "foundation/net/host_names.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/text/string_list.h"
#include "foundation/time/clock.h"
#include "message/email_msg.h"
#include "support/child_process.h"
#include "support/dns_test_servers.h"
#include "support/network_namespace.h"
#include "support/test_support.h"
#include "transport/direct_to_mx.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

// The exchangers, each on port 25 of its address; every connection, command
// line and text line is logged to argv[1] as "<address> <what>":
// "CONNECT", "> " + a command, ": " + a text line as it came on the wire,
// "| " + a text line as the peer reads it (dots restored) and "DELIVERED " +
// sender + " " + recipients when the peer's DATA handler ran.
//   .1, .2 accept everything;
//   .3 refuses with 550 every recipient whose local part is not "bob...";
//   .4 refuses DATA with 554;
//   .5 answers the final "." with a line without a reply code;
//   .6 answers 451 to every recipient;
//   .7 hangs up after the final ".";
//   .8 accepts the connection and never says anything;
//   .9 greets with a reply of three lines, then accepts everything;
//   .10 greets with a line without a reply code;
//   .11 has nothing listening (the connection is refused);
//   .12 greets with 554.
const char* const kExchangers = R"PY(
import asyncio, logging, sys
from aiosmtpd.smtp import SMTP
log = open(sys.argv[1], 'a', buffering=1)
current = ['?']  # the test delivers over one connection at a time
def write(address, text):
    log.write(address + ' ' + text + '\n')

class CommandLog(logging.Handler):
    def emit(self, record):
        if record.msg == '%r >> %r':
            write(current[0], '> ' + record.args[1].decode('latin-1'))
        elif record.msg == 'DATA readline: %s':
            write(current[0], ': ' + record.args[0].rstrip(b'\r\n').decode('latin-1'))
logger = logging.getLogger('mail.log')
logger.setLevel(logging.DEBUG)
logger.addHandler(CommandLog())
logger.propagate = False

class Handler:
    def __init__(self, address, rcpt=None, final='250 OK', hang_up=False):
        self.address, self.rcpt, self.final, self.hang_up = address, rcpt, final, hang_up
    async def handle_RCPT(self, server, session, envelope, address, options):
        reply = self.rcpt(address) if self.rcpt else '250 OK'
        if reply.startswith('250'):
            envelope.rcpt_tos.append(address)
        return reply
    async def handle_DATA(self, server, session, envelope):
        for line in envelope.content.decode('latin-1').split('\r\n')[:-1]:
            write(self.address, '| ' + line)
        write(self.address, 'DELIVERED ' + envelope.mail_from + ' ' + ','.join(envelope.rcpt_tos))
        if self.hang_up:
            server.transport.abort()
        return self.final

class Peer(SMTP):
    def __init__(self, handler, refuse_data, banner):
        super().__init__(handler, hostname='peer.test', ident='ready')
        self.refuse_data, self.banner, self.greeted = refuse_data, banner, False
    async def push(self, status):
        if self.banner and not self.greeted:
            self.greeted = True
            self._writer.write(b''.join(line.encode() + b'\r\n' for line in self.banner))
            await self._writer.drain()
            return
        self.greeted = True
        await super().push(status)
    def connection_made(self, transport):
        current[0] = self.event_handler.address
        write(current[0], 'CONNECT')
        super().connection_made(transport)
    async def smtp_DATA(self, arg):
        if self.refuse_data:
            await self.push('554 5.6.0 No thanks')
            return
        await super().smtp_DATA(arg)

class Silent(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        write('203.0.113.8', 'CONNECT')

known = lambda a: '250 OK' if a.startswith('bob') else '550 5.1.1 No such user'
peers = {
    '203.0.113.1': (lambda a: Handler(a), False, None),
    '203.0.113.2': (lambda a: Handler(a), False, None),
    '203.0.113.3': (lambda a: Handler(a, known), False, None),
    '203.0.113.4': (lambda a: Handler(a), True, None),
    '203.0.113.5': (lambda a: Handler(a, final='Thank you'), False, None),
    '203.0.113.6': (lambda a: Handler(a, lambda r: '451 4.3.0 Try later'), False, None),
    '203.0.113.7': (lambda a: Handler(a, hang_up=True), False, None),
    '203.0.113.9': (lambda a: Handler(a), False,
                    ['220-peer.test welcome', '220-second line', '220 peer.test ready']),
    '203.0.113.10': (lambda a: Handler(a), False, ['Hello there']),
    '203.0.113.12': (lambda a: Handler(a), False, ['554 5.7.1 Go away']),
}

async def main():
    loop = asyncio.get_running_loop()
    for address, (make, refuse_data, banner) in peers.items():
        await loop.create_server(
            lambda a=address, m=make, r=refuse_data, b=banner: Peer(m(a), r, b), address, 25)
    await loop.create_server(Silent, '203.0.113.8', 25)
    print('PORT 25', flush=True)
    await asyncio.Event().wait()
asyncio.run(main())
)PY";

// The domains dnsmasq knows: each "<name>.test" has the exchanger
// "mx.<name>.test" at its address.
const std::pair<const char*, const char*> kDomains[] = {
    {"b", "203.0.113.1"},       {"a", "203.0.113.2"},       {"mixed", "203.0.113.3"},
    {"nodata", "203.0.113.4"},  {"garbled", "203.0.113.5"}, {"later", "203.0.113.6"},
    {"drop", "203.0.113.7"},    {"silent", "203.0.113.8"},  {"multi", "203.0.113.9"},
    {"nocode", "203.0.113.10"}, {"closed", "203.0.113.11"}, {"refuse", "203.0.113.12"},
    {"loop", "127.0.0.1"},
};

const char* const kText =
    "Received: from sender.test [192.0.2.9] by relay.test\r\n"
    "Subject: probe\r\n"
    "\r\n"
    "first\r\n"
    ".\r\n"
    ".hidden\r\n"
    "last\r\n";

// With the store and the send thread of the send thread's tests, for the
// delivery of a queued probe through the thread.
class DirectToMX : public test::SendThreadFixture {
 protected:
  void TearDown() override {
    FExchangers.Stop();
    if (!FNamespace.empty()) test::RunCommand({"ip", "netns", "del", FNamespace});
    SetDirectToMXTimeOutForTests(0);
    SetDirectDelivery({});
    SelectiveOpenRelay.store(false);
    SendThreadFixture::TearDown();
  }

  // The second namespace with the exchangers, dnsmasq and the resolver
  // pointed at it. Call inside the test's own namespace.
  void StartPeers() {
    FNamespace = "mx" + std::to_string(::getpid());
    const std::string ns = FNamespace;
    std::vector<std::vector<std::string>> commands = {
        {"ip", "netns", "add", ns},
        {"ip", "link", "add", "here0", "type", "veth", "peer", "name", "mx0", "netns", ns},
        {"ip", "addr", "add", "10.79.0.1/24", "dev", "here0"},
        {"ip", "link", "set", "here0", "up"},
        {"ip", "netns", "exec", ns, "ip", "addr", "add", "10.79.0.2/24", "dev", "mx0"},
        {"ip", "netns", "exec", ns, "ip", "link", "set", "mx0", "up"},
        {"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"},
        {"ip", "route", "add", "203.0.113.0/24", "via", "10.79.0.2"}};
    for (int n = 1; n <= 12; ++n)
      commands.push_back({"ip", "netns", "exec", ns, "ip", "addr", "add",
                          "203.0.113." + std::to_string(n) + "/32", "dev", "lo"});
    for (const auto& command : commands) {
      const test::CommandResult result = test::RunCommand(command);
      ASSERT_EQ(result.ExitCode, 0) << command[2] << " " << command[3] << ": " << result.Output;
    }

    FFolder = FTemp.Path();
    test::WriteFileBytes(FFolder + "/exchangers.py", kExchangers);
    FLog = FFolder + "/exchangers.log";
    test::ChildOptions options;
    options.WorkingFolder = FFolder;
    std::string error;
    const std::string line = test::StartAndReadFirstLine(
        FExchangers,
        {"ip", "netns", "exec", ns, test::PythonPath(), "-u", FFolder + "/exchangers.py", FLog},
        options, error);
    ASSERT_EQ(line, "PORT 25") << error;

    std::vector<std::string> records;
    for (const auto& [name, address] : kDomains) {
      const std::string domain = std::string(name) + ".test";
      records.push_back("mx-host=" + domain + ",mx." + domain + ",10");
      records.push_back("host-record=mx." + domain + "," + address);
    }
    records.push_back("mx-host=noaddr.test,mx.noaddr.test,10");
    FDns = std::make_unique<test::DnsmasqServer>(records);
    ASSERT_TRUE(FDns->Ok()) << FDns->Error();
    GlobalDnsResolver().SetPort(FDns->Port());
    GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
    // Short waits: a silent exchanger costs a second and a half.
    SetDirectToMXTimeOutForTests(1500);
  }

  // What the exchangers logged since the last call.
  std::vector<std::string> NewLog() {
    const std::string text = test::ReadFileBytes(FLog);
    std::vector<std::string> lines = test::OutputLines(text.substr(FLogRead));
    FLogRead = text.size();
    return lines;
  }

  static TEmailMsgRef Message(const std::string& rcptTo, const std::string& heloName = {}) {
    TEmailMsgRef msg = TEmailMsg::CreateContentOnly();
    msg->LoadFromStream(kText);
    msg->SetProperty("MailFrom", "sender@here.test");
    msg->SetProperty("RcptTo", rcptTo);
    if (!heloName.empty()) msg->SetProperty("HeloName", heloName);
    return msg;
  }

  test::TempFolder FTemp;
  std::string FFolder;
  std::string FLog;
  std::size_t FLogRead = 0;
  std::string FNamespace;
  test::ChildProcess FExchangers;
  std::unique_ptr<test::DnsmasqServer> FDns;
};

// Only the lines a row compares: connections, commands and the handler's
// verdicts (not the text lines).
std::vector<std::string> PeerDialogue(const std::vector<std::string>& log) {
  std::vector<std::string> kept;
  for (const std::string& line : log) {
    const std::size_t blank = line.find(' ');
    const std::string what = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (what.rfind(": ", 0) != 0 && what.rfind("| ", 0) != 0) kept.push_back(line);
  }
  return kept;
}

// One exchanger's whole dialogue for one batch: greeting to Quit.
std::vector<std::string> Delivered(const std::string& address,
                                   const std::vector<std::string>& recipients,
                                   const std::string& helo = "helo.test") {
  std::vector<std::string> lines = {address + " CONNECT", address + " > Helo " + helo,
                                    address + " > Mail From: <sender@here.test>"};
  std::string list;
  for (const std::string& r : recipients) {
    lines.push_back(address + " > Rcpt To: <" + r + ">");
    list += (list.empty() ? "" : ",") + r;
  }
  lines.push_back(address + " > Data");
  lines.push_back(address + " DELIVERED sender@here.test " + list);
  lines.push_back(address + " > Quit");
  return lines;
}

struct Row {
  std::string What;
  std::string RcptTo;
  bool Result;
  bool Permanent;
  std::string Error;
  std::string Left;                  // "RcptTo" afterwards
  std::vector<std::string> Records;  // what recordAccepted was given, in order
  std::vector<std::string> Peers;    // what the exchangers logged
  bool RecordFails = false;          // recordAccepted answers false
  bool StopFirst = false;            // the stop flag is set before the call
};

// The program's own road for a relay probe: the send thread takes the
// queued message marked "DirectToMX" and hands it to the real direct
// delivery (as the program sets it up), which asks dnsmasq for each domain's
// exchanger and delivers it there, whole, the relaying host's address taken
// out of the first line; the message then leaves the queue.
TEST_F(DirectToMX, TheSendThreadDeliversAProbeThroughTheExchangers) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  SetDirectDelivery(DeliverDirectToMX);
  SelectiveOpenRelay.store(true);
  MakeSender(25);
  QueueMessage(kText, {{"RcptTo", "b1@b.test,a1@a.test"},
                       {"MailFrom", "sender@here.test"},
                       {"HeloName", "helo.test"},
                       {TMailStore::kPropDirectToMX, "1"}});
  ASSERT_TRUE(RunSend());
  const std::vector<std::string> log = NewLog();
  std::vector<std::string> expected = Delivered("203.0.113.1", {"b1@b.test"});
  const std::vector<std::string> second = Delivered("203.0.113.2", {"a1@a.test"});
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(PeerDialogue(log), expected);
  std::vector<std::string> read;
  for (const std::string& line : log)
    if (line.rfind("203.0.113.1 | ", 0) == 0) read.push_back(line.substr(14));
  EXPECT_EQ(read, (std::vector<std::string>{"Received: from sender.test  by relay.test",
                                            "Subject: probe", "", "first", ".", ".hidden",
                                            "last"}));
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_TRUE(Notices().empty());
}

TEST_F(DirectToMX, EachDomainsExchangerGetsItsRecipients) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string b = "203.0.113.1";
  const std::string a = "203.0.113.2";
  const std::string unresolvable = ".  The following addresses were unresolvable: , ";
  // clang-format off
  const std::vector<Row> rows = {
      {"b, a, b: one delivery per domain, in the order of first appearance",
       "b1@b.test,a1@a.test,<b2@b.test>", true, true, "", "", {"a1@a.test"},
       concat(Delivered(b, {"b1@b.test", "b2@b.test"}), Delivered(a, {"a1@a.test"}))},
      {"a domain without exchanger: the other is delivered, temporary",
       "x@nomx.test,a1@a.test", false, false,
       "MX Lookup on nomx.test failed" + unresolvable + "x@nomx.test", "x@nomx.test",
       {"x@nomx.test"}, Delivered(a, {"a1@a.test"})},
      {"an exchanger without address", "y@noaddr.test", false, false,
       "MX Lookup on noaddr.test resulted in MX mx.noaddr.test which couldn't be resolved" +
           unresolvable + "y@noaddr.test",
       "y@noaddr.test", {}, {}},
      {"an exchanger at this machine's own address is never dialled", "z@loop.test", false,
       false,
       "MX Lookup on loop.test resulted in MX mx.loop.test at this machine's own address "
       "127.0.0.1.  The following addresses were not delivered to: , z@loop.test",
       "z@loop.test", {}, {}},
      {"550 to one of two: the other gets it; permanent", "eve@mixed.test,bob@mixed.test",
       false, true,
       "\"Rcpt To: <eve@mixed.test>\" rejected with \"550 5.1.1 No such user\" by 203.0.113.3 "
       "for delivery to eve@mixed.test,bob@mixed.test",
       "eve@mixed.test", {"eve@mixed.test"},
       {"203.0.113.3 CONNECT", "203.0.113.3 > Helo helo.test",
        "203.0.113.3 > Mail From: <sender@here.test>", "203.0.113.3 > Rcpt To: <eve@mixed.test>",
        "203.0.113.3 > Rcpt To: <bob@mixed.test>", "203.0.113.3 > Data",
        "203.0.113.3 DELIVERED sender@here.test bob@mixed.test", "203.0.113.3 > Quit"}},
      {"a 550 and a 451: the outcome is temporary", "eve@mixed.test,l@later.test", false, false,
       "\"Rcpt To: <eve@mixed.test>\" rejected with \"550 5.1.1 No such user\" by 203.0.113.3 "
       "for delivery to eve@mixed.test\r\n"
       "\"Rcpt To: <l@later.test>\" rejected with \"451 4.3.0 Try later\" by 203.0.113.6 "
       "for delivery to l@later.test",
       "eve@mixed.test,l@later.test", {},
       {"203.0.113.3 CONNECT", "203.0.113.3 > Helo helo.test",
        "203.0.113.3 > Mail From: <sender@here.test>", "203.0.113.3 > Rcpt To: <eve@mixed.test>",
        "203.0.113.3 > Quit", "203.0.113.6 CONNECT", "203.0.113.6 > Helo helo.test",
        "203.0.113.6 > Mail From: <sender@here.test>", "203.0.113.6 > Rcpt To: <l@later.test>",
        "203.0.113.6 > Quit"}},
      {"554 to DATA: both stay; permanent", "p@nodata.test,q@nodata.test", false, true,
       "Data command rejected with \"554 5.6.0 No thanks\" by 203.0.113.4",
       "p@nodata.test,q@nodata.test", {},
       {"203.0.113.4 CONNECT", "203.0.113.4 > Helo helo.test",
        "203.0.113.4 > Mail From: <sender@here.test>", "203.0.113.4 > Rcpt To: <p@nodata.test>",
        "203.0.113.4 > Rcpt To: <q@nodata.test>", "203.0.113.4 > Data", "203.0.113.4 > Quit"}},
      {"a reply without a code after the final \".\" is no acceptance", "g@garbled.test", false,
       false, "The email text got the unexpected reply \"Thank you\" from 203.0.113.5",
       "g@garbled.test", {},
       {"203.0.113.5 CONNECT", "203.0.113.5 > Helo helo.test",
        "203.0.113.5 > Mail From: <sender@here.test>", "203.0.113.5 > Rcpt To: <g@garbled.test>",
        "203.0.113.5 > Data", "203.0.113.5 DELIVERED sender@here.test g@garbled.test",
        "203.0.113.5 > Quit"}},
      {"the line dropped after the final \".\"", "d@drop.test", false, false,
       "Timed out waiting for confirmation that 203.0.113.7 received email", "d@drop.test", {},
       {"203.0.113.7 CONNECT", "203.0.113.7 > Helo helo.test",
        "203.0.113.7 > Mail From: <sender@here.test>", "203.0.113.7 > Rcpt To: <d@drop.test>",
        "203.0.113.7 > Data", "203.0.113.7 DELIVERED sender@here.test d@drop.test"}},
      {"a greeting of several lines", "m@multi.test", true, true, "", "", {},
       Delivered("203.0.113.9", {"m@multi.test"})},
      {"a greeting without a reply code", "h@nocode.test", false, false,
       "The banner got the unexpected reply \"Hello there\" from 203.0.113.10 for delivery to "
       "h@nocode.test",
       "h@nocode.test", {}, {"203.0.113.10 CONNECT", "203.0.113.10 > Quit"}},
      {"a refused connection", "c@closed.test", false, false,
       "Failed to connect to 203.0.113.11 for delivery to c@closed.test", "c@closed.test", {},
       {}},
      {"a greeting of 554: permanent", "r@refuse.test", false, true,
       "Connection rejected with 554 5.7.1 Go away by 203.0.113.12 for delivery to r@refuse.test",
       "r@refuse.test", {}, {"203.0.113.12 CONNECT", "203.0.113.12 > Quit"}},
      {"a silent exchanger", "s@silent.test", false, false,
       "Timed out waiting for banner from 203.0.113.8 for delivery to s@silent.test",
       "s@silent.test", {}, {"203.0.113.8 CONNECT"}},
      {"a record that fails stops before the next domain", "b1@b.test,a1@a.test", false, false,
       "Could not record the delivery to b1@b.test; delivery stopped", "a1@a.test",
       {"a1@a.test"}, Delivered(b, {"b1@b.test"}), true},
      {"stopped before it starts", "b1@b.test,a1@a.test", false, false,
       "Stopped before delivery to b1@b.test,a1@a.test", "b1@b.test,a1@a.test", {}, {}, false,
       true},
      {"no recipients", "", false, true, "No message recipients found", "", {}, {}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    TEmailMsgRef msg = Message(row.RcptTo, "helo.test");
    std::vector<std::string> records;
    std::string error = "stale";
    bool permanent = !row.Permanent;
    std::atomic<bool> stop{row.StopFirst};
    const bool result =
        DeliverDirectToMX(*msg, false, error, stop, permanent, [&](const std::string& left) {
          records.push_back(left);
          return !row.RecordFails;
        });
    EXPECT_EQ(result, row.Result);
    EXPECT_EQ(permanent, row.Permanent);
    EXPECT_EQ(error, row.Error);
    EXPECT_EQ(msg->GetProperty("RcptTo"), row.Left);
    EXPECT_EQ(records, row.Records);
    EXPECT_EQ(PeerDialogue(NewLog()), row.Peers);
  }
}

TEST_F(DirectToMX, TextOnTheWireTheGreetingAndAStop) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  const std::string b = "203.0.113.1 ";
  struct TextRow {
    bool Strip;
    std::string HeloName;
    std::string Helo;   // what the exchanger was greeted with
    std::string First;  // the first text line it got
  };
  const std::vector<TextRow> rows = {
      {false, "", GetHostNameOrLocal(), "Received: from sender.test [192.0.2.9] by relay.test"},
      // The address and its brackets go; the blanks around them stay.
      {true, "relay.test", "relay.test", "Received: from sender.test  by relay.test"},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.Strip);
    TEmailMsgRef msg = Message("b1@b.test", row.HeloName);
    std::string error;
    bool permanent = false;
    std::atomic<bool> stop{false};
    ASSERT_TRUE(DeliverDirectToMX(*msg, row.Strip, error, stop, permanent)) << error;
    std::vector<std::string> wire;
    std::vector<std::string> read;
    std::string helo;
    for (const std::string& line : NewLog()) {
      if (line.rfind(b + ": ", 0) == 0) wire.push_back(line.substr(b.size() + 2));
      if (line.rfind(b + "| ", 0) == 0) read.push_back(line.substr(b.size() + 2));
      if (line.rfind(b + "> Helo ", 0) == 0) helo = line.substr(b.size() + 7);
    }
    EXPECT_EQ(helo, row.Helo);
    // A "." line goes as ".." and the exchanger reads it back; a lone "."
    // ends the text.
    EXPECT_EQ(wire, (std::vector<std::string>{row.First, "Subject: probe", "", "first", "..",
                                              "..hidden", "last", "."}));
    EXPECT_EQ(read, (std::vector<std::string>{row.First, "Subject: probe", "", "first", ".",
                                              ".hidden", "last"}));
    // The stored message keeps its own first line.
    TStringList lines;
    msg->GetRawText(lines, true);
    EXPECT_EQ(lines[0], "Received: from sender.test [192.0.2.9] by relay.test");
  }

  // The stop flag ends a wait for a silent exchanger long before its
  // minute, and no further domain is tried.
  SetDirectToMXTimeOutForTests(0);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    test::Eventually(
        [&] { return test::ReadFileBytes(FLog).find("203.0.113.8 CONNECT") != std::string::npos; },
        30000);
    stop = true;
  });
  TEmailMsgRef msg = Message("s@silent.test,b1@b.test");
  std::string error;
  bool permanent = true;
  const std::int64_t start = SteadyMilliseconds();
  EXPECT_FALSE(DeliverDirectToMX(*msg, false, error, stop, permanent));
  const std::int64_t elapsed = test::ElapsedSince(start);
  stopper.join();
  EXPECT_LT(elapsed, 30000);
  EXPECT_FALSE(permanent);
  // The exchanger's "CONNECT" comes once the kernel has made the
  // connection; the deliverer may not have seen its connect end yet, so the
  // stop lands in the connect or in the wait for the banner.
  const std::string rest =
      " for delivery to s@silent.test\r\nStopped before delivery to b1@b.test";
  EXPECT_TRUE(error == "Timed out waiting for banner from 203.0.113.8" + rest ||
              error == "Failed to connect to 203.0.113.8" + rest)
      << error;
  EXPECT_EQ(msg->GetProperty("RcptTo"), "s@silent.test,b1@b.test");
  EXPECT_EQ(PeerDialogue(NewLog()), std::vector<std::string>{"203.0.113.8 CONNECT"});
}

// An exchanger in memory: the text after "Data" counts as one line written
// and takes the next reply.
class ScriptedExchanger : public test::ScriptedSmtp {
 public:
  using ScriptedSmtp::ScriptedSmtp;
  bool WriteStream(const std::string& stream, const TWriteProgress&) override {
    return WriteLn("<text of " + std::to_string(stream.size()) + " bytes>");
  }
};

// What each reply shape counts as, at each step; dnsmasq on 127.0.0.1 names
// the exchangers, which are never dialled.
TEST(DirectToMXReplies, OnlyAReplyCodeOfTheRightClassTakesTheMessage) {
  // In a namespace of its own, where no TEST-NET address is this machine's.
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  test::DnsmasqServer dns({"mx-host=x.test,mx.x.test,10", "host-record=mx.x.test,192.0.2.1",
                           "mx-host=y.test,mx.y.test,10", "host-record=mx.y.test,192.0.2.2",
                           "mx-host=x2.test,mx.x.test,10"});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  GlobalDnsResolver().SetPort(dns.Port());
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
  auto written = std::make_shared<std::vector<std::string>>();
  test::ServerScript script;
  SetDirectToMXClientMakerForTests(
      [&] { return std::make_unique<ScriptedExchanger>(script, written); });

  enum Step { Helo, MailFrom, RcptTo, Data, Text, Quit };
  const std::vector<std::vector<std::string>> good = {{"250 mx.x.test"}, {"250 OK"}, {"250 OK"},
                                                      {"354 Go ahead"},  {"250 OK"}, {"221 Bye"}};
  struct ReplyRow {
    Step At;
    std::vector<std::string> Reply;
    bool Result;
    bool Permanent;
    std::string Error;
  };
  const std::string toText = "The email text got the unexpected reply ";
  const std::string timedOut = "Timed out waiting for confirmation that 192.0.2.1 received email";
  const std::vector<ReplyRow> rows = {
      {Text, {"250 OK"}, true, true, ""},
      {Text, {"250-Queued", "250 as 12"}, true, true, ""},
      {Text, {"250"}, true, true, ""},
      {Text, {"Thank you"}, false, false, toText + "\"Thank you\" from 192.0.2.1"},
      {Text, {""}, false, false, toText + "\"\" from 192.0.2.1"},
      {Text, {"2500 OK"}, false, false, toText + "\"2500 OK\" from 192.0.2.1"},
      {Text, {"25O OK"}, false, false, toText + "\"25O OK\" from 192.0.2.1"},
      {Text, {"354 More"}, false, false, toText + "\"354 More\" from 192.0.2.1"},
      {Text, {"199 Hm"}, false, false, toText + "\"199 Hm\" from 192.0.2.1"},
      {Text, {"650 Odd"}, false, false, toText + "\"650 Odd\" from 192.0.2.1"},
      {Text,
       {"452 Full"},
       false,
       false,
       "Email message body rejected with \"452 Full\" by 192.0.2.1"},
      {Text,
       {"552 Too big"},
       false,
       true,
       "Email message body rejected with \"552 Too big\" by 192.0.2.1"},
      {Text, {"DROP"}, false, false, timedOut},
      {Text, {"250-Queued", "DROP"}, false, false, timedOut},
      {Text, {"~250 OK"}, false, false, timedOut},
      {RcptTo,
       {"OK"},
       false,
       false,
       "\"Rcpt To: <r@x.test>\" got the unexpected reply \"OK\" from 192.0.2.1 for delivery to "
       "r@x.test"},
      {Data,
       {"250 OK"},
       false,
       false,
       "\"Data\" got the unexpected reply \"250 OK\" from 192.0.2.1"},
      {Helo,
       {"Hi"},
       false,
       false,
       "\"Helo helo.test\" got the unexpected reply \"Hi\" from 192.0.2.1 for delivery to "
       "r@x.test"},
      {MailFrom,
       {"553 No"},
       false,
       true,
       "\"Mail From: <sender@here.test>\" rejected with \"553 No\" by 192.0.2.1 for delivery to "
       "r@x.test"},
  };
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.Reply.empty() ? "" : row.Reply.front());
    script = {true, {"220 mx.x.test ready"}, good};
    script.Replies[row.At] = row.Reply;
    written->clear();
    TEmailMsgRef msg = TEmailMsg::CreateContentOnly();
    msg->LoadFromStream(kText);
    msg->SetProperty("MailFrom", "sender@here.test");
    msg->SetProperty("HeloName", "helo.test");
    msg->SetProperty("RcptTo", "r@x.test");
    std::string error;
    bool permanent = !row.Permanent;
    std::atomic<bool> stop{false};
    EXPECT_EQ(DeliverDirectToMX(*msg, false, error, stop, permanent), row.Result);
    EXPECT_EQ(permanent, row.Permanent);
    EXPECT_EQ(error, row.Error);
    EXPECT_EQ(msg->GetProperty("RcptTo"), row.Result ? "" : "r@x.test");
    // The text goes at most once on a connection.
    EXPECT_LE(std::count_if(written->begin(), written->end(),
                            [](const std::string& l) { return l.rfind("<text", 0) == 0; }),
              1);
  }

  // A client that raises: that domain fails, temporary, and the next is
  // still tried; a record callback that raises counts as not recorded.
  class Raising : public ScriptedExchanger {
   public:
    using ScriptedExchanger::ScriptedExchanger;
    bool Connect() override {
      if (GetHost() == "192.0.2.1") throw std::runtime_error("boom");
      return ScriptedExchanger::Connect();
    }
  };
  script = {true, {"220 mx.y.test ready"}, good};
  SetDirectToMXClientMakerForTests([&] { return std::make_unique<Raising>(script, written); });
  TEmailMsgRef msg = TEmailMsg::CreateContentOnly();
  msg->LoadFromStream(kText);
  msg->SetProperty("RcptTo", "r@x.test,s@y.test,t@x2.test");
  std::string error;
  bool permanent = true;
  std::atomic<bool> stop{false};
  EXPECT_FALSE(
      DeliverDirectToMX(*msg, false, error, stop, permanent,
                        [](const std::string&) -> bool { throw std::runtime_error("disk"); }));
  EXPECT_FALSE(permanent);
  EXPECT_EQ(error,
            "Communications failure: boom\r\n"
            "Could not record the delivery to s@y.test; delivery stopped");
  EXPECT_EQ(msg->GetProperty("RcptTo"), "r@x.test,t@x2.test");
  SetDirectToMXClientMakerForTests({});
}

}  // namespace
}  // namespace halvorn
