// Shared by the send thread's tests: a scripted SMTP peer that records what
// it gets, and the fixture (queues, the local account, one turn of the
// thread).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/net/connection_checks.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "support/loopback_network.h"
#include "support/scripted_tcp_server.h"
#include "transport/pop3_test_support.h"
#include "transport/send_mail_thread.h"

namespace halvorn::test {

inline constexpr const char* kSmtpPassword = "s3cret-pw";
inline constexpr const char* kRecordedMessage =
    "From: bob@example.com\r\n"
    "To: alice@example.com\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "Subject: hello <b>there</b>\r\n"
    "\r\n"
    "line one\r\n"
    ".\r\n"
    ".starts with a dot\r\n"
    "end\r\n";

// A scripted SMTP peer: replies by step from a plan ({"BANNER": "220 x",
// "RCPT": ["250 ok", "450 busy"], ...}; a list is taken in turn, its last
// item repeating). The steps: BANNER, EHLO, HELO, AUTH (the AUTH command),
// AUTHUSER and AUTHPASS (the lines of AUTH LOGIN), RSET, MAIL, RCPT (or
// "RCPT <address>" for one recipient, the address in lower case), DATA, DOT
// (the reply to the final "."), QUIT, OTHER. "RCPT LIMIT" (a number) takes
// that many recipients a transaction, "RCPT CONNECTION LIMIT" that many a
// connection; each RCPT past either is answered by the step "RCPT FULL"
// ("452 4.5.3 Too many recipients" unless planned). A reply may be several lines
// (joined by CR LF) or no reply line at all. "CLOSE" hangs up instead of
// replying; a reply followed by "|CLOSE" hangs up after it; "SILENT" says
// nothing until the client hangs up. "DELAY" (seconds) comes before each
// reply, "DELAY <step>" before that step's. It records to a file what it
// got: "CONNECT", every line ("LINE" and its bytes in hexadecimal), each
// message text ("BODY", dot-stuffing undone) and, when it answered the
// final "." with a well-formed 2xx reply, the recipients it had taken (a
// well-formed 2xx to their RCPT) for that text ("TAKEN", a comma text).
inline const char* kSmtpPeer = R"PY(
import json
PLAN = json.loads(bytes.fromhex('%PLAN%').decode())
LOG = bytes.fromhex('%LOG%').decode()
counts = {}
def positive(reply):
    # A 2xx reply whose every line carries the same code (RFC 5321 4.2.1).
    lines = reply.split('\r\n')
    code = lines[0][:3]
    return (len(code) == 3 and code[0] == '2' and code.isdigit() and
            all(l[:3] == code and l[3:4] in ('', ' ', '-') for l in lines) and
            all(l[3:4] == '-' for l in lines[:-1]) and lines[-1][3:4] != '-')
def handle(conn):
    f = conn.makefile('rb')
    log = open(LOG, 'a')
    def rec(kind, data=b''):
        log.write(kind + ' ' + data.hex() + '\n')
        log.flush()
    def act(key, default, step=None):
        step = step or key
        time.sleep(PLAN.get('DELAY ' + step, PLAN.get('DELAY', 0)))
        v = PLAN.get(key, default)
        if isinstance(v, list):
            i = counts.get(key, 0)
            counts[key] = i + 1
            v = v[min(i, len(v) - 1)]
        if v == 'CLOSE':
            return None
        if v == 'SILENT':
            while conn.recv(1024):
                pass
            return None
        close = v.endswith('|CLOSE')
        if close:
            v = v[:-len('|CLOSE')]
        try:
            conn.sendall(v.encode('latin-1') + b'\r\n')
        except OSError:
            return None
        return (v, close)
    rec('CONNECT')
    r = act('BANNER', '220 peer ESMTP')
    if r is None or r[1]:
        return
    auth = 0
    taken = []
    connection_taken = 0
    while True:
        line = f.readline()
        if not line:
            return
        rec('LINE', line.rstrip(b'\r\n'))
        text = line.decode('latin-1').strip()
        verb = text.split(' ')[0].upper()
        step = None
        if auth == 1:
            auth, key, d = 2, 'AUTHUSER', '334 UGFzc3dvcmQ6'
        elif auth == 2:
            auth, key, d = 0, 'AUTHPASS', '235 2.7.0 Authentication successful'
        elif verb == 'AUTH' and text.upper().startswith('AUTH PLAIN '):
            key, d = 'AUTH', '235 2.7.0 Authentication successful'
        elif verb == 'AUTH':
            auth = 2 if len(text.split(' ')) > 2 else 1
            key, d = 'AUTH', '334 VXNlcm5hbWU6' if auth == 1 else '334 UGFzc3dvcmQ6'
        elif verb == 'EHLO':
            key, d = 'EHLO', '250-peer\r\n250 AUTH LOGIN'
        elif verb == 'QUIT':
            act('QUIT', '221 bye')
            return
        elif verb == 'DATA':
            r = act('DATA', '354 go ahead')
            if r is None or r[1]:
                return
            if not r[0].startswith('3'):
                continue
            body = []  # joined once at the end: bytes += copies the whole body each line
            while True:
                l = f.readline()
                if not l:
                    return
                if l == b'.\r\n':
                    break
                body.append(l[1:] if l.startswith(b'.') else l)
            rec('BODY', b''.join(body))
            r = act('DOT', '250 queued')
            if r is not None and positive(r[0]):
                rec('TAKEN', ','.join(taken).encode('latin-1'))
            taken = []
            if r is None or r[1]:
                return
            continue
        elif verb == 'RCPT':
            # Only ASCII letters lose their case: the bytes of an address
            # outside ASCII stay as they came.
            address = ''.join(c.lower() if c < '\x80' else c
                              for c in text[text.find('<') + 1:text.rfind('>')])
            key = 'RCPT ' + address if ('RCPT ' + address) in PLAN else 'RCPT'
            step = 'RCPT'
            full = (('RCPT LIMIT' in PLAN and len(taken) >= PLAN['RCPT LIMIT']) or
                    ('RCPT CONNECTION LIMIT' in PLAN and
                     connection_taken >= PLAN['RCPT CONNECTION LIMIT']))
            if full:
                r = act('RCPT FULL', '452 4.5.3 Too many recipients', step)
            else:
                r = act(key, '250 ok', step)
            if r is not None and positive(r[0]):
                taken.append(address)
                connection_taken += 1
            if r is None or r[1]:
                return
            continue
        elif verb in ('MAIL', 'RSET'):
            taken = []
            key, d = verb, '250 ok'
        elif verb in ('HELO', 'NOOP'):
            key, d = verb, '250 ok'
        else:
            key, d = 'OTHER', '500 what'
        r = act(key, d, step)
        if r is None or r[1]:
            return
        if key.startswith('AUTH') and not r[0].startswith('3'):
            auth = 0  # the login ended: the next line is a command
)PY";

