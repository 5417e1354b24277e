// Arbitrary bytes as what a remote POP3 server answers the download: the
// input cut at each zero byte into pieces, the first sent as the banner when
// the download connects, each later one after the next command line the
// download sends (the connection closes when the pieces run out, or when the
// download has sent nothing for a moment after a piece: it waits for more
// than the script says). One pass of the real download thread over one
// account on that loopback server.
//
// The pass must end. Every message it stores (its file without the property
// line and the download's Received line) is the lines of one reply as the
// stream carried them, unstuffed: a run of lines right after a "+OK" line
// and right before a "." line, none of them a "." line itself. So a stored
// message is never longer than its reply, never runs past the reply's end
// into the next one, and never loses or doubles a line. Its UIDL is one
// that a listing line named.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/files/atomic_file.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/quor_thread.h"
#include "message/accounts.h"
#include "message/email_msg.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "pop3_world.h"
#include "support/empty_queues.h"
#include "transport/download_remote_mail_thread.h"

namespace {

using namespace halvorn;

// The listening socket of the scripted server, made once; its port.
int Listener(int& port) {
  static int listener = -1;
  static int bound = 0;
  if (listener < 0) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    bound = ntohs(address.sin_port);
  }
  port = bound;
  return listener;
}

// Serves the pieces to the connections that come until `stop` is set; what
// it sent goes to `stream` (the bytes of every connection, one after the
// other: the download makes one per pass).
void Serve(int listener, const std::vector<std::string>& pieces, const std::atomic<bool>& stop,
           std::string& stream) {
  while (!stop.load()) {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 20) <= 0) continue;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::size_t next = 0;
    auto sendPiece = [&] {
      const std::string& piece = pieces[next++];
      std::size_t at = 0;
      while (at < piece.size()) {
        const ssize_t sent = send(connection, piece.data() + at, piece.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        at += static_cast<std::size_t>(sent);
      }
      stream += piece;
      return true;
    };
    std::string received;
    bool open = sendPiece();
    while (open && next < pieces.size() && !stop.load()) {
      pollfd reading{connection, POLLIN, 0};
      if (poll(&reading, 1, 250) <= 0) break;  // the download waits on us: end it
      char buffer[4096];
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; open && (end = received.find('\n')) != std::string::npos;) {
        received.erase(0, end + 1);
        open = next < pieces.size() && sendPiece();
      }
    }
    close(connection);
  }
}

// The stream's lines as the download's line splitter cuts them.
std::vector<std::string> StreamLines(std::string_view stream) {
  return fuzz::SplitStreamLines(stream, false);
}

std::string Unstuffed(const std::string& line) {
  return line.size() > 1 && line[0] == '.' ? line.substr(1) : line;
}

bool StartsWithOk(const std::string& line) {
  return line.size() >= 3 && (line[0] == '+') && (line[1] == 'O' || line[1] == 'o') &&
         (line[2] == 'K' || line[2] == 'k');
}

// The stored message's lines are the reply lines [first, first + n) of the
// stream, unstuffed, between a "+OK" line and a "." line.
bool IsAReplyOfTheStream(const std::vector<std::string>& message,
                         const std::vector<std::string>& lines) {
  for (std::size_t first = 1; first + message.size() < lines.size(); ++first) {
    if (!StartsWithOk(lines[first - 1]) || lines[first + message.size()] != ".") continue;
    bool same = true;
    for (std::size_t i = 0; same && i < message.size(); ++i)
      same = lines[first + i] != "." && Unstuffed(lines[first + i]) == message[i];
    if (same) return true;
  }
  return false;
}

// Some line of the stream lists the UIDL: a number, blanks, the UIDL.
bool IsListed(const std::string& uidl, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::string trimmed = TrimText(line);
    const std::size_t blank = trimmed.find(' ');
    std::int32_t number = 0;
    if (blank != std::string::npos && TryStrToInt(trimmed.substr(0, blank), number) &&
        TrimText(trimmed.substr(blank + 1)) == uidl)
      return true;
  }
  return false;
}

// A stored file's message: without the property line and the Received line
// the download put first, cut into its lines.
std::vector<std::string> StoredLines(const std::string& file) {
  std::string_view text = file;
  if (text.rfind(kPropertyLinePrefix, 0) == 0) text.remove_prefix(text.find("\r\n") + 2);
  const std::size_t received = text.find("\r\n");
  if (text.rfind("Received: ", 0) != 0 || received == std::string_view::npos) std::abort();
  text.remove_prefix(received + 2);
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) std::abort();  // every stored line ends in CR LF
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::EnsurePop3World();
  int port = 0;
  const int listener = Listener(port);
  std::vector<std::string> pieces;
  {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    for (;;) {
      const std::size_t cut = input.find('\0', at);
      pieces.emplace_back(input.substr(at, cut == std::string_view::npos ? cut : cut - at));
      if (cut == std::string_view::npos) break;
      at = cut + 1;
    }
  }

  // A fresh account each time: what one pass recorded never steers the next.
  test::EmptyEveryQueue();
  TLocalAccountRef local = GlobalLocalAccounts().GetFirstAccount();
  local->RemoteAccounts->Clear();
  TRemoteAccountRef remote = local->RemoteAccounts->Add();
  remote->SetHost("127.0.0.1", false);
  remote->SetUserId("alice");
  remote->SetPassword("pw");
  // Known, so that no mailbox address is looked up in the DNS.
  remote->SetEmailAddress("alice@example.invalid");
  remote->Port = port;
  remote->NewThisRun = false;

  std::atomic<bool> stop{false};
  std::string stream;
  std::thread server(Serve, listener, std::cref(pieces), std::cref(stop), std::ref(stream));
  auto* thread = CreateQuorThread<TDownloadRemoteMailThread>(true);
  thread->SetTimeOut(5000);
  thread->StartWithMode(dmCheckNow);
  const TThreadHandle handle = thread->Handle();
  // The thread suspends itself once the pass has taken every account.
  const std::int64_t deadline = fuzz::NowMs() + 120000;
  while (ThreadHandleAlive(handle) && !(thread->Suspended() && !thread->Finished())) {
    if (fuzz::NowMs() > deadline) std::abort();  // the pass never ended
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (ThreadHandleAlive(handle)) {
    thread->FStopRequested = true;
    thread->StartWithMode(dmShutDown);
  }
  if (!WaitThreadWithTimeout(handle, 60000, false)) std::abort();
  stop = true;
  server.join();

  const std::vector<std::string> lines = StreamLines(stream);
  TEmailMsgList& unprocessed = *GetMessageRepository(kSingleUserName)->UnProcessedIncoming();
  for (const TEmailMsgRef& msg : unprocessed.Snapshot()) {
    std::string file;
    if (!ReadFileBytes(msg->GetFileName(), std::size_t{1} << 26, file).empty()) std::abort();
    if (!IsAReplyOfTheStream(StoredLines(file), lines)) std::abort();
    if (!IsListed(msg->GetUidl(), lines)) std::abort();
  }
  return 0;
}
