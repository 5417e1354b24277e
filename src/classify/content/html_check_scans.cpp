/*
 * Flattens decoded HTML into one lower-case string without spaces, double quotes or CRLF pairs,
 * then searches it for words inside tags. The search compares bytes exactly, so it relies on that
 * form.
 */
#include "classify/content/html_check_scans.h"

#include <algorithm>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/html_parser.h"
#include "foundation/text/text_normalisation.h"

namespace halvorn {

std::string HtmlCheckText(const TStringList& decodedLines) {
  std::string joined;
  if (decodedLines.Sorted()) {
    TStringList tags = decodedLines;
    ExtractHtmlTagLines(tags);
    joined = tags.Text();
  } else {
    joined = HtmlTagLinesText(decodedLines);
  }
  ReplaceAll("\r\n", "", joined);
  std::string text = LowerCase1252(joined);
  // The swap frees the buffer at once; clear() could keep its capacity.
  std::string().swap(joined);
  std::erase_if(text, [](char c) { return c == ' ' || c == '"'; });
  return text;
}

bool HtmlTagHasWordThen(std::string_view text, std::span<const std::string_view> words,
                        std::string_view terminators) {
  const std::size_t lastClose = text.rfind('>');
  if (lastClose == std::string_view::npos) return false;
  // Whether a "<" stands after the last ">" seen so far: a tag is open.
  bool open = false;
  for (std::size_t at = 0; at < lastClose; ++at) {
    const char c = text[at];
    if (c == '>') {
      open = false;
      continue;
    }
    if (!open) {
      open = c == '<';
      continue;
    }
    for (const std::string_view word : words) {
      // Nothing need separate the word from what precedes it, as spaces are gone: in
      // "<aonload=x>", "onload" starts at 2 and its "=" at 8 stands before the last ">" at 10.
      const std::size_t end = at + word.size();
      // The terminator must stand before the last ">" for ".*?>" to find one.
      if (end < lastClose && text.compare(at, word.size(), word) == 0 &&
          terminators.find(text[end]) != std::string_view::npos)
        return true;
    }
  }
  return false;
}

bool HtmlHasEventHandler(std::string_view text) {
  // Either character of ":=" ends a word; they are not a pair.
  return HtmlTagHasWordThen(text, kHtmlEventWords, ":=");
}

}  // namespace halvorn
