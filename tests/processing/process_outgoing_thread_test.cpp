// The outgoing processing thread over the store's outgoing road: what a
// message loses before it is sent (the notice and pictures of mail the user
// received, the sender of an anonymous one), what it teaches (the lists,
// the personal dictionary as tests/data/bayesian_oracle.py counts it), the
// hold time, the confirmation address, and a commit that fails: the message
// stays where it was, unclaimed, and is learned from once.
#include "processing/process_outgoing_thread.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "classify/bayes/bayesian_dictionary.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/files/durability_batch.h"
#include "foundation/time/clock.h"
#include "lists/phrases_list.h"
#include "message/account_test_support.h"
#include "message/message_checksums.h"
#include "message/notice_test_support.h"
#include "message/store/mail_store.h"
#include "processing_test_support.h"
#include "support/bayesian_support.h"

namespace halvorn {
namespace {

constexpr const char* kOutNoticeMark = "Begin_Quorvantis_Information";

// A picture of the program's own (its checksum recorded as the program's
// pictures are) and a photo of the sender's, as base64 bodies.
const std::string kOwnGifBytes = "GIF89a" + std::string(40, '\x01');
constexpr const char* kOwnGifBase64 =
    "R0lGODlhAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==";
constexpr const char* kPhotoBase64 = "R0lGODlhAgICAgICAgICAg==";

// The thread object, never resumed: the test calls its round itself.
class OutgoingRounds {
 public:
  OutgoingRounds() {
    GetMessageRepository(kSingleUserName);
    FThread = CreateQuorThread<TProcessOutgoingThread>(true);
    FThread->SetRetryDelayMs(20);
    FHandle = FThread->Handle();
  }
  ~OutgoingRounds() { FreeThreadByHandle(FHandle); }
  OutgoingRounds(const OutgoingRounds&) = delete;
  OutgoingRounds& operator=(const OutgoingRounds&) = delete;
  TProcessOutgoingThread& operator*() { return *FThread; }
  TProcessOutgoingThread* operator->() { return FThread; }

