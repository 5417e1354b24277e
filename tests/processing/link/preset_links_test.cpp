// The standard test run's samples through the real incoming thread, the real
// link server (serving on this thread's event loop, prompting on) and a fake
// central service: each preset link is answered at once, with no
// confirmation page, and the service gets each sample's category.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../processing_test_support.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "lists/qch/qch_messages.h"
#include "lists/qch/qch_service.h"
#include "message/accounts.h"
#include "message/link_key.h"
#include "message/msg_category.h"
#include "processing/link/categorize_commands.h"
#include "processing/link/link_command_pages.h"
#include "processing/link/link_server.h"
#include "serving_client.h"
#include "support/qch_fake_in_use.h"
#include "support/qch_fake_service.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

class PresetLinks : public test::ProcessingTest {
 protected:
  PresetLinks() {
    test::ServingApp();
    SetLinkKeyForTesting("0123456789abcdef0123456789abcdef");
    GlobalLocalAccounts().Add()->SetUserId(kSingleUserName);
    FServer.SetPort(0);
    FServer.SetTemplates(StandardLinkPageTemplates());
    BindCategorizeCommands(FServer);
    FServer.PromptForCategory = true;
    EXPECT_EQ(FServer.SetActive(true), "");
    FSavedPort = CategoryRequestPort.load();
    CategoryRequestPort.store(FServer.BoundPort());
  }
  ~PresetLinks() override {
    FServer.SetActive(false);
    CategoryRequestPort.store(FSavedPort);
    SetLinkKeyForTesting("");
  }

  TCategorizeHttpServer FServer;
  std::int32_t FSavedPort = 0;
};

TEST_F(PresetLinks, EachSampleIsCategorisedWithoutAConfirmation) {
  std::unique_ptr<test::QchFakeService> fake;
  std::unique_ptr<ScopedQchServiceForTests> scope;
  test::StartQchFake("{}", fake, scope);
  if (HasFatalFailure()) return;
  const std::pair<const char*, std::uint8_t> samples[] = {{"p1", Mc_Personal},
                                                          {"s1", Mc_CommercialSpam},
                                                          {"p2", Mc_Personal},
                                                          {"s2", Mc_CommercialSpam},
                                                          {"p3", Mc_Personal}};
  for (const auto& [subject, category] : samples) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText(std::string("From: s@example.com\r\nTo: user@example.com\r\nSubject: ") + subject +
                 "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\nBody.\r\n");
    msg->SetQuorCategory(category);
    ASSERT_TRUE(msg->SaveToFile());
  }
  {
    test::IncomingThreadHarness harness;
    harness.Thread().Resume();
    // The link server answers on this thread while the incoming thread waits.
    const std::int64_t start = SteadyMilliseconds();
    bool idle = false;
    while (!idle && SteadyMilliseconds() - start < 120000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      idle = harness.Thread().Suspended() && Repository().UnProcessedIncoming()->Count() == 0;
      if (!idle) harness.Tick();
    }
    ASSERT_TRUE(idle);
  }
  std::map<int, int> categorised;
  for (const auto& [number, category] : test::ReceivedCategorisations(*fake))
    ++categorised[category];
  EXPECT_EQ(categorised, (std::map<int, int>{{Mc_CommercialSpam, 2}, {Mc_Personal, 3}}))
      << fake->LogText();
  // Prompting is still on for the user's own clicks.
  EXPECT_TRUE(FServer.PromptForCategory);
}

}  // namespace
}  // namespace halvorn
