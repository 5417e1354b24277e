#include "foundation/text/random_texts.h"

#include <cstdint>
#include <random>
#include <string_view>

#include "foundation/crypto/random_source.h"

namespace halvorn {

namespace {

constexpr std::string_view kPrintableChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string RandomPrintable(int n) {
  if (n < 1) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  for (char& c : text) c = kPrintableChars[RandomInt(static_cast<int>(kPrintableChars.size()))];
  return text;
}

void AppendRandomPrintable(int n, std::string& out) {
  constexpr int kPerDraw = 5;
  std::mt19937_64& generator = RandomGenerator();
  std::uint64_t fraction = 0;
  for (int i = 0; i < n; ++i) {
    if (i % kPerDraw == 0) fraction = generator();
    // The integer part of fraction * 62 / 2^64, from the two halves; what
    // stays below 2^64 is the fraction of the next digit.
    constexpr std::uint64_t kBase = kPrintableChars.size();
    const std::uint64_t digit =
        ((fraction >> 32) * kBase + (((fraction & 0xFFFFFFFFu) * kBase) >> 32)) >> 32;
    out.push_back(kPrintableChars[static_cast<std::size_t>(digit)]);
    fraction *= kBase;
  }
}

std::string RandomVisibleChars(int n) {
  if (n < 1) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  for (char& c : text) c = static_cast<char>(33 + RandomInt(95));
  return text;
}

}  // namespace halvorn
