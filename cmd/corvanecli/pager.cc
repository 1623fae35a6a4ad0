#include "pager.h"

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane {

namespace {

constexpr char kDefaultPager[] = "less -FRX";
constexpr int kShellCannotRun = 127;  // the status sh gives for a missing program

// Rows of the terminal on standard output, or 0 when unknown.
int ScreenRows() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

void WriteToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void ShowPaged(std::string_view text) {
  const int rows = ScreenRows();
  const auto lines = std::count(text.begin(), text.end(), '\n');
  if (rows <= 0 || lines < rows) {  // fits beside the next prompt
    WriteToStdout(text);
    return;
  }
  const char* configured = std::getenv("PAGER");
  const std::string command =
      configured != nullptr && configured[0] != '\0' ? configured : kDefaultPager;
  std::fflush(stdout);
  FILE* pager = ::popen(command.c_str(), "w");
  if (pager == nullptr) {
    WriteToStdout(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), pager);  // fails quietly if the pager quit early
  const int status = ::pclose(pager);
  if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == kShellCannotRun)) {
    WriteToStdout(text);  // the pager never ran
  }
}

}  // namespace corvane
