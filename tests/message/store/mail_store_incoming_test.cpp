// The store's verbs for the incoming road (the incoming processing thread's
// turns on a message and their ends) as one table: for each way a turn
// goes, what the queues hold (on the disk and in memory, the two in step),
// the marks and the claims after its batch commits, what a dropped batch
// leaves, and what a fresh start loads from either. Then the pre-processing
// turn and a turn an abandoned worker left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/files/file_helpers.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "support/store_test_support.h"
#include "support/store_verb_table.h"

namespace halvorn {
namespace {

using test::MailText;
using test::MessagePartOf;
using test::ReadFileBytes;
using RoadStart = TMailStore::TIncomingStart;
using RoadEnd = TMailStore::TIncomingEnd;

class RoadStore;

using RoadRow = test::StoreVerbRow<RoadStore>;

class RoadStore : public test::StoreVerbFixture {
 public:
  // A message of the queue, saved, with the UIDL (from the remote account
  // when `bound`) and the properties; kept under its subject with its
  // file's message part as it was saved.
  TEmailMsgRef Saved(TEmailMsgList* queue, const std::string& subject, const std::string& uidl,
                     const std::vector<std::pair<std::string, std::string>>& props = {},
                     bool bound = true) {
    TEmailMsgRef msg = SaveMessage(
        queue, subject, "road",
        [&](const TEmailMsgRef& m) {
          if (!uidl.empty()) m->SetInfoValue(TEmailInfoKey::UIDL, uidl);
          if (!uidl.empty() && bound) m->FSetSourceRemoteAccount(Remote);
        },
        props);
    FArrived[subject] = MessagePartOf(ReadFileBytes(msg->GetFileName()));
    return msg;
  }

  // Begins the run of the message in the batch.
  RoadStart Run(TMailStore::TBatch& batch, const std::string& subject) {
    TMailStore::TIncomingTurn turn;
    return Store().Begin(batch, turn, Msg(subject), FOwner.Token(), "road");
  }
  RoadEnd End(TMailStore::TBatch& batch, const std::string& subject, bool analysed = true) {
    return Store().CommitProcessed(batch, Msg(subject), FOwner.Token(), "road", analysed);
  }
  // A change a run makes to the message's text.
  void Change(const std::string& subject) {
    const TEmailMsgRef msg = Msg(subject);
    TCriticalSectionGuard guard(msg->MessageLock());
    msg->GetHeader()->SetValue("X-Analysed", "yes");
  }

  // A property as the message's file has it.
  std::string FileProperty(const std::string& subject, const std::string& name) {
    return test::FilePropertiesOf(ReadFileBytes(Msg(subject)->GetFileName())).Values(name);
  }
  // The message part of its file is still the one it was saved with.
  bool AsItArrived(const std::string& subject) {
    return MessagePartOf(ReadFileBytes(Msg(subject)->GetFileName())) == FArrived[subject];
  }
  bool Claimed(const std::string& subject) {
    return Msg(subject)->ClaimOwner() != kNoClaimOwner;
  }

  // The copies in a relay folder: their property lines.
  static std::vector<std::string> RelayCopies(const std::string& folder) {
    std::vector<std::string> lines;
    for (const std::string& name : test::EmlFiles(folder))
      lines.push_back(test::PropertyLineOf(ReadFileBytes(folder + "/" + name)));
    return lines;
  }

