// The queue actions on real mail: Dovecot holds the messages, the download
// thread fetches them and the incoming processing thread applies rules that
// hold, delete (on the server too, or here only), whitelist and adjust the
// category probabilities. Inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lists/network_tests.h"
#include "message/msg_category.h"
#include "message/store/mail_store.h"
#include "processing/processing_test_support.h"
#include "processing/queue_actions.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

class QueueActionsFlow : public test::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    FModules = std::make_unique<test::ProcessingModules>();
  }
  void TearDown() override {
    FModules.reset();
    DownloadFixture::TearDown();
  }

  std::unique_ptr<test::ProcessingModules> FModules;
};

// Python's html.parser over a report file: the text of every table cell,
// one line per row ("|" between cells), and every line of its text.
const char* const kHtmlCellsScript = R"PY(
import sys
from html.parser import HTMLParser
html = [sys.stdin.buffer.read().decode('latin-1')]
class Cells(HTMLParser):
    def __init__(self):
        super().__init__()
        self.rows, self.row, self.cell, self.text = [], None, None, []
    def handle_starttag(self, tag, attrs):
        if tag == 'tr': self.row = []
        if tag in ('td', 'th'): self.cell = ''
        if tag == 'br': self.text.append('\n')
    def handle_endtag(self, tag):
        if tag in ('td', 'th') and self.row is not None and self.cell is not None:
            self.row.append(' '.join(self.cell.split())); self.cell = None
        if tag == 'tr' and self.row is not None:
            self.rows.append('|'.join(self.row)); self.row = None
    def handle_data(self, data):
        if self.cell is not None: self.cell += data
        self.text.append(data)
for text in html:
    p = Cells(); p.feed(text)
    for row in p.rows: print('row ' + row)
    for line in ''.join(p.text).splitlines():
        if line.strip(): print('text ' + ' '.join(line.split()))
)PY";

std::set<std::string> HtmlCells(const std::string& bytes) {
  const test::CommandResult result = test::RunPython(kHtmlCellsScript, bytes);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  const std::vector<std::string> lines = test::OutputLines(result.Output);
  return std::set<std::string>(lines.begin(), lines.end());
}

