#include "foundation/regex/url_extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace halvorn {
namespace {

// The distinct texts, each where it is first seen. ExtractUrls drops the
// repeats of a found piece, not of a URL: a piece and the same piece with a
// "'" cut give the URL twice.
template <typename Texts>
std::vector<std::string> DistinctInOrder(const Texts& texts) {
  std::vector<std::string> distinct;
  for (const auto& text : texts)
    if (std::find(distinct.begin(), distinct.end(), text) == distinct.end()) distinct.emplace_back(text);
  return distinct;
}

// The views found in a copy of the text (the text left as it is) are the
// ones found in the text itself, whatever the scratch held before.
void ExpectCopyViewsAre(const std::string& text, const std::vector<std::string_view>& views,
                        const std::string& scratchBefore) {
  std::string scratch = scratchBefore;
  std::vector<std::string_view> copied;
  TStringList copiedHeld;
  ExtractUrlViews(std::string_view(text), scratch, copied, copiedHeld);
  ASSERT_EQ(std::vector<std::string>(copied.begin(), copied.end()),
            std::vector<std::string>(views.begin(), views.end()))
      << ::testing::PrintToString(text);
}

TEST(UrlExtractionTest, ExtractUrls) {
  std::string text =
      "See http://www.example.com/page.html, ftp://10.0.0.1/file and "
      "https://user:pw@host.org/a?b=1&c='x' but not http://nopath.com or "
      "http://example.com/r?u=http://other.net/x\r\nSEE HTTP://WWW.EXAMPLE.COM/page.html";
  TStringList urls;
  ExtractUrls(text, urls);
  EXPECT_EQ(text.find("\r\n"), std::string::npos);
  EXPECT_EQ(
      urls.ToVector(),
      (std::vector<std::string>{"http://www.example.com/page.html,",  // "," is a path character
                                "ftp://10.0.0.1/file", "https://user:pw@host.org/a?b=1&c='x",
                                "http://example.com/r?u=http",  // ":" is no path character
                                "HTTP://WWW.EXAMPLE.COM/page.html"}));
}

// The URLs are found by a walk of our own, which must take exactly the
// pattern engine's matches: on random texts made of URL-like pieces (hosts
// as addresses and names, ports, paths, user parts, schemes in any case)
// and noise between and inside them, both give the same list and text.
TEST(UrlExtractionTest, TheWalkFindsWhatThePatternFinds) {
  std::mt19937 random(1738);
  const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  const std::vector<std::string> schemes = {"http://", "HTTPS://", "Ftp://", "https", "://", "xhttp://",
                                            "http:/", "ftp://"};
  const std::vector<std::string> users = {"", "", "", "", "", "", "", "", "", "u@", "u:p@",
                                          "a.b-c:&%$:x@", "u:@", "@", "u:p"};
  const std::vector<std::string> numbers = {"1", "2", "0", "25", "255", "256", "199", "249", "09",
                                            "010", "300", "4", "", "x"};
  const std::vector<std::string> labels = {"a", "www", "b-1", "1", "", "-", "com", "info", "co", "c"};
  const std::vector<std::string> tails = {"com", "org", "info", "museum", "c", "de", "c0m", "", "COM"};
  const std::vector<std::string> ports = {"", "", ":80", ":8a", ":", ":0"};
  const std::vector<std::string> paths = {"/x", "/", "//x", "/:/x", "/ a", "/a?b=c&d='e'", "/\r\nx",
                                          "/\nx", "x", "", "/\\%$#~_-@,.", "/http://b.com/x"};
  const std::vector<std::string> noise = {"", " ", ".", "\r\n", "\n", "<", ",", "'", "\xE9", "a",
                                          std::string(1, '\0')};
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int url = random() % 4; url >= 0; --url) {
      text += pick(noise) + pick(schemes) + pick(users);
      if (random() % 2 == 0) {
        for (int k = 0; k < 4; ++k) text += pick(numbers) + (k < 3 || random() % 3 == 0 ? "." : "");
      } else {
        for (int k = random() % 4; k > 0; --k) text += pick(labels) + ".";
        text += pick(tails);
      }
      text += pick(ports) + pick(paths) + pick(noise);
    }
    std::string walked = text, searched = text;
    TStringList byWalk, byPattern;
    ExtractUrls(walked, byWalk);
    ExtractUrlsByPattern(searched, byPattern);
    ASSERT_EQ(byWalk.ToVector(), byPattern.ToVector()) << ::testing::PrintToString(text);
    ASSERT_EQ(walked, searched);
    std::string viewed = text;
    std::vector<std::string_view> views;
    TStringList held;
    ExtractUrlViews(viewed, views, held);
    ASSERT_EQ(DistinctInOrder(views), DistinctInOrder(byPattern.ToVector())) << ::testing::PrintToString(text);
    ASSERT_EQ(viewed, searched);
    ASSERT_NO_FATAL_FAILURE(ExpectCopyViewsAre(text, views, ""));
    matched += byPattern.Count() > 0;
  }
  EXPECT_GT(matched, 5000);  // the pieces make URLs often enough to test the walk
}

