// Releasing and deleting held mail with list changes, on the whole road
// (see pendhold_flow_support.h), in Power User mode with the release and
// delete dialogs set to prompt. In the viewer the main window opens, the
// user deletes a spam message, unticks one proposal, opens the known
// mailing lists with "&Edit..." and blocks the list a digest came from, and
// presses OK: the saved rules gain exactly the ticked changes and the
// block. The user releases a personal message with "Always take &default
// action" set; the next release applies its changes without the dialog.
// "&Delete but don't blacklist" deletes a message and changes no list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/email_info.h"
#include "message/mailing_list.h"
#include "message/msg_category.h"
#include "message/processing_options.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "platform/qt_text.h"
#include "processing/rules_file.h"
#include "support/network_namespace.h"
#include "ui/held_mail/release_held_mail_form.h"
#include "ui/held_mail/view_pendhold_form.h"
#include "ui/list_editors/edit_mailing_list_form.h"
#include "ui/pendhold_flow_support.h"

namespace halvorn {
namespace {

using Texts = std::vector<std::string>;

// name -> text, as Dovecot serves them (in name order). All but the digest
// come from the banned sender and are held.
const std::map<std::string, std::string>& RemoveFlowFixtures() {
  static const std::map<std::string, std::string> fixtures = {
      {"1-spam.eml",
       "From: Foe <foe@banned.example>\r\nReply-To: Desk <desk@spam.example>\r\n"
       "To: alice@example.net\r\nSubject: Cheap watches today\r\n"
       "Message-ID: <spam@remove.example>\r\nDate: Mon, 2 Mar 2026 10:00:00 +0000\r\n\r\n"
       "Gold and silver, half price.\r\n"},
      {"2-digest.eml",
       "From: News <news@lists.example.org>\r\nTo: alice@example.net\r\n"
       "Subject: Weekly digest\r\nMessage-ID: <digest@remove.example>\r\n"
       "Date: Mon, 2 Mar 2026 10:01:00 +0000\r\n"
       "List-Id: Weekly News <weekly.lists.example.org>\r\n"
       "List-Post: <mailto:weekly@lists.example.org>\r\n"
       "List-Subscribe: <mailto:weekly-join@lists.example.org>\r\n"
       "List-Unsubscribe: <mailto:weekly-leave@lists.example.org>\r\n\r\n"
       "This week's news.\r\n"},
      {"3-monday.eml",
       "From: Foe <foe@banned.example>\r\nTo: alice@example.net\r\n"
       "Subject: Minutes of Monday\r\nMessage-ID: <monday@remove.example>\r\n"
       "Date: Mon, 2 Mar 2026 10:02:00 +0000\r\n\r\nWhat we said on Monday.\r\n"},
      {"4-tuesday.eml",
       "From: Foe <foe@banned.example>\r\nTo: alice@example.net\r\n"
       "Subject: Minutes of Tuesday\r\nMessage-ID: <tuesday@remove.example>\r\n"
       "Date: Tue, 3 Mar 2026 10:02:00 +0000\r\n\r\nWhat we said on Tuesday.\r\n"},
      {"5-prize.eml",
       "From: Foe <foe@banned.example>\r\nReply-To: prize@spam.example\r\n"
       "To: alice@example.net\r\nSubject: Your prize inside\r\n"
       "Message-ID: <prize@remove.example>\r\nDate: Mon, 2 Mar 2026 10:03:00 +0000\r\n\r\n"
       "Claim it now.\r\n"},
  };
  return fixtures;
}

// The lists the dialogs change, as the saved rules file holds them.
struct TSavedLists {
  std::map<std::string, Texts> Phrases;  // list name -> entries
  TTrite DigestSubscribed = kTriteUnknown;
  bool operator==(const TSavedLists&) const = default;

