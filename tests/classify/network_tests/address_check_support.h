// SMTP peers for tests of the return-address check: one in memory, put in
// place of the check's TCP client (TScopedAddrCheckSocketMaker), and a set of
// aiosmtpd servers for a network namespace of the test's own; the tests'
// fixture and transcripts.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "classify/network_tests/valid_email_addr.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/net/host_names.h"
#include "foundation/net/quor_client_socket.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "support/test_support.h"

namespace halvorn::test {

// A mail server in memory. `Banner` is there once connected; each line the
// client writes takes the next entry of `Replies`. In a reply, "DROP" closes
// the connection after the lines before it, and a line starting with "~"
// arrives without its line end (the read fails leaving it unfinished). With
// no reply left the server stays silent.
struct ServerScript {
  bool ConnectOk = true;
  std::vector<std::string> Banner;
  std::vector<std::vector<std::string>> Replies;
};

class ScriptedSmtp : public TQuorAbstractClientSocket {
 public:
  ScriptedSmtp(ServerScript script, std::shared_ptr<std::vector<std::string>> written)
      : TQuorAbstractClientSocket("scripted smtp"),
        FScript(std::move(script)),
        FWritten(std::move(written)) {}
  int GetPort() const override { return FPort; }
  void SetPort(int port) override { FPort = port; }
  std::string GetHost() const override { return FHost; }
  void SetHost(const std::string& host) override { FHost = host; }
  std::uint32_t GetHostIP() const override { return StrToIP(FHost); }
  bool Connect() override {
    if (!FScript.ConnectOk) return false;
    FOpen = true;
    Deliver(FScript.Banner);
    return true;
  }
  bool Connected() override { return FOpen || !FQueue.empty(); }
  bool Close() override {
    FOpen = false;
    return true;
  }
  bool ReadLn(std::string& line) override {
    if (FQueue.empty()) return false;
    if (!FQueue.front().empty() && FQueue.front()[0] == '~') {
      FPartial = FQueue.front().substr(1);
      FQueue.pop_front();
      return false;
    }
    line = FQueue.front();
    FQueue.pop_front();
    return true;
  }
  std::string UnfinishedLine() const override { return FPartial; }
  bool WriteLn(const std::string& line) override {
    if (!FOpen) return false;
    FWritten->push_back(line);
    if (FNext < FScript.Replies.size()) Deliver(FScript.Replies[FNext++]);
    return true;
  }
  bool ReadAvailable(std::string&) override { return false; }
  bool WriteStream(const std::string&, const TWriteProgress&) override { return false; }

 private:
  void Deliver(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      if (l == "DROP") {
        FOpen = false;
        return;
      }
      FQueue.push_back(l);
    }
  }
  ServerScript FScript;
  std::shared_ptr<std::vector<std::string>> FWritten;
  std::deque<std::string> FQueue;
  std::string FPartial;
  std::string FHost;
  int FPort = 0;
  bool FOpen = false;
  std::size_t FNext = 0;
};

// aiosmtpd on port 25 of 203.0.113.1 to .7 (run it with ScriptedUdpServer,
// which starts any such script, in a namespace of the test's own): .1
// accepts every recipient, .2 only those whose local part starts with "bob"
// (550 for others), .3 answers 451 at RCPT, .4 and .5 greet with 421 and 554
// and hang up, .6 answers "452 Too many recipients" to all but "bob...", .7
// drops the line after MAIL FROM. Every line
// received (commands, and lines after DATA) is logged to argv[1] as
// "<address> <line>", each connection as "<address> CONNECT"; a DATA handler
// that ran would log "<address> DATA-HANDLER".
inline const char* const kSmtpPeers = R"PY(
import asyncio, logging, sys
from aiosmtpd.smtp import SMTP
log = open(sys.argv[1], 'a', buffering=1)

