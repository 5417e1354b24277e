// A message as the reader gets it: the first spam of the mail corpus
// processed by the incoming thread, its notice's links pointing at a link
// server on 127.0.0.1 that has the program's commands and pictures. The
// set-up of the tests that open a delivered notice in Chromium.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/threads/heartbeat.h"
#include "platform/dialogs.h"
#include "processing/link/link_command_support.h"
#include "processing/processing_test_support.h"
#include "processing/link/report_images.h"

namespace halvorn::test {

inline constexpr char kChromium[] = "/usr/bin/chromium";

// Why a test of a delivered notice in Chromium cannot run here: no Chromium
// or no mail corpus; empty when it can.
inline std::string DeliveredNoticeMissing() {
  if (RunCommand({"test", "-x", kChromium}).ExitCode != 0) return "no chromium";
  if (CorpusFiles("spam-1").empty()) return "no mail corpus";
  return {};
}

// The link server (Http) serves the program's pictures, the notice's links
// name its port, and every question the processing asks the user is
// answered "No" (counted in Questions). Made inside a ProcessingTest, whose
// folders the message goes through; puts the port and the answer back when
// it ends.
class DeliveredNotice {
 public:
  DeliveredNotice() {
    Form.RegisterWith(Http.Server);
    CategoryRequestPort.store(Http.Server.BoundPort());
    platform::SetMessageDlgAnswerHook([this](const std::string&, int, platform::TMsgDlgButtons) {
      ++Questions;
      return platform::mrNo;
    });
  }
  ~DeliveredNotice() {
    CategoryRequestPort.store(FOldPort);
    platform::SetMessageDlgAnswerHook({});
  }
  DeliveredNotice(const DeliveredNotice&) = delete;
  DeliveredNotice& operator=(const DeliveredNotice&) = delete;

  // Processes the corpus's first spam message (its mbox "From " line taken
  // off) and keeps the delivered message's HTML part in Html. A fatal failure
  // when the server did not start or the message did not come through: call
  // it under ASSERT_NO_FATAL_FAILURE.
  void Deliver() {
    ASSERT_TRUE(Http.Active);
    const std::vector<std::string> spam = CorpusFiles("spam-1");
    ASSERT_FALSE(spam.empty()) << "no mail corpus";
    std::string bytes = ReadFileBytes(spam.front());
    if (bytes.rfind("From ", 0) == 0) bytes.erase(0, bytes.find('\n') + 1);
    WriteMessageFile(GetUnprocessedIncomingDir(kSingleUserName), "spam.eml", bytes);
    {
      IncomingThreadHarness harness;
      harness.Thread().Resume();
      ASSERT_TRUE(harness.RunUntilIdle());
    }
    const std::string folder = GetProcessedIncomingDir(kSingleUserName);
    const std::vector<std::string> processed = EmlFiles(folder);
    ASSERT_EQ(processed.size(), 1u);
    Html = HtmlPartOf(MessagePartOf(ReadFileBytes(folder + "/" + processed.front())));
    ASSERT_FALSE(Html.empty());
  }

  // Declared first: the server serves its pictures until it stops.
  const THiddenForm1 Form;
  LinkCommandServer Http;
  int Questions = 0;
  std::string Html;

 private:
  const std::int32_t FOldPort = CategoryRequestPort.load();
};

}  // namespace halvorn::test
