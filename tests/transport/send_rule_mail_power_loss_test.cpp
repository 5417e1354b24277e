// A rule's forward and bounce carry the UIDL of the downloaded mail they
// came as. Sent under the recording seam of the durability mechanism to an
// in-memory peer that notes each "250" it gives a message text ("ACCEPT
// key") and each command after it ("CMD verb"), and cut at every point of
// the recording: after the store's Recover and a fresh load of the queues
// and the accounts file, each message is queued once, or gone with its UIDL
// recorded as handled here (us_DeletedLocal), so that no download fetches
// the mail, and no rule sends it, again. A message the thread went on from
// (a command after its "250") is queued no more. Only between the "250" and
// the commit's flush may a message stay queued after its acceptance: that
// one window goes out again.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/files/durability_batch.h"
#include "foundation/files/install_folders.h"
#include "message/accounts_file.h"
#include "message/accounts_saver.h"
#include "message/store/mail_store.h"
#include "support/crash_states.h"
#include "support/durability_recording.h"
#include "support/store_test_support.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

constexpr const char* kRuleMailKeys[] = {"forward", "bounce"};

std::string RuleMailText(const std::string& key) {
  return "From: carol@far.example\r\nTo: alice@mail.example\r\nSubject: " + key +
         "\r\nMessage-ID: <" + key + "@rulemail>\r\n\r\nthe text of " + key + "\r\n";
}

std::string RuleMailKeyIn(const std::string& text) {
  const std::size_t end = text.find("@rulemail>");
  if (end == std::string::npos) return {};
  const std::size_t start = text.rfind('<', end);
  return start == std::string::npos ? std::string() : text.substr(start + 1, end - start - 1);
}

// Takes every message; notes the "250" to each text and each command.
class TRuleMailPeer : public TQuorAbstractClientSocket {
 public:
  TRuleMailPeer() : TQuorAbstractClientSocket("SMTPClient") {}
  ~TRuleMailPeer() override { NotifyDestroy(); }
  int GetPort() const override { return 25; }
  void SetPort(int) override {}
  std::string GetHost() const override { return "smtp.invalid"; }
  void SetHost(const std::string&) override {}
  std::uint32_t GetHostIP() const override { return 0x7F000001; }
  bool Connect() override {
    FConnected = true;
    FReplies = {"220 memory ESMTP"};
    return true;
  }
  bool Connected() override { return FConnected; }
  bool Close() override {
    FConnected = false;
    return true;
  }
  bool ReadLn(std::string& line) override {
    if (!FConnected || FReplies.empty()) {
      FConnected = false;
      DoError("Readln Timed Out.");
      return false;
    }
    line = FReplies.front();
    FReplies.erase(FReplies.begin());
    return true;
  }
  bool WriteLn(const std::string& line) override {
    if (!FConnected) return false;
    std::string verb = line.substr(0, line.find_first_of(" :"));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    RecordDurabilityEvent("CMD " + verb);
    FReplies.push_back(verb == "DATA" ? "354 go ahead" : verb == "QUIT" ? "221 bye" : "250 ok");
    return true;
  }
  bool ReadAvailable(std::string&) override { return false; }
  bool WriteStream(const std::string& text, const TWriteProgress&) override {
    if (!FConnected) return false;
    RecordDurabilityEvent("ACCEPT " + RuleMailKeyIn(text));
    FReplies.push_back("250 queued");
    return true;
  }

 private:
  std::vector<std::string> FReplies;
  bool FConnected = false;
};

bool IsNote(const TDurabilityOp& op, const char* kind) {
  return op.Kind == TDurabilityOp::Event && op.Bytes.rfind(kind, 0) == 0;
}

class SendRuleMailPowerLoss : public test::SendThreadFixture {
 protected:
  void SetUp() override {
    SendThreadFixture::SetUp();
    SetAccountsSaver([] { return SaveAccountsFile(GetAccountsFilePath(), "bob", false); });
  }
  void TearDown() override {
    SetSendClientFactoryForTests({});
    SetAccountsSaver({});
    SendThreadFixture::TearDown();
  }
};

