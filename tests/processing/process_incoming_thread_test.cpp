// The incoming processing thread end to end: message files in the
// unprocessed-incoming queue go through the real thread, driven as the
// status tick drives it, by rules on scripted tests and test actions, and
// come out where the rules send them.
#include "processing/process_incoming_thread.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' count of the bytes allocations hold (their allocator
// replaces malloc, so mallinfo knows nothing of it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/app/main_window_notifications.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/store/message_repository.h"
#include "message/store/partial_messages.h"
#include "message/store/store_files.h"
#include "processing/building_test_stats.h"
#include "processing_test_support.h"
#include "foundation/files/disk_full.h"
#include "support/network_namespace.h"
#include "support/small_file_system.h"
#include "support/store_test_support.h"
#include "support/string_list_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::IncomingThreadHarness;
using test::Lines;
using test::ReadQueue;
using test::TConsumeAction;
using test::TDeleteTestAction;
using test::THoldAction;
using test::TRaiseAction;
using test::TScriptedStep;
using test::TTagAction;

const std::string kUser = kSingleUserName;

class IncomingThreadTest : public test::ProcessingTest {
 protected:
  // A message in the unprocessed-incoming queue, saved, with properties
  // and side-record values.
  TEmailMsgRef Place(const std::string& subject, const std::string& body = "Body text.\r\n",
                     const std::map<std::string, std::string>& properties = {},
                     const std::string& uidl = {}, const std::string& account = {}) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText("From: Sender <sender@example.com>\r\nTo: user@example.com\r\nSubject: " +
                 subject + "\r\nMessage-ID: <" + std::to_string(++FCounter) +
                 "@example.com>\r\nDate: Fri, 15 Mar 2024 10:00:00 +0000\r\n\r\n" + body);
    for (const auto& [name, value] : properties) msg->SetProperty(name, value);
    if (!uidl.empty()) msg->SetInfoValue(TEmailInfoKey::UIDL, uidl);
    if (!account.empty()) msg->SetInfoValue(TEmailInfoKey::RemoteAccountId, account);
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }

  static std::string Folder(TEmailMsgList* queue) { return queue->Folder(); }
  static int Files(const std::string& folder) {
    return static_cast<int>(test::EmlFiles(folder).size());
  }

  int FCounter = 0;
};

// Both phases, every way out: a message no rule acts on and a tagged one go
// to processed-incoming (tagged once, finished, unmarked); a phase-0 hold
// keeps the message in the Pendhold queue with its analysis done but not
// phase 1; phase-0 and phase-1 deletes leave nothing behind; an action that
// raises counts as not performed; a consuming action that does not move the
// message skips phase 1 and the message goes on. The full reports hold the
// rule tables; the texts of the processed messages are freed.
TEST_F(IncomingThreadTest, BothPhasesSendEachMessageWhereItsRulesSay) {
  AddTest("Always", true);
  TScriptedStep yes;
  yes.Answer = true;
  AddAction<THoldAction>("Hold");
  AddAction<TDeleteTestAction>("Delete");
  auto tag = AddAction<TTagAction>("Tag", "[TAG] ");
  AddAction<TRaiseAction>("Raise");
  AddAction<TConsumeAction>("Consume");
  // Phase 0: one rule per action, each on its own subject.
  auto holdTest = AddTest("Is hold me", false);
  holdTest->Script("Hold me", yes);
  auto deleteTest = AddTest("Is delete me", false);
  deleteTest->Script("Delete me", yes);
  auto consumeTest = AddTest("Is consume me", false);
  consumeTest->Script("Consume me", yes);
  AddRule("Hold early", "Is hold me", "Hold", Rt_ReceiveBeforeProcessing);
  AddRule("Delete early", "Is delete me", "Delete", Rt_ReceiveBeforeProcessing);
  AddRule("Consume early", "Is consume me", "Consume", Rt_ReceiveBeforeProcessing);
  // Phase 1.
  auto tagTest = AddTest("Is tag me", false);
  for (const char* subject : {"Tag me", "Hold me", "Consume me"}) tagTest->Script(subject, yes);
  auto lateDelete = AddTest("Is delete later", false);
  lateDelete->Script("Delete later", yes);
  auto raiseTest = AddTest("Is raise", false);
  raiseTest->Script("Raise", yes);
  AddRule("Tag it", "Is tag me", "Tag");
  AddRule("Delete late", "Is delete later", "Delete");
  AddRule("Raise it", "Is raise", "Raise");
  AddRule("Everyone", "Always", "Consume", Rt_ReceiveAfterProcessing, po_TestNotTrue);

  for (const char* subject :
       {"Keep me", "Tag me", "Hold me", "Delete me", "Delete later", "Raise", "Consume me"})
    Place(subject);
  TMessageRepository& repo = Repository();
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
    ASSERT_TRUE(harness.Alive());
  }
  EXPECT_EQ(Files(Folder(repo.UnProcessedIncoming())), 0);
  EXPECT_EQ(ReadQueue(Folder(repo.ProcessedIncoming())),
            (Lines{"Consume me|0|ContentId", "Keep me|0|ContentId", "Raise|0|ContentId",
                   "[TAG] Tag me|0|ContentId"}));
  EXPECT_EQ(ReadQueue(Folder(repo.Pendhold())), (Lines{"Hold me|0|ContentId,PendholdRow,SendTime"}));
  EXPECT_EQ(Files(Folder(repo.Trash())), 0);
  // Phase 1 never saw what phase 0 consumed.
  EXPECT_EQ(tag->Performed(), 1);
  for (const std::string& subject : tagTest->Judged())
    EXPECT_TRUE(subject != "Hold me" && subject != "Consume me") << subject;

  // The held message is held with its reason, and its analysis ran.
  TEmailMsgRef held = repo.Pendhold()->Items(0);
  ASSERT_NE(held, nullptr);
  EXPECT_NE(held->GetInfoValue(TEmailInfoKey::PendholdText).find("held by the rule Hold early"),
            std::string::npos);
  // Every processed message freed its text after its last save.
  for (const TEmailMsgRef& msg : repo.ProcessedIncoming()->Snapshot())
    EXPECT_FALSE(msg->IsLoaded()) << msg->GetFileName();

  // The full report of the tagged message holds the tables of its rules.
  std::string tagReport;
  TStringList reports;
  ListFilesInDir(GetReportsDir(kUser), "Full_Report*.htm", false, 100, reports);
  for (int i = 0; i < reports.Count(); ++i) {
    const std::string page = test::ReadFileBytes(reports[i]);
    if (page.find("Halvorn Email Report - [TAG] Tag me") != std::string::npos) tagReport = page;
  }
  ASSERT_FALSE(tagReport.empty()) << reports.Count() << " full reports";
  EXPECT_NE(tagReport.find("<tr> <th colspan=\"3\"> Tag it</th> </tr>"), std::string::npos);
  EXPECT_NE(tagReport.find("<tr> <th colspan=\"3\"> Everyone</th> </tr>"), std::string::npos);
  EXPECT_NE(tagReport.find("<tr> <th colspan=\"3\"> Hold early</th> </tr>"), std::string::npos);
}

