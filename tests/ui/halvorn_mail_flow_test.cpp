// Mail through the whole program, in a network namespace of the test's own:
// Dovecot holds corpus messages of a remote account, the halvorn program
// (the test build's, started as the README starts it) fetches them at its
// start-up check, processes them, and serves them on its local POP3 server
// to Python's poplib, each equal to Dovecot's but for the lines the program
// adds; mail added later reaches a reader whose login the program holds
// until download and processing are idle; the reader's deletions reach
// Dovecot at the next download. A new installation's first login, answered
// at once, asks for the mail its next login gets. Chromium opens the notice
// of a message the reader got and categorises it through the program's link
// server.

#include <algorithm>
#include <map>

#include "processing/rules_file.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

// Bounds that only end a hung run: a loaded machine may take minutes where
// an idle one takes seconds.
constexpr int kFlowStopMs = 300000;

// Dovecot with alice's account holding the messages (a file each, in order).
void StartDovecot(const std::vector<std::string>& files, std::unique_ptr<DovecotServer>& dovecot) {
  {
    // Dovecot's unprivileged processes must reach its folder.
    ScopedEnv temp("TMPDIR", "/tmp");
    dovecot = std::make_unique<DovecotServer>(kMailFlowRemotePort,
                                              std::vector<DovecotServer::User>{{"alice", "pw"}});
  }
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  for (std::size_t i = 0; i < files.size(); ++i)
    ASSERT_TRUE(dovecot->AddMessage("alice", "m" + std::to_string(i), MailboxText(files[i])));
}

// The program on a data folder of its own under the root, with alice's
// account (fetched at start-up) and the local reader bob, started and
// listening.
void StartFlowProgram(TempFolder& root, std::unique_ptr<HalvornRun>& program) {
  const std::string home = root.Sub("data");
  std::filesystem::create_directories(home);
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText(kMailFlowRemotePort)));
  // Waits that a loaded machine does not run out of, and the built-in rule
  // off: the mail's way through the program, not its judging.
  ASSERT_TRUE(WriteBuiltInRuleOffFiles(home));
  program = std::make_unique<HalvornRun>(home);
  ASSERT_TRUE(program->StartServing());
}

TEST(HalvornMailFlow, DovecotMailReachesTheReaderAndItsDeletionsReachDovecot) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  const std::vector<std::string> corpus = CorpusFiles();
  if (corpus.size() < 4) GTEST_SKIP() << "the mail corpus is not there";

  std::unique_ptr<DovecotServer> dovecot;
  StartDovecot({corpus.begin(), corpus.begin() + 3}, dovecot);
  if (HasFatalFailure()) return;
  const std::vector<ServerMessage> served = DovecotMessages();
  ASSERT_EQ(served.size(), 3u);

  TempFolder root;
  std::unique_ptr<HalvornRun> running;
  StartFlowProgram(root, running);
  if (HasFatalFailure()) return;
  HalvornRun& program = *running;
  const std::string home = program.Home();

  // The start-up check fetches the mail; the reader's login waits until the
  // download and the processing are idle, so one session sees it all.
  const std::vector<ReaderMessage> first = ReadMailFlow();
  EXPECT_EQ(MatchMailFlow(served, first), "") << program.LogText();
  // fetchmail, keeping them on the server, gets the same.
  if (RunCommand({"fetchmail", "--version"}).ExitCode == 0) {
    const std::vector<ReaderMessage> fetched = FetchmailMessages(root.Sub("fetchmail"));
    EXPECT_EQ(MatchMailFlow(served, fetched), "") << program.LogText();
  }

  // Mail added later reaches the next login, which waits for it.
  ASSERT_TRUE(dovecot->AddMessage("alice", "m3", MailboxText(corpus[3])));
  // Read Dovecot's four before the reader deletes three: a download that
  // follows its session may carry the deletions to Dovecot at any moment.
  const std::vector<ServerMessage> servedNow = DovecotMessages();
  ASSERT_EQ(servedNow.size(), 4u);
  std::string uidls;
  for (const ReaderMessage& message : first) uidls += (uidls.empty() ? "" : ",") + message.Uidl;
  const std::vector<ReaderMessage> second = ReadMailFlow(uidls);
  EXPECT_EQ(MatchMailFlow(servedNow, second), "") << program.LogText();
  ASSERT_EQ(second.size(), 4u) << program.LogText();

  // The reader deleted the first three: the next download (asked by the
  // next login, which waits for it) deletes them at Dovecot.
  std::string last;
  for (const ReaderMessage& message : second)
    if (uidls.find(message.Uidl) == std::string::npos) last = message.Uidl;
  const std::vector<ReaderMessage> third = ReadMailFlow(last);
  ASSERT_EQ(third.size(), 1u);
  const std::vector<ServerMessage> remaining = DovecotMessages();
  ASSERT_LE(remaining.size(), 1u);
  if (!remaining.empty()) {
    EXPECT_EQ(remaining.front().Text, servedNow.back().Text);
  }
  // The fourth, deleted by the reader too, goes at the download that follows
  // a session that retrieved mail, once no reader is connected (a loaded
  // machine may have run it before Dovecot was read above).
  EXPECT_TRUE(Eventually([] { return DovecotMessages().empty(); }, 300000)) << program.LogText();

  // The stop saves the accounts with their UIDL states.
  EXPECT_EQ(program.Signal(SIGTERM, kFlowStopMs), 0) << program.Output();
  EXPECT_NE(ReadFileBytes(home + "/QuorAccounts.txt").find("UserId=alice"), std::string::npos);
  EXPECT_EQ(program.LogText().find("answered Abort"), std::string::npos) << program.LogText();
  RemoveIgnoreRecord(home);
}

