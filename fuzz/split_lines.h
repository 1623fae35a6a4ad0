// SplitLines: the lines of a fuzz input, the unit both line-oriented
// targets build their cases from. Views into `text`; a final line without
// a newline counts.
#pragma once

#include <string_view>
#include <vector>

inline std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}
