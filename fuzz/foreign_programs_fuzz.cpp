// Feeds arbitrary bytes to the reader of Wine's registry files: it must never
// crash, and what it reads must hang together: every sub-key it lists exists
// and lists as a key of its own, and reading the same bytes again gives the
// same keys and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foreign_programs.h"

namespace {

using halvorn::platform::TWineRegistry;
using halvorn::platform::TWineRegValue;

// Walks the keys below `key` (at most `budget` of them), checking each.
void Walk(const TWineRegistry& a, const TWineRegistry& b, const std::string& key, int depth, int& budget) {
  if (depth > 64 || --budget < 0) return;
  std::vector<std::string> names = a.SubKeyNames(key);
  if (names != b.SubKeyNames(key)) std::abort();
  for (const std::string& name : names) {
    if (name.empty()) std::abort();
    const std::string child = key.empty() ? name : key + "\\" + name;
    if (!a.KeyExists(child)) std::abort();
    TWineRegValue va, vb;
    bool ha = a.ReadValue(child, "", va);
    if (ha != b.ReadValue(child, "", vb)) std::abort();
    if (ha && (va.Text != vb.Text || va.Bytes != vb.Bytes || va.Type != vb.Type)) std::abort();
    Walk(a, b, child, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  TWineRegistry first;
  first.LoadText(input);
  TWineRegistry second;
  second.LoadText(input);
  if (first.BrokenLineCount() != second.BrokenLineCount()) std::abort();
  if (first.BrokenLines().size() > 100) std::abort();
  int budget = 10000;
  Walk(first, second, "", 0, budget);
  return 0;
}
