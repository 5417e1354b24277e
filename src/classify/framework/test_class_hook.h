// How the test list makes a test from its stored class name.
//
// The table of test classes (classify/test_factory.h) names every kind of
// test, so it sits above every topic folder of the classifier, and the test
// list below them reaches it through this hook: the table installs its
// CreateTestFromClassName here (InstallTestFactory), before main and again at
// the module's start.
#pragma once

#include <memory>
#include <string_view>

#include "classify/framework/test_base.h"

namespace halvorn {

// Makes a new test of the class stored under the name, or nullptr for a name
// it does not know.
using TTestClassFactory = std::shared_ptr<TTest> (*)(std::string_view className);

// Installs the function that makes tests from their class names (nullptr:
// none). Safe from any thread.
void SetTestFactory(TTestClassFactory factory);

// A new test of the class stored under the name, through the installed
// function; nullptr for a name it does not know, and when none is installed
// (logged: the rules' tests would not load).
std::shared_ptr<TTest> MakeTestOfClass(std::string_view className);

}  // namespace halvorn
