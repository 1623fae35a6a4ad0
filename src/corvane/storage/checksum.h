// The checksum of log records and data pages: the common CRC-32 (IEEE 802.3
// polynomial, reflected form 0xEDB88320, initial value and final complement
// all ones), computed by zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string_view>

namespace corvane {

inline uint32_t Crc32(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a uInt length; feed large inputs in pieces.
  while (!bytes.empty()) {
    size_t piece = bytes.size() < (1u << 30) ? bytes.size() : (1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(piece));
    bytes.remove_prefix(piece);
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace corvane