// A batch commits while the next one fills. One whose commit fails (here
// as a crash stops it, after its first flush) puts its messages back where
// their files lie, as they arrived and unclaimed, and the thread takes them
// again: each message comes out once, tagged once.
TEST_F(IncomingThreadTest, ABatchThatDoesNotCommitIsTakenAgain) {
  AddTest("All", true);
  AddAction<TTagAction>("Tag", "[T] ");
  AddRule("Tag", "All", "Tag");
  constexpr int kMessages = kProcessingBatchSize + 10;
  Lines expected;
  for (int i = 0; i < kMessages; ++i) {
    const std::string subject = "Letter " + std::to_string(100 + i);
    Place(subject);
    expected.push_back("[T] " + subject + "|0|ContentId");
  }
  CrashNextCommitForTests(1);
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  CrashNextCommitForTests(0);
  TMessageRepository& repo = Repository();
  EXPECT_EQ(Files(Folder(repo.UnProcessedIncoming())), 0);
  EXPECT_EQ(ReadQueue(Folder(repo.ProcessedIncoming())), expected);
  for (const TEmailMsgRef& msg : repo.ProcessedIncoming()->Snapshot())
    EXPECT_TRUE(msg->ClaimOwner() == kNoClaimOwner) << msg->GetFileName();
}

