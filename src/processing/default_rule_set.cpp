/*
 * Makes the built-in test, action and rule exist in the global lists and ties them together. Each
 * step looks its object up by name first, so running the whole again adds no duplicates. The rule
 * is bound last, by fresh lookups in the same lists the earlier steps filled. A missing list or a
 * factory that returns null ends that step quietly, and the later steps still run.
 */
#include "processing/default_rule_set.h"

#include <memory>

#include "classify/framework/test_list.h"
#include "classify/test_factory.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "processing/action_list.h"
#include "processing/rule_list.h"

namespace halvorn {

void EnsureDefaultTest() {
  // This comes before the check of the test list, so the block-list table is filled even when the
  // test is already there or there is no list.
  ChangeGlobalDnsrblServers([](TDNSRBLServerRecArray& table) { LoadBuiltInDnsrblServers(table); });
  const std::shared_ptr<TTestList> tests = GlobalTestList();
  if (!tests || tests->FindTestByName(kDefaultTestName)) return;
  std::shared_ptr<TTest> test = CreateTestFromClassName(kDefaultTestClassName);
  if (!test) return;
  test->SetName(kDefaultTestName);
  tests->AddTest(std::move(test));
}

void EnsureDefaultAction() {
  const std::shared_ptr<TActionList> actions = GlobalActionList();
  if (!actions || actions->FindByName(kDefaultActionName)) return;
  TActionRef action = CreateActionFromClassName(kDefaultActionClassName);
  if (!action) return;
  action->SetName(kDefaultActionName);
  actions->Add(std::move(action));
}

void CreateDefaultRule() {
  const std::shared_ptr<TRuleList> rules = GlobalRuleList();
  if (!rules) return;
  TRuleRef rule = rules->FindByName(kDefaultRuleName);
  if (!rule) {
    rule = std::make_shared<TRule>();
    rule->SetName(kDefaultRuleName);
    rule->SetEnabled(true);
    rule->SetOwner("Global");
    rule->SetPerformOn(po_Regardless);
    rule->SetTime(Rt_ReceiveAfterProcessing);
    rule->SetSkipIfWhitelisted(false);
    rule->SetComments(kDefaultRuleComments);
    rule->SetTest(nullptr);
    rule->SetAction(nullptr);
    // The list gets a copy of the pointer, not a move, because the binding below still works on
    // this rule. Its test and action are null here, so both conditions below hold for a new rule.
    rules->Add(rule);
  }
  // A binding to an object whose name differs only in letter case is made
  // again, so the rule names the object exactly as it is called.
  const std::shared_ptr<TTest> test = rule->GetTest();
  if (!test || test->Name() != kDefaultTestName) {
    const std::shared_ptr<TTest> builtIn = FindGlobalTest(kDefaultTestName);
    rule->SetTest(builtIn.get());
  }
  const TActionRef action = rule->GetAction();
  if (!action || action->Name() != kDefaultActionName) {
    const std::shared_ptr<TActionList> actions = GlobalActionList();
    const TActionRef builtIn = actions ? actions->FindByName(kDefaultActionName) : nullptr;
    rule->SetAction(builtIn.get());
  }
}

void EnsureDefaultRule(bool onlyAfterLoad) {
  if (onlyAfterLoad) {
    const std::shared_ptr<TRuleList> rules = GlobalRuleList();
    if (!rules || !rules->Loaded()) return;
  }
  // The action and the test must come before the rule: CreateDefaultRule finds them by name, and a
  // rule made first would be bound to nothing.
  EnsureDefaultAction();
  EnsureDefaultTest();
  CreateDefaultRule();
}

}  // namespace halvorn
