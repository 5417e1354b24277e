/*
 * Runs the mail rules over a message: a rule pairs a test with an action, and the test's answer,
 * read through PerformOn, decides whether the action is performed. A rule stores only their names;
 * Resolve looks these up in the global lists and returns one snapshot of fields, test and action,
 * from which validation, description and application work. TRuleList keeps the rules in order, and
 * ApplyRules walks them for one phase until an action consumes the message, adding a table for the
 * other rules to the message's rule report. The rule and list locks cover short copies and edits,
 * not the running of tests and actions. Tests and actions must be loaded before rules, because a
 * loading rule drops names it cannot find.
 */
#include "processing/rule_list.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "classify/framework/test_base.h"
#include "classify/framework/test_list.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/shared_lists.h"
#include "lists/phrases_list.h"
#include "message/email_msg.h"
#include "message/simple_html.h"

namespace halvorn {

namespace {

// Must equal the length of kRuleSectionPrefix: SectionName puts the prefix on and
// SetNameFromSection cuts this many characters off again.
constexpr std::size_t kRuleSectionPrefixLength = 5;  // "Rule-"

// Get hands out a shared reference, so a caller still working with a list keeps it alive when
// SetGlobalRuleList puts another in its place.
TGlobalHolder<TRuleList> globalRuleList;

// Null for an empty name, for a name the list does not hold and while there is no global test
// list, so callers need a single check. The local reference keeps the list alive during the
// search.
std::shared_ptr<TTest> FindTest(const std::string& name) {
  if (name.empty()) return nullptr;
  std::shared_ptr<TTestList> tests = GlobalTestList();
  return tests ? tests->FindTestByName(name) : nullptr;
}

TActionRef FindAction(const std::string& name) {
  if (name.empty()) return nullptr;
  std::shared_ptr<TActionList> actions = GlobalActionList();
  return actions ? actions->FindByName(name) : nullptr;
}

void LogRuleError(const std::string& ruleName, const std::string& what) {
  Log(kRulesLogService, "The rule \"" + ruleName + "\" raised an error: " + what, 5, true);
}

}  // namespace

// ---- TRule fields

TRuleFields TRule::Fields() const {
  // One lock for the whole copy makes the fields fit together; calling several single getters in a
  // row could mix the state before an edit with the state after it.
  TCriticalSectionGuard guard(FLock);
  return FFields;
}

// Generates a getter and setter that lock separately for each call. Reading a field, deciding and
// then setting it is therefore not one step; code that needs that takes FLock itself, as the
// rename methods of TRuleList do.
#define HALVORN_RULE_FIELD(Type, Getter, Setter, Field) \
  Type TRule::Getter() const {                          \
    TCriticalSectionGuard guard(FLock);                 \
    return FFields.Field;                               \
  }                                                     \
  void TRule::Setter(Type value) {                      \
    TCriticalSectionGuard guard(FLock);                 \
    FFields.Field = value;                              \
  }

HALVORN_RULE_FIELD(bool, Enabled, SetEnabled, Enabled)
HALVORN_RULE_FIELD(std::uint8_t, PerformOn, SetPerformOn, PerformOn)
HALVORN_RULE_FIELD(std::uint8_t, Time, SetTime, Time)
HALVORN_RULE_FIELD(bool, SkipIfWhitelisted, SetSkipIfWhitelisted, SkipIfWhitelisted)
#undef HALVORN_RULE_FIELD

#define HALVORN_RULE_TEXT(Getter, Setter, Field)   \
  std::string TRule::Getter() const {              \
    TCriticalSectionGuard guard(FLock);            \
    return FFields.Field;                          \
  }                                                \
  void TRule::Setter(const std::string& value) {   \
    TCriticalSectionGuard guard(FLock);            \
    FFields.Field = value;                         \
  }

HALVORN_RULE_TEXT(Name, SetName, Name)
HALVORN_RULE_TEXT(TestName, SetTestName, TestName)
HALVORN_RULE_TEXT(ActionName, SetActionName, ActionName)
HALVORN_RULE_TEXT(Owner, SetOwner, Owner)
HALVORN_RULE_TEXT(Comments, SetComments, Comments)
#undef HALVORN_RULE_TEXT

bool TRule::HasName(std::string_view name) const {
  TCriticalSectionGuard guard(FLock);
  // An unnamed rule matches nothing, not even an empty search name.
  return !FFields.Name.empty() && SameText1252(FFields.Name, name);
}

std::shared_ptr<TTest> TRule::GetTest() const {
  return FindTest(TestName());
}

// Only the name is kept, no reference to the object. A test renamed later is lost to the rule
// unless RenameTestReferences is called; null clears the name.
void TRule::SetTest(const TTest* test) {
  SetTestName(test != nullptr ? test->Name() : std::string());
}

TActionRef TRule::GetAction() const {
  return FindAction(ActionName());
}

void TRule::SetAction(const TAction* action) {
  SetActionName(action != nullptr ? action->Name() : std::string());
}

std::string TRule::SectionName() const {
  return kRuleSectionPrefix + Name();
}

void TRule::SetNameFromSection(const std::string& section) {
  // "Rule-Spam" has 9 characters and gives "Spam"; "Rule-" alone, or anything as short, gives the
  // empty name, which validation refuses.
  SetName(section.size() > kRuleSectionPrefixLength ? section.substr(kRuleSectionPrefixLength)
                                                    : "");
}

// ---- TRule operations

void TRule::SetFields(const TRuleFields& fields) {
  TCriticalSectionGuard guard(FLock);
  FFields = fields;
}

TRule::TResolved TRule::Resolve() const {
  TResolved resolved;
  // One step against the editor's changes (RulesEditLock): a rename and the
  // rules that follow it are seen together.
  TCriticalSectionGuard edit(RulesEditLock());
  // Fields takes and releases FLock inside the edit lock, so the order is edit lock first, rule
  // lock second. Code that holds a rule's FLock must not call Resolve, or the two orders could
  // block each other.
  resolved.Fields = Fields();
  resolved.Test = FindTest(resolved.Fields.TestName);
  resolved.Action = FindAction(resolved.Fields.ActionName);
  return resolved;
}

// Works on the snapshot alone, so what was checked is exactly what the caller goes on to use. The
// null checks come first because the later steps call into the test and action. The first error
// found is returned; empty means valid.
std::string TRule::ValidateResolved(const TResolved& rule) {
  if (rule.Fields.Name.empty()) return "has no name";
  if (!rule.Test) return "no Test has been supplied";
  if (!rule.Action) return "no action has been supplied";
  std::string error = rule.Test->Validate();
  if (!error.empty())
    return "the Test \"" + rule.Test->Name() + "\" is invalid because " + error;
  error = rule.Action->Validate();
  if (!error.empty())
    return "the action \"" + rule.Action->Name() + "\" is invalid because " + error;
  return {};
}

std::string TRule::Validate() {
  return ValidateResolved(Resolve());
}

std::string TRule::Describe() {
  const TResolved rule = Resolve();
  // An empty error also proves that Test and Action are not null, which the other branch relies
  // on.
  const std::string error = ValidateResolved(rule);
  std::string text;
  if (!error.empty()) {
    text = "Sorry this rule is not valid because " + error;
  } else {
    const std::string test = rule.Test->Describe();
    const std::string action = rule.Action->Describe();
    const std::string note = rule.Test->GetNote();
    if (rule.Fields.SkipIfWhitelisted) {
      switch (rule.Fields.PerformOn) {
        case po_TestNotTrue:
          text = "IF e-mail not whitelisted and it is NOT true that: " + test + kCrLf +
                 "THEN: " + action + note;
          break;
        case po_Regardless:
          text = std::string("IF e-mail not whitelisted: ") + kCrLf + action + note;
          break;
        // A PerformOn value that matches neither named case reads as "test is true", the same
        // choice ApplyResolved makes, so the description agrees with what the rule does.
        default:
          text = "IF: e-mail not whitelisted and" + test + kCrLf + "THEN: " + action + note;
      }
    } else {
      switch (rule.Fields.PerformOn) {
        case po_TestNotTrue:
          text = "IF it is NOT true that: " + test + kCrLf + "THEN: " + action + note;
          break;
        case po_Regardless:
          text = std::string("Regardless of outcome: ") + kCrLf + action + note;
          break;
        default:
          text = "IF: " + test + kCrLf + "THEN: " + action + note;
      }
    }
  }
  // Put in front of whatever was built above, so a disabled rule that is also invalid shows both
  // facts.
  if (!rule.Fields.Enabled) text = std::string(kCrLf) + "RULE DISABLED" + kCrLf + text;
  return text;
}

bool TRule::ApplyResolved(const TResolved& rule, TEmailMsg& msg, bool& consumed,
                          const std::atomic<bool>* abort) {
  // Cleared before the early returns, so the caller never sees a value left over from the previous
  // rule.
  consumed = false;
  if (!rule.Fields.Enabled || !ValidateResolved(rule).empty()) return false;
  if (rule.Fields.SkipIfWhitelisted && msg.GetUserWanted() == kTriteYes) return false;
  // The test runs even for po_Regardless, where its answer does not decide anything: the action is
  // handed the test, and the rule report shows its result and explanation.
  const bool passed = rule.Test->Evaluate(msg, abort);
  bool fired = passed;
  // With a test that fails (passed false), po_TestTrue leaves fired false, po_TestNotTrue turns it
  // to true, and po_Regardless makes it true whatever the answer was.
  if (rule.Fields.PerformOn == po_Regardless) {
    fired = true;
  } else if (rule.Fields.PerformOn == po_TestNotTrue) {
    fired = !passed;
  }
  // An abort during the test may have cut its evaluation short, so no action is performed on that
  // answer; consumed stays false.
  if (Aborted(abort)) return fired;
  if (fired)
    consumed = rule.Action->Perform(msg, *rule.Test, rule.Fields.Comments, rule.Fields.Name);
  return fired;
}

bool TRule::Apply(TEmailMsg& msg, bool& consumed, const std::atomic<bool>* abort) {
  return ApplyResolved(Resolve(), msg, consumed, abort);
}

void TRule::SaveToIni(TQuorIniFile& ini) {
  const TRuleFields fields = Fields();
  const std::string section = kRuleSectionPrefix + fields.Name;
  // Clears keys of an earlier save. Without it, a "Test" or "Action" key that is not written below
  // would survive with its old value.
  ini.EraseSection(section);
  // Written only while the list still has the test; the same holds for the action. A name left out
  // loads as empty, and the rule then reports that none was supplied.
  if (std::shared_ptr<TTest> test = FindTest(fields.TestName))
    ini.WriteString(section, "Test", fields.TestName);
  if (TActionRef action = FindAction(fields.ActionName))
    ini.WriteString(section, "Action", fields.ActionName);
  ini.WriteBool(section, "Enabled", fields.Enabled);
  ini.WriteBool(section, "SkipIfWhitelisted", fields.SkipIfWhitelisted);
  ini.WriteInteger(section, "PerformOn", fields.PerformOn);
  // Comments may have several lines but an ini value has one, so they are stored as comma text;
  // LoadFromIni turns them back into lines.
  ini.WriteString(section, "Comments", TextToCommaText(fields.Comments));
  ini.WriteInteger(section, "Time", fields.Time);
}

void TRule::LoadFromIni(TQuorIniFile& ini) {
  Heartbeat("", -1, -1);
  // The section is found through the rule's own name, so SetNameFromSection must have been called
  // before loading.
  const std::string section = SectionName();
  TRuleFields fields = Fields();
  const std::string test = ini.ReadString(section, "Test", "");
  // A test unknown to the list is dropped here and not remembered, so the test list has to be
  // loaded earlier; a test that appears later does not reconnect the rule.
  fields.TestName = FindTest(test) ? test : std::string();
  const std::string action = ini.ReadString(section, "Action", "");
  fields.ActionName = FindAction(action) ? action : std::string();
  fields.Enabled = ini.ReadBool(section, "Enabled", true);
  fields.SkipIfWhitelisted = ini.ReadBool(section, "SkipIfWhitelisted", false);
  const std::int64_t performOn = ini.ReadInteger(section, "PerformOn", po_TestTrue);
  // Guards the narrowing to a byte: 300 becomes po_TestTrue instead of wrapping to 44. A value
  // that fits the byte but has no meaning is kept and treated as po_TestTrue when the rule is
  // applied.
  fields.PerformOn = performOn >= 0 && performOn <= 255 ? static_cast<std::uint8_t>(performOn)
                                                        : static_cast<std::uint8_t>(po_TestTrue);
  fields.Comments = CommaTextToLines(ini.ReadString(section, "Comments", ""));
  // Checked before it becomes a byte: 256 must not turn into phase 0.
  const std::int64_t time = ini.ReadInteger(section, "Time", Rt_ReceiveAfterProcessing);
  fields.Time = time >= 0 && time <= 3 ? static_cast<std::uint8_t>(time)
                                       : static_cast<std::uint8_t>(Rt_ReceiveAfterProcessing);
  // The file reads and list lookups above run without the lock. Name and owner are not settings in
  // the section, so they are taken again from the live fields, and a rename made during the load
  // is not undone.
  TCriticalSectionGuard guard(FLock);
  fields.Name = FFields.Name;
  fields.Owner = FFields.Owner;
  FFields = std::move(fields);
}

// ---- TRuleList

int TRuleList::Count() {
  TCriticalSectionGuard guard(FLock);
  return static_cast<int>(FRules.size());
}

TRuleRef TRuleList::Items(int index) {
  TCriticalSectionGuard guard(FLock);
  // An index that went stale between Count and this call gives null rather than reading past the
  // end. Callers that walk the list use Snapshot instead.
  if (index < 0 || index >= static_cast<int>(FRules.size())) return nullptr;
  return FRules[static_cast<std::size_t>(index)];
}

std::vector<TRuleRef> TRuleList::Snapshot() {
  TCriticalSectionGuard guard(FLock);
  // Copies the references, not the rules: adding, removing or moving rules does not disturb a loop
  // over the result, while edits to a rule's fields are still seen through it.
  return FRules;
}

void TRuleList::Add(TRuleRef rule) {
  Insert(-1, std::move(rule));
}

void TRuleList::Insert(int index, TRuleRef rule) {
  if (!rule) return;
  TCriticalSectionGuard guard(FLock);
  // Keeps the same rule object from standing in the list twice. Names are not compared here;
  // LoadFromIni checks them before adding, and HasDuplicateNames finds repeats.
  if (std::find(FRules.begin(), FRules.end(), rule) != FRules.end()) return;
  // An index outside 0 to the count means the end, which is how Add appends with -1.
  if (index < 0 || index > static_cast<int>(FRules.size())) index = static_cast<int>(FRules.size());
  FRules.insert(FRules.begin() + index, std::move(rule));
}

bool TRuleList::Move(const TRule* rule, int index) {
  TCriticalSectionGuard guard(FLock);
  const auto from = std::find_if(FRules.begin(), FRules.end(),
                                 [rule](const TRuleRef& item) { return item.get() == rule; });
  if (from == FRules.end()) return false;
  TRuleRef moving = std::move(*from);
  FRules.erase(from);
  // The index counts in the list without the moved rule. From A, B, C, moving A to 1 first leaves
  // B, C and gives B, A, C; moving it to 3 exceeds the two left, is set to 2 and gives B, C, A.
  if (index < 0 || index > static_cast<int>(FRules.size())) index = static_cast<int>(FRules.size());
  FRules.insert(FRules.begin() + index, std::move(moving));
  return true;
}

int TRuleList::IndexOf(const TRule* rule) {
  TCriticalSectionGuard guard(FLock);
  return IndexOfItem(FRules, rule);
}

TRuleRef TRuleList::Remove(const TRule* rule) {
  TCriticalSectionGuard guard(FLock);
  return RemoveItem(FRules, rule);
}

TRuleRef TRuleList::FindByName(std::string_view name) {
  TCriticalSectionGuard guard(FLock);
  return FindItemByName(FRules, name);
}

bool TRuleList::HasDuplicateNames() {
  std::vector<std::string> names;
  // Lower case makes "Spam" and "spam" equal, and sorting then brings equal names side by side, so
  // comparing neighbours is enough. Two unnamed rules count as duplicates too.
  for (const TRuleRef& rule : Snapshot()) names.push_back(LowerCase1252(rule->Name()));
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

void TRuleList::RenameTestReferences(const std::string& newName, const std::string& oldName) {
  for (const TRuleRef& rule : Snapshot()) {
    // Comparison and change share one lock, so a test chosen for the rule in between cannot be
    // overwritten. The match is exact, including case, unlike HasName.
    TCriticalSectionGuard guard(rule->FLock);
    if (rule->FFields.TestName == oldName) rule->FFields.TestName = newName;
  }
}

void TRuleList::RenameActionReferences(const std::string& newName, const std::string& oldName) {
  for (const TRuleRef& rule : Snapshot()) {
    TCriticalSectionGuard guard(rule->FLock);
    if (rule->FFields.ActionName == oldName) rule->FFields.ActionName = newName;
  }
  // Actions can refer to other actions by name, as a combination does, so the action list has to
  // follow the rename as well as the rules.
  if (std::shared_ptr<TActionList> actions = GlobalActionList())
    actions->RenameActionReferences(newName, oldName);
}

std::string TRuleList::GetErrors() {
  std::string text;
  for (const TRuleRef& rule : Snapshot()) {
    const std::string error = rule->Validate();
    if (error.empty()) continue;
    // Entries already end with a line break, so this extra one leaves a blank line between two
    // rules.
    if (!text.empty()) text += kCrLf;
    text += "Rule \"" + rule->Name() + "\" Reported error:" + kCrLf + error + kCrLf;
  }
  return text;
}

std::string TRuleList::SectionName() {
  // Empty until the first load or save has set the flag.
  return FSectionNamed.load() ? kRuleListSection : "";
}

void TRuleList::SaveToIni(TQuorIniFile& ini, const std::string& owner) {
  FSectionNamed.store(true);
  ini.EraseSection(kRuleListSection);
  std::vector<TRuleRef> written;
  for (const TRuleRef& rule : Snapshot()) {
    if (rule->Owner() != owner) continue;
    // Numbered by the rules written so far, not by list position, because loading stops at the
    // first missing number. With owners A, B, A, saving A writes Rule0 and Rule1.
    ini.WriteString(kRuleListSection, "Rule" + std::to_string(written.size()),
                    rule->SectionName());
    written.push_back(rule);
  }
  // Uses the rules collected above, so the sections written belong to the same rules as the index
  // even if the list or an owner changes meanwhile.
  for (const TRuleRef& rule : written) rule->SaveToIni(ini);
  if (std::shared_ptr<TTestList> tests = GlobalTestList()) tests->SaveToIni(ini, owner);
  if (std::shared_ptr<TActionList> actions = GlobalActionList()) actions->SaveToIni(ini, owner);
  if (std::shared_ptr<TPhrasesList> phrases = GlobalPhrasesList()) phrases->SaveToIni(ini, owner);
}

void TRuleList::LoadFromIni(TQuorIniFile& ini, const std::string& owner) {
  FLoaded.store(true);
  FSectionNamed.store(true);
  // Tests and actions come before the rules because TRule::LoadFromIni keeps only names it can
  // find in these lists.
  if (std::shared_ptr<TTestList> tests = GlobalTestList()) tests->LoadFromIni(ini, owner);
  if (std::shared_ptr<TActionList> actions = GlobalActionList()) actions->LoadFromIni(ini, owner);
  if (std::shared_ptr<TPhrasesList> phrases = GlobalPhrasesList()) phrases->LoadFromIni(ini, owner);
  for (int k = 0;; ++k) {
    const std::string section =
        TrimText(ini.ReadString(kRuleListSection, "Rule" + std::to_string(k), ""));
    // The first missing or blank entry ends the list: with Rule0, Rule1 and Rule3 present, Rule3
    // is not read.
    if (section.empty()) break;
    auto rule = std::make_shared<TRule>();
    rule->SetOwner(owner);
    rule->SetNameFromSection(section);
    // Looks through the whole list, so a name already used by another owner's rule is refused as
    // well. The numbering goes on after a skipped rule.
    if (FindByName(rule->Name())) {
      Log(kRulesLogService,
          "The rule \"" + rule->Name() + "\" is named twice in the rules file; the second is skipped",
          3, true);
      continue;
    }
    rule->LoadFromIni(ini);
    Add(std::move(rule));
  }
}

// Starts the tests' preparatory work before rules are applied. The phase is not looked at, so
// rules of other phases count too, but disabled and invalid ones do not.
void TRuleList::PreEvaluateTests(TEmailMsg& msg) {
  std::vector<const TTest*> started;
  for (const TRuleRef& rule : Snapshot()) {
    const TRule::TResolved resolved = rule->Resolve();
    if (!resolved.Test || !resolved.Fields.Enabled || !TRule::ValidateResolved(resolved).empty())
      continue;
    // Several rules may share a test; comparing the objects gives it one Preprocess call in this
    // pass.
    if (std::find(started.begin(), started.end(), resolved.Test.get()) != started.end()) continue;
    started.push_back(resolved.Test.get());
    resolved.Test->Preprocess(msg);
  }
}

bool TRuleList::ApplyRules(TEmailMsg& msg, std::uint8_t phase, const std::atomic<bool>* abort) {
  bool consumed = false;
  // The actions performed in this pass; held, so that an address compared
  // is never one of an action freed and made again meanwhile. An action
  // replaced by the editor meanwhile still matches by its name.
  std::vector<TActionRef> performed;
  TSimpleHtml report;
  auto row = [&](const std::string& text) { report.AddLine(text, 1, kHtmlKindAll, false); };

  for (const TRuleRef& ruleRef : Snapshot()) {
    // An abort between rules keeps the tables already added to the message and answers that it was
    // not consumed.
    if (Aborted(abort)) return consumed;
    if (ruleRef->Time() != phase) continue;
    // The whole turn of this rule uses this snapshot, so an edit made while its test runs takes
    // effect the next time the rule is resolved.
    const TRule::TResolved rule = ruleRef->Resolve();
    const TRuleFields& fields = rule.Fields;
    report.Clear();
    row("<p><table width=\"100%\" border=\"1\" bgcolor=\"white\">");
    row("<tr> <th colspan=\"3\"> " + RuleReportEscaped(fields.Name) + "</th> </tr>");
    bool stopAfter = false;
    // Runs once; a break leaves the remaining rows out but still reaches the code below that
    // closes the table and stores it, so a skipped rule also shows its reason.
    do {
      if (!fields.Enabled) {
        row("<tr><td>Result</td><td colspan=\"2\">This rule was not applied because it was "
            "disabled.</td></tr>");
        break;
      }
      if (fields.SkipIfWhitelisted && msg.GetUserWanted() == kTriteYes) {
        row("<tr><td>Result</td><td colspan=\"2\">This rule was not applied because the e-mail "
            "was whitelisted.</td></tr>");
        // A standard test's answer is recorded with the message all the same.
        if (rule.Test && rule.Test->StandardTestNum() >= 0) {
          CatchAllButAbandonment([&] { rule.Test->Evaluate(msg, abort); },
                                 [&](const std::string& error) { LogRuleError(fields.Name, error); });
        }
        break;
      }
      const std::string error = TRule::ValidateResolved(rule);
      if (!error.empty()) {
        row("<tr><td>Invalid Rule</td><td colspan=\"2\">" + RuleReportEscaped(error) +
            "</td></tr>");
        break;
      }
      // By object, and by name: an action the editor replaced during the
      // pass is the same action to the user.
      const std::string actionName = rule.Action->Name();
      // Only actions that fired are in the list. If two rules share a non-repeatable action and
      // the first rule's test fails, the second may still perform it; if the first fired, the
      // second is refused here before its test runs.
      if (!rule.Action->AllowRepeatedApplications() &&
          std::any_of(performed.begin(), performed.end(), [&](const TActionRef& done) {
            return done == rule.Action || done->HasName(actionName);
          })) {
        row("<tr><td>Result</td><td colspan=\"2\">Rule not applied because the action " +
            RuleReportEscaped(rule.Action->Name()) +
            " was already applied to this e-mail and it was not flagged as a repeatable "
            "action.</td></tr>");
        break;
      }
      if (!fields.Comments.empty())
        row("<tr><td>Description</td><td colspan=\"2\">" +
            RuleReportEscapedLines(fields.Comments) + "</td></tr>");
      row("<tr><td colspan=\"3\">&nbsp;</td></tr>");
      if (Aborted(abort)) {
        // Returning at once would lose the rows built so far; the flag lets the table be closed
        // and stored before the pass ends.
        stopAfter = true;
        break;
      }
      bool fired = false;
      if (!CatchAllButAbandonment(
              [&] { fired = TRule::ApplyResolved(rule, msg, consumed, abort); },
              [&](const std::string& error) { LogRuleError(fields.Name, error); })) {
        // An error costs only this rule: its action is not entered as performed, the table stays
        // without test and action rows, and the pass goes on with the next rule.
        consumed = false;
        break;
      }
      // Ends the pass for all later rules and leaves this rule's table unwritten, so an action
      // that consumes and wants the table in the report must add it itself.
      if (fired && consumed) return true;
      if (fired) performed.push_back(rule.Action);

      row("<tr><td>Test</td><td>Name</td><td>" + RuleReportEscaped(rule.Test->Name()) +
          "</td></tr>");
      const std::string testText = rule.Test->Describe();
      if (!testText.empty())
        row("<tr><td>&nbsp;</td><td>Description</td><td>Test will return true if: " +
            RuleReportEscaped(testText) + "</td></tr>");
      // Shows the test's own answer, not whether the rule fired: under po_TestNotTrue a "Failed"
      // test stands beside a "Performed" action. Read here, before a later rule evaluates the same
      // test again.
      row(rule.Test->LastResult()
              ? "<tr><td>&nbsp;</td><td>Result</td><td><i>Passed</i> test</td></tr>"
              : "<tr><td>&nbsp;</td><td>Result</td><td><i>Failed</i> test</td></tr>");
      row("<tr><td>&nbsp;</td><td>Explanation</td><td>" +
          RuleReportExplanationText(rule.Test->Explanation()) + "</td></tr>");
      if (UiMode.load() == kUiModePowerUser) {
        row("<tr><td>&nbsp;</td><td>Category Probabilities</td><td>");
        rule.Test->ShowStats(report, 0);
        row("</td></tr>");
      }
      row("<tr><td colspan=\"3\">&nbsp;</td></tr>");
      row("<tr><td>Action</td><td>Name</td><td>" + RuleReportEscaped(rule.Action->Name()) +
          "</td></tr>");
      const std::string actionText = rule.Action->Describe();
      if (!actionText.empty())
        row("<tr><td>&nbsp;</td><td>Description</td><td>" + RuleReportEscaped(actionText) +
            "</td></tr>");
      row(fired ? "<tr><td>&nbsp;</td><td>Result</td><td><font color=\"red\"><i>Performed</i> "
                  "action</font></td></tr>"
                : "<tr><td>&nbsp;</td><td>Result</td><td>did <i>not</i> perform Action</td></tr>");
      const TSimpleHtml explanation = rule.Action->Explanation();
      if (!explanation.Empty())
        row("<tr><td>&nbsp;</td><td>Explanation</td><td>" + RuleReportExplanationText(explanation) +
            "</td></tr>");
    } while (false);
    // The rule's table goes into the message's rule report.
    if (!consumed) {
      row("</table></p><br>");
      // The message lock is taken only to copy the finished rows. It must not be held around the
      // rule itself, since actions require that their caller does not hold it.
      TCriticalSectionGuard guard(msg.MessageLock());
      TSimpleHtml& target = msg.RuleInfo();
      for (int i = 0; i < report.Count(); ++i) target.AddItem(report.Item(i));
    }
    if (stopAfter) return consumed;
  }
  return consumed;
}

// Takes its argument by value because HtmlEscape changes the text in place; the caller's string
// stays as it was.
std::string RuleReportEscaped(std::string text) {
  HtmlEscape(text);
  return text;
}

std::string RuleReportEscapedLines(const std::string& text) {
  TStringList lines;
  lines.SetText(text);
  std::string out;
  for (int i = 0; i < lines.Count(); ++i) {
    if (i > 0) out += "<br>";
    // Each line is escaped before the breaks are joined in, otherwise the "<br>" would be escaped
    // too. "a<b" followed by "c" gives "a&lt;b<br>c".
    out += RuleReportEscaped(lines[i]);
  }
  return out;
}

std::string RuleReportExplanationText(const TSimpleHtml& explanation) {
  std::string text;
  for (int i = 0; i < explanation.Count(); ++i) {
    if (i > 0) text += kCrLf;
    // The lines of a TSimpleHtml are markup already, so they are joined as they stand; escaping
    // them would show their tags as text.
    text += explanation[i];
  }
  return text;
}

std::shared_ptr<TRuleList> GlobalRuleList() { return globalRuleList.Get(); }

void SetGlobalRuleList(std::shared_ptr<TRuleList> list) {
  globalRuleList.Set(std::move(list));
}

}  // namespace halvorn
