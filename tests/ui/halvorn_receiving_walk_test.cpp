// Receiving mail and held mail as a new user meets them, on an X desktop
// of the test's own (Xvfb, openbox, trayer; see halvorn_desktop_support.h),
// worked with the keyboard through xdotool, against a Dovecot in the test's
// network namespace with corpus mail, list mail and an ISO-2022-JP note:
// the first start and fetchmail; list posts held and released under each
// setting of "On Release"; processing switched off and on with held mail.
// Three tests, each a part of the walk from its own data folder (each must
// end within the five minutes a test in a namespace has). poplib reads
// where fetchmail does not. Shots of each step go to the tests' output
// folder "halvorn_receiving_walk".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/files/registry_settings.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "message/mailing_list.h"
#include "message/store/held_row.h"
#include "message/store/repository_test_support.h"
#include "support/configparser_keys.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/test_support.h"
#include "ui/halvorn_desktop_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

constexpr int kWalkWaitMs = 120000;

// A message to alice as her provider delivers it, numbered.
std::string WalkMail(int number, const std::string& from, const std::string& subject,
                     const std::string& body, const std::string& extra = "",
                     const std::string& type = "text/plain; charset=us-ascii") {
  return kNumberHeader + std::to_string(number) + "\r\nDelivered-To: alice@example.test\r\n" +
         extra + "From: " + from + "\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 3 Mar 2026 09:00:00 +0000\r\nMessage-ID: <walk-" +
         std::to_string(number) + "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
         "\r\n\r\n" + body;
}

// A post of a mailing list of lists.example.org from a member, with the
// list's bounce address as Sender, as Mailman sends it.
std::string WalkListPost(int number, const std::string& list, const std::string& member,
                         const std::string& subject) {
  return WalkMail(number, member, subject, "Our next meeting is on Thursday evening.\r\n",
                  "Sender: " + list + "-bounces@lists.example.org\r\nList-Id: " + list +
                      " players <" + list + ".lists.example.org>\r\nList-Post: <mailto:" + list +
                      "@lists.example.org>\r\nX-BeenThere: " + list +
                      "@lists.example.org\r\nPrecedence: list\r\n",
                  "text/plain; charset=us-ascii");
}

// The headers of the corpus's fork.xent.com posts of Mailman 1.1
// (easy-ham-2/00804) and ILUG-Social's (easy-ham-2/00026).
std::string WalkForkPost(int number) {
  return WalkMail(number, "Gordon Mohr <gojomo@example.org>", "Re: DBS Recommendations?",
                  "I would look at the one with the longer warranty.\r\n",
                  "Sender: fork-admin@xent.com\r\nErrors-To: fork-admin@xent.com\r\n"
                  "X-Mailman-Version: 1.1\r\nPrecedence: bulk\r\n"
                  "List-Id: Friends of Rohit Khare <fork.xent.com>\r\n"
                  "X-Beenthere: fork@spamassassin.taint.org\r\n");
}
std::string WalkSocialPost(int number) {
  return WalkMail(number, "Padraig <padraig@example.ie>",
                  "Re: [ILUG-Social] Re: [ILUG] Formatting a windows partition from Linux",
                  "Pints on Friday, as always.\r\n",
                  "Sender: social-admin@linux.ie\r\nErrors-To: social-admin@linux.ie\r\n"
                  "X-Mailman-Version: 1.1\r\nPrecedence: bulk\r\n"
                  "List-Id: Irish Linux Users' Group social events <social.linux.ie>\r\n"
                  "X-Beenthere: social@linux.ie\r\n");
}

// A note in ISO-2022-JP, as Japanese mail programs send it (subject in an
// encoded word, text 7-bit).
std::string WalkJisNote(int number) {
  return WalkMail(number, "Taro <taro@example.jp>", "=?ISO-2022-JP?B?GyRCMnE1RCROJCo0aiQkGyhC?=",
                  "\x1b$B$h$m$7$/$*4j$$$7$^$9!#\x1b(B\r\n"
                  "\x1b$B2q5D$OL@F|$N8a8e;0;~$+$i$G$9!#\x1b(B\r\n",
                  "", "text/plain; charset=iso-2022-jp");
}

