// The Outlook sources over the fake library: what each collects, what each
// passes over, a stop, the order of the calls, and that every buffer and
// session is handed back.
#include "addressbooks/mapi_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "addressbooks/address_collectors.h"
#include "addressbooks/mapi_binding.h"
#include "foundation/threads/heartbeat.h"
#include "support/mapi_fake.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::TFakeMapiFolder;
using test::TFakeMapiLibrary;
using test::TFakeMapiMessage;
using test::TFakeMapiStore;

std::vector<std::string> Lines(const TStringList& list) {
  std::vector<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  return lines;
}

class MapiSourcesTest : public ::testing::Test {
 protected:
  MapiSourcesTest() : FMapi(std::make_shared<TFakeMapiLibrary>()) {
    SetMapiLibrary(FMapi);
    RegisterThreadCallback([this](const std::string& text, int position, int maximum) {
      FStatuses.push_back(text);
      FPositions.push_back(position);
      FMaximums.push_back(maximum);
      return FStopAt && FStopAt(text, position);
    });
    EXPECT_EQ(MapiLoadAndInitialize(nullptr), 0);
  }
  ~MapiSourcesTest() override {
    UnregisterThreadCallback();
    MapiUninitializeAndFree();
    EXPECT_EQ(FMapi->Leftovers(), "");
    SetMapiLibrary(nullptr);
  }

  TFakeMapiStore& AddProfile(const std::string& name, std::vector<std::string> searchPath = {}) {
    FMapi->Profiles.push_back({name, {TFakeMapiStore{"Store of " + name}}, std::move(searchPath)});
    FMapi->Profiles.back().Stores[0].Root->Name = "Top of " + name;
    return FMapi->Profiles.back().Stores[0];
  }
  int Count(const std::string& status) const {
    return static_cast<int>(std::count(FStatuses.begin(), FStatuses.end(), status));
  }

  std::shared_ptr<TFakeMapiLibrary> FMapi;
  std::vector<std::string> FStatuses;
  std::vector<int> FPositions, FMaximums;
  std::function<bool(const std::string&, int)> FStopAt;
};

TEST_F(MapiSourcesTest, BooksOfEveryProfileAreReadAndEachAddressCollectedOnce) {
  FMapi->Books["Contacts"] = {"amy@example.com", "", "ben@example.com"};
  FMapi->Books["Global"] = {"cat@example.com"};
  AddProfile("Home", {"Contacts", "Global"});
  AddProfile("NoBook", {"Contacts"});
  AddProfile("Work", {"Contacts", "Missing"});
  FMapi->Fail = {"OpenAddressBook NoBook"};

  TABContainerRecArray books;
  MabGetAllAddressBooks(books);
  std::vector<std::string> listed;
  for (const TABContainerRec& book : books) listed.push_back(book.ProfileName + "/" + book.DisplayName);
  EXPECT_EQ(listed, (std::vector<std::string>{"Home/Contacts", "Home/Global", "Work/Contacts", "Work/Missing"}));
  EXPECT_EQ(FMapi->SessionsOpen(), 0) << "a profile without an address book is logged off too";

  TStringListStringCollector collector;
  EXPECT_FALSE(CollectMapiAddressBooks(collector));
  EXPECT_EQ(Lines(collector.List), (std::vector<std::string>{"amy@example.com", "ben@example.com", "cat@example.com"}));
  EXPECT_EQ(Count("Scanning address book Contacts"), 2) << "a book two profiles list is read twice";
}

