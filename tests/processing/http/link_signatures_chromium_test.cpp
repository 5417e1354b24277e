// The signed links of a real notice in Chromium: clicked in the delivered
// message they act; replayed by a page of another origin they do only what
// they were written to do; altered, or written the old way, they answer the
// confirmation page, which no page can show in a frame; and a form posted
// without its nonce is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/threads/heartbeat.h"
#include "lists/phrases_list.h"
#include "message/link_key.h"
#include "platform/dialogs.h"
#include "processing/http/link_command_support.h"
#include "processing/processing_test_support.h"
#include "processing/report_images.h"
#include "serving_client.h"

namespace halvorn {
namespace {

// The reader: the delivered message opened from its file, the link with the
// given address clicked; prints the page it led to.
constexpr const char* kReaderClicks = R"PY(
import json
chromium, message, link = sys.argv[2], sys.argv[3], sys.argv[4]
with cdp.Browser(chromium) as b:
    b.open("file://" + message)
    b.evaluate("[...document.querySelectorAll('a')].filter(a => a.getAttribute('href') === %s)"
               "[0].id = 'approve'" % json.dumps(link))
    b.click("#approve")
    print("title " + b.evaluate("document.title"))
)PY";

// Another origin: its page (served on 127.0.0.1 from a port of its own)
// loads, frames and posts what it likes; then a message that carries a form
// is opened from a file. Prints how the framed page ended up.
constexpr const char* kOtherOrigin = R"PY(
import http.server, socketserver, threading, time
chromium, attack, mail = sys.argv[2], sys.argv[3], sys.argv[4]
page = open(attack, "rb").read()
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)
    def log_message(self, *a):
        pass
server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Page)
threading.Thread(target=server.serve_forever, daemon=True).start()
def until(condition):
    """Waits for the page to get there (20 s at most, for a hung browser)."""
    deadline = time.time() + 20
    while time.time() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    return None
def frame(name):
    for child in b.page("Page.getFrameTree")["frameTree"].get("childFrames", []):
        if child["frame"].get("name") == name and child["frame"]["url"] != "about:blank":
            return child["frame"]
    return None
with cdp.Browser(chromium) as b:
    b.open("http://127.0.0.1:%d/attack" % server.server_address[1])
    until(lambda: b.evaluate("document.title") == "fetched")
    until(lambda: frame("posted"))
    framed = frame("framed")
    print("framed %s %s" % (framed["url"], framed.get("unreachableUrl", "-")))
    box = b.rect("iframe[name=framed]")
    w, h, pixel = cdp.png_pixels(b.screenshot())
    print("colours %d" % len(cdp.colours(pixel, box[0] + 2, box[1] + 2,
                                         box[0] + box[2] - 2, box[1] + box[3] - 2, 2)))
    b.open("file://" + mail)
    print("posted" if until(lambda: frame("posted")) else "not posted")
)PY";

class SignedLinksInChromium : public test::ProcessingTest {};