inline std::string PeerScriptReplace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// What a scripted peer recorded.
struct PeerLog {
  int Connects = 0;
  std::vector<std::string> Lines;
  std::vector<std::string> Bodies;
  // The recipients of each text the peer took (a 2xx to its "."), a comma
  // text each.
  std::vector<std::string> Taken;
  // How many taken texts went to `address`.
  int CopiesTo(const std::string& address) const {
    int copies = 0;
    for (const std::string& taken : Taken) {
      const std::string list = "," + taken + ",";
      if (list.find("," + address + ",") != std::string::npos) ++copies;
    }
    return copies;
  }
  bool Got(const std::string& line) const {
    for (const std::string& got : Lines)
      if (got.rfind(line, 0) == 0) return true;
    return false;
  }
};

// The log of the scripted peer made last and still alive: RunSend names
// its last line when it gives up.
inline std::string& LatestSmtpPeerLog() {
  static std::string path;
  return path;
}

class SmtpPeer {
 public:
  explicit SmtpPeer(const std::string& planJson) : FLog(FFolder.Sub("peer.log")) {
    std::string script = PeerScriptReplace(kSmtpPeer, "%PLAN%", HexOf(planJson));
    script = PeerScriptReplace(script, "%LOG%", HexOf(FLog));
    FServer = std::make_unique<ScriptedTcpServer>(script);
    LatestSmtpPeerLog() = FLog;
  }
  ~SmtpPeer() {
    if (LatestSmtpPeerLog() == FLog) LatestSmtpPeerLog().clear();
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;
  bool Ok() const { return FServer->Ok(); }
  std::uint16_t Port() const { return FServer->Port(); }
  PeerLog Log() const {
    PeerLog log;
    for (const std::string& line : OutputLines(ReadFileBytes(FLog))) {
      const std::size_t blank = line.find(' ');
      const std::string kind = line.substr(0, blank);
      const std::string data =
          blank == std::string::npos ? std::string() : BytesFromHex(line.substr(blank + 1));
      if (kind == "CONNECT") ++log.Connects;
      if (kind == "LINE") log.Lines.push_back(data);
      if (kind == "BODY") log.Bodies.push_back(data);
      if (kind == "TAKEN") log.Taken.push_back(data);
    }
    return log;
  }

 private:
  TempFolder FFolder;
  std::string FLog;
  std::unique_ptr<ScriptedTcpServer> FServer;
};

class SendThreadFixture : public Pop3Fixture {
 protected:
  void SetUp() override {
    Pop3Fixture::SetUp();
    SetSmtpRetryDelayMs(3600000);
    // The network counts as up: a refused TCP connect to the loopback is an
    // answer.
    CountLoopbackAsTheNetwork();
  }
  void TearDown() override {
    SetSmtpRetryDelayMs(120000);
    SetPingSettings(TPingSettings());
    Pop3Fixture::TearDown();
  }

  TLocalAccountRef MakeSender(int port, const std::string& user = "bob") {
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    local->SetSMTPServer("127.0.0.1");
    local->SMTPPort = port;
    local->SetSMTPUserId(user);
    local->SetSMTPPassword(user.empty() ? "" : kSmtpPassword);
    return local;
  }