TEST_F(MapiSourcesTest, AStopDuringABookIsNoticedAtTheNextTenthRow) {
  std::vector<std::string>& book = FMapi->Books["Big"];
  for (int i = 0; i < 35; ++i) book.push_back("p" + std::to_string(100 + i) + "@example.com");
  AddProfile("P", {"Big"});
  TABContainerRecArray books;
  MabGetAllAddressBooks(books);
  ASSERT_EQ(books.size(), 1u);
  // The user cancels while the fourth row is collected.
  int found = 0;
  bool cancelled = false;
  FStopAt = [&](const std::string& text, int) {
    if (text.rfind("|Found", 0) == 0 && ++found == 4) cancelled = true;
    return cancelled;
  };
  TStringListStringCollector collector;
  EXPECT_TRUE(MabGetAddressBookContents(books[0], collector));
  EXPECT_EQ(collector.List.Count(), 10);
  const std::vector<int> positions = [&] {
    std::vector<int> found;
    for (std::size_t i = 0; i < FStatuses.size(); ++i)
      if (FStatuses[i] == "Scanning address book Big") found.push_back(FPositions[i] * 1000 + FMaximums[i]);
    return found;
  }();
  EXPECT_EQ(positions, (std::vector<int>{35, 10035}));
}

TEST_F(MapiSourcesTest, SentItemsGiveTheirSmtpRecipientsOnly) {
  TFakeMapiStore& home = AddProfile("Home");
  home.Root->Add("Inbox").Messages.push_back({"", true, {{"SMTP", "inbox@example.com"}}});
  TFakeMapiFolder& sent = home.Root->Add("Mail").Add("Sent Items");
  sent.Messages.push_back({"", true,
                           {{"SMTP", "amy@example.com"}, {"smtp", "lower@example.com"},
                            {"EX", "/o=Org/cn=Recipients/cn=ben"}, {"SMTP", "cat@example.com"}}});
  sent.Messages.push_back({"", true, {{"SMTP", "dan@example.com"}}});
  AddProfile("Empty");  // a store without "Sent Items"
  // A store whose folder tree cannot be listed is passed over.
  AddProfile("Broken").Root->Add("Sent Items").Messages.push_back({"", true, {{"SMTP", "lost@example.com"}}});
  FMapi->Fail = {"GetHierarchyTable Top of Broken"};
  TFakeMapiStore& last = AddProfile("Last");
  last.Root->Add("Sent Items").Messages.push_back({"", true, {{"SMTP", "eve@example.com"}}});

  TStringListStringCollector collector;
  EXPECT_FALSE(MabGetAllSentAddrs(collector));
  EXPECT_EQ(Lines(collector.List), (std::vector<std::string>{"amy@example.com", "cat@example.com",
                                                             "dan@example.com", "eve@example.com"}));
  for (const char* profile : {"Home", "Empty", "Broken", "Last"})
    EXPECT_EQ(Count(std::string("Opening profile \"") + profile + "\""), 1) << profile;
  EXPECT_EQ(Count("Reading \"Sent Items\" Addresses"), 3) << "Home's two messages and Last's one";
}

TEST_F(MapiSourcesTest, AFailedRecipientTableEndsOnlyItsMessage) {
  TFakeMapiFolder& sent = AddProfile("P").Root->Add("Sent Items");
  sent.Messages.push_back({"", true, {{"SMTP", "amy@example.com"}}});
  FMapi->Fail = {"QueryRows recipients"};
  TStringListStringCollector collector;
  EXPECT_FALSE(MabGetAllSentAddrs(collector));
  EXPECT_EQ(collector.List.Count(), 0);
  FMapi->Fail.clear();
  EXPECT_FALSE(MabGetAllSentAddrs(collector));
  EXPECT_EQ(Lines(collector.List), (std::vector<std::string>{"amy@example.com"}));
}

