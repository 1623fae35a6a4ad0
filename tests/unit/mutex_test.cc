#include "corvane/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvane {
namespace {

// A hand-off both ways: the waiter must get the lock back from Wait (it
// reads and writes the guarded fields after it), and the signaller must
// be able to take it while the waiter blocks.
TEST(CondVarTest, WaitGivesTheLockUpAndTakesItBack) {
  Mutex mu;
  CondVar cv;
  int stage = 0;  // guarded by mu
  std::thread other([&] {
    MutexLock lock(&mu);
    while (stage != 1) cv.Wait(&mu);
    stage = 2;
    cv.SignalAll();
  });
  {
    MutexLock lock(&mu);
    stage = 1;
    cv.SignalAll();
    while (stage != 2) cv.Wait(&mu);
  }
  other.join();
  // Still lockable: neither side left it held.
  ASSERT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(CondVarTest, WaitForReportsTheTimeoutAndKeepsTheLock) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(&mu);
  bool in_time = true;
  // A spurious wake-up returns true; one of a few waits times out.
  for (int i = 0; i < 100 && in_time; ++i) in_time = cv.WaitFor(&mu, std::chrono::milliseconds(1));
  EXPECT_FALSE(in_time);
  std::thread other([&] { EXPECT_FALSE(mu.TryLock()); });
  other.join();
}

TEST(SharedMutexTest, ReadersShare) {
  SharedMutex mu;
  ReaderLock first(&mu);
  // A second reader gets in while the first holds it (this would block
  // forever on an exclusive lock).
  std::thread second([&] { ReaderLock lock(&mu); });
  second.join();
}

}  // namespace
}  // namespace corvane
