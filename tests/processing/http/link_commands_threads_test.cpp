// Link commands change the address lists, a mailing list, the file-extension
// table and an account while other threads read them as the processing and
// download threads do; under ThreadSanitizer (tests/tsan.list) every access
// must be ordered.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/md5.h"
#include "lists/file_extensions.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/mailing_list.h"
#include "processing/http/link_command_support.h"

namespace halvorn {
namespace {

using test::LinkPath;

TEST(LinkCommandsThreads, ChangesWhileWorkersRead) {
  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  auto lists = std::make_shared<TPhrasesList>();
  auto approved = std::make_shared<TPhrases>();
  approved->SetName("Approved Senders");
  approved->SetListType(pltEmailAddress);
  lists->Add(approved);
  const std::shared_ptr<TPhrasesList> oldLists = GlobalPhrasesList();
  SetGlobalPhrasesList(lists);
  auto mailing = std::make_shared<TMailingListList>();
  auto list = std::make_shared<TMailingList>();
  mailing->Add(list);
  const std::shared_ptr<TMailingListList> oldMailing = GlobalMailingListList();
  SetGlobalMailingListList(mailing);
  auto table = std::make_shared<TFileExtensionList>();
  table->SetText("1=EXE,3=3\r\n");
  table->LoadBuiltIn();
  http.Server.FileExtensions = table;
  TLocalAccountRef local = GlobalLocalAccounts().Add();
  local->SetUserId("user");
  TRemoteAccountRef remote = local->RemoteAccounts->Add("R1");
  remote->SetPassword("pw");

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        approved->Contains("a1@example.com");
        (void)list->Subscribed();
        (void)table->GetCopy("exe")->Risk;
        (void)remote->UserId();
        (void)remote->Password();
        (void)remote->Port.load();
        (void)remote->Hosts();
        std::this_thread::yield();
      }
    });
  }
  std::vector<test::LinkRequest> requests;
  const std::string id = std::to_string(list->UniqueId);
  for (int i = 0; i < 6; ++i) {
    const std::string address = "a" + std::to_string(i) + "@example.com";
    requests.emplace_back(LinkPath("ListAddress", {{"Addresses", address},
                                                   {"ListName", "Approved Senders"}}));
    requests.emplace_back(LinkPath("SetMailList", {{"ListId", id}, {"Subscribe", i % 2 ? "y" : "n"}}));
    requests.emplace_back(LinkPath("ModifyFileExt", {{"FileExt", i % 2 ? "exe" : "new" + std::to_string(i)},
                                                     {"NewRisk", std::to_string(i % 4)}}));
    requests.emplace_back(LinkPath("PopUserInfo", {{"QuorUserId", "user"}, {"UniqueId", "R1"},
                                                   {"PasswordMD5", MD5HexUpper("pw")},
                                                   {"NewUserId", "u" + std::to_string(i)},
                                                   {"NewPassWord", "pw"},
                                                   {"NewServer", "127.0.0.1"},
                                                   {"NewPort", std::to_string(1000 + i)}}));
  }
  const std::vector<test::LinkReply> replies = http.Fetch(requests);
  stop = true;
  for (std::thread& t : readers) t.join();
  for (const test::LinkReply& reply : replies) EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(approved->Count(), 6);
  EXPECT_EQ(list->Subscribed(), kTriteYes);
  EXPECT_EQ(table->GetCopy("exe")->Risk, 1);
  EXPECT_EQ(remote->UserId(), "u5");
  EXPECT_EQ(remote->Port.load(), 1005);
  GlobalLocalAccounts().Clear();
  SetGlobalPhrasesList(oldLists);
  SetGlobalMailingListList(oldMailing);
}

}  // namespace
}  // namespace halvorn
