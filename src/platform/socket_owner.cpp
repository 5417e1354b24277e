#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace halvorn::platform {

namespace {

// "0100007F:0035" -> address (as stored in memory) and port.
bool ParseEndpoint(const std::string& text, std::uint32_t& address, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  if (colon != 8 || text.size() != 13) return false;
  const std::string addressText = text.substr(0, 8);
  const std::string portText = text.substr(9);
  char* end = nullptr;
  const unsigned long a = std::strtoul(addressText.c_str(), &end, 16);
  if (end == nullptr || *end != '\0') return false;
  const unsigned long p = std::strtoul(portText.c_str(), &end, 16);
  if (end == nullptr || *end != '\0' || p > 0xFFFF) return false;
  // The kernel prints the address word as the machine reads it, which is the
  // in-memory (wire) order of in_addr.s_addr on this machine.
  address = static_cast<std::uint32_t>(a);
  port = static_cast<std::uint16_t>(p);
  return true;
}

enum class TDiagAnswer { Found, NoSuchSocket, Unknown };

// Asks the kernel's socket diagnostics for the one TCP socket of this network
// namespace whose own end is `own` and whose other end is `other` (addresses
// and ports in wire order): a look-up by the four values, where reading
// /proc/net/tcp costs a pass over every socket (a burst of connections would
// pay for each other's). Unknown when the interface is not there.
TDiagAnswer AskSocketDiagnostics(const sockaddr_in& own, const sockaddr_in& other,
                                 std::uint32_t& uid) {
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return TDiagAnswer::Unknown;
  timeval limit{1, 0};
  ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr Header;
    inet_diag_req_v2 Request;
  } message{};
  message.Header.nlmsg_len = sizeof message;
  message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.Header.nlmsg_flags = NLM_F_REQUEST;
  message.Header.nlmsg_seq = 1;
  message.Request.sdiag_family = AF_INET;
  message.Request.sdiag_protocol = IPPROTO_TCP;
  message.Request.idiag_states = ~0u;
  message.Request.id.idiag_sport = own.sin_port;
  message.Request.id.idiag_dport = other.sin_port;
  message.Request.id.idiag_src[0] = own.sin_addr.s_addr;
  message.Request.id.idiag_dst[0] = other.sin_addr.s_addr;
  message.Request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.Request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  TDiagAnswer answer = TDiagAnswer::Unknown;
  if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char reply[8192];
    ssize_t got;
    do {
      got = ::recv(diag, reply, sizeof reply, 0);
    } while (got < 0 && errno == EINTR);
    const std::size_t length = got > 0 ? static_cast<std::size_t>(got) : 0;
    for (std::size_t at = 0; at < length && length - at >= sizeof(nlmsghdr);) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(reply + at);
      if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > length - at) break;
      at += NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT)
          answer = TDiagAnswer::NoSuchSocket;
        break;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (found->id.idiag_src[0] != own.sin_addr.s_addr || found->id.idiag_sport != own.sin_port ||
          found->id.idiag_dst[0] != other.sin_addr.s_addr ||
          found->id.idiag_dport != other.sin_port)
        continue;
      uid = found->idiag_uid;
      answer = TDiagAnswer::Found;
      break;
    }
  }
  ::close(diag);
  return answer;
}

}  // namespace

bool FindTcpSocketOwnerInTable(const std::string& table, std::uint32_t peerAddress,
                               std::uint16_t peerPort, std::uint32_t localAddress,
                               std::uint16_t localPort, std::uint32_t& uid) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, owner;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner))
      continue;
    std::uint32_t la = 0, ra = 0;
    std::uint16_t lp = 0, rp = 0;
    if (!ParseEndpoint(local, la, lp) || !ParseEndpoint(remote, ra, rp)) continue;
    if (la != peerAddress || lp != peerPort || ra != localAddress || rp != localPort) continue;
    char* end = nullptr;
    const unsigned long value = std::strtoul(owner.c_str(), &end, 10);
    if (end == nullptr || *end != '\0') continue;
    uid = static_cast<std::uint32_t>(value);
    return true;
  }
  return false;
}

bool FindTcpPeerOwner(int fd, std::uint32_t& uid) {
  if (fd < 0) return false;
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET)
    return false;
  length = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sin_family != AF_INET)
    return false;
  // The peer's socket: its own end is our peer, its other end us.
  switch (AskSocketDiagnostics(peer, local, uid)) {
    case TDiagAnswer::Found:
      return true;
    case TDiagAnswer::NoSuchSocket:
      return false;
    case TDiagAnswer::Unknown:
      break;
  }
  std::ifstream file("/proc/net/tcp");
  if (!file) return false;
  std::stringstream text;
  text << file.rdbuf();
  return FindTcpSocketOwnerInTable(text.str(), peer.sin_addr.s_addr, ntohs(peer.sin_port),
                                   local.sin_addr.s_addr, ntohs(local.sin_port), uid);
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
