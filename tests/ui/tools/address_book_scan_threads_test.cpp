// The address-book scan, started by the Senders page's button, approves the
// people of a Thunderbird profile and of received mail and marks mailing
// lists subscribed, while the program's own incoming thread (made and
// driven by the window as the program does) whitelists mail against the
// same lists and merges the same mailing lists. Every message ends in one
// queue, the approved sender's mail is always whitelisted and the banned
// one's never, the scan ends with exactly its addresses approved, and the
// mail after it finds every one of them; under ThreadSanitizer, no access
// races.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "addressbooks/address_book_thread.h"
#include "addressbooks/address_collectors.h"
#include "addressbooks/outlook_express.h"
#include "classify/classify_module.h"
#include "foundation/files/registry_settings.h"
#include "foundation/threads/quor_thread.h"
#include "foundation/time/clock.h"
#include "lists/lists_module.h"
#include "lists/mailing_lists.h"
#include "lists/network_tests.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/mailing_list.h"
#include "platform/dialogs.h"
#include "processing/processing_module.h"
#include "support/test_support.h"
#include "ui/main_form_test_support.h"
#include "ui/started_window_test.h"
#include "ui/tools/address_book_scan_window.h"
#include "ui/tools/status_form.h"

namespace halvorn::test {
namespace {

constexpr int kScanBookFriends = 120;
constexpr int kScanSentPeople = 40;
constexpr int kScanReceivedPeople = 60;
constexpr int kScanLists = 4;
constexpr const char* kScanOldFriend = "old@example.com";
constexpr const char* kScanFoe = "foe@example.net";
constexpr const char* kScanWhitelisted =
    "This email was whitelisted because it is from an Approved Sender.";

// Per stored message: its key, its queue and whether any text part says it
// was whitelisted. One line each: "key<TAB>queue<TAB>0|1".
constexpr const char* kScanWhitelistScript = R"PY(
import sys, email
from email import policy
for line in sys.stdin.read().split('\n'):
    if not line: continue
    queue, path = line.split('\t', 1)
    data = open(path, 'rb').read()
    if data.startswith(b'X-SMTP: '):
        data = data.split(b'\r\n', 1)[1]
    msg = email.message_from_bytes(data, policy=policy.compat32)
    said = 0
    for part in msg.walk():
        if part.is_multipart(): continue
        text = (part.get_payload(decode=True) or b'').decode('latin-1')
        if WHITELISTED in text: said = 1
    print('%s\t%s\t%d' % ((msg['X-Mail-Key'] or '(none)').strip(), queue, said))
)PY";

std::string ScanAddress(const char* kind, int i) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%03d@%s.example", kind, i, kind);
  return text;
}

constexpr const char* kScanListTopics[] = {"Seed swap", "Bean rows", "Frost warning", "Compost heap"};

std::string ScanListDomain(int list) { return "list" + std::to_string(list) + ".example"; }
std::string ScanListAddress(int list) { return "news@" + ScanListDomain(list); }
std::string ScanListId(int list) { return "news." + ScanListDomain(list); }

// A received header through the list: from the sender, with the person in
// CC.
std::string ScanListHeader(int list, const std::string& from, const std::string& cc) {
  return "From: " + from + "\r\nTo: " + ScanListAddress(list) + "\r\nCC: " + cc +
         "\r\nSubject: " + kScanListTopics[list] + "\r\nList-Id: <" +
         ScanListId(list) + ">\r\nList-Post: <mailto:" + ScanListAddress(list) +
         ">\r\nSender: news-bounces@" + ScanListDomain(list) + "\r\n\r\n";
}

class AddressBookScanThreads : public StartedWindowTest {
 protected:
  AddressBookScanThreads()
      : FWinePrefix("WINEPREFIX", FRoot.Sub("prefix")), FUserHome("HOME", FRoot.Sub("user")) {}
  ~AddressBookScanThreads() override {
    FReleased.store(true);
    if (FForm) RunEventsUntil([] { return !AddressScanRunning(); }, 60000);
    FTick.reset();
    OutlookExpressSources() = ProgramOutlookExpressSources();
  }

