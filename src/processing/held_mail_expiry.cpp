#include "processing/held_mail_expiry.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/log_sink.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "foundation/time/clock.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/email_header.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/mailing_list.h"
#include "message/msg_category.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"
#include "message/store/held_row.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "processing/black_white_lists.h"
#include "processing/categorisation_worker.h"

namespace halvorn {

namespace {

constexpr const char* kExpiryLog = "CullPendhold";

std::atomic<bool> ViewerOpen{false};

// What an expired message teaches, read before the store removes it and
// put to use once the removal has committed.
struct TExpiredMessage {
  TEmailMsgRef Msg;
  TCategorisationEntry Entry;
  std::string Checksum;              // c 0 or 8: the first DCC checksum
  std::vector<std::string> Senders;  // c 8 or 9
  std::vector<std::string> MessageIds;
  std::string Subject;  // stripped of its prefixes
  std::unique_ptr<TMailingList> MailingList;
};

bool IsDuplicate(TEmailMsg& msg) {
  return msg.GetInfoValue(TEmailInfoKey::POPDuplicate) == "1";
}

// Reads what the category will teach; a failure (logged) leaves the message
// teaching less, never keeps it from going.
void ReadWhatItTeaches(TExpiredMessage& expired) {
  TEmailMsg& msg = *expired.Msg;
  std::int32_t category = 0;
  msg.WithInfo([&](TEmailInfo& info) {
    category = info.GetPendholdCategory(0);
    expired.Entry.MsgKey = info.Id();
    expired.Entry.ServiceNumber = info.QCHMsgId();
    for (TEmailInfoKey key :
         {TEmailInfoKey::DccFuz2, TEmailInfoKey::DccFuz1, TEmailInfoKey::DccBody}) {
      if (!expired.Checksum.empty()) break;
      expired.Checksum = info.Value(key);
    }
  });
  // The user's category is the one the viewer shows: the row in the
  // message's property line, when it has one. The side record keeps the
  // same number and is written in the same batch, but the two files are
  // replaced one after the other, so a power cut between them leaves the
  // record a step behind or ahead of the row; what the expiry learns must
  // be what the user saw.
  if (const std::optional<THeldRow> row = ParseHeldRow(msg.KnownIndexEntry().HeldRow))
    category = row->UserCategory;
  expired.Entry.Category = static_cast<std::uint8_t>(category);
  expired.Entry.Train = true;
  expired.Entry.DropRecord = true;
  // An out-of-range number is no category the lists know; it still trains
  // as it reads, as the tests take any value.
  if (category != 0 && category != Mc_CommercialSpam) expired.Checksum.clear();
  if (category != Mc_Personal && category != Mc_CommercialSpam) return;
  CatchAllButAbandonment(
      [&] {
        {
          TCriticalSectionGuard guard(msg.MessageLock());
          TEmailHeader* header = msg.GetHeader();
          if (header == nullptr) return;
          std::string value;
          if (header->GetFromAddress(value)) expired.Senders.push_back(value);
          if (header->GetReplyToAddress(value)) expired.Senders.push_back(value);
          if (header->GetXSenderAddress(value)) expired.Senders.push_back(value);
          if (header->GetXReturnPathAddress(value)) expired.Senders.push_back(value);
          if (category == Mc_Personal)
            for (const char* name : {"Message-Id", "References", "In-Reply-To"})
              if (header->GetValue(name, value)) expired.MessageIds.push_back(value);
          std::string subject;
          header->GetSubject(subject);
          StripShortPrefixes(subject);
          expired.Subject = subject;
        }
        expired.MailingList = msg.GetMailingList();
      },
      [&](const std::string& e) {
        Log(kExpiryLog, "Reading " + msg.GetFileName() + " failed: " + e, 3, true);
      });
}

void AddTo(int listIndex, const std::string& text) {
  if (const std::shared_ptr<TPhrases> list = BuiltInList(listIndex)) list->Add(text);
}

// The lists learn what the message's category says.
void Teach(const TExpiredMessage& expired) {
  const std::uint8_t category = expired.Entry.Category;
  if (!expired.Checksum.empty()) AddTo(bplSpamChecksums, expired.Checksum);
  if (category != Mc_Personal && category != Mc_CommercialSpam) return;
  const bool personal = category == Mc_Personal;
  for (const std::string& sender : expired.Senders)
    AddTo(personal ? bplApprovedSenders : bplBannedSenders, sender);
  for (const std::string& id : expired.MessageIds) AddTo(bplSentMessageIds, id);
  AddTo(personal ? bplApprovedSubjectLines : bplBannedSubjectLines, expired.Subject);
  const std::shared_ptr<TMailingListList> lists = GlobalMailingListList();
  if (!expired.MailingList || !lists || !lists->LooksLikeMailingList(*expired.MailingList)) return;
  const TMailingListMatch match = lists->FindBestMatch(*expired.MailingList);
  if (match.List && match.Score > 90) match.List->SetSubscribed(personal ? kTriteYes : kTriteNo);
}

}  // namespace

void SetHeldMailViewerOpen(bool open) {
  ViewerOpen.store(open);
}

bool HeldMailViewerOpen() {
  return ViewerOpen.load();
}

std::int32_t CountHeldMessages() {
  std::int32_t held = 0;
  try {
    for (TMessageRepository* repository : GlobalMsgReposList().Repositories())
      held += repository->Pendhold()->CountNotDeleted();
  } catch (const std::exception& e) {
    Log(kExpiryLog, std::string("Counting the held mail failed: ") + e.what(), 3, true);
  }
  return held;
}

void CullHeldMail(TCategorisationWorker& worker) {
  if (HeldMailViewerOpen()) return;
  CatchAllButAbandonment(
      [&] {
        for (TMessageRepository* repository : GlobalMsgReposList().Repositories())
          CullRepositoryHeldMail(*repository, worker);
      },
      [](const std::string& error) {
        Log(kExpiryLog, "The held-mail expiry stopped: " + error, 3, true);
      });
}

int CullRepositoryHeldMail(TMessageRepository& repository, TCategorisationWorker& worker) {
  TMailStore& store = GetMailStore();
  TMailStore::TBatch batch(store);
  TEmailMsgList* held = repository.Pendhold();
  std::vector<TEmailMsgRef> duplicates;
  std::vector<TExpiredMessage> expired;
  CatchAllButAbandonment(
      [&] {
        const std::vector<TEmailMsgRef> messages = held->Snapshot();
        const TDateTime now = Now();
        // The last first, as the queue is walked everywhere it loses messages.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
          const TEmailMsgRef& msg = *it;
          if (!msg || msg->IsFlaggedDeleted() || msg->GetList() != held) continue;
          // The release time comes with the head read when the queue was
          // loaded: a pass with nothing due reads no message file.
          TDateTime releaseTime = 0;
          const bool wasLoaded = msg->IsLoaded();
          if (!msg->TryGetSendTime(releaseTime)) {
            store.GiveReleaseTime(batch, msg);
            continue;
          }
          if (!(now > releaseTime)) {
            // One whose head was not known was read for it: its text goes again.
            if (!wasLoaded) msg->ReleaseText();
            continue;
          }
          if (IsDuplicate(*msg)) {
            duplicates.push_back(msg);
            continue;
          }
          TExpiredMessage one;
          one.Msg = msg;
          ReadWhatItTeaches(one);
          expired.push_back(std::move(one));
        }
        std::vector<TEmailMsgRef> going;
        going.reserve(expired.size());
        for (const TExpiredMessage& one : expired) going.push_back(one.Msg);
        if (!duplicates.empty()) store.Expire(batch, duplicates, kCullPendholdDuplicateReason);
        if (!going.empty()) store.Expire(batch, going, kCullPendholdReason, true);
      },
      [](const std::string& error) {
        // What was staged is committed below; the rest waits for the next pass.
        Log(kExpiryLog, "The held-mail expiry stopped early: " + error, 3, true);
      });
  if (batch.Empty()) return 0;
  const std::string error = batch.Commit();
  if (!error.empty()) {
    Log(kExpiryLog, "The expired held mail stays held; its removal was not saved: " + error, 5,
        true);
    return 0;
  }
  int gone = 0;
  for (const TEmailMsgRef& msg : duplicates)
    if (msg->GetList() != held) ++gone;
  for (const TExpiredMessage& one : expired) {
    // Still held: someone else had it in hand; it expires at a later pass.
    if (one.Msg->GetList() == held) continue;
    ++gone;
    CatchAllButAbandonment([&] { Teach(one); },
                           [&](const std::string& e) {
                             Log(kExpiryLog,
                                 "The lists did not learn from an expired message: " + e, 3, true);
                           });
    worker.Add(one.Entry);
  }
  return gone;
}

}  // namespace halvorn
