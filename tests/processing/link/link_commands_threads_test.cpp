// Link commands change the address lists, a mailing list, the file-extension
// table, an account and the protection action while other threads read them
// as the processing and download threads do, and while the real incoming
// thread processes mail; under ThreadSanitizer (tests/tsan.list) every
// access must be ordered.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/md5.h"
#include "foundation/files/install_folders.h"
#include "lists/file_extensions.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/mailing_list.h"
#include "processing/link/link_command_support.h"
#include "processing/protection_action.h"
#include "processing/processing_test_support.h"

namespace halvorn {
namespace {

using test::IncomingThreadHarness;
using test::LinkPath;

// Two tests send link requests to a real link server while other threads use the objects those
// links change. In the first, three reader threads call the getters of one phrase list, mailing
// list, extension table, account and protection action; in the second, the incoming thread works
// through freshly delivered mail. Both tests queue their requests and pass them to Fetch in one
// call, then check the results after the other threads have been joined or stopped. The expected
// end values come from the last request that touched each object, so the order of the requests
// counts.
TEST(LinkCommandsThreads, ChangesWhileWorkersRead) {
  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  auto lists = std::make_shared<TPhrasesList>();
  auto approved = std::make_shared<TPhrases>();
  approved->SetName("Approved Senders");
  approved->SetListType(pltEmailAddress);
  lists->Add(approved);
  // The global lists outlive the test, so the one found here is kept and put back at the end;
  // later tests would otherwise see this test's entries.
  const std::shared_ptr<TPhrasesList> oldLists = GlobalPhrasesList();
  SetGlobalPhrasesList(lists);
  auto mailing = std::make_shared<TMailingListList>();
  auto list = std::make_shared<TMailingList>();
  mailing->Add(list);
  const std::shared_ptr<TMailingListList> oldMailing = GlobalMailingListList();
  SetGlobalMailingListList(mailing);
  auto table = std::make_shared<TFileExtensionList>();
  // Gives exe risk 3 before the readers start, because they dereference what GetCopy("exe")
  // returns.
  table->SetText("1=EXE,3=3\r\n");
  table->LoadBuiltIn();
  http.Server.FileExtensions = table;
  TLocalAccountRef local = GlobalLocalAccounts().Add();
  local->SetUserId("user");
  TRemoteAccountRef remote = local->RemoteAccounts->Add("R1");
  remote->SetPassword("pw");
  const std::shared_ptr<TActionList> oldActions = GlobalActionList();
  auto actions = std::make_shared<TActionList>();
  auto protection = std::make_shared<TQuorvantisAction>();
  protection->SetName("Quorvantis Action");
  actions->Add(protection);
  SetGlobalActionList(actions);

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // The threads hold references to this test's locals. No ASSERT may stand between here and the
    // join: an early return would destroy joinable threads, which terminates the process.
    readers.emplace_back([&] {
      while (!stop) {
        // Round 1 of the links adds this address, so the answer changes while the loop runs. The
        // results are dropped because only the access matters.
        approved->Contains("a1@example.com");
        (void)list->Subscribed();
        (void)table->GetCopy("exe")->Risk;
        (void)remote->UserId();
        (void)remote->Password();
        (void)remote->Port.load();
        (void)remote->Hosts();
        (void)protection->Settings();
        std::this_thread::yield();
      }
    });
  }
  std::vector<test::LinkRequest> requests;
  const std::string id = std::to_string(list->UniqueId);
  // Round 5 is the last and leaves the values checked below: y for the mailing list, risk 5 % 4 =
  // 1 for exe, user u5 and port 1005.
  for (int i = 0; i < 6; ++i) {
    const std::string address = "a" + std::to_string(i) + "@example.com";
    requests.emplace_back(LinkPath("ListAddress", {{"Addresses", address},
                                                   {"ListName", "Approved Senders"}}));
    requests.emplace_back(LinkPath("SetMailList", {{"ListId", id}, {"Subscribe", i % 2 ? "y" : "n"}}));
    // Odd rounds set exe to risks 1, 3 and 1. Even rounds name new0, new2 and new4, which the
    // table lacks, so it also grows during the readers' look-ups.
    requests.emplace_back(LinkPath("ModifyFileExt", {{"FileExt", i % 2 ? "exe" : "new" + std::to_string(i)},
                                                     {"NewRisk", std::to_string(i % 4)}}));
    // The new password equals the old one, so the same PasswordMD5 fits the account in every
    // round.
    requests.emplace_back(LinkPath("PopUserInfo", {{"QuorUserId", "user"}, {"UniqueId", "R1"},
                                                   {"PasswordMD5", MD5HexUpper("pw")},
                                                   {"NewUserId", "u" + std::to_string(i)},
                                                   {"NewPassWord", "pw"},
                                                   {"NewServer", "127.0.0.1"},
                                                   {"NewPort", std::to_string(1000 + i)}}));
    // Even rounds switch test 7, odd rounds WebBugs. Value is 0 up to round 3, so round 4 turns
    // test 7 on again and round 5 WebBugs.
    requests.emplace_back(LinkPath("ToggleTest", {{"Test", i % 2 ? "WebBugs" : "7"},
                                                  {"Value", i < 4 ? "0" : "1"}}));
  }
  const std::vector<test::LinkReply> replies = http.Fetch(requests);
  // The readers leave their loop only on this flag, so it has to be set before the join.
  stop = true;
  for (std::thread& t : readers) t.join();
  for (const test::LinkReply& reply : replies) EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(approved->Count(), 6);
  EXPECT_EQ(list->Subscribed(), kTriteYes);
  EXPECT_EQ(table->GetCopy("exe")->Risk, 1);
  EXPECT_EQ(remote->UserId(), "u5");
  EXPECT_EQ(remote->Port.load(), 1005);
  EXPECT_TRUE(protection->WebBugs());
  EXPECT_TRUE(protection->SecurityTest(7));
  SetGlobalActionList(oldActions);
  GlobalLocalAccounts().Clear();
  SetGlobalPhrasesList(oldLists);
  SetGlobalMailingListList(oldMailing);
}

class LinkCommandsIncoming : public test::ProcessingTest {};

// The incoming thread analyses mail (senders, mailing lists, attachment
// risks) while links add and undo approved senders, mark a mailing list,
// change extension risks and release backups into the queue the thread
// fills. Every message ends once, each release is a message of its own,
// and the lists hold what the links left.
TEST_F(LinkCommandsIncoming, LinksChangeWhatTheIncomingThreadReads) {
  constexpr int kMessages = 40;
  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  auto approved = GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders);
  auto list = std::make_shared<TMailingList>();
  GlobalMailingListList()->Add(list);
  auto table = std::make_shared<TFileExtensionList>();
  table->LoadBuiltIn();
  http.Server.FileExtensions = table;
  const std::string backups = GetBackupsDir(kSingleUserName);
  std::filesystem::create_directories(backups);
  ASSERT_TRUE(test::WriteFileBytes(backups + "/kept.eml",
                                   "From: b@example.com\r\nSubject: released\r\n\r\nbody\r\n"));

