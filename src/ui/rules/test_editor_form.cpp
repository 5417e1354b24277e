/*
 * Refuses a changed test that would come to depend on itself, and otherwise stores an editor's
 * copy into the running test.
 */
#include "ui/rules/test_editor_form.h"

#include "classify/framework/dependency_loops.h"
#include "classify/framework/test_list.h"
#include "ui/rules/rules_tab.h"

namespace halvorn {

bool TestLoopAccepted(TTest& candidate) {
  if (std::shared_ptr<TTestList> tests = GlobalTestList()) {
    const std::string loop = TestLoopRefusal(*tests, candidate);
    if (!loop.empty()) {
      InformInRulesTab(loop);
      return false;
    }
  }
  return true;
}

bool PublishTestCopy(TTest& running, TTest& copy) {
  // Checked before the lock is taken, so the message to the user does not hold it.
  if (!TestLoopAccepted(copy)) return false;
  TCriticalSectionGuard edit(RulesEditLock());
  running.CopySettingsFrom(copy);
  return true;
}

}  // namespace halvorn
