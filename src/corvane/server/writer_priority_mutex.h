// A reader/writer lock that lets a waiting writer in before new readers.
//
// The server's document writes hold it shared across their log sync while
// rare definition changes take it exclusively; with a reader-preferring
// lock a steady stream of writes would keep a definition waiting forever.
// Usable with std::unique_lock and std::shared_lock.
#pragma once

#include <condition_variable>
#include <mutex>

namespace corvane {

class WriterPriorityMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    ++waiting_writers_;
    cv_.wait(l, [this] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    writer_ = false;
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard l(mu_);
    if (--readers_ == 0) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;          // guarded by mu_
  int waiting_writers_ = 0;  // guarded by mu_
  bool writer_ = false;      // guarded by mu_
};

}  // namespace corvane
