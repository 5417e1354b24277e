// The helper programs of a benchmark. A client run while this thread
// handles its events: the server under test lives on it, so the thread
// cannot block on the child; it sleeps in its event loop as the program's
// main thread does, waking for its events and a short timer. The child's
// standard output and error are collected together. A server (aiosmtpd)
// that says its port first.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace halvorn::bench {

struct TPipedRun {
  bool Started = false;
  int ExitCode = -1;
  std::string Output;  // or why it did not start
};

// How often the wait wakes without an event of its own, to read the child's
// output and ask whether it is over.
constexpr int kPipedWakeMs = 5;

// Runs argv (with `options`' working folder and environment). The wait ends
// once `over` answers true (empty: once the child has ended), or the child
// failed, or at `limit`; `tick` runs at every turn of the wait (at least
// every kPipedWakeMs). Then the child is given until `limit` to end, and
// stopped if it has not. Between turns the thread blocks in its event loop
// rather than spinning, so it leaves the processors to the child and to the
// threads under test.
inline TPipedRun RunPipedChild(const std::vector<std::string>& argv, test::ChildOptions options,
                               std::chrono::minutes limit, const std::function<bool()>& over = {},
                               const std::function<void()>& tick = {}) {
  TPipedRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  test::ChildProcess child;
  options.StdoutFd = out[1];
  options.StderrFd = out[1];
  run.Started = child.Start(argv, options);
  close(out[1]);
  if (!run.Started) {
    close(out[0]);
    run.Output = child.Error();
    return run;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  auto drain = [&] {
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0)
      run.Output.append(buffer, static_cast<std::size_t>(got));
  };
  QTimer wake;
  wake.start(kPipedWakeMs);
  auto turn = [&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    drain();
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && (over ? !over() : child.Running())) {
    turn();
    if (tick) tick();
    if (!child.Running() && child.ExitCode() != 0) break;
  }
  while (child.Running() && std::chrono::steady_clock::now() < deadline) turn();
  if (child.Running()) child.Stop(0);
  drain();
  close(out[0]);
  run.ExitCode = child.ExitCode();
  return run;
}

// Starts a server that prints "PORT n" once it listens and answers n; 0 when
// it did not start or said something else (`error` says why, with what it
// printed).
inline int StartPortServer(test::ChildProcess& child, const std::vector<std::string>& argv,
                           std::string& error) {
  const std::string first = test::StartAndReadFirstLine(child, argv, {}, error);
  int port = 0;
  if (std::sscanf(first.c_str(), "PORT %d", &port) == 1 && port > 0) return port;
  error += first;
  return 0;
}

}  // namespace halvorn::bench
