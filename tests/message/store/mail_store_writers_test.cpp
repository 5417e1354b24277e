// The store's verbs for the outgoing processing, the ESMTP server, the send
// thread and its cancel link, the rule actions' copies and held mail, as one
// table: for each verb, what the queues hold (on the disk and in memory, the
// two in step), the UIDL states, the marks and the index after its batch
// commits, and what a dropped batch leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/time/clock.h"
#include "message/accounts_file.h"
#include "message/accounts_saver.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "support/store_test_support.h"
#include "support/store_verb_table.h"

namespace halvorn {
namespace {

using test::MailText;
using test::MessagePartOf;
using test::ReadFileBytes;

// Declared ahead of its definition because the row alias below names it: the steps and checks of a
// row take the fixture by reference.
class WritersStore;

using WritersRow = test::StoreVerbRow<WritersStore>;

// The steps of a row are lambdas that capture nothing, and the rows are shared by all the runs, so
// whatever one step leaves for a later one (a message, a path, a count) travels in the members of
// this fixture. The members are public because those lambdas stand outside the class.
class WritersStore : public test::StoreVerbFixture {
 public:
  // A real saver, writing the accounts file on disk: the rows about UIDL states read that file
  // back in the middle of a batch, to see that the state was written before the commit.
  WritersStore() {
    SetAccountsSaver([] { return SaveAccountsFile(GetAccountsFilePath(), "user", false); });
  }
  // The saver is set through a free function and not held by the fixture, so it must be taken out
  // here or it would stay in place for the next test.
  ~WritersStore() override { SetAccountsSaver({}); }

  // A message of the queue, saved, with the UIDL (and the remote account as
  // its source when `bound`) and the properties; kept under its subject.
  TEmailMsgRef Saved(TEmailMsgList* queue, const std::string& subject, const std::string& uidl,
                     bool bound, const std::vector<std::pair<std::string, std::string>>& props = {},
                     double sendTime = 0) {
    return SaveMessage(
        queue, subject, "writers",
        [&](const TEmailMsgRef& msg) {
          // An empty UIDL leaves alone whatever the message has, and likewise a send time of 0
          // below means "not given", so a row cannot ask for a send time of exactly 0.
          if (!uidl.empty()) msg->FSetUidl(uidl);
          if (bound) msg->FSetSourceRemoteAccount(Remote);
          for (const auto& [name, value] : props) msg->SetProperty(name, value);
          if (sendTime != 0) msg->FSetSendTime(sendTime);
        });
  }

