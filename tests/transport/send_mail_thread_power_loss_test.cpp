// The send thread's commits under the recording seam of the durability
// mechanism. An in-memory SMTP peer takes every recipient but three kinds:
// one it refuses for now the first time it is named (a partial acceptance:
// the message is requeued to it alone and offered again at once), one it
// refuses for now and then for good (the partial acceptance, then the
// permanent failure and its notice), and one it refuses for good at once
// (the permanent failure). One more message meets a "451" after its text:
// requeued with the temporary notice (SMTPFailureWarningCount 1). Messages
// delivered directly to two domains' exchangers (through the direct
// delivery's seam) record the first domain's recipients before the second.
// The peer notes in the recording each "250" it gives to a message text,
// with the recipients it took, and each command it gets afterwards: by then
// the thread has made the outcome durable. The direct delivery notes each
// domain's acceptance in the same way, and the return of the thread's
// record of it as a command.
//
// The recording is cut at sampled points (every point with
// HALVORN_FULL_POWER_LOSS=1) and, for each, the states a power cut could
// leave are built (only what was flushed, all of it, a random mix of what
// came since the last flush). After the store's Recover and a fresh load
// each message is in processed-outgoing once and whole, or was taken by the
// peer for every recipient it can reach, or is replaced by one permanent
// notice: never two of these, never none. An acceptance the thread went on
// from before the cut is not forgotten: a recipient it took is not in the
// message's "RcptTo" any more, a message taken whole is queued no more, and
// one given up is replaced by its notice.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/files/durability_batch.h"
#include "message/processing_options.h"
#include "message/store/mail_store.h"
#include "support/crash_states.h"
#include "support/durability_recording.h"
#include "support/store_test_support.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

// In the order they are queued and sent: a message's first temporary
// failure brings its temporary notice, which is not repeated while that
// notice waits unread.
constexpr const char* kSendPowerKinds[] = {"later", "plain", "direct", "partial", "mixed", "refused"};
constexpr int kSendPowerPerKind = 2;

std::vector<std::string> SendPowerRecipients(const std::string& kind, int n) {
  const std::string stem = kind + "-" + std::to_string(n);
  if (kind == "partial") return {stem + "-to@example.com", stem + "-later@example.com"};
  if (kind == "mixed") return {stem + "-to@example.com", stem + "-gone@example.com"};
  if (kind == "refused") return {stem + "-refused@example.com"};
  if (kind == "direct") return {stem + "-to@one.example", stem + "-to2@two.example"};
  return {stem + "-to@example.com"};
}

std::string SendPowerText(const std::string& key) {
  std::string text = "From: bob@example.com\r\nTo: friends@example.com\r\nSubject: " + key +
                     "\r\nMessage-ID: <" + key + "@sendpower>\r\n\r\n";
  for (int line = 0; line < 20; ++line)
    text += (line % 5 == 2 ? "." : "") + std::string("line ") + std::to_string(line) + " of " +
            key + "\r\n";
  return text;
}

std::string SendPowerKeyIn(const std::string& text) {
  const std::size_t end = text.find("@sendpower>");
  if (end == std::string::npos) return {};
  const std::size_t start = text.rfind('<', end);
  return start == std::string::npos ? std::string() : text.substr(start + 1, end - start - 1);
}

std::string SendPowerKindOf(const std::string& key) { return key.substr(0, key.find('-')); }

std::string SendPowerAddressIn(const std::string& command) {
  const std::size_t start = command.find('<');
  const std::size_t end = command.find('>', start);
  return start == std::string::npos || end == std::string::npos
             ? std::string()
             : command.substr(start + 1, end - start - 1);
}

