// The Outlook Express sources over Wine prefixes written by
// wine_registry.py: where the identities' folders are, what their Sent Items
// and received mail approve, a damaged folder, a second read, a stop, and
// the address book through a fake of the WAB interface. Folder files come
// from dbx_writer.py, their messages from Python's email package.
#include "addressbooks/outlook_express.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "addressbooks/address_collectors.h"
#include "addressbooks/trovix_binding.h"
#include "addressbooks/wab_interface.h"
#include "foundation/threads/heartbeat.h"
#include "lists/lists_module.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/store/repository_test_support.h"
#include "platform/foreign_programs.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempFolder;

// The lines of a name=path list, each path made canonical (the prefix's
// drive links resolved) so that they compare with the files written.
std::set<std::string> OeCanonicalLines(const TStringList& list) {
  // A set, so the order in which folders were found plays no part in a comparison, and two equal
  // lines count as one.
  std::set<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) {
    std::error_code error;
    // With the error_code overload a path that cannot be resolved comes back empty instead of
    // throwing. Its line is then just "name=", which shows up as a mismatch in the comparison.
    const fs::path path = fs::weakly_canonical(list.ValueFromIndex(i), error);
    lines.insert(list.Names(i) + "=" + path.string());
  }
  return lines;
}

// Fixture for a temporary Wine prefix with known sender lists. The sources report through the
// thread callback, which fills FStatuses and asks StopAt whether to stop, so a test steers a
// running read by setting StopAt and checks it afterwards through FStatuses. The prefix starts
// without content: each test writes its own with MakePrefix or MakeMailPrefix.
class OutlookExpressTest : public test::RepositoryTest {
 protected:
  OutlookExpressTest()
      : FPrefix("WINEPREFIX", FTemp.Sub("prefix")), FHome("HOME", FTemp.Sub("home")) {
    InitializeListsModule();
    GlobalLocalAccounts().Add()->RemoteAccounts->Add()->SetEmailAddress("me@example.org");
    Approved()->Add("friend@example.com");
    Banned()->Add("foe@example.net");
    Banned()->Add("*@spam.example");
    SetTrovixProgramFolderForTests(fs::path(HALVORN_TROVIX_LIBRARY).parent_path().string());
    // Every status of the sources, in order; StopAt makes one answer true.
    RegisterThreadCallback([this](const std::string& text, int position, int) {
      // Empty texts and those starting with '|' are not recorded, but StopAt still sees them. An
      // empty StopAt tests as false, so a test that sets none is never stopped.
      if (!text.empty() && text[0] != '|') FStatuses.push_back(text);
      return StopAt && StopAt(text, position);
    });
  }
  // The callback holds this object's pointer, so it is unregistered first, while FStatuses and
  // StopAt still exist. The provider, the library and the lists are global and would otherwise
  // carry over into the next test.
  ~OutlookExpressTest() override {
    UnregisterThreadCallback();
    SetWabProvider(nullptr);
    UnloadTrovixLibrary();
    SetTrovixProgramFolderForTests("");
    FinalizeListsModule();
  }

