// The collectors of the address-book scan: who a received header makes
// approved, and that no banned, own or list address is ever approved.
#include "addressbooks/address_collectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/threads/heartbeat.h"
#include "lists/lists_module.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/mailing_list.h"
#include "message/store/repository_test_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

class AddressCollectorsTest : public test::RepositoryTest {
 protected:
  AddressCollectorsTest() {
    InitializeListsModule();
    GlobalLocalAccounts().Add()->RemoteAccounts->Add()->SetEmailAddress("me@example.org");
    Approved()->Add("friend@example.com");
    Banned()->Add("foe@example.net");
    Banned()->Add("*@spam.example");
  }
  ~AddressCollectorsTest() override { FinalizeListsModule(); }

  static std::shared_ptr<TPhrases> Approved() { return GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders); }
  static std::shared_ptr<TPhrases> Banned() { return GlobalPhrasesList()->GetBuiltInList(bplBannedSenders); }
  static std::vector<std::string> ApprovedEntries() {
    std::vector<std::string> entries;
    for (int i = 0; i < Approved()->Count(); ++i) entries.push_back(Approved()->Items(i));
    std::sort(entries.begin(), entries.end());
    return entries;
  }
};

// Headers as Python's email writes them.
std::string MadeHeader(const std::string& fields) {
  const test::CommandResult made = test::RunPython(
      "import email.message, email.policy, sys\n"
      "m = email.message.EmailMessage(policy=email.policy.SMTP)\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    if line:\n"
      "        name, value = line.split(': ', 1)\n"
      "        m[name] = value\n"
      "m.set_content('body')\n"
      "sys.stdout.write(m.as_string())\n",
      fields);
  EXPECT_EQ(made.ExitCode, 0) << made.Output;
  return made.Output.substr(0, made.Output.find("\r\n\r\n") + 2);
}

TEST_F(AddressCollectorsTest, AReceivedHeaderApprovesItsPeopleOnlyWhenAnApprovedSenderVouches) {
  struct Row {
    const char* what;
    const char* fields;
    std::vector<std::string> added;
  } rows[] = {
      {"an approved sender's recipients join",
       "From: Friend <friend@example.com>\nTo: a@example.com, b@example.com\nCC: c@example.com\n",
       {"a@example.com", "b@example.com", "c@example.com"}},
      {"a banned Reply-To vetoes the message",
       "From: friend@example.com\nReply-To: foe@example.net\nTo: d@example.com\n", {}},
      {"a banned wildcard among the senders vetoes it",
       "From: friend@example.com\nSender: x@spam.example\nTo: d@example.com\n", {}},
      {"the own address and a banned recipient are passed over, the others join",
       "From: friend@example.com\nTo: me@example.org, e@example.com\nCC: foe@example.net, y@spam.example\n",
       {"e@example.com"}},
      {"an unknown sender approves no one", "From: stranger@example.com\nTo: f@example.com\n", {}},
      {"no header", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<std::string> before = ApprovedEntries();
    TFriendsStringCollector collector;
    collector.Add(*row.fields ? MadeHeader(row.fields) : std::string());
    std::vector<std::string> added;
    for (const std::string& entry : ApprovedEntries())
      if (std::find(before.begin(), before.end(), entry) == before.end()) added.push_back(entry);
    EXPECT_EQ(added, row.added);
    for (const std::string& address : added) Approved()->DeleteText(address);
  }
}

TEST_F(AddressCollectorsTest, AMailingListVouchesForNoOneAndAMessageFromAFriendSubscribesIt) {
  const std::string listFields =
      "List-Id: <news.lists.example>\nList-Post: <mailto:news@lists.example>\n"
      "Sender: news-bounces@lists.example\n";
  {
    // A subscribed list's message from an unknown sender: no one.
    TFriendsStringCollector collector;
    collector.Add(MadeHeader("From: stranger@example.com\nTo: news@lists.example\n" + listFields));
    auto lists = GlobalMailingListList()->Snapshot();
    ASSERT_EQ(lists.size(), 1u);
    lists[0]->SetSubscribed(kTriteYes);
    collector.Add(MadeHeader("From: stranger@example.com\nTo: news@lists.example\n" + listFields));
    EXPECT_EQ(ApprovedEntries(), std::vector<std::string>{"friend@example.com"});

    // A friend's message through it: the friend's recipients, never the
    // list's own addresses.
    lists[0]->SetSubscribed(kTriteUnknown);
    collector.Add(
        MadeHeader("From: friend@example.com\nTo: news@lists.example\nCC: g@example.com\n" + listFields));
    EXPECT_EQ(ApprovedEntries(), (std::vector<std::string>{"friend@example.com", "g@example.com"}));
    EXPECT_EQ(lists[0]->Subscribed(), kTriteYes);
    EXPECT_GT(collector.Count().PassedOver, 0);

    // A list marked not subscribed: nothing, even from a friend.
    lists[0]->SetSubscribed(kTriteNo);
    collector.Add(
        MadeHeader("From: friend@example.com\nTo: news@lists.example\nCC: h@example.com\n" + listFields));
    EXPECT_EQ(ApprovedEntries(), (std::vector<std::string>{"friend@example.com", "g@example.com"}));
  }
}

TEST_F(AddressCollectorsTest, FoundAddressesAreGatheredOnceAndApprovedByTheRule) {
  std::vector<std::string> statuses;
  RegisterThreadCallback([&statuses](const std::string& text, int, int) {
    statuses.push_back(text);
    return false;
  });
  TStringListStringCollector collector;
  for (const char* address : {"b@example.com", "A@example.com", "a@example.com", "foe@example.net",
                              "x@spam.example", "me@example.org"})
    collector.Add(address);
  EXPECT_EQ(collector.List.Count(), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "|Found Address: A@example.com"), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "|Found Address: a@example.com"), 0);

  statuses.clear();
  bool stopped = true;
  const TApprovalCount count = ApproveFoundAddresses(collector.List, "Adding", "a book", &stopped);
  UnregisterThreadCallback();
  EXPECT_FALSE(stopped);
  EXPECT_EQ(count.Approved, 2);
  EXPECT_EQ(count.PassedOver, 3);
  EXPECT_EQ(ApprovedEntries(),
            (std::vector<std::string>{"a@example.com", "b@example.com", "friend@example.com"}));
  EXPECT_EQ(statuses.size(), 5u);

  // A stop in the loop approves only what was announced before it.
  int calls = 0;
  RegisterThreadCallback([&calls](const std::string&, int, int) { return ++calls > 1; });
  const TApprovalCount partial =
      ApproveFoundAddresses(std::vector<std::string>{"p@example.com", "q@example.com"}, "Adding", "b", &stopped);
  UnregisterThreadCallback();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(partial.Approved, 1);
  EXPECT_EQ(Approved()->IndexOf("q@example.com"), -1);
}

}  // namespace
}  // namespace halvorn
