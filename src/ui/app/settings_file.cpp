#include "ui/app/settings_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/files/atomic_file.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "processing/rules_file.h"

namespace halvorn {

namespace {

using F = TSettingsFields;
constexpr auto B = TSettingType::Bool;
constexpr auto I = TSettingType::Integer;
constexpr auto N = TSettingType::IntegerText;
constexpr auto T = TSettingType::Text;
constexpr auto C = TSettingType::CommaText;
constexpr auto Always = TSettingSave::Always;
constexpr auto WhenRead = TSettingSave::WhenRead;
constexpr auto UnlessAuto = TSettingSave::UnlessAuto;
constexpr auto WhenSet = TSettingSave::WhenSet;

std::string KeyName(const TSettingKey& key) { return std::string(key.Section) + "/" + key.Name; }

// A heading the text holds more than once: the first section counts, and a
// save writes the settings once, so the later ones would go unsaid.
void AddRepeatedSections(const TQuorIniFile& ini, const std::string& path,
                         std::vector<std::string>& problems) {
  std::vector<std::pair<std::string, int>> headings;
  for (const TQuorIniFile::TSection& section : ini.Sections()) {
    auto known = std::find_if(headings.begin(), headings.end(), [&](const auto& heading) {
      return SameText1252(heading.first, section.Heading);
    });
    if (known == headings.end())
      headings.emplace_back(section.Heading, 1);
    else
      ++known->second;
  }
  for (const auto& [heading, count] : headings)
    if (count > 1)
      problems.push_back(heading + " is written " + std::to_string(count) + " times in " + path +
                         ": only the first is read; the next save writes it once");
}


}  // namespace

const std::vector<TSettingKey>& SettingsKeyTable() {
  static const std::vector<TSettingKey> table = {
      {"MainForm", "StartMinimized", B, TSettingSave::AsOne, &F::StartMinimizedSetting},
      {"MainForm", "Mode", I, Always, &F::ModeRadioGroup, 0, 2},
      {"MainForm", "AlwaysCloseToTray", B, Always, &F::ClosetoTray1},
      {"MainForm", "AlwaysMinimizeToTray", B, Always, &F::MinimizeToTray1},
      {"DCC", "Servers", C, Always, &F::DccServers},
      {"Security", "MailPrograms", C, Always, &F::MailPrograms},
      {"POP3Server", "RestrictToLocal", B, Always, &F::RestrictToLocalCheckBox},
      {"POP3Server", "ReturnAllOnDirectConnect", B, Always, &F::PopReturnAllOnDirectCheckBox},
      {"POP3Server", "Active", B, Always, &F::PopServerActiveCheckBox},
      {"POP3Server", "AcceptAnyLocal", B, Always, &F::AnyPopLocalHostCheckBox},
      {"POP3Server", "Port", N, UnlessAuto, &F::PortEdit, 0, 65535},
      {"POP3Server", "AutoSelectPopPort", B, WhenRead, &F::AutoSelectPopPortCheckBox},
      {"POP3Server", "LastAutoPort", N, WhenSet, &F::LastAutoPopPort, 1, 65535},
      {"POP3Server", "MaxConnect", N, Always, &F::MaxConnectEdit},
      {"POP3Server", "Timeout", N, Always, &F::PopServerTimeoutEdit},
      {"POP3Server", "AutoPopDownload", B, Always, &F::AutoPopDownloadCheckBox},
      {"POP3Server", "AutoPopDownloadDelay", N, Always, &F::AutoPopDownloadIntEdit},
      {"LSP", "AllowBackgroundSmpt", B, Always, &F::BackgroundSmptCheckBox},
      {"LSP", "InterceptSMTP", B, Always, &F::ProcessOutgoingCheckBox},
      {"SMTPServer", "RestrictToLocal", B, Always, &F::LocalSmtpOnlyCheckBox},
      {"SMTPServer", "AcceptAnyLocal", B, Always, &F::AnySmptLocalHostCheckBox},
      {"SMTPServer", "MaxKiloBytes", N, Always, &F::SMTPSizeLimitMaskEdit},
      {"SMTPServer", "Active", B, Always, &F::SMTPActiveCheckBox},
      {"SMTPServer", "Port", N, UnlessAuto, &F::SmtpPortEdit, 0, 65535},
      {"SMTPServer", "LastAutoPort", N, WhenSet, &F::LastAutoSmtpPort, 1, 65535},
      {"SMTPServer", "MaxConnect", N, Always, &F::MaxSmtpConnectionsEdit},
      {"SMTPServer", "Timeout", N, Always, &F::SmtpServerTimeoutEdit},
      {"SMTPServer", "LocalDomains", C, Always, &F::LocalDomainsMemo},
      {"SMTPServer", "ValidSmptUsersOnly", B, Always, &F::ValidSmptUsersOnlyCheckBox},
      {"SMTPServer", "CheckDestinationServerBeforeAcceptingMsg", B, Always,
       &F::CheckDestinationServerCheckBox},
      {"Smtp3Server", "AutoSelectSmtpPort", B, WhenRead, &F::AutoSelectSmtpPortCheckBox},
      {"HttpServer", "PromptForCategoryConfirmaion", B, Always, &F::CategoryPromptCheckBox},
      {"POP3Client", "Active", B, Always, &F::Pop3ClientActiveCheckBox},
      {"POP3Client", "CheckAtStartup", B, Always, &F::PopCheckAtStartCheckBox},
      {"POP3Client", "CheckMailTime", N, Always, &F::CheckMailTimeEdit},
      {"POP3Client", "Timeout", N, Always, &F::PopClientTimeoutEdit},
      {"SmtpClient", "Active", B, Always, &F::SmtpClientActiveCheckBox},
      {"SmtpClient", "SendAtStartup", B, Always, &F::SmtpSendAtStartCheckBox},
      {"SmtpClient", "RetryEvery", N, Always, &F::RetrySmtpSendEdit},
      {"SmtpClient", "MaxRetrys", N, Always, &F::SmtpMaxRetrysMaskEdit},
      {"SmtpClient", "Timeout", N, Always, &F::SmtpClientTimeoutEdit},
      {"Log", "Detail", I, Always, &F::LogDetailTrackBar},
      {"Log", "DelAfter", I, Always, &F::DelLogsIntEdit},
      {"Log", "MaxDayMegaBytes", I, Always, &F::LogMaxDayMegaBytes, 1, 1000000},
      {"Backup", "BackupDir", T, WhenRead, &F::BackupDirEdit},
      {"RemoteOptions", "HostName", T, WhenRead, &F::HostNameEdit},
      {"RemoteOptions", "CategoryRequestPort", N, WhenRead, &F::CategoryRequestPortEdit, 1, 65535},
      {"Debug", "ApprovedSenderCount", I, Always, &F::ApprovedSenderCount},
  };
  return table;
}

void ReadSettingsFields(TQuorIniFile& ini, TSettingsFields& fields,
                        std::vector<std::string>& problems) {
  for (const TSettingKey& key : SettingsKeyTable()) {
    std::string raw;
    if (!ini.TryReadString(key.Section, key.Name, raw) || TrimText(raw).empty()) continue;
    const std::string where = std::string("[") + key.Section + "] " + key.Name + ": ";
    const std::string trimmed = TrimText(raw);
    bool taken = true;
    switch (key.Type) {
      case TSettingType::Bool:
        if (trimmed == "1" || trimmed == "0")
          fields.*std::get<bool F::*>(key.Field) = trimmed == "1";
        else
          taken = false;
        break;
      case TSettingType::Integer: {
        std::int32_t value = 0;
        if (TryStrToInt(trimmed, value)) {
          fields.*std::get<std::int32_t F::*>(key.Field) = static_cast<std::int32_t>(
              std::clamp<std::int64_t>(value, key.Min, key.Max));
        } else {
          taken = false;
        }
        break;
      }
      case TSettingType::IntegerText: {
        std::int32_t value = 0;
        if (TryStrToInt(trimmed, value) && value >= key.Min && value <= key.Max)
          fields.*std::get<std::string F::*>(key.Field) = raw;  // the text as read
        else
          taken = false;
        break;
      }
      case TSettingType::Text:
      case TSettingType::CommaText:
        fields.*std::get<std::string F::*>(key.Field) = raw;
        break;
    }
    if (!taken) {
      problems.push_back(where + "the value \"" + raw.substr(0, 100) +
                         "\" cannot be taken; the default stays");
      continue;
    }
    if (key.Save == TSettingSave::WhenRead) fields.KeysRead.insert(KeyName(key));
    if (key.Save == TSettingSave::UnlessAuto) fields.PortsRead[KeyName(key)] = raw;
  }
}

std::int32_t CategoryRequestPortOf(const TSettingsFields& fields) {
  std::int32_t port = 0;
  if (!TryStrToInt(TrimText(fields.CategoryRequestPortEdit), port) || port < 1 || port > 65535)
    return 0;
  return port;
}

void WriteSettingsFields(const TSettingsFields& fields, bool popPortAuto, bool smtpPortAuto,
                         TQuorIniFile& ini, void (*afterMailPrograms)(TQuorIniFile&)) {
  // Built in memory and never on the window's behalf: no message handling
  // in between.
  ini.SetProcessMessages(false);
  WriteSaveBeginMarker(ini, kSettingsFileName);
  for (const TSettingKey& key : SettingsKeyTable()) {
    const std::string section = key.Section;
    bool write = true;
    switch (key.Save) {
      case TSettingSave::Always:
      case TSettingSave::AsOne:
        break;
      case TSettingSave::UnlessAuto: {
        const bool pop = section == "POP3Server";
        if (!(pop ? popPortAuto : smtpPortAuto)) break;
        write = false;
        // Chosen by the search because the user's fixed port was taken: the
        // user's port stays in the file for the next start.
        const bool searchOff =
            !(pop ? fields.AutoSelectPopPortCheckBox : fields.AutoSelectSmtpPortCheckBox);
        const auto read = fields.PortsRead.find(KeyName(key));
        if (searchOff && read != fields.PortsRead.end())
          ini.WriteString(section, key.Name, read->second);
        break;
      }
      case TSettingSave::WhenRead:
        write = fields.KeysRead.count(KeyName(key)) > 0;
        break;
      case TSettingSave::WhenSet:
        write = !TrimText(fields.*std::get<std::string F::*>(key.Field)).empty();
        break;
    }
    if (write) {
      if (key.Save == TSettingSave::AsOne) {
        ini.WriteString(section, key.Name, "1");
      } else if (key.Type == TSettingType::Bool) {
        ini.WriteBool(section, key.Name, fields.*std::get<bool F::*>(key.Field));
      } else if (key.Type == TSettingType::Integer) {
        ini.WriteInteger(section, key.Name, fields.*std::get<std::int32_t F::*>(key.Field));
      } else {
        ini.WriteString(section, key.Name, fields.*std::get<std::string F::*>(key.Field));
      }
    }
    if (afterMailPrograms && section == "Security") afterMailPrograms(ini);
  }
  WriteSaveEndMarker(ini, kSettingsFileName);
}

std::string SettingsFileProblem(std::string_view bytes) {
  TQuorIniFile ini("");
  return WholeSettingsTextProblem(bytes, kSettingsFileName, ini);
}

bool UsableSettingsBackup(std::string_view bytes) {
  TQuorIniFile ini("");
  const TSettingsTextCheck check = CheckSettingsText(bytes, kSettingsFileName, ini);
  if (check.Form == TSettingsTextForm::HandWritten) return check.Dropped.empty();
  return check.Form == TSettingsTextForm::Saved && check.Problem.empty();
}

TSettingsLoad LoadSettingsText(const std::string& path, const std::string& backupPath,
                               TQuorIniFile& ini) {
  TSettingsLoad load;
  ini.Clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return load;  // missing
  load.FileFound = true;
  std::string error = ReadFileBytes(path, kMaxIniFileSize, load.FileBytes, "settings file");
  if (!error.empty()) {
    load.Savable = false;
    load.Problems.push_back(error + "; the settings keep their defaults and are not saved");
    return load;
  }
  const TSettingsTextCheck check = CheckSettingsText(load.FileBytes, kSettingsFileName, ini);
  if (check.Form == TSettingsTextForm::Blank) return load;
  if (check.Form != TSettingsTextForm::Damaged) {
    // A save of ours, or a file written by hand: read as it stands.
    for (const TIniDroppedLine& line : check.Dropped)
      load.Problems.push_back(path + " line " + std::to_string(line.Line) +
                              " could not be read: " + line.Reason);
    AddRepeatedSections(ini, path, load.Problems);
    load.Whole = check.Dropped.empty();
    load.Origin = check.Form == TSettingsTextForm::Saved ? TSettingsOrigin::File
                                                          : TSettingsOrigin::HandWritten;
    return load;
  }
  load.Problems.push_back(path + " is damaged (" + check.Problem + ")");
  // Keep what the damaged file held, beside it and never over an older copy.
  load.Problems.push_back(KeepDamagedFile(path, load.FileBytes));
  std::string backup;
  if (ReadFileBytes(backupPath, kMaxIniFileSize, backup, "settings file").empty() &&
      UsableSettingsBackup(backup)) {
    ini.LoadFromStream(backup);
    load.Origin = TSettingsOrigin::Backup;
    load.Problems.push_back("The settings were loaded from the backup " + backupPath);
    return load;
  }
  for (const TIniDroppedLine& line : ini.LoadSalvaging(load.FileBytes))
    load.Problems.push_back(path + " line " + std::to_string(line.Line) + " skipped: " + line.Reason);
  AddRepeatedSections(ini, path, load.Problems);
  load.Origin = TSettingsOrigin::Salvaged;
  load.Problems.push_back("No whole backup: the settings were salvaged from " + path);
  return load;
}

}  // namespace halvorn
