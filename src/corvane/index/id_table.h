// IdTable: an open-addressing hash table from non-zero 64-bit ids to owned
// objects, for the node map of a tree.
//
// Lookups are one probe into a flat array in the common case (a chained
// hash map costs a cache miss per node visited); memory stays proportional
// to the live entries. Linear probing with backward-shift deletion, so there
// are no tombstones. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "corvane/base/linear_probing.h"

namespace corvane {

template <typename T>
class IdTable {
 public:
  IdTable() : slots_(kMinCapacity) {}

  T* Find(uint64_t id) const {
    for (size_t i = Home(id);; i = Next(i)) {
      if (slots_[i].id == id) return slots_[i].object.get();
      if (slots_[i].id == 0) return nullptr;
    }
  }

  // `id` must be non-zero and absent.
  T* Insert(uint64_t id, std::unique_ptr<T> object) {
    if (2 * (size_ + 1) > slots_.size()) Grow();
    T* raw = object.get();
    Place(id, std::move(object));
    ++size_;
    return raw;
  }

  // Returns false when `id` is absent.
  bool Erase(uint64_t id) {
    size_t i = Home(id);
    while (slots_[i].id != id) {
      if (slots_[i].id == 0) return false;
      i = Next(i);
    }
    slots_[i] = Slot{};
    --size_;
    CloseProbeGap(
        slots_, i, [](const Slot& slot) { return slot.id == 0; },
        [this](const Slot& slot) { return Home(slot.id); });
    return true;
  }

  size_t Size() const { return size_; }

  template <typename Fn>
  void ForEach(const Fn& fn) const {
    for (const Slot& slot : slots_) {
      if (slot.id != 0) fn(slot.id, *slot.object);
    }
  }

 private:
  static constexpr size_t kMinCapacity = 16;
  struct Slot {
    uint64_t id = 0;  // 0: empty
    std::unique_ptr<T> object;
  };

  size_t Home(uint64_t id) const {
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
  }
  size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void Place(uint64_t id, std::unique_ptr<T> object) {
    size_t i = Home(id);
    while (slots_[i].id != 0) i = Next(i);
    slots_[i] = Slot{id, std::move(object)};
  }

  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (Slot& slot : old) {
      if (slot.id != 0) Place(slot.id, std::move(slot.object));
    }
  }

  std::vector<Slot> slots_;  // size is a power of two, at most half full
  size_t size_ = 0;
};

}  // namespace corvane