  static std::shared_ptr<TPhrases> Approved() {
    return GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders);
  }

  // The user's Thunderbird profile: a book of friends (and a banned, a
  // banned wildcard's and the own address among them), a Sent mbox.
  void WriteProfile() {
    const CommandResult made = RunPythonModule("mail_profiles", "mp", R"PY(
home, friends, sent = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
tb = home + '/.thunderbird'
mp.write_profiles_ini(tb, [('p.default', True)])
cards = [{'PrimaryEmail': 'friend%03d@friend.example' % i} for i in range(friends)]
cards += [{'PrimaryEmail': 'foe@example.net'}, {'PrimaryEmail': 'x@spam.example'},
          {'PrimaryEmail': 'me@example.org'}]
mp.write_sqlite_book(tb + '/p.default/abook.sqlite', cards)
mp.write_mbox(tb + '/p.default/Mail/Local Folders/Sent',
              [mp.sent_message(to=['sent%03d@sent.example' % i, 'me@example.org'])
               for i in range(sent)])
)PY",
                                                 {},
                                                 {FRoot.Sub("user"), std::to_string(kScanBookFriends),
                                                  std::to_string(kScanSentPeople)});
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
  }

  // The window with the program's own incoming processing thread (the
  // other workers stay stand-ins), started as start-up leaves it; the
  // status tick resumes the thread while mail waits.
  TMainQuorForm& Started() {
    TMainQuorForm& form = StartedWithRealIncoming(600000);  // only the scan saves in this test
    FTick = std::make_unique<QTimer>();
    FTick->setInterval(10);
    QObject::connect(FTick.get(), &QTimer::timeout, [&form] { form.StatusTabSheetShow(); });
    FTick->start();
    return form;
  }

  // Messages into unprocessed-incoming, each with its key line first.
  static void Queue(const std::string& key, const std::string& from, const std::string& extra = "",
                    const std::string& subject = "Allotment") {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText("X-Mail-Key: " + key + "\r\nFrom: " + from +
                 "\r\nTo: me@example.org\r\nSubject: " + subject + extra +
                 "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + key +
                 "@scan.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
                 "charset=us-ascii\r\n\r\nSee you on Friday at the allotment.\r\n");
    ASSERT_TRUE(msg->SaveToFile());
  }


  // Every processed message by key: "queue<TAB>0|1". A key met twice is a
  // failure.
  std::map<std::string, std::string> Stored() {
    const std::string paths = ProcessedQueueFiles();
    const CommandResult result = RunPython(
        std::string("WHITELISTED = ") + '"' + kScanWhitelisted + '"' + "\n" + kScanWhitelistScript,
        paths);
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    std::map<std::string, std::string> stored;
    for (const std::string& line : OutputLines(result.Output)) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      EXPECT_TRUE(stored.emplace(line.substr(0, tab), line.substr(tab + 1)).second)
          << "twice: " << line;
    }
    return stored;
  }

  ScopedEnv FWinePrefix;
  ScopedEnv FUserHome;
  std::unique_ptr<QTimer> FTick;
  std::atomic<bool> FIncomingBegun{false};
  std::atomic<bool> FReleased{false};
};

