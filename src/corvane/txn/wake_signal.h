// WakeSignal: a one-slot wake-up for a task waiting on a document.
//
// Offer never blocks: it fills the empty slot and reports whether it could.
// Wait blocks until the slot is full and empties it.
#pragma once

#include "corvane/base/mutex.h"

namespace corvane {

class WakeSignal {
 public:
  bool Offer() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (pending_) return false;
    pending_ = true;
    cv_.Signal();
    return true;
  }

  void Wait() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (!pending_) cv_.Wait(&mu_);
    pending_ = false;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane
