// The main thread changes the rules and actions while the incoming
// processing thread applies them: rules and actions are replaced (as the
// editors do), removed and added again, renamed, their lists saved, and a
// test is renamed in place. Every message still ends exactly once where a
// rule sends it, and (under ThreadSanitizer) no access races.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/file_extensions.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/category_probability.h"
#include "lists/qch/qch_udp.h"
#include "lists/qch/qch_udp_msg.h"
#include "message/processing_options.h"
#include "processing/rules_file.h"
#include "processing_test_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::IncomingThreadHarness;
using test::THoldAction;
using test::TScriptedStep;
using test::TTagAction;

class IncomingThreadConcurrency : public test::ProcessingTest {};

TEST_F(IncomingThreadConcurrency, RulesAndActionsChangeWhileMailIsProcessed) {
  constexpr int kMessages = 60;
  auto tags = AddTest("Tags", true);
  auto holds = AddTest("Holds", false);
  TScriptedStep yes;
  yes.Answer = true;
  for (int i = 0; i < kMessages; i += 5) holds->Script("Message " + std::to_string(i), yes);
  AddAction<TTagAction>("Tag", "[T] ");
  AddAction<THoldAction>("Hold");
  AddRule("Tag", "Tags", "Tag");
  AddRule("Hold", "Holds", "Hold", Rt_ReceiveBeforeProcessing);
  for (int i = 0; i < kMessages; ++i) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText("Subject: Message " + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) +
                 "\r\n");
    ASSERT_TRUE(msg->SaveToFile());
  }

  IncomingThreadHarness harness;
  harness.Thread().Resume();
  int round = 0;
  while (CountUnprocessedIncoming() > 0 && round < 100000) {
    ++round;
    harness.Tick();
    // The tag action is replaced by an equal one under the same name.
    if (TActionRef old = Actions().FindByName("Tag")) {
      Actions().Add(test::MakeAction<TTagAction>("Tag", "[T] "));
      Actions().Remove(old.get());
    }
    // The hold rule goes and comes back.
    if (TRuleRef rule = Rules().FindByName("Hold")) {
      auto again = std::make_shared<TRule>();
      again->SetName("Hold");
      again->SetTestName(rule->TestName());
      again->SetActionName(rule->ActionName());
      again->SetTime(Rt_ReceiveBeforeProcessing);
      Rules().Insert(0, again);
      Rules().Remove(rule.get());
    }
    // A rename there and back, of the test and of its references.
    tags->SetName("Tags renamed");
    Rules().RenameTestReferences("Tags renamed", "Tags");
    tags->SetName("Tags");
    Rules().RenameTestReferences("Tags", "Tags renamed");
    // A save reads everything.
    TQuorIniFile ini("");
    Rules().SaveToIni(ini, "Global");
    EXPECT_FALSE(Rules().HasDuplicateNames());
    std::this_thread::yield();
  }
  ASSERT_TRUE(harness.RunUntilIdle());
  harness.Stop();

  // Each message once: the held ones in the Pendhold queue, the others in
  // processed-incoming, tagged at most once (a rule renamed at that moment
  // may have found no test).
  std::set<std::string> seen;
  int held = 0;
  for (TEmailMsgList* queue : {Repository().ProcessedIncoming(), Repository().Pendhold()}) {
    for (const TEmailMsgRef& msg : queue->Snapshot()) {
      std::string subject = msg->GetSubject();
      if (subject.rfind("[T] ", 0) == 0) subject.erase(0, 4);
      EXPECT_EQ(subject.find("[T]"), std::string::npos) << subject;
      EXPECT_TRUE(seen.insert(subject).second) << subject;
      if (queue == Repository().Pendhold()) ++held;
    }
  }
  EXPECT_EQ(static_cast<int>(seen.size()), kMessages);
  EXPECT_LE(held, kMessages / 5);
}

