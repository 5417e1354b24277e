// The one rule on who may use the program's local servers at all, which
// every listening server applies to each connection before anything it sends
// is read (TcpListener::SetOwnerOnly).
//
// Whether another user of this machine may be served depends on whether the
// port itself can be trusted. A port below the system's first unprivileged
// port (1024 unless the system was told otherwise) can be taken by root
// alone, so a client that reaches it reaches the real server: a root
// installation serves every user of the machine, each by their local
// account. Any other port could have been taken first by any user, and a
// server there cannot tell its user's reader from another user's that found
// the port: it serves the program's own user and nobody else of this
// machine. A connection of another user, or of this machine whose owner
// cannot be found, gets one refusal and is closed, so that a login a reader
// gave to the wrong server (another user's, holding the port first) is
// worth nothing at the real one.
#pragma once

#include <cstdint>
#include <string>

namespace halvorn::platform {

class TcpPeer;

// No user but root (or a program given the right) can listen on the port.
// Reads the system's boundary once per process.
bool PortReservedForRoot(std::uint16_t port);

// How a connection to a listener on `port` is judged.
enum class TPeerStanding {
  Owner,      // the program's own user, on this machine
  LocalUser,  // another user of this machine, on a port only root can take
  Refused,    // another user, or of this machine with no known owner, on an open port
  OtherHost,  // not of this machine: the server's own options decide
};

// The record of a connection the rule refused, before the peer's address.
inline constexpr const char* kOutsiderRefusedRecord =
    "Refused: not this program's user (another user of this machine, or unknown). Peer = ";

// Judges the peer (looks up its owner once, through the peer). Safe from
// the thread that owns the peer.
TPeerStanding JudgePeer(const TcpPeer& peer, std::uint16_t listenPort);

}  // namespace halvorn::platform
