#include "addressbooks/eudora_netscape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/quor_thread.h"
#include "message/email_address.h"
#include "platform/foreign_programs.h"

namespace halvorn {

namespace {

constexpr const char* kEudoraFallback = "D:\\Program Files\\Eudora";
constexpr const char* kNetscapeFallback = "D:\\Program Files\\Netscape";
constexpr std::size_t kSourceReadChunk = 64 * 1024;
constexpr std::size_t kSentLineKept = 64 * 1024;
// Addresses of sent mail gathered before they are merged into the list.
constexpr int kSentFoundMerged = 1 << 16;

bool ForeignWindowsFolderExists(const std::string& windowsPath) {
  return platform::ForeignFolderExists(platform::WindowsPathToLinux(windowsPath));
}

// Opens a regular file for reading; -1 with `error` set otherwise. A FIFO
// is opened without blocking and refused.
int OpenSourceFile(const std::string& path, std::int64_t& size, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error != nullptr) *error = "not a regular file";
    ::close(fd);
    return -1;
  }
  // Reads block from here on, as for any file.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size = st.st_size;
  return fd;
}

class TSourceFdCloser {
 public:
  explicit TSourceFdCloser(int fd) : FFd(fd) {}
  ~TSourceFdCloser() { ::close(FFd); }
  TSourceFdCloser(const TSourceFdCloser&) = delete;
  TSourceFdCloser& operator=(const TSourceFdCloser&) = delete;

 private:
  int FFd;
};