// The data folder on a file system that is full: the batch does not commit
// and the messages wait where they were, not judged again at every tick but
// after waits that grow; the disk counts as full. Once there is room the
// next try stores them, each once.
TEST_F(IncomingThreadTest, OnAFullDiskTriesComeLessOftenAndTheMailGoesOnOnceThereIsRoom) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  test::SmallFileSystem disk(8 * 1024 * 1024);
  if (!disk.Error().empty()) GTEST_SKIP() << disk.Error();
  const test::StoreOver store(disk.Sub("home"));
  AddTest("All", true);
  AddAction<TTagAction>("Tag", "[T] ");
  AddRule("Tag", "All", "Tag");
  for (int i = 0; i < 4; ++i) Place("Waits " + std::to_string(i), std::string(20000, 'b') + "\r\n");
  ASSERT_TRUE(disk.Fill("filler"));
  const test::LogRecorder log;
  const auto failures = [] {
    return test::LogRecorder::Holding("A batch of processed mail did not commit");
  };
  {
    IncomingThreadHarness harness;
    harness.Thread().SetCommitRetryFirstMs(250);
    harness.Thread().Resume();
    // The status tick resumes a resting thread; here much more often.
    // Three seconds, and on a busy machine until the second failure: a
    // machine whose cores other work takes may not have tried twice yet.
    const std::int64_t start = SteadyMilliseconds();
    test::PatientDeadline deadline(60000);
    while (SteadyMilliseconds() - start < 3000 || (failures() < 2 && !deadline.Passed())) {
      harness.Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Tries at 0 (and the one the failure is heard in), 0.25, 0.75, 1.75 s.
    EXPECT_GE(failures(), 2);
    EXPECT_LE(failures(), 6);
    EXPECT_TRUE(DiskFullState().Full);
    // A try under way holds a message out of the count until its batch fails:
    // between tries all four wait.
    EXPECT_TRUE(test::Eventually([] { return CountUnprocessedIncoming() == 4; }))
        << CountUnprocessedIncoming() << " of 4 waiting";
    EXPECT_TRUE(test::EmlFiles(Folder(Repository().ProcessedIncoming())).empty());

    std::filesystem::remove(disk.Sub("filler"));
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  EXPECT_FALSE(DiskFullState().Full);
  EXPECT_EQ(ReadQueue(Folder(Repository().ProcessedIncoming())),
            (Lines{"[T] Waits 0|0|ContentId", "[T] Waits 1|0|ContentId", "[T] Waits 2|0|ContentId",
                   "[T] Waits 3|0|ContentId"}));
  EXPECT_EQ(Files(Folder(Repository().UnProcessedIncoming())), 0);
}

// The bytes the program's allocations hold now.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The threads of this process.
std::size_t ThreadsOfProcess() {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

// What a processed message keeps in memory is its queue entry, not its
// text, side record, reports or analysis: after a first batch (which fills
// the caches and lists that stay), another batch of 16 KB messages, rules
// and reports included, adds about a fifth of a message's text per message.
// The allocator's count is taken once every helper thread of a run has
// ended (the look-ahead's workers free themselves after the thread stops):
// while one is still ending, its share of the count is not exact.
TEST_F(IncomingThreadTest, ProcessedMailKeepsLittleInMemory) {
  AddTest("All", true);
  AddAction<TTagAction>("Tag", "[T] ");
  AddRule("Tag", "All", "Tag");
  std::string body;
  for (int i = 0; body.size() < 16384; ++i)
    body += "Line " + std::to_string(i) + " of a long letter, http://example.com/p" +
            std::to_string(i % 7) + " and words to read.\r\n";
  constexpr int kFirst = 20, kSecond = 100;
  const auto processBatch = [&](int count, const std::string& name) {
    for (int i = 0; i < count; ++i) Place(name + " " + std::to_string(i), body);
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    return harness.RunUntilIdle();
  };
  const std::size_t threads = ThreadsOfProcess();
  const auto runsEnded = [&] {
    return test::Eventually([&] { return ThreadsOfProcess() <= threads; }, 60000);
  };
  ASSERT_TRUE(processBatch(kFirst, "Warm-up"));
  ASSERT_TRUE(runsEnded());
  const std::size_t before = HeapInUse();
  ASSERT_TRUE(processBatch(kSecond, "Counted"));
  ASSERT_TRUE(runsEnded());
  const std::size_t after = HeapInUse();
  EXPECT_EQ(Files(Folder(Repository().ProcessedIncoming())), kFirst + kSecond);
  const double perMessage =
      (static_cast<double>(after) - static_cast<double>(before)) / kSecond;
  // About 4 KB (4.05-4.15 KB in a plain build): the message object with its
  // index and properties, and its queue entry. A side record kept after the
  // commit (with the results of the standard tests) takes it past 7 KB; a
  // kept text adds its 16 KB.
  EXPECT_LT(perMessage, 5120.0) << "bytes kept per processed message";
}

// A message whose UIDL the processed-incoming queue holds from the same
// account is removed without analysis, with its UIDL left on the server;
// the same UIDL from another account is another message. Mail of an account
// whose mail is not to be processed never reaches the rules.
TEST_F(IncomingThreadTest, DuplicatesAndAccountsNotProcessed) {
  TLocalAccountRef local = GlobalLocalAccounts().Add();
  TRemoteAccountRef a = local->RemoteAccounts->Add();
  TRemoteAccountRef b = local->RemoteAccounts->Add();
  TRemoteAccountRef off = local->RemoteAccounts->Add();
  off->ProcessUsingQuor.store(false);
  auto test = AddTest("All", true);
  AddAction<TTagAction>("Tag", "[T] ");
  AddRule("Tag all", "All", "Tag");

  TEmailMsgRef kept = TEmailMsg::Create(Repository().ProcessedIncoming());
  kept->SetText("Subject: Already here\r\n\r\nbody\r\n");
  kept->SetInfoValue(TEmailInfoKey::UIDL, "u1");
  kept->SetInfoValue(TEmailInfoKey::RemoteAccountId, a->UniqueId());
  ASSERT_TRUE(kept->SaveToFile());
  a->SetUidlStatus("u1", us_Downloaded);
  Place("Duplicate", "body\r\n", {}, "u1", a->UniqueId());
  Place("Same uidl other account", "body\r\n", {}, "u1", b->UniqueId());
  Place("Other uidl", "body\r\n", {}, "u2", a->UniqueId());
  Place("Not processed", "body\r\n", {}, "u3", off->UniqueId());
  off->SetUidlStatus("u3", us_Downloaded);
  // The one in the queue is freed, as after its analysis: the duplicate
  // check reads it and frees it again.
  ASSERT_TRUE(kept->ReleaseText());
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  EXPECT_EQ(ReadQueue(Folder(Repository().ProcessedIncoming())),
            (Lines{"Already here|0|ContentId", "[T] Other uidl|0|ContentId",
                   "[T] Same uidl other account|0|ContentId"}));
  Lines judged = test->Judged();
  std::sort(judged.begin(), judged.end());
  EXPECT_EQ(judged, (Lines{"Other uidl", "Same uidl other account"}));
  EXPECT_EQ(a->GetUidlStatus("u1"), us_DeletedLocal);
  // Given back: the next download fetches it as the server has it.
  EXPECT_EQ(off->GetUidlStatus("u3"), us_NonExistant);
  EXPECT_FALSE(kept->IsLoaded());
}

// Marks of earlier runs: a finished message ("3") and one that already
// took the exception path go on as they are, before any rule; a message
// whose run never ended ("1" or "2") takes the exception path: it goes on
// unanalysed and marked.
TEST_F(IncomingThreadTest, MarkedMessagesGoOnBeforeAnyRule) {
  auto test = AddTest("All", true);
  AddAction<TTagAction>("Tag", "[T] ");
  AddRule("Tag early", "All", "Tag", Rt_ReceiveBeforeProcessing);
  AddRule("Tag late", "All", "Tag");
  const TEmailMsgRef finished = Place("Finished", "b\r\n", {{kPropStartedProcessing, "3"}});
  const TEmailMsgRef excepted = Place("Excepted", "b\r\n", {{kPropExceptedProcessing, "1"}});
  const TEmailMsgRef unfinished = Place("Unfinished", "b\r\n", {{kPropStartedProcessing, "2"}});
  const TEmailMsgRef preprocessed = Place("Pre", "b\r\n", {{kPropStartedProcessing, "1"}});
  Place("Fresh");
  std::map<std::string, std::string> before;
  for (const TEmailMsgRef& msg : {finished, excepted, unfinished, preprocessed})
    before[msg->GetSubject()] = test::MessagePartOf(test::ReadFileBytes(msg->GetFileName()));
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  EXPECT_EQ(test->Judged(), (Lines{"Fresh"}));
  EXPECT_EQ(ReadQueue(Folder(Repository().ProcessedIncoming())),
            (Lines{"Excepted|0|ContentId,Excepted Processing", "Finished|0|ContentId",
                   "Pre|0|ContentId,Excepted Processing",
                   "Unfinished|0|ContentId,Excepted Processing", "[T] [T] Fresh|0|ContentId"}));
  // Their texts went on byte for byte.
  for (const TEmailMsgRef& msg : {finished, excepted, unfinished, preprocessed})
    EXPECT_EQ(test::MessagePartOf(test::ReadFileBytes(msg->GetFileName())),
              before[msg->GetSubject()])
        << msg->GetSubject();
}

// The stop request in the middle of the analysis: the message's file stays
// byte for byte as it arrived, the thread ends, and the next thread
// processes the message from the start (tagged once).
TEST_F(IncomingThreadTest, AStopMidAnalysisLeavesTheFileAsItArrived) {
  AddTest("Early", true);
  auto test = AddTest("Stopper", true);
  auto tag = AddAction<TTagAction>("Tag", "[T] ");
  AddRule("Tag early", "Early", "Tag", Rt_ReceiveBeforeProcessing);
  AddRule("Tag late", "Stopper", "Tag");
  const TEmailMsgRef msg = Place("Stop here", "line one\r\nline two\r\n");
  const std::string path = msg->GetFileName();
  const std::string original = test::ReadFileBytes(path);
  IncomingThreadHarness first;
  TScriptedStep stop;
  stop.Answer = true;
  stop.Before = [&](TEmailMsg&) {
    // The run holds its claim while it works.
    EXPECT_NE(msg->ClaimOwner(), kNoClaimOwner);
    first.Thread().SetStopRequested(true);
  };
  test->Script("[T] Stop here", stop);
  first.Thread().Resume();
  ASSERT_TRUE(test::Eventually([&] { return !first.Alive() || first.Thread().HasFinished(); }));
  first.Stop();
  EXPECT_EQ(tag->Performed(), 1);  // phase 0 ran
  EXPECT_EQ(test::ReadFileBytes(path), original);
  EXPECT_EQ(msg->GetList(), Repository().UnProcessedIncoming());
  EXPECT_FALSE(msg->IsChanged());
  EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);

  // As after a restart: the tests are new objects, which remember no
  // answer of the stopped run.
  Tests().RemoveTest(test.get());
  AddTest("Stopper", true);
  IncomingThreadHarness second;
  second.Thread().Resume();
  ASSERT_TRUE(second.RunUntilIdle());
  EXPECT_EQ(ReadQueue(Folder(Repository().ProcessedIncoming())),
            (Lines{"[T] [T] Stop here|0|ContentId"}));
}

// The pause request: the thread processes nothing and rests; cleared, the
// next tick lets it go on.
TEST_F(IncomingThreadTest, PauseHoldsProcessingUntilCleared) {
  AddTest("All", true);
  AddAction<TTagAction>("Tag", "[T] ");
  AddRule("Tag", "All", "Tag");
  Place("Waits");
  IncomingThreadHarness harness;
  harness.Thread().SetPauseRequested(true);
  harness.Thread().Resume();
  ASSERT_TRUE(harness.WaitSuspended());
  EXPECT_EQ(CountUnprocessedIncoming(), 1);
  harness.Thread().SetPauseRequested(false);
  harness.Tick();
  ASSERT_TRUE(harness.RunUntilIdle());
  EXPECT_EQ(ReadQueue(Folder(Repository().ProcessedIncoming())), (Lines{"[T] Waits|0|ContentId"}));
}

// Split messages: the pieces mpack makes, processed in any order, give one
// joined message (its attachment whole) and leave no piece behind. A join a
// kill left half done (the joined file beside the pieces) is finished by the
// store's recovery at the start.
TEST_F(IncomingThreadTest, SplitMessagesAreJoinedOnce) {
  AddTest("All", true);
  AddAction<TTagAction>("Tag", "[T] ");
  AddRule("Tag", "All", "Tag");
  std::string payload;
  for (int i = 0; i < 600; ++i) payload += "payload line " + std::to_string(i) + "\n";
  ASSERT_TRUE(test::WriteFileBytes(FRoot.Sub("payload.txt"), payload));
  const test::CommandResult split =
      test::RunCommand({"mpack", "-s", "Split in three", "-m", "6000", "-o", FRoot.Sub("piece"),
                        FRoot.Sub("payload.txt")});
  ASSERT_EQ(split.ExitCode, 0) << split.Output;
  const std::string incoming = GetUnprocessedIncomingDir(kUser);
  int pieces = 0;
  for (int n = 9; n >= 1; --n) {  // the last piece first
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%02d", n);
    const std::string piece = FRoot.Sub("piece") + suffix;
    if (!std::filesystem::exists(piece)) continue;
    ++pieces;
    std::string text = test::ReadFileBytes(piece);
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    test::WriteMessageFile(incoming, "piece" + std::to_string(n) + ".eml", crlf);
  }
  ASSERT_GE(pieces, 2);
  // A half-done join of another set.
  const std::string partials = GetPartialsDir(kUser);
  {
    TEmailMsgRef joined = TEmailMsg::Create();
    joined->SetText("Subject: Joined before the kill\r\n\r\nwhole\r\n");
    joined->SetProperty(kPropPartialId, "other/set");
    ASSERT_TRUE(
        joined->SaveToNamedFile(partials + "/" + EncodePartialMessageId("other/set") + ".joined"));
    joined->FSetFlaggedDeleted(true);
    TEmailMsgRef piece = TEmailMsg::Create();
    piece->SetText(
        "Subject: piece\r\nContent-Type: message/partial; id=\"other/set\"; number=1; "
        "total=2\r\n\r\nSubject: Joined before the kill\r\n");
    ASSERT_TRUE(StorePartialMessage(partials, *piece));
    piece->FSetFlaggedDeleted(true);
  }
  GetMailStore().Recover();
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  const std::string processed = Folder(Repository().ProcessedIncoming());
  EXPECT_EQ(ReadQueue(processed), (Lines{"[T] Joined before the kill|0|ContentId,PartialId",
                                         "[T] Split in three|0|ContentId,PartialId"}));
  EXPECT_TRUE(test::EmlFiles(partials).empty());
  TStringList left;
  ListFilesInDir(partials, "*", false, 100, left);
  EXPECT_EQ(left.Count(), 0);
  // The attachment of the joined message is the file that was split.
  std::string paths;
  for (const std::string& name : test::EmlFiles(processed)) paths += processed + "/" + name + "\n";
  const test::CommandResult attached = test::RunPython(
      "import sys, email\n"
      "for path in sys.stdin.read().split():\n"
      "    data = open(path, 'rb').read()\n"
      "    data = data[data.index(b'\\r\\n') + 2:]\n"
      "    for part in email.message_from_bytes(data).walk():\n"
      "        if part.get_filename():\n"
      "            sys.stdout.buffer.write(part.get_payload(decode=True))\n",
      paths);
  EXPECT_EQ(attached.Output, payload);
}

// A message whose first line is an mbox separator ("From " and the envelope)
// keeps every header field after it, with processing and without: the
// reader's copy reads in Python's email as the message as it came (the
// same fields, the body in the body), and its file is named after its
// subject.
TEST_F(IncomingThreadTest, AnMboxFirstLineKeepsTheHeaderAfterIt) {
  const std::string fields =
      "From: Bob <bob@example.net>\r\nSubject: Quarterly figures\r\n"
      "Date: Thu, 17 Dec 2026 05:00:00 +0000\r\nMessage-ID: <q1@example.net>\r\n"
      "To: reader@example.com\r\n";
  struct Row {
    const char* What;
    std::string Text;
    const char* NamedAfter;
    // The processed copy is named from the subject as the message reads
    // it, which still drops the blank of a fold: only the copy stored
    // unprocessed is looked at.
    bool UnprocessedOnly = false;
  } rows[] = {
      {"an mbox line, five fields",
       "From bob@example.net Thu Dec 17 05:00:00 2026\r\n" + fields + "\r\nThe figures follow.\r\n",
       "Quarterly_figures"},
      {"an mbox line, an encoded subject, a folded field",
       "From MAILER-DAEMON Thu Dec 17 05:00:00 2026\r\nFrom: Bob\r\n <bob@example.net>\r\n"
       "Subject: =?utf-8?q?Annual_figures?=\r\nTo: reader@example.com\r\n"
       "Message-ID: <q2@example.net>\r\n\r\nThe annual figures follow.\r\n",
       "Annual_figures"},
      {"an mbox line, no empty line before the body",
       "From bob@example.net  Thu Dec 17 05:00:00 2026\r\n" + fields + "The figures follow.\r\n",
       "Quarterly_figures"},
      {"no mbox line", fields + "\r\nThe figures follow.\r\n", "Quarterly_figures"},
      // Unfolding takes the line break only: the blank of the fold stays.
      {"a folded subject",
       "From: Bob <bob@example.net>\r\nSubject: Annual\r\n figures\r\n"
       "Message-ID: <q3@example.net>\r\n\r\nThe annual figures follow.\r\n",
       "Annual_figures", true},
      {"an mbox line, a folded subject",
       "From bob@example.net Thu Dec 17 05:00:00 2026\r\nFrom: Bob <bob@example.net>\r\n"
       "Subject: Annual\r\n figures\r\nMessage-ID: <q4@example.net>\r\n\r\nThe figures.\r\n",
       "Annual_figures", true},
  };
  const std::string processed = Folder(Repository().ProcessedIncoming());
  for (const Row& row : rows) {
    for (const bool processing : {true, false}) {
      if (processing && row.UnprocessedOnly) continue;
      SCOPED_TRACE(std::string(row.What) + (processing ? ", processed" : ", not processed"));
      for (const std::string& name : test::EmlFiles(processed))
        std::filesystem::remove(processed + "/" + name);
      TDownloadedMessage message;
      message.Lines.SetText(row.Text);
      message.Unprocessed = !processing;
      if (processing)
        message.ReceivedLine =
            "Received: from pop.example.net by halvorn; Thu, 17 Dec 2026 05:00:01 +0000";
      {
        TMailStore::TBatch batch(GetMailStore());
        ASSERT_NE(GetMailStore().StoreDownloaded(batch, std::move(message)), nullptr);
        ASSERT_EQ(batch.Commit(), "");
      }
      if (processing) {
        IncomingThreadHarness harness;
        harness.Thread().Resume();
        ASSERT_TRUE(harness.RunUntilIdle());
      }
      const std::vector<std::string> files = test::EmlFiles(processed);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].rfind(row.NamedAfter, 0), 0u) << files[0];
      const std::string delivered = test::OnlyMessageIn(processed);
      const test::CommandResult py = test::RunPython(R"PY(
import email, email.policy, sys
came, got = sys.stdin.buffer.read().split(b"\n--split--\n")
c = email.message_from_bytes(came)
g = email.message_from_bytes(got)
wrong = [n for n in ("From", "To", "Subject", "Date", "Message-ID") if c.get_all(n) != g.get_all(n)]
texts = b"".join(p.get_payload(decode=True) or b"" for p in g.walk() if not p.is_multipart())
body = c.get_payload(decode=True).strip()
print("wrong:" + ",".join(wrong), body in texts, b"Subject:" in texts)
# The subject as a reader shows it: unfolded and decoded.
print(email.message_from_bytes(came, policy=email.policy.default)["Subject"])
)PY",
                                                     row.Text + "\n--split--\n" + delivered);
      const std::vector<std::string> said = test::OutputLines(py.Output);
      ASSERT_EQ(said.size(), 2u) << py.Output;
      EXPECT_EQ(said[0], "wrong: True False") << delivered;
      // The file is named after that subject, each blank a "_".
      std::string stem = said[1];
      std::replace(stem.begin(), stem.end(), ' ', '_');
      EXPECT_EQ(files[0].rfind(stem + "(", 0), 0u) << files[0] << " / " << said[1];
    }
  }
}

