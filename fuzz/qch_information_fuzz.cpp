// Takes arbitrary bytes as a message and the central service's reply to its
// match query: the first byte picks the match threshold, the next two the
// length of the message text that follows, the rest goes through the
// client's frame factory. The message goes through the black and white
// lists (some senders, subjects and a list approved or banned), the match
// records of the replies that decode through the report of the answer, then
// the attachment analysis, the sender, subject and category links and the
// danger line. Properties: nothing raises; no "<zq" tag (the program writes
// none) in any HTML line; every part's danger within 0..150 and the
// message's within 0..100; the entries 742-753 all set or all unknown.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdlib.h>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/text/trite_array.h"
#include "fuzz_support.h"
#include "lists/file_extensions.h"
#include "lists/lists_module.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "lists/qch/qch_messages.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/email_msg_part.h"
#include "message/link_key.h"
#include "message/simple_html.h"
#include "processing/attachment_danger.h"
#include "processing/black_white_lists.h"
#include "processing/notice_links.h"
#include "processing/qch_information.h"

namespace {

using namespace halvorn;

using halvorn_fuzz::Check;

void CheckHtmlLines(const TSimpleHtml& report) {
  for (int i = 0; i < report.Count(); ++i) {
    if (report.GetKind(i) == kHtmlKindPlainText) continue;
    std::string line = report[i];
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    Check(line.find("<zq") == std::string::npos);
  }
}

void CheckParts(TEmailMsgPartCollection& parts, int depth) {
  if (depth > 64) return;
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    if (part == nullptr) continue;
    Check(part->DangerPoints >= 0 && part->DangerPoints <= 150);
    CheckParts(part->Children(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const std::shared_ptr<TFileExtensionList> table = [] {
    // The messages' side records are written when they go: into a folder of
    // the run's own, never into an installation.
    if (std::getenv("HALVORN_HOME") == nullptr) {
      char folder[] = "/tmp/halvorn-qch-information-fuzz-XXXXXX";
      if (mkdtemp(folder) != nullptr) setenv("HALVORN_HOME", folder, 1);
    }
    SetLinkKeyForTesting(std::string(32, 'a'));
    InitializeListsModule();
    const auto list = [](int index) { return GlobalPhrasesList()->GetBuiltInList(index); };
    list(bplApprovedSenders)->Add("friend@example.com");
    list(bplApprovedSenders)->Add("*@trusted.example");
    list(bplBannedSenders)->Add("foe@example.com");
    list(bplBannedSenders)->Add("*@spam.example");
    list(bplApprovedSubjectLines)->Add("lunch");
    list(bplBannedSubjectLines)->Add("buy now");
    list(bplSentMessageIds)->Add("<mine-1@here.example>");
    if (GlobalMailingListList() == nullptr) SetGlobalMailingListList(std::make_shared<TMailingListList>());
    auto made = std::make_shared<TFileExtensionList>();
    made->LoadBuiltIn();
    return made;
  }();
  const int threshold = data[0] % 102;
  const std::size_t length = std::min<std::size_t>(size - 3, data[1] | (data[2] << 8));
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, length);

  TMsgSearchRecArray records;
  std::int32_t bestMatchId = 0;
  std::string extraInfo;
  TQchBuffer buffer;
  buffer.Append(std::string_view(reinterpret_cast<const char*>(data) + 3 + length,
                                 size - 3 - length));
  while (QchFrameState(buffer.View()) == TQchFrameState::Complete) {
    std::unique_ptr<TQchMsg> reply = CreateQchMsgFromStream(buffer);
    if (const auto* match = dynamic_cast<const TQchMatchResponseMsg*>(reply.get());
        match != nullptr && match->Decoded()) {
      records.insert(records.end(), match->Records.begin(), match->Records.end());
      bestMatchId = match->TextItemId;
      extraInfo = match->ExtraInfo;
    }
  }

  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetText(std::string(text));
  TSimpleHtml mainReason;
  CheckBlackWhiteMessage(*msg, (data[0] & 1) != 0, nullptr, mainReason);
  WriteQchMatchInfo(*msg, records, bestMatchId, extraInfo, threshold);
  CheckAttachedFiles(*msg, table.get());
  AddNoticeLinksAndDangerLine(*msg, 11);

  CheckHtmlLines(msg->QchInfo());
  CheckHtmlLines(msg->AttachmentInfo());
  CheckHtmlLines(msg->GeneralInfo());
  CheckHtmlLines(msg->ListLinks());
  CheckHtmlLines(msg->LinkInfo());
  CheckHtmlLines(msg->CategoryInfo());
  CheckHtmlLines(mainReason);
  for (int i = 0; i < msg->AdditionalInfo().Count(); ++i) CheckHtmlLines(msg->AdditionalInfo().Items(i));
  {
    TCriticalSectionGuard guard(msg->MessageLock());
    CheckParts(msg->GetParts(), 0);
  }
  const std::int32_t score = msg->GetScore();
  Check(score >= 0 && score <= 100);
  TTriteArray trites;
  msg->WithInfo([&](TEmailInfo& info) { trites = info.StandardTests(); });
  int known = 0;
  for (int index = 742; index <= 753; ++index) known += TriteGet(trites, index) != kTriteUnknown;
  Check(known == 0 || known == 12);
  return 0;
}
