// The whole road under the recording seam of the durability mechanism: the
// download from Dovecot, the incoming processing, a mail reader that
// retrieves everything and deletes some at the local POP3 server, and the
// next download that deletes those on Dovecot.
//
// The ordering checker replays the recording and asserts, for every
// message: its final bytes were durable before any rename that placed it
// in a queue and before the removal of a copy it replaced; it was durable
// (file and side record) before its UIDL was recorded as downloaded in the
// accounts file; the reader's deletion was durable before the DELE that
// removed it from Dovecot; QUIT's removals were durable before its "+OK".
// A download's recording with its commit moved behind its accounts save is
// caught.
//
// The power-loss simulation cuts the recording at many points and builds,
// for each, the states a power cut could leave (only what was flushed, all
// of it, and a random mix of what came since the last flush); after the
// store's Recover and a fresh load each message is in the store once and
// whole (finished wherever it is processed), or the reader deleted it, or
// Dovecot still holds it. HALVORN_FULL_POWER_LOSS=1 cuts at every point
// (slow under the sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "message/store/mail_store.h"
#include "message/store/store_files.h"
#include "processing_test_support.h"
#include "support/crash_states.h"
#include "support/durability_recording.h"
#include "support/numbered_fixtures.h"
#include "support/store_test_support.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

constexpr int kPowerLossMessages = 8;
constexpr int kBodyLines = 30;
constexpr const char* kPowerLossNoticeMark = "Begin_Quorvantis_Information";

std::string Fixture(int n) { return test::NumberedFixture(n, kBodyLines, "power", "\n"); }

// Every line of the fixture is there, in order.
bool IsWhole(const std::string& text, int n) { return test::NumberedFixtureWhole(text, n, kBodyLines); }

// The UIDL states of the accounts file's text.
std::map<std::string, int> UidlStates(const std::string& accountsText) {
  std::map<std::string, int> states;
  TStringList lines;
  lines.SetText(accountsText);
  for (int i = 0; i < lines.Count(); ++i) {
    if (lines[i].rfind("UIDLs=", 0) != 0) continue;
    TStringList pairs;
    pairs.SetCommaText(lines[i].substr(6));
    for (int k = 0; k < pairs.Count(); ++k) {
      TStringList pair;
      pair.SetCommaText(pairs[k]);
      if (pair.Count() == 2) states[pair[0]] = std::atoi(pair[1].c_str());
    }
  }
  return states;
}

// What the model says of the store: per queue file, its fixture, whether it
// is whole and finished, and the UIDL its side record holds.
struct TStored {
  std::string Path;
  int Fixture = -1;
  bool Whole = false;
  bool Processed = false;
  std::string Uidl;
};

class StoreView {
 public:
  explicit StoreView(const std::string& root) {
    for (int i = 0; i < kQueueCount; ++i)
      FQueues.push_back(test::RelativeTo(root, QueueDescription(i).Folder(kSingleUserName)));
    FInfo = test::RelativeTo(root, SideRecordFolder());
    FAccounts = test::RelativeTo(root, GetAccountsFilePath());
  }
  bool IsQueueFile(const std::string& path) const {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name[0] == '.' || path.size() < 4 ||
        path.compare(path.size() - 4, 4, ".eml") != 0)
      return false;
    for (const std::string& queue : FQueues)
      if (path.rfind(queue + "/", 0) == 0 && path.find('/', queue.size() + 1) == std::string::npos)
        return true;
    return false;
  }
  std::vector<TStored> Stored(const test::TFiles& files) const {
    std::vector<TStored> stored;
    for (const auto& [path, content] : files) {
      if (!IsQueueFile(path)) continue;
      TStored s;
      s.Path = path;
      s.Fixture = test::NumberedFixtureOf(content);
      s.Whole = s.Fixture >= 0 && IsWhole(content, s.Fixture);
      s.Processed = path.rfind(FQueues[1] + "/", 0) == 0;
      if (content.rfind(kPropertyLinePrefix, 0) == 0) {
        const TStringList properties = test::FilePropertiesOf(content);
        const auto info = files.find(FInfo + "/" + properties.Values("ContentId") + ".dat");
        if (info != files.end()) {
          TStringList record;
          record.SetText(info->second);
          s.Uidl = record.Values("UIDL");
        }
      }
      if (s.Processed && content.find(kPowerLossNoticeMark) == std::string::npos) s.Whole = false;
      stored.push_back(s);
    }
    return stored;
  }
  std::map<std::string, int> States(const test::TFiles& files) const {
    const auto accounts = files.find(FAccounts);
    return accounts == files.end() ? std::map<std::string, int>() : UidlStates(accounts->second);
  }

 private:
  std::vector<std::string> FQueues;
  std::string FInfo;
  std::string FAccounts;
};