  const TScopedClaimOwner FOwner;
  const TScopedClaimOwner FOther;
  std::map<std::string, std::string> FArrived;
};

class RoadStoreTest : public RoadStore,
                      public ::testing::WithParamInterface<std::tuple<RoadRow, bool>> {};

const std::vector<RoadRow>& RoadRows() {
  static const std::vector<RoadRow> rows = {
      {"A run that reaches its end",
       [](RoadStore& t) { t.Saved(t.Repo().UnProcessedIncoming(), "Fresh", "f1"); },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         if (t.Run(batch, "Fresh") != RoadStart::Run || !t.Claimed("Fresh")) return false;
         // Marked in memory only.
         if (t.Msg("Fresh")->GetProperty(kPropStartedProcessing) != kMarkProcessing ||
             !t.FileProperty("Fresh", kPropStartedProcessing).empty())
           return false;
         t.Change("Fresh");
         return t.End(batch, "Fresh") == RoadEnd::Processed &&
                t.Msg("Fresh")->GetList() == t.Repo().ProcessedIncoming();
       },
       "PI[Fresh]", "UI[Fresh]",
       [](RoadStore& t) {
         EXPECT_NE(ReadFileBytes(t.Msg("Fresh")->GetFileName()).find("X-Analysed: yes"),
                   std::string::npos);
         EXPECT_EQ(t.FileProperty("Fresh", kPropStartedProcessing), "");
         EXPECT_FALSE(t.Claimed("Fresh"));
       },
       [](RoadStore& t) {
         EXPECT_TRUE(t.AsItArrived("Fresh"));
         EXPECT_FALSE(t.Msg("Fresh")->IsChanged());
         EXPECT_FALSE(t.Claimed("Fresh"));
       }},

      {"A run that stopped",
       [](RoadStore& t) { t.Saved(t.Repo().UnProcessedIncoming(), "Stopped", "s1"); },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         if (t.Run(batch, "Stopped") != RoadStart::Run) return false;
         t.Change("Stopped");
         return t.End(batch, "Stopped", false) == RoadEnd::Dropped &&
                !t.Msg("Stopped")->IsChanged() && t.Claimed("Stopped");
       },
       "UI[Stopped]", "UI[Stopped]",
       [](RoadStore& t) {
         EXPECT_TRUE(t.AsItArrived("Stopped"));
         EXPECT_EQ(t.FileProperty("Stopped", kPropStartedProcessing), "");
         EXPECT_FALSE(t.Claimed("Stopped"));
       },
       {}},

      {"A run an action held",
       [](RoadStore& t) { t.Saved(t.Repo().UnProcessedIncoming(), "Held", "h1"); },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         if (t.Run(batch, "Held") != RoadStart::Run) return false;
         t.Change("Held");
         return t.Msg("Held")->SendToPendhold("Held by a rule") &&
                t.End(batch, "Held") == RoadEnd::Kept;
       },
       "PH[Held]", "UI[Held]",
       [](RoadStore& t) {
         EXPECT_EQ(t.FileProperty("Held", kPropStartedProcessing), "");
         EXPECT_NE(ReadFileBytes(t.Msg("Held")->GetFileName()).find("X-Analysed: yes"),
                   std::string::npos);
         EXPECT_FALSE(t.Msg("Held")->GetInfoValue(TEmailInfoKey::PendholdText).empty());
         EXPECT_FALSE(t.Claimed("Held"));
       },
       [](RoadStore& t) { EXPECT_TRUE(t.AsItArrived("Held")); }},

      {"A run an action sent to the trash",
       [](RoadStore& t) {
         t.Saved(t.Repo().UnProcessedIncoming(), "Trashed", "t1");
         t.Remote->SetUidlStatus("t1", us_Downloaded);
       },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         if (t.Run(batch, "Trashed") != RoadStart::Run) return false;
         return t.Msg("Trashed")->MoveToTrash(1, "Deleted by a rule") &&
                t.End(batch, "Trashed") == RoadEnd::Obliterated &&
                t.Msg("Trashed")->GetList() == nullptr;
       },
       "", "",
       // Obliterated with the trash's flag: deleted on the server too.
       [](RoadStore& t) { EXPECT_EQ(t.Remote->GetUidlStatus("t1"), us_Deleted); }, {}},

      {"A run that raised",
       [](RoadStore& t) { t.Saved(t.Repo().UnProcessedIncoming(), "Raised", "r1"); },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         if (t.Run(batch, "Raised") != RoadStart::Run) return false;
         t.Change("Raised");
         return t.Store().PassOn(batch, t.Msg("Raised"), t.FOwner.Token(), "road");
       },
       "PI[Raised]", "UI[Raised]",
       [](RoadStore& t) {
         // It goes on as it arrived, marked.
         EXPECT_TRUE(t.AsItArrived("Raised"));
         EXPECT_EQ(t.FileProperty("Raised", kPropExceptedProcessing), "1");
         EXPECT_EQ(t.FileProperty("Raised", kPropStartedProcessing), "");
       },
       [](RoadStore& t) {
         EXPECT_EQ(t.FileProperty("Raised", kPropExceptedProcessing), "");
         EXPECT_TRUE(t.AsItArrived("Raised"));
       }},

      {"A held run that raised",
       [](RoadStore& t) { t.Saved(t.Repo().UnProcessedIncoming(), "Held", "h1"); },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         if (t.Run(batch, "Held") != RoadStart::Run) return false;
         return t.Msg("Held")->SendToPendhold("Held by a rule") &&
                t.Store().PassOn(batch, t.Msg("Held"), t.FOwner.Token(), "road");
       },
       "PH[Held]", "UI[Held]",
       [](RoadStore& t) {
         // It keeps its hold.
         EXPECT_EQ(t.FileProperty("Held", kPropExceptedProcessing), "1");
         EXPECT_EQ(t.FileProperty("Held", kPropStartedProcessing), "");
         EXPECT_FALSE(t.Msg("Held")->GetInfoValue(TEmailInfoKey::PendholdText).empty());
       },
       {}},

      {"Marks of earlier runs",
       [](RoadStore& t) {
         t.Saved(t.Repo().UnProcessedIncoming(), "Finished", "m1",
                 {{kPropStartedProcessing, kMarkFinished}});
         t.Saved(t.Repo().UnProcessedIncoming(), "Excepted", "m2",
                 {{kPropExceptedProcessing, "1"}});
         t.Saved(t.Repo().UnProcessedIncoming(), "Unfinished", "m3",
                 {{kPropStartedProcessing, kMarkProcessing}});
       },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         if (t.Run(batch, "Finished") != RoadStart::PassedOn) return false;
         if (t.Run(batch, "Excepted") != RoadStart::PassedOn) return false;
         // An unfinished one is left as it is for the caller to pass on.
         if (t.Run(batch, "Unfinished") != RoadStart::Unfinished ||
             t.Msg("Unfinished")->IsChanged())
           return false;
         return t.Store().PassOn(batch, t.Msg("Unfinished"), t.FOwner.Token(), "road");
       },
       "PI[Excepted,Finished,Unfinished]", "UI[Excepted,Finished,Unfinished]",
       [](RoadStore& t) {
         for (const char* subject : {"Finished", "Excepted", "Unfinished"}) {
           EXPECT_TRUE(t.AsItArrived(subject)) << subject;
           EXPECT_EQ(t.FileProperty(subject, kPropStartedProcessing), "") << subject;
           EXPECT_FALSE(t.Claimed(subject)) << subject;
         }
         EXPECT_EQ(t.FileProperty("Finished", kPropExceptedProcessing), "");
         EXPECT_EQ(t.FileProperty("Excepted", kPropExceptedProcessing), "1");
         EXPECT_EQ(t.FileProperty("Unfinished", kPropExceptedProcessing), "1");
       },
       [](RoadStore& t) {
         EXPECT_EQ(t.FileProperty("Finished", kPropStartedProcessing), kMarkFinished);
         EXPECT_EQ(t.FileProperty("Unfinished", kPropStartedProcessing), kMarkProcessing);
       },
       // A fresh start passes the finished and the excepted one on.
       "UI[Unfinished] PI[Excepted,Finished]"},

      {"A duplicate",
       [](RoadStore& t) {
         t.Saved(t.Repo().ProcessedIncoming(), "First", "d1");
         t.Saved(t.Repo().UnProcessedIncoming(), "Again", "d1");
         // The same UIDL from no account is another message.
         t.Saved(t.Repo().UnProcessedIncoming(), "Unbound", "d1", {}, false);
         t.Remote->SetUidlStatus("d1", us_Downloaded);
       },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         EXPECT_EQ(t.Run(batch, "Again"), RoadStart::Duplicate);
         EXPECT_EQ(t.Run(batch, "Unbound"), RoadStart::Run);
         return t.Msg("Again")->GetList() == nullptr &&
                t.End(batch, "Unbound", false) == RoadEnd::Dropped;
       },
       "UI[Unbound] PI[First]", "UI[Unbound] PI[First]",
       [](RoadStore& t) { EXPECT_EQ(t.Remote->GetUidlStatus("d1"), us_DeletedLocal); }, {}},

      {"An account whose mail is not processed",
       [](RoadStore& t) {
         t.Remote->ProcessUsingQuor.store(false);
         t.Saved(t.Repo().UnProcessedIncoming(), "Off", "o1");
         t.Remote->SetUidlStatus("o1", us_Downloaded);
       },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         return t.Run(batch, "Off") == RoadStart::NotProcessed && t.Msg("Off")->GetList() == nullptr;
       },
       "", "",
       // Not deleted on the server, and asked for again by the next
       // download: the reader gets the server's copy.
       [](RoadStore& t) { EXPECT_EQ(t.Remote->GetUidlStatus("o1"), us_NonExistant); }, {}},

      {"A message whose file has gone",
       [](RoadStore& t) {
         t.Saved(t.Repo().UnProcessedIncoming(), "Gone", "g1");
         std::filesystem::remove(t.Msg("Gone")->GetFileName());
       },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         return t.Run(batch, "Gone") == RoadStart::Gone && t.Msg("Gone")->GetList() == nullptr;
       },
       "", "", {}, {}},

      {"Messages others hold",
       [](RoadStore& t) {
         t.Saved(t.Repo().UnProcessedIncoming(), "Claimed", "c1");
         EXPECT_TRUE(t.Msg("Claimed")->Lock(t.FOther.Token(), "reader"));
         t.Saved(t.Repo().ProcessedIncoming(), "Elsewhere", "c2");
       },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         return t.Run(batch, "Claimed") == RoadStart::Taken &&
                t.Run(batch, "Elsewhere") == RoadStart::Taken &&
                t.Msg("Claimed")->ClaimOwner() == t.FOther.Token();
       },
       "UI[Claimed] PI[Elsewhere]", "UI[Claimed] PI[Elsewhere]",
       [](RoadStore& t) {
         EXPECT_EQ(t.Msg("Claimed")->ClaimOwner(), t.FOther.Token());
         EXPECT_FALSE(t.Claimed("Elsewhere"));
         EXPECT_FALSE(t.Msg("Claimed")->IsChanged());
         t.Msg("Claimed")->Unlock(t.FOther.Token(), "reader");
       },
       [](RoadStore& t) { t.Msg("Claimed")->Unlock(t.FOther.Token(), "reader"); }},

      {"A relayed probe",
       [](RoadStore& t) {
         t.Saved(t.Repo().UnProcessedIncoming(), "Probe", "", {{"RcptTo", "to@example.net"}});
       },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         if (t.Run(batch, "Probe") != RoadStart::Run) return false;
         std::string copy;
         return t.Store().Relay(batch, t.Msg("Probe"), TMailStore::TRelayed::Probe, copy) &&
                FolderOfPath(copy) == RelayProbesFolder(kSingleUserName);
       },
       "PO[Probe]", "UI[Probe]",
       [](RoadStore& t) {
         EXPECT_EQ(t.FileProperty("Probe", TMailStore::kPropDirectToMX), "1");
         EXPECT_EQ(t.FileProperty("Probe", kPropStartedProcessing), "");
         EXPECT_TRUE(t.AsItArrived("Probe"));
         // The copy as it arrived: neither the run's mark nor the relay's.
         const auto copies = t.RelayCopies(RelayProbesFolder(kSingleUserName));
         ASSERT_EQ(copies.size(), 1u);
         EXPECT_EQ(copies[0].find(kPropStartedProcessing), std::string::npos) << copies[0];
         EXPECT_EQ(copies[0].find(TMailStore::kPropDirectToMX), std::string::npos) << copies[0];
       },
       [](RoadStore& t) {
         EXPECT_EQ(t.FileProperty("Probe", TMailStore::kPropDirectToMX), "");
         EXPECT_FALSE(t.Claimed("Probe"));
       }},

      {"A relayed sample",
       [](RoadStore& t) { t.Saved(t.Repo().UnProcessedIncoming(), "Sample", ""); },
       [](RoadStore& t, TMailStore::TBatch& batch) {
         if (t.Run(batch, "Sample") != RoadStart::Run) return false;
         std::string copy;
         if (!t.Store().Relay(batch, t.Msg("Sample"), TMailStore::TRelayed::Spam, copy) ||
             FolderOfPath(copy) != RelaySpamFolder(kSingleUserName) ||
             t.Msg("Sample")->GetList() != t.Repo().UnProcessedIncoming())
           return false;
         // As the thread does once the service has its record.
         return t.Msg("Sample")->Obliterate(false, "road");
       },
       "", "",
       [](RoadStore& t) {
         const auto copies = t.RelayCopies(RelaySpamFolder(kSingleUserName));
         ASSERT_EQ(copies.size(), 1u);
         EXPECT_EQ(copies[0].find(kPropStartedProcessing), std::string::npos) << copies[0];
       },
       {}},
  };
  return rows;
}

