/*
 * Composes the folders, names and paths of the store's files and reads backups and reports by bare
 * name. The user's folders come from the getters of install_folders.h on each call, so nothing is
 * cached here. Most functions only build strings; those for new files ask the unique-path helpers
 * for a name. A backup or report name must pass IsBareFileName before it is joined to a folder,
 * and a refused name ends as an empty path or false.
 */
#include "message/store/store_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/unique_paths.h"

namespace halvorn {

namespace {

// The order must match the queue index constants of the header, which are used as places in this
// table. Folders are held as functions because they depend on the user name.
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
  // 12 becomes "0012" and 12345 becomes "2345". The cut makes different numbers share a name, so
  // callers must keep to four digits, as StorePartialMessage does with its range check.
  if (text.size() > 4) return text.substr(text.size() - 4);
  return std::string(4 - text.size(), '0') + text;
}

}  // namespace

const TQueueDescription& QueueDescription(int index) {
  // An index outside the table, such as -1 or 6, gets the last entry, Trash, instead of reading
  // past the array.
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
  // The one folder here that does not depend on the user name: side records of all users share it.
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
  // The answer holds only for the moment of the check; the file can vanish before the caller opens
  // the path.
  return StoreFileExists(kind, userName, name) ? StoreFilePath(kind, userName, name)
                                               : std::string();
}

bool ReadStoreFile(TStoreFileKind kind, const std::string& userName, std::string_view name,
                   std::string& bytes, std::size_t limit) {
  // Cleared before the name is checked, so a refused name does not leave the caller's earlier
  // bytes in place.
  bytes.clear();
  if (!IsBareFileName(name)) return false;
  return ReadFolderFile(StoreFolderOf(kind, userName), name, bytes, limit);
}

bool ReadStoreFileHead(TStoreFileKind kind, const std::string& userName, std::string_view name,
                       std::size_t maxBytes, std::string& bytes) {
  bytes.clear();
  const std::string path = StoreFilePath(kind, userName, name);
  if (path.empty()) return false;
  // O_NOFOLLOW makes the open fail on a symbolic link as the last part of the path. O_NONBLOCK
  // keeps it from waiting on a named pipe without a writer, which the type check below then turns
  // down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // Asked of the open descriptor, not the path, so the type and size belong to the very file being
  // read even if the name is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    // A file of 100 bytes with a maxBytes of 4096 gets a buffer of 100. An empty file skips the
    // loop and succeeds with no bytes.
    bytes.resize(std::min(maxBytes, static_cast<std::size_t>(st.st_size)));
    std::size_t done = 0;
    // One read may deliver less than asked, so it goes on until the buffer is full. An interrupted
    // call is repeated; a return of 0 means the file has become shorter and is no error.
    while (ok && done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Drops the unfilled tail, which would otherwise reach the caller as zero bytes.
    bytes.resize(done);
  }
  ::close(fd);
  // After a read error the part already read is thrown away, so false always comes with empty
  // bytes.
  if (!ok) bytes.clear();
  return ok;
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
  // Lacking the "(NNNN)of(NNNN).eml" ending, this name is never listed as a piece of the set,
  // though it lies in the same folder.
  return partialsFolder + "/" + encodedId + kJoinedFileSuffix;
}

std::string PieceFileName(const std::string& encodedId, std::int64_t number, std::int64_t total) {
  return encodedId + "(" + PieceNumberDigits(number) + ")of(" + PieceNumberDigits(total) + ")" +
         kMessageFileExtension;
}

std::string PieceFilePath(const std::string& partialsFolder, const std::string& encodedId,
                          std::int64_t number, std::int64_t total) {
  // "dir" and "dir/" give the same path, without a doubled slash.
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
