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
  // Appends the names of the top-level fields Matches reads (unsorted, maybe
  // repeated). Returns false when the node may read more than those, so
  // that a node kind added without a bound is never trusted with one.
  virtual bool CollectTopLevelFields(std::vector<std::string>* /*out*/) const { return false; }
};

// A node that reads the value at one dotted path of the document (and,
// when that value is an array, its elements) and nothing else.
class FieldNode : public FilterNode {
 public:
  explicit FieldNode(std::string_view path) : path_(path) {}
  bool CollectTopLevelFields(std::vector<std::string>* out) const final {
    out->push_back(path_.Segments().front());
    return true;
  }

 protected:
  FieldPath path_;
};

using FilterNodePtr = std::unique_ptr<FilterNode>;

class AlwaysTrueNode final : public FilterNode {
 public:
  bool Matches(const DocumentValue&) const override { return true; }
  bool CollectConjuncts(std::vector<FieldPredicate>*) const override { return true; }
  bool CollectTopLevelFields(std::vector<std::string>*) const override { return true; }
};

class AndNode final : public FilterNode {
 public:
  explicit AndNode(std::vector<FilterNodePtr> children) : children_(std::move(children)) {}
  bool Matches(const DocumentValue& doc) const override;
  bool CollectConjuncts(std::vector<FieldPredicate>* out) const override;
  bool CollectTopLevelFields(std::vector<std::string>* out) const override;

 private:
  std::vector<FilterNodePtr> children_;
};

class OrNode final : public FilterNode {
 public:
  explicit OrNode(std::vector<FilterNodePtr> children) : children_(std::move(children)) {}
  bool Matches(const DocumentValue& doc) const override;
  bool CollectTopLevelFields(std::vector<std::string>* out) const override;

 private:
  std::vector<FilterNodePtr> children_;
};

class NorNode final : public FilterNode {
 public:
  explicit NorNode(std::vector<FilterNodePtr> children) : children_(std::move(children)) {}
  bool Matches(const DocumentValue& doc) const override;
  bool CollectTopLevelFields(std::vector<std::string>* out) const override;

 private:
  std::vector<FilterNodePtr> children_;
};

class NotNode final : public FilterNode {
 public:
  explicit NotNode(FilterNodePtr child) : child_(std::move(child)) {}
  bool Matches(const DocumentValue& doc) const override { return !child_->Matches(doc); }
  bool CollectTopLevelFields(std::vector<std::string>* out) const override {
    return child_->CollectTopLevelFields(out);
  }

 private:
  FilterNodePtr child_;
};

// "$eq", and a plain operand. A missing field matches exactly a null operand.
class EqNode final : public FieldNode {
 public:
  EqNode(std::string_view path, Value operand) : FieldNode(path), operand_(std::move(operand)) {}
  bool Matches(const DocumentValue& doc) const override;
  bool CollectConjuncts(std::vector<FieldPredicate>* out) const override;

 private:
  Value operand_;
};

// "$ne": the negation of EqNode.
class NeNode final : public FieldNode {
 public:
  NeNode(std::string_view path, Value operand) : FieldNode(path), operand_(std::move(operand)) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  Value operand_;
};

// "$gt", "$gte", "$lt", "$lte": Compare of the field value with the operand;
// a missing field or a failed comparison does not match.
class RangeNode final : public FieldNode {
 public:
  RangeNode(FieldPredicate::Op op, std::string_view path, Value operand)
      : FieldNode(path), op_(op), operand_(std::move(operand)) {}
  bool Matches(const DocumentValue& doc) const override;
  bool CollectConjuncts(std::vector<FieldPredicate>* out) const override;

 private:
  FieldPredicate::Op op_;
  Value operand_;
};

// "$in" and "$nin". Long lists are looked up in a ValueSet instead of being
// scanned.
class InNode final : public FieldNode {
 public:
  InNode(bool negated, std::string_view path, std::vector<Value> values);
  bool Matches(const DocumentValue& doc) const override;
  bool CollectConjuncts(std::vector<FieldPredicate>* out) const override;

 private:
  bool ContainsEqual(const Value& v) const;

  bool negated_;
  std::vector<Value> values_;
  std::optional<ValueSet> set_;
};

// "$all": the field is an array holding an element Equal to each value.
class AllNode final : public FieldNode {
 public:
  AllNode(std::string_view path, std::vector<Value> values)
      : FieldNode(path), values_(std::move(values)), set_(values_) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  std::vector<Value> values_;
  ValueSet set_;
};

class ExistsNode final : public FieldNode {
 public:
  ExistsNode(std::string_view path, bool should_exist)
      : FieldNode(path), should_exist_(should_exist) {}
  bool Matches(const DocumentValue& doc) const override {
    return (path_.Lookup(doc) != nullptr) == should_exist_;
  }

 private:
  bool should_exist_;
};

// "$elemMatch": some document element of the array field matches; scalar
// elements are skipped.
class ElemMatchNode final : public FieldNode {
 public:
  ElemMatchNode(std::string_view path, FilterNodePtr sub) : FieldNode(path), sub_(std::move(sub)) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  FilterNodePtr sub_;
};

class SizeNode final : public FieldNode {
 public:
  SizeNode(std::string_view path, int64_t expected) : FieldNode(path), expected_(expected) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  int64_t expected_;
};

// "$mod": the remainder of the truncating division (sign of the dividend).
class ModNode final : public FieldNode {
 public:
  ModNode(std::string_view path, int64_t divisor, int64_t remainder)
      : FieldNode(path), divisor_(divisor), remainder_(remainder) {}
  bool Matches(const DocumentValue& doc) const override;

 private:
  int64_t divisor_;
  int64_t remainder_;
};

// "$regex": a match anywhere in a string field. The expression is compiled
// here, once; a pattern that does not compile matches nothing.
class RegexNode final : public FieldNode {
 public:
  RegexNode(std::string_view path, const std::string& pattern, const std::string& options);
  ~RegexNode() override;
  bool Matches(const DocumentValue& doc) const override;

 private:
  std::unique_ptr<re2::RE2> compiled_;  // nullptr when the pattern is invalid
};

}  // namespace corvane
