#include "addressbooks/mapi_binding.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "foundation/log/log_sink.h"
#include "platform/foreign_programs.h"

namespace halvorn {

namespace {

struct TMapiCodeName {
  std::uint32_t Code;
  const char* Name;
};

// The published values of the MAPI result codes and of the generic COM codes
// MAPI answers with.
constexpr TMapiCodeName kMapiCodeNames[] = {
    {0x00000000, "NOERROR"},
    {0x00000001, "S_FALSE"},
    {0x00040203, "MAPI_W_NO_SERVICE"},
    {0x00040380, "MAPI_W_ERRORS_RETURNED"},
    {0x00040481, "MAPI_W_POSITION_CHANGED"},
    {0x00040482, "MAPI_W_APPROX_COUNT"},
    {0x00040580, "MAPI_W_CANCEL_MESSAGE"},
    {0x00040680, "MAPI_W_PARTIAL_COMPLETION"},
    {0x80004001, "E_NOTIMPL"},
    {0x80004002, "MAPI_E_INTERFACE_NOT_SUPPORTED"},
    {0x80004003, "E_POINTER"},
    {0x80004004, "E_ABORT"},
    {0x80004005, "MAPI_E_CALL_FAILED"},
    {0x8000FFFF, "E_UNEXPECTED"},
    {0x80070006, "E_HANDLE"},
    {0x8007000E, "MAPI_E_NOT_ENOUGH_MEMORY"},
    {0x80070057, "MAPI_E_INVALID_PARAMETER"},
    {0x80070005, "MAPI_E_NO_ACCESS"},
    {0x80040102, "MAPI_E_NO_SUPPORT"},
    {0x80040103, "MAPI_E_BAD_CHARWIDTH"},
    {0x80040105, "MAPI_E_STRING_TOO_LONG"},
    {0x80040106, "MAPI_E_UNKNOWN_FLAGS"},
    {0x80040107, "MAPI_E_INVALID_ENTRYID"},
    {0x80040108, "MAPI_E_INVALID_OBJECT"},
    {0x80040109, "MAPI_E_OBJECT_CHANGED"},
    {0x8004010A, "MAPI_E_OBJECT_DELETED"},
    {0x8004010B, "MAPI_E_BUSY"},
    {0x8004010D, "MAPI_E_NOT_ENOUGH_DISK"},
    {0x8004010E, "MAPI_E_NOT_ENOUGH_RESOURCES"},
    {0x8004010F, "MAPI_E_NOT_FOUND"},
    {0x80040110, "MAPI_E_VERSION"},
    {0x80040111, "MAPI_E_LOGON_FAILED"},
    {0x80040112, "MAPI_E_SESSION_LIMIT"},
    {0x80040113, "MAPI_E_USER_CANCEL"},
    {0x80040114, "MAPI_E_UNABLE_TO_ABORT"},
    {0x80040115, "MAPI_E_NETWORK_ERROR"},
    {0x80040116, "MAPI_E_DISK_ERROR"},
    {0x80040117, "MAPI_E_TOO_COMPLEX"},
    {0x80040118, "MAPI_E_BAD_COLUMN"},
    {0x80040119, "MAPI_E_EXTENDED_ERROR"},
    {0x8004011A, "MAPI_E_COMPUTED"},
    {0x8004011B, "MAPI_E_CORRUPT_DATA"},
    {0x8004011C, "MAPI_E_UNCONFIGURED"},
    {0x8004011D, "MAPI_E_FAILONEPROVIDER"},
    {0x8004011E, "MAPI_E_UNKNOWN_CPID"},
    {0x8004011F, "MAPI_E_UNKNOWN_LCID"},
    {0x80040120, "MAPI_E_PASSWORD_CHANGE_REQUIRED"},
    {0x80040121, "MAPI_E_PASSWORD_EXPIRED"},
    {0x80040122, "MAPI_E_INVALID_WORKSTATION_ACCOUNT"},
    {0x80040123, "MAPI_E_INVALID_ACCESS_TIME"},
    {0x80040124, "MAPI_E_ACCOUNT_DISABLED"},
    {0x80040200, "MAPI_E_END_OF_SESSION"},
    {0x80040201, "MAPI_E_UNKNOWN_ENTRYID"},
    {0x80040202, "MAPI_E_MISSING_REQUIRED_COLUMN"},
    {0x80040301, "MAPI_E_BAD_VALUE"},
    {0x80040302, "MAPI_E_INVALID_TYPE"},
    {0x80040303, "MAPI_E_TYPE_NO_SUPPORT"},
    {0x80040304, "MAPI_E_UNEXPECTED_TYPE"},
    {0x80040305, "MAPI_E_TOO_BIG"},
    {0x80040306, "MAPI_E_DECLINE_COPY"},
    {0x80040307, "MAPI_E_UNEXPECTED_ID"},
    {0x80040400, "MAPI_E_UNABLE_TO_COMPLETE"},
    {0x80040401, "MAPI_E_TIMEOUT"},
    {0x80040402, "MAPI_E_TABLE_EMPTY"},
    {0x80040403, "MAPI_E_TABLE_TOO_BIG"},
    {0x80040405, "MAPI_E_INVALID_BOOKMARK"},
    {0x80040500, "MAPI_E_WAIT"},
    {0x80040501, "MAPI_E_CANCEL"},
    {0x80040502, "MAPI_E_NOT_ME"},
    {0x80040600, "MAPI_E_CORRUPT_STORE"},
    {0x80040601, "MAPI_E_NOT_IN_QUEUE"},
    {0x80040602, "MAPI_E_NO_SUPPRESS"},
    {0x80040604, "MAPI_E_COLLISION"},
    {0x80040605, "MAPI_E_NOT_INITIALIZED"},
    {0x80040606, "MAPI_E_NON_STANDARD"},
    {0x80040607, "MAPI_E_NO_RECIPIENTS"},
    {0x80040608, "MAPI_E_SUBMITTED"},
    {0x80040609, "MAPI_E_HAS_FOLDERS"},
    {0x8004060A, "MAPI_E_HAS_MESSAGES"},
    {0x8004060B, "MAPI_E_FOLDER_CYCLE"},
    {0x80040700, "MAPI_E_AMBIGUOUS_RECIP"},
};

std::string MapiCodeHex(std::uint32_t code) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(code));
  return digits;
}

}  // namespace

bool MapiResultName(std::uint32_t code, std::string& text) {
  for (const TMapiCodeName& entry : kMapiCodeNames) {
    if (entry.Code == code) {
      text = entry.Name;
      return true;
    }
  }
  text = "Unknown 0x" + MapiCodeHex(code);
  return false;
}

bool CheckMapiResult(const std::string& context, std::uint32_t code, int severity) {
  if (code == kMapiSuccess || code == kMapiWErrorsReturned) return false;
  std::string name;
  const std::string text = MapiResultName(code, name) ? context + " failed with " + name
                                                      : context + " failed with 0x" + MapiCodeHex(code);
  if (severity > 9) throw EMapiError(text, code);
  Log("AddressBook", text, static_cast<std::uint8_t>(severity), true);
  return true;
}

bool IsOutlookDefaultMailClient() {
  const auto registry = platform::LoadForeignRegistry(platform::TForeignHive::LocalMachine);
  if (registry == nullptr) return false;
  const std::string key = platform::MachineKeyPath(*registry, "SOFTWARE\\Clients\\Mail");
  std::string value;
  if (!registry->KeyExists(key) || !registry->ReadString(key, "", value)) return false;
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return value.find("outlook") != std::string::npos;
}


// ---------------------------------------------------------------------------
// The library

