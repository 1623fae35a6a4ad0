// A reader/writer lock that lets a waiting writer in before new readers.
//
// The server's document writes hold it shared across their log sync while
// rare definition changes take it exclusively; with a reader-preferring
// lock a steady stream of writes would keep a definition waiting forever.
// Taken like a SharedMutex (base/mutex.h): with WriterLock and ReaderLock.
#pragma once

#include "corvane/base/mutex.h"

namespace corvane {

class CAPABILITY("mutex") WriterPriorityMutex {
 public:
  void Lock() ACQUIRE() {
    MutexLock l(&mu_);
    ++waiting_writers_;
    while (writer_ || readers_ != 0) cv_.Wait(&mu_);
    --waiting_writers_;
    writer_ = true;
  }
  void Unlock() RELEASE() {
    MutexLock l(&mu_);
    writer_ = false;
    cv_.SignalAll();
  }
  void LockShared() ACQUIRE_SHARED() {
    MutexLock l(&mu_);
    while (writer_ || waiting_writers_ != 0) cv_.Wait(&mu_);
    ++readers_;
  }
  void UnlockShared() RELEASE_SHARED() {
    MutexLock l(&mu_);
    if (--readers_ == 0) cv_.SignalAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int readers_ GUARDED_BY(mu_) = 0;
  int waiting_writers_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane
