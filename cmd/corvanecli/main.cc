// corvanecli: the interactive shell.
//
// Works out the server address (options -host/-port, else the
// configuration file's listen_addr), connects, and runs the shell loop on
// standard input: with line editing, history and Ctrl-C clearing the line
// on a terminal (and output taller than the screen through $PAGER when
// standard output is one too), plain lines otherwise. Exit status 0, or 2
// for a bad option.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/version.h"
#include "corvane/client/password_prompt.h"
#include "corvane/client/server_address.h"
#include "corvane/config/config.h"
#include "corvane/shell/client_connection.h"
#include "corvane/shell/line_reader.h"
#include "corvane/shell/options.h"
#include "corvane/shell/repl.h"
#include "line_editor.h"
#include "pager.h"

namespace corvane {
namespace {

constexpr int kBadOptionStatus = 2;

int Main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  Result<ShellOptions> options = ParseShellOptions(args);
  if (!options.Ok()) {
    std::cerr << "corvanecli: " << options.GetStatus().Message() << '\n' << ShellOptionsUsage();
    return kBadOptionStatus;
  }
  if (options->help) {
    std::cout << ShellOptionsUsage();
    return 0;
  }
  if (options->version) {
    std::cout << "corvanecli version " << kVersion << '\n';
    return 0;
  }

  std::cout << "CORVANE CLI Client\n";
  std::string config_path =
      options->config_path.empty() ? std::string(kDefaultConfigPath) : options->config_path;
  // A file named with -config that is missing is most likely a typo: say so
  // rather than create a server configuration at that path.
  std::error_code ignored;
  const bool named_file_missing =
      options->config_given && !std::filesystem::exists(config_path, ignored);
  Result<Config> config = named_file_missing
                              ? Result<Config>(Status::NotFound("missing configuration file"))
                              : Config::Load(config_path);
  std::string address;
  if (!config.Ok() || !options->host.empty() || options->port != 0) {
    address = ServerAddress(options->host, options->port);
    if (named_file_missing) {
      std::cout << "Config file " << config_path << " not found (not created); using " << address
                << '\n';
    }
  } else {
    address = config->server.listen_addr;
    std::cout << "Using config from " << config_path << ": " << address << '\n';
  }
  if (Status status = CheckAddressList(address); !status.Ok()) {
    std::cout << "Invalid address: " << status.Message() << '\n';
    return 0;
  }

  std::optional<ShellLogin> login;
  if (!options->user.empty()) {
    std::optional<std::string> password = ReadPassword(std::cin);
    if (!password) {
      std::cerr << "corvanecli: no password given for -user " << options->user << '\n';
      return 0;
    }
    login = ShellLogin{options->user, std::move(*password)};
  }

  if (options->tls.enabled) {
    // A TLS write to a connection the server closed must fail, not kill.
    signal(SIGPIPE, SIG_IGN);
    if (options->tls.insecure) {
      std::cerr << "Warning: -tls-insecure: the server's certificate is not checked; anyone "
                   "on the way can read and change this session\n";
    }
  }
  ClientConnection client(address, options->tls);
  std::unique_ptr<LineReader> reader;
  ShowOutput show;  // none: output written as it is
  if (isatty(STDIN_FILENO)) {
    reader = std::make_unique<LineEditor>();
    if (isatty(STDOUT_FILENO)) {
      signal(SIGPIPE, SIG_IGN);  // a pager quit early closes its input
      show = ShowPaged;
    }
  } else {
    reader = std::make_unique<StreamLineReader>(std::cin, std::cout);
  }
  RunShell(&client, address, reader.get(), std::cout, std::cerr, show, login);
  std::cout << std::flush;
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::Main(argc, argv); }
