/*
 * Restores databases from a snapshot file, and captures live databases so that one can be written.
 * LoadSnapshot opens a SnapshotReader and hands it to a SnapshotFeed. The feed's thread reads
 * items, decodes each record to prepare it, and queues steps in file order. The calling thread
 * takes those steps and builds databases, collections and records, creating a collection's indexes
 * only once all of its records are in. The queue is shared under one mutex and condition variable
 * and is bounded, so the reader stays only a few steps ahead. CaptureDatabases goes the other way,
 * copying each collection's options, index specs and records.
 */
#include "corvane/server/snapshot_load.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/engine/record_summary.h"
#include "corvane/engine/stored_form.h"
#include "corvane/storage/snapshot_format.h"

namespace corvane {

namespace {

// A record made ready for storing, on the reading thread.
struct PreparedRecord {
  ObjectID id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t version = 1;
  // Stored bytes, decoded size and summary, all computed on the feed's thread so the consumer only
  // has to store them.
  Collection::PreparedData data;
};

// One step of the snapshot, in file order: a database, a collection, a
// batch of records of the last collection, the end, or the reader's error.
struct Step {
  enum class Kind { kDatabase, kCollection, kRecords, kEnd, kError } kind = Kind::kEnd;
  std::string database;
  SnapshotCollection collection;
  // Filled only for kRecords, with at most kBatchRecords per step; the other fields belong to the
  // other kinds.
  std::vector<PreparedRecord> records;
  Status error;
};

// Reads and checks the snapshot and prepares its records (decoding each to
// find its size and summary) on a thread of its own, a few steps ahead of
// the consumer, which stores them: the two halves of a load take about the
// same time.
class SnapshotFeed {
 public:
  SnapshotFeed(SnapshotReader reader) : reader_(std::move(reader)) {
    thread_ = std::thread([this] { Run(); });
  }
  // Setting stopping_ wakes a Push blocked on a full queue, so Run returns and the join finishes
  // even when the consumer quits early on an error.
  ~SnapshotFeed() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The next step; kEnd or kError last.
  Step Next() {
    std::unique_lock lock(mu_);
    // Blocks until Run queues something; Run queues nothing after kEnd or kError, so a call after
    // seeing either waits forever.
    changed_.wait(lock, [&] { return !queue_.empty(); });
    Step step = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return step;
  }

 private:
  static constexpr size_t kBatchRecords = 2048;
  // At most 8 steps wait, so up to 8 × 2048 = 16384 prepared records sit in the queue besides the
  // batch being built.
  static constexpr size_t kMaxQueued = 8;

  // Queues a step, waiting while 8 are already queued; false means the feed is stopping, the step
  // is dropped and Run must return.
  bool Push(Step step) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopping_ || queue_.size() < kMaxQueued; });
    if (stopping_) return false;
    queue_.push_back(std::move(step));
    changed_.notify_all();
    return true;
  }

  void Run() {
    Step batch;
    batch.kind = Step::Kind::kRecords;
    // Pushes the pending batch, if any, and starts a fresh one; it returns true when nothing was
    // pending. It runs before any other step is queued, so records never come after the item that
    // follows them in the file.
    auto flush = [&] {
      if (batch.records.empty()) return true;
      Step full = std::move(batch);
      batch = Step();
      batch.kind = Step::Kind::kRecords;
      return Push(std::move(full));
    };
    for (;;) {
      Result<SnapshotReader::Item> item = reader_.Next();
      if (!item.ok()) {
        Step failed;
        failed.kind = Step::Kind::kError;
        failed.error = item.status();
        // Records read before the error are delivered first, then the error, keeping file order.
        if (flush()) Push(std::move(failed));
        return;
      }
      using Kind = SnapshotReader::Item::Kind;
      if (item->kind == Kind::kRecord) {
        const SnapshotRecord& r = item->record;
        // Decoded once here to measure its size and summarize it; the stored form itself is kept
        // as the raw bytes.
        const DocumentPtr doc = DecodeStoredForm(r.data);
        batch.records.push_back(PreparedRecord{
            r.id, r.created_at, r.updated_at, r.version,
            Collection::PreparedData{StoredDocument::FromBytes(r.data),
                                     static_cast<uint32_t>(doc->Size()), SummarizeDocument(*doc)}});
        if (batch.records.size() == kBatchRecords && !flush()) return;
        continue;
      }
      if (!flush()) return;
      Step step;
      switch (item->kind) {
        case Kind::kDatabase:
          step.kind = Step::Kind::kDatabase;
          step.database = item->database;
          break;
        case Kind::kCollection:
          step.kind = Step::Kind::kCollection;
          step.collection = *item->collection;
          break;
        default:
          step.kind = Step::Kind::kEnd;
          break;
      }
      const bool ended = step.kind == Step::Kind::kEnd;
      if (!Push(std::move(step)) || ended) return;
    }
  }

  SnapshotReader reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Step> queue_;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::thread thread_;      // last: started once everything above exists
};

// The collection being filled and the indexes it gets once its records
// are in.
struct Filling {
  std::shared_ptr<Collection> coll;
  std::vector<SnapshotIndex> indexes;
};

// Creates each index recorded for the collection from its stored-form key document, stopping at
// the first failure, which is wrapped with the file and index name.
Status BuildIndexes(const Filling& filling, const std::string& path) {
  for (const SnapshotIndex& index : filling.indexes) {
    const DocumentPtr keys = DecodeStoredForm(index.keys);
    if (Status built = filling.coll->CreateIndex(index.name, *keys, index.unique); !built.ok()) {
      return built.Wrap("snapshot " + path + ": index " + index.name);
    }
  }
  return Status::OK();
}

}  // namespace

Result<LoadedSnapshot> LoadSnapshot(const std::string& path, const Manifest& manifest) {
  Result<SnapshotReader> reader = SnapshotReader::Open(path, manifest);
  if (!reader.ok()) return reader.status();
  LoadedSnapshot out;
  out.lsn = reader->lsn();
  SnapshotFeed feed(std::move(*reader));
  std::shared_ptr<Database> db;
  Filling filling;
  for (;;) {
    Step step = feed.Next();
    // Any step other than records means the filling collection has all its records, so its indexes
    // are built now and filling is cleared so they are built only once.
    if (step.kind != Step::Kind::kRecords && filling.coll != nullptr) {
      CORVANE_RETURN_IF_ERROR(BuildIndexes(filling, path));
      filling = Filling();
    }
    switch (step.kind) {
      case Step::Kind::kDatabase:
        db = std::make_shared<Database>(std::move(step.database));
        out.databases.emplace(db->Name(), db);
        break;
      case Step::Kind::kCollection: {
        const SnapshotCollection& info = step.collection;
        CollectionOptions options;
        options.Capped = info.capped;
        options.MaxDocuments = info.max_documents;
        options.MaxSize = info.max_size;
        Result<std::shared_ptr<Collection>> coll = db->CreateCollection(info.name, options);
        if (!coll.ok()) return coll.status().Wrap("snapshot " + path);
        filling.coll = *coll;
        // Never for more than the file's bytes can hold, whatever it claims.
        filling.coll->Reserve(static_cast<size_t>(
            std::min<uint64_t>(info.records, manifest.file_size / kSnapshotRecordHead)));
        filling.indexes = info.indexes;
        ++out.collections;
        break;
      }
      case Step::Kind::kRecords:
        // RestoreRecord is given each record's id, timestamps and version; the first failure ends
        // the whole load, and the feed's destructor then stops its thread.
        for (PreparedRecord& r : step.records) {
          if (Status restored = filling.coll->RestoreRecord(r.id, std::move(r.data), r.created_at,
                                                            r.updated_at, r.version);
              !restored.ok()) {
            return restored.Wrap("snapshot " + path + ": record " + r.id.Hex());
          }
        }
        out.documents += step.records.size();
        break;
      case Step::Kind::kEnd:
        return out;
      case Step::Kind::kError:
        return step.error;
    }
  }
}

// Builds a snapshot-ready copy of every collection of every database; a database's name is listed
// even when it has no collections.
CapturedState CaptureDatabases(const DatabaseRegistry& databases) {
  CapturedState state;
  for (const auto& [db_name, db] : databases) {
    state.databases.push_back(db_name);
    for (const std::string& coll_name : db->ListCollections()) {
      Result<std::shared_ptr<Collection>> coll = db->GetCollection(coll_name);
      // A collection that cannot be fetched by its listed name is left out of the capture.
      if (!coll.ok()) continue;
      CapturedCollection captured;
      captured.info.database = db_name;
      captured.info.name = coll_name;
      const CollectionOptions& options = (*coll)->Options();
      captured.info.capped = options.Capped;
      captured.info.max_documents = options.MaxDocuments;
      captured.info.max_size = options.MaxSize;
      for (const Collection::IndexSpec& spec : (*coll)->IndexSpecs()) {
        std::string keys;
        // Keys are written in the stored form that BuildIndexes decodes on load.
        AppendStoredForm(*spec.keys, &keys);
        captured.info.indexes.push_back(SnapshotIndex{spec.name, std::move(keys), spec.unique});
      }
      captured.records = (*coll)->CopyRecords();
      // Taken from the copy, so the count written matches the records captured.
      captured.info.records = captured.records.size();
      state.collections.push_back(std::move(captured));
    }
  }
  return state;
}

}  // namespace corvane
