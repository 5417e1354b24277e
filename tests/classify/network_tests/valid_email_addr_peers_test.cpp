// The return-address check against real peers, each test in a network of
// its own: dnsmasq answers for domains under ".test", SMTP servers (aiosmtpd,
// and scripted Python peers for wire forms aiosmtpd never sends) listen on
// port 25 of TEST-NET addresses added to the loopback, and a dnspython server
// gives the replies no well-behaved DNS server sends.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "classify/network_tests/address_check_support.h"
#include "classify/network_tests/valid_email_addr.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/dns/dns_resolver.h"
#include "foundation/net/host_names.h"
#include "foundation/text/string_list.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "support/dns_test_servers.h"
#include "support/network_namespace.h"
#include "support/scripted_tcp_server.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::Concat;
using test::Transcript;

// Hostile DNS on 127.0.0.1: one misbehaviour per name; other names are
// unknown.
const std::string kHostileDns = test::UdpServerScript(R"PY(
import dns.flags, dns.message, dns.rcode, dns.rdatatype, dns.rrset
while True:
    data, addr = s.recvfrom(4096)
    q = dns.message.from_wire(data)
    name = q.question[0].name.to_text(omit_final_dot=True).lower()
    qtype = dns.rdatatype.to_text(q.question[0].rdtype)
    log.write(qtype + ' ' + name + '\n')
    r = dns.message.make_response(q)
    mx = q.question[0].rdtype == dns.rdatatype.MX
    if name == 'silent.test':
        continue
    if name == 'servfail.test':
        r.set_rcode(dns.rcode.SERVFAIL)
    elif name == 'dotted.test' and mx:
        r.answer.append(dns.rrset.from_text(name + '.', 0, 'IN', 'MX', '10 203.0.113.7.'))
    elif name == 'truncated.test':
        r.flags |= dns.flags.TC
    elif name == 'wrongid.test':
        r.id = (q.id + 1) % 65536
        r.answer.append(dns.rrset.from_text(name + '.', 0, 'IN', 'MX', '10 mx.wrongid.test.'))
    elif name == 'huge.test' and mx:
        r.answer.append(dns.rrset.from_text(name + '.', 0, 'IN', 'MX',
            *['%d mx%03d.huge.test.' % (200 - i, i) for i in range(150)]))
    elif name == 'garbage.test':
        s.sendto(data[:2] + bytes(range(256)) * 2, addr)
        continue
    else:
        r.set_rcode(dns.rcode.NXDOMAIN)
    s.sendto(r.to_wire(max_size=65535), addr)
)PY");

class AddressCheckPeers : public test::AddressCheckFixture {
 protected:
  // The global resolver asks only the server on 127.0.0.1:port.
  static void UseDns(std::uint16_t port) {
    GlobalDnsResolver().SetPort(port);
    GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
  }

  static TValidEmailAddrRec Check(const std::string& address, TEAddrCheckLevel requested) {
    ClearAddressCache();
    TAddrCheckState state;
    CheckEmailAddress(address, requested, state, nullptr);
    return state.Snapshot();
  }

  // Short waits: a silent peer costs a second, not twenty. No retries, so
  // the one connect attempt keeps to its 1.2 s (the socket stretches each
  // of several short attempts to 10 s).
  TScopedAddrCheckTimes Times{{60000, 1500, 1500, 1200, 0, 4000}};
};

// The lines of `log` that start with `address` + " ", without that.
std::vector<std::string> LinesOf(const std::string& log, const std::string& address) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.rfind(address + " ", 0) == 0) lines.push_back(line.substr(address.size() + 1));
    start = end + 1;
  }
  return lines;
}

