/*
 * Keeps learned word counts in tables backed by files, hands out one shared object per file, and
 * turns a word list into hashed features that are counted or measured against those tables. An
 * opening call looks the file up in a registry of weak references and, when no live object is
 * found, builds one that loads the file or falls back to a seed or an empty table. Training raises
 * counters and a change number under the dictionary's own lock; a save copies the image under that
 * lock and writes it after releasing it. References must be released without the registry's mutex
 * held, because the last release saves the table and then takes that mutex.
 */
#include "classify/bayes/bayesian_dictionary.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/crypto/random_source.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_stamp.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/registry_settings.h"
#include "foundation/files/unique_paths.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "foundation/time/clock.h"
#include "message/email_msg.h"

namespace halvorn {

namespace {

constexpr const char* kBayesianDictionaryLog = "Bayesian";
constexpr const char* kCountArraySection = "Test";
constexpr const char* kCountArrayValue = "GlobalStandardTestCountArray";
constexpr std::size_t kCountArrayRecord = 16;

// Header field offsets.
constexpr std::size_t kAtHeaderSize = 0;
constexpr std::size_t kAtVersion = 4;
constexpr std::size_t kAtChainLength = 8;
constexpr std::size_t kAtBits = 9;
constexpr std::size_t kAtSlotCount = 10;
constexpr std::size_t kAtTokenCount = 14;
constexpr std::size_t kAtTokenSum = 18;
constexpr std::size_t kAtRing = 22;
static_assert(kAtRing + kBayesRingSize == kBayesHeaderSize);
// The layout at its borders: slot 510, the last one moved out of the header's way, ends at 2 000
// 000 + 1020 + 2 = 2 001 022, the image's end. Slot 511 is the first at its plain place, byte
// 1022, and slot 999 999 ends at 2 000 000, where the moved counters begin. So no two slots
// overlap.
static_assert(BayesCounterOffset(kBayesHeaderSize / 2 - 1) + 2 == kBayesImageSize);
static_assert(BayesCounterOffset(kBayesHeaderSize / 2) == kBayesHeaderSize);
static_assert(BayesCounterOffset(kBayesSlotCount - 1) + 2 == kBayesSlotCount * std::size_t{2});

std::uint32_t Read32(std::string_view bytes, std::size_t at) {
  // Each byte goes through unsigned char first: where char is signed, a byte of 0x80 or more would
  // otherwise extend its sign over the higher bytes. FE 03 00 00 reads as 0x3FE = 1022. The caller
  // sees to it that four bytes exist at the offset.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

void Write32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string FileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The registry of open dictionaries: one object per file, and the globals.
struct TRegistry {
  std::mutex Mutex;
  // Signalled when a closing dictionary has saved and left Open.
  std::condition_variable Closed;
  // Weak, so that the map itself keeps no dictionary open. An entry whose reference has expired
  // means that the object is still being closed; Spam and Personal are the strong references that
  // keep the globals open between uses.
  std::map<std::string, std::weak_ptr<TBayesianDictionary>> Open;
  TBayesianDictionaryRef Spam;
  TBayesianDictionaryRef Personal;
  bool Ended = false;
  std::string CountArray;
};

// Never destroyed: dictionaries may close during the static destructors.
TRegistry& Registry() {
  static auto* registry = new TRegistry;
  return *registry;
}

// The normalising works on the text alone: "/a/x/../b.dat" and "/a/b.dat" give one key, while
// symbolic links are not followed. If no absolute path can be formed, the path as given is
// normalised instead.
std::string RegistryKey(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  return absolute.lexically_normal().string();
}

// Deletes a dictionary when its last holder lets go (the destructor saves),
// then removes it from Open. Runs without the registry's mutex held: every
// holder lets go of a reference outside it.
struct TCloser {
  std::string Key;
  void operator()(TBayesianDictionary* dictionary) const noexcept {
    // The delete comes first because the destructor's save may take long and must be over before
    // the entry vanishes: OpenLocked takes a missing entry as leave to read the file.
    delete dictionary;
    TRegistry& registry = Registry();
    {
      std::lock_guard<std::mutex> lock(registry.Mutex);
      const auto it = registry.Open.find(Key);
      // Only an expired entry is removed, so a live dictionary under the same key keeps its place.
      if (it != registry.Open.end() && it->second.expired()) registry.Open.erase(it);
    }
    // All waiters are woken since they share one condition variable whatever key they wait for;
    // each looks up its own key again.
    registry.Closed.notify_all();
  }
};

// Expects the registry's mutex to be held through `lock`. The wait gives it up for a time, so each
// round searches the map anew instead of trusting the old iterator. The constructor then reads the
// file under the mutex, which keeps a second caller from building another object for the same key.
// The seed path matters only when an object is built; an already open one is returned as it is.
TBayesianDictionaryRef OpenLocked(const std::string& key, const std::string& seedPath,
                                  std::unique_lock<std::mutex>& lock) {
  TRegistry& registry = Registry();
  while (true) {
    const auto it = registry.Open.find(key);
    if (it == registry.Open.end()) break;
    if (TBayesianDictionaryRef open = it->second.lock()) return open;
    // It is closing: its save must land before the file is read again.
    registry.Closed.wait(lock);
  }
  TBayesianDictionaryRef dictionary(new TBayesianDictionary(key, seedPath), TCloser{key});
  registry.Open[key] = dictionary;
  return dictionary;
}

TBayesianDictionaryRef Global(bool spam) {
  TRegistry& registry = Registry();
  std::unique_lock<std::mutex> lock(registry.Mutex);
  // Tested under the mutex that EndBayesianModule holds when it sets the flag, so a call that
  // comes after the end does not open a global again.
  if (registry.Ended) return nullptr;
  TBayesianDictionaryRef& global = spam ? registry.Spam : registry.Personal;
  if (global) return global;
  const std::string path =
      GetUserDir(kSingleUserName) + "/" + (spam ? kSpamDictionaryFileName : kPersDictionaryFileName);
  const std::string seed = GetInstallDir() + "/" + (spam ? kSpamSeedFileName : kPersSeedFileName);
  global = OpenLocked(RegistryKey(path), seed, lock);
  return global;
}

}  // namespace

// Checks the shortest usable length first, since the reads below need the whole header. The exact
// length comes last, so a file with a foreign header is reported by its header field rather than
// by its size.
std::string BayesianImageProblem(std::string_view image) {
  if (image.size() < kBayesHeaderSize) return "length " + std::to_string(image.size());
  if (Read32(image, kAtHeaderSize) != kBayesHeaderSize)
    return "header size " + std::to_string(Read32(image, kAtHeaderSize));
  const auto bits = static_cast<unsigned char>(image[kAtBits]);
  if (bits != kBayesBitsPerCounter) return std::to_string(bits) + " bits per counter";
  if (Read32(image, kAtSlotCount) != kBayesSlotCount)
    return std::to_string(Read32(image, kAtSlotCount)) + " slots";
  const auto chain = static_cast<unsigned char>(image[kAtChainLength]);
  if (chain < 1 || chain > kBayesMaxChainLength) return "chain length " + std::to_string(chain);
  if (image.size() != kBayesImageSize) return "length " + std::to_string(image.size());
  return {};
}

// ---------------------------------------------------------------------------
// TBayesianDictionary

TBayesianDictionary::TBayesianDictionary(std::string path, std::string seedPath)
    : FPath(std::move(path)),
      FLock("BaysDict" + FileNameOf(FPath)),
      FImage(new std::uint8_t[kBayesImageSize]) {
  // The fresh table is set up before loading, as the new image bytes are uninitialised and Load
  // may return early at several points; whichever way it leaves, the table is usable.
  StartFresh();
  Load(seedPath);
}

// Nothing may escape from here: an exception leaving a destructor, or the noexcept closer that
// calls it, would end the program. Failures therefore end in the log.
TBayesianDictionary::~TBayesianDictionary() {
  try {
    const std::string error = Save();
    if (!error.empty()) Log(kBayesianDictionaryLog, error, 8, true);
  } catch (const std::exception& error) {
    Log(kBayesianDictionaryLog, "The dictionary " + FPath + " was not saved: " + error.what(), 8,
        true);
  } catch (...) {
    Log(kBayesianDictionaryLog, "The dictionary " + FPath + " was not saved", 8, true);
  }
}

void TBayesianDictionary::StartFresh() {
  std::memset(FImage.get(), 0, kBayesImageSize);
  FVersion = kBayesVersion;
  FChainLength.store(1);
  FTokenCount.store(0);
  FTokenSum.store(0);
  // The unset mark is 2, not 0: a zeroed ring would read as 1000 additions that all found an empty
  // counter.
  std::memset(FRing, kBayesRingUnset, kBayesRingSize);
}

// Replaces the whole table, or leaves it untouched and answers false when the bytes are no valid
// image. FChanges stays as it is, so a table just loaded does not count as changed. It takes no
// lock; it is called from Load during construction, before other threads can have the object.
bool TBayesianDictionary::TakeImage(std::string& bytes) {
  if (!BayesianImageProblem(bytes).empty()) return false;
  std::memcpy(FImage.get(), bytes.data(), kBayesImageSize);
  FVersion = Read32(bytes, kAtVersion);
  FChainLength.store(static_cast<std::uint8_t>(bytes[kAtChainLength]));
  FTokenCount.store(Read32(bytes, kAtTokenCount));
  FTokenSum.store(Read32(bytes, kAtTokenSum));
  std::memcpy(FRing, bytes.data() + kAtRing, kBayesRingSize);
  // The header bytes of the image hold no counter; keep them zero, as in a
  // fresh table, so that an image always starts the same way in memory.
  std::memset(FImage.get(), 0, kBayesHeaderSize);
  return true;
}

// Tries the file, then the seed, and otherwise leaves the fresh table standing. A bad file must be
// moved aside before the seed is considered, because the seed is written under the same name.
void TBayesianDictionary::Load(const std::string& seedPath) {
  if (GetFileStamp(FPath).Exists) {
    std::string bytes;
    std::string problem = ReadFileBytes(FPath, kBayesImageSize, bytes, "dictionary file");
    if (problem.empty()) problem = BayesianImageProblem(bytes);
    if (problem.empty() && TakeImage(bytes)) return;
    FWasDamaged = true;
    std::string target;
    const int error = MoveAsideNoReplace(FPath, ".damaged", target);
    if (error != 0) {
      // The unreadable file still stands under the name, so saving is barred for this object's
      // life and the seed is not tried either. Counting goes on in memory, and SaveTogether
      // answers an error once something has been added.
      FNeverSave = true;
      Log(kBayesianDictionaryLog,
          "The dictionary " + FPath + " is unusable (" + problem + ") and cannot be set aside (" +
              std::strerror(error) + "): a fresh table is used and never saved over it",
          8, true);
      return;
    }
    Log(kBayesianDictionaryLog,
        "The dictionary " + FPath + " is damaged (" + problem + "); it is kept as " + target +
            " and a fresh table begins",
        8, true);
  }
  if (seedPath.empty()) return;
  std::string seed;
  if (!ReadFileBytes(seedPath, kBayesImageSize, seed, "dictionary file").empty()) {
    if (GetFileStamp(seedPath).Exists)
      Log(kBayesianDictionaryLog, "The seed " + seedPath + " cannot be read: a fresh table begins",
          8, true);
    return;
  }
  const std::string problem = BayesianImageProblem(seed);
  if (!problem.empty()) {
    Log(kBayesianDictionaryLog,
        "The seed " + seedPath + " is damaged (" + problem + "): a fresh table begins", 8, true);
    return;
  }
  std::string written;
  const std::string error = WriteNewFileAtomically(FPath, seed, nullptr, written);
  if (!error.empty()) Log(kBayesianDictionaryLog, "The seed was not copied: " + error, 8, true);
  // The seed is used in memory even when its copy could not be written; the first save after an
  // addition then writes the file.
  TakeImage(seed);
}

std::uint32_t TBayesianDictionary::CounterAt(std::uint32_t slot) const {
  const std::uint8_t* counter = FImage.get() + BayesCounterOffset(slot);
  return static_cast<std::uint32_t>(counter[0]) | static_cast<std::uint32_t>(counter[1]) << 8;
}

// The caller holds FLock. That is why the separate load and store of the two atomic totals lose no
// addition: the atomics serve only the readers that take no lock. Hashes that agree modulo 1 000
// 000 share a counter, so 5 and 1 000 005 both count in slot 5.
bool TBayesianDictionary::AddLocked(std::uint32_t hash, std::int32_t& oldCount) {
  const std::uint32_t slot = hash % kBayesSlotCount;
  const std::uint32_t old = CounterAt(slot);
  if (old < kBayesMaxCount) {
    std::uint8_t* counter = FImage.get() + BayesCounterOffset(slot);
    counter[0] = static_cast<std::uint8_t>((old + 1) & 0xFF);
    counter[1] = static_cast<std::uint8_t>((old + 1) >> 8);
  }
  const std::uint32_t sum = FTokenSum.load() + 1;  // wraps as the file's 32 bits do
  FTokenSum.store(sum);
  if (old == 0) FTokenCount.store(FTokenCount.load() + 1);
  // The new token sum picks the position, so additions walk round the ring: sum 1 goes to position
  // 1, sum 1000 to position 0, sum 1001 to position 1 again. Once a position is set it changes
  // only when the draw gives 5, so the ring reflects a longer past than the last 1000 additions.
  std::uint8_t& ring = FRing[sum % kBayesRingSize];
  if (ring == kBayesRingUnset || RandomInt(10) == 5) ring = old == 0 ? kBayesRingNew : kBayesRingSeen;
  ++FChanges;
  oldCount = static_cast<std::int32_t>(old);
  return old == kBayesMaxCount;
}

bool TBayesianDictionary::AddFeature(std::uint32_t hash, std::int32_t& oldCount) {
  const TDateTime now = Now();
  TCriticalSectionGuard guard(FLock);
  FChangeTime = now;
  return AddLocked(hash, oldCount);
}

void TBayesianDictionary::AddFeatures(const TStringList& features) {
  if (features.Empty()) return;
  // The time is read once before locking, so all additions of the list carry one change time. An
  // empty list has already returned, leaving the time and the change number alone.
  const TDateTime now = Now();
  TCriticalSectionGuard guard(FLock);
  FChangeTime = now;
  std::int32_t oldCount = 0;
  for (int i = 0; i < features.Count(); ++i) AddLocked(FeatureHash(features, i), oldCount);
}

std::int32_t TBayesianDictionary::GetCount(std::uint32_t hash) {
  TCriticalSectionGuard guard(FLock);
  return static_cast<std::int32_t>(CounterAt(hash % kBayesSlotCount));
}

void TBayesianDictionary::GetCounts(const TStringList& features, std::vector<std::uint32_t>& counts) {
  counts.resize(static_cast<std::size_t>(features.Count()));
  TCriticalSectionGuard guard(FLock);
  for (int i = 0; i < features.Count(); ++i)
    counts[static_cast<std::size_t>(i)] = CounterAt(FeatureHash(features, i) % kBayesSlotCount);
}

double TBayesianDictionary::NoveltyRate() {
  int fresh = 0;
  int set = 0;
  TCriticalSectionGuard guard(FLock);
  for (const std::uint8_t byte : FRing) {
    fresh += byte == kBayesRingNew;
    // Any byte other than the two set marks counts as unset, also one read from a file, whose ring
    // bytes are not checked. With 30 new and 70 seen positions the rate is 30 / 100 = 0.3.
    set += byte == kBayesRingNew || byte == kBayesRingSeen;
  }
  return set == 0 ? 0.5 : static_cast<double>(fresh) / set;
}

void TBayesianDictionary::SetChainLength(std::uint8_t length) {
  if (length < 1 || length > kBayesMaxChainLength)
    throw std::invalid_argument("A chain length must lie between 1 and 5, not " +
                                std::to_string(length));
  const TDateTime now = Now();
  TCriticalSectionGuard guard(FLock);
  FChainLength.store(length);
  FChangeTime = now;
  // Raising the change number makes the next save write the new length, even if no word was added.
  ++FChanges;
}

TDateTime TBayesianDictionary::ChangeTime() {
  TCriticalSectionGuard guard(FLock);
  return FChangeTime;
}

bool TBayesianDictionary::IsChanged() {
  TCriticalSectionGuard guard(FLock);
  return FChanges != FSavedChanges;
}

// Expects FLock to be held, so that totals and ring match the counters copied with them, and an
// image already at full size. It fills the first 1022 bytes, which are kept zero in memory.
void TBayesianDictionary::WriteHeader(std::string& image) const {
  Write32(image, kAtHeaderSize, kBayesHeaderSize);
  Write32(image, kAtVersion, FVersion);
  image[kAtChainLength] = static_cast<char>(FChainLength.load());
  image[kAtBits] = static_cast<char>(kBayesBitsPerCounter);
  Write32(image, kAtSlotCount, kBayesSlotCount);
  Write32(image, kAtTokenCount, FTokenCount.load());
  Write32(image, kAtTokenSum, FTokenSum.load());
  std::memcpy(image.data() + kAtRing, FRing, kBayesRingSize);
}

std::string TBayesianDictionary::Image() {
  std::string image;
  TCriticalSectionGuard guard(FLock);
  image.assign(reinterpret_cast<const char*>(FImage.get()), kBayesImageSize);
  WriteHeader(image);
  return image;
}

std::string TBayesianDictionary::Save() {
  return SaveTogether({this}).front();
}

std::vector<std::string> TBayesianDictionary::SaveTogether(
    const std::vector<TBayesianDictionary*>& dictionaries) {
  // The save locks are taken in one order, so that two of these never wait
  // for each other.
  std::vector<TBayesianDictionary*> lockOrder = dictionaries;
  std::sort(lockOrder.begin(), lockOrder.end(), std::less<TBayesianDictionary*>());
  // Declared before the batch, these locks are released after it is gone. They are held from the
  // copy to the noting of the saved state, so another save of the same dictionary can neither slip
  // between nor put an older image over a newer one. A dictionary listed twice would have its
  // mutex locked twice, hence the demand for distinct ones.
  std::vector<std::unique_lock<std::mutex>> saving;
  for (TBayesianDictionary* dictionary : lockOrder) saving.emplace_back(dictionary->FSaveMutex);

  std::vector<std::string> errors(dictionaries.size());
  std::vector<TStagedFileRef> staged(dictionaries.size());
  std::vector<std::uint64_t> changes(dictionaries.size(), 0);
  TDurabilityBatch batch;
  for (std::size_t i = 0; i < dictionaries.size(); ++i) {
    TBayesianDictionary& dictionary = *dictionaries[i];
    std::string image;
    {
      TCriticalSectionGuard guard(dictionary.FLock);
      // An unchanged dictionary is skipped with an empty error and no staged file. This test
      // precedes the FNeverSave one, so a barred dictionary reports an error only when it has
      // something to lose.
      if (dictionary.FChanges == dictionary.FSavedChanges) continue;
      if (dictionary.FNeverSave) {
        errors[i] =
            "The dictionary " + dictionary.FPath + " is not saved over the file it could not read";
        continue;
      }
      // Noted under the same hold of the lock as the copy, so the number tells exactly which
      // additions the image contains.
      changes[i] = dictionary.FChanges;
      image.assign(reinterpret_cast<const char*>(dictionary.FImage.get()), kBayesImageSize);
      dictionary.WriteHeader(image);
    }
    std::string error;
    staged[i] = batch.StageWrite(dictionary.FPath, image, 0600, true, nullptr, error);
    if (!staged[i]) errors[i] = "The dictionary was not saved: " + error;
  }
  const std::string commitError = batch.Commit();
  for (std::size_t i = 0; i < dictionaries.size(); ++i) {
    if (!staged[i]) continue;
    if (!commitError.empty() || staged[i]->State != TStagedFile::Placed) {
      errors[i] = "The dictionary " + dictionaries[i]->FPath + " was not saved: " +
                  (commitError.empty() ? std::string("it could not be put in place") : commitError);
      continue;
    }
    TCriticalSectionGuard guard(dictionaries[i]->FLock);
    // The number noted at the copy is stored, not the current one. If the copy was made at change
    // 7 and two additions followed during the write, FChanges is 9 and FSavedChanges 7, so the
    // dictionary stays changed and the next save takes them along.
    dictionaries[i]->FSavedChanges = changes[i];
  }
  return errors;
}

// ---------------------------------------------------------------------------
// The open dictionaries and the globals

TBayesianDictionaryRef OpenBayesianDictionary(const std::string& path) {
  TRegistry& registry = Registry();
  std::unique_lock<std::mutex> lock(registry.Mutex);
  return OpenLocked(RegistryKey(path), {}, lock);
}

TBayesianDictionaryRef SpamBayesianDictionary() {
  return Global(true);
}

TBayesianDictionaryRef PersonalBayesianDictionary() {
  return Global(false);
}

bool IsGlobalBayesianDictionary(const TBayesianDictionary* dictionary) {
  if (dictionary == nullptr) return false;
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  return dictionary == registry.Spam.get() || dictionary == registry.Personal.get();
}

int SaveChangedBayesianDictionaries() {
  // Strong references keep the dictionaries alive while they are saved outside the registry's
  // mutex. The vector outlives the locked block on purpose: if it holds the last reference,
  // letting go runs TCloser, which locks that mutex itself.
  std::vector<TBayesianDictionaryRef> open;
  {
    TRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.Mutex);
    for (const auto& [key, dictionary] : registry.Open)
      if (TBayesianDictionaryRef held = dictionary.lock()) open.push_back(std::move(held));
  }
  std::vector<TBayesianDictionary*> changed;
  for (const TBayesianDictionaryRef& dictionary : open)
    if (dictionary->IsChanged()) changed.push_back(dictionary.get());
  return CatchAllButAbandonment(
      [&] {
        int saved = 0;
        for (const std::string& error : TBayesianDictionary::SaveTogether(changed)) {
          if (error.empty())
            ++saved;
          else
            Log(kBayesianDictionaryLog, error, 8, true);
        }
        return saved;
      },
      [](const std::string& error) {
        Log(kBayesianDictionaryLog, "The dictionaries were not saved: " + error, 8, true);
        return 0;
      });
}

void StartBayesianModule() {
  std::string stream;
  RegReadStream(kCountArraySection, kCountArrayValue, stream);
  // Cuts off an incomplete record at the end: 40 bytes become 40 / 16 * 16 = 32.
  stream.resize(stream.size() / kCountArrayRecord * kCountArrayRecord);
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  registry.CountArray = std::move(stream);
  registry.Ended = false;
}

void EndBayesianModule() {
  TBayesianDictionaryRef spam;
  TBayesianDictionaryRef personal;
  std::string array;
  {
    TRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.Mutex);
    // Set in the same locked step that takes the globals out, so no thread can reopen one in
    // between. The references move into locals, whose release at the end of the function happens
    // without the mutex that TCloser needs.
    registry.Ended = true;
    spam = std::move(registry.Spam);
    personal = std::move(registry.Personal);
    array = std::move(registry.CountArray);
    registry.CountArray.clear();
  }
  if (!RegWriteStream(kCountArraySection, kCountArrayValue, array))
    Log(kBayesianDictionaryLog, "The test count array was not written", 8, true);
  try {
    // One commit for both; the files are let go afterwards.
    std::vector<TBayesianDictionary*> both;
    for (const TBayesianDictionaryRef& dictionary : {spam, personal})
      if (dictionary) both.push_back(dictionary.get());
    // Saving while both are still held leaves their destructors nothing to write, unless something
    // is added afterwards or this save failed.
    for (const std::string& error : TBayesianDictionary::SaveTogether(both))
      if (!error.empty()) Log(kBayesianDictionaryLog, error, 8, true);
  } catch (const std::exception& error) {
    Log(kBayesianDictionaryLog, std::string("The dictionaries were not saved: ") + error.what(), 8,
        true);
  }
}

