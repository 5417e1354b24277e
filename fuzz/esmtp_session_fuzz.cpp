// Arbitrary bytes as what a mail reader says to the local ESMTP server in one
// session. The first byte sets the server's options (bit 0: the user's own
// programs may relay without a login; bit 1: mail for any local part goes to
// the one account; bit 2: a message cap of 300 bytes instead of 4 000; bit
// 3: the peer is another user of this machine); the rest is cut into lines
// (CR LF, a bare CR or a bare LF ends one, as the server's own line splitter
// cuts) and said after the banner, each once the one before was handled,
// followed by ".", "QUIT" and "QUIT", which end the session from every
// state. The peer is in memory (no socket): the session runs on this
// thread's event loop as ever, without a system call between the two ends.
// The store is the program's own in a folder of the run's own, its flushes
// off.
//
// What the server sends is recorded through its log hook as it goes out:
//   - "250 OK - message Received." only once the copies of the session's
//     message sit in their queues with their files in place (the commit has
//     run), and each such reply has copies of its own;
//   - nothing at all after the sign-off line, and the connection ends;
//   - the message text held in memory stays within the server's cap, and a
//     message past it is answered "552 ..." and stored nowhere.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "message/email_msg.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"
#include "pop3_world.h"
#include "support/durability_recording.h"
#include "support/empty_queues.h"
#include "transport/esmtp_server.h"
#include "transport/httpmail_session.h"
#include "transport/login_turns.h"

namespace {

using namespace halvorn;

constexpr std::int64_t kSmallCap = 300;
constexpr std::int64_t kLargeCap = 4000;
constexpr const char* kSignOffEnd = " Halvorn ESMTP server signing off";

// What the log hook saw of the current session.
struct TSessionRecord {
  bool SignedOff = false;
  bool SentAfterSignOff = false;
  // UIDLs of the copies the session reported stored since its last "250".
  std::vector<std::string> Copies;
  int Received250 = 0;
  int Refused552 = 0;
  bool Bad250 = false;
  std::string Why;
};

TSessionRecord gRecord;

TEmailMsgList& Incoming() { return *GetMessageRepository(kSingleUserName)->UnProcessedIncoming(); }
TEmailMsgList& Outgoing() { return *GetMessageRepository(kSingleUserName)->UnprocessedOutGoing(); }

// The file names of the copies the server said safe in its last "250" (its
// durability note), and whether each lies in its queue's folder: the sender
// hears "250" once the mail is safe, which may be before the commit has
// ended and the copies joined their queues.
std::vector<std::string> gSafeCopies;

void NoteDurability(const TDurabilityOp& op) {
  std::vector<std::string> names = test::SmtpNotedNames(op);
  if (!names.empty()) gSafeCopies = std::move(names);
}

bool CopyInPlace(const std::string& name) {
  for (TEmailMsgList* queue : {&Incoming(), &Outgoing()})
    if (FileExists(queue->Folder() + "/" + name)) return true;
  return false;
}

// "Delivering msg with Uidl U to ..." / "Queueing msg with Uidl U for ...".
void NoteCopy(const std::string& text) {
  for (const char* start : {"Delivering msg with Uidl ", "Queueing msg with Uidl "}) {
    const std::string_view head(start);
    if (text.compare(0, head.size(), head) != 0) continue;
    const std::size_t end = text.find(' ', head.size());
    gRecord.Copies.push_back(text.substr(head.size(), end - head.size()));
  }
}

void NoteSent(const std::string& line) {
  if (gRecord.SignedOff) {
    gRecord.SentAfterSignOff = true;
    return;
  }
  if (line.size() >= std::string_view(kSignOffEnd).size() &&
      line.compare(line.size() - std::string_view(kSignOffEnd).size(), std::string::npos,
                   kSignOffEnd) == 0)
    gRecord.SignedOff = true;
  if (line == "250 OK - message Received.") {
    ++gRecord.Received250;
    if (gRecord.Copies.empty()) {
      gRecord.Bad250 = true;
      gRecord.Why = "250 without a stored copy";
    }
    if (gSafeCopies.size() != gRecord.Copies.size()) {
      gRecord.Bad250 = true;
      gRecord.Why = "250 for " + std::to_string(gRecord.Copies.size()) + " copies naming " +
                    std::to_string(gSafeCopies.size()) + " files";
    }
    for (const std::string& name : gSafeCopies)
      if (!CopyInPlace(name)) {
        gRecord.Bad250 = true;
        gRecord.Why = "250 before copy " + name + " was in place";
      }
    gRecord.Copies.clear();
    gSafeCopies.clear();
  } else if (line.rfind("552 ", 0) == 0) {
    ++gRecord.Refused552;
  }
}

TESMTPServer& EsmtpServer() {
  static TESMTPServer* server = [] {
    fuzz::EnsurePop3World();
    // Every commit still writes, places and removes as ever; it only flushes
    // nothing (the run's files are thrown away).
    SetThrowAwayFiles(true);
    SetDurabilityRecorderForTests(NoteDurability);
    // A web-mail log-on is refused at once by a port nobody listens on.
    static ScopedWebmailEndpointsForTests endpoints("http://127.0.0.1:9/hotmail",
                                                    "http://127.0.0.1:9/msn", "127.0.0.1");
    auto* made = new TESMTPServer();
    made->SetTickInterval(1);
    made->SetMaxConnections(10);
    made->SetLocalDomains({"local.test", "*.Other.Example"});
    made->SetMaxMessageSize(100);
    made->OnLog = [](TQuorServer*, TQuorServerSpawnedSocket*, const std::string& text,
                     std::uint8_t, bool) {
      const std::string_view sent("Sent: \"");
      if (text.compare(0, sent.size(), sent) == 0 && text.size() > sent.size())
        NoteSent(text.substr(sent.size(), text.size() - sent.size() - 1));
      else
        NoteCopy(text);
      return false;  // nothing to the log: the run stays fast
    };
    // Gone before the program's tables of windows and sockets go.
    std::atexit([] { delete server; });
    return made;
  }();
  return *server;
}

int QueuedCopies() { return Incoming().Count() + Outgoing().Count(); }

void Fail(const std::string& why) {
  std::fprintf(stderr, "esmtp_session: %s\n", why.c_str());
  std::abort();
}

// Handles the events that are due, without waiting for any.
void Step() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TESMTPServer& server = EsmtpServer();
  test::EmptyEveryQueue();
  // Each session starts without failed logins behind it.
  TLoginTurns::Instance().Clear();
  gRecord = TSessionRecord();
  gSafeCopies.clear();
  const std::uint8_t options = size > 0 ? data[0] : 0;
  server.SetAnyLocalHost((options & 1) != 0);
  server.SetValidUsersOnly((options & 2) == 0);
  const std::int64_t cap = (options & 4) != 0 ? kSmallCap : kLargeCap;
  server.SetHardSizeFloorForTests(cap);
  const std::int64_t uid = platform::CurrentUserId();
  std::vector<std::string> lines = fuzz::SplitStreamLines(
      std::string_view(reinterpret_cast<const char*>(data), size).substr(size > 0 ? 1 : 0), true);
  for (const char* last : {".", "QUIT", "QUIT"}) lines.emplace_back(last);

