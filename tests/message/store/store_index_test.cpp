// The store's index of messages by account and UIDL: after every
// transition it holds exactly what a walk of the six queues finds, plus the
// messages staged in batches not yet committed; and a message moving between
// queues is never absent from it.
#include "message/store/store_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "message/store/mail_store.h"
#include "repository_test_support.h"
#include "support/store_test_support.h"
#include "support/store_verb_table.h"

namespace halvorn {
namespace {

using test::MailText;

class StoreIndexTest : public test::StoreVerbFixture {
 public:
  StoreIndexTest() { Other = Local->RemoteAccounts->Add(); }

  using RepositoryTest::Repository;

  static TStoreIndex& Index() { return GetStoreIndex(); }

  // A message of the queue with the UIDL (from the account `source` when
  // there is one), saved under the UIDL as its subject.
  TEmailMsgRef Saved(TEmailMsgList* queue, const std::string& uidl,
                     const TRemoteAccountRef& source) {
    return SaveMessage(queue, uidl, "index", [&](const TEmailMsgRef& msg) {
      msg->FSetUidl(uidl);
      if (source) msg->FSetSourceRemoteAccount(source);
    });
  }

  TDownloadedMessage Downloaded(const std::string& uidl) {
    TDownloadedMessage message;
    message.Lines.SetText("Subject: Fetched " + uidl + "\r\n\r\nline\r\n");
    message.ReceivedLine = "Received: from server by us";
    message.Uidl = uidl;
    message.Account = Remote;
    return message;
  }

  // The index holds what a walk of the six queues finds, each message once,
  // and `staged` messages more (in no queue).
  void ExpectIndexIsTheQueues(std::size_t staged, const std::string& context) {
    SCOPED_TRACE(context);
    std::map<std::string, std::set<std::string>> uidls;  // by account id
    std::size_t queued = 0;
    for (TEmailMsgList* queue : Repository().Queues()) {
      for (const TEmailMsgRef& msg : queue->Snapshot()) {
        ++queued;
        EXPECT_TRUE(Index().Contains(*msg)) << msg->GetFileName();
        const TEmailMsg::TIndexEntry entry = msg->KnownIndexEntry();
        if (entry.Uidl.empty()) continue;
        uidls[entry.AccountId].insert(entry.Uidl);
        EXPECT_TRUE(Store().HoldsUidl(entry.AccountId, entry.Uidl)) << entry.Uidl;
      }
    }
    EXPECT_EQ(Index().Size(), queued + staged);
    if (staged == 0) {
      for (const TRemoteAccountRef& account : {Remote, Other})
        EXPECT_EQ(Store().UidlsOfAccount(account->UniqueId()), uidls[account->UniqueId()]);
    }
  }

