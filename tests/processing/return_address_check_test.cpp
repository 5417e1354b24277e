// The return-address check through the real incoming thread, in a network
// of its own: 30 messages from senders at test domains, a level-9 "Check
// Return Address" test and a rule tagging what fails it. The thread prepares
// up to 11 messages before judging them, so their checks overlap: a mail
// server that never answers or a silent DNS costs about one wait per batch,
// not one per message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "classify/network_tests/address_check_support.h"
#include "classify/network_tests/valid_email_addr.h"
#include "classify/network_tests/valid_ret_addr_test.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/dns/dns_resolver.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/quor_thread.h"
#include "foundation/time/clock.h"
#include "lists/network_tests.h"
#include "processing_test_support.h"
#include "support/dns_test_servers.h"
#include "support/network_namespace.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::IncomingThreadHarness;
using test::TTagAction;

constexpr int kReturnMessages = 30;

class ReturnAddressCheckTest : public test::ProcessingTest {
 protected:
  // dnsmasq for the test domains: known.test and later.test at the aiosmtpd
  // peers, hole.test at an address routed into the loopback, where nothing
  // owns it (every connect hangs).
  void StartDns() {
    FDns = std::make_unique<test::DnsmasqServer>(std::vector<std::string>{
        "mx-host=known.test,mx.known.test,10", "host-record=mx.known.test,203.0.113.2",
        "mx-host=later.test,mx.later.test,10", "host-record=mx.later.test,203.0.113.3",
        "mx-host=hole.test,mx.hole.test,10", "host-record=mx.hole.test,198.51.100.1"});
    ASSERT_TRUE(FDns->Ok()) << FDns->Error();
    UseDns(FDns->Port());
  }
  static void UseDns(std::uint16_t port) {
    GlobalDnsResolver().SetPort(port);
    GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
  }

  void SetUpRules() {
    auto check = std::make_shared<TValidRetAddrTest>();
    check->SetName("Return address");
    check->SetTestLevel(acl_Data);
    Tests().AddTest(check);
    AddAction<TTagAction>("Tag", "[R] ");
    AddRule("Tag unconfirmed", "Return address", "Tag", Rt_ReceiveAfterProcessing, po_TestNotTrue);
  }

  void PlaceMessages(const std::function<std::string(int)>& sender) {
    for (int i = 0; i < kReturnMessages; ++i) {
      TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
      msg->SetText("From: " + sender(i) + "\r\nTo: user@example.com\r\nSubject: M" +
                   std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) +
                   "@example.test>\r\nDate: Fri, 11 Dec 2026 10:00:00 +0000\r\n\r\nBody\r\n");
      ASSERT_TRUE(msg->SaveToFile());
    }
  }

  // Runs the thread over the placed messages; the wall time in ms. Then
  // waits for every check the thread gave up on to end.
  static std::int64_t Process() {
    const std::int64_t start = SteadyMilliseconds();
    {
      IncomingThreadHarness harness;
      harness.Thread().Resume();
      EXPECT_TRUE(harness.RunUntilIdle());
    }
    const std::int64_t elapsed = SteadyMilliseconds() - start;
    EXPECT_TRUE(test::Eventually(
        [] { return CountRunningThreadsOfClass(TThreadClass::Of<TValidEmailAddrThread2>()) == 0; },
        30000));
    return elapsed;
  }

  // The full report whose title names the subject; empty when none.
  static std::string ReportOf(const std::string& subject) {
    TStringList reports;
    ListFilesInDir(GetReportsDir(kSingleUserName), "Full_Report*.htm", false, 1000, reports);
    for (int i = 0; i < reports.Count(); ++i) {
      const std::string page = test::ReadFileBytes(reports[i]);
      if (page.find("Halvorn Email Report - " + subject + "<") != std::string::npos) return page;
    }
    return {};
  }

  std::unique_ptr<test::DnsmasqServer> FDns;
  TScopedNetworkTests FNetworkTests{true};
};

// Senders whose server knows them pass, unknown ones are tagged, a
// temporary rejection passes. The reports hold the escaped transcripts.
TEST_F(ReturnAddressCheckTest, ThirtyMessagesAgainstAiosmtpd) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_TRUE(test::AddTestNetAddresses(7));  // every peer of the script
  StartDns();
  test::ScriptedUdpServer smtp(test::kSmtpPeers);
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  SetUpRules();
  const char* const senders[] = {"bob%d@known.test", "eve%d@known.test", "bob%d@later.test"};
  PlaceMessages([&](int i) {
    std::string s = senders[i % 3];
    return s.replace(s.find("%d"), 2, std::to_string(i));
  });
  Process();
  std::vector<std::string> expected;
  for (int i = 0; i < kReturnMessages; ++i)
    expected.push_back((i % 3 == 1 ? "[R] M" : "M") + std::to_string(i) + "|0|ContentId");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::ReadQueue(Repository().ProcessedIncoming()->Folder()), expected);

  const std::string failed = ReportOf("[R] M4");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed.find("email failed return address check."), std::string::npos);
  EXPECT_NE(failed.find("Wrote: RCPT TO: &lt;eve4@known.test&gt;"), std::string::npos);
  EXPECT_NE(failed.find("Read RCPT TO response: 550 5.1.1 No such user"), std::string::npos);
  const std::string passed = ReportOf("M3");
  ASSERT_FALSE(passed.empty());
  EXPECT_NE(passed.find("email passed return address check."), std::string::npos);
  EXPECT_NE(passed.find("Read RCPT TO response: 250 OK"), std::string::npos);
  EXPECT_EQ(smtp.Output().find("DATA-HANDLER"), std::string::npos);
}

