// The store's verbs for the local POP3 server's mailbox, the download's UIDL
// states and accounts, and the program's own notices, as one table: for each
// verb, what the queues hold on the disk after its batch commits and after
// a drop, the UIDL states, claims and marks, and what a fresh start makes of
// what is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/file_helpers.h"
#include "message/email_info.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "support/store_test_support.h"
#include "support/store_verb_table.h"

namespace halvorn {
namespace {

using test::MailText;
using test::MessagePartOf;
using test::ReadFileBytes;

class TransferStore;

using TransferRow = test::StoreVerbRow<TransferStore>;

class TransferStore : public test::StoreVerbFixture {
 public:
  TransferStore() {
    Remote->SetUserId("user");
    Other = Local->RemoteAccounts->Add();
    Other->SetUserId("other");
  }

  // A message of the queue, saved, with the UIDL, the source account and
  // the properties given; kept under its subject.
  TEmailMsgRef Saved(TEmailMsgList* queue, const std::string& subject, const std::string& uidl,
                     const TRemoteAccountRef& source,
                     const std::vector<std::pair<std::string, std::string>>& props = {}) {
    return SaveMessage(
        queue, subject, "transfer",
        [&](const TEmailMsgRef& msg) {
          if (!uidl.empty()) msg->FSetUidl(uidl);
          if (source) msg->FSetSourceRemoteAccount(source);
        },
        props);
  }

  // The POP3 session of the rows: the owner FSession, the reasons the
  // server gives.
  TMailStore::TMailboxSession Session(const TRemoteAccountRef& remote, bool everything = false) {
    TMailStore::TMailboxSession session;
    session.Queue = Repo().ProcessedIncoming();
    session.Remote = remote;
    session.Everything = everything;
    session.Owner = FSession.Token();
    session.ClaimText = "session";
    session.FlaggedReason = "flagged";
    session.OrphanReason = "orphan";
    session.DroppedDeletedReason = "dropped after DELE";
    session.DroppedRetrievedReason = "dropped after RETR";
    return session;
  }
  // The subjects of a mailbox, in its order.
  static std::string Subjects(const std::vector<TEmailMsgRef>& mailbox) {
    std::string text;
    for (const TEmailMsgRef& msg : mailbox) text += (text.empty() ? "" : ",") + msg->GetSubject();
    return text;
  }

  // The queues as "PI[a,b] PH[c]" from the files on the disk.
  static std::string Layout() { return test::QueueLayoutOnDisk(); }
  // Each queue in memory holds exactly the files of its folder.
  static void ExpectQueuesMatchTheDisk() { test::ExpectQueuesMatchTheDisk(false); }

  TRemoteAccountRef Other;
  const TScopedClaimOwner FSession;
  const TScopedClaimOwner FWorker;  // another owner: a processing thread
  std::vector<TEmailMsgRef> FMailbox;

