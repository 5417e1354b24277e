#include "addressbooks/netscape_profiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "addressbooks/eudora_netscape.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::RunPythonModule;
using test::TempFolder;

std::vector<std::string> ProfileListLines(const TStringList& list) {
  std::vector<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  return lines;
}

TStringList ProfileAddressList() {
  TStringList list;
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupIgnore);
  return list;
}

void RunProfileWriter(const std::string& home, const std::string& body) {
  const test::CommandResult made =
      RunPythonModule("mail_profiles", "mp", "import os\nhome = sys.argv[2]\n" + body, {}, {home});
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
}

// Two Thunderbird profiles (one relative, one absolute), a missing one, and
// ~/.netscape.
constexpr const char* kTwoProfiles = R"PY(
tb = home + '/.thunderbird'
mp.write_profiles_ini(tb, [('abc.default', True), (home + '/elsewhere/second', False), ('gone', True)])
one = tb + '/abc.default'
os.makedirs(one)
mp.write_sqlite_book(one + '/abook.sqlite', [
  {'PrimaryEmail': 'primary@example.com', 'DisplayName': 'P'},
  {'SecondEmail': 'second@example.com'},
  {'_vCard': 'BEGIN:VCARD\r\nEMAIL;TYPE=work:vcard@example.com\r\nEND:VCARD'}])
mp.write_mork(one + '/history.mab', [{'PrimaryEmail': 'mork.one@example.com', 'DisplayName': 'M'},
                                     {'PrimaryEmail': 'cut.across@example.org'}], cut_at=8)
mp.write_mbox(one + '/Mail/Local Folders/Sent', [mp.sent_message(to=['sent.local@example.com'])])
with open(one + '/Mail/Local Folders/Sent.msf', 'w') as f:
    f.write('index of never@example.com')
mp.write_mbox(one + '/Mail/Local Folders/Inbox', [mp.sent_message(to=['inbox@example.com'])])
mp.write_mbox(one + '/ImapMail/imap.example.org/INBOX.sbd/SENT ITEMS',
              [mp.sent_message(cc=['imap.sent@example.com'])])
os.makedirs(one + '/Mail/Other/Sent Mail.sbd')
mp.write_maildir(one + '/Mail/maildir/Sent Messages', [mp.sent_message(to=['md.one@example.com']),
                                                       mp.sent_message(bcc=['md.two@example.com'])])
two = home + '/elsewhere/second'
os.makedirs(two)
with open(two + '/abook-1.sqlite', 'wb') as f:
    f.write(b'SQLite format 3\x00' + b'\xff' * 2000)
mp.write_sqlite_book(two + '/abook-2.sqlite', [{'PrimaryEmail': 'two@example.net'}])
ns = home + '/.netscape'
os.makedirs(ns)
mp.write_pab(ns + '/address-book.nab', ['nab@example.com'])
)PY";

TEST(NetscapeProfiles, ProfilesAreFoundInTheirOrderAndAMissingOneIsNamed) {
  TempFolder temp;
  const std::string home = temp.Path();
  RunProfileWriter(home, kTwoProfiles);
  std::vector<std::string> problems;
  const std::vector<std::string> folders = FindNetscapeProfileFolders(home, &problems);
  EXPECT_EQ(folders, (std::vector<std::string>{home + "/.thunderbird/abc.default", home + "/elsewhere/second",
                                               home + "/.netscape"}));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find(home + "/.thunderbird/gone"), std::string::npos);
  TempFolder empty;
  EXPECT_TRUE(FindNetscapeProfileFolders(empty.Path()).empty());
}

// A path cut short by a NUL byte would name the profile's own folder again
// at every level of the sent-mail walk, thousands of folders deep.
TEST(NetscapeProfiles, APathWithANulByteNamesNoFolder) {
  TempFolder temp;
  const std::string home = temp.Path();
  const std::string base = home + "/.thunderbird";
  std::filesystem::create_directories(base + "/abc.default/Mail");
  const std::string ini("[Profile0]\nPath=abc.default\0\0x\n[Profile1]\nPath=abc.default\n", 59);
  ASSERT_TRUE(test::WriteFileBytes(base + "/profiles.ini", ini));
  std::vector<std::string> problems;
  EXPECT_EQ(FindNetscapeProfileFolders(home, &problems),
            (std::vector<std::string>{base + "/abc.default"}));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("names a missing folder"), std::string::npos);
}