  static std::shared_ptr<TPhrases> Approved() {
    return GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders);
  }
  static std::shared_ptr<TPhrases> Banned() {
    return GlobalPhrasesList()->GetBuiltInList(bplBannedSenders);
  }
  // Returns a sorted copy, so that expectations can be written alphabetically whatever the order
  // of approval.
  static std::vector<std::string> ApprovedEntries() {
    std::vector<std::string> entries;
    for (int i = 0; i < Approved()->Count(); ++i) entries.push_back(Approved()->Items(i));
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  // Unlike OeCanonicalLines this uses the throwing overload: a path that cannot be resolved ends
  // the test with an exception.
  std::string Canonical(const std::string& path) { return fs::weakly_canonical(path).string(); }
  std::string Prefix() { return FTemp.Sub("prefix"); }

  // Runs the Python body with outlook_express_prefix as `oe`, the prefix as
  // sys.argv[2].
  void MakePrefix(const std::string& body, const std::vector<std::string>& more = {}) {
    // The prefix goes first and becomes sys.argv[2], so the first entry of "more" is sys.argv[3].
    // The body follows an unindented line, so its own top level must start in column one.
    std::vector<std::string> arguments = {Prefix()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    const test::CommandResult made = test::RunPythonModule(
        "outlook_express_prefix", "oe", "prefix = sys.argv[2]\n" + body, {}, arguments);
    // A fatal assertion in a helper returns from the helper alone. The failure is recorded, but
    // the calling test goes on to its next statement.
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
  }

  // One identity "Amy" whose store root is C:\OE\Amy (written without its
  // last backslash): Sent Items, a damaged folder, an Inbox.
  void MakeMailPrefix() {
    // Each Inbox message tries one rule. The first should approve new1 and new2 but not the own
    // address. The second has a banned Reply-To, so new3 stays out. The third is addressed to a
    // banned pattern. The fourth is a friend writing through a list: new5 is approved, the list's
    // address is not. The fifth is a stranger on the same list, so new4 stays out. The order
    // matters too: the stop test expects the results of the first message alone.
    MakePrefix(R"PY(
oe.make_prefix(prefix, oe.identity_keys('{A}', 'Amy', {'5.0': 'C:\\OE\\Amy'}))
amy = prefix + '/drive_c/OE/Amy/'
oe.write_folder(amy + 'Sent Items.dbx', [
    oe.message('me@example.org', to=['sent1@example.com'], cc=['sent2@example.com'], bcc=['sent3@example.com']),
    oe.message('me@example.org', to=['foe@example.net'])])
oe.write_damaged_folder(amy + 'Broken.dbx')
oe.write_folder(amy + 'Inbox.dbx', [
    oe.message('Friend <friend@example.com>', to=['me@example.org', 'new1@example.com'], cc=['new2@example.com']),
    oe.message('friend@example.com', reply_to='foe@example.net', to=['new3@example.com']),
    oe.message('friend@example.com', to=['x@spam.example']),
    oe.message('friend@example.com', list_id='<club.example.com>', list_post='club@example.com',
               to=['club@example.com'], cc=['new5@example.com']),
    oe.message('stranger@example.com', list_id='<club.example.com>', list_post='club@example.com',
               to=['club@example.com'], cc=['new4@example.com'])])
)PY");
  }
  // Gives the Linux path as written, which still has to go through Canonical before it is compared
  // with what the sources list.
  std::string AmyFolder(const std::string& name) {
    return Prefix() + "/drive_c/OE/Amy/" + name + ".dbx";
  }

  // Compares whole texts, so a status that merely contains the given text does not count.
  bool Said(const std::string& text) const {
    return std::find(FStatuses.begin(), FStatuses.end(), text) != FStatuses.end();
  }
  int TimesSaid(const std::string& text) const {
    return static_cast<int>(std::count(FStatuses.begin(), FStatuses.end(), text));
  }

  // Must stay declared before the two ScopedEnv members: members are initialised in declaration
  // order, and both take their paths from FTemp. Destruction runs the other way, so the folder
  // outlives them.
  TempFolder FTemp;
  ScopedEnv FPrefix;
  ScopedEnv FHome;
  std::vector<std::string> FStatuses;
  // Gets the status text and its position; returning true asks the running source to stop. It
  // stays set until a test replaces or clears it, so later blocks of the same test must set their
  // own.
  std::function<bool(const std::string&, int)> StopAt;
};

// Checks the sources of a name's value, lookup without regard to case, values that refer to other
// names, and the texts that must stay as they are.
TEST_F(OutlookExpressTest, PrefixTextsExpandFromThePrefixNotFromThisProgram) {
  // LOOP refers to itself. WIDE is 3000 copies of a six-character reference, 18000 characters
  // before anything in it is expanded, so that expanding it runs into the limit on growth.
  MakePrefix(R"PY(
keys = {oe.SHELL_FOLDERS: {'AppData': 'C:\\users\\amy\\AppData\\Roaming',
                           'Local AppData': 'C:\\users\\amy\\AppData\\Local'},
        'Environment': {'MAILROOT': ('expand', '%USERPROFILE%\\Mail'), 'LOOP': '%LOOP%x',
                        'HOME': 'C:\\prefix-home', 'WIDE': '%LOOP%' * 3000}}
machine = oe.profile_machine_keys('%SystemDrive%\\users\\amy')
machine['System\\CurrentControlSet\\Control\\Session Manager\\Environment'] = {'ProgramFiles': 'C:\\Program Files'}
oe.make_prefix(prefix, keys, machine)
)PY");
  const auto user = platform::LoadForeignRegistry(platform::TForeignHive::CurrentUser);
  const auto machine = platform::LoadForeignRegistry(platform::TForeignHive::LocalMachine);
  ASSERT_NE(user, nullptr);
  ASSERT_NE(machine, nullptr);
  // Gives this process a profile of its own that differs from the prefix's. If the expansion
  // looked at the program's environment, the first rows would show this path.
  ScopedEnv programOwn("USERPROFILE", "/this/program/profile");
  const struct {
    const char* text;
    const char* expanded;
  } rows[] = {
      {"%USERPROFILE%\\Local Settings", "C:\\users\\amy\\Local Settings"},
      {"%UserProfile%\\x", "C:\\users\\amy\\x"},
      {"%APPDATA%\\Identities", "C:\\users\\amy\\AppData\\Roaming\\Identities"},
      {"%LOCALAPPDATA%", "C:\\users\\amy\\AppData\\Local"},
      {"%MailRoot%\\OE", "C:\\users\\amy\\Mail\\OE"},  // a value naming another
      {"%ProgramFiles%\\OE", "C:\\Program Files\\OE"},
      {"%HOME%", "C:\\prefix-home"},  // the prefix's, not this program's
      {"%windir%", "C:\\windows"},
      {"%NoSuchName%\\x", "%NoSuchName%\\x"},
      {"50% of %APPDATA%", "50% of C:\\users\\amy\\AppData\\Roaming"},
      {"%%", "%%"},
      {"no reference", "no reference"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ExpandWinePrefixText(row.text, user.get(), machine.get()), row.expanded);
  }
  // A value that names itself ends; one that names others many times over
  // stops growing: the text stays as written.
  EXPECT_NE(ExpandWinePrefixText("%LOOP%", user.get(), machine.get()).find("x"), std::string::npos);
  // The whole text comes back unexpanded, not cut off at the point where the limit was reached.
  EXPECT_EQ(ExpandWinePrefixText("%WIDE%\\%WIDE%", user.get(), machine.get()), "%WIDE%\\%WIDE%");
  // Without the registries only the fixed names are known.
  EXPECT_EQ(ExpandWinePrefixText("%SystemDrive%\\%APPDATA%", nullptr, nullptr), "C:\\%APPDATA%");
}

TEST_F(OutlookExpressTest, StoreRootsSentItemsAndFoldersComeFromTheIdentities) {
  // Amy's root expands %UserProfile% from the prefix and names a folder
  // whose case differs on disk; {B}'s name is a number (no text): it is
  // named by its position; its root ends in a backslash, and its second
  // version (without one) is listed apart. Cat has no Sent Items.
  MakePrefix(R"PY(
keys = {}
keys.update(oe.identity_keys('{A}', 'Amy', {'5.0': ('expand',
    '%UserProfile%\\Local Settings\\Application Data\\Identities\\{A}\\Microsoft\\Outlook Express')}))
keys.update(oe.identity_keys('{B}', 7, {'5.0': 'C:\\OE\\B\\', '6.0': ('expand', '%APPDATA%\\OE6')}))
keys.update(oe.identity_keys('{C}', 'Cat', {'5.0': 'C:\\OE\\C'}))
keys[oe.SHELL_FOLDERS] = {'AppData': 'C:\\users\\amy\\AppData\\Roaming'}
oe.make_prefix(prefix, keys)
amy = prefix + '/drive_c/users/amy/local settings/Application Data/Identities/{A}/Microsoft/Outlook Express/'
for name in ['Sent Items', 'Inbox', 'Folders', 'sub/Archive', 'a.b']:
    oe.write_folder(amy + name + '.dbx', [])
oe.write_folder(prefix + '/drive_c/OE/B/Inbox.dbx', [])
oe.write_folder(prefix + '/drive_c/OE/B/Sent Items.dbx', [])
oe.write_folder(prefix + '/drive_c/OE/C/Inbox.dbx', [])
oe.write_folder(prefix + '/drive_c/users/amy/AppData/Roaming/OE6/Sent Items.dbx', [])
)PY");
  // This is the spelling on disk, "local settings" in lower case, while the registry value says
  // "Local Settings". The expected paths match only if the lookup ignores case and returns the
  // real names.
  const std::string amy = Canonical(Prefix() +
                                    "/drive_c/users/amy/local settings/Application "
                                    "Data/Identities/{A}/Microsoft/Outlook Express");
  const std::string b = Canonical(Prefix() + "/drive_c/OE/B");
  const std::string c = Canonical(Prefix() + "/drive_c/OE/C");
  const std::string oe6 = Canonical(Prefix() + "/drive_c/users/amy/AppData/Roaming/OE6");

  TStringList roots;
  GetOutlookExpressStoreRoots(roots);
  // Compared as a vector, so the order counts as well. The roots are expanded but still Windows
  // paths, and a trailing backslash is kept, as with Identity2. The version is added to the name
  // for the second root of one identity, not for the first.
  EXPECT_EQ(roots.ToVector(),
            (std::vector<std::string>{"Amy=C:\\users\\amy\\Local Settings\\Application "
                                      "Data\\Identities\\{A}\\Microsoft\\Outlook Express",
                                      "Identity2=C:\\OE\\B\\",
                                      "Identity2 v6.0=C:\\users\\amy\\AppData\\Roaming\\OE6",
                                      "Cat=C:\\OE\\C"}));

  TStringList sent;
  GetOutlookExpressSentItemsFiles(sent);
  // Cat has a store root but no Sent Items file on disk, so no line is expected for it.
  EXPECT_EQ(OeCanonicalLines(sent),
            (std::set<std::string>{"Amy=" + amy + "/Sent Items.dbx",
                                   "Identity2=" + b + "/Sent Items.dbx",
                                   "Identity2 v6.0=" + oe6 + "/Sent Items.dbx"}));

  TStringList folders;
  ListOutlookExpressFolders(folders);
  // Five files were written for Amy but three are expected: "Folders.dbx" and "a.b.dbx" are left
  // out. "Archive" lies in a subfolder and is listed under its bare file name, without "sub".
  EXPECT_EQ(
      OeCanonicalLines(folders),
      (std::set<std::string>{
          "Amy - Inbox=" + amy + "/Inbox.dbx", "Amy - Sent Items=" + amy + "/Sent Items.dbx",
          "Amy - Archive=" + amy + "/sub/Archive.dbx", "Identity2 - Inbox=" + b + "/Inbox.dbx",
          "Identity2 - Sent Items=" + b + "/Sent Items.dbx",
          "Identity2 v6.0 - Sent Items=" + oe6 + "/Sent Items.dbx", "Cat - Inbox=" + c + "/Inbox.dbx"}));
}

// Checks the same lookup against registry files written by Wine itself, so that the layout made by
// the Python helper is not the sole evidence. It is skipped where Wine is absent or cannot make a
// prefix.
TEST_F(OutlookExpressTest, ARealWinePrefixGivesTheIdentitysFolders) {
  if (!fs::exists("/usr/bin/wine")) GTEST_SKIP() << "Wine is not installed";
  // Wine makes the prefix and its registry itself; the identity is added
  // with its own reg command.
  const std::vector<std::string> env = {"env", "WINEPREFIX=" + Prefix(), "WINEDEBUG=-all",
                                        "DISPLAY=", "WINEDLLOVERRIDES=mscoree,mshtml="};
  // The command runs through env, which sets the variables for the child alone. The arguments are
  // appended to a copy, so env can be used again for the next call.
  auto wine = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = env;
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunCommand(argv, {}, 240000);
  };
  const test::CommandResult boot = wine({"wineboot", "-i"});
  // The registry reaches its files when the server ends.
  wine({"wineserver", "-w"});
  if (boot.ExitCode != 0 || !fs::exists(Prefix() + "/system.reg")) {
    // Ends a server that may still be running in this prefix before the test leaves and its
    // temporary folder goes.
    wine({"wineserver", "-k"});
    GTEST_SKIP() << "wineboot could not make a prefix: " << boot.Output;
  }
  const std::string key = "HKCU\\Identities\\{A}";
  const std::string version = key + "\\Software\\Microsoft\\Outlook Express\\5.0";
  EXPECT_EQ(wine({"wine", "reg", "add", key, "/v", "Username", "/d", "Amy", "/f"}).ExitCode, 0);
  EXPECT_EQ(
      wine({"wine", "reg", "add", version, "/v", "Store Root", "/t", "REG_EXPAND_SZ", "/d",
            "%UserProfile%\\Local Settings\\Identities\\{A}\\Microsoft\\Outlook Express", "/f"})
          .ExitCode,
      0);
  // The reg commands also change the registry in the server's memory, so their values have to
  // reach the files before the hives are loaded below.
  wine({"wineserver", "-w"});

  const auto machine = platform::LoadForeignRegistry(platform::TForeignHive::LocalMachine);
  ASSERT_NE(machine, nullptr);
  std::string profile;
  // The profile path depends on the user running the test, so it is read from the prefix and the
  // expected root is built from it.
  ASSERT_TRUE(machine->ReadString(
      "Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-0-0-0-1000",
      "ProfileImagePath", profile));
  const std::string root =
      profile + "\\Local Settings\\Identities\\{A}\\Microsoft\\Outlook Express";
  TStringList roots;
  GetOutlookExpressStoreRoots(roots);
  EXPECT_EQ(roots.ToVector(), std::vector<std::string>{"Amy=" + root});

  const std::string folder = platform::WindowsPathToLinux(root);
  // The body does not call make_prefix, so the registry Wine wrote stays in place and just the
  // folder file is added.
  MakePrefix("oe.write_folder(sys.argv[3] + '/Sent Items.dbx', [])\n", {folder});
  TStringList sent;
  GetOutlookExpressSentItemsFiles(sent);
  EXPECT_EQ(OeCanonicalLines(sent),
            std::set<std::string>{"Amy=" + Canonical(folder + "/Sent Items.dbx")});
}

