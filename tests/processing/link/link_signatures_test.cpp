// What lets a request act: a link's signature, a form's nonce, the user's
// confirmation; and what the old key of mail delivered before signatures
// still allows. The program's own commands are bound, every one but
// "Decode" then replaced by a recorder, and Python's http.client asks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/time/clock.h"
#include "message/email_info.h"
#include "message/link_key.h"
#include "message/link_nonces.h"
#include "message/store/message_repository.h"
#include "platform/peer_trust.h"
#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"
#include "processing/link/link_command_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::LinkPath;
using test::OldLinkPath;

class LinkSignatures : public testing::Test {
 protected:
  void SetUp() override {
    ResetFolderCachesForTests();
    StartMessageRepositoryModule();
    ASSERT_TRUE(Http.Active);
    for (const std::string& name : LinkCommandNames()) {
      if (name == "Decode") continue;
      Http.Server.BindCommand(name, [this, name](TCategorizeHttpServerSpawnedSocket& c,
                                                 const TQuorUrl& link, const TStringList& form) {
        std::string values;
        for (int i = 0; i < link.Count(); ++i) values += "|" + link[i];
        Calls.push_back(name + values + (form.Empty() ? "" : "|form:" + form.Text()));
        c.SendHtml(200, "done " + name, "done");
      });
    }
  }
  void TearDown() override {
    EndMessageRepositoryModule();
    ResetFolderCachesForTests();
  }

  // The nonce the confirmation page asks to post.
  static std::string PageNonce(const test::LinkReply& reply) {
    std::smatch match;
    static const std::regex field("name=\"LinkNonce\" value=\"([0-9a-f]{32})\"");
    return std::regex_search(reply.Body, match, field) ? match[1].str() : std::string();
  }
  static test::LinkRequest Confirm(const std::string& nonce) {
    return {"/" + std::string(kConfirmRequestCommand), "POST",
            std::string(kLinkNonceName) + "=" + nonce};
  }

  test::TempFolder Home;
  test::ScopedEnv HomeEnv{"HALVORN_HOME", Home.Path()};
  test::LinkCommandServer Http;
  std::vector<std::string> Calls;
};

constexpr char kConfirmTitle[] = "Halvorn - Please Confirm";

// A signed link acts each time it is followed, and only as written: the
// same link with another value, another pair, another command, or as mail
// delivered before signatures wrote it, answers the confirmation page and
// changes nothing; without any credential it is refused.
TEST_F(LinkSignatures, OnlyTheSignedLinkActsAndEveryOtherAsksFirst) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"UserId", "SingleUser"}, {"Addresses", "friend@example.com"}, {"ListName", "Approved"}};
  const std::string link = LinkPath("ListAddress", pairs);
  const auto replaced = [&link](const std::string& from, const std::string& to) {
    std::string text = link;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    const char* What;
    std::string Path;
    int Status;
    std::string Title;
  } rows[] = {
      {"as written", link, 200, "done ListAddress"},
      {"again", link, 200, "done ListAddress"},
      {"with a hint", replaced("&LinkSig", "&Hint=WHITE&LinkSig"), 200, "done ListAddress"},
      {"address changed", replaced("friend@", "enemy@"), 200, kConfirmTitle},
      {"pair added", replaced("&LinkSig", "&RemoveListName=Banned&LinkSig"), 200, kConfirmTitle},
      {"command changed", "/AddPhrase" + link.substr(link.find('?')), 200, kConfirmTitle},
      {"signature of another key", replaced("LinkSig=", "LinkSig=0") .substr(0, link.size()), 200,
       kConfirmTitle},
      {"old link", OldLinkPath("ListAddress", pairs), 200, kConfirmTitle},
      {"old link with a wrong key",
       "/ListAddress?LinkKey=ffffffffffffffffffffffffffffffff&UserId=SingleUser", 403,
       kForbiddenTitle},
      {"no credential", LinkPath("ListAddress", pairs, false), 403, kForbiddenTitle},
  };
  std::vector<test::LinkRequest> requests;
  for (const Row& row : rows) requests.push_back({row.Path});
  const std::vector<test::LinkReply> replies = Http.Fetch(requests);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(rows[i].What);
    EXPECT_EQ(replies[i].Status, rows[i].Status);
    EXPECT_EQ(replies[i].Title(), rows[i].Title);
    EXPECT_EQ(replies[i].Header("x-frame-options"), "DENY");
    EXPECT_EQ(replies[i].Header("content-security-policy"), "frame-ancestors 'none'");
  }
  // The altered link's page says what it would do, with what values.
  EXPECT_NE(replies[3].Body.find("add addresses to a list"), std::string::npos);
  EXPECT_NE(replies[3].Body.find("enemy@example.com"), std::string::npos);
  EXPECT_EQ(PageNonce(replies[3]).size(), 32u);
  const std::string hint = "ListAddress|UserId=SingleUser|Addresses=friend@example.com|"
                           "ListName=Approved|LinkSig=";
  ASSERT_EQ(Calls.size(), 3u);
  for (const std::string& call : Calls) EXPECT_EQ(call.rfind(hint, 0), 0u) << call;
}

