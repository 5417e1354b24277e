// The flagship test and the network, in a network namespace of the test's
// own (dnsmasq on port 53 logging every query, listeners on the DCC port and
// port 25 of 127.0.0.1): with network tests off, 200 corpus messages are
// judged without a datagram or a connection, and every input fed by the
// network stays 0; with them on, a relay listed by a block-list zone sets
// its bound input.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "classify/bayes/bayesian_dictionary.h"
#include "classify/quorvantis_test.h"
#include "classify/simple/simple_tests_support.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/files/folder_test_env.h"
#include "lists/dcc/dcc_server_list.h"
#include "lists/dnsbl/asynch_dnsrbl_lookup.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/network_tests.h"
#include "message/dcc_checksums.h"
#include "support/dcc_fake_server.h"
#include "support/dns_test_servers.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"

namespace halvorn {
namespace {

using QNetworkTest = TQuorvantisTest;

// Writes a line to the output file for every connection to port 25.
constexpr const char* kSmtpListener = R"PY(
import socket, sys
out = open(sys.argv[1], 'a', buffering=1)
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind(('127.0.0.1', 25))
tcp.listen(16)
print('PORT 25', flush=True)
while True:
    conn, _ = tcp.accept()
    out.write('TCP\n')
    conn.close()
)PY";

TDNSRBLServerRec ListRow(std::int32_t number) {
  TDNSRBLServerRec row;
  row.Name = "Flagship list";
  row.Domain = "bl.flagship.test";
  row.Response = "127.0.0.2";
  row.Enabled = true;
  row.StandardTestNumber = number;
  return row;
}

class QuorvantisNetwork : public test::FolderEnvTest {
 protected:
  QuorvantisNetwork() { StartBayesianModule(); }
  ~QuorvantisNetwork() override {
    SetGlobalDnsrblServers({});
    EndBayesianModule();
  }
};

TEST_F(QuorvantisNetwork, OffSendsNothingAndOnAsksTheBlockLists) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (!test::DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  const std::vector<std::string> files = test::CorpusSample(25);
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  test::PrivateNetworkDns dns({"host-record=2.113.0.203.bl.flagship.test,127.0.0.2",
                               "address=/#/127.0.0.1"});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  test::ScriptedUdpServer smtp(kSmtpListener);
  ASSERT_TRUE(smtp.Ok()) << smtp.Error();
  // A DCC server the list has asked once for its information, so that a
  // test would query it.
  test::ScriptedUdpServer dccServer(test::DccFakeServerScript("127.0.0.2", "table", "Fake-1"));
  ASSERT_TRUE(dccServer.Ok()) << dccServer.Error();
  SetDccFolderForTests(HALVORN_DCC_LIBRARY_FOLDER);
  GlobalDnsResolver().SetPort(53);
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
  InstallDnsrblLookups();
  SetGlobalDnsrblServers({ListRow(838)});
  const auto oldDcc = GlobalDccServerList();
  auto dcc = std::make_shared<TDccServerList>();
  dcc->SetServerCommaText(false, "127.0.0.2");
  SetGlobalDccServerList(dcc);
  ASSERT_EQ(dcc->Count(), 1);
  const std::string logBefore = dns.LogText();
  const std::string dccBefore = dccServer.Output();

  QNetworkTest test;
  test.SetName("Quorvantis Test");
  {
    TScopedNetworkTests offline(false);
    const std::pair<int, int> networkGroups[] = {{QNetworkTest::inReturnAddress, 40},
                                                 {QNetworkTest::inDcc, 47},
                                                 {QNetworkTest::inBlockList, 50},
                                                 {QNetworkTest::inUriBlockList, 7}};
    std::size_t judged = 0;
    for (std::size_t i = 0; i < files.size() && judged < 200; ++i, ++judged) {
      SCOPED_TRACE(files[i]);
      TEmailMsgRef msg = test::MessageFromBytes(test::CorpusMessageBytes(files[i]));
      test.Preprocess(*msg);
      ASSERT_TRUE(test.Evaluate(*msg, nullptr));
      const TVectorFloat inputs = test.BuildNNInputs(test.GetResultCode(msg->GetContentId()));
      for (const auto& [start, count] : networkGroups)
        ASSERT_EQ(std::count(inputs.begin() + start, inputs.begin() + start + count, 0.0), count)
            << "inputs from " << start;
    }
    EXPECT_EQ(judged, std::min<std::size_t>(files.size(), 200));
    EXPECT_EQ(dns.LogText().substr(logBefore.size()).find("query["), std::string::npos)
        << dns.LogText().substr(logBefore.size());
    EXPECT_EQ(dccServer.Output(), dccBefore);
    EXPECT_EQ(smtp.Output(), "");
  }

  // Network tests on: the relay 203.0.113.2 is listed, and the list's row is
  // bound to the first block-list input by the default bindings.
  TScopedNetworkTests online(true);
  TEmailMsgRef listed = test::MessageFromBytes(
      "Received: from mx.sender.test (mx.sender.test [203.0.113.2]) by in.example.test with SMTP;"
      " Mon, 2 Sep 2002 12:00:00 +0000\r\n"
      "From: someone@sender.test\r\nSubject: hello\r\n\r\nbody\r\n");
  test.Preprocess(*listed);
  ASSERT_TRUE(test.Evaluate(*listed, nullptr));
  const TVectorFloat inputs = test.BuildNNInputs(test.GetResultCode(listed->GetContentId()));
  EXPECT_EQ(inputs[QNetworkTest::inBlockList], 1.0) << test.GetResultCode(listed->GetContentId());
  EXPECT_GT(dns.QueriesFor("A", "2.113.0.203.bl.flagship.test"), 0) << dns.LogText();
  SetGlobalDccServerList(oldDcc);
  SetDccFolderForTests("");
}

}  // namespace
}  // namespace halvorn
