#include "platform/charsets.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace halvorn::platform {

namespace {

constexpr char kCharsetReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool CharsetNamesEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The C library's name for a MIME charset name.
std::string IconvCharsetName(std::string_view charset) {
  // What mail programs write for a charset under another name.
  static constexpr struct {
    std::string_view Mime;
    std::string_view Converter;
  } kAliases[] = {
      {"shift_jis", "CP932"},      {"shift-jis", "CP932"}, {"x-sjis", "CP932"},
      {"ms_kanji", "CP932"},       {"windows-31j", "CP932"}, {"ks_c_5601-1987", "CP949"},
      {"x-euc-jp", "EUC-JP"},      {"x-gbk", "GBK"},         {"utf8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
  };
  std::size_t start = 0;
  std::size_t end = charset.size();
  while (start < end && (charset[start] == ' ' || charset[start] == '\t' || charset[start] == '"'))
    ++start;
  while (end > start && (charset[end - 1] == ' ' || charset[end - 1] == '\t' ||
                         charset[end - 1] == '"'))
    --end;
  // RFC 2231 puts a language after "*".
  std::string_view name = charset.substr(start, end - start);
  name = name.substr(0, name.find('*'));
  for (const auto& alias : kAliases)
    if (CharsetNamesEqual(name, alias.Mime)) return std::string(alias.Converter);
  std::string out(name);
  // iconv reads a name with "//" as options: none come from mail.
  if (out.find('/') != std::string::npos || out.empty()) return {};
  return out;
}

// An iconv descriptor for one conversion, closed at the end of its scope.
class TIconvConverter {
 public:
  explicit TIconvConverter(const std::string& from)
      : FDescriptor(from.empty() ? reinterpret_cast<iconv_t>(-1)
                                 : iconv_open("UTF-8", from.c_str())) {}
  ~TIconvConverter() {
    if (Ok()) iconv_close(FDescriptor);
  }
  TIconvConverter(const TIconvConverter&) = delete;
  TIconvConverter& operator=(const TIconvConverter&) = delete;
  bool Ok() const { return FDescriptor != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return FDescriptor; }

 private:
  iconv_t FDescriptor;
};

}  // namespace

bool CanReadCharset(std::string_view charset) {
  return TIconvConverter(IconvCharsetName(charset)).Ok();
}

bool AppendCharsetAsUtf8(std::string_view charset, std::string_view bytes, std::string& utf8) {
  TIconvConverter converter(IconvCharsetName(charset));
  if (!converter.Ok()) return false;
  std::string out;
  out.reserve(bytes.size() * 2 + 16);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* to = buffer;
    std::size_t toLeft = sizeof buffer;
    const std::size_t result = iconv(converter.Get(), &in, &inLeft, &to, &toLeft);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (result != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // A sequence the charset does not allow, or one cut off at the end: one
    // replacement, and the reading goes on after its first byte in the
    // charset's first state.
    out += kCharsetReplacement;
    ++in;
    --inLeft;
    iconv(converter.Get(), nullptr, nullptr, nullptr, nullptr);
  }
  // What a stateful charset still owes (its shift back).
  for (;;) {
    char* to = buffer;
    std::size_t toLeft = sizeof buffer;
    const std::size_t result = iconv(converter.Get(), nullptr, nullptr, &to, &toLeft);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (result == static_cast<std::size_t>(-1) && errno == E2BIG) continue;
    break;
  }
  utf8 += out;
  return true;
}

}  // namespace halvorn::platform
