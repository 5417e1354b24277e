// The picture commands through Python's http.client, the question to the
// user answered by the dialog's answer hook: registered pictures by name,
// the web-bug placeholder asked once per message with the answer kept in
// its side record, the outside picture fetched from Python's http.server on
// 127.0.0.1, and the embedded and prompted pictures' answers.
#include "processing/link_image_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/text/text_compression.h"
#include "message/email_info.h"
#include "platform/dialogs.h"
#include "processing/http/link_command_support.h"
#include "serving_client.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::LinkPath;
namespace fs = std::filesystem;

class LinkImageCommands : public testing::Test {
 protected:
  void SetUp() override {
    ResetFolderCachesForTests();
    ASSERT_TRUE(Http.Active);
    Http.Server.AddImage(&Spam, "spam.gif");
    Http.Server.AddImage(&Blocked, kBlockedImageName);
    Http.Server.AddBinaryData(&Data, "data.png");
    platform::SetMessageDlgAnswerHook(
        [this](const std::string& text, int, platform::TMsgDlgButtons) {
          Questions.push_back(text);
          return Answer;
        });
    fs::create_directories(GetImagesDir());
  }
  void TearDown() override {
    platform::SetMessageDlgAnswerHook({});
    ResetFolderCachesForTests();
  }
  // A side record saved to its file with the values; its id.
  std::int32_t SideRecord(const std::string& userWanted, const std::string& showExtRefs) {
    TEmailInfo* record = nullptr;
    AcquireNewEmailInfo(record, {});
    record->SetValue(TEmailInfoKey::MailBox, "reader@example.com");  // a record with a file
    record->SetValue(TEmailInfoKey::UserWanted, userWanted);
    record->SetValue(TEmailInfoKey::ShowExtRefs, showExtRefs);
    const std::int32_t id = record->Id();
    EXPECT_EQ(record->Save(), "");
    ReleaseEmailInfo(record);
    return id;
  }
  static std::string ShowExtRefsOf(std::int32_t id) {
    TBorrowedEmailInfo record;
    if (!AcquireEmailInfo(id, record.Ref()) || !record.Get()) return "<none>";
    return record.Get()->Value(TEmailInfoKey::ShowExtRefs);
  }

  test::TempFolder Home;
  test::ScopedEnv HomeEnv{"HALVORN_HOME", Home.Path()};
  test::LinkCommandServer Http;
  THttpNamedObject Spam{std::string("GIF89a\x01\x00\x01\x00spam", 14), "gif"};
  THttpNamedObject Blocked{std::string("GIF89a\x01\x00\x01\x00" "blocked", 17), "gif"};
  THttpNamedObject Data{"\x89PNG-data", ""};
  std::vector<std::string> Questions;
  int Answer = platform::mrYes;
};

// Registered pictures by name, any case, not cacheable, with the link's
// name's extension; an unregistered name gets the bad-URL page.
TEST_F(LinkImageCommands, RegisteredPictures) {
  struct Row {
    const char* Name;
    const char* Type;  // empty: the bad-URL page
    const THttpNamedObject* Bytes;
  } rows[] = {
      {"spam.gif", "image/gif", &Spam},
      {"SPAM.gif", "image/gif", &Spam},
      {"data.png", "image/png", &Data},
      {"nothing.gif", "", nullptr},
      {"../spam.gif", "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // "Image" needs no key.
    const test::LinkReply reply = Http.Get(LinkPath("Image", {{"Name", row.Name}}, false));
    if (!*row.Type) {
      EXPECT_EQ(reply.Title(), kBadUrlTitle);
      continue;
    }
    EXPECT_EQ(reply.Header("content-type"), row.Type);
    EXPECT_EQ(reply.Header("cache-control"), "no-cache");
    EXPECT_EQ(reply.Header("pragma"), "no-cache");
    EXPECT_EQ(reply.Body, row.Bytes->Bytes);
  }
  EXPECT_TRUE(Questions.empty());
}

// The web-bug placeholder: asked once per message, the answer kept in the
// side record; Yes fetches the outside picture; a whitelisted message is
// not asked; without a side record nothing is asked.
TEST_F(LinkImageCommands, WebBugPlaceholderAsksOncePerMessage) {
  test::TempFolder site;
  const std::string picture = std::string("GIF89a\x02\x00\x02\x00outside", 17);
  ASSERT_TRUE(test::WriteFileBytes(site.Sub("pic.gif"), picture));
  ASSERT_TRUE(test::WriteFileBytes(site.Sub("x.svg+xml"), "<svg onload=alert(1)>"));
  const std::int32_t asked = SideRecord("", "");
  const std::int32_t declined = SideRecord("", "");
  const std::int32_t wanted = SideRecord("y", "");
  const auto blocked = [](std::int32_t id, const std::string& url) {
    return test::LinkRequest{LinkPath("Image", {{"Name", kBlockedImageName},
                                                {"CId", std::to_string(id)},
                                                {"OrigUrl", url}})};
  };
  Answer = platform::mrYes;
  std::vector<test::LinkReply> replies =
      Http.Fetch({blocked(asked, "%ORIGIN%/pic.gif"), blocked(asked, "%ORIGIN%/pic.gif"),
                  blocked(wanted, "%ORIGIN%/pic.gif"), blocked(asked, "%ORIGIN%/x.svg+xml"),
                  blocked(asked, "file:///etc/passwd"), blocked(999999, "%ORIGIN%/pic.gif")},
                 20, site.Path());
  EXPECT_EQ(Questions.size(), 1u);
  EXPECT_EQ(ShowExtRefsOf(asked), "y");
  EXPECT_EQ(ShowExtRefsOf(wanted), "y");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].Body, picture);
    EXPECT_EQ(replies[i].Header("content-type"), "image/gif");
  }
  // An outside type other than a plain picture is never offered as such.
  EXPECT_NE(replies[3].Header("content-type").find("image/jpg"), std::string::npos)
      << replies[3].Header("content-type");
  // Another scheme is not fetched: the placeholder of the link's name.
  EXPECT_EQ(replies[4].Body, Blocked.Bytes);
  EXPECT_EQ(replies[5].Body, Blocked.Bytes);

  Answer = platform::mrNo;
  replies = Http.Fetch({blocked(declined, "%ORIGIN%/pic.gif"),
                        blocked(declined, "%ORIGIN%/pic.gif")},
                       20, site.Path());
  EXPECT_EQ(Questions.size(), 2u);
  EXPECT_EQ(ShowExtRefsOf(declined), "n");
  EXPECT_EQ(replies[0].Body, Blocked.Bytes);
  EXPECT_EQ(replies[1].Body, Blocked.Bytes);
}

// A message's outside pictures as Chromium shows them: the placeholders
// requested together bring one question; answered Yes, every picture is
// fetched from the outside server and decodes (naturalWidth above 0).
TEST_F(LinkImageCommands, WebBugsInChromium) {
  const std::string chromium = "/usr/bin/chromium";
  if (test::RunCommand({"test", "-x", chromium}).ExitCode != 0) GTEST_SKIP() << "no chromium";
  test::TempFolder site;
  // A 1x1 GIF.
  const std::string gif = test::BytesFromHex(
      "47494638396101000100800000ffffff00000021f90401000000002c00000000010001000002024401003b");
  const std::int32_t id = SideRecord("", "");
  const std::string server = "http://127.0.0.1:" + std::to_string(Http.Server.BoundPort());
  std::string images;
  for (const char* name : {"p1.gif", "p2.gif", "p3.gif"}) {
    ASSERT_TRUE(test::WriteFileBytes(site.Sub(name), gif));
    images += "<img src=\"" + server +
              LinkPath("Image", {{"Name", kBlockedImageName},
                                 {"CId", std::to_string(id)},
                                 {"OrigUrl", std::string("%ORIGIN%/") + name}}) +
              "\">";
  }
  ASSERT_TRUE(test::WriteFileBytes(
      site.Sub("message.html"),
      "<html><body>" + images +
          "<script>window.onload = () => document.body.insertAdjacentHTML(\"beforeend\", "
          "\"<p>RES\" + \"ULT \" + [...document.images].map(i => i.naturalWidth).join(\" \") + "
          "\"</p>\");</script></body></html>"));
  Answer = platform::mrYes;
  const test::CommandResult result = test::RunWhileServing(
      {test::PythonPath(), test::DataPath("chromium_page.py"), chromium, site.Sub("message.html")});
  EXPECT_EQ(result.Output, "RESULT 1 1 1\nDONE\n");
  EXPECT_EQ(Questions.size(), 1u);
  EXPECT_EQ(ShowExtRefsOf(id), "y");
}

