#include "message/email_info.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <unordered_map>

#include "foundation/app/log.h"
#include "foundation/app/statistics_hooks.h"
#include "foundation/crypto/random_source.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/net/host_names.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/quor_thread.h"
#include "message/link_key.h"
#include "message/quor_url.h"
#include "message/store/store_files.h"

namespace halvorn {

namespace {

const char* const kEmailInfoLog = "EmailInfo";

// Record files are a few hundred bytes; anything this large is damage.
constexpr std::size_t kMaxRecordFileBytes = 16 * 1024 * 1024;

constexpr std::int32_t kFirstRandomId = 1;
constexpr std::int32_t kLastRandomId = 0x7FFFFFFE;

constexpr std::size_t kMaxPositionLength = 999;

// What a line of the file holds besides the plain texts.
enum class TSlot { Text, QCHMsgId, StandardTests, Urls, DangerLevel, BannedPhrases };

struct TFileField {
  const char* Name;
  TSlot Slot;
  TEmailInfoKey Key;  // for TSlot::Text
};

// The writer's order of the lines.
constexpr TFileField kFileOrder[] = {
    {"MailBox", TSlot::Text, TEmailInfoKey::MailBox},
    {"UIDL", TSlot::Text, TEmailInfoKey::UIDL},
    {"RemoteAccountId", TSlot::Text, TEmailInfoKey::RemoteAccountId},
    {"ListedUidl", TSlot::Text, TEmailInfoKey::ListedUidl},
    {"OwnUidl", TSlot::Text, TEmailInfoKey::OwnUidl},
    {"Taken", TSlot::Text, TEmailInfoKey::Taken},
    {"DamagedAccountId", TSlot::Text, TEmailInfoKey::DamagedAccountId},
    {"DamagedUidl", TSlot::Text, TEmailInfoKey::DamagedUidl},
    {"DamagedListedUidl", TSlot::Text, TEmailInfoKey::DamagedListedUidl},
    {"PendholdText", TSlot::Text, TEmailInfoKey::PendholdText},
    {"PendholdCategory", TSlot::Text, TEmailInfoKey::PendholdCategory},
    {"CategoryProbabilitiesStr", TSlot::Text, TEmailInfoKey::CategoryProbabilitiesStr},
    {"BackupFile", TSlot::Text, TEmailInfoKey::BackupFile},
    {"BackupLength", TSlot::Text, TEmailInfoKey::BackupLength},
    {"UserWanted", TSlot::Text, TEmailInfoKey::UserWanted},
    {"ShowExtRefs", TSlot::Text, TEmailInfoKey::ShowExtRefs},
    {"ReportFile", TSlot::Text, TEmailInfoKey::ReportFile},
    {"SummaryReport", TSlot::Text, TEmailInfoKey::SummaryReport},
    {"MailListId", TSlot::Text, TEmailInfoKey::MailListId},
    {"QCHHasMsgText", TSlot::Text, TEmailInfoKey::QCHHasMsgText},
    {"SourceIP", TSlot::Text, TEmailInfoKey::SourceIP},
    {"DccBody", TSlot::Text, TEmailInfoKey::DccBody},
    {"DccFuz1", TSlot::Text, TEmailInfoKey::DccFuz1},
    {"DccFuz2", TSlot::Text, TEmailInfoKey::DccFuz2},
    {"QCHMsgId", TSlot::QCHMsgId, TEmailInfoKey::MailBox},
    {"StandardTests", TSlot::StandardTests, TEmailInfoKey::MailBox},
    {"Urls", TSlot::Urls, TEmailInfoKey::MailBox},
    {"StatData", TSlot::Text, TEmailInfoKey::StatData},
    {"POPDuplicate", TSlot::Text, TEmailInfoKey::POPDuplicate},
    {"DangerLevel", TSlot::DangerLevel, TEmailInfoKey::MailBox},
    {"BannedPhrases", TSlot::BannedPhrases, TEmailInfoKey::MailBox},
};

// A value holding a line break would split into false keys at the next load,
// and one holding a zero byte would make the file no record at all
// (SideRecordDamage): the zero bytes go.
std::string OneLine(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  value.erase(std::remove(value.begin(), value.end(), '\0'), value.end());
  return value;
}

// A line of a record: a name of ASCII letters and digits that begins with a
// letter, "=", and a value (a zero byte is refused for the whole file).
bool IsRecordLine(std::string_view line) {
  const std::size_t equals = line.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(line[0])) return false;
  for (std::size_t i = 1; i < equals; ++i)
    if (!letter(line[i]) && !(line[i] >= '0' && line[i] <= '9')) return false;
  return true;
}

bool IsKnownRecordName(std::string_view name) {
  return std::any_of(std::begin(kFileOrder), std::end(kFileOrder), [&](const TFileField& field) {
    return SameText1252(std::string(name), field.Name);
  });
}

// The entries "level name", the level as three digits ("005Macro").
std::string DangerEntriesText(const TStringList& entries) {
  TStringList texts;
  for (int i = 0; i < entries.Count(); ++i)
    texts.Add(PadLeft(std::to_string(entries.Numbers(i)), 3, "0") + entries[i]);
  return texts.CommaText();
}

void ReadDangerLevel(const std::string& commaText, TStringList& entries) {
  TStringList texts;
  texts.SetCommaText(commaText);
  for (int i = 0; i < texts.Count(); ++i) {
    const std::string& entry = texts[i];
    const std::int32_t level = StrToIntDef(std::string_view(entry).substr(0, 3), 10);
    entries.AddNumber(entry.size() > 3 ? entry.substr(3) : std::string(), level);
  }
}

void MakeDangerList(TStringList& list) {
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupIgnore);
}

