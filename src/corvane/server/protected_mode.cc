#include "corvane/server/protected_mode.h"

#include <iterator>

namespace corvane {

bool IsLoopbackPeer(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool RefusalLogLimiter::ShouldLog(const std::string& address, Clock::time_point now) {
  MutexLock lock(&mu_);
  auto it = last_logged_.find(address);
  if (it != last_logged_.end()) {
    if (now - it->second < interval_) return false;
    it->second = now;
    return true;
  }
  if (last_logged_.size() >= kMaxAddresses) {
    // Addresses whose interval is over need no entry; if every entry is
    // recent, start afresh rather than grow.
    for (auto i = last_logged_.begin(); i != last_logged_.end();) {
      i = now - i->second >= interval_ ? last_logged_.erase(i) : std::next(i);
    }
    if (last_logged_.size() >= kMaxAddresses) last_logged_.clear();
  }
  last_logged_.emplace(address, now);
  return true;
}

}  // namespace corvane
