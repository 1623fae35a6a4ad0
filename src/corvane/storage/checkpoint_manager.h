// CheckpointManager: keeps the checkpoint file "<dir>/checkpoint.bin", which
// records the log position of the last checkpoint.
//
// File layout, integers little-endian, overwritten in place from offset 0:
//
//   0   u64  LSN
//   8   i64  Timestamp (seconds since the Unix epoch)
//   16  u64  PageCount
//   24  u32  Checksum
//   28  u16  n, database name length
//   30  u16  m, collection name length
//   32  n    database name, then m collection name
//
// The engine's checkpoints carry empty names, so the file is 32 bytes. Only
// the LSN is read back.
//
// Thread-safe: one mutex guards the file and the last LSN.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/storage/file.h"

namespace corvane {

inline constexpr size_t kCheckpointHeadSize = 32;

struct Checkpoint {
  uint64_t lsn = 0;
  int64_t timestamp = 0;
  std::string db_name;
  std::string coll_name;
  uint64_t page_count = 0;
  uint32_t checksum = 0;
};

// The bytes of `cp` as stored in the checkpoint file; names must be at most
// 65535 bytes.
std::string EncodeCheckpoint(const Checkpoint& cp);

class CheckpointManager;

// Creates `dir` if needed, opens (or creates) checkpoint.bin and reads the
// last checkpoint's LSN (0 when the file holds fewer than 32 bytes).
Result<std::unique_ptr<CheckpointManager>> NewCheckpointManager(const std::string& dir);

class CheckpointManager {
 public:
  // Writes `cp` at offset 0 and syncs; only then does LastLSN change.
  Status Save(const Checkpoint& cp);

  // The LSN of the last checkpoint saved or loaded; 0 if none.
  uint64_t LastLSN() const;

  // "invalid argument" when already closed.
  Status Close();

 private:
  friend Result<std::unique_ptr<CheckpointManager>> NewCheckpointManager(const std::string&);

  explicit CheckpointManager(File file) : file_(std::move(file)) {}

  Status LoadLastCheckpoint();

  mutable Mutex mu_;
  File file_ GUARDED_BY(mu_);
  uint64_t last_lsn_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane
