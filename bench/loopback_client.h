// A blocking TCP client socket to a port on 127.0.0.1, for the benchmarks
// that play a mail reader or a line client against a local server, and the
// CRLF lines and "+OK" commands of a mail reader over it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace halvorn::bench {

// Connects to 127.0.0.1:port with reads timing out after the given seconds
// and Nagle's delay off; from `sourceAddress` (host order) when it is not 0,
// for a server that tells its clients apart by their address. Answers the
// socket, or -1 when it cannot connect.
inline int ConnectLoopback(std::uint16_t port, int readTimeOutSeconds,
                           std::uint32_t sourceAddress = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{readTimeOutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (sourceAddress != 0) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(sourceAddress);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A mail reader's dialogue on a connected socket (which the caller closes):
// lines that end in CR LF, and commands answered by one reply line.
class TLoopbackLines {
 public:
  explicit TLoopbackLines(int fd) : FFd(fd) {}

  // The next line, without its CR LF; false when the peer closed or a read
  // failed or timed out.
  bool Line(std::string& out) {
    for (;;) {
      const std::size_t end = FBuffer.find("\r\n", FAt);
      if (end != std::string::npos) {
        out.assign(FBuffer, FAt, end - FAt);
        FAt = end + 2;
        if (FAt > (1 << 20)) {
          FBuffer.erase(0, FAt);
          FAt = 0;
        }
        return true;
      }
      char chunk[65536];
      const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      FBuffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends `text` and a CR LF and reads the reply line into `reply`: true when
  // both went through and the reply begins with "+OK".
  bool Command(const std::string& text, std::string& reply) {
    const std::string data = text + "\r\n";
    return ::send(FFd, data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size()) &&
           Line(reply) && reply.rfind("+OK", 0) == 0;
  }

 private:
  int FFd;
  std::string FBuffer;
  std::size_t FAt = 0;  // where the next line begins in FBuffer
};

// The kernel's count of connections dropped because a listen queue was full
// (TcpExt ListenOverflows of /proc/net/netstat, for this network namespace);
// -1 when it cannot be read. A benchmark of a local server takes the
// difference over its run: anything above 0 means readers waited on SYN
// retries.
inline long long ListenOverflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenOverflows") return std::atoll(value.c_str());
  }
  return -1;
}

}  // namespace halvorn::bench
