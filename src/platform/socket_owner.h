// Who is at the other end of an accepted TCP connection, when that end lies
// on this machine.
//
// On Linux "a connection from this machine" may come from any user. The
// kernel's table of the network namespace's TCP sockets (/proc/net/tcp)
// (and /proc/net/tcp6) names the owner of every socket, so the peer's end of a connection made
// on this machine can be found there: it is the socket whose local end is
// the connection's remote end and whose remote end is the connection's local
// end. The kernel's socket diagnostics (NETLINK_SOCK_DIAG) find that one
// socket by its two ends without a pass over the whole table; the table is
// read only where they are not available.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace halvorn::platform {

// The user id that owns the peer's socket of the connected TCP socket `fd`
// (IPv4 or IPv6; an IPv4-mapped peer is found as the IPv4 socket it is).
// False when the descriptor is no connected TCP socket, the table
// cannot be read, or no socket of this machine's network namespace is the
// peer's end (a peer on another machine). Never blocks beyond asking the
// kernel. Safe from any thread.
bool FindTcpPeerOwner(int fd, std::uint32_t& uid);

// The same search over a table text in the format of /proc/net/tcp: the
// owner of the socket whose local end is peerAddress:peerPort and whose
// remote end is localAddress:localPort. Addresses are in wire order (as in
// in_addr.s_addr), ports in host order.
bool FindTcpSocketOwnerInTable(const std::string& table, std::uint32_t peerAddress,
                               std::uint16_t peerPort, std::uint32_t localAddress,
                               std::uint16_t localPort, std::uint32_t& uid);

// The same over a table in the format of /proc/net/tcp6 (ports in host
// order).
bool FindTcp6SocketOwnerInTable(const std::string& table, const in6_addr& peerAddress,
                                std::uint16_t peerPort, const in6_addr& localAddress,
                                std::uint16_t localPort, std::uint32_t& uid);

// The user id that owns a socket listening on TCP port `port` of the
// loopback or of every address (IPv4 or IPv6) in this network namespace,
// from the kernel's socket tables: who holds a port a server of ours could
// not take. False when none is found (the port is held in a way the tables
// do not show, or was freed meanwhile). Safe from any thread.
bool FindTcpListenerOwner(std::uint16_t port, std::uint32_t& uid);

// The same search over a table text in the format of /proc/net/tcp or
// /proc/net/tcp6.
bool FindTcpListenerOwnerInTable(const std::string& table, std::uint16_t port,
                                 std::uint32_t& uid);

// "name (uid N)" for the user id, or "uid N" when the system knows no name.
std::string DescribeUser(std::uint32_t uid);

// The local IPv4 address (wire order) of the connected socket `fd`; false
// when it has none.
bool GetLocalSocketAddress(int fd, std::uint32_t& address);

// The effective user id of this process.
std::uint32_t CurrentUserId();

}  // namespace halvorn::platform
