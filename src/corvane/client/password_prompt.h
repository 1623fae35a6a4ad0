// Reading the password for -user (the shell and the dump and restore tools).
#pragma once

#include <istream>
#include <optional>
#include <string>

namespace corvane {

// On a terminal: prompts "Password: " on standard error and reads a line
// from standard input with echo turned off (and back on afterwards).
// Otherwise the first line of `in` is the password. Nothing at the end of
// the input.
std::optional<std::string> ReadPassword(std::istream& in);

}  // namespace corvane