// One piece of the split message `id`, as its sender's program makes it.
std::string SplitPiece(const std::string& id, int number, int total) {
  return "From: Sender <sender@example.com>\r\nTo: user@example.com\r\nSubject: Big (" +
         std::to_string(number) + "/" + std::to_string(total) + ")\r\nMessage-ID: <" + id +
         std::to_string(number) + "@example.com>\r\nContent-Type: message/partial; id=\"" + id +
         "\"; number=" + std::to_string(number) + "; total=" + std::to_string(total) +
         "\r\n\r\n" + (number == 1 ? std::string("Subject: Big\r\n\r\n") : std::string()) +
         "piece " + std::to_string(number) + " text\r\n";
}

// A split message whose set is not whole within the held-mail time is held
// as the pieces that came, each with a note; a set still within its time
// waits, and a piece held once is never held twice (a crash after the hold,
// before the piece left the partials folder).
TEST_F(IncomingThreadTest, AnUnfinishedSplitMessageIsHeldAfterTheHeldMailTime) {
  SetOptions([](TProcessingOptions& options) { options.PendholdTime = 3; });
  const std::string incoming = GetUnprocessedIncomingDir(kUser);
  test::WriteMessageFile(incoming, "a1.eml", SplitPiece("set/a", 1, 3));
  test::WriteMessageFile(incoming, "a3.eml", SplitPiece("set/a", 3, 3));
  test::WriteMessageFile(incoming, "b1.eml", SplitPiece("set/b", 1, 2));
  GetMailStore().Recover();
  // Until the thread rests with nothing to process: it has looked at the
  // partials folder then.
  auto run = [] {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    return harness.RunUntilIdle() && harness.WaitSuspended();
  };
  ASSERT_TRUE(run());
  const std::string partials = GetPartialsDir(kUser);
  const std::string pendhold = Folder(Repository().Pendhold());
  ASSERT_EQ(test::EmlFiles(partials).size(), 3u);
  EXPECT_EQ(Repository().Pendhold()->Count(), 0) << "no set has had its time yet";

  // The first set's pieces came four days ago.
  const std::time_t old = time(nullptr) - 4 * 86400;
  const timespec times[2] = {{old, 0}, {old, 0}};
  std::string keptCopy;
  for (const std::string& name : test::EmlFiles(partials)) {
    if (name.rfind("set=47a", 0) != 0) continue;
    ASSERT_EQ(::utimensat(AT_FDCWD, (partials + "/" + name).c_str(), times, 0), 0);
    if (keptCopy.empty()) keptCopy = name;
  }
  const std::string keptBytes = test::ReadFileBytes(partials + "/" + keptCopy);
  ASSERT_TRUE(run());
  EXPECT_EQ(test::EmlFiles(partials), (std::vector<std::string>{"set=47b(0001)of(0002).eml"}));
  std::vector<std::string> notes;
  for (const TEmailMsgRef& msg : Repository().Pendhold()->Snapshot()) {
    const std::string note = msg->GetInfoValue(TEmailInfoKey::PendholdText);
    notes.push_back(note.substr(0, note.find(" of a message")));
    EXPECT_NE(note.find("Only 2 of the pieces had arrived after 3 days"), std::string::npos)
        << note;
    EXPECT_NE(test::ReadFileBytes(msg->GetFileName()).find("message/partial"), std::string::npos);
  }
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"\"This is piece 1 of 3", "\"This is piece 3 of 3"}));
  EXPECT_EQ(test::EmlFiles(pendhold).size(), 2u);

  // A piece left behind by a crash after its hold is not held again.
  ASSERT_TRUE(test::WriteFileBytes(partials + "/" + keptCopy, keptBytes));
  ASSERT_EQ(::utimensat(AT_FDCWD, (partials + "/" + keptCopy).c_str(), times, 0), 0);
  ASSERT_TRUE(run());
  EXPECT_EQ(test::EmlFiles(partials), (std::vector<std::string>{"set=47b(0001)of(0002).eml"}));
  EXPECT_EQ(test::EmlFiles(pendhold).size(), 2u);
}

