// The report, backup and message commands of the link server, driven by
// Python's http.client: the report served read-only and only from its
// folder, the keep-days forms within the Receiving tab's range, a release
// that queues a copy of its own each time (read back with Python's email
// module), the "Message" link that posts only the program's two numbers,
// and the cancel link, which leaves a message the send thread holds alone.
#include "processing/link/link_report_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app/main_window_notifications.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/install_folders.h"
#include "foundation/threads/heartbeat.h"
#include "lists/file_extensions.h"
#include "lists/qch/qch_identity.h"
#include "message/email_info.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/window_messages.h"
#include "processing/link/link_command_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::LinkPath;
namespace fs = std::filesystem;

// Each test gets a fresh home folder, a running link server and a message window. A request goes
// through Http. What a command does shows up in three places: the reply, the files Queued() lists,
// and the window messages collected in Posted. Tests compare all three, so a refused command must
// leave the last two empty as well as return an error page.
class LinkReportCommands : public testing::Test {
 protected:
  // HomeEnv has already set HALVORN_HOME when this runs, because members are constructed before
  // SetUp. The folder caches are dropped first so that folders cached under an earlier test's home
  // are not used here. A failed ASSERT skips the test body, but TearDown still runs, and then
  // Window is still 0.
  void SetUp() override {
    ResetFolderCachesForTests();
    StartMessageRepositoryModule();
    ASSERT_TRUE(Http.Active);
    Reports = GetReportsDir(kSingleUserName);
    Backups = GetBackupsDir(kSingleUserName);
    fs::create_directories(Reports);
    fs::create_directories(Backups);
    // The callback holds a pointer to this fixture, so the window must be destroyed before the
    // fixture goes. TearDown does that.
    Window = platform::CreateMessageWindow(
        [this](std::uint32_t msg, platform::MessageParam w, platform::MessageParam l) {
          Posted.push_back({msg, static_cast<std::int64_t>(w), static_cast<std::int64_t>(l)});
        });
    SetMainWindowHandle(Window);
  }
  // The main window handle is cleared before its window is destroyed, so nothing can look up a
  // handle that is already dead. The caches are reset again at the end, because this home folder
  // disappears with the fixture.
  void TearDown() override {
    SetMainWindowHandle(0);
    platform::DestroyMessageWindow(Window);
    EndMessageRepositoryModule();
    ResetFolderCachesForTests();
  }
  // The processed-incoming files.
  std::vector<std::string> Queued() const {
    std::vector<std::string> files;
    std::error_code error;
    // With the error code argument, a queue folder that does not exist yet gives an empty range
    // instead of an exception. Tests can therefore ask for the queue before anything was released.
    // Names starting with a dot are not counted as queued messages.
    for (const auto& e : fs::directory_iterator(QueueDescription(1).Folder(kSingleUserName), error))
      if (e.path().extension() == ".eml" && e.path().filename().string()[0] != '.')
        files.push_back(e.path().string());
    // A directory is iterated in no particular order, so sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
  }

  // Declared before HomeEnv because HomeEnv's initializer reads Home.Path(), and members are
  // initialized in order of declaration. Destruction runs the other way, so the environment is
  // restored before the folder object goes.
  test::TempFolder Home;
  test::ScopedEnv HomeEnv{"HALVORN_HOME", Home.Path()};
  test::LinkCommandServer Http;
  std::string Reports, Backups;
  platform::WindowHandle Window = 0;
  // One entry for each message the window received, as {message, w, l}, in order of arrival. It
  // fills while the event loop runs, so tests wait with Http.RunUntil before they count.
  std::vector<std::array<std::int64_t, 3>> Posted;
};

// Names a link may give for "File": only a bare name of the folder is read;
// everything else is the missing-file answer and nothing is read or queued.
TEST_F(LinkReportCommands, FileNamesStayInTheirFolder) {
  ASSERT_TRUE(test::WriteFileBytes(Reports + "/report.htm", "<p>the report</p>"));
  ASSERT_TRUE(test::WriteFileBytes(Backups + "/msg.eml", "Subject: x\r\n\r\nbody\r\n"));
  // The files outside the folders really exist. Otherwise a 404 for a climbing name would show
  // nothing, since the file would be missing anyway.
  ASSERT_TRUE(test::WriteFileBytes(Home.Path() + "/secret.txt", "SECRET"));
  ASSERT_TRUE(test::WriteFileBytes(Home.Path() + "/secret.eml", "Subject: SECRET\r\n\r\nx\r\n"));
  fs::create_directories(Reports + "/a");
  // The name "link.htm" is a bare name and lies in the folder, but its target is outside. Checking
  // the spelling of the name is not enough to refuse it.
  ASSERT_EQ(symlink((Home.Path() + "/secret.txt").c_str(), (Reports + "/link.htm").c_str()), 0);
  ASSERT_EQ(symlink((Home.Path() + "/secret.eml").c_str(), (Backups + "/link.eml").c_str()), 0);
  // "../secret.txt" reaches just the parent of the reports folder, which need not be the home
  // folder. This prefix has as many ".." steps as it takes, so up + "/secret.txt" names the
  // existing file exactly.
  const std::string up = fs::relative(Home.Path(), Reports).string();
  // Several of these would resolve to the real report.htm if the path were normalized
  // ("a/../report.htm") or cut at a zero byte. The explicit length 13 keeps that byte: 10
  // characters, the zero, then ".x". "a" is a directory made above, so it exists but is no file.
  const std::vector<std::string> names = {
      "../secret.txt", up + "/secret.txt", Home.Path() + "/secret.txt", "a/../report.htm",
      std::string("report.htm\0.x", 13), "link.htm", std::string(9000, 'r'), "..", ".", "a",
      "report.htm/", "a\\..\\report.htm"};
  std::vector<test::LinkRequest> requests;
  for (const std::string& name : names) {
    requests.push_back({LinkPath("GetReport", {{"File", name}})});
    requests.push_back({LinkPath("ReleaseBackup", {{"File", name}})});
  }
  // Written by hand: "%2e%2e%2f" and "%00" as a browser would send them; a
  // 10 KB name, which the server's query limit refuses before any command.
  requests.push_back({"/GetReport?" + test::SignedQuery("GetReport", "File=%2e%2e%2fsecret.txt")});
  requests.push_back({"/GetReport?" + test::SignedQuery("GetReport", "File=report.htm%00")});
  requests.push_back({"/GetBackup?" + test::SignedQuery("GetBackup", "File=%2e%2e%2fsecret.eml")});
  // This request has to stay last: the 414 is checked on replies.back(), and the loop below stops
  // one short of the end to leave it out.
  requests.push_back({LinkPath("GetReport", {{"File", std::string(10 * 1024, 'r')}})});
  const std::vector<test::LinkReply> replies = Http.Fetch(requests);
  EXPECT_EQ(replies.back().Status, 414);
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    SCOPED_TRACE(requests[i].Path.substr(0, 120));
    EXPECT_EQ(replies[i].Status, 404);
    const std::string title = replies[i].Title();
    // Both titles are accepted because the requests alternate between a report command and a
    // backup command.
    EXPECT_TRUE(title == "Report Deleted" || title == "Backup Deleted") << title;
    EXPECT_EQ(replies[i].Body.find("SECRET"), std::string::npos);
  }
  EXPECT_TRUE(Queued().empty());
  // The bare name itself is served, byte for byte, read-only.
  const test::LinkReply report = Http.Get(LinkPath("GetAnalysis", {{"File", "report.htm"}}));
  EXPECT_EQ(report.Body, "<p>the report</p>");
  EXPECT_EQ(report.Header("content-type"), "text/html");
}

