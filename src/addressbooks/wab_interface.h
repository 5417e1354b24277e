// What the address-book scan asks of the Windows Address Book: the few calls
// of its library that read the personal address book's rows, in our own
// small interface. Linux has no such library: the program's provider
// (ProgramWabProvider) loads nothing, so the scan reports the address book
// as not installed; the tests give a provider of their own.
//
// Every call answers a result code, 0 for success. Objects handed out are
// owned by the caller; destroying one releases it, and destroying the
// library object unloads the library (after everything it handed out).
//
// Threads: the scan thread; a provider may be replaced only while no scan
// runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvorn {

// The interface identifier of an address-book container, and the flag
// "best access" of OpenEntry.
inline constexpr const char* kWabContainerInterface = "{0002030D-0000-0000-C000-000000000046}";
inline constexpr std::uint32_t kWabBestAccess = 0x10;
// The property of a row that holds its e-mail address (an 8-bit text).
inline constexpr std::uint32_t kWabEmailAddressTag = 0x3003001E;
// The row count used when the table cannot tell its own.
inline constexpr std::uint32_t kWabUnknownRowCount = 2147483647;

struct TWabProperty {
  std::uint32_t Tag = 0;
  std::string Text;
};
using TWabRow = std::vector<TWabProperty>;

// The property with the tag in the row; nullptr when it has none.
inline const TWabProperty* FindWabProperty(const TWabRow& row, std::uint32_t tag) {
  for (const TWabProperty& property : row)
    if (property.Tag == tag) return &property;
  return nullptr;
}

class TWabTable {
 public:
  virtual ~TWabTable() = default;
  virtual std::int32_t GetRowCount(std::uint32_t flags, std::uint32_t& count) = 0;
  // At most `count` rows from the table's current position.
  virtual std::int32_t QueryRows(std::uint32_t count, std::uint32_t flags,
                                 std::vector<TWabRow>& rows) = 0;
};

class TWabContainer {
 public:
  virtual ~TWabContainer() = default;
  virtual std::int32_t GetContentsTable(std::uint32_t flags, std::unique_ptr<TWabTable>& table) = 0;
};

class TWabAddressBook {
 public:
  virtual ~TWabAddressBook() = default;
  // The entry id of the personal address book.
  virtual std::int32_t GetPAB(std::string& entryId) = 0;
  virtual std::int32_t OpenEntry(const std::string& entryId, const std::string& interfaceId,
                                 std::uint32_t flags,
                                 std::unique_ptr<TWabContainer>& container) = 0;
};

// The object WABOpen hands out beside the address book; the scan only holds
// it until it is done.
class TWabObject {
 public:
  virtual ~TWabObject() = default;
};

// A loaded library.
class TWabLibrary {
 public:
  virtual ~TWabLibrary() = default;
  virtual std::int32_t WABOpen(std::unique_ptr<TWabAddressBook>& addressBook,
                               std::unique_ptr<TWabObject>& wabObject) = 0;
};

class TWabProvider {
 public:
  virtual ~TWabProvider() = default;
  // Loads the library at `path` (a Windows path or bare file name as the
  // registry gives it); nullptr when it cannot be loaded.
  virtual std::unique_ptr<TWabLibrary> Load(const std::string& path) = 0;
};

// The provider the scan uses: the program's (which loads nothing) unless a
// test set another. SetWabProvider(nullptr) restores the program's.
TWabProvider& CurrentWabProvider();
void SetWabProvider(std::shared_ptr<TWabProvider> provider);

}  // namespace halvorn
