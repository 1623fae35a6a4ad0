/*
 * Trims ASCII or UTF-8 encoded Unicode white space from both ends of a view, and lowers ASCII
 * letters. SpaceLenAt recognizes one space character by its lead byte and checks how many bytes
 * are left before it reads continuation bytes. TrimUnicodeSpace calls it forward to trim the
 * front. For the back, it tries the lengths 1 to 3 that end at the last byte.
 */
#include "corvane/base/text.h"

namespace corvane {
namespace {

// The length of the white-space character (ASCII or a UTF-8 encoded Unicode
// space such as U+00A0 or U+3000) that starts at s[i], or 0.
size_t SpaceLenAt(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // '\t' to '\r' are the consecutive codes \t, \n, \v, \f and \r.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  size_t left = s.size() - i;
  if (c == 0xC2 && left >= 2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (left < 3) return 0;
  unsigned char c1 = byte(i + 1), c2 = byte(i + 2);
  if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
  if (c != 0xE2) return 0;
  if (c1 == 0x80) {
    bool space =
        c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF;  // U+2000-200A, 2028, 2029, 202F
    return c2 >= 0x80 && space ? 3 : 0;
  }
  return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
}

}  // namespace

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t n;
  while (!s.empty() && (n = SpaceLenAt(s, 0)) > 0) s.remove_prefix(n);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    // Example: a view ending in the three bytes of U+3000. Lengths 1 and 2 start at a continuation
    // byte and give 0; length 3 starts at 0xE3 and gives 3, so those three bytes are removed and
    // the loop tries again.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (SpaceLenAt(s, s.size() - len) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace corvane
