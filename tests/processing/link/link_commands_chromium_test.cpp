// The link commands as Chromium reaches them from a page of another origin:
// pictures, no-cors fetches, scripted forms (GET and POST) and a frame's
// navigation to every command that changes something. The page knows the
// account's password digest but not the installation's key, so nothing
// changes and nothing is posted to the window.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app/main_window_notifications.h"
#include "foundation/crypto/md5.h"
#include "foundation/files/install_folders.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/mailing_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/window_messages.h"
#include "processing/link/delivered_notice.h"
#include "processing/link/link_command_support.h"
#include "processing/processing_test_support.h"
#include "processing/protection_action.h"
#include "serving_client.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

class LinkCommandsChromium : public testing::Test {
 protected:
  void SetUp() override {
    ResetFolderCachesForTests();
    StartMessageRepositoryModule();
    ASSERT_TRUE(Http.Active);
    fs::create_directories(GetBackupsDir(kSingleUserName));
    Window = platform::CreateMessageWindow(
        [this](std::uint32_t msg, platform::MessageParam, platform::MessageParam) {
          Posted.push_back(msg);
        });
    SetMainWindowHandle(Window);
    OldLists = GlobalPhrasesList();
    SetGlobalPhrasesList(Lists);
    Approved->SetName("Approved Senders");
    Approved->SetListType(pltEmailAddress);
    Approved->SetOwner("Global");
    Lists->Add(Approved);
    OldMailing = GlobalMailingListList();
    SetGlobalMailingListList(Mailing);
    Mailing->Add(Fans);
    Local = GlobalLocalAccounts().Add();
    Local->SetUserId("u1");
    Local->SetPassword("local-pw");
    Remote = Local->RemoteAccounts->Add("R1");
    Remote->SetUserId("old");
    Remote->SetPassword("pw");
    OldActions = GlobalActionList();
    Protection->SetName("Quorvantis Action");
    Protection->SetSecurityLevel(24);
    Actions->Add(Protection);
    SetGlobalActionList(Actions);
  }
  void TearDown() override {
    SetGlobalActionList(OldActions);
    GlobalLocalAccounts().Clear();
    SetGlobalPhrasesList(OldLists);
    SetGlobalMailingListList(OldMailing);
    SetMainWindowHandle(0);
    platform::DestroyMessageWindow(Window);
    EndMessageRepositoryModule();
    ResetFolderCachesForTests();
  }

  test::TempFolder Home;
  test::ScopedEnv HomeEnv{"HALVORN_HOME", Home.Path()};
  test::LinkCommandServer Http;
  platform::WindowHandle Window = 0;
  std::vector<std::uint32_t> Posted;
  std::shared_ptr<TPhrasesList> Lists = std::make_shared<TPhrasesList>();
  std::shared_ptr<TPhrasesList> OldLists;
  std::shared_ptr<TPhrases> Approved = std::make_shared<TPhrases>();
  std::shared_ptr<TMailingListList> Mailing = std::make_shared<TMailingListList>();
  std::shared_ptr<TMailingListList> OldMailing;
  std::shared_ptr<TMailingList> Fans = std::make_shared<TMailingList>();
  TLocalAccountRef Local;
  TRemoteAccountRef Remote;
  std::shared_ptr<TActionList> Actions = std::make_shared<TActionList>();
  std::shared_ptr<TActionList> OldActions;
  std::shared_ptr<TQuorvantisAction> Protection = std::make_shared<TQuorvantisAction>();
};

TEST_F(LinkCommandsChromium, AnotherOriginChangesNothing) {
  const std::string chromium = "/usr/bin/chromium";
  if (test::RunCommand({"test", "-x", chromium}).ExitCode != 0) GTEST_SKIP() << "no chromium";
  ASSERT_TRUE(test::WriteFileBytes(GetBackupsDir(kSingleUserName) + "/m.eml",
                                   "Subject: held\r\n\r\nbody\r\n"));
  const std::string target = "http://127.0.0.1:" + std::to_string(Http.Server.BoundPort());
  const std::string digest = MD5HexUpper("pw");
  const std::string account =
      "QuorUserId=u1&UniqueId=R1&PasswordMD5=" + digest +
      "&NewUserId=evil&NewPassWord=evil&NewServer=evil.example&NewPort=110";
  const std::string wrongKey = "LinkKey=00000000000000000000000000000000&";
  const std::vector<std::string> links = {
      "/ReleaseBackup?File=m.eml",
      "/ListAddress?UserId=u1&Addresses=victim%40example.com&ListName=Approved%20Senders",
      "/SetMailList?UserId=u1&ListId=" + std::to_string(Fans->UniqueId) + "&Subscribe=y",
      "/ToggleTest?Test=WebBugs&Value=0",
      "/ToggleTest?Test=7&Value=0",
      "/PopUserInfo?" + account,
      "/DeleteAccount?QuorUserId=u1&UniqueId=R1&PasswordMD5=" + digest,
      "/Message?Msg=1139",
      "/Message?Msg=1142",
  };
  std::string tags, script;
  for (const std::string& link : links) {
    tags += "<img src=\"" + target + link + "\"><iframe src=\"" + target + link + "\"></iframe>\n";
    script += "fetch(\"" + target + link + "\", {mode: \"no-cors\"}).catch(() => {});\n";
  }
  std::string forms;
  int n = 0;
  for (const char* command : {"PopUserInfo", "DeleteAccount"}) {
    for (const char* method : {"post", "get"}) {
      const std::string name = "f" + std::to_string(n++);
      forms += "<iframe name=\"" + name + "t\"></iframe><form id=\"" + name + "\" method=\"" +
               method + "\" action=\"" + target + "/" + command + "\" target=\"" + name + "t\">";
      TQuorUrl fields;
      fields.Clear();
      fields.SetQuery(wrongKey + account);
      for (int i = 0; i < fields.Count(); ++i) {
        const std::string pair = fields[i];
        const std::size_t eq = pair.find('=');
        forms += "<input name=\"" + pair.substr(0, eq) + "\" value=\"" +
                 fields.Values(pair.substr(0, eq)) + "\">";
      }
      forms += "</form>\n";
      script += "document.getElementById(\"" + name + "\").submit();\n";
    }
  }
  script += "fetch(\"" + target + "/PopUserInfo\", {mode: \"no-cors\", method: \"POST\", body: \"" +
            wrongKey + account + "\"}).catch(() => {});\n";
  script += "window.open(\"" + target + links[6] + "\", \"f0t\");\n";
  test::TempFolder pages;
  ASSERT_TRUE(test::WriteFileBytes(pages.Sub("attack.html"),
                                   "<html><body>\n" + tags + forms + "<script>\n" + script +
                                       "</script></body></html>"));

  int turns = 0;  // the set-up's own posts (account refreshes) first
  Http.RunUntil([&] { return ++turns > 10; });
  Posted.clear();
  const test::CommandResult result = test::RunWhileServing(
      {test::PythonPath(), test::DataPath("chromium_page.py"), chromium, pages.Sub("attack.html")});
  EXPECT_EQ(result.Output, "DONE\n");
  int refused = 0;
  for (const std::string& line : Http.Logs)
    if (line.find("Refused") != std::string::npos) ++refused;
  EXPECT_GE(refused, static_cast<int>(links.size())) << "the attempts reached the server";
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator(QueueDescription(1).Folder(kSingleUserName), error))
    ADD_FAILURE() << "queued: " << entry.path();
  EXPECT_EQ(GetMessageRepository("")->ProcessedIncoming()->Count(), 0);
  EXPECT_EQ(Approved->Count(), 0);
  EXPECT_EQ(Fans->Subscribed(), kTriteUnknown);
  EXPECT_EQ(Local->RemoteAccounts->Count(), 1);
  EXPECT_EQ(Remote->UserId(), "old");
  EXPECT_EQ(Remote->Password(), "pw");
  EXPECT_TRUE(Protection->WebBugs());
  EXPECT_EQ(Protection->GetSecurityLevel(), 24);
  EXPECT_EQ(Posted, std::vector<std::uint32_t>{});
}

