// Power cuts in the coming writers' verbs. Each scenario runs one verb (or
// the pair a worker calls) and its batch's commit under the recording seam of
// the durability mechanism; then the recording is cut at every point, and
// for each cut the states a power cut could leave (nothing since the last
// flush persisted, all of it, and a mix) are written to a fresh data folder,
// the accounts loaded and the store recovered. Each message must then be in
// the store once and whole, where its scenario allows at that point (where
// it was, or where the verb puts it), and after the last cut where the verb
// put it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/files/atomic_file.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/time/clock.h"
#include "message/accounts_file.h"
#include "message/accounts_saver.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "support/crash_states.h"
#include "support/durability_recording.h"
#include "support/numbered_fixtures.h"
#include "support/store_test_support.h"

namespace halvorn {
namespace {

constexpr int kCutBodyLines = 12;
// The fixture number of a failure notice about fixture n.
constexpr int kNoticeOffset = 100;

std::string CutFixture(int n) { return test::NumberedFixture(n, kCutBodyLines, "cut", "\r\n"); }

bool CutWhole(const std::string& text, int n) {
  return test::NumberedFixtureWhole(text, n, kCutBodyLines);
}

enum CutQueue { kUI = 0, kPI, kUO, kPO, kPH, kTR };

// What a recovered store holds: per fixture, the queues of its copies.
using TCutPlaces = std::map<int, std::multiset<int>>;

class WritersPowerLoss;

struct CutScenario {
  const char* Name;
  // Stores the messages the verb starts from (before the recording).
  std::function<void(WritersPowerLoss&)> Setup;
  // The verb and its batch's commit.
  std::function<void(WritersPowerLoss&)> Act;
  // What is wrong with the places (empty: nothing); `final` after the whole
  // recording, `states` the UIDL states the recovered accounts hold.
  std::function<std::string(const TCutPlaces&, bool final, const std::map<std::string, int>& states)>
      Allowed;
  // Test names show the scenario.
  friend void PrintTo(const CutScenario& scenario, std::ostream* os) { *os << scenario.Name; }
};

class WritersPowerLoss : public test::RepositoryTest,
                         public test::OneRemoteAccount,
                         public ::testing::WithParamInterface<CutScenario> {
 public:
  WritersPowerLoss() {
    SetAccountsSaver([] { return SaveAccountsFile(GetAccountsFilePath(), "user", false); });
  }
  ~WritersPowerLoss() override { SetAccountsSaver({}); }

  static TMessageRepository& Repo() { return Repository(); }
  static TMailStore& Store() { return GetMailStore(); }

  // Fixture n in the queue, saved and durable, with the UIDL (bound to the
  // remote account when `bound`) and the properties.
  TEmailMsgRef Stored(int n, TEmailMsgList* queue, const std::string& uidl, bool bound,
                      const std::vector<std::pair<std::string, std::string>>& props = {},
                      double sendTime = 0) {
    TEmailMsgRef msg = TEmailMsg::Create(queue);
    msg->SetText(CutFixture(n));
    if (!uidl.empty()) msg->FSetUidl(uidl);
    if (bound) msg->FSetSourceRemoteAccount(Remote);
    for (const auto& [name, value] : props) msg->SetProperty(name, value);
    if (sendTime != 0) msg->FSetSendTime(sendTime);
    EXPECT_TRUE(msg->SaveToFile());
    msg->ReleaseText();
    Msgs[n] = msg;
    if (!uidl.empty()) StoredUidls[n] = uidl;
    return msg;
  }

  // A fresh start over the crash state: accounts loaded, store recovered,
  // queues loaded. Answers what is wrong with it.
  std::vector<std::string> RecoverAndCheck(const test::TFiles& files, bool final,
                                           const std::string& at) {
    return test::CheckRecoveredState(files, at, [&](const std::string&,
                                                    std::vector<std::string>& problems) {
      TCutPlaces places;
      // Per fixture, the UIDLs its copies' side records hold.
      std::map<int, std::set<std::string>> uidls;
      const auto queues = Repo().Queues();
      for (int i = 0; i < kQueueCount; ++i) {
        const std::string queueFolder = QueueDescription(i).Folder(kSingleUserName);
        const int onDisk = static_cast<int>(test::EmlFiles(queueFolder).size());
        if (onDisk != queues[i]->Count())
          problems.push_back(std::string(QueueDescription(i).Name) + " loads " +
                             std::to_string(queues[i]->Count()) + " of " +
                             std::to_string(onDisk) + " files");
        for (const TEmailMsgRef& msg : queues[i]->Snapshot()) {
          const std::string text = test::ReadFileBytes(msg->GetFileName());
          const int n = test::NumberedFixtureOf(text);
          // A notice carries the message it is about.
          const bool whole = n >= kNoticeOffset
                                 ? CutWhole(text, n) && CutWhole(text, n - kNoticeOffset)
                                 : n >= 0 && CutWhole(text, n);
          if (!whole)
            problems.push_back("not whole: " + msg->GetFileName());
          places[n].insert(i);
          uidls[n].insert(msg->GetInfoValue(TEmailInfoKey::UIDL));
          const std::string report = msg->GetInfoValue(TEmailInfoKey::ReportFile);
          if (!report.empty() && !FileExists(GetReportsDir(kSingleUserName) + "/" + report))
            problems.push_back("fixture " + std::to_string(n) + " lost its report " + report);
        }
      }
      // A message that is there has its side record: a verb removes the
      // record only once the message's removal is durable.
      for (const auto& [n, uidl] : StoredUidls)
        if (places.count(n) != 0 && uidls[n].count(uidl) == 0)
          problems.push_back("fixture " + std::to_string(n) + " lost its side record (UIDL " +
                             uidl + ")");
      std::map<std::string, int> states;
      for (const TLocalAccountRef& local : GlobalLocalAccounts().Snapshot())
        for (const TRemoteAccountRef& remote : local->RemoteAccounts->Snapshot())
          for (const char* uidl : {"h1", "s1"})
            if (remote->GetUidlStatus(uidl) != us_NonExistant)
              states[uidl] = remote->GetUidlStatus(uidl);
      const std::string wrong = GetParam().Allowed(places, final, states);
      if (!wrong.empty()) problems.push_back(wrong);
    });
  }

  // The incoming road's run over message n in a batch of its own: begun
  // when made (Start says how Begin answered), ended by End.
  struct Run {
    Run(WritersPowerLoss& t, int n)
        : Owner(t.Owner.Token()),
          Msg(t.Msgs[n]),
          Batch(Store()),
          Start(Store().Begin(Batch, Turn, Msg, Owner, "in")) {}
    TMailStore::TIncomingEnd End() { return Store().CommitProcessed(Batch, Msg, Owner, "in"); }

    const TClaimOwner Owner;
    const TEmailMsgRef Msg;
    TMailStore::TBatch Batch;
    TMailStore::TIncomingTurn Turn;
    const TMailStore::TIncomingStart Start;
  };

  std::map<int, TEmailMsgRef> Msgs;
  // Fixture n as Stored, with a report file its side record names.
  TEmailMsgRef StoredWithReport(int n, TEmailMsgList* queue, const std::string& uidl) {
    const TEmailMsgRef msg = Stored(n, queue, uidl, true);
    const std::string report = "Full_Report_" + std::to_string(n) + ".htm";
    msg->SetInfoValue(TEmailInfoKey::ReportFile, report);
    msg->WithInfo([](TEmailInfo& info) { EXPECT_EQ(info.Save(), ""); });
    EXPECT_TRUE(test::WriteFileBytes(GetReportsDir(kSingleUserName) + "/" + report, "report"));
    return msg;
  }

  // The UIDL each fixture was stored with (Stored), where it had one.
  std::map<int, std::string> StoredUidls;
  const TScopedClaimOwner Owner;
};

// The count of fixture n's copies in the queue.
int CopiesIn(const TCutPlaces& places, int n, int queue) {
  const auto found = places.find(n);
  return found == places.end() ? 0 : static_cast<int>(found->second.count(queue));
}
int CopiesOf(const TCutPlaces& places, int n) {
  const auto found = places.find(n);
  return found == places.end() ? 0 : static_cast<int>(found->second.size());
}

// Fixture n lies once, in `before` or `after`; after the whole recording in
// `after`.
std::string MovedOnce(const TCutPlaces& places, int n, int before, int after, bool final) {
  if (CopiesOf(places, n) != 1) return "fixture " + std::to_string(n) + " is not there once";
  if (final && CopiesIn(places, n, after) != 1)
    return "fixture " + std::to_string(n) + " did not reach its queue";
  if (CopiesIn(places, n, before) + CopiesIn(places, n, after) != 1)
    return "fixture " + std::to_string(n) + " lies elsewhere";
  return {};
}

// Fixture n lies once, in `queue`, whatever the cut: a verb that rewrites a
// message where it lies.
std::string StaysOnce(const TCutPlaces& places, int n, int queue) {
  if (CopiesOf(places, n) != 1 || CopiesIn(places, n, queue) != 1)
    return "fixture " + std::to_string(n) + " is not there once";
  return {};
}

// Held fixture n stayed held, or is gone with its UIDL state `gone` saved
// (so the download never fetches it again); never twice, never elsewhere.
std::string HeldOrGoneWithState(const TCutPlaces& places, int n, const std::string& uidl,
                                TUidlStatus gone, const std::map<std::string, int>& states) {
  const std::string which = "held fixture " + std::to_string(n);
  if (CopiesOf(places, n) != CopiesIn(places, n, kPH) || CopiesOf(places, n) > 1)
    return which + " is there twice or elsewhere";
  const auto state = states.find(uidl);
  if (CopiesOf(places, n) == 0 && (state == states.end() || state->second != gone))
    return which + " is gone and its state does not say so";
  return {};
}

TStringList CutNotice(int n) {
  TStringList lines;
  lines.SetText(CutFixture(n + kNoticeOffset) + CutFixture(n));
  return lines;
}

const std::vector<CutScenario>& CutScenarios() {
  static const std::vector<CutScenario> scenarios = {
      {"OutgoingRoad",
       [](WritersPowerLoss& t) {
         t.Stored(1, t.Repo().UnprocessedOutGoing(), "", false, {}, Now() - 0.01);
       },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         const TEmailMsgRef msg =
             t.Store().Begin(batch, TMailStore::kOutgoingRoad, t.Owner.Token(), "out");
         ASSERT_NE(msg, nullptr);
         {
           TCriticalSectionGuard guard(msg->MessageLock());
           msg->GetHeader()->SetValue("X-Cleaned", "yes");
         }
         ASSERT_TRUE(t.Store().CommitProcessed(batch, TMailStore::kOutgoingRoad, msg,
                                               t.Owner.Token(), "out"));
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) {
         return MovedOnce(places, 1, kUO, kPO, final);
       }},

      // The incoming road: a run's end wherever the message lies, a
      // message passed on unanalysed, a relayed probe.
      {"IncomingRun",
       [](WritersPowerLoss& t) { t.Stored(9, t.Repo().UnProcessedIncoming(), "", false); },
       [](WritersPowerLoss& t) {
         WritersPowerLoss::Run run(t, 9);
         ASSERT_EQ(run.Start, TMailStore::TIncomingStart::Run);
         {
           TCriticalSectionGuard guard(t.Msgs[9]->MessageLock());
           t.Msgs[9]->GetHeader()->SetValue("X-Analysed", "yes");
         }
         ASSERT_EQ(run.End(), TMailStore::TIncomingEnd::Processed);
         EXPECT_EQ(run.Batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) {
         return MovedOnce(places, 9, kUI, kPI, final);
       }},

      {"IncomingHeld",
       [](WritersPowerLoss& t) { t.Stored(10, t.Repo().UnProcessedIncoming(), "", false); },
       [](WritersPowerLoss& t) {
         WritersPowerLoss::Run run(t, 10);
         ASSERT_EQ(run.Start, TMailStore::TIncomingStart::Run);
         ASSERT_TRUE(t.Msgs[10]->SendToPendhold("Held by a rule"));
         ASSERT_EQ(run.End(), TMailStore::TIncomingEnd::Kept);
         EXPECT_EQ(run.Batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) {
         return MovedOnce(places, 10, kUI, kPH, final);
       }},

      {"IncomingPassOn",
       [](WritersPowerLoss& t) {
         t.Stored(11, t.Repo().UnProcessedIncoming(), "", false,
                  {{kPropStartedProcessing, kMarkProcessing}});
       },
       [](WritersPowerLoss& t) {
         WritersPowerLoss::Run run(t, 11);
         ASSERT_EQ(run.Start, TMailStore::TIncomingStart::Unfinished);
         ASSERT_TRUE(t.Store().PassOn(run.Batch, t.Msgs[11], t.Owner.Token(), "in"));
         EXPECT_EQ(run.Batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) {
         return MovedOnce(places, 11, kUI, kPI, final);
       }},

      {"RelayProbe",
       [](WritersPowerLoss& t) {
         t.Stored(12, t.Repo().UnProcessedIncoming(), "", false, {{"RcptTo", "to@example.net"}});
       },
       [](WritersPowerLoss& t) {
         WritersPowerLoss::Run run(t, 12);
         ASSERT_EQ(run.Start, TMailStore::TIncomingStart::Run);
         std::string copy;
         ASSERT_TRUE(t.Store().Relay(run.Batch, t.Msgs[12], TMailStore::TRelayed::Probe, copy));
         EXPECT_EQ(run.Batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) {
         return MovedOnce(places, 12, kUI, kPO, final);
       }},

      {"StoreSubmitted",
       {},
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         TMailStore::TSubmission submission;
         submission.Lines.SetText(CutFixture(2));
         submission.Properties.Add("RcptTo=l1@here,l2@here,out@there");
         submission.LocalRecipients = {"l1@here", "l2@here"};
         submission.OutgoingRecipients = "out@there";
         submission.SendTime = Now();
         TMailStore::TSubmitted stored;
         ASSERT_TRUE(t.Store().StoreSubmitted(batch, submission, stored));
         EXPECT_EQ(batch.Commit(), "");
       },
       // Before the commit ends the server has not answered: any copy may be
       // missing (the mail program sends again), none may be there twice.
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) -> std::string {
         const int local = CopiesIn(places, 2, kUI), outgoing = CopiesIn(places, 2, kUO);
         if (local > 2 || outgoing > 1 || CopiesOf(places, 2) != local + outgoing)
           return "too many copies of the submission";
         if (final && (local != 2 || outgoing != 1)) return "the submission is not stored";
         return {};
       }},

      {"Requeue",
       [](WritersPowerLoss& t) {
         t.Stored(3, t.Repo().ProcessedOutGoing(), "s1", false, {{"RcptTo", "a@x,b@y"}},
                  Now() - 0.01);
       },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         const TEmailMsgRef msg = t.Store().TakeForSending(batch, t.Owner.Token(), "send");
         ASSERT_NE(msg, nullptr);
         TMailStore::TSendFailure failure;
         failure.SendTime = Now() + 0.1;
         failure.Recipients = "b@y";
         failure.Notice = CutNotice(3);
         ASSERT_EQ(t.Store().Requeue(batch, msg, failure), 1);
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) -> std::string {
         if (CopiesIn(places, 3, kPO) != 1 || CopiesOf(places, 3) != 1)
           return "the requeued message is not there once";
         const int notices = CopiesIn(places, 3 + kNoticeOffset, kPI);
         if (notices > 1 || CopiesOf(places, 3 + kNoticeOffset) != notices)
           return "the notice is there twice or elsewhere";
         if (final && notices != 1) return "the notice is missing";
         return {};
       }},

      {"GiveUp",
       [](WritersPowerLoss& t) {
         t.Stored(3, t.Repo().ProcessedOutGoing(), "s1", false, {{"RcptTo", "a@x"}},
                  Now() - 0.01);
       },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         const TEmailMsgRef msg = t.Store().TakeForSending(batch, t.Owner.Token(), "send");
         ASSERT_NE(msg, nullptr);
         ASSERT_TRUE(t.Store().GiveUp(batch, msg, CutNotice(3)));
         EXPECT_EQ(batch.Commit(), "");
       },
       // The message or its notice (which carries it), never neither, never
       // both.
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) -> std::string {
         const int queued = CopiesIn(places, 3, kPO);
         const int notices = CopiesIn(places, 3 + kNoticeOffset, kPI);
         if (CopiesOf(places, 3) != queued || CopiesOf(places, 3 + kNoticeOffset) != notices)
           return "a copy lies elsewhere";
         if (queued + notices != 1)
           return "the failed message: " + std::to_string(queued) + " queued, " +
                  std::to_string(notices) + " notices";
         if (final && notices != 1) return "the notice did not replace the message";
         return {};
       }},

