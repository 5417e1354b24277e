// The rules file: the full fixture (the program's own output) loads and
// saves to its own bytes and Python's configparser reads it; a legacy file
// saves to stable bytes; which copy a damaged, cut, blank or missing file
// loads from, what is kept aside and that the backup is replaced only from
// a clean file; the block-list numbers; the "LiteRules.txt" import.
#include "processing/rules_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "classify/test_factory.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/category_probability.h"
#include "message/processing_options.h"
#include "processing/default_rule_set.h"
#include "processing/rule_list.h"
#include "message/email_header.h"
#include "processing_test_support.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

// The clock of the fixture: the phrase entries' dates and the unblock keys'
// days stay valid.
const TDateTime kFixtureNow = EncodeDateTime(2025, 3, 14, 9, 30, 0);

std::string Substitute(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class RulesFileTest : public test::ProcessingTest {
 protected:
  static std::string Path() { return GetRulesFilePath("Global"); }
  static std::string Backup() { return GetRulesFileBackupPath(); }

  // Every global object the rules file fills, empty again, as at start-up.
  static void Restart() {
    EndProcessingModule();
    FinalizeClassifyModule();
    FinalizeListsModule();
    SetGlobalDnsrblServers({});
    TProcessingOptions defaults;
    SetProcessingOptions("", defaults);
    for (const TCategoryCountKey& key : CategoryCountKeys()) SetGlobalCategoryCount(key.Category, 0);
    InitializeListsModule();
    InitializeClassifyModule();
    StartProcessingModule();
  }

  // A fresh load of the program's file; the report.
  static TRulesLoadReport LoadFresh(bool quiet = true) {
    Restart();
    TRulesFile file;
    return file.Load(quiet, "Global");
  }

  // The fixture, its file-backed list pointed at this test's folder.
  std::string FullFixture() {
    const std::string folder = FRoot.Sub("lists");
    fs::create_directories(folder);
    test::WriteFileBytes(folder + "/keywords.txt", "alpha\r\nbeta\r\n");
    return Substitute(test::ReadFileBytes(test::DataPath("rules_file_full.txt")), "@FOLDER@",
                      folder);
  }

  // A small whole file: the built-in rules, a user rule, one block-list row.
  static std::string SmallFile() {
    Restart();
    EnsureDefaultRule(false);
    AddTest("Mine");
    AddRule("Mine", "Mine", kDefaultActionName);
    ChangeGlobalDnsrblServers([](TDNSRBLServerRecArray& table) {
      table.resize(1);
      table[0] = {"Own list", "bl.example", "", "127.0.0.2", "", false, true, -7};
    });
    SetGlobalCategoryCount(Mc_Personal, 3);
    return TRulesFile::Build();
  }
};

// Makes every kind of object the file holds; used once to write the full
// fixture (HALVORN_REMAKE_RULES_FIXTURE=1), whose bytes are then the
// program's own output.
void MakeFullObjects(const std::string& folder) {
  EnsureDefaultRule(false);
  TTestList& tests = *GlobalTestList();
  TActionList& actions = *GlobalActionList();
  std::vector<std::string> testNames, actionNames;
  for (const std::string& className : TestClassNames()) {
    std::shared_ptr<TTest> test = CreateTestFromClassName(className);
    if (!test || className == kDefaultTestClassName) continue;
    test->SetName("Test " + className);
    tests.AddTest(test);
    testNames.push_back(test->Name());
  }
  for (const std::string& className : ActionClassNames()) {
    TActionRef action = CreateActionFromClassName(className);
    if (!action || className == kDefaultActionClassName) continue;
    action->SetName("Action " + className);
    actions.Add(action);
    actionNames.push_back(action->Name());
  }
  for (std::size_t i = 0; i < std::max(testNames.size(), actionNames.size()); ++i)
    GlobalRuleList()->Add(test::MakeRule("Rule " + std::to_string(i), testNames[i % testNames.size()],
                                         actionNames[i % actionNames.size()], Rt_ReceiveAfterProcessing, po_TestTrue));
  TPhrasesList& phrases = *GlobalPhrasesList();
  const std::pair<const char*, std::uint8_t> kinds[] = {
      {"Friends", pltEmailAddress}, {"Office IPs", pltIPList}, {"Words", pltStrings}};
  for (const auto& [name, type] : kinds) {
    auto list = std::make_shared<TPhrases>();
    list->SetName(name);
    list->SetListType(type);
    list->SetDaysToExpire(30);
    list->Add(type == pltEmailAddress ? "alice@example.com" : type == pltIPList ? "10.0.0.*" : "offer");
    phrases.Add(list);
  }
  auto fileList = std::make_shared<TPhrases>();
  fileList->SetName("From a file");
  fileList->SetFilePath(folder + "/keywords.txt");
  phrases.Add(fileList);
  TProcessingOptions options = GetProcessingOptions("");
  options.DetailLevel = 7;
  options.Keys.AddNumber("Key=ab12cd34", static_cast<std::int64_t>(kFixtureNow) - 1);
  options.Keys.AddNumber("Key=ef56ab78", static_cast<std::int64_t>(kFixtureNow));
  SetProcessingOptions("", options);
  ChangeGlobalDnsrblServers([](TDNSRBLServerRecArray& table) {
    LoadBuiltInDnsrblServers(table);
    table.push_back({"Own list", "bl.example", "http://bl.example/", "127.0.0.2", "127.0.0.9",
                     false, true, -4242});
  });
  for (const char* id : {"<news.example.org>", "<team.example.net>"}) {
    auto list = std::make_shared<TMailingList>();
    list->List_ID = id;
    GlobalMailingListList()->Add(list);
  }
  std::uint32_t count = 11;
  for (const TCategoryCountKey& key : CategoryCountKeys()) SetGlobalCategoryCount(key.Category, count++);
}

TEST_F(RulesFileTest, FullFixtureSavesToItsOwnBytesAndPythonReadsIt) {
  ScopedClockForTests clock(kFixtureNow);
  const std::string folder = FRoot.Sub("lists");
  if (const char* remake = std::getenv("HALVORN_REMAKE_RULES_FIXTURE"); remake && *remake == '1') {
    fs::create_directories(folder);
    Restart();
    MakeFullObjects(folder);
    test::WriteFileBytes(test::DataPath("rules_file_full.txt"),
                         Substitute(TRulesFile::Build(), folder, "@FOLDER@"));
  }
  const std::string fixture = FullFixture();
  ASSERT_FALSE(fixture.empty());
  EXPECT_EQ(RulesFileProblem(fixture), "");
  ASSERT_TRUE(test::WriteFileBytes(Path(), fixture));
  const TRulesLoadReport report = LoadFresh();
  EXPECT_EQ(report.Origin, TRulesOrigin::File);
  EXPECT_TRUE(report.Clean) << testing::PrintToString(report.Problems);
  EXPECT_EQ(TRulesFile::Build(), fixture);

  // Every kind of test and action is in it, the counts and options too.
  std::set<std::string> testClasses, actionClasses;
  for (const auto& test : GlobalTestList()->Snapshot()) testClasses.insert(test->ClassName());
  for (const auto& action : GlobalActionList()->Snapshot()) actionClasses.insert(action->ClassName());
  for (const std::string& name : TestClassNames()) EXPECT_TRUE(testClasses.count(name)) << name;
  for (const std::string& name : ActionClassNames()) EXPECT_TRUE(actionClasses.count(name)) << name;
  EXPECT_EQ(GlobalCategoryCount(Mc_UrbanLegend), 19u);
  EXPECT_EQ(GetProcessingOptions("").Keys.Count(), 2);
  EXPECT_EQ(GlobalMailingListList()->Count(), 2);
  EXPECT_EQ(GlobalPhrasesList()->FindList("From a file")->Count(), 2);

  const test::CommandResult result = test::RunPython(R"PY(
import configparser, sys
parser = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",),
                                   comment_prefixes=(), inline_comment_prefixes=())
parser.optionxform = str
parser.read_string(sys.stdin.read())
sections = parser.sections()
print("first=" + sections[0])
print("last=" + sections[-1])
for key, value in parser.items("CategoryCounts"):
    print("count " + key + "=" + value)
for name in ("RuleList", "TestList", "ActionList", "PhrasesList1"):
    for key, value in parser.items(name):
        print("index " + name + " " + str(parser.has_section(value.strip())))
rows = [s for s in sections if s.startswith("DNSDatabase")]
print("rows=%d" % len(rows))
print("own=" + parser.get(rows[-1], "StandardTestNumber"))
print("keys=" + parser.get("ProcessingOptions", "Keys"))
print("lists=%d" % len(parser.items("MailingLists")))
)PY",
                                                     fixture);
  const std::vector<std::string> lines = test::OutputLines(result.Output);
  std::map<std::string, int> seen;
  for (const std::string& line : lines) ++seen[line];
  EXPECT_TRUE(seen.count("first=HalvornSaveBegins")) << result.Output;
  EXPECT_TRUE(seen.count("last=HalvornSaveEnds"));
  std::uint32_t count = 11;
  for (const TCategoryCountKey& key : CategoryCountKeys())
    EXPECT_TRUE(seen.count("count " + std::string(key.Name) + "=" + std::to_string(count++))) << key.Name;
  for (const char* index : {"RuleList", "TestList", "ActionList", "PhrasesList1"})
    EXPECT_FALSE(seen.count(std::string("index ") + index + " False")) << index;
  EXPECT_TRUE(seen.count("rows=" + std::to_string(GlobalDnsrblServers()->size())));
  EXPECT_TRUE(seen.count("own=-4242"));
  EXPECT_TRUE(seen.count("lists=2"));
}

// An older file: no save markers, obsolete keys, no urban-legend count, a
// block-list row without a number. It loads as it stands, clean; the first
// save settles it; the next saves are the same.
TEST_F(RulesFileTest, LegacyFileSavesTheSameBytesTwice) {
  ScopedClockForTests clock(kFixtureNow);
  std::string legacy = FullFixture();
  legacy = Substitute(legacy, "[HalvornSaveBegins]\r\nFile=QuorRules.txt\r\n\r\n", "");
  legacy = Substitute(legacy, "[HalvornSaveEnds]\r\nFile=QuorRules.txt\r\n\r\n", "");
  legacy = Substitute(legacy, "GlobalUrbanLegendCount=19\r\n", "");
  legacy = Substitute(legacy, "StandardTestNumber=-4242\r\n", "");
  legacy = Substitute(legacy, "[ProcessingOptions]\r\n",
                      "[ProcessingOptions]\r\nRecipientsPhraseListName=old\r\n");
  ASSERT_TRUE(test::WriteFileBytes(Path(), legacy));
  const TRulesLoadReport legacyLoad = LoadFresh();
  EXPECT_EQ(legacyLoad.Origin, TRulesOrigin::HandWritten);
  EXPECT_TRUE(legacyLoad.Clean) << testing::PrintToString(legacyLoad.Problems);
  EXPECT_EQ(GlobalCategoryCount(Mc_UrbanLegend), 0u);  // not in the file: as it was
  const TDNSRBLServerRecArray rows = *GlobalDnsrblServers();
  const std::int32_t drawn = rows.back().StandardTestNumber;
  EXPECT_LT(drawn, 0);
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_NE(rows[i].StandardTestNumber, drawn);
  TRulesFile file;
  ASSERT_EQ(file.Save(), "");
  const std::string first = test::ReadFileBytes(Path());
  EXPECT_EQ(first.find("RecipientsPhraseListName"), std::string::npos);
  EXPECT_NE(first.find("StandardTestNumber=" + std::to_string(drawn)), std::string::npos);
  EXPECT_NE(first.find("GlobalUrbanLegendCount=0"), std::string::npos);
  LoadFresh();
  EXPECT_EQ(GlobalDnsrblServers()->back().StandardTestNumber, drawn);  // kept from now on
  EXPECT_EQ(TRulesFile::Build(), first);
}

