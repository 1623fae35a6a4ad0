// Collection: the documents of one named collection, in memory, with the
// collection's indexes.
//
// Records are immutable once stored. Each is kept compactly: its ID, times
// and version beside its data in the stored form (stored_form.h), a few
// times smaller than the document tree. Readers get records as snapshots
// (std::shared_ptr<const Document>) decoded for them: a fresh tree each
// time, which stays valid and unchanged after the lock is released and
// belongs to the caller. An update installs a new record (same ID and
// CreatedAt, new data, Version + 1, new UpdatedAt) in place of the old one.
//
// Indexes hold, for every stored record and every index field the record's
// data has at the top level (the field name is not a path), the entry (field
// value, ID). All fields of one index share one tree. Indexes are kept exact:
// an update moves the entries of the fields it changes, and every refused
// change leaves the indexes as they were.
//
// Storage: the live records sit in one array (in insertion order until a
// delete moves the last record into the freed place) beside a map from ID to
// place, so that a scan walks memory in order. The array is chunked and
// copied on write (chunked_array.h): CopyRecords takes the current version
// in one reference per 1,024 records. Deleted records leave at
// once; there are no tombstones. A second array, in the same order, holds
// each record's summary (record_summary.h), kept right by every change, so
// that a scan with a SummaryProbe passes over records that cannot match
// without touching them.
//
// Commit hooks: InsertDocument, UpdateDocument and DeleteDocument take an
// optional hook that is called with the record about to be stored (for an
// update, the new record; for a delete, the record going away) after every
// check that can refuse the change has passed and before the change becomes
// visible. If the hook fails, the collection is left exactly as it was and
// the hook's error is returned. The hook runs under the write lock and must
// not call back into this collection. CreateIndex takes one too, called
// once the index is built and before it is visible.
//
// Locking: `mu_` (reader/writer) guards the records, the indexes and the
// capped-age order; each tree also locks itself (order: collection, then
// tree). The live-document count is atomic and read without the lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/engine/chunked_array.h"
#include "corvane/engine/document.h"
#include "corvane/engine/place_table.h"
#include "corvane/engine/record_summary.h"
#include "corvane/engine/stored_form.h"
#include "corvane/index/btree.h"
#include "corvane/index/key_range.h"
#include "corvane/types/document_value.h"
#include "corvane/types/object_id.h"

namespace corvane {

struct CollectionOptions {
  bool capped = false;
  int64_t max_documents = 0;  // the most live documents a capped collection keeps
  int64_t max_size = 0;       // kept; nothing looks at it
};

// The result of GetStats; the field names are the keys of its JSON form.
struct CollectionStats {
  int64_t document_count = 0;
  int64_t total_size = 0;        // sum of the data sizes of the live documents
  double avg_document_size = 0;  // TotalSize / DocumentCount, or 0
  int index_count = 0;
  int64_t storage_size = 0;  // always 0: documents live in memory
};

using DocumentRef = std::shared_ptr<const Document>;
using DocumentPredicate = std::function<bool(const Document& record)>;
// Given the current record, returns the new data (never null) or an error.
using DocumentUpdater = std::function<Result<DocumentPtr>(const Document& current)>;
using CommitHook = std::function<Status(const Document& record)>;

class Collection {
 public:
  Collection(std::string name, std::string db_name, CollectionOptions opts);
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // Stores a live record; the caller must not change it afterwards.
  // A capped collection at its limit evicts its oldest record (by CreatedAt)
  // when, and only when, the insertion succeeds.
  // Errors: kErrDuplicateKey (a record with this ID is stored), a unique
  // index's "duplicate key: %v", or the hook's error.
  Status InsertDocument(DocumentRef record, const CommitHook& before_commit = nullptr);
  // Replaces the data of the record `id` by what `updater` returns. The
  // updater runs under the write lock and must not call into this collection.
  // Errors: kErrDocumentNotFound, the updater's error unchanged, a unique
  // index's "duplicate key: %v", or the hook's error.
  Status UpdateDocument(const ObjectID& id, const DocumentUpdater& updater,
                        const CommitHook& before_commit = nullptr);
  // Errors: kErrDocumentNotFound, or the hook's error.
  Status DeleteDocument(const ObjectID& id, const CommitHook& before_commit = nullptr);
  // A document made ready for storing: its stored form, size and summary.
  // Making it is the slow part of an insert; a caller may make it on
  // another thread (replay does, on the threads that parse the log).
  struct PreparedData {
    StoredDocument data;
    uint32_t size = 0;  // DocumentValue::Size()
    SummaryBits summary;
    static PreparedData Of(const DocumentValue& doc);
  };
  // Stores a live record with times 0 and version 1, as InsertDocument
  // would store it (no hook; capped collections evict alike).
  Status InsertPrepared(const ObjectID& id, PreparedData prepared);

