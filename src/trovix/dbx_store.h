// CDbxStore: the reader behind a handle of libtrovix.so (trovix_exports.h).
//
// File format as read, every number little-endian, every offset counted
// from the start of the file:
//   header   0x00 magic (0xFE12ADCF, or "JMF6"), 0x04..0x0F class id,
//            0xC4 message count (only whether it is 0), 0xE4 root node;
//   node N   +0x08 left child, +0x11 entries E (byte), +0x14 messages below
//            the left child (0: none), then E entries of 12 bytes at +0x18:
//            record offset, child node, messages below the child (0: none);
//   record V +0x0A fields F (byte), F fields of 4 bytes at +0x0C (byte 0 id,
//            bytes 1-3 a value), then the data area at +0x0C + 4F;
//            0x08 subject, 0x0D sender name, 0x0E sender address: NUL-ended
//            strings at data area + value; 0x04: a 32-bit offset of the first
//            text block at data area + value; 0x84: the value is that offset;
//   block B  +0x08 byte count n (16 bits), +0x0C next block (0 ends),
//            +0x10 the n text bytes.
//
// Every offset and count of a file is untrusted. Opening costs time and
// memory at most linear in the file's length, because:
//   - the index walk is iterative; a node visited twice, lying beyond the
//     file, or whose entries run past its end is a file error, and so are
//     nodes whose sizes add up to more than the file's length; a record
//     offset met again is skipped;
//   - the record heads and texts kept at open add up to at most the file's
//     length, else a file error (and what is kept stays under 4 GB);
//   - a string that reaches the end of the file ends there.
// A message's text chain that comes back to a block, runs past the end of the
// file, or adds up to more bytes than the file holds gives -1. A text's chain
// is checked first; then only the bytes the caller asked for are copied, and
// the rest is searched for the NUL that ends the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace halvorn {

// Memory a reader fills once at open and keeps: taken from the system
// directly and grown in place, so that each page is touched once however far
// it grows, and in huge pages where the system offers them. Filling a fresh
// page costs far more than copying its bytes, and a folder of 50 000 messages
// keeps a few megabytes.
class CDbxKeptMemory {
 public:
  CDbxKeptMemory() = default;
  ~CDbxKeptMemory();
  CDbxKeptMemory(const CDbxKeptMemory&) = delete;
  CDbxKeptMemory& operator=(const CDbxKeptMemory&) = delete;

  std::size_t Size() const { return FSize; }
  const char* Data() const { return FBase; }
  char* Data() { return FBase; }
  // Takes memory for `capacity` bytes at once when none is taken yet (a
  // hint: Extend takes more when needed). Throws std::bad_alloc.
  void Reserve(std::size_t capacity);
  // Makes room for `count` more bytes at the end and answers where they go.
  // Throws std::bad_alloc. Pointers answered before may move.
  char* Extend(std::size_t count);

 private:
  char* FBase = nullptr;
  std::size_t FSize = 0;
  std::size_t FCapacity = 0;
};

class CDbxStore {
 public:
  // Opens and reads the file; throws std::runtime_error for a file that
  // cannot be opened or read, or is damaged, and std::bad_alloc. The file is
  // opened read-only and close-on-exec; anything but a regular file is
  // refused. It stays open until the reader is destroyed.
  explicit CDbxStore(const char* path);
  ~CDbxStore();
  CDbxStore(const CDbxStore&) = delete;
  CDbxStore& operator=(const CDbxStore&) = delete;

  int Type() const { return FType; }
  int ItemCount() const { return static_cast<int>(FItemCount); }
  // Whether index lies in 0 to count - 1.
  bool ValidIndex(int index) const { return index >= 0 && static_cast<std::size_t>(index) < FItemCount; }
  // Callers check ValidIndex first. The texts live as long as the reader.
  std::uint32_t RecordOffset(int index) const { return Item(index).Record; }
  std::string_view Subject(int index) const { return Kept(Item(index).Subject, Item(index).Sender); }
  std::string_view Sender(int index) const { return Kept(Item(index).Sender, Item(index).Address); }
  std::string_view SenderAddress(int index) const {
    const std::size_t next = static_cast<std::size_t>(index) + 1;
    return Kept(Item(index).Address, next < FItemCount ? Item(static_cast<int>(next)).Subject
                                                       : static_cast<std::uint32_t>(FKept.Size()));
  }
  // The raw text of message `index`, up to its first NUL, read from the file
  // now: answers its length and copies its first `size` bytes (fewer when
  // shorter) into `buffer`, which may be nullptr when `size` is 0. Answers -1,
  // copying nothing, when the file cannot be read or the text chain is
  // damaged (see above). Callers check ValidIndex first. May throw
  // std::bad_alloc.
  std::int64_t CopyMsgText(int index, char* buffer, std::size_t size) const;

 private:
  // A message: its record's offset and where its subject, sender name and
  // address start in FKept, one after the other (each ends where the next
  // begins, the address where the next message's subject begins, the last
  // one at the end of FKept).
  struct TDbxItem {
    std::uint32_t Record;
    std::uint32_t Subject;
    std::uint32_t Sender;
    std::uint32_t Address;
  };

  const TDbxItem& Item(int index) const {
    return reinterpret_cast<const TDbxItem*>(FKept.Data())[static_cast<std::size_t>(index)];
  }
  TDbxItem& Item(int index) { return reinterpret_cast<TDbxItem*>(FKept.Data())[static_cast<std::size_t>(index)]; }
  std::string_view Kept(std::uint32_t start, std::uint32_t end) const {
    return std::string_view(FKept.Data() + start, end - start);
  }
  // The bytes of the file from `offset` on, from a window of 256 KB of the
  // file kept in memory, refilled when it does not hold them: the index, the
  // records and the text blocks are read in many small pieces, mostly in file
  // order, and a system call costs more than the copy of a page. Answers a
  // pointer to them and sets `available` to how many of the `wanted` bytes
  // the window holds from there: all of them when the file has them and they
  // fit in a window, 0 at the end of the file. A refill takes up to `before`
  // bytes before the offset too, where the caller expects to read next. The
  // pointer is good until the next read. The reader keeps no message text
  // beyond the window.
  const unsigned char* View(std::uint64_t offset, std::size_t wanted, std::size_t& available,
                            std::size_t before = 0) const {
    if (offset >= FWindowStart && offset + wanted <= FWindowStart + FWindowLength) {
      available = wanted;
      return FWindow.get() + (offset - FWindowStart);
    }
    return Refill(offset, wanted, available, before);
  }
  const unsigned char* Refill(std::uint64_t offset, std::size_t wanted, std::size_t& available,
                              std::size_t before) const;
  // Reads exactly `count` bytes at `offset`; throws when the file holds fewer.
  void ReadExact(std::uint64_t offset, void* into, std::size_t count) const;
  std::size_t ReadFromFile(std::uint64_t offset, unsigned char* into, std::size_t count) const;
  std::uint32_t ReadWord(std::uint64_t offset) const;
  // Appends the NUL-ended string at `offset` to FKept; `spent` counts what
  // the strings kept so far claim of the file.
  void KeepString(std::uint64_t offset, std::uint64_t& spent);
  void ReadIndex(std::uint32_t root);
  void ReadRecords();

  int FFile = -1;
  bool FOwnsFile = true;
  std::uint64_t FLength = 0;
  int FType = 3;
  // The messages, in index order (FItemCount items at the start), then their
  // subjects, sender names and addresses.
  CDbxKeptMemory FKept;
  std::size_t FItemCount = 0;
  mutable std::unique_ptr<unsigned char[]> FWindow;
  mutable std::size_t FWindowCapacity = 0;
  mutable std::uint64_t FWindowStart = 0;
  mutable std::size_t FWindowLength = 0;
  // The blocks of the text chain being read: kept between calls to save
  // their allocations.
  struct TDbxBlock {
    std::uint32_t At;
    std::uint32_t Count;
  };
  mutable std::vector<TDbxBlock> FChain;
  mutable std::unordered_set<std::uint32_t> FChainSeen;
};

}  // namespace halvorn