// Problems met while reading a record, logged once its lock is released:
// nothing is locked under a record's lock.
void LogReadProblems(const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) Log(kEmailInfoLog, problem, 5, true);
}

}  // namespace

const char* EmailInfoKeyName(TEmailInfoKey key) {
  for (const TFileField& field : kFileOrder) {
    if (field.Slot == TSlot::Text && field.Key == key) return field.Name;
  }
  return "";
}

std::string SideRecordDamage(std::string_view bytes) {
  if (bytes.empty()) return "the side record is empty";
  if (bytes.find('\0') != std::string_view::npos) return "the side record holds a zero byte";
  // Every line is written with its line end: a file without one at its end
  // was cut short.
  if (bytes.back() != '\n' && bytes.back() != '\r') return "the side record ends inside a line";
  TStringList lines;
  lines.SetText(bytes);
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || IsRecordLine(line)) continue;
    return "line " + std::to_string(i + 1) + " of the side record is no Name=Value line";
  }
  return {};
}

// ---------------------------------------------------------------------------
// The registry of live records.

struct TEmailInfoRegistry {
  TMutexCriticalSection Lock{"EmailInfoRegistry_CS"};
  std::unordered_map<std::int32_t, TEmailInfo*> Live;

  // Never destroyed: records may be released by threads that outlive the
  // static objects' destruction.
  static TEmailInfoRegistry& Get() {
    static auto* registry = new TEmailInfoRegistry;
    return *registry;
  }

  // Callers hold Lock.
  std::int32_t DrawFreshId() const {
    while (true) {
      const auto id = static_cast<std::int32_t>(RandomRange(kFirstRandomId, kLastRandomId));
      if (Live.count(id) == 0 && !FileExists(SideRecordPath(id))) return id;
    }
  }

  // Files a live record under its new Id. Callers hold Lock.
  void Rekey(TEmailInfo& record, std::int32_t id) {
    if (!record.FRegistered) return;
    const auto other = Live.find(id);
    if (other != Live.end() && other->second != &record)
      throw std::logic_error("Side record " + std::to_string(id) + " is live twice");
    Live.erase(record.Id());
    Live[id] = &record;
  }

