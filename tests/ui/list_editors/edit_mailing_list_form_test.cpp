#include "ui/list_editors/edit_mailing_list_form.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "foundation/text/trite_array.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list_form_driver.h"
#include "message/mailing_list.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "support/test_support.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

std::shared_ptr<TMailingList> MakeMailList(const std::string& listId, TTrite subscribed,
                                           std::int32_t count = 3) {
  auto list = std::make_shared<TMailingList>();
  list->List_ID = "\"" + listId + " talk\" <" + listId + ".lists.example.org>";
  list->List_Post = "<mailto:" + listId + "@lists.example.org>";
  list->Precedence = "list";
  list->MsgCount = count;
  list->FLastSubject = "[" + listId + "] latest";
  list->SetSubscribed(subscribed);
  return list;
}

// The rules file's "MailingLists" section as the program saves it.
std::string SavedMailingLists(TMailingListList& table) {
  TQuorIniFile ini("");
  table.SaveToIni(ini);
  return ini.SaveToStream();
}

// The list the saved section holds under "List<n>", read back.
std::unique_ptr<TMailingList> SavedList(TMailingListList& table, int n) {
  TQuorIniFile ini("");
  table.SaveToIni(ini);
  auto list = std::make_unique<TMailingList>();
  list->FromCommaText(ini.ReadString(kMailingListsSection, "List" + std::to_string(n), ""));
  return list;
}

// Types a value into the grid's cell as a finished edit.
void EditCell(TEditMailingListForm& form, int row, const std::string& text) {
  form.StringGrid1->item(row, 1)->setText(platform::FromCodePage1252(text));
}

std::string GridCell(TEditMailingListForm& form, int row) {
  return platform::ToCodePage1252(form.StringGrid1->item(row, 1)->text());
}

std::vector<std::string> ListBoxItems(TEditMailingListForm& form) {
  std::vector<std::string> items;
  for (int i = 0; i < form.ListComboBox->count(); ++i)
    items.push_back(platform::ToCodePage1252(form.ListComboBox->itemText(i)));
  return items;
}

class EditMailingListFormTest : public ::testing::Test {
 protected:
  EditMailingListFormTest() { test::EnsureQtApplication(); }
  ~EditMailingListFormTest() override { platform::SetMessageDlgAnswerHook({}); }

  // Answers the questions with `answer`, noting each text.
  void AnswerQuestions(int answer) {
    platform::SetMessageDlgAnswerHook(
        [this, answer](const std::string& text, int, platform::TMsgDlgButtons) {
          Asked.push_back(text);
          return answer;
        });
  }

  std::shared_ptr<TMailingListList> FTable = std::make_shared<TMailingListList>();
  test::TDesktopStandIns FDesktop;
  std::vector<std::string> Asked;
};

