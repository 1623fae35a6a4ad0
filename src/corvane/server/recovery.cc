// Opening storage, recovery at start, rebuilding memory after a failed log
// append, capturing the state for a snapshot, and the definition records
// the handlers append. The replay itself is recovery/replay.h's.
//
// Recovery fills a registry of its own, which the server then takes over
// whole: at start, and after a failed append, when only the records the
// log holds for good are replayed.

#include <algorithm>
#include <limits>

#include "corvane/base/logger.h"
#include "corvane/base/sync_point.h"
#include "corvane/recovery/replay.h"
#include "corvane/recovery/snapshot_load.h"
#include "corvane/server/server.h"

namespace corvane {

namespace {

// The refusal of every write once the server is read-only, before the cause.
constexpr std::string_view kReadOnlyRefusal = "read-only until restart";

}  // namespace

Result<uint64_t> Server::RecordChange(uint8_t op, const std::string& db_name,
                                      const std::string& coll_name, const ObjectID& id,
                                      std::string old_data, std::string new_data) {
  if (Replicated()) return uint64_t{0};
  StorageEngine* engine = Storage();
  if (engine == nullptr) return Status::Error("storage not initialized");
  return engine->SubmitWAL(op, db_name, coll_name, id, std::move(old_data), std::move(new_data));
}

Status Server::LogDefinition(uint8_t op, const std::string& db_name, const std::string& coll_name,
                             std::string_view data) {
  if (Replicated()) return Status::OK();
  SyncPoint("Server::LogDefinition");
  if (storage_closed_) return Status::Error("storage not initialized");
  StorageEngine* engine = Storage();
  if (engine == nullptr) return Status::OK();  // running without storage
  Result<uint64_t> lsn =
      engine->AppendWAL(op, db_name, coll_name, ObjectID(), "", std::string(data));
  if (!lsn.Ok()) return lsn.GetStatus().Wrap("WAL write failed");
  NoteOwnRecord(*lsn);
  return Status::OK();
}

Status Server::Recover() {
  if (replication_) return OpenReplication();
  // The feed reads and parses the log while the storage opens: the log
  // writer reads its last file to find where to append, which the feed's
  // lanes need not wait for. The writer creates at most an empty file,
  // which reads as the end of the log.
  ReplayFeed feed(data_dir_ + "/wal");
  CORVANE_RETURN_IF_ERROR(InitStorage());
  // Not held while the snapshot loads: the checkpoint task has no snapshot
  // source yet, and each of its checkpoints would wait.
  const Result<std::optional<Manifest>> current = [this] {
    MutexLock held(storage_->CheckpointMutex());
    return storage_->CurrentSnapshot();
  }();
  Result<LoadedSnapshot> loaded = LoadCurrentSnapshot(*storage_, current);
  if (!loaded.Ok()) return loaded.GetStatus();
  const uint64_t checkpoint_lsn = storage_->LastLSN();
  Log("[Recover] Last checkpoint LSN: {}", checkpoint_lsn);
  Log("[Recover] Loaded {} documents in {} collections from the snapshot", loaded->documents,
      loaded->collections);

  ReplayedLog replayed = ReplayLog(feed, loaded->lsn, std::numeric_limits<uint64_t>::max(),
                                   storage_->SubmittedWALLSN(), std::move(loaded->databases));
  {
    WriterLock lock(&mu_);
    databases_ = std::move(replayed.databases);
  }

  // New records must number above everything already in the log and the
  // checkpoint, even when nothing was applied or the log could not be read
  // to its end: a later replay meets them after the older ones.
  const uint64_t last_lsn = std::max(replayed.max_lsn, checkpoint_lsn);
  if (last_lsn > 0) {
    storage_->ResetWALLSN(last_lsn);
    Log("[Recover] WAL LSN reset to {}", last_lsn);
  }
  if (!replayed.read_status.Ok()) return replayed.read_status;
  Log("[Recover] Applied {} WAL entries", replayed.applied);
  // Memory now holds the whole durable state: checkpoints may write it.
  storage_->SetSnapshotSource([this] { return CaptureSnapshot(); });
  return Status::OK();
}

void Server::OnLogFailure(const Status& cause) {
  LogState healthy = LogState::kHealthy;
  if (!log_state_.compare_exchange_strong(healthy, LogState::kRebuilding)) return;
  if (storage_ == nullptr) return;
  // The snapshot and the log files stay as they are while they are read
  // (taken before definitions_mu_, like every checkpoint).
  MutexLock checkpoints_held(storage_->CheckpointMutex());
  // No write runs while the registry is replaced, and every write that
  // starts afterwards finds the server read-only.
  WriterLock defining(&definitions_mu_);
  StorageEngine* engine = Storage();
  if (engine == nullptr) {  // shut down meanwhile: nothing to serve
    log_state_.store(LogState::kFailed);
    return;
  }
  // The writer is unusable, so its durable LSN no longer moves: the records
  // up to it are exactly what a restart will replay.
  const uint64_t durable_lsn = engine->DurableWALLSN();
  Log("[Server] Rebuilding memory from the log up to LSN {} after: {}", durable_lsn,
      cause.Message());
  ReplayFeed feed(data_dir_ + "/wal");
  Result<LoadedSnapshot> loaded = LoadCurrentSnapshot(*engine, storage_->CurrentSnapshot());
  ReplayedLog replayed;
  if (loaded.Ok()) {
    replayed = ReplayLog(feed, loaded->lsn, durable_lsn, durable_lsn, std::move(loaded->databases));
  } else {
    replayed.read_status = loaded.GetStatus();
  }
  if (!replayed.read_status.Ok()) {
    Log("[Server] Rebuild failed, refusing every request until restart: {}",
        replayed.read_status.Message());
    log_state_.store(LogState::kFailed);
    return;
  }
  {
    WriterLock lock(&mu_);
    databases_.swap(replayed.databases);
  }
  log_failure_ = cause;
  log_state_.store(LogState::kReadOnly);
  Log("[Server] Read-only until restart: {} WAL entries replayed", replayed.applied);
}

Status Server::CheckWritable() const {
  if (log_state_.load() != LogState::kReadOnly) return Status::OK();
  return log_failure_.Wrap(kReadOnlyRefusal);
}

Result<CapturedState> Server::CaptureSnapshot() {
  // No document write or definition runs meanwhile: the state is exactly
  // that of the records up to the cut. This is the pause writers see; the
  // records are copied by reference, the snapshot is written afterwards.
  WriterLock defining(&definitions_mu_);
  if (log_state_.load() != LogState::kHealthy) {
    return Status::Error("the log failed: memory may hold changes it does not");
  }
  const uint64_t lsn = storage_->MarkSnapshotCut();
  CapturedState state;
  {
    ReaderLock lock(&mu_);
    state = CaptureDatabases(databases_);
  }
  state.lsn = lsn;
  return state;
}

}  // namespace corvane
