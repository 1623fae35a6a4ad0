// Shortest round-trip decimal forms of doubles.
//
// Both text forms of a double (the value text and the JSON number) start from
// the shortest digit string that reads back to the same double and differ
// only in when they switch to exponent notation and how many exponent digits
// they print.
#pragma once

#include <cstddef>
#include <string>

namespace corvane {

struct DoubleNotation {
  // Plain notation is used when the decimal exponent x of d.ddd × 10^x lies
  // in [plain_min_exponent, plain_max_exponent); zero is always plain.
  int plain_min_exponent;
  int plain_max_exponent;
  // Exponent digits are zero-padded to at least this many.
  int min_exponent_digits;
};

// Value text: exponent form below 1e-4 and from 1e6 on, two exponent digits.
inline constexpr DoubleNotation kValueTextNotation{-4, 6, 2};
// JSON: plain for magnitudes in [1e-6, 1e21), exponent without leading zeros.
inline constexpr DoubleNotation kJSONNotation{-6, 21, 1};

// The most bytes WriteFiniteDouble writes.
inline constexpr size_t kMaxFiniteDoubleBytes = 48;

// Appends a finite double in `notation`. The caller handles NaN and infinities.
void AppendFiniteDouble(double d, DoubleNotation notation, std::string* out);
// The same text written at `w`, which has room for kMaxFiniteDoubleBytes;
// returns the end of what was written.
char* WriteFiniteDouble(double d, DoubleNotation notation, char* w);

}  // namespace corvane
