/*
 * Walks the arguments once, each pass taking one flag, and for -config without '=' also the
 * argument after it. Help and version end the walk at once, and every error prints its message and
 * the usage text to standard error.
 */
#include "options.h"

#include <cstdio>
#include <string_view>

namespace corvane {

namespace {

void PrintUsage(const std::string& program) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -config string\n"
               "    \tconfig file path (default \"%s\")\n"
               "  -h, -help\n"
               "    \tprint this list and exit\n"
               "  -version\n"
               "    \tprint the version and exit\n",
               program.c_str(), std::string(kDefaultConfigPath).c_str());
}

ParseOutcome Fail(const std::string& program, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  PrintUsage(program);
  return ParseOutcome::kFailure;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& program,
                              CommandLine* options) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return Fail(program, "unexpected argument: " + args[i + 1]);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      return Fail(program, "unexpected argument: " + std::string(arg));
    }
    // One or two dashes are stripped; a third dash, an empty name, or a name that starts with '='
    // (as in "-=x") is bad syntax.
    size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, "bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    // The split is at the first '=', so "-config=a=b" sets the path to "a=b", and "-config=" sets
    // an empty path.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help ignores any value given with '='.
    if (name == "h" || name == "help") {
      PrintUsage(program);
      return ParseOutcome::kHelp;
    }
    if (name == "version") {
      if (has_value) return Fail(program, "flag takes no value: -version");
      return ParseOutcome::kVersion;
    }
    if (name != "config") {
      return Fail(program, "flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail(program, "flag needs an argument: -config");
      // The next argument is taken as the value even when it looks like a flag: "-config -version"
      // sets the path to "-version".
      value = args[++i];
    }
    // A repeated -config replaces the earlier one, so the last one wins.
    options->config_path = std::string(value);
  }
  return ParseOutcome::kRun;
}

}  // namespace corvane
