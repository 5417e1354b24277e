// The held-mail viewer driven offscreen as the user does: a held queue made
// from messages Python's email writes, held through the store's own road
// (and one held by an earlier build, without its row), loaded again as at
// start-up; then the list, the pages, sorting, categorising, confirmations,
// keys and placement.
#include "ui/held_mail/view_pendhold_form.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/registry_settings.h"
#include "foundation/threads/heartbeat.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list_form_driver.h"
#include "lists/qch/qch_messages.h"
#include "lists/qch/qch_service.h"
#include "message/accounts_saver.h"
#include "message/email_info.h"
#include "message/mailing_list.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "platform/desktop_help.h"
#include "platform/dialogs.h"
#include "platform/progress_window.h"
#include "platform/qt_text.h"
#include "processing/categorisation_worker.h"
#include "processing/link/link_command_support.h"
#include "support/durability_recording.h"
#include "support/qch_fake_in_use.h"
#include "support/store_test_support.h"
#include "support/test_support.h"
#include "ui/held_list_support.h"
#include "ui/widgets/controls.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

using platform::ToCodePage1252;

// What each fixture message is, as Python writes it: its name (kept in
// "X-Fixture"), then its headers. Subjects in other character sets come as
// encoded words from Python's own header encoder.
constexpr const char* kFixtureScript = R"PY(
import sys
from email.message import EmailMessage
from email.header import Header
from email.utils import format_datetime
import datetime

def make(name, subject=None, spam=None, received=True, extra=()):
    m = EmailMessage()
    if received:
        when = datetime.datetime(2026, 3, 1, 12, 0, 0, tzinfo=datetime.timezone.utc)
        when += datetime.timedelta(hours=len(name))
        m['Received'] = 'from relay.example.org (relay.example.org [192.0.2.7]) by mx.example.net; ' + format_datetime(when)
    m['From'] = '"Sender %s" <%s@example.org>' % (name, name)
    m['To'] = 'reader@example.net'
    if subject is not None:
        m['Subject'] = subject
    m['Message-ID'] = '<%s@fixture.example>' % name
    m['X-Fixture'] = name
    if spam is not None:
        m['X-Quor-CommercialSpam'] = str(spam)
    for key, value in extra:
        m[key] = value
    m.set_content('Body of %s.\n' % name)
    sys.stdout.write('=====' + name + '\n')
    sys.stdout.write(m.as_string())

make('banned', 'Cheap watches', 80)
for level in (0, 1, 6, 7, 29, 30):
    make('danger%d' % level, 'Danger %d' % level, level)
for test in (727, 728, 729, 730):
    make('image%d' % test, 'Image %d' % test, 40)
make('listmail', 'List digest', 20, extra=(('List-Id', 'Fixture talk <talk.lists.example.org>'),
                                            ('Precedence', 'list')))
make('bulkmail', 'Weekly news', 25, extra=(
    ('List-Id', 'Fixture news <news.lists.example.org>'), ('Precedence', 'list'),
    ('List-Post', '<mailto:news@lists.example.org>'), ('X-BeenThere', 'news@lists.example.org'),
    ('List-Subscribe', '<mailto:news-join@lists.example.org>'),
    ('List-Unsubscribe', '<mailto:news-leave@lists.example.org>')))
make('noreceived', 'No relay', 55, received=False)
make('encoded', str(Header('Grüße aus Köln', 'utf-8')), 65)
make('nosubject', None, None)
make('earlier', 'Held long ago', 5)
)PY";

struct FixtureFacts {
  const char* Name;
  std::vector<std::pair<int, TTrite>> Tests;
  int Danger;
  std::int32_t Personal;  // the personal probability a test gave
};

const std::vector<FixtureFacts>& Facts() {
  static const std::vector<FixtureFacts> facts = {
      {"banned", {{735, kTriteYes}, {737, kTriteNo}, {734, kTriteNo}}, 2, 0},
      {"danger0", {{735, kTriteNo}, {738, kTriteYes}}, 0, 90},
      {"danger1", {{738, kTriteNo}}, 1, 0},
      {"danger6", {}, 6, 0},
      {"danger7", {}, 7, 0},
      {"danger29", {}, 29, 0},
      {"danger30", {{736, kTriteYes}}, 30, 0},
      {"image727", {{727, kTriteYes}}, 0, 0},
      {"image728", {{728, kTriteYes}}, 0, 0},
      {"image729", {{729, kTriteYes}}, 0, 0},
      {"image730", {{730, kTriteYes}, {737, kTriteYes}}, 0, 0},
      {"listmail", {}, 0, 0},
      {"bulkmail", {}, 0, 0},
      {"noreceived", {}, 0, 0},
      {"encoded", {{734, kTriteYes}}, 0, 95},
      {"nosubject", {}, 0, 0},
      {"earlier", {}, 0, 90},
  };
  return facts;
}

// One row of the list as the user sees it: transcribed from the design's
// columns and status rules, not from the code.
struct ExpectedRow {
  const char* Name;
  int Icon;
  const char* Category;
  const char* SpamProb;
  const char* Subject;  // CP1252
  bool HasReceived;
};

const std::vector<ExpectedRow>& ExpectedRows() {
  // Nobody categorised these: each shows the program's guess, marked.
  static const std::vector<ExpectedRow> rows = {
      {"banned", 1, "Spam (guess)", "80%", "Cheap watches", true},
      {"danger0", 0, "Personal (guess)", "0%", "Danger 0", true},
      {"danger1", 0, "Spam (guess)", "1%", "Danger 1", true},
      {"danger6", 3, "Spam (guess)", "6%", "Danger 6", true},
      {"danger7", 3, "Spam (guess)", "7%", "Danger 7", true},
      {"danger29", 3, "Spam (guess)", "29%", "Danger 29", true},
      {"danger30", 3, "Spam (guess)", "30%", "Danger 30", true},
      {"image727", 4, "Spam (guess)", "40%", "Image 727", true},
      {"image728", 4, "Spam (guess)", "40%", "Image 728", true},
      {"image729", 4, "Spam (guess)", "40%", "Image 729", true},
      // Banned comes before images.
      {"image730", 1, "Spam (guess)", "40%", "Image 730", true},
      {"listmail", 2, "Spam (guess)", "20%", "List digest", true},
      {"bulkmail", 2, "Spam (guess)", "25%", "Weekly news", true},
      {"noreceived", 0, "Spam (guess)", "55%", "No relay", false},
      {"encoded", 0, "Personal (guess)", "65%",
       "Gr\xFC\xDF"
       "e aus K\xF6ln",
       true},
      {"nosubject", 0, "Spam (guess)", "?", "", true},
      {"earlier", 0, "Personal (guess)", "5%", "Held long ago", true},
  };
  return rows;
}

// The Category column, which the group commands act on, shows its caption
// and every row's whole text (a guess with its mark) inside the list.
void ExpectCategoryColumnReadable(TViewPendholdForm& form) {
  QTreeView* list = form.ListView1;
  const int width = list->columnWidth(1);
  EXPECT_FALSE(list->isColumnHidden(1));
  const QFontMetrics metrics(list->font());
  EXPECT_GE(width, list->header()->sectionSizeHint(1));
  for (int row = 0; row < form.ListModel->rowCount(); ++row) {
    const QString text = form.ListModel->index(row, 1).data().toString();
    EXPECT_GT(width, metrics.horizontalAdvance(text)) << text.toStdString();
  }
  const int left = list->header()->sectionViewportPosition(1);
  EXPECT_GE(left, 0);
  EXPECT_LE(left + width, list->viewport()->width()) << "the Category column lies outside the list";
}

class ViewPendholdFormTest : public test::RepositoryTest {
 protected:
  ViewPendholdFormTest() {
    test::EnsureQtApplication();
    UiMode.store(kUiModePowerUser);
    MakeHeldQueue();
    // As at start-up: the queues are read from their folders again.
    EndMessageRepositoryModule();
    StartMessageRepositoryModule();
    GetMailStore().Repository();
  }
  ~ViewPendholdFormTest() override {
    SetPendholdCategoriser({});
    SetPendholdListChanger({});
    platform::SetUrlOpener({});
    UiMode.store(kUiModeLite);
  }

  void MakeHeldQueue() {
    const test::CommandResult made = test::RunPython(kFixtureScript);
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    std::map<std::string, std::string> texts;
    std::string name;
    TStringList lines;
    lines.SetText(made.Output);
    for (int i = 0; i < lines.Count(); ++i) {
      if (lines[i].rfind("=====", 0) == 0) {
        name = lines[i].substr(5);
        continue;
      }
      texts[name] += lines[i] + "\r\n";
    }
    TMessageRepository& repo = GetMailStore().Repository();
    for (const FixtureFacts& facts : Facts()) {
      TEmailMsgRef msg = TEmailMsg::Create(repo.ProcessedIncoming());
      msg->SetText(texts.at(facts.Name));
      msg->WithInfo([&](TEmailInfo& info) {
        for (const auto& [test, value] : facts.Tests) info.SetStandardTest(test, value);
      });
      if (facts.Danger > 0) msg->AddScore("Fixture danger", facts.Danger);
      TCategoryProbability probability;
      probability.SetPercentage(Mc_Personal, facts.Personal);
      probability.SetPercentage(Mc_CommercialSpam, facts.Personal > 0 ? 10 : 0);
      msg->SetInfoValue(TEmailInfoKey::CategoryProbabilitiesStr, probability.SaveToText());
      ASSERT_TRUE(msg->SaveToFile());
      if (std::string(facts.Name) == "earlier") {
        // An earlier build held it without a row.
        ASSERT_TRUE(repo.MoveMailMessage(msg, repo.ProcessedIncoming(), repo.Pendhold()));
      } else {
        ASSERT_TRUE(msg->SendToPendhold("Held by the fixture"));
      }
      ASSERT_TRUE(msg->SaveToFile());
      FIds[facts.Name] = msg->GetFileName();
    }
  }

  // The row of the fixture message, by its side record's id (reads no file).
  QPersistentModelIndex ItemOf(TViewPendholdForm& form, const std::string& name) {
    for (int i = 0; i < test::HeldRowCount(form); ++i)
      if (form.ListModel->MessageAt(i)->GetFileName() == FIds.at(name))
        return test::HeldRowAt(form, i);
    return {};
  }

  std::vector<std::string> Order(TViewPendholdForm& form) {
    std::vector<std::string> names;
    for (int i = 0; i < test::HeldRowCount(form); ++i) {
      const std::string id = form.ListModel->MessageAt(i)->GetFileName();
      for (const auto& [name, known] : FIds)
        if (known == id) names.push_back(name);
    }
    return names;
  }

  void SelectOnly(TViewPendholdForm& form, const std::vector<std::string>& names) {
    form.ListView1->clearSelection();
    for (const std::string& name : names) test::SetHeldRowSelected(form, ItemOf(form, name), true);
    form.ListView1->selectionModel()->setCurrentIndex(ItemOf(form, names.front()),
                                                      QItemSelectionModel::NoUpdate);
  }

  static std::string StoredCategory(const std::string& file) {
    std::string category;
    for (const TEmailMsgRef& msg : GetMailStore().Repository().Pendhold()->Front(1000))
      if (msg->GetFileName() == file) category = msg->GetInfoValue(TEmailInfoKey::PendholdCategory);
    return category;
  }

  // The file of each fixture message: names it without reading it.
  std::map<std::string, std::string> FIds;
};

TEST_F(ViewPendholdFormTest, ListsEveryHeldMessageFromTheIndexWithoutReadingOne) {
  TViewPendholdForm form;
  ASSERT_EQ(test::HeldRowCount(form), static_cast<int>(ExpectedRows().size()));
  // Opening read no message (the earlier build's got its row and was let go).
  for (const TEmailMsgRef& msg : GetMailStore().Repository().Pendhold()->Front(1000))
    EXPECT_FALSE(msg->IsLoaded()) << msg->GetFileName();
  for (const ExpectedRow& row : ExpectedRows()) {
    SCOPED_TRACE(row.Name);
    const QPersistentModelIndex item = ItemOf(form, row.Name);
    ASSERT_TRUE(item.isValid());
    EXPECT_EQ(item.data(Qt::UserRole).toInt(), row.Icon);
    EXPECT_EQ(test::HeldCell(item, 1), row.Category);
    EXPECT_EQ(test::HeldCell(item, 2), row.SpamProb);
    EXPECT_EQ(test::HeldCell(item, 3), "reader@example.net");
    EXPECT_EQ(test::HeldCell(item, 4), std::string(row.Name) + "@example.org");
    EXPECT_EQ(test::HeldCell(item, 5), row.Subject);
    EXPECT_EQ(!test::HeldCell(item, 6).empty(), row.HasReceived);
    // The guess is shown, never stored as the user's category.
    EXPECT_EQ(StoredCategory(FIds.at(row.Name)), "");
  }
  // The row an earlier build's message got is kept: a second opening reads
  // nothing either.
  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  TViewPendholdForm again;
  for (const TEmailMsgRef& msg : GetMailStore().Repository().Pendhold()->Front(1000)) {
    EXPECT_FALSE(msg->IsLoaded());
    EXPECT_FALSE(msg->IndexEntry().HeldRow.empty());
  }
}

