// halvorn-classify's judging and learning with the rule set, as the program
// does it: the analysis before the rules, then every test of the enabled
// rules, the verdict of the built-in test. See classify_main.cpp for the
// command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "classify/network_tests/nn_test.h"

namespace halvorn {

namespace platform {
class SingleInstanceGuard;
}

class TDurabilityBatch;
class TEmailMsg;
class TFileExtensionList;
class TSpamAssassinTest;
class TTest;

// A message file larger than this is not mail the program takes in.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;

struct TJudgeOptions {
  std::string Data;  // the data folder; empty: the program's own
  bool Network = false;
  bool Explain = false;
  int Detail = 5;
  bool Mbox = false;
  bool Codes = false;
  bool Summary = false;
  bool Verbose = false;
  bool FromScratch = false;
  int Rounds = 10;
  std::vector<std::string> Judge;  // paths to judge ("-": standard input)
  std::vector<std::string> LearnHam;
  std::vector<std::string> LearnSpam;
};

// What judging one message found: the verdict and its figures.
struct TVerdict {
  // Spam when the black and white check blacklisted the message, ham when
  // it whitelisted it; otherwise spam when SpamPercent is above Threshold.
  bool Spam = false;
  // The commercial spam and bulk percentages the program writes into the
  // message's X-Quor- headers and holds by: the built-in test's joined
  // with those the other tests added and curved towards 50, or for a
  // whitelisted or blacklisted message what its verdict makes of them.
  int SpamPercent = 0;
  int BulkPercent = 0;
  int DangerPercent = 0;
  int Threshold = 0;  // the built-in protection action's SpamThreshold
  // The black and white check's verdict: 1 whitelisted, -1 blacklisted,
  // 0 neither (or no check).
  int Listed = 0;
  // The check's lines, as plain text, in the order it wrote them.
  std::vector<std::string> CheckLines;
  // The built-in protection action, as set, would hold the message for a
  // phrase of its banned lists.
  bool HeldForPhrase = false;
  std::string Code;  // the built-in test's result code
};

// The inputs of the built-in test's network that moved its output most for
// a judged message's result code (InputContributions), and that output; no
// inputs and -1 when the rules have no network-backed built-in test.
struct TNetworkReasons {
  double Output = -1;
  std::vector<TInputContribution> Inputs;
};

// The modules of a program without a window, the data folder's rules file
// (then the default rule) and the distinct tests of its enabled rules: what
// judging and learning need. The data folder is HALVORN_HOME, set before.
// One session per process at a time, used from the one thread that made it.
// Ending it ends the modules, which saves the dictionaries, and removes the
// side records of the messages it learned (they are not the user's mail).
class TRuleSetSession {
 public:
  // From scratch the dictionaries start empty, with the chain length (1 to
  // 5; 0 keeps theirs), and the built-in network from zero weights;
  // otherwise the shipped seeds are installed where the folder has none.
  // Throws std::runtime_error when the rules file cannot be read.
  TRuleSetSession(bool fromScratch, int chainLength);
  ~TRuleSetSession();
  TRuleSetSession(const TRuleSetSession&) = delete;
  TRuleSetSession& operator=(const TRuleSetSession&) = delete;

  const std::vector<std::shared_ptr<TTest>>& Tests() const { return FTests; }
  // The black and white check the incoming thread runs first (on unless
  // turned off), then the analysis it runs before its rules, then
  // Preprocess and Evaluate of every test; no action runs. The check runs
  // against the lists as the session found them, for each message alone:
  // what it changes in the lists and the known mailing lists for one
  // message (a merged list, an approval) is undone before the next, no
  // subscription is inferred from other messages, there is no first-run
  // grace, and nothing is saved. Errors of the message model reach the
  // caller.
  TVerdict Judge(TEmailMsg& msg);
  void SetBlackWhiteCheck(bool on) { FBlackWhiteCheck = on; }
  // The reasons of the built-in test's network for the verdict (`count`
  // inputs at most).
  TNetworkReasons NetworkReasons(const TVerdict& verdict, std::size_t count);
  // What a category link does: judges the message, stores the tests' result
  // codes in its side record and queues the category (9 or 8). With
  // `batch`, what the categorisation writes is staged there for the
  // caller's commit; without, it is durable when the call returns.
  TVerdict Learn(TEmailMsg& msg, std::uint8_t category, TDurabilityBatch* batch = nullptr);
  // The analysis the incoming thread runs before its rules, alone.
  void Analyze(TEmailMsg& msg);
  // For repeatable runs: the rule programs never run out of their time
  // budget, whatever the machine's load.
  void StopRuleBudgets();
  // Rounds of the networks' training, each what the idle incoming thread
  // does once; then says which network cannot train yet (too few vectors of
  // a kind), saves the rules file and the dictionaries. Answers the count of
  // failures (each said on standard error).
  int TrainAndSave(int rounds);
  // The messages whose rule program ran out of a time budget.
  std::int64_t RuleBudgetMessages() const;

 private:
  struct TPristineLists;
  // The check, with the lists put back as they were afterwards.
  void CheckBlackWhite(TEmailMsg& msg, TVerdict& verdict);

  std::vector<std::shared_ptr<TTest>> FTests;
  std::shared_ptr<TFileExtensionList> FExtensions;
  std::vector<std::int32_t> FLearnedKeys;
  bool FBlackWhiteCheck = true;
  // Copies of what the check may change, made at the first check.
  std::unique_ptr<TPristineLists> FPristine;
};

// The rule-set test a test runs: itself, or the built-in test's own; null
// for none.
TSpamAssassinTest* RuleSetOf(TTest* test);

// Judges (without --learn-*) or learns. Answers the exit status: 0 no spam
// judged, 1 some spam, 2 an error (a message that could not be read or
// judged, a refused data folder, a failed save).
int RunJudgeOrLearn(const TJudgeOptions& options);

// A dictionary or seed file of the data folder (HALVORN_HOME) that keeps a
// run from starting from scratch; empty when there is none.
std::string FromScratchConflict();

// Takes the single-instance guard of the data folder (HALVORN_HOME, set
// before), the one the program takes, for a run that writes the folder: the
// two never change it at once. Null, the refusal said on standard error,
// while the program (or another such run) holds it or it cannot be had.
// The caller keeps the answer for as long as it writes.
std::unique_ptr<platform::SingleInstanceGuard> TakeDataFolder(const std::string& folder);

}  // namespace halvorn
