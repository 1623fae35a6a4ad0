#include "corvane/engine/collection.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace corvane {

// The index entries a change has made or removed so far, so that a refused
// change can take them back. Keys point into records that outlive the
// journal.
class Collection::EntryJournal {
 public:
  Status Insert(BTree* tree, const Value& key, const ObjectID& id) {
    CORVANE_RETURN_IF_ERROR(tree->Insert(key, id));
    changes_.push_back({tree, &key, id, true});
    return Status::OK();
  }

  void Delete(BTree* tree, const Value& key, const ObjectID& id) {
    // An entry that is not there (it cannot be, with exact indexes) leaves
    // nothing to take back.
    if (tree->Delete(key, id).Ok()) changes_.push_back({tree, &key, id, false});
  }

  // Restores every tree to its state before the first change, newest change
  // first, so that a re-inserted unique key never meets the key that
  // displaced it.
  void Undo() {
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
      if (it->added) {
        (void)it->tree->Delete(*it->key, it->id);
      } else {
        (void)it->tree->Insert(*it->key, it->id);
      }
    }
    changes_.clear();
  }

 private:
  struct Change {
    BTree* tree;
    const Value* key;
    ObjectID id;
    bool added;
  };
  std::vector<Change> changes_;
};

Collection::Collection(std::string name, std::string db_name, CollectionOptions opts)
    : name_(std::move(name)), db_name_(std::move(db_name)), opts_(opts) {}

Status Collection::AddEntriesLocked(const ObjectID& id, const DocumentValue& data,
                                    EntryJournal& journal) {
  for (auto& [name, index] : indexes_) {
    for (const std::string& field : index.fields) {
      const Value* value = data.Find(field);
      if (value == nullptr) continue;
      Status status = journal.Insert(index.tree.get(), *value, id);
      if (!status.Ok()) return status;
    }
  }
  return Status::OK();
}

void Collection::RemoveEntriesLocked(const Document& record, EntryJournal& journal) {
  for (auto& [name, index] : indexes_) {
    for (const std::string& field : index.fields) {
      const Value* value = record.data->Find(field);
      if (value != nullptr) journal.Delete(index.tree.get(), *value, record.id);
    }
  }
}

// Takes out the entries of every changed field before filing the new ones,
// so that values the record swaps between fields never collide with the
// record's own old entries.
Status Collection::MoveEntriesLocked(const Document& current, const Document& next,
                                     EntryJournal& journal) {
  auto changed = [&](const std::string& field) {
    const Value* old_value = current.data->Find(field);
    const Value* new_value = next.data->Find(field);
    if (old_value == nullptr || new_value == nullptr) return old_value != new_value;
    return !old_value->Equal(*new_value);
  };
  for (auto& [name, index] : indexes_) {
    for (const std::string& field : index.fields) {
      const Value* old_value = current.data->Find(field);
      if (old_value != nullptr && changed(field)) {
        journal.Delete(index.tree.get(), *old_value, current.id);
      }
    }
  }
  for (auto& [name, index] : indexes_) {
    for (const std::string& field : index.fields) {
      const Value* new_value = next.data->Find(field);
      if (new_value == nullptr || !changed(field)) continue;
      Status status = journal.Insert(index.tree.get(), *new_value, next.id);
      if (!status.Ok()) return status;
    }
  }
  return Status::OK();
}

DocumentRef Collection::StoredRecord::Materialize() const {
  auto record = std::make_shared<Document>();
  record->id = id;
  record->data = data.Decode();
  record->created_at = created_at;
  record->updated_at = updated_at;
  record->version = version;
  return record;
}

const Collection::StoredRecord* Collection::CappedVictimLocked() const {
  if (!opts_.capped || opts_.max_documents <= 0 || by_age_.empty() ||
      DocumentCount() < opts_.max_documents) {
    return nullptr;
  }
  return FindLocked(by_age_.begin()->second);
}

const Collection::StoredRecord* Collection::FindLocked(const ObjectID& id) const {
  const uint32_t* place = places_.Find(id);
  return place == nullptr ? nullptr : &records_[*place];
}

Collection::PreparedData Collection::PreparedData::Of(const DocumentValue& doc) {
  return PreparedData{StoredDocument(doc), static_cast<uint32_t>(doc.Size()),
                      SummarizeDocument(doc)};
}

