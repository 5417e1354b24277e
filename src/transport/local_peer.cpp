#include "transport/local_peer.h"

#include <cstdint>

#include "platform/socket_owner.h"

namespace halvorn {

bool SocketPeerIsOwnUser(int socketHandle) {
  std::uint32_t uid = 0;
  return platform::FindTcpPeerOwner(socketHandle, uid) && uid == platform::CurrentUserId();
}

}  // namespace halvorn
