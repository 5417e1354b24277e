// halvorn-classify: judges message files as the program does, and teaches
// the filter from folders of ham and spam, without a window or servers.
//
//   halvorn-classify [--data DIR] [--network] [--explain] [--detail N]
//                    [--mbox] [--codes] [--summary] [-v] PATH...
//   halvorn-classify [--data DIR] [--from-scratch] [--rounds N] [--mbox]
//                    --learn-ham PATH... --learn-spam PATH...
//
// A PATH is a message file, "-" for standard input, or a folder read
// recursively (a Maildir's "tmp" left out); --mbox reads the files as mbox.
// --data DIR is the data folder (as HALVORN_HOME; default the program's).
//
// Judging prints one line per message: "spam", "ham" or "error", the
// commercial spam %, the bulk % and the danger %, and the path, separated by
// tabs. It uses the folder's rules file, lists and dictionaries (or the
// shipped defaults), runs the black and white check on each message alone
// (no subscription inferred from other messages, no first-run grace, the
// lists never written), the analysis the incoming thread runs before its
// rules and every test of the enabled rules, and performs no action. A
// whitelisted message is ham, a blacklisted one spam, with the figures of
// their X-Quor- headers; any other is spam when the built-in test's
// commercial spam % is above the built-in protection action's SpamThreshold
// (76 by default). Network tests are off unless --network. --explain adds
// the tests' explanations up to the detail level (default 5), then at every
// level the check's lines, the verdict's rule and the built-in network's
// output with the inputs that moved it most; --codes the built-in test's
// result code instead of the tests' explanations,
// --summary a last line of counts, messages per CPU-second, peak memory, the
// messages the protection action as set would hold for a phrase and those
// whose rule program ran out of a time budget; -v
// writes the log to standard error. Judging works on a copy of the folder's
// settings: the data folder stays as it was. Exit status: 0 no spam, 1 some
// spam, 2 an error.
//
// Learning does, per message, what a user's categorisation does: judge it,
// keep the tests' result codes and categorise it personal (9) / commercial
// spam (8); then --rounds N (default 10) rounds of the networks' training,
// and saves the dictionaries, the training sets and the rules file. It
// refuses while the program runs on the folder, and holds the program off
// meanwhile. --from-scratch starts from empty dictionaries. Exit status: 0
// done, 2 an error.
//
// The trained defaults are made with the tool form (scripts/train-defaults.sh):
//
//   halvorn-classify --data DIR [--from-scratch] [--chain-length N]
//                    [--learn-ham PATH...] [--learn-spam PATH...]
//                    [--judge PATH...] [--write-seeds DIR]
//                    [--inputs CLASS PATH...]
//   halvorn-classify --fit CLASS HAM_INPUTS SPAM_INPUTS OUT [--report FILE]
//
// (--fit: classify_fit.h). The first is chosen by any of --judge, --inputs, --write-seeds and --chain-length.
// There --from-scratch starts the global dictionaries empty (the folder must
// hold no dictionary and no seed yet), with --chain-length N (1 to 5,
// default 1) as their chain length. The actions run in the order given, each
// over its paths (a folder stands for its files, sorted by name):
//   --learn-ham / --learn-spam  learn each message as a user's categorisation
//       of it does: judge it with the folder's rules (else the default rule
//       set), then categorise it personal (9) / commercial spam (8);
//   --judge  judge each message as the program does and print
//       "<P>\t<relevant>\t<path>": the built-in test's Bayesian probability
//       ("-1" for too little text) and relevant features;
//   --write-seeds DIR  write both dictionaries in their compact form as
//       "SpamBayesianDictionary.seed" and "PersBayesianDictionary.seed";
//   --inputs CLASS  judge each message with a new network-backed test of
//       that class (default settings), after the analysis the incoming
//       thread runs before its rules, and print the network's inputs for
//       it, one line per message, separated by blanks.
// These runs are offline and repeatable: network tests off, the clock at
// 1 Jan 2003 UTC, and the rule programs' time budget never running out.
// The dictionaries are saved at the end. The random draws start from a fixed
// seed, so the same files in the same order give the same dictionaries.
// Exit codes: 0 done, 1 a message or file could not be read or written, 2 a
// bad command line or data folder.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "classify/bayes/bayesian_dictionary.h"
#include "classify/bayes/bayesian_seeds.h"
#include "classify/bayes/bayesian_tests.h"
#include "classify/framework/test_list.h"
#include "classify/network_tests/nn_test.h"
#include "classify/network_tests/spam_assassin_test.h"
#include "classify/quorvantis_test.h"
#include "classify/test_factory.h"
#include "foundation/crypto/random_source.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/file_stamp.h"
#include "foundation/files/install_folders.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/numbers.h"
#include "foundation/time/clock.h"
#include "lists/network_tests.h"
#include "message/email_msg.h"
#include "message/msg_category.h"
#include "platform/single_instance.h"
#include "processing/default_rule_set.h"
#include "programs/classify/classify_fit.h"
#include "programs/classify/classify_judge.h"