namespace {

constexpr const char* kMapiLog = "AddressBook";
constexpr const char* kMapiNotInitialised = "Forgot to call MAPIInitialize";

// The program's provider: Linux has no messaging library, so nothing loads.
class TAbsentMapiLibrary : public IMapiLibrary {
 public:
  bool IsLoaded() override { return false; }
  bool Load() override { return false; }
  void Free() override {}
  bool HasEntryPoint(std::string_view) override { return false; }
  TMapiResult Initialize(void*) override { return kMapiECallFailed; }
  void Uninitialize() override {}
  TMapiResult LogonEx(std::uintptr_t, const std::string&, const std::string&, std::uint32_t,
                      std::shared_ptr<IMapiSession>*) override {
    return kMapiECallFailed;
  }
  TMapiResult AllocateBuffer(std::size_t, TMapiTagArray**) override { return kMapiECallFailed; }
  TMapiResult FreeBuffer(TMapiBuffer*) override { return kMapiECallFailed; }
  TMapiResult AdminProfiles(std::uint32_t, std::shared_ptr<IMapiProfAdmin>*) override { return kMapiECallFailed; }
};

struct TMapiBinding {
  std::shared_ptr<IMapiLibrary> Library = std::make_shared<TAbsentMapiLibrary>();
  // Entry points found so far (0 not looked up, 1 present); forgotten when
  // the library is uninitialised.
  int LogonEx = 0, AllocateBuffer = 0, FreeBuffer = 0, AdminProfiles = 0;

  void ForgetEntryPoints() { LogonEx = AllocateBuffer = FreeBuffer = AdminProfiles = 0; }

  // At program end a library still loaded is uninitialised and let go of.
  ~TMapiBinding() {
    if (Library && Library->IsLoaded() && Library->HasEntryPoint("MAPIUninitialize")) {
      Library->Uninitialize();
      Library->Free();
    }
  }
};

TMapiBinding& Binding() {
  static TMapiBinding binding;
  return binding;
}

std::string MissingEntryPoint(const std::string& name) { return "Entrypoint " + name + " not found in mapi32.dll"; }

// Checks that the library is loaded and has the entry point (cached in
// `found`); raises otherwise.
IMapiLibrary& BoundEntryPoint(const char* name, int& found) {
  IMapiLibrary& library = MapiLibrary();
  if (!library.IsLoaded()) throw std::runtime_error(kMapiNotInitialised);
  if (found == 0) {
    if (!library.HasEntryPoint(name)) throw std::runtime_error(MissingEntryPoint(name));
    found = 1;
  }
  return library;
}

}  // namespace

void SetMapiLibrary(std::shared_ptr<IMapiLibrary> library) {
  TMapiBinding& binding = Binding();
  binding.Library = library ? std::move(library) : std::make_shared<TAbsentMapiLibrary>();
  binding.ForgetEntryPoints();
}

IMapiLibrary& MapiLibrary() { return *Binding().Library; }

bool MapiReachable() {
  IMapiLibrary& library = MapiLibrary();
  if (library.IsLoaded()) return true;
  if (!library.Load()) return false;
  library.Free();
  return true;
}

int MapiLoadAndInitialize(void* parameter) {
  IMapiLibrary& library = MapiLibrary();
  if (library.IsLoaded()) return 0;
  bool loaded = false;
  try {
    if (!library.Load()) throw std::runtime_error("mapi32.dll not reachable");
    loaded = true;
    if (!library.HasEntryPoint("MAPIInitialize")) throw std::runtime_error(MissingEntryPoint("MAPIInitialize"));
    const TMapiResult result = library.Initialize(parameter);
    if (result != 0) library.Free();
    return static_cast<int>(result);
  } catch (const std::exception& e) {
    Log(kMapiLog, e.what(), 5, true);
    if (loaded) library.Free();
    return 1;
  }
}