// The ordering checker: the rules at the top, over the recording. Answers
// the violations.
std::vector<std::string> CheckOrdering(const test::TFiles& initial,
                                       const std::vector<TDurabilityOp>& ops,
                                       const std::string& root) {
  const StoreView view(root);
  std::vector<std::string> violations;
  test::TDurableFiles files(initial, root);
  std::map<std::string, int> durableStates = view.States(initial);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const TDurabilityOp& op = ops[i];
    const std::string at = " (operation " + std::to_string(i) + ")";
    const std::string path = test::RelativeTo(root, op.Path);
    const test::TFiles& current = files.Current();
    if (op.Kind == TDurabilityOp::Rename) {
      const std::string target = test::RelativeTo(root, op.Target);
      if (view.IsQueueFile(target) && !files.ContentDurable(path))
        violations.push_back("placed before its bytes were durable: " + target + at);
    }
    if (op.Kind == TDurabilityOp::Remove && view.IsQueueFile(path) && current.count(path)) {
      const int fixture = test::NumberedFixtureOf(current.at(path));
      for (const auto& [other, content] : current) {
        if (other == path || !view.IsQueueFile(other) ||
            test::NumberedFixtureOf(content) != fixture)
          continue;
        const test::TFiles& durable = files.Durable();
        if (!durable.count(other) || durable.at(other) != content)
          violations.push_back("a copy removed while its successor was not durable: " + path + at);
      }
    }
    files.Apply(op);
    if (op.Kind == TDurabilityOp::Sync) {
      const test::TFiles& durable = files.Durable();
      const std::map<std::string, int> states = view.States(durable);
      if (states != durableStates) {
        durableStates = states;
        const std::vector<TStored> stored = view.Stored(durable);
        for (const auto& [uidl, state] : states) {
          if (state != us_Downloaded && state != us_Read) continue;
          bool held = false;
          for (const TStored& s : stored) held = held || (s.Uidl == uidl && s.Whole);
          if (!held) violations.push_back("recorded as downloaded, not durable: " + uidl + at);
        }
      }
    }
    if (op.Kind == TDurabilityOp::Event && op.Bytes.rfind("DELE ", 0) == 0) {
      const std::string uidl = op.Bytes.substr(5);
      const auto state = durableStates.find(uidl);
      if (state == durableStates.end() || state->second != us_Deleted)
        violations.push_back("DELE before the deletion was durable: " + uidl + at);
    }
    if (op.Kind == TDurabilityOp::Event && op.Bytes == "+OK QUIT") {
      for (const TStored& s : view.Stored(files.Durable())) {
        const auto state = durableStates.find(s.Uidl);
        if (state != durableStates.end() && state->second == us_Deleted)
          violations.push_back("\"+OK\" before the removal was durable: " + s.Path + at);
      }
    }
  }
  return violations;
}

class MailStorePowerLoss : public test::DownloadFixture {
 protected:
  void SetUp() override {
    test::DownloadFixture::SetUp();
    FModules = std::make_unique<test::ProcessingModules>();
  }
  void TearDown() override {
    FModules.reset();
    test::DownloadFixture::TearDown();
  }
  std::unique_ptr<test::ProcessingModules> FModules;

  void ProcessAll() {
    test::IncomingThreadHarness harness;
    harness.Thread().Resume();
    EXPECT_TRUE(harness.RunUntilIdle());
  }