  TRemoteAccountRef Other;
};

// Each transition a message can take, from unprocessed-incoming with its
// UIDL from the account: where the index finds it afterwards.
TEST_F(StoreIndexTest, EveryTransitionLeavesTheIndexEqualToTheQueues) {
  struct TCase {
    const char* Name;
    std::function<void(StoreIndexTest&, const TEmailMsgRef&)> Act;
    bool Present;                   // (Remote, its UIDL) afterwards
    std::string NewUidl;            // held afterwards under this UIDL instead
    bool ToOther;                   // held afterwards under the other account
    TEmailMsgList* (TMessageRepository::*Queue)();  // where it lies then; null: in none
  };
  const std::vector<TCase> cases = {
      {"move between queues",
       [](StoreIndexTest& t, const TEmailMsgRef& msg) {
         EXPECT_TRUE(t.Repository().MoveMailMessage(msg, t.Repository().UnProcessedIncoming(),
                                                    t.Repository().ProcessedIncoming()));
       },
       true, "", false, &TMessageRepository::ProcessedIncoming},
      {"held", [](StoreIndexTest&, const TEmailMsgRef& msg) { msg->SendToPendhold("held"); },
       true, "", false, &TMessageRepository::Pendhold},
      {"trash", [](StoreIndexTest&, const TEmailMsgRef& msg) { msg->MoveToTrash(2, "trash"); },
       true, "", false, &TMessageRepository::Trash},
      {"obliterated",
       [](StoreIndexTest&, const TEmailMsgRef& msg) { EXPECT_TRUE(msg->Obliterate(false, "x")); },
       false, "", false, nullptr},
      {"out of its queue",
       [](StoreIndexTest& t, const TEmailMsgRef& msg) {
         t.Repository().UnProcessedIncoming()->Remove(msg);
       },
       false, "", false, nullptr},
      {"new UIDL", [](StoreIndexTest&, const TEmailMsgRef& msg) { msg->FSetUidl("renamed"); },
       false, "renamed", false, &TMessageRepository::UnProcessedIncoming},
      {"other account",
       [](StoreIndexTest& t, const TEmailMsgRef& msg) { msg->FSetSourceRemoteAccount(t.Other); },
       false, "", true, &TMessageRepository::UnProcessedIncoming},
      {"processed, committed",
       [](StoreIndexTest& t, const TEmailMsgRef& msg) {
         TMailStore::TBatch batch(t.Store());
         EXPECT_EQ(t.Store().CommitProcessed(batch, msg, kNoClaimOwner, "test"),
                   TMailStore::TIncomingEnd::Processed);
         EXPECT_TRUE(t.Store().HoldsUidl(t.Remote->UniqueId(), msg->IndexEntry().Uidl));
         EXPECT_EQ(batch.Commit(), "");
       },
       true, "", false, &TMessageRepository::ProcessedIncoming},
      {"processed, batch dropped",
       [](StoreIndexTest& t, const TEmailMsgRef& msg) {
         TMailStore::TBatch batch(t.Store());
         EXPECT_EQ(t.Store().CommitProcessed(batch, msg, kNoClaimOwner, "test"),
                   TMailStore::TIncomingEnd::Processed);
       },
       true, "", false, &TMessageRepository::UnProcessedIncoming},
  };
  // A bystander with the same UIDL from the other account stays throughout.
  Saved(Repository().ProcessedIncoming(), "shared", Other);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    const std::string uidl = i == 0 ? "shared" : "u" + std::to_string(i);
    const TEmailMsgRef msg = Saved(Repository().UnProcessedIncoming(), uidl, Remote);
    ASSERT_TRUE(Store().HoldsUidl(Remote->UniqueId(), uidl));
    c.Act(*this, msg);
    EXPECT_EQ(Store().HoldsUidl(Remote->UniqueId(), uidl), c.Present);
    if (!c.NewUidl.empty()) {
      EXPECT_TRUE(Store().HoldsUidl(Remote->UniqueId(), c.NewUidl));
    }
    if (c.ToOther) {
      EXPECT_TRUE(Store().HoldsUidl(Other->UniqueId(), uidl));
    }
    if (c.Queue != nullptr) {
      EXPECT_EQ(msg->GetList(), (Repository().*c.Queue)());
    }
    EXPECT_EQ(Index().Contains(*msg), c.Queue != nullptr);
    EXPECT_TRUE(Store().HoldsUidl(Other->UniqueId(), "shared"));
    ExpectIndexIsTheQueues(0, c.Name);
  }
}

// Messages the store stages in a batch (a download; one it makes itself)
// are in the index from the staging on, though in no queue; the commit
// puts them in their queue without a gap, a dropped batch takes them out.
TEST_F(StoreIndexTest, StagedMessagesAreInTheIndexUntilTheirBatchPlacesOrDropsThem) {
  struct TCase {
    const char* Name;
    bool Download;  // else a message the program made (StoreOutgoing)
    bool Commit;
  };
  const TCase cases[] = {{"download, committed", true, true},
                         {"download, dropped", true, false},
                         {"own message, committed", false, true},
                         {"own message, dropped", false, false}};
  int round = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string uidl = "s" + std::to_string(++round);
    TEmailMsgRef msg;
    std::string account = Remote->UniqueId();
    {
      TMailStore::TBatch batch(Store());
      if (c.Download) {
        msg = Store().StoreDownloaded(batch, Downloaded(uidl));
        ASSERT_NE(msg, nullptr);
      } else {
        msg = TEmailMsg::Create(nullptr);
        msg->SetText(MailText("Outgoing " + uidl, uidl + "@index"));
        msg->FSetUidl(uidl);
        account.clear();
        ASSERT_TRUE(Store().StoreOutgoing(batch, msg));
      }
      EXPECT_EQ(msg->GetList(), nullptr);
      EXPECT_TRUE(Store().HoldsUidl(account, uidl));
      ExpectIndexIsTheQueues(1, "staged");
      if (c.Commit) {
        EXPECT_EQ(batch.Commit(), "");
      }
    }
    EXPECT_EQ(Store().HoldsUidl(account, uidl), c.Commit);
    EXPECT_EQ(msg->GetList() != nullptr, c.Commit);
    ExpectIndexIsTheQueues(0, "after");
  }
}

