// Sync points: named places in the code where a test may run code of its
// own, typically to hold one thread there while others go on, so that a
// test orders threads exactly instead of sleeping and hoping.
//
// A point the code passes with no callback installed costs one relaxed
// atomic load. Thread-safe: callbacks may be set and cleared while other
// threads pass points; a callback runs on the thread that reaches its
// point, with no lock of this module held, and may clear points itself.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

namespace corvane {

namespace sync_point_internal {
extern std::atomic<int> installed;  // callbacks set
void Run(std::string_view name);
}  // namespace sync_point_internal

// Runs the callback set for `name`, if any.
inline void SyncPoint(std::string_view name) {
  if (sync_point_internal::installed.load(std::memory_order_relaxed) > 0) {
    sync_point_internal::Run(name);
  }
}

// Installs `callback` for `name`, replacing any other.
void SetSyncPoint(std::string_view name, std::function<void()> callback);
void ClearSyncPoint(std::string_view name);
void ClearSyncPoints();

}  // namespace corvane
