/*
 * Builds, recognises and deletes the desktop entry that starts the program at log-on. The text
 * builder and the recogniser share one quoting function, so an entry is recognised by comparing
 * escaped text, without undoing any escapes. A change to the quoting or to the trailing
 * "-Minimize" therefore makes entries written earlier go unrecognised.
 */
#include "platform/autostart_entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace halvorn::platform {

std::string QuoteExecArgument(const std::string& argument) {
  // The Exec line's own quoting first.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then its field codes ("%%" is a "%") and the string escape of the file.
  std::string text;
  // This pass must come second, because it also doubles the backslashes the first pass added: "$"
  // becomes "\$" and then "\\$", and a single backslash ends up as four.
  for (char c : quoted) {
    if (c == '%') text += "%%";
    else if (c == '\\') text += "\\\\";
    else text += c;
  }
  return text;
}

std::string AutostartEntryText(const std::string& programPath, const std::string& home) {
  std::string exec;
  if (!home.empty()) exec = "env " + QuoteExecArgument("HALVORN_HOME=" + home) + " ";
  exec += QuoteExecArgument(programPath) + " -Minimize";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Halvorn\n"
         "Comment=E-mail protection, started in the tray at log-on\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartEntryNamesProgram(const std::string& path, const std::string& programPath) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string named = QuoteExecArgument(programPath) + " -Minimize";
  bool inMainGroup = false;
  bool hidden = false;
  bool names = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Other groups can hold Exec lines of their own, which must not replace the one read from
      // the main group.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    if (line.rfind("Hidden=", 0) == 0) hidden = line.substr(7) == "true";
    if (line.rfind("Exec=", 0) == 0) {
      const std::string exec = line.substr(5);
      // Only the end is compared, so the entry matches with or without the "env" prefix, whatever
      // home it names.
      names = exec.size() >= named.size() &&
              exec.compare(exec.size() - named.size(), named.size(), named) == 0;
    }
  }
  return names && !hidden;
}

std::string RemoveAutostartEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return "cannot delete " + path + ": " + std::strerror(errno);
}

}  // namespace halvorn::platform
