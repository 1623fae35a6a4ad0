#include "corvane/storage/checksum.h"

#include <zlib.h>

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane {
namespace {

// Continues the zlib form of a checksum (complemented) over `bytes`. zlib
// takes a uInt length; large inputs go in pieces.
uint32_t ZlibCrc32(uint32_t crc, std::string_view bytes) {
  uLong value = crc;
  while (!bytes.empty()) {
    const size_t piece = bytes.size() < (1u << 30) ? bytes.size() : (1u << 30);
    value = crc32(value, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(piece));
    bytes.remove_prefix(piece);
  }
  return static_cast<uint32_t>(value);
}

#if defined(__x86_64__)

// The remainder of every byte value, for the few bytes after the folded
// part: calling zlib for them costs as much as folding all the rest.
constexpr std::array<uint32_t, 256> kByteTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
    table[i] = r;
  }
  return table;
}();

uint32_t TableCrc32(const char* p, size_t size, uint32_t crc) {
  for (size_t i = 0; i < size; ++i) {
    crc = (crc >> 8) ^ kByteTable[(crc ^ static_cast<uint8_t>(p[i])) & 0xFF];
  }
  return crc;
}

// Inputs shorter than this go to zlib: folding needs one 64-byte block, and
// its fixed reduction steps cost more than the table for a few bytes.
constexpr size_t kFoldMinimum = 64;

#define CORVANE_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

CORVANE_FOLD_TARGET inline __m128i Load(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One 128-bit fold: the low half of `a` times the low constant of `k`, its
// high half times the high constant, added (xor) to `next`.
CORVANE_FOLD_TARGET inline __m128i Fold(__m128i a, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), next);
}

// Folds `size` bytes (at least 64, a multiple of 16) into the running
// remainder `crc` (not complemented) and returns the new remainder. The
// constants are powers of x modulo the reflected polynomial: x^(512±32)
// for folding 64 bytes, x^(128±32) for 16, x^64 for the step from 96 to 64
// bits, then the polynomial and its Barrett quotient.
CORVANE_FOLD_TARGET uint32_t FoldCrc32(const char* p, size_t size, uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(p + 16);
  __m128i x3 = Load(p + 32);
  __m128i x4 = Load(p + 48);
  p += 64;
  size -= 64;
  for (; size >= 64; p += 64, size -= 64) {
    x1 = Fold(x1, k1k2, Load(p));
    x2 = Fold(x2, k1k2, Load(p + 16));
    x3 = Fold(x3, k1k2, Load(p + 32));
    x4 = Fold(x4, k1k2, Load(p + 48));
  }
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  for (; size >= 16; p += 16, size -= 16) x1 = Fold(x1, k3k4, Load(p));

  // 128 bits to 64, then 64 to 32 by Barrett reduction.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00),
                     _mm_srli_si128(x1, 4));
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, q), 1));
}

bool CanFold() {
  static const bool kSupported =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return kSupported;
}

#undef CORVANE_FOLD_TARGET

#endif  // __x86_64__

}  // namespace

uint32_t Crc32Portable(std::string_view bytes) { return ZlibCrc32(0, bytes); }

uint32_t Crc32(std::string_view bytes) {
#if defined(__x86_64__)
  if (bytes.size() >= kFoldMinimum && CanFold()) {
    const size_t folded = bytes.size() & ~size_t{15};
    const uint32_t remainder = FoldCrc32(bytes.data(), folded, ~uint32_t{0});
    return ~TableCrc32(bytes.data() + folded, bytes.size() - folded, remainder);
  }
#endif
  return ZlibCrc32(0, bytes);
}

}  // namespace corvane
