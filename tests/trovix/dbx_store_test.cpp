// The folder-file reader through its C interface, over the files that
// tests/data/dbx_writer.py lays out from the format's tables: well-formed
// files of every kind and shape, and hostile ones (cycles, overruns, claims
// beyond the file, a tree 100 000 levels deep). Each file comes with what the
// writer put in it; the reader must answer exactly that.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "trovix/trovix_exports.h"

namespace {

using halvorn::test::BytesFromHex;

// Runs a Python writer that lays out folder files, reads the expectation text it left beside each
// one, and holds the answers of the C interface against it. ReadDbxExpected parses an `.expect`
// file into DbxExpected, ExpectDbxText probes one text function over a range of buffer sizes, and
// OpenDescriptors lists /proc/self/fd so that a file left open shows as a difference between two
// snapshots. The main test takes each case through open, type, count, indexes outside the range,
// items and close. The other two cover null handles and refused paths, and the flags of the
// descriptor held while a file is open.
struct DbxExpectedItem {
  int Offset = 0;
  std::string Subject, Sender, Address, Text;
  // Set when the text field is "!": GetMsgText must then answer -1 and leave the buffer alone,
  // unlike an empty text, whose answer is 0.
  bool TextFails = false;
};

struct DbxExpected {
  bool Opens = false;
  int Type = -1;
  std::vector<DbxExpectedItem> Items;
};

// Fields are hex, so spaces and line ends in them survive the split on whitespace in
// ReadDbxExpected. An empty text would vanish in that split and comes as "-" instead. "!" gives an
// empty string too, and only `fails` tells the two apart.
std::string DbxHexField(const std::string& field, bool* fails = nullptr) {
  if (fails) *fails = field == "!";
  return field == "-" || field == "!" ? std::string() : BytesFromHex(field);
}

DbxExpected ReadDbxExpected(const std::string& path) {
  DbxExpected expected;
  std::istringstream in(halvorn::test::ReadFileBytes(path));
  std::string word;
  while (in >> word) {
    if (word == "open") {
      int v = 0;
      in >> v;
      expected.Opens = v != 0;
    } else if (word == "type") {
      in >> expected.Type;
    } else if (word == "item") {
      DbxExpectedItem item;
      std::string s, n, a, t;
      in >> item.Offset >> s >> n >> a >> t;
      item.Subject = DbxHexField(s);
      item.Sender = DbxHexField(n);
      item.Address = DbxHexField(a);
      item.Text = DbxHexField(t, &item.TextFails);
      expected.Items.push_back(item);
    }
  }
  return expected;
}

// Writes every case of the writer into `folder`; answers their names.
std::vector<std::string> WriteDbxCases(const std::string& folder) {
  halvorn::test::CommandResult r = halvorn::test::RunCommand(
      {halvorn::test::PythonPath(), halvorn::test::DataPath("dbx_writer.py"), folder});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  return halvorn::test::OutputLines(r.Output);
}

// One text function at every size that matters: 0, 1, length - 1, length,
// length + 1, and a NULL buffer. The bytes after `size` must stay untouched.
void ExpectDbxText(TGetTextFn fn, const char* name, void* handle, int index, const std::string& text) {
  SCOPED_TRACE(name);
  const int n = static_cast<int>(text.size());
  EXPECT_EQ(fn(handle, index, nullptr, 100), n);
  EXPECT_EQ(fn(handle, index, nullptr, 0), n);
  // The set drops sizes that coincide: an empty text is tried at 0 and 1 only.
  for (int size : std::set<int>{0, 1, n > 0 ? n - 1 : 0, n, n + 1}) {
    SCOPED_TRACE(size);
    // Eight guard bytes follow the claimed size, so a write past it shows without leaving the
    // allocation.
    std::string buffer(static_cast<std::size_t>(size) + 8, '\xAA');
    EXPECT_EQ(fn(handle, index, buffer.data(), size), n);
    // Padding first and cutting after covers both cases. For "abc", size 2 wants "ab" with no
    // terminator, size 3 wants "abc", and size 4 wants "abc" and one zero byte.
    std::string want = (text + std::string(static_cast<std::size_t>(size), '\0')).substr(0, static_cast<std::size_t>(size));
    EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(size)), want);
    EXPECT_EQ(buffer.substr(static_cast<std::size_t>(size)), std::string(8, '\xAA'));
  }
  std::string negative(4, '\xAA');
  // A negative size must count as no room at all, and the length is still answered.
  EXPECT_EQ(fn(handle, index, negative.data(), -5), n);
  EXPECT_EQ(negative, std::string(4, '\xAA'));
}

