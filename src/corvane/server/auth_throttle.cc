/*
 * Computes the wait before an authentication attempt from failure counts. It takes the larger of
 * the connection's own count and a per-address count kept in a mutex-guarded map. DelayBefore
 * reads that address entry and drops it once expired; RecordFailure raises it and prunes the map
 * when it is full.
 */
#include "corvane/server/auth_throttle.h"

#include <algorithm>
#include <cstdint>

namespace corvane {

std::chrono::milliseconds AuthThrottle::DelayAfter(int failures,
                                                   std::chrono::milliseconds max_delay) {
  if (failures < kFreeFailures) return std::chrono::milliseconds(0);
  // Doubling stops well before the shift could overflow.
  const int doublings = std::min(failures - kFreeFailures, 16);
  // With 5 free failures and 250 ms: 5 failures give 250 ms, 6 give 500, 8 give 2000, and 9 give
  // 4000, held there by kMaxDelay.
  return std::min(max_delay, kFirstDelay * (int64_t{1} << doublings));
}

std::chrono::milliseconds AuthThrottle::DelayBefore(int connection_failures,
                                                    const std::string& address,
                                                    Clock::time_point now) {
  MutexLock lock(&mu_);
  int failures = connection_failures;
  if (!address.empty()) {
    if (auto it = addresses_.find(address); it != addresses_.end()) {
      // A stale entry is dropped here, so it adds no wait.
      if (now - it->second.last >= kForgetAfter) {
        addresses_.erase(it);
      } else {
        // A new connection from a failing address inherits that address's wait.
        failures = std::max(failures, it->second.count);
      }
    }
  }
  return DelayAfter(failures, max_delay_);
}

void AuthThrottle::RecordFailure(const std::string& address, Clock::time_point now) {
  // Without an address, only the connection's own count slows it.
  if (address.empty()) return;
  MutexLock lock(&mu_);
  if (addresses_.size() >= kMaxAddresses && !addresses_.contains(address)) {
    // Expired counts go first; a table full of live ones starts afresh
    // rather than grow (each clearing is paid for by kMaxAddresses failures).
    std::erase_if(addresses_,
                  [&](const auto& entry) { return now - entry.second.last >= kForgetAfter; });
    if (addresses_.size() >= kMaxAddresses) addresses_.clear();
  }
  AddressFailures& entry = addresses_[address];
  // After a quiet kForgetAfter the count starts again from one.
  if (now - entry.last >= kForgetAfter) entry.count = 0;
  ++entry.count;
  entry.last = now;
}

void AuthThrottle::SetMaxDelay(std::chrono::milliseconds max_delay) {
  MutexLock lock(&mu_);
  max_delay_ = max_delay;
}

}  // namespace corvane
