// The store's verbs for the windows' commands and the workers' upkeep, as
// one table: for each verb, what the queues hold (on the disk and in memory)
// after its batch commits and what a dropped batch leaves; then the two
// verbs that touch no queue (old reports, a raw backup read).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/time/clock.h"
#include "message/accounts_file.h"
#include "message/accounts_saver.h"
#include "message/email_msg_notice.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "support/store_test_support.h"
#include "support/store_verb_table.h"

namespace halvorn {
namespace {

using test::ReadFileBytes;

class RequestsStore;

using RequestsRow = test::StoreVerbRow<RequestsStore>;

class RequestsStore : public test::StoreVerbFixture {
 public:
  RequestsStore() {
    SetAccountsSaver([] { return SaveAccountsFile(GetAccountsFilePath(), "user", false); });
  }
  ~RequestsStore() override { SetAccountsSaver({}); }

  // A message of the queue, saved, with the UIDL (bound to the remote
  // account when `bound`) and the send time (none when 0).
  TEmailMsgRef Saved(TEmailMsgList* queue, const std::string& subject, const std::string& uidl,
                     bool bound, double sendTime = 0) {
    return SaveMessage(queue, subject, "requests", [&](const TEmailMsgRef& msg) {
      if (!uidl.empty()) msg->FSetUidl(uidl);
      if (bound) msg->FSetSourceRemoteAccount(Remote);
      if (sendTime != 0) msg->FSetSendTime(sendTime);
    });
  }

  // Claims the message for `owner` (a worker that has it in hand).
  void Claim(const std::string& subject, const TScopedClaimOwner& owner) {
    EXPECT_TRUE(Msg(subject)->Lock(owner.Token(), "in hand"));
  }
  void LetGo(const std::string& subject, const TScopedClaimOwner& owner) {
    Msg(subject)->Unlock(owner.Token(), "in hand");
  }

  const TScopedClaimOwner FOwner;
  const TScopedClaimOwner FOther;
  std::string FRecordPath;
};

class RequestsStoreTest : public RequestsStore,
                          public ::testing::WithParamInterface<std::tuple<RequestsRow, bool>> {};

// A property as the message's file has it.
std::string RequestsFileProperty(const TEmailMsgRef& msg, const std::string& name) {
  return test::FilePropertiesOf(ReadFileBytes(msg->GetFileName())).Values(name);
}

const std::vector<RequestsRow>& RequestsRows() {
  static const std::vector<RequestsRow> rows = {
      // A worker removes what it holds itself; a message another worker
      // holds is left alone. The side record stays: links in mail the
      // reader has may still name it.
      {"Remove",
       [](RequestsStore& t) {
         t.Saved(t.Repo().UnProcessedIncoming(), "Mine", "", false);
         t.Saved(t.Repo().UnProcessedIncoming(), "Theirs", "", false);
         t.Saved(t.Repo().Pendhold(), "Loose", "h1", true);
         t.Claim("Mine", t.FOwner);
         t.Claim("Theirs", t.FOther);
       },
       [](RequestsStore& t, TMailStore::TBatch& batch) {
         t.FRecordPath = SideRecordPath(t.Msg("Loose")->GetContentId());
         TEmailMsgRef unqueued = TEmailMsg::Create(nullptr);
         EXPECT_TRUE(t.Store().Remove(batch, t.Msg("Mine"), "test", t.FOwner.Token()));
         EXPECT_FALSE(t.Store().Remove(batch, t.Msg("Theirs"), "test", t.FOwner.Token()));
         EXPECT_TRUE(t.Store().Remove(batch, t.Msg("Loose"), "test"));
         EXPECT_FALSE(t.Store().Remove(batch, unqueued, "test"));
         return true;
       },
       // A removal stands with a dropped batch: it is not durable yet.
       "UI[Theirs]", "UI[Theirs]",
       [](RequestsStore& t) {
         EXPECT_EQ(t.Remote->GetUidlStatus("h1"), us_DeletedLocal);
         EXPECT_TRUE(FileExists(t.FRecordPath));
         EXPECT_FALSE(t.Store().HoldsUidl(t.Remote->UniqueId(), "h1"));
         t.LetGo("Theirs", t.FOther);
       },
       [](RequestsStore& t) { t.LetGo("Theirs", t.FOther); }},

      // Unticking "Process using Halvorn": the processed and held copies go
      // back to the server's side, the one waiting to be processed stays for
      // the incoming processing, another account's mail is not touched.
      {"GiveBackAccountMail",
       [](RequestsStore& t) {
         t.Saved(t.Repo().ProcessedIncoming(), "Processed", "p1", true);
         t.Saved(t.Repo().Pendhold(), "Held", "h1", true);
         t.Saved(t.Repo().UnProcessedIncoming(), "Waiting", "u1", true);
         t.Saved(t.Repo().ProcessedIncoming(), "No account", "n1", false);
       },
       [](RequestsStore& t, TMailStore::TBatch& batch) {
         const TMailStore::TAccountMail mail = t.Store().CountAccountMail(t.Remote->UniqueId());
         EXPECT_EQ(mail.Unprocessed, 1);
         EXPECT_EQ(mail.Local, 2);
         EXPECT_EQ(t.Store().CountAccountMail("no-such-account").Local, 0);
         return t.Store().GiveBackAccountMail(batch, t.Remote->UniqueId(), "Excluded Account") == 2;
       },
       "UI[Waiting] PI[No account]", "UI[Waiting] PI[No account]",
       [](RequestsStore& t) {
         // Forgotten, so the next download fetches them again.
         EXPECT_EQ(t.Remote->GetUidlStatus("p1"), us_NonExistant);
         EXPECT_EQ(t.Remote->GetUidlStatus("h1"), us_NonExistant);
         EXPECT_EQ(t.Store().CountAccountMail(t.Remote->UniqueId()).Local, 0);
       },
       {}},

      // The retry queue is what waits for a later try; what is due is being
      // sent, and one the send thread holds stays.
      {"WaitingForRetry and CancelSends",
       [](RequestsStore& t) {
         t.Saved(t.Repo().ProcessedOutGoing(), "Due", "", false, Now() - 0.01);
         t.Saved(t.Repo().ProcessedOutGoing(), "Retry", "", false, Now() + 1);
         t.Saved(t.Repo().ProcessedOutGoing(), "Retry in hand", "", false, Now() + 1);
         t.Saved(t.Repo().UnprocessedOutGoing(), "Not processed", "", false, Now() + 1);
         t.Claim("Retry in hand", t.FOther);
       },
       [](RequestsStore& t, TMailStore::TBatch& batch) {
         std::vector<TEmailMsgRef> waiting = t.Store().WaitingForRetry(Now());
         std::sort(waiting.begin(), waiting.end(),
                   [](const TEmailMsgRef& a, const TEmailMsgRef& b) {
                     return a->GetSubject() < b->GetSubject();
                   });
         if (waiting != std::vector<TEmailMsgRef>{t.Msg("Retry"), t.Msg("Retry in hand")})
           return false;
         return t.Store().CancelSends(batch, waiting, "Deleted from the retry queue") == 1;
       },
       "UO[Not processed] PO[Due,Retry in hand]", "UO[Not processed] PO[Due,Retry in hand]",
       [](RequestsStore& t) { t.LetGo("Retry in hand", t.FOther); },
       [](RequestsStore& t) { t.LetGo("Retry in hand", t.FOther); }},

      // The send options: written through the batch to a message that waits;
      // refused for one being sent and for one that is no outgoing mail.
      {"SetSendOptions",
       [](RequestsStore& t) {
         t.Saved(t.Repo().UnprocessedOutGoing(), "Waiting", "", false, Now() + 1);
         t.Saved(t.Repo().ProcessedOutGoing(), "In hand", "", false, Now() - 0.01);
         t.Saved(t.Repo().ProcessedIncoming(), "Received", "", false);
         t.Claim("In hand", t.FOther);
       },
       [](RequestsStore& t, TMailStore::TBatch& batch) {
         TMailStore::TSendOptions options;
         options.SendTime = Now() + 2;
         options.RemoveQuorInfo = false;
         options.Anonymous = true;
         if (!t.Store().SetSendOptions(batch, t.Msg("Waiting"), options)) return false;
         // The same again changes nothing and writes nothing more.
         if (!t.Store().SetSendOptions(batch, t.Msg("Waiting"), options)) return false;
         if (t.Store().SetSendOptions(batch, t.Msg("In hand"), options) ||
             t.Store().SetSendOptions(batch, t.Msg("Received"), options))
           return false;
         // Refused means untouched.
         return !t.Msg("In hand")->GetSendAnon() && !t.Msg("Received")->GetSendAnon() &&
                RequestsFileProperty(t.Msg("Waiting"), kPropSendAnon).empty();
       },
       "PI[Received] UO[Waiting] PO[In hand]", "PI[Received] UO[Waiting] PO[In hand]",
       [](RequestsStore& t) {
         EXPECT_EQ(RequestsFileProperty(t.Msg("Waiting"), kPropSendAnon), "Yes");
         EXPECT_EQ(RequestsFileProperty(t.Msg("Waiting"), kPropRemoveQuorInfoOnSend), "No");
         EXPECT_NEAR(t.Msg("Waiting")->GetSendTime(), Now() + 2, 0.01);
         t.LetGo("In hand", t.FOther);
       },
       [](RequestsStore& t) {
         EXPECT_EQ(RequestsFileProperty(t.Msg("Waiting"), kPropSendAnon), "");
         t.LetGo("In hand", t.FOther);
       }},

      // A message held by an earlier build gets its release time; one that
      // has one keeps it, and mail that is not held gets none.
      {"GiveReleaseTime",
       [](RequestsStore& t) {
         t.Saved(t.Repo().Pendhold(), "Held before", "", false);
         t.Saved(t.Repo().Pendhold(), "Timed", "", false, Now() + 5);
         t.Saved(t.Repo().ProcessedIncoming(), "Received", "", false);
       },
       [](RequestsStore& t, TMailStore::TBatch& batch) {
         return t.Store().GiveReleaseTime(batch, t.Msg("Held before")) &&
                !t.Store().GiveReleaseTime(batch, t.Msg("Timed")) &&
                !t.Store().GiveReleaseTime(batch, t.Msg("Received")) &&
                RequestsFileProperty(t.Msg("Held before"), kPropSendTime).empty();
       },
       "PI[Received] PH[Held before,Timed]", "PI[Received] PH[Held before,Timed]",
       [](RequestsStore& t) {
         EXPECT_FALSE(RequestsFileProperty(t.Msg("Held before"), kPropSendTime).empty());
         EXPECT_NEAR(t.Msg("Held before")->GetSendTime(), Now() + 10, 0.01);
         EXPECT_NEAR(t.Msg("Timed")->GetSendTime(), Now() + 5, 0.01);
         EXPECT_EQ(RequestsFileProperty(t.Msg("Received"), kPropSendTime), "");
       },
       [](RequestsStore& t) {
         EXPECT_EQ(RequestsFileProperty(t.Msg("Held before"), kPropSendTime), "");
       }},
  };
  return rows;
}

TEST_P(RequestsStoreTest, TheVerbLeavesTheStoreAsItsRowSays) {
  const auto& [row, commit] = GetParam();
  ASSERT_EQ(SaveAccountsNow(), "");
  RunRow(row, commit);
}

INSTANTIATE_TEST_SUITE_P(Verbs, RequestsStoreTest,
                         ::testing::Combine(::testing::ValuesIn(RequestsRows()), ::testing::Bool()),
                         test::StoreVerbRowName<RequestsStore>);

// Reports nobody used for the time go; a report read lately stays, and so
// does anything that is no report.
TEST_F(RequestsStore, OnlyUnusedReportsGo) {
  const std::string reports = GetReportsDir(kSingleUserName);
  const std::time_t now = std::time(nullptr);
  const std::time_t tenDaysAgo = now - 10 * 86400;
  struct Row {
    const char* Name;
    std::time_t Accessed;
    bool Stays;
  };
  const Row rows[] = {
      {"Full_Report_Unused.htm", tenDaysAgo, false},
      {"Full_Report_Read.htm", now, true},
      {"notes.txt", tenDaysAgo, true},
  };
  for (const Row& row : rows) {
    const std::string path = reports + "/" + row.Name;
    ASSERT_TRUE(test::WriteFileBytes(path, "report"));
    const timespec times[2] = {{row.Accessed, 0}, {tenDaysAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  EXPECT_EQ(Store().DeleteUnusedReports(Now() - 5), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(FileExists(reports + "/" + row.Name), row.Stays);
  }
}

// The viewer shows the message as it arrived from its raw backup; a backup
// that is gone, or a name that is no bare file name of the backups folder,
// reads nothing (the viewer shows the stored message instead).
TEST_F(RequestsStore, ABackupIsReadOnlyFromTheBackupsFolder) {
  const TEmailMsgRef msg = Saved(Repo().Pendhold(), "Held", "", false);
  ASSERT_TRUE(test::WriteFileBytes(GetBackupsDir(kSingleUserName) + "/held.eml",
                                   "Subject: As it arrived\r\n\r\nbody\r\n"));
  // Where "../outside.eml" would lead.
  ASSERT_TRUE(test::WriteFileBytes(FolderOfPath(GetBackupsDir(kSingleUserName)) + "/outside.eml",
                                   "Subject: Outside\r\n"));
  struct Row {
    const char* BackupFile;
    bool Read;
  };
  const Row rows[] = {
      {"held.eml", true},
      {"", false},
      {"gone.eml", false},
      {"../outside.eml", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.BackupFile);
    msg->SetInfoValue(TEmailInfoKey::BackupFile, row.BackupFile);
    TStringList lines;
    lines.Add("left over");
    EXPECT_EQ(Store().ReadBackup(*msg, lines), row.Read);
    if (row.Read) {
      ASSERT_EQ(lines.Count(), 3);
      EXPECT_EQ(lines[0], "Subject: As it arrived");
      EXPECT_EQ(lines[2], "body");
    } else {
      EXPECT_TRUE(lines.Empty());
    }
  }
}

}  // namespace
}  // namespace halvorn
