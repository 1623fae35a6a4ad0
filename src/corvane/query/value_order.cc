/*
 * Answers same-kind double, string and datetime pairs and integer-against-integer-or-double pairs
 * inline; every other pair, a double against an integer included, goes to Value::Compare, whose
 * failure becomes nullopt.
 */
#include "corvane/query/value_order.h"

#include <cstdint>

#include "corvane/types/three_way.h"

namespace corvane {

std::optional<int> TryCompare(const Value& a, const Value& b) {
  if (a.IsDouble() && b.IsDouble()) return ThreeWay(a.AsDouble(), b.AsDouble());
  if (a.IsString() && b.IsString()) {
    const int c = a.AsString().compare(b.AsString());  // byte-wise (char_traits<char>)
    // Only compare's sign is kept: "ab" against "b" gives c < 0 and so -1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.IsInt32() || a.IsInt64()) {
    const int64_t x = a.IsInt32() ? a.AsInt32() : a.AsInt64();
    if (b.IsInt32()) return ThreeWay<int64_t>(x, b.AsInt32());
    if (b.IsInt64()) return ThreeWay<int64_t>(x, b.AsInt64());
    if (b.IsDouble()) return ThreeWay(static_cast<double>(x), b.AsDouble());
  }
  if (a.IsDateTime() && b.IsDateTime()) return ThreeWay(a.AsDateTime(), b.AsDateTime());
  Result<int> result = a.Compare(b);
  if (!result.Ok()) return std::nullopt;
  return *result;
}

}  // namespace corvane
