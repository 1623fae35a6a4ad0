// ChunkedArray: a dense array kept in chunks of kChunkSize elements, each
// chunk shared by reference count and copied on its first change while
// shared. Copying the whole array therefore costs one reference per chunk,
// not one per element, and the copy stays as it was, whatever is done to
// the original afterwards (and the other way round).
//
// A collection keeps its records in one, so that a snapshot's capture takes
// the current version of the records in O(chunks) while writers are held
// off, and the snapshot is written from that version while they go on: the
// first change of each chunk after the capture pays for copying that chunk.
//
// Not thread-safe for changes: the owner's lock guards the array as it
// would guard a std::vector. Copies may be read, and destroyed, on other
// threads while the original is changed, since a shared chunk is never
// changed in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace corvane {

template <class T>
class ChunkedArray {
 public:
  static constexpr size_t kChunkBits = 10;
  static constexpr size_t kChunkSize = size_t{1} << kChunkBits;

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  const T& operator[](size_t i) const { return chunks_[i >> kChunkBits]->items[i & kMask]; }
  const T& Back() const { return (*this)[size_ - 1]; }

  // The element `i`, to be changed; copies its chunk first when shared.
  T& Mutable(size_t i) { return Own(chunks_[i >> kChunkBits]).items[i & kMask]; }

  void PushBack(T value) {
    if ((size_ & kMask) == 0) {
      chunks_.push_back(std::make_shared<Chunk>());
      // Past the first chunk the array is large: the chunk will fill.
      if (size_ > 0) chunks_.back()->items.reserve(kChunkSize);
    }
    Own(chunks_.back()).items.push_back(std::move(value));
    ++size_;
  }

  void PopBack() {
    --size_;
    if ((size_ & kMask) == 0) {
      chunks_.pop_back();
    } else {
      Own(chunks_.back()).items.pop_back();
    }
  }

  // Room for `n` elements' chunk references.
  void Reserve(size_t n) { chunks_.reserve((n + kMask) >> kChunkBits); }

  // Calls visit(const T* items, size_t count) for each chunk, in order.
  template <class Visitor>
  void ForEachSpan(Visitor&& visit) const {
    for (const std::shared_ptr<Chunk>& chunk : chunks_) {
      visit(chunk->items.data(), chunk->items.size());
    }
  }

  class const_iterator {
   public:
    const_iterator(const ChunkedArray* array, size_t i) : array_(array), i_(i) {}
    const T& operator*() const { return (*array_)[i_]; }
    const T* operator->() const { return &(*array_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }
    bool operator!=(const const_iterator& other) const { return i_ != other.i_; }

   private:
    const ChunkedArray* array_;
    size_t i_;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  static constexpr size_t kMask = kChunkSize - 1;

  struct Chunk {
    std::vector<T> items;  // kChunkSize at most; the first chunk grows as a vector does
  };

  // `chunk`, made this array's own. A count of one means no copy holds it,
  // and none can appear meanwhile (copies are made under the owner's lock);
  // the fence orders the changes about to be made after the reads of a
  // copy that has just let it go on another thread.
  static Chunk& Own(std::shared_ptr<Chunk>& chunk) {
    if (chunk.use_count() != 1) {
      chunk = std::make_shared<Chunk>(*chunk);
    } else {
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *chunk;
  }

  std::vector<std::shared_ptr<Chunk>> chunks_;
  size_t size_ = 0;
};

}  // namespace corvane
