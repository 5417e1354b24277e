// The web-mail HTTP client against a real peer: Apache (apache2 -f a
// configuration in the test's own folder, on 127.0.0.1 and a free port) with
// Digest logins, WebDAV, a redirect and a cookie set by mod_headers. Its
// access log ("%r %>s %{Cookie}i %{Authorization}i") shows what arrived.
// Listings of the service's own kind ("Depth: 1,noroot", which Apache
// refuses) are tried on the scripted service instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"
#include "support/webmail_fake_service.h"
#include "transport/http_client.h"
#include "transport/httpmail_session.h"

namespace halvorn {
namespace {

constexpr const char* kApacheProgram = "/usr/sbin/apache2";
constexpr int kApacheFiles = 300;

// A port of 127.0.0.1 that was free a moment ago.
int FreeApachePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

class HttpClientApache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kApacheProgram)) << "apache2-bin is not installed";
    ASSERT_TRUE(FTarget.Ok()) << FTarget.Error();
    const std::string dir = FFolder.Path();
    // The server's own user must reach its files and write where DAV moves.
    ::chmod(dir.c_str(), 0755);
    const std::string docs = dir + "/htdocs/dav";
    std::filesystem::create_directories(docs + "/many");
    std::filesystem::create_directories(docs + "/cookies/in");
    for (int i = 0; i < kApacheFiles; ++i)
      test::WriteFileBytes(docs + "/many/message-" + std::to_string(i) + ".eml",
                           "Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n");
    test::WriteFileBytes(docs + "/raw.eml", std::string("a\nb\0\r\xe9\xff\n", 8));
    test::WriteFileBytes(docs + "/cookies/in/page", "in");
    test::WriteFileBytes(docs + "/cookies/page", "out");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir + "/htdocs"))
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
    ::chmod((dir + "/htdocs").c_str(), 0777);
    std::filesystem::create_directories(dir + "/lock");
    ::chmod((dir + "/lock").c_str(), 0777);
    // The Digest users file, made by an outside oracle.
    const test::CommandResult digest = test::RunPython(
        "import hashlib\nprint('bob:webmail:' + hashlib.md5(b'bob:webmail:pw').hexdigest())\n");
    ASSERT_EQ(digest.ExitCode, 0);
    test::WriteFileBytes(dir + "/digest", digest.Output);
    ::chmod((dir + "/digest").c_str(), 0644);

    FPort = FreeApachePort();
    const std::string modules = "/usr/lib/apache2/modules/";
    std::ostringstream conf;
    conf << "ServerRoot " << dir << "\nPidFile " << dir << "/httpd.pid\n"
         << "Listen 127.0.0.1:" << FPort << "\nServerName 127.0.0.1\n";
    for (const char* module : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                               "auth_digest", "dav", "dav_fs", "alias", "headers"})
      conf << "LoadModule " << module << "_module " << modules << "mod_" << module << ".so\n";
    if (::geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
    conf << "ErrorLog " << dir << "/error.log\n"
         << "LogFormat \"%r %>s %{Cookie}i %{Authorization}i\" halvorn\n"
         << "CustomLog " << dir << "/access.log halvorn\n"
         << "DocumentRoot " << dir << "/htdocs\nDAVLockDB " << dir << "/lock/davlock\n"
         << "Redirect 302 /away " << FTarget.BaseUrl() << "/target\n"
         << "<Directory " << dir << "/htdocs>\n  Dav On\n  AuthType Digest\n"
         << "  AuthName \"webmail\"\n  AuthDigestProvider file\n"
         << "  AuthUserFile " << dir << "/digest\n  Require valid-user\n</Directory>\n"
         << "<Location /dav/cookies>\n"
         << "  Header always set Set-Cookie \"c=1; domain=127.0.0.1; path=/dav/cookies/in\"\n"
         << "</Location>\n";
    test::WriteFileBytes(dir + "/httpd.conf", conf.str());
    ASSERT_TRUE(FServer.Start({kApacheProgram, "-f", dir + "/httpd.conf", "-DFOREGROUND"}))
        << FServer.Error();
    // Ready once it says so and takes a connection.
    ASSERT_TRUE(test::Eventually(
        [&] {
          return !FServer.Running() || test::ReadFileBytes(dir + "/error.log")
                                               .find("resuming normal operations") !=
                                           std::string::npos;
        },
        30000));
    ASSERT_TRUE(FServer.Running()) << test::ReadFileBytes(dir + "/error.log");
  }

  void TearDown() override { FServer.Stop(5000); }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + path;
  }

  // The access log's lines.
  std::vector<std::string> Access() const {
    std::vector<std::string> lines;
    std::istringstream in(test::ReadFileBytes(FFolder.Sub("access.log")));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // A request of the method for the path, with Bob's password unless told
  // otherwise.
  void Prepare(const std::string& method, const std::string& path,
               const std::vector<std::string>& headers = {},
               const std::vector<std::string>& body = {}, const std::string& password = "pw") {
    FRequest.Clear();
    FRequest.Add(method + " blah HTTP/1.1");
    FRequest.Add("Host: blah");
    for (const std::string& header : headers) FRequest.Add(header);
    FRequest.Add("");
    for (const std::string& line : body) FRequest.Add(line);
    ASSERT_TRUE(FRequest.SetUrl(Url(path)));
    if (FRequest.DigestPassword != password) FRequest.ResetDigest();
    FRequest.DigestUser = "bob";
    FRequest.DigestPassword = password;
  }

  int Perform() {
    FError = "unset";
    FRequest.PerformRequest(FResponse, &FJar, FError);
    int status = -1;
    FResponse.GetStatus(status);
    return status;
  }

  test::TempFolder FFolder = test::TempFolder::ForSockets();
  test::WebmailFakeService FTarget{"{}"};
  test::ChildProcess FServer;
  int FPort = 0;
  THttpRequest FRequest;
  THttpResponse FResponse;
  THttpCookieList FJar;
  std::string FError;
};

