// A fault-injection shim for end-to-end tests, preloaded into the server
// with LD_PRELOAD. It wraps open, write, pwrite, pwritev2, fsync, fdatasync
// and close and makes writes and syncs of the write-ahead log's files
// ("wal_*.log") or of snapshot files ("snapshot-*.snap") fail on demand;
// every other file and socket passes through untouched.
// It also wraps pthread_create, to make starting threads fail.
//
// The test names a control file in CORVANE_FAULT_FILE and writes one word
// into it; the shim reads it at every log write or sync:
//   "write-eio"     every write fails with EIO
//   "write-enospc"  the next write stores half its bytes, then every write
//                   fails with ENOSPC (a disk filling up mid-record)
//   "sync-eio"      every fsync/fdatasync fails with EIO, and so does every
//                   write that syncs (RWF_DSYNC) after writing its bytes
//   "all-eio"       every write, sync and read fails with EIO (the log's
//                   disk is gone)
//   "snapshot-enospc"  every write of a snapshot file fails with ENOSPC
//   "snapshot-eio"     every write and sync of a snapshot file fails with EIO
//   "create-eio"    creating a log file fails with EIO; files that exist
//                   open and write as usual (a rotation that cannot make
//                   its next file)
//   "threads-eagain" every pthread_create fails with EAGAIN (a task limit
//                   reached), files are left alone
// anything else (or no file) injects nothing. A fault lasts until the word
// changes.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

constexpr int kMaxTrackedFd = 1 << 16;
enum class Kind : uint8_t { kOther, kLog, kSnapshot };
std::atomic<Kind> fd_kinds[kMaxTrackedFd];
std::atomic<bool> half_written{false};

enum class Fault {
  kNone,
  kWriteEIO,
  kWriteENOSPC,
  kSyncEIO,
  kAllEIO,
  kSnapshotENOSPC,
  kSnapshotEIO,
  kCreateEIO,
  kThreadsEAGAIN
};

bool EndsWith(const char* s, size_t len, const char* suffix) {
  const size_t n = strlen(suffix);
  return len >= n && strcmp(s + len - n, suffix) == 0;
}

Kind KindOf(const char* path) {
  if (path == nullptr) return Kind::kOther;
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  size_t len = strlen(base);
  if (strncmp(base, "wal_", 4) == 0 && len > 4 && EndsWith(base, len, ".log")) return Kind::kLog;
  if (strncmp(base, "snapshot-", 9) == 0 && EndsWith(base, len, ".snap")) return Kind::kSnapshot;
  return Kind::kOther;
}

Kind KindOf(int fd) { return fd >= 0 && fd < kMaxTrackedFd ? fd_kinds[fd].load() : Kind::kOther; }
bool IsLogFd(int fd) { return KindOf(fd) == Kind::kLog; }
bool IsSnapshotFd(int fd) { return KindOf(fd) == Kind::kSnapshot; }

void Track(int fd, const char* path) {
  if (fd >= 0 && fd < kMaxTrackedFd) fd_kinds[fd].store(KindOf(path));
}

// Reads the control word with raw system calls (the wrappers below must
// not recurse into themselves).
Fault CurrentFault() {
  const char* control = getenv("CORVANE_FAULT_FILE");
  if (control == nullptr) return Fault::kNone;
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, control, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return Fault::kNone;
  char word[32] = {};
  ssize_t n = syscall(SYS_read, fd, word, sizeof(word) - 1);
  syscall(SYS_close, fd);
  if (n <= 0) return Fault::kNone;
  if (strncmp(word, "write-eio", 9) == 0) return Fault::kWriteEIO;
  if (strncmp(word, "write-enospc", 12) == 0) return Fault::kWriteENOSPC;
  if (strncmp(word, "sync-eio", 8) == 0) return Fault::kSyncEIO;
  if (strncmp(word, "all-eio", 7) == 0) return Fault::kAllEIO;
  if (strncmp(word, "snapshot-enospc", 15) == 0) return Fault::kSnapshotENOSPC;
  if (strncmp(word, "snapshot-eio", 12) == 0) return Fault::kSnapshotEIO;
  if (strncmp(word, "create-eio", 10) == 0) return Fault::kCreateEIO;
  if (strncmp(word, "threads-eagain", 14) == 0) return Fault::kThreadsEAGAIN;
  return Fault::kNone;
}

