// The categorisation commands through real requests on 127.0.0.1: the
// confirmation page and its answer, the category choice, the categorised
// pages and their cache, the spam checksum, the list changes (offered,
// confirmed, automatic) over prepared side records and backups, and hostile
// backups read back through html5lib.
#include "processing/link/categorize_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../processing_test_support.h"
#include "foundation/files/install_folders.h"
#include "foundation/net/host_names.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/text/text_normalisation.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/email_info.h"
#include "message/link_key.h"
#include "message/mailing_list.h"
#include "processing/link/category_list_changes.h"
#include "processing/link/link_command_pages.h"
#include "serving_client.h"
#include "support/qch_fake_in_use.h"

namespace halvorn {
namespace {

// A fixed link key that the constructor installs before a link is built, so that the links made
// here verify at the server. The prompt test searches the confirmation page for this same string
// to check that the page carries a nonce and not the key.
constexpr char kCategorizeKey[] = "00112233445566778899aabbccddeeff";

// One answer as the Python client printed it, split up by Get. When the client's output cannot be
// split, Get returns this with empty strings, so Status() is 0 and Has() is false for a non-empty
// text, and the caller's expectations fail instead of the test crashing.
struct Reply {
  std::string Head;
  std::string Body;
  // Meaningful only when Get was called with checkClosed; without it the client prints
  // "<UNCHECKED>". A byte that arrives after the announced Content-Length gives "<MORE>", which
  // equals neither of the two values the tests expect.
  std::string End;  // "<CLOSED>", "<OPEN>" or "<UNCHECKED>"
  // Reads the code from the status line by position. In "HTTP/1.1 200 OK" the version and its
  // blank take nine characters, so the three from index 9 are "200". A head of twelve characters
  // or less gives 0, which no expectation here accepts.
  int Status() const { return Head.size() > 12 ? std::stoi(Head.substr(9, 3)) : 0; }
  // A plain, case-sensitive search of the body alone. Header lines are not looked at, so the tests
  // search Head themselves for those. Entities are not decoded either: a link inside a page has to
  // be searched for with its "&amp;".
  bool Has(const std::string& part) const { return Body.find(part) != std::string::npos; }
};

// Runs the categorisation server inside the test process and talks to it from a child process over
// 127.0.0.1. Because the server shares the process, a test prepares lists, side records and
// backups directly through the global objects, sends a request, and then reads the same objects to
// see what the request changed.
class Categorize : public test::ProcessingTest {
 protected:
  // Sets up everything a request depends on before a test body runs: the key that signs links, the
  // account they name, and the server with its templates and commands bound before it starts
  // listening, so that the first request finds them all in place.
  Categorize() {
    test::ServingApp();
    SetLinkKeyForTesting(kCategorizeKey);
    GlobalLocalAccounts().Add()->SetUserId(kSingleUserName);
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The real
    // number exists only once the server is active, which is why the tests ask BoundPort() for it
    // and do not assume the port written in a link.
    FServer.SetPort(0);
    FServer.SetTemplates(StandardLinkPageTemplates());
    BindCategorizeCommands(FServer);
    EXPECT_EQ(FServer.SetActive(true), "");
    // A scripted test that notes the categorisations handed to it. The tests read its list to tell
    // a request that was really recorded from one that only produced a page.
    FScripted = AddTest("Scripted");
    // Backup writes straight into this folder, so it has to exist before the first test file is
    // made.
    std::filesystem::create_directories(GetBackupsDir(kSingleUserName));
    // A new, empty table for each test, so that a ListId in a link can match only a mailing list
    // the test added itself.
    auto table = std::make_shared<TMailingListList>();
    SetGlobalMailingListList(table);
  }
  // The mailing-list table and the link key are process-wide and would outlive the fixture. Both
  // are reset here so that a later test in the same process does not meet this test's lists or
  // sign with its key.
  ~Categorize() override {
    SetGlobalMailingListList(nullptr);
    SetLinkKeyForTesting("");
  }

  // Gives the live global list and not a copy of it. A test can therefore fill it before a request
  // and see the server's changes in it afterwards.
  static std::shared_ptr<TPhrases> List(int index) {
    return GlobalPhrasesList()->GetBuiltInList(index);
  }

  // A saved side record with the service number and values.
  static std::int32_t SideRecord(std::int32_t qchMsgId,
                                 const std::vector<std::pair<TEmailInfoKey, std::string>>& values) {
    // The record is a local object, so only its saved form and its id outlast this call; the id
    // goes into a link as ContentId. MailBox is set after the caller's values and so replaces a
    // MailBox passed in. A failed save is reported but the id is still returned.
    TEmailInfo record;
    record.SetQCHMsgId(qchMsgId);
    for (const auto& [key, value] : values) record.SetValue(key, value);
    record.SetValue(TEmailInfoKey::MailBox, "Inbox");
    EXPECT_EQ(record.Save(), "");
    return record.Id();
  }
  // Writes a message file for a link's BackupFile and returns the bare name for it. Headers are
  // separated by CR LF and must not end in one: the blank line and a short body are appended here,
  // and a further line end would leave an extra blank line in front of the body.
  static std::string Backup(const std::string& name, const std::string& headers) {
    EXPECT_TRUE(test::WriteFileBytes(GetBackupsDir(kSingleUserName) + "/" + name,
                                     headers + "\r\n\r\nbody\r\n"));
    return name;
  }
  // Adds a mailing list to the global table in a given subscription state. The caller keeps the
  // shared pointer for two uses: its UniqueId goes into a link as ListId, and its Subscribed()
  // shows after the request whether the server changed the state.
  static std::shared_ptr<TMailingList> MailingList(const std::string& name, TTrite state) {
    auto list = std::make_shared<TMailingList>();
    list->UserSuppliedName = name;
    list->SetSubscribed(state);
    GlobalMailingListList()->Add(list);
    return list;
  }

  // One GET of the local link (its path and query) with a plain client;
  // `checkClosed` waits up to 3 s to see whether the server closed the line.
  Reply Get(const std::string& link, bool checkClosed = false) {
    const std::size_t slash = link.find('/', link.find("//") + 2);
    const test::CommandResult result = test::RunWhileServing(
        {test::PythonPath(), "-c", kClient, std::to_string(FServer.BoundPort()),
         link.substr(slash), checkClosed ? "1" : "0"});
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    Reply reply;
    // The client prints head, blank line, body, a newline and the end marker. The head therefore
    // ends at the first blank line, but the marker starts after the last newline, since the body
    // has newlines of its own. For "H", CR LF CR LF, "hi", newline, "<OPEN>" the blank is at 1 and
    // the tail at 7, so the body is the 7 - 1 - 4 = 2 characters from index 5.
    const std::size_t blank = result.Output.find("\r\n\r\n");
    const std::size_t tail = result.Output.rfind('\n');
    if (blank == std::string::npos || tail == std::string::npos || tail < blank) return reply;
    reply.Head = result.Output.substr(0, blank);
    reply.Body = result.Output.substr(blank + 4, tail - blank - 4);
    reply.End = result.Output.substr(tail + 1);
    return reply;
  }

  // Builds a link under the key the constructor installed. Tests that need a refused link write
  // its address by hand instead, because a link made here would be accepted.
  static std::string Link(const std::string& command,
                          std::initializer_list<std::pair<const char*, std::string>> pairs) {
    return LocalLink(command, pairs);
  }

  // The value of the named input of the page, entities decoded.
  static std::string InputValue(const std::string& page, const std::string& name) {
    const std::regex input("name=\"" + name + "\" value=\"([^\"]*)\"");
    std::smatch match;
    if (!std::regex_search(page, match, input)) return "<none>";
    std::string value = match[1];
    HtmlDecodeEntitiesInPlace(value);
    return value;
  }

  TCategorizeHttpServer FServer;
  std::shared_ptr<test::TScriptedTest> FScripted;

  // Sends one GET without asking for the connection to be closed, and reads the body by its
  // Content-Length, so it does not depend on the server hanging up. With the check on it then
  // waits up to three seconds for one more byte: an empty read or a reset means closed, a timeout
  // means the server kept the line open. A missing Content-Length counts as 0.
  static constexpr const char* kClient = R"PY(
import socket, sys
port, path, check = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1"
s = socket.create_connection(("127.0.0.1", port), timeout=20)
s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode("latin-1"))
data = b""
while b"\r\n\r\n" not in data:
    d = s.recv(65536)
    if not d:
        break
    data += d
head, _, body = data.partition(b"\r\n\r\n")
length = 0
for line in head.split(b"\r\n")[1:]:
    if line.lower().startswith(b"content-length:"):
        length = int(line.split(b":", 1)[1])
while len(body) < length:
    d = s.recv(65536)
    if not d:
        break
    body += d
end = b"<UNCHECKED>"
if check:
    s.settimeout(3)
    try:
        end = b"<CLOSED>" if s.recv(1) == b"" else b"<MORE>"
    except socket.timeout:
        end = b"<OPEN>"
    except ConnectionResetError:
        end = b"<CLOSED>"
sys.stdout.buffer.write(head + b"\r\n\r\n" + body + b"\n" + end)
)PY";
};

