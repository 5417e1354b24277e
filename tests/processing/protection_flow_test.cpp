// The protection action on the whole road, in a network namespace of the
// test's own: Dovecot holds the fixtures of tests/data/protection_flow, the
// real download thread fetches them, the incoming processing thread runs the
// built-in rule over them (its action tagging spam above 99 %), and Python's
// poplib reads them from the local POP3 server. The service host is never
// resolved: the namespace's DNS server knows no names.
//
// Python's email (protection_flow_check.py) compares each message the reader
// got with Dovecot's copy: equal but for the lines processing adds and what
// the action does to that fixture. The banned sender's message is never
// served: it waits in the Pendhold queue with its reason, and Dovecot keeps
// it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lists/file_extensions.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "processing_test_support.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

constexpr const char* kApproved = "friend@approved.example";
constexpr const char* kBanned = "foe@banned.example";
constexpr const char* kBannedReason = "The sender of this email was found in your banned senders list.";

// The fixture files, by name (Dovecot serves them in name order).
std::map<std::string, std::string> Fixtures() {
  std::map<std::string, std::string> fixtures;
  for (const auto& entry : std::filesystem::directory_iterator(test::DataPath("protection_flow")))
    fixtures[entry.path().filename().string()] = test::ReadFileBytes(entry.path().string());
  return fixtures;
}

// The value of the first header line `name` ("Name: ") of a message text
// (LF or CR LF line ends); empty when missing.
std::string FlowHeaderValue(const std::string& text, const std::string& name) {
  std::size_t at = text.rfind(name, 0) == 0 ? 0 : text.find("\n" + name);
  if (at == std::string::npos) return {};
  at += text[at] == '\n' ? name.size() + 1 : name.size();
  std::string value = text.substr(at, text.find('\n', at) - at);
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

class ProtectionFlow : public test::DownloadFixture {
 protected:
  void SetUp() override {
    test::DownloadFixture::SetUp();
    FModules = std::make_unique<test::ProcessingModules>();
    UiMode.store(kUiModeLite);
  }
  void TearDown() override {
    FModules.reset();
    test::DownloadFixture::TearDown();
  }

  // The rules and lists as the user would have them: the built-in rule,
  // its action tagging spam above 99 %, one approved and one banned sender,
  // and the mailing list of `listMessage` blocked.
  static void SetUpRulesAndLists(const std::string& listMessage) {
    test::UseBuiltInRuleTaggingSpamAbove(99);
    if (::testing::Test::HasFatalFailure()) return;
    GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders)->Add(kApproved);
    GlobalPhrasesList()->GetBuiltInList(bplBannedSenders)->Add(kBanned);
    const TEmailMsgRef msg = TEmailMsg::Create();
    msg->SetText(listMessage);
    std::shared_ptr<TMailingList> list = msg->GetMailingList();
    ASSERT_NE(list, nullptr);
    list->SetSubscribed(kTriteNo);
    ASSERT_GE(GlobalMailingListList()->Add(list), 0);
  }

  // The incoming processing thread with the built-in file types, as the
  // program's start gives it them.
  void ProcessAll() {
    test::IncomingThreadHarness harness;
    auto extensions = std::make_shared<TFileExtensionList>();
    extensions->LoadBuiltIn();
    harness.Thread().SetFileExtensionList(extensions);
    harness.Thread().Resume();
    EXPECT_TRUE(harness.RunUntilIdle());
  }

  std::unique_ptr<test::ProcessingModules> FModules;
};

TEST_F(ProtectionFlow, EachFixtureReachesTheReaderAsTheActionLeavesIt) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (test::DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  StartMailServers({{"alice", "pw"}});
  if (HasFatalFailure()) return;
  const std::map<std::string, std::string> fixtures = Fixtures();
  ASSERT_EQ(fixtures.size(), 6u);
  for (const auto& [name, text] : fixtures) ASSERT_TRUE(FDovecot->AddMessage("alice", name, text));
  const std::vector<test::ServerMessage> served = ServerMessages("alice", "pw");
  ASSERT_EQ(served.size(), fixtures.size());
  SetUpRulesAndLists(fixtures.at("4-blocked-list.eml"));
  if (HasFatalFailure()) return;

  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  MakeRemoteAccount(local, "alice", "pw");
  ASSERT_EQ(SaveAccountsNow(), "");
  ASSERT_TRUE(RunDownload());
  ProcessAll();
  StartServer().SetAcceptAnyLocal(true);
  const std::vector<test::ReaderMessage> read =
      test::ParseReaderOutput(RunClient(test::kPoplibReader));

  // Each served fixture and what the reader got for it, by Message-ID, in
  // files for the checker: "<fixture>.served", "<fixture>.read", and the
  // backup file named by the message's "GetBackup" links in "<fixture>.backup".
  test::TempFolder work;
  std::map<std::string, std::string> fixtureOfId;
  for (const auto& [name, text] : fixtures)
    fixtureOfId[FlowHeaderValue(text, "Message-ID: ")] = name;
  for (const test::ServerMessage& message : served) {
    const std::string id = FlowHeaderValue(message.Text, "Message-ID: ");
    ASSERT_TRUE(fixtureOfId.count(id)) << message.Text;
    ASSERT_TRUE(test::WriteFileBytes(work.Sub(fixtureOfId[id] + ".served"), message.Text));
  }
  for (const test::ReaderMessage& message : read) {
    const std::string id = FlowHeaderValue(message.Text, "Message-ID: ");
    ASSERT_TRUE(fixtureOfId.count(id)) << message.Text;
    ASSERT_TRUE(test::WriteFileBytes(work.Sub(fixtureOfId[id] + ".read"), message.Text));
  }
  const test::CommandResult check =
      test::RunCommand({test::PythonPath(), test::DataPath("protection_flow_check.py"),
                        work.Path(), GetBackupsDir(kSingleUserName)});
  EXPECT_EQ(check.ExitCode, 0) << check.Output;

  // The banned sender's message: never served, held with its reason, still
  // on Dovecot, as is every other (the reader deleted none).
  EXPECT_FALSE(std::filesystem::exists(work.Sub("3-banned-sender.eml.read")));
  const std::vector<TEmailMsgRef> held = Held().Snapshot();
  ASSERT_EQ(held.size(), 1u);
  // Blacklisted, the message counts as spam (100 %) and is tagged as well.
  EXPECT_EQ(held[0]->GetSubject(), "[SPAM]You have been selected");
  EXPECT_NE(held[0]->GetInfoValue(TEmailInfoKey::PendholdText).find(kBannedReason),
            std::string::npos)
      << held[0]->GetInfoValue(TEmailInfoKey::PendholdText);
  EXPECT_EQ(ServerMessages("alice", "pw").size(), fixtures.size());
}

}  // namespace
}  // namespace halvorn
