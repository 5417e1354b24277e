// The pass-through relay of intercepted SMTP sessions: smtplib, as a
// redirected mail program, talks through the local ESMTP server to the
// server it addressed (aiosmtpd on 127.0.0.1:25 in a network namespace of
// the test's own), which records what it gets. The reader's bytes arrive as
// it sent them (dot-stuffing undone and redone), Halvorn's notice is taken
// out when the user asks for that, the sent mail is learned from as the
// outgoing processing learns, and an oversized message never completes.
#include "transport/esmtp_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/intercept/ip_mapping.h"
#include "lists/lists_module.h"
#include "lists/phrases_list.h"
#include "message/email_msg.h"
#include "message/simple_html.h"
#include "support/child_process.h"
#include "support/network_namespace.h"
#include "support/sending_fixtures.h"
#include "transport/esmtp_test_support.h"

namespace halvorn {
namespace {

// ---------------------------------------------------------------------------
// Through the server

// The real server: aiosmtpd on 127.0.0.1:25, every message logged to
// argv[1] as "MESSAGE <sender> <recipients> <bytes>", each in hexadecimal.
const char* const kRelayRealServer = R"PY(
import asyncio, sys
from aiosmtpd.smtp import SMTP
log = open(sys.argv[1], 'a', buffering=1)
class Handler:
    async def handle_DATA(self, server, session, envelope):
        log.write('MESSAGE %s %s %s\n' % (envelope.mail_from.encode().hex(),
                  ','.join(envelope.rcpt_tos).encode().hex(), envelope.original_content.hex()))
        if b'Subject: slow' in envelope.original_content:
            await asyncio.sleep(2)
        return '250 2.0.0 taken by the real server'
async def main():
    loop = asyncio.get_running_loop()
    await loop.create_server(lambda: SMTP(Handler(), hostname='real.test', ident='RealServer'),
                             '127.0.0.1', 25)
    print('PORT 25', flush=True)
    await asyncio.Event().wait()
asyncio.run(main())
)PY";

// The mail program: connects from argv[2] to the local server's port
// argv[1], greets and sends the messages of the file argv[3] (JSON:
// [{"from", "to": [...], "data": hex}]). Prints the banner, the EHLO reply
// and each outcome.
const char* const kRelayReader = R"PY(
import json, smtplib, sys
port, source = int(sys.argv[1]), sys.argv[2]
plan = json.loads(open(sys.argv[3]).read())
s = smtplib.SMTP(timeout=60, source_address=(source, 0))
code, banner = s.connect('127.0.0.1', port)
print('banner', code, banner.hex())
code, reply = s.ehlo('reader.test')
print('ehlo', code, reply.hex())
for m in plan:
    try:
        refused = s.sendmail(m['from'], m['to'], bytes.fromhex(m['data']))
        print('sent', len(refused))
    except smtplib.SMTPServerDisconnected as e:
        print('dropped', str(e).encode().hex())
        sys.exit(0)
    except smtplib.SMTPResponseException as e:
        print('error', e.smtp_code, e.smtp_error.hex())
try:
    s.quit()
except Exception:
    pass
print('done')
)PY";

struct RelayedMessage {
  std::string From;
  std::string To;
  std::string Data;
};

struct ReaderRun {
  std::string Banner;
  std::string Ehlo;
  std::vector<std::string> Outcomes;  // "sent 0", "error <code> <text>", "dropped"
};

class EsmtpRelay : public test::EsmtpFixture {
 protected:
  void SetUp() override {
    test::EsmtpFixture::SetUp();
    InitializeListsModule();
  }
  void TearDown() override {
    FRealServer.Stop();
    FinalizeListsModule();
    test::EsmtpFixture::TearDown();
  }

  // The real server and the local one; call inside the namespace.
  void StartServers() {
    FLog = FFolder.Sub("real.log");
    ASSERT_TRUE(test::WriteFileBytes(FFolder.Sub("real.py"), kRelayRealServer));
    ASSERT_TRUE(test::WriteFileBytes(FFolder.Sub("reader.py"), kRelayReader));
    std::string error;
    ASSERT_EQ(test::StartAndReadFirstLine(
                  FRealServer, {test::PythonPath(), "-u", FFolder.Sub("real.py"), FLog}, {}, error),
              "PORT 25")
        << error;
    StartSmtp();
  }