  // Stores a live record with the ID, times, version and data it was kept
  // with; for loading a snapshot. No hook; capped collections evict alike.
  // Errors as for InsertDocument.
  Status RestoreRecord(const ObjectID& id, PreparedData prepared, int64_t created_at,
                       int64_t updated_at, int64_t version);

  // RestoreRecord for each of `records` in turn, under one hold of the
  // lock; stops at the first error and returns it (the records before it
  // stay stored). The records are moved from.
  struct RestoredRecord {
    ObjectID id;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    int64_t version = 1;
    PreparedData data;
  };
  Status RestoreRecords(std::vector<RestoredRecord>& records);

  // Makes room for `records` live records without regrowing the ID map and
  // the record array on the way; a hint for a caller that knows how many
  // are coming (replay).
  void Reserve(size_t records);

  // One live record as it is kept.
  struct StoredRecord {
    ObjectID id;
    uint32_t size = 0;  // the data's DocumentValue::Size()
    StoredDocument data;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    int64_t version = 1;

    // The record as readers see it, its data decoded.
    DocumentRef Materialize() const;
  };

  // Calls visit(const StoredRecord&) for every live record, under the read
  // lock, in storage order. `visit` must not call into this collection; what
  // it keeps beyond the call it copies (a StoredDocument shares the bytes).
  // Decodes nothing itself, so a scan that reads few fields or keeps few
  // records costs little more than walking the bytes.
  template <class Visitor>
  void ScanDocuments(Visitor&& visit) const;
  // The same, but only for the records whose summary `probe` does not rule
  // out; the caller guarantees that every record it wants passes `probe`.
  template <class Visitor>
  void ScanDocuments(const SummaryProbe& probe, Visitor&& visit) const;

  // Every record for which `predicate` (run under the read lock on the
  // decoded record) holds; all records without one. In storage order.
  std::vector<DocumentRef> FindDocuments(const DocumentPredicate& predicate = nullptr) const;

  // Tests a stored record under the read lock; must not call into the
  // collection.
  using RecordPredicate = std::function<bool(const StoredRecord& record)>;

  // Index lookups for a query planner. Return no value when no index covers
  // the top-level field `field`; otherwise the records whose top-level
  // `field` is Equal to `value` (resp. lies in `range`, key_range.h) and that
  // satisfy `predicate` (if any), in index order. Records without the field
  // are never returned, whatever the lookup.
  std::optional<std::vector<StoredRecord>> FindByIndexEqual(
      std::string_view field, const Value& value, const RecordPredicate& predicate = nullptr) const;
  std::optional<std::vector<StoredRecord>> FindByIndexRange(
      std::string_view field, const KeyRange& range,
      const RecordPredicate& predicate = nullptr) const;

  // For a sort on `field` with a limit: among the records whose top-level
  // `field` lies in `range` and that satisfy `predicate` (if any), the first
  // `count` in the order of that field's values by Value::Compare
  // (descending unless `ascending`; records with equal values in no
  // particular order), and the number of all of them. The records come from
  // a walk over an index in key order that stops after the first `count`,
  // unless a predicate must be checked on the rest to count them. No value
  // when no single-field index covers `field`, or when that index's order
  // over the range may depart from Value::Compare (BTree::KeyOrderFollowsCompare).
  struct RangeWindow {
    std::vector<StoredRecord> first;
    int64_t total = 0;
  };
  std::optional<RangeWindow> FindFirstByIndexRange(
      std::string_view field, const KeyRange& range, bool ascending, size_t count,
      const RecordPredicate& predicate = nullptr) const;

  // Every live record as of the call, in storage order: a version of the
  // record array that later changes leave alone. Taken under the read lock
  // in one reference per chunk; it shares the records and their bytes.
  using Records = ChunkedArray<StoredRecord>;
  Records CopyRecords() const;

  // The definition of every index: its name, the key document it was made
  // with (shared, not to be changed) and whether it is unique.
  struct IndexSpec {
    std::string name;
    DocumentPtr keys;
    bool unique = false;
  };
  std::vector<IndexSpec> IndexSpecs() const;

  // Whether an index covers the top-level field `field`.
  bool HasIndexOn(std::string_view field) const;

  CollectionStats GetStats() const;

  // The index fields are the names of `spec`, in ascending byte order; the
  // values of `spec` are not looked at. Errors: "index already exists: %s",
  // or "duplicate key: %v" when a unique index meets a repeated value (the
  // index is then not created), or the hook's error.
  Status CreateIndex(const std::string& name, const DocumentValue& spec, bool unique,
                     const std::function<Status()>& before_commit = nullptr);
  // Error: "index not found: %s".
  Status DropIndex(const std::string& name);
  std::vector<std::string> ListIndexes() const;

  const std::string& Name() const { return name_; }
  const std::string& DatabaseName() const { return db_name_; }
  const CollectionOptions& Options() const { return opts_; }
  int64_t DocumentCount() const { return count_.load(std::memory_order_relaxed); }