// The probe's random number (0 to 998) as "N": the resolver draws from the
// same source, so the number cannot be foreseen.
std::string WithoutProbeNumbers(const std::string& text) {
  static const std::regex probe("WillYouAcceptMailForAnyone([0-9]+)@");
  for (std::sregex_iterator it(text.begin(), text.end(), probe), end; it != end; ++it)
    EXPECT_LT(std::stoi((*it)[1].str()), 999) << text;
  return std::regex_replace(text, probe, "WillYouAcceptMailForAnyoneN@");
}

struct PeerCase {
  std::string Address;
  TEAddrCheckLevel Requested;
  TEAddrCheckLevel Level;
  TEAddrResult Result;
  int CatchAll;
  std::string MailServer;
  std::string MailServerIP;
  std::string HostIP;
  std::vector<std::string> Tail;  // the transcript after its first line
};

void ExpectOutcome(const PeerCase& c, const TValidEmailAddrRec& r) {
  EXPECT_EQ(r.Address, c.Address);
  EXPECT_EQ(AddrCheckLevelName(r.Level), std::string(AddrCheckLevelName(c.Level)));
  EXPECT_EQ(AddrResultName(r.Result), std::string(AddrResultName(c.Result)));
  EXPECT_EQ(static_cast<int>(r.CatchAll), c.CatchAll);
  EXPECT_EQ(r.MailServer, c.MailServer);
  EXPECT_EQ(IPToStr(r.MailServerIP), c.MailServerIP);
  EXPECT_EQ(IPToStr(r.HostIP), c.HostIP);
  EXPECT_EQ(WithoutProbeNumbers(r.Transcript),
            Transcript(Concat({"Checking email address \"" + c.Address + "\""}, c.Tail)));
}

