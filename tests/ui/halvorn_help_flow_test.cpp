// Help as a Power User reaches it from a message, in a network namespace of
// the test's own: Dovecot holds a corpus message, the halvorn program (in
// Power User mode) fetches and processes it, Python's poplib reads it from
// the program, and Chromium opens its HTML part from a file as a mail
// reader shows it. The notice's "Help" link leads to the Advanced Receiving
// page, served by the program's link server: the page's own title and text.

#include <unistd.h>

#include <map>

#include "processing/rules_file.h"
#include "support/network_namespace.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"
#include "ui/help/help_pages.h"

namespace halvorn::test {
namespace {

constexpr int kHelpFlowStopMs = 300000;

// The notice's Help link followed as a person follows it: "tag=value" lines.
constexpr const char* kNoticeHelp = R"PY(
chromium, page = sys.argv[2], sys.argv[3]
def out(tag, value):
    print(tag + "=" + str(value).replace("\n", " "))
with cdp.Browser(chromium, height=1000) as b:
    b.page("Network.enable")
    b.open("file://" + page)
    selector = 'a[href*="/Help/"]'
    out("links", b.evaluate("[...document.querySelectorAll(%r)].map(a => a.textContent).join(',')"
                            % selector))
    out("href", b.evaluate("document.querySelector(%r).href" % selector))
    b.click(selector)
    out("title", b.evaluate("document.title"))
    out("url", b.evaluate("location.href"))
    out("text", b.evaluate("document.body.innerText.split('\\n')[0]"))
    for event in b.events:
        if event.get("method") == "Network.responseReceived":
            response = event["params"]["response"]
            if "/Help/" in response["url"]:
                out("status", response["status"])
)PY";

TEST(HalvornHelpFlow, ANoticesHelpLinkShowsTheReceivingPageFromTheLinkServer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  const std::string chromium = "/usr/bin/chromium";
  if (::access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const std::vector<std::string> spam = CorpusFiles("spam-1");
  if (spam.empty()) GTEST_SKIP() << "the mail corpus is not there";

  std::unique_ptr<DovecotServer> dovecot = AlicesDovecot();
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  ASSERT_TRUE(dovecot->AddMessage("alice", "m0", MailboxText(spam.front())));

  // A Power User's data folder: the README's accounts file, the mode, and
  // waits that a loaded machine does not run out of.
  TempFolder root;
  const std::string home = DataFolderWithAccounts(root, kMailFlowRemotePort);
  ASSERT_FALSE(home.empty());
  // The mail passes as it came (the built-in rule off): the notice is what
  // the test follows, not the judging.
  ASSERT_TRUE(WriteBuiltInRuleOffFiles(home, "[MainForm]\r\nMode=2\r\n\r\n"));
  std::unique_ptr<HalvornRun> running = StartProgram(home);
  if (HasFailure()) return;
  HalvornRun& program = *running;

  const std::vector<ReaderMessage> read = ReadMailFlow();
  ASSERT_EQ(read.size(), 1u) << program.LogText();
  const std::string html = HtmlPartOf(read.front().Text);
  ASSERT_FALSE(html.empty()) << read.front().Text;
  ASSERT_TRUE(WriteFileBytes(root.Sub("message.html"), html));

  const CommandResult shown = RunPythonModule("chromium_pipe", "cdp", kNoticeHelp, {},
                                              {chromium, root.Sub("message.html")});
  ASSERT_EQ(shown.ExitCode, 0) << shown.Output << program.LogText();
  std::map<std::string, std::string> v = OutputValues(shown.Output);
  const THelpPage* receiving = FindHelpPage("html\\Help\\Advanced\\ReceivingTab.htm");
  ASSERT_NE(receiving, nullptr);
  const std::string address = "http://127.0.0.1:6173/Help/html/Help/Advanced/ReceivingTab.htm";
  EXPECT_EQ(v["links"], "Help") << shown.Output;
  EXPECT_EQ(v["href"], address);
  EXPECT_EQ(v["url"], address);
  EXPECT_EQ(v["status"], "200") << shown.Output;
  EXPECT_EQ(v["title"], receiving->Title + " - Halvorn Help") << shown.Output;
  EXPECT_EQ(v["text"], receiving->Title) << shown.Output;

  StopProgram(program, home, kHelpFlowStopMs);
}

}  // namespace
}  // namespace halvorn::test
