/*
 * Keeps the program's set of phrase lists in memory, supplies the ten built-in ones on demand and
 * moves the set to and from a settings file. FItems is the shared state under FLock. A change of
 * its membership also raises FItemChanges, which together with TPhrases::NameChanges tells
 * GetBuiltInList whether a place noted in FFoundBuiltIn still holds. Slow work, such as filling a
 * list or writing its section, is done on local copies with the lock released. Code that comes
 * back to add a list therefore searches by name again first.
 */
#include "lists/phrases_list.h"

#include <mutex>
#include <utility>

#include "foundation/app/log.h"
#include "foundation/files/file_stamp.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/list_helpers.h"
#include "foundation/files/file_helpers.h"
#include "foundation/threads/shared_lists.h"

namespace halvorn {

namespace {

// Names and descriptions are the program's own texts, kept word for word.
const TBuiltInPhraseListInfo kBuiltInLists[kBuiltInPhraseListCount] = {
    {"{Sent Message ids}", pltStrings, 7,
     "This is a list of message ids that you have sent.  It is used to white list any messages "
     "that reference messages you sent.",
     false},
    {"{Approved Senders}", pltEmailAddress, 0,
     "This is a list of people who's mail you ALWAYS want to accept.", false},
    {"{Banned Senders}", pltEmailAddress, 14,
     "This is a list of people who's mail you NEVER want to accept.", false},
    {"{Approved Subject Lines}", pltStrings, 7,
     "Any message that has a subject line that is found in this list will always be accepted.",
     false},
    {"{Banned Subject Lines}", pltStrings, 3,
     "If you receive a message with from someone who is not an Approved Sender with a Subject "
     "Line in this list then the message will be rejected.",
     false},
    {"{Pornographic Keywords}", pltStrings, 0,
     "This is a list of phrases that have a sexual meaning and can be considered pornographic in "
     "nature, or are often found in pornographic advertising.\r\n"
     "They are crude phrases that one would not normally use when simply discussing subjects of a "
     "sexual or biological nature.",
     true},
    {"{Miscellaneous Keywords}", pltStrings, 0,
     "This is a list of phrases that are commonly found in Spam but are not found in other "
     "messages.  You can also add any phrase particular to yourself which you would like to "
     "screen.",
     false},
    {"{Sexual Word List}", pltStrings, 0,
     "This is a list of words that have a sexual meaning or refer to sexual body parts.  They are "
     "NOT necessarily crude or pornographic.",
     true},
    {"{Profanity List}", pltStrings, 0, "This is a list of swear words.", true},
    {"{Spam Checksums}", pltStrings, 14,
     "This is a list of email checksums which you have categorized as spam", false},
};

// Fills a new built-in list from the default-phrases file, when there is
// one (opening a settings file would create a missing one).
void LoadDefaultPhrases(TPhrases& list) {
  const std::string path = GetDefaultPhrasesFilePath();
  if (!GetFileStamp(path).Exists) return;
  try {
    TQuorIniFile defaults(path);
    list.LoadFromIni(defaults);
  } catch (const EQuorIniFileError& error) {
    // The error stops here, so GetBuiltInList goes on and adds the list: an unreadable defaults
    // file costs the phrases, not the list. Other kinds of exception pass through to the caller.
    Log("Phrases", "The default phrases of " + list.Name() + " cannot be read: " + error.what(), 3,
        true);
  }
}

TGlobalHolder<TPhrasesList> globalList;

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and must not be
// deleted. The range check also protects FFoundBuiltIn, whose callers test the index here before
// they use it.
const TBuiltInPhraseListInfo* BuiltInPhraseListInfo(int index) {
  if (index < 0 || index >= kBuiltInPhraseListCount) return nullptr;
  return &kBuiltInLists[index];
}

std::shared_ptr<TPhrasesList> GlobalPhrasesList() { return globalList.Get(); }

void SetGlobalPhrasesList(std::shared_ptr<TPhrasesList> list) { globalList.Set(std::move(list)); }

int TPhrasesList::Count() {
  TCriticalSectionGuard guard(FLock);
  return static_cast<int>(FItems.size());
}

// The range test and the read share one taking of the lock. An index from an earlier Count may be
// out of date by now, so callers must expect nullptr even inside a counted loop.
std::shared_ptr<TPhrases> TPhrasesList::Items(int index) {
  TCriticalSectionGuard guard(FLock);
  if (index < 0 || index >= static_cast<int>(FItems.size())) return nullptr;
  return FItems[static_cast<std::size_t>(index)];
}

// The caller gets its own vector and can walk it without the lock. Lists added or removed later do
// not show in it, and the lists in it stay alive as long as it does.
std::vector<std::shared_ptr<TPhrases>> TPhrasesList::Snapshot() {
  TCriticalSectionGuard guard(FLock);
  return FItems;
}

// Duplicates are recognised by object, not by name. Two different lists of the same name can both
// be in the set, and a search by name then finds the earlier one.
int TPhrasesList::Add(std::shared_ptr<TPhrases> list) {
  if (!list) return -1;
  TCriticalSectionGuard guard(FLock);
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] == list) return static_cast<int>(i);
  FItems.push_back(std::move(list));
  ++FItemChanges;
  return static_cast<int>(FItems.size()) - 1;
}

