// The address-book scan on the whole road, in a network namespace of the
// test's own: a new user with Eudora and Outlook Express (two identities)
// in a Wine prefix and a Thunderbird profile in the home folder (all in the
// test's folder) bans two senders in the main window, made as the program
// makes it, and presses "&Add Address Book to Approved Senders List...";
// the status window is watched while it works and at its end, and closed.
// What the scan saved is read by Python's configparser; then the halvorn
// program runs on that data folder with Dovecot holding the mail, and
// Python's poplib reads: a scanned friend's mail is whitelisted (one found
// only in an Outlook Express Inbox too), the banned sender's is held, and
// mail forging the user's own address is not whitelisted.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "addressbooks/address_book_thread.h"
#include "addressbooks/address_collectors.h"
#include "addressbooks/outlook_express.h"
#include "addressbooks/trovix_binding.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/registry_settings.h"
#include "foundation/threads/quor_thread.h"
#include "foundation/time/clock.h"
#include "lists/phrases_list_form.h"
#include "lists/phrases_list_form_driver.h"
#include "processing/rules_file.h"
#include "support/dovecot_server.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/test_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"
#include "ui/started_window_test.h"
#include "ui/tools/address_book_scan_window.h"
#include "ui/tools/status_form.h"

namespace halvorn::test {
namespace {

constexpr int kScanFlowStopMs = 30000;
constexpr const char* kScanFlowOwn = "me@example.org";
constexpr const char* kScanFlowFoe = "foe@example.net";
constexpr const char* kScanFlowWildcard = "*@spam.example";
constexpr const char* kScanFlowWhitelisted =
    "This email was whitelisted because it is from an Approved Sender.";
constexpr const char* kScanFlowBannedReason =
    "The sender of this email was found in your banned senders list.";

// Eudora's nicknames in the prefix; Outlook Express with two identities
// there, one folder on drive C: and one below the user's profile: Sent
// Items and an Inbox where mail from Eudora's amy names gus, a banned
// address and the user's own, and a stranger's names ivy; the second
// identity's Inbox holds mail from Thunderbird's ben to hal. In the home
// folder a Thunderbird profile: abook.sqlite, history.mab and the Sent mbox
// of Local Folders. Among the friends: the banned sender, one of the banned
// domain and the user's own address.
constexpr const char* kScanFlowSources = R"PY(
sys.path.insert(0, sys.argv[1])
import mail_profiles as mp
import outlook_express_prefix as oe
prefix, home = sys.argv[2], sys.argv[3]
keys = wr.eudora_keys('C:\\Program Files\\Eudora')
keys.update(oe.identity_keys('{A}', 'Main Identity', {'5.0': 'C:\\OE\\Main'}))
keys.update(oe.identity_keys('{B}', 'Work', {'5.0': ('expand', '%UserProfile%\\OE\\Work\\')}))
oe.make_prefix(prefix, keys)
main, work = prefix + '/drive_c/OE/Main/', prefix + '/drive_c/users/amy/OE/Work/'
oe.write_folder(main + 'Sent Items.dbx',
                [oe.message('me@example.org', to=['Eve <eve@example.com>', 'foe@example.net'],
                            cc=['me@example.org'], subject='Seeds')])
oe.write_folder(main + 'Inbox.dbx',
                [oe.message('Amy Example <amy@example.com>', to=['me@example.org'],
                            cc=['gus@example.com', 'x@spam.example', 'foe@example.net'], subject='Beans'),
                 oe.message('stranger@example.com', to=['me@example.org'], cc=['ivy@example.com'])])
oe.write_folder(work + 'Inbox.dbx',
                [oe.message('ben@example.com', to=['me@example.org', 'hal@example.com'], subject='Rota')])
mp.write_nndbase(prefix + '/drive_c/Program Files/Eudora/NNdbase.txt',
                 ['alias amy amy@example.com', 'alias foe foe@example.net',
                  'alias me me@example.org'])
profile = home + '/.thunderbird/abcd1234.default'
mp.write_profiles_ini(home + '/.thunderbird', [('abcd1234.default', True)])
mp.write_sqlite_book(profile + '/abook.sqlite',
                     [{'PrimaryEmail': 'ben@example.com', 'SecondEmail': 'ben@work.example'},
                      {'PrimaryEmail': 'x@spam.example'}])
mp.write_mork(profile + '/history.mab', [{'PrimaryEmail': 'dan@example.com', 'DisplayName': 'Dan'}])
mp.write_mbox(profile + '/Mail/Local Folders/Sent',
              [mp.sent_message(to=['Cat <cat@example.com>', 'me@example.org'],
                               cc=['foe@example.net'], subject='Plans')])
)PY";

// The phrases of the rules file's list, lower case, one a line, as
// configparser reads the file.
constexpr const char* kScanFlowListPhrases = R"PY(
import configparser, sys
parser = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",),
                                   comment_prefixes=(), inline_comment_prefixes=())