// Placeholders of one message requested at once: while the question is open
// the others are put off, and the answer serves them all.
TEST_F(LinkImageCommands, OneQuestionForPlaceholdersRequestedAtOnce) {
  test::TempFolder site;
  const std::string picture = std::string("GIF89a\x02\x00\x02\x00" "outside", 17);
  ASSERT_TRUE(test::WriteFileBytes(site.Sub("pic.gif"), picture));
  const std::int32_t id = SideRecord("", "");
  platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons) {
    Questions.push_back(text);
    // A modal dialog runs the event loop: the other requests come in meanwhile.
    Http.RunUntil([&] { return Http.Server.ActiveConnections() >= 3; });
    return platform::mrYes;
  });
  const test::LinkRequest request(LinkPath("Image", {{"Name", kBlockedImageName},
                                                     {"CId", std::to_string(id)},
                                                     {"OrigUrl", "%ORIGIN%/pic.gif"}}));
  const std::vector<test::LinkReply> replies =
      Http.Fetch({request, request, request}, 20, site.Path(), true);
  EXPECT_EQ(Questions.size(), 1u);
  for (const test::LinkReply& reply : replies) EXPECT_EQ(reply.Body, picture);
}

// Nobody to answer (no hook, no display): the placeholder, nothing stored.
TEST_F(LinkImageCommands, UnattendedRunStoresNoAnswer) {
  platform::SetMessageDlgAnswerHook({});
  const std::int32_t id = SideRecord("", "");
  const test::LinkReply reply = Http.Get(LinkPath(
      "Image", {{"Name", kBlockedImageName}, {"CId", std::to_string(id)}, {"OrigUrl", "x"}}));
  EXPECT_EQ(reply.Body, Blocked.Bytes);
  EXPECT_EQ(ShowExtRefsOf(id), "");
}

TEST_F(LinkImageCommands, EmbeddedAndPromptedAnswers) {
  ASSERT_TRUE(test::WriteFileBytes(GetImagesDir() + "/inline.png", "PNG bytes"));
  ASSERT_TRUE(test::WriteFileBytes(Home.Sub("outside.png"), "SECRET"));
  const auto embedded = [](const char* id, const std::string& name) {
    return test::LinkRequest{LinkPath("EmbeddedImage", {{"CId", id}, {"Name", name}})};
  };
  Answer = platform::mrYes;
  std::vector<test::LinkReply> replies =
      Http.Fetch({embedded("7", "missing.png"), embedded("7", "../outside.png"),
                  embedded("7", Home.Sub("outside.png")), embedded("7", "inline.png"),
                  embedded("7", "inline.png")});
  EXPECT_EQ(Questions.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].Body, Blocked.Bytes);
  }
  EXPECT_EQ(replies[0].Header("content-type"), "image/png");
  EXPECT_EQ(replies[3].Body, "PNG bytes");
  EXPECT_EQ(replies[4].Body, "PNG bytes");
  EXPECT_EQ(Http.Server.EmbeddedImageAnswers, std::vector<std::int32_t>{7});

  Answer = platform::mrNo;
  replies = Http.Fetch({embedded("8", "inline.png"), embedded("8", "inline.png")});
  EXPECT_EQ(Questions.size(), 2u);
  EXPECT_EQ(replies[0].Body, Blocked.Bytes);
  EXPECT_EQ(replies[1].Body, Blocked.Bytes);

  // "ImagePrompt" answered No stays No.
  std::string url = "http://127.0.0.1:9/none.gif";
  CompressText(url);
  const test::LinkRequest prompt = {
      LinkPath("ImagePrompt", {{"CId", "9"}, {"EncUrl", url}, {"Name", "a.gif"}})};
  replies = Http.Fetch({prompt, prompt});
  EXPECT_EQ(Questions.size(), 3u);
  EXPECT_EQ(replies[0].Body, Blocked.Bytes);
  EXPECT_EQ(replies[1].Body, Blocked.Bytes);
  EXPECT_EQ(Http.Server.PromptedImageAnswers, std::vector<std::int32_t>{-9});
}

}  // namespace
}  // namespace halvorn