// True when opening `path` (relative to `dirfd`) would create a log file
// while creating one must fail.
bool CreateFault(int dirfd, const char* path, int flags) {
  if ((flags & O_CREAT) == 0 || KindOf(path) != Kind::kLog) return false;
  if (syscall(SYS_faccessat, dirfd, path, F_OK, 0) == 0) return false;
  return CurrentFault() == Fault::kCreateEIO;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t ModeArg(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int SyncFault(int fd) {
  if (IsSnapshotFd(fd) && CurrentFault() == Fault::kSnapshotEIO) {
    errno = EIO;
    return -1;
  }
  if (!IsLogFd(fd)) return 0;
  if (Fault fault = CurrentFault(); fault == Fault::kSyncEIO || fault == Fault::kAllEIO) {
    errno = EIO;
    return -1;
  }
  return 0;
}

bool ReadFault(int fd) {
  if (!IsLogFd(fd) || CurrentFault() != Fault::kAllEIO) return false;
  errno = EIO;
  return true;
}

// A write of `count` bytes to `fd` with the current fault applied;
// `real(n)` writes the first n bytes.
template <typename Write>
ssize_t FaultedWrite(int fd, size_t count, Write real) {
  if (IsSnapshotFd(fd)) {
    const Fault fault = CurrentFault();
    if (fault == Fault::kSnapshotENOSPC || fault == Fault::kSnapshotEIO) {
      errno = fault == Fault::kSnapshotEIO ? EIO : ENOSPC;
      return -1;
    }
  }
  if (IsLogFd(fd)) {
    switch (CurrentFault()) {
      case Fault::kWriteEIO:
      case Fault::kAllEIO:
        errno = EIO;
        return -1;
      case Fault::kWriteENOSPC:
        if (!half_written.exchange(true) && count > 1) return real(count / 2);
        errno = ENOSPC;
        return -1;
      default:
        break;
    }
  }
  return real(count);
}

// What open, open64 and openat share: under a create fault on `path`, EIO;
// else `real_open()`, the file tracked by its path.
template <typename RealOpen>
int FaultedOpen(int dirfd, const char* path, int flags, RealOpen real_open) {
  if (CreateFault(dirfd, path, flags)) {
    errno = EIO;
    return -1;
  }
  int fd = real_open();
  Track(fd, path);
  return fd;
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  if (CurrentFault() == Fault::kThreadsEAGAIN) return EAGAIN;
  static auto real =
      Next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  return real(thread, attr, start, arg);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArg(flags, args);
  va_end(args);
  static auto real = Next<int (*)(const char*, int, ...)>("open");
  return FaultedOpen(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArg(flags, args);
  va_end(args);
  static auto real = Next<int (*)(const char*, int, ...)>("open64");
  return FaultedOpen(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArg(flags, args);
  va_end(args);
  static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
  return FaultedOpen(dirfd, path, flags, [&] { return real(dirfd, path, flags, mode); });
}

int close(int fd) {
  static auto real = Next<int (*)(int)>("close");
  if (fd >= 0 && fd < kMaxTrackedFd) fd_kinds[fd].store(Kind::kOther);
  return real(fd);
}

ssize_t write(int fd, const void* data, size_t count) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  return FaultedWrite(fd, count, [&](size_t n) { return real(fd, data, n); });
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return FaultedWrite(fd, count, [&](size_t n) { return real(fd, data, n, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return FaultedWrite(fd, count, [&](size_t n) { return real(fd, data, n, offset); });
}

// A write with RWF_DSYNC syncs as it writes: under a sync fault the bytes
// are written and the sync fails, as for a write followed by fdatasync.
ssize_t pwritev2(int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags) {
  static auto real = Next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("pwritev2");
  size_t count = 0;
  for (int i = 0; i < iovcnt; ++i) count += iov[i].iov_len;
  return FaultedWrite(fd, count, [&](size_t n) -> ssize_t {
    if ((flags & RWF_DSYNC) != 0 && SyncFault(fd) != 0) {
      (void)real(fd, iov, iovcnt, offset, flags & ~RWF_DSYNC);
      errno = EIO;
      return -1;
    }
    if (n == count) return real(fd, iov, iovcnt, offset, flags);
    // The first n bytes only.
    struct iovec head[64];
    int parts = 0;
    for (size_t left = n; parts < iovcnt && parts < 64 && left > 0; ++parts) {
      head[parts] = iov[parts];
      head[parts].iov_len = std::min(head[parts].iov_len, left);
      left -= head[parts].iov_len;
    }
    return real(fd, head, parts, offset, flags);
  });
}

ssize_t read(int fd, void* data, size_t count) {
  static auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
  return ReadFault(fd) ? -1 : real(fd, data, count);
}

ssize_t pread(int fd, void* data, size_t count, off_t offset) {
  static auto real = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return ReadFault(fd) ? -1 : real(fd, data, count, offset);
}

ssize_t pread64(int fd, void* data, size_t count, off64_t offset) {
  static auto real = Next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  return ReadFault(fd) ? -1 : real(fd, data, count, offset);
}

int fsync(int fd) {
  static auto real = Next<int (*)(int)>("fsync");
  return SyncFault(fd) != 0 ? -1 : real(fd);
}

int fdatasync(int fd) {
  static auto real = Next<int (*)(int)>("fdatasync");
  return SyncFault(fd) != 0 ? -1 : real(fd);
}

}  // extern "C"