parser.optionxform = str
parser.read(sys.argv[1], encoding="latin-1")
for key, value in parser.items(sys.argv[2]):
    for field in value.split(","):
        if field.startswith("Phrase="):
            print(field[len("Phrase="):].strip('"').lower())
)PY";

constexpr const char* kScanFlowRegistryValue = R"PY(
import configparser, sys
parser = configparser.ConfigParser(interpolation=None, strict=False)
parser.optionxform = str
parser.read(sys.argv[1], encoding="latin-1")
print(parser.get(sys.argv[2], sys.argv[3], fallback="(none)"))
)PY";

// A short personal message from the sender, numbered for the reader.
std::string ScanFlowMessage(int number, const std::string& from) {
  return kNumberHeader + std::to_string(number) + "\r\nFrom: " + from +
         "\r\nTo: me@example.org\r\nSubject: Allotment " + std::to_string(number) +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <scan-flow-" +
         std::to_string(number) +
         "@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
         "The beans are up; come and see them on Friday.\r\n";
}

class AddressScanFlowTest : public StartedWindowTest {
 protected:
  AddressScanFlowTest()
      : FWinePrefix("WINEPREFIX", FRoot.Sub("prefix")), FUserHome("HOME", FRoot.Sub("user")) {}
  ~AddressScanFlowTest() override {
    FShot.store(true);
    if (FForm) RunEventsUntil([] { return !AddressScanRunning(); }, 60000);
    OutlookExpressSources() = ProgramOutlookExpressSources();
    UnloadTrovixLibrary();
    SetTrovixProgramFolderForTests("");
  }

  // The window as the program's start-up leaves it on this folder, its
  // accounts loaded, shown.
  TMainQuorForm& Started() {
    AnswerEveryQuestionYes();
    return StartedWithAccounts(900, 600);
  }

  void Shoot(TStatusFrm* window, const char* name) {
    EXPECT_TRUE(window->grab().save(
        QString::fromStdString(OutputFolder("address_scan_flow") + "/" + name + ".png")));
  }

  // The program on the data folder until the reader has every message of
  // `served` and the Pendhold queue every one of `held`; what the reader
  // got, by number.
  std::map<int, std::string> RunProgram(const std::string& home, const std::vector<int>& served,
                                        const std::vector<int>& held) {
    return RunProgramUntil(home, served, held, kScanFlowStopMs);
  }

  ScopedEnv FWinePrefix;
  ScopedEnv FUserHome;
  std::atomic<bool> FShot{false};
};

// The accounts file of the README's reader bob and alice's Dovecot, the
// remote account's address the user's own.
std::string ScanFlowAccounts() {
  std::string text = AccountsFileText(kMailFlowRemotePort);
  const std::string port = "Port=" + std::to_string(kMailFlowRemotePort) + "\r\n";
  text.insert(text.find(port) + port.size(), std::string("EmailAddress=") + kScanFlowOwn + "\r\n");
  return text;
}