// Each row of the grid shows its field and, edited, writes it: read back
// from the saved section. A list of unknown state is stored subscribed by
// any edit; the window's table changes only with OK.
TEST_F(EditMailingListFormTest, CellEditsReachTheSavedSection) {
  struct Case {
    int Row;
    std::string Typed;
    std::string TMailingListFields::*Field;  // null: checked below by row
    std::string Stored;
  };
  const Case cases[] = {
      {0, "Renamed list", &TMailingListFields::UserSuppliedName, "Renamed list"},
      {1, "What it is", &TMailingListFields::UserSuppliedDiscription, "What it is"},
      {2, "<other.example.org>", &TMailingListFields::List_ID, "<other.example.org>"},
      {3, "owner@example.org", &TMailingListFields::Sender, "owner@example.org"},
      {4, "been@example.org", &TMailingListFields::X_BeenThere, "been@example.org"},
      {5, "list x@example.org", &TMailingListFields::Mailing_List, "list x@example.org"},
      {6, "<mailto:p@example.org>", &TMailingListFields::List_Post, "<mailto:p@example.org>"},
      {7, "<r@example.org>", &TMailingListFields::X_Return_Path, "<r@example.org>"},
      {8, "<mailto:o@example.org>", &TMailingListFields::List_Owner, "<mailto:o@example.org>"},
      {9, "e@example.org", &TMailingListFields::Errors_To, "e@example.org"},
      {10, "<mailto:s@example.org?subject=sub>", &TMailingListFields::List_Subscribe,
       "<mailto:s@example.org?subject=sub>"},
      {11, "<mailto:u@example.org>", &TMailingListFields::List_Unsubscribe,
       "<mailto:u@example.org>"},
      {12, "<mailto:h@example.org>", &TMailingListFields::List_Help, "<mailto:h@example.org>"},
      {13, "[talk]", &TMailingListFields::SubjectLineSubstring, "[talk]"},
      {14, "<https://example.org/a>", &TMailingListFields::List_Archive,
       "<https://example.org/a>"},
      {15, "<mailto:d@example.org>", &TMailingListFields::List_Digest, "<mailto:d@example.org>"},
      {16, "bulk", &TMailingListFields::Precedence, "bulk"},
      {17, "Mailman 2.1", &TMailingListFields::List_Software, "Mailman 2.1"},
      {19, "42", nullptr, "42"},
      {19, "forty", nullptr, "3"},
      {19, " 7 ", nullptr, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kMailingListPropertyLabels[c.Row]) + " <- " + c.Typed);
    FTable->Clear();
    FTable->Add(MakeMailList("first", kTriteUnknown));
    FTable->Add(MakeMailList("second", kTriteNo));
    const std::string before = SavedMailingLists(*FTable);
    TEditMailingListForm form(FTable);
    EditCell(form, c.Row, c.Typed);
    EXPECT_EQ(SavedMailingLists(*FTable), before) << "the table changed before OK";
    form.OKButton->click();
    const std::unique_ptr<TMailingList> saved = SavedList(*FTable, 1);
    if (c.Field != nullptr) {
      EXPECT_EQ(saved.get()->*c.Field, c.Stored);
    } else {
      EXPECT_EQ(std::to_string(saved->MsgCount), c.Stored);
    }
    EXPECT_EQ(saved->Subscribed(), kTriteYes) << "an edit of an unknown list subscribes it";
    // Rows 1 and 2 fix the derived name and description as the user's.
    EXPECT_EQ(saved->UserSuppliedName, c.Row == 0 ? c.Typed : "first.lists.example.org");
    // The other list is untouched.
    EXPECT_EQ(SavedList(*FTable, 2)->Subscribed(), kTriteNo);
  }
}

// The last subject line is kept in memory only; the name cell refills the
// list box at once.
TEST_F(EditMailingListFormTest, LastSubjectAndNameShowInPlace) {
  FTable->Add(MakeMailList("first", kTriteYes));
  FTable->Add(MakeMailList("second", kTriteYes));
  TEditMailingListForm form(FTable);
  EXPECT_EQ(ListBoxItems(form),
            (std::vector<std::string>{"first.lists.example.org", "second.lists.example.org"}));
  EXPECT_EQ(GridCell(form, 18), "[first] latest");
  EXPECT_EQ(GridCell(form, 19), "3");
  EXPECT_EQ(GridCell(form, 1), "first talk");
  EditCell(form, 0, "My list");
  EXPECT_EQ(ListBoxItems(form), (std::vector<std::string>{"My list", "second.lists.example.org"}));
  EXPECT_EQ(form.ListComboBox->currentIndex(), 0);
  EditCell(form, 18, "[first] newer");
  form.OKButton->click();
  EXPECT_EQ(FTable->Items(0)->FLastSubject, "[first] newer");
  EXPECT_EQ(FTable->Items(0)->GetDisplayName(), "My list");
}

// The subscribed box: checked (green) for subscribed and unknown lists,
// unchecked (red) for blocked ones; a click stores the state.
TEST_F(EditMailingListFormTest, SubscribedBoxShowsAndStoresTheState) {
  FTable->Add(MakeMailList("yes", kTriteYes));
  FTable->Add(MakeMailList("no", kTriteNo));
  FTable->Add(MakeMailList("unknown", kTriteUnknown));
  TEditMailingListForm form(FTable);
  const QColor green(0, 128, 0);
  const QColor red(255, 0, 0);
  const struct {
    int Index;
    bool Checked;
  } rows[] = {{0, true}, {1, false}, {2, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Index);
    form.ListComboBox->setCurrentIndex(row.Index);
    EXPECT_EQ(form.SubscribedCheckBox->isChecked(), row.Checked);
    EXPECT_EQ(form.SubscribedCheckBox->palette().color(QPalette::WindowText),
              row.Checked ? green : red);
  }
  form.ListComboBox->setCurrentIndex(0);
  form.SubscribedCheckBox->click();  // yes -> no
  EXPECT_EQ(form.SubscribedCheckBox->palette().color(QPalette::WindowText), red);
  form.ListComboBox->setCurrentIndex(2);
  form.SubscribedCheckBox->click();  // unknown, shown checked -> no
  form.OKButton->click();
  EXPECT_EQ(FTable->Items(0)->Subscribed(), kTriteNo);
  EXPECT_EQ(FTable->Items(1)->Subscribed(), kTriteNo);
  EXPECT_EQ(FTable->Items(2)->Subscribed(), kTriteNo);
}

