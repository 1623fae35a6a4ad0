/*
 * Turns a tool's argv into option values checked against a ToolOption table, and renders the same
 * table as usage text. ReadToolCommandLine drives both: ParseToolArguments fills a ToolArguments
 * map or returns the first error, and ToolUsage builds the listing. The outcome then goes to
 * stderr, to stdout or back to the caller.
 */
#include "corvane/tools/tool_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "corvane/base/version.h"

namespace corvane {

const std::vector<ToolOption> kConnectionOptions = {
    {"config", "path", "config file whose listen_addr names the server (default \"./config.ini\")"},
    {"host", "host", "server host (overrides config)"},
    {"port", "port", "server port (overrides config)"},
    {"tls", "", "connect with TLS, checking the server against the system's CAs"},
    {"tls-ca", "file", "check the server's certificate against this CA (implies -tls)"},
    {"tls-cert", "file", "present this client certificate (implies -tls)"},
    {"tls-key", "file", "the client certificate's key (implies -tls)"},
    {"tls-insecure", "", "TLS without checking the server's certificate (unsafe)"},
    {"user", "name",
     "authenticate as this user, asking for the password (read without echo on a terminal, "
     "else the first input line)"},
};

std::string ToolArguments::Get(std::string_view name, std::string_view fallback) const {
  auto it = values.find(name);
  // A flag given on the command line maps to "", so this returns "" rather than the fallback; the
  // fallback is used only when the name is absent.
  return it == values.end() ? std::string(fallback) : it->second;
}

Result<ToolArguments> ParseToolArguments(const std::vector<std::string_view>& args,
                                         const std::vector<ToolOption>& table) {
  ToolArguments parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" and anything not starting with a dash land here, so positional arguments are
    // rejected.
    if (arg.size() < 2 || arg[0] != '-') {
      return Status::InvalidArgument(fmt::format("unexpected argument: {}", arg));
    }
    std::string_view name = arg.substr(1);
    // Only one extra dash is stripped: "--port" becomes "port", while "---x" leaves "-x" and fails
    // below, as do "--" (now empty) and "-=x".
    if (name[0] == '-') name.remove_prefix(1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Status::InvalidArgument(fmt::format("bad option syntax: {}", arg));
    }
    std::string_view value;
    bool has_value = false;
    // "--port=9000" splits into name "port" and value "9000"; "-port=" gives an explicitly empty
    // value, which still counts as having one.
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    // Help and version end parsing at once, so later arguments, even bad ones, are never checked;
    // written with "=value" they fall through to the table lookup instead.
    if (!has_value && (name == "h" || name == "help")) {
      parsed.help = true;
      return parsed;
    }
    if (!has_value && name == "version") {
      parsed.version = true;
      return parsed;
    }
    auto option = std::find_if(table.begin(), table.end(),
                               [&](const ToolOption& o) { return o.name == name; });
    if (option == table.end()) {
      return Status::InvalidArgument(fmt::format("unknown option: -{}", name));
    }
    if (option->value_name.empty()) {
      if (has_value) return Status::InvalidArgument(fmt::format("-{} takes no value", name));
    } else if (!has_value) {
      if (i + 1 == args.size()) {
        return Status::InvalidArgument(fmt::format("option needs a value: -{}", name));
      }
      // The next argument is taken as the value whatever it looks like, so "-port -host" sets port
      // to "-host".
      value = args[++i];
    }
    // A repeated option overwrites its earlier value, so the last one wins.
    parsed.values[std::string(name)] = std::string(value);
  }
  return parsed;
}

std::string ToolUsage(std::string_view synopsis, const std::vector<ToolOption>& table) {
  std::vector<std::pair<std::string, std::string_view>> lines;
  for (const ToolOption& o : table) {
    std::string left = fmt::format("-{}", o.name);
    if (!o.value_name.empty()) left += fmt::format(" <{}>", o.value_name);
    lines.emplace_back(std::move(left), o.usage);
  }
  lines.emplace_back("-h, -help", "show this list");
  lines.emplace_back("-version", "print the version");
  size_t width = 0;
  for (const auto& [left, usage] : lines) width = std::max(width, left.size());
  std::string out = fmt::format("Usage: {}\n", synopsis);
  for (const auto& [left, usage] : lines) {
    out += fmt::format("  {:<{}}  {}\n", left, width, usage);
  }
  return out;
}

std::optional<ToolArguments> ReadToolCommandLine(std::string_view program,
                                                 const std::vector<ToolOption>& table, int argc,
                                                 char** argv, int* exit_status) {
  constexpr int kBadCommandLineStatus = 2;
  // Builds string_views over argv[1..argc), so argc must be at least 1.
  Result<ToolArguments> args = ParseToolArguments({argv + 1, argv + argc}, table);
  // This cross-option rule is checked only after a successful parse, and its error is printed the
  // same way as a parse error.
  if (args.Ok() && args->Has("collection") && !args->Has("database")) {
    args = Status::InvalidArgument("-collection needs -database");
  }
  const std::string usage = ToolUsage(fmt::format("{} [options]", program), table);
  if (!args.Ok()) {
    std::cerr << program << ": " << args.GetStatus().Message() << '\n' << usage;
    *exit_status = kBadCommandLineStatus;
    return std::nullopt;
  }
  if (args->help || args->version) {
    // At most one of help and version is set, because parsing stops at the first of them.
    std::cout << (args->help ? usage : fmt::format("{} version {}\n", program, kVersion));
    *exit_status = 0;
    return std::nullopt;
  }
  return std::move(*args);
}

}  // namespace corvane