class CommandLog(logging.Handler):
    def emit(self, record):
        if record.msg == '%r >> %r':
            line = record.args[1]
        elif record.msg == 'DATA readline: %s':
            line = record.args[0].rstrip(b'\r\n')
        else:
            return
        log.write(Peer.current + ' ' + line.decode('latin-1') + '\n')
logger = logging.getLogger('mail.log')
logger.setLevel(logging.DEBUG)
logger.addHandler(CommandLog())
logger.propagate = False

class Handler:
    def __init__(self, address, rcpt=None, mail_drop=False):
        self.address, self.rcpt, self.mail_drop = address, rcpt, mail_drop
    async def handle_MAIL(self, server, session, envelope, address, options):
        if self.mail_drop:
            server.transport.abort()
            return '250 OK'
        envelope.mail_from = address
        return '250 OK'
    async def handle_RCPT(self, server, session, envelope, address, options):
        reply = self.rcpt(address) if self.rcpt else '250 OK'
        if reply.startswith('250'):
            envelope.rcpt_tos.append(address)
        return reply
    async def handle_DATA(self, server, session, envelope):
        log.write(self.address + ' DATA-HANDLER\n')
        return '250 OK'

class Peer(SMTP):
    def __init__(self, handler, banner):
        super().__init__(handler, hostname='peer.test', ident='ready')
        self.banner = banner
        self.greeted = False
    current = '?'  # the test connects to one peer at a time
    def connection_made(self, transport):
        Peer.current = self.event_handler.address
        log.write(Peer.current + ' CONNECT\n')
        super().connection_made(transport)
    async def push(self, status):
        if self.banner and not self.greeted:
            self.greeted = True
            await super().push(self.banner)
            self.transport.close()
            return
        self.greeted = True
        await super().push(status)

known = lambda a: '250 OK' if a.startswith('bob') else '550 5.1.1 No such user'
peers = {
    '203.0.113.1': (lambda a: Handler(a), None),
    '203.0.113.2': (lambda a: Handler(a, known), None),
    '203.0.113.3': (lambda a: Handler(a, lambda r: '451 4.3.0 Try later'), None),
    '203.0.113.4': (lambda a: Handler(a), '421 4.3.2 Busy'),
    '203.0.113.5': (lambda a: Handler(a), '554 5.7.1 Go away'),
    '203.0.113.6': (lambda a: Handler(a, lambda r: '250 OK' if r.startswith('bob@')
                                      else '452 Too many recipients'), None),
    '203.0.113.7': (lambda a: Handler(a, mail_drop=True), None),
}

async def main():
    for address, (make, banner) in peers.items():
        await asyncio.get_running_loop().create_server(
            lambda a=address, m=make, b=banner: Peer(m(a), b), address, 25)
    print('PORT 25', flush=True)
    await asyncio.Event().wait()
asyncio.run(main())
)PY";

// The base of the checks' tests: an empty address cache, "helo.test" as
// this computer's external name, and the clock at 09:08:07.
class AddressCheckFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearAddressCache();
    SetExternalHostName("helo.test");
  }
  void TearDown() override {
    ClearAddressCache();
    SetExternalHostName({});
  }

  ScopedClockForTests Clock{EncodeDateTime(2026, 12, 11, 9, 8, 7)};
};

// A transcript as a check writes it with the fixture's clock.
inline std::string Transcript(const std::vector<std::string>& texts) {
  std::string t;
  for (const std::string& text : texts) t += (t.empty() ? "" : "\r\n") + ("09:08:07 - " + text);
  return t;
}

inline std::vector<std::string> Concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Puts 203.0.113.1 to .`count` on the loopback (inside the test's own
// network namespace); false when `ip` failed.
inline bool AddTestNetAddresses(int count) {
  for (int n = 1; n <= count; ++n)
    if (RunCommand({"ip", "addr", "add", "203.0.113." + std::to_string(n) + "/32", "dev", "lo"})
            .ExitCode != 0)
      return false;
  return true;
}

}  // namespace halvorn::test
