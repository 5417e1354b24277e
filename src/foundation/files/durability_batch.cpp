#include "foundation/files/durability_batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "foundation/crypto/fnv_hash.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/disk_full.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/unique_paths.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/string_list.h"

namespace halvorn {

namespace {

constexpr const char* kDurabilityBatchLog = "Durability";
constexpr const char* kJournalPrefix = "journal-";
// The first line of a journal that lists every placement of its commit.
constexpr const char* kJournalVersion = "halvorn-journal 2";

std::atomic<int> gSyncMethod{static_cast<int>(TSyncMethod::Adaptive)};
std::atomic<std::uint64_t> gFlushes{0};
std::atomic<bool> gThrowAwayFiles{false};

// ---------------------------------------------------------------------------
// The recording seam

std::mutex gRecorderMutex;
std::function<void(const TDurabilityOp&)> gRecorder;
std::atomic<bool> gRecording{false};

void Record(TDurabilityOp::TKind kind, const std::string& path, const std::string& target = {},
            const std::string* bytes = nullptr) {
  if (!gRecording.load()) return;
  std::lock_guard<std::mutex> lock(gRecorderMutex);
  if (!gRecorder) return;
  TDurabilityOp op{kind, path, target, bytes != nullptr ? *bytes : std::string()};
  gRecorder(op);
}

// Removes the file and records the removal; false (errno set, nothing
// recorded) when it could not be removed.
bool RemoveRecorded(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return false;
  Record(TDurabilityOp::Remove, path);
  return true;
}

// ---------------------------------------------------------------------------
// Names reserved by staged files

std::mutex gReservedMutex;
std::unordered_map<std::string, int> gReserved;

void Reserve(const std::string& path) {
  std::lock_guard<std::mutex> lock(gReservedMutex);
  ++gReserved[path];
}

void Release(const std::string& path) {
  std::lock_guard<std::mutex> lock(gReservedMutex);
  const auto found = gReserved.find(path);
  if (found != gReserved.end() && --found->second <= 0) gReserved.erase(found);
}

// ---------------------------------------------------------------------------
// What rides on the next flush of any batch: the folders of files removed
// after a commit (superseded ones), and the journals that may go once those
// removals are durable.

struct TRiders {
  std::set<std::string> Folders;
  std::vector<std::string> Journals;
};
std::mutex gRidersMutex;
TRiders gRiders;

TRiders TakeRiders() {
  std::lock_guard<std::mutex> lock(gRidersMutex);
  TRiders taken;
  std::swap(taken, gRiders);
  return taken;
}

void GiveBackRiders(TRiders&& riders) {
  std::lock_guard<std::mutex> lock(gRidersMutex);
  gRiders.Folders.insert(riders.Folders.begin(), riders.Folders.end());
  gRiders.Journals.insert(gRiders.Journals.end(), riders.Journals.begin(), riders.Journals.end());
}

void AddRiderFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gRidersMutex);
  gRiders.Folders.insert(folder);
}

void AddRiderJournal(const std::string& journal) {
  std::lock_guard<std::mutex> lock(gRidersMutex);
  gRiders.Journals.push_back(journal);
}

// Folders and the journal that may go once they are flushed, together: a
// commit that takes the one takes the other.
void AddRiders(const std::set<std::string>& folders, const std::string& journal) {
  std::lock_guard<std::mutex> lock(gRidersMutex);
  gRiders.Folders.insert(folders.begin(), folders.end());
  gRiders.Journals.push_back(journal);
}

// ---------------------------------------------------------------------------
// Helpers

std::string ErrorText(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// ErrorText of a write the disk refused, which disk_full.h hears of: an
// answer for want of room marks the disk full.
std::string RefusedText(const std::string& what, const std::string& path, int error,
                        std::size_t bytes) {
  NoteWriteRefused(error, path, bytes);
  return ErrorText(what, path, error);
}

std::string NameOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, std::string_view bytes, int& error) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Flushes one file or folder with fsync, unrecorded; 0 or the errno, and
// `opened` false when it could not be opened (then nothing was flushed).
int FsyncUnrecorded(const std::string& path, bool folder, bool& opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  opened = fd >= 0;
  if (fd < 0) return errno;
  ++gFlushes;
  const int answer = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return answer;
}

// Helper threads for file operations that wait for the disk side by side,
// kept for the life of the process. A thread made for each flush and joined
// after it costs little on an idle machine, but on a loaded one the new
// thread may start milliseconds late, and the join waits for it even when
// the calling thread has done all the work meanwhile: on the ESMTP server's
// road that wait is paid twice per message. A share of work handed to these
// helpers is taken by whoever comes first; the caller waits only for the
// helpers that did start on it.
class TDiskHelpers {
 public:
  // Runs `work` (which takes its pieces from a shared counter until none is
  // left, so that any number of takers may run it at once) on the calling
  // thread and on up to `threads` - 1 helpers, and returns once every taker
  // has returned from it, also when it raises on the calling thread. A
  // helper that comes after the calling thread has finished finds the share
  // gone from the queue and leaves `work` alone. Any thread.
  void Run(std::size_t threads, const std::function<void()>& work) {
    if (threads <= 1) return work();
    auto share = std::make_shared<TShare>();
    share->Work = &work;
    {
      std::lock_guard<std::mutex> lock(FLock);
      for (std::size_t k = 1; k < threads; ++k) FQueue.push_back(share);
      // Helpers are made as the first flushes need them, and never more than
      // the widest share asked for; without a thread to be had the calling
      // thread does the rest.
      while (FThreads < threads - 1) {
        try {
          std::thread(&TDiskHelpers::Serve, this).detach();
        } catch (const std::system_error&) {
          break;
        }
        ++FThreads;
      }
    }
    FWake.notify_all();
    // No helper may still run `work`, which lives in the caller's frame,
    // once this returns or unwinds.
    struct TClose {
      TDiskHelpers& Helpers;
      const std::shared_ptr<TShare>& Share;
      ~TClose() {
        std::unique_lock<std::mutex> lock(Helpers.FLock);
        std::erase(Helpers.FQueue, Share);
        Helpers.FDone.wait(lock, [this] { return Share->Active == 0; });
      }
    } close{*this, share};
    work();
  }

 private:
  struct TShare {
    const std::function<void()>* Work = nullptr;
    int Active = 0;  // helpers inside Work
  };

  void Serve() {
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
      FWake.wait(lock, [this] { return !FQueue.empty(); });
      const std::shared_ptr<TShare> share = FQueue.front();
      FQueue.pop_front();
      ++share->Active;
      lock.unlock();
      (*share->Work)();
      lock.lock();
      if (--share->Active == 0) FDone.notify_all();
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;  // a share is queued
  std::condition_variable FDone;  // a helper left a share
  std::deque<std::shared_ptr<TShare>> FQueue;
  std::size_t FThreads = 0;
};

// Runs `work` on the calling thread and on up to `threads` - 1 helpers
// (fewer when the system has no thread to give, or when the helpers are
// slow to come), then waits for those that came.
void RunOnThreads(std::size_t threads, const std::function<void()>& work) {
  // Never destroyed: its threads wait for work until the process ends.
  static TDiskHelpers* const helpers = new TDiskHelpers;
  helpers->Run(threads, work);
}

// At most this many fsyncs of one flush wait for the disk at once.
constexpr std::size_t kFlushThreads = 8;

// Flushes the paths (each with whether it is a folder) with fsync, all at
// once: each waits for the disk on a thread of its own, so the file system
// writes them out in one journal commit where it can, rather than one after
// another. Recorded in their order once every one has ended. Answers each
// path's errno (0: flushed).
std::vector<int> FsyncPaths(const std::vector<std::pair<std::string, bool>>& paths) {
  std::vector<int> errors(paths.size(), 0);
  std::vector<char> opened(paths.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      bool open = false;
      errors[i] = FsyncUnrecorded(paths[i].first, paths[i].second, open);
      opened[i] = open ? 1 : 0;
    }
  };
  RunOnThreads(std::min(kFlushThreads, paths.size()), work);
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (opened[i] != 0) Record(TDurabilityOp::Sync, paths[i].first);
  return errors;
}

// Flushes the file systems that hold the files and folders, once each; 0 or
// the errno.
int SyncFileSystems(const std::set<std::string>& files, std::set<std::string> folders) {
  // A file lies on the file system of its folder: one look-up per folder
  // (a batch of a hundred messages touches a handful). A folder is looked
  // up itself: it may be a mount point.
  for (const std::string& file : files) folders.insert(FolderOfPath(file));
  std::map<dev_t, std::string> devices;
  for (const std::string& path : folders) {
    struct stat st {};
    std::string probe = path;
    // A removed file is known by its folder.
    while (::stat(probe.c_str(), &st) != 0) {
      const std::string up = FolderOfPath(probe);
      if (up == probe) break;
      probe = up;
    }
    if (devices.count(st.st_dev) == 0) devices[st.st_dev] = probe;
  }
  int answer = 0;
  for (const auto& [device, path] : devices) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (answer == 0) answer = errno;
      continue;
    }
    ++gFlushes;
    if (::syncfs(fd) != 0 && answer == 0) answer = errno;
    ::close(fd);
  }
  Record(TDurabilityOp::Sync, {});
  return answer;
}

// A flush of that many files and folders goes file by file.
bool FlushesFileByFile(std::size_t paths) {
  switch (GetSyncMethod()) {
    case TSyncMethod::FileSystem:
      return false;
    case TSyncMethod::EachFile:
      return true;
    case TSyncMethod::Adaptive:
    default:
      return paths <= kFlushFileByFileUpTo;
  }
}

// One flush of the files (content) and folders (entries); 0 or the first
// errno. `fileByFile`: fsync each, else syncfs their file systems.
int Flush(const std::set<std::string>& files, const std::set<std::string>& folders,
          bool fileByFile) {
  if (files.empty() && folders.empty()) return 0;
  if (gThrowAwayFiles.load()) return 0;
  if (!fileByFile) return SyncFileSystems(files, folders);
  std::vector<std::pair<std::string, bool>> paths;
  for (const std::string& file : files) paths.emplace_back(file, false);
  for (const std::string& folder : folders) paths.emplace_back(folder, true);
  const std::vector<int> errors = FsyncPaths(paths);
  // A file removed meanwhile needs no flush of its content; a folder
  // removed meanwhile (one whose last removal rides on this flush) has no
  // entries left to keep.
  for (const int error : errors)
    if (error != 0 && error != ENOENT) return error;
  return 0;
}

// The identity of a file: its size and a hash (FNV-1a) of its first 4 KiB,
// where the message files keep their ContentId. Not its inode: a copy of the
// data folder (a restored backup) keeps it.
std::string IdentityOf(std::uint64_t size, std::string_view head) {
  return std::to_string(size) + ":" + std::to_string(Fnv1a(head));
}

bool FileIdentity(const std::string& path, std::string& identity) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[4096];
  ssize_t n = 0;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return false;
  identity = IdentityOf(static_cast<std::uint64_t>(st.st_size),
                        std::string_view(head, static_cast<std::size_t>(n)));
  return true;
}

// The identity of content about to be written, as FileIdentity reads it
// back from the file.
std::string ContentIdentity(std::string_view bytes) {
  return IdentityOf(bytes.size(), bytes.substr(0, std::min<std::size_t>(bytes.size(), 4096)));
}

std::atomic<int> gCrashPoint{0};

// Journal lines: one per placement (the temporary file, the file it
// supersedes and that file's identity, then the target and the new
// content's identity; a journal of an earlier build has the first three
// only), fields separated by tabs, "%", tab and line breaks escaped.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%')
      out += "%25";
    else if (c == '\t')
      out += "%09";
    else if (c == '\n')
      out += "%0A";
    else if (c == '\r')
      out += "%0D";
    else
      out += c;
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex = text.substr(i + 1, 2);
      char c = 0;
      if (hex == "25")
        c = '%';
      else if (hex == "09")
        c = '\t';
      else if (hex == "0A")
        c = '\n';
      else if (hex == "0D")
        c = '\r';
      if (c != 0) {
        out += c;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A path as a journal keeps it: relative to the root when it lies under it.
std::string JournalPath(const std::string& path, const std::string& root) {
  if (root.empty()) return path;
  const std::string prefix = root.back() == '/' ? root : root + "/";
  return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

std::string FromJournalPath(const std::string& path, const std::string& root) {
  if (root.empty() || (!path.empty() && path[0] == '/')) return path;
  return (root.back() == '/' ? root : root + "/") + path;
}

bool IsStaleTemporaryName(const std::string& name) {
  // "." + name + "." + six characters from mkstemp.
  if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return false;
  for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The injected failures of the atomic writers (atomic_file.h) live here: the
// writers are batches of one file.

namespace {

std::atomic<int> gInjectedFailure{0};  // step in the high bits, errno in the low 16

std::pair<AtomicWriteStep, int> TakeInjectedFailure() {
  const int packed = gInjectedFailure.exchange(0);
  return {static_cast<AtomicWriteStep>(packed >> 16), packed & 0xFFFF};
}

std::mutex gRenameHookMutex;
std::function<void(const std::string&)> gBeforeNoReplaceRename;

void CallRenameHook(const std::string& target) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(gRenameHookMutex);
    hook = gBeforeNoReplaceRename;
  }
  if (hook) hook(target);
}

}  // namespace

void FailNextAtomicWriteForTests(AtomicWriteStep step, int error) {
  gInjectedFailure.store((static_cast<int>(step) << 16) | (error & 0xFFFF));
}

void SetBeforeNoReplaceRenameForTests(std::function<void(const std::string& target)> hook) {
  std::lock_guard<std::mutex> lock(gRenameHookMutex);
  gBeforeNoReplaceRename = std::move(hook);
}

// ---------------------------------------------------------------------------

void SetSyncMethod(TSyncMethod method) {
  gSyncMethod.store(static_cast<int>(method));
}

TSyncMethod GetSyncMethod() {
  return static_cast<TSyncMethod>(gSyncMethod.load());
}

void SetThrowAwayFiles(bool throwAway) {
  gThrowAwayFiles.store(throwAway);
}

bool ThrowAwayFiles() {
  return gThrowAwayFiles.load();
}

std::uint64_t DurabilityFlushCount() {
  return gFlushes.load();
}

void SetDurabilityRecorderForTests(std::function<void(const TDurabilityOp&)> recorder) {
  std::lock_guard<std::mutex> lock(gRecorderMutex);
  gRecorder = std::move(recorder);
  gRecording.store(static_cast<bool>(gRecorder));
}

void CrashNextCommitForTests(int step) {
  gCrashPoint.store(step);
}

void RecordDurabilityEvent(const std::string& text) {
  Record(TDurabilityOp::Event, {}, {}, &text);
}

bool IsReservedPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(gReservedMutex);
  return gReserved.count(path) != 0;
}

