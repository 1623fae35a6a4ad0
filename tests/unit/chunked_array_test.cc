#include "corvane/engine/chunked_array.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using Array = ChunkedArray<int>;
constexpr int kChunk = static_cast<int>(Array::kChunkSize);

std::vector<int> Contents(const Array& array) {
  std::vector<int> out;
  for (int value : array) out.push_back(value);
  std::vector<int> by_span;
  array.ForEachSpan(
      [&](const int* items, size_t n) { by_span.insert(by_span.end(), items, items + n); });
  EXPECT_EQ(out, by_span);
  EXPECT_EQ(out.size(), array.Size());
  return out;
}

// Random pushes, pops, overwrites and delete-by-moving-the-last, around
// chunk boundaries, against a vector; every few steps a copy is taken,
// and every copy must still hold exactly what the array held when it was
// taken, however the array changed since (and the copies are changed too,
// which must not reach the array).
TEST(ChunkedArrayTest, CopiesKeepTheirVersionWhateverChangesFollow) {
  std::mt19937 rng(7);
  Array array;
  std::vector<int> model;
  struct Kept {
    Array copy;
    std::vector<int> expected;
  };
  std::vector<Kept> kept;
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 4 || model.empty()) {
      array.PushBack(step);
      model.push_back(step);
    } else if (op < 6) {
      array.PopBack();
      model.pop_back();
    } else if (op < 8) {
      const size_t i = rng() % model.size();
      array.Mutable(i) = -step;
      model[i] = -step;
    } else if (op < 9) {
      const size_t i = rng() % model.size();
      array.Mutable(i) = array.Back();
      model[i] = model.back();
      array.PopBack();
      model.pop_back();
    } else {
      kept.push_back({array, model});
      if (kept.size() > 1) {  // a copy changed in turn leaves the rest alone
        Kept& older = kept[rng() % (kept.size() - 1)];
        if (!older.expected.empty()) {
          older.copy.Mutable(0) = 12345;
          older.expected[0] = 12345;
        }
      }
    }
    ASSERT_EQ(array.Size(), model.size());
  }
  EXPECT_EQ(Contents(array), model);
  for (const Kept& k : kept) ASSERT_EQ(Contents(k.copy), k.expected);
}

TEST(ChunkedArrayTest, FillsAndEmptiesAcrossChunkBoundaries) {
  Array array;
  for (int i = 0; i < 3 * kChunk + 1; ++i) array.PushBack(i);
  const Array full = array;
  while (!array.Empty()) array.PopBack();
  EXPECT_TRUE(Contents(array).empty());
  for (int i = 0; i < kChunk; ++i) array.PushBack(-i);
  ASSERT_EQ(full.Size(), static_cast<size_t>(3 * kChunk + 1));
  for (int i = 0; i < 3 * kChunk + 1; ++i) ASSERT_EQ(full[i], i);
  EXPECT_EQ(array.Back(), -(kChunk - 1));
}

// A copy read and dropped on another thread while the array is changed
// (under a sanitizer this shows a chunk changed while a copy reads it).
TEST(ChunkedArrayTest, CopyReadOnAnotherThreadWhileTheOriginalChanges) {
  Array array;
  for (int i = 0; i < 4 * kChunk; ++i) array.PushBack(i);
  for (int round = 0; round < 20; ++round) {
    Array copy = array;
    std::thread reader([copy = std::move(copy)]() mutable {
      long sum = 0;
      for (int value : copy) sum += value;
      EXPECT_EQ(sum, static_cast<long>(4 * kChunk) * (4 * kChunk - 1) / 2);
      copy = Array();
    });
    for (int i = 0; i < 4 * kChunk; i += 7) array.Mutable(i) = -1;
    reader.join();
    for (int i = 0; i < 4 * kChunk; ++i) array.Mutable(i) = i;
  }
}

}  // namespace
}  // namespace corvane
