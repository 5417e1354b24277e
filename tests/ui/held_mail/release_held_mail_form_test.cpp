// The release and delete dialog over held mail that Python's email writes:
// what it proposes for each kind of message (senders alike and apart, a
// "Re: Fwd:" subject, banned phrases of a list that is gone, known mailing
// lists matched fully and in part, a POP duplicate), how the preference and
// the buttons decide, what reaches the saved rules file, and the reports
// the fake central service receives.
#include "ui/held_mail/release_held_mail_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classify/framework/test_list.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/threads/heartbeat.h"
#include "lists/lists_module.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "lists/phrases_list_form.h"
#include "lists/qch/qch_messages.h"
#include "message/email_info.h"
#include "message/mailing_list.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "message/store/store_files.h"
#include "platform/dialogs.h"
#include "platform/file_choosers.h"
#include "platform/message_dialog.h"
#include "platform/qt_test_app.h"
#include "platform/qt_text.h"
#include "processing/categorisation_worker.h"
#include "processing/processing_test_support.h"
#include "processing/rules_file.h"
#include "support/qch_fake_in_use.h"
#include "support/qch_fake_service.h"
#include "support/test_support.h"
#include "ui/held_list_support.h"
#include "ui/held_mail/view_pendhold_form.h"
#include "ui/list_editors/edit_mailing_list_form.h"
#include "ui/main_form_test_support.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

using Texts = std::vector<std::string>;

// The held messages. Every list message carries List-Id, List-Post,
// List-Subscribe, List-Unsubscribe, List-Software and X-BeenThere of its
// own, and comes from the list's own address: a known list made from it
// without its List-Id, with another posting address and a return path
// scores 80 - 15 - 5 = 60 (it shares X-BeenThere and the rest), every
// other known list 0 (their ids differ). "garden" comes from a member
// through a known list that its List-Id names, with the list's bounce
// address as Sender; "newlist" through a list no one knows; "precedence"
// says "Precedence: list" alone; "ownreply" has the reader's own address
// (its Delivered-To) as Reply-To.
constexpr const char* kRemoveFixtureScript = R"PY(
import sys
from email.message import EmailMessage

def make(name, subject, headers):
    m = EmailMessage()
    for key, value in headers:
        m[key] = value
    m['To'] = 'reader@example.net'
    if subject is not None:
        m['Subject'] = subject
    m['Message-ID'] = '<%s@fixture.example>' % name
    m.set_content('Body of %s.\n' % name)
    sys.stdout.write('=====' + name + '\n')
    sys.stdout.write(m.as_string())

alike = 'Alike Person <alike@example.org>'
make('alike', 'Meeting notes', [('From', alike), ('Reply-To', 'alike@example.org'),
     ('Sender', '"Someone else" <ALIKE@example.org>'), ('X-Sender', alike),
     ('X-ReturnPath', '<alike@example.org>')])
make('apart', 'Numbers', [('From', 'One <a1@example.org>'), ('Reply-To', 'a2@example.org'),
     ('Sender', 'a3@example.org'), ('X-Sender', 'a4@example.org'),
     ('X-ReturnPath', '<a5@example.org>')])
make('refwd', 'Re: Fwd: Weekly numbers', [('From', 'refwd@example.org')])
make('phrases', 'Cheap offer', [('From', 'phrases@example.org')])
for k in ('sub100', 'blk100', 'unk100', 'sub60', 'blk60', 'unk60'):
    make(k, 'From list ' + k, [('From', k + '@lists.example.org'),
         ('List-Id', 'List %s <%s.lists.example.org>' % (k, k)),
         ('List-Post', '<mailto:%s@lists.example.org>' % k),
         ('List-Subscribe', '<mailto:%s-join@lists.example.org>' % k),
         ('List-Unsubscribe', '<mailto:%s-leave@lists.example.org>' % k),
         ('List-Software', 'Listkeeper ' + k),
         ('X-BeenThere', k + '@lists.example.org'), ('Precedence', 'list')])
make('popdup', 'Seen twice', [('From', 'popdup@example.org')])
make('garden', 'Seed swap', [('From', 'Gardener Gus <gus@people.example.org>'),
     ('Sender', 'garden-bounces@lists.example.org'),
     ('List-Id', 'Garden Club <garden.lists.example.org>'),
     ('List-Post', '<mailto:garden@lists.example.org>'), ('Precedence', 'list')])
make('newlist', 'First post', [('From', 'Nora <nora@people.example.org>'),
     ('Sender', 'chat-bounces@lists.example.org'), ('List-Id', 'Chat <chat.lists.example.org>'),
     ('List-Post', '<mailto:chat@lists.example.org>'), ('X-BeenThere', 'chat@lists.example.org'),
     ('Precedence', 'list')])
make('precedence', 'Newsletter', [('From', 'news@shop.example.com'), ('Precedence', 'list')])
make('ownreply', 'Forwarded to myself', [('From', 'Pat <pat@people.example.org>'),
     ('Reply-To', 'reader@example.net'), ('Delivered-To', 'reader@example.net')])
)PY";

// What each fixture should be offered, one message selected, transcribed
// from the design's texts and order.
struct ProposalRow {
  const char* Name;
  Texts Release;
  Texts Delete;
};

