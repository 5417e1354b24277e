// The Windows mail programs a user may still run under Wine: where their
// files lie on this machine and what their registry says.
//
// The Wine prefix is $WINEPREFIX, else ~/.wine. A Windows path maps through
// the prefix's "dosdevices/<letter>:" links (C: falls back to "drive_c"
// when its link is missing); a name without an exact match matches a name of
// the folder ignoring case, as Wine does. HKEY_CURRENT_USER is the prefix's
// "user.reg", HKEY_LOCAL_MACHINE its "system.reg"; a key "Software\..." of
// the machine hive is also looked for under "Software\Wow6432Node\...".
// Both files are read as Wine writes them and never written.
//
// Nothing here trusts the prefix: registry files are parsed line by line
// (a broken line is skipped and named in BrokenLines), paths are resolved
// without following "..", above the drive's root, and a link loop only makes
// a path not exist.
//
// Threads: the functions are safe from any thread; a TWineRegistry is read
// by any number of threads once loaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::platform {

// The Wine prefix: $WINEPREFIX when set and not empty, else $HOME/.wine;
// empty when neither can be had. The folder need not exist.
std::string WinePrefix();

// The Linux path of a Windows path ("C:\Program Files\Eudora", "/" accepted
// as a separator) inside the prefix. Empty when the path is not absolute
// with a drive letter, or when there is no prefix. A drive without a link
// gives a path below "dosdevices" that does not exist; so do names that
// match nothing. ".." and "." are resolved in the Windows path, never above
// the drive's root.
std::string WindowsPathToLinux(std::string_view windowsPath, const std::string& prefix);
// The same in WinePrefix().
std::string WindowsPathToLinux(std::string_view windowsPath);

// True when the path names a folder (links followed; a loop is no folder).
bool ForeignFolderExists(const std::string& linuxPath);
// True when the path names a regular file (links followed).
bool ForeignFileExists(const std::string& linuxPath);

// A registry value as Wine stores it.
struct TWineRegValue {
  std::uint32_t Type = 1;  // REG_SZ 1, REG_EXPAND_SZ 2, REG_BINARY 3, REG_DWORD 4, REG_MULTI_SZ 7
  std::string Text;        // the text of a string value, UTF-8
  std::string Bytes;       // raw bytes of a hex value
  std::uint32_t Number = 0;
};

// One registry file of Wine ("user.reg", "system.reg"), parsed.
class TWineRegistry {
 public:
  // Parses the file; false (and empty) when it cannot be read or is no
  // regular file, or is larger than 256 MiB.
  bool LoadFile(const std::string& path);
  // Parses a text (the file's bytes). Never fails: what is not understood is
  // skipped and named in BrokenLines().
  void LoadText(std::string_view text);

  // Key paths are relative to the hive's root, separated by "\", compared
  // ignoring ASCII case. A key exists when the file names it or a key below
  // it.
  bool KeyExists(std::string_view key) const;
  // The direct sub-keys' names, sorted ignoring case (as Windows lists them).
  std::vector<std::string> SubKeyNames(std::string_view key) const;
  // The names of the key's values, in the order the file gives them ("" the
  // default value); empty when the key is missing.
  std::vector<std::string> ValueNames(std::string_view key) const;
  // The value `name` of the key ("" the default value); false when missing.
  bool ReadValue(std::string_view key, std::string_view name, TWineRegValue& value) const;
  // A text of a string value (REG_SZ, REG_EXPAND_SZ; for REG_MULTI_SZ its
  // first string); false for a missing or other value.
  bool ReadString(std::string_view key, std::string_view name, std::string& value) const;

  // The lines skipped: "line N: reason", at most 100 kept.
  const std::vector<std::string>& BrokenLines() const { return FBroken; }
  std::size_t BrokenLineCount() const { return FBrokenCount; }

 private:
  struct TKey {
    std::string Name;  // as written
    std::map<std::string, std::unique_ptr<TKey>> Children;  // by lower-case name
    std::map<std::string, TWineRegValue> Values;           // by lower-case name
    std::vector<std::string> ValueNames;
  };
  TKey* Find(std::string_view key) const;
  TKey* Make(const std::vector<std::string>& parts);
  void Broken(std::size_t line, const char* reason);

  TKey FRoot;
  std::vector<std::string> FBroken;
  std::size_t FBrokenCount = 0;
};

enum class TForeignHive { CurrentUser, LocalMachine };

// The prefix's registry file of the hive ("user.reg", "system.reg"), loaded
// fresh at each call; nullptr when there is no prefix or no such file.
// Broken lines are in the result's BrokenLines for the caller's log.
std::unique_ptr<TWineRegistry> LoadForeignRegistry(TForeignHive hive, const std::string& prefix);
std::unique_ptr<TWineRegistry> LoadForeignRegistry(TForeignHive hive);

// The key path a machine key is found under: the key itself when it
// exists; else, for "Software\X", "Software\Wow6432Node\X" when that
// exists; else the key unchanged.
std::string MachineKeyPath(const TWineRegistry& registry, std::string_view key);

}  // namespace halvorn::platform