std::string GlobalStandardTestCountArray() {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Mutex);
  return registry.CountArray;
}

// ---------------------------------------------------------------------------
// Features

void BuildWordChains(TStringList& features, TFeatureHash hash, int chainLength) {
  const int count = features.Count();
  for (int i = 0; i < count; ++i) features.SetNumber(i, hash(features[i]));
  // With no more entries than the chain length the single words stay as they are: three words with
  // n = 3 give three features, not seven. As this comes before the range check, a length above 5
  // raises only for a longer list, whose hashes are then already set.
  if (chainLength <= 1 || count <= chainLength) return;
  if (chainLength > kBayesMaxChainLength)
    throw std::invalid_argument("A chain length must lie between 1 and 5, not " +
                                std::to_string(chainLength));
  const int n = chainLength;
  TStringList chains;
  // Adds the chain of entries first + i for every bit i of `subset`, then
  // entry `last` when it is not negative.
  auto addChain = [&](int first, unsigned subset, int last) {
    std::string text;
    std::uint32_t chainHash = 0;
    for (int i = 0; i < n; ++i) {
      if ((subset & (1u << i)) == 0) continue;
      if (!text.empty()) text += ' ';
      text += features[first + i];
      // XOR does not depend on order, so "A B" and "B A" count in the same slot, and a word that
      // occurs twice in a chain cancels out of its hash.
      chainHash ^= FeatureHash(features, first + i);
    }
    if (last >= 0) {
      if (!text.empty()) text += ' ';
      text += features[last];
      chainHash ^= FeatureHash(features, last);
    }
    // Trimming matters when an entry is empty: "A" followed by an empty entry would otherwise
    // leave "A " with a trailing blank.
    chains.AddNumber(TrimText(text), chainHash);
  };
  for (unsigned subset = 1; subset < (1u << n); ++subset) addChain(0, subset, -1);
  for (int r = 1; r <= count - n; ++r) {
    const int last = r + n - 1;
    // The subset covers only the n - 1 words before `last`, so that word is not added twice, and
    // each chain is built just once, at its final word. Five words with n = 3 give 7 features from
    // the first three words and 4 for each of the other two, 15 in all.
    for (unsigned subset = 0; subset < (1u << (n - 1)); ++subset) addChain(r, subset, last);
  }
  features = std::move(chains);
}