// A corpus message of the group, numbered; empty when the corpus lacks it.
std::string WalkCorpus(int number, const std::string& group, const std::string& name) {
  for (const std::string& path : CorpusFiles(group))
    if (path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0)
      return kNumberHeader + std::to_string(number) + "\r\n" + MailboxText(path);
  ADD_FAILURE() << group << "/" << name << " is not in the corpus";
  return {};
}

// One reader session (poplib, as bob on port 110): every message retrieved
// and deleted; answers the texts. The login may be held while the program
// fetches.
std::vector<std::string> WalkReadAll() {
  const CommandResult run = RunCommand(
      {PythonPath(), "-c",
       R"PY(
import binascii, poplib, sys
p = poplib.POP3("127.0.0.1", 110, timeout=300)
p.user("bob")
p.pass_("secret")
count = p.stat()[0]
for n in range(1, count + 1):
    text = b"".join(l + b"\r\n" for l in p.retr(n)[1])
    print(binascii.hexlify(text).decode())
    p.dele(n)
p.quit()
)PY"},
      {}, 400000);
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  std::vector<std::string> texts;
  for (const std::string& line : OutputLines(run.Output)) texts.push_back(BytesFromHex(line));
  return texts;
}

// One fetchmail run with the README's poll line (the port: 110 in the
// namespace); each message delivered is one text. Its output is appended to
// `outputs`.
std::vector<std::string> WalkFetchmail(const std::string& work, std::string& outputs) {
  std::filesystem::create_directories(work + "/mail");
  const std::string rc = work + "/fetchmailrc";
  WriteFileBytes(rc, "poll 127.0.0.1 protocol pop3 port 110 user bob password secret sslproto ''\n");
  ::chmod(rc.c_str(), 0600);
  const CommandResult run = RunCommand(
      {"env", "FETCHMAILHOME=" + work, "fetchmail", "-N", "-f", rc, "--pidfile", work + "/pid",
       "--mda", PythonPath() + " " + DataPath("mda_writer.py") + " " + work + "/mail"},
      {}, 400000);
  // 0: mail fetched; 1: none.
  EXPECT_LE(run.ExitCode, 1) << run.Output;
  outputs += run.Output;
  std::vector<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(work + "/mail")) {
    texts.push_back(ReadFileBytes(entry.path().string()));
    std::filesystem::remove(entry.path());
  }
  return texts;
}

// Python's email: the HTML part of the message, decoded in the charset it
// declares, holds what the sender's text of its plain part says in its
// charset (tags, entities and the run of blanks aside): "same", or what
// differs.
std::string WalkHtmlReadsAsPlain(const std::string& message) {
  const CommandResult run = RunPython(R"PY(
import email, html, re, sys
m = email.message_from_bytes(bytes.fromhex(sys.stdin.read().strip()))
plain = next(p for p in m.walk() if p.get_content_type() == "text/plain")
page = next(p for p in m.walk() if p.get_content_type() == "text/html")
want = plain.get_payload(decode=True).decode(plain.get_content_charset())
# The sender's text, before the notice the program adds after it (and the
# frame lines of the notice).
lines = []
for line in want.splitlines():
    if "Begin_Quorvantis_Information" in line:
        break
    lines.append(line)
want = "\n".join(l for l in lines if any(c.isalpha() for c in l))
got = page.get_payload(decode=True).decode(page.get_content_charset())
got = html.unescape(re.sub(r"<[^>]*>", " ", got))
want = " ".join(want.split())
got = " ".join(got.split())
print("same" if want in got else "%r / %r" % (want, got))
)PY",
                                      HexOf(message));
  return TrimText(run.Output);
}

// The values of a section of a rules or settings file, by configparser's
// rules (the program's files as a user reads them).
std::map<std::string, std::string> WalkSection(const std::string& path,
                                               const std::string& section) {
  std::map<std::string, std::string> values;
  const std::string prefix = section + "|";
  for (const auto& [key, value] : ConfigparserKeys(path))
    if (key.rfind(prefix, 0) == 0) values[key.substr(prefix.size())] = value;
  return values;
}