// A signed changing link acts only when the user opened it: from outside
// any page (a mail reader's click, Sec-Fetch-Site "none") or from a page of
// the server's own. As a part of a page (a picture, script, style sheet,
// font or frame) it is refused; from a page of another origin (another
// loopback address or port, an opaque origin), or from a browser that says
// nothing of where it comes from, it asks first. A link that changes
// nothing is served as a picture all the same.
TEST_F(LinkSignatures, AChangingLinkActsOnlyWhenTheUserOpensIt) {
  const int port = Http.Server.BoundPort();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string link =
      LinkPath("SetMailList", {{"UserId", "SingleUser"}, {"ListId", "3"}, {"Subscribe", "n"}});
  using THeaders = std::vector<std::pair<std::string, std::string>>;
  const auto fetch = [](const char* dest, const char* mode, const char* site) {
    return THeaders{{"Sec-Fetch-Dest", dest}, {"Sec-Fetch-Mode", mode}, {"Sec-Fetch-Site", site}};
  };
  const auto with = [](THeaders headers, const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
    return headers;
  };
  const std::string chrome = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36";
  struct Row {
    const char* What;
    THeaders Headers;
    int Status;
    std::string Title;
  } rows[] = {
      {"opened from a mail reader", fetch("document", "navigate", "none"), 200,
       "done SetMailList"},
      {"clicked on a page of ours",
       with(fetch("document", "navigate", "same-origin"), "Referer", own + "/GetReport?File=x"),
       200, "done SetMailList"},
      {"a tool that is no browser", {{"User-Agent", "curl/7.88.1"}}, 200, "done SetMailList"},
      {"an older browser from a page of ours", {{"User-Agent", chrome}, {"Referer", own + "/"}},
       200, "done SetMailList"},
      {"a picture of a page", fetch("image", "no-cors", "cross-site"), 403, kForbiddenTitle},
      {"a picture of a page of ours", fetch("image", "no-cors", "same-origin"), 403,
       kForbiddenTitle},
      {"a script of a page", fetch("script", "no-cors", "cross-site"), 403, kForbiddenTitle},
      {"a style sheet of a page", fetch("style", "no-cors", "cross-site"), 403, kForbiddenTitle},
      {"a font of a page", fetch("font", "cors", "cross-site"), 403, kForbiddenTitle},
      {"a frame of a page", fetch("iframe", "navigate", "cross-site"), 403, kForbiddenTitle},
      {"a no-cors fetch of a page", fetch("empty", "no-cors", "cross-site"), 403,
       kForbiddenTitle},
      {"a no-cors request naming no destination", {{"Sec-Fetch-Mode", "no-cors"}}, 403,
       kForbiddenTitle},
      {"a link on another site's page", fetch("document", "navigate", "cross-site"), 200,
       kConfirmTitle},
      {"a link on a page of another port of the loopback",
       fetch("document", "navigate", "same-site"), 200, kConfirmTitle},
      {"a link on a page of another loopback address",
       {{"Referer", "http://127.0.0.2:" + std::to_string(port) + "/page"}}, 200, kConfirmTitle},
      {"a link on another site's page, by its Referer alone",
       {{"Referer", "https://webmail.example/inbox"}}, 200, kConfirmTitle},
      {"a link of a local file (an opaque origin)", {{"Origin", "null"}}, 200, kConfirmTitle},
      {"an older browser that says nothing", {{"User-Agent", chrome}}, 200, kConfirmTitle},
  };
  std::vector<test::LinkRequest> requests;
  for (const Row& row : rows) requests.push_back({link, "GET", "", row.Headers});
  // A link that changes nothing, as a picture of another site's page.
  requests.push_back(
      {LinkPath("GetUserId", {}), "GET", "", fetch("image", "no-cors", "cross-site")});
  const std::vector<test::LinkReply> replies = Http.Fetch(requests);
  ASSERT_EQ(replies.size(), std::size(rows) + 1);
  int acted = 0;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].What);
    EXPECT_EQ(replies[i].Status, rows[i].Status);
    EXPECT_EQ(replies[i].Title(), rows[i].Title);
    if (rows[i].Title == "done SetMailList") ++acted;
  }
  EXPECT_EQ(replies.back().Title(), "done GetUserId");
  // Only the user's own openings acted; the others changed nothing.
  ASSERT_EQ(Calls.size(), static_cast<std::size_t>(acted + 1)) << ::testing::PrintToString(Calls);
  // The page a foreign page's link leads to says where it came from, and
  // confirming it on the server's own page acts.
  const test::LinkReply asked = replies[12];
  EXPECT_NE(asked.Body.find("opened from another page than Halvorn"), std::string::npos);
  const std::string nonce = PageNonce(asked);
  ASSERT_EQ(nonce.size(), 32u);
  test::LinkRequest confirm = Confirm(nonce);
  confirm.Headers = {{"Origin", own}, {"Sec-Fetch-Dest", "document"},
                     {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "same-origin"}};
  EXPECT_EQ(Http.Fetch({confirm}).at(0).Title(), "done SetMailList");
  EXPECT_EQ(Calls.size(), static_cast<std::size_t>(acted + 2));
}

// Confirming runs the stored request, once; a nonce nobody issued, one
// used, one older than 30 minutes and one of a form do nothing.
TEST_F(LinkSignatures, ConfirmationRunsTheStoredRequestOnce) {
  const std::string altered = test::SignedQuery("ListAddress", "Addresses=friend%40example.com");
  const std::vector<test::LinkReply> pages = Http.Fetch({
      {"/ListAddress?Addresses=enemy%40example.com" + altered.substr(altered.find("&LinkSig"))},
      {OldLinkPath("SetMailList", {{"ListId", "7"}, {"Subscribe", "n"}})},
      {OldLinkPath("ToggleTest", {{"Test", "7"}, {"Value", "0"}})},
  });
  for (const test::LinkReply& page : pages) ASSERT_EQ(page.Title(), kConfirmTitle) << page.Body;
  const std::string first = PageNonce(pages[0]), second = PageNonce(pages[1]),
                    third = PageNonce(pages[2]);
  EXPECT_NE(first, second);
  EXPECT_TRUE(Calls.empty());

  const std::vector<test::LinkReply> confirmed = Http.Fetch({
      Confirm(first), Confirm(first), Confirm(second), Confirm(std::string(32, 'a')),
      Confirm(IssueFormNonce("ListAddress")), {"/" + std::string(kConfirmRequestCommand) + "?" +
                                               kLinkNonceName + "=" + third}});
  EXPECT_EQ(confirmed[0].Title(), "done ListAddress");
  EXPECT_EQ(confirmed[1].Status, 403);
  EXPECT_EQ(confirmed[2].Title(), "done SetMailList");
  EXPECT_EQ(confirmed[3].Status, 403);
  EXPECT_EQ(confirmed[4].Status, 403);
  EXPECT_EQ(confirmed[5].Title(), kBadUrlTitle);  // a GET confirms nothing
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].rfind("ListAddress|Addresses=enemy@example.com|LinkSig=", 0), 0u) << Calls[0];
  // "SetMailList" reads its values as a form, as it does from a link.
  EXPECT_NE(Calls[1].find("|form:LinkKey="), std::string::npos) << Calls[1];

  // Half an hour later the third is gone.
  const TDateTime now = Now();
  ScopedClockForTests later(now + 31.0 / (24 * 60));
  EXPECT_EQ(Http.Fetch({Confirm(third)}).at(0).Status, 403);
  EXPECT_EQ(Calls.size(), 2u);
}