TEST_F(AddressCheckPeers, DialogueWithAiosmtpd) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_TRUE(test::AddTestNetAddresses(9));
  // 198.51.100.0/24 goes to the loopback, where nothing owns it: a black hole.
  ASSERT_EQ(test::RunCommand({"ip", "route", "add", "198.51.100.0/24", "dev", "lo"}).ExitCode, 0);
  std::vector<std::string> records;
  const std::pair<const char*, const char*> servers[] = {
      {"accept", "203.0.113.1"}, {"known", "203.0.113.2"},   {"later", "203.0.113.3"},
      {"busy", "203.0.113.4"},   {"hostile", "203.0.113.5"}, {"full", "203.0.113.6"},
      {"drop", "203.0.113.7"},   {"refused", "203.0.113.9"}, {"hole", "198.51.100.1"},
      {"loop", "127.0.0.1"}};
  for (const auto& [name, ip] : servers) {
    const std::string domain = std::string(name) + ".test";
    records.push_back("mx-host=" + domain + ",mx." + domain + ",10");
    records.push_back("host-record=mx." + domain + "," + ip);
  }
  records.push_back("mx-host=noaddr.test,mx.noaddr.test,10");
  records.push_back("host-record=direct.test,203.0.113.1");
  test::DnsmasqServer dns(records);
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  UseDns(dns.Port());
  test::ScriptedUdpServer smtp(test::kSmtpPeers);
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();

  auto probe = [&](const std::string& domain) {
    return "RCPT TO: <WillYouAcceptMailForAnyoneN@" + domain + ">";
  };
  const std::vector<std::string> valid = {"Address has a valid format."};
  auto mx = [&](const std::string& domain, const std::string& ip) {
    return Concat(valid,
                  {"Found mail server \"mx." + domain + "\"", "Found mail server IP of " + ip});
  };
  const std::string banner = "Read banner:220 peer.test ready";
  auto upTo = [&](const std::string& domain, const std::string& ip, int level,
                  const std::string& user = "bob") {
    std::vector<std::string> t = mx(domain, ip);
    const std::vector<std::string> steps = {banner,
                                            "Wrote: HELO helo.test",
                                            "Read HELO response: 250 peer.test",
                                            "Wrote: MAIL FROM: <>",
                                            "Read MAIL FROM response: 250 OK",
                                            "Wrote: RCPT TO: <" + user + "@" + domain + ">",
                                            "Read RCPT TO response: 250 OK"};
    const int count[] = {0, 0, 0, 0, 0, 1, 3, 5, 7};
    if (level < 9) t.insert(t.end(), steps.begin(), steps.begin() + count[level]);
    return t;
  };
  const std::vector<std::string> data = {"Wrote: DATA",
                                         "Read DATA response: 354 End data with <CR><LF>.<CR><LF>",
                                         "Wrote: Email contents", "Disconnected."};
  const std::string a = "203.0.113.1";
  const std::vector<PeerCase> cases = {
      // Each level against the accepting server.
      {"bob@accept.test", acl_Cache, acl_Cache, ear_TransError, 2, "", "0.0.0.0", "0.0.0.0", {}},
      {"bob@accept.test", acl_Format, acl_Format, ear_Valid, 2, "", "0.0.0.0", "0.0.0.0", valid},
      {"bob@accept.test", acl_MXLookup, acl_MXLookup, ear_Valid, 2, "mx.accept.test", "0.0.0.0",
       "0.0.0.0", Concat(valid, {"Found mail server \"mx.accept.test\""})},
      {"bob@accept.test", acl_MXResolve, acl_MXResolve, ear_Valid, 2, "mx.accept.test", a,
       "0.0.0.0", upTo("accept.test", a, 3)},
      {"bob@accept.test", acl_Connect, acl_Connect, ear_Valid, 2, "mx.accept.test", a, "0.0.0.0",
       upTo("accept.test", a, 4)},
      {"bob@accept.test", acl_Banner, acl_Banner, ear_Valid, 2, "mx.accept.test", a, "0.0.0.0",
       upTo("accept.test", a, 5)},
      {"bob@accept.test", acl_Helo, acl_Helo, ear_Valid, 2, "mx.accept.test", a, "0.0.0.0",
       upTo("accept.test", a, 6)},
      {"bob@accept.test", acl_MailFrom, acl_MailFrom, ear_Valid, 2, "mx.accept.test", a, "0.0.0.0",
       upTo("accept.test", a, 7)},
      {"bob@accept.test", acl_RcptTo, acl_RcptTo, ear_Valid, 2, "mx.accept.test", a, "0.0.0.0",
       upTo("accept.test", a, 8)},
      {"bob@accept.test", acl_Data, acl_Data, ear_Valid, 0, "mx.accept.test", a, "0.0.0.0",
       Concat(upTo("accept.test", a, 8),
              Concat({"Wrote: " + probe("accept.test"), "Read RCPT TO response: 250 OK"}, data))},
      // Known recipients only: the probe finds a server that rejects.
      {"bob@known.test", acl_Data, acl_Data, ear_Valid, 1, "mx.known.test", "203.0.113.2",
       "0.0.0.0",
       Concat(
           upTo("known.test", "203.0.113.2", 8),
           Concat({"Wrote: " + probe("known.test"), "Read RCPT TO response: 550 5.1.1 No such user",
                   "RCPT TO permenantly rejected."},
                  data))},
      {"eve@known.test", acl_Data, acl_RcptTo, ear_PermError, 2, "mx.known.test", "203.0.113.2",
       "0.0.0.0",
       Concat(upTo("known.test", "203.0.113.2", 7, "eve"),
              {"Wrote: RCPT TO: <eve@known.test>", "Read RCPT TO response: 550 5.1.1 No such user",
               "RCPT TO permenantly rejected."})},
      {"bob@later.test", acl_Data, acl_RcptTo, ear_TransError, 2, "mx.later.test", "203.0.113.3",
       "0.0.0.0",
       Concat(upTo("later.test", "203.0.113.3", 7),
              {"Wrote: RCPT TO: <bob@later.test>", "Read RCPT TO response: 451 4.3.0 Try later",
               "RCPT TO temporarily rejected."})},
      {"bob@busy.test", acl_Data, acl_Banner, ear_TransError, 2, "mx.busy.test", "203.0.113.4",
       "0.0.0.0",
       Concat(mx("busy.test", "203.0.113.4"),
              {"Read banner:421 4.3.2 Busy", "Temporarily rejected by the banner.."})},
      {"bob@hostile.test", acl_Data, acl_Banner, ear_PermError, 2, "mx.hostile.test", "203.0.113.5",
       "0.0.0.0",
       Concat(mx("hostile.test", "203.0.113.5"),
              {"Read banner:554 5.7.1 Go away", "Permenantly rejected by the banner."})},
      {"bob@full.test", acl_Data, acl_Data, ear_Valid, 0, "mx.full.test", "203.0.113.6", "0.0.0.0",
       Concat(upTo("full.test", "203.0.113.6", 8),
              Concat({"Wrote: " + probe("full.test"),
                      "Read RCPT TO response: 452 Too many recipients", "RCPT TO reply ambiguous"},
                     data))},
      {"bob@drop.test", acl_Data, acl_MailFrom, ear_Timeout, 2, "mx.drop.test", "203.0.113.7",
       "0.0.0.0",
       Concat(upTo("drop.test", "203.0.113.7", 6),
              {"Wrote: MAIL FROM: <>", "Failed to read MAIL FROM response."})},
      // No mail exchanger: straight to the domain's own address.
      {"bob@direct.test", acl_Data, acl_Data, ear_Valid, 0, "", "0.0.0.0", a,
       Concat(Concat(valid, {"Address has no mail server associated with it.",
                             "Host doesn't have a mail server registered to it.  Attempting direct "
                             "connection...",
                             "Found host IP of 203.0.113.1", banner, "Wrote: HELO helo.test",
                             "Read HELO response: 250 peer.test", "Wrote: MAIL FROM: <>",
                             "Read MAIL FROM response: 250 OK", "Wrote: RCPT TO: <bob@direct.test>",
                             "Read RCPT TO response: 250 OK", "Wrote: " + probe("direct.test"),
                             "Read RCPT TO response: 250 OK"}),
              data)},
      {"bob@noaddr.test", acl_Data, acl_MXResolve, ear_PermError, 2, "mx.noaddr.test", "0.0.0.0",
       "0.0.0.0",
       Concat(valid,
              {"Found mail server \"mx.noaddr.test\"", "Mail server doesn't have an IP address."})},
      {"bob@loop.test", acl_Data, acl_MXResolve, ear_PermError, 2, "mx.loop.test", "127.0.0.1",
       "0.0.0.0",
       Concat(mx("loop.test", "127.0.0.1"), {"Mail server address is this computer (127.0.0.1)."})},
      {"bob@refused.test", acl_Data, acl_Connect, ear_PermError, 2, "mx.refused.test",
       "203.0.113.9", "0.0.0.0",
       Concat(mx("refused.test", "203.0.113.9"), {"Failed to connect to mail server."})},
      {"bob@hole.test", acl_Data, acl_Connect, ear_PermError, 2, "mx.hole.test", "198.51.100.1",
       "0.0.0.0", Concat(mx("hole.test", "198.51.100.1"), {"Failed to connect to mail server."})},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.Address + " " + AddrCheckLevelName(c.Requested));
    ExpectOutcome(c, Check(c.Address, c.Requested));
  }

  // The server saw each command exactly as written, never QUIT, and no
  // message was ever completed.
  const std::string log = WithoutProbeNumbers(smtp.Output());
  EXPECT_EQ(log.find("DATA-HANDLER"), std::string::npos) << log;
  EXPECT_EQ(log.find("QUIT"), std::string::npos) << log;
  auto session = [&](const std::string& domain, std::size_t count) {
    const std::vector<std::string> full = {
        "CONNECT",     "HELO helo.test", "MAIL FROM: <>", "RCPT TO: <bob@" + domain + ">",
        probe(domain), "DATA",           "Email contents"};
    return std::vector<std::string>(full.begin(), full.begin() + count);
  };
  std::vector<std::string> expected;  // levels 4 to 9, then the direct connection
  for (std::size_t count : {1, 1, 2, 3, 4, 7})
    expected = Concat(expected, session("accept.test", count));
  expected = Concat(expected, session("direct.test", 7));
  EXPECT_EQ(LinesOf(log, a), expected) << log;
}

