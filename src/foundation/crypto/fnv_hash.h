// FNV-1a, 64 bits: a fast hash of bytes for identities and look-up keys, not
// for anything an attacker chooses to collide. Its values are kept in
// files (journal identities), so the constants never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvorn {

inline constexpr std::uint64_t kFnvStart = 1469598103934665603ULL;
inline constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// The hash of `bytes` continued from `hash` (kFnvStart for a new one).
inline std::uint64_t Fnv1a(std::string_view bytes, std::uint64_t hash = kFnvStart) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

}  // namespace halvorn