TEST_F(OutlookExpressTest, WithoutIdentitiesTheFallbackFoldersOnDriveCAreSearched) {
  {
    SCOPED_TRACE("nothing anywhere");
    // An empty registry and no mail files: both lists stay empty, and the collector returns false
    // without announcing anything.
    MakePrefix("oe.make_prefix(prefix, {})\n");
    TStringList sent, folders;
    GetOutlookExpressSentItemsFiles(sent);
    ListOutlookExpressFolders(folders);
    EXPECT_EQ(sent.Count(), 0);
    EXPECT_EQ(folders.Count(), 0);
    TStringListStringCollector collector;
    EXPECT_FALSE(CollectOutlookExpressSentItems(collector));
    EXPECT_TRUE(FStatuses.empty());
  }
  // An identity whose root does not exist leaves the lists empty too, so
  // the fallback folders are searched.
  MakePrefix(R"PY(
oe.make_prefix(prefix, oe.identity_keys('{A}', 'Amy', {'5.0': 'C:\\Gone'}))
oe.write_folder(prefix + '/drive_c/WINNT/Profiles/joe/Sent Items.dbx', [])
ids = prefix + '/drive_c/windows/Application Data/Identities/{X}/Microsoft/Outlook Express/'
for name in ['Folders', 'Inbox', 'Sent Items']:
    oe.write_folder(ids + name + '.dbx', [])
)PY");
  const std::string winnt = Canonical(Prefix() + "/drive_c/WINNT/Profiles/joe");
  const std::string ids = Canonical(
      Prefix() + "/drive_c/windows/Application Data/Identities/{X}/Microsoft/Outlook Express");
  TStringList sent;
  GetOutlookExpressSentItemsFiles(sent);
  // Fatal, because the lines below read entries 0 and 1. Their order is checked too: WINNT comes
  // before windows, and the names count from 1.
  ASSERT_EQ(sent.Count(), 2);
  EXPECT_EQ(sent.Names(0), "Identity 1");
  EXPECT_EQ(Canonical(sent.ValueFromIndex(0)), winnt + "/Sent Items.dbx");
  EXPECT_EQ(sent.Names(1), "Identity 2");
  EXPECT_EQ(Canonical(sent.ValueFromIndex(1)), ids + "/Sent Items.dbx");
  // Each file found counts for the position, "Folders.dbx" too.
  TStringList folders;
  ListOutlookExpressFolders(folders);
  // The positions come from the files in the order found: WINNT's Sent Items is 0, then in the
  // identity folder Folders is 1, Inbox 2 and Sent Items 3. Folders is not listed but uses up its
  // number, hence the gap between 0 and 2.
  EXPECT_EQ(OeCanonicalLines(folders),
            (std::set<std::string>{"Sent Items - 0=" + winnt + "/Sent Items.dbx",
                                   "Inbox - 2=" + ids + "/Inbox.dbx",
                                   "Sent Items - 3=" + ids + "/Sent Items.dbx"}));
}

