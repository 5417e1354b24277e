// Arbitrary bytes as what the mail exchangers answer a direct delivery: the
// input cut at each zero byte into pieces, the first sent as the greeting of
// the first connection, each later one after the next line the delivery
// writes (the text after "Data" counts as one); a connection that finds the
// pieces run out is closed, and the next connection greets with the next
// piece. Each piece is cut into reply lines at LF (a CR before it dropped).
// The message goes to a@x.test, b@y.test and c@x.test: two exchangers, named
// without DNS, answered in memory.
//
// Whatever the replies, a recipient leaves "RcptTo" only when its "Rcpt To"
// was written and, on that connection, the first reply read after the text
// went (a reply goes on over lines "ddd-") ended with a line with a 2xx code
// (three digits, then a blank or nothing), every line of it with the same
// code; before the next connection, the
// recipients left were handed to the record callback; the text goes at most
// once on a connection; the answer is true exactly when no recipient is
// left, and the error text is empty exactly then.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/net/quor_client_socket.h"
#include "foundation/text/string_list.h"
#include "message/email_msg.h"
#include "transport/direct_to_mx.h"

namespace {

using namespace halvorn;

struct TEvent {
  enum TKind { Connect, Read, Write, Text, Record } Kind;
  std::string Line;
};

// The replies and what happened, shared by the connections of one run.
struct TWorld {
  std::vector<std::string> Pieces;
  std::size_t Next = 0;
  std::vector<TEvent> Events;
};

class TPieceExchanger : public TQuorAbstractClientSocket {
 public:
  explicit TPieceExchanger(TWorld& world) : TQuorAbstractClientSocket("fuzz"), FWorld(world) {}
  int GetPort() const override { return FPort; }
  void SetPort(int port) override { FPort = port; }
  std::string GetHost() const override { return FHost; }
  void SetHost(const std::string& host) override { FHost = host; }
  std::uint32_t GetHostIP() const override { return 0; }
  bool Connect() override {
    FWorld.Events.push_back({TEvent::Connect, FHost});
    FOpen = true;
    DeliverNext();
    return true;
  }
  bool Connected() override { return FOpen || !FQueue.empty(); }
  bool Close() override {
    FOpen = false;
    FQueue.clear();
    return true;
  }
  bool ReadLn(std::string& line) override {
    if (FQueue.empty()) return false;
    line = FQueue.front();
    FQueue.pop_front();
    FWorld.Events.push_back({TEvent::Read, line});
    return true;
  }
  bool WriteLn(const std::string& line) override { return Written(TEvent::Write, line); }
  bool ReadAvailable(std::string&) override { return false; }
  bool WriteStream(const std::string& stream, const TWriteProgress&) override {
    return Written(TEvent::Text, stream);
  }

 private:
  bool Written(TEvent::TKind kind, const std::string& line) {
    if (!FOpen) return false;
    FWorld.Events.push_back({kind, line});
    DeliverNext();
    return true;
  }
  void DeliverNext() {
    if (FWorld.Next >= FWorld.Pieces.size()) {
      FOpen = false;
      return;
    }
    std::string_view piece = FWorld.Pieces[FWorld.Next++];
    while (!piece.empty()) {
      const std::size_t end = piece.find('\n');
      std::string_view line = piece.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      FQueue.emplace_back(line);
      if (end == std::string_view::npos) break;
      piece.remove_prefix(end + 1);
    }
  }

