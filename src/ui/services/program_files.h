// The program's own files: the settings file ("QuorSettings.txt",
// settings_file.h), the accounts file ("QuorAccounts.txt") and the rules
// file ("QuorRules.txt", processing/rules_file.h), each with its backup.
//
// The accounts file keeps the accounts and the states of their messages;
// its backup lies beside it in the data folder. It is read once at start-up
// and written by one writer (SaveAccounts) from the main thread's saves and
// from the workers' save-now requests alike. A run that found an accounts
// file or a backup but could read neither has no accounts at all: saving
// would write that empty registry over the user's accounts, and the POP3
// server would take every stored message for mail of a vanished account.
// Such a run saves no accounts and keeps those messages. The backup is
// refreshed only from a file that loaded, so a damaged file never replaces
// a good backup.
//
// The settings file is read into the settings fields once at start-up, from
// its backup when it is damaged, and written anew, whole, by each save; its
// backup is refreshed only from a file known to be good. The rules file is
// loaded once and saved before the settings; a run that never read a file
// never writes it.
//
// A plain object the window makes at its creation; a test makes its own
// over a TSettingsFields. Main thread, except the accounts saver it installs,
// which workers call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/files/file_stamp.h"
#include "message/accounts.h"
#include "processing/rules_file.h"

namespace halvorn {

struct TSettingsFields;

class TProgramFiles {
 public:
  struct THooks {
    // The save seam's report line (tests only; see the window's save seam)
    // and whether it is on, so the checksums are computed only then.
    std::function<void(const std::string&)> SaveSeamReport;
    std::function<bool()> SaveSeamOn;
  };

  // `settings` must outlive this object.
  explicit TProgramFiles(TSettingsFields& settings, THooks hooks = {});
  // Clears the accounts saver it installed.
  ~TProgramFiles();
  TProgramFiles(const TProgramFiles&) = delete;
  TProgramFiles& operator=(const TProgramFiles&) = delete;

  // ---- The accounts file
  // Loads the accounts file, else its backup, into the registry, and
  // installs the writer the workers' save-now requests use. Never raises:
  // what fails is logged.
  void LoadAccounts();
  // Writes the accounts file (never in a run that could not read it; the
  // reason is logged).
  void SaveAccounts();
  // The accounts file or its backup was found but neither could be read:
  // nothing saves the accounts in this run.
  bool AccountsUnreadable() const;
  // Why the accounts file at the path cannot serve as the accounts; empty
  // when it can: readable, and either empty or with the local accounts'
  // index and a section for every account it names.
  static std::string AccountsFileProblem(const std::string& path);
  // Whether the file is written enciphered (as the loaded file was, until
  // the user changes it).
  bool EncryptAccounts() const { return FEncryptAccounts; }
  void SetEncryptAccounts(bool encrypt) { FEncryptAccounts = encrypt; }
  // The current user's id as the accounts file names it.
  const std::string& CurrentUserId() const { return FCurrentUserId; }
  // The local account, made when there is none.
  static TLocalAccountRef CurrentLocalAccount();
  // Remote account number `index` of the current local account; null when
  // the index is negative or not below their count.
  static TRemoteAccountRef RemoteAccountByIndex(int index);

  // ---- The settings file
  // Reads the settings file (or its backup, or what a damaged file holds)
  // into the settings fields and applies the backup folder. Logs what it
  // skipped.
  void ReadSettings();
  // The link server's port the settings file names, for the start of the
  // server, which comes before ReadSettings (another program may hold the
  // default port). A damaged file (a cut save) counts as ReadSettings takes
  // it: its whole backup's port, else the port salvaged from it. 0 when the
  // file is missing, blank or unreadable, or what is read names no port from
  // 1 to 65535. Only reads: writes nothing, keeps no damaged copy, changes
  // no field. Never raises.
  static std::int32_t SettingsLinkPort();
  bool SettingsRead() const { return FSettingsRead; }
  // The load handed the values over to the objects that hold them: a save
  // now reads them back from there.
  void MarkSettingsApplied() { FSettingsApplied = true; }
  bool SettingsApplied() const { return FSettingsApplied; }
  // The file could be read at start-up (or was missing): saves may write it.
  bool SettingsSavable() const { return FSettingsSavable; }
  // This run made the default settings: they are written at once.
  bool SettingsDefaults() const { return FSettingsDefaults; }
  // The whole settings file the fields and the objects behind them make now
  // (the ports the servers chose are not saved as the user's); raises what a
  // section writer raises.
  std::string BuildSettingsText(bool popPortAuto, bool smtpPortAuto);
  // Why a save would write nothing now (the file could not be read at
  // start-up, or this run never read it); empty when it may save.
  std::string SettingsSaveRefusal() const;
  // Writes `text` as the settings file, the backup first from a file known
  // to be good, both durable before it returns. Nothing (logged) when
  // SettingsSaveRefusal names a reason.
  void SaveSettingsText(const std::string& text);

  // ---- The rules file
  // Loads it once; `quiet`: the user's message is not wanted. The problems
  // are logged; the report carries the message and whether defaults were
  // made.
  TRulesLoadReport LoadRules(bool quiet);
  bool RulesLoaded() const { return FRulesLoaded; }
  bool RulesSavable() const { return FRulesLoaded && FRulesFile.Savable(); }
  // The bytes a save of the rules would write now.
  std::string BuildRulesToSave() const { return FRulesFile.BuildToSave(); }
  // The load made the built-in rules, which are then saved at once.
  bool RulesDefaults() const { return FRulesDefaults; }
  // Writes the rules file as the save of the settings does (the save seam
  // reports its bytes); a failure is logged.
  void SaveRules();
  // Writes the rules file; the reason when it was not (empty: written, or
  // never read in this run, so nothing of ours to write).
  std::string SaveRulesQuietly();
  // Writes the rules file for the address-book scan; false (logged) when
  // it was not written.
  bool SaveRulesForScan();
  // Once, at the first start that keeps the approval rules
  // (automatic_approvals.h): the review of the approved senders, saved at
  // once, then the message that tells the reader, then the mark.
  void ReviewApprovalsOnce();

 private:
  struct TAccountsSaveState;
  // Loads the accounts from the file; false (registry left empty) when it
  // cannot serve (AccountsFileProblem) or loading raised.
  bool LoadAccountsFrom(const std::string& path, bool& encrypted);
  void SeamReport(const std::string& line) const;
  bool SeamOn() const;

  TSettingsFields& FSettings;
  THooks FHooks;
  std::shared_ptr<TAccountsSaveState> FAccountsSave;
  std::string FCurrentUserId;
  bool FEncryptAccounts = false;
  // The settings load: done, applied, savable, clean (the file whole and
  // every value taken, or written by this run), made the defaults, clean or
  // with no file (so the backup may be refreshed); the file's stamp then.
  bool FSettingsRead = false;
  bool FSettingsApplied = false;
  bool FSettingsSavable = true;
  bool FSettingsClean = false;
  bool FSettingsDefaults = false;
  bool FSettingsBackupable = true;
  TFileStamp FSettingsStamp;
  TRulesFile FRulesFile;
  bool FRulesLoaded = false;
  bool FRulesDefaults = false;
};

}  // namespace halvorn
