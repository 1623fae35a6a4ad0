/*
 * Turns the program's arguments into ShellOptions by scanning them left to right in
 * ParseShellOptions, which hands the -port value to ParsePort; ShellOptionsUsage gives the
 * matching option list. -h/-help and -version stop the scan at once and return what was gathered
 * so far. Every failure is an InvalidArgument status whose message names the option.
 */
#include "corvane/shell/options.h"

#include <fmt/format.h>

#include <charconv>

namespace corvane {

namespace {

// Accepts at most one leading '+' followed by decimal digits that fill the rest of the value and
// fit in int64_t: "+9000" gives 9000, while "", "+", "++1", "90x" and a value too big for int64_t
// are rejected with the original text quoted.
Status ParsePort(std::string_view value, int64_t* port) {
  std::string_view digits = value;
  // The '+' is stripped here because std::from_chars does not accept a plus sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t parsed = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // A second '+' left after stripping, no digits, overflow (ec set) or trailing characters (end
  // short of the view's end) all count as invalid.
  if (digits.empty() || digits.front() == '+' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return Status::InvalidArgument(fmt::format("invalid value \"{}\" for option -port", value));
  }
  *port = parsed;
  return Status::OK();
}

}  // namespace

Result<ShellOptions> ParseShellOptions(const std::vector<std::string_view>& args) {
  ShellOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // "-" alone, or any argument not starting with '-' such as "file.txt", ends parsing, and every
    // later argument is ignored.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option, or "-"
    std::string_view name = arg.substr(1);
    // "--port" is treated like "-port"; "--" alone ends the options.
    if (name[0] == '-') {
      if (name.size() == 1) break;  // "--" ends the options
      name.remove_prefix(1);
    }
    // After the dashes are removed, "---x" leaves "-x" and "-=1" leaves "=1", both rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Status::InvalidArgument(fmt::format("bad option syntax: {}", arg));
    }
    std::string_view value;
    bool has_value = false;
    // "--port=9000" gives name "port" and value "9000"; "-host=" gives an empty value that still
    // counts as given.
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    // Help is recognised even with an "=value" and returns before any later argument is looked at,
    // bad ones included.
    if (name == "h" || name == "help") {
      options.help = true;
      return options;
    }
    // "-version=x" is not taken here and so falls through to the unknown-option error below, as do
    // "-tls=1" and "-tls-insecure=1".
    if (name == "version" && !has_value) {
      options.version = true;
      return options;
    }
    if ((name == "tls" || name == "tls-insecure") && !has_value) {
      options.tls.enabled = true;
      if (name == "tls-insecure") options.tls.insecure = true;
      continue;
    }
    if (name != "config" && name != "host" && name != "port" && name != "user" &&
        name != "tls-ca" && name != "tls-cert" && name != "tls-key") {
      return Status::InvalidArgument(fmt::format("unknown option: -{}", name));
    }
    // The next argument is taken as the value even if it looks like an option: "-host -port" sets
    // host to "-port".
    if (!has_value) {
      if (i + 1 == args.size()) {
        return Status::InvalidArgument(fmt::format("option needs a value: -{}", name));
      }
      value = args[++i];
    }
    if (name == "config") {
      options.config_path = std::string(value);
      options.config_given = true;
    } else if (name == "host") {
      options.host = std::string(value);
    } else if (name == "user") {
      options.user = std::string(value);
    } else if (name.starts_with("tls-")) {
      options.tls.enabled = true;
      std::string& file = name == "tls-ca"     ? options.tls.ca_file
                          : name == "tls-cert" ? options.tls.cert_file
                                               : options.tls.key_file;
      file = std::string(value);
    } else {
      // Only "port" is left at this point. For every value option, a repeated option overwrites
      // the earlier value.
      CORVANE_RETURN_IF_ERROR(ParsePort(value, &options.port));
    }
  }
  return options;
}

std::string ShellOptionsUsage() {
  return "Usage: corvanecli [options]\n"
         "  -config <path>  config file path (default \"./config.ini\")\n"
         "  -host <host>    server host (overrides config)\n"
         "  -port <port>    server port (overrides config)\n"
         "  -user <name>    authenticate as this user; the password is asked for\n"
         "                  (read without echo on a terminal, else the first input line)\n"
         "  -tls            connect with TLS, checking the server against the system's CAs\n"
         "  -tls-ca <file>  check the server's certificate against this CA (implies -tls)\n"
         "  -tls-cert <file>, -tls-key <file>\n"
         "                  present this client certificate and key (implies -tls)\n"
         "  -tls-insecure   TLS without checking the server's certificate (unsafe)\n"
         "  -h, -help       show this list\n"
         "  -version        print the version\n";
}

}  // namespace corvane
