#include "corvane/query/group_stage.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "corvane/query/field_path.h"
#include "corvane/query/operand.h"
#include "corvane/query/value_order.h"

namespace corvane {
namespace {

constexpr std::string_view kNullKey = "null";

using DocumentList = std::vector<DocumentPtr>;

enum class AccumulatorKind { kSum, kAvg, kMin, kMax, kFirst, kLast, kPush, kAddToSet, kUnknown };

AccumulatorKind KindOf(std::string_view op) {
  if (op == "$sum") return AccumulatorKind::kSum;
  if (op == "$avg") return AccumulatorKind::kAvg;
  if (op == "$min") return AccumulatorKind::kMin;
  if (op == "$max") return AccumulatorKind::kMax;
  if (op == "$first") return AccumulatorKind::kFirst;
  if (op == "$last") return AccumulatorKind::kLast;
  if (op == "$push") return AccumulatorKind::kPush;
  if (op == "$addToSet") return AccumulatorKind::kAddToSet;
  return AccumulatorKind::kUnknown;
}

struct Accumulator {
  std::string name;  // the output field
  AccumulatorKind kind;
  std::optional<FieldPath> path;  // set when the argument is a string
};

// Wrapping 64-bit sum of the truncated values at `path`.
int64_t SumOf(const FieldPath& path, const DocumentList& docs) {
  uint64_t sum = 0;
  for (const DocumentPtr& doc : docs) {
    if (const Value* v = path.Lookup(*doc)) sum += static_cast<uint64_t>(ToInt64(*v));
  }
  return static_cast<int64_t>(sum);
}

Value ComputeSum(const Accumulator& acc, const DocumentList& docs) {
  const int64_t sum = acc.path ? SumOf(*acc.path, docs) : static_cast<int64_t>(docs.size());
  if (sum >= INT32_MIN && sum <= INT32_MAX) return Value::Int32(static_cast<int32_t>(sum));
  return Value::Int64(sum);
}

Value ComputeAvg(const Accumulator& acc, const DocumentList& docs) {
  if (docs.empty()) return Value::Double(0);
  double sum = 0;
  if (acc.path) {
    for (const DocumentPtr& doc : docs) {
      if (const Value* v = acc.path->Lookup(*doc)) sum += static_cast<double>(ToInt64(*v));
    }
  }
  return Value::Double(sum / static_cast<double>(docs.size()));
}

// "$min" (want_smaller) and "$max".
Value ComputeExtreme(const Accumulator& acc, const DocumentList& docs, bool want_smaller) {
  if (!acc.path) return Value::Null();
  const Value* best = nullptr;
  for (const DocumentPtr& doc : docs) {
    const Value* v = acc.path->Lookup(*doc);
    if (v == nullptr) continue;
    if (best == nullptr) {
      best = v;
      continue;
    }
    const std::optional<int> c = TryCompare(*v, *best);
    if (c && (want_smaller ? *c < 0 : *c > 0)) best = v;
  }
  return best != nullptr ? *best : Value::Null();
}

Value ValueIn(const Accumulator& acc, const DocumentPtr& doc) {
  if (!acc.path) return Value::Null();
  const Value* v = acc.path->Lookup(*doc);
  return v != nullptr ? *v : Value::Null();
}

Value CollectValues(const Accumulator& acc, const DocumentList& docs, bool distinct) {
  ArrayPtr values = ArrayValue::Make();
  if (!acc.path) return Value::Array(values);
  std::unordered_set<std::string> seen;
  for (const DocumentPtr& doc : docs) {
    const Value* v = acc.path->Lookup(*doc);
    if (v == nullptr) continue;
    if (distinct && !seen.insert(v->String()).second) continue;
    values->mutable_elements().push_back(*v);
  }
  return Value::Array(values);
}

Value Compute(const Accumulator& acc, const DocumentList& docs) {
  switch (acc.kind) {
    case AccumulatorKind::kSum:
      return ComputeSum(acc, docs);
    case AccumulatorKind::kAvg:
      return ComputeAvg(acc, docs);
    case AccumulatorKind::kMin:
      return ComputeExtreme(acc, docs, true);
    case AccumulatorKind::kMax:
      return ComputeExtreme(acc, docs, false);
    case AccumulatorKind::kFirst:
      return docs.empty() ? Value::Null() : ValueIn(acc, docs.front());
    case AccumulatorKind::kLast:
      return docs.empty() ? Value::Null() : ValueIn(acc, docs.back());
    case AccumulatorKind::kPush:
      return CollectValues(acc, docs, false);
    case AccumulatorKind::kAddToSet:
      return CollectValues(acc, docs, true);
    case AccumulatorKind::kUnknown:
      break;
  }
  return Value::Int32(0);
}

class GroupStage final : public Stage {
 public:
  explicit GroupStage(const DocumentValue& spec) {
    for (const auto& [name, value] : spec.fields()) {  // byte order
      if (name == "_id") {
        if (value.IsString() && !value.AsString().empty()) id_path_.emplace(value.AsString());
        continue;
      }
      if (!value.IsDocument()) continue;
      for (const auto& [op, argument] : value.AsDocument()->fields()) {
        std::optional<FieldPath> path;
        if (argument.IsString()) path.emplace(argument.AsString());
        accumulators_.push_back({name, KindOf(op), std::move(path)});
      }
    }
  }

  Result<DocumentList> Process(DocumentList input) const override {
    std::vector<std::pair<std::string, DocumentList>> groups;  // in order of appearance
    std::unordered_map<std::string, size_t> index;
    for (DocumentPtr& doc : input) {
      std::string key = KeyOf(*doc);
      auto [slot, inserted] = index.try_emplace(key, groups.size());
      if (inserted) groups.emplace_back(std::move(key), DocumentList());
      groups[slot->second].second.push_back(std::move(doc));
    }
    DocumentList output;
    output.reserve(groups.size());
    for (auto& [key, docs] : groups) {
      DocumentPtr result = DocumentValue::Make();
      result->Put("_id", Value::String(std::move(key)));
      for (const Accumulator& acc : accumulators_) result->Set(acc.name, Compute(acc, docs));
      output.push_back(std::move(result));
    }
    return output;
  }

 private:
  // The String form of the value at the "_id" path, or "null".
  std::string KeyOf(const DocumentValue& doc) const {
    const Value* v = id_path_ ? id_path_->Lookup(doc) : nullptr;
    return v != nullptr ? v->String() : std::string(kNullKey);
  }

  std::optional<FieldPath> id_path_;  // absent: every document is in group "null"
  std::vector<Accumulator> accumulators_;
};

}  // namespace

std::unique_ptr<Stage> NewGroupStage(const DocumentValue& spec) {
  return std::make_unique<GroupStage>(spec);
}

}  // namespace corvane
