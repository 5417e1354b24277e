// The desktop's autostart entry: a file "halvorn.desktop" in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart) that starts the program at
// log-on, minimised to the tray.
//
// The entry follows the Desktop Entry format: its Exec line quotes the
// program's path (and the HALVORN_HOME the program runs with, through
// "env") as that format asks, so a path holding blanks, "%", double quotes,
// backslashes or "$" starts exactly that file. The caller writes the text
// with the program's atomic file writer. Plain functions; safe from any
// thread.
#pragma once

#include <string>

namespace halvorn::platform {

// The entry's file name in the autostart folder.
inline constexpr const char* kAutostartEntryName = "halvorn.desktop";

// One argument of an Exec line as the file holds it: in double quotes, with
// '"', '`', '$' and '\' escaped by a backslash, '%' doubled, and then every
// backslash doubled by the file's own escape rule.
std::string QuoteExecArgument(const std::string& argument);

// The whole entry for the program: Exec= [env HALVORN_HOME=<home>]
// <program> -Minimize.
std::string AutostartEntryText(const std::string& programPath, const std::string& home);

// The entry at the path starts this program: the file exists, is not
// marked Hidden, and its Exec line names the program.
bool AutostartEntryNamesProgram(const std::string& path, const std::string& programPath);

// Deletes the entry; a missing file is no error. Answers an empty text, or
// why it failed.
std::string RemoveAutostartEntry(const std::string& path);

}  // namespace halvorn::platform
