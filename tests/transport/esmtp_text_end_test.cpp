// Where the reader's message text ends: only CR LF "." CR LF. Texts with bare
// LF and bare CR line ends around "." and ".." lines go from a reader
// (scripted in Python, pipelining its commands or not) through the local
// server and the send thread to a scripted provider, and must arrive whole,
// each line end CR LF, nothing of them read as commands; msmtp sends a file
// with bare CR line ends as the README sets it up.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/email_msg.h"
#include "message/store/mail_store.h"
#include "transport/esmtp_server.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

// The reader: argv port, "pipelined" or "stepwise", the text in hex. It says
// EHLO, MAIL FROM bob@local.test, RCPT TO carol@far.example and DATA, then
// the text and CR LF "." CR LF, then QUIT. Pipelined, the three commands and
// then the text with the "." and QUIT go in one write each; stepwise, every
// command waits for its reply and the text goes three bytes a write, so CR
// and LF arrive apart. Prints each reply line as "R <line>".
const char* const kReader = R"PY(
import socket, sys
port, mode, text = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3])
s = socket.create_connection(('127.0.0.1', port), timeout=60)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
f = s.makefile('rb')
def reply():
    while True:
        l = f.readline()
        if not l:
            print('R <EOF>', flush=True)
            return
        print('R ' + l.decode('latin-1').rstrip('\r\n'), flush=True)
        if l[3:4] != b'-':
            return
reply()
s.sendall(b'EHLO reader.test\r\n'); reply()
commands = [b'MAIL FROM:<bob@local.test>\r\n', b'RCPT TO:<carol@far.example>\r\n', b'DATA\r\n']
if mode == 'pipelined':
    s.sendall(b''.join(commands))
    for c in commands: reply()
    s.sendall(text + b'\r\n.\r\nQUIT\r\n')
    reply(); reply()
else:
    for c in commands:
        s.sendall(c); reply()
    wire = text + b'\r\n.\r\n'
    for i in range(0, len(wire), 3):
        s.sendall(wire[i:i + 3])
    reply()
    s.sendall(b'QUIT\r\n'); reply()
while f.readline():
    pass
)PY";

struct TextRow {
  const char* Name;
  std::string Text;      // as the reader sends it after DATA, before CR LF "." CR LF
  std::string Expected;  // the message after the Received line, as stored and sent
};

const std::string kLong(5000, 'L');

const std::vector<TextRow>& TextRows() {
  static const std::vector<TextRow> rows = {
      {"bare LF before a dot line", "first part\n.\r\nsecond part line",
       "first part\r\n.\r\nsecond part line\r\n"},
      {"bare CR before a dot line", "first part\r.\r\nsecond part line",
       "first part\r\n.\r\nsecond part line\r\n"},
      {"dot line ended by bare LF", "a\r\n.\nb", "a\r\n.\r\nb\r\n"},
      {"dot line ended by bare CR", "a\r\n.\rb", "a\r\n.\r\nb\r\n"},
      {"bare LF around a dot line", "a\n.\nb", "a\r\n.\r\nb\r\n"},
      {"bare CR around a dot line", "a\r.\rb", "a\r\n.\r\nb\r\n"},
      // A line after a bare line end was no line to the reader, which
      // stuffed none of them: its leading "." stays.
      {"stuffed lines around bare ends", "a\n..\r\n..x\r..\nb", "a\r\n..\r\n.x\r\n..\r\nb\r\n"},
      {"bare LF at the start", "\n.\r\nx", "\r\n.\r\nx\r\n"},
      {"bare CR at the start", "\r.\r\nx", "\r\n.\r\nx\r\n"},
      {"dot line first", "..\r\nx", ".\r\nx\r\n"},
      {"bare LF at the end", "x\n.\n", "x\r\n.\r\n\r\n"},
      {"bare CR at the end", "x\r", "x\r\n\r\n"},
      {"bare LF CR pair around a dot", "a\n\r.\n\rb", "a\r\n\r\n.\r\n\r\nb\r\n"},
      // NUL bytes are dropped; a "." with one is no "." line on the wire.
      {"NUL bytes", std::string("a\0b\r\n.\0\r\nc", 11), "ab\r\n.\r\nc\r\n"},
      {"line over 998 characters before a dot", kLong + "\n.\n" + kLong,
       kLong + "\r\n.\r\n" + kLong + "\r\n"},
      // A second transaction hidden in the text (SMTP smuggling): text only.
      {"smuggled transaction after bare LF",
       "Subject: s\r\n\r\nhello\n.\nMAIL FROM:<bob@local.test>\nRCPT TO:<stranger@far.example>\n"
       "DATA\nsmuggled\n.\nend",
       "Subject: s\r\n\r\nhello\r\n.\r\nMAIL FROM:<bob@local.test>\r\n"
       "RCPT TO:<stranger@far.example>\r\nDATA\r\nsmuggled\r\n.\r\nend\r\n"},
      {"smuggled transaction after bare CR",
       "hello\r.\r\nMAIL FROM:<bob@local.test>\r\nRCPT TO:<stranger@far.example>\r\nDATA\r\n"
       "smuggled\r\n.\r",
       "hello\r\n.\r\nMAIL FROM:<bob@local.test>\r\nRCPT TO:<stranger@far.example>\r\n"
       "DATA\r\nsmuggled\r\n.\r\n\r\n"},
  };
  return rows;
}

