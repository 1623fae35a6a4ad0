// StorageEngine: the server's single entry point to durable storage. Owns the
// write-ahead log writer, the data file manager, the checkpoint manager and
// the snapshots from NewStorageEngine to Shutdown, and runs the periodic
// checkpoint task.
//
// Layout under the base directory d: d/wal (log files), d/data (data
// files), d/checkpoint/checkpoint.bin, d/snapshot (snapshot files and their
// manifest CURRENT, snapshot_format.h), and d/LOCK, locked by the engine for
// its whole life so that no second process opens the same directory
// (directory_lock.h).
//
// A checkpoint writes a snapshot of the state as of one LSN X and trims the
// log behind it. Once a snapshot source is set (after recovery), the
// checkpoint task takes one as soon as the log has grown by at least
// checkpoint_log_bytes since the last (the append that crosses the
// threshold wakes it; after a failed attempt it tries again once as much
// log again has come, or at its next tick, every checkpoint interval), and
// Shutdown takes one whatever the log holds. Each log file holds at most
// the room its writer reserves ahead beyond its records: the smaller of
// 1 MiB and an eighth of checkpoint_log_bytes, so that the room stays small
// beside the threshold, but 64 KiB at least (each reservation costs a sync
// of its own). The steps, each only after the one before
// succeeded: the source captures the state and marks the log's cut at X
// (the log writer puts no record above X into a file that holds one at or
// below it); the records up to X are waited for; the snapshot is written
// beside the current one and synced with its directory; the manifest is
// replaced (the one atomic step: until then the old snapshot and its log
// are the state, afterwards the new one and its log); checkpoint.bin
// records X; the old snapshots and the log files holding only records at or
// below X are deleted. A failure before the manifest is replaced leaves
// the old state in place and is logged once; the next checkpoint retries.
// Without a source a checkpoint only flushes the data files and records
// the log's current LSN.
//
// Thread-safe: AppendWAL, SubmitWAL, WaitWALDurable, the LSN accessors,
// WriteDocument, Flush and ResetWALLSN may be called from any thread; each
// component has its own lock, and checkpoints are serialised among
// themselves (checkpoint_mu_, taken before anything the source locks).
// Shutdown is called once, from one thread; calls that race with it or
// come after it fail with an error (the log or the data file is closed)
// and never touch a closed file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/engine/collection.h"
#include "corvane/storage/checkpoint_manager.h"
#include "corvane/storage/data_file_manager.h"
#include "corvane/storage/directory_lock.h"
#include "corvane/storage/snapshot.h"
#include "corvane/storage/wal_writer.h"
#include "corvane/types/object_id.h"

namespace corvane {

struct StorageEngineOptions {
  std::chrono::milliseconds checkpoint_interval = std::chrono::seconds(30);
  // A checkpoint writes a snapshot once the log has grown by this many
  // bytes since the last one.
  uint64_t checkpoint_log_bytes = 64ull << 20;
  WALWriterOptions wal;
};

// The state a snapshot is written from, captured at one cut. The records
// are a version of each collection's record array, which later changes
// leave alone (Collection::CopyRecords).
struct CapturedCollection {
  SnapshotCollection info;
  Collection::Records records;
};
struct CapturedState {
  uint64_t lsn = 0;
  std::vector<std::string> databases;
  std::vector<CapturedCollection> collections;  // grouped by database, in its order
};

// Writes `state` into a new snapshot file at `path` (replacing any file of
// that name), synced, and returns what it holds. On failure the caller
// removes the file.
Result<SnapshotSummary> WriteSnapshotFile(const std::string& path, const CapturedState& state);

// Captures the state for a checkpoint: calls StorageEngine::MarkSnapshotCut
// exactly once, while no change can be made, and returns the state as of
// that cut, `lsn` set to what MarkSnapshotCut returned.
using SnapshotSource = std::function<Result<CapturedState>()>;

// What StorageEngine::Backup wrote.
struct BackupSummary {
  uint64_t lsn = 0;
  uint64_t documents = 0;
  uint64_t collections = 0;
  uint64_t bytes = 0;
  double seconds = 0;          // the whole backup
  double capture_seconds = 0;  // how long changes were held off
};

class StorageEngine;

// Creates d and its parents (that error is returned as it is), locks it
// (ErrorCode::kDirectoryInUse while another process holds it), then the log
// writer ("init WAL: ..."), the data file manager ("init data files: ...")
// and the checkpoint manager ("init checkpoint: ..."), reads the snapshot
// manifest (a damaged one is reported by CurrentSnapshot, not here), and
// starts the checkpoint task. The log continues numbering above the
// highest LSN in the log, the last checkpoint's and the snapshot's.
Result<std::unique_ptr<StorageEngine>> NewStorageEngine(const std::string& dir,
                                                        StorageEngineOptions options = {});

class StorageEngine {
 public:
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;
  // Stops the checkpoint task if Shutdown did not; takes no checkpoint.
  ~StorageEngine();

