// halvorn-classify --fit: the weights of a network-backed test fitted to
// input files, by the fit the program itself retrains that test with
// (network_fit.h, the class's FitSettings). scripts/train-defaults.sh makes
// the shipped weights with it.
//
//   halvorn-classify --fit CLASS HAM_INPUTS SPAM_INPUTS OUT [--report FILE]
//
// HAM_INPUTS and SPAM_INPUTS hold one message per line, its inputs separated
// by blanks (as --inputs CLASS prints them). OUT gets the weight text, one
// line; the fit's figures go to standard error, and are appended to FILE
// with --report.
#pragma once

namespace halvorn {

// Runs the command on the arguments after "--fit". Exit status: 0 done, 1 a
// file could not be read or written or the fit could not run, 2 a bad
// command line.
int RunFitCommand(int argc, char** argv);

}  // namespace halvorn
