/*
 * Keeps a transaction's read and write sets under one mutex. On Commit it replays the write set
 * onto the recorded collections, and if a step fails it undoes the steps already applied, in
 * reverse order.
 */
#include "corvane/txn/transaction.h"

#include <utility>
#include <vector>

namespace corvane {

// Points into collections_ and write_set_, which Commit does not change while it holds mu_, so
// these pointers stay valid for the undo.
struct Transaction::Applied {
  Collection* collection;
  ObjectID id;
  const TxModification* mod;
};

Transaction::Transaction(uint64_t id, Clock::time_point start_time)
    : id_(id), start_time_(start_time) {}

TxState Transaction::State() const {
  MutexLock lock(&mu_);
  return state_;
}

void Transaction::RecordRead(const std::string& collection, DocumentRef doc) {
  MutexLock lock(&mu_);
  // The version and id are read before doc is moved into the snapshot, because the move leaves doc
  // empty.
  int64_t version = doc->version;
  ObjectID id = doc->id;
  read_set_[collection][id] = TxSnapshot{std::move(doc), version};
}

void Transaction::RecordWrite(const std::shared_ptr<Collection>& collection, const ObjectID& id,
                              TxModification modification) {
  MutexLock lock(&mu_);
  // Keeps the collection alive and reachable by name for Commit; a later write through another
  // collection of the same name replaces it.
  collections_[collection->Name()] = collection;
  write_set_[collection->Name()][id] = std::move(modification);
}

Status Transaction::Apply(Collection& collection, const ObjectID& id, const TxModification& mod) {
  switch (mod.op) {
    case kTxOpInsert:
      if (!mod.new_doc) return Status::InvalidArgument("insert without a new document");
      return collection.InsertDocument(mod.new_doc);
    case kTxOpUpdate:
      if (!mod.new_doc) return Status::InvalidArgument("update without a new document");
      return collection.UpdateDocument(
          id, [&mod](const Document&) -> Result<DocumentPtr> { return mod.new_doc->data; });
    case kTxOpDelete:
      return collection.DeleteDocument(id);
    default:
      // An unknown op applies nothing and counts as success, and its Undo also does nothing.
      return Status::OK();
  }
}

// Errors are ignored: the undo restores what it can.
void Transaction::Undo(const Applied& applied) {
  Collection& collection = *applied.collection;
  const TxModification& mod = *applied.mod;
  switch (mod.op) {
    case kTxOpInsert:
      (void)collection.DeleteDocument(mod.new_doc->id);
      break;
    case kTxOpUpdate:
      if (mod.old_doc) {
        (void)collection.UpdateDocument(applied.id, [&mod](const Document&) -> Result<DocumentPtr> {
          return mod.old_doc->data;
        });
      }
      break;
    case kTxOpDelete:
      if (mod.old_doc) (void)collection.InsertDocument(mod.old_doc);
      break;
    default:
      break;
  }
}

Status Transaction::Commit() {
  MutexLock lock(&mu_);
  if (state_ != kTxActive) return Status::Error("transaction not active");

  std::vector<Applied> applied;
  // Collections are visited in name order, and the documents within each one in hash-map order.
  for (const auto& [name, mods] : write_set_) {
    Collection& collection = *collections_.at(name);
    for (const auto& [id, mod] : mods) {
      Status status = Apply(collection, id, mod);
      if (!status.Ok()) {
        // The failing modification was never pushed to applied, so only the ones before it are
        // undone, newest first.
        for (auto it = applied.rbegin(); it != applied.rend(); ++it) Undo(*it);
        state_ = kTxAborted;
        return status.Wrap("commit failed");
      }
      applied.push_back(Applied{&collection, id, &mod});
    }
  }
  state_ = kTxCommitted;
  return Status::OK();
}

void Transaction::Abort() {
  MutexLock lock(&mu_);
  state_ = kTxAborted;
}

}  // namespace corvane
