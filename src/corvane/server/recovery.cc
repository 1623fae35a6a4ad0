// Opening storage, replaying the log at start, the checkpoint pass at
// shutdown, and the definition records the handlers append.
//
// Replay rebuilds the whole in-memory state from the log alone: every file
// from the first, every record in order, whatever the checkpoint says. The
// data files written at shutdown are never read back. Records carry their
// documents in the log's JSON form, so replay restores every value with its
// type and every document with the `_id` it had.

#include <algorithm>

#include "corvane/base/logger.h"
#include "corvane/encode/encoder.h"
#include "corvane/server/definition_record.h"
#include "corvane/server/doc_json.h"
#include "corvane/server/matching.h"
#include "corvane/server/server.h"
#include "corvane/storage/wal_reader.h"

namespace corvane {

Status Server::LogDefinition(uint8_t op, const std::string& db_name,
                             const std::string& coll_name, std::string_view data) {
  if (storage_closed_) return Status::Error("storage not initialized");
  Engine* engine = storage();
  if (engine == nullptr) return Status::OK();  // running without storage
  Result<uint64_t> lsn =
      engine->AppendWAL(op, db_name, coll_name, ObjectID(), "", std::string(data));
  if (!lsn.ok()) return lsn.status().Wrap("WAL write failed");
  return Status::OK();
}

Status Server::Recover() {
  CORVANE_RETURN_IF_ERROR(InitStorage());
  const uint64_t checkpoint_lsn = storage_->LastLSN();
  Log("[Recover] Last checkpoint LSN: {}", checkpoint_lsn);

  WALReader reader(data_dir_ + "/wal");
  uint64_t max_lsn = 0;
  int64_t applied = 0;
  Status read_status;
  while (true) {
    Result<std::optional<WALEntry>> next = reader.Next();
    if (!next.ok()) {
      read_status = next.status().Wrap("read WAL");
      break;
    }
    if (!next->has_value()) break;
    const WALEntry& entry = **next;
    max_lsn = std::max(max_lsn, entry.LSN);
    if (Status s = ApplyWALEntry(entry); !s.ok()) {
      Log("[Recover] WAL entry LSN={} apply failed: {}", entry.LSN, s.message());
      continue;
    }
    ++applied;
  }

  // New records must number above everything already in the log and the
  // checkpoint, even when nothing was applied or the log could not be read
  // to its end: a later replay meets them after the older ones.
  const uint64_t last_lsn = std::max(max_lsn, checkpoint_lsn);
  if (last_lsn > 0) {
    storage_->ResetWALLSN(last_lsn);
    Log("[Recover] WAL LSN reset to {}", last_lsn);
  }
  if (!read_status.ok()) return read_status;
  Log("[Recover] Applied {} WAL entries", applied);
  return Status::OK();
}

Status Server::ApplyWALEntry(const WALEntry& entry) {
  switch (entry.Op) {
    case wal::OpInsert: {
      Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(entry.DBName, entry.CollName);
      if (!coll.ok()) return coll.status();
      if (entry.NewData.empty()) return Status::Error("insert without data");
      Result<DocumentPtr> data = JSONToDocValue(entry.NewData);
      if (!data.ok()) return data.status();
      auto record = std::make_shared<Document>();
      record->ID = entry.DocID;
      record->Data = *data;
      return (*coll)->InsertDocument(std::move(record));
    }
    case wal::OpUpdate: {
      Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(entry.DBName, entry.CollName);
      if (!coll.ok()) return coll.status();
      if (entry.NewData.empty()) return Status::OK();
      Result<DocumentPtr> data = JSONToDocValue(entry.NewData);
      if (!data.ok()) return data.status();
      return (*coll)->UpdateDocument(
          entry.DocID, [&](const Document&) -> Result<DocumentPtr> { return *data; });
    }
    case wal::OpDelete: {
      Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(entry.DBName, entry.CollName);
      if (!coll.ok()) return coll.status();
      return (*coll)->DeleteDocument(entry.DocID);
    }
    case wal::OpCreateCollection: {
      Result<std::shared_ptr<Database>> db = GetOrCreateDB(entry.DBName);
      if (!db.ok()) return db.status();
      return (*db)->CreateCollection(entry.CollName, CollectionOptions{}).status();
    }
    case wal::OpDropCollection: {
      Result<std::shared_ptr<Database>> db = GetOrCreateDB(entry.DBName);
      if (!db.ok()) return db.status();
      return (*db)->DropCollection(entry.CollName);
    }
    case wal::OpDropDatabase: {
      std::unique_lock lock(mu_);
      auto it = databases_.find(entry.DBName);
      if (it != databases_.end()) {
        it->second->DropDatabase();
        databases_.erase(it);
      }
      return Status::OK();
    }
    case wal::OpCreateIndex: {
      Result<IndexDefinition> def = DecodeIndexDefinition(entry.NewData);
      if (!def.ok()) return def.status();
      Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(entry.DBName, entry.CollName);
      if (!coll.ok()) return coll.status();
      return (*coll)->CreateIndex(def->name, *def->keys, def->unique);
    }
    case wal::OpDropIndex: {
      Result<std::string> name = DecodeIndexName(entry.NewData);
      if (!name.ok()) return name.status();
      Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(entry.DBName, entry.CollName);
      if (!coll.ok()) return coll.status();
      return (*coll)->DropIndex(*name);
    }
    default:
      return Status::OK();
  }
}

void Server::CreateCheckpoint() {
  Engine* engine = storage();
  if (engine == nullptr) return;
  {
    std::shared_lock lock(mu_);
    for (const auto& [db_name, db] : databases_) {
      for (const std::string& coll_name : db->ListCollections()) {
        Result<std::shared_ptr<Collection>> coll = db->GetCollection(coll_name);
        if (!coll.ok()) continue;
        for (const DocumentPtr& data : FindMatchingData(**coll, nullptr)) {
          // A document that cannot be encoded or stored is missing from
          // this pass; the log still holds it.
          Result<std::string> bytes = Encode(*data);
          if (bytes.ok()) (void)engine->WriteDocument(db_name, coll_name, *bytes);
        }
      }
    }
  }
  if (Status flushed = engine->Flush(); !flushed.ok()) {
    Log("[Checkpoint] flush failed: {}", flushed.message());
  }
}

}  // namespace corvane
