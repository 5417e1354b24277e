// Cutting a two-part multipart body (a multipart/signed) out of delivered
// bytes, for the tests that verify signed mail after it passed through.
#pragma once

#include <string>

namespace halvorn::test {

// Between the first "--boundary" line and the closing one of the boundary:
// the two parts (without the line ends that belong to the delimiters) and
// the whole, delimiters included. False when either delimiter is missing.
inline bool CutTwoParts(const std::string& text, const std::string& boundary, std::string& first,
                        std::string& second, std::string& whole) {
  const std::string open = "--" + boundary + "\r\n";
  const std::size_t start = text.find(open);
  if (start == std::string::npos) return false;
  const std::size_t mid = text.find("\r\n" + open, start + open.size());
  const std::size_t end = text.find("\r\n--" + boundary + "--", start);
  if (mid == std::string::npos || end == std::string::npos || mid > end) return false;
  first = text.substr(start + open.size(), mid - start - open.size());
  second = text.substr(mid + 2 + open.size(), end - mid - 2 - open.size());
  whole = text.substr(start, end + 6 + boundary.size() - start);
  return true;
}

// The quoted boundary="..." parameter of a Content-Type value; empty when
// there is none.
inline std::string BoundaryOf(const std::string& contentType) {
  const std::size_t at = contentType.find("boundary=\"");
  if (at == std::string::npos) return {};
  return contentType.substr(at + 10, contentType.find('"', at + 10) - at - 10);
}

}  // namespace halvorn::test