  friend void PrintTo(const TSavedLists& lists, std::ostream* out) {
    for (const auto& [name, entries] : lists.Phrases) {
      *out << name << ":";
      for (const std::string& entry : entries) *out << " \"" << entry << "\"";
      *out << "; ";
    }
    *out << "digest subscribed " << static_cast<int>(lists.DigestSubscribed);
  }
};

constexpr const char* kChangedLists[] = {"{Banned Senders}", "{Approved Senders}",
                                         "{Banned Subject Lines}", "{Approved Subject Lines}",
                                         "{Spam Checksums}"};

// Saves the rules file as the program does and reads the lists back through
// their own loaders.
TSavedLists SavedLists(std::uint32_t digestId) {
  TRulesFile rules;
  EXPECT_EQ(rules.Save(), "");
  TQuorIniFile ini("");
  ini.LoadFromStream(test::ReadFileBytes(rules.Path()));
  TSavedLists saved;
  for (const char* name : kChangedLists) {
    TPhrases list;
    list.SetName(name);
    list.LoadFromIni(ini);
    const TStringList texts = list.EntryTexts();
    Texts& entries = saved.Phrases[name];
    for (int i = 0; i < texts.Count(); ++i) entries.push_back(texts[i]);
    std::sort(entries.begin(), entries.end());
  }
  TMailingListList lists;
  lists.LoadFromIni(ini);
  if (const std::shared_ptr<TMailingList> digest = lists.FindByUniqueId(digestId))
    saved.DigestSubscribed = digest->Subscribed();
  return saved;
}

// `before` with the entries added to the named list.
TSavedLists With(TSavedLists before, const std::string& list, const Texts& added) {
  Texts& entries = before.Phrases[list];
  entries.insert(entries.end(), added.begin(), added.end());
  std::sort(entries.begin(), entries.end());
  return before;
}

Texts ProposalTexts(const TRemovePendholdForm& form) {
  Texts texts;
  for (int i = 0; i < form.CheckListBox1->count(); ++i)
    texts.push_back(platform::ToCodePage1252(form.CheckListBox1->item(i)->text()));
  return texts;
}

std::string SpamChecksumOf(const TEmailMsgRef& msg) {
  std::string checksum;
  msg->WithInfo([&](TEmailInfo& info) {
    for (TEmailInfoKey key :
         {TEmailInfoKey::DccFuz2, TEmailInfoKey::DccFuz1, TEmailInfoKey::DccBody})
      if (checksum.empty()) checksum = info.Value(key);
  });
  return checksum;
}

using RemovePendholdFlow = test::PendholdFlowFixture;

TEST_F(RemovePendholdFlow, TheUsersChoicesReachTheListsAsTheDialogShowsThem) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (test::DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  // As a new user has it: mail judged spam is held, its subject untouched.
  HoldFromDovecot(RemoveFlowFixtures(), 1);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Held().Count(), 4);
  // The incoming thread learned the digest's list.
  std::uint32_t digestId = 0;
  for (const auto& list : GlobalMailingListList()->Snapshot())
    if (list->List_ID.find("weekly.lists.example.org") != std::string::npos)
      digestId = list->UniqueId;
  ASSERT_NE(digestId, 0u);
  TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  options.PromptDeleteFromPendhold = kDialoguePrompt;
  options.PromptReleaseFromPendhold = kDialoguePrompt;
  SetProcessingOptions(kSingleUserName, options);
  // Offscreen the dialogs can ask only with an answer at hand.
  platform::SetMessageDlgAnswerHook(
      [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrYes; });

