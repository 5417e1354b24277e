// The held-mail viewer's commands called without any window: the release
// and delete dialog's seam answers, the store does the mail work, and the
// answer says which messages left the Pendhold. Then the viewer's list
// model on its own: its rows, its order and a view's selection across a
// sort.
#include "ui/held_mail/held_mail_commands.h"

#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QTreeView>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/files/durability_batch.h"
#include "message/accounts_saver.h"
#include "message/email_info.h"
#include "message/msg_category.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "message/store/store_files.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "platform/qt_text.h"
#include "support/store_test_support.h"
#include "ui/held_mail/held_mail_model.h"

namespace halvorn {
namespace {

class HeldMailCommandsTest : public test::RepositoryTest {
 protected:
  HeldMailCommandsTest() { test::EnsureQtApplication(); }
  ~HeldMailCommandsTest() override {
    SetPendholdCategoriser({});
    SetPendholdListChanger({});
    platform::SetMessageDlgAnswerHook({});
  }

  // A message held as processing holds one, known to the central service
  // by `serviceNumber`; downloaded from `from` (its UIDL the subject) when
  // one is given.
  TEmailMsgRef Hold(const std::string& subject, std::int32_t serviceNumber,
                    const TRemoteAccountRef& from = nullptr) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().ProcessedIncoming());
    msg->SetText(test::MailText(subject, subject + "@example.org"));
    if (from) {
      msg->FSetUidl(subject);
      msg->FSetSourceRemoteAccount(from);
    }
    msg->WithInfo([&](TEmailInfo& info) { info.SetQCHMsgId(serviceNumber); });
    EXPECT_TRUE(msg->SaveToFile());
    EXPECT_TRUE(msg->SendToPendhold("Held by the test"));
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }

  bool Held(const TEmailMsgRef& msg) const {
    return msg->GetList() == GetMailStore().Repository().Pendhold();
  }

  // The verdicts passed on, by service number.
  std::map<std::int32_t, std::int32_t> Reported() const { return FReported; }
  void RecordVerdicts() {
    SetPendholdCategoriser([this](const TPendholdCategorisation& verdict) {
      FReported[verdict.QchMsgId] = verdict.Category;
    });
  }

  std::map<std::int32_t, std::int32_t> FReported;
};

std::vector<std::string> SubjectsOf(const std::vector<TEmailMsgRef>& msgs) {
  std::vector<std::string> subjects;
  for (const TEmailMsgRef& msg : msgs) subjects.push_back(msg->GetSubject());
  std::sort(subjects.begin(), subjects.end());
  return subjects;
}

// One spam and one personal message, released or deleted with each answer
// of the dialog: the dialog is asked about the message whose verdict
// confirms the guess (spam deleted, personal released); its Abort keeps that
// one held; after its OK the service has heard from the dialog, so the
// command passes on only the other verdict.
TEST_F(HeldMailCommandsTest, DeleteAndReleaseFollowTheDialogsAnswer) {
  struct Row {
    bool Delete;
    int Answer;
    std::vector<std::string> Gone;                  // subjects that left the Pendhold
    std::map<std::int32_t, std::int32_t> Reported;  // service number -> category
  };
  const Row rows[] = {
      {true, platform::mrAbort, {"Personal note"}, {{12, Mc_Personal}}},
      {true,
       platform::mrCancel,
       {"Personal note", "Spam offer"},
       {{11, Mc_CommercialSpam}, {12, Mc_Personal}}},
      {true, platform::mrOk, {"Personal note", "Spam offer"}, {{12, Mc_Personal}}},
      {false, platform::mrAbort, {"Spam offer"}, {{11, Mc_CommercialSpam}}},
      {false,
       platform::mrCancel,
       {"Personal note", "Spam offer"},
       {{11, Mc_CommercialSpam}, {12, Mc_Personal}}},
      {false, platform::mrOk, {"Personal note", "Spam offer"}, {{11, Mc_CommercialSpam}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Delete ? "delete" : "release") + ", answer " +
                 std::to_string(row.Answer));
    FReported.clear();
    RecordVerdicts();
    const TEmailMsgRef spam = Hold("Spam offer", 11);
    const TEmailMsgRef personal = Hold("Personal note", 12);
    std::vector<std::string> asked;
    int selected = 0;
    SetPendholdListChanger([&](bool deleteMode, const std::vector<TEmailMsgRef>& msgs, int count) {
      EXPECT_EQ(deleteMode, row.Delete);
      asked = SubjectsOf(msgs);
      selected = count;
      return row.Answer;
    });
    const std::vector<THeldPick> picks = {{spam, Mc_CommercialSpam}, {personal, Mc_Personal}};
    THeldMailCommands commands(GetMailStore());
    const THeldCommandResult result = row.Delete ? commands.Delete(picks) : commands.Release(picks);
    EXPECT_EQ(result.Error, "");
    EXPECT_TRUE(result.Acted);
    EXPECT_EQ(asked, (std::vector<std::string>{row.Delete ? "Spam offer" : "Personal note"}));
    EXPECT_EQ(selected, 2);
    EXPECT_EQ(SubjectsOf(result.Done), row.Gone);
    for (const TEmailMsgRef& msg : {spam, personal}) {
      const bool gone = std::count(row.Gone.begin(), row.Gone.end(), msg->GetSubject()) > 0;
      EXPECT_EQ(Held(msg), !gone) << msg->GetSubject();
    }
    EXPECT_EQ(Reported(), row.Reported);
    // The next row starts from an empty Pendhold.
    TMailStore::TBatch batch(GetMailStore());
    GetMailStore().DeleteHeld(batch, Repository().Pendhold()->Front(100), false, "test");
    ASSERT_EQ(batch.Commit(), "");
  }
}

