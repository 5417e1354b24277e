// The Bayesian dictionary against Python transcriptions: the word hash and
// word chains against hashlib, the file against struct (what a save writes,
// where each counter lands, files Python writes, damaged files), the
// globals with their seeds, the compact form of the seeds, and the two
// measures over a message's features.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "classify/bayes/bayesian_dictionary.h"
#include "classify/bayes/bayesian_seeds.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/folder_test_env.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/registry_settings.h"
#include "message/email_msg.h"
#include "message/message_checksums.h"
#include "support/bayesian_support.h"
#include "support/durability_recording.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::AddCounts;
using test::FeaturesOf;
using test::HexOf;
using test::RunBayesOracle;

// The check is EXPECT because an ASSERT can't stand in a function that returns a value. After a
// failed run the lines may therefore be too few, so callers assert the number of lines before they
// index them.
std::vector<std::string> OracleLines(const test::CommandResult& result) {
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  return test::OutputLines(result.Output);
}

// ---------------------------------------------------------------------------
// Hashes and word chains

TEST(BayesianFeatures, TheWordHashIsTheLowerCasedMd5) {
  // The words cover the empty text, 8-bit bytes and a space, so they travel as hex, one per line.
  // "Z[`z" holds the last capital, the last small letter and the characters just after Z and just
  // before a, where a range check off by one would show.
  const std::vector<std::string> words = {"",        "a",        "Viagra", "VIAGRA",
                                          "mIxEd",   "\xe9t\xc9", "Z[`z",  "don't",
                                          "\x80\xff", "word!",    "two words"};
  std::string input;
  for (const std::string& word : words) input += HexOf(word) + "\n";
  const auto expected =
      OracleLines(RunBayesOracle("for line in sys.stdin:\n"
                                 "    print(b.checksum(bytes.fromhex(line.strip())))\n",
                                 input));
  ASSERT_EQ(expected.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(HexOf(words[i]));
    EXPECT_EQ(std::to_string(CheckSumOfText(words[i])), expected[i]);
  }
  // Only A to Z are lower-cased: an upper-case 8-bit letter is another word.
  EXPECT_EQ(CheckSumOfText("VIAGRA"), CheckSumOfText("viagra"));
  // In Latin-1 these two bytes differ by 0x20, as an ASCII capital and its small letter do. A
  // lower-casing that set that bit for 8-bit letters would make their hashes equal.
  EXPECT_NE(CheckSumOfText("\xc9"), CheckSumOfText("\xe9"));
}

// Each row is run through BuildWordChains and through the Python transcription, and texts, hashes
// and order must agree. Rows with Texts also pin the order by hand, so a mistake shared by both
// sides would still show there.
TEST(BayesianFeatures, WordChainsAgreeWithTheTranscription) {
  struct Row {
    std::vector<std::string> Words;
    int ChainLength;
    std::vector<std::string> Texts;  // checked when not empty
  } rows[] = {
      {{"A", "B", "C", "D", "E"},
       3,
       {"A", "B", "A B", "C", "A C", "B C", "A B C", "D", "B D", "C D", "B C D", "E", "C E",
        "D E", "C D E"}},
      {{"one", "two", "three", "four", "five", "six"}, 1, {"one", "two", "three", "four", "five", "six"}},
      {{"one", "two", "three", "four", "five", "six"}, 2, {}},
      {{"one", "two", "three"}, 3, {"one", "two", "three"}},  // no more words than n
      {{"one", "two"}, 3, {"one", "two"}},
      {{"a", "b", "c", "d", "e", "f", "g"}, 5, {}},
      {{"Mixed", "mixed", "\xe9l\xe8ve", "x"}, 2, {}},
      {{}, 3, {}},
  };
  for (const Row& row : rows) {
    // The row goes over as one line: the chain length, then the words in hex. The script splits at
    // white space, where an empty word would vanish, so no row may hold one.
    std::string input = std::to_string(row.ChainLength);
    for (const std::string& word : row.Words) input += " " + HexOf(word);
    SCOPED_TRACE(input);
    TStringList features;
    for (const std::string& word : row.Words) features.Add(word);
    // The list is changed in place: it goes in holding the plain words and comes out holding words
    // and chains, each with its hash for FeatureHash to return.
    BuildWordChains(features, CheckSumOfText, row.ChainLength);
    const auto expected = OracleLines(RunBayesOracle(
        "parts = sys.stdin.read().split()\n"
        "for text, h in b.word_chains([bytes.fromhex(p) for p in parts[1:]], int(parts[0])):\n"
        "    print(text.hex(), h)\n",
        input));
    ASSERT_EQ(static_cast<std::size_t>(features.Count()), expected.size());
    const std::size_t n = row.Words.size();
    const int k = row.ChainLength;
    // The first k words give every non-empty selection of themselves, 2^k - 1. Each later word
    // gives itself joined to any selection of the k - 1 words before it, 2^(k-1). For A to E with
    // k = 3 that is 7 + 2 * 4 = 15. With no more words than k, or with k = 1, the words stay
    // single and the formula doesn't apply.
    if (k > 1 && static_cast<int>(n) > k) {
      EXPECT_EQ(features.Count(), (1 << k) - 1 + (static_cast<int>(n) - k) * (1 << (k - 1)));
    }
    for (int i = 0; i < features.Count(); ++i) {
      EXPECT_EQ(HexOf(features[i]) + " " + std::to_string(FeatureHash(features, i)), expected[i]);
      if (!row.Texts.empty()) {
        EXPECT_EQ(features[i], row.Texts[i]);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The file

class BayesianFile : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "dict.dat") const { return FFolder.Sub(name); }
  // A test's local dictionaries are destroyed before this member, so one that saves as it closes
  // still finds its folder.
  test::TempFolder FFolder;
};

// No Save is called here: leaving the inner scope destroys the dictionary, which writes the file
// that Python then reads.
TEST_F(BayesianFile, AFreshTableSavedAfterOneAdditionHasTheHeaderValues) {
  {
    TBayesianDictionary dictionary(Path());
    // With no addition recorded yet the rate is neither high nor low but 0.5. The first addition
    // is of a new feature, so one new out of one recorded makes 1.0 below.
    EXPECT_EQ(dictionary.NoveltyRate(), 0.5);
    EXPECT_FALSE(dictionary.IsChanged());
    EXPECT_EQ(dictionary.ChangeTime(), 0);
    // Starting at -1 shows that AddFeature really sets the old count. Its result is false for a
    // feature that had no count yet; a feature already counted gives true, as the saturated
    // counter does in a later test.
    std::int32_t old = -1;
    EXPECT_FALSE(dictionary.AddFeature(CheckSumOfText("viagra"), old));
    EXPECT_EQ(old, 0);
    EXPECT_GT(dictionary.ChangeTime(), 0);
    EXPECT_EQ(dictionary.NoveltyRate(), 1.0);
  }
  // The size is 1022 header bytes plus 1 000 000 counters of 2 bytes. The ring has 1000 entries: 0
  // stands for an addition that was new, and the 999 entries of 2 are places not used yet. Summing
  // the bytes past the header proves that no other counter was touched.
  const auto lines = OracleLines(RunBayesOracle(
      "import os\n"
      "d = b.Dictionary(sys.argv[2])\n"
      "print(os.path.getsize(sys.argv[2]))\n"
      "print(d.header_size, d.version, d.chain_length, d.bits, d.slots, d.token_count, "
      "d.token_sum)\n"
      "print(d.ring[1], d.ring.count(2), d.ring.count(0))\n"
      "print(d.count(b.checksum(b'viagra')), sum(d.image[b.HEADER_SIZE:]))\n",
      {}, {Path()}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2001022");
  EXPECT_EQ(lines[1], "1022 1 1 16 1000000 1 1");
  EXPECT_EQ(lines[2], "0 999 1");
  EXPECT_EQ(lines[3], "1 1") << "one counter of 1, nothing else past the header";
}

// Reading a count isn't a change, and an unchanged table isn't written, neither by Save, which
// still reports success, nor when the object goes.
TEST_F(BayesianFile, NothingAddedLeavesNoFile) {
  {
    TBayesianDictionary dictionary(Path());
    EXPECT_EQ(dictionary.GetCount(12345), 0);
    EXPECT_EQ(dictionary.Save(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

// Slots 0 to 510 would share their bytes with the header: every save wrote
// the header over them, and after a reload they read header bytes (slot 0
// read 1022). They live in the last 1022 bytes of the file instead.
TEST_F(BayesianFile, EveryCounterKeepsItsOwnBytes) {
  // Hashes beyond the table wrap by the number of slots: 1000042 counts in slot 42 and 0xFFFFFF,
  // 16777215, in slot 777215. The eight hashes reach eight different slots, which gives the token
  // count of 8; their counts add up to the token sum of 37.
  const std::map<std::uint32_t, int> counts = {
      {0, 3}, {1, 2}, {11, 4}, {510, 5}, {511, 6}, {999999, 7}, {1000000 + 42, 8}, {0xFFFFFF, 2}};
  {
    TBayesianDictionary dictionary(Path());
    AddCounts(dictionary, counts);
    EXPECT_EQ(dictionary.Save(), "");
  }
  std::string input;
  for (const auto& [hash, count] : counts) input += std::to_string(hash) + "\n";
  // Slots from 511 on lie at twice their number, so slot 999999 ends at byte 2000000. Slots 0 to
  // 510 follow from there, slot 510 at 2000000 + 1020. Reading three raw positions checks the
  // layout apart from the transcription's own count().
  const auto lines = OracleLines(RunBayesOracle(
      "import struct\n"
      "d = b.Dictionary(sys.argv[2])\n"
      "print(struct.unpack_from('<H', d.image, 2000000)[0], "
      "struct.unpack_from('<H', d.image, 2001020)[0], struct.unpack_from('<H', d.image, 1022)[0])\n"
      "for line in sys.stdin:\n"
      "    print(d.count(int(line)))\n",
      input, {Path()}));
  ASSERT_EQ(lines.size(), counts.size() + 1);
  EXPECT_EQ(lines[0], "3 5 6") << "slot 0 at 2000000, slot 510 at 2001020, slot 511 at 1022";
  TBayesianDictionary reloaded(Path());
  int i = 1;
  for (const auto& [hash, count] : counts) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(lines[i++], std::to_string(count));
    EXPECT_EQ(reloaded.GetCount(hash), count);
  }
  EXPECT_EQ(reloaded.TokenSum(), 37u);
  EXPECT_EQ(reloaded.TokenCount(), 8u);
}

TEST_F(BayesianFile, AFilePythonWroteLoadsWithItsCounts) {
  // The token sum of 4000000000 doesn't fit a signed 32-bit number, so reading it as signed would
  // fail below. The version and the chain length differ from those of a fresh table, which shows
  // that they come from the file.
  ASSERT_EQ(RunBayesOracle("b.write_dictionary(sys.argv[2], {0: 7, 510: 9, 511: 11, 123456: "
                           "65535, 999999: 3}, token_count=70000, token_sum=4000000000, "
                           "chain_length=3, ring=bytes([0] * 300 + [1] * 100 + [2] * 600), "
                           "version=7)\n",
                           {}, {Path()})
                .ExitCode,
            0);
  TBayesianDictionary dictionary(Path());
  EXPECT_FALSE(dictionary.WasDamaged());
  EXPECT_EQ(dictionary.GetCount(0), 7);
  // The file has no entry for 1000000: the hash wraps to slot 0 and reads its 7.
  EXPECT_EQ(dictionary.GetCount(1000000), 7);
  EXPECT_EQ(dictionary.GetCount(510), 9);
  EXPECT_EQ(dictionary.GetCount(511), 11);
  EXPECT_EQ(dictionary.GetCount(999999), 3);
  EXPECT_EQ(dictionary.GetCount(5), 0);
  EXPECT_EQ(dictionary.ChainLength(), 3);
  EXPECT_EQ(dictionary.TokenCount(), 70000u);
  EXPECT_EQ(dictionary.TokenSum(), 4000000000u);
  EXPECT_EQ(dictionary.Version(), 7u);
  // The rate is new additions over recorded ones: 300 entries of 0 and 100 of 1 give 300 / 400.
  // The 600 unused entries of 2 count for neither.
  EXPECT_EQ(dictionary.NoveltyRate(), 0.75);
  // A saturated counter stays; the token sum still grows.
  std::int32_t old = 0;
  EXPECT_TRUE(dictionary.AddFeature(123456, old));
  EXPECT_EQ(old, 65535);
  EXPECT_EQ(dictionary.GetCount(123456), 65535);
  EXPECT_EQ(dictionary.TokenSum(), 4000000001u);
  EXPECT_EQ(dictionary.TokenCount(), 70000u);
  // Slot 7 was empty, so this addition raises the token count, the number of slots in use, from
  // 70000 to 70001. The saturated slot above raised the token sum alone.
  EXPECT_FALSE(dictionary.AddFeature(7, old));
  EXPECT_EQ(dictionary.TokenCount(), 70001u);
  // The batch read answers as the single reads do.
  std::vector<std::uint32_t> counts;
  // The counts come back in the order of the features. Slot 7 reads 1 from the addition just made,
  // and the untouched slot 8 reads 0.
  dictionary.GetCounts(FeaturesOf({0, 511, 123456, 7, 8}), counts);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{7, 11, 65535, 1, 0}));
}

// Any file but a table of 1022 header bytes, 16 bits and 1 000 000 slots
// (2 001 022 bytes) with a chain length of 1 to 5 is damaged. A length check
// by the file's own header let 8 bits x 2 000 000 slots through (reads ran
// 2 MB past the image) and divided by 0 slots; and the damaged file was
// silently saved over.
TEST_F(BayesianFile, DamagedFilesAreKeptAsideAndAFreshTableBegins) {
  // Python writes one file of each kind, named after it.
  const char* script =
      "import struct\n"
      "folder = sys.argv[2]\n"
      "for kind in sys.argv[3:]:\n"
      "    path = folder + '/' + kind\n"
      "    b.write_dictionary(path, {600: 9}, chain_length=2)\n"
      "    data = bytearray(open(path, 'rb').read())\n"
      "    if kind == 'short': data = data[:-1]\n"
      "    elif kind == 'long': data += b'x'\n"
      "    elif kind == 'header1023': struct.pack_into('<I', data, 0, 1023)\n"
      "    elif kind == 'bits8': data[9] = 8; struct.pack_into('<I', data, 10, 2000000)\n"
      "    elif kind == 'slots0': struct.pack_into('<I', data, 10, 0)\n"
      "    elif kind == 'chain0': data[8] = 0\n"
      "    elif kind == 'chain6': data[8] = 6\n"
      "    elif kind == 'tiny': data = data[:100]\n"
      "    elif kind == 'empty': data = b''\n"
      "    open(path, 'wb').write(data)\n";
  const std::vector<std::string> kinds = {"short",  "long",   "header1023", "bits8", "slots0",
                                          "chain0", "chain6", "tiny",       "empty"};
  std::vector<std::string> arguments = {FFolder.Path()};
  arguments.insert(arguments.end(), kinds.begin(), kinds.end());
  ASSERT_EQ(RunBayesOracle(script, {}, arguments).ExitCode, 0);
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string path = Path(kind);
    // The bytes have to be read before the dictionary opens, because opening moves a damaged file
    // away from this path.
    const std::string damaged = test::ReadFileBytes(path);
    {
      TBayesianDictionary dictionary(path);
      EXPECT_TRUE(dictionary.WasDamaged());
      // The files were written with a count of 9 in slot 600 and a chain length of 2. Reading 0
      // and 1 here shows that nothing of the damaged file was taken over, even where most of it
      // was readable.
      EXPECT_EQ(dictionary.GetCount(600), 0);
      EXPECT_EQ(dictionary.TokenSum(), 0u);
      EXPECT_EQ(dictionary.ChainLength(), 1);
      EXPECT_FALSE(std::filesystem::exists(path));
      std::int32_t old = 0;
      // This addition makes the fresh table changed, so it is saved under the old path when the
      // scope ends. It is then reopened as an undamaged file with a count of 1.
      dictionary.AddFeature(600, old);
    }
    EXPECT_EQ(test::ReadFileBytes(path + ".damaged"), damaged);
    TBayesianDictionary fresh(path);
    EXPECT_FALSE(fresh.WasDamaged());
    EXPECT_EQ(fresh.GetCount(600), 1);
  }
  // A second damaged file never replaces the first one kept.
  ASSERT_TRUE(test::WriteFileBytes(Path("tiny"), "damaged again"));
  { TBayesianDictionary dictionary(Path("tiny")); }
  int kept = 0;
  // The name of the second kept file is left open; it must just begin with "tiny.damaged". The
  // fresh table saved under "tiny" before was overwritten with the new broken bytes, so both kept
  // files come from that one path.
  for (const auto& entry : std::filesystem::directory_iterator(FFolder.Path()))
    kept += entry.path().filename().string().rfind("tiny.damaged", 0) == 0;
  EXPECT_EQ(kept, 2);
}

TEST_F(BayesianFile, OneObjectPerFileAndAClosingOneSavesBeforeTheNextOpen) {
  TBayesianDictionaryRef first = OpenBayesianDictionary(Path());
  // Another spelling of the same path must lead to the same object. Two objects for one file would
  // each hold their own counts, and the later save would wipe out the other's.
  EXPECT_EQ(OpenBayesianDictionary(FFolder.Path() + "/sub/../dict.dat"), first);
  EXPECT_NE(OpenBayesianDictionary(Path("other.dat")), first);
  std::int32_t old = 0;
  first->AddFeature(4242, old);
  first.reset();  // the last holder: it saves as it goes
  EXPECT_EQ(OpenBayesianDictionary(Path())->GetCount(4242), 1);
}

TEST_F(BayesianFile, SavingWritesChangedDictionariesOnly) {
  TBayesianDictionaryRef changed = OpenBayesianDictionary(Path("changed.dat"));
  TBayesianDictionaryRef unchanged = OpenBayesianDictionary(Path("unchanged.dat"));
  std::int32_t old = 0;
  changed->AddFeature(77, old);
  // The call covers the open dictionaries of the whole process, so this is a lower bound. The
  // second call must find none left to write.
  EXPECT_GE(SaveChangedBayesianDictionaries(), 1);
  EXPECT_TRUE(std::filesystem::exists(Path("changed.dat")));
  EXPECT_FALSE(std::filesystem::exists(Path("unchanged.dat")));
  EXPECT_FALSE(changed->IsChanged());
  EXPECT_EQ(SaveChangedBayesianDictionaries(), 0);
  // The object is built directly from the path: OpenBayesianDictionary would return the one
  // `changed` still holds, and its count would say nothing about the file.
  EXPECT_EQ(TBayesianDictionary(Path("changed.dat")).GetCount(77), 1);
}

TEST_F(BayesianFile, ChangedDictionariesAreMadeDurableByOneCommit) {
  // Flushes counted by commit: one syncfs each of its two.
  const test::SyncMethodScope method(TSyncMethod::FileSystem);
  TBayesianDictionaryRef first = OpenBayesianDictionary(Path("first.dat"));
  TBayesianDictionaryRef second = OpenBayesianDictionary(Path("second.dat"));
  std::int32_t old = 0;
  first->AddFeature(11, old);
  // The flushes of saving one dictionary are measured first, as the yardstick. Two dictionaries
  // saved together must then cost no more than that, which holds only if both files share one
  // commit; a commit each would double the figure.
  std::uint64_t before = DurabilityFlushCount();
  ASSERT_EQ(first->Save(), "");
  const std::uint64_t flushesForOne = DurabilityFlushCount() - before;
  // The first dictionary was just saved and is unchanged, so it needs a new addition to be among
  // the two written below.
  first->AddFeature(12, old);
  second->AddFeature(21, old);
  before = DurabilityFlushCount();
  EXPECT_EQ(SaveChangedBayesianDictionaries(), 2);
  EXPECT_EQ(DurabilityFlushCount() - before, flushesForOne);
  first.reset();
  second.reset();
  EXPECT_EQ(TBayesianDictionary(Path("first.dat")).GetCount(12), 1);
  EXPECT_EQ(TBayesianDictionary(Path("second.dat")).GetCount(21), 1);
}

TEST_F(BayesianFile, AChainLengthOutsideOneToFiveIsRefused) {
  TBayesianDictionary dictionary(Path());
  EXPECT_THROW(dictionary.SetChainLength(0), std::invalid_argument);
  EXPECT_THROW(dictionary.SetChainLength(6), std::invalid_argument);
  dictionary.SetChainLength(3);
  EXPECT_TRUE(dictionary.IsChanged());
  // Seven words are more than the refused length of 6, so the call can't get by on the case where
  // the words are too few for chains.
  TStringList words{"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_THROW(BuildWordChains(words, CheckSumOfText, 6), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// The compact form of the seeds

TEST_F(BayesianFile, TheCompactFormGivesBackTheImage) {
  TBayesianDictionary dictionary(Path());
  // The values sit at the edges of the format: the slots on both sides of the header's share, the
  // last slot, and numbers from 128 on, which need a second byte. Six counters take at most 30
  // bytes, 3 for a slot and 2 for a count, so the form stays within 1022 + 4 + 30 = 1056 bytes.
  AddCounts(dictionary, {{0, 1}, {510, 2}, {511, 3}, {999999, 300}, {128, 129}, {777777, 1}});
  dictionary.SetChainLength(2);
  const std::string image = dictionary.Image();
  const std::string compact = CompactBayesianImage(image);
  EXPECT_LT(compact.size(), 1100u);
  std::string expanded;
  EXPECT_EQ(ExpandCompactBayesianImage(compact, expanded), "");
  // A plain comparison, since EXPECT_EQ would print both images of 2 MB when they differ.
  EXPECT_TRUE(expanded == image);
  EXPECT_THROW(CompactBayesianImage(image.substr(1)), std::invalid_argument);
}

TEST_F(BayesianFile, BrokenCompactFormsAreRefused) {
  TBayesianDictionary dictionary(Path());
  AddCounts(dictionary, {{5, 1}, {999999, 2}});
  const std::string good = CompactBayesianImage(dictionary.Image());
  const std::string header = good.substr(0, kBayesHeaderSize);
  // The compact form is the header, the number of counters as 4 bytes, lowest first, then a slot
  // and a count per counter. These are written 7 bits to a byte, lowest first, with the top bit
  // set while more follow. So c0 84 3d is 64 + 4 * 128 + 61 * 16384 = 1000000, the first slot past
  // the table, and 80 80 04 is 65536, one more than a counter holds.
  auto count = [](std::uint32_t n) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
    return bytes;
  };
  std::string badHeader = header;
  // Byte 9 of the header is the number of bits per counter, the same byte the damaged "bits8" file
  // changes.
  badHeader[9] = 8;
  struct Row {
    const char* Name;
    std::string Compact;
  } rows[] = {
      {"cut in the header", good.substr(0, 500)},
      {"no valid header", badHeader + count(0)},
      {"cut after a counter", good.substr(0, good.size() - 1)},
      {"a byte too many", good + "x"},
      {"a count of 0", header + count(1) + std::string("\x05\x00", 2)},
      {"a count above 65535", header + count(1) + "\x05\x80\x80\x04"},
      {"a slot beyond the table", header + count(1) + "\xc0\x84\x3d\x01"},
      {"more counters than slots", header + count(1000001)},
      {"a number longer than 32 bits", header + count(1) + "\xff\xff\xff\xff\x7f\x01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // The image starts out filled, so the check below shows that a refused form empties it and
    // leaves no half-expanded table behind.
    std::string image = "left over";
    EXPECT_NE(ExpandCompactBayesianImage(row.Compact, image), "");
    EXPECT_TRUE(image.empty());
  }
}

// ---------------------------------------------------------------------------
// The globals

class BayesianGlobals : public test::FolderEnvTest {
 protected:
  // The globals open their files when first asked for, not here. A test can therefore still lay
  // out seeds and user files in its body, provided it does so before its first call for a global.
  BayesianGlobals() { StartBayesianModule(); }
  ~BayesianGlobals() override { EndBayesianModule(); }

  static std::string UserFile(const char* name) { return GetUserDir("") + "/" + name; }
  static std::string InstallFile(const char* name) { return GetInstallDir() + "/" + name; }
  // The file is written when the local dictionary is destroyed at the end of the function, so it
  // is complete once the call returns.
  static void WriteTable(const std::string& path, const std::map<std::uint32_t, int>& counts) {
    TBayesianDictionary dictionary(path);
    AddCounts(dictionary, counts);
  }
};

TEST_F(BayesianGlobals, AGlobalStartsFromItsSeedAndNeverReplacesTheUsersFile) {
  WriteTable(InstallFile(kSpamSeedFileName), {{100, 5}});
  WriteTable(InstallFile(kPersSeedFileName), {{200, 6}});
  WriteTable(UserFile(kPersDictionaryFileName), {{300, 7}});
  const std::string userPers = test::ReadFileBytes(UserFile(kPersDictionaryFileName));

  // Asking whether a dictionary is a global opens none: the seed still
  // counts afterwards.
  TBayesianDictionary other(FRoot.Sub("other.dat"));
  EXPECT_FALSE(IsGlobalBayesianDictionary(&other));
  EXPECT_FALSE(IsGlobalBayesianDictionary(nullptr));
  EXPECT_FALSE(std::filesystem::exists(UserFile(kSpamDictionaryFileName)));

  TBayesianDictionaryRef spam = SpamBayesianDictionary();
  ASSERT_TRUE(spam);
  EXPECT_EQ(spam, SpamBayesianDictionary());
  EXPECT_TRUE(IsGlobalBayesianDictionary(spam.get()));
  EXPECT_EQ(spam->GetCount(100), 5);
  EXPECT_EQ(test::ReadFileBytes(UserFile(kSpamDictionaryFileName)),
            test::ReadFileBytes(InstallFile(kSpamSeedFileName)));
  TBayesianDictionaryRef personal = PersonalBayesianDictionary();
  // The user's file exists, so the seed's count in slot 200 must not appear: a seed is not merged
  // into a file already there.
  EXPECT_EQ(personal->GetCount(200), 0);
  EXPECT_EQ(personal->GetCount(300), 7);
  EXPECT_TRUE(test::ReadFileBytes(UserFile(kPersDictionaryFileName)) == userPers);

  // After the module's end the globals are none; learned counts come back.
  std::int32_t old = 0;
  spam->AddFeature(400, old);
  // The test gives up its own references before the module ends, so it keeps no old object alive,
  // and the count of 400 read after the restart has to come from the file.
  spam.reset();
  personal.reset();
  EndBayesianModule();
  EXPECT_FALSE(SpamBayesianDictionary());
  EXPECT_FALSE(PersonalBayesianDictionary());
  StartBayesianModule();
  EXPECT_EQ(SpamBayesianDictionary()->GetCount(400), 1);
}

TEST_F(BayesianGlobals, ADamagedGlobalStartsAgainFromItsSeed) {
  WriteTable(InstallFile(kSpamSeedFileName), {{100, 5}});
  ASSERT_TRUE(test::WriteFileBytes(UserFile(kSpamDictionaryFileName), "not a table"));
  TBayesianDictionaryRef spam = SpamBayesianDictionary();
  EXPECT_TRUE(spam->WasDamaged());
  EXPECT_EQ(spam->GetCount(100), 5);
  // The seed's copy already stands in the place of the broken file, at full size, before anything
  // is added or saved.
  EXPECT_EQ(test::ReadFileBytes(UserFile(kSpamDictionaryFileName)).size(), kBayesImageSize);
  EXPECT_EQ(test::ReadFileBytes(UserFile(kSpamDictionaryFileName) + ".damaged"), "not a table");
  // A damaged seed is not copied: the table starts fresh.
  ASSERT_TRUE(test::WriteFileBytes(InstallFile(kPersSeedFileName), "broken seed"));
  EXPECT_EQ(PersonalBayesianDictionary()->TokenSum(), 0u);
  // A fresh table without additions isn't written, so no user file appears and a repaired seed
  // could still be taken later.
  EXPECT_FALSE(std::filesystem::exists(UserFile(kPersDictionaryFileName)));
}

TEST_F(BayesianGlobals, TheRegistryArrayIsCarriedFromStartToEnd) {
  // The fixture has already started the module, so it is ended first; the array is read from the
  // registry at the start. The last line starts it again for the fixture's destructor to end.
  EndBayesianModule();
  const std::string records(40, '\x07');  // two whole records and a part
  ASSERT_TRUE(RegWriteStream("Test", "GlobalStandardTestCountArray", records));
  StartBayesianModule();
  // A record has 16 bytes, so of the 40 stored the first 32 are kept and the part of 8 is dropped.
  // The end then writes back those 32.
  EXPECT_EQ(GlobalStandardTestCountArray(), records.substr(0, 32));
  EndBayesianModule();
  EXPECT_EQ(GlobalStandardTestCountArray(), "");
  std::string stored;
  EXPECT_TRUE(RegReadStream("Test", "GlobalStandardTestCountArray", stored));
  EXPECT_EQ(stored, records.substr(0, 32));
  StartBayesianModule();
}

// ---------------------------------------------------------------------------
// Rare-feature probability and unseen share

TEST_F(BayesianFile, RareFeatureProbabilityAndUnseenShareAgreeWithTheTranscription) {
  // A and B are the counts of the two dictionaries. Expected pins the answers that are exact: -1
  // for too few features, -2 for features unseen in large tables, 0.5 for unseen ones in tiny
  // tables, and 0 or 1 when one side alone has them. The rows with NAN are checked against the
  // transcription alone.
  struct Row {
    const char* Name;
    std::vector<std::uint32_t> Features;
    std::map<std::uint32_t, int> A, B;
    double Fraction;
    long double Expected;  // checked when not NaN
  };
  auto range = [](std::uint32_t from, int n) {
    std::vector<std::uint32_t> hashes;
    for (int i = 0; i < n; ++i) hashes.push_back(from + static_cast<std::uint32_t>(i));
    return hashes;
  };
  std::map<std::uint32_t, int> padding = {{900000, 600}};
  std::map<std::uint32_t, int> spread;
  // Slots 10 to 21 get the counts 1 to 12, which gives an order of rarity without ties and a token
  // sum of 78.
  for (std::uint32_t i = 0; i < 12; ++i) spread[10 + i] = static_cast<int>(i + 1);
  std::map<std::uint32_t, int> spreadPadded = spread;
  // Slot 900000 is in no row's features, so this changes just the token sum, from 78 to 128. Equal
  // counts then weigh differently in the two dictionaries.
  spreadPadded[900000] = 50;
  const Row rows[] = {
      {"9 features", range(10, 9), spread, spread, 0.5, -1},
      {"unseen, 1200 tokens", range(10, 12), padding, padding, 0.5, -2},
      {"unseen, 2 tokens", range(10, 12), {{900000, 1}}, {{900001, 1}}, 0.5, 0.5},
      {"rare ones only in B", range(10, 12), {{900000, 40}}, spread, 0.5, 0},
      {"rare ones only in A", range(10, 12), spread, {{900000, 40}}, 0.5, 1},
      {"both", range(10, 12), spread, spreadPadded, 0.5, NAN},
      {"k capped at count - 1", range(10, 12), spread, spreadPadded, 1.0, NAN},
      {"the smallest only", range(10, 12), spreadPadded, spread, 0.0, NAN},
      {"5.5 rounds to 6", range(10, 11), spread, spreadPadded, 0.5, NAN},
      {"6.5 rounds to 6", range(10, 13), spread, spreadPadded, 0.5, NAN},
  };
  // Each row's counts and token sums go to the transcription in one run.
  std::vector<std::unique_ptr<TBayesianDictionary>> dictionaries;
  std::ostringstream input;
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    auto a = std::make_unique<TBayesianDictionary>(Path("a" + std::to_string(r)));
    auto b = std::make_unique<TBayesianDictionary>(Path("b" + std::to_string(r)));
    AddCounts(*a, row.A);
    AddCounts(*b, row.B);
    // Counts are read back from the dictionaries rather than from the row's map, so features
    // without an entry go over as 0. Each row takes three lines: A's counts, B's counts, then both
    // token sums and the fraction, as the script's steps of 3 expect.
    for (std::uint32_t hash : row.Features) input << a->GetCount(hash) << ' ';
    input << '\n';
    for (std::uint32_t hash : row.Features) input << b->GetCount(hash) << ' ';
    input << '\n' << a->TokenSum() << ' ' << b->TokenSum() << ' ' << row.Fraction << '\n';
    dictionaries.push_back(std::move(a));
    dictionaries.push_back(std::move(b));
  }
  const auto lines = OracleLines(RunBayesOracle(
      "rows = sys.stdin.read().splitlines()\n"
      "for i in range(0, len(rows), 3):\n"
      "    ca, cb = [int(x) for x in rows[i].split()], [int(x) for x in rows[i + 1].split()]\n"
      "    rest = rows[i + 2].split()\n"
      "    print(b.mpmath.nstr(b.rare(ca, cb, int(rest[0]), int(rest[1]), float(rest[2])), 30))\n"
      "    print(b.mpmath.nstr(b.unseen(ca), 30))\n",
      input.str()));
  ASSERT_EQ(lines.size(), 2 * std::size(rows));
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.Name);
    // The dictionaries were stored as A, then B for each row, and the output has two lines for
    // each row as well, the rare-feature probability and then the unseen share. Hence the index 2
    // * r for both.
    TBayesianDictionary& a = *dictionaries[2 * r];
    TBayesianDictionary& b = *dictionaries[2 * r + 1];
    const TStringList features = FeaturesOf(row.Features);
    const long double rare = RareFeatureProbability(features, a, b, row.Fraction);
    const long double want = std::strtold(lines[2 * r].c_str(), nullptr);
    EXPECT_LE(std::fabs(rare - want), 1e-15L) << static_cast<double>(rare) << " vs " << lines[2 * r];
    if (!std::isnan(static_cast<double>(row.Expected))) {
      EXPECT_EQ(rare, row.Expected);
    }
    const long double share = UnseenFeatureShare(features, a);
    EXPECT_LE(std::fabs(share - std::strtold(lines[2 * r + 1].c_str(), nullptr)), 1e-15L);
  }
  TBayesianDictionary a(Path("a.dat"));
  // With no features there is nothing to divide by, so the share answers -1, which no real share
  // can be.
  EXPECT_EQ(UnseenFeatureShare(TStringList(), a), -1);
}

}  // namespace
}  // namespace halvorn
