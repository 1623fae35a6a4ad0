/*
 * Wires the storage components together and runs the background checkpoint thread. NewEngine
 * builds them in order (directory, lock, log, data files, checkpoint) and starts the worker only
 * once the Engine exists, since the thread uses it. Log records pass through SubmitWAL and
 * WaitWALDurable, and documents go to the data file manager. CreateCheckpoint, called from the
 * worker or from Shutdown, flushes the data files and then saves the log's current LSN. Shutdown
 * stops the worker before its own checkpoint and closes the components afterwards.
 */
#include "corvane/storage/engine.h"

#include <utility>

#include "corvane/storage/file.h"

namespace corvane {

namespace {

// Wall-clock time, used for record and checkpoint timestamps. Durations below use steady_clock
// instead, which does not jump when the clock is set.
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

Result<std::unique_ptr<Engine>> NewEngine(const std::string& dir, EngineOptions options) {
  CORVANE_RETURN_IF_ERROR(CreateDirectories(dir));
  // Before any file of the directory is opened for writing.
  Result<DirectoryLock> lock = DirectoryLock::Acquire(dir);
  if (!lock.ok()) return lock.status();
  // If a later step fails, the objects already made are destroyed on return, and the directory
  // lock is released with them.
  Result<std::unique_ptr<WALWriter>> wal = NewWALWriter(dir + "/wal", options.wal);
  if (!wal.ok()) return wal.status().Wrap("init WAL");
  Result<std::unique_ptr<DataFileManager>> dfm = NewDataFileManager(dir + "/data");
  if (!dfm.ok()) return dfm.status().Wrap("init data files");
  Result<std::unique_ptr<CheckpointManager>> cp = NewCheckpointManager(dir + "/checkpoint");
  if (!cp.ok()) return cp.status().Wrap("init checkpoint");

  (*wal)->SetLSN((*cp)->LastLSN());
  std::unique_ptr<Engine> engine(
      new Engine(std::move(*lock), std::move(*wal), std::move(*dfm), std::move(*cp)));
  // The worker starts last, because its thread captures this.
  engine->StartCheckpointWorker(options.checkpoint_interval);
  return engine;
}

Engine::~Engine() { StopCheckpointWorker(); }

namespace {

WALEntry MakeEntry(uint8_t op, std::string_view db, std::string_view coll, const ObjectID& id,
                   std::string old_data, std::string new_data) {
  WALEntry entry;
  entry.Op = op;
  entry.DBName = db;
  entry.CollName = coll;
  entry.DocID = id;
  entry.OldData = std::move(old_data);
  entry.NewData = std::move(new_data);
  // The record is stamped when it is built, before it is queued, not when it becomes durable.
  entry.Timestamp = NowNanos();
  return entry;
}

}  // namespace

Result<uint64_t> Engine::AppendWAL(uint8_t op, std::string_view db, std::string_view coll,
                                   const ObjectID& id, std::string old_data,
                                   std::string new_data) {
  Result<uint64_t> lsn = SubmitWAL(op, db, coll, id, std::move(old_data), std::move(new_data));
  if (!lsn.ok()) return lsn;
  // The LSN is returned only after the record is synced. If the wait fails, the caller gets the
  // error instead.
  CORVANE_RETURN_IF_ERROR(wal_->WaitDurable(*lsn));
  return lsn;
}

Result<uint64_t> Engine::SubmitWAL(uint8_t op, std::string_view db, std::string_view coll,
                                   const ObjectID& id, std::string old_data,
                                   std::string new_data) {
  return wal_->Submit(MakeEntry(op, db, coll, id, std::move(old_data), std::move(new_data)));
}

Status Engine::WaitWALDurable(uint64_t lsn) { return wal_->WaitDurable(lsn); }

uint64_t Engine::SubmittedWALLSN() const { return wal_->CurrentLSN(); }

uint64_t Engine::DurableWALLSN() const { return wal_->DurableLSN(); }

Result<ItemLocation> Engine::WriteDocument(std::string_view db, std::string_view coll,
                                           std::string_view bytes) {
  Result<DataFile*> file = dfm_->GetDataFile(db, coll);
  if (!file.ok()) return file.status();
  return (*file)->InsertItem(bytes);
}

Status Engine::Flush() { return dfm_->FlushAll(); }

uint64_t Engine::LastLSN() const { return cp_->LastLSN(); }

void Engine::ResetWALLSN(uint64_t lsn) { wal_->SetLSN(lsn); }

void Engine::StartCheckpointWorker(std::chrono::milliseconds interval) {
  worker_ = std::thread([this, interval] {
    // Ticks are spaced from the start, not from the end of the last checkpoint. With a 30 s
    // interval, a checkpoint at 30 s that takes 40 s ends at 70 s while next_tick is 60 s. The
    // wait then times out at once, the next checkpoint runs at 70 s, and next_tick becomes 90 s.
    auto next_tick = std::chrono::steady_clock::now() + interval;
    std::unique_lock<std::mutex> lock(stop_mu_);
    // wait_until with a predicate returns the predicate's value: false on a timeout, which takes a
    // checkpoint, and true once stop_ is set, which ends the thread.
    while (!stop_cv_.wait_until(lock, next_tick, [this] { return stop_; })) {
      // The checkpoint runs without stop_mu_ held, so StopCheckpointWorker can set stop_ meanwhile
      // and only waits for that checkpoint to end.
      lock.unlock();
      // Periodic checkpoints report nothing: a failed one leaves the
      // previous checkpoint in place, and the log holds every change.
      (void)CreateCheckpoint();
      lock.lock();
      next_tick += interval;
    }
  });
}

void Engine::StopCheckpointWorker() {
  {
    // stop_ is set under stop_mu_ so the worker cannot check the predicate and begin waiting
    // between the store and the notify. A second call, such as from the destructor after Shutdown,
    // finds the thread already joined.
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // Waits at most for a checkpoint in progress, never for the timer.
  if (worker_.joinable()) worker_.join();
}

Status Engine::CreateCheckpoint() {
  // The lock is held for the whole checkpoint, so a worker tick and Shutdown's checkpoint never
  // interleave their flushes and saves.
  std::lock_guard<std::mutex> lock(checkpoint_mu_);
  const auto start = std::chrono::steady_clock::now();
  CORVANE_RETURN_IF_ERROR(dfm_->FlushAll());
  // Read after the flush: records appended during it have LSNs at most this.
  Checkpoint cp;
  cp.LSN = wal_->CurrentLSN();
  cp.Timestamp = NowSeconds();
  // A failed flush or save returns before the counters are updated, so the statistics count only
  // completed checkpoints.
  CORVANE_RETURN_IF_ERROR(cp_->Save(cp));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  checkpoint_seconds_.fetch_add(seconds, std::memory_order_relaxed);
  last_checkpoint_seconds_.store(seconds, std::memory_order_relaxed);
  checkpoints_.fetch_add(1, std::memory_order_relaxed);
  return Status::OK();
}

Engine::CheckpointStats Engine::CheckpointStatistics() const {
  CheckpointStats stats;
  // These are three separate loads. If read while a checkpoint finishes, they may mix that
  // checkpoint's values with the previous one's.
  stats.count = checkpoints_.load(std::memory_order_relaxed);
  stats.total_seconds = checkpoint_seconds_.load(std::memory_order_relaxed);
  stats.last_seconds = last_checkpoint_seconds_.load(std::memory_order_relaxed);
  return stats;
}

Status Engine::Shutdown() {
  // A second call fails without touching the closed components. shut_down_ is a plain bool, so
  // calls to Shutdown must not overlap.
  if (shut_down_) return Status::Error("storage engine already shut down");
  shut_down_ = true;
  // The worker is stopped first so that no periodic checkpoint runs alongside or after the final
  // one.
  StopCheckpointWorker();
  Status first;
  auto keep = [&first](Status s) {
    if (first.ok()) first = std::move(s);
  };
  // The order matters: the checkpoint flushes the data files while they are still open, the log is
  // synced before it is closed, and the checkpoint file is closed after the save.
  keep(CreateCheckpoint());
  keep(wal_->Sync());
  keep(wal_->Close());
  keep(dfm_->CloseAll());
  keep(cp_->Close());
  return first;
}

}  // namespace corvane