const std::vector<ProposalRow>& ProposalTable() {
  static const std::vector<ProposalRow> rows = {
      {"alike",
       {"Add From address \"alike@example.org\" to Approved Senders.",
        "Move Subject \"Meeting notes\" from Banned Subject Lines to Approved.",
        "Categorize email as personal"},
       {"Add From address \"alike@example.org\" to Banned Senders.",
        "Move Subject \"Meeting notes\" from Approved Subject Lines to Banned.",
        "Categorize email as spam"}},
      // a2 is approved and banned, a3 banned only, a4 approved only.
      {"apart",
       {"Add From address \"a1@example.org\" to Approved Senders.",
        "Move Reply-To address \"a2@example.org\" from Banned Senders to Approved Senders.",
        "Add Sender address \"a3@example.org\" to Approved Senders.",
        "Add X-ReturnPath address \"a5@example.org\" to Approved Senders.",
        "Add Subject \"Numbers\" to Approved Subject Lines.", "Categorize email as personal"},
       {"Add From address \"a1@example.org\" to Banned Senders.",
        "Move Reply-To address \"a2@example.org\" from Approved Senders to Banned Senders.",
        "Add X-Sender address \"a4@example.org\" to Banned Senders.",
        "Add X-ReturnPath address \"a5@example.org\" to Banned Senders.",
        "Add Subject \"Numbers\" to Banned Subject Lines.", "Categorize email as spam"}},
      // "weekly numbers" is banned already.
      {"refwd",
       {"Add From address \"refwd@example.org\" to Approved Senders.",
        "Add Subject \"Weekly numbers\" to Approved Subject Lines.",
        "Categorize email as personal"},
       {"Add From address \"refwd@example.org\" to Banned Senders.", "Categorize email as spam"}},
      // Banned by "cheap" of Mine and "offer" of a list since removed.
      {"phrases",
       {"Add From address \"phrases@example.org\" to Approved Senders.",
        "Add Subject \"Cheap offer\" to Approved Subject Lines.", "Remove \"cheap\" from Mine",
        "Categorize email as personal"},
       {"Add From address \"phrases@example.org\" to Banned Senders.",
        "Add Subject \"Cheap offer\" to Banned Subject Lines.",
        "Add the message's checksum to Spam Checksums.", "Categorize email as spam"}},
      // A list's own address (its From here) is never proposed.
      {"sub100",
       {"Add Subject \"From list sub100\" to Approved Subject Lines.",
        "Categorize email as personal"},
       {"Email came from SUBSCRIBED mailing list \"Known sub100\" block mail from this list.",
        "Add Subject \"From list sub100\" to Banned Subject Lines.", "Categorize email as spam"}},
      {"blk100",
       {"Email came from BLOCKED mailing list \"Known blk100\" whitelist mail from this list.",
        "Add Subject \"From list blk100\" to Approved Subject Lines.",
        "Categorize email as personal"},
       {"Add Subject \"From list blk100\" to Banned Subject Lines.", "Categorize email as spam"}},
      {"unk100",
       {"Email came from mailing list \"Known unk100\" whitelist mail from this list.",
        "Add Subject \"From list unk100\" to Approved Subject Lines.",
        "Categorize email as personal"},
       {"Email came from mailing list \"Known unk100\" block mail from this list.",
        "Add Subject \"From list unk100\" to Banned Subject Lines.", "Categorize email as spam"}},
      // A list the message does not name shows how well it matched.
      {"sub60",
       {"Add Subject \"From list sub60\" to Approved Subject Lines.",
        "Categorize email as personal"},
       {"Email appears to have come from SUBSCRIBED mailing list \"Known sub60\" (matched 60%) "
        "block mail from this list.",
        "Add Subject \"From list sub60\" to Banned Subject Lines.", "Categorize email as spam"}},
      {"blk60",
       {"Email appears to have come from BLOCKED mailing list \"Known blk60\" (matched 60%) "
        "whitelist mail from this list.",
        "Add Subject \"From list blk60\" to Approved Subject Lines.",
        "Categorize email as personal"},
       {"Add Subject \"From list blk60\" to Banned Subject Lines.", "Categorize email as spam"}},
      {"unk60",
       {"Email appears to have come from mailing list \"Known unk60\" (matched 60%) whitelist "
        "mail from this list.",
        "Add Subject \"From list unk60\" to Approved Subject Lines.",
        "Categorize email as personal"},
       {"Email appears to have come from mailing list \"Known unk60\" (matched 60%) block mail "
        "from this list.",
        "Add Subject \"From list unk60\" to Banned Subject Lines.", "Categorize email as spam"}},
      {"popdup", {}, {}},
      // The member is proposed, the list's bounce address (its Sender) not.
      {"garden",
       {"Email came from mailing list \"Known garden\" whitelist mail from this list.",
        "Add From address \"gus@people.example.org\" to Approved Senders.",
        "Add Subject \"Seed swap\" to Approved Subject Lines.", "Categorize email as personal"},
       {"Email came from mailing list \"Known garden\" block mail from this list.",
        "Add From address \"gus@people.example.org\" to Banned Senders.",
        "Add Subject \"Seed swap\" to Banned Subject Lines.", "Categorize email as spam"}},
      {"newlist",
       {"Add From address \"nora@people.example.org\" to Approved Senders.",
        "Add Subject \"First post\" to Approved Subject Lines.", "Categorize email as personal"},
       {"Add From address \"nora@people.example.org\" to Banned Senders.",
        "Add Subject \"First post\" to Banned Subject Lines.", "Categorize email as spam"}},
      {"precedence",
       {"Add From address \"news@shop.example.com\" to Approved Senders.",
        "Add Subject \"Newsletter\" to Approved Subject Lines.", "Categorize email as personal"},
       {"Add From address \"news@shop.example.com\" to Banned Senders.",
        "Add Subject \"Newsletter\" to Banned Subject Lines.", "Categorize email as spam"}},
      // The reader's own address, neither approved nor banned.
      {"ownreply",
       {"Add From address \"pat@people.example.org\" to Approved Senders.",
        "Add Subject \"Forwarded to myself\" to Approved Subject Lines.",
        "Categorize email as personal"},
       {"Add From address \"pat@people.example.org\" to Banned Senders.",
        "Add Subject \"Forwarded to myself\" to Banned Subject Lines.",
        "Categorize email as spam"}},
  };
  return rows;
}

bool IsCategorisationText(const std::string& text) {
  return text.rfind("Categorize email as ", 0) == 0;
}

class RemovePendholdFormTest : public test::ProcessingTest {
 protected:
  RemovePendholdFormTest() {
    test::EnsureQtApplication();
    UiMode.store(kUiModePowerUser);
    MakeLists();
    MakeHeldMail();
    SetOptions([](TProcessingOptions& options) {
      options.PromptDeleteFromPendhold = kDialoguePrompt;
      options.PromptReleaseFromPendhold = kDialoguePrompt;
    });
  }
  ~RemovePendholdFormTest() override {
    platform::SetMessageDlgAnswerHook({});
    SetPendholdListChanger({});
    SetPendholdCategoriser({});
    GlobalCategorisationWorker().Stop();
    UiMode.store(kUiModeLite);
  }

  static std::shared_ptr<TPhrases> List(int index) {
    return GlobalPhrasesList()->GetBuiltInList(index);
  }

