/*
 * Keeps one process-wide map from point name to callback under one mutex, and mirrors the map's
 * size into the installed counter that the inline SyncPoint checks before it calls Run. Each
 * change to the map recounts while the lock is still held.
 */
#include "corvane/base/sync_point.h"

#include <map>
#include <memory>
#include <string>

#include "corvane/base/mutex.h"

namespace corvane {

namespace sync_point_internal {
std::atomic<int> installed{0};
}  // namespace sync_point_internal

namespace {

using Callback = std::shared_ptr<const std::function<void()>>;

Mutex& SyncPointMutex() {
  static Mutex mu;
  return mu;
}

std::map<std::string, Callback, std::less<>>& Callbacks() {
  static auto* callbacks = new std::map<std::string, Callback, std::less<>>();
  return *callbacks;
}

void Recount() {
  sync_point_internal::installed.store(static_cast<int>(Callbacks().size()),
                                       std::memory_order_relaxed);
}

}  // namespace

void sync_point_internal::Run(std::string_view name) {
  Callback callback;
  {
    MutexLock lock(&SyncPointMutex());
    auto it = Callbacks().find(name);
    if (it == Callbacks().end()) return;
    // Copies the shared pointer so that the callback stays alive even if it is cleared meanwhile.
    // It then runs after the lock is released, so it may set or clear points, including its own,
    // without deadlock.
    callback = it->second;
  }
  (*callback)();
}

void SetSyncPoint(std::string_view name, std::function<void()> callback) {
  MutexLock lock(&SyncPointMutex());
  Callbacks()[std::string(name)] =
      std::make_shared<const std::function<void()>>(std::move(callback));
  Recount();
}

void ClearSyncPoint(std::string_view name) {
  MutexLock lock(&SyncPointMutex());
  if (auto it = Callbacks().find(name); it != Callbacks().end()) Callbacks().erase(it);
  Recount();
}

void ClearSyncPoints() {
  MutexLock lock(&SyncPointMutex());
  Callbacks().clear();
  Recount();
}

}  // namespace corvane
