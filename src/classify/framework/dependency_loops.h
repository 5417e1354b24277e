// The loop check the editors run before they publish a change to an object
// that names others of its kind: a logical or weighted test (the tests it
// combines), a combination action (the actions it performs).
//
// The names the changed object would reach are followed through the objects
// they name, the changed object standing for its own name. A change that
// reaches the changed object again, or nests deeper than the limit, is
// refused with "\"" + name + "\" would then depend on itself.", and the
// editor stores nothing. Names compare ignoring case, as the lists find
// them. Objects that name nothing, or names that find nothing, end a walk.
//
// The walk only reads: it takes no lock of its own and calls `referencesOf`
// once per name at most. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

class TTest;
class TTestList;

// What the object of the name refers to; nullopt when the name finds no
// object, or one that refers to nothing.
using TReferencesOf =
    std::function<std::optional<std::vector<std::string>>(const std::string& name)>;

// "\"" + name + "\" would then depend on itself."
std::string DependsOnItselfMessage(const std::string& name);

// Empty when the object `name`, referring to `direct`, reaches neither
// itself nor a chain more than `maxDepth` objects deep (the object itself
// counted); else DependsOnItselfMessage(name).
std::string DependencyLoopRefusal(const std::string& name, const std::vector<std::string>& direct,
                                  const TReferencesOf& referencesOf, int maxDepth);

// The tests a test combines: a logical test's term names, a weighted test's
// entries that give points; nullopt for any other class.
std::optional<std::vector<std::string>> CombinedTestNames(TTest& test);

// The loop check of an edited copy of a test: its own combined names
// followed through the tests of the list (the copy standing for its name),
// nesting at most kMaxCombiningDepth deep. Empty when the change may be
// published.
std::string TestLoopRefusal(TTestList& tests, TTest& edited);

}  // namespace halvorn
