// The web-mail session against the scripted service: the Digest login and
// its refusals, listings (odd ones too), fetching, marking read, moving and
// sending, with the service logging every breach of what a client must send.
#include "transport/httpmail_session.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "support/webmail_fake_service.h"

namespace halvorn {
namespace {

using test::WebmailFakeService;

const char* const kTwoMessages = R"("folders": {
    "inbox": [{"id": "MSG1", "text": "Subject: one\r\n\r\nbody one\r\n", "read": false},
              {"id": "MSG2", "text": "From alice Mon Jan  1 00:00:00 2026\r\nSubject: two\r\n\r\nx\r\n",
               "read": true, "size": "12 kB"}],
    "deleteditems": [], "sentitems": []})";

std::string Script(const std::string& extra) {
  return std::string(R"({"user": "bob", "password": "pw", "realm": "webmail", )") + kTwoMessages +
         (extra.empty() ? "" : ", " + extra) + "}";
}

std::string Endpoint(const WebmailFakeService& service) {
  return service.BaseUrl() + "/svcs/hotmail/httpmail.asp";
}

TEST(HttpMailSession, LogsInListsFetchesMarksAndMoves) {
  WebmailFakeService service(Script(""));
  ASSERT_TRUE(service.Ok()) << service.Error();
  THttpMailSession session;
  session.FEndpoint = Endpoint(service);
  std::string error;
  session.Login("bob", "pw", error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(session.FInboxUrl, service.BaseUrl() + "/mail/inbox/");
  EXPECT_EQ(session.FSendUrl, service.BaseUrl() + "/send/");
  EXPECT_EQ(service.Requests().size(), 2u);  // the 401, then the answer

  THttpMailMsgInfoList messages;
  session.ListInbox(messages, error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_FALSE(messages[0].IsRead);
  EXPECT_TRUE(messages[1].IsRead);
  EXPECT_EQ(messages[0].Size, 26);
  EXPECT_EQ(messages[1].Size, 0);  // "12 kB" is no number: 0, and the listing stands
  EXPECT_NE(messages[0].Date, 0);
  EXPECT_EQ(GetLastUrlSegment(messages[1].Href), "MSG2");

  TStringList lines;
  session.GetMessage(messages[0].Href, lines, error, 5);
  ASSERT_EQ(error, "");
  EXPECT_EQ(lines.Text(), "Subject: one\r\n\r\nbody one\r\n");

  session.MarkRead(messages[0].Href, 5, error);
  EXPECT_EQ(error, "");
  session.DeleteMessage(messages[1].Href, error);
  EXPECT_EQ(error, "");
  session.ListInbox(messages, error);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].IsRead);

  THttpMailDirectoryList folders;
  session.ListFolders(folders, 5, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(folders.size(), 3u);

  session.DeleteMessage(service.BaseUrl() + "/mail/inbox/", error);
  EXPECT_EQ(error, "Asked to delete msg with bad url");
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
}

TEST(HttpMailSession, LoginRefusals) {
  struct Row {
    const char* Case;
    std::string Password;
    std::string Answers;
    std::string Error;
  };
  const Row rows[] = {
      {"wrong password", "px", "", "401 - Hotmail rejected password"},
      {"payment", "pw", R"({"status": 402, "reason": "Payment Required now"})",
       "402 - Hotmail requested payment: Payment Required now"},
      {"unknown user", "pw", R"({"status": 503, "reason": "Busy"})",
       "503 - Hotmail rejected Userid"},
      {"no folders, twice", "pw",
       R"({"status": 207, "body": "<D:multistatus/>"}, {"status": 207, "body": "<x/>"})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    WebmailFakeService service(
        Script(row.Answers.empty() ? "" : "\"answers\": [" + row.Answers + "]"));
    ASSERT_TRUE(service.Ok()) << service.Error();
    THttpMailSession session;
    session.FEndpoint = Endpoint(service);
    session.FLoginAttempts = 2;
    std::string error = "previous";
    session.Login("bob", row.Password, error);
    EXPECT_EQ(error, row.Error);
    EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
  }
}

TEST(HttpMailSession, OddListings) {
  WebmailFakeService service(Script(R"("answers": [
    {"status": 207, "body": "<D:multistatus xmlns:D=\"DAV:\"></D:multistatus>", "when": "PROPFIND"},
    {"status": 207, "body": "<D:multistatus xmlns:D=\"DAV:\"></D:multistatus>", "when": "PROPFIND"},
    {"status": 207, "body": "<D:multistatus xmlns:D=\"DAV:\"></D:multistatus>", "when": "PROPFIND"}
  ])"));
  ASSERT_TRUE(service.Ok()) << service.Error();
  THttpMailSession session;
  session.FFolderRootUrl = service.BaseUrl() + "/mail/";
  std::string error;
  THttpMailDirectoryList folders;
  session.ListFolders(folders, 2, error);
  EXPECT_EQ(error, "Could not parse server output.");
  THttpMailMsgInfoList messages;
  session.ListMessages(service.BaseUrl() + "/mail/inbox/", messages, error, 1);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(messages.empty());

  THttpMailSession fresh;
  const std::size_t before = service.Requests().size();
  fresh.ListInbox(messages, error);
  EXPECT_EQ(error, "Url of Inbox unknown");
  EXPECT_EQ(service.Requests().size(), before);

  // Parsed apart: entries never outnumber responses, names in any case.
  TStringList body;
  body.SetText(
      "<d:multistatus><d:response><d:href>http://h/m/A</d:href><D:GETCONTENTLENGTH>-5"
      "</D:GETCONTENTLENGTH><hm:read>0</hm:read></d:response><D:response><D:href>http://h/m/B"
      "</D:href><m:subject>a &amp; b</m:subject></D:response></d:multistatus>");
  ASSERT_TRUE(ParseMessageListing(body, messages));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Size, 0);
  EXPECT_FALSE(messages[0].IsRead);
  EXPECT_TRUE(messages[1].IsRead);
  EXPECT_EQ(messages[1].Subject, "a & b");
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
}