// Wire forms aiosmtpd never sends, from scripted peers: a multi-line banner,
// a four-character "250-" as a whole reply, non-numeric replies, a reply
// cut mid-line and a peer that never speaks.
TEST_F(AddressCheckPeers, WireFormsOfScriptedPeers) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_TRUE(test::AddTestNetAddresses(5));
  std::vector<std::string> records;
  for (int n = 1; n <= 5; ++n) {
    const std::string domain = "w" + std::to_string(n) + ".test";
    records.push_back("mx-host=" + domain + ",mx." + domain + ",10");
    records.push_back("host-record=mx." + domain + ",203.0.113." + std::to_string(n));
  }
  test::DnsmasqServer dns(records);
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  UseDns(dns.Port());
  const std::string reader =
      "def handle(conn):\n"
      "    f = conn.makefile('rb')\n"
      "    def say(b):\n"
      "        conn.sendall(b)\n"
      "        return f.readline()\n";
  test::ScriptedTcpServer multiLine(
      reader +
          "    say(b'220-first\\r\\n220-second\\r\\n220 third\\r\\n')\n"
          "    say(b'250 hi\\r\\n')\n",
      25, "203.0.113.1");
  test::ScriptedTcpServer fourCharacters(reader +
                                             "    say(b'220 ready\\r\\n')\n"
                                             "    say(b'250-\\r\\n250 rest\\r\\n')\n"
                                             "    say(b'250 ok\\r\\n')\n",
                                         25, "203.0.113.2");
  test::ScriptedTcpServer nonNumeric(reader +
                                         "    say(b'ready\\r\\n')\n"
                                         "    say(b'ok then\\r\\n')\n",
                                     25, "203.0.113.3");
  test::ScriptedTcpServer cut(reader + "    conn.sendall(b'220-a\\r\\n22')\n    time.sleep(5)\n",
                              25, "203.0.113.4");
  test::SilentListener silent("203.0.113.5", 25);
  for (const auto* server : {&multiLine, &fourCharacters, &nonNumeric, &cut})
    ASSERT_TRUE(server->Ok()) << server->Error();
  ASSERT_TRUE(silent.Ok());

  auto head = [](int n) {
    const std::string domain = "w" + std::to_string(n) + ".test";
    return std::vector<std::string>{"Address has a valid format.",
                                    "Found mail server \"mx." + domain + "\"",
                                    "Found mail server IP of 203.0.113." + std::to_string(n)};
  };
  auto row = [&](int n, TEAddrCheckLevel requested, TEAddrCheckLevel level, TEAddrResult result,
                 const std::vector<std::string>& tail) {
    const std::string domain = "w" + std::to_string(n) + ".test";
    return PeerCase{"bob@" + domain,
                    requested,
                    level,
                    result,
                    2,
                    "mx." + domain,
                    "203.0.113." + std::to_string(n),
                    "0.0.0.0",
                    Concat(head(n), tail)};
  };
  const std::vector<PeerCase> cases = {
      row(1, acl_Helo, acl_Helo, ear_Valid,
          {"Read banner:220-first\r\n220-second\r\n220 third", "Wrote: HELO helo.test",
           "Read HELO response: 250 hi"}),
      // "250-" continues: the reply runs to "250 rest".
      row(2, acl_MailFrom, acl_MailFrom, ear_Valid,
          {"Read banner:220 ready", "Wrote: HELO helo.test", "Read HELO response: 250-\r\n250 rest",
           "Wrote: MAIL FROM: <>", "Read MAIL FROM response: 250 ok"}),
      // A reply without a code is no answer to go on from.
      row(3, acl_Helo, acl_Banner, ear_TransError,
          {"Read banner:ready", "Temporarily rejected by the banner.."}),
      row(4, acl_Data, acl_Banner, ear_TransError,
          {"Failed to read multiline response. Response so far is:\r\n220-a"}),
      row(5, acl_Data, acl_Banner, ear_TransError, {"Failed to read mail server banner."}),
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.Address);
    ExpectOutcome(c, Check(c.Address, c.Requested));
  }
}

