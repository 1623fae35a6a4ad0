#include "corvane/types/double_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace corvane {
namespace {

// The shortest digit string that reads back to a double, without sign, as
// d1 d2 … dn × 10^(exponent - n + 1): the first digit stands at `exponent`.
struct ShortestDigits {
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// Decimal fractions of up to this many digits take the fast path below.
constexpr int kFastFractionDigits = 9;
constexpr double kPowersOf10[kFastFractionDigits] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
// Below this, a scaled magnitude leaves at most one integer whose quotient
// reads back to the magnitude, and the rounded product finds it (below).
constexpr double kFastScaledLimit = 0x1p50;

// The digits of `magnitude` (finite, not negative) when it is m / 10^k for an
// integer m and a k below kFastFractionDigits, which covers counts, prices
// and the like; false otherwise.
//
// Why the result is the shortest form, the one to_chars gives: while
// x = magnitude × 10^k stays below 2^50, the doubles next to the magnitude
// lie less than 2^-2 × 10^-k away, so at most one decimal with k fraction
// digits reads back to it, and that one's numerator m lies within 2^-3 of x;
// the computed product lies within 2^-4 of x, so rounding it gives m, and
// the division (exact operands, correctly rounded, as reading is) tells
// whether m / 10^k reads back to the magnitude. The smallest k that works
// gives the fewest digits, and being the only candidate it is also the
// closest to the value.
bool FastDigits(double magnitude, ShortestDigits* out) {
  for (int k = 0; k < kFastFractionDigits; ++k) {
    const double scaled = magnitude * kPowersOf10[k];
    if (scaled >= kFastScaledLimit) return false;
    const auto m = static_cast<uint64_t>(scaled + 0.5);
    if (static_cast<double>(m) / kPowersOf10[k] != magnitude) continue;
    if (m == 0) {
      out->digits[0] = '0';
      out->count = 1;
      out->exponent = 0;
      return true;
    }
    const int n = static_cast<int>(
        std::to_chars(out->digits, out->digits + sizeof(out->digits), m).ptr - out->digits);
    out->exponent = n - 1 - k;
    out->count = n;
    while (out->count > 1 && out->digits[out->count - 1] == '0') --out->count;
    return true;
  }
  return false;
}

// to_chars in scientific form without a precision gives the shortest
// round-trip digits, e.g. "1.2345e+06"; take it apart.
void GeneralDigits(double magnitude, ShortestDigits* out) {
  char sci[32];
  const char* end =
      std::to_chars(sci, sci + sizeof(sci), magnitude, std::chars_format::scientific).ptr;
  const char* p = sci;
  out->count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') out->digits[out->count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // sign
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  out->exponent = negative_exponent ? -exponent : exponent;
}

}  // namespace

void AppendFiniteDouble(double d, DoubleNotation notation, std::string* out) {
  char buf[kMaxFiniteDoubleBytes];
  out->append(buf, WriteFiniteDouble(d, notation, buf));
}

char* WriteFiniteDouble(double d, DoubleNotation notation, char* w) {
  const bool negative = std::signbit(d);
  const double magnitude = std::fabs(d);
  ShortestDigits shortest;
  if (!FastDigits(magnitude, &shortest)) GeneralDigits(magnitude, &shortest);
  const char* digits = shortest.digits;
  const int n = shortest.count;
  const int exponent = shortest.exponent;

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
    *w++ = exponent < 0 ? '-' : '+';
    char exp_digits[8];
    int e = exponent < 0 ? -exponent : exponent;
    int m = 0;
    do {
      exp_digits[m++] = static_cast<char>('0' + e % 10);
      e /= 10;
    } while (e > 0);
    for (int i = m; i < notation.min_exponent_digits; ++i) *w++ = '0';
    while (m > 0) *w++ = exp_digits[--m];
  }
  return w;
}

}  // namespace corvane
