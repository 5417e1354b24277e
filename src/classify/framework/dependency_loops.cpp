#include "classify/framework/dependency_loops.h"

#include <algorithm>
#include <map>

#include "classify/framework/logical_test.h"
#include "classify/framework/sum_tests.h"
#include "classify/framework/test_base.h"
#include "classify/framework/test_list.h"
#include "foundation/text/code_page_1252.h"

namespace halvorn {

namespace {

// The walk: the height of every name fully followed (the longest chain it
// starts, itself counted), the names on the current path, and the verdict.
class TDependencyWalk {
 public:
  TDependencyWalk(const std::string& target, const TReferencesOf& referencesOf, int maxDepth)
      : FTarget(UpperCase1252(target)), FReferencesOf(referencesOf), FMaxDepth(maxDepth) {}

  // The longest chain from the name (1 for an object naming nothing);
  // FRefused once the target is met again or a chain grows too deep.
  int Height(const std::string& name, int depth) {
    if (FRefused) return 0;
    const std::string key = UpperCase1252(name);
    if (key == FTarget) {
      FRefused = true;
      return 0;
    }
    if (depth > FMaxDepth) {
      FRefused = true;
      return 0;
    }
    if (const auto known = FHeights.find(key); known != FHeights.end()) {
      if (depth + known->second - 1 > FMaxDepth) FRefused = true;
      return known->second;
    }
    // A loop among other objects: the guards of the running objects stop
    // it there; it is not this change's loop.
    if (std::find(FPath.begin(), FPath.end(), key) != FPath.end()) return 1;
    const std::optional<std::vector<std::string>> next = FReferencesOf(name);
    int height = 1;
    if (next) {
      FPath.push_back(key);
      for (const std::string& child : *next) {
        height = std::max(height, 1 + Height(child, depth + 1));
        if (FRefused) break;
      }
      FPath.pop_back();
    }
    if (!FRefused) FHeights[key] = height;
    return height;
  }
  bool Refused() const { return FRefused; }

 private:
  const std::string FTarget;
  const TReferencesOf& FReferencesOf;
  const int FMaxDepth;
  std::map<std::string, int> FHeights;
  std::vector<std::string> FPath;
  bool FRefused = false;
};

}  // namespace

std::string DependsOnItselfMessage(const std::string& name) {
  return "\"" + name + "\" would then depend on itself.";
}

std::string DependencyLoopRefusal(const std::string& name, const std::vector<std::string>& direct,
                                  const TReferencesOf& referencesOf, int maxDepth) {
  TDependencyWalk walk(name, referencesOf, maxDepth);
  for (const std::string& child : direct) {
    // The object itself is depth 1; what it names, depth 2.
    walk.Height(child, 2);
    if (walk.Refused()) return DependsOnItselfMessage(name);
  }
  return {};
}

std::optional<std::vector<std::string>> CombinedTestNames(TTest& test) {
  if (auto* logical = dynamic_cast<TLogicalTest*>(&test)) {
    std::vector<std::string> names;
    for (const TLogicalCriteraRec& term : logical->Terms())
      if (!term.TestName.empty()) names.push_back(term.TestName);
    return names;
  }
  if (auto* sum = dynamic_cast<TSumTest*>(&test)) {
    std::vector<std::string> names;
    for (const TSumTestRec& entry : sum->Entries())
      if (entry.SuccessPoints != 0 || entry.FailurePoints != 0) names.push_back(entry.TestName);
    return names;
  }
  return std::nullopt;
}

std::string TestLoopRefusal(TTestList& tests, TTest& edited) {
  const std::optional<std::vector<std::string>> direct = CombinedTestNames(edited);
  if (!direct) return {};
  const std::string name = edited.Name();
  return DependencyLoopRefusal(
      name, *direct,
      [&tests](const std::string& other) -> std::optional<std::vector<std::string>> {
        const std::shared_ptr<TTest> test = tests.FindTestByName(other);
        if (!test) return std::nullopt;
        return CombinedTestNames(*test);
      },
      kMaxCombiningDepth);
}

}  // namespace halvorn
