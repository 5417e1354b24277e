// A provider must offer UIDL: mail that could never be told apart from one
// check to the next would come again at every check and could never be
// deleted on the provider. From a provider that refuses UIDL nothing is
// fetched, nothing is deleted, and the log says why.
#include <gtest/gtest.h>

#include <string>

#include "message/store/repository_test_support.h"
#include "support/network_namespace.h"
#include "support/scripted_tcp_server.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

class DownloadUidlNeeded : public test::DownloadFixture {};

TEST_F(DownloadUidlNeeded, AProviderWithoutUidlHasNothingFetchedAndTheLogSaysSo) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  // Every command it is given, one line each, in the file the test reads.
  const test::TempFolder folder;
  const std::string commands = folder.Sub("commands.txt");
  test::ScriptedTcpServer server("COMMANDS = " + test::JsonText(commands) + "\n" + R"PY(
def handle(conn):
    f = conn.makefile("rb")
    conn.sendall(b"+OK ready\r\n")
    for raw in f:
        line = raw.decode("latin-1").strip()
        with open(COMMANDS, "a") as out:
            out.write(line + "\n")
        command = line.split(" ")[0].upper()
        if command in ("USER", "PASS", "NOOP"):
            conn.sendall(b"+OK\r\n")
        elif command == "STAT":
            conn.sendall(b"+OK 1 40\r\n")
        elif command == "LIST":
            conn.sendall(b"+OK\r\n1 40\r\n.\r\n")
        elif command == "RETR":
            conn.sendall(b"+OK\r\nSubject: no uidl\r\n\r\nbody\r\n.\r\n")
        elif command == "QUIT":
            conn.sendall(b"+OK\r\n")
            return
        else:
            conn.sendall(b"-ERR unknown command\r\n")
)PY");
  ASSERT_TRUE(server.Ok()) << server.Error();
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", server.Port());
  test::LogRecorder log;
  ASSERT_TRUE(RunDownload());
  EXPECT_EQ(Unprocessed().Count(), 0);
  EXPECT_EQ(Processed().Count(), 0);
  const std::string sent = test::ReadFileBytes(commands);
  EXPECT_NE(sent.find("UIDL"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("RETR"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("DELE"), std::string::npos) << sent;
  bool said = false;
  for (const test::LogRecorder::TRecord& record : test::LogRecorder::Records())
    said = said || record.Text.find("has no UIDL: it is not fetched") != std::string::npos;
  EXPECT_TRUE(said) << "the log does not say why nothing was fetched";
}

}  // namespace
}  // namespace halvorn
