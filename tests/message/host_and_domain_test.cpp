/*
 * Checks how URLs are normalised, reduced to a host and to a form without scheme, how decode links
 * lead back to their targets, and how a host gives its registered domain. Fixed tables pin the odd
 * cases by hand. Wider runs compare the same functions with an independent reference: the URL
 * object's form from the test support for links, the psl command for domains. The random links
 * come from fixed seeds and plain remainders of the generator, so a failing link turns up again on
 * the next run. The decode tests share a folder fixture and the process-wide registry of live
 * records, which they must leave empty.
 */
#include "message/host_and_domain.h"
#include "message/link_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files/folder_test_env.h"
#include "foundation/regex/url_extraction.h"
#include "foundation/text/html_parser.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/quor_thread.h"
#include "message/email_info.h"
#include "message/registration_suffixes.h"
#include "support/test_support.h"
#include "support/url_form_reference.h"

namespace halvorn {
namespace {

TEST(HostAndDomainTest, NormalizeUrl) {
  const struct {
    std::string text;
    bool ok;
    // Compared for refused rows too: a refusal must leave the text as it came, so three blanks
    // stay three blanks instead of being trimmed.
    std::string after;
  } rows[] = {
      {"www.example.com/path/page.htm", true, "http://www.example.com/path/page.htm"},
      {"  https://Example.com:8443/a/  ", true, "https://Example.com:8443/a"},
      {"http://www.example.com/a+b", true, "http://www.example.com/a%20b"},
      {"://host/x", true, "://host/x"},  // the protocol is assumed; the text stays
      {"http://", false, "http://"},
      {"two words.com", false, "two words.com"},
      {"x.com/a(b)", false, "x.com/a(b)"},  // "(" is not URL-safe
      {"   ", false, "   "},
      {"", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    EXPECT_EQ(NormalizeUrl(text), row.ok);
    EXPECT_EQ(text, row.after);
  }
}

// Each URL is read in two ways. The host comes without credentials and port; the checksum form
// drops scheme, credentials and a trailing "/" but keeps the port. In the first row the blank and
// the "+" both become "%20", while "%2B" is decoded to "+". In "a.com/x:y" the ":" ends the host
// at "a.com/x" and "y" follows as the path, giving "a.com/x/y"; in "h:8080/a:b" the port's ":"
// comes first, so the later one stays.
TEST(HostAndDomainTest, UrlForms) {
  const struct {
    std::string url, host, withoutScheme;
  } rows[] = {
      {"http://joe:pw@Www.Example.com:8080/a b/c.html?q=a+b&r=%2B", "Www.Example.com",
       "Www.Example.com:8080/a%20b/c.html?q=a%20b&r=+"},  // the checksum form keeps "+"
      {"https://host/", "host", "host"},
      {"ftp://files.example.org:21/pub/dir/", "files.example.org", "files.example.org:21/pub/dir"},
      {"www.example.com", "www.example.com", "www.example.com"},
      // The checksum form reads a ":" after the host as other installations
      // do: the host runs to it. HostOfUrl ends the host at the first "/".
      {"http://a.com/x:y", "a.com", "a.com/x/y"},
      {"http://www.example.com/r/http://evil.com/p", "www.example.com",
       "www.example.com/r/http//evil.com/p"},
      {"http://h:8080/a:b", "h", "h:8080/a:b"},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(HostOfUrl(row.url), row.host);
    EXPECT_EQ(UrlWithoutScheme(row.url), row.withoutScheme);
  }
  // One trailing "/" is passed over before the last segment is taken: "a/b/" gives "b", but "a//"
  // still ends in "/" after that and gives the empty string.
  const struct {
    std::string text, last;
  } segments[] = {{"a/b/c.htm", "c.htm"}, {"a/b/", "b"}, {"abc", "abc"},
                  {"/x", "x"},             {"a//", ""},   {"", ""}};
  for (const auto& row : segments) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(LastPathSegment(row.text), row.last);
  }
}

// Links as body text gives them, and random ones from the characters that
// change the reading (scheme, port, credentials, query, escapes, the link
// key's name), have the form the URL object gives them.
TEST(HostAndDomainTest, UrlFormAgreesWithTheUrlObject) {
  // No expected text stands beside these links: the reference supplies it, so a new case needs
  // only its URL. The two long ones probe lengths past 1200 and 10000 characters.
  std::vector<std::string> urls = {
      "http://www.example.com/a/b/c.html?x=1&y=2",
      "https://example.org/",
      "http://example.org//x",
      "http://example.org/a//",
      "http:///x",
      "ftp://files.example.org/pub/",
      "http://example.com?",
      "http://example.com/?a&&b",
      "http://example.com/?&a",
      "http://example.com/?a&",
      "http://example.com/x?linkkey=1&b=2",
      "http://example.com/x?b=2&LINKKEY=1",
      "http://127.0.0.1/x?LinkKey=1",
      "http://LocalHost/x?a=b",
      "http://a@b.com/x",
      "http://b.com/x@y",
      "http://b.com/x?y@z=1",
      "http://b.com/" + std::string(1200, 'd'),
      "http://b.com/x?" + std::string(10050, 'q'),
      "example.com/x://y/z",
  };
  std::mt19937 random(35);
  static constexpr std::string_view kAlphabet = "ab/:.?&=@%+2B#~ Lk\xe9\t";
  for (int i = 0; i < 20000; ++i) {
    std::string url = i % 3 == 0 ? "http://" : i % 3 == 1 ? "https://ex.com/" : "";
    const int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) {
      if (random() % 16 == 0) {
        url += "LinkKey=";
      } else {
        url += kAlphabet[random() % kAlphabet.size()];
      }
    }
    urls.push_back(url);
  }
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    // An assertion that stops at the first mismatch, since one wrong rule could otherwise report
    // thousands of links. The trace above names the link.
    ASSERT_EQ(UrlWithoutScheme(url), test::ReferenceUrlWithoutScheme(url));
  }
}