  // The one token with which the rows claim messages. The checks compare ClaimOwner() with it
  // while a verb has the message, and with kNoClaimOwner once the batch is over.
  const TScopedClaimOwner FOwner;
  int FWakes = 0;
  std::string FRecordPath;  // a side record that must go
  // A file as it lay before the verb: its bytes and its inode.
  std::string FStoredBytes;
  // Equal bytes cannot tell a moved file from a fresh copy of it. The inode can: a rename keeps
  // it, while a new file written beside the old one has its own.
  ino_t FStoredInode = 0;
};

// Notes the file of the message as it lies now (FStoredBytes, FStoredInode).
void WritersNoteFile(WritersStore& t, const TEmailMsgRef& msg) {
  t.FStoredBytes = ReadFileBytes(msg->GetFileName());
  struct stat st {};
  // ASSERT_EQ returns from this helper only, which is why the helper must be void. After a failure
  // the calling step goes on, with FStoredInode still 0.
  ASSERT_EQ(::stat(msg->GetFileName().c_str(), &st), 0);
  t.FStoredInode = st.st_ino;
}

// Gives 0 when the file cannot be read by stat, so a message whose file is gone fails the
// comparison with a noted inode.
ino_t WritersInodeOf(const TEmailMsgRef& msg) {
  struct stat st {};
  return ::stat(msg->GetFileName().c_str(), &st) == 0 ? st.st_ino : 0;
}

// The only message of the queue (null when it holds another number).
TEmailMsgRef WritersOnlyOf(TEmailMsgList* queue) {
  return queue->Count() == 1 ? queue->Items(0) : nullptr;
}

// A property as the message's file has it.
std::string WritersFileProperty(const TEmailMsgRef& msg, const std::string& name) {
  // Reads the file and not the message in memory, so a property that was set but never written
  // shows up as missing.
  return test::FilePropertiesOf(ReadFileBytes(msg->GetFileName())).Values(name);
}

// The parameter pairs a row with a flag: true commits the batch after the verb, false drops it.
// The plain tests further down use WritersStore itself, so they run once and without a row.
class WritersStoreTest : public WritersStore,
                         public ::testing::WithParamInterface<std::tuple<WritersRow, bool>> {};

// The second argument is made from the subject, so notices with different subjects differ there
// too: "Temporary failure" gives "Temporary failure@notice".
TStringList WritersNotice(const std::string& subject) {
  TStringList lines;
  lines.SetText(MailText(subject, subject + "@notice"));
  return lines;
}

// A row holds, in this order: its name, the setup, the verb (true when it did as expected), the
// layout after a commit, the layout after a drop, and the further checks for each of the two, {}
// standing for none. A layout names the queues by two letters: UO and PO are unprocessed and
// processed outgoing, UI and PI the same for incoming, PH the Pendhold. Subjects are sorted within
// a queue, and a queue without messages is left out.
const std::vector<WritersRow>& WritersRows() {
  static const std::vector<WritersRow> rows = {
      {"Begin and CommitProcessed on the outgoing road",
       [](WritersStore& t) {
         // One message whose send time has passed and one whose time is still to come. Begin must
         // pick the first, and the second must stay in UO whatever becomes of the batch.
         t.Saved(t.Repo().UnprocessedOutGoing(), "Due", "", false, {}, Now() - 0.01);
         t.Saved(t.Repo().UnprocessedOutGoing(), "Later", "", false, {}, Now() + 1);
       },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         const TEmailMsgRef msg =
             t.Store().Begin(batch, TMailStore::kOutgoingRoad, t.FOwner.Token(), "outgoing");
         if (msg != t.Msg("Due") || msg->ClaimOwner() != t.FOwner.Token()) return false;
         {
           // The header is changed in memory only, so it is CommitProcessed that has to bring the
           // change to the disk. The guard's block ends before the next call, so the message lock
           // is not held while the store works.
           TCriticalSectionGuard guard(msg->MessageLock());
           msg->GetHeader()->SetValue("X-Cleaned", "yes");
         }
         // Claimed: a second Begin passes it by.
         if (t.Store().Begin(batch, TMailStore::kOutgoingRoad, t.FOwner.Token(), "outgoing") ==
             msg)
           return false;
         return t.Store().CommitProcessed(batch, TMailStore::kOutgoingRoad, msg, t.FOwner.Token(),
                                          "outgoing");
       },
       "UO[Later] PO[Due]", "UO[Due,Later]",
       [](WritersStore& t) {
         // The message now sits in the processed queue, and the file it names there must carry the
         // header line added between Begin and CommitProcessed.
         EXPECT_NE(ReadFileBytes(t.Msg("Due")->GetFileName()).find("X-Cleaned: yes"),
                   std::string::npos);
         EXPECT_EQ(t.Msg("Due")->ClaimOwner(), kNoClaimOwner);
       },
       [](WritersStore& t) {
         // The header was changed in memory, but without a commit the file in the unprocessed
         // queue must still be the old one.
         EXPECT_EQ(ReadFileBytes(t.Msg("Due")->GetFileName()).find("X-Cleaned"),
                   std::string::npos);
         // A dropped batch must give the claim back as well. A message left claimed would be
         // passed by at each later Begin, as the second call in the verb shows.
         EXPECT_EQ(t.Msg("Due")->ClaimOwner(), kNoClaimOwner);
       }},

      // Nothing to remove: the file itself moves, byte for byte, and a
      // dropped batch leaves it where it was.
      {"CommitProcessed of a message the processing left as it was",
       [](WritersStore& t) {
         // The bytes and the inode are noted right after saving, before Begin touches the message,
         // so the checks compare with the file as the setup left it.
         WritersNoteFile(t, t.Saved(t.Repo().UnprocessedOutGoing(), "Same", "", false,
                                    {{"RcptTo", "out@there"}}, Now() - 0.01));
       },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         const TEmailMsgRef msg =
             t.Store().Begin(batch, TMailStore::kOutgoingRoad, t.FOwner.Token(), "outgoing");
         return msg == t.Msg("Same") &&
                t.Store().CommitProcessed(batch, TMailStore::kOutgoingRoad, msg,
                                          t.FOwner.Token(), "outgoing");
       },
       "PO[Same]", "UO[Same]",
       [](WritersStore& t) {
         EXPECT_EQ(ReadFileBytes(t.Msg("Same")->GetFileName()), t.FStoredBytes);
         // The same inode after the change of queue shows that the file was renamed and not
         // written anew.
         EXPECT_EQ(WritersInodeOf(t.Msg("Same")), t.FStoredInode);
         EXPECT_EQ(WritersFileProperty(t.Msg("Same"), "RcptTo"), "out@there");
       },
       [](WritersStore& t) {
         EXPECT_EQ(ReadFileBytes(t.Msg("Same")->GetFileName()), t.FStoredBytes);
       }},

