// The messaging library's calls and objects, as the Outlook sources of the
// address-book scan use them, in our own terms. A provider implements them:
// the program's own loads nothing on Linux, tests use an in-process fake.
//
// Ownership. Objects (sessions, tables, stores, folders, messages, address
// books) are shared references: the last holder lets go of the object.
// Buffers (row sets, property arrays, tag arrays) are made by the provider,
// either as an answer (QueryRows, GetProps, GetSearchPath) or on request
// (AllocateBuffer), and belong to the caller until it hands them back with
// FreeBuffer, exactly once.
//
// Results are 32-bit codes with their published values: 0 is success,
// codes with the top bit set are errors (mapi_binding.h names them).
//
// Threads: a provider is used by the scan thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

using TMapiResult = std::uint32_t;

// Property tags: the property's number in the high 16 bits, its value type
// in the low 16 (0x0003 a 32-bit integer, 0x001E an 8-bit text, 0x0102
// bytes).
inline constexpr std::uint32_t kPrEntryId = 0x0FFF0102;
inline constexpr std::uint32_t kPrObjectType = 0x0FFE0003;
inline constexpr std::uint32_t kPrDisplayName = 0x3001001E;
inline constexpr std::uint32_t kPrAddrType = 0x3002001E;
inline constexpr std::uint32_t kPrEmailAddress = 0x3003001E;
inline constexpr std::uint32_t kPrIpmSubtreeEntryId = 0x35E00102;
inline constexpr std::uint32_t kPrTransportMessageHeaders = 0x007D001E;

// Object types (the value of kPrObjectType, and what OpenEntry reports).
inline constexpr std::uint32_t kMapiFolderObject = 3;
inline constexpr std::uint32_t kMapiMessageObject = 5;

// Interface identifiers asked for when opening an object.
inline constexpr std::string_view kIidMessageStore = "{00020306-0000-0000-C000-000000000046}";
inline constexpr std::string_view kIidFolder = "{0002030C-0000-0000-C000-000000000046}";
inline constexpr std::string_view kIidMessage = "{00020307-0000-0000-C000-000000000046}";
inline constexpr std::string_view kIidAddressBookContainer = "{0002030D-0000-0000-C000-000000000046}";

// Flags.
inline constexpr std::uint32_t kMapiLogonFlags = 0x3A;     // new session, allow others, explicit profile, extended
inline constexpr std::uint32_t kMapiOpenFlags = 0x11;      // no dialogue / modify, best access
inline constexpr std::uint32_t kMapiBestAccess = 0x10;
inline constexpr std::uint32_t kAbNoDialog = 1;
inline constexpr std::uint32_t kConvenientDepth = 1;       // a hierarchy table of all descendants
inline constexpr std::uint32_t kTblBatch = 2;

// One property value: its tag and, by the tag's type, an integer or the
// text's or the bytes' contents.
struct TMapiPropValue {
  std::uint32_t Tag = 0;
  std::int32_t Long = 0;
  std::string Bytes;
};

// A buffer the provider made; handed back with FreeBuffer.
class TMapiBuffer {
 public:
  virtual ~TMapiBuffer() = default;
};

struct TMapiTagArray : TMapiBuffer {
  std::vector<std::uint32_t> Tags;
};

struct TMapiPropArray : TMapiBuffer {
  std::vector<TMapiPropValue> Values;
};

struct TMapiRow {
  std::vector<TMapiPropValue> Values;
};

struct TMapiRowSet : TMapiBuffer {
  std::vector<TMapiRow> Rows;
};

// Every object the provider hands out.
class IMapiObject {
 public:
  virtual ~IMapiObject() = default;
};

class IMapiTable : public IMapiObject {
 public:
  // Limits the columns of the rows QueryRows returns (the tags stay the
  // caller's).
  virtual TMapiResult SetColumns(const TMapiTagArray* columns, std::uint32_t flags) = 0;
  virtual TMapiResult GetRowCount(std::uint32_t flags, std::uint32_t* count) = 0;
  // Up to `count` rows from the current position; a new buffer in `rows`.
  virtual TMapiResult QueryRows(std::int32_t count, std::uint32_t flags, TMapiRowSet** rows) = 0;
};

