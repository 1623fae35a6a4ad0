// Deletion for open-addressing hash tables with linear probing over a
// power-of-two array of slots: after a slot is emptied, the later entries
// of its cluster that may live there move back, so that no lookup stops
// early at the hole and the table needs no tombstones.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace corvane {

// `hole` has just been emptied. `is_empty(slot)` tells an empty slot;
// `home_of(slot)` is the index an occupied slot's key hashes to. An entry
// moved leaves an empty (value-initialized) slot behind.
template <typename Slot, typename IsEmpty, typename HomeOf>
void CloseProbeGap(std::vector<Slot>& slots, size_t hole, const IsEmpty& is_empty,
                   const HomeOf& home_of) {
  const size_t mask = slots.size() - 1;
  for (size_t j = (hole + 1) & mask; !is_empty(slots[j]); j = (j + 1) & mask) {
    const size_t k = home_of(slots[j]);
    // The entry at j may live at the hole unless its home lies cyclically
    // in (hole, j].
    const bool movable = hole <= j ? (k <= hole || k > j) : (k <= hole && k > j);
    if (movable) {
      slots[hole] = std::move(slots[j]);
      slots[j] = Slot{};
      hole = j;
    }
  }
}

}  // namespace corvane
