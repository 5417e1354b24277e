/*
 * Runs EnsureDefaultRule against rule, test, action and block-list collections in different
 * starting states and checks what it adds, keeps or makes again. A table-driven test restarts with
 * emptied lists for each row, prepares them, makes the call and compares the resulting objects and
 * the bindings between them. Where the objects exist afterwards, it saves everything, calls once
 * more and expects the same text. A second test pins the settings a freshly made rule carries. The
 * lists are shared by the whole program, so the rows stay independent only through that restart.
 */
#include "processing/default_rule_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/files/quor_ini_file.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "processing_test_support.h"

namespace halvorn {
namespace {

class DefaultRuleSetTest : public test::ProcessingTest {
 protected:
  // Looks through all three lists, so a duplicate in any of them shows. Tests and actions are
  // compared exactly but rules through HasName, which is how a rule called "QUORVANTIS rule" still
  // counts as one.
  static int CountNamed(const std::string& name) {
    int count = 0;
    for (const auto& test : Tests().Snapshot()) count += test->Name() == name;
    for (const auto& action : Actions().Snapshot()) count += action->Name() == name;
    for (const auto& rule : Rules().Snapshot()) count += rule->HasName(name);
    return count;
  }
  // Only the load as such matters here: EnsureDefaultRule(true) creates nothing before it and all
  // three objects after it.
  static void LoadEmptyRulesFile() {
    TQuorIniFile ini("");
    Rules().LoadFromIni(ini, "Global");
  }
};

// Each row prepares the lists, calls EnsureDefaultRule and checks what the
// built-in rule, test and action became.
TEST_F(DefaultRuleSetTest, EnsuresTheBuiltInObjectsAndBindsThem) {
  test::TTestActionBindings bindings;
  struct Row {
    const char* Name;
    std::function<void()> Before;
    bool OnlyAfterLoad;
    bool Created;           // the three objects exist afterwards
    const char* RuleName;   // the built-in rule's name afterwards
    int RuleIndex;          // its position (-1: the last)
    std::uint8_t PerformOn;
  };
  const Row rows[] = {
      {"empty lists", [] {}, false, true, kDefaultRuleName, -1, po_Regardless},
      {"a user rule stays first",
       [] {
         AddTest("Mine");
         AddAction<test::TTagAction>("Tag");
         AddRule("Mine", "Mine", "Tag");
       },
       false, true, kDefaultRuleName, 1, po_Regardless},
      {"flag set before the rules file was loaded", [] {}, true, false, nullptr, 0, 0},
      {"flag set after the load", [] { LoadEmptyRulesFile(); }, true, true, kDefaultRuleName, -1,
       po_Regardless},
      {"a rule named in other letter case is the built-in one",
       [] {
         AddTest("Other");
         AddAction<test::TTagAction>("Tag");
         AddRule("QUORVANTIS rule", "Other", "Tag");
       },
       false, true, "QUORVANTIS rule", 0, po_TestTrue},
      {"the user's PerformOn stays",
       [] {
         // The loop calls EnsureDefaultRule again after this preparation, so the changed PerformOn
         // has to survive a call that finds the rule already there.
         EnsureDefaultRule(false);
         Rules().FindByName(kDefaultRuleName)->SetPerformOn(po_TestNotTrue);
       },
       false, true, kDefaultRuleName, -1, po_TestNotTrue},
      {"a deleted built-in test is made again",
       [] {
         // The rule stays behind without its test. The test added below differs from the built-in
         // name by more than letter case, so it must not be bound in its place.
         EnsureDefaultRule(false);
         Tests().RemoveTest(Tests().FindTestByName(kDefaultTestName).get());
         AddTest("quorvantis TEST2");
       },
       false, true, kDefaultRuleName, -1, po_Regardless},
      {"a test named in other letter case is bound by its own name",
       [] { AddTest("quorvantis test"); }, false, true, kDefaultRuleName, -1, po_Regardless},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    RestartWithEmptyLists();
    row.Before();
    EnsureDefaultRule(row.OnlyAfterLoad);
    // A refused call must leave no partial result, neither an object nor a block-list row. The
    // remaining checks need a rule, hence the continue.
    if (!row.Created) {
      EXPECT_EQ(Tests().Count() + Actions().Count() + Rules().Count(), 0);
      EXPECT_TRUE(GlobalDnsrblServers()->empty());
      continue;
    }
    const TRuleRef rule = Rules().FindByName(kDefaultRuleName);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->Name(), row.RuleName);
    EXPECT_EQ(Rules().IndexOf(rule.get()),
              row.RuleIndex < 0 ? Rules().Count() - 1 : row.RuleIndex);
    EXPECT_EQ(CountNamed(kDefaultRuleName), 1);
    EXPECT_EQ(rule->PerformOn(), row.PerformOn);
    const auto test = rule->GetTest();
    const auto action = rule->GetAction();
    ASSERT_NE(test, nullptr);
    ASSERT_NE(action, nullptr);
    // Comparing the pointers shows that the rule holds the very test in the list, not another one
    // of the same name.
    EXPECT_EQ(test, Tests().FindTestByName(kDefaultTestName));
    EXPECT_EQ(rule->TestName(), test->Name()) << "bound by the test's own name";
    EXPECT_EQ(action->Name(), kDefaultActionName);
    EXPECT_EQ(action->ClassName(), kDefaultActionClassName);
    EXPECT_EQ(CountNamed(kDefaultActionName), 1);
    EXPECT_EQ(GlobalDnsrblServers()->size(), 140u);

    const std::string once = SavedRulesAndBlockLists();
    EnsureDefaultRule(false);
    EXPECT_EQ(SavedRulesAndBlockLists(), once) << "a second call changes nothing";
  }
}

TEST_F(DefaultRuleSetTest, ANewRuleCarriesTheBuiltInSettings) {
  EnsureDefaultRule(false);
  const TRuleFields fields = Rules().FindByName(kDefaultRuleName)->Fields();
  EXPECT_EQ(fields.Name, kDefaultRuleName);
  EXPECT_TRUE(fields.Enabled);
  EXPECT_EQ(fields.Owner, "Global");
  EXPECT_EQ(fields.PerformOn, po_Regardless);
  EXPECT_EQ(fields.Time, Rt_ReceiveAfterProcessing);
  EXPECT_FALSE(fields.SkipIfWhitelisted);
  // Compared byte for byte, including the two blanks before the first line break.
  EXPECT_EQ(fields.Comments,
            "This test is the standard Quorvantis processing test.  \r\n"
            "Use the options on the \"Processing\" tab to adjust it's behavior.\r\n"
            "You can create your own rules by switching to Power User mode on the \"Status\" "
            "tab.");
  EXPECT_EQ(fields.TestName, kDefaultTestName);
  EXPECT_EQ(fields.ActionName, kDefaultActionName);
  EXPECT_EQ(Tests().FindTestByName(kDefaultTestName)->ClassName(), kDefaultTestClassName);
}

}  // namespace
}  // namespace halvorn