  void MakeLists() {
    for (int index : {bplApprovedSenders, bplBannedSenders, bplApprovedSubjectLines,
                      bplBannedSubjectLines, bplSpamChecksums})
      ASSERT_NE(List(index), nullptr);
    List(bplApprovedSenders)->Add("a2@example.org");
    List(bplBannedSenders)->Add("a2@example.org");
    List(bplBannedSenders)->Add("a3@example.org");
    List(bplApprovedSenders)->Add("a4@example.org");
    List(bplApprovedSubjectLines)->Add("Meeting notes");
    List(bplBannedSubjectLines)->Add("Meeting notes");
    List(bplBannedSubjectLines)->Add("Weekly numbers");
    auto mine = std::make_shared<TPhrases>();
    mine->SetName("Mine");
    mine->Add("cheap");
    mine->Add("watches");
    GlobalPhrasesList()->Add(mine);
  }

  void MakeHeldMail() {
    const test::CommandResult made = test::RunPython(kRemoveFixtureScript);
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    std::map<std::string, std::string> texts;
    std::vector<std::string> order;
    std::string name;
    TStringList lines;
    lines.SetText(made.Output);
    for (int i = 0; i < lines.Count(); ++i) {
      if (lines[i].rfind("=====", 0) == 0) {
        name = lines[i].substr(5);
        order.push_back(name);
        continue;
      }
      texts[name] += lines[i] + "\r\n";
    }
    TMessageRepository& repo = GetMailStore().Repository();
    std::shared_ptr<TMailingListList> known = GlobalMailingListList();
    ASSERT_NE(known, nullptr);
    for (const std::string& fixture : order) {
      TEmailMsgRef msg = TEmailMsg::Create(repo.ProcessedIncoming());
      msg->SetText(texts.at(fixture));
      if (fixture == "phrases") {
        TStringList banned;
        banned.Add("cheap=Mine");
        banned.Add("offer=Gone");
        msg->WithInfo([&](TEmailInfo& info) { info.SetBannedPhrases(banned); });
        msg->SetInfoValue(TEmailInfoKey::DccFuz1, "fuz1-of-phrases");
        msg->SetInfoValue(TEmailInfoKey::DccBody, "body-of-phrases");
      }
      if (fixture == "popdup") msg->SetInfoValue(TEmailInfoKey::POPDuplicate, "1");
      msg->SetInfoValue(TEmailInfoKey::StatData, "UidRm=code-" + fixture);
      if (fixture.find("100") != std::string::npos || fixture.find("60") != std::string::npos ||
          fixture == "garden")
        AddKnownList(*known, *msg, fixture);
      ASSERT_TRUE(msg->SaveToFile());
      ASSERT_TRUE(msg->SendToPendhold("Held by the fixture"));
      ASSERT_TRUE(msg->SaveToFile());
      FMsgs[fixture] = msg;
    }
  }

  // A known list for the fixture: its own fingerprint, or for a match of 60
  // one without a List-Id, with another List-Post and a return path.
  static void AddKnownList(TMailingListList& known, TEmailMsg& msg, const std::string& fixture) {
    std::unique_ptr<TMailingList> fingerprint = msg.GetMailingList();
    ASSERT_NE(fingerprint, nullptr);
    auto list = std::make_shared<TMailingList>();
    list->Assign(*fingerprint);
    TMailingList fresh;
    list->UniqueId = fresh.UniqueId;
    list->UserSuppliedName = "Known " + fixture;
    if (fixture.find("60") != std::string::npos) {
      list->List_ID.clear();
      list->List_Post = "<mailto:old-" + fixture + "@lists.example.org>";
      list->X_Return_Path = "<bounces-" + fixture + "@lists.example.org>";
    }
    list->SetSubscribed(fixture.rfind("sub", 0) == 0   ? kTriteYes
                        : fixture.rfind("blk", 0) == 0 ? kTriteNo
                                                       : kTriteUnknown);
    ASSERT_GE(known.Add(list), 0);
  }

  static Texts ItemTexts(const TRemovePendholdForm& form) {
    Texts texts;
    for (int i = 0; i < form.CheckListBox1->count(); ++i)
      texts.push_back(platform::ToCodePage1252(form.CheckListBox1->item(i)->text()));
    return texts;
  }
  static std::vector<bool> Ticks(const TRemovePendholdForm& form) {
    std::vector<bool> ticks;
    for (int i = 0; i < form.CheckListBox1->count(); ++i)
      ticks.push_back(form.CheckListBox1->item(i)->checkState() == Qt::Checked);
    return ticks;
  }
  static int ItemIndex(const TRemovePendholdForm& form, const std::string& text) {
    const Texts texts = ItemTexts(form);
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == text) return static_cast<int>(i);
    return -1;
  }

  // The viewer over the held mail, with the dialog in its seam, the named
  // messages selected.
  std::unique_ptr<TViewPendholdForm> ViewerWith(const std::vector<std::string>& names,
                                                std::int32_t category) {
    SetPendholdListChanger(RunRemovePendholdForm);
    auto viewer = std::make_unique<TViewPendholdForm>();
    viewer->ListView1->clearSelection();
    for (int i = 0; i < test::HeldRowCount(*viewer); ++i) {
      const QPersistentModelIndex row = test::HeldRowAt(*viewer, i);
      for (const std::string& name : names)
        if (viewer->ListModel->MessageAt(i) == FMsgs.at(name))
          test::SetHeldRowSelected(*viewer, row, true);
    }
    viewer->CategorizeSelected(category);
    return viewer;
  }

  bool Held(const std::string& name) {
    return FMsgs.at(name)->GetList() == GetMailStore().Repository().Pendhold();
  }

  // Saves the rules file as the program does and answers its bytes.
  std::string SavedRules() {
    TRulesFile rules;
    EXPECT_EQ(rules.Save(), "");
    return test::ReadFileBytes(rules.Path());
  }
  // The entries of a phrase list as the saved file holds them, read back
  // through the lists' own loader.
  static Texts SavedEntries(const std::string& bytes, const std::string& listName) {
    TQuorIniFile ini("");
    ini.LoadFromStream(bytes);
    TPhrases list;
    list.SetName(listName);
    list.LoadFromIni(ini);
    Texts entries;
    const TStringList texts = list.EntryTexts();
    for (int i = 0; i < texts.Count(); ++i) entries.push_back(texts[i]);
    return entries;
  }
  static TTrite SavedSubscription(const std::string& bytes, std::uint32_t id) {
    TQuorIniFile ini("");
    ini.LoadFromStream(bytes);
    TMailingListList lists;
    lists.LoadFromIni(ini);
    const std::shared_ptr<TMailingList> list = lists.FindByUniqueId(id);
    EXPECT_NE(list, nullptr);
    return list ? list->Subscribed() : kTriteUnknown;
  }
  static std::uint32_t KnownListId(const std::string& fixture) {
    for (const auto& list : GlobalMailingListList()->Snapshot())
      if (list->UserSuppliedName == "Known " + fixture) return list->UniqueId;
    return 0;
  }

  std::map<std::string, TEmailMsgRef> FMsgs;
};

