// The send thread over arbitrary reply sequences from an in-memory peer.
//
// Input: the first byte chooses the set-up (bit 0: the account logs in;
// bit 1: two recipients; bit 2: the connect fails; bit 3: writing the
// message text fails); the rest, split at line feeds, are the peer's reply
// lines in turn ("!drop" drops the line; when they run out, the next read
// times out). One message waits in processed-outgoing; the thread runs
// until nothing is due. Then:
//  - the message left the queue only after a 2xx to its final "." or with a
//    permanent notice about it, durable in processed-incoming;
//  - a message still queued was given a later send time (no redial at
//    once), unless a partial acceptance left it due for the rest;
//  - every notice escapes what the peer said: each "<" in its HTML opens one
//    of the notice's own tags, and the password is in it in no form (unless
//    the peer's replies themselves spelled it, which a notice shows).
// The store's files are the run's throw-away ones (written, placed and
// removed as ever, never flushed), and the thread is watched without sleeping
// between looks for more than a few microseconds.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/durability_batch.h"
#include "foundation/net/connection_checks.h"
#include "foundation/text/text_compression.h"
#include "foundation/time/clock.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "pop3_world.h"
#include "support/empty_queues.h"
#include "transport/send_mail_thread.h"

namespace {

using namespace halvorn;

constexpr const char* kFuzzSmtpPassword = "fuzz-secret-pw";

struct TPeerScript {
  std::mutex Lock;
  std::vector<std::string> Replies;
  std::size_t Next = 0;
  bool ConnectFails = false;
  bool TextFails = false;
  int Connects = 0;
  bool AwaitingDotReply = false;
  bool DotAccepted = false;
};

class TMemoryPeer : public TQuorAbstractClientSocket {
 public:
  explicit TMemoryPeer(TPeerScript& script)
      : TQuorAbstractClientSocket("SMTPClient"), FScript(script) {}
  ~TMemoryPeer() override { NotifyDestroy(); }
  int GetPort() const override { return FPort; }
  void SetPort(int port) override { FPort = port; }
  std::string GetHost() const override { return FHost; }
  void SetHost(const std::string& host) override { FHost = host; }
  std::uint32_t GetHostIP() const override { return 0x7F000001; }
  bool Connect() override {
    std::lock_guard<std::mutex> lock(FScript.Lock);
    ++FScript.Connects;
    if (FScript.ConnectFails) {
      DoError("TIndyClientSocket.Connect excepted with Connection refused");
      return false;
    }
    FConnected = true;
    return true;
  }
  bool Connected() override { return FConnected; }
  bool Close() override {
    FConnected = false;
    return true;
  }
  bool ReadLn(std::string& line) override {
    if (!FConnected) return false;
    std::lock_guard<std::mutex> lock(FScript.Lock);
    if (FScript.Next >= FScript.Replies.size()) {
      FConnected = false;
      DoError("Readln Timed Out.");
      return false;
    }
    line = FScript.Replies[FScript.Next++];
    if (line == "!drop") {
      FConnected = false;
      return false;
    }
    if (FScript.AwaitingDotReply) {
      FScript.AwaitingDotReply = false;
      if (line.size() >= 3 && line[0] == '2' && line[1] >= '0' && line[1] <= '9' &&
          line[2] >= '0' && line[2] <= '9')
        FScript.DotAccepted = true;
    }
    return true;
  }
  bool WriteLn(const std::string&) override { return FConnected; }
  bool ReadAvailable(std::string&) override { return false; }
  bool WriteStream(const std::string&, const TWriteProgress&) override {
    if (!FConnected) return false;
    std::lock_guard<std::mutex> lock(FScript.Lock);
    if (FScript.TextFails) {
      FConnected = false;
      return false;
    }
    FScript.AwaitingDotReply = true;
    return true;
  }