  // A fresh start over the crash state: the accounts loaded, the store
  // recovered, the queues loaded. Answers what is wrong with it.
  // `dropped` holds the UIDLs Dovecot no longer has at the cut (a DELE
  // went), `readerDeleted` those the reader deleted.
  std::vector<std::string> RecoverAndCheck(const test::TFiles& files, std::size_t cut,
                                           const std::map<int, std::string>& uidlOf,
                                           const std::set<std::string>& dropped,
                                           const std::set<std::string>& readerDeleted) {
    return test::CheckRecoveredState(
        files, "cut " + std::to_string(cut),
        [&](const std::string& home, std::vector<std::string>& problems) {
          std::map<int, int> copies;
          int loaded = 0;
          for (TEmailMsgList* queue : GetMessageRepository(kSingleUserName)->Queues())
            loaded += queue->Count();
          const StoreView view(home);
          const test::TFiles after = test::SnapshotFiles(home);
          const std::vector<TStored> stored = view.Stored(after);
          if (loaded != static_cast<int>(stored.size()))
            problems.push_back("the queues load " + std::to_string(loaded) + " messages of " +
                               std::to_string(stored.size()) + " files");
          for (const TStored& s : stored) {
            ++copies[s.Fixture];
            if (!s.Whole) problems.push_back("not whole or not finished: " + s.Path);
          }
          // Not in the store: the reader deleted it (and Recover removed what
          // its QUIT left), or Dovecot still has it for the next download.
          for (const auto& [n, uidl] : uidlOf) {
            if (copies[n] > 1) problems.push_back("twice: " + std::to_string(n));
            if (copies[n] == 0 && dropped.count(uidl) && !readerDeleted.count(uidl))
              problems.push_back("lost, and gone from Dovecot: " + std::to_string(n));
          }
        });
  }
};

TEST_F(MailStorePowerLoss, EveryMessageSurvivesACrashOnceAndWhole) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  ASSERT_EQ(GetSyncMethod(), TSyncMethod::Adaptive);
  StartMailServers({{"alice", "pw"}});
  for (int n = 0; n < kPowerLossMessages; ++n)
    ASSERT_TRUE(FDovecot->AddMessage("alice", "m" + std::to_string(1000 + n), Fixture(n)));
  std::map<int, std::string> uidlOf;
  for (const test::ServerMessage& m : ServerMessages("alice", "pw"))
    uidlOf[test::NumberedFixtureOf(m.Text)] = m.Uidl;
  ASSERT_EQ(static_cast<int>(uidlOf.size()), kPowerLossMessages);
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  MakeRemoteAccount(local, "alice", "pw");
  ASSERT_EQ(SaveAccountsNow(), "");
  std::string toDelete;
  std::set<std::string> readerDeleted;
  for (int n = 1; n < kPowerLossMessages; n += 2) {
    toDelete += (toDelete.empty() ? "" : ",") + uidlOf[n];
    readerDeleted.insert(uidlOf[n]);
  }

  const std::string root = GetInstallDir();
  const test::TFiles initial = test::SnapshotFiles(root);
  std::vector<TDurabilityOp> ops;
  {
    test::DurabilityRecording recording;
    // Batches of three: the first two commit on the download's helper
    // thread while the next are fetched, the last before QUIT.
    SetDownloadBatchSizeForTests(3);
    const bool downloaded = RunDownload();
    SetDownloadBatchSizeForTests(0);
    ASSERT_TRUE(downloaded);
    ProcessAll();
    StartServer().SetAcceptAnyLocal(true);
    const std::vector<test::ReaderMessage> read =
        test::ParseReaderOutput(RunClient(test::kPoplibReader, {toDelete}));
    EXPECT_EQ(static_cast<int>(read.size()), kPowerLossMessages);
    ASSERT_TRUE(RunDownload());
    ops = recording.Ops();
  }
  std::set<std::string> dropped;  // by the DELEs of the recording, at their point
  int deles = 0;
  for (const TDurabilityOp& op : ops)
    if (op.Kind == TDurabilityOp::Event && op.Bytes.rfind("DELE ", 0) == 0) ++deles;
  EXPECT_EQ(deles, kPowerLossMessages / 2);
  EXPECT_EQ(static_cast<int>(ServerMessages("alice", "pw").size()),
            kPowerLossMessages - kPowerLossMessages / 2);

  // The order of the recording.
  const std::vector<std::string> violations = CheckOrdering(initial, ops, root);
  EXPECT_TRUE(violations.empty()) << violations.front();

  // Power cuts.
  std::size_t scanned = 0;  // the cuts come in order: each scan goes on from the last
  test::RunPowerCuts(
      initial, ops, root, test::PowerCutPoints(ops, 14), 4711,
      [&](std::size_t cut) {
        for (; scanned < cut; ++scanned)
          if (ops[scanned].Kind == TDurabilityOp::Event &&
              ops[scanned].Bytes.rfind("DELE ", 0) == 0)
            dropped.insert(ops[scanned].Bytes.substr(5));
      },
      [&](const test::TFiles& files, std::size_t cut) {
        return RecoverAndCheck(files, cut, uidlOf, dropped, readerDeleted);
      })
      .Expect();
}