namespace {

using namespace halvorn;

// The random source's seed: the ring draws of the dictionaries depend on it.
constexpr std::uint64_t kRandomSeed = 20021217;

enum class TActionKind { LearnHam, LearnSpam, Judge, WriteSeeds, Inputs };

struct TAction {
  TActionKind Kind;
  std::vector<std::string> Paths;
  std::string ClassName;  // --inputs
};

struct TOptions {
  std::string Data;
  bool FromScratch = false;
  int ChainLength = 0;
  std::vector<TAction> Actions;
  // The tool form: --judge, --inputs, --write-seeds or --chain-length seen.
  bool Tool = false;
  TJudgeOptions Judging;
};

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: halvorn-classify [--data DIR] [--network] [--explain] [--detail N]\n"
               "                        [--mbox] [--codes] [--summary] [-v] PATH...\n"
               "       halvorn-classify [--data DIR] [--from-scratch] [--rounds N] [--mbox]\n"
               "                        --learn-ham PATH... --learn-spam PATH...\n"
               "       halvorn-classify --data DIR [--from-scratch] [--chain-length N]\n"
               "                        [--learn-ham PATH...] [--learn-spam PATH...]\n"
               "                        [--judge PATH...] [--write-seeds DIR]\n"
               "                        [--inputs CLASS PATH...]\n"
               "       halvorn-classify --fit CLASS HAM_INPUTS SPAM_INPUTS OUT [--report FILE]\n");
}

// --help: the usage, then what the output, the verdict and the exit status
// mean.
void PrintHelp() {
  PrintUsage(stdout);
  std::fputs(
      "\n"
      "Judging prints one line per message, its columns separated by tabs:\n"
      "  1 verdict        \"spam\", \"ham\", or \"error\" (not read or not judged)\n"
      "  2 spam %         the commercial spam percentage (0-100)\n"
      "  3 bulk %         the bulk percentage (0-100)\n"
      "  4 danger %       the danger of its attachments and header (0-100)\n"
      "  5 path           the file; \"-\" for standard input; \"FILE:N\" for the\n"
      "                   N-th message of an mbox\n"
      "An error line has \"-\" in columns 2 to 4.\n"
      "\n"
      "The verdict. Each message first goes through the black and white check\n"
      "against the data folder's lists, as the program's incoming mail does: a\n"
      "whitelisted message is ham and a blacklisted one spam, with the\n"
      "percentages the program would write into its X-Quor- headers. The check\n"
      "takes each message alone, in the order given: it never infers a\n"
      "subscription to a mailing list from other messages, has no first-run\n"
      "grace period, and never writes the lists. Any other message is spam when\n"
      "its commercial spam % is above the built-in protection action's\n"
      "SpamThreshold (76 unless the rules file sets another), else ham. The\n"
      "percentages are always those of the X-Quor- headers, which the program\n"
      "holds by: the built-in test's joined with those the other tests added\n"
      "and pulled towards 50 by the program's curve (90 becomes 76).\n"
      "\n"
      "--explain adds, below each line, the tests' explanations up to the detail\n"
      "level (--detail, default 5), then at every level the verdict's reasons:\n"
      "the black and white check's lines, the verdict and its rule, and the\n"
      "built-in test's network output (0 to 1; the commercial spam % is it\n"
      "times 100, curved) with the inputs that moved it most, as \"name = value:\n"
      "contribution\", where the contribution is how far the output falls (or,\n"
      "when negative, rises) when that input alone is taken away. A decile\n"
      "input's name is followed by the probabilities it stands for: \"Bayesian\n"
      "prob 20%-30% (15-25 %)\" is set by a Bayesian probability of 15 to 25 %.\n"
      "--codes prints the built-in test's result code instead of the tests'\n"
      "explanations; --summary ends with a line of counts, messages per\n"
      "CPU-second and peak memory; --network lets the network tests ask their\n"
      "servers (off by default); -v writes the log to standard error.\n"
      "Judging works on a throw-away copy of the data folder's settings: the\n"
      "folder is never written.\n"
      "\n"
      "Learning (--learn-ham, --learn-spam) teaches each message as the user's\n"
      "categorisation of it does, trains the networks (--rounds, default 10)\n"
      "and saves the dictionaries, training sets and rules file; it refuses\n"
      "while the program runs on the data folder.\n"
      "\n"
      "Exit status when judging: 0 every message ham, 1 some message spam, 2 an\n"
      "error (a message not read or judged, a bad data folder or command line).\n"
      "When learning: 0 done, 2 an error. The tool form (--judge, --inputs,\n"
      "--write-seeds, --chain-length): 0 done, 1 a message or file could not be\n"
      "read or written, 2 a bad command line or data folder.\n",
      stdout);
}