      {"CommitSent",
       [](WritersPowerLoss& t) {
         t.Stored(3, t.Repo().ProcessedOutGoing(), "s1", false, {{"RcptTo", "a@x"}},
                  Now() - 0.01);
         TEmailMsgRef notice = TEmailMsg::Create(t.Repo().ProcessedIncoming());
         notice->SetText(CutFixture(3 + kNoticeOffset) + CutFixture(3));
         notice->SetProperty(kPropFailureNotice, TMailStore::kSmtpFailureNotice);
         notice->SetProperty(TMailStore::kPropFailedUidl, "s1");
         EXPECT_TRUE(notice->SaveToFile());
       },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         const TEmailMsgRef msg = t.Store().TakeForSending(batch, t.Owner.Token(), "send");
         ASSERT_NE(msg, nullptr);
         ASSERT_TRUE(t.Store().CommitSent(batch, msg));
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) -> std::string {
         if (CopiesOf(places, 3) > 1 || CopiesOf(places, 3) != CopiesIn(places, 3, kPO))
           return "the sent message is there twice or elsewhere";
         if (final && CopiesOf(places, 3) + CopiesOf(places, 3 + kNoticeOffset) != 0)
           return "the sent message or its notice stayed";
         return {};
       }},

      {"CancelSend",
       [](WritersPowerLoss& t) {
         t.Stored(4, t.Repo().UnprocessedOutGoing(), "", false, {}, Now() + 1);
       },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         ASSERT_TRUE(t.Store().CancelSend(batch, t.Msgs[4], "test"));
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) -> std::string {
         if (CopiesOf(places, 4) != CopiesIn(places, 4, kUO) || CopiesOf(places, 4) > 1)
           return "the cancelled message is there twice or elsewhere";
         if (final && CopiesOf(places, 4) != 0) return "the cancelled message stayed";
         return {};
       }},

      // The windows' commands and the workers' upkeep.
      {"Remove",
       [](WritersPowerLoss& t) { t.Stored(13, t.Repo().UnProcessedIncoming(), "", false); },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         ASSERT_TRUE(t.Store().Remove(batch, t.Msgs[13], "test", t.Owner.Token()));
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) -> std::string {
         if (CopiesOf(places, 13) != CopiesIn(places, 13, kUI) || CopiesOf(places, 13) > 1)
           return "the removed message is there twice or elsewhere";
         if (final && CopiesOf(places, 13) != 0) return "the removed message stayed";
         return {};
       }},

      {"GiveBackAccountMail",
       [](WritersPowerLoss& t) {
         t.Stored(14, t.Repo().ProcessedIncoming(), "h1", true);
         t.Stored(15, t.Repo().Pendhold(), "s1", true);
       },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         ASSERT_EQ(t.Store().GiveBackAccountMail(batch, t.Remote->UniqueId(), "test"), 2);
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) -> std::string {
         for (const auto& [n, queue] : {std::pair{14, kPI}, std::pair{15, kPH}}) {
           if (CopiesOf(places, n) != CopiesIn(places, n, queue) || CopiesOf(places, n) > 1)
             return "fixture " + std::to_string(n) + " is there twice or elsewhere";
           if (final && CopiesOf(places, n) != 0)
             return "fixture " + std::to_string(n) + " was not given back";
         }
         return {};
       }},

      {"SetSendOptions",
       [](WritersPowerLoss& t) {
         t.Stored(16, t.Repo().UnprocessedOutGoing(), "", false, {}, Now() + 1);
       },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         TMailStore::TSendOptions options;
         options.SendTime = Now() + 2;
         options.Anonymous = true;
         ASSERT_TRUE(t.Store().SetSendOptions(batch, t.Msgs[16], options));
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool, const std::map<std::string, int>&) {
         return StaysOnce(places, 16, kUO);
       }},

      {"GiveReleaseTime",
       [](WritersPowerLoss& t) { t.Stored(17, t.Repo().Pendhold(), "", false); },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         ASSERT_TRUE(t.Store().GiveReleaseTime(batch, t.Msgs[17]));
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool, const std::map<std::string, int>&) {
         return StaysOnce(places, 17, kPH);
       }},

      // A start that finds a processed message's file cut: the file is set
      // aside and the message stored again from its whole backup, in one
      // commit; the recovery after any cut finishes it, never twice.
      {"SetAsideDamaged",
       [](WritersPowerLoss& t) {
         TEmailMsgList* processed = t.Repo().ProcessedIncoming();
         const TEmailMsgRef msg = t.Stored(20, processed, "d1", true);
         TStringList lines;
         lines.SetText(CutFixture(20));
         const std::string backup = SaveMessageBackup(&t.Repo(), lines);
         ASSERT_FALSE(backup.empty());
         msg->SetInfoValue(TEmailInfoKey::BackupFile, backup.substr(backup.rfind('/') + 1));
         msg->SetInfoValue(TEmailInfoKey::BackupLength, MessageBackupLength(lines));
         ASSERT_TRUE(msg->SaveToFile());
         const std::string file = msg->GetFileName();
         processed->Remove(msg);
         t.Msgs.erase(20);
         const std::string bytes = test::ReadFileBytes(file);
         ASSERT_TRUE(test::WriteFileBytes(file, bytes.substr(0, bytes.size() / 2)));
       },
       [](WritersPowerLoss& t) {
         t.Repo().ProcessedIncoming()->LoadFolder(t.Repo().ProcessedIncoming()->Folder());
         t.Store().Recover();
       },
       [](const TCutPlaces& places, bool, const std::map<std::string, int>&) {
         return StaysOnce(places, 20, kUI);
       }},

      {"StoreCopy",
       [](WritersPowerLoss& t) { t.Stored(5, t.Repo().UnProcessedIncoming(), "b1", true); },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         TStringList properties;
         properties.Add("Key=Key=AbCd1234");
         ASSERT_NE(t.Store().StoreCopy(batch, t.Msgs[5], t.Repo().Pendhold(), properties, "held"),
                   nullptr);
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) -> std::string {
         const int copies = CopiesIn(places, 5, kPH);
         if (CopiesIn(places, 5, kUI) != 1) return "the original is not there once";
         if (copies > 1 || CopiesOf(places, 5) != 1 + copies) return "the copy is there twice";
         if (final && copies != 1) return "the copy is missing";
         return {};
       }},

      {"Release",
       [](WritersPowerLoss& t) { t.Stored(6, t.Repo().Pendhold(), "h1", true); },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         ASSERT_TRUE(t.Store().Release(batch, t.Msgs[6]));
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final, const std::map<std::string, int>&) {
         return MovedOnce(places, 6, kPH, kPI, final);
       }},

      {"DeleteHeld",
       [](WritersPowerLoss& t) { t.Stored(7, t.Repo().Pendhold(), "h1", true); },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         ASSERT_EQ(t.Store().DeleteHeld(batch, {t.Msgs[7]}, false, "Pendhold").Removed, 1);
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final,
          const std::map<std::string, int>& states) -> std::string {
         const std::string wrong = HeldOrGoneWithState(places, 7, "h1", us_DeletedLocal, states);
         if (!wrong.empty()) return wrong;
         if (final && CopiesOf(places, 7) != 0) return "the deleted message stayed";
         return {};
       }},

      {"Expire",
       [](WritersPowerLoss& t) { t.Stored(8, t.Repo().Pendhold(), "h1", true); },
       [](WritersPowerLoss& t) {
         TMailStore::TBatch batch(t.Store());
         ASSERT_EQ(t.Store().Expire(batch, {t.Msgs[8]}, "Cull Pendhold"), 1);
         EXPECT_EQ(batch.Commit(), "");
       },
       [](const TCutPlaces& places, bool final,
          const std::map<std::string, int>& states) -> std::string {
         if (CopiesOf(places, 8) > 1 || CopiesOf(places, 8) != CopiesIn(places, 8, kPH))
           return "the held message is there twice or elsewhere";
         const auto state = states.find("h1");
         // A state saved as deleted removes a message left behind: Recover.
         if (state != states.end() && state->second == us_Deleted && CopiesOf(places, 8) != 0)
           return "Recover left a message whose state says deleted";
         if (CopiesOf(places, 8) == 0 && (state == states.end() || state->second != us_Deleted))
           return "the expired message is gone and its state does not say so";
         if (final && CopiesOf(places, 8) != 0) return "the expired message stayed";
         return {};
       }},

      // A deletion and an expiry of held mail whose commit fails: a write
      // staged in the same batch (another held message's release time)
      // cannot be flushed, so the removals of the files were never made
      // durable. The program goes on, and its next commit (a notice) flushes
      // the side records' folder but not the Pendhold's. A message a power
      // cut brings back must come back whole, with its side record and its
      // report; one that stays gone keeps the state saved before anything
      // went.
      {"HeldRemovalCommitFails",
       [](WritersPowerLoss& t) {
         t.StoredWithReport(7, t.Repo().Pendhold(), "h1");
         t.StoredWithReport(8, t.Repo().Pendhold(), "s1");
         t.Stored(17, t.Repo().Pendhold(), "", false);
       },
       [](WritersPowerLoss& t) {
         {
           TMailStore::TBatch batch(t.Store());
           ASSERT_EQ(t.Store().DeleteHeld(batch, {t.Msgs[7]}, false, "Pendhold").Removed, 1);
           ASSERT_EQ(t.Store().Expire(batch, {t.Msgs[8]}, "Cull Pendhold"), 1);
           FailNextAtomicWriteForTests(AtomicWriteStep::Sync, EIO);
           ASSERT_TRUE(t.Store().GiveReleaseTime(batch, t.Msgs[17]));
           EXPECT_NE(batch.Commit(), "");
         }
         TEmailMsgRef notice = TEmailMsg::Create(nullptr);
         notice->SetText(CutFixture(19));
         ASSERT_TRUE(t.Store().StoreNotice(notice, t.Repo().ProcessedIncoming()));
       },
       [](const TCutPlaces& places, bool final,
          const std::map<std::string, int>& states) -> std::string {
         std::string wrong = HeldOrGoneWithState(places, 7, "h1", us_DeletedLocal, states);
         if (wrong.empty()) wrong = HeldOrGoneWithState(places, 8, "s1", us_Deleted, states);
         if (wrong.empty()) wrong = StaysOnce(places, 17, kPH);
         if (wrong.empty() &&
             (CopiesOf(places, 19) > 1 || CopiesOf(places, 19) != CopiesIn(places, 19, kPI)))
           return "the notice is there twice or elsewhere";
         if (wrong.empty() && final && CopiesOf(places, 19) != 1) return "the notice is missing";
         return wrong;
       }},
  };
  return scenarios;
}

