// The rule-set test shared between the processing thread, which evaluates,
// and the main thread, which meanwhile reads its result codes, description,
// settings and network report. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "classify/network_tests/spam_assassin_test.h"
#include "classify/simple/simple_tests_support.h"
#include "foundation/files/quor_ini_file.h"
#include "lists/network_tests.h"
#include "message/simple_html.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

TEST(SpamAssassinThreads, MainThreadReadsWhileTheProcessingThreadEvaluates) {
  TScopedNetworkTests offline(false);
  TSpamAssassinTest test;
  test.SetName("Rules");
  test.SetProgramClock([] { return std::int64_t{0}; });
  const std::vector<std::string> subjects = {"FREE MONEY NOW!!! 1234567", "Meeting notes",
                                             "xqzkvjw pfhgt", "Re: your order"};
  std::vector<TEmailMsgRef> messages;
  for (const std::string& subject : subjects)
    messages.push_back(test::MessageFromBytes(
        "From: a@b.test\r\nTo: c@d.test\r\nSubject: " + subject + "\r\n\r\nHello there.\r\n"));

  std::atomic<bool> done{false};
  std::thread processing([&] {
    for (int round = 0; round < 3; ++round)
      for (const TEmailMsgRef& msg : messages) test.Evaluate(*msg, nullptr);
    done = true;
  });
  const std::string path = test::OutputFolder("SpamAssassinThreads") + "/rules.ini";
  int reads = 0;
  while (!done || reads == 0) {
    for (const TEmailMsgRef& msg : messages) {
      const std::string code = test.GetResultCode(msg->GetContentId());
      TSimpleHtml html;
      if (!code.empty()) test.ShowCategoryProbabilities(code, html);
    }
    EXPECT_FALSE(test.Describe().empty());
    test.SetThreshold(reads % 2 == 0 ? 50 : 25);
    TQuorIniFile ini(path);
    test.SaveToIni(ini);
    ++reads;
  }
  processing.join();
  // The last message's code carries its rule outcomes.
  EXPECT_NE(test.GetResultCode(messages.back()->GetContentId()).find("VA="), std::string::npos);
}

}  // namespace
}  // namespace halvorn
