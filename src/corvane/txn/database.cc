#include "corvane/txn/database.h"

#include <mutex>

namespace corvane {

Result<std::shared_ptr<Collection>> Database::CreateCollection(const std::string& name,
                                                               const CollectionOptions& opts) {
  std::unique_lock lock(mu_);
  if (collections_.contains(name)) return ErrDuplicateKey;
  auto collection = NewCollection(name, name_, opts);
  collections_.emplace(name, collection);
  return collection;
}

Result<std::shared_ptr<Collection>> Database::GetCollection(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = collections_.find(name);
  if (it == collections_.end()) return ErrCollectionNotFound;
  return it->second;
}

Status Database::DropCollection(const std::string& name) {
  std::unique_lock lock(mu_);
  if (collections_.erase(name) == 0) return ErrCollectionNotFound;
  return Status::OK();
}

bool Database::HasCollection(const std::string& name) const {
  std::shared_lock lock(mu_);
  return collections_.contains(name);
}

std::vector<std::string> Database::ListCollections() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(collections_.size());
  for (const auto& [name, collection] : collections_) names.push_back(name);
  return names;
}

void Database::DropDatabase() {
  std::unique_lock lock(mu_);
  collections_.clear();
}

}  // namespace corvane