// After a restart the loaded queues are the index, read from each file's
// head and side record; Recover's own moves (a second copy of one message to
// the trash) and a file gone before the start leave it so.
TEST_F(StoreIndexTest, ARestartAndRecoverLoadTheIndexFromTheFiles) {
  Saved(Repository().UnProcessedIncoming(), "r1", Remote);
  Saved(Repository().ProcessedIncoming(), "r2", Remote);
  // A second copy (moved in: saved there, it would send the first to the
  // Pendhold).
  ASSERT_TRUE(Repository().MoveMailMessage(Saved(Repository().UnProcessedIncoming(), "r2", Remote),
                                           Repository().UnProcessedIncoming(),
                                           Repository().ProcessedIncoming()));
  const std::string gone = Saved(Repository().Pendhold(), "r3", Other)->GetFileName();
  ForgetMessages();
  EndMessageRepositoryModule();
  EXPECT_EQ(Index().Size(), 0u);
  std::filesystem::remove(gone);
  StartMessageRepositoryModule();
  Repository();
  EXPECT_GE(Store().Recover(), 1);
  EXPECT_EQ(Repository().Trash()->Count(), 1);
  EXPECT_TRUE(Store().HoldsUidl(Remote->UniqueId(), "r1"));
  EXPECT_TRUE(Store().HoldsUidl(Remote->UniqueId(), "r2"));
  EXPECT_FALSE(Store().HoldsUidl(Other->UniqueId(), "r3"));
  ExpectIndexIsTheQueues(0, "recovered");
}

// A listing flags exactly the account's messages in processed-incoming that
// a reader took and the listing lacks: never held mail, never one no reader
// took, never another account's nor one the listing holds. The duplicate
// check looks in processed-incoming only, past the message asking.
TEST_F(StoreIndexTest, FlagCulledAndTheDuplicateCheckFindTheirMessagesByKey) {
  const TEmailMsgRef held = Saved(Repository().Pendhold(), "c1", Remote);
  const TEmailMsgRef read = Saved(Repository().ProcessedIncoming(), "c2", Remote);
  const TEmailMsgRef others = Saved(Repository().ProcessedIncoming(), "c1", Other);
  const TEmailMsgRef kept = Saved(Repository().ProcessedIncoming(), "c3", Remote);
  const TEmailMsgRef unread = Saved(Repository().ProcessedIncoming(), "c4", Remote);
  for (const TEmailMsgRef& msg : {held, read, others, kept})
    msg->SetInfoValue(TEmailInfoKey::Taken, "1");
  TStringList listed;
  listed.Add("c3");
  listed.Add("c9");
  EXPECT_EQ(Store().FlagCulled(Remote->UniqueId(), listed), 1);
  EXPECT_FALSE(held->IsFlaggedDeleted());
  EXPECT_TRUE(read->IsFlaggedDeleted());
  EXPECT_FALSE(others->IsFlaggedDeleted());
  EXPECT_FALSE(kept->IsFlaggedDeleted());
  EXPECT_FALSE(unread->IsFlaggedDeleted());
  read->FSetFlaggedDeleted(false);

  EXPECT_TRUE(Store().IsProcessedDuplicate(*held, "c2", Remote->UniqueId()));
  EXPECT_FALSE(Store().IsProcessedDuplicate(*read, "c2", Remote->UniqueId()));  // itself
  EXPECT_FALSE(Store().IsProcessedDuplicate(*read, "c1", Remote->UniqueId()));  // held only
  EXPECT_TRUE(Store().IsProcessedDuplicate(*read, "c1", Other->UniqueId()));
}

