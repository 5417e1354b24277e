// halvorn-classify's judging and learning with the rule set, as the program
// does it: the analysis before the rules, then every test of the enabled
// rules, the verdict of the built-in test. See classify_main.cpp for the
// command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace halvorn {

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

// Judges (without --learn-*) or learns. Answers the exit status: 0 no spam
// judged, 1 some spam, 2 an error (a message that could not be read or
// judged, a refused data folder, a failed save).
int RunJudgeOrLearn(const TJudgeOptions& options);

// A dictionary or seed file of the data folder (HALVORN_HOME) that keeps a
// run from starting from scratch; empty when there is none.
std::string FromScratchConflict();

}  // namespace halvorn
