/*
 * Opens and runs the durable store under one data directory: NewStorageEngine locks the directory,
 * opens the log, data files and checkpoint file, and continues LSN numbering from the snapshot
 * manifest. Appends go through the log writer; after each durable wait, NoteLogGrowth may wake the
 * checkpoint thread. With a snapshot source, CreateCheckpoint captures the state, waits for its
 * records to be durable, writes a snapshot file, replaces the manifest, and then deletes stale
 * snapshots and old log files. checkpoint_mu_ serialises all snapshot, manifest and trim work and
 * also Backup, which writes the same kind of snapshot elsewhere; stop_mu_ guards only the worker's
 * wake-up flags.
 */
#include "corvane/storage/storage_engine.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "corvane/base/logger.h"
#include "corvane/base/sync_point.h"
#include "corvane/storage/file.h"
#include "corvane/storage/wal_files.h"

namespace corvane {

namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::unique_ptr<StorageEngine>> NewStorageEngine(const std::string& dir,
                                                        StorageEngineOptions options) {
  CORVANE_RETURN_IF_ERROR(CreateDirectories(dir));
  // The log's reserve step is capped at an eighth of checkpoint_log_bytes but never below 64 KiB:
  // with the default 64 MiB the cap is 8 MiB; with checkpoint_log_bytes of 256 KiB an eighth is 32
  // KiB, so the cap becomes 64 KiB.
  options.wal.reserve_step_bytes =
      std::min(options.wal.reserve_step_bytes,
               std::max<uint64_t>(64 << 10, options.checkpoint_log_bytes / 8));
  // Before any file of the directory is opened for writing.
  Result<DirectoryLock> lock = DirectoryLock::Acquire(dir);
  if (!lock.Ok()) return lock.GetStatus();
  Result<std::unique_ptr<WALWriter>> wal = NewWALWriter(dir + "/wal", options.wal);
  if (!wal.Ok()) return wal.GetStatus().Wrap("init WAL");
  Result<std::unique_ptr<DataFileManager>> dfm = NewDataFileManager(dir + "/data");
  if (!dfm.Ok()) return dfm.GetStatus().Wrap("init data files");
  Result<std::unique_ptr<CheckpointManager>> cp = NewCheckpointManager(dir + "/checkpoint");
  if (!cp.Ok()) return cp.GetStatus().Wrap("init checkpoint");
  const std::string snapshot_dir = dir + "/snapshot";
  if (Status made = CreateDirectories(snapshot_dir); !made.Ok()) {
    return made.Wrap("init snapshot");
  }

  (*wal)->SetLSN((*cp)->LastLSN());
  // Built with new rather than make_unique because the constructor is private and only this friend
  // function can reach it.
  std::unique_ptr<StorageEngine> engine(new StorageEngine(
      std::move(*lock), dir, options, std::move(*wal), std::move(*dfm), std::move(*cp)));
  {
    // Nothing else sees the engine yet; the lock is for the analysis.
    MutexLock held(&engine->checkpoint_mu_);
    // A manifest that cannot be read is kept in manifest_ rather than returned: CurrentSnapshot
    // reports it later, and SetSnapshotSource then refuses the source, so no checkpoint replaces a
    // manifest nobody could read.
    engine->manifest_ = ReadManifest(snapshot_dir);
    if (engine->manifest_.Ok() && engine->manifest_->has_value()) {
      const uint64_t lsn = (*engine->manifest_)->lsn;
      engine->wal_->SetLSN(lsn);
      engine->snapshot_lsn_ = lsn;
    }
    // Skipped on a read error, because RemoveStaleSnapshots would then see no current snapshot and
    // delete every snapshot file; with no manifest at all, every snapshot file is unfinished and
    // goes.
    if (engine->manifest_.Ok()) engine->RemoveStaleSnapshots();
    // The log on disk counts toward the first snapshot: a long log left by
    // an older version is trimmed at the first periodic checkpoint.
    if (Result<std::vector<int64_t>> files = ListWALFiles(dir + "/wal"); files.Ok()) {
      for (int64_t number : *files) {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(WALFileName(dir + "/wal", number), error);
        if (!error) engine->bytes_before_open_ += size;
      }
    }
  }
  engine->StartCheckpointWorker(options.checkpoint_interval);
  return engine;
}

StorageEngine::~StorageEngine() { StopCheckpointWorker(); }

namespace {

WALEntry MakeEntry(uint8_t op, std::string_view db, std::string_view coll, const ObjectID& id,
                   std::string old_data, std::string new_data) {
  WALEntry entry;
  entry.op = op;
  // Every text the server logs is in the log record form (log_json.h).
  entry.format = wal::kFormatRecordJSON;
  entry.db_name = db;
  entry.coll_name = coll;
  entry.doc_id = id;
  entry.old_data = std::move(old_data);
  entry.new_data = std::move(new_data);
  entry.timestamp = NowNanos();
  return entry;
}

}  // namespace

Result<uint64_t> StorageEngine::AppendWAL(uint8_t op, std::string_view db, std::string_view coll,
                                          const ObjectID& id, std::string old_data,
                                          std::string new_data) {
  // AppendWAL is just SubmitWAL followed by WaitWALDurable, so both paths feed NoteLogGrowth.
  Result<uint64_t> lsn = SubmitWAL(op, db, coll, id, std::move(old_data), std::move(new_data));
  if (!lsn.Ok()) return lsn;
  CORVANE_RETURN_IF_ERROR(WaitWALDurable(*lsn));
  return lsn;
}

Result<uint64_t> StorageEngine::SubmitWAL(uint8_t op, std::string_view db, std::string_view coll,
                                          const ObjectID& id, std::string old_data,
                                          std::string new_data) {
  return wal_->Submit(MakeEntry(op, db, coll, id, std::move(old_data), std::move(new_data)));
}

Status StorageEngine::WaitWALDurable(uint64_t lsn) {
  Status durable = wal_->WaitDurable(lsn);
  // Runs even when the wait failed, since the log may still have grown.
  NoteLogGrowth();
  return durable;
}

void StorageEngine::NoteLogGrowth() {
  // Every append pays one relaxed load here. The exchange lets only the first append past due_at_
  // wake the task; later ones return until SetDueLocked clears due_noted_.
  if (wal_->BytesWritten() < due_at_.load(std::memory_order_relaxed)) return;
  if (due_noted_.exchange(true)) return;
  {
    MutexLock lock(&stop_mu_);
    due_ = true;
  }
  stop_cv_.SignalAll();
}

// Without a source due_at_ keeps its value, initially the largest uint64_t, so appends never wake
// the task.
void StorageEngine::SetDueLocked() {
  if (!source_) return;
  // The log since the snapshot counts bytes_before_open_ too, which
  // BytesWritten does not.
  const uint64_t since = LogBytesSinceSnapshot();
  // Example: threshold 64 MiB, 10 MiB since the snapshot and BytesWritten 30 MiB give left 54 MiB
  // and due_at_ 84 MiB; once `since` reaches the threshold, left is 0 and the next append wakes
  // the task.
  const uint64_t left =
      since >= options_.checkpoint_log_bytes ? 0 : options_.checkpoint_log_bytes - since;
  due_at_.store(wal_->BytesWritten() + left, std::memory_order_relaxed);
  // Cleared after due_at_ is stored so the next crossing of the new threshold wakes the task
  // again.
  due_noted_.store(false);
}

uint64_t StorageEngine::SubmittedWALLSN() const { return wal_->CurrentLSN(); }

uint64_t StorageEngine::DurableWALLSN() const { return wal_->DurableLSN(); }

Result<ItemLocation> StorageEngine::WriteDocument(std::string_view db, std::string_view coll,
                                                  std::string_view bytes) {
  Result<DataFile*> file = dfm_->GetDataFile(db, coll);
  if (!file.Ok()) return file.GetStatus();
  return (*file)->InsertItem(bytes);
}

Status StorageEngine::Flush() { return dfm_->FlushAll(); }

uint64_t StorageEngine::LastLSN() const {
  // 0 means no snapshot was made current since open or found at open, so the checkpoint manager's
  // LSN is used.
  const uint64_t snapshot = snapshot_lsn_.load();
  return snapshot > 0 ? snapshot : cp_->LastLSN();
}

Result<std::optional<Manifest>> StorageEngine::CurrentSnapshot() const { return manifest_; }

std::string StorageEngine::SnapshotPath(uint64_t lsn) const {
  return SnapshotFileName(snapshot_dir_, lsn);
}

void StorageEngine::SetSnapshotSource(SnapshotSource source) {
  MutexLock lock(&checkpoint_mu_);
  // A source is accepted only when the manifest was read; otherwise SetDueLocked returns at once
  // and checkpoints keep to flush-and-record.
  if (manifest_.Ok()) source_ = std::move(source);
  SetDueLocked();
}

uint64_t StorageEngine::MarkSnapshotCut() {
  // Called by the source inside CreateCheckpoint or Backup, which hold
  // checkpoint_mu_ (the analysis does not follow the call through source_).
  checkpoint_mu_.AssertHeld();
  const uint64_t lsn = wal_->CurrentLSN();
  // The cut keeps records above lsn out of files holding records at or below it, so TrimLogBehind
  // can delete whole files. bytes_at_cut_ becomes bytes_at_snapshot_ only once the manifest names
  // this cut.
  wal_->CutAfter(lsn);
  bytes_at_cut_ = wal_->BytesWritten();
  return lsn;
}

uint64_t StorageEngine::LogBytesSinceSnapshot() const {
  // Example: 5 MiB of log at open, BytesWritten 20 MiB and bytes_at_snapshot_ 0 give 25 MiB; once
  // a snapshot is installed, bytes_before_open_ is cleared.
  return bytes_before_open_ + wal_->BytesWritten() - bytes_at_snapshot_;
}

void StorageEngine::RemoveStaleSnapshots() {
  Result<std::vector<uint64_t>> lsns = ListSnapshots(snapshot_dir_);
  if (!lsns.Ok()) return;
  const bool any = manifest_.Ok() && manifest_->has_value();
  const uint64_t current = any ? (*manifest_)->lsn : 0;
  for (uint64_t lsn : *lsns) {
    // Removal errors are ignored; a file left behind is retried by the next call.
    if (!any || lsn != current) std::remove(SnapshotPath(lsn).c_str());
  }
}

void StorageEngine::TrimLogBehind(uint64_t lsn) {
  // SealAt gives the number of the first log file that must stay for records above lsn.
  Result<int64_t> first_kept = wal_->SealAt(lsn);
  if (!first_kept.Ok()) return;  // trimmed at a later checkpoint
  Result<std::vector<int64_t>> files = ListWALFiles(dir_ + "/wal");
  if (!files.Ok()) return;
  // Oldest first, so that what stays is always a run of whole files.
  for (int64_t number : *files) {
    if (number >= *first_kept) break;
    if (std::remove(WALFileName(dir_ + "/wal", number).c_str()) != 0) break;
    SyncPoint("StorageEngine::Snapshot:LogFileDeleted");
  }
}

// state.collections must list each database's collections together, in the order of
// state.databases. Example: databases [a, b] and collections [a.x, b.y, a.z]: a takes a.x, b takes
// b.y, a.z is never reached, so next is 2 of 3 and the state is refused.
Result<SnapshotSummary> WriteSnapshotFile(const std::string& path, const CapturedState& state) {
  Result<SnapshotWriter> writer = SnapshotWriter::Create(path, state.lsn, NowNanos());
  if (!writer.Ok()) return writer.GetStatus();
  size_t next = 0;
  for (const std::string& db : state.databases) {
    CORVANE_RETURN_IF_ERROR(writer->AddDatabase(db));
    for (; next < state.collections.size() && state.collections[next].info.database == db; ++next) {
      const CapturedCollection& coll = state.collections[next];
      CORVANE_RETURN_IF_ERROR(writer->AddCollection(coll.info));
      for (const Collection::StoredRecord& r : coll.records) {
        CORVANE_RETURN_IF_ERROR(writer->AddRecord(
            SnapshotRecord{r.id, r.created_at, r.updated_at, r.version, r.data.Bytes()}));
      }
    }
  }
  if (next != state.collections.size()) {
    return Status::InvalidArgument("captured collections out of database order");
  }
  return writer->Finish();
}

Status StorageEngine::WriteSnapshot() {
  const auto start = std::chrono::steady_clock::now();
  // The source runs under checkpoint_mu_ and calls MarkSnapshotCut itself; the capture time is
  // recorded even when it fails.
  Result<CapturedState> state = source_();
  last_capture_seconds_.store(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!state.Ok()) return state.GetStatus();
  const uint64_t lsn = state->lsn;
  // manifest_ holds a value here because a source is only ever set after the manifest was read.
  // The trim still runs, as an earlier one may have stopped part way.
  if (manifest_->has_value() && (*manifest_)->lsn == lsn) {
    TrimLogBehind(lsn);  // nothing changed since the current snapshot
    return Status::OK();
  }
  // A snapshot holds only changes whose records are durable: a change
  // whose record never reaches the disk is rolled back in memory and must
  // not come back from a snapshot.
  CORVANE_RETURN_IF_ERROR(wal_->WaitDurable(lsn));

  const std::string path = SnapshotPath(lsn);
  Result<SnapshotSummary> summary = WriteSnapshotFile(path, *state);
  state = Status::Error("written");  // the records' bytes are no longer held
  if (!summary.Ok()) {
    std::remove(path.c_str());
    return summary.GetStatus().Wrap("write snapshot");
  }
  SyncPoint("StorageEngine::Snapshot:Written");
  const Manifest manifest{lsn, summary->file_size, summary->footer_crc};
  if (Status installed = InstallManifest(snapshot_dir_, manifest); !installed.Ok()) {
    // The rename may have happened before the failure: what the manifest
    // now names decides whether the new file stays.
    Result<std::optional<Manifest>> now = ReadManifest(snapshot_dir_);
    // The manifest already names the new snapshot, so the engine adopts it; stale files and old
    // log are left for a later checkpoint, and the error is still returned.
    if (now.Ok() && now->has_value() && (*now)->lsn == lsn) {
      manifest_ = now;
      snapshot_lsn_ = lsn;
      bytes_at_snapshot_ = bytes_at_cut_;
    } else {
      std::remove(path.c_str());
    }
    return installed.Wrap("install snapshot");
  }
  // These change only after the rename succeeded; bytes_before_open_ is cleared because the log
  // found at open now lies behind the snapshot.
  manifest_ = std::optional<Manifest>(manifest);
  snapshot_lsn_ = lsn;
  bytes_before_open_ = 0;
  bytes_at_snapshot_ = bytes_at_cut_;
  snapshots_.fetch_add(1, std::memory_order_relaxed);
  // Informational: recovery goes by the manifest.
  corvane::Checkpoint cp;
  cp.lsn = lsn;
  cp.timestamp = NowSeconds();
  (void)cp_->Save(cp);
  SyncPoint("StorageEngine::Snapshot:Installed");
  // Deleting only after the manifest is replaced: until then the old snapshot and its log files
  // are the durable state.
  RemoveStaleSnapshots();
  TrimLogBehind(lsn);
  Log("[Checkpoint] Snapshot at LSN {}: {} documents in {} collections, {} bytes, "
      "writes held {:.1f} ms",
      lsn, summary->records, summary->collections, summary->file_size,
      last_capture_seconds_.load() * 1000);
  return Status::OK();
}

void StorageEngine::ResetWALLSN(uint64_t lsn) { wal_->SetLSN(lsn); }

void StorageEngine::StartCheckpointWorker(std::chrono::milliseconds interval) {
  worker_ = std::thread([this, interval] {
    auto next_tick = std::chrono::steady_clock::now() + interval;
    MutexLock lock(&stop_mu_);
    for (;;) {
      // Waits with stop_mu_ held until Stop, a due flag, or next_tick.
      while (!stop_ && !due_ && stop_cv_.WaitUntil(&stop_mu_, next_tick)) {
      }
      if (stop_) return;
      if (due_) {
        // A due wake-up leaves next_tick alone, so the timer keeps its schedule.
        due_ = false;  // woken by the log's growth
      } else {
        // Advancing from the previous tick keeps a fixed cadence independent of how long
        // checkpoints take.
        next_tick += interval;
      }
      // Released around the checkpoint so StopCheckpointWorker and NoteLogGrowth never wait for
      // one.
      stop_mu_.Unlock();
      // Periodic checkpoints report nothing: a failed one leaves the
      // previous checkpoint in place, and the log holds every change.
      (void)CreateCheckpoint(/*forced=*/false);
      stop_mu_.Lock();
    }
  });
}

void StorageEngine::StopCheckpointWorker() {
  {
    MutexLock lock(&stop_mu_);
    stop_ = true;
  }
  stop_cv_.SignalAll();
  // Waits at most for a checkpoint in progress, never for the timer.
  if (worker_.joinable()) worker_.join();
}

Status StorageEngine::CreateCheckpoint(bool forced) {
  MutexLock lock(&checkpoint_mu_);
  const auto start = std::chrono::steady_clock::now();
  if (source_) {
    // Below the threshold an unforced call only refreshes due_at_ and is not counted as a
    // checkpoint.
    if (!forced && LogBytesSinceSnapshot() < options_.checkpoint_log_bytes) {
      SetDueLocked();
      return Status::OK();
    }
    if (Status written = WriteSnapshot(); !written.Ok()) {
      snapshot_failures_.fetch_add(1, std::memory_order_relaxed);
      Log("[Checkpoint] snapshot failed, the previous one stays current: {}", written.Message());
      // Tried again once as much log again has come, or at the next tick.
      due_at_.store(wal_->BytesWritten() + options_.checkpoint_log_bytes,
                    std::memory_order_relaxed);
      due_noted_.store(false);
      return written;
    }
    SetDueLocked();
  } else {
    CORVANE_RETURN_IF_ERROR(dfm_->FlushAll());
    // Read after the flush: records appended during it have LSNs at most this.
    corvane::Checkpoint cp;
    // Read after the flush, so every record whose document data was flushed has an LSN at most
    // this.
    cp.lsn = wal_->CurrentLSN();
    cp.timestamp = NowSeconds();
    CORVANE_RETURN_IF_ERROR(cp_->Save(cp));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  checkpoint_seconds_.fetch_add(seconds, std::memory_order_relaxed);
  last_checkpoint_seconds_.store(seconds, std::memory_order_relaxed);
  checkpoints_.fetch_add(1, std::memory_order_relaxed);
  return Status::OK();
}

Result<BackupSummary> StorageEngine::Backup(const std::string& dir) {
  // Held throughout, so the capture's MarkSnapshotCut and the write never overlap a checkpoint of
  // the engine.
  MutexLock lock(&checkpoint_mu_);
  const auto start = std::chrono::steady_clock::now();
  if (!source_) return Status::Error("backup: the server has not finished recovery");
  std::error_code ec;
  // A missing directory is created below; an existing empty one is used as is.
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_empty(dir, ec)) {
    return Status::InvalidArgument(
        fmt::format("backup: directory {} exists and is not empty", dir));
  }
  const std::string snapshot_dir = dir + "/snapshot";
  CORVANE_RETURN_IF_ERROR(CreateDirectories(snapshot_dir));

  Result<CapturedState> state = source_();
  const double capture_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!state.Ok()) return state.GetStatus();
  const uint64_t lsn = state->lsn;
  // As in a checkpoint: only changes whose records are durable.
  CORVANE_RETURN_IF_ERROR(wal_->WaitDurable(lsn));
  const std::string path = SnapshotFileName(snapshot_dir, lsn);
  Result<SnapshotSummary> summary = WriteSnapshotFile(path, *state);
  state = Status::Error("written");  // the records' bytes are no longer held
  if (!summary.Ok()) {
    std::remove(path.c_str());
    return summary.GetStatus().Wrap("backup: write snapshot");
  }
  if (Status installed =
          InstallManifest(snapshot_dir, Manifest{lsn, summary->file_size, summary->footer_crc});
      !installed.Ok()) {
    return installed.Wrap("backup: install snapshot");
  }
  // Syncs the backup directory so its new snapshot subdirectory entry is durable too.
  if (Status synced = SyncDirectory(dir); !synced.Ok()) return synced.Wrap("backup");
  BackupSummary backup;
  backup.lsn = lsn;
  backup.documents = summary->records;
  backup.collections = summary->collections;
  backup.bytes = summary->file_size;
  backup.capture_seconds = capture_seconds;
  backup.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Log("[Checkpoint] Backup at LSN {} in {}: {} documents in {} collections, {} bytes, {:.2f} s, "
      "writes held {:.1f} ms",
      lsn, dir, backup.documents, backup.collections, backup.bytes, backup.seconds,
      backup.capture_seconds * 1000);
  return backup;
}

