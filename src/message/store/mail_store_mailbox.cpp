// The local POP3 server's mailbox: what a session lists and claims, what it
// removes on the way, and what its end leaves when the reader dropped the
// line. QUIT is ExpungeOnQuit (mail_store.cpp).
#include <exception>
#include <map>

#include "foundation/files/durability_batch.h"
#include "message/email_info.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"

namespace halvorn {

std::vector<TEmailMsgRef> TMailStore::OpenMailbox(TBatch& batch,
                                                  const TMailboxSession& session) {
  std::vector<TEmailMsgRef> mailbox;
  if (session.Queue == nullptr) return mailbox;
  // The store's index tells each message's account and UIDL: nothing is
  // read until the reader asks for a message. Each account is looked up
  // once.
  const std::vector<TListedMessage> listing = ListQueue(*session.Queue);
  std::map<std::string, TRemoteAccountRef> sources;
  auto sourceOf = [&](const std::string& id) -> TRemoteAccountRef {
    if (id.empty()) return nullptr;
    const auto known = sources.find(id);
    if (known != sources.end()) return known->second;
    return sources[id] = GlobalLocalAccounts().FindRemoteAccountById(id);
  };
  auto claim = [&](const TEmailMsgRef& msg) {
    if (msg->Lock(session.Owner, session.ClaimText)) mailbox.push_back(msg);
  };
  // The reader deleted it and QUIT; only removing the file did not happen.
  // The state stays, so the download deletes it on the server.
  auto removedAsLeftover = [&](const TEmailMsgRef& msg) {
    if (!IsExpunged(*msg) || ClaimedByLiveOwner(*msg, session.Owner)) return false;
    batch.Open(msg);
    msg->Obliterate(true, kInterruptedQuitReason);
    return true;
  };
  // Flagged deleted, and no other owner's: it goes now.
  auto removedAsFlagged = [&](const TEmailMsgRef& msg) {
    if (!msg->IsFlaggedDeleted() || ClaimedByLiveOwner(*msg, session.Owner)) return false;
    batch.Open(msg);
    msg->Obliterate(false, session.FlaggedReason);
    return true;
  };

  if (session.Remote) {
    // The newest message first.
    const std::string ownId = session.Remote->UniqueId();
    for (auto it = listing.rbegin(); it != listing.rend(); ++it) {
      const TEmailMsgRef& msg = it->Msg;
      if (removedAsLeftover(msg)) continue;
      const TListedMessage& entry = *it;
      TRemoteAccountRef source = sourceOf(entry.AccountId);
      std::string id = entry.AccountId;
      if (id.empty()) {
        msg->FSetSourceRemoteAccount(session.Remote);
        id = ownId;
        source = session.Remote;
      }
      if (id == ownId) {
        if (removedAsFlagged(msg)) continue;
        if (source && !entry.Uidl.empty() && source->GetUidlStatus(entry.Uidl) == us_NonExistant)
          source->SetUidlStatus(entry.Uidl, us_Downloaded);
        claim(msg);
      } else if (!source && !ClaimedByLiveOwner(*msg, session.Owner) && !session.KeepOrphans) {
        // Its account is gone.
        msg->FSetFlaggedDeleted(true);
        batch.Open(msg);
        msg->Obliterate(false, session.OrphanReason);
      }
    }
    return mailbox;
  }

  for (const TListedMessage& entry : listing) {
    const TEmailMsgRef& msg = entry.Msg;
    if (removedAsLeftover(msg)) continue;
    if (session.Everything) {
      claim(msg);
      continue;
    }
    if (sourceOf(entry.AccountId)) continue;
    if (!removedAsFlagged(msg)) claim(msg);
  }
  return mailbox;
}

TMailStore::TMailboxEnd TMailStore::CloseMailbox(TBatch& batch, const TMailboxSession& session,
                                                 std::vector<TEmailMsgRef>& mailbox,
                                                 const std::vector<bool>& taken, bool dropped) {
  TMailboxEnd end;
  if (dropped) {
    try {
      // Only what the reader deleted, or took whole: a message it only
      // looked at with TOP, or skipped, stays for its next session.
      for (std::size_t i = mailbox.size(); i-- > 0;) {
        const TEmailMsgRef msg = mailbox[i];
        const bool deleted = msg->IsFlaggedDeleted();
        if (!deleted && (i >= taken.size() || !taken[i])) continue;
        if (!msg->GetProperty(kPropFailureNotice).empty()) continue;
        // Held mail is never flagged deleted: its file must survive.
        if (deleted) msg->FSetFlaggedDeleted(false);
        msg->Unlock(session.Owner, session.ClaimText);
        msg->SetInfoValue(TEmailInfoKey::POPDuplicate, "1");
        // Put back where its file lies when the batch does not place it.
        batch.KeepClaimed(msg, kNoClaimOwner, session.ClaimText);
        if (msg->SendToPendhold(deleted ? session.DroppedDeletedReason
                                        : session.DroppedRetrievedReason))
          ++end.Held;
        mailbox.erase(mailbox.begin() + static_cast<std::ptrdiff_t>(i));
      }
    } catch (const std::exception& e) {
      end.Error = e.what();
    }
  }
  for (const TEmailMsgRef& msg : mailbox) {
    if (msg->IsFlaggedDeleted()) {
      msg->FSetFlaggedDeleted(false);
      TUidlStatus state = us_NonExistant;
      if (msg->GetRemoteState(state) && state == us_Deleted) msg->SetRemoteState(us_Read);
    }
    msg->Unlock(session.Owner, session.ClaimText);
  }
  mailbox.clear();
  ReleaseMessageLocks(session.Owner, session.ClaimText);
  return end;
}

}  // namespace halvorn
