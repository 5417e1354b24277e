#include "transport/local_peer.h"

#include "foundation/net/quor_server.h"
#include "platform/socket_owner.h"

namespace halvorn {

TLocalPeer IdentifyPeer(const TQuorServerSpawnedSocket& connection) {
  TLocalPeer peer;
  peer.OwnerKnown = connection.PeerOwner(peer.Uid);
  peer.OwnUser = peer.OwnerKnown && peer.Uid == platform::CurrentUserId();
  peer.Key = peer.OwnerKnown ? "uid:" + std::to_string(peer.Uid) : "ip:" + connection.PeerIP();
  return peer;
}

}  // namespace halvorn
