// SortSpec: a compiled sort document such as {"age": -1}.
//
// The keys of the sort document, in ascending byte order, are the sort keys
// from primary to last (a document has no key order of its own). A key is
// descending when its value is a number below zero, ascending otherwise.
// For every key: a document missing the field sorts first (ascending) or
// last (descending); values are ordered by Value::Compare; values that
// cannot be compared tie on that key. With NullOrder::kBeforeValues (the
// query's sort) a null that fails to compare with the other value sorts
// before it, so ascending order is: missing, null, values. The aggregation
// "$sort" stage uses NullOrder::kUnordered, where null gets no special place.
//
// Read-only after parsing; may be shared between threads.
#pragma once

#include <vector>

#include "corvane/query/field_path.h"
#include "corvane/types/document_value.h"

namespace corvane {

class SortSpec {
 public:
  enum class NullOrder { kBeforeValues, kUnordered };
  struct Key {
    FieldPath path;
    bool ascending;
  };

  SortSpec(std::vector<Key> keys, NullOrder nulls) : keys_(std::move(keys)), nulls_(nulls) {}

  const std::vector<Key>& Keys() const { return keys_; }
  bool Empty() const { return keys_.empty(); }

  // Negative when `a` sorts before `b`, positive when after, 0 on a tie.
  int Compare(const DocumentValue& a, const DocumentValue& b) const;

  // Sorts `docs` stably in place; documents that tie on every key keep
  // their order. Takes O(n log n) comparisons whatever the values. The
  // documents are read, never changed, and must all be non-null.
  void SortDocuments(std::vector<DocumentPtr>& docs) const;

  // Leaves in `docs` only its first `count` documents in the order
  // SortDocuments gives, for a sort with a small limit: each document goes
  // after every kept one it does not sort before, and one that would land
  // past `count` is dropped. O(n * count) comparisons at worst, so meant for
  // a count of a few dozen; where values cannot be compared the documents
  // kept follow the same tie rules, though not always SortDocuments' choice.
  void SortFirst(std::vector<DocumentPtr>& docs, size_t count) const;

  // SortFirst's step, for callers that keep their own list: the place in
  // `kept` (in this sort's order) where `doc` goes, after every kept
  // document it does not sort before. `document_of(kept[i])` gives the
  // i-th kept document.
  template <typename Kept, typename DocumentOf>
  size_t PlaceAmong(const DocumentValue& doc, const Kept& kept,
                    const DocumentOf& document_of) const {
    size_t at = kept.size();
    while (at > 0 && Compare(doc, document_of(kept[at - 1])) < 0) --at;
    return at;
  }

 private:
  // The order of two values of one key, before the key's direction.
  int CompareKey(const Value* a, const Value* b) const;

  std::vector<Key> keys_;
  NullOrder nulls_;
};

// Never fails; an empty sort document sorts nothing.
SortSpec ParseSortSpec(const DocumentValue& spec,
                       SortSpec::NullOrder nulls = SortSpec::NullOrder::kBeforeValues);

}  // namespace corvane
