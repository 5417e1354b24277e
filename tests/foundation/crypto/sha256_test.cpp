#include "foundation/crypto/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace halvorn {
namespace {

// Runs `check` with the processor's SHA extensions (where it has them), then
// with the portable code.
template <class F>
void WithEachCompression(F check) {
  for (const bool extensions : {true, false}) {
    SetSha256ShaExtensionsForTesting(extensions);
    SCOPED_TRACE(Sha256UsesShaExtensions() ? "SHA extensions" : "portable");
    check();
  }
  SetSha256ShaExtensionsForTesting(true);
}

TEST(Sha256, MatchesTheStandardsExamples) {
  struct Row {
    std::string input;
    const char* digest;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  WithEachCompression([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.input.substr(0, 60));
      EXPECT_EQ(Sha256DigestToHex(Sha256(row.input)), row.digest);
    }
  });
}

// The digits of a digest cut anywhere: the bytes taken sixteen at a time
// and one by one alike, every digit value on the way.
TEST(Sha256, DigitsOfADigestCutAnywhere) {
  TSha256Digest digest;
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 0x11 + 0x0F * (i / 16));
  std::string all;
  for (std::uint8_t byte : digest) {
    all += "0123456789abcdef"[byte >> 4];
    all += "0123456789abcdef"[byte & 15];
  }
  for (const std::size_t bytes : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 40u}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(Sha256DigestToHex(digest, bytes), all.substr(0, 2 * std::min<std::size_t>(bytes, 32)));
    std::string into(66, '#');
    Sha256DigestToHexInto(digest, bytes, into.data() + 1);
    EXPECT_EQ(into, "#" + all.substr(0, 2 * std::min<std::size_t>(bytes, 32)) +
                        std::string(65 - 2 * std::min<std::size_t>(bytes, 32), '#'));
  }
}

// The HMAC-SHA256 cases of RFC 4231 (case 5's output is cut to 128 bits
// there, as the links cut theirs).
TEST(HmacSha256, MatchesRfc4231) {
  const std::string longKey(131, '\xaa');
  struct Row {
    std::string key;
    std::string data;
    const char* mac;
    std::size_t bytes;
  } rows[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", 32},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", 32},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe", 32},
      {test::BytesFromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       32},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b", 16},
      {longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", 32},
      {longKey,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", 32},
  };
  WithEachCompression([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.data);
      EXPECT_EQ(Sha256DigestToHex(HmacSha256(row.key, row.data), row.bytes), row.mac);
      // A copy made before any message is a fresh code under the same key.
      const THmacSha256 keyed(row.key);
      THmacSha256 first = keyed, second = keyed;
      first.Update("another message");
      (void)first.Final();
      second.Update(row.data);
      EXPECT_EQ(Sha256DigestToHex(second.Final(), row.bytes), row.mac);
    }
  });
}

// Every length from 0 to 300 (each padding case: 55, 56, 63, 64, 119, 120
// bytes), some long ones, and keys of 0 to 200 bytes, against Python's
// hashlib and hmac; each input also fed in two pieces; with the SHA
// extensions and with the portable code.
TEST(Sha256, AgreesWithPythonHashlibAndHmac) {
  std::mt19937 random(4231);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {1000u, 4095u, 4096u, 65537u}) lengths.push_back(n);
  std::vector<std::string> messages, keys;
  std::string input;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::string message = test::RandomBytes(random, lengths[i]);
    std::string key = test::RandomBytes(random, i % 201);
    input += test::HexOf(key) + " " + test::HexOf(message) + "\n";
    messages.push_back(std::move(message));
    keys.push_back(std::move(key));
  }
  const test::CommandResult result = test::RunPython(
      "import sys, hashlib, hmac\n"
      "for line in sys.stdin:\n"
      "    k, _, m = line.rstrip('\\n').partition(' ')\n"
      "    k, m = bytes.fromhex(k), bytes.fromhex(m)\n"
      "    print(hashlib.sha256(m).hexdigest(), hmac.new(k, m, hashlib.sha256).hexdigest())\n",
      input);
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  std::vector<std::pair<std::string, std::string>> expected(messages.size());
  std::istringstream lines(result.Output);
  for (auto& [digest, mac] : expected) ASSERT_TRUE(lines >> digest >> mac);
  WithEachCompression([&] {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("length " + std::to_string(messages[i].size()));
      const auto& [digest, mac] = expected[i];
      EXPECT_EQ(Sha256DigestToHex(Sha256(messages[i])), digest);
      EXPECT_EQ(Sha256DigestToHex(HmacSha256(keys[i], messages[i])), mac);
      const std::size_t split = messages[i].size() * (i % 7) / 7;
      TSha256 pieces;
      pieces.Update(std::string_view(messages[i]).substr(0, split));
      pieces.Update(std::string_view(messages[i]).substr(split));
      EXPECT_EQ(Sha256DigestToHex(pieces.Final()), digest);
      THmacSha256 macPieces(keys[i]);
      macPieces.Update(std::string_view(messages[i]).substr(0, split));
      macPieces.Update(std::string_view(messages[i]).substr(split));
      EXPECT_EQ(Sha256DigestToHex(macPieces.Final()), mac);
    }
  });
}

// The lanes of a batch against Python's hmac: codes of every message length
// from 0 to 300 (each padding case: 55, 56, 63, 64, 119, 120 bytes) and a
// few long ones, some lanes begun part-way (blocks of the message already
// hashed into their inner state), in batches of sizes that leave the
// streams and the sixteen lanes part empty, full, refilled from the queue
// and finished with only a few left; in each way the processor offers
// (interleaved SHA streams, vector lanes, one by one), each with the SHA
// extensions and the portable code.
TEST(HmacSha256, LanesAgreeWithPythonHmacInBatchesOfEverySize) {
  std::mt19937 random(2104);
  std::vector<std::string> messages, keys;
  std::string input;
  for (std::size_t n = 0; n <= 300; ++n) messages.push_back(test::RandomBytes(random, n));
  for (std::size_t n : {640u, 1000u, 4096u}) messages.push_back(std::string(n, static_cast<char>(n)));
  // Long and short codes mixed, so that streams end at different steps.
  std::shuffle(messages.begin(), messages.end(), random);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Keys of many lengths, up to past a block; a few links share one.
    std::string key = test::RandomBytes(random, i % 3 == 0 ? 32 : i % 97);
    input += test::HexOf(key) + " " + test::HexOf(messages[i]) + "\n";
    keys.push_back(std::move(key));
  }
  const test::CommandResult result = test::RunPython(
      "import sys, hashlib, hmac\n"
      "for line in sys.stdin:\n"
      "    k, _, m = line.rstrip('\\n').partition(' ')\n"
      "    print(hmac.new(bytes.fromhex(k), bytes.fromhex(m), hashlib.sha256).hexdigest())\n",
      input);
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  std::vector<std::string> expected(messages.size());
  std::istringstream lines(result.Output);
  for (std::string& mac : expected) ASSERT_TRUE(lines >> mac);

  // Each lane's padded rest of its message, and its states.
  std::vector<std::vector<std::uint8_t>> rests(messages.size());
  std::vector<THmacSha256Lane> lanes(messages.size());
  auto prepare = [&] {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const THmacSha256Key key(keys[i]);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(messages[i].data());
      // Every fifth lane has had its whole blocks hashed already.
      const std::size_t done = i % 5 == 0 ? messages[i].size() / 64 : 0;
      THmacSha256Lane& lane = lanes[i];
      lane = THmacSha256Lane{};
      lane.Inner = key.Inner;
      lane.Outer = key.Outer;
      Sha256CompressBlocks(lane.Inner, bytes, done);
      std::vector<std::uint8_t>& rest = rests[i];
      rest.assign(bytes + 64 * done, bytes + messages[i].size());
      const std::size_t held = rest.size();
      rest.resize(held + 128);
      lane.Count = Sha256PadTail(rest.data(), held, 64 + messages[i].size());
      lane.Blocks = rest.data();
    }
  };
  for (const THmacLaneWay way : Sha256LaneWays()) {
    SetSha256LaneWayForTesting(way);
    WithEachCompression([&] {
      SCOPED_TRACE("way " + std::to_string(static_cast<int>(way)));
      for (const std::size_t batch : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 16u, 17u, 40u, 400u}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        prepare();
        for (std::size_t first = 0; first < lanes.size(); first += batch)
          HmacSha256FinishLanes(lanes.data() + first, std::min(batch, lanes.size() - first));
        for (std::size_t i = 0; i < lanes.size(); ++i)
          EXPECT_EQ(Sha256DigestToHex(lanes[i].Mac), expected[i])
              << "length " << messages[i].size();
      }
    });
  }
  SetSha256LaneWayForTesting(THmacLaneWay::Best);
}

}  // namespace
}  // namespace halvorn
