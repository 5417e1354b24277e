// The main settings file "QuorSettings.txt": its keys, how they are read
// into the window's option fields and written back, and how a damaged file
// is recognised and replaced by its backup or salvaged.
//
// One table (SettingsKeyTable) names every key with its section, type,
// saving rule and the field that holds it; reading and writing both run
// over it, so a key cannot be read and forgotten at the save. The table is
// in the order of the save; the window applies what was read in the order
// of its load steps.
//
// Every save begins with the marker section "HalvornSaveBegins" and ends
// with "HalvornSaveEnds", written last (processing/rules_file.h): a saved
// file with the first and not the second was cut, and is damaged. A file
// without the first marker was written by hand (or by an older version): it
// is read as it stands, each line that cannot be read reported by number
// and reason, with no damaged copy and no backup in its place. A load is
// clean when nothing was skipped and every value could be taken. Only a
// clean file refreshes the backup.
//
// Nothing here holds a lock or touches the window; the functions are safe
// from any thread on objects the caller owns.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvorn {

class TQuorIniFile;

// The option fields of the window, named after the controls that will show
// them, with the values the controls start with (a missing key's default).
struct TSettingsFields {
  // DCC, Security
  std::string DccServers;  // comma text; the window fills it from the DCC server list
  std::string MailPrograms;  // comma text of the known mail programs, held as read
  // MainForm
  bool StartMinimizedSetting = false;  // "StartMinimized" as read (always saved as 1)
  bool MinimizeToTray1 = true;
  bool ClosetoTray1 = true;
  std::int32_t ModeRadioGroup = 0;
  // Backup
  std::string BackupDirEdit;
  // POP3 server
  std::string PortEdit = "110";
  bool AutoSelectPopPortCheckBox = true;
  bool RestrictToLocalCheckBox = true;
  bool PopReturnAllOnDirectCheckBox = false;
  bool AnyPopLocalHostCheckBox = true;
  std::string MaxConnectEdit = "50";
  bool PopServerActiveCheckBox = true;
  std::string PopServerTimeoutEdit = "60";
  std::string AutoPopDownloadIntEdit = "10";
  bool AutoPopDownloadCheckBox = true;
  // The port the automatic search took at the last start (empty: none yet):
  // the reader was pointed at it, so a start that takes another says so.
  std::string LastAutoPopPort;
  // ESMTP server (held until the server comes)
  std::string SmtpPortEdit = "25";
  bool AutoSelectSmtpPortCheckBox = true;
  bool LocalSmtpOnlyCheckBox = true;
  bool AnySmptLocalHostCheckBox = true;
  std::string SMTPSizeLimitMaskEdit = "10000";
  std::string MaxSmtpConnectionsEdit = "50";
  bool SMTPActiveCheckBox = true;
  std::string SmtpServerTimeoutEdit = "60";
  std::string LocalDomainsMemo;  // comma text
  std::string LastAutoSmtpPort;  // as LastAutoPopPort
  bool ValidSmptUsersOnlyCheckBox = true;
  bool CheckDestinationServerCheckBox = true;
  // Interception (held)
  bool BackgroundSmptCheckBox = true;
  bool ProcessOutgoingCheckBox = true;
  // Link server
  bool CategoryPromptCheckBox = true;
  // Download
  bool Pop3ClientActiveCheckBox = true;
  bool PopCheckAtStartCheckBox = true;
  std::string CheckMailTimeEdit = "30";
  std::string PopClientTimeoutEdit = "60";
  // Sending
  bool SmtpClientActiveCheckBox = true;
  bool SmtpSendAtStartCheckBox = true;
  std::string RetrySmtpSendEdit = "2";
  std::string SmtpMaxRetrysMaskEdit = "15";
  std::string SmtpClientTimeoutEdit = "60";
  // Log
  std::int32_t LogDetailTrackBar = 10;
  std::int32_t DelLogsIntEdit = 7;
  // The most a day's log file may hold, in MiB (1 MiB = 1 048 576 bytes).
  std::int32_t LogMaxDayMegaBytes = 100;
  // Debug
  std::int32_t ApprovedSenderCount = 0;
  // RemoteOptions (held; the port applied by the window)
  std::string HostNameEdit;
  std::string CategoryRequestPortEdit;