// Every fixture in both modes with one message selected: the texts in the
// design's order, unticked until Prepare; the hidden proposals.
TEST_F(RemovePendholdFormTest, ProposalsOfOneMessageInEachMode) {
  for (const ProposalRow& row : ProposalTable()) {
    for (const bool deleteMode : {false, true}) {
      SCOPED_TRACE(std::string(row.Name) + (deleteMode ? " delete" : " release"));
      TRemovePendholdForm form(deleteMode);
      form.AddEmailMsg(FMsgs.at(row.Name), 1);
      EXPECT_EQ(ItemTexts(form), deleteMode ? row.Delete : row.Release);
      for (const bool tick : Ticks(form)) EXPECT_FALSE(tick);
      // Nothing hidden: the checksum of a deleted message (the first of
      // DccFuz2, DccFuz1, DccBody) is offered like the rest.
      EXPECT_TRUE(form.HiddenActions().empty());
      const int checksum =
          ItemIndex(form, "Add the message's checksum to Spam Checksums.");
      EXPECT_EQ(checksum >= 0, deleteMode && std::string(row.Name) == "phrases");
      if (checksum >= 0) {
        EXPECT_EQ(form.VisibleAction(checksum).Text, "fuz1-of-phrases");
        EXPECT_EQ(form.VisibleAction(checksum).AddToList, List(bplSpamChecksums));
      }
    }
  }
}

// Two selected: the categorisations go hidden, the same proposal from two
// messages is made once, a checksum names its message.
TEST_F(RemovePendholdFormTest, ProposalsOfTwoMessagesInEachMode) {
  const Texts alikeRelease = ProposalTable()[0].Release;
  const Texts alikeDelete = ProposalTable()[0].Delete;
  for (const ProposalRow& row : ProposalTable()) {
    for (const bool deleteMode : {false, true}) {
      SCOPED_TRACE(std::string(row.Name) + (deleteMode ? " delete" : " release"));
      Texts expected;
      for (const Texts* part :
           {deleteMode ? &row.Delete : &row.Release, deleteMode ? &alikeDelete : &alikeRelease})
        for (std::string text : *part) {
          if (text == "Add the message's checksum to Spam Checksums.")
            text = "Add the checksum of \"Cheap offer\" to Spam Checksums.";
          if (!IsCategorisationText(text) &&
              std::find(expected.begin(), expected.end(), text) == expected.end())
            expected.push_back(text);
        }
      TRemovePendholdForm form(deleteMode);
      form.AddEmailMsg(FMsgs.at(row.Name), 2);
      form.AddEmailMsg(FMsgs.at("alike"), 2);
      EXPECT_EQ(ItemTexts(form), expected);
      std::vector<std::int32_t> keys;
      for (const auto& action : form.HiddenActions())
        if (action->Category != 0) {
          EXPECT_EQ(action->Category, deleteMode ? 8 : 9);
          keys.push_back(action->MsgKey);
        }
      std::vector<std::int32_t> wanted;
      if (std::string(row.Name) != "popdup") wanted.push_back(FMsgs.at(row.Name)->GetContentId());
      wanted.push_back(FMsgs.at("alike")->GetContentId());
      EXPECT_EQ(keys, wanted);
    }
  }
}

// The preference: 1 answers Cancel unseen, 2 OK unseen with everything
// ticked, 0 shows the dialog (offscreen with no one to answer: Abort,
// logged). Nothing to show: OK at once.
TEST_F(RemovePendholdFormTest, PreferenceDecidesWhetherTheDialogShows) {
  struct Case {
    int Preference;
    bool Answerer;
    int Result;
    bool Shown;
  };
  const Case cases[] = {{kDialogueSkip, true, platform::mrCancel, false},
                        {kDialogueDefault, true, platform::mrOk, false},
                        {kDialoguePrompt, false, platform::mrAbort, false},
                        {kDialoguePrompt, true, platform::mrOk, true}};
  for (const Case& c : cases) {
    for (const bool deleteMode : {false, true}) {
      SCOPED_TRACE(std::to_string(c.Preference) + (deleteMode ? " delete" : " release") +
                   (c.Answerer ? " answered" : " offscreen"));
      SetOptions([&](TProcessingOptions& options) {
        (deleteMode ? options.PromptDeleteFromPendhold : options.PromptReleaseFromPendhold) =
            static_cast<TTrite>(c.Preference);
      });
      if (c.Answerer) platform::SetMessageDlgAnswerHook([](auto&&...) { return platform::mrOk; });
      test::LogRecorder log;
      TRemovePendholdForm form(deleteMode);
      form.AddEmailMsg(FMsgs.at("apart"), 1);
      bool shown = false;
      if (c.Shown)
        test::WhenOpen<TRemovePendholdForm>([&](TRemovePendholdForm* open) {
          shown = true;
          EXPECT_EQ(open->windowTitle().toStdString(),
                    deleteMode ? kDeleteCaption : kReleaseCaption);
          EXPECT_EQ(open->NoListsButton->text().toStdString(),
                    deleteMode ? kDeleteNoListsCaption : kReleaseNoListsCaption);
          EXPECT_TRUE(open->DialogueRadio[kDialoguePrompt]->isChecked());
          open->OKButton->click();
        });
      EXPECT_EQ(form.Prepare(), c.Result);
      EXPECT_EQ(shown, c.Shown);
      // Ticked as proposed: in release mode the banned a2 and a3 are not.
      const std::vector<bool> ticks = Ticks(form);
      for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i], form.VisibleAction(static_cast<int>(i)).Ticked) << i;
        const std::string& text = form.VisibleAction(static_cast<int>(i)).Text;
        EXPECT_EQ(ticks[i], deleteMode || (text != "a2@example.org" && text != "a3@example.org"))
            << text;
      }
      EXPECT_TRUE(form.DialogueRadio[c.Preference]->isChecked());
      bool logged = false;
      for (const auto& record : log.Records())
        logged = logged || record.Text.find("No one can answer the dialog") != std::string::npos;
      EXPECT_EQ(logged, !c.Answerer);
      platform::SetMessageDlgAnswerHook({});
    }
  }
  // A POP duplicate alone proposes nothing: OK, unseen, whatever is set.
  TRemovePendholdForm nothing(true);
  nothing.AddEmailMsg(FMsgs.at("popdup"), 1);
  EXPECT_EQ(nothing.Prepare(), platform::mrOk);
  EXPECT_EQ(nothing.VisibleCount(), 0);
  EXPECT_TRUE(nothing.HiddenActions().empty());
}

