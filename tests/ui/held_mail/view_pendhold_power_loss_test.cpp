// The held-mail viewer's release and deletion of 20 messages, each one
// command of the viewer (one batch of the store's verbs), under the
// recording seam of the durability mechanism, cut at many points (every
// point with HALVORN_FULL_POWER_LOSS=1). After a fresh start and the
// store's Recover each message is there exactly once and whole, or gone
// as a whole:
//   - released: held still, or in processed-incoming, never both, never
//     neither; its UIDL state as it was;
//   - deleted: held still (its UIDL state never says deleted on the server
//     then, or Recover would have finished the deletion), or gone with the
//     state the command records (deleted on the server, or here only).
// A held message keeps its side record (its UIDL) and its row, so the next
// opening lists it without reading it.
#include "ui/held_mail/view_pendhold_form.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "message/accounts_file.h"
#include "message/accounts_saver.h"
#include "message/category_probability.h"
#include "message/email_info.h"
#include "message/msg_category.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"
#include "message/store/held_row.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "message/store/store_files.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "support/crash_states.h"
#include "support/durability_recording.h"
#include "support/numbered_fixtures.h"
#include "support/store_test_support.h"
#include "ui/held_list_support.h"

namespace halvorn {
namespace {

constexpr int kViewerCutMessages = 20;
constexpr int kViewerCutBodyLines = 12;
constexpr TUidlStatus kViewerCutStartState = us_Read;

std::string ViewerCutUidl(int n) { return "viewer-" + std::to_string(n); }

// What the user does to all 20: release them, or delete them with or
// without removal from the server (the Options page's box).
enum class TViewerCommand { Release, DeleteFromServer, DeleteHere };

struct TViewerCutCase {
  const char* Name;
  TViewerCommand Command;
};

void PrintTo(const TViewerCutCase& c, std::ostream* os) { *os << c.Name; }

class ViewPendholdPowerLoss : public test::RepositoryTest,
                              public testing::WithParamInterface<TViewerCutCase> {
 protected:
  ViewPendholdPowerLoss() {
    test::EnsureQtApplication();
    SetAccountsSaver([] { return SaveAccountsFile(GetAccountsFilePath(), "bob", false); });
    // The verdicts stay here: no worker thread writes meanwhile.
    SetPendholdCategoriser([](const TPendholdCategorisation&) {});
  }
  ~ViewPendholdPowerLoss() override {
    SetPendholdCategoriser({});
    platform::SetMessageDlgAnswerHook({});
    SetAccountsSaver({});
  }

  // What "Yes to All" makes the messages the command asks about. (The
  // side record keeps it too, but the expiry learns the row's: a cut
  // between the two files may leave the record apart from it.)
  std::int32_t UsersCategory() const { return Deleting() ? Mc_CommercialSpam : Mc_Personal; }

  TViewerCommand Command() const { return GetParam().Command; }
  bool Deleting() const { return Command() != TViewerCommand::Release; }
  TUidlStatus DeletedState() const {
    return Command() == TViewerCommand::DeleteFromServer ? us_Deleted : us_DeletedLocal;
  }

  // 20 messages of a remote account, held by the store's own road (so each
  // has its row), their UIDLs recorded as read, the accounts saved; the
  // queues loaded afresh, as at start-up.
  void HoldTwenty() {
    FRemote = test::AddBobsAliceAccount();
    for (int n = 0; n < kViewerCutMessages; ++n) {
      // Every other one looks personal to the program: each command asks
      // about half of them.
      TCategoryProbability probability;
      probability.SetPercentage(Mc_Personal, n % 2 == 1 ? 90 : 0);
      probability.SetPercentage(Mc_CommercialSpam, n % 2 == 1 ? 10 : 0);
      ASSERT_NO_FATAL_FAILURE(test::HoldNumberedFixture(
          FRemote, n, kViewerCutBodyLines, "viewer", ViewerCutUidl(n), kViewerCutStartState,
          "Held by the test", [&](TEmailMsg& msg) {
            msg.SetInfoValue(TEmailInfoKey::CategoryProbabilitiesStr, probability.SaveToText());
          }));
    }
    ASSERT_EQ(SaveAccountsNow(), "");
    EndMessageRepositoryModule();
    StartMessageRepositoryModule();
    ASSERT_EQ(GetMailStore().Repository().Pendhold()->Count(), kViewerCutMessages);
    TProcessingOptions options = GetProcessingOptions(kSingleUserName);
    options.DeleteFromPendholdRemoveFromServer = Command() == TViewerCommand::DeleteFromServer;
    SetProcessingOptions(kSingleUserName, options);
  }

  // The viewer opened, every item selected, and the command run as the
  // user runs it, recorded. The question about the guesses it contradicts
  // is answered "Yes to All": each of those gets the user's category (a
  // commit of its own) before the command's batch, which then also carries
  // the verdict in its side record.
  std::vector<TDurabilityOp> RecordCommand() {
    TViewPendholdForm form;
    EXPECT_EQ(test::HeldRowCount(form), kViewerCutMessages);
    form.show();
    form.SelectAll();
    platform::SetMessageDlgAnswerHook(
        [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrYesToAll; });
    test::DurabilityRecording recording;
    if (Deleting())
      form.DeleteSelected();
    else
      form.ReleaseSelected();
    platform::SetMessageDlgAnswerHook({});
    EXPECT_EQ(test::HeldRowCount(form), 0);
    EXPECT_EQ(form.DeletedCount(), Deleting() ? kViewerCutMessages : 0);
    return recording.Ops();
  }

  // A fresh start over the crash state; answers what is wrong with it.
  std::vector<std::string> RecoverAndCheck(const test::TFiles& files, std::size_t cut) {
    test::TempFolder folder;
    test::WriteFiles(files, folder.Path());
    std::vector<std::string> problems;
    {
      test::ScopedEnv env("HALVORN_HOME", folder.Path());
      test::RestartStoreOverDataFolder();
      TRemoteAccountRef remote;
      for (int i = 0; i < GlobalLocalAccounts().Count(); ++i)
        for (int k = 0; k < GlobalLocalAccounts().Items(i)->RemoteAccounts->Count(); ++k)
          if (GlobalLocalAccounts().Items(i)->RemoteAccounts->Items(k)->UserId() == "alice")
            remote = GlobalLocalAccounts().Items(i)->RemoteAccounts->Items(k);
      if (!remote) problems.push_back("the accounts are not read back");
      TMessageRepository& repo = GetMailStore().Repository();
      std::map<int, int> copies;
      std::map<int, std::string> where;
      for (TEmailMsgList* queue : repo.Queues()) {
        for (const TEmailMsgRef& msg : queue->Snapshot()) {
          const std::string path = msg->GetFileName();
          const std::string text = test::ReadFileBytes(path);
          const int n = test::NumberedFixtureOf(text);
          ++copies[n];
          where[n] = queue == repo.Pendhold()            ? "held"
                     : queue == repo.ProcessedIncoming() ? "released"
                                                         : "in " + queue->Name();
          const TEmailMsg::TIndexEntry entry = msg->KnownIndexEntry();
          if (n < 0 || !test::NumberedFixtureWhole(text, n, kViewerCutBodyLines))
            problems.push_back("not whole: " + path);
          else if (entry.Uidl != ViewerCutUidl(n))
            problems.push_back(where[n] + " without its UIDL: " + path);
          else if (where[n] == "held" && !ParseHeldRow(entry.HeldRow))
            problems.push_back("held without its row: " + path);
          else if (where[n] == "held" && ParseHeldRow(entry.HeldRow)->UserCategory != 0 &&
                   ParseHeldRow(entry.HeldRow)->UserCategory != UsersCategory())
            problems.push_back("held with a category the user never gave: " + path);
          else if (where[n] == "released" && !entry.HeldRow.empty())
            problems.push_back("released with a held row: " + path);
          if (msg->ClaimOwner() != kNoClaimOwner) problems.push_back("claimed: " + path);
        }
      }
      const std::map<int, int> onDisk =
          test::QueuedCopies([](const std::string& text) { return test::NumberedFixtureOf(text); });
      for (int n = 0; n < kViewerCutMessages; ++n) {
        const std::string which = std::to_string(n);
        if ((onDisk.count(n) != 0 ? onDisk.at(n) : 0) != copies[n])
          problems.push_back("the queues and their folders differ: " + which);
        if (copies[n] > 1) problems.push_back("twice: " + which);
        if (copies[n] == 1 && where[n] != "held" && where[n] != (Deleting() ? "" : "released"))
          problems.push_back(where[n] + ": " + which);
        if (!remote) continue;
        const TUidlStatus state = remote->GetUidlStatus(ViewerCutUidl(n));
        if (copies[n] == 0) {
          if (!Deleting())
            problems.push_back("lost: " + which);
          else if (state != DeletedState())
            problems.push_back("gone with the UIDL state " + std::to_string(state) + ": " + which);
        } else if (copies[n] == 1 && state != kViewerCutStartState &&
                   !(Command() == TViewerCommand::DeleteHere && state == us_DeletedLocal)) {
          // A held message whose state says deleted on the server would be
          // removed there while the user still sees it.
          problems.push_back(where[n] + " with the UIDL state " + std::to_string(state) + ": " +
                             which);
        }
      }
    }
    ResetFolderCachesForTests();
    EndMessageRepositoryModule();
    EndAccountsModule();
    StartAccountsModule();
    StartMessageRepositoryModule();
    for (std::string& problem : problems) problem += " (cut " + std::to_string(cut) + ")";
    return problems;
  }

  // The problems of the crash states at the cuts (three states each: none,
  // all and a random mix of what came since the last flush); stops after
  // 20.
  std::vector<std::string> CutAt(const test::TFiles& initial, const std::vector<TDurabilityOp>& ops,
                                 const std::vector<std::size_t>& cuts) {
    const std::string root = GetInstallDir();
    std::mt19937 random(6022);
    std::vector<std::string> problems;
    for (std::size_t cut : cuts) {
      const unsigned mix = random();
      const std::function<bool(std::size_t)> variants[] = {
          [](std::size_t) { return false; },
          [](std::size_t) { return true; },
          [mix](std::size_t i) { return ((mix >> (i % 31)) & 1) != 0; },
      };
      for (const auto& persisted : variants)
        for (std::string& problem :
             RecoverAndCheck(test::CrashState(initial, ops, cut, root, persisted), cut))
          problems.push_back(std::move(problem));
      if (problems.size() > 20) break;
    }
    return problems;
  }

  // Where to cut: every point with HALVORN_FULL_POWER_LOSS=1; else just
  // before and just after each flush, the ends, and a sample of the rest.
  static std::vector<std::size_t> CutPoints(const std::vector<TDurabilityOp>& ops) {
    std::set<std::size_t> cuts = {0, ops.size()};
    if (std::getenv("HALVORN_FULL_POWER_LOSS") != nullptr) {
      for (std::size_t cut = 0; cut <= ops.size(); ++cut) cuts.insert(cut);
    } else {
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].Kind != TDurabilityOp::Sync) continue;
        cuts.insert(i);
        cuts.insert(i + 1);
      }
      std::mt19937 random(6023);
      for (int i = 0; i < 20 && !ops.empty(); ++i) cuts.insert(random() % ops.size());
    }
    return {cuts.begin(), cuts.end()};
  }

  TRemoteAccountRef FRemote;
};

