// The one rule on who may use a local server at all, on real sockets with a
// second Unix user made for the test: refused before a byte is read on a
// port any user could have taken, served on a port only root can take; and
// who holds a port a server could not take.
#include "platform/peer_trust.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

#include "platform/qt_test_app.h"
#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"
#include "support/child_process.h"
#include "support/network_namespace.h"
#include "support/second_user.h"
#include "support/test_support.h"

namespace halvorn::platform {
namespace {

// Connects to host:port, sends a line as a reader would, and prints what
// came back until the end.
constexpr const char* kClient = R"(import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
try:
    s.sendall(b"USER bob\r\n")
except OSError:
    pass
data = b""
while True:
    try:
        b = s.recv(4096)
    except OSError:
        break
    if not b:
        break
    data += b
sys.stdout.write(data.decode("latin-1"))
)";

// Runs the client (as `as`, empty: this program's user) while the event
// loop serves; its output.
std::string RunClient(const std::vector<std::string>& as, const std::string& host, int port) {
  // Holds the file that collects the client's output. It must outlive the read at the end of this
  // function.
  const test::TempFolder folder = test::TempFolder::ForSockets();
  const std::string out = folder.Sub("out");
  // The descriptor is opened by this process and handed to the client as its standard output, so a
  // client running as another user can write there although mode 0600 would not let that user open
  // the file.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argv = as;
  // A non-empty `as` is a command prefix that starts Python under the other user. With an empty
  // one Python itself is the first word of the command.
  argv.insert(argv.end(), {test::PythonPath(), "-c", kClient, host, std::to_string(port)});
  test::ChildProcess child;
  test::ChildOptions options;
  options.StdoutFd = fd;
  EXPECT_TRUE(child.Start(argv, options)) << child.Error();
  ::close(fd);
  // The listener under test lives in this process and needs its event loop. A plain blocking wait
  // for the child would keep the connection from being answered at all.
  const bool ended = test::RunEventsUntil([&] { return !child.Running(); }, 60000);
  EXPECT_TRUE(ended) << "the client did not end: the connection was neither served nor refused";
  return test::ReadFileBytes(out);
}

TEST(PeerTrust, AnotherUserIsRefusedBeforeAnythingIsReadUnlessThePortIsRootsAlone) {
  // Ports 110 and 25 are bound for real below. In a network namespace of its own the test cannot
  // collide with a mail server of the machine.
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  test::EnsureQtApplication();
  const test::SecondUnixUser other;
  if (!other.Made()) GTEST_SKIP() << other.Error();
  struct TRow {
    const char* Label;
    const char* Address;
    // The port really bound is asked from the listener afterwards, so a row with 0 still gives the
    // client a usable number.
    std::uint16_t Port;  // 0: one the system picks (above the reserved range)
    bool AsOther;
    bool Served;
  };
  // Only another user on an open port is refused, and both loopback families are tried for that.
  // On 110 and 25 the same user is served, because holding such a port already shows that root set
  // the server up.
  const std::vector<TRow> rows = {
      {"the owner on an open port", "127.0.0.1", 0, false, true},
      {"another user on an open port", "127.0.0.1", 0, true, false},
      {"another user on an open port of [::1]", "::1", 0, true, false},
      {"the owner on [::1]", "::1", 0, false, true},
      {"another user on a port only root can take", "127.0.0.1", 110, true, true},
      {"another user on [::1] of a port only root can take", "::1", 25, true, true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    // These are declared before the listener, so they are destroyed after it: its callbacks
    // capture them by reference.
    std::vector<std::unique_ptr<TcpConnection>> served;
    std::vector<std::string> refused;
    int screened = 0;
    TcpListener listener;
    listener.SetOwnerOnly("-ERR Connection refused\r\n",
                          [&](const TcpPeer& peer) { refused.push_back(peer.Text()); });
    // The server's own screen sees only what the rule let through.
    listener.SetScreen([&](const TcpPeer&) {
      // The count shows whether the screen ran at all, and the empty answer lets the connection
      // through. A refused row must leave the count at 0.
      ++screened;
      return std::string();
    });
    ASSERT_EQ(listener.Listen(
                  row.Port,
                  [&](std::unique_ptr<TcpConnection> c) {
                    // Moving the unique_ptr into `served` below does not move the connection
                    // itself, so this pointer stays good for the data handler.
                    TcpConnection* raw = c.get();
                    TcpConnection::Events events;
                    // The reply is sent only once data has arrived, so "+OK served" in the
                    // client's output proves that its line was read.
                    events.OnData = [raw](std::string_view) {
                      raw->Write("+OK served\r\n");
                      raw->Close(1000);
                    };
                    raw->SetEvents(std::move(events));
                    served.push_back(std::move(c));
                  },
                  row.Address),
              "");
    // A picked port that fell in the reserved range would turn an open-port row into a test of the
    // other rule. Rows with a fixed port pass this check regardless.
    EXPECT_FALSE(PortReservedForRoot(listener.Port()) && row.Port == 0);
    const std::string got = RunClient(row.AsOther ? other.As() : std::vector<std::string>{},
                                      row.Address, listener.Port());
    if (row.Served) {
      EXPECT_EQ(got, "+OK served\r\n");
      EXPECT_EQ(served.size(), 1u);
      EXPECT_EQ(screened, 1);
      EXPECT_TRUE(refused.empty());
    } else {
      // The client gets exactly the refusal text and nothing after it, so neither handler wrote to
      // the connection.
      EXPECT_EQ(got, "-ERR Connection refused\r\n");
      EXPECT_TRUE(served.empty());
      EXPECT_EQ(screened, 0);
      // The peer is reported once, as its bare address without a port. A client connecting to a
      // loopback address comes from that same address, hence the row's own.
      EXPECT_EQ(refused, std::vector<std::string>{row.Address});
      EXPECT_EQ(listener.Refused(), 1u);
    }
  }
}

// Feeds hand-made table text to the parser, so addresses, states and owners can be tried that
// would be awkward to set up with real sockets.
TEST(PeerTrust, TheHolderOfAPortIsFoundInTheSocketTable) {
  struct TRow {
    const char* Label;
    std::string Table;
    std::uint16_t Port;
    bool Found;
    std::uint32_t Uid;
  };
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  const auto line = [](const std::string& local, const std::string& state, int uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + "        0 12345 1 0000000000000000 100 0 0 10 0\n";
  };
  // The 32-digit addresses are the IPv6 form, and the same function must take both forms. The row
  // with 07DA holds port 2010, so a search for 2000 has to miss it.
  const std::vector<TRow> rows = {
      {"every IPv4 address", head + line("00000000:07D0", "0A", 1001), 2000, true, 1001},
      {"127.0.0.1", head + line("0100007F:07D0", "0A", 1002), 2000, true, 1002},
      {"127.0.0.2 is the loopback too", head + line("0200007F:07D0", "0A", 1003), 2000, true,
       1003},
      {"another port", head + line("0100007F:07DA", "0A", 1001), 2000, false, 0},
      {"a connection, not a listener", head + line("0100007F:07D0", "01", 1001), 2000, false, 0},
      {"an address no reader of this machine uses", head + line("0A4D0001:07D0", "0A", 1001),
       2000, false, 0},
      {"[::1]", head + line("00000000000000000000000001000000:07D0", "0A", 1004), 2000, true,
       1004},
      {"[::]", head + line("00000000000000000000000000000000:07D0", "0A", 1005), 2000, true,
       1005},
      {"a damaged line is passed over",
       head + "garbage\n" + line("0100007F:07D0", "0A", 1006), 2000, true, 1006},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    std::uint32_t uid = 0;
    EXPECT_EQ(FindTcpListenerOwnerInTable(row.Table, row.Port, uid), row.Found);
    // On a miss only the answer false is checked; what the uid then holds is left open.
    if (row.Found) {
      EXPECT_EQ(uid, row.Uid);
    }
  }
}

// The same look-up against the kernel's real table, with a listener that belongs to the second
// user.
TEST(PeerTrust, APortHeldByASecondUserIsNamedWithThatUser) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  test::EnsureQtApplication();
  const test::SecondUnixUser other;
  if (!other.Made()) GTEST_SKIP() << other.Error();
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    std::vector<std::string> argv = other.As();
    // For "::1" the script's AF_INET becomes AF_INET6. Port 2000 needs no root rights, so the
    // second user can bind it, and the sleep of 120 s outlasts the 30 s wait below.
    argv.insert(argv.end(),
                {test::PythonPath(), "-c",
                 std::string("import socket, time\ns = socket.socket(socket.AF_INET") +
                     (std::string(address) == "::1" ? "6" : "") +
                     ")\ns.bind(('" + address + "', 2000))\ns.listen()\ntime.sleep(120)\n"});
    test::ChildProcess holder;
    ASSERT_TRUE(holder.Start(argv)) << holder.Error();
    std::uint32_t uid = 0;
    // The child needs time to start and bind, so the look-up is repeated until it succeeds; asking
    // once would race with it.
    ASSERT_TRUE(test::RunEventsUntil([&] { return FindTcpListenerOwner(2000, uid); }, 30000))
        << "the second user's listener never showed in the socket table";
    EXPECT_EQ(uid, other.Uid());
    EXPECT_EQ(DescribeUser(uid), other.Name() + " (uid " + std::to_string(other.Uid()) + ")");
    // Both rounds use port 2000 and the same user. A holder left from the first would let the
    // second pass without its own listener.
    holder.Stop();
  }
  // A uid without an account has no name to show, so the number stands alone.
  EXPECT_EQ(DescribeUser(4000000000u), "uid 4000000000");
}

}  // namespace
}  // namespace halvorn::platform