// Where the objects come from for each state of the file and its backup,
// what the user is told, what is kept aside, and that two saves leave a
// backup's bytes alone unless the load was clean.
TEST_F(RulesFileTest, DamagedFilesAndTheirBackups) {
  const std::string small = SmallFile();
  ASSERT_EQ(RulesFileProblem(small), "");
  const std::string blockRow = "[DNSDatabase0]\r\n";
  ASSERT_NE(small.find(blockRow), std::string::npos);
  const std::string otherBackup = Substitute(small, "Domain=bl.example", "Domain=backup.example");
  std::string longLine = small;
  longLine.insert(small.find(blockRow), "Long=" + std::string(20 * 1024 * 1024, 'x') + "\r\n");
  // The rule's section lost: "RuleList" names a section that is gone.
  std::string lostSection = small;
  {
    const std::size_t at = lostSection.find("[Rule-Mine]");
    const std::size_t end = lostSection.find("\r\n\r\n", at) + 4;
    lostSection.erase(at, end - at);
  }
  // Written by hand: the small file without its markers, its category
  // counts or its last line end, with a stray line.
  std::string handWritten = Substitute(small, "[HalvornSaveBegins]\r\nFile=QuorRules.txt\r\n\r\n", "");
  handWritten = handWritten.substr(0, handWritten.find("[CategoryCounts]"));
  handWritten = handWritten.substr(0, handWritten.find_last_not_of("\r\n") + 1);
  const std::string stray = Substitute(handWritten, "Domain=bl.example\r\n",
                                       "Domain=bl.example\r\njust some words\r\n");
  const std::size_t strayLine =
      static_cast<std::size_t>(std::count(stray.begin(), stray.begin() + stray.find("just some"), '\n')) + 1;
  enum Kind { kMissing, kText, kFolder };
  struct Row {
    const char* Name;
    Kind File;
    std::string Bytes;
    bool WithBackup;
    TRulesOrigin Origin;
    const char* Message;  // expected user message (not quiet)
    bool KeptAside;
    bool Savable;
    bool Clean = false;
    std::string Problem = {};  // a piece of the first problem
  };
  const Row rows[] = {
      {"clean", kText, small, true, TRulesOrigin::File, "", false, true, true},
      {"missing, backup", kMissing, "", true, TRulesOrigin::RestoredBackup, kRulesRestoredMessage, false, true},
      {"missing, none", kMissing, "", false, TRulesOrigin::Defaults, kRulesDefaultsMessage, false, true},
      {"blank, backup", kText, " \r\n\r\n", true, TRulesOrigin::RestoredBackup, kRulesRestoredMessage, false, true},
      {"blank, none", kText, "", false, TRulesOrigin::Defaults, kRulesDefaultsMessage, false, true},
      // A finished save with a spoilt line inside is read as it stands, the
      // line reported; the backup stays as it was.
      {"zero byte, backup", kText, Substitute(small, "bl.example", std::string("bl\0ex", 5)), true,
       TRulesOrigin::File, "", false, true, false, "could not be read: a zero byte"},
      {"20 MB line, backup", kText, longLine, true, TRulesOrigin::File, "", false, true, false,
       "could not be read: a line longer than 16 MiB"},
      {"lost indexed section, backup", kText, lostSection, true, TRulesOrigin::File, "", false, true,
       false, "the section \"Rule-Mine\" that \"RuleList\" names is missing"},
      // A cut save: damaged.
      {"cut, backup", kText, small.substr(0, small.size() / 2), true, TRulesOrigin::Backup,
       kRulesDamagedMessage, true, true},
      {"cut, none", kText, small.substr(0, small.size() / 2), false, TRulesOrigin::Salvaged, "", true,
       true},
      {"cut before the end marker, backup", kText, small.substr(0, small.find("[HalvornSaveEnds]")),
       true, TRulesOrigin::Backup, kRulesDamagedMessage, true, true},
      {"nothing readable", kText, std::string("\0\0\0", 3), false, TRulesOrigin::Unreadable, "", true,
       false},
      {"nothing readable, backup", kText, std::string("\0\0\0", 3), true, TRulesOrigin::Backup,
       kRulesDamagedMessage, true, true},
      {"a folder", kFolder, "", true, TRulesOrigin::Unreadable, "", false, false},
      // Written by hand (or by an older version): as it stands.
      {"hand-written, backup", kText, handWritten, true, TRulesOrigin::HandWritten, "", false, true,
       true},
      {"hand-written with a stray line, backup", kText, stray, true, TRulesOrigin::HandWritten, "",
       false, true, false,
       "line " + std::to_string(strayLine) +
           " could not be read: a line that is no heading and holds no \"=\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    fs::remove_all(GetInstallDir());
    fs::remove_all(GetDataDir());
    fs::create_directories(GetInstallDir());
    fs::create_directories(GetDataDir());
    if (row.WithBackup) test::WriteFileBytes(Backup(), otherBackup);
    if (row.File == kText) test::WriteFileBytes(Path(), row.Bytes);
    if (row.File == kFolder) fs::create_directories(Path());
    Restart();
    TRulesFile file;
    const TRulesLoadReport report = file.Load(false, "Global");
    EXPECT_EQ(report.Origin, row.Origin);
    EXPECT_EQ(report.UserMessage, row.Message);
    EXPECT_EQ(report.Savable, row.Savable);
    EXPECT_EQ(report.Clean, row.Clean) << testing::PrintToString(report.Problems);
    if (!row.Problem.empty()) {
      ASSERT_FALSE(report.Problems.empty());
      EXPECT_NE(report.Problems[0].find(row.Problem), std::string::npos) << report.Problems[0];
    }
    EXPECT_EQ(fs::exists(Path() + ".damaged"), row.KeptAside);
    if (row.KeptAside) {
      EXPECT_EQ(test::ReadFileBytes(Path() + ".damaged"), row.Bytes);
    }
    const std::string domain = (*GlobalDnsrblServers()).empty() ? "" : GlobalDnsrblServers()->at(0).Domain;
    if (row.Origin == TRulesOrigin::Backup || row.Origin == TRulesOrigin::RestoredBackup) {
      EXPECT_EQ(domain, "backup.example");
    }
    if (row.Clean) {
      EXPECT_EQ(domain, "bl.example");  // the file's own values
    }
    // The built-in rule set is there whatever happened.
    EXPECT_TRUE(Rules().FindByName(kDefaultRuleName) || row.Origin == TRulesOrigin::Salvaged);
    // Two saves: the file whole each time; the backup keeps its bytes unless
    // the load was clean (then the file as loaded becomes it, then the file
    // the first save wrote).
    std::string firstSave;
    for (int save = 0; save < 2; ++save) {
      const std::string error = file.Save();
      if (!row.Savable) {
        EXPECT_NE(error, "");
        continue;
      }
      EXPECT_EQ(error, "");
      EXPECT_EQ(RulesFileProblem(test::ReadFileBytes(Path())), "");
      if (save == 0) firstSave = test::ReadFileBytes(Path());
    }
    if (row.WithBackup && !row.Clean) {
      EXPECT_EQ(test::ReadFileBytes(Backup()), otherBackup);
    }
    if (row.Clean) {
      EXPECT_EQ(test::ReadFileBytes(Backup()), firstSave);
    }
  }
}

// A cut at any byte of the small file is not whole. Loaded (at a sample of
// cuts, each section boundary among them): with a whole backup the backup
// serves (a blank start restores it); without one, what the cut file holds;
// never a crash, the next save is whole and the backup keeps its bytes.
TEST_F(RulesFileTest, ACutAtAnyByteShows) {
  const std::string small = SmallFile();
  const std::string otherBackup = Substitute(small, "Domain=bl.example", "Domain=backup.example");
  // A cut loses nothing that shows only after the end marker's line.
  const std::size_t lastLine = small.find_last_not_of("\r\n") + 1;
  std::set<std::size_t> sample;
  for (std::size_t cut = 0; cut < small.size(); ++cut) {
    if (cut > lastLine) {
      EXPECT_EQ(RulesFileProblem(small.substr(0, cut)), "") << cut;
      continue;
    }
    EXPECT_NE(RulesFileProblem(small.substr(0, cut)), "") << cut;
    if (cut == lastLine) continue;  // no line end, nothing lost: read as it stands
    if (cut % 97 == 0 || (cut >= 2 && small.compare(cut - 2, 2, "\r\n") == 0)) sample.insert(cut);
  }
  {
    // Without its last line end: the whole save, read, nothing kept aside.
    fs::create_directories(GetInstallDir());
    ASSERT_TRUE(test::WriteFileBytes(Path(), small.substr(0, lastLine)));
    Restart();
    TRulesFile file;
    const TRulesLoadReport report = file.Load(true, "Global");
    EXPECT_EQ(report.Origin, TRulesOrigin::File);
    EXPECT_TRUE(report.Clean) << testing::PrintToString(report.Problems);
    EXPECT_FALSE(fs::exists(Path() + ".damaged"));
  }
  int loads = 0;
  for (const std::size_t cut : sample) {
    if (++loads % 3 != 0 && cut % 97 != 0) continue;  // every third line end
    SCOPED_TRACE(cut);
    for (bool withBackup : {true, false}) {
      fs::remove_all(GetInstallDir());
      fs::remove_all(GetDataDir());
      fs::create_directories(GetInstallDir());
      fs::create_directories(GetDataDir());
      if (withBackup) test::WriteFileBytes(Backup(), otherBackup);
      test::WriteFileBytes(Path(), small.substr(0, cut));
      SetGlobalDnsrblServers({});  // the rows show which copy loaded
      TRulesFile file;
      const TRulesLoadReport report = file.Load(true, "Global");
      if (withBackup) {
        EXPECT_TRUE(report.Origin == TRulesOrigin::Backup ||
                    report.Origin == TRulesOrigin::RestoredBackup);
        ASSERT_FALSE(GlobalDnsrblServers()->empty());
        EXPECT_EQ(GlobalDnsrblServers()->back().Domain, "backup.example");
      } else {
        EXPECT_NE(report.Origin, TRulesOrigin::File);
      }
      if (file.Savable()) {
        EXPECT_EQ(file.Save(), "");
        EXPECT_EQ(RulesFileProblem(test::ReadFileBytes(Path())), "");
      }
      if (withBackup) {
        EXPECT_EQ(test::ReadFileBytes(Backup()), otherBackup);
      }
    }
  }
}

// Values a load cannot take make it unclean (the backup is kept); a
// missing block-list number is drawn below 0, never one another row holds.
TEST_F(RulesFileTest, BadValuesAndDrawnNumbers) {
  const std::string small = SmallFile();
  ASSERT_TRUE(test::WriteFileBytes(Backup(), "old backup"));
  std::string bad = Substitute(small, "GlobalPersonalCount=3", "GlobalPersonalCount=many");
  bad = Substitute(bad, "StandardTestNumber=-7\r\n", "");
  bad = Substitute(bad, "[DNSDatabase0]", "[DNSDatabase1]\r\nName=Second\r\nStandardTestNumber=-3\r\n\r\n[DNSDatabase0]");
  ASSERT_TRUE(test::WriteFileBytes(Path(), bad));
  SetGlobalCategoryCount(Mc_Personal, 0);
  Restart();
  SetGlobalCategoryCount(Mc_Personal, 5);
  TRulesFile file;
  const TRulesLoadReport report = file.Load(true, "Global");
  EXPECT_EQ(report.Origin, TRulesOrigin::File);
  EXPECT_FALSE(report.Clean);
  ASSERT_EQ(report.Problems.size(), 1u) << testing::PrintToString(report.Problems);
  EXPECT_NE(report.Problems[0].find("GlobalPersonalCount"), std::string::npos);
  EXPECT_EQ(GlobalCategoryCount(Mc_Personal), 5u);  // kept its value
  const TDNSRBLServerRecArray rows = *GlobalDnsrblServers();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0].StandardTestNumber, 0);
  EXPECT_NE(rows[0].StandardTestNumber, -3);
  ASSERT_EQ(file.Save(), "");
  ASSERT_EQ(file.Save(), "");
  EXPECT_EQ(test::ReadFileBytes(Backup()), "old backup");
}