void MapiUninitializeAndFree() {
  IMapiLibrary& library = MapiLibrary();
  if (!library.IsLoaded()) throw std::runtime_error(kMapiNotInitialised);
  if (!library.HasEntryPoint("MAPIUninitialize")) throw std::runtime_error(MissingEntryPoint("MAPIUninitialize"));
  library.Uninitialize();
  Binding().ForgetEntryPoints();
  library.Free();
}

TMapiResult MapiLogonEx(std::uintptr_t uiParam, const std::string& profile, const std::string& password,
                        std::uint32_t flags, std::shared_ptr<IMapiSession>& session) {
  session.reset();
  return BoundEntryPoint("MAPILogonEx", Binding().LogonEx).LogonEx(uiParam, profile, password, flags, &session);
}

TMapiResult MapiAllocateBuffer(std::size_t count, TMapiTagArray*& buffer) {
  buffer = nullptr;
  return BoundEntryPoint("MAPIAllocateBuffer", Binding().AllocateBuffer).AllocateBuffer(count, &buffer);
}

TMapiResult MapiFreeBuffer(TMapiBuffer* buffer) {
  return BoundEntryPoint("MAPIFreeBuffer", Binding().FreeBuffer).FreeBuffer(buffer);
}

TMapiResult MapiAdminProfiles(std::uint32_t flags, std::shared_ptr<IMapiProfAdmin>& admin) {
  admin.reset();
  return BoundEntryPoint("MAPIAdminProfiles", Binding().AdminProfiles).AdminProfiles(flags, &admin);
}

void MapiReleaseBuffer(TMapiBuffer* buffer) {
  try {
    CheckMapiResult("MAPIFreeBuffer", MapiFreeBuffer(buffer), 9);
  } catch (const std::exception& e) {
    Log(kMapiLog, std::string("A buffer was not handed back: ") + e.what(), 5, true);
  }
}

void MapiMakeTagArray(const std::vector<std::uint32_t>& tags, TMapiBufferHolder<TMapiTagArray>& holder) {
  CheckMapiResult("MAPIAllocateBuffer", MapiAllocateBuffer(tags.size(), holder.Out()), 10);
  if (!holder) throw EMapiError("MAPIAllocateBuffer gave no buffer", kMapiENotEnoughMemory);
  holder->Tags = tags;
}

// ---------------------------------------------------------------------------
// Walks

namespace {

const TMapiPropValue* MapiRowValue(const TMapiRow& row, std::uint32_t tag) {
  int index = -1;
  return FindPropInRow(tag, row, index) ? &row.Values[static_cast<std::size_t>(index)] : nullptr;
}

// Logs a session off when it goes, whatever ended its use.
class TMapiLogoffGuard {
 public:
  TMapiLogoffGuard(std::shared_ptr<IMapiSession> session, std::string context)
      : FSession(std::move(session)), FContext(std::move(context)) {}
  ~TMapiLogoffGuard() {
    if (FSession == nullptr) return;
    try {
      CheckMapiResult(FContext, FSession->Logoff(0, 0, 0), 9);
    } catch (const std::exception& e) {
      Log(kMapiLog, e.what(), 5, true);
    }
  }
  TMapiLogoffGuard(const TMapiLogoffGuard&) = delete;
  TMapiLogoffGuard& operator=(const TMapiLogoffGuard&) = delete;

 private:
  std::shared_ptr<IMapiSession> FSession;
  std::string FContext;
};

// Reads a table whole: its row count, then that many rows.
void QueryWholeTable(IMapiTable& table, const char* countContext, int countSeverity, const char* rowsContext,
                     int rowsSeverity, TMapiBufferHolder<TMapiRowSet>& rows, std::uint32_t& count,
                     TMapiResult& rowsResult) {
  count = 0;
  CheckMapiResult(countContext, table.GetRowCount(0, &count), countSeverity);
  rowsResult = table.QueryRows(static_cast<std::int32_t>(std::min<std::uint32_t>(count, 0x7FFFFFFF)), 0, &rows.Out());
  CheckMapiResult(rowsContext, rowsResult, rowsSeverity);
}

}  // namespace

