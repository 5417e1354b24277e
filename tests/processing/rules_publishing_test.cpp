// The editor's publishing operations on the running objects: a rule's new
// fields at once, a move in one step, a test's settings taken from a
// detached copy (every class, identity kept), and a rename that a reader
// never meets half done.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classify/framework/test_list.h"
#include "classify/test_factory.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "foundation/time/clock.h"
#include "processing/default_rule_set.h"
#include "processing/queue_actions.h"
#include "processing/rule_list.h"
#include "processing/rules_file.h"
#include "processing_test_support.h"
#include "support/string_list_helpers.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using test::Lines;

class RulesPublishingTest : public test::ProcessingTest {
 protected:
  static Lines Order() {
    Lines names;
    for (const TRuleRef& rule : Rules().Snapshot()) names.push_back(rule->Name());
    return names;
  }
  // The section's lines of the test as it saves itself.
  static Lines SectionOf(TTest& test) {
    TQuorIniFile ini("", true);
    test.SaveToIni(ini);
    TStringList lines;
    ini.ReadSectionValues(test.SectionName(), lines);
    Lines out;
    for (int i = 0; i < lines.Count(); ++i) out.push_back(lines[i]);
    return out;
  }
  static Lines Keys(const Lines& section, bool base) {
    Lines out;
    for (const std::string& line : section) {
      const std::string key = line.substr(0, line.find('='));
      const bool isBase = key == "ClassName" || key == "StandardTestNum" || key == "UniqueId" ||
                          key == "TestStats";
      if (isBase == base) out.push_back(line);
    }
    return out;
  }
};

