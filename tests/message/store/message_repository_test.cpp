/*
 * Tests a message repository whose six queues are backed by six folders, mostly by checking three
 * things after an operation: the queue in memory, the file on disk and the change codes posted for
 * the queues. The fixtures build on one another: the base one records posts, RepositoryMoves adds
 * a local and a remote account, and EmailMsgRealQueues runs the message's own operations on the
 * same setup. Time, options and random draws are set inside the tests, so expiry dates, purges and
 * name clashes can be repeated. Locks and claims that must belong to somebody else are taken on
 * helper threads, which signal through atomics and are joined before the test ends.
 */
#include "message/store/message_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/random_source.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/unique_paths.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "repository_test_support.h"
#include "support/store_test_support.h"
#include "support/string_list_helpers.h"

namespace halvorn {
namespace {

using test::Lines;
using test::MailText;
using test::MessagePartOf;
using test::ReadFileBytes;
using test::WriteMessageFile;

// Shared fixture. Codes() empties the recorder as it reads, so a test calls it once to discard the
// posts of its own setup and again after the step it examines.
class MessageRepositoryTest : public test::RepositoryTest {
 protected:
  // The codes posted for each queue of the repository since the last call,
  // by queue name.
  std::map<std::string, std::vector<int>> Codes() {
    // A queue without posts gets no entry, so an empty map means that nothing was posted for any
    // of the six queues.
    std::map<std::string, std::vector<int>> codes;
    // A post carries the queue's address in WParam and the code in LParam. The address is compared
    // with the repository's present queues and never dereferenced, so a post for some other queue
    // is dropped. Codes of one queue keep their order, but the map loses the order between queues.
    for (const auto& post : FPosts.TakePosts(WM_QUEUE_CHANGED)) {
      for (TEmailMsgList* queue : Repository().Queues()) {
        if (post.WParam == reinterpret_cast<TMessageParam>(queue))
          codes[queue->Name()].push_back(static_cast<int>(post.LParam));
      }
    }
    return codes;
  }

  // Gives the last folder of the path, which equals the queue's name for the folders compared in
  // these tests, as in ".../Trash/x.eml" giving "Trash".
  static std::string FolderOf(const TEmailMsgRef& msg) {
    return std::filesystem::path(msg->GetFileName()).parent_path().filename().string();
  }

  // A message created in the queue and saved.
  static TEmailMsgRef Saved(TEmailMsgList* queue, const std::string& subject) {
    // Creating the message with a queue puts it in that queue at once; saving then gives it a file
    // in the queue's folder. A failed save is reported but the message is still returned, so the
    // caller's checks go on.
    TEmailMsgRef msg = TEmailMsg::Create(queue);
    msg->SetText(MailText(subject, subject + "@example.com"));
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }

  test::PostRecorder FPosts;
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(MessageRepositoryTest, TheFirstCallLoadsTheSixFoldersWithoutReadingAFile) {
  const std::string user = kSingleUserName;
  const std::string folders[] = {GetUnprocessedIncomingDir(user),
                                 GetProcessedIncomingDir(user),
                                 GetUnprocessedOutgoingDir(user),
                                 GetProcessedOutgoingDir(user),
                                 GetPendholdDir(user),
                                 GetTrashDir(user)};
  // Folder i gets i + 1 messages, one in the first and six in the last, so a queue loaded from the
  // wrong folder shows a wrong count. Odd numbers end in ".EML", which makes the count depend on
  // the extension being matched in either case.
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k <= i; ++k)
      WriteMessageFile(folders[i], "m" + std::to_string(k) + (k % 2 ? ".EML" : ".eml"),
                       MailText("queue " + std::to_string(i), ""));
    // Neither this hidden leftover nor the message in the subfolder may be loaded; either would
    // raise the count above i + 1.
    WriteMessageFile(folders[i], ".m0.eml.Ab12Cd", "left by an interrupted save");
    WriteMessageFile(folders[i] + "/sub", "inner.eml", MailText("inner", ""));
  }
  std::vector<std::string> progress;
  // The callback is registered for this thread, so the load must run on the same thread for its
  // texts to be collected. Empty texts are left out of the comparison.
  RegisterThreadCallback([&](const std::string& text, int, int) {
    if (!text.empty()) progress.push_back(text);
    return false;
  });
  // The name asked for makes no difference: "somebody" and "somebody else" get one object, and its
  // own user name is kSingleUserName.
  TMessageRepository* repository = GetMessageRepository("somebody");
  UnregisterThreadCallback();
  ASSERT_NE(repository, nullptr);
  EXPECT_EQ(GetMessageRepository("somebody else"), repository);
  EXPECT_EQ(GlobalMsgReposList().Count(), 1);
  EXPECT_EQ(GlobalMsgReposList().Items(0), repository);
  EXPECT_EQ(repository->UserName(), kSingleUserName);
  // Compares the whole sequence, so a text that is missing, repeated or out of order fails.
  EXPECT_EQ(progress, Lines(std::begin(kLoadingTexts), std::end(kLoadingTexts)));
  const Lines names = {"UnProcessedIncoming", "ProcessedIncoming", "UnprocessedOutGoing",
                       "ProcessedOutGoing",   "Pendhold",          "Trash"};
  for (int i = 0; i < 6; ++i) {
    TEmailMsgList* queue = repository->Queues()[i];
    SCOPED_TRACE(queue->Name());
    EXPECT_EQ(queue->Name(), names[i]);
    EXPECT_EQ(queue->Folder(), folders[i]);
    EXPECT_EQ(queue->UserName(), kSingleUserName);
    ASSERT_EQ(queue->Count(), i + 1);
    // Loading a folder lists its files without reading them, so right after the load no message
    // has its content in memory.
    for (const TEmailMsgRef& msg : queue->Snapshot()) EXPECT_FALSE(msg->IsLoaded());
    // The developer commands load a folder again: nothing is added twice.
    EXPECT_TRUE(queue->LoadFolder(folders[i]));
    EXPECT_EQ(queue->Count(), i + 1);
  }
  EXPECT_EQ(repository->UnProcessedIncoming(), repository->Queues()[0]);
  EXPECT_EQ(repository->Trash(), repository->Queues()[5]);
  // The accounts' user ids load the same repository.
  GlobalLocalAccounts().Add()->SetUserId("someone");
  // An account with another user id now exists, yet the list must still hold a single repository.
  LoadAllRepositories();
  EXPECT_EQ(GlobalMsgReposList().Count(), 1);
}

TEST_F(MessageRepositoryTest, TwoThreadsAskingAtOnceGetOneRepository) {
  // Fifty files give the load some length, so that the four calls are likely to overlap. A second
  // load running beside the first would show as a different pointer or a count other than 50.
  for (int k = 0; k < 50; ++k)
    WriteMessageFile(GetUnprocessedIncomingDir(kSingleUserName), std::to_string(k) + ".eml",
                     MailText("m", ""));
  // Sized before the threads start and never resized, so the reference each thread writes through
  // stays valid and no two threads share an element.
  std::vector<TMessageRepository*> answers(4);
  std::vector<std::thread> threads;
  for (auto& answer : answers)
    threads.emplace_back([&answer] { answer = GetMessageRepository("x"); });
  for (std::thread& thread : threads) thread.join();
  for (TMessageRepository* answer : answers) EXPECT_EQ(answer, answers[0]);
  EXPECT_EQ(answers[0]->UnProcessedIncoming()->Count(), 50);
}

// ---------------------------------------------------------------------------
// Moves, holds, trash and obliteration

// A local account with one remote account (Local, Remote).
class RepositoryMoves : public MessageRepositoryTest, public test::OneRemoteAccount {};

TEST_F(RepositoryMoves, MovesHoldsAndTheTrashActOnDiskAndInMemory) {
  const TDateTime now = EncodeDateTime(2006, 2, 3, 10, 0, 0);
  ScopedClockForTests clock(now);
  TMessageRepository& repo = Repository();
  TEmailMsgRef msg = Saved(repo.UnProcessedIncoming(), "moved");
  msg->FSetUidl("U7");
  msg->FSetSourceRemoteAccount(Remote);
  const std::string firstPath = msg->GetFileName();
  // Discards the posts caused by creating and saving the message, so the next call shows those of
  // the moves alone.
  Codes();

  // A move to the queue the message is already in succeeds and does nothing: same path, no posts.
  EXPECT_TRUE(repo.MoveMailMessage(msg, repo.UnProcessedIncoming(), repo.UnProcessedIncoming()));
  // The source named must be the queue that holds the message. It lies in UnProcessedIncoming, so
  // a move from ProcessedIncoming is refused and leaves path and queues as they were.
  EXPECT_FALSE(repo.MoveMailMessage(msg, repo.ProcessedIncoming(), repo.Trash()));
  EXPECT_EQ(msg->GetFileName(), firstPath);
  EXPECT_TRUE(Codes().empty());

  EXPECT_TRUE(repo.MoveMailMessage(msg, repo.UnProcessedIncoming(), repo.ProcessedIncoming()));
  EXPECT_EQ(msg->GetList(), repo.ProcessedIncoming());
  EXPECT_EQ(FolderOf(msg), "ProcessedIncoming");
  EXPECT_FALSE(std::filesystem::exists(firstPath));
  EXPECT_EQ(repo.UnProcessedIncoming()->Count(), 0);
  // One move posts one code to each side. The expected map is sorted by name, so it doesn't say
  // which of the two was posted first.
  EXPECT_EQ(Codes(),
            (std::map<std::string, std::vector<int>>{{"ProcessedIncoming", {qc_Added}},
                                                     {"UnProcessedIncoming", {qc_Removed}}}));

  // Held with two reasons; the expiry is the release time.
  EXPECT_TRUE(repo.SendToPendhold(msg, "First reason\r\n\r\nSecond, with a comma\r\n"));
  EXPECT_TRUE(msg->IsInPendhold());
  EXPECT_EQ(FolderOf(msg), "Pendhold");
  TStringList reasons;
  reasons.SetCommaText(msg->GetInfoValue(TEmailInfoKey::PendholdText));
  EXPECT_EQ(reasons.ToVector(), (Lines{"First reason", "Second, with a comma"}));
  // Times are counted in days, so the release lies ten days after the hold. The tolerance 2.0 /
  // 86400 is two seconds and leaves room for rounding of the stored time.
  EXPECT_NEAR(msg->GetSendTime(), now + 10, 2.0 / 86400);
  EXPECT_EQ(Codes(), (std::map<std::string, std::vector<int>>{
                         {"Pendhold", {qc_Added}}, {"ProcessedIncoming", {qc_Removed}}}));

  // Held again later: the reasons follow "Also:", the expiry stays.
  {
    // Three days on, a newly computed expiry would be now + 13, so the check against now + 10
    // below tells a kept expiry from a renewed one.
    ScopedClockForTests later(now + 3);
    // "First reason" is already recorded, so of these two lines just "Third" is added after
    // "Also:".
    EXPECT_TRUE(repo.SendToPendhold(msg, "Third\r\nFirst reason"));
  }
  reasons.SetCommaText(msg->GetInfoValue(TEmailInfoKey::PendholdText));
  EXPECT_EQ(reasons.ToVector(), (Lines{"First reason", "Second, with a comma", "Also:", "Third"}));
  EXPECT_NEAR(msg->GetSendTime(), now + 10, 2.0 / 86400);
  EXPECT_EQ(msg->GetList(), repo.Pendhold());
  // The message was in Pendhold before and after, so no queue changed and nothing is posted.
  EXPECT_TRUE(Codes().empty());

  // To the trash, twice; then removed for good.
  EXPECT_TRUE(repo.SendToTrash(msg, 4, "Junk"));
  EXPECT_TRUE(msg->IsInTrash());
  EXPECT_EQ(FolderOf(msg), "Trash");
  EXPECT_EQ(msg->DeleteCode(), 4);
  EXPECT_EQ(msg->DeleteReason(), "Junk");
  // Goes through the message instead of the repository. Being in the trash already, it keeps its
  // single file, while the code and reason are replaced by the new ones.
  EXPECT_TRUE(msg->MoveToTrash(5, "Again"));
  EXPECT_EQ(msg->DeleteCode(), 5);
  EXPECT_EQ(test::EmlFiles(repo.Trash()->Folder()).size(), 1u);
  const std::string trashPath = msg->GetFileName();
  // Needs the uidl and remote account set at the start of the test: with true as first argument
  // the account must afterwards list "U7" as deleted, besides the file and the queue entry being
  // gone.
  EXPECT_TRUE(msg->Obliterate(true, "Cull"));
  EXPECT_EQ(Remote->GetUidlStatus("U7"), us_Deleted);
  EXPECT_FALSE(std::filesystem::exists(trashPath));
  for (TEmailMsgList* queue : repo.Queues()) EXPECT_EQ(queue->Count(), 0);

  // A message of no queue is neither held nor trashed.
  TEmailMsgRef loose = TEmailMsg::Create();
  loose->SetText(MailText("loose", ""));
  // No queue contains this message, so there is nothing to move it from; both calls return false
  // and leave its list null.
  EXPECT_FALSE(repo.SendToPendhold(loose, "why"));
  EXPECT_FALSE(repo.SendToTrash(loose, 1, "why"));
  EXPECT_EQ(loose->GetList(), nullptr);
  loose->FSetFlaggedDeleted(true);
}

// A message whose queue is not its own is found where it lies.
// The name a moved file is given is drawn without a look at the disk: a
// file that already has it stays as it is, and the moved one goes under a
// name drawn again, whether the rename is done at once or by a batch's
// commit (which draws on its own thread, after the mover's call returned).
TEST_F(RepositoryMoves, AMoveToANameTakenOnTheDiskDrawsAgainAndReplacesNothing) {
  TMessageRepository& repo = Repository();
  const std::string folder = GetProcessedIncomingDir(kSingleUserName);
  // Runs the same clash twice: without a batch the rename happens inside the move, with one it
  // waits for the commit.
  for (const bool inBatch : {false, true}) {
    SCOPED_TRACE(inBatch ? "in a batch" : "at once");
    TEmailMsgRef msg = Saved(repo.UnProcessedIncoming(), "taken");
    const std::string from = msg->GetFileName();
    const std::uint64_t seed = inBatch ? 7 : 8;
    // Seeding, drawing a name and seeding again with the same value makes the move draw the very
    // name just occupied. A draw added between the second seeding and the move would shift the
    // sequence, and the clash would no longer occur.
    SeedRandomForThisThread(seed);
    std::string taken;
    DrawRenameTarget(folder, "taken", ".eml", taken);
    // The foreign content is what shows later that the file wasn't overwritten.
    ASSERT_TRUE(test::WriteFileBytes(taken, "someone else's"));
    SeedRandomForThisThread(seed);
    TDurabilityBatch batch;
    bool moved = false;
    {
      // The inner block ends this object before the commit below. A null batch stands for the case
      // where the move does its rename at once.
      const TOpenDuring open(*msg, inBatch ? &batch : nullptr);
      moved = repo.MoveMailMessage(msg, repo.UnProcessedIncoming(), repo.ProcessedIncoming());
    }
    ASSERT_TRUE(moved);
    // Until the commit the message still reports its old path, although the move has already
    // returned true.
    if (inBatch) {
      // Drawn by the move, found taken by the commit's rename.
      EXPECT_EQ(msg->GetFileName(), from);
      std::string error;
      // Another thread has a random sequence of its own, so the name drawn after the clash doesn't
      // continue the sequence seeded above.
      std::thread commit([&] { error = batch.Commit(); });
      commit.join();
      EXPECT_EQ(error, "");
    }
    EXPECT_EQ(ReadFileBytes(taken), "someone else's");
    EXPECT_NE(msg->GetFileName(), taken);
    EXPECT_EQ(FolderOf(msg), "ProcessedIncoming");
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_NE(ReadFileBytes(msg->GetFileName()).find("Subject: taken"), std::string::npos);
  }
}

TEST_F(RepositoryMoves, HoldingFindsTheQueueThatHoldsTheMessage) {
  TMessageRepository& repo = Repository();
  TEmailMsgRef msg = Saved(repo.ProcessedOutGoing(), "out");
  // Its own queue forgotten (as a queue of another repository would be).
  msg->SetList(nullptr);
  EXPECT_TRUE(repo.SendToPendhold(msg, "r"));
  EXPECT_EQ(msg->GetList(), repo.Pendhold());
  EXPECT_EQ(repo.ProcessedOutGoing()->Count(), 0);
  EXPECT_EQ(FolderOf(msg), "Pendhold");
}

TEST_F(RepositoryMoves, SearchesOverTheSixQueues) {
  TMessageRepository& repo = Repository();
  TEmailMsgRef incoming = Saved(repo.UnProcessedIncoming(), "a");
  TEmailMsgRef held = Saved(repo.Pendhold(), "b");
  TEmailMsgRef claimed = Saved(repo.ProcessedIncoming(), "c");
  TEmailMsgRef failure = Saved(repo.ProcessedIncoming(), "d");
  // Two messages in different queues share a uidl on purpose. UnProcessedIncoming comes before
  // Pendhold in the queue order, and the lookups below must settle on the message there.
  incoming->FSetUidl("dup");
  held->FSetUidl("dup");
  claimed->FSetUidl("claimed");
  EXPECT_EQ(repo.FindByUidl("dup"), incoming);
  EXPECT_EQ(repo.FindById(held->GetContentId()), held);
  EXPECT_EQ(GlobalMsgReposList().FindMessageById(claimed->GetContentId()), claimed);
  EXPECT_EQ(FindMessageByContentId(-1), nullptr);

  TScopedClaimOwner owner;
  // The claim belongs to the token, not to the thread: it is still in force after the thread that
  // took it has been joined.
  std::thread([&] { claimed->Lock(owner.Token(), "session"); }).join();
  TStringList uidls;
  uidls.SetCommaText("dup,claimed,missing");
  // Of the three uidls one counts: "dup" flags the first match and leaves the held message alone,
  // "claimed" is passed over because of its claim, and "missing" matches nothing.
  EXPECT_EQ(repo.FlagDeletedByUidls(uidls), 1);
  EXPECT_TRUE(incoming->IsFlaggedDeleted());
  EXPECT_FALSE(held->IsFlaggedDeleted());
  EXPECT_FALSE(claimed->IsFlaggedDeleted());

  // Only an unread temporary notice about the message counts (an earlier
  // version's, without a kind, too): never a permanent one, another
  // message's, one the reader deleted, nor a mark written otherwise.
  struct NoticeRow {
    const char* Notice;
    const char* FailedUidl;
    const char* Kind;
    bool Deleted;
    bool Counts;
  };
  const NoticeRow rows[] = {
      {"SMTP", "m1", "Temporary", false, true}, {"SMTP", "m1", "", false, true},
      {"SMTP", "m1", "Permanent", false, false}, {"SMTP", "m2", "Temporary", false, false},
      {"smtp", "m1", "Temporary", false, false}, {"SMTP", "m1", "Temporary", true, false},
  };
  // Checked before any property is set, so a message without the marks is seen not to count.
  EXPECT_FALSE(repo.HasSmtpFailureNotice("m1"));
  for (const NoticeRow& row : rows) {
    SCOPED_TRACE(std::string(row.Notice) + "|" + row.FailedUidl + "|" + row.Kind + "|" +
                 (row.Deleted ? "deleted" : "unread"));
    failure->SetProperty(kPropFailureNotice, row.Notice);
    failure->SetProperty(kPropFailedUidl, row.FailedUidl);
    failure->SetProperty(kPropFailureKind, row.Kind);
    failure->FSetFlaggedDeleted(row.Deleted);
    // One message is rewritten for each row, so the answer rests on that row alone. The row "smtp"
    // differs from the first in letter case only and doesn't count.
    EXPECT_EQ(repo.HasSmtpFailureNotice("m1"), row.Counts);
  }
  // The last row left the notice deleted. Clearing the flag makes it count again, so the empty
  // uidl below is refused for being empty and not for want of a notice.
  failure->FSetFlaggedDeleted(false);
  EXPECT_FALSE(repo.HasSmtpFailureNotice(""));

  TRemoteAccountRef successor = Local->RemoteAccounts->Add();
  held->FSetSourceRemoteAccount(Remote);
  failure->FSetSourceRemoteAccount(Remote);
  // The held message and the failure notice are the two whose source is Remote; the result is the
  // number of messages handed to the successor.
  EXPECT_EQ(repo.ReassignRemoteAccount(Remote->UniqueId(), successor), 2);
  EXPECT_EQ(held->GetSourceRemoteAccount(), successor);

  // ReleaseMessageLocks frees the claims of the owner, and only those.
  TScopedClaimOwner other;
  ASSERT_TRUE(failure->Lock(other.Token(), "other"));
  // Two owners hold claims at this point. Releasing by the first token must free its claim and
  // leave the other owner's in place.
  ReleaseMessageLocks(owner.Token(), "ended");
  EXPECT_EQ(claimed->ClaimOwner(), kNoClaimOwner);
  EXPECT_EQ(failure->ClaimOwner(), other.Token());
  incoming->FSetFlaggedDeleted(false);
}

// ---------------------------------------------------------------------------
// The processing threads' choices and the counts over all repositories

// An address check that runs until it is told to stop.
class SpinningRepositoryCheck : public TQuorThread {
 public:
  // Written by the test thread while the check polls it, hence atomic. Unless it is set, Execute
  // never returns and the check never counts as done.
  std::atomic<bool> Stop{false};

