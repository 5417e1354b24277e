// Literal words a Perl-compatible pattern cannot match without: a cheap
// test that lets a caller skip running the pattern over a text that holds
// none of them.
//
// The analysis reads the pattern's syntax conservatively. Literal characters,
// escapes of punctuation, \n \r \t \f \e \a \xhh, groups of every kind,
// alternatives, small character classes ([sz]) and the quantifiers * + ? {n}
// {n,} {n,m} are understood; zero-width items (\b, ^, $, look-arounds) need
// nothing. Anything else (back references, \Q, inline option changes,
// comments, the x option, a "{" that is not a quantifier) gives up: the
// caller then always runs the pattern.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

// Fills `literals` with texts of which every match of the pattern contains
// at least one, and answers true; answers false (and leaves `literals`
// empty) when it finds no such set or cannot read the pattern. With
// `caseless` the texts are in capitals of code page 1252 (UpperCase1252) and
// are to be looked for in the text in that form. Says nothing about whether
// the pattern compiles. Never raises; safe from any thread.
bool RequiredLiterals(std::string_view pattern, bool caseless, std::vector<std::string>& literals);

// A text prepared for many questions "does it hold this literal?": one pass
// records every pair of adjacent bytes and (hashed) every run of four, so
// most absent literals are answered without a search, and only a literal
// all of whose pairs and fours occur is searched for. The text must outlive
// the index. One thread's object.
class TLiteralIndex {
 public:
  explicit TLiteralIndex(std::string_view text);
  TLiteralIndex(const TLiteralIndex&) = delete;
  TLiteralIndex& operator=(const TLiteralIndex&) = delete;

  // True when the text holds the literal (the empty literal included).
  bool Holds(std::string_view literal) const;

 private:
  std::uint32_t QuadBit(const char* at) const;

  std::string_view FText;
  std::vector<std::uint64_t> FBytes;  // 256 bits
  std::vector<std::uint64_t> FPairs;  // 65536 bits
  std::vector<std::uint64_t> FQuads;  // 1 << FQuadBits bits
  int FQuadBits = 0;
};

// True when the indexed text (in capitals when the literals are) holds one
// of the literals.
bool HoldsAnyLiteral(const TLiteralIndex& text, const std::vector<std::string>& literals);

}  // namespace halvorn
