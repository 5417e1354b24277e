#include "addressbooks/mapi_sources.h"

#include <algorithm>
#include <exception>

#include "addressbooks/address_book_thread.h"
#include "addressbooks/address_collectors.h"
#include "addressbooks/mapi_binding.h"
#include "foundation/log/log_sink.h"
#include "foundation/threads/heartbeat.h"

namespace halvorn {

namespace {

constexpr const char* kMapiSourceLog = "AddressBook";
constexpr const char* kSentItemsFolder = "Sent Items";

const TMapiPropValue* MapiSourceValue(const TMapiRow& row, std::uint32_t tag) {
  int index = -1;
  return FindPropInRow(tag, row, index) ? &row.Values[static_cast<std::size_t>(index)] : nullptr;
}

bool OpeningProfile(const std::string& name) { return Heartbeat("Opening profile \"" + name + "\"", -1, -1); }

// The stores of a profile's session; true to stop.
bool WalkProfileStores(IMapiSession& session, const TMapiStoreCallback& callback) {
  const TMapiResult result = IterateMsgStores(session, callback);
  if (result == kMapiEUserCancel) return true;
  CheckMapiResult("IterateMsgStores", result, 9);
  return false;
}

// The SMTP recipients of one sent message.
void CollectRecipients(IMapiMessage& message, TStringCollector& collector) {
  std::shared_ptr<IMapiTable> table;
  CheckMapiResult("Message.GetRecipientTable", message.GetRecipientTable(0, &table), 10);
  if (table == nullptr) return;
  TMapiBufferHolder<TMapiTagArray> columns;
  MapiMakeTagArray({kPrAddrType, kPrEmailAddress}, columns);
  CheckMapiResult("RecipientTable.SetColumns", table->SetColumns(columns.Get(), kTblBatch), 9);
  std::uint32_t count = 0;
  CheckMapiResult("ContentsTable.GetRowCount", table->GetRowCount(0, &count), 10);
  TMapiBufferHolder<TMapiRowSet> rows;
  CheckMapiResult("RecipientTable.QueryRows",
                  table->QueryRows(static_cast<std::int32_t>(std::min<std::uint32_t>(count, 0x7FFFFFFF)), 0,
                                   &rows.Out()),
                  10);
  if (!rows) return;
  for (const TMapiRow& row : rows->Rows) {
    const TMapiPropValue* type = MapiSourceValue(row, kPrAddrType);
    const TMapiPropValue* address = MapiSourceValue(row, kPrEmailAddress);
    if (type != nullptr && address != nullptr && type->Bytes == "SMTP") collector.Add(address->Bytes);
  }
}

std::string JoinedPath(const TStringList& path) {
  std::string joined;
  for (int i = 0; i < path.Count(); ++i) {
    if (i > 0) joined += "\\";
    joined += path[i];
  }
  return joined;
}

}  // namespace

void MabGetAllAddressBooks(TABContainerRecArray& books) {
  try {
    std::vector<std::string> names;
    GetProfileNames(names);
    for (const std::string& name : names) {
      std::shared_ptr<IMapiSession> session;
      const TMapiResult logon = MapiLogonEx(0, name, "", kMapiLogonFlags, session);
      if (CheckMapiResult("logon to session for " + name, logon, 9) || session == nullptr) {
        if (session != nullptr) CheckMapiResult("Session.Logoff", session->Logoff(0, 0, 0), 9);
        continue;
      }
      std::shared_ptr<IMapiAddrBook> addressBook;
      TMapiBufferHolder<TMapiRowSet> rows;
      if (!CheckMapiResult("Session.OpenAddressBook", session->OpenAddressBook(0, {}, kAbNoDialog, &addressBook),
                           9) &&
          addressBook != nullptr &&
          !CheckMapiResult("AddrBook.GetSearchPath", addressBook->GetSearchPath(0, &rows.Out()), 9) && rows) {
        for (const TMapiRow& row : rows->Rows) {
          const TMapiPropValue* entryId = MapiSourceValue(row, kPrEntryId);
          const TMapiPropValue* display = MapiSourceValue(row, kPrDisplayName);
          if (entryId != nullptr && display != nullptr)
            books.push_back({name, display->Bytes, entryId->Bytes, session});
        }
      }
      rows.Reset();
      // Logged off also when the profile has no address book to offer.
      CheckMapiResult("Session.Logoff", session->Logoff(0, 0, 0), 10);
    }
  } catch (const std::exception& e) {
    Log(kMapiSourceLog, std::string("Listing the MAPI address books: ") + e.what(), 5, true);
  }
}

bool MabGetAddressBookContents(const TABContainerRec& book, TStringCollector& collector) {
  if (book.Session == nullptr) return false;
  std::uint32_t type = 0;
  std::shared_ptr<IMapiObject> object;
  if (CheckMapiResult("Session.OpenEntry " + book.DisplayName,
                      book.Session->OpenEntry(book.EntryId, kIidAddressBookContainer, kMapiBestAccess, &type, &object),
                      9))
    return false;
  const auto container = std::dynamic_pointer_cast<IMapiAbContainer>(object);
  if (container == nullptr) return false;
  std::shared_ptr<IMapiTable> table;
  if (CheckMapiResult("ABContainer.GetContentsTable", container->GetContentsTable(0, &table), 9) ||
      table == nullptr)
    return false;
  TMapiBufferHolder<TMapiTagArray> columns;
  MapiMakeTagArray({kPrEmailAddress}, columns);
  CheckMapiResult("ABContents.SetColumns", table->SetColumns(columns.Get(), kTblBatch), 9);
  std::uint32_t count = 0;
  if (CheckMapiResult("ABContents.GetRowCount", table->GetRowCount(0, &count), 9)) count = 2147483647;
  TMapiBufferHolder<TMapiRowSet> rows;
  if (CheckMapiResult("ABContents.QueryRows",
                      table->QueryRows(static_cast<std::int32_t>(std::min<std::uint32_t>(count, 0x7FFFFFFF)), 0,
                                       &rows.Out()),
                      9) ||
      !rows)
    return false;
  const int total = static_cast<int>(rows->Rows.size());
  bool stop = false;
  for (int i = 0; i < total; ++i) {
    if (i % 10 == 0) stop = Heartbeat("Scanning address book " + book.DisplayName, i, total);
    if (stop) break;
    if (const TMapiPropValue* address = MapiSourceValue(rows->Rows[static_cast<std::size_t>(i)], kPrEmailAddress))
      collector.Add(address->Bytes);
  }
  return stop;
}

bool CollectMapiAddressBooks(TStringCollector& collector) {
  TABContainerRecArray books;
  MabGetAllAddressBooks(books);
  for (const TABContainerRec& book : books)
    if (MabGetAddressBookContents(book, collector)) return true;
  return false;
}

bool MabGetAllSentAddrs(TStringCollector& collector) {
  const TMapiMessageCallback onMessage = [&collector](const std::shared_ptr<IMapiMessage>& message, int count,
                                                      int index) {
    if (Heartbeat("Reading \"Sent Items\" Addresses", index, count)) return true;
    try {
      CollectRecipients(*message, collector);
    } catch (const std::exception& e) {
      Log(kMapiSourceLog, std::string("A sent message's recipients: ") + e.what(), 5, true);
    }
    return false;
  };
  const TMapiStoreCallback onStore = [&onMessage](const std::shared_ptr<IMapiMsgStore>& store) {
    try {
      std::shared_ptr<IMapiFolder> root;
      CheckMapiResult("GetRootFolderForMsgStore", GetRootFolderForMsgStore(*store, root), 10);
      std::shared_ptr<IMapiFolder> sent;
      CheckMapiResult("GetSubFolderByDisplayName", GetSubFolderByDisplayName(kSentItemsFolder, *root, sent), 10);
      if (sent == nullptr) return false;
      const TMapiResult result = IterateMsgs(*sent, onMessage);
      if (result == kMapiEUserCancel) return true;
      CheckMapiResult("IterateMsgs", result, 9);
    } catch (const std::exception& e) {
      Log(kMapiSourceLog, std::string("A message store's sent items: ") + e.what(), 5, true);
    }
    return false;
  };
  const TMapiResult result = IterateProfiles(
      [&onStore](const std::shared_ptr<IMapiSession>& session, const std::string& name) {
        return OpeningProfile(name) || WalkProfileStores(*session, onStore);
      });
  if (result == kMapiEUserCancel) return true;
  CheckMapiResult("IterateProfiles", result, 9);
  return false;
}

bool MabGetAllMsgHeaders(TFriendsStringCollector& collector) {
  const TMapiMessageCallback onMessage = [&collector](const std::shared_ptr<IMapiMessage>& message, int count,
                                                      int index) {
    if (Heartbeat("Scaning Messages", index, count)) return true;
    std::string headers;
    if (GetTransportHeaders(*message, headers) && !headers.empty()) collector.Add(headers);
    return false;
  };
  const TMapiFolderCallback onFolder = [&collector, &onMessage](const std::shared_ptr<IMapiFolder>& folder) {
    std::string name;
    try {
      TMapiBufferHolder<TMapiPropArray> values;
      folder->GetProps(nullptr, 0, &values.Out());
      if (values)
        for (const TMapiPropValue& value : values->Values)
          if (value.Tag == kPrDisplayName) {
            name = value.Bytes;
            break;
          }
    } catch (const std::exception& e) {
      Log(kMapiSourceLog, std::string("A folder's name: ") + e.what(), 5, true);
      name.clear();
    }
    if (name == kSentItemsFolder) return false;
    std::string key;
    if (!name.empty()) {
      key = JoinedPath(collector.Path) + "\\" + name;
      if (collector.FoldersRead.IndexOf(key) >= 0) return Heartbeat("Skipping previously scanned folder " + key, -1, -1);
      if (Heartbeat("Opening folder " + name, -1, -1)) return true;
    }
    const TMapiResult result = IterateMsgs(*folder, onMessage);
    if (result == kMapiEUserCancel) return true;
    // A folder counts as read only when its messages were walked to the
    // end: one that failed is read again by the next scan. A folder without
    // a name has no key to remember it by.
    if (!CheckMapiResult("IterateMsgs", result, 9) && !key.empty()) collector.FoldersRead.Add(key);
    return false;
  };
  const TMapiStoreCallback onStore = [&onFolder](const std::shared_ptr<IMapiMsgStore>& store) {
    const TMapiResult result = IterateFolders(*store, 100, onFolder);
    if (result == kMapiEUserCancel) return true;
    CheckMapiResult("IterateFolders", result, 9);
    return false;
  };
  const TMapiResult result = IterateProfiles(
      [&collector, &onStore](const std::shared_ptr<IMapiSession>& session, const std::string& name) {
        if (OpeningProfile(name)) return true;
        collector.Path.Clear();
        collector.Path.Add(name);
        return WalkProfileStores(*session, onStore);
      });
  if (result == kMapiEUserCancel) return true;
  CheckMapiResult("IterateProfiles", result, 9);
  return false;
}

TMapiSources ProgramMapiSources() {
  TMapiSources sources;
  sources.Reachable = [] { return MapiReachable(); };
  sources.IsOutlookDefaultMailClient = [] { return IsOutlookDefaultMailClient(); };
  sources.LoadAndInitialize = [] { return MapiLoadAndInitialize(nullptr); };
  sources.UninitializeAndFree = [] { MapiUninitializeAndFree(); };
  sources.CollectAddressBooks = [](TStringListStringCollector& collector) {
    return CollectMapiAddressBooks(collector);
  };
  sources.CollectSentAddresses = [](TStringListStringCollector& collector) { return MabGetAllSentAddrs(collector); };
  sources.ReadMessageHeaders = [](TFriendsStringCollector& collector) { return MabGetAllMsgHeaders(collector); };
  return sources;
}

}  // namespace halvorn
