// The look-ahead of the incoming processing thread: it prepares only queued
// messages nobody else holds, changes none of them, gives every claim back,
// works out the same checksums the thread would, and the thread's results
// with it are those without it, also for a message whose old notice the
// thread removes after the look-ahead summed it.
#include "processing/processing_look_ahead.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/files/install_folders.h"
#include "message/store/email_msg_list.h"
#include "processing_test_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::IncomingThreadHarness;

class ProcessingLookAhead : public test::ProcessingTest {
 protected:
  TEmailMsgList* Incoming() { return Repository().UnProcessedIncoming(); }

  // A queued message as the start-up finds it: saved, its text not in
  // memory.
  TEmailMsgRef Queued(const std::string& subject, TEmailMsgList* queue = nullptr) {
    TEmailMsgRef msg = TEmailMsg::Create(queue != nullptr ? queue : Incoming());
    msg->SetText("Subject: " + subject +
                 "\r\nFrom: sender@example.com\r\n\r\nA first sentence about " + subject +
                 ". A second one follows here.\r\nAnd a third line of text.\r\n");
    EXPECT_TRUE(msg->SaveToFile());
    EXPECT_TRUE(msg->ReleaseText());
    return msg;
  }

  // The checksums of the message's file, worked out by a fresh message.
  static TCheckSumArray FreshSums(const std::string& path) {
    TEmailMsgRef fresh = TEmailMsg::Create();
    EXPECT_TRUE(fresh->ReadFromFile(path));
    fresh->SetSaveChanges(false);
    TCheckSumArray sums;
    fresh->GetCheckSums(sums, false);
    return sums;
  }

  // No claim is left: a new owner takes the message at once.
  static bool ClaimIsFree(const TEmailMsgRef& msg) {
    TScopedClaimOwner other;
    if (!msg->Lock(other.Token(), "test")) return false;
    msg->Unlock(other.Token(), "test");
    return true;
  }
};

TEST_F(ProcessingLookAhead, PreparesOnlyQueuedMailNobodyHolds) {
  TScopedClaimOwner owner;
  TScopedClaimOwner someoneElse;
  struct TCase {
    const char* Name;
    std::function<void(TEmailMsgRef&)> Setup;
    bool Prepared;
  };
  const TCase cases[] = {
      {"queued", [](TEmailMsgRef&) {}, true},
      {"in processed-incoming",
       [&](TEmailMsgRef& msg) { msg = Queued("elsewhere", Repository().ProcessedIncoming()); },
       false},
      {"flagged deleted", [](TEmailMsgRef& msg) { msg->FSetFlaggedDeleted(true); }, false},
      {"claimed by another owner",
       [&](TEmailMsgRef& msg) { ASSERT_TRUE(msg->Lock(someoneElse.Token(), "other")); }, false},
      {"changes of an abandoned run", [](TEmailMsgRef& msg) { msg->SetSaveChanges(false); }, false},
      {"file gone", [](TEmailMsgRef& msg) { std::filesystem::remove(msg->GetFileName()); }, false},
  };
  for (const TCase& row : cases) {
    SCOPED_TRACE(row.Name);
    TEmailMsgRef msg = Queued(row.Name);
    row.Setup(msg);
    ASSERT_FALSE(msg->IsLoaded());
    EXPECT_EQ(TProcessingLookAhead::Prepare(msg, Incoming(), owner.Token()), row.Prepared);
    EXPECT_EQ(msg->IsLoaded(), row.Prepared);
    EXPECT_FALSE(msg->IsChanged());
    if (row.Prepared) {
      EXPECT_TRUE(ClaimIsFree(msg));
      EXPECT_EQ(msg->GetCachedCheckSums(), FreshSums(msg->GetFileName()));
      EXPECT_FALSE(msg->GetCachedCheckSums().empty());
    }
    msg->Unlock(someoneElse.Token(), "other");
    msg->SetSaveChanges(true);
  }
}