TEST_F(MapiSourcesTest, SentItemsCallsComeInTheirOrder) {
  AddProfile("P").Root->Add("Sent Items").Messages.push_back({"", true, {{"SMTP", "amy@example.com"}}});
  FMapi->Calls.clear();
  TStringListStringCollector collector;
  EXPECT_FALSE(MabGetAllSentAddrs(collector));
  std::vector<std::string> calls;
  for (const std::string& call : FMapi->Calls)
    if (call != "FreeBuffer" && call != "AllocateBuffer") calls.push_back(call);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "AdminProfiles", "GetProfileTable", "GetRowCount profiles", "QueryRows profiles",
                       "LogonEx P", "GetMsgStoresTable P", "GetRowCount stores P", "QueryRows stores P",
                       "OpenMsgStore Store of P", "GetProps Store of P", "OpenEntry Top of P",
                       "GetHierarchyTable Top of P", "GetRowCount hierarchy Top of P",
                       "QueryRows hierarchy Top of P", "OpenEntry Sent Items", "GetContentsTable Sent Items",
                       "SetColumns contents Sent Items", "GetRowCount contents Sent Items",
                       "QueryRows contents Sent Items", "OpenEntry message", "GetRecipientTable",
                       "SetColumns recipients", "GetRowCount recipients", "QueryRows recipients", "Logoff P"}));
  EXPECT_EQ(FMapi->BuffersMade, FMapi->BuffersTakenBack);
  EXPECT_GT(FMapi->BuffersMade, 0);
}

TEST_F(MapiSourcesTest, HeadersOfEveryFolderButSentItemsAreJudgedAndReadFoldersRemembered) {
  TFakeMapiStore& store = AddProfile("Home");
  TFakeMapiFolder& inbox = store.Root->Add("Inbox");
  inbox.Messages.push_back({"From: amy@example.com\r\nTo: me@example.org\r\n"});
  inbox.Messages.push_back({"", false});  // no headers: nothing to judge
  inbox.Add("Sent Items").Messages.push_back({"From: me@example.org\r\nTo: ben@example.com\r\n"});
  store.Root->Add("Archive").Messages.push_back({"From: cat@example.com\r\nTo: me@example.org\r\n"});

  TFriendsStringCollector first;
  EXPECT_FALSE(MabGetAllMsgHeaders(first));
  EXPECT_EQ(first.MessagesJudged(), 2) << "Inbox's with headers and Archive's, not that of Sent Items";
  EXPECT_EQ(Lines(first.FoldersRead),
            (std::vector<std::string>{"Home\\Top of Home", "Home\\Inbox", "Home\\Archive"}));
  EXPECT_EQ(Count("Opening folder Inbox"), 1);

  // Folders made since are read; those read before are passed over.
  store.Root->Add("New").Messages.push_back({"From: dan@example.com\r\n"});
  FStatuses.clear();
  TFriendsStringCollector second;
  second.FoldersRead = first.FoldersRead;
  EXPECT_FALSE(MabGetAllMsgHeaders(second));
  EXPECT_EQ(second.MessagesJudged(), 1);
  for (const char* key : {"Home\\Top of Home", "Home\\Inbox", "Home\\Archive"})
    EXPECT_EQ(Count(std::string("Skipping previously scanned folder ") + key), 1) << key;
  EXPECT_EQ(Count("Opening folder New"), 1);
  EXPECT_EQ(second.FoldersRead.IndexOf("Home\\New") >= 0, true);
}

TEST_F(MapiSourcesTest, AFolderThatFailedOrWasStoppedIsReadAgainNextTime) {
  TFakeMapiStore& store = AddProfile("Home");
  store.Root->Add("Inbox").Messages.push_back({"From: amy@example.com\r\n"});
  store.Root->Add("Archive").Messages.push_back({"From: ben@example.com\r\n"});
  FMapi->Fail = {"QueryRows contents Inbox"};
  TFriendsStringCollector failed;
  EXPECT_FALSE(MabGetAllMsgHeaders(failed));
  EXPECT_EQ(failed.FoldersRead.IndexOf("Home\\Inbox"), -1);
  EXPECT_GE(failed.FoldersRead.IndexOf("Home\\Archive"), 0);

  FMapi->Fail.clear();
  FStopAt = [](const std::string& text, int) { return text == "Scaning Messages"; };
  TFriendsStringCollector stopped;
  EXPECT_TRUE(MabGetAllMsgHeaders(stopped));
  EXPECT_EQ(stopped.MessagesJudged(), 0);
  EXPECT_EQ(Lines(stopped.FoldersRead), (std::vector<std::string>{"Home\\Top of Home"}))
      << "the root, walked before the stop, counts as read; Inbox does not";
}

}  // namespace
}  // namespace halvorn
