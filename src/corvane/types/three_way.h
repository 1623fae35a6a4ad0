// ThreeWay: -1, 0 or 1 for a < b, equal, a > b, on any type with < and >.
// Unordered values (a NaN) come out as 0: the ordering of values treats
// them as ties rather than as errors.
#pragma once

namespace corvane {

template <typename T>
int ThreeWay(T a, T b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

}  // namespace corvane
