/*
 * Answers MAPI calls from the plain values a test puts into TFakeMapiLibrary, so code that walks
 * profiles, stores, folders and address books runs without a real messaging system. LogonEx gives
 * a session, the session opens stores and address books, and these lead on to folders, messages
 * and tables. The objects share one library by reference: it logs their calls, decides which of
 * them fail, hands out entry ids and tracks buffers and logoffs. They also refer to the test's
 * profiles and stores in place, so the library must outlive them and those lists must not change
 * while they are in use.
 */
#include "support/mapi_fake.h"

#include <algorithm>
#include <functional>

namespace halvorn::test {

namespace {

constexpr TMapiResult kFakeCallFailed = 0x80004005;
constexpr TMapiResult kFakeNotFound = 0x8004010F;
// A warning, not a failure: the top bit is clear, as in any successful HRESULT. The values are
// handed out with it, so the buffer still has to be freed.
constexpr TMapiResult kFakeErrorsReturned = 0x00040380;
// The property type sits in the low 16 bits of a tag. A missing property keeps its upper half and
// takes this type: 0x3001001E comes back as 0x3001000A, so a caller comparing whole tags finds no
// match.
constexpr std::uint32_t kFakeErrorType = 0x000A;

TMapiPropValue FakeText(std::uint32_t tag, const std::string& text) {
  TMapiPropValue value;
  value.Tag = tag;
  value.Bytes = text;
  return value;
}

TMapiPropValue FakeLong(std::uint32_t tag, std::int32_t number) {
  TMapiPropValue value;
  value.Tag = tag;
  value.Long = number;
  return value;
}

// A table is a snapshot: it owns copies of its rows, so later changes to the test's folders or
// books do not show in a table already handed out.
class TFakeTable : public IMapiTable {
 public:
  TFakeTable(TFakeMapiLibrary& library, std::string name, std::vector<TMapiRow> rows)
      : FLibrary(library), FName(std::move(name)), FRows(std::move(rows)) {}

  TMapiResult SetColumns(const TMapiTagArray* columns, std::uint32_t) override {
    if (FLibrary.Record("SetColumns " + FName)) return kFakeCallFailed;
    if (columns == nullptr) return 0x80070057;
    // Each call replaces the earlier choice. An empty list still counts as a choice, and rows then
    // come back without values.
    FColumns = columns->Tags;
    FHasColumns = true;
    return 0;
  }
  TMapiResult GetRowCount(std::uint32_t, std::uint32_t* count) override {
    // Counts the whole table, wherever the read position stands.
    if (FLibrary.Record("GetRowCount " + FName)) return kFakeCallFailed;
    *count = static_cast<std::uint32_t>(FRows.size());
    return 0;
  }
  // Reads on from where the last call stopped. With 5 rows and a count of 2, successive calls give
  // 2, 2, 1 and then 0 rows; the end is an empty set with result 0, not an error, and that empty
  // set is a buffer to free too. A negative count also gives an empty set and moves nothing.
  TMapiResult QueryRows(std::int32_t count, std::uint32_t, TMapiRowSet** rows) override {
    *rows = nullptr;
    if (FLibrary.Record("QueryRows " + FName)) return kFakeCallFailed;
    auto* set = FLibrary.Made(new TMapiRowSet);
    for (std::int32_t i = 0; i < count && FPosition < FRows.size(); ++i, ++FPosition) {
      const TMapiRow& row = FRows[FPosition];
      if (!FHasColumns) {
        set->Rows.push_back(row);
        continue;
      }
      // With columns chosen, the values follow the order of the columns and not that of the stored
      // row, so value i always belongs to column i.
      TMapiRow limited;
      for (std::uint32_t tag : FColumns) {
        const auto found = std::find_if(row.Values.begin(), row.Values.end(),
                                        [tag](const TMapiPropValue& value) { return value.Tag == tag; });
        // A column the row lacks comes back as an error value.
        limited.Values.push_back(found != row.Values.end() ? *found
                                                           : FakeLong((tag & 0xFFFF0000u) | kFakeErrorType, 0));
      }
      set->Rows.push_back(std::move(limited));
    }
    *rows = set;
    return 0;
  }

 private:
  TFakeMapiLibrary& FLibrary;
  std::string FName;
  std::vector<TMapiRow> FRows;
  std::vector<std::uint32_t> FColumns;
  bool FHasColumns = false;
  std::size_t FPosition = 0;
};

// GetProps over a fixed list of values.
TMapiResult FakeProps(TFakeMapiLibrary& library, const std::vector<TMapiPropValue>& all, const TMapiTagArray* tags,
                      TMapiPropArray** values) {
  // Without tags every value is returned. With tags the result has one value per tag in the order
  // asked, so callers may index by position; one missing property turns the whole result into the
  // warning but leaves the found values intact.
  auto* array = library.Made(new TMapiPropArray);
  TMapiResult result = 0;
  if (tags == nullptr) {
    array->Values = all;
  } else {
    for (std::uint32_t tag : tags->Tags) {
      const auto found = std::find_if(all.begin(), all.end(), [tag](const TMapiPropValue& v) { return v.Tag == tag; });
      if (found != all.end()) {
        array->Values.push_back(*found);
      } else {
        // Here the error value carries the reason, while a table's missing column carries 0. The
        // cast keeps the bits, so 0x8004010F reads as a negative Long.
        array->Values.push_back(FakeLong((tag & 0xFFFF0000u) | kFakeErrorType, static_cast<std::int32_t>(kFakeNotFound)));
        result = kFakeErrorsReturned;
      }
    }
  }
  *values = array;
  return result;
}

// Refers to the message inside its folder's Messages rather than copying it, so that vector must
// not be resized while this object is in use.
class TFakeMessage : public IMapiMessage {
 public:
  TFakeMessage(TFakeMapiLibrary& library, const TFakeMapiMessage& message) : FLibrary(library), FMessage(message) {}
  TMapiResult GetProps(const TMapiTagArray* tags, std::uint32_t, TMapiPropArray** values) override {
    *values = nullptr;
    if (FLibrary.Record("GetProps message")) return kFakeCallFailed;
    std::vector<TMapiPropValue> all;
    // A message without headers has no properties at all: asking for the headers then gives an
    // error value and the warning, not a failed call.
    if (FMessage.HasHeaders) all.push_back(FakeText(kPrTransportMessageHeaders, FMessage.Headers));
    return FakeProps(FLibrary, all, tags, values);
  }
  TMapiResult GetRecipientTable(std::uint32_t, std::shared_ptr<IMapiTable>* table) override {
    if (FLibrary.Record("GetRecipientTable")) return kFakeCallFailed;
    std::vector<TMapiRow> rows;
    // The pair holds the type first and the address second. The address also serves as the display
    // name.
    for (const auto& [type, address] : FMessage.Recipients)
      rows.push_back({{FakeText(kPrDisplayName, address), FakeText(kPrAddrType, type),
                       FakeText(kPrEmailAddress, address)}});
    *table = std::make_shared<TFakeTable>(FLibrary, "recipients", std::move(rows));
    return 0;
  }

 private:
  TFakeMapiLibrary& FLibrary;
  const TFakeMapiMessage& FMessage;
};

class TFakeFolder : public IMapiFolder {
 public:
  TFakeFolder(TFakeMapiLibrary& library, std::shared_ptr<TFakeMapiFolder> folder)
      : FLibrary(library), FFolder(std::move(folder)) {}

