// Wall-clock readings since the Unix epoch (UTC).
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane {

inline int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline int64_t NowMillis() { return NowNanos() / 1000000; }

inline int64_t NowSeconds() { return NowNanos() / 1000000000; }

}  // namespace corvane
