// The scan thread: its order of sources and texts, what it approves, its
// lock against a second scan, a cancel, a failed save and a stop.
#include "addressbooks/address_book_thread.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "addressbooks/address_collectors.h"
#include "addressbooks/mapi_binding.h"
#include "addressbooks/mapi_sources.h"
#include "addressbooks/trovix_binding.h"
#include "foundation/files/registry_settings.h"
#include "foundation/threads/quor_thread.h"
#include "foundation/time/clock.h"
#include "lists/lists_module.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/store/repository_test_support.h"
#include "platform/scan_lock.h"
#include "support/child_process.h"
#include "support/mapi_fake.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::ScopedEnv;
using test::TempFolder;

// The window side, recorded: every status the thread queued, in order.
class TRecordingScanView : public TAddressScanView {
 public:
  explicit TRecordingScanView(std::shared_ptr<TAddressScanState> state) : FState(std::move(state)) {}
  void PostOpen() override { ++Opened; }
  void PostDrain() override {
    std::lock_guard<std::mutex> guard(FLock);
    for (const TScanProgress& item : FState->Drain()) {
      Texts.push_back(item.Text);
      if (!CancelAt.empty() && item.Text == CancelAt) FState->SetCancelled();
    }
  }
  void PostFinished() override {
    PostDrain();
    ++Finished;
    FState->SetClosed();
  }
  void PostSaveRules(std::uint64_t ticket) override {
    ++Saves;
    FState->SaveDone(ticket, SaveSucceeds);
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> guard(FLock);
    return Texts;
  }

  std::atomic<int> Opened{0}, Finished{0}, Saves{0};
  bool SaveSucceeds = true;
  std::string CancelAt;

 private:
  std::shared_ptr<TAddressScanState> FState;
  std::mutex FLock;
  std::vector<std::string> Texts;
};

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

class AddressBookThreadTest : public test::RepositoryTest {
 protected:
  // The scan's lock and the registry live in the data folder: a folder of
  // the test's own keeps tests run side by side apart.
  AddressBookThreadTest()
      : FPrefix("WINEPREFIX", FTemp.Sub("prefix")),
        FHome("HOME", FTemp.Sub("home")),
        FData("HALVORN_HOME", FTemp.Sub("data")) {
    std::filesystem::create_directories(FTemp.Sub("data"));
    InitializeListsModule();
    GlobalLocalAccounts().Add()->RemoteAccounts->Add()->SetEmailAddress("me@example.org");
    Banned()->Add("foe@example.net");
    Banned()->Add("*@spam.example");
    RegWriteInteger(kAddressBooksSection, kLastFullScanValue, 0);
  }
  ~AddressBookThreadTest() override { FinalizeListsModule(); }

  static std::shared_ptr<TPhrases> Approved() { return GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders); }
  static std::shared_ptr<TPhrases> Banned() { return GlobalPhrasesList()->GetBuiltInList(bplBannedSenders); }
  static std::vector<std::string> ApprovedEntries() {
    std::vector<std::string> entries;
    for (int i = 0; i < Approved()->Count(); ++i) entries.push_back(Approved()->Items(i));
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  // The day of the last full scan; 0 for none.
  static std::int32_t LastFullScan() { return RegReadInteger(kAddressBooksSection, kLastFullScanValue, 0); }

  // Runs a scan to its end; the recorded view.
  std::shared_ptr<TRecordingScanView> RunScan(const std::function<void(TRecordingScanView&)>& setUp = {}) {
    auto state = std::make_shared<TAddressScanState>();
    auto view = std::make_shared<TRecordingScanView>(state);
    if (setUp) setUp(*view);
    const TThreadHandle handle = StartAddressBookScan(true, view, state);
    EXPECT_TRUE(test::Eventually([&] { return !ThreadHandleAlive(handle); }, 60000));
    return view;
  }

  void WriteSources() {
    const test::CommandResult made = test::RunPythonModule("wine_registry", "wr", R"PY(
sys.path.insert(0, sys.argv[1])
import mail_profiles as mp, os
prefix, home = sys.argv[2], sys.argv[3]
wr.make_prefix(prefix, wr.eudora_keys('C:\\Eudora'))
mp.write_nndbase(prefix + '/drive_c/Eudora/NNdbase.txt',
                 ['alias a amy@example.com', 'alias f foe@example.net', 'alias m me@example.org'])
tb = home + '/.thunderbird'
mp.write_profiles_ini(tb, [('p.default', True)])
mp.write_sqlite_book(tb + '/p.default/abook.sqlite', [{'PrimaryEmail': 'ben@example.com'},
                                                      {'PrimaryEmail': 'x@spam.example'}])
mp.write_mbox(tb + '/p.default/Mail/Local Folders/Sent',
              [mp.sent_message(to=['cat@example.com', 'me@example.org'], cc=['foe@example.net'])])
)PY",
                                                   {}, {FTemp.Sub("prefix"), FTemp.Sub("home")});
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
  }

  TempFolder FTemp;
  ScopedEnv FPrefix;
  ScopedEnv FHome;
  ScopedEnv FData;
};