TEST_P(ViewPendholdPowerLoss, EachMessageOnceAndWholeAfterACutAnywhere) {
  ASSERT_EQ(GetSyncMethod(), TSyncMethod::Adaptive);
  HoldTwenty();
  if (HasFatalFailure()) return;
  const std::string root = GetInstallDir();
  const test::TFiles initial = test::SnapshotFiles(root);
  const std::vector<TDurabilityOp> ops = RecordCommand();
  // Uncut, the command did all of it.
  TMessageRepository& repo = GetMailStore().Repository();
  EXPECT_EQ(repo.Pendhold()->Count(), 0);
  EXPECT_EQ(repo.ProcessedIncoming()->Count(), Deleting() ? 0 : kViewerCutMessages);
  for (int n = 0; n < kViewerCutMessages; ++n)
    EXPECT_EQ(FRemote->GetUidlStatus(ViewerCutUidl(n)),
              Deleting() ? DeletedState() : kViewerCutStartState)
        << n;
  if (Deleting()) {
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty(SideRecordFolder(), error)) << SideRecordFolder();
  }

  const std::vector<std::size_t> cuts = CutPoints(ops);
  const std::vector<std::string> problems = CutAt(initial, ops, cuts);
  RecordProperty("operations", static_cast<int>(ops.size()));
  RecordProperty("cut_points", static_cast<int>(cuts.size()));
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems.front();
}

