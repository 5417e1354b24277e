// Random texts that name accounts and temporary files and fill unique paths.
// They draw from the calling thread's random source, so every function here
// may be called from any thread at once.
#pragma once

#include <string>

namespace halvorn {

// n characters, each a letter (A-Z, a-z) or a digit, drawn uniformly from
// those 62. An n below 1 gives an empty text.
std::string RandomPrintable(int n);
// RandomPrintable's kind of text appended to `out`, for a caller that draws
// many (a unique name for every message): five characters come from one
// 64-bit draw of the thread's generator, read as a fraction whose base-62
// digits they are (each digit off uniform by under 2^-30), so the texts are
// not those RandomPrintable gives after the same seed.
void AppendRandomPrintable(int n, std::string& out);

// n characters, each with a code drawn uniformly from 33 to 127 (95 values,
// the last of them code 127). An n below 1 gives an empty text.
std::string RandomVisibleChars(int n);

}  // namespace halvorn