// The known mailing lists the rules file holds, each read back as the
// program reads it.
std::vector<std::unique_ptr<TMailingList>> WalkKnownLists(const std::string& home) {
  std::vector<std::unique_ptr<TMailingList>> lists;
  for (const auto& [key, value] : WalkSection(home + "/QuorRules.txt", "MailingLists")) {
    auto list = std::make_unique<TMailingList>();
    list->FromCommaText(value);
    lists.push_back(std::move(list));
  }
  return lists;
}

// The entries of a phrase list of the rules file, lower case.
std::set<std::string> WalkPhrases(const std::string& home, const std::string& list) {
  std::set<std::string> phrases;
  for (const auto& [key, value] : WalkSection(home + "/QuorRules.txt", list)) {
    if (key.find_first_not_of("0123456789") != std::string::npos) continue;
    TStringList item;
    item.SetCommaText(value);
    phrases.insert(LowerCase1252(item.Values("Phrase")));
  }
  return phrases;
}

// A data folder after the first start (made offscreen), with the README's
// accounts, in Power User mode, bulk mail of lists the user has not
// subscribed to counted as spam, "On Release" set to `onRelease` (as the
// file keeps it: "y" prompt, "n" never, "u" without prompting), and the
// viewer sorted by subject. Empty when it could not be made.
std::string WalkDataFolder(TempFolder& root, const std::string& onRelease) {
  const std::string home = DisplayDataFolder(root, "");
  if (home.empty()) return {};
  const std::string settingsPath = home + "/QuorSettings.txt";
  TQuorIniFile settings(settingsPath);
  settings.WriteInteger("MainForm", "Mode", 2);
  settings.SaveToFile(settingsPath);
  const std::string rulesPath = home + "/QuorRules.txt";
  TQuorIniFile rules(rulesPath);
  rules.WriteString("ProcessingOptions", "PromptReleaseFromPendhold", onRelease);
  rules.WriteString("Action-Quorvantis Action", "OnlySubscribedBulk", "1");
  rules.SaveToFile(rulesPath);
  ScopedEnv env("HALVORN_HOME", home);
  ResetFolderCachesForTests();
  RegWriteInteger("Interface\\TViewPendholdForm", "Sort", 6);
  ResetFolderCachesForTests();
  return home;
}

// A value of the side record of the held message with the number; empty
// when there is none.
std::string WalkSideRecordValue(const std::string& home, int number, const std::string& key) {
  ScopedEnv env("HALVORN_HOME", home);
  ResetFolderCachesForTests();
  std::string value;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(GetPendholdDir(kSingleUserName), error)) {
    const std::string text = ReadFileBytes(entry.path().string());
    if (entry.path().extension() != ".eml" || MessageNumber(text) != number) continue;
    const std::string id = FilePropertiesOf(text).Values("ContentId");
    TStringList record;
    record.SetText(ReadFileBytes(GetInstallDir() + "/EmailInfo/" + id + ".dat"));
    value = record.Values(key);
  }
  ResetFolderCachesForTests();
  return value;
}

// The held messages' rows, by number, as their files keep them.
std::map<int, THeldRow> WalkHeldRows(const std::string& home) {
  ScopedEnv env("HALVORN_HOME", home);
  ResetFolderCachesForTests();
  std::map<int, THeldRow> rows;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(GetPendholdDir(kSingleUserName), error)) {
    if (entry.path().extension() != ".eml") continue;
    const std::string text = ReadFileBytes(entry.path().string());
    const std::optional<THeldRow> row =
        ParseHeldRow(FilePropertiesOf(text).Values(kPropHeldRow));
    if (row) rows[MessageNumber(text)] = *row;
  }
  ResetFolderCachesForTests();
  return rows;
}

class HalvornReceivingWalk : public HalvornDesktop {
 protected:
  HalvornReceivingWalk() : HalvornDesktop("halvorn_receiving_walk") {}

