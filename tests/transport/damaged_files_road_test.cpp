// Damaged message files on the whole receiving road, inside a network
// namespace of the test's own: Dovecot, the download, a restart with the
// store's recovery, the download again, and a mail reader (poplib) through
// the local POP3 server. Whatever was damaged, and whether the server or the
// raw backup still has the message, the reader gets each message once and
// whole, or not at all while it is held with a note; never short, empty or
// twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "message/email_info.h"
#include "message/store/mail_store.h"
#include "message/store/store_files.h"
#include "support/network_namespace.h"
#include "support/scripted_tcp_server.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

class DamagedFilesRoad : public test::DownloadFixture {
 protected:
  // Deletes the message of the UIDL from the user's mailbox on Dovecot, as
  // another program of the user's would.
  static void DeleteOnServer(const std::string& user, const std::string& uidl) {
    const test::CommandResult result = test::RunCommand({test::PythonPath(), "-c", R"PY(
import poplib, sys
p = poplib.POP3("127.0.0.1", 110, timeout=30)
p.user(sys.argv[1]); p.pass_("pw")
for l in p.uidl()[1]:
    n, u = l.decode().split()
    if u == sys.argv[2]:
        p.dele(int(n))
p.quit()
)PY",
                                                         user, uidl});
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
  }
};

TEST_F(DamagedFilesRoad, TheReaderGetsEachMessageOnceAndWholeOrItIsHeld) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  enum class Damage { Emptied, Cut, RecordGarbage };
  struct Row {
    const char* Case;
    Damage What;
    bool ServerKeepsIt;
    bool BackupKept;
    bool ReaderGetsIt;
    bool Held;  // what is left of it (or a note) waits in the Pendhold
  } rows[] = {
      {"emptied, on the server", Damage::Emptied, true, true, true, true},
      {"cut, on the server", Damage::Cut, true, false, true, true},
      {"cut, on the server, backup whole", Damage::Cut, true, true, true, false},
      {"side record garbage, on the server", Damage::RecordGarbage, true, true, true, true},
      {"cut, gone from the server", Damage::Cut, false, false, false, true},
      {"side record garbage, gone from the server", Damage::RecordGarbage, false, true, false,
       true},
  };
  std::vector<test::DovecotServer::User> users;
  for (std::size_t i = 0; i < std::size(rows); ++i)
    users.push_back({"user" + std::to_string(i), "pw"});
  ASSERT_NO_FATAL_FAILURE(StartMailServers(users));
  std::string longBody = "first line\n";
  for (int line = 0; line < 60; ++line) longBody += std::string(70, 'x') + "\n";
  longBody += "last line\n";
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.Case);
    const std::string user = users[i].Name;
    ASSERT_TRUE(FDovecot->AddMessage(user, "1.m", "Subject: damaged\n\n" + longBody));
    ASSERT_TRUE(FDovecot->AddMessage(user, "2.m", "Subject: whole\n\nshort body\n"));
    const std::vector<test::ServerMessage> server = ServerMessages(user, "pw");
    ASSERT_EQ(server.size(), 2u);
    const std::string damagedUidl = server[0].Uidl;

    GlobalLocalAccounts().Clear();
    ClearQueues();
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef remote = MakeRemoteAccount(local, user, "pw");
    ASSERT_TRUE(RunDownload());
    ASSERT_EQ(MoveToProcessed(), 2);

    // The processed file of the first message, and what belongs to it.
    TEmailMsgRef first;
    for (const TEmailMsgRef& msg : Processed().Snapshot())
      if (msg->KnownIndexEntry().Uidl == damagedUidl) first = msg;
    ASSERT_TRUE(first);
    const std::string file = first->GetFileName();
    const std::string record = SideRecordPath(first->GetContentId());
    const std::string backup = StoreFilePath(TStoreFileKind::Backup, kSingleUserName,
                                             first->GetInfoValue(TEmailInfoKey::BackupFile));
    first.reset();

    // A restart, with the damage done while the program was not running.
    EndMessageRepositoryModule();
    const std::string bytes = test::ReadFileBytes(file);
    switch (row.What) {
      case Damage::Emptied:
        ASSERT_TRUE(test::WriteFileBytes(file, ""));
        break;
      case Damage::Cut:
        ASSERT_TRUE(test::WriteFileBytes(file, bytes.substr(0, bytes.size() / 2)));
        break;
      case Damage::RecordGarbage:
        ASSERT_TRUE(test::WriteFileBytes(record, std::string("\xd7\x13\x00\x9c=\x7f\xee", 7)));
        break;
    }
    if (!row.BackupKept) std::filesystem::remove(backup);
    if (!row.ServerKeepsIt) {
      ASSERT_NO_FATAL_FAILURE(DeleteOnServer(user, damagedUidl));
    }
    StartMessageRepositoryModule();
    GetMailStore().Recover();
    EXPECT_TRUE(std::filesystem::exists(file + kDamagedFileSuffix));

    // The next check, and whatever it brought processed; then the reader.
    ASSERT_TRUE(RunDownload());
    MoveToProcessed();
    StartServer().SetAcceptAnyLocal(true);
    const std::vector<test::ReaderMessage> read =
        test::ParseReaderOutput(RunClient(test::kPoplibReader));
    FServer.reset();

    std::map<std::string, int> times;
    for (const test::ReaderMessage& m : read) {
      ++times[m.Uidl];
      EXPECT_EQ(m.Size, m.Octets) << m.Uidl;
      const auto on = std::find_if(server.begin(), server.end(),
                                   [&](const test::ServerMessage& s) { return s.Uidl == m.Uidl; });
      ASSERT_NE(on, server.end()) << "the reader got a message no server had: " << m.Text;
      // Whole: the server's text, behind the program's own Received line.
      ASSERT_GE(m.Text.size(), on->Text.size());
      EXPECT_EQ(m.Text.substr(m.Text.size() - on->Text.size()), on->Text) << m.Uidl;
    }
    EXPECT_EQ(times[server[1].Uidl], 1);
    EXPECT_EQ(times[damagedUidl], row.ReaderGetsIt ? 1 : 0);
    ASSERT_EQ(Held().Count(), row.Held ? 1 : 0);
    if (row.Held) {
      EXPECT_NE(Held().Items(0)->GetInfoValue(TEmailInfoKey::PendholdText).find("damaged"),
                std::string::npos);
    }
  }
}

