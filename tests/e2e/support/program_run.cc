/*
 * Runs a program to its end for a test, with its standard streams routed through files in a fresh
 * temporary directory. The parent writes the input to a file first. The forked child opens that
 * file and two output files as its standard input, output and error, then execs. The parent polls
 * for the exit for up to 30 seconds, then reads both outputs back and removes the directory.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/server_process.h"

namespace corvane::e2e {

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  char dir_pattern[] = "/tmp/corvane-run-XXXXXX";
  if (::mkdtemp(dir_pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = dir_pattern;
  const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
  {
    int in = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Input goes through a file instead of a pipe, so a large input cannot block the parent while
    // the child is not reading.
    if (in < 0 || ::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      throw std::runtime_error("cannot write the program's input");
    }
    ::close(in);
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit code 127, the same as a failed exec, reports that the child could not open its files.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // execvp needs mutable char pointers, so the child copies argv and points into the copy.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // A child ended by a signal reports -1. A time-out leaves status at its default of -1 too.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return run;
}

}  // namespace corvane::e2e
