// KeyRange: the keys an index range lookup asks for, in the terms of the
// filter language: a key k lies in the range when k.Compare(lower) succeeds
// and is > 0 (>= 0 when inclusive), and likewise k.Compare(upper) < 0 (<= 0).
// A missing bound does not constrain; a range needs at least one bound.
#pragma once

#include <optional>

#include "corvane/types/value.h"

namespace corvane {

struct KeyBound {
  Value value;
  bool inclusive = true;
};

struct KeyRange {
  std::optional<KeyBound> lower;
  std::optional<KeyBound> upper;

  // True when `key` satisfies both bounds by Value::Compare (key as receiver).
  bool Contains(const Value& key) const {
    if (lower) {
      Result<int> c = key.Compare(lower->value);
      if (!c.Ok() || *c < 0 || (*c == 0 && !lower->inclusive)) return false;
    }
    if (upper) {
      Result<int> c = key.Compare(upper->value);
      if (!c.Ok() || *c > 0 || (*c == 0 && !upper->inclusive)) return false;
    }
    return true;
  }
};

}  // namespace corvane