  // What the reader got, by number (each text kept once; the count of each).
  void Got(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      const int number = MessageNumber(text);
      ++FCount[number];
      FRead[number] = text;
    }
  }
  // Reads (poplib) until the reader has every one of the numbers.
  void ReadUntil(HalvornRun& program, const std::vector<int>& numbers) {
    EXPECT_TRUE(Eventually(
        [&] {
          Got(WalkReadAll());
          for (const int number : numbers)
            if (FCount[number] == 0) return false;
          return true;
        },
        kWalkWaitMs * 3))
        << program.LogText();
  }
  // Adds the messages to Dovecot; keeps their texts as Dovecot serves them.
  void Serve(std::unique_ptr<DovecotServer>& dovecot, const std::map<int, std::string>& mail) {
    for (const auto& [number, text] : mail)
      ASSERT_TRUE(dovecot->AddMessage("alice", "m" + std::to_string(100 + number), text));
    for (const ServerMessage& message : DovecotMessages())
      FServed[MessageNumber(message.Text)] = message.Text;
  }
  // The main window shown from the tray icon and active.
  std::string ShowWindow() {
    std::string window;
    if (MainWindow().empty()) ClickIcon(1);
    EXPECT_TRUE(Eventually([&] { return !(window = MainWindow()).empty(); }, kDisplayWaitMs));
    if (window.empty()) return {};
    RunCommand({"xdotool", "windowactivate", "--sync", window}, {}, 20000);
    EXPECT_TRUE(Eventually([&] { return ActiveWindow() == window; }, kDisplayWaitMs));
    return window;
  }
  // The Pendhold viewer opened from the Status tab by the keyboard: "&Mode"
  // takes the focus to its chosen mode (Alt+M), and "Pendhold" comes before
  // it in the tab order.
  std::string OpenViewer() {
    if (ShowWindow().empty()) return {};
    PressKeys({"alt+m", "shift+Tab", "space"});
    EXPECT_TRUE(WaitForActiveTitle("The Pendhold"));
    const std::vector<std::string> found = VisibleWindows("The Pendhold");
    return found.empty() ? "" : found.front();
  }

  // The first item of the viewer (the list has the focus) marked Personal
  // (Ctrl+Alt+P, "Categorize Selected Email as ...", "Personal") and
  // released (Ctrl+R), with `prompt` through the dialog's OK.
  void ReleaseFirst(HalvornRun& program, bool prompt) {
    PressKeys({"ctrl+alt+p"});
    if (prompt) Shot("release-marked-personal");
    PressKeys({"ctrl+r"});
    if (!prompt) return;
    ASSERT_TRUE(WaitForActiveTitle("Release email from the Pendhold")) << program.LogText();
    Shot("release-dialog");
    PressKeys({"Return"});
  }
  // The viewer refreshes its pages half a second after a released row has
  // left the list, and that refresh leaves the Options page for the first
  // one: keys meant for the Options page wait until it has come. The release
  // ends on a helper thread, which then has the main thread start the timer,
  // and on a loaded machine each step comes late: so after the old margin of
  // three seconds the wait is for the whole program to rest for longer than
  // the timer's half second, its main thread asleep at both ends of the
  // stretch and no processor time taken by any thread within it.
  static void LetTheViewerRefresh(pid_t pid) {
    const auto readings = [pid] {
      const auto fields = [](const std::string& stat, std::string& state) {
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos) return std::string();
        std::istringstream in(stat.substr(end + 2));
        std::string skip, user, system;
        in >> state;
        for (int i = 0; i < 10; ++i) in >> skip;
        in >> user >> system;
        return user + " " + system;
      };
      const std::string proc = "/proc/" + std::to_string(pid);
      std::string mainState, processState;
      const std::string mainTimes =
          fields(ReadFileBytes(proc + "/task/" + std::to_string(pid) + "/stat"), mainState);
      const std::string processTimes = fields(ReadFileBytes(proc + "/stat"), processState);
      return std::make_pair(mainState, mainTimes + " " + processTimes);
    };
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(Eventually(
        [&] {
          const auto before = readings();
          std::this_thread::sleep_for(std::chrono::milliseconds(700));
          const auto after = readings();
          return before.first == "S" && after.first == "S" && before.second == after.second;
        },
        kDisplayWaitMs))
        << "the program never rested after the release";
  }
  // Escape with the focus away from the list closes the viewer.
  void CloseViewer() {
    PressKeys({"Escape"});
    EXPECT_TRUE(
        Eventually([&] { return VisibleWindows("The Pendhold").empty(); }, kDisplayWaitMs));
    Shot("viewer-closed");
  }

  std::map<int, int> FCount;
  std::map<int, std::string> FRead;
  std::map<int, std::string> FServed;
};