// The form written into a buffer that served other URLs before, and the
// host found without the URL object, agree with the URL object on every
// link: random ones around ports, credentials and escapes, and the links
// and web addresses of whole mails.
TEST(HostAndDomainTest, ReusedFormAndLinkHostAgreeWithTheUrlObject) {
  std::vector<std::string> urls = {
      "http://h:8080/a/b.htm", "http://h:80/a", "http://h:0080/a", "http://h:0/a", "http://h:123456789/a",
      "http://h:1234567890/a", "http://h:/a", "http://h:8x/a", "http://h:80", "http://h:80/a:b",
      "http://h:8:9/a", "http://:8080/a", "http://u@h:8080/a", "http://h:8080/a?q=1&r",
      "http://h:8080/?LinkKey=1", "https://h:443//", "http://h%3a81/a", "http://h%2Fx:81/a",
      "http://a%40b.com/x", "http://a.com%2Fb@c.com/", "hotmail.com%20/x", "x?http://y.com:1/z",
      "http://h.com/a#b", "http://h,com:81/a$b/c,d#e?f=g#h&i,j=$", "http://h.com/{a}|b?c=<d>", "http://h#.com/x",
  };
  std::mt19937 random(12);
  static constexpr std::string_view kAlphabet = "h0189:/.@?&=%+2Fa#,$ \x7f\xe9";
  for (int i = 0; i < 20000; ++i) {
    std::string url = i % 2 == 0 ? "http://" : "";
    const int length = static_cast<int>(random() % 20);
    for (int k = 0; k < length; ++k) url += kAlphabet[random() % kAlphabet.size()];
    urls.push_back(url);
  }
  int mails = 0;
  for (const char* group : {"easy-ham-1", "spam-1"}) {
    for (const std::string& file : test::CorpusFiles(group)) {
      const std::string bytes = test::ReadFileBytes(file);
      std::string scratch;
      std::vector<std::string_view> views;
      TStringList held;
      // The views own no characters. They are copied into urls below, before the buffers of this
      // pass go out of scope.
      ExtractUrlViews(std::string_view(bytes), scratch, views, held);
      for (const std::string_view view : views) urls.emplace_back(view);
      TStringList fragments;
      ListWebAddresses(HtmlToPlainText(bytes), fragments);
      for (int i = 0; i < fragments.Count(); ++i) urls.push_back(fragments[i]);
      ++mails;
    }
  }
  // One buffer serves every URL and starts out filled, so a form that is appended to old text, or
  // keeps the tail of a longer one, shows as a mismatch.
  std::string reused = "left over from before";
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const std::string expected = test::ReferenceUrlWithoutScheme(url);
    // This overload returns false exactly when the form is empty. The buffer's content is compared
    // only after true, so callers should not count on it after false.
    ASSERT_EQ(UrlWithoutScheme(url, reused), !expected.empty());
    if (!expected.empty()) {
      ASSERT_EQ(reused, expected);
    }
    ASSERT_EQ(HostOfUrl(url), test::ReferenceHostOfUrl(url));
  }
  // Without a corpus the test still passes on the fixed and random links; the line printed here is
  // the only sign that no mails were read.
  if (mails == 0) std::cout << "no mail corpus: generated links only\n";
}

class DecodeLinkTest : public test::FolderEnvTest {};

TEST_F(DecodeLinkTest, LinksResolveThroughTheirRecord) {
  const std::string target = "http://127.0.0.1:6173/GetBackup?UserId=A&File=x%20y.eml&FileExt=.eml";
  TEmailInfo* record = nullptr;
  // The record's number becomes the first eight hex digits of the link, and the target's position
  // in the record follows: 0x1234ABCD and position 0 give "1234ABCD0". That piece has no "=", and
  // the signature covers it as it stands.
  AcquireEmailInfo(0x1234ABCD, record);
  std::string link;
  ASSERT_TRUE(record->MakeDecodeLink(target, link));
  TStringList id;
  id.Add("1234ABCD0");
  EXPECT_EQ(link, "http://127.0.0.1:6173/Decode?1234ABCD0&LinkSig=" + LinkSignature("Decode", id));
  // While the record is live...
  EXPECT_EQ(ResolveDecodeLink(link), target);
  // Gives back the only hold this test has on the record, so the next lookup can no longer find it
  // live and has to read what was saved.
  ReleaseEmailInfo(record);
  // ...and from its file once it is saved.
  std::string resolved;
  EXPECT_TRUE(ResolveDecodeLink(link, resolved));
  EXPECT_EQ(resolved, target);

  const std::string others[] = {
      "http://127.0.0.1:6173/Decode?1234ABCD1",  // no such position
      "http://127.0.0.1:6173/Decode?1234ABCE0",  // no such record
      "http://127.0.0.1:6173/GetBackup?1234ABCD0",
      "http://127.0.0.1:6173/Decode",
      "not a link at all",
  };
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    // Filled beforehand to show that a failed lookup clears the result, so a caller never sees the
    // target of an earlier link.
    resolved = "stale";
    EXPECT_FALSE(ResolveDecodeLink(other, resolved));
    EXPECT_EQ(resolved, "");
    EXPECT_EQ(ResolveDecodeLink(other), "");
  }
  // The lookups must release whatever record they took, on the failing paths as well.
  EXPECT_EQ(LiveEmailInfoCount(), 0);
}

// A worker that resolves a link once it is let go, and tells what escaped.
class TResolvingWorker : public TQuorThread {
 public:
  // Held through a shared pointer by both the test and the worker, so the test can go on reading
  // the flags after the worker object is gone. The two flags are atomic because one thread writes
  // them while the other polls.
  struct State {
    std::promise<void> Entered;
    std::promise<void> Release;
    std::atomic<bool> Escaped{false};
    std::atomic<bool> Done{false};
  };
  explicit TResolvingWorker(std::shared_ptr<State> state) : FState(std::move(state)) {}

 protected:
  void Execute() override {
    FState->Entered.set_value();
    // Holds the worker here until the test has abandoned it, so the lookup below begins only after
    // the abandonment.
    FState->Release.get_future().wait();
    try {
      ResolveDecodeLink("http://127.0.0.1:6173/Decode?000000010");
    } catch (const EThreadAbandoned&) {
      FState->Escaped = true;
    }
    // Set last and on both paths. Once the test sees Done, Escaped has its final value: still
    // false if the resolver swallowed the abandonment.
    FState->Done = true;
  }
  std::shared_ptr<State> FState;
};

