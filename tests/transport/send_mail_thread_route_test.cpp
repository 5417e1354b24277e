// The "TargetIP" route: mail an intercepted reader addressed to its own
// server goes to that server, and after repeated failures there to the
// account's server instead. The test runs in a network namespace of its own;
// the readers' servers (aiosmtpd) listen on port 25 of TEST-NET addresses in
// a second namespace behind a veth pair, so that they are another machine's
// addresses, and the account's server (aiosmtpd too) on 127.0.0.1:25. The
// local ESMTP server names the account's server after the intercepted
// destination (reverse DNS through dnsmasq), and the whole road runs from
// the reader's login to the delivery at its server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app/log.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/dns/dns_resolver.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/intercept/ip_mapping.h"
#include "foundation/net/host_names.h"
#include "foundation/text/scrambled_texts.h"
#include "foundation/text/text_compression.h"
#include "foundation/time/clock.h"
#include "message/accounts.h"
#include "message/store/mail_store.h"
#include "support/child_process.h"
#include "support/dns_test_servers.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/sending_fixtures.h"
#include "transport/esmtp_server.h"
#include "transport/pop3_server.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

using test::kRecordedMessage;
using test::kSmtpPassword;

// The servers, each on port 25 of its address (argv[2:] as
// "<address>=<mode>"); "accept" takes every recipient, "later" answers 451
// to each. Logged to argv[1], one line each, "<address> " followed by:
// "CONNECT", "AUTH <login> <password>", "DELIVERED <sender> <recipients>"
// and "BODY <the bytes received, in hexadecimal>".
const char* const kRouteServers = R"PY(
import asyncio, sys
from aiosmtpd.smtp import SMTP, AuthResult
log = open(sys.argv[1], 'a', buffering=1)
def write(address, text):
    log.write(address + ' ' + text + '\n')

class Handler:
    def __init__(self, address, mode):
        self.address, self.mode = address, mode
    async def handle_RCPT(self, server, session, envelope, address, options):
        if self.mode == 'later':
            return '451 4.3.0 Try later'
        envelope.rcpt_tos.append(address)
        return '250 OK'
    async def handle_DATA(self, server, session, envelope):
        write(self.address, 'DELIVERED %s %s' % (envelope.mail_from, ','.join(envelope.rcpt_tos)))
        write(self.address, 'BODY ' + envelope.original_content.hex())
        return '250 OK'

class Peer(SMTP):
    def connection_made(self, transport):
        write(self.event_handler.address, 'CONNECT')
        super().connection_made(transport)

def authenticator(address):
    def check(server, session, envelope, mechanism, auth_data):
        write(address, 'AUTH %s %s' % (auth_data.login.decode('latin-1'),
                                       auth_data.password.decode('latin-1')))
        return AuthResult(success=True)
    return check

async def main():
    loop = asyncio.get_running_loop()
    for spec in sys.argv[2:]:
        address, mode = spec.split('=')
        await loop.create_server(
            lambda a=address, m=mode: Peer(Handler(a, m), hostname='peer.test', ident='ready',
                                           authenticator=authenticator(a),
                                           auth_require_tls=False),
            address, 25)
    print('PORT 25', flush=True)
    await asyncio.Event().wait()
asyncio.run(main())
)PY";

// The readers' servers (another machine's) and this machine's own address
// on the veth pair.
constexpr const char* kReachable = "192.0.2.10";
constexpr const char* kRefusing = "192.0.2.11";
constexpr const char* kUnnamed = "192.0.2.12";
constexpr const char* kClosed = "192.0.2.13";  // nothing listens there
constexpr const char* kOwnAddress = "10.81.0.1";
// The account's server.
constexpr const char* kAccountServer = "127.0.0.1";

class SendRoute : public test::SendThreadFixture {
 protected:
  void TearDown() override {
    FSmtp.reset();
    FLocalServer.Stop();
    FFarServers.Stop();
    FDns.reset();
    if (!FNamespace.empty()) test::RunCommand({"ip", "netns", "del", FNamespace});
    SendThreadFixture::TearDown();
  }

