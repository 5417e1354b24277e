// The help pages: every page a help request can name exists, the pages'
// links stay within the set (Python's html.parser reads each), the install
// writes them once, the link server serves the same bytes without a key and
// nothing else under "/Help/", and the browser gets the page as a file
// address (a recording xdg-open first on PATH).
#include "ui/help/help_pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QUrl>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/app/processes.h"
#include "foundation/files/install_folders.h"
#include "foundation/threads/heartbeat.h"
#include "message/link_key.h"
#include "platform/qt_test_app.h"
#include "processing/link/link_server.h"
#include "processing/link/serving_client.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

// Listed in the order of the mode numbers the rows below use: 0 is "Lite", 1 is "Advanced" and 2
// is "PowerUser".
const char* const kHelpModeFolders[] = {"Lite", "Advanced", "PowerUser"};

// The pages every mode has, one per tab or tab page.
const char* const kHelpTabPages[] = {
    "StatusTab.htm", "SendingTab.htm", "ReceivingTab.htm", "RulesTab\\Default.htm",
    "AccountsTab\\Default.htm", "AccountsTab\\WebmailAccountsTab.htm", "ServerTab\\Default.htm",
    "ClientTab\\Default.htm", "LogTab.htm", "ProtectionTab\\SpamTab.htm",
    "ProtectionTab\\SecurityTab.htm", "ProtectionTab\\SendersTab.htm",
    "ProtectionTab\\SubjectLinesTab.htm", "ProtectionTab\\EmailContentTab\\Default.htm",
    "ProtectionTab\\EmailContentTab.htm"};

// Gives each test a home folder of its own, so an install in one test cannot satisfy a check in
// another.
class HelpPagesTest : public ::testing::Test {
 protected:
  // The caches are emptied once HALVORN_HOME is set; a folder remembered from an earlier test
  // would otherwise send the install there.
  HelpPagesTest() : FHome("HALVORN_HOME", FRoot.Sub("home")) { ResetFolderCachesForTests(); }
  // This body runs before the members go, so nothing may look up a folder between the reset and
  // the end of FHome, or the temporary path would be cached again.
  ~HelpPagesTest() override { ResetFolderCachesForTests(); }
  // Must stay declared above FHome: members are initialised in this order, and FHome's value comes
  // from FRoot.Sub.
  test::TempFolder FRoot;
  test::ScopedEnv FHome;
};

TEST_F(HelpPagesTest, EveryRequestNamesAPageOfTheSet) {
  // The set adds up to 54 pages: these 3, 6 wizard pages, and 15 tab pages in each of 3 mode
  // folders.
  std::set<std::string> expected = {"index.htm", "html\\Help\\Winsock.htm",
                                    "html\\Help\\Categorize.htm"};
  for (int i = 1; i <= 6; ++i)
    expected.insert("html\\Dialogues\\InstallWizard" + std::to_string(i) + ".htm");
  for (const char* mode : kHelpModeFolders)
    for (const char* page : kHelpTabPages)
      expected.insert(std::string("html\\Help\\") + mode + "\\" + page);
  // A set alone would swallow a page listed twice, so the result of each insert is checked as
  // well.
  std::set<std::string> built;
  for (const THelpPage& page : HelpPages()) {
    EXPECT_TRUE(built.insert(page.Path).second) << "twice: " << page.Path;
    EXPECT_FALSE(page.Title.empty()) << page.Path;
  }
  // Equality works both ways: a page missing from the set fails, and so does one added without
  // being listed here.
  EXPECT_EQ(built, expected);
  EXPECT_EQ(HelpPages().front().Path, kHelpContentsPage);

  // A context with a page of its own wins over the tab: 4 to 9 are the wizard's steps, so 6 gives
  // InstallWizard3 although "R&ules" is the tab. Context 1 gives no page even on "&Log". With 0,
  // or an unknown number such as 12345, the tab decides. Captions match with or without their "&",
  // and an unknown tab or protection page gives an empty name.
  const struct {
    int Context;
    const char* Tab;
    const char* Protection;
    int Mode;
    const char* Page;
  } rows[] = {
      {1, "&Log", "", 2, ""},
      {2, "&Status", "", 0, "html\\Help\\Winsock.htm"},
      {3, "", "", 0, "html\\Help\\Lite\\AccountsTab\\WebmailAccountsTab.htm"},
      {4, "", "", 1, "html\\Dialogues\\InstallWizard1.htm"},
      {6, "R&ules", "", 2, "html\\Dialogues\\InstallWizard3.htm"},
      {9, "", "", 0, "html\\Dialogues\\InstallWizard6.htm"},
      {0, "R&ules", "", 1, "html\\Help\\Advanced\\RulesTab\\Default.htm"},
      {0, "Status", "", 2, "html\\Help\\PowerUser\\StatusTab.htm"},
      {0, "&Log", "", 2, "html\\Help\\PowerUser\\LogTab.htm"},
      {0, "Sen&ding", "", 0, "html\\Help\\Lite\\SendingTab.htm"},
      {0, "&Protection", "S&PAM", 1, "html\\Help\\Advanced\\ProtectionTab\\SpamTab.htm"},
      {0, "&Protection", "Subject &Lines", 0, "html\\Help\\Lite\\ProtectionTab\\SubjectLinesTab.htm"},
      {0, "&Protection", "LiteUnwantedPhrasesTabSheet", 0,
       "html\\Help\\Lite\\ProtectionTab\\EmailContentTab.htm"},
      {0, "&Protection", "Something else", 0, ""},
      {0, "&Help", "", 0, ""},
      {12345, "&Client", "", 2, "html\\Help\\PowerUser\\ClientTab\\Default.htm"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.Context) + " " + row.Tab + " " + row.Protection);
    // HelpPageForTab knows nothing of the mode; the mode number passed here picks the folder, as
    // "&Log" with 2 gives PowerUser\LogTab.htm.
    const std::string page =
        HelpPageForContext(row.Context, HelpPageForTab(row.Tab, row.Protection), row.Mode);
    EXPECT_EQ(page, row.Page);
    // An empty name stands for the contents page here, so each row must end at a page that exists.
    EXPECT_NE(FindHelpPage(page.empty() ? kHelpContentsPage : page), nullptr);
  }
  // A mode's page for a tab that mode hides points to a mode that shows it.
  const THelpPage* hidden = FindHelpPage("html/Help/Lite/LogTab.htm");
  ASSERT_NE(hidden, nullptr);
  EXPECT_NE(hidden->Html.find("Power User mode"), std::string::npos);
  // The three "../" climb from html/Help/Lite to the root of the set. Being relative, the link
  // works from a file and below "/Help/" alike.
  EXPECT_NE(hidden->Html.find("href=\"../../../html/Help/PowerUser/LogTab.htm\""), std::string::npos);
  EXPECT_EQ(hidden->Html.find("<script"), std::string::npos);
}

