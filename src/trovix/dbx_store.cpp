#include "trovix/dbx_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
constexpr std::size_t kDbxWindow = 64 * 1024;
constexpr std::size_t kDbxWindowAlign = 4096;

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

CDbxStore::CDbxStore(const char* path) {
  if (path == nullptr) throw DbxFileError("no file name");
  // Non-blocking, so that a FIFO given by name cannot hang the open; only a
  // regular file is read.
  FFile = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (FFile < 0) throw DbxFileError(std::string("cannot open: ") + std::strerror(errno));
  try {
    struct stat info {};
    if (::fstat(FFile, &info) != 0 || !S_ISREG(info.st_mode)) throw DbxFileError("not a regular file");
    FLength = static_cast<std::uint64_t>(info.st_size);

    unsigned char head[16];
    if (ReadUpTo(0, head, sizeof head) == sizeof head) {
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

std::size_t CDbxStore::ReadUpTo(std::uint64_t offset, void* into, std::size_t count) const {
  auto* bytes = static_cast<unsigned char*>(into);
  if (count > kDbxWindow / 2) return ReadFromFile(offset, bytes, count);
  const bool inside = offset >= FWindowStart && offset + count <= FWindowStart + FWindowLength;
  if (!inside) {
    // Refill from a little before the offset: structures often point back.
    FWindow.resize(kDbxWindow);
    FWindowStart = offset - (offset % kDbxWindowAlign);
    FWindowLength = 0;
    FWindowLength = ReadFromFile(FWindowStart, FWindow.data(), FWindow.size());
  }
  if (offset >= FWindowStart + FWindowLength) return 0;
  const std::size_t available = static_cast<std::size_t>(FWindowStart + FWindowLength - offset);
  const std::size_t served = count < available ? count : available;
  std::memcpy(bytes, FWindow.data() + (offset - FWindowStart), served);
  return served;
}

void CDbxStore::ReadExact(std::uint64_t offset, void* into, std::size_t count) const {
  if (ReadUpTo(offset, into, count) != count) throw DbxFileError("read past the end of the file");
}

std::uint32_t CDbxStore::ReadWord(std::uint64_t offset) const {
  unsigned char word[4];
  ReadExact(offset, word, sizeof word);
  return DbxWordAt(word);
}

std::string CDbxStore::ReadString(std::uint64_t offset) const {
  std::string text;
  char chunk[kDbxStringChunk];
  for (;;) {
    const std::size_t got = ReadUpTo(offset, chunk, sizeof chunk);
    const void* nul = std::memchr(chunk, 0, got);
    const std::size_t keep = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chunk) : got;
    text.append(chunk, keep);
    // A string that reaches the end of the file ends there.
    if (nul != nullptr || got < sizeof chunk) return text;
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
  std::unordered_set<std::uint32_t> records;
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
    if (records.insert(record).second) FRecords.push_back(record);
    if (childCount != 0) enter(child);  // may move `top`; not used after
  }
}

void CDbxStore::ReadRecords() {
  std::uint64_t spent = 0;
  FSubjects.reserve(FRecords.size());
  FSenders.reserve(FRecords.size());
  FAddresses.reserve(FRecords.size());
  std::vector<unsigned char> fields;
  for (std::uint32_t record : FRecords) {
    unsigned char count = 0;
    ReadExact(std::uint64_t{record} + 0x0A, &count, 1);
    fields.resize(4u * count);
    DbxSpend(spent, kDbxRecordHead + fields.size(), FLength, "message records overlap");
    if (count != 0) ReadExact(std::uint64_t{record} + kDbxRecordHead, fields.data(), fields.size());
    const std::uint64_t data = std::uint64_t{record} + kDbxRecordHead + fields.size();
    std::string subject, sender, address;
    bool haveSubject = false, haveSender = false, haveAddress = false;
    for (std::size_t j = 0; j < count; ++j) {
      const unsigned char* field = fields.data() + 4 * j;
      std::string* into = nullptr;
      if (field[0] == kDbxSubjectId && !haveSubject) {
        haveSubject = true;
        into = &subject;
      } else if (field[0] == kDbxSenderId && !haveSender) {
        haveSender = true;
        into = &sender;
      } else if (field[0] == kDbxAddressId && !haveAddress) {
        haveAddress = true;
        into = &address;
      }
      if (into == nullptr) continue;
      *into = ReadString(data + DbxFieldValue(field));
      DbxSpend(spent, into->size(), FLength, "message texts overlap");
    }
    FSubjects.push_back(std::move(subject));
    FSenders.push_back(std::move(sender));
    FAddresses.push_back(std::move(address));
  }
}

bool CDbxStore::MsgText(int index, std::string& text) const {
  text.clear();
  const std::uint64_t record = RecordOffset(index);
  unsigned char count = 0;
  ReadExact(record + 0x0A, &count, 1);
  std::vector<unsigned char> fields(4u * count);
  if (count != 0) ReadExact(record + kDbxRecordHead, fields.data(), fields.size());
  const std::uint64_t data = record + kDbxRecordHead + fields.size();

  std::uint32_t first = 0;
  bool found = false;
  for (std::size_t j = 0; j < count && !found; ++j) {
    const unsigned char* field = fields.data() + 4 * j;
    if (field[0] == kDbxTextDirectId) {
      first = DbxFieldValue(field);
      found = true;
    } else if (field[0] == kDbxTextIndirectId) {
      first = ReadWord(data + DbxFieldValue(field));
      found = true;
    }
  }
  if (first == 0) return true;

  // First pass over the block heads: the chain must end, stay inside the
  // file, and claim no more than the file holds (heads included).
  struct Block {
    std::uint64_t Offset;
    std::size_t Count;
  };
  std::vector<Block> blocks;
  std::unordered_set<std::uint32_t> seen;
  std::uint64_t spent = 0;
  std::size_t total = 0;
  for (std::uint32_t at = first; at != 0;) {
    if (!seen.insert(at).second) return false;
    if (std::uint64_t{at} + kDbxBlockHead > FLength) return false;
    unsigned char head[kDbxBlockHead];
    ReadExact(at, head, sizeof head);
    const std::size_t n = static_cast<std::size_t>(head[0x08]) | static_cast<std::size_t>(head[0x09]) << 8;
    if (std::uint64_t{at} + kDbxBlockHead + n > FLength) return false;
    spent += kDbxBlockHead + n;
    if (spent > FLength) return false;
    blocks.push_back({std::uint64_t{at} + kDbxBlockHead, n});
    total += n;
    at = DbxWordAt(head + 0x0C);
  }

  text.resize(total);
  std::size_t pos = 0;
  for (const Block& block : blocks) {
    if (block.Count != 0) ReadExact(block.Offset, text.data() + pos, block.Count);
    pos += block.Count;
  }
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return true;
}

}  // namespace halvorn