 protected:
  void ForgetMessages() override {
    StoreVerbFixture::ForgetMessages();
    FMailbox.clear();
  }
};

class TransferStoreTest : public TransferStore,
                          public ::testing::WithParamInterface<std::tuple<TransferRow, bool>> {};

// A UIDL the program gave its own messages in earlier builds: no server
// lists it, and the record of such a message has no "OwnUidl" line.
constexpr const char* kOwnUidl = "QuorvantisABCDEF01.2026.01.01.00.00.00";

// Of the messages the CullUidls row starts from, only the one a reader took
// whose provider UIDL the listing lacks, that nobody else holds, in
// processed-incoming, is flagged deleted. The flag is then taken off again:
// it lives in memory, and a flagged message's file goes with the message,
// which the restart after the row would take for a loss.
void ExpectOnlyTheFreeCulledMessageFlagged(TransferStore& t) {
  for (const char* subject :
       {"Gone", "Kept", "Held", "Unread", "Others gone", "Busy", "Own", "Own new"})
    EXPECT_EQ(t.Msg(subject)->IsFlaggedDeleted(), std::string(subject) == "Gone") << subject;
  t.Msg("Gone")->FSetFlaggedDeleted(false);
}

const std::vector<TransferRow>& TransferRows() {
  static const std::vector<TransferRow> rows = {
      {"OpenMailbox of a remote account",
       [](TransferStore& t) {
         TEmailMsgList* pi = t.Repo().ProcessedIncoming();
         t.Saved(pi, "Mine", "m1", t.Remote);
         t.Remote->SetUidlStatus("m1", us_NonExistant);  // a forgotten state
         t.Saved(pi, "Unbound", "u1", nullptr);
         t.Saved(pi, "Flagged", "f1", t.Remote);
         t.Msg("Flagged")->FSetFlaggedDeleted(true);
         t.Saved(pi, "Leftover", "l1", t.Remote);
         t.Remote->SetUidlStatus("l1", us_Deleted);  // a QUIT that did not finish
         t.Saved(pi, "Others", "o1", t.Other);
         TRemoteAccountRef gone = t.Local->RemoteAccounts->Add();
         t.Saved(pi, "Orphan", "x1", gone);
         t.Saved(pi, "Busy", "x2", gone);
         t.Local->RemoteAccounts->Remove(gone.get());
         EXPECT_TRUE(t.Msg("Busy")->Lock(t.FWorker.Token(), "worker"));
       },
       [](TransferStore& t, TMailStore::TBatch& batch) {
         t.FMailbox = t.Store().OpenMailbox(batch, t.Session(t.Remote));
         // The newest first; only this account's, the unbound one given to it.
         if (TransferStore::Subjects(t.FMailbox) != "Unbound,Mine") return false;
         for (const TEmailMsgRef& msg : t.FMailbox)
           if (msg->ClaimOwner() != t.FSession.Token()) return false;
         return t.Msg("Unbound")->KnownIndexEntry().AccountId == t.Remote->UniqueId() &&
                // A state a listing forgot stays forgotten: the download
                // records it again if the provider lists it again.
                t.Remote->GetUidlStatus("m1") == us_NonExistant &&
                t.Msg("Busy")->ClaimOwner() == t.FWorker.Token();
       },
       // Removals are made at once; the batch makes them durable.
       "PI[Busy,Mine,Others,Unbound]", "PI[Busy,Mine,Others,Unbound]",
       [](TransferStore& t) {
         TransferStore::ExpectQueuesMatchTheDisk();
         EXPECT_EQ(t.Remote->GetUidlStatus("f1"), us_DeletedLocal);
         // The server still has to delete it.
         EXPECT_EQ(t.Remote->GetUidlStatus("l1"), us_Deleted);
         EXPECT_EQ(t.Other->GetUidlStatus("o1"), us_Downloaded);
       },
       [](TransferStore& t) { EXPECT_EQ(t.Remote->GetUidlStatus("l1"), us_Deleted); }},

      {"OpenMailbox of the local account",
       [](TransferStore& t) {
         TEmailMsgList* pi = t.Repo().ProcessedIncoming();
         t.Saved(pi, "First", "", nullptr);
         t.Saved(pi, "Bound", "b1", t.Remote);
         t.Saved(pi, "Flagged", "", nullptr);
         t.Msg("Flagged")->FSetFlaggedDeleted(true);
         t.Saved(pi, "Last", "", nullptr);
       },
       [](TransferStore& t, TMailStore::TBatch& batch) {
         // In queue order; a message of an account is not this mailbox's.
         t.FMailbox = t.Store().OpenMailbox(batch, t.Session(nullptr));
         return TransferStore::Subjects(t.FMailbox) == "First,Last" &&
                t.Msg("Bound")->ClaimOwner() == kNoClaimOwner;
       },
       "PI[Bound,First,Last]", "PI[Bound,First,Last]",
       [](TransferStore&) { TransferStore::ExpectQueuesMatchTheDisk(); }, {}},

      {"OpenMailbox with every message",
       [](TransferStore& t) {
         TEmailMsgList* pi = t.Repo().ProcessedIncoming();
         t.Saved(pi, "Unbound", "", nullptr);
         t.Saved(pi, "Bound", "b1", t.Remote);
         t.Saved(pi, "Leftover", "l1", t.Remote);
         t.Remote->SetUidlStatus("l1", us_Deleted);
         // Deleted on the server: the download's cull flagged it.
         t.Saved(pi, "Flagged", "f1", t.Remote);
         t.Msg("Flagged")->FSetFlaggedDeleted(true);
       },
       [](TransferStore& t, TMailStore::TBatch& batch) {
         // Every message but the flagged one: never in the session.
         t.FMailbox = t.Store().OpenMailbox(batch, t.Session(nullptr, true));
         return TransferStore::Subjects(t.FMailbox) == "Unbound,Bound";
       },
       "PI[Bound,Unbound]", "PI[Bound,Unbound]",
       [](TransferStore& t) { EXPECT_EQ(t.Remote->GetUidlStatus("f1"), us_DeletedLocal); }, {}},

      {"CloseMailbox after a dropped line",
       [](TransferStore& t) {
         TEmailMsgList* pi = t.Repo().ProcessedIncoming();
         t.Saved(pi, "Taken", "t1", t.Remote);
         t.Saved(pi, "Deleted", "d1", t.Remote);
         t.Saved(pi, "Looked at", "k1", t.Remote);
         t.Saved(pi, "Notice", "n1", t.Remote, {{kPropFailureNotice, "POP"}});
       },
       [](TransferStore& t, TMailStore::TBatch& batch) {
         t.FMailbox = t.Store().OpenMailbox(batch, t.Session(t.Remote));
         if (TransferStore::Subjects(t.FMailbox) != "Notice,Looked at,Deleted,Taken") return false;
         // RETR of "Notice" and "Taken" went whole; DELE of "Deleted".
         t.Msg("Deleted")->FSetFlaggedDeleted(true);
         const std::vector<bool> taken = {true, false, false, true};
         const TMailStore::TMailboxEnd end =
             t.Store().CloseMailbox(batch, t.Session(t.Remote), t.FMailbox, taken, true);
         return end.Held == 2 && end.Error.empty() && t.FMailbox.empty();
       },
       "PI[Looked at,Notice] PH[Deleted,Taken]", "PI[Deleted,Looked at,Notice,Taken]",
       [](TransferStore& t) {
         TransferStore::ExpectQueuesMatchTheDisk();
         for (const char* subject : {"Deleted", "Taken"}) {
           const TEmailMsgRef msg = t.Msg(subject);
           EXPECT_FALSE(msg->IsFlaggedDeleted()) << subject;
           TStringList record;
           record.LoadFromFile(SideRecordPath(msg->GetContentId()));
           EXPECT_EQ(record.Values("POPDuplicate"), "1") << subject;
         }
         EXPECT_NE(t.Msg("Deleted")->GetInfoValue(TEmailInfoKey::PendholdText).find("after DELE"),
                   std::string::npos);
         for (const auto& [subject, msg] : t.FMsgs)
           EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner) << subject;
       },
       [](TransferStore& t) {
         // Back where their files lie, free.
         TransferStore::ExpectQueuesMatchTheDisk();
         for (const auto& [subject, msg] : t.FMsgs)
           EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner) << subject;
       }},

