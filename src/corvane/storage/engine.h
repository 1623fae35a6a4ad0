// Engine: the server's single entry point to durable storage. Owns the
// write-ahead log writer, the data file manager and the checkpoint manager
// from NewEngine to Shutdown, and runs the periodic checkpoint task.
//
// Layout under the base directory d: d/wal (log files), d/data (data files),
// d/checkpoint/checkpoint.bin, and d/LOCK, locked by the engine for its
// whole life so that no second process opens the same directory
// (directory_lock.h).
//
// A checkpoint flushes every data file and then records the log's current
// LSN in the checkpoint file. The engine takes one every checkpoint interval
// (30 seconds by default; the first one interval after start) and one at
// Shutdown.
//
// Thread-safe: AppendWAL, SubmitWAL, WaitWALDurable, the LSN accessors,
// WriteDocument, Flush and ResetWALLSN may be called from any thread; each
// component has its own lock, and checkpoints are serialised among
// themselves. Shutdown is called once, from one thread; calls that race with
// it or come after it fail with an error (the log or the data file is
// closed) and never touch a closed file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "corvane/base/status.h"
#include "corvane/storage/checkpoint_manager.h"
#include "corvane/storage/data_file_manager.h"
#include "corvane/storage/directory_lock.h"
#include "corvane/storage/wal_writer.h"
#include "corvane/types/object_id.h"

namespace corvane {

struct EngineOptions {
  std::chrono::milliseconds checkpoint_interval = std::chrono::seconds(30);
  WALWriterOptions wal;
};

class Engine;

// Creates d and its parents (that error is returned as it is), locks it
// (ErrorCode::kDirectoryInUse while another process holds it), then the log
// writer ("init WAL: ..."), the data file manager ("init data files: ...")
// and the checkpoint manager ("init checkpoint: ..."), and starts the
// checkpoint task. The log continues numbering above both the highest LSN in
// the log and the last checkpoint's LSN.
Result<std::unique_ptr<Engine>> NewEngine(const std::string& dir, EngineOptions options = {});

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Stops the checkpoint task if Shutdown did not; takes no checkpoint.
  ~Engine();

  // Appends one log record stamped with the current time (nanoseconds since
  // the Unix epoch) and returns its LSN once it is on stable storage.
  // `old_data` and `new_data` are taken by value so callers can move them in.
  Result<uint64_t> AppendWAL(uint8_t op, std::string_view db, std::string_view coll,
                             const ObjectID& id, std::string old_data, std::string new_data);

  // The two steps of AppendWAL, for callers that number a record under a
  // lock and wait for the disk after releasing it (see wal_writer.h):
  // SubmitWAL numbers and queues the record and returns its LSN at once;
  // WaitWALDurable returns once every record up to `lsn` is synced, or the
  // error that keeps one of them from ever being synced.
  Result<uint64_t> SubmitWAL(uint8_t op, std::string_view db, std::string_view coll,
                             const ObjectID& id, std::string old_data, std::string new_data);
  Status WaitWALDurable(uint64_t lsn);
  // The last LSN handed out; every change a caller can see has one at most
  // this high.
  uint64_t SubmittedWALLSN() const;
  // Every record up to this LSN is synced; after a failed write or sync it
  // stays where it was (see WALWriter::DurableLSN).
  uint64_t DurableWALLSN() const;

  // Stores encoded document bytes as one item in db.coll's data file, in one
  // step for that file. The page reaches the disk at the next Flush (or
  // checkpoint). "page full" for more than MaxItemSize bytes.
  Result<ItemLocation> WriteDocument(std::string_view db, std::string_view coll,
                                     std::string_view bytes);

  // Writes and syncs every data file; returns the first error.
  Status Flush();

  // The LSN of the last checkpoint.
  uint64_t LastLSN() const;

  // The log writer's counters (wal_writer.h).
  WALStats WALStatistics() const { return wal_->Stats(); }
  // Checkpoints taken since the engine opened, and their total and last
  // duration.
  struct CheckpointStats {
    uint64_t count = 0;
    double total_seconds = 0;
    double last_seconds = 0;
  };
  CheckpointStats CheckpointStatistics() const;

  // Raises the log's counter so the next record gets at least lsn + 1.
  void ResetWALLSN(uint64_t lsn);

  // Stops the checkpoint task (without waiting for its next tick), takes a
  // last checkpoint, syncs and closes the log, closes the data files and the
  // checkpoint file. Every step is attempted; returns the first error.
  Status Shutdown();

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(const std::string&, EngineOptions);

  Engine(DirectoryLock lock, std::unique_ptr<WALWriter> wal, std::unique_ptr<DataFileManager> dfm,
         std::unique_ptr<CheckpointManager> cp)
      : lock_(std::move(lock)), wal_(std::move(wal)), dfm_(std::move(dfm)), cp_(std::move(cp)) {}

  void StartCheckpointWorker(std::chrono::milliseconds interval);
  void StopCheckpointWorker();
  Status CreateCheckpoint();

  // Held until the engine is destroyed, after Shutdown too: the process
  // that shut it down still owns the directory.
  const DirectoryLock lock_;
  const std::unique_ptr<WALWriter> wal_;
  const std::unique_ptr<DataFileManager> dfm_;
  const std::unique_ptr<CheckpointManager> cp_;

  std::mutex checkpoint_mu_;  // serialises checkpoints, so a newer one is never overwritten
  // Written under checkpoint_mu_, read without it.
  std::atomic<uint64_t> checkpoints_{0};
  std::atomic<double> checkpoint_seconds_{0};
  std::atomic<double> last_checkpoint_seconds_{0};

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by stop_mu_
  std::thread worker_;
  bool shut_down_ = false;  // touched only by Shutdown
};

}  // namespace corvane