// An abandoned worker must unwind: the resolver's catch-all lets the
// abandonment (raised by the registry's lock) pass instead of answering false.
TEST_F(DecodeLinkTest, AnAbandonedWorkerUnwindsThroughTheResolver) {
  InitializeThreadList();
  auto state = std::make_shared<TResolvingWorker::State>();
  auto* worker = CreateQuorThread<TResolvingWorker>(false, state);
  // Copied before the kill, because after it the test no longer touches the worker object and
  // watches the thread by its handle alone.
  const TThreadHandle handle = worker->Handle();
  state->Entered.get_future().wait();
  // The kill must come before the release. The other way round, the lookup could get past the lock
  // before the thread is abandoned, and nothing would be raised.
  ASSERT_TRUE(KillThread(worker));
  state->Release.set_value();
  ASSERT_TRUE(test::Eventually([&] { return state->Done.load(); }));
  EXPECT_TRUE(state->Escaped);
  // Done is set while the thread is still running, so its end has to be waited for as well.
  EXPECT_TRUE(test::Eventually([&] { return !ThreadHandleAlive(handle); }));
  EXPECT_EQ(LiveEmailInfoCount(), 0);
}

// The answer is the matching suffix and one label before it, in lower case: "a.b.news.bbc.co.uk"
// under "co.uk" gives "bbc.co.uk". A name under no entry gives its last two labels. A host with
// nothing to cut, such as a single label or a dotted address, comes back unchanged.
TEST(HostAndDomainTest, RegisteredDomain) {
  const struct {
    std::string host, domain;
  } rows[] = {
      {"bbc.co.uk", "bbc.co.uk"},  // three labels under a two-label suffix
      {"news.bbc.co.uk", "bbc.co.uk"},
      {"a.b.news.bbc.co.uk", "bbc.co.uk"},
      {"co.uk", "co.uk"},  // a suffix alone matches no entry
      {"www.example.com", "example.com"},
      {"a.b.c.example.org", "example.org"},
      {"example.net", "example.net"},
      {"localhost", "localhost"},
      {"WWW.Example.COM.AU", "example.com.au"},
      {"192.168.1.20", "192.168.1.20"},
      // The suffix the host ends with counts, also when it occurs earlier.
      {"mail.com.au.evil.com.au", "evil.com.au"},
      {"co.uk.example.co.uk", "example.co.uk"},
      // "co.im" stands before the three-label "ltd.co.im" and wins.
      {"shop.ltd.co.im", "ltd.co.im"},
      {"ltd.co.im", "ltd.co.im"},
      {".co.uk", ".co.uk"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(RegisteredDomain(row.host), row.domain);
  }
}

// RegisteredDomain takes the first entry that fits, so the order of the table is part of its
// behaviour. These checks hold that order in place when entries are added.
TEST(HostAndDomainTest, SuffixTableIsOrderedAndClean) {
  const auto suffixes = RegistrationSuffixes();
  ASSERT_GT(suffixes.size(), 500u);
  std::set<std::string_view> seen;
  bool generic = false;
  int threeLabels = 0;
  for (const std::string_view suffix : suffixes) {
    SCOPED_TRACE(std::string(suffix));
    EXPECT_TRUE(seen.insert(suffix).second) << "listed twice";
    const auto dots = std::count(suffix.begin(), suffix.end(), '.');
    EXPECT_TRUE(dots == 1 || dots == 2);
    EXPECT_EQ(suffix.find_first_of("*!ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string_view::npos);
    // Two characters after the last dot mark a country code: "co.uk" has 5 characters and its dot
    // at 2, and 5 - 2 - 1 is 2.
    const bool countryCode = suffix.size() - suffix.rfind('.') - 1 == 2;
    // Stays true once set, so a country-code entry anywhere after the first generic one fails the
    // next check.
    if (!countryCode) generic = true;
    EXPECT_FALSE(generic && countryCode) << "country codes come first";
    if (dots == 2) {
      ++threeLabels;
      EXPECT_TRUE(countryCode);
      // For "ltd.co.im" the part after the first dot, "co.im", must have been seen already. It is
      // shorter than the entry just inserted, so only an earlier entry can satisfy this.
      EXPECT_TRUE(seen.count(suffix.substr(suffix.find('.') + 1)))
          << "the two-label suffix it ends with comes first";
    }
  }
  EXPECT_GT(threeLabels, 0);
}

// Debian's psl, given the table's entries as its list, is the reference, on
// hosts under many of the entries and under none. Where the two differ on
// purpose the table below says how; each listed host must still differ.
TEST(HostAndDomainTest, AgreesWithPsl) {
  test::TempFolder folder;
  std::string list;
  std::vector<std::string> hosts;
  const auto suffixes = RegistrationSuffixes();
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    list += std::string(suffixes[i]) + "\n";
    const bool threeLabels = std::count(suffixes[i].begin(), suffixes[i].end(), '.') == 2;
    // Three-label entries are left out because first fit and psl's longest fit disagree there; the
    // table of differences covers them. The other sampled entries give one host directly under the
    // suffix and one a label deeper.
    if (i % 8 == 0 && !threeLabels) {
      hosts.push_back("shop." + std::string(suffixes[i]));
      hosts.push_back("www.shop." + std::string(suffixes[i]));
    }
  }
  for (const char* host :
       {"www.example.com", "example.com", "a.b.c.d.example.org", "mail.example.de",
        "x.y.kawasaki.jp", "www.city.example.jp", "host.example.", "a..b.co.uk", "xn--bcher-kva.de",
        "www.example.co.zz", "deep.er.still.example.net"}) {
    hosts.push_back(host);
  }
  const std::map<std::string, std::string> differences = {
      {"co.uk", "a suffix alone is its own registered domain (psl: none)"},
      {"com.au", "a suffix alone is its own registered domain (psl: none)"},
      {"localhost", "one label is its own registered domain (psl: none)"},
      {"10.1.2.3", "dotted addresses come back unchanged (psl: the last two labels)"},
      {"shop.ltd.co.im",
       "the first entry that fits wins, \"co.im\" before \"ltd.co.im\" (psl: the longest)"},
      {"www.shop.plc.co.im",
       "the first entry that fits wins, \"co.im\" before \"plc.co.im\" (psl: the longest)"},
  };
  // Listed hosts join the same run, so the loop below sees both kinds and must find each listed
  // one still different.
  for (const auto& [host, why] : differences) hosts.push_back(host);

  ASSERT_TRUE(test::WriteFileBytes(folder.Sub("table.dat"), list));
  std::string input;
  for (const std::string& host : hosts) input += host + "\n";
  const test::CommandResult psl = test::RunCommand(
      {"psl", "--load-psl-file", folder.Sub("table.dat"), "--print-reg-domain"}, input);
  ASSERT_EQ(psl.ExitCode, 0) << "psl is one of the test packages of scripts/setup.sh";
  std::istringstream lines(psl.Output);
  int differing = 0;
  // psl answers one line for each input line, in the same order, so hosts and lines are walked in
  // step.
  for (const std::string& host : hosts) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // Matches only at the start of the line, which proves that the answer belongs to this host.
    // The domain begins two characters past the name, after ": ".
    ASSERT_EQ(line.rfind(host + ": ", 0), 0u) << line;
    const std::string expected = line.substr(host.size() + 2);
    const auto known = differences.find(host);
    if (known == differences.end()) {
      EXPECT_EQ(RegisteredDomain(host), expected) << host;
    } else {
      EXPECT_NE(RegisteredDomain(host), expected) << host << " is listed as different: " << known->second;
      ++differing;
    }
  }
  // Holds only if each listed host was compared exactly once. A host that the sampling or the
  // fixed list also produced would count twice and fail here.
  EXPECT_EQ(differing, static_cast<int>(differences.size()));
}

}  // namespace
}  // namespace halvorn
