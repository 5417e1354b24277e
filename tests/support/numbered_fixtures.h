// Messages for the crash tests: each names its number in an "X-Fixture"
// field and carries numbered body lines and an end line, so that a file
// found after a cut can be told whole or not and matched to its message.
#pragma once

#include <cstdlib>
#include <string>

namespace halvorn::test {

// Fixture n: subject "<tag> n", Message-Id <n@tag>, `bodyLines` numbered
// lines and "END of n", each line ended by `lineEnd`.
inline std::string NumberedFixture(int n, int bodyLines, const std::string& tag,
                                   const std::string& lineEnd) {
  const std::string number = std::to_string(n);
  std::string text = "Subject: " + tag + " " + number + lineEnd + "Message-Id: <" + number + "@" +
                     tag + ">" + lineEnd + "X-Fixture: " + number + lineEnd + lineEnd;
  for (int j = 0; j < bodyLines; ++j)
    text += "fixture " + number + " line " + std::to_string(j) + lineEnd;
  return text + "END of " + number + lineEnd;
}

// The number the text's "X-Fixture" field gives; -1 without one.
inline int NumberedFixtureOf(const std::string& text) {
  const std::size_t at = text.find("X-Fixture: ");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 11);
}

// Every body line of fixture n and its end line are in the stored text (CR
// LF line ends), in order.
inline bool NumberedFixtureWhole(const std::string& text, int n, int bodyLines) {
  const std::string number = std::to_string(n);
  std::size_t at = 0;
  for (int j = 0; j < bodyLines; ++j) {
    at = text.find("fixture " + number + " line " + std::to_string(j) + "\r\n", at);
    if (at == std::string::npos) return false;
  }
  return text.find("END of " + number + "\r\n", at) != std::string::npos;
}

}  // namespace halvorn::test
