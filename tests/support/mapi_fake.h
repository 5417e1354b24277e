// An in-process messaging library for tests: profiles with message stores
// (folder trees holding messages) and address books, made of plain values.
// It records every call in order, counts the buffers it made and took
// back, the sessions it opened and logged off, and the initialisations,
// and answers an error for the calls a test names in Fail.
//
// Entry ids are made when a table lists an object; they stay valid for the
// library's life. A session still answers after its logoff (as the real
// library may), but the logoff is counted.
//
// Threads: one thread at a time (the scan thread, or the test's).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "addressbooks/mapi_interface.h"

namespace halvorn::test {

struct TFakeMapiMessage {
  TFakeMapiMessage() = default;
  TFakeMapiMessage(std::string headers, bool hasHeaders = true,
                            std::vector<std::pair<std::string, std::string>> recipients = {})
      : Headers(std::move(headers)), HasHeaders(hasHeaders), Recipients(std::move(recipients)) {}

  // The transport headers; none when HasHeaders is false.
  std::string Headers;
  bool HasHeaders = true;
  // (address type, address) of each recipient.
  std::vector<std::pair<std::string, std::string>> Recipients;
  // What the folder's contents table says it is (5: a message).
  std::uint32_t ObjectType = 5;
};

struct TFakeMapiFolder {
  std::string Name;
  bool HasName = true;
  std::vector<TFakeMapiMessage> Messages;
  std::vector<std::shared_ptr<TFakeMapiFolder>> Children;

  // A new child folder.
  TFakeMapiFolder& Add(const std::string& name);
};

struct TFakeMapiStore {
  std::string Name;
  // The top of its folder tree; none gives the store no root.
  std::shared_ptr<TFakeMapiFolder> Root = std::make_shared<TFakeMapiFolder>();
};

struct TFakeMapiProfile {
  std::string Name;
  std::vector<TFakeMapiStore> Stores;
  // Names of the books of the search path (keys of TFakeMapiLibrary::Books).
  std::vector<std::string> SearchPath;
};

class TFakeMapiLibrary : public IMapiLibrary {
 public:
  // The library can be loaded.
  bool Present = true;
  // Entry points it lacks ("MAPILogonEx", ...).
  std::set<std::string> MissingEntryPoints;
  // What MAPIInitialize answers.
  TMapiResult InitializeResult = 0;
  // Calls that answer MAPI_E_CALL_FAILED, named as in Calls: "LogonEx
  // <profile>", "OpenAddressBook <profile>", "GetContentsTable <folder or
  // book>", "GetRecipientTable", "GetHierarchyTable <folder>", ...
  std::set<std::string> Fail;

  std::vector<TFakeMapiProfile> Profiles;
  // Address books by name: the address of each entry; an empty one is an
  // entry without an address.
  std::map<std::string, std::vector<std::string>> Books;

  // What happened.
  std::vector<std::string> Calls;
  int References = 0;  // loads not yet freed
  int Initialisations = 0, Uninitialisations = 0;
  int BuffersMade = 0, BuffersTakenBack = 0, BadFrees = 0;
  int SessionsOpened = 0, Logoffs = 0;
  // Sessions logged off more than once, or used for a logon never made.
  int BadLogoffs = 0;
  // Calls made while the library was not initialised.
  int CallsUninitialised = 0;
  int LiveBuffers() const { return static_cast<int>(FLive.size()); }
  // Sessions not logged off.
  int SessionsOpen() const;
  // What was not handed back or was handed back wrongly (buffers still
  // live, bad frees, sessions open, bad logoffs, calls made uninitialised),
  // named with their counts; empty when everything came back.
  std::string Leftovers() const;

  bool IsLoaded() override { return References > 0; }
  bool Load() override;
  void Free() override;
  bool HasEntryPoint(std::string_view name) override;
  TMapiResult Initialize(void* parameter) override;
  void Uninitialize() override;
  TMapiResult LogonEx(std::uintptr_t uiParam, const std::string& profile, const std::string& password,
                      std::uint32_t flags, std::shared_ptr<IMapiSession>* session) override;
  TMapiResult AllocateBuffer(std::size_t count, TMapiTagArray** buffer) override;
  TMapiResult FreeBuffer(TMapiBuffer* buffer) override;
  TMapiResult AdminProfiles(std::uint32_t flags, std::shared_ptr<IMapiProfAdmin>* admin) override;

  // For the fake's objects.
  bool Record(const std::string& call);  // true when the call is to fail
  template <class T>
  T* Made(T* buffer) {
    FLive.insert(buffer);
    ++BuffersMade;
    return buffer;
  }
  std::string IdOf(const std::shared_ptr<TFakeMapiFolder>& folder);
  std::shared_ptr<TFakeMapiFolder> FolderOf(const std::string& id) const;
  std::string IdOf(const TFakeMapiMessage* message);
  const TFakeMapiMessage* MessageOf(const std::string& id) const;
  void LoggedOff(int session);
  bool Initialised() const { return FInitialised; }

  ~TFakeMapiLibrary() override;

 private:
  bool FInitialised = false;
  std::set<TMapiBuffer*> FLive;
  std::map<std::string, std::shared_ptr<TFakeMapiFolder>> FFolders;
  std::map<std::string, const TFakeMapiMessage*> FMessages;
  std::map<int, int> FSessionLogoffs;
};

}  // namespace halvorn::test
