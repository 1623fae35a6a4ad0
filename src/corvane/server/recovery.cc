// Opening storage, recovery at start, rebuilding memory after a failed log
// append, capturing the state for a snapshot, and the definition records
// the handlers append.
//
// Recovery loads the current snapshot, if there is one, and replays the
// log records numbered above its LSN, in log order, onto what it loaded;
// without a snapshot (a new data directory, or one written before
// snapshots existed) it replays the whole log. Records carry their
// documents in the log's JSON form, so replay restores every value with its
// type and every document with the `_id` it had. Recovery fills a registry
// of its own, which the server then takes over whole: at start, and after a
// failed append, when only the records the log holds for good are replayed.
// A feed reads and parses the records on threads of their own while the
// replay applies them in order.

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "corvane/base/logger.h"
#include "corvane/base/sync_point.h"
#include "corvane/server/definition_record.h"
#include "corvane/server/matching.h"
#include "corvane/server/replay_feed.h"
#include "corvane/server/server.h"
#include "corvane/server/snapshot_load.h"
#include "corvane/storage/wal_files.h"

namespace corvane {

namespace {

// The refusal of every write once the server is read-only, before the cause.
constexpr std::string_view kReadOnlyRefusal = "read-only until restart";

// Applies log records to a registry that nobody else sees yet.
class Replay {
 public:
  // For sizing: `last_lsn`, the highest LSN the log is expected to hold,
  // and `most_records`, how many records its bytes can hold at most.
  // `base`: the registry the records are applied to (loaded from a
  // snapshot, or empty).
  Replay(uint64_t last_lsn, uint64_t most_records, Server::DatabaseMap base)
      : last_lsn_(last_lsn), most_records_(most_records), databases_(std::move(base)) {}

  // `data`: for an update that carries data, its parsed new data (the
  // entry's NewData is not read for them); for an insert, the reader's
  // error or null, with `prepared` holding its document; null otherwise.
  Status Apply(const WALEntry& entry, Result<DocumentPtr> data,
               std::optional<Collection::PreparedData> prepared);
  Server::DatabaseMap TakeDatabases() { return std::move(databases_); }

 private:
  const std::shared_ptr<Database>& DB(const std::string& name);
  Result<std::shared_ptr<Collection>> Coll(const std::string& db_name,
                                           const std::string& coll_name);

  // A collection that has just reached kReserveAt live records is made
  // room for as many as it will hold at the end of the log if its share of
  // the records stays what it was so far, so that its maps do not regrow
  // all the way up. Never for more than the log's bytes can hold, whatever
  // the LSNs claim.
  static constexpr int64_t kReserveAt = 1 << 15;
  void ReserveAhead(Collection& coll, uint64_t lsn);

