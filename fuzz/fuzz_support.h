// What the fuzz targets share:
//   Check          the check of what a target was promised: a broken promise
//                  ends the run (abort), naming the file and line of the
//                  check, which the fuzzer and the seed replay report as a
//                  finding;
//   ScratchFolder  a folder of the run's own for the files a target saves;
//   WriteWholeFile the bytes as a file (replacing one), for a target whose
//                  reader reads files.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace halvorn_fuzz {

inline void Check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%d: the property checked there failed\n", file, line);
  std::abort();
}

// A new folder under TMPDIR (or /tmp) whose name starts with `prefix`, made
// at the first call for the prefix; later calls answer the same folder.
inline const std::string& ScratchFolder(const std::string& prefix) {
  static std::map<std::string, std::string> folders;
  std::string& folder = folders[prefix];
  if (folder.empty()) {
    const char* temp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temp != nullptr && *temp == '/' ? temp : "/tmp") + "/" + prefix + "-XXXXXX";
    Check(::mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
  }
  return folder;
}

// Writes the bytes as the file at `path`, replacing it; a failure ends the
// run (the target's own set-up broke).
inline void WriteWholeFile(const std::string& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  Check(file != nullptr);
  Check(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
  Check(std::fclose(file) == 0);
}

}  // namespace halvorn_fuzz