TEST_F(HelpPagesTest, InstalledOnceAndEveryLinkResolvesWithinTheSet) {
  ASSERT_EQ(InstallHelpPages(), "");
  for (const THelpPage& page : HelpPages())
    EXPECT_EQ(test::ReadFileBytes(HelpPageFile(page.Path)), page.Html) << page.Path;
  // A second install writes nothing; a changed page is put right.
  const std::string status = HelpPageFile("html\\Help\\Lite\\StatusTab.htm");
  // The inode number tells whether the file was replaced: writing a new file over the old name
  // would change it.
  struct stat before {};
  ASSERT_EQ(::stat(status.c_str(), &before), 0);
  const std::string winsock = HelpPageFile("html\\Help\\Winsock.htm");
  // Only this page is damaged, so the next install has one page to repair and the status page to
  // leave alone.
  ASSERT_TRUE(test::WriteFileBytes(winsock, "changed"));
  ASSERT_EQ(InstallHelpPages(), "");
  struct stat after {};
  ASSERT_EQ(::stat(status.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(test::ReadFileBytes(winsock), FindHelpPage("html/Help/Winsock.htm")->Html);

  // Python reads every page: a title, no script, and each link or picture a
  // file of the set (fragments and queries aside).
  const test::CommandResult result = test::RunPython(R"PY(
import os, sys, html.parser, urllib.parse
root = sys.stdin.read().strip()
files = set()
for base, dirs, names in os.walk(root):
    for name in names:
        files.add(os.path.relpath(os.path.join(base, name), root))
class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.title = ""; self.intitle = False; self.links = []; self.scripts = 0
    def handle_starttag(self, tag, attrs):
        if tag == "title": self.intitle = True
        if tag == "script": self.scripts += 1
        for k, v in attrs:
            if k in ("href", "src"): self.links.append(v)
    def handle_endtag(self, tag):
        if tag == "title": self.intitle = False
    def handle_data(self, data):
        if self.intitle: self.title += data
bad = []
for name in sorted(files):
    if not name.endswith((".htm", ".html")): continue
    page = Page(); page.feed(open(os.path.join(root, name), encoding="utf-8").read())
    if not page.title.strip(): bad.append(name + ": no title")
    if page.scripts: bad.append(name + ": script")
    for link in page.links:
        parts = urllib.parse.urlsplit(link)
        if parts.scheme or parts.netloc:
            bad.append(name + ": leaves the set: " + link); continue
        target = os.path.normpath(os.path.join(os.path.dirname(name), urllib.parse.unquote(parts.path)))
        if target not in files: bad.append(name + ": broken " + link)
print(len(files)); print("\n".join(bad))
)PY",
                                                    HelpFolder());
  // The one extra file is the wildcards page, installed beside the set but not in HelpPages().
  // With 54 pages Python prints "55", then an empty line because the fault list is empty; a fault
  // would appear in that line's place.
  EXPECT_EQ(result.Output, std::to_string(HelpPages().size() + 1) + "\n\n");
}

TEST_F(HelpPagesTest, TheLinkServerServesThePagesAndNothingElseUnderHelp) {
  test::ServingApp();
  ASSERT_EQ(InstallHelpPages(), "");
  // A key is in force while the client below sends none, so a 200 shows that help pages are served
  // without it.
  SetLinkKeyForTesting("0123456789abcdef0123456789abcdef");
  TCategorizeHttpServer server;
  // Port 0 lets the system choose a free port; BoundPort gives the number once the server is
  // active.
  server.SetPort(0);
  server.HelpPages = [](const std::string& name) { return ServedHelpPage(name); };
  ASSERT_EQ(server.SetActive(true), "");
  // http.client sends each path as written, where a browser would first resolve the "..". The
  // server therefore sees the dots itself, and must answer 404 even for a path that would resolve
  // to index.htm. HEAD must return no body but still give the page's full size as Content-Length.
  const test::CommandResult result = test::RunWhileServing(
      {test::PythonPath(), "-c", R"PY(
import http.client, os, sys
port, root = int(sys.argv[1]), sys.argv[2]
def get(method, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body, r.getheader("Content-Length")
bad = []
count = 0
for base, dirs, names in os.walk(root):
    for name in names:
        rel = os.path.relpath(os.path.join(base, name), root)
        status, body, _ = get("GET", "/Help/" + rel)
        count += 1
        if status != 200 or body != open(os.path.join(root, rel), "rb").read():
            bad.append("GET " + rel + " " + str(status))
status, body, length = get("HEAD", "/Help/index.htm")
if status != 200 or body != b"" or int(length) != os.path.getsize(os.path.join(root, "index.htm")):
    bad.append("HEAD " + str(status))
for path in ["/Help/../QuorSettings.txt", "/Help/html/Help/../../index.htm", "/Help/nope.htm",
             "/Help/", "/Help/html%5CHelp%5CWinsock.htm", "/Help//etc/passwd",
             "/Help/html/Help/Lite/../../../index.htm"]:
    status, body, _ = get("GET", path)
    if status != 404: bad.append(path + " " + str(status))
print(count)
print("\n".join(bad))
)PY",
       std::to_string(server.BoundPort()), HelpFolder()});
  EXPECT_EQ(result.Output, std::to_string(HelpPages().size() + 1) + "\n\n");
  // The key is held outside the server and the fixture, so it has to be reset by hand.
  SetLinkKeyForTesting("");
}

TEST_F(HelpPagesTest, TheBrowserGetsThePageAsAFileAddress) {
  test::EnsureQtApplication();
  // A help folder whose name holds what breaks a fragment or a bare path.
  const std::string folder = FRoot.Sub("odd # name %20 é");
  const std::string page = "html\\Help\\Advanced\\LogTab.htm";
  // One page made by hand is enough, since ShowHtmlHelp is given the folder and needs no install.
  fs::create_directories(folder + "/html/Help/Advanced");
  ASSERT_TRUE(test::WriteFileBytes(folder + "/html/Help/Advanced/LogTab.htm", "page"));
  const std::string bin = FRoot.Sub("bin");
  fs::create_directories(bin);
  const std::string record = FRoot.Sub("opened.txt");
  // The script appends one line per call, so a second launch would show up as a second line.
  ASSERT_TRUE(test::WriteFileBytes(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                                          record + "'\n"));
  // Without the execute permission the search along PATH would pass over the script.
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  test::ScopedEnv path("PATH", bin + ":" + std::string(std::getenv("PATH")));

  std::string error;
  ShowHtmlHelp(folder, page, error);
  EXPECT_EQ(error, "");
  // In the encoded address "#" becomes "%23" and the literal "%20" becomes "%2520", so decoding it
  // gives back the folder's real name.
  const std::string expected =
      QUrl::fromLocalFile(QString::fromStdString(folder + "/html/Help/Advanced/LogTab.htm"))
          .toString(QUrl::FullyEncoded)
          .toStdString();
  // The opener is a separate process, and its record may appear only after ShowHtmlHelp has
  // returned.
  EXPECT_TRUE(test::Eventually([&] { return !test::ReadFileBytes(record).empty(); }, 20000));
  EXPECT_EQ(test::ReadFileBytes(record), expected + "\n");

  // The page is looked for before the browser is called: a missing one gives its own error
  // although xdg-open can still be found.
  ShowHtmlHelp(folder, "html\\Help\\Missing.htm", error);
  EXPECT_EQ(error, "Help file not found");
  // The page exists again here, so the error can come only from PATH holding no xdg-open.
  test::ScopedEnv noOpener("PATH", FRoot.Sub("nothing"));
  ShowHtmlHelp(folder, page, error);
  EXPECT_EQ(error, "Help not installed");
}

}  // namespace
}  // namespace halvorn
