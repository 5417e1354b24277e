// The mailing-list editor's OK while the incoming thread learns lists and
// the link server sets subscriptions: only the user's own changes reach the
// table. Also run under ThreadSanitizer (tests/tsan.list).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>

#include <memory>
#include <string>
#include <thread>

#include "foundation/text/trite_array.h"
#include "lists/mailing_lists.h"
#include "message/mailing_list.h"
#include "platform/qt_test_app.h"
#include "ui/list_editors/edit_mailing_list_form.h"

namespace halvorn {
namespace {

std::shared_ptr<TMailingList> ThreadedMailList(const std::string& id, TTrite subscribed) {
  auto list = std::make_shared<TMailingList>();
  list->List_ID = "<" + id + ".lists.example.org>";
  list->Precedence = "list";
  list->MsgCount = 3;
  list->SetSubscribed(subscribed);
  return list;
}

TEST(EditMailingListFormThreads, ChangesMadeMeanwhileSurviveOK) {
  test::EnsureQtApplication();
  auto table = std::make_shared<TMailingListList>();
  table->Add(ThreadedMailList("edited", kTriteUnknown));
  table->Add(ThreadedMailList("linked", kTriteUnknown));
  table->Add(ThreadedMailList("both", kTriteYes));
  const std::uint32_t editedId = table->Items(0)->UniqueId;
  const std::uint32_t linkedId = table->Items(1)->UniqueId;
  const std::uint32_t bothId = table->Items(2)->UniqueId;
  constexpr int kLearned = 40;

  TEditMailingListForm form(table);
  // The incoming thread learns new lists and merges mail into "edited"; the
  // link server subscribes "linked" and "both".
  std::thread incoming([&] {
    for (int i = 0; i < kLearned; ++i) {
      TMailingList fingerprint;
      const std::string name = "learned" + std::to_string(i);
      // Fields of its own, so that it matches no known list.
      fingerprint.List_ID = "<" + name + ".lists.example.org>";
      fingerprint.List_Post = "<mailto:" + name + "@lists.example.org>";
      fingerprint.X_BeenThere = name + "@lists.example.org";
      fingerprint.List_Subscribe = "<mailto:" + name + "-join@lists.example.org>";
      fingerprint.List_Unsubscribe = "<mailto:" + name + "-leave@lists.example.org>";
      table->AddOrMerge(fingerprint);
      TMailingList more;
      more.List_ID = "<edited.lists.example.org>";
      table->AddOrMerge(more);
      if (i == kLearned / 2) {
        table->FindByUniqueId(linkedId)->SetSubscribed(kTriteYes);
        table->FindByUniqueId(bothId)->SetSubscribed(kTriteYes);
      }
    }
  });
  // Meanwhile the user describes "edited" and blocks "both".
  form.ListComboBox->setCurrentIndex(0);
  form.StringGrid1->item(1, 1)->setText(QStringLiteral("Described by the user"));
  form.ListComboBox->setCurrentIndex(2);
  form.SubscribedCheckBox->click();
  incoming.join();
  form.OKButton->click();

  EXPECT_EQ(table->Count(), 3 + kLearned);
  for (int i = 0; i < kLearned; ++i) {
    const std::shared_ptr<TMailingList> learned = table->Items(3 + i);
    ASSERT_NE(learned, nullptr);
    EXPECT_EQ(learned->GetListId(), "learned" + std::to_string(i) + ".lists.example.org");
  }
  const std::shared_ptr<TMailingList> edited = table->FindByUniqueId(editedId);
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->UserSuppliedDiscription, "Described by the user");
  EXPECT_EQ(edited->Subscribed(), kTriteYes);
  EXPECT_EQ(edited->MsgCount, 3 + kLearned) << "the merges made meanwhile were undone";
  EXPECT_EQ(table->FindByUniqueId(linkedId)->Subscribed(), kTriteYes)
      << "the link server's subscription was undone";
  EXPECT_EQ(table->FindByUniqueId(bothId)->Subscribed(), kTriteNo)
      << "a list changed both ways takes the user's edit";
}

}  // namespace
}  // namespace halvorn