  void Register(TEmailInfo& record) {
    if (record.FRegistered) return;
    record.FRegistered = true;
    Live[record.Id()] = &record;
    if (record.FRefCount.load() < 1) record.FRefCount.store(1);
  }

  void Unregister(TEmailInfo& record) {
    if (!record.FRegistered) return;
    const auto entry = Live.find(record.Id());
    if (entry != Live.end() && entry->second == &record) Live.erase(entry);
    record.FRegistered = false;
  }

  static void Adopt(TEmailInfo& record, const std::weak_ptr<TEmailInfoOwner>& owner) {
    if (!owner.expired() && record.FOwner.expired()) record.FOwner = owner;
  }

  // AcquireEmailInfo under Lock.
  bool Acquire(std::int32_t id, TEmailInfo*& record, const std::weak_ptr<TEmailInfoOwner>& owner) {
    const auto live = Live.find(id);
    if (live != Live.end()) {
      TEmailInfo& shared = *live->second;
      shared.FRefCount.fetch_add(1);
      Adopt(shared, owner);
      record = &shared;
      return true;
    }
    std::unique_ptr<TEmailInfo> fresh(new TEmailInfo(TEmailInfo::TNoId{}));
    fresh->FId.store(id);
    bool found = false;
    std::vector<std::string> problems;
    {
      TCriticalSectionGuard guard(fresh->FLock);
      found = fresh->ReadFileLocked(problems);
    }
    LogReadProblems(problems);
    Register(*fresh);
    Adopt(*fresh, owner);
    record = fresh.release();
    return found;
  }

  // SwitchEmailInfo under Lock.
  bool Switch(TEmailInfo*& record, std::int32_t id, const std::weak_ptr<TEmailInfoOwner>& owner) {
    if (record != nullptr && record->Id() == id) {
      Adopt(*record, owner);
      return true;
    }
    if (record != nullptr && Live.count(id) == 0 && record->RefCount() <= 1) {
      // Nobody else sees this record: it may load the other Id in place.
      const bool found = record->Load(id);
      Register(*record);
      Adopt(*record, owner);
      return found;
    }
    TEmailInfo* old = record;
    const bool found = Acquire(id, record, owner);
    ReleaseEmailInfo(old);
    return found;
  }

  // The body of ReleaseEmailInfo; never raises.
  enum class TSaveOnRelease { Yes, No };
  static void Release(TEmailInfo* record, TSaveOnRelease save = TSaveOnRelease::Yes,
                      TDurabilityBatch* batch = nullptr) noexcept {
    const std::string id = std::to_string(record->Id());
    try {
      TEmailInfoRegistry& registry = Get();
      TCriticalSectionGuard guard(registry.Lock);
      if (record->FRefCount.fetch_sub(1) > 1) return;
      std::string error;
      try {
        if (save == TSaveOnRelease::Yes) error = record->Save(batch);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!error.empty())
        Log(kEmailInfoLog, "Side record " + id + " not saved: " + error, 10, true);
      registry.Unregister(*record);
      delete record;
    } catch (const std::exception& e) {
      Log(kEmailInfoLog, "Side record " + id + " not released: " + e.what(), 10, true);
    } catch (...) {
      Log(kEmailInfoLog, "Side record " + id + " not released", 10, true);
    }
  }

  static std::shared_ptr<TEmailInfoOwner> OwnerOf(const TEmailInfo& record) {
    return record.FOwner.lock();
  }
};

// ---------------------------------------------------------------------------
// TEmailInfo

TEmailInfo::TEmailInfo(TNoId) {
  MakeDangerList(FDangerLevel);
}

TEmailInfo::TEmailInfo() : TEmailInfo(TNoId{}) {
  TEmailInfoRegistry& registry = TEmailInfoRegistry::Get();
  TCriticalSectionGuard guard(registry.Lock);
  FId.store(registry.DrawFreshId());
}

TEmailInfo::~TEmailInfo() = default;

void TEmailInfo::SetId(std::int32_t id) {
  TEmailInfoRegistry& registry = TEmailInfoRegistry::Get();
  TCriticalSectionGuard registryGuard(registry.Lock);
  TCriticalSectionGuard guard(FLock);
  if (id == FId.load()) return;
  registry.Rekey(*this, id);
  FId.store(id);
  FFileIsOurs = false;
}

void TEmailInfo::NewId() {
  TEmailInfoRegistry& registry = TEmailInfoRegistry::Get();
  TCriticalSectionGuard registryGuard(registry.Lock);
  TCriticalSectionGuard guard(FLock);
  const std::int32_t id = registry.DrawFreshId();
  registry.Rekey(*this, id);
  FId.store(id);
  FFileIsOurs = false;
}

void TEmailInfo::Clear() {
  TEmailInfoRegistry& registry = TEmailInfoRegistry::Get();
  TCriticalSectionGuard registryGuard(registry.Lock);
  TCriticalSectionGuard guard(FLock);
  ClearFieldsLocked();
  NewId();
}

void TEmailInfo::ClearFieldsLocked() {
  FTextKnown = false;
  for (std::string& value : FValues) value.clear();
  FQCHMsgId = 0;
  FStandardTests.clear();
  FUrls.Clear();
  FDangerLevel.Clear();
  FBannedPhrases.Clear();
  FOtherLines.clear();
}

bool TEmailInfo::Load(std::int32_t id) {
  TEmailInfoRegistry& registry = TEmailInfoRegistry::Get();
  TCriticalSectionGuard registryGuard(registry.Lock);
  std::vector<std::string> problems;
  bool found = false;
  {
    TCriticalSectionGuard guard(FLock);
    if (id == FId.load()) return true;
    registry.Rekey(*this, id);
    ClearFieldsLocked();
    FId.store(id);
    found = ReadFileLocked(problems);
  }
  LogReadProblems(problems);
  return found;
}

bool TEmailInfo::ReadFileLocked(std::vector<std::string>& problems) {
  FFileIsOurs = false;
  const std::string path = FileName();
  if (!FileExists(path)) return false;
  std::string bytes;
  const std::string error = ReadFileBytes(path, kMaxRecordFileBytes, bytes);
  if (!error.empty()) {
    problems.push_back(error);
    return false;
  }
  TStringList lines;
  lines.SetText(bytes);
  bool whole = true;
  for (const TFileField& field : kFileOrder) {
    const std::string value = lines.Values(field.Name);
    CatchAllButAbandonment([&] {
      switch (field.Slot) {
        case TSlot::Text:
          FValues[static_cast<int>(field.Key)] = value;
          break;
        case TSlot::QCHMsgId:
          FQCHMsgId = StrToIntDef(value, 0);
          break;
        case TSlot::StandardTests:
          FStandardTests = TriteArrayFromText(value);
          break;
        case TSlot::Urls:
          FUrls.SetCommaText(value);
          break;
        case TSlot::DangerLevel:
          ReadDangerLevel(value, FDangerLevel);
          break;
        case TSlot::BannedPhrases:
          FBannedPhrases.SetCommaText(value);
          break;
      }
    }, [&](const std::string& error) {
      // A damaged value loses only itself; the rest of the file still loads.
      problems.push_back(path + ": " + field.Name + ": " + error);
      whole = false;
    });
  }
  // Lines of a later version's fields are kept as they were read, and
  // written back with the record.
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines[i];
    if (!IsRecordLine(line) || line.find('\0') != std::string::npos ||
        IsKnownRecordName(std::string_view(line).substr(0, line.find('='))))
      continue;
    FOtherLines.push_back(line);
  }
  FTextKnown = false;
  FFileIsOurs = whole;
  if (whole) FSaved->Set(FileTextLocked());
  return whole;
}

