// The shell loop: connect, check the connection, then read, run and print
// one command line at a time until the input ends or exit/quit.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "corvane/shell/line_reader.h"
#include "corvane/shell/shell_client.h"

namespace corvane {

// `client` is made for `address` and not yet connected. Command output goes
// to `out`; the two connection failures ("Failed to connect: ...",
// "Ping failed: ...") go to `err`. A line over the limit is dropped with
// "Error: line too long (N bytes, max 65535)" and the loop goes on. The
// connection is closed at the end of input; exit/quit leave at once.
//
// `show`, when given, is handed each command's output in place of writing
// it to `out` (the program pages it on a terminal).
//
// `login`, when given, is authenticated right after the ping and printed as
// the auth command prints it; when the server refuses it, the error goes to
// `err` and the shell ends.
using ShowOutput = std::function<void(std::string_view text)>;
struct ShellLogin {
  std::string user;
  std::string password;
};
void RunShell(ShellClient* client, std::string_view address, LineReader* reader, std::ostream& out,
              std::ostream& err, const ShowOutput& show = nullptr,
              const std::optional<ShellLogin>& login = std::nullopt);

}  // namespace corvane
