// The main settings file: the key table against the full fixture (the
// program's own output, every key off its default) byte for byte and as
// Python's configparser reads it; bad values; which copy a damaged file
// loads from; and the window's saves keeping the backup unless the load was
// clean.
#include "ui/app/settings_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/qch/qch_identity.h"
#include "support/test_support.h"
#include "ui/app/splash_form.h"
#include "ui/main_form_test_support.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::WriteFileBytes;

std::string FieldText(const TSettingsFields& fields, const TSettingKey& key) {
  if (std::holds_alternative<bool TSettingsFields::*>(key.Field))
    return fields.*std::get<bool TSettingsFields::*>(key.Field) ? "1" : "0";
  if (std::holds_alternative<std::int32_t TSettingsFields::*>(key.Field))
    return std::to_string(fields.*std::get<std::int32_t TSettingsFields::*>(key.Field));
  return fields.*std::get<std::string TSettingsFields::*>(key.Field);
}

// The central service's identity the fixture holds.
constexpr std::int32_t kFixtureUser = 4711;
constexpr const char* kFixtureKey = "AbCdEf12";

std::string Written(const TSettingsFields& fields, bool popAuto = false, bool smtpAuto = false) {
  SetQchIdentity(kFixtureUser, kFixtureKey);
  TQuorIniFile ini("");
  WriteSettingsFields(fields, popAuto, smtpAuto, ini, SaveQchIdentity);
  SetQchIdentity(0, "");
  return ini.SaveToStream();
}

TSettingsFields ReadFields(const std::string& text, std::vector<std::string>* problems = nullptr) {
  TQuorIniFile ini("");
  ini.LoadFromStream(text);
  TSettingsFields fields;
  std::vector<std::string> found;
  ReadSettingsFields(ini, fields, found);
  if (problems) *problems = found;
  return fields;
}

