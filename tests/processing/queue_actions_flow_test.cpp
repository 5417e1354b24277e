// The queue actions on real mail: Dovecot holds the messages, the download
// thread fetches them and the incoming processing thread applies rules that
// hold, delete (on the server too, or here only), whitelist and adjust the
// category probabilities (inside a network namespace of the test's own);
// and a rule that trains the Bayesian test with what it judged, whose
// dictionary then counts what tests/data/bayesian_oracle.py works out.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "classify/bayes/bayesian_dictionary.h"
#include "classify/bayes/bayesian_tests.h"
#include "lists/network_tests.h"
#include "message/msg_category.h"
#include "message/store/mail_store.h"
#include "processing/processing_test_support.h"
#include "processing/queue_actions.h"
#include "support/bayesian_support.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

// Adds the processing modules to the download fixture. They are built after the base set-up and
// released before the base tear-down, so their whole life lies inside that of the base fixture.
class QueueActionsFlow : public test::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    FModules = std::make_unique<test::ProcessingModules>();
  }
  void TearDown() override {
    // Must come before the base tear-down: in the other order the modules would still be alive
    // while the state set up before them is taken away.
    FModules.reset();
    DownloadFixture::TearDown();
  }

  // Held by pointer so that SetUp and TearDown decide when the modules exist. A plain member would
  // be built before SetUp runs and destroyed only after TearDown.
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

// Feeds the report to the script and returns what it prints as a set, so a check asks whether a
// line occurs, not where or how often. Runs of white space shrink to one blank and a non-breaking
// space counts as white space, so a row of an empty cell, "Result" and "Passed test" reads "row
// |Result|Passed test".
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
  // The names count up from m100 to m104 in the order of kSubjects. The UIDL map below pairs
  // subjects with server messages by position, so it needs the server to list them in this order.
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
  // Subject to UIDL, filled before the first download, since the deleted messages can later be
  // asked for only by UIDL.
  std::map<std::string, std::string> uidlOf;
  {
    const std::vector<test::ServerMessage> server = ServerMessages("alice", "pw");
    // An assertion that stops the test, because the loop below uses the server's positions as
    // indexes into kSubjects: a sixth message would read past the end of the array.
    ASSERT_EQ(server.size(), 5u);
    for (std::size_t i = 0; i < server.size(); ++i) uidlOf[kSubjects[i]] = server[i].Uidl;
  }

  // One rule per subject: the scripted test passes that message only.
  test::TScriptedTestBinding scripted;
  auto hold = std::make_shared<TSendToPendholdAction>();
  // The angle brackets check the escaping. Written raw into the report, "<it>" would be parsed as
  // a tag and the cell would read "Hold"; only escaped does it come back as "Hold <it>".
  hold->SetName("Hold <it>");
  auto deleteRemote = std::make_shared<TDeleteAction>();
  deleteRemote->SetName("Delete everywhere");
  auto deleteLocal = std::make_shared<TDeleteAction>();
  deleteLocal->SetName("Delete here");
  // The one setting in which the two delete actions differ. It gives the UIDL the status
  // us_DeletedLocal instead of us_Deleted, and the second download then leaves that message on the
  // server.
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
  // One scripted answer shared by the five tests; each of them gets it for its own subject only,
  // so no message passes the test of another rule.
  test::TScriptedStep yes;
  yes.Answer = true;
  for (const auto& [subject, action] : rows) {
    auto test = test::MakeScriptedTest(std::string("Is ") + subject, false);
    test->Script(subject, yes);
    GlobalTestList()->AddTest(test);
    GlobalActionList()->Add(action);
    // The rule knows its test and its action by name alone, so both names must be the ones
    // registered in the global lists just above.
    auto rule = test::MakeRule(std::string("Rule ") + subject, test->Name(), action->Name());
    rule->SetComments("Because <" + std::string(subject) + ">");
    GlobalRuleList()->Add(rule);
  }
  TScopedNetworkTests offline(false);

  ASSERT_TRUE(RunDownload());
  {
    // The harness lives only in this block, so it is gone before the queues are looked at below.
    test::IncomingThreadHarness harness;
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  EXPECT_EQ(Subjects(Held()), std::vector<std::string>{"hold-me"});
  EXPECT_EQ(Subjects(Processed()), (std::vector<std::string>{"adjust-me", "friend-me"}));
  EXPECT_EQ(Unprocessed().Count(), 0);
  EXPECT_EQ(Repository().Trash()->Count(), 0);  // the trash let them go at the commit
  // These are the local records of the two UIDLs. The server itself is looked at only after the
  // second download, which acts on these records.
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
      // No rule adjusts the whitelisted message, so the probability headers checked below are
      // expected of the other message only.
      continue;
    }
    EXPECT_EQ(msg->GetUserWanted(), kTriteUnknown);
    std::string spam, personal;
    // Both headers are read under one hold of the message lock, so they belong to the same state
    // of the message.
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
  // Five messages less the one deleted everywhere. The held, the adjusted and the whitelisted
  // message are still on the server beside the one deleted here only.
  EXPECT_EQ(left.size(), 4u);
}

class QueueActionsTraining : public test::ProcessingTest {};

