// Held-mail expiry on the test clock: which messages go, what the lists
// learn (read back from the saved rules file), what the central service's
// fake receives, how training waits for TrainLock before the side record
// goes, and that a pass with nothing due reads no message file. And the
// categorisation worker's queue limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "lists/mailing_lists.h"
#include "lists/qch/qch_messages.h"
#include "lists/qch/qch_service.h"
#include "message/email_info.h"
#include "message/msg_category.h"
#include "message/store/mail_store.h"
#include "processing/categorisation_worker.h"
#include "processing/held_mail_expiry.h"
#include "processing_test_support.h"
#include "support/qch_fake_in_use.h"
#include "support/qch_fake_service.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

// 1 March 2026, noon: a fixed moment for the clock.
const TDateTime kExpiryNoon = EncodeDateTime(2026, 3, 1, 12);

std::string ExpiryRecordFile(std::int32_t id) {
  TEmailInfo probe;
  probe.SetId(id);
  return probe.FileName();
}

// The phrases of one list section of a saved rules file, sorted.
std::vector<std::string> ExpirySavedPhrases(const std::string& rulesFile, const std::string& list) {
  TQuorIniFile ini("");
  ini.LoadFromStream(rulesFile);
  TStringList values;
  ini.ReadSectionValues(list, values);
  std::vector<std::string> phrases;
  for (int i = 0; i < values.Count(); ++i) {
    const std::string key = values.Names(i);
    if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos) continue;
    TStringList item;
    item.SetCommaText(values.ValueFromIndex(i));
    phrases.push_back(item.Values("Phrase"));
  }
  std::sort(phrases.begin(), phrases.end());
  return phrases;
}

std::vector<std::string> ExpiryAddedPhrases(const std::vector<std::string>& before,
                                            const std::vector<std::string>& after) {
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  return added;
}

// What a held message is made with.
struct ExpiryHeldSpec {
  std::string Name;  // its subject stem, for the trace
  std::string Header;
  bool HasRelease = true;
  double ReleaseDays = 0;  // from kExpiryNoon
  int Category = -1;       // -1: no "PendholdCategory"
  int Number = 0;          // "QCHMsgId"
  std::string Fuz2, Fuz1, Body;
  bool Duplicate = false;
  int Guess = 0;  // a stored guess ("QuorCategory"), never the user's choice

  ExpiryHeldSpec Dcc(const std::string& fuz2, const std::string& fuz1,
                     const std::string& body) const {
    ExpiryHeldSpec spec = *this;
    spec.Fuz2 = fuz2;
    spec.Fuz1 = fuz1;
    spec.Body = body;
    return spec;
  }
  ExpiryHeldSpec WithoutRelease() const {
    ExpiryHeldSpec spec = *this;
    spec.HasRelease = false;
    return spec;
  }
  ExpiryHeldSpec AsDuplicate() const {
    ExpiryHeldSpec spec = *this;
    spec.Duplicate = true;
    return spec;
  }
  ExpiryHeldSpec Guessed(int category) const {
    ExpiryHeldSpec spec = *this;
    spec.Guess = category;
    return spec;
  }
};

// A message held with the header, due `releaseDays` from noon.
ExpiryHeldSpec HeldForExpiry(const std::string& name, const std::string& header, double releaseDays,
                             int category = -1, int number = 0) {
  ExpiryHeldSpec spec;
  spec.Name = name;
  spec.Header = header;
  spec.ReleaseDays = releaseDays;
  spec.Category = category;
  spec.Number = number;
  return spec;
}

class HeldMailExpiry : public test::ProcessingTest {
 protected:
  HeldMailExpiry() {
    FAccount = GlobalLocalAccounts().Add();
    FAccount->SetUserId(kSingleUserName);
    FWorker.SetRetryMs(20);
  }
  ~HeldMailExpiry() override { FWorker.Stop(); }

  TEmailMsgRef Hold(const ExpiryHeldSpec& spec) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().Pendhold());
    msg->SetText(spec.Header + "\r\nThe body of " + spec.Name + ".\r\n");
    if (spec.HasRelease) msg->FSetSendTime(kExpiryNoon + spec.ReleaseDays);
    if (spec.Guess != 0) msg->SetQuorCategory(static_cast<std::uint8_t>(spec.Guess));
    msg->WithInfo([&](TEmailInfo& info) {
      if (spec.Category >= 0) info.SetPendholdCategory(spec.Category);
      info.SetQCHMsgId(spec.Number);
      info.SetValue(TEmailInfoKey::DccFuz2, spec.Fuz2);
      info.SetValue(TEmailInfoKey::DccFuz1, spec.Fuz1);
      info.SetValue(TEmailInfoKey::DccBody, spec.Body);
      info.SetValue(TEmailInfoKey::StatData, "UidEx=" + spec.Name);
      if (spec.Duplicate) info.SetValue(TEmailInfoKey::POPDuplicate, "1");
    });
    EXPECT_TRUE(msg->SaveToFile()) << spec.Name;
    return msg;
  }

  // The queues as the start-up loads them: only the messages' heads read.
  void Reload() {
    EndMessageRepositoryModule();
    StartMessageRepositoryModule();
    ASSERT_NE(Repository().Pendhold(), nullptr);
  }

  // The rules file with the phrase lists and the known mailing lists.
  static std::string SavedRules() {
    TQuorIniFile ini("");
    Rules().SaveToIni(ini, "Global");
    GlobalMailingListList()->SaveToIni(ini);
    return ini.SaveToStream();
  }

  bool WorkerIdle() { return FWorker.Pending() == 0 && FWorker.AwaitingTraining() == 0; }

  TLocalAccountRef FAccount;
  TCategorisationWorker FWorker;
  std::unique_ptr<test::QchFakeService> FFake;
  std::unique_ptr<ScopedQchServiceForTests> FScope;
};

// The categorisations the fake received: (number, category), sorted.
std::vector<std::pair<int, int>> ExpiryReceivedCategorisations(const test::QchFakeService& fake) {
  std::vector<std::pair<int, int>> received = test::ReceivedCategorisations(fake);
  std::sort(received.begin(), received.end());
  return received;
}

// One pass over a queue of every kind of held message: which go, which
// stay, what each list learns, what the service is told. The category is
// only ever the user's: a stored guess teaches nothing.
TEST_F(HeldMailExpiry, APassRemovesTheDueAndPutsTheUsersCategoryToUse) {
  test::StartQchFake("{}", FFake, FScope);
  ScopedClockForTests clock(kExpiryNoon);
  // A known mailing list the personal message comes from.
  {
    TEmailMsgRef sample = TEmailMsg::Create(nullptr);
    sample->SetText("List-Id: Club <club.example.org>\r\nSubject: x\r\n\r\nx\r\n");
    std::unique_ptr<TMailingList> fingerprint = sample->GetMailingList();
    ASSERT_TRUE(fingerprint);
    ASSERT_TRUE(GlobalMailingListList()->AddOrMerge(*fingerprint));
  }
  const std::string before = SavedRules();
  const ExpiryHeldSpec specs[] = {
      HeldForExpiry("later", "Subject: later\r\nFrom: later@example.com\r\n", 0.5,
                    Mc_CommercialSpam, 30),
      HeldForExpiry("at the moment", "Subject: at the moment\r\nFrom: moment@example.com\r\n", 0,
                    Mc_CommercialSpam, 31),
      HeldForExpiry("no time", "Subject: no time\r\nFrom: notime@example.com\r\n", 0, Mc_Personal,
                    32)
          .WithoutRelease(),
      HeldForExpiry("none", "Subject: none\r\nFrom: none@example.com\r\n", -1, -1, 5)
          .Dcc("", "fuz1-none", "body-none"),
      HeldForExpiry("guessed", "Subject: guessed\r\nFrom: guessed@example.com\r\n", -1, -1, 6)
          .Guessed(Mc_CommercialSpam),
      HeldForExpiry(
          "personal",
          "Subject: Re: Club news\r\nFrom: Ann <Ann@Example.COM>\r\n"
          "Reply-To: reply@example.com\r\nX-ReturnPath: <bounce@example.com>\r\n"
          "Message-Id: <p1@example.com>\r\nReferences: <r1@example.com> <r2@example.com>\r\n"
          "List-Id: Club <club.example.org>\r\n",
          -2, Mc_Personal, 7)
          .Dcc("fuz2-personal", "", ""),
      HeldForExpiry("spam, unknown", "Subject: RE: Cheap pills\r\nFrom: pills@spam.example\r\n", -1,
                    Mc_CommercialSpam, 0)
          .Dcc("fuz2-spam", "fuz1-spam", ""),
      HeldForExpiry("spam, known", "Subject: Offer\r\nFrom: offer@spam.example\r\n", -1,
                    Mc_CommercialSpam, 11)
          .Dcc("", "", "body-offer"),
      HeldForExpiry("duplicate", "Subject: duplicate\r\nFrom: dup@example.com\r\n", -1, Mc_Personal,
                    13)
          .Dcc("fuz2-dup", "", "")
          .AsDuplicate(),
      HeldForExpiry("joke", "Subject: joke\r\nFrom: joke@example.com\r\n", -1, Mc_Joke, 12)
          .Dcc("fuz2-joke", "", ""),
      HeldForExpiry("no number", "Subject: no number\r\nFrom: nonum@example.com\r\n", -1, Mc_Joke,
                    -3),
  };
  std::map<std::string, std::int32_t> records;
  for (const ExpiryHeldSpec& spec : specs) records[spec.Name] = Hold(spec)->GetContentId();
  Reload();

  EXPECT_EQ(CullRepositoryHeldMail(Repository(), FWorker), 8);
  ASSERT_TRUE(test::Eventually([&] { return WorkerIdle(); }));

  // The three not due stay; the one without a time got PendholdTime days.
  std::set<std::string> left;
  for (const TEmailMsgRef& msg : Repository().Pendhold()->Snapshot()) {
    left.insert(msg->GetSubject());
    if (msg->GetSubject() == "no time") {
      TDateTime release = 0;
      ASSERT_TRUE(msg->TryGetSendTime(release));
      EXPECT_NEAR(release, kExpiryNoon + GetProcessingOptions(kSingleUserName).PendholdTime,
                  3.0 / 86400);
    }
  }
  EXPECT_EQ(left, (std::set<std::string>{"later", "at the moment", "no time"}));
  EXPECT_EQ(test::EmlFiles(Repository().Pendhold()->Folder()).size(), 3u);
  for (const ExpiryHeldSpec& spec : specs) {
    SCOPED_TRACE(spec.Name);
    EXPECT_EQ(fs::exists(ExpiryRecordFile(records[spec.Name])), left.count(spec.Name) == 1);
  }

  const std::string after = SavedRules();
  const auto added = [&](const char* list) {
    return ExpiryAddedPhrases(ExpirySavedPhrases(before, list), ExpirySavedPhrases(after, list));
  };
  using Phrases = std::vector<std::string>;
  EXPECT_EQ(added("{Spam Checksums}"), (Phrases{"body-offer", "fuz1-none", "fuz2-spam"}));
  EXPECT_EQ(added("{Approved Senders}"),
            (Phrases{"ann@example.com", "bounce@example.com", "reply@example.com"}));
  EXPECT_EQ(added("{Sent Message ids}"),
            (Phrases{"<p1@example.com>", "<r1@example.com> <r2@example.com>"}));
  // Prefixes go, the blank after them stays: subjects are taken as they are.
  EXPECT_EQ(added("{Approved Subject Lines}"), (Phrases{" club news"}));
  EXPECT_EQ(added("{Banned Senders}"), (Phrases{"offer@spam.example", "pills@spam.example"}));
  EXPECT_EQ(added("{Banned Subject Lines}"), (Phrases{" cheap pills", "offer"}));
  EXPECT_NE(after.find("Subscribed=y"), std::string::npos) << after;

  // Only a category other than 0 with a number above 0 reaches the
  // service. A marker sent last bounds what came before it.
  FWorker.Add({0, Mc_Bulk, 999, false, false});
  ASSERT_TRUE(test::Eventually([&] {
    return !ExpiryReceivedCategorisations(*FFake).empty() &&
           ExpiryReceivedCategorisations(*FFake).back().first == 999;
  }));
  EXPECT_EQ(ExpiryReceivedCategorisations(*FFake),
            (std::vector<std::pair<int, int>>{
                {7, Mc_Personal}, {11, Mc_CommercialSpam}, {12, Mc_Joke}, {999, Mc_Bulk}}));
}

// The status tick's call stays away while the viewer is open.
TEST_F(HeldMailExpiry, NothingExpiresWhileTheViewerIsOpen) {
  ScopedClockForTests clock(kExpiryNoon);
  Hold(HeldForExpiry("due", "Subject: due\r\n", -1, Mc_Personal));
  SetHeldMailViewerOpen(true);
  CullHeldMail(FWorker);
  SetHeldMailViewerOpen(false);
  EXPECT_EQ(Repository().Pendhold()->Count(), 1);
  CullHeldMail(FWorker);
  EXPECT_EQ(Repository().Pendhold()->Count(), 0);
  EXPECT_EQ(CountHeldMessages(), 0);
}