// A mailbox of one account is listed through the index: only the messages
// of the accounts asked for (and of no account), of the queue asked for, in
// the queue's order; each other account is asked about once.
TEST_F(StoreIndexTest, AQueueIsListedByAccountInItsOrder) {
  TEmailMsgList* pi = Repository().ProcessedIncoming();
  Saved(pi, "o1", Other);
  Saved(pi, "r1", Remote);
  Saved(pi, "n1", nullptr);
  Saved(Repository().Pendhold(), "r2", Remote);
  Saved(pi, "r3", Remote);
  Saved(pi, "o2", Other);
  std::map<std::string, int> asked;
  const std::vector<TMailStore::TListedMessage> listing =
      Store().ListQueueOf(*pi, [&](const std::string& id) {
        ++asked[id];
        return id.empty() || id == Remote->UniqueId();
      });
  std::vector<std::string> listed;
  for (const TMailStore::TListedMessage& entry : listing)
    listed.push_back(entry.Uidl + "@" + (entry.AccountId == Remote->UniqueId() ? "remote"
                                         : entry.AccountId.empty()             ? "none"
                                                                               : "other"));
  EXPECT_EQ(listed, (std::vector<std::string>{"r1@remote", "n1@none", "r3@remote"}));
  EXPECT_EQ(asked, (std::map<std::string, int>{
                       {"", 1}, {Remote->UniqueId(), 1}, {Other->UniqueId(), 1}}));
}

// One thread moves messages round the queues (the Pendhold included, and
// back), another asks for each message's UIDL meanwhile: no answer ever
// misses one.
class StoreIndexThreads : public StoreIndexTest {};

TEST_F(StoreIndexThreads, AMessageMovingBetweenQueuesIsNeverAbsent) {
  constexpr int kMessages = 6;
  constexpr int kRounds = 60;
  TMessageRepository& repo = Repository();
  std::vector<TEmailMsgRef> messages;
  std::vector<std::string> uidls;
  for (int i = 0; i < kMessages; ++i) {
    uidls.push_back("t" + std::to_string(i));
    messages.push_back(Saved(repo.UnProcessedIncoming(), uidls.back(), Remote));
  }
  const std::string account = Remote->UniqueId();
  std::atomic<bool> done{false};
  std::atomic<int> misses{0}, asks{0};
  std::thread asker([&] {
    while (!done.load()) {
      for (const std::string& uidl : uidls) {
        if (!Store().HoldsUidl(account, uidl)) ++misses;
        ++asks;
      }
      if (Store().UidlsOfAccount(account).size() != uidls.size()) ++misses;
    }
  });
  TEmailMsgList* const unprocessed = repo.UnProcessedIncoming();
  TEmailMsgList* const processed = repo.ProcessedIncoming();
  TEmailMsgList* const trash = repo.Trash();
  for (int round = 0; round < kRounds; ++round) {
    // The asker is asking when the round's moves start: it may start late,
    // and a round it sat out would test nothing.
    const int asked = asks.load();
    if (!test::Eventually([&] { return asks.load() > asked; })) {
      ADD_FAILURE() << "the asker stopped asking in round " << round;
      break;
    }
    for (const TEmailMsgRef& msg : messages) {
      TEmailMsgList* from = repo.OwnQueueOf(*msg);
      switch (round % 4) {
        case 0:
          repo.MoveMailMessage(msg, from, processed);
          break;
        case 1:
          msg->SendToPendhold("held");
          break;
        case 2:
          repo.MoveMailMessage(msg, from, trash);
          break;
        default:
          repo.MoveMailMessage(msg, from, unprocessed);
          break;
      }
    }
  }
  done = true;
  asker.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_GT(asks.load(), 0);
  ExpectIndexIsTheQueues(0, "after the moves");
}

}  // namespace
}  // namespace halvorn
