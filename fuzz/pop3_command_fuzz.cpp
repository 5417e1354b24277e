// Arbitrary bytes as a line a mail reader sends the local POP3 server. The
// command and its argument are what a plain reading of the rule gives: the
// line trimmed of blanks and control bytes at both ends, the first of the
// command words (in their order) that begins it, ignoring case, and the rest
// trimmed; for no word the whole trimmed line. Neither the command nor the
// argument ever holds a line end the line did not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/pop3_server.h"

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

bool StartsIgnoringAsciiCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 32) : text[i];
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string argument = "stale";
  const TPop3Command code = ParsePop3Command(line, argument);

  static const struct {
    std::string_view Word;
    TPop3Command Code;
  } kWords[] = {
      {"USER ", pcUser}, {"PASS ", pcPass}, {"APOP", pcApop}, {"QUIT", pcQuit},
      {"STAT", pcStat},  {"LIST", pcList},  {"RETR", pcRetr}, {"TOP", pcTop},
      {"DELE", pcDele},  {"NOOP", pcNoop},  {"LAST", pcLast}, {"RSET", pcRset},
      {"AUTH", pcAuth},  {"UIDL", pcUidl},  {"CAPA", pcCapa},
  };
  const std::string_view trimmed = Trimmed(line);
  TPop3Command expected = pcUnknown;
  std::string_view expectedArgument = trimmed;
  for (const auto& word : kWords) {
    if (StartsIgnoringAsciiCase(trimmed, word.Word)) {
      expected = word.Code;
      expectedArgument = Trimmed(trimmed.substr(word.Word.size()));
      break;
    }
  }
  // Upper-casing the 8-bit letters of code page 1252 makes no command word:
  // the words are ASCII, and no 8-bit letter upper-cases to ASCII.
  if (code != expected || argument != expectedArgument) std::abort();
  return 0;
}
