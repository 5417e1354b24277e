// The local ESMTP server under the recording seam of the durability
// mechanism: smtplib senders, several at once, send numbered messages to one
// local and one outside recipient; the server notes each "250" it sends
// with the file names of the message's copies.
//
// The ordering checker replays the recording: at each "250" the copies it
// names are durable, whole, in their queues as the start-up finds them (the
// commit's first flush and its placings came first).
//
// The power-loss simulation cuts the recording at sampled points (every
// point with HALVORN_FULL_POWER_LOSS=1) and builds, for each, the states a
// power cut could leave (only what was flushed, all of it, a random mix of
// what came since the last flush). After the store's Recover and a fresh
// load every message answered "250" before the cut is there, both copies
// whole with the local copy's side record; any other message is there in
// the same way or not at all (a commit is all or nothing), never twice. One
// stored whole without its "250" is sent again by its sender, as SMTP has
// it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "message/store/mail_store.h"
#include "message/store/store_files.h"
#include "support/crash_states.h"
#include "support/durability_recording.h"
#include "support/numbered_fixtures.h"
#include "support/store_test_support.h"
#include "transport/esmtp_test_support.h"

namespace halvorn {
namespace {

constexpr int kSmtpPowerSenders = 4;
constexpr int kSmtpPowerPerSender = 3;
constexpr int kSmtpPowerLines = 25;

// Senders of numbered fixtures (the form of numbered_fixtures.h, tag
// "smtppower"), each on a session of its own, several messages per session.
const char* const kSmtpPowerSenderScript = R"PY(
import smtplib, sys, threading
port, senders, each, lines = (int(a) for a in sys.argv[1:5])
def fixture(n):
    text = "Subject: smtppower %d\r\nMessage-Id: <%d@smtppower>\r\nX-Fixture: %d\r\n\r\n" % (n, n, n)
    for j in range(lines):
        text += "fixture %d line %d\r\n" % (n, j)
    return (text + "END of %d\r\n" % n).encode()
failures = []
def send(i):
    try:
        s = smtplib.SMTP("127.0.0.1", port, timeout=60)
        s.ehlo("power%d" % i)
        for k in range(each):
            refused = s.sendmail("bob@local.test", ["bob@local.test", "carol@far.example"],
                                 fixture(i * each + k))
            if refused:
                failures.append(repr(refused))
        s.quit()
    except Exception as e:
        failures.append(repr(e))
threads = [threading.Thread(target=send, args=(i,)) for i in range(senders)]
for t in threads: t.start()
for t in threads: t.join()
print("failures", len(failures), *failures)
)PY";

// The files of the two queues the server stores into, relative to the root.
class SmtpQueuesView {
 public:
  explicit SmtpQueuesView(const std::string& root) {
    FLocal = test::RelativeTo(
        root, GetMessageRepository(kSingleUserName)->UnProcessedIncoming()->Folder());
    FOutside = test::RelativeTo(
        root, GetMessageRepository(kSingleUserName)->UnprocessedOutGoing()->Folder());
  }
  // 0 not a queue file, 1 local, 2 outside.
  int QueueOf(const std::string& path) const {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name[0] == '.' || path.size() < 4 ||
        path.compare(path.size() - 4, 4, ".eml") != 0)
      return 0;
    for (int q = 1; q <= 2; ++q) {
      const std::string& folder = q == 1 ? FLocal : FOutside;
      if (path.rfind(folder + "/", 0) == 0 &&
          path.find('/', folder.size() + 1) == std::string::npos)
        return q;
    }
    return 0;
  }

 private:
  std::string FLocal;
  std::string FOutside;
};

bool IsSmtpReplyNote(const TDurabilityOp& op) {
  return op.Kind == TDurabilityOp::Event && op.Bytes.rfind("250 ", 0) == 0;
}

// What a start-up makes of the durable files: their journals replayed.
test::TFiles RecoveredFiles(const test::TFiles& durable, const std::string& root) {
  test::TempFolder scratch;
  test::WriteFiles(durable, scratch.Path());
  ReplayDurabilityJournals(
      scratch.Sub(test::RelativeTo(root, StoreJournalFolder(kSingleUserName))), scratch.Path());
  return test::SnapshotFiles(scratch.Path());
}

// The ordering checker: at each "250" its copies are durable and whole,
// one in each queue, as the start-up finds them (a commit whose journal and
// contents are durable is finished there). The fixtures the notes answered,
// in order, go to `answered`.
std::vector<std::string> CheckSmtpOrdering(const test::TFiles& initial,
                                           const std::vector<TDurabilityOp>& ops,
                                           const std::string& root, std::vector<int>* answered) {
  const SmtpQueuesView view(root);
  std::vector<std::string> violations;
  test::TDurableFiles files(initial, root);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const TDurabilityOp& op = ops[i];
    files.Apply(op);
    if (!IsSmtpReplyNote(op)) continue;
    const test::TFiles& current = files.Current();
    const test::TFiles durable = RecoveredFiles(files.Durable(), root);
    const std::string at = " (operation " + std::to_string(i) + ")";
    int queues = 0;
    int fixture = -1;
    for (const std::string& name : test::SmtpNotedNames(op)) {
      bool found = false;
      for (const auto& [path, content] : durable) {
        if (path.substr(path.rfind('/') + 1) != name || view.QueueOf(path) == 0) continue;
        found = true;
        queues |= view.QueueOf(path);
        fixture = test::NumberedFixtureOf(content);
        if (current.count(path) == 0 || current.at(path) != content ||
            !test::NumberedFixtureWhole(content, fixture, kSmtpPowerLines))
          violations.push_back("answered while not durable whole: " + name + at);
      }
      if (!found) violations.push_back("answered before it was durable: " + name + at);
    }
    if (queues != 3) violations.push_back("answered without both copies: " + op.Bytes + at);
    if (answered != nullptr) answered->push_back(fixture);
  }
  return violations;
}

