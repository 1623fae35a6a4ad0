// AppliedOps: the results of the last operations applied under a client's
// operation id, so that a retry of one of them (after a lost connection or
// leadership) is answered with its first result instead of being applied
// twice.
//
// Bounded: once it holds `capacity` ids, recording one forgets the oldest.
// Every member records the same ids in the same (log) order, so every
// member forgets the same ones. Not thread-safe: the apply thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace corvane {

struct AppliedResult {
  int32_t ok = 0;
  int32_t n = 0;
  std::string error;
};

class AppliedOps {
 public:
  static constexpr size_t kDefaultCapacity = 1 << 18;

  explicit AppliedOps(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The result recorded under `op_id`, or null.
  const AppliedResult* Find(const std::string& op_id) const;
  // Records the result of `op_id`, which Find did not know.
  void Record(const std::string& op_id, AppliedResult result);
  size_t size() const { return results_.size(); }

 private:
  const size_t capacity_;
  std::unordered_map<std::string, AppliedResult> results_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace corvane