// A new installation whose remote account no run has used yet (as one set up
// in the window, or by hand without "InterceptedLastRun"): the first login
// answers at once with what is there (nothing), queues the welcome, and asks
// for the mail all the same; nothing else would fetch it before the mail
// clock's turn half an hour later. The next login has it.
TEST(HalvornMailFlow, TheFirstLoginOfANewInstallationAsksForTheMail) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  std::unique_ptr<DovecotServer> dovecot;
  StartDovecot({}, dovecot);
  if (HasFatalFailure()) return;
  int number = 0;
  for (const char* subject : {"first note", "second note"})
    ASSERT_TRUE(dovecot->AddMessage("alice", "m" + std::to_string(number++),
                                    std::string("From: carol@example.org\r\nTo: alice@example.org"
                                                "\r\nSubject: ") +
                                        subject + "\r\n\r\nHello.\r\n"));
  TempFolder root;
  const std::string home = root.Sub("data");
  std::filesystem::create_directories(home);
  std::string accounts = AccountsFileText(kMailFlowRemotePort);
  const std::string usedLastRun = "InterceptedLastRun=1\r\n";
  ASSERT_NE(accounts.find(usedLastRun), std::string::npos);
  accounts.erase(accounts.find(usedLastRun), usedLastRun.size());
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", accounts));
  // The waits of a loaded machine and the mail passed as it came; the
  // settings file makes this no first run, the switch does.
  ASSERT_TRUE(WriteBuiltInRuleOffFiles(home));
  HalvornRun program(home);
  ASSERT_TRUE(program.StartServing({"-FirstTimeRun"}));

  EXPECT_EQ(OutputLines(RunReader(110).Output),
            (std::vector<std::string>{"LOGIN +OK Successfully logged in.", "STAT 0"}));
  EXPECT_TRUE(program.WaitForLog("Downloaded 2 and deleted 0 messages from alice", 120000))
      << program.LogText();
  std::vector<std::string> second = OutputLines(RunReader(110).Output);
  ASSERT_EQ(second.size(), 5u) << program.LogText();
  EXPECT_EQ(second[0], "LOGIN +OK bob successfully logged in.");
  EXPECT_EQ(second[1], "STAT 3");
  std::sort(second.begin() + 2, second.end());
  EXPECT_EQ(std::vector<std::string>(second.begin() + 2, second.end()),
            (std::vector<std::string>{"SUBJECT Welcome to Halvorn", "SUBJECT first note",
                                      "SUBJECT second note"}));
  EXPECT_EQ(program.Signal(SIGTERM, kFlowStopMs), 0) << program.Output();
  EXPECT_EQ(program.LogText().find("answered Abort"), std::string::npos) << program.LogText();
  RemoveIgnoreRecord(home);
}

// The HTML part of the first message the reader got, as a file; empty when
// there is none.
std::string HtmlPartFile(const ReaderMessage& message, const std::string& path) {
  const std::string html = HtmlPartOf(message.Text);
  if (html.empty()) return {};
  return WriteFileBytes(path, html) ? path : std::string();
}

// Chromium, as a person uses it: the notice's Spam button clicked, the
// confirmation read and shot, "Always prompt" unticked, Yes clicked, the
// categorised page shot; then the Personal button of the same notice, which
// asks nothing now. Prints "tag=value" lines.
constexpr const char* kNoticeClicks = R"PY(
import json, os
chromium, page, shots = sys.argv[2], sys.argv[3], sys.argv[4]
def out(tag, value):
    print(tag + "=" + str(value).replace("\n", " "))
def shoot(b, name, buttons="input[type=submit], button"):
    """The page's picture must not be blank, and every button must lie in
    the viewport with pixels drawn inside it."""
    png = b.screenshot()
    open(os.path.join(shots, name + ".png"), "wb").write(png)
    w, h, pixel = cdp.png_pixels(png)
    out(name + ".colours", len(cdp.colours(pixel, 0, 0, w, h, 4)))
    boxes = b.evaluate("[...document.querySelectorAll(%s)]"
                       ".map(e => { const r = e.getBoundingClientRect();"
                       " return [e.outerHTML.slice(0, 60), r.x, r.y, r.width, r.height]; })"
                       % json.dumps(buttons))
    bad = []
    for what, x, y, bw, bh in boxes:
        inside = bw > 0 and bh > 0 and x >= 0 and y >= 0 and x + bw <= w and y + bh <= h
        if not inside or len(cdp.colours(pixel, x, y, x + bw, y + bh)) < 2:
            bad.append(what)
    out(name + ".buttons", len(boxes)); out(name + ".bad", bad)
