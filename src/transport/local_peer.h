// Who a local server's peer is, for the exemptions the servers give to the
// user's own programs, and the limits every other client meets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvorn {

class TQuorServerSpawnedSocket;

// The longest command line (line end not counted) the POP3 and ESMTP
// servers take outside a message's text and outside a relayed session:
// POP3's 255 and SMTP's 512 with room to spare. A longer one is answered
// and the connection closed.
inline constexpr std::size_t kCommandLineLimit = 1000;

// Connections of peers other than this program's user that have not logged
// in, per server: one more is refused before its banner. The user's own
// programs never count, so the reader always finds room.
inline constexpr int kOtherUsersBeforeLogin = 32;

// The record of a connection refused for that.
inline std::string OtherUsersRefusedRecord(int waiting) {
  return "Refused: " + std::to_string(waiting) + " connections of other users are not logged in";
}

// The peer of a connection as the servers judge it, looked up once while
// the connection is fresh (the peer's socket is only in the kernel's table
// while it is open).
struct TLocalPeer {
  // The peer's end is a socket of this machine whose owner is known.
  bool OwnerKnown = false;
  std::uint32_t Uid = 0;
  // The owner is this program's user: only such peers may skip a password
  // or log in with any name; any other user of this machine is treated as
  // a remote peer.
  bool OwnUser = false;
  // Names the peer for the login turns (login_turns.h): "uid:<n>" for a
  // peer of this machine whose owner is known, else "ip:<address>".
  std::string Key;
};

TLocalPeer IdentifyPeer(const TQuorServerSpawnedSocket& connection);

}  // namespace halvorn