// A confirmation acts only when posted from its own page: one posted from
// an opaque origin ("null": a sandboxed frame, a file, a data: URL) or, with
// no Origin, from another site's page by its Referer is refused and leaves
// its nonce unused. A form of a message opened from a file posts with
// "null", which may be any page's: its nonce gets the confirmation page;
// from another site's page it is refused.
TEST_F(LinkSignatures, AConfirmationActsOnlyFromItsOwnPage) {
  const int port = Http.Server.BoundPort();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  std::vector<test::LinkRequest> asks;
  for (int i = 0; i < 4; ++i)
    asks.push_back({OldLinkPath("SetMailList", {{"ListId", std::to_string(i)}, {"Subscribe", "n"}})});
  std::vector<std::string> nonces;
  for (const test::LinkReply& page : Http.Fetch(asks)) nonces.push_back(PageNonce(page));
  ASSERT_EQ(nonces.size(), 4u);
  for (const std::string& nonce : nonces) ASSERT_EQ(nonce.size(), 32u);
  const auto confirm = [&](const std::string& nonce,
                           std::vector<std::pair<std::string, std::string>> headers) {
    test::LinkRequest request = Confirm(nonce);
    request.Headers = std::move(headers);
    return request;
  };
  const auto form = [&](std::vector<std::pair<std::string, std::string>> headers) {
    return test::LinkRequest("/PopUserInfo", "POST",
                             test::LinkForm("PopUserInfo", {{"NewUserId", "x"}}),
                             std::move(headers));
  };
  struct Row {
    const char* What;
    test::LinkRequest Request;
    int Status;
    std::string Title;
  } rows[] = {
      {"opaque origin", confirm(nonces[0], {{"Origin", "null"}}), 403, kForbiddenTitle},
      {"another site by its referer", confirm(nonces[1], {{"Referer", "http://attacker.example/x"}}),
       403, kForbiddenTitle},
      {"another port by its referer",
       confirm(nonces[2], {{"Referer", "http://127.0.0.1:" + std::to_string(port + 1) + "/"}}), 403,
       kForbiddenTitle},
      {"own origin", confirm(nonces[0], {{"Origin", own}}), 200, "done SetMailList"},
      {"own page by its referer",
       confirm(nonces[1], {{"Referer", own + OldLinkPath("SetMailList", {{"ListId", "1"}})}}), 200,
       "done SetMailList"},
      {"no origin, no referer", confirm(nonces[2], {}), 200, "done SetMailList"},
      {"opaque origin and own referer", confirm(nonces[3], {{"Origin", "null"}, {"Referer", own}}),
       403, kForbiddenTitle},
      {"a message's form from a file", form({{"Origin", "null"}}), 200,
       "Halvorn - Please Confirm"},
      {"a form from another site's page", form({{"Referer", "http://attacker.example/"}}), 403,
       kForbiddenTitle},
  };
  std::vector<test::LinkRequest> requests;
  for (const Row& row : rows) requests.push_back(row.Request);
  const std::vector<test::LinkReply> replies = Http.Fetch(requests);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(rows[i].What);
    EXPECT_EQ(replies[i].Status, rows[i].Status);
    EXPECT_EQ(replies[i].Title(), rows[i].Title);
  }
  ASSERT_EQ(Calls.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(Calls[static_cast<std::size_t>(i)].find("ListId=" + std::to_string(i)),
              std::string::npos)
        << Calls[static_cast<std::size_t>(i)];
}