bool FindPropInRow(std::uint32_t tag, const TMapiRow& row, int& index) {
  for (std::size_t i = 0; i < row.Values.size(); ++i) {
    if (row.Values[i].Tag == tag) {
      index = static_cast<int>(i);
      return true;
    }
  }
  index = -1;
  return false;
}

void GetProfileNames(std::vector<std::string>& names) {
  std::shared_ptr<IMapiProfAdmin> admin;
  CheckMapiResult("MAPIAdminProfiles", MapiAdminProfiles(0, admin), 10);
  if (admin == nullptr) throw EMapiError("MAPIAdminProfiles gave no object", kMapiECallFailed);
  std::shared_ptr<IMapiTable> table;
  CheckMapiResult("IProfAdmin.GetProfileTable", admin->GetProfileTable(0, &table), 10);
  if (table == nullptr) throw EMapiError("IProfAdmin.GetProfileTable gave no table", kMapiECallFailed);
  TMapiBufferHolder<TMapiRowSet> rows;
  std::uint32_t count = 0;
  TMapiResult result = 0;
  QueryWholeTable(*table, "IMAPITable.GetRowCount", 10, "IMAPITable.QueryRows", 10, rows, count, result);
  if (!rows) return;
  for (const TMapiRow& row : rows->Rows)
    if (const TMapiPropValue* name = MapiRowValue(row, kPrDisplayName)) names.push_back(name->Bytes);
}

bool GetTransportHeaders(IMapiMessage& message, std::string& text) {
  try {
    TMapiBufferHolder<TMapiTagArray> tags;
    MapiMakeTagArray({kPrTransportMessageHeaders}, tags);
    TMapiBufferHolder<TMapiPropArray> values;
    const TMapiResult result = message.GetProps(tags.Get(), 0, &values.Out());
    if (!values || values->Values.empty() || values->Values[0].Tag != kPrTransportMessageHeaders) return false;
    CheckMapiResult("Message.GetProps", result, 10);
    text = values->Values[0].Bytes;
    return true;
  } catch (const std::exception& e) {
    Log(kMapiLog, e.what(), 5, true);
    return false;
  }
}

TMapiResult IterateProfiles(const TMapiProfileCallback& callback) {
  std::vector<std::string> names;
  try {
    GetProfileNames(names);
  } catch (const std::exception& e) {
    Log(kMapiLog, e.what(), 5, true);
    return kMapiETooComplex;
  }
  TMapiResult result = 0;
  for (const std::string& name : names) {
    try {
      std::shared_ptr<IMapiSession> session;
      const TMapiResult logon = MapiLogonEx(0, name, "", kMapiLogonFlags, session);
      // A session that came back is logged off whatever happens next.
      TMapiLogoffGuard logoff(session, "Session.Logoff " + name);
      if (CheckMapiResult("logon to session for " + name, logon, 9) || session == nullptr) continue;
      if (callback(session, name)) return kMapiEUserCancel;
    } catch (const std::exception& e) {
      Log(kMapiLog, "Profile " + name + ": " + e.what(), 5, true);
      result = kMapiETooComplex;
    }
  }
  return result;
}

TMapiResult IterateMsgStores(IMapiSession& session, const TMapiStoreCallback& callback) {
  std::shared_ptr<IMapiTable> table;
  CheckMapiResult("GetMsgStoresTable", session.GetMsgStoresTable(0, &table), 10);
  if (table == nullptr) return 0;
  TMapiBufferHolder<TMapiRowSet> rows;
  std::uint32_t count = 0;
  TMapiResult result = 0;
  QueryWholeTable(*table, "Table.GetRowCount", 10, "Table.QueryRows", 10, rows, count, result);
  if (!rows) return 0;
  for (const TMapiRow& row : rows->Rows) {
    const TMapiPropValue* entryId = MapiRowValue(row, kPrEntryId);
    if (entryId == nullptr) continue;
    std::shared_ptr<IMapiMsgStore> store;
    if (CheckMapiResult("Session.OpenMsgStore",
                        session.OpenMsgStore(0, entryId->Bytes, kIidMessageStore, kMapiOpenFlags, &store), 9) ||
        store == nullptr)
      continue;
    if (callback(store)) return kMapiEUserCancel;
  }
  return 0;
}

