// Fuzzed result codes into the rule-set test's BuildNNInputs: whatever the
// code holds, 633 inputs come back, each rule's 0 or 1 and the ramped total
// (input 632) within 0 to 1.
#include <cstddef>
#include <cstdint>
#include <string>

#include "classify/network_tests/spam_assassin_test.h"

using namespace halvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TSpamAssassinTest* test = new TSpamAssassinTest;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Both as a whole code and as the value of "VA" in one.
  for (const std::string& code : {bytes, "Pa=y,VA=" + bytes}) {
    TVectorFloat inputs;
    try {
      inputs = test->BuildNNInputs(code);
    } catch (...) {
      continue;  // a malformed code may raise; the caller logs it
    }
    if (inputs.size() != TSpamAssassinTest::kInputs) __builtin_trap();
    for (std::size_t i = 0; i + 1 < inputs.size(); ++i)
      if (inputs[i] != 0 && inputs[i] != 1) __builtin_trap();
    if (!(inputs.back() >= 0 && inputs.back() <= 1)) __builtin_trap();
  }
  return 0;
}