// The check is not trusting: the same recording in a wrong order is caught
// at the cut right after the moved operations. A release whose held files
// went before their released copies were written loses messages; a
// deletion whose UIDL states were saved after the files went leaves
// messages gone whose server copies the next download would fetch again.
TEST_P(ViewPendholdPowerLoss, TheCheckCatchesAWrongOrder) {
  HoldTwenty();
  if (HasFatalFailure()) return;
  const std::string root = GetInstallDir();
  const test::TFiles initial = test::SnapshotFiles(root);
  const std::string held = test::RelativeTo(root, GetPendholdDir(kSingleUserName)) + "/";
  const std::string accounts = std::filesystem::path(GetAccountsFilePath()).filename().string();
  const std::vector<TDurabilityOp> ops = RecordCommand();
  // The operations that go out of their place: the held files' removals,
  // or the accounts file's save (its temporary file, its rename).
  auto moves = [&](const TDurabilityOp& op) {
    if (!Deleting())
      return op.Kind == TDurabilityOp::Remove &&
             test::RelativeTo(root, op.Path).rfind(held, 0) == 0;
    const std::string name = std::filesystem::path(op.Path).filename().string();
    return op.Kind != TDurabilityOp::Sync && op.Kind != TDurabilityOp::Event &&
           (name == accounts || name.rfind("." + accounts + ".", 0) == 0);
  };
  std::vector<TDurabilityOp> moved, rest;
  for (const TDurabilityOp& op : ops) (moves(op) ? moved : rest).push_back(op);
  ASSERT_FALSE(moved.empty());
  TDurabilityOp flush;
  flush.Kind = TDurabilityOp::Sync;  // of the whole file system
  moved.push_back(flush);
  std::vector<TDurabilityOp> wrong;
  std::size_t cut = 0;
  if (Deleting()) {
    // The files go first; the cut falls before the states are saved.
    wrong = rest;
    cut = wrong.size();
    wrong.insert(wrong.end(), moved.begin(), moved.end());
  } else {
    // The held files go first; the cut falls before the copies are written.
    wrong = moved;
    cut = wrong.size();
    wrong.insert(wrong.end(), rest.begin(), rest.end());
  }
  const std::vector<std::string> problems = CutAt(initial, wrong, {cut});
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems.front().find(Deleting() ? "gone with the UIDL state" : "lost: "),
            std::string::npos)
      << problems.front();
}

INSTANTIATE_TEST_SUITE_P(Commands, ViewPendholdPowerLoss,
                         testing::Values(TViewerCutCase{"Release", TViewerCommand::Release},
                                         TViewerCutCase{"DeleteFromServer",
                                                        TViewerCommand::DeleteFromServer},
                                         TViewerCutCase{"DeleteHere", TViewerCommand::DeleteHere}),
                         [](const testing::TestParamInfo<TViewerCutCase>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace halvorn
