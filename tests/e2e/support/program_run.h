// RunProgram: runs a program to its end for a test, bounded in time.
#pragma once

#include <string>
#include <vector>

namespace corvane::e2e {

// The outcome of RunProgram.
struct ProgramRun {
  int status = -1;  // exit status; -1 after a signal or a time-out
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with `input` on standard input, to its
// end or for at most 30 seconds.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input);

}  // namespace corvane::e2e
