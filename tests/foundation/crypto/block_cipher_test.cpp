/*
 * Tests a Blowfish cipher object in ECB, CBC and CFB mode over byte areas, strings and files. Most
 * checks go through the two Convert helpers, which set up the object, run it once and cut the
 * output to the length the object reports. Expected values come from fixed vectors, a Python
 * script and pycryptodome, or from a second run compared with the first. The rest covers refused
 * input, chaining between calls, and clearing the key on destruction. Random data comes from
 * generators with fixed seeds, so a failure can be repeated.
 */
#include "foundation/crypto/block_cipher.h"

#include <gtest/gtest.h>

#include <new>
#include <random>
#include <sstream>

#include "support/test_support.h"

namespace halvorn {
namespace {

std::string CipherInputBytes(std::size_t n, std::mt19937& gen) {
  // The distribution draws int because the standard does not allow char as its type; both bounds
  // are included, so every byte value can occur.
  std::uniform_int_distribution<int> dist(0, 255);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(dist(gen));
  return out;
}

// Runs a byte-area conversion on `cipher` and returns the output bytes.
std::string Convert(TBlowFish& cipher, const std::string& data, bool encipher, TCipherMode mode,
                    bool Continue = false) {
  // Padding adds at most 7 bytes, so 8 spare ones are enough: 5 bytes of input get 13 bytes of
  // room, of which ECB uses 8.
  std::string out(data.size() + 8, '\0');
  cipher.SetInputType(SourceByteArray);
  cipher.SetCipherMode(mode);
  cipher.SetInputBuffer(data.data(), data.size());
  cipher.SetOutputBuffer(out.data(), out.size());
  // The length is 16 bits wide, so data over 65535 bytes would wrap here; callers must stay within
  // that.
  cipher.SetInputLength(static_cast<std::uint16_t>(data.size()));
  if (encipher) {
    cipher.EncipherData(Continue);
  } else {
    cipher.DecipherData(Continue);
  }
  // After a run InputLength holds the number of bytes produced, not the number passed in: 5
  // becomes 8 in ECB but stays 5 in CFB.
  out.resize(cipher.InputLength());
  return out;
}

// Builds a new object for each call, so neither chain state nor an initial value carries over from
// an earlier conversion. Tests that need such state use the overload above with their own cipher.
std::string Convert(const std::string& key, const std::string& data, bool encipher,
                    TCipherMode mode = ECBMode, const std::string& iv = {}) {
  TBlowFish cipher;
  cipher.SetKey(key);
  cipher.SetIVector(iv);
  return Convert(cipher, data, encipher, mode);
}

// The independent Blowfish in Python (tests/data/blowfish_oracle.py): tables
// from the digits of pi computed with mpmath, rounds written the textbook
// way, any key length. Lines of "key-hex data-hex" on standard input give ECB
// cipher hex.

test::CommandResult RunScript(const std::string& scriptPath, const std::string& input,
                              const std::vector<std::string>& args = {}) {
  // The script path comes right after the interpreter, then its arguments; `input` goes to the
  // script's standard input.
  std::vector<std::string> argv = {test::PythonPath(), scriptPath};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunCommand(argv, input);
}

TEST(BlockCipher, InitialTablesAreTheDigitsOfPi) {
  const auto result = RunScript(test::DataPath("blowfish_oracle.py"), "", {"tables"});
  ASSERT_EQ(result.ExitCode, 0);
  std::ostringstream ours;
  for (std::size_t i = 0; i < kBlowfishInitialP.size(); ++i) {
    ours << (i ? " " : "") << std::hex << std::uppercase;
    // A stream forgets its width after each formatted output but keeps fill, base and case. The
    // width is therefore set again for each word, after the separator is written, while the S-box
    // loop below can rely on the fill set here.
    ours.width(8);
    ours.fill('0');
    ours << kBlowfishInitialP[i];
  }
  for (const auto& box : kBlowfishInitialS) {
    for (const std::uint32_t word : box) {
      ours << " ";
      ours.width(8);
      ours << word;
    }
  }
  EXPECT_EQ(result.Output, ours.str() + "\n");
}

// Each row is run both ways, so a matching error in the two directions cannot cancel out as it
// could in a plain round trip. The last two rows use keys of 26 and 17 bytes, beyond the 8 bytes
// of the others.
TEST(BlockCipher, PublishedVectors) {
  struct Row {
    std::string key, plain, cipher;
  } rows[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {test::HexOf("abcdefghijklmnopqrstuvwxyz", true), test::HexOf("BLOWFISH", true),
       "324ED0FEF413A203"},
      {test::HexOf("Who is John Galt?", true), "FEDCBA9876543210", "CC91732B8022F684"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key + " " + r.plain);
    EXPECT_EQ(
        test::HexOf(Convert(test::BytesFromHex(r.key), test::BytesFromHex(r.plain), true), true),
        r.cipher);
    EXPECT_EQ(
        test::HexOf(Convert(test::BytesFromHex(r.key), test::BytesFromHex(r.cipher), false), true),
        r.plain);
  }
}

TEST(BlockCipher, ModesAgreeWithPycryptodome) {
  // Keys of every length the library takes, and each mode with random data.
  std::mt19937 gen(41);
  struct Case {
    std::string key, iv, data;
  };
  std::vector<Case> cases;
  // The data length depends on the key length: key 8 gives 40 bytes, whole blocks, and key 20
  // gives 100 % 97 = 3, less than one block. It is never 0 in this range, so each input line has
  // three non-empty fields. Braced initialisation evaluates left to right, which keeps the draws
  // from the generator in a fixed order.
  for (std::size_t keyLength = 8; keyLength <= 56; ++keyLength) {
    cases.push_back({CipherInputBytes(keyLength, gen), CipherInputBytes(8, gen),
                     CipherInputBytes(keyLength * 5 % 97, gen)});
  }
  std::string input;
  for (const Case& c : cases)
    input += test::HexOf(c.key, true) + " " + test::HexOf(c.iv, true) + " " +
             test::HexOf(c.data, true) + "\n";
  // The script pads with zeros to a multiple of 8, so 3 bytes get 5 more. CFB is computed on the
  // padded data and then cut back, which leaves the ciphertext as long as the input.
  const auto result = test::RunPython(R"PY(
import sys
from Cryptodome.Cipher import Blowfish
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    key, iv, data = (bytes.fromhex(x) for x in line.split(' '))
    padded = data + b'\0' * (-len(data) % 8)
    ecb = Blowfish.new(key, Blowfish.MODE_ECB).encrypt(padded)
    cbc = Blowfish.new(key, Blowfish.MODE_CBC, iv=iv).encrypt(padded)
    # Full-block feedback; a last short piece uses a prefix of the key stream.
    cfb = Blowfish.new(key, Blowfish.MODE_CFB, iv=iv, segment_size=64).encrypt(padded)[:len(data)]
    print(ecb.hex().upper(), cbc.hex().upper(), cfb.hex().upper())
)PY",
                                      input);
  ASSERT_EQ(result.ExitCode, 0);
  std::istringstream lines(result.Output);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size());
    std::string ecb, cbc, cfb;
    lines >> ecb >> cbc >> cfb;
    const struct {
      TCipherMode mode;
      const std::string& expected;
    } modes[] = {{ECBMode, ecb}, {CBCMode, cbc}, {CFBMode, cfb}};
    for (const auto& m : modes) {
      SCOPED_TRACE(static_cast<int>(m.mode));
      const std::string enciphered = Convert(c.key, c.data, true, m.mode, c.iv);
      EXPECT_EQ(test::HexOf(enciphered, true), m.expected);
      std::string padded = c.data;
      // The block modes do not record the original length, so deciphering returns the zero padding
      // too: 3 bytes come back as 8. CFB returns exactly what went in.
      if (m.mode != CFBMode) padded.resize(enciphered.size(), '\0');
      EXPECT_EQ(Convert(c.key, enciphered, false, m.mode, c.iv), padded);
    }
  }
}

TEST(BlockCipher, KeysOutsideEightToSixtyFiveRunOnTheInitialTables) {
  // The library above refuses keys over 56 bytes and empty keys; the script's
  // own rounds cover them.
  std::mt19937 gen(3);
  const std::string block = CipherInputBytes(16, gen);
  struct Row {
    std::string key;
    // Keys shorter than 8 or longer than 65 bytes must give the same result as no key at all, so
    // the script is handed an empty key for them.
    std::string scheduleKey;  // what the schedule runs on: empty for none
  } rows[] = {
      {"", ""},
      {"1234567", ""},
      {std::string(66, 'k'), ""},
      {std::string(300, 'x'), ""},
      {"12345678", "12345678"},
      {std::string(57, 'q'), std::string(57, 'q')},
      {CipherInputBytes(64, gen), ""},
      {CipherInputBytes(65, gen), ""},
  };
  // The random keys exist only once the array is built, so their schedule keys are copied
  // afterwards. The indexes 6 and 7 are tied to the row order; a row inserted above them must move
  // them.
  rows[6].scheduleKey = rows[6].key;
  rows[7].scheduleKey = rows[7].key;
  std::string input;
  for (const Row& r : rows)
    input += test::HexOf(r.scheduleKey, true) + " " + test::HexOf(block, true) + "\n";
  const auto result = RunScript(test::DataPath("blowfish_oracle.py"), input);
  ASSERT_EQ(result.ExitCode, 0);
  std::istringstream lines(result.Output);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key.size());
    std::string expected;
    lines >> expected;
    EXPECT_EQ(test::HexOf(Convert(r.key, block, true), true), expected);
  }
  // Both ends of the accepted range, 8 and 65, must differ from the keyless result, which shows
  // that the key really takes effect there.
  const std::string keyless = Convert("", block, true);
  EXPECT_NE(Convert(std::string(8, 'k'), block, true), keyless);
  EXPECT_NE(Convert(std::string(65, 'k'), block, true), keyless);
}

