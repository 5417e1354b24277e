// The flagship test shared between the processing thread, which evaluates,
// and the other threads that meanwhile save and reset it, read its codes,
// phrases and findings, show its network report and train it from
// categorisations. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "classify/bayes/bayesian_dictionary.h"
#include "classify/quorvantis_test.h"
#include "classify/simple/simple_tests_support.h"
#include "foundation/files/folder_test_env.h"
#include "foundation/files/quor_ini_file.h"
#include "lists/network_tests.h"
#include "lists/phrases_list.h"
#include "message/simple_html.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// Keeps the Bayesian module running around a test in which three threads use one TQuorvantisTest
// object at once. One evaluates four messages, one feeds categorisations back, and the main thread
// reads, saves and resets until the atomic flag done ends both loops. Nothing drawn while the
// threads run is compared with an expected value; the single expectation comes after the joins.
class QuorvantisThreads : public test::FolderEnvTest {
 protected:
  QuorvantisThreads() { StartBayesianModule(); }
  ~QuorvantisThreads() override { EndBayesianModule(); }
};

TEST_F(QuorvantisThreads, EvaluationWhileOthersSaveResetReportAndCategorise) {
  TScopedNetworkTests offline(false);
  test::ScopedPhraseLists phrases;
  phrases.Add(BuiltInPhraseListInfo(bplMiscellaneousKeywords)->Name, {"*order*"});
  TQuorvantisTest test;
  test.SetName("Quorvantis Test");
  std::vector<TEmailMsgRef> messages;
  // Only the body that begins with '<' gets a Content-Type line, so one message is HTML and three
  // declare no type.
  for (const char* body : {"Your order has shipped.", "<html><body><b>Buy</b> now</body></html>",
                           "Meeting at ten.", "FREE MONEY NOW!!!"})
    messages.push_back(test::MessageFromBytes(
        std::string("From: a@b.test\r\nTo: c@d.test\r\nSubject: Note\r\nX-Mailer: M 1\r\n") +
        (body[0] == '<' ? "Content-Type: text/html\r\n" : "") + "\r\n" + body + "\r\n"));

  std::atomic<bool> done{false};
  std::thread processing([&] {
    for (int round = 0; round < 3; ++round)
      for (const TEmailMsgRef& msg : messages) {
        test.Preprocess(*msg);
        test.Evaluate(*msg, nullptr);
      }
    done = true;
  });
  std::thread categorising([&] {
    int i = 0;
    while (!done) {
      const std::string code = test.GetResultCode(0);
      // The counter advances only when there is a code, so the two categories alternate strictly
      // however often the loop finds none.
      if (!code.empty()) test.UserCategorised(i++ % 2 == 0 ? Mc_Personal : Mc_CommercialSpam, code);
      std::this_thread::yield();
    }
  });
  int reads = 0;
  // The second condition forces one full pass even if processing ends before this loop starts.
  while (!done || reads == 0) {
    for (const TEmailMsgRef& msg : messages) {
      const std::string code = test.GetResultCode(msg->GetContentId());
      if (code.empty()) continue;
      TSimpleHtml html;
      test.ShowCategoryProbabilities(code, html);
      TCategoryProbability probability;
      test.GetCategoryProbability(code, probability);
    }
    test.MatchedPhrase(bplMiscellaneousKeywords);
    test.HtmlFindings();
    TQuorIniFile ini("");
    test.SaveToIni(ini);
    // Resets on passes 3, 7, 11 and so on, counted from 0.
    if (reads % 4 == 3) test.ResetStats();
    ++reads;
  }
  processing.join();
  categorising.join();
  // A reset may have come after the last evaluation, so the code has to outlast ResetStats too.
  const std::string code = test.GetResultCode(messages.back()->GetContentId());
  EXPECT_NE(code.find("CID="), std::string::npos);
}

}  // namespace
}  // namespace halvorn