TEST_P(RoadStoreTest, TheTurnLeavesTheStoreAsItsRowSays) {
  const auto& [row, commit] = GetParam();
  RunRow(row, commit);
}

INSTANTIATE_TEST_SUITE_P(Turns, RoadStoreTest,
                         ::testing::Combine(::testing::ValuesIn(RoadRows()), ::testing::Bool()),
                         test::StoreVerbRowName<RoadStore>);

// The pre-processing turn: claimed while it lasts, marked in memory only;
// its end takes the mark off and leaves the message changed only when it
// was or the turn changed it; the claim goes with the turn. A message
// someone else claims or a marked one is left alone.
TEST_F(RoadStore, APreProcessingTurnLeavesNoMarkAndNoChangeOfItsOwn) {
  TEmailMsgList* incoming = Repo().UnProcessedIncoming();
  Saved(incoming, "Plain", "p1");
  Saved(incoming, "Marked", "p2", {{kPropExceptedProcessing, "1"}});
  Saved(incoming, "Claimed", "p3");
  ASSERT_TRUE(Msg("Claimed")->Lock(FOther.Token(), "reader"));
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed by the turn" : "unchanged");
    {
      TMailStore::TIncomingTurn turn;
      ASSERT_TRUE(Store().Begin(turn, TMailStore::kPreProcessing, Msg("Plain"), FOwner.Token(),
                                "road"));
      EXPECT_TRUE(Claimed("Plain"));
      EXPECT_EQ(Msg("Plain")->GetProperty(kPropStartedProcessing), kMarkPreProcessing);
      Store().EndPreProcessing(turn, changed);
      EXPECT_EQ(Msg("Plain")->GetProperty(kPropStartedProcessing), "");
      EXPECT_EQ(Msg("Plain")->IsChanged(), changed);
      EXPECT_TRUE(Claimed("Plain"));
    }
    EXPECT_FALSE(Claimed("Plain"));
    Msg("Plain")->SetChanged(false);
  }
  // A message changed before its turn stays changed.
  Change("Plain");
  {
    TMailStore::TIncomingTurn turn;
    ASSERT_TRUE(Store().Begin(turn, TMailStore::kPreProcessing, Msg("Plain"), FOwner.Token(),
                              "road"));
    Store().EndPreProcessing(turn, false);
    EXPECT_TRUE(Msg("Plain")->IsChanged());
  }
  {
    TMailStore::TIncomingTurn marked;
    EXPECT_FALSE(Store().Begin(marked, TMailStore::kPreProcessing, Msg("Marked"), FOwner.Token(),
                               "road"));
    TMailStore::TIncomingTurn claimed;
    EXPECT_FALSE(Store().Begin(claimed, TMailStore::kPreProcessing, Msg("Claimed"),
                               FOwner.Token(), "road"));
  }
  EXPECT_FALSE(Claimed("Marked"));
  EXPECT_EQ(Msg("Claimed")->ClaimOwner(), FOther.Token());
  EXPECT_EQ(Msg("Marked")->GetProperty(kPropExceptedProcessing), "1");
  EXPECT_EQ(Msg("Marked")->GetProperty(kPropStartedProcessing), "");
  Msg("Claimed")->Unlock(FOther.Token(), "reader");
  EXPECT_TRUE(AsItArrived("Marked"));
  EXPECT_TRUE(AsItArrived("Claimed"));
}