      {"StoreSubmitted",
       [](WritersStore& t) { t.Store().SetWaker(TMailStore::TWaker::Incoming, [&t] { ++t.FWakes; }, &t); },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         // Three recipients, two of them local, must become three messages: one incoming copy for
         // each of l1 and l2, and a single outgoing one for out@there.
         TMailStore::TSubmission submission;
         submission.Lines.SetText(MailText("Submitted", "s@writers"));
         submission.Properties.Add("MailFrom=me@here");
         submission.Properties.Add("RcptTo=l1@here,l2@here,out@there");
         submission.LocalRecipients = {"l1@here", "l2@here"};
         submission.OutgoingRecipients = "out@there";
         submission.SendTime = Now();
         // Filled by the verb with the staged messages. The row looks at them before the commit,
         // when the queue must still be empty although the two local copies exist and have
         // different UIDLs.
         TMailStore::TSubmitted stored;
         if (!t.Store().StoreSubmitted(batch, submission, stored)) return false;
         if (stored.Local.size() != 2 || !stored.Outgoing) return false;
         // Not in a queue, not counted present, before the commit.
         return t.Repo().UnProcessedIncoming()->Count() == 0 &&
                stored.Local[0]->GetUidl() != stored.Local[1]->GetUidl();
       },
       "UI[Submitted,Submitted] UO[Submitted]", "",
       [](WritersStore& t) {
         // The waker captures the fixture by reference and is registered under its address, so
         // both checks must remove it before the fixture goes.
         t.Store().RemoveWaker(TMailStore::TWaker::Incoming, &t);
         // Two local copies joined the queue, yet the waker ran once: it is called for the commit,
         // not for each copy. The dropped batch below must give 0.
         EXPECT_EQ(t.FWakes, 1);
         const TEmailMsgRef out = WritersOnlyOf(t.Repo().UnprocessedOutGoing());
         ASSERT_NE(out, nullptr);
         // The submission's RcptTo names all three recipients, but the outgoing file keeps just
         // those still to be sent to. The local copies keep the full list, and their own recipient
         // is in MailBox.
         EXPECT_EQ(WritersFileProperty(out, "RcptTo"), "out@there");
         EXPECT_EQ(WritersFileProperty(out, "MailFrom"), "me@here");
         std::vector<std::string> mailboxes;
         for (const TEmailMsgRef& copy : t.Repo().UnProcessedIncoming()->Snapshot()) {
           mailboxes.push_back(copy->GetInfoValue(TEmailInfoKey::MailBox));
           EXPECT_EQ(WritersFileProperty(copy, "RcptTo"), "l1@here,l2@here,out@there");
           EXPECT_FALSE(copy->IndexEntry().Uidl.empty());
           const std::string backup = copy->GetInfoValue(TEmailInfoKey::BackupFile);
           EXPECT_TRUE(FileExists(GetBackupsDir(kSingleUserName) + "/" + backup)) << backup;
         }
         // Sorted so that the comparison does not depend on the order in which the copies joined
         // the queue.
         std::sort(mailboxes.begin(), mailboxes.end());
         EXPECT_EQ(mailboxes, (std::vector<std::string>{"l1@here", "l2@here"}));
       },
       [](WritersStore& t) {
         t.Store().RemoveWaker(TMailStore::TWaker::Incoming, &t);
         EXPECT_EQ(t.FWakes, 0);
         // The backups are written for the copies before the commit is known, so a drop has to
         // leave none behind.
         EXPECT_TRUE(test::EmlFiles(GetBackupsDir(kSingleUserName)).empty());
       }},

