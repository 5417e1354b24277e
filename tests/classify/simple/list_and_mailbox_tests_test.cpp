// The black/white, mailing-list and mailbox tests: their judgements and
// explanations, their descriptions and their sections in the rules file.
#include "classify/simple/list_and_mailbox_tests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "classify/simple/simple_tests_support.h"
#include "classify/test_factory.h"
#include "foundation/files/quor_ini_file.h"
#include "lists/mailing_lists.h"
#include "message/account_test_support.h"

namespace halvorn {
namespace {

using test::ExplanationLines;
using test::Lines;
using test::MessageFromBytes;
using test::StandardTrite;

// The number given to the black/white and mailbox tests here. The first records its answer on the
// message under it; the second is expected to leave it unknown.
constexpr std::int32_t kListTestNumber = 800;

// The header is passed without its last line break, which is added here. The helper writes a
// Subject of its own, so a case that needs a particular subject has to build its message directly.
TEmailMsgRef HeaderMessage(const std::string& header) {
  return MessageFromBytes(header + "\r\nSubject: s\r\n\r\nbody\r\n");
}

// A global mailing-list table for the object's lifetime.
class ScopedMailingLists {
 public:
  // Both members are initialised before the body runs, so the former table is already held in FOld
  // when the new one takes its place.
  ScopedMailingLists() : FOld(GlobalMailingListList()) { SetGlobalMailingListList(FTable); }
  ~ScopedMailingLists() { SetGlobalMailingListList(FOld); }
  TMailingListList* operator->() const { return FTable.get(); }

 private:
  // Shared ownership keeps the former table alive while it is not the global one. Nested scopes
  // restore correctly because they end in reverse order.
  std::shared_ptr<TMailingListList> FOld;
  std::shared_ptr<TMailingListList> FTable = std::make_shared<TMailingListList>();
};

// The section the test writes, as text.
template <class T>
std::string SectionText(T& test) {
  // The ini object starts without content, so the text returned holds just what this one test
  // saved.
  TQuorIniFile ini("", true);
  test.SaveToIni(ini);
  return ini.SaveToStream();
}

// A test of the class loaded from the section text; the text it writes
// again.
template <class T>
std::string Reloaded(const std::string& text, const std::string& name) {
  // The name has to be set before loading, because a test finds its section by it: the name "X"
  // reads "[Test-X]". Comparing the result with the text passed in shows whether any saved setting
  // got lost on the way.
  TQuorIniFile ini("", true);
  ini.LoadFromStream(text);
  T test;
  test.SetName(name);
  test.LoadFromIni(ini);
  return SectionText(test);
}

// Checks the verdict stored on the message against the kind the test looks for, then the
// descriptions, the abort flag and the cache.
TEST(BlackWhiteTest, PassesTheKindOfMessageItLooksFor) {
  struct Row {
    bool wanted;
    // Upper-case "Y" counts like "y". An empty or unknown verdict fails whichever kind is wanted,
    // so a false answer alone does not mean the opposite verdict; the second explanation line
    // tells the cases apart.
    std::string verdict;  // the side record's "UserWanted"
    bool result;
    std::string line;
  } rows[] = {
      {true, "y", true, "The email has been whitelisted"},
      {true, "Y", true, "The email has been whitelisted"},
      {true, "n", false, "The email has been blacklisted"},
      {true, "", false, "The email has not been whitelisted or blacklisted"},
      {false, "n", true, "The email has been blacklisted"},
      {false, "y", false, "The email has been whitelisted"},
      {false, "x", false, "The email has not been whitelisted or blacklisted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.wanted) + " " + row.verdict);
    TBlackWhiteTest test;
    test.SetName("BW");
    test.SetStandardTestNum(kListTestNumber);
    test.SetUserWanted(row.wanted);
    const TEmailMsgRef msg = HeaderMessage("From: a@example.org");
    // The verdict has to be on the message before it is judged, since a later change no longer
    // reaches the cached answer.
    msg->SetInfoValue(TEmailInfoKey::UserWanted, row.verdict);
    EXPECT_EQ(test.Evaluate(*msg, nullptr), row.result);
    // The parentheses around the expected lines are needed: the preprocessor would otherwise split
    // the braced list at its comma and pass the macro too many arguments.
    EXPECT_EQ(ExplanationLines(test),
              (Lines{std::string("9 <br>email ") + (row.result ? "passed" : "failed") +
                         " Black/White List Test: \"BW\".",
                     "9 <br>" + row.line}));
    EXPECT_EQ(StandardTrite(*msg, kListTestNumber), TriteFromBool(row.result));
  }
  TBlackWhiteTest test;
  EXPECT_EQ(test.Describe(), "the email has been whitelisted (flagged as definitely wanted)");
  test.SetUserWanted(false);
  EXPECT_EQ(test.Describe(), "the email has been blacklisted (flagged as definitely not wanted)");
  // A set abort flag answers false and records nothing; a message judged
  // before answers from the cache.
  const TEmailMsgRef msg = HeaderMessage("From: a@example.org");
  // The test now looks for blacklisted mail, so "n" would pass. The false answer under the abort
  // flag can therefore come only from the abort.
  msg->SetInfoValue(TEmailInfoKey::UserWanted, "n");
  const std::atomic<bool> stop{true};
  EXPECT_FALSE(test.Evaluate(*msg, &stop));
  EXPECT_EQ(test.LastMsgKey(), -1);
  EXPECT_TRUE(test.Evaluate(*msg, nullptr));
  // Judged anew, "y" would fail a test that looks for blacklisted mail. The answer stays true
  // because it comes from the earlier evaluation.
  msg->SetInfoValue(TEmailInfoKey::UserWanted, "y");
  EXPECT_TRUE(test.Evaluate(*msg, nullptr));
}

// Judges messages that match the known list fully, partly or not at all, under the three
// subscription settings, and then checks the descriptions.
TEST(MailingListTest, JudgesByTheMatchAndTheSubscription) {
  // One list object serves all the passes below, so anything a judgement merged into it would
  // carry over to later rows; the message count is checked after the loop for that reason.
  auto known = std::make_shared<TMailingList>();
  known->List_Post = "<mailto:a@x>";
  known->X_BeenThere = "a@x";
  known->List_Subscribe = "s";
  known->Mailing_List = "m";
  known->UserSuppliedName = "Known";
  known->SubjectLineSubstring = "[Known]";
  known->SetSubscribed(kTriteYes);

  struct Row {
    std::string header;
    bool listMail;
    Lines lines;     // after the headline
    // The expected answer is worked out from this state. For a list with kTriteYes the test passes
    // when set to yes or to unknown, and fails when set to no.
    TTrite subscribed;  // the judged list's state
    bool withKnown = true;
  } rows[] = {
      {"Precedence: bulk", false, {"4 <br>email had no list information attatched."}, kTriteUnknown},
      // No known list: the message's own, never subscribed yet.
      {"List-Id: Talk <talk.example.org>",
       true,
       {"5 <br>email came from mailing list \"talk.example.org\"."},
       kTriteUnknown,
       false},
      {"Precedence: bulk\r\nSubject: [Known] news",
       true,
       {"5 <br>email came from mailing list \"Known\".", "9 <br>You are subscribed to this list."},
       kTriteYes},
      // 80 less List-Post, List-Subscribe and Mailing-List.
      {"List-Post: <mailto:c@x>\r\nX-BeenThere: a@x\r\nList-Subscribe: t\r\nMailing-List: n",
       true,
       {"5 <br>email appears to have come from mailing list \"Known\" (matched 51%).",
        "5 <br>Updating Mailing list info.", "9 <br>You are subscribed to this list."},
       kTriteYes},
      // 80 less List-Post and X-BeenThere.
      {"List-Post: <mailto:b@x>\r\nX-BeenThere: b@x\r\nList-Subscribe: s\r\nMailing-List: m",
       true,
       {"5 <br>email appears to have come from mailing list similar to \"Known\" (matched 50%).",
        "5 <br>Created new mailing list entry for b@x", "9 <br>You are subscribed to this list."},
       kTriteYes},
  };
  for (const Row& row : rows) {
    // kTriteUnknown sets no condition on the subscription, so any mailing-list message passes
    // under it.
    for (const TTrite only : {kTriteYes, kTriteNo, kTriteUnknown}) {
      SCOPED_TRACE(row.header + " / " + TriteToChar(only));
      ScopedMailingLists lists;
      if (row.withKnown) lists->Add(known);
      TMailingListTest test;
      test.SetName("ML");
      test.SetSubscribedOnly(only);
      // Built without HeaderMessage because one row brings its own Subject, whose "[Known]" is
      // what identifies the list.
      const TEmailMsgRef msg = MessageFromBytes(row.header + "\r\n\r\nbody\r\n");
      const bool expected =
          row.listMail && (only == kTriteUnknown || only == row.subscribed);
      EXPECT_EQ(test.Evaluate(*msg, nullptr), expected);
      Lines lines = row.lines;
      // The headline depends on the setting as well as on the row, so it is put in front of a copy
      // of the row's lines.
      lines.insert(lines.begin(), std::string("9 <br>email ") + (expected ? "passed" : "failed") +
                                      " Mailing List Test: \"ML\".");
      EXPECT_EQ(ExplanationLines(test), lines);
      EXPECT_EQ(lists->Count(), row.withKnown ? 1 : 0);  // the test adds no list
      // One bulk opinion per mailing-list message, whatever the answer.
      TCriticalSectionGuard guard(msg->MessageLock());
      // An assertion that ends the test, as the first item is read next. A message from a list
      // that fails only on its subscription still gets its bulk opinion.
      ASSERT_EQ(msg->Probabilities().Count(), row.listMail ? 1 : 0);
      if (row.listMail) {
        EXPECT_EQ(msg->Probabilities().Items(0).Name, "TMailingListTest ML");
        EXPECT_EQ(msg->Probabilities().Items(0).Percentage(Mc_Bulk), 100);
      }
    }
  }
  EXPECT_EQ(known->MsgCount, 0);  // the test merges nothing

  ScopedMailingLists lists;
  lists->Add(known);
  TMailingListTest test;
  // A new test starts with one true positive for bulk, before it has judged anything.
  EXPECT_EQ(test.Stats().Category(Mc_Bulk).TruePositives, 1u);
  EXPECT_EQ(test.Describe(), "the email claims to come from a mailing list.");
  test.SetSubscribedOnly(kTriteYes);
  EXPECT_EQ(test.Describe(),
            "the email comes from a mailing list and that mailing list has been whitelisted");
  test.SetSubscribedOnly(kTriteNo);
  EXPECT_EQ(test.Describe(),
            "the email comes from a mailing list and that mailing list has been blacklisted");
  // Once a list is chosen by its id, the description names that list and the subscription setting,
  // still kTriteNo here, no longer shows in it.
  test.SetUniqueListId(static_cast<std::int32_t>(known->UniqueId));
  EXPECT_EQ(test.Describe(), "the email was sent from the list \"Known\"");
}

class MailBoxTestTest : public ::testing::Test {
 protected:
  // Sets up two mailboxes under one local account. FScope is declared first, so it exists before
  // the accounts are added and is destroyed after the two references are released.
  MailBoxTestTest() {
    const TLocalAccountRef local = GlobalLocalAccounts().Add("L1");
    FBob = local->RemoteAccounts->Add("BOB1");
    FBob->SetEmailAddress("bob@example.org");
    FCarol = local->RemoteAccounts->Add("CAROL1");
    FCarol->SetEmailAddress("carol@example.org");
  }
  test::GlobalAccountsScope FScope;
  TRemoteAccountRef FBob;
  TRemoteAccountRef FCarol;
};

TEST_F(MailBoxTestTest, PassesMailOfTheSelectedMailboxesAndForgetsGoneOnes) {
  TMailBoxTest test;
  test.SetName("MB");
  test.SetStandardTestNum(kListTestNumber);
  TStringList ids;
  // Three kinds of id: "bob1" differs from its account in case only, "GONE" has no account, and
  // "CAROL1" fits exactly. Judging ignores case, so mail of BOB1 passes, and GONE passes too
  // because its id is in the list; only the wording changes when no address can be shown.
  ids.SetCommaText("bob1,GONE,CAROL1");
  test.SetUniqueIds(ids);
  struct Row {
    std::string account;
    bool result;
    std::string line;
  } rows[] = {
      {"BOB1", true, "5 <br>email came from mailbox \"bob@example.org\"."},
      {"CAROL1", true, "5 <br>email came from mailbox \"carol@example.org\"."},
      {"GONE", true, "5 <br>email came from mailbox found in list."},
      {"OTHER", false, "5 <br>email didn't come from mailbox any found in list."},
      {"", false, "5 <br>email didn't come from mailbox any found in list."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.account);
    const TEmailMsgRef msg = HeaderMessage("From: a@example.org");
    msg->SetInfoValue(TEmailInfoKey::RemoteAccountId, row.account);
    EXPECT_EQ(test.Evaluate(*msg, nullptr), row.result);
    EXPECT_EQ(ExplanationLines(test),
              (Lines{std::string("9 <br>email ") + (row.result ? "passed" : "failed") +
                         " Mailbox Test: \"MB\".",
                     row.line}));
    // Nothing is recorded under the test's number.
    EXPECT_EQ(StandardTrite(*msg, kListTestNumber), kTriteUnknown);
  }
  EXPECT_EQ(test.UniqueIds().CommaText(), "bob1,GONE,CAROL1");  // judging never prunes
  // "bob1" names no account (ids are exact there): the description and
  // validation drop it with GONE.
  EXPECT_EQ(test.Describe(), "email came from the mailbox: carol@example.org. ");
  // Describing the test changed it: three ids went in and one is left. The judging above must
  // therefore come first, or the BOB1 and GONE rows would fail.
  EXPECT_EQ(test.UniqueIds().CommaText(), "CAROL1");
  ids.SetCommaText("BOB1,CAROL1");
  test.SetUniqueIds(ids);
  EXPECT_EQ(test.Describe(),
            "email came from one of the following mailboxes: bob@example.org, "
            "carol@example.org. ");
  // With the accounts gone, neither id names a mailbox any more. Validation drops both and then
  // finds the list empty.
  GlobalLocalAccounts().Clear();
  EXPECT_EQ(test.Validate(), "no mailboxes were selected.");
  EXPECT_EQ(test.Describe(),
            "This Test IS INCOMPLETE/INVALID because no mailboxes were selected..");
}

TEST(ListAndMailboxTests, SectionsRoundTripAndMissingOrMalformedValuesKeepTheCurrentOnes) {
  TBlackWhiteTest blackWhite;
  blackWhite.SetName("BW");
  // Set to false because true is the default; a reload that ignored the saved value would
  // otherwise go unnoticed.
  blackWhite.SetUserWanted(false);
  const std::string bw = SectionText(blackWhite);
  // The line breaks on both sides make the search match a whole line, not part of a longer key or
  // value.
  EXPECT_NE(bw.find("\r\nUserWanted=0\r\n"), std::string::npos);
  EXPECT_EQ(Reloaded<TBlackWhiteTest>(bw, "BW"), bw);

  TMailingListTest mailingList;
  mailingList.SetName("ML");
  mailingList.SetSubscribedOnly(kTriteNo);
  mailingList.SetUniqueListId(12345);
  const std::string ml = SectionText(mailingList);
  EXPECT_NE(ml.find("\r\nSubscribedOnly=n\r\nUniqueListId=12345\r\n"), std::string::npos);
  EXPECT_EQ(Reloaded<TMailingListTest>(ml, "ML"), ml);

  TMailBoxTest mailBox;
  mailBox.SetName("MB");
  TStringList ids;
  // The second id contains a blank, so the comma text has to quote it to keep it one entry when it
  // is read back.
  ids.SetCommaText("A1,\"with blank\"");
  mailBox.SetUniqueIds(ids);
  const std::string mb = SectionText(mailBox);
  EXPECT_NE(mb.find("\r\nUniqueIds=A1,\"with blank\"\r\n"), std::string::npos);
  EXPECT_EQ(Reloaded<TMailBoxTest>(mb, "MB"), mb);

  // Damaged values: the defaults stay.
  const std::string damaged =
      "[Test-X]\r\nClassName=TMailingListTest\r\nUserWanted=yes\r\nSubscribedOnly=maybe\r\n"
      "UniqueListId=12x\r\n";
  TQuorIniFile ini("", true);
  ini.LoadFromStream(damaged);
  TBlackWhiteTest bwDamaged;
  bwDamaged.SetName("X");
  bwDamaged.LoadFromIni(ini);
  EXPECT_TRUE(bwDamaged.UserWanted());
  TMailingListTest mlDamaged;
  mlDamaged.SetName("X");
  // Neither value is the default, so the checks below tell a setting that was kept from one that
  // was reset. "12x" is rejected as a whole, not read as 12.
  mlDamaged.SetUniqueListId(7);
  mlDamaged.SetSubscribedOnly(kTriteNo);
  mlDamaged.LoadFromIni(ini);
  EXPECT_EQ(mlDamaged.SubscribedOnly(), kTriteNo);
  EXPECT_EQ(mlDamaged.UniqueListId(), 7);
  TMailBoxTest mbMissing;
  mbMissing.SetName("X");
  // Two ids are set first, so the count of zero shows that loading emptied the list. A section
  // without UniqueIds clears the selection, whereas the malformed values above leave the settings
  // alone.
  mbMissing.SetUniqueIds(ids);
  mbMissing.LoadFromIni(ini);
  EXPECT_EQ(mbMissing.UniqueIds().Count(), 0);

  // The factory has to know these classes by the same name they report themselves, or a section's
  // ClassName could not be turned back into its test.
  for (const char* name : {"TBlackWhiteTest", "TMailingListTest", "TMailBoxTest"}) {
    SCOPED_TRACE(name);
    const auto made = CreateTestFromClassName(name);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->ClassName(), name);
  }
}

}  // namespace
}  // namespace halvorn
