// Message files that are not what was written (cut short, emptied) or whose
// side record cannot be read: the queues leave them out when they load
// (TEmailMsgList::TakeDamagedFiles), and Recover sets each aside here and
// mends it, in one batch with the rest of its work.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app/log.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/unique_paths.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "message/email_info.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"

namespace halvorn {

namespace {

constexpr const char* kDamagedStoreLog = "MailStore";
// Side records are a few hundred bytes; a larger file is no record.
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;
constexpr std::size_t kMaxDamagedFileBytes = 64u << 20;

// What the side record a damaged file names still says, when it can be read.
struct TRecordValues {
  bool Readable = false;
  std::string Uidl;
  std::string AccountId;
  std::string Mailbox;
  std::string SourceIP;
  std::string BackupFile;
  std::string BackupLength;
  std::string ListedUidl;
};

TRecordValues ReadRecordValues(const TStringList& properties) {
  TRecordValues values;
  std::int32_t id = -1;
  if (!TryStrToInt(properties.Values(kPropContentId), id) || id < 0) return values;
  std::string bytes;
  if (!ReadFileBytes(SideRecordPath(id), kMaxRecordBytes, bytes).empty() ||
      !SideRecordDamage(bytes).empty())
    return values;
  TStringList lines;
  lines.SetText(bytes);
  auto value = [&](TEmailInfoKey key) { return lines.Values(EmailInfoKeyName(key)); };
  values.Readable = true;
  values.Uidl = value(TEmailInfoKey::UIDL);
  values.AccountId = value(TEmailInfoKey::RemoteAccountId);
  values.Mailbox = value(TEmailInfoKey::MailBox);
  values.SourceIP = value(TEmailInfoKey::SourceIP);
  values.BackupFile = value(TEmailInfoKey::BackupFile);
  values.BackupLength = value(TEmailInfoKey::BackupLength);
  values.ListedUidl = value(TEmailInfoKey::ListedUidl);
  return values;
}

// The raw backup the record names, when it is whole: as long as recorded,
// or, for a record of an earlier build that recorded no length, not empty
// and ending with a line end (every backup is written so).
bool ReadWholeBackup(const TRecordValues& values, TStringList& lines) {
  if (values.BackupFile.empty()) return false;
  std::string bytes;
  if (!ReadStoreFile(TStoreFileKind::Backup, kSingleUserName, values.BackupFile, bytes))
    return false;
  if (values.BackupLength.empty()) {
    if (bytes.empty() || bytes.back() != '\n') return false;
  } else if (values.BackupLength != std::to_string(bytes.size())) {
    return false;
  }
  lines.SetText(bytes);
  return !lines.Empty();
}

std::string BareName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::string DamagedHoldReason(const std::string& damage, const std::string& setAsideName) {
  return "Halvorn found this message's file damaged when it started (" + damage +
         "), so it never gave it to your e-mail reader.  What was left of it is held here; the "
         "damaged file was kept as \"" + setAsideName +
         "\".  A message your mail server still has is fetched from it again.";
}

int TMailStore::SetAsideDamaged(TBatch& batch, TMessageRepository& repo) {
  int count = 0;
  for (TEmailMsgList* queue : repo.Queues()) {
    for (const TEmailMsgList::TDamagedFile& damaged : queue->TakeDamagedFiles()) {
      const std::string& path = damaged.Path;
      std::string bytes;
      const std::string readError = ReadFileBytes(path, kMaxDamagedFileBytes, bytes);
      if (!readError.empty()) {
        // Gone meanwhile, or too large to be a cut message: left where it is.
        Log(kDamagedStoreLog, "The damaged message file " + path + " cannot be read: " + readError,
            3, true);
        continue;
      }
      // What is left of its text, without the property line.
      std::string rest = bytes;
      TStringList properties;
      if (rest.rfind(kPropertyLinePrefix, 0) == 0) {
        const std::size_t end = rest.find_first_of("\r\n");
        properties.SetCommaText(std::string_view(rest).substr(0, end).substr(7));
        rest.erase(0, end == std::string::npos ? rest.size() : end + LineBreakLength(rest, end));
      }
      const TRecordValues record = ReadRecordValues(properties);

      // Set aside under a name that says so, in the same commit as its mend.
      const std::string folder = FolderOfPath(path);
      const std::string name = BareName(path);
      auto draw = [folder, name] {
        std::string target;
        DrawRenameTarget(folder, name, kDamagedFileSuffix, target);
        return target;
      };
      TStagedFileRef moved = batch.FDurability.StageMove(path, path + kDamagedFileSuffix, draw);
      if (!moved) {
        Log(kDamagedStoreLog, "The damaged message file " + path + " could not be set aside", 3,
            true);
        continue;
      }
      const std::string setAside = BareName(moved->Target);

      std::string mend;
      const bool incoming = queue == repo.UnProcessedIncoming() ||
                            queue == repo.ProcessedIncoming() || queue == repo.Pendhold();
      TStringList backup;
      if (queue == repo.Trash()) {
        mend = "it was on its way out";
      } else if (!record.Uidl.empty() && !record.AccountId.empty() &&
                 HoldsUidl(record.AccountId, record.Uidl)) {
        mend = "another copy of it is stored";
      } else if (incoming && record.Readable && ReadWholeBackup(record, backup)) {
        // Processed again as it arrived.
        TEmailMsgRef msg = TEmailMsg::Create(nullptr);
        const std::string subject = SubjectOfLines(backup);
        msg->SetRawMail(backup);
        msg->SetInfoValue(TEmailInfoKey::MailBox, record.Mailbox);
        msg->SetInfoValue(TEmailInfoKey::SourceIP, record.SourceIP);
        msg->SetInfoValue(TEmailInfoKey::BackupFile, record.BackupFile);
        msg->SetInfoValue(TEmailInfoKey::BackupLength, record.BackupLength);
        msg->SetInfoValue(TEmailInfoKey::UIDL, record.Uidl);
        msg->SetInfoValue(TEmailInfoKey::RemoteAccountId, record.AccountId);
        // A reader may hold it under the UIDL it was listed with.
        msg->SetInfoValue(TEmailInfoKey::ListedUidl, record.ListedUidl);
        if (StoreNew(batch, msg, repo.UnProcessedIncoming(), subject,
                     "the backup of a damaged message", [this] { Wake(TWaker::Incoming); }))
          mend = "it is processed again from its raw backup " + record.BackupFile;
      }
      if (mend.empty()) {
        // Held with a note, never served: what is left of it, or the note
        // alone. Without the UIDL of the old one, so that a message the
        // server still has is fetched again.
        const std::string reason = DamagedHoldReason(damaged.Damage, setAside);
        TEmailMsgRef left = TEmailMsg::CreateContentOnly();
        if (rest.find_first_not_of("\r\n") == std::string::npos)
          left->SetText("Subject: A damaged message file\r\n\r\n" + reason + "\r\n");
        else
          left->SetText(rest);
        const TEmailMsgRef held = StoreCopy(batch, left, repo.Pendhold(), {}, reason);
        mend = held ? "what was left of it is held in the Pendhold" : "nothing of it could be held";
        // A reader may know it under a form of its own: the message fetched
        // again lists that form (LearnDamagedForms), kept here for good.
        if (held && incoming && !record.ListedUidl.empty() && !record.Uidl.empty() &&
            !record.AccountId.empty()) {
          held->SetInfoValue(TEmailInfoKey::DamagedAccountId, record.AccountId);
          held->SetInfoValue(TEmailInfoKey::DamagedUidl, record.Uidl);
          held->SetInfoValue(TEmailInfoKey::DamagedListedUidl, record.ListedUidl);
          std::string error;
          held->WithInfo([&](TEmailInfo& info) { error = info.Save(&batch.FDurability); });
          if (!error.empty())
            Log(kDamagedStoreLog,
                "The listed form " + record.ListedUidl + " of the damaged message file " + path +
                    " was not kept: " + error,
                3, true);
        }
      }
      Log(kDamagedStoreLog,
          "The message file " + path + " is damaged (" + damaged.Damage + "): set aside as " +
              setAside + "; " + mend,
          3, true);
      ++count;
    }
  }
  return count;
}

void TMailStore::LearnDamagedForms(TMessageRepository& repo) {
  std::map<std::pair<std::string, std::string>, std::string> forms;
  for (TEmailMsgList* queue : {repo.UnProcessedIncoming(), repo.ProcessedIncoming(), repo.Pendhold()}) {
    for (const TEmailMsgRef& msg : queue->Snapshot()) {
      // Only what the store made in a damaged file's place: of no account.
      if (!msg->KnownIndexEntry().AccountId.empty()) continue;
      const std::string form = msg->GetInfoValue(TEmailInfoKey::DamagedListedUidl);
      if (form.empty()) continue;
      const std::string accountId = msg->GetInfoValue(TEmailInfoKey::DamagedAccountId);
      const std::string uidl = msg->GetInfoValue(TEmailInfoKey::DamagedUidl);
      if (!accountId.empty() && !uidl.empty()) forms[{accountId, uidl}] = form;
    }
  }
  std::lock_guard<std::mutex> lock(FDamagedFormsLock);
  FDamagedForms = std::move(forms);
}

std::string TMailStore::DamagedForm(const std::string& accountId, const std::string& uidl) {
  std::lock_guard<std::mutex> lock(FDamagedFormsLock);
  const auto found = FDamagedForms.find({accountId, uidl});
  return found == FDamagedForms.end() ? std::string() : found->second;
}

}  // namespace halvorn
