#include "message/host_and_domain.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "foundation/files/file_helpers.h"
#include "foundation/net/host_names.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/quor_thread.h"
#include "message/email_info.h"
#include "message/quor_url.h"
#include "message/registration_suffixes.h"

namespace halvorn {

namespace {

// Each suffix with its place in the table, so that a host is matched by its
// label-aligned endings instead of a walk over the whole table.
const std::unordered_map<std::string_view, int>& SuffixPlaces() {
  static const auto* places = [] {
    auto* map = new std::unordered_map<std::string_view, int>;
    const auto suffixes = RegistrationSuffixes();
    for (int i = static_cast<int>(suffixes.size()) - 1; i >= 0; --i) (*map)[suffixes[i]] = i;
    return map;
  }();
  return *places;
}

}  // namespace

bool NormalizeUrl(std::string& text) {
  return CatchAllButAbandonment(
      [&]() -> bool {
        const std::string trimmed = TrimText(text);
        if (trimmed.empty()) return false;
        for (const char c : trimmed) {
          if (!IsUrlSafeChar(static_cast<unsigned char>(c))) return false;
        }
        TQuorUrl url;
        url.SetUrl(trimmed);
        if (url.IsValid()) {
          text = url.GetUrl();
          return true;
        }
        if (!url.Protocol.empty()) return false;
        url.Protocol = "http";
        return url.IsValid();
      },
      [&](const std::string&) -> bool {
        return false;
      });
}

std::string HostOfUrl(std::string_view url) {
  // As SetUrl cuts it, without the URL object: the part before "?" and past
  // "://", decoded, past credentials ending before the first "/", up to a
  // ":" before that "/", else up to the "/". Decoding cannot fail, so
  // nothing is caught.
  std::string_view part = url.substr(0, url.find('?'));
  const std::size_t scheme = part.find("://");
  if (scheme != std::string_view::npos) part.remove_prefix(scheme + 3);
  std::string rest = UrlDecode(part);
  std::size_t slash = rest.find('/');
  const std::size_t at = rest.find('@');
  if (at != std::string::npos && at < slash) {
    rest.erase(0, at + 1);
    slash = rest.find('/');
  }
  const std::size_t end = std::min(rest.find(':'), slash);
  if (end != std::string::npos) rest.resize(end);
  return rest;
}

namespace {

// The canonical form of an ordinary link, made from views of it: a link
// without "%" and "+" (nothing to decode), without ":" past its scheme but
// a port's before the first "/" (the host runs to that ":" or "/"), without
// "@" before that "/" (no credentials) and with only visible ASCII bytes
// reads back through the URL object as written, so its form is its host,
// port, path and document as SetUrl cuts them and its query as written,
// each byte that the encodings do not keep written as they write it. A
// query that is empty, holds an empty pair or a link key, or a part past
// SetUrl's length limits goes the long way (false).
bool UrlWithoutSchemeDirectly(std::string_view url, std::string& text) {
  static const std::array<bool, 256>& kKept = UrlKeptBytes();
  // A visible ASCII byte other than "%" and "+" reads as itself; of those,
  // the ones the encodings do not keep are escaped in the form.
  const auto plain = [](char c) { return c >= '!' && c <= '~' && c != '%' && c != '+'; };
  bool escaped = false;
  constexpr std::size_t npos = std::string_view::npos;
  std::string_view rest = url;
  std::string_view query;
  const std::size_t question = rest.find('?');
  if (question != npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    if (query.empty() || query.size() > 9999 || query.front() == '&' || query.back() == '&' ||
        query.find("&&") != npos)
      return false;
    for (const char c : query) {
      if (!plain(c)) return false;
      escaped = escaped || !kKept[static_cast<unsigned char>(c)];
    }
    for (std::size_t k = query.find('='); k != npos; k = query.find('=', k + 1)) {
      const std::size_t amp = query.rfind('&', k);
      const std::size_t start = amp == npos ? 0 : amp + 1;
      if (k - start == 7 && SameText1252(query.substr(start, 7), "LinkKey")) return false;
    }
  }
  const std::size_t scheme = rest.find("://");
  if (scheme != npos) rest.remove_prefix(scheme + 3);
  std::size_t colons = 0;
  for (const char c : rest) {
    if (!plain(c)) return false;
    escaped = escaped || !kKept[static_cast<unsigned char>(c)];
    colons += c == ':' ? 1 : 0;
  }
  const std::size_t slash = rest.find('/');
  if (rest.find('@') < slash) return false;
  std::string_view host = rest;
  // One ":" before the first "/", followed by one to nine digits, gives the
  // port as SetUrl reads it; any other ":" goes the long way.
  int port = 80;
  if (colons != 0) {
    const std::size_t colon = rest.find(':');
    if (colons > 1 || slash == npos || colon > slash) return false;
    const std::string_view digits = rest.substr(colon + 1, slash - colon - 1);
    if (digits.empty() || digits.size() > 9) return false;
    port = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
    host = rest.substr(0, colon);
  } else if (slash != npos) {
    host = rest.substr(0, slash);
  }
  std::string_view path;
  std::string_view document;
  if (slash != npos) {
    rest.remove_prefix(slash + 1);
    const std::size_t last = rest.rfind('/');
    if (last == npos || last + 1 == rest.size()) {
      if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      document = rest;
    } else {
      document = rest.substr(last + 1);
      path = rest.substr(0, last);
    }
    if (document.size() > 999) return false;
  }
  text.reserve(url.size());
  text.clear();
  const auto append = [&](std::string_view piece) {
    if (!escaped) {
      text.append(piece);
      return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : piece) {
      const auto byte = static_cast<unsigned char>(c);
      if (kKept[byte]) {
        text.push_back(c);
      } else {
        text.push_back('%');
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0F]);
      }
    }
  };
  const auto appendAfter = [&](char mark, std::string_view piece) {
    if (piece.empty()) return;
    text.push_back(mark);
    append(piece);
  };
  append(host);
  if (port != 80) text.append(1, ':').append(std::to_string(port));
  appendAfter('/', path);
  appendAfter('/', document);
  appendAfter('?', query);
  return true;
}

