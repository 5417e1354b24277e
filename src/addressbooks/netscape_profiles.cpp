#include "addressbooks/netscape_profiles.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "addressbooks/eudora_netscape.h"
#include "foundation/text/text_helpers.h"

namespace halvorn {

namespace {

constexpr std::size_t kMaxProfilesIniBytes = 1 << 20;
// Folders walked below a profile's Mail and ImapMail, at most.
constexpr int kMaxMailFolderDepth = 32;
constexpr int kMaxMailFolders = 10000;

// A name with a NUL byte names no file: the system would read it only up to
// the NUL, so "abc.default\0x" would be abc.default, and a walk below it
// would find that folder again at every level.
bool IsFileName(const std::string& path) {
  return path.find('\0') == std::string::npos;
}

bool IsProfileFolder(const std::string& path) {
  struct stat st {};
  return IsFileName(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ProfileEntryExists(const std::string& path, bool& link) {
  struct stat st {};
  if (!IsFileName(path) || ::lstat(path.c_str(), &st) != 0) return false;
  link = S_ISLNK(st.st_mode);
  return true;
}

std::string ProfileLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ProfileEndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The names of a folder's entries, sorted; "." and ".." left out.
std::vector<std::string> ProfileFolderNames(const std::string& folder) {
  std::vector<std::string> names;
  if (!IsFileName(folder)) return names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsSentName(std::string_view name) {
  const std::string lower = ProfileLowerAscii(name);
  return lower == "sent" || lower == "sent items" || lower == "sent messages" || lower == "sent mail";
}

bool IsBookName(std::string_view name, bool netscapeFolder) {
  const std::string lower = ProfileLowerAscii(name);
  if (ProfileEndsWith(lower, ".mab")) return true;
  if (lower == "history.sqlite") return true;
  if (lower.rfind("abook", 0) == 0 && ProfileEndsWith(lower, ".sqlite")) return true;
  return netscapeFolder && ProfileEndsWith(lower, ".nab");
}

// Adds the sent mail below `folder`: files of a Sent name, the files of a
// maildir of such a name, and what lies in subfolders (".sbd" and the
// account folders of Mail and ImapMail). Links to folders are not entered.
void FindSentMail(const std::string& folder, int depth, int& folders, std::vector<std::string>& sent) {
  if (depth > kMaxMailFolderDepth || ++folders > kMaxMailFolders) return;
  for (const std::string& name : ProfileFolderNames(folder)) {
    const std::string path = folder + "/" + name;
    if (ProfileEndsWith(ProfileLowerAscii(name), ".msf")) continue;
    bool link = false;
    if (!ProfileEntryExists(path, link)) continue;
    const bool isFolder = IsProfileFolder(path);
    if (isFolder && link) continue;
    if (!isFolder) {
      if (IsSentName(name)) sent.push_back(path);
      continue;
    }
    if (IsSentName(name) && (IsProfileFolder(path + "/cur") || IsProfileFolder(path + "/new"))) {
      for (const char* sub : {"/cur", "/new"})
        for (const std::string& file : ProfileFolderNames(path + sub)) sent.push_back(path + sub + "/" + file);
      continue;
    }
    FindSentMail(path, depth + 1, folders, sent);
  }
}

// The profile folders of one profiles.ini, in its order.
void ReadProfilesIni(const std::string& base, std::vector<std::string>& folders,
                     std::vector<std::string>* problems) {
  const std::string iniPath = base + "/profiles.ini";
  TStringList lines;
  {
    std::string text;
    FILE* file = std::fopen(iniPath.c_str(), "rbe");
    if (file == nullptr) return;
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::fclose(file);
      return;
    }
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < kMaxProfilesIniBytes)
      text.append(buffer, got);
    std::fclose(file);
    lines.SetText(text);
  }
  std::string path;
  bool relative = true;
  bool inProfile = false;
  auto flush = [&]() {
    if (inProfile && !path.empty()) {
      const std::string folder = relative || path[0] != '/' ? base + "/" + path : path;
      if (IsProfileFolder(folder)) folders.push_back(folder);
      else if (problems != nullptr) problems->push_back(iniPath + " names a missing folder: " + folder);
    }
    path.clear();
    relative = true;
  };
  for (int i = 0; i < lines.Count(); ++i) {
    std::string line = TrimText(lines[i]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      flush();
      inProfile = ProfileLowerAscii(line).rfind("[profile", 0) == 0;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = ProfileLowerAscii(TrimText(line.substr(0, eq)));
    const std::string value = TrimText(line.substr(eq + 1));
    if (name == "path") path = value;
    else if (name == "isrelative") relative = value != "0";
  }
  flush();
}

struct TProfileSqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct TProfileStatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Reads every value of "properties"; false with the error, or with
// `busy` set when another program holds the database locked.
bool ReadSqliteValues(const std::string& path, bool immutable, TStringList& list, std::string& error, bool& busy) {
  busy = false;
  // The path as a URI: "%", "?" and "#" would end or change it.
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static const char* const kHex = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, TProfileSqliteCloser> db(raw);
  if (rc != SQLITE_OK) {
    error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return false;
  }
  sqlite3_busy_timeout(raw, 200);
  sqlite3_stmt* rawStatement = nullptr;
  rc = sqlite3_prepare_v2(raw, "SELECT value FROM properties", -1, &rawStatement, nullptr);
  std::unique_ptr<sqlite3_stmt, TProfileStatementFinalizer> statement(rawStatement);
  if (rc != SQLITE_OK) {
    busy = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
    error = sqlite3_errmsg(raw);
    return false;
  }
  int rows = 0;
  while ((rc = sqlite3_step(rawStatement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(rawStatement, 0);
    const int bytes = sqlite3_column_bytes(rawStatement, 0);
    if (text != nullptr && bytes > 0) {
      std::string value(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
      if (value.find('@') != std::string::npos) {
        // A vCard's "EMAIL;TYPE=work:a@b" keeps its type out of the address.
        ExtractAddressesOfText(std::move(value), list, ":");
      }
    }
    if ((++rows & 1023) == 0 && AddressScanStopRequested()) return true;
  }
  if (rc != SQLITE_DONE) {
    busy = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
    error = sqlite3_errmsg(raw);
    return false;
  }
  return true;
}

int MorkHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> FindNetscapeProfileFolders(const std::string& home, std::vector<std::string>* problems) {
  std::vector<std::string> folders;
  if (home.empty()) return folders;
  for (const char* base : {"/.thunderbird", "/.mozilla-thunderbird"}) ReadProfilesIni(home + base, folders, problems);
  if (IsProfileFolder(home + "/.netscape")) folders.push_back(home + "/.netscape");
  // One folder named twice (two inis, or one profile twice) is read once.
  std::vector<std::string> unique;
  for (const std::string& folder : folders)
    if (std::find(unique.begin(), unique.end(), folder) == unique.end()) unique.push_back(folder);
  return unique;
}

TNetscapeProfile ReadNetscapeProfileLayout(const std::string& folder) {
  TNetscapeProfile profile;
  profile.Folder = folder;
  const bool netscapeFolder = ProfileEndsWith(folder, "/.netscape");
  for (const std::string& name : ProfileFolderNames(folder)) {
    const std::string path = folder + "/" + name;
    if (IsBookName(name, netscapeFolder) && !IsProfileFolder(path)) profile.AddressBooks.push_back(path);
  }
  int folders = 0;
  for (const char* mail : {"/Mail", "/ImapMail"})
    if (IsProfileFolder(folder + mail)) FindSentMail(folder + mail, 0, folders, profile.SentFiles);
  return profile;
}

std::string MorkSearchText(std::string_view mork) {
  std::string out;
  out.reserve(mork.size());
  // Inside "(" before the first "=": a cell's column, which the "=" parts
  // from its value ("(^81=a@b.com)"); the "=" becomes a blank so that the
  // column is not taken for part of the address.
  bool cellHead = false;
  for (std::size_t i = 0; i < mork.size(); ++i) {
    const char c = mork[i];
    if (c == '(') cellHead = true;
    else if (c == ')' || c == ' ' || c == '\n') cellHead = false;
    else if (c == '=' && cellHead) {
      cellHead = false;
      out += ' ';
      continue;
    }
    if (c == '\\' && i + 1 < mork.size()) {
      // A backslash before a line end continues the value on the next line.
      if (mork[i + 1] == '\n') {
        ++i;
        continue;
      }
      if (mork[i + 1] == '\r') {
        i += (i + 2 < mork.size() && mork[i + 2] == '\n') ? 2 : 1;
        continue;
      }
      out += mork[++i];  // an escaped ")", "\" or "$"
      continue;
    }
    if (c == '$' && i + 2 < mork.size()) {
      const int high = MorkHexValue(mork[i + 1]);
      const int low = MorkHexValue(mork[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

bool ReadMorkAddressBook(const std::string& path, TStringList& list, std::string& error) {
  std::string bytes;
  if (!ReadAddressBookBytes(path, bytes, &error)) return false;
  ExtractAddressesOfText(MorkSearchText(bytes), list);
  return true;
}

bool ReadSqliteAddressBook(const std::string& path, TStringList& list, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  bool busy = false;
  TStringList found;
  if (ReadSqliteValues(path, false, found, error, busy)) {
    AddFoundAddresses(list, found);
    return true;
  }
  if (!busy) return false;
  // Another program holds it locked (a running mail program): its file as
  // it stands is what we read.
  found.Clear();
  if (!ReadSqliteValues(path, true, found, error, busy)) return false;
  AddFoundAddresses(list, found);
  return true;
}

bool ReadProfileAddressBook(const std::string& path, TStringList& list, std::string& error) {
  const std::string lower = ProfileLowerAscii(path);
  if (ProfileEndsWith(lower, ".mab")) return ReadMorkAddressBook(path, list, error);
  if (ProfileEndsWith(lower, ".sqlite")) return ReadSqliteAddressBook(path, list, error);
  return ReadAddressBookFile(path, list, false, &error);
}

}  // namespace halvorn