// The Information page of the focused message, line by line, transcribed
// from the design.
TEST_F(ViewPendholdFormTest, InformationLinesOfTheFocusedMessage) {
  struct Case {
    const char* Name;
    const char* Sender;
    bool SenderPicture;
    const char* MsgId;
    const char* Subject;
    const char* Danger;
    const char* DangerColour;
    const char* WebBug;
    const char* Bulk;
  };
  const Case cases[] = {
      {"banned", "Sender was found in Banned Senders list.", true, "",
       "Subject line was not found in Banned Subjects list.",
       "The danger level of this message is 2%", "rgb(0, 0, 0)", "No images (Web Bugs) found.",
       "This email did not come from a mailing list."},
      {"danger0", "Sender was not found in Banned Senders list.", false,
       "Message references known non-spam message", "", "The danger level of this message is 0%",
       "rgb(0, 128, 0)", "No images (Web Bugs) found.",
       "This email did not come from a mailing list."},
      {"danger1", "", false, "Message does not reference any known non-spam message", "",
       "The danger level of this message is 1%", "rgb(0, 0, 0)", "No images (Web Bugs) found.",
       "This email did not come from a mailing list."},
      {"danger6", "", false, "", "", "The danger level of this message is 6%", "rgb(0, 0, 0)",
       "No images (Web Bugs) found.", "This email did not come from a mailing list."},
      {"danger7", "", false, "", "", "The danger level of this message is 7%", "rgb(255, 128, 64)",
       "No images (Web Bugs) found.", "This email did not come from a mailing list."},
      {"danger29", "", false, "", "", "The danger level of this message is 29%",
       "rgb(255, 128, 64)", "No images (Web Bugs) found.",
       "This email did not come from a mailing list."},
      {"danger30", "", false, "", "Subject line was found in Approved Subjects list.",
       "The danger level of this message is 30%", "rgb(255, 0, 0)", "No images (Web Bugs) found.",
       "This email did not come from a mailing list."},
      // Without "Quorvantis Action" the line stays as the test found it.
      {"image727", "", false, "", "", "The danger level of this message is 0%", "rgb(0, 128, 0)",
       "Contains Image.(privacy hazard)", "This email did not come from a mailing list."},
      {"image728", "", false, "", "", "The danger level of this message is 0%", "rgb(0, 128, 0)",
       "Contains background image.(privacy hazard)",
       "This email did not come from a mailing list."},
      {"image729", "", false, "", "", "The danger level of this message is 0%", "rgb(0, 128, 0)",
       "Contains image in html styles (sneeky privacy hazard).",
       "This email did not come from a mailing list."},
      {"image730", "", false, "", "Subject line was found in Banned Subjects list.",
       "The danger level of this message is 0%", "rgb(0, 128, 0)",
       "Contains input image (sneeky privacy hazard).",
       "This email did not come from a mailing list."},
      {"listmail", "", false, "", "", "The danger level of this message is 0%", "rgb(0, 128, 0)",
       "No images (Web Bugs) found.",
       "E-mail had mailing list info attached but it didn't match any existing mailing list "
       "info."},
      {"encoded", "Sender was found in Approved Senders list.", false, "", "",
       "The danger level of this message is 0%", "rgb(0, 128, 0)", "No images (Web Bugs) found.",
       "This email did not come from a mailing list."},
  };
  TViewPendholdForm form;
  form.show();
  // Only the focused message is read for its pages.
  test::ClickHeldRow(form, ItemOf(form, "banned"));
  form.RefreshDisplay();
  for (const TEmailMsgRef& msg : GetMailStore().Repository().Pendhold()->Front(1000))
    EXPECT_EQ(msg->IsLoaded(), msg->GetFileName() == FIds.at("banned")) << msg->GetFileName();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::ClickHeldRow(form, ItemOf(form, c.Name));
    form.RefreshDisplay();
    EXPECT_EQ(ToCodePage1252(form.SenderLabel->text()), c.Sender);
    EXPECT_EQ(form.SenderWarningImage->isVisible(), c.SenderPicture);
    EXPECT_EQ(ToCodePage1252(form.MsgIdLabel->text()), c.MsgId);
    EXPECT_EQ(ToCodePage1252(form.SubjectLabel->text()), c.Subject);
    EXPECT_EQ(ToCodePage1252(form.DangerLabel->text()), c.Danger);
    EXPECT_EQ(form.DangerLabel->styleSheet().toStdString(),
              std::string("color: ") + c.DangerColour);
    EXPECT_EQ(ToCodePage1252(form.WebBugLabel->text()), c.WebBug);
    EXPECT_EQ(ToCodePage1252(form.BulkLabel->text()), c.Bulk);
  }
  // Security page only with danger entries; its text.
  test::ClickHeldRow(form, ItemOf(form, "danger7"));
  form.RefreshDisplay();
  EXPECT_TRUE(form.PageControl1->isTabVisible(form.PageControl1->indexOf(form.SecurityTabSheet)));
  EXPECT_EQ(ToCodePage1252(form.SecurityTextLabel->text()),
            "7 danger points added due to Fixture danger.\n(View report for details)");
  form.PageControl1->setCurrentWidget(form.ExplanationTabSheet);
  EXPECT_EQ(ToCodePage1252(form.ExplanationMemo->toPlainText().trimmed()), "Held by the fixture");
  test::ClickHeldRow(form, ItemOf(form, "danger0"));
  form.RefreshDisplay();
  EXPECT_FALSE(form.PageControl1->isTabVisible(form.PageControl1->indexOf(form.SecurityTabSheet)));
}

TEST_F(ViewPendholdFormTest, SortsBothWaysAndAStoredZeroSortsByCategory) {
  RegWriteInteger("Interface\\TViewPendholdForm", "Sort", 0);
  {
    TViewPendholdForm form;
    QHeaderView* header = form.ListView1->header();
    EXPECT_EQ(header->sortIndicatorSection(), 1);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    const std::vector<std::string> order = Order(form);
    // "Personal" before "Spam".
    EXPECT_EQ(test::HeldCell(form, 0, 1), "Personal (guess)");
    EXPECT_EQ(test::HeldCell(form, static_cast<int>(order.size()) - 1, 1), "Spam (guess)");

    // Received: the message without the line is the earliest.
    form.ColumnClick(7);
    EXPECT_EQ(Order(form).front(), "noreceived");
    EXPECT_EQ(header->sortIndicatorSection(), 6);
    form.ColumnClick(7);
    EXPECT_EQ(Order(form).back(), "noreceived");
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);

    // Spam prob compares numbers ("?" counts as 0), not texts.
    form.ColumnClick(3);
    std::vector<int> values;
    for (int i = 0; i < test::HeldRowCount(form); ++i) {
      QString text = form.ListModel->index(i, 2).data().toString();
      text.chop(1);
      values.push_back(text.toInt());
    }
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    form.ColumnClick(3);
    values.clear();
    for (int i = 0; i < test::HeldRowCount(form); ++i) {
      QString text = form.ListModel->index(i, 2).data().toString();
      text.chop(1);
      values.push_back(text.toInt());
    }
    EXPECT_TRUE(std::is_sorted(values.rbegin(), values.rend()));

    // Status: the icon numbers.
    form.ColumnClick(1);
    EXPECT_EQ(form.ListModel->index(0, 0).data(Qt::UserRole).toInt(), 0);
    EXPECT_EQ(form.ListModel->index(test::HeldRowCount(form) - 1, 0).data(Qt::UserRole).toInt(), 4);
  }
  // The key is kept.
  EXPECT_EQ(RegReadInteger("Interface\\TViewPendholdForm", "Sort", 99), 1);
}

