// corvanecli on a terminal (a pseudo-terminal the test drives): Ctrl-C
// clears the line being typed, output taller than the screen goes through
// $PAGER, exit ends the shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace corvane::e2e {
namespace {

// corvanecli on the child side of a pseudo-terminal of 24 rows. The
// destructor kills a shell still running.
class TerminalShell {
 public:
  TerminalShell(const std::string& config_path, const std::string& dir, const std::string& pager,
                const std::vector<std::string>& extra_args = {}) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 100;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      ::setenv("HOME", dir.c_str(), 1);  // the history file goes there
      ::setenv("PAGER", pager.c_str(), 1);
      ::setenv("TERM", "xterm", 1);
      std::string program = BinDir() + "/corvanecli";
      std::vector<std::string> words = {program, "-config", config_path};
      words.insert(words.end(), extra_args.begin(), extra_args.end());
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~TerminalShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Types `keys` once the line editor has the terminal. The editor writes
  // its prompt a moment before it leaves the terminal's line mode; a Ctrl-D
  // typed in between is taken by the line discipline and never reaches it.
  void Type(std::string_view keys) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    termios mode{};
    while (::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      Drain(std::chrono::milliseconds(1));
    }
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      ADD_FAILURE() << "write to the terminal failed";
    }
  }

  // Reads what the terminal shows until `text` has appeared after what was
  // seen so far; false after `limit`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (screen_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof(buffer));
      if (n <= 0) return screen_.find(text, seen_) != std::string::npos;
      screen_.append(buffer, static_cast<size_t>(n));
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }

  // WaitFor(prompt), then waits until the line editor has the terminal in
  // its own mode. The editor writes the prompt a moment before it leaves
  // line mode, and a key typed in between is taken by the terminal's line
  // discipline instead (a Ctrl-D there reaches the editor as a NUL byte).
  bool WaitForPrompt(std::string_view prompt) {
    if (!WaitFor(prompt)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      termios mode{};  // the master reports the mode its child side is in
      if (::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) == 0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      WaitFor("\x01never", std::chrono::milliseconds(10));  // drains the terminal meanwhile
    }
  }

  // The exit status, or -1 when the shell did not end within 10 seconds.
  int WaitExit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      Drain(std::chrono::milliseconds(10));  // a shell blocked on a full terminal cannot end
    }
    return -1;
  }

  const std::string& Screen() const { return screen_; }

 private:
  // Adds to the screen what the terminal shows within `wait`.
  void Drain(std::chrono::milliseconds wait) {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    ssize_t n = ::read(master_, buffer, sizeof(buffer));
    if (n > 0) screen_.append(buffer, static_cast<size_t>(n));
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};

TEST(ShellTerminalTest, CtrlCClearsTheLineAndTallOutputIsPaged) {
  ServerProcess server;
  server.Start();
  const std::string paged = server.Dir() + "/paged.txt";
  TerminalShell shell(server.ConfigPath(), server.Dir(), "cat > " + paged);
  ASSERT_TRUE(shell.WaitForPrompt("corvane(test)> ")) << shell.Screen();

  // Half a line, then Ctrl-C: the line is dropped and the shell lives on.
  shell.Type("use dropped");
  ASSERT_TRUE(shell.WaitFor("use dropped")) << shell.Screen();  // the editor has it
  shell.Type("\x03");
  ASSERT_TRUE(shell.WaitForPrompt("corvane(test)> ")) << shell.Screen();
  shell.Type("use shop\r");
  ASSERT_TRUE(shell.WaitFor("Switched to database 'shop'")) << shell.Screen();
  ASSERT_TRUE(shell.WaitForPrompt("corvane(shop)> ")) << shell.Screen();

  // Output that fits the screen is written as it is; taller output goes
  // through the pager.
  std::string documents;
  for (int i = 0; i < 10; ++i) documents += (i ? ", {n: " : "{n: ") + std::to_string(i) + "}";
  shell.Type("db.c.insertMany({documents: [" + documents + "]})\r");
  ASSERT_TRUE(shell.WaitFor("Inserted 10 document(s)")) << shell.Screen();
  shell.Type("db.c.find({n: 3}, {projection: {n: 1, _id: 0}})\r");
  ASSERT_TRUE(shell.WaitFor("\"n\": 3")) << shell.Screen();
  ASSERT_TRUE(shell.WaitForPrompt("corvane(shop)> ")) << shell.Screen();
  shell.Type("db.c.find({}, {sort: {n: 1}, projection: {n: 1, _id: 0}})\r");
  ASSERT_TRUE(shell.WaitForPrompt("corvane(shop)> ")) << shell.Screen();
  EXPECT_EQ(shell.Screen().find("--- Document 10 ---"), std::string::npos);
  const std::string pager_input = ReadFile(paged);
  EXPECT_TRUE(
      pager_input.starts_with("[Found 10 document(s)]\n--- Document 1 ---\n{\n    \"n\": 0\n"))
      << pager_input;
  EXPECT_NE(pager_input.find("--- Document 10 ---"), std::string::npos);

  shell.Type("exit\r");
  ASSERT_TRUE(shell.WaitFor("Goodbye!")) << shell.Screen();
  EXPECT_EQ(shell.WaitExit(), 0);
}

TEST(ShellTerminalTest, CtrlDEndsTheShell) {
  ServerProcess server;
  server.Start();
  TerminalShell shell(server.ConfigPath(), server.Dir(), "cat");
  ASSERT_TRUE(shell.WaitForPrompt("corvane(test)> ")) << shell.Screen();
  shell.Type("\x04");
  EXPECT_EQ(shell.WaitExit(), 0) << shell.Screen();
}

TEST(ShellTerminalTest, UserOptionAsksForThePasswordWithoutEcho) {
  ServerProcess server({"[auth]\ndefault_pass = typed-not-shown\nrequire_auth = true\n", true});
  server.Start();
  TerminalShell shell(server.ConfigPath(), server.Dir(), "cat", {"-user", "admin"});
  ASSERT_TRUE(shell.WaitFor("Password: ")) << shell.Screen();
  shell.Type("typed-not-shown\r");
  ASSERT_TRUE(shell.WaitFor("Authenticated as admin (role: admin)")) << shell.Screen();
  ASSERT_TRUE(shell.WaitForPrompt("corvane(test)> ")) << shell.Screen();
  EXPECT_EQ(shell.Screen().find("typed-not-shown"), std::string::npos) << shell.Screen();
  shell.Type("show dbs\r");
  shell.Type("exit\r");
  ASSERT_TRUE(shell.WaitFor("Goodbye!")) << shell.Screen();
  EXPECT_EQ(shell.Screen().find("authentication required"), std::string::npos) << shell.Screen();
  EXPECT_EQ(shell.WaitExit(), 0);
}

}  // namespace
}  // namespace corvane::e2e