// A message whose file cannot be read (here: larger than a message file
// may be) goes on to processed-incoming as it is: nothing is marked or
// written in its place. Dropped, it stays where it was.
TEST_F(RoadStore, AMessageThatCannotBeReadGoesOnAsItIs) {
  Saved(Repo().UnProcessedIncoming(), "Huge", "u1");
  const std::uintmax_t size = static_cast<std::uintmax_t>(INT32_MAX) + 1;
  std::filesystem::resize_file(Msg("Huge")->GetFileName(), size);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    {
      TMailStore::TBatch batch(Store());
      ASSERT_EQ(Run(batch, "Huge"), RoadStart::Unreadable);
      EXPECT_TRUE(Store().PassOn(batch, Msg("Huge"), FOwner.Token(), "road"));
      if (commit) {
        EXPECT_EQ(batch.Commit(), "");
      }
    }
    TEmailMsgList* queue = commit ? Repo().ProcessedIncoming() : Repo().UnProcessedIncoming();
    EXPECT_EQ(Msg("Huge")->GetList(), queue);
    EXPECT_EQ(FolderOfPath(Msg("Huge")->GetFileName()), queue->Folder());
    EXPECT_EQ(std::filesystem::file_size(Msg("Huge")->GetFileName()), size);
    EXPECT_EQ(test::EmlFiles(queue->Folder()).size(), 1u);
    EXPECT_FALSE(Claimed("Huge"));
  }
}

