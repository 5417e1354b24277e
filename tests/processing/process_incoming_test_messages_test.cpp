// Messages with a preset category (the developer's standard test run)
// through the real incoming thread: numbered in developer mode, the figures
// file a Python reader checks, the service id header in every mode, and the
// preset link sent to the link port with no confirmation asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/threads/heartbeat.h"
#include "message/accounts.h"
#include "message/msg_category.h"
#include "message/quor_url.h"
#include "message/store/message_repository.h"
#include "processing_test_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

// A link server stand-in: Python's http.server on a port of its own choice,
// printing each request's path, answering 200; it ends after `requests`.
class FakeLinkPort {
 public:
  FakeLinkPort(int requests, const std::string& folder) : FReady(folder + "/port") {
    FThread = std::thread([this, requests] {
      FResult = test::RunPython(
          "import http.server, sys\n"
          "ready, count = sys.stdin.readline().strip(), int(sys.stdin.readline())\n"
          "class H(http.server.BaseHTTPRequestHandler):\n"
          "    def do_GET(self):\n"
          "        print(self.path, flush=True)\n"
          "        self.send_response(200); self.end_headers(); self.wfile.write(b'ok')\n"
          "    def log_message(self, *a): pass\n"
          "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
          "s.timeout = 60\n"
          "open(ready + '.tmp', 'w').write(str(s.server_address[1]))\n"
          "import os; os.rename(ready + '.tmp', ready)\n"
          "for _ in range(count): s.handle_request()\n",
          FReady + "\n" + std::to_string(requests) + "\n");
    });
  }
  ~FakeLinkPort() {
    if (FThread.joinable()) FThread.join();
  }
  int Port() {
    if (!test::Eventually([&] { return fs::exists(FReady); }, 20000)) return 0;
    return std::stoi(test::ReadFileBytes(FReady));
  }
  // The paths asked for, one a line, once the server ended.
  std::string Requests() {
    FThread.join();
    return FResult.Output;
  }

 private:
  std::string FReady;
  std::thread FThread;
  test::CommandResult FResult;
};

class TestMessagesTest : public test::ProcessingTest {
 protected:
  TestMessagesTest() {
    GlobalLocalAccounts().Add()->SetUserId(kSingleUserName);
    FSavedPort = CategoryRequestPort.load();
  }
  ~TestMessagesTest() override { CategoryRequestPort.store(FSavedPort); }

  void Place(const std::string& subject, std::uint8_t category) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText("From: s@example.com\r\nTo: user@example.com\r\nSubject: " + subject +
                 "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\nBody.\r\n");
    msg->SetQuorCategory(category);
    ASSERT_TRUE(msg->SaveToFile());
  }
  std::vector<std::string> ProcessedTexts() {
    std::vector<std::string> texts;
    const std::string folder = Repository().ProcessedIncoming()->Folder();
    for (const std::string& file : test::EmlFiles(folder))
      texts.push_back(test::ReadFileBytes(folder + "/" + file));
    return texts;
  }

  std::int32_t FSavedPort = 0;
};

