// The Qt application object of a benchmark program: the servers, the window
// messages and the main-thread hooks need one, and a program has one only.
#pragma once

#include <QCoreApplication>

#include <string>

namespace halvorn::bench {

// The program's QCoreApplication, made on the first call (with `name` as
// its program name) and kept until the program ends; later calls answer the
// same one whatever name they give. Call it on the main thread, before
// anything asks Qt for the application.
inline QCoreApplication* BenchApplication(const char* name) {
  static std::string programName = name;
  static int argc = 1;
  static char* argv[] = {programName.data(), nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return app;
}

}  // namespace halvorn::bench