 protected:
  void Execute() override {
    while (!Stop) std::this_thread::yield();
  }
};

// Builds one queue with every kind of message and changes one condition at a time, asking after
// each change which message is chosen. The order expected is: visited with its check ended,
// visited with its check running, unvisited; equal ones go by queue order.
TEST_F(MessageRepositoryTest, TheNextIncomingMessageIsAnEligibleOneVisitedFirst) {
  TMessageRepository& repo = Repository();
  TScopedClaimOwner owner;
  struct Row {
    const char* name;
    bool flagged, locked, claimed, visited;
  };
  // In queue order. A locked, claimed or flagged message is never chosen.
  const Row rows[] = {
      {"flagged", true, false, false, true},  {"locked", false, true, false, true},
      {"claimed", false, false, true, true},  {"plain", false, false, false, false},
      {"visited", false, false, false, true}, {"second plain", false, false, false, false},
  };
  std::map<std::string, TEmailMsgRef> m;
  for (const Row& row : rows) {
    TEmailMsgRef msg = TEmailMsg::Create(repo.UnProcessedIncoming());
    msg->SetText(MailText(row.name, ""));
    // PrefetchDone is what makes a message count as visited. The three ineligible messages have it
    // set too, so they would win by rank if their flag, lock or claim were ignored.
    msg->PrefetchDone = row.visited;
    if (row.flagged) msg->FSetFlaggedDeleted(true);
    if (row.claimed) std::thread([&] { msg->Lock(owner.Token(), "x"); }).join();
    m[row.name] = msg;
  }
  // Turns the answer into its row name so that a failure is readable: "none" for null, "?" for a
  // message not in the table.
  auto name = [&](const TEmailMsgRef& msg) {
    for (const auto& [key, value] : m)
      if (value == msg) return key;
    return std::string(msg ? "?" : "none");
  };
  std::atomic<bool> holding{false}, release{false};
  // The lock is held by another thread while this one asks for the next message. The flag
  // "holding" is awaited first; otherwise the choice could run before the lock is taken.
  std::thread holder([&] {
    TCriticalSectionGuard guard(m["locked"]->MessageLock());
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();

  // "plain" stands earlier in the queue, but a visited message comes before an unvisited one.
  EXPECT_EQ(name(GetNextIncomingToProcess()), "visited");
  // A visited message whose address check still runs comes after one whose
  // check has ended, but before the unvisited ones.
  SpinningRepositoryCheck* check = CreateQuorThread<SpinningRepositoryCheck>(false);
  // The handle is kept because it is needed after the check has ended, both to detach the thread
  // from the message and to free it.
  const TThreadHandle handle = check->Handle();
  m["visited"]->SetAddressCheckThread(handle);
  ASSERT_FALSE(m["visited"]->AddressCheckDone());
  EXPECT_EQ(name(GetNextIncomingToProcess()), "visited");
  m["second plain"]->PrefetchDone = true;
  // Both are visited now, and the one with no check running wins although it stands later in the
  // queue.
  EXPECT_EQ(name(GetNextIncomingToProcess()), "second plain");
  check->Stop = true;
  ASSERT_TRUE(test::Eventually([&] { return m["visited"]->AddressCheckDone(); }));
  // With the check ended the two rank alike again, and the earlier one in the queue is chosen.
  EXPECT_EQ(name(GetNextIncomingToProcess()), "visited");
  // The message lets go of the handle before the thread is freed, so it never refers to a thread
  // that is gone.
  m["visited"]->SetAddressCheckThread({});
  FreeThreadByHandle(handle);
  m["visited"]->PrefetchDone = false;
  m["second plain"]->PrefetchDone = false;
  EXPECT_EQ(name(GetNextIncomingToProcess()), "plain");
  // The holder must be released and joined before the test returns: it uses the local map and
  // flags by reference, and destroying a joinable std::thread ends the program.
  release = true;
  holder.join();
  for (const auto& [key, msg] : m) msg->FSetFlaggedDeleted(true);
  EXPECT_EQ(GetNextIncomingToProcess(), nullptr);
}

TEST_F(MessageRepositoryTest, OutgoingChoicesAndCountsOverTheRepositories) {
  const TDateTime now = EncodeDateTime(2006, 2, 3, 10, 0, 0);
  ScopedClockForTests clock(now);
  // A hold of 600 seconds is ten minutes, the limit against which the send times below are sorted
  // into soon and later.
  SetOptions([](TProcessingOptions& o) { o.NumSecsDelay = 600; });
  TMessageRepository& repo = Repository();
  const double minute = 1.0 / (24 * 60);
  std::vector<TEmailMsgRef> out;
  // The last one was held a second ago as the ESMTP server holds mail: the
  // hold and one step of the stored send time.
  for (double in : {30.0, 5.0, -1.0, -2.0, 10.0 + (kSendTimeStepSeconds - 1) / 60}) {
    out.push_back(Saved(repo.UnprocessedOutGoing(), "out"));
    out.back()->FSetSendTime(now + in * minute);
  }
  // This one is overdue by a minute but flagged, so it is neither chosen nor counted, which leaves
  // out[3] as the only message due.
  out[2]->FSetFlaggedDeleted(true);
  EXPECT_EQ(GetNextOutgoingToSend(), out[3]);

  std::int32_t due = 0, soon = 0, later = 0;
  CountUnprocessedOutgoing(due, soon, later);
  // Due is the message at -2 minutes. Soon are the one at 5 and the last, which lies just past ten
  // minutes and still counts because of the added step. Later is the one at 30.
  EXPECT_EQ(std::make_tuple(due, soon, later), std::make_tuple(1, 2, 1));
  SendOutgoingNow();
  // A second later the messages sent now are due.
  ScopedClockForTests second(now + 1.0 / 86400);
  CountUnprocessedOutgoing(due, soon, later);
  // The two that were soon have joined the one already due. The message at 30 minutes keeps its
  // time, so sending now reaches just those within the hold.
  EXPECT_EQ(std::make_tuple(due, soon, later), std::make_tuple(3, 0, 1));
  // Among due messages the queue order decides: out[1] stands before out[3], which was due
  // earlier.
  EXPECT_EQ(GetNextOutgoingToSend(), out[1]);

  TEmailMsgRef failed = Saved(repo.ProcessedOutGoing(), "failed");
  failed->FSetSendTime(now + 60 * minute);
  CountProcessedOutgoing(due, soon, later);
  EXPECT_EQ(std::make_tuple(due, soon, later), std::make_tuple(0, 0, 1));
  // The failed message was an hour away; the retry makes it due without moving the clock.
  RetryFailedOutgoing();
  CountProcessedOutgoing(due, soon, later);
  EXPECT_EQ(std::make_tuple(due, soon, later), std::make_tuple(1, 0, 0));

  Saved(repo.UnProcessedIncoming(), "in");
  // Flagged as deleted, so this second message stays out of the count.
  Saved(repo.UnProcessedIncoming(), "in")->FSetFlaggedDeleted(true);
  EXPECT_EQ(CountUnprocessedIncoming(), 1);
  std::int32_t read = 0, unread = 0;
  Saved(repo.ProcessedIncoming(), "in");
  CountProcessedIncoming(read, unread);
  EXPECT_EQ(std::make_pair(read, unread), std::make_pair(0, 1));
}

// ---------------------------------------------------------------------------
// The user name

TEST_F(MessageRepositoryTest, ANewUserIdOfTheLocalAccountRenamesTheRepository) {
  // The first id given to the new account leaves the repository's name alone; the change from
  // "first" to "second" renames it, and its queues report the new name too.
  TLocalAccountRef local = GlobalLocalAccounts().Add();
  local->SetUserId("first");
  EXPECT_EQ(Repository().UserName(), kSingleUserName);
  local->SetUserId("second");
  EXPECT_EQ(Repository().UserName(), "second");
  EXPECT_EQ(Repository().Pendhold()->UserName(), "second");
  // A repository that was never loaded refuses the rename and keeps its empty name.
  TMessageRepository unloaded;
  EXPECT_FALSE(unloaded.RenameUser("x"));
  EXPECT_EQ(unloaded.UserName(), "");
}

// ---------------------------------------------------------------------------
// Raw backups

// A seed whose first RandomInt(10) on this thread is (or is not) 5.
std::uint64_t SeedForPurge(bool purge) {
  // Tries seeds until the first draw suits. The trial used up that draw, so the seed is set once
  // more before returning. Call it on the thread that makes the backup, right before the backup,
  // or another draw will take the chosen one.
  for (std::uint64_t seed = 1;; ++seed) {
    SeedRandomForThisThread(seed);
    if ((RandomInt(10) == 5) == purge) {
      SeedRandomForThisThread(seed);
      return seed;
    }
  }
}

TEST_F(MessageRepositoryTest, BackupNamesFollowTheSubjectRule) {
  const Lines headers[] = {
      {"Subject: Hello world"},
      {"From: a@b", "subject:    lower case and blanks around    "},
      {"SUBJECT:A very long subject that goes on well beyond thirty characters"},
      {"Subject: a/b\\c:d*e?f\"g<h>i|j"},
      {"X-Subject: not this", "Subject:  \t "},
      {"Subject:"},
      {"From: nobody"},
      {"From: x", "", "Subject: in the body"},
      {"Subject: \xe9t\xe9 caf\xe9"},
      // Encoded words are decoded (a name of their letters, such as
      // "=ISO-2022-JPBGyRC...", says nothing); folded lines joined.
      {"Subject: =?ISO-2022-JP?B?GyRCMnE1RCROJCo0aiQkGyhC?= notes"},
      {"Subject: =?utf-8?q?Caf=C3=A9_menu?=", "\tof the week"},
      {"Subject: Annual", " figures"},
      {"Subject: =?utf-8?q?Annual?=", " =?utf-8?q?_figures?="},
      {"Subject: =?utf-8?q?Caf?=", "\t =?utf-8?q?=C3=A9?="},
      // Never a hidden file: leading dots (and the blanks among them) go; a
      // name left empty is "No_subject".
      {"Subject: .profile tips"},
      {"Subject: . ..*/. hidden"},
      {"Subject: ..."},
      {"Subject: /../"},
  };
  // Any value above zero will do here: with 0 no backup would be written and there would be no
  // name to compare.
  SetOptions([](TProcessingOptions& o) { o.DeleteMsgBackupsAfter = 3; });
  std::string input;
  Lines names;
  for (const Lines& header : headers) {
    TStringList lines;
    for (const std::string& line : header) lines.Add(line);
    // Adds the blank line that ends the header unless the row brings its own, as the row with a
    // subject in its body does.
    if (std::find(header.begin(), header.end(), "") == header.end()) lines.Add("");
    lines.Add("body line");
    // Keeps the purge out of this test, which is about names alone.
    SeedForPurge(false);
    const std::string path = SaveMessageBackup(&Repository(), lines);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).parent_path(), GetBackupsDir(kSingleUserName));
    std::string expected;
    for (int i = 0; i < lines.Count(); ++i) expected += lines[i] + "\r\n";
    EXPECT_EQ(ReadFileBytes(path), expected);
    const std::string name = std::filesystem::path(path).filename().string();
    // Name, "(" + five letters or digits + ")", ".eml".
    ASSERT_GE(name.size(), 11u);
    // Eleven characters are cut off: two brackets, five drawn characters and four for the
    // extension. "Hello_world(ab1cD).eml" has 22, which leaves "Hello_world".
    names.push_back(name.substr(0, name.size() - 11));
    EXPECT_EQ(name.substr(name.size() - 4), ".eml");
    // Hex carries line breaks and bytes above 127 through standard input unchanged and makes every
    // message one word, which the script splits at white space.
    input += test::HexOf(lines.Text()) + "\n";
  }
  // The rule, computed apart: the Subject field unfolded and decoded (by
  // Python's email; bytes outside words as windows-1252), trimmed, its
  // first 30 bytes in UTF-8.
  const test::CommandResult py = test::RunPython(R"PY(
import sys
from email.header import decode_header, make_header
for hexed in sys.stdin.read().split():
    text = bytes.fromhex(hexed)
    lines = text.split(b'\r\n')
    value = None
    for i, line in enumerate(lines):
        if line == b'':
            break
        if line[:8].lower() == b'subject:':
            value = line[8:]
            for more in lines[i + 1:]:
                if not more[:1] in (b' ', b'\t'):
                    break
                value += more
            break
    subject = b''
    if value is not None:
        if all(b < 128 for b in value):
            decoded = str(make_header(decode_header(value.decode('ascii'))))
        else:
            decoded = value.decode('cp1252')
        subject = decoded.strip().encode('utf-8')[:30]
    if subject.strip(bytes(range(33))) == b'':
        subject = b'No Subject Line'
    subject = subject.strip(bytes(range(33)))
    # What may not stand in a file name goes, then the dots and blanks the
    # name would begin with; blanks become "_"; nothing left: "No_subject".
    kept = bytes(b for b in subject
                 if b == 32 or (33 <= b <= 126 and b not in b'"*/:<>?\\|'))
    name = kept.lstrip(b'. ').replace(b' ', b'_') or b'No_subject'
    print(name.decode('ascii'))
)PY",
                                                 input);
  ASSERT_EQ(py.ExitCode, 0) << py.Output;
  const std::vector<std::string> expected = test::OutputLines(py.Output);
  // Names and answers are in the order of the headers. The cut to 30 bytes comes before the last
  // trimming: "A very long subject that goes on..." is cut after the blank behind "goes" and
  // becomes "A_very_long_subject_that_goes". An empty subject gives "No_Subject_Line", while "..."
  // loses its dots and gives "No_subject".
  EXPECT_EQ(names, expected);
}

