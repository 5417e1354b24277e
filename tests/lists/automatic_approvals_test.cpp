// The one review of the approvals made before the approval rules: banned
// entries leave {Approved Senders}, own and list addresses stay and are
// named, the log and one stored message say so with a link per address, and
// the review is due once.
#include "lists/automatic_approvals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lists/lists_module.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/mailing_list.h"
#include "message/quor_url.h"
#include "message/store/repository_test_support.h"

namespace halvorn {
namespace {

class ApprovalReviewTest : public test::RepositoryTest {
 protected:
  ApprovalReviewTest() { InitializeListsModule(); }
  ~ApprovalReviewTest() override { FinalizeListsModule(); }

  static std::shared_ptr<TPhrases> List(int index) {
    return GlobalPhrasesList()->GetBuiltInList(index);
  }
  static std::vector<std::string> Entries(int index) {
    std::vector<std::string> entries;
    for (int i = 0; i < List(index)->Count(); ++i) entries.push_back(List(index)->Items(i));
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  // The links of the message's plain part, one a line ("entry - action: link").
  static std::vector<TQuorUrl> TextLinks(const std::string& message) {
    const std::size_t end = message.find("Content-Type: text/html");
    std::vector<TQuorUrl> links;
    for (std::size_t at = message.find("http://"); at < end; at = message.find("http://", at + 1)) {
      TQuorUrl link;
      link.SetUrl(message.substr(at, message.find("\r\n", at) - at));
      links.push_back(link);
    }
    return links;
  }
};

// A batch as large as the address-book scan's is merged into the list in
// one step; it must leave the list exactly as approving one at a time does.
TEST_F(ApprovalReviewTest, ALargeBatchApprovesExactlyAsOneAtATime) {
  std::vector<std::string> batch;
  for (int i = 0; i < 150; ++i) batch.push_back("Friend" + std::to_string(i * 7919 % 150) + "@example.com");
  for (const char* text : {"friend3@EXAMPLE.com", "Pat <pat@example.org>", "foe@example.net", "x@spam.example",
                           "me@home.example", "", "no address", "Old@Example.com", "old@example.com"})
    batch.push_back(text);
  struct Result {
    std::vector<std::string> Entries;  // as stored, in order
    int PassedOver;
  };
  auto approve = [&](std::size_t step) {
    FinalizeListsModule();
    InitializeListsModule();
    List(bplApprovedSenders)->Add("old@example.com");
    List(bplBannedSenders)->Add("foe@example.net");
    List(bplBannedSenders)->Add("*@spam.example");
    Result result{{}, 0};
    for (std::size_t at = 0; at < batch.size(); at += step) {
      const std::vector<std::string> part(batch.begin() + static_cast<std::ptrdiff_t>(at),
                                          batch.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), at + step)));
      result.PassedOver += ApproveAutomatically(part, nullptr);
    }
    for (int i = 0; i < List(bplApprovedSenders)->Count(); ++i)
      result.Entries.push_back(List(bplApprovedSenders)->Items(i));
    return result;
  };
  GlobalLocalAccounts().Add()->RemoteAccounts->Add()->SetEmailAddress("me@home.example");
  const Result oneByOne = approve(1);
  const Result merged = approve(batch.size());
  EXPECT_EQ(merged.Entries, oneByOne.Entries);
  EXPECT_EQ(merged.PassedOver, oneByOne.PassedOver);
  EXPECT_EQ(oneByOne.PassedOver, 3);
  EXPECT_EQ(oneByOne.Entries.size(), 152u);  // 150 friends, pat and the old entry
  EXPECT_NE(std::find(oneByOne.Entries.begin(), oneByOne.Entries.end(), "old@example.com"), oneByOne.Entries.end());
}

TEST_F(ApprovalReviewTest, BannedEntriesLeaveOwnAndListAddressesStayAndAreNamed) {
  GlobalLocalAccounts().Add()->RemoteAccounts->Add()->SetEmailAddress("me@home.example");
  auto list = std::make_shared<TMailingList>();
  list->List_Post = "<mailto:news@lists.example>";
  list->List_ID = "<news.lists.example>";
  GlobalMailingListList()->Add(list);
  for (const char* entry : {"friend@example.com", "foe@example.com", "x@spam.example",
                            "*@spam.example", "me@home.example", "news@lists.example"})
    List(bplApprovedSenders)->Add(entry);
  List(bplBannedSenders)->Add("foe@example.com");
  List(bplBannedSenders)->Add("*@spam.example");
  List(bplSentMessageIds)->Add("<kept@example.com>");

  ASSERT_TRUE(ApprovalReviewDue());
  test::LogRecorder log;
  const TApprovalReview review = ReviewApprovedSenders();
  std::vector<std::string> removed = review.Removed, kept = review.Kept;
  std::sort(removed.begin(), removed.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"*@spam.example", "foe@example.com", "x@spam.example"}));
  EXPECT_EQ(kept, (std::vector<std::string>{"me@home.example", "news@lists.example"}));
  EXPECT_EQ(Entries(bplApprovedSenders),
            (std::vector<std::string>{"friend@example.com", "me@home.example", "news@lists.example"}));
  EXPECT_EQ(Entries(bplBannedSenders), (std::vector<std::string>{"*@spam.example", "foe@example.com"}));
  EXPECT_EQ(Entries(bplSentMessageIds), (std::vector<std::string>{"<kept@example.com>"}));
  std::string logged;
  for (const auto& record : log.Records()) logged += record.Text + "\n";
  for (const std::string entry : {"foe@example.com", "x@spam.example", "*@spam.example",
                                   "me@home.example", "news@lists.example"})
    EXPECT_NE(logged.find("Approved sender " + entry + " "), std::string::npos) << entry;
  EXPECT_EQ(logged.find("friend@example.com"), std::string::npos);

  // The message: one link per address, approving again what was taken off,
  // taking off what stayed.
  const std::string text = ApprovalReviewMessageText(review, "Fri, 13 Dec 2026 10:00:00 +0000");
  const std::vector<TQuorUrl> links = TextLinks(text);
  ASSERT_EQ(links.size(), review.Removed.size() + review.Kept.size()) << text;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const bool again = i < review.Removed.size();
    const std::string& entry = again ? review.Removed[i] : review.Kept[i - review.Removed.size()];
    SCOPED_TRACE(entry);
    EXPECT_EQ(links[i].Document, "ListAddress");
    EXPECT_EQ(links[i].Values("Addresses"), entry);
    EXPECT_EQ(links[i].Values("ListName"), again ? "{Approved Senders}" : "");
    EXPECT_EQ(links[i].Values("RemoveListName"), again ? "{Banned Senders}" : "{Approved Senders}");
    EXPECT_NE(text.find("  " + entry + " - "), std::string::npos);
  }
  EXPECT_EQ(ApprovalReviewMessageText({}, "x"), "");

  // Stored where the reader gets it, then the review is no longer due.
  ASSERT_TRUE(StoreApprovalReviewMessage(review));
  const auto stored = Repository().ProcessedIncoming()->Snapshot();
  ASSERT_EQ(stored.size(), 1u);
  std::string subject;
  ASSERT_NE(stored[0]->GetHeader(), nullptr);
  stored[0]->GetHeader()->GetValue("Subject", subject);
  EXPECT_EQ(subject, "Halvorn reviewed your List of Approved Senders");
  MarkApprovalReviewDone();
  EXPECT_FALSE(ApprovalReviewDue());
}

}  // namespace
}  // namespace halvorn