  const auto inViewer = [&](TViewPendholdForm& form) {
    ASSERT_EQ(test::HeldRowCount(form), 4);
    // Deleted as spam: the user unticks the Reply-To address and blocks the
    // digest's list in the known mailing lists.
    QPersistentModelIndex spam = test::HeldRowWithSubject(form, "Cheap watches today");
    ASSERT_TRUE(spam.isValid());
    const std::string checksum = SpamChecksumOf(test::HeldMessageOf(form, spam));
    ASSERT_FALSE(checksum.empty());
    SelectOnly(form, spam);
    form.CategorizeSelected(Mc_CommercialSpam);
    const TSavedLists before = SavedLists(digestId);
    EXPECT_EQ(before.DigestSubscribed, kTriteUnknown);
    Texts proposed;
    bool edited = false;
    test::WhenOpen<TRemovePendholdForm>([&](TRemovePendholdForm* dialog) {
      proposed = ProposalTexts(*dialog);
      EXPECT_TRUE(dialog->EditListButton->isVisible());
      dialog->EditListListBox->setCurrentRow(0);
      test::WhenOpen<TEditMailingListForm>([&](TEditMailingListForm* editor) {
        const int row = editor->ListComboBox->findText(QStringLiteral("weekly"), Qt::MatchContains);
        ASSERT_GE(row, 0);
        editor->ListComboBox->setCurrentIndex(row);
        ASSERT_TRUE(editor->SubscribedCheckBox->isChecked());
        editor->SubscribedCheckBox->click();
        EXPECT_FALSE(editor->SubscribedCheckBox->isChecked());
        edited = true;
        editor->OKButton->click();
      });
      dialog->EditListButton->click();
      const auto unticked = std::find(proposed.begin(), proposed.end(),
                                      "Add Reply-To address \"desk@spam.example\" to Banned "
                                      "Senders.");
      ASSERT_NE(unticked, proposed.end());
      dialog->CheckListBox1->item(static_cast<int>(unticked - proposed.begin()))
          ->setCheckState(Qt::Unchecked);
      dialog->OKButton->click();
    });
    form.DeleteSelected();
    EXPECT_TRUE(edited);
    EXPECT_EQ(proposed,
              (Texts{"Add Reply-To address \"desk@spam.example\" to Banned Senders.",
                     "Add Subject \"Cheap watches today\" to Banned Subject Lines.",
                     "Add the message's checksum to Spam Checksums.", "Categorize email as spam"}));
    EXPECT_FALSE(test::HeldRowWithSubject(form, "Cheap watches today").isValid());
    TSavedLists expected = With(before, "{Banned Subject Lines}", {"cheap watches today"});
    expected = With(expected, "{Spam Checksums}", {checksum});
    expected.DigestSubscribed = kTriteNo;
    EXPECT_EQ(SavedLists(digestId), expected);

    // Released as personal with "Always take &default action" set.
    QPersistentModelIndex monday = test::HeldRowWithSubject(form, "Minutes of Monday");
    ASSERT_TRUE(monday.isValid());
    SelectOnly(form, monday);
    form.CategorizeSelected(Mc_Personal);
    test::WhenOpen<TRemovePendholdForm>([&](TRemovePendholdForm* dialog) {
      dialog->DialogueRadio[kDialogueDefault]->click();
      // A banned sender comes unticked: approving lifts the ban, which only
      // the user's own tick does.
      const Texts texts = ProposalTexts(*dialog);
      const auto sender = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.find(test::kFlowBanned) != std::string::npos;
      });
      ASSERT_NE(sender, texts.end());
      QListWidgetItem* item = dialog->CheckListBox1->item(static_cast<int>(sender - texts.begin()));
      EXPECT_EQ(item->checkState(), Qt::Unchecked);
      item->setCheckState(Qt::Checked);
      dialog->OKButton->click();
    });
    form.ReleaseSelected();
    EXPECT_FALSE(test::HeldRowWithSubject(form, "Minutes of Monday").isValid());
    EXPECT_EQ(GetProcessingOptions(kSingleUserName).PromptReleaseFromPendhold, kDialogueDefault);
    // The sender moves from the banned to the approved senders.
    TSavedLists released = With(With(expected, "{Approved Senders}", {test::kFlowBanned}),
                                "{Approved Subject Lines}", {"minutes of monday"});
    Texts& banned = released.Phrases["{Banned Senders}"];
    banned.erase(std::remove(banned.begin(), banned.end(), test::kFlowBanned), banned.end());
    EXPECT_EQ(SavedLists(digestId), released);

    // The next release applies its changes without the dialog: none may
    // open (one that did is closed and counted).
    int shown = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (auto* dialog = dynamic_cast<TRemovePendholdForm*>(QApplication::activeModalWidget())) {
        ++shown;
        dialog->CancelButton->click();
      }
    });
    watch.start(5);
    QPersistentModelIndex tuesday = test::HeldRowWithSubject(form, "Minutes of Tuesday");
    ASSERT_TRUE(tuesday.isValid());
    SelectOnly(form, tuesday);
    form.CategorizeSelected(Mc_Personal);
    form.ReleaseSelected();
    watch.stop();
    EXPECT_EQ(shown, 0);
    EXPECT_FALSE(test::HeldRowWithSubject(form, "Minutes of Tuesday").isValid());
    EXPECT_EQ(SavedLists(digestId),
              With(released, "{Approved Subject Lines}", {"minutes of tuesday"}));

    // "&Delete but don't blacklist": the message goes, no list changes.
    QPersistentModelIndex prize = test::HeldRowWithSubject(form, "Your prize inside");
    ASSERT_TRUE(prize.isValid());
    SelectOnly(form, prize);
    form.CategorizeSelected(Mc_CommercialSpam);
    const TSavedLists beforeNoLists = SavedLists(digestId);
    test::WhenOpen<TRemovePendholdForm>([&](TRemovePendholdForm* dialog) {
      EXPECT_EQ(platform::ToCodePage1252(dialog->NoListsButton->text()), kDeleteNoListsCaption);
      dialog->NoListsButton->click();
    });
    form.DeleteSelected();
    EXPECT_EQ(SavedLists(digestId), beforeNoLists);
  };
  // The service hears each category before the window's end: spam for the
  // two deleted, personal for the two released (all under the fake's one
  // number).
  InViewerOfMainWindow(inViewer, [&] {
    EXPECT_TRUE(
        test::Eventually([&] { return test::ReceivedCategorisations(*FFake).size() >= 4; }, 30000))
        << test::FlowServiceLog();
  });
  std::vector<std::pair<int, int>> told = test::ReceivedCategorisations(*FFake);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{1234, Mc_CommercialSpam},
                                                    {1234, Mc_CommercialSpam},
                                                    {1234, Mc_Personal},
                                                    {1234, Mc_Personal}}));
  // Every held message went: two deleted, two released.
  EXPECT_EQ(Held().Count(), 0);
}

}  // namespace
}  // namespace halvorn
