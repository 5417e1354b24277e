/*
 * Keeps training vectors in one binary file: a header of six 32-bit integers, then records of
 * equal length holding one byte per value. Records are added in file order until the capacity is
 * reached; after that the file is a ring in which a new record overwrites the oldest, and readers
 * still number them from oldest to newest. Counters live in memory and reach the header only now
 * and then, at the latest in the destructor. In-place writes and folder changes are merely
 * flagged, then handed to a durability batch. Callers within the process share one store per path
 * through a table of weak pointers.
 */
#include "classify/networks/vector_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/crypto/random_source.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/unique_paths.h"
#include "foundation/log/log_sink.h"

namespace halvorn {

namespace {

constexpr const char* kVectorFileStoreLog = "VectorStore";
constexpr int kHeaderFields = 6;

// Reads errno, so it must be called before another system call can overwrite it.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads up to `count` bytes at `offset`; what lies beyond the end stays 0.
bool ReadAt(int fd, void* buffer, std::size_t count, std::int64_t offset) {
  // A read that ends early still counts as success, so a record past the end of the file comes
  // back as zeros.
  if (count == 0) return true;  // a store of vector size 0 has no buffer
  auto* bytes = static_cast<char*>(buffer);
  std::memset(bytes, 0, count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAt(int fd, const void* buffer, std::size_t count, std::int64_t offset) {
  if (count == 0) return true;
  const auto* bytes = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = ::pwrite(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, since repeating it could loop for ever.
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

// Maps 0..1 onto 0..255 and clamps the rest. 0.5 gives 127.5, which rounds to 128 and is read back
// as 128/255, about 0.502.
std::uint8_t QuantiseVectorValue(double value) {
  if (!(value > 0)) return 0;  // NaN too
  if (value >= 1) return 255;
  // nearbyint rounds half to even in the default rounding mode.
  return static_cast<std::uint8_t>(std::nearbyint(value * 255));
}

TVectorFileStore::TVectorFileStore(const std::string& path) : FPath(path) { Open(); }

// The header goes first because WriteHeader sets the in-place flag that AddChangesTo then looks
// at. Exceptions are logged here, as one leaving a destructor would end the program.
TVectorFileStore::~TVectorFileStore() {
  if (FFd < 0) return;
  // A store only read closes without a write or a flush.
  try {
    if (FHeaderStale) WriteHeader();
  } catch (const std::exception& error) {
    Log(kVectorFileStoreLog, error.what(), 5, true);
  }
  // No batch comes for this file any more: what was written in place and
  // not yet handed to one is made durable by a commit of its own.
  try {
    TDurabilityBatch own;
    AddChangesTo(own);
    const std::string error = own.Commit();
    if (!error.empty()) Log(kVectorFileStoreLog, error, 5, true);
  } catch (const std::exception& error) {
    Log(kVectorFileStoreLog, error.what(), 5, true);
  }
  ::close(FFd);
}

void TVectorFileStore::Open() {
  struct stat before {};
  // Asked before the open, because O_CREAT makes the file and hides whether it was there. A new
  // directory entry needs its folder flushed as well.
  if (::stat(FPath.c_str(), &before) != 0) FFolderChanged = true;  // made here
  FFd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (FFd < 0) throw EVectorStoreError(SystemError("Cannot open the training set", FPath));
  struct stat info {};
  if (::fstat(FFd, &info) != 0) throw EVectorStoreError(SystemError("Cannot examine", FPath));
  const std::int64_t size = info.st_size;
  // These defaults stand for whatever the file is too short to supply, so an empty file becomes an
  // empty store with the standard capacity.
  std::int32_t fields[kHeaderFields] = {kVectorStoreHeaderSize, 0, 0, 0, kVectorStoreCapacity,
                                        kVectorStoreVersion};
  std::string damage;
  if (size >= 4) {
    if (!ReadAt(FFd, &fields[0], 4, 0)) throw EVectorStoreError(SystemError("Cannot read", FPath));
    // 24 bytes is the room the six fields take; a longer header is accepted and its size is kept
    // as the offset of the first record.
    if (fields[0] < 24 || fields[0] > kMaxVectorStoreHeaderSize)
      damage = "header size " + std::to_string(fields[0]);
    else if (size >= fields[0] && !ReadAt(FFd, &fields[1], 4 * (kHeaderFields - 1), 4))
      throw EVectorStoreError(SystemError("Cannot read", FPath));
  }
  const auto [header, count, writeCount, vectorSize, capacity, version] = fields;
  // Each add raises the write count, but the count only until the store is full, so a count above
  // the write count cannot come from normal use. A capacity of at least 1 keeps the ring's modulo
  // from dividing by zero.
  if (damage.empty()) {
    if (vectorSize < 0 || vectorSize > kMaxVectorStoreVectorSize)
      damage = "vector size " + std::to_string(vectorSize);
    else if (capacity < 1 || capacity > kMaxVectorStoreCapacity)
      damage = "capacity " + std::to_string(capacity);
    else if (count < 0 || count > capacity || count > writeCount)
      damage = "count " + std::to_string(count) + " of write count " + std::to_string(writeCount);
  }
  if (!damage.empty()) {
    SetAsideDamaged(damage);
    return;
  }
  FHeaderSize = header;
  FCount = count;
  FWriteCount = writeCount;
  FVectorSize = vectorSize;
  FCapacity = capacity;
  FVersion = version;
  // A file that holds its whole header is left as it is: a store opened
  // only to read neither writes nor flushes.
  if (size < header) WriteHeader();
}

void TVectorFileStore::SetAsideDamaged(const std::string& why) {
  Log(kVectorFileStoreLog,
      "The training set " + FPath + " is damaged (" + why + "); it is kept as " + FPath +
          ".damaged and a new one begins",
      5, true);
  ::close(FFd);
  FFd = -1;
  std::string target;
  const int error = MoveAsideNoReplace(FPath, ".damaged", target);
  if (error != 0) {
    // The move reports its error as a return value, while SystemError looks at errno.
    errno = error;
    throw EVectorStoreError(SystemError("Cannot set aside the damaged training set", FPath));
  }
  // Covers both the renamed file and the new one made in the same folder.
  FFolderChanged = true;
  StartFresh();
}

void TVectorFileStore::StartFresh() {
  FFd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (FFd < 0) throw EVectorStoreError(SystemError("Cannot create the training set", FPath));
  FHeaderSize = kVectorStoreHeaderSize;
  FCount = 0;
  FWriteCount = 0;
  FVectorSize = 0;
  FCapacity = kVectorStoreCapacity;
  FVersion = kVectorStoreVersion;
  if (::ftruncate(FFd, 0) != 0) throw EVectorStoreError(SystemError("Cannot empty", FPath));
  WriteHeader();
}

// Writes the full header size, with zeros after the sixth field. The stale flag is cleared only
// after the write succeeds, so a failed write is tried again later.
void TVectorFileStore::WriteHeader() {
  std::vector<char> header(static_cast<std::size_t>(FHeaderSize), 0);
  const std::int32_t fields[kHeaderFields] = {FHeaderSize, FCount,    FWriteCount,
                                              FVectorSize, FCapacity, FVersion};
  std::memcpy(header.data(), fields, sizeof fields);
  if (!WriteAt(FFd, header.data(), header.size(), 0))
    throw EVectorStoreError(SystemError("Cannot write the header of", FPath));
  // Written in place: durable with the batch the file's changes go to next.
  FWrittenInPlace = true;
  FHeaderStale = false;
}

// Each flag is cleared once its change has been handed over, so a second call without new writes
// adds nothing to the batch.
void TVectorFileStore::AddChangesTo(TDurabilityBatch& batch) {
  TCriticalSectionGuard guard(FLock);
  if (FFolderChanged) batch.AddFolder(FolderOfPath(FPath));
  FFolderChanged = false;
  if (!FWrittenInPlace) return;
  batch.AddFile(FPath);
  FWrittenInPlace = false;
}

// Vector size, capacity and version survive; only the records and both counters go.
void TVectorFileStore::Clear() {
  TCriticalSectionGuard guard(FLock);
  FCount = 0;
  FWriteCount = 0;
  if (::ftruncate(FFd, 0) != 0) throw EVectorStoreError(SystemError("Cannot empty", FPath));
  WriteHeader();
}

void TVectorFileStore::SetVectorSize(std::int32_t size) {
  if (size < 0 || size > kMaxVectorStoreVectorSize)
    throw std::invalid_argument("A training vector of " + std::to_string(size) +
                                " values cannot be stored");
  TCriticalSectionGuard guard(FLock);
  if (size == FVectorSize) return;
  // Records are located by multiplying with the vector size, so the old ones would be misread
  // under a new size and are dropped. Clear takes the lock again, which therefore has to be
  // recursive.
  FVectorSize = size;
  Clear();
}

std::int32_t TVectorFileStore::AddVector(const TVectorFloat& vector) {
  TCriticalSectionGuard guard(FLock);
  // A vector shorter than the store's size is padded with 0, a longer one is cut.
  std::vector<std::uint8_t> record(static_cast<std::size_t>(FVectorSize), 0);
  for (std::size_t i = 0; i < record.size() && i < vector.size(); ++i)
    record[i] = QuantiseVectorValue(vector[i]);
  std::int64_t physical;
  std::int32_t logical;
  if (FCount < FCapacity) {
    physical = FCount;
    logical = FCount;
    ++FCount;
  } else {
    // The store is full here, so the count equals the capacity. With capacity 4 and write count 5,
    // slot 5 % 4 = 1 holds the oldest record and is overwritten.
    physical = FWriteCount % FCount;
    // The newest record has the last index. Once the store is full, every add moves the older
    // records down by one, so an index kept from an earlier call then names a later record.
    logical = FCount - 1;
  }
  // The write count keeps its place in the ring when it would pass 32 bits.
  std::int64_t next = std::int64_t{FWriteCount} + 1;
  // With 1000 records, 2147483648 becomes 1000 + 648 = 1648, which leaves the same remainder and
  // so the same next slot. Adding the count keeps the write count from falling below it.
  if (next > INT32_MAX) next = FCount + next % FCount;
  FWriteCount = static_cast<std::int32_t>(next);
  const std::int64_t offset = FHeaderSize + physical * FVectorSize;
  if (!WriteAt(FFd, record.data(), record.size(), offset))
    throw EVectorStoreError(SystemError("Cannot write a record of", FPath));
  FWrittenInPlace = true;
  FHeaderStale = true;
  // Rewriting the header at random, not with every record, saves writes; the stale flag makes the
  // destructor write the final counters.
  if (RandomInt(10) == 1) WriteHeader();
  return logical;
}

TVectorFloat TVectorFileStore::ReadVector(std::int32_t k) {
  TCriticalSectionGuard guard(FLock);
  TVectorFloat result(static_cast<std::size_t>(FVectorSize), 0.0);
  // The unsigned comparison turns a negative index into a huge one, so a single test refuses both
  // ends; the answer is then a vector of zeros.
  if (static_cast<std::uint32_t>(k) >= static_cast<std::uint32_t>(FCount)) return result;
  std::int64_t physical = k;
  // Once the ring has wrapped, the oldest record sits where the next write would go. With 4
  // records and write count 6, index 0 reads slot 2 and index 3 reads slot 9 % 4 = 1, the latest
  // written.
  if (FCount < FWriteCount) physical = (std::int64_t{FWriteCount} + k) % FCount;
  std::vector<std::uint8_t> record(result.size(), 0);
  if (!ReadAt(FFd, record.data(), record.size(), FHeaderSize + physical * FVectorSize))
    throw EVectorStoreError(SystemError("Cannot read a record of", FPath));
  for (std::size_t i = 0; i < record.size(); ++i) result[i] = record[i] / 255.0;
  return result;
}

std::int32_t TVectorFileStore::Count() const {
  TCriticalSectionGuard guard(FLock);
  return FCount;
}

std::int32_t TVectorFileStore::VectorSize() const {
  TCriticalSectionGuard guard(FLock);
  return FVectorSize;
}

std::int32_t TVectorFileStore::WriteCount() const {
  TCriticalSectionGuard guard(FLock);
  return FWriteCount;
}

std::int32_t TVectorFileStore::Capacity() const {
  TCriticalSectionGuard guard(FLock);
  return FCapacity;
}

std::int32_t TVectorFileStore::HeaderSize() const {
  TCriticalSectionGuard guard(FLock);
  return FHeaderSize;
}

// Sharing one store matters because the counters are held in memory: two stores on the same file
// would overwrite each other's records and header. The table holds weak pointers, so the file
// closes when the last user lets go.
std::shared_ptr<TVectorFileStore> OpenSharedVectorStore(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<TVectorFileStore>> stores;
  // Normalising works on the text alone, so "a/./b" and "a/b" meet in one entry.
  const std::string key = std::filesystem::path(path).lexically_normal().string();
  // Held while the file is opened too, so two threads asking for a new path at once get the same
  // store.
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = stores.begin(); it != stores.end();)
    it = it->second.expired() ? stores.erase(it) : std::next(it);
  // The lookup adds an empty entry for an unknown path; if the constructor then throws, a later
  // call sweeps that entry out as expired.
  if (auto open = stores[key].lock()) return open;
  auto store = std::make_shared<TVectorFileStore>(path);
  stores[key] = store;
  return store;
}

}  // namespace halvorn