 private:
  TPeerScript& FScript;
  std::string FHost;
  int FPort = 25;
  bool FConnected = false;
};

// The notice's own tags; anything else after a "<" came from outside.
bool OwnTagAt(const std::string& text, std::size_t at) {
  static const char* const tags[] = {"b>", "/b>", "br>", "i>", "/i>", "a href=", "/a>",
                                     "form ", "/form>", "input ", "p>"};
  for (const char* tag : tags)
    if (text.compare(at + 1, std::string(tag).size(), tag) == 0) return true;
  return false;
}

void SendFuzzCheck(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  fuzz::EnsurePop3World();
  static const bool once = [] {
    // The network counts as up: a refused connect to the loopback answers.
    TPingSettings ping;
    ping.Hosts = {"127.0.0.1"};
    ping.UseIcmp = false;
    ping.TcpPort = 9;
    SetPingSettings(ping);
    SetSmtpRetryDelayMs(3600000);
    SetThrowAwayFiles(true);
    return true;
  }();
  (void)once;
  test::EmptyEveryQueue();

  const std::uint8_t flags = data[0];
  TPeerScript script;
  script.ConnectFails = (flags & 4) != 0;
  script.TextFails = (flags & 8) != 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t start = 0;
  while (start <= rest.size() && !rest.empty()) {
    const std::size_t end = rest.find('\n', start);
    std::string line = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    script.Replies.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }

  TLocalAccountRef account = GlobalLocalAccounts().GetFirstAccount();
  account->SetSMTPServer("smtp.invalid");
  account->SMTPPort = 587;
  account->SetSMTPUserId((flags & 1) != 0 ? "bob" : "");
  account->SetSMTPPassword((flags & 1) != 0 ? kFuzzSmtpPassword : "");

  TEmailMsgRef msg = TEmailMsg::Create(nullptr);
  TStringList lines;
  lines.SetText("From: bob@example.com\r\nTo: alice@example.com\r\nSubject: fuzz\r\n\r\n.\r\nbody\r\n");
  msg->SetRawMail(lines);
  msg->SetProperty("RcptTo", (flags & 2) != 0 ? "alice@example.com,carol@example.com"
                                              : "alice@example.com");
  {
    TMailStore::TBatch batch(GetMailStore());
    if (!GetMailStore().StoreOutgoing(batch, msg) || !batch.Commit().empty()) std::abort();
  }
  const std::string uidl = msg->GetUidl();
  const TDateTime started = Now();

  SetSendClientFactoryForTests([&script]() -> std::unique_ptr<TQuorAbstractClientSocket> {
    return std::make_unique<TMemoryPeer>(script);
  });
  auto* thread = CreateQuorThread<TSendMailThread>(true);
  thread->SetTimeOut(1000);
  thread->SetMaxRetrys(1);
  const TThreadHandle handle = thread->Handle();
  thread->Resume();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ThreadHandleAlive(handle) && !thread->Suspended() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  SendFuzzCheck(!ThreadHandleAlive(handle) || thread->Suspended());
  if (ThreadHandleAlive(handle)) {
    thread->SetStopRequested(true);
    thread->Resume();
    while (ThreadHandleAlive(handle)) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  SetSendClientFactoryForTests({});

  bool repliesSpellPassword = false;
  for (const std::string& reply : script.Replies)
    repliesSpellPassword = repliesSpellPassword ||
                           reply.find(kFuzzSmtpPassword) != std::string::npos ||
                           reply.find(Base64Encode(kFuzzSmtpPassword)) != std::string::npos;
  TMessageRepository& repo = *GetMessageRepository(kSingleUserName);
  const bool queued = msg->GetList() == repo.ProcessedOutGoing();
  bool noticed = false;
  for (const TEmailMsgRef& notice : repo.ProcessedIncoming()->Snapshot()) {
    // As the disk has it: the property line first, then the notice.
    std::ifstream file(notice->GetFileName(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t lineEnd = text.find("\r\n");
    SendFuzzCheck(lineEnd != std::string::npos);
    if (text.substr(0, lineEnd).find("FailedUidl=" + uidl) != std::string::npos) noticed = true;
    const std::size_t attached = text.find("Content-Type: message/rfc822");
    const std::size_t body = text.find("\r\n\r\n");
    const std::string html = text.substr(body == std::string::npos ? 0 : body, attached);
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1))
      SendFuzzCheck(OwnTagAt(html, at));
    if (!repliesSpellPassword) {
      SendFuzzCheck(text.find(kFuzzSmtpPassword) == std::string::npos);
      SendFuzzCheck(text.find(Base64Encode(kFuzzSmtpPassword)) == std::string::npos);
    }
  }
  if (!queued) {
    SendFuzzCheck(script.DotAccepted || noticed);
  } else {
    SendFuzzCheck(script.DotAccepted || msg->GetSendTime() > started);
  }
  SendFuzzCheck(script.Connects <= 1);
  test::EmptyEveryQueue();
  return 0;
}