TEST_F(OutlookExpressTest,
       SentRecipientsAreCollectedAndReceivedMailApprovesOnlyWhatAFriendVouchesFor) {
  MakeMailPrefix();
  TStringListStringCollector sent;
  // False means that the read was not stopped; it says nothing about whether anything was found.
  EXPECT_FALSE(CollectOutlookExpressSentItems(sent));
  EXPECT_EQ(sent.List.ToVector(),
            (std::vector<std::string>{"foe@example.net", "sent1@example.com", "sent2@example.com",
                                      "sent3@example.com"}));
  EXPECT_TRUE(Said("Opening Outlook Express Sent Items for Amy"));
  EXPECT_TRUE(Said("Reading addresses you have sent mail to"));
  // What the scan then approves of them: the banned one never.
  ApproveFoundAddresses(sent.List, "", "Outlook Express");
  EXPECT_EQ(ApprovedEntries(),
            (std::vector<std::string>{"friend@example.com", "sent1@example.com",
                                      "sent2@example.com", "sent3@example.com"}));
  // Takes the sent recipients out again, so that the approvals checked after the received mail can
  // come from that step alone.
  for (const char* address : {"sent1@example.com", "sent2@example.com", "sent3@example.com"})
    Approved()->DeleteText(address);

  FStatuses.clear();
  TFriendsStringCollector received;
  EXPECT_FALSE(received.ReadOutlookExpressReceivedMail());
  // The friend's recipients, and the friend's list mail's; never the own
  // address, a banned one, the list's own, a banned Reply-To's message, or a
  // stranger's message through a subscribed list.
  EXPECT_EQ(ApprovedEntries(), (std::vector<std::string>{"friend@example.com", "new1@example.com",
                                                         "new2@example.com", "new5@example.com"}));
  // The damaged folder is skipped, unmarked, and the later ones are read.
  const std::vector<std::string> opening = {"Opening Outlook Express folder Amy - Broken",
                                            "Could not open Outlook Express folder Amy - Broken",
                                            "Opening Outlook Express folder Amy - Inbox",
                                            "Reading received mail",
                                            "Opening Outlook Express folder Amy - Sent Items",
                                            "Reading received mail"};
  // The reading status is repeated while a folder is read, so runs of the same text are reduced to
  // one. What remains is the order of the steps, independent of the number of messages.
  std::vector<std::string> seen;
  for (const std::string& text : FStatuses)
    if (seen.empty() || seen.back() != text) seen.push_back(text);
  EXPECT_EQ(seen, opening);
  // Sent Items is read as received mail as well and marked as read, although its messages come
  // from the own address and approve nobody.
  EXPECT_EQ(OeCanonicalLines(received.FoldersRead),
            (std::set<std::string>{"Amy - Inbox=" + Canonical(AmyFolder("Inbox")),
                                   "Amy - Sent Items=" + Canonical(AmyFolder("Sent Items"))}));
}

