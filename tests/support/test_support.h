// Helpers shared by the tests: throw-away folders, fixture paths and a way to
// ask outside reference programs (Python's standard library, coreutils).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvorn::test {

// A fresh empty folder under the build tree's scratch folder, removed with
// everything in it when the object goes. Not copyable.
class TempFolder {
 public:
  TempFolder();
  // Under /tmp with a short name ("/tmp/hv-XXXXXX", mode 0700): for Unix
  // sockets, whose names must fit in 107 bytes wherever the build tree lies.
  static TempFolder ForSockets() { return TempFolder("/tmp/hv-XXXXXX"); }
  // Under the given existing folder (the benchmarks' data folders on tmpfs).
  static std::unique_ptr<TempFolder> Under(const std::string& folder) {
    return std::unique_ptr<TempFolder>(new TempFolder(folder + "/t-XXXXXX"));
  }
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return FPath; }
  // Path + "/" + name.
  std::string Sub(const std::string& name) const;

 private:
  // Made from a mkdtemp pattern whose parent folder exists.
  explicit TempFolder(std::string pattern);

  std::string FPath;
};

// The fixture file tests/data/<name>.
std::string DataPath(const std::string& name);

// The README's listing (an indented block) that holds the line `line`
// (given without its four-space indent), as a user copies it: un-indented,
// LF line ends. Empty when the README has no such line.
std::string ReadmeListing(const std::string& line);

// A folder for files a person reviews after the run, such as screenshots:
// the build tree's test-scratch/output/<name>, created. It outlives the test;
// the test command empties test-scratch before each run.
std::string OutputFolder(const std::string& name);

// Reads a whole file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
// Writes a whole file, replacing it; false on failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes);

// The result of RunCommand.
struct CommandResult {
  int ExitCode = -1;      // -1 when the command could not be started or timed out
  std::string Output;     // what it wrote to standard output (or why it did not start)
  bool TimedOut = false;  // it was stopped at the time-out
};

// The time-out RunCommand gives a command unless told otherwise: well below
// CTest's, so a hanging oracle fails its test with what it wrote so far.
inline constexpr int kCommandTimeOutMs = 300000;

// Runs argv[0] (looked up on PATH) with the arguments, feeding `input` to its
// standard input and collecting its standard output. Blocks until the command
// ends, or stops it (and whatever it started) after `timeoutMs`.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         int timeoutMs = kCommandTimeOutMs);

// The bytes as hexadecimal digits, two per byte, lower-case unless `upper`
// (for handing binary data to outside oracles and for readable failure
// messages).
std::string HexOf(std::string_view bytes, bool upper = false);
// The bytes that pairs of hexadecimal digits stand for; a last lone digit is
// ignored.
std::string BytesFromHex(std::string_view hex);

// `count` bytes of any value from the generator (the same bytes for the
// same seed), for inputs handed to an outside oracle.
inline std::string RandomBytes(std::mt19937& random, std::size_t count) {
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// The text with the value of each hidden "LinkNonce" field (32 hexadecimal
// digits, fresh for every form the program writes) written "N", so that a
// page compares with its expected text.
std::string WithoutLinkNonces(const std::string& text);

// Debian's interpreter, where the apt-installed modules live.
std::string PythonPath();

// Runs a Python script given as text with /usr/bin/python3.
CommandResult RunPython(const std::string& script, const std::string& input = {});

// Runs the Python body with the module tests/data/<module>.py imported as
// `alias` (and sys), the input on its standard input and the arguments as
// sys.argv[2:]; for the transcriptions tests compare with.
CommandResult RunPythonModule(const std::string& module, const std::string& alias,
                              const std::string& body, const std::string& input = {},
                              const std::vector<std::string>& arguments = {});
// The command RunPythonModule runs, for a caller that runs it its own way
// (on a thread while it serves the script's requests).
std::vector<std::string> PythonModuleCommand(const std::string& module, const std::string& alias,
                                             const std::string& body,
                                             const std::vector<std::string>& arguments = {});

// The first text/html part of a message, decoded, as Python's email module
// reads it; empty when there is none.
std::string HtmlPartOf(const std::string& message);

// The lines of a command's output, each without its line end.
std::vector<std::string> OutputLines(const std::string& output);

// The output's "name=value" lines (the value is all after the first "="),
// by name: a later line wins; a line without "=" is passed over.
std::map<std::string, std::string> OutputValues(const std::string& output);

// The unpacked mail corpus (one .eml file per message in a folder per group:
// easy-ham-1, easy-ham-2, hard-ham-1, spam-1, spam-2), or empty when the test
// setup could not fetch it. Tests that need it call GTEST_SKIP() then.
std::string CorpusDir();

// Every message file of the corpus, sorted; empty without the corpus.
std::vector<std::string> CorpusFiles();
// The message files of one group ("easy-ham-1", ...), sorted; empty without
// the corpus or for an unknown group.
std::vector<std::string> CorpusFiles(const std::string& group);
// The corpus files the corpus-wide checks read: every `step`-th file, or all
// of them when HALVORN_FULL_CORPUS is set (the sanitizer build takes minutes
// for the whole corpus).
std::vector<std::string> CorpusSample(std::size_t step = 10);
// Whether HALVORN_FULL_CORPUS asks for the whole corpus.
bool FullCorpus();

// A time-out for a wait on another process or thread, counted in the time
// the machine could give the work waited for rather than on the wall: each
// stretch of wall time counts as the share of a core a runnable task had
// then (the cores over the runnable tasks of /proc/loadavg, at most one).
// On a quiet machine it lasts as long as asked; where other work takes most
// of the cores it lasts longer, up to kPatienceStretch times as long, so a
// hung peer still fails its test. Read it often (each poll): a reading counts
// the stretch since the last one at the share seen now.
class PatientDeadline {
 public:
  static constexpr int kPatienceStretch = 8;
  explicit PatientDeadline(int timeoutMs);
  // True once the budget is spent (or the stretch's wall-clock limit passed).
  bool Passed();
  // At most how many milliseconds the next wait may last (0 when passed):
  // the budget left, for a poll's time-out.
  int LeftMs();
  // Wall-clock seconds since the deadline was set, for a failure message.
  double WaitedSeconds() const;

 private:
  std::chrono::steady_clock::time_point FStart;
  std::chrono::steady_clock::time_point FLast;
  double FBudgetMs;
  double FCountedMs = 0;
};

// Polls the condition every 5 ms until it holds (true) or `timeoutMs` of the
// machine's time (PatientDeadline) have passed (false); for outside processes
// and threads whose progress cannot be signalled to the test.
template <class F>
bool Eventually(F condition, int timeoutMs = 10000) {
  PatientDeadline deadline(timeoutMs);
  while (!condition()) {
    if (deadline.Passed()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Milliseconds since `start`, a reading of SteadyMilliseconds() (clock.h):
// both count the steady clock's milliseconds since its epoch.
inline std::int64_t ElapsedSince(std::int64_t start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() -
         start;
}

// Sets an environment variable for the rest of the test, restoring the old
// value (or its absence) when the object goes.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string FName;
  std::string FOld;
  bool FHadOld = false;
};

}  // namespace halvorn::test
