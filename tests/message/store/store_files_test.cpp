#include "message/store/store_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "message/email_msg_fakes.h"
#include "message/store/partial_messages.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

// A fresh install folder for each test.
class StoreFilesTest : public test::MessageFolderTest {};

bool IsOneOfTheStoreFolders(const std::string& folder) {
  const std::vector<std::string> folders = StoreFolders(kSingleUserName);
  return std::find(folders.begin(), folders.end(), folder) != folders.end();
}

// Every path the store composes lies in one of its folders (which the
// program creates and Recover cleans), and each kind of file is named as
// older versions named it: files written before load unchanged.
TEST_F(StoreFilesTest, EveryComposedPathLiesInAStoreFolderUnderItsOldName) {
  const std::string user = kSingleUserName;
  struct TCase {
    const char* What;
    std::string Path;
    std::string Folder;
    std::string Name;  // a "*" stands for what a new file's name adds
  };
  const std::string partials = StorePartialsFolder(user);
  const TCase cases[] = {
      {"side record", SideRecordPath(4711), SideRecordFolder(), "4711.dat"},
      {"queued message", NewMessageFilePath(QueueDescription(kPendholdQueue).Folder(user), "Hi"),
       GetPendholdDir(user), "Hi*.eml"},
      {"backup", NewBackupPath(user, "Offer"), GetBackupsDir(user), "Offer*.eml"},
      {"report", NewReportPath(user, "Full_ReportOffer"), GetReportsDir(user),
       "Full_ReportOffer*.htm"},
      {"named backup", StoreFilePath(TStoreFileKind::Backup, user, "b.eml"), GetBackupsDir(user),
       "b.eml"},
      {"named report", StoreFilePath(TStoreFileKind::Report, user, "r.htm"), GetReportsDir(user),
       "r.htm"},
      {"piece", PieceFilePath(partials, "id=64x", 3, 12), partials, "id=64x(0003)of(0012).eml"},
      {"piece, folder with a slash", PieceFilePath(partials + "/", "id", 1, 1), partials,
       "id(0001)of(0001).eml"},
      {"joined message", JoinedFilePath(partials, "id=64x"), partials, "id=64x.joined"},
      {"relay probe copy", NewMessageFilePath(RelayProbesFolder(user), "Probe"),
       GetRelayProbesDir(user), "Probe*.eml"},
      {"relayed spam copy", NewMessageFilePath(RelaySpamFolder(user), "Spam"),
       GetRelaySpamDir(user), "Spam*.eml"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_TRUE(IsOneOfTheStoreFolders(c.Folder));
    EXPECT_EQ(fs::path(c.Path).parent_path().lexically_normal(),
              fs::path(c.Folder).lexically_normal());
    // A new file's name: the stem, what makes it free, the extension.
    const std::string name = fs::path(c.Path).filename().string();
    const std::size_t star = c.Name.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(name, c.Name);
    } else {
      EXPECT_EQ(name.substr(0, star), c.Name.substr(0, star));
      EXPECT_TRUE(name.ends_with(c.Name.substr(star + 1))) << name;
    }
  }
  for (int i = 0; i < kQueueCount; ++i)
    EXPECT_TRUE(IsOneOfTheStoreFolders(QueueDescription(i).Folder(user))) << i;
  // The split-message store names its pieces through here.
  EXPECT_EQ(PartialMessageFileName("a b", 2, 10000),
            PieceFileName(EncodePartialMessageId("a b"), 2, 10000));
  // The journal lies beside the queues, not in one of them: a queue never
  // loads it.
  EXPECT_FALSE(IsOneOfTheStoreFolders(StoreJournalFolder(user)));
  EXPECT_EQ(fs::path(StoreJournalFolder(user)).parent_path(),
            fs::path(QueueDescription(0).Folder(user)).parent_path());
}

// A new file's path never names a file already there.
TEST_F(StoreFilesTest, ANewPathIsFree) {
  const std::string folder = GetTrashDir(kSingleUserName);
  const std::string first = NewMessageFilePath(folder, "Twice");
  ASSERT_TRUE(test::WriteFileBytes(first, "x"));
  const std::string second = NewMessageFilePath(folder, "Twice");
  EXPECT_NE(second, first);
  EXPECT_EQ(fs::path(second).extension(), ".eml");
  EXPECT_EQ(NewMessageFilePath("", "Twice"), "");
}

// A backup or report is found by its bare name in its own folder only: a
// name a link or a damaged side record gives that could leave the folder,
// and a symbolic link in the file's place, find nothing.
TEST_F(StoreFilesTest, ABackupOrReportIsFoundByItsBareNameOnly) {
  const std::string user = kSingleUserName;
  const std::string backups = GetBackupsDir(user);
  const std::string reports = GetReportsDir(user);
  ASSERT_TRUE(test::WriteFileBytes(backups + "/kept.eml", "From: a@b\r\n\r\nbody\r\n"));
  ASSERT_TRUE(test::WriteFileBytes(reports + "/Full_Report.htm", "<html></html>"));
  ASSERT_TRUE(test::WriteFileBytes(GetUserDir(user) + "/outside.eml", "secret"));
  fs::create_symlink(GetUserDir(user) + "/outside.eml", backups + "/linked.eml");
  std::string bytes;
  EXPECT_TRUE(ReadStoreFile(TStoreFileKind::Backup, user, "kept.eml", bytes));
  EXPECT_EQ(bytes, "From: a@b\r\n\r\nbody\r\n");
  EXPECT_TRUE(ReadStoreFile(TStoreFileKind::Report, user, "Full_Report.htm", bytes));
  EXPECT_EQ(bytes, "<html></html>");
  EXPECT_EQ(ExistingStoreFilePath(TStoreFileKind::Backup, user, "kept.eml"), backups + "/kept.eml");
  // The limit: a file above it is not read; its head is.
  EXPECT_FALSE(ReadStoreFile(TStoreFileKind::Backup, user, "kept.eml", bytes, 4));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(ReadStoreFileHead(TStoreFileKind::Backup, user, "kept.eml", 4, bytes));
  EXPECT_EQ(bytes, "From");
  EXPECT_TRUE(ReadStoreFileHead(TStoreFileKind::Backup, user, "kept.eml", 1000, bytes));
  EXPECT_EQ(bytes, "From: a@b\r\n\r\nbody\r\n");
  const std::string refused[] = {"",
                                 ".",
                                 "..",
                                 "../outside.eml",
                                 "a/b.eml",
                                 "..\\outside.eml",
                                 "bad\x01.eml",
                                 std::string(256, 'n'),
                                 "linked.eml",
                                 "Full_Report.htm" /* a report, asked as a backup */};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(StoreFileExists(TStoreFileKind::Backup, user, name));
    EXPECT_EQ(ExistingStoreFilePath(TStoreFileKind::Backup, user, name), "");
    bytes = "left over";
    EXPECT_FALSE(ReadStoreFile(TStoreFileKind::Backup, user, name, bytes));
    EXPECT_TRUE(bytes.empty());
    bytes = "left over";
    EXPECT_FALSE(ReadStoreFileHead(TStoreFileKind::Backup, user, name, 100, bytes));
    EXPECT_TRUE(bytes.empty());
  }
  EXPECT_EQ(StoreFilePath(TStoreFileKind::Report, user, "../outside.eml"), "");
  EXPECT_EQ(StoreFilePath(TStoreFileKind::Report, user, "a\\b"), "");
}

}  // namespace
}  // namespace halvorn
