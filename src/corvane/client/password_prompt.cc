#include "corvane/client/password_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace corvane {

std::optional<std::string> ReadPassword(std::istream& in) {
  std::string password;
  if (!isatty(STDIN_FILENO)) {
    if (!std::getline(in, password)) return std::nullopt;
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
  }
  // Echo goes off before the prompt shows: keys typed once it is seen are
  // neither echoed nor thrown away by the flush that turns echo off.
  termios saved{};
  const bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;  // the line break still shows
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  std::fputs("Password: ", stderr);
  std::fflush(stderr);
  const bool read = static_cast<bool>(std::getline(in, password));
  if (quiet) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!read) return std::nullopt;
  return password;
}

}  // namespace corvane