// "LiteRules.txt": its phrase lists are imported, the file goes only once a
// save holds them (a kill before that imports them again, in place).
TEST_F(RulesFileTest, LiteRulesAreImportedAndDeletedAfterTheSave) {
  const std::string small = SmallFile();
  ASSERT_TRUE(test::WriteFileBytes(Path(), small));
  const std::string lite =
      "[PhrasesList1]\r\nPhraseList0=Imported\r\n\r\n[Imported]\r\nType=Strings\r\n"
      "0=Phrase=free money\r\n\r\n[CategoryCounts]\r\nGlobalPersonalCount=999\r\n\r\n";
  ASSERT_TRUE(test::WriteFileBytes(GetLiteRulesFilePath(), lite));
  for (int run = 0; run < 2; ++run) {
    const TRulesLoadReport report = LoadFresh();
    EXPECT_TRUE(report.LiteRulesImported);
    EXPECT_TRUE(report.Clean);  // a deliberate merge, not damage
    ASSERT_NE(GlobalPhrasesList()->FindList("Imported"), nullptr);
    EXPECT_EQ(GlobalPhrasesList()->FindList("Imported")->Count(), 1);
    EXPECT_EQ(GlobalCategoryCount(Mc_Personal), 3u);  // the counts are the rules file's
    EXPECT_TRUE(fs::exists(GetLiteRulesFilePath()));  // killed before any save
  }
  TRulesFile file;
  Restart();
  file.Load(true, "Global");
  ASSERT_EQ(file.Save(), "");
  EXPECT_FALSE(fs::exists(GetLiteRulesFilePath()));
  EXPECT_EQ(test::ReadFileBytes(Backup()), small);  // the file as it was before the merge
  LoadFresh();
  ASSERT_NE(GlobalPhrasesList()->FindList("Imported"), nullptr);
}

// halvorn-classify's pair: a saved file loads back the same objects.
TEST_F(RulesFileTest, ProgramLoadAndSaveRoundTrip) {
  const std::string small = SmallFile();
  ASSERT_EQ(SaveRulesFile(), "");
  EXPECT_EQ(test::ReadFileBytes(Path()), small);
  Restart();
  bool found = false;
  ASSERT_EQ(LoadRulesFile(found), "");
  EXPECT_TRUE(found);
  EXPECT_TRUE(Rules().Loaded());
  EXPECT_EQ(TRulesFile::Build(), small);
}


// The value of a header field of the message, empty when it has none.
std::string FieldOf(TEmailMsg& msg, const std::string& name) {
  TCriticalSectionGuard guard(msg.MessageLock());
  std::string value;
  if (TEmailHeader* header = msg.GetHeader()) header->GetValue(name, value);
  return value;
}

// Whether the README's rule fires on a message with the subject.
std::string SpamFlagAfterRules(const std::string& subject) {
  TEmailMsgRef msg = test::MakeTestMessage(subject);
  GlobalRuleList()->ApplyRules(*msg, Rt_ReceiveAfterProcessing, nullptr);
  return FieldOf(*msg, "X-Spam-Flag");
}

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// The README's example appended as printed to a new installation's file
// (the built-in rule switched off, so that only the example judges): its
// repeated list sections join the file's own, the log says so, the rule
// fires; the save keeps every section, and the next start reads the file
// clean and the rule fires again.
TEST_F(RulesFileTest, ReadmeRuleAppendedAsPrintedWorksAndSurvivesASave) {
  const std::string example = test::ReadmeListing("[Test-Cheap pills]");
  ASSERT_NE(example.find("[Test-Cheap pills]"), std::string::npos) << example;
  Restart();
  EnsureDefaultRule(false);
  Rules().FindByName(kDefaultRuleName)->SetEnabled(false);
  {
    TRulesFile first;
    ASSERT_EQ(first.Save(), "");
  }
  ASSERT_TRUE(test::WriteFileBytes(Path(), test::ReadFileBytes(Path()) + example));

  TRulesLoadReport report = LoadFresh();
  EXPECT_EQ(report.Origin, TRulesOrigin::File);
  for (const char* list : {"[TestList]", "[ActionList]", "[RuleList]"})
    EXPECT_TRUE(AnyLineHas(report.Problems, std::string(list) + " is written 2 times: the entries "
                                            "of the later ones are read after the first's (1 "
                                            "added, 1 named already)"))
        << list << testing::PrintToString(report.Problems);
  EXPECT_EQ(report.Problems.size(), 3u) << testing::PrintToString(report.Problems);
  EXPECT_EQ(SpamFlagAfterRules("Buy cheap pills today"), "YES");
  EXPECT_EQ(SpamFlagAfterRules("Minutes of the meeting"), "");

  TRulesFile file;
  Restart();
  file.Load(true, "Global");
  ASSERT_EQ(file.Save(), "");
  const std::string saved = test::ReadFileBytes(Path());
  EXPECT_EQ(RulesFileProblem(saved), "");
  TQuorIniFile ini("");
  ini.LoadFromStream(saved);
  EXPECT_EQ(ini.ReadString("TestList", "Test1", ""), "Test-Cheap pills");
  EXPECT_EQ(ini.ReadString("ActionList", "Action1", ""), "Action-Flag it");
  EXPECT_EQ(ini.ReadString("RuleList", "Rule1", ""), "Rule-Cheap pills");
  EXPECT_EQ(ini.ReadString("Test-Cheap pills", "Value", ""), "*cheap pills*");
  EXPECT_EQ(ini.ReadString("Action-Flag it", "TagToModify", ""), "X-Spam-Flag");

  report = LoadFresh();
  EXPECT_TRUE(report.Clean) << testing::PrintToString(report.Problems);
  EXPECT_EQ(SpamFlagAfterRules("Re: cheap pills"), "YES");
  EXPECT_EQ(TRulesFile::Build(), saved);
}

