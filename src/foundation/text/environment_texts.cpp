/*
 * Replaces "%NAME%" references in a text. ExpandPercentNames walks the text once and asks a
 * look-up about each name; ExpandEnvironmentText gives it one backed by getenv and falls back to
 * the input text when the expansion fails or comes out empty. Values are appended as they are, so
 * a reference inside a value is not expanded again.
 */
#include "foundation/text/environment_texts.h"

#include <cstdlib>

namespace halvorn {

std::string GetEnvironmentVar(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

bool ExpandPercentNames(const std::string& text, const TPercentNameLookup& lookup,
                        std::string& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('%', i);
    if (open == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, open - i);
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string::npos) {
      out.append(text, open, std::string::npos);
      break;
    }
    std::string value;
    switch (lookup(text.substr(open + 1, close - open - 1), value)) {
      case TPercentName::Value:
        out += value;
        i = close + 1;
        break;
      case TPercentName::NotAName:
        // Keep "%NAME" and let the closing "%" start the next.
        out.append(text, open, close - open);
        // In "%A%HOME%" with A unknown, "%A" is copied and i lands on the second "%", which then
        // opens "%HOME%".
        i = close;
        break;
      case TPercentName::GiveUp:
        return false;
    }
    if (out.size() > kMaxExpandedLength) return false;
  }
  // The breaks above skip the check inside the loop, so a long tail is measured here.
  return out.size() <= kMaxExpandedLength;
}

std::string ExpandEnvironmentText(const std::string& text) {
  if (text.find('%') == std::string::npos) return text;
  std::string out;
  const bool whole = ExpandPercentNames(
      text,
      [](const std::string& name, std::string& value) {
        // getenv reads a name only up to a zero byte and could answer for a different variable.
        const char* found = name.empty() || name.find('\0') != std::string::npos
                                ? nullptr
                                : std::getenv(name.c_str());
        if (found == nullptr) return TPercentName::NotAName;
        value = found;
        return TPercentName::Value;
      },
      out);
  return whole && !out.empty() ? out : text;
}

}  // namespace halvorn