// Follows one message through the whole dialogue: the confirmation page, a Yes with part of the
// boxes ticked, a change to another category, and a No. The last three reuse the CategorizeUrl
// read from the first page, as a browser's form would send it back.
TEST_F(Categorize, PromptThenConfirmAppliesTheTickedChangesOnly) {
  // The sender starts out approved, so the From row must appear in its red form that says so, and
  // confirming has to move the address from one list to the other and not merely add it.
  List(bplApprovedSenders)->Add("friend@spam.example");
  const std::string backup =
      Backup("b1.eml",
             "From: Friend <friend@spam.example>\r\nReply-To: friend@spam.example\r\n"
             "X-Return-Path: <bounce@spam.example>\r\nSubject: Re: Cheap watches now");
  const std::int32_t id = SideRecord(0, {});
  const std::string categorize = Link("Categorize", {{"MsgId", "-1"},
                                                     {"UserId", kSingleUserName},
                                                     {"ContentId", std::to_string(id)},
                                                     {"BackupFile", backup},
                                                     {"Category", "8"}});
  const Reply prompt = Get(categorize, true);
  ASSERT_EQ(prompt.Status(), 200) << prompt.Head;
  EXPECT_TRUE(prompt.Has("<title>Confirmation of Commercial Spam Category</title>"));
  EXPECT_EQ(prompt.End, "<OPEN>") << "the confirmation keeps its connection for the answer";
  // Rows in order: subject, From (Reply-To is the same address), return path.
  const std::string subjectRow =
      "<input type=\"checkbox\" name=\"BanSubject\" value=\"Cheap watches now\" checked> Add "
      "subject line <i>\"Cheap watches now\"</i> to Banned list.";
  const std::string fromRow =
      "<input type=\"checkbox\" name=\"BanFrom\" value=\"friend@spam.example\" checked> <font "
      "color=\"red\">Sender <i>friend@spam.example</i> is currently Approved.  Add to Banned "
      "list.</font>";
  const std::string returnRow =
      "<input type=\"checkbox\" name=\"BanReturnPath\" value=\"bounce@spam.example\" checked> "
      "Add Sender <i>\"bounce@spam.example\"</i> to Banned list.";
  const std::size_t a = prompt.Body.find(subjectRow), b = prompt.Body.find(fromRow),
                    c = prompt.Body.find(returnRow);
  // The three rows must be found before their positions are compared. npos is the largest value of
  // its type, so a missing row would otherwise pass as one that comes later than the row before
  // it.
  ASSERT_NE(a, std::string::npos) << prompt.Body;
  ASSERT_NE(b, std::string::npos) << prompt.Body;
  ASSERT_NE(c, std::string::npos) << prompt.Body;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_FALSE(prompt.Has("BanReplyTo"));
  // A fresh nonce instead of any key.
  EXPECT_TRUE(std::regex_match(InputValue(prompt.Body, "LinkNonce"), std::regex("[0-9a-f]{32}")));
  EXPECT_FALSE(prompt.Has(kCategorizeKey));
  // The page hands back the original link with Prompt=no added. Without that mark the confirmed
  // categorisation would ask for confirmation again, since prompting is still on.
  const std::string confirmUrl = InputValue(prompt.Body, "CategorizeUrl");
  EXPECT_NE(confirmUrl.find("Prompt=no"), std::string::npos) << confirmUrl;
  // Showing the confirmation page must not count as a categorisation; the record is made only once
  // the user has answered.
  EXPECT_TRUE(FScripted->Categorisations().empty());

  // Yes (the blanks around it arrive as 0xA0 bytes) with only the From box
  // ticked.
  const Reply done = Get(Link("PromptConfirmation", {{"CategorizeUrl", confirmUrl},
                                                     {"AlwaysPrompt", "Yes"},
                                                     {"Response", "\xA0\xA0Yes\xA0\xA0"},
                                                     {"BanFrom", "friend@spam.example"}}),
                         true);
  EXPECT_TRUE(done.Has("<title>Category Confirmation</title>")) << done.Body;
  EXPECT_TRUE(done.Has("categorized as a <b>Commercial Spam.</b>"));
  EXPECT_FALSE(done.Has("Actions Taken")) << "the form chose the changes";
  EXPECT_EQ(done.End, "<CLOSED>");
  // The page offered three boxes already ticked, but the answer carries only BanFrom. A browser
  // sends nothing for an unticked box, so a missing parameter has to be read as a refusal: the
  // sender moves from Approved to Banned, while the return path and the subject stay off their
  // lists.
  EXPECT_TRUE(List(bplBannedSenders)->Contains("friend@spam.example"));
  EXPECT_FALSE(List(bplApprovedSenders)->Contains("friend@spam.example"));
  EXPECT_FALSE(List(bplBannedSenders)->Contains("bounce@spam.example"));
  EXPECT_FALSE(List(bplBannedSubjectLines)->Contains("Cheap watches now"));
  ASSERT_EQ(FScripted->Categorisations().size(), 1u);
  EXPECT_EQ(FScripted->Categorisations()[0].first, Mc_CommercialSpam);
  EXPECT_TRUE(FServer.PromptForCategory);

  // "Select New Category" asks again for the new one; unticking "Always
  // prompt" turns prompting off.
  const Reply again = Get(Link("PromptConfirmation", {{"CategorizeUrl", confirmUrl},
                                                      {"AlwaysPrompt", "Yes"},
                                                      {"Response", "Select New Category"},
                                                      {"NewCategory", "4"}}));
  EXPECT_TRUE(again.Has("<title>Confirmation of Bulk Category</title>")) << again.Body;
  const Reply no = Get(Link("PromptConfirmation",
                            {{"CategorizeUrl", confirmUrl}, {"Response", "No"}}));
  EXPECT_TRUE(no.Has("<title>Categorize a Message</title>")) << no.Body;
  // This answer carried no AlwaysPrompt parameter, which is how an unticked box arrives, so
  // prompting is switched off even though the response itself was No. The two answers before it
  // carried "Yes" and left it on.
  EXPECT_FALSE(FServer.PromptForCategory);
}