  static TEmailMsgList& Outgoing() { return *Repository().ProcessedOutGoing(); }

  // A message in processed-outgoing, due now, with the properties; its
  // envelope sender is the mail program's "bob@example.com" unless they
  // name one ("MailFrom" empty: none, as a rule's forward of an earlier
  // version has).
  TEmailMsgRef QueueMessage(const std::string& text = kRecordedMessage,
                            const std::map<std::string, std::string>& properties = {
                                {"RcptTo", "alice@example.com"}}) {
    TEmailMsgRef msg = TEmailMsg::Create(nullptr);
    TStringList lines;
    lines.SetText(text);
    msg->SetRawMail(lines);
    if (properties.count("MailFrom") == 0) msg->SetProperty("MailFrom", "bob@example.com");
    for (const auto& [name, value] : properties) msg->SetProperty(name, value);
    TMailStore::TBatch batch(GetMailStore());
    EXPECT_TRUE(GetMailStore().StoreOutgoing(batch, msg));
    EXPECT_EQ(batch.Commit(), "");
    return msg;
  }

  // One turn of the thread: it runs until nothing is due, then is stopped.
  // One turn of the send thread until nothing is due. When the thread is
  // still busy after 60 s, the failure says in which state it was and what
  // the scripted peer last got.
  testing::AssertionResult RunSend(int maxRetrys = 15, int timeOutMs = 2000) {
    auto* thread = CreateQuorThread<TSendMailThread>(true);
    thread->SetTimeOut(timeOutMs);
    thread->SetMaxRetrys(maxRetrys);
    const TThreadHandle handle = thread->Handle();
    thread->Resume();
    const bool idle = Eventually(
        [&] { return !ThreadHandleAlive(handle) || (thread->Suspended() && !thread->Finished()); },
        60000);
    std::string where;
    if (!idle && ThreadHandleAlive(handle))
      where = std::string("the send thread was still busy after 60 s, in state ") +
              SmtpStateName(thread->State()) + "; the peer's last line: " + LastPeerLine();
    if (ThreadHandleAlive(handle)) {
      thread->SetStopRequested(true);
      thread->Resume();
      Eventually([&] { return !ThreadHandleAlive(handle); }, 30000);
    }
    if (ThreadHandleAlive(handle)) where += "; it did not stop within 30 s of being asked";
    if (idle && !ThreadHandleAlive(handle)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << where;
  }

  // The last line the latest scripted peer recorded, or why there is none.
  static std::string LastPeerLine() {
    if (LatestSmtpPeerLog().empty()) return "(no scripted peer)";
    std::string last = "(none)";
    for (const std::string& line : OutputLines(ReadFileBytes(LatestSmtpPeerLog()))) {
      const std::size_t blank = line.find(' ');
      if (blank == std::string::npos) continue;
      const std::string kind = line.substr(0, blank);
      if (kind == "LINE") last = "\"" + BytesFromHex(line.substr(blank + 1)) + "\"";
      if (kind == "BODY") last = "the end of a message body (\".\")";
    }
    return last;
  }

  // Makes every queued message due again (the window's "retry" button).
  static void MakeDue() { RetryFailedOutgoing(); }

  static std::vector<TEmailMsgRef> Notices() {
    std::vector<TEmailMsgRef> found;
    for (const TEmailMsgRef& msg : Processed().Snapshot())
      if (msg->GetProperty(kPropFailureNotice) == "SMTP") found.push_back(msg);
    return found;
  }
  static std::string TextOf(const TEmailMsgRef& msg) {
    return MessagePartOf(ReadFileBytes(msg->GetFileName()));
  }
};

// The work of a send kill test's child, once its accounts are loaded (see
// KillChild): the network counts as up, a failure that is counted makes its
// message wait an hour (the parent's end check finds it still queued), and
// the send thread runs until nothing is due, then is stopped and the
// modules end. "ready" in `root` tells the parent the thread is about to
// start, so a kill from then on can cut a send.
inline void RunSendThreadUntilKilled(const std::string& root) {
  CountLoopbackAsTheNetwork();
  SetSmtpRetryDelayMs(3600000);
  auto* thread = CreateQuorThread<TSendMailThread>(true);
  thread->SetTimeOut(30000);
  const TThreadHandle handle = thread->Handle();
  ASSERT_TRUE(WriteFileBytes(root + "/ready", ""));
  thread->Resume();
  EXPECT_TRUE(Eventually(
      [&] { return !ThreadHandleAlive(handle) || (thread->Suspended() && !thread->Finished()); },
      600000));
  if (ThreadHandleAlive(handle)) {
    thread->SetStopRequested(true);
    thread->Resume();
    EXPECT_TRUE(Eventually([&] { return !ThreadHandleAlive(handle); }, 60000));
  }
  EndMessageRepositoryModule();
  EndAccountsModule();
}

}  // namespace halvorn::test