      {"CloseMailbox without holding",
       [](TransferStore& t) {
         TEmailMsgList* pi = t.Repo().ProcessedIncoming();
         t.Saved(pi, "Taken", "t1", t.Remote);
         t.Saved(pi, "Deleted", "d1", t.Remote);
       },
       [](TransferStore& t, TMailStore::TBatch& batch) {
         t.FMailbox = t.Store().OpenMailbox(batch, t.Session(t.Remote));
         t.Msg("Deleted")->FSetFlaggedDeleted(true);
         t.Remote->SetUidlStatus("d1", us_Deleted);
         const TMailStore::TMailboxEnd end = t.Store().CloseMailbox(
             batch, t.Session(t.Remote), t.FMailbox, {true, true}, false);
         // Nothing deleted and nothing held; the deletion undone.
         return end.Held == 0 && !t.Msg("Deleted")->IsFlaggedDeleted() &&
                t.Remote->GetUidlStatus("d1") == us_Read &&
                t.Msg("Taken")->ClaimOwner() == kNoClaimOwner &&
                t.Msg("Deleted")->ClaimOwner() == kNoClaimOwner;
       },
       "PI[Deleted,Taken]", "PI[Deleted,Taken]", {}, {}},

      {"RecordDownloaded",
       [](TransferStore& t) { t.Saved(t.Repo().UnProcessedIncoming(), "Stored", "s1", t.Remote); },
       [](TransferStore& t, TMailStore::TBatch& batch) {
         // Stored once, its state lost (a crash before the accounts save).
         t.Remote->SetUidlStatus("s1", us_NonExistant);
         // A server that lists a UIDL twice: the second listing of one
         // stored in this batch.
         TDownloadedMessage message;
         message.Lines.SetText(MailText("Downloaded", "d@transfer"));
         message.Uidl = "d1";
         message.Account = t.Remote;
         if (!t.Store().StoreDownloaded(batch, message)) return false;
         // Not before the batch commits; nothing for a UIDL the store lacks
         // or another account's.
         return t.Store().RecordDownloaded(batch, t.Remote, "s1") &&
                t.Store().RecordDownloaded(batch, t.Remote, "d1") &&
                t.Remote->GetUidlStatus("s1") == us_NonExistant &&
                !t.Store().RecordDownloaded(batch, t.Remote, "s9") &&
                !t.Store().RecordDownloaded(batch, t.Other, "s1");
       },
       "UI[Downloaded,Stored]", "UI[Stored]",
       [](TransferStore& t) {
         EXPECT_EQ(t.Remote->GetUidlStatus("s1"), us_Downloaded);
         EXPECT_EQ(t.Remote->GetUidlStatus("d1"), us_Downloaded);
         EXPECT_EQ(t.Remote->GetUidlStatus("s9"), us_NonExistant);
         EXPECT_EQ(t.Other->GetUidlStatus("s1"), us_NonExistant);
       },
       // The one stored before stands; the one the drop lost is fetched
       // again.
       [](TransferStore& t) {
         EXPECT_EQ(t.Remote->GetUidlStatus("s1"), us_Downloaded);
         EXPECT_EQ(t.Remote->GetUidlStatus("d1"), us_NonExistant);
       }},