TEST(NetscapeProfiles, EachBookAndSentFolderGivesItsAddressesAndNoFileChanges) {
  TempFolder temp;
  const std::string home = temp.Path();
  RunProfileWriter(home, kTwoProfiles);
  // A book whose rows still lie in its -wal file.
  RunProfileWriter(home, "db = mp.write_sqlite_book(home + '/.thunderbird/abc.default/abook-wal.sqlite', "
                         "[{'PrimaryEmail': 'main@wal.example'}], wal=True)\n"
                         "import shutil\n"
                         "shutil.copy(home + '/.thunderbird/abc.default/abook-wal.sqlite-wal', home + '/keep-wal')\n"
                         "shutil.copy(home + '/.thunderbird/abc.default/abook-wal.sqlite', home + '/keep-db')\n"
                         "os._exit(0)\n");
  std::map<std::string, std::string> before;
  // Every file but SQLite's shared-memory index (the -shm file), which any
  // reader of a WAL database writes.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
    if (entry.is_regular_file() && !entry.path().string().ends_with("-shm"))
      before[entry.path()] = test::ReadFileBytes(entry.path());

  const TNetscapeProfile one = ReadNetscapeProfileLayout(home + "/.thunderbird/abc.default");
  TStringList books = ProfileAddressList();
  for (const std::string& book : one.AddressBooks) {
    SCOPED_TRACE(book);
    std::string error;
    EXPECT_TRUE(ReadProfileAddressBook(book, books, error)) << error;
  }
  EXPECT_EQ(ProfileListLines(books),
            (std::vector<std::string>{"cut.across@example.org", "late@wal.example", "main@wal.example",
                                      "mork.one@example.com", "primary@example.com", "second@example.com",
                                      "vcard@example.com"}));

  TStringList sent = ProfileAddressList();
  for (const std::string& file : one.SentFiles) EXPECT_TRUE(ReadSentMailFile(file, sent)) << file;
  EXPECT_EQ(ProfileListLines(sent),
            (std::vector<std::string>{"imap.sent@example.com", "md.one@example.com", "md.two@example.com",
                                      "sent.local@example.com"}));

  // The damaged book fails on its own; the next one still reads.
  const TNetscapeProfile two = ReadNetscapeProfileLayout(home + "/elsewhere/second");
  ASSERT_EQ(two.AddressBooks.size(), 2u);
  TStringList second = ProfileAddressList();
  std::string error;
  EXPECT_FALSE(ReadProfileAddressBook(two.AddressBooks[0], second, error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(ReadProfileAddressBook(two.AddressBooks[1], second, error)) << error;
  EXPECT_EQ(ProfileListLines(second), std::vector<std::string>{"two@example.net"});
  EXPECT_TRUE(two.SentFiles.empty());

  const TNetscapeProfile netscape = ReadNetscapeProfileLayout(home + "/.netscape");
  ASSERT_EQ(netscape.AddressBooks.size(), 1u);
  TStringList nab = ProfileAddressList();
  EXPECT_TRUE(ReadProfileAddressBook(netscape.AddressBooks[0], nab, error));
  EXPECT_EQ(ProfileListLines(nab), std::vector<std::string>{"nab@example.com"});

  for (const auto& [path, bytes] : before) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(test::ReadFileBytes(path) == bytes);
  }
}

TEST(NetscapeProfiles, ABookLockedByARunningProgramIsStillRead) {
  TempFolder temp;
  const std::string book = temp.Sub("abook.sqlite");
  RunProfileWriter(temp.Path(), "mp.write_sqlite_book(home + '/abook.sqlite', [{'PrimaryEmail': 'held@example.com'}])\n");
  test::ChildProcess holder;
  std::string startError;
  const std::string line = test::StartAndReadFirstLine(
      holder,
      {test::PythonPath(), "-c",
       "import sqlite3, sys\n"
       "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
       "db.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
       "db.execute('BEGIN EXCLUSIVE')\n"
       "db.execute(\"INSERT INTO properties VALUES ('x', 'PrimaryEmail', 'uncommitted@example.com')\")\n"
       "print('LOCKED', flush=True)\n"
       "import time\n"
       "time.sleep(600)\n",
       book},
      {}, startError, 20000);
  ASSERT_EQ(line, "LOCKED") << startError;
  TStringList list = ProfileAddressList();
  std::string error;
  EXPECT_TRUE(ReadSqliteAddressBook(book, list, error)) << error;
  EXPECT_EQ(ProfileListLines(list), std::vector<std::string>{"held@example.com"});
}

TEST(NetscapeProfiles, MorkTextIsJoinedAndDecodedBeforeTheSearch) {
  struct Row {
    const char* mork;
    const char* text;
  } rows[] = {
      {"(^81=ann$40exa\\\nmple.com)", "(^81 ann@example.com)"},
      {"(^81=a\\\r\nb)", "(^81 ab)"},
      {"(^81=x\\)y\\\\z\\$41=b)", "(^81 x)y\\z$41=b)"},
      {"<(80=PrimaryEmail)>", "<(80 PrimaryEmail)>"},
      {"$4", "$4"},
      {"$zz$", "$zz$"},
      {"tail\\", "tail\\"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mork);
    EXPECT_EQ(MorkSearchText(row.mork), row.text);
  }
}

}  // namespace
}  // namespace halvorn
