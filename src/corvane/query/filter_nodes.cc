/*
 * Implements matching for each node kind, and how each node reports its conjunct predicates and
 * the top-level fields it reads. Field nodes look their path up with FieldPath::Lookup and decide
 * by the value found, each with its own rule for a missing field. Logical nodes stop at the first
 * child that decides the result. InNode and AllNode choose, by size, between scanning with Equal
 * and a ValueSet built at construction.
 */
#include "corvane/query/filter_nodes.h"

#include <re2/re2.h>

#include "corvane/query/operand.h"
#include "corvane/query/value_order.h"

namespace corvane {
namespace {

// Below these sizes a plain scan with Equal is cheaper than hashing.
constexpr size_t kInListHashThreshold = 16;
// For example 10 values against a 30-element array are 300 comparisons, above 256, so AllNode uses
// its ValueSet.
constexpr size_t kAllScanBudget = 256;  // |values| x |array| compared directly

bool ScanForEqual(const std::vector<Value>& values, const Value& v) {
  for (const Value& e : values) {
    if (v.Equal(e)) return true;
  }
  return false;
}

// On false the names appended so far stay in `out`; TopLevelFields then gives no value at all.
bool CollectFromEach(const std::vector<FilterNodePtr>& children, std::vector<std::string>* out) {
  for (const FilterNodePtr& child : children) {
    if (!child->CollectTopLevelFields(out)) return false;
  }
  return true;
}

}  // namespace

bool AndNode::Matches(const DocumentValue& doc) const {
  for (const FilterNodePtr& child : children_) {
    if (!child->Matches(doc)) return false;
  }
  return true;
}

bool AndNode::CollectTopLevelFields(std::vector<std::string>* out) const {
  return CollectFromEach(children_, out);
}

bool AndNode::CollectConjuncts(std::vector<FieldPredicate>* out) const {
  // Every child is visited even after one is incomplete, so the predicates of the others still
  // reach `out`; only the returned flag drops.
  bool complete = true;
  for (const FilterNodePtr& child : children_) {
    if (!child->CollectConjuncts(out)) complete = false;
  }
  return complete;
}

bool OrNode::Matches(const DocumentValue& doc) const {
  for (const FilterNodePtr& child : children_) {
    if (child->Matches(doc)) return true;
  }
  return false;
}

bool OrNode::CollectTopLevelFields(std::vector<std::string>* out) const {
  return CollectFromEach(children_, out);
}

bool NorNode::Matches(const DocumentValue& doc) const {
  for (const FilterNodePtr& child : children_) {
    if (child->Matches(doc)) return false;
  }
  return true;
}

bool NorNode::CollectTopLevelFields(std::vector<std::string>* out) const {
  return CollectFromEach(children_, out);
}

bool EqNode::Matches(const DocumentValue& doc) const {
  const Value* v = path_.Lookup(doc);
  // A missing field matches only a null operand: {"a": null} matches {}.
  if (v == nullptr) return operand_.IsNull();
  return v->Equal(operand_);
}

bool EqNode::CollectConjuncts(std::vector<FieldPredicate>* out) const {
  out->push_back({FieldPredicate::Op::kEq, &path_, &operand_, nullptr});
  return true;
}

bool NeNode::Matches(const DocumentValue& doc) const {
  const Value* v = path_.Lookup(doc);
  // A missing field matches every operand except null, the reverse of EqNode.
  if (v == nullptr) return !operand_.IsNull();
  return !v->Equal(operand_);
}

bool RangeNode::Matches(const DocumentValue& doc) const {
  const Value* v = path_.Lookup(doc);
  if (v == nullptr) return false;
  // An empty result means the two values cannot be compared, which never matches.
  const std::optional<int> c = TryCompare(*v, operand_);
  if (!c) return false;
  switch (op_) {
    case FieldPredicate::Op::kGt:
      return *c > 0;
    case FieldPredicate::Op::kGte:
      return *c >= 0;
    case FieldPredicate::Op::kLt:
      return *c < 0;
    case FieldPredicate::Op::kLte:
      return *c <= 0;
    // CompileOperator builds RangeNode only with the four range ops, so kEq and kIn do not get
    // here.
    default:
      return false;
  }
}

bool RangeNode::CollectConjuncts(std::vector<FieldPredicate>* out) const {
  out->push_back({op_, &path_, &operand_, nullptr});
  return true;
}

InNode::InNode(bool negated, std::string_view path, std::vector<Value> values)
    : FieldNode(path), negated_(negated), values_(std::move(values)) {
  // More than 16 values are hashed; 16 or fewer are scanned on each match.
  if (values_.size() > kInListHashThreshold) set_.emplace(values_);
}

bool InNode::ContainsEqual(const Value& v) const {
  return set_ ? set_->Contains(v) : ScanForEqual(values_, v);
}

bool InNode::Matches(const DocumentValue& doc) const {
  const Value* v = path_.Lookup(doc);
  // A missing field matches "$nin" and never "$in".
  if (v == nullptr) return negated_;
  return ContainsEqual(*v) != negated_;
}

bool InNode::CollectConjuncts(std::vector<FieldPredicate>* out) const {
  // "$nin" cannot be given as a FieldPredicate, so false marks the conjunction incomplete.
  if (negated_) return false;
  out->push_back({FieldPredicate::Op::kIn, &path_, nullptr, &values_});
  return true;
}

bool AllNode::Matches(const DocumentValue& doc) const {
  const Value* v = path_.Lookup(doc);
  // A missing or non-array field never matches, even when the value list is empty.
  if (v == nullptr || !v->IsArray()) return false;
  const std::vector<Value>& elements = v->AsArray()->Elements();
  if (values_.size() * elements.size() > kAllScanBudget) return set_.AllContainedIn(elements);
  for (const Value& wanted : values_) {
    if (!ScanForEqual(elements, wanted)) return false;
  }
  return true;
}

bool ElemMatchNode::Matches(const DocumentValue& doc) const {
  const Value* v = path_.Lookup(doc);
  if (v == nullptr || !v->IsArray()) return false;
  for (const Value& element : v->AsArray()->Elements()) {
    if (element.IsDocument() && sub_->Matches(*element.AsDocument())) return true;
  }
  return false;
}

bool SizeNode::Matches(const DocumentValue& doc) const {
  const Value* v = path_.Lookup(doc);
  if (v == nullptr || !v->IsArray()) return false;
  // A negative expected size never matches; short-circuit evaluation reaches the unsigned cast
  // only when expected_ is 0 or more.
  return expected_ >= 0 && v->AsArray()->Len() == static_cast<uint64_t>(expected_);
}

bool ModNode::Matches(const DocumentValue& doc) const {
  const Value* v = path_.Lookup(doc);
  // A zero divisor never matches.
  if (v == nullptr || divisor_ == 0) return false;
  // INT64_MIN % -1 overflows; every number divided by -1 leaves 0.
  const int64_t remainder = divisor_ == -1 ? 0 : ToInt64(*v) % divisor_;
  // The remainder takes the sign of the dividend: -7 with divisor 4 gives -3, so [4, -3] matches
  // and [4, 1] does not.
  return remainder == remainder_;
}

RegexNode::RegexNode(std::string_view path, const std::string& pattern, const std::string& options)
    : FieldNode(path) {
  // Flags in a fixed order, whatever the order of the option letters.
  std::string text;
  // Options "mi" and "im" both give "(?i)(?m)" before the pattern.
  if (options.find('i') != std::string::npos) text += "(?i)";
  if (options.find('m') != std::string::npos) text += "(?m)";
  if (options.find('s') != std::string::npos) text += "(?s)";
  text += pattern;
  RE2::Options re_options;
  // Without this a bad pattern would be logged; it is only left without a compiled expression.
  re_options.set_log_errors(false);
  auto compiled = std::make_unique<RE2>(text, re_options);
  if (compiled->ok()) compiled_ = std::move(compiled);
}

// Defined here, where RE2 is a complete type, because the header only forward-declares it and
// unique_ptr needs the full type to delete it.
RegexNode::~RegexNode() = default;

bool RegexNode::Matches(const DocumentValue& doc) const {
  if (compiled_ == nullptr) return false;
  const Value* v = path_.Lookup(doc);
  if (v == nullptr || !v->IsString()) return false;
  // PartialMatch finds the pattern anywhere in the string; anchoring needs ^ or $ in the pattern.
  return RE2::PartialMatch(v->AsString(), *compiled_);
}

}  // namespace corvane
