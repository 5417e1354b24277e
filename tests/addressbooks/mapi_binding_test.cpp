#include "addressbooks/mapi_binding.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/mapi_fake.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

TEST(MapiResults, CodesAreNamedAndCheckedBySeverity) {
  struct Row {
    std::uint32_t code;
    int severity;
    bool error;
    bool raises;
    const char* text;  // the error's text
  } rows[] = {
      {0x00000000, 10, false, false, ""},
      {0x00040380, 10, false, false, ""},
      {0x8004010F, 10, true, true, "Session.Logoff failed with MAPI_E_NOT_FOUND"},
      {0x8004010F, 9, true, false, ""},
      {0x80040113, 1, true, false, ""},
      {0x80041234, 10, true, true, "Session.Logoff failed with 0x80041234"},
      {0x00000001, 10, true, true, "Session.Logoff failed with S_FALSE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    if (row.raises) {
      try {
        CheckMapiResult("Session.Logoff", row.code, row.severity);
        ADD_FAILURE() << "nothing raised";
      } catch (const EMapiError& e) {
        EXPECT_EQ(std::string(e.what()), row.text);
        EXPECT_EQ(e.Code, row.code);
      }
    } else {
      EXPECT_EQ(CheckMapiResult("Session.Logoff", row.code, row.severity), row.error);
    }
  }
  std::string name;
  EXPECT_FALSE(MapiResultName(0xDEADBEEF, name));
  EXPECT_EQ(name, "Unknown 0xDEADBEEF");
  EXPECT_TRUE(MapiResultName(0x8004060B, name));
  EXPECT_EQ(name, "MAPI_E_FOLDER_CYCLE");
}

TEST(MapiResults, EveryPublishedNameIsKnownOnce) {
  // The 81 names, each found under exactly one code.
  std::set<std::string> names;
  for (std::uint32_t facility : {0x00000000u, 0x00040000u, 0x80000000u, 0x80040000u, 0x80070000u})
    for (std::uint32_t low = 0; low < 0x10000; ++low) {
      std::string name;
      if (MapiResultName(facility | low, name)) {
        EXPECT_TRUE(names.insert(name).second) << name;
      }
    }
  EXPECT_EQ(names.size(), 81u);
}

