// The descriptions of the protection action's security tests, for the
// "ToggleTest" link's page and the Protection tab's slider.
#pragma once

#include <string>

namespace halvorn {

// The highest security test number; tests run from 1 to this.
inline constexpr int kSecurityTestCount = 24;

// The description of test n (0, "None", to 24); empty for any other number.
std::string SecurityTestDescription(int n);

}  // namespace halvorn