  // One session of the reader, redirected as the interception layer does:
  // its connection from a 127.66 address maps to 127.0.0.1:25.
  ReaderRun RunReader(const std::string& planJson) {
    const std::string source = RedirectedSource();
    // In a file: a message of attachments is past what one argument holds.
    const std::string planFile = FFolder.Sub("plan.json");
    EXPECT_TRUE(test::WriteFileBytes(planFile, planJson));
    const std::string output = RunSmtpClient(
        {test::PythonPath(), FFolder.Sub("reader.py"), std::to_string(FSmtp->BoundPort()), source,
         planFile});
    ReaderRun run;
    for (const std::string& line : test::OutputLines(output)) {
      const std::size_t blank = line.find(' ');
      const std::string kind = line.substr(0, blank);
      if (kind == "banner") run.Banner = test::BytesFromHex(line.substr(line.rfind(' ') + 1));
      if (kind == "ehlo") run.Ehlo = test::BytesFromHex(line.substr(line.rfind(' ') + 1));
      if (kind == "sent") run.Outcomes.push_back(line);
      if (kind == "dropped") run.Outcomes.push_back("dropped");
      if (kind == "error") {
        const std::size_t last = line.rfind(' ');
        run.Outcomes.push_back(line.substr(0, last) + " " + test::BytesFromHex(line.substr(last + 1)));
      }
    }
    return run;
  }

  // The address of a reader's next connection, mapped as the interception
  // layer maps it: to 127.0.0.1:25.
  std::string RedirectedSource() {
    const std::string source = "127.66.0." + std::to_string(++FSource);
    TIPMappingEntry entry;
    entry.Redirected.Address = inet_addr(source.c_str());
    entry.Original.Address = inet_addr("127.0.0.1");
    entry.Original.Port = htons(25);
    entry.ProcessId = 4321;
    IPMapping().Add(entry);
    return source;
  }

  static std::string Plan(const std::string& from, const std::vector<std::string>& to,
                          const std::string& data) {
    std::string json = "[{\"from\": \"" + from + "\", \"to\": [";
    for (std::size_t i = 0; i < to.size(); ++i) json += (i ? ", \"" : "\"") + to[i] + "\"";
    return json + "], \"data\": \"" + test::HexOf(data) + "\"}]";
  }

  std::vector<RelayedMessage> Received() const {
    std::vector<RelayedMessage> got;
    for (const std::string& line : test::OutputLines(test::ReadFileBytes(FLog))) {
      std::vector<std::string> words;
      std::size_t start = 0;
      for (std::size_t blank; (blank = line.find(' ', start)) != std::string::npos; start = blank + 1)
        words.push_back(line.substr(start, blank - start));
      words.push_back(line.substr(start));
      if (words.size() != 4 || words[0] != "MESSAGE") continue;
      got.push_back({test::BytesFromHex(words[1]), test::BytesFromHex(words[2]),
                     test::BytesFromHex(words[3])});
    }
    return got;
  }

