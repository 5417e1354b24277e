// Held mail on the whole road, in a network namespace of the test's own:
// Dovecot holds three messages, the real download thread fetches them, the
// incoming processing thread runs the built-in rule (a banned sender's mail
// is held), and the user opens the held-mail viewer (offscreen), reads the
// first held message's pages, releases it, deletes the second with removal
// from the server on, as the Options page shows, and categorises the third
// as spam. The check for mail the deletion starts removes the second from
// Dovecot; Python's poplib then gets the released message from the local
// POP3 server, equal to Dovecot's copy but for what processing adds, and
// never the deleted one. The third expires on the test clock: its subject
// joins the banned subject lines, and the next check for mail removes it
// from Dovecot.
#include "ui/view_pendhold_form.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeWidget>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/time/clock.h"
#include "lists/file_extensions.h"
#include "lists/phrases_list.h"
#include "message/msg_category.h"
#include "message/processing_options.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "platform/qt_text.h"
#include "processing/categorisation_worker.h"
#include "processing/held_mail_expiry.h"
#include "processing/processing_test_support.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"
#include "ui/halvorn_mail_support.h"

namespace halvorn {
namespace {

constexpr const char* kFlowBanned = "foe@banned.example";

// name -> text, as Dovecot serves them (in name order).
const std::map<std::string, std::string>& FlowFixtures() {
  static const std::map<std::string, std::string> fixtures = {
      {"1-plain.eml",
       "From: Friend <friend@example.org>\r\nTo: alice@example.net\r\n"
       "Subject: Lunch on Friday\r\nMessage-ID: <plain@flow.example>\r\n"
       "Date: Mon, 2 Mar 2026 10:00:00 +0000\r\n\r\nShall we meet at noon?\r\n"},
      {"2-release.eml",
       "From: Foe <foe@banned.example>\r\nTo: alice@example.net\r\n"
       "Subject: Your invoice, really\r\nMessage-ID: <release@flow.example>\r\n"
       "Date: Mon, 2 Mar 2026 10:05:00 +0000\r\n\r\nThe invoice the user wants after all.\r\n"
       "A second line.\r\n"},
      {"3-delete.eml",
       "From: Foe <foe@banned.example>\r\nTo: alice@example.net\r\n"
       "Subject: You have been selected\r\nMessage-ID: <delete@flow.example>\r\n"
       "Date: Mon, 2 Mar 2026 10:10:00 +0000\r\n\r\nClaim your prize now.\r\n"},
      {"4-expire.eml",
       "From: Foe <foe@banned.example>\r\nTo: alice@example.net\r\n"
       "Subject: Limited offer ends soon\r\nMessage-ID: <expire@flow.example>\r\n"
       "Date: Mon, 2 Mar 2026 10:15:00 +0000\r\n\r\nOnly today.\r\n"},
  };
  return fixtures;
}

std::string MessageIdOf(const std::string& text) {
  const std::size_t at = text.find("Message-ID: <");
  return at == std::string::npos ? std::string()
                                  : text.substr(at + 13, text.find('>', at) - at - 13);
}

class ViewPendholdFlow : public test::DownloadFixture {
 protected:
  void SetUp() override {
    test::DownloadFixture::SetUp();
    test::EnsureQtApplication();
    FModules = std::make_unique<test::ProcessingModules>();
    // The Options page shows in Power User mode.
    UiMode.store(kUiModePowerUser);
  }
  void TearDown() override {
    platform::SetMessageDlgAnswerHook({});
    SetPendholdCategoriser({});
    UiMode.store(kUiModeLite);
    FModules.reset();
    test::DownloadFixture::TearDown();
  }

  void ProcessAll() {
    test::IncomingThreadHarness harness;
    auto extensions = std::make_shared<TFileExtensionList>();
    extensions->LoadBuiltIn();
    harness.Thread().SetFileExtensionList(extensions);
    harness.Thread().Resume();
    EXPECT_TRUE(harness.RunUntilIdle());
  }

  static QTreeWidgetItem* ItemWithSubject(TViewPendholdForm& form, const std::string& subject) {
    for (int i = 0; i < form.ListView1->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = form.ListView1->topLevelItem(i);
      if (platform::ToCodePage1252(item->text(5)).find(subject) != std::string::npos) return item;
    }
    return nullptr;
  }

  static void SelectOnly(TViewPendholdForm& form, QTreeWidgetItem* item) {
    form.ListView1->clearSelection();
    form.ListView1->setCurrentItem(item);
    item->setSelected(true);
    form.RefreshDisplay();
  }