// Repeated and clashing sections appended to a small whole file (the
// built-in objects, the user's test and rule "Mine"): the lists each read
// as one, the log lines, what the save writes; that file reads back to the
// same objects and the same bytes.
TEST_F(RulesFileTest, RepeatedAndClashingSections) {
  struct TRow {
    const char* Case;
    std::string Added;
    // "Section=entry|entry|..." for each list the row checks in the save.
    std::vector<std::string> Lists;
    std::vector<std::string> Logged;  // parts of log lines, each expected
    std::vector<std::string> Saved;   // parts of the saved file, each expected
  };
  const std::vector<TRow> rows = {
      {"a repeat names the file's entry again and a new one",
       "[TestList]\nTest0=Test-Quorvantis Test\nTest1=Test-Other\n\n"
       "[Test-Other]\nClassName=TScriptedTest\n",
       {"TestList=Test-Quorvantis Test|Test-Mine|Test-Other"},
       {"[TestList] is written 2 times: the entries of the later ones are read after the "
        "first's (1 added, 1 named already)",
        "[TestList] Test1=Test-Other of a repeat of the section is read as Test2, since Test1 "
        "is taken"},
       {"[Test-Other]\r\nClassName=TScriptedTest\r\n"}},
      {"three copies, the heading in another case, a name in another case",
       "[testlist]\nTest0=Test-A\n\n[TestList]\nTest0=test-mine\nTest1=Test-B\n\n"
       "[Test-A]\nClassName=TScriptedTest\n\n[Test-B]\nClassName=TScriptedTest\n",
       {"TestList=Test-Quorvantis Test|Test-Mine|Test-A|Test-B"},
       {"[TestList] is written 3 times: the entries of the later ones are read after the "
        "first's (2 added, 1 named already)",
        "[TestList] Test0=Test-A of a repeat of the section is read as Test2, since Test0 is "
        "taken",
        "[TestList] Test1=Test-B of a repeat of the section is read as Test3, since Test1 is "
        "taken"},
       {}},
      {"every list repeated, rules, actions, phrase and mailing lists",
       "[RuleList]\nRule0=Rule-Second\n\n[Rule-Second]\nTest=Mine\nAction=Quorvantis Action\n"
       "Enabled=1\n\n[ActionList]\nAction0=Action-Quorvantis Action\n\n"
       "[PhrasesList1]\nPhraseList0=Added words\n\n[Added words]\nType=Strings\n0=Phrase=free\n\n"
       "[PhrasesList1]\nPhraseList0=More words\n\n[More words]\nType=Strings\n0=Phrase=cheap\n\n"
       "[MailingLists]\nList1=List_ID=<one.example.org>\n\n"
       "[MailingLists]\nList1=List_ID=<two.example.org>\n",
       {"RuleList=Rule-Quorvantis Rule|Rule-Mine|Rule-Second",
        "ActionList=Action-Quorvantis Action", "PhrasesList1=Added words|More words"},
       {"[RuleList] is written 2 times: the entries of the later ones are read after the "
        "first's (1 added, 0 named already)",
        "[ActionList] is written 2 times: the entries of the later ones are read after the "
        "first's (0 added, 1 named already)",
        "[PhrasesList1] is written 2 times", "[MailingLists] is written 2 times"},
       {"List_ID=<one.example.org>", "List_ID=<two.example.org>", "[More words]\r\n"}},
      {"a repeated object section: the first counts, the repeat is kept",
       "[Test-Mine]\nClassName=TScriptedTest\nListName=from the repeat\n",
       {"TestList=Test-Quorvantis Test|Test-Mine"},
       {"[Test-Mine] is written 2 times: only the first is read; the others are kept in the "
        "file as they stand"},
       {"[Test-Mine]\r\nClassName=TScriptedTest\r\nListName=from the repeat\r\n"}},
      {"a section no list names, and one of an unknown class: kept",
       "[Test-Nobody]\nClassName=TScriptedTest\nListName=orphan\n\n"
       "[TestList]\nTest0=Test-Odd\n\n[Test-Odd]\nClassName=TNoSuchTest\nSome=value\n",
       {"TestList=Test-Quorvantis Test|Test-Mine"},
       {"[Test-Nobody] is read into nothing the program saves; it is kept in the file as it "
        "stands",
        "[Test-Odd] is read into nothing the program saves",
        "[TestList] 1 of 3 entries made nothing"},
       {"[Test-Nobody]\r\nClassName=TScriptedTest\r\nListName=orphan\r\n",
        "[Test-Odd]\r\nClassName=TNoSuchTest\r\nSome=value\r\n"}},
      {"entries after a gap in the numbers, and a number not written plainly",
       "[TestList]\nTest0=Test-Quorvantis Test\nTest2=Test-Far\nTest01=Test-Zero\n",
       {"TestList=Test-Quorvantis Test|Test-Mine"},
       {"[TestList] Test2, Test01 are not read: the entries are read from Test0 on up to the "
        "first missing number"},
       {}},
      {"an empty block-list row, then a repeat with entries: both kept in their places, and "
       "the repeat does not become a block list after the save",
       "[DNSDatabase1]\n\n[DNSDatabase1]\nName=Own\nDomain=bl.example\n",
       {},
       {"[DNSDatabase1] is written 2 times and read into nothing the program saves; all are "
        "kept in the file as they stand"},
       {"[DNSDatabase1]\r\n\r\n[DNSDatabase1]\r\nName=Own\r\nDomain=bl.example\r\n"}},
      {"a repeated options section: the first counts",
       "[ProcessingOptions]\nDetailLevel=9\n\n[CategoryCounts]\nGlobalPersonalCount=77\n",
       {},
       {"[ProcessingOptions] is written 2 times: only the first is read",
        "[CategoryCounts] is written 2 times: only the first is read"},
       {"[ProcessingOptions]\r\nDetailLevel=9\r\n", "GlobalPersonalCount=77\r\n"}},
  };
  const std::string small = SmallFile();
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Case);
    ASSERT_TRUE(test::WriteFileBytes(Path(), small + row.Added));
    Restart();
    TRulesFile file;
    const TRulesLoadReport report = file.Load(true, "Global");
    EXPECT_EQ(report.Origin, TRulesOrigin::File);
    for (const std::string& part : row.Logged)
      EXPECT_TRUE(AnyLineHas(report.Problems, part))
          << part << "\n" << testing::PrintToString(report.Problems);
    EXPECT_EQ(GlobalCategoryCount(Mc_Personal), 3u);  // the first section's
    const std::size_t blockLists = GlobalDnsrblServers()->size();
    ASSERT_EQ(file.Save(), "");
    const std::string saved = test::ReadFileBytes(Path());
    EXPECT_EQ(RulesFileProblem(saved), "");
    TQuorIniFile ini("");
    ini.LoadFromStream(saved);
    for (const std::string& list : row.Lists) {
      const std::string section = list.substr(0, list.find('='));
      const std::string key = section == "RuleList"       ? "Rule"
                              : section == "TestList"     ? "Test"
                              : section == "ActionList"   ? "Action"
                                                          : "PhraseList";
      std::string entries;
      for (int k = 0;; ++k) {
        const std::string value = ini.ReadString(section, key + std::to_string(k), "");
        if (value.empty()) break;
        entries += (entries.empty() ? "" : "|") + value;
      }
      EXPECT_EQ(section + "=" + entries, list);
    }
    for (const std::string& part : row.Saved)
      EXPECT_NE(saved.find(part), std::string::npos) << part << "\n" << saved;
    // Every list once in the save: the next start joins nothing.
    const TRulesLoadReport again = LoadFresh();
    EXPECT_FALSE(AnyLineHas(again.Problems, "List] is written")) << testing::PrintToString(again.Problems);
    EXPECT_FALSE(AnyLineHas(again.Problems, "Lists] is written"));
    TRulesFile reread;
    Restart();
    reread.Load(true, "Global");
    EXPECT_EQ(reread.BuildToSave(), saved);
    // The save changed nothing the program reads: no block list came alive.
    EXPECT_EQ(GlobalDnsrblServers()->size(), blockLists);
  }
}

}  // namespace
}  // namespace halvorn