with cdp.Browser(chromium, height=1000) as b:
    url = "file://" + page
    b.open(url)
    b.rect('a[href*="Category=8"]')
    shoot(b, "notice", 'a[href*="Category="] img')
    out("spamhost", b.evaluate("new URL(document.querySelector('a[href*=\"Category=8\"]').href).host"))
    # The reader hands the browser the link's address, as a mail reader
    # opens a link.
    b.open(b.evaluate("document.querySelector('a[href*=\"Category=8\"]').href"))
    out("confirm.title", b.evaluate("document.title"))
    out("confirm.fields", b.evaluate("[...document.forms.PromptForm.elements].map(e => e.name).join(',')"))
    out("confirm.text", b.evaluate("document.body.innerText.split('\\n')[0]"))
    shoot(b, "confirm")
    b.click('input[name="AlwaysPrompt"]', navigates=False)
    out("always", b.evaluate("document.querySelector('input[name=\"AlwaysPrompt\"]').checked"))
    b.click('input[name="Response"]')
    out("done.title", b.evaluate("document.title"))
    out("done.text", b.evaluate("document.body.innerText"))
    shoot(b, "done")
    b.open(url)
    b.open(b.evaluate("document.querySelector('a[href*=\"Category=9\"]').href"))
    out("second.title", b.evaluate("document.title"))
    out("second.text", b.evaluate("document.body.innerText"))
)PY";

TEST(HalvornMailFlow, ChromiumCategorisesAMessageThroughItsNotice) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  const std::string chromium = "/usr/bin/chromium";
  if (::access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const std::vector<std::string> spam = CorpusFiles("spam-1");
  if (spam.empty()) GTEST_SKIP() << "the mail corpus is not there";

  std::unique_ptr<DovecotServer> dovecot;
  StartDovecot({spam.front()}, dovecot);
  if (HasFatalFailure()) return;
  TempFolder root;
  std::unique_ptr<HalvornRun> running;
  StartFlowProgram(root, running);
  if (HasFatalFailure()) return;
  HalvornRun& program = *running;
  const std::string home = program.Home();

  const std::vector<ReaderMessage> read = ReadMailFlow();
  ASSERT_EQ(read.size(), 1u) << program.LogText();
  const std::string page = HtmlPartFile(read.front(), root.Sub("message.html"));
  ASSERT_FALSE(page.empty()) << read.front().Text;
  const std::string shots = root.Sub("shots");
  std::filesystem::create_directories(shots);
  const CommandResult clicks =
      RunPythonModule("chromium_pipe", "cdp", kNoticeClicks, {}, {chromium, page, shots});
  ASSERT_EQ(clicks.ExitCode, 0) << clicks.Output << program.LogText();
  std::map<std::string, std::string> v = OutputValues(clicks.Output);
  EXPECT_EQ(v["spamhost"], "127.0.0.1:6173");
  EXPECT_EQ(v["confirm.title"], "Confirmation of Commercial Spam Category") << clicks.Output;
  EXPECT_NE(v["confirm.fields"].find("LinkNonce,CategorizeUrl,"), std::string::npos)
      << v["confirm.fields"];
  EXPECT_EQ(v["always"], "False");
  EXPECT_EQ(v["done.title"], "Category Confirmation") << clicks.Output;
  EXPECT_NE(v["done.text"].find("Commercial Spam"), std::string::npos) << v["done.text"];
  // Prompting is off: the next button goes straight to the categorised
  // page (the one kept for the message).
  EXPECT_EQ(v["second.title"], "Category Confirmation") << clicks.Output;
  // The pictures are not blank; the notice's two buttons and the
  // confirmation's three are in view and drawn (the categorised page has
  // none).
  for (const auto& [shot, buttons] :
       std::vector<std::pair<std::string, std::string>>{{"notice", "2"}, {"confirm", "3"},
                                                        {"done", "0"}}) {
    SCOPED_TRACE(shot);
    EXPECT_GT(std::atoi(v[shot + ".colours"].c_str()), 2);
    EXPECT_EQ(v[shot + ".buttons"], buttons);
    EXPECT_EQ(v[shot + ".bad"], "[]");
  }
  EXPECT_TRUE(program.WaitForLog("categorised as Commercial Spam; queued for the tests", 120000))
      << program.LogText();
  if (const char* keep = std::getenv("HALVORN_KEEP_SHOTS"))
    std::filesystem::copy(shots, keep, std::filesystem::copy_options::overwrite_existing |
                                           std::filesystem::copy_options::recursive);

  EXPECT_EQ(program.Signal(SIGTERM, kFlowStopMs), 0) << program.Output();
  EXPECT_EQ(program.LogText().find("answered Abort"), std::string::npos) << program.LogText();
  RemoveIgnoreRecord(home);
}

}  // namespace
}  // namespace halvorn::test
