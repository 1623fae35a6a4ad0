// The predicate kinds a compiled Filter is built from (internal to query/).
//
// Every node is immutable after construction, so a tree may be matched from
// any number of threads. Nodes copy their operand Values, which shares the
// operand documents and arrays with the query document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/query/field_path.h"
#include "corvane/query/filter.h"
#include "corvane/query/value_set.h"
#include "corvane/types/document_value.h"

namespace re2 {
class RE2;
}

namespace corvane {

class FilterNode {
 public:
  virtual ~FilterNode() = default;
  virtual bool Matches(const DocumentValue& doc) const = 0;
  // Appends the field predicates of this node's top-level conjunction.
  // Returns true when they say all there is: the node matches exactly the
  // documents that satisfy every predicate appended.
  virtual bool CollectConjuncts(std::vector<FieldPredicate>* /*out*/) const { return false; }
};

using FilterNodePtr = std::unique_ptr<FilterNode>;

class AlwaysTrueNode final : public FilterNode {
 public:
  bool Matches(const DocumentValue&) const override { return true; }
  bool CollectConjuncts(std::vector<FieldPredicate>*) const override { return true; }
};

class AndNode final : public FilterNode {
 public:
  explicit AndNode(std::vector<FilterNodePtr> children) : children_(std::move(children)) {}
  bool Matches(const DocumentValue& doc) const override;
  bool CollectConjuncts(std::vector<FieldPredicate>* out) const override;

 private:
  std::vector<FilterNodePtr> children_;
};

class OrNode final : public FilterNode {
 public:
  explicit OrNode(std::vector<FilterNodePtr> children) : children_(std::move(children)) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  std::vector<FilterNodePtr> children_;
};

class NorNode final : public FilterNode {
 public:
  explicit NorNode(std::vector<FilterNodePtr> children) : children_(std::move(children)) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  std::vector<FilterNodePtr> children_;
};

class NotNode final : public FilterNode {
 public:
  explicit NotNode(FilterNodePtr child) : child_(std::move(child)) {}
  bool Matches(const DocumentValue& doc) const override { return !child_->Matches(doc); }

 private:
  FilterNodePtr child_;
};

// "$eq", and a plain operand. A missing field matches exactly a null operand.
class EqNode final : public FilterNode {
 public:
  EqNode(std::string_view path, Value operand) : path_(path), operand_(std::move(operand)) {}
  bool Matches(const DocumentValue& doc) const override;
  bool CollectConjuncts(std::vector<FieldPredicate>* out) const override;

 private:
  FieldPath path_;
  Value operand_;
};

// "$ne": the negation of EqNode.
class NeNode final : public FilterNode {
 public:
  NeNode(std::string_view path, Value operand) : path_(path), operand_(std::move(operand)) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  FieldPath path_;
  Value operand_;
};

// "$gt", "$gte", "$lt", "$lte": Compare of the field value with the operand;
// a missing field or a failed comparison does not match.
class RangeNode final : public FilterNode {
 public:
  RangeNode(FieldPredicate::Op op, std::string_view path, Value operand)
      : op_(op), path_(path), operand_(std::move(operand)) {}
  bool Matches(const DocumentValue& doc) const override;
  bool CollectConjuncts(std::vector<FieldPredicate>* out) const override;

 private:
  FieldPredicate::Op op_;
  FieldPath path_;
  Value operand_;
};

// "$in" and "$nin". Long lists are looked up in a ValueSet instead of being
// scanned.
class InNode final : public FilterNode {
 public:
  InNode(bool negated, std::string_view path, std::vector<Value> values);
  bool Matches(const DocumentValue& doc) const override;
  bool CollectConjuncts(std::vector<FieldPredicate>* out) const override;

 private:
  bool ContainsEqual(const Value& v) const;

  bool negated_;
  FieldPath path_;
  std::vector<Value> values_;
  std::optional<ValueSet> set_;
};

// "$all": the field is an array holding an element Equal to each value.
class AllNode final : public FilterNode {
 public:
  AllNode(std::string_view path, std::vector<Value> values)
      : path_(path), values_(std::move(values)), set_(values_) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  FieldPath path_;
  std::vector<Value> values_;
  ValueSet set_;
};

class ExistsNode final : public FilterNode {
 public:
  ExistsNode(std::string_view path, bool should_exist) : path_(path), should_exist_(should_exist) {}
  bool Matches(const DocumentValue& doc) const override {
    return (path_.Lookup(doc) != nullptr) == should_exist_;
  }

 private:
  FieldPath path_;
  bool should_exist_;
};

// "$elemMatch": some document element of the array field matches; scalar
// elements are skipped.
class ElemMatchNode final : public FilterNode {
 public:
  ElemMatchNode(std::string_view path, FilterNodePtr sub) : path_(path), sub_(std::move(sub)) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  FieldPath path_;
  FilterNodePtr sub_;
};

class SizeNode final : public FilterNode {
 public:
  SizeNode(std::string_view path, int64_t expected) : path_(path), expected_(expected) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  FieldPath path_;
  int64_t expected_;
};

// "$mod": the remainder of the truncating division (sign of the dividend).
class ModNode final : public FilterNode {
 public:
  ModNode(std::string_view path, int64_t divisor, int64_t remainder)
      : path_(path), divisor_(divisor), remainder_(remainder) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  FieldPath path_;
  int64_t divisor_;
  int64_t remainder_;
};

// "$regex": a match anywhere in a string field. The expression is compiled
// here, once; a pattern that does not compile matches nothing.
class RegexNode final : public FilterNode {
 public:
  RegexNode(std::string_view path, const std::string& pattern, const std::string& options);
  ~RegexNode() override;
  bool Matches(const DocumentValue& doc) const override;

 private:
  FieldPath path_;
  std::unique_ptr<re2::RE2> compiled_;  // nullptr when the pattern is invalid
};

}  // namespace corvane
