/*
 * Estimates the heap bytes a value owns by walking it recursively. A string counts only when its
 * capacity is larger than an empty string's inline room. A document or array counts its shared
 * object together with the reference counts, its slot vector and everything each element owns.
 * Every heap block adds a fixed overhead. ValueFootprint picks the case by kind and recurses
 * through DocumentFootprint and ArrayFootprint, so a nested value is counted again wherever it is
 * reached.
 */
#include "corvane/query/memory_budget.h"

#include <string>

namespace corvane {
namespace {

// What the allocator adds to every block: its header and the rounding up.
constexpr int64_t kBlockOverhead = 16;
// The reference counts that share an object's block (std::make_shared).
constexpr int64_t kSharedCounts = 16;

// A request of 40 bytes counts as 56.
int64_t Block(size_t bytes) { return static_cast<int64_t>(bytes) + kBlockOverhead; }

template <typename T>
int64_t Slots(const std::vector<T>& v) {
  // Capacity, not size, is charged, because reserved slots are allocated too; a vector with no
  // capacity has no block.
  return v.capacity() == 0 ? 0 : Block(v.capacity() * sizeof(T));
}

int64_t ArrayFootprint(const ArrayValue& array) {
  // The object and its counts form one block; the element slots form a second; then each element
  // adds what it owns.
  int64_t bytes = Block(kSharedCounts + sizeof(ArrayValue)) + Slots(array.Elements());
  for (const Value& element : array.Elements()) bytes += ValueFootprint(element);
  return bytes;
}

}  // namespace

Status MemoryBudget::Exceeded(std::string_view stage) const {
  return Status::Error("stage " + std::string(stage) + ": exceeded memory limit of " +
                       std::to_string(limit_) + " bytes");
}

int64_t StringFootprint(const std::string& s) {
  static const size_t kInlineRoom = std::string().capacity();
  // A string no larger than the inline room lives in place and costs nothing; a longer one costs
  // its buffer plus the terminating null byte.
  return s.capacity() > kInlineRoom ? Block(s.capacity() + 1) : 0;
}

int64_t ValueFootprint(const Value& value) {
  switch (value.Type()) {
    case kTypeString:
      return StringFootprint(value.AsString());
    case kTypeBinary:
      return Block(sizeof(BinaryData)) + StringFootprint(value.AsBinary().data);
    case kTypeRegex:
      return Block(sizeof(RegexData)) + StringFootprint(value.AsRegex().pattern) +
             StringFootprint(value.AsRegex().options);
    case kTypeDocument:
      return DocumentFootprint(*value.AsDocument());
    case kTypeArray:
      return ArrayFootprint(*value.AsArray());
    // Every other kind is held in the Value's own slot.
    default:
      return 0;
  }
}

int64_t DocumentFootprint(const DocumentValue& doc) {
  int64_t bytes = Block(kSharedCounts + sizeof(DocumentValue)) + Slots(doc.Fields());
  for (const auto& [name, value] : doc.Fields()) {
    bytes += StringFootprint(name) + ValueFootprint(value);
  }
  return bytes;
}

int64_t ListedFootprint(const DocumentValue& doc) {
  // The slot is a DocumentPtr; the document behind it is counted whole even if another list holds
  // it too.
  return DocumentFootprint(doc) + static_cast<int64_t>(sizeof(DocumentPtr));
}

}  // namespace corvane
