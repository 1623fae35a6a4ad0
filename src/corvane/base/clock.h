// Wall-clock readings since the Unix epoch (UTC).
//
// A thread may pin the clock for a while (PinnedClock): every reading on
// that thread then returns the pinned time. Members of a replicated cluster
// apply a write with the clock pinned to the time the leader took it, so
// that whatever the write reads from the clock is the same on every member.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane {

namespace clock_internal {
// The pinned time in nanoseconds, or 0 when the clock runs.
inline thread_local int64_t pinned_nanos = 0;
}  // namespace clock_internal

inline int64_t NowNanos() {
  if (clock_internal::pinned_nanos != 0) return clock_internal::pinned_nanos;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline int64_t NowMillis() { return NowNanos() / 1000000; }

inline int64_t NowSeconds() { return NowNanos() / 1000000000; }

// Pins this thread's clock to `millis` (since the epoch, > 0) for the
// object's lifetime.
class PinnedClock {
 public:
  explicit PinnedClock(int64_t millis) : saved_(clock_internal::pinned_nanos) {
    clock_internal::pinned_nanos = millis * 1000000;
  }
  ~PinnedClock() { clock_internal::pinned_nanos = saved_; }
  PinnedClock(const PinnedClock&) = delete;
  PinnedClock& operator=(const PinnedClock&) = delete;

 private:
  int64_t saved_;
};

}  // namespace corvane
