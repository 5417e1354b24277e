/*
 * Gives tests scratch folders, whole-file access, load-aware deadlines, child commands with
 * captured output and access to a mail corpus on disk. The Python helpers build a script file or a
 * command line and go through RunCommand, which waits by PatientDeadline, so a busy machine
 * stretches its time-out. ScopedEnv changes the environment of the whole process, so overlapping
 * objects for one name must end in reverse order.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/child_process.h"

namespace halvorn::test {

// The pattern is built by a function called in the delegation, because mkdtemp does not create
// parents: "tmp" has to exist before the other constructor runs.
TempFolder::TempFolder() : TempFolder([] {
  std::filesystem::path root = HALVORN_TEST_SCRATCH_DIR;
  std::filesystem::create_directories(root / "tmp");
  return (root / "tmp" / "t-XXXXXX").string();
}()) {}

TempFolder::TempFolder(std::string pattern) {
  // mkdtemp replaces the X's in place, so after success the pattern itself is the new folder's
  // path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  FPath = pattern;
}

TempFolder::~TempFolder() {
  // The error code overload reports a failed removal here instead of throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

std::string TempFolder::Sub(const std::string& name) const {
  return FPath + "/" + name;
}

std::string DataPath(const std::string& name) {
  return std::string(HALVORN_TEST_DATA_DIR) + "/" + name;
}

std::string ReadmeListing(const std::string& line) {
  const std::vector<std::string> lines = OutputLines(ReadFileBytes(DataPath("../../README.md")));
  // Empty lines count as inside, so a listing with gaps stays whole. The loops below then trim the
  // empty lines at both edges; they stop at `at` at the latest, which is never empty because of
  // its indent.
  const auto inBlock = [&](std::size_t i) {
    return lines[i].empty() || lines[i].rfind("    ", 0) == 0;
  };
  std::size_t at = 0;
  while (at < lines.size() && lines[at] != "    " + line) ++at;
  if (at == lines.size()) return {};
  std::size_t first = at;
  while (first > 0 && inBlock(first - 1)) --first;
  while (lines[first].empty()) ++first;
  std::size_t last = at;
  while (last + 1 < lines.size() && inBlock(last + 1)) ++last;
  while (lines[last].empty()) --last;
  std::string block;
  for (std::size_t i = first; i <= last; ++i)
    block += (lines[i].empty() ? "" : lines[i].substr(4)) + "\n";
  return block;
}

std::string OutputFolder(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(HALVORN_TEST_SCRATCH_DIR) / "output" / name;
  std::filesystem::create_directories(folder);
  return folder.string();
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

namespace {

// The share of a core a runnable task has now: the cores over the runnable
// tasks (this one among them), at most 1; 1 where /proc/loadavg cannot be read.
double CoreShareNow() {
  // Read once per process; the lower bound of 1 also covers sysconf answering -1.
  static const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  long running = 0;
  char slash = 0;
  // The fourth field has the form "16/900", so reading a number and then a character leaves 16 in
  // `running`. With 8 cores the share is then 8/16 = 0.5.
  if (!(in >> one >> five >> fifteen >> running >> slash) || running <= 0) return 1.0;
  return std::min(1.0, static_cast<double>(cores) / static_cast<double>(running));
}

}  // namespace

PatientDeadline::PatientDeadline(int timeoutMs)
    : FStart(std::chrono::steady_clock::now()), FLast(FStart),
      FBudgetMs(std::max(0, timeoutMs)) {}

// Each call charges the time since the previous call at the load seen now, so it changes the
// state. With a budget of 1000 ms and a steady share of 0.5, a stretch of 200 ms counts as 100 and
// the budget lasts about 2000 ms; at 8000 ms of wall time it ends whatever the load. A budget of 0
// has passed at the first call.
bool PatientDeadline::Passed() {
  const auto now = std::chrono::steady_clock::now();
  const double stretchMs = std::chrono::duration<double, std::milli>(now - FLast).count();
  FLast = now;
  FCountedMs += stretchMs * CoreShareNow();
  const double wallMs = std::chrono::duration<double, std::milli>(now - FStart).count();
  return FCountedMs >= FBudgetMs || wallMs >= FBudgetMs * kPatienceStretch;
}

int PatientDeadline::LeftMs() {
  if (Passed()) return 0;
  // At least 1 while time remains: a leftover of 0.4 ms would otherwise be cut to 0, which callers
  // take as passed.
  return static_cast<int>(std::max(1.0, FBudgetMs - FCountedMs));
}

double PatientDeadline::WaitedSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input,
                         int timeoutMs) {
  CommandResult result;
  int inPipe[2];
  int outPipe[2];
  // Close-on-exec keeps these ends out of programs started meanwhile; a stray copy of a write end
  // would hold back the end of file from its reader.
  if (pipe2(inPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return result;
  }
  ChildProcess child;
  ChildOptions options;
  options.StdinFd = inPipe[0];
  options.StdoutFd = outPipe[1];
  options.OwnProcessGroup = true;  // a time-out ends whatever it started too
  const bool started = child.Start(argv, options);
  // The parent must drop the child's ends. A write end of the output kept here would keep read()
  // from ever seeing the end, and a read end of the input kept here would leave the feeder blocked
  // on a full pipe after the command is gone.
  close(inPipe[0]);
  close(outPipe[1]);
  if (!started) {
    close(inPipe[1]);
    close(outPipe[0]);
    result.Output = child.Error();
    return result;
  }
  // Feed the input from another thread so a command that writes a lot before
  // reading everything cannot dead-lock against us. SIGPIPE is blocked there:
  // a command that ends without reading its input must not end the test.
  std::thread feeder([fd = inPipe[1], &input] {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // With SIGPIPE blocked, a command that stopped reading shows up as a failed write (EPIPE),
      // and the rest of the input is dropped.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // This close is what gives the command the end of its input.
    close(fd);
  });
  // Read until the output ends; a child that has ended while something it
  // started still holds the output open counts as ended once what it wrote
  // has been read.
  PatientDeadline deadline(timeoutMs);
  char buffer[65536];
  bool childEnded = false;
  for (;;) {
    const int left = deadline.LeftMs();
    if (left <= 0) {
      result.TimedOut = true;
      break;
    }
    pollfd ready{outPipe[0], POLLIN, 0};
    // Waits are cut to 100 ms so that the load and the child's state are looked at often. Once the
    // child has ended, only what is already in the pipe is drained.
    const int wait = childEnded ? 0 : std::min(left, 100);
    const int polled = poll(&ready, 1, wait);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      // The exit is noticed only after an empty poll, and one more poll follows before leaving, so
      // bytes written between that poll and the exit are still collected.
      if (childEnded) break;
      childEnded = !child.Running();
      continue;
    }
    const ssize_t n = read(outPipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.Output.append(buffer, static_cast<std::size_t>(n));
  }
  // The end of the output does not prove an exit, since a command may close its output and run on;
  // the wait uses the budget that is left.
  if (!result.TimedOut) result.TimedOut = !child.Wait(deadline.LeftMs());
  if (result.TimedOut) child.Stop(0);
  // Whatever the command left running in its group goes with it.
  ::kill(-child.Pid(), SIGKILL);
  close(outPipe[0]);
  // Joined only after the group was killed: a feeder blocked on a full pipe wakes when the last
  // reader is gone.
  feeder.join();
  result.ExitCode = result.TimedOut ? -1 : child.ExitCode();
  return result;
}

std::string HexOf(std::string_view bytes, bool upper) {
  const char* kDigits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not become negative indexes: 0xAF gives digits 10 and
  // 15.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string WithoutLinkNonces(const std::string& text) {
  static const std::regex nonce("name=\"LinkNonce\" value=\"[0-9a-f]{32}\"");
  return std::regex_replace(text, nonce, "name=\"LinkNonce\" value=\"N\"");
}

std::string BytesFromHex(std::string_view hex) {
  // "7f0" gives the single byte 0x7F. A pair that does not start with a number makes std::stoi
  // throw.
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string PythonPath() {
  const char* p = std::getenv("HALVORN_PYTHON");
  return p && *p ? p : "/usr/bin/python3";
}

CommandResult RunPython(const std::string& script, const std::string& input) {
  // The script goes into a file so that standard input stays free for `input`; the folder lives
  // until the blocking run has returned.
  TempFolder dir;
  std::string path = dir.Sub("script.py");
  WriteFileBytes(path, script);
  return RunCommand({PythonPath(), path}, input);
}

std::vector<std::string> PythonModuleCommand(const std::string& module, const std::string& alias,
                                             const std::string& body,
                                             const std::vector<std::string>& arguments) {
  // With -c, Python puts "-c" in sys.argv[0], so the data folder is sys.argv[1] and the caller's
  // arguments start at 2. The body follows the import at top level and must not be indented.
  std::vector<std::string> argv = {PythonPath(), "-c",
                                   "import sys\nsys.path.insert(0, sys.argv[1])\nimport " + module +
                                       " as " + alias + "\n" + body,
                                   DataPath("")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

CommandResult RunPythonModule(const std::string& module, const std::string& alias,
                              const std::string& body, const std::string& input,
                              const std::vector<std::string>& arguments) {
  return RunCommand(PythonModuleCommand(module, alias, body, arguments), input, 120000);
}

std::string HtmlPartOf(const std::string& message) {
  const CommandResult html = RunPython(R"PY(
import email, sys
message = email.message_from_bytes(sys.stdin.buffer.read())
for part in message.walk():
    if part.get_content_type() == "text/html":
        sys.stdout.buffer.write(part.get_payload(decode=True))
        break
)PY",
                                       message);
  // A failed script and a message without such a part both answer empty.
  return html.ExitCode == 0 ? html.Output : std::string();
}

std::vector<std::string> OutputLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  // Splits at LF only, so a CR stays on its line; an unfinished last line counts too.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::map<std::string, std::string> OutputValues(const std::string& output) {
  std::map<std::string, std::string> values;
  for (const std::string& line : OutputLines(output)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string CorpusDir() {
  const char* dir = std::getenv("HALVORN_CORPUS_DIR");
  // Without the ".complete" marker the corpus counts as absent, so a partly unpacked one is not
  // used.
  if (!dir || !*dir || !std::filesystem::exists(std::string(dir) + "/.complete")) return {};
  return dir;
}

namespace {

std::vector<std::string> MessageFilesUnder(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code error;
  if (dir.empty() || !std::filesystem::is_directory(dir, error)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".eml")
      files.push_back(entry.path().string());
  // Directory order is unspecified; sorting makes CorpusSample pick the same files on every run.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::vector<std::string> CorpusFiles() {
  return MessageFilesUnder(CorpusDir());
}

std::vector<std::string> CorpusFiles(const std::string& group) {
  const std::string dir = CorpusDir();
  // An empty group would otherwise take in the whole corpus, and a slash would reach below or
  // beside the group folders.
  if (dir.empty() || group.empty() || group.find('/') != std::string::npos) return {};
  return MessageFilesUnder(dir + "/" + group);
}

bool FullCorpus() {
  const char* full = std::getenv("HALVORN_FULL_CORPUS");
  return full != nullptr && *full != '\0';
}

std::vector<std::string> CorpusSample(std::size_t step) {
  std::vector<std::string> files = CorpusFiles();
  // This also keeps a step of 0 from looping forever below. With 25 files and step 10, files 0, 10
  // and 20 are taken.
  if (FullCorpus() || step <= 1) return files;
  std::vector<std::string> sample;
  for (std::size_t i = 0; i < files.size(); i += step) sample.push_back(files[i]);
  return sample;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : FName(name) {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The flag
  // tells a variable set to nothing from one that was not set.
  if (const char* old = std::getenv(name.c_str())) {
    FHadOld = true;
    FOld = old;
  }
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (FHadOld)
    setenv(FName.c_str(), FOld.c_str(), 1);
  else
    unsetenv(FName.c_str());
}

}  // namespace halvorn::test
