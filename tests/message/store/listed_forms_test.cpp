// What the local POP3 server lists for a message stays that message's for
// good, through failed commits and restarts: a UIDL made up at an opening
// whose commit failed is taken back (never listed without being on the
// disk), and which of several messages sharing a UIDL lists it plain is
// decided once and kept.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "message/email_info.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "support/empty_queues.h"
#include "support/store_verb_table.h"

namespace halvorn {
namespace {

class ListedForms : public test::StoreVerbFixture {
 protected:
  ListedForms() {
    Remote->SetUserId("first");
    Other = Local->RemoteAccounts->Add();
    Other->SetUserId("second");
  }

  TMailStore::TMailboxSession EverythingSession() {
    TMailStore::TMailboxSession session;
    session.Queue = Repo().ProcessedIncoming();
    session.Everything = true;
    session.Owner = FOwner.Token();
    session.ClaimText = "session";
    session.FlaggedReason = "flagged";
    session.OrphanReason = "orphan";
    session.DroppedDeletedReason = "dropped after DELE";
    session.DroppedRetrievedReason = "dropped after RETR";
    return session;
  }

  // One opening of the mailbox, committed (or made to fail as a crash
  // would: `failCommit`), then closed; what each message was listed as, by
  // subject. Empty when the commit failed.
  std::map<std::string, std::string> Open(bool failCommit = false) {
    std::map<std::string, std::string> listed;
    TMailStore::TBatch batch(Store());
    std::vector<TEmailMsgRef> mailbox = Store().OpenMailbox(batch, EverythingSession());
    if (failCommit) CrashNextCommitForTests(1);
    const std::string error = batch.Commit();
    CrashNextCommitForTests(0);
    EXPECT_EQ(error.empty(), !failCommit) << error;
    if (error.empty()) {
      for (const TEmailMsgRef& msg : mailbox) {
        const TEmailMsg::TIndexEntry entry = msg->KnownIndexEntry();
        listed[msg->GetSubject()] = entry.ListedUidl.empty() ? entry.Uidl : entry.ListedUidl;
      }
    }
    TMailStore::TBatch closing(Store());
    Store().CloseMailbox(closing, EverythingSession(), mailbox, std::vector<bool>(mailbox.size()),
                         false);
    EXPECT_EQ(closing.Commit(), "");
    return listed;
  }

  void Restart() {
    FMsgs.clear();
    EndMessageRepositoryModule();
    StartMessageRepositoryModule();
    Store().Recover();
  }

  TRemoteAccountRef Other;
  const TScopedClaimOwner FOwner;
};

// (a) A UIDL made up at an opening whose commit failed is taken back: the
// next opening makes and writes one, and that one stays through a restart.
TEST_F(ListedForms, AUidlMadeUpAtAFailedOpeningIsTakenBack) {
  SaveMessage(Repo().ProcessedIncoming(), "Notice", "forms", {});
  EXPECT_TRUE(Open(true).empty());
  EXPECT_EQ(Msg("Notice")->KnownIndexEntry().Uidl, "");
  EXPECT_EQ(Msg("Notice")->GetInfoValue(TEmailInfoKey::OwnUidl), "");
  const std::map<std::string, std::string> first = Open();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first.at("Notice").empty());
  EXPECT_EQ(Open(), first);
  Restart();
  EXPECT_EQ(Open(), first);
  // The program's own: kept apart at no provider's record.
  EXPECT_EQ(Remote->UidlCount(), 0);
}

// (b) Two providers' messages under one UIDL: the one listed plain keeps
// it, though the other (held by another owner at that opening, so nothing
// was written for it) is the one its reader later retrieved.
TEST_F(ListedForms, TheSharerListedPlainKeepsTheUidlForGood) {
  for (const auto& [subject, account] :
       std::vector<std::pair<std::string, TRemoteAccountRef>>{{"First", Remote}, {"Second", Other}}) {
    SaveMessage(Repo().ProcessedIncoming(), subject, "forms", [&](const TEmailMsgRef& msg) {
      // Set apart from the duplicate walk (which holds a second copy of one
      // account's UIDL): these are two providers' messages.
      msg->SetInfoValue(TEmailInfoKey::UIDL, "X");
      msg->FSetSourceRemoteAccount(account);
    });
  }
  Remote->SetUidlStatus("X", us_Read);
  const TScopedClaimOwner worker;
  ASSERT_TRUE(Msg("Second")->Lock(worker.Token(), "worker"));
  EXPECT_EQ(Open(), (std::map<std::string, std::string>{{"First", "X"}}));
  Msg("Second")->Unlock(worker.Token(), "worker");
  // Now the other one is what its reader retrieved.
  Remote->SetUidlStatus("X", us_Downloaded);
  Other->SetUidlStatus("X", us_Read);
  const std::map<std::string, std::string> both = Open();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.at("First"), "X");
  EXPECT_EQ(both.at("Second").rfind("X-", 0), 0u) << both.at("Second");
  EXPECT_EQ(Open(), both);
  Restart();
  EXPECT_EQ(Open(), both);
}

// (c) The message listed under a form of its own is damaged (no backup of
// it kept: what is left of it is held) and fetched again: it lists the form
// its reader knew, through a restart before the fetch and one after it. The
// one listed plain is damaged and fetched again: it stays plain.
TEST_F(ListedForms, AMessageFetchedAgainAfterItsFileWasDamagedKeepsItsForm) {
  for (const bool plainOne : {false, true}) {
    SCOPED_TRACE(plainOne ? "the one listed plain" : "the one with a form");
    test::EmptyEveryQueue();
    FMsgs.clear();
    for (const auto& [subject, account] : std::vector<std::pair<std::string, TRemoteAccountRef>>{
             {"First", Remote}, {"Second", Other}}) {
      SaveMessage(Repo().ProcessedIncoming(), subject, "forms", [&](const TEmailMsgRef& msg) {
        msg->SetInfoValue(TEmailInfoKey::UIDL, "X");
        msg->FSetSourceRemoteAccount(account);
      });
    }
    Remote->SetUidlStatus("X", us_Read);
    Other->SetUidlStatus("X", us_Read);
    const std::map<std::string, std::string> before = Open();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before.at("First"), "X");
    ASSERT_EQ(before.at("Second").rfind("X-", 0), 0u) << before.at("Second");
    const std::string subject = plainOne ? "First" : "Second";
    const TRemoteAccountRef account = plainOne ? Remote : Other;
    const std::string text = test::MailText(subject, subject + "@forms");
    const std::string file = Msg(subject)->GetFileName();

    // Cut short behind its property line, its side record whole.
    FMsgs.clear();
    EndMessageRepositoryModule();
    const std::string whole = test::ReadFileBytes(file);
    test::WriteFileBytes(file, whole.substr(0, whole.find('\n') + 10));
    StartMessageRepositoryModule();
    Store().Recover();
    ASSERT_TRUE(FileExists(file + kDamagedFileSuffix));
    ASSERT_EQ(Repo().ProcessedIncoming()->Count(), 1);
    ASSERT_EQ(Repo().Pendhold()->Count(), 1);
    Restart();

    // Fetched again from its provider.
    {
      TMailStore::TBatch batch(Store());
      TDownloadedMessage again;
      again.Lines.SetText(text);
      again.Uidl = "X";
      again.Account = account;
      again.Unprocessed = true;
      ASSERT_TRUE(Store().StoreDownloaded(batch, std::move(again)));
      ASSERT_EQ(batch.Commit(), "");
    }
    EXPECT_EQ(Open(), before);
    Restart();
    EXPECT_EQ(Open(), before);
  }
}

}  // namespace
}  // namespace halvorn
