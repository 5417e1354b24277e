#include "trovix/dbx_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_set>

namespace halvorn {

namespace {

constexpr std::uint32_t kDbxMagic = 0xFE12ADCF;
constexpr std::uint32_t kDbxOldMagic = 0x36464D4A;  // "JMF6"
constexpr std::uint32_t kDbxStoreClass = 0x6F74FDC5;
constexpr std::uint32_t kDbxFolderListClass = 0x6F74FDC6;
constexpr std::uint32_t kDbxClassWord2 = 0x11D1E366;
constexpr std::uint32_t kDbxClassWord3 = 0xC0004E9A;
constexpr std::uint32_t kDbxOldClass = 0x00010003;

constexpr std::uint64_t kDbxCountAt = 0xC4;
constexpr std::uint64_t kDbxRootAt = 0xE4;
constexpr std::size_t kDbxNodeHead = 0x18;
constexpr std::size_t kDbxNodeEntry = 12;
constexpr std::size_t kDbxRecordHead = 0x0C;
constexpr std::size_t kDbxBlockHead = 0x10;
constexpr std::size_t kDbxStringChunk = 255;
constexpr std::size_t kDbxWindow = 256 * 1024;
// A message's text blocks mostly lie just before its record: reading a record
// for its text, the window takes this much before it.
constexpr std::size_t kDbxTextBehind = 16 * 1024;
constexpr std::size_t kDbxWindowAlign = 4096;
constexpr std::size_t kDbxPage = 4096;
constexpr std::size_t kDbxHugePage = 2 * 1024 * 1024;
// What a message keeps, as a guess for the first size of the kept memory:
// its item and three short strings.
constexpr std::size_t kDbxKeptPerMessage = 16 + 64;
// Where a message's strings start is kept in 32 bits.
constexpr std::uint64_t kDbxKeptLimit = 0xFFFFFFFF;
constexpr std::size_t kDbxKeptMost = std::size_t{1} << 33;

constexpr unsigned char kDbxSubjectId = 0x08;
constexpr unsigned char kDbxSenderId = 0x0D;
constexpr unsigned char kDbxAddressId = 0x0E;
constexpr unsigned char kDbxTextIndirectId = 0x04;
constexpr unsigned char kDbxTextDirectId = 0x84;

// A file that cannot be read as its structures say.
class DbxFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::uint32_t DbxWordAt(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t DbxFieldValue(const unsigned char* field) {
  return static_cast<std::uint32_t>(field[1]) | static_cast<std::uint32_t>(field[2]) << 8 |
         static_cast<std::uint32_t>(field[3]) << 16;
}

// Adds `amount` to what the structures read so far claim of the file; a
// total beyond the file's length can only come from structures that overlap
// or repeat, so the file is refused.
void DbxSpend(std::uint64_t& spent, std::uint64_t amount, std::uint64_t length, const char* what) {
  spent += amount;
  if (spent > length) throw DbxFileError(what);
}

}  // namespace

CDbxKeptMemory::~CDbxKeptMemory() {
  if (FBase != nullptr) ::munmap(FBase, FCapacity);
}

namespace {

// Whole pages; huge pages from a quarter of one on, where the memory of a folder
// of thousands of messages is at stake and the rest of a huge page is little
// beside the file.
std::size_t DbxKeptUnit(std::size_t capacity) { return capacity >= kDbxHugePage / 4 ? kDbxHugePage : kDbxPage; }

std::size_t DbxKeptRounded(std::size_t capacity) {
  const std::size_t unit = DbxKeptUnit(capacity);
  return (capacity + unit - 1) / unit * unit;
}

}  // namespace

void CDbxKeptMemory::Reserve(std::size_t capacity) {
  if (FBase != nullptr || capacity == 0 || capacity > kDbxKeptMost) return;
  capacity = DbxKeptRounded(capacity);
  void* base = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;  // a hint only: Extend tries again with what it needs
  FBase = static_cast<char*>(base);
  FCapacity = capacity;
  // A hint too: without huge pages the memory is the same.
  if (DbxKeptUnit(capacity) == kDbxHugePage) ::madvise(FBase, FCapacity, MADV_HUGEPAGE);
}

char* CDbxKeptMemory::Extend(std::size_t count) {
  if (count > FCapacity - FSize) {
    if (count > kDbxKeptMost - FSize) throw std::bad_alloc();
    const std::size_t capacity = DbxKeptRounded(std::max({FCapacity * 2, FSize + count, kDbxPage}));
    // Grown in place or moved with its pages: nothing is copied or touched.
    void* grown = FBase == nullptr
                      ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(FBase, FCapacity, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    FBase = static_cast<char*>(grown);
    FCapacity = capacity;
    if (DbxKeptUnit(capacity) == kDbxHugePage) ::madvise(FBase, FCapacity, MADV_HUGEPAGE);
  }
  char* at = FBase + FSize;
  FSize += count;
  return at;
}

CDbxStore::CDbxStore(const char* path) {
  if (path == nullptr) throw DbxFileError("no file name");
  // Non-blocking, so that a FIFO given by name cannot hang the open; only a
  // regular file is read.
  //
  // The folder file is meant to be opened without sharing, so that no one
  // writes it while it is read and the open fails while its mail program
  // holds it. Linux has no share modes (an advisory lock binds only those
  // who ask for it, and Wine keeps its share modes to itself): the file is
  // opened for reading like any other, and a mail program may write it
  // meanwhile. What makes that safe is that every offset and length read is
  // checked against the file's size and every read that comes up short
  // fails the call: a file changed beneath the reader gives an error or
  // stale values, never a read outside it.
  FFile = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (FFile < 0) throw DbxFileError(std::string("cannot open: ") + std::strerror(errno));
  try {
    struct stat info {};
    if (::fstat(FFile, &info) != 0 || !S_ISREG(info.st_mode)) throw DbxFileError("not a regular file");
    FLength = static_cast<std::uint64_t>(info.st_size);

    unsigned char head[16];
    if (FLength >= sizeof head) {
      ReadExact(0, head, sizeof head);
      const std::uint32_t magic = DbxWordAt(head);
      const std::uint32_t c1 = DbxWordAt(head + 4);
      const bool classTail = DbxWordAt(head + 8) == kDbxClassWord2 && DbxWordAt(head + 12) == kDbxClassWord3;
      if (magic == kDbxMagic && c1 == kDbxStoreClass && classTail) {
        FType = 0;
      } else if (magic == kDbxMagic && c1 == kDbxFolderListClass && classTail) {
        FType = 1;
      } else if (magic == kDbxOldMagic && c1 == kDbxOldClass) {
        FType = 2;
      }
    }
    if (FType == 0) {
      const std::uint32_t count = ReadWord(kDbxCountAt);
      const std::uint32_t root = ReadWord(kDbxRootAt);
      if (count != 0) {
        // The count word is only a hint: every message takes an index entry
        // of 12 bytes, so no more can be true, and memory is touched only as
        // far as it is filled.
        FKept.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, FLength / kDbxNodeEntry)) *
                      kDbxKeptPerMessage);
        ReadIndex(root);
        ReadRecords();
      }
    }
  } catch (...) {
    ::close(FFile);
    FFile = -1;
    throw;
  }
}

