// The program's settings, accounts and rules files (program_files.h).
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/app/log.h"
#include "foundation/crypto/md5.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_stamp.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "lists/automatic_approvals.h"
#include "lists/dcc/dcc_server_list.h"
#include "lists/qch/qch_identity.h"
#include "message/accounts_file.h"
#include "message/accounts_saver.h"
#include "processing/default_rule_set.h"
#include "ui/app/settings_file.h"
#include "ui/services/known_mail_programs.h"
#include "ui/services/program_files.h"

namespace halvorn {

namespace {

constexpr const char* kAccountsFileName = "QuorAccounts.txt";

std::string AccountsBackupPath() {
  return GetDataDir() + "/" + kAccountsFileName + ".bak";
}

// The first run writes the accounts file only at its first save; a backup
// made only at the next start would leave that run's accounts without one.
void BackUpFirstAccountsFile() {
  const std::string backup = AccountsBackupPath();
  if (GetFileStamp(backup).Exists) return;
  std::string bytes;
  std::string error = ReadFileBytes(GetAccountsFilePath(), kMaxIniFileSize, bytes, "settings file");
  if (error.empty()) error = WriteFileAtomically(backup, bytes);
  if (!error.empty()) Log("Error", "Cannot make the accounts backup: " + error, 10, true);
}

}  // namespace

TProgramFiles::TProgramFiles(TSettingsFields& settings, THooks hooks)
    : FSettings(settings), FHooks(std::move(hooks)) {}

TProgramFiles::~TProgramFiles() {
  if (FAccountsSave) SetAccountsSaver({});
}

void TProgramFiles::SeamReport(const std::string& line) const {
  if (FHooks.SaveSeamReport) FHooks.SaveSeamReport(line);
}

bool TProgramFiles::SeamOn() const { return FHooks.SaveSeamOn && FHooks.SaveSeamOn(); }

// What the save-now requests of the workers share with the window: the
// current user id and whether the accounts may be saved. The saver holds it
// by reference count, so a worker's late request never reaches a freed
// window.
struct TProgramFiles::TAccountsSaveState {
  std::mutex Lock;
  std::string CurrentUserId;
  bool Savable = true;
  // The file is written enciphered (EncryptAccountInformationCheckBox).
  bool Encrypted = false;

