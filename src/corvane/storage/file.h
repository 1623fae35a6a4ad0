// File: an owned POSIX file descriptor, and the directory operations the
// storage layer needs.
//
// Every failure comes back as a Status whose message names the operation and
// the path and ends with the operating system's text, e.g.
// "write /d/wal/wal_000000.log: No space left on device". A File is not
// thread-safe: its owner serialises access. Destroying an open File closes it
// and drops any close error; owners that care call Close first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/status.h"

namespace corvane {

class File {
 public:
  enum class Mode { kAppend, kReadWrite };

  // Opens `path`, creating it with permission 0644 when missing. When the
  // file is created its directory is synced, so that the new entry survives
  // a crash.
  static Result<File> OpenOrCreate(const std::string& path, Mode mode);
  // Opens `path` for reading only; nullopt when it does not exist.
  static Result<std::optional<File>> OpenForReading(const std::string& path);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Writes all of `data` at the end (kAppend) or at the current position.
  Status Append(std::string_view data);
  // Writes all of `data` at `offset`.
  Status WriteAt(uint64_t offset, std::string_view data);
  // Writes all of `data` at `offset` and makes it durable, like WriteAt and
  // then Sync but in one system call (a write with RWF_DSYNC), which syncs
  // the written range and the metadata needed to read it back.
  Status WriteAtDurably(uint64_t offset, std::string_view data);
  // Reads exactly `n` bytes at `offset` into `out`; fewer bytes is an error.
  Status ReadAt(uint64_t offset, size_t n, char* out) const;
  // Reads up to `n` bytes at `offset` into `out`, fewer only where the file
  // ends; returns how many.
  Result<size_t> ReadUpTo(uint64_t offset, size_t n, char* out) const;
  Result<uint64_t> Size() const;
  // Cuts the file to `size` bytes.
  Status Truncate(uint64_t size);
  // Makes the written data durable (fdatasync).
  Status Sync();
  // Closes the descriptor. Fails with "invalid argument" when not open.
  Status Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Creates `path` and its missing parents with permission 0755, syncing the
// parent of every directory it creates.
Status CreateDirectories(const std::string& path);

// Syncs a directory, making the creation of its entries durable.
Status SyncDirectory(const std::string& path);

// The whole content of the file at `path`, or nullopt when it does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// "<op> <path>: <text of errno>".
Status OSError(std::string_view op, const std::string& path, int err);

}  // namespace corvane