// The train action on the incoming thread: every message the Bayesian test
// judges goes into its spam dictionary, feature by feature, as the oracle
// counts them; the personal dictionary is untouched.
TEST_F(QueueActionsTraining, TheBayesianTestLearnsWhatTheRuleTrains) {
  const std::string spamPath = FRoot.Sub("spam.dat");
  const std::string persPath = FRoot.Sub("pers.dat");
  {
    // Neutral dictionaries: the same padding on a slot no word uses.
    TBayesianDictionary spam(spamPath);
    TBayesianDictionary pers(persPath);
    // The chain length must be the 2 that the oracle passes to word_chains below; with another
    // length the two sides would count different features.
    spam.SetChainLength(2);
    pers.SetChainLength(2);
    test::AddCounts(spam, {{999998, 200}});
    test::AddCounts(pers, {{999998, 200}});
    ASSERT_EQ(spam.Save(), "");
    ASSERT_EQ(pers.Save(), "");
  }
  // The state before training. The oracle subtracts its counts from those of the trained file, so
  // the padding put in above drops out of the comparison.
  const std::string spamBefore = FRoot.Sub("spam-before.dat");
  std::filesystem::copy_file(spamPath, spamBefore);
  const std::string persBefore = test::ReadFileBytes(persPath);
  auto bayes = std::make_shared<TBayesianTest>();
  bayes->SetName("Bayes");
  bayes->SetSpamDictPath(spamPath);
  bayes->SetPersDictPath(persPath);
  Tests().AddTest(bayes);
  // No category is set: a new train action starts with category 8, Commercial Spam, which is why
  // the counts are looked for in the spam dictionary.
  auto train = std::make_shared<TTrainAction>();
  train->SetName("Learn spam");
  Actions().Add(train);
  AddRule("Learn", "Bayes", "Learn spam", Rt_ReceiveAfterProcessing, po_Regardless);

  const std::vector<std::string> texts = {
      "From: Offers <deals@shop.example>\r\nTo: user@example.com\r\nSubject: Cheap watches "
      "today\r\nMessage-ID: <w1@shop.example>\r\n\r\nBuy cheap watches today, limited offer for "
      "loyal customers.\r\n",
      "From: Offers <deals@shop.example>\r\nTo: user@example.com\r\nSubject: Pills and "
      "more\r\nMessage-ID: <w2@shop.example>\r\nMIME-Version: 1.0\r\nContent-Type: "
      "text/html\r\n\r\n<p>Order <b>pills</b> online without prescription today</p>\r\n"};
  std::string words;
  for (const std::string& text : texts) {
    TEmailMsgRef queued = TEmailMsg::Create(Repository().UnProcessedIncoming());
    queued->SetText(text);
    ASSERT_TRUE(queued->SaveToFile());
    // A second copy of the text, in no queue, supplies the word list, so that the queued message
    // reaches the thread just as it was saved.
    TEmailMsgRef original = TEmailMsg::CreateContentOnly();
    original->SetText(text);
    TStringList list;
    original->GetBayesianWords(list, true);
    // Guards against an empty success: without words the oracle would have nothing to count and
    // could find no difference.
    ASSERT_GT(list.Count(), 3);
    // One word per line in hexadecimal, so that no byte of a word can be taken for a line end. The
    // empty line after each message lets the oracle split the input there, and chains never run
    // from one message into the next.
    for (int i = 0; i < list.Count(); ++i) words += test::HexOf(list[i]) + "\n";
    words += "\n";
  }
  {
    test::IncomingThreadHarness harness;
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  EXPECT_EQ(Repository().ProcessedIncoming()->Count(), 2);
  // The oracle reads files, so the trained counts have to be on disk first. An empty string from
  // Save means that it succeeded.
  ASSERT_EQ(OpenBayesianDictionary(spamPath)->Save(), "");
  ASSERT_EQ(OpenBayesianDictionary(persPath)->Save(), "");
  // Compared inside EXPECT_TRUE so that a failure prints the short text and not two binary files.
  EXPECT_TRUE(test::ReadFileBytes(persPath) == persBefore) << "the personal dictionary changed";

  // The oracle counts each feature in the slot given by its hash modulo the number of slots. It
  // prints ok if every such slot grew by exactly its count, the token sum grew by the number of
  // features, and the token count grew by the number of slots that were zero before. Two features
  // in one new slot add 2 to the sum but 1 to the count.
  const test::CommandResult oracle = test::RunBayesOracle(
      "import collections\n"
      "d = b.Dictionary(sys.argv[2])\n"
      "old = b.Dictionary(sys.argv[3])\n"
      "counts = collections.Counter()\n"
      "features = 0\n"
      "for block in sys.stdin.read().split('\\n\\n'):\n"
      "    ws = [bytes.fromhex(l) for l in block.split('\\n') if l]\n"
      "    if not ws: continue\n"
      "    fs = b.word_chains(ws, 2)\n"
      "    features += len(fs)\n"
      "    for _, h in fs: counts[h % b.SLOTS] += 1\n"
      "bad = [s for s, c in counts.items() if d.count(s) - old.count(s) != c]\n"
      "new = sum(1 for s in counts if old.count(s) == 0)\n"
      "print('ok' if not bad and d.token_sum - old.token_sum == features and\n"
      "      d.token_count - old.token_count == new\n"
      "      else 'bad %d %d %d %d' % (len(bad), d.token_sum - old.token_sum, features, new))\n",
      words, {spamPath, spamBefore});
  EXPECT_EQ(oracle.ExitCode, 0) << oracle.Output;
  EXPECT_EQ(test::OutputLines(oracle.Output), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace halvorn