// A quiet account: the thread has nothing to process, so only the status
// tick looks after the incoming side in time. A split set past the held-mail
// time goes to the Pendhold and backups older than the backup days go, with
// no mail arriving; what is still within its time stays, and a second tick
// holds nothing twice.
TEST_F(IncomingThreadTest, TheStatusTickHoldsUnfinishedSplitsAndPurgesOldBackups) {
  SetOptions([](TProcessingOptions& options) {
    options.PendholdTime = 3;
    options.DeleteMsgBackupsAfter = 2;
  });
  const std::string incoming = GetUnprocessedIncomingDir(kUser);
  test::WriteMessageFile(incoming, "a1.eml", SplitPiece("set/a", 1, 2));
  test::WriteMessageFile(incoming, "b1.eml", SplitPiece("set/b", 1, 2));
  GetMailStore().Recover();
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle() && harness.WaitSuspended());
  }
  const std::string partials = GetPartialsDir(kUser);
  ASSERT_EQ(test::EmlFiles(partials).size(), 2u);
  // Set a came four days ago; set b is within its time.
  const std::time_t now = time(nullptr);
  auto age = [](const std::string& path, std::time_t at) {
    const timespec times[2] = {{at, 0}, {at, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  };
  for (const std::string& name : test::EmlFiles(partials)) {
    if (name.rfind("set=47a", 0) == 0) {
      ASSERT_TRUE(age(partials + "/" + name, now - 4 * 86400));
    }
  }
  // Backups age by when they were made: the clock moves instead.
  const std::string backups = StoreBackupsFolder(kUser);
  std::filesystem::create_directories(backups);
  for (const char* name : {"backup(00001).eml", "not_a_backup.txt"})
    ASSERT_TRUE(test::WriteFileBytes(backups + "/" + name, "Subject: x\r\n\r\nx\r\n"));
  auto backupsLeft = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(backups))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const TDateTime today = Now();

  // A day on: set a is past its three days, set b and the backup are not.
  {
    ScopedClockForTests clock(today + 1);
    IncomingUpkeepTick();
  }
  EXPECT_EQ(test::EmlFiles(partials), (std::vector<std::string>{"set=47b(0001)of(0002).eml"}));
  ASSERT_EQ(Repository().Pendhold()->Count(), 1);
  const std::string note =
      Repository().Pendhold()->Snapshot()[0]->GetInfoValue(TEmailInfoKey::PendholdText);
  EXPECT_NE(note.find("This is piece 1 of 2"), std::string::npos) << note;
  EXPECT_EQ(backupsLeft(), (std::vector<std::string>{"backup(00001).eml", "not_a_backup.txt"}));

  // Two and a half days on: the backup is past its two days and goes; set b
  // still waits, and set a is not held twice.
  {
    ScopedClockForTests clock(today + 2.5);
    IncomingUpkeepTick();
  }
  EXPECT_EQ(backupsLeft(), (std::vector<std::string>{"not_a_backup.txt"}));
  EXPECT_EQ(Repository().Pendhold()->Count(), 1);
  EXPECT_EQ(test::EmlFiles(partials), (std::vector<std::string>{"set=47b(0001)of(0002).eml"}));
}