  static std::vector<std::string> Entries(int index) {
    std::vector<std::string> entries;
    const std::shared_ptr<TPhrases> list = GlobalPhrasesList()->GetBuiltInList(index);
    for (int i = 0; i < list->Count(); ++i) entries.push_back(list->Items(i));
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  test::TempFolder FFolder;
  std::string FLog;
  test::ChildProcess FRealServer;
  int FSource = 0;
};

const char* const kDottedMessage =
    "From: Me <me@mine.test>\r\n"
    "To: friend@far.test\r\n"
    "Subject: dots\r\n"
    "Message-ID: <dots-1@mine.test>\r\n"
    "\r\n"
    "first\r\n"
    "..two dots and text\r\n"
    ".\tone dot and a tab\r\n"
    "last\r\n";

// What the reader sends reaches its server as it sent it: the real banner
// and the multi-line EHLO reply come back whole, dot-stuffing is undone on
// the way in and redone on the way out, the envelope is the reader's, and
// nothing is stored here. With the notice option off, nothing is rewritten.
TEST_F(EsmtpRelay, TheReadersBytesReachItsServer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartServers();
  for (const bool removeNotice : {false, true}) {
    SCOPED_TRACE(removeNotice ? "DelInfoOnSend on" : "DelInfoOnSend off");
    TProcessingOptions options = GetProcessingOptions(kSingleUserName);
    options.DelInfoOnSend = removeNotice;
    SetProcessingOptions(kSingleUserName, options);
    const std::size_t before = Received().size();
    const ReaderRun run = RunReader(Plan("me@mine.test", {"friend@far.test"}, kDottedMessage));
    EXPECT_NE(run.Banner.find("real.test"), std::string::npos) << run.Banner;
    EXPECT_NE(run.Ehlo.find("real.test\n"), std::string::npos) << run.Ehlo;
    EXPECT_NE(run.Ehlo.find("8BITMIME"), std::string::npos) << run.Ehlo;
    EXPECT_EQ(run.Outcomes, std::vector<std::string>{"sent 0"});
    const std::vector<RelayedMessage> got = Received();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().From, "me@mine.test");
    EXPECT_EQ(got.back().To, "friend@far.test");
    EXPECT_EQ(got.back().Data, kDottedMessage);
  }
  EXPECT_EQ(Outgoing().Count(), 0);
  EXPECT_EQ(Unprocessed().Count(), 0);
}

// A reader that puts the text on the wire itself (smtplib would mend its
// line ends): a bare LF or CR around "." lines, and a second transaction
// hidden behind them, reach the real server as one message for the one
// recipient, each line end CR LF; every command is answered once.
TEST_F(EsmtpRelay, OnlyCrLfDotCrLfEndsARelayedText) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartServers();
  const char* const rawReader = R"PY(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60,
                             source_address=(sys.argv[2], 0))
f = s.makefile('rb')
def reply():
    while True:
        l = f.readline()
        if not l or l[3:4] != b'-':
            print('R', l[:3].decode('latin-1') or 'EOF', flush=True)
            return
reply()
for c in [b'EHLO reader.test', b'MAIL FROM:<me@mine.test>', b'RCPT TO:<friend@far.test>', b'DATA',
          bytes.fromhex(sys.argv[3]) + b'\r\n.', b'QUIT']:
    s.sendall(c + b'\r\n'); reply()
)PY";
  ASSERT_TRUE(test::WriteFileBytes(FFolder.Sub("raw.py"), rawReader));
  const std::string text =
      "Subject: s\r\n\r\nhello\n.\nMAIL FROM:<me@mine.test>\nRCPT TO:<stranger@far.test>\nDATA\n"
      "smuggled\n.\nend\r.\r..\nlast";
  const std::string output =
      RunSmtpClient({test::PythonPath(), FFolder.Sub("raw.py"), std::to_string(FSmtp->BoundPort()),
                     RedirectedSource(), test::HexOf(text)});
  EXPECT_EQ(test::OutputLines(output),
            (std::vector<std::string>{"R 220", "R 250", "R 250", "R 250", "R 354", "R 250",
                                      "R 221"}));
  const std::vector<RelayedMessage> got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.back().To, "friend@far.test");
  EXPECT_EQ(test::HexOf(got.back().Data),
            test::HexOf("Subject: s\r\n\r\nhello\r\n.\r\nMAIL FROM:<me@mine.test>\r\n"
                        "RCPT TO:<stranger@far.test>\r\nDATA\r\nsmuggled\r\n.\r\nend\r\n.\r\n..\r\n"
                        "last\r\n"));
}