// The process's open descriptors but the listing's own.
std::set<std::string> OpenDescriptors() {
  std::set<std::string> names;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // The open directory has a descriptor itself, which the listing includes; its number can
    // differ between two calls and would upset the comparison.
    const std::string own = std::to_string(::dirfd(dir));
    while (dirent* e = ::readdir(dir))
      if (e->d_name != own) names.insert(e->d_name);
    ::closedir(dir);
  }
  return names;
}

TEST(DbxStoreTest, EveryWriterCaseAnswersWhatTheWriterPutIn) {
  halvorn::test::TempFolder folder;
  const std::vector<std::string> names = WriteDbxCases(folder.Path());
  // With few or no names the loop below would pass while testing next to nothing.
  ASSERT_GT(names.size(), 20u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const DbxExpected expected = ReadDbxExpected(folder.Sub(name + ".expect"));
    const std::set<std::string> before = OpenDescriptors();
    void* handle = OpenDbx(folder.Sub(name + ".dbx").c_str());
    ASSERT_EQ(handle != nullptr, expected.Opens);
    if (handle == nullptr) {
      EXPECT_EQ(OpenDescriptors(), before) << "a refused file stays open";
      continue;
    }
    EXPECT_EQ(GetType(handle), expected.Type);
    const int count = static_cast<int>(expected.Items.size());
    ASSERT_EQ(GetItemCount(handle), count);
    // The nearest indexes outside the range on both sides; for a file without items these are -1
    // and 0.
    for (int index : {-1, count}) {
      std::string untouched(4, '\xAA');
      EXPECT_EQ(GetIndex(handle, index), -1);
      for (TGetTextFn fn : {GetSubject, GetSender, GetSenderAddress, GetMsgText}) {
        EXPECT_EQ(fn(handle, index, untouched.data(), 4), -1);
        EXPECT_EQ(untouched, std::string(4, '\xAA'));
      }
    }
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const DbxExpectedItem& item = expected.Items[static_cast<std::size_t>(i)];
      ASSERT_EQ(GetIndex(handle, i), item.Offset);
      // Every size for the first messages and the last; the deep trees'
      // other messages by their offsets above.
      if (i >= 20 && i != count - 1) continue;
      ExpectDbxText(GetSubject, "GetSubject", handle, i, item.Subject);
      ExpectDbxText(GetSender, "GetSender", handle, i, item.Sender);
      ExpectDbxText(GetSenderAddress, "GetSenderAddress", handle, i, item.Address);
      if (item.TextFails) {
        std::string untouched(4, '\xAA');
        EXPECT_EQ(GetMsgText(handle, i, untouched.data(), 4), -1);
        EXPECT_EQ(untouched, std::string(4, '\xAA'));
      } else {
        ExpectDbxText(GetMsgText, "GetMsgText", handle, i, item.Text);
      }
    }
    CloseDbx(handle);
    EXPECT_EQ(OpenDescriptors(), before) << "CloseDbx leaves the file open";
  }
}

TEST(DbxStoreTest, NullHandlesAndFilesThatAreNotFolderFiles) {
  CloseDbx(nullptr);
  EXPECT_EQ(GetType(nullptr), -1);
  EXPECT_EQ(GetItemCount(nullptr), -1);
  EXPECT_EQ(GetIndex(nullptr, 0), -1);
  EXPECT_EQ(GetMsgText(nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(OpenDbx(nullptr), nullptr);

  halvorn::test::TempFolder folder;
  EXPECT_EQ(OpenDbx(folder.Sub("missing.dbx").c_str()), nullptr);
  EXPECT_EQ(OpenDbx(folder.Path().c_str()), nullptr) << "a folder";
  // A FIFO would block an ordinary open until a writer came.
  const std::string fifo = folder.Sub("fifo.dbx");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(OpenDbx(fifo.c_str()), nullptr);
}

TEST(DbxStoreTest, TheFileIsHeldReadOnlyAndCloseOnExec) {
  halvorn::test::TempFolder folder;
  halvorn::test::RunCommand({halvorn::test::PythonPath(), halvorn::test::DataPath("dbx_writer.py"),
                             folder.Path(), "text_kinds"});
  const std::string path = folder.Sub("text_kinds.dbx");
  const std::set<std::string> before = OpenDescriptors();
  void* handle = OpenDbx(path.c_str());
  ASSERT_NE(handle, nullptr);
  std::set<std::string> added;
  // The handle does not tell its descriptor, so it is found as the name that was not there before
  // the open. Exactly one must be new, or the number taken below could belong to something else.
  for (const std::string& name : OpenDescriptors())
    if (!before.count(name)) added.insert(name);
  ASSERT_EQ(added.size(), 1u);
  const int fd = std::stoi(*added.begin());
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // The access mode is a field of two bits and O_RDONLY is 0, so it has to be masked and compared;
  // testing it as a single bit would never succeed.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);

  CloseDbx(handle);
}

}  // namespace