// Mail of the selective open relay: small single-recipient probes are
// relayed straight to the recipients' exchangers, ten a day; the rest is
// kept as a sample (a repeated checksum once) and removed. The next day the
// count starts again.
TEST_F(IncomingThreadTest, RelayedMailTenProbesADay) {
  test::LogRecorder log;
  ScopedClockForTests clock(EncodeDateTime(2024, 3, 15, 10, 0, 0));
  SelectiveOpenRelay.store(true);
  auto test = AddTest("All", true);
  AddAction<TTagAction>("Tag", "[T] ");
  AddRule("Tag", "All", "Tag");
  for (int i = 0; i < 12; ++i)
    Place("Probe " + std::to_string(i), "hello\r\n",
          {{kPropUserAuthenticated, "someone"}, {kPropRcptTo, "target@example.net"}});
  Place("Two recipients", "hello\r\n",
        {{kPropUserAuthenticated, "someone"}, {kPropRcptTo, "one@example.net,two@example.net"}});
  Place("To the maker", "hello\r\n",
        {{kPropUserAuthenticated, "someone"},
         {kPropRcptTo, std::string("x@") + kMakerUserMailDomain}});
  Place("Not relayed mail", "hello\r\n");
  TMessageRepository& repo = Repository();
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  const std::string outgoing = Folder(repo.ProcessedOutGoing());
  EXPECT_EQ(Files(outgoing), 10);
  for (const std::string& line : ReadQueue(outgoing))
    EXPECT_EQ(line.substr(line.find('|')), "|0|ContentId,DirectToMX,RcptTo,UserAuthenticated");
  EXPECT_EQ(Files(GetRelayProbesDir(kUser)), 10);
  EXPECT_GE(Files(GetRelaySpamDir(kUser)), 1);
  EXPECT_EQ(ReadQueue(Folder(repo.ProcessedIncoming())),
            (Lines{"[T] Not relayed mail|0|ContentId"}));
  EXPECT_EQ(test->Judged(), (Lines{"Not relayed mail"}));
  int failed = 0;
  for (const auto& record : log.Records())
    if (record.Text == "Failed to submit Msg" && record.Error) ++failed;
  EXPECT_GE(failed, 1);

  SetClockForTests(EncodeDateTime(2024, 3, 16, 0, 0, 1));
  Place("Next day", "hello\r\n",
        {{kPropUserAuthenticated, "someone"}, {kPropRcptTo, "target@example.net"}});
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  EXPECT_EQ(Files(outgoing), 11);
}

