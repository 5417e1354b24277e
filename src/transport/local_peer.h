// Who a local server's peer is, for the exemptions the servers give to the
// user's own programs.
#pragma once

namespace halvorn {

// The peer of the connected socket is on this machine and its socket is
// owned by this program's user. Only such peers may skip a password or log
// in with any name: any other user of this machine is treated as a remote
// peer. Reads the kernel's socket table (look it up while the connection is
// fresh: the peer's socket is only in the table while it is open).
bool SocketPeerIsOwnUser(int socketHandle);

}  // namespace halvorn