TEST(BlockCipher, LengthsAfterEachMode) {
  struct Row {
    TCipherMode mode;
    std::size_t in, out;
  } rows[] = {
      {ECBMode, 5, 8},
      {CBCMode, 5, 8},
      {CFBMode, 5, 5},
      {ECBMode, 248, 248},
      {CFBMode, 248, 248},
      {ECBMode, 0, 0},
      {CBCMode, 17, 24},
      {CFBMode, 17, 17},
      // Longer than the usual 4096-byte work area: it grows.
      {ECBMode, 5001, 5008},
      {CFBMode, 65535, 65535},
      {ECBMode, 65528, 65528},
  };
  std::mt19937 gen(9);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.mode) + " " + std::to_string(r.in));
    const std::string data = CipherInputBytes(r.in, gen);
    TBlowFish cipher;
    cipher.SetKey("a key of sorts");
    const std::string enciphered = Convert(cipher, data, true, r.mode);
    EXPECT_EQ(cipher.InputLength(), r.out);
    TBlowFish other;
    other.SetKey("a key of sorts");
    // No initial value was set, so the deciphering object takes over the one the first object
    // holds after its run; CBC and CFB could not be reversed without it.
    other.SetIVector(cipher.IVector());
    std::string back = Convert(other, enciphered, false, r.mode);
    EXPECT_EQ(back.substr(0, r.in), data);
    // What lies past the original data must be zeros: 17 bytes in CBC come back as 24, the last 7
    // of them zero.
    EXPECT_EQ(back.substr(r.in), std::string(r.out - r.in, '\0'));
  }
}

