// Small text helpers shared by the shell's command and argument readers,
// beside the general ones of base/text.h. White space is the ASCII set.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/text.h"

namespace corvane {

// Every leading and trailing apostrophe and double quotation mark removed.
std::string_view TrimQuotes(std::string_view text);
// The words of `text`, split at runs of white space.
std::vector<std::string_view> SplitFields(std::string_view text);
// Every piece between commas; "" gives one empty piece.
std::vector<std::string_view> SplitCommas(std::string_view text);
bool StartsWithIgnoreCase(std::string_view text, std::string_view lower_prefix);

// Appends the formatted text to *out.
template <typename... Args>
void AppendFormat(std::string* out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(*out), format, std::forward<Args>(args)...);
}

}  // namespace corvane
