// The signed links of a real notice in Chromium: opened by the reader they
// act; clicked on a page of a file they ask first; loaded by a page of
// another origin as its pictures, script or frame they are refused, signed
// or not; altered, or written the old way, they answer the confirmation
// page, which no page can show in a frame, and which keeps a long value (a
// link) within the window; and a form posted without its nonce is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text/text_normalisation.h"
#include "message/accounts.h"
#include "message/quor_url.h"
#include "processing/link/categorize_commands.h"
#include "processing/link/delivered_notice.h"
#include "processing/link/link_command_support.h"
#include "processing/processing_test_support.h"
#include "serving_client.h"

namespace halvorn {
namespace {

// The delivered message opened from a file and the link with the given
// address clicked there (a page like any other's: another user may have
// written it); then the link opened as a mail reader opens it, by handing
// the browser its address. Prints the page each led to.
constexpr const char* kReaderClicks = R"PY(
import json
chromium, message, link = sys.argv[2], sys.argv[3], sys.argv[4]
with cdp.Browser(chromium) as b:
    b.open("file://" + message)
    b.evaluate("[...document.querySelectorAll('a')].filter(a => a.getAttribute('href') === %s)"
               "[0].id = 'clicked'" % json.dumps(link))
    b.click("#clicked")
    print("title " + b.evaluate("document.title"))
    b.open(link)
    print("title " + b.evaluate("document.title"))
)PY";

// Another origin: its page (served on 127.0.0.1 from a port of its own)
// loads, frames and posts what it likes; then a message that carries a form
// is opened from a file. Prints how the framed page ended up.
constexpr const char* kOtherOrigin = R"PY(
chromium, attack, mail = sys.argv[2], sys.argv[3], sys.argv[4]
origin = cdp.serve_page(open(attack, "rb").read())
until = cdp.until
def frame(name):
    for child in b.page("Page.getFrameTree")["frameTree"].get("childFrames", []):
        if child["frame"].get("name") == name and child["frame"]["url"] != "about:blank":
            return child["frame"]
    return None
with cdp.Browser(chromium) as b:
    b.open(origin + "/attack")
    until(lambda: b.evaluate("document.title") == "fetched")
    until(lambda: frame("posted"))
    framed = frame("framed")
    print("framed %s %s" % (framed["url"], framed.get("unreachableUrl", "-")))
    box = b.rect("iframe[name=framed]")
    w, h, pixel = cdp.png_pixels(b.screenshot())
    print("colours %d" % len(cdp.colours(pixel, box[0] + 2, box[1] + 2,
                                         box[0] + box[2] - 2, box[1] + box[3] - 2, 2)))
    # The message's form is posted as it opens; the server tells what came
    # of it (the frame may keep its blank address).
    b.open("file://" + mail)
    until(lambda: frame("posted"), 5)
    print("opened")
)PY";

class SignedLinksInChromium : public test::ProcessingTest {};