  const uint64_t last_lsn_;
  const uint64_t most_records_;
  std::optional<uint64_t> first_lsn_;
  Server::DatabaseMap databases_;
  // The collection of the last document record, for the next one: logs run
  // long stretches of records into one collection. Forgotten at every
  // definition record, which may drop or replace it.
  std::string last_db_;
  std::string last_coll_;
  std::shared_ptr<Collection> last_;
};

const std::shared_ptr<Database>& Replay::DB(const std::string& name) {
  std::shared_ptr<Database>& db = databases_[name];
  if (db == nullptr) db = std::make_shared<Database>(name);
  return db;
}

// Document records create their collection when it is missing.
Result<std::shared_ptr<Collection>> Replay::Coll(const std::string& db_name,
                                                 const std::string& coll_name) {
  if (last_ != nullptr && last_coll_ == coll_name && last_db_ == db_name) return last_;
  const std::shared_ptr<Database>& db = DB(db_name);
  Result<std::shared_ptr<Collection>> coll = db->GetCollection(coll_name);
  if (!coll.ok()) coll = db->CreateCollection(coll_name, CollectionOptions{});
  if (!coll.ok()) return coll;
  last_db_ = db_name;
  last_coll_ = coll_name;
  last_ = *coll;
  return coll;
}

void Replay::ReserveAhead(Collection& coll, uint64_t lsn) {
  if (coll.DocumentCount() != kReserveAt || lsn < *first_lsn_ || last_lsn_ <= lsn) return;
  const double share = static_cast<double>(kReserveAt) / static_cast<double>(lsn - *first_lsn_ + 1);
  const double expected = share * static_cast<double>(last_lsn_ - *first_lsn_ + 1);
  coll.Reserve(static_cast<size_t>(std::min(expected, static_cast<double>(most_records_))));
}

Status Replay::Apply(const WALEntry& entry, Result<DocumentPtr> data,
                     std::optional<Collection::PreparedData> prepared) {
  if (!first_lsn_.has_value()) first_lsn_ = entry.LSN;
  if (entry.Op != wal::OpInsert && entry.Op != wal::OpUpdate && entry.Op != wal::OpDelete) {
    last_ = nullptr;
  }
  switch (entry.Op) {
    case wal::OpInsert: {
      Result<std::shared_ptr<Collection>> coll = Coll(entry.DBName, entry.CollName);
      if (!coll.ok()) return coll.status();
      if (!data.ok()) return data.status();
      if (!prepared) return Status::Error("insert without data");
      CORVANE_RETURN_IF_ERROR((*coll)->InsertPrepared(entry.DocID, std::move(*prepared)));
      ReserveAhead(**coll, entry.LSN);
      return Status::OK();
    }
    case wal::OpUpdate: {
      Result<std::shared_ptr<Collection>> coll = Coll(entry.DBName, entry.CollName);
      if (!coll.ok()) return coll.status();
      if (!data.ok()) return data.status();
      if (*data == nullptr) return Status::OK();
      return (*coll)->UpdateDocument(
          entry.DocID, [&](const Document&) -> Result<DocumentPtr> { return *data; });
    }
    case wal::OpDelete: {
      Result<std::shared_ptr<Collection>> coll = Coll(entry.DBName, entry.CollName);
      if (!coll.ok()) return coll.status();
      return (*coll)->DeleteDocument(entry.DocID);
    }
    case wal::OpCreateCollection:
      return DB(entry.DBName)->CreateCollection(entry.CollName, CollectionOptions{}).status();
    case wal::OpDropCollection:
      return DB(entry.DBName)->DropCollection(entry.CollName);
    case wal::OpDropDatabase: {
      auto it = databases_.find(entry.DBName);
      if (it != databases_.end()) {
        it->second->DropDatabase();
        databases_.erase(it);
      }
      return Status::OK();
    }
    case wal::OpCreateIndex: {
      Result<IndexDefinition> def = DecodeIndexDefinition(entry.NewData, entry.Format);
      if (!def.ok()) return def.status();
      Result<std::shared_ptr<Collection>> coll = Coll(entry.DBName, entry.CollName);
      if (!coll.ok()) return coll.status();
      return (*coll)->CreateIndex(def->name, *def->keys, def->unique);
    }
    case wal::OpDropIndex: {
      Result<std::string> name = DecodeIndexName(entry.NewData);
      if (!name.ok()) return name.status();
      Result<std::shared_ptr<Collection>> coll = Coll(entry.DBName, entry.CollName);
      if (!coll.ok()) return coll.status();
      return (*coll)->DropIndex(*name);
    }
    default:
      return Status::OK();
  }
}

struct ReplayedLog {
  Server::DatabaseMap databases;
  uint64_t max_lsn = 0;  // the highest LSN read, replayed or not
  int64_t applied = 0;
  Status read_status;  // why the log could not be read to its end
};

// How many records the log in `wal_dir` can hold at most, by its files'
// sizes now: every record takes at least WALRecordOverhead bytes.
uint64_t MostRecords(const std::string& wal_dir) {
  Result<std::vector<int64_t>> numbers = ListWALFiles(wal_dir);
  if (!numbers.ok()) return 0;
  uint64_t bytes = 0;
  for (int64_t number : *numbers) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(WALFileName(wal_dir, number), error);
    if (!error) bytes += size;
  }
  return bytes / WALRecordOverhead;
}

// Replays onto `base`, in writing order, every record of the log that
// `feed` reads numbered above `after` and at most `upto`. A record the
// registry refuses is logged and passed over. `last_lsn`: the highest LSN
// in the log as far as known, a hint.
ReplayedLog ReplayLog(ReplayFeed& feed, uint64_t after, uint64_t upto, uint64_t last_lsn,
                      Server::DatabaseMap base) {
  ReplayedLog out;
  Replay replay(std::min(upto, last_lsn), MostRecords(feed.wal_dir()), std::move(base));
  while (ReplayFeed::Item* item = feed.Next()) {
    const WALEntry& entry = item->entry;
    out.max_lsn = std::max(out.max_lsn, entry.LSN);
    if (entry.LSN <= after || entry.LSN > upto) continue;
    if (Status s = replay.Apply(entry, std::move(item->data), std::move(item->prepared));
        !s.ok()) {
      Log("[Recover] WAL entry LSN={} apply failed: {}", entry.LSN, s.message());
      continue;
    }
    ++out.applied;
  }
  if (!feed.read_status().ok()) out.read_status = feed.read_status().Wrap("read WAL");
  out.databases = replay.TakeDatabases();
  return out;
}

// The current snapshot of `engine` loaded, or an empty state at LSN 0 when
// there is none.
Result<LoadedSnapshot> LoadCurrentSnapshot(Engine& engine) {
  Result<std::optional<Manifest>> current = engine.CurrentSnapshot();
  if (!current.ok()) return current.status();
  if (!current->has_value()) return LoadedSnapshot();
  return LoadSnapshot(engine.SnapshotPath((*current)->lsn), **current);
}

}  // namespace

