// Readers of operand values shared by the query language.
//
// ToInt64 is the numeric reader of "$size", "$mod", "$limit", "$skip" and the
// "$sum"/"$avg" accumulators; IsTruthy decides inclusion in projections.
#pragma once

#include <cstdint>

#include "corvane/types/value.h"

namespace corvane {

// A 32-bit or 64-bit integer gives its value; a double its value truncated
// toward zero (NaN gives 0, values beyond the 64-bit range saturate at its
// ends); every other kind gives 0.
int64_t ToInt64(const Value& v);

// A boolean is its own value; a number is true when it is not zero (NaN is
// true); every other kind is true.
bool IsTruthy(const Value& v);

// True when `v` is a number (32-bit, 64-bit or double) below zero.
bool IsNegativeNumber(const Value& v);

}  // namespace corvane