TEST_F(MessageRepositoryTest, BackupsArePurgedByAgeAndSwitchedOffByZero) {
  // The first backup is made under the real clock, and the later clocks are set relative to this
  // moment.
  const TDateTime start = Now();
  TStringList lines;
  lines.SetText("Subject: kept\r\n\r\nbody\r\n");
  SetOptions([](TProcessingOptions& o) { o.DeleteMsgBackupsAfter = 2; });
  SeedForPurge(false);
  // Without a repository the backup goes to the folder of kSingleUserName, the same one the calls
  // with a repository use.
  const std::string first = SaveMessageBackup(nullptr, lines);
  ASSERT_FALSE(first.empty());

  // One call in ten purges first: a day later the backup is young enough.
  {
    ScopedClockForTests clock(start + 1);
    SeedForPurge(true);
    std::string second;
    SaveMessageBackup(&Repository(), lines, second);
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(std::filesystem::exists(first));
  }
  // Three days later both are old: the purge takes them, the new one stays.
  {
    ScopedClockForTests clock(start + 3);
    SeedForPurge(true);
    const std::string third = SaveMessageBackup(&Repository(), lines);
    // The purge runs before the new backup is written, so the folder is left with the third file
    // alone.
    EXPECT_EQ(test::EmlFiles(GetBackupsDir(kSingleUserName)),
              Lines{std::filesystem::path(third).filename().string()});
  }
  // 0 writes no backup; a purge then removes every backup.
  SetOptions([](TProcessingOptions& o) { o.DeleteMsgBackupsAfter = 0; });
  SeedForPurge(false);
  // With no purge drawn, a limit of 0 just skips the writing; the backup from the step before is
  // still there.
  EXPECT_EQ(SaveMessageBackup(nullptr, lines), "");
  EXPECT_EQ(test::EmlFiles(GetBackupsDir(kSingleUserName)).size(), 1u);
  {
    // One hour is enough to make a file too old when the limit is 0 days. The purge runs even
    // though the call itself writes nothing.
    ScopedClockForTests clock(start + 1.0 / 24);
    SeedForPurge(true);
    EXPECT_EQ(SaveMessageBackup(nullptr, lines), "");
  }
  EXPECT_TRUE(test::EmlFiles(GetBackupsDir(kSingleUserName)).empty());
}