 private:
  TProcessOutgoingThread* FThread = nullptr;
  TThreadHandle FHandle;
};

class OutgoingThreadTest : public test::ProcessingTest {
 protected:
  // A message as the local ESMTP server stores it for outside delivery.
  static TEmailMsgRef Submit(const std::string& text, const std::string& rcptTo,
                             TDateTime sendTime, const std::vector<std::string>& properties = {}) {
    TMailStore::TSubmission submission;
    submission.Lines.SetText(text);
    submission.Properties.Add("MailFrom=<bob@example.com>");
    submission.Properties.Add("RcptTo=" + rcptTo);
    for (const std::string& property : properties) submission.Properties.Add(property);
    submission.OutgoingRecipients = rcptTo;
    submission.SendTime = sendTime;
    TMailStore::TBatch batch(GetMailStore());
    TMailStore::TSubmitted stored;
    EXPECT_TRUE(GetMailStore().StoreSubmitted(batch, submission, stored));
    EXPECT_EQ(batch.Commit(), "");
    return stored.Outgoing;
  }
  // A message the user writes; its Message-ID is "<sent-N@example.com>",
  // N counting the messages of the test from 1.
  std::string SimpleMail(const std::string& subject, const std::string& body = "Hello\r\n") {
    return "From: Bob <bob@example.com>\r\nReply-To: bob.home@example.com\r\n"
           "To: alice@example.net\r\nSubject: " + subject + "\r\nMessage-ID: <sent-" +
           std::to_string(++FMailCount) + "@example.com>\r\n\r\n" + body;
  }
  // The message text of a queued message's file.
  static std::string FileText(const TEmailMsgRef& msg) {
    return test::MessagePartOf(test::ReadFileBytes(msg->GetFileName()));
  }
  // The message text of the only file of the queue; empty unless it holds
  // exactly one.
  static std::string OnlyText(TEmailMsgList* queue) {
    const std::vector<std::string> files = test::EmlFiles(queue->Folder());
    if (files.size() != 1) return {};
    return test::MessagePartOf(test::ReadFileBytes(queue->Folder() + "/" + files[0]));
  }
  static int FilesOf(TEmailMsgList* queue) {
    return static_cast<int>(test::EmlFiles(queue->Folder()).size());
  }
  int FMailCount = 0;
  static TEmailMsgRef Parsed(const std::string& text) {
    TEmailMsgRef msg = TEmailMsg::CreateContentOnly();
    msg->SetText(text);
    return msg;
  }
  static std::string HeaderOf(const std::string& text, const std::string& name) {
    TEmailMsgRef msg = Parsed(text);
    std::string value;
    TCriticalSectionGuard guard(msg->MessageLock());
    if (!msg->GetHeader()->GetValue(name, value)) return "(none)";
    return value;
  }
  static std::vector<std::string> Entries(int index) {
    std::shared_ptr<TPhrases> list = GlobalPhrasesList()->GetBuiltInList(index);
    std::vector<std::string> entries;
    for (int i = 0; i < list->Count(); ++i) entries.push_back(list->Items(i));
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  // The fixture as the incoming processing leaves it for the reader: with
  // the program's notice.
  std::string ProcessedCopy(const std::string& original) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText(original);
    EXPECT_TRUE(msg->SaveToFile());
    {
      test::IncomingThreadHarness harness;
      harness.Thread().Resume();
      EXPECT_TRUE(harness.RunUntilIdle());
    }
    const std::string processed = OnlyText(Repository().ProcessedIncoming());
    EXPECT_NE(processed.find(kOutNoticeMark), std::string::npos) << processed;
    return processed;
  }
};

// A reply or forward carries the notice and the pictures of the message it
// answers back out; neither may reach the recipient. The text parts after
// the thread are those of the fixture as it arrived.
TEST_F(OutgoingThreadTest, MailThatCarriesANoticeAndPicturesLeavesWithoutThem) {
  RecordOwnImageChecksums({kOwnGifBytes});
  const std::string original = test::ReadFileBytes(test::DataPath("protection_flow/2-whitelisted-html.eml"));
  std::string originalCrLf;
  for (char c : original) {
    if (c == '\n' && (originalCrLf.empty() || originalCrLf.back() != '\r')) originalCrLf += '\r';
    originalCrLf += c;
  }
  const std::string processed = ProcessedCopy(originalCrLf);
  const test::TTextPartLines wanted = test::TextPartLines(*Parsed(originalCrLf));
  const test::TTextPartLines noticed = test::TextPartLines(*Parsed(processed));
  ASSERT_NE(noticed.Html, wanted.Html);

  // Sent on as it came, and as a forward with the program's picture and the
  // sender's photo attached.
  const std::size_t bodyAt = processed.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  TEmailMsgRef processedMsg = Parsed(processed);
  std::string contentType;
  {
    TCriticalSectionGuard guard(processedMsg->MessageLock());
    processedMsg->GetHeader()->GetRawValue("Content-Type", contentType, true);
  }
  const std::string forward =
      "From: Bob <bob@example.com>\r\nTo: carol@example.org\r\nSubject: Fw: Photos from the trip\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"fw\"\r\n\r\n"
      "--fw\r\nContent-Type:" + contentType + "\r\n\r\n" + processed.substr(bodyAt + 4) +
      "\r\n--fw\r\nContent-Type: image/gif; name=\"Personal.gif\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"Personal.gif\"\r\n\r\n" + kOwnGifBase64 +
      "\r\n--fw\r\nContent-Type: image/gif; name=\"lake.gif\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"lake.gif\"\r\n\r\n" + kPhotoBase64 +
      "\r\n--fw--\r\n";
  const struct {
    const char* name;
    std::string text;
    int parts;  // top-level parts after
  } rows[] = {{"sent on", processed, Parsed(processed)->GetParts().Count()},
              {"forward", forward, Parsed(forward)->GetParts().Count() - 1}};
  OutgoingRounds thread;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TEmailMsgRef msg = Submit(row.text, "<carol@example.org>", Now() - 0.001);
    ASSERT_TRUE(thread->ProcessNextOutgoing());
    ASSERT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
    const std::string sent = FileText(msg);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.find(kOutNoticeMark), std::string::npos) << sent;
    EXPECT_EQ(sent.find(kOwnGifBase64), std::string::npos);
    const TEmailMsgRef after = Parsed(sent);
    const test::TTextPartLines parts = test::TextPartLines(*after);
    EXPECT_EQ(parts.Plain, wanted.Plain);
    EXPECT_EQ(parts.Html, wanted.Html);
    EXPECT_EQ(after->GetParts().Count(), row.parts);
  }
  RecordOwnImageChecksums({});
}

