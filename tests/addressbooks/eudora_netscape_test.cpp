#include "addressbooks/eudora_netscape.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using test::RunPythonModule;
using test::ScopedEnv;
using test::TempFolder;

std::vector<std::string> LinesOfList(const TStringList& list) {
  std::vector<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  return lines;
}

TStringList SortedAddressList() {
  TStringList list;
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupIgnore);
  return list;
}

// Runs a body with wine_registry as `wr` and mail_profiles as `mp`; the
// prefix is sys.argv[2].
void MakePrefix(const std::string& prefix, const std::string& body) {
  const test::CommandResult made = RunPythonModule("wine_registry", "wr",
                                                   "sys.path.insert(0, sys.argv[1])\n"
                                                   "import mail_profiles as mp\n"
                                                   "prefix = sys.argv[2]\n" +
                                                       body,
                                                   {}, {prefix});
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
}

TEST(EudoraNetscapeSources, WithoutAPrefixTheFallbackFoldersAreNamedAndNothingIsFound) {
  TempFolder temp;
  ScopedEnv prefix("WINEPREFIX", temp.Sub("no-prefix"));
  EXPECT_EQ(GetEudoraFolder(), "D:\\Program Files\\Eudora");
  EXPECT_EQ(GetEudoraAddressBookPath(), "D:\\Program Files\\Eudora\\NNdbase.txt");
  EXPECT_EQ(GetNetscapeFolder(), "D:\\Program Files\\Netscape");
  EXPECT_EQ(GetNetscapeSentPath(), "D:\\Program Files\\Netscape\\Users\\Default\\Mail\\Sent");
  TStringList list = SortedAddressList();
  EXPECT_FALSE(ReadEudoraAddressBook(list));
  EXPECT_FALSE(ReadNetscapeAddressBook(list));
  EXPECT_FALSE(ReadNetscapeSentItems(list));
  EXPECT_EQ(list.Count(), 0);
}