TEST(HttpMailSession, SendingPostsOnce) {
  WebmailFakeService service(Script(R"("answers": [
    {"drop": true, "when": "POST"},
    {"status": 412, "reason": "Limit", "when": "POST"},
    {"status": 500, "reason": "Oops", "when": "POST"}
  ])"));
  ASSERT_TRUE(service.Ok()) << service.Error();
  THttpMailSession session;
  session.FEndpoint = Endpoint(service);
  std::string error;
  session.Login("bob", "pw", error);
  ASSERT_EQ(error, "");
  TStringList lines;
  lines.SetText("Subject: hi\r\n\r\nhello\r\n");
  TStringList recipients;
  recipients.SetCommaText("a@x.example,,b@x.example");

  struct Row {
    const char* Case;
    std::string Error;
  };
  const Row rows[] = {
      {"answer lost after the POST went out: not posted again",
       "Request failed with:Disconnected while reading header."},
      {"412", "Sending limits imposed by Hotmail exceeded"},
      {"500: the service answered, so not posted again", "Bad Response: \"HTTP/1.1 500 Oops\""},
      {"accepted", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    const std::size_t before = service.Requests().size();
    lines.SetString(0, std::string("Subject: ") + row.Case);  // each a message of its own
    session.SendMessage("bob@hotmail.com", false, error, 3, lines, recipients, true);
    EXPECT_EQ(error, row.Error);
    EXPECT_EQ(service.Requests().size() - before, 1u);
  }
  const std::vector<std::string> requests = service.Requests();
  const int last = static_cast<int>(requests.size());
  const std::string sent = service.SentBytes(last);
  EXPECT_EQ(sent.substr(0, 73),
            "MAIL FROM:bob@hotmail.com\r\nRCPT TO:a@x.example\r\nRCPT TO:b@x.example\r\n\r\nSu");

  const std::pair<std::string, std::string> refused[] = {
      {"", "No MailFrom address given"}};
  for (const auto& [from, text] : refused) {
    session.SendMessage(from, false, error, 3, lines, recipients, true);
    EXPECT_EQ(error, text);
  }
  session.SendMessage("a@b", false, error, 3, lines, TStringList(), true);
  EXPECT_EQ(error, "No target addresses given");
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvorn
