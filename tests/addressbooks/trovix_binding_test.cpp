// The program's binding of the folder-file library: where it finds the
// library, in which order, and how it fetches a message's header through the
// library's copy convention. The expected headers come from the texts the
// fixture writer was given, not from the library.
#include "addressbooks/trovix_binding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using halvorn::test::RunCommand;
using halvorn::test::TempFolder;

// A message store holding one message per text, written by the fixture writer.
void WriteTrovixStore(const std::string& path, const std::vector<std::string>& texts) {
  std::string input;
  for (const std::string& text : texts) input += halvorn::test::HexOf(text) + "\n";
  halvorn::test::CommandResult r = halvorn::test::RunPythonModule(
      "dbx_writer", "w",
      "texts = [{'text': bytes.fromhex(l.strip())} for l in sys.stdin if l.strip()]\n"
      "f, _ = w.message_store(texts)\n"
      "open(sys.argv[2], 'wb').write(f.bytes())\n",
      input, {path});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
}

// What the scan keeps of a message: through the first CR of the first
// CR LF CR LF, or all of it.
std::string TrovixExpectedHeader(const std::string& text) {
  const std::size_t end = text.find("\r\n\r\n");
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

// Run by the loading-order test in a child process of its own, where
// LD_LIBRARY_PATH is read at start: prints the file the binding loaded, or
// "none" with what the binding answers without the library.
TEST(TrovixBindingChild, ReportsTheLoadedLibrary) {
  const char* folder = std::getenv("HALVORN_TROVIX_PROGRAM_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "run by TrovixBinding.FindsTheLibraryInItsOrder";
  halvorn::SetTrovixProgramFolderForTests(folder);
  // The test program's start points HALVORN_HOME into the build tree.
  ::setenv("HALVORN_HOME", std::getenv("HALVORN_TROVIX_INSTALL_FOLDER"), 1);
  halvorn::ResetFolderCachesForTests();
  if (halvorn::LoadTrovixLibrary()) {
    std::printf("loaded %s\n", halvorn::TrovixLibraryPath().c_str());
  } else {
    std::string text = "kept";
    void* handle = halvorn::TrovixOpenDbx("/nonexistent.dbx");
    std::printf("none %d %d %d %s\n", handle == nullptr, halvorn::TrovixGetItemCount(nullptr),
                halvorn::TrovixGetMsgText(nullptr, 0, text), text.c_str());
  }
}

TEST(TrovixBinding, FindsTheLibraryInItsOrder) {
  TempFolder root;
  const std::string own = root.Sub("program"), system = root.Sub("system"), install = root.Sub("home");
  struct Row {
    bool Own, System, Install;
    std::string Expected;
  };
  const Row rows[] = {
      {true, true, true, "loaded " + own + "/libtrovix.so"},
      {false, true, true, "loaded " + system + "/libtrovix.so"},
      {false, false, true, "loaded " + install + "/libtrovix.so"},
      {true, false, false, "loaded " + own + "/libtrovix.so"},
      {false, false, false, "none 1 -1 0 kept"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Expected);
    for (const std::string& folder : {own, system, install}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    if (row.Own) fs::copy_file(HALVORN_TROVIX_LIBRARY, own + "/libtrovix.so");
    if (row.System) fs::copy_file(HALVORN_TROVIX_LIBRARY, system + "/libtrovix.so");
    if (row.Install) fs::copy_file(HALVORN_TROVIX_LIBRARY, install + "/libtrovix.so");
    halvorn::test::CommandResult r = RunCommand(
        {"env", "LD_LIBRARY_PATH=" + system, "HALVORN_TROVIX_INSTALL_FOLDER=" + install,
         "HALVORN_TROVIX_PROGRAM_FOLDER=" + own, fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=TrovixBindingChild.ReportsTheLoadedLibrary"});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_NE(r.Output.find(row.Expected + "\n"), std::string::npos) << r.Output;
  }
}

TEST(TrovixBinding, HeadersGrowingTheBufferGiveWhatOneLargeReadGives) {
  // The buffer starts at 2000 bytes and doubles: the header's end placed at
  // every position around each growth, in messages just shorter and longer
  // than each buffer, and messages without an empty line.
  std::vector<std::string> texts;
  auto message = [](std::size_t headerEnd, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; text.size() < headerEnd; ++i) text += static_cast<char>('a' + i % 26);
    text.resize(headerEnd);
    if (headerEnd + 4 <= length) text += "\r\n\r\n";
    while (text.size() < length) text += "body\r\n";
    text.resize(length);
    return text;
  };
  for (std::size_t growth : {std::size_t{2000}, std::size_t{4000}, std::size_t{8000}}) {
    for (std::size_t at = growth - 6; at <= growth + 2; ++at) texts.push_back(message(at, growth + 3000));
    for (std::size_t length : {growth - 1, growth, growth + 1}) texts.push_back(message(length, length));
  }
  texts.push_back(message(2200, 2500));  // found by the second read
  texts.push_back(message(50000, 50000));  // no empty line: all of it
  texts.push_back(std::string("\r\n\r\nbody"));
  texts.push_back(std::string("Subject: x\r\n\r\n\r\n\r\n"));
  texts.push_back(std::string("no\rend\r\n\r"));
  TempFolder folder;
  const std::string path = folder.Sub("inbox.dbx");
  WriteTrovixStore(path, texts);

  halvorn::SetTrovixProgramFolderForTests(fs::path(HALVORN_TROVIX_LIBRARY).parent_path().string());
  ASSERT_TRUE(halvorn::LoadTrovixLibrary());
  void* handle = halvorn::TrovixOpenDbx(path);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(halvorn::TrovixGetItemCount(handle), static_cast<int>(texts.size()));
  for (int i = 0; i < static_cast<int>(texts.size()); ++i) {
    SCOPED_TRACE(i);
    std::string header;
    ASSERT_TRUE(halvorn::TrovixGetMsgText(handle, i, header));
    EXPECT_EQ(header, TrovixExpectedHeader(texts[static_cast<std::size_t>(i)]));
    // A text handed in longer than the first buffer sets the first size.
    std::string big(9000, 'x');
    ASSERT_TRUE(halvorn::TrovixGetMsgText(handle, i, big));
    EXPECT_EQ(big, header);
  }
  std::string beyond = "x";
  EXPECT_FALSE(halvorn::TrovixGetMsgText(handle, static_cast<int>(texts.size()), beyond));
  EXPECT_EQ(beyond, "");
  halvorn::TrovixCloseDbx(handle);
  EXPECT_EQ(handle, nullptr);
  halvorn::TrovixCloseDbx(handle);  // a second close does nothing
  halvorn::UnloadTrovixLibrary();
  EXPECT_EQ(halvorn::TrovixLibraryPath(), "");
}

TEST(TrovixBinding, AnUnreadableMessageEmptiesTheText) {
  TempFolder folder;
  halvorn::test::CommandResult r = RunCommand(
      {halvorn::test::PythonPath(), halvorn::test::DataPath("dbx_writer.py"), folder.Path(), "chain_to_itself"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  halvorn::SetTrovixProgramFolderForTests(fs::path(HALVORN_TROVIX_LIBRARY).parent_path().string());
  void* handle = halvorn::TrovixOpenDbx(folder.Sub("chain_to_itself.dbx"));
  ASSERT_NE(handle, nullptr);
  std::string text = "left over";
  EXPECT_FALSE(halvorn::TrovixGetMsgText(handle, 1, text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(halvorn::TrovixGetMsgText(handle, 0, text));
  EXPECT_EQ(text.rfind("From: sender0@example.org\r\n", 0), 0u) << text;
  halvorn::TrovixCloseDbx(handle);
  EXPECT_EQ(halvorn::TrovixOpenDbx(folder.Sub("missing.dbx")), nullptr);
  halvorn::UnloadTrovixLibrary();
}

}  // namespace