// DNS that misbehaves: each ends the check with a clear line, within the
// look-up's own wait, and never connects anywhere.
TEST_F(AddressCheckPeers, HostileDns) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  test::ScriptedUdpServer dns(kHostileDns);
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  UseDns(dns.Port());
  // Rows without a mail server's name or address.
  auto row = [](const std::string& domain, TEAddrResult result, const std::string& mailServer,
                const std::vector<std::string>& tail) {
    return PeerCase{"bob@" + domain, acl_Data,  acl_MXLookup,
                    result,          2,         mailServer,
                    "0.0.0.0",       "0.0.0.0", Concat({"Address has a valid format."}, tail)};
  };
  // Answers the check must read: the waits are long enough for a loaded
  // machine's server to answer (they only end a hung check), so no answer is
  // taken for a silent server; an answer ends its wait at once.
  {
    constexpr int kLongWait = 60000;
    TScopedAddrCheckTimes answered{{2 * kLongWait, kLongWait, kLongWait, 1200, 0, 4000}};
    const std::vector<PeerCase> cases = {
        row("servfail.test", ear_PermError, "",
            {"Got bad result for mail server associated with this address.",
             "Host doesn't have a mail server registered to it.  Attempting direct connection...",
             "Got bad result looking up IP for host."}),
        row("dotted.test", ear_PermError, "203.0.113.7",
            {"Mail server for address is missconfigured.(MX rec returned 203.0.113.7)"}),
    };
    for (const PeerCase& c : cases) {
      SCOPED_TRACE(c.Address);
      const std::int64_t start = SteadyMilliseconds();
      ExpectOutcome(c, Check(c.Address, c.Requested));
      EXPECT_LT(SteadyMilliseconds() - start, kLongWait / 2);
    }
    // The resolver has no retry over TCP: a truncated answer reads as an
    // empty one and the check tries the domain's own address. It must still
    // never confirm the address.
    const TValidEmailAddrRec truncated = Check("bob@truncated.test", acl_Data);
    EXPECT_NE(truncated.Result, ear_Valid);
    EXPECT_EQ(truncated.MailServerIP, 0u);
    EXPECT_EQ(truncated.HostIP, 0u);
  }
  // Nothing usable comes: the look-up ends when its own wait (the
  // fixture's 1.5 s) runs out, not sooner (the replies are ignored, not taken
  // for an answer) and not at the default wait (the set one is used).
  const std::string timedOut = "Timed out looking for mail server associated with this address.";
  const std::vector<PeerCase> cases = {
      row("silent.test", ear_Timeout, "", {timedOut}),
      row("wrongid.test", ear_Timeout, "", {timedOut}),
      row("garbage.test", ear_Timeout, "", {timedOut}),
      // Beyond the largest datagram the resolver reads: dropped.
      row("huge.test", ear_Timeout, "", {timedOut}),
  };
  const int wait = AddrCheckTimes().MXTimeoutMs;
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.Address);
    const std::int64_t start = SteadyMilliseconds();
    ExpectOutcome(c, Check(c.Address, c.Requested));
    const std::int64_t took = SteadyMilliseconds() - start;
    EXPECT_GE(took, wait - 50);
    EXPECT_LT(took, TAddrCheckTimes{}.MXTimeoutMs);
  }
}

}  // namespace
}  // namespace halvorn
