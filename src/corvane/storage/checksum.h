// The checksum of log records and data pages: the common CRC-32 (IEEE 802.3
// polynomial, reflected form 0xEDB88320, initial value and final complement
// all ones).
//
// Replay checks every byte of the log, so the checksum runs at memory speed
// where the processor multiplies carry-less (PCLMULQDQ): 64 bytes at a time
// are folded into four 128-bit remainders, which are then reduced to 32
// bits, and the last bytes that do not fill 16 go through a byte table.
// Elsewhere zlib computes it. All give the same value for every input.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

uint32_t Crc32(std::string_view bytes);

// The same checksum computed by zlib alone; the reference for tests and
// benchmarks of Crc32.
uint32_t Crc32Portable(std::string_view bytes);

}  // namespace corvane
