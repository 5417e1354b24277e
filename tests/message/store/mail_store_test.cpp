#include "message/store/mail_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "message/accounts_file.h"
#include "message/accounts_saver.h"
#include "message/store/partial_messages.h"
#include "repository_test_support.h"
#include "support/durability_recording.h"
#include "support/empty_queues.h"
#include "support/store_test_support.h"
#include "support/string_list_helpers.h"

namespace halvorn {
namespace {

using test::Lines;
using test::MailText;
using test::MessagePartOf;
using test::ReadFileBytes;

class MailStoreTest : public test::RepositoryTest, public test::OneRemoteAccount {
 protected:
  static TMailStore& Store() { return GetMailStore(); }

  // A message of the queue, saved, with a UIDL and (when given) a source
  // account, and the properties given.
  TEmailMsgRef Saved(TEmailMsgList& queue, const std::string& subject, const std::string& uidl,
                     const TRemoteAccountRef& source,
                     const std::vector<std::pair<std::string, std::string>>& properties = {}) {
    TEmailMsgRef msg = TEmailMsg::Create(&queue);
    msg->SetText(MailText(subject, subject + "@store"));
    if (!uidl.empty()) msg->FSetUidl(uidl);
    if (source) msg->FSetSourceRemoteAccount(source);
    for (const auto& [name, value] : properties) msg->SetProperty(name, value);
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }

  // The subjects of the messages whose files lie in the folder; a hidden
  // file (a temporary one) is "(hidden)".
  static Lines SubjectsOnDisk(const std::string& folder) {
    Lines subjects;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file()) continue;
      subjects.push_back(test::SubjectOfFile(folder + "/" + name));
    }
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }

  static std::string Folder(int queue) { return QueueDescription(queue).Folder(kSingleUserName); }
};

// The queues, their names and folders come from one table; the store's
// folders hold each of them once.
TEST_F(MailStoreTest, OneTableNamesTheQueuesAndTheirFolders) {
  const auto queues = Repository().Queues();
  std::vector<std::string> folders = StoreFolders(kSingleUserName);
  for (int i = 0; i < kQueueCount; ++i) {
    EXPECT_EQ(queues[i]->Name(), QueueDescription(i).Name);
    EXPECT_EQ(queues[i]->Folder(), Folder(i));
    EXPECT_EQ(std::count(folders.begin(), folders.end(), Folder(i)), 1);
  }
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(std::adjacent_find(folders.begin(), folders.end()), folders.end());
}

// The look-ups of the download, the POP3 server and the processing read the
// index, which a queue fills from the head of each file and its side record
// when it loads: with every message file emptied after the load, they still
// answer, and no message is loaded.
TEST_F(MailStoreTest, LookUpsReadTheIndexNeverAMessage) {
  TRemoteAccountRef other = Local->RemoteAccounts->Add();
  Saved(*Repository().UnProcessedIncoming(), "fresh", "u1", Remote,
        {{kPropStartedProcessing, kMarkFinished}});
  Saved(*Repository().ProcessedIncoming(), "read", "u2", Remote);
  Saved(*Repository().Pendhold(), "held", "u3", other, {{kPropExceptedProcessing, "1"}});
  const std::int32_t size = Repository().ProcessedIncoming()->Items(0)->GetSize();
  // A fresh start over the same files.
  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  TMessageRepository& repo = Repository();
  for (int i = 0; i < kQueueCount; ++i)
    for (const std::string& name : test::EmlFiles(Folder(i)))
      ASSERT_TRUE(test::WriteFileBytes(Folder(i) + "/" + name, "emptied"));

  EXPECT_TRUE(Store().HoldsUidl(Remote->UniqueId(), "u1"));
  EXPECT_TRUE(Store().HoldsUidl(Remote->UniqueId(), "u2"));
  EXPECT_FALSE(Store().HoldsUidl(Remote->UniqueId(), "u3"));  // another account's
  EXPECT_FALSE(Store().HoldsUidl(Remote->UniqueId(), "u9"));
  EXPECT_EQ(Store().UidlsOfAccount(other->UniqueId()), (std::set<std::string>{"u3"}));
  const TEmailMsgRef fresh = repo.UnProcessedIncoming()->Items(0);
  EXPECT_TRUE(Store().IsProcessedDuplicate(*fresh, "u2", Remote->UniqueId()));
  EXPECT_FALSE(Store().IsProcessedDuplicate(*fresh, "u2", other->UniqueId()));
  EXPECT_EQ(repo.FindByUidl("u3"), repo.Pendhold()->Items(0));
  EXPECT_EQ(fresh->IndexEntry().StartedMark, kMarkFinished);
  EXPECT_TRUE(repo.Pendhold()->Items(0)->IndexEntry().Excepted);
  EXPECT_EQ(repo.ProcessedIncoming()->Items(0)->GetSize(), size);
  Remote->SetUidlStatus("u2", us_Deleted);
  EXPECT_TRUE(Store().IsExpunged(*repo.ProcessedIncoming()->Items(0)));
  for (TEmailMsgList* queue : repo.Queues())
    for (const TEmailMsgRef& msg : queue->Snapshot()) EXPECT_FALSE(msg->IsLoaded());
}

// A downloaded message is in the store only once its batch commits: before,
// its file is a hidden temporary one, its UIDL is not recorded, and only the
// presence check (which must not fetch it twice) knows it; after, it is in
// its queue as the server sent it, its UIDL recorded, its text released and
// the processing woken.
TEST_F(MailStoreTest, ADownloadedMessageIsStoredOnlyWhenItsBatchCommits) {
  int wakes = 0;
  Store().SetWaker(TMailStore::TWaker::Incoming, [&] { ++wakes; }, this);
  TEmailMsgList& queue = *Repository().UnProcessedIncoming();
  TDownloadedMessage message;
  message.Lines.SetText("Subject: Downloaded\r\nMessage-Id: <d@store>\r\n\r\nline\r\n");
  message.ReceivedLine = "Received: from server by us";
  message.Uidl = "d1";
  message.Account = Remote;
  message.Mailbox = "user@example.com";
  {
    TMailStore::TBatch batch(Store());
    const TEmailMsgRef msg = Store().StoreDownloaded(batch, message);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(SubjectsOnDisk(Folder(0)), (Lines{"(hidden)"}));
    EXPECT_TRUE(Store().HoldsUidl(Remote->UniqueId(), "d1"));
    EXPECT_EQ(Remote->GetUidlStatus("d1"), us_NonExistant);
    EXPECT_EQ(batch.MessageCount(), 1);
    EXPECT_EQ(batch.Commit(), "");
    ASSERT_EQ(queue.Count(), 1);
    EXPECT_EQ(queue.Items(0), msg);
    EXPECT_FALSE(msg->IsLoaded());
    EXPECT_EQ(wakes, 1);
  }
  Store().RemoveWaker(TMailStore::TWaker::Incoming, this);
  EXPECT_EQ(Remote->GetUidlStatus("d1"), us_Downloaded);
  EXPECT_EQ(SubjectsOnDisk(Folder(0)), (Lines{"Downloaded"}));
  EXPECT_EQ(MessagePartOf(ReadFileBytes(queue.Items(0)->GetFileName())),
            "Received: from server by us\r\nSubject: Downloaded\r\nMessage-Id: <d@store>\r\n\r\n"
            "line\r\n");
  EXPECT_EQ(queue.Items(0)->IndexEntry().Uidl, "d1");
  // A batch dropped before its commit stores nothing and records nothing.
  message.Uidl = "d2";
  {
    TMailStore::TBatch batch(Store());
    ASSERT_NE(Store().StoreDownloaded(batch, message), nullptr);
  }
  EXPECT_EQ(queue.Count(), 1);
  EXPECT_FALSE(Store().HoldsUidl(Remote->UniqueId(), "d2"));
  EXPECT_EQ(Remote->GetUidlStatus("d2"), us_NonExistant);
  EXPECT_EQ(SubjectsOnDisk(Folder(0)), (Lines{"Downloaded"}));
}

// A processed message's new text goes to processed-incoming at the commit,
// the old file stays in unprocessed-incoming until then, and the claim keeps
// everyone else away meanwhile.
TEST_F(MailStoreTest, AProcessedMessageReplacesItsOldFileAtTheCommit) {
  TMessageRepository& repo = Repository();
  const TEmailMsgRef msg = Saved(*repo.UnProcessedIncoming(), "Before", "p1", Remote);
  const TScopedClaimOwner owner;
  ASSERT_TRUE(msg->Lock(owner.Token(), "test"));
  {
    TMailStore::TBatch batch(Store());
    {
      TCriticalSectionGuard guard(msg->MessageLock());
      msg->GetHeader()->SetValue("Subject", "After");
    }
    msg->SetProperty(kPropStartedProcessing, kMarkProcessing);
    ASSERT_EQ(Store().CommitProcessed(batch, msg, owner.Token(), "test"),
              TMailStore::TIncomingEnd::Processed);
    EXPECT_EQ(msg->GetList(), repo.ProcessedIncoming());
    EXPECT_EQ(SubjectsOnDisk(Folder(0)), (Lines{"Before"}));
    EXPECT_EQ(SubjectsOnDisk(Folder(1)), (Lines{"(hidden)"}));
    EXPECT_EQ(batch.Commit(), "");
    EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
  }
  EXPECT_TRUE(SubjectsOnDisk(Folder(0)).empty());
  EXPECT_EQ(SubjectsOnDisk(Folder(1)), (Lines{"After"}));
  EXPECT_EQ(std::filesystem::path(msg->GetFileName()).parent_path().string(), Folder(1));
  EXPECT_EQ(ReadFileBytes(msg->GetFileName()).find(kPropStartedProcessing), std::string::npos);
}

// Processed batches that defer their writes and commit on a helper thread,
// as the incoming processing's do: nothing of a batch is on the disk before
// its commit, its claims hold until then, the commits run in turn, and each
// one's error is answered when the next is started (or waited for). A batch
// whose commit failed (here as a crash stops it, after its first flush)
// leaves its message where its file lies, as it was and unclaimed.
TEST_F(MailStoreTest, AsideCommitsWriteThereInTurnAndAnswerTheirErrors) {
  TMessageRepository& repo = Repository();
  const TScopedClaimOwner owner;
  const TEmailMsgRef first = Saved(*repo.UnProcessedIncoming(), "First", "a1", Remote);
  const TEmailMsgRef second = Saved(*repo.UnProcessedIncoming(), "Second", "a2", Remote);
  const auto processed = [&](const TEmailMsgRef& msg) {
    auto batch = std::make_unique<TMailStore::TBatch>(Store());
    batch->DeferWrites();
    EXPECT_TRUE(msg->Lock(owner.Token(), "test"));
    {
      TCriticalSectionGuard guard(msg->MessageLock());
      msg->GetHeader()->SetValue("X-Processed", "yes");
    }
    EXPECT_EQ(Store().CommitProcessed(*batch, msg, owner.Token(), "test"),
              TMailStore::TIncomingEnd::Processed);
    return batch;
  };
  TMailStore::TAsideCommit aside;
  EXPECT_EQ(aside.Wait(), "");
  auto batch = processed(first);
  EXPECT_TRUE(SubjectsOnDisk(Folder(1)).empty());
  CrashNextCommitForTests(1);
  EXPECT_EQ(aside.Start(std::move(batch)), "");
  EXPECT_TRUE(aside.Running());
  batch = processed(second);
  EXPECT_EQ(aside.Start(std::move(batch)), "crashed");  // the first's answer
  EXPECT_EQ(aside.Wait(), "");
  EXPECT_FALSE(aside.Running());
  CrashNextCommitForTests(0);

  EXPECT_EQ(first->GetList(), repo.UnProcessedIncoming());
  EXPECT_EQ(first->ClaimOwner(), kNoClaimOwner);
  EXPECT_EQ(SubjectsOnDisk(Folder(0)), (Lines{"First"}));
  EXPECT_EQ(ReadFileBytes(first->GetFileName()).find("X-Processed"), std::string::npos);
  EXPECT_EQ(second->GetList(), repo.ProcessedIncoming());
  EXPECT_EQ(second->ClaimOwner(), kNoClaimOwner);
  EXPECT_NE(ReadFileBytes(second->GetFileName()).find("X-Processed: yes"), std::string::npos);
  // The crashed commit's temporary file stays, beside its journal, for the
  // start-up to remove.
  EXPECT_EQ(SubjectsOnDisk(Folder(1)), (Lines{"Second"}));
  int temporary = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(StoreJournalFolder(kSingleUserName)))
    if (entry.path().filename().string().rfind('.', 0) == 0) ++temporary;
  EXPECT_GE(temporary, 1);
}

// The commits run one after the other on one helper thread that the aside
// commit keeps (a thread made for each commit may start late on a loaded
// machine, and the ESMTP server's reply waits for every commit); one still
// running when it goes is finished first.
TEST_F(MailStoreTest, AsideCommitsRunInTurnOnOneKeptThreadAndTheLastEndsBeforeItGoes) {
  // Counts the commits each thread has run: a thread made anew for a commit
  // starts from nothing (thread ids may be given out again, this may not).
  static thread_local int commitsOnThisThread = 0;
  std::vector<int> order;
  std::vector<int> counts;
  std::vector<bool> onMaker;
  {
    TMailStore::TAsideCommit aside;
    for (int k = 0; k < 4; ++k) {
      auto batch = std::make_unique<TMailStore::TBatch>(Store());
      batch->AfterCommit([&, k, maker = std::this_thread::get_id()] {
        order.push_back(k);
        counts.push_back(++commitsOnThisThread);
        onMaker.push_back(std::this_thread::get_id() == maker);
      });
      EXPECT_EQ(aside.Start(std::move(batch)), "");
    }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(onMaker, (std::vector<bool>(4, false)));
}

// The batch belongs to the message, not to a thread: a message open in a
// batch stages its moves there whichever thread makes them, while a message
// open in none moves at once, on the thread that has the batch, at the same
// moment. The commit closes the message, and so do a drop and a hand-over
// to an aside commit: what it does afterwards is not staged in a batch that
// is gone or committing.
TEST_F(MailStoreTest, AMessageStagesIntoTheBatchItIsOpenInWhicheverThreadWorksOnIt) {
  TMessageRepository& repo = Repository();
  const auto shown = [](int queue) {
    Lines subjects = SubjectsOnDisk(Folder(queue));
    subjects.erase(std::remove(subjects.begin(), subjects.end(), "(hidden)"), subjects.end());
    return subjects;
  };
  const TEmailMsgRef open = Saved(*repo.ProcessedIncoming(), "Open", "o1", Remote);
  const TEmailMsgRef alone = Saved(*repo.ProcessedIncoming(), "Alone", "o2", Remote);
  {
    TMailStore::TBatch batch(Store());
    batch.Open(open);
    std::thread([&] { EXPECT_TRUE(open->MoveToTrash(1, "staged")); }).join();
    EXPECT_TRUE(alone->SendToPendhold("at once"));
    EXPECT_EQ(shown(kProcessedIncomingQueue), (Lines{"Open"}));
    EXPECT_TRUE(shown(kTrashQueue).empty());
    EXPECT_EQ(shown(kPendholdQueue), (Lines{"Alone"}));
    EXPECT_FALSE(batch.Empty());
    EXPECT_EQ(batch.Commit(), "");
    EXPECT_EQ(open->OpenBatch(), nullptr);
    EXPECT_EQ(shown(kTrashQueue), (Lines{"Open"}));
    EXPECT_TRUE(shown(kProcessedIncomingQueue).empty());
    // Closed: its next move is made at once though the batch lives on.
    EXPECT_TRUE(open->SendToPendhold("after the commit"));
    EXPECT_EQ(shown(kPendholdQueue), (Lines{"Alone", "Open"}));
    EXPECT_TRUE(batch.Empty());
  }
  {
    TMailStore::TBatch batch(Store());
    batch.Open(alone);
    EXPECT_NE(alone->OpenBatch(), nullptr);
  }
  EXPECT_EQ(alone->OpenBatch(), nullptr);
  {
    auto batch = std::make_unique<TMailStore::TBatch>(Store());
    batch->Open(alone);
    TMailStore::TAsideCommit aside;
    EXPECT_EQ(aside.Start(std::move(batch)), "");
    EXPECT_EQ(alone->OpenBatch(), nullptr);
    EXPECT_EQ(aside.Wait(), "");
  }
}

// QUIT: the deletions are saved in the accounts file (durable) before any
// file goes, and the removals are flushed before the call returns, so the
// server's "+OK" follows them.
TEST_F(MailStoreTest, QuitSavesTheDeletionsBeforeTheFilesGoAndCommitsBeforeItReturns) {
  // The flushes are counted as syncfs writes them (one line each).
  const test::SyncMethodScope method(TSyncMethod::FileSystem);
  const std::string accountsPath = FRoot.Sub("QuorAccounts.txt");
  SetAccountsSaver([&] { return SaveAccountsFile(accountsPath, "user", false); });
  TMessageRepository& repo = Repository();
  const TEmailMsgRef kept = Saved(*repo.ProcessedIncoming(), "Kept", "q1", Remote);
  const TEmailMsgRef gone = Saved(*repo.ProcessedIncoming(), "Gone", "q2", Remote);
  const std::string goneFile = std::filesystem::path(gone->GetFileName()).filename().string();
  gone->FSetFlaggedDeleted(true);
  test::DurabilityRecording recording;
  TMailStore::TBatch quit(Store());
  EXPECT_EQ(Store().ExpungeOnQuit(quit, {gone}, {}, "Deleted by the mail reader"), "");
  SetAccountsSaver({});
  const Lines lines = recording.Lines();
  auto first = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }) -
           lines.begin();
  };
  const long accountsPlaced = first("Rename .QuorAccounts.txt");
  const long removal = first("Remove " + goneFile);
  ASSERT_LT(removal, static_cast<long>(lines.size()));
  ASSERT_LT(accountsPlaced, removal);
  EXPECT_EQ(std::count(lines.begin() + accountsPlaced, lines.begin() + removal, "Sync"), 1);
  EXPECT_EQ(lines.back(), "Sync");
  EXPECT_EQ(Remote->GetUidlStatus("q2"), us_Deleted);
  EXPECT_NE(ReadFileBytes(accountsPath).find("q2,2"), std::string::npos);
  EXPECT_EQ(SubjectsOnDisk(Folder(1)), (Lines{"Kept"}));
  EXPECT_EQ(repo.ProcessedIncoming()->Count(), 1);
  EXPECT_EQ(kept->GetList(), repo.ProcessedIncoming());
}