  TMapiResult GetProps(const TMapiTagArray* tags, std::uint32_t, TMapiPropArray** values) override {
    *values = nullptr;
    if (FLibrary.Record("GetProps " + FFolder->Name)) return kFakeCallFailed;
    std::vector<TMapiPropValue> all;
    // An unnamed folder leaves the property out instead of giving an empty text, which lets a test
    // tell the two cases apart.
    if (FFolder->HasName) all.push_back(FakeText(kPrDisplayName, FFolder->Name));
    all.push_back(FakeLong(kPrObjectType, 3));
    return FakeProps(FLibrary, all, tags, values);
  }
  TMapiResult GetContentsTable(std::uint32_t, std::shared_ptr<IMapiTable>* table) override {
    if (FLibrary.Record("GetContentsTable " + FFolder->Name)) return kFakeCallFailed;
    std::vector<TMapiRow> rows;
    // Listing a message is what gives it an entry id; before that OpenEntry cannot find it. The
    // object type comes from the test's value, so a row can claim to be something other than a
    // message.
    for (const TFakeMapiMessage& message : FFolder->Messages)
      rows.push_back({{FakeLong(kPrObjectType, static_cast<std::int32_t>(message.ObjectType)),
                       FakeText(kPrEntryId, FLibrary.IdOf(&message))}});
    *table = std::make_shared<TFakeTable>(FLibrary, "contents " + FFolder->Name, std::move(rows));
    return 0;
  }
  TMapiResult GetHierarchyTable(std::uint32_t flags, std::shared_ptr<IMapiTable>* table) override {
    if (FLibrary.Record("GetHierarchyTable " + FFolder->Name)) return kFakeCallFailed;
    std::vector<TMapiRow> rows;
    // A std::function because the lambda calls itself. It lists each parent before its children
    // and leaves out the starting folder. For a root with A (holding A1) and B, kConvenientDepth
    // gives A, A1, B; without the flag only A and B are listed.
    const std::function<void(const TFakeMapiFolder&)> list = [&](const TFakeMapiFolder& folder) {
      for (const auto& child : folder.Children) {
        TMapiRow row{{FakeText(kPrEntryId, FLibrary.IdOf(child)), FakeLong(kPrObjectType, 3)}};
        if (child->HasName) row.Values.push_back(FakeText(kPrDisplayName, child->Name));
        rows.push_back(std::move(row));
        if (flags & kConvenientDepth) list(*child);
      }
    };
    list(*FFolder);
    *table = std::make_shared<TFakeTable>(FLibrary, "hierarchy " + FFolder->Name, std::move(rows));
    return 0;
  }
  TMapiResult OpenEntry(const std::string& entryId, std::string_view, std::uint32_t, std::uint32_t* objectType,
                        std::shared_ptr<IMapiObject>* object) override;

 private:
  TFakeMapiLibrary& FLibrary;
  std::shared_ptr<TFakeMapiFolder> FFolder;
};

TMapiResult TFakeFolder::OpenEntry(const std::string& entryId, std::string_view, std::uint32_t,
                                   std::uint32_t* objectType, std::shared_ptr<IMapiObject>* object) {
  // The id is looked up before the call is recorded, since the recorded name depends on what it
  // finds. Folder ids begin with F and message ids with M, so the two lookups cannot both match.
  // Any id the library has handed out is accepted, not just those below this folder.
  object->reset();
  if (const auto folder = FLibrary.FolderOf(entryId)) {
    if (FLibrary.Record("OpenEntry " + folder->Name)) return kFakeCallFailed;
    *objectType = 3;
    *object = std::make_shared<TFakeFolder>(FLibrary, folder);
    return 0;
  }
  if (const TFakeMapiMessage* message = FLibrary.MessageOf(entryId)) {
    if (FLibrary.Record("OpenEntry message")) return kFakeCallFailed;
    *objectType = 5;
    *object = std::make_shared<TFakeMessage>(FLibrary, *message);
    return 0;
  }
  // The answer of Record is dropped here because the call fails either way; it runs only to log
  // the attempt.
  FLibrary.Record("OpenEntry unknown");
  return kFakeNotFound;
}

class TFakeStore : public IMapiMsgStore {
 public:
  TFakeStore(TFakeMapiLibrary& library, const TFakeMapiStore& store) : FLibrary(library), FStore(store) {}
  TMapiResult GetProps(const TMapiTagArray* tags, std::uint32_t, TMapiPropArray** values) override {
    *values = nullptr;
    if (FLibrary.Record("GetProps " + FStore.Name)) return kFakeCallFailed;
    std::vector<TMapiPropValue> all{FakeText(kPrDisplayName, FStore.Name)};
    // A store without a root omits the property, so a caller asking for it gets an error value in
    // its place. Making the id here also registers the root, which OpenEntry needs.
    if (FStore.Root) all.push_back(FakeText(kPrIpmSubtreeEntryId, FLibrary.IdOf(FStore.Root)));
    return FakeProps(FLibrary, all, tags, values);
  }
  TMapiResult OpenEntry(const std::string& entryId, std::string_view, std::uint32_t, std::uint32_t* objectType,
                        std::shared_ptr<IMapiObject>* object) override {
    object->reset();
    // Only folders open through the store; a message id is answered as not found and logged as
    // "unknown".
    const auto folder = FLibrary.FolderOf(entryId);
    if (FLibrary.Record("OpenEntry " + (folder ? folder->Name : std::string("unknown")))) return kFakeCallFailed;
    if (!folder) return kFakeNotFound;
    *objectType = 3;
    *object = std::make_shared<TFakeFolder>(FLibrary, folder);
    return 0;
  }

