// Fuzzed result codes into the flagship test's BuildNNInputs and
// GetCategoryProbability: stored codes come back from side-record files, so
// whatever a code holds gives 945 inputs, each finite within 0 to 1, and
// every category percentage within 0 to 100.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "classify/quorvantis_test.h"
#include "message/msg_category.h"

using namespace halvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TQuorvantisTest* test = new TQuorvantisTest;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // As a whole code, and as the values the test reads numbers from.
  for (const std::string& code :
       {bytes, "Pa=y,BY=\"P=" + bytes + "\"", "BU=" + bytes, "HR=" + bytes + ",BS=" + bytes}) {
    TVectorFloat inputs;
    TCategoryProbability probability;
    try {
      inputs = test->BuildNNInputs(code);
      test->GetCategoryProbability(code, probability);
    } catch (...) {
      continue;  // a malformed sub-test code may raise; the caller logs it
    }
    if (inputs.size() != TQuorvantisTest::kInputs) __builtin_trap();
    for (double input : inputs)
      if (!std::isfinite(input) || input < 0 || input > 1) __builtin_trap();
    for (TMsgCategory category : kMsgCategories) {
      const std::int32_t percentage = probability.Percentage(category);
      if (percentage < 0 || percentage > 100) __builtin_trap();
    }
  }
  return 0;
}