      {"TakeForSending and CommitSent",
       [](WritersStore& t) {
         // The message has the UIDL s1. Of the two notices below, one names s1 as the failed
         // message and the other s9, so sending s1 must remove the first notice and leave the
         // second.
         t.Saved(t.Repo().ProcessedOutGoing(), "Send", "s1", false, {{"RcptTo", "a@x"}},
                 Now() - 0.01);
         t.Saved(t.Repo().ProcessedIncoming(), "Notice about Send", "n1", false,
                 {{kPropFailureNotice, "SMTP"}, {TMailStore::kPropFailedUidl, "s1"}});
         t.Saved(t.Repo().ProcessedIncoming(), "Notice about another", "n2", false,
                 {{kPropFailureNotice, "SMTP"}, {TMailStore::kPropFailedUidl, "s9"}});
       },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         const TEmailMsgRef msg = t.Store().TakeForSending(batch, t.FOwner.Token(), "sending");
         if (msg != t.Msg("Send") || msg->ClaimOwner() != t.FOwner.Token()) return false;
         // Taken: nobody cancels it meanwhile.
         if (t.Store().CancelSend(batch, msg, "test")) return false;
         return t.Store().CommitSent(batch, msg);
       },
       // The removals of a dropped batch stand: the message was sent.
       "PI[Notice about another]", "PI[Notice about another]", {}, {}},

      {"Requeue",
       [](WritersStore& t) {
         // Starts with two recipients. The failure below leaves b@y alone, so the committed file
         // must have lost a@x, while after a drop it must still name both.
         t.Saved(t.Repo().ProcessedOutGoing(), "Send", "s1", false, {{"RcptTo", "a@x,b@y"}},
                 Now() - 0.01);
       },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         const TEmailMsgRef msg = t.Store().TakeForSending(batch, t.FOwner.Token(), "sending");
         if (msg != t.Msg("Send")) return false;
         TMailStore::TSendFailure failure;
         failure.SendTime = Now() + 1;
         failure.Recipients = "b@y";
         failure.Notice = WritersNotice("Temporary failure");
         // Requeue returns the number of failures so far, 1 after this first counted one.
         if (t.Store().Requeue(batch, msg, failure) != 1) return false;
         // Not counted: the count stays.
         failure.Counted = false;
         // With no notice lines the second call must add no notice, so the layout after the commit
         // shows just the one from the first call. The count it returns is still 1.
         failure.Notice.Clear();
         return t.Store().Requeue(batch, msg, failure) == 1 && t.Store().SendFailures(*msg) == 1;
       },
       "PI[Temporary failure] PO[Send]", "PO[Send]",
       [](WritersStore& t) {
         const TEmailMsgRef msg = t.Msg("Send");
         EXPECT_EQ(WritersFileProperty(msg, "RcptTo"), "b@y");
         EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
         const TEmailMsgRef notice = WritersOnlyOf(t.Repo().ProcessedIncoming());
         ASSERT_NE(notice, nullptr);
         EXPECT_EQ(WritersFileProperty(notice, kPropFailureNotice), "SMTP");
         EXPECT_EQ(WritersFileProperty(notice, TMailStore::kPropFailedUidl), "s1");
         EXPECT_EQ(WritersFileProperty(notice, kPropFailureKind), "Temporary");
         EXPECT_TRUE(t.Repo().HasSmtpFailureNotice("s1"));
         // Not due before its new send time.
         TMailStore::TBatch next(t.Store());
         // The claim was given back by the commit, so the null result can come only from the send
         // time, which the failure moved ahead by 1.
         EXPECT_EQ(t.Store().TakeForSending(next, t.FOwner.Token(), "sending"), nullptr);
       },
       [](WritersStore& t) {
         EXPECT_EQ(WritersFileProperty(t.Msg("Send"), "RcptTo"), "a@x,b@y");
         EXPECT_EQ(t.Msg("Send")->ClaimOwner(), kNoClaimOwner);
       }},

      {"GiveUp",
       [](WritersStore& t) {
         t.Saved(t.Repo().ProcessedOutGoing(), "Send", "s1", false, {{"RcptTo", "a@x"}},
                 Now() - 0.01);
       },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         const TEmailMsgRef msg = t.Store().TakeForSending(batch, t.FOwner.Token(), "sending");
         if (msg != t.Msg("Send")) return false;
         TStringList notice = WritersNotice("Message Failure Notice.");
         notice.Add("Content of the failed message");
         // GiveUp only stages the removal: until the commit the message is still counted in its
         // queue.
         return t.Store().GiveUp(batch, msg, notice) &&
                t.Repo().ProcessedOutGoing()->Count() == 1;
       },
       "PI[Message Failure Notice.]", "PO[Send]",
       [](WritersStore& t) {
         // The fixture still holds the message after it left the queue. The flag tells such a
         // holder that it is gone.
         EXPECT_TRUE(t.Msg("Send")->IsFlaggedDeleted());
         const TEmailMsgRef notice = WritersOnlyOf(t.Repo().ProcessedIncoming());
         ASSERT_NE(notice, nullptr);
         EXPECT_EQ(WritersFileProperty(notice, TMailStore::kPropFailedUidl), "s1");
         EXPECT_EQ(WritersFileProperty(notice, kPropFailureKind), "Permanent");
         EXPECT_NE(ReadFileBytes(notice->GetFileName()).find("Content of the failed message"),
                   std::string::npos);
         EXPECT_FALSE(notice->KnownIndexEntry().Uidl.empty());
         // A permanent notice silences no temporary one.
         EXPECT_FALSE(t.Repo().HasSmtpFailureNotice("s1"));
       },
       [](WritersStore& t) {
         EXPECT_FALSE(t.Msg("Send")->IsFlaggedDeleted());
         EXPECT_EQ(t.Msg("Send")->ClaimOwner(), kNoClaimOwner);
       }},

      // A rule's forward of downloaded mail, given up, stays handled at its
      // account (the state durable before anything is staged): the download
      // must not fetch it, and the rule send it, again.
      {"GiveUp sent on",
       [](WritersStore& t) {
         // Bound to the remote account, unlike the message of the row before, so giving it up also
         // concerns the UIDL state that the account keeps for f1.
         t.Saved(t.Repo().ProcessedOutGoing(), "Forward", "f1", true, {{"RcptTo", "a@x"}},
                 Now() - 0.01);
         t.Remote->SetUidlStatus("f1", us_Read);
       },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         const TEmailMsgRef msg = t.Store().TakeForSending(batch, t.FOwner.Token(), "sending");
         if (msg != t.Msg("Forward")) return false;
         TStringList notice = WritersNotice("Message Failure Notice.");
         // Looks into the accounts file while the batch is still open. It must already hold the
         // new state there, which is why both checks below expect us_DeletedLocal, the dropped
         // batch included.
         return t.Store().GiveUp(batch, msg, notice) &&
                ReadFileBytes(GetAccountsFilePath()).find("f1,4") != std::string::npos;
       },
       "PI[Message Failure Notice.]", "PO[Forward]",
       [](WritersStore& t) {
         EXPECT_EQ(t.Remote->GetUidlStatus("f1"), us_DeletedLocal);
         // The forward was the only message with this UIDL, so the store no longer holds it once
         // the commit has removed it. After a drop it is still held.
         EXPECT_FALSE(t.Store().HoldsUidl(t.Remote->UniqueId(), "f1"));
       },
       [](WritersStore& t) {
         // Still queued, its next try ends sent or given up: handled either way.
         EXPECT_EQ(t.Remote->GetUidlStatus("f1"), us_DeletedLocal);
         EXPECT_TRUE(t.Store().HoldsUidl(t.Remote->UniqueId(), "f1"));
       }},

      {"CancelSend",
       [](WritersStore& t) {
         // One message for each outcome: still waiting and free, claimed by a sender, and not
         // outgoing at all. Only the first may be cancelled, and both layouts lack it: the removal
         // stands even when the batch is dropped.
         t.Saved(t.Repo().UnprocessedOutGoing(), "Waiting", "", false, {}, Now() + 1);
         t.Saved(t.Repo().ProcessedOutGoing(), "In hand", "", false, {}, Now() - 0.01);
         t.Saved(t.Repo().ProcessedIncoming(), "Received", "", false);
       },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         const TEmailMsgRef inHand = t.Msg("In hand");
         if (!inHand->Lock(t.FOwner.Token(), "sending")) return false;
         const bool refused = !t.Store().CancelSend(batch, inHand, "test");
         // Given back with the same token and name as it was taken, so that no claim of this row
         // outlives the refusal it was made for.
         inHand->Unlock(t.FOwner.Token(), "sending");
         return refused && !t.Store().CancelSend(batch, t.Msg("Received"), "test") &&
                t.Store().CancelSend(batch, t.Msg("Waiting"), "test");
       },
       "PI[Received] PO[In hand]", "PI[Received] PO[In hand]", {}, {}},

      {"StoreCopy into the Pendhold",
       [](WritersStore& t) {
         t.Saved(t.Repo().UnProcessedIncoming(), "Bounced", "b1", true);
       },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         TStringList properties;
         // The name ends at the first equals sign: the property is called Key and its value is
         // "Key=AbCd1234", as the check reads it from the file.
         properties.Add("Key=Key=AbCd1234");
         const TEmailMsgRef copy =
             t.Store().StoreCopy(batch, t.Msg("Bounced"), t.Repo().Pendhold(), properties,
                                 "Held by the bounce\r\n\r\nThe sender got a key");
         // Kept under a name of its own, because the copy has the subject of the original and
         // would take its place in the map.
         t.FMsgs["copy"] = copy;
         return copy != nullptr && copy->GetUidl() != "b1" && t.Repo().Pendhold()->Count() == 0;
       },
       "UI[Bounced] PH[Bounced]", "UI[Bounced]",
       [](WritersStore& t) {
         const TEmailMsgRef copy = WritersOnlyOf(t.Repo().Pendhold());
         ASSERT_EQ(copy, t.Msg("copy"));
         EXPECT_EQ(WritersFileProperty(copy, "Key"), "Key=AbCd1234");
         // The text was given as two lines with an empty one between them. It is kept as quoted
         // items joined by a comma, and the empty line is left out.
         EXPECT_EQ(copy->GetInfoValue(TEmailInfoKey::PendholdText),
                   "\"Held by the bounce\",\"The sender got a key\"");
         // The copy was given no send time by the row: one 10 ahead of now comes from storing it
         // in the Pendhold. The tolerance covers the time that passes between the verb and this
         // check.
         EXPECT_NEAR(copy->GetSendTime(), Now() + 10, 0.01);
         // The copy is not tied to the remote account, so the account's UIDLs are still just b1
         // and the copy cannot be mistaken for downloaded mail.
         EXPECT_TRUE(copy->KnownIndexEntry().AccountId.empty());
         EXPECT_EQ(WritersFileProperty(t.Msg("Bounced"), "Key"), "");
         EXPECT_EQ(t.Store().UidlsOfAccount(t.Remote->UniqueId()), (std::set<std::string>{"b1"}));
       },
       {}},

      {"Release",
       [](WritersStore& t) { t.Saved(t.Repo().Pendhold(), "Held", "h1", true); },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         // Changed in memory before the release. The check then finds the value in the side record
         // on disk, so the commit must have it written by then.
         t.Msg("Held")->SetUserWanted(kTriteYes, false);
         // The second call must refuse, as the first has already staged the move in this batch.
         // The UIDL must count as held all the while, or a download in between could fetch the
         // message again.
         return t.Store().Release(batch, t.Msg("Held")) &&
                !t.Store().Release(batch, t.Msg("Held")) &&
                t.Store().HoldsUidl(t.Remote->UniqueId(), "h1");
       },
       "PI[Held]", "PH[Held]",
       [](WritersStore& t) {
         TStringList record;
         record.LoadFromFile(SideRecordPath(t.Msg("Held")->GetContentId()));
         EXPECT_FALSE(record.Values("UserWanted").empty());
         EXPECT_EQ(t.Msg("Held")->GetList(), t.Repo().ProcessedIncoming());
       },
       [](WritersStore& t) { EXPECT_EQ(t.Msg("Held")->GetList(), t.Repo().Pendhold()); }},

      {"DeleteHeld",
       [](WritersStore& t) {
         const TEmailMsgRef held = t.Saved(t.Repo().Pendhold(), "Held", "h1", true);
         held->SetInfoValue(TEmailInfoKey::ReportFile, "Full_Report_Held.htm");
         // Writes the side record to disk now; an empty result means success. Without it the verb
         // step would stop, since it asks for an existing record before deleting.
         held->WithInfo([](TEmailInfo& info) { EXPECT_EQ(info.Save(), ""); });
         test::WriteFileBytes(GetReportsDir(kSingleUserName) + "/Full_Report_Held.htm", "report");
         t.Saved(t.Repo().Pendhold(), "Claimed", "h2", true);
         // Claimed by a viewer, so DeleteHeld must pass it by: two messages are given, one is
         // removed.
         EXPECT_TRUE(t.Msg("Claimed")->Lock(t.FOwner.Token(), "viewer"));
       },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         const std::string record = SideRecordPath(t.Msg("Held")->GetContentId());
         // Kept in the fixture because the check lets go of the message and then needs the path
         // once more.
         t.FRecordPath = record;
         if (!FileExists(record)) return false;
         const TMailStore::THeldRemoval removal =
             t.Store().DeleteHeld(batch, {t.Msg("Held"), t.Msg("Claimed")}, false, "Pendhold");
         // The state is durable before anything goes.
         return removal.Removed == 1 && removal.Error.empty() &&
                ReadFileBytes(GetAccountsFilePath()).find("h1,4") != std::string::npos;
       },
       "PH[Claimed]", "PH[Claimed]",
       [](WritersStore& t) {
         EXPECT_EQ(t.Remote->GetUidlStatus("h1"), us_DeletedLocal);
         EXPECT_NE(t.Remote->GetUidlStatus("h2"), us_DeletedLocal);
         EXPECT_FALSE(FileExists(t.FRecordPath));
         // Nor does the message write it again when it goes.
         t.FMsgs.erase("Held");
         // Asked a second time on purpose: the fixture has just given up its reference, and a
         // message on its way out must not bring the record back.
         EXPECT_FALSE(FileExists(t.FRecordPath));
         EXPECT_FALSE(FileExists(GetReportsDir(kSingleUserName) + "/Full_Report_Held.htm"));
         EXPECT_FALSE(t.Store().HoldsUidl(t.Remote->UniqueId(), "h1"));
         t.Msg("Claimed")->Unlock(t.FOwner.Token(), "viewer");
       },
       // The file went before the commit, which never came: until a commit
       // makes that last the message may come back, and with its side record
       // and report.
       [](WritersStore& t) {
         // The state was saved before the file went, so it stays even though the batch was
         // dropped, and the layout shows the message gone as well.
         EXPECT_EQ(t.Remote->GetUidlStatus("h1"), us_DeletedLocal);
         EXPECT_TRUE(FileExists(t.FRecordPath));
         EXPECT_TRUE(FileExists(GetReportsDir(kSingleUserName) + "/Full_Report_Held.htm"));
         t.Msg("Claimed")->Unlock(t.FOwner.Token(), "viewer");
       }},

      {"Expire",
       [](WritersStore& t) {
         const TEmailMsgRef held = t.Saved(t.Repo().Pendhold(), "Held", "h1", true);
         held->SetInfoValue(TEmailInfoKey::ReportFile, "Full_Report_Held.htm");
         held->WithInfo([](TEmailInfo& info) { EXPECT_EQ(info.Save(), ""); });
         test::WriteFileBytes(GetReportsDir(kSingleUserName) + "/Full_Report_Held.htm", "report");
         t.Saved(t.Repo().Pendhold(), "Not held", "h2", true);
         // Moved away after it was held, so the list given to Expire names a message that is no
         // longer in the Pendhold. It must be skipped, and the count is 1 for a list of two.
         t.Repo().MoveMailMessage(t.Msg("Not held"), t.Repo().Pendhold(),
                                  t.Repo().ProcessedIncoming());
       },
       [](WritersStore& t, TMailStore::TBatch& batch) {
         const std::string record = SideRecordPath(t.Msg("Held")->GetContentId());
         t.FRecordPath = record;
         return t.Store().Expire(batch, {t.Msg("Held"), t.Msg("Not held")},
                                 "Cull Pendhold") == 1 &&
                ReadFileBytes(GetAccountsFilePath()).find("h1,2") != std::string::npos;
       },
       "PI[Not held]", "PI[Not held]",
       [](WritersStore& t) {
         // An expired message ends as us_Deleted, where DeleteHeld above leaves us_DeletedLocal.
         EXPECT_EQ(t.Remote->GetUidlStatus("h1"), us_Deleted);
         EXPECT_FALSE(FileExists(t.FRecordPath));
         // Nor does the message write it again when it goes.
         t.FMsgs.erase("Held");
         EXPECT_FALSE(FileExists(t.FRecordPath));
         // The expiry keeps the reports.
         EXPECT_TRUE(FileExists(GetReportsDir(kSingleUserName) + "/Full_Report_Held.htm"));
       },
       [](WritersStore& t) { EXPECT_TRUE(FileExists(t.FRecordPath)); }},
  };
  return rows;
}

TEST_P(WritersStoreTest, TheVerbLeavesTheStoreAsItsRowSays) {
  const auto& [row, commit] = GetParam();
  // Saves the accounts before the row runs, which also shows that the saver works. A state found
  // in the file later was therefore put there by the row.
  ASSERT_EQ(SaveAccountsNow(), "");
  RunRow(row, commit);
}

// A submission the store cannot keep whole is not kept at all: no copy
// joins a queue, so the server's temporary failure makes the mail program
// send it again, and nobody gets it twice.
TEST_F(WritersStore, ASubmissionThatCannotBeStoredWholeStoresNothing) {
  const std::string outgoing = QueueDescription(2).Folder(kSingleUserName);
  // Called for its effect alone: the repository is brought up before its folder is taken away.
  Repo();
  std::filesystem::remove_all(outgoing);
  // A plain file where the folder should be makes each attempt to create a message in it fail,
  // whatever rights the test runs with.
  ASSERT_TRUE(test::WriteFileBytes(outgoing, "not a folder"));
  {
    TMailStore::TBatch batch(Store());
    TMailStore::TSubmission submission;
    submission.Lines.SetText(MailText("Submitted", "s@writers"));
    // The copy for l1 could be stored, and only the one for out@there cannot. The verb must then
    // undo the copy that worked.
    submission.Properties.Add("RcptTo=l1@here,out@there");
    submission.LocalRecipients = {"l1@here"};
    submission.OutgoingRecipients = "out@there";
    TMailStore::TSubmitted stored;
    EXPECT_FALSE(Store().StoreSubmitted(batch, submission, stored));
    EXPECT_TRUE(stored.Local.empty());
    EXPECT_EQ(stored.Outgoing, nullptr);
    // The failed submission left nothing staged, so committing the batch is no error and must add
    // nothing.
    EXPECT_EQ(batch.Commit(), "");
  }
  // The folder is put back before Layout() is asked, since the layout covers the disk as well as
  // the memory.
  std::filesystem::remove(outgoing);
  std::filesystem::create_directories(outgoing);
  EXPECT_EQ(Layout(), "");
  EXPECT_TRUE(test::EmlFiles(QueueDescription(0).Folder(kSingleUserName)).empty());
  EXPECT_TRUE(test::EmlFiles(GetBackupsDir(kSingleUserName)).empty());
}

