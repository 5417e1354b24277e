// The main thread changes the protection action's settings (the Protection
// tab, the "ToggleTest" link) while the processing thread performs it: every
// run sees one whole copy of the settings. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/text_compression.h"
#include "foundation/threads/heartbeat.h"
#include "message/email_msg.h"
#include "message/msg_category.h"
#include "processing/protection_action.h"
#include "processing_test_support.h"

namespace halvorn {
namespace {

class ProtectionActionThreads : public test::ProcessingTest {};

TEST_F(ProtectionActionThreads, SettersRunWhileTheWorkerPerforms) {
  constexpr int kMessages = 40;
  TQuorvantisAction action;
  std::vector<TEmailMsgRef> messages;
  for (int i = 0; i < kMessages; ++i) {
    // All messages are built before the worker starts, so the vector is only read once both
    // threads run.
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText("Subject: Message " + std::to_string(i) +
                 "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
                 "--B\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
                 "--B\r\nContent-Type: application/octet-stream; name=\"a.exe\"\r\n"
                 "Content-Disposition: attachment; filename=\"a.exe\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\n" +
                 Base64Encode("MZ") + "\r\n--B--\r\n");
    TCriticalSectionGuard guard(msg->MessageLock());
    // Index 2 is the attachment, so a message that still has it counts three parts; the worker's
    // check for fewer than 3 relies on that.
    msg->GetParts().Items(2)->FileRiskLevel = 3;
    messages.push_back(msg);
  }
  std::atomic<bool> done{false};
  std::atomic<int> removed{0};
  std::thread worker([&] {
    for (const TEmailMsgRef& msg : messages) {
      TProtectionFindings findings;
      findings.Probability.SetPercentage(Mc_CommercialSpam, 100);
      findings.Probability.SetWeight(Mc_CommercialSpam, 1);
      findings.Phrases[2] = "darn";
      action.PerformWith(*msg, findings);
      TCriticalSectionGuard guard(msg->MessageLock());
      // The comparison adds 1 or 0, so the total reaches 40 only if every message lost a part.
      removed += msg->GetParts().Count() < 3;
    }
    // Set last, as it ends the main loop; a worker that finishes early may leave that loop few
    // rounds or none.
    done = true;
  });
  int round = 0;
  while (!done) {
    action.SetSecurityLevel(round % 25);
    action.SetSecurityTest(6, round % 2 == 0);
    action.SetWebBugs(round % 3 == 0);
    // One call changes three fields together: round 5 gives action 2, "[JUNK] " and action 2.
    action.ChangeSettings([&](TProtectionSettings& s) {
      s.SpamAction = round % 3;
      s.SpamSubjModifier = round % 2 == 0 ? "[SPAM]" : "[JUNK] ";
      s.ProfanityAction = round % 3;
    });
    const TProtectionSettings copy = action.Settings();
    // Only this thread writes the settings, so the copy must hold this round's value. EXPECT
    // carries on after a failure, where ASSERT would return and destroy a joinable thread, ending
    // the program.
    EXPECT_EQ(copy.SpamAction, round % 3);
    EXPECT_GE(action.GetSecurityLevel(), 0);
    ++round;
  }
  // The worker holds references to these locals, and its count is final only after the join.
  worker.join();
  // The attachment is very dangerous: Lite mode removes it whatever the switches.
  EXPECT_EQ(removed.load(), kMessages);
}

}  // namespace
}  // namespace halvorn
