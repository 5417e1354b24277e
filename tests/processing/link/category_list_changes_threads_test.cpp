// The link server's list changes (confirmed, automatic, offered) on the main
// thread while a processing thread reads the same phrase lists and mailing
// list, as the incoming thread does; run under ThreadSanitizer too.
#include "processing/link/category_list_changes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/page_texts.h"
#include "message/quor_url.h"
#include "processing/link/categorize_commands.h"
#include "processing/processing_test_support.h"

namespace halvorn {
namespace {

// Calls the list-changing functions directly on the test's own thread, with no link server or
// socket, while a second thread keeps querying the same shared list objects.
class CategoryListChangesThreads : public test::ProcessingTest {};

TEST_F(CategoryListChangesThreads, ChangesWhileTheIncomingThreadReads) {
  const std::string folder = GetBackupsDir(kSingleUserName);
  std::filesystem::create_directories(folder);
  // The message has to lie in the user's backups folder under this name, because BackupHeaderText
  // later finds it by "race.eml" alone.
  const std::string backup = folder + "/race.eml";
  ASSERT_TRUE(test::WriteFileBytes(
      backup, "From: racer@race.example\r\nReply-To: other@race.example\r\n"
              "Subject: A race of lists\r\n\r\nbody\r\n"));
  auto table = std::make_shared<TMailingListList>();
  SetGlobalMailingListList(table);
  auto list = std::make_shared<TMailingList>();
  list->UserSuppliedName = "Race";
  table->Add(list);
  const auto id = static_cast<std::int32_t>(list->UniqueId);
  // Fetched once, before the reader starts, so both threads work on the same three list objects.
  auto approved = GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders);
  auto banned = GlobalPhrasesList()->GetBuiltInList(bplBannedSenders);
  auto subjects = GlobalPhrasesList()->GetBuiltInList(bplBannedSubjectLines);

  // Atomic, so that the test's own signalling between the threads is not itself a data race.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    std::string piece;
    // The answers are dropped: they depend on which round the main thread has reached, so only the
    // final state can be checked.
    while (!stop.load()) {
      approved->Contains("racer@race.example");
      banned->FindMatch("other@race.example", piece, true);
      subjects->FindInText("a race of lists");
      (void)table->FindByUniqueId(list->UniqueId)->Subscribed();
      reads.fetch_add(1);
    }
  });
  TQuorUrl link;
  link.Document = "Categorize";
  link.SetValue("ListId", std::to_string(id));
  const std::string header = BackupHeaderText(kSingleUserName, "race.eml");
  ASSERT_FALSE(header.empty());
  for (int i = 0; i < 200; ++i) {
    const std::uint8_t category = i % 2 ? Mc_Personal : Mc_CommercialSpam;
    std::string prompt = CategorizeConfirmPromptMemo();
    AddListSuggestionRows(category, link, header, prompt);
    std::string page = ConfirmSuccessCategoryNoExtraInfoHtmlMemo();
    ApplyAutomaticListActions(kSingleUserName, page, id, category, header);
    TQuorUrl confirm;
    // Even rounds approve and subscribe, odd ones ban and unsubscribe, so each round reverses the
    // one before and the lists keep changing under the reader.
    confirm.SetValue(i % 2 ? "BanFrom" : "ApproveFrom", "racer@race.example");
    confirm.SetValue(i % 2 ? "UnSubscribeList" : "SubscribeList", std::to_string(id));
    ApplyConfirmedListChanges(confirm);
  }
  // Must come before the join, which would otherwise wait forever on the reader's loop.
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  // The last round (personal, then the ticked ban) decides.
  EXPECT_TRUE(banned->Contains("racer@race.example"));
  // Round 199 is odd, so its ban must also have undone the approval from round 198.
  EXPECT_FALSE(approved->Contains("racer@race.example"));
  EXPECT_EQ(list->Subscribed(), kTriteNo);
  // Drops the global reference to this test's table, so later tests in the process do not find it.
  SetGlobalMailingListList(nullptr);
}

}  // namespace
}  // namespace halvorn
