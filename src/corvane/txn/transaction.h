// Transaction: a container of pending changes to the documents of one
// database, applied to the collections by Commit.
//
// Recording (RecordRead, RecordWrite) is the business of the one task that
// owns the transaction; Commit and Abort serialise on the transaction's own
// lock, which Commit holds while it calls into collections (lock order:
// transaction, then collection).
//
// Commit is all or nothing: if a collection refuses a modification, every
// modification this commit applied before it is undone (inserts deleted,
// updates given their old data back, deletes re-inserted) and the
// transaction ends aborted. Commit checks nothing against the read set and
// writes nothing to the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/engine/collection.h"
#include "corvane/types/object_id.h"

namespace corvane {

enum TxState : int {
  kTxActive = 1,     // begun, neither committed nor aborted
  kTxCommitted = 2,  // commit finished without error
  kTxAborted = 3,    // aborted, or a commit failed
};

// The modification codes, the same as the log's operation codes.
inline constexpr uint8_t kTxOpInsert = 1;
inline constexpr uint8_t kTxOpUpdate = 2;
inline constexpr uint8_t kTxOpDelete = 3;

struct TxModification {
  uint8_t op = 0;
  DocumentRef old_doc;  // the record before the change; none for an insert
  DocumentRef new_doc;  // the record it becomes; none for a delete
};

struct TxSnapshot {
  DocumentRef doc;
  int64_t version = 0;  // Doc's Version when it was read
};

class Transaction {
 public:
  using Clock = std::chrono::system_clock;

  Transaction(uint64_t id, Clock::time_point start_time);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  uint64_t ID() const { return id_; }
  Clock::time_point StartTime() const { return start_time_; }
  TxState State() const;
  bool IsActive() const { return State() == kTxActive; }

  // Records a read of `doc` from `collection`.
  void RecordRead(const std::string& collection, DocumentRef doc);
  // Records the pending change of document `id` in `collection`, replacing
  // any change recorded for it before. An insert and an update need NewDoc.
  void RecordWrite(const std::shared_ptr<Collection>& collection, const ObjectID& id,
                   TxModification modification);

  // Errors: "transaction not active"; "commit failed: %w" wrapping the
  // refusing collection's error (which stays recognisable).
  Status Commit();
  // Sets the state to kTxAborted, whatever it was.
  void Abort();

 private:
  struct Applied;
  Status Apply(Collection& collection, const ObjectID& id, const TxModification& mod);
  static void Undo(const Applied& applied);

  const uint64_t id_;
  const Clock::time_point start_time_;

  mutable Mutex mu_;
  TxState state_ GUARDED_BY(mu_) = kTxActive;
  std::map<std::string, std::unordered_map<ObjectID, TxSnapshot, ObjectIDHash>> read_set_
      GUARDED_BY(mu_);
  std::map<std::string, std::unordered_map<ObjectID, TxModification, ObjectIDHash>> write_set_
      GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Collection>> collections_ GUARDED_BY(mu_);
};

}  // namespace corvane
