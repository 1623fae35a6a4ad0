#include "corvane/query/operand.h"

#include <cmath>
#include <limits>

namespace corvane {

int64_t ToInt64(const Value& v) {
  if (v.IsInt32()) return v.AsInt32();
  if (v.IsInt64()) return v.AsInt64();
  if (!v.IsDouble()) return 0;
  const double d = v.AsDouble();
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (d >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

bool IsTruthy(const Value& v) {
  if (v.IsBoolean()) return v.AsBoolean();
  if (v.IsInt32()) return v.AsInt32() != 0;
  if (v.IsInt64()) return v.AsInt64() != 0;
  if (v.IsDouble()) return v.AsDouble() != 0;  // NaN != 0 holds
  return true;
}

bool IsNegativeNumber(const Value& v) {
  if (v.IsInt32()) return v.AsInt32() < 0;
  if (v.IsInt64()) return v.AsInt64() < 0;
  if (v.IsDouble()) return v.AsDouble() < 0;
  return false;
}

}  // namespace corvane