// What a crash leaves, and what Recover makes of it: the temporary files
// of writes that never finished go, marked messages go on (a finished one
// without its mark), what the reader deleted goes, and a join left beside
// its pieces joins the queue. (The journal of an interrupted commit is
// replayed too: durability_batch_test.)
TEST_F(MailStoreTest, RecoverPutsRightWhatACrashLeft) {
  TMessageRepository& repo = Repository();
  Saved(*repo.UnProcessedIncoming(), "Finished", "r1", Remote,
        {{kPropStartedProcessing, kMarkFinished}});
  Saved(*repo.UnProcessedIncoming(), "Raised", "r2", Remote, {{kPropExceptedProcessing, "1"}});
  Saved(*repo.UnProcessedIncoming(), "Waiting", "r3", Remote);
  Saved(*repo.ProcessedIncoming(), "Deleted", "r4", Remote);
  Remote->SetUidlStatus("r4", us_Deleted);
  test::WriteFileBytes(Folder(0) + "/.Waiting.eml.Ab12Cd", "half a write");
  {
    TEmailMsgRef joined = TEmailMsg::Create();
    joined->SetText("Subject: Joined\r\n\r\nwhole\r\n");
    joined->SetProperty(kPropPartialId, "set");
    ASSERT_TRUE(joined->SaveToNamedFile(GetPartialsDir(kSingleUserName) + "/" +
                                        EncodePartialMessageId("set") + ".joined"));
    joined->FSetFlaggedDeleted(true);
  }
  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  EXPECT_GE(Store().Recover(), 5);
  EXPECT_EQ(SubjectsOnDisk(Folder(0)), (Lines{"Joined", "Waiting"}));
  EXPECT_EQ(SubjectsOnDisk(Folder(1)), (Lines{"Finished", "Raised"}));
  for (const std::string& name : test::EmlFiles(Folder(1))) {
    const std::string bytes = ReadFileBytes(Folder(1) + "/" + name);
    EXPECT_EQ(bytes.find(kPropStartedProcessing), std::string::npos) << name;
    if (bytes.find("Raised") != std::string::npos) {
      EXPECT_NE(bytes.find(kPropExceptedProcessing), std::string::npos);
    }
  }
  EXPECT_EQ(Remote->GetUidlStatus("r4"), us_Deleted);
  TStringList partials;
  ListFilesInDir(GetPartialsDir(kSingleUserName), "*", false, 100, partials);
  EXPECT_EQ(partials.Count(), 0);
  EXPECT_EQ(Repository().UnProcessedIncoming()->Count(), 2);
  EXPECT_EQ(Repository().ProcessedIncoming()->Count(), 2);
}

