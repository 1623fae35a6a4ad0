/*
 * Helpers that split and trim shell text. Every function returns views into its input, so the
 * results are valid only as long as that text is.
 */
#include "corvane/shell/text.h"

namespace corvane {

// Quotes are removed as any mix, not as matching pairs: "'a\"" gives "a", and text made only of
// quotes gives "".
std::string_view TrimQuotes(std::string_view text) {
  auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  return text;
}

// Runs of white space at either end or in between produce no empty words: "  a  b " gives {"a",
// "b"}.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Empty pieces are kept: "a,,b" gives {"a", "", "b"} and "a," gives {"a", ""}.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string_view::npos; start = comma + 1) {
    pieces.push_back(text.substr(start, comma - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// Only `text` is lowercased, so `lower_prefix` must already be lowercase to ever match.
bool StartsWithIgnoreCase(std::string_view text, std::string_view lower_prefix) {
  return text.size() >= lower_prefix.size() &&
         AsciiLower(text.substr(0, lower_prefix.size())) == lower_prefix;
}

}  // namespace corvane
