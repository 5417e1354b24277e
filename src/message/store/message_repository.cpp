/*
 * Keeps one user's mail in six queues and carries out what crosses them: loading, moving, holding,
 * trashing, searching, counting and backing up. Callers reach the repository through the registry,
 * which builds it on first request, has its queues watched by the store's index, loads it and only
 * then lists it. Moves, loading and renaming run under the repository lock, while the user name
 * and the registry's list each have a small mutex held just for a copy or a swap. Walks over all
 * repositories work on a copied list of pointers, and most run inside Swallowing, so a failure
 * leaves the caller what was gathered so far.
 */
#include "message/store/message_repository.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "foundation/app/log.h"
#include "foundation/app/statistics_hooks.h"
#include "foundation/crypto/random_source.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/unique_paths.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "message/accounts.h"
#include "message/email_header.h"
#include "message/processing_options.h"
#include "message/readable_texts.h"
#include "message/store/held_row.h"
#include "message/store/store_files.h"
#include "message/store/store_index.h"

namespace halvorn {

namespace {

constexpr const char* kMessageRepositoryLog = "MessageRepository";
// The characters of a backup's subject: 9 to 38 of its "Subject:" line.
constexpr std::size_t kBackupSubjectChars = 30;

// A repository has an empty name until Load finishes, yet options and folders are looked up by
// name, so the empty one is mapped here.
std::string OrSingleUser(const std::string& name) {
  return name.empty() ? std::string(kSingleUserName) : name;
}

// Runs a step of a global operation; what fails is logged and swallowed,
// except an abandoned worker's unwinding.
template <class F>
void Swallowing(const char* what, F work) {
  // The work hands its results out through captured references, so what it stored before a failure
  // stays with the caller. A return inside the work leaves only the lambda, not the function
  // around it.
  CatchAllButAbandonment(work, [what](const std::string& error) {
    Log(kMessageRepositoryLog, std::string(what) + " failed: " + error, 3, true);
  });
}

// Ends a traced section however the scope is left.
class TTraced {
 public:
  // Only the pointer is kept and it is used again on leaving, so the section name must outlive the
  // scope; a string literal does.
  explicit TTraced(const char* section) : FSection(section) { StatEnter(FSection); }
  ~TTraced() { StatLeave(FSection, 0); }
  TTraced(const TTraced&) = delete;
  TTraced& operator=(const TTraced&) = delete;

