// StableMergeSort: a stable sort that stays safe with an inconsistent
// comparator.
//
// The orders of the query language are not strict weak orderings: values of
// kinds that cannot be compared tie with everything, so "a < b", "b ~ c",
// "c < a" can all hold at once. std::sort and even std::stable_sort may then
// read out of bounds (their unguarded insertion steps rely on a sentinel the
// comparator is assumed to respect). This sort never depends on the
// comparator's answers for its bounds: every loop is limited by positions
// only, so it always ends after O(n log n) comparisons and returns a
// permutation of its input. When `less` is consistent the result is sorted,
// and elements that tie keep their input order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace corvane {

template <typename T, typename Less>
void StableMergeSort(std::vector<T>& items, Less less) {
  const size_t n = items.size();
  if (n < 2) return;
  // Insertion sort of short runs; an element stops at its run's start.
  constexpr size_t kRun = 16;
  for (size_t start = 0; start < n; start += kRun) {
    const size_t end = std::min(start + kRun, n);
    for (size_t i = start + 1; i < end; ++i) {
      T item = std::move(items[i]);
      size_t j = i;
      while (j > start && less(item, items[j - 1])) {
        items[j] = std::move(items[j - 1]);
        --j;
      }
      items[j] = std::move(item);
    }
  }
  // Bottom-up merges; the right run's element goes first only when it is
  // strictly less, which keeps ties in input order.
  std::vector<T> merged(n);
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t left = lo, right = mid, out = lo;
      while (left < mid && right < hi) {
        merged[out++] =
            less(items[right], items[left]) ? std::move(items[right++]) : std::move(items[left++]);
      }
      while (left < mid) merged[out++] = std::move(items[left++]);
      while (right < hi) merged[out++] = std::move(items[right++]);
    }
    items.swap(merged);
  }
}

}  // namespace corvane
