// The server's command line: -config, -version, and -h/-help.
//
// Parsed like the usual single-dash flag syntax: "-config x", "--config x",
// "-config=x" and "--config=x"; "-h", "-help" (one or two dashes) ask for
// the usage text and "-version" for the version; "--" ends the options. The
// server takes no other arguments: a stray one ("corvane extra", or
// anything after "--") is a usage error rather than silently ignored.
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
  kVersion,  // -version: print the version to standard output, exit 0
  kFailure,  // error and usage printed to standard error: exit 2
};

// Parses argv[1..]; prints the usage text (and the error) on standard error
// when the outcome is not kRun.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& program,
                              CommandLine* options);

}  // namespace corvane