TEST(EudoraNetscapeSources, FoldersComeFromFixedPlacesThenTheRegistry) {
  struct Row {
    const char* what;
    const char* body;
    const char* eudora;
    const char* netscape;
  } rows[] = {
      {"the fixed folders on C:",
       "wr.make_prefix(prefix)\n"
       "os.makedirs(prefix + '/drive_c/Program Files/Eudora')\n"
       "os.makedirs(prefix + '/drive_c/Program Files/NETSCAPE')\n",
       "C:\\Program Files\\Eudora", "C:\\Program Files\\Netscape"},
      {"a key chain and an install directory with a blank and a letter beyond ASCII",
       "wr.make_prefix(prefix, dict(wr.eudora_keys('C:\\\\Mail Apps\\\\Eudora'), **{\n"
       "  'Software\\\\Netscape\\\\Netscape Navigator\\\\Main': {'Install Directory': 'C:\\\\Net scape \\u00e9\\\\'}}))\n"
       "os.makedirs(prefix + '/drive_c/Net scape \\u00e9')\n",
       "C:\\Mail Apps\\Eudora", "C:\\Net scape \xC3\xA9"},
      {"an Eudora key without a drive, an install directory that does not exist",
       "wr.make_prefix(prefix, {'Software\\\\Qualcomm\\\\Eudora\\\\Settings': {'x': '1'},\n"
       "  'Software\\\\Netscape\\\\Netscape Navigator\\\\Main': {'Install Directory': 'C:\\\\Gone'}})\n",
       "", ""},
      {"the last drive key wins",
       "wr.make_prefix(prefix, {'Software\\\\Qualcomm\\\\Eudora\\\\C:\\\\One': {'': ''},\n"
       "  'Software\\\\Qualcomm\\\\Eudora\\\\E:\\\\Two\\\\Three': {'': ''}})\n",
       "E:\\Two\\Three", "D:\\Program Files\\Netscape"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempFolder temp;
    const std::string prefix = temp.Sub("prefix");
    MakePrefix(prefix, std::string("import os\n") + row.body);
    ScopedEnv env("WINEPREFIX", prefix);
    EXPECT_EQ(GetEudoraFolder(), row.eudora);
    EXPECT_EQ(GetNetscapeFolder(), row.netscape);
  }
}

TEST(EudoraNetscapeSources, BooksAndSentMailGiveTheirAddresses) {
  TempFolder temp;
  const std::string prefix = temp.Sub("prefix");
  MakePrefix(prefix, R"PY(
wr.make_prefix(prefix, dict(wr.eudora_keys('C:\\Eudora'), **{
  'Software\\Netscape\\Netscape Navigator\\Main': {'Install Directory': 'C:\\Netscape'}}))
c = prefix + '/drive_c'
mp.write_nndbase(c + '/Eudora/NNdbase.txt', [
  'alias ann ann@example.com',
  'note ann <otheremail:ann.other@example.com>',
  'alias bob "Bob" <bob@example.net>'])
mp.write_pab(c + '/Netscape/Users/Default/pab.na2', ['carl@example.com', 'dora@example.org'])
msgs = [mp.sent_message(to=['erin@example.com', 'fay@example.com', 'gil@example.com'], folded_to=True,
                        cc=['hal@example.com'], bcc=['ivy@example.com'],
                        body='To: body@example.com\n  To: indented@example.com\n'),
        mp.sent_message(to=['jan@example.com'])]
mp.write_mbox(c + '/Netscape/Users/Default/Mail/Sent', msgs)
with open(c + '/Netscape/Users/Default/Mail/Sent', 'a') as f:
    f.write('\nFrom me\ncc: kim@example.com\n')
)PY");
  ScopedEnv env("WINEPREFIX", prefix);

  TStringList eudora = SortedAddressList();
  ASSERT_TRUE(ReadEudoraAddressBook(eudora));
  EXPECT_EQ(LinesOfList(eudora),
            (std::vector<std::string>{"ann.other@example.com", "ann@example.com", "bob@example.net"}));

  TStringList netscape = SortedAddressList();
  ASSERT_TRUE(ReadNetscapeAddressBook(netscape));
  // The NUL bytes between the two addresses keep them apart.
  EXPECT_EQ(LinesOfList(netscape), (std::vector<std::string>{"carl@example.com", "dora@example.org"}));

  TStringList sent = SortedAddressList();
  ASSERT_TRUE(ReadNetscapeSentItems(sent));
  // The folded To's later lines are not header lines; a body line that
  // begins with "To: " is read like one, an indented one is not.
  EXPECT_EQ(LinesOfList(sent),
            (std::vector<std::string>{"body@example.com", "erin@example.com", "hal@example.com",
                                      "ivy@example.com", "jan@example.com", "kim@example.com"}));
}

// The extraction itself keeps a comma or colon inside an address (a source
// route); in an address book they only separate.
TEST(EudoraNetscapeSources, AddressBookTextSeparatesAtCommasAndTheReadersSeparators) {
  struct Row {
    std::string text;
    const char* separators;
    std::vector<std::string> found;
  } rows[] = {
      {"a@x.com, b@y.com", "", {"a@x.com", "b@y.com"}},
      {"a@x.com,b@y.com", "", {"a@x.com", "b@y.com"}},
      {std::string("a@x.com\0b@y.com", 15), "", {"a@x.com", "b@y.com"}},
      {"EMAIL;TYPE=work:c@x.com", ":", {"c@x.com"}},
      // Without the reader's separator the field name stays in the run.
      {"EMAIL;TYPE=work:c@x.com", "", {"TYPE=work:c@x.com"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    TStringList list;
    ExtractAddressesOfText(row.text, list, row.separators);
    EXPECT_EQ(LinesOfList(list), row.found);
  }
}

TEST(EudoraNetscapeSources, BadFilesEndTheirReadWithAReason) {
  TempFolder temp;
  ASSERT_EQ(::mkfifo(temp.Sub("fifo").c_str(), 0600), 0);
  fs::create_directories(temp.Sub("folder"));
  ASSERT_TRUE(test::WriteFileBytes(temp.Sub("locked"), "a@example.com"));
  ::chmod(temp.Sub("locked").c_str(), 0);
  {
    // A sparse file one byte above the limit.
    FILE* big = std::fopen(temp.Sub("big").c_str(), "wb");
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(big), kMaxAddressBookBytes + 1), 0);
    std::fclose(big);
  }
  struct Row {
    const char* name;
    bool root;  // root reads any file
  } rows[] = {{"fifo", false}, {"folder", false}, {"missing", false}, {"big", false}, {"locked", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.root && ::geteuid() == 0) continue;
    TStringList list;
    std::string error;
    EXPECT_FALSE(ReadAddressBookFile(temp.Sub(row.name), list, false, &error));
    EXPECT_FALSE(error.empty());
    bool stopped = true;
    error.clear();
    if (std::string(row.name) != "big") {
      EXPECT_FALSE(ReadSentMailFile(temp.Sub(row.name), list, &stopped, &error));
      EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(list.Count(), 0);
  }
}

TEST(EudoraNetscapeSources, ASentFileWithoutLineEndsIsReadInBoundedMemory) {
  TempFolder temp;
  // 200 MB of holes and one recipient line at the end.
  const std::string path = temp.Sub("Sent");
  {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(::fseeko(file, 200 << 20, SEEK_SET), 0);
    std::fputs("\nTo: last@example.com\n", file);
    std::fclose(file);
  }
  TStringList list;
  bool stopped = true;
  ASSERT_TRUE(ReadSentMailFile(path, list, &stopped));
  EXPECT_FALSE(stopped);
  EXPECT_EQ(LinesOfList(list), std::vector<std::string>{"last@example.com"});
}

// The readers hand their finds to the scan's list in bulk; the list must
// end exactly as adding each find in turn leaves it: sorted, each address
// once ignoring case, the first spelling kept.
TEST(EudoraNetscapeSources, FindsAddedInBulkLeaveTheListAsAddingOneByOne) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto someAddress = [&]() {
      std::string text = "a" + std::to_string(random() % 60) + "@x" + std::to_string(random() % 3) + ".example";
      for (char& c : text)
        if (random() % 3 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      return text;
    };
    TStringList bulk = SortedAddressList();
    TStringList oneByOne = SortedAddressList();
    bulk.SetCaseSensitive(round % 2 == 0);
    oneByOne.SetCaseSensitive(round % 2 == 0);
    for (int i = static_cast<int>(random() % 40); i > 0; --i) {
      const std::string text = someAddress();
      bulk.Add(text);
      oneByOne.Add(text);
    }
    TStringList found;
    for (int i = static_cast<int>(random() % 120); i > 0; --i) found.Add(someAddress());
    for (int i = 0; i < found.Count(); ++i) oneByOne.Add(found[i]);
    AddFoundAddresses(bulk, found);
    EXPECT_EQ(LinesOfList(bulk), LinesOfList(oneByOne));
    EXPECT_TRUE(bulk.Sorted());
  }
}

}  // namespace
}  // namespace halvorn