// A reply that quotes a processed message goes out without Halvorn's
// notice while the option is on, and with it, byte for byte, while off.
TEST_F(EsmtpRelay, TheNoticeIsRemovedOnlyWhenAsked) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartServers();
  TSimpleHtml notice;
  notice.AddLine("Halvorn notice for you", 1, kHtmlKindPlainText, true);
  const std::string original =
      "From: Me <me@mine.test>\r\nTo: friend@far.test\r\nSubject: Re: notice\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nMy answer is yes.\r\n";
  TEmailMsgRef processed = TEmailMsg::CreateContentOnly();
  processed->SetText(original);
  processed->AddInfoForUser(notice, 0);
  std::string withNotice;
  ASSERT_TRUE(processed->GetRawTextJoined(withNotice));
  ASSERT_NE(withNotice.find("Halvorn notice for you"), std::string::npos);
  for (const bool removeNotice : {true, false}) {
    SCOPED_TRACE(removeNotice ? "DelInfoOnSend on" : "DelInfoOnSend off");
    TProcessingOptions options = GetProcessingOptions(kSingleUserName);
    options.DelInfoOnSend = removeNotice;
    SetProcessingOptions(kSingleUserName, options);
    RunReader(Plan("me@mine.test", {"friend@far.test"}, withNotice));
    const std::vector<RelayedMessage> got = Received();
    ASSERT_FALSE(got.empty());
    const std::string& data = got.back().Data;
    if (removeNotice) {
      EXPECT_EQ(data.find("Halvorn notice"), std::string::npos) << data;
      EXPECT_NE(data.find("My answer is yes."), std::string::npos) << data;
      EXPECT_NE(data.find("Subject: Re: notice"), std::string::npos) << data;
    } else {
      EXPECT_EQ(data, withNotice);
    }
  }
}

// With the notice taken out, the rest of the reply goes on whole: every
// attachment of a message of any structure (a binary attachment, a PDF, an
// inline image in multipart/related, a message/rfc822 part, 8-bit and
// base64 parts, nested multiparts: tests/data/sending_fixtures.py), read by
// Python's email the same as the message before the notice was added.
TEST_F(EsmtpRelay, WithTheNoticeRemovedEveryAttachmentGoesOn) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartServers();
  const std::string fixtures = FFolder.Sub("fixtures");
  ASSERT_EQ(test::MakeSendingFixtures(fixtures, 200000), "");
  TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  options.DelInfoOnSend = true;
  SetProcessingOptions(kSingleUserName, options);
  TSimpleHtml notice;
  notice.AddLine("Halvorn notice for you", 1, kHtmlKindPlainText, true);
  for (const char* name : test::kSendingFixtureNames) {
    SCOPED_TRACE(name);
    const std::string original = test::ReadFileBytes(fixtures + "/" + name + ".eml");
    // The reader answers a processed message: the notice is in what it sends.
    TEmailMsgRef processed = TEmailMsg::CreateContentOnly();
    processed->SetText(original);
    processed->AddInfoForUser(notice, 0);
    TStringList lines;
    ASSERT_TRUE(processed->GetRawText(lines, true));
    std::string withNotice;
    for (int i = 0; i < lines.Count(); ++i) withNotice += lines[i] + "\r\n";
    ASSERT_NE(withNotice.find("Halvorn notice for you"), std::string::npos);
    const ReaderRun run = RunReader(Plan("me@mine.test", {"friend@far.test"}, withNotice));
    EXPECT_EQ(run.Outcomes, std::vector<std::string>{"sent 0"});
    const std::vector<RelayedMessage> got = Received();
    ASSERT_FALSE(got.empty());
    const std::string& data = got.back().Data;
    EXPECT_EQ(data.find("Halvorn notice"), std::string::npos);
    EXPECT_EQ(test::EmailReadsAlike(original, data), "same");
  }
}