TEST_F(AddressBookThreadTest, AScanApprovesEverySourcesAddressButBannedAndOwnOnesAndMarksItsEnd) {
  WriteSources();
  const auto view = RunScan();
  const std::vector<std::string> texts = view->Snapshot();
  std::vector<std::string> plain;
  for (const std::string& text : texts)
    if (!text.empty() && text[0] != '|' && text.rfind("Could not read", 0) != 0) plain.push_back(text);
  const std::vector<std::string> expected = {
      "Checking for Eudora Email...",
      "Looking for Eudora address book...",
      "Found Eudora address store.",
      "3 Addresses found in Eudora address book.",
      "Adding addresses from Eudora's Sent Items folder",
      "Checking for Netscape Email...",
      "Looking for Netscape address book...",
      "Skipping Netscape address store.",
      "Looking for Netscape Sent Items folder...",
      "Failed to find Netscape Sent Items folder",
      "Checking Netscape profile " + FTemp.Sub("home") + "/.thunderbird/p.default",
      "Looking for Netscape address book...",
      "Found Netscape address store.",
      "2 Addresses found in Netscape address book.",
      "Adding addresses from Netscape's address book",
      "Looking for Netscape Sent Items folder...",
      "Checking Netscape's sent items folder for addresses of people you have already sent to.",
      "Reading Sent Items",
      "3 Addresses found in Netscape's Sent Items.",
      "Adding addresses from Netscape's Sent Items folder",
      "Checking for Outlook Express...",
      "Checking Outlook Express Address book...",
      "Outlook Express address book (WAB) not installed",
      "Checking for Microsoft Outlook (MAPI)...",
      "Microsoft Outlook (MAPI) not found.",
      "Finished.",
  };
  // The adding loops repeat their text with moving positions; the queue
  // keeps each text once in a row.
  std::vector<std::string> unique;
  for (const std::string& text : plain)
    if (unique.empty() || unique.back() != text) unique.push_back(text);
  EXPECT_EQ(unique, expected);
  EXPECT_EQ(view->Opened, 1);
  EXPECT_EQ(view->Finished, 1);
  EXPECT_EQ(ApprovedEntries(),
            (std::vector<std::string>{"amy@example.com", "ben@example.com", "cat@example.com"}));
  EXPECT_EQ(LastFullScan(), static_cast<std::int32_t>(std::floor(Now())));
}

TEST_F(AddressBookThreadTest, WithNoMailProgramTheScanSaysSoAndFinishes) {
  const auto view = RunScan();
  const std::vector<std::string> texts = view->Snapshot();
  for (const char* text : {"Failed to find Eudora address store.", "Skipping Netscape address store.",
                           "Failed to find Netscape Sent Items folder", "No Netscape profiles found.",
                           "Microsoft Outlook (MAPI) not found.", "Finished."})
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
  EXPECT_NE(LastFullScan(), 0);
}

TEST_F(AddressBookThreadTest, ACancelOrAFailedSaveLeavesTheEndUnmarked) {
  WriteSources();
  {
    const auto view = RunScan([](TRecordingScanView& v) { v.CancelAt = "Checking for Netscape Email..."; });
    const std::vector<std::string> texts = view->Snapshot();
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Finished."), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Checking for Outlook Express..."), texts.end());
    EXPECT_EQ(LastFullScan(), 0);
    EXPECT_GE(view->Saves, 1);
  }
  {
    const auto view = RunScan([](TRecordingScanView& v) { v.SaveSucceeds = false; });
    const std::vector<std::string> texts = view->Snapshot();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Finished."), texts.end());
    EXPECT_EQ(LastFullScan(), 0);
  }
}

