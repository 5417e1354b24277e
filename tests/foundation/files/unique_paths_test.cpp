#include "foundation/files/unique_paths.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/crypto/random_source.h"
#include "foundation/files/durability_batch.h"
#include "foundation/text/text_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::TempFolder;

// The part of a path after its last "/".
std::string FileNameOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// True when the file name is prefix + "(" + five letters or digits + ")" +
// extension.
bool HasSuffix(const std::string& fileName, const std::string& prefix,
               const std::string& extension) {
  if (fileName.size() != prefix.size() + kUniqueSuffixBytes + extension.size()) return false;
  if (fileName.compare(0, prefix.size(), prefix) != 0) return false;
  if (fileName.compare(fileName.size() - extension.size(), extension.size(), extension) != 0) {
    return false;
  }
  const std::string suffix = fileName.substr(prefix.size(), kUniqueSuffixBytes);
  if (suffix.front() != '(' || suffix.back() != ')') return false;
  for (std::size_t i = 1; i + 1 < suffix.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(suffix[i]);
    if (!IsLetterChar(c) && !IsDigitChar(c)) return false;
  }
  return true;
}

// What must hold for every file name handed out, whatever the input.
void ExpectSafeFileName(const std::string& folder, const std::string& path) {
  ASSERT_EQ(path.compare(0, folder.size() + 1, folder + "/"), 0) << path;
  const std::string fileName = path.substr(folder.size() + 1);
  EXPECT_FALSE(fileName.empty());
  EXPECT_NE(fileName, ".");
  EXPECT_NE(fileName, "..");
  EXPECT_LE(fileName.size(), kMaxFileNameBytes);
  for (unsigned char c : fileName) {
    EXPECT_TRUE(IsFileNameChar(c)) << "byte " << int(c) << " in " << fileName;
  }
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(folder));
}

TEST(GetUniquePathTest, ExistingFolderAlwaysGetsASuffixAndACleanName) {
  TempFolder dir;
  std::string path;
  GetUniquePath(dir.Path(), "my report: final", ".eml", path);
  // The plain name "my_report_final.eml" is free, yet a suffix is added.
  EXPECT_TRUE(HasSuffix(FileNameOf(path), "my_report_final", ".eml")) << path;
  EXPECT_EQ(path.substr(0, dir.Path().size() + 1), dir.Path() + "/");
  EXPECT_FALSE(std::filesystem::exists(path));

  GetUniquePath(dir.Path() + "/", "keep  spaces", ".htm", path, true);
  EXPECT_TRUE(HasSuffix(FileNameOf(path), "keep  spaces", ".htm")) << path;
  EXPECT_EQ(path.find("//"), std::string::npos) << "a trailing / is not doubled: " << path;
}

