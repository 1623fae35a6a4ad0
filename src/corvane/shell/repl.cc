/*
 * Runs one shell session: connect, ping, an optional login, then a loop that reads a line, runs it
 * through a Session and prints its output until input ends or exit/quit. Failures before the loop
 * go to err and return at once.
 */
#include "corvane/shell/repl.h"

#include <string>

#include "corvane/shell/session.h"
#include "corvane/shell/text.h"

namespace corvane {

void RunShell(ShellClient* client, std::string_view address, LineReader* reader, std::ostream& out,
              std::ostream& err, const ShowOutput& show, const std::optional<ShellLogin>& login) {
  out << "Connecting to " << address << "...\n" << std::flush;
  // A failed Connect returns without calling Close.
  if (Status status = client->Connect(); !status.Ok()) {
    err << "Failed to connect: " << status.Message() << '\n' << std::flush;
    return;
  }
  if (Status status = client->Ping(); !status.Ok()) {
    err << "Ping failed: " << status.Message() << '\n' << std::flush;
    (void)client->Close();
    return;
  }
  out << "Connected!\n";

  Session session(client);
  std::string line;
  std::string output;
  if (login) {
    if (!session.Login(login->user, login->password, &output)) {
      err << output << std::flush;
      (void)client->Close();
      return;
    }
    out << output;
  }
  for (;;) {
    // The prompt is rebuilt for every line so it shows the database chosen by the last use
    // command.
    LineRead read = reader->ReadLine("corvane(" + session.DbName() + ")> ", &line);
    if (read.kind == LineRead::kEnd) break;
    if (read.kind == LineRead::kTooLong) {
      out << "Error: line too long (" << read.bytes << " bytes, max " << kMaxLineBytes - 1 << ")\n"
          << std::flush;
      continue;
    }
    std::string_view command = TrimSpace(line);
    // Blank or all-space lines produce no output and never reach the session.
    if (command.empty()) continue;
    output.clear();
    Session::Next next = session.ProcessCommand(command, &output);
    if (show) {
      // Flushing first keeps text already written to out ahead of the paged output.
      out << std::flush;
      show(output);
    } else {
      out << output << std::flush;
    }
    // exit/quit return here and skip the Close below.
    if (next == Session::Next::kExit) return;
  }
  (void)client->Close();
}

}  // namespace corvane