void Collection::InstallLocked(const ObjectID& id, PreparedData prepared, const Document* record) {
  StoredRecord stored{id, prepared.size, std::move(prepared.data)};
  if (record != nullptr) {
    stored.created_at = record->created_at;
    stored.updated_at = record->updated_at;
    stored.version = record->version;
  }
  const SummaryBits summary = prepared.summary;
  if (opts_.capped) by_age_.emplace(stored.created_at, id);
  auto [place, inserted] = places_.TryEmplace(id, static_cast<uint32_t>(records_.Size()));
  if (inserted) {
    records_.PushBack(std::move(stored));
    summaries_.push_back(summary);
    count_.fetch_add(1, std::memory_order_relaxed);
  } else {
    records_.Mutable(*place) = std::move(stored);
    summaries_[*place] = summary;
  }
}

// The last record moves into the freed place, so the array stays dense.
void Collection::EraseLocked(const ObjectID& id) {
  const std::optional<uint32_t> erased = places_.Erase(id);
  if (!erased) return;
  const uint32_t freed = *erased;
  if (opts_.capped) by_age_.erase({records_[freed].created_at, id});
  if (freed + 1 != records_.Size()) {
    records_.Mutable(freed) = records_.Back();
    summaries_[freed] = summaries_.back();
    *places_.Find(records_[freed].id) = freed;
  }
  records_.PopBack();
  summaries_.pop_back();
  count_.fetch_sub(1, std::memory_order_relaxed);
}

void Collection::Reserve(size_t records) {
  WriterLock lock(&mu_);
  places_.Reserve(records);
  records_.Reserve(records);
  summaries_.reserve(records);
}

Status Collection::InsertDocument(DocumentRef record, const CommitHook& before_commit) {
  return Insert(record->id, PreparedData::Of(*record->data), record.get(), before_commit);
}

Status Collection::InsertPrepared(const ObjectID& id, PreparedData prepared) {
  return Insert(id, std::move(prepared), nullptr, nullptr);
}

Status Collection::RestoreRecord(const ObjectID& id, PreparedData prepared, int64_t created_at,
                                 int64_t updated_at, int64_t version) {
  Document times;  // the record's times and version; its data is in `prepared`
  times.id = id;
  times.created_at = created_at;
  times.updated_at = updated_at;
  times.version = version;
  return Insert(id, std::move(prepared), &times, nullptr);
}

Status Collection::RestoreRecords(std::vector<RestoredRecord>& records) {
  {
    WriterLock lock(&mu_);
    if (!opts_.capped && indexes_.empty()) {
      // Only the ID map to probe: the probes of the records a few ahead are
      // started early, so that their cache misses overlap.
      constexpr size_t kAhead = 8;
      for (size_t i = 0; i < std::min(records.size(), kAhead); ++i) {
        places_.Prefetch(records[i].id);
      }
      for (size_t i = 0; i < records.size(); ++i) {
        if (i + kAhead < records.size()) places_.Prefetch(records[i + kAhead].id);
        RestoredRecord& r = records[i];
        if (records_.Size() >= PlaceTable::kNoPlace) {
          return Status::Error("too many documents in collection");
        }
        auto [place, inserted] = places_.TryEmplace(r.id, static_cast<uint32_t>(records_.Size()));
        if (!inserted) return kErrDuplicateKey;
        records_.PushBack(StoredRecord{r.id, r.data.size, std::move(r.data.data), r.created_at,
                                       r.updated_at, r.version});
        summaries_.push_back(r.data.summary);
        count_.fetch_add(1, std::memory_order_relaxed);
      }
      return Status::OK();
    }
  }
  // Evictions and index entries: one record at a time.
  for (RestoredRecord& r : records) {
    CORVANE_RETURN_IF_ERROR(
        RestoreRecord(r.id, std::move(r.data), r.created_at, r.updated_at, r.version));
  }
  return Status::OK();
}

Collection::Records Collection::CopyRecords() const {
  ReaderLock lock(&mu_);
  return records_;
}

std::vector<Collection::IndexSpec> Collection::IndexSpecs() const {
  ReaderLock lock(&mu_);
  std::vector<IndexSpec> specs;
  specs.reserve(indexes_.size());
  for (const auto& [name, index] : indexes_) {
    specs.push_back(IndexSpec{name, index.spec, index.tree->IsUnique()});
  }
  return specs;
}

