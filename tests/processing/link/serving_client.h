// Driving the local link server from its tests: the Qt application object it
// needs, and an outside client command run on a thread while the test's own
// thread runs the event loop that serves it.
#pragma once

#include <QCoreApplication>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/time/clock.h"
#include "support/test_support.h"

namespace halvorn::test {

inline QCoreApplication* ServingApp() {
  static int argc = 1;
  static char name[] = "processing_http_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                              : new QCoreApplication(argc, argv);
  return app;
}

// Runs the command on a thread, `input` on its standard input, while this
// thread runs the event loop (and `eachTurn`, when given, after each turn of
// it); answers its result once it has ended and the loop has settled. The
// loop serves for as long as the command runs (its own time-out ends it): a
// loop that stopped after a fixed time left a slow client's last requests
// unanswered on a loaded machine.
inline CommandResult RunWhileServing(
    const std::vector<std::string>& argv,
    const std::function<void(std::int64_t elapsedMs)>& eachTurn = {},
    const std::string& input = {}) {
  ServingApp();
  std::atomic<bool> done{false};
  CommandResult result;
  std::thread client([&] {
    result = RunCommand(argv, input);
    done = true;
  });
  const std::int64_t start = SteadyMilliseconds();
  while (!done) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (eachTurn) eachTurn(SteadyMilliseconds() - start);
  }
  client.join();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return result;
}

}  // namespace halvorn::test
