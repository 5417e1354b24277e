/*
 * Reads two files of example inputs, one for ham and one for spam, fits a test's network weights
 * to them and writes the result as one line of text. The test class is made first, since its
 * network's input count decides which lines the reader accepts and its settings steer the fit. Bad
 * arguments end with 2, later failures with 1.
 */
#include "programs/classify/classify_fit.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "classify/network_tests/nn_test.h"
#include "classify/networks/network_fit.h"
#include "classify/test_factory.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/file_helpers.h"

namespace halvorn {

namespace {

// A file of inputs is the fit's own tool output; larger than this it is no
// such file.
constexpr std::size_t kMaxInputsBytes = 1024u * 1024 * 1024;

// The examples of an inputs file, sparse; false (with a message) when it
// cannot be read or a line does not hold `inputs` numbers.
bool ReadExamples(const std::string& path, int inputs, std::vector<TSparseInputs>& examples) {
  std::string text;
  const std::string error = ReadFileBytes(path, kMaxInputsBytes, text, "inputs file");
  if (!error.empty()) {
    std::fprintf(stderr, "halvorn-classify: %s\n", error.c_str());
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // Blank lines are skipped but counted, so a reported number is the line's place in the file.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream values(line);
    TVectorFloat example;
    double value = 0;
    while (values >> value) example.push_back(value);
    // Reading must stop at the line's end, not at something that is no number: "0.5 ? 1" stops at
    // the "?" and is refused. Trailing blanks or a CR do no harm.
    if (!values.eof() || static_cast<int>(example.size()) != inputs) {
      std::fprintf(stderr, "halvorn-classify: %s line %d: not %d inputs\n", path.c_str(), number,
                   inputs);
      return false;
    }
    examples.push_back(SparseInputs(example));
  }
  return true;
}

}  // namespace

int RunFitCommand(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string report;
  // The option is recognised only after the four fixed arguments.
  if (args.size() == 6 && args[4] == "--report") {
    report = args[5];
    args.resize(4);
  }
  if (args.size() != 4) {
    std::fprintf(stderr,
                 "usage: halvorn-classify --fit CLASS HAM_INPUTS SPAM_INPUTS OUT [--report FILE]\n");
    return 2;
  }
  const std::shared_ptr<TTest> made = CreateTestFromClassName(args[0]);
  // Borrowed from made, which must outlive every use of test.
  auto* test = dynamic_cast<TNNTest*>(made.get());
  TNetworkFitSettings settings;
  if (test == nullptr || !test->FitSettings(settings)) {
    std::fprintf(stderr, "halvorn-classify: %s is no fitted network-backed test class\n",
                 args[0].c_str());
    return 2;
  }
  const int inputs = test->Net().GetInputCount();
  std::vector<TSparseInputs> ham, spam;
  if (!ReadExamples(args[1], inputs, ham) || !ReadExamples(args[2], inputs, spam)) return 1;
  const TNetworkFitResult fit = FitNetworkWeights(ham, spam, inputs, settings);
  std::string figures;
  for (const std::string& figure : fit.Figures) figures += figure + "\n";
  // Printed before the weights are checked, so a fit that yields none still shows its figures.
  std::fputs(figures.c_str(), stderr);
  if (fit.Weights.empty()) {
    std::fprintf(stderr, "halvorn-classify: the fit could not run (a class without examples?)\n");
    return 1;
  }
  std::string error = WriteFileAtomically(args[3], FittedWeightText(fit.Weights) + "\n", 0644);
  // Appended only once OUT is written; a failure here returns 1 with the new weights already in
  // place.
  if (error.empty() && !report.empty() && !AppendTextToFile(figures, report, false))
    error = "cannot append to " + report;
  if (!error.empty()) {
    std::fprintf(stderr, "halvorn-classify: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace halvorn