long double RareFeatureProbability(const TStringList& features, TBayesianDictionary& a,
                                   TBayesianDictionary& b, double fraction) {
  return CatchAllButAbandonment(
      [&]() -> long double {
        const int count = features.Count();
        if (count < 10) return -1;
        std::vector<std::uint32_t> countsA;
        std::vector<std::uint32_t> countsB;
        a.GetCounts(features, countsA);
        b.GetCounts(features, countsB);
        // The lists are sorted separately, so the smallest counts in A and in B may belong to
        // different features.
        std::sort(countsA.begin(), countsA.end());
        std::sort(countsB.begin(), countsB.end());
        // nearbyint rounds halves to even in the default rounding mode.
        const double wanted = std::nearbyint(count * fraction);
        // Written as a negation so that a NaN fraction is refused along with a negative one,
        // before the conversion to an unsigned index.
        if (!(wanted >= 0)) return -1;
        // Because the sum below includes index k, k + 1 counts are added: 10 features at 0.25 give
        // 2.5, rounded to 2, and the three smallest counts.
        const auto k = static_cast<std::size_t>(std::min<double>(wanted, count - 1));
        std::uint64_t sumA = 0;
        std::uint64_t sumB = 0;
        for (std::size_t i = 0; i <= k; ++i) {
          sumA += countsA[i];
          sumB += countsB[i];
        }
        const std::uint64_t tokensA = a.TokenSum();
        const std::uint64_t tokensB = b.TokenSum();
        // This test precedes the zero tests, so two empty sums end here and not as 0. Beyond it at
        // least one sum is above 0, and the final division cannot have a zero divisor.
        if (sumA + sumB < 10) return tokensA + tokensB > 1000 ? -2 : 0.5;
        if (sumA == 0) return 0;
        if (sumB == 0) return 1;
        if (tokensA == 0 || tokensB == 0) return -1;
        const long double shareA = static_cast<long double>(sumA) / tokensA;
        const long double shareB = static_cast<long double>(sumB) / tokensB;
        // Dividing by each token sum evens out unequal amounts of training: 30 of 1000 against 20
        // of 2000 gives 0.03 / (0.03 + 0.01) = 0.75.
        return shareA / (shareA + shareB);
      },
      [](const std::string&) { return -1.0L; });
}

long double UnseenFeatureShare(const TStringList& features, TBayesianDictionary& dictionary) {
  return CatchAllButAbandonment(
      [&]() -> long double {
        if (features.Empty()) return -1;
        std::vector<std::uint32_t> counts;
        dictionary.GetCounts(features, counts);
        // A feature that was never added still counts as seen when another hash has raised its
        // slot. With counts 0, 4, 0, 0 the share is 0.75.
        const auto unseen = std::count(counts.begin(), counts.end(), 0u);
        return static_cast<long double>(unseen) / static_cast<long double>(counts.size());
      },
      [](const std::string&) { return -1.0L; });
}

}  // namespace halvorn
