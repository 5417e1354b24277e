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

#include "file_and_backup.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/quor_ini_file.h"
#include "fuzz_support.h"
#include "ui/app/settings_file.h"

namespace {

const std::string& SettingsFolder() {
  return halvorn_fuzz::ScratchFolder("settings-fuzz");
}

std::string SettingsSaved(const halvorn::TSettingsFields& fields) {
  halvorn::TQuorIniFile ini("");
  halvorn::WriteSettingsFields(fields, false, false, ini);
  return ini.SaveToStream();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  const fuzz::TFileAndBackup input = fuzz::SplitFileAndBackup(data, size);
  const std::string& file = input.File;
  const std::string& backup = input.Backup;
  const bool enciphered = input.Enciphered;
  if (!enciphered && file.find('\0') != std::string::npos && SettingsFileProblem(file).empty())
    std::abort();

  const std::string path = SettingsFolder() + "/QuorSettings.txt";
  const std::string backupPath = SettingsFolder() + "/QuorSettings.txt.bak";
  if (!WriteFileAtomically(path, file).empty() || !WriteFileAtomically(backupPath, backup).empty())
    std::abort();
  TQuorIniFile ini("");
  const TSettingsLoad load = LoadSettingsText(path, backupPath, ini);
  std::remove((path + kDamagedSuffix).c_str());
  TSettingsFields fields;
  std::vector<std::string> problems;
  ReadSettingsFields(ini, fields, problems);
  // A file read as it stands is whole exactly when no line was skipped.
  if ((load.Origin == TSettingsOrigin::File || load.Origin == TSettingsOrigin::HandWritten) &&
      load.Whole != load.Problems.empty())
    std::abort();

  const std::string saved = SettingsSaved(fields);
  if (!SettingsFileProblem(saved).empty()) std::abort();
  TQuorIniFile again("");
  again.LoadFromStream(saved);
  TSettingsFields reloaded;
  problems.clear();
  ReadSettingsFields(again, reloaded, problems);
  if (!problems.empty() || SettingsSaved(reloaded) != saved) std::abort();
  return 0;
}