Status Collection::Insert(const ObjectID& id, PreparedData prepared, const Document* record,
                          const CommitHook& before_commit) {
  WriterLock lock(&mu_);
  // A full capped collection makes room by evicting its oldest record; the
  // new record may then reuse the evicted one's ID.
  const StoredRecord* victim_stored = CappedVictimLocked();
  const StoredRecord* existing = FindLocked(id);
  if (existing != nullptr && existing != victim_stored) return kErrDuplicateKey;
  // Places are 32-bit; the memory of billions of records runs out first.
  if (victim_stored == nullptr && records_.Size() >= PlaceTable::kNoPlace) {
    return Status::Error("too many documents in collection");
  }

  // The decoded data below outlives the journal, whose keys point into it.
  const DocumentRef victim = victim_stored ? victim_stored->Materialize() : nullptr;
  // Without the document, only the fields the indexes file are decoded.
  DocumentValue indexed_fields;
  const bool decoded = record != nullptr && record->data != nullptr;
  if (!decoded) DecodeStoredFields(prepared.data.Bytes(), index_fields_, &indexed_fields);
  const DocumentValue* data = decoded ? record->data.get() : &indexed_fields;

  EntryJournal journal;
  if (victim) RemoveEntriesLocked(*victim, journal);
  Status status = AddEntriesLocked(id, *data, journal);
  if (status.Ok() && before_commit) status = before_commit(*record);
  if (!status.Ok()) {
    journal.Undo();
    return status;
  }
  if (victim) EraseLocked(victim->id);
  InstallLocked(id, std::move(prepared), record);
  return Status::OK();
}

Status Collection::UpdateDocument(const ObjectID& id, const DocumentUpdater& updater,
                                  const CommitHook& before_commit) {
  WriterLock lock(&mu_);
  const uint32_t* place = places_.Find(id);
  if (place == nullptr) return kErrDocumentNotFound;
  const DocumentRef current = records_[*place].Materialize();

  Result<DocumentPtr> data = updater(*current);
  if (!data.Ok()) return data.GetStatus();
  if (*data == nullptr) return Status::InvalidArgument("update produced no document");
  auto next = std::make_shared<Document>(*current);
  next->Update(std::move(data).Value());

  EntryJournal journal;
  Status status = MoveEntriesLocked(*current, *next, journal);
  if (status.Ok() && before_commit) status = before_commit(*next);
  if (!status.Ok()) {
    journal.Undo();
    return status;
  }
  InstallLocked(id, PreparedData::Of(*next->data), next.get());
  return Status::OK();
}

Status Collection::DeleteDocument(const ObjectID& id, const CommitHook& before_commit) {
  WriterLock lock(&mu_);
  const StoredRecord* stored = FindLocked(id);
  if (stored == nullptr) return kErrDocumentNotFound;
  const DocumentRef current = stored->Materialize();
  if (before_commit) CORVANE_RETURN_IF_ERROR(before_commit(*current));

  EntryJournal journal;
  RemoveEntriesLocked(*current, journal);
  EraseLocked(id);
  return Status::OK();
}

std::vector<DocumentRef> Collection::FindDocuments(const DocumentPredicate& predicate) const {
  std::vector<DocumentRef> found;
  if (!predicate) found.reserve(static_cast<size_t>(DocumentCount()));
  ScanDocuments([&](const StoredRecord& stored) {
    DocumentRef record = stored.Materialize();
    if (!predicate || predicate(*record)) found.push_back(std::move(record));
  });
  return found;
}

template <typename Matches, typename Scan>
std::optional<std::vector<Collection::StoredRecord>> Collection::FindByIndex(
    std::string_view field, const Matches& matches, const Scan& scan,
    const RecordPredicate& predicate) const {
  ReaderLock lock(&mu_);
  const Index* chosen = nullptr;
  for (const auto& [name, index] : indexes_) {
    if (std::find(index.fields.begin(), index.fields.end(), field) == index.fields.end()) {
      continue;
    }
    if (chosen == nullptr || index.fields.size() < chosen->fields.size()) chosen = &index;
  }
  if (chosen == nullptr) return std::nullopt;

  // A single-field tree files each record once, under the value of this
  // field, which the scan has matched. A wider one also files the values of
  // its other fields, which the field check sets aside, and may file a
  // record under several of them.
  const bool single_field = chosen->fields.size() == 1;
  std::vector<StoredRecord> found;
  std::unordered_set<ObjectID, ObjectIDHash> seen;
  std::vector<std::string> wanted;  // for a wider tree: `field`, to decode
  if (!single_field) wanted.emplace_back(field);
  DocumentValue scratch;  // the candidate's `field`, decoded
  auto visit = [&](const Value&, const ObjectID& id) REQUIRES_SHARED(mu_) {
    const StoredRecord* stored = FindLocked(id);
    if (stored == nullptr) return true;
    if (!single_field) {
      DecodeStoredFields(stored->data.Bytes(), wanted, &scratch);
      const Value* value = scratch.Find(field);
      if (value == nullptr || !matches(*value) || !seen.insert(id).second) return true;
    }
    if (!predicate || predicate(*stored)) found.push_back(*stored);
    return true;
  };
  // By reference, so that the tree's visitor holds no copy of the closure.
  scan(*chosen->tree, std::ref(visit));
  return found;
}

