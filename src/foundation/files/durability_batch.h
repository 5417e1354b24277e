// Durability in batches: the program's one way to make what it writes survive
// a power cut, and the only place that flushes anything to the disk.
//
// A file written and renamed into place is safe against a crash of the
// program at once, but not against a power cut: until the disk has the new
// content and the folder entry, a power cut may leave the old file, no file,
// or a file with the new name and no content. Flushing every file on its own
// costs a disk round trip per file; a batch collects the writes of many files
// and makes them durable together:
//
//   1. StageWrite writes each new content to a hidden temporary file beside
//      its target (".name.XXXXXX": loaders skip hidden files) and nothing is
//      renamed yet; StageMove notes a rename of a file that is durable already.
//   2. Commit flushes every staged content (the first flush), renames each
//      staged file into place, flushes again (the second flush), and only then
//      removes the files that the new ones supersede.
//
// A power cut at any moment therefore leaves each target with its old content
// or its whole new content, never a truncated one, and a superseded file goes
// only once its successor is durable. (A journalled commit whose caller heard
// it safe after step 2's renames may leave its second flush to the next
// batch's: see SetOnDurable.)
//
// A commit is all or nothing. One of more than a single placement (or of one
// that supersedes a file in another folder: a message that moves and changes
// at once) lists every placement in a small journal in the batch's journal
// folder before anything is renamed: each write's temporary file, target and
// content identity, each move's source, target and identity, each superseded
// file and its identity. The journal is made durable by the first flush,
// with the contents it names, and ends with a line that tells a whole one
// from a torn one. The temporary files of a journalled commit whose writes
// defer (see SetDeferWrites) lie beside the journal instead of beside their
// targets, where the file system is the same: the first flush then holds
// one folder, the journal's, for all of them. ReplayDurabilityJournals, run at start-up before anything
// is loaded, finishes a commit whose every written content is there (whole
// in its temporary file, or placed): it makes the placements not made yet
// and removes what they supersede. Otherwise the power went before the
// first flush had ended, so nothing was placed yet: it removes the temporary
// files and leaves every file as it was. Either way the store sees the whole
// commit or none of it. The journal goes after the second flush (one whose
// commit removed superseded files after the next flush, which makes those
// removals durable). Removals made at once (RemoveFileInBatch) are not
// journalled: they happen before the commit, each on its own.
//
// How a writer joins a batch. A batch is always handed, never found: a
// writer stages into the batch it is given (StageWrite, or WriteFileInBatch
// and the writers below), and a writer given none writes at once
// (WriteFileAtomically: a batch of one file, committed before it returns,
// two flushes). A message's writes go to the batch the mail store opened it
// in (mail_store.h); the store hands the same batch to the side record, the
// reports and the raw backup of that message. Settings files (the accounts,
// the options, the rules) always use WriteFileAtomically: they must be
// durable when the call returns. The classification files (dictionaries,
// training vectors, network weights) are written in bulk into a batch their
// caller hands them or one of their own, with one Commit at its end.
//
// Who must commit before replying. A batch is committed before the program
// tells anyone that mail is safe, never after:
//   - the download commits before it records a UIDL as downloaded and before
//     it sends a DELE or QUIT to the remote server;
//   - the incoming processing commits each batch of messages before it lets
//     their claims go (the local POP3 server never serves a message whose
//     file is not in place);
//   - the local POP3 server commits the deletions of a QUIT before its "+OK";
//   - the ESMTP server must commit a received message before its reply to
//     DATA, and the send queue a message's new state before it reports the
//     message sent.
// Report files, raw backups and side records never hold the only copy of
// mail: they ride on whatever commit comes next.
//
// Flushing. A commit flushes with one syncfs per file system the batch
// touched, or with one fsync per file and per folder (SetSyncMethod). On this
// project's disks syncfs is the faster by a wide margin for more than a few
// files (scripts/bench.sh mail_store_bench measures both); for a few, fsync
// flushes only what the commit needs, where syncfs also writes out whatever
// every other program has written to the file system meanwhile (a busy
// disk's writers are paid for by each message). So the default, Adaptive,
// flushes a commit of at most kFlushFileByFileUpTo files and folders file by
// file and a larger one by file system. DurabilityFlushCount counts every
// flush the program makes.
//
// Threads. A batch belongs to one thread at a time (the one that stages into
// it and commits it); the process-wide counters, the reserved names and the
// recording seam are safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvorn {

enum class AtomicWriteStep;  // atomic_file.h

enum class TSyncMethod {
  FileSystem,  // syncfs, once per file system
  EachFile,    // fsync, once per file and once per folder
  Adaptive,    // EachFile for a flush of a few paths, else FileSystem
};
// A flush of at most this many files and folders goes file by file under
// the Adaptive method.
inline constexpr std::size_t kFlushFileByFileUpTo = 12;
// The method every commit uses (Adaptive unless set). Any thread.
void SetSyncMethod(TSyncMethod method);
TSyncMethod GetSyncMethod();

// Throw-away files. A process whose every file is throw-away (a scratch
// copy that nothing reads after a crash, as halvorn-classify keeps while it
// only judges) turns flushing off: commits and atomic writes then write,
// place and remove their files as ever, in the same order, and flush
// nothing (no Sync is recorded, DurabilityFlushCount stays). Off unless set.
// Any thread; set it before the writing starts.
void SetThrowAwayFiles(bool throwAway);
bool ThrowAwayFiles();

// The flushes (syncfs and fsync calls) made since the program started. Any
// thread.
std::uint64_t DurabilityFlushCount();

// A file that a batch will put in place at its commit. Shared by the batch
// and the writer that staged it, which may look at its state and the path it
// got, or take it back (TDurabilityBatch::Unstage).
struct TStagedFile {
  enum TState { Pending, Placed, Failed, Dropped };
  // Where Commit puts the file; the writer may change it until Commit (a
  // message that moves again), within the same file system.
  std::string Target;
  // The hidden temporary file holding the content; empty for a move, and
  // for a write that waits in memory for its commit (Deferred).
  std::string TempPath;
  // A write of a batch that defers its writes: the content and mode, kept
  // until the commit writes them (then Deferred is false, unless the write
  // failed). With Produce the content is made only then, by the committing
  // thread (a raise counts as a failed write).
  bool Deferred = false;
  std::string Bytes;
  std::function<std::string()> Produce;
  mode_t Mode = 0600;
  // How many bytes its temporary file took (0 until written): the commit's
  // size, which a refused flush counts as refused (disk_full.h).
  std::size_t WrittenBytes = 0;
  // For a move: the durable file that Commit renames to Target.
  std::string MoveFrom;
  // A file that the placed one replaces under another name: Commit removes
  // it once the new file is durable (journalled, see the top).
  std::string Supersedes;
  bool Replace = false;  // an existing Target is replaced (else a name is drawn)
  std::function<std::string()> DrawPath;
  // Called by Commit (on the committing thread, holding no lock of the
  // batch) with the path the file got, or with an empty path when it could
  // not be placed; the superseded file then stays.
  std::function<void(const std::string& placedPath)> OnPlaced;
  TState State = Pending;
  std::string PlacedPath;
  // A write (not a move), written yet or not.
  bool IsWrite() const { return Deferred || !TempPath.empty(); }
  // Identity of the superseded file when staged (its size and a hash of its
  // head, where the message files keep their ContentId), so that a file
  // that took its name later is never removed for it.
  std::string SupersededIdentity;
  // Identity of the content written to TempPath, taken from the bytes as
  // they were written; of a move, the moved file's (taken at the commit).
  // The journal names it.
  std::string Identity;
};
using TStagedFileRef = std::shared_ptr<TStagedFile>;