 private:
  TFakeMapiLibrary& FLibrary;
  const TFakeMapiStore& FStore;
};

class TFakeAbContainer : public IMapiAbContainer {
 public:
  TFakeAbContainer(TFakeMapiLibrary& library, std::string name) : FLibrary(library), FName(std::move(name)) {}
  TMapiResult GetProps(const TMapiTagArray* tags, std::uint32_t, TMapiPropArray** values) override {
    *values = nullptr;
    if (FLibrary.Record("GetProps " + FName)) return kFakeCallFailed;
    return FakeProps(FLibrary, {FakeText(kPrDisplayName, FName)}, tags, values);
  }
  TMapiResult GetContentsTable(std::uint32_t, std::shared_ptr<IMapiTable>* table) override {
    if (FLibrary.Record("GetContentsTable " + FName)) return kFakeCallFailed;
    std::vector<TMapiRow> rows;
    // Indexing the map would add an empty book for an unknown name. The session checks that the
    // book exists before it makes a container, so this finds a real entry.
    for (const std::string& address : FLibrary.Books[FName]) {
      TMapiRow row{{FakeText(kPrDisplayName, "Entry")}};
      // An entry without an address lacks the column altogether; once columns are chosen it shows
      // as an error value.
      if (!address.empty()) row.Values.push_back(FakeText(kPrEmailAddress, address));
      rows.push_back(std::move(row));
    }
    *table = std::make_shared<TFakeTable>(FLibrary, "book " + FName, std::move(rows));
    return 0;
  }
  // Address books are flat here: this and OpenEntry below fail at once, without being logged and
  // without touching the output pointers.
  TMapiResult GetHierarchyTable(std::uint32_t, std::shared_ptr<IMapiTable>*) override { return kFakeCallFailed; }
  TMapiResult OpenEntry(const std::string&, std::string_view, std::uint32_t, std::uint32_t*,
                        std::shared_ptr<IMapiObject>*) override {
    return kFakeCallFailed;
  }

 private:
  TFakeMapiLibrary& FLibrary;
  std::string FName;
};

class TFakeAddrBook : public IMapiAddrBook {
 public:
  TFakeAddrBook(TFakeMapiLibrary& library, const TFakeMapiProfile& profile) : FLibrary(library), FProfile(profile) {}
  TMapiResult GetSearchPath(std::uint32_t, TMapiRowSet** rows) override {
    *rows = nullptr;
    if (FLibrary.Record("GetSearchPath " + FProfile.Name)) return kFakeCallFailed;
    auto* set = FLibrary.Made(new TMapiRowSet);
    // The id is the book's name behind "B:", which the session's OpenEntry takes apart again. A
    // name missing from Books is still listed here, and opening it then gives not found.
    for (const std::string& book : FProfile.SearchPath)
      set->Rows.push_back({{FakeText(kPrEntryId, "B:" + book), FakeText(kPrDisplayName, book)}});
    *rows = set;
    return 0;
  }

