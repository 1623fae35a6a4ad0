// The order in which an index tree files its keys.
//
// Value::Compare is not an order a tree can rely on: it refuses most pairs
// of unlike kinds and is not symmetric between doubles and integers, so a
// tree sorted by it alone files keys of mixed kinds in positions that a later
// search does not visit. Index keys are therefore sorted by a total order
// that agrees with Compare wherever Compare succeeds:
//
//   - keys fall into classes, ranked: null, numbers, strings, documents,
//     arrays, binary, object ids, booleans, date-times, timestamps, regexes;
//   - numbers (double, int32, int64) compare by their value as a double, NaN
//     before every other number; so whenever a.Compare(b) succeeds and is
//     non-zero, CompareIndexKeys(a, b) has the same sign or is 0 (large
//     64-bit integers may tie);
//   - within the other classes keys compare as Compare does; documents,
//     arrays, binaries, timestamps and regexes, which Compare refuses, are
//     ordered structurally.
//
// a.Equal(b) implies CompareIndexKeys(a, b) == 0.
#pragma once

#include <cstdint>

#include "corvane/types/value.h"

namespace corvane {

// The key classes, in their rank order.
enum KeyClass : int {
  kClassNull,
  kClassNumber,
  kClassString,
  kClassDocument,
  kClassArray,
  kClassBinary,
  kClassObjectID,
  kClassBoolean,
  kClassDateTime,
  kClassTimestamp,
  kClassRegex,
};

// The class rank of a key; keys of different classes never tie.
int IndexKeyClass(const Value& v);

// A 64-bit summary of a key that never contradicts the order: whenever
// IndexKeyPrefix(a) < IndexKeyPrefix(b), CompareIndexKeys(a, b) < 0. Equal
// prefixes decide nothing. The class rank fills the top four bits.
uint64_t IndexKeyPrefix(const Value& v);

// -1, 0 or 1.
int CompareIndexKeysSlow(const Value& a, const Value& b);
inline int CompareIndexKeys(const Value& a, const Value& b) {
  // Two non-NaN doubles, by far the most common pair, need no dispatch.
  if (a.IsDouble() && b.IsDouble()) {
    double x = a.AsDouble();
    double y = b.AsDouble();
    if (x < y) return -1;
    if (y < x) return 1;
    if (x == y) return 0;
  }
  return CompareIndexKeysSlow(a, b);
}

}  // namespace corvane
