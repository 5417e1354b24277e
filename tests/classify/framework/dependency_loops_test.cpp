// The editors' loop check: an edited logical or weighted test (its copy
// standing for its name) is refused when the tests it would combine lead
// back to it, through tests of either kind, or nest too deep; and the
// weighted test's Validate reports such a loop when it was stored anyway.
#include "classify/framework/dependency_loops.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classify/framework/logical_test.h"
#include "classify/framework/sum_tests.h"
#include "classify/simple/simple_tests_support.h"
#include "support/scripted_test.h"

namespace halvorn {
namespace {

using test::MakeScriptedTest;
using test::ScopedTestList;
using Names = std::vector<std::string>;

std::shared_ptr<TLogicalTest> Logical(const std::string& name, const Names& terms) {
  auto test = std::make_shared<TLogicalTest>();
  test->SetName(name);
  std::vector<TLogicalCriteraRec> recs;
  for (const std::string& term : terms) recs.push_back({kLogicalAnd, term});
  test->SetTerms(recs);
  return test;
}

std::shared_ptr<TSumTest> Weighted(const std::string& name, const Names& entries,
                                   int points = 10) {
  auto test = std::make_shared<TSumTest>();
  test->SetName(name);
  std::vector<TSumTestRec> recs;
  for (const std::string& entry : entries) recs.push_back({entry, points, 0});
  test->SetEntries(recs);
  return test;
}

// The list: L1 -> W1 -> S (a plain test), L2 -> L1, W0 whose entry gives no
// points names L3; the edited copy is "L3" or "W1" with new terms.
TEST(DependencyLoops, AChangeThatLeadsBackToItselfIsRefused) {
  struct Row {
    const char* What;
    bool EditWeighted;  // the copy is the weighted "W1", else the logical "L3"
    Names Terms;
    bool Refused;
  };
  const Row rows[] = {
      {"plain tests only", false, {"S", "L1"}, false},
      {"itself", false, {"S", "L3"}, true},
      {"itself, other case", false, {"l3"}, true},
      {"through a logical test", false, {"L4"}, true},
      {"a name that finds nothing", false, {"Gone"}, false},
      {"an entry without points does not count", false, {"W0"}, false},
      {"the weighted copy through logical tests", true, {"L2"}, true},
      {"the weighted copy, plain", true, {"S"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    ScopedTestList list;
    list.Add(MakeScriptedTest("S"));
    list.Add(Logical("L1", {"W1"}));
    list.Add(Weighted("W1", {"S"}));
    list.Add(Logical("L2", {"L1"}));
    list.Add(Logical("L3", {"S"}));
    list.Add(Logical("L4", {"L3"}));
    list.Add(Weighted("W0", {"L3"}, 0));
    std::shared_ptr<TTest> copy;
    if (row.EditWeighted) {
      copy = Weighted("W1", row.Terms);
    } else {
      copy = Logical("L3", row.Terms);
    }
    const std::string refusal = TestLoopRefusal(*list, *copy);
    EXPECT_EQ(refusal, row.Refused ? "\"" + copy->Name() + "\" would then depend on itself."
                                   : std::string());
  }
}

// A chain of distinct tests deeper than the guards allow is refused like a
// loop; one just inside the limit is not. Loops among other tests end the
// walk without refusing this change.
TEST(DependencyLoops, DepthAndOtherLoops) {
  for (const int length : {kMaxCombiningDepth - 1, kMaxCombiningDepth}) {
    SCOPED_TRACE(length);
    ScopedTestList list;
    // C1 -> C2 -> ... -> C(length-1) -> S: the copy "Top" -> C1 makes a
    // chain of `length` + 1 tests.
    list.Add(MakeScriptedTest("S"));
    for (int i = 1; i < length; ++i)
      list.Add(Logical("C" + std::to_string(i), {i + 1 < length ? "C" + std::to_string(i + 1) : "S"}));
    auto copy = Logical("Top", {"C1"});
    EXPECT_EQ(TestLoopRefusal(*list, *copy).empty(), length < kMaxCombiningDepth);
  }
  ScopedTestList list;
  list.Add(Logical("X", {"Y"}));
  list.Add(Logical("Y", {"X"}));
  auto copy = Logical("Top", {"X", "Y", "X"});
  EXPECT_EQ(TestLoopRefusal(*list, *copy), "");
}

// The generic walk calls each name's references once, however often it is
// named: a wide diamond of shared tests stays quick.
TEST(DependencyLoops, SharedNamesAreFollowedOnce) {
  std::map<std::string, int> asked;
  std::map<std::string, Names> graph;
  for (int level = 0; level < 30; ++level)
    for (const char* side : {"a", "b"}) {
      const std::string name = side + std::to_string(level);
      graph[name] = level + 1 < 30 ? Names{"a" + std::to_string(level + 1),
                                           "b" + std::to_string(level + 1)}
                                   : Names{};
    }
  const std::string refusal = DependencyLoopRefusal(
      "top", {"a0", "b0"},
      [&](const std::string& name) -> std::optional<Names> {
        ++asked[name];
        const auto found = graph.find(name);
        if (found == graph.end()) return std::nullopt;
        return found->second;
      },
      100);
  EXPECT_EQ(refusal, "");
  for (const auto& [name, times] : asked) EXPECT_EQ(times, 1) << name;
}

// A loop stored by hand: the weighted test reports it, as the logical test
// does, while a missing test alone does not make it invalid.
TEST(DependencyLoops, AWeightedTestReportsAStoredLoop) {
  ScopedTestList list;
  auto weighted = list.Add(Weighted("W", {"Gone"}));
  EXPECT_EQ(weighted->Validate(), "");
  list.Add(Logical("L", {"W"}));
  weighted->SetEntries({{"Gone", 5, 0}, {"L", 5, 0}});
  EXPECT_EQ(weighted->Validate(),
            "Test \"L\" is invalid because Test \"W\" is invalid because it refers back to itself");
  weighted->SetEntries({});
  EXPECT_EQ(weighted->Validate(), "no tests have been added");
}

}  // namespace
}  // namespace halvorn