std::string AfterFirstLine(const std::string& text) {
  const std::size_t end = text.find("\r\n");
  return end == std::string::npos ? std::string() : text.substr(end + 2);
}

class EsmtpTextEnd : public test::SendThreadFixture {
 protected:
  void TearDown() override {
    FSmtp.reset();
    test::SendThreadFixture::TearDown();
  }

  void StartSmtp() {
    FSmtp = std::make_unique<TESMTPServer>();
    FSmtp->SetPort(0);
    FSmtp->SetTickInterval(20);
    FSmtp->SetLocalDomains({"local.test"});
    // The reader is this user's program: it sends without a login.
    FSmtp->SetAnyLocalHost(true);
    ASSERT_EQ(FSmtp->SetActive(true), "");
  }

  // Runs the program while this thread serves the local server; its output.
  std::string RunReader(const std::vector<std::string>& argv) {
    const test::ProgramRun run = test::RunHandlingEvents(argv, {}, 120000);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    test::RunEventsUntil(
        [&] { return FSmtp->ActiveConnections() == 0 && !FSmtp->CommitPending(); }, 10000);
    return run.Output;
  }

  // The one message the server queued for the outside, passed on to the
  // send thread's queue as the outgoing processing would; null (and a
  // failure) when there is not exactly one.
  TEmailMsgRef PassQueuedOn() {
    TEmailMsgList& queued = *Repository().UnprocessedOutGoing();
    EXPECT_EQ(queued.Count(), 1) << "the messages the local server queued for the outside";
    if (queued.Count() != 1) return nullptr;
    TScopedClaimOwner owner;
    TMailStore::TBatch batch(GetMailStore());
    TEmailMsgRef msg = GetMailStore().Begin(batch, TMailStore::kOutgoingRoad, owner.Token(), "test");
    EXPECT_TRUE(msg);
    if (!msg) return nullptr;
    EXPECT_TRUE(GetMailStore().CommitProcessed(batch, TMailStore::kOutgoingRoad, msg,
                                               owner.Token(), "test"));
    EXPECT_EQ(batch.Commit(), "");
    return msg;
  }

  std::unique_ptr<TESMTPServer> FSmtp;
};