void PrintErrorRecords(const std::string& service, const std::string& text, std::uint8_t,
                       bool error) {
  if (error) std::fprintf(stderr, "halvorn-classify: %s: %s\n", service.c_str(), text.c_str());
}

// The switch of the judging options the argument names; null for none.
bool* JudgingSwitch(TJudgeOptions& options, const std::string& arg) {
  const std::pair<const char*, bool TJudgeOptions::*> switches[] = {
      {"--network", &TJudgeOptions::Network}, {"--explain", &TJudgeOptions::Explain},
      {"--codes", &TJudgeOptions::Codes},     {"--summary", &TJudgeOptions::Summary},
      {"--mbox", &TJudgeOptions::Mbox},       {"-v", &TJudgeOptions::Verbose}};
  for (const auto& [name, member] : switches)
    if (arg == name) return &(options.*member);
  return nullptr;
}

// False (with a message) for a bad command line.
bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto takesValue = [&](std::string& value) {
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    std::string value;
    if (arg == "--data") {
      if (!takesValue(options.Data)) return false;
    } else if (arg == "--from-scratch") {
      options.FromScratch = true;
    } else if (arg == "--chain-length") {
      std::int32_t length = 0;
      if (!takesValue(value) || !TryStrToInt(value, length) || length < 1 ||
          length > kBayesMaxChainLength) {
        std::fprintf(stderr, "halvorn-classify: --chain-length takes 1 to 5\n");
        return false;
      }
      options.ChainLength = length;
    } else if (arg == "--learn-ham" || arg == "--learn-spam" || arg == "--judge") {
      TAction action{arg == "--learn-ham"    ? TActionKind::LearnHam
                     : arg == "--learn-spam" ? TActionKind::LearnSpam
                                             : TActionKind::Judge,
                     {},
                     {}};
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
        action.Paths.push_back(argv[++i]);
      options.Actions.push_back(std::move(action));
    } else if (arg == "--inputs") {
      TAction action{TActionKind::Inputs, {}, {}};
      if (!takesValue(action.ClassName)) return false;
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
        action.Paths.push_back(argv[++i]);
      options.Actions.push_back(std::move(action));
    } else if (arg == "--write-seeds") {
      if (!takesValue(value)) return false;
      options.Actions.push_back({TActionKind::WriteSeeds, {value}, {}});
    } else if (bool* flag = JudgingSwitch(options.Judging, arg)) {
      *flag = true;
    } else if (arg == "--detail" || arg == "--rounds") {
      std::int32_t number = 0;
      if (!takesValue(value) || !TryStrToInt(value, number) || number < 0 ||
          number > (arg == "--detail" ? 255 : 100000)) {
        std::fprintf(stderr, "halvorn-classify: %s takes a number (%s)\n", arg.c_str(),
                     arg == "--detail" ? "0 to 255" : "0 to 100000");
        return false;
      }
      (arg == "--detail" ? options.Judging.Detail : options.Judging.Rounds) = number;
    } else if (arg == "--help" || arg == "-h") {
      PrintHelp();
      std::exit(0);
    } else if (arg.rfind("--", 0) == 0 || (arg.size() > 1 && arg[0] == '-')) {
      std::fprintf(stderr, "halvorn-classify: unknown option '%s'\n", arg.c_str());
      return false;
    } else {
      options.Judging.Judge.push_back(arg);
    }
  }
  for (const TAction& action : options.Actions)
    options.Tool = options.Tool || action.Kind == TActionKind::Judge ||
                   action.Kind == TActionKind::Inputs || action.Kind == TActionKind::WriteSeeds;
  options.Tool = options.Tool || options.ChainLength != 0;
  if (!options.Tool) {
    options.Judging.Data = options.Data;
    options.Judging.FromScratch = options.FromScratch;
    for (const TAction& action : options.Actions) {
      auto& to = action.Kind == TActionKind::LearnHam ? options.Judging.LearnHam
                                                      : options.Judging.LearnSpam;
      to.insert(to.end(), action.Paths.begin(), action.Paths.end());
    }
    const bool learning = !options.Judging.LearnHam.empty() || !options.Judging.LearnSpam.empty();
    if (learning == !options.Judging.Judge.empty()) {
      std::fprintf(stderr, "halvorn-classify: give paths to judge, or --learn-ham / --learn-spam\n");
      return false;
    }
    return true;
  }
  if (!options.Judging.Judge.empty()) {
    std::fprintf(stderr, "halvorn-classify: paths to judge go with --judge here\n");
    return false;
  }
  if (options.Data.empty()) {
    std::fprintf(stderr, "halvorn-classify: --data DIR is needed\n");
    return false;
  }
  if (options.ChainLength != 0 && !options.FromScratch) {
    std::fprintf(stderr, "halvorn-classify: --chain-length goes with --from-scratch\n");
    return false;
  }
  return true;
}

