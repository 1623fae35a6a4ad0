// WakeSignal: a one-slot wake-up for a task waiting on a document.
//
// Offer never blocks: it fills the empty slot and reports whether it could.
// Wait blocks until the slot is full and empties it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace corvane {

class WakeSignal {
 public:
  bool Offer() {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
    cv_.notify_one();
    return true;
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace corvane
