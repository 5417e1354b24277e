// Mailing lists: one list's addresses, names, scores, merging and stored
// form, and the table's matching, merging, copying and storage; the address
// getters against Python's email over the corpus, and the table built from
// a whole corpus group.
#include "lists/mailing_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "foundation/text/code_page_1252.h"
#include "lists/lists_module.h"
#include "message/email_header.h"
#include "support/corpus_headers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

std::unique_ptr<TMailingList> MailingListOf(const std::string& headerText) {
  TEmailHeader header;
  header.ParseText(headerText);
  return header.GetMailingList();
}

// A list whose every scored field is set, for the score table.
std::unique_ptr<TMailingList> FullList() {
  auto list = std::make_unique<TMailingList>();
  for (const TMailingListHeaderField& field : kMailingListHeaderFields)
    list.get()->*field.Field = std::string(field.Key) + "@lists.example.org";
  list->List_ID = "Talk <talk.example.org>";
  return list;
}

TEST(MailingList, AddressesAndNamesFromTheHeaderFields) {
  struct Row {
    const char* field;  // the TMailingListFields member the text goes to
    std::string text;
    std::string listId{}, senderName{}, senderAddress{}, post{}, subscribe{}, unsubscribeUrl{},
        unsubscribeMailto{};
  } rows[] = {
      {"List_ID", "Talk about things <talk.example.org>", "talk.example.org"},
      {"List_ID", "  <TALK.example.org>  ", "TALK.example.org"},
      {"List_ID", " plain-id.example.org ", "plain-id.example.org"},
      {"List_ID", "no end <talk.example.org", "no end <talk.example.org"},
      {"List_ID", " a>b < c.example.org > <d>", "c.example.org"},
      {"List_ID", "<>", ""},
      {"Sender", "\" Owner Name \" <owner@example.org>", "", "Owner Name", "owner@example.org"},
      {"Sender", "owner@example.org", "", "", ""},
      {"List_Post", "<mailto:talk@example.org>", "", "", "", "talk@example.org"},
      {"List_Post", "<MAILTO:talk@example.org>", "", "", "", "talk@example.org"},
      {"List_Post", "NO", "", "", "", ""},
      {"List_Post", "<mailto:talk@example.org", "", "", "", ""},
      {"List_Post", "<http://example.org:80/>, <MailTo:talk@example.org>", "", "", "", "talk@example.org"},
      {"List_Post", "mailto:a@b>", "", "", "", "a@b"},
      {"List_Post", "x:mailto::a@b>", "", "", "", ":a@b"},
      {"List_Post", "mailto", "", "", "", ""},
      {"List_Post", "to:a>", "", "", "", ""},
      {"List_Subscribe",
       "<http://example.org/listinfo/talk>, <mailto:talk-request@example.org?subject=subscribe>",
       "", "", "", "", "talk-request@example.org"},
      {"List_Unsubscribe",
       "<mailto:talk-request@example.org?subject=unsubscribe>,\r\n\t<https://example.org/u>", "",
       "", "", "", "", "https://example.org/u", "mailto:talk-request@example.org?subject=unsubscribe"},
      {"List_Unsubscribe", "<HTTP://EXAMPLE.ORG/U>, <MAILTO:x@example.org>", "", "", "", "", "",
       "HTTP://EXAMPLE.ORG/U", "MAILTO:x@example.org"},
      {"List_Unsubscribe", "<http://example.org/u", "", "", "", "", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.field) + ": " + row.text);
    TMailingList list;
    for (const TMailingListHeaderField& field : kMailingListHeaderFields)
      if (std::string(field.Key) == row.field) list.*field.Field = row.text;
    EXPECT_EQ(list.GetListId(), row.listId);
    EXPECT_EQ(list.GetSenderName(), row.senderName);
    EXPECT_EQ(list.GetSenderAddress(), row.senderAddress);
    EXPECT_EQ(list.GetPostAddress(), row.post);
    EXPECT_EQ(list.GetSubscribeAddress(), row.subscribe);
    EXPECT_EQ(list.GetUnsubscribeUrl(), row.unsubscribeUrl);
    EXPECT_EQ(list.GetUnsubscribeMailto(), row.unsubscribeMailto);
  }
}

TEST(MailingList, DisplayNameAndDescriptionFallBackInOrder) {
  struct Row {
    std::string name, description, listId, beenThere, sender, errorsTo, post;
    std::string displayName, shownDescription;
  } rows[] = {
      {"Mine", "About it", "Talk <talk.example.org>", "b@x", "\"S\" <s@x>", "", "", "Mine",
       "About it"},
      {"", "", "\"Talk\" things <talk.example.org>", "b@x", "\"S\" <s@x>", "", "",
       "talk.example.org", "Talk things"},
      {"", "", "talk.example.org", "b@x", "\"S\" <s@x>", "", "", "talk.example.org", "S"},
      {"", "", "", "b@x", "\"S\" <s@x>", "", "", "b@x", "S"},
      {"", "", "", "", "\"S\" <s@x>", "", "", "S", "S"},
      {"", "", "", "", "<s@x>", "", "", "s@x", ""},
      // The text most pairs of fields share names a list with no names.
      {"", "", "", "", "", "talk-admin@lists.example.org", "<mailto:talk@lists.example.org>",
       "@lists.example.org", ""},
      {"", "", "", "", "", "ab", "cd", kUnnamedMailingList, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.displayName);
    TMailingList list;
    list.UserSuppliedName = row.name;
    list.UserSuppliedDiscription = row.description;
    list.List_ID = row.listId;
    list.X_BeenThere = row.beenThere;
    list.Sender = row.sender;
    list.Errors_To = row.errorsTo;
    list.List_Post = row.post;
    list.Precedence = "list";  // never a source of the shared text
    EXPECT_EQ(list.GetDisplayName(), row.displayName);
    EXPECT_EQ(list.GetDescription(), row.shownDescription);
  }
}

// A list of a table keeps the name it drew while it stays as it is: each
// change of its fields (Assign, MergeFrom, FromCommaText) gives the name of
// the new fields, and a name of the user's comes first at once.
TEST(MailingList, AHeldListsNameFollowsEveryChange) {
  TMailingListList table;
  auto list = std::make_shared<TMailingList>();
  list->FromCommaText("List_ID=<one.example>");
  ASSERT_EQ(table.Add(list), 0);
  EXPECT_EQ(list->GetDisplayName(), "one.example");
  EXPECT_EQ(list->GetDisplayName(), "one.example");

  TMailingList other;
  other.X_BeenThere = "two@example.org";
  list->Assign(other);
  EXPECT_EQ(list->GetDisplayName(), "two@example.org");

  TMailingList fingerprint;
  fingerprint.Errors_To = "talk-admin@lists.example.org";
  fingerprint.List_Post = "<mailto:talk@lists.example.org>";
  list->MergeFrom(fingerprint);
  EXPECT_EQ(list->GetDisplayName(), "@lists.example.org");

  list->FromCommaText("Sender=\"S\" <s@x>");
  EXPECT_EQ(list->GetDisplayName(), "S");
  {
    TCriticalSectionGuard guard(list->Lock());
    list->UserSuppliedName = "Mine";
  }
  EXPECT_EQ(list->GetDisplayName(), "Mine");
  {
    TCriticalSectionGuard guard(list->Lock());
    list->UserSuppliedName.clear();
  }
  EXPECT_EQ(list->GetDisplayName(), "S");
}

TEST(MailingList, MatchScoreTakesEachDifferingFieldsWeightOffEighty) {
  const std::map<std::string, int> weights = {
      {"List_Post", 15},   {"X_BeenThere", 15},  {"List_Subscribe", 10}, {"List_Unsubscribe", 9},
      {"Sender", 5},       {"X_Return_Path", 5}, {"Mailing_List", 4},    {"List_Digest", 4},
      {"Errors_To", 4},    {"List_Help", 3},     {"List_Archive", 3},    {"List_Software", 1},
      {"List_Owner", 1},   {"Precedence", 1},    {"List_ID", 0}};
  const auto a = FullList();
  const auto b = FullList();
  // Equal list ids score 100, whatever case; two lists that give different
  // ids are two lists, however alike (a corpus ILUG-Social post scored 61
  // against fork.xent.com by the fields both lacked); without an id on one
  // side the fields count.
  b->List_ID = "TALK <Talk.Example.ORG>";
  EXPECT_EQ(a->MatchScore(*b), 100);
  b->List_ID = "Other <other.example.org>";
  EXPECT_EQ(a->MatchScore(*b), 0);
  EXPECT_EQ(b->MatchScore(*a), 0);
  b->List_ID.clear();
  EXPECT_EQ(a->MatchScore(*b), 80);
  int total = 0;
  for (const TMailingListHeaderField& field : kMailingListHeaderFields) {
    SCOPED_TRACE(field.Key);
    const auto other = FullList();
    other->List_ID.clear();
    other.get()->*field.Field = "different";
    const int weight = weights.at(field.Key);
    total += weight;
    const int expected = field.Field == &TMailingListFields::List_ID ? 0 : 80 - weight;
    EXPECT_EQ(a->MatchScore(*other), expected);
    EXPECT_EQ(other->MatchScore(*a), expected);
    // Case never makes a field differ.
    other.get()->*field.Field = UpperCase1252(a.get()->*field.Field);
    EXPECT_EQ(a->MatchScore(*other), field.Field == &TMailingListFields::List_ID ? 100 : 80);
  }
  EXPECT_EQ(total, 80);
  // Only fields that name a list make two lists alike: fields both lack, or
  // the list software, the digest flag and the precedence they share, do
  // not.
  TMailingList empty;
  EXPECT_EQ(a->MatchScore(empty), 0);
  EXPECT_EQ(TMailingList().MatchScore(TMailingList()), 0);
  TMailingList common, alsoCommon;
  for (TMailingList* list : {&common, &alsoCommon}) {
    list->Precedence = "bulk";
    list->List_Software = "Mailman 2.0.11";
    list->List_Digest = "no";
  }
  EXPECT_EQ(common.MatchScore(alsoCommon), 0);
  EXPECT_FALSE(common.NamesAList());
  alsoCommon.X_BeenThere = common.X_BeenThere = "talk@example.org";
  EXPECT_EQ(common.MatchScore(alsoCommon), 80);
  EXPECT_TRUE(common.NamesAList());
  // Case is the code page's letters' alone, in short texts and long ones,
  // ASCII or not.
  const struct {
    const char* One;
    const char* Other;
  } pairs[] = {
      {"<mailto:talk-list@example.org>", "<MAILTO:TALK-LIST@EXAMPLE.ORG>"},
      {"<mailto:talk-list@example.org>", "<mailto:talk-list@example.orh>"},
      {"<mailto:talk-list@example.org>", "<mailto:talk-list`example.org>"},
      {"{list-of-the-week}@example.org", "[LIST-OF-THE-WEEK]@EXAMPLE.ORG"},
      {"<mailto:l\xE9ste-de-discussion@exemple.fr>", "<MAILTO:L\xC9STE-DE-DISCUSSION@EXEMPLE.FR>"},
      {"\x9a\x9c\x9e\xff-sixteen-bytes-and-more", "\x8a\x8c\x8e\x9f-SIXTEEN-BYTES-AND-MORE"},
      {"\xe9t\xe9", "\xc9T\xc9"},
      {"\xd7-and-more-than-sixteen", "\xf7-AND-MORE-THAN-SIXTEEN"},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.One);
    const auto one = FullList();
    const auto other = FullList();
    other->List_ID.clear();
    one->List_Post = pair.One;
    other->List_Post = pair.Other;
    EXPECT_EQ(one->MatchScore(*other), SameText1252(pair.One, pair.Other) ? 80 : 65);
  }
}

TEST(MailingList, MergeFollowsTheNewMessageAndFindsTheSharedSubject) {
  auto list = MailingListOf("List-Id: <talk.example.org>\r\nSubject: [Talk] Hello");
  list->MsgCount = 1;
  list->Sender = "\"Talk owner\" <owner@example.org>";
  const auto second = MailingListOf(
      "List-Id: <talk.example.org>\r\nList-Post: <mailto:talk@example.org>\r\nSubject: [Talk] "
      "Bye");
  // A merge tells whether a header field changed.
  EXPECT_TRUE(list->MergeFrom(*second));
  EXPECT_EQ(list->SubjectLineSubstring, "[Talk] ");
  EXPECT_EQ(list->FLastSubject, "[Talk] Bye");
  EXPECT_EQ(list->List_Post, "<mailto:talk@example.org>");
  EXPECT_EQ(list->MsgCount, 2);
  // A message's fingerprint has no Sender: the one typed in stays.
  EXPECT_EQ(list->Sender, "\"Talk owner\" <owner@example.org>");
  EXPECT_EQ(list->GetDisplayName(), "talk.example.org");
  // A subject holding the substring keeps it; one without gets a new one
  // or none.
  EXPECT_TRUE(
      list->MergeFrom(*MailingListOf("List-Id: <talk.example.org>\r\nSubject: Re: [Talk] Again")));
  EXPECT_EQ(list->SubjectLineSubstring, "[Talk] ");
  EXPECT_FALSE(list->MergeFrom(*MailingListOf("List-Id: <talk.example.org>\r\nSubject: xyz")));
  EXPECT_EQ(list->SubjectLineSubstring, "");
  EXPECT_EQ(list->MsgCount, 4);
  // Replies of every list share "Re: ": never learnt as the list's text.
  list->MergeFrom(*MailingListOf("List-Id: <talk.example.org>\r\nSubject: Re: hello world"));
  list->MergeFrom(*MailingListOf("List-Id: <talk.example.org>\r\nSubject: RE: Fw: other"));
  EXPECT_EQ(list->SubjectLineSubstring, "");
  list->MergeFrom(*MailingListOf("List-Id: <talk.example.org>\r\nSubject: Re: [Talk] other"));
  EXPECT_EQ(list->SubjectLineSubstring, " other");
  auto sender = MailingListOf("List-Id: <talk.example.org>\r\nSubject: s");
  sender->Sender = "<new@example.org>";
  EXPECT_TRUE(list->MergeFrom(*sender));
  EXPECT_EQ(list->Sender, "<new@example.org>");
}

