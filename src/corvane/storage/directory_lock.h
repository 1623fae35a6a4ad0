// DirectoryLock: one process at a time owns a data directory.
//
// Two servers appending to the same log at their own offsets overwrite each
// other's acknowledged records. So the storage engine first takes an
// exclusive, non-blocking flock on the file "LOCK" in its directory and
// keeps it for as long as it lives; the kernel drops the lock when the
// process ends, however it ends, so a crashed server never leaves a stale
// lock behind. The holder writes its process id into the file, for the
// message a second process gets.
//
// Not thread-safe; the lock is held by the open descriptor, and a second
// DirectoryLock on the same directory fails even within one process.
#pragma once

#include <string>

#include "corvane/base/status.h"

namespace corvane {

inline constexpr char kLockFileName[] = "LOCK";

class DirectoryLock {
 public:
  // Creates `dir`/LOCK if missing and locks it. Fails with
  // ErrorCode::kDirectoryInUse when another holder has it, naming the
  // directory and the holder's process id when the file tells it; with
  // the system's error otherwise.
  static Result<DirectoryLock> Acquire(const std::string& dir);

  DirectoryLock() = default;
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  // Releases the lock.
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace corvane
