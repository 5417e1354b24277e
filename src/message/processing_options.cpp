/*
 * Holds the program's processing options as one shared, unchangeable set and lets several writers
 * update it without undoing each other. GetProcessingOptions gives a caller a private copy that
 * remembers the set it came from; SetProcessingOptions compares the two and carries only the
 * caller's own changes into the set that is current by then. A replaced set lives on as long as a
 * reader holds it. LoadFromIni and SaveToIni move a single object to and from the ini file and do
 * not touch the shared set, so loaded values take effect only when they are set. Unblock keys
 * carry a day number and expire PendholdTime days after it.
 */
#include "message/processing_options.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <tuple>
#include <utility>

#include "foundation/files/quor_ini_file.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/threads/mutex_critical_section.h"
#include "foundation/time/clock.h"
#include "foundation/text/numbers.h"

namespace halvorn {

namespace {

// Every option but the keys, for comparing and merging field by field.
constexpr auto kValueFields = std::make_tuple(
    &TProcessingOptions::AttachedFiles, &TProcessingOptions::DetailLevel,
    &TProcessingOptions::InfoLocation, &TProcessingOptions::InfoType,
    &TProcessingOptions::ProduceReport, &TProcessingOptions::DeleteReportAfter,
    &TProcessingOptions::DeleteMsgBackupsAfter, &TProcessingOptions::DelInfoOnSend,
    &TProcessingOptions::NumSecsDelay, &TProcessingOptions::MessageMatchThreshold,
    &TProcessingOptions::PendholdTime, &TProcessingOptions::WhitelistSentMsgIds,
    &TProcessingOptions::WhitelistRecipients, &TProcessingOptions::WhitelistSentSubjectLines,
    &TProcessingOptions::WhitelistFriends, &TProcessingOptions::PopFailureWarningCount,
    &TProcessingOptions::SMTPFailureWarningCount, &TProcessingOptions::AddMultipartAlternative,
    &TProcessingOptions::PromptDeleteFromPendhold, &TProcessingOptions::PromptReleaseFromPendhold,
    &TProcessingOptions::DeleteFromPendholdRemoveFromServer);

// Calls f(field pointer) for every field of kValueFields.
template <class F>
void ForEachValueField(F&& f) {
  // Passes member pointers, not values, so f can apply the same field to two or three objects at
  // once. An option missing from kValueFields is ignored by both SameValues and MergeChanges: a
  // change to it would be lost in a merge.
  std::apply([&f](auto... field) { (f(field), ...); }, kValueFields);
}

// An unblock key with its day: the identity of a key entry.
using TKeyEntry = std::pair<std::string, std::int64_t>;

// Key and day count together, so the same key with a new day is a different entry: to
// MergeChanges, a renewed key is one removal and one addition. Duplicates collapse into one.
std::set<TKeyEntry> KeyEntries(const TStringList& keys) {
  std::set<TKeyEntry> entries;
  for (int i = 0; i < keys.Count(); ++i) entries.emplace(keys[i], keys.Numbers(i));
  return entries;
}

// The stored form: a comma text of key + "~" + day.
std::string KeysText(const TStringList& keys) {
  // Key "K7" of day 45000 is stored as "K7~45000".
  TStringList entries;
  for (int i = 0; i < keys.Count(); ++i)
    entries.Add(keys[i] + "~" + std::to_string(keys.Numbers(i)));
  return entries.CommaText();
}

std::int64_t Today() { return static_cast<std::int64_t>(std::trunc(Now())); }

// PendholdTime as the whole days it is stored as, held within 32 bits.
std::int64_t WholeDays(double days) {
  // NaN would pass through clamp unchanged, and converting it to an integer is undefined.
  // Otherwise fractions are cut toward zero: 7.9 gives 7.
  if (std::isnan(days)) return 0;
  return static_cast<std::int64_t>(std::trunc(std::clamp(days, double(INT32_MIN), double(INT32_MAX))));
}

// The current set, and the lock every read and replacement of it takes.
// Never destroyed: worker threads may still read options while the
// program's statics go.
struct TGlobalOptions {
  TMutexCriticalSection Lock{"ProcessingOptions_CS"};
  // Never null: it starts as a set of default values and is only ever replaced, not modified, so a
  // reader needs the lock just to copy the pointer.
  std::shared_ptr<const TProcessingOptions> Current = std::make_shared<const TProcessingOptions>();
  std::atomic<std::uint64_t> Published{0};
};

TGlobalOptions& Global() {
  static TGlobalOptions* global = new TGlobalOptions();
  return *global;
}

// `current` with what `mine` changed since `origin` applied to it.
TProcessingOptions MergeChanges(const TProcessingOptions& current, const TProcessingOptions& mine,
                                const TProcessingOptions& origin) {
  // A three-way merge. If origin and mine both say NumSecsDelay 5 and current says 10, the 10
  // stays; if mine says 7, the 7 wins.
  TProcessingOptions merged = current;
  ForEachValueField([&](auto field) {
    if (mine.*field != origin.*field) merged.*field = mine.*field;
  });

  // Example: origin has A and B, mine has A and C, current has B and D. B goes because the writer
  // removed it, D stays because the writer never knew it, A is not brought back because someone
  // else removed it, and C is added. The result is D, C.
  const std::set<TKeyEntry> before = KeyEntries(origin.Keys);
  const std::set<TKeyEntry> after = KeyEntries(mine.Keys);
  // Runs backwards so that a deletion does not shift the entries still to be looked at.
  for (int i = merged.Keys.Count() - 1; i >= 0; --i) {
    TKeyEntry entry(merged.Keys[i], merged.Keys.Numbers(i));
    if (before.contains(entry) && !after.contains(entry)) merged.Keys.Delete(i);
  }
  std::set<TKeyEntry> present = KeyEntries(merged.Keys);
  for (int i = 0; i < mine.Keys.Count(); ++i) {
    TKeyEntry entry(mine.Keys[i], mine.Keys.Numbers(i));
    if (before.contains(entry) || present.contains(entry)) continue;
    merged.Keys.AddNumber(entry.first, entry.second);
    present.insert(std::move(entry));
  }
  return merged;
}

}  // namespace

// ---------------------------------------------------------------------------
// TProcessingOptions

bool TProcessingOptions::SameValues(const TProcessingOptions& other) const {
  // FOrigin takes no part, so two copies with equal options are the same wherever they came from.
  bool same = Keys == other.Keys;
  ForEachValueField([&](auto field) { same = same && this->*field == other.*field; });
  return same;
}

// Most options use the value already held as the default, so an entry absent from the file leaves
// them alone; the two prompt answers fall back to kTriteUnknown instead.
void TProcessingOptions::LoadFromIni(TQuorIniFile& file) {
  const std::string section = kProcessingOptionsSection;
  auto readInt32 = [&](const char* ident, std::int32_t& value) {
    value = static_cast<std::int32_t>(file.ReadInteger(section, ident, value));
  };
  AttachedFiles = file.ReadBool(section, "AttachedFiles", AttachedFiles);
  const std::int64_t detail = file.ReadInteger(section, "DetailLevel", DetailLevel);
  // An out-of-range number is ignored, not cut down: 70000 cast to 16 bits would turn into 4464.
  if (detail >= 0 && detail <= UINT16_MAX) DetailLevel = static_cast<std::uint16_t>(detail);
  readInt32("InfoLocation", InfoLocation);
  readInt32("InfoType", InfoType);
  ProduceReport = file.ReadBool(section, "ProduceReport", ProduceReport);
  readInt32("DeleteReportAfter", DeleteReportAfter);
  readInt32("DeleteMsgBackupsAfter", DeleteMsgBackupsAfter);
  DelInfoOnSend = file.ReadBool(section, "DelInfoOnSend", DelInfoOnSend);
  readInt32("NumSecsDelay", NumSecsDelay);
  readInt32("MessageMatchThreshold", MessageMatchThreshold);
  WhitelistRecipients = file.ReadBool(section, "WhitelistRecipients", WhitelistRecipients);
  WhitelistSentMsgIds = file.ReadBool(section, "WhitelistSentMsgIds", WhitelistSentMsgIds);
  WhitelistSentSubjectLines =
      file.ReadBool(section, "WhitelistSentSubjectLines", WhitelistSentSubjectLines);
  WhitelistFriends = file.ReadBool(section, "WhitelistFriends", WhitelistFriends);
  PendholdTime =
      static_cast<double>(file.ReadInteger(section, "PendholdTime", WholeDays(PendholdTime)));
  readInt32("PopFailureWarningCount", PopFailureWarningCount);
  readInt32("SMTPFailureWarningCount", SMTPFailureWarningCount);
  AddMultipartAlternative =
      file.ReadBool(section, "AddMultipartAlternative", AddMultipartAlternative);
  PromptDeleteFromPendhold = file.ReadTrite(section, "PromptDeleteFromPendhold", kTriteUnknown);
  PromptReleaseFromPendhold = file.ReadTrite(section, "PromptReleaseFromPendhold", kTriteUnknown);
  DeleteFromPendholdRemoveFromServer = file.ReadBool(section, "DeleteFromPendholdRemoveFromServer",
                                                     DeleteFromPendholdRemoveFromServer);

  TStringList entries;
  // The present keys serve as the default, so this must run before Keys.Clear().
  entries.SetCommaText(file.ReadString(section, "Keys", KeysText(Keys)));
  Keys.Clear();
  const std::int64_t today = Today();
  for (int i = 0; i < entries.Count(); ++i) {
    const std::string& entry = entries[i];
    const std::size_t tilde = entry.find('~');
    // Without a "~", tilde is npos and the whole entry is the key. It then gets today as its day,
    // as does an entry whose day cannot be read, so its time starts now.
    std::string key = entry.substr(0, tilde);
    // An empty key would match any message's empty code.
    if (key.empty()) continue;
    std::int64_t day = today;
    if (tilde != std::string::npos &&
        !ParseTrimmedDecimal(std::string_view(entry).substr(tilde + 1, 999), INT32_MIN, INT32_MAX, day))
      day = today;
    Keys.AddNumber(std::move(key), day);
  }
  // Has to follow the reading of PendholdTime, which decides what has expired.
  CullKeys();
}

void TProcessingOptions::SaveToIni(TQuorIniFile& file) const {
  const std::string section = kProcessingOptionsSection;
  file.WriteBool(section, "AttachedFiles", AttachedFiles);
  file.WriteInteger(section, "DetailLevel", DetailLevel);
  file.WriteInteger(section, "InfoLocation", InfoLocation);
  file.WriteInteger(section, "InfoType", InfoType);
  file.WriteBool(section, "ProduceReport", ProduceReport);
  file.WriteInteger(section, "DeleteReportAfter", DeleteReportAfter);
  file.WriteInteger(section, "DeleteMsgBackupsAfter", DeleteMsgBackupsAfter);
  file.WriteBool(section, "DelInfoOnSend", DelInfoOnSend);
  file.WriteInteger(section, "NumSecsDelay", NumSecsDelay);
  file.WriteInteger(section, "MessageMatchThreshold", MessageMatchThreshold);
  file.WriteBool(section, "WhitelistSentMsgIds", WhitelistSentMsgIds);
  file.WriteBool(section, "WhitelistRecipients", WhitelistRecipients);
  file.WriteBool(section, "WhitelistSentSubjectLines", WhitelistSentSubjectLines);
  file.WriteBool(section, "WhitelistFriends", WhitelistFriends);
  // These entries are blanked at each save; LoadFromIni does not read them.
  for (const char* obsolete : {"RecipientsPhraseListName", "MsgIdPhraseListName",
                               "SubjectLineListName", "FriendsOfWhitelistedPhraseListName"})
    file.WriteString(section, obsolete, "");
  file.WriteInteger(section, "PendholdTime", WholeDays(PendholdTime));
  file.WriteInteger(section, "PopFailureWarningCount", PopFailureWarningCount);
  file.WriteInteger(section, "SMTPFailureWarningCount", SMTPFailureWarningCount);
  file.WriteBool(section, "AddMultipartAlternative", AddMultipartAlternative);
  file.WriteTrite(section, "PromptDeleteFromPendhold", PromptDeleteFromPendhold);
  file.WriteTrite(section, "PromptReleaseFromPendhold", PromptReleaseFromPendhold);
  file.WriteBool(section, "DeleteFromPendholdRemoveFromServer", DeleteFromPendholdRemoveFromServer);
  file.WriteString(section, "Keys", KeysText(Keys));
}

bool TProcessingOptions::KeyExpired(int index, double now) const {
  // Key day 45000 with PendholdTime 7 is good up to and including 45007.0 and expired at 45007.5.
  // A fraction in PendholdTime counts here, though it is not stored.
  return static_cast<double>(Keys.Numbers(index)) + PendholdTime < now;
}

void TProcessingOptions::CullKeys() {
  const TDateTime now = Now();
  for (int i = Keys.Count() - 1; i >= 0; --i)
    if (KeyExpired(i, now)) Keys.Delete(i);
}

bool TProcessingOptions::HoldsValidKey(std::string_view key) const {
  // An empty key never matches, even if the list held one.
  if (key.empty()) return false;
  const TDateTime now = Now();
  // Expiry is tested here as well, since keys can run out after the last CullKeys. An expired
  // match does not end the search: a later entry of the same key may still be valid.
  for (int i = 0; i < Keys.Count(); ++i)
    if (SameText1252(Keys[i], key) && !KeyExpired(i, now)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The global set

TProcessingOptions GetProcessingOptions(const std::string& UserName) {
  std::shared_ptr<const TProcessingOptions> snapshot = GetGlobalProcessingOptions(UserName);
  TProcessingOptions copy = *snapshot;
  // Must come after the copy, as it gives the pointer away.
  copy.FOrigin = std::move(snapshot);
  return copy;
}

void SetProcessingOptions(const std::string&, TProcessingOptions& Options) {
  TProcessingOptions values = Options;
  // Sets that are published carry no origin of their own; otherwise each would keep its
  // predecessor alive, and that one the next, without end.
  values.FOrigin.reset();
  auto handedBack = std::make_shared<const TProcessingOptions>(std::move(values));
  TGlobalOptions& global = Global();
  // The merge runs outside the lock, which only ever guards a pointer's
  // read or swap: writers that each merge a long key list under it would
  // keep one another waiting past the lock's time-out on a loaded machine.
  // A set replaced while the merge ran is merged with anew.
  for (;;) {
    std::shared_ptr<const TProcessingOptions> current;
    {
      TCriticalSectionGuard guard(global.Lock);
      // Unchanged since the copy was taken (or made on its own): what the
      // writer holds is the whole new set.
      if (!Options.FOrigin || Options.FOrigin == global.Current) {
        global.Current = handedBack;
        break;
      }
      current = global.Current;
    }
    auto merged = std::make_shared<const TProcessingOptions>(
        MergeChanges(*current, *handedBack, *Options.FOrigin));
    TCriticalSectionGuard guard(global.Lock);
    // Comparing addresses is enough: the local pointer keeps the old set alive, so no new set can
    // be created at its address meanwhile.
    if (global.Current == current) {
      global.Current = std::move(merged);
      break;
    }
  }
  // The origin becomes what the caller handed in, not the merged set. If another writer's delay of
  // 10 was merged in while Options still says 5, an origin of 10 would make that 5 look like a
  // change and undo the 10 next time.
  Options.FOrigin = std::move(handedBack);
  // Raised after the new set is in place, so whoever sees the new count also gets that set or a
  // later one.
  global.Published.fetch_add(1);
}

std::uint64_t ProcessingOptionsPublishCount() {
  return Global().Published.load();
}

std::shared_ptr<const TProcessingOptions> GetGlobalProcessingOptions(const std::string&) {
  TGlobalOptions& global = Global();
  TCriticalSectionGuard guard(global.Lock);
  return global.Current;
}

}  // namespace halvorn