// An older version hid the file of a message whose subject began with "."
// and fetched the message again at every start. At the next start the hidden
// file loads, and the extra copies of one message (same account and UIDL) in
// one queue go to the trash, logged, without the server's copy being
// deleted when the trash is emptied; copies in other queues or of another
// account's message stay.
TEST_F(MailStoreTest, RecoverMovesRepeatedCopiesOfAMessageToTheTrash) {
  TMessageRepository& repo = Repository();
  TRemoteAccountRef other = Local->RemoteAccounts->Add();
  const TEmailMsgRef hidden = Saved(*repo.ProcessedIncoming(), "profile tips", "p1", Remote);
  Saved(*repo.ProcessedIncoming(), "profile tips", "p1", Remote);
  Saved(*repo.ProcessedIncoming(), "profile tips", "p1", Remote);
  Saved(*repo.ProcessedIncoming(), "profile tips", "p1", other);
  Saved(*repo.ProcessedIncoming(), "no uidl", "", nullptr);
  Saved(*repo.ProcessedIncoming(), "no uidl", "", nullptr);
  Saved(*repo.Pendhold(), "profile tips", "p1", Remote);
  const std::string old = hidden->GetFileName();
  const std::string hiddenName = Folder(1) + "/.profile_tips(AEHWU).eml";
  EndMessageRepositoryModule();
  std::filesystem::rename(old, hiddenName);
  StartMessageRepositoryModule();
  test::LogRecorder log;
  EXPECT_GE(Store().Recover(), 2);

  TMessageRepository& again = Repository();
  ASSERT_EQ(again.ProcessedIncoming()->Count(), 4);
  EXPECT_EQ(again.ProcessedIncoming()->Items(0)->GetFileName(), hiddenName);
  EXPECT_EQ(again.Pendhold()->Count(), 1);
  ASSERT_EQ(again.Trash()->Count(), 2);
  int logged = 0;
  for (const auto& record : log.Records())
    logged += record.Text.find("to the trash: another copy of account " + Remote->UniqueId() +
                               "'s message p1") != std::string::npos;
  EXPECT_EQ(logged, 2);
  for (const TEmailMsgRef& msg : again.Trash()->Snapshot()) {
    EXPECT_EQ(msg->IndexEntry().Uidl, "p1");
    EXPECT_EQ(msg->DeleteCode(), 0);
    EXPECT_EQ(msg->DeleteReason(), kRepeatedCopyReason);
  }
  for (const TEmailMsgRef& msg : again.Trash()->Snapshot())
    EXPECT_TRUE(msg->Obliterate(msg->DeleteCode() != 0, msg->DeleteReason()));
  EXPECT_NE(Remote->GetUidlStatus("p1"), us_Deleted);
  // A second start finds nothing more to move.
  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  Store().Recover();
  EXPECT_EQ(Repository().ProcessedIncoming()->Count(), 4);
  EXPECT_EQ(Repository().Trash()->Count(), 0);
}