// A missing report answers with a page that also offers the keep-days form. The file name and user
// id hold a quote and angle brackets, so the expected text shows both the escaping in the body
// (&lt;b&gt;) and in an attribute value (u&quot;1).
TEST_F(LinkReportCommands, DeletedReportAndItsForm) {
  TProcessingOptions options = GetProcessingOptions("");
  // 12 has to come back twice in the page: in the sentence "after 12 days" and as the value preset
  // in the input field.
  options.DeleteReportAfter = 12;
  SetProcessingOptions("", options);
  const test::LinkReply reply =
      Http.Get(LinkPath("GetReport", {{"UserId", "u\"1"}, {"File", "gone <b>.htm"}}));
  EXPECT_EQ(reply.Status, 404);
  EXPECT_EQ(reply.Title(), "Report Deleted");
  // The nonce differs from page to page, so it is replaced by "N" before the comparison. The rest
  // of the page body is compared literally, including the port the server is listening on.
  EXPECT_EQ(test::WithoutLinkNonces(reply.PageBody()),
            "<p><font face=\"Arial\"><b>404 Error</b> <br><br> Sorry, the requested report:<i>\"" +
                Reports +
                "/gone &lt;b&gt;.htm\"</i> could not be found.<br><br>Reports are currently being "
                "deleted after 12 days. </p>\r\n<form action=\"http://127.0.0.1:" +
                std::to_string(CategoryRequestPort.load()) +
                "/SetReportDelTime\" method=get>\r\n<p>If you would like, you can change this "
                "value by entering a new number of days here: <input type=\"text\" "
                "name=\"NewReportDelDays\" value=\"12\" size=\"5\">\r\n<input type=\"Submit\" "
                "value=\"Update\">\r\n<input type=\"Hidden\" name= \"UserId\" "
                "value=\"u&quot;1\"> <input type=\"Hidden\" name=\"LinkNonce\" value=\"N"
                "\"> </form>\r\nAlternatively, you can change this value on the \"Receiving\" "
                "tab of Halvorn.</font>");
  // A request without "File" is a different error from a name that is not found, and it gets its
  // own title.
  EXPECT_EQ(Http.Get(LinkPath("GetReport", {{"UserId", "u1"}})).Title(), "Missing File Path Error");
  // A browser would silently repair broken markup. html5lib lists what it had to repair, and the
  // list must be empty.
  const test::ParsedPage parsed = test::ParsePagesWithHtml5lib({reply.Body}).at(0);
  EXPECT_EQ(parsed.Title, "Report Deleted");
  EXPECT_EQ(parsed.Problems, std::vector<std::string>{});
}

// The same commands by curl: good, missing, malformed and 9 KB values, and
// names that climb out of the folder sent as curl sends them (the path kept
// as written, values encoded by curl itself). A page that reports a failure
// carries its status; answers carry 200.
TEST_F(LinkReportCommands, CurlTable) {
  ASSERT_TRUE(test::WriteFileBytes(Reports + "/report.htm", "<p>the report</p>"));
  // Above what a report may weigh: there, but it cannot be read (sparse).
  ASSERT_TRUE(test::WriteFileBytes(Reports + "/huge.htm", ""));
  // 64u << 20 is 67,108,864 bytes, and the file is one byte longer. The row for huge.htm expects
  // 500 instead of 404, since the file is there but is refused for its size.
  fs::resize_file(Reports + "/huge.htm", (64u << 20) + 1);
  ASSERT_TRUE(test::WriteFileBytes(Backups + "/msg.eml", "Subject: x\r\n\r\nbody\r\n"));
  ASSERT_TRUE(test::WriteFileBytes(Home.Path() + "/secret.txt", "SECRET"));
  const std::string key = std::string("LinkKey=") + test::kLinkTestKey;
  // 9,216 digits. As a file name it is far too long to exist. As a number of days it consists of
  // digits alone but fits no integer, so the conversion must report the overflow instead of
  // wrapping or clamping it to a usable value.
  const std::string big(9 * 1024, '7');
  // Options are extra curl arguments. An empty Title marks a row whose reply must be the report
  // itself, so the loop compares the body instead of a title.
  struct Row {
    std::string Path;
    std::vector<std::string> Options;
    int Status;
    const char* Title;  // empty: not the standard page
  } rows[] = {
      {"/GetReport?" + key + "&File=report.htm", {}, 200, ""},
      {"/GetReport?" + key, {}, 400, "Missing File Path Error"},
      {"/GetReport", {"-G", "--data-urlencode", key, "--data-urlencode", "File=../secret.txt"},
       404, "Report Deleted"},
      {"/GetReport?" + key + "&File=%2e%2e%2fsecret.txt", {}, 404, "Report Deleted"},
      {"/GetReport/../GetReport?" + key + "&File=report.htm", {"--path-as-is"}, 200, ""},
      {"/GetAnalysis?" + key + "&File=huge.htm", {}, 500, "Internal Error"},
      {"/GetBackup", test::SignedCurlQuery("GetBackup", {"File=" + big}), 404, "Backup Deleted"},
      {"/SetReportDelTime", test::SignedCurlQuery("SetReportDelTime", {"NewReportDelDays=" + big}),
       400, "Non-Integer New Value Error"},
      {"/SetBackupDelTime?" + test::SignedQuery("SetBackupDelTime", "NewBackupDelDays=-1"), {}, 400,
       "Non-Integer New Value Error"},
      {"/SetBackupDelTime?" + test::SignedQuery("SetBackupDelTime", "NewBackupDelDays="), {}, 400,
       "Missing New Value Error"},
      {"/CancelSend?" + test::SignedQuery("CancelSend", "UIDL=no-such-uidl"), {}, 404,
       "Unknown Message"},
      {"/MsgInfo?" + key, {}, 400, "Missing Message Id Error"},
      // Not a number: no service is asked, and there is no record.
      {"/MsgInfo?" + key + "&MsgId=abc", {}, 404, "Message Information"},
      {"/Message?" + test::SignedQuery("Message", "Msg=1142"), {}, 400, kBadUrlTitle},
      // A link of mail delivered before signatures (the old key, no
      // signature) shows what changes nothing and asks before a release.
      {"/GetBackup?" + key + "&File=msg.eml", {}, 200, "Halvorn - Please Confirm"},
      {"/Decode?" + key + "&" + big, {}, 410, "URL expired"},
      {"/ReleaseBackup", {"-d", key + "&File=msg.eml"}, 400, kBadUrlTitle},
      {"/ReleaseBackup?File=msg.eml", {}, 403, kForbiddenTitle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Path.substr(0, 100));
    const test::LinkReply reply = Http.Curl(row.Path, row.Options);
    EXPECT_EQ(reply.Status, row.Status);
    if (*row.Title) {
      EXPECT_EQ(reply.Title(), row.Title);
    } else {
      EXPECT_EQ(reply.Body, "<p>the report</p>");
    }
    EXPECT_EQ(reply.Body.find("SECRET"), std::string::npos);
  }
  // Checked once after the whole table: no row may have released a backup or posted a message, not
  // even the rows answered with 200, such as the confirmation page for msg.eml.
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(Posted.empty());
}

// The keep-days forms: only what the Receiving tab allows changes anything.
TEST_F(LinkReportCommands, KeepDaysWithinTheReceivingTabsRange) {
  // The rows run in order on the same options, so the last two columns are the running state.
  // Reports goes from 7 to 30 at the " 30 " row and stays there while the backup rows run. Moving
  // a row means recalculating the columns of those after it. The two fields have different limits:
  // 0 is refused for reports but accepted for backups, where 999 passes and 1000 does not.
  struct Row {
    const char* Command;
    const char* Field;
    const char* Value;
    const char* Title;
    std::int32_t Reports, Backups;  // afterwards
  } rows[] = {
      {"SetReportDelTime", "NewReportDelDays", "", "Missing New Value Error", 7, 2},
      {"SetReportDelTime", "NewReportDelDays", "abc", "Non-Integer New Value Error", 7, 2},
      {"SetReportDelTime", "NewReportDelDays", "-5", "Non-Integer New Value Error", 7, 2},
      {"SetReportDelTime", "NewReportDelDays", "0", "Non-Integer New Value Error", 7, 2},
      {"SetReportDelTime", "NewReportDelDays", "10000", "Non-Integer New Value Error", 7, 2},
      {"SetReportDelTime", "NewReportDelDays", " 30 ", "Value updated", 30, 2},
      {"SetBackupDelTime", "NewBackupDelDays", "-1", "Non-Integer New Value Error", 30, 2},
      {"SetBackupDelTime", "NewBackupDelDays", "1000", "Non-Integer New Value Error", 30, 2},
      {"SetBackupDelTime", "NewBackupDelDays", "0", "Value updated", 30, 0},
      {"SetBackupDelTime", "NewBackupDelDays", "999", "Value updated", 30, 999},
  };
  // Both starting values are set explicitly, so the first rows can show that a refused value left
  // them alone.
  TProcessingOptions options = GetProcessingOptions("");
  options.DeleteReportAfter = 7;
  options.DeleteMsgBackupsAfter = 2;
  SetProcessingOptions("", options);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Command) + " '" + row.Value + "'");
    // Messages of the row before must not count towards this one.
    Posted.clear();
    const test::LinkReply reply = Http.Get(LinkPath(row.Command, {{row.Field, row.Value}}));
    EXPECT_EQ(reply.Title(), row.Title);
    EXPECT_EQ(reply.Status, std::string(row.Title) == "Value updated" ? 200 : 400);
    EXPECT_EQ(GetProcessingOptions("").DeleteReportAfter, row.Reports);
    EXPECT_EQ(GetProcessingOptions("").DeleteMsgBackupsAfter, row.Backups);
    // The reply can arrive before the window message does, so an accepted row waits for the post.
    // For a refused row the condition is true at once and there is no wait.
    Http.RunUntil([&] { return !Posted.empty() || std::string(row.Title) != "Value updated"; });
    // An accepted change sends exactly one message to the main window, and a refused one sends
    // none.
    EXPECT_EQ(Posted.size(), std::string(row.Title) == "Value updated" ? 1u : 0u);
  }
  EXPECT_EQ(Http.Get(LinkPath("SetBackupDelTime", {{"NewBackupDelDays", "3"}})).PageBody(),
            "<p><font face=\"Arial\"><b>Successfully updated</b> - Halvorn will now wait 3 days "
            "after the last time the backup is accessed before deleting message "
            "backups.</font></p>");
  EXPECT_EQ(Http.Get(LinkPath("SetReportDelTime", {{"NewReportDelDays", "abc"}})).PageBody(),
            "<p><font face=\"Arial\"><b>400 Error</b> - The new value for number of days to wait "
            "before deleting reports must be a number.<br>You can also change this value on the "
            "\"Receiving\" tab of Halvorn.</font></p>");
}

