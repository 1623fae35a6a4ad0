#include "corvane/recovery/snapshot_load.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/engine/record_summary.h"
#include "corvane/engine/stored_form.h"
#include "corvane/storage/snapshot_format.h"

namespace corvane {

namespace {

// One step of the snapshot, in file order: a database, a collection, a
// batch of records of the last collection, the end, or the reader's error.
struct Step {
  enum class Kind { kDatabase, kCollection, kRecords, kEnd, kError } kind = Kind::kEnd;
  std::string database;
  SnapshotCollection collection;
  std::vector<Collection::RestoredRecord> records;  // made ready on the reading thread
  Status error;
};

// Reads and checks the snapshot and prepares its records (decoding each to
// find its size and summary) on lane threads, a few steps ahead of the
// consumer, which stores them in file order. Every lane reads the whole
// file and checks every block's checksum (cheap next to decoding) and cuts
// it into the same steps, numbered alike, but checks the records' stored
// forms, prepares and hands out only its share: step n goes to lane n % lanes, so the consumer
// takes the steps lane after lane, which is file order again.
class SnapshotFeed {
 public:
  SnapshotFeed(std::string path, const Manifest& manifest, int lanes)
      : path_(std::move(path)), manifest_(manifest), lanes_(static_cast<size_t>(lanes)) {
    for (size_t i = 0; i < lanes_.size(); ++i) threads_.emplace_back([this, i] { Run(i); });
  }
  ~SnapshotFeed() {
    {
      MutexLock lock(&mu_);
      stopping_ = true;
    }
    changed_.SignalAll();
    for (std::thread& thread : threads_) thread.join();
  }

  // One lane per core, at most two, as for the log's replay.
  static int DefaultLanes() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
  }

  // The next step; kEnd or kError last.
  Step Next() {
    MutexLock lock(&mu_);
    Lane& owner = lanes_[next_ % lanes_.size()];
    // A lane that failed stops where it failed; the step it owed may be
    // another lane's, which then never comes.
    const Lane* failed = nullptr;
    auto ready = [&]() REQUIRES(mu_) {
      for (const Lane& lane : lanes_) {
        if (lane.failed_at.has_value() && *lane.failed_at <= next_) failed = &lane;
      }
      return failed != nullptr || !owner.queue.empty();
    };
    while (!ready()) changed_.Wait(&mu_);
    if (failed != nullptr && (owner.queue.empty() || *failed->failed_at <= next_)) {
      Step step;
      step.kind = Step::Kind::kError;
      step.error = failed->error;
      return step;
    }
    Step step = std::move(owner.queue.front());
    owner.queue.pop_front();
    ++next_;
    changed_.SignalAll();
    return step;
  }

 private:
  static constexpr size_t kBatchRecords = 2048;
  static constexpr size_t kMaxQueued = 8;  // per lane

  struct Lane {
    std::deque<Step> queue;             // this lane's next steps, in file order
    std::optional<uint64_t> failed_at;  // the step at which reading failed
    Status error;
  };

  bool Push(Lane& lane, Step step) {
    MutexLock lock(&mu_);
    while (!stopping_ && lane.queue.size() >= kMaxQueued) changed_.Wait(&mu_);
    if (stopping_) return false;
    lane.queue.push_back(std::move(step));
    changed_.SignalAll();
    return true;
  }

  void Fail(Lane& lane, uint64_t at, Status error) {
    MutexLock lock(&mu_);
    lane.failed_at = at;
    lane.error = std::move(error);
    changed_.SignalAll();
  }