// The pointer is only compared, never followed. Since the set holds no null entries, nullptr
// simply gives -1.
int TPhrasesList::Remove(const TPhrases* list) {
  TCriticalSectionGuard guard(FLock);
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i].get() == list) {
      FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
      // The later lists have moved down one place, so noted places must expire. With A, B, C and A
      // removed, C sits at 1, and a place noted as 2 would lie past the end.
      ++FItemChanges;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The caller must hold FLock. The first match in the order of the set wins.
std::shared_ptr<TPhrases> TPhrasesList::FindListLocked(std::string_view name) {
  for (const auto& list : FItems)
    if (list->HasName(name)) return list;
  return nullptr;
}

std::shared_ptr<TPhrases> TPhrasesList::FindList(std::string_view name) {
  TCriticalSectionGuard guard(FLock);
  return FindListLocked(name);
}

void TPhrasesList::GetBuiltInLists(std::span<const int> indexes,
                                   std::span<std::shared_ptr<TPhrases>> lists) {
  bool missing = false;
  {
    TCriticalSectionGuard guard(FLock);
    const std::uint64_t names = TPhrases::NameChanges();
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      lists[i] = nullptr;
      // An index outside the table leaves nullptr and does not count as missing. For {1, 12, 2}
      // with only list 1 noted, the first pass fills place 0 and list 2 sets the flag. The second
      // pass then gets nullptr again for 12 and searches for list 2.
      if (BuiltInPhraseListInfo(indexes[i]) == nullptr) continue;
      const TFoundBuiltIn& found = FFoundBuiltIn[static_cast<std::size_t>(indexes[i])];
      if (found.Known && found.ItemChanges == FItemChanges && found.NameChanges == names)
        lists[i] = FItems[found.Index];
      else
        missing = true;
    }
  }
  // The lock is released by now, as it must be: GetBuiltInList takes it itself and may read a
  // file.
  if (!missing) return;
  for (std::size_t i = 0; i < indexes.size(); ++i)
    if (lists[i] == nullptr) lists[i] = GetBuiltInList(indexes[i]);
}

