// A 64-bit finalizer that spreads every input bit over the whole word: a
// cheap, fixed scramble for hashing and for spreading test data. Pure.
#pragma once

#include <cstdint>

namespace corvane {

inline uint64_t Mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace corvane