const std::string& TEmailInfo::FileTextLocked() const {
  // Asked at every save and every look whether the record is saved, most
  // often with nothing changed since the last time.
  if (FTextKnown) return FText;
  std::string& text = FText;
  text.clear();
  for (const TFileField& field : kFileOrder) {
    std::string value;
    switch (field.Slot) {
      case TSlot::Text:
        value = FValues[static_cast<int>(field.Key)];
        break;
      case TSlot::QCHMsgId:
        if (FQCHMsgId != 0) value = std::to_string(FQCHMsgId);
        break;
      case TSlot::StandardTests:
        if (FStandardTests.empty() || FStandardTests != FStandardTestsTextOf) {
          FStandardTestsText = TriteArrayToCompressedText(FStandardTests);
          FStandardTestsTextOf = FStandardTests;
        }
        value = FStandardTestsText;
        break;
      case TSlot::Urls:
        if (!FUrls.Empty()) value = FUrls.CommaText();
        break;
      case TSlot::DangerLevel:
        if (!FDangerLevel.Empty()) value = DangerEntriesText(FDangerLevel);
        break;
      case TSlot::BannedPhrases:
        if (!FBannedPhrases.Empty()) value = FBannedPhrases.CommaText();
        break;
    }
    if (!value.empty()) text += std::string(field.Name) + "=" + OneLine(std::move(value)) + "\r\n";
  }
  for (const std::string& line : FOtherLines) text += line + "\r\n";
  FTextKnown = true;
  return text;
}

std::string TEmailInfo::Save(TDurabilityBatch* batch) {
  TCriticalSectionGuard guard(FLock);
  const std::string text = FileTextLocked();
  // The file holds this already: writing it again would cost a flush for
  // nothing (every release of a record that was read saves it).
  if (FFileIsOurs && !text.empty() && FSaved->Holds(text)) return {};
  // Staged in this very batch already: its commit places it.
  if (batch != nullptr && FSaved->StagedIn(batch, text)) return {};
  const std::string path = FileName();
  if (text.empty()) {
    if (FFileIsOurs) {
      if (!RemoveFileInBatch(path, batch) && errno != ENOENT)
        return "Cannot delete " + path + ": " + std::strerror(errno);
      FFileIsOurs = false;
    }
    return {};
  }
  CreateFolderTree(SideRecordFolder());
  // With a durability batch handed in the record is placed at its commit,
  // together with the message it belongs to.
  // A staged write is the file's only once its batch commits: until then a
  // save writes (stages) again. The commit may come after the record is
  // gone, so it tells the shared state, and only while no later save came.
  const bool staged = batch != nullptr;
  const std::uint64_t write = FSaved->Set(std::string());
  std::function<void(const std::string&)> onPlaced;
  if (staged) {
    FSaved->Stage(write, batch, text);
    onPlaced = [saved = FSaved, write, text](const std::string& placedPath) {
      saved->Placed(write, placedPath.empty() ? nullptr : &text);  // empty: not placed
    };
  }
  std::string placed;
  std::string error = WriteFileInBatch(batch, path, text, true, nullptr, placed, onPlaced);
  if (error.empty()) {
    FFileIsOurs = true;
    if (!staged) FSaved->Set(text);
  }
  return error;
}

bool TEmailInfo::IsSaved() const {
  TCriticalSectionGuard guard(FLock);
  const std::string& text = FileTextLocked();
  return text.empty() ? !FFileIsOurs : FFileIsOurs && FSaved->Holds(text);
}

std::uint64_t TEmailInfo::TSavedText::Set(std::string text) {
  std::lock_guard<std::mutex> lock(Lock);
  Text = std::move(text);
  return ++Writes;
}

void TEmailInfo::TSavedText::Stage(std::uint64_t write, const void* batch,
                                    const std::string& text) {
  std::lock_guard<std::mutex> lock(Lock);
  PendingWrite = write;
  PendingBatch = batch;
  PendingText = text;
}

bool TEmailInfo::TSavedText::StagedIn(const void* batch, const std::string& text) {
  std::lock_guard<std::mutex> lock(Lock);
  return PendingWrite != 0 && PendingWrite == Writes && PendingBatch == batch && PendingText == text;
}

void TEmailInfo::TSavedText::Placed(std::uint64_t write, const std::string* text) {
  std::lock_guard<std::mutex> lock(Lock);
  if (write == PendingWrite) {
    PendingWrite = 0;
    PendingBatch = nullptr;
    PendingText.clear();
  }
  if (write == Writes && text != nullptr) Text = *text;
}

bool TEmailInfo::TSavedText::Holds(const std::string& text) {
  std::lock_guard<std::mutex> lock(Lock);
  return Text == text;
}

bool TEmailInfo::Delete(TDurabilityBatch* batch) {
  TCriticalSectionGuard guard(FLock);
  FFileIsOurs = false;
  return RemoveFileInBatch(FileName(), batch);
}

std::string TEmailInfo::FileName() const {
  return SideRecordPath(FId.load());
}

std::string TEmailInfo::Value(TEmailInfoKey key) const {
  TCriticalSectionGuard guard(FLock);
  return FValues[static_cast<int>(key)];
}

void TEmailInfo::SetValue(TEmailInfoKey key, const std::string& value) {
  TCriticalSectionGuard guard(FLock);
  FTextKnown = false;
  FValues[static_cast<int>(key)] = value;
}

std::int32_t TEmailInfo::GetPendholdCategory(std::int32_t defaultCategory) const {
  return StrToIntDef(Value(TEmailInfoKey::PendholdCategory), defaultCategory);
}

void TEmailInfo::SetPendholdCategory(std::int32_t category) {
  SetValue(TEmailInfoKey::PendholdCategory, std::to_string(category));
}

std::string TEmailInfo::WorkingCategory() const {
  TCriticalSectionGuard guard(FLock);
  return FWorkingCategory;
}

void TEmailInfo::SetWorkingCategory(std::int32_t category) {
  TCriticalSectionGuard guard(FLock);
  FWorkingCategory = std::to_string(category);
}

std::int32_t TEmailInfo::QCHMsgId() const {
  TCriticalSectionGuard guard(FLock);
  return FQCHMsgId;
}

void TEmailInfo::SetQCHMsgId(std::int32_t id) {
  TCriticalSectionGuard guard(FLock);
  FTextKnown = false;
  FQCHMsgId = id;
}

TTriteArray TEmailInfo::StandardTests() const {
  TCriticalSectionGuard guard(FLock);
  return FStandardTests;
}

void TEmailInfo::SetStandardTests(const TTriteArray& tests) {
  TCriticalSectionGuard guard(FLock);
  FTextKnown = false;
  FStandardTests = tests;
}

TTrite TEmailInfo::StandardTest(int index) const {
  TCriticalSectionGuard guard(FLock);
  return TriteGet(FStandardTests, index);
}

void TEmailInfo::SetStandardTest(int index, TTrite value, bool onlyIfUnknown) {
  TCriticalSectionGuard guard(FLock);
  FTextKnown = false;
  TriteSet(FStandardTests, index, value, onlyIfUnknown);
}

void TEmailInfo::SetStandardTestsAt(std::span<const std::pair<int, TTrite>> values) {
  TCriticalSectionGuard guard(FLock);
  FTextKnown = false;
  // The array grown once to the highest index, not once for each index past
  // its end: its length ends up the same.
  int highest = -1;
  for (const auto& entry : values)
    if (entry.first <= kTriteMaxIndex) highest = std::max(highest, entry.first);
  if (highest >= static_cast<int>(FStandardTests.size()))
    FStandardTests.resize(static_cast<std::size_t>(highest) + 1, kTriteUnknown);
  for (const auto& [index, value] : values) TriteSet(FStandardTests, index, value, false);
}

TStringList TEmailInfo::Urls() const {
  TCriticalSectionGuard guard(FLock);
  return FUrls;
}

void TEmailInfo::SetUrls(const TStringList& urls) {
  TCriticalSectionGuard guard(FLock);
  FTextKnown = false;
  FUrls = urls;
}

int TEmailInfo::UrlCount() const {
  TCriticalSectionGuard guard(FLock);
  return FUrls.Count();
}

void TEmailInfo::FillDeferredSignatures(int first, const TDeferredLinkSignatures& later) {
  TCriticalSectionGuard guard(FLock);
  FTextKnown = false;
  later.Fill(FUrls, first);
}

TStringList TEmailInfo::DangerLevel() const {
  TCriticalSectionGuard guard(FLock);
  return FDangerLevel;
}

bool TEmailInfo::AddDangerLevel(const std::string& name, std::int32_t level) {
  TCriticalSectionGuard guard(FLock);
  int index = 0;
  if (FDangerLevel.Find(name, index)) return false;
  FTextKnown = false;
  FDangerLevel.AddNumber(name, level);
  return true;
}

void TEmailInfo::SetDangerLevel(const TStringList& entries) {
  TCriticalSectionGuard guard(FLock);
  FTextKnown = false;
  FDangerLevel.Clear();
  for (int i = 0; i < entries.Count(); ++i) FDangerLevel.AddNumber(entries[i], entries.Numbers(i));
}

TStringList TEmailInfo::BannedPhrases() const {
  TCriticalSectionGuard guard(FLock);
  return FBannedPhrases;
}

void TEmailInfo::SetBannedPhrases(const TStringList& phrases) {
  TCriticalSectionGuard guard(FLock);
  FTextKnown = false;
  FBannedPhrases = phrases;
}

namespace {

// The front of a "Decode" link (up to its query) for a target's part before
// the "?", and whether it leads to this machine.
struct TDecodeFront {
  std::string Base;
  std::string Front;
  bool Local = false;
};

// Made by the URL object, and kept per thread for the last few parts: the
// links of a message, and of the next one, share a handful of them.
const TDecodeFront& DecodeFrontOf(std::string_view base) {
  thread_local std::array<TDecodeFront, 8> fronts;
  thread_local std::size_t next = 0;
  for (const TDecodeFront& front : fronts)
    if (!front.Front.empty() && front.Base == base) return front;
  TQuorUrl url;
  // Only the target's scheme, host, port and path are kept: its query is
  // not parsed at all.
  url.SetUrl(std::string(base));
  url.Clear();
  url.User.clear();
  url.Password.clear();
  url.Document = "Decode";
  TDecodeFront& slot = fronts[next];
  next = (next + 1) % fronts.size();
  slot.Base = base;
  slot.Front = url.GetUrl();
  slot.Local = url.IsLocalLinkHost();
  return slot;
}

}  // namespace

bool TEmailInfo::MakeDecodeLink(const std::string& target, std::string& link) {
  const TDecodeFront& front = DecodeFrontOf(std::string_view(target).substr(0, target.find('?')));
  // The id in hex and the index in decimal: letters and digits only, which
  // the query's encoding keeps as they are, so they go straight into the
  // link, made in one piece (a link is made for each line of a notice).
  std::string position;
  {
    TCriticalSectionGuard guard(FLock);
    position = IntToHexDigits(static_cast<std::uint32_t>(FId.load()), 8);
    position += std::to_string(FUrls.Count());
    FTextKnown = false;
    FUrls.Add(target);
  }
  // The id-and-index pair is all ResolveLink reads; a link that leads to
  // this machine is signed over it.
  link.clear();
  link.reserve(front.Front.size() + 48 + position.size());
  link.append(front.Front).append(1, '?').append(position);
  if (front.Local) {
    TLinkSigner signer("Decode");
    signer.AddLine(position);
    link.append(1, '&').append(kLinkSigName).append(1, '=');
    if (TDeferredLinkSignatures* later = TDeferredLinkSignatures::Current()) {
      later->Defer(std::move(signer), link);
    } else {
      char digits[kSignatureDigits];
      signer.FinishInto(digits);
      link.append(digits, kSignatureDigits);
    }
  }
  return true;
}

