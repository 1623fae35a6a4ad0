// Pager: shows a command's output on a terminal, through $PAGER (default
// "less -FRX") when it is taller than the screen.
//
// Only for a shell whose input and output are both terminals; piped output
// never comes here, so scripts see every byte as before. When the pager
// cannot be run (not installed, no screen size), the text goes to standard
// output as it is. SIGPIPE must be ignored by the caller (a pager quit
// early closes its input).
#pragma once

#include <string_view>

namespace corvane {

void ShowPaged(std::string_view text);

}  // namespace corvane