  // The second namespace with the readers' servers, the account's server
  // here, and dnsmasq naming the addresses: 192.0.2.10 is
  // "mail.example.test" by its reverse name; 192.0.2.12 is
  // "relay.other.test", whose domain's exchanger "mx.other.test" it is;
  // 192.0.2.11 has no reverse name, though the name "pop.isp.test"
  // resolves to it. Call inside the test's own namespace.
  void StartPeers() {
    FNamespace = "route" + std::to_string(::getpid());
    const std::string ns = FNamespace;
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "netns", "add", ns},
        {"ip", "link", "add", "here0", "type", "veth", "peer", "name", "far0", "netns", ns},
        {"ip", "addr", "add", std::string(kOwnAddress) + "/24", "dev", "here0"},
        {"ip", "link", "set", "here0", "up"},
        {"ip", "netns", "exec", ns, "ip", "addr", "add", "10.81.0.2/24", "dev", "far0"},
        {"ip", "netns", "exec", ns, "ip", "link", "set", "far0", "up"},
        {"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"},
        {"ip", "netns", "exec", ns, "ip", "addr", "add", std::string(kReachable) + "/32", "dev",
         "lo"},
        {"ip", "netns", "exec", ns, "ip", "addr", "add", std::string(kRefusing) + "/32", "dev",
         "lo"},
        {"ip", "netns", "exec", ns, "ip", "addr", "add", std::string(kUnnamed) + "/32", "dev",
         "lo"},
        {"ip", "netns", "exec", ns, "ip", "addr", "add", std::string(kClosed) + "/32", "dev", "lo"},
        {"ip", "route", "add", "192.0.2.0/24", "via", "10.81.0.2"}};
    for (const auto& command : commands) {
      const test::CommandResult result = test::RunCommand(command);
      ASSERT_EQ(result.ExitCode, 0) << command[2] << " " << command[3] << ": " << result.Output;
    }
    FFolder = FTemp.Path();
    ASSERT_TRUE(test::WriteFileBytes(FFolder + "/servers.py", kRouteServers));
    FLog = FFolder + "/servers.log";
    test::ChildOptions options;
    options.WorkingFolder = FFolder;
    std::string error;
    ASSERT_EQ(test::StartAndReadFirstLine(
                  FFarServers,
                  {"ip", "netns", "exec", ns, test::PythonPath(), "-u", FFolder + "/servers.py",
                   FLog, std::string(kReachable) + "=accept", std::string(kRefusing) + "=later",
                   std::string(kUnnamed) + "=accept"},
                  options, error),
              "PORT 25")
        << error;
    ASSERT_EQ(test::StartAndReadFirstLine(FLocalServer,
                                          {test::PythonPath(), "-u", FFolder + "/servers.py", FLog,
                                           std::string(kAccountServer) + "=accept"},
                                          options, error),
              "PORT 25")
        << error;
    FDns = std::make_unique<test::DnsmasqServer>(std::vector<std::string>{
        "ptr-record=10.2.0.192.in-addr.arpa,mail.example.test",
        "ptr-record=12.2.0.192.in-addr.arpa,relay.other.test",
        "mx-host=other.test,mx.other.test,10", "host-record=mx.other.test,192.0.2.12",
        "address=/pop.isp.test/192.0.2.11"});
    ASSERT_TRUE(FDns->Ok()) << FDns->Error();
    GlobalDnsResolver().SetPort(FDns->Port());
    GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
  }

  // What the servers logged since the last call, without the message
  // bytes (which land in FBodies).
  std::vector<std::string> NewLog() {
    const std::string text = test::ReadFileBytes(FLog);
    std::vector<std::string> lines;
    for (const std::string& line : test::OutputLines(text.substr(FLogRead))) {
      const std::size_t body = line.find(" BODY ");
      if (body == std::string::npos)
        lines.push_back(line);
      else
        FBodies.push_back(test::BytesFromHex(line.substr(body + 6)));
    }
    FLogRead = text.size();
    return lines;
  }

  // The account "bob" ("secret"), whose SMTP server is 127.0.0.1:25 (or
  // none) with the login "bob" / kSmtpPassword.
  TLocalAccountRef MakeAccount(bool withServer) {
    TLocalAccountRef local = MakeSender(25);
    if (!withServer) local->SetSMTPServer("");
    return local;
  }

  // A message as the local ESMTP server stores one from an intercepted
  // reader: its destination and the login the reader gave there.
  TEmailMsgRef QueueIntercepted(const std::string& targetIP) {
    return QueueMessage(kRecordedMessage, {{"RcptTo", "alice@example.com"},
                                           {"MailFrom", "bob@local.test"},
                                           {"TargetIP", targetIP},
                                           {"AuthName", "reader"},
                                           {"AuthPassword", ScrambleText("reader-pw")}});
  }

  // The local ESMTP server, serving "local.test"; its sessions run on this
  // thread's event loop while a dialogue runs.
  void StartSmtp() {
    FSmtp = std::make_unique<TESMTPServer>();
    FSmtp->SetPort(0);
    FSmtp->SetTickInterval(20);
    FSmtp->SetLocalDomains({"local.test"});
    ASSERT_EQ(FSmtp->SetActive(true), "");
  }

  // A dialogue from `source` that the interception layer redirected on
  // its way to `destination`:25: the lines received.
  std::vector<std::string> InterceptedDialogue(const std::vector<test::Pop3Step>& steps,
                                               const std::string& source,
                                               const std::string& destination) {
    TIPMappingEntry entry;
    entry.Redirected.Address = inet_addr(source.c_str());
    entry.Original.Address = inet_addr(destination.c_str());
    entry.Original.Port = htons(25);
    entry.ProcessId = 4300;
    IPMapping().Add(entry);
    std::vector<std::string> lines =
        test::RunDialogue(FSmtp->BoundPort(), steps, {}, "127.0.0.1", source, {}, 120000);
    test::RunEventsUntil(
        [&] { return FSmtp->ActiveConnections() == 0 && !FSmtp->CommitPending(); }, 5000);
    return lines;
  }

  // Passes the first message of unprocessed-outgoing on as the outgoing
  // processing does (once its hold is over); the message, or null.
  static TEmailMsgRef PassOnHeldOutgoing() {
    const TScopedClaimOwner owner;
    TMailStore::TBatch batch(GetMailStore());
    const TEmailMsgRef msg =
        GetMailStore().Begin(batch, TMailStore::kOutgoingRoad, owner.Token(), "outgoing");
    if (!msg || !GetMailStore().CommitProcessed(batch, TMailStore::kOutgoingRoad, msg,
                                                owner.Token(), "outgoing"))
      return nullptr;
    return batch.Commit().empty() ? msg : nullptr;
  }

  // What the program's daily log files hold so far.
  std::string LogText() const {
    FlushLog();
    std::string log;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(FHomeFolder.Sub("Log"), ec))
      log += test::ReadFileBytes(entry.path().string());
    return log;
  }

  test::TempFolder FTemp;
  std::string FFolder;
  std::string FLog;
  std::size_t FLogRead = 0;
  std::vector<std::string> FBodies;
  std::string FNamespace;
  test::ChildProcess FFarServers;
  test::ChildProcess FLocalServer;
  std::unique_ptr<test::DnsmasqServer> FDns;
  std::unique_ptr<TESMTPServer> FSmtp;
};

