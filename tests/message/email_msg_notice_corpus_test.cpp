// The messages of the mail corpus (every tenth by default, every one with
// HALVORN_FULL_CORPUS) through the checksum array and the notice: the full
// notice with its report files on some, a plain notice on the rest, at the
// top and the bottom; removing it gives back the decoded text parts. A signed
// message's sealed parts keep their bytes throughout: its notice goes into a
// text part outside them, or a new one beside them that removing the notice
// leaves empty. Run under AddressSanitizer by the test command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "email_msg_fakes.h"
#include "message/email_msg.h"
#include "message/email_msg_part.h"
#include "notice_test_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

class NoticeCorpusTest : public test::MessageFolderTest {};

// The body lines of every sealed part without parts of its own, in tree
// order, as they would be written.
void CollectSealed(TEmailMsgPartCollection& parts, std::vector<std::vector<std::string>>& out) {
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    if (part->Children().Count() == 0 && part->IsSealed())
      out.push_back(part->FGetRawText().ToVector());
    CollectSealed(part->Children(), out);
  }
}

std::vector<std::vector<std::string>> SealedLines(TEmailMsg& msg) {
  std::vector<std::vector<std::string>> out;
  TCriticalSectionGuard guard(msg.MessageLock());
  CollectSealed(msg.GetParts(), out);
  return out;
}

TEST_F(NoticeCorpusTest, EveryMessageTakesAndGivesBackItsNotice) {
  const std::vector<std::string> files = test::CorpusSample();
  if (files.empty()) GTEST_SKIP() << "the mail corpus is not available";
  TSimpleHtml notice;
  notice.AddLine("<b>Halvorn</b> notice", 1, kHtmlKindHtml, false);
  notice.AddLine("The danger level associated with the original e-mail is 12%.", 1, kHtmlKindPlainText, true);
  int changed = 0;
  int sealedBodies = 0;
  for (std::size_t n = 0; n < files.size(); ++n) {
    SCOPED_TRACE(files[n]);
    std::string bytes = test::ReadFileBytes(files[n]);
    if (bytes.rfind("From ", 0) == 0) bytes.erase(0, bytes.find('\n') + 1);
    TEmailMsgRef msg = test::MessageFromBytes(bytes);

    TCheckSumArray sums, again;
    msg->GetCheckSums(sums, true);
    msg->GetCheckSums(again, true);
    ASSERT_EQ(sums, again);
    for (std::uint32_t c : sums) ASSERT_NE(CheckSumType(c), 0) << c;

    const bool sealed = msg->HasSealedPart();
    const auto sealedBefore = SealedLines(*msg);
    const test::TTextPartLines before = test::TextPartLines(*msg, sealed);
    const bool top = n % 2 == 0;
    if (n % 7 == 0) {
      test::ScopedProcessingOptions options(test::NoticeOptions(static_cast<int>(n / 7 % 4), top ? 1 : 2));
      msg->AddScore("Points", static_cast<int>(n % 30));
      msg->BuildSummaryReportAndInfo();
    } else {
      msg->AddInfoForUser(notice, top ? 0 : 1);
    }
    const test::TTextPartLines inserted = test::TextPartLines(*msg, sealed);
    if (inserted.Plain != before.Plain || inserted.Html != before.Html) ++changed;
    ASSERT_EQ(SealedLines(*msg), sealedBefore);
    msg->DoRemoveQuorInfo();
    ASSERT_EQ(SealedLines(*msg), sealedBefore);
    const test::TTextPartLines after = test::TextPartLines(*msg, sealed);
    if (sealed && !before.HasPlain && !before.HasHtml) {
      // The part added beside the seal is left empty.
      ASSERT_TRUE(after.HasPlain);
      ASSERT_FALSE(after.HasHtml);
      ASSERT_EQ(after.Plain, std::vector<std::string>{""});
      ++sealedBodies;
      continue;
    }
    ASSERT_EQ(after.Plain, before.Plain);
    ASSERT_EQ(after.Html, before.Html);
  }
  // The corpus holds PGP/MIME signed mail.
  EXPECT_GT(sealedBodies, 0);
  // Every message has a text part (parsing adds one): each got a notice.
  EXPECT_EQ(changed, static_cast<int>(files.size()));
}

}  // namespace
}  // namespace halvorn
