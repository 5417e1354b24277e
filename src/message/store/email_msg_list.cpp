#include "message/store/email_msg_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "foundation/app/log.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/unique_paths.h"
#include "foundation/threads/abandonment.h"
#include "foundation/time/clock.h"
#include "message/processing_options.h"
#include "message/store/store_files.h"
#include "message/store/store_index.h"

namespace halvorn {

namespace {

constexpr const char* kEmailMsgListLog = "EmailMsgList";
// How often Add starts again when other threads move the message elsewhere
// between its taking the message out of the old queue and into this one.
constexpr int kAddAttempts = 10;
constexpr std::size_t kSubjectNameChars = 20;
constexpr double kSecondsPerDay = 86400.0;

bool IsRegularFileNoLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A new path in the queue's folder for a message of the subject: a name
// free on the disk, or (`renameTarget`) one drawn for a rename that never
// replaces a file. Empty when the queue has no folder.
std::string PathForSubject(const std::string& folder, std::string subject, bool renameTarget) {
  if (folder.empty()) return {};
  if (subject.size() > kSubjectNameChars) subject.resize(kSubjectNameChars);
  const std::string stem = SubjectFileStem(subject);
  return NewMessageFilePath(folder, stem, renameTarget);
}

}  // namespace

TEmailMsgList::TEmailMsgList(std::string name) : FName(std::move(name)) {}

TEmailMsgList::~TEmailMsgList() {
  std::vector<TEmailMsgRef> taken;
  try {
    TCriticalSectionGuard guard(FLock);
    for (const TEmailMsgRef& msg : FMessages) {
      if (!msg->IsFlaggedDeleted()) NameUnsavedMessage(*msg);
    }
    for (int i = static_cast<int>(FMessages.size()) - 1; i >= 0; --i) {
      PostMsgListChanged(this, qc_Deleted);
      taken.push_back(TakeOutLocked(i));
    }
  } catch (const std::exception& e) {
    Log(kEmailMsgListLog, "Freeing the queue " + FName + ": " + e.what(), 5, true);
  } catch (...) {
    Log(kEmailMsgListLog, "Freeing the queue " + FName + " failed", 5, true);
  }
  // The destroy rules of the messages nobody else holds run here, from the
  // back of the queue to the front; a message's destructor never raises.
  taken.clear();
}

// ---------------------------------------------------------------------------
// Folder and owner

void TEmailMsgList::SetFolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(FNamesLock);
  FFolder = path;
  if (FFolder.size() > 1 && FFolder.back() == '/') FFolder.pop_back();
}

std::string TEmailMsgList::Folder() const {
  std::lock_guard<std::mutex> lock(FNamesLock);
  return FFolder;
}

void TEmailMsgList::SetUserName(const std::string& name) {
  std::lock_guard<std::mutex> lock(FNamesLock);
  FUserName = name;
}

std::string TEmailMsgList::UserName() const {
  std::lock_guard<std::mutex> lock(FNamesLock);
  return FUserName;
}

std::int32_t TEmailMsgList::NumSecsDelay() const {
  const std::string user = UserName();
  return GetGlobalProcessingOptions(user.empty() ? kSingleUserName : user)->NumSecsDelay;
}

TDateTime TEmailMsgList::HoldEnd(TDateTime now) const {
  // A held message's send time was made a step later than the hold, since
  // the stored time is rounded down to the step.
  const std::int32_t delay = NumSecsDelay();
  return now + (delay > 0 ? delay + kSendTimeStepSeconds : 0.0) / kSecondsPerDay;
}

// ---------------------------------------------------------------------------
// The list

int TEmailMsgList::IndexOfLocked(const TEmailMsg* msg) const {
  for (std::size_t i = 0; i < FMessages.size(); ++i) {
    if (FMessages[i].get() == msg) return static_cast<int>(i);
  }
  return -1;
}

TEmailMsgRef TEmailMsgList::Items(int index) {
  TCriticalSectionGuard guard(FLock);
  if (index < 0 || index >= static_cast<int>(FMessages.size())) return nullptr;
  return FMessages[index];
}