// The rules file is saved (as the automatic save and shut-down do) while the
// worker processes mail and the main thread changes the lists it writes:
// phrase lists, mailing lists, block-list rows, counts, options, rules.
// Every save is a whole file, every message ends once, and (under
// ThreadSanitizer) no access races.
TEST_F(IncomingThreadConcurrency, RulesFileSavesWhileMailIsProcessed) {
  constexpr int kMessages = 30;
  AddTest("Tags", true);
  AddAction<TTagAction>("Tag", "[T] ");
  AddRule("Tag", "Tags", "Tag");
  for (int i = 0; i < kMessages; ++i) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText("Subject: Message " + std::to_string(i) + "\r\nList-Id: <l" + std::to_string(i % 3) +
                 ".example.org>\r\n\r\nbody\r\n");
    ASSERT_TRUE(msg->SaveToFile());
  }
  TRulesFile file;
  IncomingThreadHarness harness;
  harness.Thread().Resume();
  int round = 0;
  while (CountUnprocessedIncoming() > 0 && round < 100000) {
    ++round;
    harness.Tick();
    const std::string name = "Round " + std::to_string(round % 4);
    if (auto list = GlobalPhrasesList()->FindList(name)) {
      GlobalPhrasesList()->Remove(list.get());
    } else {
      auto made = std::make_shared<TPhrases>();
      made->SetName(name);
      made->Add("phrase " + std::to_string(round));
      GlobalPhrasesList()->Add(made);
    }
    auto mailingList = std::make_shared<TMailingList>();
    mailingList->List_ID = "<r" + std::to_string(round % 5) + ".example.org>";
    GlobalMailingListList()->AddOrMerge(*mailingList);
    ChangeGlobalDnsrblServers([round](TDNSRBLServerRecArray& table) {
      table.push_back({"Row", "bl.example", "", "127.0.0.2", "", false, true, -round});
      if (table.size() > 3) table.erase(table.begin());
    });
    SetGlobalCategoryCount(Mc_Personal, static_cast<std::uint32_t>(round));
    TProcessingOptions options = GetProcessingOptions("");
    options.DetailLevel = static_cast<std::uint16_t>(round % 10);
    SetProcessingOptions("", options);
    if (round % 2 == 0) {
      AddRule("Extra", "Tags", "Tag");
    } else if (TRuleRef extra = Rules().FindByName("Extra")) {
      Rules().Remove(extra.get());
    }
    ASSERT_EQ(file.Save(), "");
    EXPECT_EQ(RulesFileProblem(test::ReadFileBytes(file.Path())), "");
    std::this_thread::yield();
  }
  ASSERT_TRUE(harness.RunUntilIdle());
  harness.Stop();
  EXPECT_EQ(static_cast<int>(Repository().ProcessedIncoming()->Snapshot().size()), kMessages);
}

// While the worker checks, reorders and analyses the mail, the main thread
// changes what the analysis reads: the approved and banned senders, the
// known mailing lists, the extension risks, the processing options, and the
// stop codes (replaced whole). Every message still ends once, and (under
// ThreadSanitizer) no access races.
TEST_F(IncomingThreadConcurrency, AnalysisInputsChangeWhileMailIsProcessed) {
  constexpr int kMessages = 40;
  auto approved = GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders);
  auto banned = GlobalPhrasesList()->GetBuiltInList(bplBannedSenders);
  auto table = std::make_shared<TFileExtensionList>();
  table->LoadBuiltIn();
  for (int i = 0; i < kMessages; ++i) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    const std::string n = std::to_string(i);
    msg->SetText("From: s" + n + "@example.com\r\nSubject: Message " + n +
                 (i % 3 == 0 ? "\r\nList-Id: <list" + std::to_string(i % 2) + ".example.com>" : "") +
                 "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
                 "--B\r\nContent-Type: text/plain\r\n\r\nbody " + n +
                 "\r\n--B\r\nContent-Disposition: attachment; filename=\"f" + n +
                 (i % 2 ? ".exe" : ".doc") + "\"\r\n\r\nAAAA\r\n--B--\r\n");
    ASSERT_TRUE(msg->SaveToFile());
  }

  IncomingThreadHarness harness;
  harness.Thread().SetFileExtensionList(table);
  harness.Thread().Resume();
  int round = 0;
  while (CountUnprocessedIncoming() > 0 && round < 100000) {
    ++round;
    harness.Tick();
    const std::string sender = "s" + std::to_string(round % kMessages) + "@example.com";
    if (round % 2) {
      approved->Add(sender);
      banned->DeleteText(sender);
    } else {
      banned->Add(sender);
      approved->DeleteText(sender);
    }
    if (round % 7 == 0) GlobalMailingListList()->Clear();
    table->SetText(std::string("1=exe,3=") + std::to_string(round % 4) + "\r\n");
    TProcessingOptions options = GetProcessingOptions(kSingleUserName);
    options.MessageMatchThreshold = round % 100;
    options.DetailLevel = static_cast<std::uint16_t>(1 + round % 11);
    SetProcessingOptions(kSingleUserName, options);
    auto codes = std::make_shared<TStopCodesQchUdpMsg>();
    codes->SetBit(160, round % 2 == 0);
    codes->SetBit(163, round % 3 == 0);
    SetQchStopCodes(codes);
    std::this_thread::yield();
  }
  ASSERT_TRUE(harness.RunUntilIdle());
  harness.Stop();
  SetQchStopCodes(std::make_shared<TStopCodesQchUdpMsg>());

  std::set<std::string> seen;
  for (TEmailMsgList* queue : {Repository().ProcessedIncoming(), Repository().Pendhold()})
    for (const TEmailMsgRef& msg : queue->Snapshot()) EXPECT_TRUE(seen.insert(msg->GetSubject()).second);
  EXPECT_EQ(static_cast<int>(seen.size()), kMessages);
}

}  // namespace
}  // namespace halvorn