TEST_F(HttpClientApache, DigestBytesDavRedirectsAndCookies) {
  // Our Digest answers are taken, and later ones count on; the body comes
  // byte for byte.
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(Prepare("GET", "/dav/raw.eml"));
    ASSERT_EQ(Perform(), 200) << FError;
    EXPECT_EQ(FResponse.BodyBytes(), std::string("a\nb\0\r\xe9\xff\n", 8));
  }
  EXPECT_GE(FRequest.NonceCount, 3);

  // A wrong password: answered once more, then the 401 stands. Apache
  // logs a request after answering it: the counts wait for the lines.
  const auto granted = [&] {
    std::size_t count = 0;
    for (const std::string& line : Access())
      if (line.rfind("GET /dav/raw.eml HTTP/1.1 200 ", 0) == 0) ++count;
    return count;
  };
  ASSERT_TRUE(test::Eventually([&] { return granted() >= 3; }, 10000)) << granted();
  std::size_t before = Access().size();
  ASSERT_NO_FATAL_FAILURE(Prepare("GET", "/dav/raw.eml", {}, {}, "px"));
  EXPECT_EQ(Perform(), 401);
  EXPECT_EQ(FError, "");
  EXPECT_TRUE(test::Eventually([&] { return Access().size() - before >= 2; }, 10000));
  EXPECT_EQ(Access().size() - before, 2u);

  // PROPPATCH as the session marks a message read: Apache's 207.
  ASSERT_NO_FATAL_FAILURE(Prepare(
      "PROPPATCH", "/dav/raw.eml", {"content-type: text/xml"},
      {"<?xml version='1.0'?><D:propertyupdate xmlns:D='DAV:' "
       "xmlns:hm='urn:schemas:httpmail:'><D:set><D:prop><hm:read>1</hm:read></D:prop>"
       "</D:set></D:propertyupdate>"}));
  EXPECT_EQ(Perform(), 207) << FError;
  EXPECT_NE(FResponse.BodyBytes().find("200 OK"), std::string::npos) << FResponse.BodyBytes();

  // MOVE to another name: 201, and the file is there.
  ASSERT_NO_FATAL_FAILURE(
      Prepare("MOVE", "/dav/raw.eml", {"Destination: " + Url("/dav/moved.eml"), "Translate: f"}));
  EXPECT_EQ(Perform(), 201) << FError;
  EXPECT_TRUE(std::filesystem::exists(FFolder.Sub("htdocs/dav/moved.eml")));

  // A 302 to another port is followed there.
  ASSERT_NO_FATAL_FAILURE(Prepare("GET", "/away"));
  Perform();
  EXPECT_EQ(FError, "");
  const std::vector<std::string> target = FTarget.Requests();
  ASSERT_EQ(target.size(), 1u);
  EXPECT_NE(target[0].find("path=/target"), std::string::npos) << target[0];

  // The cookie set under /dav/cookies comes back only under its path.
  for (const char* path : {"/dav/cookies/page", "/dav/cookies/in/page", "/dav/many/"}) {
    ASSERT_NO_FATAL_FAILURE(Prepare("GET", path));
    Perform();
    EXPECT_EQ(FError, "") << path;
  }
  // Apache's workers log as they finish, not always in the order asked:
  // each request's line is found by its path.
  const auto lineOf = [&](const std::string& path) {
    std::string found;
    for (const std::string& line : Access())
      if (line.rfind("GET " + path + " HTTP/1.1 ", 0) == 0) found = line;
    return found;
  };
  ASSERT_TRUE(test::Eventually([&] {
    return !lineOf("/dav/cookies/page").empty() && !lineOf("/dav/cookies/in/page").empty() &&
           !lineOf("/dav/many/").empty();
  }));
  const auto cookieOf = [](const std::string& line) {
    std::istringstream words(line);
    std::string word;
    for (int i = 0; i < 5 && words >> word;) ++i;  // method, path, version, status, cookie
    return word;
  };
  EXPECT_EQ(cookieOf(lineOf("/dav/cookies/page")), "-") << lineOf("/dav/cookies/page");
  EXPECT_EQ(cookieOf(lineOf("/dav/cookies/in/page")), "c=1") << lineOf("/dav/cookies/in/page");
  EXPECT_EQ(cookieOf(lineOf("/dav/many/")), "-") << lineOf("/dav/many/");
}

