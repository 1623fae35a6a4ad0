// MemoryBudget: the bytes one run of an aggregation pipeline may hold.
//
// The stages that hold documents (a sort's input, a group's state, the
// pipeline's output) charge what they keep as they keep it and release it
// as they pass it on; a charge that takes the total past the limit fails
// with "stage <name>: exceeded memory limit of <n> bytes", and the run then
// ends and frees what it holds. Streaming stages hold nothing and charge
// nothing.
//
// The figures are estimates of heap bytes (containers' slots, strings past
// their inline room, an allocator's overhead per block), computed from the
// values themselves. A document is counted whole wherever it is held, also
// where it shares nested values with another document, so the count is the
// size the documents would have if each were a tree of its own: a limit the
// estimate never lets the held memory exceed by much.
//
// One budget belongs to one run and is used by one thread; nothing locks.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"

namespace corvane {

// The limit when the configuration sets none.
inline constexpr int64_t kDefaultPipelineMemoryLimit = int64_t{256} << 20;

class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t limit) : limit_(limit) {}

  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Counts `bytes` more, held by `stage` ("$sort"); the error above once the
  // total passes the limit. The bytes stay counted either way.
  Status Charge(int64_t bytes, std::string_view stage) {
    used_ += bytes;
    if (used_ <= limit_) return Status::OK();
    return Exceeded(stage);
  }
  void Release(int64_t bytes) { used_ -= bytes; }

  int64_t Limit() const { return limit_; }
  int64_t Used() const { return used_; }

 private:
  Status Exceeded(std::string_view stage) const;

  const int64_t limit_;
  int64_t used_ = 0;
};

// The heap bytes a value owns beyond its own slot (a string's buffer, a
// nested document or array with everything in it); 0 for the scalars held
// in place.
int64_t ValueFootprint(const Value& value);
// The bytes of a document held by reference: the shared object, its field
// slots and everything its fields own.
int64_t DocumentFootprint(const DocumentValue& doc);
// A document kept in a list: its footprint and its slot in the list.
int64_t ListedFootprint(const DocumentValue& doc);
// The same for a string kept on its own (a key, a set member).
int64_t StringFootprint(const std::string& s);

}  // namespace corvane