// What happens to one message, row by row.
TEST_F(OutgoingThreadTest, EachMessageLeavesAsItsPropertiesSay) {
  const TDateTime start = Now();
  ScopedClockForTests clock(start);
  const std::string noticed =
      SimpleMail("Re: Lunch", "Fine by me.\r\n| ---------------------Begin_Quorvantis_Information"
                              "--------------------\r\nnotice\r\n| ---------------------"
                              "End_Quorvantis_Information--------------------\r\n");
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> properties;
    std::string from, replyTo;  // as sent
    bool noticeKept;
  } rows[] = {
      {"anonymous", SimpleMail("Anon"), {"SendAnon=Yes"}, "(none)", "(none)", false},
      {"not anonymous", SimpleMail("Named"), {"SendAnon=No"}, "Bob <bob@example.com>",
       "bob.home@example.com", false},
      {"notice removed", noticed, {}, "Bob <bob@example.com>", "bob.home@example.com", false},
      {"notice kept as asked", noticed, {"RemoveQuorInfoOnSend=No"}, "Bob <bob@example.com>",
       "bob.home@example.com", true},
  };
  OutgoingRounds thread;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TEmailMsgRef msg = Submit(row.text, "<alice@example.net>", start, row.properties);
    ASSERT_TRUE(thread->ProcessNextOutgoing());
    EXPECT_FALSE(thread->ProcessNextOutgoing());
    EXPECT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
    EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
    const std::string sent = FileText(msg);
    EXPECT_EQ(HeaderOf(sent, "From"), row.from);
    EXPECT_EQ(HeaderOf(sent, "Reply-To"), row.replyTo);
    EXPECT_EQ(sent.find(kOutNoticeMark) != std::string::npos, row.noticeKept) << sent;
    EXPECT_EQ(Repository().UnprocessedOutGoing()->Count(), 0);
  }
}

// A message stays in unprocessed-outgoing until its send time has come.
TEST_F(OutgoingThreadTest, AHeldMessageWaitsForItsSendTime) {
  const TDateTime start = Now();
  SetClockForTests([start] { return start; });
  const TEmailMsgRef msg = Submit(SimpleMail("Later"), "<alice@example.net>", start + 2.0 / 86400);
  OutgoingRounds thread;
  EXPECT_FALSE(thread->ProcessNextOutgoing());
  EXPECT_EQ(msg->GetList(), Repository().UnprocessedOutGoing());
  SetClockForTests([start] { return start + 3.0 / 86400; });
  EXPECT_TRUE(thread->ProcessNextOutgoing());
  EXPECT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
  ResetClock();
}

// Only a message to the confirmation address alone is the confirmation: it
// goes nowhere, and nothing is learned from it. Beside real recipients the
// address is dropped before anything is learned, and the message goes to
// the others. Either way the window is told the route works. The address
// counts whole: one that only contains it is a real recipient.
TEST_F(OutgoingThreadTest, OnlyTheConfirmationAloneIsRemovedAndTheRouteConfirmed) {
  struct Row {
    const char* RcptTo;
    const char* Left;  // "RcptTo" passed on; null: removed as the confirmation
  } rows[] = {
      {"<Confirm@Halvorn.Invalid>", nullptr},
      {"<confirm@halvorn.invalid>,<CONFIRM@halvorn.invalid>", nullptr},
      {"<alice@example.net>,<Confirm@Halvorn.Invalid>", "<alice@example.net>"},
      {"confirm@halvorn.invalid,boss@far.example,<carol@far.example>",
       "boss@far.example,<carol@far.example>"},
      {"<reconfirm@halvorn.invalid>", "<reconfirm@halvorn.invalid>"},
      {"<confirm@halvorn.invalid.example>", "<confirm@halvorn.invalid.example>"},
  };
  test::PostRecorder posts;
  std::vector<TEmailMsgRef> submitted;
  int confirming = 0;
  for (const Row& row : rows) {
    submitted.push_back(Submit(SimpleMail(row.RcptTo), row.RcptTo, Now() - 0.001));
    if (row.Left == nullptr || std::string(row.Left) != row.RcptTo) ++confirming;
  }
  OutgoingRounds thread;
  for (std::size_t i = 0; i < std::size(rows); ++i) ASSERT_TRUE(thread->ProcessNextOutgoing());
  EXPECT_FALSE(thread->ProcessNextOutgoing());
  EXPECT_EQ(posts.Take(WM_INTERCEPT_CONFIRMED), confirming);
  EXPECT_EQ(FilesOf(Repository().UnprocessedOutGoing()), 0);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].RcptTo);
    const TEmailMsgRef& msg = submitted[i];
    if (rows[i].Left == nullptr) {
      EXPECT_EQ(msg->GetList(), nullptr);
      continue;
    }
    ASSERT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
    EXPECT_EQ(HeaderOf(FileText(msg), "Subject"), rows[i].RcptTo);
    // As the file says: the send thread reads it so after a restart.
    EXPECT_NE(test::ReadFileBytes(msg->GetFileName()).find(rows[i].Left), std::string::npos);
    EXPECT_EQ(msg->GetProperty("RcptTo"), rows[i].Left);
  }
  // Learned from the real recipients only: never the confirmation address.
  EXPECT_EQ(Entries(bplApprovedSenders),
            (std::vector<std::string>{"alice@example.net", "boss@far.example", "carol@far.example",
                                      "confirm@halvorn.invalid.example",
                                      "reconfirm@halvorn.invalid"}));
}

