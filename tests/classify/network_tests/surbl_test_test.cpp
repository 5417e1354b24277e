// The URI block-list test against a scripted DNS server on 127.0.0.1 that
// serves the combined zone moved under ".test": one question per registered
// domain, the answer bits, the bound of 100 domains, the network switch.
#include "classify/network_tests/surbl_test.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "classify/network_tests/network_tests_support.h"
#include "classify/simple/simple_tests_support.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/dns/dns_resolver.h"
#include "foundation/text/list_helpers.h"
#include "lists/network_tests.h"
#include "support/dns_test_servers.h"

namespace halvorn {
namespace {

using test::MessageFromBytes;
using test::ScriptedUdpServer;

// "spam<bits>.com" answers 127.0.0.<bits>; anything else is unknown.
const std::string kUriServer = test::UdpServerScript(R"PY(
import dns.message, dns.rcode, dns.rrset
while True:
    data, addr = s.recvfrom(4096)
    q = dns.message.from_wire(data)
    name = q.question[0].name.to_text(omit_final_dot=True).lower()
    log.write(name + '\n')
    r = dns.message.make_response(q)
    first = name.split('.')[0]
    if first.startswith('spam'):
        r.answer.append(dns.rrset.from_text(name + '.', 0, 'IN', 'A', '127.0.0.' + first[4:]))
    else:
        r.set_rcode(dns.rcode.NXDOMAIN)
    s.sendto(r.to_wire(), addr)
)PY");

std::string MessageWithLinks(const std::vector<std::string>& hosts) {
  std::string body;
  for (const std::string& h : hosts) body += "See http://" + h + "/page and more\r\n";
  return "From: a@b.test\r\nTo: c@d.test\r\nSubject: Links\r\n\r\n" + body;
}

// The distinct names asked (the resolver may send a question more than once).
int DistinctLineCount(const std::string& text) {
  std::istringstream in(text);
  std::string l;
  std::set<std::string> names;
  while (std::getline(in, l)) names.insert(l);
  return static_cast<int>(names.size());
}

class SurblTestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Server = new ScriptedUdpServer(kUriServer);
    if (Server->Ok()) {
      GlobalDnsResolver().SetPort(Server->Port());
      GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
    }
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(Server->Ok()) << Server->Error();
    FLogStart = Server->Output().size();
  }

  // The names asked in this test's zone since it began, a line each. The
  // server serves the whole suite, and a question an earlier test's resolver
  // sent again (an answer that came late on a loaded machine) may reach it
  // during this test: each test asks in a zone of its own.
  std::string NewQuestions() const {
    std::istringstream in(Server->Output().substr(FLogStart));
    const std::string suffix = "." + FZoneName;
    std::string line, mine;
    while (std::getline(in, line)) {
      if (line.size() > suffix.size() &&
          line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
        mine += line + "\n";
      }
    }
    return mine;
  }

  // Prepares the message and waits until every posted question is answered.
  static void PrepareAndWait(TSURBLTest& test, TEmailMsg& msg) {
    test.Preprocess(msg);
    TStringList domains;
    {
      TCriticalSectionGuard guard(msg.MessageLock());
      ASSERT_TRUE(msg.UriDomains());
      domains = *msg.UriDomains();
    }
    EXPECT_TRUE(test::Eventually([&] {
      for (int i = 0; i < domains.Count(); ++i) {
        const auto id = static_cast<std::uint16_t>(domains.Numbers(i));
        std::unique_ptr<TQueryResults> results;
        if (id != 0 && GlobalDnsResolver().GetResult(id, results) >= 0) return false;
      }
      return true;
    }));
  }

  static ScriptedUdpServer* Server;
  std::size_t FLogStart = 0;
  // "<test name>.surbl.test", in the lower case the server logs.
  static std::string ZoneOfThisTest() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name + ".surbl.test";
  }
  std::string FZoneName = ZoneOfThisTest();
  TScopedSurblZoneForTests FZone{FZoneName};
};
ScriptedUdpServer* SurblTestTest::Server = nullptr;

