// Feeds any bytes to the line splitter twice, whole and cut where the first
// byte says, with a small cap, dropping NUL bytes or (the first byte's top
// bit) keeping them: both must give the same lines with the same line ends,
// no line may hold a line end or a dropped NUL, no line or partial line may
// pass the cap, and, NULs kept and within the cap, the lines written back
// with their ends give the input again byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/net/line_buffer.h"

namespace {

struct Result {
  std::vector<std::pair<std::string, halvorn::TLineEnd>> Lines;
  std::string Partial;
  bool Overflowed;
};

Result Split(std::string_view input, std::size_t step, bool keepNul) {
  halvorn::TLineBuffer buffer(64);
  buffer.SetKeepNul(keepNul);
  for (std::size_t pos = 0; pos < input.size(); pos += step) buffer.Append(input.substr(pos, step));
  buffer.EndOfInput();
  Result r{{}, buffer.PartialLine(), buffer.Overflowed()};
  std::string line;
  halvorn::TLineEnd end;
  while (buffer.TakeLine(line, end)) r.Lines.emplace_back(line, end);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const bool keepNul = (data[0] & 0x80) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Result whole = Split(input, input.size() + 1, keepNul);
  Result cut = Split(input, step, keepNul);
  if (whole.Overflowed != cut.Overflowed || whole.Partial != cut.Partial) std::abort();
  if (whole.Lines != cut.Lines) std::abort();
  const std::string_view ends = keepNul ? std::string_view("\r\n") : std::string_view("\r\n\0", 3);
  std::string written;
  for (const auto& [line, end] : cut.Lines) {
    if (line.size() > 64 || line.find_first_of(ends) != std::string::npos) std::abort();
    written += line;
    written += end == halvorn::TLineEnd::CrLf ? "\r\n" : end == halvorn::TLineEnd::Lf ? "\n" : "\r";
  }
  if (cut.Partial.size() > 64) std::abort();
  written += cut.Partial;
  if (keepNul && !cut.Overflowed && written != input) std::abort();
  return 0;
}
