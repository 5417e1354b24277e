/*
 * Turns mail text of unknown or misdeclared charset into UTF-8 and escapes text for HTML.
 * TextAsUtf8 is the common way down: pure ASCII leaves at once, then the named charset is tried,
 * then UTF-8, then windows-1252, which accepts every byte, so there is always an answer.
 * HeaderValueAsUtf8 splits a header into encoded words and the runs between them and sends the
 * runs, and words whose charset cannot be read, through TextAsUtf8. Utf8SequenceAt is the one
 * judge of valid UTF-8, and both IsPlainUtf8 and the entity writer step by the lengths it returns.
 */
#include "message/readable_texts.h"

#include <exception>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/encoded_words.h"
#include "foundation/text/text_normalisation.h"
#include "platform/charsets.h"

namespace halvorn {

namespace {

constexpr char kIso2022Escape = '\x1B';

// The length of the valid UTF-8 sequence at `at`, 0 when there is none
// (overlong forms, surrogates and code points above U+10FFFF are none).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only encode code points below 0x80, which take one
  // byte.
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    // Only the second byte has a narrowed range: after E0 anything below A0 would be overlong, and
    // after ED anything above 9F would be a surrogate (ED A0 80 is U+D800). F0 and F4 below are
    // bounded likewise, at U+10000 and U+10FFFF.
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads of the following bytes: a sequence cut off by the end of the text
  // counts as invalid.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

bool SwitchesToJis(std::string_view bytes) {
  return bytes.find("\x1B$B") != std::string_view::npos ||
         bytes.find("\x1B$@") != std::string_view::npos;
}

// Windows-1252 as UTF-8, each byte one character (the five bytes it leaves
// undefined as the C1 controls, as browsers read them).
std::string CodePageAsUtf8(std::string_view bytes) {
  static constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
      continue;
    }
    // From 0xA0 up the byte is its own code point; only 0x80 to 0x9F need the table. Byte 0x80
    // gives 0x20AC, written below as E2 82 AC.
    const char16_t code = byte < 0xA0 ? kHigh[byte - 0x80] : byte;
    if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
    } else {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    }
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

}  // namespace

bool IsUndeclaredCharset(std::string_view charset) {
  return charset.empty() || SameText1252(charset, "us-ascii") || SameText1252(charset, "ascii") ||
         SameText1252(charset, "default");
}

std::string Utf8HtmlEscaped(std::string_view text) {
  std::string out;
  // The loop below relies on this check: in valid UTF-8 Utf8SequenceAt never answers 0 at a lead
  // byte, and a 0 would leave `i` standing still for ever.
  if (!IsPlainUtf8(text)) {
    AppendHtmlEscaped(text, out);
    return out;
  }
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto first = static_cast<unsigned char>(text[i]);
    if (first < 0x80) {
      ++i;
      continue;
    }
    // The ASCII run is escaped on its own, before the entity is added, so that the "&" of "&#" is
    // not escaped again.
    AppendHtmlEscaped(text.substr(plain, i - plain), out);
    const std::size_t length = Utf8SequenceAt(text, i);
    // The shift leaves the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 B6 that is 3, then 3 << 6 | 0x36 = 246.
    std::uint32_t code = first & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k)
      code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    out += "&#" + std::to_string(code) + ";";
    i += length;
    plain = i;
  }
  AppendHtmlEscaped(text.substr(plain), out);
  return out;
}

bool IsPlainUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == static_cast<unsigned char>(kIso2022Escape)) return false;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceAt(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string TextAsUtf8(std::string_view bytes, std::string_view charset) {
  bool ascii = true;
  for (const char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80 || c == kIso2022Escape) {
      ascii = false;
      break;
    }
  if (ascii) return std::string(bytes);
  std::string out;
  if (IsUndeclaredCharset(charset)) {
    if (SwitchesToJis(bytes) && platform::AppendCharsetAsUtf8("ISO-2022-JP", bytes, out))
      return out;
    if (IsPlainUtf8(bytes)) return std::string(bytes);
    return CodePageAsUtf8(bytes);
  }
  // When the conversion fails, `out` is left behind and the answer is built from `bytes` again, so
  // no half-converted text can reach the caller.
  if (platform::AppendCharsetAsUtf8(charset, bytes, out)) return out;
  if (IsPlainUtf8(bytes)) return std::string(bytes);
  return CodePageAsUtf8(bytes);
}

std::string HeaderValueAsUtf8(std::string_view rawValue, std::string_view fallbackCharset) {
  std::string out;
  std::size_t at = 0;
  // Where the text after the last encoded word begins; blanks alone between
  // two words are dropped.
  bool afterWord = false;
  std::size_t plainFrom = 0;
  const auto flushPlain = [&](std::size_t to, bool beforeWord) {
    std::string_view plain = rawValue.substr(plainFrom, to - plainFrom);
    if (afterWord && beforeWord && plain.find_first_not_of(" \t") == std::string_view::npos)
      return;
    out += TextAsUtf8(plain, fallbackCharset);
  };
  while (at < rawValue.size()) {
    const std::size_t start = rawValue.find("=?", at);
    if (start == std::string_view::npos) break;
    const std::size_t charsetEnd = rawValue.find('?', start + 2);
    if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= rawValue.size() ||
        rawValue[charsetEnd + 2] != '?') {
      // Only the "=?" is skipped, so a real encoded word that starts soon after this false one is
      // still found.
      at = start + 2;
      continue;
    }
    // The search starts behind the second "?" because Q text may begin with "=": in
    // "=?utf-8?Q?=C3=B6?=" a search from that "?" at index 9 would take "?=" there for the end.
    const std::size_t end = rawValue.find("?=", charsetEnd + 3);
    if (end == std::string_view::npos) break;
    const std::string_view charset = rawValue.substr(start + 2, charsetEnd - start - 2);
    const std::string_view inner = rawValue.substr(charsetEnd + 1, end - charsetEnd - 1);
    std::string bytes;
    try {
      bytes = DecodeEncodedWordInner(inner);
    } catch (const std::exception&) {
      // `plainFrom` stays where it is, so the undecodable word becomes part of the next plain run
      // and is written out as it stands.
      at = end + 2;
      continue;
    }
    flushPlain(start, true);
    std::string decoded;
    if (!platform::AppendCharsetAsUtf8(charset, bytes, decoded)) decoded = TextAsUtf8(bytes, "");
    out += decoded;
    at = end + 2;
    plainFrom = at;
    afterWord = true;
  }
  // With `beforeWord` false, blanks after the last word are kept.
  flushPlain(rawValue.size(), false);
  return out;
}

}  // namespace halvorn