TEST_F(OutlookExpressTest, ASecondReadSkipsTheFoldersReadAndReadsOneAddedSince) {
  MakeMailPrefix();
  TStringList read;
  {
    // The collector lives in a block of its own, so its list of folders read is copied out before
    // it is destroyed. The second collector then shares nothing with it but that list.
    TFriendsStringCollector first;
    EXPECT_FALSE(first.ReadOutlookExpressReceivedMail());
    read = first.FoldersRead;
  }
  // Adds one folder to the existing prefix; the registry and the other folders stay as they were.
  MakePrefix(R"PY(
oe.write_folder(prefix + '/drive_c/OE/Amy/Later.dbx',
                [oe.message('friend@example.com', to=['new6@example.com'])])
)PY");
  FStatuses.clear();
  TFriendsStringCollector second;
  second.FoldersRead.SetCommaText(read.CommaText());  // as the registry keeps it
  EXPECT_FALSE(second.ReadOutlookExpressReceivedMail());
  EXPECT_EQ(TimesSaid("Skipping previously scanned folder Amy - Inbox"), 1);
  EXPECT_EQ(TimesSaid("Skipping previously scanned folder Amy - Sent Items"), 1);
  EXPECT_FALSE(Said("Opening Outlook Express folder Amy - Inbox"));
  EXPECT_TRUE(Said("Opening Outlook Express folder Amy - Broken"));  // tried again
  EXPECT_TRUE(Said("Opening Outlook Express folder Amy - Later"));
  const std::vector<std::string> approved = ApprovedEntries();
  EXPECT_NE(std::find(approved.begin(), approved.end(), "new6@example.com"), approved.end());
  // Inbox and Sent Items carried over from the first read, plus Later. Broken was tried again and
  // failed again, so it is still not among them.
  EXPECT_EQ(second.FoldersRead.Count(), 3);
  // Looks for the complete "name=path" line rather than the name alone. The check after it makes
  // sure that the path in it is not empty.
  EXPECT_GE(second.FoldersRead.IndexOf("Amy - Later=" + second.FoldersRead.Values("Amy - Later")),
            0);
  EXPECT_NE(second.FoldersRead.Values("Amy - Later"), "");
}