// The lists learn as the options say, the ban stays, and the personal
// dictionary is trained with the message's words and chains whatever the
// options: its counts are those bayesian_oracle.py works out for them.
TEST_F(OutgoingThreadTest, TheListsLearnAsAskedAndTheDictionaryCountsMatchTheOracle) {
  const TBayesianDictionaryRef personal = PersonalBayesianDictionary();
  ASSERT_NE(personal, nullptr);
  personal->SetChainLength(3);
  // The counts before: the dictionary may start from the shipped seed.
  ASSERT_EQ(personal->Save(), "");
  const std::string before = FRoot.Sub("before.dat");
  if (std::filesystem::exists(personal->Path()))
    std::filesystem::copy_file(personal->Path(), before);
  GlobalPhrasesList()->GetBuiltInList(bplBannedSenders)->Add("foe@banned.example");
  const std::string body = "Thanks for the minutes of the planning meeting, see you on Tuesday.\r\n";
  for (const bool learn : {false, true}) {
    SCOPED_TRACE(learn);
    SetOptions([learn](TProcessingOptions& options) {
      options.WhitelistRecipients = learn;
      options.WhitelistSentSubjectLines = learn;
      options.WhitelistSentMsgIds = learn;
    });
    Submit(SimpleMail(learn ? "Planning meeting" : "Weekly planning", body),
           "<friend@a.example>,<foe@banned.example>", Now() - 0.001);
    OutgoingRounds thread;
    ASSERT_TRUE(thread->ProcessNextOutgoing());
    EXPECT_EQ(Entries(bplApprovedSenders),
              learn ? std::vector<std::string>{"friend@a.example"} : std::vector<std::string>{});
    EXPECT_EQ(Entries(bplBannedSenders), std::vector<std::string>{"foe@banned.example"});
    EXPECT_EQ(Entries(bplApprovedSubjectLines),
              learn ? std::vector<std::string>{"planning meeting"} : std::vector<std::string>{});
    EXPECT_EQ(Entries(bplSentMessageIds),
              learn ? std::vector<std::string>{"<sent-2@example.com>"}
                    : std::vector<std::string>{});
  }

  // Both messages' words, hex per line, a blank line between messages.
  std::string words;
  for (const std::string& file : test::EmlFiles(Repository().ProcessedOutGoing()->Folder())) {
    TEmailMsgRef sent = Parsed(
        test::MessagePartOf(test::ReadFileBytes(Repository().ProcessedOutGoing()->Folder() + "/" + file)));
    TStringList list;
    sent->GetBayesianWords(list, true);
    ASSERT_GT(list.Count(), 3);
    for (int i = 0; i < list.Count(); ++i) words += test::HexOf(list[i]) + "\n";
    words += "\n";
  }
  ASSERT_EQ(personal->Save(), "");
  const test::CommandResult oracle = test::RunBayesOracle(
      "import collections\n"
      "import os\n"
      "d = b.Dictionary(sys.argv[2])\n"
      "old = b.Dictionary(sys.argv[3]) if os.path.exists(sys.argv[3]) else None\n"
      "def was(s): return old.count(s) if old else 0\n"
      "sum0 = old.token_sum if old else 0\n"
      "tokens0 = old.token_count if old else 0\n"
      "counts = collections.Counter()\n"
      "features = 0\n"
      "for block in sys.stdin.read().split('\\n\\n'):\n"
      "    ws = [bytes.fromhex(l) for l in block.split('\\n') if l]\n"
      "    if not ws: continue\n"
      "    fs = b.word_chains(ws, 3)\n"
      "    features += len(fs)\n"
      "    for _, h in fs: counts[h % b.SLOTS] += 1\n"
      "bad = [s for s, c in counts.items() if d.count(s) - was(s) != c]\n"
      "new = sum(1 for s in counts if was(s) == 0)\n"
      "print('ok' if not bad and d.token_sum - sum0 == features and d.token_count - tokens0 == new\n"
      "      else 'bad %d %d %d %d' % (len(bad), d.token_sum - sum0, features, new))\n",
      words, {personal->Path(), before});
  EXPECT_EQ(oracle.ExitCode, 0) << oracle.Output;
  EXPECT_EQ(test::OutputLines(oracle.Output), std::vector<std::string>{"ok"});
}