std::shared_ptr<TPhrases> TPhrasesList::GetBuiltInList(int index) {
  const TBuiltInPhraseListInfo* info = BuiltInPhraseListInfo(index);
  if (!info) return nullptr;
  {
    TCriticalSectionGuard guard(FLock);
    // The steps of every message ask for the same few lists: where a list
    // was found stays right until the set changes or any list is renamed.
    TFoundBuiltIn& found = FFoundBuiltIn[static_cast<std::size_t>(index)];
    // Read before the search, so that a rename during the search leaves an older count in the
    // noted place. The next call then searches again instead of relying on it.
    const std::uint64_t names = TPhrases::NameChanges();
    if (found.Known && found.ItemChanges == FItemChanges && found.NameChanges == names)
      return FItems[found.Index];
    for (std::size_t i = 0; i < FItems.size(); ++i) {
      if (!FItems[i]->HasName(info->Name)) continue;
      found = {i, FItemChanges, names, true};
      return FItems[i];
    }
  }
  // Made and filled outside the set's lock; another thread may have added
  // the list meanwhile, and then that one is the list.
  auto list = std::make_shared<TPhrases>();
  list->SetName(info->Name);
  list->SetOwner("Global");
  list->SetListType(info->Type);
  list->SetDaysToExpire(info->DaysToExpire);
  list->SetDescription(info->Description);
  if (info->FromDefaultPhrases) LoadDefaultPhrases(*list);
  TCriticalSectionGuard guard(FLock);
  // When another thread was quicker, its list is returned and the one made here is dropped, so
  // callers share one object.
  if (auto present = FindListLocked(info->Name)) return present;
  FItems.push_back(list);
  ++FItemChanges;
  return list;
}

std::string TPhrasesList::SectionNameLocked() {
  if (FSectionName.empty()) FSectionName = kPhrasesListSection;
  return FSectionName;
}

std::string TPhrasesList::SectionName() {
  TCriticalSectionGuard guard(FLock);
  return FSectionName;
}

void TPhrasesList::SaveToIni(TQuorIniFile& ini, const std::string& owner) {
  (void)owner;  // every list is written, see the header
  std::string section;
  std::vector<std::shared_ptr<TPhrases>> lists;
  {
    TCriticalSectionGuard guard(FLock);
    section = SectionNameLocked();
    lists = FItems;
  }
  // Old entries must go first. If the set shrank from five lists to four, "PhraseList4" would
  // otherwise stay behind and be loaded again.
  ini.EraseSection(section);
  std::vector<std::shared_ptr<TPhrases>> written;
  for (const auto& list : lists) {
    std::string name = list->Name();
    if (TrimText(name).empty() || SameText1252(name, section)) continue;
    // The number comes from the lists written so far, not from the place in the set. With the
    // second of three lists left out, the others become PhraseList0 and PhraseList1, without the
    // gap at which LoadFromIni would stop.
    ini.WriteString(section, "PhraseList" + std::to_string(written.size()), name);
    written.push_back(list);
  }
  for (const auto& list : written) list->SaveToIni(ini);
}

void TPhrasesList::LoadFromIni(TQuorIniFile& ini, const std::string& owner) {
  std::string section;
  {
    TCriticalSectionGuard guard(FLock);
    section = SectionNameLocked();
  }
  for (int n = 0;; ++n) {
    const std::string name = ini.ReadString(section, "PhraseList" + std::to_string(n), "");
    if (name.empty()) break;
    std::shared_ptr<TPhrases> list;
    {
      TCriticalSectionGuard guard(FLock);
      list = FindListLocked(name);
    }
    const bool isNew = !list;
    if (isNew) list = std::make_shared<TPhrases>();
    list->SetName(name);
    list->SetOwner(owner);
    list->LoadFromIni(ini);
    // A list that was already in the set has been reloaded in place, so membership and
    // FItemChanges stay untouched.
    if (!isNew) continue;
    TCriticalSectionGuard guard(FLock);
    // A list of that name made meanwhile (a built-in one asked for by
    // another thread) takes what was loaded, so the set holds it once.
    if (auto present = FindListLocked(name)) {
      present->Assign(*list);
    } else {
      FItems.push_back(std::move(list));
      ++FItemChanges;
    }
  }
}

void TPhrasesList::SetOnListRenamed(TListRenamedEvent handler) {
  TCriticalSectionGuard guard(FLock);
  FOnListRenamed = std::move(handler);
}

void TPhrasesList::ListRenamed(const std::string& newName, const std::string& oldName) {
  TListRenamedEvent handler;
  {
    TCriticalSectionGuard guard(FLock);
    // The handler is called through a copy after the lock is released, so it can use the set
    // itself without waiting for a lock its own thread holds.
    handler = FOnListRenamed;
  }
  if (handler) handler(newName, oldName);
}

}  // namespace halvorn
