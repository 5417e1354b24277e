// Fuzzed bytes as a header through every header evaluation that asks no
// network (support/header_evaluation_runs.h). Besides crashes it checks that
// nothing raises, that every trit is 0 to 2, and that a second run over the
// same header gives the same answers (the evaluations change nothing and
// keep no state between calls).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "message/email_header.h"
#include "support/header_evaluation_runs.h"

using namespace halvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TEmailHeader header;
  header.ParseText(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<int> first;
  std::vector<int> second;
  try {
    first = EveryHeaderEvaluation(header);
    second = EveryHeaderEvaluation(header);
  } catch (...) {
    __builtin_trap();
  }
  if (first != second) __builtin_trap();
  for (int index : kEveryHeaderEvaluationTrits)
    if (first[static_cast<std::size_t>(index)] < 0 || first[static_cast<std::size_t>(index)] > 2)
      __builtin_trap();
  return 0;
}