// Covers three uses of Categorize: category 0, which answers with links to choose from; a second
// categorisation of the same side record, which repeats the first reply; and content id 0, for
// which nothing is remembered.
TEST_F(Categorize, ChoicePageCacheAndContentIdZero) {
  const std::int32_t id = SideRecord(0, {});
  const Reply choice = Get(Link("Categorize", {{"MsgId", "-3"},
                                               {"UserId", kSingleUserName},
                                               {"ContentId", std::to_string(id)},
                                               {"Attachment0", "4242"},
                                               {"Category", "0"}}),
                           true);
  ASSERT_TRUE(choice.Has("<title>Categorize a Message</title>")) << choice.Body;
  EXPECT_EQ(choice.End, "<CLOSED>");
  // The wording of each choice and the category number its link must carry. Both sides are maps,
  // so the page may list the choices in another order, but a missing choice, an extra one or a
  // wrong number fails the comparison.
  const std::map<std::string, std::string> expected = {
      {"a Personal", "9"}, {"a Commercial Spam", "8"}, {"Bulk Mail", "4"},
      {"Joke", "6"},       {"Petition", "2"},          {"Urban Legend", "3"},
      {"Chain Letter", "1"}, {"Hoax", "5"},            {"Virus", "7"}};
  std::map<std::string, std::string> found;
  const std::regex anchor("<a href=\"([^\"]*)\">Categorize this message as ([^<]*)</a>");
  for (auto it = std::sregex_iterator(choice.Body.begin(), choice.Body.end(), anchor);
       it != std::sregex_iterator(); ++it) {
    // In the page the separators of the link are written as "&amp;". They are decoded before
    // parsing, as a browser does, because otherwise the names after the first would begin with
    // "amp;" and the values would not be found.
    std::string href = (*it)[1];
    HtmlDecodeEntitiesInPlace(href);
    TQuorUrl url;
    url.SetUrl(href);
    found[(*it)[2]] = url.Values("Category");
    // Each choice must carry over what identified the message in the request, the attachment
    // number included. HaveText was not in the request and is added by the page. The links are new
    // ones with another Category, so each is also checked for a signature of its own.
    EXPECT_EQ(url.Values("MsgId"), "-3");
    EXPECT_EQ(url.Values("ContentId"), std::to_string(id));
    EXPECT_EQ(url.Values("Attachment0"), "4242");
    EXPECT_EQ(url.Values("HaveText"), "1");
    EXPECT_TRUE(LinkSignatureValid("Categorize", url)) << href;
  }
  EXPECT_EQ(found, expected);

  // With prompting off a category link acts at once, so the first of these requests gives the
  // categorised page and not a confirmation.
  FServer.PromptForCategory = false;
  const std::string personal = Link("Categorize", {{"MsgId", "-3"},
                                                   {"UserId", kSingleUserName},
                                                   {"ContentId", std::to_string(id)},
                                                   {"Category", "9"}});
  const Reply first = Get(personal, true);
  EXPECT_TRUE(first.Has("categorized as a <b>Personal.</b>")) << first.Body;
  EXPECT_FALSE(first.Has("ExtraInfo")) << "no service number: no extra-information form";
  EXPECT_EQ(first.End, "<CLOSED>");
  EXPECT_NE(first.Head.find("\r\nServer: Halvorn "), std::string::npos) << first.Head;
  EXPECT_NE(first.Head.find("\r\nReferrer-Policy: same-origin"), std::string::npos);
  // The announced length must be the exact number of body bytes. The test client reads by this
  // header, so a wrong number would cut the body short or keep the client waiting.
  EXPECT_NE(first.Head.find("\r\nContent-Length: " + std::to_string(first.Body.size())),
            std::string::npos);
  // A second categorisation of the message, with another category, gets the
  // first reply byte for byte and records nothing.
  const Reply second = Get(Link("Categorize", {{"MsgId", "-3"},
                                               {"UserId", kSingleUserName},
                                               {"ContentId", std::to_string(id)},
                                               {"Category", "8"}}),
                           true);
  EXPECT_EQ(second.Head + second.Body, first.Head + first.Body);
  EXPECT_EQ(second.End, "<CLOSED>");
  // Two requests were answered but just one was recorded, and it is Personal, the first. The later
  // category 8 gets the kept page and has no effect of its own.
  ASSERT_EQ(FScripted->Categorisations().size(), 1u);
  EXPECT_EQ(FScripted->Categorisations()[0].first, Mc_Personal);

  // Content id 0 names no message: each categorisation is fresh.
  for (const char* category : {"9", "8"}) {
    const Reply zero = Get(Link("Categorize", {{"MsgId", "-3"},
                                               {"UserId", kSingleUserName},
                                               {"ContentId", "0"},
                                               {"Category", category}}));
    // The loop asks for Personal first and then for Commercial Spam. If a page were kept under
    // content id 0, the second reply would still say Personal, and this check would fail.
    EXPECT_TRUE(zero.Has(std::string("categorized as a <b>") +
                         (category[0] == '9' ? "Personal" : "Commercial Spam")))
        << zero.Body;
  }
}

TEST_F(Categorize, BadLinksAndRefusals) {
  const std::int32_t id = SideRecord(0, {});
  // A side record that carries a service number, 77. One row leaves MsgId out of its link and
  // expects "MsgId=77" in the links of the choice page, so the number must have come from here.
  const std::int32_t known = SideRecord(77, {});
  FServer.PromptForCategory = false;
  // A link, a text its reply must contain and the HTTP status. The rows cover categories out of
  // range, missing numbers, an attachment number of 0, and handwritten links with no key or a
  // wrong one, with valid neighbours among them to show where the border lies.
  struct Row {
    std::string Link;
    std::string Expected;  // a piece of the reply
    int Status;
  };
  const std::string content = std::to_string(id);
  const Row rows[] = {
      {Link("Categorize", {{"MsgId", "-1"}, {"ContentId", content}, {"Category", "10"}}),
       "Bad URL error", 400},
      // Only the low 8 bits count: 266 is 10, 265 is 9.
      {Link("Categorize", {{"MsgId", "-1"}, {"ContentId", content}, {"Category", "266"}}),
       "Bad URL error", 400},
      {Link("Categorize", {{"MsgId", "-1"}, {"ContentId", "0"}, {"Category", "265"}}),
       "<b>Personal.</b>", 200},
      // No service number anywhere.
      {Link("Categorize", {{"ContentId", content}, {"Category", "9"}}), "Bad URL error", 400},
      // The side record's number stands in for a missing MsgId.
      {Link("Categorize", {{"ContentId", std::to_string(known)}, {"Category", "0"}}),
       "MsgId=77", 200},
      {Link("Categorize",
            {{"MsgId", "-1"}, {"ContentId", content}, {"Category", "0"}, {"Attachment0", "0"}}),
       "Bad URL error", 400},
      {Link("AddUserInfo", {{"UserId", kSingleUserName}}), "Message Id was missing.", 400},
      {"http://127.0.0.1:6173/Categorize?MsgId=-1&ContentId=" + content + "&Category=9",
       "403 Error", 403},
      {"http://127.0.0.1:6173/Categorize?LinkKey=ffffffffffffffffffffffffffffffff&MsgId=-1&"
       "ContentId=" +
           content + "&Category=9",
       "403 Error", 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Link);
    const Reply reply = Get(row.Link);
    EXPECT_EQ(reply.Status(), row.Status) << reply.Head;
    EXPECT_TRUE(reply.Has(row.Expected));
  }
  // This also covers the row for category 265, which is answered as Personal with status 200: its
  // link has content id 0 and names no user, and nothing may be recorded for it either.
  EXPECT_TRUE(FScripted->Categorisations().empty());
}

TEST_F(Categorize, SpamChecksumPowerUserAndBackupNames) {
  FServer.PromptForCategory = false;
  Backup("new.eml", "From: someone@new.example\r\nSubject: A fresh subject");
  // A readable message just outside the backups folder. It has to exist, or the row that names it
  // through ".." would pass merely because no such file was there. The symbolic link below leads
  // to a good backup for the same reason: only its being a link can rule it out.
  test::WriteFileBytes(GetBackupsDir(kSingleUserName) + "/../outside.eml", "From: x@y\r\n\r\n");
  std::filesystem::create_symlink(GetBackupsDir(kSingleUserName) + "/new.eml",
                                  GetBackupsDir(kSingleUserName) + "/link.eml");

  // The first fuzzy checksum present joins {Spam Checksums}.
  const std::int32_t spam = SideRecord(
      0, {{TEmailInfoKey::DccFuz1, "fuzzy-one"}, {TEmailInfoKey::DccBody, "body-sum"}});
  // The reply is not looked at. This request is made for its effect on the checksum list: the
  // record holds a fuzzy checksum and a body checksum, and only the fuzzy one may be added.
  Get(Link("Categorize",
           {{"MsgId", "-1"}, {"UserId", kSingleUserName}, {"ContentId", std::to_string(spam)},
            {"Category", "8"}}));
  EXPECT_TRUE(List(bplSpamChecksums)->Contains("fuzzy-one"));
  EXPECT_FALSE(List(bplSpamChecksums)->Contains("body-sum"));

  // The include-the-message box only for a bare name of a regular file in
  // the backups folder.
  struct Row {
    std::string BackupFile;
    bool Offered;
  };
  // One name that qualifies and four that do not: a path out of the folder, a symbolic link, a
  // file that does not exist and a directory.
  const Row rows[] = {{"new.eml", true}, {"../outside.eml", false}, {"link.eml", false},
                      {"missing.eml", false}, {"..", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.BackupFile);
    const Reply reply = Get(Link("Categorize", {{"MsgId", "31"},
                                                {"UserId", kSingleUserName},
                                                {"ContentId", "0"},
                                                {"HaveText", "0"},
                                                {"BackupFile", row.BackupFile},
                                                {"Category", "4"}}));
    // The extra-information form appears in every row, since MsgId 31 is a positive service
    // number. Checking it first shows that a missing IncludeEmail box comes from the file name and
    // not from a page without the form.
    EXPECT_TRUE(reply.Has("name=\"ExtraInfo\"")) << reply.Body;
    EXPECT_EQ(reply.Has("name=\"IncludeEmail\""), row.Offered);
  }

  // Power User: no automatic list changes, the placeholder stays.
  UiMode.store(kUiModePowerUser);
  const Reply power = Get(Link("Categorize", {{"MsgId", "-1"},
                                              {"UserId", kSingleUserName},
                                              {"ContentId", "0"},
                                              {"BackupFile", "new.eml"},
                                              {"Category", "9"}}));
  EXPECT_TRUE(power.Has("<!ListInfo>")) << power.Body;
  EXPECT_FALSE(List(bplApprovedSenders)->Contains("someone@new.example"));
  UiMode.store(kUiModeLite);
  const Reply lite = Get(Link("Categorize", {{"MsgId", "-1"},
                                             {"UserId", kSingleUserName},
                                             {"ContentId", "0"},
                                             {"BackupFile", "new.eml"},
                                             {"Category", "9"}}));
  EXPECT_TRUE(lite.Has("Actions Taken")) << lite.Body;
  EXPECT_TRUE(List(bplApprovedSenders)->Contains("someone@new.example"));
}

