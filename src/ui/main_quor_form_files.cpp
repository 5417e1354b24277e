// The main window's settings and accounts files.
//
// The accounts file ("QuorAccounts.txt") keeps the accounts and the states of
// their messages; its backup lies beside it in the data folder. The file is
// read once at start-up and written by one writer (SaveAccountsFile) from the
// main thread's saves and from the workers' save-now requests alike.
//
// A run that found an accounts file or a backup but could read neither has
// no accounts at all: saving would write that empty registry over the user's
// accounts, and the POP3 server would take every stored message for mail of
// a vanished account. Such a run saves no accounts and keeps those messages.
// The backup is refreshed only from a file that loaded, so a damaged file
// never replaces a good backup.
//
// The settings file ("QuorSettings.txt", settings_file.h) is read into the
// option fields once at start-up, from its backup when it is damaged, and
// written anew, whole, by each save; its backup is refreshed only from a
// file known to be good.
#include <QCoreApplication>
#include <QPushButton>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "foundation/app/developer_mode.h"
#include "foundation/app/log.h"
#include "foundation/crypto/md5.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_stamp.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/time/clock.h"
#include "lists/dcc/dcc_server_list.h"
#include "lists/qch/qch_identity.h"
#include "message/accounts_file.h"
#include "message/accounts_saver.h"
#include "processing/default_rule_set.h"
#include "processing/link/link_server.h"
#include "ui/main_quor_form.h"
#include "ui/known_mail_programs.h"
#include "ui/main_quor_form_log.h"
#include "ui/splash_form.h"

namespace halvorn {

namespace {

constexpr const char* kAccountsFileName = "QuorAccounts.txt";

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The command line holds the switch, ignoring case.
bool HasSwitch(const char* name) {
  const QStringList arguments = QCoreApplication::arguments();
  for (int i = 1; i < arguments.size(); ++i)
    if (SameText1252(arguments[i].toStdString(), name)) return true;
  return false;
}

}  // namespace

// What the save-now requests of the workers share with the window: the
// current user id and whether the accounts may be saved. The saver holds it
// by reference count, so a worker's late request never reaches a freed
// window.
struct TMainQuorForm::TAccountsSaveState {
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
    return SaveAccountsFile(GetAccountsFilePath(), userId, encrypted);
  }
};