TEST_F(TestMessagesTest, DeveloperModeNumbersReportsAndSendsEachPresetLink) {
  test::ScopedEnv developer("IsVostek", "Yes");
  FakeLinkPort server(3, FRoot.Path());
  const int port = server.Port();
  ASSERT_GT(port, 0);
  CategoryRequestPort.store(port);
  Place("=?utf-8?q?first?=", Mc_Personal);
  Place("second", Mc_CommercialSpam);
  Place("third", Mc_Personal);
  {
    test::IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  // Each link once, each unprompted and signed, with its own category.
  std::vector<std::string> categories;
  std::istringstream requests(server.Requests());
  for (std::string path; std::getline(requests, path);) {
    TQuorUrl url;
    url.SetUrl("http://127.0.0.1:" + std::to_string(port) + path);
    EXPECT_EQ(url.Document, "Categorize");
    EXPECT_EQ(url.Values("Prompt"), "no");
    EXPECT_FALSE(url.Values("LinkSig").empty());
    categories.push_back(url.Values("Category"));
  }
  std::sort(categories.begin(), categories.end());
  EXPECT_EQ(categories, (std::vector<std::string>{"8", "9", "9"}));

  // The numbers in front of the raw subjects (encoded words kept), the id
  // header, and the figures file: Python recomputes every average and
  // checks "Combined" against the category headers.
  const std::vector<std::string> texts = ProcessedTexts();
  ASSERT_EQ(texts.size(), 3u);
  std::vector<std::string> subjects;
  std::string headers;
  for (const std::string& text : texts) {
    const auto at = text.find("Subject: ");
    ASSERT_NE(at, std::string::npos);
    subjects.push_back(text.substr(at + 9, text.find("\r\n", at) - at - 9));
    EXPECT_NE(text.find("X-Quor-QchId: "), std::string::npos);
    const auto spam = text.find("X-Quor-CommercialSpam: ");
    const auto personal = text.find("X-Quor-Personal: ");
    ASSERT_NE(spam, std::string::npos);
    ASSERT_NE(personal, std::string::npos);
    headers += subjects.back().substr(0, 3) + " " +
               text.substr(spam + 23, text.find("\r\n", spam) - spam - 23) + " " +
               text.substr(personal + 17, text.find("\r\n", personal) - personal - 17) + "\n";
  }
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects,
            (std::vector<std::string>{"001 =?utf-8?q?first?=", "002 second", "003 third"}));

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(GetUserDir(kSingleUserName)))
    if (entry.path().extension() == ".txt") files.push_back(entry.path().string());
  ASSERT_EQ(files.size(), 1u);
  const test::CommandResult check = test::RunPython(
      "import sys, re\n"
      "path = sys.stdin.readline().strip()\n"
      "headers = {}\n"
      "for line in sys.stdin:\n"
      "    n, s, p = line.split(); headers[n] = (int(s), int(p))\n"
      "sums, combined = {}, 0\n"
      "for line in open(path, newline='').read().split('\\r\\n')[:-1]:\n"
      "    name, rest = line[:45].rstrip(), line[45:]\n"
      "    fields = rest.split(' | ')\n"
      "    assert len(fields) == 5 and all(re.fullmatch(r'\\d{3}', f) for f in fields), line\n"
      "    n, s, p, avs, avp = (int(f) for f in fields)\n"
      "    total = sums.setdefault(name, [0, 0, 0])\n"
      "    total[0] += s; total[1] += p; total[2] += 1\n"
      "    assert avs == total[0] // total[2] and avp == total[1] // total[2], line\n"
      "    if name == 'Combined':\n"
      "        combined += 1\n"
      "        assert headers['%03d' % n] == (s, p), (line, headers)\n"
      "assert combined == 3, combined\n"
      "print('ok')\n",
      files[0] + "\n" + headers);
  EXPECT_EQ(check.Output, "ok\n") << test::ReadFileBytes(files[0]);
}

// Outside developer mode nothing is numbered and no file is written; the
// id header and the link still go.
TEST_F(TestMessagesTest, OtherModesKeepTheSubjectAndStillSendTheLink) {
  test::ScopedEnv notDeveloper("IsVostek", "No");
  FakeLinkPort server(1, FRoot.Path());
  const int port = server.Port();
  ASSERT_GT(port, 0);
  CategoryRequestPort.store(port);
  Place("plain", Mc_CommercialSpam);
  {
    test::IncomingThreadHarness harness;
    harness.Thread().Resume();
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  EXPECT_NE(server.Requests().find("Prompt=no"), std::string::npos);
  const std::vector<std::string> texts = ProcessedTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("Subject: plain\r\n"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("X-Quor-QchId: "), std::string::npos);
  for (const auto& entry : fs::directory_iterator(GetUserDir(kSingleUserName)))
    EXPECT_NE(entry.path().extension(), ".txt") << entry.path();
}

}  // namespace
}  // namespace halvorn