// Under ThreadSanitizer: workers prepare while the test claims messages as
// another owner and takes messages back in queue order, as the thread does.
TEST_F(ProcessingLookAhead, WorkersLeaveHeldMailAloneAndGiveEveryClaimBack) {
  constexpr int kMessages = 40;
  std::vector<TEmailMsgRef> messages;
  for (int i = 0; i < kMessages; ++i) messages.push_back(Queued("Message " + std::to_string(i)));
  TScopedClaimOwner someoneElse;
  for (int i = 0; i < kMessages; i += 4)
    ASSERT_TRUE(messages[i]->Lock(someoneElse.Token(), "other"));
  {
    TProcessingLookAhead lookAhead(2, Incoming());
    lookAhead.Offer(messages);
    ASSERT_TRUE(test::Eventually([&] { return lookAhead.PreparedCount() == kMessages * 3 / 4; }));
    for (int i = 0; i < kMessages; ++i) {
      SCOPED_TRACE(i);
      lookAhead.Release(messages[i]);
      const bool held = i % 4 == 0;
      EXPECT_EQ(messages[i]->IsLoaded(), !held);
      EXPECT_FALSE(messages[i]->IsChanged());
      if (!held) {
        EXPECT_TRUE(ClaimIsFree(messages[i]));
        EXPECT_EQ(messages[i]->GetCachedCheckSums(), FreshSums(messages[i]->GetFileName()));
      }
    }
    for (int i = 0; i < kMessages; i += 4) messages[i]->Unlock(someoneElse.Token(), "other");
    // Texts let go in the background: all but that of a message another
    // owner holds.
    ASSERT_TRUE(messages[1]->Lock(someoneElse.Token(), "other"));
    lookAhead.FreeTexts({messages.begin(), messages.begin() + 8});
    EXPECT_TRUE(test::Eventually([&] {
      for (int i = 2; i < 8; ++i)
        if (messages[i]->IsLoaded()) return false;
      return true;
    }));
    EXPECT_TRUE(messages[1]->IsLoaded());
    messages[1]->Unlock(someoneElse.Token(), "other");
    // Offered again, released again, and freed while the workers may still
    // be at it.
    for (const TEmailMsgRef& msg : messages) msg->ReleaseText();
    lookAhead.Offer(messages);
    for (int i = 0; i < kMessages; i += 2) lookAhead.Release(messages[i]);
  }
  for (const TEmailMsgRef& msg : messages) EXPECT_TRUE(ClaimIsFree(msg));
}

class IncomingThreadLookAhead : public ProcessingLookAhead {
 protected:
  // The messages of a run: corpus messages and, at position kNoticeAt, one
  // that carries the notice of an earlier analysis.
  static constexpr int kNoticeAt = 20;
  static constexpr const char* kNoticeSubject = "Analysed before";

