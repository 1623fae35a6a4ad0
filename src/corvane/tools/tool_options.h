// The command line of the operator tools (corvane-dump, corvane-restore).
//
// The shell's style: options take one or two leading dashes and their value
// either after "=" or as the next argument ("-port 9000", "--port=9000");
// flags take no value. Every tool shares the connection options (-config,
// -host, -port, the shell's TLS options, -user); each adds its own. Arguments that are
// not options are errors: the tools take none.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/status.h"

namespace corvane {

struct ToolOption {
  std::string_view name;        // without the dash
  std::string_view value_name;  // shown in the usage; empty for a flag
  std::string_view usage;
};

// The options every tool takes, first in its table.
extern const std::vector<ToolOption> kConnectionOptions;

struct ToolArguments {
  std::map<std::string, std::string, std::less<>> values;  // option name -> value; flags map to ""
  bool help = false;                                       // -h or -help
  bool version = false;                                    // -version

  bool Has(std::string_view name) const { return values.contains(name); }
  // The value of `name`, or `fallback` when it was not given.
  std::string Get(std::string_view name, std::string_view fallback = "") const;
};

// Reads the arguments after the program name against `table`. Errors:
// "unknown option: -x", "option needs a value: -port", "-drop takes no
// value", "bad option syntax: ---x", "unexpected argument: x".
Result<ToolArguments> ParseToolArguments(const std::vector<std::string_view>& args,
                                         const std::vector<ToolOption>& table);

// "Usage: <synopsis>\n" and one line per option of `table`, then -h and -version.
std::string ToolUsage(std::string_view synopsis, const std::vector<ToolOption>& table);

// The front of every tool's main: parses argv against `table` (whose
// -collection needs -database), prints "<program>: <error>" and the usage
// on stderr for a bad command line, answers -h and -version on stdout.
// Returns the arguments to go on with, or nothing with *exit_status set
// (2 for a bad command line, 0 after -h or -version).
std::optional<ToolArguments> ReadToolCommandLine(std::string_view program,
                                                 const std::vector<ToolOption>& table, int argc,
                                                 char** argv, int* exit_status);

}  // namespace corvane
