// Filter: a compiled query document, asked Matches once per document.
//
// CompileFilter turns a query document such as {"age": {"$gte": 18}} into a
// tree of predicates. Keys are visited in ascending byte order; "$and",
// "$or", "$nor" and "$not" are logical operators (only at the top level of a
// query document), every other key is a dotted field path whose value is
// either an operand of equality or a document of "$" operators. The only
// compile error is kErrInvalidOperator. Matching never fails: a wrong kind, a
// failed comparison or a pattern that does not compile simply does not match.
//
// Ownership and threads: a Filter is immutable once compiled (regular
// expressions are compiled with the filter) and may be copied cheaply and
// used from any number of threads at once. It shares operand documents and
// arrays with the query document, which must not be changed afterwards.
// Recursion follows the nesting of the query document, which the JSON
// reader bounds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/query/field_path.h"
#include "corvane/types/document_value.h"

namespace corvane {

class FilterNode;

// One comparison of a field with operand values, as found among the
// conjuncts of a filter (see Filter::ConjunctivePredicates).
struct FieldPredicate {
  enum class Op { kEq, kGt, kGte, kLt, kLte, kIn };
  Op op;
  const FieldPath* path;
  // The operand of kEq and the ranges; nullptr for kIn.
  const Value* operand;
  // The listed values of kIn; nullptr otherwise.
  const std::vector<Value>* values;
};

class Filter {
 public:
  // True when `doc` satisfies the filter. Reads `doc` only.
  bool Matches(const DocumentValue& doc) const;

  // The equality, range and "$in" predicates that stand in the top-level
  // conjunction of the filter: every document the filter matches satisfies
  // each of them under the matching rules of its operator (note that an
  // equality with null also holds where the field is missing). Other
  // conditions may apply on top; when none does, `*complete` (if given) is
  // set to true, else to false. Pointers stay valid while this Filter, or a
  // copy of it, lives.
  std::vector<FieldPredicate> ConjunctivePredicates(bool* complete = nullptr) const;

  // The names, in ascending byte order and unique, of the top-level fields
  // Matches reads: for every document d, Matches(d) equals Matches(d') where
  // d' holds only these fields of d (same values). A path "a.b.c" reads "a".
  // No value when the filter may read the document as a whole.
  std::optional<std::vector<std::string>> TopLevelFields() const;

 private:
  friend Result<Filter> CompileFilter(const DocumentValue& query);
  explicit Filter(std::shared_ptr<const FilterNode> root) : root_(std::move(root)) {}

  std::shared_ptr<const FilterNode> root_;
};

// An empty query document matches every document.
Result<Filter> CompileFilter(const DocumentValue& query);

}  // namespace corvane