// An object with properties.
class IMapiProp : public IMapiObject {
 public:
  // The properties named in `tags` (all of them when null); a new buffer
  // in `values`.
  virtual TMapiResult GetProps(const TMapiTagArray* tags, std::uint32_t flags, TMapiPropArray** values) = 0;
};

// An object that opens others by entry id: a store, a folder, a session.
class IMapiEntryOpener {
 public:
  virtual ~IMapiEntryOpener() = default;
  virtual TMapiResult OpenEntry(const std::string& entryId, std::string_view interfaceId, std::uint32_t flags,
                                std::uint32_t* objectType, std::shared_ptr<IMapiObject>* object) = 0;
};

class IMapiContainer : public IMapiProp, public IMapiEntryOpener {
 public:
  virtual TMapiResult GetContentsTable(std::uint32_t flags, std::shared_ptr<IMapiTable>* table) = 0;
  virtual TMapiResult GetHierarchyTable(std::uint32_t flags, std::shared_ptr<IMapiTable>* table) = 0;
};

class IMapiFolder : public IMapiContainer {};

// An address-book container (one book of the search path).
class IMapiAbContainer : public IMapiContainer {};

class IMapiMessage : public IMapiProp {
 public:
  virtual TMapiResult GetRecipientTable(std::uint32_t flags, std::shared_ptr<IMapiTable>* table) = 0;
};

class IMapiMsgStore : public IMapiProp, public IMapiEntryOpener {};

class IMapiAddrBook : public IMapiObject {
 public:
  // The books searched, one row each (entry id and display name); a new
  // buffer in `rows`.
  virtual TMapiResult GetSearchPath(std::uint32_t flags, TMapiRowSet** rows) = 0;
};

class IMapiSession : public IMapiObject, public IMapiEntryOpener {
 public:
  virtual TMapiResult GetMsgStoresTable(std::uint32_t flags, std::shared_ptr<IMapiTable>* table) = 0;
  virtual TMapiResult OpenMsgStore(std::uintptr_t uiParam, const std::string& entryId, std::string_view interfaceId,
                                   std::uint32_t flags, std::shared_ptr<IMapiMsgStore>* store) = 0;
  virtual TMapiResult OpenAddressBook(std::uintptr_t uiParam, std::string_view interfaceId, std::uint32_t flags,
                                      std::shared_ptr<IMapiAddrBook>* book) = 0;
  virtual TMapiResult Logoff(std::uintptr_t uiParam, std::uint32_t flags, std::uint32_t reserved) = 0;
};

class IMapiProfAdmin : public IMapiObject {
 public:
  virtual TMapiResult GetProfileTable(std::uint32_t flags, std::shared_ptr<IMapiTable>* table) = 0;
};

// The library itself: loading it, its entry points by name, and the calls
// behind them. Entry points other than these are never looked for.
class IMapiLibrary {
 public:
  virtual ~IMapiLibrary() = default;
  // The library is in the process now.
  virtual bool IsLoaded() = 0;
  // Loads it (one more reference); false when it cannot be had.
  virtual bool Load() = 0;
  // Lets go of one reference.
  virtual void Free() = 0;
  // The loaded library has this entry point ("MAPIInitialize", ...).
  virtual bool HasEntryPoint(std::string_view name) = 0;

  virtual TMapiResult Initialize(void* parameter) = 0;
  virtual void Uninitialize() = 0;
  virtual TMapiResult LogonEx(std::uintptr_t uiParam, const std::string& profile, const std::string& password,
                              std::uint32_t flags, std::shared_ptr<IMapiSession>* session) = 0;
  // A tag array of `count` tags (all 0), freed with FreeBuffer.
  virtual TMapiResult AllocateBuffer(std::size_t count, TMapiTagArray** buffer) = 0;
  virtual TMapiResult FreeBuffer(TMapiBuffer* buffer) = 0;
  virtual TMapiResult AdminProfiles(std::uint32_t flags, std::shared_ptr<IMapiProfAdmin>* admin) = 0;
};

}  // namespace halvorn