  // The keys of the table saved only when read ("Section/Name"): a key the
  // user wrote survives the saves.
  std::set<std::string> KeysRead;
  // The server ports the file held ("Section/Name" to the text read): where
  // the user turned the search off, a port the search chose at this start
  // in its place does not cost the user's own.
  std::map<std::string, std::string> PortsRead;
};

enum class TSettingType { Bool, Integer, IntegerText, Text, CommaText };
enum class TSettingSave {
  Always,
  AsOne,       // written as 1 whatever was read ("StartMinimized")
  UnlessAuto,  // a server port: only when it was not chosen automatically
  WhenRead,    // only when the file held it
  WhenSet,     // only when not empty
};

using TSettingField = std::variant<bool TSettingsFields::*, std::int32_t TSettingsFields::*,
                                   std::string TSettingsFields::*>;

struct TSettingKey {
  const char* Section;
  const char* Name;
  TSettingType Type;
  TSettingSave Save;
  TSettingField Field;
  // The range of an integer (a value outside is brought to the nearer end);
  // for an integer text, the range that counts as a number.
  std::int64_t Min = INT32_MIN;
  std::int64_t Max = INT32_MAX;
};

// Every key of the settings file, in the order of the save.
const std::vector<TSettingKey>& SettingsKeyTable();

// The name of the file and the file its damaged copy is kept in.
inline constexpr const char* kSettingsFileName = "QuorSettings.txt";
inline constexpr const char* kDamagedSuffix = ".damaged";

// Reads every key of the table that the object holds into the fields; a
// missing key leaves its field as it is. A value that cannot be taken
// leaves the field too and adds a line to `problems` ("[Section] Name: ...").
// Names of the WhenRead keys that were present go into KeysRead.
void ReadSettingsFields(TQuorIniFile& ini, TSettingsFields& fields,
                        std::vector<std::string>& problems);

// The link server's port the fields hold ("CategoryRequestPort" of
// "RemoteOptions"); 0 when it is empty or no number from 1 to 65535.
std::int32_t CategoryRequestPortOf(const TSettingsFields& fields);

// Writes the whole settings into the object (which should be empty), in the
// table's order, between the save markers. `popPortAuto`, `smtpPortAuto`: the server ports were chosen
// automatically (then not written). `afterMailPrograms` runs right after
// the "Security" key (the central service's identity goes there).
void WriteSettingsFields(const TSettingsFields& fields, bool popPortAuto, bool smtpPortAuto,
                         TQuorIniFile& ini, void (*afterMailPrograms)(TQuorIniFile&) = nullptr);

// Why the bytes are no whole settings file as our saves write it; empty when
// whole. Blank bytes (nothing but blanks and line ends) are not whole
// either: they hold no settings.
std::string SettingsFileProblem(std::string_view bytes);
// The bytes may stand in as the backup: a whole save, or a file without
// markers (an older version's, or one written by hand) that reads without
// a skipped line.
bool UsableSettingsBackup(std::string_view bytes);

// Where a settings load took its values from.
enum class TSettingsOrigin {
  Defaults,   // no file, a blank one, or nothing readable
  File,       // the file, a save of ours
  HandWritten,  // the file, without the save markers: read as it stands
  Backup,     // the backup, the file being a cut save
  Salvaged,   // what the damaged file held, damaged lines dropped
};

struct TSettingsLoad {
  TSettingsOrigin Origin = TSettingsOrigin::Defaults;
  bool FileFound = false;  // a file (or something) was at the path
  bool Whole = false;      // the file was read, nothing skipped (a clean load if every value is taken)
  bool Savable = true;     // false: the file could not be read; do not save over it
  std::string FileBytes;   // the file's bytes as read (for the backup)
  std::vector<std::string> Problems;  // for the log, in order
};

// Loads the settings file at `path` into `ini` (a path-less object),
// falling back on the backup at `backupPath`:
//  - missing: defaults (nothing logged);
//  - blank: defaults, silently;
//  - unreadable (a folder in its place, no permission): defaults, not
//    savable;
//  - a cut save: the backup when it may stand in (the file's bytes kept in
//    path + ".damaged", never replacing one), else the file salvaged (its
//    damaged lines dropped, each reported);
//  - a save of ours, or a file without markers: the file as it stands,
//    each line that cannot be read reported.
// Never raises.
TSettingsLoad LoadSettingsText(const std::string& path, const std::string& backupPath,
                               TQuorIniFile& ini);

}  // namespace halvorn