 private:
  const char* FSection;
};

}  // namespace

// ---------------------------------------------------------------------------
// The repository

TMessageRepository::TMessageRepository() {
  // The position in FQueues is the queue's identity: the same number picks its description here
  // and its folder in Load, so the order must match the constants the accessors use.
  for (std::size_t i = 0; i < FQueues.size(); ++i)
    FQueues[i] = std::make_unique<TEmailMsgList>(QueueDescription(static_cast<int>(i)).Name);
}

TMessageRepository::~TMessageRepository() {
  // Freed by hand because the array would destroy its elements from last to first. Each queue
  // leaves the index before it is freed, since the index was given its bare address.
  for (auto& queue : FQueues) {
    if (FIndexed) GetStoreIndex().Unwatch(queue.get());
    queue.reset();
  }
}

void TMessageRepository::IndexInStore() {
  // The flag tells the destructor that the index has the queues' addresses and must be told to
  // drop them. A repository that never came through here leaves the index alone.
  FIndexed = true;
  for (auto& queue : FQueues) GetStoreIndex().Watch(queue.get());
}

std::string TMessageRepository::UserName() const {
  // The name has its own mutex so that a reader need not wait for FLock, which Load holds while it
  // goes through all the folders.
  std::lock_guard<std::mutex> lock(FNameLock);
  return FUserName;
}

std::array<TEmailMsgList*, 6> TMessageRepository::Queues() {
  std::array<TEmailMsgList*, 6> queues{};
  for (std::size_t i = 0; i < FQueues.size(); ++i) queues[i] = FQueues[i].get();
  return queues;
}

TEmailMsgList* TMessageRepository::OwnQueueOf(const TEmailMsg& msg) {
  TEmailMsgListBase* list = msg.GetList();
  // Compares addresses only and searches no queue, so a message that names a queue of another
  // repository, or none, gives null.
  for (const auto& queue : FQueues) {
    if (queue.get() == list) return queue.get();
  }
  return nullptr;
}

TEmailMsgList* TMessageRepository::FirstHolding(const TEmailMsgRef& msg,
                                                std::initializer_list<TEmailMsgList*> queues) {
  for (TEmailMsgList* queue : queues) {
    if (queue->IndexOf(msg) >= 0) return queue;
  }
  return nullptr;
}

void TMessageRepository::Load(const std::string& userName) {
  TCriticalSectionGuard guard(FLock);
  if (userName.empty()) return;
  for (std::size_t i = 0; i < FQueues.size(); ++i) {
    // There are five texts for six queues: indexes 0 to 4 report progress, and index 5, the trash,
    // fails the test and loads without a report.
    if (i < std::size(kLoadingTexts)) Heartbeat(kLoadingTexts[i], -1, -1);
    FQueues[i]->LoadFolder(QueueDescription(static_cast<int>(i)).Folder(userName));
    FQueues[i]->SetUserName(userName);
  }
  // The name is published last. Until every queue is loaded UserName answers empty, and it stays
  // empty if a folder's loading throws.
  std::lock_guard<std::mutex> lock(FNameLock);
  FUserName = userName;
}

bool TMessageRepository::MoveMailMessage(const TEmailMsgRef& msg, TEmailMsgList* from,
                                         TEmailMsgList* to) {
  TTraced traced("MoveMailMessage");
  // SendToPendhold and SendToTrash already hold this lock when they call here, so it has to stay
  // one that the same thread can enter again.
  TCriticalSectionGuard guard(FLock);
  // Tested before anything else, so equal queues give true without a look at whether the message
  // is in them.
  if (from == to) return true;
  if (!msg || from == nullptr || to == nullptr || from->IndexOf(msg) < 0) return false;
  if (to->Add(msg) < 0) return false;
  // Add took it out of `from` already; this only covers a message whose own
  // queue was not `from`.
  if (from->IndexOf(msg) >= 0) from->Remove(msg);
  return true;
}

bool TMessageRepository::SendToPendhold(const TEmailMsgRef& msg, const std::string& reason) {
  if (!msg) return false;
  return TEmailMsg::FalseOnFailure("Holding a message", [&] {
    TCriticalSectionGuard guard(FLock);
    TStringList lines;
    lines.SetText(reason);
    // Walks backwards because a deletion shifts the later lines down. With "a", "", "b", index 1
    // is deleted after index 2 was seen, and index 0 is still where it was.
    for (int i = lines.Count() - 1; i >= 0; --i) {
      if (lines[i].empty()) lines.Delete(i);
    }
    // The side record comes with the file.
    msg->EnsureLoaded();
    const std::string old = msg->GetInfoValue(TEmailInfoKey::PendholdText);
    std::string text;
    // A stored value of just two quotation marks counts as no text, so the new reason replaces it
    // instead of being merged behind it.
    if (old.empty() || old == "\"\"") {
      text = lines.CommaText();
    } else {
      // A message held for "Size" and held again for "Sender" merges the lines "Also:" and
      // "Sender" into the stored "Size", so the first reason is kept.
      lines.Insert(0, "Also:");
      text = MergeCommaTexts(old, lines.CommaText(), false);
    }
    msg->SetInfoValue(TEmailInfoKey::PendholdText, text);
    // The viewer lists held mail from this row alone (held_row.h).
    msg->SetProperty(kPropHeldRow, HeldRowText(MakeHeldRow(*msg)));
    // Comes after the texts are stored and before the send time is set: holding a held message
    // again adds the reason but does not postpone its release.
    if (msg->GetList() == Pendhold()) return true;
    // Times count in days, so a PendholdTime of 7 puts the release one week from now.
    msg->FSetSendTime(Now() + GetGlobalProcessingOptions(OrSingleUser(UserName()))->PendholdTime);
    // The queue the message itself names is tried first, as that needs no search. The search in
    // the fixed order serves a message that names none of this repository's queues.
    TEmailMsgList* from = OwnQueueOf(*msg);
    if (from == nullptr)
      from = FirstHolding(msg, {UnProcessedIncoming(), ProcessedIncoming(), UnprocessedOutGoing(),
                                ProcessedOutGoing(), Trash()});
    return from != nullptr && MoveMailMessage(msg, from, Pendhold());
  });
}

bool TMessageRepository::SendToTrash(const TEmailMsgRef& msg, std::uint8_t code,
                                     const std::string& reason) {
  if (!msg) return false;
  return TEmailMsg::FalseOnFailure("Moving a message to the trash", [&] {
    // Stored before the queue is looked at, so a message already in the trash still takes the
    // newer code and reason.
    msg->SetDeleteReason(code, reason);
    TCriticalSectionGuard guard(FLock);
    if (msg->GetList() == Trash()) return true;
    TEmailMsgList* from = OwnQueueOf(*msg);
    if (from == nullptr)
      from = FirstHolding(msg, {UnProcessedIncoming(), ProcessedIncoming(), UnprocessedOutGoing(),
                                ProcessedOutGoing(), Pendhold()});
    return from != nullptr && MoveMailMessage(msg, from, Trash());
  });
}

TEmailMsgRef TMessageRepository::FindByUidl(const std::string& uidl) {
  // When several queues hold a message with this UIDL, the earliest queue wins: a copy in
  // unprocessed incoming hides one in the trash.
  for (const auto& queue : FQueues) {
    if (TEmailMsgRef msg = queue->FindByUidl(uidl)) return msg;
  }
  return nullptr;
}

TEmailMsgRef TMessageRepository::FindById(std::int32_t id) {
  for (const auto& queue : FQueues) {
    if (TEmailMsgRef msg = queue->FindByContentId(id)) return msg;
  }
  return nullptr;
}

int TMessageRepository::FlagDeletedByUidls(const TStringList& uidls) {
  int count = 0;
  for (int i = 0; i < uidls.Count(); ++i) {
    TEmailMsgRef msg = FindByUidl(uidls[i]);
    // Unknown UIDLs and messages another owner has locked are passed over without being counted,
    // so the answer can be smaller than the list.
    if (!msg || msg->IsLockedByOther()) continue;
    msg->FSetFlaggedDeleted(true);
    ++count;
  }
  return count;
}

int TMessageRepository::ReassignRemoteAccount(const std::string& accountId,
                                              const TRemoteAccountRef& account) {
  int count = 0;
  for (const auto& queue : FQueues) count += queue->ReassignRemoteAccount(accountId, account);
  return count;
}

bool TMessageRepository::HasSmtpFailureNotice(const std::string& failedUidl) {
  if (failedUidl.empty()) return false;
  bool found = false;
  Swallowing("Looking for a failure notice", [&] {
    for (const TEmailMsgRef& msg : ProcessedIncoming()->Snapshot()) {
      // The index entry is compared first because it is at hand; the properties below are asked
      // only of messages that concern this UIDL.
      if (msg->IsFlaggedDeleted() || msg->KnownIndexEntry().FailedUidl != failedUidl) continue;
      if (msg->GetProperty(kPropFailureNotice) == "SMTP" &&
          msg->GetProperty(kPropFailureKind) != kPermanentFailureKind) {
        found = true;
        return;
      }
    }
  });
  return found;
}

bool TMessageRepository::RenameUser(const std::string& newName) {
  TCriticalSectionGuard guard(FLock);
  const std::string old = UserName();
  if (old.empty()) return false;
  // No file is moved by a rename and the queues keep the folders they loaded, so only a name that
  // leads to the same folder can be accepted.
  if (LowerCase1252(GetMessagesDir(old)) != LowerCase1252(GetMessagesDir(newName))) return false;
  for (const auto& queue : FQueues) queue->SetUserName(newName);
  // Taken only now because UserName above locks the same mutex, which a thread cannot take twice.
  std::lock_guard<std::mutex> lock(FNameLock);
  FUserName = newName;
  return true;
}

// ---------------------------------------------------------------------------
// The registry

TMsgReposList::~TMsgReposList() {
  // The items are moved out under the mutex and freed after it is released, because freeing a
  // repository saves its changed messages. Whoever asks for an item meanwhile gets null instead of
  // waiting for the disk.
  std::vector<std::unique_ptr<TMessageRepository>> items;
  {
    std::lock_guard<std::mutex> lock(FListLock);
    items.swap(FItems);
  }
  for (auto& repository : items) repository.reset();
}

TMessageRepository* TMsgReposList::GetRepository(const std::string& /*userName*/) {
  if (TMessageRepository* first = Items(0)) return first;
  TCriticalSectionGuard guard(FLock);
  // Looked up again under the lock: of two threads that both found the list empty, the second
  // waits here and then finds what the first one made.
  if (TMessageRepository* first = Items(0)) return first;
  auto repository = std::make_unique<TMessageRepository>();
  // The queues are watched before they load, so the index is in place when the messages arrive.
  // The repository is added last, so no other thread gets one that is half loaded. If loading
  // throws, it is freed, the list stays empty and the next call starts over.
  repository->IndexInStore();
  repository->Load(kSingleUserName);
  TMessageRepository* answer = repository.get();
  Add(std::move(repository));
  return answer;
}

TMessageRepository* TMsgReposList::Items(int index) const {
  std::lock_guard<std::mutex> lock(FListLock);
  if (index < 0 || index >= static_cast<int>(FItems.size())) return nullptr;
  // The pointer stays good after the mutex is released: items are only ever appended until the
  // registry goes, and growth of the vector moves the owning pointers, not the repositories.
  return FItems[index].get();
}

int TMsgReposList::Count() const {
  std::lock_guard<std::mutex> lock(FListLock);
  return static_cast<int>(FItems.size());
}

void TMsgReposList::Add(std::unique_ptr<TMessageRepository> repository) {
  if (!repository) return;
  // FLock comes before FListLock, the order to keep everywhere. GetRepository already holds FLock
  // when it calls here, so this entry nests.
  TCriticalSectionGuard guard(FLock);
  std::lock_guard<std::mutex> lock(FListLock);
  FItems.push_back(std::move(repository));
}

std::vector<TMessageRepository*> TMsgReposList::Repositories() const {
  // Copies the pointers so that the long walks built on this run without the mutex and may call
  // back into the registry.
  std::lock_guard<std::mutex> lock(FListLock);
  std::vector<TMessageRepository*> list;
  for (const auto& repository : FItems) list.push_back(repository.get());
  return list;
}

TEmailMsgRef TMsgReposList::FindMessageById(std::int32_t id) {
  for (TMessageRepository* repository : Repositories()) {
    if (TEmailMsgRef msg = repository->FindById(id)) return msg;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Module and entry points

namespace {

// Guards the pointer only. The reference GlobalMsgReposList answers is used after the mutex is
// released, so the registry may be replaced or freed only while nobody works with it.
std::mutex gRegistryMutex;
std::unique_ptr<TMsgReposList> gRegistry;

}  // namespace

TMsgReposList& GlobalMsgReposList() {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  // A registry made this way has no hooks; those are set by StartMessageRepositoryModule alone.
  if (!gRegistry) gRegistry = std::make_unique<TMsgReposList>();
  return *gRegistry;
}

void StartMessageRepositoryModule() {
  // Ending first saves and frees what an earlier start left, before new queues could load the same
  // folders.
  EndMessageRepositoryModule();
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    gRegistry = std::make_unique<TMsgReposList>();
  }
  // The hooks hold no pointer to the registry; they look it up at every call, and the first call
  // through one may create and load the repository.
  SetMessageRepositoryLookup([](const std::string& userName) -> TMessageRepositoryBase* {
    return GetMessageRepository(userName);
  });
  SetRenameUserRepository([](const std::string& oldUserId, const std::string& newUserId) {
    GetMessageRepository(oldUserId)->RenameUser(newUserId);
  });
}

void EndMessageRepositoryModule() {
  // The hooks go first. Were they still set, a lookup while the old registry is being freed would
  // find gRegistry null and would make and load a new one.
  SetMessageRepositoryLookup(nullptr);
  SetRenameUserRepository(nullptr);
  std::unique_ptr<TMsgReposList> registry;
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    registry.swap(gRegistry);
  }
  // Freed outside the mutex: freeing saves the changed messages.
  registry.reset();
}

TMessageRepository* GetMessageRepository(const std::string& userName) {
  return GlobalMsgReposList().GetRepository(userName);
}

void LoadAllRepositories() {
  // The first account causes the load and the others find the same repository. Without a local
  // account nothing is loaded here, and the first GetMessageRepository does it.
  for (const TLocalAccountRef& account : GlobalLocalAccounts().Snapshot())
    GlobalMsgReposList().GetRepository(account->UserId());
}

TEmailMsgRef FindMessageByContentId(std::int32_t id) {
  TEmailMsgRef found;
  // Unlike Swallowing, this logs nothing: a failure looks the same as a message not found.
  CatchAllButAbandonment([&] { found = GlobalMsgReposList().FindMessageById(id); },
                         [](const std::string&) {});
  return found;
}

// ---------------------------------------------------------------------------
// Over every repository

void CountUnprocessedOutgoing(std::int32_t& due, std::int32_t& soon, std::int32_t& later) {
  due = soon = later = 0;
  Swallowing("Counting unprocessed outgoing mail", [&] {
    for (TMessageRepository* repository : GlobalMsgReposList().Repositories()) {
      // Each queue fills its own three numbers, which are added only after its call returns, so a
      // queue that throws adds nothing and the earlier sums stand.
      std::int32_t d = 0, s = 0, l = 0;
      repository->UnprocessedOutGoing()->CountOutgoing(d, s, l);
      due += d;
      soon += s;
      later += l;
    }
  });
}

void CountProcessedOutgoing(std::int32_t& due, std::int32_t& soon, std::int32_t& later) {
  due = soon = later = 0;
  Swallowing("Counting processed outgoing mail", [&] {
    for (TMessageRepository* repository : GlobalMsgReposList().Repositories()) {
      std::int32_t d = 0, s = 0, l = 0;
      repository->ProcessedOutGoing()->CountOutgoing(d, s, l);
      due += d;
      soon += s;
      later += l;
    }
  });
}

std::int32_t CountUnprocessedIncoming() {
  std::int32_t count = 0;
  Swallowing("Counting unprocessed incoming mail", [&] {
    for (TMessageRepository* repository : GlobalMsgReposList().Repositories())
      count += repository->UnProcessedIncoming()->CountNotDeleted();
  });
  return count;
}

void CountProcessedIncoming(std::int32_t& read, std::int32_t& unread) {
  read = unread = 0;
  Swallowing("Counting processed incoming mail", [&] {
    for (TMessageRepository* repository : GlobalMsgReposList().Repositories()) {
      std::int32_t r = 0, u = 0;
      repository->ProcessedIncoming()->CountRead(r, u);
      read += r;
      unread += u;
    }
  });
}

void SendOutgoingNow() {
  Swallowing("Sending outgoing mail now", [&] {
    for (TMessageRepository* repository : GlobalMsgReposList().Repositories())
      repository->UnprocessedOutGoing()->SendDueNow();
  });
}

void RetryFailedOutgoing() {
  Swallowing("Retrying failed mail", [&] {
    for (TMessageRepository* repository : GlobalMsgReposList().Repositories())
      repository->ProcessedOutGoing()->SendAllNow();
  });
}

TEmailMsgRef GetNextIncomingToProcess() {
  TEmailMsgRef visited;  // the first visited one whose address check runs
  TEmailMsgRef first;    // the first eligible one
  Swallowing("Choosing the next incoming message", [&] {
    for (TMessageRepository* repository : GlobalMsgReposList().Repositories()) {
      bool found = false;
      // The walk nearly always ends at the front of the queue.
      repository->UnProcessedIncoming()->WalkInOrder([&](const TEmailMsgRef& msg) {
        // Answering true goes on to the next message, and answering false ends the walk.
        if (!msg || msg->IsFlaggedDeleted() || msg->IsLocked() || msg->IsLockedByOther())
          return true;
        if (msg->PrefetchDone.load()) {
          if (msg->AddressCheckDone()) {
            // Replaces an earlier visited message whose address check still runs. With A not
            // visited, B visited but still being checked and C finished, the walk leaves first =
            // A, visited = B, and then settles on C. Without C the answer is B, and with A alone
            // it is A.
            visited = msg;
            first = nullptr;
            found = true;
            return false;
          }
          if (!visited) visited = msg;
        }
        if (!first) first = msg;
        return true;
      });
      if (found) return;
    }
  });
  return visited ? visited : first;
}

TEmailMsgRef GetNextOutgoingToSend() {
  TEmailMsgRef next;
  Swallowing("Choosing the next message to send", [&] {
    // Read once, so every message is measured against the same moment, and one whose send time
    // equals it is due.
    const TDateTime now = Now();
    for (TMessageRepository* repository : GlobalMsgReposList().Repositories()) {
      for (const TEmailMsgRef& msg : repository->UnprocessedOutGoing()->Snapshot()) {
        if (!msg->IsFlaggedDeleted() && msg->GetSendTime() <= now) {
          // Queue order decides, not the send time: at 10:00, of messages due at 10:05, 9:00 and
          // 8:00 in that order, the 9:00 one is taken.
          next = msg;
          return;
        }
      }
    }
  });
  return next;
}

void ReleaseMessageLocks(TClaimOwner owner, const std::string& text) {
  // Not wrapped in Swallowing, so a failure reaches the caller and the messages after it keep
  // their claims.
  for (TMessageRepository* repository : GlobalMsgReposList().Repositories()) {
    for (TEmailMsgList* queue : repository->Queues()) {
      for (const TEmailMsgRef& msg : queue->Snapshot()) {
        if (msg->ClaimOwner() == owner) msg->Unlock(owner, text);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Raw backups

namespace {

std::string BackupUser(TMessageRepository* repository) {
  return OrSingleUser(repository != nullptr ? repository->UserName() : std::string());
}

// A purge walks every backup: one in ten backups would make a download of
// many messages into a folder of many backups quadratic. At most one purge a
// minute (by the program's clock; a clock set back counts as due).
bool PurgeIsDue() {
  static std::mutex lock;
  static TDateTime last = 0;
  const TDateTime now = Now();
  std::lock_guard<std::mutex> guard(lock);
  // The difference is in days, and times 24 times 60 makes it minutes: half a minute gives 0.5 and
  // is refused. A last of 0 means no purge yet, so the first call is granted.
  if (last != 0 && now >= last && (now - last) * 24 * 60 < 1) return false;
  last = now;
  return true;
}

// The subject part of a backup's name.
std::string BackupSubject(const TStringList& lines) {
  std::string subject;
  for (int i = 0; i < lines.Count() && !lines[i].empty(); ++i) {
    // The length test comes first so that exactly eight characters are compared. The first match
    // wins, and the loop ends at the empty line that closes the header, so a "Subject:" in the
    // body is never taken.
    if (lines[i].size() >= 8 && SameText1252(std::string_view(lines[i]).substr(0, 8), "Subject:")) {
      // Unfolded and its encoded words decoded: a name of the words'
      // letters says nothing.
      std::string raw = lines[i].substr(8);
      // Lines that begin with a blank or a tab continue the field. They are joined with CR LF
      // again because the unfolding expects the field as it stood in the message.
      for (int j = i + 1; j < lines.Count() && !lines[j].empty() &&
                          (lines[j][0] == ' ' || lines[j][0] == '\t');
           ++j)
        raw += "\r\n" + lines[j];
      subject =
          TrimText(HeaderValueAsUtf8(UnfoldFieldText(raw), "")).substr(0, kBackupSubjectChars);
      break;
    }
  }
  if (subject.empty()) subject = kNoSubjectLine;
  // Trimmed once more because the cut at 30 can leave a blank at the end.
  return TrimText(subject);
}

// What every message backup does around its write: a purge now and then,
// nothing when the user keeps no backups, a name from the subject of
// `headerLines`. `write` puts the file at the first path drawn (drawing
// another for a taken name), answering an error, or the path it took in
// `written`. The path taken; empty when none was written (logged).
using TBackupWrite = std::function<std::string(const std::function<std::string()>& draw,
                                               std::string& written)>;
std::string SaveBackupOf(TMessageRepository* repository, const TStringList& headerLines,
                         const TBackupWrite& write) {
  std::string path;
  Swallowing("Saving a message backup", [&] {
    // The random draw must stay in front: PurgeIsDue uses up the minute's turn whenever it answers
    // true. The purge also runs before the test for backups being off, so older files are still
    // cleared after the user turns them off.
    if (RandomInt(10) == 5 && PurgeIsDue()) PurgeMessageBackups(repository);
    const std::string user = BackupUser(repository);
    if (GetGlobalProcessingOptions(user)->DeleteMsgBackupsAfter == 0) return;
    const std::string subject = BackupSubject(headerLines);
    // Each call answers a newly drawn path for the same subject, so the writer can ask again when
    // a name was taken in the meantime.
    const std::function<std::string()> draw = [&] {
      return NewBackupPath(user, SubjectFileStem(subject));
    };
    std::string written;
    const std::string error = write(draw, written);
    if (!error.empty()) {
      Log(kMessageRepositoryLog, "The backup was not written: " + error, 5, true);
      return;
    }
    // Set only once the write has reported no error, so a failure at any earlier step answers an
    // empty path.
    path = written;
  });
  return path;
}

}  // namespace

std::string SaveMessageBackup(TMessageRepository* repository, const TStringList& lines,
                              TDurabilityBatch* batch) {
  std::string path;
  SaveMessageBackup(repository, lines, path, batch);
  return path;
}

std::string MessageBackupLength(const TStringList& lines) {
  std::int64_t length = 0;
  // The 2 is the CR LF that SaveMessageBackup puts after every line, and the two must stay in
  // step. The lines "Hi" and "" give 2 + 2 + 0 + 2 = 6.
  for (int i = 0; i < lines.Count(); ++i) length += static_cast<std::int64_t>(lines[i].size()) + 2;
  return std::to_string(length);
}

void SaveMessageBackup(TMessageRepository* repository, const TStringList& lines, std::string& path,
                       TDurabilityBatch* batch) {
  path = SaveBackupOf(repository, lines, [&](const auto& draw, std::string& written) {
    std::string bytes;
    for (int i = 0; i < lines.Count(); ++i) {
      bytes += lines[i];
      bytes += "\r\n";
    }
    // A backup is never the only copy of mail: in a durability batch it
    // rides on the commit of the message it backs up.
    return WriteFileInBatch(batch, draw(), bytes, false, draw, written);
  });
}

std::string SaveMessageBackupJoined(TMessageRepository* repository, const TStringList& headerLines,
                                    int spool, std::int64_t length, TDurabilityBatch& batch) {
  return SaveBackupOf(repository, headerLines, [&](const auto& draw, std::string& written) {
    std::string error;
    // Nothing is put before the spooled bytes; the header lines serve only to make the name. The
    // path answered is the staged target, and the file itself is placed with the batch.
    const TStagedFileRef staged =
        batch.StageWriteJoined(draw(), std::string(), spool, 0, length, 0600, false, draw, error);
    if (staged) written = staged->Target;
    return error;
  });
}

std::string SaveBackupBytes(TMessageRepository* repository, const std::string& bytes,
                            const std::function<std::string()>& drawName) {
  std::string name;
  Swallowing("Saving a backup copy", [&] {
    const std::string folder = StoreBackupsFolder(BackupUser(repository));
    // The result is not examined: if the folder could not be made, the write below fails and
    // reports it.
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    auto draw = [&] { return folder + "/" + drawName(); };
    std::string written;
    // The null batch makes this an immediate write, so the name answered belongs to a file that is
    // already there.
    const std::string error = WriteFileInBatch(nullptr, draw(), bytes, false, draw, written);
    if (!error.empty()) {
      Log(kMessageRepositoryLog, "The backup copy was not written: " + error, 5, true);
      return;
    }
    name = std::filesystem::path(written).filename().string();
  });
  return name;
}

bool BackupMessageFile(TMessageRepository* repository, TEmailMsg& msg) {
  const std::string user = BackupUser(repository);
  const std::string recorded = msg.GetInfoValue(TEmailInfoKey::BackupFile);
  // The recorded name alone is not enough, because a purge may have deleted the file since; then a
  // new copy is made and recorded.
  if (!recorded.empty() && StoreFileExists(TStoreFileKind::Backup, user, recorded)) return false;
  const std::string file = msg.GetFileName();
  std::string bytes;
  const std::string readError = ReadFileBytes(file, 64u << 20, bytes);
  if (!readError.empty()) {
    Log(kMessageRepositoryLog, "No backup of " + file + ": " + readError, 5, true);
    return false;
  }
  const std::string stem = std::filesystem::path(file).stem().string();
  const std::string name = SaveBackupBytes(repository, bytes, [&] {
    // NewBackupPath answers a whole path, but SaveBackupBytes puts the folder in front itself, so
    // only the file name is passed on.
    return std::filesystem::path(NewBackupPath(user, stem)).filename().string();
  });
  if (name.empty()) return false;
  // Name and length are recorded only after the copy is written. The length is that of the bytes
  // read above, so it describes the copy even if the message's file changes later.
  msg.SetInfoValue(TEmailInfoKey::BackupFile, name);
  msg.SetInfoValue(TEmailInfoKey::BackupLength, std::to_string(bytes.size()));
  return true;
}

int PurgeMessageBackups(TMessageRepository* repository) {
  const std::string user = BackupUser(repository);
  // Read at every purge, so a changed setting takes effect at the next one; fractions of a day are
  // kept in the subtraction.
  const double days = GetGlobalProcessingOptions(user)->DeleteMsgBackupsAfter;
  return DeleteFilesOlderThan(StoreBackupsFolder(user), kMessageFileMask, Now() - days);
}

}  // namespace halvorn
