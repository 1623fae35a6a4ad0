// PlaceTable: where each record of a collection lives, by identifier. An
// open-addressing hash table from ObjectID to the record's index in the
// collection's record array.
//
// A lookup by identifier (every index hit, update, delete and duplicate
// check) is one probe into a flat array in the common case, where a chained
// hash map costs a cache miss per bucket and per node, and a record costs
// 16 bytes at a load of at most one half, where a chained map allocates a
// node per record besides its buckets. Linear probing with backward-shift
// deletion, so there are no tombstones.
//
// Places are below kNoPlace. Not thread-safe: the collection's lock guards
// it. A pointer returned by Find or TryEmplace is valid until the next
// TryEmplace, Erase or Reserve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "corvane/base/linear_probing.h"
#include "corvane/base/mix64.h"
#include "corvane/types/object_id.h"

namespace corvane {

class PlaceTable {
 public:
  static constexpr uint32_t kNoPlace = UINT32_MAX;

  PlaceTable() : slots_(kMinCapacity) {}

  // The place of `id`, or null when absent.
  uint32_t* Find(const ObjectID& id) {
    const size_t i = SlotOf(id);
    return i == kAbsent ? nullptr : &slots_[i].place;
  }
  const uint32_t* Find(const ObjectID& id) const {
    const size_t i = SlotOf(id);
    return i == kAbsent ? nullptr : &slots_[i].place;
  }

  // Files `id` at `place` (< kNoPlace) unless it is present. Returns the
  // id's place, new or as it was, and whether it was filed now.
  std::pair<uint32_t*, bool> TryEmplace(const ObjectID& id, uint32_t place) {
    size_t i = Probe(id);
    if (slots_[i].place != kNoPlace) return {&slots_[i].place, false};
    if (2 * (size_ + 1) > slots_.size()) {
      Grow(2 * slots_.size());
      i = Probe(id);
    }
    ++size_;
    slots_[i] = Slot{id, place};
    return {&slots_[i].place, true};
  }

  // Removes `id` and returns the place it had; nullopt when it is absent.
  std::optional<uint32_t> Erase(const ObjectID& id) {
    const size_t i = SlotOf(id);
    if (i == kAbsent) return std::nullopt;
    const uint32_t place = slots_[i].place;
    slots_[i] = Slot{};
    --size_;
    CloseProbeGap(
        slots_, i, [](const Slot& slot) { return slot.place == kNoPlace; },
        [this](const Slot& slot) { return Home(slot.id); });
    return place;
  }

  // Makes room for `n` entries without growing.
  void Reserve(size_t n) {
    size_t capacity = slots_.size();
    while (capacity < 2 * n) capacity *= 2;
    if (capacity > slots_.size()) Grow(capacity);
  }

  size_t Size() const { return size_; }

  // Starts loading the slot where a lookup of `id` begins, so that a run
  // of lookups can overlap their cache misses.
  void Prefetch(const ObjectID& id) const { __builtin_prefetch(&slots_[Home(id)]); }

 private:
  static constexpr size_t kMinCapacity = 16;
  static constexpr size_t kAbsent = SIZE_MAX;
  struct Slot {
    ObjectID id;
    uint32_t place = kNoPlace;  // kNoPlace: empty
  };

  size_t Home(const ObjectID& id) const {
    return static_cast<size_t>(Mix64(ObjectIDHash{}(id))) & (slots_.size() - 1);
  }
  size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

  // The slot holding `id`, or else the empty slot that ends its cluster,
  // where it would be filed.
  size_t Probe(const ObjectID& id) const {
    size_t i = Home(id);
    while (slots_[i].place != kNoPlace && !(slots_[i].id == id)) i = Next(i);
    return i;
  }

  // The slot holding `id`, or kAbsent.
  size_t SlotOf(const ObjectID& id) const {
    const size_t i = Probe(id);
    return slots_[i].place == kNoPlace ? kAbsent : i;
  }

  void Grow(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.place != kNoPlace) slots_[Probe(slot.id)] = slot;
    }
  }

  std::vector<Slot> slots_;  // size is a power of two, at most half full
  size_t size_ = 0;
};

}  // namespace corvane