// The program's forms carry a nonce of their command: it lets one
// submission act, by GET or POST; used again, or for another command, or
// with a fixed field changed, the submission asks first. A POST with neither
// nonce nor old key is refused.
TEST_F(LinkSignatures, FormNoncesActOnceForTheirForm) {
  const auto withNonce = [](const std::string& command, const std::string& nonce,
                            const std::string& fields) {
    return "/" + command + "?" + kLinkNonceName + "=" + nonce + "&" + fields;
  };
  const std::string days = IssueFormNonce("SetReportDelTime", {{"UserId", "SingleUser"}});
  const std::string risk = IssueFormNonce("ModifyFileExt", {{"FileExt", "exe"}});
  const std::string account = IssueFormNonce("PopUserInfo");
  const std::string other = IssueFormNonce("DeleteAccount");
  const std::vector<test::LinkReply> replies = Http.Fetch({
      {withNonce("SetReportDelTime", days, "UserId=SingleUser&NewReportDelDays=9")},
      {withNonce("SetReportDelTime", days, "UserId=SingleUser&NewReportDelDays=9")},
      {withNonce("ModifyFileExt", risk, "FileExt=com&NewRisk=0")},
      {"/PopUserInfo", "POST", std::string(kLinkNonceName) + "=" + account + "&NewUserId=x"},
      {"/PopUserInfo", "POST", std::string(kLinkNonceName) + "=" + other + "&NewUserId=y"},
      {"/PopUserInfo", "POST", "NewUserId=z"},
      {"/PopUserInfo", "POST", std::string(kLinkKeyName) + "=" + test::kLinkTestKey + "&NewUserId=w"},
  });
  EXPECT_EQ(replies[0].Title(), "done SetReportDelTime");
  EXPECT_EQ(replies[1].Title(), kConfirmTitle);
  EXPECT_EQ(replies[2].Title(), kConfirmTitle);
  EXPECT_EQ(replies[3].Title(), "done PopUserInfo");
  EXPECT_EQ(replies[4].Title(), kConfirmTitle);
  EXPECT_EQ(replies[5].Status, 403);
  EXPECT_EQ(replies[6].Title(), kConfirmTitle);
  // An account change's page hides the password it would set.
  const test::LinkReply secret =
      Http.Fetch({{"/PopUserInfo", "POST",
                   std::string(kLinkKeyName) + "=" + test::kLinkTestKey +
                       "&NewPassWord=hunter2&NewUserId=w"}})
          .at(0);
  EXPECT_EQ(secret.Title(), kConfirmTitle);
  EXPECT_EQ(secret.Body.find("hunter2"), std::string::npos);
  EXPECT_NE(secret.Body.find("change an account"), std::string::npos);
  // The confirmed POST runs with its body as the form.
  EXPECT_EQ(Http.Fetch({Confirm(PageNonce(secret))}).at(0).Title(), "done PopUserInfo");
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_NE(Calls[2].find("NewPassWord=hunter2"), std::string::npos);
}

// The old key still shows what changes nothing; without it, only a picture
// is shown, and without what it would record.
TEST_F(LinkSignatures, OldLinksShowWhatChangesNothing) {
  const std::vector<test::LinkReply> replies = Http.Fetch({
      {OldLinkPath("GetReport", {{"File", "r.htm"}})},
      {OldLinkPath("AddAddrToList", {{"Addresses", "a@b.example"}})},
      {OldLinkPath("Image", {{"Name", "Quor.jpg"}, {"CId", "5"}})},
      {LinkPath("GetReport", {{"File", "r.htm"}}, false)},
      {LinkPath("Image", {{"Name", "Quor.jpg"}, {"CId", "5"}}, false)},
  });
  EXPECT_EQ(replies[0].Title(), "done GetReport");
  EXPECT_EQ(replies[1].Title(), "done AddAddrToList");
  EXPECT_EQ(replies[2].Title(), "done Image");
  EXPECT_EQ(replies[3].Status, 403);
  EXPECT_EQ(replies[4].Title(), "done Image");
  ASSERT_EQ(Calls.size(), 4u);
  EXPECT_NE(Calls[2].find("CId=5"), std::string::npos);
  EXPECT_EQ(Calls[3], "Image|Name=Quor.jpg");
}

