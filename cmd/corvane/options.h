// The server's command line: one option, -config.
//
// Parsed like the usual single-dash flag syntax: "-config x", "--config x",
// "-config=x" and "--config=x"; "-h", "-help" (one or two dashes) ask for
// the usage text; "--" or the first argument that is not an option ends the
// options (the rest are ignored).
#pragma once

#include <string>
#include <vector>

#include "corvane/config/config.h"

namespace corvane {

struct CommandLine {
  std::string config_path{kDefaultConfigPath};
};

enum class ParseOutcome {
  kRun,      // options parsed
  kHelp,     // usage printed to standard error: exit 0
  kFailure,  // error and usage printed to standard error: exit 2
};

// Parses argv[1..]; prints the usage text (and the error) on standard error
// when the outcome is not kRun.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args,
                                const std::string& program, CommandLine* options);

}  // namespace corvane