TEST(MapiResults, OutlookIsTheDefaultMailProgramOnlyWhenThePrefixSaysSo) {
  struct Row {
    const char* machineKeys;  // Python dict of system.reg's keys
    bool outlook;
  } rows[] = {
      {"{'Software\\\\Clients\\\\Mail': {'': 'Microsoft Outlook'}}", true},
      {"{'Software\\\\Wow6432Node\\\\Clients\\\\Mail': {'': 'OUTLOOK express'}}", true},
      {"{'Software\\\\Clients\\\\Mail': {'': 'Mozilla Thunderbird'}}", false},
      {"{'Software\\\\Clients\\\\Mail': {'Other': 'Outlook'}}", false},
      {"{}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.machineKeys);
    test::TempFolder temp;
    const test::CommandResult made = test::RunPythonModule(
        "wine_registry", "wr", std::string("wr.make_prefix(sys.argv[2], {}, ") + row.machineKeys + ")\n", {},
        {temp.Path()});
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    test::ScopedEnv prefix("WINEPREFIX", temp.Path());
    EXPECT_EQ(IsOutlookDefaultMailClient(), row.outlook);
  }
  test::TempFolder empty;
  test::ScopedEnv prefix("WINEPREFIX", empty.Sub("none"));
  EXPECT_FALSE(IsOutlookDefaultMailClient());
}

// ---------------------------------------------------------------------------
// The binding and the walks, over the fake library.

using test::TFakeMapiFolder;
using test::TFakeMapiLibrary;
using test::TFakeMapiMessage;
using test::TFakeMapiProfile;
using test::TFakeMapiStore;

std::string RaisedText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class MapiWalkTest : public ::testing::Test {
 protected:
  MapiWalkTest() : FMapi(std::make_shared<TFakeMapiLibrary>()) { SetMapiLibrary(FMapi); }
  ~MapiWalkTest() override { SetMapiLibrary(nullptr); }

  // Initialises, runs, uninitialises; then every buffer and session is back.
  void Initialised(const std::function<void()>& body) {
    ASSERT_EQ(MapiLoadAndInitialize(nullptr), 0);
    body();
    MapiUninitializeAndFree();
    EXPECT_EQ(FMapi->Leftovers(), "");
    EXPECT_EQ(FMapi->References, 0);
  }

  // The first store of a new profile.
  TFakeMapiStore& AddProfile(const std::string& name) {
    FMapi->Profiles.push_back({name, {TFakeMapiStore{"Store of " + name}}, {}});
    FMapi->Profiles.back().Stores[0].Root->Name = "Top of " + name;
    return FMapi->Profiles.back().Stores[0];
  }

  // The names of the folders the walk visits, in order.
  std::vector<std::string> VisitedFolders(int depth) {
    std::vector<std::string> names;
    IterateProfiles([&](const std::shared_ptr<IMapiSession>& session, const std::string&) {
      IterateMsgStores(*session, [&](const std::shared_ptr<IMapiMsgStore>& store) {
        IterateFolders(*store, depth, [&](const std::shared_ptr<IMapiFolder>& folder) {
          TMapiBufferHolder<TMapiPropArray> values;
          folder->GetProps(nullptr, 0, &values.Out());
          names.push_back(values->Values[0].Bytes);
          return false;
        });
        return false;
      });
      return false;
    });
    return names;
  }

  std::shared_ptr<TFakeMapiLibrary> FMapi;
};

TEST_F(MapiWalkTest, LoadingInitialisesOnceAndAnAbsentLibraryIsNeverReached) {
  EXPECT_TRUE(MapiReachable());
  EXPECT_EQ(FMapi->References, 0) << "probing lets go of the library again";
  EXPECT_EQ(RaisedText(MapiUninitializeAndFree), "Forgot to call MAPIInitialize");
  ASSERT_EQ(MapiLoadAndInitialize(nullptr), 0);
  ASSERT_EQ(MapiLoadAndInitialize(nullptr), 0);
  EXPECT_EQ(FMapi->Initialisations, 1) << "a loaded library is not initialised again";
  MapiUninitializeAndFree();
  EXPECT_EQ(FMapi->Uninitialisations, 1);
  EXPECT_EQ(FMapi->References, 0);
  EXPECT_EQ(RaisedText(MapiUninitializeAndFree), "Forgot to call MAPIInitialize");
  std::shared_ptr<IMapiSession> session;
  EXPECT_EQ(RaisedText([&] { MapiLogonEx(0, "p", "", kMapiLogonFlags, session); }),
            "Forgot to call MAPIInitialize");

  FMapi->InitializeResult = kMapiECallFailed;
  EXPECT_EQ(MapiLoadAndInitialize(nullptr), static_cast<int>(kMapiECallFailed));
  EXPECT_EQ(FMapi->References, 0) << "a failed initialisation lets go of the library";
  FMapi->InitializeResult = 0;
  FMapi->MissingEntryPoints = {"MAPIInitialize"};
  EXPECT_EQ(MapiLoadAndInitialize(nullptr), 1);
  EXPECT_EQ(FMapi->References, 0);

  FMapi->Present = false;
  EXPECT_FALSE(MapiReachable());
  EXPECT_EQ(MapiLoadAndInitialize(nullptr), 1);
  SetMapiLibrary(nullptr);
  EXPECT_FALSE(MapiReachable()) << "the program's own provider loads nothing";
  EXPECT_EQ(MapiLoadAndInitialize(nullptr), 1);
}

TEST_F(MapiWalkTest, AMissingEntryPointIsRaisedByName) {
  const struct {
    const char* entry;
    std::function<void()> call;
  } rows[] = {
      {"MAPILogonEx",
       [] {
         std::shared_ptr<IMapiSession> session;
         MapiLogonEx(0, "p", "", kMapiLogonFlags, session);
       }},
      {"MAPIAllocateBuffer",
       [] {
         TMapiTagArray* tags = nullptr;
         MapiAllocateBuffer(1, tags);
       }},
      {"MAPIFreeBuffer", [] { MapiFreeBuffer(nullptr); }},
      {"MAPIAdminProfiles",
       [] {
         std::shared_ptr<IMapiProfAdmin> admin;
         MapiAdminProfiles(0, admin);
       }},
      {"MAPIUninitialize", [] { MapiUninitializeAndFree(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    FMapi->MissingEntryPoints = {row.entry};
    ASSERT_EQ(MapiLoadAndInitialize(nullptr), 0);
    EXPECT_EQ(RaisedText(row.call), std::string("Entrypoint ") + row.entry + " not found in mapi32.dll");
    FMapi->MissingEntryPoints.clear();
    MapiUninitializeAndFree();
  }
}

TEST_F(MapiWalkTest, ProfilesAreVisitedInOrderPassingOverFailuresAndEverySessionIsLoggedOff) {
  for (const char* name : {"Alpha", "Broken", "Raising", "Delta"}) AddProfile(name);
  FMapi->Fail = {"LogonEx Broken"};
  Initialised([&] {
    std::vector<std::string> visited;
    const TMapiResult result = IterateProfiles([&](const std::shared_ptr<IMapiSession>&, const std::string& name) {
      visited.push_back(name);
      if (name == "Raising") throw EMapiError("deep failure", kMapiECallFailed);
      return false;
    });
    EXPECT_EQ(visited, (std::vector<std::string>{"Alpha", "Raising", "Delta"}));
    EXPECT_EQ(result, kMapiETooComplex) << "a profile that raised is reported, the others still walked";
    EXPECT_EQ(FMapi->SessionsOpened, 3);

    visited.clear();
    EXPECT_EQ(IterateProfiles([&](const std::shared_ptr<IMapiSession>&, const std::string& name) {
                visited.push_back(name);
                return true;
              }),
              kMapiEUserCancel);
    EXPECT_EQ(visited, (std::vector<std::string>{"Alpha"}));

    // Without a profile table the walk says so instead of raising.
    FMapi->Fail = {"GetProfileTable"};
    visited.clear();
    EXPECT_EQ(IterateProfiles([&](const std::shared_ptr<IMapiSession>&, const std::string& name) {
                visited.push_back(name);
                return false;
              }),
              kMapiETooComplex);
    EXPECT_TRUE(visited.empty());
  });
}

TEST_F(MapiWalkTest, FoldersAreVisitedDepthFirstDownToTheGivenDepth) {
  TFakeMapiStore& store = AddProfile("P");
  TFakeMapiFolder& inbox = store.Root->Add("Inbox");
  inbox.Add("Friends").Add("Close friends");
  inbox.Add("Lists");
  store.Root->Add("Sent Items");
  // A chain 102 levels deep below a folder of its own.
  TFakeMapiFolder* level = &store.Root->Add("Deep 1");
  for (int i = 2; i <= 102; ++i) level = &level->Add("Deep " + std::to_string(i));
  Initialised([&] {
    const std::vector<std::string> names = VisitedFolders(100);
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
              (std::vector<std::string>{"Top of P", "Inbox", "Friends", "Close friends", "Lists", "Sent Items"}));
    EXPECT_EQ(names.back(), "Deep 100") << "folders deeper than 100 levels below the root are not visited";
    EXPECT_EQ(names.size(), 106u);
    EXPECT_EQ(VisitedFolders(1), (std::vector<std::string>{"Top of P", "Inbox", "Sent Items", "Deep 1"}));
  });
}

TEST_F(MapiWalkTest, AStopComesBackUpThroughEveryLevel) {
  TFakeMapiStore& store = AddProfile("P");
  TFakeMapiFolder& inbox = store.Root->Add("Inbox");
  for (int i = 0; i < 4; ++i) inbox.Messages.push_back({"Subject: " + std::to_string(i) + "\r\n"});
  inbox.Messages[1].ObjectType = 7;  // not a message: passed over
  AddProfile("Q").Root->Add("Inbox");
  Initialised([&] {
    std::vector<std::pair<int, int>> seen;  // (index, count)
    std::vector<std::string> profiles;
    const TMapiResult result =
        IterateProfiles([&](const std::shared_ptr<IMapiSession>& session, const std::string& name) {
          profiles.push_back(name);
          const TMapiResult stores = IterateMsgStores(*session, [&](const std::shared_ptr<IMapiMsgStore>& s) {
            return IterateFolders(*s, 100, [&](const std::shared_ptr<IMapiFolder>& folder) {
                     return IterateMsgs(*folder, [&](const std::shared_ptr<IMapiMessage>&, int count, int index) {
                              seen.emplace_back(index, count);
                              return index == 2;
                            }) == kMapiEUserCancel;
                   }) == kMapiEUserCancel;
          });
          return stores == kMapiEUserCancel;
        });
    EXPECT_EQ(result, kMapiEUserCancel);
    EXPECT_EQ(profiles, (std::vector<std::string>{"P"}));
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 4}, {2, 4}}));
  });
}

