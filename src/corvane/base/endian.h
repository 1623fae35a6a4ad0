// Little-endian fixed-width integers in byte buffers, the byte order of every
// integer in the log, page and checkpoint files.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace corvane {

template <typename T>
inline void PutLE(char* out, T value) {
  using U = std::make_unsigned_t<T>;
  U v = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<char>(v & 0xFF);
    v = static_cast<U>(v >> 8);
  }
}

template <typename T>
inline T GetLE(const char* in) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = sizeof(T); i-- > 0;) {
    v = static_cast<U>((v << 8) | static_cast<uint8_t>(in[i]));
  }
  return static_cast<T>(v);
}

}  // namespace corvane