int TEmailMsgList::Count() {
  TCriticalSectionGuard guard(FLock);
  return static_cast<int>(FMessages.size());
}

int TEmailMsgList::IndexOf(const TEmailMsg* msg) {
  TCriticalSectionGuard guard(FLock);
  return IndexOfLocked(msg);
}

std::vector<TEmailMsgRef> TEmailMsgList::Snapshot() {
  TCriticalSectionGuard guard(FLock);
  return FMessages;
}

std::vector<TEmailMsgRef> TEmailMsgList::Picked(
    const std::function<bool(const TEmailMsg*)>& picked) {
  std::vector<TEmailMsgRef> found;
  TCriticalSectionGuard guard(FLock);
  for (const TEmailMsgRef& msg : FMessages)
    if (picked(msg.get())) found.push_back(msg);
  return found;
}

std::vector<TEmailMsgRef> TEmailMsgList::Front(int count) {
  TCriticalSectionGuard guard(FLock);
  const std::size_t taken =
      std::min(FMessages.size(), static_cast<std::size_t>(std::max(0, count)));
  return {FMessages.begin(), FMessages.begin() + static_cast<std::ptrdiff_t>(taken)};
}

TEmailMsgRef TEmailMsgList::TakeOutLocked(int index) {
  // The message's queue first: when the store's index cannot take the
  // change (ExchangeList raises), the queue still holds it.
  FMessages[index]->ExchangeList(this, nullptr);
  TEmailMsgRef msg = std::move(FMessages[index]);
  FMessages.erase(FMessages.begin() + index);
  return msg;
}

int TEmailMsgList::Add(const TEmailMsgRef& msg) {
  PostMsgListChanged(this, qc_Added);
  // A content-only message has no file for a queue to hold.
  if (!msg || msg->IsContentOnly()) return -1;
  // A message moving here from another queue stays in the store's index
  // while it is in neither.
  TStoreIndex::TMoveHold present(GetStoreIndex(), *msg);
  for (int attempt = 0; attempt < kAddAttempts; ++attempt) {
    // Out of the old queue first, holding no queue lock: two threads moving
    // messages in opposite directions never hold one queue and wait for the
    // other.
    TEmailMsgListBase* old = msg->GetList();
    if (old != nullptr && old != this) {
      if (auto* queue = dynamic_cast<TEmailMsgList*>(old)) {
        queue->Remove(msg);
      } else {
        msg->ExchangeList(old, nullptr);
      }
    }
    TCriticalSectionGuard guard(FLock);
    // Another thread may have put the message into a queue meanwhile; then
    // take it out of that one again.
    if (msg->GetList() != this && !msg->ExchangeList(nullptr, this)) continue;
    int index = IndexOfLocked(msg.get());
    if (index < 0) {
      FMessages.push_back(msg);
      index = static_cast<int>(FMessages.size()) - 1;
    }
    // Under the message's lock, so a save of the message cannot put its file
    // back under the old name beside the moved one.
    // The name is drawn here, or again by the batch's commit on its own
    // thread when the rename finds it taken: the draw holds the message only
    // weakly, and looks at no file, as the rename never replaces one.
    msg->MoveFileTo([this, weak = std::weak_ptr<TEmailMsg>(msg)] {
      const TEmailMsgRef self = weak.lock();
      return NewRenameTarget(self ? self->GetSubject() : std::string());
    });
    return index;
  }
  Log(kEmailMsgListLog, "A message kept being moved elsewhere while it was added to " + FName, 5,
      true);
  return -1;
}

int TEmailMsgList::Remove(const TEmailMsgRef& msg) {
  PostMsgListChanged(this, qc_Removed);
  TCriticalSectionGuard guard(FLock);
  const int index = IndexOfLocked(msg.get());
  if (index < 0) return -1;
  msg->ExchangeList(this, nullptr);
  FMessages.erase(FMessages.begin() + index);
  return index;
}

