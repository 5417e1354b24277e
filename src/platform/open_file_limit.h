// How many files the program may hold open at once (RLIMIT_NOFILE).
//
// A desktop session starts programs with a soft limit of 1 024 descriptors
// and a much higher hard one. The program's local servers accept
// connections of other users of this machine; each holds a descriptor, and
// a program out of descriptors cannot open the message files its reader
// asks for. So the program takes the whole of what the system lets it, and
// the servers keep other users' connections to a small share of it.
#pragma once

#include <cstdint>
#include <string>

namespace halvorn::platform {

// Raises the soft limit of open files to the hard limit. Answers the soft
// limit in force afterwards (the old one when it could not be raised, with
// `error` saying why; 0 when it cannot be read). Call once at start-up,
// before other threads open files.
std::uint64_t RaiseOpenFileLimit(std::string& error);

}  // namespace halvorn::platform