  // Appends one log record stamped with the current time (nanoseconds since
  // the Unix epoch) and returns its LSN once it is on stable storage. The
  // record's data format is wal::kFormatRecordJSON: callers log JSON texts
  // in the log record form (json_writer.h), or no data.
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
  // checkpoint). "page full" for more than kMaxItemSize bytes.
  Result<ItemLocation> WriteDocument(std::string_view db, std::string_view coll,
                                     std::string_view bytes);

  // Writes and syncs every data file; returns the first error.
  Status Flush();

  // The LSN of the last checkpoint: the current snapshot's, if there is one.
  uint64_t LastLSN() const;

  // The snapshot that is current, as the manifest names it (nullopt when
  // none was ever made current), or the error that keeps the manifest from
  // being read. Its file is SnapshotPath(lsn). Call holding
  // CheckpointMutex.
  Result<std::optional<Manifest>> CurrentSnapshot() const REQUIRES(checkpoint_mu_);
  std::string SnapshotPath(uint64_t lsn) const;

  // From now on checkpoints write snapshots captured by `source`. Set once
  // the state in memory is the whole durable state (after recovery), and
  // only when CurrentSnapshot succeeded.
  void SetSnapshotSource(SnapshotSource source) EXCLUDES(checkpoint_mu_);
  // For the source: the LSN of the cut (every change made so far has one
  // at most this high), marked in the log.
  uint64_t MarkSnapshotCut();
  // Holds checkpoints off while held: the snapshot and the log files stay
  // as they are. Take it before any lock the source takes.
  Mutex* CheckpointMutex() RETURN_CAPABILITY(checkpoint_mu_) { return &checkpoint_mu_; }
  // Takes a checkpoint now, whatever the log holds.
  Status CheckpointNow() EXCLUDES(checkpoint_mu_) { return CreateCheckpoint(/*forced=*/true); }

  // A hot backup: writes the state as of one LSN X into `dir` (created
  // when missing; refused when it exists and is not empty) as a data
  // directory of its own, a snapshot of X made current in dir/snapshot.
  // The snapshot holds every change up to X and nothing after it, so it
  // needs no log: a server started on `dir` comes back with exactly the
  // state as of X and numbers its changes above X. Captured like a
  // checkpoint's snapshot (changes are held off only while the records are
  // copied by reference, and only durable ones are written) and serialised
  // with checkpoints; the engine's own snapshot and log are untouched. Needs
  // the snapshot source (after recovery).
  Result<BackupSummary> Backup(const std::string& dir) EXCLUDES(checkpoint_mu_);

  // The log writer's counters (wal_writer.h).
  WALStats WALStatistics() const { return wal_->Stats(); }
  // Checkpoints taken since the engine opened, and their total and last
  // duration.
  struct CheckpointStats {
    uint64_t count = 0;
    double total_seconds = 0;
    double last_seconds = 0;
    uint64_t snapshots = 0;           // snapshots made current
    uint64_t snapshot_failures = 0;   // attempts that left the old one current
    double last_capture_seconds = 0;  // how long the last capture held changes off
  };
  CheckpointStats CheckpointStatistics() const;

  // Raises the log's counter so the next record gets at least lsn + 1.
  void ResetWALLSN(uint64_t lsn);

  // Stops the checkpoint task (without waiting for its next tick), takes a
  // last checkpoint, syncs and closes the log (and, when the snapshot just
  // taken holds every record, deletes the log files), closes the data
  // files and the checkpoint file. Every step is attempted; returns the
  // first error.
  Status Shutdown();