TEST(BlockCipher, RefusesWhatWouldOverrunABuffer) {
  std::string data(300, 'd');
  std::string out(400, '\0');
  struct Row {
    const char* name;
    std::size_t inputArea, outputArea;
    std::uint16_t length;
    TCipherMode mode;
  } rows[] = {
      {"length beyond the input area", 200, 400, 201, ECBMode},
      {"padding beyond the output area", 300, 244, 241, ECBMode},
      {"no output area", 300, 0, 8, CFBMode},
      {"no input area", 0, 400, 8, ECBMode},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TBlowFish cipher;
    cipher.SetInputType(SourceByteArray);
    cipher.SetCipherMode(r.mode);
    cipher.SetInputBuffer(r.inputArea ? data.data() : nullptr, r.inputArea);
    cipher.SetOutputBuffer(r.outputArea ? out.data() : nullptr, r.outputArea);
    cipher.SetInputLength(r.length);
    EXPECT_THROW(cipher.EncipherData(false), ECryptoError);
    EXPECT_THROW(cipher.DecipherData(false), ECryptoError);
    // The refusal must come before any write, so the output is still all zeros.
    EXPECT_EQ(out, std::string(400, '\0'));
  }
  // A string whose padding would not fit the 16-bit length.
  std::string big(70000, '\0');
  // 65535 pads to 65536, one more than the length can hold; the other two are too long even
  // unpadded. The output area holds 70000 bytes, so lack of room is not the cause.
  for (std::size_t length : {65535u, 65536u, 70000u}) {
    SCOPED_TRACE(length);
    TBlowFish cipher;
    cipher.SetInputType(SourceString);
    cipher.SetInputString(std::string(length, 's'));
    cipher.SetOutputBuffer(big.data(), big.size());
    EXPECT_THROW(cipher.EncipherData(false), ECryptoError);
  }
  // An initial value shorter than a block.
  TBlowFish cipher;
  cipher.SetIVector("short");
  EXPECT_THROW(Convert(cipher, "12345678", true, CBCMode), ECryptoError);
}

TEST(BlockCipher, GeneratedInitialValueStaysWithItsObject) {
  TBlowFish first;
  first.SetKey("the same key");
  const std::string data = "sixteen bytes!!!";
  // No initial value is set, so the object has to make its own: 8 characters from '!' to '}'. It
  // must keep that value, which is why the repeated run below gives the same bytes, and handing it
  // to another object with the same key does so too.
  const std::string a = Convert(first, data, true, CBCMode);
  const std::string iv = first.IVector();
  ASSERT_EQ(iv.size(), 8u);
  for (const char c : iv) {
    EXPECT_GE(c, '!');
    EXPECT_LE(c, '}');
  }
  EXPECT_EQ(Convert(first, data, true, CBCMode), a);
  EXPECT_EQ(first.IVector(), iv);
  EXPECT_EQ(Convert("the same key", data, true, CBCMode, iv), a);

  TBlowFish second;
  second.SetKey("the same key");
  EXPECT_NE(Convert(second, data, true, CBCMode), a);
  EXPECT_NE(second.IVector(), iv);
}

TEST(BlockCipher, ContinueCarriesTheChainOn) {
  std::mt19937 gen(17);
  const std::string data = CipherInputBytes(64, gen);
  for (TCipherMode mode : {ECBMode, CBCMode, CFBMode}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const std::string whole = Convert("continued key", data, true, mode, "IVIVIVIV");
    TBlowFish cipher;
    cipher.SetKey("continued key");
    cipher.SetIVector("IVIVIVIV");
    // The cut at 24 falls on a block boundary. A cut at 20 would pad the first part to 24 in ECB
    // and CBC and so put zeros in the middle of the text.
    std::string parts = Convert(cipher, data.substr(0, 24), true, mode);
    // With Continue set, the second part carries on from the last block of the first instead of
    // from the initial value.
    parts += Convert(cipher, data.substr(24), true, mode, true);
    EXPECT_EQ(parts, whole);
    // A fresh start resets the chain.
    EXPECT_EQ(Convert(cipher, data.substr(0, 24), true, mode), whole.substr(0, 24));
  }
}

TEST(BlockCipher, StringInputEnciphersOnly) {
  std::string out(16, '*');
  TBlowFish cipher;
  cipher.SetKey("string key");
  cipher.SetInputType(SourceString);
  cipher.SetInputString("hello");
  cipher.SetOutputBuffer(out.data(), out.size());
  // Deciphering string input is neither an error nor a conversion: the call returns and the output
  // keeps its filler.
  cipher.DecipherData(false);
  EXPECT_EQ(out, std::string(16, '*'));
  cipher.EncipherData(false);
  EXPECT_EQ(cipher.InputLength(), 8);
  EXPECT_EQ(out.substr(0, 8), Convert("string key", "hello", true));
  // "hello" pads to one block, so the second 8 bytes must stay untouched.
  EXPECT_EQ(out.substr(8), std::string(8, '*'));
}