// A turn that an exception unwinds (an abandoned worker) leaves its
// message's changes never to be saved; the batch it was in goes without
// writing them, and the next turn on the message drops them and starts
// from its file.
TEST_F(RoadStore, AnAbandonedTurnsChangesAreNeverSavedAndTheNextTurnDropsThem) {
  Saved(Repo().UnProcessedIncoming(), "Abandoned", "a1");
  for (const bool run : {true, false}) {
    SCOPED_TRACE(run ? "a run" : "a pre-processing");
    {
      TMailStore::TBatch batch(Store());
      try {
        TMailStore::TIncomingTurn turn;
        if (run) {
          ASSERT_EQ(Store().Begin(batch, turn, Msg("Abandoned"), FOwner.Token(), "road"),
                    RoadStart::Run);
        } else {
          ASSERT_TRUE(Store().Begin(turn, TMailStore::kPreProcessing, Msg("Abandoned"),
                                    FOwner.Token(), "road"));
        }
        Change("Abandoned");
        throw std::runtime_error("abandoned");
      } catch (const std::runtime_error&) {
      }
      EXPECT_FALSE(Msg("Abandoned")->GetSaveChanges());
    }
    EXPECT_TRUE(AsItArrived("Abandoned"));
    EXPECT_EQ(Msg("Abandoned")->GetList(), Repo().UnProcessedIncoming());
    // The next run starts from the file.
    TMailStore::TBatch batch(Store());
    ASSERT_EQ(Run(batch, "Abandoned"), RoadStart::Run);
    EXPECT_TRUE(Msg("Abandoned")->GetSaveChanges());
    {
      const TEmailMsgRef msg = Msg("Abandoned");
      TCriticalSectionGuard guard(msg->MessageLock());
      std::string value;
      EXPECT_FALSE(msg->GetHeader()->GetValue("X-Analysed", value));
    }
    EXPECT_EQ(End(batch, "Abandoned", false), RoadEnd::Dropped);
    EXPECT_EQ(batch.Commit(), "");
    EXPECT_FALSE(Claimed("Abandoned"));
  }
  EXPECT_TRUE(AsItArrived("Abandoned"));
}

}  // namespace
}  // namespace halvorn
