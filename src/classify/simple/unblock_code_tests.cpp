/*
 * Finds unblock codes in a message and checks them against the processing options of the user it
 * belongs to. CodeIn does the text search for both tests: one applies it to the Subject alone, the
 * other goes on to the body parts when the Subject holds no valid code. The code found is kept in
 * a local outside the lambdas, so that the closing step can name it.
 */
#include "classify/simple/unblock_code_tests.h"

#include <memory>

#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "message/email_msg.h"
#include "message/processing_options.h"

namespace halvorn {

namespace {

constexpr int kUnblockHeadlineLevel = 9;
// "Key=" and eight letters and digits.
constexpr std::size_t kCodeLength = 12;

// The code from the first "key=" (any case) of the text; empty when none.
std::string CodeIn(const std::string& text) {
  // The position is 1-based and 0 means none, hence the subtraction for substr. In "Re:
  // Key=AB12CD34 x" it is 5, so twelve characters from index 4 give "Key=AB12CD34". The eight
  // characters after "=" are not checked here; HoldsValidKey decides on them.
  const int position = FindTextCIFrom(text, "key=", 1);
  if (position == 0) return {};
  return text.substr(static_cast<std::size_t>(position) - 1, kCodeLength);
}

std::shared_ptr<const TProcessingOptions> Options(TEmailMsg& msg) {
  std::string user;
  msg.GetUserId(user);
  return GetGlobalProcessingOptions(user);
}

}  // namespace

std::string SubjectUnblockCode(TEmailMsg& msg) {
  std::string subject;
  {
    // The lock covers only the header access; without a header the subject stays empty and so does
    // the code.
    TCriticalSectionGuard guard(msg.MessageLock());
    if (TEmailHeader* header = msg.GetHeader()) header->GetSubject(subject);
  }
  return CodeIn(subject);
}

std::string TUnblockCodeTest::Validate() {
  return Name().empty() ? std::string(kTestHasNoName) : std::string();
}

bool TContainsUnblockCodeTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluate(msg, abort, answer, ".")) return answer;
  const std::string name = Name();
  std::string code;
  auto judge = [&] {
    code = SubjectUnblockCode(msg);
    return Options(msg)->HoldsValidKey(code);
  };
  auto close = [&](bool result) {
    std::string headline;
    std::string detail;
    if (result) {
      headline = "email passed Contains Unblock Code Check \"" + name + "\".";
      detail = "email contains unblock code \"" + code + "\".";
    } else {
      headline = "email failed Contains Unblock Code Check \"" + name + "\"";
      // A failed result has two causes, told apart by whether judge left a code behind.
      detail = code.empty()
                   ? "No unblock code was found in this email."
                   : "The invalid/expired unblock code \"" + code + "\" was found in this email.";
    }
    CloseEvaluation(msg, result, headline, kUnblockHeadlineLevel, detail, -1);
  };
  return JudgeThenClose(judge, close);
}

bool TBouncedUnblockCodeTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluate(msg, abort, answer, ".")) return answer;
  const std::string name = Name();
  const std::string failed = "email failed Bounced Unblock Code Check \"" + name + "\"";
  std::string code;
  auto judge = [&] {
    // One snapshot, kept alive by this pointer, serves the Subject and every part, so all codes
    // are judged against the same options.
    const std::shared_ptr<const TProcessingOptions> options = Options(msg);
    code = SubjectUnblockCode(msg);
    // A valid code in the Subject settles the answer as false before any part is read.
    if (options->HoldsValidKey(code)) {
      AddExplanation(failed, kUnblockHeadlineLevel);
      AddExplanation("email contains valid unblock code: \"" + code + "\"", -1);
      return false;
    }
    // Held for the whole scan, because the loop works on the message's own parts and headers
    // through references and pointers.
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailMsgPartCollection& parts = msg.GetParts();
    for (int i = 0; i < parts.Count(); ++i) {
      if (Aborted(abort)) return false;
      TEmailMsgPart* part = parts.Items(i);
      TEmailHeader* header = part->Header();
      // A part without a header is still read, as is an attached message; other attachments are
      // skipped.
      if (header != nullptr && header->IsAttachment() && !header->IsRfc822Attachment()) continue;
      TStringList lines;
      part->WriteTo(lines, true);
      const std::string found = CodeIn(lines.Text());
      if (found.empty()) continue;
      // Each code found replaces the one before, valid or not. On a pass this is the valid code;
      // otherwise it is the last one found, or the Subject's if no part held any.
      code = found;
      if (options->HoldsValidKey(code)) return true;
    }
    return false;
  };
  auto close = [&](bool result) {
    RecordStandardTest(msg, result);
    CacheResult(msg, result);
    if (result) {
      AddExplanation("email passed Bounced Unblock Code Check \"" + name + "\".",
                     kUnblockHeadlineLevel);
      AddExplanation("email contains unblock code \"" + code + "\".", -1);
      LogEvaluation(msg, "contains unblock code \"" + code + "\".");
    } else {
      AddExplanation(failed, kUnblockHeadlineLevel);
      AddExplanation("No unblock code was found in this email.", -1);
      LogEvaluation(msg, "contains no unblock code \"" + code + "\".");
    }
  };
  return JudgeThenClose(judge, close);
}

}  // namespace halvorn