// ---------------------------------------------------------------------------
// The batch

TDurabilityBatch::~TDurabilityBatch() {
  try {
    Discard();
  } catch (...) {
    // Only a writer's OnPlaced can raise here (it takes the writer's lock),
    // and nothing may leave a destructor. Discard logs nothing: temporary
    // files left behind go at the next start (RemoveStaleTemporaryFiles).
  }
}

namespace {

// Runs job(0) .. job(count - 1), each once, on the calling thread and, for
// more than a few jobs, on up to kSpreadThreads - 1 others: for file
// operations that wait for the disk independently of each other. A job
// must not raise (one that does is logged and counts as done).
constexpr std::size_t kSpreadThreads = 3;
constexpr std::size_t kJobsPerThread = 8;

template <class F>
void RunSpread(std::size_t count, F job) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        job(i);
      } catch (const std::exception& error) {
        Log(kDurabilityBatchLog,
            std::string("A file operation of a commit failed: ") + error.what(), 5, true);
      }
    }
  };
  RunOnThreads(std::min(kSpreadThreads, count / kJobsPerThread), work);
}

// Writes the content to a new hidden temporary file in `tempFolder` (empty:
// beside `path`; the name answered in `tempPath`), created with `mode`.
// False with `error` set, and no file left, when that fails; `failure` is an
// injected one.
// `tail` (when set) writes the rest of the content after `bytes`, answering
// false with the errno in its argument; `total` is then the whole length.
bool WriteTemporaryFile(const std::string& path, const std::string& bytes, mode_t mode,
                        const std::pair<AtomicWriteStep, int>& failure, std::string& tempPath,
                        std::string& error, const std::string& tempFolder = {},
                        const std::function<bool(int, int&)>& tail = {}, std::size_t total = 0) {
  if (!tail) total = bytes.size();
  auto injected = [&](AtomicWriteStep step) { return failure.first == step; };
  const std::string folder = tempFolder.empty() ? FolderOfPath(path) : tempFolder;
  const std::string name = NameOf(path);
  // Hidden, in the target's folder (one file system for the rename), and
  // short enough to be a valid name whatever the target's length.
  tempPath = folder + "/." + name.substr(0, 200) + ".XXXXXX";
  const int fd = injected(AtomicWriteStep::Create) ? (errno = failure.second, -1)
                                                   : ::mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd < 0) {
    error = RefusedText("Cannot create a temporary file beside", path, errno, total);
    tempPath.clear();
    return false;
  }
  Record(TDurabilityOp::Create, tempPath);
  auto fail = [&](const std::string& what, int code) {
    ::close(fd);
    RemoveRecorded(tempPath);
    tempPath.clear();
    error = RefusedText(what, path, code, total);
    return false;
  };
  int code = 0;
  // mkostemp made it 0600 already.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) return fail("Cannot set the mode of the new", errno);
  if (injected(AtomicWriteStep::Write)) return fail("Cannot write", failure.second);
  if (!WriteAll(fd, bytes, code)) return fail("Cannot write", code);
  if (tail && !tail(fd, code)) return fail("Cannot write", code);
  if (::close(fd) != 0) {
    code = errno;
    RemoveRecorded(tempPath);
    tempPath.clear();
    error = RefusedText("Cannot close", path, code, total);
    return false;
  }
  if (!tail) {
    Record(TDurabilityOp::Content, tempPath, {}, &bytes);
  } else if (gRecording.load()) {
    // The recorder sees the content as written, as it sees every other.
    std::string written;
    ReadFileBytes(tempPath, total + 1, written);
    Record(TDurabilityOp::Content, tempPath, {}, &written);
  }
  return true;
}

}  // namespace

TStagedFileRef TDurabilityBatch::StageWrite(const std::string& path, const std::string& bytes,
                                            mode_t mode, bool replace,
                                            std::function<std::string()> drawPath,
                                            std::string& error, const std::string& supersedes) {
  error.clear();
  const std::pair<AtomicWriteStep, int> failure = TakeInjectedFailure();
  if (NameOf(path).empty()) {
    error = "Cannot write " + path + ": not a file name";
    return nullptr;
  }
  auto staged = std::make_shared<TStagedFile>();
  // An injected failure of the file's creation or writing fails the stage
  // itself, deferred or not.
  const bool failsNow =
      failure.first == AtomicWriteStep::Create || failure.first == AtomicWriteStep::Write;
  if (FDeferWrites && !failsNow) {
    staged->Deferred = true;
    staged->Bytes = bytes;
    staged->Mode = mode;
  } else if (!WriteTemporaryFile(path, bytes, mode, failure, staged->TempPath, error)) {
    return nullptr;
  } else {
    staged->Identity = ContentIdentity(bytes);
    staged->WrittenBytes = bytes.size();
  }
  return Enlist(std::move(staged), path, replace, std::move(drawPath), supersedes, failure);
}

TStagedFileRef TDurabilityBatch::Enlist(TStagedFileRef staged, const std::string& path,
                                        bool replace, std::function<std::string()> drawPath,
                                        const std::string& supersedes,
                                        const std::pair<AtomicWriteStep, int>& failure) {
  // A later write for the same target wins.
  for (const TStagedFileRef& earlier : FStaged) {
    if (earlier->State == TStagedFile::Pending && earlier->Target == path) Unstage(earlier);
  }
  staged->Target = path;
  staged->Replace = replace;
  staged->DrawPath = std::move(drawPath);
  if (!supersedes.empty() && supersedes != path) {
    // A deferred write takes the identity when it is written.
    if (staged->Deferred)
      staged->Supersedes = supersedes;
    else if (FileIdentity(supersedes, staged->SupersededIdentity))
      staged->Supersedes = supersedes;
  }
  // Carried by the batch, not the thread: its commit may run on another.
  if (failure.first == AtomicWriteStep::Sync || failure.first == AtomicWriteStep::Rename)
    FPendingFailure = failure;
  Reserve(path);
  FStaged.push_back(staged);
  return staged;
}

TStagedFileRef TDurabilityBatch::StageWriteJoined(const std::string& path, const std::string& head,
                                                  int source, std::int64_t offset,
                                                  std::int64_t length, mode_t mode, bool replace,
                                                  std::function<std::string()> drawPath,
                                                  std::string& error,
                                                  const std::string& supersedes) {
  error.clear();
  const std::pair<AtomicWriteStep, int> failure = TakeInjectedFailure();
  if (NameOf(path).empty() || source < 0 || offset < 0 || length < 0) {
    error = "Cannot write " + path + ": not a file name or no content";
    return nullptr;
  }
  // Pieces of a mebibyte: the content is never in memory whole.
  auto copy = [source, offset, length](int fd, int& code) {
    std::string piece(std::size_t{1} << 20, '\0');
    std::int64_t at = offset;
    const std::int64_t end = offset + length;
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(end - at, static_cast<std::int64_t>(piece.size())));
      const ssize_t n = ::pread(source, piece.data(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A source shorter than promised would leave a cut message.
        code = n < 0 ? errno : EIO;
        return false;
      }
      if (!WriteAll(fd, std::string_view(piece.data(), static_cast<std::size_t>(n)), code))
        return false;
      at += n;
    }
    return true;
  };
  auto staged = std::make_shared<TStagedFile>();
  const std::size_t total = head.size() + static_cast<std::size_t>(length);
  if (!WriteTemporaryFile(path, head, mode, failure, staged->TempPath, error, {}, copy, total))
    return nullptr;
  if (!FileIdentity(staged->TempPath, staged->Identity)) {
    error = ErrorText("Cannot read back the new", path, errno);
    RemoveRecorded(staged->TempPath);
    return nullptr;
  }
  staged->WrittenBytes = total;
  return Enlist(std::move(staged), path, replace, std::move(drawPath), supersedes, failure);
}

TStagedFileRef TDurabilityBatch::StageWriteProduced(const std::string& path,
                                                    std::function<std::string()> produce,
                                                    mode_t mode, bool replace,
                                                    std::function<std::string()> drawPath,
                                                    std::string& error,
                                                    const std::string& supersedes) {
  if (!FDeferWrites)
    return StageWrite(path, produce(), mode, replace, std::move(drawPath), error, supersedes);
  TStagedFileRef staged =
      StageWrite(path, std::string(), mode, replace, std::move(drawPath), error, supersedes);
  if (staged && staged->Deferred) staged->Produce = std::move(produce);
  return staged;
}

bool TDurabilityBatch::Journalled() const {
  if (FJournalFolder.empty()) return false;
  // One placement on its own is one rename: all or nothing already. Any
  // more, or one that supersedes a file, are journalled together.
  int placements = 0;
  bool supersedes = false;
  for (const TStagedFileRef& staged : FStaged) {
    if (staged->State != TStagedFile::Pending) continue;
    ++placements;
    if (!staged->Supersedes.empty()) supersedes = true;
  }
  return placements > 1 || (placements == 1 && supersedes);
}

std::string TDurabilityBatch::WriteDeferred() {
  std::vector<TStagedFile*> deferred;
  for (const TStagedFileRef& staged : FStaged)
    if (staged->State == TStagedFile::Pending && staged->Deferred) deferred.push_back(staged.get());
  // A journalled commit flushes the folder of every temporary file with
  // its journal: written beside the journal they cost that one folder's
  // flush instead of one more for each target's folder. Only where a rename
  // reaches the target (the same file system); else beside it.
  std::vector<std::string> tempFolders(deferred.size());
  if (!deferred.empty() && Journalled()) {
    ::mkdir(FJournalFolder.c_str(), 0700);
    struct stat journal {};
    if (::stat(FJournalFolder.c_str(), &journal) == 0) {
      std::map<std::string, bool> sameDevice;
      for (std::size_t i = 0; i < deferred.size(); ++i) {
        const std::string folder = FolderOfPath(deferred[i]->Target);
        auto found = sameDevice.find(folder);
        if (found == sameDevice.end()) {
          struct stat st {};
          found = sameDevice
                      .emplace(folder, ::stat(folder.c_str(), &st) == 0 &&
                                           st.st_dev == journal.st_dev)
                      .first;
        }
        if (found->second) tempFolders[i] = FJournalFolder;
      }
    }
  }
  std::vector<std::string> errors(deferred.size());
  // The files are independent: a few threads write them, so a commit of
  // many small files waits for the disk's creations side by side.
  RunSpread(deferred.size(), [&](std::size_t i) {
    TStagedFile& staged = *deferred[i];
    if (staged.Produce) {
      try {
        staged.Bytes = staged.Produce();
      } catch (const std::exception& error) {
        errors[i] = "Cannot make the content of " + staged.Target + ": " + error.what();
        return;
      }
      staged.Produce = nullptr;
    }
    const bool written =
        WriteTemporaryFile(staged.Target, staged.Bytes, staged.Mode, {AtomicWriteStep::None, 0},
                           staged.TempPath, errors[i], tempFolders[i]);
    if (written) {
      staged.Identity = ContentIdentity(staged.Bytes);
      staged.WrittenBytes = staged.Bytes.size();
    }
    std::string().swap(staged.Bytes);
    // One that failed stays a (deferred) write: its writer keeps it unsaved.
    if (!written) return;
    staged.Deferred = false;
    // The file it supersedes, as it is now (it was not read when staged).
    if (!staged.Supersedes.empty() && !FileIdentity(staged.Supersedes, staged.SupersededIdentity))
      staged.Supersedes.clear();
  });
  std::string firstError;
  for (std::size_t i = 0; i < deferred.size(); ++i) {
    if (!deferred[i]->Deferred) continue;
    deferred[i]->State = TStagedFile::Failed;
    Release(deferred[i]->Target);
    if (firstError.empty()) firstError = errors[i];
  }
  return firstError;
}

TStagedFileRef TDurabilityBatch::StageMove(const std::string& from, const std::string& path,
                                           std::function<std::string()> drawPath) {
  auto staged = std::make_shared<TStagedFile>();
  staged->Target = path;
  staged->MoveFrom = from;
  staged->DrawPath = std::move(drawPath);
  Reserve(path);
  FStaged.push_back(staged);
  return staged;
}

void TDurabilityBatch::Unstage(const TStagedFileRef& staged) {
  if (!staged || staged->State != TStagedFile::Pending) return;
  staged->State = TStagedFile::Dropped;
  Release(staged->Target);
  if (!staged->TempPath.empty()) RemoveRecorded(staged->TempPath);
  std::string().swap(staged->Bytes);
  staged->Produce = nullptr;
}

void TDurabilityBatch::Retarget(const TStagedFileRef& staged, const std::string& target,
                                const std::string& onDiskFile,
                                std::function<std::string()> drawPath) {
  if (!staged || staged->State != TStagedFile::Pending || staged->Target == target) return;
  if (!staged->MoveFrom.empty() && staged->MoveFrom == target) {
    Unstage(staged);
    return;
  }
  Release(staged->Target);
  Reserve(target);
  staged->Target = target;
  staged->DrawPath = std::move(drawPath);
  if (!staged->IsWrite()) return;
  staged->Replace = !onDiskFile.empty() && target == onDiskFile;
  if (staged->Replace || onDiskFile.empty()) {
    staged->Supersedes.clear();
  } else if (staged->Deferred) {
    staged->Supersedes = onDiskFile;
  } else if (staged->Supersedes != onDiskFile &&
             FileIdentity(onDiskFile, staged->SupersededIdentity)) {
    staged->Supersedes = onDiskFile;
  }
}

void TDurabilityBatch::AddFile(const std::string& path) {
  FFiles.push_back(path);
}

void TDurabilityBatch::AddFolder(const std::string& folder) {
  FFolders.push_back(folder);
}

bool TDurabilityBatch::Empty() const {
  for (const TStagedFileRef& staged : FStaged)
    if (staged->State == TStagedFile::Pending) return false;
  return FFiles.empty() && FFolders.empty();
}

void TDurabilityBatch::Discard() {
  std::vector<TStagedFileRef> staged;
  staged.swap(FStaged);
  FFiles.clear();
  FFolders.clear();
  for (const TStagedFileRef& file : staged) {
    // Pending ones are taken back; a deferred write that failed in the
    // commit being given up is Failed already. Both writers hear of it.
    if (file->State == TStagedFile::Pending)
      Unstage(file);
    else if (file->State != TStagedFile::Failed)
      continue;
    file->State = TStagedFile::Failed;
    if (file->OnPlaced) file->OnPlaced({});
  }
}

std::string TDurabilityBatch::WriteJournal() {
  FJournalPath.clear();
  if (!Journalled()) return {};
  std::string text = std::string(kJournalVersion) + "\n";
  int entries = 0;
  for (const TStagedFileRef& staged : FStaged) {
    if (staged->State != TStagedFile::Pending) continue;
    if (staged->IsWrite()) {
      text += "W\t" + Escape(JournalPath(staged->TempPath, FJournalRoot)) + "\t" +
              Escape(JournalPath(staged->Target, FJournalRoot)) + "\t" +
              (staged->Replace ? "r" : "n") + "\t" + staged->Identity + "\t" +
              Escape(JournalPath(staged->Supersedes, FJournalRoot)) + "\t" +
              staged->SupersededIdentity + "\n";
    } else {
      // A move: the replay moves only the file it names, as it is now.
      if (!FileIdentity(staged->MoveFrom, staged->Identity)) staged->Identity.clear();
      text += "M\t" + Escape(JournalPath(staged->MoveFrom, FJournalRoot)) + "\t" +
              Escape(JournalPath(staged->Target, FJournalRoot)) + "\t" + staged->Identity + "\n";
    }
    ++entries;
  }
  // The end line tells a whole journal from one a power cut tore.
  text += "E\t" + std::to_string(entries) + "\t" + std::to_string(Fnv1a(text)) + "\n";
  ::mkdir(FJournalFolder.c_str(), 0700);
  // Named by the time of the commit: the replay takes them in their order.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%016llx-",
                static_cast<unsigned long long>(
                    std::chrono::system_clock::now().time_since_epoch().count()));
  std::string path = FJournalFolder + "/" + kJournalPrefix + stamp + "XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return RefusedText("Cannot create a journal in", FJournalFolder, errno, text.size());
  Record(TDurabilityOp::Create, path);
  int code = 0;
  const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text, code);
  if (!written || ::close(fd) != 0) {
    if (code == 0) code = errno;
    if (written) ::close(fd);
    RemoveRecorded(path);
    return RefusedText("Cannot write the journal", path, code, text.size());
  }
  Record(TDurabilityOp::Content, path, {}, &text);
  FJournalPath = path;
  return {};
}

std::string TDurabilityBatch::PlaceAll(std::vector<std::string>& folders, AtomicWriteStep step,
                                       int injected, int stopAfter) {
  std::string firstError;
  int placed = 0;
  for (const TStagedFileRef& staged : FStaged) {
    if (staged->State != TStagedFile::Pending) continue;
    if (stopAfter >= 0 && placed++ == stopAfter) break;
    const std::string from = staged->TempPath.empty() ? staged->MoveFrom : staged->TempPath;
    std::string target = staged->Target;
    int error = 0;
    if (step == AtomicWriteStep::Rename) {
      error = injected;
    } else if (staged->Replace) {
      error = ::rename(from.c_str(), target.c_str()) == 0 ? 0 : errno;
    } else {
      for (int attempt = 1;; ++attempt) {
        CallRenameHook(target);
        error = RenameNoReplace(from, target);
        if (error != EEXIST || !staged->DrawPath || attempt >= 100) break;
        const std::string again = staged->DrawPath();
        if (again.empty()) break;
        target = again;
      }
    }
    Release(staged->Target);
    if (error != 0) {
      staged->State = TStagedFile::Failed;
      if (firstError.empty())
        firstError = ErrorText(error == EEXIST ? "Cannot write a new file at" : "Cannot replace",
                               target, error);
      // Its file goes now: the start-up must not place what this commit
      // reports as not placed (it finds the commit torn then, and leaves
      // the superseded files as they are).
      if (!staged->TempPath.empty()) RemoveRecorded(staged->TempPath);
      continue;
    }
    Record(TDurabilityOp::Rename, from, target);
    staged->State = TStagedFile::Placed;
    staged->PlacedPath = target;
    folders.push_back(FolderOfPath(target));
    if (!staged->MoveFrom.empty()) folders.push_back(FolderOfPath(staged->MoveFrom));
  }
  return firstError;
}

void TDurabilityBatch::RemoveSuperseded() {
  std::vector<const TStagedFile*> superseding;
  for (const TStagedFileRef& staged : FStaged)
    if (staged->State == TStagedFile::Placed && !staged->Supersedes.empty())
      superseding.push_back(staged.get());
  RunSpread(superseding.size(), [&](std::size_t i) {
    const TStagedFile& staged = *superseding[i];
    // Only the file that was superseded: a file that took its name since is
    // someone else's.
    std::string identity;
    if (!FileIdentity(staged.Supersedes, identity) || identity != staged.SupersededIdentity) return;
    if (RemoveRecorded(staged.Supersedes)) AddRiderFolder(FolderOfPath(staged.Supersedes));
  });
}

std::string TDurabilityBatch::Commit() {
  // An empty batch flushes nothing: what rides waits for a batch that does.
  std::function<void()> onDurable;
  onDurable.swap(FOnDurable);
  if (Empty()) {
    FStaged.clear();
    if (onDurable) onDurable();
    return {};
  }
  const std::pair<AtomicWriteStep, int> failure = FPendingFailure;
  FPendingFailure = {AtomicWriteStep::None, 0};
  // What failed to be written is not placed; the rest goes on.
  const std::string writeError = WriteDeferred();
  std::string firstError = WriteJournal();
  if (!firstError.empty()) {
    Discard();
    return firstError;
  }
  // The first flush: every staged content, every file and folder added, the
  // journal, and what rides from earlier commits (unless the batch leaves
  // that to another).
  TRiders riders = FLeavesRiders ? TRiders{} : TakeRiders();
  std::set<std::string> files(FFiles.begin(), FFiles.end());
  std::set<std::string> folders(FFolders.begin(), FFolders.end());
  bool anyStaged = false;
  // What the disk must hold for this commit: a refused flush refuses that
  // much (a flush that counted as 0 bytes would let any small write after it
  // pass for room made).
  std::size_t commitBytes = 0;
  for (const TStagedFileRef& staged : FStaged) {
    if (staged->State != TStagedFile::Pending) continue;
    anyStaged = true;
    if (staged->TempPath.empty()) continue;
    commitBytes += staged->WrittenBytes;
    files.insert(staged->TempPath);
    // The folder entries of the temporary files are durable with the
    // journal: the start-up then finds every file the journal names (a
    // flush by file system holds a file's folder anyway).
    if (!FJournalPath.empty()) folders.insert(FolderOfPath(staged->TempPath));
  }
  if (!FJournalPath.empty()) {
    files.insert(FJournalPath);
    folders.insert(FolderOfPath(FJournalPath));
  }
  // A commit of a move alone (one rename of a durable file, so no journal)
  // has nothing of its own for the first flush: what rides waits for its
  // only flush, that of the new names, instead of costing one of its own.
  const bool ridersWait = anyStaged && files.empty() && folders.empty();
  if (!ridersWait) folders.insert(riders.Folders.begin(), riders.Folders.end());
  // One way for both flushes of the commit, chosen by the size of the first.
  const bool fileByFile = FlushesFileByFile(files.size() + folders.size());
  int error =
      failure.first == AtomicWriteStep::Sync ? failure.second : Flush(files, folders, fileByFile);
  if (error != 0) {
    GiveBackRiders(std::move(riders));
    const std::string first = FStaged.empty() ? (files.empty() ? *folders.begin() : *files.begin())
                                              : FStaged.front()->Target;
    if (!FJournalPath.empty()) {
      RemoveRecorded(FJournalPath);
      FJournalPath.clear();
    }
    Discard();
    return RefusedText("Cannot flush", first, error, commitBytes);
  }
  const int crash = gCrashPoint.exchange(0);
  if (crash == 1) {
    // As a crash leaves it: temporary files and the journal stay.
    for (const TStagedFileRef& staged : FStaged) {
      if (staged->State != TStagedFile::Pending) continue;
      staged->State = TStagedFile::Failed;
      Release(staged->Target);
    }
    FStaged.clear();
    FJournalPath.clear();
    GiveBackRiders(std::move(riders));
    return "crashed";
  }
  // The removals that rode on this flush are durable: their journals go,
  // once the caller has heard its own files safe (it need not wait for
  // them).
  std::vector<std::string> placedFolders;
  const auto riddenOn = [&riders] {
    for (const std::string& journal : riders.Journals)
      if (RemoveRecorded(journal)) AddRiderFolder(FolderOfPath(journal));
    riders = {};
  };
  if (anyStaged) {
    firstError =
        PlaceAll(placedFolders, failure.first, failure.second, crash >= 10 ? crash - 10 : -1);
    if (crash >= 10) {
      // As a crash amid the placings leaves it: what was placed, the
      // temporary files of the rest, the journal.
      for (const TStagedFileRef& staged : FStaged)
        if (staged->State == TStagedFile::Pending) Release(staged->Target);
      FStaged.clear();
      FJournalPath.clear();
      GiveBackRiders(std::move(riders));
      return "crashed";
    }
    // Journalled, the commit is whole from here on whatever comes: the
    // replay places from the durable temporary files what a power cut
    // takes back of the renames.
    const bool durableNow = !FJournalPath.empty() && firstError.empty() && writeError.empty();
    const bool heardSafe = durableNow && onDurable;
    if (heardSafe) std::exchange(onDurable, nullptr)();
    if (!ridersWait) riddenOn();
    // A commit whose caller heard it safe already, handed over whole (its
    // writes deferred to it), that only wrote files and superseded none,
    // leaves the flush of its new names to the next flush of any batch,
    // with its journal: until then a power cut leaves what the replay
    // finishes, and nothing is removed that waits for the names. Its
    // maker's next commit need not wait for the flush.
    bool namesRide = heardSafe && FDeferWrites && !ridersWait;
    for (const TStagedFileRef& staged : FStaged)
      if (staged->State == TStagedFile::Placed &&
          (!staged->IsWrite() || !staged->MoveFrom.empty() || !staged->Supersedes.empty()))
        namesRide = false;
    if (namesRide) {
      AddRiders(std::set<std::string>(placedFolders.begin(), placedFolders.end()), FJournalPath);
      FJournalPath.clear();
      placedFolders.clear();
    }
    // The second flush: the new names, and what waited to ride.
    std::set<std::string> names(placedFolders.begin(), placedFolders.end());
    names.insert(riders.Folders.begin(), riders.Folders.end());
    error = Flush({}, names, fileByFile);
    if (error != 0 && firstError.empty())
      firstError = RefusedText("Cannot flush", *names.begin(), error, commitBytes);
    if (crash == 2) {
      FStaged.clear();
      FJournalPath.clear();
      GiveBackRiders(std::move(riders));
      return "crashed";
    }
    if (error == 0) {
      riddenOn();
      RemoveSuperseded();
      if (firstError.empty() && writeError.empty() && onDurable) onDurable();
    }
  } else {
    if (writeError.empty() && onDurable) onDurable();
    riddenOn();
  }
  // What waited and was not flushed rides on.
  GiveBackRiders(std::move(riders));
  if (firstError.empty()) firstError = writeError;
  // The disk took this commit whole: written and flushed.
  if (firstError.empty() && error == 0) NoteCommitDone(commitBytes);
  if (!FJournalPath.empty()) {
    // Every placement is durable: the journal goes, and its removal rides on
    // the next flush. One whose commit removed superseded files stays until
    // that flush has made the removals durable (as does one whose second
    // flush failed).
    bool removed = false;
    for (const TStagedFileRef& staged : FStaged)
      if (staged->State == TStagedFile::Placed && !staged->Supersedes.empty()) removed = true;
    if (removed || error != 0) {
      AddRiderJournal(FJournalPath);
    } else if (RemoveRecorded(FJournalPath)) {
      AddRiderFolder(FolderOfPath(FJournalPath));
    }
  }
  FJournalPath.clear();
  std::vector<TStagedFileRef> staged;
  staged.swap(FStaged);
  FFiles.clear();
  FFolders.clear();
  for (const TStagedFileRef& file : staged) {
    if (file->State == TStagedFile::Dropped || !file->OnPlaced) continue;
    file->OnPlaced(file->State == TStagedFile::Placed ? file->PlacedPath : std::string());
  }
  return firstError;
}

// ---------------------------------------------------------------------------
// The writers

std::string WriteFileInBatch(TDurabilityBatch* batch, const std::string& path,
                             const std::string& bytes, bool replace,
                             const std::function<std::string()>& drawPath, std::string& placedPath,
                             std::function<void(const std::string&)> onPlaced, mode_t mode) {
  placedPath.clear();
  if (batch == nullptr) {
    if (replace) {
      const std::string error = WriteFileAtomically(path, bytes, mode);
      if (error.empty()) placedPath = path;
      return error;
    }
    return WriteNewFileAtomically(path, bytes, drawPath, placedPath, mode);
  }
  std::string error;
  TStagedFileRef staged = batch->StageWrite(path, bytes, mode, replace, drawPath, error);
  if (!staged) return error;
  staged->OnPlaced = std::move(onPlaced);
  placedPath = path;
  return {};
}

std::string WriteProducedFileInBatch(TDurabilityBatch* batch, const std::string& path,
                                     std::function<std::string()> produce, bool replace,
                                     const std::function<std::string()>& drawPath,
                                     std::string& placedPath,
                                     std::function<void(const std::string&)> onPlaced,
                                     mode_t mode) {
  if (batch == nullptr || !batch->DefersWrites())
    return WriteFileInBatch(batch, path, produce(), replace, drawPath, placedPath,
                            std::move(onPlaced), mode);
  placedPath.clear();
  std::string error;
  TStagedFileRef staged =
      batch->StageWriteProduced(path, std::move(produce), mode, replace, drawPath, error);
  if (!staged) return error;
  staged->OnPlaced = std::move(onPlaced);
  placedPath = path;
  return {};
}

TCommitAtEnd::TCommitAtEnd(std::string source, std::string what, int logLevel,
                           std::function<void(TDurabilityBatch&)> before)
    : FSource(std::move(source)),
      FWhat(std::move(what)),
      FLogLevel(logLevel),
      FBefore(std::move(before)) {}

TCommitAtEnd::~TCommitAtEnd() {
  if (FDone) return;
  try {
    const std::string error = Commit();
    if (!error.empty()) Log(FSource, FWhat.empty() ? error : FWhat + ": " + error, FLogLevel, true);
  } catch (const std::exception& error) {
    Log(FSource, FWhat.empty() ? error.what() : FWhat + ": " + error.what(), FLogLevel, true);
  }
}

std::string TCommitAtEnd::Commit() {
  FDone = true;
  if (FBefore) FBefore(FBatch);
  return FBatch.Commit();
}

int RenameNoReplaceRecorded(const std::string& from, const std::string& to) {
  const int error = RenameNoReplace(from, to);
  if (error != 0) return error;
  Record(TDurabilityOp::Rename, from, to);
  return 0;
}

bool RemoveFileInBatch(const std::string& path, TDurabilityBatch* batch) {
  if (path.empty() || !RemoveRecorded(path)) return false;
  if (batch != nullptr) batch->AddFolder(FolderOfPath(path));
  return true;
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

// One placement of a journalled commit.
struct TJournalEntry {
  bool Move = false;
  std::string From;  // the temporary file of a write, the source of a move
  std::string Target;
  bool Replace = false;
  std::string Identity;  // of the new content (a write) or of the moved file
  std::string Superseded;
  std::string SupersededIdentity;
  // Found by the replay: where the placed file lies (empty: not placed).
  std::string PlacedAt;
};

// The tab-separated fields of a journal line, empty ones included.
std::vector<std::string> JournalFields(std::string_view line) {
  std::vector<std::string> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// The entries of a journal of this version (its lines from `at`, after the
// first), false when the journal is not whole: a power cut came before its
// first flush had ended, and nothing of its commit was placed.
bool ParseJournal(const std::string& text, std::size_t at, const std::string& root,
                  std::vector<TJournalEntry>& entries) {
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    const std::vector<std::string> fields =
        JournalFields(std::string_view(text).substr(at, end - at));
    if (fields.size() == 3 && fields[0] == "E") {
      return end + 1 == text.size() && fields[1] == std::to_string(entries.size()) &&
             fields[2] == std::to_string(Fnv1a(std::string_view(text).substr(0, at)));
    }
    TJournalEntry entry;
    if (fields.size() == 7 && fields[0] == "W") {
      entry.Replace = fields[3] == "r";
      entry.Identity = fields[4];
      if (!fields[5].empty()) entry.Superseded = FromJournalPath(Unescape(fields[5]), root);
      entry.SupersededIdentity = fields[6];
    } else if (fields.size() == 4 && fields[0] == "M") {
      entry.Move = true;
      entry.Identity = fields[3];
    } else {
      return false;
    }
    entry.From = FromJournalPath(Unescape(fields[1]), root);
    entry.Target = FromJournalPath(Unescape(fields[2]), root);
    entries.push_back(std::move(entry));
    at = end + 1;
  }
  return false;
}

bool HasIdentity(const std::string& path, const std::string& identity) {
  std::string found;
  return !identity.empty() && FileIdentity(path, found) && found == identity;
}

// A file beside `target` holding the content of `identity`: a placement
// whose name was taken drew another one in the same folder.
std::string FindPlacedBeside(const std::string& target, const std::string& identity) {
  const std::size_t colon = identity.find(':');
  if (colon == std::string::npos) return {};
  const std::string size = identity.substr(0, colon);
  const std::string folder = FolderOfPath(target);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || std::to_string(st.st_size) != size) continue;
    if (HasIdentity(path, identity)) {
      found = path;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Renames `from` to `target` without replacing a file there; a taken name is
// drawn again beside it. Answers the path it got, empty when it failed.
std::string PlaceNoReplace(const std::string& from, const std::string& target) {
  std::string path = target;
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    error = RenameNoReplace(from, path);
    if (error == 0) {
      Record(TDurabilityOp::Rename, from, path);
      return path;
    }
    if (error != EEXIST) break;
    std::string name = NameOf(target);
    const std::size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    if (!extension.empty()) name.resize(dot);
    GetUniquePath(FolderOfPath(target), name, extension, path, true);
  }
  Log(kDurabilityBatchLog, "Cannot place " + from + " at " + target + ": " + std::strerror(error),
      5, true);
  return {};
}

// A journal of an earlier build: it lists only the placements that supersede
// a file in another folder. Answers how many files it removed.
int ReplayOldJournal(const std::string& text, const std::string& root,
                     std::set<std::string>& changed) {
  int removed = 0;
  TStringList lines;
  lines.SetText(text);
  for (int i = 0; i < lines.Count(); ++i) {
    TStringList fields;
    SplitToList(lines[i], "\t", fields);
    if (fields.Count() != 3 && fields.Count() != 5) continue;
    const std::string temp = FromJournalPath(Unescape(fields[0]), root);
    const std::string superseded = FromJournalPath(Unescape(fields[1]), root);
    struct stat st {};
    if (::lstat(temp.c_str(), &st) == 0) {
      if (RemoveRecorded(temp)) {
        changed.insert(FolderOfPath(temp));
        ++removed;
      }
      continue;
    }
    if (fields.Count() == 5 &&
        !HasIdentity(FromJournalPath(Unescape(fields[3]), root), fields[4]))
      continue;
    if (!HasIdentity(superseded, fields[2])) continue;
    if (RemoveRecorded(superseded)) {
      changed.insert(FolderOfPath(superseded));
      ++removed;
    }
  }
  return removed;
}

// Finishes the commit of one journal, or undoes it when a power cut tore it
// before its first flush had ended (see ReplayDurabilityJournals). Answers
// how many files it placed or removed.
int ReplayJournal(const std::string& journal, const std::string& text, const std::string& root,
                  std::set<std::string>& changed) {
  const std::size_t head = text.find('\n');
  if (head == std::string::npos || text.compare(0, head, kJournalVersion) != 0)
    return ReplayOldJournal(text, root, changed);
  std::vector<TJournalEntry> entries;
  const bool whole = ParseJournal(text, head + 1, root, entries);
  // Every write's content is there, whole in its temporary file or placed:
  // the first flush had ended, and the commit is finished.
  bool finish = whole;
  for (TJournalEntry& entry : entries) {
    if (!finish) break;
    if (entry.Move) continue;
    struct stat st {};
    if (::lstat(entry.From.c_str(), &st) == 0) {
      if (!HasIdentity(entry.From, entry.Identity)) {
        finish = false;
        continue;
      }
      // A temporary file in another folder than its target (beside the
      // journal) whose rename reached the disk with the target's folder
      // and not with its own: the same file under both names. Placed; the
      // name left over goes.
      if (FolderOfPath(entry.From) == FolderOfPath(entry.Target)) continue;
      const auto sameFile = [&st](const std::string& path) {
        struct stat placed {};
        return !path.empty() && ::lstat(path.c_str(), &placed) == 0 &&
               placed.st_dev == st.st_dev && placed.st_ino == st.st_ino;
      };
      std::string placedAt = entry.Target;
      if (!sameFile(placedAt))
        placedAt = entry.Replace ? std::string() : FindPlacedBeside(entry.Target, entry.Identity);
      if (sameFile(placedAt)) {
        entry.PlacedAt = placedAt;
        if (RemoveRecorded(entry.From)) changed.insert(FolderOfPath(entry.From));
      }
      continue;
    }
    if (HasIdentity(entry.Target, entry.Identity))
      entry.PlacedAt = entry.Target;
    else if (!entry.Replace)
      entry.PlacedAt = FindPlacedBeside(entry.Target, entry.Identity);
    // Neither there nor placed: it never reached the disk.
    if (entry.PlacedAt.empty()) finish = false;
  }
  int count = 0;
  if (!finish) {
    // Nothing of it was placed (the placings come after the first flush):
    // its temporary files go, and every file stays as it was.
    for (const TJournalEntry& entry : entries) {
      if (entry.Move || !RemoveRecorded(entry.From)) continue;
      changed.insert(FolderOfPath(entry.From));
      ++count;
    }
    if (count > 0 || !whole)
      Log(kDurabilityBatchLog,
          "Undid a commit that a power cut interrupted before its files were durable (" +
              journal + ")",
          5, false);
    return count;
  }
  // The placements not made yet, in their order.
  int placed = 0;
  for (TJournalEntry& entry : entries) {
    if (!entry.PlacedAt.empty()) continue;
    // A folder that held nothing may not have come back from a copy of the
    // data folder: the file still belongs there.
    std::error_code ignored;
    std::filesystem::create_directories(FolderOfPath(entry.Target), ignored);
    if (entry.Move) {
      // Only the file the commit moved, where it lay: one gone was moved.
      if (!HasIdentity(entry.From, entry.Identity)) continue;
      entry.PlacedAt = PlaceNoReplace(entry.From, entry.Target);
    } else if (entry.Replace) {
      if (::rename(entry.From.c_str(), entry.Target.c_str()) == 0) {
        Record(TDurabilityOp::Rename, entry.From, entry.Target);
        entry.PlacedAt = entry.Target;
      } else {
        Log(kDurabilityBatchLog,
            "Cannot place " + entry.From + " at " + entry.Target + ": " + std::strerror(errno), 5,
            true);
      }
    } else {
      entry.PlacedAt = PlaceNoReplace(entry.From, entry.Target);
    }
    if (entry.PlacedAt.empty()) continue;
    changed.insert(FolderOfPath(entry.PlacedAt));
    if (entry.Move) changed.insert(FolderOfPath(entry.From));
    ++placed;
  }
  // The new names are durable before a superseded file goes.
  if (!changed.empty()) {
    Flush({}, changed, FlushesFileByFile(changed.size()));
    changed.clear();
  }
  int removed = 0;
  for (const TJournalEntry& entry : entries) {
    if (entry.Move || entry.PlacedAt.empty() || entry.Superseded.empty()) continue;
    // Only the file that was superseded: one that took its name since is
    // someone else's.
    if (!HasIdentity(entry.Superseded, entry.SupersededIdentity)) continue;
    if (!RemoveRecorded(entry.Superseded)) continue;
    changed.insert(FolderOfPath(entry.Superseded));
    ++removed;
  }
  if (placed > 0 || removed > 0)
    Log(kDurabilityBatchLog,
        "Finished a commit that a crash interrupted: " + std::to_string(placed) +
            " files placed, " + std::to_string(removed) + " superseded files removed (" +
            journal + ")",
        5, false);
  return placed + removed;
}

}  // namespace

int ReplayDurabilityJournals(const std::string& journalFolder, const std::string& root) {
  DIR* dir = ::opendir(journalFolder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> journals;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kJournalPrefix, 0) == 0) journals.push_back(journalFolder + "/" + name);
  }
  ::closedir(dir);
  // In the order of their commits (their names begin with its time).
  std::sort(journals.begin(), journals.end());
  int count = 0;
  std::set<std::string> changed;
  for (const std::string& journal : journals) {
    std::string text;
    const std::string error = ReadFileBytes(journal, 64 * 1024 * 1024, text, "journal");
    if (!error.empty()) {
      Log(kDurabilityBatchLog, error, 5, true);
      continue;
    }
    count += ReplayJournal(journal, text, root, changed);
  }
  if (!changed.empty()) Flush({}, changed, FlushesFileByFile(changed.size()));
  for (const std::string& journal : journals) RemoveRecorded(journal);
  if (!journals.empty()) Flush({}, {journalFolder}, FlushesFileByFile(1));
  return count;
}

int RemoveStaleTemporaryFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (IsStaleTemporaryName(name)) stale.push_back(folder + "/" + name);
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& path : stale) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (RemoveRecorded(path)) ++removed;
  }
  return removed;
}

}  // namespace halvorn
