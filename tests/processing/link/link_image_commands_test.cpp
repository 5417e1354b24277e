// The picture commands through Python's http.client, the question to the
// user answered by the dialog's answer hook: registered pictures by name,
// the web-bug placeholder asked once per message with the answer kept in
// its side record, the outside picture fetched from Python's http.server on
// 127.0.0.1, and the embedded and prompted pictures' answers.
#include "processing/link/link_image_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/text/text_compression.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/store/message_repository.h"
#include "platform/dialogs.h"
#include "processing/link/link_command_support.h"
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
// name's extension; an unregistered name gets the 404 page naming it.
TEST_F(LinkImageCommands, RegisteredPictures) {
  struct Row {
    const char* Name;
    const char* Type;  // empty: the 404 page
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
      // A good link to a picture that is not there: not found.
      EXPECT_EQ(reply.Status, 404);
      EXPECT_EQ(reply.Title(), "404 Error");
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
  // The site's origin goes into "OrigUrl" after the link is made, which a
  // signature would not survive: the links are written as mail delivered
  // before signatures has them (the old key shows a picture in full).
  const auto blocked = [](std::int32_t id, const std::string& url) {
    return test::LinkRequest{test::OldLinkPath("Image", {{"Name", kBlockedImageName},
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

// Messages' outside pictures as Chromium shows them, placeholder links to
// the link server, the question answered by the hook. Answered Yes: one
// question for a message's placeholders requested at once, every outside
// picture fetched and decoded, a whitelisted message not asked, an SVG
// never decoded as one and a file:// address never read. Answered No: the
// placeholders, and the answer kept, so showing the message again asks
// nothing and fetches nothing. Widths tell the pictures apart: the outside
// GIF is 2 wide, the placeholder 1, the SVG 5.
TEST_F(LinkImageCommands, WebBugsInChromium) {
  const std::string chromium = "/usr/bin/chromium";
  if (test::RunCommand({"test", "-x", chromium}).ExitCode != 0) GTEST_SKIP() << "no chromium";
  Blocked.Bytes = test::BytesFromHex(
      "47494638396101000100800000ffffff00000021f90401000000002c00000000010001000002024401003b");
  test::TempFolder site;
  ASSERT_TRUE(test::WriteFileBytes(
      site.Sub("p.gif"), test::BytesFromHex("47494638376102000100810000c800000000000000000000002c"
                                            "00000000020001000008050001000808003b")));
  ASSERT_TRUE(test::WriteFileBytes(site.Sub("x.svg+xml"),
                                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"5\" "
                                   "height=\"5\"><rect width=\"5\" height=\"5\"/></svg>"));
  const std::string server = "http://127.0.0.1:" + std::to_string(Http.Server.BoundPort());
  // Shows the placeholders of (message, outside address) in Chromium and
  // answers the pictures' natural widths in order.
  const auto show = [&](const std::vector<std::pair<std::int32_t, std::string>>& pictures) {
    std::string images;
    for (const auto& [id, url] : pictures)
      // Old-style links: the origin is put in after they are made.
      images += "<img src=\"" + server +
                test::OldLinkPath("Image", {{"Name", kBlockedImageName},
                                   {"CId", std::to_string(id)},
                                   {"OrigUrl", url}}) +
                "\">";
    EXPECT_TRUE(test::WriteFileBytes(
        site.Sub("message.html"),
        "<html><body>" + images +
            "<script>window.onload = () => document.body.insertAdjacentHTML(\"beforeend\", "
            "\"<p>RES\" + \"ULT \" + [...document.images].map(i => i.naturalWidth).join(\" \") + "
            "\"</p>\");</script></body></html>"));
    return test::RunWhileServing({test::PythonPath(), test::DataPath("chromium_page.py"),
                                  chromium, site.Sub("message.html")})
        .Output;
  };
  const std::string outside = "%ORIGIN%/p.gif";
  const std::int32_t asked = SideRecord("", "");
  const std::int32_t whitelisted = SideRecord("y", "");
  Answer = platform::mrYes;
  EXPECT_EQ(show({{asked, outside},
                  {asked, outside},
                  {asked, outside},
                  {asked, "%ORIGIN%/x.svg+xml"},
                  {asked, "file:///etc/passwd"},
                  {whitelisted, outside},
                  {whitelisted, outside}}),
            "RESULT 2 2 2 0 1 2 2\nDONE\n");
  EXPECT_EQ(Questions.size(), 1u);
  EXPECT_EQ(ShowExtRefsOf(asked), "y");
  EXPECT_EQ(ShowExtRefsOf(whitelisted), "y");

  const std::int32_t declined = SideRecord("", "");
  Answer = platform::mrNo;
  EXPECT_EQ(show({{declined, outside}, {declined, outside}}), "RESULT 1 1\nDONE\n");
  EXPECT_EQ(Questions.size(), 2u);
  EXPECT_EQ(ShowExtRefsOf(declined), "n");
  Answer = platform::mrYes;
  EXPECT_EQ(show({{declined, outside}, {declined, outside}}), "RESULT 1 1\nDONE\n");
  EXPECT_EQ(Questions.size(), 2u);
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
  // Old-style: the origin is put in after the link is made.
  const test::LinkRequest request(test::OldLinkPath("Image", {{"Name", kBlockedImageName},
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

// A picture link of a message the reader shows means the reader has the
// message: a held duplicate of it goes from the holding queue and its file.
// A held message that is no duplicate, a duplicate in another queue, and a
// keyless link (whose "CId" is dropped) leave theirs.
TEST_F(LinkImageCommands, ShownPictureRemovesTheHeldDuplicate) {
  StartMessageRepositoryModule();
  TMessageRepository& repo = *GetMessageRepository("");
  const auto saved = [](TEmailMsgList* queue, const std::string& subject, bool duplicate) {
    TEmailMsgRef msg = TEmailMsg::Create(queue);
    msg->SetText("Subject: " + subject + "\r\n\r\nbody\r\n");
    if (duplicate) msg->SetInfoValue(TEmailInfoKey::POPDuplicate, "1");
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  };
  struct Row {
    const char* Case;
    TEmailMsgList* Queue;
    bool Duplicate;
    bool WithKey;
    bool Removed;
  } rows[] = {
      {"held duplicate", repo.Pendhold(), true, true, true},
      {"held duplicate, keyless link", repo.Pendhold(), true, false, false},
      {"held, no duplicate", repo.Pendhold(), false, true, false},
      {"processed duplicate", repo.ProcessedIncoming(), true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    const TEmailMsgRef msg = saved(row.Queue, row.Case, row.Duplicate);
    const std::string file = msg->GetFileName();
    const test::LinkReply reply = Http.Get(LinkPath(
        "Image", {{"Name", "spam.gif"}, {"CId", std::to_string(msg->GetContentId())}},
        row.WithKey));
    EXPECT_EQ(reply.Body, Spam.Bytes);
    EXPECT_EQ(FindMessageByContentId(msg->GetContentId()) == nullptr, row.Removed);
    EXPECT_EQ(fs::exists(file), !row.Removed);
  }
  EXPECT_EQ(repo.Pendhold()->Count(), 2);
  EXPECT_EQ(repo.ProcessedIncoming()->Count(), 1);
  EndMessageRepositoryModule();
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

  // Until the program starts again: a new server asks again.
  Http.Server.SetActive(false);
  test::LinkCommandServer restarted;
  restarted.Server.AddImage(&Blocked, kBlockedImageName);
  replies = restarted.Fetch({prompt});
  EXPECT_EQ(Questions.size(), 4u);
  EXPECT_EQ(replies[0].Body, Blocked.Bytes);
  EXPECT_EQ(restarted.Server.PromptedImageAnswers, std::vector<std::int32_t>{-9});
}

}  // namespace
}  // namespace halvorn
