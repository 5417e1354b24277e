#include "processing/rules_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "processing/default_rule_set.h"
#include "processing_test_support.h"

namespace halvorn {
namespace {

class RulesFileTest : public test::ProcessingTest {
 protected:
  static std::string Path() { return GetRulesFilePath("Global"); }
};

TEST_F(RulesFileTest, ASavedFileLoadsBackTheSameLists) {
  EnsureDefaultRule(false);
  AddTest("Mine");
  AddRule("Mine", "Mine", kDefaultActionName, Rt_ReceiveBeforeProcessing, po_TestNotTrue);
  const std::string saved = SavedRulesAndBlockLists();
  ASSERT_EQ(SaveRulesFile(), "");
  RestartWithEmptyLists();
  bool found = false;
  ASSERT_EQ(LoadRulesFile(found), "");
  EXPECT_TRUE(found);
  EXPECT_TRUE(Rules().Loaded());
  EXPECT_EQ(SavedRulesAndBlockLists(), saved);
}

TEST_F(RulesFileTest, ASaveKeepsTheSettingsSectionsAndBacksTheOldFileUp) {
  const std::string old =
      "[ProcessingOptions]\r\nDetailLevel=7\r\n\r\n[RuleList]\r\nRule0=Rule-Gone\r\n\r\n"
      "[MailingLists]\r\nList1=list@example.org\r\n\r\n[CategoryCounts]\r\n"
      "GlobalPersonalCount=12\r\n\r\n";
  ASSERT_TRUE(test::WriteFileBytes(Path(), old));
  EnsureDefaultRule(false);
  ASSERT_EQ(SaveRulesFile(), "");
  EXPECT_EQ(test::ReadFileBytes(GetRulesFileBackupPath()), old);
  TQuorIniFile saved(Path());
  TStringList sections;
  saved.ReadSections(sections);
  ASSERT_GE(sections.Count(), 4);
  EXPECT_EQ(sections[0], "ProcessingOptions");
  EXPECT_EQ(sections[sections.Count() - 2], "MailingLists");
  EXPECT_EQ(sections[sections.Count() - 1], "CategoryCounts");
  EXPECT_EQ(saved.ReadString("ProcessingOptions", "DetailLevel", ""), "7");
  EXPECT_EQ(saved.ReadString("MailingLists", "List1", ""), "list@example.org");
  EXPECT_EQ(saved.ReadString("CategoryCounts", "GlobalPersonalCount", ""), "12");
  EXPECT_EQ(saved.ReadString("RuleList", "Rule0", ""), std::string("Rule-") + kDefaultRuleName);

  // An empty rules file is no backup: the one made before stays.
  ASSERT_TRUE(test::WriteFileBytes(Path(), ""));
  ASSERT_EQ(SaveRulesFile(), "");
  EXPECT_EQ(test::ReadFileBytes(GetRulesFileBackupPath()), old);
}

TEST_F(RulesFileTest, ALoadFallsBackToTheBackupAndWritesNothing) {
  bool found = true;
  EXPECT_EQ(LoadRulesFile(found), "");
  EXPECT_FALSE(found);
  EXPECT_FALSE(Rules().Loaded());

  EnsureDefaultRule(false);
  ASSERT_EQ(SaveRulesFile(), "");
  const std::string saved = SavedRulesAndBlockLists();
  std::filesystem::rename(Path(), GetRulesFileBackupPath());
  RestartWithEmptyLists();
  EXPECT_EQ(LoadRulesFile(found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(SavedRulesAndBlockLists(), saved);
  EXPECT_FALSE(std::filesystem::exists(Path())) << "a load writes nothing";
}

}  // namespace
}  // namespace halvorn