// Each release queues a copy of its own; the backup stays as it was; the
// copy reads (Python's email) as the backup.
TEST_F(LinkReportCommands, EachReleaseQueuesItsOwnCopy) {
  // The subject holds angle brackets so that the release page must escape it, and the Message-ID
  // lets the copies be compared with the backup header by header.
  const std::string backup =
      "From: a@example.com\r\nSubject: Hello <there>\r\nMessage-ID: <1@x>\r\n\r\nBody line\r\n";
  ASSERT_TRUE(test::WriteFileBytes(Backups + "/Hello.eml", backup));
  auto table = std::make_shared<TFileExtensionList>();
  table->SetText("1=EXE,3=2\r\n");
  table->LoadBuiltIn();
  // The test keeps its own reference to the table, so it can look into it after the server has
  // used it.
  Http.Server.FileExtensions = table;
  // The same backup is released twice, by two different commands. The link's "exe" finds the
  // table's "EXE", so the first page carries the risk form. The second names an extension the
  // table does not know, and its page ends without a form.
  const std::vector<test::LinkReply> replies =
      Http.Fetch({{LinkPath("ReleaseBackup", {{"File", "Hello.eml"}, {"FileExt", "exe"}})},
                  {LinkPath("GetBackup", {{"File", "Hello.eml"}, {"FileExt", "unknownext"}})}});
  ASSERT_EQ(replies[0].Title(), "Backup Released");
  ASSERT_EQ(replies[1].Title(), "Backup Released");
  const std::string common =
      "<p><font face=\"Arial\">\r\n" + TCategorizeHttpServer::LogoImageHtml() +
      "\r\n    <hr WIDTH=\"100%\">\r\n    The original unmodified backup of the e-mail was released "
      "by Halvorn.<br>\r\n    The subject line of this file is: <i>Hello &lt;there&gt;</i>.<br>"
      "\r\n    <br>\r\n    It will appear in your inbox the next time mail is retrieved.<br>\r\n"
      "    Press \"Send/Receive\" or \"Get Message\" on your e-mail reader.<br>\r\n";
  // The expected form address is built with the same URL class, so it follows the server's host
  // and port. It is the unsigned form of the address, and the page carries its nonce in a hidden
  // field instead.
  TQuorUrl action;
  action.Document = "ModifyFileExt";
  action.Signed = false;
  // OrigRisk is the risk found in the table, 2, shown as "high". The option selected in the list
  // is 1, one step lower, so pressing the button unchanged lowers the risk by one level.
  EXPECT_EQ(test::WithoutLinkNonces(replies[0].PageBody()),
            common + "<hr>\r\n<form method=\"get\" action=\"" + action.GetUrl() +
                "\" name=\"ModFileExt\">\r\n<input type=\"hidden\" name=\"FileExt\" "
                "value=\"EXE\">\r\n<input type=\"hidden\" name=\"OrigRisk\" value=\"2\">\r\n<input "
                "type=\"hidden\" name=\"LinkNonce\" value=\"N"
                "\">\r\n<b>Hint:<br></b>\r\nQuorvantis considers the risk level of <b>EXE</b> "
                "files to be <b>high</b><br>\r\nLowering the risk level for files of this type "
                "will cause Halvorn to let them through more easily.<br><br>\r\nTo prevent "
                "Halvorn from ever blocking this type of file set the risk level to "
                "\"Low\".<br><br>\r\n<select name=\"NewRisk\">\r\n<option value=\"0\"> Low "
                "</option>\r\n<option selected value=\"1\"> Moderate </option>\r\n<option "
                "value=\"2\"> High </option>\r\n<option value=\"3\"> Very High "
                "</option>\r\n</select>\r\n<input type=\"submit\" name=\"Response\" "
                "value=\"Modify Risk Level\">\r\n</form></font></p>");
  EXPECT_EQ(replies[1].PageBody(), common + "</font></p>");
  for (const test::ParsedPage& parsed :
       test::ParsePagesWithHtml5lib({replies[0].Body, replies[1].Body})) {
    EXPECT_EQ(parsed.Title, "Backup Released");
    EXPECT_EQ(parsed.Problems, std::vector<std::string>{});
  }
  int index = 0;
  // Asking about an unknown extension must not add it to the table. The index is there because
  // Find needs somewhere to put its result.
  EXPECT_FALSE(table->Find("unknownext", index));

  EXPECT_EQ(test::ReadFileBytes(Backups + "/Hello.eml"), backup);
  const std::vector<std::string> queued = Queued();
  // ASSERT, because the comparison below loops over these files: with an empty list it would pass
  // without comparing anything.
  ASSERT_EQ(queued.size(), 2u);
  // The repository's own list must agree with the files found on disk.
  EXPECT_EQ(GetMessageRepository("")->ProcessedIncoming()->Count(), 2);
  // The queue's file adds only its property line ("X-SMTP: "), which the
  // message file format keeps apart from the message.
  for (const std::string& file : queued) {
    // The script compares the header list, in order and with duplicates, and the body without
    // surrounding whitespace. It prints True when they match and both messages when they differ,
    // so a failure shows the difference in the test output.
    const test::CommandResult result = test::RunCommand(
        {test::PythonPath(), "-c",
         "import email, email.policy, sys\n"
         "def read(p):\n"
         "    with open(p, 'rb') as f:\n"
         "        m = email.message_from_binary_file(f, policy=email.policy.compat32)\n"
         "    return [(k, v) for k, v in m.items() if k != 'X-SMTP'], m.get_payload().strip()\n"
         "a, b = read(sys.argv[1]), read(sys.argv[2])\n"
         "print(a == b or (a, b))\n",
         Backups + "/Hello.eml", file});
    EXPECT_EQ(result.Output, "True\n") << file;
  }
}

// A link picks one of the permitted message numbers and cannot supply its parameters. "W" and "L"
// are sent as 5 and 6, yet the window must receive 0 and 0.
TEST_F(LinkReportCommands, MessagePostsOnlyTheProgramsNumbers) {
  const std::vector<test::LinkReply> replies = Http.Fetch({
      {LinkPath("Message", {{"Msg", "1139"}})},
      {LinkPath("Message", {{"Msg", " 1140 "}, {"W", "5"}, {"L", "6"},
                            {"Tital", "T<i>"}, {"Response", "Done <script>"}})},
      {LinkPath("Message", {{"Msg", "1142"}})},  // WM_STOP_AND_EXIT is 0x476
      {LinkPath("Message", {{"Msg", "1142"}, {"Response", "x"}})},
      {LinkPath("Message", {{"Msg", "abc"}})},
  }, 3);
  // Without a "Response" text there is nothing to show, so the answer is 204 with an empty body
  // and the browser stays on its page. With one, the answer is a page whose title and body come
  // from the link, both escaped.
  EXPECT_EQ(replies[0].Status, 204);
  EXPECT_EQ(replies[0].Body, "");
  EXPECT_EQ(replies[0].Header("content-length"), "0");
  EXPECT_EQ(replies[1].Status, 200);
  EXPECT_EQ(replies[1].Title(), "T&lt;i&gt;");
  EXPECT_EQ(replies[1].PageBody(), "Done &lt;script&gt;");
  EXPECT_EQ(replies[2].Title(), kBadUrlTitle);
  EXPECT_EQ(replies[3].Title(), kBadUrlTitle);
  EXPECT_EQ(replies[4].Status, -1);  // no number: no answer
  Http.RunUntil([&] { return Posted.size() >= 2; });
  // Five requests but two posts: both requests for 1142 and the one that is no number must not
  // reach the window.
  ASSERT_EQ(Posted.size(), 2u);
  EXPECT_EQ(Posted[0], (std::array<std::int64_t, 3>{1139, 0, 0}));
  EXPECT_EQ(Posted[1], (std::array<std::int64_t, 3>{1140, 0, 0}));
  // The link the program makes for itself must carry 1139, one of the numbers accepted above, and
  // its values must be encoded just as LocalLink encodes them.
  EXPECT_EQ(MakeCheckMailNowLink("A b", "c"),
            LocalLink("Message", {{"Tital", "A b"}, {"Response", "c"}, {"Msg", "1139"}}));
}