// The message files a path stands for: a folder's regular files sorted by
// name, else the path itself.
std::vector<std::string> MessageFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
      files.push_back(path);
      continue;
    }
    std::vector<std::string> inFolder;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
      if (entry.is_regular_file()) inFolder.push_back(entry.path().string());
    std::sort(inFolder.begin(), inFolder.end());
    files.insert(files.end(), inFolder.begin(), inFolder.end());
  }
  return files;
}

// The message of a file (an mbox "From " first line taken off); null when
// it cannot be read.
TEmailMsgRef LoadMessage(const std::string& path) {
  std::string bytes;
  const std::string error = ReadFileBytes(path, kMaxMessageBytes, bytes, "message file");
  if (!error.empty()) {
    std::fprintf(stderr, "halvorn-classify: %s\n", error.c_str());
    return nullptr;
  }
  if (bytes.rfind("From ", 0) == 0) {
    const std::size_t end = bytes.find('\n');
    bytes.erase(0, end == std::string::npos ? bytes.size() : end + 1);
  }
  TEmailMsgRef msg = TEmailMsg::CreateContentOnly();
  msg->LoadFromStream(bytes);
  return msg;
}

int WriteSeeds(const std::string& folder) {
  int failures = 0;
  const std::pair<TBayesianDictionaryRef, const char*> seeds[] = {
      {SpamBayesianDictionary(), "SpamBayesianDictionary.seed"},
      {PersonalBayesianDictionary(), "PersBayesianDictionary.seed"}};
  for (const auto& [dictionary, name] : seeds) {
    const std::string error =
        WriteFileAtomically(folder + "/" + name, CompactBayesianImage(dictionary->Image()), 0644);
    if (!error.empty()) {
      std::fprintf(stderr, "halvorn-classify: %s\n", error.c_str());
      ++failures;
    }
  }
  return failures;
}

// --inputs: one line of network inputs per message, each judged as the
// program judges it (the analysis before the rules, Preprocess, Evaluate).
// Counts the failures.
int PrintInputs(const TAction& action, TRuleSetSession& session) {
  std::shared_ptr<TTest> made = CreateTestFromClassName(action.ClassName);
  auto* test = dynamic_cast<TNNTest*>(made.get());
  if (test == nullptr) {
    std::fprintf(stderr, "halvorn-classify: %s is no network-backed test class\n",
                 action.ClassName.c_str());
    return 1;
  }
  if (TSpamAssassinTest* rules = RuleSetOf(test))
    rules->SetProgramClock([] { return std::int64_t{0}; });
  int failures = 0;
  for (const std::string& file : MessageFiles(action.Paths)) {
    TEmailMsgRef msg = LoadMessage(file);
    if (!msg) {
      ++failures;
      continue;
    }
    session.Analyze(*msg);
    test->Preprocess(*msg);
    test->Evaluate(*msg, nullptr);
    const TVectorFloat inputs = test->BuildNNInputs(test->GetResultCode(msg->GetContentId()));
    std::string line;
    for (double input : inputs) {
      if (!line.empty()) line += ' ';
      line += FloatToText(input);
    }
    std::printf("%s\n", line.c_str());
  }
  return failures;
}