TEST_F(OutlookExpressTest, AStopEndsEachLoopAtOnceAndLeavesTheFolderUnmarked) {
  MakeMailPrefix();
  {
    SCOPED_TRACE("sent items");
    StopAt = [](const std::string& text, int position) {
      return text == kReadingSentItemsStatus && position == 1;
    };
    TStringListStringCollector sent;
    EXPECT_TRUE(CollectOutlookExpressSentItems(sent));
    EXPECT_EQ(
        sent.List.ToVector(),
        (std::vector<std::string>{"sent1@example.com", "sent2@example.com", "sent3@example.com"}));
    EXPECT_EQ(TimesSaid(kReadingSentItemsStatus), 2);
  }
  {
    SCOPED_TRACE("received mail");
    FStatuses.clear();
    StopAt = [](const std::string& text, int position) {
      return text == kReadingReceivedStatus && position == 1;
    };
    TFriendsStringCollector received;
    EXPECT_TRUE(received.ReadOutlookExpressReceivedMail());
    // Inbox was read in part. Marking it would make the next scan skip its other four messages, so
    // new5 would never be approved.
    EXPECT_EQ(received.FoldersRead.Count(), 0);
    EXPECT_FALSE(Said("Opening Outlook Express folder Amy - Sent Items"));
    // The first message was judged before the stop.
    EXPECT_EQ(ApprovedEntries(), (std::vector<std::string>{"friend@example.com", "new1@example.com",
                                                           "new2@example.com"}));
  }
  {
    SCOPED_TRACE("a stop at a folder's opening");
    FStatuses.clear();
    // Broken comes before Inbox, and its failure to open does not end the loop. The stop falls on
    // Inbox before any message is read. The approvals of the block above are still in the list, so
    // this block checks statuses and marks instead.
    StopAt = [](const std::string& text, int) {
      return text == "Opening Outlook Express folder Amy - Inbox";
    };
    TFriendsStringCollector received;
    EXPECT_TRUE(received.ReadOutlookExpressReceivedMail());
    EXPECT_FALSE(Said(kReadingReceivedStatus));
    EXPECT_EQ(received.FoldersRead.Count(), 0);
  }
}