// What the README says of the commands: "Deleting mail categorised Spam, or
// releasing mail categorised Personal, goes through the release and delete
// dialog; other mail (categorised otherwise, or by nobody) is deleted or
// released without it and changes no list." Held mail of every kind, deleted
// and released (the dialog taking its default action, OK): the dialog gets
// exactly the mail the sentence names, and every message leaves the
// Pendhold. "Delete Bad" hands the command everything not categorised
// Personal; "Release Good" only what is.
TEST_F(HeldMailCommandsTest, OnlyMailOfTheCommandsCategoryGoesThroughTheDialog) {
  struct Row {
    const char* Case;
    bool Delete;
    std::vector<std::int32_t> Categories;  // of the picks, in order
    std::vector<std::string> Asked;        // subjects the dialog got
  };
  const Row rows[] = {
      {"Delete Bad: nobody categorised any", true, {Mc_Unknown, Mc_Unknown, Mc_Unknown}, {}},
      {"Delete Bad: one Spam among others", true, {Mc_CommercialSpam, Mc_Unknown, Mc_Virus, Mc_Bulk},
       {"held 0"}},
      {"Delete Selected: Personal mail too", true, {Mc_Personal, Mc_CommercialSpam}, {"held 1"}},
      {"Release Good: all Personal", false, {Mc_Personal, Mc_Personal}, {"held 0", "held 1"}},
      {"Release Selected: Spam and uncategorised mail", false,
       {Mc_CommercialSpam, Mc_Unknown, Mc_Personal}, {"held 2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    std::vector<THeldPick> picks;
    std::vector<std::string> all;
    for (std::size_t i = 0; i < row.Categories.size(); ++i) {
      picks.push_back({Hold("held " + std::to_string(i), 0), row.Categories[i]});
      all.push_back("held " + std::to_string(i));
    }
    std::vector<std::string> asked;
    bool called = false;
    SetPendholdListChanger([&](bool, const std::vector<TEmailMsgRef>& msgs, int) {
      called = true;
      asked = SubjectsOf(msgs);
      return platform::mrOk;
    });
    THeldMailCommands commands(GetMailStore());
    const THeldCommandResult result = row.Delete ? commands.Delete(picks) : commands.Release(picks);
    EXPECT_EQ(result.Error, "");
    EXPECT_EQ(called, !row.Asked.empty());
    EXPECT_EQ(asked, row.Asked);
    EXPECT_EQ(SubjectsOf(result.Done), all);
    for (const THeldPick& pick : picks) EXPECT_FALSE(Held(pick.Msg)) << pick.Msg->GetSubject();
  }
}

// "Release Good" takes the rows the list shows as Personal, the program's
// guess for mail nobody categorised included: the list marks a guess as one,
// so what the command takes is what the user sees; a category the user gives
// loses the mark.
TEST_F(HeldMailCommandsTest, TheListShowsTheCategoryGroupCommandsTakeAGuessMarked) {
  struct Row {
    const char* Subject;
    std::int32_t UserCategory;
    std::int32_t Guess;
    const char* Shown;
    bool Released;
  };
  const Row rows[] = {
      {"nobody categorised, guessed Personal", 0, Mc_Personal, "Personal (guess)", true},
      {"nobody categorised, guessed Spam", 0, Mc_CommercialSpam, "Spam (guess)", false},
      {"the user's Personal over a Spam guess", Mc_Personal, Mc_CommercialSpam, "Personal", true},
      {"the user's Spam over a Personal guess", Mc_CommercialSpam, Mc_Personal, "Spam", false},
  };
  std::vector<std::pair<TEmailMsgRef, THeldRow>> listed;
  for (const Row& row : rows) {
    THeldRow held;
    held.Subject = row.Subject;
    held.UserCategory = row.UserCategory;
    held.Guess = row.Guess;
    listed.emplace_back(Hold(row.Subject, 0), held);
  }
  THeldMailModel model(false);
  model.Append(listed);
  std::vector<THeldPick> picks;
  std::vector<std::string> expected;
  for (int i = 0; i < model.rowCount(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.Subject);
    EXPECT_EQ(platform::ToCodePage1252(model.index(i, 1).data().toString()), row.Shown);
    if (model.CategoryAt(i) == Mc_Personal) picks.push_back({model.MessageAt(i), Mc_Personal});
    if (row.Released) expected.push_back(row.Subject);
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> asked;
  SetPendholdListChanger([&](bool, const std::vector<TEmailMsgRef>& msgs, int) {
    asked = SubjectsOf(msgs);
    return platform::mrOk;
  });
  THeldMailCommands commands(GetMailStore());
  const THeldCommandResult result = commands.Release(picks);
  EXPECT_EQ(result.Error, "");
  EXPECT_EQ(SubjectsOf(result.Done), expected);
  // As Personal, through the dialog, the guessed one too.
  EXPECT_EQ(asked, expected);
  for (std::size_t i = 0; i < listed.size(); ++i)
    EXPECT_EQ(Held(listed[i].first), !rows[i].Released) << rows[i].Subject;

  model.SetCategory(1, Mc_Personal);
  EXPECT_EQ(platform::ToCodePage1252(model.index(1, 1).data().toString()), "Personal");
}

// A message that left the Pendhold another way before the command ran is
// not acted on twice, and a command left with nothing tries no commit.
TEST_F(HeldMailCommandsTest, MessagesThatLeftAnotherWayAreSkipped) {
  RecordVerdicts();
  const TEmailMsgRef left = Hold("Left by a link", 21);
  const TEmailMsgRef stays = Hold("Still held", 22);
  {
    TMailStore::TBatch batch(GetMailStore());
    ASSERT_TRUE(GetMailStore().Release(batch, left));
    ASSERT_EQ(batch.Commit(), "");
  }
  THeldMailCommands commands(GetMailStore());
  const THeldCommandResult only = commands.Delete({{left, Mc_Personal}});
  EXPECT_FALSE(only.Acted);
  EXPECT_TRUE(only.Done.empty());
  EXPECT_EQ(left->GetList(), Repository().ProcessedIncoming());

  const THeldCommandResult both = commands.Delete({{left, Mc_Personal}, {stays, Mc_Personal}});
  EXPECT_TRUE(both.Acted);
  EXPECT_EQ(SubjectsOf(both.Done), (std::vector<std::string>{"Still held"}));
  EXPECT_EQ(left->GetList(), Repository().ProcessedIncoming());
  EXPECT_EQ(Repository().Pendhold()->Count(), 0);
  EXPECT_EQ(Reported(), (std::map<std::int32_t, std::int32_t>{{22, Mc_Personal}}));
}

// A release whose commit fails leaves every message held, answers the
// error and nothing done, and reports nothing; the same command again
// succeeds.
TEST_F(HeldMailCommandsTest, AFailedCommitLeavesTheMessagesHeld) {
  RecordVerdicts();
  const TEmailMsgRef a = Hold("First", 31);
  const TEmailMsgRef b = Hold("Second", 32);
  THeldMailCommands commands(GetMailStore());
  const std::vector<THeldPick> picks = {{a, Mc_CommercialSpam}, {b, Mc_CommercialSpam}};
  CrashNextCommitForTests(1);
  const THeldCommandResult failed = commands.Release(picks);
  CrashNextCommitForTests(0);
  EXPECT_NE(failed.Error, "");
  EXPECT_TRUE(failed.Acted);
  EXPECT_TRUE(failed.Done.empty());
  EXPECT_TRUE(Held(a));
  EXPECT_TRUE(Held(b));
  EXPECT_TRUE(Reported().empty());

  const THeldCommandResult again = commands.Release(picks);
  EXPECT_EQ(again.Error, "");
  EXPECT_EQ(SubjectsOf(again.Done), (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(Repository().ProcessedIncoming()->Count(), 2);
  EXPECT_EQ(Reported(), (std::map<std::int32_t, std::int32_t>{{31, Mc_CommercialSpam},
                                                              {32, Mc_CommercialSpam}}));
}

// A delete whose commit fails has removed the messages all the same (the
// store removes their files at once; the commit only makes that last): the
// command answers the error and nothing done, and passes on no verdict for
// messages a power cut may still bring back.
TEST_F(HeldMailCommandsTest, AFailedDeleteCommitHasRemovedTheMessagesAndReportsNothing) {
  RecordVerdicts();
  const TEmailMsgRef a = Hold("First", 51);
  const TEmailMsgRef b = Hold("Second", 52);
  const std::vector<std::string> files = {a->GetFileName(), b->GetFileName()};
  THeldMailCommands commands(GetMailStore());
  CrashNextCommitForTests(1);
  const THeldCommandResult failed = commands.Delete({{a, Mc_CommercialSpam}, {b, Mc_Personal}});
  CrashNextCommitForTests(0);
  EXPECT_NE(failed.Error, "");
  EXPECT_TRUE(failed.Acted);
  EXPECT_TRUE(failed.Done.empty());
  EXPECT_FALSE(Held(a));
  EXPECT_FALSE(Held(b));
  EXPECT_EQ(Repository().Pendhold()->Count(), 0);
  for (const std::string& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  EXPECT_TRUE(Reported().empty());
}

// A delete saves the UIDL states first; when the accounts cannot be saved
// nothing is deleted, and the command says so: every pick stays held with
// its file, side record and UIDL state as they were (a later save of the
// accounts must not record a deletion that never happened, or the download
// would delete the server's copy of a message still held), and no verdict
// goes on. Once the accounts can be saved the same command deletes them.
TEST_F(HeldMailCommandsTest, ADeleteWhoseAccountsCannotBeSavedAnswersTheErrorAndDeletesNothing) {
  RecordVerdicts();
  const TRemoteAccountRef remote = test::AddBobsAliceAccount();
  const TEmailMsgRef a = Hold("First", 61, remote);
  const TEmailMsgRef b = Hold("Second", 62, remote);
  remote->SetUidlStatus("First", us_Read);
  const std::vector<std::string> records = {SideRecordPath(a->GetContentId()),
                                            SideRecordPath(b->GetContentId())};
  // The dialog's OK: the spam pick's record is kept for the training.
  SetPendholdListChanger(
      [](bool, const std::vector<TEmailMsgRef>&, int) { return platform::mrOk; });
  const std::vector<THeldPick> picks = {{a, Mc_CommercialSpam}, {b, Mc_Personal}};
  THeldMailCommands commands(GetMailStore());
  SetAccountsSaver(
      [] { return std::string("Cannot write accounts.ini: No space left on device"); });
  const THeldCommandResult failed = commands.Delete(picks);
  SetAccountsSaver({});
  EXPECT_NE(failed.Error.find("No space left on device"), std::string::npos) << failed.Error;
  EXPECT_TRUE(failed.Acted);
  EXPECT_TRUE(failed.Done.empty());
  for (const TEmailMsgRef& msg : {a, b}) {
    EXPECT_TRUE(Held(msg)) << msg->GetSubject();
    EXPECT_TRUE(std::filesystem::exists(msg->GetFileName())) << msg->GetFileName();
  }
  for (const std::string& record : records) EXPECT_TRUE(std::filesystem::exists(record)) << record;
  EXPECT_EQ(remote->GetUidlStatus("First"), us_Read);
  EXPECT_EQ(remote->GetUidlStatus("Second"), us_Downloaded);
  EXPECT_TRUE(Reported().empty());

  const THeldCommandResult again = commands.Delete(picks);
  EXPECT_EQ(again.Error, "");
  EXPECT_EQ(SubjectsOf(again.Done), (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(Repository().Pendhold()->Count(), 0);
  // Removed from the server too, as the options have it by default.
  EXPECT_EQ(remote->GetUidlStatus("First"), us_Deleted);
  EXPECT_EQ(remote->GetUidlStatus("Second"), us_Deleted);
  EXPECT_EQ(Reported(), (std::map<std::int32_t, std::int32_t>{{62, Mc_Personal}}));
}

// Categorising stores the user's category in the side record and the row;
// the confirmation asks about the picks of one category only, and Yes
// changes the pick, the store and tells the watcher.
TEST_F(HeldMailCommandsTest, CategorizeAndConfirmStoreTheUsersCategory) {
  const TEmailMsgRef a = Hold("Alpha", 41);
  const TEmailMsgRef b = Hold("Bravo", 42);
  const TEmailMsgRef c = Hold("Charlie", 43);
  THeldMailCommands commands(GetMailStore());
  const THeldCommandResult set = commands.Categorize({a, b}, Mc_Personal);
  EXPECT_EQ(set.Error, "");
  EXPECT_EQ(SubjectsOf(set.Done), (std::vector<std::string>{"Alpha", "Bravo"}));
  for (const TEmailMsgRef& msg : {a, b}) {
    EXPECT_EQ(msg->GetInfoValue(TEmailInfoKey::PendholdCategory), std::to_string(Mc_Personal));
    EXPECT_EQ(GetMailStore().HeldRowOf(msg)->UserCategory, Mc_Personal);
  }
  EXPECT_EQ(GetMailStore().HeldRowOf(c)->UserCategory, 0);

  // Before a delete: asked about Alpha and Bravo (personal), not Charlie.
  std::vector<std::string> questions;
  std::vector<int> answers = {platform::mrNo, platform::mrYes};
  platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons) {
    questions.push_back(text.substr(0, text.find('\n')));
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  });
  struct TWatch : THeldCommandWatcher {
    void CategorySet(const TEmailMsgRef& msg, std::int32_t category) override {
      Set.push_back(msg->GetSubject() + "=" + std::to_string(category));
    }
    std::vector<std::string> Set;
  } watch;
  std::vector<THeldPick> picks = {{a, Mc_Personal}, {b, Mc_Personal}, {c, Mc_CommercialSpam}};
  std::string error;
  EXPECT_TRUE(commands.Confirm(
      picks, Mc_Personal, Mc_CommercialSpam, "Personal", "Change?",
      [](const TEmailMsgRef& msg) { return msg->GetSubject(); }, &watch, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(questions, (std::vector<std::string>{"The Email \"Alpha\" is marked as \"Personal\"",
                                                 "The Email \"Bravo\" is marked as \"Personal\""}));
  EXPECT_EQ(picks[0].Category, Mc_Personal);
  EXPECT_EQ(picks[1].Category, Mc_CommercialSpam);
  EXPECT_EQ(watch.Set, (std::vector<std::string>{"Bravo=" + std::to_string(Mc_CommercialSpam)}));
  EXPECT_EQ(GetMailStore().HeldRowOf(b)->UserCategory, Mc_CommercialSpam);

  // Cancel stops the pass: nothing more changes.
  answers = {platform::mrCancel};
  picks = {{a, Mc_Personal}};
  EXPECT_FALSE(commands.Confirm(
      picks, Mc_Personal, Mc_CommercialSpam, "Personal", "Change?",
      [](const TEmailMsgRef& msg) { return msg->GetSubject(); }, nullptr, error));
  EXPECT_EQ(picks[0].Category, Mc_Personal);
  EXPECT_EQ(GetMailStore().HeldRowOf(a)->UserCategory, Mc_Personal);
}

// The list model: cells from the rows, the order of each column both ways
// (stable), a view's selection and current row following their messages
// across a sort, sorted insertion and removal of runs.
TEST_F(HeldMailCommandsTest, TheListModelKeepsTheSelectionAcrossSorting) {
  auto row = [](const std::string& subject, int prob, std::int32_t guess) {
    THeldRow held;
    held.Subject = subject;
    held.From = subject + "@example.org";
    held.SpamProb = std::to_string(prob);
    held.HasSpamProb = true;
    held.Guess = guess;
    return held;
  };
  std::vector<TEmailMsgRef> msgs;
  std::vector<std::pair<TEmailMsgRef, THeldRow>> rows;
  const std::vector<std::tuple<std::string, int, std::int32_t>> facts = {
      {"delta", 9, Mc_CommercialSpam}, {"alpha", 80, Mc_Personal}, {"charlie", 10, Mc_Personal}};
  for (const auto& [subject, prob, guess] : facts) {
    msgs.push_back(TEmailMsg::CreateContentOnly());
    rows.emplace_back(msgs.back(), row(subject, prob, guess));
  }
  THeldMailModel model(false);
  model.Append(rows);
  QTreeView view;
  view.setSelectionMode(QAbstractItemView::ExtendedSelection);
  view.setModel(&model);
  auto subjects = [&] {
    std::vector<std::string> order;
    for (int i = 0; i < model.rowCount(); ++i)
      order.push_back(platform::ToCodePage1252(model.SubjectAt(i)));
    return order;
  };
  ASSERT_EQ(subjects(), (std::vector<std::string>{"delta", "alpha", "charlie"}));
  EXPECT_EQ(platform::ToCodePage1252(model.index(0, 1).data().toString()), "Spam (guess)");
  EXPECT_EQ(platform::ToCodePage1252(model.index(1, 2).data().toString()), "80%");
  EXPECT_EQ(model.index(1, 1).data(THeldMailModel::kCategoryRole).toInt(), Mc_Personal);

  // "charlie" current and selected, "delta" selected too.
  view.setCurrentIndex(model.index(2, 0));
  view.selectionModel()->select(model.index(0, 0),
                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
  struct Sort {
    std::int32_t Column;
    std::vector<std::string> Order;
  };
  const Sort sorts[] = {
      {6, {"alpha", "charlie", "delta"}},   // subject
      {-6, {"delta", "charlie", "alpha"}},  // subject, descending
      {3, {"delta", "charlie", "alpha"}},   // spam prob as numbers: 9 < 10 < 80
      {2, {"charlie", "alpha", "delta"}},   // category text: Personal < Spam, stable
  };
  for (const Sort& sort : sorts) {
    SCOPED_TRACE(sort.Column);
    model.SetSortColumn(sort.Column);
    model.SortBy();
    EXPECT_EQ(subjects(), sort.Order);
    EXPECT_EQ(model.MessageAt(view.currentIndex().row()), msgs[2]);
    std::vector<std::string> selected;
    for (const QModelIndex& index : view.selectionModel()->selectedRows())
      selected.push_back(platform::ToCodePage1252(model.SubjectAt(index.row())));
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, (std::vector<std::string>{"charlie", "delta"}));
  }

  // Joins after the rows that compare equal; leaves in runs.
  const TEmailMsgRef bravo = TEmailMsg::CreateContentOnly();
  EXPECT_EQ(model.InsertSorted(bravo, row("bravo", 50, Mc_Personal)), 2);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"charlie", "alpha", "bravo", "delta"}));
  EXPECT_EQ(model.RowOf(bravo), 2);
  EXPECT_EQ(model.RemoveWhere([&](const TEmailMsgRef& msg) { return msg != msgs[2]; }), 3);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"charlie"}));
  EXPECT_EQ(model.RowOf(bravo), -1);
  EXPECT_EQ(model.MessageAt(5), nullptr);
}

}  // namespace
}  // namespace halvorn
