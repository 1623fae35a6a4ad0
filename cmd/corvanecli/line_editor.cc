#include "line_editor.h"

#include <editline/readline.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/shell/text.h"

namespace corvane {

namespace {

constexpr int kHistoryLines = 1000;
constexpr const char* kHistoryFile = "/.corvanecli_history";

// Ctrl-C sets the flag and wakes the key reader through a pipe, so a
// signal that lands just before the reader waits is not missed.
volatile sig_atomic_t interrupted = 0;
int wake_pipe[2] = {-1, -1};

void OnInterrupt(int) {
  interrupted = 1;
  const int saved = errno;
  const char byte = 0;
  (void)!write(wake_pipe[1], &byte, 1);  // non-blocking: a full pipe wakes the reader anyway
  errno = saved;
}

// The editor's key reader: the next byte of `in`, or EOF at its end or
// once Ctrl-C was pressed (the editor then returns and the line is
// dropped).
int ReadKey(FILE* in) {
  for (;;) {
    if (interrupted) return EOF;
    pollfd ready[2] = {{fileno(in), POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) continue;  // EINTR: look at the flag again
    if (ready[1].revents & POLLIN) {
      char drained[64];
      (void)!read(wake_pipe[0], drained, sizeof(drained));
      continue;
    }
    unsigned char key = 0;
    const ssize_t n = read(fileno(in), &key, 1);
    if (n == 1) return key;
    if (n < 0 && errno == EINTR) continue;
    return EOF;
  }
}

// System calls resume after the handler, so a command that waits for its
// reply is not disturbed by Ctrl-C.
void HandleInterrupts() {
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // Ctrl-C then ends the shell
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  rl_getc_function = ReadKey;
}

std::string HomeDirectory() {
  if (const char* home = getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "";
}

}  // namespace

LineEditor::LineEditor() {
  HandleInterrupts();
  using_history();
  stifle_history(kHistoryLines);
  std::string home = HomeDirectory();
  if (home.empty()) return;
  history_path_ = home + kHistoryFile;
  read_history(history_path_.c_str());  // a missing file is a first run
}

LineRead LineEditor::ReadLine(std::string_view prompt, std::string* line) {
  fflush(stdout);  // command output written through iostreams comes first
  std::string prompt_text(prompt);
  char* raw = nullptr;
  for (;;) {
    interrupted = 0;
    raw = readline(prompt_text.c_str());
    if (!interrupted) break;
    free(raw);  // Ctrl-C: drop what was typed, prompt again
    fputs("\n", stdout);
    fflush(stdout);
  }
  if (raw == nullptr) return {LineRead::kEnd};
  line->assign(raw);
  free(raw);
  if (line->size() + 1 > kMaxLineBytes) {  // as if the line break followed
    const size_t bytes = line->size();
    line->clear();
    return {LineRead::kTooLong, bytes};
  }
  Remember(*line);
  return {LineRead::kLine, line->size()};
}

void LineEditor::Remember(const std::string& line) {
  std::vector<std::string_view> words = SplitFields(line);
  // Lines that carry a password stay out of the history file.
  if (words.empty() || StartsWithIgnoreCase(words[0], "auth") ||
      AsciiLower(line).find("password") != std::string::npos) {
    return;
  }
  add_history(line.c_str());
  if (history_path_.empty()) return;
  if (write_history(history_path_.c_str()) == 0) chmod(history_path_.c_str(), 0600);
}

}  // namespace corvane