  IncomingThreadHarness harness;
  // The thread and the link server must hold the same table, or the ModifyFileExt links would
  // change one that the thread never reads. It is set before the first mail arrives.
  harness.Thread().SetFileExtensionList(table);
  // The download thread's part: mail arrives and the thread is woken, all
  // the while the links come in.
  std::atomic<bool> arrived{false};
  std::thread download([&] {
    for (int i = 0; i < kMessages; ++i) {
      // The number makes sender, subject, body and file name unique. Every third message carries a
      // List-Id; odd ones attach an .exe and even ones a .doc, the two extensions whose risk the
      // links change.
      const std::string n = std::to_string(i);
      EXPECT_NE(test::DeliverIncoming(
                    "From: s" + n + "@example.com\r\nSubject: Message " + n +
                    (i % 3 == 0 ? "\r\nList-Id: <list.example.com>" : "") +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
                    "--B\r\nContent-Type: text/plain\r\n\r\nbody " + n +
                    "\r\n--B\r\nContent-Disposition: attachment; filename=\"f" + n +
                    (i % 2 ? ".exe" : ".doc") + "\"\r\n\r\nAAAA\r\n--B--\r\n"),
                nullptr);
      harness.Tick();
      std::this_thread::yield();
    }
    arrived = true;
  });
  std::vector<test::LinkRequest> requests;
  const std::string id = std::to_string(list->UniqueId);
  // Twenty rounds. Rounds 0, 5, 10 and 15 also approve s10, s15, s20 and s25, who are among the
  // forty senders.
  for (int i = 0; i < kMessages / 2; ++i) {
    // Not the senders of the mail: whitelisted mail approves its sender
    // again, whatever a link removed meanwhile.
    const std::string address = "l" + std::to_string(i) + "@example.com";
    requests.emplace_back(LinkPath("ListAddress", {{"Addresses", address},
                                                   {"ListName", approved->Name()}}));
    // Odd rounds take out the address they have just added, so l0, l2 and so on up to l18 remain.
    if (i % 2)
      requests.emplace_back(LinkPath("ListAddress", {{"Addresses", address},
                                                     {"RemoveListName", approved->Name()}}));
    // And some senders, whose mail the thread then whitelists (and approves
    // again) while the links go on.
    if (i % 5 == 0)
      requests.emplace_back(LinkPath("ListAddress", {{"Addresses", "s" + std::to_string(i + 10) +
                                                                       "@example.com"},
                                                     {"ListName", approved->Name()}}));
    requests.emplace_back(
        LinkPath("SetMailList", {{"ListId", id}, {"Subscribe", i % 2 ? "y" : "n"}}));
    // The last change to doc comes in round 18 (18 % 4 = 2) and the last to exe in round 19 (19 %
    // 4 = 3).
    requests.emplace_back(LinkPath("ModifyFileExt", {{"FileExt", i % 2 ? "exe" : "doc"},
                                                     {"NewRisk", std::to_string(i % 4)}}));
    // True in rounds 0, 7 and 14, which gives the three released messages counted below.
    if (i % 7 == 0) requests.emplace_back(LinkPath("ReleaseBackup", {{"File", "kept.eml"}}));
  }
  const std::vector<test::LinkReply> replies = http.Fetch(requests);
  // The join comes before the ASSERTs, since returning with the thread still joinable would
  // terminate the process.
  download.join();
  ASSERT_TRUE(arrived);
  // Mail may still be waiting when the last link is answered. The queues are read only once the
  // thread has run dry and stopped.
  ASSERT_TRUE(harness.RunUntilIdle());
  harness.Stop();