TEST_F(SendRuleMailPowerLoss, SentRuleMailIsNeitherSentNorFetchedAgain) {
  ASSERT_EQ(GetSyncMethod(), TSyncMethod::Adaptive);
  TLocalAccountRef local = MakeSender(25, "");
  TRemoteAccountRef remote = local->RemoteAccounts->Add();
  remote->SetHost("pop.mail.example", false);
  remote->SetUserId("alice");
  remote->SetEmailAddress("alice@mail.example");
  remote->NewThisRun = false;
  // As the actions leave them: the downloaded mail in processed-outgoing
  // with its source account and UIDL, read at its account.
  for (const char* key : kRuleMailKeys) {
    TEmailMsgRef msg = TEmailMsg::Create(nullptr);
    TStringList lines;
    lines.SetText(RuleMailText(key));
    msg->SetRawMail(lines);
    msg->SetProperty("RcptTo", std::string(key) + "-to@far.example");
    msg->SetProperty("MailFrom", "alice@mail.example");
    msg->FSetSourceRemoteAccount(remote);
    msg->FSetUidl(std::string("uidl-") + key);
    TMailStore::TBatch batch(GetMailStore());
    ASSERT_TRUE(GetMailStore().StoreOutgoing(batch, msg));
    ASSERT_EQ(batch.Commit(), "");
    msg->SetRemoteState(us_Read);
  }
  ASSERT_EQ(SaveAccountsNow(), "");
  const std::string root = GetInstallDir();
  const test::TFiles initial = test::SnapshotFiles(root);
  SetSendClientFactoryForTests(
      []() -> std::unique_ptr<TQuorAbstractClientSocket> { return std::make_unique<TRuleMailPeer>(); });
  std::vector<TDurabilityOp> ops;
  {
    test::DurabilityRecording recording;
    const bool idle = RunSend();
    ops = recording.Ops();
    ASSERT_TRUE(idle);
  }
  EXPECT_EQ(Outgoing().Count(), 0);
  for (const char* key : kRuleMailKeys)
    EXPECT_EQ(remote->GetUidlStatus(std::string("uidl-") + key), us_DeletedLocal) << key;

  struct TScratchFiles {
    TScratchFiles() { SetThrowAwayFiles(true); }
    ~TScratchFiles() { SetThrowAwayFiles(false); }
  } scratch;
  test::TPowerCutRun run;
  run.Operations = ops.size();
  std::mt19937 random(1071);
  for (std::size_t cut = 0; cut <= ops.size(); ++cut) {
    ++run.Cuts;
    // What the peer took before the cut, and which of those the thread had
    // gone on from.
    std::set<std::string> accepted, wentOn;
    std::string waiting;
    for (std::size_t i = 0; i < cut; ++i) {
      if (IsNote(ops[i], "ACCEPT ")) {
        waiting = ops[i].Bytes.substr(7);
        accepted.insert(waiting);
      } else if (IsNote(ops[i], "CMD ") && !waiting.empty()) {
        wentOn.insert(waiting);
        waiting.clear();
      }
    }
    const unsigned mix = random();
    for (int v = 0; v < 3; ++v) {
      ++run.States;
      const std::string at =
          "cut " + std::to_string(cut) + ", " + test::kCrashStateNames[v] + " since the flush";
      for (std::string& problem : test::CheckRecoveredState(
               test::CrashState(initial, ops, cut, root, test::CrashStateVariant(v, mix)), at,
               [&](const std::string&, std::vector<std::string>& problems) {
                 TRemoteAccountRef alice;
                 for (const TLocalAccountRef& one : GlobalLocalAccounts().Snapshot())
                   if (TRemoteAccountRef found = one->RemoteAccounts->FindByUserId("alice"))
                     alice = found;
                 if (!alice) {
                   problems.push_back("the accounts are not read back");
                   return;
                 }
                 std::map<std::string, int> queued;
                 for (const TEmailMsgRef& msg : Outgoing().Snapshot())
                   ++queued[RuleMailKeyIn(test::ReadFileBytes(msg->GetFileName()))];
                 for (const char* key : kRuleMailKeys) {
                   const TUidlStatus state = alice->GetUidlStatus(std::string("uidl-") + key);
                   const std::string what = std::string(key) + ", state " + std::to_string(state);
                   if (queued[key] > 1) problems.push_back("queued twice: " + what);
                   if (queued[key] == 0 && !accepted.count(key))
                     problems.push_back("lost: " + what);
                   if (queued[key] == 0 && state != us_DeletedLocal)
                     problems.push_back("gone, but the download would fetch it again: " + what);
                   if (queued[key] == 1 && wentOn.count(key))
                     problems.push_back("queued again after the thread went on: " + what);
                 }
               }))
        run.Problems.push_back(std::move(problem));
    }
    if (run.Problems.size() > 20) break;
  }
  run.Expect();
}

}  // namespace
}  // namespace halvorn