TEST(MailingList, StoredFormRoundTripsEveryStoredField) {
  TMailingList list;
  int n = 0;
  for (const TMailingListHeaderField& field : kMailingListHeaderFields)
    list.*field.Field = "v" + std::to_string(n++) + " with, \"quotes\"";
  list.SubjectLineSubstring = "[Talk] ";
  list.UserSuppliedName = "Name";
  list.UserSuppliedDiscription = "Desc";
  list.FLastSubject = "not stored";
  list.MsgCount = 42;
  list.UniqueId = 12345;
  list.SetSubscribed(kTriteNo);
  const std::string text = list.ToCommaText();
  EXPECT_EQ(text.substr(0, 40), "\"List_Software=v0 with, \"\"quotes\"\"\",\"Lis");
  EXPECT_NE(text.find(",MsgCount=42,UniqueId=12345,Subscribed=n"), std::string::npos);
  TMailingList back;
  back.FromCommaText(text);
  EXPECT_EQ(back.ToCommaText(), text);
  EXPECT_EQ(back.FLastSubject, "");
  EXPECT_EQ(back.Subscribed(), kTriteNo);

  struct Row {
    std::string text;
    std::int32_t count;
    bool keepsId;
    TTrite subscribed;
  } rows[] = {
      {"", 0, true, kTriteUnknown},
      {"MsgCount=x,UniqueId=abc,Subscribed=Y", 0, true, kTriteYes},
      {"MsgCount=7,UniqueId=0,Subscribed=N", 7, true, kTriteNo},
      {"UniqueId=2147483647,Subscribed=yes", 0, true, kTriteUnknown},
      {"UniqueId=99", 0, false, kTriteUnknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    TMailingList read;
    read.MsgCount = 5;
    const std::uint32_t id = read.UniqueId;
    read.FromCommaText(row.text);
    EXPECT_EQ(read.MsgCount, row.count);
    EXPECT_EQ(read.UniqueId == id, row.keepsId);
    EXPECT_EQ(read.Subscribed(), row.subscribed);
    EXPECT_TRUE(read.IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// The table

TEST(MailingListTable, FindsListsBySubjectAndScoreAndTellsListMail) {
  TMailingListList table;
  auto known = MailingListOf(
      "List-Id: <talk.example.org>\r\nX-BeenThere: talk@example.org\r\nPrecedence: bulk");
  known->SubjectLineSubstring = "[Talk]";
  ASSERT_EQ(table.Add(std::shared_ptr<TMailingList>(std::move(known))), 0);
  EXPECT_EQ(table.Add(nullptr), -1);

  struct Row {
    std::string header;
    int score;
    bool listMail;
  } rows[] = {
      {"Subject: [Talk] hello", 0, false},  // empty fingerprint
      {"Precedence: junk\r\nSubject: see [Talk] hello", 100, true},
      // A message that names another list is never this one's, by its
      // subject or by its other fields.
      {"List-Id: <other.example.org>\r\nPrecedence: bulk\r\nSubject: [Talk] hi", 0, true},
      {"List-Id: <other.example.org>\r\nX-BeenThere: talk@example.org", 0, true},
      {"Precedence: bulk\r\nX-BeenThere: talk@example.org", 80, false},
      {"Precedence: bulk\r\nX-BeenThere: talk@example.org\r\nList-Id: <TALK.example.org>", 100,
       true},
      // Sharing what names no list (the precedence, fields both lack) is
      // sharing nothing.
      {"Precedence: bulk\r\nX-BeenThere: other@example.org", 0, false},
      {"Precedence: LIST", 0, true},
      {"Errors-To: e@example.org", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    const auto fingerprint = MailingListOf(row.header);
    const TMailingListMatch match = table.FindBestMatch(*fingerprint);
    EXPECT_EQ(match.Score, row.score);
    EXPECT_EQ(match.List != nullptr, row.score > 0);
    EXPECT_EQ(table.LooksLikeMailingList(*fingerprint), row.listMail);
  }
  // Of two lists that match equally well the earlier is the answer.
  table.Add(std::shared_ptr<TMailingList>(
      MailingListOf("Precedence: bulk\r\nX-BeenThere: talk@example.org")));
  const auto probe =
      MailingListOf("Precedence: bulk\r\nX-BeenThere: talk@example.org\r\nSubject: x");
  const TMailingListMatch match = table.FindBestMatch(*probe);
  EXPECT_EQ(match.Score, 80);
  EXPECT_EQ(match.List, table.Items(0));
}

// Two lists of the same list software read alike in every field but their
// names: a post of ILUG-Social (easy-ham-2/00026 of the corpus) scored 61
// against the fork.xent.com list made from a fork post (easy-ham-2/00804),
// their headers as below, by the fields both lack and their "Precedence:
// bulk", and was shown, released and subscribed as a fork post. The ids
// tell them apart: each post makes its own list, and later posts of each go
// to their own.
TEST(MailingListTable, ListsOfTheSameSoftwareAreToldApartByTheirIds) {
  const std::string fork =
      "Sender: fork-admin@xent.com\r\nErrors-To: fork-admin@xent.com\r\n"
      "X-Mailman-Version: 1.1\r\nPrecedence: bulk\r\n"
      "List-Id: Friends of Rohit Khare <fork.xent.com>\r\n"
      "X-Beenthere: fork@spamassassin.taint.org\r\nSubject: Re: DBS Recommendations?";
  const std::string social =
      "Sender: social-admin@linux.ie\r\nErrors-To: social-admin@linux.ie\r\n"
      "X-Mailman-Version: 1.1\r\nPrecedence: bulk\r\n"
      "List-Id: Irish Linux Users' Group social events <social.linux.ie>\r\n"
      "X-Beenthere: social@linux.ie\r\nSubject: Re: [ILUG-Social] Re: [ILUG] Formatting a windows "
      "partition from Linux";
  TMailingListList table;
  const std::shared_ptr<TMailingList> forkList = table.AddOrMerge(*MailingListOf(fork));
  ASSERT_NE(forkList, nullptr);
  EXPECT_EQ(table.FindBestMatch(*MailingListOf(social)).Score, 0);
  const std::shared_ptr<TMailingList> socialList = table.AddOrMerge(*MailingListOf(social));
  ASSERT_NE(socialList, nullptr);
  EXPECT_NE(socialList, forkList);
  EXPECT_EQ(socialList->GetDisplayName(), "social.linux.ie");
  EXPECT_EQ(table.AddOrMerge(*MailingListOf(social + " again")), socialList);
  EXPECT_EQ(table.AddOrMerge(*MailingListOf(fork + " again")), forkList);
  EXPECT_EQ(forkList->GetListId(), "fork.xent.com");
  EXPECT_EQ(table.Count(), 2);
}

TEST(MailingListTable, AddOrMergeMakesOrMergesByScore) {
  TMailingListList table;
  const auto first = MailingListOf(
      "List-Post: <mailto:a@x>\r\nX-BeenThere: a@x\r\nList-Subscribe: s\r\nMailing-List: m\r\n"
      "Subject: one");
  const std::shared_ptr<TMailingList> made = table.AddOrMerge(*first);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->MsgCount, 1);
  EXPECT_EQ(made->UniqueId, first->UniqueId);
  EXPECT_EQ(first->MsgCount, 0);  // the fingerprint stays the caller's
  // 80 less List-Post and X-BeenThere: 50, a list of its own.
  const auto fifty = MailingListOf(
      "List-Post: <mailto:b@x>\r\nX-BeenThere: b@x\r\nList-Subscribe: s\r\nMailing-List: m");
  EXPECT_EQ(table.FindBestMatch(*fifty).Score, 50);
  EXPECT_NE(table.AddOrMerge(*fifty), made);
  EXPECT_EQ(table.Count(), 2);
  // 80 less List-Post, List-Subscribe and Mailing-List: 51, merged.
  const auto fiftyOne = MailingListOf(
      "List-Post: <mailto:c@x>\r\nX-BeenThere: a@x\r\nList-Subscribe: t\r\nMailing-List: n");
  EXPECT_EQ(table.FindBestMatch(*fiftyOne).Score, 51);
  EXPECT_EQ(table.AddOrMerge(*fiftyOne), made);
  EXPECT_EQ(made->MsgCount, 2);
  EXPECT_EQ(made->List_Post, "<mailto:c@x>");
  EXPECT_EQ(table.Count(), 2);
  // No list mail: nothing. List mail that names no list (a Precedence of
  // "list" alone) makes no list and changes none.
  EXPECT_EQ(table.AddOrMerge(*MailingListOf("Precedence: bulk\r\nSubject: x")), nullptr);
  EXPECT_EQ(table.AddOrMerge(TMailingList()), nullptr);
  TMailingListMatch listMail{made, 7};
  EXPECT_EQ(table.AddOrMerge(*MailingListOf("Precedence: list\r\nSubject: x"), &listMail),
            nullptr);
  EXPECT_EQ(listMail.List, nullptr);
  EXPECT_EQ(table.Count(), 2);
  // One its subject names is that list, left as it is.
  TMailingListList pieces;
  pieces.AddOrMerge(*MailingListOf("List-Post: <mailto:a@x>\r\nSubject: [A] one"));
  const std::shared_ptr<TMailingList> tagged =
      pieces.AddOrMerge(*MailingListOf("List-Post: <mailto:a@x>\r\nSubject: [A] two"));
  ASSERT_NE(tagged, nullptr);
  ASSERT_EQ(tagged->SubjectLineSubstring, "[A] ");
  EXPECT_EQ(pieces.AddOrMerge(*MailingListOf("Precedence: list\r\nSubject: [A] news"), &listMail),
            tagged);
  EXPECT_EQ(listMail.Score, 100);
  EXPECT_EQ(tagged->MsgCount, 2);
  EXPECT_EQ(tagged->List_Post, "<mailto:a@x>");
  EXPECT_EQ(pieces.Count(), 1);
  // A fingerprint that carries an id of the table (a random draw that met
  // one) still gives a list the table holds.
  auto clash = MailingListOf("List-Id: <other.example.org>");
  clash->UniqueId = made->UniqueId;
  const std::shared_ptr<TMailingList> added = table.AddOrMerge(*clash);
  ASSERT_NE(added, nullptr);
  EXPECT_NE(added->UniqueId, made->UniqueId);
  EXPECT_EQ(table.FindByUniqueId(added->UniqueId), added);
  EXPECT_EQ(table.FindByUniqueId(0), nullptr);
}

// The match AddOrMerge hands out with the merge is the one a walk of the
// table right after it finds (it keeps the scores of its own walk for the
// lists the merge left alone): the same list at the same place, the same
// score, over fingerprints that merge, make new lists, stop walks early by a
// subject or a list id, and are no list mail at all, and over the corpus.
TEST(MailingListTable, MatchHandedOutWithTheMergeIsTheWalkAfterIt) {
  std::vector<std::unique_ptr<TMailingList>> fingerprints;
  std::mt19937 random(35);
  const auto pick = [&](std::initializer_list<const char*> choices) {
    return std::string(choices.begin()[random() % choices.size()]);
  };
  for (int i = 0; i < 3000; ++i) {
    auto list = std::make_unique<TMailingList>();
    for (const TMailingListHeaderField& field : kMailingListHeaderFields)
      list.get()->*field.Field = pick({"", "", "a@x.example", "b@x.example"});
    list->List_ID = pick({"", "", "", "<one.example>", "<two.example>"});
    list->Precedence = pick({"", "list", "bulk"});
    list->FLastSubject = pick({"hello", "[one] news of the day", "[two] news", "Re: [one] news", ""});
    fingerprints.push_back(std::move(list));
  }
  for (const char* group : {"easy-ham-1", "spam-1"})
    for (const std::string& file : test::CorpusFiles(group))
      fingerprints.push_back(MailingListOf(test::CorpusHeaderText(file)));

  TMailingListList walked, handed;
  const auto placeIn = [](TMailingListList& table, const std::shared_ptr<TMailingList>& list) {
    const auto lists = table.Snapshot();
    return static_cast<int>(std::find(lists.begin(), lists.end(), list) - lists.begin());
  };
  int merged = 0, listMail = 0;
  for (std::size_t i = 0; i < fingerprints.size(); ++i) {
    SCOPED_TRACE(i);
    const TMailingList& fingerprint = *fingerprints[i];
    const std::shared_ptr<TMailingList> a = walked.AddOrMerge(fingerprint);
    const TMailingListMatch expected = walked.FindBestMatchOfListMail(fingerprint);
    TMailingListMatch got{std::make_shared<TMailingList>(), 7};
    const std::shared_ptr<TMailingList> b = handed.AddOrMerge(fingerprint, &got);
    ASSERT_EQ(placeIn(walked, a), placeIn(handed, b));
    ASSERT_EQ(expected.Score, got.Score);
    ASSERT_EQ(placeIn(walked, expected.List), placeIn(handed, got.List));
    merged += a != nullptr;
    listMail += expected.List != nullptr;
  }
  ASSERT_EQ(walked.Count(), handed.Count());
  for (int i = 0; i < walked.Count(); ++i) {
    const auto one = walked.Items(i), other = handed.Items(i);
    other->UniqueId = one->UniqueId;  // a new list's id is drawn at random
    EXPECT_EQ(one->ToCommaText(), other->ToCommaText());
  }
  EXPECT_GT(merged, 1000);
  EXPECT_GT(listMail, 1000);
  EXPECT_GT(walked.Count(), 10);
}

// A fingerprint merged where it lies (AddOrMergeOwn) does what its copy
// does: the same list at the same place, the same match handed out, the
// same table in the end; and the fingerprint keeps its fields. Over
// generated fingerprints that merge, make lists and are no list mail, and
// over the corpus.
TEST(MailingListTable, FingerprintMergedInPlaceActsAsItsCopy) {
  std::vector<std::unique_ptr<TMailingList>> fingerprints;
  std::mt19937 random(36);
  const auto pick = [&](std::initializer_list<const char*> choices) {
    return std::string(choices.begin()[random() % choices.size()]);
  };
  for (int i = 0; i < 2000; ++i) {
    auto list = std::make_unique<TMailingList>();
    for (const TMailingListHeaderField& field : kMailingListHeaderFields)
      list.get()->*field.Field = pick({"", "", "a@x.example", "b@x.example", "Sender <c@x.example>"});
    list->List_ID = pick({"", "", "", "<one.example>", "<two.example>"});
    list->Precedence = pick({"", "list", "bulk"});
    list->FLastSubject = pick({"hello", "[one] news of the day", "[two] news", "Re: [one] news", ""});
    list->SetSubscribed(static_cast<TTrite>(random() % 3));
    fingerprints.push_back(std::move(list));
  }
  for (const char* group : {"easy-ham-1", "spam-1"})
    for (const std::string& file : test::CorpusFiles(group))
      fingerprints.push_back(MailingListOf(test::CorpusHeaderText(file)));

  TMailingListList copied, inPlace;
  const auto placeIn = [](TMailingListList& table, const std::shared_ptr<TMailingList>& list) {
    const auto lists = table.Snapshot();
    return static_cast<int>(std::find(lists.begin(), lists.end(), list) - lists.begin());
  };
  int merged = 0;
  for (std::size_t i = 0; i < fingerprints.size(); ++i) {
    SCOPED_TRACE(i);
    TMailingList& fingerprint = *fingerprints[i];
    const std::string text = fingerprint.ToCommaText();
    const std::string subject = fingerprint.FLastSubject;
    const TTrite subscribed = fingerprint.Subscribed();
    TMailingListMatch expected, got;
    const std::shared_ptr<TMailingList> a = copied.AddOrMerge(fingerprint, &expected);
    const std::shared_ptr<TMailingList> b = inPlace.AddOrMergeOwn(fingerprint, &got);
    ASSERT_EQ(placeIn(copied, a), placeIn(inPlace, b));
    ASSERT_EQ(expected.Score, got.Score);
    ASSERT_EQ(placeIn(copied, expected.List), placeIn(inPlace, got.List));
    ASSERT_EQ(fingerprint.ToCommaText(), text);
    ASSERT_EQ(fingerprint.FLastSubject, subject);
    ASSERT_EQ(fingerprint.Subscribed(), subscribed);
    merged += a != nullptr;
  }
  ASSERT_EQ(copied.Count(), inPlace.Count());
  for (int i = 0; i < copied.Count(); ++i) {
    const auto one = copied.Items(i), other = inPlace.Items(i);
    other->UniqueId = one->UniqueId;  // an id taken already is drawn again at random
    EXPECT_EQ(one->ToCommaText(), other->ToCommaText());
    EXPECT_EQ(one->Subscribed(), other->Subscribed());
    EXPECT_EQ(one->GetDisplayName(), other->GetDisplayName());
  }
  EXPECT_GT(merged, 1000);
  EXPECT_GT(copied.Count(), 10);
}

// The walks read the known lists through an index the table keeps between
// walks (each list's key by its place; the places by field text, list id,
// subject piece, empty fields and UniqueId): a list changed since (taken
// over by Assign, merged into, read from its stored form, here or on
// another thread), another list at the same place, or fewer lists, must be
// read again, a list the table made or merged into must be read as it now
// is, and no list that can win may be left out. Checked against a
// walk written out here with MatchScore and a search of every list by
// UniqueId, over random changes with few texts: lists share texts and empty
// fields, scores tie, subject pieces are shorter and longer than four bytes,
// and ids repeat.
TEST(MailingListTable, WalksFollowEveryChangeOfTheKnownLists) {
  std::mt19937 random(108);
  const auto pick = [&](std::initializer_list<const char*> choices) {
    return std::string(choices.begin()[random() % choices.size()]);
  };
  const auto randomList = [&]() {
    auto list = std::make_unique<TMailingList>();
    // Lists of the second and third shapes share their empty fields: which
    // of them comes first decides ties.
    const unsigned shape = random() % 3;
    for (const TMailingListHeaderField& field : kMailingListHeaderFields) {
      std::string& text = list.get()->*field.Field;
      if (shape == 0 || (shape == 1 && (field.Field == &TMailingListFields::List_Post ||
                                        field.Field == &TMailingListFields::X_BeenThere)))
        text = pick({"", "", "a@x.example", "A@X.example", "b@x.example"});
      else if (shape == 2 && field.Field == &TMailingListFields::Precedence)
        text = "list";
    }
    list->List_ID = pick({"", "", "<one.example>", "<ONE.example>", "two.example"});
    list->SubjectLineSubstring = pick({"", "", "[one]", "news", "ne", "day!"});
    list->FLastSubject = pick({"hello", "[one] news of the day", "[two] news", "", "ne", "a day!"});
    return list;
  };
  const auto expectedMatch = [](TMailingListList& table, const TMailingList& fingerprint) {
    TMailingListMatch best;
    if (fingerprint.IsEmpty()) return best;
    const std::string id = fingerprint.GetListId();
    for (const std::shared_ptr<TMailingList>& known : table.Snapshot()) {
      const std::string knownId = known->GetListId();
      if (!known->SubjectLineSubstring.empty() &&
          fingerprint.FLastSubject.find(known->SubjectLineSubstring) != std::string::npos &&
          (id.empty() || knownId.empty() || SameText1252(id, knownId)))
        return TMailingListMatch{known, 100};
      const int score = known->MatchScore(fingerprint);
      if (score == 100) return TMailingListMatch{known, 100};
      if (score > best.Score) best = {known, score};
    }
    return best;
  };
  const auto expectedById = [](TMailingListList& table, std::uint32_t id) {
    for (const std::shared_ptr<TMailingList>& known : table.Snapshot())
      if (known->UniqueId == id) return known;
    return std::shared_ptr<TMailingList>();
  };
  TMailingListList table;
  for (int i = 0; i < 20; ++i) table.Add(std::shared_ptr<TMailingList>(randomList()));
  int wonByFields = 0;
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const std::shared_ptr<TMailingList> some =
        table.Items(static_cast<int>(random() % static_cast<unsigned>(table.Count())));
    std::unique_ptr<TMailingList> source = randomList();
    std::function<void()> change;
    switch (random() % 7) {
      case 0:
        change = [&] { some->Assign(*source); };
        break;
      case 5:
        // A new list at the end, or a merge into the best match.
        change = [&] { table.AddOrMerge(*source); };
        break;
      case 1:
        change = [&] { some->MergeFrom(*source); };
        break;
      case 2:
        change = [&] { some->FromCommaText(source->ToCommaText()); };
        break;
      case 3:
        // Ids that repeat: the first list in order holds it.
        source->UniqueId = 1 + random() % 4;
        change = [&] { some->Assign(*source); };
        break;
      case 4: {
        // Every list replaced by others at the same places, fewer or more.
        TMailingListList other;
        const int count = 1 + static_cast<int>(random() % 30);
        for (int i = 0; i < count; ++i) other.Add(std::shared_ptr<TMailingList>(randomList()));
        table.Clear();
        for (const auto& list : other.Snapshot()) table.Add(list);
        break;
      }
      default:
        break;
    }
    // A list of the table changes under its own lock alone, on whatever
    // thread holds it.
    if (change && random() % 2 == 0)
      std::thread(change).join();
    else if (change)
      change();
    const auto fingerprint = randomList();
    const TMailingListMatch expected = expectedMatch(table, *fingerprint);
    const TMailingListMatch got = table.FindBestMatch(*fingerprint);
    ASSERT_EQ(got.Score, expected.Score);
    ASSERT_EQ(got.List, expected.List);
    wonByFields += expected.Score > 0 && expected.Score < 100;
    const std::uint32_t id = random() % 2 == 0 ? 1 + random() % 4 : some->UniqueId;
    ASSERT_EQ(table.FindByUniqueId(id), expectedById(table, id));
  }
  // Lists won by the fields they share.
  EXPECT_GT(wonByFields, 100);
}

TEST(MailingListTable, AssignMatchesListsByIdAndKeepsDroppedListsAliveForTheirHolders) {
  TMailingListList global;
  auto a = std::make_shared<TMailingList>();
  a->List_ID = "<a.example.org>";
  auto b = std::make_shared<TMailingList>();
  b->List_ID = "<b.example.org>";
  global.Add(a);
  global.Add(b);

  TMailingListList copy;
  copy.Assign(global);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.Items(0)->UniqueId, a->UniqueId);  // the order stays
  EXPECT_NE(copy.Items(0), a);                      // a copy, not the list
  copy.Items(0)->UserSuppliedName = "Edited";
  copy.Items(0)->SetSubscribed(kTriteYes);
  auto c = std::make_shared<TMailingList>();
  c->List_ID = "<c.example.org>";
  copy.Add(c);
  const std::uint32_t bId = b->UniqueId;
  ASSERT_EQ(copy.Count(), 3);
  // The editor deletes b and says OK.
  TMailingListList edited;
  edited.Add(copy.Items(2));
  edited.Add(copy.Items(0));
  global.Assign(edited);
  ASSERT_EQ(global.Count(), 2);
  EXPECT_EQ(global.Items(1), a);  // the same object, changed in place
  EXPECT_EQ(a->UserSuppliedName, "Edited");
  EXPECT_EQ(a->Subscribed(), kTriteYes);
  EXPECT_EQ(global.Items(0)->List_ID, "<c.example.org>");
  EXPECT_EQ(global.FindByUniqueId(bId), nullptr);
  EXPECT_EQ(b->List_ID, "<b.example.org>");  // still whole for its holder
  global.Clear();
  EXPECT_EQ(global.Count(), 0);
  EXPECT_EQ(a->UserSuppliedName, "Edited");
}

TEST(MailingListTable, SavesAndLoadsTheSection) {
  TMailingListList table;
  for (const char* header :
       {"List-Id: Talk <talk.example.org>\r\nSubject: [Talk] a",
        "X-BeenThere: b@example.org\r\nList-Post: <mailto:b@example.org>\r\nSubject: b"})
    table.AddOrMerge(*MailingListOf(header))->SetSubscribed(kTriteYes);
  table.Items(1)->UserSuppliedDiscription = "with \"quotes\", commas";
  TQuorIniFile ini("", true);
  ini.WriteString(kMailingListsSection, "List9", "stale");
  table.SaveToIni(ini);
  const std::string saved = ini.SaveToStream();
  EXPECT_EQ(saved.find("stale"), std::string::npos);

  TMailingListList loaded;
  loaded.LoadFromIni(ini);
  ASSERT_EQ(loaded.Count(), 2);
  EXPECT_EQ(loaded.Items(0)->Subscribed(), kTriteYes);
  EXPECT_EQ(loaded.Items(0)->FLastSubject, "");
  TQuorIniFile again("", true);
  loaded.SaveToIni(again);
  EXPECT_EQ(again.SaveToStream(), saved);

  // Loading stops at the first empty value and drops a taken id.
  TQuorIniFile gaps("", true);
  gaps.WriteString(kMailingListsSection, "List1", "List_ID=a,UniqueId=5");
  gaps.WriteString(kMailingListsSection, "List2", "List_ID=b,UniqueId=5");
  gaps.WriteString(kMailingListsSection, "List3", "");
  gaps.WriteString(kMailingListsSection, "List4", "List_ID=c,UniqueId=6");
  TMailingListList fromGaps;
  fromGaps.LoadFromIni(gaps);
  ASSERT_EQ(fromGaps.Count(), 1);
  EXPECT_EQ(fromGaps.Items(0)->List_ID, "a");
}

TEST(MailingListTable, TheListsModuleAnswersTheHeadersQuestion) {
  InitializeListsModule();
  TEmailHeader header;
  header.ParseText("X-BeenThere: talk@example.org\r\nPrecedence: bulk\r\nSubject: [Talk] s");
  EXPECT_FALSE(header.IsKnownMailingList());
  auto known = header.GetMailingList();
  known->SubjectLineSubstring = "[Talk]";
  GlobalMailingListList()->Add(std::shared_ptr<TMailingList>(std::move(known)));
  EXPECT_TRUE(header.IsKnownMailingList());
  FinalizeListsModule();
  EXPECT_EQ(GlobalMailingListList(), nullptr);
  EXPECT_FALSE(header.IsKnownMailingList());
}

// ---------------------------------------------------------------------------
// The corpus

// Python reads List-Id, List-Post, List-Subscribe and List-Unsubscribe of
// each file named on its input (compat32, the values unfolded and their
// encoded words decoded) and takes the pieces the getters give. One line per
// file: the five pieces, tab-separated, in getter order.
const char* const kPythonListFields = R"PY(
import re, sys
from email.header import decode_header
from email.parser import BytesHeaderParser
from email.policy import compat32

CTL = ''.join(map(chr, range(33)))

def value(m, name):
    v = m.get(name)
    if v is None:
        return ''
    v = re.sub(r'\r?\n', '', str(v).strip(CTL))
    try:
        out = b''
        for text, charset in decode_header(v):
            out += text if isinstance(text, bytes) else text.encode('latin-1', 'replace')
        return out.decode('latin-1')
    except Exception:
        return v

def between(text, start, end):
    i = text.find(start)
    if i < 0:
        return None
    j = text.find(end, i + len(start))
    return None if j < 0 else text[i + len(start):j]

def mailto(text):
    i = text.lower().find('mailto:')
    if i < 0:
        return ''
    j = text.find('>', i + 7)
    return '' if j < 0 else text[i + 7:j]

def entry(text, lower):
    for letter in (lower, lower.upper()):
        piece = between(text, '<' + letter, '>')
        if piece is not None:
            return (letter + piece).strip(CTL)
    return ''

for path in sys.stdin.read().split('\n'):
    if not path:
        continue
    with open(path, 'rb') as f:
        m = BytesHeaderParser(policy=compat32).parse(f)
    lid = value(m, 'List-Id')
    piece = between(lid, '<', '>')
    unsub = value(m, 'List-Unsubscribe')
    out = [(lid if piece is None else piece).strip(CTL), mailto(value(m, 'List-Post')),
           mailto(value(m, 'List-Subscribe')).split('?')[0], entry(unsub, 'h'), entry(unsub, 'm')]
    print('\t'.join(x.replace('\t', ' ') for x in out))
)PY";

TEST(MailingListCorpus, GettersAgreeWithPythonsEmail) {
  const std::vector<std::string> files = test::CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  std::string names;
  for (const std::string& file : files) names += file + "\n";
  const test::CommandResult python = test::RunPython(kPythonListFields, names);
  ASSERT_EQ(python.ExitCode, 0) << python.Output;
  const std::vector<std::string> lines = test::OutputLines(python.Output);
  ASSERT_EQ(lines.size(), files.size());
  int withList = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto list = MailingListOf(test::CorpusHeaderText(files[i]));
    std::string mine;
    int n = 0;
    for (std::string piece :
         {list->GetListId(), list->GetPostAddress(), list->GetSubscribeAddress(),
          list->GetUnsubscribeUrl(), list->GetUnsubscribeMailto()}) {
      std::replace(piece.begin(), piece.end(), '\t', ' ');
      if (n++ > 0) mine += '\t';
      mine += piece;
    }
    if (!list->GetListId().empty()) ++withList;
    EXPECT_EQ(mine, lines[i]) << files[i];
  }
  EXPECT_GT(withList, 1000);
}