TEST_F(AddressBookScanThreads, TheScanApprovesAndMarksListsWhileIncomingMailIsWhitelisted) {
  WriteProfile();
  if (HasFatalFailure()) return;
  TScopedNetworkTests offline(false);
  GlobalLocalAccounts().Add()->RemoteAccounts->Add()->SetEmailAddress("me@example.org");
  TMainQuorForm& form = Started();
  Approved()->Add(kScanOldFriend);
  GlobalPhrasesList()->GetBuiltInList(bplBannedSenders)->Add(kScanFoe);
  GlobalPhrasesList()->GetBuiltInList(bplBannedSenders)->Add("*@spam.example");

  // Received mail, read by the scan once the incoming thread is at work:
  // the old friend's messages through each list approve their CC and
  // subscribe the list; a stranger's approve no one.
  OutlookExpressSources().ReadReceivedMail = [this](TFriendsStringCollector& collector) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!FIncomingBegun.load() && !FReleased.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < kScanReceivedPeople; ++i) {
      collector.Add(ScanListHeader(i % kScanLists, kScanOldFriend, ScanAddress("recv", i)));
      collector.Add(ScanListHeader(i % kScanLists, "stranger@example.com", "nobody@example.com"));
    }
    return false;
  };

  // Mail waiting as the scan starts: from the old friend, through the
  // lists, from the book's friends, and from the banned sender.
  constexpr int kScanEarly = 80;
  for (int i = 0; i < kScanEarly; ++i) {
    const std::string key = "early-" + std::to_string(i);
    switch (i % 4) {
      case 0:
        Queue(key, kScanOldFriend);
        break;
      case 1:
        Queue(key, "Lister <" + ScanListAddress(i % kScanLists) + ">",
              "\r\nList-Id: <" + ScanListId(i % kScanLists) + ">", kScanListTopics[i % kScanLists]);
        break;
      case 2:
        Queue(key, ScanAddress("friend", i % kScanBookFriends));
        break;
      default:
        Queue(key, kScanFoe);
        break;
    }
  }
  const int waiting = CountUnprocessedIncoming();
  FindControl<QPushButton>(form, "AddAddrBookButton")->click();
  ASSERT_TRUE(RunEventsUntil(
      [&] {
        if (CountUnprocessedIncoming() < waiting) FIncomingBegun.store(true);
        TStatusFrm* window = FindShownWindow<TStatusFrm>("AddressBookScanStatusFrm");
        return window != nullptr && window->Label2->text() == QStringLiteral("Finished.");
      },
      600000))
      << "the scan did not end";
  ASSERT_TRUE(RunEventsUntil([&] { return Idle(); }, 600000)) << "the mail did not end";
  // On a loaded machine the mail may end well after the scan, and the
  // finished window may have closed by itself meanwhile.
  if (TStatusFrm* window = FindShownWindow<TStatusFrm>("AddressBookScanStatusFrm"))
    window->Button1->click();
  ASSERT_TRUE(RunEventsUntil([] { return !AddressScanRunning(); }, 60000));

  // Exactly the scan's addresses joined the old friend.
  std::set<std::string> expected = {kScanOldFriend};
  for (int i = 0; i < kScanBookFriends; ++i) expected.insert(ScanAddress("friend", i));
  for (int i = 0; i < kScanSentPeople; ++i) expected.insert(ScanAddress("sent", i));
  for (int i = 0; i < kScanReceivedPeople; ++i) expected.insert(ScanAddress("recv", i));
  std::set<std::string> approved;
  for (int i = 0; i < Approved()->Count(); ++i) approved.insert(Approved()->Items(i));
  EXPECT_EQ(approved, expected);
  // The table may merge lists that look alike; every list of ours it
  // kept is marked subscribed.
  int ours = 0;
  for (const auto& known : GlobalMailingListList()->Snapshot()) {
    const std::string id = known->GetListId();
    for (int list = 0; list < kScanLists; ++list) {
      if (id.find(ScanListId(list)) == std::string::npos) continue;
      ++ours;
      EXPECT_EQ(known->Subscribed(), kTriteYes) << known->ToCommaText();
    }
  }
  EXPECT_GE(ours, 1);
  EXPECT_EQ(RegReadInteger(kAddressBooksSection, kLastFullScanValue, 0),
            static_cast<std::int32_t>(std::floor(Now())));

  // The mail after the scan: every scanned person is whitelisted.
  for (int i = 0; i < kScanBookFriends; i += 7) Queue("book-" + std::to_string(i), ScanAddress("friend", i));
  for (int i = 0; i < kScanSentPeople; i += 7) Queue("sent-" + std::to_string(i), ScanAddress("sent", i));
  for (int i = 0; i < kScanReceivedPeople; i += 7) Queue("recv-" + std::to_string(i), ScanAddress("recv", i));
  Queue("late-foe", kScanFoe);
  Queue("late-own", "me@example.org");
  ASSERT_TRUE(RunEventsUntil([&] { return Idle(); }, 300000));

  const std::map<std::string, std::string> stored = Stored();
  for (int i = 0; i < kScanEarly; ++i) {
    const std::string key = "early-" + std::to_string(i);
    const auto found = stored.find(key);
    ASSERT_NE(found, stored.end()) << key << " is missing";
    if (i % 4 == 0) {
      EXPECT_EQ(found->second, "processed\t1") << key;
    } else if (i % 4 == 3) {
      EXPECT_EQ(found->second, "pendhold\t0") << key;
    }
  }
  for (const auto& [key, where] : stored) {
    if (key.rfind("early-", 0) == 0) continue;
    const bool whitelisted = key != "late-foe" && key != "late-own";
    EXPECT_EQ(where.substr(where.size() - 1), whitelisted ? "1" : "0") << key << " " << where;
  }
  EXPECT_EQ(stored.count("late-foe") ? stored.at("late-foe") : "", "pendhold\t0");
  // Every message once: the early ones, 18 + 6 + 9 after the scan, the foe's
  // and the forged own one.
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kScanEarly + 18 + 6 + 9 + 2));
}

}  // namespace
}  // namespace halvorn::test
