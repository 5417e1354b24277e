// The web-mail HTTP client: its lines, cookies and Digest on their own, then
// PerformRequest against the scripted service (tests/data/
// webmail_fake_service.py), which logs every breach of what a client must
// send: request bytes, Digest answers and their counts, cookies by domain and
// path, framing, redirects, re-sending by method, caps, silence and stops.
#include "transport/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/time/clock.h"
#include "support/test_support.h"
#include "support/webmail_fake_service.h"

namespace halvorn {
namespace {

using test::WebmailFakeService;

// ---------------------------------------------------------------------------
// Lines

TEST(HttpClientLines, HeadersUriAndUrls) {
  THttpRequest request;
  request.SetHeader("Host", "blah");  // an empty request becomes a GET
  EXPECT_EQ(request.Text(), "GET\r\nHost: blah\r\n");
  request.SetUri("/a");
  EXPECT_EQ(request[0], "GET /a HTTP/1.1");
  request.Add("");
  request.Add("body");
  request.SetHeader("X-One", "1");
  EXPECT_EQ(request[2], "X-One: 1");  // before the empty line
  EXPECT_TRUE(request.SetHeader("x-one", "2"));
  EXPECT_EQ(request.Header("X-ONE"), "2");
  EXPECT_TRUE(request.SetHeader("X-One", ""));
  std::string gone;
  EXPECT_FALSE(request.GetHeader("X-One", gone));
  EXPECT_EQ(request.BodyLength(), 6);

  struct UrlRow {
    std::string Url;
    bool Taken;
    std::string Host, Port, Uri;
  };
  const UrlRow rows[] = {
      {"http://webmail.halvorn.invalid/svcs/hotmail/httpmail.asp", true,
       "webmail.halvorn.invalid", "", "/svcs/hotmail/httpmail.asp"},
      {"http://h.invalid:8080/x/y", true, "h.invalid", "8080", "/x/y"},
      {"HTTP://h.invalid", true, "h.invalid", "", "/"},
      {"/relative/path", true, "h.invalid", "", "/relative/path"},   // host and port stay
      {"https://other.invalid/x", false, "h.invalid", "", "/relative/path"},  // refused
      {"ftp://other.invalid/x", false, "h.invalid", "", "/relative/path"},
  };
  THttpRequest target;
  target.Add("PROPFIND blah HTTP/1.1");
  target.Add("Host: blah");
  target.Add("Port: 81");
  target.Add("");
  for (const UrlRow& row : rows) {
    SCOPED_TRACE(row.Url);
    EXPECT_EQ(target.SetUrl(row.Url), row.Taken);
    EXPECT_EQ(target.Header("Host"), row.Host);
    EXPECT_EQ(target.Header("Port"), row.Port);
    std::string uri;
    target.GetUri(uri);
    EXPECT_EQ(uri, row.Uri);
    EXPECT_EQ(target.Method(), "PROPFIND");
  }

  const std::pair<std::string, std::string> segments[] = {
      {"http://h/mail/inbox/MSG123", "MSG123"}, {"http://h/mail/inbox/", ""}, {"plain", "plain"}};
  for (const auto& [url, last] : segments) EXPECT_EQ(GetLastUrlSegment(url), last) << url;

  THttpResponse response;
  response.SetAnswer({"HTTP/1.1 402 Payment  Required now"}, "a\r\nb");
  int status = 0;
  ASSERT_TRUE(response.GetStatus(status));
  EXPECT_EQ(status, 402);
  EXPECT_EQ(response.GetStatusText(), "Payment  Required now");
  TStringList body;
  response.GetBody(body);
  EXPECT_EQ(body.Text(), "a\r\nb\r\n");
}

// ---------------------------------------------------------------------------
// Cookies

TEST(HttpClientCookies, ParseKeepsThePartsRules) {
  struct CookieRow {
    const char* Text;
    bool Valid;
    const char* Name;
    const char* Path;
  };
  const CookieRow rows[] = {
      {"MSPAuth=abc; domain=.halvorn.invalid; path=/", true, "MSPAuth", "/"},
      {"a=b; Domain=h.invalid; Path=/Mail; Secure", true, "a", "/Mail"},  // path keeps its case
      {"a=b; domain=h.invalid", false, "", ""},                           // two pieces
      {"a=b; domain=h.invalid; path=/; HttpOnly", false, "", ""},
      {"a=b; path=/; expires=Wed, 01 Jan 2031 00:00:00 GMT", false, "", ""},  // no domain
      {"=b; domain=h.invalid; path=/", false, "", ""},
      {"a=; domain=h.invalid; path=/", false, "", ""},
  };
  for (const CookieRow& row : rows) {
    SCOPED_TRACE(row.Text);
    THttpCookie cookie;
    ASSERT_EQ(cookie.Parse(row.Text), row.Valid);
    if (!row.Valid) continue;
    EXPECT_EQ(cookie.Name, row.Name);
    EXPECT_EQ(cookie.Path, row.Path);
  }
}

TEST(HttpClientCookies, SentOnlyToTheirDomainAndPath) {
  THttpCookieList jar;
  const char* const texts[] = {
      "root=1; domain=.halvorn.invalid; path=/",
      "mail=2; domain=webmail.halvorn.invalid; path=/mail",
      "mail=3; domain=webmail.halvorn.invalid; path=/mail/inbox",  // same name, other path: kept
      "old=4; domain=halvorn.invalid; path=/; expires=Mon, 01 Jan 2001 00:00:00 GMT",
      "sec=5; domain=halvorn.invalid; path=/; secure",
  };
  for (const char* text : texts) {
    THttpCookie cookie;
    ASSERT_TRUE(cookie.Parse(text)) << text;
    jar.Add(cookie);
  }
  struct MatchRow {
    std::string Url;
    std::string Header;
  };
  const MatchRow rows[] = {
      {"webmail.halvorn.invalid/mail/inbox/m1", "mail=3;  mail=2;  root=1"},
      {"webmail.halvorn.invalid/mail", "mail=2;  root=1"},
      {"webmail.halvorn.invalid/mailbox", "root=1"},  // not under "/mail"
      {"msn.webmail.halvorn.invalid/mail/x", "mail=2;  root=1"},  // a sub-domain
      {"halvorn.invalid/", "root=1"},
      {"evilhalvorn.invalid/mail", ""},  // a suffix, not a sub-domain
      {"other.invalid/webmail.halvorn.invalid/mail", ""},  // the domain in the path
  };
  for (const MatchRow& row : rows) EXPECT_EQ(jar.GetCookieHeader(row.Url), row.Header) << row.Url;

  THttpCookie replacement;
  ASSERT_TRUE(replacement.Parse("mail=9; domain=webmail.halvorn.invalid; path=/mail"));
  jar.Add(replacement);
  EXPECT_EQ(jar.Count(), 5);
  EXPECT_EQ(jar.GetCookieHeader("webmail.halvorn.invalid/mail/inbox"), "mail=9;  mail=3;  root=1");
}

// ---------------------------------------------------------------------------
// Digest

TEST(HttpClientDigest, AnswersAsRfc2617) {
  // RFC 2617, 3.5.
  const std::string challenge =
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  int nc = 0;
  std::string cnonce = "0a4f113b";
  std::string error;
  std::string value;
  MakeDigestResponse(challenge, "GET", "Mufasa", "Circle Of Life", error, nc, cnonce, value,
                     "/dir/index.html");
  ASSERT_EQ(error, "");
  EXPECT_EQ(value,
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", qop=\"auth\", "
            "algorithm=\"MD5\", uri=\"/dir/index.html\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", nc=00000001, cnonce=\"0a4f113b\", "
            "response=\"6629fae49393a05397450978507c4ef1\", "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  nc = 9;
  MakeDigestResponse(challenge, "GET", "Mufasa", "Circle Of Life", error, nc, cnonce, value, "/");
  EXPECT_NE(value.find("nc=00000010,"), std::string::npos) << value;

  // A fresh client nonce starts the count again: 32 hexadecimal digits.
  std::string fresh;
  MakeDigestResponse(challenge, "GET", "u", "p", error, nc, fresh, value, "/");
  EXPECT_EQ(nc, 1);
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct ChallengeRow {
    std::string Challenge;
    std::string Realm, Nonce, Qop, Error;
  };
  const ChallengeRow rows[] = {
      // Apache's nonces end in "="; a quoted value may hold a comma.
      {"Digest realm=\"a, b\", nonce=\"xyz==\", qop=\"auth\"", "a, b", "xyz==", "auth", ""},
      {"Digest realm=r,nonce=n,qop=auth", "r", "n", "auth", ""},
      {"", "", "", "", "Empty challange string read from server"},
      {"Digest nonce=\"n\"", "", "n", "",
       "Realm value could not be read from server challange.  "
       "qop value could not be read from server challange."},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "r", "n", "auth-int",
       "qop value could not be read from server challange."},
  };
  for (const ChallengeRow& row : rows) {
    SCOPED_TRACE(row.Challenge);
    std::string realm, nonce, qop;
    ParseDigestChallenge(row.Challenge, realm, nonce, qop);
    EXPECT_EQ(realm, row.Realm);
    EXPECT_EQ(nonce, row.Nonce);
    EXPECT_EQ(qop, row.Qop);
    std::string cn;
    int count = 1;
    MakeDigestResponse(row.Challenge, "GET", "u", "p", error, count, cn, value, "/");
    EXPECT_EQ(error, row.Error);
  }
}

// ---------------------------------------------------------------------------
// PerformRequest against the scripted service

// A PROPFIND as the session builds it, aimed at the service.
void BuildPropfind(THttpRequest& request, const std::string& url) {
  request.Clear();
  request.Add("PROPFIND blah HTTP/1.1");
  request.Add("Host: blah");
  request.Add("Depth: 0");
  request.Add("Content-Length: 0");
  request.Add("User-Agent: Outlook Express/5.0 (MSIE 5.0; Windows NT; DigExt)");
  request.Add("Connection: Keep-Alive");
  request.Add("");
  request.Add("<?xml version=\"1.0\"?>");
  request.Add("<D:propfind xmlns:D=\"DAV:\"/>");
  ASSERT_TRUE(request.SetUrl(url));
}

void BuildBodiless(THttpRequest& request, const std::string& method, const std::string& url) {
  request.Clear();
  request.Add(method + " blah HTTP/1.1");
  request.Add("Host: blah");
  request.Add("");
  ASSERT_TRUE(request.SetUrl(url));
}

int StatusOf(const THttpResponse& response) {
  int status = -1;
  response.GetStatus(status);
  return status;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(HttpClientExchange, SendsTheRequestBytesAndReadsEachFraming) {
  WebmailFakeService service(R"({"answers": [
    {"status": 207, "reason": "Multi-Status", "body": "<x/>", "continue": 2},
    {"status": 207, "reason": "Multi-Status", "body": "chunked body 0123456789", "framing": "chunked", "chunk": 3},
    {"status": 207, "reason": "Multi-Status", "body": "until close", "framing": "close"},
    {"status": 200, "reason": "OK", "body": "not read", "framing": "none"},
    {"status": 200, "reason": "OK", "body": "a\nb\u0000\r\u00e9", "bare_lf": true}
  ]})");
  ASSERT_TRUE(service.Ok()) << service.Error();
  THttpRequest request;
  THttpResponse response;
  std::string error;
  BuildPropfind(request, service.BaseUrl() + "/svcs/hotmail/httpmail.asp");
  request.PerformRequest(response, nullptr, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(StatusOf(response), 207);
  EXPECT_EQ(response.BodyBytes(), "<x/>");
  const std::string expected =
      "PROPFIND /svcs/hotmail/httpmail.asp HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Depth: 0\r\n"
      "Content-Length: 53\r\n"
      "User-Agent: Outlook Express/5.0 (MSIE 5.0; Windows NT; DigExt)\r\n"
      "Connection: Keep-Alive\r\n"
      "Port: " + std::to_string(service.Port()) + "\r\n"
      "\r\n"
      "<?xml version=\"1.0\"?>\r\n"
      "<D:propfind xmlns:D=\"DAV:\"/>\r\n";
  EXPECT_EQ(service.RequestBytes(1), expected);

  const std::pair<std::string, std::string> bodies[] = {
      {"chunked", "chunked body 0123456789"}, {"until close", "until close"}, {"no body", ""}};
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    BuildBodiless(request, "GET", service.BaseUrl() + "/x");
    request.PerformRequest(response, nullptr, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(response.BodyBytes(), body);
  }
  // A bodiless request still ends its header; the body comes back byte for byte.
  BuildBodiless(request, "GET", service.BaseUrl() + "/x");
  request.PerformRequest(response, nullptr, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(response.BodyBytes(), std::string("a\nb\0\r\xe9", 6));
  EXPECT_EQ(service.RequestBytes(5).substr(service.RequestBytes(5).size() - 4), "\r\n\r\n");
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
}

TEST(HttpClientExchange, DigestIsAnsweredAndCountsOn) {
  WebmailFakeService service(
      R"({"user": "bob", "password": "pw", "realm": "webmail", "opaque": "op4que",
          "qop": "auth,auth-int"})");
  ASSERT_TRUE(service.Ok()) << service.Error();
  THttpRequest request;
  request.DigestUser = "bob";
  request.DigestPassword = "pw";
  THttpResponse response;
  std::string error;
  BuildPropfind(request, service.BaseUrl() + "/svcs/hotmail/httpmail.asp");
  request.PerformRequest(response, nullptr, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(StatusOf(response), 207);
  EXPECT_EQ(request.NonceCount, 1);
  // Later requests answer the same challenge with a rising count, no new 401.
  for (int i = 0; i < 10; ++i) {
    BuildPropfind(request, service.BaseUrl() + "/mail/");
    request.PerformRequest(response, nullptr, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(StatusOf(response), 207);
  }
  EXPECT_EQ(request.NonceCount, 11);
  EXPECT_EQ(service.Requests().size(), 12u);
  EXPECT_NE(service.RequestBytes(12).find("nc=00000011,"), std::string::npos);
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});

  // A wrong password: answered once, then the second 401 stands.
  THttpRequest wrong;
  wrong.DigestUser = "bob";
  wrong.DigestPassword = "px";
  BuildPropfind(wrong, service.BaseUrl() + "/svcs/hotmail/httpmail.asp");
  wrong.PerformRequest(response, nullptr, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(StatusOf(response), 401);
  EXPECT_EQ(service.Requests().size(), 14u);
}

TEST(HttpClientExchange, UrllibAndOurDigestAgreeWithTheService) {
  // The service's own Digest check, tried by outside clients first.
  WebmailFakeService service(R"({"user": "bob", "password": "pw", "realm": "webmail"})");
  ASSERT_TRUE(service.Ok()) << service.Error();
  for (const std::string& password : {std::string("pw"), std::string("pw ")}) {
    const test::CommandResult result = test::RunPython(
        "import urllib.request, urllib.error\n"
        "m = urllib.request.HTTPPasswordMgrWithDefaultRealm()\n"
        "m.add_password(None, '" + service.BaseUrl() + "', 'bob', '" + password + "')\n"
        "o = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(m))\n"
        "try:\n"
        "    o.open('" + service.BaseUrl() + "/mail/inbox/none')\n"
        "except urllib.error.HTTPError as e:\n"
        "    print(e.code)\n");
    EXPECT_EQ(result.Output, password == "pw" ? "404\n" : "401\n") << password;
    const test::CommandResult curl =
        test::RunCommand({"curl", "--digest", "-u", "bob:" + password, "-s", "-o", "/dev/null",
                          "-w", "%{http_code}", service.BaseUrl() + "/mail/inbox/none"});
    EXPECT_EQ(curl.Output, password == "pw" ? "404" : "401") << password;
  }
}

TEST(HttpClientExchange, CookiesComeBackOnlyWhereTheyBelong) {
  WebmailFakeService service(R"({"answers": [
    {"status": 200, "headers": [["Set-Cookie", "s=1; domain=127.0.0.1; path=/mail"],
                                ["Set-Cookie", "evil=2; domain=other.invalid; path=/"]],
     "body": "Set-Cookie: body=3; domain=127.0.0.1; path=/\r\n"}
  ]})");
  ASSERT_TRUE(service.Ok()) << service.Error();
  THttpRequest request;
  THttpResponse response;
  THttpCookieList jar;
  std::string error;
  BuildBodiless(request, "GET", service.BaseUrl() + "/mail/a");
  request.PerformRequest(response, &jar, error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(jar.Count(), 1);  // not another domain's, not from the body
  BuildBodiless(request, "GET", service.BaseUrl() + "/mail/b");
  request.PerformRequest(response, &jar, error);
  BuildBodiless(request, "GET", service.BaseUrl() + "/send/");
  request.PerformRequest(response, &jar, error);
  const std::vector<std::string> requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].find("cookie=s=1"), std::string::npos) << requests[1];
  EXPECT_NE(requests[2].find("cookie=-"), std::string::npos) << requests[2];
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
}

TEST(HttpClientExchange, RedirectsResendsAndDepth) {
  WebmailFakeService target(R"({})");
  ASSERT_TRUE(target.Ok()) << target.Error();
  std::string garbage;
  for (int i = 0; i < 20; ++i)
    garbage += R"({"raw": "garbage without status\r\n\r\n", "when": "PROPFIND"},)";
  WebmailFakeService service(R"({"answers": [
    {"status": 302, "headers": [["Location", )" +
                             JsonString(target.BaseUrl() + "/mail/") + R"(]], "when": "GET"},
    {"drop": true, "when": "MOVE"},
    {"drop": true, "when": "POST"},
    {"drop": true, "when": "PROPPATCH"},
    {"status": 200, "when": "PROPPATCH"},
    )" + garbage + R"({"status": 200, "when": "nothing"}
  ]})");
  ASSERT_TRUE(service.Ok()) << service.Error();
  THttpRequest request;
  THttpResponse response;
  std::string error;

  // A 302 to another port is followed there, with its "Port" line.
  BuildBodiless(request, "GET", service.BaseUrl() + "/start");
  request.PerformRequest(response, nullptr, error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_NE(target.RequestBytes(1).find("Port: " + std::to_string(target.Port()) + "\r\n"),
            std::string::npos);

  // A lost answer: MOVE and POST fail back once sent; PROPPATCH goes again.
  struct ResendRow {
    std::string Method;
    std::size_t Requests;
    bool Fails;
  };
  const ResendRow rows[] = {{"MOVE", 1, true}, {"POST", 1, true}, {"PROPPATCH", 2, false}};
  for (const ResendRow& row : rows) {
    SCOPED_TRACE(row.Method);
    const std::size_t before = service.Requests().size();
    BuildBodiless(request, row.Method, service.BaseUrl() + "/mail/inbox/m1");
    request.PerformRequest(response, nullptr, error);
    EXPECT_EQ(!error.empty(), row.Fails) << error;
    EXPECT_EQ(service.Requests().size() - before, row.Requests);
  }

  // Answers without status: sent again up to the depth limit.
  const std::size_t before = service.Requests().size();
  BuildBodiless(request, "PROPFIND", service.BaseUrl() + "/mail/");
  request.PerformRequest(response, nullptr, error);
  EXPECT_EQ(error, "Retry count exceeded 15");
  EXPECT_EQ(service.Requests().size() - before, 16u);
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
  EXPECT_EQ(target.Breaches(), std::vector<std::string>{});
}

TEST(HttpClientExchange, CapsSilenceAndStops) {
  WebmailFakeService service(R"({"answers": [
    {"status": 200, "oversize": 5000, "when": "GET"},
    {"status": 207, "oversize": 5000, "framing": "chunked", "chunk": 1000, "when": "GET"},
    {"silent": true, "when": "PROPFIND"}
  ]})");
  ASSERT_TRUE(service.Ok()) << service.Error();
  THttpRequest request;
  request.MaxBodyBytes = 4096;
  THttpResponse response;
  std::string error;
  for (int i = 0; i < 2; ++i) {
    BuildBodiless(request, "GET", service.BaseUrl() + "/big");
    request.PerformRequest(response, nullptr, error);
    EXPECT_EQ(error, "Answer too large");
    EXPECT_EQ(response.Count(), 0);
  }
  EXPECT_EQ(service.Requests().size(), 2u);  // never sent again

  // Silence until the deadline: not sent again, and told apart.
  BuildBodiless(request, "PROPFIND", service.BaseUrl() + "/mail/");
  const std::int64_t start = SteadyMilliseconds();
  request.PerformRequest(response, nullptr, error, SteadyMilliseconds() + 1500);
  EXPECT_EQ(error, "Timed out reading header");
  EXPECT_TRUE(request.SilentTimeOut);
  EXPECT_GE(SteadyMilliseconds() - start, 1400);
  EXPECT_EQ(service.Requests().size(), 3u);

  // A stop set before the request: nothing sent, and an error, not the old answer.
  std::atomic<bool> stop{true};
  request.SetStopFlag([&] { return stop.load(); });
  BuildBodiless(request, "GET", service.BaseUrl() + "/x");
  response.SetAnswer({"HTTP/1.1 207 Old"}, "old");
  request.PerformRequest(response, nullptr, error);
  EXPECT_NE(error, "");
  EXPECT_EQ(response.Count(), 0);
  EXPECT_EQ(service.Requests().size(), 3u);

  // A terminate while the service is silent ends the wait early.
  std::atomic<bool> terminate{false};
  stop = false;
  request.SetTerminateFlag([&] { return terminate.load(); });
  WebmailFakeService silent(R"({"answers": [{"silent": true}]})");
  ASSERT_TRUE(silent.Ok()) << silent.Error();
  std::thread setter([&] {
    // Waits for the request to arrive, not for a time.
    for (int i = 0; i < 2000 && silent.Requests().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    terminate = true;
  });
  BuildBodiless(request, "GET", silent.BaseUrl() + "/x");
  const std::int64_t begun = SteadyMilliseconds();
  request.PerformRequest(response, nullptr, error);
  setter.join();
  EXPECT_EQ(error, "Terminated while reading header");
  EXPECT_LT(SteadyMilliseconds() - begun, 30000);
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
}

TEST(HttpClientExchange, AConnectNearTheDeadlineEndsWithIt) {
  // A listener whose one-place queue is taken: the kernel drops later SYNs,
  // so a connect to it stays pending. An attempt used to run 10 s whatever
  // was left of the request's deadline.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  THttpRequest request;
  THttpResponse response;
  std::string error;
  BuildBodiless(request, "GET", "http://" + where + "/x");
  const std::int64_t start = SteadyMilliseconds();
  request.PerformRequest(response, nullptr, error, start + 1500);
  const std::int64_t elapsed = SteadyMilliseconds() - start;
  ::close(filler);
  ::close(listener);
  EXPECT_EQ(error, "Timed out connecting to " + where);
  EXPECT_TRUE(request.SilentTimeOut);  // the caller's pass ends there
  EXPECT_GE(elapsed, 1400);
  EXPECT_LT(elapsed, 6000);
}

}  // namespace
}  // namespace halvorn
