// Protected mode: a server that enforces no authentication serves only the
// machine it runs on.
//
// While it is on (the default) and require_auth is off, a connection from a
// peer that is not a loopback address gets one reply, OK 0 with
// kProtectedModeRefusal, to its first request and is then closed. The
// refusal is logged at most once per peer address per kRefusalLogInterval,
// so a scanner cannot flood the log.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane/base/mutex.h"

namespace corvane {

inline constexpr std::string_view kProtectedModeRefusal =
    "protected mode: this server enforces no authentication and accepts connections from this "
    "machine only; set require_auth = true (and a password) or protected_mode = false under "
    "[server]";

inline constexpr std::chrono::seconds kRefusalLogInterval{60};

// 127.0.0.0/8, ::1, and IPv4 loopback addresses mapped into IPv6.
bool IsLoopbackPeer(const asio::ip::address& address);

// Tells whether a refusal of a peer address is to be logged now: once per
// address per interval. Thread-safe; holds a bounded number of addresses.
class RefusalLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxAddresses = 65536;

  explicit RefusalLogLimiter(Clock::duration interval = kRefusalLogInterval)
      : interval_(interval) {}

  bool ShouldLog(const std::string& address, Clock::time_point now = Clock::now());

 private:
  const Clock::duration interval_;
  Mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_logged_ GUARDED_BY(mu_);
};

}  // namespace corvane