// A copy made on request: written even with backups off, never over a taken
// name (the name is drawn again), and a message keeps a backup it has.
TEST_F(MessageRepositoryTest, BackupCopiesOnRequestNeverReplaceAFile) {
  SetOptions([](TProcessingOptions& o) { o.DeleteMsgBackupsAfter = 0; });
  const std::string backups = GetBackupsDir(kSingleUserName);
  std::filesystem::create_directories(backups);
  ASSERT_TRUE(test::WriteFileBytes(backups + "/taken.eml", "older"));
  std::vector<std::string> offered = {"taken.eml", "free.eml"};
  std::size_t draws = 0;
  // The first draw offers the taken name and the later ones "free.eml". The index stops at 1, so
  // further draws stay inside the list.
  EXPECT_EQ(SaveBackupBytes(nullptr, "copy", [&] { return offered[std::min(draws++, std::size_t{1})]; }),
            "free.eml");
  EXPECT_EQ(ReadFileBytes(backups + "/taken.eml"), "older");
  EXPECT_EQ(ReadFileBytes(backups + "/free.eml"), "copy");

  TEmailMsgRef msg = Saved(Repository().UnProcessedIncoming(), "dropped in");
  ASSERT_TRUE(BackupMessageFile(&Repository(), *msg));
  const std::string recorded = msg->GetInfoValue(TEmailInfoKey::BackupFile);
  const std::string stem = std::filesystem::path(msg->GetFileName()).stem().string();
  // The backup's name begins with the stem of the message's own file, and the message records the
  // name without a folder.
  EXPECT_EQ(recorded.rfind(stem, 0), 0u) << recorded;
  EXPECT_EQ(ReadFileBytes(backups + "/" + recorded), ReadFileBytes(msg->GetFileName()));
  // The recorded backup still exists, so the second call copies nothing, returns false and leaves
  // the record as it is.
  EXPECT_FALSE(BackupMessageFile(&Repository(), *msg));
  EXPECT_EQ(msg->GetInfoValue(TEmailInfoKey::BackupFile), recorded);
  // A backup gone is made again.
  std::filesystem::remove(backups + "/" + recorded);
  // A recorded name isn't enough: the file itself must be there, or a new copy is made.
  EXPECT_TRUE(BackupMessageFile(&Repository(), *msg));
}

// ---------------------------------------------------------------------------
// The message's own operations with real queues

class EmailMsgRealQueues : public RepositoryMoves {};

TEST_F(EmailMsgRealQueues, DuplicateUidlsGoToThePendholdOfTheRepository) {
  TMessageRepository& repo = Repository();
  TEmailMsgRef a = Saved(repo.ProcessedIncoming(), "a");
  TEmailMsgRef b = Saved(repo.ProcessedIncoming(), "b");
  TEmailMsgRef locked = Saved(repo.ProcessedIncoming(), "locked");
  a->FSetUidl("same");
  locked->FSetUidl("same");
  {
    std::atomic<bool> holding{false}, release{false};
    // Holds the lock of "locked" while b takes the shared uidl. A message whose lock another
    // thread has must stay in its queue, though it has the same uidl.
    std::thread holder([&] {
      TCriticalSectionGuard guard(locked->MessageLock());
      holding = true;
      while (!release) std::this_thread::yield();
    });
    while (!holding) std::this_thread::yield();
    b->FSetUidl("same");
    release = true;
    holder.join();
  }
  EXPECT_TRUE(a->IsInPendhold());
  EXPECT_EQ(FolderOf(a), "Pendhold");
  // The reason is compared in its comma text form, and as the whole value, so a reason recorded
  // twice would fail.
  EXPECT_EQ(a->GetInfoValue(TEmailInfoKey::PendholdText), TextToCommaText(kDuplicateUidlReason));
  EXPECT_EQ(b->GetList(), repo.ProcessedIncoming());
  EXPECT_EQ(locked->GetList(), repo.ProcessedIncoming());
  EXPECT_EQ(repo.Pendhold()->Count(), 1);
}

TEST_F(EmailMsgRealQueues, SavesTakeTheQueuesNamesAndAnObliteratedMessageStaysGone) {
  TMessageRepository& repo = Repository();
  TEmailMsgRef msg = TEmailMsg::Create(repo.UnProcessedIncoming());
  msg->SetText(MailText("A subject longer than twenty characters", ""));
  ASSERT_TRUE(msg->SaveToFile());
  const std::string name = std::filesystem::path(msg->GetFileName()).filename().string();
  // The name is made of the first 20 characters of the subject with blanks as "_", and the "(" of
  // the part that makes it unique: "A subject longer tha" gives "A_subject_longer_tha(".
  EXPECT_EQ(name.rfind("A_subject_longer_tha(", 0), 0u) << name;
  EXPECT_EQ(FolderOf(msg), "UnProcessedIncoming");

  // A second reference keeps the object alive after the first is dropped, so a save can still be
  // tried on the obliterated message.
  TEmailMsgRef second = msg;
  ASSERT_TRUE(msg->Obliterate(false, ""));
  msg.reset();
  second->SetText(MailText("back", ""));
  EXPECT_FALSE(second->SaveToFile());
  // Drops the last reference before looking at the folder, so a file written at the object's end
  // would be found as well.
  second.reset();
  EXPECT_TRUE(test::EmlFiles(repo.UnProcessedIncoming()->Folder()).empty());
  // Holding refuses the message lock as the fakes did.
  TEmailMsgRef held = Saved(repo.UnProcessedIncoming(), "h");
  {
    TCriticalSectionGuard guard(held->MessageLock());
    // The caller must not own the message lock when it asks for a hold. The call throws rather
    // than waits, and once the guard is gone the same hold succeeds.
    EXPECT_THROW(held->SendToPendhold("x"), std::logic_error);
  }
  EXPECT_TRUE(held->SendToPendhold("x"));
}

}  // namespace
}  // namespace halvorn