 private:
  TFakeMapiLibrary& FLibrary;
  const TFakeMapiProfile& FProfile;
};

// The number identifies this logon in the library's logoff counts. It is needed because one
// profile can be logged on several times.
class TFakeSession : public IMapiSession {
 public:
  TFakeSession(TFakeMapiLibrary& library, const TFakeMapiProfile& profile, int number)
      : FLibrary(library), FProfile(profile), FNumber(number) {}
  TMapiResult GetMsgStoresTable(std::uint32_t, std::shared_ptr<IMapiTable>* table) override {
    if (FLibrary.Record("GetMsgStoresTable " + FProfile.Name)) return kFakeCallFailed;
    std::vector<TMapiRow> rows;
    for (std::size_t i = 0; i < FProfile.Stores.size(); ++i)
      rows.push_back({{FakeText(kPrEntryId, "S" + std::to_string(i)), FakeText(kPrDisplayName, FProfile.Stores[i].Name)}});
    *table = std::make_shared<TFakeTable>(FLibrary, "stores " + FProfile.Name, std::move(rows));
    return 0;
  }
  TMapiResult OpenMsgStore(std::uintptr_t, const std::string& entryId, std::string_view, std::uint32_t,
                           std::shared_ptr<IMapiMsgStore>* store) override {
    store->reset();
    // Store ids are "S" and the position in the profile, so "S1" gives index 1. An id shorter than
    // two characters is given an index past the end and ends as not found. Longer ids must have
    // digits after the first character, since std::stoul throws on anything else.
    const std::size_t index = entryId.size() > 1 ? std::stoul(entryId.substr(1)) : FProfile.Stores.size();
    // This comes before Record because the logged name is read from the store; an id out of range
    // therefore leaves no trace in Calls.
    if (index >= FProfile.Stores.size()) return kFakeNotFound;
    if (FLibrary.Record("OpenMsgStore " + FProfile.Stores[index].Name)) return kFakeCallFailed;
    *store = std::make_shared<TFakeStore>(FLibrary, FProfile.Stores[index]);
    return 0;
  }
  TMapiResult OpenAddressBook(std::uintptr_t, std::string_view, std::uint32_t,
                              std::shared_ptr<IMapiAddrBook>* book) override {
    book->reset();
    if (FLibrary.Record("OpenAddressBook " + FProfile.Name)) return kFakeCallFailed;
    *book = std::make_shared<TFakeAddrBook>(FLibrary, FProfile);
    return 0;
  }
  TMapiResult OpenEntry(const std::string& entryId, std::string_view, std::uint32_t, std::uint32_t* objectType,
                        std::shared_ptr<IMapiObject>* object) override {
    object->reset();
    // An id without the "B:" prefix gives an empty name, which is still logged and then answered
    // as not found.
    const std::string name = entryId.rfind("B:", 0) == 0 ? entryId.substr(2) : std::string();
    if (FLibrary.Record("OpenEntry " + name)) return kFakeCallFailed;
    if (name.empty() || FLibrary.Books.count(name) == 0) return kFakeNotFound;
    *objectType = 4;
    *object = std::make_shared<TFakeAbContainer>(FLibrary, name);
    return 0;
  }
  TMapiResult Logoff(std::uintptr_t, std::uint32_t, std::uint32_t) override {
    // Naming a logoff in Fail has no effect: the result is ignored and the logoff is counted
    // regardless. The session object keeps working afterwards.
    FLibrary.Record("Logoff " + FProfile.Name);
    FLibrary.LoggedOff(FNumber);
    return 0;
  }

 private:
  TFakeMapiLibrary& FLibrary;
  const TFakeMapiProfile& FProfile;
  int FNumber;
};

class TFakeProfAdmin : public IMapiProfAdmin {
 public:
  explicit TFakeProfAdmin(TFakeMapiLibrary& library) : FLibrary(library) {}
  TMapiResult GetProfileTable(std::uint32_t, std::shared_ptr<IMapiTable>* table) override {
    if (FLibrary.Record("GetProfileTable")) return kFakeCallFailed;
    std::vector<TMapiRow> rows;
    for (const TFakeMapiProfile& profile : FLibrary.Profiles) rows.push_back({{FakeText(kPrDisplayName, profile.Name)}});
    *table = std::make_shared<TFakeTable>(FLibrary, "profiles", std::move(rows));
    return 0;
  }

 private:
  TFakeMapiLibrary& FLibrary;
};

}  // namespace

TFakeMapiFolder& TFakeMapiFolder::Add(const std::string& name) {
  Children.push_back(std::make_shared<TFakeMapiFolder>());
  Children.back()->Name = name;
  // The reference stays valid when more children are added, because the vector holds shared
  // pointers and the folders themselves do not move.
  return *Children.back();
}

// Buffers never handed back are deleted here. Leftovers has to be read before this, while the
// library still exists.
TFakeMapiLibrary::~TFakeMapiLibrary() {
  for (TMapiBuffer* buffer : FLive) delete buffer;
}

// Lists only counts that are not zero, for example "live buffers 2, bad logoffs 1", so a test can
// compare the text with an empty one and see the reason on failure.
std::string TFakeMapiLibrary::Leftovers() const {
  std::string out;
  const auto add = [&out](const char* what, int count) {
    if (count != 0)
      out += std::string(out.empty() ? "" : ", ") + what + " " + std::to_string(count);
  };
  add("live buffers", LiveBuffers());
  add("bad frees", BadFrees);
  add("sessions open", SessionsOpen());
  add("bad logoffs", BadLogoffs);
  add("calls uninitialised", CallsUninitialised);
  return out;
}

// Checks each session by number, because subtracting Logoffs from SessionsOpened would hide
// mistakes: with two sessions and the first logged off twice the difference is 0, yet one is still
// open.
int TFakeMapiLibrary::SessionsOpen() const {
  int open = 0;
  for (int i = 1; i <= SessionsOpened; ++i) {
    const auto found = FSessionLogoffs.find(i);
    if (found == FSessionLogoffs.end() || found->second == 0) ++open;
  }
  return open;
}

bool TFakeMapiLibrary::Load() {
  // Load, Free, Initialize and Uninitialize write to Calls directly instead of through Record, as
  // they may rightly run before initialisation or after it ends. Fail therefore does not reach
  // them; Present and InitializeResult steer them instead.
  Calls.push_back("Load");
  if (!Present) return false;
  ++References;
  return true;
}

void TFakeMapiLibrary::Free() {
  Calls.push_back("Free");
  // A surplus Free is logged but never takes the count below zero, so a later Load still leaves
  // the library loaded.
  if (References > 0) --References;
}

bool TFakeMapiLibrary::HasEntryPoint(std::string_view name) {
  return References > 0 && MissingEntryPoints.count(std::string(name)) == 0;
}

TMapiResult TFakeMapiLibrary::Initialize(void*) {
  Calls.push_back("Initialize");
  ++Initialisations;
  // A flag and not a counter: one Uninitialize ends the state however many times Initialize ran,
  // and a failing Initialize clears it as well.
  FInitialised = InitializeResult == 0;
  return InitializeResult;
}

void TFakeMapiLibrary::Uninitialize() {
  Calls.push_back("Uninitialize");
  ++Uninitialisations;
  FInitialised = false;
}

TMapiResult TFakeMapiLibrary::LogonEx(std::uintptr_t, const std::string& profile, const std::string&,
                                      std::uint32_t flags, std::shared_ptr<IMapiSession>* session) {
  session->reset();
  if (Record("LogonEx " + profile)) return 0x80040111;
  // The flags must match exactly; an extra bit is refused just like a missing one. The call is
  // already logged by then, but no session is counted.
  if (flags != kMapiLogonFlags) return 0x80040106;
  const auto found = std::find_if(Profiles.begin(), Profiles.end(),
                                  [&profile](const TFakeMapiProfile& p) { return p.Name == profile; });
  if (found == Profiles.end()) return 0x80040111;
  // Counted first, so session numbers start at 1, the range SessionsOpen walks. The zero entry
  // marks this session as not yet logged off.
  ++SessionsOpened;
  FSessionLogoffs[SessionsOpened] = 0;
  *session = std::make_shared<TFakeSession>(*this, *found, SessionsOpened);
  return 0;
}

TMapiResult TFakeMapiLibrary::AllocateBuffer(std::size_t count, TMapiTagArray** buffer) {
  *buffer = nullptr;
  if (Record("AllocateBuffer")) return 0x8007000E;
  *buffer = Made(new TMapiTagArray);
  (*buffer)->Tags.assign(count, 0);
  return 0;
}

TMapiResult TFakeMapiLibrary::FreeBuffer(TMapiBuffer* buffer) {
  // Only logged: freeing cannot be made to fail through Fail. A null buffer is accepted and
  // changes no count.
  Record("FreeBuffer");
  if (buffer == nullptr) return 0;
  // The pointer is looked up by address before anything is deleted. One that is not live, such as
  // a buffer already freed, is counted as a bad free and never dereferenced.
  if (FLive.erase(buffer) == 0) {
    ++BadFrees;
    return 0x80070057;
  }
  delete buffer;
  ++BuffersTakenBack;
  return 0;
}

TMapiResult TFakeMapiLibrary::AdminProfiles(std::uint32_t, std::shared_ptr<IMapiProfAdmin>* admin) {
  admin->reset();
  if (Record("AdminProfiles")) return kFakeCallFailed;
  *admin = std::make_shared<TFakeProfAdmin>(*this);
  return 0;
}

// A call made while uninitialised is counted but still carried out. Fail is matched against the
// whole text, object name included, so "GetProps message" does not affect "GetProps Inbox".
bool TFakeMapiLibrary::Record(const std::string& call) {
  Calls.push_back(call);
  if (!FInitialised) ++CallsUninitialised;
  return Fail.count(call) != 0;
}

// A folder keeps the id from its first listing, so ids from different tables agree. Entries are
// never removed, which makes the map's size a fresh number each time: F0, F1 and so on. The map
// shares ownership, so a listed folder lives as long as the library.
std::string TFakeMapiLibrary::IdOf(const std::shared_ptr<TFakeMapiFolder>& folder) {
  for (const auto& [id, known] : FFolders)
    if (known == folder) return id;
  const std::string id = "F" + std::to_string(FFolders.size());
  FFolders[id] = folder;
  return id;
}

std::shared_ptr<TFakeMapiFolder> TFakeMapiLibrary::FolderOf(const std::string& id) const {
  const auto found = FFolders.find(id);
  return found != FFolders.end() ? found->second : nullptr;
}

// Messages are known by their address alone and are not owned. The folder's Messages must stay in
// place after listing, or the stored pointer no longer leads to the message.
std::string TFakeMapiLibrary::IdOf(const TFakeMapiMessage* message) {
  for (const auto& [id, known] : FMessages)
    if (known == message) return id;
  const std::string id = "M" + std::to_string(FMessages.size());
  FMessages[id] = message;
  return id;
}

const TFakeMapiMessage* TFakeMapiLibrary::MessageOf(const std::string& id) const {
  const auto found = FMessages.find(id);
  return found != FMessages.end() ? found->second : nullptr;
}

void TFakeMapiLibrary::LoggedOff(int session) {
  ++Logoffs;
  // Counts per session, so only the second and later logoffs of the same one are bad: three
  // logoffs of session 1 add 3 to Logoffs and 2 to BadLogoffs.
  int& count = FSessionLogoffs[session];
  if (++count > 1) ++BadLogoffs;
}

}  // namespace halvorn::test
