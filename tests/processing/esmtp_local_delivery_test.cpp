// Mail the reader sends to a local domain through the local ESMTP server
// reaches it again: the incoming processing takes the local copy and the
// reader fetches it with poplib from the local POP3 server, while the copy
// for the outside recipient waits in unprocessed-outgoing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/text/scrambled_texts.h"
#include "processing/processing_test_support.h"
#include "transport/esmtp_test_support.h"

namespace halvorn {
namespace {

class EsmtpLocalDelivery : public test::EsmtpFixture {
 protected:
  void SetUp() override {
    EsmtpFixture::SetUp();
    FModules = std::make_unique<test::ProcessingModules>();
  }
  void TearDown() override {
    FModules.reset();
    EsmtpFixture::TearDown();
  }
  std::unique_ptr<test::ProcessingModules> FModules;
};

TEST_F(EsmtpLocalDelivery, ALocalCopyIsProcessedAndFetchedWithPoplib) {
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  const std::string sent = RunSmtpScript(R"PY(
import smtplib, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=60)
s.ehlo("sender.test")
s.login("bob", "secret")
body = (b"Subject: to myself\r\nFrom: bob@local.test\r\nMessage-Id: <self@local.test>\r\n\r\n"
        b"first line\r\n.\r\n..\r\ncaf\xe9\r\nlast line\r\n")
print("refused", len(s.sendmail("bob@local.test", ["bob@local.test", "carol@far.example"], body)))
s.quit()
)PY");
  EXPECT_EQ(test::OutputLines(sent), std::vector<std::string>{"refused 0"});
  ASSERT_EQ(Unprocessed().Count(), 1);
  ASSERT_EQ(Outgoing().Count(), 1);

  test::IncomingThreadHarness harness;
  harness.Thread().Resume();
  ASSERT_TRUE(harness.RunUntilIdle());
  harness.Stop();
  ASSERT_EQ(Processed().Count(), 1);

  StartServer();
  const std::vector<test::ReaderMessage> read =
      test::ParseReaderOutput(RunClient(test::kPoplibReader));
  ASSERT_EQ(read.size(), 1u);
  const std::string& text = read[0].Text;
  // Our Received line first, its id this installation's.
  ASSERT_EQ(text.rfind("Received: from sender.test (", 0), 0u) << text;
  const std::string received = text.substr(0, text.find("\r\n"));
  const std::size_t id = received.find(" id ");
  ASSERT_NE(id, std::string::npos) << received;
  EXPECT_TRUE(IsOwnTraceId(received.substr(id + 4, received.find(';', id) - id - 4))) << received;
  // No X-SMTP line reaches the reader; the body lines come as sent.
  EXPECT_EQ(text.find("X-SMTP"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: to myself\r\n"), std::string::npos) << text;
  std::size_t at = text.find("\r\n\r\n");
  for (const char* line : {"first line\r\n", ".\r\n", "..\r\n", "caf\xe9\r\n", "last line\r\n"}) {
    at = text.find(std::string("\r\n") + line, at);
    EXPECT_NE(at, std::string::npos) << line << " in " << text;
    if (at == std::string::npos) break;
    ++at;
  }
  EXPECT_EQ(Outgoing().Count(), 1);
  EXPECT_EQ(Outgoing().Snapshot().front()->GetProperty("RcptTo"), "<carol@far.example>");
}

}  // namespace
}  // namespace halvorn
