/*
 * Numbers and files transactions, and keeps per-document queues of waiters that End drains.
 */
#include "corvane/txn/transaction_manager.h"

#include <algorithm>

namespace corvane {

std::shared_ptr<Transaction> TransactionManager::Begin() {
  // fetch_add returns the previous count, so the first id handed out is 1.
  uint64_t id = tx_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto tx = std::make_shared<Transaction>(id, Transaction::Clock::now());
  MutexLock lock(&mu_);
  active_txs_.emplace(id, tx);
  return tx;
}

void TransactionManager::End(uint64_t tx_id) {
  MutexLock lock(&mu_);
  active_txs_.erase(tx_id);
  // Waiters on every document are offered a wake-up, whichever transaction ends; a queue left
  // empty is erased from the map.
  for (auto it = wait_queues_.begin(); it != wait_queues_.end();) {
    auto& waiters = it->second;
    std::erase_if(waiters, [](const std::shared_ptr<WakeSignal>& w) { return w->Offer(); });
    it = waiters.empty() ? wait_queues_.erase(it) : std::next(it);
  }
}

std::shared_ptr<WakeSignal> TransactionManager::Watch(const ObjectID& doc) {
  auto signal = std::make_shared<WakeSignal>();
  MutexLock lock(&mu_);
  // Creates the document's queue on first use.
  wait_queues_[doc].push_back(signal);
  return signal;
}

std::shared_ptr<Transaction> TransactionManager::Find(uint64_t tx_id) const {
  MutexLock lock(&mu_);
  auto it = active_txs_.find(tx_id);
  return it == active_txs_.end() ? nullptr : it->second;
}

}  // namespace corvane