StorageEngine::CheckpointStats StorageEngine::CheckpointStatistics() const {
  CheckpointStats stats;
  stats.count = checkpoints_.load(std::memory_order_relaxed);
  stats.total_seconds = checkpoint_seconds_.load(std::memory_order_relaxed);
  stats.last_seconds = last_checkpoint_seconds_.load(std::memory_order_relaxed);
  stats.snapshots = snapshots_.load(std::memory_order_relaxed);
  stats.snapshot_failures = snapshot_failures_.load(std::memory_order_relaxed);
  stats.last_capture_seconds = last_capture_seconds_.load(std::memory_order_relaxed);
  return stats;
}

Status StorageEngine::Shutdown() {
  // Not atomic: Shutdown is called once, from one thread.
  if (shut_down_) return Status::Error("storage engine already shut down");
  shut_down_ = true;
  // The worker is stopped first so the forced checkpoint below is the last one.
  StopCheckpointWorker();
  Status first;
  // Every step runs whatever came before; only the first error is returned.
  auto keep = [&first](Status s) {
    if (first.Ok()) first = std::move(s);
  };
  const bool with_snapshots = [&] {
    MutexLock lock(&checkpoint_mu_);
    return static_cast<bool>(source_);
  }();
  const Status checkpointed = CreateCheckpoint(/*forced=*/true);
  keep(checkpointed);
  keep(wal_->Sync());
  keep(wal_->Close());
  // The snapshot just taken holds every record: the next start replays
  // nothing, and no log file is needed.
  if (with_snapshots && checkpointed.Ok() && wal_->CurrentLSN() == snapshot_lsn_.load()) {
    if (Result<std::vector<int64_t>> files = ListWALFiles(dir_ + "/wal"); files.Ok()) {
      for (int64_t number : *files) {
        if (std::remove(WALFileName(dir_ + "/wal", number).c_str()) != 0) break;
      }
    }
  }
  keep(dfm_->CloseAll());
  keep(cp_->Close());
  return first;
}

}  // namespace corvane
