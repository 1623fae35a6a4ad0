// AuthThrottle: failed authentications cost the one who fails, not the
// server.
//
// A connection's first kFreeFailures failures are answered at once. After
// that each further attempt waits first, kFirstDelay doubled with every
// failure, at most kMaxDelay (or the limit set), so that a guesser on one
// connection gets a handful of tries a minute. Failures are also counted
// per client address, across all its connections, with the same rule: a
// guesser that opens a new connection for every try is slowed the same way.
// An address's count is forgotten kForgetAfter after its last failure.
// The wait comes before the password is checked, so a quick answer never
// tells a guesser that a try succeeded.
//
// Thread-safe; holds at most kMaxAddresses addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "corvane/base/mutex.h"

namespace corvane {

class AuthThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{4000};
  static constexpr std::chrono::minutes kForgetAfter{10};
  static constexpr size_t kMaxAddresses = 65536;

  // The wait before the next attempt of a connection that has failed
  // `connection_failures` times, from `address` (empty: no address).
  std::chrono::milliseconds DelayBefore(int connection_failures, const std::string& address,
                                        Clock::time_point now = Clock::now());
  // Counts a failure of `address` (empty: none).
  void RecordFailure(const std::string& address, Clock::time_point now = Clock::now());

  // Lowers the longest wait (0: never wait); for tests and fuzzing, where
  // failures come by the hundred.
  void SetMaxDelay(std::chrono::milliseconds max_delay);

  // The wait after `failures` failures: 0 up to kFreeFailures, then
  // doubling from kFirstDelay up to `max_delay`.
  static std::chrono::milliseconds DelayAfter(int failures, std::chrono::milliseconds max_delay);

 private:
  struct AddressFailures {
    int count = 0;
    Clock::time_point last;
  };

  Mutex mu_;
  std::chrono::milliseconds max_delay_ GUARDED_BY(mu_) = kMaxDelay;
  std::unordered_map<std::string, AddressFailures> addresses_ GUARDED_BY(mu_);
};

}  // namespace corvane