TEST_F(HttpClientApache, ALargeListingArrivesChunkedAndReadsAsPythonReadsIt) {
  const std::vector<std::string> body = {"<?xml version=\"1.0\"?>",
                                         "<D:propfind xmlns:D=\"DAV:\"><D:prop>"
                                         "<D:getcontentlength/></D:prop></D:propfind>"};
  ASSERT_NO_FATAL_FAILURE(
      Prepare("PROPFIND", "/dav/many/", {"Depth: 1", "Content-Type: text/xml"}, body));
  ASSERT_EQ(Perform(), 207) << FError;
  EXPECT_EQ(FResponse.Header("Transfer-Encoding"), "chunked");

  // The same request by urllib: the same body, the same hrefs.
  const test::CommandResult python = test::RunPython(
      "import urllib.request, xml.etree.ElementTree as ET\n"
      "m = urllib.request.HTTPPasswordMgrWithDefaultRealm()\n"
      "m.add_password(None, '" + Url("/") + "', 'bob', 'pw')\n"
      "o = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(m))\n"
      "r = urllib.request.Request('" + Url("/dav/many/") + "', method='PROPFIND', data=" +
      "b'<?xml version=\"1.0\"?>\\r\\n<D:propfind xmlns:D=\"DAV:\"><D:prop>" +
      "<D:getcontentlength/></D:prop></D:propfind>\\r\\n', headers={'Depth': '1', " +
      "'Content-Type': 'text/xml'})\n"
      "data = o.open(r).read()\n"
      "open('" + FFolder.Sub("python.xml") + "', 'wb').write(data)\n"
      "for h in ET.fromstring(data).iter('{DAV:}href'): print(h.text)\n");
  ASSERT_EQ(python.ExitCode, 0) << python.Output;
  EXPECT_EQ(FResponse.BodyBytes(), test::ReadFileBytes(FFolder.Sub("python.xml")));
  TStringList lines;
  FResponse.GetBody(lines);
  THttpMailMsgInfoList listing;
  ASSERT_TRUE(ParseMessageListing(lines, listing));
  std::string hrefs;
  for (const THttpMailMsgInfo& info : listing) hrefs += info.Href + "\n";
  EXPECT_EQ(hrefs, python.Output);
  EXPECT_EQ(listing.size(), static_cast<std::size_t>(kApacheFiles + 1));  // and the folder
}

}  // namespace
}  // namespace halvorn
