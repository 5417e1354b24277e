#include "foundation/net/line_buffer.h"

namespace halvorn {

void TLineBuffer::Complete(TLineEnd end) {
  FLines.push_back({std::move(FPartial), end});
  FPartial.clear();
  FHeldAtCR = false;
}

bool TLineBuffer::Append(std::string_view data) {
  if (FOverflowed) return false;
  const char* p = data.data();
  const char* end = p + data.size();
  while (p < end) {
    // A dropped NUL is no byte at all: a held CR stays held past it.
    if (*p == '\0' && !FKeepNul) {
      ++p;
      continue;
    }
    if (FHeldAtCR) {
      // The byte after a CR decides how its line ended.
      if (*p == '\n') {
        Complete(TLineEnd::CrLf);
        ++p;
        continue;
      }
      Complete(TLineEnd::Cr);
    } else if (FAfterCR) {
      FAfterCR = false;
      if (*p == '\n') {
        ++p;  // second half of a CR LF whose line was already forgotten
        continue;
      }
    }
    // Copy the run of ordinary bytes in one go.
    const char* q = p;
    if (FKeepNul) {
      while (q < end && *q != '\r' && *q != '\n') ++q;
    } else {
      while (q < end && *q != '\r' && *q != '\n' && *q != '\0') ++q;
    }
    if (q > p) {
      if (FPartial.size() + static_cast<std::size_t>(q - p) > FMaxLineLength) {
        FOverflowed = true;
        FPartial.clear();
        FPartial.shrink_to_fit();
        return false;
      }
      FPartial.append(p, static_cast<std::size_t>(q - p));
    }
    if (q == end) break;
    p = q;
    if (*p == '\0') continue;  // dropped at the top of the loop
    if (*p == '\n') {
      Complete(TLineEnd::Lf);
    } else {
      FHeldAtCR = true;
    }
    ++p;
  }
  return true;
}

bool TLineBuffer::TakeLine(std::string& line) {
  TLineEnd end;
  return TakeLine(line, end);
}

bool TLineBuffer::TakeLine(std::string& line, TLineEnd& end) {
  if (FLines.empty()) return false;
  line = std::move(FLines.front().Text);
  end = FLines.front().End;
  FLines.pop_front();
  return true;
}

void TLineBuffer::EndOfInput() {
  if (!FHeldAtCR) return;
  Complete(TLineEnd::Cr);
  FAfterCR = true;
}

void TLineBuffer::Clear() {
  ResetInput();
  FAfterCR = false;
  FOverflowed = false;
}

void TLineBuffer::ResetInput() {
  if (FHeldAtCR) FAfterCR = true;
  FHeldAtCR = false;
  FLines.clear();
  FPartial.clear();
}

}  // namespace halvorn