// The automatic changes and their undo links, over backups and list states.
TEST_F(Categorize, AutomaticListChanges) {
  FServer.PromptForCategory = false;
  // The starting states are chosen so that each change has something to undo or move: a banned
  // sender and a banned subject that will be categorised as Personal, and an approved sender that
  // will be categorised as spam.
  List(bplBannedSenders)->Add("pal@home.example");
  List(bplBannedSubjectLines)->Add("Lunch");
  List(bplApprovedSenders)->Add("shop@sales.example");
  const auto club = MailingList("Club news", kTriteUnknown);
  const auto deals = MailingList("Deals", kTriteYes);
  Backup("pal.eml", "From: pal@home.example\r\nSubject: Re: Lunch");
  Backup("shop.eml",
         "From: shop@sales.example\r\nReply-To: Other <other@sales.example>\r\nSubject: Deals");

  // Returns the page for one categorisation. Content id 0 keeps the server from repeating an
  // earlier reply, so the same backup can be categorised several times in this test, with
  // prompting off so that the changes are made at once.
  const auto categorize = [&](const std::string& backup, std::uint32_t listId, int category) {
    return Get(Link("Categorize", {{"MsgId", "-1"},
                                   {"UserId", kSingleUserName},
                                   {"ContentId", "0"},
                                   {"BackupFile", backup},
                                   {"ListId", std::to_string(listId)},
                                   {"Category", std::to_string(category)}}))
        .Body;
  };
  // The backup's subject is "Re: Lunch" while the list holds "Lunch": the reply prefix must be
  // dropped before the lists are searched. The mailing list goes from unknown to subscribed, and
  // the page offers a link with Subscribe=n to reverse that.
  std::string page = categorize("pal.eml", club->UniqueId, Mc_Personal);
  EXPECT_EQ(club->Subscribed(), kTriteYes);
  EXPECT_NE(page.find("changed this Mailing List status to \"Subscibed\""), std::string::npos)
      << page;
  EXPECT_NE(page.find("Subscribe=n"), std::string::npos);
  // A subject of five characters or less is still changed automatically.
  EXPECT_NE(page.find("removed the subject line from your list of banned subject lines"),
            std::string::npos);
  EXPECT_TRUE(List(bplApprovedSubjectLines)->Contains("Lunch"));
  EXPECT_FALSE(List(bplBannedSubjectLines)->Contains("Lunch"));
  // The sender is banned: the categorisation does not undo the ban on its
  // own, it offers the link that does.
  EXPECT_FALSE(List(bplApprovedSenders)->Contains("pal@home.example"));
  EXPECT_TRUE(List(bplBannedSenders)->Contains("pal@home.example"));
  EXPECT_NE(page.find("has not added the sender of this message (<i>pal@home.example</i>) to "
                      "your list of Approved Senders: it is on your list of Banned Senders."),
            std::string::npos)
      << page;
  // The offered link names both lists, the one to add to and the one to remove from. The braces
  // and blanks are percent-encoded and the separator is "&amp;", because the raw page is searched
  // here without decoding.
  EXPECT_NE(page.find("ListName=%7BApproved%20Senders%7D&amp;"
                      "RemoveListName=%7BBanned%20Senders%7D"),
            std::string::npos)
      << page;

  page = categorize("shop.eml", deals->UniqueId, Mc_CommercialSpam);
  EXPECT_EQ(deals->Subscribed(), kTriteNo);
  EXPECT_NE(page.find("<b>\"Un-subscibed\"</b>"), std::string::npos) << page;
  // The message has two senders in different states. The From address was approved, so it is
  // moved; the Reply-To address was on neither list, so it is only added. Each case has its own
  // sentence on the page.
  EXPECT_NE(page.find("moved the sender of this message (<i>shop@sales.example</i>)from your list "
                      "of Approved Senders to Banned Senders."),
            std::string::npos);
  EXPECT_NE(page.find("ListName=%7BApproved%20Senders%7D"), std::string::npos);
  EXPECT_NE(page.find("added the sender of this message (<i>other@sales.example</i>)to your list "
                      "of Banned Senders."),
            std::string::npos);
  EXPECT_NE(page.find("Quorvantis has automatically added the subject line to your list of "
                      "banned subject lines."),
            std::string::npos);
  EXPECT_TRUE(List(bplBannedSenders)->Contains("shop@sales.example"));
  EXPECT_FALSE(List(bplApprovedSenders)->Contains("shop@sales.example"));

  // Other categories change nothing; the placeholder becomes empty.
  for (int category : {Mc_Bulk, Mc_ChainLetter}) {
    // Bulk and Chain Letter make no automatic change. The mailing list, subscribed by the first
    // request of this test, must still be subscribed after both.
    page = categorize("pal.eml", club->UniqueId, category);
    EXPECT_EQ(page.find("Actions Taken"), std::string::npos);
    EXPECT_EQ(page.find("<!ListInfo>"), std::string::npos);
  }
  EXPECT_EQ(club->Subscribed(), kTriteYes);
}

// A message categorized as Personal approves its senders only as the
// program's approval rules allow: never an own address, a mailing list's
// address or a banned one (wildcards too); the page says which it passed
// over and why.
TEST_F(Categorize, PersonalApprovesOnlyWhatTheRulesAllow) {
  FServer.PromptForCategory = false;
  List(bplBannedSenders)->Add("*@spam.example");
  struct Row {
    const char* what;
    const char* headers;
    // The one address whose approval the loop checks. The row with a Reply-To has a second sender
    // in From, which is checked after the loop.
    const char* address;
    bool approved;
    // For the approved row this is the sentence that reports the addition; for the others it is
    // the reason given for passing the address over.
    const char* shown;  // a piece of the page's line
  } rows[] = {
      {"a plain sender", "From: Friend <friend@home.example>\r\nSubject: Hello there",
       "friend@home.example", true,
       "(<i>friend@home.example</i>)to your list of Approved Senders."},
      {"the user's own address (its delivery field)",
       "Delivered-To: me@home.example\r\nFrom: me@home.example\r\nSubject: Note to self",
       "me@home.example", false, "it is one of your own addresses"},
      {"a mailing list's posting address",
       "From: club@lists.example\r\nList-Post: <mailto:club@lists.example>\r\n"
       "List-Id: <club.lists.example>\r\nSubject: Club news",
       "club@lists.example", false, "it is a mailing list's address"},
      {"a list's Sender given as Reply-To",
       "From: member@home.example\r\nSender: club-bounces@lists.example\r\n"
       "Reply-To: club-bounces@lists.example\r\nList-Id: <club.lists.example>\r\n"
       "Subject: Re: news",
       "club-bounces@lists.example", false, "it is a mailing list's address"},
      {"a sender banned by a wildcard", "From: x@spam.example\r\nSubject: Cheap things",
       "x@spam.example", false, "it is on your list of Banned Senders"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own file, row0.eml to row4.eml, so a row cannot be answered from another
    // row's message.
    const std::string backup = Backup("row" + std::to_string(n++) + ".eml", row.headers);
    const std::string page = Get(Link("Categorize", {{"MsgId", "-1"},
                                                      {"UserId", kSingleUserName},
                                                      {"ContentId", "0"},
                                                      {"BackupFile", backup},
                                                      {"Category", std::to_string(Mc_Personal)}}))
                                 .Body;
    EXPECT_EQ(List(bplApprovedSenders)->Contains(row.address), row.approved);
    EXPECT_NE(page.find(row.shown), std::string::npos) << page;
    // A refused address must be named in the page as well, so that the reason found above belongs
    // to this sender and not to another one of the same message.
    if (!row.approved) {
      EXPECT_NE(page.find(std::string("has not added the sender of this message (<i>") +
                          row.address),
                std::string::npos)
          << page;
    }
  }
  // The member who wrote to the list is approved beside the list's address
  // passed over; the ban stays.
  EXPECT_TRUE(List(bplApprovedSenders)->Contains("member@home.example"));
  EXPECT_TRUE(List(bplBannedSenders)->Contains("*@spam.example"));
}

// The undo links of the automatic changes, clicked in Chromium on the
// categorised page as the server shows it (the user's click, from a page of
// the server's own), take the sender and the subject out of the approving
// lists again and mark the mailing list unwanted.
constexpr const char* kFollowUndoLinks = R"PY(
import json
chromium, url = sys.argv[2], sys.argv[3]
with cdp.Browser(chromium) as b:
    b.open(url)
    links = b.evaluate("[...document.querySelectorAll('a')].map(a => a.href)"
                       ".filter(h => /RemoveListName|SetMailList/.test(h))")
    print("links %d" % len(links))
    # Each from the page the last one led to: a page of the server's own.
    for href in links:
        b.evaluate("(() => { const a = document.createElement('a'); a.id = 'next';"
                   " a.href = %s; a.textContent = 'next'; document.body.prepend(a); })()"
                   % json.dumps(href))
        b.click("#next")
        print("title " + b.evaluate("document.title"))
)PY";