Result<uint64_t> Server::RecordChange(uint8_t op, const std::string& db_name,
                                      const std::string& coll_name, const ObjectID& id,
                                      std::string old_data, std::string new_data) {
  if (replicated()) return uint64_t{0};
  Engine* engine = storage();
  if (engine == nullptr) return Status::Error("storage not initialized");
  return engine->SubmitWAL(op, db_name, coll_name, id, std::move(old_data), std::move(new_data));
}

Status Server::LogDefinition(uint8_t op, const std::string& db_name,
                             const std::string& coll_name, std::string_view data) {
  if (replicated()) return Status::OK();
  SyncPoint("Server::LogDefinition");
  if (storage_closed_) return Status::Error("storage not initialized");
  Engine* engine = storage();
  if (engine == nullptr) return Status::OK();  // running without storage
  Result<uint64_t> lsn =
      engine->AppendWAL(op, db_name, coll_name, ObjectID(), "", std::string(data));
  if (!lsn.ok()) return lsn.status().Wrap("WAL write failed");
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
  Result<LoadedSnapshot> loaded = LoadCurrentSnapshot(*storage_);
  if (!loaded.ok()) return loaded.status();
  const uint64_t checkpoint_lsn = storage_->LastLSN();
  Log("[Recover] Last checkpoint LSN: {}", checkpoint_lsn);
  Log("[Recover] Loaded {} documents in {} collections from the snapshot", loaded->documents,
      loaded->collections);

  ReplayedLog replayed = ReplayLog(feed, loaded->lsn, std::numeric_limits<uint64_t>::max(),
                                   storage_->SubmittedWALLSN(), std::move(loaded->databases));
  {
    std::unique_lock lock(mu_);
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
  if (!replayed.read_status.ok()) return replayed.read_status;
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
  std::unique_lock<std::mutex> checkpoints_held = storage_->HoldCheckpoints();
  // No write runs while the registry is replaced, and every write that
  // starts afterwards finds the server read-only.
  std::unique_lock defining(definitions_mu_);
  Engine* engine = storage();
  if (engine == nullptr) {  // shut down meanwhile: nothing to serve
    log_state_.store(LogState::kFailed);
    return;
  }
  // The writer is unusable, so its durable LSN no longer moves: the records
  // up to it are exactly what a restart will replay.
  const uint64_t durable_lsn = engine->DurableWALLSN();
  Log("[Server] Rebuilding memory from the log up to LSN {} after: {}", durable_lsn,
      cause.message());
  ReplayFeed feed(data_dir_ + "/wal");
  Result<LoadedSnapshot> loaded = LoadCurrentSnapshot(*engine);
  ReplayedLog replayed;
  if (loaded.ok()) {
    replayed = ReplayLog(feed, loaded->lsn, durable_lsn, durable_lsn, std::move(loaded->databases));
  } else {
    replayed.read_status = loaded.status();
  }
  if (!replayed.read_status.ok()) {
    Log("[Server] Rebuild failed, refusing every request until restart: {}",
        replayed.read_status.message());
    log_state_.store(LogState::kFailed);
    return;
  }
  {
    std::unique_lock lock(mu_);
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
  std::unique_lock defining(definitions_mu_);
  if (log_state_.load() != LogState::kHealthy) {
    return Status::Error("the log failed: memory may hold changes it does not");
  }
  const uint64_t lsn = storage_->MarkSnapshotCut();
  CapturedState state;
  {
    std::shared_lock lock(mu_);
    state = CaptureDatabases(databases_);
  }
  state.lsn = lsn;
  return state;
}

}  // namespace corvane