  TWorld& FWorld;
  std::deque<std::string> FQueue;
  std::string FHost;
  int FPort = 0;
  bool FOpen = false;
};

// A final reply line with a 2xx code.
bool Accepts(const std::string& line) {
  return line.size() >= 3 && line[0] == '2' && line[1] >= '0' && line[1] <= '9' && line[2] >= '0' &&
         line[2] <= '9' && (line.size() == 3 || line[3] == ' ');
}

// A line of a reply that goes on: a code (first digit 2 to 5), then "-".
bool ReplyContinues(const std::string& line) {
  return line.size() >= 4 && line[0] >= '2' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
         line[2] >= '0' && line[2] <= '9' && line[3] == '-';
}

std::set<std::string> Recipients(const std::string& commaText) {
  TStringList list;
  list.SetCommaText(commaText);
  std::set<std::string> set;
  for (int i = 0; i < list.Count(); ++i) set.insert(list[i]);
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TWorld world;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0;;) {
    const std::size_t cut = input.find('\0', at);
    world.Pieces.emplace_back(input.substr(at, cut == std::string_view::npos ? cut : cut - at));
    if (cut == std::string_view::npos) break;
    at = cut + 1;
  }
  SetDirectToMXClientMakerForTests([&] { return std::make_unique<TPieceExchanger>(world); });
  SetDirectToMXLookupForTests(
      [](const std::string& domain, std::string& exchanger, std::string& address, std::string&) {
        exchanger = "mx." + domain;
        address = domain == "x.test" ? "192.0.2.1" : "192.0.2.2";
        return true;
      });

  const std::string original = "a@x.test,b@y.test,c@x.test";
  TEmailMsgRef msg = TEmailMsg::CreateContentOnly();
  msg->LoadFromStream("Subject: fuzz\r\n\r\n.\r\nbody\r\n");
  msg->SetProperty("MailFrom", "s@here.test");
  msg->SetProperty("HeloName", "here.test");
  msg->SetProperty("RcptTo", original);
  std::string error;
  bool permanent = false;
  std::atomic<bool> stop{false};
  const bool delivered =
      DeliverDirectToMX(*msg, false, error, stop, permanent, [&](const std::string& left) {
        world.Events.push_back({TEvent::Record, left});
        return true;
      });
  SetDirectToMXClientMakerForTests({});
  SetDirectToMXLookupForTests({});

  const std::set<std::string> all = Recipients(original);
  const std::set<std::string> left = Recipients(msg->GetProperty("RcptTo"));
  for (const std::string& r : left)
    if (all.count(r) == 0) std::abort();  // a recipient nobody gave
  if (delivered != left.empty() || delivered != error.empty()) std::abort();

  // Walk the connections: what each accepted, and whether it was recorded
  // before the next one began.
  std::set<std::string> accepted;
  std::set<std::string> asked;
  bool textSent = false;
  bool decided = false;
  int continued = 0;
  std::string firstCode;
  bool sameCode = true;
  bool unrecorded = false;  // an acceptance not yet handed to the callback
  for (const TEvent& event : world.Events) {
    switch (event.Kind) {
      case TEvent::Connect:
        if (unrecorded) std::abort();
        asked.clear();
        textSent = decided = false;
        continued = 0;
        sameCode = true;
        break;
      case TEvent::Write:
        if (event.Line.rfind("Rcpt To: <", 0) == 0)
          asked.insert(event.Line.substr(10, event.Line.size() - 11));
        break;
      case TEvent::Text:
        if (textSent) std::abort();  // the text twice on one connection
        textSent = true;
        break;
      case TEvent::Read:
        // The first whole reply after the text decides; its last line
        // carries the code.
        if (textSent && !decided) {
          // Every line of a reply carries the same code (RFC 5321 4.2.1):
          // one whose lines differ ("251-queued", "250 as 1") is garbled,
          // no acceptance.
          if (continued == 0) firstCode = event.Line.substr(0, 3);
          if (event.Line.compare(0, 3, firstCode) != 0) sameCode = false;
          if (ReplyContinues(event.Line) && ++continued < 100) break;
          decided = true;
          if (continued < 100 && sameCode && Accepts(event.Line)) {
            accepted.insert(asked.begin(), asked.end());
            unrecorded = true;
          }
        }
        break;
      case TEvent::Record:
        unrecorded = false;
        for (const std::string& r : Recipients(event.Line))
          if (all.count(r) == 0) std::abort();
        break;
    }
  }
  // Whoever left "RcptTo" was asked for on a connection whose exchanger
  // accepted the text.
  for (const std::string& r : all)
    if (left.count(r) == 0 && accepted.count(r) == 0) std::abort();
  return 0;
}
