// The shell program's command line (the server address it gives:
// client/server_address.h).
//
// Options take one or two leading dashes and their value either after "="
// or as the next argument ("-port 9000", "--port=9000"). Parsing stops at
// "--", at "-" or at the first argument that is not an option; later
// arguments are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/client/tls_client.h"

namespace corvane {

struct ShellOptions {
  std::string config_path = "./config.ini";
  std::string host;  // empty: from the configuration
  int64_t port = 0;  // 0: from the configuration
  std::string user;  // -user: authenticate as this user, asking for the password
  // -tls, -tls-ca FILE, -tls-cert FILE, -tls-key FILE, -tls-insecure; any
  // of the others turns -tls on.
  TlsOptions tls;
  bool config_given = false;  // -config was given (its file is then not created)
  bool help = false;          // -h or -help was given
  bool version = false;       // -version was given
};

// Reads the arguments after the program name. Errors name the offending
// option: "unknown option: -x", "option needs a value: -port",
// "invalid value \"abc\" for option -port", "bad option syntax: ---x".
Result<ShellOptions> ParseShellOptions(const std::vector<std::string_view>& args);

// The option list with the usage texts, one option per line.
std::string ShellOptionsUsage();

}  // namespace corvane
