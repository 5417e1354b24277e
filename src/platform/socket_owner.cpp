#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace halvorn::platform {

namespace {

// One end of a TCP socket as the kernel's tables show it: the address as
// four 32-bit words in memory (wire) order (an IPv4 address in the first,
// the others 0), and the port in host order.
struct TEnd {
  std::array<std::uint32_t, 4> Words{};
  std::uint16_t Port = 0;
  bool operator==(const TEnd& other) const {
    return Words == other.Words && Port == other.Port;
  }
};

// "0100007F:0035" (/proc/net/tcp) or 32 hexadecimal digits, a colon and the
// port (/proc/net/tcp6) -> the end.
bool ParseEndpoint(const std::string& text, TEnd& end) {
  const std::size_t colon = text.find(':');
  if ((colon != 8 && colon != 32) || text.size() != colon + 5) return false;
  end = TEnd{};
  for (std::size_t word = 0; word * 8 < colon; ++word) {
    const std::string digits = text.substr(word * 8, 8);
    char* stop = nullptr;
    const unsigned long value = std::strtoul(digits.c_str(), &stop, 16);
    if (stop == nullptr || *stop != '\0') return false;
    // The kernel prints each address word as the machine reads it, which is
    // the in-memory (wire) order of the address on this machine.
    end.Words[word] = static_cast<std::uint32_t>(value);
  }
  const std::string portText = text.substr(colon + 1);
  char* stop = nullptr;
  const unsigned long p = std::strtoul(portText.c_str(), &stop, 16);
  if (stop == nullptr || *stop != '\0' || p > 0xFFFF) return false;
  end.Port = static_cast<std::uint16_t>(p);
  return true;
}

// A row of /proc/net/tcp or tcp6: its own and remote end, its state (two
// hexadecimal digits) and its owner's uid.
struct TTableRow {
  TEnd Own;
  TEnd Remote;
  std::string State;
  std::uint32_t Uid = 0;
};

// Calls `take` with each well-formed row of the table (the heading and rows
// that do not parse are passed over) until it answers true; answers whether
// it did.
template <class F>
bool AnyTableRow(const std::string& table, F take) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, own, remote, state, queues, timer, retransmits, owner;
    if (!(fields >> slot >> own >> remote >> state >> queues >> timer >> retransmits >> owner))
      continue;
    TTableRow row;
    if (!ParseEndpoint(own, row.Own) || !ParseEndpoint(remote, row.Remote)) continue;
    char* stop = nullptr;
    const unsigned long value = std::strtoul(owner.c_str(), &stop, 10);
    if (stop == nullptr || *stop != '\0') continue;
    row.State = state;
    row.Uid = static_cast<std::uint32_t>(value);
    if (take(row)) return true;
  }
  return false;
}

bool FindInTable(const std::string& table, const TEnd& peer, const TEnd& local,
                 std::uint32_t& uid) {
  return AnyTableRow(table, [&](const TTableRow& row) {
    if (!(row.Own == peer) || !(row.Remote == local)) return false;
    uid = row.Uid;
    return true;
  });
}

// The end of a socket address; false for a family other than IPv4 and IPv6.
// An IPv4-mapped IPv6 address is the IPv4 end it stands for (`v6` false):
// its other end is an IPv4 socket.
bool EndOf(const sockaddr_storage& address, TEnd& end, bool& v6) {
  end = TEnd{};
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    end.Words[0] = a.sin_addr.s_addr;
    end.Port = ntohs(a.sin_port);
    v6 = false;
    return true;
  }
  if (address.ss_family != AF_INET6) return false;
  const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
  std::memcpy(end.Words.data(), &a.sin6_addr, 16);
  end.Port = ntohs(a.sin6_port);
  v6 = true;
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    end.Words = {end.Words[3], 0, 0, 0};
    v6 = false;
  }
  return true;
}

enum class TDiagAnswer { Found, NoSuchSocket, Unknown };

// The thread's socket to the kernel's socket diagnostics, kept open: a crowd
// of connections asks once each, and opening one costs as much as the
// question. Closed after anything went wrong, so that an answer that came
// late is never taken for the next question's.
struct TDiagSocket {
  int Fd = -1;
  std::uint32_t Sequence = 0;
  ~TDiagSocket() { Drop(); }
  void Drop() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
};

