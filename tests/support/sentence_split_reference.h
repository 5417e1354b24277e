// The sentence split of the service checksums written step by step as the
// rule reads (one pass over the text per step, the characters filtered
// before the walk), for checking the fused walk against (tests and the fuzz
// target).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "message/email_address.h"

namespace halvorn::test {

inline void ReferenceSplitIntoSentences(std::string& text, TStringList& sentences, bool keepAll) {
  sentences.Clear();
  text += '.';
  StripAbbreviationDots(text);
  text = LowerCase1252(text);
  StripQuotePrefixes(text);
  ReplaceAll("-----original message-----", "", text);
  ReplaceAll("..", ".", text);
  ReplaceAll("!!", "!", text);
  ReplaceAll("??", "?", text);
  ReplaceAll("  ", " ", text);
  TStringList cut;
  ExtractEmailAddresses(text, cut);
  ReplaceAll("\r\n", "", text);
  CutWebAddresses(text, cut);
  if (keepAll) {
    RemoveCharsMatching(text, IsControlChar);
  } else {
    KeepCharsMatching(text, IsSentenceChar);
  }
  std::vector<std::string> found;
  std::string piece;
  std::size_t start = 0;
  int spaces = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ') ++spaces;
    if (c != '!' && c != '.' && c != '?') continue;
    piece = TrimText(std::string_view(text).substr(start, i - start));
    start = i + 1;
    if (piece.size() > 4) {
      found.push_back(piece);
      spaces = 0;
    } else if (spaces < 2 && c == '.') {
      if (found.empty()) found.emplace_back();
      found.back() += piece;
    }
  }
  if (!piece.empty()) found.push_back(piece);
  for (std::string& sentence : found) sentences.Add(std::move(sentence));
}

}  // namespace halvorn::test
