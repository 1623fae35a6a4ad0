// The text printed by the shell's `help` command.
#pragma once

#include <string>

namespace corvane {

// The whole help text, ending with a newline. Built once.
const std::string& HelpText();

}  // namespace corvane