  // Writes the accounts file; the reason when not saved.
  std::string Save() {
    std::string userId;
    bool encrypted = false;
    {
      std::lock_guard<std::mutex> guard(Lock);
      if (!Savable) return "not saved: the accounts file could not be read at start-up";
      userId = CurrentUserId;
      encrypted = Encrypted;
    }
    const std::string error = SaveAccountsFile(GetAccountsFilePath(), userId, encrypted);
    if (error.empty()) BackUpFirstAccountsFile();
    return error;
  }
};

std::string TProgramFiles::AccountsFileProblem(const std::string& path) {
  std::string bytes;
  std::string error = ReadFileBytes(path, kMaxIniFileSize, bytes, "settings file");
  if (!error.empty()) return error;
  // An empty file is what a registry without accounts saves.
  if (IsBlankFileText(bytes)) return {};
  TQuorIniFile ini("");
  ini.LoadFromStream(bytes);
  TStringList ids;
  ids.SetCommaText(ini.ReadString("LocalAccounts", "UniqueIds", ""));
  if (ids.Count() == 0) return path + " holds no list of accounts";
  for (int i = 0; i < ids.Count(); ++i) {
    if (ids[i].empty()) continue;
    if (!ini.SectionExists(ids[i])) return path + " lacks the account " + ids[i];
    TStringList remote;
    remote.SetCommaText(ini.ReadString(ids[i], "RemoteAccounts", ""));
    for (int j = 0; j < remote.Count(); ++j)
      if (!remote[j].empty() && !ini.SectionExists(remote[j]))
        return path + " lacks the account " + remote[j];
  }
  return {};
}

bool TProgramFiles::LoadAccountsFrom(const std::string& path, bool& encrypted) {
  const std::string problem = AccountsFileProblem(path);
  if (!problem.empty()) {
    Log("Error", "Cannot read the accounts: " + problem, 10, true);
    return false;
  }
  try {
    TQuorIniFile ini(path);
    encrypted = ini.Encrypted();
    Heartbeat("Loading Account Information", -1, -1);
    GlobalLocalAccounts().Load(ini);
    FCurrentUserId = ini.ReadString("CurrentAccount", "UserId", FCurrentUserId);
    return true;
  } catch (const std::exception& e) {
    Log("Error", std::string("Cannot read the accounts: ") + e.what(), 10, true);
    GlobalLocalAccounts().Clear();
    return false;
  }
}

void TProgramFiles::LoadAccounts() {
  if (!FAccountsSave) FAccountsSave = std::make_shared<TAccountsSaveState>();
  const std::string path = GetAccountsFilePath();
  const std::string backup = AccountsBackupPath();
  const bool fileFound = GetFileStamp(path).Exists;
  const bool backupFound = GetFileStamp(backup).Exists;
  bool encrypted = false;
  bool loaded = false;
  if (fileFound) {
    loaded = LoadAccountsFrom(path, encrypted);
    if (loaded) {
      // Only a file that loaded replaces the backup.
      std::string bytes;
      std::string error = ReadFileBytes(path, kMaxIniFileSize, bytes, "settings file");
      if (error.empty()) error = WriteFileAtomically(backup, bytes);
      if (!error.empty()) Log("Error", "Cannot refresh the accounts backup: " + error, 10, true);
    } else if (!FirstTimeRun.load()) {
      Log("Error", "Failed to load Account information.  Attempting to load backup", 10, true);
    }
  } else if (backupFound) {
    Log("Error", "Account information file is missing loading backup", 10, true);
  } else {
    if (!FirstTimeRun.load())
      Log("Error", "Account information file is missing, as is the backup backup copy", 10, true);
  }
  if (!loaded && (fileFound || backupFound)) {
    if (backupFound) loaded = LoadAccountsFrom(backup, encrypted);
    if (!loaded && !FirstTimeRun.load())
      Log("Error", "Failed to load Account information from backup", 10, true);
  }
  const bool unreadable = (fileFound || backupFound) && !loaded;
  if (unreadable) {
    Log("Error",
        "No account could be read: this run saves no accounts and keeps the messages of "
        "accounts it does not know",
        10, true);
  }
  FEncryptAccounts = encrypted;
  {
    std::lock_guard<std::mutex> guard(FAccountsSave->Lock);
    FAccountsSave->Savable = !unreadable;
    FAccountsSave->CurrentUserId = FCurrentUserId;
    FAccountsSave->Encrypted = encrypted;
  }
  // The workers' save-now requests go through the same writer.
  std::shared_ptr<TAccountsSaveState> state = FAccountsSave;
  SetAccountsSaver([state] { return state->Save(); });
}

bool TProgramFiles::AccountsUnreadable() const {
  if (!FAccountsSave) return false;
  std::lock_guard<std::mutex> guard(FAccountsSave->Lock);
  return !FAccountsSave->Savable;
}

void TProgramFiles::SaveAccounts() {
  if (!FAccountsSave) return;  // never loaded: nothing of ours to save
  {
    std::lock_guard<std::mutex> guard(FAccountsSave->Lock);
    FAccountsSave->CurrentUserId = FCurrentUserId;
    FAccountsSave->Encrypted = FEncryptAccounts;
  }
  Heartbeat("Saving Account Information", -1, -1);
  const std::string error = FAccountsSave->Save();
  if (!error.empty()) Log("Main", "The accounts were " + error, 8, !AccountsUnreadable());
}

TLocalAccountRef TProgramFiles::CurrentLocalAccount() {
  TLocalAccountRef account = GlobalLocalAccounts().GetFirstAccount();
  if (!account) account = GlobalLocalAccounts().Add();
  return account;
}

TRemoteAccountRef TProgramFiles::RemoteAccountByIndex(int index) {
  const TLocalAccountRef local = CurrentLocalAccount();
  if (!local || !local->RemoteAccounts) return nullptr;
  return local->RemoteAccounts->Items(index);  // null outside the list
}

void TProgramFiles::ReadSettings() {
  FSettingsRead = true;
  const std::string path = GetSettingsFilePath();
  // The backup folder first: the settings backup lies in it, and so do the
  // accounts' (LoadAccounts comes next).
  try {
    std::string bytes;
    if (ReadFileBytes(path, kMaxIniFileSize, bytes, "settings file").empty()) {
      TQuorIniFile early("");
      early.LoadSalvaging(bytes);
      SetBackupDir(early.ReadString("Backup", "BackupDir", ""));
    }
  } catch (const std::exception& e) {
    Log("Error", std::string("Reading the backup folder failed: ") + e.what(), 10, true);
  }
  const std::string backup = GetDataDir() + "/" + kSettingsFileName + ".bak";
  // Defaults that other objects hold.
  if (const std::shared_ptr<TDccServerList> list = GlobalDccServerList())
    FSettings.DccServers = list->HostsCommaText();
  TQuorIniFile ini("");
  const TSettingsLoad load = LoadSettingsText(path, backup, ini);
  std::vector<std::string> problems = load.Problems;
  ReadSettingsFields(ini, FSettings, problems);
  for (const std::string& line : LimitProblems(problems)) Log("Error", line, 10, true);
  FSettingsSavable = load.Savable;
  FSettingsDefaults = load.Origin == TSettingsOrigin::Defaults;
  FSettingsClean = (load.Origin == TSettingsOrigin::File ||
                    load.Origin == TSettingsOrigin::HandWritten) &&
                   problems.empty();
  // A run that found its file damaged leaves the backup alone to the end.
  FSettingsBackupable = FSettingsClean || load.Origin == TSettingsOrigin::Defaults;
  FSettingsStamp = GetFileStamp(path);
  SetBackupDir(FSettings.BackupDirEdit);
  if (FSettingsClean) {
    // Only a clean file becomes the backup.
    const std::string cleanBackup = GetDataDir() + "/" + kSettingsFileName + ".bak";
    const std::string error = WriteFileAtomically(cleanBackup, load.FileBytes);
    if (!error.empty()) Log("Main", "Cannot back the settings up: " + error, 5, true);
  }
}

std::int32_t TProgramFiles::SettingsLinkPort() {
  try {
    std::string bytes;
    if (!ReadFileBytes(GetSettingsFilePath(), kMaxIniFileSize, bytes, "settings file").empty())
      return 0;
    // Read as ReadSettings reads it: a save of ours or a hand-written file as
    // it stands; a damaged one (a cut save) gives way to a whole backup, else
    // to what can be salvaged from it. Otherwise a start whose file was cut
    // would put the server on the default port, which another program may
    // hold, and never come as far as the backup.
    TQuorIniFile ini("");
    const TSettingsTextForm form = CheckSettingsText(bytes, kSettingsFileName, ini).Form;
    if (form == TSettingsTextForm::Blank) return 0;
    if (form == TSettingsTextForm::Damaged) {
      ini.Clear();
      // The backup lies in the folder the file's own backup setting names
      // (ReadSettings applies it first), else in the install folder.
      TQuorIniFile early("");
      early.LoadSalvaging(bytes);
      std::string folder = early.ReadString("Backup", "BackupDir", "");
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      std::error_code error;
      if (folder.empty() || !std::filesystem::is_directory(folder, error)) folder = GetInstallDir();
      std::string backup;
      const std::string backupPath = folder + "/" + kSettingsFileName + ".bak";
      if (ReadFileBytes(backupPath, kMaxIniFileSize, backup, "settings file").empty() &&
          UsableSettingsBackup(backup))
        ini.LoadFromStream(backup);
      else
        ini.LoadSalvaging(bytes);
    } else if (form != TSettingsTextForm::Saved && form != TSettingsTextForm::HandWritten) {
      return 0;
    }
    TSettingsFields fields;
    std::vector<std::string> problems;  // ReadSettings logs them
    ReadSettingsFields(ini, fields, problems);
    return CategoryRequestPortOf(fields);
  } catch (const std::exception& e) {
    Log("Error", std::string("Reading the link port of the settings failed: ") + e.what(), 10,
        true);
    return 0;
  }
}

std::string TProgramFiles::SettingsSaveRefusal() const {
  if (!FSettingsSavable)
    return "The settings are not saved: their file could not be read at start-up";
  if (!FSettingsRead && GetFileStamp(GetSettingsFilePath()).Exists)
    return "The settings are not saved: this run never read their file";
  return {};
}

void TProgramFiles::SaveSettingsText(const std::string& text) {
  if (const std::string refusal = SettingsSaveRefusal(); !refusal.empty()) {
    Log("Main", refusal, 8, false);
    return;
  }
  const std::string path = GetSettingsFilePath();
  if (SeamOn()) SeamReport("saving settings " + MD5Hex(text));
  const std::string backup = GetDataDir() + "/" + kSettingsFileName + ".bak";
  // The file on disk becomes the backup only when it is known good: loaded
  // clean or written by this run, and untouched since; never in a run whose
  // load found the file damaged.
  TDurabilityBatch batch;
  std::string error;
  const TFileStamp stamp = GetFileStamp(path);
  if (FSettingsBackupable && FSettingsClean && stamp.Exists && stamp == FSettingsStamp) {
    std::string current;
    error = ReadFileBytes(path, kMaxIniFileSize, current, "settings file");
    if (error.empty() && UsableSettingsBackup(current))
      batch.StageWrite(backup, current, 0600, true, {}, error);
  }
  if (!error.empty()) Log("Main", "Cannot back the settings up: " + error, 5, true);
  error.clear();
  if (!CreateFolderTree(GetInstallDir())) error = "cannot create " + GetInstallDir();
  if (error.empty()) batch.StageWrite(path, text, 0600, true, {}, error);
  if (error.empty()) error = batch.Commit();
  if (!error.empty()) {
    batch.Discard();
    Log("Error", "The settings were not saved: " + error, 10, true);
    return;
  }
  FSettingsClean = true;
  FSettingsDefaults = false;
  FSettingsStamp = GetFileStamp(path);
  SeamReport("saved settings");
}

std::string TProgramFiles::BuildSettingsText(bool popPortAuto, bool smtpPortAuto) {
  // The values other objects hold now (once the load handed them over).
  if (const std::shared_ptr<TDccServerList> list = GlobalDccServerList();
      list && FSettingsApplied)
    FSettings.DccServers = list->HostsCommaText();
  if (FSettingsApplied) FSettings.MailPrograms = MailProgramList().SaveToText();
  FSettings.ModeRadioGroup = UiMode.load();
  TQuorIniFile ini("");
  WriteSettingsFields(FSettings, popPortAuto, smtpPortAuto, ini, SaveQchIdentity);
  return ini.SaveToStream();
}

TRulesLoadReport TProgramFiles::LoadRules(bool quiet) {
  FRulesLoaded = true;
  TRulesLoadReport report = FRulesFile.Load(quiet, FCurrentUserId);
  for (const std::string& line : LimitProblems(report.Problems)) Log("Error", line, 10, true);
  FRulesDefaults = report.MadeDefaults;
  return report;
}

void TProgramFiles::SaveRules() {
  if (!FRulesLoaded) return;  // this run never read the file: nothing of ours to write
  Heartbeat("Saving Rules", -1, -1);
  // The save seam names the exact bytes before they reach the disk.
  const std::string error = FRulesFile.Save([this](const std::string& bytes) {
    if (SeamOn()) SeamReport("saving rules " + MD5Hex(bytes));
  });
  if (!error.empty()) {
    Log("Error", "The rules were " + error, 10, FRulesFile.Savable());
  } else {
    FRulesDefaults = false;
    SeamReport("saved rules");
  }
}

std::string TProgramFiles::SaveRulesQuietly() {
  if (!FRulesLoaded) return {};
  return FRulesFile.Save();
}

bool TProgramFiles::SaveRulesForScan() {
  if (!FRulesLoaded) return false;
  const std::string error = FRulesFile.Save();
  if (!error.empty()) {
    Log("Error", "The rules were " + error, 10, FRulesFile.Savable());
    return false;
  }
  FRulesDefaults = false;
  return true;
}

void TProgramFiles::ReviewApprovalsOnce() {
  if (!FRulesLoaded || !FRulesFile.Savable() || !ApprovalReviewDue()) return;
  const TApprovalReview review = ReviewApprovedSenders();
  if (!review.Removed.empty()) {
    // The entries taken off are on disk before the review counts as done.
    const std::string error = FRulesFile.Save();
    if (!error.empty()) {
      Log("Error", "The reviewed approved senders were " + error + "; the review runs again", 10,
          true);
      return;
    }
  }
  StoreApprovalReviewMessage(review);
  MarkApprovalReviewDone();
}

}  // namespace halvorn