// Half the senders' connects hang (and every MX look-up, in the next test,
// goes unanswered): each message's judgement waits at most 4 s from its
// check's start, and the checks of a batch overlap, so the messages take far
// less than one wait each. A check that timed out fails the test, so those
// messages are tagged. Messages whose check has finished are judged first:
// the other half of the senders are at aiosmtpd.
TEST_F(ReturnAddressCheckTest, ABlackHoledMailServerCostsAboutOneWaitPerBatch) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_TRUE(test::AddTestNetAddresses(7));  // every peer of the script
  ASSERT_EQ(test::RunCommand({"ip", "route", "add", "198.51.100.0/24", "dev", "lo"}).ExitCode, 0);
  StartDns();
  test::ScriptedUdpServer smtp(test::kSmtpPeers);
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  TAddrCheckTimes times;
  // One 5 s connect attempt: abandoned checks end soon after the 4 s wait.
  times.SocketTimeoutMs = 5000;
  times.ConnectRetries = 1;
  TScopedAddrCheckTimes shorter(times);
  // A rule ahead of the others that never acts, whose test sees every
  // message in the order judged.
  auto order = AddTest("Order", false);
  AddRule("Order", "Order", "Tag");
  SetUpRules();
  PlaceMessages([](int i) {
    return (i % 2 == 0 ? "a" : "bob") + std::to_string(i) +
           (i % 2 == 0 ? "@hole.test" : "@known.test");
  });
  EXPECT_LT(Process(), kReturnMessages * 4000 / 2);
  std::vector<std::string> expected;
  for (int i = 0; i < kReturnMessages; ++i)
    expected.push_back((i % 2 == 0 ? "[R] M" : "M") + std::to_string(i) + "|0|ContentId");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::ReadQueue(Repository().ProcessedIncoming()->Folder()), expected);
  const std::string report = ReportOf("[R] M0");
  EXPECT_NE(report.find("email failed return address check."), std::string::npos);
  const std::vector<std::string> judged = order->Judged();
  ASSERT_EQ(judged.size(), static_cast<std::size_t>(kReturnMessages));
  // One message may be taken before any check could finish (which one, and
  // whether it is first, depends on the machine's speed); while it waits,
  // the checks at aiosmtpd finish, and their messages (odd numbers) overtake
  // the black-holed ones prepared with them: of the first five judged, at
  // most one is black-holed.
  int blackHoled = 0;
  for (std::size_t k = 0; k <= 4; ++k) blackHoled += std::stoi(judged[k].substr(1)) % 2 == 0;
  EXPECT_LE(blackHoled, 1) << testing::PrintToString(judged);
}

TEST_F(ReturnAddressCheckTest, ASilentDnsCostsAboutOneWaitPerBatch) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  test::ScriptedUdpServer silent(test::kSilentUdpServerScript);
  ASSERT_TRUE(silent.Ok()) << silent.Error();
  UseDns(silent.Port());
  TAddrCheckTimes times;
  times.MXTimeoutMs = 5000;  // abandoned checks end soon after the 4 s wait
  TScopedAddrCheckTimes shorter(times);
  SetUpRules();
  PlaceMessages([](int i) { return "a@d" + std::to_string(i) + ".test"; });
  EXPECT_LT(Process(), kReturnMessages * 4000 / 2);
  EXPECT_EQ(test::ReadQueue(Repository().ProcessedIncoming()->Folder()).size(),
            static_cast<std::size_t>(kReturnMessages));
}

// Never prepared, a message's check runs on the processing thread, bounded
// by the same wait.
TEST_F(ReturnAddressCheckTest, AnUnpreparedMessageWaitsAtMostTheBound) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_EQ(test::RunCommand({"ip", "route", "add", "198.51.100.0/24", "dev", "lo"}).ExitCode, 0);
  StartDns();
  TValidRetAddrTest check;
  check.SetName("Return address");
  check.SetTestLevel(acl_Data);
  for (int i = 0; i < 2; ++i) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText("From: u" + std::to_string(i) + "@hole.test\r\nSubject: U\r\n\r\nBody\r\n");
    const std::int64_t start = SteadyMilliseconds();
    EXPECT_FALSE(check.Evaluate(*msg, nullptr));
    EXPECT_LT(SteadyMilliseconds() - start, 6000);
    EXPECT_EQ(check.CheckRecord().Level, acl_Connect);
    EXPECT_EQ(check.CheckRecord().Result, ear_Timeout);
  }
}

}  // namespace
}  // namespace halvorn
