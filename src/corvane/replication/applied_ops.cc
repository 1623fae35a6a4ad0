/*
 * Looks results up by operation id through a hash index whose keys view ids stored in a deque kept
 * oldest first.
 */
#include "corvane/replication/applied_ops.h"

namespace corvane {

const AppliedResult* AppliedOps::Find(std::string_view op_id) const {
  auto it = index_.find(op_id);
  return it == index_.end() ? nullptr : &it->second->result;
}

void AppliedOps::Record(std::string op_id, AppliedResult result) {
  if (index_.contains(op_id)) return;
  const Entry& entry = entries_.emplace_back(Entry{std::move(op_id), std::move(result)});
  index_.emplace(entry.op_id, &entry);
  if (entries_.size() > capacity_) {
    // Unhook the index first: its key views the string that pop_front destroys.
    index_.erase(entries_.front().op_id);
    entries_.pop_front();
  }
}

}  // namespace corvane