std::optional<std::vector<Collection::StoredRecord>> Collection::FindByIndexEqual(
    std::string_view field, const Value& value, const RecordPredicate& predicate) const {
  return FindByIndex(
      field, [&value](const Value& v) { return v.Equal(value); },
      [&value](const BTree& tree, const BTree::Visitor& visit) { tree.ScanEqual(value, visit); },
      predicate);
}

std::optional<std::vector<Collection::StoredRecord>> Collection::FindByIndexRange(
    std::string_view field, const KeyRange& range, const RecordPredicate& predicate) const {
  return FindByIndex(
      field, [&range](const Value& v) { return range.Contains(v); },
      [&range](const BTree& tree, const BTree::Visitor& visit) { tree.ScanRange(range, visit); },
      predicate);
}

std::optional<Collection::RangeWindow> Collection::FindFirstByIndexRange(
    std::string_view field, const KeyRange& range, bool ascending, size_t count,
    const RecordPredicate& predicate) const {
  ReaderLock lock(&mu_);
  const BTree* tree = nullptr;
  for (const auto& [name, index] : indexes_) {
    if (index.fields.size() == 1 && index.fields.front() == field) tree = index.tree.get();
  }
  if (tree == nullptr || !tree->KeyOrderFollowsCompare(range)) return std::nullopt;

  // A single-field tree holds one entry per record that has the field, its
  // value: an entry in range is a record in range.
  RangeWindow window;
  // Room for the window up front, within reason: the walk may find fewer.
  constexpr size_t kMaxReservedWindow = 256;
  window.first.reserve(std::min(count, kMaxReservedWindow));
  auto visit = [&](const Value&, const ObjectID& id) REQUIRES_SHARED(mu_) {
    const StoredRecord* stored = FindLocked(id);
    if (stored == nullptr) return true;
    if (predicate && !predicate(*stored)) return true;
    ++window.total;
    if (window.first.size() < count) window.first.push_back(*stored);
    // Without a predicate the tree counts the rest on its own.
    return predicate || window.first.size() < count;
  };
  // By reference, so that the tree's visitor holds no copy of the closure.
  if (ascending) {
    tree->ScanRange(range, std::ref(visit));
  } else {
    tree->ScanRangeDescending(range, std::ref(visit));
  }
  if (!predicate) window.total = tree->CountRange(range);
  return window;
}

bool Collection::HasIndexOn(std::string_view field) const {
  ReaderLock lock(&mu_);
  for (const auto& [name, index] : indexes_) {
    if (std::find(index.fields.begin(), index.fields.end(), field) != index.fields.end()) {
      return true;
    }
  }
  return false;
}

CollectionStats Collection::GetStats() const {
  ReaderLock lock(&mu_);
  CollectionStats stats;
  for (const StoredRecord& stored : records_) stats.total_size += stored.size;
  stats.document_count = DocumentCount();
  stats.avg_document_size = stats.document_count > 0 ? static_cast<double>(stats.total_size) /
                                                           static_cast<double>(stats.document_count)
                                                     : 0;
  stats.index_count = static_cast<int>(indexes_.size());
  return stats;
}

Status Collection::CreateIndex(const std::string& name, const DocumentValue& spec, bool unique,
                               const std::function<Status()>& before_commit) {
  WriterLock lock(&mu_);
  if (indexes_.contains(name)) return Status::AlreadyExists("index already exists: " + name);

  Index index{NewBTree(name, kDefaultOrder, unique), spec.Keys(), spec.Clone()};
  std::sort(index.fields.begin(), index.fields.end());
  DocumentValue fields;
  for (const StoredRecord& stored : records_) {
    DecodeStoredFields(stored.data.Bytes(), index.fields, &fields);
    for (const auto& [field, value] : fields.Fields()) {
      CORVANE_RETURN_IF_ERROR(index.tree->Insert(value, stored.id));
    }
  }
  if (before_commit) CORVANE_RETURN_IF_ERROR(before_commit());
  indexes_.emplace(name, std::move(index));
  NoteIndexFieldsLocked();
  return Status::OK();
}

void Collection::NoteIndexFieldsLocked() {
  index_fields_.clear();
  for (const auto& [name, index] : indexes_) {
    index_fields_.insert(index_fields_.end(), index.fields.begin(), index.fields.end());
  }
  SortFieldNames(index_fields_);
}

Status Collection::DropIndex(const std::string& name) {
  WriterLock lock(&mu_);
  if (indexes_.erase(name) == 0) return Status::NotFound("index not found: " + name);
  NoteIndexFieldsLocked();
  return Status::OK();
}

std::vector<std::string> Collection::ListIndexes() const {
  ReaderLock lock(&mu_);
  std::vector<std::string> names;
  names.reserve(indexes_.size());
  for (const auto& [name, index] : indexes_) names.push_back(name);
  return names;
}

}  // namespace corvane
