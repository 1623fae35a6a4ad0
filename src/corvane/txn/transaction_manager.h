// TransactionManager: hands out the transactions of one database and keeps
// those begun and not yet ended.
//
// Ids come from an atomic counter (1, 2, 3, … per manager). `mu_` guards the
// table of open transactions and the wait queues; End never blocks on a
// waiter, it only offers each one a wake-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/txn/transaction.h"
#include "corvane/txn/wake_signal.h"
#include "corvane/types/object_id.h"

namespace corvane {

class TransactionManager {
 public:
  TransactionManager() = default;
  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // A new active transaction, filed until End.
  std::shared_ptr<Transaction> Begin();
  // Forgets the transaction (an unknown id changes nothing) and offers a
  // wake-up to every waiter; a waiter whose slot is still full stays queued.
  void End(uint64_t tx_id);

  // Queues a waiter on document `doc`, woken by a later End.
  std::shared_ptr<WakeSignal> Watch(const ObjectID& doc);
  // The transaction `tx_id` if it was begun and not yet ended, else null.
  std::shared_ptr<Transaction> Find(uint64_t tx_id) const;

 private:
  std::atomic<uint64_t> tx_counter_{0};  // the last id handed out

  mutable Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Transaction>> active_txs_ GUARDED_BY(mu_);
  std::unordered_map<ObjectID, std::vector<std::shared_ptr<WakeSignal>>, ObjectIDHash> wait_queues_
      GUARDED_BY(mu_);
};

}  // namespace corvane