TEST(GetUniquePathTest, MissingFolderIsCreatedAndTheNameIsPlain) {
  TempFolder dir;
  const std::string folder = dir.Sub("a/b/c");
  std::string path;
  GetUniquePath(folder, "Full_Report Hello", ".htm", path);
  EXPECT_EQ(path, folder + "/Full_Report_Hello.htm");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(GetUniquePathTest, TakenNamesAreDrawnAgain) {
  TempFolder dir;
  std::string first;
  SeedRandomForThisThread(42);
  GetUniquePath(dir.Path(), "msg", ".eml", first);
  ASSERT_TRUE(test::WriteFileBytes(first, "x"));

  // The same draw comes first again, finds the file and draws once more.
  std::string second;
  SeedRandomForThisThread(42);
  GetUniquePath(dir.Path(), "msg", ".eml", second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(std::filesystem::exists(second));

  // A link that leads nowhere counts as taken: writing through it would
  // create a file somewhere else.
  ASSERT_EQ(::unlink(first.c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("nowhere/target").c_str(), first.c_str()), 0);
  std::string third;
  SeedRandomForThisThread(42);
  GetUniquePath(dir.Path(), "msg", ".eml", third);
  EXPECT_NE(third, first);
}

// A rename target passes over the names a batch has staged, but not over a
// file on the disk: the rename that uses it never replaces one and draws
// again. A missing folder is made as for GetUniquePath.
TEST(GetUniquePathTest, RenameTargetsPassOverStagedNamesOnly) {
  TempFolder dir;
  std::string first;
  SeedRandomForThisThread(42);
  DrawRenameTarget(dir.Path(), "msg", ".eml", first);
  EXPECT_TRUE(HasSuffix(FileNameOf(first), "msg", ".eml")) << first;
  ASSERT_TRUE(test::WriteFileBytes(first, "x"));
  std::string again;
  SeedRandomForThisThread(42);
  DrawRenameTarget(dir.Path(), "msg", ".eml", again);
  EXPECT_EQ(again, first);

  TDurabilityBatch batch;
  std::string error;
  std::string staged;
  SeedRandomForThisThread(43);
  DrawRenameTarget(dir.Path(), "msg", ".eml", staged);
  ASSERT_TRUE(batch.StageWrite(staged, "z", 0600, false, nullptr, error) != nullptr) << error;
  std::string around;
  SeedRandomForThisThread(43);
  DrawRenameTarget(dir.Path(), "msg", ".eml", around);
  EXPECT_NE(around, staged);
  EXPECT_EQ(batch.Commit(), "");

  const std::string folder = dir.Sub("x/y");
  std::string made;
  DrawRenameTarget(folder, "Some subject", ".eml", made);
  EXPECT_EQ(made, folder + "/Some_subject.eml");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(GetUniquePathTest, EmptyFolderMeansTheTemporaryFolder) {
  TempFolder dir;
  test::ScopedEnv tmp("TMPDIR", dir.Path());
  std::string path;
  GetUniquePath("", "QuorvantisIn", ".tmp", path);
  EXPECT_TRUE(HasSuffix(FileNameOf(path), "QuorvantisIn", ".tmp")) << path;
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(dir.Path()));
}

// Subjects and attachment names are written by strangers: nothing they hold
// may lead the path out of the folder, name the folder itself or be refused
// by the file system for its length.
TEST(GetUniquePathTest, HostileNamesStayInsideTheFolder) {
  struct Row {
    std::string name;
    std::string extension;
    bool keepSpaces;
  };
  const Row rows[] = {
      {"", "", false},
      {".", "", false},
      {"..", "", false},
      {".", ".", false},
      {"..", "", true},
      {"../../etc/passwd", "", false},
      {"..\\..\\boot.ini", ".eml", false},
      {"a/b/c", "/../x", false},
      {std::string("\0..\0", 4), "", false},
      {"\r\n..\t", "", false},
      {"\xE9\xE8\xFF", "", false},  // every byte removed
      {std::string(300, 'a'), ".eml", false},
      {std::string(300, ' '), ".eml", true},
      {std::string(1000, '.'), "", false},
      {"name", std::string(400, 'e'), false},
      {"name", "." + std::string(100, '/') + "..", false},
      {std::string(254, 'x'), ".", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("name of " + std::to_string(row.name.size()) +
                 " bytes: " + row.name.substr(0, 40) + " ext " + row.extension.substr(0, 40));
    TempFolder existing;
    std::string path;
    GetUniquePath(existing.Path(), row.name, row.extension, path, row.keepSpaces);
    ExpectSafeFileName(existing.Path(), path);

    TempFolder parent;
    const std::string fresh = parent.Sub("new");
    GetUniquePath(fresh, row.name, row.extension, path, row.keepSpaces);
    ExpectSafeFileName(fresh, path);
    // The path must be usable: a file can be created there.
    EXPECT_TRUE(test::WriteFileBytes(path, "x")) << path;
  }
}

TEST(GetUniquePathTest, LongNamesAreCutToLeaveRoomForSuffixAndExtension) {
  std::string name;
  std::string extension;
  CleanUniquePathParts(std::string(300, 'a'), ".eml", false, name, extension);
  EXPECT_EQ(extension, ".eml");
  EXPECT_EQ(name, std::string(kMaxFileNameBytes - kUniqueSuffixBytes - 4, 'a'));

  CleanUniquePathParts("a b", "." + std::string(100, 'x'), false, name, extension);
  EXPECT_EQ(name, "a_b");
  EXPECT_EQ(extension.size(), kMaxUniqueExtensionBytes);
}

// Cleaning keeps exactly the bytes IsFileNameChar takes, in order, and makes
// a blank "_" unless blanks are kept: every byte, in the name and in the
// extension.
TEST(GetUniquePathTest, CleaningKeepsTheFileNameBytesInOrder) {
  std::string every;
  for (int c = 255; c >= 0; --c) every += static_cast<char>(c);
  for (const bool keepSpaces : {false, true}) {
    SCOPED_TRACE(keepSpaces);
    std::string expected;
    for (const char c : every) {
      const auto u = static_cast<unsigned char>(c);
      if (u == ' ' && !keepSpaces)
        expected += '_';
      else if (IsFileNameChar(u))
        expected += c;
    }
    std::string name;
    std::string extension;
    CleanUniquePathParts(every, every.substr(0, 40), keepSpaces, name, extension);
    std::string extensionExpected;
    for (const char c : every.substr(0, 40))
      if (IsFileNameChar(static_cast<unsigned char>(c))) extensionExpected += c;
    EXPECT_EQ(extension, extensionExpected.substr(0, kMaxUniqueExtensionBytes));
    EXPECT_EQ(name, expected.substr(0, kMaxFileNameBytes - kUniqueSuffixBytes - extension.size()));
    // Appended to a path begun, the name is the same and the front stays.
    std::string appended = "folder/";
    AppendCleanUniqueName(every, extension.size(), keepSpaces, appended);
    EXPECT_EQ(appended, "folder/" + name);
  }
}

// A name never begins with a dot or a blank (no hidden files); a name
// cleaned piece by piece (a fixed front, then a subject) is the whole name
// cleaned: dots and blanks inside it stay.
TEST(GetUniquePathTest, NamesNeverBeginWithADotButPiecesKeepTheirs) {
  const std::pair<std::string, std::string> rows[] = {
      {".profile tips", "profile_tips"}, {". .x", "x"},  {"*/.hidden", "hidden"},
      {" \t..", ""},                     {"a..b", "a..b"}, {"\x01 .\x7f.z", "z"},
  };
  for (const auto& [subject, clean] : rows) {
    SCOPED_TRACE(subject);
    std::string name;
    std::string extension;
    CleanUniquePathParts(subject, ".eml", false, name, extension);
    EXPECT_EQ(name, clean);
    // After a front the subject's dots and blanks are inside the name.
    std::string whole;
    CleanUniquePathParts("Front " + subject, ".htm", false, whole, extension);
    std::string pieces = "folder/";
    AppendCleanUniqueName("Front ", extension.size(), false, pieces);
    AppendCleanUniqueName(subject, extension.size() + pieces.size() - 7, false, pieces, true);
    EXPECT_EQ(pieces, "folder/" + whole);
    EXPECT_EQ(whole.rfind("Front_", 0), 0u);
  }
}

TEST(GetUniquePathTest, UncreatableFolderStillYieldsAPath) {
  TempFolder dir;
  ASSERT_TRUE(test::WriteFileBytes(dir.Sub("file"), "x"));
  std::string path;
  GetUniquePath(dir.Sub("file/sub"), "name", ".eml", path);
  EXPECT_EQ(path, dir.Sub("file/sub/name.eml"));
}

}  // namespace
}  // namespace halvorn