TEST_F(Categorize, UndoLinksFollowedInChromium) {
  const std::string chromium = "/usr/bin/chromium";
  if (test::RunCommand({"test", "-x", chromium}).ExitCode != 0) GTEST_SKIP() << "no chromium";
  // The fixture binds only the categorisation commands. The undo links change address lists and a
  // mailing list, so the commands they lead to have to be bound as well before they can be
  // clicked.
  BindLinkCommands(FServer);
  FServer.PromptForCategory = false;
  // The page's links lead to the configured port: this server's.
  const std::int32_t configured = CategoryRequestPort.exchange(FServer.BoundPort());
  // Puts the configured port back when the test ends. A destructor is used because a failed ASSERT
  // returns from the middle of the test, where a plain assignment at the end would be skipped.
  struct TRestore {
    std::int32_t Port;
    ~TRestore() { CategoryRequestPort = Port; }
  } restore{configured};
  const auto club = MailingList("Club news", kTriteUnknown);
  Backup("pal.eml", "From: pal@home.example\r\nSubject: Lunch plans");
  // Opened as the reader's click opens it, at the host its links name.
  std::string categorize = Link("Categorize", {{"MsgId", "-1"},
                                               {"UserId", kSingleUserName},
                                               {"ContentId", "0"},
                                               {"BackupFile", "pal.eml"},
                                               {"ListId", std::to_string(club->UniqueId)},
                                               {"Category", std::to_string(Mc_Personal)}});
  categorize = "http://" + LinkHostName() + categorize.substr(categorize.find(':', 5));
  const test::CommandResult result = test::RunWhileServing(test::PythonModuleCommand(
      "chromium_pipe", "cdp", kFollowUndoLinks, {chromium, categorize}));
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  const std::vector<std::string> lines = test::OutputLines(result.Output);
  // One line for the number of links and one page title for each of the three links: the sender,
  // the subject and the mailing list.
  ASSERT_EQ(lines.size(), 4u) << result.Output;
  EXPECT_EQ(lines[0], "links 3");
  // The automatic changes were made when the page was opened, so the two entries are missing here
  // only because the links removed them. The mailing list does not go back to unknown, where it
  // started: its undo link marks it unwanted.
  EXPECT_FALSE(List(bplApprovedSenders)->Contains("pal@home.example")) << result.Output;
  EXPECT_FALSE(List(bplApprovedSubjectLines)->Contains("Lunch plans"));
  EXPECT_EQ(club->Subscribed(), kTriteNo) << result.Output;
}

// The central service hears of a categorisation only for a message it
// numbered (a positive number), and gets the extra information the
// categorised page's form sends, the backup only under a safe name. The
// frames are read by the Python transcription of the service's format.
TEST_F(Categorize, CentralServiceGetsCategorisationsAndExtraInformation) {
  // The fake central service takes down the frames it is sent. The scope is declared after it and
  // so is destroyed first, which ends the redirection while the fake still exists.
  std::unique_ptr<test::QchFakeService> fake;
  std::unique_ptr<ScopedQchServiceForTests> scope;
  test::StartQchFake("{}", fake, scope);
  FServer.PromptForCategory = false;
  Backup("sent.eml", "From: someone@sent.example\r\nSubject: Included");
  test::WriteFileBytes(GetBackupsDir(kSingleUserName) + "/../outside.eml",
                       "From: secret@outside.example\r\n\r\n");
  // One number is negative and one positive; both requests are otherwise alike. Exactly one
  // categorisation frame may reach the service, the one for 31.
  for (const char* msgId : {"-5", "31"})
    Get(Link("Categorize", {{"MsgId", msgId},
                            {"UserId", kSingleUserName},
                            {"ContentId", "0"},
                            {"Category", "8"}}));
  struct Row {
    std::vector<std::pair<const char*, std::string>> Values;
    std::string Page;
    std::vector<std::string> Present;  // in the decoded extra information
    std::vector<std::string> Absent;
  };
  // The first row sends a long comment with blanks around it, a link and a backup that exists. The
  // second sends "too short", nine characters, and a path out of the folder; the request still
  // succeeds, but neither the comment nor the file may be passed on.
  const Row rows[] = {
      {{{"MsgId", "31"}, {"textfield", "  It came three times today  "},
        {"Link1", "http://spam.example/offer"}, {"IncludeEmail", "sent.eml"}},
       "Your information has been added",
       {"UT=", "It came three times today", "UL=", "http://spam.example/offer", "Email=",
        "someone@sent.example"},
       {}},
      // Ten characters or less is no comment; a name outside the folder
      // sends no file.
      {{{"MsgId", "32"}, {"textfield", "too short"}, {"IncludeEmail", "../outside.eml"}},
       "Your information has been added",
       {},
       {"UT=", "Email=", "secret@outside.example"}},
  };
  for (const Row& row : rows) {
    std::vector<std::pair<const char*, std::string>> values = {{"UserId", kSingleUserName}};
    values.insert(values.end(), row.Values.begin(), row.Values.end());
    // Link takes its pairs as an initializer list, which is fixed where it is written. The pairs
    // here are put together at run time from the user and the row, so they are set on the address
    // one at a time.
    TQuorUrl link;
    link.Document = "AddUserInfo";
    for (const auto& [name, value] : values) link.SetValue(name, value);
    EXPECT_TRUE(Get(link.GetUrl()).Has(row.Page));
  }

  std::string frames;
  // Gathers the frames by type and not by arrival: the categorisation (11) first, then the extra
  // information (14). The decoded output then has a known order, which the checks below index by
  // position.
  for (int type : {11, 14})
    for (const auto& event : fake->EventsOf("tcp", type)) frames += event.at("frame") + "\n";
  // Decodes one frame per line of input and prints one line for each. Line ends inside the extra
  // information become "|", so a message with a whole backup in it still fills a single line and
  // the count of lines stays the count of frames.
  const test::CommandResult decoded = test::RunPythonModule("qch_frames", "q", R"PY(
for line in sys.stdin:
    m = q.decode(bytes.fromhex(line.strip()))
    if m["type"] == 11:
        print("categorize", m["msg_number"], m["category"], m["spare"])
    else:
        print("userinfo", m["msg_number"], bytes.fromhex(m["extra_info"]).decode("latin-1").replace("\r\n", "|"))
)PY",
                                                            frames);
  ASSERT_EQ(decoded.ExitCode, 0) << decoded.Output;
  const std::vector<std::string> lines = test::OutputLines(decoded.Output);
  // One categorisation and two notes. A fourth line would mean that the negative number had been
  // reported too.
  ASSERT_EQ(lines.size(), 3u) << decoded.Output;
  // Message number 31, category 8, and the spare field at 0.
  EXPECT_EQ(lines[0], "categorize 31 8 0");
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string& line = lines[i + 1];
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // line begins with the row's message number. It ties line i + 1 to row i before their texts
    // are compared.
    EXPECT_EQ(line.rfind("userinfo " + std::string(i == 0 ? "31 " : "32 "), 0), 0u) << line;
    for (const std::string& part : rows[i].Present)
      EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    for (const std::string& part : rows[i].Absent)
      EXPECT_EQ(line.find(part), std::string::npos) << part << " in " << line;
  }
}