// The peer, in memory. What it says, and when, as SMTP has it; the "250"
// to a message text is noted "ACCEPT key rcpt,rcpt", every command "CMD
// verb", and a transaction whose recipients were all refused for good, as
// the next command comes, "GIVENUP key".
class TSendPowerPeer : public TQuorAbstractClientSocket {
 public:
  explicit TSendPowerPeer(std::map<std::string, int>& named)
      : TQuorAbstractClientSocket("SMTPClient"), FNamed(named) {}
  ~TSendPowerPeer() override { NotifyDestroy(); }
  int GetPort() const override { return 25; }
  void SetPort(int) override {}
  std::string GetHost() const override { return "smtp.invalid"; }
  void SetHost(const std::string&) override {}
  std::uint32_t GetHostIP() const override { return 0x7F000001; }
  bool Connect() override {
    FConnected = true;
    FReplies = {"220 memory ESMTP"};
    FAccepted.clear();
    FRefusedForGood = 0;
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
    if (verb != "RCPT" && FRefusedForGood > 0 && FAccepted.empty())
      RecordDurabilityEvent("GIVENUP " + FGivenUpKey);
    RecordDurabilityEvent("CMD " + verb);
    if (verb == "RSET" || verb == "MAIL" || verb == "HELO" || verb == "EHLO") {
      FAccepted.clear();
      FRefusedForGood = 0;
      FReplies.push_back("250 ok");
    } else if (verb == "RCPT") {
      const std::string address = SendPowerAddressIn(line);
      const std::string key = address.substr(0, address.rfind('-'));
      const bool gone = address.find("-gone@") != std::string::npos && ++FNamed[address] > 1;
      if (address.find("-refused@") != std::string::npos || gone) {
        ++FRefusedForGood;
        FGivenUpKey = key;
        FReplies.push_back("550 5.1.1 no such user here");
      } else if ((address.find("-later@") != std::string::npos && ++FNamed[address] == 1) ||
                 address.find("-gone@") != std::string::npos) {
        FReplies.push_back("450 4.2.1 mailbox busy, try later");
      } else {
        FAccepted.push_back(address);
        FReplies.push_back("250 ok");
      }
    } else if (verb == "DATA") {
      FReplies.push_back("354 go ahead");
    } else if (verb == "QUIT") {
      FReplies.push_back("221 bye");
    } else {
      FReplies.push_back("500 what");
    }
    return true;
  }
  bool ReadAvailable(std::string&) override { return false; }
  bool WriteStream(const std::string& text, const TWriteProgress&) override {
    if (!FConnected) return false;
    const std::string key = SendPowerKeyIn(text);
    if (SendPowerKindOf(key) == "later") {
      FReplies.push_back("451 4.3.0 queue full, try later");
    } else {
      std::string rcpts;
      for (const std::string& to : FAccepted) rcpts += (rcpts.empty() ? "" : ",") + to;
      RecordDurabilityEvent("ACCEPT " + key + " " + rcpts);
      FReplies.push_back("250 queued");
    }
    FAccepted.clear();
    FRefusedForGood = 0;
    return true;
  }

 private:
  std::map<std::string, int>& FNamed;  // times each address was named
  std::vector<std::string> FReplies;
  std::vector<std::string> FAccepted;
  int FRefusedForGood = 0;
  std::string FGivenUpKey;
  bool FConnected = false;
};

bool IsSendPowerNote(const TDurabilityOp& op, const char* kind) {
  return op.Kind == TDurabilityOp::Event && op.Bytes.rfind(kind, 0) == 0;
}

// What the thread had made durable by a point of the recording: the
// recipients of each message taken before it went on, and the messages it
// gave up; and what the peer had taken by then at all.
struct TSendPromises {
  std::map<std::string, std::set<std::string>> Taken;
  std::map<std::string, std::set<std::string>> TakenAtAll;
  std::set<std::string> GivenUp;
};

TSendPromises SendPromisesBefore(const std::vector<TDurabilityOp>& ops, std::size_t cut) {
  TSendPromises promises;
  std::vector<std::pair<std::string, std::set<std::string>>> waiting;
  for (std::size_t i = 0; i < cut && i < ops.size(); ++i) {
    const TDurabilityOp& op = ops[i];
    if (IsSendPowerNote(op, "ACCEPT ")) {
      const std::string rest = op.Bytes.substr(7);
      const std::string key = rest.substr(0, rest.find(' '));
      TStringList list;
      list.SetCommaText(rest.substr(rest.find(' ') + 1));
      std::set<std::string> rcpts;
      for (int k = 0; k < list.Count(); ++k) rcpts.insert(list[k]);
      promises.TakenAtAll[key].insert(rcpts.begin(), rcpts.end());
      waiting.emplace_back(key, rcpts);
    } else if (IsSendPowerNote(op, "CMD ")) {
      for (const auto& [key, rcpts] : waiting) promises.Taken[key].insert(rcpts.begin(), rcpts.end());
      waiting.clear();
    } else if (IsSendPowerNote(op, "GIVENUP ")) {
      promises.GivenUp.insert(op.Bytes.substr(8));
    }
  }
  return promises;
}

class SendThreadPowerLoss : public test::SendThreadFixture {
 protected:
  // A fresh start over the crash state: the store recovered, the queues
  // loaded. Answers what is wrong.
  std::vector<std::string> RecoverAndCheck(const test::TFiles& files, const TSendPromises& promises,
                                           const std::string& at) {
    return test::CheckRecoveredState(files, at, [&](const std::string&,
                                                    std::vector<std::string>& problems) {
      std::map<std::string, int> queued, notices;
      std::map<std::string, std::set<std::string>> rcptTo;
      for (const TEmailMsgRef& msg : Outgoing().Snapshot()) {
        const std::string text = test::MessagePartOf(test::ReadFileBytes(msg->GetFileName()));
        const std::string key = SendPowerKeyIn(text);
        ++queued[key];
        if (key.empty() || text != SendPowerText(key))
          problems.push_back("queued, not whole: " + msg->GetFileName());
        TStringList list;
        list.SetCommaText(msg->GetProperty("RcptTo"));
        for (int k = 0; k < list.Count(); ++k) rcptTo[key].insert(list[k]);
      }
      for (const TEmailMsgRef& msg : Processed().Snapshot()) {
        if (msg->GetProperty(kPropFailureNotice) != TMailStore::kSmtpFailureNotice) continue;
        const std::string text = test::MessagePartOf(test::ReadFileBytes(msg->GetFileName()));
        if (text.find("Subject: Message Failure Notice.") != std::string::npos)
          ++notices[SendPowerKeyIn(text)];
      }
      for (const char* kind : kSendPowerKinds) {
        for (int n = 0; n < kSendPowerPerKind; ++n) {
          const std::string key = std::string(kind) + "-" + std::to_string(n);
          const std::vector<std::string> all = SendPowerRecipients(kind, n);
          const int q = queued[key];
          const int notice = notices[key];
          const auto taken = promises.Taken.find(key);
          const auto takenAtAll = promises.TakenAtAll.find(key);
          std::size_t reachable = 0;
          std::size_t reached = 0;
          for (const std::string& to : all) {
            if (to.find("-refused@") != std::string::npos || to.find("-gone@") != std::string::npos)
              continue;
            ++reachable;
            if (takenAtAll != promises.TakenAtAll.end() && takenAtAll->second.count(to)) ++reached;
          }
          const std::string what = key + ": " + std::to_string(q) + " queued, " +
                                   std::to_string(notice) + " notices";
          if (q + notice > 1) problems.push_back("twice, " + what);
          if (q + notice == 0 && (reachable < all.size() || reached < reachable))
            problems.push_back("lost, " + what);
          if (notice > 0 && reachable == all.size())
            problems.push_back("a notice, though every recipient takes it, " + what);
          if (promises.GivenUp.count(key) && q > 0)
            problems.push_back("queued again after it was given up, " + what);
          if (q == 0 || taken == promises.Taken.end()) continue;
          for (const std::string& to : taken->second)
            if (rcptTo[key].count(to))
              problems.push_back("queued again to " + to + ", which took it, " + what);
        }
      }
    });
  }

  // The states a cut just before `cut` can leave, each checked.
  std::vector<std::string> CheckCut(const test::TFiles& initial, const std::vector<TDurabilityOp>& ops,
                                    std::size_t cut, unsigned mix, int& states) {
    const TSendPromises promises = SendPromisesBefore(ops, cut);
    std::vector<std::string> problems;
    for (int v = 0; v < 3; ++v) {
      ++states;
      for (std::string& problem : RecoverAndCheck(
               test::CrashState(initial, ops, cut, FRoot, test::CrashStateVariant(v, mix)),
               promises,
               "cut " + std::to_string(cut) + ", " + test::kCrashStateNames[v] + " since the flush"))
        problems.push_back(std::move(problem));
    }
    return problems;
  }

  std::string FRoot;
};