bool TEmailInfo::ResolveLink(const std::string& link, std::string& target) const {
  target.clear();
  return CatchAllButAbandonment(
      [&]() -> bool {
        TQuorUrl url;
        url.SetUrl(link);
        if (url.Document != "Decode") return false;
        // Only the id-and-index pair counts; the signature follows it.
        const std::string query = url.Count() > 0 ? url[0] : std::string();
        if (query.size() < 8) return false;
        for (int i = 0; i < 8; ++i) {
          if (!std::isxdigit(static_cast<unsigned char>(query[i]))) return false;
        }
        std::int32_t position = -1;
        if (!TryStrToInt(query.substr(8, kMaxPositionLength), position) || position < 0) return false;
        TCriticalSectionGuard guard(FLock);
        if (HexToIP(query.substr(0, 8)) != static_cast<std::uint32_t>(FId.load())) return false;
        if (position >= FUrls.Count()) return false;
        target = FUrls[position];
        return true;
      },
      [&](const std::string&) -> bool {
        return false;
      });
}

// ---------------------------------------------------------------------------
// Sharing

bool AcquireEmailInfo(std::int32_t id, TEmailInfo*& record,
                      const std::weak_ptr<TEmailInfoOwner>& owner) {
  TEmailInfoRegistry& registry = TEmailInfoRegistry::Get();
  TCriticalSectionGuard guard(registry.Lock);
  return registry.Acquire(id, record, owner);
}

void AcquireNewEmailInfo(TEmailInfo*& record, const std::weak_ptr<TEmailInfoOwner>& owner) {
  TEmailInfoRegistry& registry = TEmailInfoRegistry::Get();
  TCriticalSectionGuard guard(registry.Lock);
  auto fresh = std::make_unique<TEmailInfo>();
  registry.Register(*fresh);
  TEmailInfoRegistry::Adopt(*fresh, owner);
  record = fresh.release();
}

bool SwitchEmailInfo(TEmailInfo*& record, std::int32_t id,
                     const std::weak_ptr<TEmailInfoOwner>& owner) {
  TEmailInfoRegistry& registry = TEmailInfoRegistry::Get();
  TCriticalSectionGuard guard(registry.Lock);
  return registry.Switch(record, id, owner);
}

void ReleaseEmailInfo(TEmailInfo*& record) noexcept {
  TEmailInfo* released = record;
  record = nullptr;
  if (released != nullptr) TEmailInfoRegistry::Release(released);
}

void ReleaseEmailInfo(TEmailInfo*& record, TDurabilityBatch* batch) noexcept {
  TEmailInfo* released = record;
  record = nullptr;
  if (released != nullptr)
    TEmailInfoRegistry::Release(released, TEmailInfoRegistry::TSaveOnRelease::Yes, batch);
}

void ReleaseEmailInfoUnsaved(TEmailInfo*& record) noexcept {
  TEmailInfo* released = record;
  record = nullptr;
  if (released != nullptr)
    TEmailInfoRegistry::Release(released, TEmailInfoRegistry::TSaveOnRelease::No);
}

std::shared_ptr<TEmailInfoOwner> FindEmailInfoOwner(std::int32_t id) {
  TEmailInfoRegistry& registry = TEmailInfoRegistry::Get();
  TCriticalSectionGuard guard(registry.Lock);
  const auto live = registry.Live.find(id);
  return live == registry.Live.end() ? nullptr : TEmailInfoRegistry::OwnerOf(*live->second);
}

int LiveEmailInfoCount() {
  TEmailInfoRegistry& registry = TEmailInfoRegistry::Get();
  TCriticalSectionGuard guard(registry.Lock);
  return static_cast<int>(registry.Live.size());
}

int CullEmailInfo(TDateTime before) {
  StatEnter("CullEmailInfo");
  const int deleted = DeleteFilesOlderThan(SideRecordFolder(), kSideRecordMask, before);
  StatLeave("CullEmailInfo", deleted);
  return deleted;
}

}  // namespace halvorn