  for (const test::LinkReply& reply : replies) EXPECT_EQ(reply.Status, 200);
  std::set<std::string> seen;
  int released = 0;
  // A message may end in either queue, so one set covers both: a subject met twice fails at the
  // insert, and a lost one leaves fewer than forty. Released copies share a subject and are
  // counted apart.
  for (TEmailMsgList* queue : {Repository().ProcessedIncoming(), Repository().Pendhold()}) {
    for (const TEmailMsgRef& msg : queue->Snapshot()) {
      if (msg->GetSubject() == "released")
        ++released;
      else
        EXPECT_TRUE(seen.insert(msg->GetSubject()).second) << msg->GetSubject();
    }
  }
  EXPECT_EQ(static_cast<int>(seen.size()), kMessages);
  EXPECT_EQ(released, 3);
  // A release leaves the backup file in place, which is why the same file can be released three
  // times.
  EXPECT_TRUE(std::filesystem::exists(backups + "/kept.eml"));
  for (int i = 0; i < kMessages / 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(approved->Contains("l" + std::to_string(i) + "@example.com"), i % 2 == 0);
  }
  EXPECT_EQ(list->Subscribed(), kTriteYes);
  EXPECT_EQ(table->GetCopy("exe")->Risk, 3);
  EXPECT_EQ(table->GetCopy("doc")->Risk, 2);
}

}  // namespace
}  // namespace halvorn
