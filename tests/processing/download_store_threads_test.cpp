// The mail store under the download thread: a real download from Dovecot,
// committed in small batches on the download's helper thread, while the
// incoming thread takes the stored messages on to processed-incoming and a
// reader asks the store for the account's UIDLs all the while, as the next
// download does. Inside a network namespace of the test's own. Under
// ThreadSanitizer (tests/tsan.list) every access must be ordered.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message/store/mail_store.h"
#include "processing/processing_test_support.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

using test::IncomingThreadHarness;

class DownloadStoreThreads : public test::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    FModules = std::make_unique<test::ProcessingModules>();
  }
  void TearDown() override {
    FModules.reset();
    DownloadFixture::TearDown();
  }

  std::unique_ptr<test::ProcessingModules> FModules;
};

// Asks the store, over and over until stopped, whether it holds each of the
// UIDLs and which UIDLs the account has. A UIDL once held stays held: the
// only change the store sees here is a message moving from one queue to
// another, and it is present throughout. Keeps what contradicted that.
class PresenceReader {
 public:
  PresenceReader(std::string accountId, std::vector<std::string> uidls)
      : FAccountId(std::move(accountId)), FUidls(std::move(uidls)), FThread([this] { Run(); }) {}
  ~PresenceReader() { Stop(); }

  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  // Read after Stop.
  const std::vector<std::string>& Misses() const { return FMisses; }
  const std::set<std::string>& Seen() const { return FSeen; }
  int Rounds() const { return FRounds; }

 private:
  void Run() {
    TMailStore& store = GetMailStore();
    while (!FStop) {
      for (const std::string& uidl : FUidls) {
        const bool before = FSeen.count(uidl) > 0;
        if (store.HoldsUidl(FAccountId, uidl))
          FSeen.insert(uidl);
        else if (before)
          FMisses.push_back("HoldsUidl " + uidl);
      }
      const std::set<std::string> before = FSeen;
      const std::set<std::string> listed = store.UidlsOfAccount(FAccountId);
      for (const std::string& uidl : before)
        if (listed.count(uidl) == 0) FMisses.push_back("UidlsOfAccount " + uidl);
      FSeen.insert(listed.begin(), listed.end());
      ++FRounds;
      std::this_thread::yield();
    }
  }

  const std::string FAccountId;
  const std::vector<std::string> FUidls;
  std::atomic<bool> FStop{false};
  std::set<std::string> FSeen;
  std::vector<std::string> FMisses;
  int FRounds = 0;
  std::thread FThread;
};

// Every message of the server ends once in processed-incoming with its UIDL
// recorded, and the reader never found a stored one absent.
TEST_F(DownloadStoreThreads, TheStoreHoldsEachDownloadedMessageThroughout) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  constexpr int kMessages = 48;
  StartMailServers({{"alice", "pw"}});
  for (int i = 0; i < kMessages; ++i)
    ASSERT_TRUE(FDovecot->AddMessage("alice", "m" + std::to_string(1000 + i),
                                     "Subject: n" + std::to_string(i) + "\nMessage-Id: <" +
                                         std::to_string(i) + "@test>\n\nbody " + std::to_string(i) +
                                         "\n"));
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "pw");
  const std::vector<test::ServerMessage> server = ServerMessages("alice", "pw");
  ASSERT_EQ(server.size(), static_cast<std::size_t>(kMessages));
  std::vector<std::string> uidls;
  for (const test::ServerMessage& m : server) uidls.push_back(m.Uidl);

  // Batches of five: commits on the helper thread while the next RETRs come
  // in, and the incoming thread woken by each.
  SetDownloadBatchSizeForTests(5);
  IncomingThreadHarness harness;
  harness.Thread().Resume();
  PresenceReader reader(remote->UniqueId(), uidls);
  TDownloadRemoteMailThread* download = StartDownload();
  const TThreadHandle handle = download->Handle();
  const bool passed = test::Eventually(
      [&] {
        harness.Tick();
        return !ThreadHandleAlive(handle) || (download->Suspended() && !download->Finished());
      },
      180000);
  const bool finished = FinishDownload(download);
  SetDownloadBatchSizeForTests(0);
  ASSERT_TRUE(passed && finished);
  ASSERT_TRUE(harness.RunUntilIdle());
  harness.Stop();
  reader.Stop();

  EXPECT_EQ(reader.Misses(), std::vector<std::string>{});
  EXPECT_GT(reader.Rounds(), 0);
  EXPECT_EQ(reader.Seen(), std::set<std::string>(uidls.begin(), uidls.end()));
  EXPECT_EQ(Unprocessed().Count(), 0);
  std::map<std::string, int> processed;
  for (const TEmailMsgRef& msg : Processed().Snapshot()) ++processed[msg->GetUidl()];
  for (const test::ServerMessage& m : server) {
    SCOPED_TRACE(m.Uidl);
    EXPECT_EQ(processed[m.Uidl], 1);
    EXPECT_EQ(remote->GetUidlStatus(m.Uidl), us_Downloaded);
    EXPECT_TRUE(GetMailStore().HoldsUidl(remote->UniqueId(), m.Uidl));
  }
  EXPECT_EQ(processed.size(), server.size());
}

}  // namespace
}  // namespace halvorn
