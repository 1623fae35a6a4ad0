// Small text helpers for the readers of configuration files and shell
// lines.
//
// White space is the ASCII set (space, \t, \n, \v, \f and \r) except where a
// name says Unicode. Letter case is ASCII only: other bytes stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

bool IsSpace(char c);
std::string_view TrimSpace(std::string_view text);
// Also trims the UTF-8 encoded Unicode white space characters (U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000).
std::string_view TrimUnicodeSpace(std::string_view text);
std::string AsciiLower(std::string_view text);

}  // namespace corvane
