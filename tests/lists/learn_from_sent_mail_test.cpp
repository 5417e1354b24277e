// What sent mail teaches and the confirmation address: a recipient that is
// the user's own, a mailing list's or banned is never approved (the ban
// stays); the subject rules of "Re: abc" / "Re: abcd" and of a banned
// subject; the options; and the confirmation address matched whole, never
// as a piece of a longer address.
#include "lists/learn_from_sent_mail.h"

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
#include "message/processing_options.h"
#include "message/store/repository_test_support.h"

namespace halvorn {
namespace {

// Each row is one recipient entry. Angle brackets, outer blanks and parameters after the address
// do not count, and neither does case; what is left must equal the address from end to end, so a
// longer or a shorter address fails.
TEST(ConfirmationAddressTest, OnlyTheWholeAddressInAnyCaseMatches) {
  const struct {
    const char* entry;
    bool confirmation;
  } rows[] = {
      {"confirm@halvorn.invalid", true},
      {"<confirm@halvorn.invalid>", true},
      {"<CONFIRM@Halvorn.Invalid>", true},
      {"  <confirm@halvorn.invalid> NOTIFY=NEVER", true},
      {"confirm@halvorn.invalid SIZE=100", true},
      // A real recipient whose address merely contains it is sent to.
      {"xconfirm@halvorn.invalid", false},
      {"<reconfirm@halvorn.invalid>", false},
      {"confirm@halvorn.invalid.example", false},
      {"<confirm@halvorn.invalidx>", false},
      {"confirm@halvorn", false},
      {"confirm", false},
      {"", false},
      {"<>", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    EXPECT_EQ(IsConfirmationAddress(row.entry), row.confirmation);
  }
}

// The whole recipient list is split first and each entry is then matched as in the test above, so
// one match among other recipients is enough and an empty list gives none.
TEST(ConfirmationAddressTest, AnyOneRecipientOfTheListMakesTheConfirmation) {
  const struct {
    const char* rcptTo;
    bool confirmation;
  } rows[] = {
      {"<a@example.com>,<confirm@halvorn.invalid>", true},
      {"confirm@halvorn.invalid", true},
      {"<a@example.com>,\"<Confirm@halvorn.invalid> NOTIFY=NEVER\",<b@example.com>", true},
      {"<a@example.com>,<b@example.com>", false},
      {"<notconfirm@halvorn.invalid>,<confirm@halvorn.invalid.example>", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rcptTo);
    EXPECT_EQ(HoldsConfirmationAddress(row.rcptTo), row.confirmation);
  }
  // Entries are trimmed, the empty one between the two commas is dropped, and the quotes around
  // the last are removed while its inner blank and parameter stay.
  EXPECT_EQ(SplitRecipients("<a@x>, b@y ,,\"<c@z> NOTIFY=NEVER\""),
            (std::vector<std::string>{"<a@x>", "b@y", "<c@z> NOTIFY=NEVER"}));
}

// The base class is constructed first and destroyed last, so the lists module is opened and closed
// while the repository fixture still stands. The tests reach the built-in lists through the global
// phrases list, by index.
class LearnFromSentMailTest : public test::RepositoryTest {
 protected:
  LearnFromSentMailTest() { InitializeListsModule(); }
  ~LearnFromSentMailTest() override { FinalizeListsModule(); }

  static std::shared_ptr<TPhrases> List(int index) {
    return GlobalPhrasesList()->GetBuiltInList(index);
  }
  // Returns a sorted copy, so comparisons do not depend on the order in which the list keeps its
  // entries.
  static std::vector<std::string> Entries(int index) {
    std::vector<std::string> entries;
    for (int i = 0; i < List(index)->Count(); ++i) entries.push_back(List(index)->Items(i));
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  // A message the user sends: the envelope as the local ESMTP server
  // records it and a small header.
  static TEmailMsgRef Sent(const std::string& rcptTo, const std::string& subject,
                           const std::string& messageId = "<sent-1@mine.example>") {
    TEmailMsgRef msg = TEmailMsg::Create();
    std::string text = "From: Me <self@mine.example>\r\nTo: someone@example.com\r\n";
    // An empty subject or id leaves the header line out altogether, instead of writing one with no
    // value.
    if (!subject.empty()) text += "Subject: " + subject + "\r\n";
    if (!messageId.empty()) text += "Message-ID: " + messageId + "\r\n";
    msg->SetText(text + "\r\nHello there\r\n");
    msg->SetProperty("MailFrom", "<self@mine.example>");
    msg->SetProperty("RcptTo", rcptTo);
    return msg;
  }
  static TProcessingOptions AllOn() {
    TProcessingOptions options;
    options.WhitelistRecipients = true;
    options.WhitelistSentSubjectLines = true;
    options.WhitelistSentMsgIds = true;
    return options;
  }
};

// A message to a banned address (an unsubscribe request, a reply to spam)
// must not lift the ban; one to the user's own address or a list's posting
// address must not whitelist what spam forges from it.
TEST_F(LearnFromSentMailTest, OnlyRecipientsThatAreNeitherOwnNorListNorBannedAreApproved) {
  GlobalLocalAccounts().Add()->RemoteAccounts->Add()->SetEmailAddress("me@home.example");
  auto list = std::make_shared<TMailingList>();
  list->List_Post = "<mailto:news@lists.example>";
  list->List_ID = "<news.lists.example>";
  GlobalMailingListList()->Add(list);
  List(bplBannedSenders)->Add("foe@banned.example");
  List(bplBannedSenders)->Add("*@spam.example");

  // Eight recipients: three are to be approved and five passed over. They come with and without
  // brackets, in mixed case and with a parameter, so the split and the clean-up of each entry are
  // tested along with the choice.
  const TEmailMsgRef msg = Sent(
      "<friend@a.example>,Other@B.example,<me@home.example>,<news@lists.example>,"
      "<foe@banned.example>,<x@spam.example>,<self@mine.example>,\"<late@c.example> NOTIFY=NEVER\"",
      "");
  const TSentMailLessons lessons = LearnFromSentMail(*msg, AllOn());

  const std::vector<std::string> approved = {"friend@a.example", "late@c.example",
                                             "other@b.example"};
  EXPECT_EQ(Entries(bplApprovedSenders), approved);
  std::vector<std::string> reported = lessons.Approved;
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, approved);
  // Both bans must still be there, unchanged, after the message was learned from.
  EXPECT_EQ(Entries(bplBannedSenders),
            (std::vector<std::string>{"*@spam.example", "foe@banned.example"}));
  std::vector<std::string> passedOver = lessons.PassedOver;
  std::sort(passedOver.begin(), passedOver.end());
  // Stops the test on a wrong count, as the lines below index the vector.
  ASSERT_EQ(passedOver.size(), 5u) << ::testing::PrintToString(passedOver);
  EXPECT_EQ(passedOver[0], "foe@banned.example: banned (foe@banned.example)");
  EXPECT_EQ(passedOver[1], "me@home.example: an own address");
  EXPECT_EQ(passedOver[2], "news@lists.example: a mailing list's address");
  EXPECT_EQ(passedOver[3], "self@mine.example: an own address");
  EXPECT_EQ(passedOver[4], "x@spam.example: banned (*@spam.example)");
}

// Reply and forward prefixes are taken off first, the length is measured next, and the blanks are
// trimmed last. So "abcd" fails with 4, while "Re: abcd" passes with 5 because its leading blank
// is counted. Approved subjects are stored in lower case, and "Quarterly report:" shows that a
// colon alone does not make a prefix.
TEST_F(LearnFromSentMailTest, SubjectsWithoutPrefixesLongerThanFourAreApproved) {
  const struct {
    const char* subject;
    const char* approved;  // "" none
  } rows[] = {
      // What is left after "Re:" is the blank and three letters: 4.
      {"Re: abc", ""},
      // The blank and four letters: 5, approved without the blank, as the
      // check of incoming mail trims what it looks up.
      {"Re: abcd", "abcd"},
      {"RE: Fw: Lunch Plans ", "lunch plans"},
      {"abcd", ""},
      {"abcde", "abcde"},
      {"Re:", ""},
      {"Quarterly report: draft", "quarterly report: draft"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.subject);
    // Without this, the subjects approved by earlier rows would still be in the list and the exact
    // comparison below would fail.
    List(bplApprovedSubjectLines)->Clear();
    const TSentMailLessons lessons = LearnFromSentMail(*Sent("<a@b.example>", row.subject), AllOn());
    EXPECT_EQ(lessons.SubjectApproved, row.approved);
    const std::vector<std::string> expected =
        *row.approved ? std::vector<std::string>{row.approved} : std::vector<std::string>{};
    EXPECT_EQ(Entries(bplApprovedSubjectLines), expected);
  }
}

// The user's own use of a banned subject only lifts the ban. The first message removes the entry
// and approves nothing; the second finds no ban and approves the subject. The ban is found
// although the message has a prefix and capitals: "Re: Meeting Notes" matches "meeting notes".
TEST_F(LearnFromSentMailTest, ABannedSubjectIsUnbannedByOneMessageAndApprovedByTheNext) {
  List(bplBannedSubjectLines)->Add("meeting notes");
  const TSentMailLessons first = LearnFromSentMail(*Sent("<a@b.example>", "Re: Meeting Notes"), AllOn());
  EXPECT_EQ(first.SubjectUnbanned, "meeting notes");
  EXPECT_EQ(first.SubjectApproved, "");
  EXPECT_TRUE(Entries(bplBannedSubjectLines).empty());
  EXPECT_TRUE(Entries(bplApprovedSubjectLines).empty());

  const TSentMailLessons second = LearnFromSentMail(*Sent("<a@b.example>", "Re: Meeting Notes"), AllOn());
  EXPECT_EQ(second.SubjectApproved, "meeting notes");
  EXPECT_EQ(Entries(bplApprovedSubjectLines), std::vector<std::string>{"meeting notes"});
}

// The same message is sent under each set of options, so a difference between the lists can only
// come from the option that is on. The last row turns all three off and expects nothing to be
// learned.
TEST_F(LearnFromSentMailTest, MessageIdAndEachOptionOnItsOwn) {
  const struct {
    bool recipients, subjects, ids;
  } rows[] = {{true, false, false}, {false, true, false}, {false, false, true}, {false, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.recipients << row.subjects << row.ids);
    // The lists outlive a row, so what the previous option taught has to go first.
    for (int index : {bplApprovedSenders, bplApprovedSubjectLines, bplSentMessageIds})
      List(index)->Clear();
    TProcessingOptions options;
    options.WhitelistRecipients = row.recipients;
    options.WhitelistSentSubjectLines = row.subjects;
    options.WhitelistSentMsgIds = row.ids;
    LearnFromSentMail(*Sent("<friend@a.example>", "Holiday pictures", "  <id-7@mine.example>  "),
                      options);
    EXPECT_EQ(Entries(bplApprovedSenders),
              row.recipients ? std::vector<std::string>{"friend@a.example"}
                             : std::vector<std::string>{});
    EXPECT_EQ(Entries(bplApprovedSubjectLines),
              row.subjects ? std::vector<std::string>{"holiday pictures"}
                           : std::vector<std::string>{});
    // The blanks around the id are trimmed, but its angle brackets are kept as part of the entry.
    EXPECT_EQ(Entries(bplSentMessageIds),
              row.ids ? std::vector<std::string>{"<id-7@mine.example>"}
                      : std::vector<std::string>{});
  }
  // No Message-ID, no subject: nothing of either.
  for (int index : {bplApprovedSubjectLines, bplSentMessageIds}) List(index)->Clear();
  // All options are on here, so only the absent headers can keep the lists empty. An entry made of
  // an empty string would fail these checks too.
  LearnFromSentMail(*Sent("<friend@a.example>", "", ""), AllOn());
  EXPECT_TRUE(Entries(bplApprovedSubjectLines).empty());
  EXPECT_TRUE(Entries(bplSentMessageIds).empty());
}

}  // namespace
}  // namespace halvorn
