// Database: a named set of collections with its transaction manager.
//
// `mu_` (reader/writer) guards the collection map only; it is never held
// while a collection operation runs (lock order: database, then
// collection). Collections are shared: a caller holding one may go on using
// it after it has been dropped from the map.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/engine/collection.h"
#include "corvane/txn/transaction.h"
#include "corvane/txn/transaction_manager.h"

namespace corvane {

class Database {
 public:
  explicit Database(std::string name) : name_(std::move(name)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Error: kErrDuplicateKey when the name is taken.
  Result<std::shared_ptr<Collection>> CreateCollection(const std::string& name,
                                                       const CollectionOptions& opts);
  // Error: kErrCollectionNotFound.
  Result<std::shared_ptr<Collection>> GetCollection(const std::string& name) const;
  // Error: kErrCollectionNotFound.
  Status DropCollection(const std::string& name);
  bool HasCollection(const std::string& name) const;
  // In no particular order.
  std::vector<std::string> ListCollections() const;
  // Forgets every collection; the transaction manager stays.
  void DropDatabase();

  std::shared_ptr<Transaction> BeginTransaction() { return tx_manager_.Begin(); }
  void EndTransaction(uint64_t tx_id) { tx_manager_.End(tx_id); }

  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Collection>> collections_ GUARDED_BY(mu_);
  TransactionManager tx_manager_;
};

// The databases by name: the server's registry, and what recovery builds.
using DatabaseRegistry = std::unordered_map<std::string, std::shared_ptr<Database>>;

}  // namespace corvane