// One turn of the send thread and what it left.
struct RouteTurn {
  std::vector<std::string> Peers;  // what the servers logged
  std::string TargetIP;            // the message's "TargetIP" afterwards
  int Failures;                    // its failure count
  int Notices;                     // failure notices in the user's mailbox
  bool Queued;                     // still in processed-outgoing
};

struct RouteRow {
  const char* What;
  std::string TargetIP;
  bool AccountServer;  // the account names its SMTP server
  int MaxRetrys;
  std::vector<RouteTurn> Turns;
  // A permanent notice at the end: a text it holds (none: no such notice).
  const char* PermanentNotice;
  // A second account ("dave", its own login, the same server) beside bob's:
  // the message, which names no account, is then neither's.
  bool SecondAccount = false;
};

std::vector<std::string> RouteDelivered(const std::string& address, const std::string& login) {
  return {address + " CONNECT", address + " AUTH " + login,
          address + " DELIVERED bob@local.test alice@example.com"};
}

std::vector<std::string> RouteRefused() {
  return {std::string(kRefusing) + " CONNECT", std::string(kRefusing) + " AUTH reader reader-pw"};
}

// The route each message takes and where it ends, turn by turn (each turn
// after the retry button made the message due again).
TEST_F(SendRoute, TargetIPAndTheSwitchToTheAccountsServer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  const std::string refusing = kRefusing;
  const std::string closed = kClosed;
  const std::string reader = "reader reader-pw";
  const std::string account = std::string("bob ") + kSmtpPassword;
  // clang-format off
  const std::vector<RouteRow> rows = {
      {"reachable: the reader's server gets it with the reader's login", kReachable, true, 15,
       {{RouteDelivered(kReachable, reader), "", 0, 0, false}}, ""},
      {"refusing: three counted failures there, the fourth moves it to the account's server",
       kRefusing, true, 15,
       {{RouteRefused(), refusing, 1, 0, true},
        {RouteRefused(), refusing, 2, 1, true},
        {RouteRefused(), refusing, 3, 1, true},
        {RouteRefused(), "", 3, 1, true},
        {RouteDelivered(kAccountServer, account), "", 0, 0, false}}, ""},
      {"a refused connection counts the same way", kClosed, true, 15,
       {{{}, closed, 1, 0, true},
        {{}, closed, 2, 1, true},
        {{}, closed, 3, 1, true},
        {{}, "", 3, 1, true},
        {RouteDelivered(kAccountServer, account), "", 0, 0, false}}, ""},
      {"this machine's own address: straight to the account's server", kOwnAddress, true, 15,
       {{RouteDelivered(kAccountServer, account), "", 0, 0, false}}, ""},
      {"this machine's loopback: straight to the account's server", "127.0.0.1", true, 15,
       {{RouteDelivered(kAccountServer, account), "", 0, 0, false}}, ""},
      // The interception layer reports web-mail connections with a marker
      // destination: somebody else's address, never dialled.
      {"a web-mail marker: straight to the account's server", kHotmailMarkerAddress, true, 15,
       {{RouteDelivered(kAccountServer, account), "", 0, 0, false}}, ""},
      {"no server of the account: the reader's server still gets it", kReachable, false, 15,
       {{RouteDelivered(kReachable, reader), "", 0, 0, false}}, ""},
      {"no server of the account: nowhere to switch to, so the retry limit ends it", kRefusing,
       false, 4,
       {{RouteRefused(), refusing, 1, 0, true},
        {RouteRefused(), refusing, 2, 1, true},
        {RouteRefused(), refusing, 3, 1, true},
        {RouteRefused(), refusing, 4, 1, true},
        {RouteRefused(), refusing, 0, 1, false}}, "Retrys exausted."},
      {"no server of the account and a local TargetIP: no route at all", kOwnAddress, false, 15,
       {{{}, "", 0, 1, false}}, "No valid SMTP account could be found."},
      // A reader whose login named no account, among several: its own
      // server still gets it with its login; after three failures there it
      // stops with a notice, and no account's server or login is lent.
      {"no account of its own: the reader's server gets it", kReachable, true, 15,
       {{RouteDelivered(kReachable, reader), "", 0, 0, false}}, "", true},
      {"no account of its own: three failures there, then it stops", kRefusing, true, 15,
       {{RouteRefused(), refusing, 1, 0, true},
        {RouteRefused(), refusing, 2, 1, true},
        {RouteRefused(), refusing, 3, 1, true},
        {RouteRefused(), refusing, 0, 1, false}}, "names none of your accounts", true},
      {"no account of its own and a local TargetIP: it stops at once", kOwnAddress, true, 15,
       {{{}, "", 0, 1, false}}, "names none of your accounts", true},
  };
  // clang-format on
  for (const RouteRow& row : rows) {
    SCOPED_TRACE(row.What);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    MakeAccount(row.AccountServer);
    if (row.SecondAccount) {
      TLocalAccountRef dave = MakeLocalAccount("dave", "secret");
      dave->SetSMTPServer(kAccountServer);
      dave->SMTPPort = 25;
      dave->SetSMTPUserId("dave");
      dave->SetSMTPPassword(kSmtpPassword);
    }
    QueueIntercepted(row.TargetIP);
    NewLog();
    FBodies.clear();
    for (std::size_t n = 0; n < row.Turns.size(); ++n) {
      const RouteTurn& turn = row.Turns[n];
      SCOPED_TRACE("turn " + std::to_string(n + 1));
      if (n > 0) MakeDue();
      // No row waits for a reply that never comes: a long reply time-out
      // only keeps a loaded machine from failing a try.
      ASSERT_TRUE(RunSend(row.MaxRetrys, 15000));
      EXPECT_EQ(NewLog(), turn.Peers);
      EXPECT_EQ(static_cast<int>(Notices().size()), turn.Notices);
      EXPECT_EQ(Outgoing().Count(), turn.Queued ? 1 : 0);
      if (!turn.Queued) continue;
      ASSERT_EQ(Outgoing().Count(), 1);
      const TEmailMsgRef queued = Outgoing().Snapshot().front();
      EXPECT_EQ(queued->GetProperty("TargetIP"), turn.TargetIP);
      EXPECT_EQ(GetMailStore().SendFailures(*queued), turn.Failures);
      // Every try that failed, the switch included, waits the retry delay.
      EXPECT_GT(queued->GetSendTime(), Now() + 0.5 / 24);
      // The route the next turn takes is in the file, not only in memory.
      const std::string file = test::ReadFileBytes(queued->GetFileName());
      EXPECT_EQ(file.find("TargetIP=" + row.TargetIP) != std::string::npos, !turn.TargetIP.empty())
          << file;
    }
    // What arrived is the message as the reader wrote it.
    for (const std::string& body : FBodies) EXPECT_EQ(body, kRecordedMessage);
    int permanentNotices = 0;
    for (const TEmailMsgRef& notice : Notices()) {
      const std::string text = TextOf(notice);
      if (notice->GetSubject() == "Message Failure Notice.") {
        ++permanentNotices;
        EXPECT_NE(text.find(row.PermanentNotice), std::string::npos) << text;
      }
      // Neither login shows in what the user's mailbox gets.
      for (const std::string& secret : {std::string("reader-pw"), std::string(kSmtpPassword),
                                        Base64Encode("reader-pw"), Base64Encode(kSmtpPassword)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(permanentNotices, *row.PermanentNotice ? 1 : 0);
  }
}

// The login steps of an intercepted reader's session, QUIT after them.
std::vector<test::Pop3Step> InterceptedLoginSteps(const std::string& password) {
  return {{std::nullopt, "1"},
          {"HELO reader.test", "1"},
          {"AUTH LOGIN " + Base64Encode("bob"), "1"},
          {Base64Encode(password), "1"},
          {"QUIT", "E"}};
}

// An accepted login on an intercepted connection fills the account's empty
// SMTP server with the destination, or names the destination's address when
// the account holds that very address: by a host name an account knows for
// the address, else by what the address's reverse name says of its mail
// host, else (only where there was none) the address itself. A name the
// user gave and another address stay, and a refused login teaches nothing.
// The account as saved afterwards.
TEST_F(SendRoute, AnInterceptedLoginNamesTheAccountsServer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  StartSmtp();
  struct LearnRow {
    const char* What;
    std::string Destination;
    std::string Before;  // the account's SMTPServer before
    std::string Password;
    std::string After;
    bool KnownHost = false;  // a remote account names the destination's address
    // NumSecsDelay: mail is held, so the session is received here rather
    // than relayed to its destination.
    int HoldSeconds = 60;
  };
  const std::vector<LearnRow> rows = {
      {"none: the reverse name", kReachable, "", "secret", "mail.example.test"},
      {"the same address: the reverse name", kReachable, kReachable, "secret",
       "mail.example.test"},
      {"another address stays", kReachable, "10.1.2.3", "secret", "10.1.2.3"},
      {"the same address without a reverse name stays", kRefusing, kRefusing, "secret",
       kRefusing},
      {"a name stays", kReachable, "smtp.mine.test", "secret", "smtp.mine.test"},
      {"the exchanger of the reverse name's domain", kUnnamed, "", "secret", "mx.other.test"},
      {"no reverse name: the address itself", kRefusing, "", "secret", kRefusing},
      {"a host name an account knows for the address", kRefusing, "", "secret", "pop.isp.test",
       true},
      {"a refused login", kReachable, "", "wrong", ""},
      // A marker destination is no server: held mail skips the web-mail
      // log-on, and the login teaches nothing.
      {"a web-mail marker", kHotmailMarkerAddress, "", "secret", "", false, 60},
      {"a web-mail marker over an address", kMsnMarkerAddress, "10.1.2.3", "secret", "10.1.2.3",
       false, 60},
  };
  int source = 1;
  for (const LearnRow& row : rows) {
    SCOPED_TRACE(row.What);
    GlobalLocalAccounts().Clear();
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    local->SetSMTPServer(row.Before);
    TProcessingOptions options;
    options.NumSecsDelay = row.HoldSeconds;
    SetProcessingOptions(kSingleUserName, options);
    if (row.KnownHost) {
      TRemoteAccountRef remote = local->RemoteAccounts->Add();
      remote->SetUserId("bob");
      remote->SetHost("pop.isp.test", true);
      ASSERT_EQ(GlobalLocalAccounts().GetHostNameForIP(kRefusing), "pop.isp.test");
    }
    const std::vector<std::string> lines =
        InterceptedDialogue(InterceptedLoginSteps(row.Password),
                            "127.66.1." + std::to_string(source++), row.Destination);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], row.Password == "secret" ? "235 LOGIN authentication successful"
                                                 : "535 LOGIN authentication failed");
    // The look-up runs beside the session: wait for its answer (up to its
    // own 5 s), then make sure nothing else comes.
    EXPECT_TRUE(test::RunEventsUntil([&] { return local->SMTPServer() == row.After; }, 20000))
        << local->SMTPServer();
    // The server joins its helpers when it goes: no late answer comes after.
    FSmtp.reset();
    StartSmtp();
    EXPECT_EQ(local->SMTPServer(), row.After);
    const std::string path = FTemp.Path() + "/accounts.ini";
    {
      TQuorIniFile ini(path);
      ASSERT_TRUE(GlobalLocalAccounts().Save(ini));
      ini.UpdateFile();
    }
    TQuorIniFile saved(path);
    EXPECT_EQ(saved.ReadString(local->UniqueId(), "SMTPServer", ""), row.After);
  }
}

// Two servers: the account's own, and another a reader started under the
// interception sends to, logging in there. Whatever the account's server
// and the reader's destination, the reader's login and mail go to the
// destination, the account's provider login and its own mail only to the
// account's server: the reader's destination takes no server's place, it
// only fills an empty one or names the same address. Each change is logged.
TEST_F(SendRoute, AReadersDestinationNeverTakesTheAccountsServer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  // The names the account may hold, for the send thread's connects.
  test::PrivateNetworkDns names({}, {std::string(kReachable) + " mail.example.test",
                                     std::string(kUnnamed) + " mx.other.test"});
  ASSERT_TRUE(names.Ok()) << names.Error();
  StartLogModule();
  struct Row {
    const char* What;
    std::string Before;       // the account's SMTPServer
    std::string Destination;  // the reader's
    std::string After;
    std::string AccountsAddress;  // where the account's own mail goes
    const char* Logged;           // the change's log line; empty: none
  };
  const std::vector<Row> rows = {
      {"another address stays", kReachable, kUnnamed, kReachable, kReachable, ""},
      {"the same address is named", kReachable, kReachable, "mail.example.test", kReachable,
       "The SMTP server 192.0.2.10 of account \"bob\" is now named mail.example.test"},
      {"none is filled", "", kUnnamed, "mx.other.test", kUnnamed,
       "Account \"bob\" had no SMTP server: it is now mx.other.test, the server a mail program "
       "sent its mail to (192.0.2.12)"},
      {"a name stays", "mail.example.test", kUnnamed, "mail.example.test", kReachable, ""},
  };
  int source = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    NewLog();
    FBodies.clear();
    const std::size_t logBefore = LogText().size();
    const TLocalAccountRef local = MakeSender(25);
    local->SetSMTPServer(row.Before);
    TProcessingOptions options;
    options.NumSecsDelay = 600;
    SetProcessingOptions(kSingleUserName, options);
    StartSmtp();
    std::vector<test::Pop3Step> steps = InterceptedLoginSteps("secret");
    steps.pop_back();
    for (const char* line : {"MAIL FROM:<bob@local.test>", "RCPT TO:<carol@far.example>", "DATA"})
      steps.push_back({line, "1"});
    for (const char* line : {"Subject: from the reader", "", "text"}) steps.push_back({line, "0"});
    steps.push_back({".", "1"});
    steps.push_back({"QUIT", "E"});
    const std::vector<std::string> lines =
        InterceptedDialogue(steps, "127.66.3." + std::to_string(source++), row.Destination);
    ASSERT_GE(lines.size(), 8u);
    ASSERT_EQ(lines[7], "250 OK - message Received.");
    EXPECT_TRUE(test::RunEventsUntil([&] { return local->SMTPServer() == row.After; }, 20000))
        << local->SMTPServer();
    // The server joins its helpers when it goes: no late change comes after.
    FSmtp.reset();
    EXPECT_EQ(local->SMTPServer(), row.After);

    SendOutgoingNow();
    ASSERT_TRUE(PassOnHeldOutgoing());
    QueueMessage(kRecordedMessage, {{"RcptTo", "alice@example.com"},
                                    {"MailFrom", "bob@local.test"},
                                    {kPropSendingAccount, local->UniqueId()}});
    ASSERT_TRUE(RunSend(15, 15000));
    std::vector<std::string> got;
    for (const std::string& line : NewLog())
      if (line.find(" CONNECT") == std::string::npos) got.push_back(line);
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected = {
        row.AccountsAddress + " AUTH bob " + kSmtpPassword,
        row.AccountsAddress + " DELIVERED bob@local.test alice@example.com",
        row.Destination + " AUTH bob secret",
        row.Destination + " DELIVERED bob@local.test carol@far.example"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(Outgoing().Count(), 0);
    EXPECT_TRUE(Notices().empty());
    // The log's texts of the server's lines, as the log viewer reads them.
    std::vector<std::string> changes;
    for (const std::string& line : test::OutputLines(LogText().substr(logBefore))) {
      const TLogRec record = ParseLogLine(line);
      if (record.Service == "SmtpServer" &&
          (record.Text.find(" is now named ") != std::string::npos ||
           record.Text.find(" had no SMTP server: ") != std::string::npos))
        changes.push_back(record.Text);
    }
    EXPECT_EQ(changes, *row.Logged ? std::vector<std::string>{row.Logged}
                                   : std::vector<std::string>{});
  }
  EndLogModule();
}

// The whole road: an intercepted reader logs in and sends while outgoing
// mail is held (so the session stores the message rather than relaying it);
// the message waits in unprocessed-outgoing with its destination, the "send
// now" button ends the hold, it is passed on as the outgoing processing
// passes it, and the send thread delivers it to the reader's server with
// the reader's login, on port 25 where the reader addressed it (not the
// account's port), and not to the account's server that the login named
// meanwhile.
TEST_F(SendRoute, AnInterceptedMessageReachesTheReadersServer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  StartSmtp();
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  local->SMTPPort = 2525;
  TProcessingOptions options;
  options.NumSecsDelay = 600;
  SetProcessingOptions(kSingleUserName, options);
  std::vector<test::Pop3Step> steps = InterceptedLoginSteps("secret");
  steps.pop_back();
  for (const char* line : {"MAIL FROM:<bob@local.test>", "RCPT TO:<carol@far.example>", "DATA"})
    steps.push_back({line, "1"});
  for (const char* line :
       {"From: bob@local.test", "Subject: to my server", "", "first", ".dotted", "last"})
    steps.push_back({line[0] == '.' ? "." + std::string(line) : std::string(line), "0"});
  steps.push_back({".", "1"});
  steps.push_back({"QUIT", "E"});
  const std::vector<std::string> lines = InterceptedDialogue(steps, "127.66.2.1", kReachable);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[7], "250 OK - message Received.");
  // The destination check connected once.
  EXPECT_EQ(NewLog(), std::vector<std::string>{std::string(kReachable) + " CONNECT"});
  EXPECT_TRUE(
      test::RunEventsUntil([&] { return local->SMTPServer() == "mail.example.test"; }, 20000))
      << local->SMTPServer();
  FSmtp.reset();
  // What the login taught the account: its server's name, never a login
  // (the reader's login goes with the message to the server it addressed).
  EXPECT_EQ(local->SMTPUserId(), "");
  EXPECT_EQ(local->SMTPPassword(), "");

  ASSERT_EQ(Repository().UnprocessedOutGoing()->Count(), 1);
  const TEmailMsgRef stored = Repository().UnprocessedOutGoing()->Snapshot().front();
  EXPECT_EQ(stored->GetProperty("TargetIP"), kReachable);
  TStringList storedLines;
  stored->GetRawText(storedLines, true);
  std::string storedText;
  for (int i = 0; i < storedLines.Count(); ++i) storedText += storedLines[i] + "\r\n";
  SendOutgoingNow();
  ASSERT_EQ(PassOnHeldOutgoing(), stored);
  ASSERT_EQ(Outgoing().Count(), 1);

  ASSERT_TRUE(RunSend(15, 15000));
  EXPECT_EQ(NewLog(),
            (std::vector<std::string>{
                std::string(kReachable) + " CONNECT", std::string(kReachable) + " AUTH bob secret",
                std::string(kReachable) + " DELIVERED bob@local.test carol@far.example"}));
  ASSERT_EQ(FBodies.size(), 1u);
  EXPECT_EQ(FBodies[0], storedText);
  EXPECT_EQ(FBodies[0].rfind("Received: from reader.test (", 0), 0u) << FBodies[0];
  EXPECT_NE(FBodies[0].find(" for 192.0.2.10 with ESMTP"), std::string::npos) << FBodies[0];
  EXPECT_NE(FBodies[0].find("\r\n\r\nfirst\r\n.dotted\r\nlast\r\n"), std::string::npos)
      << FBodies[0];
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_TRUE(Notices().empty());
  // The server the reader addressed is not the account's: its number is
  // not remembered as the address of the account's server, whose name it
  // would then stand for.
  EXPECT_EQ(local->SmtpServerAddress.load(), 0u);
  EXPECT_TRUE(local->SmtpServerConnected.load());
  EXPECT_EQ(GlobalLocalAccounts().GetHostNameForIP(kReachable), kReachable);
}

