/*
 * Derives from a pattern the literal texts its matches must contain, and tests texts for such
 * literals. TAnalysis reads by recursive descent: Alternation reads branches through
 * Concatenation, which joins atoms, and a group leads back to Alternation. Each step hands up a
 * TInfo in which a missing set means "not known", so a set may be dropped at any point but must
 * never claim too much. Syntax outside the reader's grasp throws TGiveUp, which RequiredLiterals
 * turns into false. TLiteralIndex works on the text side, putting cheap bit tables before the real
 * search.
 */
#include "foundation/regex/required_literals.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <optional>

#include "foundation/text/code_page_1252.h"

namespace halvorn {

namespace {

// Sets larger than this are dropped: a cross product of alternatives grows
// fast, and a long list of literals costs more to look for than it saves.
constexpr std::size_t kMostLiterals = 32;
// Bounds the recursion, and so the stack, for deeply nested patterns: 64 nested groups are read, a
// 65th gives up.
constexpr int kDeepestGroup = 64;
// A class of more characters than this is not worth listing.
constexpr std::size_t kMostClassChars = 4;

using TSet = std::vector<std::string>;

// What is known about a piece of pattern: the finite set of texts it
// matches exactly, and a set of texts one of which each of its matches
// contains.
struct TInfo {
  // An empty string in Exact means the piece can match without consuming anything, which differs
  // from an absent Exact, where the texts are not known.
  std::optional<TSet> Exact;
  std::optional<TSet> Required;
};

struct TGiveUp {};

std::size_t Shortest(const TSet& set) {
  std::size_t shortest = SIZE_MAX;
  for (const std::string& s : set) shortest = std::min(shortest, s.size());
  // An empty set counts as length 0, like a set holding an empty string, so callers reject both as
  // requirements with one test.
  return set.empty() ? 0 : shortest;
}

void Normalise(TSet& set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
}

// True when a beats b as a requirement: a longer shortest text, then fewer
// texts.
bool Better(const TSet& a, const TSet& b) {
  // {"abc"} beats {"ab"}, and also {"abc", "xyz"}. On a full tie the answer is false, so the set
  // found first stays.
  const std::size_t la = Shortest(a);
  const std::size_t lb = Shortest(b);
  if (la != lb) return la > lb;
  return a.size() < b.size();
}

TInfo Empty() {
  return TInfo{TSet{std::string()}, std::nullopt};
}

TInfo Unknown() {
  return TInfo{};
}

TInfo Literal(unsigned char c) {
  return TInfo{TSet{std::string(1, static_cast<char>(c))}, std::nullopt};
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

class TAnalysis {
 public:
  TAnalysis(std::string_view pattern, bool caseless) : FText(pattern), FCaseless(caseless) {}

  TInfo Run() {
    TInfo info = Alternation(0);
    if (FAt != FText.size()) throw TGiveUp{};  // an unmatched ")"
    return info;
  }

 private:
  bool AtEnd() const { return FAt >= FText.size(); }
  char Peek() const { return FText[FAt]; }

  unsigned char Fold(unsigned char c) const { return FCaseless ? UpperChar1252(c) : c; }

  TInfo Alternation(int depth) {
    if (depth > kDeepestGroup) throw TGiveUp{};
    TInfo info = Concatenation(depth);
    while (!AtEnd() && Peek() == '|') {
      ++FAt;
      TInfo next = Concatenation(depth);
      TInfo both;
      // A match may come from either branch, so a union is valid only when both sides have a set:
      // abc|de gives {"abc", "de"}, while abc|\d gives nothing. Once lost, a set stays lost for
      // the later branches.
      if (info.Exact && next.Exact) {
        TSet set = *info.Exact;
        set.insert(set.end(), next.Exact->begin(), next.Exact->end());
        Normalise(set);
        if (set.size() <= kMostLiterals) both.Exact = std::move(set);
      }
      if (info.Required && next.Required) {
        TSet set = *info.Required;
        set.insert(set.end(), next.Required->begin(), next.Required->end());
        Normalise(set);
        if (set.size() <= kMostLiterals) both.Required = std::move(set);
      }
      info = std::move(both);
    }
    return info;
  }

  // Offers a set as the requirement of the concatenation being read.
  static void Offer(std::optional<TSet>& best, const TSet& candidate) {
    if (Shortest(candidate) == 0) return;
    if (!best || Better(candidate, *best)) best = candidate;
  }

  TInfo Concatenation(int depth) {
    // The run starts with one empty text, the neutral element of the product below: [ab]c grows
    // from {""} to {"a", "b"} to {"ac", "bc"}. An atom without exact texts ends the run, so
    // foo\d+bars offers "foo", then "bars", and the longer one wins.
    std::optional<TSet> run = TSet{std::string()};  // the exact texts of the current run
    bool allExact = true;
    std::optional<TSet> best;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      TInfo atom = Quantified(Atom(depth));
      if (atom.Exact) {
        if (!run) {
          run = atom.Exact;
          continue;
        }
        TSet product;
        if (run->size() * atom.Exact->size() <= kMostLiterals) {
          for (const std::string& a : *run)
            for (const std::string& b : *atom.Exact) product.push_back(a + b);
          Normalise(product);
          run = std::move(product);
        } else {
          // A run of 20 texts and a class of 4 would make 80, above the limit of 32. The run is
          // offered as it stands and a new one starts at this atom; the whole is then no longer
          // listed exactly.
          Offer(best, *run);
          run = atom.Exact;
          allExact = false;
        }
      } else {
        if (run) Offer(best, *run);
        run.reset();
        allExact = false;
        // A piece without exact texts can still need one, as the group in (\d+abc)x does with
        // "abc".
        if (atom.Required) Offer(best, *atom.Required);
      }
    }
    if (run) Offer(best, *run);
    TInfo info;
    // While allExact holds, the run was never cut and spans the whole concatenation, so it is the
    // exact set.
    if (allExact) info.Exact = run;
    info.Required = best;
    return info;
  }

  TInfo Quantified(TInfo atom) {
    if (AtEnd()) return atom;
    std::size_t least = 0;
    bool atMostOne = false;
    const char c = Peek();
    if (c == '*') {
      ++FAt;
    } else if (c == '+') {
      ++FAt;
      least = 1;
    } else if (c == '?') {
      ++FAt;
      atMostOne = true;
    } else if (c == '{') {
      std::size_t at = FAt + 1;
      std::size_t digits = 0;
      least = 0;
      // Six digits keep the count below a million; a seventh is met where "," or "}" must stand
      // and gives up, as does {,3} with no digit at all.
      while (at < FText.size() && FText[at] >= '0' && FText[at] <= '9' && digits < 6) {
        least = least * 10 + static_cast<std::size_t>(FText[at] - '0');
        ++at;
        ++digits;
      }
      if (digits == 0 || at >= FText.size()) throw TGiveUp{};
      if (FText[at] == ',') {
        ++at;
        while (at < FText.size() && FText[at] >= '0' && FText[at] <= '9') ++at;
      }
      if (at >= FText.size() || FText[at] != '}') throw TGiveUp{};
      FAt = at + 1;
    } else {
      return atom;
    }
    // The suffix changes which repeat count is tried first or whether repeats are given back, not
    // which texts have to occur.
    if (!AtEnd() && (Peek() == '?' || Peek() == '+')) ++FAt;  // lazy or possessive
    TInfo out;
    if (atMostOne) {
      if (atom.Exact) {
        // Zero repeats are allowed, so the empty text joins the set: the c? in abc? yields {"",
        // "c"} and the run becomes {"ab", "abc"}. A requirement of the atom is dropped, since a
        // match may skip it.
        out.Exact = atom.Exact;
        out.Exact->push_back(std::string());
        Normalise(*out.Exact);
      }
    } else if (least >= 1) {
      // At least one copy must occur, so the atom's own need carries over. The exact set does not,
      // because further copies make other texts: a{3} is known only to need "a".
      if (atom.Required) {
        out.Required = atom.Required;
      } else if (atom.Exact && Shortest(*atom.Exact) > 0) {
        out.Required = atom.Exact;
      }
    }
    return out;
  }

  TInfo Atom(int depth) {
    const char c = Peek();
    ++FAt;
    switch (c) {
      case '(':
        return Group(depth);
      case '[':
        return Class();
      case '.':
        return Unknown();
      case '^':
      case '$':
        return Empty();
      case '\\':
        return Escape();
      case '*':
      case '+':
      case '?':
      case '{':
        // Reached when there is nothing to repeat, as at the start of a branch, or for a second
        // quantifier as in a{2}{3}.
        throw TGiveUp{};
      default:
        return Literal(Fold(static_cast<unsigned char>(c)));
    }
  }

  TInfo Group(int depth) {
    bool zeroWidth = false;
    if (!AtEnd() && Peek() == '*') throw TGiveUp{};  // verbs such as (*UTF)
    if (!AtEnd() && Peek() == '?') {
      const std::string_view rest = FText.substr(FAt + 1);
      if (rest.substr(0, 1) == ":" || rest.substr(0, 1) == ">" || rest.substr(0, 1) == "|") {
        FAt += 2;
      } else if (rest.substr(0, 1) == "=" || rest.substr(0, 1) == "!") {
        FAt += 2;
        zeroWidth = true;
      } else if (rest.substr(0, 2) == "<=" || rest.substr(0, 2) == "<!") {
        FAt += 3;
        zeroWidth = true;
      } else if (rest.substr(0, 1) == "<" || rest.substr(0, 2) == "P<" ||
                 rest.substr(0, 1) == "'") {
        const char close = rest.front() == '\'' ? '\'' : '>';
        // Starting two past the "?" skips the opening quote of (?'n'abc), which would otherwise be
        // found as its own close.
        const std::size_t end = FText.find(close, FAt + 2);
        if (end == std::string_view::npos) throw TGiveUp{};
        FAt = end + 1;
      } else {
        throw TGiveUp{};  // inline options, comments, conditions, recursion
      }
    }
    TInfo inner = Alternation(depth + 1);
    if (AtEnd() || Peek() != ')') throw TGiveUp{};
    ++FAt;
    // A look-around is read only to find its ")". Its texts must not join the run, as it consumes
    // nothing, and a negative one demands that they be absent.
    return zeroWidth ? Empty() : inner;
  }

  // The character an escape stands for, or -1 for a class escape (\d, \s,
  // ...); gives up on anything else. FAt is after the backslash.
  int EscapedChar() {
    if (AtEnd()) throw TGiveUp{};
    const char c = Peek();
    ++FAt;
    if (!IsAlnum(c)) return static_cast<unsigned char>(c);
    switch (c) {
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'f':
        return '\f';
      case 'e':
        return 0x1B;
      case 'a':
        return 0x07;
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
      case 'h':
      case 'H':
      case 'v':
      case 'V':
        return -1;
      case 'x': {
        int value = 0;
        if (!AtEnd() && Peek() == '{') {
          ++FAt;
          int digits = 0;
          while (!AtEnd() && IsHex(Peek()) && digits < 3) {
            value = value * 16 + HexValue(Peek());
            ++FAt;
            ++digits;
          }
          // \x{41} gives 65, while \x{0041} gives up because the loop stops after three digits and
          // finds no "}".
          if (digits == 0 || AtEnd() || Peek() != '}' || value > 255) throw TGiveUp{};
          ++FAt;
          return value;
        }
        for (int digits = 0; digits < 2 && !AtEnd() && IsHex(Peek()); ++digits) {
          value = value * 16 + HexValue(Peek());
          ++FAt;
        }
        return value;
      }
      default:
        throw TGiveUp{};
    }
  }

  TInfo Escape() {
    if (AtEnd()) throw TGiveUp{};
    // These are settled before EscapedChar, which would give up on them. Back references and \Q
    // fall through to it and do give up.
    switch (Peek()) {
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'Z':
      case 'G':
        ++FAt;
        return Empty();
      case 'N':
      case 'R':
      case 'X':
        ++FAt;
        return Unknown();
      default:
        break;
    }
    const int c = EscapedChar();
    if (c < 0) return Unknown();
    return Literal(Fold(static_cast<unsigned char>(c)));
  }

  TInfo Class() {
    bool negated = false;
    if (!AtEnd() && Peek() == '^') {
      negated = true;
      ++FAt;
    }
    bool wide = false;  // holds a class escape or too many characters
    TSet chars;
    bool first = true;
    while (true) {
      if (AtEnd()) throw TGiveUp{};
      char c = Peek();
      // A "]" in first place, also after "^", is an ordinary member: []a] lists "]" and "a".
      if (c == ']' && !first) {
        ++FAt;
        break;
      }
      first = false;
      if (c == '[') {
        if (FAt + 1 < FText.size() &&
            (FText[FAt + 1] == ':' || FText[FAt + 1] == '.' || FText[FAt + 1] == '='))
          throw TGiveUp{};  // POSIX classes
      }
      ++FAt;
      int value = static_cast<unsigned char>(c);
      if (c == '\\') {
        if (!AtEnd() && Peek() == 'b') throw TGiveUp{};  // backspace in a class
        value = EscapedChar();
      }
      // A range: this character, "-", the next one (a "-" before the
      // closing "]" is itself).
      if (value >= 0 && FAt + 1 < FText.size() && Peek() == '-' && FText[FAt + 1] != ']') {
        ++FAt;
        const char d = Peek();
        if (d == '[') throw TGiveUp{};
        ++FAt;
        int upper = static_cast<unsigned char>(d);
        if (d == '\\') upper = EscapedChar();
        // This also catches a class escape as upper end, as in [a-\d], because EscapedChar answers
        // -1.
        if (upper < value) throw TGiveUp{};
        // [a-d] differs by 3 and is listed as four characters; [a-e] differs by 4 and makes the
        // class wide. Reading goes on either way, since the closing "]" must still be found.
        if (static_cast<std::size_t>(upper - value) >= kMostClassChars) {
          wide = true;
        } else {
          for (int v = value; v <= upper; ++v)
            chars.push_back(std::string(1, static_cast<char>(Fold(static_cast<unsigned char>(v)))));
        }
        continue;
      }
      if (value < 0) {
        wide = true;
        continue;
      }
      chars.push_back(std::string(1, static_cast<char>(Fold(static_cast<unsigned char>(value)))));
    }
    if (negated || wide) return Unknown();
    // Characters were folded before this, so a caseless [sS] shrinks to the single text "S" before
    // the size is judged.
    Normalise(chars);
    if (chars.empty() || chars.size() > kMostClassChars) return Unknown();
    return TInfo{chars, std::nullopt};
  }

  std::string_view FText;
  bool FCaseless;
  // Moves only forward; each reading step leaves it just behind what it took, so an object serves
  // for one Run.
  std::size_t FAt = 0;
};

}  // namespace

bool RequiredLiterals(std::string_view pattern, bool caseless, std::vector<std::string>& literals) {
  literals.clear();
  try {
    TInfo info = TAnalysis(pattern, caseless).Run();
    std::optional<TSet> best = info.Required;
    if (info.Exact && Shortest(*info.Exact) > 0 && (!best || Better(*info.Exact, *best)))
      best = info.Exact;
    // A pattern that can match the empty text, such as x?, ends here with no usable set.
    if (!best || Shortest(*best) == 0) return false;
    literals = std::move(*best);
    return true;
  } catch (const TGiveUp&) {
  } catch (const std::bad_alloc&) {
  }
  literals.clear();
  return false;
}

namespace {

bool TestBit(const std::vector<std::uint64_t>& bits, std::uint32_t bit) {
  // The upper part picks the 64-bit word and the low six bits the place in it: bit 130 is place 2
  // of word 2. The range is not checked, so the caller keeps the bit inside the table.
  return (bits[bit >> 6] >> (bit & 63)) & 1;
}

void SetBit(std::vector<std::uint64_t>& bits, std::uint32_t bit) {
  bits[bit >> 6] |= std::uint64_t{1} << (bit & 63);
}

std::uint32_t Pair(const char* at) {
  // The casts to unsigned char keep bytes above 127 from turning negative and reaching past the
  // 65536 bits. "ab" gives 97 * 256 + 98 = 24930.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(at[0])) << 8 |
         static_cast<unsigned char>(at[1]);
}

}  // namespace

TLiteralIndex::TLiteralIndex(std::string_view text)
    : FText(text), FBytes(4), FPairs(65536 / 64) {
  // About eight bits per run of four keeps false answers rare; the table
  // stays between 512 bytes and 128 KiB.
  FQuadBits = 12;
  while (FQuadBits < 20 && (std::size_t{1} << FQuadBits) < text.size() * 8) ++FQuadBits;
  // A text of 1000 bytes wants 8000 bits and gets 8192, with FQuadBits at 13. QuadBit uses
  // FQuadBits, so it must be final before the table is filled.
  FQuads.assign((std::size_t{1} << FQuadBits) / 64, 0);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) SetBit(FBytes, static_cast<unsigned char>(text[i]));
  // Written as i + 1 < n because n - 1 would wrap round for an empty text.
  for (std::size_t i = 0; i + 1 < n; ++i) SetBit(FPairs, Pair(text.data() + i));
  for (std::size_t i = 0; i + 3 < n; ++i) SetBit(FQuads, QuadBit(text.data() + i));
}

std::uint32_t TLiteralIndex::QuadBit(const char* at) const {
  std::uint32_t quad;
  // Copying avoids an unaligned read; four bytes must be readable at this place. The product wraps
  // at 32 bits and its top FQuadBits bits are the index, which therefore always fits the table.
  memcpy(&quad, at, sizeof quad);
  return (quad * 0x9E3779B1u) >> (32 - FQuadBits);
}

bool TLiteralIndex::Holds(std::string_view literal) const {
  const std::size_t n = literal.size();
  if (n == 0) return true;
  if (n > FText.size()) return false;
  if (n == 1) return TestBit(FBytes, static_cast<unsigned char>(literal[0]));
  // A clear bit proves absence, so the filters never reject a literal that is there. A set bit
  // proves less: "abc" passes on the text "ab bc", and the final search rejects it.
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (!TestBit(FPairs, Pair(literal.data() + i))) return false;
  // The pair table is not hashed, so for two bytes its answer is already exact.
  if (n == 2) return true;
  for (std::size_t i = 0; i + 3 < n; ++i)
    if (!TestBit(FQuads, QuadBit(literal.data() + i))) return false;
  return memmem(FText.data(), FText.size(), literal.data(), n) != nullptr;
}

// An empty list gives false, so the result means "skip the pattern" only when RequiredLiterals
// answered true.
bool HoldsAnyLiteral(const TLiteralIndex& text, const std::vector<std::string>& literals) {
  for (const std::string& literal : literals)
    if (text.Holds(literal)) return true;
  return false;
}

}  // namespace halvorn
