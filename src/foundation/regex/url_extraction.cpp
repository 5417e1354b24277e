#include "foundation/regex/url_extraction.h"

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/log/log_sink.h"
#include "foundation/regex/reg_ex_wrappers.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"

namespace halvorn {

namespace {

const std::string kUrlPattern =
    R"((http|https|ftp)\://([a-zA-Z0-9\.\-]+(\:[a-zA-Z0-9\.&%\$\-]+)*@)?((25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9])\.(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\.(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\.(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[0-9])|([a-zA-Z0-9\-]+\.)*[a-zA-Z0-9\-]+\.[a-zA-Z]{2,4})(\:[0-9]+)?(/[^/][a-zA-Z0-9\.\,\?\'\\/\+&%\$#\=~_\-@]*))";

// Above this size a text goes to the pattern engine, whose step and
// backtracking limits a walk of our own does not have.
constexpr std::size_t kLargestWalkedText = std::size_t{1} << 20;

// The entry a found piece becomes: trimmed, one trailing "'" cut; empty
// when the piece is no URL (it holds no "://").
std::string_view UrlEntryOf(std::string_view piece) {
  std::string_view entry = TrimTextView(piece);
  if (entry.find("://") == std::string_view::npos) return {};
  if (entry.back() == '\'') entry.remove_suffix(1);
  return entry;
}

// The found pieces that are URLs, as the pattern's pieces become entries.
void AddUrlEntries(TStringList& found, TStringList& list) {
  RemoveDuplicateLinesUnsorted(found);
  for (int i = 0; i < found.Count(); ++i) {
    const std::string_view entry = UrlEntryOf(found[i]);
    if (!entry.empty()) list.Add(std::string(entry));
  }
}

// The URL pattern's matches taken by a walk of its own, in the order and
// with the bounds the pattern engine gives them; as the engine backtracks,
// the first way through the pattern that succeeds is the one taken:
//   scheme   (http|https|ftp) "://", in any case;
//   user     ([a-zA-Z0-9.-]+(:[a-zA-Z0-9.&%$-]+)*@)?  - not walked (below);
//   host     four numbers of an IPv4 address, each by its alternatives in
//            order, else (label ".")* label "." and 2 to 4 letters;
//   port     (":" digits)?;
//   path     "/", any byte but "/", then path characters.
// The engine hands on, besides each whole match, its groups up to the first
// empty one: the scheme, then the user part. Only pieces with "://" are
// kept, which a scheme never holds, so while no user part is taken the
// wholes are all that count. A text where a user part could be taken is
// left to the engine (Walk answers false).
class TUrlWalk {
 public:
  explicit TUrlWalk(std::string_view text) : FText(text) {}