TEST_F(ViewPendholdFormTest, CategorisingChangesTheSelectedItemsOnly) {
  TViewPendholdForm form;
  SelectOnly(form, {"danger1", "danger6"});
  test::Choose(form.CategoryComboBox, "Hoax");
  EXPECT_EQ(test::HeldCell(ItemOf(form, "danger1"), 1), "Hoax");
  EXPECT_EQ(test::HeldCell(ItemOf(form, "danger6"), 1), "Hoax");
  EXPECT_EQ(test::HeldCell(ItemOf(form, "danger7"), 1), "Spam (guess)");
  EXPECT_EQ(StoredCategory(FIds.at("danger1")), "5");
  EXPECT_EQ(StoredCategory(FIds.at("danger6")), "5");
  EXPECT_EQ(StoredCategory(FIds.at("danger7")), "");
  // The prompt comes back.
  EXPECT_EQ(form.CategoryComboBox->currentIndex(), 0);

  // The menu: Ctrl+Alt+P is "&Personal"'s.
  SelectOnly(form, {"danger7"});
  test::SendKey(form.ListView1, Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
  QMenu* submenu = form.CategorizeSelectedEmailas1;
  QAction* personal = submenu->findChild<QAction*>(QStringLiteral("Personal1"));
  ASSERT_NE(personal, nullptr);
  EXPECT_EQ(personal->shortcut(), QKeySequence(QStringLiteral("Ctrl+Alt+P")));
  EXPECT_TRUE(submenu->findChild<QAction*>(QStringLiteral("Petition1"))->shortcut().isEmpty());
  personal->trigger();
  EXPECT_EQ(test::HeldCell(ItemOf(form, "danger7"), 1), "Personal");
  EXPECT_EQ(StoredCategory(FIds.at("danger7")), "9");

  // Kept over a fresh start: the next opening shows the user's category.
  form.close();
  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  TViewPendholdForm again;
  EXPECT_EQ(test::HeldCell(ItemOf(again, "danger1"), 1), "Hoax");
  EXPECT_EQ(test::HeldCell(ItemOf(again, "danger7"), 1), "Personal");
  for (const TEmailMsgRef& msg : GetMailStore().Repository().Pendhold()->Front(1000))
    EXPECT_FALSE(msg->IsLoaded());
}

TEST_F(ViewPendholdFormTest, ConfirmationsBeforeDeletingPersonalMail) {
  TViewPendholdForm form;
  std::vector<TPendholdCategorisation> reported;
  SetPendholdCategoriser([&](const TPendholdCategorisation& entry) { reported.push_back(entry); });
  const int before = test::HeldRowCount(form);

  // Cancel: nothing is touched.
  SelectOnly(form, {"danger0", "encoded", "danger1"});
  std::string asked;
  test::AnswerQuestion("Cancel", &asked);
  form.DeleteSelected();
  EXPECT_EQ(asked,
            "The Email \"Danger 0\" is marked as \"Personal\"\nChange to \"Commercial Spam\" "
            "before deleting?");
  EXPECT_EQ(test::HeldRowCount(form), before);
  EXPECT_EQ(form.DeletedCount(), 0);
  EXPECT_EQ(StoredCategory(FIds.at("danger0")), "");

  // No to All: the rest stay personal, and all three are deleted.
  SelectOnly(form, {"danger0", "encoded", "danger1"});
  test::AnswerQuestion("N&o to All");
  form.DeleteSelected();
  EXPECT_EQ(test::HeldRowCount(form), before - 3);
  EXPECT_EQ(form.DeletedCount(), 3);
  for (const char* name : {"danger0", "encoded", "danger1"})
    EXPECT_FALSE(ItemOf(form, name).isValid());
  EXPECT_EQ(GetMailStore().Repository().Pendhold()->Count(), before - 3);

  // Yes to All: both become spam before they go.
  SelectOnly(form, {"earlier", "danger6"});
  test::SetHeldRowSelected(form, ItemOf(form, "danger6"), true);
  form.CategorizeSelected(Mc_Personal);
  SelectOnly(form, {"earlier", "danger6"});
  int questions = 0;
  platform::SetMessageDlgAnswerHook([&](const std::string&, int, platform::TMsgDlgButtons buttons) {
    ++questions;
    EXPECT_NE(buttons & platform::mbYesToAll, 0u);
    return platform::mrYesToAll;
  });
  form.DeleteSelected();
  platform::SetMessageDlgAnswerHook({});
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(form.DeletedCount(), 5);
}

TEST_F(ViewPendholdFormTest, DeleteKeyActsInTheListOnlyAndEscapeClearsOrCloses) {
  TViewPendholdForm form;
  form.show();
  const int before = test::HeldRowCount(form);
  form.PageControl1->setCurrentWidget(form.OptionsTabSheet);
  SelectOnly(form, {"danger7"});
  // Erasing a digit of the days box deletes no mail.
  test::Focus(form.PendholdTimeEdit);
  form.PendholdTimeEdit->setCursorPosition(0);
  test::SendKey(form.PendholdTimeEdit, Qt::Key_Delete);
  EXPECT_EQ(test::HeldRowCount(form), before);
  EXPECT_EQ(form.PendholdTimeEdit->text().trimmed().toStdString(), "0");
  EXPECT_EQ(form.DeletedCount(), 0);

  // In the list it deletes the selection.
  test::Focus(form.ListView1);
  SelectOnly(form, {"danger7"});
  test::SendKey(form.ListView1, Qt::Key_Delete);
  EXPECT_EQ(test::HeldRowCount(form), before - 1);
  EXPECT_EQ(form.DeletedCount(), 1);

  // Escape in the list clears the selection and keeps the window.
  SelectOnly(form, {"danger6"});
  test::SendKey(form.ListView1, Qt::Key_Escape);
  EXPECT_TRUE(test::SelectedHeldRowCount(form) == 0);
  EXPECT_TRUE(form.isVisible());
  // Elsewhere it closes it.
  test::Focus(form.CloseButton);
  test::SendKey(form.CloseButton, Qt::Key_Escape);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), platform::mrCancel);
}

TEST_F(ViewPendholdFormTest, ReleaseMovesTheMessagesAndDeletingTheLastCloses) {
  TViewPendholdForm form;
  std::vector<TPendholdCategorisation> reported;
  SetPendholdCategoriser([&](const TPendholdCategorisation& entry) { reported.push_back(entry); });
  TMessageRepository& repo = GetMailStore().Repository();
  const int held = repo.Pendhold()->Count();
  SelectOnly(form, {"danger29", "noreceived"});
  platform::SetMessageDlgAnswerHook(
      [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrNo; });
  form.ReleaseSelected();
  platform::SetMessageDlgAnswerHook({});
  EXPECT_EQ(repo.Pendhold()->Count(), held - 2);
  EXPECT_EQ(repo.ProcessedIncoming()->Count(), 2);
  EXPECT_EQ(form.DeletedCount(), 0);
  EXPECT_FALSE(ItemOf(form, "danger29").isValid());
  // The released message's file no longer carries a held row.
  for (const TEmailMsgRef& msg : repo.ProcessedIncoming()->Front(10)) {
    EXPECT_EQ(msg->GetProperty(kPropHeldRow), "");
    EXPECT_EQ(test::FilePropertiesOf(test::ReadFileBytes(msg->GetFileName())).Values(kPropHeldRow),
              "");
  }
  // Deleting everything left closes the window.
  form.show();
  platform::SetMessageDlgAnswerHook(
      [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrYesToAll; });
  form.SelectAll();
  form.DeleteSelected();
  platform::SetMessageDlgAnswerHook({});
  EXPECT_EQ(repo.Pendhold()->Count(), 0);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.DeletedCount(), held - 2);
}