// Relayed mail teaches what the outgoing processing teaches from the same
// message: a subject after its prefix must be longer than four characters,
// a banned subject is unbanned rather than approved, and a banned recipient
// stays banned and is not approved.
TEST_F(EsmtpRelay, RelayedMailIsLearnedAsSentMail) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartServers();
  GlobalPhrasesList()->GetBuiltInList(bplBannedSubjectLines)->Add("cheap pills");
  GlobalPhrasesList()->GetBuiltInList(bplBannedSenders)->Add("foe@banned.test");
  const struct {
    const char* subject;
    const char* recipient;
    const char* messageId;
  } rows[] = {
      {"Re: hi", "pal@far.test", "<m1@mine.test>"},
      {"Re: abcd", "buddy@far.test", "<m2@mine.test>"},
      {"RE: Cheap Pills", "pal@far.test", "<m3@mine.test>"},
      {"Fwd: plans for monday", "foe@banned.test", "<m4@mine.test>"},
  };
  for (const auto& row : rows) {
    const std::string text = std::string("From: me@mine.test\r\nTo: ") + row.recipient +
                             "\r\nSubject: " + row.subject + "\r\nMessage-ID: " + row.messageId +
                             "\r\n\r\nbody\r\n";
    const ReaderRun run = RunReader(Plan("me@mine.test", {row.recipient}, text));
    EXPECT_EQ(run.Outcomes, std::vector<std::string>{"sent 0"}) << row.subject;
  }
  EXPECT_EQ(Received().size(), 4u);
  EXPECT_EQ(Entries(bplApprovedSenders), (std::vector<std::string>{"buddy@far.test", "pal@far.test"}));
  EXPECT_EQ(Entries(bplBannedSenders), std::vector<std::string>{"foe@banned.test"});
  EXPECT_EQ(Entries(bplApprovedSubjectLines),
            (std::vector<std::string>{"abcd", "plans for monday"}));
  EXPECT_TRUE(Entries(bplBannedSubjectLines).empty());
  EXPECT_EQ(Entries(bplSentMessageIds),
            (std::vector<std::string>{"<m1@mine.test>", "<m2@mine.test>", "<m3@mine.test>",
                                      "<m4@mine.test>"}));
}

// A message past the hard cap is never completed at the real server: the
// relay drops its connection before the final ".", tells the reader and
// ends the session. The next session relays as before.
TEST_F(EsmtpRelay, AnOversizedMessageNeverReachesTheServer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartServers();
  FSmtp->SetMaxMessageSize(1000);
  FSmtp->SetHardSizeFloorForTests(1000);
  std::string big = "From: me@mine.test\r\nSubject: big\r\n\r\n";
  for (int i = 0; i < 40; ++i) big += std::string(60, 'x') + "\r\n";
  const ReaderRun run = RunReader(Plan("me@mine.test", {"friend@far.test"}, big));
  ASSERT_EQ(run.Outcomes.size(), 1u);
  EXPECT_TRUE(run.Outcomes[0].rfind("error 552 Sorry message size exceded maximum of 1000", 0) == 0 ||
              run.Outcomes[0] == "dropped")
      << run.Outcomes[0];
  const ReaderRun small =
      RunReader(Plan("me@mine.test", {"friend@far.test"}, "Subject: small\r\n\r\nok\r\n"));
  EXPECT_EQ(small.Outcomes, std::vector<std::string>{"sent 0"});
  const std::vector<RelayedMessage> got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, "Subject: small\r\n\r\nok\r\n");
}

// Several readers at once, each from an address of its own: four send
// three messages each on one session while two others leave in the middle,
// one before its message ended and one while its server is still answering
// the message. Their relays work side by side on helper threads while this
// thread serves every session; each whole message arrives once, the
// unfinished one never, and every session ends.
const char* const kRelayReaders = R"PY(
import smtplib, sys, threading
port, sources = int(sys.argv[1]), sys.argv[2].split(',')
out = {}
def whole(i, source):
    s = smtplib.SMTP(timeout=60, source_address=(source, 0))
    s.connect('127.0.0.1', port)
    s.ehlo('reader%d.test' % i)
    for n in range(3):
        s.sendmail('r%d@mine.test' % i, ['friend@far.test'],
                   ('Subject: m%d-%d\r\n\r\n.dot\r\n' % (i, n)).encode())
    s.quit()
    out[i] = 'whole'
def leave(i, source, text):
    s = smtplib.SMTP(timeout=60, source_address=(source, 0))
    s.connect('127.0.0.1', port)
    s.ehlo('reader%d.test' % i)
    s.mail('r%d@mine.test' % i)
    s.rcpt('friend@far.test')
    code, _ = s.docmd('DATA')
    s.send(text)
    s.close()
    out[i] = 'left %d' % code