// Two providers give one UIDL: the reader knows the later message under a
// form of Halvorn's making. That message's file is cut while the program
// is stopped, no raw backup of it kept: after the restart it is fetched
// again, and the reader meets it under the same UIDL as before.
TEST_F(DamagedFilesRoad, AMessageFetchedAgainKeepsTheUidlTheReaderKnew) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  ASSERT_NO_FATAL_FAILURE(StartMailServers({}));
  std::string body;
  for (int line = 0; line < 60; ++line) body += std::string(70, 'x') + "\n";
  std::vector<test::TempFolder> folders(2);
  std::vector<std::unique_ptr<test::ScriptedTcpServer>> providers;
  GlobalLocalAccounts().Clear();
  ClearQueues();
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  for (int i = 0; i < 2; ++i) {
    const std::string state = folders[i].Sub("mailbox.json");
    ASSERT_TRUE(test::WriteFileBytes(
        state, "{\"commands\": [], \"deleted\": [], \"messages\": [[\"X\", " +
                   test::JsonText("Subject: from " + std::to_string(i) + "\n\n" + body) + "]]}"));
    providers.push_back(std::make_unique<test::ScriptedTcpServer>(
        "STATE_PATH = " + test::JsonText(state) + "\n" +
            test::ReadFileBytes(test::DataPath("pop3_mailbox_handler.py")),
        0, "127.0.0.1"));
    ASSERT_TRUE(providers.back()->Ok());
    MakeRemoteAccount(local, "user" + std::to_string(i), "pw", "127.0.0.1",
                      providers.back()->Port());
  }
  // What the reader meets, by subject.
  auto read = [&] {
    StartServer().SetAcceptAnyLocal(true);
    std::map<std::string, std::string> uidls;
    for (const test::ReaderMessage& m : test::ParseReaderOutput(RunClient(test::kPoplibReader))) {
      const std::size_t at = m.Text.find("Subject: from ");
      if (at != std::string::npos) uidls[m.Text.substr(at + 9, 6)] = m.Uidl;
    }
    FServer.reset();
    return uidls;
  };
  ASSERT_TRUE(RunDownload());
  ASSERT_EQ(MoveToProcessed(), 2);
  const std::map<std::string, std::string> before = read();
  ASSERT_EQ(before.size(), 2u);

  // The one listed under a form of its own, and its files.
  TEmailMsgRef formed;
  for (const TEmailMsgRef& msg : Processed().Snapshot()) {
    const TEmailMsg::TIndexEntry entry = msg->KnownIndexEntry();
    if (!entry.ListedUidl.empty() && entry.ListedUidl != entry.Uidl) formed = msg;
  }
  ASSERT_TRUE(formed);
  const std::string file = formed->GetFileName();
  const std::string backup = StoreFilePath(TStoreFileKind::Backup, kSingleUserName,
                                           formed->GetInfoValue(TEmailInfoKey::BackupFile));
  formed.reset();
  EndMessageRepositoryModule();
  const std::string bytes = test::ReadFileBytes(file);
  ASSERT_TRUE(test::WriteFileBytes(file, bytes.substr(0, bytes.size() / 2)));
  std::filesystem::remove(backup);
  StartMessageRepositoryModule();
  GetMailStore().Recover();
  ASSERT_TRUE(std::filesystem::exists(file + kDamagedFileSuffix));

  ASSERT_TRUE(RunDownload());
  MoveToProcessed();
  EXPECT_EQ(read(), before);
  // And through one more restart.
  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  GetMailStore().Recover();
  EXPECT_EQ(read(), before);
}

}  // namespace
}  // namespace halvorn