TEST_F(SendThreadPowerLoss, NoAcceptanceIsForgottenAndNoMessageDoubled) {
  ASSERT_EQ(GetSyncMethod(), TSyncMethod::Adaptive);
  TProcessingOptions options;
  options.SMTPFailureWarningCount = 1;
  SetProcessingOptions(kSingleUserName, options);
  MakeSender(25, "");
  for (int n = 0; n < kSendPowerPerKind; ++n) {
    for (const char* kind : kSendPowerKinds) {
      const std::string key = std::string(kind) + "-" + std::to_string(n);
      TStringList rcptTo;
      for (const std::string& to : SendPowerRecipients(kind, n)) rcptTo.Add(to);
      std::map<std::string, std::string> properties = {{"RcptTo", rcptTo.CommaText()},
                                                       {"MailFrom", "bob@example.com"}};
      if (std::string(kind) == "direct") properties[TMailStore::kPropDirectToMX] = "1";
      QueueMessage(SendPowerText(key), properties);
    }
  }
  // Each domain's exchanger takes its recipient; the thread records the
  // rest before the next domain.
  SetDirectDelivery([](TEmailMsg& msg, bool, std::string&, const std::atomic<bool>&, bool&,
                       const std::function<bool(const std::string&)>& record) {
    TStringList rcptTo;
    rcptTo.SetCommaText(msg.GetProperty("RcptTo"));
    for (int i = 0; i < rcptTo.Count(); ++i) {
      RecordDurabilityEvent("ACCEPT " + rcptTo[i].substr(0, rcptTo[i].rfind('-')) + " " + rcptTo[i]);
      TStringList left;
      for (int k = i + 1; k < rcptTo.Count(); ++k) left.Add(rcptTo[k]);
      if (left.Count() == 0) break;
      if (!record(left.CommaText())) return false;
      RecordDurabilityEvent("CMD RECORDED");
    }
    return true;
  });
  FRoot = GetInstallDir();
  const test::TFiles initial = test::SnapshotFiles(FRoot);
  std::map<std::string, int> named;
  SetSendClientFactoryForTests([&named]() -> std::unique_ptr<TQuorAbstractClientSocket> {
    return std::make_unique<TSendPowerPeer>(named);
  });
  std::vector<TDurabilityOp> ops;
  {
    test::DurabilityRecording recording;
    const bool idle = static_cast<bool>(RunSend());
    ops = recording.Ops();
    SetSendClientFactoryForTests({});
    SetDirectDelivery({});
    ASSERT_TRUE(idle);
  }
  // Only the messages refused for now are left, and every message went its
  // way: the peer took each one it could, the notices came.
  const TSendPromises end = SendPromisesBefore(ops, ops.size());
  ASSERT_EQ(Outgoing().Count(), kSendPowerPerKind);
  for (const TEmailMsgRef& msg : Outgoing().Snapshot())
    EXPECT_EQ(SendPowerKindOf(SendPowerKeyIn(test::ReadFileBytes(msg->GetFileName()))), "later");
  EXPECT_EQ(end.GivenUp.size(), 2u * kSendPowerPerKind);
  EXPECT_EQ(end.Taken.size(), 4u * kSendPowerPerKind);
  int permanent = 0;
  int temporary = 0;
  for (const TEmailMsgRef& notice : Notices())
    ++(TextOf(notice).find("Subject: Message Failure Notice.") != std::string::npos ? permanent
                                                                                     : temporary);
  EXPECT_EQ(permanent, 2 * kSendPowerPerKind);
  EXPECT_EQ(temporary, kSendPowerPerKind);  // one for each message refused for now

  // The crash states are read by fresh loads of the store. The cuts fall
  // around every flush, every outcome the peer gave and the command after
  // an acceptance (the thread went on), and at every 11th operation.
  bool accepted = false;  // asked of each operation in order
  const std::set<std::size_t> cuts = test::PowerCutPoints(ops, 11, [&](std::size_t i) {
    const bool command = IsSendPowerNote(ops[i], "CMD ");
    const bool atFlushOrNote = ops[i].Kind == TDurabilityOp::Sync ||
                               (ops[i].Kind == TDurabilityOp::Event && (!command || accepted));
    if (IsSendPowerNote(ops[i], "ACCEPT ")) accepted = true;
    if (command) accepted = false;
    return atFlushOrNote;
  });
  std::mt19937 random(6301);
  // The crash states are scratch copies: their recovery need not flush.
  struct TScratchFiles {
    TScratchFiles() { SetThrowAwayFiles(true); }
    ~TScratchFiles() { SetThrowAwayFiles(false); }
  } scratch;
  test::TPowerCutRun run;
  run.Operations = ops.size();
  run.Cuts = cuts.size();
  for (std::size_t cut : cuts) {
    if (cut > ops.size()) continue;
    for (std::string& problem : CheckCut(initial, ops, cut, random(), run.States))
      run.Problems.push_back(std::move(problem));
    if (run.Problems.size() > 20) break;
  }
  run.Expect();

  // The checks are not trusting: a thread that went on from the first
  // acceptance before the flush of its commit (its next command moved in
  // front of that flush) is caught at the cut just after the command.
  std::size_t accept = 0;
  while (accept < ops.size() && !IsSendPowerNote(ops[accept], "ACCEPT plain")) ++accept;
  ASSERT_LT(accept, ops.size());
  std::size_t next = accept;
  while (next < ops.size() && !IsSendPowerNote(ops[next], "CMD ")) ++next;
  std::size_t flush = accept;
  while (flush < next && ops[flush].Kind != TDurabilityOp::Sync) ++flush;
  ASSERT_LT(flush, next) << "no flush between the acceptance and the next command";
  std::vector<TDurabilityOp> early = ops;
  const TDurabilityOp moved = early[next];
  early.erase(early.begin() + static_cast<std::ptrdiff_t>(next));
  early.insert(early.begin() + static_cast<std::ptrdiff_t>(flush), moved);
  int ignored = 0;
  EXPECT_FALSE(CheckCut(initial, early, flush + 1, 0, ignored).empty());
}

}  // namespace
}  // namespace halvorn