TMapiResult GetRootFolderForMsgStore(IMapiMsgStore& store, std::shared_ptr<IMapiFolder>& folder) {
  folder.reset();
  TMapiBufferHolder<TMapiPropArray> values;
  CheckMapiResult("MsgStore.GetProps", store.GetProps(nullptr, 0, &values.Out()), 10);
  if (values) {
    for (const TMapiPropValue& value : values->Values) {
      if (value.Tag != kPrIpmSubtreeEntryId) continue;
      std::uint32_t type = 0;
      std::shared_ptr<IMapiObject> object;
      CheckMapiResult("MsgStore.OpenEntry RootMAPIFolder",
                      store.OpenEntry(value.Bytes, kIidFolder, kMapiOpenFlags, &type, &object), 10);
      folder = std::dynamic_pointer_cast<IMapiFolder>(object);
      break;
    }
  }
  return folder != nullptr ? 0 : kMapiETooComplex;
}

TMapiResult GetSubFolderByDisplayName(const std::string& name, IMapiFolder& folder,
                                      std::shared_ptr<IMapiFolder>& subfolder) {
  subfolder.reset();
  try {
    std::shared_ptr<IMapiTable> table;
    CheckMapiResult("RootMAPIFolder.GetHierarchyTable", folder.GetHierarchyTable(kConvenientDepth, &table), 10);
    if (table == nullptr) return 0;
    TMapiBufferHolder<TMapiRowSet> rows;
    std::uint32_t count = 0;
    TMapiResult result = 0;
    QueryWholeTable(*table, "HierarchyTable.GetRowCount", 10, "HierarchyTable.QueryRows", 10, rows, count, result);
    if (!rows) return 0;
    for (const TMapiRow& row : rows->Rows) {
      const TMapiPropValue* display = MapiRowValue(row, kPrDisplayName);
      const TMapiPropValue* entryId = MapiRowValue(row, kPrEntryId);
      if (display == nullptr || entryId == nullptr || display->Bytes != name) continue;
      std::uint32_t type = 0;
      std::shared_ptr<IMapiObject> object;
      CheckMapiResult("RootMAPIFolder.OpenEntry MAPIFolder",
                      folder.OpenEntry(entryId->Bytes, kIidFolder, kMapiOpenFlags, &type, &object), 10);
      subfolder = std::dynamic_pointer_cast<IMapiFolder>(object);
      break;
    }
    return 0;
  } catch (const std::exception& e) {
    Log(kMapiLog, e.what(), 5, true);
    return kMapiETooComplex;
  }
}

TMapiResult IterateFolders(IMapiMsgStore& store, int depth, const TMapiFolderCallback& callback) {
  std::shared_ptr<IMapiFolder> root;
  CheckMapiResult("GetRootFolderForMsgStore", GetRootFolderForMsgStore(store, root), 10);
  if (callback(root)) return kMapiEUserCancel;
  return IterateSubFolders(*root, depth - 1, callback);
}

