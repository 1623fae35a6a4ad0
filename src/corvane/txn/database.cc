/*
 * Keeps a database's collections in a name-keyed map, each method taking mu_ shared for lookups
 * and exclusive for changes.
 */
#include "corvane/txn/database.h"

namespace corvane {

Result<std::shared_ptr<Collection>> Database::CreateCollection(const std::string& name,
                                                               const CollectionOptions& opts) {
  WriterLock lock(&mu_);
  // The check and the insert happen under one writer lock, so two concurrent creates of the same
  // name cannot both succeed.
  if (collections_.contains(name)) return kErrDuplicateKey;
  auto collection = NewCollection(name, name_, opts);
  collections_.emplace(name, collection);
  return collection;
}

Result<std::shared_ptr<Collection>> Database::GetCollection(const std::string& name) const {
  ReaderLock lock(&mu_);
  auto it = collections_.find(name);
  if (it == collections_.end()) return kErrCollectionNotFound;
  return it->second;
}

Status Database::DropCollection(const std::string& name) {
  WriterLock lock(&mu_);
  // erase returns the number of entries removed, which is zero when the name was absent.
  if (collections_.erase(name) == 0) return kErrCollectionNotFound;
  return Status::OK();
}

bool Database::HasCollection(const std::string& name) const {
  ReaderLock lock(&mu_);
  return collections_.contains(name);
}

std::vector<std::string> Database::ListCollections() const {
  ReaderLock lock(&mu_);
  std::vector<std::string> names;
  names.reserve(collections_.size());
  for (const auto& [name, collection] : collections_) names.push_back(name);
  return names;
}

void Database::DropDatabase() {
  WriterLock lock(&mu_);
  collections_.clear();
}

}  // namespace corvane