// A Windows Address Book that answers what the test sets and counts the
// objects it handed out that are still alive.
struct TOeFakeWab {
  // The paths passed to Load, in order, including those that were refused.
  std::vector<std::string> Loads;
  // Any other path is refused. The library named in the registry therefore fails to load, and the
  // bare name must be tried next.
  std::string LoadablePath = "wab32.dll";
  // 0 lets each step succeed. The numbers follow the order in which the steps are called, so a
  // higher number means that more objects already exist when the failure comes.
  int FailAt =
      0;  // 1 WABOpen, 2 GetPAB, 3 OpenEntry, 4 GetContentsTable, 5 GetRowCount, 6 QueryRows
  std::vector<TWabRow> Rows;
  // The row count the caller passed to QueryRows, which shows what it made of GetRowCount's
  // answer.
  std::uint32_t AskedRows = 0;
  std::string OpenedEntry, OpenedInterface;
  std::uint32_t OpenedFlags = 0;
  // Raised and lowered by Counted; it must be back at 0 once a collection has returned, whether it
  // finished, failed or was stopped.
  int Alive = 0;
};

// Each object creates the next: the library gives the book and a second object, the book a
// container, the container a table. All of them share one TOeFakeWab, which the test keeps, so it
// can still look at the records after the objects are gone.
class TOeFakeWabProvider : public TWabProvider {
 public:
  explicit TOeFakeWabProvider(std::shared_ptr<TOeFakeWab> wab) : FWab(std::move(wab)) {}

  // Counts itself for whichever interface it derives from. The destructor overrides a virtual one,
  // so deleting through a pointer to the interface lowers the count too.
  template <typename Base>
  struct Counted : Base {
    // The counter is reached through the member Wab, since the parameter has already been moved
    // from.
    explicit Counted(std::shared_ptr<TOeFakeWab> wab) : Wab(std::move(wab)) { ++Wab->Alive; }
    ~Counted() override { --Wab->Alive; }
    std::shared_ptr<TOeFakeWab> Wab;
  };
  struct Table : Counted<TWabTable> {
    using Counted::Counted;
    std::int32_t GetRowCount(std::uint32_t, std::uint32_t& count) override {
      // The count is filled in even when the call then fails. A caller that ignored the result
      // would ask for 3 rows, which the test can tell from the value it expects.
      count = static_cast<std::uint32_t>(Wab->Rows.size());
      return Wab->FailAt == 5 ? -1 : 0;
    }
    std::int32_t QueryRows(std::uint32_t count, std::uint32_t,
                           std::vector<TWabRow>& rows) override {
      Wab->AskedRows = count;
      if (Wab->FailAt == 6) return -1;
      // Hands over all rows whatever number was asked for, so the result is the same when the
      // count was unknown.
      rows = Wab->Rows;
      return 0;
    }
  };
  struct Container : Counted<TWabContainer> {
    using Counted::Counted;
    std::int32_t GetContentsTable(std::uint32_t, std::unique_ptr<TWabTable>& table) override {
      if (Wab->FailAt == 4) return -1;
      table = std::make_unique<Table>(Wab);
      return 0;
    }
  };
  struct Book : Counted<TWabAddressBook> {
    using Counted::Counted;
    std::int32_t GetPAB(std::string& entryId) override {
      // The entry is set on failure as well, so a caller has to go by the result and not by
      // whether the text is empty.
      entryId = "PAB-ENTRY";
      return Wab->FailAt == 2 ? -1 : 0;
    }
    std::int32_t OpenEntry(const std::string& entryId, const std::string& interfaceId,
                           std::uint32_t flags,
                           std::unique_ptr<TWabContainer>& container) override {
      // Recorded before the failure check, so the arguments can be verified even in the row where
      // OpenEntry itself fails.
      Wab->OpenedEntry = entryId;
      Wab->OpenedInterface = interfaceId;
      Wab->OpenedFlags = flags;
      if (Wab->FailAt == 3) return -1;
      container = std::make_unique<Container>(Wab);
      return 0;
    }
  };
  struct Object : Counted<TWabObject> {
    using Counted::Counted;
  };
  struct Library : Counted<TWabLibrary> {
    using Counted::Counted;
    std::int32_t WABOpen(std::unique_ptr<TWabAddressBook>& book,
                         std::unique_ptr<TWabObject>& object) override {
      if (Wab->FailAt == 1) return -1;
      book = std::make_unique<Book>(Wab);
      object = std::make_unique<Object>(Wab);
      return 0;
    }
  };