 private:
  struct Index {
    std::unique_ptr<BTree> tree;
    std::vector<std::string> fields;
    DocumentPtr spec;  // the key document as given
  };
  class EntryJournal;

  // Stores `prepared` under `id`, with the document of `record`, or with
  // only the stored form at hand (null `record`, no hook).
  Status Insert(const ObjectID& id, PreparedData prepared, const Document* record,
                const CommitHook& before_commit);
  Status AddEntriesLocked(const ObjectID& id, const DocumentValue& data, EntryJournal& journal)
      REQUIRES(mu_);
  void RemoveEntriesLocked(const Document& record, EntryJournal& journal) REQUIRES(mu_);
  Status MoveEntriesLocked(const Document& current, const Document& next, EntryJournal& journal)
      REQUIRES(mu_);
  const StoredRecord* CappedVictimLocked() const REQUIRES_SHARED(mu_);
  // Keeps `prepared` as the record `id`, with the times and version of
  // `record`, or times 0 and version 1 without one; replaces a record of
  // that ID.
  void InstallLocked(const ObjectID& id, PreparedData prepared, const Document* record)
      REQUIRES(mu_);
  void EraseLocked(const ObjectID& id) REQUIRES(mu_);
  const StoredRecord* FindLocked(const ObjectID& id) const REQUIRES_SHARED(mu_);
  // Sets index_fields_ from indexes_.
  void NoteIndexFieldsLocked() REQUIRES(mu_);
  // `matches` tells whether a value of `field` is one the lookup asks for;
  // `scan(tree, visitor)` visits the tree's entries that may hold one.
  template <typename Matches, typename Scan>
  std::optional<std::vector<StoredRecord>> FindByIndex(std::string_view field,
                                                       const Matches& matches, const Scan& scan,
                                                       const RecordPredicate& predicate) const;

  const std::string name_;
  const std::string db_name_;
  const CollectionOptions opts_;

  mutable SharedMutex mu_;
  Records records_ GUARDED_BY(mu_);
  std::vector<SummaryBits> summaries_ GUARDED_BY(mu_);  // summaries_[i] summarizes records_[i]
  PlaceTable places_ GUARDED_BY(mu_);                   // ID -> index into records_
  std::unordered_map<std::string, Index> indexes_ GUARDED_BY(mu_);
  std::vector<std::string> index_fields_ GUARDED_BY(mu_);  // of every index, ascending, unique
  // Capped collections only: (CreatedAt, ID) of every record, oldest first.
  std::set<std::pair<int64_t, ObjectID>> by_age_ GUARDED_BY(mu_);

  std::atomic<int64_t> count_{0};  // live records; == records_.size() under mu_
};

template <class Visitor>
void Collection::ScanDocuments(Visitor&& visit) const {
  // Each record's bytes lie apart from the record array: the loads of the
  // bytes kAhead records on are started before each visit, so that a
  // record's bytes have arrived by the time it is visited.
  constexpr size_t kAhead = 8;
  ReaderLock lock(&mu_);
  records_.ForEachSpan([&](const StoredRecord* records, size_t n) {
    for (size_t i = 0; i < std::min(n, kAhead); ++i) records[i].data.Prefetch();
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) records[i + kAhead].data.Prefetch();
      visit(records[i]);
    }
  });
}

template <class Visitor>
void Collection::ScanDocuments(const SummaryProbe& probe, Visitor&& visit) const {
  if (!probe.Restricts()) {
    ScanDocuments(std::forward<Visitor>(visit));
    return;
  }
  // The summaries are read in order. The records they let through lie
  // apart in the record array, and each reaches its bytes through a
  // pointer: they are visited in groups, each step's loads started for the
  // whole group before the next step reads what they bring, so that the
  // loads of a group overlap.
  constexpr size_t kGroup = 16;
  ReaderLock lock(&mu_);
  const Records& records = records_;
  const SummaryBits* summaries = summaries_.data();
  const size_t n = summaries_.size();
  uint32_t group[kGroup];
  size_t count = 0;
  auto visit_group = [&]() REQUIRES_SHARED(mu_) {
    for (size_t k = 0; k < count; ++k) __builtin_prefetch(&records[group[k]]);
    for (size_t k = 0; k < count; ++k) records[group[k]].data.Prefetch();
    for (size_t k = 0; k < count; ++k) visit(records[group[k]]);
    count = 0;
  };
  for (size_t i = 0; i < n; ++i) {
    if (!probe.MayMatch(summaries[i])) continue;
    group[count++] = static_cast<uint32_t>(i);
    if (count == kGroup) visit_group();
  }
  visit_group();
}

inline std::shared_ptr<Collection> NewCollection(std::string name, std::string db_name,
                                                 CollectionOptions opts) {
  return std::make_shared<Collection>(std::move(name), std::move(db_name), opts);
}

}  // namespace corvane