void TEmailMsgList::Delete(int index) {
  PostMsgListChanged(this, qc_Deleted);
  TEmailMsgRef taken;
  {
    TCriticalSectionGuard guard(FLock);
    if (index < 0 || index >= static_cast<int>(FMessages.size())) return;
    taken = TakeOutLocked(index);
  }
  // `taken` goes here, after the queue lock.
}

void TEmailMsgList::Move(int newIndex, const TEmailMsgRef& msg) {
  TCriticalSectionGuard guard(FLock);
  const int index = IndexOfLocked(msg.get());
  if (index < 0) return;
  TEmailMsgRef held = std::move(FMessages[index]);
  FMessages.erase(FMessages.begin() + index);
  const int size = static_cast<int>(FMessages.size());
  const int target = newIndex < 0 ? 0 : (newIndex > size ? size : newIndex);
  FMessages.insert(FMessages.begin() + target, std::move(held));
}

bool TEmailMsgList::LoadFolder(const std::string& folder) {
  SetFolder(folder);
  const std::string path = Folder();
  std::error_code error;
  if (path.empty() || !std::filesystem::is_directory(path, error)) return false;
  // Every entry named "*.eml", hidden ones too: a file named so by an older
  // version must not be left behind (and fetched again) for its name.
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (MatchesFileMask(name, kMessageFileMask)) names.push_back(std::move(name));
  }
  if (error)
    Log(kEmailMsgListLog, "Listing the folder " + path + " failed: " + error.message(), 3, true);
  std::sort(names.begin(), names.end());
  std::vector<TEmailMsgRef> added;
  {
    TCriticalSectionGuard guard(FLock);
    // The names the queue holds are read after the listing: a message that
    // saved its first file before the listing has its name by now.
    std::unordered_set<std::string> held;
    for (const TEmailMsgRef& msg : FMessages) held.insert(msg->GetFileName());
    for (const std::string& name : names) {
      const std::string file = path + "/" + name;
      if (held.count(file) != 0) continue;
      if (!IsRegularFileNoLink(file)) {
        Log(kEmailMsgListLog, "Not loaded: " + file + " is no regular file", 3, true);
        continue;
      }
      TEmailMsgRef msg = TEmailMsg::Create();
      msg->SetFileName(file);
      msg->ExchangeList(nullptr, this);
      FMessages.push_back(msg);
      added.push_back(std::move(msg));
      PostMsgListChanged(this, qc_Added);
    }
  }
  // The index of each new message, read once, outside the queue lock: its
  // head and its side record, never its text. A file that cannot be read
  // stays where it is and is tried again at the next start.
  for (const TEmailMsgRef& msg : added) {
    std::string damage;
    if (msg->ReadIndexFromFile(&damage)) continue;
    Remove(msg);
    if (damage.empty()) {
      Log(kEmailMsgListLog, "Not loaded: " + msg->GetFileName() + " cannot be read", 3, true);
      continue;
    }
    Log(kEmailMsgListLog, "Not loaded: " + msg->GetFileName() + " is damaged: " + damage, 3, true);
    std::lock_guard<std::mutex> lock(FNamesLock);
    FDamaged.push_back({msg->GetFileName(), std::move(damage)});
  }
  return true;
}

std::vector<TEmailMsgList::TDamagedFile> TEmailMsgList::TakeDamagedFiles() {
  std::lock_guard<std::mutex> lock(FNamesLock);
  return std::exchange(FDamaged, {});
}

int TEmailMsgList::Adopt(const TEmailMsgRef& msg) {
  PostMsgListChanged(this, qc_Added);
  if (!msg) return -1;
  TCriticalSectionGuard guard(FLock);
  if (msg->GetList() != this && !msg->ExchangeList(nullptr, this)) return -1;
  int index = IndexOfLocked(msg.get());
  if (index < 0) {
    FMessages.push_back(msg);
    index = static_cast<int>(FMessages.size()) - 1;
  }
  return index;
}

std::string TEmailMsgList::NewFileName(TEmailMsg& msg) {
  return NewFileNameForSubject(msg.GetSubject());
}

std::string TEmailMsgList::NewRenameTarget(std::string subject) {
  return PathForSubject(Folder(), std::move(subject), true);
}

