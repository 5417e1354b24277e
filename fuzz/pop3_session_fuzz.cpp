// Arbitrary bytes as what a mail reader says to the local POP3 server in one
// session: the input cut into lines (CR LF, a bare CR or a bare LF ends one,
// as the server's own line splitter cuts), sent after the banner up to the
// first QUIT (one is added when there is none), over a real loopback
// connection to a server on this thread's event loop whose mailbox holds
// three known messages of bob/secret.
//
// What the reader receives must be, after the banner, exactly one reply per
// line sent: one line, or for a "+OK" to RETR, TOP, LIST and UIDL without an
// argument a block ending in "."; the QUIT's reply is followed by the
// sign-off line and the end of the connection, and nothing comes after it.
// A RETR block is one of the messages whole, a TOP block one message's
// header, the empty line and the first lines of its body: never more than
// the message holds, never bytes of another.
//
// The replies come in the order of the lines: each is one the line's own
// command gives in the state the lines before left the session in (a model
// of the states follows the replies: USER, then PASS, then the mailbox), so
// a reply answered out of turn, or one that answers another command, is
// caught. Each input starts without failed logins behind it, as a reader's
// session would on a fresh start, so that it does the same alone as in a
// run; its own wrong passwords make its later ones wait their turn.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/email_msg.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "pop3_world.h"
#include "support/empty_queues.h"
#include "transport/login_turns.h"
#include "transport/pop3_server.h"
#include "transport/pop3_texts.h"

namespace {

using namespace halvorn;

// The mailbox: dot lines to stuff, an 8-bit byte, a header without a body.
const char* const kMessages[] = {
    "Subject: one\r\nMessage-Id: <1@x>\r\n\r\nline\r\n.\r\n..\r\n.x\r\ncaf\xe9\r\nend\r\n",
    "Subject: two\r\nFrom: a@b.example\r\n\r\nbody 1\r\nbody 2\r\n\r\nbody 4\r\n",
    "Subject: three\r\n",
};

// A message text cut into its lines (every line ends in CR LF).
std::vector<std::string> LinesOf(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  return lines;
}

TEmailMsgList& Processed() {
  return *GetMessageRepository(kSingleUserName)->ProcessedIncoming();
}

// Puts the three messages back in the processed-incoming queue, the only
// messages of any queue, unless they are all there still.
void FillMailbox() {
  TMessageRepository& repository = *GetMessageRepository(kSingleUserName);
  bool whole = Processed().Count() == static_cast<int>(std::size(kMessages));
  for (TEmailMsgList* queue : repository.Queues())
    if (queue != &Processed() && queue->Count() != 0) whole = false;
  if (whole) return;
  test::EmptyEveryQueue();
  int uidl = 0;
  for (const char* text : kMessages) {
    TEmailMsgRef msg = TEmailMsg::Create(&Processed());
    msg->SetText(text);
    msg->FSetUidl("u" + std::to_string(++uidl));
    if (!msg->SaveToFile()) std::abort();
  }
}

TPop3Server& Pop3Server() {
  static TPop3Server* server = [] {
    fuzz::EnsurePop3World();
    auto* made = new TPop3Server();
    made->SetPort(0);
    made->SetTickInterval(2);
    made->SetMaxConnections(10);
    if (!made->SetActive(true).empty()) std::abort();
    return made;
  }();
  return *server;
}

// The input's lines, cut as the server's line splitter cuts (which drops
// zero bytes).
std::vector<std::string> InputLines(std::string_view input) {
  return fuzz::SplitStreamLines(input, true);
}

// Reads the reply lines off the received bytes, each without its CR LF.
class ReplyReader {
 public:
  explicit ReplyReader(const std::string& bytes) : FBytes(bytes) {}
  // False when no whole line is left.
  bool Next(std::string& line) {
    const std::size_t end = FBytes.find("\r\n", FAt);
    if (end == std::string::npos) return false;
    line = FBytes.substr(FAt, end - FAt);
    FAt = end + 2;
    return true;
  }
  bool AtEnd() const { return FAt == FBytes.size(); }