class TDurabilityBatch {
 public:
  TDurabilityBatch() = default;
  // Drops what was staged and not committed (Discard).
  ~TDurabilityBatch();
  TDurabilityBatch(const TDurabilityBatch&) = delete;
  TDurabilityBatch& operator=(const TDurabilityBatch&) = delete;

  // The folder of the batch's journal (created when needed), and the folder
  // its paths are written relative to (so a data folder that moves, or is
  // restored from a copy, keeps its journals good). Without a journal a
  // crash between the placing of a file and the removal of the one it
  // supersedes under another name may leave both (never neither).
  void SetJournalFolder(const std::string& folder, const std::string& root) {
    FJournalFolder = folder;
    FJournalRoot = root;
  }

  // Writes that defer (off by default) keep their content in memory and
  // are written by Commit, on the committing thread, before its first
  // flush: a thread that hands its batch to another for the commit does no
  // file writing of its own then. A write that cannot be made there is not
  // placed (its writer hears so through OnPlaced), as a failed placement.
  // Set before the first write is staged.
  void SetDeferWrites(bool defer) { FDeferWrites = defer; }
  bool DefersWrites() const { return FDeferWrites; }

  // A batch that leaves what rides (off by default) flushes only what it
  // holds itself: the folders and journals that earlier commits left to the
  // next flush wait for another batch's. For a committer whose next step
  // waits on its commit (the send thread, whose next line on its connection
  // waits for the removal of the message sent): what rides is safe already,
  // only its tidying waits, and it need not pay for that.
  void SetLeavesRiders(bool leave) { FLeavesRiders = leave; }

  // Writes `bytes` now to a hidden temporary file beside `path` (created
  // with `mode`; at the commit when the batch defers its writes); Commit
  // places it at `path`: replacing a file there with
  // `replace`, else under a free name (a taken name is drawn again with
  // `drawPath`; without one a taken name makes the placement fail). A second
  // write staged for the same target replaces the first. `supersedes`
  // names a file the new one replaces under another name (see TStagedFile).
  // The name `path` is reserved until the commit (GetUniquePath draws around
  // it). Answers the staged file, or null with `error` set (nothing staged,
  // no file left) when the temporary file cannot be written.
  TStagedFileRef StageWrite(const std::string& path, const std::string& bytes, mode_t mode,
                            bool replace, std::function<std::string()> drawPath,
                            std::string& error, const std::string& supersedes = {});
  // StageWrite of the content `produce` answers: in a batch that defers its
  // writes it is called at the commit, on the committing thread, so it must
  // be safe there (it takes the locks of what it reads) and answer what the
  // writer holds then; otherwise at once. The writer keeps what it reads
  // from changing until the commit.
  TStagedFileRef StageWriteProduced(const std::string& path, std::function<std::string()> produce,
                                    mode_t mode, bool replace,
                                    std::function<std::string()> drawPath, std::string& error,
                                    const std::string& supersedes = {});
  // StageWrite of `head` followed by `length` bytes of the open file
  // `source` from `offset`, copied through the kernel in pieces: content too
  // large to be held in memory whole. Written at once, also in a batch that
  // defers its writes (the source need not outlive the call).
  TStagedFileRef StageWriteJoined(const std::string& path, const std::string& head, int source,
                                  std::int64_t offset, std::int64_t length, mode_t mode,
                                  bool replace, std::function<std::string()> drawPath,
                                  std::string& error, const std::string& supersedes = {});
  // Commit renames the durable file `from` to `path`, never replacing (a
  // taken name is drawn again with `drawPath`).
  TStagedFileRef StageMove(const std::string& from, const std::string& path,
                           std::function<std::string()> drawPath);
  // Takes a staged file back: its temporary file goes, Commit leaves it
  // alone, OnPlaced is not called. Nothing for one already placed. Needs no
  // batch in hand: the staged file knows what to undo.
  static void Unstage(const TStagedFileRef& staged);
  // Gives a pending staged file another target (in the same file system),
  // drawn again there with `drawPath`. `onDiskFile` is the file the writer
  // has on the disk now (empty: none): a write whose new target is that file
  // replaces it, one whose target differs supersedes it; a move to its own
  // source is taken back. Nothing for a file that is not pending.
  static void Retarget(const TStagedFileRef& staged, const std::string& target,
                       const std::string& onDiskFile, std::function<std::string()> drawPath);

  // A file whose content, or a folder whose entries, changed already (a file
  // written in place, renamed or removed outside the batch) and that Commit
  // makes durable too.
  void AddFile(const std::string& path);
  void AddFolder(const std::string& folder);

  // Called once by the next Commit, on the committing thread, as soon as
  // every file it places is safe from a power cut: a journalled commit's
  // once its journal and contents are flushed and every placement is made
  // (a power cut from then on leaves what the replay finishes), before its
  // second flush; any other's after its second flush. Not called when any
  // write, flush or placement of the commit failed. For a caller that may
  // tell someone its mail is safe before the commit's tidying ends. Such a
  // journalled commit of writes that defer and supersede nothing makes no
  // second flush: its new names, and its journal's removal, ride on the
  // next flush of any batch.
  void SetOnDurable(std::function<void()> onDurable) { FOnDurable = std::move(onDurable); }

  // The steps at the top. Answers an empty text, else the first failure
  // (later steps still run where they can: files that could not be placed
  // stay where they were and their writers are told). Afterwards the batch
  // is empty and may be used again.
  std::string Commit();
  // Removes every temporary file staged and not committed; each staged
  // file's writer is told through OnPlaced with an empty path.
  void Discard();

  // Nothing staged or added since the last commit.
  bool Empty() const;

 private:
  // Puts a staged write into the batch: a pending write for the same target
  // goes (a later one wins); the target, its name drawer, what it supersedes
  // and an injected failure of the commit are kept.
  TStagedFileRef Enlist(TStagedFileRef staged, const std::string& path, bool replace,
                        std::function<std::string()> drawPath, const std::string& supersedes,
                        const std::pair<AtomicWriteStep, int>& failure);
  // The commit writes a journal: it has a journal folder and more than one
  // placement pending, or one that supersedes a file.
  bool Journalled() const;
  // Writes the deferred contents to their temporary files (those of a
  // journalled commit beside its journal); answers the first error (the
  // files that failed are not placed).
  std::string WriteDeferred();
  // Places what is pending; an injected Rename `step` fails each placement
  // with `injected`.
  // `stopAfter` (-1: none) stops as a crash would after that many
  // placements (a test seam).
  std::string PlaceAll(std::vector<std::string>& folders, AtomicWriteStep step, int injected,
                       int stopAfter = -1);
  void RemoveSuperseded();
  std::string WriteJournal();

  std::vector<TStagedFileRef> FStaged;
  std::vector<std::string> FFiles;
  std::vector<std::string> FFolders;
  std::string FJournalFolder;
  std::string FJournalRoot;
  std::string FJournalPath;  // this commit's journal, once written
  bool FDeferWrites = false;
  bool FLeavesRiders = false;
  std::function<void()> FOnDurable;
  // A failure injected into a write staged here (Sync or Rename), for the
  // commit.
  std::pair<AtomicWriteStep, int> FPendingFailure{};
};

// A batch of its own for a piece of work, committed when the work is done or
// when it raises: `before` (may be empty) adds what was written in place
// first. A failed commit at scope end is logged under `source` as "`what`:
// error" (the error alone when `what` is empty); Commit commits earlier and
// answers the error instead.
class TCommitAtEnd {
 public:
  TCommitAtEnd(std::string source, std::string what, int logLevel,
               std::function<void(TDurabilityBatch&)> before = {});
  ~TCommitAtEnd();
  TCommitAtEnd(const TCommitAtEnd&) = delete;
  TCommitAtEnd& operator=(const TCommitAtEnd&) = delete;

  TDurabilityBatch& Batch() { return FBatch; }
  std::string Commit();