// A "Decode" link vouches for its id only: the link stored under it is
// checked as a request of its own.
TEST_F(LinkSignatures, DecodeChecksTheStoredLink) {
  TEmailInfo* record = nullptr;
  AcquireNewEmailInfo(record, {});
  record->SetValue(TEmailInfoKey::MailBox, "reader@example.com");
  std::string own, old, bare;
  record->MakeDecodeLink(LocalLink("ListAddress", {{"Addresses", "a@b.example"}}), own);
  record->MakeDecodeLink("http://127.0.0.1:6173/ListAddress?LinkKey=" +
                             std::string(test::kLinkTestKey) + "&Addresses=c%40d.example",
                         old);
  record->MakeDecodeLink("http://127.0.0.1:6173/ListAddress?Addresses=e%40f.example", bare);
  ASSERT_EQ(record->Save(), "");
  ReleaseEmailInfo(record);
  const auto path = [](const std::string& link) { return link.substr(link.find("/Decode")); };
  std::string altered = path(own);
  altered[altered.find('?') + 8] = altered[altered.find('?') + 8] == '0' ? '1' : '0';
  const std::vector<test::LinkReply> replies = Http.Fetch({
      {path(own)},
      {path(old)},
      {path(bare)},
      {path(own).substr(0, path(own).find("&LinkSig"))},
      {altered},
  });
  EXPECT_EQ(replies[0].Title(), "done ListAddress");
  EXPECT_EQ(replies[1].Title(), kConfirmTitle);
  EXPECT_EQ(replies[2].Status, 403);
  EXPECT_EQ(replies[3].Status, 403);  // unsigned, no key
  EXPECT_EQ(replies[4].Status, 403);  // the id changed: signature broken
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_NE(Calls[0].find("Addresses=a@b.example"), std::string::npos);
}