// A delete or release shows "Extracting Neural Inputs..." while it walks
// the selected items: the bar has been through all of them when the release
// and delete dialog is asked (the window hidden meanwhile, so as not to lie
// over the dialog), shows again for the deletions or releases, and goes
// with the command. The messages the dialog is asked about are read by then.
TEST_F(ViewPendholdFormTest, DeletingAndReleasingShowTheirWalk) {
  TViewPendholdForm form;
  form.show();
  SetPendholdCategoriser([](const TPendholdCategorisation&) {});
  struct TSeen {
    std::string Text;
    int Value = -1;
    int Maximum = -1;
    bool Visible = false;
    bool AllLoaded = false;
  };
  auto progressNow = []() -> platform::TProgressFrm* {
    for (QWidget* window : QApplication::topLevelWidgets())
      if (auto* progress = dynamic_cast<platform::TProgressFrm*>(window)) return progress;
    return nullptr;
  };
  const struct {
    const char* What;
    std::vector<std::string> Names;  // the first two go to the dialog
    bool Delete;
  } rows[] = {
      {"delete", {"danger29", "noreceived", "danger0"}, true},
      {"release", {"encoded", "earlier", "image730"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TSeen seen;
    SetPendholdListChanger([&](bool, const std::vector<TEmailMsgRef>& msgs, int) {
      if (platform::TProgressFrm* progress = progressNow()) {
        seen.Text = ToCodePage1252(progress->Label1()->text());
        seen.Value = progress->ProgressBar1()->value();
        seen.Maximum = progress->ProgressBar1()->maximum();
        seen.Visible = progress->isVisible();
      }
      seen.AllLoaded = msgs.size() == 2;
      for (const TEmailMsgRef& msg : msgs) seen.AllLoaded = seen.AllLoaded && msg->IsLoaded();
      return platform::mrCancel;
    });
    SelectOnly(form, row.Names);
    platform::SetMessageDlgAnswerHook(
        [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrNoToAll; });
    row.Delete ? form.DeleteSelected() : form.ReleaseSelected();
    platform::SetMessageDlgAnswerHook({});
    EXPECT_EQ(seen.Text, "Extracting Neural Inputs...");
    EXPECT_EQ(seen.Maximum, 3);
    EXPECT_EQ(seen.Value, 3);
    EXPECT_FALSE(seen.Visible);
    EXPECT_TRUE(seen.AllLoaded);
    EXPECT_EQ(progressNow(), nullptr);
    for (const std::string& name : row.Names) EXPECT_FALSE(ItemOf(form, name).isValid()) << name;
  }
}

// A command that finds nothing to act on says what it acts on and how to
// mark mail for it, and leaves the selection and the mail as they were
// (once "Release Good" with a held ham selected cleared the selection and
// did nothing, silently).
TEST_F(ViewPendholdFormTest, CommandsWithNothingToActOnTellTheUser) {
  TViewPendholdForm form;
  TMessageRepository& repo = GetMailStore().Repository();
  const int held = repo.Pendhold()->Count();
  std::vector<std::pair<std::string, int>> told;
  platform::SetMessageDlgAnswerHook(
      [&](const std::string& text, int type, platform::TMsgDlgButtons buttons) {
        told.emplace_back(text, type);
        EXPECT_EQ(buttons, platform::mbOK);
        return platform::mrOk;
      });
  // How to mark mail is said where marks decide.
  const auto tellsOnce = [&](const std::function<void()>& command, const std::string& begins,
                             const std::string& names, bool howToMark = true) {
    told.clear();
    command();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first.rfind(begins, 0), 0u) << told[0].first;
    EXPECT_NE(told[0].first.find(names), std::string::npos) << told[0].first;
    EXPECT_EQ(told[0].first.find("Categorize Selected Email as...") != std::string::npos,
              howToMark)
        << told[0].first;
    EXPECT_EQ(told[0].second, platform::mtInformation);
    EXPECT_EQ(repo.Pendhold()->Count(), held);
    EXPECT_EQ(form.DeletedCount(), 0);
  };
  // Every message spam, one of them selected: "Release Good" finds none
  // personal.
  form.SelectAll();
  form.CategorizeSelected(Mc_CommercialSpam);
  SelectOnly(form, {"danger29"});
  tellsOnce([&] { form.ReleaseAllPersonal(); }, "No message is marked \"Personal\"",
            "\"Release Good\"");
  ASSERT_TRUE(ItemOf(form, "danger29").isValid());
  EXPECT_TRUE(test::IsHeldRowSelected(form, ItemOf(form, "danger29")));
  EXPECT_EQ(test::SelectedHeldRowCount(form), 1);
  // Every message personal: "Delete Bad" and "Delete All Spam" find none.
  form.SelectAll();
  form.CategorizeSelected(Mc_Personal);
  SelectOnly(form, {"danger29"});
  tellsOnce([&] { form.DeleteAllNonPersonal(); }, "Every message is marked \"Personal\"",
            "\"Delete Bad\"");
  tellsOnce([&] { form.DeleteAllSpam(); }, "No message is marked \"Spam\"",
            "\"Delete All Spam\"");
  EXPECT_TRUE(test::IsHeldRowSelected(form, ItemOf(form, "danger29")));
  // Nothing selected.
  form.ListView1->clearSelection();
  tellsOnce([&] { form.ReleaseSelected(); }, "No message is selected", "Ctrl+A", false);
  tellsOnce([&] { form.DeleteSelected(); }, "No message is selected", "Ctrl+A", false);
  platform::SetMessageDlgAnswerHook({});
}

// A release whose commit fails leaves the messages held, their items listed
// and selected, and the window says so; nothing is reported as released.
TEST_F(ViewPendholdFormTest, AFailedReleaseLeavesTheItemsListedAndSelected) {
  TViewPendholdForm form;
  std::vector<TPendholdCategorisation> reported;
  SetPendholdCategoriser([&](const TPendholdCategorisation& entry) { reported.push_back(entry); });
  TMessageRepository& repo = GetMailStore().Repository();
  const int held = repo.Pendhold()->Count();
  SelectOnly(form, {"danger29", "image727"});
  // Released as they are: spam, not made personal.
  platform::SetMessageDlgAnswerHook(
      [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrNoToAll; });
  CrashNextCommitForTests(1);
  form.ReleaseSelected();
  CrashNextCommitForTests(0);
  EXPECT_EQ(repo.Pendhold()->Count(), held);
  EXPECT_EQ(repo.ProcessedIncoming()->Count(), 0);
  ASSERT_TRUE(ItemOf(form, "danger29").isValid());
  ASSERT_TRUE(ItemOf(form, "image727").isValid());
  EXPECT_TRUE(test::IsHeldRowSelected(form, ItemOf(form, "danger29")));
  EXPECT_TRUE(test::IsHeldRowSelected(form, ItemOf(form, "image727")));
  EXPECT_FALSE(form.StatusLabel->isHidden());
  EXPECT_NE(ToCodePage1252(form.StatusLabel->text()).find("stay in the Pendhold"),
            std::string::npos);
  EXPECT_TRUE(reported.empty());
  // Tried again, it goes.
  form.ReleaseSelected();
  platform::SetMessageDlgAnswerHook({});
  EXPECT_EQ(repo.Pendhold()->Count(), held - 2);
  EXPECT_EQ(repo.ProcessedIncoming()->Count(), 2);
  EXPECT_FALSE(ItemOf(form, "danger29").isValid());
}

// A failed commit says where the messages are. A release whose flush fails
// leaves them held, listed and selected. A delete has removed their files
// before its commit (the commit only makes that last): they are gone from
// the Pendhold and the list, and the window says they may come back at the
// next start rather than that they stay. A delete of downloaded mail whose
// accounts cannot be saved first deletes nothing: they stay, listed and
// selected, and the window says so. Nothing counts as deleted or is
// reported, and the window stays open to say so.
TEST_F(ViewPendholdFormTest, AFailedCommitSaysWhereTheMessagesAre) {
  struct Row {
    const char* What;
    bool Delete;
    std::function<void()> Fail;
    std::vector<std::string> Picks;
    bool StayHeld;
    const char* Says;
    // The picks were downloaded from a remote account: a delete saves their
    // UIDL states first.
    bool Downloaded = false;
  };
  const Row rows[] = {
      {"release, flush fails", false,
       [] { FailNextAtomicWriteForTests(AtomicWriteStep::Sync, EIO); }, {"danger29", "image727"},
       true, "The messages stay in the Pendhold."},
      {"delete, commit stops", true, [] { CrashNextCommitForTests(1); }, {"danger6", "image728"},
       false, "may not have been saved: crashed. They may come back at the next start."},
      {"delete, accounts not saved", true,
       [] { SetAccountsSaver([] { return std::string("disk full"); }); }, {"danger7", "image729"},
       true,
       "The messages could not be deleted: the accounts could not be saved: disk full. The "
       "messages stay in the Pendhold.",
       true},
  };
  const TRemoteAccountRef remote = test::AddBobsAliceAccount();
  TViewPendholdForm form;
  form.show();
  std::vector<TPendholdCategorisation> reported;
  SetPendholdCategoriser([&](const TPendholdCategorisation& entry) { reported.push_back(entry); });
  TMessageRepository& repo = GetMailStore().Repository();
  // Acted on as they are: personal picks are not made spam first.
  platform::SetMessageDlgAnswerHook(
      [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrNoToAll; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    const int held = repo.Pendhold()->Count();
    SelectOnly(form, row.Picks);
    std::vector<std::string> files;
    for (const std::string& name : row.Picks) {
      files.push_back(FIds.at(name));
      if (!row.Downloaded) continue;
      const TEmailMsgRef msg = form.ListModel->MessageAt(ItemOf(form, name).row());
      msg->FSetUidl(name);
      msg->FSetSourceRemoteAccount(remote);
    }
    row.Fail();
    row.Delete ? form.DeleteSelected() : form.ReleaseSelected();
    CrashNextCommitForTests(0);
    FailNextAtomicWriteForTests(AtomicWriteStep::None, 0);
    SetAccountsSaver({});
    EXPECT_EQ(repo.Pendhold()->Count(), row.StayHeld ? held : held - 2);
    EXPECT_EQ(repo.ProcessedIncoming()->Count(), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(ItemOf(form, row.Picks[i]).isValid(), row.StayHeld) << row.Picks[i];
      if (row.StayHeld) {
        EXPECT_TRUE(test::IsHeldRowSelected(form, ItemOf(form, row.Picks[i])));
      }
      EXPECT_EQ(std::filesystem::exists(files[i]), row.StayHeld) << files[i];
    }
    const std::string says = ToCodePage1252(form.StatusLabel->text());
    EXPECT_FALSE(form.StatusLabel->isHidden());
    EXPECT_NE(says.find(row.Says), std::string::npos) << says;
    if (!row.StayHeld) {
      EXPECT_EQ(says.find("stay"), std::string::npos) << says;
    }
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(form.DeletedCount(), 0);
    EXPECT_TRUE(form.isVisible());
  }
  platform::SetMessageDlgAnswerHook({});
}

TEST_F(ViewPendholdFormTest, PlacementRestoredNormalAndMaximised) {
  const std::string section = "Interface\\TViewPendholdForm";
  {
    TViewPendholdForm form;
    form.resize(700, 500);
    form.ListView1->setColumnWidth(5, 222);
  }
  EXPECT_EQ(RegReadInteger(section, "WindowState", -1), 0);
  EXPECT_EQ(RegReadInteger(section, "Width", -1), 700);
  EXPECT_EQ(RegReadInteger(section, "Column5", -1), 222);
  {
    TViewPendholdForm form;
    EXPECT_EQ(form.width(), 700);
    EXPECT_EQ(form.height(), 500);
    EXPECT_EQ(form.ListView1->columnWidth(5), 222);
  }
  // A category column kept one pixel wide (as an older version kept it)
  // opens wide enough to read again.
  RegWriteInteger(section, "Column1", 1);
  {
    TViewPendholdForm form;
    form.show();
    QApplication::processEvents();
    ExpectCategoryColumnReadable(form);
  }
  RegWriteInteger(section, "WindowState", 2);
  RegWriteInteger(section, "MaximizedColumn5", 333);
  {
    TViewPendholdForm form;
    EXPECT_TRUE(form.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(form.ListView1->columnWidth(5), 333);
  }
  EXPECT_EQ(RegReadInteger(section, "WindowState", -1), 2);
  EXPECT_EQ(RegReadInteger(section, "MaximizedColumn5", -1), 333);
}

TEST_F(ViewPendholdFormTest, ViewReportOpensTheGetReportLink) {
  std::vector<std::string> opened;
  platform::SetUrlOpener([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  TViewPendholdForm form;
  test::ClickHeldRow(form, ItemOf(form, "danger6"));
  form.RefreshDisplay();
  // No report file: nothing opens.
  form.ViewReportButton->click();
  EXPECT_TRUE(opened.empty());
  TEmailMsgRef msg = test::HeldMessageOf(form, ItemOf(form, "danger6"));
  std::string full;
  msg->GetFullReportFileName(full);
  ASSERT_TRUE(test::WriteFileBytes(full, "<html>report</html>"));
  form.ViewReportButton->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("GetReport"), std::string::npos) << opened[0];
  const std::string link =
      QUrl::fromPercentEncoding(QByteArray::fromStdString(opened[0])).toStdString();
  EXPECT_NE(link.find("File=" + std::filesystem::path(full).filename().string()), std::string::npos)
      << link;
  EXPECT_NE(opened[0].find("UserId=SingleUser"), std::string::npos) << opened[0];
}

// The Bulk line of mailing-list mail, against one known list at each band
// of its match score and each subscription; the texts transcribed from the
// design. The known list is the message's own fingerprint with just enough
// changed for the score: another list id, then the weights of the fields
// that differ (Sender 5; List-Post 15, X-BeenThere 15, List-Subscribe 10,
// List-Unsubscribe 9 and Precedence 1; every field).
TEST_F(ViewPendholdFormTest, BulkLineOfAKnownListAtEachScoreAndSubscription) {
  struct Case {
    int Score;
    TTrite Subscribed;
    const char* Line;
  };
  const Case cases[] = {
      {100, kTriteYes, "E-mail came from subscribed mailing list \"Fixture News\"."},
      {100, kTriteNo, "E-mail came from blacklisted mailing list \"Fixture News\"."},
      {100, kTriteUnknown, "E-mail came from mailing list \"Fixture News\"."},
      {75, kTriteYes,
       "E-mail appears to have come from subscribed mailing list \"Fixture News\" (matched 75%)."},
      {75, kTriteNo,
       "E-mail appears to have come from blacklisted mailing list \"Fixture News\" (matched 75%)."},
      {75, kTriteUnknown,
       "E-mail appears to have come from mailing list \"Fixture News\" (matched 75%)."},
      {30, kTriteYes,
       "E-mail appears to have come from mailing list similar to subscribed mailing list "
       "\"Fixture News\" (matched 30%)."},
      {30, kTriteNo,
       "E-mail appears to have come from mailing list similar to blacklisted mailing list "
       "\"Fixture News\" (matched 30%)."},
      {30, kTriteUnknown,
       "E-mail appears to have come from mailing list similar to \"Fixture News\" (matched 30%)."},
      {0, kTriteYes,
       "E-mail had mailing list info attached but it didn't match any existing mailing list "
       "info."},
  };
  const std::shared_ptr<TMailingListList> before = GlobalMailingListList();
  TViewPendholdForm form;
  const TEmailMsgRef msg = test::HeldMessageOf(form, ItemOf(form, "bulkmail"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    std::unique_ptr<TMailingList> known = msg->GetMailingList();
    ASSERT_NE(known, nullptr);
    // Below 100 the known list gives no id (one of another id would be
    // another list) and shares the unsubscribe address at least.
    if (c.Score < 100) known->List_ID.clear();
    if (c.Score == 75) known->Sender = "other@lists.example.org";
    if (c.Score == 30) {
      for (std::string TMailingListFields::*field :
           {&TMailingListFields::List_Post, &TMailingListFields::X_BeenThere,
            &TMailingListFields::List_Subscribe, &TMailingListFields::Precedence,
            &TMailingListFields::Sender, &TMailingListFields::Errors_To})
        (*known).*field = "<mailto:other@lists.example.org>";
    }
    if (c.Score == 0) {
      for (const TMailingListHeaderField& field : kMailingListHeaderFields)
        (*known).*(field.Field) = std::string("unrelated ") + field.Key;
    }
    known->UserSuppliedName = "Fixture News";
    known->SetSubscribed(c.Subscribed);
    auto table = std::make_shared<TMailingListList>();
    ASSERT_EQ(table->Add(std::shared_ptr<TMailingList>(std::move(known))), 0);
    SetGlobalMailingListList(table);
    test::ClickHeldRow(form, ItemOf(form, "bulkmail"));
    form.RefreshDisplay();
    EXPECT_EQ(ToCodePage1252(form.BulkLabel->text()), c.Line);
  }
  SetGlobalMailingListList(before);
}

// Leaving the days box writes the options once, whichever way it is left
// and whatever was typed; a box left empty takes its default.
TEST_F(ViewPendholdFormTest, LeavingTheDaysBoxSavesTheOptionsOnce) {
  struct Case {
    const char* Name;
    const char* Typed;  // nullptr: entered and left as it is
    std::function<void(TViewPendholdForm&)> Leave;
    double Days;
  };
  const Case cases[] = {
      {"a number, then Tab", "21", [](TViewPendholdForm&) { test::LeaveField(); }, 21},
      {"a number and Enter", "34\n", nullptr, 34},
      {"a number, then the list", "45",
       [](TViewPendholdForm& form) { test::Focus(form.ListView1); }, 45},
      {"emptied, then Tab", "", [](TViewPendholdForm&) { test::LeaveField(); }, 10},
      {"unchanged, then Tab", nullptr, [](TViewPendholdForm&) { test::LeaveField(); }, 10},
  };
  TViewPendholdForm form;
  form.show();
  form.PageControl1->setCurrentWidget(form.OptionsTabSheet);
  // The refresh would move away from the Options page (and so the focus).
  form.RefreshDisplayTimer->stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::uint64_t saves = ProcessingOptionsPublishCount();
    if (c.Typed != nullptr) {
      test::TypeInto(form.PendholdTimeEdit, c.Typed);
    } else {
      test::Focus(form.PendholdTimeEdit);
    }
    if (c.Leave) c.Leave(form);
    EXPECT_FALSE(form.PendholdTimeEdit->hasFocus());
    EXPECT_EQ(ProcessingOptionsPublishCount() - saves, 1u);
    EXPECT_EQ(GetGlobalProcessingOptions(kSingleUserName)->PendholdTime, c.Days);
    EXPECT_EQ(form.PendholdTimeEdit->text().trimmed().toStdString(),
              std::to_string(static_cast<int>(c.Days)));
  }
}

// Messages held by an earlier build get their rows at the first opening in
// one commit, not one each: opening over 21 of them flushes no more than
// opening over the one the fixture has.
TEST_F(ViewPendholdFormTest, RowsOfAnEarlierBuildAreKeptInOneCommit) {
  // Flushes counted by commit: one syncfs each of its two.
  const test::SyncMethodScope method(TSyncMethod::FileSystem);
  std::uint64_t flushes = DurabilityFlushCount();
  { TViewPendholdForm form; }
  const std::uint64_t forOne = DurabilityFlushCount() - flushes;
  EXPECT_GT(forOne, 0u);

  TMessageRepository& repo = GetMailStore().Repository();
  for (int i = 0; i < 20; ++i) {
    TEmailMsgRef msg = TEmailMsg::Create(repo.ProcessedIncoming());
    msg->SetText("From: old" + std::to_string(i) + "@example.org\r\nTo: reader@example.net\r\n" +
                 "Subject: Held long ago " + std::to_string(i) + "\r\n\r\nBody.\r\n");
    ASSERT_TRUE(msg->SaveToFile());
    ASSERT_TRUE(repo.MoveMailMessage(msg, repo.ProcessedIncoming(), repo.Pendhold()));
    ASSERT_TRUE(msg->SaveToFile());
    ASSERT_EQ(msg->GetProperty(kPropHeldRow), "");
  }
  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  flushes = DurabilityFlushCount();
  {
    TViewPendholdForm form;
    EXPECT_EQ(test::HeldRowCount(form), static_cast<int>(ExpectedRows().size()) + 20);
  }
  EXPECT_EQ(DurabilityFlushCount() - flushes, forOne);
  for (const TEmailMsgRef& msg : GetMailStore().Repository().Pendhold()->Front(1000))
    EXPECT_FALSE(msg->IsLoaded()) << msg->GetFileName();
  // Kept in their files: the next start lists them from the index.
  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  for (const TEmailMsgRef& msg : GetMailStore().Repository().Pendhold()->Front(1000))
    EXPECT_FALSE(msg->KnownIndexEntry().HeldRow.empty()) << msg->GetFileName();
}

// "View Report" and, in developer mode, the right button: the links the
// browser gets are served by a running link server, fetched with Python's
// http.client, and give the summary and the full report.
TEST_F(ViewPendholdFormTest, TheReportLinksAreServedByTheLinkServer) {
  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  const std::int32_t port = CategoryRequestPort.load();
  CategoryRequestPort.store(http.Server.BoundPort());
  std::vector<std::string> opened;
  platform::SetUrlOpener([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  test::ScopedEnv developer("IsVostek", "Yes");
  TViewPendholdForm form;
  const TEmailMsgRef msg = test::HeldMessageOf(form, ItemOf(form, "danger7"));
  std::string summary, full;
  msg->GetSummaryReportFileName(summary);
  msg->GetFullReportFileName(full);
  const std::string summaryPage = "<html><body><p>Summary of danger7</p></body></html>";
  const std::string fullPage = "<html><body><p>Full report of danger7</p></body></html>";
  ASSERT_TRUE(test::WriteFileBytes(summary, summaryPage));
  ASSERT_TRUE(test::WriteFileBytes(full, fullPage));
  test::ClickHeldRow(form, ItemOf(form, "danger7"));
  form.RefreshDisplay();
  form.ViewReportButton->click();
  emit form.ViewReportButton->customContextMenuRequested(QPoint(2, 2));
  CategoryRequestPort.store(port);
  ASSERT_EQ(opened.size(), 2u);
  std::vector<test::LinkRequest> requests;
  for (const std::string& link : opened) {
    SCOPED_TRACE(link);
    const QUrl url(QString::fromStdString(link));
    EXPECT_EQ(url.scheme().toStdString(), "http");
    EXPECT_EQ(url.host().toStdString(), "127.0.0.1");
    EXPECT_EQ(url.port(), http.Server.BoundPort());
    EXPECT_EQ(url.path().toStdString(), "/GetReport");
    requests.push_back({url.path(QUrl::FullyEncoded).toStdString() + "?" +
                        url.query(QUrl::FullyEncoded).toStdString()});
  }
  const std::vector<test::LinkReply> replies = http.Fetch(requests);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Status, 200);
  EXPECT_EQ(replies[0].Header("content-type").rfind("text/html", 0), 0u)
      << replies[0].Header("content-type");
  EXPECT_EQ(replies[0].Body, summaryPage);
  EXPECT_EQ(replies[1].Status, 200);
  EXPECT_EQ(replies[1].Body, fullPage);
}

// With the central service silent, deleting 50 messages it knows returns
// to the event loop at once: their reports wait with the worker, which
// still talks to the service when the click has returned; the messages are
// gone all the same.
TEST_F(ViewPendholdFormTest, DeletingFiftyWithTheServiceSilentReturnsAtOnce) {
  std::unique_ptr<test::QchFakeService> fake;
  std::unique_ptr<ScopedQchServiceForTests> scope;
  test::StartQchFake(R"({"handshake_always": [{"silent": true}]})", fake, scope);
  TMessageRepository& repo = GetMailStore().Repository();
  std::vector<std::string> files;
  for (int i = 0; i < 50; ++i) {
    TEmailMsgRef msg = TEmailMsg::Create(repo.ProcessedIncoming());
    msg->SetText("From: offers" + std::to_string(i) + "@example.org\r\nTo: reader@example.net\r\n" +
                 "Subject: Offer " + std::to_string(i) + "\r\n\r\nBuy now.\r\n");
    msg->WithInfo([&](TEmailInfo& info) { info.SetQCHMsgId(1000 + i); });
    ASSERT_TRUE(msg->SaveToFile());
    ASSERT_TRUE(msg->SendToPendhold("Held for the test"));
    ASSERT_TRUE(msg->SaveToFile());
    files.push_back(msg->GetFileName());
  }
  TViewPendholdForm form;
  form.show();
  int personal = 0;
  for (int i = 0; i < test::HeldRowCount(form); ++i)
    personal += form.ListModel->CategoryAt(i) == Mc_Personal;
  const int held = repo.Pendhold()->Count();
  TCategorisationWorker& worker = GlobalCategorisationWorker();
  test::ClickOn(form.DeleteBadButton);
  // Back in the event loop while the worker still waits for the service.
  EXPECT_GT(worker.Pending(), 0);
  EXPECT_EQ(form.DeletedCount(), held - personal);
  EXPECT_EQ(repo.Pendhold()->Count(), personal);
  for (const std::string& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  // The reports go from the worker's own connection.
  EXPECT_TRUE(test::Eventually([&] { return fake->Count("tcp", Qch_Client) > 0; }, 20000));
  fake.reset();
  worker.Stop();
  scope.reset();
}

// Shots of the window in each mode, every page, nothing focused and a
// confirmation open, for a look; each control inside its window and none
// over another.
TEST_F(ViewPendholdFormTest, Screenshots) {
  const std::string folder = FRoot.Sub("shots");
  std::filesystem::create_directories(folder);
  struct Mode {
    const char* Name;
    std::int32_t UiMode;
    bool Developer;
  };
  const Mode modes[] = {{"lite", kUiModeLite, false},
                        {"poweruser", kUiModePowerUser, false},
                        {"developer", kUiModePowerUser, true}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.Name);
    UiMode.store(mode.UiMode);
    test::ScopedEnv developer("IsVostek", mode.Developer ? "Yes" : "No");
    TViewPendholdForm form;
    form.resize(820, 600);
    form.show();
    test::ClickHeldRow(form, ItemOf(form, "danger7"));
    form.RefreshDisplay();
    for (int page = 0; page < form.PageControl1->count(); ++page) {
      if (!form.PageControl1->isTabVisible(page)) continue;
      form.PageControl1->setCurrentIndex(page);
      QApplication::processEvents();
      const std::string stem = folder + "/viewer-" + mode.Name + "-" +
                               form.PageControl1->widget(page)->objectName().toStdString();
      EXPECT_TRUE(form.grab().save(QString::fromStdString(stem + ".png")));
      ExpectCategoryColumnReadable(form);
      test::ExpectControlsInsideAndApart(form);
      // Every visible control inside the window.
      for (QWidget* child : form.findChildren<QWidget*>()) {
        if (!child->isVisible() || child->isWindow()) continue;
        const QRect inWindow(child->mapTo(&form, QPoint(0, 0)), child->size());
        EXPECT_TRUE(form.rect().contains(inWindow))
            << child->objectName().toStdString() << " lies outside the window";
      }
    }
    EXPECT_EQ(form.PageControl1->isTabVisible(form.PageControl1->indexOf(form.OptionsTabSheet)),
              mode.UiMode != kUiModeLite);
    // Bottom buttons do not overlap.
    const QWidget* bottom[] = {form.DeleteBadButton,   form.DeleteBadArrowButton,
                               form.ReleaseGoodButton, form.ReleaseGoodArrowButton,
                               form.ViewReportButton,  form.CategoryComboBox,
                               form.CloseButton};
    for (const QWidget* a : bottom) {
      for (const QWidget* b : bottom) {
        if (a == b) continue;
        EXPECT_FALSE(a->geometry().intersects(b->geometry()))
            << a->objectName().toStdString() << " overlaps " << b->objectName().toStdString();
      }
    }
    test::ClickHeldRow(form, QModelIndex());
    form.ListView1->clearSelection();
    form.RefreshDisplay();
    EXPECT_TRUE(form.grab().save(
        QString::fromStdString(folder + "/viewer-" + mode.Name + "-nothing-focused.png")));
    SelectOnly(form, {"danger0"});
    test::WhenOpen<QDialog>([&](QDialog* dialog) {
      EXPECT_TRUE(dialog->grab().save(
          QString::fromStdString(folder + "/viewer-" + mode.Name + "-confirmation.png")));
      EXPECT_TRUE(form.grab().save(
          QString::fromStdString(folder + "/viewer-" + mode.Name + "-behind-confirmation.png")));
      auto* cancel = static_cast<platform::TQuorMsgDlg*>(dialog)->Button("Cancel");
      ASSERT_NE(cancel, nullptr);
      cancel->click();
    });
    form.DeleteSelected();
  }
  if (const char* keep = std::getenv("HALVORN_KEEP_SHOTS")) {
    std::error_code ec;
    std::filesystem::copy(folder, keep,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          ec);
  }
}

}  // namespace
}  // namespace halvorn
