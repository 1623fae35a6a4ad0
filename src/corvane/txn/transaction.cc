#include "corvane/txn/transaction.h"

#include <utility>
#include <vector>

namespace corvane {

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
  int64_t version = doc->Version;
  ObjectID id = doc->ID;
  read_set_[collection][id] = TxSnapshot{std::move(doc), version};
}

void Transaction::RecordWrite(const std::shared_ptr<Collection>& collection, const ObjectID& id,
                              TxModification modification) {
  MutexLock lock(&mu_);
  collections_[collection->Name()] = collection;
  write_set_[collection->Name()][id] = std::move(modification);
}

Status Transaction::apply(Collection& collection, const ObjectID& id, const TxModification& mod) {
  switch (mod.Op) {
    case TxOpInsert:
      if (!mod.NewDoc) return Status::InvalidArgument("insert without a new document");
      return collection.InsertDocument(mod.NewDoc);
    case TxOpUpdate:
      if (!mod.NewDoc) return Status::InvalidArgument("update without a new document");
      return collection.UpdateDocument(
          id, [&mod](const Document&) -> Result<DocumentPtr> { return mod.NewDoc->Data; });
    case TxOpDelete:
      return collection.DeleteDocument(id);
    default:
      return Status::OK();
  }
}

// Errors are ignored: the undo restores what it can.
void Transaction::undo(const Applied& applied) {
  Collection& collection = *applied.collection;
  const TxModification& mod = *applied.mod;
  switch (mod.Op) {
    case TxOpInsert:
      (void)collection.DeleteDocument(mod.NewDoc->ID);
      break;
    case TxOpUpdate:
      if (mod.OldDoc) {
        (void)collection.UpdateDocument(applied.id, [&mod](const Document&) -> Result<DocumentPtr> {
          return mod.OldDoc->Data;
        });
      }
      break;
    case TxOpDelete:
      if (mod.OldDoc) (void)collection.InsertDocument(mod.OldDoc);
      break;
    default:
      break;
  }
}

Status Transaction::Commit() {
  MutexLock lock(&mu_);
  if (state_ != TxActive) return Status::Error("transaction not active");

  std::vector<Applied> applied;
  for (const auto& [name, mods] : write_set_) {
    Collection& collection = *collections_.at(name);
    for (const auto& [id, mod] : mods) {
      Status status = apply(collection, id, mod);
      if (!status.ok()) {
        for (auto it = applied.rbegin(); it != applied.rend(); ++it) undo(*it);
        state_ = TxAborted;
        return status.Wrap("commit failed");
      }
      applied.push_back(Applied{&collection, id, &mod});
    }
  }
  state_ = TxCommitted;
  return Status::OK();
}

void Transaction::Abort() {
  MutexLock lock(&mu_);
  state_ = TxAborted;
}

}  // namespace corvane