// The walk's desktop, Dovecot and DNS in the test's namespace; a skip text
// when something is missing.
#define HALVORN_WALK_SET_UP()                                                              \
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);                                                  \
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";                     \
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";                 \
  if (CorpusFiles("spam-1").size() < 10) GTEST_SKIP() << "no mail corpus";                 \
  if (const std::string skip = StartDesktop(); !skip.empty()) GTEST_SKIP() << skip;        \
  PrivateNetworkDns dns({"mx-host=example.test,mail.example.test,10",                      \
                         "host-record=mail.example.test,127.0.0.1"});                      \
  ASSERT_TRUE(dns.Ok()) << dns.Error();                                                    \
  std::unique_ptr<DovecotServer> dovecot = AlicesDovecot();                                \
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error()

// 1. The first start: the wizard and the account typed in the window;
// fetchmail, with the README's poll line, reads: its first login answers at
// once with what was fetched (the welcome waits for the next), the next ones
// have the mail; the ISO-2022-JP note's HTML copy reads as its text.
TEST_F(HalvornReceivingWalk, FirstStartFetchmailAndAJapaneseNote) {
  if (RunCommand({"fetchmail", "--version"}).ExitCode < 0) GTEST_SKIP() << "no fetchmail";
  HALVORN_WALK_SET_UP();
  Serve(dovecot, {{1, WalkMail(1, "Carol <carol@pals.example>", "Seeds",
                               "Shall I bring the tomato seeds on Saturday?\r\n")},
                  // Personal mail of the corpus (no list, judged ham).
                  {2, WalkCorpus(2, "easy-ham-1", "/00101.eml")},
                  {3, WalkJisNote(3)}});
  if (HasFatalFailure()) return;
  const std::string home = FRoot.Sub("data");
  HalvornRun program(home);
  ASSERT_TRUE(program.StartOn(FDisplay));
  ASSERT_FALSE(WaitForActiveWizard(program).empty());
  AnswerTheWizardAndTypeTheAccount(program, home);
  if (HasFatalFailure()) return;
  const std::string work = FRoot.Sub("fetchmail");
  std::string outputs;
  const std::vector<std::string> first = WalkFetchmail(work, outputs);
  Got(first);
  EXPECT_LT(first.size(), 3u) << outputs;
  EXPECT_TRUE(Eventually(
      [&] {
        Got(WalkFetchmail(work, outputs));
        return (FCount[1] && FCount[2] && FCount[3] && FCount[-1]) || !program.Running();
      },
      kWalkWaitMs))
      << outputs << program.LogText();
  Shot("1-fetchmail-read");
  for (int number = 1; number <= 3; ++number) EXPECT_EQ(FCount[number], 1) << number;
  EXPECT_EQ(FCount[-1], 1) << "the welcome";
  EXPECT_EQ(WalkHtmlReadsAsPlain(FRead[3]), "same") << FRead[3];
  EXPECT_EQ(program.Signal(SIGTERM, kWalkWaitMs), 0) << program.Output();
  RemoveIgnoreRecord(home);
}

