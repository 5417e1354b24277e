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
//     length, else a file error;
//   - a string that reaches the end of the file ends there.
// A message's text chain that comes back to a block, runs past the end of the
// file, or adds up to more bytes than the file holds gives -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvorn {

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
  int ItemCount() const { return static_cast<int>(FRecords.size()); }
  // Whether index lies in 0 to count - 1.
  bool ValidIndex(int index) const { return index >= 0 && index < ItemCount(); }
  // Callers check ValidIndex first.
  std::uint32_t RecordOffset(int index) const { return FRecords[static_cast<std::size_t>(index)]; }
  const std::string& Subject(int index) const { return FSubjects[static_cast<std::size_t>(index)]; }
  const std::string& Sender(int index) const { return FSenders[static_cast<std::size_t>(index)]; }
  const std::string& SenderAddress(int index) const {
    return FAddresses[static_cast<std::size_t>(index)];
  }
  // The raw text of the message, up to its first NUL; false when the file
  // cannot be read or the text chain is damaged (see above). May throw
  // std::bad_alloc.
  bool MsgText(int index, std::string& text) const;

 private:
  // Reads exactly `count` bytes at `offset`; throws when the file holds fewer.
  void ReadExact(std::uint64_t offset, void* into, std::size_t count) const;
  // Reads up to `count` bytes at `offset`; answers how many the file held.
  // Small reads are served from a window of 64 KB of the file kept in
  // memory: the index, the records and the text blocks are read in many
  // small pieces, mostly in file order, and a system call costs more than
  // the copy of a page. The reader keeps no message text beyond the window.
  std::size_t ReadUpTo(std::uint64_t offset, void* into, std::size_t count) const;
  std::size_t ReadFromFile(std::uint64_t offset, unsigned char* into, std::size_t count) const;
  std::uint32_t ReadWord(std::uint64_t offset) const;
  std::string ReadString(std::uint64_t offset) const;
  void ReadIndex(std::uint32_t root);
  void ReadRecords();

  int FFile = -1;
  bool FOwnsFile = true;
  std::uint64_t FLength = 0;
  int FType = 3;
  std::vector<std::uint32_t> FRecords;
  std::vector<std::string> FSubjects;
  std::vector<std::string> FSenders;
  std::vector<std::string> FAddresses;
  mutable std::vector<unsigned char> FWindow;
  mutable std::uint64_t FWindowStart = 0;
  mutable std::size_t FWindowLength = 0;
};

}  // namespace halvorn
