// The binding of the messaging library for the Outlook sources of the
// address-book scan: loading and initialising it, its entry points, the
// names of its result codes and their check, and the walks over profiles,
// message stores, folders and messages (mapi_interface.h says what a
// provider answers).
//
// The library is reached through a provider. The program's own loads
// nothing, as Linux has no such library: MapiReachable is false and the
// scan says "Microsoft Outlook (MAPI) not found.". Tests put a fake in its
// place with SetMapiLibrary.
//
// Initialisation does not nest here: MapiLoadAndInitialize initialises only
// when the library is not loaded yet, and MapiUninitializeAndFree always
// uninitialises and frees it. A caller that initialises around callers that
// do the same counts its initialisations and frees at the last (the scan
// thread does).
//
// Threads: the result names and CheckMapiResult from any thread; the rest
// from the address-book scan thread alone (one scan runs at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "addressbooks/mapi_interface.h"

namespace halvorn {

inline constexpr std::uint32_t kMapiSuccess = 0;
inline constexpr std::uint32_t kMapiWErrorsReturned = 0x00040380;
inline constexpr std::uint32_t kMapiEUserCancel = 0x80040113;
inline constexpr std::uint32_t kMapiETooComplex = 0x80040117;
inline constexpr std::uint32_t kMapiECallFailed = 0x80004005;
inline constexpr std::uint32_t kMapiENotEnoughMemory = 0x8007000E;
inline constexpr std::uint32_t kMapiENotFound = 0x8004010F;
inline constexpr std::uint32_t kMapiELogonFailed = 0x80040111;

// A failed MAPI call: its text and the result code behind it.
class EMapiError : public std::runtime_error {
 public:
  EMapiError(const std::string& text, std::uint32_t code) : std::runtime_error(text), Code(code) {}
  std::uint32_t Code;
};

// The published name of a MAPI or COM result code (true); otherwise
// "Unknown 0x" and the code as 8 upper-case hexadecimal digits (false).
bool MapiResultName(std::uint32_t code, std::string& text);

// True when the code is an error: 0 and MAPI_W_ERRORS_RETURNED are not.
// The text is the context, " failed with " and the code's name (or " failed
// with 0x" and its digits); above severity 9 it is raised as an EMapiError.
bool CheckMapiResult(const std::string& context, std::uint32_t code, int severity);

// Outlook is the default mail program of the Wine prefix: the default value
// of HKEY_LOCAL_MACHINE "SOFTWARE\Clients\Mail" (also under Wow6432Node),
// lower-cased, holds "outlook". False without a prefix or without the key.
bool IsOutlookDefaultMailClient();

// ---------------------------------------------------------------------------
// The library.

// The provider every call below goes through; null puts the program's own
// back (which loads nothing). Set it only while no scan runs.
void SetMapiLibrary(std::shared_ptr<IMapiLibrary> library);
IMapiLibrary& MapiLibrary();

// The library is loaded, or can be (it is then let go of again at once).
bool MapiReachable();
// 0 at once when the library is loaded already. Otherwise loads it and
// answers MAPIInitialize's result, letting go of the library again when
// that is not 0; a failure to load or bind is logged and answers 1.
int MapiLoadAndInitialize(void* parameter);
// Uninitialises and lets go of the library once. Raises
// "Forgot to call MAPIInitialize" when it is not loaded.
void MapiUninitializeAndFree();

// The entry points. Each raises "Forgot to call MAPIInitialize" when the
// library is not loaded, and "Entrypoint <name> not found in mapi32.dll"
// when it lacks the entry point; otherwise it answers the call's result.
TMapiResult MapiLogonEx(std::uintptr_t uiParam, const std::string& profile, const std::string& password,
                        std::uint32_t flags, std::shared_ptr<IMapiSession>& session);
TMapiResult MapiAllocateBuffer(std::size_t count, TMapiTagArray*& buffer);
TMapiResult MapiFreeBuffer(TMapiBuffer* buffer);
TMapiResult MapiAdminProfiles(std::uint32_t flags, std::shared_ptr<IMapiProfAdmin>& admin);

// Holds a buffer of the provider and hands it back (MapiFreeBuffer) when it
// goes; a failure then is logged, never raised.
template <class T>
class TMapiBufferHolder {
 public:
  TMapiBufferHolder() = default;
  ~TMapiBufferHolder() { Reset(); }
  TMapiBufferHolder(const TMapiBufferHolder&) = delete;
  TMapiBufferHolder& operator=(const TMapiBufferHolder&) = delete;

  // Where a call puts a new buffer (any held one is handed back first).
  T*& Out() {
    Reset();
    return FBuffer;
  }
  T* Get() const { return FBuffer; }
  T* operator->() const { return FBuffer; }
  explicit operator bool() const { return FBuffer != nullptr; }
  void Reset();

 private:
  T* FBuffer = nullptr;
};

// Hands a buffer back without raising (logs a failure).
void MapiReleaseBuffer(TMapiBuffer* buffer);

template <class T>
void TMapiBufferHolder<T>::Reset() {
  if (FBuffer != nullptr) MapiReleaseBuffer(FBuffer);
  FBuffer = nullptr;
}

// A tag array holding `tags`, made with MapiAllocateBuffer (raises on
// failure, with the context "MAPIAllocateBuffer").
void MapiMakeTagArray(const std::vector<std::uint32_t>& tags, TMapiBufferHolder<TMapiTagArray>& holder);

// ---------------------------------------------------------------------------
// Walks. A callback answers true to stop; the walk then answers
// kMapiEUserCancel through every level. A walk that an exception ended
// answers kMapiETooComplex.

using TMapiProfileCallback = std::function<bool(const std::shared_ptr<IMapiSession>&, const std::string&)>;
using TMapiStoreCallback = std::function<bool(const std::shared_ptr<IMapiMsgStore>&)>;
using TMapiFolderCallback = std::function<bool(const std::shared_ptr<IMapiFolder>&)>;
// (message, number of rows of its folder, its row's index)
using TMapiMessageCallback = std::function<bool(const std::shared_ptr<IMapiMessage>&, int, int)>;

// The index of the row's first value with that tag; -1 and false when none.
bool FindPropInRow(std::uint32_t tag, const TMapiRow& row, int& index);
// The names of the user's profiles, in order. Raises on a failed call.
void GetProfileNames(std::vector<std::string>& names);
// The message's transport headers; false when it has none or on a failure.
bool GetTransportHeaders(IMapiMessage& message, std::string& text);

// Logs on to each profile in turn and hands its session to the callback;
// every session that came back is logged off. A profile whose logon fails
// is passed over; one that raised ends with kMapiETooComplex and the walk
// goes on.
TMapiResult IterateProfiles(const TMapiProfileCallback& callback);
// Opens each message store of the session.
TMapiResult IterateMsgStores(IMapiSession& session, const TMapiStoreCallback& callback);
// The top of the store's folder tree; kMapiETooComplex when it has none.
TMapiResult GetRootFolderForMsgStore(IMapiMsgStore& store, std::shared_ptr<IMapiFolder>& folder);
// The first folder at any depth below `folder` named `name` exactly; none
// (with 0) when no folder is so named.
TMapiResult GetSubFolderByDisplayName(const std::string& name, IMapiFolder& folder,
                                      std::shared_ptr<IMapiFolder>& subfolder);
// The store's root, then every folder down to `depth` levels below it, each
// before its own children. IterateSubFolders visits the children of
// `folder` when depth is not below 0, their children with depth - 1, ...
TMapiResult IterateFolders(IMapiMsgStore& store, int depth, const TMapiFolderCallback& callback);
TMapiResult IterateSubFolders(IMapiFolder& folder, int depth, const TMapiFolderCallback& callback);
// Every message of the folder, in the order of its contents table.
TMapiResult IterateMsgs(IMapiFolder& folder, const TMapiMessageCallback& callback);

}  // namespace halvorn
