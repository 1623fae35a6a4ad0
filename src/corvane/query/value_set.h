// ValueSet: "does this list hold an element Equal to v?" without a scan.
//
// "$all", "$pullAll" and large "$in"/"$nin" lists would otherwise compare
// every candidate with every listed value, which a client can make
// quadratic. Each value is reduced to an equality key: a byte string that
// two values share exactly when Value::Equal holds between them (same kind;
// doubles by IEEE equality, so 0 and -0 share a key; documents field by
// field in name order; arrays element by element). A value holding a NaN
// anywhere equals nothing, itself included, and gets no key. Values nested
// deeper than kMaxKeyDepth get no key either; they are compared with Equal.
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "corvane/types/document_value.h"

namespace corvane {

enum class EqualityKeyStatus { kOk, kNeverEqual, kTooDeep };

inline constexpr int kMaxKeyDepth = 1000;

// Appends the equality key of `v` to `out`; on any status but kOk, `out`
// holds a partial key.
EqualityKeyStatus AppendEqualityKey(const Value& v, std::string* out);

class ValueSet {
 public:
  explicit ValueSet(const std::vector<Value>& values);

  // True when some value of the set is Equal to `v`.
  bool Contains(const Value& v) const;
  // True when every value given at construction is Equal to some element
  // of `elements` (vacuously true for an empty set).
  bool AllContainedIn(const std::vector<Value>& elements) const;

 private:
  std::unordered_set<std::string> keys_;
  std::vector<Value> deep_values_;  // values too deep for a key
  bool has_unmatchable_ = false;    // a value containing NaN was given
};

}  // namespace corvane
