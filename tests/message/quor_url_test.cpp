#include "message/quor_url.h"
#include "message/link_key.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"
#include "message/email_info.h"
#include "support/string_list_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::Lines;

struct Parsed {
  std::string protocol, user, password, host;
  int port;
  std::string path, document;
  Lines pairs;
};

Parsed Parse(const std::string& text) {
  TQuorUrl url;
  url.SetUrl(text);
  return {url.Protocol, url.User, url.Password, url.Host, url.Port, url.Path, url.Document,
          url.ToVector()};
}

void ExpectParsed(const Parsed& got, const Parsed& want) {
  EXPECT_EQ(got.protocol, want.protocol);
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.password, want.password);
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.document, want.document);
  EXPECT_EQ(got.pairs, want.pairs);
}

TEST(QuorUrlTest, SetUrlSplitsTheParts) {
  const struct {
    std::string text;
    Parsed want;
  } rows[] = {
      {"http://joe:secret@www.example.com:8080/a/b/doc.html?x=1&y=two%20words",
       {"http", "joe", "secret", "www.example.com", 8080, "a/b", "doc.html", {"x=1", "y=two words"}}},
      {"www.example.com", {"http", "", "", "www.example.com", 80, "", "", {}}},
      {"https://u@h", {"https", "u", "", "h", 80, "", "", {}}},
      // A final "/" makes everything after the host the document.
      {"ftp://host/a/b/", {"ftp", "", "", "host", 80, "", "a/b", {}}},
      {"http://host/", {"http", "", "", "host", 80, "", "", {}}},
      {"http://h//x", {"http", "", "", "h", 80, "", "x", {}}},
      // The authority ends at the first "/": a ":" or "@" after it is path.
      {"http://a.com/x:y", {"http", "", "", "a.com", 80, "", "x:y", {}}},
      {"http://a.com/w/http://b.com/c", {"http", "", "", "a.com", 80, "w/http://b.com", "c", {}}},
      {"http://a.com/p@q", {"http", "", "", "a.com", 80, "", "p@q", {}}},
      // Ports that are no number read as 80.
      {"http://host:abc", {"http", "", "", "host", 80, "", "abc", {}}},
      {"http://host:/x", {"http", "", "", "host", 80, "", "x", {}}},
      {"http://host:99999999999/x", {"http", "", "", "host", 80, "", "x", {}}},
      {"http://host:6173", {"http", "", "", "host", 6173, "", "", {}}},
      // Before the "?" the text is URL-decoded, "+" included.
      {"http://h/p%2Fq", {"http", "", "", "h", 80, "p", "q", {}}},
      {"http://h/a+b", {"http", "", "", "h", 80, "", "a b", {}}},
      {"http://h?a=1?b=2&c", {"http", "", "", "h", 80, "", "", {"a=1?b=2", "c"}}},
      {"http://h/d?a=%2B+%26&", {"http", "", "", "h", 80, "", "d", {"a=+ &"}}},
      {"", {"http", "", "", "", 80, "", "", {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ExpectParsed(Parse(row.text), row.want);
  }
}

TEST(QuorUrlTest, LongQueriesAndDocumentsAreCut) {
  const Parsed parsed =
      Parse("http://h/" + std::string(1500, 'd') + "?q=" + std::string(20000, 'v'));
  EXPECT_EQ(parsed.document, std::string(999, 'd'));
  ASSERT_EQ(parsed.pairs.size(), 1u);
  EXPECT_EQ(parsed.pairs[0], "q=" + std::string(9997, 'v'));
}

TEST(QuorUrlTest, NewUrlIsALocalLink) {
  TQuorUrl url;
  EXPECT_TRUE(url.Signed);
  EXPECT_EQ(url.GetUrl(), "http://127.0.0.1:" + std::to_string(CategoryRequestPort.load()) +
                              "?LinkSig=" + LinkSignature("", TStringList()));
  const std::int32_t saved = CategoryRequestPort.exchange(6173);
  TQuorUrl report;
  CategoryRequestPort.store(saved);
  report.Document = "GetReport";
  report.SetValue("UserId", "Joe Bloggs");
  report.SetValue("File", "Report 1.htm");
  const std::string signature = "&LinkSig=" + LinkSignature("GetReport", report);
  EXPECT_EQ(report.GetUrl(),
            "http://127.0.0.1:6173/GetReport?UserId=Joe%20Bloggs&File=Report%201.htm" + signature);
  EXPECT_EQ(report.GetRelativeUrl(),
            "/GetReport?UserId=Joe%20Bloggs&File=Report%201.htm" + signature);
  report.SetValue("UserId", "");  // an empty value removes the pair
  EXPECT_EQ(report.GetQuery(), "File=Report%201.htm&LinkSig=" + LinkSignature("GetReport", report));
}

// LocalLink writes what a new URL object with the command and the pairs
// set one by one gives, whatever the names, values, port and key (the
// port and the key changed back and forth, more commands than the fronts
// it keeps).
TEST(QuorUrlTest, LocalLinkIsTheUrlObjectsLink) {
  const auto viaObject = [](const std::string& command,
                            std::initializer_list<std::pair<const char*, std::string>> pairs) {
    TQuorUrl url;
    url.Document = command;
    for (const auto& [name, value] : pairs) url.SetValue(name, value);
    return url.GetUrl();
  };
  const std::int32_t saved = CategoryRequestPort.load();
  const std::string savedKey = test::HexOf(GetLinkSigningKey());
  for (const std::int32_t port : {6173, 80, 6173, 6174}) {
    CategoryRequestPort.store(port);
    SetLinkSigningKeyForTesting(port == 6174 ? std::string(64, 'e') : savedKey);
    SCOPED_TRACE(port);
    for (const char* command : {"One", "Two", "Three", "Four", "Five", "One"}) {
      EXPECT_EQ(LocalLink(command, {{"A", "1"}}), viaObject(command, {{"A", "1"}}));
      EXPECT_EQ(LocalLinkOfViews(command, {{"A", "1"}}), viaObject(command, {{"A", "1"}}));
    }
    EXPECT_EQ(LocalLink("SetMailList", {{"UserId", "Joe Bloggs"}, {"ListId", "17"}, {"Subscribe", "y"}}),
              viaObject("SetMailList", {{"UserId", "Joe Bloggs"}, {"ListId", "17"}, {"Subscribe", "y"}}));
    EXPECT_EQ(LocalLink("", {{"A", "x&y=z%+/?#\xE9"}}), viaObject("", {{"A", "x&y=z%+/?#\xE9"}}));
    EXPECT_EQ(LocalLink("Doc Name", {{"A", ""}, {"B", "1"}}), viaObject("Doc Name", {{"A", ""}, {"B", "1"}}));
    // A repeated name, the key's name and a name with "=" take the object's way.
    EXPECT_EQ(LocalLink("C", {{"A", "1"}, {"a", "2"}}), viaObject("C", {{"A", "1"}, {"a", "2"}}));
    EXPECT_EQ(LocalLink("C", {{"A", "1"}, {"A", ""}}), viaObject("C", {{"A", "1"}, {"A", ""}}));
    EXPECT_EQ(LocalLink("C", {{"linkkey", "x"}}), viaObject("C", {{"linkkey", "x"}}));
    EXPECT_EQ(LocalLink("C", {{"linksig", "x"}, {"A", "1"}}), viaObject("C", {{"linksig", "x"}, {"A", "1"}}));
    EXPECT_EQ(LocalLink("C", {{"A=B", "x"}, {"A", "y"}}), viaObject("C", {{"A=B", "x"}, {"A", "y"}}));
    // The views' form, on values that are not whole strings of their own
    // (cut from a longer text: no terminating zero where the view ends).
    const std::string longer = "Joe Bloggs&File=Full_Report_x(AbC12).htm#\xE9 tail";
    for (std::size_t cut = 0; cut <= longer.size(); cut += 7) {
      const std::string_view value = std::string_view(longer).substr(0, cut);
      SCOPED_TRACE(cut);
      EXPECT_EQ(LocalLinkOfViews("GetReport", {{"UserId", value}, {"File", value.substr(cut / 2)}}),
                viaObject("GetReport",
                          {{"UserId", std::string(value)}, {"File", std::string(value.substr(cut / 2))}}));
      EXPECT_EQ(LocalLinkOfViews("C", {{"A", value}, {"a", "2"}}),
                viaObject("C", {{"A", std::string(value)}, {"a", "2"}}));
    }
  }
  CategoryRequestPort.store(saved);
  SetLinkSigningKeyForTesting(savedKey);
}

// Links written while their signatures are put off carry stand-ins that
// Fill turns into the texts signed at once: LocalLink's, a batch's and a
// short link's, among other text. A link that takes the object's way is
// signed at once. The byte 1 in other text, a stand-in cut short at the
// text's end, one whose link is not signed yet and one of another object
// stay as they are; an object made while another lives takes the links
// until it goes.
TEST(QuorUrlTest, DeferredSignaturesFillToTheLinksSignedAtOnce) {
  TQuorUrl url;
  url.Document = "Categorize";
  url.SetValue("UserId", "Joe Bloggs");
  url.SetValue("Hint", "SPAM");
  url.SetValue("Category", "3");
  const auto report = [] { return LocalLink("GetReport", {{"UserId", "Joe"}, {"File", "x.htm"}}); };
  const auto objectsWay = [] { return LocalLink("C", {{"A", "1"}, {"a", "2"}}); };
  const std::string reportNow = report(), threeNow = url.GetUrl(), objectNow = objectsWay();
  url.SetValue("Category", "4");
  const std::string fourNow = url.GetUrl();
  TEmailInfo info;
  std::string shortNow;
  ASSERT_TRUE(info.MakeDecodeLink(reportNow, shortNow));

  ASSERT_EQ(TDeferredLinkSignatures::Current(), nullptr);
  TDeferredLinkSignatures later;
  EXPECT_EQ(TDeferredLinkSignatures::Current(), &later);
  const std::string first = report();
  ASSERT_EQ(first.size(), reportNow.size());
  EXPECT_NE(first, reportNow);
  TLinkBatch batch;
  url.SetValue("Category", "3");
  batch.Add(url);
  url.SetValue("Category", "4");
  batch.Add(url);
  const std::vector<std::string> batched = batch.Finish();
  EXPECT_EQ(objectsWay(), objectNow);
  std::string shortLink;
  info.SetUrls({});
  ASSERT_TRUE(info.MakeDecodeLink(first, shortLink));
  std::string inner;
  {
    TDeferredLinkSignatures second;
    EXPECT_EQ(TDeferredLinkSignatures::Current(), &second);
    inner = report();
    second.Sign();
  }
  EXPECT_EQ(TDeferredLinkSignatures::Current(), &later);

  later.Sign();
  // Made after Sign: not signed by it.
  const std::string unsignedYet = report();
  TStringList lines;
  lines.Add("\x01 " + first + " \x01\x01 " + batched[0]);
  lines.Add(batched[1] + "\x01");
  lines.Add(shortLink + " " + inner + " " + unsignedYet);
  lines.Add(first.substr(0, first.size() - 1));
  later.Fill(lines, 0);
  EXPECT_EQ(lines[0], "\x01 " + reportNow + " \x01\x01 " + threeNow);
  EXPECT_EQ(lines[1], fourNow + "\x01");
  EXPECT_EQ(lines[2], shortNow + " " + inner + " " + unsignedYet);
  EXPECT_EQ(lines[3], first.substr(0, first.size() - 1));
  std::string target = info.Urls()[0];
  EXPECT_TRUE(later.Fill(target));
  EXPECT_EQ(target, reportNow);
  later.Sign();
  std::string last = unsignedYet;
  EXPECT_TRUE(later.Fill(last));
  EXPECT_EQ(last, reportNow);
}

// The query form of a pair, written byte by byte into a link, is UrlEncode's
// with "&" written as "%26": for every byte alone, and for texts mixing runs
// of kept bytes with escaped ones.
TEST(QuorUrlTest, QueryPairIsUrlEncodeWithTheAmpersandEscaped) {
  const auto reference = [](std::string_view text) {
    std::string line = UrlEncode(text);
    ReplaceAll("&", "%26", line);
    return line;
  };
  std::string every;
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    every += byte;
    EXPECT_EQ(UrlEncodeQueryPair(std::string_view(&byte, 1)), reference(std::string_view(&byte, 1)))
        << c;
  }
  const std::string texts[] = {"", "A=1", "x&y=z%+/?#\xE9", "File=Full_Report_Re:_a(b~C).htm",
                               "&&", "a b&c", std::string("nul\0byte", 8), every, every + every};
  for (const std::string& text : texts) EXPECT_EQ(UrlEncodeQueryPair(text), reference(text)) << text;
}

TEST(QuorUrlTest, GetUrlBuildsFromTheFields) {
  TQuorUrl url;
  url.SetUrl("ftp://files.example.com:80/pub/x.tgz");
  EXPECT_EQ(url.GetUrl(), "ftp://files.example.com/pub/x.tgz");  // 80 left out for any protocol
  url.User.clear();
  url.Password = "pw";
  EXPECT_EQ(url.GetUrl(), "ftp://pw@files.example.com/pub/x.tgz");
  url.SetUrl("http://joe:secret@www.example.com:8080/a/b/doc.html?x=1&y=2");
  EXPECT_EQ(url.GetUrl(), "http://joe:secret@www.example.com:8080/a/b/doc.html?x=1&y=2");
  url.SetUrl("http://h/a%20b/c+d%25");
  EXPECT_EQ(url.GetUrl(), "http://h/a%20b/c%20d%25");
  EXPECT_EQ(url.GetRelativeUrl(), "/a%20b/c%20d%25");
  url.SetUrl("http://h");
  EXPECT_EQ(url.GetRelativeUrl(), "");
  url.SetValue("k", "v");
  EXPECT_EQ(url.GetRelativeUrl(), "/?k=v");
  EXPECT_TRUE(url.IsValid());
  url.Host.clear();
  EXPECT_FALSE(url.IsValid());
}

TEST(QuorUrlTest, QueryEscapesWhatWouldNotReadBack) {
  TQuorUrl url;
  url.Signed = false;  // a URL read back, not a link the program signs
  url.SetValue("a", "x y&z%=+#\xE9?/");
  // "+" is escaped: the web server reads a bare "+" as a blank. Only the
  // canonical checksum form keeps it.
  EXPECT_EQ(url.GetQuery(), "a=x%20y%26z%25=%2B%23%E9?/");
  EXPECT_EQ(url.GetQuery(true), "a=x%20y%26z%25=+%23%E9?/");
}

TEST(QuorUrlTest, HostKind) {
  const struct {
    std::string host;
    int kind;
  } rows[] = {
      {"", 4},           {"0XDEADBEEF", 3},      {"0x7f.1", 3},
      {"127.0.0.1", 1},  {"1234567890", 1},      // one number that fits in 32 bits is an address
      {"9876543210", 2}, {"LocalHost", 4},       {"www.example.com", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    TQuorUrl url;
    url.Host = row.host;
    EXPECT_EQ(url.HostKind(), row.kind);
  }
}

// Local links carry any value: what GetUrl writes reads back the same through
// SetUrl (as the web server reads it) and through Python's parse_qsl.
TEST(QuorUrlTest, LocalLinksRoundTripThroughSetUrlAndPython) {
  const std::vector<std::string> values = {
      "plain", "two words", "a&b=c", "100%", "1+1=2", "a%2Bb", "\xE9t\xE9 \xFF\x01", "#frag?x/y",
      "ab/cd+ef==",  // a base64 value
      "C:\\Mail\\r 1.htm", " lead and trail ", std::string("nul\0byte", 8)};
  std::vector<std::string> links;
  std::string input;
  for (const std::string& value : values) {
    TQuorUrl url;
    url.Document = "GetBackup";
    url.SetValue("UserId", "Single User");
    url.SetValue("File", value);
    url.SetValue("FileExt", ".eml");
    links.push_back(url.GetUrl());
    input += links.back() + "\n";

    TQuorUrl back;
    back.SetUrl(links.back());
    SCOPED_TRACE(links.back());
    EXPECT_EQ(back.Document, "GetBackup");
    EXPECT_EQ(back.Host, "127.0.0.1");
    EXPECT_EQ(back.Values("File"), value);
    EXPECT_EQ(back.Values("UserId"), "Single User");
  }
  const test::CommandResult oracle = test::RunPython(R"(
import sys, urllib.parse
for line in sys.stdin.read().split("\n")[:-1]:
    parts = urllib.parse.urlsplit(line)
    pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True, encoding="latin-1")
    print(parts.path, " ".join(n.encode("latin-1").hex() + ":" + v.encode("latin-1").hex()
                               for n, v in pairs))
)",
                                                     input);
  ASSERT_EQ(oracle.ExitCode, 0);
  std::istringstream lines(oracle.Output);
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(links[i]);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    TQuorUrl back;
    back.SetUrl(links[i]);
    const std::string expected = "/GetBackup " + test::HexOf("UserId") + ":" +
                                 test::HexOf("Single User") + " " + test::HexOf("File") + ":" +
                                 test::HexOf(values[i]) + " " + test::HexOf("FileExt") + ":" +
                                 test::HexOf(".eml") + " " + test::HexOf("LinkSig") + ":" +
                                 test::HexOf(back.Values("LinkSig"));
    EXPECT_EQ(line, expected);
  }
}