// Released messages under each of the three settings of "On Release": with
// "Prompt" (OK as proposed) and "Whitelist senders etc without prompting"
// the member of a list and the other senders are approved, and only the
// list the message names is whitelisted; never the list's own addresses
// (its bounce address as Sender, its posting address as From), the
// reader's own address, or a list the message only resembles.
// "Never whitelist" changes nothing. (Seen before: "garden-bounces@..." approved, so that every spam
// through the list arrived at 0 %.)
TEST_F(RemovePendholdFormTest, ReleaseUnderEachSettingApprovesNoListOrOwnAddress) {
  const char* const released[] = {"apart",      "garden", "newlist", "precedence",
                                  "ownreply",   "unk60",  "unk100"};
  const std::shared_ptr<TPhrases> approved = List(bplApprovedSenders);
  const std::shared_ptr<TMailingListList> known = GlobalMailingListList();
  const auto subscription = [&](const std::string& fixture) {
    const std::shared_ptr<TMailingList> list = known->FindByUniqueId(KnownListId(fixture));
    return list ? list->Subscribed() : kTriteUnknown;
  };
  const Texts approvedBefore = [&] {
    Texts texts;
    const TStringList entries = approved->EntryTexts();
    for (int i = 0; i < entries.Count(); ++i) texts.push_back(entries[i]);
    return texts;
  }();
  const int knownBefore = known->Count();
  platform::SetMessageDlgAnswerHook([](auto&&...) { return platform::mrOk; });
  for (const int setting : {kDialoguePrompt, kDialogueDefault, kDialogueSkip}) {
    SCOPED_TRACE(setting);
    SetOptions([&](TProcessingOptions& options) {
      options.PromptReleaseFromPendhold = static_cast<TTrite>(setting);
    });
    for (const char* name : released) {
      SCOPED_TRACE(name);
      TRemovePendholdForm form(false);
      form.AddEmailMsg(FMsgs.at(name), 1);
      if (setting == kDialoguePrompt)
        test::WhenOpen<TRemovePendholdForm>([](TRemovePendholdForm* open) {
          open->OKButton->click();
        });
      EXPECT_EQ(form.Prepare(), setting == kDialogueSkip ? platform::mrCancel : platform::mrOk);
      form.Apply();
    }
    const bool changes = setting != kDialogueSkip;
    Texts approvedNow;
    const TStringList entries = approved->EntryTexts();
    for (int i = 0; i < entries.Count(); ++i)
      if (std::find(approvedBefore.begin(), approvedBefore.end(), entries[i]) ==
          approvedBefore.end())
        approvedNow.push_back(entries[i]);
    std::sort(approvedNow.begin(), approvedNow.end());
    // The banned a2 and a3 of "apart" wait for the user's own tick.
    EXPECT_EQ(approvedNow, changes ? (Texts{"a1@example.org", "a5@example.org",
                                            "gus@people.example.org", "news@shop.example.com",
                                            "nora@people.example.org", "pat@people.example.org"})
                                   : Texts{});
    for (const char* never :
         {"garden-bounces@lists.example.org", "chat-bounces@lists.example.org",
          "reader@example.net", "unk60@lists.example.org", "unk100@lists.example.org"})
      EXPECT_LT(approved->IndexOf(never), 0) << never;
    EXPECT_EQ(subscription("garden"), changes ? kTriteYes : kTriteUnknown);
    EXPECT_EQ(subscription("unk100"), changes ? kTriteYes : kTriteUnknown);
    EXPECT_EQ(subscription("unk60"), kTriteUnknown);
    EXPECT_EQ(known->Count(), knownBefore);
    // Back as it was for the next setting.
    for (const std::string& text : approvedNow) approved->DeleteText(text);
    for (const char* fixture : {"garden", "unk100"})
      if (const auto list = known->FindByUniqueId(KnownListId(fixture)))
        list->SetSubscribed(kTriteUnknown);
  }
}

// Deleting never bans the reader's own address or a list's: the list is
// blocked as the list.
TEST_F(RemovePendholdFormTest, DeleteBansNoListOrOwnAddress) {
  SetOptions([](TProcessingOptions& options) {
    options.PromptDeleteFromPendhold = kDialogueDefault;
  });
  const std::shared_ptr<TPhrases> banned = List(bplBannedSenders);
  for (const char* name : {"garden", "ownreply", "sub100"}) {
    TRemovePendholdForm form(true);
    form.AddEmailMsg(FMsgs.at(name), 1);
    EXPECT_EQ(form.Prepare(), platform::mrOk);
    form.Apply();
  }
  EXPECT_GE(banned->IndexOf("gus@people.example.org"), 0);
  EXPECT_GE(banned->IndexOf("pat@people.example.org"), 0);
  for (const char* never :
       {"garden-bounces@lists.example.org", "reader@example.net", "sub100@lists.example.org"})
    EXPECT_LT(banned->IndexOf(never), 0) << never;
  EXPECT_EQ(GlobalMailingListList()->FindByUniqueId(KnownListId("sub100"))->Subscribed(),
            kTriteNo);
}