TEST_F(AddressScanFlowTest, ScannedFriendsAreWhitelistedBannedAndOwnAddressesAreNot) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  ResetClock();
  const std::string home = DataFolderInUse();
  const CommandResult made = RunPythonModule("wine_registry", "wr", kScanFlowSources, {},
                                             {FRoot.Sub("prefix"), FRoot.Sub("user")});
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  std::filesystem::create_directories(home);
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", ScanFlowAccounts()));
  // The books' bytes before the scan: it reads them and never writes.
  const auto sources = [&] {
    return std::make_pair(FolderSnapshot(FRoot.Sub("user") + "/.thunderbird"),
                          FolderSnapshot(FRoot.Sub("prefix") + "/drive_c"));
  };
  const auto sourcesBefore = sources();

  // The program finds the folder-file library beside itself; this test
  // program lies elsewhere in the build tree.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  SetTrovixProgramFolderForTests((self.parent_path().parent_path() / "src" / "ui").string());
  // The scan waits in its Outlook Express step until the window was shot
  // at work, then asks the program's own address book source.
  OutlookExpressSources() = ProgramOutlookExpressSources();
  OutlookExpressSources().CollectWabAddresses =
      [this, wab = ProgramOutlookExpressSources().CollectWabAddresses](
          TStringListStringCollector& collector) {
        while (!FShot.load()) {
          if (CurrentQuorThread() != nullptr && CurrentQuorThread()->CheckTerminated()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return wab(collector);
      };

  TMainQuorForm& form = Started();
  ShowTabPages(form, {"ProtectionTabSheet", "LiteSendersTabSheet"});
  QApplication::processEvents();
  bool banned = false;
  WhenOpen<TPhrasesListForm>([&](TPhrasesListForm* editor) {
    for (const char* entry : {kScanFlowFoe, kScanFlowWildcard}) {
      AnswerEntry(entry);
      editor->AddButton->click();
    }
    banned = RowTexts(editor->PhrasesListBox) == Lines{kScanFlowWildcard, kScanFlowFoe} ||
             RowTexts(editor->PhrasesListBox) == Lines{kScanFlowFoe, kScanFlowWildcard};
    editor->Button3->click();
  });
  FindControl<QPushButton>(form, "LiteBannedSendersButton")->click();
  ASSERT_TRUE(banned);

  ASSERT_TRUE(FindControl<QPushButton>(form, "AddAddrBookButton")->isVisible());
  FindControl<QPushButton>(form, "AddAddrBookButton")->click();
  ASSERT_TRUE(RunEventsUntil(
      [&] {
        TStatusFrm* window = FindShownWindow<TStatusFrm>("AddressBookScanStatusFrm");
        return window != nullptr &&
               window->Label2->text() == QStringLiteral("Checking Outlook Express Address book...");
      },
      60000));
  TStatusFrm* window = FindShownWindow<TStatusFrm>("AddressBookScanStatusFrm");
  EXPECT_FALSE(form.isEnabled());
  EXPECT_TRUE(window->Busy());
  Shoot(window, "scanning");
  FShot.store(true);
  ASSERT_TRUE(RunEventsUntil([&] { return window->Label2->text() == QStringLiteral("Finished."); },
                             60000));
  ASSERT_TRUE(RunEventsUntil([&] { return !window->ProgressBar1->isVisible(); }, 20000));
  Lines shown;
  for (int i = 0; i < window->StatusListBox->count(); ++i)
    shown.push_back(window->StatusListBox->item(i)->text().toStdString());
  for (const char* line :
       {"Found Eudora address store.", "3 Addresses found in Eudora address book.",
        "Found Netscape address store.", "Checking for Outlook Express...",
        "Outlook Express address book (WAB) not installed",
        "Opening Outlook Express Sent Items for Main Identity",
        "Reading addresses you have sent mail to",
        "Opening Outlook Express folder Main Identity - Inbox",
        "Opening Outlook Express folder Work - Inbox", "Reading received mail",
        "Microsoft Outlook (MAPI) not found.", "Finished."})
    EXPECT_NE(std::find(shown.begin(), shown.end(), line), shown.end()) << line;
  EXPECT_TRUE(form.isEnabled());
  EXPECT_EQ(window->Button1->text().toStdString(), "&Close");
  EXPECT_TRUE(window->Button1->font().bold());
  Shoot(window, "finished");
  // And with the Outlook Express steps in view.
  const auto outlookExpress = window->StatusListBox->findItems(
      QStringLiteral("Checking for Outlook Express..."), Qt::MatchExactly);
  ASSERT_FALSE(outlookExpress.isEmpty());
  window->StatusListBox->scrollToItem(outlookExpress.front(), QAbstractItemView::PositionAtTop);
  Shoot(window, "outlook_express");
  window->Button1->click();
  EXPECT_EQ(FindShownWindow<TStatusFrm>("AddressBookScanStatusFrm"), nullptr);
  ASSERT_TRUE(RunEventsUntil([] { return !AddressScanRunning(); }, 60000));
  EXPECT_TRUE(sources() == sourcesBefore);

  // What the scan saved, as configparser reads it.
  const CommandResult approved = RunCommand(
      {PythonPath(), "-c", kScanFlowListPhrases, GetRulesFilePath(kRulesFileOwner), "{Approved Senders}"});
  ASSERT_EQ(approved.ExitCode, 0) << approved.Output;
  const std::vector<std::string> lines = OutputLines(approved.Output);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{"amy@example.com", "ben@example.com", "ben@work.example",
                                   "cat@example.com", "dan@example.com", "eve@example.com",
                                   "gus@example.com", "hal@example.com"}))
      << approved.Output;
  const CommandResult lastScan =
      RunCommand({PythonPath(), "-c", kScanFlowRegistryValue, GetRegistryFilePath(),
                  GetRegistryKeyPath(kAddressBooksSection), kLastFullScanValue});
  ASSERT_EQ(lastScan.ExitCode, 0) << lastScan.Output;
  // The store marks an integer "d:".
  EXPECT_EQ(lastScan.Output, "d:" + std::to_string(static_cast<std::int32_t>(std::floor(Now()))) + "\n");
  FForm.reset();

  // The program on the folder, Dovecot holding mail from a friend of
  // Eudora's, one of Thunderbird's history, the banned sender, one forging
  // the user's own address and one the Outlook Express Inbox alone named.
  PrivateNetworkDns dns({});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  std::unique_ptr<DovecotServer> dovecot = AlicesDovecot();
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", ScanFlowAccounts()));
  ASSERT_TRUE(dovecot->AddMessage("alice", "m1", ScanFlowMessage(1, "Amy Example <amy@example.com>")));
  ASSERT_TRUE(dovecot->AddMessage("alice", "m2", ScanFlowMessage(2, "Foe <foe@example.net>")));
  ASSERT_TRUE(dovecot->AddMessage("alice", "m3", ScanFlowMessage(3, "Me <me@example.org>")));
  ASSERT_TRUE(dovecot->AddMessage("alice", "m4", ScanFlowMessage(4, "Dan <dan@example.com>")));
  ASSERT_TRUE(dovecot->AddMessage("alice", "m5", ScanFlowMessage(5, "Gus <gus@example.com>")));
  std::map<int, std::string> read = RunProgram(home, {1, 3, 4, 5}, {2});
  if (HasFailure()) return;
  for (const int number : {1, 4, 5})
    EXPECT_NE(HtmlPartOf(read[number]).find(kScanFlowWhitelisted), std::string::npos)
        << number << ": " << read[number];
  EXPECT_EQ(read.count(2), 0u);
  const std::map<int, std::string> held = HeldReasons(home);
  ASSERT_EQ(held.count(2), 1u);
  EXPECT_NE(held.at(2).find(kScanFlowBannedReason), std::string::npos) << held.at(2);
  EXPECT_EQ(HtmlPartOf(read[3]).find(kScanFlowWhitelisted), std::string::npos) << read[3];
  EXPECT_EQ(held.size(), 1u);
}

}  // namespace
}  // namespace halvorn::test
