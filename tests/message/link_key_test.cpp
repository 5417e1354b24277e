// The link secrets: the signing key made once from the system's randomness
// and kept privately, the signatures it makes (bound to the command and every
// pair, deaf to "Hint"), the links that carry them only to this machine, and
// the old key, read but never made nor written.
#include "message/link_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/crypto/sha256.h"
#include "foundation/files/registry_settings.h"
#include "message/quor_url.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

constexpr char kSigningKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class LinkKey : public testing::Test {
 protected:
  void SetUp() override {
    SetLinkKeyForTesting("");
    SetLinkSigningKeyForTesting(kSigningKey);
  }
  void TearDown() override {
    SetLinkKeyForTesting("");
    SetLinkSigningKeyForTesting("");
  }
};

TEST_F(LinkKey, SigningKeyMadeOnceStoredPrivatelyAndReplacedWhenMalformed) {
  RegWriteString("HttpServer", "LinkSigningKey", "");
  SetLinkSigningKeyForTesting("");
  const std::string key = GetLinkSigningKey();
  ASSERT_EQ(key.size(), 32u);
  const std::string stored = RegReadString("HttpServer", "LinkSigningKey", "");
  EXPECT_EQ(stored, test::HexOf(key));
  struct stat st{};
  ASSERT_EQ(stat(GetRegistryFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read back as it is on the next start.
  SetLinkSigningKeyForTesting("");
  EXPECT_EQ(GetLinkSigningKey(), key);
  for (const std::string& broken : {std::string("short"), std::string(63, 'a') + "g",
                                   std::string(65, 'a'), stored.substr(0, 32)}) {
    SCOPED_TRACE(broken);
    RegWriteString("HttpServer", "LinkSigningKey", broken);
    SetLinkSigningKeyForTesting("");
    const std::string fresh = GetLinkSigningKey();
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_NE(fresh, key);
    EXPECT_EQ(RegReadString("HttpServer", "LinkSigningKey", ""), test::HexOf(fresh));
  }
  EXPECT_NE(RandomHexSecret(16), RandomHexSecret(16));
  EXPECT_EQ(RandomHexSecret(16).size(), 32u);
}

TEST_F(LinkKey, OldKeyIsReadButNeverMade) {
  RegWriteString("HttpServer", "LinkKey", "");
  SetLinkKeyForTesting("");
  EXPECT_EQ(LoadLinkKey(), "");
  EXPECT_FALSE(LinkKeyMatches(""));
  EXPECT_EQ(RegReadString("HttpServer", "LinkKey", "none"), "");
  RegWriteString("HttpServer", "LinkKey", "0123456789abcdef0123456789abcdef");
  SetLinkKeyForTesting("");
  EXPECT_EQ(GetLinkKey(), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(LinkKeyMatches("0123456789abcdef0123456789abcdef"));
  for (const char* other : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeF",
                            "0123456789abcdef0123456789abcdef0", "1123456789abcdef0123456789abcdef"})
    EXPECT_FALSE(LinkKeyMatches(other)) << other;
  RegWriteString("HttpServer", "LinkKey", "not a key");
  SetLinkKeyForTesting("");
  EXPECT_EQ(GetLinkKey(), "");
  RegWriteString("HttpServer", "LinkKey", "");
}

// The signature is HMAC-SHA256 over the command and the pairs, each behind
// its length as four bytes, cut to 16 bytes: written out here with Python's
// hmac, so that a change of the layout (which would break every delivered
// link) fails.
TEST_F(LinkKey, SignatureLayoutAgreesWithPythonHmac) {
  TStringList pairs;
  pairs.Add("UserId=SingleUser");
  pairs.Add("Hint=SPAM");
  pairs.Add("Addresses=a@b.example, c@d.example");
  pairs.Add("4C0FFEE1");
  const test::CommandResult python = test::RunPython(
      "import hmac, hashlib, struct\n"
      "key = bytes(range(32))\n"
      "pieces = [b'ListAddress', b'UserId=SingleUser', b'Addresses=a@b.example, c@d.example',"
      " b'4C0FFEE1']\n"
      "msg = b''.join(struct.pack('>I', len(p)) + p for p in pieces)\n"
      "print(hmac.new(key, msg, hashlib.sha256).hexdigest()[:32])\n");
  ASSERT_EQ(python.ExitCode, 0) << python.Output;
  EXPECT_EQ(LinkSignature("ListAddress", pairs) + "\n", python.Output);
}

// Links of every length up to past the bytes a signer holds before it
// hashes (each padding case on the way), signed one by one and as a batch,
// against Python's hmac over the same pieces. A hint pair among them is
// left out, as ever. Families of links that begin alike follow, one after
// another as a notice's categorisation links come: the same pairs but for
// the last one's value, so that a batch hashes their first blocks once for
// all of them; a family holds the same link twice (all its blocks alike),
// one link of each long family differs in its second block (the family
// shares fewer), and the longest were hashed in part as they were fed.
TEST_F(LinkKey, SignersAgreeWithPythonHmacOneByOneAndAsABatch) {
  std::mt19937 random(1337);
  auto bytes = [&](std::size_t n) { return test::RandomBytes(random, n); };
  struct Link {
    std::string Command;
    std::vector<std::pair<std::string, std::string>> Pairs;
  };
  std::vector<Link> links;
  std::string input;
  for (std::size_t target = 0; target <= 700; target += target < 330 ? 1 : 37) {
    // The command and pairs of about `target` bytes, each piece with its
    // four length bytes.
    Link link;
    link.Command = bytes(std::min<std::size_t>(target, random() % 24));
    std::size_t size = 4 + link.Command.size();
    while (size + 5 < target) {
      const std::size_t piece = std::min<std::size_t>(target - size - 4, 1 + random() % 90);
      const std::size_t name = random() % piece;
      link.Pairs.emplace_back("N" + bytes(name).substr(0, name == 0 ? 0 : name - 1),
                              bytes(piece - 1 - name));
      size += 4 + piece;
    }
    links.push_back(std::move(link));
  }
  for (const std::size_t base : {40u, 60u, 70u, 130u, 190u, 250u, 400u}) {
    Link first;
    first.Command = "Categorize";
    first.Pairs.emplace_back("Base", bytes(base));
    for (const char* category : {"1", "2", "3", "3", "45", "6"}) {
      Link link = first;
      link.Pairs.emplace_back("Category", category);
      if (base > 130 && std::string_view(category) == "6") link.Pairs[0].second[70] ^= 1;
      links.push_back(std::move(link));
    }
  }
  for (const Link& link : links) {
    std::string pieces = test::HexOf(link.Command);
    for (const auto& [name, value] : link.Pairs) pieces += " " + test::HexOf(name + "=" + value);
    input += pieces + "\n";
  }
  const test::CommandResult python = test::RunPython(
      "import sys, hmac, hashlib, struct\n"
      "key = bytes(range(32))\n"
      "for line in sys.stdin:\n"
      "    pieces = [bytes.fromhex(p) for p in line.rstrip('\\n').split(' ')]\n"
      "    msg = b''.join(struct.pack('>I', len(p)) + p for p in pieces)\n"
      "    print(hmac.new(key, msg, hashlib.sha256).hexdigest()[:32])\n",
      input);
  ASSERT_EQ(python.ExitCode, 0) << python.Output;
  std::vector<std::string> expected(links.size());
  std::istringstream lines(python.Output);
  for (std::string& signature : expected) ASSERT_TRUE(lines >> signature);

  auto signerOf = [](const Link& link, std::size_t i) {
    TLinkSigner signer(link.Command);
    for (std::size_t p = 0; p < link.Pairs.size(); ++p) {
      const auto& [name, value] = link.Pairs[p];
      if (p == 1) signer.AddPair("HINT", "SPAM");
      if (i % 2 == 0) signer.AddPair(name, value);
      else signer.AddLine(name + "=" + value);
    }
    return signer;
  };
  for (const THmacLaneWay way : Sha256LaneWays()) {
    SetSha256LaneWayForTesting(way);
    SCOPED_TRACE("way " + std::to_string(static_cast<int>(way)));
    std::vector<TLinkSigner> signers;
    std::vector<TLinkSigner*> batch;
    for (std::size_t i = 0; i < links.size(); ++i) {
      SCOPED_TRACE("link " + std::to_string(i));
      EXPECT_EQ(signerOf(links[i], i).Finish(), expected[i]);
      signers.push_back(signerOf(links[i], i));
    }
    for (TLinkSigner& signer : signers) batch.push_back(&signer);
    std::vector<std::string> signatures(links.size());
    TLinkSigner::FinishEach(batch.data(), batch.size(), signatures.data());
    EXPECT_EQ(signatures, expected);
  }
  SetSha256LaneWayForTesting(THmacLaneWay::Best);
}

TEST_F(LinkKey, SignatureCoversCommandAndEveryPairButHint) {
  TQuorUrl url;
  url.Document = "ListAddress";
  url.SetValue("UserId", "SingleUser");
  url.SetValue("Addresses", "friend@example.com");
  url.SetValue("ListName", "Approved Senders");
  url.SetValue("Hint", "WHITE");
  const std::string written = url.GetUrl();
  ASSERT_NE(written.find("&LinkSig="), std::string::npos) << written;
  TQuorUrl read;
  read.SetUrl(written);
  EXPECT_FALSE(read.Signed);
  EXPECT_TRUE(LinkSignatureValid(read.Document, read));

  // Each change of what the link does breaks it; the hint does not count.
  struct Row {
    const char* What;
    std::string Command;
    std::string From;
    std::string To;
    bool Valid;
  } rows[] = {
      {"hint changed", "ListAddress", "Hint=WHITE", "Hint=BLACK", true},
      {"hint dropped", "ListAddress", "&Hint=WHITE", "", true},
      {"address changed", "ListAddress", "friend@", "fiend@", false},
      {"list changed", "ListAddress", "Approved%20Senders", "Banned%20Senders", false},
      {"pair added", "ListAddress", "&Hint=", "&RemoveListName=Banned%20Senders&Hint=", false},
      {"pair dropped", "ListAddress", "UserId=SingleUser&", "", false},
      {"pairs swapped", "ListAddress", "UserId=SingleUser&Addresses=friend@example.com",
       "Addresses=friend@example.com&UserId=SingleUser", false},
      {"pairs joined", "ListAddress", "SingleUser&Addresses", "SingleUser%26Addresses", false},
      {"name case changed", "ListAddress", "ListName=", "listname=", false},
      {"command changed", "AddAddrToList", "", "", false},
      {"signature cut", "ListAddress", "LinkSig=", "LinkSig=0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    std::string text = written;
    if (!row.From.empty()) {
      const std::size_t at = text.find(row.From);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, row.From.size(), row.To);
    }
    TQuorUrl changed;
    changed.SetUrl(text);
    EXPECT_EQ(LinkSignatureValid(row.Command, changed), row.Valid) << text;
  }

  // Another key, another signature.
  TQuorUrl again;
  again.SetUrl(written);
  SetLinkSigningKeyForTesting(std::string(64, 'f'));
  EXPECT_FALSE(LinkSignatureValid(again.Document, again));
  // Two signatures: never valid, even when one is right.
  SetLinkSigningKeyForTesting(kSigningKey);
  again.Add("LinkSig=" + again.Values("LinkSig"));
  EXPECT_FALSE(LinkSignatureValid(again.Document, again));
}

TEST_F(LinkKey, LinksAreSignedOnlyWhenTheProgramWritesThemForThisMachine) {
  SetLinkKeyForTesting("0123456789abcdef0123456789abcdef");
  const struct {
    const char* Host;
    bool Local;
  } rows[] = {{"LocalHost", true}, {"localhost", true}, {"127.0.0.1", true},
              {"127.9.8.7", true}, {"::1", true},       {"example.com", false},
              {"10.0.0.1", false}, {"127.example.com", false}, {"localhost.example", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Host);
    TQuorUrl url;
    url.Document = "MsgInfo";
    url.SetValue("MsgId", "5");
    url.Host = row.Host;
    TStringList pairs;
    pairs.Add("MsgId=5");
    const std::string signature = "LinkSig=" + LinkSignature("MsgInfo", pairs);
    EXPECT_EQ(url.GetQuery(), row.Local ? "MsgId=5&" + signature : "MsgId=5");
    // A URL read is written back as it came, signature or none; the old key
    // it carries goes only to this machine.
    TQuorUrl read;
    read.SetUrl("http://host/MsgInfo?" + url.GetQuery() + "&LinkKey=0123456789abcdef0123456789abcdef");
    read.Host = row.Host;
    EXPECT_EQ(read.GetQuery(), (row.Local ? "MsgId=5&" + signature +
                                                "&LinkKey=0123456789abcdef0123456789abcdef"
                                          : std::string("MsgId=5")));
    EXPECT_EQ(url.GetRelativeUrl().find("LinkSig") != std::string::npos, row.Local);
  }
  // The program's links carry neither key.
  const std::string link = LocalLink("ListAddress", {{"Addresses", "x@y.example"}});
  EXPECT_EQ(link.find(GetLinkKey()), std::string::npos);
  EXPECT_EQ(link.find(test::HexOf(GetLinkSigningKey())), std::string::npos);
  EXPECT_EQ(link.find("LinkKey"), std::string::npos);
}

// LocalLink writes, without the URL object, what the URL object writes:
// the same signature over the same pairs, empty values left out, a hint
// not signed.
TEST_F(LinkKey, LocalLinkSignsAsTheUrlObject) {
  const std::string fast =
      LocalLink("Categorize", {{"MsgId", "12"}, {"UserId", "Single User"}, {"Empty", ""},
                               {"Category", "1"}, {"Hint", "SPAM"}});
  TQuorUrl url;
  url.Document = "Categorize";
  url.SetValue("MsgId", "12");
  url.SetValue("UserId", "Single User");
  url.SetValue("Category", "1");
  url.SetValue("Hint", "SPAM");
  EXPECT_EQ(fast, url.GetUrl());
  TQuorUrl read;
  read.SetUrl(fast);
  EXPECT_TRUE(LinkSignatureValid("Categorize", read));
  // A repeated name takes the URL object's way and is signed all the same.
  const std::string repeated = LocalLink("Categorize", {{"MsgId", "12"}, {"msgid", "13"}});
  read.SetUrl(repeated);
  EXPECT_TRUE(LinkSignatureValid("Categorize", read)) << repeated;
}

// A batch of URLs writes what each URL's GetUrl writes: signed links to
// this machine, a link without pairs, one with an empty line, and links
// that carry no signature (another host, not the program's to sign)
// between them.
TEST_F(LinkKey, LinkBatchWritesWhatEachUrlWrites) {
  std::vector<TQuorUrl> urls;
  TQuorUrl url;
  url.Document = "Categorize";
  url.SetValue("UserId", "Single User");
  url.SetValue("Hint", "CATEGORIZE");
  url.SetValue("BackupFile", "Backup_1(AbC12).eml");
  for (const char* category : {"0", "1", "2", "3", "4"}) {
    url.SetValue("Category", category);
    urls.push_back(url);
  }
  TQuorUrl bare;
  bare.Document = "Image";
  urls.push_back(bare);
  TQuorUrl emptyLine = url;
  emptyLine.Add("");
  urls.push_back(emptyLine);
  TQuorUrl elsewhere = url;
  elsewhere.Host = "example.com";
  urls.push_back(elsewhere);
  TQuorUrl unsignedUrl = url;
  unsignedUrl.Signed = false;
  urls.push_back(unsignedUrl);
  TQuorUrl longValue = url;
  longValue.SetValue("Phrase", std::string(600, 'p'));
  urls.push_back(longValue);
  for (const THmacLaneWay way : Sha256LaneWays()) {
    SetSha256LaneWayForTesting(way);
    SCOPED_TRACE("way " + std::to_string(static_cast<int>(way)));
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}, urls.size()}) {
      TLinkBatch batch;
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < count; ++i) {
        batch.Add(urls[i]);
        expected.push_back(urls[i].GetUrl());
      }
      EXPECT_EQ(batch.Finish(), expected);
    }
  }
  SetSha256LaneWayForTesting(THmacLaneWay::Best);
  TLinkBatch batch;
  batch.Add(urls[0]);
  TQuorUrl read;
  read.SetUrl(batch.Finish().front());
  EXPECT_TRUE(LinkSignatureValid("Categorize", read));
}

}  // namespace
}  // namespace halvorn
