/*
 * Keeps one process-wide function pointer that SetTestFactory replaces and MakeTestOfClass calls;
 * while it is null, a request is logged and answered with nullptr.
 */
#include "classify/framework/test_class_hook.h"

#include <atomic>
#include <string>

#include "foundation/log/log_sink.h"

namespace halvorn {

namespace {

std::atomic<TTestClassFactory> gInstalledTestClassFactory{nullptr};

}  // namespace

void SetTestFactory(TTestClassFactory factory) { gInstalledTestClassFactory.store(factory); }

std::shared_ptr<TTest> MakeTestOfClass(std::string_view className) {
  // Loaded once, so the pointer checked is the pointer called even when another thread installs a
  // different one meanwhile.
  const TTestClassFactory factory = gInstalledTestClassFactory.load();
  if (factory) return factory(className);
  Log("Tests", "No table of test classes is installed: the test of class \"" +
                   std::string(className) + "\" is not made", 3, true);
  return nullptr;
}

}  // namespace halvorn
