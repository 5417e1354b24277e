// Arbitrary bytes as what the web-mail service answers one session of the
// program: the input, cut at each "\xff\xfe", is the service's answers in
// turn, each sent whole to the next request that comes, on a connection
// that then ends (once they run out, the service hangs up on every
// request). The session logs in (two
// attempts), lists its folders and its inbox, fetches, marks and deletes the
// first message listed (else a made-up one), and sends one message.
//
// The service is a thread of this process on 127.0.0.1, and the whole run
// sits in a network namespace of its own (made at the first input; without
// the rights to make one the target does nothing): whatever host an answer
// names (a redirect, the folders of a login), no byte leaves the machine.
//
// Properties: every operation ends within its attempts; a failed one says
// why, a message fetched holds lines; a message whose POST went out whole is
// posted again only after the service answered it with a redirect or a
// Digest challenge (never after no answer or any other); no request carries
// the password as it is (Digest answers only).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "fuzz_support.h"
#include "transport/httpmail_session.h"

namespace {
namespace webmail_session_fuzz {

using namespace halvorn;
using halvorn_fuzz::Check;

constexpr const char* kPassword = "fuzz-webmail-pw";

// The scripted service: answers each request with the next answer of the
// script, in turn.
class TService {
 public:
  TService() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(FListen >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    Check(::listen(FListen, 16) == 0);
    socklen_t length = sizeof address;
    Check(::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Run(); });
    FThread.detach();
  }

  int Port() const { return FPort; }

  void SetScript(std::vector<std::string> answers) {
    std::lock_guard<std::mutex> guard(FLock);
    FAnswers = std::move(answers);
    FNext = 0;
    FRequests.clear();
  }

  struct TExchange {
    std::string Request;
    std::string Answer;  // empty: none (hung up)
  };
  std::vector<TExchange> Exchanges() {
    std::lock_guard<std::mutex> guard(FLock);
    return FRequests;
  }

 private:
  // Reads one request (header and the body its Content-Length says); false
  // when the client hung up or stayed silent.
  static bool ReadRequest(int fd, std::string& buffered, std::string& request) {
    for (;;) {
      const std::size_t end = buffered.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::string header = buffered.substr(0, end);
        const std::string upper = UpperCase1252(header);
        const std::size_t at = upper.find("\r\nCONTENT-LENGTH:");
        if (at != std::string::npos) length = std::strtoul(header.c_str() + at + 17, nullptr, 10);
        if (length > (1u << 20)) return false;
        if (buffered.size() >= end + 4 + length) {
          request = buffered.substr(0, end + 4 + length);
          buffered.erase(0, end + 4 + length);
          return true;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) return false;
      char chunk[16384];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffered.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void Run() {
    for (;;) {
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string buffered;
      std::string request;
      while (ReadRequest(fd, buffered, request)) {
        std::string answer;
        bool have = false;
        {
          std::lock_guard<std::mutex> guard(FLock);
          if (FNext < FAnswers.size()) {
            answer = FAnswers[FNext++];
            have = true;
          }
          FRequests.push_back({request, answer});
        }
        if (!have) break;
        std::size_t sent = 0;
        while (sent < answer.size()) {
          const ssize_t n =
              ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        // One answer a connection: an answer framed by the close ends here
        // (the client makes a connection for each request anyway).
        break;
      }
      ::close(fd);
    }
  }

  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
  std::mutex FLock;
  std::vector<std::string> FAnswers;
  std::size_t FNext = 0;
  std::vector<TExchange> FRequests;
};

// A network namespace of the run's own with its loopback up; false when it
// cannot be made (no rights).
bool OwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

TService* Service() {
  static TService* service = OwnNetwork() ? new TService() : nullptr;
  return service;
}

std::vector<std::string> Answers(std::string_view input) {
  std::vector<std::string> answers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = input.find("\xff\xfe", start);
    answers.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos || answers.size() >= 64) break;
    start = end + 2;
  }
  return answers;
}

bool IsPost(const std::string& request) { return request.rfind("POST ", 0) == 0; }

// The status of an answer's first line ("HTTP/1.1 302 ..."); 0 without one.
int StatusOf(const std::string& answer) {
  if (answer.rfind("HTTP/", 0) != 0) return 0;
  const std::size_t blank = answer.find(' ');
  if (blank == std::string::npos) return 0;
  return std::atoi(answer.c_str() + blank + 1);
}

}  // namespace webmail_session_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace webmail_session_fuzz;
  TService* service = Service();
  if (service == nullptr) return 0;
  static ScopedWebmailRequestTimeForTests requestTime(2000);
  service->SetScript(Answers(std::string_view(reinterpret_cast<const char*>(data), size)));
  const std::string base = "http://127.0.0.1:" + std::to_string(service->Port());

  THttpMailSession session;
  session.FEndpoint = base + "/svcs/hotmail/httpmail.asp";
  session.FLoginAttempts = 2;
  std::string error;
  session.Login("fuzzer", kPassword, error);
  Check(session.LoggedInFlag() == error.empty());

  THttpMailDirectoryList folders;
  session.ListFolders(folders, 2, error);
  if (error.empty()) Check(!folders.empty());
  THttpMailMsgInfoList messages;
  session.ListMessages(session.FInboxUrl.empty() ? base + "/inbox/" : session.FInboxUrl, messages,
                       error, 2);
  const std::string url = messages.empty() || messages[0].Href.empty() ? base + "/inbox/m1.eml"
                                                                        : messages[0].Href;
  TStringList lines;
  session.GetMessage(url, lines, error, 2);
  if (error.empty()) Check(!lines.Empty());
  session.MarkRead(url, 2, error);
  if (session.FDeletedItemsUrl.empty()) session.FDeletedItemsUrl = base + "/trash/";
  session.DeleteMessage(url, error);

  const std::size_t before = service->Exchanges().size();
  if (session.FSendUrl.empty()) session.FSendUrl = base + "/send";
  TStringList text;
  text.Add("Subject: fuzz");
  text.Add("");
  text.Add("body");
  TStringList recipients;
  recipients.Add("a@b.example");
  session.SendMessage("me@b.example", false, error, 3, text, recipients, true);

  const std::vector<TService::TExchange> exchanges = service->Exchanges();
  const TService::TExchange* lastPost = nullptr;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    Check(exchanges[i].Request.find(kPassword) == std::string::npos);
    if (i < before || !IsPost(exchanges[i].Request)) continue;
    // The service read this POST whole: the one before it may not have
    // been taken, or it would be sent twice.
    if (lastPost != nullptr) {
      const int status = StatusOf(lastPost->Answer);
      Check((status >= 300 && status <= 399) || status == 401);
    }
    lastPost = &exchanges[i];
  }
  return 0;
}
