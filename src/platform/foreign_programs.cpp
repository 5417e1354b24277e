#include "platform/foreign_programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace halvorn::platform {

namespace {

constexpr std::size_t kMaxForeignRegistryFile = 256u << 20;
constexpr std::size_t kMaxForeignBrokenKept = 100;

char RegAsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string RegLowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = RegAsciiLower(c);
  return out;
}

bool RegSameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (RegAsciiLower(a[i]) != RegAsciiLower(b[i])) return false;
  return true;
}

bool ForeignLinkExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of `folder` whose name equals `name` ignoring ASCII case; empty
// when none (or the folder cannot be listed).
std::string ForeignFindIgnoringCase(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* entry = ::readdir(dir)) {
    if (RegSameIgnoringCase(entry->d_name, name)) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

void ForeignAppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Collects UTF-16 code units (Wine's escapes) and raw bytes into UTF-8.
class TForeignUtf16Sink {
 public:
  void Unit(std::uint32_t unit) {
    if (unit >= 0xD800 && unit < 0xDC00) {
      FlushHigh();
      FHigh = unit;
      return;
    }
    if (unit >= 0xDC00 && unit < 0xE000 && FHigh != 0) {
      ForeignAppendUtf8(FOut, 0x10000 + ((FHigh - 0xD800) << 10) + (unit - 0xDC00));
      FHigh = 0;
      return;
    }
    FlushHigh();
    if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
    ForeignAppendUtf8(FOut, unit);
  }
  void Byte(char c) {
    FlushHigh();
    FOut += c;
  }
  std::string Take() {
    FlushHigh();
    return std::move(FOut);
  }

 private:
  void FlushHigh() {
    if (FHigh != 0) ForeignAppendUtf8(FOut, 0xFFFD);
    FHigh = 0;
  }
  std::string FOut;
  std::uint32_t FHigh = 0;
};

int RegHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an escaped text from `pos` up to the unescaped `close` byte; `pos`
// ends just after it. False when the text is not closed.
bool RegParseEscaped(std::string_view line, std::size_t& pos, char close, std::string& out) {
  TForeignUtf16Sink sink;
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == close) {
      out = sink.Take();
      return true;
    }
    if (c != '\\') {
      sink.Byte(c);
      continue;
    }
    if (pos >= line.size()) return false;
    char e = line[pos++];
    switch (e) {
      case 'a': sink.Unit(7); break;
      case 'b': sink.Unit(8); break;
      case 'e': sink.Unit(27); break;
      case 'f': sink.Unit(12); break;
      case 'n': sink.Unit(10); break;
      case 'r': sink.Unit(13); break;
      case 't': sink.Unit(9); break;
      case 'v': sink.Unit(11); break;
      case 'x': {
        std::uint32_t unit = 0;
        int digits = 0;
        while (digits < 4 && pos < line.size() && RegHexDigit(line[pos]) >= 0) {
          unit = unit * 16 + static_cast<std::uint32_t>(RegHexDigit(line[pos++]));
          ++digits;
        }
        if (digits == 0) sink.Byte('x');
        else sink.Unit(unit);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          std::uint32_t unit = static_cast<std::uint32_t>(e - '0');
          for (int digits = 1; digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7';
               ++digits)
            unit = unit * 8 + static_cast<std::uint32_t>(line[pos++] - '0');
          sink.Unit(unit);
        } else {
          sink.Byte(e);
        }
    }
  }
  return false;
}

// "01,ab,\n  ff" (continuations already joined) into bytes.
bool RegParseHexBytes(std::string_view text, std::string& bytes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ',')) ++pos;
    if (pos >= text.size()) break;
    int high = RegHexDigit(text[pos]);
    int low = pos + 1 < text.size() ? RegHexDigit(text[pos + 1]) : -1;
    if (high < 0) return false;
    if (low < 0) {
      bytes += static_cast<char>(high);
      pos += 1;
    } else {
      bytes += static_cast<char>(high * 16 + low);
      pos += 2;
    }
    if (pos < text.size() && text[pos] != ',' && text[pos] != ' ' && text[pos] != '\t') return false;
  }
  return true;
}

std::string RegUtf16LeToUtf8(std::string_view bytes) {
  TForeignUtf16Sink sink;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t unit = static_cast<unsigned char>(bytes[i]) |
                         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    sink.Unit(unit);
  }
  std::string text = sink.Take();
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::vector<std::string> RegSplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) parts.emplace_back(key.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string ForeignHomeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

}  // namespace

std::string WinePrefix() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  std::string home = ForeignHomeFolder();
  if (home.empty()) return {};
  return home + "/.wine";
}

std::string WindowsPathToLinux(std::string_view windowsPath, const std::string& prefix) {
  if (prefix.empty() || windowsPath.size() < 2 || windowsPath[1] != ':') return {};
  char letter = RegAsciiLower(windowsPath[0]);
  if (letter < 'a' || letter > 'z') return {};
  std::vector<std::string> parts;
  std::string_view rest = windowsPath.substr(2);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }

  std::string path = prefix + "/dosdevices/" + letter + ":";
  if (letter == 'c' && !ForeignLinkExists(path)) path = prefix + "/drive_c";
  bool matching = true;
  for (const std::string& part : parts) {
    std::string exact = path + "/" + part;
    if (matching && !ForeignLinkExists(exact)) {
      std::string found = ForeignFindIgnoringCase(path, part);
      if (found.empty()) {
        matching = false;
      } else {
        path += "/" + found;
        continue;
      }
    }
    path = std::move(exact);
  }
  return path;
}

std::string WindowsPathToLinux(std::string_view windowsPath) {
  return WindowsPathToLinux(windowsPath, WinePrefix());
}

bool ForeignFolderExists(const std::string& linuxPath) {
  struct stat st {};
  return !linuxPath.empty() && ::stat(linuxPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForeignFileExists(const std::string& linuxPath) {
  struct stat st {};
  return !linuxPath.empty() && ::stat(linuxPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---------------------------------------------------------------------------
// TWineRegistry

void TWineRegistry::Broken(std::size_t line, const char* reason) {
  ++FBrokenCount;
  if (FBroken.size() < kMaxForeignBrokenKept) FBroken.push_back("line " + std::to_string(line) + ": " + reason);
}

TWineRegistry::TKey* TWineRegistry::Make(const std::vector<std::string>& parts) {
  TKey* key = &FRoot;
  for (const std::string& part : parts) {
    auto& child = key->Children[RegLowerText(part)];
    if (!child) {
      child = std::make_unique<TKey>();
      child->Name = part;
    }
    key = child.get();
  }
  return key;
}

TWineRegistry::TKey* TWineRegistry::Find(std::string_view keyPath) const {
  const TKey* key = &FRoot;
  for (const std::string& part : RegSplitKey(keyPath)) {
    auto it = key->Children.find(RegLowerText(part));
    if (it == key->Children.end()) return nullptr;
    key = it->second.get();
  }
  return const_cast<TKey*>(key);
}

bool TWineRegistry::LoadFile(const std::string& path) {
  FRoot = TKey();
  FBroken.clear();
  FBrokenCount = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxForeignRegistryFile) {
    ::close(fd);
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMaxForeignRegistryFile) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  LoadText(text);
  return true;
}

void TWineRegistry::LoadText(std::string_view text) {
  FRoot = TKey();
  FBroken.clear();
  FBrokenCount = 0;
  TKey* current = nullptr;
  std::size_t lineNumber = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One logical line: a line ending in "\" continues on the next, whose
    // leading blanks are dropped (Wine folds long hex values so).
    std::string line;
    std::size_t firstLine = lineNumber + 1;
    for (;;) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view piece = text.substr(pos, end - pos);
      pos = end < text.size() ? end + 1 : end;
      ++lineNumber;
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (!line.empty()) {
        std::size_t skip = piece.find_first_not_of(" \t");
        piece = skip == std::string_view::npos ? std::string_view() : piece.substr(skip);
      }
      line.append(piece);
      if (!line.empty() && line.back() == '\\' && pos < text.size()) {
        line.pop_back();
        continue;
      }
      break;
    }
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (firstLine == 1 && line.rfind("WINE REGISTRY", 0) == 0) continue;

    if (line[0] == '[') {
      std::size_t p = 1;
      std::string name;
      if (!RegParseEscaped(line, p, ']', name)) {
        Broken(firstLine, "key without ']'");
        current = nullptr;
        continue;
      }
      current = Make(RegSplitKey(name));
      continue;
    }
    if (current == nullptr) {
      Broken(firstLine, "value outside a key");
      continue;
    }

    std::string name;
    std::size_t p = 0;
    if (line[0] == '@') {
      p = 1;
    } else if (line[0] == '"') {
      p = 1;
      if (!RegParseEscaped(line, p, '"', name)) {
        Broken(firstLine, "value name not closed");
        continue;
      }
    } else {
      Broken(firstLine, "not a key or a value");
      continue;
    }
    while (p < line.size() && line[p] == ' ') ++p;
    if (p >= line.size() || line[p] != '=') {
      Broken(firstLine, "value without '='");
      continue;
    }
    ++p;
    while (p < line.size() && line[p] == ' ') ++p;
    std::string_view data = std::string_view(line).substr(p);

    TWineRegValue value;
    bool ok = true;
    if (data == "-") {
      // Wine's mark of a deleted value.
      std::string lower = RegLowerText(name);
      current->Values.erase(lower);
      continue;
    }
    if (!data.empty() && data[0] == '"') {
      std::size_t q = 1;
      ok = RegParseEscaped(data, q, '"', value.Text);
      value.Type = 1;
    } else if (data.rfind("str(", 0) == 0) {
      std::size_t close = data.find("):\"");
      ok = close != std::string_view::npos && close > 4;
      if (ok) {
        std::string_view digits = data.substr(4, close - 4);
        value.Type = 0;
        for (char c : digits) {
          int d = RegHexDigit(c);
          if (d < 0 || d > 9 || value.Type > 100000) ok = false;
          else value.Type = value.Type * 10 + static_cast<std::uint32_t>(d);
        }
        std::size_t q = close + 3;
        ok = ok && RegParseEscaped(data, q, '"', value.Text);
      }
    } else if (data.rfind("dword:", 0) == 0) {
      std::string_view digits = data.substr(6);
      value.Type = 4;
      ok = !digits.empty() && digits.size() <= 8;
      for (char c : digits) {
        int d = RegHexDigit(c);
        if (d < 0) ok = false;
        else value.Number = value.Number * 16 + static_cast<std::uint32_t>(d);
      }
    } else if (data.rfind("hex", 0) == 0) {
      std::size_t colon = data.find(':');
      ok = colon != std::string_view::npos;
      value.Type = 3;
      if (ok && colon > 3) {
        std::string_view type = data.substr(3, colon - 3);
        ok = type.size() >= 3 && type.front() == '(' && type.back() == ')';
        value.Type = 0;
        for (std::size_t i = 1; ok && i + 1 < type.size(); ++i) {
          int d = RegHexDigit(type[i]);
          if (d < 0 || value.Type > 0xFFFFFFF) ok = false;
          else value.Type = value.Type * 16 + static_cast<std::uint32_t>(d);
        }
      }
      ok = ok && RegParseHexBytes(data.substr(colon + 1), value.Bytes);
      if (ok && (value.Type == 1 || value.Type == 2 || value.Type == 7)) value.Text = RegUtf16LeToUtf8(value.Bytes);
    } else {
      ok = false;
    }
    if (!ok) {
      Broken(firstLine, "value not understood");
      continue;
    }
    std::string lower = RegLowerText(name);
    if (current->Values.find(lower) == current->Values.end()) current->ValueNames.push_back(name);
    current->Values[lower] = std::move(value);
  }
}

bool TWineRegistry::KeyExists(std::string_view key) const { return Find(key) != nullptr; }

std::vector<std::string> TWineRegistry::SubKeyNames(std::string_view key) const {
  std::vector<std::string> names;
  const TKey* found = Find(key);
  if (found == nullptr) return names;
  for (const auto& [lower, child] : found->Children) names.push_back(child->Name);
  return names;  // the map orders them by lower-case name
}

std::vector<std::string> TWineRegistry::ValueNames(std::string_view key) const {
  const TKey* found = Find(key);
  return found == nullptr ? std::vector<std::string>() : found->ValueNames;
}

bool TWineRegistry::ReadValue(std::string_view key, std::string_view name, TWineRegValue& value) const {
  const TKey* found = Find(key);
  if (found == nullptr) return false;
  auto it = found->Values.find(RegLowerText(name));
  if (it == found->Values.end()) return false;
  value = it->second;
  return true;
}

bool TWineRegistry::ReadString(std::string_view key, std::string_view name, std::string& value) const {
  TWineRegValue raw;
  if (!ReadValue(key, name, raw)) return false;
  if (raw.Type != 1 && raw.Type != 2 && raw.Type != 7) return false;
  value = raw.Text.substr(0, raw.Text.find('\0'));
  return true;
}

std::unique_ptr<TWineRegistry> LoadForeignRegistry(TForeignHive hive, const std::string& prefix) {
  if (prefix.empty()) return nullptr;
  auto registry = std::make_unique<TWineRegistry>();
  std::string file = prefix + (hive == TForeignHive::CurrentUser ? "/user.reg" : "/system.reg");
  if (!registry->LoadFile(file)) return nullptr;
  return registry;
}

std::unique_ptr<TWineRegistry> LoadForeignRegistry(TForeignHive hive) {
  return LoadForeignRegistry(hive, WinePrefix());
}

std::string MachineKeyPath(const TWineRegistry& registry, std::string_view key) {
  if (registry.KeyExists(key)) return std::string(key);
  constexpr std::string_view kSoftware = "software\\";
  if (key.size() > kSoftware.size() && RegSameIgnoringCase(key.substr(0, kSoftware.size()), kSoftware)) {
    std::string wow = std::string(key.substr(0, kSoftware.size())) + "Wow6432Node\\" +
                      std::string(key.substr(kSoftware.size()));
    if (registry.KeyExists(wow)) return wow;
  }
  return std::string(key);
}

}  // namespace halvorn::platform