// Every key of the table is in the fixture with a value off its default; the
// fixture loads and saves to its own bytes; configparser finds each section
// and key with the value the field holds.
TEST(SettingsFile, FullFixtureRoundTripsAndPythonReadsIt) {
  const std::string fixture = ReadFileBytes(test::DataPath("settings_file_full.txt"));
  ASSERT_FALSE(fixture.empty());
  EXPECT_EQ(SettingsFileProblem(fixture), "");
  std::vector<std::string> problems;
  const TSettingsFields fields = ReadFields(fixture, &problems);
  EXPECT_TRUE(problems.empty());
  const TSettingsFields defaults;
  for (const TSettingKey& key : SettingsKeyTable()) {
    SCOPED_TRACE(std::string(key.Section) + "/" + key.Name);
    EXPECT_NE(FieldText(fields, key), FieldText(defaults, key));
  }
  EXPECT_EQ(Written(fields), fixture);
  // Saved again from what it loaded: the same bytes.
  EXPECT_EQ(Written(ReadFields(Written(fields))), fixture);

  const test::CommandResult result = test::RunPython(R"PY(
import configparser, sys
parser = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",),
                                   comment_prefixes=(), inline_comment_prefixes=())
parser.optionxform = str
parser.read_string(sys.stdin.read())
for section in parser.sections():
    for key, value in parser.items(section):
        print(section + "/" + key + "=" + value)
)PY",
                                                     fixture);
  std::map<std::string, std::string> python;
  for (const std::string& line : test::OutputLines(result.Output)) {
    const std::size_t equals = line.find('=');
    python[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // The table's keys, the central service's identity and the two markers.
  EXPECT_EQ(python.size(), SettingsKeyTable().size() + 4) << result.Output;
  EXPECT_EQ(python["HalvornSaveBegins/File"], kSettingsFileName);
  EXPECT_EQ(python["HalvornSaveEnds/File"], kSettingsFileName);
  EXPECT_EQ(python["Security/UserNumber"], std::to_string(kFixtureUser));
  EXPECT_EQ(python["Security/Key"], kFixtureKey);
  for (const TSettingKey& key : SettingsKeyTable()) {
    const std::string name = std::string(key.Section) + "/" + key.Name;
    EXPECT_EQ(python[name], FieldText(fields, key)) << name;
  }
}

// What the saver writes for the defaults and what bad or odd values load as.
TEST(SettingsFile, ValuesAndSavingRules) {
  // Defaults: "StartMinimized" 1, the automatic ports and the keys saved
  // only when read left out, between the markers, "Debug" last before the
  // end marker.
  const std::string defaults = Written(TSettingsFields(), true, true);
  EXPECT_TRUE(defaults.starts_with("[HalvornSaveBegins]\r\nFile=QuorSettings.txt\r\n\r\n"
                                   "[MainForm]\r\nStartMinimized=1\r\nMode=0\r\n"))
      << defaults;
  EXPECT_TRUE(defaults.ends_with("[Debug]\r\nApprovedSenderCount=0\r\n\r\n"
                                 "[HalvornSaveEnds]\r\nFile=QuorSettings.txt\r\n\r\n"));
  for (const char* absent : {"Port=", "AutoSelect", "BackupDir", "HostName", "CategoryRequestPort",
                             "[Smtp3Server]", "[Backup]", "[RemoteOptions]", "LocalDomains"})
    EXPECT_EQ(defaults.find(absent), std::string::npos) << absent;
  EXPECT_EQ(SettingsFileProblem(defaults), "");

  struct Row {
    const char* Line;      // in its section
    const char* Section;
    const char* Key;
    std::string Expected;  // the field as FieldText gives it
    bool Problem;
  };
  const Row rows[] = {
      {"Mode=7", "MainForm", "Mode", "2", false},
      {"Mode=-3", "MainForm", "Mode", "0", false},
      {"Mode=two", "MainForm", "Mode", "0", true},
      {"Active=yes", "POP3Client", "Active", "1", true},
      {"Active= 0 ", "POP3Client", "Active", "0", false},
      {"Timeout= 90", "POP3Client", "Timeout", " 90", false},  // the text as read
      {"Timeout=9x", "POP3Client", "Timeout", "60", true},
      {"Port=70000", "POP3Server", "Port", "110", true},
      {"CategoryRequestPort=0", "RemoteOptions", "CategoryRequestPort", "", true},
      {"CategoryRequestPort=6200", "RemoteOptions", "CategoryRequestPort", "6200", false},
      {"Detail=99999999999", "Log", "Detail", "10", true},
      {"PromptForCategoryConfirmaion=2", "HttpServer", "PromptForCategoryConfirmaion", "1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Line);
    std::vector<std::string> problems;
    const TSettingsFields fields =
        ReadFields(std::string("[") + row.Section + "]\r\n" + row.Line + "\r\n", &problems);
    for (const TSettingKey& key : SettingsKeyTable()) {
      if (std::string(key.Section) == row.Section && std::string(key.Name) == row.Key) {
        EXPECT_EQ(FieldText(fields, key), row.Expected);
      }
    }
    EXPECT_EQ(!problems.empty(), row.Problem);
  }

  // Keys saved only when read survive the save (a hand-written link port,
  // the automatic-port choices, the backup folder, the host name).
  const TSettingsFields kept = ReadFields(
      "[RemoteOptions]\r\nCategoryRequestPort=6200\r\n\r\n[POP3Server]\r\nAutoSelectPopPort=1\r\n");
  const std::string saved = Written(kept, true, true);
  EXPECT_NE(saved.find("[POP3Server]\r\nRestrictToLocal=1\r\nReturnAllOnDirectConnect=0\r\n"
                       "Active=1\r\nAcceptAnyLocal=1\r\nAutoSelectPopPort=1\r\nMaxConnect=50\r\n"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("[RemoteOptions]\r\nCategoryRequestPort=6200\r\n\r\n[Debug]"),
            std::string::npos);
}

// A fixed port (the search off) that was taken at a start, so that the
// search chose another one for that start, stays the user's in the file; a
// port the search chose while the search is on is not written, as before.
TEST(SettingsFile, AFixedPortTakenAtOneStartStaysTheUsersPort) {
  struct Row {
    const char* Name;
    const char* File;
    bool PopAuto, SmtpAuto;
    std::vector<const char*> Present, Absent;
  } rows[] = {
      {"both fixed, both taken this start",
       "[POP3Server]\r\nPort=2100\r\nAutoSelectPopPort=0\r\n[SMTPServer]\r\nPort=2110\r\n"
       "[Smtp3Server]\r\nAutoSelectSmtpPort=0\r\n",
       true, true, {"\r\nPort=2100\r\n", "\r\nPort=2110\r\n"}, {"Port=2000", "Port=2010"}},
      {"fixed and free: the port in the fields is written",
       "[POP3Server]\r\nPort=2100\r\nAutoSelectPopPort=0\r\n", false, false,
       {"\r\nPort=2000\r\n"}, {"Port=2100"}},
      {"the search on: a chosen port is not written",
       "[POP3Server]\r\nPort=2100\r\nAutoSelectPopPort=1\r\n", true, true, {},
       {"Port=2100", "Port=2000"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TSettingsFields fields = ReadFields(row.File);
    fields.PortEdit = "2000";  // what the search (or the user) set at this start
    fields.SmtpPortEdit = "2010";
    const std::string saved = Written(fields, row.PopAuto, row.SmtpAuto);
    for (const char* text : row.Present) EXPECT_NE(saved.find(text), std::string::npos) << text << saved;
    for (const char* text : row.Absent) EXPECT_EQ(saved.find(text), std::string::npos) << text << saved;
  }
}

// Which copy loads: one table over damaged files, with and without a whole
// backup.
TEST(SettingsFile, DamagedFilesLoadTheBackupOrWhatTheyHold) {
  const std::string full = ReadFileBytes(test::DataPath("settings_file_full.txt"));
  TSettingsFields changed;
  changed.ModeRadioGroup = 1;
  changed.CheckMailTimeEdit = "12";
  const std::string backupText = Written(changed);
  const std::string small =
      "[HalvornSaveBegins]\r\nFile=QuorSettings.txt\r\n\r\n[MainForm]\r\nMode=2\r\n\r\n"
      "[Debug]\r\nApprovedSenderCount=5\r\n\r\n[HalvornSaveEnds]\r\nFile=QuorSettings.txt\r\n\r\n";

  struct Row {
    std::string Name;
    std::string File;  // "<dir>": a folder in the file's place; "<none>": missing
    TSettingsOrigin Origin;           // with a whole backup
    TSettingsOrigin OriginNoBackup;   // without one
    bool Savable;
  };
  std::vector<Row> rows = {
      {"missing", "<none>", TSettingsOrigin::Defaults, TSettingsOrigin::Defaults, true},
      {"blank", " \r\n\r\n", TSettingsOrigin::Defaults, TSettingsOrigin::Defaults, true},
      {"folder", "<dir>", TSettingsOrigin::Defaults, TSettingsOrigin::Defaults, false},
      {"whole", full, TSettingsOrigin::File, TSettingsOrigin::File, true},
      // Nothing of it readable: no hand-written file.
      {"zero bytes", std::string(full.size(), '\0'), TSettingsOrigin::Backup, TSettingsOrigin::Salvaged, true},
      // A finished save with a line spoilt inside is read as it stands.
      {"zero byte inside", full.substr(0, 80) + '\0' + full.substr(81), TSettingsOrigin::File,
       TSettingsOrigin::File, true},
      {"20 MB line", "[MainForm]\r\nMode=" + std::string(20 << 20, '1') + "\r\n" + full,
       TSettingsOrigin::File, TSettingsOrigin::File, true},
      {"no end marker", full.substr(0, full.find("[HalvornSaveEnds]")), TSettingsOrigin::Backup,
       TSettingsOrigin::Salvaged, true},
  };
  // A cut at every byte of a small file, and at sampled bytes of the full
  // one: damaged, unless the end marker's line is whole.
  const auto cutRow = [&rows](const std::string& name, const std::string& text, std::size_t cut) {
    const std::string kept = text.substr(0, cut);
    const bool whole = cut > text.find_last_not_of("\r\n");
    rows.push_back({name + " cut at " + std::to_string(cut), kept,
                    whole ? TSettingsOrigin::File : TSettingsOrigin::Backup,
                    whole ? TSettingsOrigin::File : TSettingsOrigin::Salvaged, true});
  };
  for (std::size_t cut = 1; cut < small.size(); ++cut) cutRow("small", small, cut);
  for (std::size_t cut = 7; cut < full.size(); cut += 61) cutRow("full", full, cut);
  cutRow("full", full, full.size() - 1);
  cutRow("full", full, full.size() - 3);
  cutRow("full", full, full.size() - 4);
  cutRow("full", full, full.size() - 5);

  for (const Row& row : rows) {
    for (const bool withBackup : {true, false}) {
      SCOPED_TRACE(row.Name + (withBackup ? " with a backup" : " without one"));
      test::TempFolder folder;
      const std::string path = folder.Sub(kSettingsFileName);
      const std::string backup = folder.Sub("backup.bak");
      if (row.File == "<dir>") {
        fs::create_directory(path);
      } else if (row.File != "<none>") {
        ASSERT_TRUE(WriteFileBytes(path, row.File));
      }
      if (withBackup) {
        ASSERT_TRUE(WriteFileBytes(backup, backupText));
      }
      TQuorIniFile ini("");
      const TSettingsLoad load = LoadSettingsText(path, backup, ini);
      const TSettingsOrigin origin = withBackup ? row.Origin : row.OriginNoBackup;
      EXPECT_EQ(load.Origin, origin);
      EXPECT_EQ(load.Savable, row.Savable);
      std::vector<std::string> problems;
      TSettingsFields fields;
      ReadSettingsFields(ini, fields, problems);
      if (origin == TSettingsOrigin::Backup) {
        EXPECT_EQ(fields.CheckMailTimeEdit, "12");
        EXPECT_EQ(ReadFileBytes(path + kDamagedSuffix), row.File);  // kept aside
      }
      if (origin == TSettingsOrigin::Salvaged) {
        // What was readable loaded; the saved file is whole again.
        EXPECT_FALSE(load.Problems.empty());
        EXPECT_EQ(SettingsFileProblem(Written(fields)), "");
      }
      if (origin == TSettingsOrigin::Defaults) {
        EXPECT_EQ(Written(fields), Written(TSettingsFields()));
      }
      if (origin == TSettingsOrigin::File) {
        EXPECT_FALSE(fs::exists(path + kDamagedSuffix));
        if (row.File.find("CheckMailTime=45\r\n") != std::string::npos) {
          EXPECT_EQ(fields.CheckMailTimeEdit, "45");  // the file's own value
        }
      }
      if (withBackup) {
        EXPECT_EQ(ReadFileBytes(backup), backupText);  // never touched here
      }
    }
  }

  // A second damaged load keeps the first damaged copy and adds another.
  test::TempFolder folder;
  const std::string path = folder.Sub(kSettingsFileName);
  ASSERT_TRUE(WriteFileBytes(path, std::string("first\0", 6)));
  TQuorIniFile ini("");
  LoadSettingsText(path, folder.Sub("none.bak"), ini);
  ASSERT_TRUE(WriteFileBytes(path, "second"));
  LoadSettingsText(path, folder.Sub("none.bak"), ini);
  EXPECT_EQ(ReadFileBytes(path + kDamagedSuffix), std::string("first\0", 6));
  EXPECT_EQ(ReadFileBytes(path + kDamagedSuffix + ".1"), "second");

  // The log gets at most 50 problem lines, then a count.
  const std::vector<std::string> many(70, "x");
  const std::vector<std::string> logged = LimitProblems(many);
  ASSERT_EQ(logged.size(), 51u);
  EXPECT_EQ(logged.back(), "20 more problems were not logged");
}

// Files without the save markers (written by hand, or saved by an older
// version) are read as they stand: no damaged copy, no backup in their
// place, each unreadable line reported by its number and reason.
TEST(SettingsFile, HandWrittenAndOlderFilesAreReadAsTheyStand) {
  const std::string full = ReadFileBytes(test::DataPath("settings_file_full.txt"));
  const std::string begin = "[HalvornSaveBegins]\r\nFile=QuorSettings.txt\r\n\r\n";
  const std::string older = full.substr(begin.size(), full.find("[HalvornSaveEnds]") - begin.size());
  struct Row {
    std::string Name;
    std::string File;
    std::vector<std::string> Problems;  // a piece of each problem, in order
    std::int32_t Mode;
    std::string CheckMailTime;
  };
  const Row rows[] = {
      {"no Debug section", "[MainForm]\r\nMode=2\r\n[POP3Client]\r\nCheckMailTime=7\r\n", {}, 2, "7"},
      {"no final line end", "[MainForm]\r\nMode=1\r\n\r\n[POP3Client]\r\nCheckMailTime=9", {}, 1, "9"},
      {"a stray line", "[MainForm]\r\nMode=2\r\nthis is no setting\r\n[POP3Client]\r\nCheckMailTime=8\r\n",
       {"line 3 could not be read: a line that is no heading and holds no \"=\""}, 2, "8"},
      {"a line before any heading", "Mode=1\r\n[MainForm]\r\nMode=2\r\n",
       {"line 1 could not be read: a line before the first heading"}, 2, "30"},
      {"an older save", older, {}, 2, "45"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    test::TempFolder folder;
    const std::string path = folder.Sub(kSettingsFileName);
    const std::string backup = folder.Sub("backup.bak");
    ASSERT_TRUE(WriteFileBytes(path, row.File));
    ASSERT_TRUE(WriteFileBytes(backup, full));
    TQuorIniFile ini("");
    const TSettingsLoad load = LoadSettingsText(path, backup, ini);
    EXPECT_EQ(load.Origin, TSettingsOrigin::HandWritten);
    EXPECT_EQ(load.Whole, row.Problems.empty());
    ASSERT_EQ(load.Problems.size(), row.Problems.size());
    for (std::size_t i = 0; i < row.Problems.size(); ++i)
      EXPECT_NE(load.Problems[i].find(row.Problems[i]), std::string::npos) << load.Problems[i];
    std::vector<std::string> problems;
    TSettingsFields fields;
    ReadSettingsFields(ini, fields, problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(fields.ModeRadioGroup, row.Mode);
    EXPECT_EQ(fields.CheckMailTimeEdit, row.CheckMailTime);
    EXPECT_FALSE(fs::exists(path + kDamagedSuffix));
    EXPECT_EQ(ReadFileBytes(path), row.File);
    EXPECT_EQ(ReadFileBytes(backup), full);
    // It may stand in as a backup when nothing of it was skipped; what is
    // saved from it is a whole save.
    EXPECT_EQ(UsableSettingsBackup(row.File), row.Problems.empty());
    EXPECT_EQ(SettingsFileProblem(Written(fields)), "");
  }
}

// A heading written more than once: the first section counts and a save
// writes it once, so each repeat is named, as the rules file names its
// repeats; a save of ours holds none.
TEST(SettingsFile, RepeatedSectionsAreNamed) {
  const std::string saved = ReadFileBytes(test::DataPath("settings_file_full.txt"));
  struct Row {
    const char* Name;
    std::string File;
    std::vector<std::string> Problems;  // a piece of each, in order
    std::int32_t Mode;
  };
  const Row rows[] = {
      {"a save of ours", saved, {}, 2},
      {"twice", "[MainForm]\r\nMode=2\r\n[POP3Client]\r\nCheckMailTime=7\r\n[MainForm]\r\nMode=1\r\n",
       {"[MainForm] is written 2 times in "}, 2},
      {"three times, in other cases",
       "[MainForm]\r\nMode=1\r\n[mainform]\r\nMode=2\r\n[POP3Client]\r\n[MAINFORM]\r\n",
       {"[MainForm] is written 3 times in "}, 1},
      {"two headings repeated",
       "[MainForm]\r\nMode=2\r\n[POP3Client]\r\n[MainForm]\r\n[POP3Client]\r\nCheckMailTime=9\r\n",
       {"[MainForm] is written 2 times", "[POP3Client] is written 2 times"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    test::TempFolder folder;
    const std::string path = folder.Sub(kSettingsFileName);
    ASSERT_TRUE(WriteFileBytes(path, row.File));
    TQuorIniFile ini("");
    const TSettingsLoad load = LoadSettingsText(path, folder.Sub("none.bak"), ini);
    ASSERT_EQ(load.Problems.size(), row.Problems.size());
    for (std::size_t i = 0; i < row.Problems.size(); ++i) {
      EXPECT_NE(load.Problems[i].find(row.Problems[i]), std::string::npos) << load.Problems[i];
      EXPECT_NE(load.Problems[i].find(": only the first is read"), std::string::npos)
          << load.Problems[i];
    }
    std::vector<std::string> problems;
    TSettingsFields fields;
    ReadSettingsFields(ini, fields, problems);
    EXPECT_EQ(fields.ModeRadioGroup, row.Mode);
  }
}

}  // namespace

namespace test {
namespace {

class SettingsSaves : public MainFormTest {
 protected:
  SettingsSaves() { SetQchIdentity(kFixtureUser, kFixtureKey); }
  ~SettingsSaves() override { SetQchIdentity(0, ""); }
  std::string Path() const { return GetSettingsFilePath(); }
  std::string Backup() const { return GetDataDir() + "/" + kSettingsFileName + ".bak"; }
};

// The window's saves: a clean load refreshes the backup at once and each
// save after it; a damaged load keeps the backup's bytes over its saves; a
// file that could not be read is never saved over; every saved file is
// whole and holds what the fields hold.
TEST_F(SettingsSaves, BackupOnlyFromAGoodFile) {
  const std::string full = ReadFileBytes(DataPath("settings_file_full.txt"));
  {
    SCOPED_TRACE("clean");
    ASSERT_TRUE(WriteFileBytes(Path(), full));
    TMainQuorForm& form = Form();
    form.ReadSettingsFile();
    // The backup folder came from the file; no such folder: the install
    // folder keeps the backups.
    EXPECT_EQ(form.BackupDirEdit, "/home/user/Halvorn backups");
    EXPECT_EQ(ReadFileBytes(Backup()), full);
    EXPECT_EQ(form.CheckMailTimeEdit, "45");
    form.Servers().SetPopPortAuto(false);
    UiMode.store(form.ModeRadioGroup);
    form.SaveSettings();
    EXPECT_EQ(ReadFileBytes(Path()), full);
    form.CheckMailTimeEdit = "50";
    form.SaveSettings();
    EXPECT_EQ(ReadFileBytes(Backup()), full);  // the file this run wrote, before the change
    EXPECT_NE(ReadFileBytes(Path()).find("CheckMailTime=50\r\n"), std::string::npos);
    EXPECT_EQ(SettingsFileProblem(ReadFileBytes(Path())), "");
  }
}

// The steps of the start-up and of a save name themselves in the splash
// window: the first run's block lists, and the rules file (which holds the
// networks' weights) before the settings.
TEST_F(SettingsSaves, StartUpAndSaveStepsNameThemselvesInTheSplash) {
  std::vector<std::string> shown;
  ShowSplash();
  TSplashForm::OnShown = [&shown](const std::string& text) { shown.push_back(text); };
  // The splash and the block lists as they were, however the test ends.
  struct TRestore {
    ~TRestore() {
      TSplashForm::OnShown = nullptr;
      CloseSplash();
      SetGlobalDnsrblServers({});
    }
  } restore;
  SetGlobalDnsrblServers({});
  FirstTimeRun.store(true);
  TMainQuorForm& form = Form();
  form.AddDefaultDnsDatabases();
  FirstTimeRun.store(false);
  EXPECT_EQ(shown, std::vector<std::string>{"Adding Default DNS databases"});
  EXPECT_FALSE(GlobalDnsrblServers()->empty());
  shown.clear();
  form.SaveSettings();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0], "Saving Neural Networks");
  EXPECT_EQ(shown[1], "Saving Settings");
}

TEST_F(SettingsSaves, DamagedLoadKeepsTheBackupOverTwoSaves) {
  const std::string full = ReadFileBytes(DataPath("settings_file_full.txt"));
  // An older version's file: no markers.
  const std::string backupText = "[MainForm]\r\nMode=1\r\n\r\n[Debug]\r\nApprovedSenderCount=3\r\n\r\n";
  ASSERT_TRUE(WriteFileBytes(Path(), full.substr(0, full.size() / 2)));
  ASSERT_TRUE(WriteFileBytes(Backup(), backupText));
  TMainQuorForm& form = Form();
  form.ReadSettingsFile();
  EXPECT_EQ(form.ModeRadioGroup, 1);
  EXPECT_EQ(form.ApprovedSenderCount, 3);
  form.SaveSettings();
  EXPECT_EQ(ReadFileBytes(Backup()), backupText);
  form.SaveSettings();
  // Not before a clean start either.
  EXPECT_EQ(ReadFileBytes(Backup()), backupText);
  EXPECT_EQ(SettingsFileProblem(ReadFileBytes(Path())), "");
  EXPECT_EQ(ReadFileBytes(Path() + kDamagedSuffix), full.substr(0, full.size() / 2));
}

TEST_F(SettingsSaves, AnUnreadableFileIsNeverSavedOver) {
  fs::create_directories(Path());
  TMainQuorForm& form = Form();
  form.ReadSettingsFile();
  form.SaveSettings();
  EXPECT_TRUE(fs::is_directory(Path()));
  EXPECT_FALSE(fs::exists(Backup()));
}

// The current local account's remote accounts by index; none outside.
TEST_F(SettingsSaves, RemoteAccountByIndex) {
  TMainQuorForm& form = Form();
  EXPECT_EQ(form.RemoteAccountByIndex(0), nullptr);  // makes the local account
  const TLocalAccountRef local = form.CurrentLocalAccount();
  const TRemoteAccountRef first = local->RemoteAccounts->Add();
  const TRemoteAccountRef second = local->RemoteAccounts->Add();
  EXPECT_EQ(form.RemoteAccountByIndex(0), first);
  EXPECT_EQ(form.RemoteAccountByIndex(1), second);
  EXPECT_EQ(form.RemoteAccountByIndex(2), nullptr);
  EXPECT_EQ(form.RemoteAccountByIndex(-1), nullptr);
}

}  // namespace
}  // namespace test
}  // namespace halvorn
