/*
 * Compiles a query document recursively into a tree of FilterNodes and wraps the root in a Filter.
 * CompileQuery sends logical keys to CompileLogical and document values to CompileOperators, and
 * turns any other value into an equality. CompileQuery, CompileQueryList and CompileOperator call
 * one another for "$and", "$or", "$nor", "$not" and "$elemMatch". The first error at any depth is
 * passed up unchanged. Filter's methods then ask the root node.
 */
#include "corvane/query/filter.h"

#include <string_view>

#include "corvane/query/filter_nodes.h"
#include "corvane/query/operand.h"

namespace corvane {
namespace {

// Declared ahead because the functions below call it before its definition.
Result<FilterNodePtr> CompileQuery(const DocumentValue& query);

// No nodes give a node that matches everything, so {} matches every document; one node is returned
// without an AndNode around it.
FilterNodePtr Combine(std::vector<FilterNodePtr> nodes) {
  if (nodes.empty()) return std::make_unique<AlwaysTrueNode>();
  if (nodes.size() == 1) return std::move(nodes.front());
  return std::make_unique<AndNode>(std::move(nodes));
}

// The operand of "$and", "$or" and "$nor": an array of query documents.
Result<std::vector<FilterNodePtr>> CompileQueryList(const Value& operand) {
  // A non-array operand or any non-document element, as in {"$or": [1]}, fails the whole compile.
  if (!operand.IsArray()) return kErrInvalidOperator;
  std::vector<FilterNodePtr> children;
  children.reserve(operand.AsArray()->Len());
  for (const Value& element : operand.AsArray()->Elements()) {
    if (!element.IsDocument()) return kErrInvalidOperator;
    Result<FilterNodePtr> child = CompileQuery(*element.AsDocument());
    if (!child.Ok()) return child.GetStatus();
    children.push_back(std::move(child).Value());
  }
  return children;
}

Result<FilterNodePtr> CompileLogical(std::string_view op, const Value& operand) {
  if (op == "$not") {
    if (!operand.IsDocument()) return kErrInvalidOperator;
    Result<FilterNodePtr> child = CompileQuery(*operand.AsDocument());
    if (!child.Ok()) return child.GetStatus();
    return FilterNodePtr(std::make_unique<NotNode>(std::move(child).Value()));
  }
  Result<std::vector<FilterNodePtr>> children = CompileQueryList(operand);
  if (!children.Ok()) return children.GetStatus();
  if (op == "$and") return FilterNodePtr(std::make_unique<AndNode>(std::move(children).Value()));
  if (op == "$or") return FilterNodePtr(std::make_unique<OrNode>(std::move(children).Value()));
  // Only "$nor" gets here: CompileQuery calls this just for keys IsLogical accepts, and "$not"
  // returned above.
  return FilterNodePtr(std::make_unique<NorNode>(std::move(children).Value()));
}

bool IsLogical(std::string_view key) {
  return key == "$and" || key == "$or" || key == "$nor" || key == "$not";
}

// One operator of an operator document on `path`. Returns nullptr for
// "$options", which only qualifies "$regex".
Result<FilterNodePtr> CompileOperator(std::string_view path, std::string_view op,
                                      const Value& operand, const DocumentValue& operators) {
  using Op = FieldPredicate::Op;
  if (op == "$eq") return FilterNodePtr(std::make_unique<EqNode>(path, operand));
  if (op == "$ne") return FilterNodePtr(std::make_unique<NeNode>(path, operand));
  if (op == "$gt") return FilterNodePtr(std::make_unique<RangeNode>(Op::kGt, path, operand));
  if (op == "$gte") return FilterNodePtr(std::make_unique<RangeNode>(Op::kGte, path, operand));
  if (op == "$lt") return FilterNodePtr(std::make_unique<RangeNode>(Op::kLt, path, operand));
  if (op == "$lte") return FilterNodePtr(std::make_unique<RangeNode>(Op::kLte, path, operand));
  if (op == "$in" || op == "$nin" || op == "$all") {
    if (!operand.IsArray()) return kErrInvalidOperator;
    // Copying the Values shares their embedded documents and arrays with the query document.
    std::vector<Value> values = operand.AsArray()->Elements();
    if (op == "$all") return FilterNodePtr(std::make_unique<AllNode>(path, std::move(values)));
    return FilterNodePtr(std::make_unique<InNode>(op == "$nin", path, std::move(values)));
  }
  if (op == "$mod") {
    // The two elements are the divisor and the remainder: [4, 1] gives divisor 4, remainder 1.
    if (!operand.IsArray() || operand.AsArray()->Len() != 2) return kErrInvalidOperator;
    const std::vector<Value>& args = operand.AsArray()->Elements();
    return FilterNodePtr(std::make_unique<ModNode>(path, ToInt64(args[0]), ToInt64(args[1])));
  }
  // Unlike the array operators, the kind of this operand is not checked here.
  if (op == "$size") return FilterNodePtr(std::make_unique<SizeNode>(path, ToInt64(operand)));
  if (op == "$regex") {
    if (!operand.IsString()) return kErrInvalidOperator;
    // "$options" is read from the same operator document, so {"$regex": "a", "$options": "i"}
    // builds a single case-insensitive RegexNode; a missing or non-string "$options" adds no
    // flags.
    const Value* options = operators.Find("$options");
    static const std::string kNoOptions;
    const std::string& option_text =
        options != nullptr && options->IsString() ? options->AsString() : kNoOptions;
    return FilterNodePtr(std::make_unique<RegexNode>(path, operand.AsString(), option_text));
  }
  // The flags were taken by the "$regex" case, so "$options" itself adds no node.
  if (op == "$options") return FilterNodePtr();
  if (op == "$exists") {
    if (!operand.IsBoolean()) return kErrInvalidOperator;
    return FilterNodePtr(std::make_unique<ExistsNode>(path, operand.AsBoolean()));
  }
  if (op == "$elemMatch") {
    if (!operand.IsDocument()) return kErrInvalidOperator;
    Result<FilterNodePtr> sub = CompileQuery(*operand.AsDocument());
    if (!sub.Ok()) return sub.GetStatus();
    return FilterNodePtr(std::make_unique<ElemMatchNode>(path, std::move(sub).Value()));
  }
  return kErrInvalidOperator;
}

// An operator document for `path`; nullptr when it constrains nothing.
Result<FilterNodePtr> CompileOperators(std::string_view path, const DocumentValue& operators) {
  std::vector<FilterNodePtr> nodes;
  // Because "$regex" finds "$options" directly, the order of the two here does not matter.
  for (const auto& [op, operand] : operators.Fields()) {  // byte order
    Result<FilterNodePtr> node = CompileOperator(path, op, operand, operators);
    if (!node.Ok()) return node.GetStatus();
    if (*node != nullptr) nodes.push_back(std::move(node).Value());
  }
  // An operator document that yields no node, such as {} or {"$options": "i"}, gives nullptr,
  // which CompileQuery skips, leaving the field unconstrained.
  if (nodes.empty()) return FilterNodePtr();
  return Combine(std::move(nodes));
}

Result<FilterNodePtr> CompileQuery(const DocumentValue& query) {
  std::vector<FilterNodePtr> nodes;
  for (const auto& [key, value] : query.Fields()) {  // byte order
    // Any document value is read as operators: {"a": {"b": 1}} fails with kErrInvalidOperator,
    // since "b" is not an operator, rather than testing equality with a document.
    if (!IsLogical(key) && !value.IsDocument()) {
      nodes.push_back(std::make_unique<EqNode>(key, value));
      continue;
    }
    // A logical key with a non-document value still goes to CompileLogical, which checks the
    // operand kind.
    Result<FilterNodePtr> node =
        IsLogical(key) ? CompileLogical(key, value) : CompileOperators(key, *value.AsDocument());
    if (!node.Ok()) return node.GetStatus();
    if (*node != nullptr) nodes.push_back(std::move(node).Value());
  }
  return Combine(std::move(nodes));
}

}  // namespace

bool Filter::Matches(const DocumentValue& doc) const { return root_->Matches(doc); }

std::vector<FieldPredicate> Filter::ConjunctivePredicates(bool* complete) const {
  std::vector<FieldPredicate> predicates;
  // The predicates point into nodes of root_, which every copy of this Filter shares.
  const bool all = root_->CollectConjuncts(&predicates);
  if (complete != nullptr) *complete = all;
  return predicates;
}

std::optional<std::vector<std::string>> Filter::TopLevelFields() const {
  std::vector<std::string> names;
  // One node that cannot bound what it reads makes the whole answer absent.
  if (!root_->CollectTopLevelFields(&names)) return std::nullopt;
  SortFieldNames(names);
  return names;
}

Result<Filter> CompileFilter(const DocumentValue& query) {
  Result<FilterNodePtr> root = CompileQuery(query);
  if (!root.Ok()) return root.GetStatus();
  // The tree goes into a shared_ptr so that copies of the Filter share it.
  return Filter(std::shared_ptr<const FilterNode>(std::move(root).Value()));
}

}  // namespace corvane