      {"Forget",
       [](TransferStore& t) {
         t.Saved(t.Repo().Pendhold(), "Held", "h1", t.Remote);
         t.Remote->SetUidlStatus("g1", us_Deleted);
         t.Remote->SetUidlStatus("n1", us_Read);
       },
       [](TransferStore& t, TMailStore::TBatch& batch) {
         using TForget = TMailStore::TForget;
         // At once: the download asks for the state again straight after.
         // A deletion the server took keeps its state until the listing
         // drops it.
         t.Store().DeletionTaken(t.Remote, "g1", 120);
         return t.Store().StillListedAfterDeletion(t.Remote, "g1") == 2 &&
                t.Store().DeletedSize(t.Remote, "g1") == 120 &&
                t.Remote->GetUidlStatus("g1") == us_Deleted &&
                !t.Store().Forget(batch, t.Remote, "h1", TForget::HeldNowhere) &&
                t.Remote->GetUidlStatus("h1") == us_Downloaded &&
                t.Store().Forget(batch, t.Remote, "n1", TForget::HeldNowhere) &&
                t.Remote->GetUidlStatus("n1") == us_NonExistant;
       },
       "PH[Held]", "PH[Held]", {}, {}},

      {"CullUidls",
       [](TransferStore& t) {
         TEmailMsgList* pi = t.Repo().ProcessedIncoming();
         t.Saved(pi, "Kept", "k1", t.Remote);
         t.Saved(pi, "Gone", "g1", t.Remote);
         t.Saved(t.Repo().Pendhold(), "Held", "g3", t.Remote);
         t.Saved(pi, "Unread", "g4", t.Remote);
         // Apart from the duplicate walk, which holds a second copy of one
         // UIDL: this is another provider's message.
         t.SaveMessage(pi, "Others gone", "transfer", [&](const TEmailMsgRef& msg) {
           msg->SetInfoValue(TEmailInfoKey::UIDL, "g1");
           msg->FSetSourceRemoteAccount(t.Other);
         });
         t.Saved(pi, "Busy", "g2", t.Remote);
         t.Saved(pi, "Own", kOwnUidl, t.Remote);
         // A notice of this build: its UIDL made up, marked its own.
         t.SaveMessage(pi, "Own new", "transfer", [&](const TEmailMsgRef& msg) {
           msg->GetUidl();
           msg->FSetSourceRemoteAccount(t.Remote);
         });
         for (const char* subject : {"Kept", "Gone", "Held", "Others gone", "Busy", "Own", "Own new"}) {
           const TEmailMsgRef msg = t.Msg(subject);
           msg->SetInfoValue(TEmailInfoKey::Taken, "1");
           EXPECT_TRUE(msg->SaveToFile());
           msg->ReleaseText();
           msg->SetRemoteState(us_Read);
         }
         for (const char* uidl : {"g4", "s1"}) t.Remote->SetUidlStatus(uidl, us_Read);
         EXPECT_TRUE(t.Msg("Busy")->Lock(t.FWorker.Token(), "worker"));
       },
       [](TransferStore& t, TMailStore::TBatch& batch) {
         TStringList listed;
         listed.Add("k1");
         listed.Add("x1");  // listed, never stored: no state made
         TStringList removed;
         removed.Add("earlier");  // what the caller had is kept
         if (t.Store().CullUidls(batch, t.Remote, listed, removed) != 5) return false;
         std::vector<std::string> went;
         for (int i = 1; i < removed.Count(); ++i) went.push_back(removed[i]);
         std::sort(went.begin(), went.end());
         const std::string ownNew = t.Msg("Own new")->GetUidl();
         // The provider's states go at once, this account's only; the
         // program's own stay.
         return removed[0] == "earlier" &&
                went == std::vector<std::string>{"g1", "g2", "g3", "g4", "s1"} &&
                t.Remote->GetUidlStatus("g1") == us_NonExistant &&
                t.Remote->GetUidlStatus("s1") == us_NonExistant &&
                t.Remote->GetUidlStatus("k1") == us_Read &&
                t.Remote->GetUidlStatus("x1") == us_NonExistant &&
                t.Remote->GetUidlStatus(kOwnUidl) == us_Read &&
                t.Remote->GetUidlStatus(ownNew) == us_Read &&
                ownNew.rfind("Quorvantis", 0) == 0 &&
                t.Other->GetUidlStatus("g1") == us_Read &&
                // A second listing with nothing new culls nothing.
                t.Store().CullUidls(batch, t.Remote, listed, removed) == 0 &&
                removed.Count() == 6;
       },
       // Flagged, not removed, whatever becomes of the batch.
       "PI[Busy,Gone,Kept,Others gone,Own,Own new,Unread] PH[Held]",
       "PI[Busy,Gone,Kept,Others gone,Own,Own new,Unread] PH[Held]",
       ExpectOnlyTheFreeCulledMessageFlagged, ExpectOnlyTheFreeCulledMessageFlagged},