// The recording of a download made wrong: the commit's flushes, and the
// placing of the mail between them, moved behind the accounts save that
// follows them, so that the UIDLs are saved as downloaded while the mail is
// not durable yet. Empty when the recording holds no commit before an
// accounts save.
std::vector<TDurabilityOp> CommitMovedAfterAccountsSave(const std::vector<TDurabilityOp>& ops,
                                                        const std::string& root) {
  const std::string accounts = test::RelativeTo(root, GetAccountsFilePath());
  // The save: its hidden file created and written, flushed, renamed over the
  // accounts file, flushed again.
  std::size_t renamed = ops.size();
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].Kind == TDurabilityOp::Rename && test::RelativeTo(root, ops[i].Target) == accounts)
      renamed = i;
  if (renamed == ops.size()) return {};
  std::size_t saveBegin = renamed;
  while (saveBegin > 0 && !(ops[saveBegin].Kind == TDurabilityOp::Create &&
                            ops[saveBegin].Path == ops[renamed].Path))
    --saveBegin;
  std::size_t saveEnd = renamed;
  while (saveEnd < ops.size() && ops[saveEnd].Kind != TDurabilityOp::Sync) ++saveEnd;
  // The commit's first and second flush, before the save.
  std::size_t first = saveBegin;
  std::size_t second = saveBegin;
  for (std::size_t i = 0; i < saveBegin; ++i) {
    if (ops[i].Kind != TDurabilityOp::Sync) continue;
    if (first == saveBegin) first = i;
    second = i;
  }
  if (first == second || saveEnd == ops.size()) return {};
  std::vector<TDurabilityOp> moved(ops.begin(), ops.begin() + first);
  moved.insert(moved.end(), ops.begin() + second + 1, ops.begin() + saveEnd + 1);
  moved.insert(moved.end(), ops.begin() + first, ops.begin() + second + 1);
  moved.insert(moved.end(), ops.begin() + saveEnd + 1, ops.end());
  return moved;
}

// The checker is not trusting: a correct download passes it, and the same
// recording with its commit moved behind the accounts save is caught, every
// message by its UIDL.
TEST_F(MailStorePowerLoss, TheCheckerCatchesACommitAfterTheAccountsSave) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({{"alice", "pw"}});
  for (int n = 0; n < 3; ++n)
    ASSERT_TRUE(FDovecot->AddMessage("alice", "m" + std::to_string(1000 + n), Fixture(n)));
  std::vector<std::string> uidls;
  for (const test::ServerMessage& m : ServerMessages("alice", "pw")) uidls.push_back(m.Uidl);
  ASSERT_EQ(uidls.size(), 3u);
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  MakeRemoteAccount(local, "alice", "pw");
  ASSERT_EQ(SaveAccountsNow(), "");
  const std::string root = GetInstallDir();
  const test::TFiles initial = test::SnapshotFiles(root);
  std::vector<TDurabilityOp> ops;
  {
    test::DurabilityRecording recording;
    ASSERT_TRUE(RunDownload());
    ops = recording.Ops();
  }
  EXPECT_EQ(Unprocessed().Count(), 3);
  const std::vector<std::string> correct = CheckOrdering(initial, ops, root);
  EXPECT_TRUE(correct.empty()) << correct.front();

  const std::vector<TDurabilityOp> wrong = CommitMovedAfterAccountsSave(ops, root);
  ASSERT_EQ(wrong.size(), ops.size()) << "no commit before an accounts save";
  std::vector<std::string> violations = CheckOrdering(initial, wrong, root);
  ASSERT_EQ(violations.size(), uidls.size());
  std::sort(violations.begin(), violations.end());
  std::sort(uidls.begin(), uidls.end());
  for (std::size_t i = 0; i < uidls.size(); ++i)
    EXPECT_EQ(violations[i].rfind("recorded as downloaded, not durable: " + uidls[i] + " (", 0), 0u)
        << violations[i];
}

}  // namespace
}  // namespace halvorn