// Intercepted mail that waited out its hold time goes to the reader's
// server whole: each kind of message (tests/data/sending_fixtures.py: a
// binary attachment, a PDF, an inline image, a message/rfc822 part, 8-bit
// and base64 parts, nested multiparts) arrives there byte for byte, on port
// 25 though the account's server has a port of its own.
TEST_F(SendRoute, EveryAttachmentReachesTheReadersServer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  const std::string fixtures = FTemp.Sub("fixtures");
  ASSERT_EQ(test::MakeSendingFixtures(fixtures, 300000), "");
  TLocalAccountRef local = MakeAccount(true);
  local->SMTPPort = 2525;
  const std::vector<std::string> names(std::begin(test::kSendingFixtureNames),
                                       std::end(test::kSendingFixtureNames));
  for (const std::string& name : names)
    QueueMessage(test::ReadFileBytes(fixtures + "/" + name + ".eml"),
                 {{"RcptTo", "alice@example.com"},
                  {"MailFrom", "bob@local.test"},
                  {"TargetIP", kReachable},
                  {"AuthName", "reader"},
                  {"AuthPassword", ScrambleText("reader-pw")}});
  ASSERT_TRUE(RunSend(15, 120000));
  const std::vector<std::string> log = NewLog();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       std::string(kReachable) + " DELIVERED bob@local.test alice@example.com"),
            static_cast<std::ptrdiff_t>(names.size()));
  ASSERT_EQ(FBodies.size(), names.size());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string sent = test::ReadFileBytes(fixtures + "/" + name + ".eml");
    // The message by its Message-ID, the first line of its own that
    // sending_fixtures.py gives each.
    const std::size_t id = sent.find("\r\nMessage-ID: ");
    const std::string idLine = sent.substr(id, sent.find("\r\n", id + 2) - id);
    const auto arrived = std::find_if(FBodies.begin(), FBodies.end(), [&](const std::string& body) {
      return body.find(idLine) != std::string::npos;
    });
    ASSERT_NE(arrived, FBodies.end()) << "not sent";
    EXPECT_TRUE(*arrived == sent) << arrived->size() << " bytes arrived of " << sent.size();
    EXPECT_EQ(test::EmailReadsAlike(sent, *arrived), "same");
  }
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_TRUE(Notices().empty());
}

}  // namespace
}  // namespace halvorn