      {"ReassignAccount",
       [](TransferStore& t) {
         t.Other->SetUserId("user");
         t.Saved(t.Repo().ProcessedIncoming(), "Of the other", "o1", t.Other);
         t.Other->SetUidlStatus("o2", us_Deleted);
       },
       [](TransferStore& t, TMailStore::TBatch& batch) {
         TRemoteAccountRef stranger = t.Local->RemoteAccounts->Add();
         stranger->SetUserId("stranger");
         TRemoteAccountRef absorbed = t.Other;
         const std::string otherId = t.Other->UniqueId();
         // A different user is not the same account.
         if (t.Store().ReassignAccount(batch, stranger, t.Remote, false) || !stranger) return false;
         if (!t.Store().ReassignAccount(batch, absorbed, t.Remote, false) || absorbed) return false;
         return !t.Local->RemoteAccounts->FindById(otherId) &&
                t.Msg("Of the other")->KnownIndexEntry().AccountId == t.Remote->UniqueId() &&
                t.Remote->GetUidlStatus("o1") == us_Downloaded &&
                t.Remote->GetUidlStatus("o2") == us_Deleted &&
                t.Store().HoldsUidl(t.Remote->UniqueId(), "o1");
       },
       "PI[Of the other]", "PI[Of the other]", {}, {}},

      {"StoreNotice",
       [](TransferStore&) {},
       [](TransferStore& t, TMailStore::TBatch& batch) {
         TEmailMsgRef notice = TEmailMsg::Create(nullptr);
         notice->SetText(MailText("A notice", "n@transfer"));
         t.FMsgs["A notice"] = notice;
         return t.Store().StoreNotice(batch, notice, t.Repo().ProcessedIncoming()) &&
                t.Repo().ProcessedIncoming()->Count() == 0;
       },
       "PI[A notice]", "",
       [](TransferStore& t) {
         TransferStore::ExpectQueuesMatchTheDisk();
         EXPECT_EQ(t.Repo().ProcessedIncoming()->Items(0), t.Msg("A notice"));
       },
       [](TransferStore& t) { EXPECT_EQ(t.Repo().ProcessedIncoming()->Count(), 0); }},
  };
  return rows;
}

TEST_P(TransferStoreTest, TheVerbLeavesTheStoreAsItsRowSays) {
  const auto& [row, commit] = GetParam();
  RunRow(row, commit, Layout, [this] {
    for (const TEmailMsgRef& msg : FMailbox) msg->Unlock(FSession.Token(), "session");
    for (const auto& [subject, msg] : FMsgs) msg->Unlock(FWorker.Token(), "worker");
  });
  ExpectQueuesMatchTheDisk();
}

INSTANTIATE_TEST_SUITE_P(Verbs, TransferStoreTest,
                         ::testing::Combine(::testing::ValuesIn(TransferRows()),
                                            ::testing::Bool()));

}  // namespace
}  // namespace halvorn