// Notes the central service does not take, or never answers for, get the
// database page as a gateway's failure (502), not as a thank-you.
TEST_F(Categorize, ExtraInformationTheServiceDidNotTake) {
  std::unique_ptr<test::QchFakeService> fake;
  std::unique_ptr<ScopedQchServiceForTests> scope;
  // Scripts the fake for two requests of type 14: it answers the first with status 0 and closes
  // the connection on the second without an answer. The loop below sends its requests in that
  // order, and its words only label the failures.
  test::StartQchFake(R"({"requests": {"14": [[{"reply": {"status": 0}}], [{"close": true}]]}})",
                     fake, scope);
  for (const char* why : {"refused", "closed"}) {
    SCOPED_TRACE(why);
    const Reply reply = Get(Link("AddUserInfo", {{"UserId", kSingleUserName}, {"MsgId", "31"}}));
    EXPECT_EQ(reply.Status(), 502) << reply.Head;
    EXPECT_TRUE(reply.Has("<title>Could not contact database</title>")) << reply.Body;
    EXPECT_TRUE(reply.Has("Sorry, the database could not be reached."));
  }
  // Both notes must have reached the service. Without this the 502 pages could also come from a
  // server that never tried to send them.
  EXPECT_EQ(fake->EventsOf("tcp", 14).size(), 2u);
}