// Choosing "Always take default action" in delete mode warns; anything but
// OK puts the choice back. Release mode does not ask. The choice is stored
// whatever the dialog ends with.
TEST_F(RemovePendholdFormTest, DefaultActionWarningAndTheStoredChoice) {
  struct Case {
    bool DeleteMode;
    int Answer;
    bool Asked;
    int Choice;
  };
  const Case cases[] = {{true, platform::mrOk, true, kDialogueDefault},
                        {true, platform::mrCancel, true, kDialoguePrompt},
                        {false, platform::mrCancel, false, kDialogueDefault}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.DeleteMode ? "delete " : "release ") + std::to_string(c.Answer));
    SetOptions([](TProcessingOptions& options) {
      options.PromptDeleteFromPendhold = kDialoguePrompt;
      options.PromptReleaseFromPendhold = kDialoguePrompt;
    });
    std::string asked;
    platform::SetMessageDlgAnswerHook(
        [&](const std::string& text, int type, platform::TMsgDlgButtons buttons) {
          asked = text;
          EXPECT_EQ(type, platform::mtWarning);
          EXPECT_EQ(buttons, platform::mbOK | platform::mbCancel);
          return c.Answer;
        });
    TRemovePendholdForm form(c.DeleteMode);
    form.AddEmailMsg(FMsgs.at("alike"), 1);
    test::WhenOpen<TRemovePendholdForm>([&](TRemovePendholdForm* open) {
      open->DialogueRadio[kDialogueDefault]->click();
      EXPECT_TRUE(open->DialogueRadio[c.Choice]->isChecked());
      // Leaves the messages held, yet the choice is kept.
      open->CancelButton->click();
    });
    EXPECT_EQ(form.Prepare(), platform::mrAbort);
    form.Apply();
    EXPECT_EQ(asked, c.Asked ? std::string(kBlacklistWarning) : std::string());
    const std::shared_ptr<const TProcessingOptions> options =
        GetGlobalProcessingOptions(kSingleUserName);
    EXPECT_EQ(c.DeleteMode ? options->PromptDeleteFromPendhold : options->PromptReleaseFromPendhold,
              c.Choice);
    EXPECT_EQ(c.DeleteMode ? options->PromptReleaseFromPendhold : options->PromptDeleteFromPendhold,
              kDialoguePrompt);
  }
}

// Through the viewer: OK applies exactly the ticked proposals (read back
// from the saved rules file) before the message goes.
TEST_F(RemovePendholdFormTest, OkAppliesExactlyTheTickedProposals) {
  const std::uint32_t sub100 = KnownListId("sub100");
  const std::string before = SavedRules();
  ASSERT_EQ(SavedSubscription(before, sub100), kTriteYes);
  platform::SetMessageDlgAnswerHook([](auto&&...) { return platform::mrOk; });
  auto viewer = ViewerWith({"apart"}, Mc_CommercialSpam);
  test::WhenOpen<TRemovePendholdForm>([&](TRemovePendholdForm* open) {
    const int untick =
        ItemIndex(*open, "Add X-ReturnPath address \"a5@example.org\" to Banned Senders.");
    ASSERT_GE(untick, 0);
    open->CheckListBox1->item(untick)->setCheckState(Qt::Unchecked);
    open->OKButton->click();
  });
  viewer->DeleteSelected();
  EXPECT_FALSE(Held("apart"));
  const std::string after = SavedRules();
  // Banned: a1, a2 moved, a4, not the unticked a5; every sender proposal
  // takes the address out of the approved list.
  EXPECT_EQ(SavedEntries(after, "{Banned Senders}"),
            (Texts{"a1@example.org", "a2@example.org", "a3@example.org", "a4@example.org"}));
  EXPECT_EQ(SavedEntries(after, "{Approved Senders}"), Texts{});
  EXPECT_EQ(SavedEntries(after, "{Banned Subject Lines}"),
            (Texts{"meeting notes", "numbers", "weekly numbers"}));
  EXPECT_EQ(SavedEntries(after, "{Approved Subject Lines}"), Texts{"meeting notes"});
  EXPECT_EQ(SavedSubscription(after, sub100), kTriteYes);

  // A list message: its mailing list is blocked, and a phrase removed on
  // release.
  auto lists = ViewerWith({"sub100"}, Mc_CommercialSpam);
  test::WhenOpen<TRemovePendholdForm>([](TRemovePendholdForm* open) { open->OKButton->click(); });
  lists->DeleteSelected();
  EXPECT_EQ(SavedSubscription(SavedRules(), sub100), kTriteNo);
  auto phrases = ViewerWith({"phrases"}, Mc_Personal);
  test::WhenOpen<TRemovePendholdForm>([](TRemovePendholdForm* open) { open->OKButton->click(); });
  phrases->ReleaseSelected();
  EXPECT_FALSE(Held("phrases"));
  EXPECT_EQ(SavedEntries(SavedRules(), "Mine"), Texts{"watches"});
}

// "&Cancel" leaves the messages held; the second cancel button, the close
// box and Escape let them go; none of them changes a list.
TEST_F(RemovePendholdFormTest, CancelButtonsChangeNoList) {
  struct Case {
    const char* Name;
    std::function<void(TRemovePendholdForm*)> End;
    bool StaysHeld;
  };
  const Case cases[] = {
      {"cancel", [](TRemovePendholdForm* open) { open->CancelButton->click(); }, true},
      {"no lists", [](TRemovePendholdForm* open) { open->NoListsButton->click(); }, false},
      {"close box", [](TRemovePendholdForm* open) { open->close(); }, false},
      {"escape",
       [](TRemovePendholdForm* open) {
         QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(open, &press);
       },
       false},
  };
  const char* const fixtures[] = {"alike", "apart", "refwd",  "sub60",
                                  "unk60", "blk60", "sub100", "unk100"};
  platform::SetMessageDlgAnswerHook([](auto&&...) { return platform::mrOk; });
  int next = 0;
  for (const Case& c : cases) {
    for (const bool deleteMode : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (deleteMode ? " delete" : " release"));
      const std::string fixture = fixtures[next++];
      const std::string before = SavedRules();
      auto viewer = ViewerWith({fixture}, deleteMode ? Mc_CommercialSpam : Mc_Personal);
      bool shown = false;
      test::WhenOpen<TRemovePendholdForm>([&](TRemovePendholdForm* open) {
        shown = true;
        c.End(open);
      });
      if (deleteMode)
        viewer->DeleteSelected();
      else
        viewer->ReleaseSelected();
      EXPECT_TRUE(shown);
      EXPECT_EQ(Held(fixture), c.StaysHeld);
      EXPECT_EQ(SavedRules(), before);
    }
  }
}

// The categorisation goes to the worker: the service hears of messages it
// knows (once, not again from the viewer) and the training takes the
// released message's statistics.
TEST_F(RemovePendholdFormTest, CategorisationReachesTheServiceAndTheTraining) {
  std::unique_ptr<test::QchFakeService> fake;
  std::unique_ptr<ScopedQchServiceForTests> scope;
  test::StartQchFake("{}", fake, scope);
  auto trained = AddTest("Learns from the dialog");
  trained->SetUniqueId("UidRm");
  using Categorisations = std::vector<std::pair<std::uint8_t, std::string>>;
  FMsgs.at("alike")->WithInfo([](TEmailInfo& info) { info.SetQCHMsgId(4242); });
  FMsgs.at("refwd")->WithInfo([](TEmailInfo& info) { info.SetQCHMsgId(4343); });
  FMsgs.at("apart")->WithInfo([](TEmailInfo& info) { info.SetQCHMsgId(4444); });
  for (const char* name : {"alike", "refwd", "apart"}) ASSERT_TRUE(FMsgs.at(name)->SaveToFile());
  platform::SetMessageDlgAnswerHook([](auto&&...) { return platform::mrOk; });

  // One released: a visible, ticked proposal.
  auto one = ViewerWith({"alike"}, Mc_Personal);
  test::WhenOpen<TRemovePendholdForm>([](TRemovePendholdForm* open) { open->OKButton->click(); });
  one->ReleaseSelected();
  ASSERT_FALSE(Held("alike"));
  EXPECT_TRUE(test::Eventually([&] { return fake->Count("tcp", Qch_CategorizeReq) == 1; }, 30000));
  EXPECT_TRUE(test::Eventually([&] { return !trained->Categorisations().empty(); }, 30000));
  EXPECT_EQ(trained->Categorisations(), (Categorisations{{Mc_Personal, "code-alike"}}));

  // Two deleted: hidden, applied on OK whatever is ticked. The training
  // waits for TrainLock, busy elsewhere, long after the messages went: their
  // side records stay for it, and go once it is applied.
  GlobalCategorisationWorker().SetRetryMs(20);
  const std::int32_t keys[] = {FMsgs.at("refwd")->GetContentId(),
                               FMsgs.at("apart")->GetContentId()};
  auto two = ViewerWith({"refwd", "apart"}, Mc_CommercialSpam);
  test::WhenOpen<TRemovePendholdForm>([](TRemovePendholdForm* open) {
    open->CheckAll(false);
    open->OKButton->click();
  });
  Tests().TrainLock().Enter();
  two->DeleteSelected();
  EXPECT_FALSE(Held("refwd"));
  EXPECT_FALSE(Held("apart"));
  EXPECT_TRUE(test::Eventually([&] { return fake->Count("tcp", Qch_CategorizeReq) == 3; }, 30000));
  EXPECT_TRUE(test::Eventually([&] { return GlobalCategorisationWorker().AwaitingTraining() == 2; },
                               30000));
  for (const std::int32_t key : keys) EXPECT_TRUE(std::filesystem::exists(SideRecordPath(key)));
  Tests().TrainLock().Leave();
  EXPECT_TRUE(test::Eventually([&] { return GlobalCategorisationWorker().AwaitingTraining() == 0; },
                               30000));
  Categorisations got = trained->Categorisations();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Categorisations{{Mc_CommercialSpam, "code-apart"},
                                  {Mc_CommercialSpam, "code-refwd"},
                                  {Mc_Personal, "code-alike"}}));
  // Each record goes in an entry of its own once the training has read it.
  for (const std::int32_t key : keys)
    EXPECT_TRUE(test::Eventually([&] { return !std::filesystem::exists(SideRecordPath(key)); },
                                 30000));
  EXPECT_EQ(fake->Count("tcp", Qch_CategorizeReq), 3);
}

// "&Edit List" shows in Power User mode only; a click on a proposal picks
// the list it concerns.
TEST_F(RemovePendholdFormTest, EditListGroupAndTheListAProposalConcerns) {
  for (const std::int32_t mode : {kUiModeLite, kUiModeAdvanced, kUiModePowerUser}) {
    UiMode.store(mode);
    TRemovePendholdForm form(true);
    EXPECT_EQ(form.EditListGroupBox->isVisibleTo(&form), mode == kUiModePowerUser);
  }
  TRemovePendholdForm form(false);
  form.AddEmailMsg(FMsgs.at("blk60"), 1);
  form.AddEmailMsg(FMsgs.at("phrases"), 1);
  form.Prepare();
  const std::pair<int, const char*> clicks[] = {{0, "Known Mailing Lists"},
                                                {1, "Approved Subject Lines"},
                                                {3, "Approved Senders"},
                                                {5, "Approved Senders"},
                                                {6, "Approved Senders"}};
  EXPECT_EQ(ItemTexts(form)[5], "Remove \"cheap\" from Mine");
  for (const auto& [row, entry] : clicks) {
    form.CheckListBox1Click(form.CheckListBox1->item(row));
    EXPECT_EQ(form.EditListListBox->currentItem()->text().toStdString(), entry) << row;
  }
}