// "Add New": No asks no name; Yes with an empty name adds nothing; Yes with
// a name adds an unknown list, selected, with the details shown.
TEST_F(EditMailingListFormTest, AddNewAsksThenAdds) {
  FTable->Add(MakeMailList("first", kTriteYes));
  TEditMailingListForm form(FTable);
  AnswerQuestions(platform::mrNo);
  form.AddNewButton->click();
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0], kAddNewMailingListQuestion);
  EXPECT_EQ(form.Copy().size(), 1u);

  AnswerQuestions(platform::mrYes);
  test::TEntrySeen seen;
  test::AnswerEntry("   ", &seen);
  form.AddNewButton->click();
  EXPECT_EQ(seen.Caption, kNewMailingListCaption);
  EXPECT_EQ(form.Copy().size(), 1u);
  EXPECT_FALSE(form.DetailsCheckBox->isChecked());

  test::AnswerEntry("  Hand made  ");
  form.AddNewButton->click();
  ASSERT_EQ(form.Copy().size(), 2u);
  EXPECT_EQ(form.ListComboBox->currentText().toStdString(), "Hand made");
  EXPECT_TRUE(form.DetailsCheckBox->isChecked());
  EXPECT_FALSE(form.StringGrid1->isHidden());
  EXPECT_EQ(form.CurrentList()->Subscribed(), kTriteUnknown);
  EXPECT_TRUE(form.SubscribedCheckBox->isChecked());
  form.OKButton->click();
  ASSERT_EQ(FTable->Count(), 2);
  EXPECT_EQ(FTable->Items(1)->UserSuppliedName, "Hand made");
  EXPECT_EQ(FTable->Items(1)->Subscribed(), kTriteUnknown);
  EXPECT_NE(FTable->Items(1)->UniqueId, FTable->Items(0)->UniqueId);
}

// "Delete" takes the selected list out and shows the one now at its place;
// with nothing left it beeps.
TEST_F(EditMailingListFormTest, DeleteKeepsThePosition) {
  FTable->Add(MakeMailList("a", kTriteYes));
  FTable->Add(MakeMailList("b", kTriteYes));
  FTable->Add(MakeMailList("c", kTriteYes));
  TEditMailingListForm form(FTable);
  form.ListComboBox->setCurrentIndex(1);
  form.DeleteButton->click();
  EXPECT_EQ(ListBoxItems(form),
            (std::vector<std::string>{"a.lists.example.org", "c.lists.example.org"}));
  EXPECT_EQ(form.ListComboBox->currentIndex(), 1);
  EXPECT_EQ(GridCell(form, 2), "\"c talk\" <c.lists.example.org>");
  form.DeleteButton->click();  // the last position: none is selected then
  EXPECT_EQ(form.CurrentList(), nullptr);
  EXPECT_FALSE(form.StringGrid1->isEnabled());
  EXPECT_EQ(FDesktop.Beeps, 0);
  form.DeleteButton->click();
  EXPECT_EQ(FDesktop.Beeps, 1);
  form.OKButton->click();
  ASSERT_EQ(FTable->Count(), 1);
  EXPECT_EQ(FTable->Items(0)->GetListId(), "a.lists.example.org");
}