  void QueueInputs(const std::vector<std::string>& corpus) {
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      if (static_cast<int>(i) == kNoticeAt) {
        TEmailMsgRef msg = TEmailMsg::Create(Incoming());
        msg->SetText(std::string("Subject: ") + kNoticeSubject +
                     "\r\nFrom: friend@example.com\r\n\r\nThe body has its own sentences. "
                     "They stay when the notice goes.\r\n");
        TSimpleHtml notice;
        notice.AddLine("An earlier notice with sentences of its own. Quite a few of them.", 1,
                       kHtmlKindAll, true);
        msg->AddInfoForUser(notice, 0);
        ASSERT_TRUE(msg->SaveToFile());
        msg->ReleaseText();
      }
      TEmailMsgRef msg = TEmailMsg::Create(Incoming());
      msg->LoadFromStream(test::ReadFileBytes(corpus[i]));
      ASSERT_TRUE(msg->SaveToFile());
      msg->ReleaseText();
    }
  }

  // One run with the number of look-ahead workers: the message part of each
  // processed file, and the checksums each message had when its rules ran,
  // by subject.
  struct TRun {
    std::multiset<std::string> Texts;
    std::map<std::string, TCheckSumArray> Sums;
  };
  TRun RunWith(const std::string& workers, const std::vector<std::string>& corpus) {
    TRun run;
    std::mutex lock;
    auto sums = AddTest("Sums", false);
    test::TScriptedStep step;
    step.Before = [&](TEmailMsg& msg) {
      TCheckSumArray array;
      msg.GetCheckSums(array, false);
      const std::lock_guard<std::mutex> guard(lock);
      run.Sums[msg.GetSubject()] = array;
    };
    sums->SetDefault(step);
    AddAction<test::TTagAction>("Tag", "[T] ");
    AddRule("Sums", "Sums", "Tag", Rt_ReceiveBeforeProcessing);
    QueueInputs(corpus);
    {
      test::ScopedEnv env("HALVORN_LOOK_AHEAD_WORKERS", workers);
      IncomingThreadHarness harness;
      harness.Thread().Resume();
      EXPECT_TRUE(harness.RunUntilIdle());
    }
    const std::string folder = GetProcessedIncomingDir(kSingleUserName);
    for (const std::string& name : test::EmlFiles(folder))
      run.Texts.insert(
          WithoutDrawnValues(test::MessagePartOf(test::ReadFileBytes(folder + "/" + name))));
    FreshWorld();
    return run;
  }

  // The next run starts as this one did: an empty install folder, and no
  // list learned from this run's mail (approved senders, mailing lists).
  void FreshWorld() {
    EndProcessingModule();
    FinalizeClassifyModule();
    FinalizeListsModule();
    EndMessageRepositoryModule();
    EndAccountsModule();
    std::filesystem::remove_all(FRoot.Sub("home"));
    ResetFolderCachesForTests();
    StartAccountsModule();
    StartMessageRepositoryModule();
    InitializeListsModule();
    InitializeClassifyModule();
    StartProcessingModule();
  }

  // A processed text with what each run draws anew masked: MIME boundaries,
  // the report names' suffixes, the ids of the side record and of the
  // message in the links, and so the links' signatures.
  static std::string WithoutDrawnValues(std::string text) {
    static const std::pair<std::regex, const char*> drawn[] = {
        {std::regex("Quor[0-9][A-Za-z0-9]{20,}"), "Quor-boundary"},
        {std::regex("Decode\\?[0-9A-F]+"), "Decode?id"},
        {std::regex("%28[A-Za-z0-9]{5}%29"), "(suffix)"},
        {std::regex("(MsgId|ContentId|CId|ListId)=-?[0-9]+"), "$1=id"},
        // Hexadecimal, maybe broken by a quoted-printable soft line break.
        {std::regex("LinkSig=([0-9A-Fa-f]|=\r?\n)+"), "LinkSig=signature"},
    };
    for (const auto& [pattern, mask] : drawn) text = std::regex_replace(text, pattern, mask);
    return text;
  }
};

TEST_F(IncomingThreadLookAhead, ResultsAreThoseWithoutIt) {
  std::vector<std::string> corpus;
  const std::vector<std::string> all = test::CorpusFiles();
  for (std::size_t i = 0; i < all.size() && corpus.size() < 30; i += 197) corpus.push_back(all[i]);
  if (corpus.empty()) GTEST_SKIP() << "no mail corpus";

  const TRun without = RunWith("0", corpus);
  const TRun with = RunWith("2", corpus);
  ASSERT_EQ(without.Texts.size(), corpus.size() + 1);
  EXPECT_TRUE(with.Texts == without.Texts);
  // The first pair that differs, in the sets' order, to show where.
  const std::vector<std::string> a(with.Texts.begin(), with.Texts.end());
  const std::vector<std::string> b(without.Texts.begin(), without.Texts.end());
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    std::size_t at = 0;
    while (at < a[i].size() && at < b[i].size() && a[i][at] == b[i][at]) ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    ADD_FAILURE() << "text " << i << " differs at " << at << ":\n"
                  << a[i].substr(from, 200) << "\n--- without ---\n" << b[i].substr(from, 200);
    break;
  }
  ASSERT_TRUE(without.Sums.count(kNoticeSubject));
  // Also the message whose old notice the thread removes after the
  // look-ahead summed it with the notice.
  EXPECT_EQ(with.Sums, without.Sums);
}

}  // namespace
}  // namespace halvorn