 private:
  const std::string& FBytes;
  std::size_t FAt = 0;
};

// The block after a "+OK" line, unstuffed, up to its ".".
std::vector<std::string> ReadBlock(ReplyReader& reader) {
  std::vector<std::string> block;
  std::string line;
  for (;;) {
    if (!reader.Next(line)) std::abort();  // a block that never ends
    if (line == ".") return block;
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    block.push_back(std::move(line));
  }
}

// A message as the queue hands it out: a header without a body gets its
// empty line.
std::vector<std::string> StoredLinesOf(std::string_view text) {
  std::vector<std::string> lines = LinesOf(text);
  if (std::find(lines.begin(), lines.end(), std::string()) == lines.end()) lines.emplace_back();
  return lines;
}

bool IsRetrOfAMessage(const std::vector<std::string>& block) {
  for (const char* text : kMessages) {
    // A header without a body comes without its empty line once the message
    // was read back from its file, with it before (the parsed form).
    if (block == StoredLinesOf(text) || block == LinesOf(text)) return true;
  }
  return false;
}

// The header, the empty line, then a prefix of the body of one message.
bool IsTopOfAMessage(const std::vector<std::string>& block) {
  for (const char* text : kMessages) {
    const std::vector<std::string> lines = StoredLinesOf(text);
    std::size_t header = 0;
    while (!lines[header].empty()) ++header;
    if (block.size() <= header || block.size() > lines.size()) continue;
    if (std::equal(block.begin(), block.end(), lines.begin())) return true;
  }
  return false;
}

bool StartsWith(const std::string& text, std::string_view start) {
  return text.compare(0, start.size(), start) == 0;
}

// The session's state as its replies tell it.
enum class TModelState { AwaitUser, AwaitPass, LoggedIn };

// Whether `reply` is one the command gives in `state` (a block's first line
// for the commands that answer with one); moves `state` on as the reply
// says. The intercept check and QUIT are the caller's.
bool FitsCommand(TPop3Command code, const std::string& argument, const std::string& reply,
                 TModelState& state) {
  if (code == pcCapa) return reply == kPop3Capabilities[0];
  switch (state) {
    case TModelState::AwaitUser:
      if (code != pcUser) return reply == "-ERR Awaiting user identification. Use USER command";
      state = TModelState::AwaitPass;
      return reply == "+OK Always happy to see " + argument;
    case TModelState::AwaitPass:
      if (code != pcPass) return reply == "-ERR Awaiting password. Use PASS command";
      if (StartsWith(reply, "+OK ") && reply.size() > 24 &&
          reply.compare(reply.size() - 24, 24, " successfully logged in.") == 0) {
        state = TModelState::LoggedIn;
        return true;
      }
      state = TModelState::AwaitUser;
      // A wrong password or name, a web-mail service's refusal, a mailbox
      // in use.
      return StartsWith(reply, "-ERR Sorry") || reply == kPop3InUse;
    case TModelState::LoggedIn:
      break;
  }
  const bool good = StartsWith(reply, "+OK");
  switch (code) {
    case pcUser:
    case pcPass:
      return reply == "-ERR Already logged in";
    case pcStat:
      return (good && reply.size() > 9 && reply.compare(reply.size() - 5, 5, " Stat") == 0) ||
             StartsWith(reply, "-ERR");
    case pcList:
    case pcUidl:
      if (!argument.empty()) return good || StartsWith(reply, "-ERR ");
      return StartsWith(reply, "+OK there are ");
    case pcRetr:
    case pcTop:
      return reply == "+OK " || StartsWith(reply, "-ERR ");
    case pcDele:
      return StartsWith(reply, "+OK Message ") || StartsWith(reply, "-ERR ");
    case pcNoop:
    case pcRset:
      return reply == "+OK";
    case pcLast:
      return StartsWith(reply, "+OK ");
    case pcApop:
    case pcAuth:
      return StartsWith(reply, "-ERR Sorry, ");
    default:
      return StartsWith(reply, "-ERR Eh?? Command ") || reply == "-ERR Empty string sent.";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TPop3Server& server = Pop3Server();
  FillMailbox();
  TLoginTurns::Instance().Clear();
  const std::vector<std::string> input =
      InputLines(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> sent;
  for (const std::string& line : input) {
    sent.push_back(line);
    std::string argument;
    if (ParsePop3Command(line, argument) == pcQuit) break;
  }
  {
    std::string argument;
    if (sent.empty() || ParsePop3Command(sent.back(), argument) != pcQuit) sent.emplace_back("QUIT");
  }

  fuzz::LoopbackClient client(server.BoundPort());
  // The banner first: what comes before it is refused by design.
  if (!fuzz::PumpUntil([&] {
        client.Pump();
        return client.Received().find("\r\n") != std::string::npos || client.Ended();
      }, 30000))
    std::abort();
  for (const std::string& line : sent) client.Send(line + "\r\n");
  // The session must end by itself after its QUIT.
  if (!fuzz::PumpUntil([&] {
        client.Pump();
        return client.Ended();
      }, 60000))
    std::abort();
  if (!fuzz::PumpUntil([&] { return server.ActiveConnections() == 0; }, 30000)) std::abort();

  ReplyReader reader(client.Received());
  std::string line;
  if (!reader.Next(line) || line != kPop3Banner) std::abort();
  TModelState state = TModelState::AwaitUser;
  for (const std::string& command : sent) {
    if (!reader.Next(line)) std::abort();  // a command left without a reply
    if (command == kInterceptCheckLine) {
      if (line != kInterceptConfirmedLine) std::abort();
      continue;
    }
    std::string argument;
    const TPop3Command code = ParsePop3Command(command, argument);
    const bool good = line.rfind("+OK", 0) == 0;
    if (!good && line.rfind("-ERR", 0) != 0) std::abort();
    if (code != pcQuit && !FitsCommand(code, argument, line, state)) {
      std::fprintf(stderr, "pop3_session: %s answered %s\n", command.c_str(), line.c_str());
      std::abort();
    }
    if (code == pcQuit) {
      if (line != "+OK " || !reader.Next(line) || line != kPop3SignOffLine) std::abort();
      break;
    }
    if (!good) continue;
    if (code == pcCapa) {
      // The list the server names, whatever state the session is in.
      const std::vector<std::string> block = ReadBlock(reader);
      if (line != kPop3Capabilities[0] ||
          !std::equal(block.begin(), block.end(), std::begin(kPop3Capabilities) + 1,
                      std::end(kPop3Capabilities)))
        std::abort();
    } else if (code == pcRetr) {
      if (!IsRetrOfAMessage(ReadBlock(reader))) std::abort();
    } else if (code == pcTop) {
      if (!IsTopOfAMessage(ReadBlock(reader))) std::abort();
    } else if ((code == pcList || code == pcUidl) && argument.empty()) {
      // One line per message at most.
      if (ReadBlock(reader).size() > std::size(kMessages)) std::abort();
    }
  }
  // Nothing after the QUIT's reply, not even part of a line.
  if (!reader.AtEnd()) std::abort();
  return 0;
}
