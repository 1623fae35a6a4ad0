#include "corvane/replication/applied_ops.h"

namespace corvane {

const AppliedResult* AppliedOps::Find(const std::string& op_id) const {
  auto it = results_.find(op_id);
  return it == results_.end() ? nullptr : &it->second;
}

void AppliedOps::Record(const std::string& op_id, AppliedResult result) {
  if (!results_.emplace(op_id, std::move(result)).second) return;
  order_.push_back(op_id);
  if (order_.size() > capacity_) {
    results_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace corvane