 private:
  TDurabilityBatch FBatch;
  std::string FSource;
  std::string FWhat;
  int FLogLevel;
  std::function<void(TDurabilityBatch&)> FBefore;
  bool FDone = false;
};

// Writes the file through the batch handed in (StageWrite: placed at its
// commit; `placedPath` receives the planned path) or, with none, at once
// (WriteFileAtomically / WriteNewFileAtomically, durable when it returns;
// `placedPath` receives the path it got). `replace` and `drawPath` as for
// StageWrite. `onPlaced` (may be empty) hears the final path of a staged
// write at the commit. Answers an empty text or the error.
std::string WriteFileInBatch(TDurabilityBatch* batch, const std::string& path,
                             const std::string& bytes, bool replace,
                             const std::function<std::string()>& drawPath, std::string& placedPath,
                             std::function<void(const std::string&)> onPlaced = {},
                             mode_t mode = 0600);

// WriteFileInBatch of what `produce` answers: in a batch that defers its
// writes, at its commit on the committing thread (see StageWriteProduced),
// otherwise at once.
std::string WriteProducedFileInBatch(TDurabilityBatch* batch, const std::string& path,
                                     std::function<std::string()> produce, bool replace,
                                     const std::function<std::string()>& drawPath,
                                     std::string& placedPath,
                                     std::function<void(const std::string&)> onPlaced = {},
                                     mode_t mode = 0600);

// Renames a file as one step, never over another (RenameNoReplace),
// recorded by the seam below; the folders are as durable as the caller
// makes them. Answers 0 or the errno.
int RenameNoReplaceRecorded(const std::string& from, const std::string& to);
// Removes a file, recorded, and adds its folder to the batch handed in
// (none: as above). True when it was removed.
bool RemoveFileInBatch(const std::string& path, TDurabilityBatch* batch);

// A name staged by some batch and not yet placed: GetUniquePath treats it as
// taken. Any thread.
bool IsReservedPath(const std::string& path);

// Finishes or undoes the commits a crash interrupted, from the journals in
// the folder, oldest first (see the top; `root` as the batches had it), and
// removes the journals. Never removes or moves a file whose identity is not
// the one the journal names (a file that took a name later is someone
// else's). Call it at start-up before the files are loaded, with nothing
// else writing. Answers how many files it placed or removed.
int ReplayDurabilityJournals(const std::string& journalFolder, const std::string& root);

// Removes the hidden temporary files a batch or an atomic write left in the
// folder (names "." + name + "." + six characters); the journal folder's
// only after ReplayDurabilityJournals. Start-up only. Answers how many.
int RemoveStaleTemporaryFiles(const std::string& folder);

// ---------------------------------------------------------------------------
// Recording seam (tests): every file operation the mechanism makes, in
// order, and the points at which the roads tell someone mail is safe.

struct TDurabilityOp {
  enum TKind {
    Create,   // Path created, empty
    Content,  // Path's whole content became Bytes
    Rename,   // Path renamed to Target (replacing it when it existed)
    Remove,   // Path removed
    Sync,     // a flush: Path empty for a whole file system, else the file
              // or folder flushed
    Event,    // Bytes: a road's own note ("DELE <uidl>", "+OK QUIT", ...)
  };
  TKind Kind;
  std::string Path;
  std::string Target;
  std::string Bytes;
};
// Installs the recorder (an empty function removes it). It is called on
// the thread that made the operation, under a process-wide lock, so the
// records come in one order.
void SetDurabilityRecorderForTests(std::function<void(const TDurabilityOp&)> recorder);
// Passes a note to the recorder, if one is installed.
void RecordDurabilityEvent(const std::string& text);

// Test seam: the next Commit (of any thread) stops as a crash would, after
// its first flush (step 1: nothing placed), after its second (step 2:
// placed, nothing superseded removed, the journal left), or amid its
// placings (step 10 + k: after k of them, before the second flush). 0
// clears it.
void CrashNextCommitForTests(int step);

}  // namespace halvorn