TEST_F(SurblTestTest, AnswerBitsAndSettings) {
  struct Case {
    const char* Name;
    std::vector<std::string> Hosts;
    TSURBLTest::TSettings Settings;
    bool Passes;
    const char* ListCode;
  } cases[] = {
      // 64 = bit 6, the last sub-list.
      {"listed by the last", {"www.spam64.com", "clean.com"}, {true, true, true, true, true, true}, true, "64"},
      {"that sub-list off", {"spam64.com"}, {true, true, true, true, true, false}, false, "64"},
      {"two bits", {"a.spam6.com"}, {false, true, false, false, false, false}, true, "6"},
      {"clean, every sub-list on", {"clean.com"}, {true, true, true, true, true, true}, false, "0"},
      {"clean, every sub-list off", {"clean.com"}, {false, false, false, false, false, false}, true, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TSURBLTest test;
    test.SetName("Uri");
    test.SetSettings(c.Settings);
    TEmailMsgRef msg = MessageFromBytes(MessageWithLinks(c.Hosts));
    PrepareAndWait(test, *msg);
    EXPECT_EQ(test.Evaluate(*msg, nullptr), c.Passes);
    std::string explanation;
    for (const std::string& l : test::ExplanationLines(test)) explanation += l + "\n";
    EXPECT_EQ(test.ListCode(), c.ListCode) << explanation;
    EXPECT_EQ(CommaTextValue(test.GetResultCode(msg->GetContentId()), "CR"), c.ListCode);
  }
  TSURBLTest test;
  const struct {
    const char* Code;
    std::vector<double> Inputs;
  } inputs[] = {{"CR=0", {0, 0, 0, 0, 0, 0, 1}}, {"CR=64", {0, 0, 0, 0, 0, 0, 0}},
                {"CR=6", {0, 1, 1, 0, 0, 0, 0}}, {"", {0, 0, 0, 0, 0, 0, 0}}};
  for (const auto& i : inputs) EXPECT_EQ(test.BuildNNInputs(i.Code), i.Inputs) << i.Code;
}

TEST_F(SurblTestTest, OneQuestionPerRegisteredDomainAtMostAHundred) {
  std::vector<std::string> hosts{"a.one.com", "b.one.com", "one.com", "www.two.com"};
  TSURBLTest test;
  test.SetName("Uri");
  TEmailMsgRef msg = MessageFromBytes(MessageWithLinks(hosts));
  PrepareAndWait(test, *msg);
  EXPECT_EQ(DistinctLineCount(NewQuestions()), 2) << NewQuestions();

  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("host" + std::to_string(i) + ".com");
  TEmailMsgRef big = MessageFromBytes(MessageWithLinks(many));
  PrepareAndWait(test, *big);
  EXPECT_EQ(DistinctLineCount(NewQuestions()), 2 + kMaxUriDomains);
  EXPECT_FALSE(test.Evaluate(*big, nullptr));
  std::string explanation;
  for (const std::string& l : test::ExplanationLines(test)) explanation += l + "\n";
  EXPECT_NE(explanation.find("was lost"), std::string::npos);
}

// A Python-made message with links in a plain and an HTML part (base64):
// one question per registered domain and one for the bare address, whichever
// part holds the link.
TEST_F(SurblTestTest, LinksOfEveryPartOfAPythonMadeMessage) {
  TSURBLTest test;
  test.SetName("Uri");
  TEmailMsgRef msg = test::NetworkFixture("links");
  PrepareAndWait(test, *msg);
  EXPECT_TRUE(test.Evaluate(*msg, nullptr));
  EXPECT_EQ(test.ListCode(), "64");
  std::set<std::string> asked;
  {
    TCriticalSectionGuard guard(msg->MessageLock());
    ASSERT_TRUE(msg->UriDomains());
    for (int i = 0; i < msg->UriDomains()->Count(); ++i) {
      asked.insert((*msg->UriDomains())[i]);
      EXPECT_NE(msg->UriDomains()->Numbers(i), 0) << (*msg->UriDomains())[i];
    }
  }
  EXPECT_EQ(asked, (std::set<std::string>{"spam64.com", "clean.com", "192.0.2.7"}));
}

TEST_F(SurblTestTest, NetworkTestsOffAskNothing) {
  TScopedNetworkTests off(false);
  TSURBLTest test;
  test.SetName("Uri");
  TEmailMsgRef msg = MessageFromBytes(MessageWithLinks({"spam64.com"}));
  test.Preprocess(*msg);
  EXPECT_FALSE(test.Evaluate(*msg, nullptr));
  EXPECT_EQ(test.ListCode(), "");
  EXPECT_EQ(CommaTextValue(test.GetResultCode(msg->GetContentId()), "CR"), "");
  EXPECT_EQ(NewQuestions(), "");
}

}  // namespace
}  // namespace halvorn
