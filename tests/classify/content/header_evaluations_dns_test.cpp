// The block-list rules and the mail-exchanger look-up of the header
// evaluations against a real dnsmasq on 127.0.0.1 (the fixed lists' zones
// moved under "bl.test" by the tests' seam, so nothing is asked elsewhere),
// and against a server that never answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classify/content/header_evaluations.h"
#include "classify/simple/simple_tests_support.h"
#include "foundation/dns/dns_lookups.h"
#include "lists/dnsbl/asynch_dnsrbl_lookup.h"
#include "lists/network_tests.h"
#include "support/dns_test_servers.h"
#include "support/namespace_dns.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

constexpr const char* kLabels[kFixedBlockListCount] = {
    "ordb", "rsl", "sbl", "dsbl", "multihop", "unconfirmed", "ipwhois", "spamcop"};

// A message whose last outside relay is 203.0.113.2.
TEmailMsgRef RelayedMessage(const std::string& from = "someone@sender.test") {
  return test::MessageFromBytes(
      "Received: from mx.sender.test (mx.sender.test [203.0.113.2]) by in.example.test with SMTP;"
      " Mon, 2 Sep 2002 12:00:00 +0000\r\n"
      "From: " + from + "\r\nSubject: hello\r\n\r\nbody\r\n");
}

TEmailHeader& HeaderOf(TEmailMsg& msg) { return *msg.GetHeader(); }

// The relay listed by every fixed list (the whois list answers its own
// code), two sender domains with and without a mail exchanger.
std::vector<std::string> ListedRelayRecords() {
  std::vector<std::string> records = {"mx-host=hasmx.test,mail.hasmx.test,10",
                                      "host-record=mail.hasmx.test,10.0.0.7",
                                      "host-record=nomx.test,10.0.0.8"};
  for (const char* label : kLabels)
    records.push_back(std::string("host-record=2.113.0.203.") + label + ".bl.test," +
                      (std::string(label) == "ipwhois" ? "127.0.0.6" : "127.0.0.2"));
  return records;
}

void AskOnly(std::uint16_t port) {
  GlobalDnsResolver().SetPort(port);
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
}

class HeaderEvaluationsDns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
    InstallDnsrblLookups();
  }
  // The resolver is the program's one and keeps its answers: a listing
  // another test's server gave would answer this test's questions. Each
  // test ends with it gone.
  void TearDown() override { EndDnsModule(); }
  TScopedNetworkTests FOn{true};
  TScopedFixedBlockListZone FZone{"bl.test"};
};

TEST_F(HeaderEvaluationsDns, ListedRelayAnswersAfterItsWait) {
  test::DnsmasqServer dns(ListedRelayRecords());
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  AskOnly(dns.Port());

  // A wait of 0 only posts the question; the wait that follows collects it.
  TEmailMsgRef msg = RelayedMessage();
  const TDNSRBLServerRec sbl = FixedBlockListRow(TFixedBlockList::SpamhausSbl);
  EXPECT_FALSE(TestLastExternalIP(HeaderOf(*msg), sbl, 0));
  ASSERT_EQ(DnsrblLookupOf(*msg)->Count(), 1);
  EXPECT_EQ(DnsrblLookupOf(*msg)->GetQuery(0).State, dns_NotPerformed);
  // The rules' own wait: an answer that comes in during it counts.
  EXPECT_TRUE(TestLastExternalIP(HeaderOf(*msg), sbl, kBlockListRuleWaitMs));

  // The prefetch puts one question per list into the server's log, and
  // every rule then answers from it without asking again.
  TEmailMsgRef fresh = RelayedMessage();
  PrefetchBlockListQueries(HeaderOf(*fresh));
  for (int i = 0; i < kFixedBlockListCount; ++i) {
    SCOPED_TRACE(kLabels[i]);
    EXPECT_TRUE(InFixedBlockList(HeaderOf(*fresh), static_cast<TFixedBlockList>(i), 2000));
    EXPECT_EQ(dns.QueriesFor(std::string("2.113.0.203.") + kLabels[i] + ".bl.test"), 1);
  }
  EXPECT_TRUE(IsMultihopFudge(HeaderOf(*fresh)));

  // With the network tests off nothing is asked and every rule says no.
  TScopedNetworkTests off(false);
  TEmailMsgRef offline = RelayedMessage("someone@elsewhere.test");
  PrefetchBlockListQueries(HeaderOf(*offline));
  EXPECT_FALSE(InSpamCop(HeaderOf(*offline), 100));
  EXPECT_EQ(DnsrblLookupOf(*offline)->Count(), 0);
}

TEST_F(HeaderEvaluationsDns, FromDomainMailExchanger) {
  test::DnsmasqServer dns(ListedRelayRecords());
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  AskOnly(dns.Port());
  const struct {
    const char* From;
    int TimeoutMs;
    TTrite Expected;
  } rows[] = {
      {"a@hasmx.test", 2000, kTriteNo},
      {"a@nomx.test", 2000, kTriteYes},
      {"a@nowhere.test", 2000, kTriteYes},      // no such domain, so no exchanger either
      {"a@posted.test", 0, kTriteUnknown},      // only posted
      {"nobody", 2000, kTriteUnknown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.From);
    TEmailMsgRef msg = RelayedMessage(row.From);
    EXPECT_EQ(FromDomainHasNoMX(HeaderOf(*msg), row.TimeoutMs), row.Expected);
  }
  // The question only posted reaches dnsmasq's log a moment later.
  EXPECT_TRUE(test::Eventually([&] { return dns.QueriesFor("posted.test") >= 1; }));
  EXPECT_EQ(dns.QueriesFor("posted.test"), 1);
}

TEST_F(HeaderEvaluationsDns, SilentServerAnswersFalseAfterTheWait) {
  test::ScriptedUdpServer silent(test::kSilentUdpServerScript);
  ASSERT_TRUE(silent.Ok()) << silent.Error();
  AskOnly(silent.Port());
  TEmailMsgRef msg = RelayedMessage();
  PrefetchBlockListQueries(HeaderOf(*msg));
  for (int i = 0; i < kFixedBlockListCount; ++i) {
    SCOPED_TRACE(kLabels[i]);
    EXPECT_FALSE(
        InFixedBlockList(HeaderOf(*msg), static_cast<TFixedBlockList>(i), kBlockListRuleWaitMs));
  }
  EXPECT_FALSE(IsMultihopFudge(HeaderOf(*msg)));
  EXPECT_EQ(FromDomainHasNoMX(HeaderOf(*msg), kBlockListRuleWaitMs), kTriteUnknown);
}

}  // namespace
}  // namespace halvorn
