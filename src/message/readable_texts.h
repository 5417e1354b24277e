// Texts of mail made readable for people: header values and body text in
// UTF-8, whatever charset the sender wrote them in. The window shows them,
// the log records them, and the HTML alternative of a plain text is made of
// them.
//
// The header's own decoded values (TEmailHeader::GetValue) keep each
// encoded word's bytes in its charset, as the tests and checksums read
// them; these are for reading only.
//
// Every function is pure and may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>

namespace halvorn {

// Whether a charset name says the text is plain ASCII or names none (empty,
// "us-ascii", "default"): its 8-bit bytes, if any, are the sender's
// guesswork.
bool IsUndeclaredCharset(std::string_view charset);

// Whether the bytes are text a reader takes as it stands in UTF-8: ASCII
// without the escape byte of the ISO 2022 charsets, or valid UTF-8.
bool IsPlainUtf8(std::string_view bytes);

// Text for HTML of any charset (a notice written in us-ascii): < > " & as
// entities and, when the text is plain UTF-8 (IsPlainUtf8), each character
// past ASCII as "&#" + its code point + ";", so "j\xc3\xb6rg" shows as
// "j&#246;rg"; other text escaped byte by byte as HtmlEscape escapes it.
std::string Utf8HtmlEscaped(std::string_view text);

// The bytes in `charset` as UTF-8 (platform/charsets.h). ASCII stays as it
// is. An undeclared charset (IsUndeclaredCharset) reads ISO-2022-JP when
// the bytes switch to it (the escapes ESC "$B", ESC "$@"), valid UTF-8 as
// such and anything else as windows-1252; so does a charset that cannot be
// read, as the program's code page. Never fails.
std::string TextAsUtf8(std::string_view bytes, std::string_view charset);

// A raw header value (unfolded) as UTF-8: each encoded word ("=?charset?B?
// ...?=" or Q, RFC 2047; a language after "*" ignored) decoded in its own
// charset, the blanks between two adjacent words dropped; every other run
// as TextAsUtf8 with `fallbackCharset` (the message's body charset, which a
// sender that wrote 8-bit bytes into a header used). A word that does not
// decode stays as written. Never fails.
std::string HeaderValueAsUtf8(std::string_view rawValue, std::string_view fallbackCharset);

}  // namespace halvorn