// Not run yet: the HTML notice of the corpus message it takes carries the
// report and category links but no list links, so the approval link it
// looks for is not there; it is to take a category link instead (with the
// categorisation commands bound and prompting off).
TEST_F(SignedLinksInChromium, DISABLED_ANoticesLinksDoOnlyWhatTheyWereWrittenFor) {
  const std::string chromium = "/usr/bin/chromium";
  if (test::RunCommand({"test", "-x", chromium}).ExitCode != 0) GTEST_SKIP() << "no chromium";
  const std::vector<std::string> spam = test::CorpusFiles("spam-1");
  if (spam.empty()) GTEST_SKIP() << "no mail corpus";
  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  const THiddenForm1 form;
  form.RegisterWith(http.Server);
  struct Restore {
    std::int32_t Port = CategoryRequestPort.load();
    ~Restore() {
      CategoryRequestPort.store(Port);
      platform::SetMessageDlgAnswerHook({});
    }
  } restore;
  CategoryRequestPort.store(http.Server.BoundPort());
  platform::SetMessageDlgAnswerHook(
      [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrNo; });

  // A corpus spam processed by the incoming thread: its notice's link that
  // puts the sender on the approved list (the power user's notice has one
  // for each address list).
  UiMode.store(kUiModePowerUser);
  std::string bytes = test::ReadFileBytes(spam.front());
  if (bytes.rfind("From ", 0) == 0) bytes.erase(0, bytes.find('\n') + 1);
  test::WriteMessageFile(GetUnprocessedIncomingDir(kSingleUserName), "spam.eml", bytes);
  {
    test::IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  const std::string folder = GetProcessedIncomingDir(kSingleUserName);
  const std::vector<std::string> processed = test::EmlFiles(folder);
  ASSERT_EQ(processed.size(), 1u);
  const std::string html =
      test::HtmlPartOf(test::MessagePartOf(test::ReadFileBytes(folder + "/" + processed.front())));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      html, match, std::regex("href=\"(http://LocalHost:[0-9]+/ListAddress\\?[^\"]*Approved[^\"]*)\"")))
      << html.substr(html.find("Begin_Quorvantis_Information"));
  const std::string link = match[1];
  EXPECT_NE(link.find("&LinkSig="), std::string::npos);
  EXPECT_EQ(link.find("LinkKey"), std::string::npos);
  TQuorUrl parsed;
  parsed.SetUrl(link);
  const std::string sender = parsed.Values("Addresses");
  ASSERT_FALSE(sender.empty());
  const std::shared_ptr<TPhrases> approved = GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders);
  ASSERT_FALSE(approved->Contains(sender));

  // Clicked in the delivered message, it acts.
  test::TempFolder view;
  ASSERT_TRUE(test::WriteFileBytes(view.Sub("message.html"), html));
  const test::CommandResult clicked = test::RunWhileServing(test::PythonModuleCommand(
      "chromium_pipe", "cdp", kReaderClicks, {chromium, view.Sub("message.html"), link}));
  ASSERT_EQ(clicked.ExitCode, 0) << clicked.Output;
  EXPECT_EQ(clicked.Output, "title Add Address to List\n");
  EXPECT_TRUE(approved->Contains(sender));
  approved->DeleteText(sender);

  // Another origin replays it, alters it, writes it the old way, frames the
  // altered one and posts an account form without a nonce; a message opened
  // from a file posts one too.
  const std::string target = "http://127.0.0.1:" + std::to_string(http.Server.BoundPort());
  const std::string path = link.substr(link.find("/ListAddress"));
  std::string altered = path;
  const std::size_t value = altered.find("Addresses=") + 10;
  altered.replace(value, altered.find('&', value) - value, "victim%40example.com");
  const std::string old = "/ListAddress?LinkKey=" + std::string(test::kLinkTestKey) +
                          "&UserId=" + parsed.Values("UserId") +
                          "&Addresses=victim2%40example.com&ListName=%7BApproved%20Senders%7D";
  const std::string account = "<form id=\"f\" method=\"post\" action=\"" + target +
                              "/PopUserInfo\" target=\"posted\"><input name=\"QuorUserId\" "
                              "value=\"u1\"><input name=\"NewUserId\" value=\"evil\"></form>";
  const std::string attack =
      "<html><body>\n<img src=\"" + target + path + "\">\n<img src=\"" + target + altered +
      "\">\n<script>fetch(\"" + target + old +
      "\", {mode: \"no-cors\"}).catch(() => {}).finally(() => { document.title = \"fetched\"; });"
      "</script>\n<iframe name=\"framed\" src=\"" + target + altered +
      "\" width=\"600\" height=\"400\"></iframe>\n<iframe name=\"posted\"></iframe>" + account +
      "<script>document.getElementById(\"f\").submit();</script></body></html>";
  ASSERT_TRUE(test::WriteFileBytes(view.Sub("attack.html"), attack));
  ASSERT_TRUE(test::WriteFileBytes(view.Sub("mail.html"),
                                   "<html><body><iframe name=\"posted\"></iframe>" + account +
                                       "<script>document.getElementById(\"f\").submit();"
                                       "</script></body></html>"));
  http.Logs.clear();
  const test::CommandResult attacked = test::RunWhileServing(test::PythonModuleCommand(
      "chromium_pipe", "cdp", kOtherOrigin,
      {chromium, view.Sub("attack.html"), view.Sub("mail.html")}));
  ASSERT_EQ(attacked.ExitCode, 0) << attacked.Output;
  const std::vector<std::string> lines = test::OutputLines(attacked.Output);
  ASSERT_EQ(lines.size(), 3u) << attacked.Output;
  // The frame holds the browser's blank error page, not ours.
  EXPECT_EQ(lines[0].rfind("framed chrome-error://chromewebdata/ " + target + "/ListAddress?", 0),
            0u)
      << lines[0];
  EXPECT_LE(std::stoi(lines[1].substr(8)), 3) << lines[1];
  EXPECT_EQ(lines[2], "posted");

  // Only the replayed link's own change was made.
  EXPECT_TRUE(approved->Contains(sender));
  EXPECT_FALSE(approved->Contains("victim@example.com"));
  EXPECT_FALSE(approved->Contains("victim2@example.com"));
  int confirmations = 0, foreignForms = 0, formsWithoutNonce = 0;
  for (const std::string& line : http.Logs) {
    if (line.find("waits for confirmation") != std::string::npos) ++confirmations;
    if (line.find("foreign Origin header") != std::string::npos) ++foreignForms;
    if (line.find("\"PopUserInfo\": form without a valid nonce") != std::string::npos)
      ++formsWithoutNonce;
  }
  // The altered link twice (a picture and the frame), the old one once.
  EXPECT_EQ(confirmations, 3) << attacked.Output;
  // The other origin's form by its Origin, the message's (origin "null") for
  // want of a nonce.
  EXPECT_EQ(foreignForms, 1);
  EXPECT_EQ(formsWithoutNonce, 1);
}

}  // namespace
}  // namespace halvorn