  std::unique_ptr<TWabLibrary> Load(const std::string& path) override {
    FWab->Loads.push_back(path);
    // A null result stands for a library that cannot be loaded.
    return path == FWab->LoadablePath ? std::make_unique<Library>(FWab) : nullptr;
  }

 private:
  std::shared_ptr<TOeFakeWab> FWab;
};

TEST_F(OutlookExpressTest, TheAddressBookIsReadThroughTheWabInterfaceAndIsNotInstalledOnLinux) {
  {
    SCOPED_TRACE("the program's provider");
    // No fake has been set yet, so this runs with the program's own provider, which reports that
    // the address book is not installed.
    TStringListStringCollector collector;
    EXPECT_FALSE(CollectWabAddresses(collector));
    EXPECT_EQ(FStatuses, std::vector<std::string>{kWabNotInstalledStatus});
    StopAt = [](const std::string& text, int) { return text == kWabNotInstalledStatus; };
    EXPECT_TRUE(CollectWabAddresses(collector));  // its answer is the status's
    StopAt = nullptr;
  }
  MakePrefix(R"PY(
oe.make_prefix(prefix, {}, {'Software\\Wow6432Node\\Microsoft\\WAB\\DLLPath':
                            {'': 'C:\\Program Files\\Common Files\\System\\wab32.dll'}})
)PY");
  const TWabRow withAddress = {{0x3001001E, "Ann"}, {kWabEmailAddressTag, "ann@example.com"}};
  const TWabRow withoutAddress = {{0x3001001E, "No Mail"}};
  const TWabRow other = {{kWabEmailAddressTag, "bob@example.com"}};
  const struct {
    const char* what;
    int failAt;
    std::vector<std::string> found;
  } rows[] = {
      {"all steps succeed", 0, {"ann@example.com", "bob@example.com"}},
      {"WABOpen fails", 1, {}},
      {"GetPAB fails", 2, {}},
      {"OpenEntry fails", 3, {}},
      {"GetContentsTable fails", 4, {}},
      {"GetRowCount fails: every row is asked for", 5, {"ann@example.com", "bob@example.com"}},
      {"QueryRows fails", 6, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto wab = std::make_shared<TOeFakeWab>();
    wab->FailAt = row.failAt;
    wab->Rows = {withAddress, withoutAddress, other};
    // A new fake for each row, so that records and counts do not carry over from the one before.
    SetWabProvider(std::make_shared<TOeFakeWabProvider>(wab));
    FStatuses.clear();
    TStringListStringCollector collector;
    EXPECT_FALSE(CollectWabAddresses(collector));
    EXPECT_EQ(collector.List.ToVector(), row.found);
    // The registry's library first, then the bare name.
    EXPECT_EQ(wab->Loads, (std::vector<std::string>{
                              "C:\\Program Files\\Common Files\\System\\wab32.dll", "wab32.dll"}));
    // Holds for the failing rows too. When GetContentsTable fails, for example, the library, the
    // book, the second object and the container exist and all four must be released.
    EXPECT_EQ(wab->Alive, 0);
    EXPECT_FALSE(Said(kWabNotInstalledStatus));
    // With failures 1 and 2 the collector never reaches OpenEntry, so nothing was recorded to
    // compare.
    if (row.failAt == 0 || row.failAt >= 3) {
      EXPECT_EQ(wab->OpenedEntry, "PAB-ENTRY");
      EXPECT_EQ(wab->OpenedInterface, "{0002030D-0000-0000-C000-000000000046}");
      EXPECT_EQ(wab->OpenedFlags, 0x10u);
    }
    if (row.failAt == 0) {
      EXPECT_EQ(wab->AskedRows, 3u);
      // One status for each row, including the one without an address.
      EXPECT_EQ(TimesSaid(kWabScanningStatus), 3);
    }
    if (row.failAt == 5) {
      // The largest signed 32-bit number, asked for when the row count is not known. It also shows
      // that the 3 which the failing call left behind was not used.
      EXPECT_EQ(wab->AskedRows, 2147483647u);
    }
  }
  {
    SCOPED_TRACE("a stop ends the rows at once");
    auto wab = std::make_shared<TOeFakeWab>();
    wab->Rows = {withAddress, other};
    SetWabProvider(std::make_shared<TOeFakeWabProvider>(wab));
    // Position 1 comes after the first row has been handled, so Ann is kept and Bob is not
    // reached.
    StopAt = [](const std::string& text, int position) {
      return text == kWabScanningStatus && position == 1;
    };
    TStringListStringCollector collector;
    EXPECT_TRUE(CollectWabAddresses(collector));
    EXPECT_EQ(collector.List.ToVector(), std::vector<std::string>{"ann@example.com"});
    // A stop leaves the loop early, while the table and the objects above it are still open; they
    // must be released on this way out as well.
    EXPECT_EQ(wab->Alive, 0);
  }
}

}  // namespace
}  // namespace halvorn