  void Run(size_t index) {
    Lane& lane = lanes_[index];
    const size_t count = lanes_.size();
    Result<SnapshotReader> reader = SnapshotReader::Open(path_, manifest_);
    if (!reader.Ok()) return Fail(lane, 0, reader.GetStatus());
    uint64_t seq = 0;  // the number of the step being formed
    Step batch;
    batch.kind = Step::Kind::kRecords;
    size_t in_batch = 0;
    // Ends the batch being formed; false when the feed is going away.
    auto end_batch = [&] {
      if (in_batch == 0) return true;
      const bool mine = seq % count == index;
      ++seq;
      in_batch = 0;
      if (!mine) return true;
      Step full = std::move(batch);
      batch = Step();
      batch.kind = Step::Kind::kRecords;
      return Push(lane, std::move(full));
    };
    for (;;) {
      Result<SnapshotReader::Item> item = reader->Next(/*check_record_data=*/seq % count == index);
      if (!item.Ok()) return Fail(lane, seq, item.GetStatus());
      using Kind = SnapshotReader::Item::Kind;
      if (item->kind == Kind::kRecord) {
        if (seq % count == index) {
          const SnapshotRecord& r = item->record;
          const DocumentPtr doc = DecodeStoredForm(r.data);
          batch.records.push_back(Collection::RestoredRecord{
              r.id, r.created_at, r.updated_at, r.version,
              Collection::PreparedData{StoredDocument::FromBytes(r.data),
                                       static_cast<uint32_t>(doc->Size()),
                                       SummarizeDocument(*doc)}});
        }
        if (++in_batch == kBatchRecords && !end_batch()) return;
        continue;
      }
      if (!end_batch()) return;
      const bool mine = seq % count == index;
      ++seq;
      const bool ended = item->kind == Kind::kEnd;
      if (mine) {
        Step step;
        if (item->kind == Kind::kDatabase) {
          step.kind = Step::Kind::kDatabase;
          step.database = item->database;
        } else if (item->kind == Kind::kCollection) {
          step.kind = Step::Kind::kCollection;
          step.collection = *item->collection;
        } else {
          step.kind = Step::Kind::kEnd;
        }
        if (!Push(lane, std::move(step))) return;
      }
      if (ended) return;
    }
  }

  const std::string path_;
  const Manifest manifest_;
  Mutex mu_;
  CondVar changed_;
  std::vector<Lane> lanes_;  // fixed; the fields of each Lane are guarded by mu_
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t next_ = 0;                 // the consumer's next step
  std::vector<std::thread> threads_;  // last: started once everything above exists
};

// The collection being filled and the indexes it gets once its records
// are in.
struct Filling {
  std::shared_ptr<Collection> coll;
  std::vector<SnapshotIndex> indexes;
};

Status BuildIndexes(const Filling& filling, const std::string& path) {
  for (const SnapshotIndex& index : filling.indexes) {
    const DocumentPtr keys = DecodeStoredForm(index.keys);
    if (Status built = filling.coll->CreateIndex(index.name, *keys, index.unique); !built.Ok()) {
      return built.Wrap("snapshot " + path + ": index " + index.name);
    }
  }
  return Status::OK();
}

}  // namespace

Result<LoadedSnapshot> LoadSnapshot(const std::string& path, const Manifest& manifest) {
  LoadedSnapshot out;
  out.lsn = manifest.lsn;  // each lane's reader checks that the file agrees
  SnapshotFeed feed(path, manifest, SnapshotFeed::DefaultLanes());
  std::shared_ptr<Database> db;
  Filling filling;
  for (;;) {
    Step step = feed.Next();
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
        options.capped = info.capped;
        options.max_documents = info.max_documents;
        options.max_size = info.max_size;
        Result<std::shared_ptr<Collection>> coll = db->CreateCollection(info.name, options);
        if (!coll.Ok()) return coll.GetStatus().Wrap("snapshot " + path);
        filling.coll = *coll;
        // Never for more than the file's bytes can hold, whatever it claims.
        filling.coll->Reserve(static_cast<size_t>(
            std::min<uint64_t>(info.records, manifest.file_size / kSnapshotRecordHead)));
        filling.indexes = info.indexes;
        ++out.collections;
        break;
      }
      case Step::Kind::kRecords:
        if (Status restored = filling.coll->RestoreRecords(step.records); !restored.Ok()) {
          return restored.Wrap("snapshot " + path + ": collection " + filling.coll->Name());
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

CapturedState CaptureDatabases(const DatabaseRegistry& databases) {
  CapturedState state;
  for (const auto& [db_name, db] : databases) {
    state.databases.push_back(db_name);
    for (const std::string& coll_name : db->ListCollections()) {
      Result<std::shared_ptr<Collection>> coll = db->GetCollection(coll_name);
      if (!coll.Ok()) continue;
      CapturedCollection captured;
      captured.info.database = db_name;
      captured.info.name = coll_name;
      const CollectionOptions& options = (*coll)->Options();
      captured.info.capped = options.capped;
      captured.info.max_documents = options.max_documents;
      captured.info.max_size = options.max_size;
      for (const Collection::IndexSpec& spec : (*coll)->IndexSpecs()) {
        std::string keys;
        AppendStoredForm(*spec.keys, &keys);
        captured.info.indexes.push_back(SnapshotIndex{spec.name, std::move(keys), spec.unique});
      }
      captured.records = (*coll)->CopyRecords();
      captured.info.records = captured.records.Size();
      state.collections.push_back(std::move(captured));
    }
  }
  return state;
}

}  // namespace corvane