// A host of many labels, past those the walk keeps in place, is walked
// as the engine reads it: the letters may end at any of its labels.
TEST(UrlExtractionTest, HostsOfManyLabels) {
  std::mt19937 random(2026);
  const std::vector<std::string> labels = {"a", "b-1", "com", "info", "c", "1", "museum"};
  const std::vector<std::string> ends = {"/x", " x", ".c0m/x", "/", ":8/p", "-/q"};
  for (int round = 0; round < 2000; ++round) {
    std::string text = "see http://";
    const int count = 12 + static_cast<int>(random() % 10);
    for (int k = 0; k < count; ++k) text += labels[random() % labels.size()] + ".";
    text += labels[random() % labels.size()] + ends[random() % ends.size()] + " end";
    std::string walked = text, searched = text;
    TStringList byWalk, byPattern;
    ExtractUrls(walked, byWalk);
    ExtractUrlsByPattern(searched, byPattern);
    ASSERT_EQ(byWalk.ToVector(), byPattern.ToVector()) << text;
    std::vector<std::string_view> views;
    TStringList held;
    ExtractUrlViews(text, views, held);
    ASSERT_EQ(DistinctInOrder(views), DistinctInOrder(byPattern.ToVector())) << text;
  }
}

// The views keep repeats (a piece and the same piece with its "'" cut,
// the same URL twice) that ExtractUrls drops, and nothing else: walked
// texts, a text the walk leaves to the engine (a user part) and one over
// the walk's size, whose URLs lie in the held list.
TEST(UrlExtractionTest, ViewsAreTheUrlsWithTheirRepeats) {
  const std::string big(std::size_t{1} << 20, ' ');
  const struct {
    std::string Text;
    std::vector<std::string> Views;
  } cases[] = {
      {"http://a.com/x http://a.com/x' http://a.com/x HTTP://A.COM/x \r\nftp://b.org/y",
       {"http://a.com/x", "http://a.com/x", "http://a.com/x", "HTTP://A.COM/x", "ftp://b.org/y"}},
      {"go to http://u:p@host.org/a and http://u:p@host.org/a", {"http://u:p@host.org/a"}},
      {big + "http://a.com/x http://a.com/x", {"http://a.com/x"}},
      {"no address here\r\n", {}},
  };
  for (const auto& c : cases) {
    std::string viewed = c.Text, listed = c.Text;
    std::vector<std::string_view> views;
    TStringList held, list;
    ExtractUrlViews(viewed, views, held);
    ExtractUrls(listed, list);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.Views) << c.Text.substr(0, 80);
    EXPECT_EQ(DistinctInOrder(views), DistinctInOrder(list.ToVector())) << c.Text.substr(0, 80);
    EXPECT_EQ(viewed, listed);
    // The form that leaves the text alone gives the same views, into its
    // scratch copy.
    std::string scratch;
    std::vector<std::string_view> copied;
    TStringList copiedHeld;
    ExtractUrlViews(std::string_view(c.Text), scratch, copied, copiedHeld);
    EXPECT_EQ(std::vector<std::string>(copied.begin(), copied.end()), c.Views) << c.Text.substr(0, 80);
    EXPECT_TRUE(viewed.ends_with(scratch)) << c.Text.substr(0, 80);
  }
}

// The form that leaves the text alone copies it only from a little before
// its first "://": schemes and their marks cut by CR LF pairs, lone CRs and
// LFs and pairs made of what is left once pairs go must still give the
// views the whole text gives.
TEST(UrlExtractionTest, ViewsOfTheCopyFromTheFirstMarkOn) {
  std::mt19937 random(1212);
  const std::vector<std::string> starts = {"", "x", "ab:c ", "a:\r\n/b", "\r\n", "\n:", "\r\r\n\n"};
  const std::vector<std::string> urls = {"http://a.com/x", "HTTPS://b.org/p?q=1", "ftp://10.0.0.1/f",
                                         "xhttp://c.com/y", "http:/d.com/z", "http://u:p@e.com/w", "s://f.com/v"};
  const std::vector<std::string> breaks = {"\r\n", "\r", "\n", "\r\r\n\n", "\r\n\r\n", " "};
  int found = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = starts[random() % starts.size()];
    for (int k = static_cast<int>(random() % 3); k >= 0; --k) text += urls[random() % urls.size()] + " ";
    // Breaks anywhere, mostly in the first few dozen bytes, where the
    // schemes and their marks lie.
    for (int k = static_cast<int>(random() % 4); k > 0; --k) {
      const std::size_t at = random() % std::min<std::size_t>(text.size() + 1, random() % 2 == 0 ? 24 : 200);
      text.insert(at, breaks[random() % breaks.size()]);
    }
    std::string viewed = text;
    std::vector<std::string_view> views;
    TStringList held;
    ExtractUrlViews(viewed, views, held);
    ASSERT_NO_FATAL_FAILURE(ExpectCopyViewsAre(text, views, "left over"));
    found += !views.empty();
  }
  EXPECT_GT(found, 1000);
}

}  // namespace
}  // namespace halvorn