// The user's category lives twice: in the held row of the message's
// property line, which the viewer shows, and in the side record. One batch
// writes both, but a power cut between the two replacements leaves them
// apart, either way round. The expiry learns what the viewer shows.
TEST_F(HeldMailExpiry, TheCategoryLearnedIsTheOneTheViewerShows) {
  ScopedClockForTests clock(kExpiryNoon);
  const std::string before = SavedRules();
  struct Case {
    const char* Name;
    std::int32_t Shown;   // the row's, as the viewer lists it
    std::int32_t Record;  // the side record's, one step apart
  };
  const Case cases[] = {{"shown-personal", Mc_Personal, 0}, {"shown-none", 0, Mc_CommercialSpam}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TEmailMsgRef msg = TEmailMsg::Create(Repository().ProcessedIncoming());
    msg->SetText(std::string("Subject: ") + c.Name + "\r\nFrom: " + c.Name +
                 "@example.com\r\n\r\nbody\r\n");
    msg->SetInfoValue(TEmailInfoKey::DccFuz2, std::string("fuz2-") + c.Name);
    ASSERT_TRUE(msg->SaveToFile());
    ASSERT_TRUE(msg->SendToPendhold("Held by the test"));
    msg->FSetSendTime(kExpiryNoon - 1);
    ASSERT_TRUE(msg->SaveToFile());
    TMailStore::TBatch batch(GetMailStore());
    ASSERT_TRUE(GetMailStore().SetHeldCategory(batch, msg, c.Shown));
    ASSERT_EQ(batch.Commit(), "");
    // The record as the cut left it.
    std::string error;
    msg->WithInfo([&](TEmailInfo& info) {
      info.SetPendholdCategory(c.Record);
      error = info.Save();
    });
    ASSERT_EQ(error, "");
  }
  Reload();
  EXPECT_EQ(CullRepositoryHeldMail(Repository(), FWorker), 2);
  ASSERT_TRUE(test::Eventually([&] { return WorkerIdle(); }));
  const std::string after = SavedRules();
  const auto added = [&](const char* list) {
    return ExpiryAddedPhrases(ExpirySavedPhrases(before, list), ExpirySavedPhrases(after, list));
  };
  using Phrases = std::vector<std::string>;
  EXPECT_EQ(added("{Approved Senders}"), (Phrases{"shown-personal@example.com"}));
  EXPECT_EQ(added("{Banned Senders}"), Phrases{});
  EXPECT_EQ(added("{Spam Checksums}"), (Phrases{"fuz2-shown-none"}));
}

// No message file is read by a pass that finds nothing due, the first after
// start-up included: each one's release time comes with the head read when
// its queue was loaded. The files are changed behind the store's back to
// show it: a pass that read them would find every message due.
TEST_F(HeldMailExpiry, APassWithNothingDueLoadsNoMessage) {
  ScopedClockForTests clock(kExpiryNoon);
  for (int i = 0; i < 5; ++i)
    Hold(HeldForExpiry("held " + std::to_string(i), "Subject: held " + std::to_string(i) + "\r\n",
                       0.1 * (i + 1), Mc_CommercialSpam, 40 + i));
  Reload();
  const auto unloaded = [&](const char* when) {
    for (const TEmailMsgRef& msg : Repository().Pendhold()->Snapshot())
      EXPECT_FALSE(msg->IsLoaded()) << when << ": " << msg->GetFileName();
  };
  unloaded("after the load");
  EXPECT_EQ(CountHeldMessages(), 5);
  const std::string due = DateTimeToFileDateText(kExpiryNoon - 3);
  for (const std::string& name : test::EmlFiles(Repository().Pendhold()->Folder())) {
    const std::string path = Repository().Pendhold()->Folder() + "/" + name;
    std::string bytes = test::ReadFileBytes(path);
    const std::size_t at = bytes.find("SendTime=");
    ASSERT_NE(at, std::string::npos) << path;
    const std::size_t end = bytes.find_first_of(",\r", at);
    bytes.replace(at, end - at, "SendTime=" + due);
    ASSERT_TRUE(test::WriteFileBytes(path, bytes));
  }
  EXPECT_EQ(CullRepositoryHeldMail(Repository(), FWorker), 0);
  unloaded("after the first pass");
  EXPECT_EQ(CullRepositoryHeldMail(Repository(), FWorker), 0);
  unloaded("after the second pass");
  EXPECT_EQ(Repository().Pendhold()->Count(), 5);
  EXPECT_EQ(FWorker.Pending(), 0);
}

