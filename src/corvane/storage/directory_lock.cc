/*
 * Takes an exclusive flock on the directory's LOCK file and records the holder's process id in it.
 * Acquire puts the descriptor into a DirectoryLock as soon as it is opened, so every early return
 * closes it. The lock lasts as long as that descriptor stays open, and a move hands it on.
 */
#include "corvane/storage/directory_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "corvane/storage/file.h"

namespace corvane {

namespace {

// The holder's process id as its file states it: the leading digits of the
// first line, or empty.
std::string HolderPid(int fd) {
  char buf[32];
  // At most 32 bytes are read from offset 0. A file holding "1234\n" gives "1234"; an empty or
  // unreadable file gives the empty string.
  const ssize_t n = ::pread(fd, buf, sizeof(buf), 0);
  if (n <= 0) return "";
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t digits = text.find_first_not_of("0123456789");
  return std::string(text.substr(0, digits));
}

}  // namespace

Result<DirectoryLock> DirectoryLock::Acquire(const std::string& dir) {
  const std::string path = dir + "/" + kLockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return OSError("open", path, errno);
  DirectoryLock lock(fd);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. A call interrupted
  // by a signal is retried.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return OSError("lock", path, errno);
    const std::string pid = HolderPid(fd);
    return Status::WithCode(
        ErrorCode::kDirectoryInUse,
        fmt::format("data directory {} is in use by another process{}: {} is locked", dir,
                    pid.empty() ? "" : " (pid " + pid + ")", path));
  }
  // Informational only: the lock itself is what keeps others out.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The file is truncated first so that a shorter pid leaves no trailing digits from an earlier
  // holder. If either step fails, the returned lock object closes the descriptor and releases the
  // lock.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    return OSError("write", path, errno);
  }
  return lock;
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor releases the lock that this object held.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane
