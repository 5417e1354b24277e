// Arbitrary bytes as the lines a real server answers the relay with (cut at
// LF): the reply reader stops at the first line that is not a continuation
// ("ddd-"), answers the lines it read joined by CR LF, never reads past the
// end it found, and never keeps more than its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/esmtp_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  std::size_t next = 0;
  std::string reply;
  const bool whole = ReadSmtpReply(
      [&](std::string& line) {
        if (next >= lines.size()) return false;
        line = lines[next++];
        return true;
      },
      reply);
  std::string expected;
  for (std::size_t i = 0; i < next; ++i) expected += (i ? "\r\n" : "") + lines[i];
  if (reply != expected) std::abort();
  if (whole) {
    const std::string& last = lines[next - 1];
    if (last.size() >= 4 && last[3] == '-') std::abort();
    if (reply.size() > kMaxRelayedReplyBytes) std::abort();
  }
  for (std::size_t i = 0; i + 1 < next; ++i)
    if (lines[i].size() < 4 || lines[i][3] != '-') std::abort();
  return 0;
}
