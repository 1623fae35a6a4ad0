#include "corvane/shell/float_notation.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>

#include "corvane/shell/text.h"

namespace corvane {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Skips characters accepted by `is_digit` starting at *i; returns how many.
template <typename Pred>
size_t SkipDigits(std::string_view s, size_t* i, Pred is_digit) {
  size_t start = *i;
  while (*i < s.size() && is_digit(s[*i])) ++*i;
  return *i - start;
}

// Mantissa digits with an optional point, then an exponent: optional "e"
// for decimal, required "p" for hexadecimal. `s` carries no sign.
bool IsWellFormedNumber(std::string_view s, bool hex) {
  size_t i = hex ? 2 : 0;
  auto mantissa_digit = hex ? IsHexDigit : IsDigit;
  size_t digits = SkipDigits(s, &i, mantissa_digit);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += SkipDigits(s, &i, mantissa_digit);
  }
  if (digits == 0) return false;
  char exponent_char = hex ? 'p' : 'e';
  if (i == s.size()) return !hex;
  if ((s[i] | 0x20) != exponent_char) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return SkipDigits(s, &i, IsDigit) > 0 && i == s.size();
}

// strtod in the "C" locale, whatever locale the process runs in.
double StrtodC(const std::string& text) {
  static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, kCLocale);
}

}  // namespace

std::optional<double> ParseFloatNotation(std::string_view text) {
  std::string_view unsigned_part = text;
  bool negative = false;
  if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) {
    negative = unsigned_part[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  std::string lower = AsciiLower(unsigned_part);
  if (lower == "inf" || lower == "infinity") {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (lower == "nan") {
    if (unsigned_part.size() != text.size()) return std::nullopt;  // no signed nan
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool hex = lower.size() >= 2 && lower[0] == '0' && lower[1] == 'x';
  if (!IsWellFormedNumber(unsigned_part, hex)) return std::nullopt;
  double value = StrtodC(std::string(text));
  if (std::isinf(value)) return std::nullopt;  // out of range
  return value;
}

}  // namespace corvane