threads = [threading.Thread(target=whole, args=(i, sources[i])) for i in range(4)]
threads.append(threading.Thread(target=leave, args=(4, sources[4], b'Subject: cut\r\n\r\nhalf')))
threads.append(threading.Thread(target=leave,
                                args=(5, sources[5], b'Subject: slow\r\n\r\nbody\r\n.\r\n')))
for t in threads: t.start()
for t in threads: t.join()
for i in sorted(out): print(i, out[i])
)PY";

TEST_F(EsmtpRelay, ReadersAtOnceAreRelayedSideBySide) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartServers();
  ASSERT_TRUE(test::WriteFileBytes(FFolder.Sub("readers.py"), kRelayReaders));
  std::string sources;
  for (int i = 0; i < 6; ++i) {
    const std::string source = "127.66.1." + std::to_string(10 + i);
    TIPMappingEntry entry;
    entry.Redirected.Address = inet_addr(source.c_str());
    entry.Original.Address = inet_addr("127.0.0.1");
    entry.Original.Port = htons(25);
    IPMapping().Add(entry);
    sources += (i ? "," : "") + source;
  }
  const std::string output =
      RunSmtpClient({test::PythonPath(), FFolder.Sub("readers.py"),
                     std::to_string(FSmtp->BoundPort()), sources});
  EXPECT_EQ(test::OutputLines(output),
            (std::vector<std::string>{"0 whole", "1 whole", "2 whole", "3 whole", "4 left 354",
                                      "5 left 354"}))
      << output;
  EXPECT_TRUE(test::RunEventsUntil([&] { return FSmtp->ActiveConnections() == 0; }, 20000));
  std::vector<std::string> subjects;
  for (const RelayedMessage& message : Received()) {
    const std::size_t start = message.Data.find("Subject: ") + 9;
    subjects.push_back(message.Data.substr(start, message.Data.find("\r\n", start) - start));
    if (subjects.back() != "slow") {
      EXPECT_EQ(message.Data.substr(message.Data.find("\r\n\r\n")), "\r\n\r\n.dot\r\n");
    }
  }
  std::sort(subjects.begin(), subjects.end());
  // The reader that left while its server answered may or may not have
  // had its message taken: that is the server's affair.
  subjects.erase(std::remove(subjects.begin(), subjects.end(), "slow"), subjects.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i)
    for (int n = 0; n < 3; ++n) expected.push_back("m" + std::to_string(i) + "-" + std::to_string(n));
  EXPECT_EQ(subjects, expected);
  EXPECT_EQ(Outgoing().Count(), 0);
}

// A destination where nobody listens: the reader is disconnected and the
// failure logged; nothing is stored.
TEST_F(EsmtpRelay, AnUnreachableServerDisconnectsTheReader) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartSmtp();
  ASSERT_TRUE(test::WriteFileBytes(FFolder.Sub("reader.py"), kRelayReader));
  FLog = FFolder.Sub("real.log");
  const std::string source = "127.66.0.99";
  TIPMappingEntry entry;
  entry.Redirected.Address = inet_addr(source.c_str());
  entry.Original.Address = inet_addr("127.0.0.1");
  entry.Original.Port = htons(25);
  IPMapping().Add(entry);
  ASSERT_TRUE(test::WriteFileBytes(FFolder.Sub("plan.json"), "[]"));
  const test::ProgramRun run = test::RunHandlingEvents(
      {test::PythonPath(), FFolder.Sub("reader.py"), std::to_string(FSmtp->BoundPort()), source,
       FFolder.Sub("plan.json")},
      {}, 120000);
  EXPECT_NE(run.ExitCode, 0);
  EXPECT_NE(run.Output.find("SMTPServerDisconnected"), std::string::npos) << run.Output;
  EXPECT_TRUE(test::RunEventsUntil(
      [&] { return FSmtp->ActiveConnections() == 0 && !FSmtp->CommitPending(); }, 10000));
  EXPECT_EQ(Outgoing().Count(), 0);
}

}  // namespace
}  // namespace halvorn
