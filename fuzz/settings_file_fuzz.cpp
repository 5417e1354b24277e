// Arbitrary bytes as the main settings file and its backup (the first two
// bytes give the file's length, the rest after it is the backup). Whatever
// loads, the settings it gives save to a whole file that loads and saves to
// the same bytes again; a plain text with a zero byte is never judged whole.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "foundation/files/atomic_file.h"
#include "foundation/files/quor_ini_file.h"
#include "ui/settings_file.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/settings-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made);
  }();
  return folder;
}

std::string Saved(const halvorn::TSettingsFields& fields) {
  halvorn::TQuorIniFile ini("");
  halvorn::WriteSettingsFields(fields, false, false, ini);
  return ini.SaveToStream();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.size() >= 2
                          ? (static_cast<unsigned char>(input[0]) | static_cast<unsigned char>(input[1]) << 8)
                          : 0;
  input.remove_prefix(std::min<std::size_t>(2, input.size()));
  split = std::min(split, input.size());
  const std::string file(input.substr(0, split));
  const std::string backup(input.substr(split));

  const bool enciphered = file.substr(0, kEncryptedIniHeader.size()).find("Encrypted File v") !=
                          std::string::npos;
  if (!enciphered && file.find('\0') != std::string::npos && SettingsFileProblem(file).empty())
    std::abort();

  const std::string path = Folder() + "/QuorSettings.txt";
  const std::string backupPath = Folder() + "/QuorSettings.txt.bak";
  if (!WriteFileAtomically(path, file).empty() || !WriteFileAtomically(backupPath, backup).empty())
    std::abort();
  TQuorIniFile ini("");
  const TSettingsLoad load = LoadSettingsText(path, backupPath, ini);
  std::remove((path + kDamagedSuffix).c_str());
  TSettingsFields fields;
  std::vector<std::string> problems;
  ReadSettingsFields(ini, fields, problems);
  if (load.Origin == TSettingsOrigin::File && !load.Whole) std::abort();

  const std::string saved = Saved(fields);
  if (!SettingsFileProblem(saved).empty()) std::abort();
  TQuorIniFile again("");
  again.LoadFromStream(saved);
  TSettingsFields reloaded;
  problems.clear();
  ReadSettingsFields(again, reloaded, problems);
  if (!problems.empty() || Saved(reloaded) != saved) std::abort();
  return 0;
}