// A processed message whose file was emptied or cut, or whose side record is
// no record, is never served after a restart: its file is set aside under a
// name that says so (its bytes kept), and it comes back whole from its raw
// backup when that is whole (and its side record names it); otherwise what
// is left of it is held with a note, without its UIDL, so that the download
// fetches the server's copy again (the account still records it
// downloaded, and the store holds it nowhere). A second start changes
// nothing more.
TEST_F(MailStoreTest, DamagedMessageFilesAreSetAsideAndNeverServed) {
  enum class Damage { Emptied, Cut, RecordGarbage };
  enum class Backup { Whole, Cut, Gone };
  struct Row {
    const char* Case;
    Damage What;
    Backup Copy;
    bool Restored;  // else held
  } rows[] = {
      // An empty file names no side record, so no backup either.
      {"emptied, backup whole", Damage::Emptied, Backup::Whole, false},
      {"cut, backup whole", Damage::Cut, Backup::Whole, true},
      {"cut, backup cut", Damage::Cut, Backup::Cut, false},
      {"cut, no backup", Damage::Cut, Backup::Gone, false},
      {"side record garbage, backup whole", Damage::RecordGarbage, Backup::Whole, false},
      {"side record garbage, no backup", Damage::RecordGarbage, Backup::Gone, false},
  };
  const std::string body = "first line\r\n" + std::string(3000, 'x') + "\r\nlast line\r\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    test::EmptyEveryQueue();
    Remote->SetUidlStatus("d1", us_NonExistant);
    TMessageRepository& repo = Repository();
    std::string file;
    std::string backup;
    std::int32_t recordId = 0;
    {
      TMailStore::TBatch batch(Store());
      TDownloadedMessage download;
      download.Lines.SetText(MailText("Damaged", "d1@store", body));
      download.Uidl = "d1";
      download.Account = Remote;
      download.ReceivedLine = "Received: from server by here; 1 Jan 2026 00:00:00 +0000";
      const TEmailMsgRef msg = Store().StoreDownloaded(batch, std::move(download));
      ASSERT_TRUE(msg);
      ASSERT_EQ(batch.Commit(), "");
      ASSERT_TRUE(repo.MoveMailMessage(msg, repo.UnProcessedIncoming(), repo.ProcessedIncoming()));
      file = msg->GetFileName();
      backup = msg->GetInfoValue(TEmailInfoKey::BackupFile);
      recordId = msg->GetContentId();
    }
    ASSERT_FALSE(backup.empty());
    ASSERT_EQ(Remote->GetUidlStatus("d1"), us_Downloaded);
    const std::string backupPath = StoreFilePath(TStoreFileKind::Backup, kSingleUserName, backup);
    const std::string wholeBackup = ReadFileBytes(backupPath);
    EndMessageRepositoryModule();
    const std::string before = ReadFileBytes(file);
    std::string damaged = before;
    switch (row.What) {
      case Damage::Emptied:
        damaged.clear();
        break;
      case Damage::Cut:
        damaged.resize(before.size() / 2);
        break;
      case Damage::RecordGarbage:
        test::WriteFileBytes(SideRecordPath(recordId), std::string("\x8f\x01=\xfe\r\x00zz\xc3", 9));
        break;
    }
    test::WriteFileBytes(file, damaged);
    if (row.Copy == Backup::Cut) test::WriteFileBytes(backupPath, wholeBackup.substr(0, 100));
    if (row.Copy == Backup::Gone) std::filesystem::remove(backupPath);
    StartMessageRepositoryModule();
    test::LogRecorder log;
    Store().Recover();

    TMessageRepository& again = Repository();
    EXPECT_EQ(again.ProcessedIncoming()->Count(), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(ReadFileBytes(file + kDamagedFileSuffix), damaged);
    int logged = 0;
    for (const auto& record : log.Records())
      logged += record.Text.find(file + " is damaged") != std::string::npos &&
                record.Text.find("set aside as") != std::string::npos;
    EXPECT_EQ(logged, 1);
    if (row.Restored) {
      ASSERT_EQ(again.UnProcessedIncoming()->Count(), 1);
      EXPECT_EQ(again.Pendhold()->Count(), 0);
      const TEmailMsgRef back = again.UnProcessedIncoming()->Items(0);
      EXPECT_EQ(back->KnownIndexEntry().Uidl, "d1");
      TStringList text;
      ASSERT_TRUE(back->GetRawText(text, true));
      EXPECT_EQ(text.Text(), wholeBackup);
      EXPECT_TRUE(Store().HoldsUidl(Remote->UniqueId(), "d1"));
    } else {
      EXPECT_EQ(again.UnProcessedIncoming()->Count(), 0);
      ASSERT_EQ(again.Pendhold()->Count(), 1);
      const TEmailMsgRef held = again.Pendhold()->Items(0);
      EXPECT_NE(held->GetInfoValue(TEmailInfoKey::PendholdText).find("damaged"),
                std::string::npos);
      EXPECT_NE(held->KnownIndexEntry().Uidl, "d1");
      // The download finds d1 on the server and nowhere here: it fetches it.
      EXPECT_FALSE(Store().HoldsUidl(Remote->UniqueId(), "d1"));
      EXPECT_EQ(Remote->GetUidlStatus("d1"), us_Downloaded);
      if (row.What == Damage::RecordGarbage) {
        TStringList text;
        ASSERT_TRUE(held->GetRawText(text, true));
        EXPECT_EQ(text.Text(), test::MessagePartOf(before));
      }
    }

    // Once set aside, nothing more happens.
    const int unprocessed = again.UnProcessedIncoming()->Count();
    EndMessageRepositoryModule();
    StartMessageRepositoryModule();
    Store().Recover();
    EXPECT_EQ(Repository().UnProcessedIncoming()->Count(), unprocessed);
    EXPECT_EQ(Repository().Pendhold()->Count(), row.Restored ? 0 : 1);
    EXPECT_EQ(Repository().ProcessedIncoming()->Count(), 0);
  }
}

}  // namespace
}  // namespace halvorn
