#include "support/x_server.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/test_support.h"

namespace halvorn::test {

std::string StartXvfb(ChildProcess& server, const std::string& folder, const std::string& screen,
                      std::string& error) {
  const std::string numberPath = folder + "/display-number.txt";
  ChildOptions options;
  options.StdoutFd = ::open(numberPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (options.StdoutFd < 0) {
    error = "cannot write " + numberPath;
    return {};
  }
  const bool started = server.Start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset",
                                     "-screen", "0", screen},
                                    options);
  ::close(options.StdoutFd);
  if (!started) {
    error = "Xvfb cannot start: " + server.Error();
    return {};
  }
  const auto numbered = [&] { return ReadFileBytes(numberPath).find('\n') != std::string::npos; };
  if (!Eventually([&] { return numbered() || !server.Running(); }, 60000) || !numbered()) {
    error = "Xvfb does not start";
    return {};
  }
  std::string number = ReadFileBytes(numberPath);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r' || number.back() == ' '))
    number.pop_back();
  const std::string display = ":" + number;
  if (!Eventually([&] { return RunCommand({"xprop", "-root", "-display", display}).ExitCode == 0; },
                  20000)) {
    error = "Xvfb does not answer";
    return {};
  }
  return display;
}

std::string StartOpenbox(ChildProcess& manager, const std::string& folder) {
  const std::string mark = folder + "/openbox-started";
  ::unlink(mark.c_str());
  // openbox splits the command as a shell would, quotes included.
  std::string quoted = "'";
  for (const char c : mark) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  if (!manager.Start({"openbox", "--startup", "touch " + quoted}))
    return "openbox cannot start: " + manager.Error();
  if (!Eventually([&] { return ::access(mark.c_str(), F_OK) == 0 || !manager.Running(); }, 60000) ||
      !manager.Running())
    return "openbox does not start";
  return {};
}

}  // namespace halvorn::test
