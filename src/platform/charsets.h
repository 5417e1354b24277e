// Text in a named character set turned into UTF-8, through the C library's
// converters (iconv): the charsets mail declares (ISO-2022-JP, Shift_JIS,
// EUC-KR, Big5, KOI8-R, the ISO-8859 and Windows code pages, UTF-8 and the
// rest the C library knows), under their MIME names.
//
// Every function is pure and may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>

namespace halvorn::platform {

// The bytes read in `charset` (a MIME charset name, any case; a few names
// mail programs write are taken as the charset they mean: "Shift_JIS" as
// Microsoft's code page 932, whose ASCII half is ASCII, "ks_c_5601-1987" as
// code page 949, "x-sjis" and "shift-jis" as Shift_JIS) appended to `utf8`
// as UTF-8. A byte sequence the charset does not allow, or one cut off at
// the end, gives U+FFFD and the reading goes on after its first byte. False,
// with `utf8` unchanged, when the charset is not one the C library can read.
bool AppendCharsetAsUtf8(std::string_view charset, std::string_view bytes, std::string& utf8);

// Whether AppendCharsetAsUtf8 can read the charset.
bool CanReadCharset(std::string_view charset);

}  // namespace halvorn::platform