// What the confirmation page offers, by category and list state.
TEST_F(Categorize, OfferedRows) {
  List(bplApprovedSenders)->Add("*@covered.example");
  Backup("yahoo.eml", "From: someone@mail.yahoo.example\r\nSubject: Hello there");
  Backup("covered.eml", "From: a@covered.example\r\nSubject: Hello there");
  Backup("plain.eml", "From: a@plain.example\r\nReply-To: b@plain.example\r\nSubject: Hi!");
  // One list in each state. The state and the category together decide which of the two
  // subscription boxes is offered and whether it is ticked.
  const auto unsubscribed = MailingList("Unwanted", kTriteNo);
  const auto unknown = MailingList("Maybe", kTriteUnknown);
  const auto subscribed = MailingList("Wanted", kTriteYes);
  struct Row {
    std::string Backup;
    std::uint32_t ListId;
    int Category;
    // Pieces that must occur in the page, and below them pieces that must not. They include the
    // opening name=" so that SubscribeList does not match inside UnSubscribeList. A ticked box
    // ends in "checked>", an unticked one in a blank and ">".
    std::vector<std::string> Present;
    std::vector<std::string> Absent;
  };
  const Row rows[] = {
      {"yahoo.eml", 0, Mc_Personal, {"name=\"ApproveFrom\""}, {"ApproveWildcard"}},
      // A sender a wildcard already approves is neither offered nor given a
      // wildcard.
      {"covered.eml", 0, Mc_Personal, {"Hello there"}, {"ApproveFrom", "ApproveWildcard"}},
      // Subjects of five characters are not offered; a wildcard is, unticked.
      {"plain.eml",
       0,
       Mc_Personal,
       {"name=\"ApproveReplyTo\" value=\"b@plain.example\" checked>",
        "name=\"ApproveWildcard\" value=\"*@plain.example\" > Whitelist <i>everyone</i>"},
       {"ApproveSubject"}},
      {"plain.eml", unsubscribed->UniqueId, Mc_Personal,
       {"name=\"SubscribeList\" value=\"" + std::to_string(unsubscribed->UniqueId) +
        "\" checked> <font color=\"red\">", "To categorize it as <font color=\"red\">Bulk</font>"},
       {}},
      {"plain.eml", subscribed->UniqueId, Mc_CommercialSpam,
       {"name=\"UnSubscribeList\"", "block all further mailings from this list.</font>"},
       {"name=\"SubscribeList\""}},
      {"plain.eml", unknown->UniqueId, Mc_Bulk,
       {"name=\"UnSubscribeList\" value=\"" + std::to_string(unknown->UniqueId) + "\" > ",
        "name=\"SubscribeList\" value=\"" + std::to_string(unknown->UniqueId) + "\" > "},
       {"BanFrom", "ApproveFrom"}},
      {"plain.eml", 0, Mc_Bulk, {"did not detect any Mailing List", "Category=0"}, {}},
      {"plain.eml", 0, Mc_Joke, {"<!AltCategorySuggestion>"}, {"checkbox\" name=\"Ban"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Backup + " " + std::to_string(row.Category));
    const Reply reply = Get(Link("Categorize", {{"MsgId", "-1"},
                                                {"UserId", kSingleUserName},
                                                {"ContentId", "0"},
                                                {"BackupFile", row.Backup},
                                                {"ListId", std::to_string(row.ListId)},
                                                {"Category", std::to_string(row.Category)}}));
    for (const std::string& part : row.Present) EXPECT_TRUE(reply.Has(part)) << part << reply.Body;
    for (const std::string& part : row.Absent) EXPECT_FALSE(reply.Has(part)) << part;
  }
  // Nothing changed by merely asking.
  EXPECT_EQ(unsubscribed->Subscribed(), kTriteNo);
  EXPECT_FALSE(List(bplApprovedSenders)->Contains("a@plain.example"));
}

// The rows offered over backups that Python's email package wrote (names
// encoded, a long subject folded), by category and mailing-list state:
// which boxes, in which order, ticked or not, read back by Python's
// html.parser; then confirming applies only what stays ticked.
TEST_F(Categorize, OfferedRowsOverBackupsPythonWrote) {
  List(bplApprovedSenders)->Add("*@covered.example");
  // Long enough to be folded at Python's usual limit of 78 characters. With "Subject: " in front,
  // the text up to "two" takes 9 + 64 = 73; the next word with its blank would make 79, so it goes
  // to a second line.
  const std::string folded =
      "A rather long subject line that the email package folds over two lines when it writes it";
  // Writes four backups with Python's own mail package, so the headers are not shaped by this
  // program's idea of them. It then prints two lines: whether the folding and the name encoding
  // really took place, and the subject as the program should read it, worked out separately from
  // the file's bytes.
  const test::CommandResult made = test::RunCommand({test::PythonPath(), "-c", R"PY(
import sys, email.policy
from email.message import EmailMessage
from email.headerregistry import Address
folder, folded = sys.argv[1], sys.argv[2]
def backup(name, subject, sender, reply=None, ret=None):
    m = EmailMessage(policy=email.policy.SMTP)
    m["From"] = sender
    if reply:
        m["Reply-To"] = reply
    if ret:
        m["X-Return-Path"] = ret
    m["Subject"] = subject
    m.set_content("body\n")
    open(folder + "/" + name, "wb").write(m.as_bytes())
backup("alike.eml", "Re: Sixchr", Address("Ann Alike", "ann", "alike.example"),
       "ann@alike.example", "<ann@alike.example>")
backup("apart.eml", "Five!", Address("Bob", "bob", "from.example"),
       Address("Reply Desk", "bob", "reply.example"), "<bounce@return.example>")
backup("free.eml", folded, Address("Zo\u00eb \u00dcnicode", "zoe", "gmail.com"))
backup("covered.eml", "Hello there", "a@covered.example")
text = open(folder + "/free.eml", "rb").read()
print("folded" if b"\r\n " in text.split(b"\r\n\r\n")[0] else "unfolded",
      "encoded" if b"=?utf-8?" in text else "plain")
# The subject as this program unfolds a header: each continuation line
# loses its first character (the folding blank).
lines = text.split(b"\r\n\r\n")[0].split(b"\r\n")
at = [i for i, l in enumerate(lines) if l.startswith(b"Subject: ")][0]
value = lines[at][len(b"Subject: "):]
for l in lines[at + 1:]:
    if not l[:1] in (b" ", b"\t"):
        break
    value += l[1:]
print(value.decode("latin-1"))
)PY",
                                                    GetBackupsDir(kSingleUserName), folded});
  const std::vector<std::string> madeLines = test::OutputLines(made.Output);
  ASSERT_EQ(madeLines.size(), 2u) << made.Output;
  // If the package had not folded the subject or encoded the name, the rows for free.eml would
  // pass without testing either, so the test stops here in that case.
  ASSERT_EQ(madeLines[0], "folded encoded");
  // The folding blank goes with the fold, as for every header this program
  // reads (so "over two" CR LF " lines" reads "over twolines").
  const std::string unfolded = madeLines[1];
  ASSERT_NE(unfolded, folded);
  const auto unsubscribed = MailingList("Gone", kTriteNo);
  const auto unknown = MailingList("Maybe", kTriteUnknown);
  const auto subscribed = MailingList("Kept", kTriteYes);
  const std::string no = std::to_string(unsubscribed->UniqueId);
  const std::string maybe = std::to_string(unknown->UniqueId);
  const std::string yes = std::to_string(subscribed->UniqueId);
  struct Row {
    std::string Backup;
    std::uint32_t ListId;
    int Category;
    // The full list of boxes as one string, compared for equality. It therefore checks at once
    // which boxes there are, their order, their values and their ticks, and an empty string means
    // that no box may be offered.
    std::string Boxes;  // name=value, "*" when ticked, in page order
  };
  // The order on the page is list, subject, From, Reply-To, return path, wildcard. For Personal
  // and Commercial Spam the list's row is left out when the list already has the state the
  // category wants: subscribed for Personal, unsubscribed for spam. For Bulk, an unsubscribed list
  // has its box ticked, while an unknown one shows both boxes unticked.
  const Row rows[] = {
      // From, Reply-To and X-Return-Path alike: one sender row; a
      // six-character subject after its "Re:"; a wildcard, unticked.
      {"alike.eml", 0, Mc_Personal,
       "ApproveSubject=Sixchr* ApproveFrom=ann@alike.example* ApproveWildcard=*@alike.example"},
      {"alike.eml", 0, Mc_CommercialSpam, "BanSubject=Sixchr* BanFrom=ann@alike.example*"},
      {"alike.eml", 0, Mc_Bulk, ""},
      {"alike.eml", 0, Mc_ChainLetter, ""},
      // Three addresses apart: three rows; five characters: no subject.
      {"apart.eml", 0, Mc_Personal,
       "ApproveFrom=bob@from.example* ApproveReplyTo=bob@reply.example* "
       "ApproveReturnPath=bounce@return.example* ApproveWildcard=*@from.example"},
      {"apart.eml", 0, Mc_CommercialSpam,
       "BanFrom=bob@from.example* BanReplyTo=bob@reply.example* "
       "BanReturnPath=bounce@return.example*"},
      // The folded subject unfolded; no wildcard for a free-mail domain.
      {"free.eml", 0, Mc_Personal, "ApproveSubject=" + unfolded + "* ApproveFrom=zoe@gmail.com*"},
      // A sender a wildcard approves is offered for banning only.
      {"covered.eml", 0, Mc_Personal, "ApproveSubject=Hello there*"},
      {"covered.eml", 0, Mc_CommercialSpam,
       "BanSubject=Hello there* BanFrom=a@covered.example*"},
      // The list's row comes first, by its state.
      {"apart.eml", unsubscribed->UniqueId, Mc_Personal,
       "SubscribeList=" + no + "* ApproveFrom=bob@from.example* ApproveReplyTo=bob@reply.example* "
       "ApproveReturnPath=bounce@return.example* ApproveWildcard=*@from.example"},
      {"apart.eml", unknown->UniqueId, Mc_Personal,
       "SubscribeList=" + maybe + "* ApproveFrom=bob@from.example* "
       "ApproveReplyTo=bob@reply.example* ApproveReturnPath=bounce@return.example* "
       "ApproveWildcard=*@from.example"},
      {"covered.eml", subscribed->UniqueId, Mc_Personal, "ApproveSubject=Hello there*"},
      {"covered.eml", unsubscribed->UniqueId, Mc_CommercialSpam,
       "BanSubject=Hello there* BanFrom=a@covered.example*"},
      {"covered.eml", unknown->UniqueId, Mc_CommercialSpam,
       "UnSubscribeList=" + maybe + "* BanSubject=Hello there* BanFrom=a@covered.example*"},
      {"covered.eml", subscribed->UniqueId, Mc_CommercialSpam,
       "UnSubscribeList=" + yes + "* BanSubject=Hello there* BanFrom=a@covered.example*"},
      {"alike.eml", unsubscribed->UniqueId, Mc_Bulk, "UnSubscribeList=" + no + "*"},
      {"alike.eml", unknown->UniqueId, Mc_Bulk,
       "UnSubscribeList=" + maybe + " SubscribeList=" + maybe},
      {"alike.eml", subscribed->UniqueId, Mc_Bulk, "UnSubscribeList=" + yes},
      {"alike.eml", unknown->UniqueId, Mc_ChainLetter, ""},
  };
  // The pages go to Python as hexadecimal, one to a line. They contain line ends and bytes above
  // 0x7F, which would otherwise break the one-page-per-line input.
  std::string pages;
  for (const Row& row : rows)
    pages += test::HexOf(Get(Link("Categorize", {{"MsgId", "-1"},
                                                 {"UserId", kSingleUserName},
                                                 {"ContentId", "0"},
                                                 {"BackupFile", row.Backup},
                                                 {"ListId", std::to_string(row.ListId)},
                                                 {"Category", std::to_string(row.Category)}}))
                             .Body) +
             "\n";
  // Reads the pages with an HTML parser, so the result does not depend on how the tags are spaced.
  // The "Always prompt" box belongs to the form and not to the offered changes, and is left out.
  // Each page prints one line, an empty one when it has no boxes.
  const test::CommandResult boxes = test::RunPython(R"PY(
import sys
from html.parser import HTMLParser
class Boxes(HTMLParser):
    def __init__(self):
        super().__init__()
        self.found = []
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "input" and a.get("type") == "checkbox" and a.get("name") != "AlwaysPrompt":
            self.found.append(a["name"] + "=" + a["value"] + ("*" if "checked" in a else ""))
for line in sys.stdin:
    p = Boxes()
    p.feed(bytes.fromhex(line.strip()).decode("latin-1"))
    print(" ".join(p.found))
)PY",
                                                    pages);
  const std::vector<std::string> found = test::OutputLines(boxes.Output);
  // The next loop uses one index for both sequences, so their lengths must agree before it starts.
  ASSERT_EQ(found.size(), std::size(rows)) << boxes.Output;
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(rows[i].Backup + " category " + std::to_string(rows[i].Category));
    EXPECT_EQ(found[i], rows[i].Boxes);
  }
  // Asking changed nothing; confirming with two of the three senders ticked
  // bans those two and nothing else.
  EXPECT_FALSE(List(bplBannedSenders)->Contains("bob@from.example"));
  // Written as the confirmation page would write it, with Prompt=no, and not read from a page. The
  // answer that follows therefore applies its ticks without another question.
  const std::string confirm = Link("Categorize", {{"MsgId", "-1"},
                                                  {"UserId", kSingleUserName},
                                                  {"ContentId", "0"},
                                                  {"BackupFile", "apart.eml"},
                                                  {"Category", "8"},
                                                  {"Prompt", "no"}});
  Get(Link("PromptConfirmation", {{"CategorizeUrl", confirm},
                                  {"AlwaysPrompt", "Yes"},
                                  {"Response", "Yes"},
                                  {"BanFrom", "bob@from.example"},
                                  {"BanReturnPath", "bounce@return.example"}}));
  EXPECT_TRUE(List(bplBannedSenders)->Contains("bob@from.example"));
  EXPECT_TRUE(List(bplBannedSenders)->Contains("bounce@return.example"));
  // This sender was offered for banning, but its box is not in the answer. The subject "Five!" has
  // five characters and was not offered at all.
  EXPECT_FALSE(List(bplBannedSenders)->Contains("bob@reply.example"));
  EXPECT_FALSE(List(bplBannedSubjectLines)->Contains("Five!"));
}

// A hostile backup brings no element or attribute of its own into any page,
// and the subject's bytes come back from the form unchanged.
TEST_F(Categorize, HostileBackupLeavesNoMarkup) {
  // Markup, quotes, an ampersand, doubled blanks and a lone byte 0xE9. A page that collapses
  // blanks or converts the character set would return something else in the form value than the
  // header held.
  const std::string subject = "<script>alert(\"s\")</script> & \"q\"  two  blanks \xE9";
  // The file name holds a quote and a tag as well, since it is written back into the page as the
  // value of the IncludeEmail box.
  const std::string file = "a\"b<i>&.eml";
  Backup(file,
         "From: <\"><script>alert(1)</script>@x.example>\r\n"
         "Reply-To: a\"onmouseover=\"alert(1)@evil.example\r\n"
         "X-Return-Path: <b&\"<i>@evil.example>\r\n"
         "Subject: " + subject);
  // The name of a mailing list also ends up in the pages, so it carries markup too.
  const auto list = MailingList("<script>alert(2)</script>\"&", kTriteUnknown);
  std::vector<std::string> pages;
  for (int category : {Mc_Personal, Mc_CommercialSpam, Mc_Bulk})
    pages.push_back(Get(Link("Categorize", {{"MsgId", "-1"},
                                            {"UserId", "<u\"ser>"},
                                            {"ContentId", "0"},
                                            {"BackupFile", file},
                                            {"ListId", std::to_string(list->UniqueId)},
                                            {"Category", std::to_string(category)}}))
                        .Body);
  EXPECT_EQ(InputValue(pages[0], "ApproveSubject"), subject);
  // The first three pages are confirmations. With prompting off, a positive MsgId and HaveText=0
  // the fourth is the categorised page with the extra-information form, which puts the user id and
  // the file name into inputs.
  FServer.PromptForCategory = false;
  pages.push_back(Get(Link("Categorize", {{"MsgId", "55"},
                                          {"UserId", "<u\"ser>"},
                                          {"ContentId", "0"},
                                          {"HaveText", "0"},
                                          {"BackupFile", file},
                                          {"ListId", std::to_string(list->UniqueId)},
                                          {"Category", "8"}}))
                      .Body);
  EXPECT_NE(pages.back().find("name=\"IncludeEmail\""), std::string::npos);
  EXPECT_EQ(InputValue(pages.back(), "IncludeEmail"), file);
  EXPECT_EQ(InputValue(pages.back(), "UserId"), "<u\"ser>");
  // Makes sure that a sender row was really produced. If the odd addresses had simply been
  // dropped, the markup check below would have had none of them to look at.
  ASSERT_TRUE(pages[0].find("Sender <i>") != std::string::npos) << pages[0];

  std::string input;
  for (const std::string& page : pages) input += test::HexOf(page) + "\n";
  // Parses each page as a browser would and reports an element or attribute that is not on the
  // lists of those the pages may use. A script element or an onmouseover attribute that came in
  // with the message would be printed here, even where a text search could overlook it.
  const test::CommandResult result = test::RunPython(R"PY(
import sys, html5lib
tags = {"html", "head", "body", "meta", "title", "center", "img", "hr", "p", "font", "b", "br",
        "a", "i", "form", "input", "table", "tbody", "tr", "td", "select", "option", "div",
        "ul", "li", "textarea"}
attributes = {"name", "content", "http-equiv", "src", "width", "face", "color", "href",
              "method", "action", "type", "value", "checked", "border", "align", "cols",
              "rows", "size", "selected"}
for line in sys.stdin:
    tree = html5lib.parse(bytes.fromhex(line.strip()).decode("latin-1"),
                          namespaceHTMLElements=False)
    for element in tree.iter():
        if not isinstance(element.tag, str):
            continue
        if element.tag not in tags:
            print("element", element.tag)
        for name in element.attrib:
            if name.lower() not in attributes:
                print("attribute", element.tag, name)
print("done")
)PY",
                                                      input);
  // Only the final line may appear. It shows that the parser got through all the pages, and its
  // standing alone shows that nothing unexpected was found.
  EXPECT_EQ(result.Output, "done\n");
}

// Requests that carry this installation's key but come through another
// name or from another page are refused too, and change nothing.
TEST_F(Categorize, ForeignHostAndOriginAreRefused) {
  const std::int32_t id = SideRecord(0, {});
  FServer.PromptForCategory = false;
  // A properly built link, which would be accepted if it came in the ordinary way. The refusals
  // below can therefore come only from the added header.
  const std::string path = Link("Categorize", {{"MsgId", "-1"},
                                               {"UserId", kSingleUserName},
                                               {"ContentId", std::to_string(id)},
                                               {"Category", "8"}});
  const std::string query = path.substr(path.find('/', path.find("//") + 2));
  const std::string port = std::to_string(FServer.BoundPort());
  // Four headers, each with one thing out of place: another host name with the right port, the
  // right address with another port, an origin that differs from the server's only by its port,
  // and an origin on another host.
  for (const std::string& header :
       {std::string("Host: attacker.example:") + port, std::string("Host: 127.0.0.1:1"),
        "Origin: http://127.0.0.1:" + std::to_string(FServer.BoundPort() + 1),
        std::string("Origin: http://attacker.example")}) {
    SCOPED_TRACE(header);
    const test::CommandResult result =
        test::RunWhileServing({"curl", "-s", "-H", header, "http://127.0.0.1:" + port + query});
    EXPECT_NE(result.Output.find("not valid for this installation"), std::string::npos)
        << result.Output;
  }
  EXPECT_TRUE(FScripted->Categorisations().empty());
  // No page may have been kept for this message. A kept page would be given as the answer to the
  // user's own later categorisation, which would then record nothing.
  EXPECT_EQ(FServer.FindCategorizedPage(id), nullptr);
}

// A page of another origin in Chromium tries every way a page has to reach
// the server (pictures, scripted GET and POST, forms, a frame's navigation);
// none of them knows the key, so nothing changes.
TEST_F(Categorize, ChromiumOnAnotherOriginChangesNothing) {
  const std::string chromium = "/usr/bin/chromium";
  if (test::RunCommand({"test", "-x", chromium}).ExitCode != 0) GTEST_SKIP() << "no chromium";
  const std::int32_t id = SideRecord(0, {});
  std::vector<std::string> logs;
  // Collects the server's log so that the refusals can be counted at the end. The page itself
  // cannot report them, because a browser does not show it the answers from another origin.
  FServer.OnWriteToLog = [&logs](TMiniHttpServerSpawnedSocket*, const std::string& text, bool) {
    logs.push_back(text);
  };
  const std::string port = std::to_string(FServer.BoundPort());
  const std::string t = "http://127.0.0.1:" + port;
  // An unsigned categorisation that also says Prompt=no, so that if it were accepted it would act
  // at once, without the confirmation page in between.
  const std::string c = "/Categorize?MsgId=5&UserId=SingleUser&ContentId=" + std::to_string(id) +
                        "&Category=8&Prompt=no";
  // A confirmation answer without a nonce. It would ban an address and turn prompting off, and the
  // last two checks of the test look for just these two effects.
  const std::string f =
      "/PromptConfirmation?BanFrom=victim%40example.com&Response=Yes&AlwaysPrompt=no";
  // Makes seven attempts: two pictures, one of them through the name localhost, a frame, two
  // scripted requests and two submitted forms. Each form has a frame of its own as its target, so
  // that submitting the second does not replace the navigation of the first.
  const std::string page =
      "<html><body>\n<img src=\"" + t + c + "\"><img src=\"http://localhost:" + port + f +
      "\">\n<form id=\"f\" method=\"post\" action=\"" + t +
      "/PopUserInfo\" target=\"x\">\n<input name=\"LinkKey\" "
      "value=\"00000000000000000000000000000000\"><input name=\"NewUserId\" value=\"x\">\n"
      "</form><form id=\"g\" method=\"get\" action=\"" + t +
      "/PromptConfirmation\" target=\"y\">\n<input name=\"BanFrom\" "
      "value=\"victim@example.com\"><input name=\"Response\" value=\"Yes\"></form>\n<iframe "
      "name=\"x\"></iframe><iframe name=\"y\"></iframe><iframe src=\"" + t + c +
      "\"></iframe>\n<script>\nfetch(\"" + t + c +
      "\", {mode: \"no-cors\"}).catch(() => {});\nfetch(\"" + t + f +
      "\", {mode: \"no-cors\", method: \"POST\", body: \"BanFrom=victim@example.com\"}).catch(() "
      "=> {});\ndocument.getElementById(\"f\").submit();\ndocument.getElementById(\"g\").submit();"
      "\n</script></body></html>";
  test::TempFolder pages;
  ASSERT_TRUE(test::WriteFileBytes(pages.Sub("attack.html"), page));
  const test::CommandResult result = test::RunWhileServing(
      {test::PythonPath(), test::DataPath("chromium_page.py"), chromium, pages.Sub("attack.html")});
  EXPECT_EQ(result.Output, "DONE\n");
  int refused = 0;
  for (const std::string& line : logs)
    if (line.find("Refused") != std::string::npos) ++refused;
  // A lower bound and not an exact count, since how many of the attempts arrive is up to the
  // browser. It is needed because the checks that nothing changed would also hold if no request
  // had reached the server.
  EXPECT_GE(refused, 4) << "the attempts reached the server";
  EXPECT_TRUE(FScripted->Categorisations().empty());
  EXPECT_EQ(FServer.FindCategorizedPage(id), nullptr);
  EXPECT_FALSE(List(bplBannedSenders)->Contains("victim@example.com"));
  EXPECT_TRUE(FServer.PromptForCategory);
}

}  // namespace
}  // namespace halvorn