// The send thread's search: from its current message (that one included),
// passing by what is not due or is claimed; a message cancelled (flagged
// deleted) that nobody holds goes on the way.
TEST_F(WritersStore, TakingForSendingStartsAtTheCurrentMessage) {
  // The order of saving matters: Later and Cancelled come after Second, so a search that starts at
  // Second meets both of them.
  TEmailMsgList* queue = Repo().ProcessedOutGoing();
  Saved(queue, "First", "", false, {}, Now() - 0.01);
  Saved(queue, "Second", "", false, {}, Now() - 0.01);
  Saved(queue, "Later", "", false, {}, Now() + 1);
  Saved(queue, "Cancelled", "", false, {}, Now() - 0.01);
  Msg("Cancelled")->FSetFlaggedDeleted(true);
  TMailStore::TBatch batch(Store());
  EXPECT_EQ(Store().TakeForSending(batch, FOwner.Token(), "send", Msg("Second")), Msg("Second"));
  // Second is claimed now, Later is not due and Cancelled is flagged. The search ends there with
  // null and does not go round to First, which is still free.
  EXPECT_EQ(Store().TakeForSending(batch, FOwner.Token(), "send", Msg("Second")), nullptr);
  // Without a current message the search starts at the head of the queue and finds First. The call
  // after it finds nothing, as both due messages are then claimed.
  EXPECT_EQ(Store().TakeForSending(batch, FOwner.Token(), "send"), Msg("First"));
  EXPECT_EQ(Store().TakeForSending(batch, FOwner.Token(), "send"), nullptr);
  EXPECT_EQ(batch.Commit(), "");
  // Cancelled was removed on the way. The others stay: taking a message only claims it, and the
  // end of the batch gives the claim back.
  EXPECT_EQ(Layout(), "PO[First,Later,Second]");
  EXPECT_EQ(Msg("First")->ClaimOwner(), kNoClaimOwner);
}

// Each row runs twice, once with the batch dropped and once with it committed, so a new row needs
// the right layout for both.
INSTANTIATE_TEST_SUITE_P(Verbs, WritersStoreTest,
                         ::testing::Combine(::testing::ValuesIn(WritersRows()), ::testing::Bool()),
                         test::StoreVerbRowName<WritersStore>);

}  // namespace
}  // namespace halvorn
