/*
 * Wraps a POSIX descriptor in File and adds directory helpers, turning each failure into an
 * IOError that names the operation and the path. Calls interrupted by a signal are retried, and
 * reads and writes loop until the whole span is done. A File whose descriptor is -1, because it
 * was closed or moved from, answers each I/O call with EBADF. File contents are made durable with
 * fdatasync or RWF_DSYNC writes. New names are made durable with an fsync of the parent directory,
 * which OpenOrCreate and CreateDirectories do themselves.
 */
#include "corvane/storage/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane {

namespace {

// Examples: "a" gives ".", "/a" gives "/", and "/a/b" gives "/a".
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The message is op, a space, the path, a colon and the system's text for err, such as "open
// d/wal: " followed by that text.
Status OSError(std::string_view op, const std::string& path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(err);
  return Status::IOError(std::move(message));
}

Result<File> File::OpenOrCreate(const std::string& path, Mode mode) {
  // kAppend opens write-only with O_APPEND, so each write lands at the end of the file. The other
  // mode opens for reading and writing.
  int flags = O_CLOEXEC | (mode == Mode::kAppend ? (O_WRONLY | O_APPEND) : O_RDWR);
  // Try to create first, so we know whether the directory entry is new.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
  } while (fd < 0 && errno == EINTR);
  bool created = fd >= 0;
  // Only EEXIST leads to a plain open. If the file is removed between the two calls, that open
  // fails with ENOENT, and the error is returned.
  if (fd < 0 && errno == EEXIST) {
    do {
      fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return OSError("open", path, errno);
  // The descriptor is wrapped before the directory sync, so it is closed if that sync fails.
  File file(fd, path);
  if (created) {
    // A new name is durable only once its directory is synced. Files that already existed skip
    // this step.
    Status synced = SyncDirectory(ParentOf(path));
    if (!synced.Ok()) return synced;
  }
  return file;
}

Result<std::optional<File>> File::OpenForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A missing file yields an empty optional, not an error, and ReadFileIfExists relies on this.
    if (errno == ENOENT) return std::optional<File>();
    return OSError("open", path, errno);
  }
  return std::optional<File>(File(fd, path));
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so its destructor and its later calls touch no descriptor.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Append(std::string_view data) {
  if (fd_ < 0) return OSError("write", path_, EBADF);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError("write", path_, errno);
    }
    // write may take fewer bytes than asked, and the rest goes in the next turn of the loop.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Status File::WriteAt(uint64_t offset, std::string_view data) {
  if (fd_ < 0) return OSError("write", path_, EBADF);
  while (!data.empty()) {
    // pwrite does not change the descriptor's file position, so WriteAt and Append keep separate
    // notions of where they write.
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return Status::OK();
}

Status File::WriteAtDurably(uint64_t offset, std::string_view data) {
  if (fd_ < 0) return OSError("write", path_, EBADF);
  while (!data.empty()) {
    iovec chunk{const_cast<char*>(data.data()), data.size()};
    // RWF_DSYNC makes each write return only after its data is durable, so no separate fdatasync
    // is needed.
    ssize_t n = ::pwritev2(fd_, &chunk, 1, static_cast<off_t>(offset), RWF_DSYNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Files that take no flags with a write (devices, some file systems).
      if (errno == EOPNOTSUPP) break;
      return OSError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  if (data.empty()) return Status::OK();
  // In the fallback, the bytes not yet written go through a plain pwrite, and one fdatasync covers
  // all of them.
  CORVANE_RETURN_IF_ERROR(WriteAt(offset, data));
  return Sync();
}

Status File::ReadAt(uint64_t offset, size_t n, char* out) const {
  Result<size_t> got = ReadUpTo(offset, n, out);
  if (!got.Ok()) return got.GetStatus();
  // A short read means the file ends inside the requested span, and it is reported as corruption
  // rather than as an I/O error.
  if (*got < n) return Status::Corruption("read " + path_ + ": unexpected end of file");
  return Status::OK();
}

Result<size_t> File::ReadUpTo(uint64_t offset, size_t n, char* out) const {
  if (fd_ < 0) return OSError("read", path_, EBADF);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return OSError("read", path_, errno);
    }
    // A return of zero means end of file, so the count read so far is returned, which may be less
    // than n.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<uint64_t> File::Size() const {
  struct stat st;
  if (fd_ < 0) return OSError("stat", path_, EBADF);
  if (::fstat(fd_, &st) != 0) return OSError("stat", path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

Status File::Truncate(uint64_t size) {
  if (fd_ < 0) return OSError("truncate", path_, EBADF);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return OSError("truncate", path_, errno);
  return Status::OK();
}

Status File::Sync() {
  if (fd_ < 0) return OSError("sync", path_, EBADF);
  // fdatasync syncs the data and the metadata needed to read it back, such as the size, but not
  // timestamps.
  if (::fdatasync(fd_) != 0) return OSError("sync", path_, errno);
  return Status::OK();
}

Status File::Close() {
  if (fd_ < 0) return Status::InvalidArgument("invalid argument");
  // fd_ is cleared first, so a failed close is not followed later by a second close of a number
  // that may already have been reused.
  int fd = std::exchange(fd_, -1);
  // The descriptor is released even when close reports an error.
  if (::close(fd) != 0) return OSError("close", path_, errno);
  return Status::OK();
}

Status SyncDirectory(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OSError("open", path, errno);
  int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return OSError("sync", path, err);
  return Status::OK();
}

Status CreateDirectories(const std::string& path) {
  if (path.empty()) return Status::InvalidArgument("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return OSError("mkdir", path, ENOTDIR);
  }
  std::string parent = ParentOf(path);
  // The recursion ends at "/" or ".", whose parent is themselves. For "a/b" it checks "a" first,
  // then "." which exists.
  if (parent != path) CORVANE_RETURN_IF_ERROR(CreateDirectories(parent));
  if (::mkdir(path.c_str(), 0755) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Status::OK();  // made by someone else in the meantime
    }
    return OSError("mkdir", path, errno);
  }
  // The parent is synced so that the new entry survives a crash. A directory that already existed
  // returns earlier, without a sync.
  return SyncDirectory(parent);
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  Result<std::optional<File>> opened = File::OpenForReading(path);
  if (!opened.Ok()) return opened.GetStatus();
  if (!opened->has_value()) return std::optional<std::string>();
  const File& file = **opened;
  Result<uint64_t> size = file.Size();
  if (!size.Ok()) return size.GetStatus();
  std::string content(*size, '\0');
  // The file may shrink or grow while we read; take what the size promised.
  CORVANE_RETURN_IF_ERROR(file.ReadAt(0, content.size(), content.data()));
  return std::optional<std::string>(std::move(content));
}

}  // namespace corvane
