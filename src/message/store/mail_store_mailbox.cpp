// The local POP3 server's mailbox: what a session lists and claims, what it
// removes on the way, and what its end leaves when the reader dropped the
// line. QUIT is ExpungeOnQuit (mail_store.cpp).
#include <algorithm>
#include <exception>
#include <map>

#include "foundation/app/log.h"
#include "foundation/files/durability_batch.h"
#include "message/email_info.h"
#include "message/store/email_msg_list.h"
#include "message/store/listed_uidls.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"

namespace halvorn {

namespace {

constexpr const char* kMailboxStoreLog = "MailStore";

}  // namespace

std::vector<TEmailMsgRef> TMailStore::OpenMailbox(TBatch& batch,
                                                  const TMailboxSession& session) {
  std::vector<TEmailMsgRef> mailbox;
  if (session.Queue == nullptr) return mailbox;
  // The store's index tells each message's account and UIDL: nothing is
  // read until the reader asks for a message. Each account is looked up
  // once, and only the messages this mailbox may hold are looked at more
  // closely: a login must not cost a walk of every queued message through
  // every account (the search by id goes through an index).
  std::map<std::string, TRemoteAccountRef> sources;
  auto sourceOf = [&](const std::string& id) -> TRemoteAccountRef {
    if (id.empty()) return nullptr;
    const auto known = sources.find(id);
    if (known != sources.end()) return known->second;
    return sources[id] = GlobalLocalAccounts().FindRemoteAccountById(id);
  };
  // A remote account's mailbox: its own messages, those of no account and
  // those of accounts that are gone, found through the index by account.
  const std::string ownId = session.Remote ? session.Remote->UniqueId() : std::string();
  const std::vector<TListedMessage> listing =
      session.Remote ? ListQueueOf(*session.Queue,
                                   [&](const std::string& id) {
                                     return id.empty() || id == ownId ||
                                            (!session.KeepOrphans && !sourceOf(id));
                                   })
                     : ListQueue(*session.Queue);
  // Every message the mailbox could list, claimed or not: the UIDLs listed
  // are unique among them all, so which of two messages keeps a UIDL does
  // not hang on another owner's claim of the moment.
  struct TCandidate {
    const TListedMessage* Entry;
    bool Claimed;
  };
  std::vector<TCandidate> candidates;
  // A message flagged deleted before the session (the reader's own earlier
  // DELE, or a deletion on the server the download met) is never in it:
  // STAT, LIST and UIDL agree from the start, and the numbers have no gaps.
  auto claim = [&](const TListedMessage& entry) {
    const TEmailMsgRef& msg = entry.Msg;
    if (msg->IsFlaggedDeleted()) return;
    if (!msg->Lock(session.Owner, session.ClaimText)) {
      candidates.push_back({&entry, false});
      return;
    }
    if (msg->IsFlaggedDeleted()) {
      msg->Unlock(session.Owner, session.ClaimText);
      return;
    }
    candidates.push_back({&entry, true});
    mailbox.push_back(msg);
  };
  // The reader deleted it and QUIT; only removing the file did not happen.
  // The state stays, so the download deletes it on the server.
  auto removedAsLeftover = [&](const TListedMessage& entry, const TRemoteAccountRef& source) {
    if (!source || entry.Uidl.empty() || source->GetUidlStatus(entry.Uidl) != us_Deleted ||
        ClaimedByLiveOwner(*entry.Msg, session.Owner))
      return false;
    batch.Open(entry.Msg);
    entry.Msg->Obliterate(true, kInterruptedQuitReason);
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
    for (auto it = listing.rbegin(); it != listing.rend(); ++it) {
      const TListedMessage& entry = *it;
      const TEmailMsgRef& msg = entry.Msg;
      // A message of no account is given to this one first (which records
      // its UIDL there).
      const bool given = entry.AccountId.empty();
      if (given) msg->FSetSourceRemoteAccount(session.Remote);
      if (given || entry.AccountId == ownId) {
        if ((!given && removedAsLeftover(entry, session.Remote)) || removedAsFlagged(msg)) continue;
        // The program's own UIDL is known to the account for as long as it
        // runs. A provider's UIDL whose state a listing forgot stays
        // forgotten: the download records it again if the provider lists
        // it again, and the reader's retrieval or deletion records it.
        if (!entry.Uidl.empty() && msg->KnownIndexEntry().OwnUidl &&
            session.Remote->GetUidlStatus(entry.Uidl) == us_NonExistant)
          session.Remote->SetOwnUidlStatus(entry.Uidl, us_Downloaded);
        claim(entry);
        continue;
      }
      if (!session.KeepOrphans && !sourceOf(entry.AccountId) &&
          !ClaimedByLiveOwner(*msg, session.Owner)) {
        // Its account is gone.
        msg->FSetFlaggedDeleted(true);
        batch.Open(msg);
        msg->Obliterate(false, session.OrphanReason);
      }
    }
    // Which message keeps a shared UIDL goes by queue order.
    std::reverse(candidates.begin(), candidates.end());
  } else {
    for (const TListedMessage& entry : listing) {
      const TEmailMsgRef& msg = entry.Msg;
      const TRemoteAccountRef source = sourceOf(entry.AccountId);
      // Without Everything only the messages of no account are this
      // mailbox's.
      if (!session.Everything && source) continue;
      if (removedAsLeftover(entry, source) || removedAsFlagged(msg)) continue;
      claim(entry);
    }
  }

  // What each message lists (listed_uidls.h). A UIDL made up for a message
  // without one, a form of its own for one whose UIDL another message lists
  // too, and the plain UIDL kept by the one message of several sharing it
  // that lists it plain, are kept in its side record and durable with the
  // batch before the reader sees them: what a message is listed under is
  // its own for good. A commit that fails takes them back.
  std::vector<TListedUidlCase> cases(candidates.size());
  std::vector<bool> madeUp(candidates.size(), false);
  std::map<std::string, int> sharers;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const TEmailMsgRef& msg = candidates[i].Entry->Msg;
    const TEmailMsg::TIndexEntry index = msg->KnownIndexEntry();
    cases[i].Uidl = index.Uidl;
    cases[i].Kept = index.ListedUidl;
    if (cases[i].Uidl.empty() && candidates[i].Claimed) {
      cases[i].Uidl = msg->GetUidl();
      madeUp[i] = true;
    }
    if (!cases[i].Uidl.empty() && cases[i].Kept.empty()) ++sharers[cases[i].Uidl];
  }
  const std::vector<std::string> listed = ListedUidls(cases, [&](std::size_t i) {
    const TRemoteAccountRef source = sourceOf(candidates[i].Entry->AccountId);
    return source && source->GetUidlStatus(cases[i].Uidl) == us_Read;
  });
  struct TMade {
    TEmailMsgRef Msg;
    std::string KeptBefore;  // its "ListedUidl" before the opening
    bool MadeUp;             // its UIDL was made up here
  };
  std::vector<TMade> made;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].Claimed) continue;
    const TEmailMsgRef& msg = candidates[i].Entry->Msg;
    // The one of several sharers that lists the UIDL plain keeps it so.
    const bool keepsPlain = cases[i].Kept.empty() && !cases[i].Uidl.empty() &&
                            listed[i] == cases[i].Uidl && sharers[cases[i].Uidl] > 1;
    const bool formMade = keepsPlain || (listed[i] != cases[i].Kept && listed[i] != cases[i].Uidl);
    if (formMade) msg->SetInfoValue(TEmailInfoKey::ListedUidl, listed[i]);
    // A kept form is saved too: one a failed opening left in memory only
    // is written now (nothing is written for one its file holds).
    if (!formMade && !madeUp[i] && cases[i].Kept.empty()) continue;
    batch.Open(msg);
    std::string error;
    msg->WithInfo([&](TEmailInfo& info) { error = info.Save(&batch.FDurability); });
    if (error.empty()) {
      if (formMade || madeUp[i]) made.push_back({msg, cases[i].Kept, madeUp[i]});
      continue;
    }
    // Never listed under a UIDL that may not come back: it waits for the
    // next session.
    Log(kMailboxStoreLog,
        "Left out of the mailbox: " + msg->GetFileName() + ", whose side record was not saved: " +
            error,
        5, true);
    if (formMade) msg->SetInfoValue(TEmailInfoKey::ListedUidl, cases[i].Kept);
    if (madeUp[i]) {
      msg->SetInfoValue(TEmailInfoKey::UIDL, "");
      msg->SetInfoValue(TEmailInfoKey::OwnUidl, "");
    }
    msg->Unlock(session.Owner, session.ClaimText);
    mailbox.erase(std::find(mailbox.begin(), mailbox.end(), msg));
  }
  if (!made.empty()) {
    TBatch* committing = &batch;
    batch.AfterCommit([committing, made] {
      if (committing->FCommitted) return;
      // Not durable: listed next time, it could name another message after
      // a restart. The opening's caller answers the reader with an error.
      for (const TMade& one : made) {
        one.Msg->SetInfoValue(TEmailInfoKey::ListedUidl, one.KeptBefore);
        if (one.MadeUp) {
          one.Msg->SetInfoValue(TEmailInfoKey::UIDL, "");
          one.Msg->SetInfoValue(TEmailInfoKey::OwnUidl, "");
        }
      }
    });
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