// A commit that fails (here as a crash stops it after its first flush)
// leaves the message where it was, as the mail program sent it and
// unclaimed; the next round passes it on without learning from it again.
TEST_F(OutgoingThreadTest, AFailedCommitLeavesTheMessageWhereItWasAndLearnsOnce) {
  const TBayesianDictionaryRef personal = PersonalBayesianDictionary();
  ASSERT_NE(personal, nullptr);
  const std::string text = SimpleMail("Re: Budget", "Numbers attached for the budget review.\r\n");
  const TEmailMsgRef msg = Submit(text, "<friend@a.example>", Now() - 0.001, {"SendAnon=Yes"});
  const std::uint32_t before = personal->TokenSum();
  OutgoingRounds thread;
  CrashNextCommitForTests(1);
  EXPECT_TRUE(thread->ProcessNextOutgoing());
  CrashNextCommitForTests(0);
  EXPECT_EQ(msg->GetList(), Repository().UnprocessedOutGoing());
  EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
  EXPECT_EQ(FileText(msg), text);
  EXPECT_EQ(Repository().ProcessedOutGoing()->Count(), 0);
  const std::uint32_t learnedOnce = personal->TokenSum();
  EXPECT_GT(learnedOnce, before);
  EXPECT_EQ(Entries(bplApprovedSenders), std::vector<std::string>{"friend@a.example"});

  EXPECT_TRUE(thread->ProcessNextOutgoing());
  EXPECT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
  EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
  EXPECT_EQ(Repository().UnprocessedOutGoing()->Count(), 0);
  EXPECT_EQ(HeaderOf(FileText(msg), "From"), "(none)");
  EXPECT_EQ(personal->TokenSum(), learnedOnce);
  EXPECT_FALSE(thread->ProcessNextOutgoing());
}

// A failure while learning (here a list whose change raises) does not keep
// the message back: it is passed on, and then the thread ends and tells the
// window.
TEST_F(OutgoingThreadTest, AFailureWhileLearningPassesTheMessageOnThenEndsTheThread) {
  test::PostRecorder posts;
  const std::shared_ptr<TPhrases> approved = GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders);
  approved->SetOnChange([] { throw std::runtime_error("the list cannot change"); });
  const TEmailMsgRef msg = Submit(SimpleMail("Broken"), "<friend@a.example>", Now() - 0.001);
  TProcessOutgoingThread* thread = CreateQuorThread<TProcessOutgoingThread>(true);
  const TThreadHandle handle = thread->Handle();
  thread->Resume();
  ASSERT_TRUE(test::Eventually([&] { return thread->HasFinished(); }, 60000));
  approved->SetOnChange({});
  EXPECT_EQ(posts.Take(WM_OUTGOING_THREAD_FAILED), 1);
  EXPECT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
  EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner);
  FreeThreadByHandle(handle);
}

// The thread as the window drives it: resumed while due mail waits, it
// passes every message on and suspends itself; the stop request ends it.
TEST_F(OutgoingThreadTest, TheThreadPassesDueMailOnRestsAndStops) {
  for (const char* subject : {"One", "Two", "Three"})
    Submit(SimpleMail(subject), "<alice@example.net>", Now() - 0.001);
  TProcessOutgoingThread* thread = CreateQuorThread<TProcessOutgoingThread>(true);
  const TThreadHandle handle = thread->Handle();
  thread->Resume();
  ASSERT_TRUE(test::Eventually(
      [&] { return thread->Suspended() && Repository().ProcessedOutGoing()->Count() == 3; },
      60000));
  EXPECT_EQ(Repository().UnprocessedOutGoing()->Count(), 0);
  Submit(SimpleMail("Four"), "<alice@example.net>", Now() - 0.001);
  thread->Resume();
  ASSERT_TRUE(test::Eventually(
      [&] { return thread->Suspended() && Repository().ProcessedOutGoing()->Count() == 4; },
      60000));
  thread->SetStopRequested(true);
  thread->Resume();
  ASSERT_TRUE(test::Eventually([&] { return thread->HasFinished(); }, 60000));
  FreeThreadByHandle(handle);
}

}  // namespace
}  // namespace halvorn