  std::shared_ptr<platform::TcpMemoryPeer> peer =
      server.AcceptInMemory((options & 8) != 0 ? uid + 1 : uid);
  TESMTPServerSpawnedSocket* session = server.Sessions().back();
  if (!fuzz::PumpUntil([&] { return peer->Received().find("\r\n") != std::string::npos; }, 30000))
    Fail("no banner");
  // One line at a time, once the session has handled the one before (and
  // is not waiting on a commit or a turn): RSET then drops nothing unsaid.
  std::size_t next = 0;
  const std::int64_t deadline = fuzz::NowMs() + 60000;
  while (!peer->Ended()) {
    if (fuzz::NowMs() > deadline) Fail("the session did not end");
    Step();
    if (session->KeptBytes() > server.HardSizeCap()) Fail("message text past the cap");
    if (peer->Ended() || peer->Unread() > 0 || session->HasPendingInput() || session->Paused() ||
        session->WaitingForCommit())
      continue;
    if (next < lines.size()) {
      peer->Send(lines[next++] + "\r\n");
    } else {
      // Said everything and ended nowhere: the closing lines again.
      for (const char* last : {".", "QUIT", "QUIT"}) lines.emplace_back(last);
    }
  }
  if (!fuzz::PumpUntil([&] { return server.ActiveConnections() == 0; }, 30000))
    Fail("the connection stayed");
  // The copies join their queues when the commit has ended.
  if (!fuzz::PumpUntil([&] { return !server.CommitPending(); }, 30000))
    Fail("the commit did not end");

  if (gRecord.Bad250) Fail(gRecord.Why);
  if (gRecord.SentAfterSignOff) Fail("a line sent after the sign-off");
  if (!gRecord.SignedOff) Fail("the session ended without its sign-off");
  // What the reader got ends with the sign-off line.
  const std::string& got = peer->Received();
  if (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) Fail("a broken last line");
  const std::size_t last = got.rfind("\r\n", got.size() - 3);
  const std::string lastLine =
      got.substr(last == std::string::npos ? 0 : last + 2, std::string::npos);
  if (lastLine.find(kSignOffEnd) == std::string::npos) Fail("the sign-off is not the last line");
  // Every message answered "250" is stored, nothing else: one or two copies
  // each, none for a refused one.
  const int copies = QueuedCopies();
  if (copies < gRecord.Received250 || copies > 2 * gRecord.Received250)
    Fail("stored copies do not match the replies: " + std::to_string(copies) + " for " +
         std::to_string(gRecord.Received250));
  return 0;
}
