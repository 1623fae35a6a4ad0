// AppliedOps: the results of the last operations applied under a client's
// operation id, so that a retry of one of them (after a lost connection or
// leadership) is answered with its first result instead of being applied
// twice.
//
// Bounded: once it holds `capacity` ids, recording one forgets the oldest.
// Every member records the same ids in the same (log) order, so every
// member forgets the same ones; a Raft snapshot keeps the table (in that
// order, fsm_snapshot.h), so a member restored from one forgets the same
// ones too. Not thread-safe: the apply thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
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
  AppliedOps(AppliedOps&&) = default;
  AppliedOps& operator=(AppliedOps&&) = default;

  // The result recorded under `op_id`, or null.
  const AppliedResult* Find(std::string_view op_id) const;
  // Records the result of `op_id`, which Find did not know.
  void Record(std::string op_id, AppliedResult result);
  size_t Size() const { return entries_.size(); }

  // Calls fn(op_id, result) for every recorded id, oldest first: recording
  // them in that order into an empty table rebuilds this one.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const Entry& entry : entries_) fn(entry.op_id, entry.result);
  }

 private:
  struct Entry {
    std::string op_id;
    AppliedResult result;
  };

  size_t capacity_;
  // Oldest first. A deque never moves its elements when growing or
  // shrinking at the ends, so the index's keys may view their ids.
  std::deque<Entry> entries_;
  std::unordered_map<std::string_view, const Entry*> index_;
};

}  // namespace corvane
