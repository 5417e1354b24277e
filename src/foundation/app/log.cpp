#include "foundation/app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/mutex_critical_section.h"
#include "foundation/time/clock.h"
#include "platform/thread_identity.h"

namespace halvorn {

namespace {

constexpr const char* kDefaultTitle = "Halvorn";
constexpr int kDefaultDetailSetting = 10;
constexpr int kDefaultKeepDays = 7;
// How long Log keeps trying to take its lock before it gives the record up.
constexpr std::int64_t kLockWaitMs = 3000;
constexpr std::int32_t kMaxDetail = 11;
// Records wait in memory until this much has gathered (or a flush, or the
// file's close).
constexpr std::size_t kBufferBytes = 8192;
// Room kept below a day's cap for the line that says the cap was reached.
constexpr std::int64_t kCapNoteRoom = 512;
constexpr const char* kLogService = "Log";
constexpr const char* kCapNoteStart = "Today's log has reached its size limit of ";
// Beside the day's files: the outsiders' bytes of the day's file, so that a
// restart the same day does not give them a new share.
constexpr const char* kOutsiderCountFileName = "outsiders.count";

std::string DefaultTitle() {
  return kDefaultTitle;
}
bool DefaultSelectiveOpenRelay() {
  return false;
}

std::atomic<TLogTitleSource> gTitleSource{&DefaultTitle};
std::atomic<TLogSelectiveOpenRelaySource> gSorSource{&DefaultSelectiveOpenRelay};

// The module's state. The object itself is never freed, so a thread that logs
// while the module ends never touches freed memory; FRunning tells whether the
// module is between start-up and end. Everything but FRunning is guarded by
// FLock.
struct TLogState {
  TMutexCriticalSection FLock{"Log_CS"};
  std::atomic<bool> FRunning{false};
  int FFile = -1;  // the day's file, opened for appending
  std::string FFilePath;
  TDateTime FLogDate = 0;
  // Records not written yet, each a whole line.
  std::string FBuffer;
  // The day's file as it will be once the buffer is written.
  std::int64_t FFileBytes = 0;
  // The file's size at its last whole record on the disk.
  std::int64_t FWrittenBytes = 0;
  // A failed write left part of a record that could not be cut off: the
  // next write starts with a line end.
  bool FTorn = false;
  // Records lost to failed writes, said in the next record that is written.
  std::int64_t FLostRecords = 0;
  std::string FLostReason;
  std::int64_t FMaxDayBytes = kDefaultLogMaxDayBytes;
  // Also read without the lock, by the keep filter.
  std::atomic<int> FDetailSetting{kDefaultDetailSetting};
  // The day's file has reached FMaxDayBytes: nothing more is written to it.
  bool FCapped = false;
  // The day of that file while it is full, else -1; read without the lock
  // by the keep filter.
  std::atomic<TDateTime> FFullDay{-1};
  // Bytes of outsiders' records in the day's file since it was opened, and
  // the day on which they reached their share (else -1; read without the
  // lock by the keep filter).
  std::int64_t FOutsiderBytes = 0;
  std::atomic<TDateTime> FOutsidersFullDay{-1};
  // The share they reached that day (its limit then), else 0.
  std::int64_t FOutsidersReachedShare = 0;
  // The count file (kOutsiderCountFileName) and what it was last given.
  std::string FOutsiderCountPath;
  std::string FSavedOutsiderCount;
  int FKeepDays = kDefaultKeepDays;
};

TLogState& State() {
  static TLogState* state = new TLogState;
  return *state;
}

// Set while this thread opens the day's file: the folder code may log its own
// failures, and those records must not try to open the file again.
thread_local bool tOpeningFile = false;

// Takes the log lock, retrying a timed-out wait until kLockWaitMs have passed
// since the first try. The lock's own wait blocks on its monitor rather than
// polling, so a record never waits longer than the writer ahead of it needs.
// False when the lock could not be had; nothing is held then.
bool EnterLogLock(TLogState& state) {
  const std::int64_t start = SteadyMilliseconds();
  for (;;) {
    try {
      state.FLock.Enter();
      return true;
    } catch (const ECriticalSectionException&) {
      if (SteadyMilliseconds() - start >= kLockWaitMs) return false;
    }
  }
}

std::string BuildRecordLine(const std::string& service, const std::string& text, int detail,
                            bool error, TDateTime now);

void SetCapped(TLogState& state, bool capped) {
  state.FCapped = capped;
  state.FFullDay = capped ? state.FLogDate : -1;
}

// The count file's line: "<day> <outsiders' bytes> <share they reached>".
std::string OutsiderCountLine(const TLogState& state) {
  return std::to_string(static_cast<std::int64_t>(state.FLogDate)) + " " +
         std::to_string(state.FOutsiderBytes) + " " +
         std::to_string(state.FOutsidersReachedShare) + "\n";
}

// Whether the outsiders' share is used up: reached, and not raised since.
void JudgeOutsidersFullLocked(TLogState& state) {
  const bool full = state.FOutsidersReachedShare > 0 &&
                    state.FMaxDayBytes / kLogOutsiderShare <= state.FOutsidersReachedShare;
  state.FOutsidersFullDay = full ? state.FLogDate : -1;
}

// Saves the outsiders' count when it changed, before the records it counts
// are written (so a crash leaves it counting too much, never too little).
// Written whole beside and renamed over: the count is never half written. A
// count that cannot be saved is given up: the log goes on.
void SaveOutsiderCountLocked(TLogState& state) {
  if (state.FFile < 0 || state.FOutsiderCountPath.empty()) return;
  // A day without outsiders' records has no count: the folder holds the
  // logs alone.
  if (state.FSavedOutsiderCount.empty() && state.FOutsiderBytes == 0 &&
      state.FOutsidersReachedShare == 0)
    return;
  const std::string line = OutsiderCountLine(state);
  if (line == state.FSavedOutsiderCount) return;
  const std::string temporary = state.FOutsiderCountPath + ".new";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (written && ::rename(temporary.c_str(), state.FOutsiderCountPath.c_str()) == 0)
    state.FSavedOutsiderCount = line;
  else
    ::unlink(temporary.c_str());
}

// Takes up the outsiders' count an earlier run left for the day's file just
// opened (of `fileBytes`): their bytes, never more than the file holds, and
// whether they reached their share (unless it was raised since). A count of
// another day, or one that is not the user's own, starts the day afresh.
void LoadOutsiderCountLocked(TLogState& state, std::int64_t fileBytes) {
  state.FSavedOutsiderCount.clear();
  const int fd = ::open(state.FOutsiderCountPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  char buffer[96] = {};
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
    got = ::read(fd, buffer, sizeof(buffer) - 1);
  ::close(fd);
  long long day = 0, bytes = 0, share = 0;
  if (got <= 0 || std::sscanf(buffer, "%lld %lld %lld", &day, &bytes, &share) != 3) return;
  if (day != static_cast<long long>(state.FLogDate) || bytes < 0) return;
  state.FOutsiderBytes = std::min<std::int64_t>(bytes, fileBytes);
  state.FOutsidersReachedShare = std::max<long long>(share, 0);
  JudgeOutsidersFullLocked(state);
  state.FSavedOutsiderCount = buffer;
}

// Writes the buffered records. A write the disk refuses loses the records
// that did not reach the file whole (a record whose CR came and LF did not
// among them), and cuts the file back to its last whole record, so the next
// record starts on a line of its own (where the cut fails, the next write
// starts with a line end); the next write says how many were lost.
void FlushBufferLocked(TLogState& state) {
  if (state.FFile < 0 || state.FBuffer.empty()) return;
  SaveOutsiderCountLocked(state);
  std::string prefix = state.FTorn ? "\r\n" : "";
  if (state.FLostRecords > 0) {
    prefix += BuildRecordLine(kLogService,
                              std::to_string(state.FLostRecords) +
                                  " log records could not be written: " + state.FLostReason,
                              10, true, Now()) +
              "\r\n";
  }
  const std::size_t recordsStart = prefix.size();
  if (!prefix.empty()) state.FBuffer.insert(0, prefix);
  std::size_t written = 0;
  int error = 0;
  while (written < state.FBuffer.size()) {
    const ssize_t n =
        ::write(state.FFile, state.FBuffer.data() + written, state.FBuffer.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (error == 0) {
    state.FWrittenBytes += static_cast<std::int64_t>(state.FBuffer.size());
    state.FFileBytes = state.FWrittenBytes;
    state.FBuffer.clear();
    state.FTorn = false;
    state.FLostRecords = 0;
    return;
  }
  // What reached the file up to its last whole line end stays; the rest is
  // lost. The pair is looked for inside what was written: a write that
  // stopped between a record's CR and LF keeps the records before it.
  std::size_t kept = 0;
  if (written >= 2) {
    const std::size_t lineEnd = state.FBuffer.rfind("\r\n", written - 2);
    if (lineEnd != std::string::npos) kept = lineEnd + 2;
  }
  if (kept > 0) state.FTorn = false;
  if (kept >= recordsStart) state.FLostRecords = 0;  // the count was written
  for (std::size_t at = state.FBuffer.find("\r\n", std::max(kept, recordsStart));
       at != std::string::npos; at = state.FBuffer.find("\r\n", at + 2))
    ++state.FLostRecords;
  state.FLostReason = std::strerror(error);
  state.FWrittenBytes += static_cast<std::int64_t>(kept);
  if (written > kept && ::ftruncate(state.FFile, state.FWrittenBytes) != 0) state.FTorn = true;
  state.FFileBytes = state.FWrittenBytes;
  state.FBuffer.clear();
}

void CloseFileLocked(TLogState& state) {
  if (state.FFile < 0) return;
  FlushBufferLocked(state);
  ::close(state.FFile);
  state.FFile = -1;
  state.FBuffer.clear();
  SetCapped(state, false);
}

std::string LogFolder() {
  return GetLogDir();
}

int DeleteOldLogFilesLocked(TLogState& state) {
  const std::string folder = LogFolder();
  TStringList files;
  // File masks ignore case: the mask finds the ".log" files the log writes.
  ListFilesInDir(folder, "*.Log", false, INT_MAX, files);
  const TDateTime cutOff = Now() - state.FKeepDays;
  const std::string openName = state.FFile >= 0
                                   ? state.FFilePath.substr(state.FFilePath.rfind('/') + 1)
                                   : std::string();
  int deleted = 0;
  for (int i = 0; i < files.Count(); ++i) {
    const std::string& path = files[i];
    const std::string name = path.substr(path.rfind('/') + 1);
    // The file being written is never deleted (its records would go with it),
    // nor is a name that is itself a mask and could select that file.
    if (name.find_first_of("*?") != std::string::npos) continue;
    if (!openName.empty() && SameText1252(name, openName)) continue;
    const int count = DeleteFilesOlderThan(folder, name, cutOff);
    if (count > 0) deleted += count;
  }
  return deleted;
}

// Opens (appending) or creates the file of the given day. On failure no file
// is open and the next record tries again.
void OpenDayFileLocked(TLogState& state, TDateTime today) {
  state.FLogDate = today;
  tOpeningFile = true;
  const std::string folder = LogFolder();
  tOpeningFile = false;
  state.FFilePath = folder + "/" + LogFileNameForDate(today);
  // The log tells what mail passes through: a new file is the user's alone
  // (0600). Close-on-exec, so no child process keeps the log open.
  // Read too, to see how the file ends; a file the user may only write to
  // is appended to all the same.
  int fd = ::open(state.FFilePath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EACCES)
    fd = ::open(state.FFilePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  state.FFile = fd;
  state.FWrittenBytes = st.st_size;
  state.FFileBytes = st.st_size;
  state.FTorn = false;
  SetCapped(state, false);
  state.FOutsiderBytes = 0;
  state.FOutsidersFullDay = -1;
  state.FOutsidersReachedShare = 0;
  // Outsiders' records of an earlier run today count against their share.
  state.FOutsiderCountPath = folder + "/" + kOutsiderCountFileName;
  LoadOutsiderCountLocked(state, st.st_size);
  // A file that ends mid-record (a crash, a full disk) gets its next record
  // on a line of its own.
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') state.FTorn = true;
  }
  // Full already (an earlier run today): its note is there, unless the
  // limit was lowered since.
  if (state.FFileBytes + kCapNoteRoom > state.FMaxDayBytes) {
    const std::int64_t tail = std::min<std::int64_t>(st.st_size, 2 * kCapNoteRoom);
    std::string end(static_cast<std::size_t>(tail), '\0');
    const ssize_t n = ::pread(fd, end.data(), end.size(), st.st_size - tail);
    SetCapped(state, n > 0 && end.find(kCapNoteStart) != std::string::npos);
  }
}

std::string MegaBytesText(std::int64_t bytes) {
  const std::int64_t mib = bytes / (1024 * 1024);
  if (mib > 0 && bytes % (1024 * 1024) == 0) return std::to_string(mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Appends one record line (CR LF added) to the day's file, unless the day's
// cap is reached; the record that would pass the cap is replaced by the
// line that says so.
void AppendLineLocked(TLogState& state, const std::string& line, bool outsider = false) {
  if (state.FCapped) return;
  const std::int64_t size = static_cast<std::int64_t>(line.size()) + 2;
  std::string text = line;
  if (outsider) {
    // Outsiders' records have their share of the day, and no more.
    if (state.FOutsidersFullDay.load() == state.FLogDate) return;
    if (state.FOutsiderBytes + size > state.FMaxDayBytes / kLogOutsiderShare) {
      state.FOutsidersFullDay = state.FLogDate;
      state.FOutsidersReachedShare = state.FMaxDayBytes / kLogOutsiderShare;
      text = BuildRecordLine(kLogService,
                             "Records of other users' and other machines' connections have "
                             "reached their share of today's log (a quarter of " +
                                 MegaBytesText(state.FMaxDayBytes) +
                                 "): they are dropped until the day ends",
                             10, true, Now());
    } else {
      state.FOutsiderBytes += size;
    }
  }
  if (state.FFileBytes + static_cast<std::int64_t>(text.size()) + 2 + kCapNoteRoom >
      state.FMaxDayBytes) {
    SetCapped(state, true);
    text = BuildRecordLine(kLogService,
                           kCapNoteStart + MegaBytesText(state.FMaxDayBytes) +
                               " (\"MaxDayMegaBytes\" of [Log] in the settings): records are "
                               "dropped until the day ends",
                           10, true, Now());
  }
  state.FBuffer += text;
  state.FBuffer += "\r\n";
  state.FFileBytes += static_cast<std::int64_t>(text.size()) + 2;
  if (state.FBuffer.size() >= kBufferBytes || state.FCapped) FlushBufferLocked(state);
}

void ReplaceCrLf(std::string& text) {
  std::size_t at = text.find("\r\n");
  if (at == std::string::npos) return;
  std::string result;
  result.reserve(text.size() + 16);
  std::size_t from = 0;
  while (at != std::string::npos) {
    result.append(text, from, at - from).append("<CRLF>");
    from = at + 2;
    at = text.find("\r\n", from);
  }
  result.append(text, from, std::string::npos);
  text = std::move(result);
}

std::string BuildRecordLine(const std::string& service, const std::string& text, int detail,
                            bool error, TDateTime now) {
  TStringList items;
  auto add = [&items](const char* name, const std::string& value) {
    if (!value.empty()) items.Add(std::string(name) + "=" + value);
  };
  add("S", service);
  add("T", text);
  add("D", std::to_string(detail));
  add("E", error ? "1" : "0");
  add("Ti", std::to_string(TimeOfDayToInt(now)));
  add("I", std::to_string(platform::CurrentThreadId()));
  return items.CommaText();
}

void WriteRecord(TLogState& state, const std::string& service, const std::string& text, int detail,
                 bool error) {
  const bool selectiveOpenRelay = gSorSource.load()();
  if (selectiveOpenRelay ? detail < kMaxDetail : detail == kMaxDetail) return;

  const TDateTime now = Now();
  const TDateTime today = std::floor(now);
  if (state.FFile < 0) {
    if (tOpeningFile) return;
    OpenDayFileLocked(state, today);
    if (state.FFile >= 0) DeleteOldLogFilesLocked(state);
  } else if (today != state.FLogDate) {
    CloseFileLocked(state);
    OpenDayFileLocked(state, today);
    DeleteOldLogFilesLocked(state);
  }

  if (detail < kDefaultDetailSetting - state.FDetailSetting) return;
  if (state.FFile < 0 || state.FCapped) return;

  std::string clean = text;
  ReplaceCrLf(clean);
  AppendLineLocked(state, BuildRecordLine(service, clean, detail, error, now),
                   WritingOutsiderRecords());
}

// Runs the work under the log lock while the module runs; does nothing
// before start-up, after the end, or when the lock cannot be had. Nothing the
// work raises reaches the caller: the log never fails towards it.
template <class Work>
void WhileRunning(Work work) {
  TLogState& state = State();
  if (!state.FRunning.load()) return;
  try {
    if (!EnterLogLock(state)) return;
  } catch (...) {
    // An abandoned worker's lock call raises to unwind it; the log is no
    // place to do that from. Its next heartbeat will.
    return;
  }
  try {
    if (state.FRunning.load()) work(state);
  } catch (...) {
    // A lost record, or a setting not made.
  }
  try {
    state.FLock.Leave();
  } catch (...) {
  }
}

// Whether the record would be written: the open-relay option and the
// detail setting (log_sink.h's LogWouldKeep).
bool KeepsDetail(std::uint8_t detail) {
  const TLogState& state = State();
  if (!state.FRunning.load()) return false;
  const bool selectiveOpenRelay = gSorSource.load()();
  if (selectiveOpenRelay ? detail < kMaxDetail : detail == kMaxDetail) return false;
  // A day's file that is full keeps nothing more.
  if (state.FFullDay.load() == std::floor(Now())) return false;
  if (WritingOutsiderRecords() && state.FOutsidersFullDay.load() == std::floor(Now()))
    return false;
  return detail >= kDefaultDetailSetting - state.FDetailSetting.load();
}

// The receiver of Log's records (log_sink.h).
void ReceiveRecord(const std::string& service, const std::string& text, std::uint8_t detail,
                   bool error) {
  WhileRunning([&](TLogState& state) { WriteRecord(state, service, text, detail, error); });
}

}  // namespace

void StartLogModule() {
  EndLogModule();
  SetLogReceiver(&ReceiveRecord);
  SetLogKeepFilter(&KeepsDetail);
  TLogState& state = State();
  if (!EnterLogLock(state)) return;
  state.FFile = -1;
  state.FFilePath.clear();
  state.FLogDate = 0;
  state.FBuffer.clear();
  state.FLostRecords = 0;
  SetCapped(state, false);
  state.FOutsiderBytes = 0;
  state.FOutsidersFullDay = -1;
  state.FOutsidersReachedShare = 0;
  state.FOutsiderCountPath.clear();
  state.FSavedOutsiderCount.clear();
  state.FDetailSetting = kDefaultDetailSetting;
  state.FKeepDays = kDefaultKeepDays;
  state.FMaxDayBytes = kDefaultLogMaxDayBytes;
  state.FRunning.store(true);
  state.FLock.Leave();
}

void EndLogModule() {
  TLogState& state = State();
  if (!state.FRunning.load()) return;
  if (!EnterLogLock(state)) {
    // A writer still holds the lock; stop new records at least.
    state.FRunning.store(false);
    return;
  }
  state.FRunning.store(false);
  CloseFileLocked(state);
  state.FLock.Leave();
}

void FlushLog() {
  WhileRunning([](TLogState& state) { FlushBufferLocked(state); });
}

void SetLogDetailLevel(int level) {
  WhileRunning([level](TLogState& state) { state.FDetailSetting = level; });
}

void SetLogKeepDays(int days) {
  WhileRunning([days](TLogState& state) { state.FKeepDays = days; });
}

void SetLogMaxDayBytes(std::int64_t bytes) {
  WhileRunning([bytes](TLogState& state) {
    state.FMaxDayBytes = std::max<std::int64_t>(bytes, 2 * kCapNoteRoom);
    // A higher limit lets the day's file go on.
    if (state.FCapped && state.FFileBytes + 2 * kCapNoteRoom <= state.FMaxDayBytes)
      SetCapped(state, false);
    // A higher one gives the outsiders room again; the same one does not.
    if (state.FFile >= 0) JudgeOutsidersFullLocked(state);
  });
}

std::string LogFileNameForDate(TDateTime date) {
  return gTitleSource.load()() + " - " + FormatDateTime("dd mmm yyyy", date) + ".log";
}

std::string GetLogFileName() {
  TLogState& state = State();
  TDateTime date = 0;
  if (EnterLogLock(state)) {
    date = state.FLogDate;
    state.FLock.Leave();
  }
  return LogFileNameForDate(date);
}

TLogRec ParseLogLine(const std::string& line) {
  // A list of its own for every call: parsing needs no lock.
  TStringList items;
  items.SetCommaText(line);
  TLogRec rec;
  rec.Service = items.Values("S");
  rec.Text = items.Values("T");
  if (!ParseInt32(items.Values("D"), rec.Detail)) rec.Detail = 5;
  rec.Error = items.Values("E") == "1";
  std::int32_t number = 0;
  if (ParseInt32(items.Values("Ti"), number)) rec.Time = TimeOfDayFromInt(number);
  if (ParseInt32(items.Values("I"), number)) rec.ThreadId = number;
  return rec;
}

int DeleteOldLogFiles() {
  int deleted = 0;
  WhileRunning([&deleted](TLogState& state) { deleted = DeleteOldLogFilesLocked(state); });
  return deleted;
}

bool DeleteLogFile(const std::string& path) {
  // Under the lock, so that no record opens the file again between the
  // close and the deletion.
  bool done = false;
  bool deleted = false;
  WhileRunning([&](TLogState& state) {
    if (state.FFile >= 0 && state.FFilePath == path) CloseFileLocked(state);
    deleted = ::unlink(path.c_str()) == 0;
    done = true;
  });
  if (!done) deleted = ::unlink(path.c_str()) == 0;
  return deleted;
}

void SetLogApplicationTitleSource(TLogTitleSource source) {
  gTitleSource.store(source != nullptr ? source : &DefaultTitle);
}

void SetLogSelectiveOpenRelaySource(TLogSelectiveOpenRelaySource source) {
  gSorSource.store(source != nullptr ? source : &DefaultSelectiveOpenRelay);
}

}  // namespace halvorn
