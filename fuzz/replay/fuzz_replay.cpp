// Replays saved inputs through the fuzz targets without libFuzzer: the test
// build links every target's entry point into this one program (each under a
// name of its own, see fuzz/CMakeLists.txt), so the seed folders run in the
// sanitizer build the tests already make.
//
//   fuzz_replay TARGET PATH...
//
// runs every file named (and every file under each folder named, in name
// order) through TARGET once, in one process as libFuzzer replays them. A
// target that finds a fault aborts, which ends the run with its report; the
// exit code is 0 when every input passed, 1 when the target does not exist or
// no input was found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#define HALVORN_FUZZ_TARGET(stem, file) \
  extern "C" int LLVMFuzzerTestOneInput_##file(const std::uint8_t* data, std::size_t size);
#include "fuzz_replay_targets.inc"
#undef HALVORN_FUZZ_TARGET

namespace {

using TEntry = int (*)(const std::uint8_t*, std::size_t);

struct TTarget {
  const char* Name;
  TEntry Entry;
};

constexpr TTarget kTargets[] = {
#define HALVORN_FUZZ_TARGET(stem, file) {#stem, &LLVMFuzzerTestOneInput_##file},
#include "fuzz_replay_targets.inc"
#undef HALVORN_FUZZ_TARGET
};

std::vector<std::string> InputFiles(int count, char** paths) {
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    std::error_code error;
    if (!std::filesystem::is_directory(paths[i], error)) {
      files.emplace_back(paths[i]);
      continue;
    }
    std::vector<std::string> inside;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(paths[i], error))
      if (entry.is_regular_file()) inside.push_back(entry.path().string());
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay TARGET PATH...\n");
    return 1;
  }
  const TEntry* entry = nullptr;
  for (const TTarget& target : kTargets)
    if (std::strcmp(target.Name, argv[1]) == 0) entry = &target.Entry;
  if (entry == nullptr) {
    std::fprintf(stderr, "fuzz_replay: no target %s\n", argv[1]);
    return 1;
  }
  // The folders the targets may write in (their settings and saved
  // messages) exist before the first input, as they would for the program.
  for (const char* name : {"HALVORN_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"}) {
    std::error_code error;
    if (const char* folder = std::getenv(name); folder != nullptr && *folder != '\0')
      std::filesystem::create_directories(folder, error);
  }
  const std::vector<std::string> files = InputFiles(argc - 2, argv + 2);
  if (files.empty()) {
    std::fprintf(stderr, "fuzz_replay: %s has no inputs: add them to fuzz/seeds/%s/\n", argv[1],
                 argv[1]);
    return 1;
  }
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz_replay: cannot read %s\n", file.c_str());
      return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // A copy of its own, as libFuzzer hands it: reading past the end is a
    // finding.
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    std::fprintf(stderr, "fuzz_replay: %s\n", file.c_str());
    (*entry)(data.get(), bytes.size());
  }
  std::printf("fuzz_replay: %s: %zu inputs pass\n", argv[1], files.size());
  return 0;
}
