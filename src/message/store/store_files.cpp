#include "message/store/store_files.h"

#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/unique_paths.h"

namespace halvorn {

namespace {

const TQueueDescription kStoreQueues[kQueueCount] = {
    {"UnProcessedIncoming", &GetUnprocessedIncomingDir},
    {"ProcessedIncoming", &GetProcessedIncomingDir},
    {"UnprocessedOutGoing", &GetUnprocessedOutgoingDir},
    {"ProcessedOutGoing", &GetProcessedOutgoingDir},
    {"Pendhold", &GetPendholdDir},
    {"Trash", &GetTrashDir},
};

// The last four digits of the number, zeros in front.
std::string PieceNumberDigits(std::int64_t value) {
  std::string text = std::to_string(value);
  if (text.size() > 4) return text.substr(text.size() - 4);
  return std::string(4 - text.size(), '0') + text;
}

}  // namespace

const TQueueDescription& QueueDescription(int index) {
  return kStoreQueues[index < 0 || index >= kQueueCount ? kQueueCount - 1 : index];
}

std::vector<std::string> StoreFolders(const std::string& userName) {
  std::vector<std::string> folders;
  for (const TQueueDescription& queue : kStoreQueues) folders.push_back(queue.Folder(userName));
  folders.push_back(StorePartialsFolder(userName));
  folders.push_back(StoreBackupsFolder(userName));
  folders.push_back(StoreReportsFolder(userName));
  folders.push_back(RelayProbesFolder(userName));
  folders.push_back(RelaySpamFolder(userName));
  folders.push_back(SideRecordFolder());
  return folders;
}

std::string StoreJournalFolder(const std::string& userName) {
  return GetMessagesDir(userName) + "/Journal";
}

std::string NewMessageFilePath(const std::string& folder, const std::string& stem,
                               bool renameTarget) {
  if (folder.empty()) return {};
  std::string path;
  if (renameTarget)
    DrawRenameTarget(folder, stem, kMessageFileExtension, path);
  else
    GetUniquePath(folder, stem, kMessageFileExtension, path);
  return path;
}

std::string SideRecordFolder() {
  return GetInstallDir() + "/EmailInfo";
}

std::string SideRecordPath(std::int32_t id) {
  return SideRecordFolder() + "/" + std::to_string(id) + ".dat";
}

std::string StoreBackupsFolder(const std::string& userName) {
  return GetBackupsDir(userName);
}

std::string StoreReportsFolder(const std::string& userName) {
  return GetReportsDir(userName);
}

std::string StoreFolderOf(TStoreFileKind kind, const std::string& userName) {
  return kind == TStoreFileKind::Backup ? StoreBackupsFolder(userName)
                                        : StoreReportsFolder(userName);
}

std::string StoreFilePath(TStoreFileKind kind, const std::string& userName, std::string_view name) {
  if (!IsBareFileName(name)) return {};
  return FileInFolder(StoreFolderOf(kind, userName), name);
}

bool StoreFileExists(TStoreFileKind kind, const std::string& userName, std::string_view name) {
  if (!IsBareFileName(name)) return false;
  return FolderFileExists(StoreFolderOf(kind, userName), name);
}

std::string ExistingStoreFilePath(TStoreFileKind kind, const std::string& userName,
                                  std::string_view name) {
  return StoreFileExists(kind, userName, name) ? StoreFilePath(kind, userName, name)
                                               : std::string();
}

bool ReadStoreFile(TStoreFileKind kind, const std::string& userName, std::string_view name,
                   std::string& bytes, std::size_t limit) {
  bytes.clear();
  if (!IsBareFileName(name)) return false;
  return ReadFolderFile(StoreFolderOf(kind, userName), name, bytes, limit);
}

std::string NewBackupPath(const std::string& userName, const std::string& stem) {
  return NewMessageFilePath(StoreBackupsFolder(userName), stem);
}

std::string NewReportPath(const std::string& userName, const std::string& stem) {
  std::string path;
  GetUniquePath(StoreReportsFolder(userName), stem, kReportFileExtension, path);
  return path;
}

std::string StorePartialsFolder(const std::string& userName) {
  return GetPartialsDir(userName);
}

std::string JoinedFilePath(const std::string& partialsFolder, const std::string& encodedId) {
  return partialsFolder + "/" + encodedId + kJoinedFileSuffix;
}

std::string PieceFileName(const std::string& encodedId, std::int64_t number, std::int64_t total) {
  return encodedId + "(" + PieceNumberDigits(number) + ")of(" + PieceNumberDigits(total) + ")" +
         kMessageFileExtension;
}

std::string PieceFilePath(const std::string& partialsFolder, const std::string& encodedId,
                          std::int64_t number, std::int64_t total) {
  const bool slash = !partialsFolder.empty() && partialsFolder.back() == '/';
  return partialsFolder + (slash ? "" : "/") + PieceFileName(encodedId, number, total);
}

std::string RelayProbesFolder(const std::string& userName) {
  return GetRelayProbesDir(userName);
}

std::string RelaySpamFolder(const std::string& userName) {
  return GetRelaySpamDir(userName);
}

}  // namespace halvorn