// Asks the kernel's socket diagnostics for the one TCP socket of this network
// namespace whose own end is `own` and whose other end is `other`: a look-up
// by the four values, where reading /proc/net/tcp costs a pass over every
// socket (a burst of connections would pay for each other's). Unknown when
// the interface is not there.
TDiagAnswer AskSocketDiagnostics(bool v6, const TEnd& own, const TEnd& other,
                                 std::uint32_t& uid) {
  thread_local TDiagSocket diag;
  if (diag.Fd < 0) {
    diag.Fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag.Fd < 0) return TDiagAnswer::Unknown;
    timeval limit{1, 0};
    ::setsockopt(diag.Fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  struct {
    nlmsghdr Header;
    inet_diag_req_v2 Request;
  } message{};
  message.Header.nlmsg_len = sizeof message;
  message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.Header.nlmsg_flags = NLM_F_REQUEST;
  message.Header.nlmsg_seq = ++diag.Sequence;
  message.Request.sdiag_family = v6 ? AF_INET6 : AF_INET;
  message.Request.sdiag_protocol = IPPROTO_TCP;
  message.Request.idiag_states = ~0u;
  message.Request.id.idiag_sport = htons(own.Port);
  message.Request.id.idiag_dport = htons(other.Port);
  for (int i = 0; i < 4; ++i) {
    message.Request.id.idiag_src[i] = own.Words[i];
    message.Request.id.idiag_dst[i] = other.Words[i];
  }
  message.Request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.Request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.Fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    diag.Drop();
    return TDiagAnswer::Unknown;
  }
  const int words = v6 ? 4 : 1;
  // Datagrams of an earlier question (never left after a good answer, but
  // read past all the same) until this one's answer.
  for (int datagrams = 0; datagrams < 8; ++datagrams) {
    alignas(nlmsghdr) char reply[8192];
    ssize_t got;
    do {
      got = ::recv(diag.Fd, reply, sizeof reply, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) break;
    const std::size_t length = static_cast<std::size_t>(got);
    bool answered = false;  // this question's answer came, whatever it said
    for (std::size_t at = 0; at < length && length - at >= sizeof(nlmsghdr);) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(reply + at);
      if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > length - at) break;
      at += NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_seq != diag.Sequence) continue;
      answered = true;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        const bool none =
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT;
        if (!none) diag.Drop();
        return none ? TDiagAnswer::NoSuchSocket : TDiagAnswer::Unknown;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      bool same = found->id.idiag_sport == htons(own.Port) &&
                  found->id.idiag_dport == htons(other.Port);
      for (int i = 0; i < words && same; ++i)
        same = found->id.idiag_src[i] == own.Words[i] && found->id.idiag_dst[i] == other.Words[i];
      if (!same) continue;
      uid = found->idiag_uid;
      return TDiagAnswer::Found;
    }
    if (answered) return TDiagAnswer::Unknown;
  }
  diag.Drop();
  return TDiagAnswer::Unknown;
}

}  // namespace

bool FindTcpSocketOwnerInTable(const std::string& table, std::uint32_t peerAddress,
                               std::uint16_t peerPort, std::uint32_t localAddress,
                               std::uint16_t localPort, std::uint32_t& uid) {
  TEnd peer, local;
  peer.Words[0] = peerAddress;
  peer.Port = peerPort;
  local.Words[0] = localAddress;
  local.Port = localPort;
  return FindInTable(table, peer, local, uid);
}

bool FindTcp6SocketOwnerInTable(const std::string& table, const in6_addr& peerAddress,
                                std::uint16_t peerPort, const in6_addr& localAddress,
                                std::uint16_t localPort, std::uint32_t& uid) {
  TEnd peer, local;
  std::memcpy(peer.Words.data(), &peerAddress, 16);
  peer.Port = peerPort;
  std::memcpy(local.Words.data(), &localAddress, 16);
  local.Port = localPort;
  return FindInTable(table, peer, local, uid);
}

bool FindTcpPeerOwner(int fd, std::uint32_t& uid) {
  if (fd < 0) return false;
  sockaddr_storage localAddress{};
  sockaddr_storage peerAddress{};
  socklen_t length = sizeof(localAddress);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&localAddress), &length) != 0) return false;
  length = sizeof(peerAddress);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &length) != 0) return false;
  TEnd local, peer;
  bool localV6 = false, peerV6 = false;
  if (!EndOf(localAddress, local, localV6) || !EndOf(peerAddress, peer, peerV6) ||
      localV6 != peerV6)
    return false;
  // The peer's socket: its own end is our peer, its other end us.
  switch (AskSocketDiagnostics(peerV6, peer, local, uid)) {
    case TDiagAnswer::Found:
      return true;
    case TDiagAnswer::NoSuchSocket:
      return false;
    case TDiagAnswer::Unknown:
      break;
  }
  std::ifstream file(peerV6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!file) return false;
  std::stringstream text;
  text << file.rdbuf();
  return FindInTable(text.str(), peer, local, uid);
}

bool FindTcpListenerOwnerInTable(const std::string& table, std::uint16_t port,
                                 std::uint32_t& uid) {
  return AnyTableRow(table, [&](const TTableRow& row) {
    const TEnd& o = row.Own;
    if (row.State != "0A" || o.Port != port) return false;
    // The loopback (127.0.0.0/8, ::1, and ::1's IPv4-mapped form) or every
    // address (0.0.0.0, ::): a server on another address holds nothing a
    // reader of this machine reaches at localhost.
    const bool any = o.Words == std::array<std::uint32_t, 4>{};
    const bool v4Loopback = o.Words[1] == 0 && o.Words[2] == 0 && o.Words[3] == 0 &&
                            (ntohl(o.Words[0]) >> 24) == 127;
    const bool v6Loopback =
        o.Words[0] == 0 && o.Words[1] == 0 && o.Words[2] == 0 && o.Words[3] == htonl(1);
    if (!any && !v4Loopback && !v6Loopback) return false;
    uid = row.Uid;
    return true;
  });
}

bool FindTcpListenerOwner(std::uint16_t port, std::uint32_t& uid) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(path);
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    if (FindTcpListenerOwnerInTable(text.str(), port, uid)) return true;
  }
  return false;
}

std::string DescribeUser(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  const std::string number = "uid " + std::to_string(uid);
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr && found->pw_name != nullptr)
    return std::string(found->pw_name) + " (" + number + ")";
  return number;
}

bool GetLocalSocketAddress(int fd, std::uint32_t& address) {
  if (fd < 0) return false;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET)
    return false;
  address = local.sin_addr.s_addr;
  return true;
}

std::uint32_t CurrentUserId() {
  return static_cast<std::uint32_t>(::geteuid());
}

}  // namespace halvorn::platform