TEST_F(EsmtpTextEnd, OnlyCrLfDotCrLfEndsTheReadersText) {
  test::SmtpPeer peer("{}");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  ASSERT_NO_FATAL_FAILURE(StartSmtp());
  test::TempFolder folder;
  const std::string script = folder.Sub("reader.py");
  ASSERT_TRUE(test::WriteFileBytes(script, kReader));
  std::size_t bodies = 0;
  for (const char* mode : {"pipelined", "stepwise"}) {
    for (const TextRow& row : TextRows()) {
      SCOPED_TRACE(std::string(row.Name) + ", " + mode);
      ClearQueues();
      const std::string output = RunReader(
          {test::PythonPath(), script, std::to_string(FSmtp->BoundPort()), mode, test::HexOf(row.Text)});
      // Every command answered as a command, the text once as the text.
      std::vector<std::string> finals;
      for (const std::string& line : test::OutputLines(output))
        if (line.size() < 6 || line[5] != '-') finals.push_back(line);
      std::vector<std::string> codes;
      for (const std::string& line : finals) codes.push_back(line.substr(0, 5));
      EXPECT_EQ(codes, (std::vector<std::string>{"R 220", "R 250", "R 250", "R 250", "R 354",
                                                 "R 250", "R 221"}))
          << output;
      ASSERT_GE(finals.size(), 6u) << output;
      EXPECT_EQ(finals[5], "R 250 OK - message Received.") << output;
      const TEmailMsgRef msg = PassQueuedOn();
      ASSERT_TRUE(msg);
      EXPECT_EQ(msg->GetProperty("RcptTo"), "<carol@far.example>");
      EXPECT_EQ(test::HexOf(AfterFirstLine(TextOf(msg))), test::HexOf(row.Expected));
      // The provider gets it whole, once, and nothing else.
      ASSERT_TRUE(RunSend());
      const test::PeerLog log = peer.Log();
      ASSERT_EQ(log.Bodies.size(), ++bodies);
      EXPECT_EQ(test::HexOf(AfterFirstLine(log.Bodies.back())), test::HexOf(row.Expected));
      for (const std::string& line : log.Lines)
        EXPECT_EQ(line.find("stranger"), std::string::npos) << line;
    }
  }
}

// msmtp as the README sets it up (~/.msmtprc with host, port, auth login,
// user, password, tls off, from) sends a file of LF lines with an old Mac
// line end (a bare CR, which msmtp passes on) before its dot lines: it
// arrives whole, the dot lines text, the "." after the bare CR unstuffed by
// no one.
TEST_F(EsmtpTextEnd, MsmtpSendsAFileWithBareCrLineEnds) {
  if (test::RunCommand({"sh", "-c", "command -v msmtp"}).ExitCode != 0)
    FAIL() << "msmtp is not installed (scripts/setup.sh test installs it)";
  test::SmtpPeer peer("{}");
  ASSERT_TRUE(peer.Ok());
  MakeSender(peer.Port());
  ASSERT_NO_FATAL_FAILURE(StartSmtp());
  test::TempFolder home;
  const std::string config = home.Sub(".msmtprc");
  ASSERT_TRUE(test::WriteFileBytes(
      config, "account halvorn\nhost 127.0.0.1\nport " + std::to_string(FSmtp->BoundPort()) +
                  "\nauth login\nuser bob\npassword secret\ntls off\nfrom alice@example.org\n"
                  "account default : halvorn\n"));
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  const std::string file = home.Sub("mac.txt");
  ASSERT_TRUE(test::WriteFileBytes(
      file, "Subject: old mac\n\nfirst line\r.\nsecond line\r..\n.\nlast line\n"));
  RunReader({"/bin/sh", "-c", "HOME=\"$0\" exec msmtp carol@far.example < \"$1\"", home.Path(),
             file});
  const TEmailMsgRef msg = PassQueuedOn();
  ASSERT_TRUE(msg);
  ASSERT_TRUE(RunSend());
  const test::PeerLog log = peer.Log();
  ASSERT_EQ(log.Bodies.size(), 1u);
  const std::string body = log.Bodies.back();
  EXPECT_NE(body.find("\r\n\r\nfirst line\r\n.\r\nsecond line\r\n..\r\n.\r\nlast line\r\n"),
            std::string::npos)
      << test::HexOf(body);
}

}  // namespace
}  // namespace halvorn
