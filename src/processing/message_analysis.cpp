/*
 * Runs the analysis steps that come before the rules, adding danger points to the message.
 * AnalyzeBeforeRules chains the text and scoring steps; RepairAttachmentNames is left out of that
 * chain and must be called separately.
 */
#include "processing/message_analysis.h"

#include <cstdint>
#include <string>

#include "foundation/log/log_sink.h"
#include "foundation/threads/abandonment.h"
#include "message/email_msg.h"
#include "processing/attachment_danger.h"

namespace halvorn {

const char* const kLongDateScoreName =
    "Date tag too long MS security hole (see "
    "https://learn.microsoft.com/en-us/security-updates/securitybulletins/2000/ms00-043)";

namespace {
constexpr int kMaxDateLength = 60;
constexpr std::int32_t kLongDatePoints = 90;
}  // namespace

void AnalyzeMessageText(TEmailMsg& msg) { msg.AnalyzeTextParts(); }

void RepairAttachmentNames(TEmailMsg& msg) {
  for (bool (TEmailMsg::*repair)() :
       {&TEmailMsg::FixMultilineAttachmentNames, &TEmailMsg::CleanAttachmentNames,
        &TEmailMsg::FixAttachmentNameLengths}) {
    // Each repair has its own handler, so an error logged for the first still lets the other two
    // run.
    CatchAllButAbandonment([&] { (msg.*repair)(); }, [](const std::string& error) {
      Log("Process Incoming", "Repairing attachment names raised: " + error, 7, true);
    });
  }
}

void ScoreAttachmentsAndDate(TEmailMsg& msg, TFileExtensionList* extensions) {
  CheckAttachedFiles(msg, extensions);
  std::string date;
  {
    // The lock covers only the header read and is released before AddScore. Without a "Date" the
    // attachment points already given stay.
    TCriticalSectionGuard guard(msg.MessageLock());
    if (!msg.GetHeader()->GetValue("Date", date)) return;
  }
  // A date of 60 characters adds nothing, one of 61 adds 90 points.
  if (static_cast<int>(date.size()) > kMaxDateLength) msg.AddScore(kLongDateScoreName, kLongDatePoints);
}

void AnalyzeBeforeRules(TEmailMsg& msg, TFileExtensionList* extensions) {
  AnalyzeMessageText(msg);
  ScoreAttachmentsAndDate(msg, extensions);
}

}  // namespace halvorn
