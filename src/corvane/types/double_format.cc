#include "corvane/types/double_format.h"

#include <charconv>

namespace corvane {

void AppendFiniteDouble(double d, DoubleNotation notation, std::string* out) {
  // to_chars in scientific form without a precision gives the shortest
  // round-trip digits, e.g. "-1.2345e+06"; take it apart and lay it out again.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof(sci), d, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // sign
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  char buf[48];
  char* w = buf;
  if (negative) *w++ = '-';
  const bool zero = n == 1 && digits[0] == '0';
  if (zero || (exponent >= notation.plain_min_exponent && exponent < notation.plain_max_exponent)) {
    if (exponent >= 0) {
      for (int i = 0; i < n || i <= exponent; ++i) {
        if (i == exponent + 1) *w++ = '.';
        *w++ = i < n ? digits[i] : '0';
      }
    } else {
      *w++ = '0';
      *w++ = '.';
      for (int i = -1; i > exponent; --i) *w++ = '0';
      for (int i = 0; i < n; ++i) *w++ = digits[i];
    }
  } else {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      for (int i = 1; i < n; ++i) *w++ = digits[i];
    }
    *w++ = 'e';
    *w++ = negative_exponent ? '-' : '+';
    char exp_digits[8];
    int e = negative_exponent ? -exponent : exponent;
    int m = 0;
    do {
      exp_digits[m++] = static_cast<char>('0' + e % 10);
      e /= 10;
    } while (e > 0);
    for (int i = m; i < notation.min_exponent_digits; ++i) *w++ = '0';
    while (m > 0) *w++ = exp_digits[--m];
  }
  out->append(buf, w);
}

}  // namespace corvane