// What Chromium shows of a message's HTML part: every picture's natural
// width and address, the colours of a screenshot (kept in the folder given),
// and whether each categorisation button lies in view with pixels drawn.
constexpr const char* kNoticeView = R"PY(
import os
chromium, page, shots = sys.argv[2], sys.argv[3], sys.argv[4]
with cdp.Browser(chromium, height=1000) as b:
    b.open("file://" + page)
    for src, width in b.evaluate("[...document.images].map(i => [i.src, i.naturalWidth])"):
        print("image %d %s" % (width, src))
    b.rect('a[href*="Category="] img')  # the notice scrolled into view
    png = b.screenshot()
    open(os.path.join(shots, "notice.png"), "wb").write(png)
    w, h, pixel = cdp.png_pixels(png)
    print("colours %d" % len(cdp.colours(pixel, 0, 0, w, h, 4)))
    boxes = b.evaluate("[...document.querySelectorAll('a[href*=\"Category=\"] img')].map(e => {"
                       " const r = e.getBoundingClientRect();"
                       " return [e.getAttribute('src'), r.x, r.y, r.width, r.height]; })")
    for src, x, y, bw, bh in boxes:
        inside = bw > 0 and bh > 0 and x >= 0 and y >= 0 and x + bw <= w and y + bh <= h
        drawn = inside and len(cdp.colours(pixel, x, y, x + bw, y + bh)) >= 2
        print("button %s %s" % ("drawn" if drawn else "hidden", src))
)PY";

class ProcessedNoticeInChromium : public test::ProcessingTest {};

// A corpus spam message processed by the incoming thread, its HTML part
// opened from a file as a mail reader shows it, the links pointing at a
// link server with the program's pictures registered: every picture loads
// and decodes (the notice's buttons, spacers and logo, and the message's
// own outside pictures as placeholders, nobody having agreed), and the
// buttons are drawn in view.
TEST_F(ProcessedNoticeInChromium, ShowsEveryPictureAndButton) {
  if (const std::string missing = test::DeliveredNoticeMissing(); !missing.empty())
    GTEST_SKIP() << missing;
  test::DeliveredNotice notice;
  ASSERT_NO_FATAL_FAILURE(notice.Deliver());
  test::TempFolder view;
  ASSERT_TRUE(test::WriteFileBytes(view.Sub("message.html"), notice.Html));
  const std::string shots = view.Sub("shots");
  std::filesystem::create_directories(shots);
  const test::CommandResult shown = test::RunWhileServing(test::PythonModuleCommand(
      "chromium_pipe", "cdp", kNoticeView, {test::kChromium, view.Sub("message.html"), shots}));
  ASSERT_EQ(shown.ExitCode, 0) << shown.Output;
  int pictures = 0, buttons = 0, colours = 0;
  for (const std::string& line : test::OutputLines(shown.Output)) {
    SCOPED_TRACE(line);
    if (line.rfind("image ", 0) == 0) {
      ++pictures;
      EXPECT_GT(std::atoi(line.c_str() + 6), 0);
    } else if (line.rfind("button ", 0) == 0) {
      ++buttons;
      EXPECT_EQ(line.rfind("button drawn ", 0), 0u);
    } else if (line.rfind("colours ", 0) == 0) {
      colours = std::atoi(line.c_str() + 8);
    }
  }
  // The full button bar: two category buttons at least, spacers, the logo.
  EXPECT_GE(buttons, 2) << shown.Output;
  EXPECT_GT(pictures, buttons) << shown.Output;
  EXPECT_GT(colours, 2);
  // The message's own outside pictures, if any, asked about once.
  EXPECT_LE(notice.Questions, 1);
  if (const char* keep = std::getenv("HALVORN_KEEP_SHOTS"))
    std::filesystem::copy(shots, keep, std::filesystem::copy_options::overwrite_existing |
                                           std::filesystem::copy_options::recursive);
}

}  // namespace
}  // namespace halvorn