// Shown, the dialog opens with "Known Mailing Lists" chosen in "&Edit
// List", though the proposals' list takes its first proposal (a sender) as
// its current one when it gets the focus; moving along the proposals with
// the keys then chooses the list each concerns. A proposal longer than the
// list is wide wraps: its whole text shows.
TEST_F(RemovePendholdFormTest, TheShownDialogOpensOnKnownMailingLists) {
  UiMode.store(kUiModePowerUser);
  platform::SetMessageDlgAnswerHook([](auto&&...) { return platform::mrOk; });
  TRemovePendholdForm form(true);
  form.AddEmailMsg(FMsgs.at("apart"), 2);
  form.AddEmailMsg(FMsgs.at("sub60"), 2);
  std::string opened;
  int firstCurrent = -1;
  std::string afterEnd;
  test::WhenOpen<TRemovePendholdForm>([&](TRemovePendholdForm* open) {
    QApplication::processEvents();
    opened = open->EditListListBox->currentItem()->text().toStdString();
    firstCurrent = open->CheckListBox1->currentRow();
    QListWidget* list = open->CheckListBox1;
    const QFontMetrics metrics(list->font());
    for (int i = 0; i < list->count(); ++i) {
      const QRect at = list->visualItemRect(list->item(i));
      SCOPED_TRACE(list->item(i)->text().toStdString());
      EXPECT_LE(at.right(), list->viewport()->width());
      // The text's lines at the width the item leaves it (the check box
      // and the margins aside).
      const QRect text = metrics.boundingRect(QRect(0, 0, at.width() - 40, 10000), Qt::TextWordWrap,
                                              list->item(i)->text());
      EXPECT_GE(at.height(), text.height());
    }
    EXPECT_TRUE(open->grab().save(
        QString::fromStdString(test::OutputFolder("remove_pendhold") + "/opened-delete.png")));
    test::ExpectControlsInsideAndApart(*open);
    QKeyEvent end(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
    QApplication::sendEvent(list, &end);
    afterEnd = open->EditListListBox->currentItem()->text().toStdString();
    open->NoListsButton->click();
  });
  EXPECT_EQ(form.Prepare(), platform::mrCancel);
  platform::SetMessageDlgAnswerHook({});
  EXPECT_EQ(opened, "Known Mailing Lists");
  EXPECT_EQ(firstCurrent, 0);
  EXPECT_EQ(afterEnd, "Banned Subject Lines");
}

// "&Edit...": the phrase-list editor on the chosen built-in list, unable
// to delete or rename it; "Known Mailing Lists" through its opener (a beep
// while there is none). An edit made there reaches the list the proposals
// hold.
TEST_F(RemovePendholdFormTest, EditOpensTheChosenList) {
  int beeps = 0;
  platform::SetBeeper([&] { ++beeps; });
  TRemovePendholdForm form(true);
  form.AddEmailMsg(FMsgs.at("apart"), 1);
  const std::pair<int, const char*> lists[] = {{1, "{Banned Senders}"},
                                               {2, "{Approved Senders}"},
                                               {3, "{Banned Subject Lines}"},
                                               {4, "{Approved Subject Lines}"}};
  for (const auto& [row, name] : lists) {
    SCOPED_TRACE(name);
    form.EditListListBox->setCurrentRow(row);
    bool opened = false;
    test::WhenOpen<TPhrasesListForm>([&, name = name](TPhrasesListForm* editor) {
      opened = true;
      EXPECT_EQ(editor->EditedListName(), name);
      EXPECT_FALSE(editor->DeleteListButton->isEnabled());
      EXPECT_FALSE(editor->ListNameEdit->isEnabled());
      if (std::string(name) == "{Banned Senders}") editor->WorkingCopy().Add("late@example.org");
      editor->Button3->click();
    });
    form.EditListButtonClick();
    EXPECT_TRUE(opened);
  }
  EXPECT_GE(form.VisibleAction(0).AddToList->IndexOf("late@example.org"), 0);
  form.EditListListBox->setCurrentRow(0);
  QWidget* openedOver = nullptr;
  test::WhenOpen<TEditMailingListForm>([&](TEditMailingListForm* editor) {
    openedOver = editor->parentWidget();
    editor->CancelButton->click();
  });
  form.EditListButtonClick();
  EXPECT_EQ(openedOver, &form);
  EXPECT_EQ(beeps, 0);
  platform::SetBeeper({});
}

TEST_F(RemovePendholdFormTest, Screenshots) {
  const std::string folder = FRoot.Sub("shots");
  std::filesystem::create_directories(folder);
  for (const std::int32_t mode : {kUiModeLite, kUiModePowerUser}) {
    for (const bool deleteMode : {false, true}) {
      UiMode.store(mode);
      TRemovePendholdForm form(deleteMode);
      form.AddEmailMsg(FMsgs.at("apart"), 1);
      form.AddEmailMsg(FMsgs.at("unk60"), 1);
      form.show();
      QApplication::processEvents();
      const std::string name = std::string("remove-") + (deleteMode ? "delete" : "release") +
                               (mode == kUiModeLite ? "-lite" : "-poweruser");
      EXPECT_TRUE(form.grab().save(QString::fromStdString(folder + "/" + name + ".png")));
      SCOPED_TRACE(name);
      test::ExpectControlsInsideAndApart(form);
    }
  }
  platform::TQuorMsgDlg warning(kBlacklistWarning, platform::mtWarning,
                                platform::mbOK | platform::mbCancel, "", 0, "", 0,
                                platform::mrCancel);
  warning.show();
  QApplication::processEvents();
  EXPECT_TRUE(warning.grab().save(QString::fromStdString(folder + "/remove-warning.png")));
  if (const char* keep = std::getenv("HALVORN_KEEP_SHOTS")) {
    std::error_code ec;
    std::filesystem::create_directories(keep, ec);
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      std::filesystem::copy_file(entry.path(),
                                 std::string(keep) + "/" + entry.path().filename().string(),
                                 std::filesystem::copy_options::overwrite_existing, ec);
  }
}

// The main window's "Pendhold" button: the viewer it opens runs the dialog
// when the user deletes spam, and the ticked changes are made.
class RemovePendholdMainFormTest : public test::MainFormTest {
 protected:
  RemovePendholdMainFormTest() { InitializeListsModule(); }
  ~RemovePendholdMainFormTest() override {
    platform::SetMessageDlgAnswerHook({});
    SetPendholdListChanger({});
    GlobalCategorisationWorker().Stop();
    FinalizeListsModule();
  }
};

TEST_F(RemovePendholdMainFormTest, TheViewerOfTheMainWindowRunsTheDialog) {
  TMainQuorForm& form = Form();
  const std::shared_ptr<TPhrases> bannedSubjects =
      GlobalPhrasesList()->GetBuiltInList(bplBannedSubjectLines);
  ASSERT_NE(bannedSubjects, nullptr);
  AddMessage(*Repository().Pendhold(), "Buy now");
  TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  options.PromptDeleteFromPendhold = kDialoguePrompt;
  SetProcessingOptions(kSingleUserName, options);
  platform::SetMessageDlgAnswerHook([](auto&&...) { return platform::mrOk; });
  Texts proposed;
  // The button lets pending events run before the viewer opens: wait for
  // it.
  auto* waitForViewer = new QTimer;
  waitForViewer->setInterval(10);
  QObject::connect(waitForViewer, &QTimer::timeout, [&, waitForViewer] {
    auto* viewer = dynamic_cast<TViewPendholdForm*>(QApplication::activeModalWidget());
    if (viewer == nullptr) return;
    waitForViewer->stop();
    waitForViewer->deleteLater();
    viewer->SelectAll();
    viewer->CategorizeSelected(Mc_CommercialSpam);
    test::WhenOpen<TRemovePendholdForm>([&](TRemovePendholdForm* dialog) {
      for (int i = 0; i < dialog->CheckListBox1->count(); ++i)
        proposed.push_back(platform::ToCodePage1252(dialog->CheckListBox1->item(i)->text()));
      dialog->OKButton->click();
    });
    viewer->DeleteSelected();
    // Emptied, the viewer closes itself; should it not, the test goes on.
    if (viewer->isVisible()) {
      ADD_FAILURE() << "the viewer stayed open";
      viewer->reject();
    }
  });
  waitForViewer->start();
  form.ViewPendholdButtonClick();
  EXPECT_EQ(proposed, (Texts{"Add Subject \"Buy now\" to Banned Subject Lines.",
                             "Categorize email as spam"}));
  EXPECT_EQ(Repository().Pendhold()->Count(), 0);
  EXPECT_GE(bannedSubjects->IndexOf("buy now"), 0);
}

}  // namespace
}  // namespace halvorn