// The table made from one group in file order: each list gathers the
// messages of one list id, apart from the few that came into a list whose
// fields looked like theirs (a list loses its id for a while when a message
// without one is merged into it, its fields following its newest message).
// Saved, loaded and saved again it gives the same bytes.
TEST(MailingListCorpus, OneGroupGathersEachListIdInOneList) {
  const std::vector<std::string> files = test::CorpusFiles("easy-ham-1");
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  TMailingListList table;
  // Per list: how many of its messages carry each list id.
  std::map<std::uint32_t, std::map<std::string, int>> idsByList;
  std::set<std::string> allIds;
  int listMessages = 0;
  for (const std::string& file : files) {
    const auto fingerprint = MailingListOf(test::CorpusHeaderText(file));
    const std::shared_ptr<TMailingList> list = table.AddOrMerge(*fingerprint);
    if (!list) continue;
    ++listMessages;
    const std::string listId = LowerCase1252(fingerprint->GetListId());
    if (listId.empty()) continue;
    ++idsByList[list->UniqueId][listId];
    allIds.insert(listId);
  }
  int strays = 0;
  std::set<std::string> dominantIds;
  for (const auto& [id, ids] : idsByList) {
    int all = 0, most = 0;
    std::string dominant;
    for (const auto& [listId, count] : ids) {
      all += count;
      if (count > most) {
        most = count;
        dominant = listId;
      }
    }
    EXPECT_TRUE(dominantIds.insert(dominant).second) << "two lists for " << dominant;
    for (const auto& [listId, count] : ids)
      if (listId != dominant)
        std::cout << count << " of " << listId << " in the list of " << dominant << "\n";
    strays += all - most;
  }
  std::cout << "easy-ham-1: " << listMessages << " list messages, " << table.Count() << " lists, "
            << allIds.size() << " list ids, " << strays << " in the list of another id\n";
  // 53 more carry "Precedence: list" alone: they name no list and make
  // none.
  EXPECT_EQ(listMessages, 1642);
  EXPECT_EQ(allIds.size(), 18u);
  EXPECT_LE(strays, 3);

  TQuorIniFile ini("", true);
  table.SaveToIni(ini);
  TMailingListList loaded;
  loaded.LoadFromIni(ini);
  EXPECT_EQ(loaded.Count(), table.Count());
  TQuorIniFile again("", true);
  loaded.SaveToIni(again);
  EXPECT_EQ(again.SaveToStream(), ini.SaveToStream());
}

}  // namespace
}  // namespace halvorn