// "Decode" runs the link its side record stored, one level deep: a stored
// "Decode" link is not followed again.
TEST_F(LinkReportCommands, DecodeRunsOnlyAStoredLinkOfOurs) {
  // The record must be saved before the requests, because the server looks the links up by what
  // was stored. An empty string from Save means success. The acquired record is handed back with
  // ReleaseEmailInfo once the links are made.
  TEmailInfo* record = nullptr;
  AcquireNewEmailInfo(record, {});
  record->SetValue(TEmailInfoKey::MailBox, "reader@example.com");
  std::string own, nested;
  record->MakeDecodeLink(LocalLink("GetUserId", {}), own);
  // The second link stores the first one, which is itself a "Decode" link. Following it would take
  // two levels, and that is what the second reply must refuse.
  record->MakeDecodeLink(own, nested);
  ASSERT_EQ(record->Save(), "");
  ReleaseEmailInfo(record);
  // The links are complete addresses, while Fetch takes a path, so the part before "/Decode" is
  // cut off.
  const auto path = [](const std::string& link) { return link.substr(link.find("/Decode")); };
  const std::vector<test::LinkReply> replies =
      Http.Fetch({{path(own)}, {path(nested)}});
  EXPECT_EQ(replies[0].Title(), "Quorvantis UserId " + std::to_string(GetQchIdentity().UserId));
  EXPECT_EQ(replies[1].Title(), kBadUrlTitle);
}

// What a page of another site can send (no key, or its own Origin) releases
// nothing and posts nothing.
TEST_F(LinkReportCommands, ForeignPagesChangeNothing) {
  // The backup exists, so a refusal below cannot be mistaken for a missing file.
  ASSERT_TRUE(test::WriteFileBytes(Backups + "/m.eml", "Subject: x\r\n\r\nbody\r\n"));
  const std::vector<std::pair<std::string, std::string>> release = {{"File", "m.eml"}};
  const std::vector<std::pair<std::string, std::string>> message = {{"Msg", "1139"}};
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"Origin", "http://127.0.0.1:1"}};
  // The first three requests carry no key. The next two are complete links sent with an Origin
  // header on another port, which makes them another site's. The last one sends the release as a
  // form by POST.
  const std::vector<test::LinkReply> replies = Http.Fetch({
      {LinkPath("ReleaseBackup", release, false)},
      {LinkPath("GetBackup", release, false)},
      {LinkPath("Message", message, false)},
      {LinkPath("ReleaseBackup", release), "GET", "", foreign},
      {LinkPath("Message", message), "GET", "", foreign},
      {"/ReleaseBackup", "POST", test::LinkForm("ReleaseBackup", release)},
  });
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    // 204 is what an accepted "Message" link without a text returns, so here it would mean that
    // the message was posted.
    EXPECT_NE(replies[i].Status, 204);
    EXPECT_TRUE(replies[i].Title() == kForbiddenTitle || replies[i].Title() == kBadUrlTitle)
        << replies[i].Title();
  }
  int turns = 0;  // posts would arrive within a few turns of the event loop
  // That nothing arrives can only be shown by giving it time. The condition counts its own calls
  // and ends the wait at the 26th.
  Http.RunUntil([&] { return ++turns > 25; });
  EXPECT_TRUE(Posted.empty());
  EXPECT_TRUE(Queued().empty());
}

// Links that are well formed but point to nothing each get an answer of their own: 410 for a
// "Decode" link with no stored record, 404 for a message not in the queue, and 400 when the
// message id is left out.
TEST_F(LinkReportCommands, ExpiredDecodeAndUnknownCancel) {
  const std::vector<test::LinkReply> replies = Http.Fetch({
      {LinkPath("Decode", {{"0000BEEF3", ""}})},
      {LinkPath("CancelSend", {{"UIDL", "no-such-uidl"}})},
      {LinkPath("MsgInfo", {{"UserId", "u1"}})},
  });
  EXPECT_EQ(replies[0].Status, 410);
  EXPECT_EQ(replies[0].Title(), "URL expired");
  EXPECT_EQ(replies[0].PageBody(),
            "<p><font face=\"Arial\"><b>Url expired</b> - The requested URL has expired.<br>To "
            "regenerate the requested link forward the message to yourself.  This will cause new "
            "information to be generated.</font></p>");
  EXPECT_EQ(replies[1].Status, 404);
  EXPECT_EQ(replies[1].Title(), "Unknown Message");
  EXPECT_EQ(replies[1].PageBody(),
            TCategorizeHttpServer::LogoImageHtml() +
                "<p><font face=\"Arial\">Could not find the requested message.<br>It may already "
                "have been sent.</font></p>");
  EXPECT_EQ(replies[2].Status, 400);
  EXPECT_EQ(replies[2].Title(), "Missing Message Id Error");
}

// The cancel link removes a waiting message through the store; one the send
// thread has in hand (claimed) is not found, and stays.
TEST_F(LinkReportCommands, CancelRemovesAWaitingMessageNotOneInHand) {
  TEmailMsgList* queue = GetMessageRepository(kSingleUserName)->ProcessedOutGoing();
  // Puts a saved message with the given UIDL into the outgoing queue. The save is checked with
  // EXPECT because ASSERT returns without a value and cannot be used in a function that returns
  // one.
  const auto queued = [queue](const std::string& uidl) {
    TEmailMsgRef msg = TEmailMsg::Create(queue);
    msg->SetText("Subject: " + uidl + "\r\n\r\nbody\r\n");
    msg->FSetUidl(uidl);
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  };
  const TEmailMsgRef waiting = queued("c1");
  const TEmailMsgRef inHand = queued("c2");
  // The path is read before the cancel, while the message still belongs to the queue, so the test
  // can check afterwards that the file is gone.
  const std::string waitingFile = waiting->GetFileName();
  const TScopedClaimOwner sender;
  // This stands in for the send thread. The claim must be held before the requests go out,
  // otherwise both messages would count as waiting and both would be cancelled.
  ASSERT_TRUE(inHand->Lock(sender.Token(), "sending"));
  const std::vector<test::LinkReply> replies = Http.Fetch({
      {LinkPath("CancelSend", {{"Userid", kSingleUserName}, {"UIDL", "c1"}})},
      {LinkPath("CancelSend", {{"Userid", kSingleUserName}, {"UIDL", "c2"}})},
  });
  EXPECT_EQ(replies[0].Status, 200);
  EXPECT_EQ(replies[0].Title(), "Message Canceled");
  EXPECT_EQ(replies[1].Status, 404);
  EXPECT_EQ(replies[1].Title(), "Unknown Message");
  EXPECT_FALSE(fs::exists(waitingFile));
  // One message is left, and it is the claimed one: c2 has moved from index 1 to index 0 because
  // c1 was removed. Its file is still on disk too.
  EXPECT_EQ(queue->Count(), 1);
  EXPECT_EQ(queue->IndexOf(inHand), 0);
  EXPECT_TRUE(fs::exists(inHand->GetFileName()));
  // The claim is given up with the same token and tag it was taken with, while the owner object
  // still exists.
  inHand->Unlock(sender.Token(), "sending");
}

// A cancel whose commit fails is no success: the page says the e-mail may
// still be sent (its removal is not durable, so a crash or power cut can
// bring it back to the queue), with an error status.
TEST_F(LinkReportCommands, ACancelWhoseCommitFailsSaysItMayStillBeSent) {
  TEmailMsgList* queue = GetMessageRepository(kSingleUserName)->ProcessedOutGoing();
  const TEmailMsgRef msg = TEmailMsg::Create(queue);
  msg->SetText("Subject: c3\r\n\r\nbody\r\n");
  msg->FSetUidl("c3");
  ASSERT_TRUE(msg->SaveToFile());
  // Armed after SaveToFile, so that the failure hits the cancel and not the saving of the message
  // it needs.
  CrashNextCommitForTests(1);
  const test::LinkReply reply =
      Http.Get(LinkPath("CancelSend", {{"Userid", kSingleUserName}, {"UIDL", "c3"}}));
  // Switched off before the checks, so that a failing expectation or a later test does not run
  // with the failure still armed.
  CrashNextCommitForTests(0);
  // The message was found, so this is not the 404 "Unknown Message" page, and it must not be the
  // 200 "Message Canceled" page either, since the reader would then believe the e-mail is gone.
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Title(), "Internal Error");
  EXPECT_EQ(reply.PageBody(),
            TCategorizeHttpServer::LogoImageHtml() +
                "<p><font face=\"Arial\"><b>500 Internal Error</b> - Sorry, the cancellation of "
                "the e-mail could not be saved.<br>It may still be sent.</font></p>");
}

}  // namespace
}  // namespace halvorn