  // The whole matches, in order; false when the text is left to the engine.
  bool Walk(std::vector<std::string_view>& wholes) const {
    std::size_t searchFrom = 0;  // where the engine's next search starts
    for (std::size_t colon = FText.find("://"); colon != std::string_view::npos;
         colon = FText.find("://", colon + 1)) {
      const std::size_t hostAt = colon + 3;
      if (UserPartMatches(hostAt)) return false;
      const std::size_t start = SchemeStart(colon);
      if (start == std::string_view::npos || start < searchFrom) continue;
      std::size_t end = 0;
      if (!MatchHostPortPath(hostAt, end)) continue;
      wholes.push_back(FText.substr(start, end - start));
      searchFrom = end;
    }
    return true;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsLabelChar(char c) { return IsLetter(c) || IsDigit(c) || c == '-'; }
  static bool IsUserChar(char c) { return IsLabelChar(c) || c == '.'; }
  static bool IsPasswordChar(char c) { return IsUserChar(c) || c == '&' || c == '%' || c == '$'; }
  static bool IsPathChar(char c) {
    if (IsLetter(c) || IsDigit(c)) return true;
    switch (c) {
      case '.': case ',': case '?': case '\'': case '\\': case '/': case '+': case '&':
      case '%': case '$': case '#': case '=': case '~': case '_': case '-': case '@':
        return true;
      default:
        return false;
    }
  }

  char At(std::size_t p) const { return p < FText.size() ? FText[p] : '\0'; }
  bool Has(std::size_t p) const { return p < FText.size(); }

  // The start of "http", "https" or "ftp" (any case) ending at `colon`;
  // npos when none. At most one of them can end there.
  std::size_t SchemeStart(std::size_t colon) const {
    const auto endsWith = [&](std::string_view scheme) {
      if (colon < scheme.size()) return false;
      for (std::size_t k = 0; k < scheme.size(); ++k) {
        char c = FText[colon - scheme.size() + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c != scheme[k]) return false;
      }
      return true;
    };
    for (const std::string_view scheme : {"https", "http", "ftp"})
      if (endsWith(scheme)) return colon - scheme.size();
    return std::string_view::npos;
  }

  // Whether the user part can be taken at `p`: its pieces' characters hold
  // neither ":" nor "@", so there is one way to read it.
  bool UserPartMatches(std::size_t p) const {
    std::size_t i = p;
    while (Has(i) && IsUserChar(FText[i])) ++i;
    if (i == p) return false;
    while (At(i) == ':' && Has(i + 1) && IsPasswordChar(FText[i + 1])) {
      ++i;
      while (Has(i) && IsPasswordChar(FText[i])) ++i;
    }
    return At(i) == '@';
  }

  // The lengths an address number's alternatives take at `p`, in order
  // (the first, a middle or the last of the four). Answers how many.
  enum class TNumber { First, Middle, Last };
  int NumberLengths(std::size_t p, TNumber which, int (&lengths)[6]) const {
    const char a = At(p), b = At(p + 1), c = At(p + 2);
    int count = 0;
    if (a == '2' && b == '5' && c >= '0' && c <= '5') lengths[count++] = 3;
    if (a == '2' && b >= '0' && b <= '4' && IsDigit(c)) lengths[count++] = 3;
    if ((a == '0' || a == '1') && IsDigit(b) && IsDigit(c)) lengths[count++] = 3;
    if (a >= '1' && a <= '9' && IsDigit(b)) lengths[count++] = 2;
    if (which == TNumber::Last ? IsDigit(a) : (a >= '1' && a <= '9')) lengths[count++] = 1;
    if (which == TNumber::Middle && a == '0') lengths[count++] = 1;
    return count;
  }

  // "/", a byte that is not "/", then path characters; `end` after them.
  bool MatchPath(std::size_t p, std::size_t& end) const {
    if (At(p) != '/' || !Has(p + 1) || FText[p + 1] == '/') return false;
    end = p + 2;
    while (Has(end) && IsPathChar(FText[end])) ++end;
    return true;
  }

  // The optional port, then the path. The port's digits are taken all or
  // not at all: a path can only follow the last digit.
  bool MatchPortPath(std::size_t p, std::size_t& end) const {
    if (At(p) == ':' && IsDigit(At(p + 1))) {
      std::size_t q = p + 1;
      while (IsDigit(At(q))) ++q;
      if (MatchPath(q, end)) return true;
    }
    return MatchPath(p, end);
  }

  bool MatchAddressHost(std::size_t p, std::size_t& end) const {
    int first[6], second[6], third[6], fourth[6];
    const int firsts = NumberLengths(p, TNumber::First, first);
    for (int i = 0; i < firsts; ++i) {
      const std::size_t dot1 = p + static_cast<std::size_t>(first[i]);
      if (At(dot1) != '.') continue;
      const int seconds = NumberLengths(dot1 + 1, TNumber::Middle, second);
      for (int j = 0; j < seconds; ++j) {
        const std::size_t dot2 = dot1 + 1 + static_cast<std::size_t>(second[j]);
        if (At(dot2) != '.') continue;
        const int thirds = NumberLengths(dot2 + 1, TNumber::Middle, third);
        for (int k = 0; k < thirds; ++k) {
          const std::size_t dot3 = dot2 + 1 + static_cast<std::size_t>(third[k]);
          if (At(dot3) != '.') continue;
          const int fourths = NumberLengths(dot3 + 1, TNumber::Last, fourth);
          for (int l = 0; l < fourths; ++l)
            if (MatchPortPath(dot3 + 1 + static_cast<std::size_t>(fourth[l]), end)) return true;
        }
      }
    }
    return false;
  }

  // (label ".")* label "." letters{2,4}: the repeat takes every "label."
  // it can and gives them back one by one; a label or the letters taken
  // shorter would leave a label character where "." or the port or path
  // must follow.
  bool MatchNameHost(std::size_t p, std::size_t& end) const {
    // Where each label starts; a host's few labels are kept in place, a
    // longer run of them spills over.
    constexpr std::size_t kKeptInPlace = 16;
    std::size_t inPlace[kKeptInPlace];
    std::vector<std::size_t> spilled;
    std::size_t count = 0;
    const auto keep = [&](std::size_t start) {
      if (count < kKeptInPlace) inPlace[count] = start;
      else spilled.push_back(start);
      ++count;
    };
    const auto label = [&](std::size_t k) { return k < kKeptInPlace ? inPlace[k] : spilled[k - kKeptInPlace]; };
    keep(p);
    for (std::size_t i = p;;) {
      std::size_t j = i;
      while (Has(j) && IsLabelChar(FText[j])) ++j;
      if (j == i || At(j) != '.') break;
      i = j + 1;
      keep(i);
    }
    // With r repeats, the label at label(r) and its "." are matched, the
    // letters start at label(r + 1).
    for (std::size_t r = count - 1; r-- > 0;) {
      const std::size_t letters = label(r + 1);
      std::size_t q = letters;
      while (q - letters < 4 && IsLetter(At(q))) ++q;
      if (q - letters >= 2 && MatchPortPath(q, end)) return true;
    }
    return false;
  }

  bool MatchHostPortPath(std::size_t p, std::size_t& end) const {
    return MatchAddressHost(p, end) || MatchNameHost(p, end);
  }

  std::string_view FText;
};

}  // namespace

void ExtractUrlsByPattern(std::string& text, TStringList& list) {
  ReplaceAll("\r\n", "", text);
  // Every match holds "://" after its scheme; most texts hold none and are
  // not searched.
  if (text.find("://") == std::string::npos) return;
  TStringList found;
  try {
    RegExCollectMatches(kUrlPattern, text, found, true,
                        kRegExIgnoreCase | kRegExDotAll | kRegExGreedy);
  } catch (const std::exception& error) {
    // What was collected before the engine gave up stays.
    Log("ExtractUrls", std::string("URL search stopped: ") + error.what(), 5, true);
  }
  AddUrlEntries(found, list);
}

namespace {

// The URLs the walk finds in the text, as views of it, appended; false when
// the walk leaves the text to the pattern engine.
bool WalkUrlViews(std::string_view text, std::vector<std::string_view>& urls) {
  std::vector<std::string_view> wholes;
  if (!TUrlWalk(text).Walk(wholes)) return false;
  for (const std::string_view whole : wholes) {
    const std::string_view entry = UrlEntryOf(whole);
    if (!entry.empty()) urls.push_back(entry);
  }
  return true;
}

// ExtractUrlViews once the text is ready: `removed` tells that its CR LF
// pairs are out already (a text no longer than the walk takes).
void ExtractUrlViewsOfReady(std::string& text, bool removed, std::vector<std::string_view>& urls,
                            TStringList& held) {
  if (removed) {
    if (text.find("://") == std::string::npos) return;
    if (WalkUrlViews(text, urls)) return;
  }
  held.Clear();
  ExtractUrlsByPattern(text, held);
  for (int i = 0; i < held.Count(); ++i) urls.emplace_back(held[i]);
}

}  // namespace

void ExtractUrlViews(std::string& text, std::vector<std::string_view>& urls, TStringList& held) {
  urls.clear();
  const bool walked = text.size() <= kLargestWalkedText;
  if (walked) ReplaceAll("\r\n", "", text);
  ExtractUrlViewsOfReady(text, walked, urls, held);
}

namespace {

// Where a copy of the text without its CR LF pairs must start for the walk
// to find every URL in it: a few bytes of the copy before its first "://",
// room for the longest scheme. npos when the copy holds no "://". A byte
// belongs to a pair exactly when it is a CR before an LF or an LF after a
// CR, so the pairs around any place are known from its neighbours.
std::size_t UrlSearchStart(std::string_view text) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t n = text.size();
  const auto slashAfterPairs = [&](std::size_t& at) {
    while (at + 1 < n && text[at] == '\r' && text[at + 1] == '\n') at += 2;
    return at < n && text[at] == '/';
  };
  for (std::size_t colon = text.find(':'); colon != npos; colon = text.find(':', colon + 1)) {
    std::size_t at = colon + 1;
    if (!slashAfterPairs(at)) continue;
    ++at;
    if (!slashAfterPairs(at)) continue;
    std::size_t start = colon;
    for (int kept = 0; kept < 8 && start > 0;) {
      if (start >= 2 && text[start - 1] == '\n' && text[start - 2] == '\r') {
        start -= 2;
      } else {
        --start;
        ++kept;
      }
    }
    return start;
  }
  return npos;
}

}  // namespace

void ExtractUrlViews(std::string_view text, std::string& scratch, std::vector<std::string_view>& urls,
                     TStringList& held) {
  urls.clear();
  if (text.size() > kLargestWalkedText) {
    scratch.assign(text);
    ExtractUrlViewsOfReady(scratch, false, urls, held);
    return;
  }
  // The walk looks back from each "://" no further than its scheme, so the
  // part of the text before the first one is not copied; the engine, when
  // the walk leaves the text to it, searches the whole.
  const std::size_t start = UrlSearchStart(text);
  if (start == std::string_view::npos) return;
  AssignWithoutCrLf(text.substr(start), scratch);
  if (WalkUrlViews(scratch, urls)) return;
  AssignWithoutCrLf(text, scratch);
  ExtractUrlViewsOfReady(scratch, true, urls, held);
}

void ExtractUrls(std::string& text, TStringList& list) {
  if (text.size() > kLargestWalkedText) {
    ExtractUrlsByPattern(text, list);
    return;
  }
  ReplaceAll("\r\n", "", text);
  if (text.find("://") == std::string::npos) return;
  std::vector<std::string_view> wholes;
  if (!TUrlWalk(text).Walk(wholes)) {
    ExtractUrlsByPattern(text, list);
    return;
  }
  TStringList found;
  for (const std::string_view whole : wholes) found.Add(std::string(whole));
  AddUrlEntries(found, list);
}

}  // namespace halvorn