// The reader's notice is one of a local account's mail, so it carries the
// category buttons. With the prompt off a category link acts at once: the
// message is categorised (logged) and its categorised page kept, which
// answers the link from then on; a categorisation of another message would
// keep a page of its own.
TEST_F(SignedLinksInChromium, ANoticesLinksDoOnlyWhatTheyWereWrittenFor) {
  if (const std::string missing = test::DeliveredNoticeMissing(); !missing.empty())
    GTEST_SKIP() << missing;
  GlobalLocalAccounts().Add()->SetUserId(kSingleUserName);
  test::DeliveredNotice notice;
  test::LinkCommandServer& http = notice.Http;
  http.Server.SetTemplates(StandardLinkPageTemplates());
  BindCategorizeCommands(http.Server);
  http.Server.PromptForCategory = false;
  ASSERT_NO_FATAL_FAILURE(notice.Deliver());
  const std::string& html = notice.Html;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      html, match,
      std::regex("href=\"(http://127.0.0.1:[0-9]+/Categorize\\?[^\"]*Category=8[^\"]*)\"")))
      << html;
  std::string link = match[1];
  HtmlDecodeEntitiesInPlace(link);
  EXPECT_NE(link.find("&LinkSig="), std::string::npos);
  EXPECT_EQ(link.find("LinkKey"), std::string::npos);
  TQuorUrl parsed;
  parsed.SetUrl(link);
  const std::int32_t content = static_cast<std::int32_t>(std::stoul(parsed.Values("ContentId")));
  ASSERT_NE(content, 0) << link;
  const auto categorised = [&](const std::string& category) {
    int found = 0;
    for (const std::string& line : http.Logs)
      if (line.find(" categorised as " + category) != std::string::npos) ++found;
    return found;
  };

  // Clicked on a page of a file, it asks first; opened by the reader, it
  // acts.
  test::TempFolder view;
  ASSERT_TRUE(test::WriteFileBytes(view.Sub("message.html"), html));
  const test::CommandResult clicked = test::RunWhileServing(test::PythonModuleCommand(
      "chromium_pipe", "cdp", kReaderClicks, {test::kChromium, view.Sub("message.html"), link}));
  ASSERT_EQ(clicked.ExitCode, 0) << clicked.Output;
  EXPECT_EQ(clicked.Output, "title Halvorn - Please Confirm\ntitle Category Confirmation\n");
  EXPECT_EQ(categorised("Commercial Spam"), 1);
  EXPECT_NE(http.Server.FindCategorizedPage(content), nullptr);

  // Another origin replays it, alters it (another category for another
  // message), writes that the old way, frames the altered one and posts an
  // account form without a nonce; a message opened from a file posts one
  // too.
  const std::string target = "http://127.0.0.1:" + std::to_string(http.Server.BoundPort());
  const std::string path = link.substr(link.find("/Categorize"));
  std::string altered = path;
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"ContentId", std::to_string(content + 1)},
        {"Category", "9"}}) {
    std::smatch pair;
    ASSERT_TRUE(std::regex_search(altered, pair, std::regex("[?&]" + name + "=([^&]*)"))) << name;
    altered.replace(static_cast<std::size_t>(pair.position(1)),
                    static_cast<std::size_t>(pair.length(1)), value);
  }
  const std::string old = test::OldLinkPath("Categorize", {{"UserId", kSingleUserName},
                                                           {"MsgId", parsed.Values("MsgId")},
                                                           {"ContentId", std::to_string(content + 2)},
                                                           {"Category", "9"}});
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
      {test::kChromium, view.Sub("attack.html"), view.Sub("mail.html")}));
  ASSERT_EQ(attacked.ExitCode, 0) << attacked.Output;
  const std::vector<std::string> lines = test::OutputLines(attacked.Output);
  ASSERT_EQ(lines.size(), 3u) << attacked.Output;
  // The frame holds the browser's blank error page, not ours.
  EXPECT_EQ(lines[0].rfind("framed chrome-error://chromewebdata/ " + target + "/Categorize?", 0),
            0u)
      << lines[0];
  EXPECT_LE(std::stoi(lines[1].substr(8)), 3) << lines[1];
  EXPECT_EQ(lines[2], "opened");

  // Only the replayed link's own change stands: no other message was
  // categorised.
  EXPECT_NE(http.Server.FindCategorizedPage(content), nullptr);
  EXPECT_EQ(http.Server.FindCategorizedPage(content + 1), nullptr);
  EXPECT_EQ(http.Server.FindCategorizedPage(content + 2), nullptr);
  EXPECT_EQ(categorised("Personal"), 0);
  int confirmations = 0, foreignForms = 0, formsInFrames = 0, refusedLinks = 0;
  for (const std::string& line : http.Logs) {
    if (line.find("waits for confirmation") != std::string::npos) ++confirmations;
    if (line.find("foreign Origin header") != std::string::npos) ++foreignForms;
    if (line.find("\"PopUserInfo\": a form sent as a part of a page") != std::string::npos)
      ++formsInFrames;
    if (line.find("Refused a request for \"Categorize\"") != std::string::npos) ++refusedLinks;
  }
  // Each is a part of the page (two pictures, a script's fetch, a frame):
  // refused, signed or not, with no confirmation to be had.
  EXPECT_EQ(confirmations, 0) << attacked.Output;
  EXPECT_EQ(refusedLinks, 4) << ::testing::PrintToString(http.Logs);
  // The other origin's form by its Origin, the message's (origin "null",
  // posted into a frame) as a part of its page.
  EXPECT_EQ(foreignForms, 1);
  EXPECT_EQ(formsInFrames, 1) << ::testing::PrintToString(http.Logs);
}

// The confirmation page opened in Chromium, its Confirm button clicked;
// then a page of another origin posts a confirmation (a nonce it got hold
// of) from a sandboxed frame, whose origin is opaque. Prints each title and
// whether the frame's post went out.
constexpr const char* kConfirmAndReplay = R"PY(
chromium, url, attack = sys.argv[2], sys.argv[3], sys.argv[4]
with cdp.Browser(chromium) as b:
    b.open(url)
    print("page " + b.evaluate("document.title"))
    b.click("input[type=submit]")
    print("confirmed " + b.evaluate("document.title"))
    origin = cdp.serve_page(open(attack, "rb").read())
    b.open(origin + "/attack")
    def posted():
        for child in b.page("Page.getFrameTree")["frameTree"].get("childFrames", []):
            frame = child["frame"]
            if "/ConfirmRequest" in frame["url"] + frame.get("unreachableUrl", ""):
                return True
        return False
    print("posted %s" % bool(cdp.until(posted)))
)PY";

// The program's own Confirm button confirms (its page posts with its own
// origin); the same confirmation posted from an opaque origin does nothing.
TEST_F(SignedLinksInChromium, TheConfirmButtonActsAndAnOpaqueOriginsPostDoesNot) {
  if (test::RunCommand({"test", "-x", test::kChromium}).ExitCode != 0)
    GTEST_SKIP() << "no chromium";
  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  std::vector<std::string> calls;
  http.Server.BindCommand("SetMailList", [&calls](TCategorizeHttpServerSpawnedSocket& c,
                                                  const TQuorUrl&, const TStringList& form) {
    calls.push_back(form.Text());
    c.SendHtml(200, "done SetMailList", "done");
  });
  const std::string target = "http://127.0.0.1:" + std::to_string(http.Server.BoundPort());
  const std::string clicked =
      target + test::OldLinkPath("SetMailList", {{"ListId", "1"}, {"Subscribe", "n"}});
  const test::LinkReply page =
      http.Get(test::OldLinkPath("SetMailList", {{"ListId", "2"}, {"Subscribe", "n"}}));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(page.Body, match,
                                std::regex("name=\"LinkNonce\" value=\"([0-9a-f]{32})\"")))
      << page.Body;
  const std::string frame = "<form method=\"post\" action=\"" + target +
                            "/ConfirmRequest\"><input name=\"LinkNonce\" value=\"" +
                            match[1].str() +
                            "\"></form><script>document.forms[0].submit();</script>";
  test::TempFolder view;
  ASSERT_TRUE(test::WriteFileBytes(
      view.Sub("attack.html"),
      "<html><body><iframe name=\"box\" sandbox=\"allow-forms allow-scripts\" srcdoc=\"" +
          HtmlAttributeEscape(frame) + "\"></iframe></body></html>"));
  http.Logs.clear();
  const test::CommandResult run = test::RunWhileServing(test::PythonModuleCommand(
      "chromium_pipe", "cdp", kConfirmAndReplay, {test::kChromium, clicked, view.Sub("attack.html")}));
  ASSERT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(test::OutputLines(run.Output),
            (std::vector<std::string>{"page Halvorn - Please Confirm", "confirmed done SetMailList",
                                      "posted True"}))
      << ::testing::PrintToString(http.Logs);
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(http.Logs);
  EXPECT_NE(calls[0].find("ListId=1"), std::string::npos) << calls[0];
  EXPECT_NE(std::find(http.Logs.begin(), http.Logs.end(),
                      "Refused a request for \"ConfirmRequest\": confirmation from an opaque Origin"),
            http.Logs.end())
      << ::testing::PrintToString(http.Logs);
}

// A page another user planted as a local file, opened by the owner: every
// changing command's signed link as a picture and a script of the page
// (loaded as it opens), then as a link clicked and a form sent from it.
// Prints the title of the page each click and each form led to.
constexpr const char* kPlantedPage = R"PY(
import html, json, os, urllib.parse
chromium, base, folder, paths = sys.argv[2], sys.argv[3], sys.argv[4], json.loads(sys.argv[5])
def write(name, parts):
    with open(os.path.join(folder, name), "w") as f:
        f.write("<html><body>\n" + "\n".join(parts) + "\n</body></html>")
    return "file://" + os.path.join(folder, name)
loads, clicks = [], []
for i, p in enumerate(paths):
    url = html.escape(base + p)
    loads.append('<img src="%s"><script src="%s"></script>' % (url, url))
    path, _, query = p.partition("?")
    fields = "".join('<input type="hidden" name="%s" value="%s">' % (html.escape(n), html.escape(v))
                     for n, v in urllib.parse.parse_qsl(query, keep_blank_values=True))
    clicks.append('<p><a id="l%d" href="%s">link %d</a></p>' % (i, url, i))
    clicks.append('<form method="get" action="%s">%s<input type="submit" id="s%d" value="send %d">'
                  '</form>' % (html.escape(base + path), fields, i, i))
loaded, clicked = write("loads.html", loads), write("clicks.html", clicks)
with cdp.Browser(chromium) as b:
    b.open(loaded)
    for i, p in enumerate(paths):
        for kind, element in (("link", "#l%d" % i), ("form", "#s%d" % i)):
            b.open(clicked)
            b.click(element)
            print("%s %s %s" % (kind, p[1:p.index("?")], b.evaluate("document.title")))
)PY";

// Each changing command, signed as the program signs it, from a local page:
// as its picture or script it is refused and nothing changes; as a link
// clicked or a form sent on that page it answers the confirmation page and
// nothing changes until the user confirms there.
TEST_F(SignedLinksInChromium, APlantedLocalPageChangesNothing) {
  if (test::RunCommand({"test", "-x", test::kChromium}).ExitCode != 0)
    GTEST_SKIP() << "no chromium";
  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  std::vector<std::string> calls;
  std::vector<std::string> commands;
  for (const std::string& name : LinkCommandNames()) {
    if (!IsChangingLinkCommand(name)) continue;
    commands.push_back(name);
    http.Server.BindCommand(name, [&calls, name](TCategorizeHttpServerSpawnedSocket& c,
                                                 const TQuorUrl&, const TStringList&) {
      calls.push_back(name);
      c.SendHtml(200, "done " + name, "done");
    });
  }
  ASSERT_GE(commands.size(), 15u);
  std::string paths = "[";
  for (const std::string& name : commands)
    paths += std::string(paths.size() > 1 ? "," : "") + "\"" +
             test::LinkPath(name, {{"UserId", "SingleUser"},
                                   {"Addresses", "martin@example.org"},
                                   {"ListName", "Banned Senders"},
                                   {"ListId", "1"}}) +
             "\"";
  paths += "]";
  const std::string base = "http://127.0.0.1:" + std::to_string(http.Server.BoundPort());
  test::TempFolder folder;
  const test::CommandResult run = test::RunWhileServing(test::PythonModuleCommand(
      "chromium_pipe", "cdp", kPlantedPage, {test::kChromium, base, folder.Path(), paths}));
  ASSERT_EQ(run.ExitCode, 0) << run.Output;
  std::vector<std::string> expected;
  for (const std::string& name : commands)
    for (const char* kind : {"link", "form"})
      expected.push_back(std::string(kind) + " " + name + " Halvorn - Please Confirm");
  EXPECT_EQ(test::OutputLines(run.Output), expected);
  EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
  for (const std::string& name : commands) {
    SCOPED_TRACE(name);
    for (const char* as : {"(image)", "(script)"}) {
      const std::string refusal =
          "Refused a request for \"" + name + "\": requested as a part of a page " + as;
      EXPECT_NE(std::find_if(http.Logs.begin(), http.Logs.end(),
                             [&](const std::string& line) { return line.rfind(refusal, 0) == 0; }),
                http.Logs.end())
          << refusal;
    }
  }
}

// The confirmation page lists what the request carries; a value without a
// blank (the CategorizeUrl of a categorisation prompt, a link of several
// hundred characters) breaks within its cell instead of running the page
// off the right edge.
constexpr const char* kPageWidths = R"PY(
chromium, url = sys.argv[2], sys.argv[3]
with cdp.Browser(chromium, width=800) as b:
    b.open(url)
    print("title " + b.evaluate("document.title"))
    print("widths %d %d" % (b.evaluate("document.documentElement.scrollWidth"),
                            b.evaluate("document.documentElement.clientWidth")))
)PY";

TEST_F(SignedLinksInChromium, TheConfirmationPageKeepsALongValueWithinTheWindow) {
  if (test::RunCommand({"test", "-x", test::kChromium}).ExitCode != 0)
    GTEST_SKIP() << "no chromium";
  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  http.Server.SetTemplates(StandardLinkPageTemplates());
  BindCategorizeCommands(http.Server);
  std::string categorize = "http://127.0.0.1:6173/Categorize?UserId=SingleUser&ContentId=7";
  while (categorize.size() < 600) categorize += "&Category=8&MsgId=0123456789abcdef";
  TQuorUrl request;
  request.Host = "127.0.0.1";
  request.Port = http.Server.BoundPort();
  request.Document = "PromptConfirmation";
  request.Signed = false;
  request.SetValue("UserId", kSingleUserName);
  request.SetValue("ContentId", "7");
  request.SetValue("CategorizeUrl", categorize);
  // A signature that does not fit: the page asks before it acts.
  request.SetValue(kLinkSigName, "0");
  const std::string url = request.GetUrl();
  const test::CommandResult page = test::RunWhileServing(
      test::PythonModuleCommand("chromium_pipe", "cdp", kPageWidths, {test::kChromium, url}));
  ASSERT_EQ(page.ExitCode, 0) << page.Output;
  const std::vector<std::string> lines = test::OutputLines(page.Output);
  ASSERT_EQ(lines.size(), 2u) << page.Output;
  EXPECT_EQ(lines[0], "title Halvorn - Please Confirm") << ::testing::PrintToString(http.Logs);
  int scroll = 0, client = 0;
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "widths %d %d", &scroll, &client), 2) << lines[1];
  EXPECT_LE(scroll, client) << "the page runs off the right edge";
}

}  // namespace
}  // namespace halvorn