// The long way: the URL object's reading of it.
std::string UrlWithoutSchemeParsed(std::string_view url) {
  return CatchAllButAbandonment(
      [&]() -> std::string {
        TQuorUrl parsed;
        parsed.SetUrl(std::string(url), true);
        std::string text = parsed.Host;
        if (parsed.Port != 80) text.append(1, ':').append(std::to_string(parsed.Port));
        if (!parsed.Path.empty()) text.append(1, '/').append(parsed.Path);
        if (!parsed.Document.empty()) text.append(1, '/').append(parsed.Document);
        text = UrlEncode(text);
        const std::string query = parsed.GetQuery(true);
        if (!query.empty()) text.append(1, '?').append(query);
        return text;
      },
      [&](const std::string&) -> std::string {
        return {};
      });
}

}  // namespace

std::string UrlWithoutScheme(std::string_view url) {
  std::string text;
  UrlWithoutScheme(url, text);
  return text;
}

bool UrlWithoutScheme(std::string_view url, std::string& text) {
  if (UrlWithoutSchemeDirectly(url, text)) return !text.empty();
  text = UrlWithoutSchemeParsed(url);
  return !text.empty();
}

std::string LastPathSegment(const std::string& text) {
  return CatchAllButAbandonment(
      [&]() -> std::string {
        TStringList pieces;
        SplitToList(text, "/", pieces);
        return pieces.Empty() ? std::string() : pieces[pieces.Count() - 1];
      },
      [&](const std::string&) -> std::string {
        return {};
      });
}

bool ResolveDecodeLink(const std::string& link, std::string& target) {
  target.clear();
  return CatchAllButAbandonment(
      [&]() -> bool {
        TQuorUrl url;
        url.SetUrl(link);
        if (url.Document != "Decode") return false;
        const auto id = static_cast<std::int32_t>(HexToIP(url.GetQuery().substr(0, 8)));
        TBorrowedEmailInfo record;
        if (!AcquireEmailInfo(id, record.Ref())) return false;
        return record.Ref()->ResolveLink(link, target);
      },
      [&](const std::string&) -> bool {
        target.clear();
        return false;
      });
}

std::string ResolveDecodeLink(const std::string& link) {
  std::string target;
  ResolveDecodeLink(link, target);
  return target;
}

std::string RegisteredDomain(const std::string& host) {
  if (IsIPAddress(host)) return host;
  const std::string name = LowerCase1252(host);
  const auto& places = SuffixPlaces();
  // Every ending after a "." is a candidate; the table's first entry wins.
  std::size_t best = std::string::npos;
  int bestPlace = std::numeric_limits<int>::max();
  for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    const auto place = places.find(std::string_view(name).substr(dot + 1));
    if (place != places.end() && place->second < bestPlace) {
      bestPlace = place->second;
      best = dot;
    }
  }
  if (best != std::string::npos) {
    // The suffix taken is the one the host ends with, also when it occurs
    // earlier as well ("co.uk.example.co.uk" is registered as example.co.uk).
    if (best == 0) return name;
    const std::size_t before = name.rfind('.', best - 1);
    return before == std::string::npos ? name : name.substr(before + 1);
  }
  const std::size_t last = name.rfind('.');
  if (last == std::string::npos || last == 0) return name;
  const std::size_t secondLast = name.rfind('.', last - 1);
  return secondLast == std::string::npos ? name : name.substr(secondLast + 1);
}

}  // namespace halvorn