// Cancel, Escape and the close box after adds, deletes and edits leave the
// saved section byte for byte.
TEST_F(EditMailingListFormTest, CancelLeavesTheRulesFileAsItWas) {
  const char* const ends[] = {"cancel", "escape", "close"};
  for (const char* end : ends) {
    SCOPED_TRACE(end);
    FTable->Clear();
    FTable->Add(MakeMailList("a", kTriteNo));
    FTable->Add(MakeMailList("b", kTriteUnknown));
    const std::string before = SavedMailingLists(*FTable);
    TEditMailingListForm form(FTable);
    form.show();
    AnswerQuestions(platform::mrYes);
    test::AnswerEntry("Added");
    form.AddNewButton->click();
    form.ListComboBox->setCurrentIndex(0);
    EditCell(form, 3, "changed@example.org");
    form.SubscribedCheckBox->click();
    form.ListComboBox->setCurrentIndex(1);
    form.DeleteButton->click();
    if (std::string(end) == "cancel") {
      form.CancelButton->click();
    } else if (std::string(end) == "escape") {
      test::SendKey(form.ListComboBox, Qt::Key_Escape);
    } else {
      form.close();
    }
    EXPECT_EQ(form.result(), platform::mrCancel);
    EXPECT_EQ(SavedMailingLists(*FTable), before);
  }
}

// With no known lists: an empty list box, the grid and the box disabled,
// and a store only beeps.
TEST_F(EditMailingListFormTest, EmptyTable) {
  TEditMailingListForm form(FTable);
  EXPECT_EQ(form.ListComboBox->count(), 0);
  EXPECT_FALSE(form.StringGrid1->isEnabled());
  EXPECT_FALSE(form.SubscribedCheckBox->isEnabled());
  form.FUpdateMailListValues();
  EXPECT_EQ(FDesktop.Beeps, 1);
  for (int row = 0; row < kMailingListGridRows; ++row) EXPECT_EQ(GridCell(form, row), "");
}

// "View details" shows the grid and makes the window 241 pixels taller; the
// columns share the grid's width.
TEST_F(EditMailingListFormTest, DetailsGrowAndShrinkTheWindow) {
  FTable->Add(MakeMailList("a", kTriteYes));
  TEditMailingListForm form(FTable);
  form.show();
  EXPECT_TRUE(form.StringGrid1->isHidden());
  const int shortHeight = form.height();
  form.DetailsCheckBox->click();
  QApplication::processEvents();
  EXPECT_FALSE(form.StringGrid1->isHidden());
  EXPECT_EQ(form.height(), shortHeight + kMailingListDetailsHeight);
  const int width = form.StringGrid1->viewport()->width();
  EXPECT_EQ(form.StringGrid1->columnWidth(0), 135 + width / 10);
  EXPECT_EQ(form.StringGrid1->columnWidth(1), width - form.StringGrid1->columnWidth(0) - 2);
  // The property column cannot be edited.
  EXPECT_FALSE(form.StringGrid1->item(0, 0)->flags() & Qt::ItemIsEditable);
  EXPECT_TRUE(form.StringGrid1->item(0, 1)->flags() & Qt::ItemIsEditable);
  form.DetailsCheckBox->click();
  QApplication::processEvents();
  EXPECT_TRUE(form.StringGrid1->isHidden());
  EXPECT_EQ(form.height(), shortHeight);
}

// Shots: details hidden and shown, the box checked (green) and unchecked
// (red), an empty table; no control outside the window or over another.
TEST_F(EditMailingListFormTest, Screenshots) {
  const std::string folder = test::OutputFolder("mailing-list-editor");
  FTable->Add(MakeMailList("subscribed", kTriteYes));
  FTable->Add(MakeMailList("blocked", kTriteNo));
  struct Shot {
    const char* Name;
    bool Empty;
    int Index;
    bool Details;
  };
  const Shot shots[] = {{"mailing-lists-details-hidden-green", false, 0, false},
                        {"mailing-lists-details-shown-green", false, 0, true},
                        {"mailing-lists-details-shown-red", false, 1, true},
                        {"mailing-lists-empty", true, -1, true}};
  for (const Shot& shot : shots) {
    SCOPED_TRACE(shot.Name);
    auto table = shot.Empty ? std::make_shared<TMailingListList>() : FTable;
    TEditMailingListForm form(table);
    form.show();
    if (shot.Index >= 0) form.ListComboBox->setCurrentIndex(shot.Index);
    if (shot.Details) form.DetailsCheckBox->click();
    QApplication::processEvents();
    EXPECT_TRUE(form.grab().save(QString::fromStdString(folder + "/" + shot.Name + ".png")));
    test::ExpectControlsInsideAndApart(form);
  }
}

}  // namespace
}  // namespace halvorn