TEST_P(WritersPowerLoss, EveryMessageOnceAndWholeAtEveryCut) {
  ASSERT_EQ(GetSyncMethod(), TSyncMethod::Adaptive);
  ASSERT_EQ(SaveAccountsNow(), "");
  if (GetParam().Setup) GetParam().Setup(*this);
  const std::string root = GetInstallDir();
  const test::TFiles initial = test::SnapshotFiles(root);
  std::vector<TDurabilityOp> ops;
  {
    test::DurabilityRecording recording;
    GetParam().Act(*this);
    ops = recording.Ops();
  }
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(ops.empty());
  std::mt19937 random(2026);
  std::vector<std::string> problems;
  int states = 0;
  for (std::size_t cut = 0; cut <= ops.size() && problems.size() < 10; ++cut) {
    const unsigned mix = random();
    for (int variant = 0; variant < 3; ++variant) {
      ++states;
      for (std::string& problem : RecoverAndCheck(
               test::CrashState(initial, ops, cut, root, test::CrashStateVariant(variant, mix)),
               cut == ops.size(),
               "cut " + std::to_string(cut) + " of " + std::to_string(ops.size())))
        problems.push_back(std::move(problem));
    }
  }
  RecordProperty("crash_states", states);
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems.front();
}

std::string CutScenarioName(const ::testing::TestParamInfo<CutScenario>& info) {
  return info.param.Name;
}

INSTANTIATE_TEST_SUITE_P(Verbs, WritersPowerLoss, ::testing::ValuesIn(CutScenarios()),
                         CutScenarioName);

}  // namespace
}  // namespace halvorn
