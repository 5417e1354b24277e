#include "platform/peer_trust.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>

#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"

namespace halvorn::platform {

namespace {

// The address of a socket address, without its port; an IPv4-mapped IPv6
// address as the IPv4 address it stands for.
std::string AddressBytes(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    return std::string(reinterpret_cast<const char*>(&a.sin_addr), 4);
  }
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr))
      return std::string(reinterpret_cast<const char*>(a.sin6_addr.s6_addr + 12), 4);
    return std::string(reinterpret_cast<const char*>(&a.sin6_addr), 16);
  }
  return {};
}

// A peer at one of this machine's own addresses (not the loopback): the
// connection ran from this machine to its own network address.
bool PeerAtOwnAddress(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  const std::string own = AddressBytes(local);
  return !own.empty() && own == AddressBytes(peer);
}

std::uint16_t FirstUnprivilegedPort() {
  std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  long value = 1024;
  if (!(file >> value) || value < 0 || value > 65536) value = 1024;
  return static_cast<std::uint16_t>(value > 65535 ? 65535 : value);
}

}  // namespace

bool PortReservedForRoot(std::uint16_t port) {
  static const std::uint16_t first = FirstUnprivilegedPort();
  return port != 0 && port < first;
}

TPeerStanding JudgePeer(const TcpPeer& peer, std::uint16_t listenPort) {
  std::uint32_t uid = 0;
  if (peer.Owner(uid)) {
    if (uid == CurrentUserId()) return TPeerStanding::Owner;
    return PortReservedForRoot(listenPort) ? TPeerStanding::LocalUser : TPeerStanding::Refused;
  }
  // No socket of this machine is the peer's end: another host, unless the
  // peer is this machine all the same (its socket already gone, or in
  // another network namespace behind the loopback).
  if (!peer.IsLoopback() && !PeerAtOwnAddress(peer.Handle())) return TPeerStanding::OtherHost;
  return PortReservedForRoot(listenPort) ? TPeerStanding::LocalUser : TPeerStanding::Refused;
}

}  // namespace halvorn::platform