// Reads into `buffer` (up to its size); -1 on an error other than EINTR.
ssize_t ReadSourceBytes(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool SentLineStarts(std::string_view line, std::string_view start) {
  if (line.size() < start.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i) {
    char a = line[i], b = start[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

bool IsRecipientLine(std::string_view line) {
  if (line.empty()) return false;
  switch (line[0]) {
    case 'T': case 't': return SentLineStarts(line, "To: ");
    case 'C': case 'c': return SentLineStarts(line, "CC: ");
    case 'B': case 'b': return SentLineStarts(line, "BCC: ");
    default: return false;
  }
}

// The heartbeat's position and maximum for a file above 2 GiB: in KiB.
void SentScaledProgress(std::int64_t read, std::int64_t size, int& position, int& maximum) {
  if (size > INT_MAX) {
    read /= 1024;
    size /= 1024;
  }
  maximum = static_cast<int>(std::min<std::int64_t>(size, INT_MAX));
  position = static_cast<int>(std::min<std::int64_t>(read, maximum));
}

}  // namespace

bool AddressScanStopRequested() {
  if (ShuttingDown.load()) return true;
  TQuorThread* self = CurrentQuorThread();
  return self != nullptr && self->CheckTerminated();
}

void ExtractAddressesOfText(std::string text, TStringList& list, std::string_view separators) {
  for (char& c : text)
    if (c == '\0' || c == ',' || separators.find(c) != std::string_view::npos) c = ' ';
  if (!list.Sorted()) {
    ExtractEmailAddresses(text, list);
    return;
  }
  TStringList found;
  ExtractEmailAddresses(text, found);
  AddFoundAddresses(list, found);
}

void AddFoundAddresses(TStringList& list, const TStringList& found) {
  if (found.Empty()) return;
  if (!list.Sorted() || list.Duplicates() != TDuplicates::dupIgnore || found.Count() < 16) {
    for (int i = 0; i < found.Count(); ++i) list.AddItem(found.Item(i));
    return;
  }
  auto before = [&list](const TStringList::TItem& a, const TStringList::TItem& b) {
    return list.CompareStrings(a.Text, b.Text) < 0;
  };
  auto same = [&list](const TStringList::TItem& a, const TStringList::TItem& b) {
    return list.CompareStrings(a.Text, b.Text) == 0;
  };
  // The finds in order, each once: stable, so that of equal ones the first
  // found stays.
  std::vector<TStringList::TItem> added;
  added.reserve(static_cast<std::size_t>(found.Count()));
  for (int i = 0; i < found.Count(); ++i) added.push_back(found.Item(i));
  std::stable_sort(added.begin(), added.end(), before);
  added.erase(std::unique(added.begin(), added.end(), same), added.end());
  // Merged with the list, whose own line wins over an equal find.
  std::vector<TStringList::TItem> merged;
  merged.reserve(static_cast<std::size_t>(list.Count()) + added.size());
  int i = 0;
  std::size_t j = 0;
  while (i < list.Count() || j < added.size()) {
    if (j == added.size() || (i < list.Count() && !before(added[j], list.Item(i)))) {
      if (j < added.size() && same(added[j], list.Item(i))) ++j;
      merged.push_back(list.Item(i++));
    } else {
      merged.push_back(std::move(added[j++]));
    }
  }
  list.Clear();
  list.SetSorted(false);
  for (TStringList::TItem& item : merged) list.AddItem(std::move(item));
  list.SetSorted(true);  // already in order: one pass checks it
}

bool ReadAddressBookBytes(const std::string& path, std::string& text, std::string* error) {
  text.clear();
  std::int64_t size = 0;
  int fd = OpenSourceFile(path, size, error);
  if (fd < 0) return false;
  TSourceFdCloser closer(fd);
  if (size > kMaxAddressBookBytes) {
    if (error != nullptr) *error = "larger than 64 MiB";
    Log("AddressBook", "Address book " + path + " refused: larger than 64 MiB", 5, true);
    return false;
  }
  text.reserve(static_cast<std::size_t>(size));
  std::string chunk(kSourceReadChunk, '\0');
  for (;;) {
    if (AddressScanStopRequested()) break;
    ssize_t got = ReadSourceBytes(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (error != nullptr) *error = std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
    if (static_cast<std::int64_t>(text.size()) > kMaxAddressBookBytes) {
      if (error != nullptr) *error = "larger than 64 MiB";
      return false;
    }
  }
  return true;
}

bool ReadAddressBookFile(const std::string& path, TStringList& list, bool eudora, std::string* error) {
  std::string text;
  if (!ReadAddressBookBytes(path, text, error)) return false;
  if (!eudora) {
    ExtractAddressesOfText(std::move(text), list);
    return true;
  }
  // Eudora writes "otheremail:" straight before further addresses.
  TStringList found;
  ExtractAddressesOfText(std::move(text), found);
  TStringList cleaned;
  for (int i = 0; i < found.Count(); ++i) {
    std::string address = found[i];
    for (std::size_t at; (at = address.find("otheremail:")) != std::string::npos;)
      address.erase(at, 11);
    cleaned.Add(std::move(address));
  }
  AddFoundAddresses(list, cleaned);
  return true;
}

bool ReadSentMailFile(const std::string& path, TStringList& list, bool* stopped, std::string* error) {
  if (stopped != nullptr) *stopped = false;
  std::int64_t size = 0;
  int fd = OpenSourceFile(path, size, error);
  if (fd < 0) return false;
  TSourceFdCloser closer(fd);
  // The addresses as found, each once, merged into the list in bulk (every
  // path out merges them). A sent folder names the same people again and
  // again: `seen` holds each address in the form the list compares.
  TStringList found;
  TStringList lineFound;
  std::unordered_set<std::string> seen;
  const bool onceEach = list.Sorted() && list.Duplicates() == TDuplicates::dupIgnore;
  auto merge = [&]() {
    AddFoundAddresses(list, found);
    found.Clear();
  };
  std::string chunk(kSourceReadChunk, '\0');
  // A line that runs over the end of a chunk, its first kSentLineKept bytes.
  std::string line;
  bool lineCut = false;
  std::int64_t read = 0;
  std::int64_t sinceCheck = 0;
  auto stop = [&]() {
    merge();
    if (stopped != nullptr) *stopped = true;
    return true;
  };
  // One line's kept bytes, without its line feed; true when the scan is to
  // stop.
  auto finishLine = [&](std::string_view kept) -> bool {
    read += static_cast<std::int64_t>(kept.size()) + 2;
    if (!kept.empty() && kept.back() == '\r') kept.remove_suffix(1);
    if (!IsRecipientLine(kept)) return false;
    lineFound.Clear();
    ExtractAddressesOfText(std::string(kept), lineFound);
    for (int i = 0; i < lineFound.Count(); ++i) {
      const std::string& address = lineFound[i];
      if (!onceEach || seen.insert(list.CaseSensitive() ? address : UpperCase1252(address)).second)
        found.Add(address);
    }
    if (found.Count() >= kSentFoundMerged) merge();
    int position = 0, maximum = 0;
    SentScaledProgress(read, size, position, maximum);
    if (Heartbeat("Reading Sent Items", position, maximum)) return true;
    sinceCheck = 0;
    return false;
  };
  for (;;) {
    ssize_t got = ReadSourceBytes(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (error != nullptr) *error = std::strerror(errno);
      merge();
      return false;
    }
    if (got == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(got));
    while (!data.empty()) {
      const std::size_t end = data.find('\n');
      const std::string_view piece = data.substr(0, end);
      if (end != std::string_view::npos && line.empty() && !lineCut) {
        // The whole line lies in this chunk: looked at where it is.
        if (finishLine(piece.substr(0, std::min(piece.size(), kSentLineKept)))) return stop();
        data.remove_prefix(end + 1);
        continue;
      }
      if (!lineCut) {
        const std::size_t room = kSentLineKept - line.size();
        if (piece.size() > room) lineCut = true;
        line.append(piece.substr(0, std::min(room, piece.size())));
      }
      if (end == std::string_view::npos) break;
      const bool stopNow = finishLine(line);
      line.clear();
      lineCut = false;
      if (stopNow) return stop();
      data.remove_prefix(end + 1);
    }
    sinceCheck += got;
    if (sinceCheck >= static_cast<std::int64_t>(kSourceReadChunk)) {
      sinceCheck = 0;
      if (AddressScanStopRequested()) return stop();
    }
  }
  if (!line.empty() && finishLine(line)) return stop();
  merge();
  return true;
}

// ---------------------------------------------------------------------------
// Eudora

std::string GetEudoraFolder() {
  if (ForeignWindowsFolderExists("C:\\Program Files\\Eudora")) return "C:\\Program Files\\Eudora";
  if (ForeignWindowsFolderExists(kEudoraFallback)) return kEudoraFallback;
  auto registry = platform::LoadForeignRegistry(platform::TForeignHive::CurrentUser);
  const std::string root = "Software\\Qualcomm\\Eudora";
  if (registry == nullptr || !registry->KeyExists(root)) return kEudoraFallback;
  for (const std::string& line : registry->BrokenLines())
    Log("AddressBook", "user.reg: " + line + " skipped", 3, false);
  // The last sub-key that names a drive, then the chain of first sub-keys
  // below it spells the folder.
  std::string result;
  for (const std::string& name : registry->SubKeyNames(root))
    if (name.find(':') != std::string::npos) result = name;
  if (result.empty()) return {};
  std::string key = root + "\\" + result;
  // A key chain is finite, but a hostile file may make it long.
  for (int depth = 0; depth < 256; ++depth) {
    std::vector<std::string> names = registry->SubKeyNames(key);
    if (names.empty()) break;
    result += "\\" + names.front();
    key += "\\" + names.front();
  }
  return result;
}

std::string GetEudoraAddressBookPath() { return GetEudoraFolder() + "\\NNdbase.txt"; }

bool ReadEudoraAddressBook(TStringList& list) {
  const std::string folder = GetEudoraFolder();
  if (folder.empty()) return false;
  const std::string path = platform::WindowsPathToLinux(folder + "\\NNdbase.txt");
  std::string error;
  if (!ReadAddressBookFile(path, list, true, &error)) {
    if (error != std::strerror(ENOENT))
      Log("AddressBook", "Eudora address book " + path + ": " + error, 3, false);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Netscape

std::string GetNetscapeFolder() {
  if (ForeignWindowsFolderExists("C:\\Program Files\\Netscape")) return "C:\\Program Files\\Netscape";
  if (ForeignWindowsFolderExists(kNetscapeFallback)) return kNetscapeFallback;
  auto registry = platform::LoadForeignRegistry(platform::TForeignHive::CurrentUser);
  const std::string key = "Software\\Netscape\\Netscape Navigator\\Main";
  if (registry == nullptr || !registry->KeyExists(key)) return kNetscapeFallback;
  std::string folder;
  registry->ReadString(key, "Install Directory", folder);
  if (folder.empty() || !ForeignWindowsFolderExists(folder)) return {};
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

std::string GetNetscapeAddressBookPath() { return GetNetscapeFolder() + "\\Users\\Default\\pab.na2"; }

std::string GetNetscapeSentPath() { return GetNetscapeFolder() + "\\Users\\Default\\Mail\\Sent"; }

bool ReadNetscapeAddressBook(TStringList& list) {
  const std::string folder = GetNetscapeFolder();
  if (folder.empty()) return false;
  return ReadAddressBookFile(platform::WindowsPathToLinux(folder + "\\Users\\Default\\pab.na2"), list, false);
}

bool ReadNetscapeSentItems(TStringList& list) {
  const std::string folder = GetNetscapeFolder();
  if (folder.empty()) return false;
  return ReadSentMailFile(platform::WindowsPathToLinux(folder + "\\Users\\Default\\Mail\\Sent"), list);
}

}  // namespace halvorn
