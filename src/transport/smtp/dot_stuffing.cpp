#include "transport/smtp/dot_stuffing.h"

namespace halvorn {

namespace {

template <class TLines>
std::string StuffedText(const TLines& lines, int count) {
  std::size_t size = 3;
  for (int i = 0; i < count; ++i) size += lines[i].size() + 3;
  std::string text;
  text.reserve(size);
  for (int i = 0; i < count; ++i) {
    const std::string& line = lines[i];
    if (!line.empty() && line[0] == '.') text += '.';
    text += line;
    text += "\r\n";
  }
  text += ".\r\n";
  return text;
}

}  // namespace

std::string DotStuffedText(const TStringList& lines) {
  return StuffedText(lines, lines.Count());
}

std::string DotStuffedText(const std::vector<std::string>& lines) {
  return StuffedText(lines, static_cast<int>(lines.size()));
}

}  // namespace halvorn