TEST(BlockCipher, FilesAreProcessedInChunks) {
  test::TempFolder folder;
  std::mt19937 gen(23);
  // Several 4096-byte chunks and a short last one; and an exact multiple,
  // which ends with an empty chunk.
  for (std::size_t size : {10003u, 8192u, 3u}) {
    const std::string data = CipherInputBytes(size, gen);
    for (TCipherMode mode : {ECBMode, CBCMode, CFBMode}) {
      SCOPED_TRACE(std::to_string(size) + " " + std::to_string(mode));
      ASSERT_TRUE(test::WriteFileBytes(folder.Sub("plain"), data));
      TBlowFish cipher;
      cipher.SetKey("file key 123");
      cipher.SetIVector("12345678");
      cipher.SetCipherMode(mode);
      cipher.SetInputType(SourceFile);
      cipher.SetInputFilePath(folder.Sub("plain"));
      cipher.SetOutputFilePath(folder.Sub("secret"));
      cipher.EncipherData(false);
      const std::string secret = test::ReadFileBytes(folder.Sub("secret"));
      // The in-memory result is the reference, so padding must occur only at the end of the file
      // and the chain must run on across chunk borders.
      EXPECT_EQ(secret, Convert("file key 123", data, true, mode, "12345678"));
      cipher.SetInputFilePath(folder.Sub("secret"));
      cipher.SetOutputFilePath(folder.Sub("back"));
      // The same object is used again without Continue, so deciphering starts from the initial
      // value and not from where enciphering stopped.
      cipher.DecipherData(false);
      std::string expected = data;
      expected.resize(secret.size(), '\0');
      EXPECT_EQ(test::ReadFileBytes(folder.Sub("back")), expected);
    }
  }
}

TEST(BlockCipher, FileErrorsReachTheCaller) {
  test::TempFolder folder;
  ASSERT_TRUE(test::WriteFileBytes(folder.Sub("plain"), "keep me"));
  struct Row {
    std::string in, out;
  } rows[] = {
      {folder.Sub("missing"), folder.Sub("out")},
      {folder.Sub("plain"), folder.Sub("no-such-folder/out")},
      // Writing over the input would empty it before it is read.
      {folder.Sub("plain"), folder.Sub("plain")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in + " -> " + r.out);
    TBlowFish cipher;
    cipher.SetInputType(SourceFile);
    cipher.SetInputFilePath(r.in);
    cipher.SetOutputFilePath(r.out);
    EXPECT_THROW(cipher.EncipherData(false), ECryptoError);
  }
  // The last row must be refused before the output is opened for writing, or the input would be
  // lost.
  EXPECT_EQ(test::ReadFileBytes(folder.Sub("plain")), "keep me");
}

TEST(BlockCipher, DestroyingTheCipherZeroesTheKey) {
  // A key short enough to live inside the object itself, so the memory can be
  // inspected after the destructor has run.
  const std::string key = "Sesame-0123456";
  alignas(TBlowFish) unsigned char storage[sizeof(TBlowFish)];
  // Placement new puts the object in a buffer that belongs to the test, so its bytes outlast the
  // explicit destructor call; alignas makes the buffer fit for it.
  auto* cipher = new (storage) TBlowFish;
  cipher->SetKey(key);
  Convert(*cipher, "12345678", true, ECBMode);
  // Proves that the key can be found in the object first; otherwise the check after destruction
  // would pass without showing anything.
  ASSERT_NE(std::string(reinterpret_cast<char*>(storage), sizeof storage).find(key),
            std::string::npos);
  cipher->~TBlowFish();
  // Searching for the first 6 characters also catches a key that was only partly overwritten.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(storage), sizeof storage).find(key.substr(0, 6)),
            std::string::npos);
}

}  // namespace
}  // namespace halvorn
