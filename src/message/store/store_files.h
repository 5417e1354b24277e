// Where the mail store keeps its files: the one place that composes the path
// of a stored file. Any code that names a queue folder, a message file, a
// side record, a raw backup, a report, a piece of a split message, a joined
// message, a relay copy or a commit journal asks here. Built on the
// Foundation alone (the user's folders of install_folders.h), so any file may
// include it.
//
//   what                   where
//   queued message         <queue folder>/<subject stem>(xxxxx).eml
//   side record            <install folder>/EmailInfo/<Id>.dat
//   raw backup             <user folder>/Messages/Backups/<subject stem>(xxxxx).eml
//   report                 <user folder>/Reports/<prefix><subject>(xxxxx).htm
//   piece of a split one   <partials folder>/<encoded id>(NNNN)of(NNNN).eml
//   joined split message   <partials folder>/<encoded id>.joined
//   relay copy             <relay probes or relayed spam folder>/<stem>(xxxxx).eml
//   commit journal         <messages folder>/Journal
//   damaged message file   <queue folder>/<its name>.damaged (set aside)
//
// A backup or a report is named by its bare file name in its side record and
// in the links of a notice; the name is only ever looked for in its own
// folder (StoreFilePath), and a name that could leave it finds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

// ---------------------------------------------------------------------------
// The queues: their names (the queues' own) and folders, in the order in
// which the repository creates, loads, searches and frees them.

inline constexpr int kQueueCount = 6;
// The queues' places in the table.
inline constexpr int kUnprocessedIncomingQueue = 0;
inline constexpr int kProcessedIncomingQueue = 1;
inline constexpr int kUnprocessedOutgoingQueue = 2;
inline constexpr int kProcessedOutgoingQueue = 3;
inline constexpr int kPendholdQueue = 4;
inline constexpr int kTrashQueue = 5;
struct TQueueDescription {
  const char* Name;
  std::string (*Folder)(const std::string& userName);
};
// UnProcessedIncoming, ProcessedIncoming, UnprocessedOutGoing,
// ProcessedOutGoing, Pendhold, Trash.
const TQueueDescription& QueueDescription(int index);
// Every folder the store keeps files of the user in: the six queues, the
// partials, the backups, the reports, the relay copies and the side records.
// The program creates them at start-up; Recover cleans them.
std::vector<std::string> StoreFolders(const std::string& userName);
// The folder of the store's commit journals (durability_batch.h).
std::string StoreJournalFolder(const std::string& userName);

// ---------------------------------------------------------------------------
// Message files (queued messages, raw backups, relay copies)

inline constexpr const char* kMessageFileExtension = ".eml";
inline constexpr const char* kMessageFileMask = "*.eml";
// A message file found damaged is kept beside the queue under its name with
// this added: never loaded again, never lost.
inline constexpr const char* kDamagedFileSuffix = ".damaged";
// A free path in the folder for a new message file named after the stem
// (SubjectFileStem) with a suffix of its own (GetUniquePath); with
// `renameTarget` one drawn for a rename that never replaces a file. Empty
// when the folder is.
std::string NewMessageFilePath(const std::string& folder, const std::string& stem,
                               bool renameTarget = false);

// ---------------------------------------------------------------------------
// Side records

inline constexpr const char* kSideRecordMask = "*.dat";
// install folder + "/EmailInfo".
std::string SideRecordFolder();
// The file of the record with the Id: SideRecordFolder() + "/" + Id in
// decimal + ".dat".
std::string SideRecordPath(std::int32_t id);

// ---------------------------------------------------------------------------
// Raw backups and reports, named by their bare file names

enum class TStoreFileKind { Backup, Report };

inline constexpr const char* kReportFileExtension = ".htm";
std::string StoreBackupsFolder(const std::string& userName);
std::string StoreReportsFolder(const std::string& userName);
// The folder of the kind.
std::string StoreFolderOf(TStoreFileKind kind, const std::string& userName);
// The path of the backup or report of the bare name (IsBareFileName); empty
// for any other name.
std::string StoreFilePath(TStoreFileKind kind, const std::string& userName, std::string_view name);
// The backup or report of the bare name exists as a regular file that is not
// a symbolic link.
bool StoreFileExists(TStoreFileKind kind, const std::string& userName, std::string_view name);
// StoreFilePath when the file exists (StoreFileExists); empty otherwise.
std::string ExistingStoreFilePath(TStoreFileKind kind, const std::string& userName,
                                  std::string_view name);
// Reads the backup or report of the bare name, not following a symbolic link
// in its place; at most `limit` bytes. False (bytes empty) for any other
// name, or a missing, linked or unreadable file, or one above the limit.
bool ReadStoreFile(TStoreFileKind kind, const std::string& userName, std::string_view name,
                   std::string& bytes, std::size_t limit = 64u << 20);
// The first `maxBytes` bytes of the backup or report of the bare name (all of
// a shorter file), read as ReadStoreFile reads: for a caller that needs only
// a message's header.
bool ReadStoreFileHead(TStoreFileKind kind, const std::string& userName, std::string_view name,
                       std::size_t maxBytes, std::string& bytes);
// A free path for a new backup named after the stem.
std::string NewBackupPath(const std::string& userName, const std::string& stem);
// A free path for a new report named after the stem (its prefix and the
// start of its subject).
std::string NewReportPath(const std::string& userName, const std::string& stem);

// ---------------------------------------------------------------------------
// Split messages

std::string StorePartialsFolder(const std::string& userName);
// A joined split message waits beside its pieces under this suffix until it
// has joined the queue.
inline constexpr const char* kJoinedFileSuffix = ".joined";
inline constexpr const char* kJoinedFileMask = "*.joined";
// The joined message of the set whose encoded id (EncodePartialMessageId) is
// given, in the partials folder.
std::string JoinedFilePath(const std::string& partialsFolder, const std::string& encodedId);
// The file name of a piece of the set: encoded id + "(" + number + ")of(" +
// total + ").eml", both numbers in four digits.
std::string PieceFileName(const std::string& encodedId, std::int64_t number, std::int64_t total);
// The piece's file in the partials folder (which may end in "/").
std::string PieceFilePath(const std::string& partialsFolder, const std::string& encodedId,
                          std::int64_t number, std::int64_t total);

// ---------------------------------------------------------------------------
// Relay copies

// Copies of relay probes sent on, and of relayed spam.
std::string RelayProbesFolder(const std::string& userName);
std::string RelaySpamFolder(const std::string& userName);

}  // namespace halvorn
