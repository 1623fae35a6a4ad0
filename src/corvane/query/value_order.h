// TryCompare: Value::Compare for hot loops.
//
// The result is exactly that of a.Compare(b) (-1, 0 or 1), or nullopt where
// Compare fails. The common same-kind and numeric cases are answered inline;
// the rest are passed to Compare, so the value model stays the single source
// of ordering. Filters, sorts, "$min"/"$max" and accumulators call this.
#pragma once

#include <optional>

#include "corvane/types/value.h"

namespace corvane {

std::optional<int> TryCompare(const Value& a, const Value& b);

}  // namespace corvane