// A "Date" header of 61 characters adds 90 danger points, one of 60 none.
TEST_F(IncomingThreadTest, AnOverlongDateAddsDangerPoints) {
  const std::string sixty(55, 'x');  // "Fri, " and these: 60 characters
  TEmailMsgRef at60 = TEmailMsg::Create(Repository().UnProcessedIncoming());
  at60->SetText("Subject: sixty\r\nDate: Fri, " + sixty + "\r\n\r\nb\r\n");
  ASSERT_TRUE(at60->SaveToFile());
  TEmailMsgRef at61 = TEmailMsg::Create(Repository().UnProcessedIncoming());
  at61->SetText("Subject: sixty-one\r\nDate: Fri, x" + sixty + "\r\n\r\nb\r\n");
  ASSERT_TRUE(at61->SaveToFile());
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  EXPECT_EQ(at60->GetScore(), 0);
  EXPECT_EQ(at61->GetScore(), 90);
}

// The developer switch BuildingTestStats measures the tests against the
// user's lists, then discards the mail the lists decided. The averages take
// each decided message's own figure from its tests (with the verdict it
// would be 100 every time): two banned messages judged 100 % and 0 % spam
// average 50, and so do two approved ones judged 100 % and 0 % personal. The
// banned ones are taught as spam and deleted on the server too, the
// approved ones taught as personal and kept there; the undecided one goes on
// to the reader. Switched off, the lists' mail goes on as always.
TEST_F(IncomingThreadTest, BuildingTestStatsMeasuresAndDiscardsTheListsMail) {
  BuildingTestStats.store(true);
  TLocalAccountRef local = GlobalLocalAccounts().Add();
  TRemoteAccountRef remote = local->RemoteAccounts->Add();
  GlobalPhrasesList()->GetBuiltInList(bplBannedSubjectLines)->Add("Cheap pills*");
  GlobalPhrasesList()->GetBuiltInList(bplApprovedSubjectLines)->Add("Our meeting*");
  // The tests' judgement of each message: its commercial spam %.
  auto judge = AddTest("Judge", true);
  const std::pair<const char*, int> judged[] = {{"Cheap pills one", 100},
                                                {"Cheap pills two", 0},
                                                {"Our meeting one", 0},
                                                {"Our meeting two", 100},
                                                {"Someone new", 100}};
  for (const auto& [subject, spam] : judged) {
    test::TScriptedStep step;
    step.Answer = true;
    step.Before = [spam = spam](TEmailMsg& msg) {
      TCategoryProbability probability("Judge");
      probability.SetPercentage(Mc_CommercialSpam, spam);
      probability.SetWeight(Mc_CommercialSpam, 1);
      probability.SetPercentage(Mc_Personal, 100 - spam);
      probability.SetWeight(Mc_Personal, 1);
      TCriticalSectionGuard guard(msg.MessageLock());
      msg.Probabilities().Add(probability);
    };
    judge->Script(subject, step);
  }
  AddAction<TTagAction>("Tag", "[T] ");
  AddRule("Judge all", "Judge", "Tag");
  int uidl = 0;
  for (const auto& [subject, spam] : judged) {
    Place(subject, "Body text.\r\n", {}, "u" + std::to_string(++uidl), remote->UniqueId());
    remote->SetUidlStatus("u" + std::to_string(uidl), us_Downloaded);
  }
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  TMessageRepository& repo = Repository();
  EXPECT_EQ(ReadQueue(Folder(repo.ProcessedIncoming())), (Lines{"[T] Someone new|0|ContentId"}));
  EXPECT_EQ(Files(Folder(repo.Pendhold())), 0);
  EXPECT_EQ(Files(Folder(repo.Trash())), 0);
  EXPECT_EQ(remote->GetUidlStatus("u1"), us_Deleted);
  EXPECT_EQ(remote->GetUidlStatus("u2"), us_Deleted);
  EXPECT_EQ(remote->GetUidlStatus("u3"), us_DeletedLocal);
  EXPECT_EQ(remote->GetUidlStatus("u4"), us_DeletedLocal);
  const TVerdictAverages averages = VerdictAverages();
  EXPECT_EQ(averages.SpamCount, 2);
  EXPECT_EQ(averages.SpamAverage(), 50);
  EXPECT_EQ(averages.PersCount, 2);
  EXPECT_EQ(averages.PersAverage(), 50);
  std::vector<int> taught;
  for (const auto& [category, code] : judge->Categorisations()) taught.push_back(category);
  std::sort(taught.begin(), taught.end());
  EXPECT_EQ(taught,
            (std::vector<int>{Mc_CommercialSpam, Mc_CommercialSpam, Mc_Personal, Mc_Personal}));

  BuildingTestStats.store(false);
  Place("Cheap pills three", "Body text.\r\n", {}, "u9", remote->UniqueId());
  {
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  EXPECT_EQ(ReadQueue(Folder(repo.ProcessedIncoming())),
            (Lines{"[T] Cheap pills three|0|ContentId", "[T] Someone new|0|ContentId"}));
  EXPECT_EQ(VerdictAverages().SpamCount, 2);
}

// Going idle, the thread deletes the reports nobody used for the days the
// options keep them.
TEST_F(IncomingThreadTest, IdleDeletesOldReports) {
  SetOptions([](TProcessingOptions& options) { options.DeleteReportAfter = 7; });
  const std::string reports = GetReportsDir(kUser);
  const std::time_t now = time(nullptr);
  struct Row {
    const char* name;
    std::time_t used;
    bool stays;
  };
  const Row rows[] = {{"old.htm", now - 10 * 86400, false},
                      {"recent.htm", now - 2 * 86400, true},
                      {"old.txt", now - 10 * 86400, true}};
  for (const Row& row : rows) {
    const std::string path = reports + "/" + row.name;
    ASSERT_TRUE(test::WriteFileBytes(path, "<html></html>"));
    const timespec times[2] = {{row.used, 0}, {row.used, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  IncomingThreadHarness harness;
  harness.Thread().Resume();
  ASSERT_TRUE(harness.WaitSuspended());
  for (const Row& row : rows)
    EXPECT_EQ(std::filesystem::exists(reports + "/" + row.name), row.stays) << row.name;
}

// A failure that ends the thread's loop (here a queue lock that cannot be
// had in time) posts the failure message to the main window; the messages
// stay where they were.
TEST_F(IncomingThreadTest, AFailedLoopPostsTheFailureMessage) {
  test::PostRecorder posts;
  test::LogRecorder log;
  Place("Waits");
  TEmailMsgList* incoming = Repository().UnProcessedIncoming();
  IncomingThreadHarness harness;
  {
    TCriticalSectionGuard busy(incoming->ListLock());
    harness.Thread().Resume();
    ASSERT_TRUE(test::Eventually([&] { return harness.Thread().HasFinished(); }, 60000));
  }
  EXPECT_EQ(posts.Take(WM_INCOMING_THREAD_FAILED), 1);
  EXPECT_EQ(CountUnprocessedIncoming(), 1);
}

}  // namespace
}  // namespace halvorn