TEST_F(RulesPublishingTest, MoveTakesARuleToItsNewPlaceInOneStep) {
  struct Row {
    std::string Rule;
    int Index;
    bool Moved;
    Lines Expected;
  };
  const Row rows[] = {
      {"A", 2, true, {"B", "C", "A", "D"}},
      {"D", 0, true, {"D", "A", "B", "C"}},
      {"B", 3, true, {"A", "C", "D", "B"}},     // the end of the list without it
      {"B", 99, true, {"A", "C", "D", "B"}},    // below the last item
      {"C", -1, true, {"A", "B", "D", "C"}},
      {"C", 2, true, {"A", "B", "C", "D"}},     // where it was
      {"gone", 0, false, {"A", "B", "C", "D"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Rule + " to " + std::to_string(row.Index));
    RestartWithEmptyLists();
    for (const char* name : {"A", "B", "C", "D"}) AddRule(name, "", "");
    const TRuleRef rule = row.Rule == "gone" ? test::MakeRule("gone", "", "") : Rules().FindByName(row.Rule);
    EXPECT_EQ(Rules().Move(rule.get(), row.Index), row.Moved);
    EXPECT_EQ(Order(), row.Expected);
  }
}

TEST_F(RulesPublishingTest, SetFieldsReplacesEveryFieldAtOnce) {
  const TRuleRef rule = AddRule("Old", "t", "a");
  TRuleFields fields;
  fields.Name = "New";
  fields.TestName = "t2";
  fields.ActionName = "a2";
  fields.Enabled = false;
  fields.PerformOn = po_Regardless;
  fields.Comments = "one\r\ntwo";
  fields.Time = Rt_ReceiveBeforeProcessing;
  fields.SkipIfWhitelisted = true;
  fields.Owner = "Someone";
  rule->SetFields(fields);
  const TRuleFields now = rule->Fields();
  EXPECT_EQ(now.Name, "New");
  EXPECT_EQ(now.TestName, "t2");
  EXPECT_EQ(now.ActionName, "a2");
  EXPECT_FALSE(now.Enabled);
  EXPECT_EQ(now.PerformOn, po_Regardless);
  EXPECT_EQ(now.Comments, "one\r\ntwo");
  EXPECT_EQ(now.Time, Rt_ReceiveBeforeProcessing);
  EXPECT_TRUE(now.SkipIfWhitelisted);
  EXPECT_EQ(now.Owner, "Someone");
}

// Every class of the full fixture: the settings of a fresh test of the class
// go into the running test and back from a copy of its own section; each
// time every class key is the copy's and the identity stays the running
// test's.
TEST_F(RulesPublishingTest, CopySettingsFromTakesEveryClassKeyAndKeepsIdentity) {
  const std::string folder = (fs::path(GetRulesFilePath("Global")).parent_path() / "lists").string();
  fs::create_directories(folder);
  test::WriteFileBytes(folder + "/keywords.txt", "alpha\r\nbeta\r\n");
  std::string fixture = test::ReadFileBytes(test::DataPath("rules_file_full.txt"));
  for (std::size_t at = fixture.find("@FOLDER@"); at != std::string::npos;
       at = fixture.find("@FOLDER@", at))
    fixture.replace(at, 8, folder);
  ASSERT_TRUE(test::WriteFileBytes(GetRulesFilePath("Global"), fixture));
  RestartWithEmptyLists();
  ScopedClockForTests clock(EncodeDateTime(2025, 3, 14, 9, 30, 0));
  TRulesFile file;
  file.Load(true, "Global");
  ASSERT_GT(Tests().Count(), 20);

  for (const std::shared_ptr<TTest>& running : Tests().Snapshot()) {
    SCOPED_TRACE(running->ClassName());
    const Lines before = SectionOf(*running);
    // A copy as the editor makes it: the class's defaults, the same name.
    std::shared_ptr<TTest> fresh = CreateTestFromClassName(running->ClassName());
    ASSERT_NE(fresh, nullptr);
    fresh->SetName(running->Name());
    ASSERT_TRUE(running->CopySettingsFrom(*fresh));
    EXPECT_EQ(Keys(SectionOf(*running), false), Keys(SectionOf(*fresh), false));
    EXPECT_EQ(Keys(SectionOf(*running), true), Keys(before, true));

    // Back again from a detached copy of the section it had.
    std::shared_ptr<TTest> copy = CreateTestFromClassName(running->ClassName());
    TQuorIniFile scratch("", true);
    for (const std::string& line : before)
      scratch.WriteString(running->SectionName(), line.substr(0, line.find('=')),
                          line.substr(line.find('=') + 1));
    copy->SetName(running->Name());
    copy->LoadFromIni(scratch);
    ASSERT_TRUE(running->CopySettingsFrom(*copy));
    EXPECT_EQ(SectionOf(*running), before);
  }
  // Another class, or itself, changes nothing.
  const auto tests = Tests().Snapshot();
  std::shared_ptr<TTest> other;
  for (const auto& test : tests)
    if (test->ClassName() != tests[0]->ClassName()) other = test;
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(tests[0]->CopySettingsFrom(*other));
  EXPECT_FALSE(tests[0]->CopySettingsFrom(*tests[0]));
}

// Replace puts the new action at the old one's place in one step and hands
// the old one back; anything else changes nothing.
TEST_F(RulesPublishingTest, ReplaceTakesTheActionsPlace) {
  auto a = AddAction<test::TTagAction>("A");
  auto b = AddAction<test::TTagAction>("B");
  auto c = AddAction<test::TTagAction>("C");
  auto names = [] {
    Lines out;
    for (const TActionRef& action : Actions().Snapshot()) out.push_back(action->Name());
    return out;
  };
  auto fresh = test::MakeAction<test::TTagAction>("B");
  EXPECT_EQ(Actions().Replace(b.get(), fresh), b);
  EXPECT_EQ(Actions().Items(1), fresh);
  EXPECT_EQ(names(), (Lines{"A", "B", "C"}));
  // Not listed, null, or listed already: nothing happens.
  EXPECT_EQ(Actions().Replace(b.get(), test::MakeAction<test::TTagAction>("X")), nullptr);
  EXPECT_EQ(Actions().Replace(a.get(), nullptr), nullptr);
  EXPECT_EQ(Actions().Replace(a.get(), c), nullptr);
  EXPECT_EQ(Actions().Replace(a.get(), a), nullptr);
  EXPECT_EQ(names(), (Lines{"A", "B", "C"}));
  EXPECT_EQ(Actions().Items(0), a);
}

// An action the editor replaces while a pass runs is still the same action
// to the pass: a second rule naming it does not perform it again, unless it
// is repeatable.
TEST_F(RulesPublishingTest, AnActionReplacedDuringAPassIsNotPerformedTwice) {
  // Replaces itself in the list with a fresh copy as it performs.
  class TReplacingTagAction : public test::TTagAction {
   public:
    bool Perform(TEmailMsg& msg, TTest& test, const std::string& comments,
                 const std::string& rule) override {
      const bool consumed = TTagAction::Perform(msg, test, comments, rule);
      auto copy = test::MakeAction<TReplacingTagAction>(Name(), Value());
      copy->SetAllowRepeatedApplications(AllowRepeatedApplications());
      TCriticalSectionGuard edit(RulesEditLock());
      Actions().Replace(this, copy);
      return consumed;
    }
  };
  for (const bool repeatable : {false, true}) {
    SCOPED_TRACE(repeatable);
    RestartWithEmptyLists();
    AddTest("Passes");
    auto tag = test::MakeAction<TReplacingTagAction>("Tag", "[t] ");
    tag->SetAllowRepeatedApplications(repeatable);
    Actions().Add(tag);
    AddRule("First", "Passes", "Tag");
    AddRule("Second", "Passes", "tag");
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText(test::MailText("Subject", "s@rules"));
    msg->SaveToFile();
    Rules().ApplyRules(*msg, Rt_ReceiveAfterProcessing, nullptr);
    EXPECT_EQ(msg->GetSubject(), repeatable ? "[t] [t] Subject" : "[t] Subject");
    EXPECT_NE(Actions().Items(0), tag);
  }
}

// The combination actions' loop check: the edited copy stands for its name.
TEST_F(RulesPublishingTest, ACombinationThatWouldPerformItselfIsRefused) {
  AddAction<test::TTagAction>("Tag");
  auto outer = std::make_shared<TCombinationAction>();
  outer->SetName("Outer");
  outer->SetActionNames({"Tag", "Inner"});
  Actions().Add(outer);
  auto inner = std::make_shared<TCombinationAction>();
  inner->SetName("Inner");
  inner->SetActionNames({"Tag"});
  Actions().Add(inner);
  struct Row {
    std::vector<std::string> Names;
    std::string Refusal;
  };
  const Row rows[] = {
      {{"Tag"}, ""},
      {{"Tag", "outer"}, "\"Inner\" would then depend on itself."},
      {{"Inner"}, "\"Inner\" would then depend on itself."},
      {{"Gone", "Tag"}, ""},
  };
  for (const Row& row : rows) {
    auto copy = std::make_shared<TCombinationAction>();
    copy->SetName("Inner");
    copy->SetActionNames(row.Names);
    EXPECT_EQ(ActionLoopRefusal(Actions(), *copy), row.Refusal);
  }
  // Other classes have nothing to follow.
  EXPECT_EQ(ActionLoopRefusal(Actions(), *Actions().FindByName("Tag")), "");
}

// The processing thread validates a rule while the editor renames its test
// back and forth with the rules that follow: under RulesEditLock it never
// meets the test renamed and the rule not yet following (nor the reverse).
class RulesPublishingThreads : public RulesPublishingTest {};

TEST_F(RulesPublishingThreads, ARenameIsNeverSeenHalfDone) {
  const auto test = AddTest("Before");
  AddAction<test::TTagAction>("Tag");
  const TRuleRef rule = AddRule("Rule", "Before", "Tag");
  ASSERT_EQ(rule->Validate(), "");
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, checks{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!rule->Validate().empty()) missing.fetch_add(1);
      checks.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string from = i % 2 == 0 ? "Before" : "After";
    const std::string to = i % 2 == 0 ? "After" : "Before";
    TCriticalSectionGuard edit(RulesEditLock());
    test->SetName(to);
    Rules().RenameTestReferences(to, from);
    Tests().TestRenamed(to, from);
  }
  while (checks.load() < 1000) std::this_thread::yield();
  done.store(true);
  reader.join();
  EXPECT_EQ(missing.load(), 0);
}

}  // namespace
}  // namespace halvorn
