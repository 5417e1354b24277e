// The main thread renames actions, changes their settings and replaces a
// combination's list while the incoming processing thread performs them:
// every run sees one whole copy of the settings, and a combination made into
// a loop meanwhile ends. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "message/category_probability.h"
#include "message/email_msg.h"
#include "message/msg_category.h"
#include "processing/queue_actions.h"
#include "processing_test_support.h"

namespace halvorn {
namespace {

class QueueActionsThreads : public test::ProcessingTest {};

TEST_F(QueueActionsThreads, RenamesSettingsAndListsChangeWhileTheWorkerPerforms) {
  constexpr int kMessages = 60;
  auto mark = std::make_shared<TBlackWhiteAction>();
  mark->SetName("Mark");
  auto adjust = std::make_shared<TAdjustProbability>();
  adjust->SetName("Adjust");
  auto combo = std::make_shared<TCombinationAction>();
  combo->SetName("Combo");
  combo->SetActionNames({"Mark", "Adjust"});
  auto outer = std::make_shared<TCombinationAction>();
  outer->SetName("Outer");
  outer->SetActionNames({"Combo", "Outer"});
  for (const TActionRef& action : std::vector<TActionRef>{mark, adjust, combo, outer})
    Actions().Add(action);
  auto setAll = [&](int value) {
    TAdjustProbability::TSettings settings;
    settings.Prob.fill(value);
    settings.Action.fill(TAdjustProbability::kSet);
    adjust->SetSettings(settings);
  };
  setAll(0);
  auto test = AddTest("Always", true);

  std::vector<TEmailMsgRef> messages;
  for (int i = 0; i < kMessages; ++i) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText("Subject: Message " + std::to_string(i) + "\r\n\r\nHello\r\n");
    messages.push_back(msg);
  }
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::thread worker([&] {
    // The changes are under way before the first message.
    while (rounds.load() == 0) std::this_thread::yield();
    for (const TEmailMsgRef& msg : messages) {
      test->Evaluate(*msg, nullptr);
      EXPECT_FALSE(outer->Perform(*msg, *test, "comments", "Rule"));
    }
    done = true;
  });
  int round = 0;
  while (!done || round == 0) {
    const std::string oldName = round % 2 == 0 ? "Mark" : "Marked";
    const std::string newName = round % 2 == 0 ? "Marked" : "Mark";
    mark->SetName(newName);
    Actions().RenameActionReferences(newName, oldName);
    mark->SetValue(static_cast<TTrite>(round % 3));
    setAll(round % 101);
    // Now a loop through the outer combination, now none.
    combo->SetActionNames(round % 3 == 0
                              ? std::vector<std::string>{newName, "Adjust", "Outer", "Combo"}
                              : std::vector<std::string>{newName, "Adjust"});
    TQuorIniFile ini("");
    Actions().SaveToIni(ini, "Global");
    EXPECT_FALSE(combo->Describe().empty());
    combo->Validate();
    rounds = ++round;
  }
  worker.join();

  // Each message got one probability (the adjustment performed once per
  // run), and its nine values are of one copy of the settings.
  for (const TEmailMsgRef& msg : messages) {
    TCriticalSectionGuard guard(msg->MessageLock());
    ASSERT_LE(msg->Probabilities().Count(), 1);
    if (msg->Probabilities().Count() == 0) continue;
    const TCategoryProbability& added = msg->Probabilities().Items(0);
    for (const TMsgCategory category : kMsgCategories)
      EXPECT_EQ(added.Percentage(category), added.Percentage(Mc_ChainLetter));
  }
  const std::vector<std::string> names = combo->ActionNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], mark->Name());
}

}  // namespace
}  // namespace halvorn