CDbxStore::~CDbxStore() {
  if (FOwnsFile && FFile >= 0) ::close(FFile);
}

std::size_t CDbxStore::ReadFromFile(std::uint64_t offset, unsigned char* into, std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    if (offset + done >= FLength) break;
    const ssize_t got = ::pread(FFile, into + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw DbxFileError(std::string("read failed: ") + std::strerror(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

const unsigned char* CDbxStore::Refill(std::uint64_t offset, std::size_t wanted, std::size_t& available,
                                       std::size_t before) const {
  if (FWindow == nullptr && offset < FLength) {
    // No larger than the file, and not filled beforehand: a small file
    // touches only the pages its bytes take.
    FWindowCapacity = static_cast<std::size_t>(std::min<std::uint64_t>(kDbxWindow, FLength));
    FWindow.reset(new unsigned char[FWindowCapacity]);
  }
  if (wanted > FWindowCapacity) wanted = FWindowCapacity;
  const std::uint64_t windowEnd = FWindowStart + FWindowLength;
  // The window also answers when it holds all that the file has from there.
  const bool inside = offset >= FWindowStart && offset < windowEnd &&
                      (offset + wanted <= windowEnd || windowEnd == FLength);
  if (!inside) {
    if (offset >= FLength) {
      available = 0;
      return nullptr;
    }
    // Refill from a little before the offset: structures often point back.
    FWindowStart = offset - std::min<std::uint64_t>(offset, before);
    FWindowStart -= FWindowStart % kDbxWindowAlign;
    if (offset + wanted > FWindowStart + FWindowCapacity) FWindowStart = offset - (offset % kDbxWindowAlign);
    if (offset + wanted > FWindowStart + FWindowCapacity) FWindowStart = offset;
    FWindowLength = 0;
    FWindowLength = ReadFromFile(FWindowStart, FWindow.get(), FWindowCapacity);
    // A file that shrank since it was opened ends where its bytes end.
    if (offset >= FWindowStart + FWindowLength) {
      available = 0;
      return nullptr;
    }
  }
  const std::size_t held = static_cast<std::size_t>(FWindowStart + FWindowLength - offset);
  available = wanted < held ? wanted : held;
  return FWindow.get() + (offset - FWindowStart);
}

void CDbxStore::ReadExact(std::uint64_t offset, void* into, std::size_t count) const {
  auto* bytes = static_cast<unsigned char*>(into);
  while (count != 0) {
    std::size_t available = 0;
    const unsigned char* from = View(offset, count, available);
    if (available == 0) throw DbxFileError("read past the end of the file");
    std::memcpy(bytes, from, available);
    bytes += available;
    offset += available;
    count -= available;
  }
}

std::uint32_t CDbxStore::ReadWord(std::uint64_t offset) const {
  unsigned char word[4];
  ReadExact(offset, word, sizeof word);
  return DbxWordAt(word);
}

void CDbxStore::KeepString(std::uint64_t offset, std::uint64_t& spent) {
  // Read in pieces of at most 255 bytes, each up to its first NUL, while a
  // piece holds none; a string that reaches the end of the file ends there.
  for (;;) {
    std::size_t got = 0;
    const unsigned char* from = View(offset, kDbxStringChunk, got);
    if (got == 0) return;
    const void* nul = std::memchr(from, 0, got);
    const std::size_t keep = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - from) : got;
    DbxSpend(spent, keep, FLength, "message texts overlap");
    if (FKept.Size() + keep > kDbxKeptLimit) throw DbxFileError("message texts beyond 4 GB");
    if (keep != 0) std::memcpy(FKept.Extend(keep), from, keep);
    if (nul != nullptr) return;
    offset += got;
  }
}

void CDbxStore::ReadIndex(std::uint32_t root) {
  struct Frame {
    std::uint32_t Node;
    std::vector<unsigned char> Entries;
    std::size_t Next = 0;  // the next entry to take
    bool LeftDone = false;
    std::uint32_t Left = 0;
    std::uint32_t LeftCount = 0;
  };
  std::unordered_set<std::uint32_t> visited;
  // Records met so far; filled only once a record does not lie beyond the
  // one before it, since records in ascending order cannot repeat.
  std::unordered_set<std::uint32_t> records;
  bool ascending = true;
  std::vector<Frame> stack;
  std::uint64_t spent = 0;

  auto enter = [&](std::uint32_t node) {
    if (node >= FLength) throw DbxFileError("index node beyond the end of the file");
    if (!visited.insert(node).second) throw DbxFileError("index node visited twice");
    unsigned char head[kDbxNodeHead];
    ReadExact(node, head, sizeof head);
    const std::size_t entries = head[0x11];
    const std::size_t size = kDbxNodeHead + kDbxNodeEntry * entries;
    if (node + static_cast<std::uint64_t>(size) > FLength) throw DbxFileError("index node runs past the end");
    DbxSpend(spent, size, FLength, "index nodes overlap");
    Frame frame;
    frame.Node = node;
    frame.Left = DbxWordAt(head + 0x08);
    frame.LeftCount = DbxWordAt(head + 0x14);
    frame.Entries.resize(kDbxNodeEntry * entries);
    if (entries != 0) ReadExact(node + kDbxNodeHead, frame.Entries.data(), frame.Entries.size());
    stack.push_back(std::move(frame));
  };

  // Messages in index order: a node's left subtree, then each entry's record
  // followed by that entry's subtree.
  enter(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (!top.LeftDone) {
      top.LeftDone = true;
      if (top.LeftCount != 0) enter(top.Left);
      continue;
    }
    if (top.Next * kDbxNodeEntry >= top.Entries.size()) {
      stack.pop_back();
      continue;
    }
    const unsigned char* entry = top.Entries.data() + top.Next * kDbxNodeEntry;
    ++top.Next;
    const std::uint32_t record = DbxWordAt(entry);
    const std::uint32_t child = DbxWordAt(entry + 4);
    const std::uint32_t childCount = DbxWordAt(entry + 8);
    if (ascending && FItemCount != 0 && record <= Item(static_cast<int>(FItemCount - 1)).Record) {
      ascending = false;
      for (std::size_t i = 0; i < FItemCount; ++i) records.insert(Item(static_cast<int>(i)).Record);
    }
    if (ascending || records.insert(record).second) {
      if (FKept.Size() + sizeof(TDbxItem) > kDbxKeptLimit) throw DbxFileError("too many messages");
      new (FKept.Extend(sizeof(TDbxItem))) TDbxItem{record, 0, 0, 0};
      ++FItemCount;
    }
    if (childCount != 0) enter(child);  // may move `top`; not used after
  }
}

void CDbxStore::ReadRecords() {
  std::uint64_t spent = 0;
  unsigned char fields[4 * 255];
  for (std::size_t i = 0; i < FItemCount; ++i) {
    const std::uint64_t record = Item(static_cast<int>(i)).Record;
    unsigned char count = 0;
    ReadExact(record + 0x0A, &count, 1);
    const std::size_t fieldBytes = 4u * count;
    DbxSpend(spent, kDbxRecordHead + fieldBytes, FLength, "message records overlap");
    if (count != 0) ReadExact(record + kDbxRecordHead, fields, fieldBytes);
    const std::uint64_t data = record + kDbxRecordHead + fieldBytes;
    // The first field of each id counts; the strings are kept in the order
    // subject, sender name, address.
    const unsigned char* found[3] = {nullptr, nullptr, nullptr};
    for (std::size_t j = 0; j < count; ++j) {
      const unsigned char* field = fields + 4 * j;
      const int which = field[0] == kDbxSubjectId ? 0 : field[0] == kDbxSenderId ? 1 : field[0] == kDbxAddressId ? 2 : -1;
      if (which >= 0 && found[which] == nullptr) found[which] = field;
    }
    std::uint32_t starts[3];
    for (int k = 0; k < 3; ++k) {
      starts[k] = static_cast<std::uint32_t>(FKept.Size());
      if (found[k] != nullptr) KeepString(data + DbxFieldValue(found[k]), spent);
    }
    // Looked up again: keeping a string may have moved the memory.
    TDbxItem& item = Item(static_cast<int>(i));
    item.Subject = starts[0];
    item.Sender = starts[1];
    item.Address = starts[2];
  }
}

std::int64_t CDbxStore::CopyMsgText(int index, char* buffer, std::size_t size) const {
  const std::uint64_t record = RecordOffset(index);
  std::size_t got = 0;
  View(record, kDbxRecordHead, got, kDbxTextBehind);
  unsigned char count = 0;
  ReadExact(record + 0x0A, &count, 1);
  unsigned char fields[4 * 255];
  if (count != 0) ReadExact(record + kDbxRecordHead, fields, 4u * count);
  const std::uint64_t data = record + kDbxRecordHead + 4u * count;

  std::uint32_t first = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const unsigned char* field = fields + 4 * j;
    if (field[0] == kDbxTextDirectId) {
      first = DbxFieldValue(field);
      break;
    }
    if (field[0] == kDbxTextIndirectId) {
      first = ReadWord(data + DbxFieldValue(field));
      break;
    }
  }

  // First the chain alone: it must end, stay inside the file and claim no
  // more than the file holds (heads included). Only then is anything copied.
  FChain.clear();
  FChainSeen.clear();
  bool ascending = true;
  std::uint64_t spent = 0;
  for (std::uint32_t at = first; at != 0;) {
    // A block at or before the one before it may be a repeat: from then on
    // every block is looked up.
    if (ascending && !FChain.empty() && at <= FChain.back().At) {
      ascending = false;
      for (const TDbxBlock& block : FChain) FChainSeen.insert(block.At);
    }
    if (!ascending && !FChainSeen.insert(at).second) return -1;
    if (std::uint64_t{at} + kDbxBlockHead > FLength) return -1;
    // A refill keeps the chain's start in the window where it fits, for the
    // copy below.
    const unsigned char* head = View(at, kDbxBlockHead, got, at > first ? at - first : 0);
    if (got != kDbxBlockHead) return -1;  // the file shrank
    const std::uint32_t n = static_cast<std::uint32_t>(head[0x08]) | static_cast<std::uint32_t>(head[0x09]) << 8;
    if (std::uint64_t{at} + kDbxBlockHead + n > FLength) return -1;
    spent += kDbxBlockHead + n;
    if (spent > FLength) return -1;
    FChain.push_back({at, n});
    at = DbxWordAt(head + 0x0C);
  }

  // Then the bytes: the first `size` into the buffer, the rest only searched
  // for the NUL that ends the text.
  std::uint64_t length = 0;
  bool ended = false;
  for (const TDbxBlock& block : FChain) {
    const std::uint64_t bytesAt = std::uint64_t{block.At} + kDbxBlockHead;
    for (std::size_t done = 0; done < block.Count && !ended;) {
      const unsigned char* from = View(bytesAt + done, block.Count - done, got);
      if (got == 0) return -1;  // the file shrank
      const void* nul = std::memchr(from, 0, got);
      const std::size_t take = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - from) : got;
      if (length < size) {
        const std::size_t room = size - static_cast<std::size_t>(length);
        std::memcpy(buffer + length, from, take < room ? take : room);
      }
      length += take;
      done += got;
      ended = nul != nullptr;
    }
    if (ended) break;
  }
  if (length < size) std::memset(buffer + length, 0, size - static_cast<std::size_t>(length));
  // A long chain's list is not kept past the call.
  if (FChain.capacity() > kDbxWindow) std::vector<TDbxBlock>().swap(FChain);
  if (!FChainSeen.empty()) std::unordered_set<std::uint32_t>().swap(FChainSeen);
  return static_cast<std::int64_t>(length);
}

}  // namespace halvorn