TEST_F(AddressBookThreadTest, ASecondScanEndsAtOnceWithoutAWindowOrAMark) {
  const int descriptors = OpenDescriptors();
  {
    platform::TNamedFileLock held(AddressScanLockName());
    ASSERT_TRUE(held.TryAcquire());
    EXPECT_TRUE(AddressScanRunning());
    const auto view = RunScan();
    EXPECT_EQ(view->Opened, 0);
    EXPECT_TRUE(view->Snapshot().empty());
    EXPECT_EQ(LastFullScan(), 0);
  }
  EXPECT_FALSE(AddressScanRunning());
  EXPECT_EQ(OpenDescriptors(), descriptors);

  // Another process holds it.
  platform::TNamedFileLock path(AddressScanLockName());
  test::ChildProcess holder;
  std::string error;
  const std::string line = test::StartAndReadFirstLine(
      holder,
      {test::PythonPath(), "-c",
       "import fcntl, sys, time\n"
       "f = open(sys.argv[1], 'a')\n"
       "fcntl.flock(f, fcntl.LOCK_EX)\n"
       "print('HELD', flush=True)\n"
       "time.sleep(600)\n",
       path.Path()},
      {}, error, 20000);
  ASSERT_EQ(line, "HELD") << error;
  EXPECT_TRUE(AddressScanRunning());
  const auto view = RunScan();
  EXPECT_EQ(view->Opened, 0);
  EXPECT_EQ(LastFullScan(), 0);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(AddressBookThreadTest, OutlookExpressFoldersReadToTheirEndAreKeptAndASecondScanSkipsThem) {
  SetTrovixProgramFolderForTests(std::filesystem::path(HALVORN_TROVIX_LIBRARY).parent_path().string());
  Approved()->Add("friend@example.com");
  auto writeFolders = [&](const std::string& body) {
    const test::CommandResult made =
        test::RunPythonModule("outlook_express_prefix", "oe", "amy = sys.argv[2] + '/drive_c/OE/Amy/'\n" + body, {},
                              {FTemp.Sub("prefix")});
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
  };
  writeFolders(R"PY(
oe.make_prefix(sys.argv[2], oe.identity_keys('{A}', 'Amy', {'5.0': 'C:\\OE\\Amy'}))
oe.write_folder(amy + 'Sent Items.dbx', [oe.message('me@example.org', to=['sent@example.com', 'x@spam.example'])])
oe.write_folder(amy + 'Inbox.dbx', [oe.message('friend@example.com', to=['me@example.org', 'new1@example.com'],
                                               cc=['foe@example.net'])])
oe.write_damaged_folder(amy + 'Broken.dbx')
)PY");
  auto foldersRead = [] {
    TStringList list;
    list.SetCommaText(RegReadString(kAddressBooksSection, "Outlook Express", ""));
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list.Names(i));
    std::sort(names.begin(), names.end());
    return names;
  };
  auto count = [](const std::vector<std::string>& texts, const std::string& text) {
    return std::count(texts.begin(), texts.end(), text);
  };
  {
    const std::vector<std::string> texts = RunScan()->Snapshot();
    EXPECT_EQ(count(texts, "Opening Outlook Express Sent Items for Amy"), 1);
    EXPECT_EQ(count(texts, "Could not open Outlook Express folder Amy - Broken"), 1);
    EXPECT_EQ(count(texts, "Finished."), 1);
    EXPECT_EQ(ApprovedEntries(),
              (std::vector<std::string>{"friend@example.com", "new1@example.com", "sent@example.com"}));
    EXPECT_EQ(foldersRead(), (std::vector<std::string>{"Amy - Inbox", "Amy - Sent Items"}));
  }
  writeFolders("oe.write_folder(amy + 'Later.dbx', [oe.message('friend@example.com', to=['new2@example.com'])])\n");
  {
    const std::vector<std::string> texts = RunScan()->Snapshot();
    EXPECT_EQ(count(texts, "Skipping previously scanned folder Amy - Inbox"), 1);
    EXPECT_EQ(count(texts, "Skipping previously scanned folder Amy - Sent Items"), 1);
    EXPECT_EQ(count(texts, "Opening Outlook Express folder Amy - Inbox"), 0);
    EXPECT_EQ(count(texts, "Opening Outlook Express folder Amy - Broken"), 1);
    EXPECT_EQ(count(texts, "Opening Outlook Express folder Amy - Later"), 1);
    EXPECT_EQ(ApprovedEntries(), (std::vector<std::string>{"friend@example.com", "new1@example.com",
                                                           "new2@example.com", "sent@example.com"}));
    EXPECT_EQ(foldersRead(), (std::vector<std::string>{"Amy - Inbox", "Amy - Later", "Amy - Sent Items"}));
  }
  UnloadTrovixLibrary();
  SetTrovixProgramFolderForTests("");
}

TEST_F(AddressBookThreadTest, MapiIsFreedOnceAfterItsThreeStepsAndTheScanFinishes) {
  // A library that, like MAPI, initialises only when not loaded and frees
  // at every uninitialise, raising when it is not loaded.
  struct TFakeMapi {
    bool Loaded = false;
    int Initialised = 0, Freed = 0, Steps = 0;
  };
  auto mapi = std::make_shared<TFakeMapi>();
  MapiSources().Reachable = [] { return true; };
  MapiSources().IsOutlookDefaultMailClient = [] { return true; };
  MapiSources().LoadAndInitialize = [mapi] {
    if (!mapi->Loaded) {
      mapi->Loaded = true;
      ++mapi->Initialised;
    }
    return 0;
  };
  MapiSources().UninitializeAndFree = [mapi] {
    if (!mapi->Loaded) throw std::runtime_error("Forgot to call MAPIInitialize");
    mapi->Loaded = false;
    ++mapi->Freed;
  };
  MapiSources().CollectAddressBooks = [mapi](TStringListStringCollector& collector) {
    ++mapi->Steps;
    collector.Add("mapi@example.com");
    collector.Add("foe@example.net");
    return false;
  };
  MapiSources().CollectSentAddresses = [mapi](TStringListStringCollector& collector) {
    ++mapi->Steps;
    collector.Add("sent.mapi@example.com");
    return false;
  };
  MapiSources().ReadMessageHeaders = [mapi](TFriendsStringCollector& collector) {
    ++mapi->Steps;
    collector.FoldersRead.Add("Profile/Inbox");
    return false;
  };
  const auto view = RunScan();
  MapiSources() = {};
  const std::vector<std::string> texts = view->Snapshot();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Checking Outlook Address book..."), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Finished."), texts.end());
  EXPECT_EQ(mapi->Steps, 3);
  EXPECT_EQ(mapi->Initialised, 1);
  EXPECT_EQ(mapi->Freed, 1);
  EXPECT_FALSE(mapi->Loaded);
  EXPECT_EQ(ApprovedEntries(), (std::vector<std::string>{"mapi@example.com", "sent.mapi@example.com"}));
  EXPECT_EQ(RegReadString(kAddressBooksSection, "MAPI", ""), "Profile/Inbox");
  EXPECT_NE(LastFullScan(), 0);
}

TEST_F(AddressBookThreadTest, WithOutlookPresentItsBooksSentItemsAndFriendsAreApprovedAndTheScanFinishes) {
  const test::CommandResult made = test::RunPythonModule(
      "wine_registry", "wr",
      "wr.make_prefix(sys.argv[2], {}, {'Software\\\\Clients\\\\Mail': {'': 'Microsoft Outlook'}})\n", {},
      {FTemp.Sub("prefix")});
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  // A mailing list the program knows already (its message approves no one).
  const std::string listFields =
      "List-Id: <news.lists.example>\r\nList-Post: <mailto:news@lists.example>\r\n"
      "Sender: news-bounces@lists.example\r\n";
  {
    TFriendsStringCollector known;
    known.Add("From: stranger@example.com\r\nTo: news@lists.example\r\n" + listFields + "\r\n");
    ASSERT_TRUE(ApprovedEntries().empty());
  }
  auto mapi = std::make_shared<test::TFakeMapiLibrary>();
  mapi->Books["Contacts"] = {"amy@example.com", "foe@example.net", "me@example.org", "x@spam.example",
                             "news@lists.example"};
  mapi->Profiles.push_back({"Outlook", {test::TFakeMapiStore{"Personal Folders"}}, {"Contacts"}});
  test::TFakeMapiFolder& root = *mapi->Profiles[0].Stores[0].Root;
  root.Name = "Top of Personal Folders";
  root.Add("Sent Items").Messages.push_back(
      {"", true, {{"SMTP", "ben@example.com"}, {"SMTP", "foe@example.net"}, {"SMTP", "me@example.org"}}});
  root.Add("Inbox").Messages.push_back(
      {"From: amy@example.com\r\nTo: me@example.org\r\nCc: cat@example.com, y@spam.example\r\n"
       "Subject: hello\r\n\r\n"});
  root.Children.back()->Messages.push_back(
      {"From: amy@example.com\r\nTo: news@lists.example\r\nCc: dan@example.com\r\n" + listFields + "\r\n"});
  SetMapiLibrary(mapi);
  MapiSources() = ProgramMapiSources();
  const auto view = RunScan();
  SetMapiLibrary(nullptr);

  const std::vector<std::string> texts = view->Snapshot();
  for (const char* text : {"Checking Outlook Address book...", "Scanning address book Contacts",
                           "Reading \"Sent Items\" Addresses", "Opening folder Inbox", "Finished."})
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
  EXPECT_NE(LastFullScan(), 0);
  EXPECT_EQ(ApprovedEntries(), (std::vector<std::string>{"amy@example.com", "ben@example.com", "cat@example.com",
                                                         "dan@example.com"}))
      << "never a banned address, wildcards included, the user's own nor a list's";
  EXPECT_EQ(RegReadString(kAddressBooksSection, "MAPI", ""), "\"Outlook\\Top of Personal Folders\",Outlook\\Inbox");
  EXPECT_EQ(mapi->Initialisations, 1);
  EXPECT_EQ(mapi->Uninitialisations, 1);
  EXPECT_EQ(mapi->References, 0);
  EXPECT_GT(mapi->SessionsOpened, 0);
  EXPECT_EQ(mapi->Leftovers(), "");
}

TEST_F(AddressBookThreadTest, WhyOutlookIsNotReadIsSaidAndTheScanStillFinishes) {
  const struct {
    bool present;
    const char* mailClient;
    TMapiResult initialised;
    const char* text;
  } rows[] = {
      {false, "Microsoft Outlook", 0, "Microsoft Outlook (MAPI) not found."},
      {true, "Mozilla Thunderbird", 0, "Microsoft Outlook is not the default mail client."},
      {true, "Microsoft Outlook", kMapiELogonFailed, "Could not initialize Microsoft Outlook (MAPI)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    RegWriteInteger(kAddressBooksSection, kLastFullScanValue, 0);
    const test::CommandResult made = test::RunPythonModule(
        "wine_registry", "wr",
        std::string("wr.make_prefix(sys.argv[2], {}, {'Software\\\\Clients\\\\Mail': {'': '") + row.mailClient +
            "'}})\n",
        {}, {FTemp.Sub("prefix")});
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    auto mapi = std::make_shared<test::TFakeMapiLibrary>();
    mapi->Present = row.present;
    mapi->InitializeResult = row.initialised;
    SetMapiLibrary(mapi);
    MapiSources() = ProgramMapiSources();
    const auto view = RunScan();
    SetMapiLibrary(nullptr);
    const std::vector<std::string> texts = view->Snapshot();
    const auto said = std::find(texts.begin(), texts.end(), row.text);
    ASSERT_NE(said, texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Checking Outlook Address book..."), texts.end());
    EXPECT_EQ(std::find(said, texts.end(), "Finished."), said + 1);
    EXPECT_NE(LastFullScan(), 0);
    EXPECT_EQ(mapi->References, 0);
    EXPECT_EQ(mapi->SessionsOpened, 0);
  }
}

TEST_F(AddressBookThreadTest, AStopDuringALargeSentMailboxEndsTheScanQuickly) {
  // A Sent mailbox of 400 000 recipient lines.
  const std::string sent = FTemp.Sub("home/.thunderbird/p/Mail/Local Folders/Sent");
  std::filesystem::create_directories(FTemp.Sub("home/.thunderbird/p/Mail/Local Folders"));
  ASSERT_TRUE(test::WriteFileBytes(FTemp.Sub("home/.thunderbird/profiles.ini"), "[Profile0]\nPath=p\n"));
  {
    std::string text;
    for (int i = 0; i < 400000; ++i) text += "To: person" + std::to_string(i) + "@example.com\n";
    ASSERT_TRUE(test::WriteFileBytes(sent, text));
  }
  auto state = std::make_shared<TAddressScanState>();
  auto view = std::make_shared<TRecordingScanView>(state);
  const TThreadHandle handle = StartAddressBookScan(true, view, state);
  ASSERT_TRUE(test::Eventually(
      [&] {
        const auto texts = view->Snapshot();
        return std::find(texts.begin(), texts.end(), "Reading Sent Items") != texts.end();
      },
      60000));
  EXPECT_EQ(StopThreadsOfClassWait(500, TAddressBookThread::Class()), 0);
  EXPECT_TRUE(test::Eventually([&] { return !ThreadHandleAlive(handle); }, 10000));
  const auto texts = view->Snapshot();
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "Finished."), texts.end());
}

}  // namespace
}  // namespace halvorn