std::string TEmailMsgList::NewFileNameForSubject(std::string subject) {
  return PathForSubject(Folder(), std::move(subject), false);
}

void TEmailMsgList::NameUnsavedMessage(TEmailMsg& msg) {
  // Only a loaded message has something to save.
  if (!msg.IsLoaded()) return;
  const std::string name = msg.GetFileName();
  if (!FileExists(name)) msg.SetFileName(NewFileName(msg));
}

// ---------------------------------------------------------------------------
// Obliteration

bool TEmailMsgList::Obliterate(const TEmailMsgRef& msg, bool deleteRemote,
                               const std::string& reason) {
  // `taken` is declared before the guard, so the references it collects
  // drop after the lock is released.
  std::vector<TEmailMsgRef> taken;
  TCriticalSectionGuard guard(FLock);
  const int index = IndexOfLocked(msg.get());
  return index >= 0 && ObliterateLocked(index, deleteRemote, reason, taken);
}

bool TEmailMsgList::ObliterateAt(int index, bool deleteRemote, const std::string& reason) {
  std::vector<TEmailMsgRef> taken;
  TCriticalSectionGuard guard(FLock);
  return ObliterateLocked(index, deleteRemote, reason, taken);
}

bool TEmailMsgList::ObliterateLocked(int index, bool deleteRemote, const std::string& reason,
                                     std::vector<TEmailMsgRef>& taken) {
  if (index < 0 || index >= static_cast<int>(FMessages.size())) return false;
  const TEmailMsgRef& msg = FMessages[index];
  if (TRemoteAccountRef account = msg->GetSourceRemoteAccount()) {
    const std::string uidl = msg->KnownIndexEntry().Uidl;
    msg->SetRemoteState(deleteRemote ? us_Deleted : us_DeletedLocal);
    // Only a deletion on the server is a removal from the remote account;
    // otherwise the server keeps the message (given back, or the reader's
    // copy gone) and the log must not say it goes.
    if (!reason.empty())
      Log(reason,
          deleteRemote ? "Tagging Uidl " + uidl + " for removal from remote account: " +
                             account->UniqueId()
                       : "Uidl " + uidl + " stays on remote account: " + account->UniqueId() +
                             "; only the local copy goes",
          6, false);
  }
  msg->FSetFlaggedDeleted(true);
  msg->DiskDelete();
  PostMsgListChanged(this, qc_Deleted);
  taken.push_back(TakeOutLocked(index));
  PostMsgListChanged(this, qc_Obliterated);
  return true;
}

void TEmailMsgList::ObliterateFlagged(bool deleteRemote, const std::string& reason) {
  std::vector<TEmailMsgRef> taken;
  CatchAllButAbandonment(
      [&] {
        TCriticalSectionGuard guard(FLock);
        for (int i = static_cast<int>(FMessages.size()) - 1; i >= 0; --i) {
          if (FMessages[i]->IsFlaggedDeleted()) ObliterateLocked(i, deleteRemote, reason, taken);
        }
      },
      [this](const std::string& error) {
        Log(kEmailMsgListLog, "Obliterating the flagged messages of " + FName + ": " + error, 3,
            true);
      });
}

// ---------------------------------------------------------------------------
// Searches

TEmailMsgRef TEmailMsgList::FindByUidl(const std::string& uidl) {
  TCriticalSectionGuard guard(FLock);
  for (int i = static_cast<int>(FMessages.size()) - 1; i >= 0; --i) {
    const TEmailMsgRef& msg = FMessages[i];
    // Another thread works on it: passed by, as before the index.
    if (msg->IsLocked()) continue;
    if (!uidl.empty() && msg->KnownIndexEntry().Uidl == uidl) return msg;
  }
  return nullptr;
}

TEmailMsgRef TEmailMsgList::FindByContentId(std::int32_t id) {
  TCriticalSectionGuard guard(FLock);
  for (int i = static_cast<int>(FMessages.size()) - 1; i >= 0; --i) {
    if (FMessages[i]->GetContentId() == id) return FMessages[i];
  }
  return nullptr;
}

