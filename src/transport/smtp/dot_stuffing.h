// The dot-stuffing of a message text on the wire, one pair of functions for
// SMTP's DATA (RFC 5321, 4.5.2) and POP3's multi-line replies (RFC 1939,
// 3): the sender puts a "." before every line that begins with "."; the
// receiver takes it off again; a line of a single "." ends the text.
// Any thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/text/string_list.h"

namespace halvorn {

// A line as sent: a leading "." doubled.
inline std::string DotStuffed(const std::string& line) {
  return !line.empty() && line[0] == '.' ? "." + line : line;
}

// A line as received (not the closing "."): the leading "." of a longer line
// taken off.
inline void UnstuffDot(std::string& line) {
  if (line.size() > 1 && line[0] == '.') line.erase(0, 1);
}
inline std::string DotUnstuffed(std::string line) {
  UnstuffDot(line);
  return line;
}

// A whole text as it goes on the wire after DATA: every line stuffed and
// ended by CR LF, then the closing ".". The lines hold no line break.
std::string DotStuffedText(const TStringList& lines);
std::string DotStuffedText(const std::vector<std::string>& lines);

}  // namespace halvorn