  std::unique_ptr<test::ProcessingModules> FModules;
};

TEST_F(ViewPendholdFlow, ReleasedReachesTheReaderAndDeletedLeavesTheServer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (test::DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  StartMailServers({{"alice", "pw"}});
  if (HasFatalFailure()) return;
  for (const auto& [name, text] : FlowFixtures())
    ASSERT_TRUE(FDovecot->AddMessage("alice", name, text));
  std::map<std::string, test::ServerMessage> served;  // by Message-ID
  for (const test::ServerMessage& message : ServerMessages("alice", "pw"))
    served[MessageIdOf(message.Text)] = message;
  ASSERT_EQ(served.size(), FlowFixtures().size());
  test::UseBuiltInRuleTaggingSpamAbove(99);
  if (HasFatalFailure()) return;
  GlobalPhrasesList()->GetBuiltInList(bplBannedSenders)->Add(kFlowBanned);

  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  MakeRemoteAccount(local, "alice", "pw");
  ASSERT_EQ(SaveAccountsNow(), "");
  ASSERT_TRUE(RunDownload());
  ProcessAll();
  ASSERT_EQ(Held().Count(), 3);

  std::vector<TPendholdCategorisation> verdicts;
  SetPendholdCategoriser([&](const TPendholdCategorisation& entry) { verdicts.push_back(entry); });
  int deleted = 0;
  {
    TViewPendholdForm form;
    form.show();
    ASSERT_EQ(form.ListView1->topLevelItemCount(), 3);
    // The Options page says deleted mail goes from the server too.
    form.PageControl1->setCurrentWidget(form.OptionsTabSheet);
    EXPECT_TRUE(form.RemoveFromServerCheckBox->isChecked());
    QTreeWidgetItem* keep = ItemWithSubject(form, "Your invoice, really");
    QTreeWidgetItem* drop = ItemWithSubject(form, "You have been selected");
    QTreeWidgetItem* expire = ItemWithSubject(form, "Limited offer ends soon");
    ASSERT_NE(keep, nullptr);
    ASSERT_NE(drop, nullptr);
    ASSERT_NE(expire, nullptr);
    // The third is the user's spam: it stays held until it expires.
    SelectOnly(form, expire);
    form.CategorizeSelected(Mc_CommercialSpam);
    EXPECT_EQ(platform::ToCodePage1252(expire->text(1)), "Spam");

    // The user reads the first one: its raw text is Dovecot's copy with
    // what processing added; its plain text is the body.
    SelectOnly(form, keep);
    form.PageControl1->setCurrentWidget(form.RawTextTabSheet);
    const std::string raw = platform::ToCodePage1252(form.RawTextMemo->toPlainText());
    const test::ServerMessage& original = served.at("release@flow.example");
    for (const std::string& line : test::MailLines(original.Text)) {
      if (line.empty() || line.rfind("Subject: ", 0) == 0) continue;
      EXPECT_NE(raw.find(line), std::string::npos) << line;
    }
    form.PageControl1->setCurrentWidget(form.PlainTextTabSheet);
    EXPECT_NE(platform::ToCodePage1252(form.PlainTextMemo->toPlainText())
                  .find("The invoice the user wants after all."),
              std::string::npos);

    // Released: the guess (spam) is made Personal first.
    platform::SetMessageDlgAnswerHook(
        [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrYes; });
    form.ReleaseSelected();
    platform::SetMessageDlgAnswerHook({});
    ASSERT_EQ(form.ListView1->topLevelItemCount(), 2);
    // The second is deleted.
    drop = ItemWithSubject(form, "You have been selected");
    ASSERT_NE(drop, nullptr);
    SelectOnly(form, drop);
    form.DeleteSelected();
    deleted = form.DeletedCount();
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(Held().Count(), 1);
  // Deleted in the viewer, it may have to go from the server: the check for
  // mail the viewer's closing starts.
  ASSERT_TRUE(RunDownload());
  std::map<std::string, test::ServerMessage> left;
  for (const test::ServerMessage& message : ServerMessages("alice", "pw"))
    left[MessageIdOf(message.Text)] = message;
  EXPECT_EQ(left.count("delete@flow.example"), 0u);
  EXPECT_EQ(left.count("release@flow.example"), 1u);
  EXPECT_EQ(left.count("plain@flow.example"), 1u);
  EXPECT_EQ(left.count("expire@flow.example"), 1u);

  // The reader gets the released one and the plain one, never the deleted.
  StartServer().SetAcceptAnyLocal(true);
  std::map<std::string, std::string> read;
  for (const test::ReaderMessage& message :
       test::ParseReaderOutput(RunClient(test::kPoplibReader)))
    read[MessageIdOf(message.Text)] = message.Text;
  EXPECT_EQ(read.count("delete@flow.example"), 0u);
  ASSERT_EQ(read.count("release@flow.example"), 1u);
  ASSERT_EQ(read.count("plain@flow.example"), 1u);
  // Equal to Dovecot's copy but for what processing added: the Received
  // line, its own headers and notice, and the spam tag on the subject.
  std::string released = read.at("release@flow.example");
  const std::size_t tag = released.find("Subject: [SPAM]");
  ASSERT_NE(tag, std::string::npos) << released;
  released.erase(tag + 9, 6);
  EXPECT_EQ(test::MailDifference(served.at("release@flow.example").Text, released), "");

  // The third expires once its days are over: the user's category teaches
  // the banned subject lines, and the next check for mail removes it from
  // Dovecot.
  {
    const TProcessingOptions options = GetProcessingOptions(kSingleUserName);
    ScopedClockForTests later(Now() + options.PendholdTime + 1);
    TCategorisationWorker worker;
    EXPECT_EQ(CullRepositoryHeldMail(Repository(), worker), 1);
    EXPECT_TRUE(test::Eventually(
        [&] { return worker.Pending() == 0 && worker.AwaitingTraining() == 0; }, 60000));
    worker.Stop();
  }
  EXPECT_EQ(Held().Count(), 0);
  const TStringList banned =
      GlobalPhrasesList()->GetBuiltInList(bplBannedSubjectLines)->EntryTexts();
  bool learned = false;
  for (int i = 0; i < banned.Count(); ++i)
    learned = learned || banned[i].find("limited offer ends soon") != std::string::npos;
  EXPECT_TRUE(learned) << banned.Text();
  ASSERT_TRUE(RunDownload());
  left.clear();
  for (const test::ServerMessage& message : ServerMessages("alice", "pw"))
    left[MessageIdOf(message.Text)] = message;
  EXPECT_EQ(left.count("expire@flow.example"), 0u);
  EXPECT_EQ(left.count("release@flow.example"), 1u);
}

}  // namespace
}  // namespace halvorn