TMapiResult IterateSubFolders(IMapiFolder& folder, int depth, const TMapiFolderCallback& callback) {
  if (depth < 0) return 0;
  try {
    std::shared_ptr<IMapiTable> table;
    const TMapiResult opened = folder.GetHierarchyTable(0, &table);
    if (CheckMapiResult("RootMAPIFolder.GetHierarchyTable", opened, 1)) return opened;
    if (table == nullptr) return 0;
    std::uint32_t count = 0;
    CheckMapiResult("HierarchyTable.GetRowCount", table->GetRowCount(0, &count), 10);
    if (count == 0) return 0;
    TMapiBufferHolder<TMapiRowSet> rows;
    const TMapiResult queried = table->QueryRows(static_cast<std::int32_t>(std::min<std::uint32_t>(count, 0x7FFFFFFF)),
                                                 0, &rows.Out());
    if (CheckMapiResult("HierarchyTable.QueryRows", queried, 1)) return queried;
    if (!rows) return 0;
    for (const TMapiRow& row : rows->Rows) {
      const TMapiPropValue* type = MapiRowValue(row, kPrObjectType);
      const TMapiPropValue* entryId = MapiRowValue(row, kPrEntryId);
      if (type == nullptr || static_cast<std::uint32_t>(type->Long) != kMapiFolderObject || entryId == nullptr)
        continue;
      std::uint32_t openedType = 0;
      std::shared_ptr<IMapiObject> object;
      if (CheckMapiResult("RootMAPIFolder.OpenEntry MAPIFolder",
                          folder.OpenEntry(entryId->Bytes, kIidFolder, kMapiOpenFlags, &openedType, &object), 1))
        continue;
      const auto child = std::dynamic_pointer_cast<IMapiFolder>(object);
      if (openedType != kMapiFolderObject || child == nullptr) continue;
      if (callback(child)) return kMapiEUserCancel;
      if (IterateSubFolders(*child, depth - 1, callback) == kMapiEUserCancel) return kMapiEUserCancel;
    }
    return 0;
  } catch (const std::exception& e) {
    Log(kMapiLog, e.what(), 5, true);
    return kMapiETooComplex;
  }
}

TMapiResult IterateMsgs(IMapiFolder& folder, const TMapiMessageCallback& callback) {
  try {
    std::shared_ptr<IMapiTable> table;
    CheckMapiResult("MAPIFolder.GetContentsTable", folder.GetContentsTable(0, &table), 10);
    if (table == nullptr) return 0;
    TMapiBufferHolder<TMapiTagArray> columns;
    MapiMakeTagArray({kPrObjectType, kPrEntryId}, columns);
    CheckMapiResult("ContentsTable.SetColumns", table->SetColumns(columns.Get(), kTblBatch), 9);
    std::uint32_t count = 0;
    CheckMapiResult("ContentsTable.GetRowCount", table->GetRowCount(0, &count), 10);
    if (count == 0) return 0;
    TMapiBufferHolder<TMapiRowSet> rows;
    CheckMapiResult("ContentsTable.QueryRows",
                    table->QueryRows(static_cast<std::int32_t>(std::min<std::uint32_t>(count, 0x7FFFFFFF)), 0,
                                     &rows.Out()),
                    10);
    if (!rows) return 0;
    const int total = static_cast<int>(rows->Rows.size());
    for (int i = 0; i < total; ++i) {
      const TMapiRow& row = rows->Rows[static_cast<std::size_t>(i)];
      const TMapiPropValue* type = MapiRowValue(row, kPrObjectType);
      const TMapiPropValue* entryId = MapiRowValue(row, kPrEntryId);
      if (type == nullptr || static_cast<std::uint32_t>(type->Long) != kMapiMessageObject || entryId == nullptr)
        continue;
      std::uint32_t openedType = 0;
      std::shared_ptr<IMapiObject> object;
      folder.OpenEntry(entryId->Bytes, kIidMessage, kMapiOpenFlags, &openedType, &object);
      const auto message = std::dynamic_pointer_cast<IMapiMessage>(object);
      if (message == nullptr) continue;
      if (callback(message, total, i)) return kMapiEUserCancel;
    }
    return 0;
  } catch (const std::exception& e) {
    Log(kMapiLog, e.what(), 5, true);
    return kMapiETooComplex;
  }
}

}  // namespace halvorn