// 2. After the first start, in the tray: three posts of three new mailing
// lists, each from a member with the list's bounce address as Sender, are
// held (bulk mail of lists the user has not subscribed to counts as spam);
// each held row carries its spam figure; the viewer (sorted by subject) by
// the keyboard releases one under each setting of "On Release": "Prompt"
// (the dialog, OK), "Whitelist senders etc without prompting", "Never".
// The reader gets each once; no list's own address is approved, and the
// first two lists are whitelisted by the releases that named them, the
// third not.
TEST_F(HalvornReceivingWalk, ListPostsReleasedUnderEachSetting) {
  HALVORN_WALK_SET_UP();
  const std::string home = WalkDataFolder(FRoot, "y");
  ASSERT_FALSE(home.empty());
  Serve(dovecot, {{1, WalkListPost(1, "chess", "Anna <anna@players.example>", "aaa Chess openings")},
                  {2, WalkListPost(2, "bridge", "Bert <bert@players.example>", "bbb Bridge bids")},
                  {3, WalkListPost(3, "go", "Chen <chen@players.example>", "ccc Go problems")}});
  if (HasFatalFailure()) return;
  HalvornRun program(home);
  ASSERT_TRUE(program.StartOn(FDisplay));
  ASSERT_TRUE(program.WaitForLog("Start-up done")) << program.LogText();
  // After the first start the program starts in the tray.
  EXPECT_TRUE(Eventually([&] { return !IconWindow().empty(); }, kDisplayWaitMs));
  EXPECT_TRUE(MainWindow().empty());
  Shot("2-started-in-the-tray");
  ReadUntil(program, {});
  EXPECT_TRUE(Eventually([&] { return WalkHeldRows(home).size() == 3; }, kWalkWaitMs))
      << program.LogText();
  // Each row carries its figure, as the file's category header does.
  for (const auto& [number, row] : WalkHeldRows(home)) {
    EXPECT_TRUE(row.HasSpamProb) << number;
    EXPECT_FALSE(row.SpamProb.empty()) << number;
  }
  ASSERT_FALSE(ShowWindow().empty());
  // "Prompt": the first (by subject) released with the dialog's OK.
  ASSERT_FALSE(OpenViewer().empty()) << program.LogText();
  Shot("3-viewer-with-figures");
  ReleaseFirst(program, true);
  EXPECT_TRUE(Eventually([&] { return WalkHeldRows(home).size() == 2; }, kWalkWaitMs));
  // "Whitelist senders etc without prompting" on the Options page; the
  // viewer closed (Escape away from the list) and opened again.
  LetTheViewerRefresh(program.Pid());
  PressKeys({"alt+o", "alt+w"});
  Shot("4-options-whitelist-without-prompting");
  CloseViewer();
  ASSERT_FALSE(OpenViewer().empty()) << program.LogText();
  ReleaseFirst(program, false);
  EXPECT_TRUE(Eventually([&] { return WalkHeldRows(home).size() == 1; }, kWalkWaitMs));
  // "Never whitelist senders etc.", left of the one chosen.
  LetTheViewerRefresh(program.Pid());
  PressKeys({"alt+o", "alt+w", "Left", "space"});
  Shot("5-options-never");
  CloseViewer();
  ASSERT_FALSE(OpenViewer().empty()) << program.LogText();
  ReleaseFirst(program, false);
  EXPECT_TRUE(Eventually([&] { return WalkHeldRows(home).empty(); }, kWalkWaitMs));
  ReadUntil(program, {1, 2, 3});
  Shot("6-all-released");
  EXPECT_EQ(program.Signal(SIGTERM, kWalkWaitMs), 0) << program.Output();
  RemoveIgnoreRecord(home);

  for (int number = 1; number <= 3; ++number) EXPECT_EQ(FCount[number], 1) << number;
  const std::set<std::string> approved = WalkPhrases(home, "{Approved Senders}");
  for (const char* never :
       {"chess-bounces@lists.example.org", "bridge-bounces@lists.example.org",
        "go-bounces@lists.example.org", "chess@lists.example.org", "bridge@lists.example.org"})
    EXPECT_EQ(approved.count(never), 0u) << never;
  EXPECT_EQ(approved.count("anna@players.example"), 1u);
  EXPECT_EQ(approved.count("bert@players.example"), 1u);
  EXPECT_EQ(approved.count("chen@players.example"), 0u);
  std::map<std::string, TTrite> subscribed;
  for (const auto& list : WalkKnownLists(home)) subscribed[list->GetListId()] = list->Subscribed();
  EXPECT_EQ(subscribed["chess.lists.example.org"], kTriteYes);
  EXPECT_EQ(subscribed["bridge.lists.example.org"], kTriteYes);
  EXPECT_NE(subscribed["go.lists.example.org"], kTriteYes);
}

// 3. A fork.xent.com post, an ILUG-Social post and corpus spam are held:
// the ILUG-Social post's list is its own, not fork.xent.com's. "Process
// using Halvorn" unticked with them held (Yes to the question): their
// server copies come again, unprocessed, then new mail; a restart; ticked
// again, new mail is processed. Every message reaches the reader once,
// those of the time processing was off as Dovecot serves them.
TEST_F(HalvornReceivingWalk, ProcessingOffAndOnWithHeldMail) {
  HALVORN_WALK_SET_UP();
  const std::string home = WalkDataFolder(FRoot, "u");
  ASSERT_FALSE(home.empty());
  Serve(dovecot, {{1, WalkForkPost(1)},
                  {2, WalkSocialPost(2)},
                  {3, WalkCorpus(3, "spam-1", "/00004.eml")}});
  if (HasFatalFailure()) return;
  {
    HalvornRun program(home);
    ASSERT_TRUE(program.StartOn(FDisplay));
    ASSERT_TRUE(program.WaitForLog("Start-up done")) << program.LogText();
    ReadUntil(program, {});
    EXPECT_TRUE(Eventually([&] { return WalkHeldRows(home).size() == 3; }, kWalkWaitMs))
        << program.LogText();
    const std::string forkList = WalkSideRecordValue(home, 1, "MailListId");
    const std::string socialList = WalkSideRecordValue(home, 2, "MailListId");
    EXPECT_FALSE(forkList.empty());
    EXPECT_FALSE(socialList.empty());
    EXPECT_NE(forkList, socialList);
    ASSERT_FALSE(ShowWindow().empty());
    // The Accounts tab (Alt+A twice: the Status tab's "&Advanced" first),
    // the POP account's address box, then five on to "Process using
    // Halvorn".
    PressKeys({"alt+a", "alt+a", "alt+e", "Tab", "Tab", "Tab", "Tab", "Tab"});
    Shot("7-process-using-halvorn");
    PressKeys({"space"});
    ASSERT_TRUE(WaitForActiveTitle("(Halvorn)  Confirm")) << program.LogText();
    Shot("8-delete-the-local-copies");
    PressKeys({"alt+y"});
    EXPECT_TRUE(Eventually(
        [&] {
          return ReadFileBytes(home + "/QuorAccounts.txt").find("ProcessUsingQuor=0") !=
                 std::string::npos;
        },
        kWalkWaitMs));
    EXPECT_TRUE(WalkHeldRows(home).empty());
    Serve(dovecot, {{4, WalkMail(4, "Dan <dan@pals.example>", "Kayak", "Paddling at ten.\r\n")}});
    if (HasFatalFailure()) return;
    ReadUntil(program, {1, 2, 3, 4});
    EXPECT_EQ(program.Signal(SIGTERM, kWalkWaitMs), 0) << program.Output();
    RemoveIgnoreRecord(home);
  }
  {
    // A restart: still unprocessed; ticked again, processed.
    Serve(dovecot, {{5, WalkMail(5, "Eve <eve@pals.example>", "Quiz", "Quiz night is on.\r\n")}});
    if (HasFatalFailure()) return;
    HalvornRun program(home);
    ASSERT_TRUE(program.StartOn(FDisplay));
    ASSERT_TRUE(program.WaitForLog("Start-up done")) << program.LogText();
    ReadUntil(program, {5});
    ASSERT_FALSE(ShowWindow().empty());
    PressKeys({"alt+a", "alt+a", "alt+e", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
    Shot("9-processed-again");
    EXPECT_TRUE(Eventually(
        [&] {
          return ReadFileBytes(home + "/QuorAccounts.txt").find("ProcessUsingQuor=1") !=
                 std::string::npos;
        },
        kWalkWaitMs));
    Serve(dovecot,
          {{6, WalkMail(6, "Fay <fay@pals.example>", "Tea", "Tea at four, as usual.\r\n")}});
    if (HasFatalFailure()) return;
    ReadUntil(program, {6});
    EXPECT_EQ(program.Signal(SIGTERM, kWalkWaitMs), 0) << program.Output();
    RemoveIgnoreRecord(home);
  }
  for (int number = 1; number <= 6; ++number) EXPECT_EQ(FCount[number], 1) << number;
  for (int number = 1; number <= 5; ++number)
    EXPECT_EQ(FRead[number], FServed[number]) << number;
  EXPECT_NE(FRead[6].find("\r\nX-Quor-"), std::string::npos) << FRead[6];
  // The lists as the program saved them: the two posts' lists apart.
  std::set<std::string> ids;
  for (const auto& list : WalkKnownLists(home)) ids.insert(list->GetListId());
  EXPECT_EQ(ids.count("social.linux.ie"), 1u);
  EXPECT_EQ(ids.count("fork.xent.com"), 1u);
}

}  // namespace
}  // namespace halvorn::test