std::string TMainQuorForm::AccountsFileProblem(const std::string& path) {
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

bool TMainQuorForm::LoadAccountsFrom(const std::string& path, bool& encrypted) {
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

void TMainQuorForm::LoadAccounts() {
  if (!FAccountsSave) FAccountsSave = std::make_shared<TAccountsSaveState>();
  const std::string path = GetAccountsFilePath();
  const std::string backup = GetDataDir() + "/" + kAccountsFileName + ".bak";
  const bool fileFound = Exists(path);
  const bool backupFound = Exists(backup);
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
  FEncryptAccountInformation = encrypted;
  {
    std::lock_guard<std::mutex> guard(FAccountsSave->Lock);
    FAccountsSave->Savable = !unreadable;
    FAccountsSave->CurrentUserId = FCurrentUserId;
    FAccountsSave->Encrypted = encrypted;
  }
  FPop3Server->SetKeepOrphans(unreadable);
  // The workers' save-now requests go through the same writer.
  std::shared_ptr<TAccountsSaveState> state = FAccountsSave;
  SetAccountsSaver([state] { return state->Save(); });
}

bool TMainQuorForm::AccountsUnreadable() const {
  if (!FAccountsSave) return false;
  std::lock_guard<std::mutex> guard(FAccountsSave->Lock);
  return !FAccountsSave->Savable;
}

void TMainQuorForm::SaveAccounts() {
  FSupervisor->NoteSaved();
  if (!FAccountsSave) return;  // never loaded: nothing of ours to save
  {
    std::lock_guard<std::mutex> guard(FAccountsSave->Lock);
    FAccountsSave->CurrentUserId = FCurrentUserId;
    FAccountsSave->Encrypted = FEncryptAccountInformation;
  }
  Heartbeat("Saving Account Information", -1, -1);
  const std::string error = FAccountsSave->Save();
  if (!error.empty()) Log("Main", "The accounts were " + error, 8, !AccountsUnreadable());
}

TLocalAccountRef TMainQuorForm::CurrentLocalAccount() {
  TLocalAccountRef account = GlobalLocalAccounts().GetFirstAccount();
  if (!account) account = GlobalLocalAccounts().Add();
  return account;
}

TRemoteAccountRef TMainQuorForm::RemoteAccountByIndex(int index) {
  const TLocalAccountRef local = CurrentLocalAccount();
  if (!local || !local->RemoteAccounts) return nullptr;
  return local->RemoteAccounts->Items(index);  // null outside the list
}

void TMainQuorForm::ReadSettingsFile() {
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
    DccServers = list->HostsCommaText();
  if (FLinkServer) CategoryPromptCheckBox = FLinkServer->PromptForCategory;
  TQuorIniFile ini("");
  const TSettingsLoad load = LoadSettingsText(path, backup, ini);
  std::vector<std::string> problems = load.Problems;
  ReadSettingsFields(ini, *this, problems);
  for (const std::string& line : LimitProblems(problems)) Log("Error", line, 10, true);
  FSettingsSavable = load.Savable;
  FSettingsDefaults = load.Origin == TSettingsOrigin::Defaults;
  FSettingsClean = (load.Origin == TSettingsOrigin::File ||
                    load.Origin == TSettingsOrigin::HandWritten) &&
                   problems.empty();
  // A run that found its file damaged leaves the backup alone to the end.
  FSettingsBackupable = FSettingsClean || load.Origin == TSettingsOrigin::Defaults;
  FSettingsStamp = GetFileStamp(path);
  SetBackupDir(BackupDirEdit);
  if (FSettingsClean) {
    // Only a clean file becomes the backup.
    const std::string cleanBackup = GetDataDir() + "/" + kSettingsFileName + ".bak";
    const std::string error = WriteFileAtomically(cleanBackup, load.FileBytes);
    if (!error.empty()) Log("Main", "Cannot back the settings up: " + error, 5, true);
  }
}

bool TMainQuorForm::ApplyCategoryRequestPort() {
  std::int32_t port = 0;
  if (!TryStrToInt(TrimText(CategoryRequestPortEdit), port) || port < 1 || port > 65535)
    return true;
  const std::int32_t old = CategoryRequestPort.load();
  if (port == old && (!FLinkServer || FLinkServer->BoundPort() == port)) return true;
  CategoryRequestPort.store(port);
  if (!FLinkServer || FLinkServer->MoveToPort(port)) return true;
  // The server stays where it was, so the links must too.
  CategoryRequestPort.store(old);
  Log("Error",
      "The link port " + std::to_string(port) + " cannot be used; links keep port " +
          std::to_string(old),
      10, true);
  return false;
}

void TMainQuorForm::LoadSettings() {
  // Each step on its own: a failure is logged and the later steps still run,
  // so nothing keeps its default for a save to write over the user's value.
  const auto step = [](const char* what, const std::function<void()>& run) {
    try {
      run();
    } catch (const std::exception& e) {
      Log("Error", std::string("Loading the settings (") + what + ") failed: " + e.what(), 10,
          true);
    }
  };
  // 1. The automatic save counts from now; the window's settings apply.
  FSupervisor->NoteSaved();
  FSettingsApplied = true;
  // 2. The file, or its backup, or what the damaged file holds.
  step("the settings file", [&] {
    if (!FSettingsRead) ReadSettingsFile();
  });
  // 3. The DCC servers the settings name.
  step("the DCC servers", [&] {
    const std::shared_ptr<TDccServerList> list = GlobalDccServerList();
    if (list && !TrimText(DccServers).empty() && DccServers != list->HostsCommaText())
      list->SetServerCommaText(true, DccServers);
  });
  // 4. The splash window shows the loading texts from here on.
  step("the splash window", [&] { ShowSplash(); });
  // 5. The mail programs the user has decided about.
  step("the known mail programs", [&] { MailProgramList().LoadFromText(MailPrograms); });
  // 6. Start minimised: the command line, else the setting; never in
  // developer mode or on the first run.
  step("start minimised", [&] {
    bool minimized = HasSwitch("-Minimize") || HasSwitch("-StartupItems");
    // The tray menu's item shows whether the autostart entry starts us.
    AutoStart1Click(false);
    if (!minimized) minimized = StartMinimizedSetting;
    if (IsDeveloperMode() || FirstTimeRun.load()) minimized = false;
    FStartMinimized = minimized;
  });
  // 7. The tray options and the mode are fields (the mode applies at 14).
  // 8. The backup folder was applied before the accounts were read.
  // 9. The POP3 server's options.
  step("the POP3 server", [&] { UpdatePop3Server(TUpdateSender::Control); });
  // 10. The ESMTP server's options: the time-out, the local domains, then
  // the server (the two options it reads itself).
  step("the ESMTP server", [&] {
    SmtpServerTimeoutEditChange();
    LocalDomainsMemoChange();
    UpdateSmtpServer(TUpdateSender::Control);
  });
  // 11. The interception options are held until their issue; whether
  // outgoing mail is processed reaches the Protection tab's options.
  step("outgoing processing", [&] { ProcessOutgoingCheckBoxClick(); });
  // 12. The link server's confirmation prompt.
  step("the link server", [&] {
    if (FLinkServer) FLinkServer->PromptForCategory = CategoryPromptCheckBox;
  });
  // 13. The rules file.
  step("the rules file", [&] { LoadRules(); });
  // 14. The mode: its tabs and controls.
  step("the mode", [&] { ModeRadioGroupClick(); });
  // 15. The download options are read where they are used.
  // 16. The sending options.
  step("the sending options", [&] {
    RetrySmtpSendEditExit();
    SmtpMaxRetrysMaskEditExit();
    SmtpClientTimeoutEditChange();
  });
  // 17. How much is logged and for how many days.
  step("the log", [&] {
    SetLogDetailLevel(LogDetailTrackBar);
    SetLogKeepDays(DelLogsIntEdit);
    if (LogTabSheet) LogTabSheet->ShowSettings();
  });
  // 18. The link port (the central service's host name is held: no host).
  step("the link port", [&] { ApplyCategoryRequestPort(); });
  // 19. The interception library.
  InstallInterception(true);
}

void TMainQuorForm::SaveSettings() {
  // 1. The rules first (the networks' weights ride in them); a failure there
  // is logged and the settings still save.
  Heartbeat("Saving Neural Networks", -1, -1);
  try {
    SaveRules();
  } catch (const std::exception& e) {
    Log("Error", std::string("Saving the rules failed: ") + e.what(), 10, true);
  }
  Heartbeat("Saving Settings", -1, -1);
  if (!FSettingsSavable) {
    Log("Main", "The settings are not saved: their file could not be read at start-up", 8,
        false);
    return;
  }
  const std::string path = GetSettingsFilePath();
  if (!FSettingsRead && GetFileStamp(path).Exists) {
    Log("Main", "The settings are not saved: this run never read their file", 8, false);
    return;
  }
  std::string text;
  try {
    text = BuildSettingsText();
  } catch (const std::exception& e) {
    Log("Error", std::string("The settings were not saved: ") + e.what(), 10, true);
    return;
  }
  if (FSaveSeamMs > 0) SaveSeamReport("saving settings " + MD5Hex(text));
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
  SaveSeamReport("saved settings");
}

std::string TMainQuorForm::BuildSettingsText() {
  // The values other objects hold now (once the load handed them over).
  if (const std::shared_ptr<TDccServerList> list = GlobalDccServerList();
      list && FSettingsApplied)
    DccServers = list->HostsCommaText();
  if (FLinkServer) CategoryPromptCheckBox = FLinkServer->PromptForCategory;
  if (FSettingsApplied) MailPrograms = MailProgramList().SaveToText();
  ModeRadioGroup = UiMode.load();
  TQuorIniFile ini("");
  WriteSettingsFields(*this, FPopPortAuto, FSmtpPortAuto, ini, SaveQchIdentity);
  return ini.SaveToStream();
}

}  // namespace halvorn