// One request by curl as the given user (empty: this process's), over the
// loopback address given ("127.0.0.1" or "::1"); a POST when `form` is not
// empty.
test::LinkReply CurlAs(test::LinkCommandServer& http, const std::vector<std::string>& as,
                       const std::string& address, const std::string& path,
                       const std::string& form = {}) {
  std::vector<std::string> argv = as;
  argv.insert(argv.end(), {"curl", "-s", "-g", "-i", "--max-time", "20"});
  if (!form.empty()) argv.insert(argv.end(), {"--data-raw", form});
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  argv.push_back("http://" + host + ":" + std::to_string(http.Server.BoundPort()) + path);
  const test::CommandResult result = test::RunWhileServing(argv);
  test::LinkReply reply;
  const std::string& out = result.Output;
  const std::size_t end = out.find("\r\n\r\n");
  if (result.ExitCode != 0 || out.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
    return reply;
  reply.Status = std::stoi(out.substr(9, 3));
  reply.Body = out.substr(end + 4);
  return reply;
}

// Another user of this machine (nobody) gets nothing from the link server:
// every command, signed or not, changing or only looking, an account form
// and a confirmation are refused with the same page before the request is
// read, over both loopbacks; nothing is changed or shown, and each works
// for the program's own user, whose confirmation another user could not use.
TEST_F(LinkSignatures, OnlyTheUsersOwnProgramsGetAnything) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                             "--clear-groups"};
  // The confirmation page of an altered link, shown to the user.
  const test::LinkReply page = Http.Fetch({{OldLinkPath("ToggleTest", {{"Test", "7"}, {"Value", "0"}})}}).at(0);
  const std::string nonce = PageNonce(page);
  ASSERT_EQ(nonce.size(), 32u) << page.Body;
  const auto refused = [](const test::LinkReply& reply) {
    EXPECT_EQ(reply.Status, 403);
    EXPECT_NE(reply.Body.find("Connection refused"), std::string::npos) << reply.Body;
    EXPECT_EQ(reply.Body.find(kLinkNonceName), std::string::npos);
    // Nor does it say whose server refused it.
    for (const char* name : {"Quorvantis", "Halvorn"})
      EXPECT_EQ((reply.Headers + reply.Body).find(name), std::string::npos)
          << reply.Headers << reply.Body;
  };
  const std::string form = test::LinkForm("PopUserInfo", {{"NewUserId", "x"}});
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    for (const std::string& command : LinkCommandNames()) {
      SCOPED_TRACE(command);
      const std::string link = LinkPath(command, {{"UserId", "SingleUser"}, {"A", "1"}});
      Calls.clear();
      refused(CurlAs(Http, asNobody, address, link));
      EXPECT_TRUE(Calls.empty());
      if (!IsChangingLinkCommand(command)) continue;
      EXPECT_EQ(CurlAs(Http, {}, address, link).Status, 200);
      ASSERT_EQ(Calls.size(), 1u);
      EXPECT_EQ(Calls[0].rfind(command + "|", 0), 0u) << Calls[0];
    }
    Calls.clear();
    refused(CurlAs(Http, asNobody, address, OldLinkPath("SetMailList", {{"ListId", "7"}})));
    refused(CurlAs(Http, asNobody, address, "/PopUserInfo", form));
    refused(CurlAs(Http, asNobody, address, "/" + std::string(kConfirmRequestCommand),
                   std::string(kLinkNonceName) + "=" + nonce));
    refused(CurlAs(Http, asNobody, address, LinkPath("GetReport", {{"File", "r.htm"}})));
    refused(CurlAs(Http, asNobody, address, "/Image?Name=x.gif"));
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(CurlAs(Http, {}, address, LinkPath("GetReport", {{"File", "r.htm"}})).Status, 200);
    EXPECT_EQ(CurlAs(Http, {}, address, "/PopUserInfo", form).Status, 200);
  }
  // The user's own confirmation was left unused.
  Calls.clear();
  EXPECT_EQ(Http.Fetch({Confirm(nonce)}).at(0).Title(), "done ToggleTest");
  EXPECT_TRUE(std::any_of(Http.Logs.begin(), Http.Logs.end(), [](const std::string& l) {
    return l.find("Refused: not this program's user") != std::string::npos;
  }));
}

// On a port only root can take (a root installation's), another user is
// refused as on any other: what the link pages show and change is the
// installation's own.
TEST_F(LinkSignatures, APortOnlyRootCanTakeServesNoOtherUserEither) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen below the first unprivileged port";
  Http.Server.SetActive(false);
  std::string error = "no port tried";
  for (int port = 700; port < 760 && !error.empty(); ++port) {
    if (!platform::PortReservedForRoot(static_cast<std::uint16_t>(port))) break;
    Http.Server.SetPort(port);
    error = Http.Server.SetActive(true);
  }
  ASSERT_EQ(error, "") << "no free port below the first unprivileged one";
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                             "--clear-groups"};
  const std::string report = LinkPath("GetReport", {{"File", "r.htm"}});
  const std::string change = LinkPath("ToggleTest", {{"Test", "7"}, {"Value", "0"}});
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Calls.clear();
    for (const std::string& path : {report, change}) {
      const test::LinkReply reply = CurlAs(Http, asNobody, address, path);
      EXPECT_EQ(reply.Status, 403) << path;
      EXPECT_NE(reply.Body.find("Connection refused"), std::string::npos) << reply.Body;
    }
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(CurlAs(Http, {}, address, report).Status, 200);
  }
}

}  // namespace
}  // namespace halvorn
