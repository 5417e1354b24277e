// The black and white lists of incoming mail: verdicts, standard-test
// entries and report lines from the user's lists, the reorder of the queue,
// and through the real thread the whitelisting of a reply and of its
// recipients, with the main reason reaching the processed message.
#include "processing/black_white_lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/trite_array.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/category_probability.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/mailing_list.h"
#include "message/msg_category.h"
#include "message/store/message_repository.h"
#include "message/store/store_files.h"
#include "processing/categorisation_worker.h"
#include "processing_test_support.h"
#include "support/qch_fake_in_use.h"

namespace halvorn {
namespace {

// Shared helpers for tests that put a message into the incoming queue, run the list checks on it
// and read back the verdict, the entries and the report text.
class BlackWhiteTest : public test::ProcessingTest {
 protected:
  static std::shared_ptr<TPhrases> List(int index) {
    return GlobalPhrasesList()->GetBuiltInList(index);
  }
  // Creates the message in the unprocessed incoming queue, so the reorder and thread tests find it
  // there without a further step. The headers must come without a trailing line break, because the
  // blank line and the body are added here.
  TEmailMsgRef Make(const std::string& headers) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText(headers + "\r\n\r\nbody text\r\n");
    return msg;
  }
  // Gives one letter for each index, in the order asked: y, n or u for unknown. The record is read
  // only inside the callback.
  static std::string Tests(TEmailMsg& msg, const std::vector<int>& indexes) {
    std::string letters;
    msg.WithInfo([&](TEmailInfo& record) {
      for (int i : indexes) letters += TriteToChar(record.StandardTest(i));
    });
    return letters;
  }
  // Joins the text of all fragments, so a test can look for a sentence without knowing which
  // fragment holds it.
  static std::string Extra(TEmailMsg& msg) {
    std::string text;
    for (int i = 0; i < msg.AdditionalInfo().Count(); ++i)
      text += msg.AdditionalInfo().Items(i).Text();
    return text;
  }
};

TEST_F(BlackWhiteTest, VerdictEntriesAndLinesFromTheLists) {
  List(bplApprovedSenders)->Add("friend@example.com");
  List(bplApprovedSenders)->Add("*@trusted.example");
  List(bplApprovedSenders)->Add("sender-only@example.com");
  List(bplBannedSenders)->Add("foe@example.com");
  List(bplBannedSubjectLines)->Add("buy now");
  // This stands for a message the user sent or accepted before; the last row below is whitelisted
  // only because its In-Reply-To names it.
  List(bplSentMessageIds)->Add("<mine-1@here.example>");
  struct Row {
    std::string Headers;
    TTrite Verdict;
    // In the second row, "yyuuuny" means yes for 757 and 758 (From and Reply-To are both
    // approved), no for 765 (From is not banned) and yes for 769 (the subject is banned). In the
    // two rows without a Subject, 769 stays u.
    std::string Entries;  // 757 758 759 760 763 765 769
    std::string General;  // the first line of GeneralInfo ("" none)
    std::string Extra;    // a piece of the extra fragment ("" none)
  };
  // The second row also shows two rules at once: an approved sender wins over a banned subject,
  // and the "Re: " in front does not hide the banned phrase.
  const Row rows[] = {
      {"From: friend@example.com\r\nSubject: hi", kTriteYes, "yuuuunn",
       "<br>Email was whitelisted because the From address \"friend@example.com\" was found in "
       "your approved senders list",
       ""},
      {"From: x@trusted.example\r\nReply-To: friend@example.com\r\nSubject: Re: buy now", kTriteYes,
       "yyuuuny",
       "<br>Email was whitelisted because the From address \"x@trusted.example\" matched the "
       "approved sender \"*@trusted.example\"",
       "Email was not blacklisted even though the subject \"buy now\" was found in your banned "
       "subject lines list"},
      // Sender without X-Sender is not looked up.
      {"From: a@example.com\r\nSender: sender-only@example.com", kTriteUnknown, "nuuuunu", "", ""},
      {"From: foe@example.com\r\nSubject: <script>", kTriteNo, "nuuuuyn", "",
       "Email was blacklisted because the From address \"foe@example.com\" was found in your "
       "banned sender list"},
      {"From: a@example.com\r\nIn-Reply-To: <mine-1@here.example>", kTriteYes, "nuuuynu",
       "<br>Email was whitelisted because it is In Reply To an email that was whitelisted.", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Headers);
    TEmailMsgRef msg = Make(row.Headers);
    TSimpleHtml main;
    // The check writes its main reason into both GeneralInfo and the separate object passed last,
    // which is why the two are compared below.
    CheckBlackWhiteMessage(*msg, false, nullptr, main);
    EXPECT_EQ(msg->GetUserWanted(), row.Verdict);
    const std::string entries = Tests(*msg, {757, 758, 759, 760, 763, 765, 769});
    EXPECT_EQ(entries.substr(0, 7), row.Entries.substr(0, 7));
    if (row.General.empty()) {
      // Rows with no General text include the blacklisted one: its reason is looked for in the
      // extra fragment, and GeneralInfo must stay empty.
      EXPECT_EQ(msg->GeneralInfo().Count(), 0);
    } else {
      ASSERT_GT(msg->GeneralInfo().Count(), 0);
      EXPECT_EQ(msg->GeneralInfo()[0], row.General);
      EXPECT_EQ(main[0], row.General);
    }
    if (!row.Extra.empty()) {
      EXPECT_NE(Extra(*msg).find(row.Extra), std::string::npos) << Extra(*msg);
    }
    // The fourth row has <script> as its subject; it must not reach the fragments as markup.
    EXPECT_EQ(Extra(*msg).find("<script>"), std::string::npos);
  }
}

TEST_F(BlackWhiteTest, ReorderPutsWantedFirstAndUnwantedLast) {
  // This is the same queue that Make fills, so the four messages are in it in the order they were
  // made.
  TEmailMsgList& queue = *Repository().UnProcessedIncoming();
  const TTrite verdicts[] = {kTriteUnknown, kTriteYes, kTriteNo, kTriteUnknown};
  std::vector<TEmailMsgRef> made;
  for (TTrite verdict : verdicts) {
    TEmailMsgRef msg = Make("Subject: " + std::to_string(made.size()));
    // Undecided messages are left untouched, so that the reorder sees them as unknown.
    if (verdict != kTriteUnknown) msg->SetUserWanted(verdict, true);
    made.push_back(msg);
  }
  ReorderQueue(queue);
  // The verdicts at 0 to 3 are unknown, yes, no, unknown, so the expected order is 1, 0, 3, 2. The
  // two unknown messages keep their order between the wanted and the unwanted one.
  ASSERT_EQ(queue.Count(), 4);
  EXPECT_EQ(queue.Items(0), made[1]);
  EXPECT_EQ(queue.Items(1), made[0]);
  EXPECT_EQ(queue.Items(2), made[3]);
  EXPECT_EQ(queue.Items(3), made[2]);
  // A second walk moves nothing: each message is reordered once.
  made[0]->SetUserWanted(kTriteNo, true);
  ReorderQueue(queue);
  // Message 0 is now unwanted but stays at position 1. Were it sorted again, it would fall behind
  // message 3.
  EXPECT_EQ(queue.Items(1), made[0]);
}

TEST_F(BlackWhiteTest, AReplyToWhitelistedMailIsWhitelistedThroughTheThread) {
  List(bplApprovedSenders)->Add("friend@example.com");
  // The mail goes to the user: its other recipients are friends.
  GlobalLocalAccounts().Add()->RemoteAccounts->Add()->SetEmailAddress("me@example.com");
  // The sender is approved, so this mail is wanted, and its CC names a person the lists do not
  // know yet. Its Message-ID is what the reply further down refers to.
  TEmailMsgRef first = Make(
      "From: friend@example.com\r\nTo: me@example.com\r\nCC: colleague@example.com\r\n"
      "Subject: first\r\nMessage-ID: <first-1@example.com>");
  ASSERT_TRUE(first->SaveToFile());
  {
    // The inner block ends the harness before the lists are checked and before a second one is
    // started for the reply.
    test::IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  // The other recipient has become an approved sender, while the user's own address has not,
  // although both were named in the mail.
  EXPECT_GE(List(bplApprovedSenders)->IndexOf("colleague@example.com"), 0);
  EXPECT_LT(List(bplApprovedSenders)->IndexOf("me@example.com"), 0);
  // The id of wanted mail has to be kept, or the reply below would have nothing to match.
  EXPECT_GE(List(bplSentMessageIds)->FindInText("<first-1@example.com>"), 0);
  // The main reason survives the run's clearing of GeneralInfo: it is in
  // the message's reports.
  std::string reports;
  // The reports are gathered from the whole install folder, so the test does not depend on where
  // exactly they are stored.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(GetInstallDir()))
    if (entry.path().extension() == ".htm") reports += test::ReadFileBytes(entry.path().string());
  EXPECT_NE(reports.find("Email was whitelisted because the From address"), std::string::npos);

  // The sender is on no list, so the In-Reply-To header is the only ground for whitelisting this
  // mail.
  TEmailMsgRef reply = Make(
      "From: stranger@example.com\r\nSubject: Re: first\r\nIn-Reply-To: <first-1@example.com>");
  ASSERT_TRUE(reply->SaveToFile());
  {
    test::IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  // The verdict is read from the same message object that the thread has processed, as reply still
  // refers to it.
  EXPECT_EQ(reply->GetUserWanted(), kTriteYes);
  // Approval is passed on: whoever answers a wanted mail becomes an approved sender as well.
  EXPECT_GE(List(bplApprovedSenders)->IndexOf("stranger@example.com"), 0);
}

// The verdicts reach the stored side records of the processed messages (a
// later program start reads them from there), and the banned message's
// reason its report.
TEST_F(BlackWhiteTest, VerdictsOfBannedAndApprovedMailAreStored) {
  List(bplApprovedSenders)->Add("friend@example.com");
  List(bplBannedSenders)->Add("foe@example.com");
  std::vector<std::int32_t> ids;
  // The order of the senders matters, because ids is later matched by position with the stored
  // values: banned, approved, unlisted.
  for (const char* from : {"foe@example.com", "friend@example.com", "other@example.com"}) {
    TEmailMsgRef msg = Make(std::string("From: ") + from + "\r\nSubject: from " + from);
    ASSERT_TRUE(msg->SaveToFile());
    ids.push_back(msg->GetContentId());
  }
  {
    test::IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  ASSERT_EQ(Repository().ProcessedIncoming()->Count(), 3);
  // The null entry is for the sender on neither list, whose record must hold neither a yes nor a
  // no.
  const char* stored[] = {"UserWanted=n", "UserWanted=y", nullptr};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string record = test::ReadFileBytes(SideRecordPath(ids[i]));
    if (stored[i]) {
      // The line break is part of the search, so that only the whole value matches and not the
      // start of a longer one.
      EXPECT_NE(record.find(std::string(stored[i]) + "\r\n"), std::string::npos) << record;
    } else {
      EXPECT_EQ(record.find("UserWanted=y"), std::string::npos) << record;
      EXPECT_EQ(record.find("UserWanted=n"), std::string::npos) << record;
    }
  }
  std::string reports;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(GetInstallDir()))
    if (entry.path().extension() == ".htm") reports += test::ReadFileBytes(entry.path().string());
  // The reason must survive into a report file, as it would otherwise be lost once the run has
  // ended.
  EXPECT_NE(reports.find("Email was blacklisted because the From address \"foe@example.com\" was "
                         "found in your banned sender list"),
            std::string::npos);
}

// What the program approves on its own after both steps (the check with
// its mailing-list inference, then the wanted mail's approvals): never an
// own address, a list's address or a banned one, nobody for mail only its
// list made wanted, the other recipients only of mail to the user.
TEST_F(BlackWhiteTest, AutomaticApprovalsAfterTheCheckAndTheWhitelistedOptions) {
  // Sets up the own addresses that must never be approved. The SMTP user id is a full address by
  // itself, and the first remote account has its address set directly.
  const TLocalAccountRef local = GlobalLocalAccounts().Add();
  local->SetUserId("me");
  local->SetSMTPUserId("smtp-me@home.example");
  const TRemoteAccountRef named = local->RemoteAccounts->Add();
  named->SetUserId("me");
  named->SetEmailAddress("me@home.example");
  const TRemoteAccountRef unnamed = local->RemoteAccounts->Add();
  unnamed->SetUserId("alt");
  unnamed->SetHost("mail.other.example", false);

  // The headers of one mailing list, put in front of several rows. The block ends in a line break
  // so that a From line can follow directly, and it names the list's post, leave and bounce
  // addresses, none of which may be approved.
  const std::string list =
      "List-Id: News <news.lists.example>\r\nList-Post: <mailto:news@lists.example>\r\n"
      "List-Unsubscribe: <mailto:news-leave@lists.example?subject=leave>\r\n"
      "Sender: news-bounces@lists.example\r\n";
  struct Row {
    const char* Name;
    std::string Headers;
    bool Friends;  // WhitelistFriends
    TTrite Verdict;
    // Both lists are checked after the two steps have run, so an address missing from either list
    // is simply not tested.
    std::vector<std::string> Approved;  // in {Approved Senders} afterwards
    std::vector<std::string> NotApproved;
    bool MessageIdKept;
    // The default lets rows leave this out; only the mailbox row sets it.
    std::string MailBox = {};  // the side record's
  };
  // All rows expect a yes, so they differ in what follows from it. Where only the subscribed list
  // makes a mail wanted, even from a banned sender, nobody is approved and the Message-ID is not
  // kept. An approved From in list mail keeps the id, but the list's addresses still stay out.
  const Row rows[] = {
      {"friends of mail to the user",
       "From: friend@example.com\r\nTo: me@home.example\r\n"
       "CC: pal@example.com, Someone <other@example.net>",
       true,
       kTriteYes,
       {"pal@example.com", "other@example.net"},
       {"me@home.example"},
       true},
      {"friends off",
       "From: friend@example.com\r\nTo: me@home.example\r\nCC: pal@example.com",
       false,
       kTriteYes,
       {},
       {"pal@example.com"},
       true},
      {"not sent to the user",
       "From: friend@example.com\r\nTo: club@example.org\r\n"
       "CC: pal@example.com",
       true,
       kTriteYes,
       {},
       {"pal@example.com", "club@example.org"},
       true},
      {"the user known by Delivered-To",
       "From: friend@example.com\r\n"
       "Delivered-To: hidden@home2.example\r\nTo: hidden@home2.example\r\nCC: pal@example.com",
       true,
       kTriteYes,
       {"pal@example.com"},
       {"hidden@home2.example"},
       true},
      {"own addresses as senders",
       "From: friend@example.com\r\nReply-To: ME@home.example\r\n"
       "X-Sender: alt@mail.other.example\r\nSender: smtp-me@home.example\r\n"
       "X-Original-To: orig@home3.example\r\nCC: orig@home3.example",
       true,
       kTriteYes,
       {},
       {"me@home.example", "alt@mail.other.example", "smtp-me@home.example", "orig@home3.example"},
       true},
      {"the user known by Envelope-To and the mailbox",
       "From: friend@example.com\r\n"
       "Envelope-To: env@home4.example\r\nTo: env@home4.example\r\n"
       "CC: box@home5.example, pal@example.com",
       true,
       kTriteYes,
       {"pal@example.com"},
       {"env@home4.example", "box@home5.example"},
       true,
       "box@home5.example"},
      {"a banned reply address, by a wildcard",
       "From: friend@example.com\r\n"
       "Reply-To: seller@spam.example",
       true,
       kTriteYes,
       {},
       {"seller@spam.example"},
       true},
      {"a scam through a subscribed list",
       list + "From: scammer@fraud.example\r\n"
              "To: news@lists.example",
       true,
       kTriteYes,
       {},
       {"scammer@fraud.example", "news@lists.example", "news-bounces@lists.example",
        "news-leave@lists.example"},
       false},
      {"a banned sender through a subscribed list",
       list + "From: foe@example.com",
       true,
       kTriteYes,
       {},
       {"foe@example.com", "news-bounces@lists.example"},
       false},
      {"an approved sender through the list",
       list + "From: friend@example.com\r\n"
              "Reply-To: news@lists.example\r\nTo: me@home.example\r\nCC: news@lists.example",
       true,
       kTriteYes,
       {},
       {"news@lists.example", "news-bounces@lists.example"},
       true},
      {"a known list's address outside its mail",
       "From: friend@example.com\r\n"
       "Reply-To: <news@lists.example>",
       true,
       kTriteYes,
       {},
       {"news@lists.example"},
       true},
      {"an approved sender beats a banned subject",
       "From: friend@example.com\r\n"
       "Subject: buy now\r\nReply-To: helper@example.org",
       true,
       kTriteYes,
       {"helper@example.org"},
       {},
       true},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // Approvals made by one row would otherwise count for the next, where a NotApproved address
    // could already be present.
    for (int index : {bplApprovedSenders, bplBannedSenders, bplSentMessageIds})
      List(index)->Clear();
    List(bplApprovedSenders)->Add("friend@example.com");
    List(bplBannedSenders)->Add("foe@example.com");
    List(bplBannedSenders)->Add("*@spam.example");
    List(bplBannedSubjectLines)->Add("buy now");
    // The list is known and subscribed before the message comes.
    GlobalMailingListList()->Clear();
    // The list is learned from an earlier mail with the same list headers, so the row's own mail
    // meets a list that is already known.
    TEmailMsgRef earlier = Make(list + "From: someone@example.org\r\nSubject: [News] earlier");
    const std::unique_ptr<TMailingList> fingerprint = earlier->GetMailingList();
    // The subscription is set on the entry that AddOrMerge returns, not on the local fingerprint,
    // which is destroyed at the end of the row.
    GlobalMailingListList()->AddOrMerge(*fingerprint)->SetSubscribed(kTriteYes);
    SetOptions([&](TProcessingOptions& options) { options.WhitelistFriends = row.Friends; });

    const std::string id = "<row-" + std::to_string(++number) + "@example.com>";
    TEmailMsgRef msg = Make(row.Headers + "\r\nMessage-ID: " + id);
    // The mailbox has to be set before the check, because the own addresses are expected to
    // include it in the steps that follow.
    if (!row.MailBox.empty()) msg->SetInfoValue(TEmailInfoKey::MailBox, row.MailBox);
    TSimpleHtml main;
    CheckBlackWhiteMessage(*msg, false, nullptr, main);
    EXPECT_EQ(msg->GetUserWanted(), row.Verdict);
    // The check comes first, since this step acts on a verdict that has to be set already. It
    // receives the friends setting directly, besides the option stored above.
    PerformWhitelistedOptions(*msg, row.Friends);
    for (const std::string& address : row.Approved)
      EXPECT_TRUE(List(bplApprovedSenders)->Contains(address)) << address;
    for (const std::string& address : row.NotApproved)
      EXPECT_LT(List(bplApprovedSenders)->IndexOf(address), 0) << address;
    // Comparing the two truth values tests both directions: an id that should be kept and one that
    // must not be.
    EXPECT_EQ(List(bplSentMessageIds)->IndexOf(id) >= 0, row.MessageIdKept);
    // The ban stands.
    EXPECT_GE(List(bplBannedSenders)->IndexOf("foe@example.com"), 0);
  }
}

// Wanted mail the central service knows is reported to it once processed:
// list mail as bulk, other mail as personal, except what the tests took for
// mail friends pass on (a joke, a virus), which is not reported; the side record's category stays
// personal either way, and mail the service never knew, or unwanted mail, is not reported.
TEST_F(BlackWhiteTest, WantedMailIsReportedToTheServiceByItsKind) {
  // Locals are destroyed in reverse order, so scope ends before the fake service does.
  std::unique_ptr<test::QchFakeService> fake;
  std::unique_ptr<ScopedQchServiceForTests> scope;
  test::StartQchFake("{}", fake, scope);
  struct Row {
    const char* Name;
    std::string Headers;
    TTrite Verdict;
    // Zero stands for a message the service has never known, and such a row expects no report.
    std::int32_t ServiceNumber;
    std::vector<std::pair<std::uint8_t, int>> Figures;  // the tests' percentages
    int Told;                                           // the category told; 0 none
  };
  const std::string list =
      "List-Id: News <news.lists.example>\r\nList-Post: "
      "<mailto:news@lists.example>\r\n";
  // The joke and virus rows come in pairs to show that the larger share decides: 90 percent joke
  // suppresses the report, 10 percent does not. The list row is told as bulk although its figures
  // say 90 percent personal.
  const Row rows[] = {
      {"personal", "Subject: a", kTriteYes, 101, {{Mc_Personal, 90}}, Mc_Personal},
      {"list mail", list + "Subject: b", kTriteYes, 102, {{Mc_Personal, 90}}, Mc_Bulk},
      {"mostly a joke", "Subject: c", kTriteYes, 103, {{Mc_Joke, 90}, {Mc_Personal, 10}}, 0},
      {"a little of a joke",
       "Subject: d",
       kTriteYes,
       104,
       {{Mc_Joke, 10}, {Mc_Personal, 90}},
       Mc_Personal},
      {"mostly a virus", "Subject: e", kTriteYes, 105, {{Mc_Virus, 95}, {Mc_Personal, 5}}, 0},
      {"a little of a virus",
       "Subject: f",
       kTriteYes,
       106,
       {{Mc_Virus, 20}, {Mc_Personal, 80}},
       Mc_Personal},
      {"not known to the service", "Subject: g", kTriteYes, 0, {{Mc_Personal, 90}}, 0},
      {"unwanted", "Subject: h", kTriteNo, 108, {{Mc_CommercialSpam, 90}}, 0},
  };
  // Filled in row order with the service number and the category told. The rows give four pairs:
  // 101, 104 and 106 as personal and 102 as bulk.
  std::vector<std::pair<int, int>> expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TEmailMsgRef msg = Make(row.Headers);
    // The number must be in the record before the processing step, which depends on it to decide
    // whether there is anything to report.
    msg->WithInfo([&](TEmailInfo& record) { record.SetQCHMsgId(row.ServiceNumber); });
    msg->SetUserWanted(row.Verdict, false);
    TCategoryProbability figures("Judge");
    for (const auto& [category, percentage] : row.Figures) {
      figures.SetPercentage(category, percentage);
      figures.SetWeight(category, 1);
    }
    {
      // The figures are shared data of the message, so they are added under its lock. The inner
      // block releases the lock before the processing below is called.
      TCriticalSectionGuard guard(msg->MessageLock());
      msg->Probabilities().Add(figures);
    }
    PerformSpecialBlackWhiteProcessing(*msg, true);
    if (row.Told != 0) expected.emplace_back(row.ServiceNumber, row.Told);
    // The record's own category is personal for all wanted rows, even where the service is told
    // bulk or nothing. It is kept as decimal text, hence the conversion.
    if (row.Verdict == kTriteYes)
      msg->WithInfo([](TEmailInfo& record) {
        EXPECT_EQ(record.WorkingCategory(), std::to_string(Mc_Personal));
      });
  }
  // The reports arrive in the background, so the test waits until enough have come. Using >= ends
  // the wait even if there are too many, which the exact comparison below then catches.
  EXPECT_TRUE(test::Eventually(
      [&] { return test::ReceivedCategorisations(*fake).size() >= expected.size(); }, 30000));
  // The worker is stopped before the final comparison, which checks content, number and order, so
  // a report for row 103 or 108 would fail the test.
  GlobalCategorisationWorker().Stop();
  EXPECT_EQ(test::ReceivedCategorisations(*fake), expected) << fake->LogText();
}

}  // namespace
}  // namespace halvorn
