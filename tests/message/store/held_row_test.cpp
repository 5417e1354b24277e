// The held row: what the viewer lists of a held message, kept in its
// property line and read back by the queue's load through the index.
#include "message/store/held_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/email_msg.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "message/store/repository_test_support.h"

namespace halvorn {
namespace {

// Texts from mail may hold anything: the property line's own separators,
// the row's, escapes, line breaks and bytes above 127.
TEST(HeldRowTest, EveryFieldSurvivesTheTextForm) {
  const std::vector<std::string> hostile = {"",
                                            "plain",
                                            "a,b",
                                            "say \"hi\"",
                                            "x=y",
                                            "a|b|c",
                                            "100%",
                                            "%41 not an escape",
                                            "two\r\nlines",
                                            std::string("nul\0byte", 8),
                                            "Gr\xFC\xDF"
                                            "e",
                                            " leading and trailing ",
                                            "<b>markup</b>"};
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    THeldRow row;
    row.Banned = true;
    row.ListMail = true;
    row.Danger = 29;
    row.Guess = Mc_Personal;
    row.UserCategory = Mc_Hoax;
    row.HasSpamProb = true;
    row.SpamProb = text;
    row.SpamProbOrig = text;
    row.To = text;
    row.From = text;
    row.Subject = text;
    row.Received = 46000.123456789;
    const std::string stored = HeldRowText(row);
    // One property value: nothing the property line's comma text would
    // split or quote.
    EXPECT_EQ(stored.find_first_of(",\"=\r\n "), std::string::npos) << stored;
    const std::optional<THeldRow> back = ParseHeldRow(stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Subject, text);
    EXPECT_EQ(back->To, text);
    EXPECT_EQ(back->From, text);
    EXPECT_EQ(back->SpamProb, text);
    EXPECT_EQ(back->SpamProbOrig, text);
    EXPECT_TRUE(back->HasSpamProb);
    EXPECT_FALSE(back->HasSpamProbOrig);
    EXPECT_TRUE(back->Banned);
    EXPECT_FALSE(back->Images);
    EXPECT_TRUE(back->ListMail);
    EXPECT_EQ(back->Danger, 29);
    EXPECT_EQ(back->Guess, Mc_Personal);
    EXPECT_EQ(back->UserCategory, Mc_Hoax);
    ASSERT_TRUE(back->Received);
    EXPECT_NEAR(*back->Received, 46000.123456789, 1e-8);
  }
  // No Received time stays none.
  EXPECT_FALSE(ParseHeldRow(HeldRowText(THeldRow{}))->Received);
}

TEST(HeldRowTest, ATextThatIsNoWholeRowIsMadeAgain) {
  const std::string good = HeldRowText(THeldRow{});
  for (const std::string& text :
       {std::string(), std::string("r0") + good.substr(2),
        // A row of an earlier build kept its subject in the sender's charset.
        std::string("r1") + good.substr(2), good.substr(0, good.size() - 2),
        good + "|extra", std::string("r1|000|x|8|0|0||0|||||||."),
        good.substr(0, 10) + "%G" + good.substr(10),
        std::string("r1|000|99999999999|8|0|0||0|||||||.")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseHeldRow(text));
  }
}

TEST(HeldRowTest, StatusTakesTheFirstRuleThatApplies) {
  struct Case {
    bool Banned, Images, ListMail;
    int Danger;
    int Icon;
  };
  const Case cases[] = {{true, true, true, 50, 1},
                        {false, true, true, 6, 3},
                        {false, true, true, 5, 4},
                        {false, false, true, 0, 2},
                        {false, false, false, 5, 0}};
  for (const Case& c : cases) {
    THeldRow row;
    row.Banned = c.Banned;
    row.Images = c.Images;
    row.ListMail = c.ListMail;
    row.Danger = c.Danger;
    EXPECT_EQ(row.StatusIcon(), c.Icon) << c.Banned << c.Images << c.ListMail << c.Danger;
  }
}

class HeldRowStoreTest : public test::RepositoryTest {};

// Held, the message carries its row in its property line; the next start's
// load has it in the index without reading the message; released, it goes.
TEST_F(HeldRowStoreTest, HoldingKeepsTheRowWhereTheLoadReadsIt) {
  TMessageRepository& repo = GetMailStore().Repository();
  TEmailMsgRef msg = TEmailMsg::Create(repo.ProcessedIncoming());
  msg->SetText(test::MailText("Row kept", "row@example"));
  ASSERT_TRUE(msg->SaveToFile());
  ASSERT_TRUE(msg->SendToPendhold("held"));
  ASSERT_TRUE(msg->SaveToFile());
  const std::string file = msg->GetFileName();
  EXPECT_FALSE(test::FilePropertiesOf(test::ReadFileBytes(file)).Values(kPropHeldRow).empty());
  msg.reset();

  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  TMessageRepository& again = GetMailStore().Repository();
  ASSERT_EQ(again.Pendhold()->Count(), 1);
  TEmailMsgRef loaded = again.Pendhold()->Items(0);
  const std::optional<THeldRow> row = GetMailStore().HeldRowOf(loaded);
  EXPECT_FALSE(loaded->IsLoaded());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Subject, "Row kept");

  TMailStore::TBatch batch(GetMailStore());
  ASSERT_TRUE(GetMailStore().Release(batch, loaded));
  ASSERT_EQ(batch.Commit(), "");
  EXPECT_EQ(test::FilePropertiesOf(test::ReadFileBytes(loaded->GetFileName())).Values(kPropHeldRow),
            "");
  EXPECT_FALSE(GetMailStore().HeldRowOf(loaded));
}

// A message held by an earlier build has no row in its file: the user's
// category makes it, and the one batch keeps row and side record together.
TEST_F(HeldRowStoreTest, ACategoryForAMessageWithoutARowKeepsRowAndRecord) {
  TMessageRepository& repo = GetMailStore().Repository();
  TEmailMsgRef msg = TEmailMsg::Create(repo.ProcessedIncoming());
  msg->SetText(test::MailText("Chosen", "choose@example"));
  ASSERT_TRUE(msg->SaveToFile());
  ASSERT_TRUE(msg->SendToPendhold("held"));
  msg->SetProperty(kPropHeldRow, "");
  ASSERT_TRUE(msg->SaveToFile());
  msg.reset();

  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  ASSERT_EQ(GetMailStore().Repository().Pendhold()->Count(), 1);
  TEmailMsgRef held = GetMailStore().Repository().Pendhold()->Items(0);
  TMailStore::TBatch batch(GetMailStore());
  ASSERT_TRUE(GetMailStore().SetHeldCategory(batch, held, Mc_Personal));
  ASSERT_EQ(batch.Commit(), "");
  const std::optional<THeldRow> kept = ParseHeldRow(
      test::FilePropertiesOf(test::ReadFileBytes(held->GetFileName())).Values(kPropHeldRow));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Subject, "Chosen");
  EXPECT_EQ(kept->UserCategory, Mc_Personal);
  EXPECT_EQ(kept->Category(), Mc_Personal);
  EXPECT_EQ(held->GetInfoValue(TEmailInfoKey::PendholdCategory), std::to_string(Mc_Personal));
}

}  // namespace
}  // namespace halvorn
