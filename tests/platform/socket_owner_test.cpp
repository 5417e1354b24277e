// The owner of a connection's other end, from the kernel's socket table: a
// table of hand-made lines for the parsing, real connections of this process
// and of a child running as another user for the look-up.
#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/child_process.h"
#include "support/test_support.h"

namespace halvorn::platform {
namespace {

// 127.0.0.1 as in_addr.s_addr.
std::uint32_t Loopback(std::uint8_t last = 1) {
  // Built in host order and then swapped to network order. With 2 as the last byte it gives
  // 127.0.0.2.
  return htonl((127u << 24) | last);
}

// In the table the peer's end is the local address of its own socket. The search must therefore
// match the peer against the local column and this side against the remote one.
TEST(SocketOwner, FindsTheEntryWhoseEndsAreTheConnectionsReversed) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "1 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:A001 0100007F:0050 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "2 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:0050 0100007F:A001 01 00000000:00000000 00:00000000 00000000     0        0 "
      "3 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0200007F:A002 0100007F:0050 01 00000000:00000000 00:00000000 00000000 65534        0 "
      "4 1 0000000000000000 20 4 30 10 -1\n"
      "   4: garbage line\n"
      "   5: 0100007F:A00 0100007F:0050 01 00000000:00000000 00:00000000 00000000  7 0 5\n";
  struct Row {
    const char* Case;
    std::uint32_t PeerAddress;
    std::uint16_t PeerPort;
    std::uint32_t LocalAddress;
    std::uint16_t LocalPort;
    bool Found;
    std::uint32_t Uid;
  } rows[] = {
      {"the client's end", Loopback(), 0xA001, Loopback(), 0x50, true, 1000},
      {"the server's own end is not the peer", Loopback(), 0x50, Loopback(), 0xA001, true, 0},
      {"another loopback address", Loopback(2), 0xA002, Loopback(), 0x50, true, 65534},
      {"no such port", Loopback(), 0xA003, Loopback(), 0x50, false, 0},
      {"a malformed port is skipped", Loopback(), 0xA00, Loopback(), 0x50, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    // No row expects 12345, so a search that answers true without setting the uid is caught.
    std::uint32_t uid = 12345;
    EXPECT_EQ(FindTcpSocketOwnerInTable(table, row.PeerAddress, row.PeerPort, row.LocalAddress,
                                        row.LocalPort, uid),
              row.Found);
    if (row.Found) {
      EXPECT_EQ(uid, row.Uid);
    }
  }
}

// The same search in /proc/net/tcp6's format: each address four words, each
// word printed as the machine reads it.
TEST(SocketOwner, FindsIPv6EntriesToo) {
  in6_addr loop{};
  ASSERT_EQ(inet_pton(AF_INET6, "::1", &loop), 1);
  in6_addr other{};
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::2", &other), 1);
  // Copies the address into four words and prints each as a number, which gives the kernel's byte
  // order on whatever machine runs the test. On a little-endian one ::1 becomes 24 zeros followed
  // by 01000000.
  auto text = [](const in6_addr& a) {
    std::string out;
    std::uint32_t words[4];
    std::memcpy(words, &a, 16);
    // Eight hex digits and the closing zero byte.
    char hex[9];
    for (std::uint32_t w : words) {
      std::snprintf(hex, sizeof hex, "%08X", w);
      out += hex;
    }
    return out;
  };
  const std::string table =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: " + text(loop) + ":1F90 " + text(loop) + ":C001 01 00000000:00000000 00:00000000 "
      "00000000     0        0 1 1 0\n"
      "   1: " + text(loop) + ":C001 " + text(loop) + ":1F90 01 00000000:00000000 00:00000000 "
      "00000000  1000        0 2 1 0\n"
      "   2: " + text(other) + ":C002 " + text(loop) + ":1F90 01 00000000:00000000 00:00000000 "
      "00000000 65534        0 3 1 0\n";
  // The last row pairs ::1 with port C002, which the table holds only for fe80::2. A search
  // comparing ports alone would wrongly find it.
  struct Row {
    const char* Case;
    in6_addr Peer;
    std::uint16_t PeerPort;
    bool Found;
    std::uint32_t Uid;
  } rows[] = {
      {"the client's end", loop, 0xC001, true, 1000},
      {"another address", other, 0xC002, true, 65534},
      {"the right port of another address", loop, 0xC002, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    std::uint32_t uid = 12345;
    EXPECT_EQ(FindTcp6SocketOwnerInTable(table, row.Peer, row.PeerPort, loop, 0x1F90, uid),
              row.Found);
    if (row.Found) {
      EXPECT_EQ(uid, row.Uid);
    }
  }
}

// A listener on a loopback ("127.0.0.1" or "::1") and a free port.
class Listener {
 public:
  explicit Listener(const std::string& address) : FAddress(address) {
    // Only an IPv6 address contains a colon, so that decides the family for everything below.
    const bool v6 = address.find(':') != std::string::npos;
    FFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed storage leaves the port at 0, which makes the kernel choose a free one; getsockname
    // then fills in the number chosen.
    sockaddr_storage a{};
    socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr);
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      inet_pton(AF_INET, address.c_str(), &a4.sin_addr);
    }
    // The steps run in order and stop at the first that fails. The failure is recorded but the
    // constructor still finishes, with the port left at 0, because a fatal assertion cannot be
    // used in a constructor.
    if (bind(FFd, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(FFd, 4) != 0 ||
        getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &length))
      ADD_FAILURE() << "cannot listen on " << address;
    FPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                     : reinterpret_cast<sockaddr_in&>(a).sin_port);
  }
  ~Listener() { close(FFd); }
  std::uint16_t Port() const { return FPort; }
  // A Python expression of the listener's address and port.
  std::string PythonAddress() const {
    return "('" + FAddress + "'," + std::to_string(FPort) + ")";
  }
  // The next connection within 10 s; -1 when none came.
  int Accept() {
    // Waiting with a limit keeps a client that never connects from hanging the test in accept.
    pollfd p{FFd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    // Close-on-exec keeps the accepted socket out of child processes.
    return accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  std::string FAddress;
  int FFd = -1;
  std::uint16_t FPort = 0;
};

// IPv4 and IPv6 connections are listed in separate kernel tables, so the tests on real connections
// run once for each.
const char* const kLoopbacks[] = {"127.0.0.1", "::1"};

TEST(SocketOwner, AConnectionOfThisProcessIsOwnedByItsUser) {
  for (const char* address : kLoopbacks) {
    SCOPED_TRACE(address);
    Listener listener(address);
    test::ChildProcess child;
    // The client blocks in recv until this side closes, which keeps the connection open, and its
    // entry in the table, during the look-up.
    ASSERT_TRUE(child.Start({test::PythonPath(), "-c",
                             "import socket\ns=socket.create_connection(" +
                                 listener.PythonAddress() + ")\ns.recv(1)\n"}))
        << child.Error();
    const int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    std::uint32_t uid = 12345;
    EXPECT_TRUE(FindTcpPeerOwner(accepted, uid));
    EXPECT_EQ(uid, CurrentUserId());
    std::uint32_t local = 0;
    // An IPv4 address only for an IPv4 socket.
    EXPECT_EQ(GetLocalSocketAddress(accepted, local), std::string(address) == "127.0.0.1");
    // Closing ends the client's recv, so the child exits by itself and the wait is short.
    close(accepted);
    child.Wait(5000);
  }
  // No socket, no peer.
  std::uint32_t uid = 0;
  EXPECT_FALSE(FindTcpPeerOwner(-1, uid));
}

TEST(SocketOwner, AConnectionOfAnotherUserIsOwnedByThatUser) {
  // Only root may switch the child to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  for (const char* address : kLoopbacks) {
    SCOPED_TRACE(address);
    Listener listener(address);
    test::ChildProcess child;
    // setpriv changes the user and group, then runs Python in its own place, so the socket is made
    // by nobody and carries that uid in the table.
    ASSERT_TRUE(child.Start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             test::PythonPath(), "-c",
                             "import socket\ns=socket.create_connection(" +
                                 listener.PythonAddress() + ")\ns.recv(1)\n"}))
        << child.Error();
    const int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    // Starts as root's uid, the one this test runs under, so neither an untouched value nor the
    // server's own end can pass for nobody's 65534.
    std::uint32_t uid = 0;
    EXPECT_TRUE(FindTcpPeerOwner(accepted, uid));
    EXPECT_EQ(uid, 65534u);
    close(accepted);
    child.Wait(5000);
  }
}

}  // namespace
}  // namespace halvorn::platform