TEST_F(QueueActionsFlow, HoldDeleteWhitelistAndAdjustOnDownloadedMail) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({{"alice", "pw"}});
  const char* const kSubjects[] = {"hold-me", "delete-remote", "delete-local", "adjust-me",
                                   "friend-me"};
  int n = 0;
  for (const char* subject : kSubjects)
    ASSERT_TRUE(FDovecot->AddMessage(
        "alice", "m" + std::to_string(100 + n++),
        std::string("From: Sender <sender@example.com>\nTo: alice@example.com\nSubject: ") +
            subject + "\nMessage-Id: <" + subject +
            "@example.com>\nMIME-Version: 1.0\nContent-Type: text/html\n\n<p>Hello " + subject +
            "</p>\n"));
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "pw");
  std::map<std::string, std::string> uidlOf;
  {
    const std::vector<test::ServerMessage> server = ServerMessages("alice", "pw");
    ASSERT_EQ(server.size(), 5u);
    for (std::size_t i = 0; i < server.size(); ++i) uidlOf[kSubjects[i]] = server[i].Uidl;
  }

  // One rule per subject: the scripted test passes that message only.
  test::TScriptedTestBinding scripted;
  auto hold = std::make_shared<TSendToPendholdAction>();
  hold->SetName("Hold <it>");
  auto deleteRemote = std::make_shared<TDeleteAction>();
  deleteRemote->SetName("Delete everywhere");
  auto deleteLocal = std::make_shared<TDeleteAction>();
  deleteLocal->SetName("Delete here");
  deleteLocal->SetDeleteRemote(false);
  auto adjust = std::make_shared<TAdjustProbability>();
  adjust->SetName("Surely spam");
  adjust->SetCategory(Mc_CommercialSpam, TAdjustProbability::kSet, 90);
  auto friendly = std::make_shared<TBlackWhiteAction>();
  friendly->SetName("Friend");
  const std::pair<const char*, TActionRef> rows[] = {{"hold-me", hold},
                                                     {"delete-remote", deleteRemote},
                                                     {"delete-local", deleteLocal},
                                                     {"adjust-me", adjust},
                                                     {"friend-me", friendly}};
  test::TScriptedStep yes;
  yes.Answer = true;
  for (const auto& [subject, action] : rows) {
    auto test = test::MakeScriptedTest(std::string("Is ") + subject, false);
    test->Script(subject, yes);
    GlobalTestList()->AddTest(test);
    GlobalActionList()->Add(action);
    auto rule = test::MakeRule(std::string("Rule ") + subject, test->Name(), action->Name());
    rule->SetComments("Because <" + std::string(subject) + ">");
    GlobalRuleList()->Add(rule);
  }
  TScopedNetworkTests offline(false);

  ASSERT_TRUE(RunDownload());
  {
    test::IncomingThreadHarness harness;
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  EXPECT_EQ(Subjects(Held()), std::vector<std::string>{"hold-me"});
  EXPECT_EQ(Subjects(Processed()), (std::vector<std::string>{"adjust-me", "friend-me"}));
  EXPECT_EQ(Unprocessed().Count(), 0);
  EXPECT_EQ(Repository().Trash()->Count(), 0);  // the trash let them go at the commit
  EXPECT_EQ(remote->GetUidlStatus(uidlOf["delete-remote"]), us_Deleted);
  EXPECT_EQ(remote->GetUidlStatus(uidlOf["delete-local"]), us_DeletedLocal);

  // The held message's report: its note (the rule's comments) and the rule's
  // table, as the rule engine writes one.
  for (const TEmailMsgRef& msg : Held().Snapshot()) {
    std::string report;
    msg->GetFullReportFileName(report);
    const std::set<std::string> found = HtmlCells(test::ReadFileBytes(report));
    for (const char* line :
         {"row Rule hold-me", "row Test|Name|Is hold-me", "row |Result|Passed test",
          "row Action|Name|Hold <it>", "row |Result|Performed action"})
      EXPECT_TRUE(found.count(line)) << line << "\n" << testing::PrintToString(found);
    EXPECT_TRUE(found.count("text Because <hold-me>")) << testing::PrintToString(found);
  }
  // The whitelisted message's report has the note; the adjusted one has
  // commercial spam fixed at 90, which the curve makes 76 (personal the
  // rest).
  for (const TEmailMsgRef& msg : Processed().Snapshot()) {
    SCOPED_TRACE(msg->GetSubject());
    if (msg->GetSubject() == "friend-me") {
      EXPECT_EQ(msg->GetUserWanted(), kTriteYes);
      std::string report;
      msg->GetFullReportFileName(report);
      const std::set<std::string> found = HtmlCells(test::ReadFileBytes(report));
      EXPECT_TRUE(
          found.count("text This message was whitelisted due to the rule \"Rule "
                      "friend-me\":"))
          << testing::PrintToString(found);
      continue;
    }
    EXPECT_EQ(msg->GetUserWanted(), kTriteUnknown);
    std::string spam, personal;
    TCriticalSectionGuard guard(msg->MessageLock());
    EXPECT_TRUE(msg->GetHeader()->GetValue("X-Quor-CommercialSpam", spam));
    EXPECT_TRUE(msg->GetHeader()->GetValue("X-Quor-Personal", personal));
    EXPECT_EQ(spam, "76");
    EXPECT_EQ(personal, "24");
  }

  // The next check deletes on the server what was deleted everywhere; the
  // message deleted here only stays there.
  ASSERT_TRUE(RunDownload());
  std::set<std::string> left;
  for (const test::ServerMessage& m : ServerMessages("alice", "pw")) left.insert(m.Uidl);
  EXPECT_EQ(left.count(uidlOf["delete-remote"]), 0u);
  EXPECT_EQ(left.count(uidlOf["delete-local"]), 1u);
  EXPECT_EQ(left.size(), 4u);
}

}  // namespace
}  // namespace halvorn