TEST_F(MapiWalkTest, SubFoldersAreFoundByExactNameAndHeadersReadWhenPresent) {
  TFakeMapiStore& store = AddProfile("P");
  store.Root->Add("sent items");
  TFakeMapiFolder& sentItems = store.Root->Add("Archive").Add("Sent Items");
  sentItems.Messages.push_back({"From: a@example.com\r\n"});
  sentItems.Messages.push_back({"", false});
  Initialised([&] {
    IterateProfiles([&](const std::shared_ptr<IMapiSession>& session, const std::string&) {
      IterateMsgStores(*session, [&](const std::shared_ptr<IMapiMsgStore>& s) {
        std::shared_ptr<IMapiFolder> root;
        EXPECT_EQ(GetRootFolderForMsgStore(*s, root), 0u);
        std::shared_ptr<IMapiFolder> found;
        EXPECT_EQ(GetSubFolderByDisplayName("Sent Items", *root, found), 0u);
        EXPECT_NE(found, nullptr) << "the name is matched at any depth, with its case";
        std::shared_ptr<IMapiFolder> none;
        EXPECT_EQ(GetSubFolderByDisplayName("Drafts", *root, none), 0u);
        EXPECT_EQ(none, nullptr);
        std::vector<std::string> headers;
        IterateMsgs(*found, [&](const std::shared_ptr<IMapiMessage>& message, int, int) {
          std::string text = "untouched";
          headers.push_back(GetTransportHeaders(*message, text) ? text : "none");
          return false;
        });
        EXPECT_EQ(headers, (std::vector<std::string>{"From: a@example.com\r\n", "none"}));
        return false;
      });
      return false;
    });
  });
}

}  // namespace
}  // namespace halvorn
