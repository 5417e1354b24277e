#include "processing/rules_file.h"

#include <memory>
#include <string>

#include "foundation/files/atomic_file.h"
#include "foundation/files/file_stamp.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "processing/rule_list.h"

namespace halvorn {

namespace {

constexpr const char* kOwner = "Global";

// The sections the settings code owns, in the order of the file: the first
// before the rules, the others after the block-list rows.
constexpr const char* kLeadingSection = "ProcessingOptions";
constexpr const char* kTrailingSections[] = {"MailingLists", "CategoryCounts"};

void CopySection(const TQuorIniFile& from, TQuorIniFile& to, const std::string& section) {
  TStringList lines;
  from.ReadSectionValues(section, lines);
  if (lines.Count() > 0) to.WriteSectionValues(section, lines);
}

}  // namespace

std::string GetRulesFileBackupPath() { return GetDataDir() + "/QuorRules.txt.bak"; }

std::string LoadRulesFile(bool& found) {
  std::string path = GetRulesFilePath(kOwner);
  found = GetFileStamp(path).Exists;
  if (!found) {
    path = GetRulesFileBackupPath();
    found = GetFileStamp(path).Exists;
  }
  if (!found) return {};
  TQuorIniFile ini("");
  ini.SetProcessMessages(false);
  try {
    ini.LoadFromFile(path);
  } catch (const EQuorIniFileError& error) {
    return error.what();
  }
  ChangeGlobalDnsrblServers(
      [&](TDNSRBLServerRecArray& table) { LoadDnsrblServersFromIni(ini, table); });
  if (const std::shared_ptr<TRuleList> rules = GlobalRuleList()) rules->LoadFromIni(ini, kOwner);
  return {};
}

std::string SaveRulesFile() {
  const std::string path = GetRulesFilePath(kOwner);
  TQuorIniFile old("");
  std::string oldBytes;
  if (GetFileStamp(path).Exists) {
    const std::string error = ReadFileBytes(path, kMaxIniFileSize, oldBytes, "rules file");
    if (!error.empty()) return error;
    old.LoadFromStream(oldBytes);
  }
  TQuorIniFile ini("");
  ini.SetProcessMessages(false);
  CopySection(old, ini, kLeadingSection);
  if (const std::shared_ptr<TRuleList> rules = GlobalRuleList()) rules->SaveToIni(ini, kOwner);
  SaveDnsrblServersToIni(ini, *GlobalDnsrblServers());
  for (const char* section : kTrailingSections) CopySection(old, ini, section);
  if (!oldBytes.empty()) {
    const std::string error = WriteFileAtomically(GetRulesFileBackupPath(), oldBytes);
    if (!error.empty()) return error;
  }
  try {
    ini.SaveToFile(path);
  } catch (const EQuorIniFileError& error) {
    return error.what();
  }
  return {};
}

}  // namespace halvorn