// Python's urllib.parse is the reference for taking URLs apart, on generated
// URLs with every part present or absent. Where the two differ on purpose the
// table below says how; each listed URL must still differ.
TEST(QuorUrlTest, AgreesWithPythonUrllib) {
  std::mt19937 random(11);
  auto pick = [&](const std::vector<std::string>& options) {
    return options[random() % options.size()];
  };
  std::vector<std::string> urls;
  for (int i = 0; i < 300; ++i) {
    std::string url = pick({"http", "https", "ftp"}) + "://";
    url += pick({"", "", "joe@", "joe:pw@", "a.b:c-d@"});
    url += pick({"localhost", "www.example.com", "mail.example.co.uk", "10.0.0.1", "h-1.x"});
    url += pick({"", "", ":8080", ":80", ":6173"});
    const int segments = random() % 4;
    for (int s = 0; s < segments; ++s) url += "/" + pick({"a", "dir", "x%20y", "v1.2", "~u", "b-c"});
    url += pick({"", "", "/"});
    if (random() % 2) {
      url += "?" + pick({"a=1", "k=v%26w", "q=x+y", "e=", "n=%E9%FF", "s=a/b?c"});
      if (random() % 2) url += "&" + pick({"b=2", "t=%2B", "u=%25"});
    }
    urls.push_back(url);
  }
  // Deliberate differences: the text before the "?" is decoded as a whole,
  // "+" included; the first "@" ends the user, not the last; and a "#" is
  // just a character (links the program reads carry no fragments).
  const std::map<std::string, std::string> differences = {
      {"http://h/a+b", "a \"+\" before the query reads as a blank"},
      {"http://a@b@h/x", "the user ends at the first \"@\""},
      {"http://h/doc#part", "no fragments: \"#part\" stays in the document"},
      {"http://h/d?x=1#part", "no fragments: \"#part\" stays in the query"},
  };
  for (const auto& [url, why] : differences) urls.push_back(url);

  std::string input;
  for (const std::string& url : urls) input += url + "\n";
  const test::CommandResult oracle = test::RunPython(R"(
import sys, urllib.parse
for line in sys.stdin.read().split("\n")[:-1]:
    p = urllib.parse.urlsplit(line)
    path = urllib.parse.unquote_to_bytes(p.path).lstrip(b"/").rstrip(b"/")
    pairs = urllib.parse.parse_qsl(p.query, keep_blank_values=True, encoding="latin-1")
    fields = [p.scheme, p.username or "", p.password or "", p.hostname or "", str(p.port or 80),
              path.hex(), ",".join((n + "=" + v).encode("latin-1").hex() for n, v in pairs)]
    print("\t".join(fields))
)",
                                                     input);
  ASSERT_EQ(oracle.ExitCode, 0);
  std::istringstream lines(oracle.Output);
  int differing = 0;
  for (const std::string& url : urls) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    fields.resize(7);
    const Parsed ours = Parse(url);
    std::string joinedPath = ours.path.empty() ? ours.document : ours.path + "/" + ours.document;
    std::string pairs;
    for (const std::string& pair : ours.pairs) pairs += (pairs.empty() ? "" : ",") + test::HexOf(pair);
    const bool same = ours.protocol == fields[0] && ours.user == fields[1] &&
                      ours.password == fields[2] && ours.host == fields[3] &&
                      std::to_string(ours.port) == fields[4] && test::HexOf(joinedPath) == fields[5] &&
                      pairs == fields[6];
    const auto known = differences.find(url);
    if (known == differences.end()) {
      EXPECT_TRUE(same) << url << "\n python: " << line;
    } else {
      EXPECT_FALSE(same) << url << " is listed as different: " << known->second;
      ++differing;
    }
  }
  EXPECT_EQ(differing, static_cast<int>(differences.size()));
}

}  // namespace
}  // namespace halvorn