class EsmtpPowerLoss : public test::EsmtpFixture {
 protected:
  // A fresh start over the crash state: the store recovered, the queues
  // loaded. Answers what is wrong: a message answered before the cut
  // missing or not whole, a message with one copy only, twice, or cut
  // short.
  std::vector<std::string> RecoverAndCheck(const test::TFiles& files, std::size_t cut,
                                           const std::set<int>& answeredBefore) {
    return test::CheckRecoveredState(
        files, "cut " + std::to_string(cut),
        [&](const std::string&, std::vector<std::string>& problems) {
          std::map<int, std::pair<int, int>> copies;  // fixture -> local, outside
          for (TEmailMsgList* queue : {&Unprocessed(), &Outgoing()}) {
            for (const TEmailMsgRef& msg : queue->Snapshot()) {
              const std::string text = test::ReadFileBytes(msg->GetFileName());
              const int n = test::NumberedFixtureOf(text);
              if (n < 0 || !test::NumberedFixtureWhole(text, n, kSmtpPowerLines))
                problems.push_back("not whole: " + msg->GetFileName());
              if (queue == &Outgoing()) {
                ++copies[n].second;
                continue;
              }
              ++copies[n].first;
              // The side record was durable with the message, answered or not.
              // (The record comes with the message's head: read it first.)
              msg->GetProperty("MailFrom");
              if (msg->GetInfoValue(TEmailInfoKey::MailBox) != "<bob@local.test>")
                problems.push_back("its mailbox lost: " + std::to_string(n) +
                                   (answeredBefore.count(n) ? ", answered 250" : ""));
            }
          }
          for (const auto& [n, counts] : copies) {
            const bool answered = answeredBefore.count(n) != 0;
            if (counts.first != 1 || counts.second != 1)
              problems.push_back("message " + std::to_string(n) + (answered ? ", answered," : "") +
                                 ": " + std::to_string(counts.first) + " local and " +
                                 std::to_string(counts.second) + " outside copies");
          }
          for (int n : answeredBefore)
            if (!copies.count(n)) problems.push_back("answered 250, lost: " + std::to_string(n));
        });
  }
};

TEST_F(EsmtpPowerLoss, EveryAnsweredMessageSurvivesACut) {
  ASSERT_EQ(GetSyncMethod(), TSyncMethod::Adaptive);
  MakeLocalAccount("bob", "secret");
  StartSmtp().SetAnyLocalHost(true);
  const std::string root = GetInstallDir();
  const test::TFiles initial = test::SnapshotFiles(root);
  std::vector<TDurabilityOp> ops;
  {
    test::DurabilityRecording recording;
    const std::string sent =
        RunSmtpScript(kSmtpPowerSenderScript,
                      {std::to_string(kSmtpPowerSenders), std::to_string(kSmtpPowerPerSender),
                       std::to_string(kSmtpPowerLines)});
    EXPECT_EQ(test::OutputLines(sent), std::vector<std::string>{"failures 0"});
    ops = recording.Ops();
  }
  constexpr int kMessages = kSmtpPowerSenders * kSmtpPowerPerSender;
  ASSERT_EQ(Unprocessed().Count(), kMessages);
  ASSERT_EQ(Outgoing().Count(), kMessages);

  std::vector<int> answered;
  const std::vector<std::string> violations = CheckSmtpOrdering(initial, ops, root, &answered);
  EXPECT_TRUE(violations.empty()) << violations.size() << ", the first: " << violations.front();
  EXPECT_EQ(std::set<int>(answered.begin(), answered.end()).size(),
            static_cast<std::size_t>(kMessages));

  // The crash states are read by fresh loads of the store: the server goes.
  FSmtp.reset();
  test::TNotesBeforeCut answeredBefore(ops, IsSmtpReplyNote, answered);
  test::RunPowerCuts(
      initial, ops, root, test::PowerCutPoints(ops, 9), 4712,
      [&](std::size_t cut) { answeredBefore.AdvanceTo(cut); },
      [&](const test::TFiles& files, std::size_t cut) {
        return RecoverAndCheck(files, cut, answeredBefore.Values());
      })
      .Expect();

  // The checker is not trusting: the first "250" moved before the flush
  // that made its copies' contents and journal durable is caught. (The
  // flush of their new names may come after the "250".)
  std::vector<TDurabilityOp> placings = ops;
  std::size_t note = 0;
  while (note < ops.size() && !IsSmtpReplyNote(ops[note])) ++note;
  ASSERT_LT(note, ops.size());
  std::size_t rename = note;
  while (rename > 0 && ops[rename].Kind != TDurabilityOp::Rename) --rename;
  // Right after the commit's placings, as early as the server may answer;
  // moved before the first flush's last fsync from there.
  placings.erase(placings.begin() + static_cast<std::ptrdiff_t>(note));
  placings.insert(placings.begin() + static_cast<std::ptrdiff_t>(rename + 1), ops[note]);
  EXPECT_TRUE(CheckSmtpOrdering(initial, placings, root, nullptr).empty());
  const std::vector<TDurabilityOp> early = test::FirstNoteBeforeItsFlush(placings, IsSmtpReplyNote);
  ASSERT_FALSE(early.empty());
  EXPECT_FALSE(CheckSmtpOrdering(initial, early, root, nullptr).empty());
}

}  // namespace
}  // namespace halvorn
