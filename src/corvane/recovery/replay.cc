#include "corvane/recovery/replay.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/base/logger.h"
#include "corvane/recovery/definition_record.h"
#include "corvane/storage/wal_files.h"

namespace corvane {

namespace {

// Applies log records to a registry that nobody else sees yet.
class Replay {
 public:
  // For sizing: `last_lsn`, the highest LSN the log is expected to hold,
  // and `most_records`, how many records its bytes can hold at most.
  // `base`: the registry the records are applied to (loaded from a
  // snapshot, or empty).
  Replay(uint64_t last_lsn, uint64_t most_records, DatabaseRegistry base)
      : last_lsn_(last_lsn), most_records_(most_records), databases_(std::move(base)) {}

  // `data`: for an update that carries data, its parsed new data (the
  // entry's NewData is not read for them); for an insert, the reader's
  // error or null, with `prepared` holding its document; null otherwise.
  Status Apply(const WALEntry& entry, Result<DocumentPtr> data,
               std::optional<Collection::PreparedData> prepared);
  DatabaseRegistry TakeDatabases() { return std::move(databases_); }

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
  DatabaseRegistry databases_;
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
  if (!coll.Ok()) coll = db->CreateCollection(coll_name, CollectionOptions{});
  if (!coll.Ok()) return coll;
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
  if (!first_lsn_.has_value()) first_lsn_ = entry.lsn;
  if (entry.op != wal::kOpInsert && entry.op != wal::kOpUpdate && entry.op != wal::kOpDelete) {
    last_ = nullptr;
  }
  switch (entry.op) {
    case wal::kOpInsert: {
      Result<std::shared_ptr<Collection>> coll = Coll(entry.db_name, entry.coll_name);
      if (!coll.Ok()) return coll.GetStatus();
      if (!data.Ok()) return data.GetStatus();
      if (!prepared) return Status::Corruption("insert without data");
      CORVANE_RETURN_IF_ERROR((*coll)->InsertPrepared(entry.doc_id, std::move(*prepared)));
      ReserveAhead(**coll, entry.lsn);
      return Status::OK();
    }
    case wal::kOpUpdate: {
      Result<std::shared_ptr<Collection>> coll = Coll(entry.db_name, entry.coll_name);
      if (!coll.Ok()) return coll.GetStatus();
      if (!data.Ok()) return data.GetStatus();
      if (*data == nullptr) return Status::OK();
      return (*coll)->UpdateDocument(entry.doc_id,
                                     [&](const Document&) -> Result<DocumentPtr> { return *data; });
    }
    case wal::kOpDelete: {
      Result<std::shared_ptr<Collection>> coll = Coll(entry.db_name, entry.coll_name);
      if (!coll.Ok()) return coll.GetStatus();
      return (*coll)->DeleteDocument(entry.doc_id);
    }
    case wal::kOpCreateCollection:
      return DB(entry.db_name)->CreateCollection(entry.coll_name, CollectionOptions{}).GetStatus();
    case wal::kOpDropCollection:
      return DB(entry.db_name)->DropCollection(entry.coll_name);
    case wal::kOpDropDatabase: {
      auto it = databases_.find(entry.db_name);
      if (it != databases_.end()) {
        it->second->DropDatabase();
        databases_.erase(it);
      }
      return Status::OK();
    }
    case wal::kOpCreateIndex: {
      Result<IndexDefinition> def = DecodeIndexDefinition(entry.new_data, entry.format);
      if (!def.Ok()) return def.GetStatus();
      Result<std::shared_ptr<Collection>> coll = Coll(entry.db_name, entry.coll_name);
      if (!coll.Ok()) return coll.GetStatus();
      return (*coll)->CreateIndex(def->name, *def->keys, def->unique);
    }
    case wal::kOpDropIndex: {
      Result<std::string> name = DecodeIndexName(entry.new_data);
      if (!name.Ok()) return name.GetStatus();
      Result<std::shared_ptr<Collection>> coll = Coll(entry.db_name, entry.coll_name);
      if (!coll.Ok()) return coll.GetStatus();
      return (*coll)->DropIndex(*name);
    }
    default:
      return Status::OK();
  }
}

// How many records the log in `wal_dir` can hold at most, by its files'
// sizes now: every record takes at least WALRecordOverhead bytes.
uint64_t MostRecords(const std::string& wal_dir) {
  Result<std::vector<int64_t>> numbers = ListWALFiles(wal_dir);
  if (!numbers.Ok()) return 0;
  uint64_t bytes = 0;
  for (int64_t number : *numbers) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(WALFileName(wal_dir, number), error);
    if (!error) bytes += size;
  }
  return bytes / kWALRecordOverhead;
}

}  // namespace

ReplayedLog ReplayLog(ReplayFeed& feed, uint64_t after, uint64_t upto, uint64_t last_lsn,
                      DatabaseRegistry base) {
  ReplayedLog out;
  Replay replay(std::min(upto, last_lsn), MostRecords(feed.WalDir()), std::move(base));
  while (ReplayFeed::Item* item = feed.Next()) {
    const WALEntry& entry = item->entry;
    out.max_lsn = std::max(out.max_lsn, entry.lsn);
    if (entry.lsn <= after || entry.lsn > upto) continue;
    if (Status s = replay.Apply(entry, std::move(item->data), std::move(item->prepared)); !s.Ok()) {
      Log("[Recover] WAL entry LSN={} apply failed: {}", entry.lsn, s.Message());
      continue;
    }
    ++out.applied;
  }
  if (!feed.ReadStatus().Ok()) out.read_status = feed.ReadStatus().Wrap("read WAL");
  out.databases = replay.TakeDatabases();
  return out;
}

Result<LoadedSnapshot> LoadCurrentSnapshot(const StorageEngine& engine,
                                           const Result<std::optional<Manifest>>& current) {
  if (!current.Ok()) return current.GetStatus();
  if (!current->has_value()) return LoadedSnapshot();
  return LoadSnapshot(engine.SnapshotPath((*current)->lsn), **current);
}

}  // namespace corvane