 private:
  friend Result<std::unique_ptr<StorageEngine>> NewStorageEngine(const std::string&,
                                                                 StorageEngineOptions);

  StorageEngine(DirectoryLock lock, std::string dir, StorageEngineOptions options,
                std::unique_ptr<WALWriter> wal, std::unique_ptr<DataFileManager> dfm,
                std::unique_ptr<CheckpointManager> cp)
      : lock_(std::move(lock)),
        dir_(std::move(dir)),
        snapshot_dir_(dir_ + "/snapshot"),
        options_(options),
        wal_(std::move(wal)),
        dfm_(std::move(dfm)),
        cp_(std::move(cp)) {}

  void StartCheckpointWorker(std::chrono::milliseconds interval);
  void StopCheckpointWorker();
  // With a source: a snapshot when `forced` or when the log has grown by
  // checkpoint_log_bytes. Without one: the data files' flush and the LSN.
  Status CreateCheckpoint(bool forced) EXCLUDES(checkpoint_mu_);
  // The snapshot steps of a checkpoint.
  Status WriteSnapshot() REQUIRES(checkpoint_mu_);
  // Deletes the log files that hold only records at or below `lsn`.
  void TrimLogBehind(uint64_t lsn) REQUIRES(checkpoint_mu_);
  // Deletes the snapshot files other than the current one.
  void RemoveStaleSnapshots() REQUIRES(checkpoint_mu_);
  uint64_t LogBytesSinceSnapshot() const REQUIRES(checkpoint_mu_);
  // Sets due_at_ from the log's growth since the current snapshot.
  void SetDueLocked() REQUIRES(checkpoint_mu_);
  // Wakes the checkpoint task when the log has reached due_at_.
  void NoteLogGrowth() EXCLUDES(stop_mu_);

  // Held until the engine is destroyed, after Shutdown too: the process
  // that shut it down still owns the directory.
  const DirectoryLock lock_;
  const std::string dir_;
  const std::string snapshot_dir_;
  const StorageEngineOptions options_;
  const std::unique_ptr<WALWriter> wal_;
  const std::unique_ptr<DataFileManager> dfm_;
  const std::unique_ptr<CheckpointManager> cp_;

  Mutex checkpoint_mu_;  // serialises checkpoints, so a newer one is never overwritten
  SnapshotSource source_ GUARDED_BY(checkpoint_mu_);
  Result<std::optional<Manifest>> manifest_ GUARDED_BY(checkpoint_mu_) = std::optional<Manifest>();
  // The log writer's BytesWritten at the current snapshot's cut, the same
  // at the last cut marked, and the log bytes on disk at open (until the
  // first snapshot).
  uint64_t bytes_at_snapshot_ GUARDED_BY(checkpoint_mu_) = 0;
  uint64_t bytes_at_cut_ GUARDED_BY(checkpoint_mu_) = 0;
  uint64_t bytes_before_open_ GUARDED_BY(checkpoint_mu_) = 0;
  // Read without checkpoint_mu_.
  std::atomic<uint64_t> snapshot_lsn_{0};
  // Written under checkpoint_mu_, read without it.
  std::atomic<uint64_t> checkpoints_{0};
  std::atomic<double> checkpoint_seconds_{0};
  std::atomic<double> last_checkpoint_seconds_{0};
  std::atomic<uint64_t> snapshots_{0};
  std::atomic<uint64_t> snapshot_failures_{0};
  std::atomic<double> last_capture_seconds_{0};

  // The log writer's BytesWritten at which a checkpoint is due; set under
  // checkpoint_mu_, read by every append.
  std::atomic<uint64_t> due_at_{~uint64_t{0}};
  std::atomic<bool> due_noted_{false};  // the task has been woken for it

  Mutex stop_mu_;
  CondVar stop_cv_;
  bool stop_ GUARDED_BY(stop_mu_) = false;
  bool due_ GUARDED_BY(stop_mu_) = false;  // a checkpoint is due now
  std::thread worker_;
  bool shut_down_ = false;  // touched only by Shutdown
};

}  // namespace corvane