int TEmailMsgList::ReassignRemoteAccount(const std::string& accountId,
                                         const TRemoteAccountRef& account) {
  std::vector<TEmailMsgRef> named;
  CollectByRemoteAccount(accountId, named);
  // The messages named are read (their side record changes); the others
  // stay as they are.
  for (const TEmailMsgRef& msg : named) msg->FSetSourceRemoteAccount(account);
  return static_cast<int>(named.size());
}

void TEmailMsgList::CollectByRemoteAccount(const std::string& accountId,
                                           std::vector<TEmailMsgRef>& list) {
  TCriticalSectionGuard guard(FLock);
  for (int i = static_cast<int>(FMessages.size()) - 1; i >= 0; --i) {
    const TEmailMsgRef& msg = FMessages[i];
    if (msg->KnownIndexEntry().AccountId == accountId) list.push_back(msg);
  }
}

// ---------------------------------------------------------------------------
// Counts

void TEmailMsgList::CountOutgoing(std::int32_t& due, std::int32_t& soon, std::int32_t& later) {
  TTryEnterGuard queueLock(FLock);
  if (queueLock.Taken()) {
    const TDateTime now = Now();
    const TDateTime delayed = HoldEnd(now);
    std::int32_t d = 0, s = 0, l = 0;
    for (const TEmailMsgRef& msg : FMessages) {
      if (msg->IsFlaggedDeleted()) continue;
      TTryEnterGuard msgLock(msg->MessageLock());
      // Only a message whose send time would need its file read counts as
      // due unasked; one stored and let go of (every new submission while it
      // waits out its hold) still knows its send time.
      if (!msgLock.Taken() || !msg->IsHeadKnown() || msg->IsLockedByOther()) {
        ++d;
        continue;
      }
      const TDateTime sendTime = msg->GetSendTime();
      if (sendTime < now) {
        ++d;
      } else if (sendTime < delayed) {
        ++s;
      } else {
        ++l;
      }
    }
    FDueCount = d;
    FSoonCount = s;
    FLaterCount = l;
  }
  due = FDueCount;
  soon = FSoonCount;
  later = FLaterCount;
}

void TEmailMsgList::CountRead(std::int32_t& read, std::int32_t& unread) {
  TTryEnterGuard queueLock(FLock);
  if (queueLock.Taken()) {
    std::int32_t r = 0, u = 0;
    for (const TEmailMsgRef& msg : FMessages) {
      if (msg->IsFlaggedDeleted()) continue;
      TTryEnterGuard msgLock(msg->MessageLock());
      TUidlStatus state = us_NonExistant;
      if (msgLock.Taken() && msg->IsHeadKnown() && !msg->IsLockedByOther() &&
          msg->GetRemoteState(state) && state == us_Read) {
        ++r;
      } else {
        ++u;
      }
    }
    FReadCount = r;
    FUnreadCount = u;
  }
  read = FReadCount;
  unread = FUnreadCount;
}

std::int32_t TEmailMsgList::CountNotDeleted() {
  TTryEnterGuard queueLock(FLock);
  if (queueLock.Taken()) {
    std::int32_t n = 0;
    for (const TEmailMsgRef& msg : FMessages) {
      if (!msg->IsFlaggedDeleted()) ++n;
    }
    FNotDeletedCount = n;
  }
  return FNotDeletedCount;
}

// ---------------------------------------------------------------------------
// Send times

void TEmailMsgList::SendDueNow() {
  PostMsgListChanged(this, qc_SendDueNow);
  TCriticalSectionGuard guard(FLock);
  const TDateTime now = Now();
  const TDateTime delayed = HoldEnd(now);
  for (const TEmailMsgRef& msg : FMessages) {
    if (msg->GetSendTime() < delayed) msg->FSetSendTime(now);
  }
}

void TEmailMsgList::SendAllNow() {
  PostMsgListChanged(this, qc_SendAllNow);
  TCriticalSectionGuard guard(FLock);
  const TDateTime now = Now();
  for (const TEmailMsgRef& msg : FMessages) msg->FSetSendTime(now);
}

}  // namespace halvorn
