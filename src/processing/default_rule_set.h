// The built-in rule set: the rule "Quorvantis Rule" that performs the
// built-in action "Quorvantis Action" on every message, whatever the
// built-in test "Quorvantis Test" answers. All standard processing of
// incoming mail runs through it; a user may add rules around it.
//
// These functions make sure the three objects exist in the global lists and
// belong together. They find each object by name (ignoring case), so a
// user's object of that name counts as the built-in one. An existing rule
// keeps its settings; only its test and action are bound again.
//
// Threads: the main thread (the rules-file load, the rule list's display,
// the mode switch and the protection tab), or a program without a window.
// Each needs the global test, action and rule lists (module start); a
// missing list makes that step do nothing. Errors of the lists reach the
// caller.
#pragma once

namespace halvorn {

// The names of the three built-in objects, and the class names they are
// made from.
inline constexpr const char* kDefaultTestName = "Quorvantis Test";
inline constexpr const char* kDefaultActionName = "Quorvantis Action";
inline constexpr const char* kDefaultRuleName = "Quorvantis Rule";
inline constexpr const char* kDefaultTestClassName = "TQuorvantisTest";
inline constexpr const char* kDefaultActionClassName = "TQuorvantisAction";
// The new built-in rule's comments (lines joined by CR LF).
inline constexpr const char* kDefaultRuleComments =
    "This test is the standard Quorvantis processing test.  \r\n"
    "Use the options on the \"Processing\" tab to adjust it's behavior.\r\n"
    "You can create your own rules by switching to Power User mode on the \"Status\" tab.";

// Gives the global block-list table its built-in rows (rows it holds already
// are kept), then appends a new "Quorvantis Test" to the global test list
// unless a test of that name is there.
void EnsureDefaultTest();
// Appends a new "Quorvantis Action" to the global action list unless an
// action of that name is there.
void EnsureDefaultAction();
// Appends the built-in rule when no rule of its name is there (it becomes
// the last rule: enabled, owner "Global", performed regardless of the test,
// after the analysis, whitelisted mail not skipped), then binds the rule to
// the test and the action found by the built-in names unless it is bound to
// objects named exactly so already. A binding finds nothing when the object
// is missing, and is then cleared.
void CreateDefaultRule();
// The action, the test and the rule, in this order. With `onlyAfterLoad`
// nothing happens until the global rule list has been loaded from a rules
// file.
void EnsureDefaultRule(bool onlyAfterLoad);

}  // namespace halvorn