// With TrainLock held elsewhere the training waits, and so does the side
// record it needs: the tests get the result codes ("StatData") once the
// lock is free, and only then does the record go.
TEST_F(HeldMailExpiry, TheRecordWaitsForTheTrainingItFeeds) {
  ScopedClockForTests clock(kExpiryNoon);
  auto test = AddTest("Expiry training");
  test->SetUniqueId("UidEx");
  const std::int32_t id =
      Hold(HeldForExpiry("trained", "Subject: trained\r\n", -1, Mc_Personal))->GetContentId();
  std::mutex gate;
  std::condition_variable changed;
  bool held = false, release = false;
  std::thread holder([&] {
    TCriticalSectionGuard guard(Tests().TrainLock());
    std::unique_lock<std::mutex> lock(gate);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(gate);
    changed.wait(lock, [&] { return held; });
  }
  EXPECT_EQ(CullRepositoryHeldMail(Repository(), FWorker), 1);
  ASSERT_TRUE(test::Eventually([&] { return FWorker.Pending() == 0; }));
  EXPECT_EQ(FWorker.AwaitingTraining(), 1);
  EXPECT_TRUE(test->Categorisations().empty());
  EXPECT_TRUE(fs::exists(ExpiryRecordFile(id)));
  {
    std::lock_guard<std::mutex> lock(gate);
    release = true;
  }
  changed.notify_all();
  holder.join();
  ASSERT_TRUE(test::Eventually([&] { return WorkerIdle(); }));
  EXPECT_EQ(test->Categorisations(),
            (std::vector<std::pair<std::uint8_t, std::string>>{{Mc_Personal, "trained"}}));
  // The worker lets the applied entries go before it drops their records.
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists(ExpiryRecordFile(id)); }))
      << "the expiry record still there once the training was applied";
}

// A test whose training waits at a gate: it keeps the worker in one entry.
class ExpiryGatedTest : public test::TScriptedTest {
 public:
  void UserCategorised(std::uint8_t category, const std::string& resultCode) override {
    std::unique_lock<std::mutex> lock(FGate);
    FEntered = true;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FOpen; });
    lock.unlock();
    TScriptedTest::UserCategorised(category, resultCode);
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(FGate);
    FChanged.wait(lock, [&] { return FEntered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(FGate);
    FOpen = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FGate;
  std::condition_variable FChanged;
  bool FEntered = false, FOpen = false;
};

// Beyond kMaxEntries the oldest waiting entry goes, logged; an expired
// message's record goes with it rather than being left behind.
TEST_F(HeldMailExpiry, TheWorkersQueueDropsTheOldestBeyondItsLimit) {
  auto gated = std::make_shared<ExpiryGatedTest>();
  gated->SetName("Gated");
  gated->SetUniqueId("UidEx");
  Tests().AddTest(gated);
  test::LogRecorder log;
  const auto record = [] {
    TBorrowedEmailInfo info;
    AcquireNewEmailInfo(info.Ref(), {});
    info.Get()->SetValue(TEmailInfoKey::StatData, "UidEx=x");
    const std::int32_t id = info.Get()->Id();
    info.Release();
    return id;
  };
  const std::int32_t busy = record(), oldest = record(), next = record();
  ASSERT_TRUE(fs::exists(ExpiryRecordFile(oldest)));
  FWorker.Add({busy, Mc_Personal, 0, true, true});
  gated->WaitEntered();
  FWorker.Add({oldest, Mc_Personal, 0, false, true});
  FWorker.Add({next, Mc_Personal, 0, false, true});
  for (std::size_t i = 2; i <= TCategorisationWorker::kMaxEntries; ++i)
    FWorker.Add({0, Mc_Bulk, 0, false, false});
  // The one in progress and the limit's worth waiting.
  EXPECT_EQ(FWorker.Pending(), static_cast<int>(TCategorisationWorker::kMaxEntries) + 1);
  EXPECT_FALSE(fs::exists(ExpiryRecordFile(oldest)));
  EXPECT_TRUE(fs::exists(ExpiryRecordFile(next)));
  int dropped = 0;
  for (const auto& entry : log.Records())
    if (entry.Text.find("message " + std::to_string(oldest)) != std::string::npos &&
        entry.Text.find("dropped") != std::string::npos)
      ++dropped;
  EXPECT_EQ(dropped, 1);
  gated->Open();
  ASSERT_TRUE(test::Eventually([&] { return WorkerIdle(); }, 60000));
  EXPECT_FALSE(fs::exists(ExpiryRecordFile(busy)));
  EXPECT_FALSE(fs::exists(ExpiryRecordFile(next)));
}

}  // namespace
}  // namespace halvorn
