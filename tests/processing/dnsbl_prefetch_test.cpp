// Block-list questions through the real incoming thread: it prepares up to
// 11 messages before judging them, so their questions overlap and a silent
// DNS server costs about one wait per batch, not one per message; and with
// dnsmasq answering, only the messages whose relay is listed pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "classify/network_tests/black_hole_test.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/net/host_names.h"
#include "foundation/time/clock.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "processing_test_support.h"
#include "support/dns_test_servers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::IncomingThreadHarness;
using test::TTagAction;
using test::THoldAction;

constexpr int kPrefetchMessages = 22;
constexpr int kRows = 40;

std::string Relay(int i) {
  return "198.51.100." + std::to_string(i + 1);
}

// Counts the tests run in this process (a repeated run counts anew).
int GRun = 0;

// Each test run has zones of its own, so that no answer kept from another
// run can stand for one of its questions.
std::string Zone(int row) {
  return "z" + std::to_string(row) + ".r" + std::to_string(GRun) + "." +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".test";
}

// The tests share the program's one resolver on purpose: the silent server's
// questions, abandoned once their messages are judged, must not delay the
// next test's questions (whichever test runs first).
class DnsblPrefetchTest : public test::ProcessingTest {
 protected:
  void SetUp() override {
    test::ProcessingTest::SetUp();
    ++GRun;
  }

  // 40 rows under ".test" and two block-list tests over every enabled row,
  // one tagging and one holding what they find listed.
  void SetUpRules() {
    TDNSRBLServerRecArray rows;
    for (int i = 0; i < kRows; ++i) {
      TDNSRBLServerRec row;
      row.Name = "List " + std::to_string(i);
      row.Domain = Zone(i);
      row.Response = "127.0.0.2";
      row.StandardTestNumber = 831 + i;
      row.Enabled = true;
      rows.push_back(row);
    }
    SetGlobalDnsrblServers(rows);
    for (const char* name : {"Listed", "Listed too"}) {
      auto test = std::make_shared<TBlackHoleTest>();
      test->SetName(name);
      test->SetServerName(TBlackHoleTest::kAnyEnabled);
      test->SetIPNumber(TBlackHoleTest::kEveryRelay);
      ASSERT_EQ(test->Validate(), "");
      Tests().AddTest(test);
    }
    AddAction<TTagAction>("Tag", "[L] ");
    AddAction<THoldAction>("Hold");
    AddRule("Tag listed", "Listed too", "Tag");
    AddRule("Hold listed", "Listed", "Hold");
  }

  void PlaceMessages() {
    for (int i = 0; i < kPrefetchMessages; ++i) {
      TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
      msg->SetText("Received: from relay" + std::to_string(i) + ".example (relay.example [" +
                   Relay(i) +
                   "]) by mx.example.test; Fri, 11 Dec 2026 10:00:00 +0000\r\n"
                   "From: a@example.org\r\nTo: user@example.com\r\nSubject: M" +
                   std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) +
                   "@example.org>\r\n\r\nBody\r\n");
      ASSERT_TRUE(msg->SaveToFile());
    }
  }

  // The subjects of the messages of a queue folder, sorted.
  static std::vector<std::string> Subjects(TEmailMsgList* queue) {
    std::vector<std::string> subjects;
    for (const std::string& name : test::EmlFiles(queue->Folder())) {
      const std::string bytes = test::ReadFileBytes(queue->Folder() + "/" + name);
      const std::size_t at = bytes.find("\r\nSubject: ");
      if (at == std::string::npos) continue;
      const std::size_t start = at + 11;
      subjects.push_back(bytes.substr(start, bytes.find("\r\n", start) - start));
    }
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }

  // Runs the thread over the placed messages; answers the wall time in ms.
  std::int64_t Process() {
    const std::int64_t start = SteadyMilliseconds();
    IncomingThreadHarness harness;
    harness.Thread().Resume();
    EXPECT_TRUE(harness.RunUntilIdle());
    return SteadyMilliseconds() - start;
  }
};

// Every question of 22 messages times 40 rows goes unanswered. Judged one
// message at a time, each would wait its full second (over 22 s); prepared
// in batches, the waits overlap.
TEST_F(DnsblPrefetchTest, ASilentServerCostsAboutOneWaitPerBatch) {
  test::ScriptedUdpServer silent(test::kSilentUdpServerScript);
  ASSERT_TRUE(silent.Ok()) << silent.Error();
  GlobalDnsResolver().SetPort(silent.Port());
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
  SetUpRules();
  PlaceMessages();
  const std::int64_t elapsed = Process();
  EXPECT_LT(elapsed, 15000);
  EXPECT_EQ(Subjects(Repository().ProcessedIncoming()).size(),
            static_cast<std::size_t>(kPrefetchMessages));
  EXPECT_TRUE(Subjects(Repository().Pendhold()).empty());
  EXPECT_NE(silent.Output(), "");
}

// dnsmasq lists three relays in one zone each: only their messages are
// tagged and held. The two tests ask the same questions of the same
// message: a listing reaches dnsmasq once. No question names a zone of the
// built-in table.
TEST_F(DnsblPrefetchTest, OnlyListedRelaysPassWithDnsmasq) {
  const int listed[] = {0, 9, 21};
  std::vector<std::string> records{"local-ttl=300"};
  for (int i : listed)
    records.push_back("host-record=" + IPToReversedText(StrToIP(Relay(i))) + "." +
                      Zone(i + 3) + ",127.0.0.2");
  test::DnsmasqServer dnsmasq(records);
  ASSERT_TRUE(dnsmasq.Ok()) << dnsmasq.Error();
  // dnsmasq answers every question, on a loaded machine later than the
  // program's second: the judgements wait for the answers, so that every
  // question is asked before the log is read.
  const TBlackHoleTest::TScopedWaitForTests wait(120000);
  GlobalDnsResolver().SetPort(dnsmasq.Port());
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
  SetUpRules();
  PlaceMessages();
  Process();
  EXPECT_EQ(Subjects(Repository().Pendhold()),
            (std::vector<std::string>{"[L] M0", "[L] M21", "[L] M9"}));
  EXPECT_EQ(Subjects(Repository().ProcessedIncoming()).size(),
            static_cast<std::size_t>(kPrefetchMessages - 3));
  // A listing is kept for its records' time, so the second test joins it;
  // a "no such name" is not kept, so each test may ask it once.
  const std::string log = dnsmasq.LogText();
  std::map<std::string, int> queries;
  for (const std::string& line : test::OutputLines(log)) {
    const std::size_t at = line.find("query[A] ");
    if (at != std::string::npos) ++queries[line.substr(at + 9, line.find(' ', at + 9) - at - 9)];
  }
  for (int i = 0; i < kPrefetchMessages; ++i)
    for (int row = 0; row < kRows; ++row) {
      const std::string name = IPToReversedText(StrToIP(Relay(i))) + "." + Zone(row);
      const bool isListed = row == i + 3 && std::count(std::begin(listed), std::end(listed), i);
      const int asked = queries[name];
      EXPECT_TRUE(isListed ? asked == 1 : asked == 1 || asked == 2) << name << " " << asked;
    }

  TDNSRBLServerRecArray builtIn;
  LoadBuiltInDnsrblServers(builtIn);
  ASSERT_NE(log.find(Zone(39)), std::string::npos);
  for (const TDNSRBLServerRec& row : builtIn) {
    if (row.Domain.empty()) continue;
    EXPECT_EQ(log.find("." + row.Domain), std::string::npos) << row.Domain;
  }
}

}  // namespace
}  // namespace halvorn