int RunClassify(const TOptions& options) {
  if (options.FromScratch) {
    const std::string conflict = FromScratchConflict();
    if (!conflict.empty()) {
      std::fprintf(stderr, "halvorn-classify: --from-scratch needs a folder without %s\n",
                   conflict.c_str());
      return 2;
    }
  }
  // Offline and on a fixed clock, so that the same files give the same
  // dictionaries and inputs on any machine.
  TScopedNetworkTests offline(false);
  ScopedClockForTests clock(EncodeDateTime(2003, 1, 1), 0);
  TRuleSetSession session(options.FromScratch, options.ChainLength);
  session.StopRuleBudgets();
  // The defaults are trained from a folder of no lists: no black and white
  // check, so that nothing but the messages decides what is learned.
  session.SetBlackWhiteCheck(false);
  // --judge prints what the built-in test's Bayesian sub-test found: the
  // features it judges are those it learns.
  TBayesianTest* bayes = nullptr;
  if (auto* builtIn = dynamic_cast<TQuorvantisTest*>(FindGlobalTest(kDefaultTestName).get()))
    bayes = dynamic_cast<TBayesianTest*>(&builtIn->SubTest(TQuorvantisTest::stBayesian));
  int failures = 0;
  for (const TAction& action : options.Actions) {
    if (action.Kind == TActionKind::WriteSeeds) {
      failures += WriteSeeds(action.Paths.front());
      continue;
    }
    if (action.Kind == TActionKind::Inputs) {
      failures += PrintInputs(action, session);
      continue;
    }
    for (const std::string& file : MessageFiles(action.Paths)) {
      TEmailMsgRef msg = LoadMessage(file);
      if (!msg) {
        ++failures;
        continue;
      }
      if (action.Kind == TActionKind::Judge) {
        if (bayes == nullptr) {
          std::fprintf(stderr, "halvorn-classify: the rules have no built-in test to judge with\n");
          return 2;
        }
        session.Judge(*msg);
        std::printf("%s\t%d\t%s\n", FloatToText(static_cast<double>(bayes->Probability())).c_str(),
                    bayes->RelevantCount(), file.c_str());
        continue;
      }
      session.Learn(*msg, action.Kind == TActionKind::LearnSpam ? Mc_CommercialSpam : Mc_Personal);
    }
  }
  std::fflush(stdout);
  const int unsaved = static_cast<int>(SpamBayesianDictionary()->IsChanged()) +
                      static_cast<int>(PersonalBayesianDictionary()->IsChanged());
  if (SaveChangedBayesianDictionaries() < unsaved) ++failures;
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Large buffers (a large message's text and lists) in mappings of their
  // own, given back when freed. By default the allocator raises this bound
  // after the first such buffer goes, and the later ones then leave holes
  // in the heap that the peak memory keeps. Ordinary mail needs no buffer
  // of that size; its heap is kept, not given back and taken again for
  // every message.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  if (argc > 1 && std::string(argv[1]) == "--fit") return RunFitCommand(argc - 2, argv + 2);
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    PrintUsage(stderr);
    return 2;
  }
  if (!options.Tool) {
    try {
      return RunJudgeOrLearn(options.Judging);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "halvorn-classify: %s\n", failure.what());
      return 2;
    }
  }
  std::error_code error;
  const std::filesystem::path data = std::filesystem::absolute(options.Data, error);
  if (error || !CreateFolderTree(data.string())) {
    std::fprintf(stderr, "halvorn-classify: cannot use the data folder %s\n",
                 options.Data.c_str());
    return 2;
  }
  ::setenv("HALVORN_HOME", data.c_str(), 1);
  ResetFolderCachesForTests();
  // The tool form saves the dictionaries at its end, whatever it did.
  const auto guard = TakeDataFolder(data.string());
  if (!guard) return 2;
  SetLogReceiver(PrintErrorRecords);
  SeedRandomForThisThread(kRandomSeed);
  try {
    return RunClassify(options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "halvorn-classify: %s\n", failure.what());
    return 1;
  }
}
